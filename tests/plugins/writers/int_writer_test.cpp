// The over-time trace writer: the views of sampled metrics, the traced tables, the two
// environment switches, and rows that a failing value mode or attribute leaves behind.
#include "plugins/writers/int_writer_v2.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "os/env.h"
#include "plugins/writers/writer_test_support.h"
#include "runtime/quantity.h"

namespace {

// Tests open a writer on the base path "out" and read the trace back from out_trace.csv after
// close(). Each calls finalize() on its metric before close(), so that the last points are in the
// file by the time it is compared.
class IntWriterTest : public pwr::test::WriterTest {
  protected:
    std::string output() const { return pwr::test::fileText(path("out_trace.csv")); }
    // The table titles of the file, in order: the lines after an empty line.
    std::vector<std::string> titles() const {
        std::vector<std::string> found;
        std::istringstream in(output());
        // A non-empty start value keeps the first line of the file from counting as a title. In a
        // file that begins with "A text", that line is skipped and the title after the next empty
        // line is found.
        std::string previous = "start";
        for (std::string line; std::getline(in, line); previous = line) {
            if (previous.empty() && !line.empty()) {
                found.push_back(line);
            }
        }
        return found;
    }
};

// Sets an environment variable for the life of the object.
class ScopedVariable {
  public:
    ScopedVariable(const char* name, const char* value) : m_name(name) { pwr::os::setEnv(name, value); }
    ~ScopedVariable() { pwr::os::setEnv(m_name, nullptr); }

  private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass string
    // literals.
    const char* m_name;
};

// Values of two descriptors with the same entity and timestamp share one row. The time column
// counts from 1 ms: the sample stamped 2 ms shows 1000.00 usec and the one stamped 4 ms shows
// 3000.00. Percentages divide by the sample's own duration, so a quarter of 1 ms gives 25.00, and
// 1 ms of 2 ms gives 50.00.
TEST_F(IntWriterTest, ResidenciesAreShownAsTimesAndPercentages) {
    IntWriterV2 writer;
    open({&writer}, path("out"));
    text("A text");
    const pwr::EntityHandle* core = pwr::EntityHandle::create("Core0", nullptr);
    const pwr::DataDescriptor* c0 = descriptor("C0");
    const pwr::DataDescriptor* c6 = descriptor("C6");
    auto residency = metric("Core C-State", pwr::Metric::SampledResidency, pwr::Quantity::time());
    residency->setEntityDescriptorCombinations({{core, c0}, {core, c6}});
    set(*residency, 2 * kMs, core, c0, uint64_t{kMs / 4}, kMs);
    set(*residency, 2 * kMs, core, c6, uint64_t{3 * kMs / 4}, kMs);
    set(*residency, 4 * kMs, core, c0, uint64_t{kMs}, 2 * kMs);
    set(*residency, 4 * kMs, core, c6, uint64_t{kMs}, 2 * kMs);
    residency->finalize();
    ASSERT_EQ(close(), 0);
    EXPECT_EQ(output(),
              "A text\n"
              "\n"
              "Core C-State - Core0 : Residency Time\n"
              "Sample #, Continuous Time (usec), Duration (ms), C0 (usec), C6 (usec)\n"
              "       1,                1000.00,          1.00,    250.00,    750.00\n"
              "       2,                3000.00,          2.00,   1000.00,   1000.00\n"
              "\n"
              "Core C-State - Core0 : Residency Percentage\n"
              "Sample #, Continuous Time (usec), Duration (ms), C0 (%), C6 (%)\n"
              "       1,                1000.00,          1.00,  25.00,  75.00\n"
              "       2,                3000.00,          2.00,  50.00,  50.00\n"
              "\n");
}

// One combination of settings and the exact table titles it must produce, in file order. A type of
// 0 means that the test leaves the metric's timeline type unset.
struct ViewCase {
    pwr::TimelineTableType type;
    const char* ticks;  // PW_DO_TIMELINE_RESIDENCY_TICKS
    std::vector<std::string> titles;
};

// With the type unset both views are written; 1 leaves the percentages and 2 the times. The ticks
// switch, in either letter case, replaces the time table with one titled without a suffix and does
// not touch the percentage table. Every case writes to the same path, so the exact title
// comparison also requires that nothing of the previous case's file remains.
TEST_F(IntWriterTest, TheTimelineTypeAndTheTicksSwitchChooseTheResidencyViews) {
    const ViewCase cases[] = {
        {0, "n", {"R - E : Residency Time", "R - E : Residency Percentage"}},
        {1, "n", {"R - E : Residency Percentage"}},
        {2, "n", {"R - E : Residency Time"}},
        {0, "Y", {"R - E", "R - E : Residency Percentage"}},
        {2, "y", {"R - E"}},
    };
    for (const ViewCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + c.ticks);
        // Declared before the writer, so the variable is set when the writer is constructed and
        // opened, and is cleared only after the writer has been destroyed.
        ScopedVariable ticks("PW_DO_TIMELINE_RESIDENCY_TICKS", c.ticks);
        IntWriterV2 writer;
        open({&writer}, path("out"));
        const pwr::EntityHandle* entity = pwr::EntityHandle::create("E", nullptr);
        auto residency = metric("R", pwr::Metric::SampledResidency, pwr::Quantity::time());
        if (c.type != 0) {
            residency->setTimelineTableToDisplay(c.type);
        }
        set(*residency, 2 * kMs, entity, descriptor("S"), uint64_t{kMs / 2}, kMs);
        residency->finalize();
        ASSERT_EQ(close(), 0);
        EXPECT_EQ(titles(), c.titles);
        // The titles alone do not show the unit, so one case also checks that the column is
        // labelled in ticks.
        if (std::string(c.ticks) == "Y") {
            EXPECT_NE(output().find("R - E\nSample #, Continuous Time (usec), Duration (ms), S (ticks)\n"),
                      std::string::npos)
                << output();
        }
    }
}

