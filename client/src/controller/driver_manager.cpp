/*
 * Installs a kernel driver as a system service, opens its device and removes it again.
 * registerDriver settles which .sys file to use, tries to open the device, and creates and starts
 * the service only when the device is not found. unregisterDriver goes the other way: cleanup
 * request, handle closed, service stopped and deleted, unless another live process owns it. Both
 * reach the service through controlService. The steps share state, driverPath, reportErrors and
 * lastServiceError, so their order matters. A registration that cannot open its device ends the
 * process, while a failed removal is only reported.
 */
#include "controller/driver_manager.h"

#include <fstream>

#include "controller/collection_driver.h"
#include "framework/plugin_environment.h"
#include "os/device_io.h"
#include "os/env.h"
#include "os/error.h"
#include "os/files.h"
#include "os/registry.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"
#include "runtime/system_info.h"

namespace {

constexpr const char* kDriverManagerTag = "driver-manager";
constexpr const char* kVersionKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr const char* kSystemRootValue = "SystemRoot";
// Unescaped this is \\.\, the Win32 device namespace. A driver named abc is opened as \\.\abc, and
// with the separator and the name appended once more as \\.\abc\abc.
constexpr const char* kDevicePrefix = "\\\\.\\";
constexpr const char* kDeviceSeparator = "\\";
constexpr int kExitNoInstallDirectory = 73;
constexpr int kExitDriverNotReadable = 74;
constexpr int kExitDriverNotFound = 36;
// Shared by every failed open or install in registerDriver; the message logged before the stop
// tells the cases apart.
constexpr int kExitDriverNotOpened = 11;

// A composed FATAL message, then the release of both drivers and the end of the process.
[[noreturn]] void fatalStop(const std::string& text, int exitCode) {
    // The text is passed as an argument, not as the format, because it holds paths and system
    // messages that may contain percent signs.
    PW_FATAL("FATAL: %s\n", text.c_str());
    stopForDriverFailure(exitCode);
}

void composedWarning(const std::string& text) {
    PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kDriverManagerTag, "WARNING: %s\n", text.c_str());
}

// The four warnings that carry no line end of their own.
void composedWarningWithoutLineEnd(const std::string& text) {
    PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kDriverManagerTag, "WARNING: %s", text.c_str());
}

// Being there is not enough: the file is really opened once, so one that exists but cannot be read
// counts as missing. The stream closes again at the end of the expression.
bool opensForReading(const std::string& path) {
    return pwr::os::fileExists(path) && std::ifstream(path, std::ios::binary).is_open();
}

bool readVersion(const std::string& path, pv_driver_version_info& version) {
    return pwr::getFileVersion(pwr::stringToWstring(path).c_str(), version);
}

// The local static backs the returned reference when there is no plug-in environment, so callers
// never hold a reference to a temporary.
const std::string& programDirectory() {
    static const std::string none;
    return g_pluginEnvironment != nullptr ? g_pluginEnvironment->getPavritDirectory() : none;
}

}  // namespace

// The result ends in a separator, so callers append the file name directly. With backslashes as
// separators, a SystemRoot of C:\Windows gives C:\Windows\System32\Drivers\. There is no failure
// result to check, because a failed query ends the process.
std::string getDriverInstallDirectory() {
    std::string root;
    // An empty value counts as a failed query; otherwise the path would start at System32 in the
    // root of the current drive.
    if (pwr::os::regQueryString(kVersionKey, kSystemRootValue, root) != pwr::os::kSuccess || root.empty()) {
        fatalStop(
            std::string("Could not get driver install location, query of \"SystemRoot\" subkey under ") +
                kVersionKey + "failed.",
            kExitNoInstallDirectory);
    }
    const std::string separator = pwr::os::kPathSeparatorString;
    return root + separator + "System32" + separator + "Drivers" + separator;
}

// Only stores the settings; nothing is opened or installed before registerDriver. A cleanupIoctl
// of 0 turns sendCleanup into a no-op.
DriverManager::DriverManager(const char* name, bool exclusiveDevice, bool bootStart, uint32_t cleanupIoctl)
    : handle(PluginEnvironment::kInvalidHandle),
      name(name),
      exclusiveDevice(exclusiveDevice),
      bootStart(bootStart),
      cleanupIoctl(cleanupIoctl) {}

