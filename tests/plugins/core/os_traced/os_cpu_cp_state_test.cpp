// The OS C-state and P-state plug-in in one process: its metadata, the ACPI mapping, the
// node roll-up, the samples of C-states, P-states and wakeups, sleeps, events it cannot
// use, and runs one after another.
#include <gtest/gtest.h>

#include <algorithm>

#include "plugins/core/os_traced/os_traced_test_support.h"
#include "runtime/process_manager.h"

// The tests live in pwr::test rather than importing it, so that its names stay out of the
// other sources compiled in the same batch.
namespace pwr::test {

namespace {

TEST_F(OsTracedTest, MwaitHintValuesGiveTheTableOrAreRefused) {
    struct Case {
        std::string key;
        std::string value;
        int result;
        int mask;
        int hint;
        int cstate;
        std::string name;
    };
    const Case cases[] = {
        {"MWAIT-HINT_0x20", "0xF0:6", 0, 0xF0, 0x20, 6, "C6"},
        {"MWAIT-HINT_0x00", "0xF0:1:C1E", 0, 0xF0, 0x00, 1, "C1E"},
        {"MWAIT-HINT_60", "F0:10", 0, 0xF0, 60, 10, "C10"},
        {"MWAIT-HINT_0x20", "0xF0", 1, 0, 0, 0, ""},
        {"MWAIT-HINT_0x20", "", 1, 0, 0, 0, ""},
        {"MWAIT-HINT_0x20", ":::", 1, 0, 0, 0, ""},
        {"MWAIT-HINT_zz", "0xF0:x", 0, 0xF0, 0, 0, "Cx"},
    };
    for (const Case& c : cases) {
        OsCpuCPState::Impl impl(1);
        EXPECT_EQ(impl.processMetadata(record({{c.key, c.value}}).get()), c.result) << c.key << "=" << c.value;
        if (c.result != 0) {
            EXPECT_TRUE(impl.mwaitHintTable().empty()) << c.value;
            continue;
        }
        ASSERT_EQ(impl.mwaitHintTable().size(), 1u) << c.value;
        const auto& [key, entry] = *impl.mwaitHintTable().begin();
        EXPECT_EQ(key, std::make_pair(c.mask, c.hint)) << c.value;
        EXPECT_EQ(entry.cstate, c.cstate) << c.value;
        EXPECT_EQ(entry.name, c.name) << c.value;
    }
    EXPECT_NE(logged().find("WARNING: MWAIT-HINT value the config missing state info.\n"), std::string::npos);
}

TEST_F(OsTracedTest, AcpiEntriesMapThroughTheHintTable) {
    OsCpuCPState::Impl impl(1);
    ASSERT_EQ(impl.processMetadata(record({{"MWAIT-HINT_0x20", "0xF0:6"}}).get()), 0);
    ASSERT_EQ(impl.processMetadata(record({{"MWAIT-HINT_0x00", "0xF0:1:C1E"}}).get()), 0);
    ASSERT_EQ(impl.processMetadata(record({{"ACPI-CSTATE-INFO", " 2 33 1 0 150 0"},
                                           {"ACPI-CSTATE-INFO", " 1 0 0 0 3 900"},
                                           {"ACPI-CSTATE-INFO", " 7 33 0 0 1 1"},
                                           {"ACPI-CSTATE-INFO", " 3 128 0 0 1 1"}})
                                       .get()),
              0);
    EXPECT_EQ(impl.acpiToCState(), (std::array<int, 4>{0, 1, 6, -1}));
    const auto& info = impl.cstateInfo();
    EXPECT_EQ(info.at(6).name, "C6");
    EXPECT_EQ(info.at(6).latencyUs, 1) << "the entry of index 7 still updates C6";
    EXPECT_EQ(info.at(6).mwaitHint, 33);
    EXPECT_EQ(info.at(6).powerMw, 1);
    EXPECT_EQ(info.at(1).name, "C1E");
    EXPECT_EQ(info.at(1).powerMw, 900);
    EXPECT_EQ(info.at(0).name, "C0");
    EXPECT_NE(logged().find("WARNING: Invalid ACPI C state index C7 recognized and ignored.\n"), std::string::npos);

    // A zero never overwrites; a later record of THREAD-INIT keys maps C1 again as "C1".
    OsCpuCPState::Impl second(1);
    second.processMetadata(record({{"MWAIT-HINT_0x20", "0xF0:6"}}).get());
    second.processMetadata(record({{"ACPI-CSTATE-INFO", " 2 33 1 0 150 0"}}).get());
    EXPECT_EQ(second.cstateInfo().at(6).latencyUs, 150);
    EXPECT_EQ(second.cstateInfo().at(6).powerMw, 0);
    second.processMetadata(record({{"THREAD-INIT-CSTATE:0", "1"}}).get());
    EXPECT_EQ(second.acpiToCState()[1], 1);
    EXPECT_EQ(second.cstateInfo().at(1).name, "C1");
    EXPECT_EQ(second.threadInitCState().at(0), 1);
}

TEST_F(OsTracedTest, MalformedAcpiValuesMapNothingOrTheWordsTheyHold) {
    struct Case {
        std::string value;
        std::array<int, 4> mapping;
    };
    // The hint record maps ACPI C0 and, without ACPI entries of its own, ACPI C1 to C1.
    const Case cases[] = {
        {"", {0, 1, -1, -1}},  // hint 0 matches no entry
        {"abc def", {0, 1, -1, -1}},
        {" 2", {0, 1, -1, -1}},
        {" 2 33", {0, 1, 6, -1}},
        {" 4294967295 33 0 0 0 0", {0, 1, -1, -1}},  // no ACPI index
        {" -1 33", {0, 1, -1, -1}},
        {" 3 32 1 2 3 4 5 6 7", {0, 1, -1, 6}},  // words past the sixth are not read
    };
    for (const Case& c : cases) {
        OsCpuCPState::Impl impl(1);
        impl.processMetadata(record({{"MWAIT-HINT_0x20", "0xF0:6"}}).get());
        EXPECT_EQ(impl.processMetadata(record({{"ACPI-CSTATE-INFO", c.value}}).get()), 0) << c.value;
        EXPECT_EQ(impl.acpiToCState(), c.mapping) << "'" << c.value << "'";
    }
}

TEST_F(OsTracedTest, TwoMappingsOfOneAcpiStateKeepTheDeepest) {
    for (const bool sixFirst : {false, true}) {
        OsCpuCPState::Impl impl(1);
        impl.processMetadata(record({{"MWAIT-HINT_0x20", "0xF0:6"}}).get());
        impl.processMetadata(record({{"MWAIT-HINT_0x10", "0xF0:3"}}).get());
        const std::string three = " 2 16 0 0 0 0", six = " 2 32 0 0 0 0";
        impl.processMetadata(
            record({{"ACPI-CSTATE-INFO", sixFirst ? six : three}, {"ACPI-CSTATE-INFO", sixFirst ? three : six}})
                .get());
        EXPECT_EQ(impl.acpiToCState()[2], 6) << sixFirst;
    }
    EXPECT_NE(logged().find("WARNING: Multiple ACPI C2 mapping recognized"), std::string::npos);
}

TEST_F(OsTracedTest, SlotsWithoutMetadataWarnOfAnInvalidInstance) {
    EXPECT_EQ(plugin.initReports(nullptr, metadata), 1);
    EXPECT_EQ(plugin.finalizeReports(), 1);
    EXPECT_NE(logged().find("WARNING: OsCpuCPState::initReports Invalid instance. Metadata may be missing or "
                            "corrupted.\n"),
              std::string::npos);
    std::vector<pwr::InputMsg*> messages;
    std::vector<pwr::Metadata*> stored;
    EXPECT_EQ(plugin.initializeCollection(messages, stored, "os-cpu-fancy", {}, metadata), 1);
    EXPECT_TRUE(stored.empty());
    // The P-state feature says only that it was collected.
    EXPECT_EQ(plugin.initializeCollection(messages, stored, "os-cpu-pstate", {}, metadata), 0);
    ASSERT_EQ(stored.size(), 1u);
    const auto* mark = dynamic_cast<pwr::MetricMetadata*>(stored.front());
    ASSERT_NE(mark, nullptr);
    EXPECT_EQ(mark->getMetricID(), 2);
    EXPECT_EQ(mark->getValues(), (pwr::MetadataValues{{"COLLECTED-FEATURE", "os-cpu-pstate"}}));
    delete stored.front();
}

TEST_F(OsTracedTest, CollectionCopiesTheHintOptionsAndAsksTheChecker) {
    environment->env().setPavritDirectory(binDir() + "/");
    std::vector<pwr::InputMsg*> messages;
    std::vector<pwr::Metadata*> stored;
    const pwr::OptionPairs options = {{"MWAIT-HINT_0x00", "0xF0:1"}, {"OTHER", "1"}, {"MWAIT-HINT_0x20", "0xF0:6"}};
    EXPECT_EQ(plugin.initializeCollection(messages, stored, "os-cpu-cstate", options, metadata), 0);
    // The collected feature first; without a machine model the checker knows no state: no
    // ACPI record.
    ASSERT_EQ(stored.size(), 3u);
    for (std::size_t i = 0; i < stored.size(); ++i) {
        const auto* r = dynamic_cast<pwr::MetricMetadata*>(stored[i]);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->getMetricID(), 1);
        ASSERT_EQ(r->getValues().size(), 1u);
        if (i == 0) {
            EXPECT_EQ(r->getValues()[0], std::make_pair(std::string("COLLECTED-FEATURE"), std::string("os-cpu-cstate")));
        } else {
            EXPECT_EQ(r->getValues()[0].first.rfind("MWAIT-HINT_", 0), 0u);
        }
        delete stored[i];
    }
    environment->env().setPavritDirectory(m_dir + "/");
    stored.clear();
    EXPECT_EQ(plugin.initializeCollection(messages, stored, "os-cpu-cstate", {}, metadata), 0);
    ASSERT_EQ(stored.size(), 1u);
    delete stored.front();
    EXPECT_NE(logged().find("WARNING: Unable to get ACPI C-state mapping info because LoadLibrary() failed. ("),
              std::string::npos);
}

TEST_F(OsTracedTest, ACheckerCountBeyondItsBufferReadsSixtyFourEntries) {
    environment->env().setPavritDirectory(binDir() + "/../tests/fake_ppmchk/");
    std::vector<pwr::InputMsg*> messages;
    std::vector<pwr::Metadata*> stored;
    ASSERT_EQ(plugin.initializeCollection(messages, stored, "os-cpu-cstate", {}, metadata), 0);
    ASSERT_EQ(stored.size(), 2u);
    delete stored.front();
    const auto* acpi = dynamic_cast<pwr::MetricMetadata*>(stored.back());
    ASSERT_NE(acpi, nullptr);
    ASSERT_EQ(acpi->getValues().size(), 64u);
    EXPECT_EQ(acpi->getValues().front(), std::make_pair(std::string("ACPI-CSTATE-INFO"), std::string(" 1 32 0 0 0 1000")));
    EXPECT_EQ(acpi->getValues().back().second, " 64 32 0 0 63 1063");
    EXPECT_NE(logged().find("GetCStateInfo reported 100 ACPI C-states; the first 64 are used"), std::string::npos);
    delete stored.back();
}

TEST_F(OsTracedTest, ParentsTakeTheShallowestStateOfTheirChildren) {
    startBoth(false);
    OsCpuCPState::Impl& state = impl();
    feed(idleEnter(2000, 0, 1));  // thread 0 in ACPI C2
    EXPECT_EQ(state.threadNode(0)->parent->requestedCState, 0) << "thread 1 still runs";
    feed(idleEnter(3000, 1, 0));  // thread 1 in ACPI C1
    const auto* core = state.threadNode(0)->parent;
    EXPECT_EQ(core->requestedCState, 1);
    EXPECT_EQ(core->parent->requestedCState, 0) << "core 1 runs";
    feed(idleEnter(3500, 2, 0));
    feed(idleEnter(3600, 3, 2));
    EXPECT_EQ(core->parent->requestedCState, 1);
    feed(idleExit(4000, 1));
    EXPECT_EQ(core->requestedCState, 0);
    EXPECT_EQ(core->parent->requestedCState, 0);
}

TEST_F(OsTracedTest, LevelsWithoutNodesGetNoContainers) {
    startBoth();
    const std::string log = logged();
    std::size_t warnings = 0;
    for (std::size_t at = log.find("WARNING: top level Module has NO nodes!\n"); at != std::string::npos;
         at = log.find("WARNING: top level Module has NO nodes!\n", at + 1)) {
        ++warnings;
    }
    EXPECT_EQ(warnings, 3u) << "once per container kind";
    EXPECT_EQ(impl().writer().cstateContainers[pwr::TOP_NODE_MODULE], nullptr);
    EXPECT_NE(impl().writer().cstateContainers[pwr::TOP_NODE_CORE], nullptr);
    EXPECT_NE(impl().writer().wakeupContainers[pwr::TOP_NODE_THREAD], nullptr);
    EXPECT_NE(impl().writer().pstateContainers[pwr::TOP_NODE_PACKAGE], nullptr);
}

TEST_F(OsTracedTest, WakeupIsDatedAtTheIdleExitAndUnattributedOnesAreUnknown) {
    startBoth(false);
    feed(idleEnter(2000, 0, 0));
    feed(idleExit(3000, 0));
    feed(isr(3050, 0, 3040, 0x1234, 1, 81));
    feed(idleEnter(4000, 0, 0));
    feed(idleExit(5000, 0));
    feed(idleEnter(6000, 0, 0));  // no cause: UNKNOWN at the exit
    ASSERT_FALSE(stream.points.empty());
    bool intAt3000 = false;
    bool unknownAt5000 = false;
    for (const RecordedPoint& point : stream.points) {
        for (const std::string& element : point.elements) {
            const bool thread0 = element.find("/Thread_0/") != std::string::npos;
            intAt3000 |= thread0 && point.timestamp == 3000 && element.find("=INT@") != std::string::npos;
            unknownAt5000 |= thread0 && point.timestamp == 5000 && element.find("=UNKNOWN@") != std::string::npos;
        }
    }
    EXPECT_TRUE(intAt3000);
    EXPECT_TRUE(unknownAt5000);
    EXPECT_EQ(WakeupAnalysis::instance().activityStats(kWakeupInt).at("\"Unknown\"!0x0000000000001234").wakeupsByLevel[4],
              1u);
}

TEST_F(OsTracedTest, FrequencySamplesFollowBusyAndIdleIntervals) {
    startBoth();
    feed(frequency(1500, 0, 1000, 1000));  // no change: nothing written
    const std::size_t before = stream.points.size();
    feed(frequency(1600, 0, 2000, 1000));  // a change while busy: written at the next idle entry
    EXPECT_EQ(stream.points.size(), before);
    feed(idleEnter(2000, 0, 0));
    std::vector<std::pair<uint64_t, std::string>> thread0;
    for (const RecordedPoint& point : stream.points) {
        for (const std::string& element : point.elements) {
            const std::size_t at = element.find("/Thread_0/-=");
            if (at != std::string::npos && element.find("ACPI") == std::string::npos) {
                thread0.emplace_back(point.timestamp, element.substr(at + 12, element.find('@') - at - 12));
            }
        }
    }
    EXPECT_EQ(thread0, (std::vector<std::pair<uint64_t, std::string>>{{1600, "1000"}, {2000, "2000"}}));
}

TEST_F(OsTracedTest, AThreadWithoutFrequencyReportsMinusOneWithOneNote) {
    ASSERT_EQ(plugin.processMetadata(record({{"THREAD-INIT-PSTATE:0", "1000"}}).get()), 0);
    ASSERT_EQ(plugin.initReports(nullptr, metadata), 0);
    feed(idleEnter(2000, 1, 0));
    feed(idleExit(3000, 1));
    feed(idleEnter(4000, 1, 0));
    ASSERT_EQ(plugin.finalizeReports(), 0);
    int notes = 0;
    for (const pwr::MetricContainerInfoMessage& info : stream.infos) {
        std::vector<std::string> texts;
        if (info.getTextInfo() != nullptr && info.getTextInfo()->getPreTableNotes(texts)) {
            for (const std::string& text : texts) {
                notes += text.find("Frequency is reported as -1 when this occurs.") != std::string::npos;
            }
        }
    }
    bool minusOne = false;
    for (const RecordedPoint& point : stream.points) {
        for (const std::string& element : point.elements) {
            minusOne |= element.find("/Thread_1/-=-1@") != std::string::npos;
        }
    }
    EXPECT_TRUE(minusOne);
    EXPECT_EQ(notes, 1);
}

TEST_F(OsTracedTest, EventsOutsideTheTopologyAreDroppedWithOneWarning) {
    startBoth();
    const std::size_t before = stream.points.size();
    for (int i = 0; i < 3; ++i) {
        feed(idleEnter(2000 + i, 9, 0));
        feed(contextSwitch(2200 + i, 77, 5, 0));
        feed(clockInterrupt(2300 + i, 200, 1));
    }
    EXPECT_EQ(stream.points.size(), before);
    const std::string log = logged() + environment->errors().text();
    auto count = [&](const std::string& text) {
        std::size_t n = 0;
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
            ++n;
        }
        return n;
    };
    EXPECT_EQ(count("processor 9, which the topology does not list"), 1u);
    EXPECT_EQ(count("processor 77, which the topology does not list"), 1u);
    EXPECT_EQ(count("processor 200, which the topology does not list"), 1u);
    // The lost events are said at the default verbosity.
    EXPECT_EQ(logged().find("topology does not list"), std::string::npos) << "said as an error";
}

