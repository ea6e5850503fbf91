// The connected-standby plug-in: its set-ups, the metadata that makes its handlers, the
// timeline of OS sessions, moments and device changes (repaired when events are missing or
// out of order), the data handlers, and the OS and HW summary tables.
#include "plugins/platform/standby/connected_standby.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/metrics/metric_test_support.h"
#include "config/writer_interface_config_file_parser.h"
#include "framework/plugin_environment.h"
#include "plugins/platform/link/connected_standby_notes.h"
#include "plugins/platform/link/link_test_support.h"
#include "plugins/platform/standby/connected_standby_impl.h"
#include "plugins/platform/standby/cs_test_events.h"
#include "runtime/data_handle.h"

// The tests live in pwr::test::cs rather than importing it, so that its names stay out of the
// other sources compiled in the same batch.
namespace pwr::test::cs {

namespace {

using pwr::test::operationsMessage;
using pwr::test::valuesRecord;

// Plug-in id given to setSID and to the metadata records. It comes back as PLUGIN_ID "2" in the
// collector record that the connected-standby set-up makes, so changing it here means changing
// that expected text too.
constexpr int kSid = 2;
// Message ids tie metadata to samples: the operations message sent with an id names its registers
// and makes its handler, and a moment's records reach that handler by carrying the same id.
constexpr int kPkgc = 1;
constexpr int kLtr = 3;

// A writer stream that also keeps each timeline row as "kind|issue|data@timestamp".
class RowStream : public pwr::test::RecordingMetricStream {
  public:
    std::vector<std::string> rows;

  protected:
    // Takes the handle out of the metric's elements to build the row text, then passes the metric
    // on. A handle with two empty attributes still gives both bars, as in "Display Off||@200".
    int writeMessage(const pwr::Metric& metric) override {
        for (const pwr::DataElement* element : metric.getData().elements) {
            const pwr::Data* value = element->getValue();
            const pwr::DataHandle* handle = nullptr;
            // An element with no value, or whose value is not a handle, is no timeline row.
            // Leaving here also keeps the null handle from being dereferenced below.
            if (value == nullptr || value->toHandle(handle) != 0) {
                continue;
            }
            std::string row = handle->getName();
            // A handle that is not a descriptor has no attributes, so its row is just the name and
            // the timestamp, without bars.
            if (const auto* descriptor = dynamic_cast<const pwr::DataDescriptor*>(handle)) {
                // The bars follow the descriptor's own order, issue first and data second. The
                // expected strings depend on that order.
                for (const auto& [attribute, data] : *descriptor) {
                    std::string text;
                    data.toFormattedString(text);
                    row += "|" + text;
                }
            }
            // The timestamp belongs to the metric and not to the element, so two handles in one
            // metric would show the same time.
            rows.push_back(row + "@" + std::to_string(metric.getData().timestamp));
        }
        // The base class must still see the metric. This override adds the rows beside its
        // recording and does not replace it.
        return RecordingMetricStream::writeMessage(metric);
    }
};

// Drives one plug-in through its life: metadata, then initReports, then records, then
// finalizeReports. Tests that loop over cases call beginRun and start again for each, which gives
// them a new implementation state without a new fixture.
class ConnectedStandbyTest : public pwr::test::MetricTest {
  protected:
    void SetUp() override {
        MetricTest::SetUp();
        environment->env().setWriterStream(rowStream.stream());
        // The OS and HW summaries are looked up by title after the run, so the stream has to keep
        // static tables as well as metrics.
        rowStream.recordStaticTables = true;
        // A plain scale number is multiplied by the first value, so with 1.0 the scale "1" of
        // setUpMessages stays one count per tick. A counter that advances 500 in 1000 ticks is
        // then 50 %.
        environment->env().setDefaultClockToTSCRatio(1.0f, 2.0f);
        ASSERT_EQ(pwr::DataHandleProvider::initTopology(metadata), 0);  // the system entity
        ASSERT_EQ(pwr::WriterInterfaceConfigFileParser::instance()->parse(
                      {pwr::test::sourceDir() + "/data/output_configs/cs.txt"}, metadata),
                  0);
        plugin.setSID(kSid);
        // After this call there is no implementation yet. Until a metadata record is processed,
        // initReports, process and finalizeReports return 1.
        plugin.beginRun(pwr::RunPhase::kPostProcessing);
    }

    // Dereferences the plug-in's pointer without a check, so call it only after start() or another
    // processMetadata call has made the implementation. Don't keep the reference across beginRun.
    const ConnectedStandby::Impl& impl() const { return *plugin.implementation(); }

    // PKGC-CS with two 32-bit counters at scale 1, PLATFORM-LTR-CS with the four LTR
    // registers, threshold 3000 for key 3 of the voltage-regulator word (mask 0x3, shift 4).
    void setUpMessages() {
        // The scale goes in ahead of the PKGC-CS operations because a residency handler takes its
        // scale in its constructor.
        ASSERT_EQ(plugin.processMetadata(
                      valuesRecord(kSid, 0, {{"CONNECTED-STANDBY_PKGC-CS-SCALE_VALUE", "1"}}).get()),
                  0);
        // The end of each key becomes the name of a setting: MAPPING_3 is stored under "3". A
        // setting word of 0x35 then selects it, as 0x35 >> 4 is 3 and 3 & 0x3 is 3, which gives
        // 3000 ns.
        for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
                 {"CONNECTED-STANDBY_PLAFTORM-LTR-CS-VR-CURRENT-CFG-MASK_VALUE", "0x3"},
                 {"CONNECTED-STANDBY_PLAFTORM-LTR-CS-VR-CURRENT-CFG-BIT_VALUE", "4"},
                 {"CONNECTED-STANDBY_PLAFTORM-LTR-CS-VR-CURRENT-CFG-MAPPING_3", "3000"}}) {
            ASSERT_EQ(plugin.processMetadata(valuesRecord(kSid, 0, {{key, value}}).get()), 0);
        }
        auto pkgc =
            operationsMessage(kSid, 0, kPkgc, {"CONNECTED-STANDBY_PC8_MSR", "CONNECTED-STANDBY_PC10_MSR"});
        // The message name chooses the kind of handler, so it must be set before processMetadata.
        // Under a name the plug-in has no handler for, the id would end up with none.
        pkgc->setMsgName("PKGC-CS");
        ASSERT_EQ(plugin.processMetadata(pkgc.get()), 0);
        // The order of these operations is the order of the words in a sample. The ltr vectors in
        // the tests below therefore hold XHCI, the aggregated word, the voltage-regulator setting
        // and the CPPM word.
        auto ltr = operationsMessage(
            kSid, 0, kLtr,
            {"CONNECTED-STANDBY_XHCI_MMIO", "CONNECTED-STANDBY_AGGREGATE-SUBSYSTEM_MMIO",
             "CONNECTED-STANDBY_VR-CURRENT-CFG_MMIO", "CONNECTED-STANDBY_CPPM-MISC-CFG_MMIO"});
        ltr->setMsgName("PLATFORM-LTR-CS");
        ASSERT_EQ(plugin.processMetadata(ltr.get()), 0);
    }
    // The two bounds are set before initReports. Their distance is the total time that the HW
    // table takes its shares of: from 0 to 10000000 on a 1 MHz clock is 10 s, so 3.5 s of
    // residency shows as 35.00%.
    void start(uint64_t begin = 0, uint64_t end = 0) {
        metadata.startTSC = begin;
        metadata.stopTSC = end;
        // The run's first metadata record makes the implementation.
        ASSERT_EQ(plugin.processMetadata(valuesRecord(kSid, 0, {}).get()), 0);
        ASSERT_EQ(plugin.initReports(nullptr, metadata), 0);
    }
    // Takes the message over and frees it on return. Whatever the plug-in holds back for a later
    // event must therefore not point into the record.
    int feed(std::unique_ptr<pwr::test::DriverMessage> message) {
        return plugin.process(metadata, &message->record);
    }
    // Ends the run: OS events still waiting are written as rows, and the two summary tables come
    // out. Rows and tables checked after this call include both.
    int finish() { return plugin.finalizeReports(); }
    // Gives no rows when the title is absent and also when two tables bear it, so a table written
    // twice fails a size check instead of passing on its first copy.
    std::vector<std::vector<std::string>> tableRows(const std::string& title) {
        const auto tables = rowStream.tablesTitled(title);
        return tables.size() == 1 ? tables.front()->rows : std::vector<std::vector<std::string>>{};
    }
    // The HW table's lines.
    std::vector<std::string> hwLines() {
        std::vector<std::string> lines;
        for (const auto& row : tableRows("Connected Standby Analysis (HW)")) {
            // A row without cells becomes an empty line and is not skipped, so an index into the
            // result is still the row's index in the table. The tests check blank separator lines
            // by position.
            lines.push_back(row.empty() ? std::string() : row.front());
        }
        return lines;
    }

