// Post-processing of a recorded collection: what the metric plug-ins receive and in which
// order, the timestamp order check, the slice, the binding of plug-in ids by UUID and the
// built-in system and void metrics; and the processing of continuous ticks.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "common/framework/test_plugins.h"
#include "controller/metric_engine_kit.h"
#include "controller/metric_manager.h"
#include "controller/system_metric.h"
#include "controller/writer_manager.h"
#include "runtime/run_losses.h"
#include "support/test_support.h"

namespace {

using pwr::test::MessageBufferBuilder;
using pwr::test::messageMetadata;
using pwr::test::MetadataList;
using pwr::test::systemWithPlugins;
using pwr::test::TestMetricPlugin;
using Calls = std::vector<std::string>;

constexpr const char* kUuidA = "5e0d1a52-0c1f-4a7e-9d64-0a1b2c3d4a01";
constexpr const char* kUuidB = "5e0d1a52-0c1f-4a7e-9d64-0a1b2c3d4a02";
constexpr const char* kUnknownUuid = "5e0d1a52-0c1f-4a7e-9d64-0a1b2c3d4aff";

std::vector<uint8_t> word(uint32_t value) {
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
            static_cast<uint8_t>(value >> 24)};
}

class MetricManagerProcessTest : public ::testing::Test {
  protected:
    MetricManagerProcessTest() : m_a(kUuidA), m_b(kUuidB) {
        m_manager.registerPlugin(&m_a);  // sid 1
        m_manager.registerPlugin(&m_b);  // sid 2
        m_metadata.records = {messageMetadata(1, 0, 0, "feature-a", "A"),
                              messageMetadata(2, 0, 0, "feature-b", "B"), new pwr::MetricMetadata(1, 0)};
        m_system = systemWithPlugins({{1, kUuidA}, {2, kUuidB}});
    }

    int process(pwr::PVBuffer& buffer, const std::vector<std::string>& dump = {},
                const std::string& file = "") {
        return m_manager.process(m_writers, buffer, m_system, m_metadata.records, file, dump, false);
    }

    pwr::test::ScopedEnvironment m_env;
    TestMetricPlugin m_a;
    TestMetricPlugin m_b;
    MetricManager m_manager;
    WriterManager m_writers;
    MetadataList m_metadata;
    pwr::SystemMetadata m_system;
};

TEST_F(MetricManagerProcessTest, PluginsSeeMetadataReportsAndMessagesInMergedOrder) {
    MessageBufferBuilder messages;
    messages.add(0, 100, 1).add(0, 300, 2).add(1, 100, 2).add(1, 200, 1);
    EXPECT_EQ(process(messages.buffer()), 0);
    EXPECT_EQ(m_a.calls, (Calls{"metadata 1", "metadata 1", "initReports", "process 100@0", "process 200@1",
                                "process end", "finalizeReports"}));
    EXPECT_EQ(m_b.calls, (Calls{"metadata 2", "initReports", "process 100@1", "process 300@0", "process end",
                                "finalizeReports"}));
    EXPECT_EQ(m_env.errors().text(), "");
}

TEST_F(MetricManagerProcessTest, AnEmptyBufferGivesOnlyTheMetadata) {
    MessageBufferBuilder messages;
    EXPECT_EQ(process(messages.buffer()), 0);
    EXPECT_EQ(m_a.calls, (Calls{"metadata 1", "metadata 1"}));
    EXPECT_EQ(m_b.calls, (Calls{"metadata 2"}));
}

