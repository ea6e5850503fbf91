// A collection on a machine whose model describes its OS activity: the kernel logger of
// the ETL collector records the groups its keyword enables, the rundown at its stop, and
// Kernel-Power the sleep and the resume; replay turns them into records. And the symbol
// tables start empty for every read of a result.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "buffer/pv_buffer.h"
#include "buffer/pv_extensible_backing_store.h"
#include "config/input_msg.h"
#include "framework/metadata.h"
#include "framework/system_metadata.h"
#include "os/scoped_machine_model.h"
#include "plugins/core/tracing/etl_collector.h"
#include "plugins/core/tracing/event_callbacks.h"
#include "plugins/core/event_log_support.h"
#include "plugins/core/tracing/extra_session.h"
#include "plugins/core/tracing/os_session.h"
#include "plugins/core/results/pvw2_result_file.h"
#include "plugins/core/tracing/symbol_resolver.h"
#include "plugins/core_test_support.h"
#include "support/scoped_directory.h"

namespace {

using Kinds = std::set<std::pair<std::string, int>>;  // event class, opcode

// Each collection test runs the collector against a modelled machine and reads back the log it
// wrote. addMessage queues what to collect, collect() writes one log and fills the metadata list,
// and a reader session replays the log, through routes built from that metadata, into buffers the
// test drains. The routes must therefore be built after the collection and before the replay.
// Routes, buffer targets and replay state live outside the fixture, so the tests have to put them
// back. The last test checks the shared symbol resolver and collects nothing.
std::string className(const pwr::os::Guid& guid) {
    const std::pair<const pwr::os::Guid*, const char*> names[] = {
        {&kPowerEventClass, "Power"},     {&kPerfInfoEventClass, "PerfInfo"}, {&kThreadEventClass, "Thread"},
        {&kProcessEventClass, "Process"}, {&kImageEventClass, "Image"},
    };
    for (const auto& [known, name] : names) {
        if (*known == guid) {
            return name;
        }
    }
    // No expected set holds this name, so a record of an unlisted class makes the comparison fail.
    return "other";
}

// The class and opcode of every record (the event record leads each payload).
Kinds kindsOf(pwr::PVBuffer& buffer) {
    // A set keeps one entry per pair, so the tests check which kinds occur, not how often.
    Kinds kinds;
    for (const auto& record : pwr::test::drainAll(buffer)) {
        pwr::os::EventRecord event;
        EXPECT_GE(record.payload.size(), sizeof(event));
        if (record.payload.size() >= sizeof(event)) {
            std::memcpy(&event, record.payload.data(), sizeof(event));
            kinds.emplace(className(event.eventHeader.providerId), event.eventHeader.eventDescriptor.opcode);
        }
    }
    return kinds;
}

// The first set is taken by value, so the shared constants stay unchanged. For keyword 4 the union
// has 2 + 6 + 8 = 16 kinds.
Kinds with(Kinds a, const Kinds& b) {
    a.insert(b.begin(), b.end());
    return a;
}

const Kinds kPowerIdle = {{"Power", 57}, {"Power", 58}};
// The metric 1 cases expect these whatever the keyword; metric 2 does not, as its routes pass the
// power class alone.
const Kinds kLifetimes = {{"Process", 1}, {"Process", 2}, {"Thread", 1},
                          {"Thread", 2},  {"Image", 10},  {"Image", 2}};
const Kinds kWakeups = {{"PerfInfo", 66}, {"PerfInfo", 67}, {"PerfInfo", 68}, {"PerfInfo", 69},
                        {"PerfInfo", 79}, {"PerfInfo", 81}, {"PerfInfo", 91}, {"Thread", 36}};
// Expected in the second buffer alone: none of the sets for the first one holds opcode 3.
const Kinds kRundown = {{"Process", 3}, {"Thread", 3}, {"Image", 3}};

class KernelActivityTest : public ::testing::Test {
  protected:
    KernelActivityTest()
        : m_model(pwr::test::fixtureMachine("os_activity.json")),
          m_env(PW_LOG_LEVEL_WARNING),
          m_dir("kernel-activity") {
        m_system = pwr::test::machineWithThreads(2);
        m_env.env().setPavritDirectory(pwr::test::binDir() + "/");
    }
    ~KernelActivityTest() override {
        for (pwr::Metadata* record : m_metadata) {
            delete record;
        }
        for (pwr::InputMsg* message : m_messages) {
            delete message;
        }
        // This state is held outside the fixture and would otherwise carry over into the next
        // test.
        clearExtraRoutes();
        clearKernelReplayState();
    }