std::string DriverManager::devicePath() const {
    return kDevicePrefix + name;
}

// Nothing is put between directory and name, so the program directory has to end in a separator.
std::string DriverManager::localDriverPath() const {
    return programDirectory() + name + ".sys";
}

// Leaves driverPath at the file the service is to run from: the local one for a demand start, the
// copy in the install directory for a boot start. createService reads driverPath, so this has to
// run before an install.
void DriverManager::prepareDriverFile() {
    driverPath = localDriverPath();
    if (bootStart) {
        const std::string installDirectory = getDriverInstallDirectory();
        const std::string target = installDirectory + name + ".sys";
        if (pwr::os::getFileAttributes(driverPath) == pwr::os::kInvalidFileAttributes) {
            fatalStop("File " + driverPath + " is not readable.", kExitDriverNotReadable);
        }
        // A real system has its driver directory; a fresh simulated one gets it here.
        pwr::mkpath(installDirectory);
        // A read-only file at the target would block the copy over it, so that attribute is
        // removed first. A target that does not exist yet reports invalid attributes and is
        // skipped.
        const uint32_t attributes = pwr::os::getFileAttributes(target);
        if (attributes != pwr::os::kInvalidFileAttributes &&
            (attributes & pwr::os::kFileAttributeReadOnly) != 0) {
            pwr::os::setFileAttributes(target, pwr::os::kFileAttributeNormal);
        }
        // A failed copy only warns, because an earlier copy at the target may still be there. The
        // check at the end of the method then decides whether the process stops.
        if (!pwr::os::copyFile(driverPath, target, false)) {
            composedWarningWithoutLineEnd("Failed to copy " + driverPath + " to " + target + ": " +
                                          pwr::formatErrorMessage(pwr::os::getLastError()));
        }
        driverPath = target;
    }
    if (!opensForReading(driverPath)) {
        fatalStop("Driver " + name + ".sys is not found in the path \"" + driverPath + "\".",
                  kExitDriverNotFound);
    }
}

// There is no result to check: on return the device is open and state is Registered, and every
// failure to get there ends the process.
void DriverManager::registerDriver(bool reinstall) {
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kDriverManagerTag, "INFO: ## Register driver %s (%d)\n", name.c_str(),
               reinstall ? 1 : 0);
    // Done before the reinstall step, so a missing driver file stops the run before the installed
    // service is removed here.
    prepareDriverFile();
    if (reinstall) {
        // There may be no service to remove yet, so failures of this removal are not reported.
        // unregisterDriver can turn the flag off by itself too, and setting it to true afterwards
        // covers both.
        reportErrors = false;
        unregisterDriver();
        reportErrors = true;
    }
    std::string path = devicePath();
    // A device that opens at once means the driver is already loaded; the service is then left
    // alone.
    handle = pwr::os::openDevice(path);
    if (handle == pwr::os::kInvalidDeviceHandle) {
        // Read right after the failed open, since later system calls may overwrite the last error.
        const uint32_t error = pwr::os::getLastError();
        if (error == pwr::os::kErrorAccessDenied && exclusiveDevice) {
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kDriverManagerTag, "INFO: ## Register driver %s (ERROR_ACCESS_DENIED)\n",
                       name.c_str());
            // An exclusive device that refuses its plain name is tried once more under the longer
            // one, which is also the form used after a fresh install.
            path += kDeviceSeparator + name;
            handle = pwr::os::openDevice(path);
            if (handle == pwr::os::kInvalidDeviceHandle) {
                fatalStop("Problem completing Vexel(R) Pavrit driver(" + path + ") opening existing one. " +
                              pwr::formatErrorMessage(pwr::os::getLastError()),
                          kExitDriverNotOpened);
            }
        } else if (error == pwr::os::kErrorFileNotFound) {
            // Install succeeds also for a service that exists or already runs, so the device is
            // opened again in those cases as well.
            if (controlService(Install)) {
                if (exclusiveDevice) {
                    path += kDeviceSeparator + name;
                }
                handle = pwr::os::openDevice(path);
                if (handle == pwr::os::kInvalidDeviceHandle) {
                    fatalStop("Problem completing Vexel(R) Pavrit driver(" + path + ") install. " +
                                  pwr::formatErrorMessage(pwr::os::getLastError()),
                              kExitDriverNotOpened);
                }
            } else if (lastServiceError == pwr::os::kErrorAccessDenied) {
                // controlService left the cause here. Access denied gets the hint about
                // administrator privileges, and other install failures get the advice to reboot.
                lastServiceError = 0;
                PW_FATAL(
                    "FATAL: Failed to install Vexel(R) %s driver. Please run with administrator "
                    "privileges.\n",
                    name.c_str());
                stopForDriverFailure(kExitDriverNotOpened);
            } else {
                // The service may have been created without starting, so it is taken out again
                // before the process ends.
                controlService(Remove);
                PW_FATAL(
                    "FATAL: Failed to install Vexel(R) %s driver. Please reboot the system and try again.\n",
                    name.c_str());
                stopForDriverFailure(kExitDriverNotOpened);
            }
        } else {
            // Reached by the remaining open errors, including access denied on a device that is
            // not exclusive.
            fatalStop("Problem initiating Vexel(R) Pavrit driver(" + path + ")  install. " +
                          pwr::formatErrorMessage(error),
                      kExitDriverNotOpened);
        }
    }
    state = Registered;
}

