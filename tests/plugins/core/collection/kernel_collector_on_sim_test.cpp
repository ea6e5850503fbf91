// The kernel-driver collector against the simulated collection driver, both sides as they
// ship: a timed run on the demo machine leaves the hardware session's event file with the
// driver's samples at the demo's rates, a denied MSR under virtualisation-based security
// leaves its feature out with a note, immediate reads and a continuous run deliver what the
// driver read, and the SSRAM switch writes its register and restores it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <tuple>

#include "buffer/pv_buffer.h"
#include "buffer/pv_extensible_backing_store.h"
#include "config/input_msg.h"
#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "framework/plugin_environment.h"
#include "framework/system_metadata.h"
#include "hw_operations/register_operations.h"
#include "hw_operations/telemetry_operations.h"
#include "plugins/core/collection/driver_connection.h"
#include "plugins/core/collection/kernel_collector.h"
#include "plugins/core/collection/section_descriptor.h"
#include "plugins/core_test_support.h"
#include "runtime/clock_source.h"
#include "runtime/system_info.h"
#include "sim/driver_batches.h"
#include "sim/sim_driver_support.h"

namespace {

using Settings = std::vector<std::pair<std::string, std::string>>;

template <typename Op>
HWOperation* makeSimOperation(const Settings& settings, const char* name = "R") {
    auto* operation = new Op();
    for (const auto& [key, value] : settings) {
        EXPECT_EQ(operation->set(key, value), 0) << key;
    }
    operation->setName(name);
    return operation;
}

HWOperation* simMsrRead(const char* address, const char* scope, const char* name = "") {
    auto* operation = new MSROperation();
    EXPECT_EQ(operation->set("ADDRESS", address), 0);
    EXPECT_EQ(operation->set("TYPE", scope), 0);
    operation->setName(name);
    return operation;
}

std::unique_ptr<pwr::InputMsg> simMessage(const std::string& name, const std::string& feature, int metricId,
                                       const std::vector<std::string>& triggers,
                                       const std::vector<HWOperation*>& operations, const char* cpu = "ALL") {
    auto result = std::make_unique<pwr::InputMsg>(name, 7, metricId, 1);
    result->setFeatureName(feature);
    for (HWOperation* operation : operations) {
        result->addOperation(operation);
    }
    for (const std::string& trigger : triggers) {
        result->addReadTrigger(trigger);
    }
    result->setCPUString(cpu);
    return result;
}

// The performance counter's frequency, which stamps the driver's samples.
constexpr double kCounterHz = 10'000'000.0;

// The collector of this test binary, on the simulated drivers loaded through their
// services, connected as the front end connects it: the device handles and the driver
// file's version in the plug-in environment, the performance counter as default clock.
class CollectorOnSimulatedDriverTest : public pwr::test::SimDriverTest {
  protected:
    CollectorOnSimulatedDriverTest() : m_env(PW_LOG_LEVEL_WARNING) {
        m_env.env().setDefaultClock(&m_clock);
        m_env.env().setPavritDirectory(pwr::test::binDir() + "/");
        s_collector = &collector;
        pwr::setCollectorLookup([](const std::string&) -> CollectorPlugin* { return s_collector; });
        m_system = pwr::test::machineWithThreads(8);
        m_system.pollingIntervalMs = 10;
        m_system.baseFreqMHz = 2800.0f;
        m_outputPath = m_dir + "/run.etl";
    }
    ~CollectorOnSimulatedDriverTest() override {
        for (pwr::Metadata* record : m_metadata) {
            delete record;
        }
        pwr::setCollectorLookup(nullptr);
        s_collector = nullptr;
        DriverConnection::instance().forget();
        if (m_traceDevice != pwr::os::kInvalidDeviceHandle) {
            pwr::os::closeDevice(m_traceDevice);
        }
        pwr::test::removeService("pvtracedrv");
    }
    void SetUp() override {
        SimDriverTest::SetUp();
        connect();
    }
    void connect() {
        DriverConnection::instance().forget();
        m_env.env().setPavritDrvHandle(m_device);
        m_env.env().setPavritDrvVersion(0x030400);  // the driver file's 3.4.0
    }
    void connectTraceDriver() {
        ASSERT_TRUE(pwr::test::installService("pvtracedrv", pwr::os::ServiceStartType::Demand,
                                              pwr::test::driverFile("pvtracedrv")));
        m_traceDevice = pwr::os::openDevice("\\\\.\\pvtracedrv\\pavrit");
        ASSERT_NE(m_traceDevice, pwr::os::kInvalidDeviceHandle);
        m_env.env().setPvtraceDrvHandle(m_traceDevice);
    }
    void useMachineFixture(const std::string& name) {
        useMachine(pwr::test::fixtureMachine(name));
        connect();
    }
    int configure(const std::vector<pwr::InputMsg*>& messages) {
        return collector.configureCollector(messages, m_system, m_metadata, m_dir + "/", m_outputPath, false,
                                            {}, {}, m_system.pollingIntervalMs);
    }
    std::string console() { return m_env.debug().text(); }
    // The statuses of the logged requests of a driver, by code.
    std::map<std::string, std::set<std::string>> requestStatuses(const std::string& driver) const {
        std::map<std::string, std::set<std::string>> statuses;
        for (const std::string& line : pwr::test::logLines(m_dir, driver)) {
            if (line.rfind("request ", 0) == 0) {
                const std::size_t status = line.find("status=");
                statuses[line.substr(8, 10)].insert(line.substr(status, line.find(' ', status) - status));
            }
        }
        return statuses;
    }

