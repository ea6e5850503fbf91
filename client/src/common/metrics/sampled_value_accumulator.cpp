/*
 * Gathers the sampled readings of a metric per key, a pair of entity and descriptor, and builds
 * summary tables from them at the end. processMessage weighs each reading by the microseconds of
 * its interval and adds it to the key's number statistics and to a tally per distinct value.
 * Distinct values are numbered per descriptor group, so the keys of a group share the rows of a
 * table. Repeated points and repeated values are first counted as pending repeats and runs. These
 * must be settled before the tallies are read, which finalize does before it builds tables.
 */
#include "metrics/sampled_value_accumulator.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "framework/pmt_helpers.h"
#include "framework/writer_stream.h"
#include "metrics/metric.h"
#include "metrics/sample_count_summarizer.h"
#include "runtime/descriptions.h"
#include "runtime/logging.h"
#include "runtime/quantity.h"

using pwr::Data;
using pwr::DataDescriptor;
using pwr::DataType;
using pwr::EntityHandle;
using pwr::Metric;

namespace {

// Values of these types have minima, maxima and averages; values of other types are only tallied.
bool isNumber(DataType type) {
    return type == DataType::INT || type == DataType::UINT || type == DataType::REAL;
}

}  // namespace

// Stores the value in the member of out that belongs to the type, and a double copy in real.
// Integers stay exact in out, while real may round: a UINT of 9007199254740993 becomes
// 9007199254740992.0. False means that the type differs or the conversion failed, and neither
// output may be used then. A NaN is returned with true, so the callers test real for it.
bool SampledValueAccumulator::readNumber_i(const Data& value, DataType type, Number& out, double& real) {
    if (value.getType() != type) {
        return false;
    }
    switch (type) {
        case DataType::INT:
            if (value.toInt(out.i) != 0) {
                return false;
            }
            real = static_cast<double>(out.i);
            return true;
        case DataType::UINT:
            if (value.toUInt(out.u) != 0) {
                return false;
            }
            real = static_cast<double>(out.u);
            return true;
        case DataType::REAL:
            if (value.toReal(out.r) != 0) {
                return false;
            }
            real = out.r;
            return true;
        default:
            return false;
    }
}

// The type must be the one the number was stored under, because only that member holds the value.
// Any type but INT and UINT reads the real member, so createMinMaxTable rules out NONE before it
// calls this.
Data SampledValueAccumulator::numberToData_i(DataType type, Number number) {
    switch (type) {
        case DataType::INT:
            return Data(number.i);
        case DataType::UINT:
            return Data(number.u);
        default:
            return Data(number.r);
    }
}

// finalize indexes this list with the Summary value, so the order here must follow the
// enumerators. A keyword inserted in the middle would give the later summaries the table
// configuration of another one.
const std::vector<std::string>& SampledValueAccumulator::keywords() {
    static const std::vector<std::string> kKeywords = {
        "SAMPLE-COUNT", "MIN-MAX-AVG",           "NUMBER-OF-OCCURENCES", "RELATIVE-FREQUENCY-PERCENTAGE",
        "MIN-MAX",      "APPROXIMATED-RESIDENCY"};
    return kKeywords;
}

// The base class is constructed before m_summaries, so the search still sees the whole list; only
// afterwards is the list moved into the member.
SampledValueAccumulator::SampledValueAccumulator(std::list<Summary> summaries)
    : BuiltInAccumulator(std::find(summaries.begin(), summaries.end(), SampleCount) != summaries.end(), true,
                         true, true),
      m_summaries(std::move(summaries)) {}

SampledValueAccumulator::~SampledValueAccumulator() = default;

// Forces the next element to divide out its weight anew, even when its duration equals the last
// one. Points still pending as repeats keep the weight they were sampled with: takeRepeatedPoint_i
// refuses while no weight is known, and processMessage then settles the repeats before it calls
// weigh_i.
int SampledValueAccumulator::initialize(const Metric* metric, const pwr::SystemMetadata& metadata) {
    initializeCommon_i(metric, metadata);
    m_weightKnown = false;  // the clock may have changed
    return 0;
}

// ---------------------------------------------------------------------------------------
// Gathering

SampledValueAccumulator::KeyStats& SampledValueAccumulator::keyStats_i(const pwr::DataElement& element,
                                                                       const Data& value) {
    // processMessage comes here when the element's pair has no statistics noted yet; the index
    // covers a key that has them all the same. The index, the pair slots and stats.group keep
    // pointers to entries of m_keys and m_groups, so both containers must leave their entries in
    // place as they grow.
    const EntityHandle* entity = element.getEntity();
    const DataDescriptor* descriptor = element.getDescriptor();
    // An element without a descriptor belongs to group 0. notMeasured uses the same rule, so that
    // both arrive at the same key.
    const uint64_t descriptorId = descriptor != nullptr ? descriptor->getId() : 0;
    const uint64_t key = pwr::entityDescriptorKey(entity->getId(), descriptorId);
    const auto found = m_keyIndex.find(key);
    if (found != m_keyIndex.end()) {
        return *found->second;
    }
    KeyStats& stats = m_keys[key];
    stats.entity = entity;
    stats.descriptor = descriptor;
    m_met.meet(entity, descriptor);
    stats.group = &m_groups[descriptorId];
    // These entities become the columns or rows of the group's tables, so an entity appears there
    // once it has a measured reading, not for unmeasured time alone.
    stats.group->entities.emplace(entity->getId(), entity);
    if (!m_unknownBeforeFirst.empty()) {
        // Time not measured before the key's first measured sample (a sleep at the start).
        const auto pending = m_unknownBeforeFirst.find(key);
        if (pending != m_unknownBeforeFirst.end()) {
            stats.unknownWeight += pending->second;
            stats.group->hasUnknown = true;
            m_unknownBeforeFirst.erase(pending);
        }
    }
    // Minimum and maximum start at the ends of the type's range (infinities for reals), so
    // that any number, an infinite one included, replaces them.
    switch (value.getType()) {
        case DataType::INT:
            stats.minimum.i = std::numeric_limits<int64_t>::max();
            stats.maximum.i = std::numeric_limits<int64_t>::min();
            break;
        case DataType::UINT:
            stats.minimum.u = std::numeric_limits<uint64_t>::max();
            stats.maximum.u = 0;
            break;
        case DataType::REAL:
            stats.minimum.r = std::numeric_limits<double>::infinity();
            stats.maximum.r = -std::numeric_limits<double>::infinity();
            break;
        default:
            break;
    }
    // The first reading settles the number type of the key. A key that begins with a text or a
    // handle takes no part in minima, maxima and averages, even if numbers follow.
    if (isNumber(value.getType())) {
        stats.numberType = value.getType();
    }
    m_keyIndex.emplace(key, &stats);
    return stats;
}

