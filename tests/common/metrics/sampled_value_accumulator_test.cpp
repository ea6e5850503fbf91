/*
 * Checks the statistics a Metric of type SampledValue derives from timestamped values: extremes,
 * plain and time-weighted averages, counts, distribution and approximated residency. Tests build a
 * metric, feed values with rising timestamps, call finalize() and compare the captured tables. A
 * value is taken to hold from the previous timestamp up to its own, so timestamps act as weights.
 * The later tests cover the limit on listed distinct values and compare the counts with an
 * independent tally kept in DistinctValues.
 */
#include "metrics/sampled_value_accumulator.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "metric_test_support.h"
#include "metrics/distinct_values.h"
#include "runtime/quantity.h"

namespace {

using pwr::DataElement;
using pwr::EntityHandle;
using pwr::Metric;
using Row = std::vector<std::string>;

class SampledValueTest : public pwr::test::MetricTest {
  protected:
    void SetUp() override {
        MetricTest::SetUp();
        cpu = EntityHandle::create("CPU0", nullptr);
    }
    // With no quantity the expected headers and titles carry no unit; a test that checks units
    // passes one.
    std::unique_ptr<Metric> make(const pwr::Quantity* quantity = nullptr) {
        return std::make_unique<Metric>("Test", Metric::SampledValue, "C", "F", metadata, quantity);
    }
    // Feeds the values, each held from the previous timestamp to its own.
    template <class T>
    void feed(Metric& metric, DataElement& e, const std::vector<std::pair<uint64_t, T>>& samples) {
        // The template argument decides which overload of setValue() is called, and so the type
        // under which the value is stored and printed. Callers name it explicitly because the
        // nested braces do not let it be deduced.
        for (const auto& [timestamp, value] : samples) {
            e.setValue(value);
            ASSERT_EQ(metric.setData(timestamp, e, 0), 0);
        }
    }

