/*
 * Sorts the idle and busy periods of each entity into duration histograms, one per C-state, and
 * writes them as CSV tables for the wakeup analysis. initialize must supply the clock before the
 * first period arrives, because the bucket bounds are turned into ticks when a histogram is made.
 * notMeasured stores ticks per entity, and processMessage takes them out again with that entity's
 * next element and books them as "Unknown". finalize then renders the same histograms twice, first
 * as hit counts and then as milliseconds.
 */
#include "plugins/core/os_traced/cstate_histogram_accumulator.h"

#include <vector>

#include "framework/system_metadata.h"
#include "metrics/data_element.h"
#include "metrics/metric.h"
#include "plugins/core/os_traced/wakeup_analysis_stream.h"
#include "runtime/data_handle.h"
#include "runtime/entity_handle.h"
#include "runtime/logging.h"

namespace {

// Serves as the handle name to recognise, as the state key in the maps and as the label shown in
// the tables.
const std::string kUnknown = "Unknown";

}  // namespace

int CStateHistogramAccumulator::initialize(const pwr::Metric*, const pwr::SystemMetadata& metadata) {
    m_clockMHz = metadata.pvaClockFreqMHz;
    return 0;
}

// Makes the histogram with its buckets on first use, so only states that occur get a row.
DurationHistogram& CStateHistogramAccumulator::histogramOf(const std::string& entity, const std::string& stateKey) {
    auto [histogram, made] = m_histograms[entity].try_emplace(stateKey);
    DurationHistogram& h = histogram->second;
    if (made) {
        for (const uint32_t bound : kHistogramBoundsMs) {
            // MHz times 1000 is ticks per millisecond: at 24 MHz a bound of 2 ms becomes 24 * 1000
            // * 2 = 48000 ticks.
            const auto ticks = static_cast<uint64_t>(static_cast<double>(m_clockMHz) * 1000.0 * bound);
            h.addBucket(ticks, HistogramColumn(histogramBoundLabel(bound)));
        }
        h.setOverflowLabel(histogramOverflowLabel());
        h.unknown.label = kUnknown;
    }
    return h;
}

void CStateHistogramAccumulator::addInterval(const std::string& entity, const std::string& stateKey,
                                             uint64_t duration) {
    addPeriod(entity, stateKey, duration, duration, true);
}

// The length chooses the column and the time is what is added to it; they differ for a period cut
// at the edge of a slice. Unknown time has a single column of its own, so its length plays no
// part.
void CStateHistogramAccumulator::addPeriod(const std::string& entity, const std::string& stateKey, uint64_t length,
                                           uint64_t time, bool entered) {
    DurationHistogram& histogram = histogramOf(entity, stateKey);
    if (stateKey == kUnknown) {
        histogram.unknown.add(time, entered);
    } else {
        histogram.add(length, time, entered);
    }
}

