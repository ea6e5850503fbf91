/*
 * Keeps kernel-driver services in a JSON file and ties each record to a driver loaded in this
 * process. An operation on a service builds a DatabaseTransaction, which takes the lock, reads the
 * whole file into a map, lets the caller change the map and writes the whole file back. Handles
 * carry only file paths and a folded name, so state is read afresh on each call and a service can
 * vanish between two calls. Calls on an open service go through withEntry, which finds the entry
 * and runs one step under the lock. A change in the map counts only once save succeeds.
 */
#include "os/service.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "os/driver_loader.h"
#include "os/env.h"
#include "os/error.h"
#include "os/model_reader.h"
#include "os/registry.h"
#include "os/state_file.h"

namespace pwr::os {

using model::Json;

struct ServiceManager {
    std::string databasePath;
    std::string lockPath;
};

struct Service {
    // A copy, not a pointer, so a service handle stays usable after its manager handle is closed.
    ServiceManager manager;
    std::string key;  // the folded name
};

namespace {

constexpr const char* kDatabaseName = "services.json";
constexpr const char* kLockName = "services.lock";
// The same bound is passed when reading and when writing, so save refuses a file larger than the
// size load asks for.
constexpr std::size_t kMaxDatabaseBytes = 1u << 20;
constexpr std::size_t kMaxTextLength = 4096;
constexpr std::size_t kMaxNameLength = 256;

// Belongs to this process alone and is never stored; atomic because it is read without the
// database lock.
std::atomic<bool> g_creationDenied{false};
std::mutex g_databaseLock;  // threads of this process; the file lock covers other processes

// One service of the database, as it is stored.
struct ServiceEntry {
    std::string name;
    std::string displayName;
    ServiceStartType startType = ServiceStartType::Demand;
    std::string binaryPath;  // any bytes: a path on Linux need not be text
    bool running = false;
    // Set by deleteService on a running service; stopService then erases the entry instead of
    // recording it as stopped.
    bool deletePending = false;
    int64_t ownerPid = 0;         // the process that started it; 0 when stopped
    uint64_t ownerStartTime = 0;  // that process's start time, to tell it from a later one
};

// Gives the words that readEntry accepts; any value other than Boot is stored as "demand".
const char* startTypeName(ServiceStartType type) {
    return type == ServiceStartType::Boot ? "boot" : "demand";
}

// The start time of a process (in clock ticks since boot), 0 when it does not run.
uint64_t processStartTime(int64_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (pid <= 0 || !std::getline(in, line)) {
        return 0;
    }
    // The second field, the program name in parentheses, may itself hold spaces and parentheses,
    // so counting fields from the start of the line could go wrong. For "42 (a) b) S 1 ..." the
    // last ')' is the one before " S", and what follows splits cleanly on spaces.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    // The first field after the name is number 3 of the line, so the count starts there; the start
    // time, number 22, is the 20th one read. A line that ends sooner yields 0, as for a process
    // that is gone.
    for (int i = 3; i <= 22 && fields >> field; ++i) {
        if (i == 22) {
            return std::strtoull(field.c_str(), nullptr, 10);
        }
    }
    return 0;
}

bool readFlag(const Json& entry, const std::string& path, const char* key) {
    const Json& flag = model::requiredMember(entry, path, key);
    if (!flag.is_boolean()) {
        throw model::FieldError(model::fieldPath(path, key), "expected true or false");
    }
    return flag.get<bool>();
}

// Reads and checks one entry; throws FieldError for anything this code did not write.
ServiceEntry readEntry(const std::string& key, const Json& entry, const std::string& path) {
    model::expectObject(entry, path,
                        {"name", "displayName", "startType", "binaryPath", "running", "deletePending",
                         "ownerPid", "ownerStartTime"});
    ServiceEntry out;
    out.name = model::readString(model::requiredMember(entry, path, "name"), model::fieldPath(path, "name"),
                                 kMaxNameLength);
    // Lookups go by the map key alone, so a name that folds to something else would show one
    // service under another's key. Such an entry makes the whole database unreadable.
    if (model::foldCase(out.name) != key) {
        throw model::FieldError(model::fieldPath(path, "name"), "not the name the entry is kept under");
    }
    if (const Json* display = model::optionalMember(entry, "displayName")) {
        out.displayName = model::readString(*display, model::fieldPath(path, "displayName"), kMaxNameLength);
    }
    const std::string start = model::readString(model::requiredMember(entry, path, "startType"),
                                                model::fieldPath(path, "startType"), 8);
    if (start != "boot" && start != "demand") {
        throw model::FieldError(model::fieldPath(path, "startType"), "expected \"boot\" or \"demand\"");
    }
    out.startType = start == "boot" ? ServiceStartType::Boot : ServiceStartType::Demand;
    // Read with the counterpart of the byteTextJson call in entryJson, since plain JSON text could
    // not hold a path that is not UTF-8.
    out.binaryPath = model::readByteText(model::requiredMember(entry, path, "binaryPath"),
                                         model::fieldPath(path, "binaryPath"), kMaxTextLength);
    out.running = readFlag(entry, path, "running");
    out.deletePending = readFlag(entry, path, "deletePending");
    // Numbers as this code writes them: JSON integers, never texts.
    out.ownerPid = model::readSigned(model::requiredMember(entry, path, "ownerPid"),
                                     model::fieldPath(path, "ownerPid"), 0, INT32_MAX);
    out.ownerStartTime = static_cast<uint64_t>(
        model::readSigned(model::requiredMember(entry, path, "ownerStartTime"),
                          model::fieldPath(path, "ownerStartTime"), 0, INT64_MAX));
    return out;
}

// Writes the members that readEntry expects. A field added here must also go into the member list
// and the reads there, or the next load may refuse the file.
Json entryJson(const ServiceEntry& entry) {
    return Json{{"name", entry.name},
                {"displayName", entry.displayName},
                {"startType", startTypeName(entry.startType)},
                {"binaryPath", model::byteTextJson(entry.binaryPath)},
                {"running", entry.running},
                {"deletePending", entry.deletePending},
                {"ownerPid", entry.ownerPid},
                {"ownerStartTime", entry.ownerStartTime}};
}

// One read-modify-write of the database, holding the file lock of the state directory.
class DatabaseTransaction {
  public:
    // The lock is requested here and kept until the object is destroyed, so it spans everything
    // between load and save. A lock that could not be had is reported by load, not here. The
    // manager is held by reference and must outlive any load or save.
    explicit DatabaseTransaction(const ServiceManager& manager)
        : m_manager(manager), m_lock(g_databaseLock, manager.lockPath) {}