    // Declared before the plug-in and so destroyed after it: the stream that the environment
    // writes to outlives the plug-in.
    RowStream rowStream;
    ConnectedStandby plugin;
};

// ---------------------------------------------------------------------------------------
// Set-up and metadata

TEST_F(ConnectedStandbyTest, TheSetUpsSetTheirFlagAndOnlyTheAnalysisNamesTheTraceIds) {
    // The first set-up raises the trace flag and adds no collector record. The second raises the
    // standby flag and adds one. Both turn the single K_A_VALUE setting into one metric metadata
    // record.
    const struct {
        const char* feature;
        bool trace;
        bool standby;
        std::size_t collectorRecords;
    } cases[] = {{"enable-pvtrace", true, false, 0}, {"connected-standby", false, true, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.feature);
        // Flags stay set in the environment between cases. Without this the trace flag of the
        // first case would still be up in the second, which expects it down.
        environment->env().clearFeatureFlags();
        std::vector<pwr::InputMsg*> messages;
        std::vector<pwr::Metadata*> records;
        ASSERT_EQ(plugin.initializeCollection(messages, records, c.feature, {{"K_A_VALUE", "1"}}, metadata),
                  0);
        EXPECT_EQ(environment->env().isPvtraceRegister(), c.trace);
        EXPECT_EQ(environment->env().isCsFeatureEnabled(), c.standby);
        std::size_t collectors = 0;
        std::size_t values = 0;
        for (pwr::Metadata* record : records) {
            if (const auto* collector = dynamic_cast<pwr::CollectorMetadata*>(record)) {
                ++collectors;
                EXPECT_EQ(collector->getName(), "PVTRACE");
                // The collector names the plug-in by the id from setSID, here 2, with the metric
                // id 0. Both are text, as metadata values are strings.
                EXPECT_EQ(collector->getValues(),
                          (pwr::MetadataValues{{"PLUGIN_ID", "2"}, {"METRIC_ID", "0"}}));
            } else if (dynamic_cast<pwr::MetricMetadata*>(record) != nullptr) {
                ++values;
            }
            // initializeCollection hands the records over to its caller, so they are freed here
            // after they have been counted.
            delete record;
        }
        EXPECT_EQ(collectors, c.collectorRecords);
        EXPECT_EQ(values, 1u);
    }
    environment->env().clearFeatureFlags();
    EXPECT_FALSE(environment->env().isPvtraceRegister());
    EXPECT_FALSE(environment->env().isCsFeatureEnabled());
}

TEST_F(ConnectedStandbyTest, MetricMetadataSetsScalesAndLatencySettings) {
    // The clocks are changed before the metadata, because the scale is worked out from them.
    // "@TSC" gives 100 / 400 = 0.25 and the number 2 gives 2 x 100 = 200.
    environment->env().setDefaultClockToTSCRatio(100.0f, 400.0f);
    const struct {
        const char* key;
        const char* value;
        float pkgcScale;
    } scales[] = {{"X_PKGC-CS-SCALE_VALUE", "@TSC", 0.25f}, {"X_PKGC-CS-SCALE_VALUE", "2", 200.0f}};
    for (const auto& c : scales) {
        ASSERT_EQ(plugin.processMetadata(valuesRecord(kSid, 0, {{c.key, c.value}}).get()), 0);
        // The scale is stored under the message name, without the key's prefix or its SCALE_VALUE
        // ending. The second record overwrites the first under the same name.
        EXPECT_FLOAT_EQ(impl().scales().at("PKGC-CS"), c.pkgcScale) << c.value;
    }
    // The prefix here is X where setUpMessages uses CONNECTED-STANDBY, and the setting is still
    // found. What follows the prefix decides.
    ASSERT_EQ(plugin.processMetadata(
                  valuesRecord(kSid, 0, {{"X_PLAFTORM-LTR-CS-VR-CURRENT-CFG-MAPPING_3", "1000"}}).get()),
              0);
    EXPECT_EQ(impl().ltrSettings().at("3"), 1000u);
}

TEST_F(ConnectedStandbyTest, RegisterNamesAreTheOperationsSecondTokensAndAReplacedHandlerGoes) {
    // Names are cut at the underscores: READ_PC6_RES gives PC6. An operation whose register is not
    // its second token would label the row and the table with the wrong text.
    auto pkgc = operationsMessage(kSid, 0, kPkgc, {"READ_PC6_RES", "READ_PC10_RES"});
    pkgc->setMsgName("PKGC-CS");
    ASSERT_EQ(plugin.processMetadata(pkgc.get()), 0);
    EXPECT_EQ(impl().messages().at(kPkgc).registers, (std::vector<std::string>{"PC6", "PC10"}));
    // This pointer is good only until the next metadata for the id, which frees the handler. It is
    // not used after that.
    const CsDataHandler* first = impl().handlerOf(kPkgc);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->registerCount(), 2u);
    // Metadata for the id again replaces (and frees) the handler; another name has none.
    ASSERT_EQ(plugin.processMetadata(pkgc.get()), 0);
    // Checked only for being non-null. Comparing it with the old pointer would prove nothing,
    // since the new handler may be given the same address.
    EXPECT_NE(impl().handlerOf(kPkgc), nullptr);
    pkgc->setMsgName("OTHER");
    ASSERT_EQ(plugin.processMetadata(pkgc.get()), 0);
    EXPECT_EQ(impl().handlerOf(kPkgc), nullptr);
}

// ---------------------------------------------------------------------------------------
// OS events

