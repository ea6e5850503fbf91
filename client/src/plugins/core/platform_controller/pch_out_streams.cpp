/*
 * Turns counter readings into table entries. A DiffOutStream takes the increase between two
 * readings, sets it against reference components or elapsed time, and splits the interval between
 * two states; an InstOutStream passes each reading on unchanged, and a ModPhyOutStream stores it
 * as a lane's function or rate. References reach a DiffOutStream through update or unread, which
 * have to come before the flush of the same sample. An interval that cannot be measured gives no
 * residency but a new baseline, tracked by m_first, m_rebase and the previous value and time.
 */
#include "plugins/core/platform_controller/pch_out_streams.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "metrics/data_element.h"
#include "plugins/core/platform_controller/pch_out_tables.h"
#include "runtime/data.h"
#include "runtime/data_handle.h"
#include "runtime/descriptions.h"
#include "runtime/logging.h"

namespace {

// A double as u64: negative and not-a-number give 0, values past the range the largest.
uint64_t toTicks(double value) {
    // The negated comparison also catches not-a-number, for which "greater than" is false.
    if (!(value > 0.0)) {
        return 0;
    }
    // The limit is 2^64, the first value that does not fit; converting it to uint64_t would be
    // undefined.
    if (value >= 18446744073709551616.0) {
        return std::numeric_limits<uint64_t>::max();
    }
    return static_cast<uint64_t>(value);
}

// The increase from count p to count v of a counter whose largest count is m, in units scaled
// by s: a count below the previous one is a wrap, counted modulo m + 1.
uint64_t wrappingDelta(uint64_t v, uint64_t p, uint64_t m, double s) {
    if (v >= p) {
        return toTicks(static_cast<double>(v - p) * s);
    }
    if (p > m) {
        PW_ERROR("ERROR: PCH Active data error: Negative unsigned value detected.\n");
    }
    // Subtracting first avoids forming m + 1, which would overflow for a full 64-bit mask. With m
    // = 255, p = 250 and v = 4 this counts 5 + 4 + 1 = 10 before scaling.
    return toTicks(static_cast<double>((m - p) + v + 1) * s);
}

}  // namespace

// Splits duration by the ratio of value to reference, and the two parts add up to duration: 250
// against 1000 over 4000 ticks gives {1000, 3000}. A value above the reference takes the whole
// interval, and so does a nonzero value with a zero reference.
std::pair<uint64_t, uint64_t> ResidencyUseRefAsDivisor::computeResidency(uint64_t value, uint64_t reference,
                                                                         uint64_t duration) const {
    if (value == 0) {
        return {0, duration};
    }
    const double ratio = reference == 0 ? 1.0
                                        : std::min(1.0, static_cast<double>(value) / static_cast<double>(reference));
    const uint64_t first = std::min(duration, toTicks(ratio * static_cast<double>(duration)));
    return {first, duration - first};
}

// The same split with its parts swapped: 250 against 1000 over 4000 ticks gives {3000, 1000}.
std::pair<uint64_t, uint64_t> ResidencyUseRefAsComplement::computeResidency(uint64_t value, uint64_t reference,
                                                                            uint64_t duration) const {
    const std::pair<uint64_t, uint64_t> counted = ResidencyUseRefAsDivisor::computeResidency(value, reference, duration);
    return {counted.second, counted.first};
}

OutStream::~OutStream() {
    for (pwr::DataElement* element : m_elements) {
        delete element;
    }
}

// DiffOutStream

DiffOutStream::DiffOutStream(DiffOutTable* table, const pwr::EntityHandle* parent, const std::string& name,
                             const std::string& description, const std::vector<std::string>& stateNames,
                             uint32_t aggregatedCount, uint64_t maximum, double scale, float clockMhz)
    : OutStream(table, parent),
      m_clockMhz(clockMhz),
      m_maximum(maximum),
      m_scale(scale),
      m_aggregatedCount(aggregatedCount),
      m_counterName(name.empty() ? std::string("PCH") : name),
      // A count is `scale` microseconds of one device's active time; a counter of several
      // devices counts their time together, that many times as fast as the clock at most.
      m_width(pwr::CounterWidth::widthOfMask(maximum),
              scale * static_cast<double>(clockMhz) / static_cast<double>(std::max<uint32_t>(aggregatedCount, 1))),
      m_ticksPerMs(static_cast<double>(clockMhz) * 1000.0) {
    const std::vector<std::string>& states = stateNames;
    // A named stream gets its own entity, with the device count in front when there are several,
    // as in "8:USB2-AFE". An unnamed one, as for SLP-S0, reports on "PCH".
    if (!name.empty()) {
        const std::string text = aggregatedCount < 2 ? name : std::to_string(aggregatedCount) + ":" + name;
        pwr::EntityHandle* entity = pwr::EntityHandle::create(text, parent);
        if (entity != nullptr && table->m_describeEntities) {
            entity->addAttributeValue(table->descriptionAttribute(), pwr::Data(description));
        }
        m_entity = entity;
        if (entity != nullptr && aggregatedCount > 1) {
            table->m_aggregatedEntities.emplace_back(entity, aggregatedCount);
        }
    } else {
        m_entity = pwr::EntityHandle::create("PCH", parent);
    }
    for (const std::string& state : states) {
        m_states.push_back(pwr::DataDescriptor::create(pwr::DataDescriptorBuilder(state, "")));
    }
    // Elements keep the order of the states, since flushDataElement writes the first part of the
    // split to element 0 and the second to element 1.
    for (const pwr::DataDescriptor* state : m_states) {
        m_elements.push_back(new pwr::DataElement(m_entity, state));
        table->m_combinations.push_back({m_entity, state});
    }
}