// The C-state samples of a node, each as (time, state of the interval that ends then).
std::vector<std::pair<uint64_t, std::string>> cstateSamples(const RecordingMetricStream& stream,
                                                            const std::string& node) {
    std::vector<std::pair<uint64_t, std::string>> samples;
    const std::string marker = node + "/-=";
    for (const RecordedPoint& point : stream.points) {
        for (const std::string& element : point.elements) {
            const std::size_t at = element.find(marker);
            if (at == std::string::npos) {
                continue;
            }
            const std::string value = element.substr(at + marker.size(), element.find('@') - at - marker.size());
            if (value.rfind("ACPI C", 0) == 0 || value == "Unknown") {
                samples.emplace_back(point.timestamp, value);
            }
        }
    }
    return samples;
}

TEST_F(OsTracedTest, IdleStatesDeeperThanAcpiC3StayIdleWithOneNote) {
    using Record = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        std::vector<Record> metadata;
        std::string reported;
    };
    const Case cases[] = {
        // ACPI C1 by the default mapping; the ACPI entry matches no hint.
        {{{{"MWAIT-HINT_0x00", "0xF0:1"}}, {{"ACPI-CSTATE-INFO", " 2 200 0 0 0 0"}}}, "ACPI C1"},
        // The ACPI table maps C1 and C3: the deepest.
        {{{{"MWAIT-HINT_0x00", "0xF0:1"}}, {{"MWAIT-HINT_0x60", "0xF0:10"}}, {{"ACPI-CSTATE-INFO", " 3 96 0 0 0 0"}}},
         "ACPI C3"},
        // An ACPI table that maps nothing.
        {{{{"COLLECTED-FEATURE", "os-cpu-cstate"}, {"ACPI-CSTATE-INFO", " 2 200 0 0 0 0"}}}, "Unknown"},
    };
    for (const Case& c : cases) {
        plugin.beginRun(pwr::RunPhase::kPostProcessing);
        stream.clear();
        environment->debug().clear();
        environment->errors().clear();
        for (const Record& pairs : c.metadata) {
            ASSERT_EQ(plugin.processMetadata(record(pairs).get()), 0);
        }
        ASSERT_EQ(plugin.initReports(nullptr, metadata), 0);
        feed(idleEnter(2000, 0, 0));
        feed(idleExit(3000, 0));
        feed(idleEnter(4000, 0, 4));  // the fifth idle state
        feed(idleEnter(4500, 1, 3));
        feed(idleExit(6000, 0));
        feed(idleExit(7000, 1));
        ASSERT_EQ(plugin.finalizeReports(), 0);
        const auto thread0 = cstateSamples(stream, "/Thread_0");
        EXPECT_NE(std::find(thread0.begin(), thread0.end(), std::make_pair(uint64_t{6000}, c.reported)), thread0.end())
            << c.reported << ": idle, not busy";
        // The core is idle while both its threads are.
        const auto core = cstateSamples(stream, "/Core_0");
        EXPECT_NE(std::find(core.begin(), core.end(), std::make_pair(uint64_t{6000}, c.reported)), core.end())
            << c.reported;
        const std::string log = (logged() + environment->errors().text());
        // Both threads named, each state as the C-state it is (the OS counts from 0).
        const std::string note = "NOTE: OsCpuCPState: Thread_0, Thread_1 entered idle states deeper than ACPI C3 "
                                 "(C4, C5); such idle time is reported as " +
                                 c.reported;
        EXPECT_NE(log.find(note), std::string::npos) << log;
        EXPECT_EQ(log.find(note), log.rfind(note)) << "one note";
    }
}

