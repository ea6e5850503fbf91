#include "framework/plugin_environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <vector>

#include "os/dynlib.h"
#include "support/test_support.h"

namespace {

struct ResetCase {
    const char* name;
    uint64_t previous;  // 0: the kind was not seen before
    uint64_t now;
    bool expectReset;
    uint64_t expectState;
};

void PrintTo(const ResetCase& c, std::ostream* os) {
    *os << c.name;
}

class ResetDetectionTest : public ::testing::TestWithParam<ResetCase> {};

TEST_P(ResetDetectionTest, AgainstSleepInterval) {
    const ResetCase c = GetParam();
    PluginEnvironment env;
    env.addSystemStateEvent(100, 4);
    env.addSystemStateEvent(200, 1);
    const id_config_t id{1, 2, 3};
    if (c.previous != 0) {
        EXPECT_FALSE(env.checkAndRecordReset(id, c.previous));
    }
    EXPECT_EQ(env.checkAndRecordReset(id, c.now), c.expectReset) << c.name;
    EXPECT_EQ(env.isSystemReset(1, 2, 3, c.now), c.expectState) << c.name;
    EXPECT_EQ(env.isSystemReset(1, 2, 3, c.now + 1), 0u);
    EXPECT_EQ(env.checkResetOccurred(), c.expectReset);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResetDetectionTest,
    ::testing::Values(ResetCase{"first message inside sleep is never a reset", 0, 150, false, 0},
                      ResetCase{"message inside sleep", 50, 150, true, 4},
                      ResetCase{"pending event at previous timestamp", 100, 300, true, 1},
                      ResetCase{"pending event at current timestamp", 60, 100, true, 1},
                      ResetCase{"no event between", 250, 300, false, 0},
                      ResetCase{"at event timestamp the state before applies", 20, 30, false, 0}));

// A plug-in asks whether the run's time holds a sleep: also a slice that begins in the sleep,
// where no message follows a sleep that began since its previous one.
TEST(PluginEnvironmentTest, ARunWhoseTimeHoldsASleepHasOneWithoutAResetMarked) {
    struct Case {
        const char* name;
        uint64_t start;
        uint64_t stop;
        bool slept;
    } cases[] = {
        {"no run span", 0, 0, false},
        {"a slice beginning in the sleep", 150, 400, true},
        {"a slice inside the sleep", 120, 180, true},
        {"a slice after the sleep", 200, 400, false},
        {"a slice before the sleep", 20, 100, false},
    };
    for (const Case& c : cases) {
        PluginEnvironment env;
        env.addSystemStateEvent(100, 4);
        env.addSystemStateEvent(200, 1);
        env.setRunSpan(c.start, c.stop);
        EXPECT_FALSE(env.checkAndRecordReset(id_config_t{1, 2, 3}, 250)) << c.name;
        EXPECT_FALSE(env.hasResetRecords()) << c.name;
        EXPECT_EQ(env.checkResetOccurred(), c.slept) << c.name;
    }
}

// Many messages, whose ids differ in one of their three bytes, each keep their own latest
// timestamp: one seen before a sleep is a reset after it, one seen after the sleep is not.
TEST(PluginEnvironmentTest, ResetDetectionKeepsTheLatestTimestampOfEveryMessage) {
    PluginEnvironment env;
    env.addSystemStateEvent(100, 4);
    env.addSystemStateEvent(200, 1);
    std::vector<id_config_t> ids;
    for (int plugin = 0; plugin < 256; plugin += 51) {
        for (int metric = 0; metric < 10; ++metric) {
            for (int message = 0; message < 10; ++message) {
                ids.push_back(id_config_t{static_cast<uint8_t>(plugin), static_cast<uint8_t>(metric),
                                          static_cast<uint8_t>(message)});
            }
        }
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_FALSE(env.checkAndRecordReset(ids[i], i % 2 == 0 ? 50 : 250));
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const id_config_t& id = ids[i];
        EXPECT_EQ(env.checkAndRecordReset(id, 300), i % 2 == 0) << i;
        EXPECT_EQ(env.isSystemReset(id.pluginId, id.metricId, id.messageId, 300), i % 2 == 0 ? 1u : 0u) << i;
    }
}

// The latest timestamps recorded while there are no state events yet (the ids of the
// previous message again, ids seen before, new ids that make the table grow) are those
// later state events are checked against: only a message last seen before the sleep is a
// reset after it.
TEST(PluginEnvironmentTest, LatestTimestampsRecordedBeforeAnyStateEventSurviveTheTableGrowing) {
    struct Case {
        const char* name;
        int newIdsBetween;  // distinct new ids recorded between the last two of the message
        uint64_t last;      // the message's last timestamp before the state events
        bool expectReset;
    };
    const Case cases[] = {
        {"again at once, before the sleep", 0, 60, true},
        {"again at once, after the sleep", 0, 250, false},
        {"after a few other ids, before the sleep", 3, 60, true},
        {"after a few other ids, after the sleep", 3, 250, false},
        {"after the table grew, before the sleep", 100, 60, true},
        {"after the table grew, after the sleep", 100, 250, false},
        {"after the table grew twice, after the sleep", 300, 250, false},
    };
    for (const Case& c : cases) {
        PluginEnvironment env;
        const id_config_t id{7, 1, 2};
        EXPECT_FALSE(env.checkAndRecordReset(id, 40)) << c.name;
        EXPECT_FALSE(env.checkAndRecordReset(id, 50)) << c.name;
        for (int i = 0; i < c.newIdsBetween; ++i) {
            const id_config_t other{static_cast<uint8_t>(8 + i / 100), static_cast<uint8_t>(i % 100), 2};
            EXPECT_FALSE(env.checkAndRecordReset(other, 55)) << c.name;
        }
        EXPECT_FALSE(env.checkAndRecordReset(id, c.last)) << c.name;
        env.addSystemStateEvent(100, 4);
        env.addSystemStateEvent(200, 1);
        EXPECT_EQ(env.checkAndRecordReset(id, 300), c.expectReset) << c.name;
        EXPECT_EQ(env.isSystemReset(7, 1, 2, 300), c.expectReset ? 1u : 0u) << c.name;
    }
}

// Messages in time order meet the state events without a search, and the processing pass
// finds their resets without one: both answer as the state events and the reset records say.
// Random sleeps (some arriving while the messages are checked, as the system metric adds them)
// and messages of a few kinds, against the rule worked out from the events themselves; then
// every message asked about, in order and out of it.
TEST(PluginEnvironmentTest, ResetsOfMessagesInTimeOrderAreThoseTheStateEventsGive) {
    std::srand(93);
    for (int round = 0; round < 200; ++round) {
        PluginEnvironment env;
        std::map<uint64_t, uint32_t> events;
        const auto addEvent = [&](uint64_t at) {
            const uint32_t states[] = {0, 1, 1, 4, 5};
            const uint32_t state = states[std::rand() % 5];
            env.addSystemStateEvent(at, state);
            events[at] = state;
        };
        for (int i = std::rand() % 6; i > 0; --i) {
            addEvent(static_cast<uint64_t>(1 + std::rand() % 400));
        }
        // The rule: a message after an earlier one of its kind is a reset when a state event
        // lies between them (both ends included) or the machine sleeps when it is stamped.
        const auto expected = [&events](uint64_t latest, uint64_t at) -> uint32_t {
            auto next = events.lower_bound(at);
            const uint32_t state = next == events.begin() ? 1 : std::prev(next)->second;
            const auto pending = events.lower_bound(latest);
            if ((pending != events.end() && pending->first <= at) || state == 4 || state == 5) {
                return state;
            }
            return UINT32_MAX;
        };
        std::map<uint32_t, uint64_t> latest;
        std::map<std::pair<uint32_t, uint64_t>, uint32_t> resets;
        std::vector<std::pair<uint32_t, uint64_t>> messages;
        uint64_t at = 1;
        for (int i = 0; i < 150; ++i) {
            at += static_cast<uint64_t>(std::rand() % 5);
            if (std::rand() % 40 == 0) {
                addEvent(at + static_cast<uint64_t>(std::rand() % 30));
            }
            const uint32_t kind = static_cast<uint32_t>(std::rand() % 3);
            const id_config_t id{static_cast<uint8_t>(kind + 1), 2, static_cast<uint8_t>(kind)};
            uint32_t want = UINT32_MAX;
            const bool seen = latest.count(kind) != 0;
            if (seen && !events.empty()) {
                want = expected(latest[kind], at);
            }
            const bool reset = env.checkAndRecordReset(id, at);
            ASSERT_EQ(reset, want != UINT32_MAX) << "round " << round << " message " << i << " at " << at;
            if (reset) {
                resets[{kind, at}] = want;
            }
            latest[kind] = at;
            messages.emplace_back(kind, at);
        }
        const auto check = [&](const std::pair<uint32_t, uint64_t>& message) {
            const auto found = resets.find(message);
            const uint64_t want = found != resets.end() ? found->second : 0;
            const uint8_t kind = static_cast<uint8_t>(message.first);
            ASSERT_EQ(env.isSystemReset(static_cast<uint8_t>(kind + 1), 2, kind, message.second), want)
                << "round " << round << " kind " << message.first << " at " << message.second;
        };
        for (const auto& message : messages) {
            check(message);
        }
        for (int i = 0; i < 100; ++i) {
            check(messages[static_cast<std::size_t>(std::rand()) % messages.size()]);
        }
    }
}

// The answers stay those of the rule while the answers given so far go stale: the processing
// pass's questions come between the checks (a reset recorded after a question, a sleep added
// after a check), the ids take any byte (as the header's word gives them, and as three ids),
// and the events may all be forgotten, as a new post-processing forgets them.
TEST(PluginEnvironmentTest, ResetAnswersFollowEventsAndResetsAddedBetweenQuestions) {
    std::srand(9302);
    for (int round = 0; round < 150; ++round) {
        PluginEnvironment env;
        std::map<uint64_t, uint32_t> events;
        std::map<uint32_t, uint64_t> latest;
        std::map<std::pair<uint32_t, uint64_t>, uint32_t> resets;
        std::vector<std::pair<uint32_t, uint64_t>> checked;
        // Kinds with any byte in each id, a few of them met often.
        std::vector<uint32_t> kinds;
        for (int i = 0; i < 2 + std::rand() % 40; ++i) {
            kinds.push_back(static_cast<uint32_t>(std::rand()) & 0xFFFFFFu);
        }
        kinds.push_back(0xFFFFFFu);
        kinds.push_back(0);
        const auto idOf = [](uint32_t kind) {
            return id_config_t{static_cast<uint8_t>(kind), static_cast<uint8_t>(kind >> 8),
                               static_cast<uint8_t>(kind >> 16)};
        };
        const auto ask = [&](const std::pair<uint32_t, uint64_t>& message) {
            const auto found = resets.find(message);
            const uint64_t want = found != resets.end() ? found->second : 0;
            const id_config_t id = idOf(message.first);
            ASSERT_EQ(env.isSystemReset(id.pluginId, id.metricId, id.messageId, message.second), want)
                << "round " << round << " kind " << message.first << " at " << message.second;
        };
        uint64_t at = 1;
        uint32_t kind = kinds[0];
        for (int i = 0; i < 400; ++i) {
            at += static_cast<uint64_t>(std::rand() % 4);
            if (std::rand() % 30 == 0) {
                const uint32_t states[] = {0, 1, 1, 4, 5};
                const uint64_t when = at + static_cast<uint64_t>(std::rand() % 40);
                events[when] = states[std::rand() % 5];
                env.addSystemStateEvent(when, events[when]);
            }
            if (std::rand() % 150 == 0) {
                // A new post-processing: no event, no reset; the latest times stay.
                env.clearSystemStateEvents();
                events.clear();
                resets.clear();
            }
            // Messages of one kind come in runs.
            if (std::rand() % 4 == 0) {
                kind = kinds[static_cast<std::size_t>(std::rand()) % kinds.size()];
            }
            uint32_t want = UINT32_MAX;
            if (latest.count(kind) != 0 && !events.empty()) {
                const auto next = events.lower_bound(at);
                const uint32_t state = next == events.begin() ? 1 : std::prev(next)->second;
                const auto pending = events.lower_bound(latest[kind]);
                if ((pending != events.end() && pending->first <= at) || state == 4 || state == 5) {
                    want = state;
                }
            }
            const bool reset = std::rand() % 2 == 0 ? env.checkAndRecordReset(idOf(kind), at)
                                                    : env.checkAndRecordResetOfIds(kind, at);
            ASSERT_EQ(reset, want != UINT32_MAX) << "round " << round << " message " << i << " at " << at;
            if (reset) {
                resets[{kind, at}] = want;
            }
            latest[kind] = at;
            checked.emplace_back(kind, at);
            if (std::rand() % 3 == 0) {
                ask(checked[static_cast<std::size_t>(std::rand()) % checked.size()]);
                ask(checked.back());
                ask({kind, at + 1});
            }
        }
        for (const auto& message : checked) {
            ask(message);
        }
    }
}

TEST(PluginEnvironmentTest, LastResetEvent) {
    PluginEnvironment env;
    EXPECT_EQ(env.getLastResetEvent(10), std::make_pair(uint64_t{0}, uint64_t{0}));
    env.addSystemStateEvent(100, 4);
    env.addSystemStateEvent(200, 1);
    EXPECT_EQ(env.getLastResetEvent(150), std::make_pair(uint64_t{100}, uint64_t{200}));
    EXPECT_EQ(env.getLastResetEvent(300), std::make_pair(uint64_t{100}, uint64_t{200}));
    PluginEnvironment single;
    single.addSystemStateEvent(100, 1);
    EXPECT_EQ(single.getLastResetEvent(150), std::make_pair(uint64_t{0}, uint64_t{0}));
    env.removeLastSystemStateEvent();
    EXPECT_EQ(env.getSystemStateEvents().size(), 1u);
}

TEST(PluginEnvironmentTest, PmtRegistry) {
    PluginEnvironment env;
    _pv_aggregator_info a{0x1000, 0xAB, 64, 7, 1, 3};
    _pv_aggregator_info b{0x2000, 0xAB, 64, 8, 1, 5};
    env.addLoadedPMT(a);
    env.addLoadedPMT(b);
    env.addPMTPlatformGUID("MTL", 0xAB);
    EXPECT_EQ(env.getLoadedPMTCollectionType(0xAB), 3);
    EXPECT_EQ(env.getLoadedPMTNumberEndpoints("MTL"), 2);
    EXPECT_EQ(env.getLoadedPMTNumberEndpoints(0xCD), 0);
    EXPECT_EQ(env.getPMTPlatformGUID(uint16_t{8}), 0xABu);
    EXPECT_EQ(env.getLoadedPMTEndpoint(8).startAddress, 0x2000u);
    const _pv_aggregator_info zero = env.getLoadedPMTEndpoint(99);
    const char zeros[22] = {};
    EXPECT_EQ(std::memcmp(&zero, zeros, sizeof(zero)), 0);
    EXPECT_EQ(env.getPMTPlatformName(0xAB), "MTL");

    auto* parser = reinterpret_cast<XMLParser*>(0x1234);
    env.setPMTXMLParser(0xAB, parser);
    EXPECT_EQ(env.getPMTXMLParser(0xAB), parser);
    env.setPMTEmulatedGUID(0xAB, 0xEF);
    EXPECT_EQ(env.getPMTXMLParser(0xAB), nullptr);  // the emulated GUID has no parser
    env.setPMTXMLParser(0xCD, nullptr);
    EXPECT_EQ(env.getPMTXMLParser(0xCD), nullptr);

    // A parser being deleted withdraws every registration of itself.
    env.setPMTXMLParser(0xEF, parser);
    env.setPMTXMLParser(0x12, parser);
    env.removePMTXMLParser(parser);
    EXPECT_EQ(env.getPMTXMLParser(0xAB), nullptr);
    EXPECT_EQ(env.getPMTXMLParser(0x12), nullptr);
}

TEST(PluginEnvironmentTest, CopyIsDeepForContainersAndSharesPointers) {
    PluginEnvironment env;
    pwr::NullLogger logger;
    env.setDebugLogger(&logger);
    env.insertMetricSwitch("cpu-cstate");
    PluginEnvironment copy(env);
    copy.insertMetricSwitch("gfx");
    EXPECT_TRUE(copy.hasMetricSwitch("cpu-cstate"));
    EXPECT_FALSE(env.hasMetricSwitch("gfx"));
    EXPECT_EQ(copy.getDebugLogger(), &logger);
    EXPECT_EQ(env.getPavritDrvHandle(), PluginEnvironment::kInvalidHandle);
}

TEST(PluginEnvironmentTest, PavritDirectoryIsTheLibraryDirectory) {
    PluginEnvironment env;
    env.setPavritDirectory();
    EXPECT_EQ(env.getPavritDirectory(), pwr::test::binDir() + "/");
}

TEST(PluginEnvironmentTest, NivmorWithoutLibraryFailsQuietly) {
    pwr::test::ScopedEnvironment scope(PW_LOG_LEVEL_INFO);
    EXPECT_FALSE(scope.env().configureNivmor());
    EXPECT_FALSE(scope.env().startNivmor());
    scope.env().setNivmorConfigFileName("cfg");
    EXPECT_FALSE(scope.env().startNivmor());
    EXPECT_NE(scope.debug().text().find("NIVMOR_Start_Collection function"), std::string::npos);
}

struct FakeNivmor {
    pwr::os::ModuleHandle module = pwr::os::loadLibrary(FAKE_NIVMOR_PATH);
    void setStatus(uint32_t config, int run) {
        reinterpret_cast<void (*)(uint32_t, int)>(pwr::os::getProcAddress(module, "FakeNivmor_SetStatus"))(
            config, run);
    }
    int starts() {
        return reinterpret_cast<int (*)()>(pwr::os::getProcAddress(module, "FakeNivmor_Starts"))();
    }
};

TEST(PluginEnvironmentTest, NivmorFailedConfigurationStopsLaterStarts) {
    pwr::test::ScopedEnvironment scope(PW_LOG_LEVEL_ERROR);
    scope.env().addCondLogTagForDebugLogging("nivmor");
    FakeNivmor lib;
    ASSERT_NE(lib.module, nullptr) << pwr::os::loadError();
    lib.setStatus(7, 0);
    scope.env().setNivmorDllHandle(lib.module);
    scope.env().setNivmorConfigFileName("bw.cfg");
    EXPECT_FALSE(scope.env().configureNivmor());
    EXPECT_EQ(scope.errors().text(), "ERROR: System not configured to allow access to bandwidth data.\n");
    EXPECT_EQ(scope.debug().text(), "WARNING: NIVMOR configuration error: counters locked by firmware.\n");
    EXPECT_FALSE(scope.env().startNivmor());
    EXPECT_EQ(lib.starts(), 0);
    pwr::os::freeLibrary(lib.module);
}

TEST(PluginEnvironmentTest, NivmorStartStopAndHandleClearedAfterUnload) {
    pwr::test::ScopedEnvironment scope(PW_LOG_LEVEL_WARNING);
    FakeNivmor lib;
    ASSERT_NE(lib.module, nullptr);
    pwr::os::ModuleHandle extra = pwr::os::loadLibrary(FAKE_NIVMOR_PATH);  // keeps the module mapped
    lib.setStatus(0, 0);
    scope.env().setNivmorDllHandle(lib.module);
    scope.env().setNivmorConfigFileName("bw.cfg");
    EXPECT_TRUE(scope.env().configureNivmor());
    uint32_t major = 0, minor = 0, revision = 0;
    EXPECT_TRUE(scope.env().getNivmorVersion(&major, &minor, &revision));
    EXPECT_EQ(major * 100 + minor * 10 + revision, 271u);
    EXPECT_TRUE(scope.env().startNivmor());
    EXPECT_EQ(lib.starts(), 1);
    EXPECT_TRUE(scope.env().stopNivmor());
    // The library was unloaded by the stop: a second start must not call into it.
    EXPECT_FALSE(scope.env().startNivmor());
    EXPECT_EQ(lib.starts(), 1);
    EXPECT_NE(scope.debug().text().find("NIVMOR_Start_Collection function"), std::string::npos);
    pwr::os::freeLibrary(extra);
}

}  // namespace
