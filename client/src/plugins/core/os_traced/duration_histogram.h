// The duration histograms of the OS idle and wakeup analysis: a column (count, total time in
// trace-clock ticks, label) and a histogram of columns keyed by their upper bounds, with an
// overflow, a spare and an unknown column; and the texts of a column's cells.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "framework/records_before_slice.h"

struct HistogramColumn {
    HistogramColumn() = default;
    explicit HistogramColumn(const std::string& text) : label(text) {}

    uint32_t count = 0;
    uint64_t total = 0;
    std::string label;  // empty: the column is not shown

    void add(uint64_t duration) { add(duration, true); }
    // Adds time, and one to the count when `counted`.
    void add(uint64_t time, bool counted) {
        count += counted ? 1 : 0;
        total += time;
    }
    // The count in plain decimal.
    std::string getHistogramColumnFormatInCount() const;
    // The total in milliseconds, two decimals, right-aligned in ten characters; "NaN" for a
    // zero clock.
    std::string getHistogramColumnFormatInDuration(float clockMHz) const;
    // The total as a percentage of the grand total, as above; "NaN" for a zero grand total.
    std::string getHistogramColumnFormatInPercentOfTotal(uint64_t grandTotal) const;
};

struct DurationHistogram {
    std::map<uint64_t, HistogramColumn> buckets;  // by upper bound in ticks
    HistogramColumn overflow;
    HistogramColumn spare;
    HistogramColumn unknown;

    // 0, or 1 (nothing changed) when the bound exists.
    int addBucket(uint64_t bound, const HistogramColumn& column);
    // 0, or 1 (label kept) when the overflow label is already set.
    int setOverflowLabel(const std::string& label);
    // The bucket whose bound is the smallest at or above the duration, else the overflow
    // column, counts the duration.
    void add(uint64_t duration) { add(duration, duration, true); }
    // The same for a period of which only `time` is counted (a slice holds part of it): it falls
    // in the column of its whole length, counting one only when `counted`.
    void add(uint64_t length, uint64_t time, bool counted);
    // A period from `from` to `to` seen through the run's window: in the column of its whole
    // length with its ticks in the window, a hit only when the window holds its entry. (A
    // period that ends before it begins is one of no length at its end.)
    void addPeriod(const pwr::RunWindow& window, uint64_t from, uint64_t to);
    // The buckets in bound order, then the labelled extra columns; their sum, labelled "Total".
    void collectColumns(std::vector<HistogramColumn>& columns, HistogramColumn& total) const;
};

// The bounds, in milliseconds, of every duration histogram of the analysis.
inline constexpr uint32_t kHistogramBoundsMs[10] = {1, 5, 15, 16, 30, 50, 100, 500, 1000, 5000};
// "<=" and the bound: "<=1ms", ..., "<=500ms", "<=1s", "<=5s".
std::string histogramBoundLabel(uint32_t boundMs);
// The overflow label: "5s<".
std::string histogramOverflowLabel();