// The raw column is the sample's timestamp as it was set, with no collection start subtracted and
// no conversion to usec: 5 * kMs appears as 5000000.
TEST_F(IntWriterTest, RawTimestampsReplaceTheContinuousTime) {
    ScopedVariable tsc("PW_DO_TIMELINE_TSC", "y");
    IntWriterV2 writer;
    open({&writer}, path("out"));
    auto value = metric("V", pwr::Metric::SampledValue, nullptr);
    set(*value, 5 * kMs, pwr::EntityHandle::create("", nullptr), nullptr, uint64_t{7}, kMs);
    value->finalize();
    ASSERT_EQ(close(), 0);
    EXPECT_EQ(output(), "\nV\nSample #, Timestamp, Duration (ms),  \n       1,   5000000,          1.00, 7\n\n");
}

// All three entities report at the same timestamp, and each must still get a table with its own
// row. The "Late" descriptor appears only in A's second sample, so A's tables gain a column after
// its first row has been set.
TEST_F(IntWriterTest, DeltasGetARateTableAndEveryEntityItsOwnRow) {
    IntWriterV2 writer;
    open({&writer}, path("out"));
    auto energy = metric("Energy", pwr::Metric::SampledDelta, pwr::Quantity::energy());
    const pwr::EntityHandle* entities[] = {pwr::EntityHandle::create("A", nullptr),
                                           pwr::EntityHandle::create("B", nullptr),
                                           pwr::EntityHandle::create("C", nullptr)};
    for (const pwr::EntityHandle* entity : entities) {
        set(*energy, 3 * kMs, entity, nullptr, uint64_t{6}, 2 * kMs);
    }
    set(*energy, 4 * kMs, entities[0], descriptor("Late"), uint64_t{1}, kMs);
    energy->finalize();
    ASSERT_EQ(close(), 0);
    const std::string text = output();
    EXPECT_NE(text.find("\nEnergy - B\nSample #, Continuous Time (usec), Duration (ms), Energy (mJ)\n"
                        "       1,                2000.00,          2.00,           6\n"),
              std::string::npos)
        << text;
    // The rate is the delta over the sample's duration: 6 mJ in 2 ms is 3000.00 mW, and 1 mJ in 1
    // ms is 1000.00 mW. A column without a value at a row's timestamp shows n/a, which is why each
    // row fills only one of the two.
    EXPECT_NE(text.find("Energy - A : Instantaneous rate\n"
                        "Sample #, Continuous Time (usec), Duration (ms), Energy (mJ), Late (mW)\n"
                        "       1,                2000.00,          2.00,     3000.00,       n/a\n"
                        "       2,                3000.00,          1.00,         n/a,   1000.00\n"),
              std::string::npos)
        << text;
}

