// Plug-ins for the tests of the collection engine, built into the test plug-in library and
// into the test programs alike.
//
// TestOpCollector offers the operation "TESTOP". The test scripts its answers to
// configure, can-collect, low-overhead, begin, end, poll and tick, a delay before its begin
// answers and a clock of its own. It hands the records given for each tick to
// getContinuousResult (records made on its own thread during the tick, so the hand-over
// moves whole stores), writes a section file in the working directory, answers
// ("value", "255") to every immediate read and records every immediate write. Every call
// is logged with the thread it ran on.
//
// FailingResultFilePlugin reads and writes "etl" result files and fails every write
// (unless the test lets its writes succeed); it keeps the sections it was given.
#pragma once
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "buffer/pv_buffer.h"
#include "buffer/pv_extensible_backing_store.h"
#include "config/input_msg.h"
#include "config/operation.h"
#include "framework/driver_interface.h"
#include "framework/plugin.h"
#include "framework/plugin_capability.h"
#include "framework/result_file_plugin.h"
#include "runtime/clock_source.h"

namespace pwr::test {

inline constexpr const char* kTestOpCollectorUUID = "5e0d1a52-0c1f-4a7e-9d64-0a1b2c3d4e21";
inline constexpr const char* kFailingResultFileUUID = "5e0d1a52-0c1f-4a7e-9d64-0a1b2c3d4e22";
inline constexpr const char* kTestOpSectionName = "TestOpCollector_tmp";

// A TESTOP operation: settings of the keys ADDRESS, SIZE, VALUE and "a"; any other key is
// refused.
class TESTOPOperation : public pwr::Operation {
  public:
    explicit TESTOPOperation(const std::string& keyword = "TESTOP") : Operation(keyword) {
        for (const char* key : {"ADDRESS", "SIZE", "VALUE", "a"}) {
            addCategory(key);
        }
    }
    int set(const std::string& key, const std::string& value) override {
        if (!isValidCategory(key)) {
            return -1;
        }
        settings[key] = value;
        return 0;
    }
    pwr::OperationMetadata* getOperationMetadata() const override {
        return new pwr::OperationMetadata(getName(), getOperation(), 0);
    }
    pwr::Operation* clone() const override { return new TESTOPOperation(*this); }
    bool getSetting(const std::string& key, std::string& value) const override {
        const auto found = settings.find(key);
        if (found == settings.end()) {
            return false;
        }
        value = found->second;
        return true;
    }

    std::map<std::string, std::string> settings;
};

// A clock of the collector's own: the default clock's reading divided by divisor.
class TestOpClock : public pwr::PVClockSource {
  public:
    TestOpClock() : PVClockSource("5e0d1a52-0c1f-4a7e-9d64-0a1b2c3d4e23", "TESTOP clock", "test clock") {}
    float getFrequencyMHz() const override { return frequencyMHz; }
    uint64_t getTimestamp() const override { return value; }
    float frequencyMHz = 1.0f;
    uint64_t value = 0;
};

// What a test scripts.
struct TestOpScript {
    int configureResult = 1;
    bool canCollect = true;
    std::set<std::string> refusedMessages;  // refused by name, the others by canCollect
    bool lowOverhead = true;
    int beginResult = 0;
    int endResult = 0;
    int pollResult = 0;
    int tickResult = 0;
    int finalizeResult = 0;
    bool continuousResult = true;
    uint32_t beginDelayMs = 0;
    bool ownClock = false;
    bool writeSection = true;
    // Records handed over per tick: this many per CPU, on cpuCount CPUs, each with a
    // payload of payloadBytes; timestamps count up from the tick's start.
    uint64_t recordsPerCpu = 0;
    uint16_t cpuCount = 1;
    uint16_t payloadBytes = 0;
    // Records made at the end (as a driver's END samples are): this many per CPU, with
    // timestamps counting up from the stop timestamp; they wait for the next hand-over.
    uint64_t endRecordsPerCpu = 0;
    // The start and stop timestamps and timevals reported for the collection or a tick.
    uint64_t startTimestamp = 1000;
    uint64_t stopTimestamp = 2000;
    uint64_t startTimeval = 0;
    uint64_t stopTimeval = 0;
    uint64_t samplesProduced = 0;
    uint64_t samplesDropped = 0;
};

class TestOpCollector : public CollectorPlugin {
  public:
    explicit TestOpCollector(const std::string& uuid = kTestOpCollectorUUID) : CollectorPlugin(uuid) {
        addCapability(new pwr::PluginCapability("TESTOP", "Test operations", true));
        addOperation(new TESTOPOperation());
    }

