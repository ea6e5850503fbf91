// The controller's start-up and tear-down: the base directory, the plug-in libraries and
// the registration of their plug-ins, the named events, and a second life in one process.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/framework/test_plugins.h"
#include "common/framework/test_topology_plugin.h"
#include "controller/config_files.h"
#include "controller/controller.h"
#include "controller/managers.h"
#include "controller/metric_manager.h"
#include "controller/platform_identification.h"
#include "controller/writer_manager.h"
#include "os/dynlib.h"
#include "os/scoped_machine_model.h"
#include "os/sync.h"
#include "support/test_support.h"

namespace {

using pwr::test::ScopedEnvVar;

// The UUID the test library gives its metric plug-in. Two copies of that library therefore clash,
// and this is the UUID the duplicate error names.
constexpr const char* kLibraryMetricUUID = "5e0d1a52-0c1f-4a7e-9d64-0a1b2c3d4e01";
// The built-in metric plug-in is registered by init() itself, so a metric count is one higher than
// what the libraries bring, and the registration test filters this UUID out.
constexpr const char* kGenericMetricUUID = "c5988c50-993a-11e5-a837-0800200c9a66";

std::size_t pluginCount(const Manager* manager) {
    std::deque<Plugin*> plugins;
    manager->getPlugins(plugins);
    return plugins.size();
}

// Builds a base directory with an empty plug-in folder and points the controller at it. The
// controller is a singleton, so a test gets a fresh one by releasing the old one first.
class ControllerTest : public ::testing::Test {
  protected:
    // The trailing slash on m_base matters: paths are built by plain concatenation. The Pavrit
    // directory set here is the fallback for when PAVRIT_BASE_DIR is absent.
    ControllerTest() : m_base(pwr::test::makeTempDir("controller") + "/") {
        std::filesystem::create_directories(m_base + "plugins");
        m_baseVariable.emplace("PAVRIT_BASE_DIR", m_base);
        m_env.env().setPavritDirectory(pwr::test::binDir() + "/");
    }
    // The destructor body runs before the members are destroyed, so the controller goes while the
    // test environment and the variable still exist. It also clears up when an ASSERT leaves a
    // test early.
    ~ControllerTest() override { Controller::releaseInstance(); }

    // A copy of the test plug-in library in the plug-in directory.
    std::string addTestLibrary(const std::string& name) {
        const std::string path = m_base + "plugins/" + name;
        // copy_file throws if the target exists, so a test must use a different name for each
        // copy.
        std::filesystem::copy_file(TEST_PLUGIN_LIBRARY_PATH, path);
        return path;
    }
    void addFile(const std::string& relative, const std::string& bytes) {
        // An ofstream creates no folders, so the parent has to exist first; otherwise the write
        // would fail silently.
        std::filesystem::create_directories(std::filesystem::path(m_base + relative).parent_path());
        std::ofstream(m_base + relative) << bytes;
    }
    // How many plug-ins of the library at the path are alive; the library stays loaded
    // as long as the handle is held.
    static int livePlugins(pwr::os::ModuleHandle module) {
        // The function is looked up by its exported name, so the string must match the symbol in
        // the test library exactly.
        auto count =
            reinterpret_cast<int (*)()>(pwr::os::getProcAddress(module, "TestPluginLibrary_LivePlugins"));
        // -1 can equal no real count, so a missing symbol shows up as a failed expectation and not
        // as a call through null.
        return count != nullptr ? count() : -1;
    }

