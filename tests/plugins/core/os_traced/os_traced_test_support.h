// Helpers for the tests of the OS C-state plug-in: replayed kernel events as driver
// messages (the event record image followed by the user data), their user data, and a
// fixture with a small topology (one package, two cores of two threads, no modules), a
// 1 MHz clock and a result prefix of its own.
#pragma once
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "os/trace_event.h"
#include "plugins/core/os_traced/kernel_event.h"
#include "plugins/core/os_traced/os_cpu_cp_state.h"
#include "plugins/core/os_traced/os_cpu_cp_state_impl.h"
#include "plugins/core/os_traced/wakeup_analysis.h"
#include "plugins/core/os_traced/wakeup_analysis_stream.h"
#include "plugins/cpu_cp_state_support.h"
#include "plugins/driver_message.h"

namespace pwr::test {

// Appends the value low byte first by shifting, so the result doesn't depend on the host's byte
// order: 0x0102 becomes 02 01 followed by six zero bytes.
inline void putU64(std::vector<uint8_t>& bytes, uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

// Same order as putU64 but four bytes long. The payload builders below depend on these widths for
// their field offsets.
inline void putU32LE(std::vector<uint8_t>& bytes, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

// A replayed event: the record with the user data's length, then the user data.
inline std::unique_ptr<DriverMessage> eventMessage(const pwr::os::Guid& provider, uint16_t id, uint8_t opcode,
                                                   uint64_t tsc, uint16_t cpu, const std::vector<uint8_t>& data,
                                                   uint8_t metricId = 1) {
    // The processor and the time stamp go in twice, here and in the driver message at the end.
    // Both come from the same arguments, so the two can't disagree.
    pwr::os::EventRecord record;
    record.eventHeader.size = pwr::os::kEventRecordSize;
    record.eventHeader.timeStamp = tsc;
    record.eventHeader.providerId = provider;
    record.eventHeader.eventDescriptor.id = id;
    record.eventHeader.eventDescriptor.opcode = opcode;
    record.bufferContext.processorIndex = cpu;
    // The length field has 16 bits: user data of 65536 bytes or more would be cut to a wrong
    // length here, while the bytes themselves would still all be appended.
    record.userDataLength = static_cast<uint16_t>(data.size());
    // No pointer is stored, because the user data travels behind the record in the same buffer,
    // starting at offset kEventRecordSize.
    record.userData = nullptr;
    std::vector<uint8_t> bytes(pwr::os::kEventRecordSize);
    // Copies the record's raw image, so sizeof(record) must not exceed kEventRecordSize, the size
    // the buffer was given.
    std::memcpy(bytes.data(), &record, sizeof(record));
    bytes.insert(bytes.end(), data.begin(), data.end());
    return driverMessage(tsc, {1, metricId, 0, cpu}, std::move(bytes));
}

// Packs the words in the order given, four bytes each, so word n starts at offset 4 * n. An empty
// list gives empty user data.
inline std::vector<uint8_t> u32s(const std::vector<uint32_t>& words) {
    std::vector<uint8_t> bytes;
    for (uint32_t w : words) {
        putU32LE(bytes, w);
    }
    return bytes;
}

inline std::unique_ptr<DriverMessage> idleEnter(uint64_t tsc, uint16_t cpu, uint32_t state) {
    return eventMessage(os_traced::kPowerClass, 0, os_traced::kOpIdleEnter, tsc, cpu, u32s({state, 0}));
}
inline std::unique_ptr<DriverMessage> idleExit(uint64_t tsc, uint16_t cpu) {
    return eventMessage(os_traced::kPowerClass, 0, os_traced::kOpIdleExit, tsc, cpu, u32s({0, 0}));
}
// The processor is also the first word of the user data. The message carries metric id 2, where
// the idle events keep the default of 1.
inline std::unique_ptr<DriverMessage> frequency(uint64_t tsc, uint16_t cpu, uint32_t mhz, uint32_t previous) {
    return eventMessage(os_traced::kPowerClass, 0, os_traced::kOpFrequency, tsc, cpu, u32s({cpu, mhz, previous, 0}),
                        2);
}
// An interrupt routine (PerfInfo 67) that ran from start to the event.
inline std::unique_ptr<DriverMessage> isr(uint64_t tsc, uint16_t cpu, uint64_t start, uint64_t routine,
                                          uint8_t result, uint16_t vector) {
    // The event's own time stamp is the routine's end and the first field its start. The fields
    // add up to 20 bytes: 8 + 8 + 1 + 2 + 1, with the vector low byte first at offset 17.
    std::vector<uint8_t> data;
    putU64(data, start);
    putU64(data, routine);
    data.push_back(result);
    data.push_back(static_cast<uint8_t>(vector));
    data.push_back(static_cast<uint8_t>(vector >> 8));
    data.push_back(0);
    return eventMessage(os_traced::kPerfInfoClass, 0, 67, tsc, cpu, data);
}
inline std::unique_ptr<DriverMessage> clockInterrupt(uint64_t tsc, uint16_t cpu, uint16_t flags) {
    std::vector<uint8_t> data;
    putU64(data, tsc);
    data.push_back(static_cast<uint8_t>(flags));
    data.push_back(static_cast<uint8_t>(flags >> 8));
    // Pads the 8 bytes of time and 2 of flags with zeros to 16.
    data.resize(16, 0);
    return eventMessage(os_traced::kPerfInfoClass, 0, 79, tsc, cpu, data);
}
// The routine's address sits at offset 16 of 24 bytes, behind the time and a zero field.
inline std::unique_ptr<DriverMessage> timerExpiration(uint64_t tsc, uint16_t cpu, uint64_t routine) {
    std::vector<uint8_t> data;
    putU64(data, tsc);
    putU64(data, 0);
    putU64(data, routine);
    return eventMessage(os_traced::kPerfInfoClass, 0, 81, tsc, cpu, data);
}
inline std::unique_ptr<DriverMessage> ipi(uint64_t tsc, uint16_t cpu) {
    return eventMessage(os_traced::kPerfInfoClass, 0, 91, tsc, cpu, {});
}
inline std::unique_ptr<DriverMessage> contextSwitch(uint64_t tsc, uint16_t cpu, uint32_t newThread,
                                                    uint32_t oldThread) {
    std::vector<uint8_t> data = u32s({newThread, oldThread});
    // The two thread ids fill offsets 0 to 7. The resize must come before the write to offset 8,
    // which would otherwise lie past the end.
    data.resize(24, 0);
    data[8] = 8;
    return eventMessage(os_traced::kThreadClass, 0, 36, tsc, cpu, data);
}
inline std::unique_ptr<DriverMessage> sleepEvent(uint64_t tsc, uint16_t id, uint8_t metricId = 1) {
    static const pwr::os::Guid kKernelPower = {
        0x331c3b3a, 0x2005, 0x44c2, {0xac, 0x5e, 0x77, 0x22, 0x0c, 0x37, 0xd6, 0xb4}};
    // Only id 42 carries user data, four words; other ids get none. The event is always placed on
    // processor 0.
    return eventMessage(kKernelPower, id, 0, tsc, 0, id == 42 ? u32s({4, 4, 0, 0}) : std::vector<uint8_t>{},
                        metricId);
}

// Metadata as a collection stores it: one record of pairs.
inline std::unique_ptr<pwr::MetricMetadata> record(const std::vector<std::pair<std::string, std::string>>& pairs) {
    auto metadata = std::make_unique<pwr::MetricMetadata>(1, 1);
    for (const auto& [key, value] : pairs) {
        metadata->addValue(key, value);
    }
    return metadata;
}

class OsTracedTest : public CpuCPStateTest {
  protected:
    void SetUp() override {
        // The base fixture goes first, since the lines below change environment and metadata,
        // which this class doesn't declare itself.
        CpuCPStateTest::SetUp();
        m_dir = makeTempDir("os-traced");
        environment->env().setResultFilePrefix(m_dir + "/run");
        // With the 1 MHz clock a tick is a microsecond, so the collection spans 99000 ticks, or 99
        // ms. Tests pick their time stamps within it.
        metadata.startTSC = 1000;
        metadata.stopTSC = 100000;
        plugin.beginRun(pwr::RunPhase::kPostProcessing);
    }
    void TearDown() override {
        // The plug-in is a member and outlives TearDown, so it's put through a new run before its
        // result directory is removed.
        plugin.beginRun(pwr::RunPhase::kPostProcessing);
        std::filesystem::remove_all(m_dir);
        CpuCPStateTest::TearDown();
    }
    OsCpuCPState::Impl& impl() { return *plugin.impl(); }
    // The caller keeps ownership: a message built in the call's argument is freed once the
    // statement ends. A failed assertion leaves only this function, and the test goes on.
    void feed(const std::unique_ptr<DriverMessage>& message) {
        ASSERT_EQ(plugin.process(metadata, &message->record), 0);
    }
    // Thread 0 idle, woken by an interprocessor interrupt at 3000, idle again at 4000.
    void feedOneIpiWakeup() {
        // Gives 1000 ticks (1 ms) idle and then 1000 busy. The interrupt is stamped one tick after
        // the idle exit, so it follows the exit in time.
        feed(idleEnter(2000, 0, 0));
        feed(idleExit(3000, 0));
        feed(ipi(3001, 0));
        feed(idleEnter(4000, 0, 0));
    }
    // Both features collected, every thread starting busy at 1000 MHz.
    void startBoth(bool pstates = true) {
        // The hint record is handed over first, then the initial states of all four threads in one
        // record, and the reports are initialized last. With pstates false the initial frequencies
        // are left out.
        ASSERT_EQ(plugin.processMetadata(record({{"MWAIT-HINT_0x00", "0xF0:1"}}).get()), 0);
        std::vector<std::pair<std::string, std::string>> init;
        for (int t = 0; t < 4; ++t) {
            init.emplace_back("THREAD-INIT-CSTATE:" + std::to_string(t), "0");
            if (pstates) {
                init.emplace_back("THREAD-INIT-PSTATE:" + std::to_string(t), "1000");
            }
        }
        ASSERT_EQ(plugin.processMetadata(record(init).get()), 0);
        ASSERT_EQ(plugin.initReports(nullptr, metadata), 0);
    }
    // The name follows from the result prefix set in SetUp. The file is read anew at each call, so
    // call it after the report has been written.
    std::string analysisFile() const { return fileText(m_dir + "/run_WakeupAnalysis.csv"); }

    OsCpuCPState plugin;
    std::string m_dir;
};

}  // namespace pwr::test