void SampledValueAccumulator::weigh_i(uint64_t duration) {
    m_weightDuration = duration;
    m_weight = static_cast<double>(duration) / m_clockMHz;
    // A clock of 0 gives infinity, or NaN when the duration is 0 as well. With weight 0 the sample
    // still counts as an occurrence but adds no time.
    if (!std::isfinite(m_weight)) {
        m_weight = 0.0;
    }
    m_roundedWeight = pwr::truncatedTicks(m_weight + 0.5);
    m_weightKnown = true;
}

void SampledValueAccumulator::warnZeroWeight_i() {
    PW_WARNING("WARNING: SampledValueAccumulator has zero weight!\n");
}

// Updates the extremes and sums of a key. A NaN, a value of another type or a failed conversion
// leaves them as they are, although accumulate_i still counts the sample and tallies the value. So
// stats.numbers can be smaller than stats.samples, and the plain average has to divide by the
// former.
inline void SampledValueAccumulator::accumulateNumber_i(KeyStats& stats, const Data& value, double weight) {
    // A key keeps the statistics of the number type it began with; values of another
    // type cannot be ordered or summed with them.
    Number number{};
    double real = 0.0;
    if (!readNumber_i(value, stats.numberType, number, real) || std::isnan(real)) {
        return;
    }
    switch (stats.numberType) {
        case DataType::INT:
            stats.minimum.i = std::min(stats.minimum.i, number.i);
            stats.maximum.i = std::max(stats.maximum.i, number.i);
            stats.integerSum += number.i;
            break;
        case DataType::UINT:
            stats.minimum.u = std::min(stats.minimum.u, number.u);
            stats.maximum.u = std::max(stats.maximum.u, number.u);
            stats.integerSum += number.u;
            break;
        default:
            if (number.r < stats.minimum.r) {
                stats.minimum.r = number.r;
            }
            if (number.r > stats.maximum.r) {
                stats.maximum.r = number.r;
            }
            stats.realSum += number.r;
            break;
    }
    ++stats.numbers;
    // A sample without weight adds nothing, also when its value is infinite.
    if (weight != 0.0) {
        stats.weightedSum += real * weight;
        stats.exactWeight += weight;
    }
}

namespace {

// Whether a listed value equals the value: texts are compared as they lie.
bool sameValue(const Data& listed, const Data& value) {
    if (listed.getType() == DataType::STRING && value.getType() == DataType::STRING && listed.isSet() &&
        listed.isValid() && value.isSet() && value.isValid()) {
        return pwr::DataHash::text_i(listed) == pwr::DataHash::text_i(value);
    }
    return listed == value;
}

}  // namespace

// Returns the number of the value in the group's list, trying the key's recent values before the
// list itself. A value with a word is matched by type and word; one without is compared with the
// listed value. An equal value with a different word just misses here and is resolved by
// findOrAdd. kNotListed means that the group gives the value no number of its own.
uint32_t SampledValueAccumulator::findIndex_i(KeyStats& stats, const Data& value, DataType wordType,
                                              uint64_t word) {
    const std::vector<Data>& listed = stats.group->values.values();
    for (uint8_t i = 0; i < stats.recentCount; ++i) {
        const KeyStats::Recent& recent = stats.recent[i];
        if (wordType != DataType::NONE ? recent.wordType == wordType && recent.word == word
                                       : sameValue(listed[recent.index], value)) {
            return recent.index;
        }
    }
    const uint32_t index = stats.group->values.findOrAdd(value);
    if (index != pwr::DistinctValues::kNotListed) {
        if (stats.recentCount < KeyStats::kRecentValues) {
            stats.recent[stats.recentCount++] = {index, wordType, word};
        } else {
            // Once the slots are full they are overwritten in turn, so recentNext is the entry
            // stored longest ago. A hit does not renew an entry, and equal values with different
            // words can take two slots with the same index.
            stats.recent[stats.recentNext] = {index, wordType, word};
            stats.recentNext = static_cast<uint8_t>((stats.recentNext + 1) % KeyStats::kRecentValues);
        }
    }
    return index;
}

// The run holds occurrences and time of the last value that its tally does not have yet. It must
// be settled before lastTally changes or a tally is read, or the counts would go to another value
// or be missed. While lastTally is null the run is empty, because it is filled only for a known
// last value.
void SampledValueAccumulator::settleRun_i(KeyStats& stats) {
    if (stats.lastTally != nullptr) {
        stats.lastTally->occurrences += stats.run.occurrences;
        stats.lastTally->time += stats.run.time;
    }
    stats.run = Tally{};
}