// A writer whose sampled tables all ask for rates.
class RateOnlyWriter : public IntWriterV2 {
  protected:
    // The metric's type is not looked at, so a SampledValue metric is sent down the rate path too.
    // That lets the next test hand a string to a calculation that needs a number.
    int writeMessage(const pwr::Metric& metric) override {
        return writeSampledMetric(metric, 0, kRate, nullptr, "", "n/a");
    }
};

// B's string cannot become a rate, and the whole row at 2 ms goes with it, including A's valid 4.
// What remains is A's 5 over 1 ms, shown as 5000.00 per second and numbered 1, since the dropped
// row uses up no sample number. The failure is logged, while close() still returns 0.
TEST_F(IntWriterTest, ARowAValueModeCannotFillIsDropped) {
    RateOnlyWriter writer;
    open({&writer}, path("out"));
    const pwr::EntityHandle* a = pwr::EntityHandle::create("A", nullptr);
    const pwr::EntityHandle* b = pwr::EntityHandle::create("B", nullptr);
    auto value = metric("V", pwr::Metric::SampledValue, nullptr);
    set(*value, 2 * kMs, a, nullptr, uint64_t{4}, kMs);
    set(*value, 2 * kMs, b, nullptr, std::string("text"), kMs);
    set(*value, 3 * kMs, a, nullptr, uint64_t{5}, kMs);
    value->finalize();
    ASSERT_EQ(close(), 0);
    EXPECT_NE(logged().find("the value is not numeric"), std::string::npos);
    EXPECT_NE(output().find("V - A\nSample #, Continuous Time (usec), Duration (ms),       A\n"
                            "       1,                2000.00,          1.00, 5000.00\n\n"),
              std::string::npos)
        << output();
}

// Entity attributes are columns of their own; one that appears later gets its column too.
TEST_F(IntWriterTest, EntityAttributesGetColumns) {
    IntWriterV2 writer;
    open({&writer}, path("out"));
    pwr::EntityHandle* core = pwr::EntityHandle::create("Core0", nullptr);
    const pwr::Attribute* kind = pwr::Attribute::create("Kind", nullptr, pwr::AttributeType::Custom);
    const pwr::Attribute* late = pwr::Attribute::create("Late", nullptr, pwr::AttributeType::Custom);
    // Set before any point, so Kind has its column from the start and stands ahead of the value
    // column.
    core->addAttributeValue(kind, pwr::Data(std::string("big")));
    auto value = metric("V", pwr::Metric::SampledValue, nullptr);
    value->setTraceSampleEntityAttr(true);
    set(*value, 2 * kMs, core, nullptr, uint64_t{1}, kMs);
    set(*value, 3 * kMs, core, nullptr, uint64_t{2}, kMs);  // delivers the first point
    // The timing matters: the point at 2 ms has already been delivered and shows n/a under Late,
    // while the point at 3 ms is still held back and therefore picks up the 9. Moving this line
    // above the previous value would change the first row.
    core->addAttributeValue(late, pwr::Data(uint64_t{9}));
    set(*value, 4 * kMs, core, nullptr, uint64_t{3}, kMs);
    value->finalize();
    ASSERT_EQ(close(), 0);
    EXPECT_EQ(output(),
              "\nV - Core0\n"
              "Sample #, Continuous Time (usec), Duration (ms), Kind, Core0, Late\n"
              "       1,                1000.00,          1.00,  big,     1,  n/a\n"
              "       2,                2000.00,          1.00,  big,     2,    9\n"
              "       3,                3000.00,          1.00,  big,     3,    9\n"
              "\n");
}