// True only if the service was both stopped and deleted. state ends as Unregistered whatever the
// result, so a failed removal is not remembered here.
bool DriverManager::unregisterDriver() {
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kDriverManagerTag, "INFO: ## Unregister driver %s\n", name.c_str());
    if (state == Collecting) {
        // The request travels through the device handle, so it has to go out before closeHandle.
        sendCleanup();
        state = Registered;
    }
    // Closed before the service is stopped, since a driver with open handles to its device cannot
    // unload.
    closeHandle();
    // Nothing was registered through this object, so a service that is absent or not running is no
    // news. The warning about another run below does not depend on this flag.
    if (state == Unregistered) {
        reportErrors = false;
    }
    // A service that another pavrit started, and that still runs, belongs to that run.
    if (const int64_t owner = serviceOwnerOfAnotherRun(); owner != 0) {
        PW_LOG_TAG(
            PW_LOG_LEVEL_WARNING, kDriverManagerTag,
            "WARNING: Service \"%s\" is in use by another pavrit run (process %lld); it is left installed.\n",
            name.c_str(), static_cast<long long>(owner));
        // This object is done with the driver even though the service stays installed.
        state = Unregistered;
        return false;
    }
    const bool result = controlService(Remove);
    state = Unregistered;
    return result;
}

// A failure is logged and nothing more, so unregistering goes on to close the handle and remove
// the service.
void DriverManager::sendCleanup() {
    if (cleanupIoctl == 0) {
        return;
    }
    if (!pwr::os::deviceIoControl(handle, cleanupIoctl, nullptr, 0, nullptr, 0, nullptr)) {
        const uint32_t error = pwr::os::getLastError();
        PW_ERROR("ERROR: Failed cleanup for driver, %s.sys. Error code %ld: %s\n", name.c_str(),
                 static_cast<long>(error), pwr::formatErrorMessage(error).c_str());
    }
}

// A second call does nothing, because a closed handle is set to the invalid value. When closing
// fails the handle is kept, and a later call tries again.
void DriverManager::closeHandle() {
    if (handle == PluginEnvironment::kInvalidHandle) {
        return;
    }
    if (pwr::os::closeDevice(handle)) {
        handle = PluginEnvironment::kInvalidHandle;
        return;
    }
    const uint32_t error = pwr::os::getLastError();
    PW_ERROR("ERROR: Failed to close driver handle for %s. Error number %ld: %s\n", name.c_str(),
             static_cast<long>(error), pwr::formatErrorMessage(error).c_str());
}