// The slower way of tallyValue_i: it makes the value the key's last one and returns the tally to
// add to. The caller adds to that tally directly, so the run starts empty for the next points.
SampledValueAccumulator::Tally& SampledValueAccumulator::findTally_i(KeyStats& stats, const Data& value) {
    // The tally of the last value may move when another value's tally is made.
    settleRun_i(stats);
    uint64_t word = 0;
    const DataType wordType = pwr::DataHash::wordOf_i(value, word) ? value.getType() : DataType::NONE;
    // The value is the last one again when it equals it, however its word reads; a text of
    // another word is another text.
    const bool otherText = wordType == DataType::STRING && stats.lastWordType == DataType::STRING;
    if (stats.lastTally == nullptr || otherText ||
        !sameValue(stats.group->values.values()[stats.lastIndex], value)) {
        const uint32_t index = findIndex_i(stats, value, wordType, word);
        if (index == pwr::DistinctValues::kNotListed) {
            // Values without a number share one tally. With no last tally the next value is looked
            // up afresh, whatever its word, and cannot join a run that belongs to no listed value.
            stats.lastTally = nullptr;
            return stats.others;
        }
        stats.lastTally = &stats.tallies.at(index);
        stats.lastIndex = index;
    }
    // The word is renewed also when the tally stays the same, so that further values with the new
    // word count in the run without coming here.
    stats.lastWordType = wordType;
    stats.lastWord = word;
    return *stats.lastTally;
}

[[gnu::always_inline]] inline void SampledValueAccumulator::tallyValue_i(KeyStats& stats, const Data& value,
                                                                         uint64_t occurrences, uint64_t time) {
    // A key often keeps its value from one point to the next: a value that holds the same word
    // as the last one, in the same type, is the same distinct value (equal, or both NaN), and
    // counts in the key's run of that value without a lookup.
    uint64_t word = 0;
    if (stats.lastTally != nullptr && value.getType() == stats.lastWordType &&
        pwr::DataHash::wordOf_i(value, word) && word == stats.lastWord) {
        stats.run.occurrences += occurrences;
        stats.run.time += time;
    } else {
        Tally& tally = findTally_i(stats, value);
        tally.occurrences += occurrences;
        tally.time += time;
    }
    // The total grows in both cases, also for values counted under the others, so that it is the
    // sum of all the tally times of the key and can serve as the divisor of their shares.
    stats.totalWeight += time;
}

// Counts one sample in every measure of the key. A sample without weight is reported but still
// counted, so the occurrences of the tallies add up to stats.samples, and the shares of the sample
// distribution to 100: a value met in 1 of 4 samples has 25 %.
[[gnu::always_inline]] inline void SampledValueAccumulator::accumulate_i(KeyStats& stats, const Data& value) {
    ++stats.samples;
    const double weight = m_weight;
    if (weight == 0.0) {
        warnZeroWeight_i();
    }
    const uint64_t roundedWeight = m_roundedWeight;
    if (stats.numberType != DataType::NONE) {
        accumulateNumber_i(stats, value, weight);
    }
    tallyValue_i(stats, value, 1, roundedWeight);
}

// Adds the last stretch of time at each key's value with 0 occurrences. Residency and the
// time-weighted average therefore see it, while the counts and the sample distribution stay as
// they were.
void SampledValueAccumulator::timeUpToStop(const Metric* metric) {
    if (m_summaries.empty()) {
        return;
    }
    // Pending repeats are settled first: weigh_i below may replace the weight they have yet to be
    // multiplied by, and a new value would become the last tally that they are credited to.
    if (m_repeating) {
        endRepeats_i();
    }
    for (const pwr::DataElement* element : metric->getData().elements) {
        KeyStats* stats = pwr::entryOfPair(m_keyOfPair, *element);
        if (stats == nullptr) {
            // A key with no reading in the slice has no row in its tables.
            continue;
        }
        if (!m_weightKnown || element->getDuration() != m_weightDuration) {
            weigh_i(element->getDuration());
        }
        Group& group = *stats->group;
        const std::size_t known = group.values.values().size();
        tallyValue_i(*stats, *element->getValue(), 0, m_roundedWeight);
        // A value new to the list gets the old size as its number: with 5 values listed before,
        // the new one is number 5. It is noted here so that tables of readings can leave it out.
        if (group.values.values().size() != known) {
            group.timeOnly.push_back(static_cast<uint32_t>(known));
        }
        // The value held up to the stop: the time-weighted average weighs it for that time, as
        // the time at each value does (never a sample, minimum, maximum or plain average).
        Number number{};
        double real = 0.0;
        if (m_weight != 0.0 && readNumber_i(*element->getValue(), stats->numberType, number, real) &&
            !std::isnan(real)) {
            stats->weightedSum += real * m_weight;
            stats->exactWeight += m_weight;
        }
    }
}

// Makes the point just counted the layout that the next points are compared with. Each start takes
// a new mark, so keys left over from an earlier layout no longer match and need no clearing.
// Points without weight are not repeated, because accumulate_i has to warn about each of their
// samples.
void SampledValueAccumulator::beginRepeats_i(const Metric::DataPoint& point) {
    m_repeating = false;
    if (!m_weightKnown || m_weight == 0.0 || point.elements.empty()) {
        return;
    }
    const uint64_t mark = ++m_repeatMarks;
    KeyStats** link = &m_firstRepeated;
    std::size_t position = 0;
    for (const pwr::DataElement* element : point.elements) {
        KeyStats* stats = pwr::entryOfPair(m_keyOfPair, *element);
        // A key that occurs twice has no single position, and a repeat would count one sample for
        // it instead of two. Leaving here keeps m_repeating false, so the chain built so far is
        // not used.
        if (stats == nullptr || stats->repeatMark == mark) {
            return;
        }
        stats->repeatMark = mark;
        stats->repeatPosition = position++;
        stats->repeatedFrom = 0;
        *link = stats;
        link = &stats->nextRepeated;
    }
    *link = nullptr;
    if (m_summarizer != nullptr && !m_summarizer->beginRepeats(point)) {
        return;
    }
    m_repeatedElements = point.elements.size();
    m_repeats = 0;
    m_repeating = true;
}