TEST_F(ConnectedStandbyTest, OsEventsOutOfOrderOrMissingAreRepairedAndKept) {
    struct Event {
        bool session;  // the session provider, else the idle-resiliency provider
        uint16_t id;
        uint64_t tsc;
    };
    // One record of the timeline. outside is 1 for a stretch between sessions and 0 for a session.
    // The other five are times, with 0 for an event that never came. An event 62 at 10 ends the
    // stretch with exitComplete 10 and opens a session with start 10.
    struct Session {
        uint64_t outside, start, entryComplete, exitBegin, exitComplete, cancel;
        // Idle periods as pairs of start and end. They belong to the session record that was open,
        // or was made, when the idle event came.
        std::vector<std::pair<uint64_t, uint64_t>> periods;
    };
    // Events 62 to 65 fill start, entryComplete, exitBegin and exitComplete in that order, and 65
    // also opens the next outside stretch. An idle exit at 50 without its entry starts at the
    // entry-complete time 20 if there is one, else at the session's start 10. A cancel at 45 after
    // an exit at 40 finds no open session, so one is made from 40, which leaves an outside record
    // of no length between the two.
    const struct {
        const char* name;
        std::vector<Event> events;
        std::vector<Session> sessions;
        std::vector<std::string> warnings;
    } cases[] = {
        {"62 63 64 65 in order",
         {{true, 62, 10}, {true, 63, 20}, {true, 64, 30}, {true, 65, 40}},
         {{1, 0, 0, 0, 10, 0, {}}, {0, 10, 20, 30, 40, 0, {}}, {1, 40, 0, 0, 0, 0, {}}},
         {}},
        {"63 first",
         {{true, 63, 20}},
         {{1, 0, 0, 0, 0, 0, {}}, {0, 0, 20, 0, 0, 0, {}}},
         {"WARNING: Got Connected Standby Enter Finish event without prior Connected Standby Enter Start "
          "event."}},
        {"119 without 118",
         {{true, 62, 10}, {true, 63, 20}, {false, 119, 50}},
         {{1, 0, 0, 0, 10, 0, {}}, {0, 10, 20, 0, 0, 0, {{20, 50}}}},
         {"WARNING: Got Idle Resiliency Exit event without prior Idle Resiliency Enter event."}},
        {"119 without 118 nor 63: the period starts with the session",
         {{true, 62, 10}, {false, 119, 50}},
         {{1, 0, 0, 0, 10, 0, {}}, {0, 10, 0, 0, 0, 0, {{10, 50}}}},
         {"WARNING: Got Idle Resiliency Exit event without prior Idle Resiliency Enter event."}},
        {"118 outside a session",
         {{false, 118, 5}, {false, 119, 9}},
         {{1, 0, 0, 0, 0, 0, {}}, {0, 0, 0, 0, 0, 0, {{5, 9}}}},
         {"WARNING: Got Idle Resiliency Enter event without prior Connected Standby Enter Start event."}},
        {"65 alone",
         {{true, 65, 40}},
         {{1, 0, 0, 0, 0, 0, {}}, {0, 0, 0, 0, 40, 0, {}}, {1, 40, 0, 0, 0, 0, {}}},
         {"WARNING: Got Connected Standby Exit Finish event without prior Connected Standby Enter Start "
          "event."}},
        {"a cancel after the exit",
         {{true, 62, 10}, {true, 65, 40}, {true, 86, 45}},
         {{1, 0, 0, 0, 10, 0, {}},
          {0, 10, 0, 0, 40, 0, {}},
          {1, 40, 0, 0, 40, 0, {}},
          {0, 40, 0, 0, 0, 45, {}},
          {1, 45, 0, 0, 0, 0, {}}},
         {"WARNING: Got Connected Standby Abort without prior Connected Standby Enter Start event."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        plugin.beginRun(pwr::RunPhase::kPostProcessing);
        // The log is searched by text, so a warning left over from an earlier case could satisfy
        // this one, or break the case that expects none.
        environment->debug().clear();
        start();
        for (const Event& event : c.events) {
            ASSERT_EQ(feed(osEvent(event.session ? kSessionProvider : kIdleProvider, event.id, event.tsc)),
                      0);
        }
        // No trace event has come to release them, so the count equals the number fed. This
        // includes the events that needed a repair.
        EXPECT_EQ(impl().pendingEventCount(), c.events.size());
        const std::vector<CsSession>& sessions = impl().sessions();
        ASSERT_EQ(sessions.size(), c.sessions.size());
        for (std::size_t s = 0; s < sessions.size(); ++s) {
            const Session& want = c.sessions[s];
            const CsSession& got = sessions[s];
            EXPECT_EQ((std::vector<uint64_t>{got.outside, got.start, got.entryComplete, got.exitBegin,
                                             got.exitComplete, got.cancel}),
                      (std::vector<uint64_t>{want.outside, want.start, want.entryComplete, want.exitBegin,
                                             want.exitComplete, want.cancel}))
                << "record " << s;
            EXPECT_EQ(got.periods, want.periods) << "record " << s;
        }
        for (const std::string& warning : c.warnings) {
            EXPECT_NE(logged().find(warning), std::string::npos) << warning;
        }
        // The case in order must be silent. Listing the expected warnings alone would not catch a
        // needless one there.
        if (c.warnings.empty()) {
            EXPECT_EQ(logged().find("WARNING"), std::string::npos) << logged();
        }
    }
}

// Holding OS events back keeps the rows in time order. One is written when a trace event with a
// later time arrives, or at the end of the run.
TEST_F(ConnectedStandbyTest, OsEventsWaitForALaterTraceEventAndNoneIsLost) {
    start(0, 1000);
    ASSERT_EQ(feed(osEvent(kSessionProvider, 62, 100)), 0);
    ASSERT_EQ(feed(osEvent(kSessionProvider, 63, 150)), 0);
    ASSERT_EQ(feed(osEvent(kIdleProvider, 118, 160)), 0);
    // Id 99 is not one of the known session events. It still waits its turn and gets a row, so an
    // unknown event stays visible.
    ASSERT_EQ(feed(osEvent(kSessionProvider, 99, 300)), 0);
    // Two events at one instant both wait.
    ASSERT_EQ(feed(osEvent(kIdleProvider, 119, 300)), 0);
    EXPECT_EQ(impl().pendingEventCount(), 5u);
    EXPECT_TRUE(rowStream.rows.empty());
    // The moment at 200 releases the events at 100, 150 and 160 and then writes its own row. The
    // two at 300 lie after it and go on waiting.
    ASSERT_EQ(feed(moment(5006, 200)), 0);
    EXPECT_EQ(rowStream.rows, (std::vector<std::string>{
                                  "Connected Standby Session Entry Begin (OS)||@100",
                                  "Connected Standby Session Entry Complete (OS)||@150",
                                  "Idle Resiliency Session Start (OS)||@160",
                                  "Display Off||@200",
                              }));
    EXPECT_EQ(impl().pendingEventCount(), 2u);
    // The rest comes out at the end, in arrival order; another event id is "NONE". The second
    // row of the instant is written one tick later, as the metric takes one row per instant.
    ASSERT_EQ(finish(), 0);
    EXPECT_EQ(impl().pendingEventCount(), 0u);
    ASSERT_EQ(rowStream.rows.size(), 6u);
    EXPECT_EQ(rowStream.rows.at(4), "NONE||@300");
    EXPECT_EQ(rowStream.rows.at(5), "Idle Resiliency Session End (OS)||@301");
}

TEST_F(ConnectedStandbyTest, RowsOfOneInstantAreAllWrittenInOrder) {
    start(0, 1000);
    // An OS event at the instant of a moment, another moment there, then one a tick later.
    ASSERT_EQ(feed(osEvent(kIdleProvider, 118, 300)), 0);
    ASSERT_EQ(feed(moment(5008, 300)), 0);
    ASSERT_EQ(feed(moment(5010, 300)), 0);
    ASSERT_EQ(feed(moment(5009, 301)), 0);
    ASSERT_EQ(feed(moment(5006, 400)), 0);
    // The OS event keeps 300 and the two moments fed at 300 move to 301 and 302. The exit fed at
    // 301 would now fall behind the last row, so it moves to 303. By 400 the shift is used up and
    // the true time is written.
    EXPECT_EQ(rowStream.rows, (std::vector<std::string>{
                                  "Idle Resiliency Session Start (OS)||@300",
                                  "Idle Resiliency Moment Enter||@301",
                                  "Idle Resiliency Moment Cancel||@302",
                                  "Idle Resiliency Moment Exit||@303",
                                  "Display Off||@400",
                              }));
    // Two rows with one timestamp would make the metric drop data with this message, so its
    // absence shows that the shifting covered the whole burst.
    EXPECT_EQ(logged().find("Data discarded"), std::string::npos) << logged();
}

TEST_F(ConnectedStandbyTest, ATraceRecordOf5012AndARegisterSampleMakeNoRow) {
    start();
    // A 5012 record comes from the same provider as the moments and even carries register words,
    // but it opens and closes nothing. The return of 0 means that it is accepted and not treated
    // as an error.
    ASSERT_EQ(feed(wholeRecord(kTraceProvider, 5012, 10, sampleRecords({{kPkgc, {1, 2}}}))), 0);
    // This sample arrives on its own and not inside a moment. It is taken without error, yet a row
    // needs a moment to give it a kind and a place in time.
    auto sample = pwr::test::driverMessage(20, {kSid, 0, kPkgc, 0}, pwr::test::wordPayload<uint32_t>({1, 2}));
    ASSERT_EQ(plugin.process(metadata, &sample->record), 0);
    EXPECT_EQ(impl().pendingEventCount(), 0u);
    EXPECT_TRUE(rowStream.rows.empty());
}

// ---------------------------------------------------------------------------------------
// Moments and devices

TEST_F(ConnectedStandbyTest, MomentsAddUpOnlyWhenTheyClose) {
    // An exit adds the time since the open enter, 110 - 100 = 10, and one to the count. A cancel
    // drops the open enter, so the exit after it finds nothing to close and adds nothing.
    const struct {
        const char* name;
        std::vector<std::pair<uint16_t, uint64_t>> events;
        uint64_t duration;
        uint64_t count;
    } cases[] = {
        {"enter, exit ten ticks later", {{5008, 100}, {5009, 110}}, 10, 1},
        {"enter, cancel, exit", {{5008, 100}, {5010, 105}, {5009, 110}}, 0, 0},
        {"exit alone", {{5009, 110}}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        plugin.beginRun(pwr::RunPhase::kPostProcessing);
        start();
        for (const auto& [id, tsc] : c.events) {
            ASSERT_EQ(feed(moment(id, tsc)), 0);
        }
        const auto& totals = impl().momentTotals();
        // Totals are kept by event kind and an entry may not exist when nothing has closed. A
        // missing entry is read as no time and no count.
        const auto exits = totals.find(12);
        const std::pair<uint64_t, uint64_t> closed =
            exits != totals.end() ? exits->second : std::pair<uint64_t, uint64_t>();
        EXPECT_EQ(closed, (std::pair<uint64_t, uint64_t>(c.duration, c.count)));
    }
}

TEST_F(ConnectedStandbyTest, AMomentShowsResidenciesLatencyIssuesAndFiledNotes) {
    setUpMessages();
    start(0, 100000);
    // XHCI snoop 2048 ns (0x8802) under the threshold 3000 of key 3 (0x35 >> 4 & 3).
    const std::vector<uint32_t> ltr = {0x8802, 0x07fbfdfe, 0x35, 0x3e800};
    ASSERT_EQ(feed(moment(5008, 10000, {{kPkgc, {0, 1000}}, {kLtr, ltr}})), 0);
    // The note is filed before the moment of the same timestamp is fed, because the row is built
    // while that moment is processed. The note then joins the latency issue after a colon.
    addConnectedStandbyNote(11000, "Port 1 active");
    ASSERT_EQ(feed(moment(5009, 11000, {{kPkgc, {0, 1500}}, {kLtr, ltr}})), 0);
    ASSERT_EQ(rowStream.rows.size(), 2u);
    const std::string issue = "XHCI Snoop LTR is 2048 ns that is below threshold 3000 ns";
    // The first reading is only a baseline, so the enter row has an issue but no shares. The exit
    // can then show PC10 at (1500 - 1000) / 1000 ticks = 50 %.
    EXPECT_EQ(rowStream.rows[0], "Idle Resiliency Moment Enter|" + issue + "|@10000");
    EXPECT_EQ(rowStream.rows[1],
              "Idle Resiliency Moment Exit|" + issue + ":Port 1 active|PC8 0.00%:PC10 50.00%@11000");
    // Issues are counted by their text, once for each moment that shows them. The latency appears
    // at both moments and the note at one.
    EXPECT_EQ(impl().issueCounts(), (std::map<std::string, int>{{issue, 2}, {"Port 1 active", 1}}));
}

TEST_F(ConnectedStandbyTest, ARecordOfAMessageWithoutRegistersIsSkipped) {
    // A message without operations has no register names, so the two words that come later belong
    // to no counter. The moment itself still gets its row, with both fields empty.
    auto empty = operationsMessage(kSid, 0, kPkgc, {});
    empty->setMsgName("PKGC-CS");
    ASSERT_EQ(plugin.processMetadata(empty.get()), 0);
    start();
    ASSERT_EQ(feed(moment(5008, 100, {{kPkgc, {1, 2}}})), 0);
    EXPECT_EQ(rowStream.rows, (std::vector<std::string>{"Idle Resiliency Moment Enter||@100"}));
}

TEST_F(ConnectedStandbyTest, DeviceChangesBecomeRowsWithTheirContext) {
    const std::u16string xhc = u"\\_SB.PCI0.XHC";
    // Only a completed change of type 1 makes a row. Waking to D0 is an issue when a moment or a
    // display-off period is open, and the text says which of the two it was. The same change with
    // nothing open is a plain row, and so is a change to D3. Neither of these is counted.
    const struct {
        const char* name;
        uint16_t openedBy;  // 0: nothing open
        uint32_t type, state, complete;
        bool terminated;
        std::vector<std::string> rows;
        int counted;
    } cases[] = {
        {"D0 during a moment",
         5008,
         1,
         0,
         1,
         true,
         {"Device Wakeup|Device - \\_SB.PCI0.XHC transitioned to D0 state during IR moment|\\_SB.PCI0.XHC: "
          "D0@50"},
         1},
        {"D0 while the display is off",
         5006,
         1,
         0,
         1,
         true,
         {"Device Wakeup|Device - \\_SB.PCI0.XHC transitioned to D0 state during CS session|\\_SB.PCI0.XHC: "
          "D0@50"},
         1},
        {"D0 with nothing open", 0, 1, 0, 1, true, {"Device Wakeup||\\_SB.PCI0.XHC: D0@50"}, 0},
        {"D3, name without its NUL", 0, 1, 3, 1, false, {"Device Sleep||\\_SB.PCI0.XHC: D3@50"}, 0},
        {"not complete", 5008, 1, 0, 0, true, {}, 0},
        {"another type", 5008, 2, 0, 1, true, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        plugin.beginRun(pwr::RunPhase::kPostProcessing);
        rowStream.rows.clear();
        start();
        if (c.openedBy != 0) {
            ASSERT_EQ(feed(moment(c.openedBy, 10)), 0);
            // Drops the row of the opening moment, so that the comparison below sees just what the
            // device change wrote.
            rowStream.rows.clear();
        }
        ASSERT_EQ(feed(device(50, c.type, c.state, c.complete, xhc, c.terminated)), 0);
        EXPECT_EQ(rowStream.rows, c.rows);
        int counted = 0;
        // The issue's wording is already checked in the row, so here the counts are only added up,
        // to show that a change outside a moment adds none.
        for (const auto& [issue, count] : impl().issueCounts()) {
            counted += count;
        }
        EXPECT_EQ(counted, c.counted);
    }
}

// ---------------------------------------------------------------------------------------
TEST_F(ConnectedStandbyTest, ARecordCutShortIsLeftOutAndTheNextShareSpansFromTheLastWholeOne) {
    setUpMessages();
    start(0, 100000);
    ASSERT_EQ(feed(moment(5008, 10000, {{kPkgc, {0, 1000}}})), 0);
    // PC10's word is missing: read as 0 it would make the next share 200 %.
    ASSERT_EQ(feed(moment(5009, 11000, {{kPkgc, {0, 1500}}}, 4)), 0);
    // The shortened record left no new baseline, so the share runs from the first one: (2000 -
    // 1000) counts over (12000 - 10000) ticks is 50 %.
    ASSERT_EQ(feed(moment(5008, 12000, {{kPkgc, {0, 2000}}})), 0);
    ASSERT_EQ(rowStream.rows.size(), 3u);
    // The moment keeps its row even though its register record is unusable. Only the data field is
    // empty.
    EXPECT_EQ(rowStream.rows[1], "Idle Resiliency Moment Exit||@11000");
    EXPECT_EQ(rowStream.rows[2], "Idle Resiliency Moment Enter||PC8 0.00%:PC10 50.00%@12000");
}

// Data handlers

TEST(CsDataHandlerTest, ResidencySharesWrapAndSumOverPeriods) {
    DeltaResidencyHandler handler({"PC10"}, 1.0f, 0xFFFFFFFF);
    // The arguments are the new reading and then the old one. The difference is taken modulo the
    // counter's width: from 0xFFFFFFF0 to the wrap is 0x10 and from there to 0x10 is another 0x10,
    // so 0x20.
    EXPECT_EQ(handler.delta(0x10, 0xFFFFFFF0), 0x20u);
    std::vector<std::string> data;
    std::vector<std::string> issues;
    // The handler appends to data and does not empty it, so it is cleared before each step.
    // Otherwise the columns of earlier steps would pile up.
    const auto step = [&](uint64_t t, int kind, uint32_t counter) {
        data.clear();
        const CsRegisterValues values{reinterpret_cast<const uint8_t*>(&counter), 4};
        return handler.handle(t, kind, values, 4, data, issues);
    };
    // The first sample gives no share.
    EXPECT_FALSE(step(10000, kDisplayOff, 1000));
    // A counter without a share still takes its column, as an empty string, so that the columns
    // keep matching the register names by position.
    EXPECT_EQ(data, std::vector<std::string>{""});
    EXPECT_TRUE(step(11000, kDisplayOn, 1500));
    EXPECT_EQ(data, std::vector<std::string>{"50.00"});
    // Display on again without display off: a warning and the totals stay.
    EXPECT_TRUE(step(12000, kDisplayOn, 1600));
    std::vector<std::string> values;
    std::vector<std::string> times;
    // A period's totals are asked for by the kind that closes it. Display off at 10000 with 1000
    // counts and display on at 11000 with 1500 give 500 counts in 1000 ticks. The 100 counts up to
    // the second display on belong to no open period.
    EXPECT_TRUE(handler.summary(kDisplayOn, values, times));
    EXPECT_EQ(values, std::vector<std::string>{"500"});
    EXPECT_EQ(times, std::vector<std::string>{"1000"});
    values.clear();
    times.clear();
    // No idle moment was closed, so the summary returns false. It still adds an empty value for
    // the register, to keep the columns in line.
    EXPECT_FALSE(handler.summary(kIrMomentExit, values, times));
    EXPECT_EQ(values, std::vector<std::string>{""});
    EXPECT_TRUE(issues.empty());
}

TEST(CsDataHandlerTest, RecordsThatCannotBeSplitOrSpanNoTimeGiveNoShare) {
    // Two counters; each case follows a first record of 1000 and 2000 at t = 10,000.
    const uint64_t first[] = {1000, 2000};
    // The good case gives 500 / 1000 and 250 / 1000 ticks, so 50 % and 25 %. The others fail for a
    // width that is no counter size, for 12 bytes where two counters need 16, and for an interval
    // of 0 ticks, over which no share can be formed.
    const struct {
        const char* what;
        uint32_t bytesPerRegister;
        std::size_t length;
        uint64_t timestamp;
        bool share;
    } cases[] = {
        {"eight bytes a counter", 8, 16, 11000, true},
        {"three bytes a counter", 3, 16, 11000, false},
        {"shorter than its counters", 8, 12, 11000, false},
        {"at the first record's instant", 8, 16, 10000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DeltaResidencyHandler handler({"PC8", "PC10"}, 1.0f, UINT64_MAX);
        std::vector<std::string> data;
        std::vector<std::string> issues;
        // The first record is read at eight bytes a counter in each case, so the baseline is good
        // and only the second record decides the result.
        handler.handle(10000, kIrMomentEnter, {reinterpret_cast<const uint8_t*>(first), 16}, 8, data, issues);
        const uint64_t later[] = {1500, 2250};
        data.clear();
        const CsRegisterValues values{reinterpret_cast<const uint8_t*>(later), c.length};
        EXPECT_EQ(handler.handle(c.timestamp, kIrMomentExit, values, c.bytesPerRegister, data, issues), c.share);
        // A record left out adds no column; one at the same instant adds empty ones.
        std::vector<std::string> expected;
        if (c.share) {
            expected = {"50.00", "25.00"};
        } else if (c.timestamp == 10000) {
            expected = {"", ""};
        }
        EXPECT_EQ(data, expected);
    }
}

TEST(CsDataHandlerTest, WithoutTheCppmRegisterAnAggregatedFieldOf511ReadsZero) {
    // 0x1FF in each field of the aggregated word defers to the CPPM word (shifted by 8). Had the
    // first register's word stood in for it, every latency would be 0x7FFFF ns and none an issue.
    const uint32_t words[] = {0x7FFFFFF, 0x35, 0x1000};
    const struct {
        std::vector<std::string> names;
        const char* latency;
    } cases[] = {
        {{"AGGREGATE-SUBSYSTEM", "VR-CURRENT-CFG", "CPPM-MISC-CFG"}, "16"},
        {{"AGGREGATE-SUBSYSTEM", "VR-CURRENT-CFG"}, "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.latency);
        LtrHandler handler(c.names, {{"MASK", 0x3}, {"BIT", 4}, {"3", 3000}});
        // The length follows the number of names. In the second case the CPPM word is therefore
        // not part of the record, although the array still holds it.
        const CsRegisterValues values{reinterpret_cast<const uint8_t*>(words), 4 * c.names.size()};
        std::vector<std::string> data;
        std::vector<std::string> issues;
        EXPECT_TRUE(handler.handle(0, kIrMomentEnter, values, 4, data, issues));
        ASSERT_EQ(issues.size(), 3u);
        EXPECT_EQ(issues[0], std::string("AGGREGATE-SUBSYSTEM Fast Snp LTR is ") + c.latency +
                                 " ns that is below threshold 3000 ns");
    }
}

TEST(CsDataHandlerTest, LatenciesAtOrBelowTheSelectedThresholdAreIssues) {
    const std::vector<std::string> names = {"XHCI", "VR-CURRENT-CFG", "CPPM-MISC-CFG"};
    LtrHandler selecting(names, {{"MASK", 0x3}, {"BIT", 4}, {"3", 3000}, {"1", 5}});
    // The three words differ in the two bits above the shift: 0x35 gives key 3, 0x15 gives key 1
    // and 0x25 gives key 2. No threshold was set for key 2, so the result is 0.
    EXPECT_EQ(selecting.thresholdFor(0x35), 3000u);
    EXPECT_EQ(selecting.thresholdFor(0x15), 5u);
    EXPECT_EQ(selecting.thresholdFor(0x25), 0u);
    // A snoop latency of 1000 ns (scale 0) or 2048 ns (2 x 32^2) against the threshold of key 3.
    const struct {
        uint64_t threshold;
        uint32_t field;
        const char* issue;  // null: none
    } cases[] = {
        {3000, 0x8000 | 1000, "XHCI Snoop LTR is 1000 ns that is below threshold 3000 ns"},
        {2048, 0x8802, "XHCI Snoop LTR is 2048 ns that is below threshold 2048 ns"},
        {2047, 0x8802, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.threshold);
        LtrHandler handler(names, {{"MASK", 0x3}, {"BIT", 4}, {"3", c.threshold}});
        const uint32_t words[] = {c.field, 0x35, 0};
        const CsRegisterValues values{reinterpret_cast<const uint8_t*>(words), sizeof(words)};
        std::vector<std::string> data;
        std::vector<std::string> issues;
        // The return value says whether the record gave something to show. For a latency record
        // that means an issue was found.
        EXPECT_EQ(handler.handle(0, kIrMomentEnter, values, 4, data, issues), c.issue != nullptr);
        EXPECT_EQ(issues,
                  c.issue != nullptr ? std::vector<std::string>{c.issue} : std::vector<std::string>{});
        // Latencies never go into the data columns, even when they are issues. In a row, the data
        // field comes from the residency counters.
        EXPECT_TRUE(data.empty());
    }
}

// A moment of the package C-state handler tests: PC8 reads t / 2 (50 % of every interval), PC10
// the step's reading, whose share the moment must give.
struct PcStep {
    uint64_t t;
    int kind;
    uint64_t pc10;
    const char* share;  // PC10's
};

// Built on the metric fixture because these tests read the error text and the log of the
// environment, which the plain handler tests do without.
class CsLtrNotReadTest : public pwr::test::MetricTest {
  protected:
    // Hands the moments to the handler in turn, each checked for PC8's share and PC10's.
    static void feedSteps(DeltaResidencyHandler& handler, const std::vector<PcStep>& steps) {
        std::vector<std::string> data;
        std::vector<std::string> issues;
        for (const PcStep& step : steps) {
            // Both counters travel in one record. An unread or reset PC10 therefore must not cost
            // PC8 its share of the same moment.
            const uint64_t counters[] = {step.t / 2, step.pc10};
            data.clear();
            handler.handle(step.t, step.kind, {reinterpret_cast<const uint8_t*>(counters), 16}, 8, data, issues);
            // The size is asserted before the columns are indexed. A failure leaves this function
            // only, so the calling test goes on to its own checks.
            ASSERT_EQ(data.size(), 2u);
            // The step lists start at t = 1000, where there is no earlier reading to compare with.
            // From then on PC8 advances half the ticks.
            EXPECT_EQ(data[0], step.t == 1000 ? "" : "50.00");
            EXPECT_EQ(data[1], step.share) << step.t;
        }
    }
};

TEST_F(CsLtrNotReadTest, ARegisterReadingAllOnesIsNoLatencyAndIsSaidOnce) {
    // XHCI reads all ones (its device gone or powered down): without the mend it decoded as
    // 0 ns (scale 7) and was blamed below the threshold; UART's 1000 ns still is.
    const std::vector<std::string> names = {"XHCI", "UART", "VR-CURRENT-CFG", "CPPM-MISC-CFG"};
    LtrHandler handler(names, {{"MASK", 0x3}, {"BIT", 4}, {"3", 3000}});
    const uint32_t words[] = {0xFFFFFFFF, 0x8000 | 1000, 0x35, 0};
    const CsRegisterValues values{reinterpret_cast<const uint8_t*>(words), sizeof(words)};
    // The same handler is used twice on purpose. UART's issue must come back with each sample,
    // while the line about XHCI may come once only.
    for (int sample = 0; sample < 2; ++sample) {
        std::vector<std::string> data;
        std::vector<std::string> issues;
        EXPECT_TRUE(handler.handle(0, kIrMomentEnter, values, 4, data, issues));
        EXPECT_EQ(issues, std::vector<std::string>{"UART Snoop LTR is 1000 ns that is below threshold 3000 ns"});
    }
    // Errors and log are searched as one text, so the count of one below holds over both places
    // together.
    const std::string said = environment->errors().text() + logged();
    const std::string line =
        "ERROR: connected-standby: The LTR register XHCI reads all ones (no reading); its samples that read so "
        "are left out\n";
    ASSERT_NE(said.find(line), std::string::npos) << said;
    EXPECT_EQ(said.find(line, said.find(line) + 1), std::string::npos) << said;

    // The voltage-regulator setting reading all ones selects no threshold.
    const uint32_t unread[] = {0x8000 | 10, 0x8000 | 1000, 0xFFFFFFFF, 0};
    std::vector<std::string> data;
    std::vector<std::string> issues;
    EXPECT_FALSE(handler.handle(0, kIrMomentEnter, {reinterpret_cast<const uint8_t*>(unread), sizeof(unread)}, 4,
                                data, issues));
    EXPECT_TRUE(issues.empty());
    EXPECT_NE(environment->errors().text().find("The LTR register VR-CURRENT-CFG reads all ones"), std::string::npos)
        << environment->errors().text();
}

// A residency counter that reads all ones (the register is missing or denied) is no reading:
// it gives no share at that moment, opens and closes no period, and the reading after it is
// only a new baseline. PC8 is read throughout and keeps its numbers; PC10 advances 600 ticks
// over the display-off period of 2000 ticks when read.
TEST_F(CsLtrNotReadTest, AResidencyCounterReadingAllOnesIsNoReading) {
    constexpr uint64_t kOnes = UINT64_MAX;
    // A period's total is the difference between its two end readings, so an unread moment in the
    // middle does no harm: 700 - 100 = 600 over 2000 ticks. With either end unread there is no
    // total. The share after an unread moment is empty too, because it would have to span from the
    // last good reading.
    const struct {
        const char* what;
        std::vector<PcStep> steps;
        std::vector<std::string> total;  // PC10's display-off total and time, empty when none
    } cases[] = {
        {"read throughout",
         {{1000, kDisplayOff, 100, ""}, {2000, kIrMomentEnter, 600, "50.00"}, {3000, kDisplayOn, 700, "10.00"}},
         {"600", "2000"}},
        {"unread when the display went off",
         {{1000, kDisplayOff, kOnes, ""}, {2000, kIrMomentEnter, 600, ""}, {3000, kDisplayOn, 700, "10.00"}},
         {}},
        {"unread when the display came on, twice",
         {{1000, kDisplayOff, 100, ""},
          {2000, kIrMomentEnter, kOnes, ""},
          {3000, kDisplayOn, kOnes, ""},
          {4000, kIrMomentExit, 800, ""}},
         {}},
        {"unread in between",
         {{1000, kDisplayOff, 100, ""}, {2000, kIrMomentEnter, kOnes, ""}, {3000, kDisplayOn, 700, ""}},
         {"600", "2000"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The error text is compared as a whole below, so the lines of the case before must be
        // gone.
        environment->errors().clear();
        environment->debug().clear();
        DeltaResidencyHandler handler({"PC8", "PC10"}, 1.0f, UINT64_MAX, "PKGC-CS");
        feedSteps(handler, c.steps);
        const bool unread =
            std::any_of(c.steps.begin(), c.steps.end(), [](const PcStep& step) { return step.pc10 == kOnes; });
        std::vector<std::string> values;
        std::vector<std::string> times;
        // True even when PC10 has no total, since PC8 has one. An empty column has to be told from
        // its text and not from the return value.
        EXPECT_TRUE(handler.summary(kDisplayOn, values, times));
        EXPECT_EQ(values[0], "1000");
        EXPECT_EQ(times[0], "2000");
        EXPECT_EQ((c.total.empty() ? std::vector<std::string>{"", ""} : c.total),
                  (std::vector<std::string>{values[1], times[1]}));
        // A period whose start was not read is no unbalanced event.
        EXPECT_EQ(logged().find("without prior entry event"), std::string::npos) << logged();
        // One line is expected however many readings were all ones; the third case has two of
        // them.
        const std::string line =
            "ERROR: connected-standby: The PKGC-CS counter PC10 reads all ones (no reading); the moments that "
            "read so are left out of its shares and totals\n";
        EXPECT_EQ(environment->errors().text(), unread ? line : "");
    }
}

// A residency counter that steps back further than a wrap in the interval explains (scale 1:
// at most one count a tick) was reset: that moment gives it no share, a period open across the
// reset counts nothing for it (also one whose readings in between were all ones), the reading
// is its new baseline, and the reset is said once. Later periods count as read; PC8 keeps its
// numbers throughout.
TEST_F(CsLtrNotReadTest, AResidencyCounterResetLeavesOnlyThePeriodsAcrossIt) {
    constexpr uint64_t kOnes = UINT64_MAX;
    // At one count a tick, 1000 ticks allow at most 1000 counts. Going from 600 to 50 by a wrap
    // would take nearly the whole 64-bit range, so it can only be a reset.
    const std::string reset =
        "ERROR: connected-standby: The PKGC-CS counter PC10 went from 600 to 50, more than it can count in 1 ms: "
        "it was reset; the interval up to that reading is left out of the report (not measured, Unknown) and the "
        "reading is the counter's new baseline\n";
    // In the first case both display-off periods and the first idle moment contain a reset and
    // count nothing. The second moment runs from 10 to 210 and gives 200 over 1000 ticks. In the
    // second case the gap is measured from the last real reading, hence 2 ms. In the third, 101
    // counts reach the wrap and 399 follow, so 500 in 1000 ticks is ordinary counting.
    const struct {
        const char* what;
        std::vector<PcStep> steps;
        std::vector<std::string> displayOff;  // PC10's total and time, empty when none
        std::vector<std::string> moments;
        std::string said;
    } cases[] = {
        {"reset within both periods, twice",
         {{1000, kDisplayOff, 100, ""},
          {2000, kIrMomentEnter, 600, "50.00"},
          {3000, kIrMomentExit, 50, ""},
          {4000, kDisplayOn, 350, "30.00"},
          {5000, kDisplayOff, 400, "5.00"},
          {6000, kIrMomentEnter, 10, ""},
          {7000, kIrMomentExit, 210, "20.00"},
          {8000, kDisplayOn, 610, "40.00"}},
         {},
         {"200", "1000"},
         reset},
        {"reset behind a reading of all ones",
         {{1000, kDisplayOff, 600, ""}, {2000, kIrMomentEnter, kOnes, ""}, {3000, kDisplayOn, 50, ""}},
         {},
         {},
         "ERROR: connected-standby: The PKGC-CS counter PC10 reads all ones (no reading); the moments that read so "
         "are left out of its shares and totals\n" +
             reset.substr(0, reset.find("in 1 ms")) + "in 2 ms" + reset.substr(reset.find("in 1 ms") + 7)},
        {"a wrap the interval holds",
         {{1000, kDisplayOff, kOnes - 100, ""}, {2000, kDisplayOn, 399, "50.00"}},
         {"500", "1000"},
         {},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        environment->errors().clear();
        DeltaResidencyHandler handler({"PC8", "PC10"}, 1.0f, UINT64_MAX, "PKGC-CS");
        // This turns ticks into the milliseconds of the message. With 1000 ticks to one, the steps
        // of the lists are 1 ms apart.
        handler.setTicksPerMs(1000.0);
        feedSteps(handler, c.steps);
        for (const auto& [kind, total] : {std::pair{kDisplayOn, c.displayOff}, std::pair{kIrMomentExit, c.moments}}) {
            std::vector<std::string> values;
            std::vector<std::string> times;
            // The result is not checked, because some cases close no idle moment at all. The two
            // columns come back either way, which the size check confirms before they are indexed.
            handler.summary(kind, values, times);
            ASSERT_EQ(values.size(), 2u);
            EXPECT_EQ((total.empty() ? std::vector<std::string>{"", ""} : total),
                      (std::vector<std::string>{values[1], times[1]}))
                << kind;
        }
        // The whole text is compared, so a second reset of the same counter must add no line and
        // the order of the two messages counts as well.
        EXPECT_EQ(environment->errors().text(), c.said);
    }
}

// All ones of the width read: a 32-bit counter at 0xFFFFFFFF was not read, a 64-bit one there was.
TEST_F(CsLtrNotReadTest, AllOnesIsOfTheCounterWidth) {
    const struct {
        uint32_t bytesPerRegister;
        uint64_t second;
        const char* share;
    } cases[] = {
        {4, 0xFFFFFFFF, ""},
        {8, 0xFFFFFFFF, "50.00"},
        {8, UINT64_MAX, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second);
        // The largest counter value must fit the width that is read. It bounds the wrap, and the
        // handler has to know which bit pattern is all ones.
        DeltaResidencyHandler handler({"PC10"}, 1.0f, c.bytesPerRegister == 4 ? 0xFFFFFFFF : UINT64_MAX);
        std::vector<std::string> data;
        std::vector<std::string> issues;
        // Placed 500 below the second reading, so that a valid pair always gives 500 / 1000 ticks
        // = 50 %, whatever the width.
        const uint64_t first = c.second - 500;
        const uint64_t second = c.second;
        // With a width of 4 only the first four bytes of the 64-bit variable are handed over. On a
        // little-endian machine these are its lower half.
        handler.handle(10000, kIrMomentEnter, {reinterpret_cast<const uint8_t*>(&first), c.bytesPerRegister},
                       c.bytesPerRegister, data, issues);
        data.clear();
        handler.handle(11000, kIrMomentExit, {reinterpret_cast<const uint8_t*>(&second), c.bytesPerRegister},
                       c.bytesPerRegister, data, issues);
        EXPECT_EQ(data, std::vector<std::string>{c.share});
    }
}

TEST(CsDataHandlerTest, WithoutTheVoltageRegulatorRegisterNoLatencyIsAnIssue) {
    // Had the first register's word stood in for the setting, key 2 would select 3000 ns.
    LtrHandler handler({"XHCI", "CPPM-MISC-CFG"}, {{"MASK", 0x3}, {"BIT", 4}, {"2", 3000}});
    const uint32_t words[] = {0x8000 | 1000, 0};
    const CsRegisterValues values{reinterpret_cast<const uint8_t*>(words), sizeof(words)};
    std::vector<std::string> data;
    std::vector<std::string> issues;
    EXPECT_FALSE(handler.handle(0, kIrMomentEnter, values, 4, data, issues));
    EXPECT_TRUE(issues.empty());
}

TEST(CsDataHandlerTest, TheVoltageRegulatorWordPastTheRecordHasNoUpperHalf) {
    // The setting's register is the record's last word: its upper half is 0, not what lies
    // beyond the record.
    const uint32_t words[] = {0x8001, 0x35, 0xFFFFFFFF};
    // The record ends after eight bytes although the array goes on. The third word is there to be
    // noticed if the handler read past the end.
    const CsRegisterValues values{reinterpret_cast<const uint8_t*>(words), 8};
    EXPECT_EQ(values.word64(4), 0x35u);
    // The mask is wider than 32 bits so that the upper half matters. With it at 0 the key is 0x35
    // >> 4 = 3 and XHCI's 1 ns is an issue. With ones in it the key would match no mapping and
    // handle would return false.
    LtrHandler handler({"XHCI", "VR-CURRENT-CFG"}, {{"MASK", 0xFFFFFFFFFF}, {"BIT", 4}, {"3", 3000}});
    std::vector<std::string> data;
    std::vector<std::string> issues;
    EXPECT_TRUE(handler.handle(0, kIrMomentEnter, values, 4, data, issues));
}

// ---------------------------------------------------------------------------------------
// Reports

TEST_F(ConnectedStandbyTest, WithoutSessionsTheOsTableSaysSoAndTheHwTableStillComes) {
    start(0, 10000000);
    // The display goes off and never comes back on, so no period is closed. The HW table therefore
    // reports 0 incidents.
    ASSERT_EQ(feed(moment(5006, 1000)), 0);
    ASSERT_EQ(finish(), 0);
    const auto os = tableRows("Connected Standby Analysis (OS)");
    ASSERT_EQ(os.size(), 1u);
    EXPECT_EQ(os[0][0], "   No CS Session Event");
    EXPECT_EQ(hwLines().front(),
              "Total Display Off duration instances: 0 incidents summed to 0.00sec (0.00% of total residency "
              "time)");
}

TEST_F(ConnectedStandbyTest, TheOsTableShowsSessionTimesAndIdleResiliency) {
    // The row holds the session's name, start, end, length, idle time and idle share. The first
    // case idles 0.5 s of 2 s, so 25 %. Without an exit the end and what depends on it are N/A. A
    // session of no length has an idle time of 0.00 but no share, since that would divide by zero.
    // An open idle period is cut at the exit: 2.0 - 1.2 = 0.8 s.
    const struct {
        const char* name;
        std::vector<std::pair<bool, uint16_t>> ids;  // at 1, 2, 3, ... seconds, or as given below
        std::vector<uint64_t> times;
        std::vector<std::string> session;
    } cases[] = {
        {"2 s with 0.5 s idle",
         {{true, 62}, {false, 118}, {false, 119}, {true, 65}},
         {1000000, 1500000, 2000000, 3000000},
         {"CS Session 1", "1.00", "3.00", "2.00", "0.50", "25.00%"}},
        {"no exit complete",
         {{true, 62}, {true, 63}},
         {1000000, 1100000},
         {"CS Session 1", "1.00", "N/A", "N/A", "N/A", "N/A"}},
        {"an exit at the start",
         {{true, 62}, {true, 65}},
         {1000000, 1000000},
         {"CS Session 1", "1.00", "1.00", "0.00", "0.00", "N/A"}},
        {"an idle period still open at the exit ends with the session",
         {{true, 62}, {false, 118}, {true, 65}},
         {1000000, 1200000, 2000000},
         {"CS Session 1", "1.00", "2.00", "1.00", "0.80", "80.00%"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        plugin.beginRun(pwr::RunPhase::kPostProcessing);
        // Tables of an earlier case would bear the same title, and tableRows gives nothing when it
        // finds two.
        rowStream.clear();
        start(0, 10000000);
        for (std::size_t i = 0; i < c.ids.size(); ++i) {
            ASSERT_EQ(
                feed(osEvent(c.ids[i].first ? kSessionProvider : kIdleProvider, c.ids[i].second, c.times[i])),
                0);
        }
        ASSERT_EQ(finish(), 0);
        const auto os = tableRows("Connected Standby Analysis (OS)");
        ASSERT_EQ(os.size(), 3u);
        EXPECT_EQ(os[0], c.session);
    }
}

TEST_F(ConnectedStandbyTest, TheHwTableSumsPeriodsResidenciesAndIssues) {
    setUpMessages();
    // 10 s on a 1 MHz clock; display off for 3 s and 5 s.
    start(0, 10000000);
    const std::vector<uint32_t> ltr = {0x8802, 0x07fbfdfe, 0x35, 0x3e800};
    // Only this moment carries the latency registers, which is why the issue at the end of the
    // table is counted once.
    ASSERT_EQ(feed(moment(5006, 1000000, {{kPkgc, {0, 0}}, {kLtr, ltr}})), 0);
    ASSERT_EQ(feed(moment(5007, 4000000, {{kPkgc, {0, 1500000}}})), 0);
    // PC10 gains 500000 counts between the two display-off periods. These lie outside both and are
    // not summed: 1500000 + 2000000 = 3500000 counts are 3.5 s, 35 % of 10 s and 43.75 % of 8 s.
    ASSERT_EQ(feed(moment(5006, 5000000, {{kPkgc, {0, 2000000}}})), 0);
    ASSERT_EQ(feed(moment(5007, 10000000, {{kPkgc, {0, 4000000}}})), 0);
    ASSERT_EQ(finish(), 0);
    const std::vector<std::string> lines = hwLines();
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[0],
              "Total Display Off duration instances: 2 incidents summed to 8.00sec (80.00% of total "
              "residency time)");
    EXPECT_EQ(lines[1], "      Total PKGC-CS during Display Off duration:");
    // Rebuilds the table's fixed columns: names end at column 30, seconds fill 20 places and
    // percentages 6. A longer text would make the unsigned padding wrap to a huge length, so the
    // parts must stay within these widths.
    const auto registerLine = [](const std::string& name, const std::string& seconds,
                                 const std::string& ofTotal, const std::string& ofPeriod) {
        return std::string(30 - name.size(), ' ') + name + " = " + std::string(20 - seconds.size(), ' ') +
               seconds + "sec (" + std::string(6 - ofTotal.size(), ' ') + ofTotal + "% of total duration, " +
               std::string(6 - ofPeriod.size(), ' ') + ofPeriod + "% of Display Off duration)";
    };
    EXPECT_EQ(lines[2], registerLine("PC8", "0.00", "0.00", "0.00"));
    EXPECT_EQ(lines[3], registerLine("PC10", "3.50", "35.00", "43.75"));
    EXPECT_EQ(lines[4], "");
    // No moments: a count of 0 and no register lines.
    EXPECT_EQ(lines[5],
              "Total Idle Resiliency duration instances: 0 incidents summed to 0.00sec (0.00% of total "
              "residency time)");
    EXPECT_EQ(lines[6], "");
    EXPECT_EQ(lines[7], " Possible Issues:");
    EXPECT_EQ(lines[8],
              "                    XHCI Snoop LTR is 2048 ns that is below threshold 3000 ns (1 times)");
}

// One record of unread words for the whole plug-in: a counter and an LTR register that read
// all ones are each said once, however many moments read them so; the counter's name and
// total leave the timeline and the HW table while the other counter keeps its numbers.
TEST_F(ConnectedStandbyTest, RegistersReadingAllOnesLeaveTheRowsAndTablesAndAreSaidOnceEach) {
    setUpMessages();
    start(0, 10000000);  // 10 s on a 1 MHz clock
    const std::vector<uint32_t> ltr = {0xFFFFFFFF, 0x07fbfdfe, 0x35, 0x3e800};
    // PC10 is unread just as the display goes off, so its share of this period cannot be known,
    // even though later moments read it.
    ASSERT_EQ(feed(moment(5006, 1000000, {{kPkgc, {0, 0xFFFFFFFF}}, {kLtr, ltr}})), 0);
    ASSERT_EQ(feed(moment(5008, 2000000, {{kPkgc, {100000, 0xFFFFFFFF}}, {kLtr, ltr}})), 0);
    // The first good reading of PC10 is only a baseline, so this row still shows PC8 alone. The
    // next moment can compare: (800000 - 500000) / 1000000 ticks is 30 %.
    ASSERT_EQ(feed(moment(5009, 3000000, {{kPkgc, {200000, 500000}}, {kLtr, ltr}})), 0);
    ASSERT_EQ(feed(moment(5007, 4000000, {{kPkgc, {300000, 800000}}, {kLtr, ltr}})), 0);
    ASSERT_EQ(finish(), 0);
    ASSERT_EQ(rowStream.rows.size(), 4u);
    EXPECT_EQ(rowStream.rows[1], "Idle Resiliency Moment Enter||PC8 10.00%@2000000");
    EXPECT_EQ(rowStream.rows[2], "Idle Resiliency Moment Exit||PC8 10.00%@3000000");
    EXPECT_EQ(rowStream.rows[3], "Display On||PC8 10.00%:PC10 30.00%@4000000");
    const std::vector<std::string> lines = hwLines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1], "      Total PKGC-CS during Display Off duration:");
    EXPECT_NE(lines[2].find("PC8 = "), std::string::npos);
    // The blank line directly after PC8 shows that PC10 has no line in the table, not even one
    // with zeros.
    EXPECT_EQ(lines[3], "");
    const std::string errors = environment->errors().text();
    for (const char* said : {"The PKGC-CS counter PC10 reads all ones", "The LTR register XHCI reads all ones"}) {
        const std::size_t first = errors.find(said);
        ASSERT_NE(first, std::string::npos) << said << "\n" << errors;
        // Searching on from one character past the first hit finds a repeat anywhere later in the
        // text.
        EXPECT_EQ(errors.find(said, first + 1), std::string::npos) << errors;
    }
}

// A cancel carries no registers: the moment it cancels still leaves the handlers' totals, so
// that the registers sum over the moments the plug-in counts (0.3 s here, PC10 at 30 %).
TEST_F(ConnectedStandbyTest, ACancelledMomentLeavesTheRegisterTotalsToo) {
    setUpMessages();
    start(0, 10000000);  // 10 s on a 1 MHz clock
    ASSERT_EQ(feed(moment(5008, 1200000, {{kPkgc, {0, 0}}})), 0);
    // Without this cancel the exit at 1.4 s would close the moment opened at 1.2 s and add 60000
    // counts to PC10.
    ASSERT_EQ(feed(moment(5010, 1300000)), 0);
    ASSERT_EQ(feed(moment(5009, 1400000, {{kPkgc, {0, 60000}}})), 0);
    ASSERT_EQ(feed(moment(5008, 1500000, {{kPkgc, {0, 90000}}})), 0);
    // A second enter without an exit starts the moment again. It then runs from 1.6 s to 1.9 s
    // with 210000 - 120000 = 90000 counts, which is 0.09 s or 30 % of 0.3 s. Counted from the
    // enter at 1.5 s it would be 0.4 s.
    ASSERT_EQ(feed(moment(5008, 1600000, {{kPkgc, {0, 120000}}})), 0);
    ASSERT_EQ(feed(moment(5009, 1900000, {{kPkgc, {0, 210000}}})), 0);
    ASSERT_EQ(finish(), 0);
    const std::vector<std::string> lines = hwLines();
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[2],
              "Total Idle Resiliency duration instances: 1 incidents summed to 0.30sec (3.00% of total "
              "residency time)");
    EXPECT_EQ(lines[3], "      Total PKGC-CS during Idle Resiliency duration:");
    // The padding follows from the fixed columns: PC10 has four characters and so 26 spaces before
    // it, and 0.09 has 16.
    EXPECT_EQ(lines[5], std::string(26, ' ') + "PC10 = " + std::string(16, ' ') +
                            "0.09sec (  0.90% of total duration,  30.00% of Idle Resiliency duration)");
}

TEST_F(ConnectedStandbyTest, ACollectionOfNoLengthShowsNoShares) {
    // Start and stop are the same tick, so the total time is 0. The period is still counted as an
    // incident, but its share is shown as N/A instead of being divided by zero.
    start(5, 5);
    ASSERT_EQ(feed(moment(5006, 5)), 0);
    ASSERT_EQ(feed(moment(5007, 5)), 0);
    ASSERT_EQ(finish(), 0);
    EXPECT_EQ(
        hwLines().front(),
        "Total Display Off duration instances: 1 incidents summed to 0.00sec (N/A% of total residency time)");
}

TEST_F(ConnectedStandbyTest, WithoutAnImplementationTheSlotsWarn) {
    // No metadata has been processed, so there is no implementation behind the plug-in. The calls
    // must report this with 1 and a warning and must not follow the null pointer.
    EXPECT_EQ(plugin.initReports(nullptr, metadata), 1);
    EXPECT_EQ(plugin.finalizeReports(), 1);
    auto message = moment(5006, 1);
    EXPECT_EQ(plugin.process(metadata, &message->record), 1);
    EXPECT_NE(
        logged().find(
            "WARNING: ConnectedStandby::process Invalid instance. Metadata may be missing or corrupted.\n"),
        std::string::npos);
}

}  // namespace

}  // namespace pwr::test::cs