    pwr::test::ScopedEnvironment m_env;
    pwr::PVQPCClock m_clock;
    pwr::SystemMetadata m_system;
    std::vector<pwr::Metadata*> m_metadata;
    std::string m_outputPath;
    pwr::os::DeviceHandle m_traceDevice = pwr::os::kInvalidDeviceHandle;
    PVKernelCollector collector;
    static inline PVKernelCollector* s_collector = nullptr;
};

uint64_t wordPair(const std::vector<uint32_t>& words, std::size_t at) {
    return uint64_t{words[at + 1]} << 32 | words[at];
}

TEST_F(CollectorOnSimulatedDriverTest, ADemoRunLeavesTheDriversSamplesAtTheDemosRates) {
    connectTraceDriver();
    m_env.env().setCsFeatureEnabled();  // the trace driver then starts and stops with the collection
    auto counters = simMessage("counters", "demo-counters", 2, {"BEGIN", "POLL", "END"},
                            {simMsrRead("0x10", "THREAD"), simMsrRead("0xE7", "THREAD"), simMsrRead("0xE8", "THREAD"),
                             simMsrRead("0x3FD", "CORE"), simMsrRead("0x611", "PACKAGE")});
    // On CPU 0 only: the package's C-state counters (PC2, PC6, PC10), its counters of any
    // core in C0, the GPU in C0 and both, and the GPU's render RC6 counter.
    auto package =
        simMessage("package", "demo-package", 3, {"BEGIN", "POLL", "END"},
                {simMsrRead("0x60D", "PACKAGE"), simMsrRead("0x3F9", "PACKAGE"), simMsrRead("0x632", "PACKAGE"),
                 simMsrRead("0x659", "PACKAGE"), simMsrRead("0x65A", "PACKAGE"), simMsrRead("0x65B", "PACKAGE"),
                 new MMIOOperation(0xFEDC5904)},
                "0");
    ASSERT_EQ(configure({counters.get(), package.get()}), 1) << console();
    ASSERT_EQ(collector.beginCollection(), 0) << console();
    for (int poll = 0; poll < 3; ++poll) {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        ASSERT_EQ(collector.pollCollection(), 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    ASSERT_EQ(collector.endCollection(), 0) << console();
    CollectionData data;
    ASSERT_EQ(collector.finalizeCollector(data), 0);
    EXPECT_EQ(data.getResultFile(), m_outputPath);
    EXPECT_LT(data.getStartTimestamp(), data.getStopTimestamp());

    const auto batches = pwr::test::driverBatchesIn(m_dir + "/run_hwSession.etl");
    // Per event and CPU: the samples of each message; the BEGIN and END samples with the
    // time of their batch.
    struct Taken {
        uint64_t time;
        const std::vector<uint32_t>* words;
    };
    std::map<int, std::map<uint16_t, std::map<uint16_t, int>>> perMessageEventAndCpu;
    std::map<int, std::map<uint16_t, Taken>> begin, end;
    for (const auto& batch : batches) {
        for (const auto& sample : batch.samples) {
            ASSERT_EQ(sample.pluginId, 7);
            ASSERT_EQ(sample.msgId, 1);
            ASSERT_TRUE(sample.metricId == 2 || sample.metricId == 3) << int{sample.metricId};
            ++perMessageEventAndCpu[sample.metricId][batch.eventId][batch.cpu];
            ASSERT_EQ(sample.words.size(), sample.metricId == 2 ? 10u : 13u)
                << "five, or six 8-byte reads and a 4-byte read";
            if (batch.eventId == 7001) {
                begin[sample.metricId][batch.cpu] = {batch.time, &sample.words};
            } else if (batch.eventId == 7003) {
                end[sample.metricId][batch.cpu] = {batch.time, &sample.words};
            }
        }
    }
    std::map<uint16_t, int> once, thrice;
    for (uint16_t cpu = 0; cpu < 8; ++cpu) {
        once[cpu] = 1;
        thrice[cpu] = 3;
    }
    EXPECT_EQ(perMessageEventAndCpu[2][7001], once);
    EXPECT_EQ(perMessageEventAndCpu[2][7002], thrice);
    EXPECT_EQ(perMessageEventAndCpu[2][7003], once);
    EXPECT_EQ(perMessageEventAndCpu[2].size(), 3u);
    const std::map<uint16_t, std::map<uint16_t, int>> onCpu0 = {
        {7001, {{0, 1}}}, {7002, {{0, 3}}}, {7003, {{0, 1}}}};
    EXPECT_EQ(perMessageEventAndCpu[3], onCpu0);

    // Per second, core k = cpu / 2: TSC; MPERF and APERF of the core's active share and
    // frequency; the core's C6; the package's energy (32 bits wide, so taken modulo 2^32).
    const double mperf[] = {700e6, 560e6, 280e6, 140e6};
    const double aperf[] = {875e6, 560e6, 200e6, 40e6};
    const double c6[] = {1400e6, 1400e6, 1680e6, 1260e6};
    // The rate of one 64-bit counter of a message's samples on a CPU (its low 32 bits only
    // when narrow), per second.
    auto rate = [&](int metricId, uint16_t cpu, std::size_t word, bool narrow) {
        const Taken& first = begin[metricId][cpu];
        const Taken& last = end[metricId][cpu];
        const double seconds = static_cast<double>(last.time - first.time) / kCounterHz;
        EXPECT_GT(seconds, 0.1);
        uint64_t delta = narrow ? uint64_t{(*last.words)[word] - (*first.words)[word]}
                                : wordPair(*last.words, word) - wordPair(*first.words, word);
        return static_cast<double>(delta) / seconds;
    };
    for (uint16_t cpu = 0; cpu < 8; ++cpu) {
        if (begin[2].count(cpu) == 0 || end[2].count(cpu) == 0) {
            ADD_FAILURE() << "cpu " << cpu;
            continue;
        }
        const double expected[] = {2803.2e6, mperf[cpu / 2], aperf[cpu / 2], c6[cpu / 2], 245'760};
        const char* names[] = {"TSC", "MPERF", "APERF", "C6", "package energy"};
        for (std::size_t i = 0; i < 5; ++i) {
            EXPECT_NEAR(rate(2, cpu, 2 * i, i == 4), expected[i], expected[i] / 100)
                << names[i] << " cpu " << cpu;
        }
    }

    // The package and GPU counters agree with each other: shares of the 2,800 MHz base clock,
    // the render RC6 counter in 1.28 us steps.
    ASSERT_TRUE(begin[3].count(0) != 0 && end[3].count(0) != 0);
    constexpr double kBaseHz = 2800e6;
    const double packageCStates =
        (rate(3, 0, 0, false) + rate(3, 0, 2, false) + rate(3, 0, 4, false)) / kBaseHz;
    const double anyCoreC0 = rate(3, 0, 6, false) / kBaseHz;
    const double gpuC0 = rate(3, 0, 8, false) / kBaseHz;
    const double bothC0 = rate(3, 0, 10, false) / kBaseHz;
    const double renderRC6 = rate(3, 0, 12, true) * 1.28e-6;
    const double core0C0 = rate(2, 0, 2, false) / kBaseHz;  // MPERF of core 0
    EXPECT_NEAR(packageCStates, 0.60, 0.006);
    EXPECT_NEAR(renderRC6, 0.70, 0.007);
    EXPECT_NEAR(anyCoreC0, 0.30, 0.003);
    EXPECT_NEAR(core0C0, 0.25, 0.0025);
    // The package sleeps only while the GPU's render engine sleeps.
    EXPECT_LE(packageCStates, renderRC6);
    // Some core is active at least while core 0 is, and only while the package is.
    EXPECT_LE(core0C0, anyCoreC0);
    EXPECT_LE(anyCoreC0, 1.0 - packageCStates);
    // The package is active exactly while the CPU or the GPU is: 30 + 30 - 20 = 40 %.
    EXPECT_NEAR(anyCoreC0 + gpuC0 - bothC0, 1.0 - packageCStates, 0.004);

    // 8 BEGIN, 3 x 8 POLL and 8 END samples of the counters and 5 of the package, all
    // written; every request taken.
    EXPECT_EQ(pwr::test::linesStartingWith(log(), "collection "),
              std::vector<std::string>{"collection samples=45 dropped=0 lost-events=0"});
    for (const auto& [code, statuses] : requestStatuses("pavritdrv")) {
        EXPECT_EQ(statuses, std::set<std::string>{"status=0"}) << code;
    }
    // Polling mode goes on before the start and off after the stop.
    std::vector<std::string> collection;
    for (const std::string& line : pwr::test::linesStartingWith(log(), "request ")) {
        const std::string code = line.substr(8, 10);
        if (code == "0x9C402400" || code == "0x9C402444" || code == "0x9C402404" || code == "0x9C402480" ||
            code == "0x9C402408" || code == "0x9C402448") {
            collection.push_back(code);
        }
    }
    EXPECT_EQ(collection, (std::vector<std::string>{"0x9C402400", "0x9C402444", "0x9C402404", "0x9C402480",
                                                    "0x9C402480", "0x9C402480", "0x9C402408", "0x9C402448"}));
    // Without trace-point messages the trace driver gets the frequency but no configuration.
    const std::map<std::string, std::set<std::string>> taken = {{"0x9C40243C", {"status=0"}},
                                                                {"0x9C402404", {"status=0"}},
                                                                {"0x9C402408", {"status=0"}}};
    EXPECT_EQ(requestStatuses("pvtracedrv"), taken);
}

TEST_F(CollectorOnSimulatedDriverTest, ADeniedMsrUnderVirtualisationBasedSecurityLeavesItsFeatureOut) {
    useMachineFixture("vsm_denied_cstate.json");
    m_system = pwr::test::machineWithThreads(2);
    // The host fact the program records from this machine's registry.
    uint64_t vbs = 0;
    ASSERT_EQ(Registry::RegReadDword("SYSTEM\\CurrentControlSet\\Control\\DeviceGuard",
                                     "EnableVirtualizationBasedSecurity", vbs),
              0);
    m_system.vsmEnabled = vbs == 1 ? 1 : 0;
    auto cstate = simMessage("cstate", "cpu-cstate", 3, {"POLL"}, {simMsrRead("0x3FD", "CORE")});
    auto tsc = simMessage("tsc", "tsc", 4, {"POLL"}, {simMsrRead("0x10", "THREAD")});
    ASSERT_EQ(configure({cstate.get(), tsc.get()}), 1);
    EXPECT_NE(
        console().find("NOTE: Cannot collect feature: cpu-cstate (restricted by OS security settings)\n"),
        std::string::npos)
        << console();
    EXPECT_EQ(console().find("feature: tsc"), std::string::npos);
    // The probe was refused as access denied; the blob holds the other feature's record.
    const auto lines = log();
    const auto requests = pwr::test::linesStartingWith(lines, "request 0x9C402424 ");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].find("status=5"), std::string::npos) << requests[0];
    EXPECT_NE(requests[1].find("status=0"), std::string::npos) << requests[1];
    const auto configs = pwr::test::linesStartingWith(lines, "request 0x9C402400 ");
    ASSERT_EQ(configs.size(), 1u);
    EXPECT_NE(configs[0].find("in=91 out=0 status=0"), std::string::npos) << configs[0];
}

TEST_F(CollectorOnSimulatedDriverTest, AnMsrTheMachineLacksStaysInItsRecordAndAFeatureWithoutAnyIsSaidOnce) {
    // The configuration the driver gets for a message of two registers, and what is said.
    const auto configured = [this](const char* second) {
        m_env.debug().clear();
        m_env.env().getQueuedMessages().clear();
        m_env.env().clearFeaturesRefusedAtSetUp();
        auto cstate = simMessage("cstate", "cpu-cstate", 3, {"POLL"},
                                 {simMsrRead("0x3FD", "CORE", "C_CC6_MSR"), simMsrRead(second, "CORE", "C_CC7_MSR")});
        // A core register on every CPU that the machine lacks: a record per CPU, none readable.
        auto temp = simMessage("temp", "core-temp", 4, {"POLL"}, {simMsrRead("0x5FF", "CORE", "T_CORES_MSR")});
        EXPECT_EQ(configure({cstate.get(), temp.get()}), 1);
        // The last configuration request: its size and status.
        const auto configs = pwr::test::linesStartingWith(log(), "request 0x9C402400 ");
        const std::string last = configs.empty() ? std::string() : configs.back();
        const std::size_t in = last.find("in=");
        return in == std::string::npos ? last : last.substr(in, last.find(" input=") - in);
    };
    const std::string whole = configured("0x3FE");
    const std::string lacking = configured("0x5FE");
    // The record keeps the register it cannot read: its samples read it as all ones, which
    // the feature's plug-in leaves out, and keep the layout its metadata describes.
    EXPECT_EQ(lacking, whole);
    EXPECT_NE(lacking.find("out=0 status=0"), std::string::npos) << lacking;
    EXPECT_EQ(console().find("cpu-cstate"), std::string::npos) << console();
    const std::string note = "NOTE: Cannot collect feature: core-temp: MSR 0x5FF cannot be read on this system\n";
    const std::size_t at = console().find(note);
    EXPECT_NE(at, std::string::npos) << console();
    EXPECT_EQ(console().find(note, at + 1), std::string::npos) << console();
    EXPECT_EQ(m_env.env().getQueuedMessages().size(), 1u);
}

TEST_F(CollectorOnSimulatedDriverTest, ImmediateReadsAnswerTheRegisterOnTheSelectedCpu) {
    struct Case {
        const char* address;
        const char* scope;
        const char* cpu;
        int result;
        const char* text;
    };
    const Case cases[] = {
        {"0xCE", "PACKAGE", "ANY", 0, "8796093029376"},
        {"0xCE", "PACKAGE", "7", 0, "8796093029376"},
        {"0x1AD", "PACKAGE", "3", 0, "606480424"},
        // Every CPU at once is for writes only; a CPU the machine lacks is refused.
        {"0xCE", "PACKAGE", "ALL", -1, ""},
        {"0xCE", "PACKAGE", "8", -1, ""},
    };
    for (const Case& c : cases) {
        auto read = simMessage("info", "", 1, {}, {simMsrRead(c.address, c.scope, "R")}, c.cpu);
        pwr::InputMsg::Results results;
        EXPECT_EQ(collector.doImmediateRead(read.get(), results), c.result) << c.address << " " << c.cpu;
        if (c.result == 0) {
            EXPECT_EQ(results, (pwr::InputMsg::Results{{"R", c.text}})) << c.address << " " << c.cpu;
        }
    }
    // A CPU text that names no CPU is sent as it is, and refused.
    std::unique_ptr<HWOperation> operation(simMsrRead("0xCE", "PACKAGE"));
    EXPECT_EQ(collector.doImmediateRead(operation.get(), std::string("x")), -1);
    const auto requests = pwr::test::linesStartingWith(log(), "request 0x9C402424 ");
    ASSERT_FALSE(requests.empty());
    EXPECT_NE(requests.back().find("status=87"), std::string::npos) << requests.back();
}

// The demo machine with a register of every kind the collector reads or writes, constant
// so that a read can be checked for its value.
void addRegistersOfEveryKind(nlohmann::json& m) {
    m["mmio"]["0xfe001940"] = {{"value", "0x1234"}, {"writable", true}};
    m["telem"] = {{"pmc:0x10", {{"value", 1000}}}};
    m["ipc"] = {{"0xa1:0x2", {{"value", "0x1234"}}}};
    m["configdb"] = {{"0x101f4cf0", {{"value", 5}}}};
    m["mailbox"] = {{"0x8000001d", {{"value", 42}, {"writable", true}}}};
    m["pchMailbox"] = {{"0x9", {{"value", 77}}}};
    // The PCH mailbox is found through the LPC controller's BAR: a base of 0 locates nothing.
    for (nlohmann::json& device : m["pciDevices"]) {
        if (device["device"] == 31 && device["function"] == 0) {
            device["registers"]["0x10"] = {{"value", "0xfe000000"}};
        }
    }
    m["telemetry"]["aggregators"][1]["samples"]["0"] = {{"value", 2000}};
}

TEST_F(CollectorOnSimulatedDriverTest, EveryKindOfOperationReadsTheRegisterTheDriverLooksUp) {
    useDemoVariant(addRegistersOfEveryKind);
    connect();
    // The platform whose telemetry endpoints an aggregated-telemetry message reads, as the
    // front end's identification names it.
    m_env.env().addPMTPlatformGUID("demo", 0x130670b2);
    struct Case {
        const char* what;
        HWOperation* operation;
        const char* text;
    };
    const Case cases[] = {
        {"MSR", simMsrRead("0xCE", "PACKAGE", "R"), "8796093029376"},
        {"MMIO", makeSimOperation<MMIOOperation>({{"ADDRESS", "0xfe001940"}}), "4660"},
        {"PCI",
         makeSimOperation<PCIOperation>({{"BUS", "0"}, {"DEVICE", "0"}, {"FUNCTION", "0"}, {"OFFSET", "0"}}),
         "2585008818"},
        {"IPC", makeSimOperation<IPCOperation>({{"COMMAND", "0xa1"}, {"SUB-COMMAND", "0x2"}}), "4660"},
        {"CONFIGDB", makeSimOperation<CONFIGDBOperation>({{"PORT", "0x1F"}, {"OFFSET", "0x4C"}}), "5"},
        {"TELEM", makeSimOperation<TelemOperation>({{"ID", "0x10 / 4"}, {"UNIT", "PMC"}}), "250"},
        {"MAILBOX",
         makeSimOperation<MailboxOperation>({{"INTERFACE-OFFSET", "0x5DA4"},
                                          {"DATA-OFFSET", "0x5DA0"},
                                          {"COMMAND", "0x8000001d"},
                                          {"COMMAND-MASK", "0xFFFFFFFF"},
                                          {"RUN-BUSY-BIT", "31"},
                                          {"MSR-TYPE", "1"}}),
         "42"},
        {"PCH-MAILBOX",
         makeSimOperation<PCHMailboxOperation>({{"BUS", "0"},
                                             {"DEVICE", "31"},
                                             {"FUNCTION", "0"},
                                             {"BAR-OFFSET", "0x10"},
                                             {"ADDR-MASK", "0xFFFFF000"},
                                             {"MTPMC-ADDR-OFFSET", "0x10"},
                                             {"MSG-FULL-STS-ADDR-OFFSET", "0x14"},
                                             {"MFPMC-ADDR-OFFSET", "0x18"},
                                             {"ADDRESS", "0x9"}}),
         "77"},
        // 16 bytes, of which the text is the counter's value in the last 8.
        {"AGGR-TELEM", makeSimOperation<AggrTelemOperation>({{"SAMPLE-ID", "0"}}), "2000"},
    };
    for (const Case& c : cases) {
        auto read = simMessage("read", "", 1, {}, {c.operation}, "ANY");
        read->setPlatformPrefix("demo_pv");
        pwr::InputMsg::Results results;
        EXPECT_EQ(collector.doImmediateRead(read.get(), results), 0) << c.what << "\n" << console();
        EXPECT_EQ(results, (pwr::InputMsg::Results{{"R", c.text}})) << c.what;
    }
    for (const auto& [code, statuses] : requestStatuses("pavritdrv")) {
        EXPECT_EQ(statuses, std::set<std::string>{"status=0"}) << code;
    }
}

TEST_F(CollectorOnSimulatedDriverTest, WritesReachTheRegisterTheyName) {
    useDemoVariant(addRegistersOfEveryKind);
    connect();
    struct Case {
        const char* what;
        HWOperation* operation;
        const char* cpu;
        int result;
        std::vector<std::string> written;
    };
    std::vector<std::string> everyCpu;
    for (int cpu = 0; cpu < 8; ++cpu) {
        everyCpu.push_back("write MSR 0x38D cpu=" + std::to_string(cpu) +
                           " value=0x700 mask=0xFFFFFFFFFFFFFFFF previous=0x" + (cpu == 7 ? "700" : "0") +
                           " status=0");
    }
    const Case cases[] = {
        {"MSR on every CPU",
         makeSimOperation<MSROperation>({{"ADDRESS", "0x38D"}, {"TYPE", "THREAD"}, {"VALUE", "0x700"}}), "ALL",
         0, everyCpu},
        {"MSR that is not writable",
         makeSimOperation<MSROperation>({{"ADDRESS", "0xCE"}, {"TYPE", "PACKAGE"}, {"VALUE", "1"}}),
         "3",
         -1,
         {"write MSR 0xCE cpu=3 value=0x1 mask=0xFFFFFFFFFFFFFFFF previous=0x0 status=5"}},
        {"MMIO under its mask",
         makeSimOperation<MMIOOperation>({{"ADDRESS", "0xfe001940"}, {"VALUE", "0x5"}, {"VALUE-MASK", "0xF"}}),
         "ANY",
         0,
         {"write MMIO 0xFE001940 cpu=0 value=0x5 mask=0xF previous=0x1234 status=0"}},
        {"PCI without a mask",
         makeSimOperation<PCIOperation>(
             {{"BUS", "0"}, {"DEVICE", "31"}, {"FUNCTION", "0"}, {"OFFSET", "0x40"}, {"VALUE", "0x2"}}),
         "ANY",
         0,
         {"write PCI 0:31:0+0x40 cpu=0 value=0x2 mask=0xFFFFFFFFFFFFFFFF previous=0x0 status=0"}},
        {"MAILBOX",
         makeSimOperation<MailboxOperation>({{"INTERFACE-OFFSET", "0x5DA4"},
                                          {"DATA-OFFSET", "0x5DA0"},
                                          {"COMMAND", "0x8000001d"},
                                          {"COMMAND-MASK", "0xFFFFFFFF"},
                                          {"RUN-BUSY-BIT", "31"},
                                          {"MSR-TYPE", "1"},
                                          {"VALUE", "0x7"}}),
         "ANY",
         0,
         {"write MAILBOX 0x8000001D cpu=0 value=0x7 mask=0xFFFFFFFFFFFFFFFF previous=0x2A status=0"}},
    };
    std::size_t logged = 0;
    for (const Case& c : cases) {
        std::unique_ptr<HWOperation> operation(c.operation);
        EXPECT_EQ(collector.doImmediateWrite(operation.get(), std::string(c.cpu)), c.result) << c.what;
        const auto writes = pwr::test::linesStartingWith(log(), "write ");
        EXPECT_EQ(
            std::vector<std::string>(
                writes.begin() + static_cast<std::ptrdiff_t>(std::min(logged, writes.size())), writes.end()),
            c.written)
            << c.what;
        logged = writes.size();
    }
}

TEST_F(CollectorOnSimulatedDriverTest, AggregatedTelemetrySamplesAreRecordsOfTheirEndpoint) {
    useDemoVariant(addRegistersOfEveryKind);
    connect();
    // The front end has the driver's telemetry endpoints loaded and their platform named
    // before a collection is configured.
    ASSERT_EQ(DriverConnection::instance().connect(true), 0);
    m_env.env().addPMTPlatformGUID("demo", 0x130670b2);
    auto telemetry = simMessage("slp", "soc-residency", 5, {"BEGIN", "END"},
                             {makeSimOperation<AggrTelemOperation>({{"SAMPLE-ID", "0"}}, "SLP_S0")}, "ANY");
    telemetry->setPlatformPrefix("demo_pv");
    ASSERT_EQ(configure({telemetry.get()}), 1) << console();
    ASSERT_EQ(collector.beginCollection(), 0) << console();
    ASSERT_EQ(collector.endCollection(), 0) << console();
    CollectionData data;
    ASSERT_EQ(collector.finalizeCollector(data), 0);

    const auto batches = pwr::test::driverBatchesIn(m_dir + "/run_hwSession.etl");
    ASSERT_EQ(batches.size(), 2u);
    for (const auto& batch : batches) {
        EXPECT_EQ(batch.cpu, 0u);
        ASSERT_EQ(batch.samples.size(), 1u);
        // {u32 GUID, u16 PCI location (bus, device << 8, function << 13), u16 endpoint id,
        // u64 value}: the endpoint is carried by the telemetry device at 0:10.0.
        EXPECT_EQ(batch.samples[0].words,
                  (std::vector<uint32_t>{0x130670b2, 0x1u << 16 | 10u << 8, 2000, 0}));
    }
}

TEST_F(CollectorOnSimulatedDriverTest, AContinuousRunDeliversEverySampleTheDriverTookOnce) {
    m_system.continuousQuantum = 50;
    m_system.pollingIntervalMs = 5;
    auto counters = simMessage("counters", "demo-counters", 2, {"BEGIN", "POLL", "END"},
                            {simMsrRead("0x10", "THREAD"), simMsrRead("0xE7", "THREAD")});
    ASSERT_EQ(configure({counters.get()}), 1) << console();
    // (15 + 8 + 8) bytes x 8 CPUs x 10 samples per tick.
    ASSERT_EQ(collector.getPerTickSize(), 2480u);
    ASSERT_EQ(collector.beginCollection(), 0) << console();

    std::set<std::pair<uint64_t, uint16_t>> seen;
    std::size_t delivered = 0;
    std::size_t duplicates = 0;
    auto take = [&](bool tick) {
        if (tick) {
            EXPECT_EQ(collector.continuousCollectionTick(), 0);
        }
        pwr::PVBuffer buffer(new pwr::PVExtensibleBackingStore(), 1);
        CollectionData data;
        EXPECT_TRUE(collector.getContinuousResult(buffer, data));
        buffer.reset();
        std::size_t count = 0;
        while (const pv_driver_msg* record = buffer.nextMessage()) {
            ++count;
            // Packed record: its fields are read by value.
            const uint16_t payloadLength = record->payload_len;
            const uint64_t tsc = record->tsc;
            const uint16_t cpu = record->cpuidx;
            EXPECT_EQ(payloadLength, 16u);
            duplicates += seen.emplace(tsc, cpu).second ? 0 : 1;
        }
        delivered += count;
        return count;
    };
    for (int tick = 0; tick < 4; ++tick) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        take(true);
    }
    ASSERT_EQ(collector.endCollection(), 0);
    // What the driver took after the last tick, its END samples among them, is read at the
    // stop and handed over without another tick.
    EXPECT_GE(take(false), 8u) << "at least the END samples";
    CollectionData data;
    ASSERT_EQ(collector.finalizeCollector(data), 0);

    EXPECT_EQ(duplicates, 0u);
    EXPECT_GE(delivered, 8u * 10) << "BEGIN, END and a timer pass every 5 ms";
    EXPECT_EQ(pwr::test::linesStartingWith(log(), "collection "),
              std::vector<std::string>{"collection samples=" + std::to_string(delivered) +
                                       " dropped=0 lost-events=0"});
    const auto statuses = requestStatuses("pavritdrv");
    EXPECT_EQ(statuses.count("0x9C402450"), 1u);
    for (const auto& [code, status] : statuses) {
        EXPECT_EQ(status, std::set<std::string>{"status=0"}) << code;
    }
}

TEST_F(CollectorOnSimulatedDriverTest, TenSecondsOfOneMillisecondSamplesOfSixtyFourMsrsKeepEverySample) {
    // 64 MSR reads on every CPU each millisecond, ticked every 100 ms for 10 s.
    m_system.continuousQuantum = 100;
    m_system.pollingIntervalMs = 1;
    std::vector<HWOperation*> reads;
    for (int i = 0; i < 63; ++i) {
        reads.push_back(simMsrRead("0xE7", "THREAD"));
    }
    reads.push_back(simMsrRead("0x10", "THREAD"));
    auto wide = simMessage("wide", "demo-counters", 2, {"POLL"}, reads);
    ASSERT_EQ(configure({wide.get()}), 1) << console();
    ASSERT_EQ(collector.getPerTickSize(), (15u + 64 * 8) * 8 * 100);
    ASSERT_EQ(collector.beginCollection(), 0) << console();

    std::set<std::pair<uint64_t, uint16_t>> seen;
    std::size_t delivered = 0;
    std::size_t duplicates = 0;
    std::size_t misplaced = 0;
    auto take = [&](bool tick) {
        if (tick) {
            EXPECT_EQ(collector.continuousCollectionTick(), 0);
        }
        pwr::PVBuffer buffer(new pwr::PVExtensibleBackingStore(), 1);
        CollectionData data;
        EXPECT_TRUE(collector.getContinuousResult(buffer, data));
        buffer.reset();
        std::size_t count = 0;
        while (const pv_driver_msg* record = buffer.nextMessage()) {
            ++count;
            const uint64_t tsc = record->tsc;
            const uint16_t cpu = record->cpuidx;
            misplaced += record->payload_len == 64 * 8 ? 0 : 1;
            duplicates += seen.emplace(tsc, cpu).second ? 0 : 1;
        }
        delivered += count;
        return count;
    };
    auto next = std::chrono::steady_clock::now();
    for (int tick = 0; tick < 100; ++tick) {
        next += std::chrono::milliseconds(100);
        std::this_thread::sleep_until(next);
        take(true);
    }
    ASSERT_EQ(collector.endCollection(), 0);
    take(false);
    CollectionData data;
    ASSERT_EQ(collector.finalizeCollector(data), 0);

    EXPECT_EQ(duplicates, 0u);
    EXPECT_EQ(misplaced, 0u);
    EXPECT_GE(delivered, 8u * 2000) << "at least a pass every 5 ms";
    EXPECT_EQ(pwr::test::linesStartingWith(log(), "collection "),
              std::vector<std::string>{"collection samples=" + std::to_string(delivered) +
                                       " dropped=0 lost-events=0"});
}

TEST_F(CollectorOnSimulatedDriverTest, TheSsramSwitchWritesItsBitAndItsRestoreMessageWritesTheOldValueBack) {
    useMachineFixture("ssram.json");
    m_system = pwr::test::machineWithThreads(1);
    std::vector<pwr::InputMsg*> messages;
    const Settings entries = {{"SSRAM-BUS", "0"},
                              {"SSRAM-DEVICE", "0x14"},
                              {"SSRAM-FUNCTION", "2"},
                              {"SSRAM-OFFSET", "0x4"},
                              {"SSRAM-MASK", "0x2"}};
    ASSERT_TRUE(enableSSRAMRead(messages, entries, 21, 3)) << console();
    ASSERT_EQ(messages.size(), 1u);
    std::unique_ptr<pwr::InputMsg> restore(messages[0]);
    EXPECT_EQ(restore->getName(), "SSRAMReadRegRestore");
    EXPECT_EQ(pwr::test::linesStartingWith(log(), "write "),
              std::vector<std::string>{
                  "write PCI 0:20:2+0x4 cpu=0 value=0x7 mask=0xFFFFFFFFFFFFFFFF previous=0x5 status=0"});

    ASSERT_EQ(collector.doImmediateWrite(restore.get()), 0) << console();
    const auto writes = pwr::test::linesStartingWith(log(), "write ");
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[1],
              "write PCI 0:20:2+0x4 cpu=0 value=0x5 mask=0xFFFFFFFFFFFFFFFF previous=0x7 status=0");
    // The register reads its old value again.
    std::unique_ptr<PCIOperation> read(new PCIOperation());
    for (const auto& [key, value] :
         Settings{{"BUS", "0"}, {"DEVICE", "0x14"}, {"FUNCTION", "2"}, {"OFFSET", "4"}}) {
        ASSERT_EQ(read->set(key, value), 0);
    }
    uint32_t value = 0;
    ASSERT_EQ(read->immediateRead(value), 0);
    EXPECT_EQ(value, 0x5u);
}

}  // namespace

