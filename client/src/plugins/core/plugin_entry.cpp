// Entry points of this plug-in library: its plug-ins, in the order of the plug-in array.
#include "framework/plugin.h"
#include "framework/plugin_environment.h"
#include "plugins/core/constant_collector.h"
#include "plugins/core/pva2_result_file.h"
#include "plugins/core/window_topology_plugin.h"

PAVRIT_PLUGIN_EXPORT PluginArray* createPlugins(PluginEnvironment* env) {
    if (env != nullptr) {
        g_pluginEnvironment = env;
    }
    // In the order of the library's plug-in table.
    const std::vector<Plugin*> plugins = {
        new PVA2ResultFile(),
        new CONSTANTCollector(),
        new WindowTopologyPlugin(),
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
