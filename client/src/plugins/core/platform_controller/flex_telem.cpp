/*
 * Turns samples of running 32-bit counters into reports of EDRAM residency, voltage-regulator
 * power states and maximum temperatures. The base class's process() reads each sample, works out
 * the increase of each counter and whether it can be used, and passes the increases to the derived
 * processDiffSamples(), which gives values to the metric. initialize() has to come first, since it
 * creates the metric and its elements and sets the clock. The previous readings, their read flags
 * and the previous timestamp are the shared state; each processed sample becomes the reference for
 * the next.
 */
#include "plugins/core/platform_controller/flex_telem.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "framework/system_metadata.h"
#include "metrics/data_element.h"
#include "metrics/metric.h"
#include "plugins/core/collection/descriptor_builders.h"
#include "runtime/data_handle.h"
#include "runtime/descriptions.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"
#include "runtime/quantity.h"

namespace {

// The residency counters count steps of 1.28 microseconds.
constexpr double kCounterMicroseconds = 1.28;
// One text for two places: the debug logger and the note in the report.
constexpr const char* kInvalidTemperature =
    "Warning: Invalid temperature value received for comp-max-temp metric. Report will be empty if all "
    "temperature values received are invalid.\n";



// The part of the name before the marker, or "unknown" without it.
std::string nameBefore(const std::string& name, const char* marker) {
    // The first occurrence counts: "A-B-MAX" cut at "-" gives "A", but cut at "-MAX" gives "A-B".
    const std::size_t at = name.find(marker);
    return at == std::string::npos ? std::string("unknown") : name.substr(0, at);
}

// The interval in microseconds; false for an interval that no clock measures.
bool intervalMicroseconds(uint64_t elapsed, float clockMHz, double& micro) {
    // Ticks divided by MHz are microseconds: 24000 ticks at 24 MHz are 1000. A zero clock gives
    // infinity or NaN, which the finite check rejects.
    micro = static_cast<double>(elapsed) / static_cast<double>(clockMHz);
    return std::isfinite(micro) && micro > 0.0;
}

// Used by the two residency reports; the temperature report has no states to label.
void setGroups(pwr::Metric& metric) {
    metric.setEntityGroupInfo(pwr::FieldDescription("Component", ""));
    metric.setDescriptorGroupInfo(pwr::FieldDescription("State", ""));
}

}  // namespace

// Converts a share of the interval into whole ticks, held between 0 and the interval. Of 1000
// ticks, 0.25 gives 250, 1.2 gives 1000 and -0.1 gives 0.
uint64_t ticksOfFraction(double fraction, uint64_t elapsed) {
    const double ticks = fraction * static_cast<double>(elapsed);
    // Written as a negation so that NaN, for which every comparison is false, also ends as 0.
    if (!(ticks > 0.0)) {
        return 0;
    }
    // The upper limit is applied before the cast, because casting a double beyond the range of
    // uint64_t is undefined. The cast drops any fraction of a tick.
    return ticks >= static_cast<double>(elapsed) ? elapsed : static_cast<uint64_t>(ticks);
}

// ---------------------------------------------------------------------------------------
// FlexTelem

FlexTelem::FlexTelem(const std::vector<std::string>& counterNames, const char* feature)
    : m_previous(counterNames.size(), 0),
      m_counterNames(counterNames),
      m_feature(feature),
      m_deltas(counterNames.size(), 0),
      m_previousRead(counterNames.size(), 0),
      m_deltaRead(counterNames.size(), 0),
      m_unread(feature),
      m_outrun(feature) {}

// The metric and the elements are owned here. Before initialize() has run there is nothing to
// free, and deleting a null metric is harmless.
FlexTelem::~FlexTelem() {
    delete m_metric;
    for (pwr::DataElement* element : m_elements) {
        delete element;
    }
}