    std::string m_base;
    pwr::test::ScopedEnvironment m_env;
    // Optional, so that a test can drop the variable before the fixture ends.
    std::optional<ScopedEnvVar> m_baseVariable;
};

// Start-up loads the library and registers each plug-in with the manager of its kind;
// tear-down gives them all back to the library, and a controller made afresh in the same
// process does the same again.
TEST_F(ControllerTest, InitAndDestroyTwiceInOneProcess) {
    const std::string path = addTestLibrary("libtest.so");
    for (int life = 0; life < 2; ++life) {
        Controller* controller = Controller::instance();
        ASSERT_EQ(controller->init(), 0) << m_env.errors().text();
        EXPECT_EQ(controller->getBaseDirectory(), m_base);
        ASSERT_EQ(controller->getPluginLibraries().size(), 1u);
        pwr::os::ModuleHandle module = pwr::os::loadLibrary(path);  // keeps it loaded after destroy
        // Three plug-ins, one of each kind: metric, collector and writer. The metric manager below
        // counts 2 because the generic plug-in is added to the library's one.
        EXPECT_EQ(livePlugins(module), 3);
        // The built-in generic metric plug-in comes first.
        EXPECT_EQ(pluginCount(controller->getMetricManager()), 2u);
        EXPECT_EQ(pluginCount(controller->getCollectorManager()), 1u);
        EXPECT_EQ(pluginCount(controller->getWriterManager()), 1u);
        std::deque<Plugin*> metrics;
        controller->getMetricManager()->getPlugins(metrics);
        EXPECT_EQ(metrics.front()->getUUID(), kGenericMetricUUID);
        // SIDs follow the order of registration, starting at 1: the generic plug-in gets 1, the
        // library's metric plug-in 2.
        EXPECT_EQ(metrics.front()->getSID(), 1);
        EXPECT_EQ(metrics.front(), controller->getMetricManager()->getGenericPlugin());
        EXPECT_EQ(metrics.back()->getUUID(), kLibraryMetricUUID);
        EXPECT_EQ(metrics.back()->getSID(), 2);
        // Copies the first four entries of the event array, so the array must hold at least four.
        for (void* event : std::vector<void*>(getControllerEvents(), getControllerEvents() + 4)) {
            EXPECT_NE(event, nullptr);
        }

        // destroy() empties the controller but leaves the object, so its getters can still be
        // asked and answer null.
        EXPECT_EQ(controller->destroy(), 0);
        EXPECT_EQ(livePlugins(module), 0);
        EXPECT_EQ(controller->getMetricManager(), nullptr);
        EXPECT_EQ(getControllerEvents()[kStopEvent], nullptr);
        // The handle is given up after the last count is read, since the counting function lives
        // in the library.
        pwr::os::freeLibrary(module);
        // Without this, the second round would get the destroyed controller back from instance().
        Controller::releaseInstance();
    }
    // The error text is not cleared between the rounds, so this covers both lives.
    EXPECT_EQ(m_env.errors().text(), "");
}

// A library that cannot be loaded costs only itself.
TEST_F(ControllerTest, ALibraryThatDoesNotLoadIsLeftOut) {
    // The two bad libraries sort before the good one, so a loader that gave up at the first
    // failure would miss libc-good.so. This file fails at dlopen.
    addFile("plugins/liba-junk.so", "not a library");
    // A real shared library that loads but lacks the entry point, so it fails one step later, at
    // dlsym.
    std::filesystem::copy_file(FAKE_NIVMOR_PATH, m_base + "plugins/libb-no-entry.so");
    addTestLibrary("libc-good.so");
    // The loader's messages go to stderr and not to the error log, so they have to be captured
    // here.
    testing::internal::CaptureStderr();
    Controller* controller = Controller::instance();
    EXPECT_EQ(controller->init(), 0);
    const std::string stderrText = testing::internal::GetCapturedStderr();
    EXPECT_NE(stderrText.find("dlopen error: "), std::string::npos);
    EXPECT_NE(stderrText.find("liba-junk.so"), std::string::npos);
    EXPECT_NE(stderrText.find("dlsym error: "), std::string::npos);
    ASSERT_EQ(controller->getPluginLibraries().size(), 1u);
    EXPECT_EQ(controller->getPluginLibraries().front()->path, m_base + "plugins/libc-good.so");
    EXPECT_EQ(pluginCount(controller->getMetricManager()), 2u);
}

// Two copies under different paths load as two modules with the same plug-in UUIDs, so the second
// copy's metric plug-in is refused.
TEST_F(ControllerTest, AUUIDUsedTwiceFailsTheStartUpAndTheTearDownStillGivesEverythingBack) {
    const std::string first = addTestLibrary("liba.so");
    addTestLibrary("libb.so");
    Controller* controller = Controller::instance();
    EXPECT_EQ(controller->init(), -1);
    EXPECT_EQ(m_env.errors().text(),
              std::string("0FATAL: FATAL: duplicate UUID ") + kLibraryMetricUUID + " found!\n");
    pwr::os::ModuleHandle module = pwr::os::loadLibrary(first);
    // A failed init() does not undo what it registered: the first library's three plug-ins are
    // still alive until destroy() is called.
    EXPECT_EQ(livePlugins(module), 3);
    controller->destroy();
    EXPECT_EQ(livePlugins(module), 0);
    pwr::os::freeLibrary(module);
}

// Libraries that hand out nothing, a null entry, a plug-in of no known kind or one with a
// UUID that is not valid, each followed by a good library.
namespace registration {

// Derives straight from Plugin and from none of the kinds a manager takes, so no manager can be
// found for it.
class PlainPlugin : public Plugin {
  public:
    PlainPlugin() : Plugin("5e0d1a52-0c1f-4a7e-9d64-0a1b2c3d4e09") {}
};

// The fixed part has 35 characters, so n must be a single digit to reach the 36 of a UUID. 1 gives
// the test library's metric UUID and 9 that of PlainPlugin.
std::string metricUUID(int n) {
    return "5e0d1a52-0c1f-4a7e-9d64-0a1b2c3d4e0" + std::to_string(n);
}
Plugin* metric(int n) {
    return new pwr::test::TestMetricPlugin(metricUUID(n));
}

int g_handedOut = 0;  // arrays
// Arrays given back through destroyAll; at the end of a case it must equal the number handed out.
int g_destroyed = 0;

// Counts real arrays. createNothing bypasses it, so a null result is not expected back.
PluginArray* handOut(const std::vector<Plugin*>& plugins) {
    ++g_handedOut;
    return pwr::newPluginArray(plugins);
}
PluginArray* createNothing(PluginEnvironment*) {
    return nullptr;
}
// The null sits between two good plug-ins to show where registration stops: 8 is registered, 7 is
// not.
PluginArray* createNullEntry(PluginEnvironment*) {
    return handOut({metric(8), nullptr, metric(7)});
}
// An unknown kind is logged and skipped: metric 6 after it and metric 4 of the next library are
// still registered.
PluginArray* createUnknownKind(PluginEnvironment*) {
    return handOut({new PlainPlugin, metric(6)});
}
// A refused plug-in ends the registration, so neither metric 5 nor the good library's metric 4
// arrives.
PluginArray* createInvalidUUID(PluginEnvironment*) {
    return handOut({new pwr::test::TestMetricPlugin("not-a-uuid"), metric(5)});
}
PluginArray* createGood(PluginEnvironment*) {
    return handOut({metric(4)});
}
void destroyAll(PluginArray* array) {
    ++g_destroyed;
    pwr::deletePluginArray(array);
}

}  // namespace registration

// Separates errors that end the registration from one that is passed over. Where it stops, the
// good library is not asked for its plug-ins, which shows in handedOut: 1 for the null entry, but
// 2 for the unknown kind.
TEST_F(ControllerTest, RegistrationStopsAtALibraryThatHandsOutNothingUsableAndAtARefusedPlugin) {
    using namespace registration;
    struct Case {
        const char* name;
        CreatePluginsFn create;
        int result;
        std::string errors;
        std::string stderrText;
        std::vector<std::string> registered;  // metric plug-ins, in SID order
        int handedOut;                        // arrays; the good library's is the last
    };
    const Case cases[] = {
        {"nothing", createNothing, -1, "FATAL: creating plugin in lib nothing\n", "", {}, 0},
        {"null-entry",
         createNullEntry,
         -1,
         "FATAL: NULL plugin returned from lib null-entry\n",
         "",
         {metricUUID(8)},
         1},
        {"unknown-kind",
         createUnknownKind,
         0,
         "FATAL: couldn't register plugin!\n",
         "",
         {metricUUID(6), metricUUID(4)},
         2},
        {"invalid-uuid",
         createInvalidUUID,
         kPluginRefused,
         "0FATAL: FATAL: invalid UUID not-a-uuid specified!\n",
         "ERROR: invalid UUID format for not-a-uuid\n",
         {},
         1},
    };
    for (const Case& c : cases) {
        Controller* controller = Controller::instance();
        // The plug-in folder is empty here, so init() leaves just the generic metric plug-in.
        ASSERT_EQ(controller->init(), 0);
        // The descriptors are made by hand with their functions set directly, so no library file
        // is involved.
        std::vector<PluginLibDescriptor*> libraries = {new PluginLibDescriptor(c.name),
                                                       new PluginLibDescriptor("good")};
        libraries[0]->createPlugins = c.create;
        libraries[1]->createPlugins = createGood;
        for (PluginLibDescriptor* library : libraries) {
            library->destroyPlugins = destroyAll;
        }
        g_handedOut = 0;
        g_destroyed = 0;
        // Drops what init() may have logged, so the comparison below sees the registration's
        // messages alone.
        m_env.errors().clear();

        testing::internal::CaptureStderr();
        EXPECT_EQ(controller->registerPlugins(libraries), c.result) << c.name;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderrText) << c.name;
        EXPECT_EQ(m_env.errors().text(), c.errors) << c.name;
        EXPECT_EQ(g_handedOut, c.handedOut) << c.name;
        std::deque<Plugin*> metrics;
        controller->getMetricManager()->getPlugins(metrics);
        std::vector<std::string> registered;
        for (const Plugin* plugin : metrics) {
            if (plugin->getUUID() != kGenericMetricUUID) {
                registered.push_back(plugin->getUUID());
            }
        }
        EXPECT_EQ(registered, c.registered) << c.name;

        // Every array handed out goes back to its library.
        controller->unregisterPlugins(libraries);
        // Holds for the failing cases too: an array whose registration broke off halfway is still
        // returned, and a library that gave none gets no destroy call.
        EXPECT_EQ(g_destroyed, c.handedOut) << c.name;
        metrics.clear();
        controller->getMetricManager()->getPlugins(metrics);
        ASSERT_EQ(metrics.size(), 1u) << c.name;
        EXPECT_EQ(metrics.front()->getUUID(), kGenericMetricUUID) << c.name;
        // The test owns the descriptors. They are deleted after unregisterPlugins(), which still
        // needs their destroyPlugins functions.
        for (PluginLibDescriptor* library : libraries) {
            delete library;
        }
        Controller::releaseInstance();
    }
}