TEST_F(OsTracedTest, AProcessorWithoutIdleStatesHidesNeitherItsCoreNorThePackage) {
    ASSERT_EQ(plugin.processMetadata(record({{"MWAIT-HINT_0x00", "0xF0:1"}}).get()), 0);
    ASSERT_EQ(plugin.processMetadata(
                  record({{"THREAD-INIT-CSTATE:0", "0"}, {"THREAD-INIT-CSTATE:1", "0"}, {"THREAD-INIT-CSTATE:2", "0"}})
                      .get()),
              0);
    ASSERT_EQ(plugin.initReports(nullptr, metadata), 0);
    for (uint16_t cpu = 0; cpu < 3; ++cpu) {
        feed(idleEnter(2000 + cpu, cpu, 0));
    }
    for (uint16_t cpu = 0; cpu < 3; ++cpu) {
        feed(idleExit(5000 + cpu, cpu));
    }
    ASSERT_EQ(plugin.finalizeReports(), 0);
    // Core 1 holds threads 2 and 3; thread 3 never reports a state.
    EXPECT_EQ(cstateSamples(stream, "/Core_1"),
              (std::vector<std::pair<uint64_t, std::string>>{{2002, "ACPI C0"}, {5002, "ACPI C1"}}));
    EXPECT_EQ(cstateSamples(stream, "/Thread_3"), (std::vector<std::pair<uint64_t, std::string>>{}));
    EXPECT_EQ(cstateSamples(stream, "Package_0"),
              (std::vector<std::pair<uint64_t, std::string>>{{2002, "ACPI C0"}, {5000, "ACPI C1"}, {5002, "ACPI C0"}}));
    const std::string log = (logged() + environment->errors().text());
    const std::string note = "has no idle state of Thread_3: left out";
    EXPECT_NE(log.find(note), std::string::npos) << log;
    EXPECT_EQ(log.find(note), log.rfind(note));
    EXPECT_EQ(log.find("Uninitialized"), std::string::npos);
}

