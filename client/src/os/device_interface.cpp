/*
 * Keeps one process-wide registry of published interfaces, keyed by link, and of the notifications
 * registered for interface classes. Publishing and withdrawing change the registry first and then
 * tell the registrations of that class; registering adds the entry first and then reports what
 * already exists. Callbacks run with the recursive mutex held, so they may call back in on the
 * same thread, while other threads wait until they finish. The first registrations for the
 * platform power class may also load the driver that publishes it.
 */
#include "os/device_interface.h"

#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "os/dynlib.h"
#include "os/env.h"
#include "os/error.h"
#include "os/machine_model.h"

namespace pwr::os {

namespace {

constexpr std::size_t kMaxLinkLength = 255;
constexpr const char* kPlatformPowerFile = "platformpower.sys";
constexpr const char* kPlatformPowerEntry = "pavritPlatformPowerEntry";

struct PublishedInterface {
    Guid classId;
    InterfaceQueryFunction query = nullptr;
    void* context = nullptr;
};

struct Notification {
    Guid classId;
    InterfaceNotificationFunction notify = nullptr;
    void* context = nullptr;
};

struct Interfaces {
    // Held while a query or a notification runs, so that withdrawing or unregistering waits
    // for it; recursive, since a notification queries.
    std::recursive_mutex mutex;
    std::map<std::string, PublishedInterface> published;  // by link
    std::map<InterfaceNotificationHandle, Notification> notifications;
    InterfaceNotificationHandle nextHandle = 1;
    bool platformPowerLoaded = false;
};

Interfaces& interfaces() {
    // Allocated once and never destroyed, so drivers that withdraw or unregister while the process
    // exits still find it.
    static auto* all = new Interfaces();
    return *all;
}

void tell(Interfaces& all, const Guid& classId, const std::string& link, bool arrival) {
    // A notification may register or unregister others: walk a copy of the handles.
    std::vector<InterfaceNotificationHandle> handles;
    for (const auto& [handle, notification] : all.notifications) {
        if (notification.classId == classId) {
            handles.push_back(handle);
        }
    }
    for (InterfaceNotificationHandle handle : handles) {
        // Looked up again for each handle, because an earlier callback may have unregistered it. A
        // registration added during the walk is not in the copy; registering reports the existing
        // interfaces to it instead.
        const auto it = all.notifications.find(handle);
        if (it != all.notifications.end()) {
            it->second.notify(it->second.context, classId, link.c_str(), arrival);
        }
    }
}

// The platform power driver serves machines that stay connected while idle.
void loadPlatformPowerDriver(Interfaces& all) {
    if (all.platformPowerLoaded) {
        return;
    }
    const MachineModel* machine = activeMachineModel();
    if (machine == nullptr || !machine->powerCapabilities().has_value() || !machine->powerCapabilities()->aoAc) {
        return;
    }
    // The address of this very function identifies the module it was linked into, so the driver is
    // looked for beside that module and not in the current directory.
    std::string path = modulePathOf(reinterpret_cast<const void*>(&loadPlatformPowerDriver));
    const std::size_t slash = path.rfind(kPathSeparator);
    // The separator is kept in the prefix: /opt/a/lib.so gives /opt/a/platformpower.sys. A path
    // without a separator leaves the bare file name.
    path = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + kPlatformPowerFile;
    ModuleHandle module = loadLibrary(path);
    if (module == nullptr) {
        // The flag stays false on this and the other early returns, so the next registration for
        // the class tries again.
        return;
    }
    auto entry = reinterpret_cast<uint32_t (*)()>(getProcAddress(module, kPlatformPowerEntry));
    if (entry == nullptr) {
        freeLibrary(module);
        return;
    }
    // Set this early, it also keeps a registration made while the entry runs from loading the
    // driver a second time.
    all.platformPowerLoaded = true;  // before the entry, which publishes its interface
    entry();                         // the module stays for the process's life
}

}  // namespace

uint32_t publishDeviceInterface(const Guid& classId, const char* link, InterfaceQueryFunction query,
                                void* context) {
    if (link == nullptr || query == nullptr || std::strlen(link) > kMaxLinkLength) {
        return kErrorInvalidParameter;
    }
    Interfaces& all = interfaces();
    std::lock_guard<std::recursive_mutex> lock(all.mutex);
    // emplace leaves an existing link untouched and reports false, so the first publisher keeps
    // the link and no one is told of the second.
    if (!all.published.emplace(link, PublishedInterface{classId, query, context}).second) {
        return kErrorAlreadyExists;
    }
    tell(all, classId, link, true);
    return kSuccess;
}

void withdrawDeviceInterface(const char* link) {
    Interfaces& all = interfaces();
    std::lock_guard<std::recursive_mutex> lock(all.mutex);
    const auto it = all.published.find(link);
    if (it == all.published.end()) {
        return;
    }
    // Copied out because erasing the entry destroys the original, and the notifications still need
    // the class.
    const Guid classId = it->second.classId;
    // Erased before the notifications run, so a callback that queries the link already gets error
    // 2.
    all.published.erase(it);
    tell(all, classId, link, false);
}

uint32_t queryDeviceInterface(const char* link, const Guid& interfaceId, uint16_t version, void* record,
                              uint16_t size) {
    if (link == nullptr || record == nullptr) {
        return kErrorInvalidParameter;
    }
    Interfaces& all = interfaces();
    std::lock_guard<std::recursive_mutex> lock(all.mutex);
    const auto it = all.published.find(link);
    if (it == all.published.end()) {
        return kErrorFileNotFound;
    }
    // The publisher's function runs under the lock, which makes a withdrawal on another thread
    // wait until the query is done. The publisher checks version and size itself.
    return it->second.query(it->second.context, interfaceId, version, record, size);
}

uint32_t registerInterfaceNotification(const Guid& classId, InterfaceNotificationFunction notify, void* context,
                                       InterfaceNotificationHandle& handle) {
    if (notify == nullptr) {
        return kErrorInvalidParameter;
    }
    Interfaces& all = interfaces();
    std::lock_guard<std::recursive_mutex> lock(all.mutex);
    try {
        // The caller's variable is set before any callback runs, so a callback can already use the
        // handle to unregister.
        handle = all.nextHandle++;
        all.notifications.emplace(handle, Notification{classId, notify, context});
    } catch (const std::bad_alloc&) {
        return kErrorNotEnoughMemory;
    }
    // The registration must be in the map by now: the driver publishes from inside this call, and
    // tell reaches only registered entries. If the driver does not load, the interfaces already
    // published are reported below as for any other class.
    if (classId == kPlatformPowerInterfaceClass && !all.platformPowerLoaded) {
        loadPlatformPowerDriver(all);
        if (all.platformPowerLoaded) {
            return kSuccess;  // its publication told this registration
        }
    }
    // The links are copied first, since a callback may publish or withdraw and so change the map
    // being walked.
    std::vector<std::string> existing;
    for (const auto& [link, published] : all.published) {
        if (published.classId == classId) {
            existing.push_back(link);
        }
    }
    for (const std::string& link : existing) {
        // The callback may have unregistered this handle for an earlier link; then the remaining
        // links are not reported.
        const auto it = all.notifications.find(handle);
        if (it == all.notifications.end()) {
            break;
        }
        notify(context, classId, link.c_str(), true);
    }
    return kSuccess;
}

void unregisterInterfaceNotification(InterfaceNotificationHandle handle) {
    Interfaces& all = interfaces();
    std::lock_guard<std::recursive_mutex> lock(all.mutex);
    all.notifications.erase(handle);
}

}  // namespace pwr::os