TEST_F(IntWriterTest, WithoutAClockFrequencyTimesShowTheDefaultText) {
    // Must precede open(), because the message about the zero frequency is expected as soon as
    // open() has returned.
    metadata.pvaClockFreqMHz = 0.0f;
    IntWriterV2 writer;
    open({&writer}, path("out"));
    EXPECT_NE(logged().find("Frequency of timestamps is zero"), std::string::npos);
    auto residency = metric("R", pwr::Metric::SampledResidency, pwr::Quantity::time());
    set(*residency, 2 * kMs, pwr::EntityHandle::create("E", nullptr), descriptor("S"), uint64_t{0}, 0);
    residency->finalize();
    ASSERT_EQ(close(), 0);
    // Both the frequency and the sample's duration are zero, so an unguarded division would print
    // inf or nan. The n/a text contains neither.
    const std::string text = output();
    EXPECT_EQ(text.find("inf"), std::string::npos) << text;
    EXPECT_EQ(text.find("nan"), std::string::npos) << text;
}

// A trace that cannot be written whole is named as incomplete at the default verbosity,
// with the reason.
TEST_F(IntWriterTest, ATraceThatCannotBeWrittenIsNamedIncomplete) {
    if (!std::filesystem::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full";
    }
    // On Linux, /dev/full can be opened but fails every write with "No space left on device". The
    // link carries the name the writer derives from the base path "full", so its trace goes to
    // that device.
    std::filesystem::create_symlink("/dev/full", path("full_trace.csv"));
    IntWriterV2 writer;
    open({&writer}, path("full"));
    const pwr::EntityHandle* core = pwr::EntityHandle::create("Core0", nullptr);
    auto values = metric("Load", pwr::Metric::SampledValue, nullptr);
    // These 1999 rows come to roughly 100 KB, more than a usual stream buffer holds.
    for (uint64_t i = 2; i <= 2000; ++i) {
        set(*values, i * kMs, core, descriptor("L"), i, 0);
    }
    values->finalize();
    // The write failure has to surface in the return value of close(), besides the logged line
    // with path and reason.
    EXPECT_EQ(close(), 1);
    EXPECT_NE(logged().find("ERROR: Could not write " + path("full_trace.csv") +
                            " (No space left on device); the file is incomplete.\n"),
              std::string::npos)
        << logged();
}

// A name with a comma or a double quote (a rule's table name, say) is one cell of its title
// line, as every other cell of the file is.
TEST_F(IntWriterTest, ANameWithACommaOrAQuoteIsOneCellOfItsTitleLine) {
    IntWriterV2 writer;
    open({&writer}, path("out"));
    const pwr::EntityHandle* core = pwr::EntityHandle::create("Core, \"0\"", nullptr);
    auto values = metric("Rule \"A\", B", pwr::Metric::SampledValue, nullptr);
    set(*values, 2 * kMs, core, descriptor("L"), uint64_t{7}, kMs);
    values->finalize();
    ASSERT_EQ(close(), 0);
    // Checked first because the next statement indexes the list.
    ASSERT_EQ(titles().size(), 1u) << output();
    // The title is joined from metric and entity name and then quoted as a whole. Unquoted, its
    // two commas would split it into three cells; parsed back, it must be one cell with the inner
    // quotes as they were given.
    EXPECT_EQ(pwr::test::csvCells(titles()[0]), (std::vector<std::string>{"Rule \"A\", B - Core, \"0\""}))
        << output();
}

}  // namespace
