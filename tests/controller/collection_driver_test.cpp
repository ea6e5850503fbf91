/*
 * Checks how the collection driver is opened and closed, by calling openCollectionDriver and
 * closeCollectionDriver and comparing the traces they leave. An open fills the global
 * g_collectionDriver, publishes the handle and version in the plugin environment and writes
 * version and build date into the metadata; a close takes back the global, the environment values
 * and the service. The simulated driver's log shows which requests were sent and in what order,
 * and the service status shows what stays installed. Tests that open successfully also close,
 * because the global and the installed service outlive a single call.
 */
#include "controller/collection_driver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "controller/driver_manager.h"
#include "controller/driver_test_support.h"
#include "framework/plugin_environment.h"

namespace {

using pwr::test::DriverTest;
using pwr::test::fatalExitCodeOf;

class CollectionDriverTest : public DriverTest {
  protected:
    // The returned status means something only when exists comes back true, so callers test exists
    // before they read the other fields.
    pwr::os::ServiceStatus collectionService(bool& exists) {
        return pwr::test::serviceStatus("pavritdrv", exists);
    }
    // GoogleTest builds a new fixture for each test, so this starts fresh per test, but it is
    // carried over between several opens within one test.
    pwr::SystemMetadata m_metadata;
};

TEST_F(CollectionDriverTest, FirstUseInstallsOpensRecordsAndCleansUpAfterACollection) {
    // Four distinct values, so that a swapped or dropped event would show up in the logged request
    // input below.
    void* events[4] = {reinterpret_cast<void*>(0x11), reinterpret_cast<void*>(0x22),
                       reinterpret_cast<void*>(0x33), reinterpret_cast<void*>(0x44)};
    openCollectionDriver(events, m_metadata, nullptr);
    // Must stop the test on failure, since the next lines dereference the pointer.
    ASSERT_NE(g_collectionDriver, nullptr);
    EXPECT_EQ(g_collectionDriver->state, Registered);
    EXPECT_NE(g_collectionDriver->handle, PluginEnvironment::kInvalidHandle);
    EXPECT_EQ(m_env.env().getPavritDrvHandle(), g_collectionDriver->handle);
    EXPECT_EQ(m_env.env().getPavritDrvVersion(), 0x030400u);  // the driver file's 3.4.0
    EXPECT_EQ(m_metadata.driverVersion, 0x030400u);
    EXPECT_EQ(m_metadata.driverBuildDate, "Mar 14 2024 10:22:01");
    bool exists = false;
    const pwr::os::ServiceStatus status = collectionService(exists);
    ASSERT_TRUE(exists);
    EXPECT_TRUE(status.running);
    EXPECT_EQ(status.startType, pwr::os::ServiceStartType::Demand);
    EXPECT_EQ(status.binaryPath, pwr::test::binDir() + "/pavritdrv.sys");
    EXPECT_EQ(errors(), "");
    EXPECT_EQ(debug(), "");  // a reinstall on a clean machine says nothing

    // The close sends its cleanup request for a driver in this state; one still in Registered gets
    // none, as the next test shows.
    g_collectionDriver->state = Collecting;  // as the collection engine marks it
    closeCollectionDriver(nullptr);
    EXPECT_EQ(g_collectionDriver, nullptr);
    EXPECT_EQ(m_env.env().getPavritDrvHandle(), PluginEnvironment::kInvalidHandle);
    EXPECT_EQ(m_env.env().getPavritDrvVersion(), 0u);
    collectionService(exists);
    EXPECT_FALSE(exists);

    // The local variable hides the fixture's method of the same name, so this-> is needed to reach
    // it.
    const std::vector<std::string> log = this->log("pavritdrv");
    ASSERT_EQ(log.size(), 7u);
    EXPECT_EQ(log[0].rfind("load pid=", 0), 0u);
    EXPECT_EQ(log[1], "open \"\" status=0");
    // The input is the four event pointers as 8-byte little-endian values, 4 * 8 = 32 bytes: 0x11
    // is logged as 1100000000000000.
    EXPECT_EQ(log[2],
              "request 0x9C40242C in=32 out=0 status=0 returned=0 "
              "input=1100000000000000220000000000000033000000000000004400000000000000");
    // The 20 bytes returned are the build date text "Mar 14 2024 10:22:01", which is exactly 20
    // characters long without a terminator.
    EXPECT_EQ(log[3], "request 0x9C40244C in=0 out=256 status=0 returned=20 input=");
    // The cleanup request has to come before the handle is closed, and the unload after it.
    EXPECT_EQ(log[4], "request 0x9C402428 in=0 out=0 status=0 returned=0 input=");
    EXPECT_EQ(log[5], "close");
    EXPECT_EQ(log[6], "unload");

    closeCollectionDriver(nullptr);  // nothing left to release
    EXPECT_EQ(this->log("pavritdrv").size(), 7u);
}

TEST_F(CollectionDriverTest, WithoutACollectionOrEventsNeitherCleanupNorEventSetupIsSent) {
    openCollectionDriver(nullptr, m_metadata, nullptr);
    closeCollectionDriver(nullptr);
    // The build date query is the one request that depends on neither events nor a collection.
    EXPECT_EQ(pwr::test::requestCodes(log("pavritdrv")), std::vector<std::string>{"0x9C40244C"});
}

TEST_F(CollectionDriverTest, RefusedEventSetupAndBuildDateOnlyWarn) {
    useMachine(demoVariant([](nlohmann::json& m) {
        m["drivers"]["pavritdrv"]["refuse"] = {"0x9C40242C", "0x9C40244C"};
    }));
    // The entries are null but the array itself is not, so event setup is still attempted and can
    // be refused; passing nullptr instead would send no such request.
    void* events[4] = {};
    openCollectionDriver(events, m_metadata, nullptr);
    ASSERT_NE(g_collectionDriver, nullptr);
    EXPECT_EQ(g_collectionDriver->state, Registered);
    EXPECT_EQ(m_metadata.driverBuildDate, "");
    EXPECT_EQ(pwr::test::countOf(debug(), "WARNING: Retrieve driver build date failed.\n"), 1u);
    EXPECT_EQ(
        pwr::test::countOf(
            debug(),
            "WARNING: Event setup failed. Timing errors may result if collecting with connected standby.\n"),
        1u);
}

TEST_F(CollectionDriverTest, TheConsoleHandlerIsInstalledFirstAndRemovedLast) {
    // Static variables can be used by the lambda without a capture. They keep their values if the
    // test is repeated in one process, hence the explicit reset below.
    static std::vector<bool> calls;
    static bool refuse;
    calls.clear();
    refuse = true;
    const ConsoleControlSwitch handler = [](bool install) {
        calls.push_back(install);
        return !refuse;
    };
    // A refused install is fatal with exit code 18, and the checks below confirm that nothing was
    // loaded or published by then.
    EXPECT_EQ(fatalExitCodeOf([&] { openCollectionDriver(nullptr, m_metadata, handler); }), 18);
    EXPECT_EQ(errors(), "FATAL: Could not set control handler.\n");
    EXPECT_EQ(g_collectionDriver, nullptr);
    EXPECT_TRUE(log("pavritdrv").empty());  // no driver work before the handler

    refuse = false;
    openCollectionDriver(nullptr, m_metadata, handler);
    // Refusing the removal, unlike refusing the installation, gives just a warning and the close
    // carries on.
    refuse = true;
    closeCollectionDriver(handler);
    // The refused install, the accepted install and the refused removal, in that order.
    EXPECT_EQ(calls, (std::vector<bool>{true, true, false}));
    EXPECT_NE(debug().find("WARNING: Could not restore default control handler.\n"), std::string::npos);
}

// The published number is (major * 256 + minor) * 256 + build; a minor or build number
// above 255 would run into its neighbour, so such a version is refused.
TEST_F(CollectionDriverTest, TheDriverVersionIsPublishedOnlyWhenItIsReadAndFits) {
    useMachine("");  // no model: a file without its own version has none
    struct Case {
        uint16_t major, minor, build;
        bool stamped;
        uint32_t published;
        const char* warning;
    };
    // A major number above 255 still fits: 300 is 0x12C, so 300.1.1 becomes 0x012C0101. Without
    // the refusal 1.256.0 would give 0x020000, the number of 2.0.0, and 1.2.300 would give
    // 0x01032C, the number of 1.3.44.
    const Case cases[] = {
        {2, 5, 3, true, 0x00020503, nullptr},
        {300, 1, 1, true, 0x012C0101, nullptr},
        {1, 256, 0, true, 0, "WARNING: Driver version 1.256.0 of "},
        {1, 2, 300, true, 0, "WARNING: Driver version 1.2.300 of "},
        {1, 2, 3, false, 0, "WARNING: Couldn't retrieve version for "},
    };
    for (const auto& c : cases) {
        const std::string dir = useProgramDirectory();
        pwr::test::writeDriverWithVersion(pwr::test::driverFile("pavritdrv"), dir + "pavritdrv.sys", c.major,
                                          c.minor, c.build, c.stamped);
        // Cleared for each case, since a case without a warning expects the debug output to be
        // completely empty.
        m_env.debug().clear();
        openCollectionDriver(nullptr, m_metadata, nullptr);
        EXPECT_EQ(m_env.env().getPavritDrvVersion(), c.published)
            << c.major << "." << c.minor << "." << c.build;
        // The metadata still holds the previous case's number, so a refused version must overwrite
        // it with 0: 1.256.0 follows a case that left 0x012C0101.
        EXPECT_EQ(m_metadata.driverVersion, c.published);
        if (c.warning != nullptr) {
            EXPECT_NE(debug().find(std::string(c.warning)), std::string::npos) << debug();
        } else {
            EXPECT_EQ(debug(), "");
        }
        closeCollectionDriver(nullptr);
    }
}

TEST_F(CollectionDriverTest, InstallationFailuresEndTheRunAndLeaveNoServiceBehind) {
    struct Case {
        const char* name;
        // Run inside the loop and not while the table is built, because each preparation changes
        // state that the other cases would otherwise see. The returned path ends with a slash.
        std::function<std::string()> prepare;  // the program directory
        int exitCode;
        std::string fatal;
    };
    // The first two cases share exit code 11, so the message is what tells missing rights from a
    // file that cannot be loaded. %DIR% stands for the directory that is known only after prepare
    // has run.
    const Case cases[] = {
        {"access denied",
         [] {
             pwr::os::setServiceCreationDenied(true);
             return pwr::test::binDir() + "/";
         },
         11,
         "FATAL: Failed to install Vexel(R) pavritdrv driver. Please run with administrator privileges.\n"},
        {"not a driver",
         [this] {
             const std::string dir = useProgramDirectory();
             pwr::test::writeFile(dir + "pavritdrv.sys", "not a module");
             return dir;
         },
         11, "FATAL: Failed to install Vexel(R) pavritdrv driver. Please reboot the system and try again.\n"},
        {"no driver file", [this] { return useProgramDirectory(); }, 36,
         "FATAL: Driver pavritdrv.sys is not found in the path \"%DIR%pavritdrv.sys\".\n"},
    };
    for (const auto& c : cases) {
        m_env.errors().clear();
        const std::string dir = c.prepare();
        EXPECT_EQ(fatalExitCodeOf([&] { openCollectionDriver(nullptr, m_metadata, nullptr); }), c.exitCode)
            << c.name;
        std::string fatal = c.fatal;
        if (const std::size_t at = fatal.find("%DIR%"); at != std::string::npos) {
            fatal.replace(at, 5, dir);
        }
        EXPECT_NE(errors().find(fatal), std::string::npos) << c.name << ": " << errors();
        EXPECT_EQ(g_collectionDriver, nullptr) << c.name;
        // Starts as true so that the check fails if the query does not write its result.
        bool exists = true;
        collectionService(exists);
        EXPECT_FALSE(exists) << c.name;
        // The denial outlasts the case that set it; left on, it would make the next case fail for
        // missing rights before its own cause is reached.
        pwr::os::setServiceCreationDenied(false);
    }
}

TEST_F(CollectionDriverTest, AFatalStopEndsTheProcessWithItsCode) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in a child process, so neither the removed exit handler nor the denied
    // service creation reaches the tests that follow.
    EXPECT_EXIT(
        {
            pwr::setFatalExitHandler(nullptr);
            pwr::os::setServiceCreationDenied(true);
            openCollectionDriver(nullptr, m_metadata, nullptr);
        },
        ::testing::ExitedWithCode(11), "");
}