// A topology plug-in goes to the topology manager, which offers it, and back.
TEST_F(ControllerTest, ATopologyPluginIsRoutedToTheTopologyManager) {
    Controller* controller = Controller::instance();
    ASSERT_EQ(controller->init(), 0);
    // Lives on the stack, so it must be unregistered before the test returns: the fixture releases
    // the controller later, when this object is already gone.
    pwr::test::TestTopologyPlugin topology("5e0d1a52-0c1f-4a7e-9d64-0a1b2c3d4e0a");
    topology.add(new pwr::PluginCapability("test-topology", "", true));
    m_env.errors().clear();
    EXPECT_EQ(controller->registerPlugin(&topology), 0);
    EXPECT_EQ(pluginCount(controller->getTopologyManager()), 1u);
    EXPECT_EQ(controller->getTopologyManager()->getTopologyPlugin(pwr::SystemMetadata()), &topology);
    EXPECT_EQ(controller->unregisterPlugin(&topology), 0);
    EXPECT_EQ(pluginCount(controller->getTopologyManager()), 0u);
    EXPECT_EQ(m_env.errors().text(), "");
}

TEST_F(ControllerTest, TheBaseDirectoryComesFromTheEnvironmentWithinItsLimit) {
    struct Case {
        std::string value;
        int result;
        std::string base;
        std::string error;
    };
    // The limit counts the slash that is appended: 1023 characters plus "/" make 1024 and pass,
    // one more makes 1025 and is refused.
    const std::string longest(1023, 'a');
    // A missing separator is added at the end, while an existing slash or backslash is kept
    // without a second one.
    const Case cases[] = {
        {"/tools/pv", 0, "/tools/pv/", ""},
        {"/tools/pv/", 0, "/tools/pv/", ""},
        {"C:\\tools\\pv\\", 0, "C:\\tools\\pv\\", ""},
        {longest, 0, longest + "/", ""},
        {longest + "a", -1, "",
         "FATAL: path to Pavrit base directory is too large (1025 bytes); MUST be a MAX of 1024 bytes!\n"},
    };
    for (const Case& c : cases) {
        ScopedEnvVar variable("PAVRIT_BASE_DIR", c.value);
        m_env.errors().clear();
        Controller* controller = Controller::instance();
        EXPECT_EQ(controller->init(), c.result);
        EXPECT_EQ(controller->getBaseDirectory(), c.result == 0 ? c.base : controller->getBaseDirectory());
        EXPECT_EQ(m_env.errors().text(), c.error);
        Controller::releaseInstance();
    }
    m_baseVariable.reset();
    ScopedEnvVar unset("PAVRIT_BASE_DIR", "");
    // With the variable removed, the base directory falls back to the Pavrit directory set in the
    // fixture.
    pwr::os::setEnv("PAVRIT_BASE_DIR", nullptr);
    EXPECT_EQ(Controller::instance()->init(), 0);
    EXPECT_EQ(Controller::instance()->getBaseDirectory(), pwr::test::binDir() + "/");
    Controller::releaseInstance();
    // Now neither source gives a directory, and init() must fail.
    m_env.env().setPavritDirectory("");
    m_env.errors().clear();
    EXPECT_EQ(Controller::instance()->init(), -1);
    EXPECT_EQ(m_env.errors().text(), "FATAL: empty Pavrit base directory specified?!\n");
}