TEST_F(MetricManagerProcessTest, APluginReportingWithoutMessagesIsPreparedWhenItsMetadataWasRecorded) {
    m_a.reportWithoutMessages();
    m_b.reportWithoutMessages();
    MessageBufferBuilder messages;
    messages.add(0, 100, 2);
    EXPECT_EQ(process(messages.buffer()), 0);
    EXPECT_EQ(m_a.calls, (Calls{"metadata 1", "metadata 1", "initReports", "process end", "finalizeReports"}));
    // Prepared once, with its messages.
    EXPECT_EQ(m_b.calls, (Calls{"metadata 2", "initReports", "process 100@0", "process end", "finalizeReports"}));

    // Without metadata there was no collection of the plug-in's features: nothing to report.
    TestMetricPlugin unrecorded("5e0d1a52-0c1f-4a7e-9d64-0a1b2c3d4a03");
    unrecorded.reportWithoutMessages();
    MetricManager manager;
    manager.registerPlugin(&unrecorded);
    MetadataList none;
    MessageBufferBuilder empty;
    EXPECT_EQ(manager.process(m_writers, empty.buffer(), systemWithPlugins({{1, unrecorded.getUUID()}}),
                              none.records, "", {}, false),
              0);
    EXPECT_EQ(unrecorded.calls, Calls{});
}

// A record stamped before the one ahead of it (a damaged timestamp) is left out, with one line
// naming the first and the count; every other record is processed, and the loss fails the run.
TEST_F(MetricManagerProcessTest, RecordsOutOfOrderAreLeftOutEqualTimestampsPass) {
    MessageBufferBuilder equal;
    equal.add(0, 100, 1).add(1, 100, 1);
    EXPECT_EQ(process(equal.buffer()), 0);
    EXPECT_TRUE(pwr::runLosses().empty());

    MessageBufferBuilder unsorted;
    unsorted.add(0, 100, 1).add(0, 200, 1).add(0, 150, 2).add(0, 120, 1).add(0, 300, 2);
    m_a.calls.clear();
    m_b.calls.clear();
    EXPECT_EQ(process(unsorted.buffer(), {}, "run.etl"), 0);
    const std::string cause =
        "run.etl: 2 records stamped before the record ahead of them (a damaged timestamp) are left out; the first, of "
        "plug-in 2, metric 0, message 0, is stamped 150 after 200";
    EXPECT_EQ(m_env.errors().text(), "ERROR: " + cause + "\n");
    EXPECT_EQ(pwr::runLosses(), std::vector<std::string>{cause});
    EXPECT_EQ(m_a.calls, (Calls{"metadata 1", "metadata 1", "initReports", "process 100@0", "process 200@0",
                                "process end", "finalizeReports"}));
    EXPECT_EQ(m_b.calls, (Calls{"metadata 2", "initReports", "process 300@0", "process end", "finalizeReports"}));
    pwr::clearRunLosses();
}

TEST_F(MetricManagerProcessTest, WithADumpRecordsOutOfOrderAreDumpedAndLeftOutOfTheReports) {
    const std::string file = pwr::test::makeTempDir("unsorted-dump") + "/run.pv2";
    MessageBufferBuilder unsorted;
    unsorted.add(0, 200, 1).add(0, 100, 1).add(0, 50, 1);
    EXPECT_EQ(process(unsorted.buffer(), {"ALL"}, file), 0);
    const std::string dump = pwr::test::fileText(file + ".org");
    EXPECT_NE(dump.find("0\t200\tfeature-a::A\n0\t100\tfeature-a::A\n0\t50\tfeature-a::A\n"),
              std::string::npos)
        << dump;
    EXPECT_NE(m_env.errors().text().find(": 2 records stamped before the record ahead of them"), std::string::npos)
        << m_env.errors().text();
    EXPECT_EQ(m_a.calls, (Calls{"metadata 1", "metadata 1", "initReports", "process 200@0", "process end",
                                "finalizeReports"}));
    pwr::clearRunLosses();
}

