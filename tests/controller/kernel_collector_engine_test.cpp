// A timed collection of the collection engine with the plug-in libraries as they ship: the
// kernel-driver collector of libPVCore, picked for MSR messages, collects on its worker
// thread through the simulated collection driver that the front end opened, and its
// hardware session leaves the driver's samples for every poll.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "config/input_msg.h"
#include "config/operation.h"
#include "controller/collection_driver.h"
#include "controller/controller.h"
#include "controller/driver_test_support.h"
#include "controller/informational_actions.h"
#include "controller/managers.h"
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
    EXPECT_EQ(pwr::test::countOf(
                  debug(), "NOTE: Cannot collect feature: cpu-cstate (restricted by OS security settings)\n"),
              1u)
        << debug();
    EXPECT_EQ(pwr::test::countOf(debug(), "feature: tsc"), 0u);
}
