// The boundary between the host and a plug-in library: the library is loaded, hands out
// its plug-ins, and takes them back through its own destroyPlugins.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/framework/test_plugins.h"
#include "config/operation.h"
#include "framework/plugin.h"
#include "framework/plugin_capability.h"
#include "framework/plugin_environment.h"
#include "framework/system_metadata.h"
#include "os/dynlib.h"
#include "support/test_support.h"

namespace {

using LiveCountFn = int (*)();
using pwr::test::capabilityNames;

TEST(PluginLibraryTest, PluginsAreHandedOutFoundByCapabilityAndTakenBack) {
    pwr::os::ModuleHandle module = pwr::os::loadLibrary(TEST_PLUGIN_LIBRARY_PATH);
    ASSERT_NE(module, nullptr) << pwr::os::loadError();
    // Symbols are looked up by name at run time, so the compiler cannot check these signatures;
    // the casts must match what the library exports. The null assertions below stop the test
    // before a missing export could be called.
    auto create = reinterpret_cast<CreatePluginsFn>(pwr::os::getProcAddress(module, "createPlugins"));
    auto destroy = reinterpret_cast<DestroyPluginsFn>(pwr::os::getProcAddress(module, "destroyPlugins"));
    auto live =
        reinterpret_cast<LiveCountFn>(pwr::os::getProcAddress(module, "TestPluginLibrary_LivePlugins"));
    ASSERT_NE(create, nullptr);
    ASSERT_NE(destroy, nullptr);
    ASSERT_NE(live, nullptr);

    pwr::test::ScopedEnvironment host;
    PluginArray* array = create(&host.env());
    ASSERT_NE(array, nullptr);
    ASSERT_EQ(array->count, 3);
    EXPECT_EQ(live(), 3);

    // Both queries and getAllCapabilities append to the vector they are given, so the three lists
    // grow over the loop in plug-in order. That is why index 0 and index 2 can be relied on
    // further down.
    const pwr::SystemMetadata system;
    std::vector<pwr::PluginCapability*> byName;
    std::vector<pwr::PluginCapability*> byGroup;
    std::vector<pwr::PluginCapability*> all;
    CollectorPlugin* collector = nullptr;
    WriterPlugin* writer = nullptr;
    for (int i = 0; i < array->count; ++i) {
        Plugin* plugin = array->plugins[i];
        ASSERT_NE(plugin, nullptr);
        plugin->getCapabilitiesFor(byName, "gfx-state", system);
        plugin->getCapabilitiesFor(byGroup, "sys", system);
        plugin->getAllCapabilities(all);
        // The first plug-in of each kind is kept. The casts also show that type information agrees
        // between the host and the library.
        collector = collector != nullptr ? collector : dynamic_cast<CollectorPlugin*>(plugin);
        writer = writer != nullptr ? writer : dynamic_cast<WriterPlugin*>(plugin);
    }
    EXPECT_EQ(capabilityNames(byName), std::vector<std::string>{"gfx-state"});
    EXPECT_EQ(capabilityNames(byGroup), std::vector<std::string>{"gfx-state"});
    EXPECT_EQ(capabilityNames(all), (std::vector<std::string>{"cpu-c-state", "gfx-state", "csv"}));
    EXPECT_NE(dynamic_cast<pwr::MetricPluginCapability*>(byName[0]), nullptr);
    // The capability found by name points back at the first plug-in of the array, so the array
    // order matters here as well.
    EXPECT_EQ(byName[0]->getOwner(), array->plugins[0]);
    ASSERT_NE(writer, nullptr);
    const auto* format = dynamic_cast<const pwr::WriterPluginCapability*>(all[2]);
    ASSERT_NE(format, nullptr);
    EXPECT_EQ(format->getFileSuffix(), ".csv");
    ASSERT_NE(collector, nullptr);
    ASSERT_EQ(collector->getSupportedOperations().size(), 1u);
    EXPECT_NE(dynamic_cast<const pwr::CONSTANTOperation*>(collector->getSupportedOperations()[0]), nullptr);

    // The plug-ins' code lives in the library, so they have to be destroyed before it is unloaded.
    // After this call the collected capability pointers, collector and writer dangle and must not
    // be read.
    destroy(array);
    EXPECT_EQ(live(), 0);
    // Handing back null is accepted and does nothing that the test could trip over.
    destroy(nullptr);
    EXPECT_TRUE(pwr::os::freeLibrary(module));
}

}  // namespace