// At 24 MHz a residency count of 1.28 microseconds is 30.72 ticks and a millisecond is 24000
// ticks. Such a 32-bit counter runs full after about 92 minutes, which bounds the intervals it can
// measure.
void FlexTelem::setCounterClock(double ticksPerCount, float clockMHz) {
    m_width = pwr::CounterWidth(32, ticksPerCount);
    m_ticksPerMs = static_cast<double>(clockMHz) * 1000.0;
}

// Returns true when the interval is too long for the counter width; the increase modulo 2^32 could
// then hide whole turns, so the caller must not use the deltas. It needs m_previousTimestamp to be
// still the start of the interval.
bool FlexTelem::outrun(uint64_t timestamp) {
    const uint64_t interval = timestamp - m_previousTimestamp;
    if (m_width.measures(interval)) {
        return false;
    }
    // One message, under index 0, speaks for all the counters because they share the same width.
    m_outrun.say(0, m_width, [] { return std::string("residency counter of each state"); }, interval, m_ticksPerMs);
    for (pwr::DataElement* element : m_elements) {
        if (m_metric != nullptr && element != nullptr) {
            m_metric->setBaselineFromStart(timestamp, *element);
        }
    }
    return true;
}

// Grows the four arrays together, since process() indexes them all by the size of m_previous. New
// slots start as not read. The name list does not grow, so messages must cope with an index that
// has no name. A larger count also raises the smallest payload that process() accepts.
void FlexTelem::requireCounters(std::size_t count) {
    if (m_previous.size() < count) {
        m_previous.resize(count, 0);
        m_deltas.resize(count, 0);
        m_previousRead.resize(count, 0);
        m_deltaRead.resize(count, 0);
    }
}

// By default a missing reading is worth a message for each counter; a worker that ignores some of
// them overrides this.
bool FlexTelem::usesCounter(std::size_t) const {
    return true;
}

bool FlexTelem::process(uint64_t timestamp, const pv_driver_msg& message, uint8_t reason) {
    // These samples leave the references and the timestamp untouched, so the next interval still
    // starts at the last sample processed.
    if (reason == 1 || reason == 2) {
        return true;
    }
    const std::size_t count = m_previous.size();
    // The length is in bytes and the division rounds down: 23 bytes hold 5 counters, too few for a
    // worker of 6. A dropped sample changes no reference, so the next interval spans it.
    if (message.payload_len / 4u < count || (count != 0 && message.payload == nullptr)) {
        PW_WARNING("WARNING: FlexTelem::process: a sample of %u counters at TSC %llu, %zu expected; dropped\n",
                   static_cast<unsigned>(message.payload_len / 4u), static_cast<unsigned long long>(timestamp),
                   count);
        return true;
    }
    // A counter reading all ones gives no increase to the intervals it ends or begins: its
    // next reading is only a new reference.
    for (std::size_t i = 0; i < count; ++i) {
        uint32_t value = 0;
        // Copying the bytes avoids any demand on the payload's alignment.
        std::memcpy(&value, message.payload + i * sizeof(uint32_t), sizeof(value));
        const bool read = !pwr::readsAllOnes(value);
        // An increase needs a valid reading at both ends of the interval. The previous flags start
        // at 0, so the first sample gives none.
        m_deltaRead[i] = read && m_previousRead[i] != 0 ? 1 : 0;
        if (m_deltaRead[i] != 0 && !m_firstMessage &&
            m_width.stepsBackReset(value, m_previous[i], timestamp - m_previousTimestamp)) {
            // Stepped back further than a wrap explains: the counter was reset. It gives no
            // increase to this interval, and this reading is its new reference.
            const std::string name = i < m_counterNames.size() ? m_counterNames[i] : "#" + std::to_string(i);
            m_outrun.sayReset(i, [&] { return "counter " + name; }, m_previous[i], value,
                              timestamp - m_previousTimestamp, m_ticksPerMs);
            m_deltaRead[i] = 0;
        }
        // Modulo 2^32: a wrapped counter gives its increase.
        m_deltas[i] = m_deltaRead[i] != 0 ? value - m_previous[i] : 0;
        // Stored only after the subtraction, which needs the old reading: from 4294967290 to 10,
        // taken as a wrap, the increase is 16. An all-ones reading is stored too, but its flag
        // keeps it from being used.
        m_previous[i] = value;
        m_previousRead[i] = read ? 1 : 0;
        // Said once for each counter, and only if the worker uses that counter.
        if (!read && !m_unread.said(i) && usesCounter(i)) {
            sayUnread(i);
        }
    }
    // The loop above has already stored the readings; with no earlier sample there is no interval
    // to report.
    if (m_firstMessage) {
        m_firstMessage = false;
        m_previousTimestamp = timestamp;
        return true;
    }
    if (!outrun(timestamp)) {
        // The worker still sees the old m_previousTimestamp and takes its interval from it, so the
        // update has to follow this call. Reason 0 marks the interval as a reset one, which only
        // the temperature worker looks at.
        processDiffSamples(timestamp, m_deltas, reason == 0);
    }
    // Also moved on after an outrun interval: its readings are already the new references, and the
    // timestamp must match them.
    m_previousTimestamp = timestamp;
    return true;
}

