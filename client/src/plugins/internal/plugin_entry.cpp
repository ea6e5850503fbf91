// Entry points of this plug-in library.
#include "framework/plugin.h"
#include "framework/plugin_environment.h"

PAVRIT_PLUGIN_EXPORT PluginArray* createPlugins(PluginEnvironment* env) {
    if (env != nullptr) {
        g_pluginEnvironment = env;
    }
    return pwr::newPluginArray({});
}

PAVRIT_PLUGIN_EXPORT void destroyPlugins(PluginArray* array) {
    pwr::deletePluginArray(array);
}
