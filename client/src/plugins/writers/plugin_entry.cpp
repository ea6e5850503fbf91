// Entry points of this plug-in library: the eight writers, in catalogue order.
#include "framework/plugin.h"
#include "framework/plugin_environment.h"
#include "plugins/writers/auto_writer.h"
#include "plugins/writers/binary_writer.h"
#include "plugins/writers/int_writer_v2.h"
#include "plugins/writers/json_writer.h"
#include "plugins/writers/qdx_text_writer.h"
#include "plugins/writers/raw_writer_v2.h"
#include "plugins/writers/summary_writer.h"
#include "plugins/writers/zelvo_writer.h"

PAVRIT_PLUGIN_EXPORT PluginArray* createPlugins(PluginEnvironment* env) {
    // Set before the writers are constructed, so that their constructors can already use it; a
    // null argument leaves the current environment in place.
    if (env != nullptr) {
        g_pluginEnvironment = env;
    }
    const std::vector<Plugin*> plugins = {
        new SummaryWriter(), new ZelvoWriter(), new JSONWriter(),    new BinaryWriter(),
        new RawWriterV2(),   new IntWriterV2(), new QdxTextWriter(), new AutoWriter(),
    };
    PluginArray* array = pwr::newPluginArray(plugins);
    // Without an array, destroyPlugins has nothing through which to reach the writers, so they are
    // deleted here and the caller gets null.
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