void FlexTelem::sayUnread(std::size_t index) {
    // Counters added by requireCounters() may have no name and are shown by index, such as "#5".
    const std::string name = index < m_counterNames.size() ? m_counterNames[index] : "#" + std::to_string(index);
    m_unread.say(index, [&] { return "counter " + name; });
}

void FlexTelem::finalizeReport() {
    // The order matters: the null check guards the calls after it, and an empty metric is not
    // finalized.
    if (m_metric == nullptr || m_metric->isEmpty() || m_metric->finalize() != 0) {
        PW_DEBUG("DEBUG: Inside %s, could't finalize metric.\n", "FlexTelem::finalizeReport");
    }
}

// ---------------------------------------------------------------------------------------
// EDRAM residency

ResidencyFlexTelem::ResidencyFlexTelem(const std::vector<std::string>& counterNames)
    : FlexTelem(counterNames, "edram-state") {
    // Keeps one name for each counter, even "unknown", so that index k means the same counter in
    // the names, elements and flags.
    for (const std::string& name : counterNames) {
        m_names.push_back(nameBefore(name, "-"));
    }
    m_afterGap.assign(m_names.size(), 0);
    m_delivered.assign(m_names.size(), 0);
}

bool ResidencyFlexTelem::initialize(const pwr::SystemMetadata& system) {
    m_clockMHz = system.pvaClockFreqMHz;
    // The clock must be set before samples arrive, since the base uses it to judge wraps and
    // overlong intervals.
    setCounterClock(kCounterMicroseconds * static_cast<double>(m_clockMHz), m_clockMHz);
    std::vector<pwr::Metric::EntityDescCombo> combinations;
    for (const std::string& name : m_names) {
        const pwr::EntityHandle* entity = pwr::EntityHandle::create(name, "", pwr::EntityHandle::getSystemHandle());
        const pwr::DataDescriptor* ec0 = pwr::DataDescriptor::createNamed("EC0");
        // Appended in the order of m_names, because processDiffSamples() finds an element by its
        // counter's index.
        m_elements.push_back(new pwr::DataElement(entity, ec0));
        combinations.push_back({entity, ec0});
    }
    m_metric = new pwr::Metric("EDRAM State Alive", pwr::Metric::SampledResidency, "EDRAM-EC0-RESIDENCY",
                               pwr::getUpperCaseString("edram-state"), system, pwr::Quantity::time());
    if (m_metric->setEntityDescriptorCombinations(combinations) != 0) {
        PW_DEBUG("DEBUG: Inside %s, could not set the entity and descriptor combinations.\n",
                 "ResidencyFlexTelem::initialize");
    }
    setGroups(*m_metric);
    return true;
}