// Stops with 1 at the first element whose value is no handle or whose state is not recognised; the
// elements before it stay counted.
int CStateHistogramAccumulator::processMessage(const pwr::Metric* metric) {
    for (const pwr::DataElement* element : metric->getData().elements) {
        const pwr::Data* value = element->getValue();
        const pwr::DataHandle* handle = nullptr;
        if (value == nullptr || value->getType() != pwr::DataType::HANDLE || value->toHandle(handle) != 0 ||
            handle == nullptr) {
            PW_WARNING("WARNING: cpu c-state metric plugin has invalid data type %u -- MUST be %u for accumulator!\n",
                       value != nullptr ? static_cast<unsigned>(value->getType()) : 0u,
                       static_cast<unsigned>(pwr::DataType::HANDLE));
            return 1;
        }
        // The name is parsed once per handle id, and later elements take the key from the cache.
        auto key = m_stateKeys.find(handle->getId());
        if (key == m_stateKeys.end()) {
            const std::string& name = handle->getName();
            std::string text;
            if (name == kUnknown) {
                text = kUnknown;
            } else if (const auto at = name.find("ACPI C"); at != std::string::npos) {
                // Skips the six characters of "ACPI C", so "ACPI C2" leaves "2".
                text = name.substr(at + 6);
            }
            uint32_t number = 0;
            // The checks run left to right: only digits, and at most three of them, reach stoul,
            // which therefore cannot throw. "3" passes and "10" fails the limit of 4. Writing the
            // number back as text makes "01" and "1" the same key.
            const bool numeric = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos &&
                                 text.size() < 4 && (number = static_cast<uint32_t>(std::stoul(text))) <= 4;
            if (text != kUnknown && !numeric) {
                return 1;
            }
            key = m_stateKeys.emplace(handle->getId(), numeric ? std::to_string(number) : text).first;
        }
        if (pwr::isLogEnabled(PW_LOG_LEVEL_INFO)) {
            PW_INFO("INFO: stateName = %s\n", handle->getName().c_str());
        }
        uint64_t notMeasured = 0;
        // The stored ticks are erased as they are taken, so they count for one element only.
        if (!m_notMeasured.empty()) {
            const auto found = m_notMeasured.find(element->getEntity());
            if (found != m_notMeasured.end()) {
                notMeasured = found->second;
                m_notMeasured.erase(found);
            }
        }
        const std::string& entity = element->getEntity()->getName();
        // A period cut at a slice's edge falls in the column of its whole length; only one
        // entered in the window counts a hit (the state in force at the start holds on into
        // the slice, its entry lies before it), and only its time in the window is the slice's.
        const bool entered = element->entersInWindow();
        const uint64_t duration = element->getDuration();
        const uint64_t outside = element->getTicksOutsideWindow();
        // Here the unmeasured ticks join the element's own time as one period, giving at most one
        // hit: duration 100, unmeasured 20 and outside 30 add a time of 120.
        if (key->second == kUnknown) {
            addPeriod(entity, kUnknown, duration + notMeasured + outside, duration + notMeasured, entered);
            continue;
        }
        // For a known state the unmeasured part becomes an Unknown hit of its own. With duration
        // 70, unmeasured 30 and outside 10, Unknown gets 30, and the state gets 70 in the column
        // for a length of 80.
        if (notMeasured != 0) {
            addInterval(entity, kUnknown, notMeasured);
            if (duration == 0) {
                continue;  // the whole interval was not measured
            }
        }
        addPeriod(entity, key->second, duration + outside, duration, entered);
    }
    return 0;
}

// Has to be called before processMessage sees the element concerned. Several calls for one entity
// add up until then.
void CStateHistogramAccumulator::notMeasured(const pwr::Metric*, const pwr::EntityHandle* entity,
                                             const pwr::DataElement* element, uint64_t, uint64_t ticks) {
    if (element != nullptr && entity != nullptr) {
        m_notMeasured[entity] += ticks;
    }
}