uint64_t DiffOutStream::counterDelta(uint64_t value, uint64_t previous) const {
    return wrappingDelta(value, previous, m_maximum, m_scale);
}

pwr::CounterWidth DiffOutStream::deviceWidth(uint64_t maximum, double scale) const {
    return pwr::CounterWidth(pwr::CounterWidth::widthOfMask(maximum), scale * static_cast<double>(m_clockMhz));
}

// Stores just the range; referenceFor makes the entry at the component's first update or unread,
// and a range added later does not change that entry.
void DiffOutStream::addReference(const std::string& componentName, uint64_t maximum, double scale) {
    m_referenceRanges.push_back({componentName, maximum, scale});
}

// Gives the interval's denominator in microseconds, the unit of the scaled counts. Without
// references it is the elapsed time, so 24000 ticks at 24 MHz give 1000; with references it is the
// sum of their increases, so 400 and 600 give 1000 too.
uint64_t DiffOutStream::reference(uint64_t elapsedTicks) {
    if (m_references.empty()) {
        const float microseconds = static_cast<float>(elapsedTicks) / m_clockMhz;
        return toTicks(static_cast<double>(microseconds));
    }
    uint64_t sum = 0;
    for (const Reference& reference : m_references) {
        sum += wrappingDelta(reference.current, reference.previous, reference.maximum, reference.scale);
    }
    return sum;
}

// The checks come before counterDelta, which would take any step back for a wrap. The result is
// true on every path, even when the table refuses the data, and the baseline moves on in that case
// too.
bool DiffOutStream::flushDataElement(uint64_t timestamp, uint64_t value) {
    // A sum that lacks one reference would be too small and would inflate the residency.
    for (const Reference& reference : m_references) {
        if (reference.unread || !reference.seen) {
            leaveOut(timestamp);
            return true;
        }
    }
    if (m_previousTsc == 0 || (m_rebase && m_first)) {
        // The first reading, or the first after samples left out before any residency: only
        // the baseline of the next interval, which gives its duration.
        m_rebase = false;
        m_previousTsc = timestamp;
        m_previousValue = value;
        return true;
    }
    const uint64_t elapsed = timestamp - m_previousTsc;
    if (!m_rebase && !measures(elapsed)) {
        // The counter, or a reference, may have passed its whole range: the interval is not
        // measured, and this reading is the new baseline.
        rebaseAt(timestamp, value);
        return true;
    }
    if (!m_rebase && isReset(value, elapsed)) {
        // The counter (or a reference) stepped back further than it can count in the interval:
        // it was reset. The interval is not measured, and this reading is the new baseline.
        rebaseAt(timestamp, value);
        return true;
    }
    uint64_t values[] = {0, 0};
    if (!m_rebase) {
        const uint64_t referenceIncrease = reference(elapsed);
        // Several devices are averaged for the split and scaled back after it. Eight devices with
        // an increase of 800 against 1000 over 24000 ticks give 100 each, a split of {2400,
        // 21600}, and values of 19200 and 172800, together eight intervals.
        uint64_t increase = counterDelta(value, m_previousValue);
        if (m_aggregatedCount > 1) {
            increase /= m_aggregatedCount;
        }
        const auto [first, second] = m_behavior->computeResidency(increase, referenceIncrease, elapsed);
        values[0] = first * m_aggregatedCount;
        values[1] = second * m_aggregatedCount;
    }
    // After a sample left out this one is only the new baseline: the container takes it as
    // such, whatever it holds.
    m_rebase = false;
    for (std::size_t i = 0; i < m_elements.size(); ++i) {
        m_elements[i]->setValue(values[std::min<std::size_t>(i, 1)]);
        const int failed = m_first ? m_table->setElement(timestamp, m_elements[i], elapsed)
                                   : m_table->setElement(timestamp, m_elements[i]);
        if (failed != 0 && pwr::isLogEnabled(PW_LOG_LEVEL_DEBUG)) {
            const bool idle = i == 1;
            pwr::logFormatted(PW_LOG_LEVEL_DEBUG, "DEBUG: DiffOutStream->flushDataElement(): %s\n",
                              m_first ? (idle ? "Could not set data and duration for the first idle state message"
                                              : "Could not set data and duration for the first active state message")
                                      : (idle ? "Could not set data for current idle state message"
                                              : "Could not set data for current active state message"));
        }
    }
    m_previousValue = value;
    m_previousTsc = timestamp;
    m_first = false;
    return true;
}

