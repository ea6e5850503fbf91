// Test support for the trace driver: builders of its configuration blob, byte for byte;
// a fixture that runs the driver's entry in the test process on a variant of the demo
// machine, with a platform power interface of the test's own that keeps the callbacks the
// driver registers; and a session that records the driver's providers.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "kernel/pvk_platform_power.h"
#include "os/device_interface.h"
#include "os/kernel_driver.h"
#include "os/scoped_machine_model.h"
#include "os/trace_test_support.h"
#include "pvtracedrv.h"
#include "trace_blob.h"

extern "C" uint32_t pavritDriverEntry(PvDriverObject* object);
extern "C" void pavritDriverUnload(PvDriverObject* object);

namespace pwr::test {

using Bytes = std::vector<uint8_t>;

template <typename T>
void putAt(Bytes& bytes, std::size_t offset, T value) {
    pvtrace::blob::PutAt(bytes, offset, value);
}

template <typename T>
T getAt(const void* bytes, std::size_t offset) {
    T value;
    std::memcpy(&value, static_cast<const uint8_t*>(bytes) + offset, sizeof(T));
    return value;
}

using pvtrace::blob::Register;
using pvtrace::blob::Section;
inline Bytes traceDescriptor(uint16_t kind) { return pvtrace::blob::Descriptor(kind); }
inline Bytes msrDescriptor(uint32_t index) { return pvtrace::blob::Msr(index); }
inline Bytes mmioDescriptor(uint64_t address) { return pvtrace::blob::Mmio(address); }
inline Bytes pciDescriptor(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset) {
    return pvtrace::blob::Pci(bus, device, function, offset);
}
inline Bytes traceBlob(const std::vector<Section>& sections) { return pvtrace::blob::Blob(sections); }

inline const os::Guid kMainProvider = {0x83E4E697, 0x5B98, 0x48FF, {0xA2, 0x43, 0x03, 0x36, 0x9B, 0xE1, 0xB3, 0x47}};
inline const os::Guid kDiagnosticProvider = {
    0xA0F832F1, 0xE0DD, 0x4601, {0xB1, 0x89, 0x6E, 0x04, 0xC3, 0x76, 0x4A, 0xF1}};
inline constexpr uint64_t kMainKeyword = 0x8000000000000000ull;

// The callbacks the driver registered with the test's platform interface.
struct FakePlatform {
    pvk::PLATFORM_POWER_CALLBACKS callbacks{};
    int registrations = 0;
    int dereferences = 0;
};
inline FakePlatform g_fakePlatform;

inline uint32_t answerFakeQuery(void*, const os::Guid& id, uint16_t version, void* record, uint16_t size) {
    if (!(id == pvk::kPlatformPowerInterfaceId) || size < 40) {
        return 50;
    }
    pvk::PLATFORM_POWER_INTERFACE answer{};
    answer.Size = 40;
    answer.Version = version;
    answer.InterfaceDereference = [](void*) {
        ++g_fakePlatform.dereferences;
        g_fakePlatform.callbacks = {};
    };
    answer.RegisterCallbacks = [](const pvk::PLATFORM_POWER_CALLBACKS* callbacks) -> pvk::NTSTATUS {
        g_fakePlatform.callbacks = *callbacks;
        ++g_fakePlatform.registrations;
        return 0;
    };
    std::memcpy(record, &answer, sizeof(answer));
    return 0;
}

// The demo machine without its platform power driver, with the registers of `change`.
inline std::string writeDemoVariant(const std::string& dir, const std::function<void(nlohmann::json&)>& change) {
    nlohmann::json model;
    std::ifstream(demoMachine()) >> model;
    model["power"]["aoac"] = 0;
    change(model);
    const std::string path = dir + "/machine.json";
    std::ofstream(path) << model.dump();
    return path;
}

// The driver's entry run in the test process, bound to the test's platform interface.
class TraceDriverUnitTest : public ::testing::Test {
  protected:
    TraceDriverUnitTest() : m_dir(makeTempDir("pvtracedrv")) {
        m_state.emplace("PAVRIT_STATE_DIR", m_dir);
    }
    ~TraceDriverUnitTest() override {
        unload();
        os::withdrawDeviceInterface(kLink);
    }
    void SetUp() override { load(); }

