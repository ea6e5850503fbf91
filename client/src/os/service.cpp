#include "os/service.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

#include "os/driver_loader.h"
#include "os/env.h"
#include "os/error.h"
#include "os/model_reader.h"
#include "os/registry.h"

namespace pwr::os {

using model::Json;

struct ServiceManager {
    std::string databasePath;
    std::string lockPath;
};

struct Service {
    ServiceManager manager;
    std::string key;  // the folded name
};

namespace {

constexpr const char* kDatabaseName = "services.json";
constexpr const char* kLockName = "services.lock";
constexpr std::size_t kMaxDatabaseBytes = 1u << 20;
constexpr std::size_t kMaxTextLength = 4096;

std::atomic<bool> g_creationDenied{false};
std::mutex g_databaseLock;  // threads of this process; the file lock covers other processes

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
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; ++i) {
        if (i == 22) {
            return std::strtoull(field.c_str(), nullptr, 10);
        }
    }
    return 0;
}

// One read-modify-write of the database, holding the file lock of the state directory.
class DatabaseTransaction {
  public:
    explicit DatabaseTransaction(const ServiceManager& manager)
        : m_manager(manager), m_threads(g_databaseLock) {
        m_lockFd = ::open(manager.lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (m_lockFd >= 0) {
            ::flock(m_lockFd, LOCK_EX);
        }
    }
    ~DatabaseTransaction() {
        if (m_lockFd >= 0) {
            ::flock(m_lockFd, LOCK_UN);
            ::close(m_lockFd);
        }
    }
    DatabaseTransaction(const DatabaseTransaction&) = delete;
    DatabaseTransaction& operator=(const DatabaseTransaction&) = delete;

    // Reads the database; false with error 5 or 13.
    bool load() {
        if (m_lockFd < 0) {
            setLastError(kErrorAccessDenied);
            return false;
        }
        std::error_code ec;
        if (!std::filesystem::exists(m_manager.databasePath, ec)) {
            m_services = Json::object();
            return true;
        }
        std::string text;
        std::string reason;
        try {
            if (!model::readTextFile(m_manager.databasePath, kMaxDatabaseBytes, text, reason)) {
                throw model::FieldError("(file)", reason);
            }
            const Json document = model::parseDocument(text, 4);
            model::expectObject(document, "", {"format", "services"});
            m_services = model::requiredMember(document, "", "services");
            if (!m_services.is_object()) {
                throw model::FieldError("services", "expected an object");
            }
            for (const auto& item : m_services.items()) {
                checkEntry(item.value(), model::fieldPath("services", item.key()));
            }
        } catch (const std::exception&) {
            setLastError(kErrorInvalidData);
            return false;
        }
        return true;
    }

    // Replaces the database file whole; false with error 5.
    bool save() {
        const std::string temporary = m_manager.databasePath + ".tmp" + std::to_string(::getpid());
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            out << Json{{"format", 1}, {"services", m_services}}.dump(2) << '\n';
            if (!out) {
                std::remove(temporary.c_str());
                setLastError(kErrorAccessDenied);
                return false;
            }
        }
        if (std::rename(temporary.c_str(), m_manager.databasePath.c_str()) != 0) {
            std::remove(temporary.c_str());
            setLastError(kErrorAccessDenied);
            return false;
        }
        return true;
    }

    Json& services() { return m_services; }

    // The entry of a service, or null with error 1060.
    Json* find(const std::string& key) {
        auto it = m_services.find(key);
        if (it == m_services.end()) {
            setLastError(kErrorServiceDoesNotExist);
            return nullptr;
        }
        return &*it;
    }

  private:
    static void checkEntry(const Json& entry, const std::string& path) {
        model::expectObject(entry, path,
                            {"name", "displayName", "startType", "binaryPath", "running", "deletePending",
                             "ownerPid", "ownerStartTime"});
        model::readString(model::requiredMember(entry, path, "name"), model::fieldPath(path, "name"),
                          kMaxTextLength);
        model::readString(model::requiredMember(entry, path, "binaryPath"),
                          model::fieldPath(path, "binaryPath"), kMaxTextLength);
        const std::string start = model::readString(model::requiredMember(entry, path, "startType"),
                                                    model::fieldPath(path, "startType"), 8);
        if (start != "boot" && start != "demand") {
            throw model::FieldError(model::fieldPath(path, "startType"), "expected \"boot\" or \"demand\"");
        }
        for (const char* flag : {"running", "deletePending"}) {
            if (!model::requiredMember(entry, path, flag).is_boolean()) {
                throw model::FieldError(model::fieldPath(path, flag), "expected true or false");
            }
        }
        model::readUnsigned(model::requiredMember(entry, path, "ownerPid"),
                            model::fieldPath(path, "ownerPid"), INT32_MAX);
        model::readUnsigned(model::requiredMember(entry, path, "ownerStartTime"),
                            model::fieldPath(path, "ownerStartTime"), UINT64_MAX);
    }