TEST_F(OsTracedTest, ShortAndMalformedEventsAreSkipped) {
    startBoth();
    feed(eventMessage(os_traced::kPerfInfoClass, 0, 67, 2000, 0, {1, 2, 3}));
    feed(eventMessage(os_traced::kProcessClass, 0, 1, 2000, 0, std::vector<uint8_t>(54, 0xFF)));
    feed(eventMessage(os_traced::kImageClass, 0, 10, 2000, 0, std::vector<uint8_t>(10, 0)));
    feed(eventMessage(os_traced::kPowerClass, 0, os_traced::kOpIdleEnter, 2000, 0, {}));
    auto truncated = idleExit(2000, 0);
    truncated->record.payload_len = 50;
    feed(truncated);
    EXPECT_NE(logged().find("skips a ISR event of 3 bytes"), std::string::npos);
    EXPECT_NE(logged().find("image name lies past"), std::string::npos);
    EXPECT_NE(logged().find("skips an image event of 10 bytes"), std::string::npos);
    // Each skip is a warning as it comes; the loss is counted and said once at the end, at
    // the default verbosity.
    environment->errors().clear();
    feed(eventMessage(os_traced::kPowerClass, 0, os_traced::kOpIdleEnter, 2100, 0, {}));
    ASSERT_EQ(plugin.finalizeReports(), 0);
    EXPECT_EQ(environment->errors().text(),
              "WARNING: OsCpuCPState skipped 3 event records that were cut short or malformed; they are missing "
              "from the OS C-state and P-state reports.\n"
              "WARNING: OS wakeup analysis skipped 3 events that were cut short or malformed; they are missing "
              "from the wakeup and utilization reports.\n");
}