// Counts a point with the layout of the last one. For a key whose value stays, raising m_repeats
// is all that happens; its samples are worked out later by settleRepeats_i. Every test that can
// refuse the point comes before the first change to the statistics, so after false the caller can
// count the whole point in the usual way.
bool SampledValueAccumulator::takeRepeatedPoint_i(const Metric::DataPoint& point) {
    const std::vector<pwr::DataElement*>& elements = point.elements;
    if (elements.size() != m_repeatedElements || !m_weightKnown) {
        return false;
    }
    // The point repeats the layout when each element's key has its position in it: the keys of
    // a layout are distinct, and the point has as many elements.
    const uint64_t duration = m_weightDuration;
    const uint64_t mark = m_repeatMarks;
    const std::size_t pairs = m_keyOfPair.size();
    for (std::size_t i = 0; i < elements.size(); ++i) {
        const uint32_t pair = elements[i]->getPairNumber();
        const KeyStats* stats = pair < pairs ? m_keyOfPair[pair] : nullptr;
        if (stats == nullptr || stats->repeatMark != mark || stats->repeatPosition != i ||
            elements[i]->getDuration() != duration) {
            return false;
        }
    }
    // The sample counter is asked last. If it took the point and a later test refused it,
    // processMessage would count the same point there a second time.
    if (m_summarizer != nullptr && !m_summarizer->countRepeatedPoint(point.timestamp)) {
        return false;
    }
    const uint64_t repeats = ++m_repeats;
    for (const pwr::DataElement* element : elements) {
        KeyStats* stats = m_keyOfPair[element->getPairNumber()];
        const Data& value = *element->getValue();
        // The same test as accumulate_i's for a value counted in the key's run.
        uint64_t word = 0;
        // Keys with numbers come through here at each point, since their sums and extremes need
        // every reading. So do keys whose last value has no number in the list, because they have
        // no run to extend.
        if (stats->numberType != DataType::NONE || stats->lastTally == nullptr ||
            value.getType() != stats->lastWordType || !pwr::DataHash::wordOf_i(value, word) ||
            word != stats->lastWord) {
            // If a value held for repeats 1 to 5 and changes at repeat 6, 5 samples go to the old
            // value, accumulate_i counts the sixth, and repeatedFrom becomes 6. Repeats that end
            // at 10 then add 4 samples of the new value. In the other order the old samples would
            // land in the tally of the new value.
            settleRepeats_i(*stats, repeats - 1);
            accumulate_i(*stats, value);
            stats->repeatedFrom = repeats;
        }
    }
    m_valueType = elements.back()->getValue()->getType();
    return true;
}

// Adds the samples between repeatedFrom and upTo to the run: 5 repeats at a rounded weight of 100
// add 5 occurrences and 500 microseconds. The last tally must still be that of the repeated value.
// Number statistics are not touched, as such keys have nothing pending.
void SampledValueAccumulator::settleRepeats_i(KeyStats& stats, uint64_t upTo) const {
    const uint64_t samples = upTo - stats.repeatedFrom;
    if (samples == 0) {
        return;
    }
    stats.samples += samples;
    stats.run.occurrences += samples;
    // The weight cannot change while points repeat: another duration ends the repeats first.
    stats.run.time += samples * m_roundedWeight;
    stats.totalWeight += samples * m_roundedWeight;
    stats.repeatedFrom = upTo;
}

// Gives each key of the layout the repeats it has not counted yet. Call it only while m_repeating
// is true, because a chain that beginRepeats_i gave up has no proper end. It has to run before the
// samples, the runs or the weight are used elsewhere.
void SampledValueAccumulator::endRepeats_i() {
    for (KeyStats* stats = m_firstRepeated; stats != nullptr; stats = stats->nextRepeated) {
        settleRepeats_i(*stats, m_repeats);
    }
    if (m_summarizer != nullptr) {
        m_summarizer->settleRepeats();
    }
    m_repeating = false;
}

// The first point of a layout takes the full walk, after which beginRepeats_i opens the short way
// for the points that follow. A point that does not repeat the layout, or that needs INFO lines,
// ends the repeats before the walk, since the walk can change both the weight and the last
// tallies.
int SampledValueAccumulator::processMessage(const Metric* metric) {
    if (m_summaries.empty()) {
        skipDataPoint_i(metric);
        return 0;
    }
    const Metric::DataPoint& point = metric->getData();
    const std::vector<pwr::DataElement*>& elements = point.elements;
    SampleCountSummarizer* const counter = m_summarizer.get();
    const bool verbose = counter != nullptr && counter->startPoint(point.timestamp);
    if (m_repeating) {
        if (!verbose && takeRepeatedPoint_i(point)) {
            return 0;
        }
        endRepeats_i();
    }
    // One walk over the elements: the sample counter counts each one, then its value adds up.
    // With INFO lines the counter counts the whole point first, so that its lines come first.
    if (verbose) {
        for (const pwr::DataElement* element : elements) {
            counter->countElement(point.timestamp, *element, true);
        }
    }
    const bool counting = counter != nullptr && !verbose;
    for (const pwr::DataElement* element : elements) {
        if (counting) {
            counter->countElement(point.timestamp, *element, false);
        }
        const Data* value = element->getValue();
        // This is a reference to the pair's slot, so the pointer stored below lets later points
        // reach the statistics without a search by key.
        KeyStats*& stats = pwr::entryOfPair(m_keyOfPair, *element);
        if (stats == nullptr) {
            stats = &keyStats_i(*element, *value);
        }
        // Elements of a point, and points at a steady rate, share their durations: a weight is
        // divided out once per duration met in a row.
        if (!m_weightKnown || element->getDuration() != m_weightDuration) {
            weigh_i(element->getDuration());
        }
        accumulate_i(*stats, *value);
    }
    if (!elements.empty()) {
        // The last element of the latest point decides the type of the value columns, and whether
        // finalize can make a minimum and maximum table at all.
        m_valueType = elements.back()->getValue()->getType();
    }
    if (!verbose) {
        beginRepeats_i(point);
    }
    return 0;
}

