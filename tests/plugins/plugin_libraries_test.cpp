// Every plug-in library loads and hands out its plug-in array through its exports.
#include <gtest/gtest.h>

#include "framework/plugin.h"
#include "framework/plugin_environment.h"
#include "os/dynlib.h"
#include "support/test_support.h"

namespace {

struct Library {
    const char* name;
    int plugins;  // how many plug-ins it offers today
};

class PluginLibraryTest : public ::testing::TestWithParam<Library> {};

TEST_P(PluginLibraryTest, LoadsAndCreatesItsArray) {
    const std::string path = pwr::test::binDir() + "/plugins/" + GetParam().name;
    pwr::os::ModuleHandle module = pwr::os::loadLibrary(path);
    ASSERT_NE(module, nullptr) << pwr::os::loadError();
    auto create = reinterpret_cast<CreatePluginsFn>(pwr::os::getProcAddress(module, "createPlugins"));
    auto destroy = reinterpret_cast<DestroyPluginsFn>(pwr::os::getProcAddress(module, "destroyPlugins"));
    ASSERT_NE(create, nullptr);
    ASSERT_NE(destroy, nullptr);
    PluginArray* array = create(g_pluginEnvironment);
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(array->count, GetParam().plugins);
    destroy(array);
    destroy(nullptr);
    EXPECT_TRUE(pwr::os::freeLibrary(module));
}

INSTANTIATE_TEST_SUITE_P(Libraries, PluginLibraryTest,
                         ::testing::Values(Library{"libPVCore.so", 2}, Library{"libPVNDA.so", 0},
                                           Library{"libPVInternal.so", 0}, Library{"libPVWriterPlugins.so", 0}));

}  // namespace
