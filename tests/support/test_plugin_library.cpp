// A plug-in library built only for the tests: one metric plug-in with two features, one
// writer and one collector, handed out and taken back through the library's entry points.
// TestPluginLibrary_LivePlugins tells how many of its plug-ins exist.
#include "common/framework/recording_writer.h"
#include "common/framework/test_plugins.h"
#include "config/operation.h"
#include "framework/plugin.h"
#include "framework/plugin_capability.h"
#include "framework/plugin_environment.h"

namespace {

int g_livePlugins = 0;

// Keeps the count of live plug-ins.
struct Alive {
    Alive() { ++g_livePlugins; }
    ~Alive() { --g_livePlugins; }
};

class LibraryMetricPlugin : public pwr::test::TestMetricPlugin, Alive {
  public:
    LibraryMetricPlugin() : TestMetricPlugin("5e0d1a52-0c1f-4a7e-9d64-0a1b2c3d4e01") {
        add(new pwr::MetricPluginCapability("cpu-c-state", "CPU C-state residency", "CPU-C-STATE", 1, "cpu"));
        auto* graphics =
            new pwr::MetricPluginCapability("gfx-state", "Graphics states", "GFX-STATE", 2, "gfx");
        graphics->addGroupName("sys");
        add(graphics);
    }
};

class LibraryWriterPlugin : public pwr::test::RecordingWriter, Alive {
  public:
    LibraryWriterPlugin() : RecordingWriter("5e0d1a52-0c1f-4a7e-9d64-0a1b2c3d4e02") {
        addCapability(new pwr::WriterPluginCapability({0}, "csv", "Summary as CSV", ".csv", false));
    }
};

class LibraryCollectorPlugin : public pwr::test::TestCollectorPlugin, Alive {
  public:
    LibraryCollectorPlugin() : TestCollectorPlugin("5e0d1a52-0c1f-4a7e-9d64-0a1b2c3d4e03") {
        offer(new pwr::CONSTANTOperation());
    }
};

}  // namespace

PAVRIT_PLUGIN_EXPORT PluginArray* createPlugins(PluginEnvironment* env) {
    if (env != nullptr) {
        g_pluginEnvironment = env;
    }
    return pwr::newPluginArray(
        {new LibraryMetricPlugin, new LibraryWriterPlugin, new LibraryCollectorPlugin});
}

PAVRIT_PLUGIN_EXPORT void destroyPlugins(PluginArray* array) {
    pwr::deletePluginArray(array);
}

PAVRIT_PLUGIN_EXPORT int TestPluginLibrary_LivePlugins() {
    return g_livePlugins;
}