    const EntityHandle* cpu = nullptr;
};

// Values 3, 5 and 3 held for 1000, 1000 and 2000 ticks at 1 MHz.
TEST_F(SampledValueTest, WorkedExample) {
    auto metric = make();
    DataElement e(cpu, nullptr);
    // The plain average is (3 + 5 + 3) / 3 = 3.67. Weighted by time it is (3 * 1000 + 5 * 1000 + 3
    // * 2000) / 4000 = 3.50. The value 3 makes up two of three samples (66.67 %) but 3000 of 4000
    // ticks (75 %), which keeps distribution and residency apart.
    feed<int64_t>(*metric, e, {{1000, 3}, {2000, 5}, {4000, 3}});
    ASSERT_EQ(metric->finalize(), 0);
    EXPECT_EQ(stream.titles(),
              (std::vector<std::string>{
                  "Test Summary - Sampled: Total Samples Received", "Test Summary - Sampled: Min/Max/Avg",
                  "Test Summary - Sampled: Counts", "Test Summary - Sampled: Sample Distribution",
                  "Test Summary - Sampled: Min/Max",
                  "Test Summary - Sampled: Approximated Residency (Percentage)"}));
    const auto& minMaxAvg = stream.table("Test Summary - Sampled: Min/Max/Avg");
    EXPECT_EQ(minMaxAvg.header, (Row{"", "Min", "Max", "Avg", "Time-weighted Avg"}));
    EXPECT_EQ(minMaxAvg.rows, (std::vector<Row>{{"CPU0", "3", "5", "3.67", "3.50"}}));
    EXPECT_EQ(stream.table("Test Summary - Sampled: Min/Max").rows, (std::vector<Row>{{"CPU0", "3", "5"}}));
    const auto& counts = stream.table("Test Summary - Sampled: Counts");
    EXPECT_EQ(counts.header, (Row{"", "CPU0"}));
    EXPECT_EQ(counts.rows, (std::vector<Row>{{"3", "2"}, {"5", "1"}}));
    EXPECT_EQ(stream.table("Test Summary - Sampled: Sample Distribution").rows,
              (std::vector<Row>{{"3", "66.67"}, {"5", "33.33"}}));
    const auto& residency = stream.table("Test Summary - Sampled: Approximated Residency (Percentage)");
    EXPECT_EQ(residency.header, (Row{"", "CPU0 (%)"}));
    EXPECT_EQ(residency.rows, (std::vector<Row>{{"3", "75.00"}, {"5", "25.00"}}));
}

TEST_F(SampledValueTest, NegativeRealsKeepTheirOrder) {
    auto metric = make(pwr::Quantity::power());
    DataElement e(cpu, nullptr);
    // The smallest value comes second and the largest last, so neither extreme can be right just
    // by keeping the first sample. Negative doubles compared as raw unsigned words would sort in
    // reverse, giving -1.0 as the minimum.
    feed<double>(*metric, e, {{10, -2.5}, {20, -7.5}, {30, -1.0}});
    ASSERT_EQ(metric->finalize(), 0);
    const auto& table = stream.table("Test Summary - Sampled: Min/Max");
    EXPECT_EQ(table.header, (Row{"", "Min (mW)", "Max (mW)"}));
    EXPECT_EQ(table.rows, (std::vector<Row>{{"CPU0", "-7.5", "-1.0"}}));
}

// Samples without duration have no weight: they count as samples and occurrences, and
// the cells that divide by the time stay empty instead of showing inf or NaN.
TEST_F(SampledValueTest, ZeroTotalWeightLeavesTimeCellsEmpty) {
    auto metric = make();
    DataElement e(cpu, nullptr);
    e.setValue(uint64_t{4});
    // Both samples get an interval of no length. The plain average divides by the sample count, 2,
    // and stays 4.00; the time-weighted average and the residency divide by a total time of zero
    // and are left empty.
    ASSERT_EQ(metric->setData(10, e, Metric::kResetDuration), 0);
    ASSERT_EQ(metric->setData(20, e, Metric::kResetDuration), 0);
    ASSERT_EQ(metric->finalize(), 0);
    EXPECT_NE(logged().find("WARNING: SampledValueAccumulator has zero weight!\n"), std::string::npos);
    EXPECT_EQ(stream.table("Test Summary - Sampled: Min/Max/Avg").rows,
              (std::vector<Row>{{"CPU0", "4", "4", "4.00", ""}}));
    EXPECT_EQ(stream.table("Test Summary - Sampled: Counts").rows, (std::vector<Row>{{"4", "2"}}));
    EXPECT_EQ(stream.table("Test Summary - Sampled: Approximated Residency (Percentage)").rows,
              (std::vector<Row>{{"4", ""}}));
}

// The time-weighted average weighs every value the same above and below the line, so it
// stays between Min and Max however the weights round.
TEST_F(SampledValueTest, TimeWeightedAverageUsesOneWeightAboveAndBelowTheLine) {
    // At 1000 MHz these intervals are fractions of microseconds. In the first case, three weights
    // of 1.4 rounded to 1 over a total of 4.2 rounded to 4 would give 30 / 4 = 7.50, below Min. In
    // the second, weights of 1 and 3 would give 17.50, whereas the ticks give (10 * 1400 + 20 *
    // 2600) / 4000 = 16.50. In the third, rounding would leave nothing to divide by.
    struct Case {
        std::vector<std::pair<uint64_t, int64_t>> samples;  // timestamp, value held up to it
        Row row;
    } cases[] = {
        {{{1400, 10}, {2800, 10}, {4200, 10}}, {"CPU0", "10", "10", "10.00", "10.00"}},
        {{{1400, 10}, {4000, 20}}, {"CPU0", "10", "20", "15.00", "16.50"}},
        {{{400, 7}, {800, 7}}, {"CPU0", "7", "7", "7.00", "7.00"}},  // every weight rounds to 0
    };
    // Set before make(), which passes metadata to each metric.
    metadata.pvaClockFreqMHz = 1000.0f;
    for (const Case& k : cases) {
        stream.clear();
        auto metric = make();
        DataElement e(cpu, nullptr);
        feed<int64_t>(*metric, e, k.samples);
        ASSERT_EQ(metric->finalize(), 0);
        EXPECT_EQ(stream.table("Test Summary - Sampled: Min/Max/Avg").rows, (std::vector<Row>{k.row}));
    }
}

// Min, Max and the averages are taken over the numbers: infinities are numbers, a NaN is
// not (it is counted among the samples and tallied once, in a row of its own), and integer
// sums do not wrap.
TEST_F(SampledValueTest, StatisticsOfInfinitiesNaNAndLargeIntegers) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Opposite infinities add up to NaN, so both averages are empty while Min and Max remain. With
    // a NaN among numbers, its sample and its interval are left out of the averages: (2 + 4) / 2 =
    // 3.00. Eleven times 2^62 exceeds 64 bits, so a wrapping sum would give a wrong average. Near
    // 2^64 doubles lie 2048 apart, so the exact mean 2^64 - 2 prints as 2^64, slightly above Max.
    struct Case {
        const char* name;
        std::vector<double> reals;     // fed as REAL when not empty
        std::vector<uint64_t> counts;  // else fed as UINT
        Row minMaxAvg;
        std::vector<Row> counted;
    } cases[] = {
        {"all +inf", {inf, inf, inf}, {}, {"CPU0", "inf", "inf", "inf", "inf"}, {{"inf", "3"}}},
        {"both infinities", {-inf, inf}, {}, {"CPU0", "-inf", "inf", "", ""}, {{"-inf", "1"}, {"inf", "1"}}},
        {"all NaN", {nan, -nan, nan, nan}, {}, {"CPU0", "", "", "", ""}, {{"nan", "4"}}},
        {"NaN among numbers", {2.0, nan, 4.0}, {}, {"CPU0", "2.0", "4.0", "3.00", "3.00"},
         {{"2.0", "1"}, {"nan", "1"}, {"4.0", "1"}}},
        {"2^62 eleven times", {}, std::vector<uint64_t>(11, uint64_t{1} << 62),
         {"CPU0", "4611686018427387904", "4611686018427387904", "4611686018427387904.00",
          "4611686018427387904.00"},
         {{"4611686018427387904", "11"}}},
        {"around the top of 64 bits", {}, {~uint64_t{0}, ~uint64_t{0} - 2},
         {"CPU0", "18446744073709551613", "18446744073709551615", "18446744073709551616.00",
          "18446744073709551616.00"},
         {{"18446744073709551613", "1"}, {"18446744073709551615", "1"}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        stream.clear();
        auto metric = make();
        DataElement e(cpu, nullptr);
        uint64_t timestamp = 0;
        // A case fills one of the two vectors; the empty one tells which type to feed.
        const std::size_t n = k.reals.empty() ? k.counts.size() : k.reals.size();
        for (std::size_t i = 0; i < n; ++i) {
            if (k.reals.empty()) {
                e.setValue(k.counts[i]);
            } else {
                e.setValue(k.reals[i]);
            }
            // Equal steps give the samples equal weight, which is why the plain and the
            // time-weighted average agree in each case.
            timestamp += 1000;
            ASSERT_EQ(metric->setData(timestamp, e, 0), 0);
        }
        ASSERT_EQ(metric->finalize(), 0);
        EXPECT_EQ(stream.table("Test Summary - Sampled: Min/Max/Avg").rows, (std::vector<Row>{k.minMaxAvg}));
        // Rows need not follow the feeding order: in the last case the larger integer is fed first
        // and listed second.
        EXPECT_EQ(stream.table("Test Summary - Sampled: Counts").rows, k.counted);
    }
}

TEST_F(SampledValueTest, FiniteSetComesFirstThenOtherValuesAsSeen) {
    auto metric = make();
    // The declared values keep the order given here, 7 before 1, and 7 is listed with a count of 0
    // although it never occurs. The value 1 is not repeated when it is measured. Then 9 and 3
    // follow in the order met, not sorted.
    ASSERT_EQ(metric->setFiniteSetValues(std::vector<uint64_t>{7, 1}), 0);
    DataElement e(cpu, nullptr);
    feed<uint64_t>(*metric, e, {{10, 9}, {20, 1}, {30, 3}});
    ASSERT_EQ(metric->finalize(), 0);
    EXPECT_EQ(stream.table("Test Summary - Sampled: Counts").rows,
              (std::vector<Row>{{"7", "0"}, {"1", "1"}, {"9", "1"}, {"3", "1"}}));
}

// Value tables are split by descriptor, with the descriptor and the unit moved into the title,
// while Min/Max stays one table that has a descriptor column. The value group name "Level" heads
// the value column.
TEST_F(SampledValueTest, OneTablePerDescriptorWhenThereAreSeveral) {
    auto metric = make(pwr::Quantity::voltage());
    metric->setValueGroupInfo(pwr::FieldDescription("Level", ""));
    DataElement core(cpu, descriptor("Core"));
    DataElement ring(cpu, descriptor("Ring"));
    feed<uint64_t>(*metric, core, {{10, 800}});
    feed<uint64_t>(*metric, ring, {{10, 700}});
    ASSERT_EQ(metric->finalize(), 0);
    // The lookup uses the common start of the titles, so it returns the tables of both
    // descriptors.
    const auto counts = stream.tablesTitled("Test Summary - Sampled: Counts");
    ASSERT_EQ(counts.size(), 2u);
    EXPECT_EQ(counts[0]->title, "Test Summary - Sampled: Counts for Core (mV)");
    EXPECT_EQ(counts[1]->title, "Test Summary - Sampled: Counts for Ring (mV)");
    EXPECT_EQ(counts[0]->header, (Row{"Level", "CPU0"}));
    const auto& minMax = stream.table("Test Summary - Sampled: Min/Max");
    EXPECT_EQ(minMax.rows,
              (std::vector<Row>{{"CPU0", "Core", "800", "800"}, {"CPU0", "Ring", "700", "700"}}));
}

TEST_F(SampledValueTest, TransposedTablesPutValuesInColumns) {
    loadOutputConfig("summaries.txt");
    auto metric = std::make_unique<Metric>("Test", Metric::SampledValue, "TRANSPOSED-VALUE", "TEST", metadata,
                                           pwr::Quantity::frequency());
    metric->setSuppressEntityInfoInSummary(true);
    const EntityHandle* cpu1 = EntityHandle::create("CPU1", nullptr);
    DataElement a(cpu, nullptr);
    DataElement b(cpu1, nullptr);
    // CPU0 holds 800 for 10 ticks and 1200 for 20, hence 33.3 and 66.7 %. CPU1 holds 1200 for all
    // its 40 ticks, hence 0.0 and 100.0 %. The columns are the values of both entities together,
    // so a value one of them never had shows as zero.
    feed<uint64_t>(*metric, a, {{10, 800}, {30, 1200}});
    feed<uint64_t>(*metric, b, {{40, 1200}});
    ASSERT_EQ(metric->finalize(), 0);
    const auto& counts = stream.table("Test Summary - Sampled: Counts");
    EXPECT_EQ(counts.header, (Row{"", "800", "1200"}));
    EXPECT_EQ(counts.rows, (std::vector<Row>{{"CPU0", "1", "1"}, {"CPU1", "0", "1"}}));
    // The entity column is left out when asked; these percentages print with the real
    // type's own formatter.
    const auto& residency = stream.table("Test Summary - Sampled: Approximated Residency (Percentage)");
    EXPECT_EQ(residency.header, (Row{"800 (%)", "1200 (%)"}));
    EXPECT_EQ(residency.rows, (std::vector<Row>{{"33.3", "66.7"}, {"0.0", "100.0"}}));
    // "yes" is not "YES".
    EXPECT_EQ(stream.table("Test Summary - Sampled: Sample Distribution").header,
              (Row{"Frequency (MHz)", "CPU0 (%)", "CPU1 (%)"}));
}

// Real values are nearly always distinct, so each descriptor group lists a bounded number
// of them. A value first met past the bound still counts in every total and in the
// group's "Other values" row or column, so the tables add up; a note says how many
// distinct values share it. Another group keeps its own room.
TEST_F(SampledValueTest, DistinctValuesBeyondTheBoundShareTheOtherValuesRow) {
    // Read from the accumulator, so row counts and note texts follow if the limit changes.
    const uint64_t bound = SampledValueAccumulator::kMaxDistinctValues;
    const std::string rowNote = "Note: the first " + std::to_string(bound) +
                                " distinct values measured have rows of their own; 3 other distinct values "
                                "share the row \"Other values\".";
    const std::string columnNote = "Note: the first " + std::to_string(bound) +
                                   " distinct values measured have columns of their own; 3 other distinct "
                                   "values share the column \"Other values\".";
    loadOutputConfig("summaries.txt");
    // The same configuration is loaded for both passes; the container name alone switches between
    // values in rows and values in columns.
    for (const char* container : {"C", "TRANSPOSED-VALUE"}) {
        SCOPED_TRACE(container);
        stream.clear();
        auto metric =
            std::make_unique<Metric>("Test", Metric::SampledValue, container, "TEST", metadata, nullptr);
        DataElement a(cpu, descriptor("A"));
        DataElement b(cpu, descriptor("B"));
        uint64_t t = 0;
        for (uint64_t i = 1; i <= bound; ++i) {
            // The added half keeps these values distinct from the whole numbers fed next, so those
            // three cannot land in a row that already exists.
            a.setValue(static_cast<double>(i) + 0.5);
            ASSERT_EQ(metric->setData(++t, a, 0), 0);
        }
        // As many samples again, of three values met past the bound.
        for (uint64_t i = 0; i < bound; ++i) {
            // Even i gives 1e6, and odd i alternates between 2e6 (1, 5, ...) and 3e6 (3, 7, ...).
            // Together they make up half of A's samples, and with one tick per sample also half of
            // its time, so the shared row must show 50 % in both tables.
            a.setValue(i % 2 == 0 ? 1e6 : (i % 4 == 1 ? 2e6 : 3e6));
            ASSERT_EQ(metric->setData(++t, a, 0), 0);
        }
        // B gets its values after A has used up its room, and both must still have rows of their
        // own. They are fed in falling order and expected in rising order.
        for (double value : {2.5, 1.5}) {
            b.setValue(value);
            ASSERT_EQ(metric->setData(++t, b, 0), 0);
        }
        ASSERT_EQ(metric->finalize(), 0);

        const auto& distribution = stream.table("Test Summary - Sampled: Sample Distribution for A");
        // One row per listed value plus the shared one. This table keeps values in rows under both
        // containers, so it is checked ahead of the branch.
        ASSERT_EQ(distribution.rows.size(), bound + 1);
        EXPECT_EQ(distribution.rows.back(), (Row{"Other values", "50.00"}));
        EXPECT_EQ(distribution.postNotes, (std::vector<std::string>{rowNote}));
        const auto& counts = stream.table("Test Summary - Sampled: Counts for A");
        const auto& residency =
            stream.table("Test Summary - Sampled: Approximated Residency (Percentage) for A");
        if (std::string(container) == "C") {
            ASSERT_EQ(counts.rows.size(), bound + 1);
            EXPECT_EQ(counts.rows.front(), (Row{"1.5", "1"}));
            EXPECT_EQ(counts.rows.back(), (Row{"Other values", std::to_string(bound)}));
            EXPECT_EQ(residency.rows.back(), (Row{"Other values", "50.00"}));
            EXPECT_EQ(residency.postNotes, (std::vector<std::string>{rowNote}));
            EXPECT_EQ(stream.table("Test Summary - Sampled: Counts for B").rows,
                      (std::vector<Row>{{"1.5", "1"}, {"2.5", "1"}}));
        } else {
            // In the transposed layout the shared entry is the last column, and the note speaks of
            // columns instead of rows. Percentages in this residency table print with one decimal,
            // so 50.0 rather than 50.00.
            EXPECT_EQ(counts.header.back(), "Other values");
            ASSERT_EQ(counts.rows.size(), 1u);
            EXPECT_EQ(counts.rows[0].back(), std::to_string(bound));
            EXPECT_EQ(counts.postNotes, (std::vector<std::string>{columnNote}));
            EXPECT_EQ(residency.header.back(), "Other values (%)");
            EXPECT_EQ(residency.rows[0].back(), "50.0");
        }
        // Min and Max list no distinct values, so no note belongs there. They still take in values
        // past the bound: A's maximum is 3e6, which has no row of its own.
        EXPECT_TRUE(stream.table("Test Summary - Sampled: Min/Max/Avg").postNotes.empty());
        EXPECT_EQ(stream.table("Test Summary - Sampled: Min/Max").rows,
                  (std::vector<Row>{{"CPU0", "A", "1.5", "3000000.0"}, {"CPU0", "B", "1.5", "2.5"}}));
    }
}

// A value that makes up most of the samples is listed whatever number of distinct values
// came before it.
TEST_F(SampledValueTest, TheMostFrequentValueIsListedAfterManyDistinctOnes) {
    auto metric = make();
    DataElement e(cpu, nullptr);
    uint64_t t = 0;
    // These 16384 values come first, so the frequent one is met as distinct value number 16385.
    // The test therefore also requires the limit to be at least that high, as the expected row
    // count and the absent note show.
    for (uint64_t i = 1; i <= 16384; ++i) {
        e.setValue(static_cast<double>(i) + 0.5);
        ASSERT_EQ(metric->setData(++t, e, 0), 0);
    }
    e.setValue(99999.0);
    // The value is set once and fed repeatedly. Its share is 50000 of 66384 samples, or 75.32 %;
    // with one tick per sample the share of time is the same.
    for (int i = 0; i < 50000; ++i) {
        ASSERT_EQ(metric->setData(++t, e, 0), 0);
    }
    ASSERT_EQ(metric->finalize(), 0);
    const auto& counts = stream.table("Test Summary - Sampled: Counts");
    EXPECT_EQ(counts.rows.size(), 16385u);
    EXPECT_EQ(counts.row("99999.0"), (Row{"99999.0", "50000"}));
    EXPECT_TRUE(counts.postNotes.empty());
    EXPECT_EQ(stream.table("Test Summary - Sampled: Sample Distribution").row("99999.0"),
              (Row{"99999.0", "75.32"}));
    EXPECT_EQ(stream.table("Test Summary - Sampled: Approximated Residency (Percentage)").row("99999.0"),
              (Row{"99999.0", "75.32"}));
}

// A key that keeps its value is counted without looking the value up again: every value
// still counts in the row of its distinct value, as the distinct values find it, also for
// values of one word in other types, both zeros, NaNs of other payloads, and texts taken in
// turn among more of them than a key remembers.
TEST_F(SampledValueTest, RepeatedValuesCountInTheRowsOfTheirDistinctValues) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    // Each pool mixes values that a shortcut for repeats could confuse. The fifth holds 5 as an
    // unsigned, a signed, a real and a text, plus the unsigned integer that has the bits of 5.0.
    // The last has texts that are prefixes of one another or differ by a trailing space, and an
    // empty one.
    const std::vector<std::vector<pwr::Data>> pools = {
        {pwr::Data(0.0), pwr::Data(-0.0), pwr::Data(1.5), pwr::Data(nan), pwr::Data(-nan),
         pwr::Data(std::bit_cast<double>(std::bit_cast<uint64_t>(nan) | 1)), pwr::Data(infinity),
         pwr::Data(-infinity)},
        {pwr::Data(uint64_t{0}), pwr::Data(uint64_t{1}), pwr::Data(uint64_t{1} << 40)},
        {pwr::Data(int64_t{-1}), pwr::Data(int64_t{0}), pwr::Data(int64_t{7})},
        {pwr::Data(*descriptor("ON")), pwr::Data(*descriptor("OFF")), pwr::Data(*descriptor("IDLE"))},
        {pwr::Data(uint64_t{5}), pwr::Data(int64_t{5}), pwr::Data(5.0),
         pwr::Data(std::bit_cast<uint64_t>(5.0)), pwr::Data(std::string("5"))},
        {pwr::Data(std::string("64")), pwr::Data(std::string("491520")), pwr::Data(std::string("No LTR")),
         pwr::Data(std::string("Unknown")), pwr::Data(std::string("")), pwr::Data(std::string("6")),
         pwr::Data(std::string("64 ")), pwr::Data(std::string("1024"))},
    };
    const EntityHandle* gt = EntityHandle::create("GT", nullptr);
    const EntityHandle* entities[] = {cpu, gt};
    for (std::size_t p = 0; p < pools.size(); ++p) {
        for (uint32_t seed = 1; seed <= 10; ++seed) {
            // The pool index is below 31, so each pair of pool and seed gets its own generator
            // state. The generator's sequence is fixed by the C++ standard and is used without a
            // distribution, so a failure can be repeated from the pool and seed in its message.
            std::mt19937 random(seed * 31 + static_cast<uint32_t>(p));
            stream.clear();
            auto metric = make();
            // The reference has the same limit as the metric and is shared by both entities, since
            // they have no descriptor and so share one table of values.
            pwr::DistinctValues reference(SampledValueAccumulator::kMaxDistinctValues);
            std::vector<std::vector<uint64_t>> counts(2);
            std::size_t last[2] = {0, 0};
            for (uint64_t point = 1; point <= 300; ++point) {
                for (int e = 0; e < 2; ++e) {
                    // An entity draws anew in about 40 % of the points and otherwise keeps its
                    // value, so long repeats and changes both occur. A new draw may also pick the
                    // value it already had.
                    if (random() % 100 < 40) {
                        last[e] = random() % pools[p].size();
                    }
                    const pwr::Data& value = pools[p][last[e]];
                    DataElement element(entities[e], nullptr);
                    element.setValue(value);
                    ASSERT_EQ(metric->setData(point * 10, element, 0), 0);
                    // The reference sees the values in the order the metric does, CPU0 before GT
                    // at each point, so both meet the distinct values in the same sequence.
                    const uint32_t index = reference.findOrAdd(value);
                    // The tally grows when an index first appears. An entity that never had a
                    // later value keeps a shorter vector, which the comparison below reads as
                    // zero.
                    counts[e].resize(std::max<std::size_t>(counts[e].size(), index + 1), 0);
                    ++counts[e][index];
                }
            }
            ASSERT_EQ(metric->finalize(), 0);
            const auto& table = stream.table("Test Summary - Sampled: Counts");
            ASSERT_EQ(table.header, (Row{"", "CPU0", "GT"}));
            // Listing may put values in another order than they were found, so each table row is
            // matched through the index stored in the listed entry, not through its position. The
            // empty second argument stands for no finite set, as this metric declares none.
            const std::vector<pwr::ListedValue> listed = pwr::listValues(&reference, {});
            // Equal sizes must be certain before the loop indexes the table by the reference's
            // rows.
            ASSERT_EQ(table.rows.size(), listed.size()) << "pool " << p << " seed " << seed;
            for (std::size_t r = 0; r < listed.size(); ++r) {
                for (int e = 0; e < 2; ++e) {
                    const uint32_t index = listed[r].index;
                    const uint64_t expected = index < counts[e].size() ? counts[e][index] : 0;
                    // Column 0 holds the value's label, so the counts of entity e are in column 1
                    // + e.
                    EXPECT_EQ(table.rows[r][1 + e], std::to_string(expected))
                        << "pool " << p << " seed " << seed << " row " << r;
                }
            }
            // Every point lasts as long: each value's time is its share of the samples.
            EXPECT_EQ(stream.table("Test Summary - Sampled: Approximated Residency (Percentage)").rows,
                      stream.table("Test Summary - Sampled: Sample Distribution").rows)
                << "pool " << p << " seed " << seed;
        }
    }
}

}  // namespace