TEST_F(MetricManagerProcessTest, AUuidWithoutALoadedPluginAndAnUnlistedSidGoToTheVoidMetric) {
    pwr::test::ScopedEnvironment verbose(PW_LOG_LEVEL_INFO);
    m_system = systemWithPlugins({{1, kUnknownUuid}, {2, kUuidB}});
    m_metadata.records.push_back(messageMetadata(3, 0, 0, "feature-c", "C"));
    MessageBufferBuilder messages;
    messages.add(0, 100, 1, 4, 5).add(0, 200, 3).add(0, 300, 2);
    EXPECT_EQ(process(messages.buffer()), 0);
    EXPECT_TRUE(m_a.calls.empty());
    EXPECT_EQ(m_b.calls,
              (Calls{"metadata 2", "initReports", "process 300@0", "process end", "finalizeReports"}));
    const std::string& log = verbose.debug().text();
    EXPECT_NE(
        log.find("INFO: VOIDMetric: msg TSC = 100, cpuidx = 0, sid = -1, plugin ID = 1, metric ID = 4, msg "
                 "ID = 5\n"),
        std::string::npos);
    EXPECT_NE(log.find("INFO: VOIDMetric: msg TSC = 200"), std::string::npos);
    EXPECT_NE(log.find("WARNING: MetricManager::process no plugin listed for sid 3"), std::string::npos);
}

TEST_F(MetricManagerProcessTest, MessagesOutsideTheSliceAreNeitherResetCheckedNorDispatched) {
    pwr::test::ResettingMetricPlugin resetting(kUuidA);
    MetricManager manager;
    manager.registerPlugin(&resetting);
    m_system = systemWithPlugins({{1, resetting.getUUID()}});
    m_system.startTSC = 200;
    m_system.stopTSC = 300;
    // A sleep state holds from 50 on: every message after the first of its kind is a reset.
    m_env.env().addSystemStateEvent(50, 4);
    MessageBufferBuilder messages;
    messages.add(0, 100, 1).add(0, 200, 1).add(0, 300, 1).add(0, 400, 1);
    EXPECT_EQ(manager.process(m_writers, messages.buffer(), m_system, m_metadata.records, "", {}, false), 0);
    EXPECT_EQ(resetting.processed, (std::vector<uint64_t>{200, 300, 0}));
    ASSERT_EQ(resetting.resets.size(), 1u);
    EXPECT_EQ(resetting.resets.front().second, 300u);
}

// The collector cannot run while the machine sleeps, so a stop that falls in a sleep is taken
// on the wake: the last message of each kind within a sleep still open at the stop carries a
// resume (the first sample after it), the earlier ones the sleep. A sleep that ended before
// the stop leaves its samples as they were.
// The records after a slice's stop close the intervals that straddle it: a plug-in with a record
// before the stop takes those within two polls of it; so does a plug-in whose first record lies
// after the stop (its first interval reaches back to the collection's begin, over the whole
// slice, or begins at that first record, a baseline the next one closes), which also takes that
// first record of each message however far after the stop, and none after those.
TEST_F(MetricManagerProcessTest, APluginsFirstRecordAfterTheStopClosesItsFirstInterval) {
    m_system.startTSC = 200;
    m_system.stopTSC = 300;
    m_system.sliceStartsLater = true;
    m_system.sliceStopsEarlier = true;
    m_system.pvaClockFreqMHz = 1;
    m_system.pollingIntervalMs = 1;  // two polls: 2000 ticks
    MessageBufferBuilder messages;
    messages.add(0, 100, 2).add(0, 250, 2).add(0, 400, 1).add(0, 400, 2).add(0, 500, 1).add(0, 500, 2)
        .add(0, 3000, 1).add(0, 3000, 2);
    EXPECT_EQ(process(messages.buffer()), 0);
    EXPECT_EQ(m_a.calls, (Calls{"metadata 1", "metadata 1", "initReports", "process 400@0", "process 500@0",
                                "process end", "finalizeReports"}));
    EXPECT_EQ(m_b.calls, (Calls{"metadata 2", "initReports", "process 100@0", "process 250@0", "process 400@0",
                                "process 500@0", "process end", "finalizeReports"}));
}