    // Reads the database; false with error 5 or 13.
    bool load() {
        if (!m_lock.held()) {
            setLastError(kErrorAccessDenied);
            return false;
        }
        m_services.clear();
        std::error_code ec;
        // No file yet means no services: load succeeds with an empty map, and the first save
        // creates the file.
        if (!std::filesystem::exists(m_manager.databasePath, ec)) {
            return true;
        }
        std::string text;
        std::string reason;
        try {
            if (!model::readTextFile(m_manager.databasePath, kMaxDatabaseBytes, text, reason)) {
                // Thrown so that an unreadable file takes the same way out as a malformed one: the
                // catch below, an empty map and error 13.
                throw model::FieldError("(file)", reason);
            }
            const Json document = model::parseDocument(text, 4);
            model::expectObject(document, "", {"format", "services"});
            // Any other format number is refused rather than read as if it had this layout.
            if (model::readUnsigned(model::requiredMember(document, "", "format"), "format", UINT32_MAX) != 1) {
                throw model::FieldError("format", "expected 1");
            }
            const Json& services = model::requiredMember(document, "", "services");
            if (!services.is_object()) {
                throw model::FieldError("services", "expected an object");
            }
            for (const auto& item : services.items()) {
                m_services.emplace(item.key(),
                                   readEntry(item.key(), item.value(), model::fieldPath("services", item.key())));
            }
        } catch (const std::exception&) {
            // Entries read before the bad one are dropped too, so a caller never sees part of a
            // database.
            m_services.clear();
            setLastError(kErrorInvalidData);
            return false;
        }
        return true;
    }

    // Replaces the database file whole; false with error 1450 when it would grow past what
    // it may hold, 112 or 5 when it cannot be written.
    bool save() {
        Json services = Json::object();
        for (const auto& [key, entry] : m_services) {
            services[key] = entryJson(entry);
        }
        // The file is written beside the old one and then renamed over it, so a failed save leaves
        // the former database in place and callers have no file to restore.
        const uint32_t status =
            writeStateFile(m_manager.databasePath, Json{{"format", 1}, {"services", services}}, kMaxDatabaseBytes);
        if (status != kSuccess) {
            setLastError(status);
            return false;
        }
        return true;
    }

