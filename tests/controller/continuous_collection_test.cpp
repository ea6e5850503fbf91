// The continuous collection: the ticks of a duration, the hand-over of each collector's
// records into the caller's buffer (whole stores, or converted record by record), and the
// failures that end it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "buffer/pv_buffer.h"
#include "buffer/pv_extensible_backing_store.h"
#include "controller/engine_test_support.h"
#include "os/message_queue.h"
#include "support/file_size_limit.h"

namespace {

using pwr::test::EngineTest;
using pwr::test::TestOpCollector;
using Clock = std::chrono::steady_clock;

class ContinuousCollectionTest : public EngineTest {
  protected:
    int tick(const std::deque<pwr::PVClockSync>& syncs = {}, uint32_t duration = 0,
             const std::vector<std::string>& program = {}) {
        return m_manager->collectContinuous(m_buffer, 0, duration, program, syncs, m_metadata);
    }
    // The records of the buffer in merge order: (timestamp, cpu).
    std::vector<std::pair<uint64_t, uint16_t>> drain() {
        std::vector<std::pair<uint64_t, uint16_t>> records;
        m_buffer.reset();
        while (const pv_driver_msg* message = m_buffer.nextMessage()) {
            records.emplace_back(message->tsc, message->cpuidx);
        }
        return records;
    }

