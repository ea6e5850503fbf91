/*
 * Opens device paths and routes reads, writes and control requests to what stands behind the
 * handle: a loaded driver or a device of the machine model. An open asks the model first and the
 * drivers second, and records the handle in a process-wide set. Later calls look the handle up in
 * that set and work on a copy of its entry, so the lock is not held while a driver runs. Failures
 * reach callers through the thread's last error, except in queryDevice, which returns the code.
 */
#include "os/device_io.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>

#include "os/driver_loader.h"
#include "os/error.h"
#include "os/machine_model.h"
#include "os/model_device_io.h"

namespace pwr::os {

namespace {

constexpr const char* kDevicePrefix = "\\\\.\\";
constexpr std::size_t kDevicePrefixLength = 4;

// A handle: a file of a loaded driver, or a device of the machine model (no driver).
struct OpenDevice {
    std::shared_ptr<detail::LoadedDriver> driver;
    void* fileContext = nullptr;
    ModelDeviceFile modelDevice;
};

// Guards the set of open handles and is held only for lookups, insertions and removals, never
// across a call into a driver or the model.
std::mutex g_handlesLock;
std::atomic<bool> g_callerIsAdministrator{true};

std::set<OpenDevice*>& openHandles() {
    static auto* handles = new std::set<OpenDevice*>();
    return *handles;
}

// The open file behind a handle, or null (last error 6) for a handle that is not open.
// The copy keeps the driver loaded while the request runs.
bool fileOf(DeviceHandle device, OpenDevice& out) {
    std::lock_guard<std::mutex> lock(g_handlesLock);
    // The handle is only compared as a pointer here; it is dereferenced after it was found in the
    // set, so a closed or foreign value is refused without being touched.
    auto it = openHandles().find(static_cast<OpenDevice*>(device));
    if (it == openHandles().end()) {
        setLastError(kErrorInvalidHandle);
        return false;
    }
    out = **it;
    return true;
}

// Whether the machine model tells the driver (named by its service) to refuse the code.
bool refusedByModel(const detail::LoadedDriver& driver, uint32_t code) {
    const MachineModel* machine = activeMachineModel();
    const ModelDriver* settings = machine != nullptr ? machine->driver(driver.serviceName()) : nullptr;
    return settings != nullptr && std::find(settings->refusedRequests.begin(), settings->refusedRequests.end(),
                                            code) != settings->refusedRequests.end();
}

// The rights of one access-allowed entry "(A;;<rights>;;;<account>)" for the caller.
struct Rights {
    bool read = false;
    bool write = false;
};

void addRights(std::string_view rights, Rights& out) {
    // Rights are two-letter codes written without separators: "GRGW" is read as GR, then GW, and
    // sets both flags. Other codes add nothing, and an odd last letter is ignored.
    for (std::size_t i = 0; i + 1 < rights.size(); i += 2) {
        const std::string_view right = rights.substr(i, 2);
        if (right == "GA") {
            out.read = out.write = true;
        } else if (right == "GR") {
            out.read = true;
        } else if (right == "GW") {
            out.write = true;
        }
    }
}

bool accountHolds(std::string_view account, bool administrator) {
    // Everyone and authenticated users hold every caller; the built-in administrators only
    // an administrator. The system account is never the caller of an open from a process.
    return account == "WD" || account == "AU" || (administrator && account == "BA");
}

// Shared body of readDevice and writeDevice. It returns the error code, and the two callers store
// it as the last error. The transferred count is zeroed first, so it stays 0 on every failure.
uint32_t transfer(DeviceHandle device, void* buffer, uint32_t size, uint32_t* transferred, bool write) {
    if (transferred != nullptr) {
        *transferred = 0;
    }
    OpenDevice file;
    if (!fileOf(device, file)) {
        return kErrorInvalidHandle;
    }
    if (buffer == nullptr && size != 0) {
        return kErrorInvalidParameter;
    }
    // A null driver marks a device of the machine model; such devices answer control requests but
    // no reads or writes.
    if (file.driver == nullptr) {
        return kErrorInvalidFunction;
    }
    const PvDriverObject& object = file.driver->object();
    const PvDriverTransferFunction function = write ? object.write : object.read;
    if (function == nullptr) {
        return kErrorInvalidFunction;
    }
    uint32_t moved = 0;
    const uint32_t status = function(object.context, file.fileContext, buffer, size, &moved);
    // Capped at the buffer size: a driver that reports 80 bytes for a 64-byte buffer yields 64.
    if (status == kSuccess && transferred != nullptr) {
        *transferred = std::min(moved, size);
    }
    return status;
}

}  // namespace

// Collects the rights of the allowing entries whose account the caller holds, and grants the open
// only when both read and write came together, possibly from different entries. For
// "(A;;GA;;;SY)(A;;GRGW;;;BA)" the first entry never counts; the second grants an administrator
// both rights and anyone else none. A null or empty descriptor grants everyone.
bool securityDescriptorGrants(const char* descriptor, bool administrator) {
    if (descriptor == nullptr || descriptor[0] == '\0') {
        return true;
    }
    Rights granted;
    std::string_view text(descriptor);
    for (std::size_t open = text.find('('); open != std::string_view::npos; open = text.find('(', open + 1)) {
        const std::size_t close = text.find(')', open);
        // An entry without its closing parenthesis ends the scan; rights collected before it still
        // count.
        if (close == std::string_view::npos) {
            break;
        }
        // type;flags;rights;object;inherited object;account
        std::string_view fields[6];
        std::string_view entry = text.substr(open + 1, close - open - 1);
        std::size_t count = 0;
        // Splits at the semicolons, keeping empty fields: "A;;GA;;;WD" gives A, empty, GA, empty,
        // empty, WD and a count of 6. With fewer fields the count stays below 6 and the entry is
        // passed over; text after a sixth semicolon is ignored.
        for (; count < 6; ++count) {
            const std::size_t semicolon = entry.find(';');
            fields[count] = entry.substr(0, semicolon);
            if (semicolon == std::string_view::npos) {
                // Counts the last field, which has no semicolon after it; the break skips the
                // loop's own increment.
                ++count;
                break;
            }
            entry.remove_prefix(semicolon + 1);
        }
        if (count == 6 && fields[0] == "A" && accountHolds(fields[5], administrator)) {
            addRights(fields[2], granted);
        }
    }
    return granted.read && granted.write;
}

void setCallerIsAdministrator(bool administrator) {
    g_callerIsAdministrator.store(administrator);
}

bool isDevicePath(const std::string& path) {
    // A path shorter than the prefix compares unequal, so no length check is needed.
    return path.compare(0, kDevicePrefixLength, kDevicePrefix) == 0;
}

DeviceHandle openDevice(const std::string& path) {
    // The model comes before the prefix check, so it may claim paths that do not start with the
    // device prefix, and it takes precedence over a driver's device of the same name.
    if (const MachineModel* machine = activeMachineModel()) {
        ModelDeviceFile modelDevice;
        if (openModelDevice(*machine, path, modelDevice)) {
            auto* handle = new OpenDevice{nullptr, nullptr, modelDevice};
            std::lock_guard<std::mutex> lock(g_handlesLock);
            openHandles().insert(handle);
            return handle;
        }
    }
    // The prefix alone names no device and is refused like a path without it.
    if (!isDevicePath(path) || path.size() == kDevicePrefixLength) {
        setLastError(kErrorFileNotFound);
        return kInvalidDeviceHandle;
    }
    const std::size_t separator = path.find('\\', kDevicePrefixLength);
    // \\.\Dev\a\b gives the device Dev and the relative name a\b. Without a further backslash the
    // count is far too large, and substr stops at the end of the string.
    const std::string deviceName = path.substr(kDevicePrefixLength, separator - kDevicePrefixLength);
    const std::string relativeName =
        separator == std::string::npos ? std::string() : path.substr(separator + 1);

    std::shared_ptr<detail::LoadedDriver> driver = detail::findDevice(deviceName);
    if (driver == nullptr) {
        // The lookup is repeated once after this call, which may have brought in the driver that
        // has the device. A device found the first time skips it.
        detail::loadRunningServiceDrivers();
        driver = detail::findDevice(deviceName);
    }
    if (driver == nullptr) {
        setLastError(kErrorFileNotFound);
        return kInvalidDeviceHandle;
    }
    const PvDriverObject& object = driver->object();
    // Checked before create, so a driver never sees an open that its descriptor refuses.
    if (!securityDescriptorGrants(object.securityDescriptor, g_callerIsAdministrator.load())) {
        setLastError(kErrorAccessDenied);
        return kInvalidDeviceHandle;
    }
    void* fileContext = nullptr;
    // Called without the handle lock, so a create that opens another device does not deadlock on
    // it. The relative name is empty when the device itself is opened.
    const uint32_t status = object.create(object.context, relativeName.c_str(), &fileContext);
    if (status != kSuccess) {
        setLastError(status);
        return kInvalidDeviceHandle;
    }
    // The handle takes over the driver reference, and that reference is what keeps the driver
    // loaded until closeDevice.
    auto* handle = new OpenDevice{std::move(driver), fileContext, {}};
    std::lock_guard<std::mutex> lock(g_handlesLock);
    openHandles().insert(handle);
    return handle;
}

bool deviceIoControl(DeviceHandle device, uint32_t code, const void* input, uint32_t inputSize, void* output,
                     uint32_t outputSize, uint32_t* bytesReturned) {
    if (bytesReturned != nullptr) {
        *bytesReturned = 0;
    }
    OpenDevice file;
    // fileOf has already set the last error.
    if (!fileOf(device, file)) {
        return false;
    }
    // A null buffer is accepted only with size 0, so the driver or model never gets a null pointer
    // with a length.
    if ((input == nullptr && inputSize != 0) || (output == nullptr && outputSize != 0)) {
        setLastError(kErrorInvalidParameter);
        return false;
    }
    if (file.driver == nullptr) {
        uint32_t answered = 0;
        const uint32_t status =
            modelDeviceControl(file.modelDevice, code, input, inputSize, output, outputSize, answered);
        if (status != kSuccess) {
            setLastError(status);
            return false;
        }
        if (bytesReturned != nullptr) {
            *bytesReturned = answered > outputSize ? outputSize : answered;
        }
        return true;
    }
    const PvDriverObject& object = file.driver->object();
    // The model's refusal comes before the driver's control function, so the driver does not see a
    // refused request at all.
    if (refusedByModel(*file.driver, code)) {
        setLastError(kErrorGenFailure);
        return false;
    }
    uint32_t returned = 0;
    const uint32_t status = object.control(object.context, file.fileContext, code, input, inputSize, output,
                                           outputSize, &returned);
    if (status != kSuccess) {
        setLastError(status);
        return false;
    }
    // Capped like the model's answer above: 64 bytes reported for a 16-byte output give 16, so
    // callers can use the count as a bound on their buffer.
    if (bytesReturned != nullptr) {
        *bytesReturned = returned > outputSize ? outputSize : returned;
    }
    return true;
}

bool readDevice(DeviceHandle device, void* buffer, uint32_t size, uint32_t* transferred) {
    const uint32_t status = transfer(device, buffer, size, transferred, false);
    if (status != kSuccess) {
        setLastError(status);
    }
    return status == kSuccess;
}

bool writeDevice(DeviceHandle device, const void* buffer, uint32_t size, uint32_t* transferred) {
    // The driver's write takes the bytes it writes from the buffer and never changes them.
    const uint32_t status = transfer(device, const_cast<void*>(buffer), size, transferred, true);
    if (status != kSuccess) {
        setLastError(status);
    }
    return status == kSuccess;
}

bool closeDevice(DeviceHandle device) {
    // Declared outside the locked block: the entry is destroyed when the function returns, so a
    // driver that unloads with its last reference does so without the handle lock held.
    std::unique_ptr<OpenDevice> handle;
    {
        std::lock_guard<std::mutex> lock(g_handlesLock);
        auto it = openHandles().find(static_cast<OpenDevice*>(device));
        if (it == openHandles().end()) {
            setLastError(kErrorInvalidHandle);
            return false;
        }
        // Ownership moves out of the set under the lock. Of two threads closing the same handle,
        // one gets it and the other gets error 6, so the driver's close runs once for each open.
        handle.reset(*it);
        openHandles().erase(it);
    }
    if (handle->driver == nullptr) {
        return true;
    }
    const PvDriverObject& object = handle->driver->object();
    // A driver may leave close out; the handle is released all the same.
    if (object.close != nullptr) {
        object.close(object.context, handle->fileContext);
    }
    return true;  // the driver unloads here when it was stopped and this was its last handle
}

// Tests a path by really opening it, so the driver's create and close both run.
uint32_t queryDevice(const std::string& path) {
    DeviceHandle device = openDevice(path);
    if (device == kInvalidDeviceHandle) {
        // Each failing return of openDevice sets the last error first, so this is the reason for
        // the failed open.
        return getLastError();
    }
    closeDevice(device);
    return kSuccess;
}

}  // namespace pwr::os