    // Offers a keyword without an operation of it.
    void offerCapability(const std::string& keyword) {
        addCapability(new pwr::PluginCapability(keyword, "Test operations", true));
    }
    // Offers a second keyword, with an operation of it.
    void offerKeyword(const std::string& keyword) {
        addCapability(new pwr::PluginCapability(keyword, "Test operations", true));
        addOperation(new TESTOPOperation(keyword));
    }

    // A call as logged: its name and the kernel id of the thread it ran on.
    struct Call {
        std::string name;
        uint32_t thread;
    };

    int configureCollector(const std::vector<pwr::InputMsg*>& messages, const pwr::SystemMetadata&,
                           std::vector<pwr::Metadata*>&, const std::string& workingDirectory,
                           const std::string& outputPath, bool lowOverhead,
                           const std::vector<pwr::PVClockSource*>&, const DryRunMap&,
                           uint32_t pollingIntervalMs) override {
        log("configure");
        configuredMessages = messages.size();
        configuredLowOverhead = lowOverhead;
        configuredPollingMs = pollingIntervalMs;
        configuredOutputPath = outputPath;
        setClockSource(script.ownClock ? &clock : nullptr);
        sectionPath.clear();
        if (script.configureResult == 1 && script.writeSection) {
            // One name per collector: the section name and the UUID's last two digits.
            sectionPath = workingDirectory + kTestOpSectionName + getUUID().substr(34);
            if (FILE* file = std::fopen(sectionPath.c_str(), "wb")) {
                std::fputs("section", file);
                std::fclose(file);
            }
        }
        return script.configureResult;
    }
    bool canCollectMessage(const pwr::InputMsg* message) override {
        log("canCollect");
        return script.canCollect && script.refusedMessages.count(message->getName()) == 0;
    }
    bool doesSupportLowOverhead() const override { return script.lowOverhead; }
    int beginCollection() override {
        log("begin");
        if (script.beginDelayMs != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(script.beginDelayMs));
        }
        log("begun");
        return script.beginResult;
    }
    int endCollection() override {
        log("end");
        fillPending(script.endRecordsPerCpu, script.stopTimestamp);
        return script.endResult;
    }
    int pollCollection() override {
        log("poll");
        return script.pollResult;
    }
    int continuousCollectionTick() override {
        log("tick");
        if (script.tickResult != 0) {
            return script.tickResult;
        }
        fillPending(script.recordsPerCpu, script.startTimestamp);
        ++ticks;
        return 0;
    }
    bool getContinuousResult(pwr::PVBuffer& buffer, CollectionData& data) override {
        log("result");
        if (storeFailed) {
            // The records that could not be kept go with their store files.
            delete pending;
            pending = nullptr;
            return false;
        }
        if (!script.continuousResult) {
            return false;
        }
        if (pending != nullptr) {
            buffer.takeStores(*pending);
            delete pending;
            pending = nullptr;
        }
        data = CollectionData(script.startTimestamp, script.stopTimestamp, script.startTimeval, script.stopTimeval,
                              0, 0, script.ownClock ? clock.uuid : pwr::getPVAClockUUID(), "");
        return true;
    }
    int finalizeCollector(CollectionData& data) override {
        log("finalize");
        if (script.finalizeResult != 0) {
            return script.finalizeResult;
        }
        data = CollectionData(script.startTimestamp, script.stopTimestamp, script.startTimeval, script.stopTimeval,
                              script.samplesProduced, script.samplesDropped,
                              script.ownClock ? clock.uuid : pwr::getPVAClockUUID(), sectionPath);
        return 0;
    }