// An analysis file that cannot be made loses the whole Wakeup Analysis report: said once, at
// the default verbosity, naming the file; the other reports are made all the same.
TEST_F(OsTracedTest, AnAnalysisFileThatCannotBeWrittenIsSaidOnce) {
    std::filesystem::create_directory(m_dir + "/run_WakeupAnalysis.csv");
    startBoth(false);
    feedOneIpiWakeup();
    ASSERT_EQ(plugin.finalizeReports(), 0);
    const std::string errors = environment->errors().text();
    const std::string said = "ERROR: Could not write " + m_dir +
                             "/run_WakeupAnalysis.csv (Is a directory); nothing of it is kept: the file of that name "
                             "is the one that was there before this run, left as it was.\n";
    EXPECT_NE(errors.find(said), std::string::npos) << errors;
    EXPECT_EQ(errors.find(said), errors.rfind(said)) << errors;
    EXPECT_FALSE(cstateSamples(stream, "/Thread_0").empty());
}

TEST_F(OsTracedTest, EachSleepAndResumeIsHandledOnceWhateverTheRoutesDeliver) {
    struct Case {
        const char* name;
        bool pstateInit;   // P-state start values (frequency events) in the result
        bool pstateMark;   // the P-state feature marked as collected
        int copies;        // the routes that deliver each sleep and resume event
    };
    const Case cases[] = {
        {"C-states only", false, false, 1},
        {"both, with frequency events", true, true, 2},
        {"both, no frequency event", false, true, 2},
    };
    for (const Case& c : cases) {
        plugin.beginRun(pwr::RunPhase::kPostProcessing);
        stream.clear();
        environment->debug().clear();
        environment->errors().clear();
        if (c.pstateMark) {
            ASSERT_EQ(plugin.processMetadata(record({{"COLLECTED-FEATURE", "os-cpu-pstate"}}).get()), 0);
        }
        startBoth(c.pstateInit);
        EXPECT_EQ(impl().pstateActive(), c.pstateMark) << c.name;
        feed(idleEnter(1500, 0, 0));
        feed(idleExit(2000, 0));
        feed(contextSwitch(2000, 0, 100, 0));
        for (int n = 1; n <= c.copies; ++n) {
            feed(sleepEvent(3000, 42, static_cast<uint8_t>(n)));
        }
        // Suspended now: a switch is dropped until the resume.
        feed(contextSwitch(4000, 0, 0, 100));
        const auto& activity = WakeupAnalysis::instance().processActivity();
        ASSERT_FALSE(activity.empty());
        EXPECT_EQ(activity.begin()->second.logicalBusy, 1000u) << c.name << ": closed at the sleep";
        for (int n = 1; n <= c.copies; ++n) {
            feed(sleepEvent(5000, 37, static_cast<uint8_t>(n)));
        }
        feed(contextSwitch(6000, 0, 100, 0));
        feed(contextSwitch(6500, 0, 0, 100));
        feed(idleEnter(7000, 0, 0));
        EXPECT_EQ(WakeupAnalysis::instance().processActivity().begin()->second.logicalBusy, 1500u) << c.name;
        const int pid = activity.begin()->first;
        std::vector<HistogramColumn> columns;
        HistogramColumn busy;
        WakeupAnalysis::instance().busyHistograms().at(pid).collectColumns(columns, busy);
        EXPECT_EQ(busy.count, 2u) << c.name << ": one busy span each side of the sleep";
        ASSERT_EQ(plugin.finalizeReports(), 0);
        const std::string log = logged() + environment->errors().text();
        EXPECT_EQ(log.find("couldn't set"), std::string::npos) << c.name << "\n" << log;
        // Every P-state feature collected has its report; without start values at -1 MHz.
        EXPECT_EQ(impl().writer().pstateContainers[pwr::TOP_NODE_THREAD] != nullptr, c.pstateMark) << c.name;
        bool minusOne = false;
        for (const RecordedPoint& point : stream.points) {
            for (const std::string& element : point.elements) {
                minusOne |= element.find("/Thread_0/-=-1@") != std::string::npos;
            }
        }
        EXPECT_EQ(minusOne, c.pstateMark && !c.pstateInit) << c.name;
    }
}