    const ServiceManager& m_manager;
    std::lock_guard<std::mutex> m_threads;
    int m_lockFd = -1;
    Json m_services;
};

ServiceStatus statusOf(const Json& entry) {
    ServiceStatus status;
    status.running = entry["running"].get<bool>();
    status.deletePending = entry["deletePending"].get<bool>();
    status.startType =
        entry["startType"].get<std::string>() == "boot" ? ServiceStartType::Boot : ServiceStartType::Demand;
    status.binaryPath = entry["binaryPath"].get<std::string>();
    status.ownerProcessId = entry["ownerPid"].get<int64_t>();
    const uint64_t ownerStart = entry["ownerStartTime"].get<uint64_t>();
    status.ownerIsOtherLiveProcess = status.ownerProcessId != 0 && status.ownerProcessId != ::getpid() &&
                                     ownerStart != 0 && processStartTime(status.ownerProcessId) == ownerStart;
    return status;
}

void recordStopped(Json& entry) {
    entry["running"] = false;
    entry["ownerPid"] = 0;
    entry["ownerStartTime"] = 0;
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
    if (g_creationDenied.load()) {
        setLastError(kErrorAccessDenied);
        return nullptr;
    }
    if (name.empty() || name.size() > 256 || driverPath.empty() || driverPath.size() > kMaxTextLength ||
        displayName.size() > 256) {
        setLastError(kErrorInvalidParameter);
        return nullptr;
    }
    const std::string key = model::foldCase(name);
    DatabaseTransaction database(*manager);
    if (!database.load()) {
        return nullptr;
    }
    if (const auto it = database.services().find(key); it != database.services().end()) {
        setLastError((*it)["deletePending"].get<bool>() ? kErrorServiceMarkedForDelete : kErrorServiceExists);
        return nullptr;
    }
    Json entry{{"name", name},
               {"displayName", displayName},
               {"startType", startTypeName(startType)},
               {"binaryPath", driverPath},
               {"deletePending", false}};
    recordStopped(entry);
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
bool withEntry(Service* service, const std::function<bool(DatabaseTransaction&, Json&)>& step) {
    if (service == nullptr) {
        setLastError(kErrorInvalidHandle);
        return false;
    }
    DatabaseTransaction database(service->manager);
    Json* entry = database.load() ? database.find(service->key) : nullptr;
    return entry != nullptr && step(database, *entry);
}

}  // namespace

bool startService(Service* service) {
    return withEntry(service, [&](DatabaseTransaction& database, Json& entry) {
        if (entry["deletePending"].get<bool>()) {
            setLastError(kErrorServiceMarkedForDelete);
            return false;
        }
        if (entry["running"].get<bool>()) {
            setLastError(kErrorServiceAlreadyRunning);
            return false;
        }
        const uint32_t status =
            detail::loadDriver(entry["name"].get<std::string>(), entry["binaryPath"].get<std::string>());
        if (status != kSuccess) {
            setLastError(status);
            return false;
        }
        entry["running"] = true;
        entry["ownerPid"] = static_cast<int64_t>(::getpid());
        entry["ownerStartTime"] = processStartTime(::getpid());
        if (!database.save()) {
            detail::forgetDriver(service->key);
            return false;
        }
        return true;
    });
}

bool stopService(Service* service) {
    return withEntry(service, [&](DatabaseTransaction& database, Json& entry) {
        if (!entry["running"].get<bool>()) {
            setLastError(kErrorServiceNotActive);
            return false;
        }
        if (entry["deletePending"].get<bool>()) {
            database.services().erase(service->key);
        } else {
            recordStopped(entry);
        }
        if (!database.save()) {
            return false;
        }
        detail::forgetDriver(service->key);
        return true;
    });
}

bool deleteService(Service* service) {
    return withEntry(service, [&](DatabaseTransaction& database, Json& entry) {
        if (entry["deletePending"].get<bool>()) {
            setLastError(kErrorServiceMarkedForDelete);
            return false;
        }
        if (entry["running"].get<bool>()) {
            entry["deletePending"] = true;
        } else {
            database.services().erase(service->key);
        }
        return database.save();
    });
}

bool queryServiceStatus(Service* service, ServiceStatus& out) {
    return withEntry(service, [&](DatabaseTransaction&, Json& entry) {
        out = statusOf(entry);
        return true;
    });
}

void setServiceCreationDenied(bool denied) {
    g_creationDenied.store(denied);
}

namespace detail {

void loadRunningServiceDrivers() {
    ServiceManager* manager = openServiceManager();
    if (manager == nullptr) {
        return;
    }
    std::vector<std::pair<std::string, std::string>> running;  // name, driver file
    {
        DatabaseTransaction database(*manager);
        if (database.load()) {
            for (const auto& item : database.services().items()) {
                if (item.value()["running"].get<bool>() && !isDriverLoaded(item.key())) {
                    running.emplace_back(item.value()["name"].get<std::string>(),
                                         item.value()["binaryPath"].get<std::string>());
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
