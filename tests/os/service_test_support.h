// Test helpers for services and drivers: removing a test's services so that no driver
// stays loaded for the next test, and a child process that plays another pavrit run.
#pragma once
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "os/service.h"
#include "support/test_support.h"

namespace pwr::test {

// Stops and deletes the service when it exists (its driver then unloads here).
inline void removeService(const std::string& name) {
    os::ServiceManager* manager = os::openServiceManager();
    if (manager == nullptr) {
        return;
    }
    if (os::Service* service = os::openService(manager, name)) {
        os::stopService(service);
        os::deleteService(service);
        os::closeService(service);
    }
    os::closeServiceManager(manager);
}

inline os::ServiceStatus serviceStatus(const std::string& name, bool& exists) {
    os::ServiceStatus status;
    exists = false;
    if (os::ServiceManager* manager = os::openServiceManager()) {
        if (os::Service* service = os::openService(manager, name)) {
            exists = os::queryServiceStatus(service, status);
            os::closeService(service);
        }
        os::closeServiceManager(manager);
    }
    return status;
}

// Installs and starts a kernel-driver service; false when any step fails.
inline bool installService(const std::string& name, os::ServiceStartType type,
                           const std::string& driverPath) {
    os::ServiceManager* manager = os::openServiceManager();
    if (manager == nullptr) {
        return false;
    }
    os::Service* service = os::createKernelDriverService(manager, name, name, type, driverPath);
    const bool started = service != nullptr && os::startService(service);
    os::closeService(service);
    os::closeServiceManager(manager);
    return started;
}

// A forked process that runs `body`, reports that it is done and then waits until it is
// told to end: another process for as long as the test needs one.
class ChildProcess {
  public:
    explicit ChildProcess(const std::function<bool()>& body) {
        int ready[2];
        int finish[2];
        if (::pipe(ready) != 0 || ::pipe(finish) != 0) {
            return;
        }
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(ready[0]);
            ::close(finish[1]);
            const char result = body() ? 1 : 0;
            (void)!::write(ready[1], &result, 1);
            char ignored;
            (void)!::read(finish[0], &ignored, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(finish[0]);
        m_finish = finish[1];
        char result = 0;
        m_succeeded = ::read(ready[0], &result, 1) == 1 && result == 1;
        ::close(ready[0]);
    }
    ~ChildProcess() { end(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool succeeded() const { return m_succeeded; }
    pid_t pid() const { return m_pid; }
    // Lets the child end and waits for it.
    void end() {
        if (m_finish >= 0) {
            ::close(m_finish);
            m_finish = -1;
            ::waitpid(m_pid, nullptr, 0);
        }
    }

  private:
    pid_t m_pid = -1;
    int m_finish = -1;
    bool m_succeeded = false;
};

// The names of the left-over temporary files of state files in a directory.
inline std::vector<std::string> temporaryFiles(const std::string& dir) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().filename().string().find(".tmp") != std::string::npos) {
            found.push_back(entry.path().filename().string());
        }
    }
    return found;
}

inline std::string driverFile(const std::string& name) {
    return binDir() + "/" + name + ".sys";
}

}  // namespace pwr::test