    using CollectorPlugin::doImmediateRead;
    using CollectorPlugin::doImmediateWrite;
    int doImmediateRead(const pwr::InputMsg* message,
                        std::vector<std::pair<std::string, std::string>>& results) override {
        log("read " + describe(message));
        results.emplace_back("value", "255");
        return 0;
    }
    int doImmediateWrite(const pwr::InputMsg* message) override {
        const std::string text = describe(message);
        log("write " + text);
        std::lock_guard<std::mutex> lock(m_lock);
        writes.push_back(text);
        return 0;
    }

    ~TestOpCollector() override { delete pending; }

    std::vector<Call> calls() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_calls;
    }
    // The names of the logged calls, in order.
    std::vector<std::string> callNames() const {
        std::vector<std::string> names;
        for (const Call& call : calls()) {
            names.push_back(call.name);
        }
        return names;
    }
    int count(const std::string& name) const {
        int n = 0;
        for (const Call& call : calls()) {
            n += call.name == name ? 1 : 0;
        }
        return n;
    }

    TestOpScript script;
    TestOpClock clock;
    std::vector<std::string> writes;
    std::size_t configuredMessages = 0;
    bool configuredLowOverhead = false;
    uint32_t configuredPollingMs = 0;
    std::string configuredOutputPath;
    std::string sectionPath;
    int ticks = 0;

  private:
    static uint32_t threadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

    // "CPU=<cpu> key=value ..." of the message's first operation.
    static std::string describe(const pwr::InputMsg* message) {
        std::string text = "CPU=" + message->getCPUString();
        if (message->getOperationCount() != 0) {
            if (const auto* operation = dynamic_cast<const TESTOPOperation*>(*message->begin())) {
                for (const auto& [key, value] : operation->settings) {
                    text += " " + key + "=" + value;
                }
            }
        }
        return text;
    }

    void log(const std::string& name) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_calls.push_back(Call{name, threadId()});
    }

    // Records of a tick or of the end, one store per CPU, added to those not yet handed over.
    void fillPending(uint64_t recordsPerCpu, uint64_t firstTimestamp) {
        if (recordsPerCpu == 0) {
            return;
        }
        if (pending == nullptr) {
            pending = new pwr::PVBuffer(new pwr::PVExtensibleBackingStore(), script.cpuCount);
        }
        std::vector<uint8_t> record(sizeof(pv_driver_msg_wire) + script.payloadBytes, 0xAB);
        auto* header = reinterpret_cast<pv_driver_msg_wire*>(record.data());
        header->plugin_id = 1;
        header->metric_id = 1;
        header->msg_id = 0;
        header->payload_len = script.payloadBytes;
        for (uint64_t i = 0; i < recordsPerCpu; ++i) {
            for (uint16_t cpu = 0; cpu < script.cpuCount; ++cpu) {
                header->tsc = firstTimestamp + i;
                header->cpuidx = cpu;
                if (pending->put_msg(header, cpu) != 0) {
                    storeFailed = true;  // a full disk, a file-size limit
                    return;
                }
            }
        }
        // Ready for reading, on this thread rather than on the one that takes the stores.
        pending->reset();
    }

    mutable std::mutex m_lock;
    std::vector<Call> m_calls;
    pwr::PVBuffer* pending = nullptr;
    bool storeFailed = false;
};

class FailingResultFilePlugin : public ResultFilePlugin {
  public:
    FailingResultFilePlugin() : ResultFilePlugin(kFailingResultFileUUID) {
        addCapability(new pwr::ResultFilePluginCapability("etl", 0u));
    }
    int readResultFile(const std::string&, uint32_t, pwr::SystemMetadata&, std::vector<pwr::Metadata*>&,
                       pwr::PVBuffer&) override {
        return -1;
    }
    int writeResultFile(const std::string&, const pwr::SystemMetadata&, const std::vector<pwr::Metadata*>&,
                        const std::vector<std::string>& sectionFiles) override {
        writtenSections = sectionFiles;
        ++writes;
        return failWrites ? -1 : 0;
    }

    std::vector<std::string> writtenSections;
    int writes = 0;
    bool failWrites = true;
};

}  // namespace pwr::test