// One connection to the service manager serves all steps of an action and is closed whatever their
// result. An action other than Install or Remove gives false.
bool DriverManager::controlService(uint16_t action) {
    pwr::os::ServiceManager* manager = pwr::os::openServiceManager();
    if (manager == nullptr) {
        if (reportErrors) {
            lastServiceError = pwr::os::getLastError();
            composedWarning("Cannot open service control manager. " +
                            pwr::formatErrorMessage(lastServiceError));
        }
        return false;
    }
    bool result = false;
    if (action == Install) {
        // The start is tried only once the service exists. createService also says true for one
        // that was there before, so that one is started too.
        result = createService(manager) && startService(manager);
    } else if (action == Remove) {
        // Both steps run before their results are combined: a service that cannot be stopped,
        // perhaps because it is not running, must still be deleted. Stopped false and deleted true
        // give false.
        const bool stopped = stopService(manager);
        const bool deleted = deleteService(manager);
        result = stopped && deleted;
    } else if (reportErrors) {
        composedWarningWithoutLineEnd("Unknown driver function.");
    }
    pwr::os::closeServiceManager(manager);
    return result;
}

// True means that the service exists, not that it was created here. Its handle is closed at once,
// and startService opens the service again by name.
bool DriverManager::createService(pwr::os::ServiceManager* manager) {
    pwr::os::Service* service = pwr::os::createKernelDriverService(
        manager, name, name, bootStart ? pwr::os::ServiceStartType::Boot : pwr::os::ServiceStartType::Demand,
        driverPath);
    if (service != nullptr) {
        pwr::os::closeService(service);
        return true;
    }
    const uint32_t error = pwr::os::getLastError();
    // An existing service is accepted as it is: its start type and its driver path are not changed
    // to those of this object.
    if (error == pwr::os::kErrorServiceExists) {
        if (reportErrors) {
            composedWarning("Service \"" + name + "\" exists.");
        }
        return true;
    }
    if (reportErrors) {
        composedWarning("Cannot create service. " + pwr::formatErrorMessage(error));
    }
    lastServiceError = error;
    return false;
}

namespace {

// Opens the service, runs one step on it and closes it again. False with the step's error,
// or with error 0 when the service did not open (after that warning).
bool runServiceStep(pwr::os::ServiceManager* manager, const DriverManager& driver,
                    bool (*step)(pwr::os::Service*), uint32_t& error) {
    error = 0;
    pwr::os::Service* service = pwr::os::openService(manager, driver.name);
    if (service == nullptr) {
        if (driver.reportErrors) {
            composedWarning("Cannot open service. " + pwr::formatErrorMessage(pwr::os::getLastError()));
        }
        return false;
    }
    const bool result = step(service);
    // Taken before closeService, which could overwrite the last error.
    error = result ? 0 : pwr::os::getLastError();
    pwr::os::closeService(service);
    return result;
}

}  // namespace

// An error of 0 after a failed step means the service did not open, which runServiceStep has
// reported already, so no second warning follows.
bool DriverManager::startService(pwr::os::ServiceManager* manager) {
    uint32_t error = 0;
    if (runServiceStep(manager, *this, pwr::os::startService, error)) {
        if (bootStart) {
            composedWarning("Service \"" + name +
                            "\" created as a boot start service and requires reboot to work properly.");
        }
        return true;
    }
    // Already running is what the caller wanted, so it counts as started.
    if (error == pwr::os::kErrorServiceAlreadyRunning) {
        return true;
    }
    if (error != 0 && reportErrors) {
        lastServiceError = error;
        composedWarning("Cannot start service. (" + std::to_string(error) + ", " + name + ") " +
                        pwr::formatErrorMessage(error));
    }
    return false;
}

// Unlike startService, this takes no error as success and leaves lastServiceError alone.
bool DriverManager::stopService(pwr::os::ServiceManager* manager) {
    uint32_t error = 0;
    if (runServiceStep(manager, *this, pwr::os::stopService, error)) {
        return true;
    }
    if (error != 0 && reportErrors) {
        composedWarningWithoutLineEnd("Cannot control service. " + pwr::formatErrorMessage(error));
    }
    return false;
}

// Runs after stopService whatever that returned, and like it only reports its error without
// storing it.
bool DriverManager::deleteService(pwr::os::ServiceManager* manager) {
    uint32_t error = 0;
    if (runServiceStep(manager, *this, pwr::os::deleteService, error)) {
        return true;
    }
    if (error != 0 && reportErrors) {
        composedWarning("Cannot delete service. " + pwr::formatErrorMessage(error));
    }
    return false;
}