TEST_F(MetricManagerProcessTest, TheLastMessageOfEachKindInASleepOpenAtTheStopCarriesAResume) {
    using Reset = std::pair<Plugin::ResetReason, uint64_t>;
    constexpr auto kAwake = Plugin::RESET_FROM_STATE_1;
    constexpr auto kAsleep = Plugin::RESET_FROM_STATE_4;
    constexpr auto kHibernating = Plugin::RESET_FROM_STATE_5;
    struct Case {
        const char* name;
        std::map<uint64_t, uint32_t> events;
        uint64_t stop;
        std::vector<Reset> resets;
    };
    const Case cases[] = {
        // Kind 0 polls at 150 and 250 (both CPUs) within the sleep, kind 1 once at 200, kind
        // 2 only before it.
        {"sleep open at the stop", {{100, 4}}, 1000,
         {{kAsleep, 150}, {kAwake, 200}, {kAwake, 250}, {kAwake, 250}}},
        {"hibernation open at the stop", {{100, 5}}, 1000,
         {{kHibernating, 150}, {kAwake, 200}, {kAwake, 250}, {kAwake, 250}}},
        {"resumed after the last samples, before the stop", {{100, 4}, {300, 1}}, 1000,
         {{kAsleep, 150}, {kAsleep, 200}, {kAsleep, 250}, {kAsleep, 250}}},
        {"a slice that stops within the sleep", {{100, 4}, {300, 1}}, 260,
         {{kAsleep, 150}, {kAwake, 200}, {kAwake, 250}, {kAwake, 250}}},
        {"an earlier sleep resumed, the last one open", {{20, 4}, {40, 1}, {100, 4}}, 1000,
         {{kAwake, 50}, {kAwake, 50}, {kAwake, 50}, {kAsleep, 150}, {kAwake, 200}, {kAwake, 250}, {kAwake, 250}}},
    };
    for (const Case& c : cases) {
        pwr::test::ScopedEnvironment environment;
        pwr::test::ResettingMetricPlugin resetting(kUuidA);
        MetricManager manager;
        manager.registerPlugin(&resetting);
        m_system = systemWithPlugins({{1, resetting.getUUID()}});
        m_system.startTSC = 10;
        m_system.stopTSC = c.stop;
        for (const auto& [timestamp, state] : c.events) {
            environment.env().addSystemStateEvent(timestamp, state);
        }
        MessageBufferBuilder messages;
        messages.add(0, 10, 1, 0, 0).add(0, 10, 1, 0, 1).add(0, 10, 1, 0, 2).add(1, 10, 1, 0, 0);
        messages.add(0, 50, 1, 0, 0).add(0, 50, 1, 0, 2).add(1, 50, 1, 0, 0);
        messages.add(0, 150, 1, 0, 0).add(0, 200, 1, 0, 1).add(0, 250, 1, 0, 0).add(1, 250, 1, 0, 0);
        EXPECT_EQ(manager.process(m_writers, messages.buffer(), m_system, m_metadata.records, "", {}, false), 0)
            << c.name;
        EXPECT_EQ(resetting.resets, c.resets) << c.name;
    }
}

// A plug-in whose reports could not be prepared gets none of its messages; the others
// go on.
TEST_F(MetricManagerProcessTest, APluginWhoseReportsFailedReceivesNothingMore) {
    pwr::test::ScopedEnvironment warnings(PW_LOG_LEVEL_WARNING);
    m_b.initReportsResult = -1;
    MessageBufferBuilder messages;
    messages.add(0, 100, 2).add(0, 200, 1).add(0, 300, 2);
    EXPECT_EQ(process(messages.buffer()), 0);
    EXPECT_EQ(m_b.calls, (Calls{"metadata 2", "initReports"}));
    EXPECT_EQ(m_a.calls, (Calls{"metadata 1", "metadata 1", "initReports", "process 200@0", "process end",
                                "finalizeReports"}));
    const std::string& log = warnings.debug().text();
    EXPECT_NE(log.find("WARNING: Plugin could not be initialized (sid = 2)\n"), std::string::npos);
    const std::string skipped = "skipping the messages of sid 2";
    ASSERT_NE(log.find(skipped), std::string::npos);
    EXPECT_EQ(log.find(skipped, log.find(skipped) + 1), std::string::npos) << "warned once";
}

