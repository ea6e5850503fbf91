// Every plug-in library loads and hands out its plug-in array through its exports.
#include <gtest/gtest.h>

#include "framework/plugin.h"
#include "framework/plugin_environment.h"
#include "os/dynlib.h"
#include "support/test_support.h"

namespace {

class PluginLibraryTest : public ::testing::TestWithParam<const char*> {};

TEST_P(PluginLibraryTest, LoadsAndCreatesEmptyArray) {
    const std::string path = pwr::test::binDir() + "/plugins/" + GetParam();
    pwr::os::ModuleHandle module = pwr::os::loadLibrary(path);
    ASSERT_NE(module, nullptr) << pwr::os::loadError();
    auto create = reinterpret_cast<CreatePluginsFn>(pwr::os::getProcAddress(module, "createPlugins"));
    auto destroy = reinterpret_cast<DestroyPluginsFn>(pwr::os::getProcAddress(module, "destroyPlugins"));
    ASSERT_NE(create, nullptr);
    ASSERT_NE(destroy, nullptr);
    PluginArray* array = create(g_pluginEnvironment);
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(array->count, 0);
    destroy(array);
    destroy(nullptr);
    EXPECT_TRUE(pwr::os::freeLibrary(module));
}

INSTANTIATE_TEST_SUITE_P(Libraries, PluginLibraryTest,
                         ::testing::Values("libPVCore.so", "libPVNDA.so", "libPVInternal.so",
                                           "libPVWriterPlugins.so"));

}  // namespace