bool ResidencyFlexTelem::processDiffSamples(uint64_t timestamp, const std::vector<uint32_t>& deltas, bool) {
    double micro = 0.0;
    // Also protects the unsigned subtraction below, which would turn a timestamp that goes back
    // into a huge interval.
    if (m_metric == nullptr || timestamp <= m_previousTimestamp) {
        return true;
    }
    const uint64_t elapsed = timestamp - m_previousTimestamp;
    if (!intervalMicroseconds(elapsed, m_clockMHz, micro)) {
        return true;
    }
    const std::size_t counters = std::min(deltas.size(), m_names.size());
    for (std::size_t k = 0; k < counters; ++k) {
        pwr::DataElement& ec0 = *m_elements[k];
        // A counter not read leaves its entity's time up to this sample not measured; the
        // next reading is only its new baseline. Before its first residency there is nothing
        // to leave out: that residency then gives its interval.
        if (!readNow(k) && m_delivered[k] != 0) {
            m_metric->setNotMeasured(timestamp, ec0.getEntity());
            continue;
        }
        // Nothing has been delivered for this entity yet, so the gap is only remembered; its first
        // residency will then carry an explicit duration.
        if (!deltaRead(k) && m_delivered[k] == 0) {
            m_afterGap[k] = 1;
            continue;
        }
        // True only for an entity that has delivered before and is read now without a usable
        // increase. It gets a zero value with no duration, as a new reference.
        const bool baseline = !deltaRead(k);
        // The first value of an entity has no earlier one to start from, so it states its interval
        // itself; later values pass 0.
        const uint64_t duration = !baseline && (m_firstInterval || m_afterGap[k] != 0) ? elapsed : 0;
        m_afterGap[k] = 0;
        // With 400 counts in 1024 microseconds the fraction is about 0.5, so an interval of 24576
        // ticks gives about 12288. The limit of 1.0 covers a count that exceeds the interval by
        // its step size.
        const double fraction = std::min(1.0, deltas[k] * kCounterMicroseconds / micro);
        ec0.setValue(baseline ? uint64_t{0} : ticksOfFraction(fraction, elapsed));
        if (m_metric->setData(timestamp, ec0, duration) != 0) {
            PW_WARNING(m_firstInterval ? "WARNING: Could not set data and duration for the first EC0 message\n"
                                       : "WARNING: Could not set data for current EC0 message\n");
            return false;
        }
        // Set only after the metric has taken the value, since it decides how later gaps are
        // treated.
        m_delivered[k] = 1;
    }
    // Cleared even if a counter gave nothing in this interval; that counter's m_afterGap still
    // brings its duration later.
    m_firstInterval = false;
    return true;
}

// ---------------------------------------------------------------------------------------
// Voltage-regulator power states

VRPSFlexTelem::VRPSFlexTelem(const std::vector<std::string>& counterNames)
    : FlexTelem(counterNames, "vr-pwr-state") {
    // The slots exist however many names were given, so the fixed indices below stay in range and
    // a sample must hold at least six counters.
    requireCounters(6);  // counters 1, 2, 3 and 5 are read
}

bool VRPSFlexTelem::usesCounter(std::size_t index) const {
    // Must match the indices read in processDiffSamples(); a counter missing here would go unread
    // without a message.
    return index == 1 || index == 2 || index == 3 || index == 5;
}

