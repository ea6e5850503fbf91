// A timed collection of the collection engine with the plug-in libraries as they ship: the
// kernel-driver collector of libPVCore, picked for MSR messages, collects on its worker
// thread through the simulated collection driver that the front end opened, and its
// hardware session leaves the driver's samples for every poll.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>

#include "config/input_msg.h"
#include "config/operation.h"
#include "controller/collection_driver.h"
#include "controller/controller.h"
#include "controller/driver_test_support.h"
#include "controller/informational_actions.h"
#include "controller/managers.h"
#include "buffer/pv_buffer.h"
#include "buffer/pv_extensible_backing_store.h"
#include "framework/metadata.h"
#include "runtime/clock_source.h"
#include "sim/driver_batches.h"

namespace {

class KernelCollectorEngineTest : public pwr::test::DriverTest {
  protected:
    KernelCollectorEngineTest() : m_base("PAVRIT_BASE_DIR", pwr::test::binDir()) {
        m_env.env().setDefaultClock(&m_clock);
    }
    ~KernelCollectorEngineTest() override {
        for (pwr::InputMsg* message : m_messages) {
            delete message;
        }
        for (pwr::Metadata* record : m_records) {
            delete record;
        }
        closeCollectionDriver(nullptr);
        Controller::releaseInstance();
    }

    // An MSR read made from the collector's own prototype, as the configuration parser
    // makes its operations.
    pwr::Operation* msrRead(CollectorPlugin& collector, const char* address, const char* scope) const {
        for (const pwr::Operation* prototype : collector.getSupportedOperations()) {
            if (prototype->getOperation() == "MSR") {
                pwr::Operation* operation = prototype->clone();
                EXPECT_EQ(operation->set("ADDRESS", address), 0);
                EXPECT_EQ(operation->set("TYPE", scope), 0);
                return operation;
            }
        }
        ADD_FAILURE() << "no MSR prototype";
        return nullptr;
    }

    // A message of one plug-in's feature reading the MSRs on every CPU at every trigger.
    pwr::InputMsg* message(CollectorPlugin& collector, const char* feature, int metricId,
                           const std::vector<std::pair<const char*, const char*>>& msrs) {
        auto* message = new pwr::InputMsg(feature, 7, metricId, 1);
        m_messages.push_back(message);
        message->setFeatureName(feature);
        for (const auto& [address, scope] : msrs) {
            message->addOperation(msrRead(collector, address, scope));
        }
        for (const char* trigger : {"BEGIN", "POLL", "END"}) {
            message->addReadTrigger(trigger);
        }
        message->setCPUString("ALL");
        return message;
    }
    // The collection engine of a controller started from the program's directory, with the
    // collection driver opened as the front end opens it, on a machine of threads / 2 cores.
    CollectorManager* startEngine(int threads) {
        EXPECT_EQ(Controller::instance()->init(), 0) << errors();
        openCollectionDriver(getControllerEvents(), m_metadata, nullptr);
        for (int thread = 0; thread < threads; ++thread) {
            m_metadata.cpuTopology.addNode(thread, thread / 2, -1, 0);
        }
        m_metadata.baseFreqMHz = 2800.0f;
        m_metadata.pollingIntervalMs = 100;
        return Controller::instance()->getCollectorManager();
    }

