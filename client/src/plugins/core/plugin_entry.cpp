// Entry points of this plug-in library.
#include "framework/plugin.h"
#include "framework/plugin_environment.h"
#include "plugins/core/window_topology_plugin.h"

PAVRIT_PLUGIN_EXPORT PluginArray* createPlugins(PluginEnvironment* env) {
    if (env != nullptr) {
        g_pluginEnvironment = env;
    }
    // In the order of the library's plug-in table.
    return pwr::newPluginArray({
        new WindowTopologyPlugin(),
    });
}

PAVRIT_PLUGIN_EXPORT void destroyPlugins(PluginArray* array) {
    pwr::deletePluginArray(array);
}