bool VRPSFlexTelem::initialize(const pwr::SystemMetadata& system) {
    // The order is fixed by processDiffSamples(), which fills the first five by position. The
    // last, "Unknown", gets an element and a combination but no value there.
    static const char* const kStates[kStateCount] = {"PS0", "PS1", "PS2", "PS3", "PS Unknown", "Unknown"};
    m_clockMHz = system.pvaClockFreqMHz;
    setCounterClock(kCounterMicroseconds * static_cast<double>(m_clockMHz), m_clockMHz);
    m_metric = new pwr::Metric("Voltage Regulator Power State", pwr::Metric::SampledResidency, "VRPS-GROUP",
                               "VR-PWR-STATE", system, pwr::Quantity::time());
    m_metric->setPreMetricTextInfo(
        "Note: Unknown state occurs when the system enters a platform idle state(ACPI S3 or S4)");
    m_metric->setPreMetricTextInfo(
        "Note: The PS Unknown state is attributed to the time when the Package is in a sleep state Pkg-C3 or "
        "deeper due to limitation of the counter mechanism. It may include any state from PS0 to PS4.");
    m_metric->setPreMetricTextInfo(
        "Note: If the numbers look unreasonably large it may be because you have older firmware where this "
        "metric is not enabled. Update to latest firmware to get valid results.");
    for (std::size_t i = 0; i < kStateCount; ++i) {
        m_stateDescriptors[static_cast<int>(i)] = pwr::DataDescriptor::createNamed(kStates[i]);
    }
    // All states belong to this one entity, which is why a gap is reported once, through the first
    // element.
    const pwr::EntityHandle* entity =
        pwr::EntityHandle::create("Voltage Regulator", "", pwr::EntityHandle::getSystemHandle());
    std::vector<pwr::Metric::EntityDescCombo> combinations;
    for (const auto& [index, descriptor] : m_stateDescriptors) {
        m_elements.push_back(new pwr::DataElement(entity, descriptor));
        combinations.push_back({entity, descriptor});
    }
    if (m_metric->setEntityDescriptorCombinations(combinations) != 0) {
        PW_WARNING("WARNING: VR-PWR-STATE metric plugin couldn't set Entity<->Descriptor combinations!\n");
    }
    setGroups(*m_metric);
    return true;
}

bool VRPSFlexTelem::processDiffSamples(uint64_t timestamp, const std::vector<uint32_t>& deltas, bool) {
    double micro = 0.0;
    if (m_metric == nullptr || deltas.size() < 6 || timestamp <= m_previousTimestamp) {
        return true;
    }
    // Every state shares the interval with the others: without one of the counters read the
    // interval gives no state at all. A counter not read now leaves the time up to this sample
    // not measured, and the next sample that reads them all is only the new baseline. Before
    // the first states there is nothing to leave out: they then give their interval.
    const bool readAll = readNow(1) && readNow(2) && readNow(3) && readNow(5);
    // Stricter than being read now: a counter that was reset, or not read at the previous sample,
    // has a reading but no increase.
    const bool deltasRead = deltaRead(1) && deltaRead(2) && deltaRead(3) && deltaRead(5);
    if (!readAll && m_delivered) {
        m_metric->setNotMeasured(timestamp, m_elements.front()->getEntity());
        return true;
    }
    // No state has been delivered yet, so there is no running time to interrupt; the flag makes
    // the first states carry their duration.
    if (!deltasRead && !m_delivered) {
        m_afterGap = true;
        return true;
    }
    if (!deltasRead) {
        // A counter gave no increase for the interval (reset, or not read at the sample
        // before): its time is not measured, and this sample is the states' new baseline.
        m_metric->setBaseline(timestamp, *m_elements.front());
        return true;
    }
    const uint64_t elapsed = timestamp - m_previousTimestamp;
    if (!intervalMicroseconds(elapsed, m_clockMHz, micro)) {
        return true;
    }
    uint64_t states[5] = {0, 0, 0, 0, 0};  // a new baseline holds nothing
    if (deltasRead) {
        const double time = static_cast<double>(elapsed);
        // Counters 2 and 3 count steps of 1.28 microseconds, while 1 and 5 are compared directly
        // with the interval in ticks. Take 24576 ticks at 24 MHz with increases of 6144, 400, 200
        // and 3072 for counters 1, 2, 3 and 5: f is about 0.5 and g about 0.25, so PS0 to PS3 get
        // about 6144, 6144, 3072 and 3072 ticks, and the remaining 6144 go to PS Unknown.
        double f = std::min(1.0, deltas[2] * kCounterMicroseconds / micro);
        double g = std::min(1.0, deltas[3] * kCounterMicroseconds / micro);
        const double m1 = std::min(f, deltas[1] / time);
        // Each share was limited by itself, so together they can exceed the interval. Scaling
        // keeps their ratio: 0.75 and 0.5 become 0.6 and 0.4, leaving nothing for PS Unknown.
        if (f + g > 1.0) {
            const double sum = f + g;
            f /= sum;
            g /= sum;
        }
        const double m2 = std::min(g, deltas[5] / time);
        // Times below zero (f scaled below m1) count as none.
        const uint64_t measured[5] = {deltas[1], ticksOfFraction(f - m1, elapsed),
                                      ticksOfFraction(g - m2, elapsed), deltas[5],
                                      ticksOfFraction(std::max(0.0, 1.0 - (f + g)), elapsed)};
        std::copy(std::begin(measured), std::end(measured), std::begin(states));
    }
    // Explicit only for the first states or after an early gap, as for the EDRAM residency.
    const uint64_t duration = deltasRead && (m_firstInterval || m_afterGap) ? elapsed : 0;
    m_afterGap = false;
    // All five states are given the same timestamp and duration, because they divide one interval
    // between them.
    for (std::size_t state = 0; state < 5; ++state) {
        pwr::DataElement& element = *m_elements[state];
        element.setValue(states[state]);
        if (m_metric->setData(timestamp, element, duration) != 0) {
            PW_WARNING(m_firstInterval ? "WARNING: Could not set data and duration for the first VR-PWR-STATE message\n"
                                       : "WARNING: Could not set data for current VR-PWR-STATE message\n");
            return false;
        }
    }
    m_delivered = true;
    m_firstInterval = false;
    return true;
}

