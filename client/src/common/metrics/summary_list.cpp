/*
 * Turns the table settings of a metric container into an ordered list of summary numbers and
 * builds the accumulator that works from it. The metric type picks the accumulator class, whose
 * keyword table supplies the numbers: a keyword's position is its Summary value. Each keyword
 * table must therefore keep the order of its enum, or the wrong tables are built. No state is kept
 * between calls.
 */
#include "metrics/summary_list.h"

#include <algorithm>

#include "config/table_info.h"
#include "config/writer_interface_config_file_parser.h"
#include "metrics/sampled_delta_accumulator.h"
#include "metrics/sampled_residency_accumulator.h"
#include "metrics/sampled_value_accumulator.h"
#include "metrics/traced_event_accumulator.h"
#include "metrics/traced_transition_accumulator.h"

namespace pwr {

namespace {

template <class T>
Accumulator* create(const std::deque<std::string>& tableOrder, const WriterInterfaceConfigFileParser& parser,
                    const std::string& containerTag, const std::string& featureTag) {
    std::list<typename T::Summary> summaries;
    for (uint8_t value : buildSummaryList(T::keywords(), tableOrder, parser, containerTag, featureTag)) {
        summaries.push_back(static_cast<typename T::Summary>(value));
    }
    return new T(std::move(summaries));
}

}  // namespace

std::list<uint8_t> buildSummaryList(const std::vector<std::string>& keywords,
                                    const std::deque<std::string>& tableOrder,
                                    const WriterInterfaceConfigFileParser& parser,
                                    const std::string& containerTag, const std::string& featureTag) {
    std::list<uint8_t> summaries;
    // Names that are not in the keyword table are skipped. The casts to uint8_t limit that table
    // to 256 entries.
    for (const std::string& name : tableOrder) {
        const auto keyword = std::find(keywords.begin(), keywords.end(), name);
        if (keyword != keywords.end()) {
            summaries.push_back(static_cast<uint8_t>(keyword - keywords.begin()));
        }
    }
    // With six keywords and an order naming 4, 1, 4, the list becomes 4, 1, 4, 0, 2, 3, 5.
    for (std::size_t value = 0; value < keywords.size(); ++value) {
        if (std::find(summaries.begin(), summaries.end(), value) == summaries.end()) {
            summaries.push_back(static_cast<uint8_t>(value));
        }
    }
    // Runs last, so that a hidden table goes even when the order names it, with all its repeats.
    // When getTableInfoFor returns false, the summary stays and info is not consulted.
    summaries.remove_if([&](uint8_t value) {
        TableInfo info;
        return parser.getTableInfoFor(info, containerTag, featureTag, keywords[value]) &&
               !info.isTableDisplayed();
    });
    return summaries;
}

Accumulator* createBuiltInAccumulator(Metric::MetricType type, const std::deque<std::string>& tableOrder,
                                      const WriterInterfaceConfigFileParser& parser,
                                      const std::string& containerTag, const std::string& featureTag) {
    switch (type) {
        case Metric::SampledDelta:
            return create<SampledDeltaAccumulator>(tableOrder, parser, containerTag, featureTag);
        case Metric::SampledResidency:
            return create<SampledResidencyAccumulator>(tableOrder, parser, containerTag, featureTag);
        case Metric::SampledValue:
            return create<SampledValueAccumulator>(tableOrder, parser, containerTag, featureTag);
        case Metric::TracedValueTransition:
            return create<TracedTransitionAccumulator>(tableOrder, parser, containerTag, featureTag);
        case Metric::TracedEvent:
            return create<TracedEventAccumulator>(tableOrder, parser, containerTag, featureTag);
    }
    // Reached by a type without a case above, so callers must expect null.
    return nullptr;
}

}  // namespace pwr
