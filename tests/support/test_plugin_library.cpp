// A plug-in library built only for the tests: one metric plug-in with two features, one
// writer and one collector, handed out and taken back through the library's entry points.
// TestPluginLibrary_LivePlugins tells how many of its plug-ins exist.
//
// A copy whose file name ends in "-null-array.so" hands out no array, one ending in
// "-null-entry.so" an array whose second entry is null, and one ending in
// "-invalid-uuid.so" a metric plug-in whose UUID is not valid. One ending in "-engine.so"
// hands out the plug-ins of the collection engine's tests (engine_test_plugins.h).
#include <dlfcn.h>

#include <string>

#include "common/framework/recording_writer.h"
#include "common/framework/test_plugins.h"
#include "config/operation.h"
#include "support/engine_test_plugins.h"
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
    explicit LibraryMetricPlugin(const std::string& uuid = "5e0d1a52-0c1f-4a7e-9d64-0a1b2c3d4e01")
        : TestMetricPlugin(uuid) {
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

class LibraryTestOpCollector : public pwr::test::TestOpCollector, Alive {};
class LibraryFailingResultFile : public pwr::test::FailingResultFilePlugin, Alive {};

bool fileNameEndsWith(const std::string& suffix) {
    Dl_info info{};
    if (dladdr(&g_livePlugins, &info) == 0 || info.dli_fname == nullptr) {
        return false;
    }
    const std::string name = info.dli_fname;
    return name.size() >= suffix.size() &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

PAVRIT_PLUGIN_EXPORT PluginArray* createPlugins(PluginEnvironment* env) {
    if (env != nullptr) {
        g_pluginEnvironment = env;
    }
    if (fileNameEndsWith("-null-array.so")) {
        return nullptr;
    }
    if (fileNameEndsWith("-null-entry.so")) {
        return pwr::newPluginArray({new LibraryMetricPlugin, nullptr, new LibraryCollectorPlugin});
    }
    if (fileNameEndsWith("-engine.so")) {
        return pwr::newPluginArray({new LibraryTestOpCollector, new LibraryFailingResultFile});
    }
    if (fileNameEndsWith("-invalid-uuid.so")) {
        return pwr::newPluginArray(
            {new LibraryWriterPlugin, new LibraryMetricPlugin("5e0d1a52-0c1f-4a7e-9d64-0A1B2C3D4E0G")});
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