// Records of one plug-in usually come in runs, and the manager tests their plug-in id once per
// run: on random streams of two plug-ins' records (runs and switches, records out of the slice
// and out of order, records of a plug-in id that no plug-in has, one plug-in's reports failing
// in some rounds), each plug-in receives what the per-record rules give it.
TEST_F(MetricManagerProcessTest, RandomStreamsReachEachPluginAsThePerRecordRulesSay) {
    m_system.startTSC = 1000;
    m_system.stopTSC = 9000;
    std::mt19937 random(93);
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TestMetricPlugin a(kUuidA);
        TestMetricPlugin b(kUuidB);
        const bool bFails = round % 3 == 2;
        b.initReportsResult = bFails ? -1 : 0;
        MetricManager manager;
        manager.registerPlugin(&a);
        manager.registerPlugin(&b);
        MessageBufferBuilder messages(1);
        // The rules, record by record: out of the slice, or stamped before the last record kept,
        // a record reaches no plug-in.
        std::map<int, Calls> delivered;
        std::size_t corrupt = 0;
        uint64_t previous = 0;
        uint64_t tsc = 600;
        uint8_t sid = 1;
        for (int i = 0; i < 200; ++i) {
            if (random() % 10 < 3) {
                sid = sid == 1 ? 2 : 1;
            }
            tsc += random() % 100;
            if (random() % 12 == 0) {
                // A corrupt record between the others: no plug-in's, said as such.
                messages.add(0, tsc, 3);
                ++corrupt;
            }
            const uint64_t stamped = random() % 20 == 0 ? tsc - random() % 300 : tsc;
            messages.add(0, stamped, sid);
            if (stamped < m_system.startTSC || stamped > m_system.stopTSC || stamped < previous) {
                continue;
            }
            previous = stamped;
            delivered[sid].push_back("process " + std::to_string(stamped) + "@0");
        }
        m_env.errors().clear();
        EXPECT_EQ(manager.process(m_writers, messages.buffer(), m_system, m_metadata.records, "", {}, false), 0);
        const std::string& errors = m_env.errors().text();
        std::size_t saidCorrupt = 0;
        for (std::size_t at = errors.find("Corrupt msg: plugin id 3,"); at != std::string::npos;
             at = errors.find("Corrupt msg: plugin id 3,", at + 1)) {
            ++saidCorrupt;
        }
        EXPECT_EQ(saidCorrupt, corrupt);
        const auto expected = [&](int id, bool prepared) {
            Calls calls = id == 1 ? Calls{"metadata 1", "metadata 1"} : Calls{"metadata 2"};
            if (delivered[id].empty()) {
                return calls;
            }
            calls.push_back("initReports");
            if (!prepared) {
                return calls;
            }
            calls.insert(calls.end(), delivered[id].begin(), delivered[id].end());
            calls.push_back("process end");
            calls.push_back("finalizeReports");
            return calls;
        };
        EXPECT_EQ(a.calls, expected(1, true));
        EXPECT_EQ(b.calls, expected(2, !bFails));
        pwr::clearRunLosses();
    }
}

// Sid 0 is the system metric's: its state words become the environment's system-state events.
TEST_F(MetricManagerProcessTest, SystemMessagesRecordStateEventsInTheCheckingPass) {
    m_metadata.records.push_back(messageMetadata(0, 0, 0, "system", "STATE"));
    MessageBufferBuilder messages;
    messages.add(0, 10, 0, 0, 0, word(0x00000001)).add(0, 20, 0, 0, 0, word(0x00000002));
    messages.add(1, 30, 0, 0, 0, word(0x00050004));
    EXPECT_EQ(process(messages.buffer()), 0);
    EXPECT_EQ(m_env.env().getSystemStateEvents(), (std::map<uint64_t, uint32_t>{{10, 4}}));
}

