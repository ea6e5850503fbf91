// ACPI method calls: each Kernel-Acpi call counted by its top-level namespace and by the class
// of the process that made it, in the one count table; records whose lengths disagree with
// their contents; the text of a run without calls.
#include "plugins/platform/acpi/acpi_calls.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/metrics/metric_test_support.h"
#include "framework/writer_stream.h"
#include "plugins/driver_message.h"
#include "plugins/platform/acpi/acpi_call_record.h"
#include "plugins/platform/acpi/total_count_accumulator.h"
#include "runtime/system_info.h"
#include "runtime/writer_message.h"

namespace {

// Feeds made-up event records to the ACPI call plug-in and checks the table, text and log that
// come out. A run goes through initReports, one process call per record and finalizeReports, after
// which the recorded table is looked up by its title. One plugin object serves all the runs of a
// test, so beginRun separates them, and it has to be called while the data model and writer of the
// last run still exist. The final test leaves the plug-in out and drives TotalCountAccumulator
// through a metric.
constexpr const char* kAcpiCallsTestTitle = "Device ACPI Calls Summary: Total Count by Process";
const std::vector<std::string> kHeader = {"ACPI NameSpace", "System", "Idle", "Other"};
// A provider other than the ACPI one, for an event that must be ignored.
const pwr::os::Guid kKernelPower = {0x331c3b3a, 0x2005, 0x44c2, {0xac, 0x5e, 0x77, 0x22, 0x0c, 0x37, 0xd6, 0xb4}};

// A writer that keeps the texts its stream delivers.
class TextWriter : public WriterPlugin {
  public:
    // The stream is built from a writer set that holds this object, so what is written to the
    // stream comes back to the writeMessage overloads below.
    TextWriter() : WriterPlugin("text-writer"), m_writers{this}, m_stream(PluginFrameworkTestAccess::newStream(m_writers)) {}
    ~TextWriter() override { PluginFrameworkTestAccess::deleteStream(m_stream); }
    int openOutput(const std::string&, bool) override { return 0; }
    int closeOutput() override { return 0; }
    WriterStream* stream() const { return m_stream; }

    std::vector<std::string> texts;
    // Counts the container messages, so a test can show that no table was sent.
    int tables = 0;

  private:
    int writeMessage(const pwr::TextMessage& message) override {
        texts.push_back(message.getMessage());
        return 0;
    }
    int writeMessage(const pwr::MetricContainerInfoMessage&) override {
        ++tables;
        return 0;
    }

    // Has to be declared before m_stream: members are initialised in this order, and the stream is
    // made from the set.
    WriterStream::WriterSet m_writers;
    WriterStream* m_stream;
};

class ACPICallsTest : public pwr::test::MetricTest {
  protected:
    void SetUp() override {
        MetricTest::SetUp();
        // Without this the recording stream would have no static table for the tests to look up.
        stream.recordStaticTables = true;
        plugin.setSID(1);
        plugin.beginRun(pwr::RunPhase::kPostProcessing);
    }
    // The run's container goes before the data model it was made in.
    void TearDown() override {
        plugin.beginRun(pwr::RunPhase::kPostProcessing);
        MetricTest::TearDown();
    }
    // A fresh run on a fresh data model, for the next case of a table.
    void renew() {
        // The framework still calls TearDown once after the test, which then matches the SetUp
        // made here. m_tsc is not reset, so timestamps go on rising across the cases.
        TearDown();
        SetUp();
        stream.clear();
        environment->debug().clear();
    }
    // Takes the record by value because it stamps its own copy. The timestamp is raised first, so
    // the first event of a test has TSC 1001. The result is that of process: 0 for a call that is
    // counted and also for an event that is ignored, 1 for a record too short to read.
    int feed(std::vector<uint8_t> record) {
        ++m_tsc;
        acpi::test::stamp(record, m_tsc);
        auto message = pwr::test::driverMessage(m_tsc, {1, 0, 0, 0}, std::move(record));
        return plugin.process(metadata, &message->record);
    }
    // The table's rows after the calls, each call (process id, path).
    std::vector<std::vector<std::string>> rowsAfter(const std::vector<std::pair<uint32_t, std::u16string>>& calls) {
        // EXPECT is used throughout because ASSERT cannot be used in a function that returns a
        // value.
        EXPECT_EQ(plugin.initReports(stream.stream(), metadata), 0);
        for (const auto& [pid, path] : calls) {
            EXPECT_EQ(feed(acpi::test::callRecord(pid, path)), 0);
        }
        EXPECT_EQ(plugin.finalizeReports(), 0);
        const pwr::test::RecordedTable& table = stream.table(kAcpiCallsTestTitle);
        EXPECT_EQ(table.header, kHeader);
        return table.rows;
    }

