// Test support for the driver code: a fixture with its own state directory, the demo
// machine and the program directory of the build, fatal stops that throw instead of
// ending the test, driver files with chosen versions, and the simulated drivers' logs.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "controller/collection_driver.h"
#include "controller/fatal_exit.h"
#include "os/device_io.h"
#include "os/scoped_machine_model.h"
#include "os/service.h"
#include "os/service_test_support.h"

namespace pwr::test {

// What a fatal stop throws in these tests.
struct FatalExit {
    int code;
};

inline void throwFatalExit(int code) {
    throw FatalExit{code};
}

inline void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
    ::chmod(path.c_str(), 0755);
}

// A copy of a driver file whose version note says major.minor.build (0 revision), or
// carries no version note at all when stamped is false.
inline void writeDriverWithVersion(const std::string& source, const std::string& target, uint16_t major,
                                   uint16_t minor, uint16_t build, bool stamped = true) {
    std::string bytes = fileText(source);
    const std::string header = std::string("\x07\0\0\0\x08\0\0\0\x01\0\0\0PAVRIT\0\0", 20);
    const std::size_t at = bytes.find(header);
    ASSERT_NE(at, std::string::npos) << source;
    const uint16_t version[4] = {major, minor, build, 0};
    std::memcpy(&bytes[at + header.size()], version, sizeof(version));
    if (!stamped) {
        bytes[at + 12] = 'X';  // the note's owner no longer names it
    }
    writeFile(target, bytes);
}

// The lines of a simulated driver's log in the state directory.
inline std::vector<std::string> driverLog(const std::string& stateDir, const std::string& driver) {
    std::ifstream in(stateDir + "/" + driver + ".requests.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The codes of the logged requests, in order ("0x9C40242C", ...).
inline std::vector<std::string> requestCodes(const std::vector<std::string>& log) {
    std::vector<std::string> codes;
    for (const auto& line : log) {
        if (line.rfind("request ", 0) == 0) {
            codes.push_back(line.substr(8, 10));
        }
    }
    return codes;
}

inline std::size_t countOf(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// Runs the body and returns the exit code of the fatal stop it ran into, or -1.
inline int fatalExitCodeOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const FatalExit& stop) {
        return stop.code;
    }
    return -1;
}

class DriverTest : public ::testing::Test {
  protected:
    DriverTest() : m_dir(makeTempDir("drivers")) {
        m_state.emplace("PAVRIT_STATE_DIR", m_dir);
        useMachine(demoMachine());
        m_env.env().setPavritDirectory(binDir() + "/");
        m_previousHandler = setFatalExitHandler(throwFatalExit);
    }
    ~DriverTest() override {
        closeCollectionDriver(nullptr);
        os::setServiceCreationDenied(false);
        removeService("pavritdrv");
        removeService("pvtracedrv");
        setFatalExitHandler(m_previousHandler);
    }

    // A machine model (an empty path: none).
    void useMachine(const std::string& path) {
        m_machine.reset();
        m_machine.emplace(path);
        ASSERT_TRUE(m_machine->loaded()) << os::machineModelError();
    }
    // The demo machine with a change.
    std::string demoVariant(const std::function<void(nlohmann::json&)>& change) {
        nlohmann::json model;
        std::ifstream(demoMachine()) >> model;
        change(model);
        const std::string path = m_dir + "/machine-" + std::to_string(m_variants++) + ".json";
        std::ofstream(path) << model.dump();
        return path;
    }
    // A program directory of our own: its path, with the separator.
    std::string useProgramDirectory() {
        const std::string dir = makeTempDir("program") + "/";
        m_env.env().setPavritDirectory(dir);
        return dir;
    }
    std::string installDirectory() const { return m_dir + "/Windows/System32/Drivers/"; }
    std::vector<std::string> log(const std::string& driver) const { return driverLog(m_dir, driver); }
    const std::string& errors() { return m_env.errors().text(); }
    const std::string& debug() { return m_env.debug().text(); }

    std::string m_dir;
    ScopedEnvironment m_env{PW_LOG_LEVEL_WARNING};
    std::optional<ScopedEnvVar> m_state;
    std::optional<ScopedMachineModel> m_machine;
    FatalExitHandler m_previousHandler = nullptr;
    int m_variants = 0;
};

}  // namespace pwr::test