// A sleep at the very start: the replay stamps the rundowns with the first timestamp, which
// is the sleep's, and the first frequency changes share it. They state what holds after the
// resume, so they count though no sample is taken until then.
TEST_F(OsTracedTest, WhatEventsStateDuringASleepHoldsAfterTheResume) {
    pwr::ProcessManager::reset();
    startBoth();
    feed(sleepEvent(1000, 42));
    std::vector<uint8_t> process(60, 0);
    process[8] = 0x77;  // process 0x377
    process[9] = 0x03;
    for (const char c : std::string("Parked.exe")) {
        process.push_back(static_cast<uint8_t>(c));
    }
    process.push_back(0);
    feed(eventMessage(os_traced::kProcessClass, 0, 3, 1000, 0, process));
    std::vector<uint8_t> thread = u32s({0x377, 0x3771});
    thread.resize(56, 0);
    feed(eventMessage(os_traced::kThreadClass, 0, 3, 1000, 0, thread));
    feed(frequency(1000, 0, 3500, 1000));
    feed(idleEnter(2000, 1, 0));              // thread 1 resumes idle in ACPI C1
    feed(contextSwitch(2500, 0, 0x3771, 0));  // a sample of the sleep: dropped
    const std::size_t before = stream.points.size();
    feed(sleepEvent(3000, 37));
    EXPECT_GT(stream.points.size(), before) << "the sleep is written as Unknown";

    EXPECT_EQ(pwr::Process::get(0x377)->getName(), "Parked.exe");
    EXPECT_EQ(pwr::Thread::get(0x3771)->getPid(), 0x377);
    EXPECT_TRUE(WakeupAnalysis::instance().processActivity().empty());
    feed(idleExit(4000, 1));
    feed(idleEnter(5000, 0, 0));
    std::vector<std::string> after;
    for (const RecordedPoint& point : stream.points) {
        for (const std::string& element : point.elements) {
            for (const char* thread : {"/Thread_0/-=", "/Thread_1/-="}) {
                const std::size_t at = element.find(thread);
                if (point.timestamp > 3000 && at != std::string::npos) {
                    after.push_back(std::to_string(point.timestamp) + " " +
                                    element.substr(at + 1, element.find('@') - at - 1));
                }
            }
        }
    }
    // Thread 1 idle from the resume to 4000 (its frequency 0), thread 0 busy at 3,500 MHz.
    EXPECT_EQ(after, (std::vector<std::string>{"4000 Thread_1/-=ACPI C1", "4000 Thread_1/-=0",
                                               "5000 Thread_0/-=ACPI C0", "5000 Thread_0/-=3500"}));
}