    ACPICalls plugin;
    uint64_t m_tsc = 1000;
};

using Rows = std::vector<std::vector<std::string>>;

TEST_F(ACPICallsTest, CallsCountByNamespaceAndProcessClass) {
    struct Case {
        const char* name;
        std::vector<std::pair<uint32_t, std::u16string>> calls;
        Rows rows;
    };
    // The columns are System (process 4), Idle (process 0) and Other (the rest), and the rows
    // stand in the order in which the namespaces are first met. In the last case "_SB.PCI0" and
    // the empty path both fall under the empty name, one for System and one for Other, while
    // "x\_SI._SST" gives _SI. A _GPE row of zeros closes each table in which no such call was met.
    const Case cases[] = {
        {"three _SB calls by the system, one by another process; _GPE never met stands last",
         {{4, u"\\_SB.PCI0.LPCB.EC0._Q66"}, {4, u"\\_SB.PCI0.LPCB"}, {1234, u"\\_SB.PCI0.XHC._PS0"},
          {4, u"\\_SB._OSC"}},
         {{"_SB", "3", "0", "1"}, {"_GPE", "0", "0", "0"}}},
        {"process 0 is Idle, 4 System, 8 Other",
         {{0, u"\\_SB.A"}, {4, u"\\_SB.B"}, {8, u"\\_SB.C"}},
         {{"_SB", "1", "1", "1"}, {"_GPE", "0", "0", "0"}}},
        {"_GPE stands where it is first met; a namespace without a dot is the whole rest",
         {{4, u"\\_TZ.TZ01._TMP"}, {0, u"\\_GPE._L6F"}, {8, u"\\_PR"}, {0, u"\\_GPE._E13"}},
         {{"_TZ", "1", "0", "0"}, {"_GPE", "0", "2", "0"}, {"_PR", "0", "0", "1"}}},
        {"a path without a backslash counts under the empty name; the first backslash starts it",
         {{4, u"_SB.PCI0"}, {8, u"x\\_SI._SST"}, {8, u""}},
         {{"", "1", "0", "1"}, {"_SI", "0", "0", "1"}, {"_GPE", "0", "0", "0"}}},
    };
    for (const Case& c : cases) {
        renew();
        EXPECT_EQ(rowsAfter(c.calls), c.rows) << c.name;
        // Well-formed paths, the empty one included, must not log a warning.
        EXPECT_EQ(environment->debug().text().find("ACPI Calls"), std::string::npos) << c.name;
    }
}

TEST_F(ACPICallsTest, OtherEventsAreIgnored) {
    ASSERT_EQ(plugin.initReports(stream.stream(), metadata), 0);
    // The right provider, but another event id.
    EXPECT_EQ(feed(acpi::test::callRecord(4, u"\\_SB.A", -1, 8)), 0);
    EXPECT_EQ(feed(acpi::test::callRecord(4, u"\\_SB.A", -1, 7, kKernelPower)), 0);
    EXPECT_EQ(feed(acpi::test::callRecord(4, u"\\_GPE._L6F")), 0);
    ASSERT_EQ(plugin.finalizeReports(), 0);
    // The ignored events leave no _SB row behind, and a _GPE that was met is not added a second
    // time.
    EXPECT_EQ(stream.table(kAcpiCallsTestTitle).rows, (Rows{{"_GPE", "1", "0", "0"}}));
}

// The count of units is bounded by the user data, and the user data by the record's own length
// and the payload: a cut path counts as far as it goes, with one warning for the run.
TEST_F(ACPICallsTest, LengthsThatDisagreeWithTheContents) {
    ASSERT_EQ(plugin.initReports(stream.stream(), metadata), 0);
    // The path has 9 units and the count claims 200. The namespace ends at the dot, well inside
    // the 9, so the call still counts under _SB.
    EXPECT_EQ(feed(acpi::test::callRecord(4, u"\\_SB.PCI0", 200)), 0);  // cut after the namespace
    EXPECT_EQ(feed(acpi::test::callRecord(8, u"\\_GP", 6)), 0);         // cut inside it
    // Here the count is smaller than the path, and the count wins: the units after the third are
    // not read.
    EXPECT_EQ(feed(acpi::test::callRecord(8, u"\\_SB.PCI0", 3)), 0);    // the count gives "\_S"
    std::vector<uint8_t> shortUser = acpi::test::callRecord(0, u"\\_SB.PCI0");
    const uint16_t userLength = 4;  // the count and one unit: "\"
    // 86 is the offset of the user-data length in the event record. The bytes of the whole path
    // are still there, but the shorter length has to bound the reading, which leaves a lone
    // backslash and therefore the empty name.
    std::memcpy(shortUser.data() + 86, &userLength, 2);
    EXPECT_EQ(feed(shortUser), 0);
    std::vector<uint8_t> noUser = acpi::test::callRecord(0, u"\\_SB.PCI0");
    // The record proper takes 112 bytes, so the count itself is incomplete. The call is still
    // counted, under the empty name.
    noUser.resize(113);  // the record and one byte of the count
    EXPECT_EQ(feed(noUser), 0);
    std::vector<uint8_t> cutRecord = acpi::test::callRecord(4, u"\\_SB.PCI0");
    // Shorter than the 112-byte record, so not even the process id can be relied on: the event is
    // refused and adds to no row.
    cutRecord.resize(100);
    EXPECT_EQ(feed(cutRecord), 1);
    ASSERT_EQ(plugin.finalizeReports(), 0);
    // The two Idle calls under the empty name are the one with the short user-data length and the
    // one with half a count. The refused record is missing from the totals: _SB stays at 1.
    EXPECT_EQ(stream.table(kAcpiCallsTestTitle).rows,
              (Rows{{"_SB", "1", "0", "0"}, {"_GP", "0", "0", "1"}, {"_S", "0", "0", "1"}, {"", "0", "2", "0"},
                    {"_GPE", "0", "0", "0"}}));
    const std::string logged = environment->debug().text();
    EXPECT_NE(logged.find("WARNING: ACPI Calls: the method path of the event at TSC 1001 holds 9 of the 200 "
                          "characters its count gives; it is counted as it stands, and so are later cut paths\n"),
              std::string::npos)
        << logged;
    EXPECT_EQ(logged.find("holds 3 of the 6"), std::string::npos) << logged;
    // The refused record was the sixth one fed, hence TSC 1006.
    EXPECT_NE(logged.find("WARNING: ACPI Calls: the event at TSC 1006 holds 100 bytes, too few for its event "
                          "record; ignored\n"),
              std::string::npos)
        << logged;
}

TEST_F(ACPICallsTest, WithoutCallsTheOnlyOutputIsTheText) {
    TextWriter writer;
    // The plug-in's output has to go to this writer both through the environment and through the
    // stream given to initReports.
    environment->env().setWriterStream(writer.stream());
    ASSERT_EQ(plugin.initReports(writer.stream(), metadata), 0);
    EXPECT_EQ(feed(acpi::test::callRecord(4, u"\\_SB.A", -1, 8)), 0);
    EXPECT_EQ(plugin.finalizeReports(), 0);
    EXPECT_EQ(writer.texts, (std::vector<std::string>{"Device ACPI Calls: no calls matching the configured criteria "
                                                      "were identified during the report time period.\n"}));
    // The _GPE row of zeros belongs to a table with calls; without a call there is no table to
    // hold it.
    EXPECT_EQ(writer.tables, 0);
    // The writer is local and deletes its stream when the test body ends, before TearDown runs.
    // The run is therefore ended and the environment given back its own stream while the writer
    // still exists.
    plugin.beginRun(pwr::RunPhase::kPostProcessing);
    environment->env().setWriterStream(stream.stream());
}

TEST_F(ACPICallsTest, EachRunCountsAfresh) {
    ASSERT_EQ(rowsAfter({{4, u"\\_SB.A"}, {4, u"\\_SB.B"}}), (Rows{{"_SB", "2", "0", "0"}, {"_GPE", "0", "0", "0"}}));
    renew();
    // The same plugin object ran before, so a _SB row here would mean that counts had survived
    // into the new run.
    EXPECT_EQ(rowsAfter({{0, u"\\_GPE._L6F"}}), (Rows{{"_GPE", "0", "1", "0"}}));
}

// The accumulator finds the counter of a value met before without its text: random calls give
// the counts of a plain recount by the namespace's 8-bit text.
TEST_F(ACPICallsTest, RandomCallsGiveTheCountsOfAPlainRecount) {
    // Two paths share _SB, so different texts have to reach one counter. The others cover a
    // missing backslash, text before the backslash, a missing dot and a letter outside ASCII.
    const std::u16string kPaths[] = {u"\\_SB.PCI0.XHC._PS0", u"\\_GPE._L6F", u"\\_SB", u"_SB.X",
                                     u"\\_TZ.TZ01", u"\\\u00e9T.A", u"\\_PR.CPU0", u"x\\y.z"};
    const uint32_t kPids[] = {0, 4, 8, 1234};
    // With a fixed seed this generator gives the same calls on every run, so a failure can be
    // repeated.
    std::mt19937 random(54);
    std::vector<std::pair<uint32_t, std::u16string>> calls;
    std::map<std::string, std::map<std::string, int>> recount;  // namespace -> class -> count
    std::vector<std::string> order;
    for (int i = 0; i < 2000; ++i) {
        const uint32_t pid = kPids[random() % 4];
        const std::u16string& path = kPaths[random() % std::size(kPaths)];
        calls.emplace_back(pid, path);
        const std::string text = pwr::u16StringToString(path);
        const std::size_t backslash = text.find('\\');
        // For "x\y.z" the backslash is at 1 and the dot at 3, so one character from position 2 is
        // taken: "y". Without a dot the length becomes very large and substr stops at the end of
        // the text.
        const std::string name =
            backslash == std::string::npos ? "" : text.substr(backslash + 1, text.find('.', backslash + 1) - backslash - 1);
        // Has to come before the increment below, which creates the entry; after it no name would
        // ever look new.
        if (recount.count(name) == 0) {
            order.push_back(name);
        }
        ++recount[name][pid == 0 ? "Idle" : pid == 4 ? "System" : "Other"];
    }
    if (recount.count("_GPE") == 0) {
        order.push_back("_GPE");
    }
    Rows expected;
    for (const std::string& name : order) {
        // Looking up a class that was not met creates it with 0, which is the cell the table
        // shows.
        expected.push_back({name, std::to_string(recount[name]["System"]), std::to_string(recount[name]["Idle"]),
                            std::to_string(recount[name]["Other"])});
    }
    EXPECT_EQ(rowsAfter(calls), expected);
}

// Events of a descriptor that is not among the metric's pairs add their row but count nowhere.
TEST_F(ACPICallsTest, AColumnNotListedCountsNothing) {
    const pwr::EntityHandle* entity = pwr::EntityHandle::create("e", pwr::EntityHandle::getSystemHandle());
    pwr::Metric metric("Calls", pwr::Metric::TracedEvent, "CALLS", "CALLS", metadata, nullptr);
    // Only descriptor A is paired with the entity, so A is the one column that the accumulator may
    // count in.
    ASSERT_EQ(metric.setEntityDescriptorCombinations({{entity, descriptor("A")}}), 0);
    // The name given here is a row that is present even without data, placed after the rows that
    // were met.
    TotalCountAccumulator accumulator({"fixed"});
    ASSERT_EQ(metric.addAccumulator(&accumulator), 0);
    pwr::DataElement listed = element(entity, descriptor("A"), *descriptor("x"));
    pwr::DataElement unlisted = element(entity, descriptor("B"), *descriptor("y"));
    ASSERT_EQ(metric.setData(10, listed, 0), 0);
    // Accepted without an error although B is not listed: y becomes a row, but no column is made
    // for it.
    ASSERT_EQ(metric.setData(20, unlisted, 0), 0);
    ASSERT_EQ(metric.setData(30, listed, 0), 0);
    ASSERT_EQ(metric.finalize(), 0);
    EXPECT_EQ(accumulator.columns(), (std::vector<std::string>{"A"}));
    EXPECT_EQ(accumulator.rows(), (std::vector<std::string>{"x", "y", "fixed"}));
    // The events at 10 and 30; the one at 20 went to B.
    EXPECT_EQ(accumulator.count("A", "x"), 2u);
    EXPECT_EQ(accumulator.count("B", "y"), 0u);
    EXPECT_EQ(stream.table("Calls Summary: Total Count").header, (std::vector<std::string>{"", "A"}));
}

}  // namespace
