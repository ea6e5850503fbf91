// Entry points of this plug-in library: the plug-ins of its table (core_plugins.cpp).
#include <cstddef>

#include "framework/plugin.h"
#include "plugins/core/core_plugins.h"

PAVRIT_PLUGIN_EXPORT PluginArray* createPlugins(PluginEnvironment* env) {
    std::size_t rowCount = 0;
    const PluginTableRow* rows = corePluginTable(rowCount);
    return buildPluginArray(env, rows, rowCount, kKernelCollectorRow);
}

PAVRIT_PLUGIN_EXPORT void destroyPlugins(PluginArray* array) {
    pwr::deletePluginArray(array);
}