// Starts the next interval at this reading without reporting the one that just ended. Since
// m_first is cleared, later samples are given without a duration.
void DiffOutStream::rebaseAt(uint64_t timestamp, uint64_t value) {
    if (m_table->metric() != nullptr && !m_elements.empty()) {
        m_table->metric()->setBaselineFromStart(timestamp, *m_elements[0]);
    }
    m_previousValue = value;
    m_previousTsc = timestamp;
    m_first = false;
}

// Past a counter's full range, two readings cannot tell how often it wrapped. The first counter
// found too narrow for the interval ends the check.
bool DiffOutStream::measures(uint64_t elapsed) {
    if (!m_width.measures(elapsed)) {
        m_outrun.say(0, m_width, [this] { return "counter of " + m_counterName; }, elapsed, m_ticksPerMs);
        return false;
    }
    // A reference of another range or clock may pass its range sooner.
    for (const Reference& reference : m_references) {
        if (!reference.width.measures(elapsed)) {
            m_outrun.say(reinterpret_cast<uintptr_t>(reference.key), reference.width,
                         [&reference] { return "counter of " + reference.name; }, elapsed, m_ticksPerMs);
            return false;
        }
    }
    return true;
}

// Goes on through all references after finding a reset, so that each counter that was reset is
// reported.
bool DiffOutStream::isReset(uint64_t value, uint64_t elapsed) {
    bool reset = false;
    if (m_width.stepsBackReset(value, m_previousValue, elapsed)) {
        reset = true;
        sayReset(m_resetKey, m_counterName, m_previousValue, value, elapsed);
    }
    for (const Reference& reference : m_references) {
        if (reference.width.stepsBackReset(reference.current, reference.previous, elapsed)) {
            reset = true;
            // Keyed by the component's name, as the component's own streams are: said once.
            sayReset(reinterpret_cast<uintptr_t>(reference.key), reference.name, reference.previous,
                     reference.current, elapsed);
        }
    }
    return reset;
}

// Uses the shared m_resets when it is set, and the stream's own m_outrun otherwise.
void DiffOutStream::sayReset(uint64_t key, const std::string& counter, uint64_t before, uint64_t now,
                             uint64_t elapsed) {
    (m_resets != nullptr ? *m_resets : m_outrun)
        .sayReset(key, [&] { return "counter of " + counter; }, before, now, elapsed, m_ticksPerMs);
}

bool DiffOutStream::flushResetDataElement(uint64_t timestamp, uint64_t value) {
    return flushDataElement(timestamp, value);
}

void DiffOutStream::skipUnread(uint64_t timestamp) {
    leaveOut(timestamp);
}

// Before the first residency there is nothing in the table to mark. Either way m_rebase makes the
// next readable sample a baseline, so no increase is taken across the gap.
void DiffOutStream::leaveOut(uint64_t timestamp) {
    if (!m_first) {
        m_table->setNotMeasured(timestamp, m_entity);
    }
    m_rebase = true;
}

// Compares addresses first, which is enough while the component passes the same string object, and
// then searches by name in a list kept sorted by name.
DiffOutStream::Reference& DiffOutStream::referenceFor(const std::string& componentName, uint64_t value) {
    for (Reference& reference : m_references) {
        if (reference.key == &componentName) {
            return reference;
        }
    }
    // A component met for the first time, or through another text of the same name.
    auto at = m_references.begin();
    while (at != m_references.end() && at->name < componentName) {
        ++at;
    }
    if (at != m_references.end() && at->name == componentName) {
        at->key = &componentName;
        return *at;
    }
    // Without a range from addReference the stream's own applies; if a name was added twice, the
    // later range wins.
    uint64_t maximum = m_maximum;
    double scale = m_scale;
    for (const ReferenceRange& range : m_referenceRanges) {
        if (range.name == componentName) {
            maximum = range.maximum;
            scale = range.scale;
        }
    }
    return *m_references.insert(
        at, Reference{componentName, &componentName, value, value, maximum, scale, deviceWidth(maximum, scale)});
}