TEST_F(ControllerTest, OnlyLibrariesDirectlyInThePluginDirectoryAreLoaded) {
    for (const char* name :
         {"plugins/a.so", "plugins/b.SO", "plugins/c.so.bak", "plugins/sub/d.so", "e.so"}) {
        addFile(name, "");
    }
    std::vector<std::string> files;
    // Without recursion just a.so matches: the extension is compared with case, so b.SO is out,
    // and it must end the name, so c.so.bak is out.
    EXPECT_EQ(findFiles(files, m_base + "plugins", false, ".so"), 0);
    EXPECT_EQ(files, (std::vector<std::string>{m_base + "plugins/a.so"}));
    files.clear();
    // With recursion the same rules apply in subfolders, and e.so and sub/d.so join the result.
    EXPECT_EQ(findFiles(files, m_base, true, ".so"), 0);
    EXPECT_EQ(files, (std::vector<std::string>{m_base + "e.so", m_base + "plugins/a.so",
                                               m_base + "plugins/sub/d.so"}));
    files.clear();
    // A missing directory is no error: it yields 0 and no files.
    EXPECT_EQ(findFiles(files, m_base + "missing", true, ".so"), 0);
    EXPECT_TRUE(files.empty());
}

TEST_F(ControllerTest, TheConsoleHandlerSetsTheStopEvent) {
    ASSERT_EQ(Controller::instance()->init(), 0);
    auto* stop = static_cast<pwr::os::Event*>(getControllerEvents()[kStopEvent]);
    ASSERT_NE(stop, nullptr);
    // A timeout of 0 polls the event without blocking; it must start out unset.
    EXPECT_EQ(pwr::os::waitForSingle(*stop, 0), pwr::os::kWaitTimedOut);
    // A code the handler does not take is answered with false, one it takes with true.
    EXPECT_FALSE(consoleControlHandler(6));
    EXPECT_TRUE(consoleControlHandler(0));
    EXPECT_EQ(pwr::os::waitForSingle(*stop, 0), pwr::os::kWaitObject0);
    EXPECT_EQ(pwr::os::waitForSingle(*stop, 0), pwr::os::kWaitObject0);  // manual reset
    Controller::instance()->destroy();
    // destroy() has cleared the event slot, so the handler must cope with null and still report
    // the code as handled.
    EXPECT_TRUE(consoleControlHandler(2));  // no event: nothing to set
}

}  // namespace