TEST_F(OsTracedTest, ASleepThatLastsPastTheStopIsUnknownUpToIt) {
    startBoth();
    feed(idleEnter(2000, 0, 0));
    feed(sleepEvent(3000, 42));
    ASSERT_EQ(plugin.finalizeReports(), 0);
    std::vector<std::string> thread0;
    for (const RecordedPoint& point : stream.points) {
        for (const std::string& element : point.elements) {
            const std::size_t at = element.find("/Thread_0/-=");
            if (at != std::string::npos) {
                thread0.push_back(std::to_string(point.timestamp) + " " +
                                  element.substr(at + 12, element.find('@') - at - 12));
            }
        }
    }
    // Busy until 2000; from that last transition on the time is Unknown up to the stop, as it
    // is up to a resume (C-state, frequency and wakeup).
    EXPECT_EQ(thread0, (std::vector<std::string>{"2000 ACPI C0", "2000 1000", "100000 Unknown", "100000 Unknown",
                                                 "100000 UNKNOWN"}));
}

// A slice (10 to 40 ms of a run begun at 1 ms; the clock runs at 1 MHz) through thread 0's idle
// periods in ACPI C1: one from 8 to 12 ms across the start, one from 20 to 27 ms, one from
// 38 ms still open at the stop, which closes it. A period falls in the bucket of its whole
// length, as far as it is known, with its time in the window; only one entered in the window
// is a hit.
TEST_F(OsTracedTest, ASliceClosesPeriodsAtItsStopAndItsHistogramsHoldThePeriodsEnteredInIt) {
    metadata.sliceCollectionBeginTSC = 1000;
    metadata.startTSC = 10000;
    metadata.stopTSC = 40000;
    metadata.sliceStartsLater = true;
    metadata.sliceStopsEarlier = true;
    ASSERT_EQ(plugin.processMetadata(record({{"MWAIT-HINT_0x00", "0xF0:1"}}).get()), 0);
    ASSERT_EQ(plugin.processMetadata(record({{"THREAD-INIT-CSTATE:0", "0"}}).get()), 0);
    ASSERT_EQ(plugin.initReports(nullptr, metadata), 0);
    feed(idleEnter(8000, 0, 0));
    feed(idleExit(12000, 0));
    feed(idleEnter(20000, 0, 0));
    feed(idleExit(27000, 0));
    feed(idleEnter(38000, 0, 0));
    ASSERT_EQ(plugin.finalizeReports(), 0);
    // The idle period open at the stop closes there (the trace goes on past it).
    const auto thread0 = cstateSamples(stream, "/Thread_0");
    ASSERT_FALSE(thread0.empty());
    EXPECT_EQ(thread0.back(), std::make_pair(uint64_t{40000}, std::string("ACPI C1")));
    const std::string file = analysisFile();
    // The thread level's tables of one pass.
    const auto threads = [&file](const std::string& pass) {
        const std::size_t at = file.find("Histogram of Idle Duration per Thread: " + pass);
        const std::size_t end = file.find("Histogram of Idle Duration per", at + 1);
        return at == std::string::npos ? std::string() : file.substr(at, end - at);
    };
    const std::string hits = threads("Idle Hit Count");
    const std::string times = threads("Idle Time");
    // Columns: total, then <=1ms, <=5ms, <=15ms, ..., 5s<, Unknown. The period across the start
    // is 4 ms long (no hit, 2 ms of time); the one open at the stop 2 ms so far.
    EXPECT_NE(hits.find("\nThread_0,Total(count),2,0,1,1,0,0,0,0,0,0,0,0,0,\n,ACPI C1,2,0,1,1,0,0,0,0,0,0,0,0,0,\n"),
              std::string::npos)
        << file;
    EXPECT_NE(times.find("\n,ACPI C1,     11.00,      0.00,      4.00,      7.00,      0.00,"), std::string::npos)
        << file;
    // The busy periods in the window, 8 and 11 ms long.
    EXPECT_NE(hits.find("\nThread_0,2,0,0,2,0,"), std::string::npos) << file;
    EXPECT_NE(times.find("\nThread_0,     19.00,      0.00,      0.00,     19.00,"), std::string::npos) << file;
}