// ---------------------------------------------------------------------------------------
// Tables

int SampledValueAccumulator::finalize(const Metric* metric) {
    // The order matters: repeats are settled into the runs, and the runs then into the tallies.
    // Everything below reads only tallies and would miss whatever is still pending.
    if (m_repeating) {
        endRepeats_i();
    }
    for (auto& [key, stats] : m_keys) {
        settleRun_i(stats);
    }
    for (auto& entry : m_keys) {
        // A value met only in time up to the stop by one key and read in the slice by another
        // is a value of the slice's readings. (A named variable, not a structured binding: the
        // lambda captures it.)
        auto& stats = entry.second;
        std::vector<uint32_t>& timeOnly = stats.group->timeOnly;
        timeOnly.erase(std::remove_if(timeOnly.begin(), timeOnly.end(),
                                      [&stats](uint32_t index) {
                                          const Tally* tally = stats.tallies.find(index);
                                          return tally != nullptr && tally->occurrences != 0;
                                      }),
                       timeOnly.end());
    }
    for (Summary summary : m_summaries) {
        if (summary == SampleCount) {
            finalizeSampleCount_i(metric);
            continue;
        }
        // Such a value has no keyword, and the lookup below would read past the end of the list.
        if (summary > ApproximatedResidency) {
            continue;
        }
        pwr::TableInfo info;
        getSummaryTableInfo(info, metric, keywords()[summary]);
        const bool transposed = info.isTableTransposed();
        switch (summary) {
            case MinMaxAvg:
            case MinMax:
                if (isNumber(m_valueType)) {
                    createMinMaxTable(metric, summary == MinMaxAvg, info);
                } else {
                    PW_WARNING("WARNING: Unable to provide min/max/avg summary for non-numeric data.\n");
                }
                break;
            case NumberOfOccurences:
            case RelativeFrequencyPercentage:
                if (transposed) {
                    createTransposedDistributionTable(metric, summary == NumberOfOccurences, info);
                } else {
                    createDistributionTable(metric, summary == NumberOfOccurences, info);
                }
                break;
            // Only the approximated residency is left here, as the sample count and larger values
            // were dealt with above.
            default:
                if (transposed) {
                    createTransposedResidencyTable(metric, info);
                } else {
                    createResidencyTable(metric, info);
                }
                break;
        }
    }
    return 0;
}

namespace {

// The note and the tables share this label, so that the note names the row or column just as it is
// shown.
const char* const kOtherValuesLabel = "Other values";

}  // namespace

const pwr::TextNotes* SampledValueAccumulator::groupNotes_i(const pwr::TableInfo& info,
                                                            const pwr::TextNotes* callNotes,
                                                            const Group& group, bool transposed) {
    if (group.values.otherCount() == 0) {
        return callNotes;
    }
    // The notes of the call go to the tables of all groups, so a group with other values gets
    // notes of its own; its count would be wrong under the other tables.
    pwr::TextNotes* notes = newNotes_i(info);
    const std::string others = (group.values.moreOthersThanCounted() ? "more than " : "") +
                               std::to_string(group.values.otherCount());
    notes->addPostTableNote("Note: the first " + std::to_string(kMaxDistinctValues) +
                            " distinct values measured have " + (transposed ? "columns" : "rows") +
                            " of their own; " + others + " other distinct values share the " +
                            (transposed ? "column" : "row") + " \"" + kOtherValuesLabel + "\".");
    return notes;
}

std::vector<pwr::ListedValue> SampledValueAccumulator::listedValues_i(const Metric* metric, const Group& group,
                                                                      bool unknown, bool readings) {
    // Puts together the rows or columns of a group: the listed values, then the shared entry for
    // other values, then Unknown. Unknown must stay last, because createPerValueTables_i
    // recognises it by looking at the last entry. With readings set, values met only in time up to
    // the stop are left out.
    std::vector<pwr::ListedValue> values = pwr::listValues(&group.values, metric->getFiniteSetValues());
    if (readings && !group.timeOnly.empty()) {
        // (A value of the metric's finite set is listed whatever was read.)
        const std::vector<Data>& met = group.values.values();
        values.erase(std::remove_if(values.begin(), values.end(),
                                    [&](const pwr::ListedValue& listed) {
                                        // The address tells whether the entry comes from the
                                        // group's own list, and the bounds test must come first
                                        // because it makes the access valid.
                                        return listed.index < met.size() && listed.value == &met[listed.index] &&
                                               std::find(group.timeOnly.begin(), group.timeOnly.end(),
                                                         listed.index) != group.timeOnly.end();
                                    }),
                     values.end());
    }
    if (group.values.otherCount() != 0) {
        values.push_back({nullptr, kOtherValues});
    }
    // When the group has met a state named "Unknown" itself, no entry is added: setCell_i puts the
    // unmeasured time on that state, and a second entry would show it twice.
    if (unknown && group.hasUnknown && ownUnknown_i(group) == pwr::DistinctValues::kNotListed) {
        values.push_back({nullptr, kUnknownValue});
    }
    return values;
}