// After unread samples the previous count dates from before the gap. Its increase is not used,
// because flushDataElement takes the first sample after a gap as a baseline.
void DiffOutStream::update(const std::string& componentName, uint64_t value) {
    Reference& reference = referenceFor(componentName, value);
    // A new entry's first value adds nothing to the reference; so does the first value read
    // after only unread ones.
    reference.previous = reference.seen ? reference.current : value;
    reference.current = value;
    reference.seen = true;
    reference.unread = false;
}

void DiffOutStream::unread(const std::string& componentName) {
    // The 0 passed below is just a filler for a new entry. Growth of the list shows that one was
    // made, and clearing seen keeps update from using the 0 as a count.
    const std::size_t before = m_references.size();
    Reference& reference = referenceFor(componentName, 0);
    if (m_references.size() != before) {
        reference.seen = false;
    }
    reference.unread = true;
}

// InstOutStream

InstOutStream::InstOutStream(OutTable* table, const pwr::EntityHandle* parent, const std::string& name)
    : OutStream(table, parent) {
    m_entity = pwr::EntityHandle::create(name, parent);
    m_elements.push_back(new pwr::DataElement(m_entity, nullptr));
}

// Returns false when the table refuses the data, unlike DiffOutStream. m_given is set on success,
// and skipUnread depends on it.
bool InstOutStream::flushDataElement(uint64_t timestamp, uint64_t value) {
    m_elements[0]->setEntity(m_entity);
    m_elements[0]->setValue(value);
    if (m_table->setElement(timestamp, m_elements[0]) != 0) {
        PW_DEBUG("DEBUG: flushDataElement(): Could not set data for current active state message\n");
        return false;
    }
    m_given = true;
    return true;
}

// Differs from flushDataElement in passing the largest 64-bit value as the duration.
bool InstOutStream::flushResetDataElement(uint64_t timestamp, uint64_t value) {
    m_elements[0]->setEntity(m_entity);
    m_elements[0]->setValue(value);
    if (m_table->setElement(timestamp, m_elements[0], std::numeric_limits<uint64_t>::max()) != 0) {
        PW_DEBUG("DEBUG: flushDataElement(): Could not set data for current active state message\n");
        return false;
    }
    m_given = true;
    return true;
}

// The word is taken as read in each sample, no difference of two: a sample left out costs only
// its own interval.
void InstOutStream::skipUnread(uint64_t timestamp) {
    if (m_given) {
        m_elements[0]->setEntity(m_entity);
        m_table->setBaseline(timestamp, *m_elements[0]);
    }
}

// ModPhyOutStream

ModPhyOutStream::ModPhyOutStream(ModphyOutTable* table, const std::string& name)
    : OutStream(table, nullptr), m_modphyTable(table) {
    // A marker in the name tells function from rate, and the text behind it is the lane:
    // "A-FUNC-LANE5" gives function lane 5. The function marker is tried first.
    static const std::string kFunctionMarker = "-FUNC-LANE";
    static const std::string kRateMarker = "-RATE-LANE";
    std::string rest;
    std::size_t at = name.find(kFunctionMarker);
    if (at != std::string::npos) {
        m_isFunction = true;
        rest = name.substr(at + kFunctionMarker.size());
    } else if ((at = name.find(kRateMarker)) != std::string::npos) {
        m_isRate = true;
        rest = name.substr(at + kRateMarker.size());
    } else {
        PW_DEBUG("DEBUG: ModPhyOutStream(): Could not identify ModPhy Func/Rate for %s\n", name.c_str());
    }
    if (m_isFunction || m_isRate) {
        // Base 0 lets the prefix choose the base: "12" is 12, but "010" is 8 and "0x10" is 16.
        // Text without digits gives lane 0.
        m_laneIndex = static_cast<uint32_t>(std::strtoul(rest.c_str(), nullptr, 0));
    }
    PW_DEBUG("DEBUG: ModPhyOutStream(): %s Func(%u) Rate(%u) idx(%llu)\n", name.c_str(), m_isFunction ? 1u : 0u,
             m_isRate ? 1u : 0u, static_cast<unsigned long long>(m_laneIndex));
}

bool ModPhyOutStream::flushDataElement(uint64_t, uint64_t value) {
    if (m_isFunction || m_isRate) {
        m_modphyTable->setLane(m_laneIndex, m_isFunction, static_cast<uint32_t>(value));
    } else {
        m_modphyTable->setLane(UINT32_MAX, false, 0);  // only sizes the lane lists
    }
    return true;
}

bool ModPhyOutStream::flushResetDataElement(uint64_t timestamp, uint64_t value) {
    return flushDataElement(timestamp, value);
}

void ModPhyOutStream::skipUnread(uint64_t) {
    // Without a marker in its name the stream has no lane to mark.
    if (m_isFunction || m_isRate) {
        m_modphyTable->setLaneUnread(m_laneIndex, m_isFunction);
    }
}
