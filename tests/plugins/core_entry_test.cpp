// The core library's plug-in array: its plug-ins in the order of the library's table.
#include <gtest/gtest.h>

#include "framework/plugin_capability.h"
#include "framework/result_file_plugin.h"
#include "plugins/core_test_support.h"

namespace {

// Loads the library and checks the first two array slots by UUID and by type, so a reordered table
// fails. The count is a lower bound, which leaves room for plug-ins after these two. The
// environment is set up first because CoreLibrary passes g_pluginEnvironment to createPlugins.
TEST(CoreEntryTest, PluginsComeInTableOrder) {
    pwr::test::ScopedEnvironment env;
    pwr::test::CoreLibrary core;
    const PluginArray* array = core.array();
    ASSERT_NE(array, nullptr);
    ASSERT_GE(array->count, 2);
    EXPECT_EQ(array->plugins[0]->getUUID(), pwr::test::kPV2ResultFileUUID);
    EXPECT_NE(dynamic_cast<ResultFilePlugin*>(array->plugins[0]), nullptr);
    EXPECT_EQ(array->plugins[1]->getUUID(), pwr::test::kConstantCollectorUUID);
    EXPECT_NE(dynamic_cast<CollectorPlugin*>(array->plugins[1]), nullptr);
    std::vector<pwr::PluginCapability*> capabilities;
    array->plugins[1]->getAllCapabilities(capabilities);
    ASSERT_EQ(capabilities.size(), 1u);
    EXPECT_EQ(capabilities[0]->getName(), "CONSTANT");
    EXPECT_TRUE(capabilities[0]->doesSupportContinuousCollection());
}

}  // namespace