    pwr::PVBuffer m_buffer{new pwr::PVExtensibleBackingStore(), 1};
};

// 200 ms over 2 s: about ten intermediate ticks, then the final one.
TEST_F(ContinuousCollectionTest, TicksOverADuration) {
    TestOpCollector& collector = addCollector();
    ASSERT_EQ(configure(false, 200), 1);
    ASSERT_EQ(m_manager->startCollectors(), 1);
    int intermediate = 0;
    int result = 0;
    const auto begin = Clock::now();
    while ((result = tick({}, 2)) == 0) {
        ++intermediate;
        ASSERT_LT(intermediate, 20);
    }
    EXPECT_EQ(result, 2);
    EXPECT_GE(intermediate, 7);
    EXPECT_LE(intermediate, 10);
    EXPECT_GE(Clock::now() - begin, std::chrono::milliseconds(1990));
    EXPECT_EQ(collector.ticks, intermediate + 1);
    EXPECT_EQ(collector.count("poll"), 0);
    std::vector<std::string> files;
    EXPECT_EQ(m_manager->stopCollectors(files, {}), 1);
}

// Default-clock records change hands in their stores, unchanged; another clock's records
// are converted one by one and keep their CPU.
TEST_F(ContinuousCollectionTest, HandOverAndConversion) {
    for (const bool ownClock : {false, true}) {
        m_collectors.clear();
        m_manager = std::make_unique<CollectorManager>();
        TestOpCollector& collector = addCollector();
        collector.script.recordsPerCpu = 3;
        collector.script.cpuCount = 2;
        collector.script.startTimestamp = 100;
        collector.script.stopTimestamp = 200;
        collector.script.ownClock = ownClock;
        m_buffer.renewStores();
        ASSERT_EQ(configure(false, 50), 1);
        ASSERT_EQ(m_manager->startCollectors(), 1);
        pwr::PVClockSync sync;
        sync.clockUUID = collector.clock.uuid;
        sync.clockFreqMHz = 1.0f;
        sync.defaultClockUUID = m_clock.uuid;
        sync.defaultClockFreqMHz = 10.0f;
        const std::size_t storesBefore = m_buffer.getStoreCount();
        ASSERT_EQ(tick({sync}), 0);
        const uint64_t factor = ownClock ? 10 : 1;
        const std::vector<std::pair<uint64_t, uint16_t>> expected = {
            {100 * factor, 0}, {100 * factor, 1}, {101 * factor, 0}, {101 * factor, 1}, {102 * factor, 0},
            {102 * factor, 1}};
        EXPECT_EQ(drain(), expected) << ownClock;
        // Whole stores arrive without conversion; converted records join the buffer's own.
        EXPECT_EQ(m_buffer.getStoreCount() > storesBefore, !ownClock);
        EXPECT_EQ(m_metadata.startTSC, 100 * factor);
        EXPECT_EQ(m_metadata.stopTSC, 200 * factor);
        std::vector<std::string> files;
        m_manager->stopCollectors(files, {});
    }
}

// The collectors are gathered in configuration order: the tick's times are the last one's.
TEST_F(ContinuousCollectionTest, TheLastCollectorGatheredGivesTheTimes) {
    auto later = std::make_unique<TestOpCollector>("5e0d1a52-0c1f-4a7e-9d64-0a1b2c3d4e32");
    auto earlier = std::make_unique<TestOpCollector>("5e0d1a52-0c1f-4a7e-9d64-0a1b2c3d4e31");
    TestOpCollector& first = *earlier;
    TestOpCollector& second = *later;
    m_manager->registerPlugin(&first);
    m_manager->registerPlugin(&second);
    m_collectors.push_back(std::move(later));
    m_collectors.push_back(std::move(earlier));
    second.offerKeyword("TESTOP2");
    first.script.startTimestamp = 111;
    second.script.startTimestamp = 222;
    message("a", "A", 1, 1);
    message("b", "B", 1, 2, "TESTOP2");
    ASSERT_EQ(configure(false, 20), 2);
    ASSERT_EQ(m_manager->startCollectors(), 2);
    ASSERT_EQ(tick(), 0);
    EXPECT_EQ(m_metadata.startTSC, 222u);
    const auto firstCalls = first.callNames();
    EXPECT_EQ(std::count(firstCalls.begin(), firstCalls.end(), "result"), 1);
    std::vector<std::string> files;
    m_manager->stopCollectors(files, {});
}

// A failed tick or hand-over ends the collection (3); the collector still gets its stop.
TEST_F(ContinuousCollectionTest, FailuresEndTheCollection) {
    struct Case {
        const char* name;
        int tickResult;
        bool continuousResult;
        const char* message;
    } cases[] = {
        {"tick", 1, true, "WARNING: Couldn't ask collector to perform continuous poll!\n"},
        {"hand-over", 0, false, "ERROR: Couldn't retrieve continuous results\n"},
    };
    m_env.env().setVerbosity(PW_LOG_LEVEL_WARNING);
    for (const Case& c : cases) {
        m_collectors.clear();
        m_manager = std::make_unique<CollectorManager>();
        TestOpCollector& collector = addCollector();
        collector.script.tickResult = c.tickResult;
        collector.script.continuousResult = c.continuousResult;
        ASSERT_EQ(configure(false, 20), 1);
        ASSERT_EQ(m_manager->startCollectors(), 1);
        EXPECT_EQ(tick(), 3) << c.name;
        EXPECT_NE(logged().find(c.message), std::string::npos) << c.name;
        std::vector<std::string> files;
        EXPECT_EQ(m_manager->stopCollectors(files, {}), 1) << c.name;
        EXPECT_EQ(collector.count("end"), 1) << c.name;
    }
}

// Under a file-size limit (as on a disk that fills) the records of a tick are still kept:
// the stores move on to other folders or to memory, the tick gives every record, and no
// store file is left behind.
TEST_F(ContinuousCollectionTest, AFileSizeLimitLosesNoRecordOfATick) {
    const std::string directory = pwr::test::makeTempDir("continuous-limit");
    const std::string previous = std::filesystem::current_path();
    std::filesystem::current_path(directory);
    {
        pwr::PVBuffer buffer(new pwr::PVExtensibleBackingStore(), 1);
        TestOpCollector& collector = addCollector();
        collector.script.recordsPerCpu = 100'000;
        collector.script.cpuCount = 2;
        collector.script.payloadBytes = 32;
        ASSERT_EQ(configure(false, 10), 1);
        ASSERT_EQ(m_manager->startCollectors(), 1);
        {
            pwr::test::ScopedFileSizeLimit limit(1 << 20);
            EXPECT_NE(m_manager->collectContinuous(buffer, 0, 0, {}, {}, m_metadata), 3);
        }
        EXPECT_EQ(errors().find("ERROR: Couldn't retrieve continuous results\n"), std::string::npos) << errors();
        buffer.reset();
        uint64_t records = 0;
        while (buffer.nextMessage() != nullptr) {
            ++records;
        }
        EXPECT_EQ(records, 200'000u);
        std::vector<std::string> files;
        EXPECT_EQ(m_manager->stopCollectors(files, {}), 1);
        EXPECT_EQ(collector.count("end"), 1);
        m_collectors.clear();
        m_manager = std::make_unique<CollectorManager>();
    }
    EXPECT_TRUE(std::filesystem::is_empty(directory));
    std::filesystem::current_path(previous);
}

// What a collector makes at its end, after the last tick, reaches the buffer at the stop,
// the last collector gathered giving the times; a collector whose records cannot be had
// then still gets finalised.
TEST_F(ContinuousCollectionTest, TheStopHandsOverWhatCameAfterTheLastTick) {
    for (const bool handedOver : {true, false}) {
        m_collectors.clear();
        m_manager = std::make_unique<CollectorManager>();
        m_buffer.renewStores();
        TestOpCollector& collector = addCollector();
        collector.script.recordsPerCpu = 1;
        collector.script.endRecordsPerCpu = 2;
        collector.script.cpuCount = 2;
        collector.script.startTimestamp = 100;
        collector.script.stopTimestamp = 500;
        ASSERT_EQ(configure(false, 20), 1);
        ASSERT_EQ(m_manager->startCollectors(), 1);
        ASSERT_EQ(tick(), 0);
        const std::vector<std::pair<uint64_t, uint16_t>> tickRecords = {{100, 0}, {100, 1}};
        EXPECT_EQ(drain(), tickRecords);
        m_buffer.renewStores();
        collector.script.continuousResult = handedOver;
        collector.script.startTimestamp = 400;
        bool gathered = !handedOver;
        EXPECT_EQ(m_manager->stopContinuousCollectors(m_buffer, {}, m_metadata, gathered), 1);
        EXPECT_EQ(gathered, handedOver);
        // The tick and the end run on the collector's thread, the hand-over on this one.
        std::map<std::string, uint32_t> threads;
        for (const TestOpCollector::Call& call : collector.calls()) {
            threads[call.name] = call.thread;
        }
        EXPECT_NE(threads["begin"], pwr::os::currentThreadId());
        EXPECT_EQ(threads["tick"], threads["begin"]);
        EXPECT_EQ(threads["end"], threads["begin"]);
        EXPECT_EQ(threads["result"], pwr::os::currentThreadId());
        const auto calls = collector.callNames();
        ASSERT_GE(calls.size(), 3u);
        EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
                  (std::vector<std::string>{"end", "result", "finalize"}));
        if (handedOver) {
            const std::vector<std::pair<uint64_t, uint16_t>> endRecords = {{500, 0}, {500, 1}, {501, 0}, {501, 1}};
            EXPECT_EQ(drain(), endRecords);
            EXPECT_EQ(m_metadata.startTSC, 400u);
            EXPECT_EQ(m_metadata.stopTSC, 500u);
        } else {
            EXPECT_NE(errors().find("ERROR: Couldn't retrieve continuous results\n"), std::string::npos);
        }
        EXPECT_TRUE(m_manager->getThreads().empty() || !m_manager->getThreads().front()->isRunning());
    }
}

// A counter reset brings the tick sooner; a program gives one single tick, at its end.
TEST_F(ContinuousCollectionTest, EarlyTicks) {
    addCollector();
    ASSERT_EQ(configure(false, 1000), 1);
    ASSERT_EQ(m_manager->startCollectors(), 1);
    std::thread reset([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        event(kCounterResetEvent)->set();
    });
    auto begin = Clock::now();
    EXPECT_EQ(tick({}, 10), 0);
    EXPECT_LT(Clock::now() - begin, std::chrono::milliseconds(600));
    reset.join();
    std::vector<std::string> files;
    m_manager->stopCollectors(files, {});

    ASSERT_EQ(configure(false, 100), 1);
    ASSERT_EQ(m_manager->startCollectors(), 1);
    begin = Clock::now();
    EXPECT_EQ(tick({}, 5, {"sh", "-c", "sleep 0.3"}), 2);
    EXPECT_GE(Clock::now() - begin, std::chrono::milliseconds(290));
    EXPECT_LT(Clock::now() - begin, std::chrono::milliseconds(2000));
    m_manager->stopCollectors(files, {});
}

}  // namespace
