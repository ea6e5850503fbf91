// Test support for the simulated drivers: a fixture that loads a driver into the test
// process through its service, on a machine model of the test's choice and with a state
// directory of its own, and sends requests through the os layer's device I/O as the
// program does; and builders of the request layouts, byte for byte.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "os/device_io.h"
#include "os/error.h"
#include "os/scoped_machine_model.h"
#include "os/service_test_support.h"

namespace pwr::test {

using Bytes = std::vector<uint8_t>;

template <typename T>
void putAt(Bytes& bytes, std::size_t offset, T value) {
    if (bytes.size() < offset + sizeof(T)) {
        bytes.resize(offset + sizeof(T));
    }
    std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

template <typename T>
T getAt(const uint8_t* bytes, std::size_t offset) {
    T value;
    std::memcpy(&value, bytes + offset, sizeof(T));
    return value;
}

// A 58-byte descriptor: collector id, access, size; the kind's fields are put by the caller.
inline Bytes descriptor(uint16_t collector, uint16_t access, uint16_t size) {
    Bytes d(58, 0);
    putAt<uint16_t>(d, 0, collector);
    putAt<uint16_t>(d, 2, access);
    putAt<uint16_t>(d, 4, size);
    return d;
}

inline Bytes msrRead(uint64_t address, uint16_t size = 8, uint32_t scope = 0) {
    Bytes d = descriptor(0, 0, size);
    putAt<uint64_t>(d, 6, address);
    putAt<uint32_t>(d, 14, scope);
    return d;
}

inline Bytes msrWrite(uint64_t address, uint64_t value) {
    Bytes d = descriptor(0, 1, 8);
    putAt<uint64_t>(d, 6, address);
    putAt<uint64_t>(d, 42, value);
    return d;
}

// A per-message record: the 29-byte head and its descriptors.
struct RecordSpec {
    int16_t cpu = -2;
    uint16_t pluginId = 0;
    uint16_t metricId = 0;
    uint16_t msgId = 0;
    uint8_t triggers = 0;
    std::vector<Bytes> descriptors;
    uint64_t tracepointMask = 0;
};

inline Bytes record(const RecordSpec& spec) {
    Bytes r(29, 0);
    putAt<uint64_t>(r, 0, spec.tracepointMask);
    putAt<int16_t>(r, 16, spec.cpu);
    putAt<uint16_t>(r, 18, spec.pluginId);
    putAt<uint16_t>(r, 20, spec.metricId);
    putAt<uint16_t>(r, 22, spec.msgId);
    putAt<uint16_t>(r, 24, static_cast<uint16_t>(spec.descriptors.size()));
    putAt<uint8_t>(r, 26, spec.triggers);
    for (const Bytes& d : spec.descriptors) {
        r.insert(r.end(), d.begin(), d.end());
    }
    return r;
}

// A configuration blob: u16 record count, u16 interval word, the records.
inline Bytes blob(uint16_t intervalWord, const std::vector<RecordSpec>& records) {
    Bytes b(4, 0);
    putAt<uint16_t>(b, 0, static_cast<uint16_t>(records.size()));
    putAt<uint16_t>(b, 2, intervalWord);
    for (const RecordSpec& spec : records) {
        const Bytes r = record(spec);
        b.insert(b.end(), r.begin(), r.end());
    }
    return b;
}

// The 87-byte immediate request: a record head for one CPU and one descriptor.
inline Bytes immediate(uint16_t cpu, const Bytes& d) {
    RecordSpec spec;
    spec.cpu = static_cast<int16_t>(cpu);
    spec.descriptors = {d};
    return record(spec);
}

// The lines of a driver's log.
inline std::vector<std::string> logLines(const std::string& stateDir, const std::string& driver) {
    std::ifstream in(stateDir + "/" + driver + ".requests.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

inline std::vector<std::string> linesStartingWith(const std::vector<std::string>& lines,
                                                  const std::string& start) {
    std::vector<std::string> found;
    for (const auto& line : lines) {
        if (line.rfind(start, 0) == 0) {
            found.push_back(line);
        }
    }
    return found;
}

// A driver loaded through its service on the demo machine (or a variant of it), with
// the test's own state directory.
class SimDriverTest : public ::testing::Test {
  protected:
    explicit SimDriverTest(const char* driver = "pavritdrv")
        : m_driver(driver), m_dir(makeTempDir("simdrv")) {
        m_state.emplace("PAVRIT_STATE_DIR", m_dir);
        m_machine.emplace(demoMachine());
    }
    ~SimDriverTest() override {
        close();
        removeService(m_driver);
    }
    void SetUp() override { open(); }

    void open() {
        ASSERT_TRUE(m_machine->loaded()) << os::machineModelError();
        ASSERT_TRUE(installService(m_driver, os::ServiceStartType::Demand, driverFile(m_driver)));
        m_device = os::openDevice("\\\\.\\" + m_driver);
        ASSERT_NE(m_device, os::kInvalidDeviceHandle);
    }
    void close() {
        if (m_device != os::kInvalidDeviceHandle) {
            os::closeDevice(m_device);
            m_device = os::kInvalidDeviceHandle;
        }
    }
    // Reloads the driver on the demo machine with a change.
    void useDemoVariant(const std::function<void(nlohmann::json&)>& change) {
        nlohmann::json model;
        std::ifstream(demoMachine()) >> model;
        change(model);
        const std::string path = m_dir + "/machine.json";
        std::ofstream(path) << model.dump();
        useMachine(path);
    }
    // Reloads the driver on another machine model.
    void useMachine(const std::string& path) {
        close();
        removeService(m_driver);
        m_machine.reset();
        m_machine.emplace(path);
        open();
    }

    // The driver's answer: 0 or its error.
    uint32_t send(uint32_t code, const void* input, uint32_t inputSize, void* output = nullptr,
                  uint32_t outputSize = 0, uint32_t* returned = nullptr) {
        return os::deviceIoControl(m_device, code, input, inputSize, output, outputSize, returned)
                   ? 0
                   : os::getLastError();
    }
    uint32_t send(uint32_t code, const Bytes& input, void* output = nullptr, uint32_t outputSize = 0,
                  uint32_t* returned = nullptr) {
        return send(code, input.data(), static_cast<uint32_t>(input.size()), output, outputSize, returned);
    }
    std::vector<std::string> log() const { return logLines(m_dir, m_driver); }

    std::string m_driver;
    std::string m_dir;
    std::optional<ScopedEnvVar> m_state;
    std::optional<ScopedMachineModel> m_machine;
    os::DeviceHandle m_device = os::kInvalidDeviceHandle;
};

}  // namespace pwr::test
