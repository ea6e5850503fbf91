// The duration histograms, their cell texts, the C-state histogram accumulator and the
// wakeup-analysis CSV file's layout.
#include <gtest/gtest.h>

#include "plugins/core/os_traced/cstate_histogram_accumulator.h"
#include "plugins/core/os_traced/os_traced_test_support.h"

// The tests live in pwr::test rather than importing it, so that its names stay out of the
// other sources compiled in the same batch.
namespace pwr::test {

namespace {

TEST(HistogramColumnTest, CellTexts) {
    HistogramColumn column("x");
    column.count = 3;
    column.total = 1500000;
    EXPECT_EQ(column.getHistogramColumnFormatInCount(), "3");
    // 1500000 ticks at 1000 MHz are 1500 microseconds, so the cell shows 1.50 milliseconds, padded
    // on the left to ten characters.
    EXPECT_EQ(column.getHistogramColumnFormatInDuration(1000.0f), "      1.50");
    EXPECT_EQ(column.getHistogramColumnFormatInPercentOfTotal(3000000), "     50.00");
    // A zero frequency or a zero overall total would make the division meaningless, so the cell
    // reads NaN at the same width of ten.
    EXPECT_EQ(column.getHistogramColumnFormatInDuration(0.0f), "       NaN");
    EXPECT_EQ(column.getHistogramColumnFormatInPercentOfTotal(0), "       NaN");
}

TEST(DurationHistogramTest, ColumnsAndTheirTotal) {
    DurationHistogram histogram;
    for (const uint32_t bound : kHistogramBoundsMs) {
        EXPECT_EQ(histogram.addBucket(bound, HistogramColumn(histogramBoundLabel(bound))), 0);
    }
    // A bound that already has a bucket is refused with 1; the first column keeps its label <=1ms
    // and the number of columns stays at eleven.
    EXPECT_EQ(histogram.addBucket(1, HistogramColumn("again")), 1);
    EXPECT_EQ(histogram.setOverflowLabel(histogramOverflowLabel()), 0);
    EXPECT_EQ(histogram.setOverflowLabel("other"), 1);
    // 1 equals the first bound and lands in <=1ms, while 6000 exceeds the last bound of 5000 and
    // goes to the overflow column.
    histogram.add(1);
    histogram.add(6000);
    histogram.spare.add(7);  // unlabelled: not shown
    std::vector<HistogramColumn> columns;
    HistogramColumn total;
    histogram.collectColumns(columns, total);
    ASSERT_EQ(columns.size(), 11u);
    EXPECT_EQ(columns.front().label, "<=1ms");
    EXPECT_EQ(columns[8].label, "<=1s");
    EXPECT_EQ(columns[9].label, "<=5s");
    EXPECT_EQ(columns.back().label, "5s<");
    EXPECT_EQ(total.label, "Total");
    EXPECT_EQ(total.count, 2u);
    // The sum is 1 + 6000; the 7 in the unlabelled column is left out of the total as well as of
    // the list.
    EXPECT_EQ(total.total, 6001u);
}

class CStateHistogramTest : public OsTracedTest {};

TEST_F(CStateHistogramTest, IntervalsFallIntoTheirBucketsPerEntityAndState) {
    CStateHistogramAccumulator accumulator;
    pwr::SystemMetadata clock;
    clock.pvaClockFreqMHz = 2400.0f;
    accumulator.initialize(nullptr, clock);
    // At 2400 MHz a millisecond is 2400000 ticks. Bounds are inclusive, so one tick more already
    // moves an interval to the next bucket.
    accumulator.addInterval("Thread_0", "0", 2400000);      // 1 ms: <=1ms
    accumulator.addInterval("Thread_0", "0", 2400001);      // <=5ms
    accumulator.addInterval("Thread_0", "3", 6ull * 2400000000);  // 6 s in ACPI C3: 5s<
    accumulator.addInterval("Thread_0", "Unknown", 100);
    accumulator.addInterval("Thread_1", "0", 10);           // only busy
    const std::string text = accumulator.buildPass(nullptr, 0);
    const std::string header =
        "Time Buckets,,Total (count),<=1ms (count),<=5ms (count),<=15ms (count),<=16ms (count),<=30ms (count),"
        "<=50ms (count),<=100ms (count),<=500ms (count),<=1s (count),<=5s (count),5s< (count),Unknown (count),\n";
    EXPECT_EQ(text.rfind("Histogram of Idle Duration per : Idle Hit Count,\n" + header, 0), 0u) << text;
    // State 0 is busy time and is absent from the idle rows. The Unknown interval of 100 ticks is
    // counted in the Unknown column, not in <=1ms where its length would put it, and an entity
    // that never idled still gets a row of zeros.
    EXPECT_NE(text.find("Thread_0,Total(count),2,0,0,0,0,0,0,0,0,0,0,1,1,\n"
                        ",ACPI C3,1,0,0,0,0,0,0,0,0,0,0,1,0,\n"
                        ",Unknown,1,0,0,0,0,0,0,0,0,0,0,0,1,\n"
                        "Thread_1,Total(count),0,0,0,0,0,0,0,0,0,0,0,0,0,\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Thread_0,2,1,1,0,0,0,0,0,0,0,0,0,0,\nThread_1,1,1,0,"), std::string::npos) << text;
    const std::string times = accumulator.buildPass(nullptr, 1);
    EXPECT_NE(times.find(" (intervals between idles): Busy Time,\n Time Buckets,Total (ms),"), std::string::npos);
}

TEST_F(CStateHistogramTest, AClosedFileGetsNoHistograms) {
    // No directory named missing is made here, so after the stream is closed the tables have
    // nowhere to go; finalize reports that with 1 and a log message.
    environment->env().setResultFilePrefix(m_dir + "/missing/run");
    closeWakeupAnalysisStream();
    CStateHistogramAccumulator accumulator;
    accumulator.addInterval("Thread_0", "0", 5);
    EXPECT_EQ(accumulator.finalize(nullptr), 1);
    EXPECT_NE(logged().find("couldn't push Histogram tables to Wakeup Analysis report"), std::string::npos);
}

TEST_F(CStateHistogramTest, TablesAreLaidOutCellByCellAndCommasStayInTheirCell) {
    const std::vector<std::string> columns = {"A", "B"};
    const std::vector<std::vector<std::string>> rows = {{"1", "2"}, {"a,b", "say \"x\""}};
    ASSERT_EQ(pushTableToReport("T", &columns, &rows, nullptr), 0);
    ASSERT_EQ(pushTableToReport("P", nullptr, nullptr, nullptr), 0);
    ASSERT_TRUE(finishWakeupAnalysisFile());
    closeWakeupAnalysisStream();
    // A cell with a comma or a quote is enclosed in quotes and its own quotes are doubled. Three
    // empty lines follow the first table, and a table without columns and rows is its title alone.
    EXPECT_EQ(analysisFile(), "T,\nA,B,\n1,2,\n\"a,b\",\"say \"\"x\"\"\",\n\n\n\nP,\n\n\n\n\n");
    environment->env().setResultFilePrefix(m_dir + "/missing/run");
    EXPECT_EQ(pushTableToReport("T", &columns, &rows, nullptr), -1);
    EXPECT_NE(logged().find("couldn't push T table to Wakeup Analysis report!"), std::string::npos);
}

}  // namespace

}  // namespace pwr::test