    void addMessage(int plugin, int metric, int msg, const std::string& provider, uint32_t keyword,
                    std::vector<std::string> ids = {}) {
        auto* message = new pwr::InputMsg("etw", plugin, metric, msg);
        auto* operation = new ETLOperation();
        operation->set("PROVIDER-NAME", provider);
        operation->set("PROVIDER-KEYWORD", std::to_string(keyword));
        for (const std::string& id : ids) {
            // The same key is set once per id. The Kernel-Power test passes 42 and 37 and expects
            // both events, so a later id must not replace an earlier one.
            operation->set("PROVIDER-EVENTID", id);
        }
        message->addOperation(operation);
        m_messages.push_back(message);
    }

    // A collection that lasts past the model's sleep (5 ms to 10 ms).
    void collect() {
        EtlCollector collector;
        // The expected result is 1 here, but 0 for beginCollection and endCollection.
        ASSERT_EQ(collector.configureCollector(m_messages, m_system, m_metadata, m_dir.path() + "/", path(),
                                               false, {}, {}, 0),
                  1)
            << m_env.debug().text();
        ASSERT_EQ(collector.beginCollection(), 0) << m_env.debug().text();
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        ASSERT_EQ(collector.endCollection(), 0) << m_env.debug().text();
    }
    // The cases of a loop share this one file, so each pass has to replay its log before the next
    // collection starts.
    std::string path() const { return m_dir.path() + "/out.etl"; }

