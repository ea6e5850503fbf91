// The collector manager: which collector collects which message, the configuration of
// the collectors, their worker threads, and the finalisation that gathers their results.
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "controller/engine_test_support.h"
#include "os/message_queue.h"

namespace {

using pwr::test::EngineTest;
using pwr::test::TestOpCollector;

class CollectorManagerTest : public EngineTest {
  protected:
    CollectorManagerTest() : EngineTest(PW_LOG_LEVEL_WARNING) {}
};

// One refused message drops every message of its metric (combinedID), also those accepted
// before it; partial collection ("Y" or "y" only) keeps them and asks nobody.
TEST_F(CollectorManagerTest, AllOrNonePerMetric) {
    struct Case {
        const char* partial;
        std::size_t configured;
        int asked;
        bool featureLost;
    } cases[] = {{nullptr, 1, 3, true}, {"yes", 1, 3, true}, {"1", 1, 3, true}, {"Y", 3, 0, false},
                 {"y", 3, 0, false}};
    for (const Case& c : cases) {
        std::optional<pwr::test::ScopedEnvVar> partial;
        if (c.partial != nullptr) {
            partial.emplace("PW_ALLOW_PARTIAL_METRIC_COLLECTION", c.partial);
        }
        m_manager = std::make_unique<CollectorManager>();
        m_collectors.clear();
        for (pwr::InputMsg* m : m_messages) {
            delete m;
        }
        m_messages.clear();
        m_env.debug().clear();
        TestOpCollector& collector = addCollector();
        collector.script.refusedMessages = {"b"};
        message("a", "A", 1, 1);
        message("b", "A", 1, 1);
        message("c", "B", 1, 2);
        EXPECT_EQ(configure(), 1) << (c.partial ? c.partial : "unset");
        EXPECT_EQ(collector.configuredMessages, c.configured) << (c.partial ? c.partial : "unset");
        EXPECT_EQ(collector.count("canCollect"), c.asked);
        const bool lost = console().find("Warning: feature name \"A\" cannot be collected\n") != std::string::npos;
        EXPECT_EQ(lost, c.featureLost) << console();
        EXPECT_EQ(console().find("Warning: could not collect a message for feature \"A\"; reports may be incomplete.\n") !=
                      std::string::npos,
                  c.featureLost);
        std::vector<std::string> files;
        m_manager->stopCollectors(files, {});
    }
}

TEST_F(CollectorManagerTest, MessagesWithoutOperationOrCollectorAreNeverGrouped) {
    TestOpCollector& collector = addCollector();
    m_messages.push_back(new pwr::InputMsg("empty", 1, 1, 0));
    m_messages.back()->setFeatureName("E");
    message("constant", "C", 1, 2, "CONSTANT");  // nobody offers CONSTANT here
    message("t", "T", 1, 3);
    EXPECT_EQ(configure(), 1);
    EXPECT_EQ(collector.configuredMessages, 1u);
    EXPECT_NE(console().find("Warning: feature name \"C\" cannot be collected\n"), std::string::npos);
    EXPECT_NE(console().find("Warning: feature name \"E\" cannot be collected\n"), std::string::npos);
    EXPECT_NE(logged().find("WARNING: no collector found for collection type \"CONSTANT\"!\n"), std::string::npos);
    std::vector<std::string> files;
    m_manager->stopCollectors(files, {});

    CollectorManager empty;
    std::vector<pwr::Metadata*> records;
    EXPECT_EQ(empty.configureCollectors({}, m_metadata, records, m_dir, "", false, {}, {}, 100), 0);
}

// A collector that reports a configuration error leaves no thread; one that answers 0 or
// an unknown value takes no part; one that cannot do low overhead makes everyone poll.
TEST_F(CollectorManagerTest, ConfigurationAnswers) {
    addCollector("5e0d1a52-0c1f-4a7e-9d64-0a1b2c3d4e31");
    TestOpCollector& second = addCollector("5e0d1a52-0c1f-4a7e-9d64-0a1b2c3d4e32");
    // Both offer TESTOP: the first in SID order takes every message, so the second gets
    // its own keyword-less share through a second manager below.
    second.script.configureResult = -1;
    EXPECT_EQ(configure(), 1);
    EXPECT_EQ(second.count("configure"), 0);
    std::vector<std::string> files;
    m_manager->stopCollectors(files, {});

    // Two managers' worth in one: the first collector configured, the second failing.
    struct Case {
        int firstAnswer;
        int secondAnswer;
        bool secondLowOverhead;
        int threads;
        bool lowOverhead;
    } cases[] = {{1, -1, true, 0, true}, {1, 1, false, 2, false}, {1, 1, true, 2, true}, {0, 7, true, 0, true}};
    for (const Case& c : cases) {
        m_manager = std::make_unique<CollectorManager>();
        m_collectors.clear();
        for (pwr::InputMsg* m : m_messages) {
            delete m;
        }
        m_messages.clear();
        TestOpCollector& a = addCollector("5e0d1a52-0c1f-4a7e-9d64-0a1b2c3d4e31");
        // The second collector offers its own keyword.
        TestOpCollector& b = addCollector("5e0d1a52-0c1f-4a7e-9d64-0a1b2c3d4e32");
        a.script.configureResult = c.firstAnswer;
        b.script.configureResult = c.secondAnswer;
        b.script.lowOverhead = c.secondLowOverhead;
        message("a", "A", 1, 1);
        b.offerKeyword("TESTOP2");
        message("b", "B", 1, 2, "TESTOP2");
        EXPECT_EQ(configure(true), c.threads) << c.secondAnswer;
        EXPECT_EQ(static_cast<int>(m_manager->getThreads().size()), c.threads);
        EXPECT_EQ(m_manager->lowOverhead, c.lowOverhead);
        EXPECT_EQ(a.configuredLowOverhead, c.lowOverhead);
        m_manager->stopCollectors(files, {});
    }
}

// Begin, poll, end and tick run on the collector's own thread; two slow begins overlap;
// finalisation runs on the caller's thread after the join.
TEST_F(CollectorManagerTest, CollectorsRunOnThreadsOfTheirOwn) {
    // The collector made last is configured first, so that configuration order and the
    // order of the objects in memory differ.
    auto later = std::make_unique<TestOpCollector>("5e0d1a52-0c1f-4a7e-9d64-0a1b2c3d4e32");
    auto earlier = std::make_unique<TestOpCollector>("5e0d1a52-0c1f-4a7e-9d64-0a1b2c3d4e31");
    TestOpCollector& a = *earlier;
    TestOpCollector& b = *later;
    m_manager->registerPlugin(&a);
    m_manager->registerPlugin(&b);
    m_collectors.push_back(std::move(later));
    m_collectors.push_back(std::move(earlier));
    b.offerKeyword("TESTOP2");
    a.script.beginDelayMs = b.script.beginDelayMs = 600;
    message("a", "A", 1, 1);
    message("b", "B", 1, 2, "TESTOP2");
    ASSERT_EQ(configure(), 2);
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(m_manager->startCollectors(), 2);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(1150));
    EXPECT_EQ(m_manager->pollCollectors(), 0);
    std::vector<std::string> files;
    EXPECT_EQ(m_manager->stopCollectors(files, {}), 2);

