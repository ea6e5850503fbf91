/*
 * Exercises the installation of the kernel trace driver: enabling it, disabling it, checking its
 * version and the failures that end the run. The functions under test share state that outlives a
 * call, namely g_traceDriver, the handle in the plugin environment, the registered service and the
 * file in the install directory. closeCollectionDriver clears the first two and leaves the service
 * and file, so calling it and then enabling again imitates a later run. Tests that need an
 * unloaded driver also remove the service before they change the file. Results are read from the
 * debug and error text, the device's log and the files themselves.
 */
#include "controller/trace_driver.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "controller/driver_manager.h"
#include "controller/driver_test_support.h"
#include "framework/plugin_environment.h"
#include "os/device_io.h"
#include "os/files.h"
#include "os/registry.h"
#include "runtime/pw_utils.h"

namespace {

using pwr::test::countOf;
using pwr::test::DriverTest;
using pwr::test::fatalExitCodeOf;

// Tests count this text instead of searching for it, so a second installation would show up as 2.
constexpr const char* kRebootWarning =
    "WARNING: Service \"pvtracedrv\" created as a boot start service and requires reboot to work properly.\n";

class TraceDriverTest : public DriverTest {
  protected:
    std::string installedFile() const { return installDirectory() + "pvtracedrv.sys"; }
    std::string localFile() const { return pwr::test::driverFile("pvtracedrv"); }
    // The existence comes back through the second argument; the returned status is not needed
    // here.
    bool serviceExists() {
        bool exists = false;
        pwr::test::serviceStatus("pvtracedrv", exists);
        return exists;
    }
    // The trace driver installed and running, as a run that enabled it leaves it.
    void installByAnEarlierRun() {
        // Closing drops the handle and the global but keeps the service and the file. The debug
        // text is cleared afterwards, so later checks see only what the run under test wrote.
        ASSERT_TRUE(enableTraceDriver());
        closeCollectionDriver(nullptr);
        m_env.debug().clear();
    }
    // An installed file whose version differs from the program's.
    void makeInstalledFileStale() {
        pwr::mkpath(installDirectory());
        // Builds version 1.0.0 from the local driver under another name, then copies it over the
        // installed one. The final `false` of the copy allows an existing file to be replaced,
        // which the loaded case of the version check needs.
        pwr::test::writeDriverWithVersion(localFile(), installDirectory() + "stale.sys", 1, 0, 0);
        ASSERT_TRUE(pwr::os::copyFile(installDirectory() + "stale.sys", installedFile(), false));
        std::remove((installDirectory() + "stale.sys").c_str());
    }
};

TEST_F(TraceDriverTest, EnablingOnAFreshMachineInstallsABootStartServiceThatStays) {
    ASSERT_TRUE(enableTraceDriver());
    ASSERT_NE(g_traceDriver, nullptr);
    // The environment and the global must hold the same handle, since other code may reach the
    // device through either; comparing with the invalid handle excludes that both are merely
    // unset.
    EXPECT_EQ(m_env.env().getPvtraceDrvHandle(), g_traceDriver->handle);
    EXPECT_NE(g_traceDriver->handle, PluginEnvironment::kInvalidHandle);
    EXPECT_EQ(g_traceDriver->driverPath, installedFile());
    EXPECT_EQ(pwr::test::fileText(installedFile()), pwr::test::fileText(localFile()));
    bool exists = false;
    const pwr::os::ServiceStatus status = pwr::test::serviceStatus("pvtracedrv", exists);
    ASSERT_TRUE(exists);
    EXPECT_EQ(status.startType, pwr::os::ServiceStartType::Boot);
    EXPECT_EQ(status.binaryPath, installedFile());
    EXPECT_EQ(countOf(debug(), kRebootWarning), 1u);
    // A fresh install opens the device through its second path element.
    EXPECT_EQ(log("pvtracedrv")[1], "open \"pvtracedrv\" status=0");

    closeCollectionDriver(nullptr);  // the end of the run keeps the installation
    EXPECT_EQ(g_traceDriver, nullptr);
    EXPECT_EQ(m_env.env().getPvtraceDrvHandle(), PluginEnvironment::kInvalidHandle);
    EXPECT_TRUE(serviceExists());

    // A later run finds the device, which refuses the bare open, and installs nothing.
    ASSERT_TRUE(enableTraceDriver());
    // The variable hides the method of the same name from its own initializer onwards, hence
    // `this->`.
    const auto log = this->log("pvtracedrv");
    EXPECT_EQ(log[log.size() - 2], "open \"\" status=5");
    EXPECT_EQ(log.back(), "open \"pvtracedrv\" status=0");
    // The count covers both runs. It is still 1, so the second run did not create the service
    // again.
    EXPECT_EQ(countOf(debug(), kRebootWarning), 1u);
}

TEST_F(TraceDriverTest, AnInstalledServiceThatDoesNotRunIsReusedAndStarted) {
    pwr::os::ServiceManager* manager = pwr::os::openServiceManager();
    // Registers the service without starting it. The handle can be closed at once because the
    // registration does not depend on it.
    pwr::os::closeService(pwr::os::createKernelDriverService(
        manager, "pvtracedrv", "pvtracedrv", pwr::os::ServiceStartType::Boot, installedFile()));
    pwr::os::closeServiceManager(manager);
    ASSERT_TRUE(enableTraceDriver());
    EXPECT_NE(g_traceDriver->handle, PluginEnvironment::kInvalidHandle);
    // The existing registration is reported once and then used; the reboot warning appears for it
    // as it does for a new service.
    EXPECT_EQ(countOf(debug(), "WARNING: Service \"pvtracedrv\" exists.\n"), 1u);
    EXPECT_EQ(countOf(debug(), kRebootWarning), 1u);
}

TEST_F(TraceDriverTest, DisablingRemovesTheServiceAndSetsTheFileAside) {
    // Never installed: disabling installs and starts it first, then takes it away again.
    EXPECT_TRUE(disableTraceDriver());
    EXPECT_EQ(g_traceDriver, nullptr);
    EXPECT_FALSE(serviceExists());
    EXPECT_FALSE(pwr::os::fileExists(installedFile()));
    // The file is renamed and not deleted, so the content under ".old" equals the driver that had
    // been installed.
    EXPECT_EQ(pwr::test::fileText(installedFile() + ".old"), pwr::test::fileText(localFile()));
    const auto codes = pwr::test::requestCodes(log("pvtracedrv"));
    // The whole list is compared: installing, starting and removing the driver together send this
    // one request and no other.
    EXPECT_EQ(codes, std::vector<std::string>{"0x9C402430"});
    EXPECT_NE(pwr::test::fileText(m_dir + "/pvtracedrv.requests.log")
                  .find("request 0x9C402430 in=4 out=0 status=0 returned=0 input=00000000"),
              std::string::npos);
}

// The driver refuses to stop while it holds a configuration restored at start-up: the
// service stays registered, and so does the file it loads at boot.
TEST_F(TraceDriverTest, ARefusedStopKeepsTheServiceAndItsFile) {
    installByAnEarlierRun();
    pwr::test::removeService("pvtracedrv");  // as after a restart: the driver loads again below
    // Written after the service was removed and before it is installed again, because the driver
    // takes up the saved configuration when it loads.
    ASSERT_EQ(pwr::os::regSetValue("SYSTEM\\CurrentControlSet\\Services\\pvtracedrv\\Parameters",
                                   "PvTraceDrvConfig",
                                   pwr::os::RegistryValue::binary({0, 0, 0x80, 0x3F, 0, 0, 0, 0})),
              0u);
    ASSERT_TRUE(pwr::test::installService("pvtracedrv", pwr::os::ServiceStartType::Boot, installedFile()));
    // Tracing starts again from the saved configuration, as the platform's first count
    // query (or a start) makes it.
    const pwr::os::DeviceHandle device = pwr::os::openDevice("\\\\.\\pvtracedrv\\pvtracedrv");
    ASSERT_NE(device, pwr::os::kInvalidDeviceHandle);
    ASSERT_TRUE(pwr::os::deviceIoControl(device, 0x9C402404, nullptr, 0, nullptr, 0, nullptr));
    // Closed before disabling, so an open handle of the test cannot be the reason for the refused
    // stop.
    pwr::os::closeDevice(device);

    EXPECT_FALSE(disableTraceDriver());
    EXPECT_NE(debug().find("WARNING: Failed to stop pvtrace driver. Error Number 31: "), std::string::npos);
    EXPECT_NE(
        errors().find("ERROR: Pavrit was unable to remove an incompatible pvtrace driver from this system."),
        std::string::npos);
    // Service and file have to stay together. If the file moved to ".old" while the boot service
    // remained, the registration would point at nothing on the next start.
    EXPECT_TRUE(serviceExists());
    EXPECT_TRUE(pwr::os::fileExists(installedFile()));
    EXPECT_FALSE(pwr::os::fileExists(installedFile() + ".old"));
    EXPECT_NE(debug().find("WARNING: Service \"pvtracedrv\" is still registered; its driver file " +
                           installedFile() + " stays in place.\n"),
              std::string::npos);
    // The global is cleared although disabling failed, so no later code uses a driver object from
    // the failed attempt.
    EXPECT_EQ(g_traceDriver, nullptr);
}

TEST_F(TraceDriverTest, TheVersionCheckSetsAsideOnlyAStaleFileThatIsNotLoaded) {
    // Same version: nothing changes.
    installByAnEarlierRun();
    // The earlier run copied the local driver, so both versions match and the check has no reason
    // to touch the file.
    checkTraceDriverVersion();
    EXPECT_TRUE(pwr::os::fileExists(installedFile()));
    EXPECT_FALSE(pwr::os::fileExists(installedFile() + ".old"));
    // Ends the simulated run; the next part must not inherit an open device or a set global.
    closeCollectionDriver(nullptr);

    // Stale and not loaded: the file goes to ".old", replacing an older one.
    pwr::test::removeService("pvtracedrv");
    makeInstalledFileStale();
    // Read before the check, because afterwards the content exists only under ".old". The "older"
    // text written there next shows whether an existing backup is replaced.
    const std::string stale = pwr::test::fileText(installedFile());
    pwr::test::writeFile(installedFile() + ".old", "older");
    checkTraceDriverVersion();
    // The check only clears the place; it does not copy the local driver there.
    EXPECT_FALSE(pwr::os::fileExists(installedFile()));
    EXPECT_EQ(pwr::test::fileText(installedFile() + ".old"), stale);
    closeCollectionDriver(nullptr);

    // Stale and loaded: the device refuses access, and the run ends.
    installByAnEarlierRun();
    // The service from the earlier run is still loaded while its file changes underneath, so
    // moving the file aside would not unload the old driver.
    makeInstalledFileStale();
    EXPECT_EQ(fatalExitCodeOf([] { checkTraceDriverVersion(); }), 11);
    EXPECT_NE(
        errors().find("FATAL: Aborting pavrit collection due to mismatch with a previously installed "
                      "driver,pvtracedrv.sys. The driver,pvtracedrv.sys, must be unloaded before collection "
                      "can proceed.\nTo unload, run \"pavrit --disable-pvtrace\" then reboot)."),
        std::string::npos)
        << errors();
    EXPECT_EQ(g_traceDriver, nullptr);
}

TEST_F(TraceDriverTest, InstalledVersionsAreComparedOnlyWhenBothAreKnown) {
    // Local files carry 1.2.3 and installed ones 1.2.installedBuild, so build 4 differs and build
    // 3 is the same. The 0 of the uninstalled case is not used. If either version is unknown the
    // answer is false, which avoids replacing a driver on a guess.
    struct Case {
        const char* name;
        bool localStamped;
        bool installed;
        uint16_t installedBuild;
        bool different;
    };
    const Case cases[] = {
        {"1.2.3 against 1.2.4", true, true, 4, true},
        {"same version", true, true, 3, false},
        {"nothing installed", true, false, 0, false},
        {"local without a version", false, true, 4, false},
    };
    for (const auto& c : cases) {
        const std::string dir = useProgramDirectory();
        // The real driver file serves as the template for both copies; the flag decides whether
        // the local one gets a version at all.
        pwr::test::writeDriverWithVersion(localFile(), dir + "pvtracedrv.sys", 1, 2, 3, c.localStamped);
        // The second case leaves a 1.2.3 file behind. Without this removal the third case would
        // compare equal versions and pass without testing an absent file.
        std::remove(installedFile().c_str());
        if (c.installed) {
            pwr::mkpath(installDirectory());
            pwr::test::writeDriverWithVersion(localFile(), installedFile(), 1, 2, c.installedBuild);
        }
        DriverManager driver("pvtracedrv", true, true, 0);
        EXPECT_EQ(driver.isInstalledVersionDifferent(), c.different) << c.name;
    }
}

TEST_F(TraceDriverTest, AReadOnlyInstalledFileIsReplaced) {
    pwr::mkpath(installDirectory());
    pwr::test::writeFile(installedFile(), "stale");
    // The attribute makes an ordinary overwrite fail, so enabling has to deal with it before the
    // copy. The plain text "stale" could not equal the local driver if the copy were skipped.
    ASSERT_TRUE(pwr::os::setFileAttributes(installedFile(), pwr::os::kFileAttributeReadOnly));
    ASSERT_TRUE(enableTraceDriver());
    EXPECT_EQ(pwr::test::fileText(installedFile()), pwr::test::fileText(localFile()));
}

TEST_F(TraceDriverTest, NoInstallDirectoryOrNoReadableDriverFileEndsTheRun) {
    // Removes only the registry value from which the install directory is derived. Enabling and
    // the version check both need that directory, so both end with code 73.
    useMachine(demoVariant([](nlohmann::json& m) {
        m["registry"]["SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"].erase("SystemRoot");
    }));
    EXPECT_EQ(fatalExitCodeOf([] { enableTraceDriver(); }), 73);
    EXPECT_EQ(errors(),
              "FATAL: Could not get driver install location, query of \"SystemRoot\" subkey under "
              "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersionfailed.\n");
    EXPECT_FALSE(pwr::os::isDirectory(installDirectory()));  // before any copy
    EXPECT_EQ(fatalExitCodeOf([] { checkTraceDriverVersion(); }), 73);

    // The complete machine has to be back first; otherwise the directory lookup would fail again
    // before the driver file is looked at.
    useMachine(pwr::test::demoMachine());
    m_env.errors().clear();
    // Nothing is written into this program directory, so the local driver is missing there. The
    // service must not exist afterwards: the file is checked before anything is registered.
    const std::string dir = useProgramDirectory();
    EXPECT_EQ(fatalExitCodeOf([] { enableTraceDriver(); }), 74);
    EXPECT_EQ(errors(), "FATAL: File " + dir + "pvtracedrv.sys is not readable.\n");
    EXPECT_FALSE(serviceExists());
}

}  // namespace