TEST_F(OsTracedTest, ASecondPostProcessingStartsAfreshWithItsOwnFile) {
    auto run = [&] {
        startBoth(false);
        feedOneIpiWakeup();
        ASSERT_EQ(plugin.finalizeReports(), 0);
    };
    run();
    const std::string first = analysisFile();
    EXPECT_NE(first.find("IPI Statistics,\nThread,Total IPI"), std::string::npos);
    ASSERT_TRUE(WakeupAnalysis::exists());

    plugin.beginRun(pwr::RunPhase::kPostProcessing);
    EXPECT_EQ(plugin.impl(), nullptr);
    EXPECT_FALSE(WakeupAnalysis::exists());
    environment->env().setResultFilePrefix(m_dir + "/second");
    stream.clear();
    run();
    EXPECT_EQ(fileText(m_dir + "/second_WakeupAnalysis.csv"), first) << "the same counts, not twice";
    EXPECT_EQ(fileText(m_dir + "/run_WakeupAnalysis.csv"), first);
}

TEST_F(OsTracedTest, PStateFeatureAloneOpensNoAnalysisFile) {
    ASSERT_EQ(plugin.processMetadata(record({{"THREAD-INIT-PSTATE:0", "1000"}}).get()), 0);
    ASSERT_EQ(plugin.initReports(nullptr, metadata), 0);
    feed(idleEnter(2000, 0, 0));
    ASSERT_EQ(plugin.finalizeReports(), 0);
    EXPECT_FALSE(std::filesystem::exists(m_dir + "/run_WakeupAnalysis.csv"));
}

}  // namespace

}  // namespace pwr::test