    pwr::test::ScopedMachineModel m_model;
    pwr::test::ScopedEnvironment m_env;
    pwr::test::ScopedWorkingDirectory m_dir;
    pwr::SystemMetadata m_system;
    std::vector<pwr::InputMsg*> m_messages;
    std::vector<pwr::Metadata*> m_metadata;
};

TEST_F(KernelActivityTest, TheKernelLoggerRecordsTheGroupsItsKeywordEnablesAndTheRundownAtItsStop) {
    // A constructor cannot use ASSERT to end the test, so the model's loading is checked here,
    // before anything depends on it.
    ASSERT_TRUE(m_model.loaded()) << pwr::os::machineModelError();
    struct Case {
        uint32_t keyword;
        int metric;  // 1 routes every class, 2 the power class with frequency changes
        Kinds records;
        Kinds rundown;
        // The start records as one string: "6.1 " for plug-in 6, metric 1, then each key=value
        // with a space after it, the last one included. Empty means that no start record is
        // expected.
        std::string startValues;
    };
    const std::vector<Case> cases = {
        // Every kernel logger of a collection records processes, threads and images.
        {2, 1, with(kPowerIdle, kLifetimes), kRundown, "6.1 THREAD-INIT-CSTATE:0=2 THREAD-INIT-CSTATE:1=1 "},
        {4, 1, with(with(kPowerIdle, kLifetimes), kWakeups), kRundown,
         "6.1 THREAD-INIT-CSTATE:0=2 THREAD-INIT-CSTATE:1=1 "},
        // Keyword 0 leaves the kernel logger with what every collection's has.
        {0, 1, kLifetimes, kRundown, ""},
        // Without idle events the first context switch of a processor says it ran.
        {1, 1, with(kLifetimes, kWakeups), kRundown, "6.1 THREAD-INIT-CSTATE:0=0 THREAD-INIT-CSTATE:1=0 "},
        {2,
         2,
         with(kPowerIdle, {{"Power", 51}}),
         {},
         "6.2 THREAD-INIT-CSTATE:0=2 THREAD-INIT-CSTATE:1=1 THREAD-INIT-PSTATE:0=2800 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("keyword " + std::to_string(c.keyword) + ", metric " + std::to_string(c.metric));
        for (pwr::InputMsg* message : m_messages) {
            delete message;
        }
        // Emptying the list keeps the destructor from deleting the messages again and the next
        // collection from being configured with them.
        m_messages.clear();
        for (pwr::Metadata* record : m_metadata) {
            delete record;
        }
        m_metadata.clear();
        addMessage(6, c.metric, 2, "NT Kernel Logger", c.keyword);
        collect();

        pwr::PVBuffer records(new pwr::PVExtensibleBackingStore(), 1);
        pwr::PVBuffer rundown(new pwr::PVExtensibleBackingStore(), 1);
        OsSession reader(path(), &records, &rundown, 2);
        setOsCollectionRange(1, UINT64_MAX);
        // The metric decides what is routed: keyword 2 gives 8 kinds of record with metric 1, but
        // only three power kinds with metric 2.
        buildKernelRoutes(m_metadata);
        std::vector<pwr::Metadata*> startValues;
        ASSERT_TRUE(processOsSessionLog(reader, startValues)) << m_env.debug().text();
        // Both buffers are locals of this pass, so the session targets must not keep pointing at
        // them.
        setOsSessionTargets(nullptr, nullptr);
        // Rundown records carry the time of the log's first event, here a routed one.
        uint64_t first = UINT64_MAX;
        for (const auto& record : pwr::test::drainAll(records)) {
            first = std::min(first, record.tsc);
        }
        for (const auto& record : pwr::test::drainAll(rundown)) {
            EXPECT_EQ(record.tsc, first);
        }
        // The records were already drained above for their times, so this relies on drainAll
        // leaving them readable.
        EXPECT_EQ(kindsOf(records), c.records);
        EXPECT_EQ(kindsOf(rundown), c.rundown);
        std::string values;
        for (pwr::Metadata* record : startValues) {
            auto* metric = static_cast<pwr::MetricMetadata*>(record);
            values +=
                std::to_string(metric->getPluginID()) + "." + std::to_string(metric->getMetricID()) + " ";
            // The text comparison also fixes the order of the values, not just their content.
            for (const auto& [key, value] : metric->getValues()) {
                values += key + "=" + value + " ";
            }
            delete record;
        }
        EXPECT_EQ(values, c.startValues);
    }
}

TEST_F(KernelActivityTest, KernelPowerWritesTheSleepAndTheResume) {
    ASSERT_TRUE(m_model.loaded()) << pwr::os::machineModelError();
    addMessage(3, 1, 4, "Microsoft-Windows-Kernel-Power", 0, {"42", "37"});
    addMessage(6, 2, 2, "NT Kernel Logger", 2);
    collect();

    pwr::PVBuffer records(new pwr::PVExtensibleBackingStore(), 1);
    ExtraSession reader(path(), &records);
    setExtraStopTimestamp(0);
    buildExtraRoutes(m_metadata);
    ASSERT_TRUE(reader.postProcessLog()) << m_env.debug().text();
    setExtraSessionTarget(nullptr);
    std::vector<std::pair<int, uint64_t>> events;  // id, timestamp
    for (const auto& record : pwr::test::drainAll(records)) {
        pwr::os::EventRecord event;
        ASSERT_GE(record.payload.size(), sizeof(event));
        std::memcpy(&event, record.payload.data(), sizeof(event));
        events.emplace_back(event.eventHeader.eventDescriptor.id, record.tsc);
    }
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].first, 42);
    EXPECT_EQ(events[1].first, 37);
    // The difference is unsigned, so a resume stamped before the sleep would wrap to a huge number
    // and fail too.
    EXPECT_EQ(events[1].second - events[0].second, 50'000u);  // 5 ms at 10 MHz
    // The replay records the sleep state (S3) and the return to S0.
    using States = std::map<uint64_t, uint32_t>;
    // The stored value is the sleep state's number plus one, so S3 is 4 and S0 is 1. Comparing
    // whole maps also rules out any further state event.
    EXPECT_EQ(m_env.env().getSystemStateEvents(), (States{{events[0].second, 4}, {events[1].second, 1}}));
}

TEST(SymbolTables, EveryReadOfAResultStartsFromEmptyTables) {
    pwr::test::ScopedEnvironment env(PW_LOG_LEVEL_ERROR);
    SymbolResolver& resolver = SymbolResolver::instance();
    // The key is the module's base and the second value its end, so 0x1800 lies inside. The entry
    // belongs to process 0, yet process 4 resolves through it.
    resolver.modules(0)[0x1000] = {"\\a.sys", 0x2000};
    ASSERT_EQ(resolver.resolve(4, 0x1800).rfind("a.sys!", 0), 0u);
    pwr::SystemMetadata system;
    std::vector<pwr::Metadata*> metadata;
    pwr::PVBuffer buffer;
    PVW2ResultFile result;
    // The file does not exist and the result is ignored: the tables have to be emptied even when
    // the read fails.
    result.readResultFile("/nonexistent/run.etl", 0, system, metadata, buffer);
    EXPECT_TRUE(resolver.modules(0).empty());
    // The same address was named above, so this also shows that its cached symbol is gone.
    EXPECT_EQ(resolver.resolve(4, 0x1800), "\"Unknown\"!0x0000000000001800");
}

}  // namespace