// ---------------------------------------------------------------------------------------
// Component maximum temperatures

ThermalFlexTelem::ThermalFlexTelem(const std::vector<std::string>& counterNames)
    : FlexTelem(counterNames, "comp-max-temp") {
    // Counters come in pairs and only the first name of each is used. Three names make two
    // components, the second with an unnamed partner.
    for (std::size_t i = 0; i < counterNames.size(); i += 2) {
        m_names.push_back(nameBefore(counterNames[i], "-MAX"));
    }
    requireCounters(m_names.size() * 2);  // an odd last counter still needs its pair
    m_temperatures.resize(m_names.size(), 0);
}

bool ThermalFlexTelem::initialize(const pwr::SystemMetadata& system) {
    // Counts and sums of readings count no time: no clock bounds them, but the lines that speak
    // of their intervals give them in milliseconds of the timestamp clock.
    setCounterClock(0.0, system.pvaClockFreqMHz);
    const pwr::Quantity* temperature =
        pwr::Quantity::create(pwr::QuantityType::Count, "Temperature", "oC", nullptr, 1.0);
    m_metric = new pwr::Metric("Max Temperature", pwr::Metric::SampledValue, "MAX-TEMP",
                               pwr::getUpperCaseString("comp-max-temp"), system, temperature);
    // On these platforms the PCH component is still computed but not reported, so the note about
    // it is left out.
    if (system.platformName.find("QRBH") != std::string::npos ||
        system.platformName.find("QRVH") != std::string::npos) {
        m_pchTemperatureSkipped = true;
    } else {
        m_metric->setPreMetricTextInfo(
            "Note: PCH temperature will not be available (always report 0) if PCH reporting is not enabled or PCH "
            "is discrete.");
    }
    for (std::size_t j = 0; j < m_names.size(); ++j) {
        // Remembers the position of the PCH component for the skip in processDiffSamples(); if
        // several names match, the last one counts.
        if (m_names[j].find("PCH") != std::string::npos) {
            m_pchEntityIndex = static_cast<int>(j);
        }
        const pwr::EntityHandle* entity =
            pwr::EntityHandle::create(m_names[j], "", pwr::EntityHandle::getSystemHandle());
        // No descriptor: a temperature belongs to the component alone.
        m_elements.push_back(new pwr::DataElement(entity, nullptr));
    }
    return true;
}