    virtual void changeMachine(nlohmann::json&) {}

    void load() {
        m_machine.emplace(writeDemoVariant(m_dir, [this](nlohmann::json& m) { changeMachine(m); }));
        ASSERT_TRUE(m_machine->loaded()) << os::machineModelError();
        g_fakePlatform = FakePlatform{};
        os::publishDeviceInterface(os::kPlatformPowerInterfaceClass, kLink, answerFakeQuery, nullptr);
        m_object = PvDriverObject{};
        m_object.interfaceVersion = os::kPvDriverInterfaceVersion;
        m_object.serviceName = "pvtracedrv";
        m_object.driverPath = "";
        ASSERT_EQ(pavritDriverEntry(&m_object), 0u);
        m_loaded = true;
        // Bound to the test's interface, not to a platform power driver that an earlier test
        // of this process loaded.
        ASSERT_EQ(g_fakePlatform.registrations, 1) << "run each test in a process of its own";
        ASSERT_EQ(m_object.create(m_object.context, "pavrit", &m_file), 0u);
    }
    void unload() {
        if (m_loaded) {
            m_object.close(m_object.context, m_file);
            pavritDriverUnload(&m_object);
            m_loaded = false;
        }
    }

    uint32_t send(uint32_t code, const void* input, uint32_t size) {
        uint32_t returned = 0;
        return m_object.control(m_object.context, m_file, code, input, size, nullptr, 0, &returned);
    }
    uint32_t send(uint32_t code, const Bytes& input) {
        return send(code, input.data(), static_cast<uint32_t>(input.size()));
    }
    // Divisor, configuration and start, as the collector sends them.
    void configureAndStart(const Bytes& blob, float divisor = 2800.0f) {
        ASSERT_EQ(send(pvtrace::IOCTL_PVTRACE_SET_DIVISOR, &divisor, 4), 0u);
        ASSERT_EQ(send(pvtrace::IOCTL_PVTRACE_CONFIGURE, blob), 0u);
        ASSERT_EQ(send(pvtrace::IOCTL_PVTRACE_START, nullptr, 0), 0u);
    }
    pvk::NTSTATUS query(uint32_t code, void* record) {
        return g_fakePlatform.callbacks.SocSubsystemQuery(code, record);
    }
    uint32_t count() {
        pvk::SOC_QUERY_COUNT record{};
        query(pvk::kSocQueryCount, &record);
        return record.SubsystemCount;
    }
    std::string debugLog() const {
        std::ifstream in(m_dir + "/pvtracedrv.debug.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    static constexpr const char* kLink = "\\??\\TEST#PLATFORM#0";
    std::string m_dir;
    std::optional<ScopedEnvVar> m_state;
    std::optional<ScopedMachineModel> m_machine;
    PvDriverObject m_object{};
    void* m_file = nullptr;
    bool m_loaded = false;
};

// The sample records of a sample event's payload (events 5006 to 5010 and 5012).
struct SampleRecord {
    uint16_t pluginId, metricId, messageId;
    std::vector<uint32_t> values;
};
inline std::vector<SampleRecord> sampleRecords(const std::string& payload, std::size_t at = 16) {
    std::vector<SampleRecord> records;
    while (at + 8 <= payload.size()) {
        SampleRecord r;
        r.pluginId = getAt<uint16_t>(payload.data(), at);
        r.metricId = getAt<uint16_t>(payload.data(), at + 2);
        r.messageId = getAt<uint16_t>(payload.data(), at + 4);
        const uint16_t count = getAt<uint16_t>(payload.data(), at + 6);
        at += 8;
        for (uint16_t i = 0; i < count && at + 4 <= payload.size(); ++i, at += 4) {
            r.values.push_back(getAt<uint32_t>(payload.data(), at));
        }
        records.push_back(r);
    }
    return records;
}

}  // namespace pwr::test