// Returns the number of the first handle named "Unknown" that the group has met. A plain text with
// that wording does not count. Without unmeasured time there is nothing to place, and the list is
// not searched.
uint32_t SampledValueAccumulator::ownUnknown_i(const Group& group) {
    if (!group.hasUnknown) {
        return pwr::DistinctValues::kNotListed;
    }
    const std::vector<Data>& values = group.values.values();
    for (uint32_t i = 0; i < values.size(); ++i) {
        const pwr::DataHandle* handle = nullptr;
        if (values[i].getType() == DataType::HANDLE && values[i].toHandle(handle) == 0 && handle != nullptr &&
            handle->getName() == "Unknown") {
            return i;
        }
    }
    return pwr::DistinctValues::kNotListed;
}

void SampledValueAccumulator::notMeasured(const Metric* metric, const pwr::EntityHandle* entity,
                                          const pwr::DataElement* element, uint64_t baseline, uint64_t ticks) {
    if (m_repeating) {
        endRepeats_i();
    }
    BuiltInAccumulator::notMeasured(metric, entity, element, baseline, ticks);
    if (element == nullptr || ticks == 0) {
        return;
    }
    // Without a clock the ticks cannot be turned into microseconds, the unit of the times they are
    // compared with.
    if (m_clockMHz <= 0.0) {
        return;
    }
    const double microseconds = static_cast<double>(ticks) / m_clockMHz;
    if (!std::isfinite(microseconds)) {
        return;
    }
    // Rounds as weigh_i does, so that this time can be added to the tally times: 3600 ticks at
    // 2400 MHz count as 2 microseconds.
    const uint64_t weight = pwr::truncatedTicks(microseconds + 0.5);
    KeyStats* stats = pwr::entryOfPair(m_keyOfPair, *element);
    const pwr::DataDescriptor* descriptor = element->getDescriptor();
    const uint64_t descriptorId = descriptor != nullptr ? descriptor->getId() : 0;
    // The pair's slot can still be empty although the key has statistics, so the key is also
    // looked for by its ids.
    if (stats == nullptr) {
        stats = const_cast<KeyStats*>(findKey_i(element->getEntity()->getId(), descriptorId));
    }
    if (stats == nullptr) {
        // The key has no row before its first measured sample: the time waits for it.
        m_unknownBeforeFirst[pwr::entityDescriptorKey(element->getEntity()->getId(), descriptorId)] += weight;
        return;
    }
    // Unmeasured time stays out of totalWeight; setCell_i adds the two when it works out
    // residency. The flag of the group switches that on for all its keys, also those that were
    // measured throughout.
    stats->unknownWeight += weight;
    stats->group->hasUnknown = true;
}

void SampledValueAccumulator::createMinMaxTable(const Metric* metric, bool withAverage,
                                                const pwr::TableInfo& info) {
    const std::string title =
        pwr::summary::titleBase(info, metric) +
        (withAverage ? " Summary - Sampled: Min/Max/Avg" : " Summary - Sampled: Min/Max");
    std::unique_ptr<pwr::TableMessage> table = pwr::summary::newTable(title, metric, newNotes_i(info));
    const bool descriptorColumn = !m_met.descriptors.empty();
    table->addField(pwr::summary::keyField(metric->getEntityGroupInfo()), DataType::HANDLE, false);
    if (descriptorColumn) {
        table->addField(pwr::summary::keyField(metric->getDescriptorGroupInfo()), DataType::HANDLE, false);
    }
    // The columns after the keys are addressed from here: without descriptors Min is field 1 and
    // Max field 2, with them Min is field 2 and Max field 3. The averages follow at minField + 2
    // and minField + 3.
    const uint32_t minField = descriptorColumn ? 2 : 1;
    table->addField("Min" + m_unitSuffix, m_valueType, false);
    table->addField("Max" + m_unitSuffix, m_valueType, false);
    if (withAverage) {
        table->addField("Avg" + m_unitSuffix, DataType::REAL, pwr::summary::twoDecimals(), false);
        table->addField("Time-weighted Avg" + m_unitSuffix, DataType::REAL, pwr::summary::twoDecimals(),
                        false);
    }
    table->createTable();
    pushToWriters_i(*table);

    for (const auto& [key, stats] : m_keys) {
        table->setFieldValue(0, *stats.entity);
        if (descriptorColumn && stats.descriptor != nullptr) {
            table->setFieldValue(1, *stats.descriptor);
        }
        // Without a counted number the extremes still hold their starting values, the ends of the
        // type's range, which must not be shown as readings.
        if (stats.numberType != DataType::NONE && stats.numbers != 0) {
            table->setFieldValue(minField, numberToData_i(stats.numberType, stats.minimum));
            table->setFieldValue(minField + 1, numberToData_i(stats.numberType, stats.maximum));
            // An average of infinities is infinite; one of both infinities has none.
            const double sum = stats.numberType == DataType::REAL ? stats.realSum
                                                                   : static_cast<double>(stats.integerSum);
            const double average = sum / static_cast<double>(stats.numbers);
            if (withAverage && !std::isnan(average)) {
                table->setFieldValue(minField + 2, average);
            }
            // Each number counts for as long as it held: 10 for 1000 microseconds and 20 for 3000
            // give 70000 / 4000 = 17.5, where the plain average is 15. If no sample had weight,
            // the cell is not set.
            if (withAverage && stats.exactWeight != 0.0) {
                const double weighted = stats.weightedSum / stats.exactWeight;
                if (!std::isnan(weighted)) {
                    table->setFieldValue(minField + 3, weighted);
                }
            }
        }
        pushToWriters_i(*table);
    }
}

// Looks the key up without making it. Null is a valid answer, which setCell_i shows as zero.
const SampledValueAccumulator::KeyStats* SampledValueAccumulator::findKey_i(uint64_t entityId,
                                                                            uint64_t descriptorId) const {
    const auto found = m_keyIndex.find(pwr::entityDescriptorKey(entityId, descriptorId));
    return found != m_keyIndex.end() ? found->second : nullptr;
}