    // Changes made through this reference stay in memory until save is called.
    std::map<std::string, ServiceEntry>& services() { return m_services; }

    // The entry of a service, or null with error 1060.
    ServiceEntry* find(const std::string& key) {
        auto it = m_services.find(key);
        if (it == m_services.end()) {
            setLastError(kErrorServiceDoesNotExist);
            return nullptr;
        }
        // The pointer stays valid while other entries come and go, but not once this entry is
        // erased or the transaction ends.
        return &it->second;
    }

  private:
    const ServiceManager& m_manager;
    StateFileLock m_lock;
    std::map<std::string, ServiceEntry> m_services;
};

ServiceStatus statusOf(const ServiceEntry& entry) {
    ServiceStatus status;
    status.running = entry.running;
    status.deletePending = entry.deletePending;
    status.startType = entry.startType;
    status.binaryPath = entry.binaryPath;
    status.ownerProcessId = entry.ownerPid;
    // A process id can be used again after its process ends, so the start time must match as well.
    // If process 500 started at tick 9000 and a later process 500 started at 12000, the owner
    // counts as gone. A recorded start time of 0 is excluded because processStartTime also gives 0
    // for a process that does not run, and the two would compare equal.
    status.ownerIsOtherLiveProcess = entry.ownerPid != 0 && entry.ownerPid != ::getpid() &&
                                     entry.ownerStartTime != 0 &&
                                     processStartTime(entry.ownerPid) == entry.ownerStartTime;
    return status;
}

void recordStopped(ServiceEntry& entry) {
    entry.running = false;
    entry.ownerPid = 0;
    entry.ownerStartTime = 0;
}

}  // namespace

ServiceManager* openServiceManager() {
    const std::string dir = stateDirectory();
    std::error_code ec;
    if (dir.empty() ||
        (!std::filesystem::create_directories(dir, ec) && !std::filesystem::is_directory(dir, ec))) {
        setLastError(kErrorAccessDenied);
        return nullptr;
    }
    auto* manager =
        new ServiceManager{dir + kPathSeparator + kDatabaseName, dir + kPathSeparator + kLockName};
    DatabaseTransaction database(*manager);
    // Loaded only to learn now whether the database can be locked and read; the entries are
    // discarded, and later calls load them again.
    if (!database.load()) {
        delete manager;
        return nullptr;
    }
    return manager;
}

void closeServiceManager(ServiceManager* manager) {
    delete manager;
}

Service* createKernelDriverService(ServiceManager* manager, const std::string& name,
                                   const std::string& displayName, ServiceStartType startType,
                                   const std::string& driverPath) {
    if (manager == nullptr) {
        setLastError(kErrorInvalidHandle);
        return nullptr;
    }
    // Checked before the arguments, so while creation is denied even a bad name gives error 5
    // rather than 87.
    if (g_creationDenied.load()) {
        setLastError(kErrorAccessDenied);
        return nullptr;
    }
    // A name is a key of the database and must be text; a driver path may be any bytes.
    if (name.empty() || name.size() > kMaxNameLength || !model::isUtf8(name) || driverPath.empty() ||
        driverPath.size() > kMaxTextLength || displayName.size() > kMaxNameLength ||
        !model::isUtf8(displayName)) {
        setLastError(kErrorInvalidParameter);
        return nullptr;
    }
    const std::string key = model::foldCase(name);
    DatabaseTransaction database(*manager);
    if (!database.load()) {
        return nullptr;
    }
    if (const auto it = database.services().find(key); it != database.services().end()) {
        // A service deleted while running keeps its name taken until it stops; the separate error
        // tells the caller that the name will become free.
        setLastError(it->second.deletePending ? kErrorServiceMarkedForDelete : kErrorServiceExists);
        return nullptr;
    }
    ServiceEntry entry;
    entry.name = name;
    entry.displayName = displayName;
    entry.startType = startType;
    entry.binaryPath = driverPath;
    // The remaining fields keep their defaults, so a new service is stopped, has no owner and is
    // not marked for deletion.
    database.services()[key] = entry;
    if (!database.save()) {
        return nullptr;
    }
    return new Service{*manager, key};
}

Service* openService(ServiceManager* manager, const std::string& name) {
    if (manager == nullptr) {
        setLastError(kErrorInvalidHandle);
        return nullptr;
    }
    const std::string key = model::foldCase(name);
    DatabaseTransaction database(*manager);
    // Checks only that the service exists at this moment; the handle does not keep it from being
    // deleted.
    if (!database.load() || database.find(key) == nullptr) {
        return nullptr;
    }
    return new Service{*manager, key};
}

void closeService(Service* service) {
    delete service;
}

namespace {

// Runs one step on the service's entry while the database is locked. False (last error
// set) for a null handle, a database that cannot be read, a service that is gone, or a
// step that fails.
bool withEntry(Service* service, const std::function<bool(DatabaseTransaction&, ServiceEntry&)>& step) {
    if (service == nullptr) {
        setLastError(kErrorInvalidHandle);
        return false;
    }
    DatabaseTransaction database(service->manager);
    ServiceEntry* entry = database.load() ? database.find(service->key) : nullptr;
    return entry != nullptr && step(database, *entry);
}

}  // namespace

bool startService(Service* service) {
    return withEntry(service, [&](DatabaseTransaction& database, ServiceEntry& entry) {
        if (entry.deletePending) {
            setLastError(kErrorServiceMarkedForDelete);
            return false;
        }
        // Goes by the record alone and does not look at the owner, so a service whose starting
        // process has ended still counts as running and must be stopped before it can be started
        // again.
        if (entry.running) {
            setLastError(kErrorServiceAlreadyRunning);
            return false;
        }
        // Loaded before anything is recorded, so a driver that fails to load leaves the database
        // as it was. The lock stays held meanwhile, which keeps another process from starting the
        // same service between the check above and the save.
        const uint32_t status = detail::loadDriver(entry.name, entry.binaryPath);
        if (status != kSuccess) {
            setLastError(status);
            return false;
        }
        entry.running = true;
        entry.ownerPid = static_cast<int64_t>(::getpid());
        entry.ownerStartTime = processStartTime(::getpid());
        if (!database.save()) {
            // Without a saved record the service is not running for anyone, so the driver just
            // loaded is dropped again.
            detail::forgetDriver(service->key);
            return false;
        }
        return true;
    });
}

bool stopService(Service* service) {
    return withEntry(service, [&](DatabaseTransaction& database, ServiceEntry& entry) {
        if (!entry.running) {
            setLastError(kErrorServiceNotActive);
            return false;
        }
        if (entry.deletePending) {
            // From here on `entry` refers to an erased element and must not be touched, which is
            // why the code below uses the key from the handle.
            database.services().erase(service->key);
        } else {
            recordStopped(entry);
        }
        // Saved before the driver is dropped: if the write fails, the record still says running
        // and the driver is still loaded, so the two agree.
        if (!database.save()) {
            return false;
        }
        detail::forgetDriver(service->key);
        return true;
    });
}

bool deleteService(Service* service) {
    return withEntry(service, [&](DatabaseTransaction& database, ServiceEntry& entry) {
        if (entry.deletePending) {
            setLastError(kErrorServiceMarkedForDelete);
            return false;
        }
        if (entry.running) {
            // The entry has to stay, because stopService needs it to find the running service; the
            // erase happens there.
            entry.deletePending = true;
        } else {
            database.services().erase(service->key);
        }
        return database.save();
    });
}

// Reads without saving; on failure `out` is left unchanged.
bool queryServiceStatus(Service* service, ServiceStatus& out) {
    return withEntry(service, [&](DatabaseTransaction&, ServiceEntry& entry) {
        out = statusOf(entry);
        return true;
    });
}

void setServiceCreationDenied(bool denied) {
    g_creationDenied.store(denied);
}

namespace detail {

// Loads into this process the drivers of services recorded as running, whichever process started
// them. The records are not changed, and a database that cannot be opened means nothing is loaded.
void loadRunningServiceDrivers() {
    ServiceManager* manager = openServiceManager();
    if (manager == nullptr) {
        return;
    }
    std::vector<std::pair<std::string, std::string>> running;  // name, driver file
    {
        DatabaseTransaction database(*manager);
        if (database.load()) {
            for (const auto& [key, entry] : database.services()) {
                if (entry.running && !isDriverLoaded(key)) {
                    running.emplace_back(entry.name, entry.binaryPath);
                }
            }
        }
    }
    closeServiceManager(manager);
    for (const auto& [name, path] : running) {
        loadDriver(name, path);  // a driver that cannot load leaves its device absent
    }
}

}  // namespace detail

}  // namespace pwr::os