bool ThermalFlexTelem::processDiffSamples(uint64_t timestamp, const std::vector<uint32_t>& deltas,
                                          bool resetInterval) {
    // No check of the timestamp is needed here, as the average does not depend on the interval's
    // length.
    if (m_metric == nullptr) {
        return true;
    }
    // The first loop computes every temperature before the second delivers any, because the
    // decision after a reset depends on all components together.
    const std::size_t components = std::min(m_names.size(), deltas.size() / 2);
    bool anyValid = false;
    for (std::size_t c = 0; c < components; ++c) {
        // A pair with a counter not read gives no temperature (0 is none).
        if (!deltaRead(2 * c) || !deltaRead(2 * c + 1)) {
            m_temperatures[c] = 0;
            continue;
        }
        const uint32_t count = deltas[2 * c];
        // The even counter holds the number of readings and the odd one their sum: 4 readings with
        // a sum of 203 give 50.75, stored as 50. No readings give 0, which avoids the division and
        // counts as no temperature.
        m_temperatures[c] = count == 0 ? 0 : static_cast<uint64_t>(static_cast<double>(deltas[2 * c + 1]) / count);
        anyValid = anyValid || m_temperatures[c] != 0;
    }
    if (resetInterval) {
        // Stays set over later samples until one gets through the delivery loop, so the reset is
        // not forgotten when the samples right after it are empty.
        m_afterReset = true;
    }
    for (std::size_t c = 0; c < components; ++c) {
        if (static_cast<int>(c) == m_pchEntityIndex && m_pchTemperatureSkipped) {
            continue;
        }
        // Returns without clearing m_afterReset, so the next sample is still treated as the first
        // after the reset.
        if (m_afterReset && !anyValid) {
            PW_DEBUG("DEBUG: Skip samples after reset with calculated temp = %llu (raw value = 0x%x / 0x%x)\n",
                     static_cast<unsigned long long>(m_temperatures[c]), deltas[2 * c + 1], deltas[2 * c]);
            return true;
        }
        if (!deltaRead(2 * c) || !deltaRead(2 * c + 1)) {
            continue;  // not read, said at the end: no invalid temperature
        }
        // A zero is left out of the report so that it cannot become the minimum. The warning is
        // given once for the worker's lifetime, in the log and in the report.
        if (m_temperatures[c] == 0) {
            if (!m_invalidTemperatureWarned) {
                m_invalidTemperatureWarned = true;
                writeToDebugLogger("%s", kInvalidTemperature);
                m_metric->setPreMetricTextInfo(kInvalidTemperature);
            }
            PW_DEBUG("DEBUG: Skip 0 samples if non-zero was ever observed to avoid min temp being reported as 0.\n");
            continue;
        }
        pwr::DataElement& element = *m_elements[c];
        if (element.setValue(m_temperatures[c]) != 0) {
            PW_DEBUG("DEBUG: Inside %s, Could not set value for current temperature message.\n",
                     "ThermalFlexTelem::processDiffSamples");
            return false;
        }
        // Each component delivered in the first useful sample after a reset carries the reset
        // mark; otherwise the duration is 0.
        if (m_metric->setData(timestamp, element, m_afterReset ? pwr::Metric::kResetDuration : 0) != 0) {
            PW_DEBUG("DEBUG: Inside %s, Could not set data for current temperature message.\n",
                     "ThermalFlexTelem::processDiffSamples");
            return false;
        }
    }
    // Cleared only after the loop, so that all components of this sample are treated alike.
    m_afterReset = false;
    return true;
}