    const uint32_t self = pwr::os::currentThreadId();
    std::set<uint32_t> workers;
    for (TestOpCollector* collector : {&a, &b}) {
        const auto calls = collector->calls();
        ASSERT_EQ(collector->callNames(),
                  (std::vector<std::string>{"canCollect", "configure", "begin", "begun", "poll", "end", "finalize"}));
        EXPECT_EQ(calls[1].thread, self);
        EXPECT_NE(calls[2].thread, self);
        EXPECT_EQ(calls[4].thread, calls[2].thread);
        EXPECT_EQ(calls[5].thread, calls[2].thread);
        EXPECT_EQ(calls[6].thread, self);
        workers.insert(calls[2].thread);
    }
    EXPECT_EQ(workers.size(), 2u);
    // Both section files, in configuration order.
    EXPECT_EQ(files, (std::vector<std::string>{a.sectionPath, b.sectionPath}));
}

// A collector whose start failed has a dead thread: it gets no stop, and the stop counts
// only the others. A failed poll ends that thread too.
TEST_F(CollectorManagerTest, AFailedStartLeavesADeadThreadThatIsSkipped) {
    TestOpCollector& a = addCollector("5e0d1a52-0c1f-4a7e-9d64-0a1b2c3d4e31");
    TestOpCollector& b = addCollector("5e0d1a52-0c1f-4a7e-9d64-0a1b2c3d4e32");
    b.offerKeyword("TESTOP2");
    a.script.beginResult = 1;
    message("a", "A", 1, 1);
    message("b", "B", 1, 2, "TESTOP2");
    ASSERT_EQ(configure(), 2);
    EXPECT_EQ(m_manager->startCollectors(), 1);
    EXPECT_NE(logged().find("WARNING: collector responded with error when told to start collecting!\n"),
              std::string::npos);
    std::vector<std::string> files;
    EXPECT_EQ(m_manager->stopCollectors(files, {}), 1);
    EXPECT_EQ(a.count("end"), 0);
    EXPECT_EQ(b.count("end"), 1);
    EXPECT_NE(logged().find("WARNING: couldn't kill/join a collector thread!\n"), std::string::npos);
    for (const pwr::PVThread* thread : m_manager->getThreads()) {
        EXPECT_FALSE(thread->isRunning());
    }
}