    pwr::test::ScopedEnvVar m_base;
    pwr::PVQPCClock m_clock;
    pwr::SystemMetadata m_metadata;
    std::vector<pwr::InputMsg*> m_messages;
    std::vector<pwr::Metadata*> m_records;
};

TEST_F(KernelCollectorEngineTest, ATimedCollectionRecordsTheDriversSamplesOfEveryPoll) {
    CollectorManager* manager = startEngine(8);
    CollectorPlugin* collector = manager->findCollectorFor("MSR", m_metadata);
    ASSERT_NE(collector, nullptr);
    EXPECT_EQ(collector->getUUID(), "6a2e7531-4d66-11e4-916c-0800200c9a66");
    message(*collector, "demo-counters", 2, {{"0x10", "THREAD"}, {"0xE7", "THREAD"}});
    const std::string dir = m_dir + "/";
    ASSERT_EQ(manager->configureCollectors(m_messages, m_metadata, m_records, dir, dir + "run.etl", false, {},
                                           {}, 100),
              1)
        << errors() << debug();
    std::vector<std::string> resultFiles;
    ASSERT_EQ(manager->collect(0, 0, 1, 100, resultFiles, {}, {}, false, false), 0) << errors() << debug();
    // The collector names the run's own result, whose session file is merged, not gathered.
    EXPECT_TRUE(resultFiles.empty());

    std::map<uint16_t, std::map<uint16_t, int>> perEventAndCpu;
    for (const auto& batch : pwr::test::driverBatchesIn(dir + "run_hwSession.etl")) {
        ++perEventAndCpu[batch.eventId][batch.cpu];
        ASSERT_EQ(batch.samples.size(), 1u);
        EXPECT_EQ(batch.samples[0].words.size(), 4u);
    }
    ASSERT_EQ(perEventAndCpu[7001].size(), 8u);
    ASSERT_EQ(perEventAndCpu[7003].size(), 8u);
    ASSERT_EQ(perEventAndCpu[7002].size(), 8u);
    const int polls = perEventAndCpu[7002][0];
    EXPECT_GE(polls, 8) << "a poll every 100 ms of a second";
    EXPECT_LE(polls, 12);
    for (uint16_t cpu = 0; cpu < 8; ++cpu) {
        EXPECT_EQ(perEventAndCpu[7001][cpu], 1) << cpu;
        EXPECT_EQ(perEventAndCpu[7002][cpu], polls) << cpu;
        EXPECT_EQ(perEventAndCpu[7003][cpu], 1) << cpu;
    }
    EXPECT_EQ(pwr::test::linesStartingWith(log("pavritdrv"), "collection "),
              std::vector<std::string>{"collection samples=" + std::to_string(8 * (polls + 2)) +
                                       " dropped=0 lost-events=0"});
}

// A continuous run of the shipped collectors: the constant collector ticks with its POLL
// pass instead of ending the run at the first tick, and every record reaches the buffer,
// the kernel driver's END samples and the constant collector's END pass among them, which
// come after the last tick.
TEST_F(KernelCollectorEngineTest, AContinuousRunOfTheShippedCollectorsLosesNoRecord) {
    CollectorManager* manager = startEngine(2);
    CollectorPlugin* kernel = manager->findCollectorFor("MSR", m_metadata);
    CollectorPlugin* constants = manager->findCollectorFor("CONSTANT", m_metadata);
    ASSERT_NE(kernel, nullptr);
    ASSERT_NE(constants, nullptr);
    message(*kernel, "demo-counters", 2, {{"0x10", "THREAD"}});
    auto* constant = new pwr::InputMsg("names", 9, 1, 1);
    m_messages.push_back(constant);
    constant->setFeatureName("names");
    auto* pairs = new pwr::CONSTANTOperation("op");
    pairs->set("name", "demo");
    constant->addOperation(pairs);
    for (const char* trigger : {"BEGIN", "POLL", "END"}) {
        constant->addReadTrigger(trigger);
    }
    m_metadata.continuousQuantum = 200;
    m_metadata.pollingIntervalMs = 20;
    const std::string dir = m_dir + "/";
    ASSERT_EQ(manager->configureCollectors(m_messages, m_metadata, m_records, dir, dir + "run.etl", false, {}, {},
                                           20),
              2)
        << errors() << debug();
    ASSERT_EQ(manager->startCollectors(), 2) << errors() << debug();

    std::map<uint8_t, std::size_t> perPlugin;  // records by plug-in id over the whole run
    std::size_t afterStop = 0;
    const auto count = [&](pwr::PVBuffer& buffer) {
        std::size_t records = 0;
        buffer.reset();
        while (const pv_driver_msg* record = buffer.nextMessage()) {
            ++perPlugin[record->plugin_id];
            ++records;
        }
        buffer.renewStores();
        return records;
    };
    pwr::PVBuffer buffer(new pwr::PVExtensibleBackingStore(), 1);
    int ticks = 0;
    int result = 0;
    while ((result = manager->collectContinuous(buffer, 0, 1, {}, {}, m_metadata)) == 0) {
        ++ticks;
        count(buffer);
        ASSERT_LT(ticks, 20);
    }
    ASSERT_EQ(result, 2) << errors() << debug();
    ++ticks;
    count(buffer);
    bool gathered = false;
    EXPECT_EQ(manager->stopContinuousCollectors(buffer, {}, m_metadata, gathered), 2);
    EXPECT_TRUE(gathered);
    afterStop = count(buffer);

    EXPECT_GE(ticks, 3);
    // BEGIN, one POLL pass per tick, END.
    EXPECT_EQ(perPlugin[9], static_cast<std::size_t>(ticks) + 2);
    // BEGIN and END on both CPUs, and every timer pass: all the driver took.
    const auto samples = pwr::test::linesStartingWith(log("pavritdrv"), "collection ");
    EXPECT_EQ(samples, std::vector<std::string>{"collection samples=" + std::to_string(perPlugin[7]) +
                                                " dropped=0 lost-events=0"});
    EXPECT_GE(afterStop, 3u) << "the END samples of both CPUs and the END pass";
    // A continuous run keeps no section: nothing is left in the working directory.
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        EXPECT_NE(entry.path().filename().string().rfind("PVConstantCollector_tmp", 0), 0u) << entry.path();
    }
}