TEST(SystemMetricTest, StateWordsChangeTheEventsAsTheirActionSays) {
    struct Case {
        const char* name;
        std::vector<uint8_t> payload;
        std::map<uint64_t, uint32_t> before;
        std::map<uint64_t, uint32_t> after;
    };
    const std::map<uint64_t, uint32_t> one = {{5, 4}};
    const Case cases[] = {
        {"entry", word(0x00000001), {}, {{9, 4}}},
        {"firmware exit", word(0x00000002), one, {{5, 4}, {9, 1}}},
        {"other exit", word(0x00010002), one, {}},
        {"other exit, nothing recorded", word(0x00050004), {}, {}},
        {"firmware exit, action 4", word(0x00000004), one, {{5, 4}, {9, 1}}},
        {"hibernation", word(0x00000003), {}, {{9, 5}}},
        {"unknown action", word(0x00000007), one, one},
        {"a 2-byte word", {0x01, 0x00}, one, one},
        {"no payload", {}, one, one},
    };
    for (const Case& c : cases) {
        pwr::test::ScopedEnvironment env;
        for (const auto& [tsc, state] : c.before) {
            env.env().addSystemStateEvent(tsc, state);
        }
        std::vector<uint8_t> payload = c.payload;
        pv_driver_msg message{};
        message.tsc = 9;
        message.payload_len = static_cast<uint16_t>(payload.size());
        message.payload = payload.empty() ? nullptr : payload.data();
        pwr::SystemMetadata system;
        EXPECT_EQ(SystemMetric::instance()->process(system, &message), 0) << c.name;
        EXPECT_EQ(env.env().getSystemStateEvents(), c.after) << c.name;
    }
}

TEST(SystemMetricTest, TheMetricManagerTagWakesTheSystemMetricButNotTheVoidMetric) {
    pwr::test::ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
    env.env().addCondLogTagForDebugLogging("metric-manager");
    std::vector<uint8_t> payload = word(0x00000003);
    pv_driver_msg message{};
    message.tsc = 77;
    message.payload_len = 4;
    message.payload = payload.data();
    pwr::SystemMetadata system;
    SystemMetric::instance()->process(system, &message);
    VOIDMetric::instance()->process(system, &message);
    EXPECT_EQ(
        env.debug().text(),
        "INFO: SystemMetric: msg TSC = 77, cpuidx = 0, sid = -1, plugin ID = 0, metric ID = 0, msg ID = 0, "
        "action = 3, mode = 0\n");
}

class ContinuousProcessingTest : public MetricManagerProcessTest {
  protected:
    int tick(MessageBufferBuilder& messages, bool last) {
        return m_manager.processContinuous(m_writers, messages.buffer(), m_system, m_metadata.records, last);
    }
};

TEST_F(ContinuousProcessingTest, EachPluginIsPreparedBeforeItsFirstMessageAndFinalisedOnTheLastCall) {
    MessageBufferBuilder first;
    first.add(0, 100, 1).add(1, 200, 1);
    EXPECT_EQ(tick(first, false), 0);
    MessageBufferBuilder quiet;
    EXPECT_EQ(tick(quiet, false), 0);
    MessageBufferBuilder second;
    second.add(0, 300, 1);
    EXPECT_EQ(tick(second, false), 0);
    EXPECT_EQ(m_a.calls, (Calls{"metadata 1", "metadata 1", "initReports", "process 100@0", "process 200@1",
                                "process 300@0"}));
    MessageBufferBuilder last;
    EXPECT_EQ(tick(last, true), 0);
    EXPECT_EQ(m_a.calls.back(), "finalizeReports");
    EXPECT_TRUE(m_b.calls.empty());

    // The next collection starts afresh.
    m_a.calls.clear();
    MessageBufferBuilder again;
    again.add(0, 400, 1);
    EXPECT_EQ(tick(again, true), 0);
    EXPECT_EQ(m_a.calls,
              (Calls{"metadata 1", "metadata 1", "initReports", "process 400@0", "finalizeReports"}));
}