std::string SampledValueAccumulator::groupTitle_i(const Metric* metric, const pwr::TableInfo& info,
                                                  const char* summaryText, uint64_t descriptorId) const {
    std::string title = pwr::summary::titleBase(info, metric) + summaryText;
    const auto descriptor = m_met.descriptors.find(descriptorId);
    // A single descriptor needs no mention in the title. With several, the unit joins the name
    // only if the value column comes from the value group, because valueField_i otherwise puts the
    // unit in the column heading.
    if (m_met.descriptors.size() >= 2 && descriptor != m_met.descriptors.end()) {
        title += " for " + descriptor->second->getName();
        if (metric->getValueGroupInfo() != nullptr) {
            title += m_unitSuffix;
        }
    }
    return title;
}

// Chooses the heading of the value column: the value group of the metric if there is one, else the
// name of the descriptor with the unit, else the title of the quantity, which stays empty when the
// metric has none.
const pwr::Field* SampledValueAccumulator::valueField_i(const Metric* metric, uint64_t descriptorId) const {
    if (metric->getValueGroupInfo() != nullptr) {
        return metric->getValueGroupInfo();
    }
    const auto descriptor = m_met.descriptors.find(descriptorId);
    if (descriptor == m_met.descriptors.end()) {
        // No descriptor names this group: the quantity names the values.
        std::string name;
        if (metric->getQuantity() != nullptr) {
            metric->getQuantity()->toTitleString(name);
        }
        return pwr::Field::create(pwr::FieldDescription(name, ""));
    }
    return pwr::Field::create(pwr::FieldDescription(descriptor->second->getName() + m_unitSuffix, ""));
}

// Fills one cell of a per-value table. An index with no tally, or a key without statistics, gives
// 0. A cell is left unset only when its share cannot be worked out. The index may also be one of
// the markers for other values and for Unknown, which have no tally under their number.
void SampledValueAccumulator::setCell_i(pwr::TableMessage& table, uint32_t field, Measure measure,
                                        const KeyStats* stats, uint32_t index) const {
    const Tally* tally = nullptr;
    if (stats != nullptr && index == kOtherValues) {
        tally = &stats->others;
    } else if (stats != nullptr && index != pwr::DistinctValues::kNotListed) {
        tally = stats->tallies.find(index);
    }
    if (measure == Measure::Counts) {
        table.setFieldValue(field, tally != nullptr ? tally->occurrences : uint64_t{0});
        return;
    }
    double value = 0.0;
    if (measure == Measure::Residency && stats != nullptr && stats->group->hasUnknown) {
        // Shares of the key's time, measured or not; the time nothing measured is Unknown.
        uint64_t time = tally != nullptr ? tally->time : 0;
        const uint32_t own = ownUnknown_i(*stats->group);
        // Unmeasured time goes either to the added Unknown entry or to the group's own state of
        // that name, on top of the time measured in that state.
        if (index == kUnknownValue || (own != pwr::DistinctValues::kNotListed && index == own)) {
            time += stats->unknownWeight;
        }
        // The divisor includes the unmeasured time. With 600 microseconds measured, 300 of them at
        // this value, and 400 not measured, the value has 300 / 1000 = 30 % and Unknown has 40 %,
        // so the column still adds up to 100.
        if (!pwr::summary::ratio(static_cast<double>(time),
                                 static_cast<double>(stats->totalWeight + stats->unknownWeight), 100.0, value)) {
            return;
        }
    } else if (tally != nullptr) {
        // The distribution divides occurrences by samples, and residency divides time by measured
        // time. A value held in 1 of 4 samples, but for 700 of 1000 microseconds, has 25 % in one
        // and 70 % in the other.
        const bool valid = measure == Measure::Frequency
                               ? pwr::summary::ratio(static_cast<double>(tally->occurrences),
                                                     static_cast<double>(stats->samples), 100.0, value)
                               : pwr::summary::ratio(static_cast<double>(tally->time),
                                                     static_cast<double>(stats->totalWeight), 100.0, value);
        if (!valid) {
            return;
        }
    }
    table.setFieldValue(field, value);
}

void SampledValueAccumulator::createPerValueTables_i(const Metric* metric, Measure measure,
                                                     const pwr::TableInfo& info, const char* summaryText) {
    // Builds one table per descriptor group, with a row per value and a column per entity. Only
    // residency asks for the Unknown row, and only the other two measures leave out values that
    // were not read in the slice.
    const pwr::TextNotes* callNotes = newNotes_i(info);
    for (const auto& [descriptorId, group] : m_groups) {
        std::unique_ptr<pwr::TableMessage> table =
            pwr::summary::newTable(groupTitle_i(metric, info, summaryText, descriptorId), metric,
                                   groupNotes_i(info, callNotes, group, false));
        const bool residency = measure == Measure::Residency;
        const std::vector<pwr::ListedValue> values = listedValues_i(metric, group, residency, !residency);
        // With other values, or time nothing measured beside values that are not states, the
        // value column holds text, so that it can name their row; states keep their column and
        // the time is the state "Unknown".
        const bool unknownRow = !values.empty() && values.back().index == kUnknownValue;
        // A numeric column cannot hold "Unknown" or "Other values", so all its values are then
        // written as text. For handles, an added Unknown alone changes nothing, because it can be
        // shown as a state.
        const bool others = group.values.otherCount() != 0 || (unknownRow && m_valueType != DataType::HANDLE);
        table->addField(valueField_i(metric, descriptorId), others ? DataType::STRING : m_valueType, true);
        for (const auto& [entityId, entity] : group.entities) {
            const std::string name = entity->getQualifiedName();
            if (measure == Measure::Counts) {
                table->addField(name, DataType::UINT, false);
            } else {
                table->addField(name + " (%)", DataType::REAL, pwr::summary::twoDecimals(), false);
            }
        }
        table->createTable();
        pushToWriters_i(*table);

        for (const pwr::ListedValue& listed : values) {
            // Here the column holds handles, so Unknown has to be a named descriptor and not a
            // text.
            if (listed.value == nullptr && listed.index == kUnknownValue && !others) {
                table->setFieldValue(0, *pwr::DataDescriptor::createNamed("Unknown"));
            } else if (listed.value == nullptr) {
                table->setFieldValue(0, std::string(listed.index == kUnknownValue ? "Unknown" : kOtherValuesLabel));
            } else if (others) {
                std::string text;
                listed.value->toFormattedString(text);
                table->setFieldValue(0, text);
            } else {
                table->setFieldValue(0, *listed.value);
            }
            uint32_t field = 1;
            // The entities are walked in the same order as when the columns were added, which is
            // what ties field 1 to the first entity. The map must not change in between.
            for (const auto& [entityId, entity] : group.entities) {
                setCell_i(*table, field++, measure, findKey_i(entityId, descriptorId), listed.index);
            }
            pushToWriters_i(*table);
        }
    }
}