// A reinstall removes a service that an ended run left behind, but not one that another
// pavrit run still uses.
TEST_F(CollectionDriverTest, AnotherRunsServiceIsLeftAloneWhileThatRunLasts) {
    std::optional<pwr::test::ChildProcess> other;
    // The service has to be installed from a separate process, because ownership is judged by
    // process id and a service of this process would count as its own.
    other.emplace([] {
        return pwr::test::installService("pavritdrv", pwr::os::ServiceStartType::Demand,
                                         pwr::test::driverFile("pavritdrv"));
    });
    ASSERT_TRUE(other->succeeded());
    const std::string leftAlone = "WARNING: Service \"pavritdrv\" is in use by another pavrit run (process " +
                                  std::to_string(other->pid()) + "); it is left installed.\n";

    // The warning is expected twice: once when the open tries its reinstall and once when the
    // close tries to remove the service.
    openCollectionDriver(nullptr, m_metadata, nullptr);
    EXPECT_EQ(pwr::test::countOf(debug(), leftAlone), 1u);
    EXPECT_EQ(m_metadata.driverBuildDate, "Mar 14 2024 10:22:01");  // the running driver serves this run too
    closeCollectionDriver(nullptr);
    EXPECT_EQ(pwr::test::countOf(debug(), leftAlone), 2u);
    bool exists = false;
    pwr::os::ServiceStatus status = collectionService(exists);
    ASSERT_TRUE(exists);
    EXPECT_TRUE(status.running);
    EXPECT_EQ(status.ownerProcessId, other->pid());

    other->end();  // that run is over: its service is a leftover now
    openCollectionDriver(nullptr, m_metadata, nullptr);
    status = collectionService(exists);
    ASSERT_TRUE(exists);
    // The new owner proves that the leftover was replaced and not merely reused.
    EXPECT_EQ(status.ownerProcessId, ::getpid());
    closeCollectionDriver(nullptr);
    collectionService(exists);
    EXPECT_FALSE(exists);
    // The count stays at 2, so neither the second open nor its close took the ended run for a live
    // one.
    EXPECT_EQ(pwr::test::countOf(debug(), leftAlone), 2u);
}

}  // namespace