bool DriverManager::isInstalledVersionDifferent() {
    const std::string bootDriverPath = getDriverInstallDirectory() + name + ".sys";
    const std::string local = localDriverPath();
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kDriverManagerTag, "INFO: bootDriverPath: %s, localDriverPath: %s\n",
               bootDriverPath.c_str(), local.c_str());
    pv_driver_version_info localVersion;
    if (!readVersion(local, localVersion)) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kDriverManagerTag, "WARNING: Couldn't retrieve version for %s\n", local.c_str());
        return false;
    }
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kDriverManagerTag, "INFO: localDriver version: %d.%d.%d\n", localVersion.major,
               localVersion.minor, localVersion.build);
    // Tested before the version is read, so a driver that is not installed yet is logged as
    // information and not as a warning.
    if (!opensForReading(bootDriverPath)) {
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kDriverManagerTag, "INFO: Driver %s.sys is not found in the path \"%s\".\n",
                   name.c_str(), bootDriverPath.c_str());
        return false;
    }
    pv_driver_version_info bootVersion;
    if (!readVersion(bootDriverPath, bootVersion)) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kDriverManagerTag, "WARNING: Couldn't retrieve version for %s\n",
                   bootDriverPath.c_str());
        return false;
    }
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kDriverManagerTag, "INFO: bootDriver version: %d.%d.%d\n", bootVersion.major,
               bootVersion.minor, bootVersion.build);
    if (localVersion.major == bootVersion.major && localVersion.minor == bootVersion.minor &&
        localVersion.build == bootVersion.build) {
        return false;
    }
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kDriverManagerTag,
               "INFO: The local version number doesn't match the installed version number for %s.sys\n",
               name.c_str());
    return true;
}

// Moves a driver file aside under the same name with .old appended, so abc.sys becomes
// abc.sys.old. An empty path means driverPath, which is set once prepareDriverFile has run. A
// failed rename only warns.
void DriverManager::retireDriverFile(const std::string& path) {
    const std::string file = path.empty() ? driverPath : path;
    const std::string retired = file + ".old";
    if (bootStart) {
        const uint32_t attributes = pwr::os::getFileAttributes(file);
        if (attributes != pwr::os::kInvalidFileAttributes &&
            (attributes & pwr::os::kFileAttributeReadOnly) != 0) {
            pwr::os::setFileAttributes(file, pwr::os::kFileAttributeNormal);
        }
    }
    if (!pwr::os::renameFile(file, retired, true)) {
        composedWarningWithoutLineEnd("Failed to copy driver," + file + ", to " + retired + ": " +
                                      pwr::formatErrorMessage(pwr::os::getLastError()));
    }
}

// Only the error that the service does not exist gives false. A service that cannot be opened for
// another reason, such as missing rights, counts as registered.
bool DriverManager::isServiceRegistered() {
    pwr::os::ServiceManager* manager = pwr::os::openServiceManager();
    if (manager == nullptr) {
        return true;  // cannot tell: assume it is, so that nothing is taken from under it
    }
    pwr::os::Service* service = pwr::os::openService(manager, name);
    // The last error means something only after a failed open, hence the order of the two tests,
    // and it is read before the closing calls can change it.
    const bool registered =
        service != nullptr || pwr::os::getLastError() != pwr::os::kErrorServiceDoesNotExist;
    pwr::os::closeService(service);
    pwr::os::closeServiceManager(manager);
    return registered;
}

// Gives the process id of the other owner, or 0 for none. 0 also stands for a manager, service or
// status that could not be reached, and unregisterDriver then goes on with the removal.
int64_t DriverManager::serviceOwnerOfAnotherRun() {
    pwr::os::ServiceManager* manager = pwr::os::openServiceManager();
    if (manager == nullptr) {
        return 0;
    }
    int64_t owner = 0;
    if (pwr::os::Service* service = pwr::os::openService(manager, name)) {
        pwr::os::ServiceStatus status;
        // All three have to hold. A service still running after its owner has ended does not
        // count, so unregisterDriver may remove it.
        if (pwr::os::queryServiceStatus(service, status) && status.running &&
            status.ownerIsOtherLiveProcess) {
            owner = status.ownerProcessId;
        }
        pwr::os::closeService(service);
    }
    pwr::os::closeServiceManager(manager);
    return owner;
}