void SampledValueAccumulator::createDistributionTable(const Metric* metric, bool counts,
                                                      const pwr::TableInfo& info) {
    createPerValueTables_i(metric, counts ? Measure::Counts : Measure::Frequency, info,
                           counts ? " Summary - Sampled: Counts" : " Summary - Sampled: Sample Distribution");
}

void SampledValueAccumulator::createResidencyTable(const Metric* metric, const pwr::TableInfo& info) {
    createPerValueTables_i(metric, Measure::Residency, info,
                           " Summary - Sampled: Approximated Residency (Percentage)");
}

void SampledValueAccumulator::createTransposedDistributionTable(const Metric* metric, bool counts,
                                                                const pwr::TableInfo& info) {
    // The turned form of createPerValueTables_i: a row per entity and a column per value, so
    // values become headings and are always formatted as text.
    const pwr::TextNotes* callNotes = newNotes_i(info);
    const Measure measure = counts ? Measure::Counts : Measure::Frequency;
    const char* summaryText =
        counts ? " Summary - Sampled: Counts" : " Summary - Sampled: Sample Distribution";
    for (const auto& [descriptorId, group] : m_groups) {
        std::unique_ptr<pwr::TableMessage> table =
            pwr::summary::newTable(groupTitle_i(metric, info, summaryText, descriptorId), metric,
                                   groupNotes_i(info, callNotes, group, true));
        table->addField(pwr::summary::keyField(metric->getEntityGroupInfo()), DataType::HANDLE, false);
        const std::vector<pwr::ListedValue> values = listedValues_i(metric, group, false, true);
        for (const pwr::ListedValue& listed : values) {
            std::string name;
            if (listed.value != nullptr) {
                listed.value->toFormattedString(name);
            } else {
                // Unknown is not asked for in the call above, so an entry without a value can only
                // be the one for other values.
                name = kOtherValuesLabel;
            }
            if (counts) {
                table->addField(name, DataType::UINT, false);
            } else {
                table->addField(name + " (%)", DataType::REAL, pwr::summary::twoDecimals(), false);
            }
        }
        table->createTable();
        pushToWriters_i(*table);

        for (const auto& [entityId, entity] : group.entities) {
            table->setFieldValue(0, *entity);
            const KeyStats* stats = findKey_i(entityId, descriptorId);
            for (uint32_t i = 0; i < values.size(); ++i) {
                setCell_i(*table, i + 1, measure, stats, values[i].index);
            }
            pushToWriters_i(*table);
        }
    }
}

void SampledValueAccumulator::createTransposedResidencyTable(const Metric* metric,
                                                             const pwr::TableInfo& info) {
    // Differs from the transposed distribution in three ways: the time nothing measured can get a
    // column, the entity is shown as its qualified name in text, and the entity column can be left
    // out.
    const pwr::TextNotes* callNotes = newNotes_i(info);
    const bool entityColumn = !metric->getSuppressEntityInfoInSummary();
    for (const auto& [descriptorId, group] : m_groups) {
        std::unique_ptr<pwr::TableMessage> table = pwr::summary::newTable(
            groupTitle_i(metric, info, " Summary - Sampled: Approximated Residency (Percentage)",
                         descriptorId),
            metric, groupNotes_i(info, callNotes, group, true));
        if (entityColumn) {
            table->addField(pwr::summary::keyField(metric->getEntityGroupInfo()), DataType::STRING, false);
        }
        // Without the entity column the values start at field 0. The cells below must use the same
        // offset, or each share would stand under the heading of its neighbour.
        const uint32_t firstValueField = entityColumn ? 1 : 0;
        const std::vector<pwr::ListedValue> values = listedValues_i(metric, group, true);
        for (const pwr::ListedValue& listed : values) {
            std::string name;
            if (listed.value != nullptr) {
                listed.value->toFormattedString(name);
            } else {
                name = listed.index == kUnknownValue ? "Unknown" : kOtherValuesLabel;
            }
            table->addField(name + " (%)", DataType::REAL, false);
        }
        table->createTable();
        pushToWriters_i(*table);

        for (const auto& [entityId, entity] : group.entities) {
            if (entityColumn) {
                table->setFieldValue(0, entity->getQualifiedName());
            }
            const KeyStats* stats = findKey_i(entityId, descriptorId);
            for (uint32_t i = 0; i < values.size(); ++i) {
                setCell_i(*table, firstValueField + i, Measure::Residency, stats, values[i].index);
            }
            pushToWriters_i(*table);
        }
    }
}