// Pass 0 shows counts, any other pass milliseconds. State "0" goes to the busy table; all other
// states, Unknown included, go to the idle table and its sums.
std::string CStateHistogramAccumulator::buildPass(const pwr::Metric* metric, int pass) const {
    const std::string unit = pass == 0 ? " (count)" : " (ms)";
    auto value = [&](const HistogramColumn& column) {
        return pass == 0 ? column.getHistogramColumnFormatInCount()
                         : column.getHistogramColumnFormatInDuration(m_clockMHz);
    };
    const std::string totalCell = pass == 0 ? "Total (count)" : "Total (ms)";
    std::vector<std::string> idleHeader = {"Time Buckets", "", totalCell};
    std::vector<std::string> busyHeader = {"Time Buckets", totalCell};
    std::vector<std::vector<std::string>> idleRows;
    std::vector<std::vector<std::string>> busyRows;
    // The number of bucket columns that already have a header. It only grows, so each column is
    // named once, by the first histogram that has it.
    std::size_t labelled = 0;
    for (const auto& [entity, states] : m_histograms) {
        HistogramColumn idleTotal;
        std::vector<HistogramColumn> idleSums;
        // Holds a place for the summary above the entity's state rows, as its sums are known only
        // after them. It is kept as an index because adding rows may move the vector's contents.
        const std::size_t summaryAt = idleRows.size();
        idleRows.emplace_back();
        for (const auto& [state, histogram] : states) {
            std::vector<HistogramColumn> columns;
            HistogramColumn total;
            histogram.collectColumns(columns, total);
            const bool busy = state != kUnknown && state == "0";
            std::vector<std::string> row;
            if (busy) {
                row.push_back(csvCell(entity));
            } else {
                row.push_back("");
                row.push_back(state == kUnknown ? kUnknown : "ACPI C" + state);
                idleTotal.count += total.count;
                idleTotal.total += total.total;
            }
            row.push_back(value(total));
            if (labelled < columns.size()) {
                for (std::size_t i = labelled; i < columns.size(); ++i) {
                    idleHeader.push_back(columns[i].label + unit);
                    busyHeader.push_back(columns[i].label + unit);
                }
                labelled = columns.size();
            }
            if (idleSums.size() < columns.size()) {
                idleSums.resize(columns.size());
            }
            for (std::size_t i = 0; i < columns.size(); ++i) {
                row.push_back(value(columns[i]));
                if (!busy) {
                    idleSums[i].count += columns[i].count;
                    idleSums[i].total += columns[i].total;
                }
            }
            (busy ? busyRows : idleRows).push_back(std::move(row));
        }
        // Every entity shows all the columns, also one with only busy intervals.
        idleSums.resize(labelled);
        std::vector<std::string>& summary = idleRows[summaryAt];
        summary = {csvCell(entity), pass == 0 ? "Total(count)" : "Total(ms)", value(idleTotal)};
        for (const HistogramColumn& sum : idleSums) {
            summary.push_back(value(sum));
        }
    }
    // Without a metric the name is empty and so is the level. The first word found wins, with
    // "Package" tried before "Core" and "Core" before "Thread".
    const std::string& name = metric != nullptr ? metric->getName() : std::string();
    const char* level = name.find("Package") != std::string::npos  ? "Package"
                        : name.find("Core") != std::string::npos   ? "Core"
                        : name.find("Thread") != std::string::npos ? "Thread"
                                                                   : "";
    // Puts a comma after every cell, the last one too: the cells "a" and "b" give "a,b," and a
    // line break.
    auto rowText = [](const std::vector<std::string>& row) {
        std::string text;
        for (const std::string& cell : row) {
            text += cell + ",";
        }
        return text + "\n";
    };
    std::string text = std::string("Histogram of Idle Duration per ") + level +
                       (pass == 0 ? ": Idle Hit Count,\n" : ": Idle Time,\n");
    text += rowText(idleHeader);
    for (const auto& row : idleRows) {
        text += rowText(row);
    }
    text += "\n\n";
    text += std::string("Histogram of Busy Duration per ") + level +
            (pass == 0 ? " (intervals between idles): Busy Hit Count,\n" : " (intervals between idles): Busy Time,\n ");
    text += rowText(busyHeader);
    for (const auto& row : busyRows) {
        text += rowText(row);
    }
    text += "\n\n";
    return text;
}

// The tables of counts come before those of times, and a failed write of the first pass leaves out
// the second.
int CStateHistogramAccumulator::finalize(const pwr::Metric* metric) {
    for (int pass = 0; pass < 2; ++pass) {
        if (!writeIfOpen(buildPass(metric, pass))) {
            PW_WARNING("WARNING: os cpu c-state metric plugin couldn't push Histogram tables to Wakeup Analysis "
                       "report!\n");
            return 1;
        }
    }
    return 0;
}