namespace {

// A purely decimal text is converted, for example 41090 = 160 * 256 + 130 to 0xa082. Text that is
// already hexadecimal, a name or empty stays as it is. A value beyond 32 bits is clamped to
// 0xffffffff and not cut to its low bits.
TEST(IdentityTextTest, DecimalIdentityValuesAreShownInHexadecimal) {
    const std::pair<const char*, const char*> cases[] = {
        {"255", "0xff"},
        {"0x6.0x8c.0x1", "0x6.0x8c.0x1"},
        {"0XFF", "0XFF"},
        {"PCH", "PCH"},
        {"99999999999", "0xffffffff"},
        {"41090", "0xa082"},
        {"0", "0x0"},
        {"", ""},
    };
    for (const auto& [text, shown] : cases) {
        EXPECT_EQ(formatAsHex(text), shown) << text;
    }
}

// A directory is searched with its subfolders for ".txt", with case, so b.TXT is left out. A path
// that is not a directory is added unchecked, even if no such file exists, and the results add up
// in one list.
TEST(IdentityTextTest, AConfigurationDirectoryGivesItsTextFilesBelowIt) {
    const std::string dir = pwr::test::makeTempDir("configs");
    for (const char* name : {"/a.txt", "/b.TXT", "/sub/c.txt"}) {
        std::filesystem::create_directories(std::filesystem::path(dir + name).parent_path());
        std::ofstream(dir + name) << "";
    }
    std::vector<std::string> files;
    EXPECT_EQ(addConfigPath(files, dir), 0);
    EXPECT_EQ(addConfigPath(files, dir + "/missing.txt"), 0);
    EXPECT_EQ(files, (std::vector<std::string>{dir + "/a.txt", dir + "/sub/c.txt", dir + "/missing.txt"}));
}

}  // namespace