// The folded times: the earliest start and the latest stop of the collectors, converted
// from a collector's own clock; files other than sections are left out; a run whose
// collectors report no stop takes the default clock's time.
TEST_F(CollectorManagerTest, FinalisationFoldsTheCollectorsTimes) {
    TestOpCollector& a = addCollector("5e0d1a52-0c1f-4a7e-9d64-0a1b2c3d4e31");
    TestOpCollector& b = addCollector("5e0d1a52-0c1f-4a7e-9d64-0a1b2c3d4e32");
    b.offerKeyword("TESTOP2");
    a.script = {};
    a.script.startTimestamp = 5000;
    a.script.stopTimestamp = 9000;
    a.script.startTimeval = 50;
    a.script.stopTimeval = 90;
    a.script.samplesProduced = 10;
    a.script.samplesDropped = 1;
    b.script.ownClock = true;
    b.script.startTimestamp = 100;  // 100 ticks of a 1 MHz clock synced at 0 with the default at 0
    b.script.stopTimestamp = 300;
    b.script.startTimeval = 40;
    b.script.stopTimeval = 80;
    b.script.samplesProduced = 5;
    b.script.writeSection = false;
    message("a", "A", 1, 1);
    message("b", "B", 1, 2, "TESTOP2");
    ASSERT_EQ(configure(), 2);
    ASSERT_EQ(m_manager->startCollectors(), 2);
    pwr::PVClockSync sync;
    sync.clockUUID = b.clock.uuid;
    sync.clockFreqMHz = 1.0f;
    sync.defaultClockUUID = m_clock.uuid;
    sync.defaultClockFreqMHz = 10.0f;
    std::vector<std::string> files;
    EXPECT_EQ(m_manager->stopCollectors(files, {sync}), 2);
    EXPECT_EQ(files, std::vector<std::string>{a.sectionPath});
    EXPECT_EQ(m_manager->startTimestamp, 1000u);
    EXPECT_EQ(m_manager->stopTimestamp, 9000u);
    EXPECT_EQ(m_manager->startTimeval, 40u);
    EXPECT_EQ(m_manager->stopTimeval, 90u);
    EXPECT_EQ(m_manager->samplesProduced, 15u);
    EXPECT_EQ(m_manager->samplesDropped, 1u);

    a.script.startTimestamp = a.script.stopTimestamp = 0;
    a.script.writeSection = false;
    m_manager->unregisterPlugin(&b);
    ASSERT_EQ(configure(), 1);
    ASSERT_EQ(m_manager->startCollectors(), 1);
    const uint64_t before = pwr::getPVATimestamp();
    files.clear();
    m_manager->stopCollectors(files, {});
    EXPECT_GE(m_manager->stopTimestamp, before);
    EXPECT_NE(logged().find("WARNING: zero stop TSC! Setting stop = "), std::string::npos);
    EXPECT_TRUE(files.empty());
    EXPECT_EQ(m_manager->samplesProduced, 10u) << "the totals are the last collection's";
}

// The result file itself and empty names are no sections; in a continuous run the stop
// changes neither the times nor the list.
TEST_F(CollectorManagerTest, OnlySectionFilesAreGathered) {
    TestOpCollector& a = addCollector();
    ASSERT_EQ(configure(), 1);
    a.sectionPath = a.configuredOutputPath;
    ASSERT_EQ(m_manager->startCollectors(), 1);
    std::vector<std::string> files;
    m_manager->stopCollectors(files, {});
    EXPECT_TRUE(files.empty());

    ASSERT_EQ(configure(false, 1000), 1);
    ASSERT_EQ(m_manager->startCollectors(), 1);
    const uint64_t start = m_manager->startTimeval;
    m_manager->stopCollectors(files, {});
    EXPECT_TRUE(files.empty());
    EXPECT_EQ(m_manager->startTimeval, start);
    EXPECT_EQ(m_manager->stopTimestamp, 0u);
}

TEST_F(CollectorManagerTest, TheManagerIsNoWorker) {
    int result = 0;
    EXPECT_EQ(m_manager->action(0, 0, nullptr, &result), 1);
    EXPECT_EQ(result, -1);
    CollectorActor nobody(nullptr);
    EXPECT_EQ(nobody.action(0, 0, nullptr, &result), 1);
    EXPECT_EQ(result, 1);
    TestOpCollector& a = addCollector();
    CollectorActor actor(&a);
    EXPECT_EQ(actor.action(9, 0, nullptr, &result), 0);
    EXPECT_EQ(result, 0);
    a.script.tickResult = 1;
    EXPECT_EQ(actor.action(CollectorCommand::CONTINUOUS_TICK, 0, nullptr, &result), 0);
    EXPECT_EQ(result, 1) << "a failed tick fails its command and keeps the thread";
}

}  // namespace
