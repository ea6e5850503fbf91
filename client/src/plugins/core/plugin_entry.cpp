// Entry points of this plug-in library: its plug-ins, in the order of the plug-in array.
#include "framework/plugin.h"
#include "framework/plugin_environment.h"
#include "plugins/core/constant_collector.h"
#include "plugins/core/etl_collector.h"
#include "plugins/core/kernel_collector.h"
#include "plugins/core/pva2_result_file.h"
#include "plugins/core/pvw2_result_file.h"
#include "plugins/core/window_topology_plugin.h"

PAVRIT_PLUGIN_EXPORT PluginArray* createPlugins(PluginEnvironment* env) {
    if (env != nullptr) {
        g_pluginEnvironment = env;
    }
    // The kernel collector is built first; the others follow in table order, and the array
    // holds all of them in the order of the library's plug-in table.
    Plugin* kernelCollector = new PVKernelCollector();
    Plugin* pv2ResultFile = new PVA2ResultFile();
    Plugin* constantCollector = new CONSTANTCollector();
    Plugin* etlResultFile = new PVW2ResultFile();
    Plugin* windowTopology = new WindowTopologyPlugin();
    Plugin* etlCollector = new EtlCollector();
    const std::vector<Plugin*> plugins = {
        pv2ResultFile,
        constantCollector,
        kernelCollector,
        etlResultFile,
        windowTopology,
        etlCollector,
    };
    PluginArray* array = pwr::newPluginArray(plugins);
    if (array == nullptr) {
        for (Plugin* plugin : plugins) {
            delete plugin;
        }
    }
    return array;
}

PAVRIT_PLUGIN_EXPORT void destroyPlugins(PluginArray* array) {
    pwr::deletePluginArray(array);
}
