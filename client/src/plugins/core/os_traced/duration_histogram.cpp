/*
 * Sorts period lengths into bounded buckets and turns the sums into table cells. Bounds and labels
 * are set up first, then periods go in through add or addPeriod, and collectColumns flattens the
 * result into a list and a total whose cells the format functions render.
 */
#include "plugins/core/os_traced/duration_histogram.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "plugins/core/os_traced/wakeup_analysis_stream.h"
#include "runtime/logging.h"

namespace {

std::string rightAligned(float value) {
    char text[64];
    std::snprintf(text, sizeof(text), "%10.2f", static_cast<double>(value));
    return text;
}

std::string notANumber() {
    char text[16];
    std::snprintf(text, sizeof(text), "%10s", "NaN");
    return text;
}

}  // namespace

std::string HistogramColumn::getHistogramColumnFormatInCount() const {
    return std::to_string(count);
}

std::string HistogramColumn::getHistogramColumnFormatInDuration(float clockMHz) const {
    if (clockMHz == 0.0f) {
        PW_WARNING("WARNING: getHistogramColumnFormatInDuration: attempt to use 0 as divisor\n");
        return notANumber();
    }
    // Ticks divided by MHz are microseconds, and the division by 1000 makes milliseconds: 2400000
    // ticks at 2400 MHz give 1.00.
    return rightAligned(static_cast<float>(total) / clockMHz / 1000.0f);
}

std::string HistogramColumn::getHistogramColumnFormatInPercentOfTotal(uint64_t grandTotal) const {
    if (grandTotal == 0) {
        PW_WARNING("WARNING: getHistogramColumnFormatInPercentOfTotal: attempt to use 0 as divisor\n");
        return notANumber();
    }
    return rightAligned(static_cast<float>(total) / static_cast<float>(grandTotal) * 100.0f);
}

int DurationHistogram::addBucket(uint64_t bound, const HistogramColumn& column) {
    return buckets.emplace(bound, column).second ? 0 : 1;
}

int DurationHistogram::setOverflowLabel(const std::string& label) {
    if (!overflow.label.empty()) {
        return 1;
    }
    overflow.label = label;
    return 0;
}

void DurationHistogram::add(uint64_t length, uint64_t time, bool counted) {
    // Bounds are inclusive: with bounds 10 and 20, a length of 10 goes to the first, 11 to the
    // second and 21 to the overflow.
    const auto bucket = buckets.lower_bound(length);
    (bucket != buckets.end() ? bucket->second : overflow).add(time, counted);
}

void DurationHistogram::addPeriod(const pwr::RunWindow& window, uint64_t from, uint64_t to) {
    // Keeps the unsigned subtraction from wrapping: from 50 to 40 begins at 40 with length 0.
    const uint64_t begin = std::min(from, to);
    add(to - begin, window.clip(begin, to), window.holdsEntry(begin));
}

void DurationHistogram::collectColumns(std::vector<HistogramColumn>& columns, HistogramColumn& total) const {
    total = HistogramColumn("Total");
    auto take = [&](const HistogramColumn& column) {
        columns.push_back(column);
        total.count += column.count;
        total.total += column.total;
    };
    for (const auto& [bound, column] : buckets) {
        take(column);
    }
    // A column without a label stays out of the total too, so the total matches the columns
    // listed.
    for (const HistogramColumn* extra : {&overflow, &spare, &unknown}) {
        if (!extra->label.empty()) {
            take(*extra);
        }
    }
}

std::string histogramBoundLabel(uint32_t boundMs) {
    return boundMs > 999 ? "<=" + std::to_string(boundMs / 1000) + "s" : "<=" + std::to_string(boundMs) + "ms";
}

std::string histogramOverflowLabel() {
    const std::string last = histogramBoundLabel(kHistogramBoundsMs[std::size(kHistogramBoundsMs) - 1]);
    // Drops the leading "<=" before the sign is put behind the bound.
    return last.substr(2) + "<";
}
