// Entry points of this plug-in library: the plug-ins of its table (internal_plugins.cpp).
#include <cstddef>

#include "framework/plugin.h"
#include "plugins/internal/internal_plugins.h"

PAVRIT_PLUGIN_EXPORT PluginArray* createPlugins(PluginEnvironment* env) {
    std::size_t rowCount = 0;
    const PluginTableRow* rows = internalPluginTable(rowCount);
    return buildPluginArray(env, rows, rowCount, 0);
}

PAVRIT_PLUGIN_EXPORT void destroyPlugins(PluginArray* array) {
    pwr::deletePluginArray(array);
}