TEST_F(ContinuousProcessingTest, ASidWithoutAPluginEndsTheTick) {
    MessageBufferBuilder messages;
    messages.add(0, 100, 1).add(0, 200, 5).add(0, 300, 1);
    EXPECT_EQ(tick(messages, false), -1);
    EXPECT_EQ(m_env.errors().text(), "ERROR: Unrecognized sid 5\n");
    EXPECT_EQ(m_a.processed, (std::vector<uint64_t>{100}));
}

// A collection that failed leaves its plug-ins prepared; the next configuration starts the
// continuous processing afresh.
TEST_F(ContinuousProcessingTest, TheNextConfigurationForgetsAFailedCollection) {
    MessageBufferBuilder failing;
    failing.add(0, 100, 1).add(0, 200, 5);
    EXPECT_EQ(tick(failing, false), -1);
    std::vector<pwr::InputMsg*> messages;
    std::vector<pwr::Metadata*> metadata;
    bool polling = false;
    MetricManager::DryRunNames dryRun;
    m_manager.configureFeatures(messages, metadata, polling, dryRun, {}, {}, m_system, nullptr);
    m_a.calls.clear();
    MessageBufferBuilder next;
    next.add(0, 300, 1);
    EXPECT_EQ(tick(next, true), 0);
    EXPECT_EQ(m_a.calls,
              (Calls{"metadata 1", "metadata 1", "initReports", "process 300@0", "finalizeReports"}));
}

// Every metric plug-in, with messages or not and registered or the generic one, starts a
// run before anything else of the run reaches it: at the configuration of a collection, at
// a post-processing, and at the first tick of a continuous collection (only there).
TEST_F(ContinuousProcessingTest, EveryRunStartsEveryPluginFirst) {
    using Runs = std::vector<std::pair<pwr::RunPhase, std::size_t>>;
    constexpr pwr::RunPhase kCollection = pwr::RunPhase::kCollection;
    constexpr pwr::RunPhase kPostProcessing = pwr::RunPhase::kPostProcessing;
    auto* generic = new TestMetricPlugin("5e0d1a52-0c1f-4a7e-9d64-0a1b2c3d4a03");
    m_manager.setGenericPlugin(generic);

    MessageBufferBuilder recorded;
    recorded.add(0, 100, 1);
    EXPECT_EQ(process(recorded.buffer()), 0);
    EXPECT_EQ(m_a.runs, (Runs{{kPostProcessing, 0}}));
    EXPECT_EQ(m_b.runs, (Runs{{kPostProcessing, 0}}));
    EXPECT_EQ(generic->runs, (Runs{{kPostProcessing, 0}}));

    std::vector<pwr::InputMsg*> messages;
    std::vector<pwr::Metadata*> metadata;
    bool polling = false;
    MetricManager::DryRunNames dryRun;
    m_manager.configureFeatures(messages, metadata, polling, dryRun, {}, {}, m_system, nullptr);
    const std::size_t before = m_a.calls.size();
    EXPECT_EQ(m_a.runs.back(), std::make_pair(kCollection, before));
    EXPECT_EQ(m_b.runs.back().first, kCollection);
    EXPECT_EQ(generic->runs.back().first, kCollection);

    MessageBufferBuilder first;
    first.add(0, 200, 1);
    EXPECT_EQ(tick(first, false), 0);
    MessageBufferBuilder second;
    second.add(0, 300, 1);
    EXPECT_EQ(tick(second, true), 0);
    EXPECT_EQ(m_a.runs, (Runs{{kPostProcessing, 0}, {kCollection, before}, {kCollection, before}}));
    EXPECT_EQ(m_a.calls.at(before), "metadata 1");
    EXPECT_EQ(m_b.runs.size(), 3u);

    // The next continuous collection's first tick starts its run.
    MessageBufferBuilder again;
    again.add(0, 400, 1);
    EXPECT_EQ(tick(again, true), 0);
    EXPECT_EQ(m_a.runs.size(), 4u);
    EXPECT_EQ(generic->runs.size(), 4u);
}

}  // namespace