// An immediate write reaches the machine's register through the collection driver.
TEST_F(KernelCollectorEngineTest, AnImmediateWriteShowsInTheDriversWriteLog) {
    CollectorManager* manager = startEngine(2);
    EXPECT_EQ(manager->doImmediateWrite("MSR", {{"ADDRESS", "0x38D"}, {"TYPE", "THREAD"}, {"VALUE", "0x5"}},
                                        m_metadata),
              0)
        << errors() << debug();
    EXPECT_EQ(pwr::test::linesStartingWith(log("pavritdrv"), "write "),
              std::vector<std::string>{"write MSR 0x38D cpu=0 value=0x5 mask=0xFFFFFFFFFFFFFFFF previous=0x0 status=0"});
    CollectorManager::ImmediateResults results;
    EXPECT_EQ(manager->doImmediateRead(results, "MSR", {{"ADDRESS", "0x38D"}, {"TYPE", "THREAD"}}, m_metadata), 0);
    EXPECT_EQ(results, (CollectorManager::ImmediateResults{{"MSR", "5"}}));
}

// A set-up read that gives all ones for its width is no reading: it fails and leaves no value
// behind. All ones of 32 bits is a value of a 64-bit register.
TEST_F(KernelCollectorEngineTest, AnImmediateReadOfAllOnesIsNoReading) {
    CollectorManager* manager = startEngine(2);
    const std::map<std::string, std::string> control{{"ADDRESS", "0x38D"}, {"TYPE", "THREAD"}};
    const auto writeControl = [&](const char* value) {
        std::map<std::string, std::string> write = control;
        write["VALUE"] = value;
        return manager->doImmediateWrite("MSR", write, m_metadata);
    };
    ASSERT_EQ(writeControl("0xFFFFFFFFFFFFFFFF"), 0) << errors();
    CollectorManager::ImmediateResults results;
    EXPECT_NE(manager->doImmediateRead(results, "MSR", control, m_metadata), 0);
    EXPECT_TRUE(results.empty());
    ASSERT_EQ(writeControl("0xFFFFFFFF"), 0) << errors();
    EXPECT_EQ(manager->doImmediateRead(results, "MSR", control, m_metadata), 0);
    EXPECT_EQ(results, (CollectorManager::ImmediateResults{{"MSR", "4294967295"}}));
}

// A register located by a PCI BAR is neither read nor written when the BAR reads all ones (the
// function is gone or in D3) or 0 (no memory given): no access at an address computed from it.
TEST_F(KernelCollectorEngineTest, NoRegisterIsReadOrWrittenBehindABarThatGivesNoBase) {
    const std::map<std::string, std::string> located{
        {"BUS", "0"},        {"DEVICE", "31"}, {"FUNCTION", "6"}, {"BAR-OFFSET", "16"}, {"ADDR-MASK", "0xFFFFFFF0"},
        {"ADDR-OFFSET", "0x34"}};
    for (const char* bar : {"0xffffffff", "0x0"}) {
        SCOPED_TRACE(bar);
        m_metadata = pwr::SystemMetadata();
        useMachine(demoVariant([bar](nlohmann::json& model) {
            for (nlohmann::json& device : model["pciDevices"]) {
                if (device["device"] == 31 && device["function"] == 6) {
                    device["registers"]["0x10"] = {{"value", bar}};
                }
            }
        }));
        CollectorManager* manager = startEngine(2);
        CollectorManager::ImmediateResults results;
        EXPECT_NE(manager->doImmediateRead(results, "MMIO", located, m_metadata), 0);
        std::map<std::string, std::string> write = located;
        write["VALUE"] = "0x250000";
        EXPECT_NE(manager->doImmediateWrite("MMIO", write, m_metadata), 0);
        EXPECT_EQ(pwr::test::linesStartingWith(log("pavritdrv"), "write MMIO"), std::vector<std::string>{});
        EXPECT_EQ(pwr::test::linesStartingWith(log("pavritdrv"), "read MMIO"), std::vector<std::string>{});
        closeCollectionDriver(nullptr);
        Controller::releaseInstance();
    }
}

}  // namespace

TEST_F(KernelCollectorEngineTest, AFeatureWhoseMsrTheOsSecuritySettingsDenyIsNotCollected) {
    useMachine(pwr::test::fixtureMachine("vsm_denied_cstate.json"));
    CollectorManager* manager = startEngine(2);
    // The host fact a run records from the machine's registry.
    m_metadata.vsmEnabled = isVbsEnabled() ? 1 : 0;
    ASSERT_EQ(m_metadata.vsmEnabled, 1);
    CollectorPlugin* collector = manager->findCollectorFor("MSR", m_metadata);
    ASSERT_NE(collector, nullptr);
    message(*collector, "cpu-cstate", 3, {{"0x3FD", "CORE"}});
    message(*collector, "tsc", 4, {{"0x10", "THREAD"}});
    const std::string dir = m_dir + "/";
    ASSERT_EQ(manager->configureCollectors(m_messages, m_metadata, m_records, dir, dir + "run.etl", false, {},
                                           {}, 100),
              1)
        << errors() << debug();
    EXPECT_EQ(pwr::test::countOf(debug(),
                                 "NOTE: Cannot collect feature: cpu-cstate (restricted by OS security settings)\n"),
              1u)
        << debug();
    EXPECT_EQ(pwr::test::countOf(debug(), "feature: tsc"), 0u);
}