namespace {

// The record a checkpoint file holds after its 47-byte descriptor space: header and payload.
struct KeptEndRecord {
    pv_driver_msg_wire header{};
    std::vector<uint8_t> payload;
};

std::vector<KeptEndRecord> keptEndRecordsIn(const std::string& path) {
    const std::string text = pwr::test::fileText(path);
    std::vector<KeptEndRecord> records;
    if (text.empty()) {
        return records;  // nothing written out yet
    }
    std::size_t at = 47;
    while (at + sizeof(pv_driver_msg_wire) <= text.size()) {
        KeptEndRecord record;
        std::memcpy(&record.header, text.data() + at, sizeof(record.header));
        at += sizeof(record.header);
        record.payload.assign(text.begin() + static_cast<std::ptrdiff_t>(at),
                              text.begin() + static_cast<std::ptrdiff_t>(at + record.header.payload_len));
        at += record.header.payload_len;
        records.push_back(std::move(record));
    }
    EXPECT_EQ(at, text.size()) << path;
    return records;
}

uint32_t keptEndWordOf(const std::vector<uint8_t>& payload) {
    uint32_t word = 0;
    std::memcpy(&word, payload.data(), std::min(payload.size(), sizeof(word)));
    return word;
}

}  // namespace

namespace {

// The records of a checkpoint file, waiting up to two seconds for the first one whose
// timestamp is past `after`.
std::vector<KeptEndRecord> keptEndRecordsAfter(const std::string& path, uint64_t after) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
        auto records = keptEndRecordsIn(path);
        if ((!records.empty() && records[0].header.tsc > after) || std::chrono::steady_clock::now() > deadline) {
            return records;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

// A counter read only when the collection begins and ends, whose plug-in lets it be read
// again, keeps its latest reading on the disk while the collection runs, without polls (as
// a low-overhead collection has none): one record in the driver's sample form, taken a period
// after the start and replaced a period later; the stop deletes the file and the END sample
// is the driver's. A message read at the end without that leave, or one that is polled
// anyway, gets no checkpoint; the former's feature is named as one whose end reading a
// killed collection lacks.
TEST_F(CollectorOnSimulatedDriverTest, AnEndReadingIsKeptOnTheDiskWhileTheCollectionRuns) {
    auto* slpS0Counter = new MMIOOperation(0xFE00193C);  // 2,000 per second on the demo
    slpS0Counter->setSize(4);
    auto counter = simMessage("slp-s0", "pch-slps0", 2, {"BEGIN", "END"}, {slpS0Counter}, "ANY");
    counter->setEndCheckpointMs(200);
    auto unkept = simMessage("platform-info", "dump-msr", 3, {"BEGIN", "END"}, {simMsrRead("0xCE", "PACKAGE")}, "0");
    auto polled = simMessage("tsc", "tsc", 4, {"BEGIN", "POLL", "END"}, {simMsrRead("0x10", "THREAD")}, "0");
    polled->setEndCheckpointMs(200);
    ASSERT_EQ(configure({counter.get(), unkept.get(), polled.get()}), 1) << console();
    EXPECT_EQ(collector.getEndCheckpoint().size(), 1u);
    std::vector<std::string> notKept;
    for (const pwr::Metadata* record : m_metadata) {
        if (const auto* collector = dynamic_cast<const pwr::CollectorMetadata*>(record)) {
            for (const auto& [key, value] : collector->getValues()) {
                if (key == "END-READS-NOT-KEPT") {
                    notKept.push_back(value);
                }
            }
        }
    }
    EXPECT_EQ(notKept, std::vector<std::string>{"dump-msr"});
    const std::string file = collector.getEndCheckpoint().path();
    EXPECT_EQ(file.rfind(m_dir + "/PVKernelCollector_tmp_" + std::to_string(::getpid()) + "_", 0), 0u) << file;

    const uint64_t begun = m_clock.getTimestamp();
    ASSERT_EQ(collector.beginCollection(), 0) << console();
    const auto first = keptEndRecordsAfter(file, 0);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_GE(static_cast<double>(first[0].header.tsc - begun) / kCounterHz, 0.19);
    EXPECT_LE(first[0].header.tsc, m_clock.getTimestamp());
    EXPECT_EQ(first[0].header.cpuidx, 0);
    EXPECT_EQ(std::make_tuple(first[0].header.plugin_id, first[0].header.metric_id, first[0].header.msg_id),
              std::make_tuple(uint8_t{7}, uint8_t{2}, uint8_t{1}));
    EXPECT_EQ(first[0].payload.size(), 4u);

    const auto later = keptEndRecordsAfter(file, first[0].header.tsc);
    ASSERT_EQ(later.size(), 1u);
    ASSERT_GT(later[0].header.tsc, first[0].header.tsc);
    const double seconds = static_cast<double>(later[0].header.tsc - first[0].header.tsc) / kCounterHz;
    EXPECT_GE(seconds, 0.19);
    EXPECT_NEAR(static_cast<double>(keptEndWordOf(later[0].payload) - keptEndWordOf(first[0].payload)) / seconds,
                2000.0, 100.0);

    ASSERT_EQ(collector.endCollection(), 0) << console();
    EXPECT_FALSE(std::filesystem::exists(file));
    CollectionData data;
    ASSERT_EQ(collector.finalizeCollector(data), 0);
    int endSamples = 0;
    for (const auto& batch : pwr::test::driverBatchesIn(m_dir + "/run_hwSession.etl")) {
        for (const auto& sample : batch.samples) {
            endSamples += batch.eventId == 7003 && sample.metricId == 2 ? 1 : 0;
        }
    }
    EXPECT_EQ(endSamples, 1);
}

// Which records get an end checkpoint: a period given, read at END and not polled, by no
// trace point or notifier, on any one CPU or a given one, with reads only.
TEST(EndCheckpointTest, OnlyEndReadingsThatMayBeRepeatedAreKept) {
    constexpr uint8_t kBegin = 1u << BEGIN;
    constexpr uint8_t kPoll = 1u << POLL;
    constexpr uint8_t kEnd = 1u << END;
    struct Case {
        const char* name;
        uint32_t periodMs;
        uint8_t triggers;
        uint64_t tracepoints;
        int16_t cpu;
        uint16_t access;
        uint16_t size;
        bool eligible;
    };
    const Case cases[] = {
        {"begin and end", 1000, kBegin | kEnd, 0, -1, 0, 4, true},
        {"on one cpu", 1000, kBegin | kEnd, 0, 3, 0, 8, true},
        {"end only", 1000, kEnd, 0, -1, 0, 4, true},
        {"no period", 0, kBegin | kEnd, 0, -1, 0, 4, false},
        {"polled", 1000, kBegin | kPoll | kEnd, 0, -1, 0, 4, false},
        {"begin only", 1000, kBegin, 0, -1, 0, 4, false},
        {"traced", 1000, kBegin | kEnd, 1, -1, 0, 4, false},
        {"every cpu", 1000, kBegin | kEnd, 0, -2, 0, 4, false},
        {"a write", 1000, kBegin | kEnd, 0, -1, 1, 4, false},
        {"nothing read", 1000, kBegin | kEnd, 0, -1, 0, 0, false},
    };
    for (const Case& c : cases) {
        MessageRecord record;
        record.endCheckpointMs = c.periodMs;
        record.triggerMask = c.triggers;
        record.tracepointMask = c.tracepoints;
        record.cpuMask = c.cpu;
        IODescriptor descriptor;
        descriptor.setAccess(c.access);
        descriptor.setSize(c.size);
        record.descriptors = {descriptor};
        EXPECT_EQ(EndCheckpoint::isEligible(record), c.eligible) << c.name;
        EndCheckpoint checkpoint;
        EXPECT_EQ(checkpoint.add(record), c.eligible) << c.name;
        EXPECT_EQ(checkpoint.size(), c.eligible ? 1u : 0u) << c.name;
    }
}

// A collection whose END samples did not reach the disk keeps its checkpoint as a finished
// section: the descriptor counts the records written last, sorted globally. A checkpoint
// without a record written whole is deleted instead.
TEST(EndCheckpointTest, AKeptCheckpointIsAFinishedSectionOfItsLatestRecords) {
    const std::string dir = pwr::test::makeTempDir("checkpoint-keep");
    MessageRecord record;
    record.endCheckpointMs = 1000;
    record.triggerMask = 1u << END;
    record.cpuMask = -1;
    record.pluginId = 7;
    record.metricId = 2;
    record.msgId = 1;
    IODescriptor descriptor;
    descriptor.setSize(4);
    record.descriptors = {descriptor};
    for (const bool written : {true, false}) {
        EndCheckpoint checkpoint;
        ASSERT_TRUE(checkpoint.add(record));
        ASSERT_EQ(checkpoint.open(dir + "/"), 0);
        const std::string file = checkpoint.path();
        if (written) {
            ASSERT_EQ(checkpoint.start([](const std::string&, const IODescriptor&, void* out, std::size_t length) {
                std::memset(out, 0x5A, length);
                return 0;
            }), 0);
            checkpoint.stop();
            uint64_t waitNs = 0;
            ASSERT_EQ(checkpoint.takeDue(~uint64_t{0} / 2, waitNs), 0);
        }
        std::string kept;
        EXPECT_EQ(checkpoint.keep(kept), written ? 0 : -1);
        if (!written) {
            EXPECT_FALSE(std::filesystem::exists(file));
            continue;
        }
        EXPECT_EQ(kept, file);
        ASSERT_TRUE(std::filesystem::exists(file));
        const uint64_t body = pwr::kDriverMsgHeaderSize + 4;
        EXPECT_EQ(std::filesystem::file_size(file), kSectionDescriptorSize + body);
        SectionDescriptor head{};
        FILE* in = std::fopen(file.c_str(), "rb");
        ASSERT_NE(in, nullptr);
        ASSERT_EQ(std::fread(&head, 1, sizeof(head), in), sizeof(head));
        std::fclose(in);
        EXPECT_EQ(head.size, body);
        EXPECT_EQ(head.sorting, SortedGlobally);
        std::filesystem::remove(file);
    }
    std::filesystem::remove_all(dir);
}
