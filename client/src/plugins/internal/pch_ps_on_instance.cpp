/*
 * Turns a 32-bit PS_ON# counter into a two-state residency metric. Metadata supplies the RTC
 * clock, initReports derives the counter's width and the metric from it, and process then converts
 * the difference between neighbouring samples into ticks. The clock therefore has to be known
 * before initReports runs. Samples that can't be compared, because the counter was unread, outrun
 * or reset, move the baseline or mark the time as not measured instead of giving a residency.
 */
#include "plugins/internal/pch_ps_on_instance.h"

#include <cstring>

#include "framework/pmt_helpers.h"
#include "framework/system_metadata.h"
#include "plugins/internal/ssram_register_setup.h"
#include "runtime/data_handle.h"
#include "runtime/descriptions.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"
#include "runtime/quantity.h"

namespace {

const char* const kNotes =
    "Note: Unable to check if PS_ON has been enabled for this system.\n"
    "      If residency is 0 then check BIOS setting for PS_ON enabling.\n"
    "      If PS_ON is enabled in the BIOS then either the requirements for BIOS to set the bit allowing PS_ON may "
    "not be met or the runtime requirements were not met.\n"
    "Note: The PS_ON# signal in the high position tells the DC output to not deliver current (putting the "
    "platform into the required low power).\n      The PS_ON# counter tells us how long that signal is high.\n";


}  // namespace

PchPsOnInstance::PchPsOnInstance(int pluginId, int metricId, const std::string& name, const std::string& title,
                                 const std::string& note)
    : m_pluginId(pluginId),
      m_metricId(metricId),
      m_name(name),
      m_title(title),
      m_note(note),
      m_unread(name),
      m_outrun(name) {}

PchPsOnInstance::~PchPsOnInstance() = default;

int PchPsOnInstance::initializeCollection(std::vector<pwr::InputMsg*>& messages,
                                          std::vector<pwr::Metadata*>& metadata, const std::string&,
                                          const pwr::OptionPairs& options, const pwr::SystemMetadata&) {
    // Feature kind and metric id select what the shared SSRAM setup prepares; this class adds
    // nothing to the two lists itself.
    return setUpSsramRegisters(SsramFeatureKind::PsOn, m_pluginId, m_metricId, m_name, options, messages, metadata);
}

int PchPsOnInstance::processMetadata(const pwr::Metadata* metadata) {
    // Metadata of another type is not an error; it must be skipped before the cast below, which is
    // unchecked.
    if (metadata->getType() != pwr::Metadata::METRIC_METADATA) {
        return 0;
    }
    const char* tag = m_name.c_str();
    for (const auto& [key, value] : static_cast<const pwr::MetricMetadata*>(metadata)->getValues()) {
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, tag, "DEBUG: Key %s Value %s\n", key.c_str(), value.c_str());
        // A substring match, so a key with text around RTCCLOCK counts too; if several match, the
        // last one wins.
        if (key.find("RTCCLOCK") != std::string::npos) {
            m_rtcClock = static_cast<float>(pwr::stringToNumber<uint32_t>(value));
        } else {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, tag, "WARNING: Unexpected Metadata: %s, %s \n", key.c_str(),
                       value.c_str());
        }
    }
    return 0;
}

int PchPsOnInstance::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    // A count is a quarter of an RTC clock (m_rtcClock in MHz).
    const double ticksPerCount = m_rtcClock > 0.0f ? static_cast<double>(system.pvaClockFreqMHz) /
                                                         (static_cast<double>(m_rtcClock) * 4.0)
                                                   : 0.0;
    // Ticks per count, by example: a 2400 MHz pvaClockFreqMHz and a 24 MHz RTC clock give 2400 /
    // (24 * 4) = 25, so the 32 bits last about 44.7 seconds. Without an RTC clock the value is 0,
    // and process() returns before it uses the width.
    m_width = pwr::CounterWidth(32, ticksPerCount);
    m_ticksPerMs = static_cast<double>(system.pvaClockFreqMHz) * 1000.0;
    // Built once: a repeated call keeps the metric and its data and must not append to m_elements
    // again, because process() insists on exactly two. The width, the tick rate and the notes are
    // renewed on each call.
    if (m_metric == nullptr) {
        m_metric = std::make_unique<pwr::Metric>(m_title, pwr::Metric::SampledResidency, "SAMPLED-PCH-PS-ON",
                                                 pwr::getUpperCaseString(m_name), system, pwr::Quantity::time());
        m_pch = pwr::EntityHandle::create("PCH", pwr::EntityHandle::getSystemHandle());
        // This order is a contract: combinations, m_elements and the values array in process() all
        // have the PS-ON# state at index 0 and its complement at index 1.
        m_stateNames = {"PS-ON# (Power Supply OFF)", "Not in PS-ON# (Power Supply ON)"};
        std::vector<pwr::Metric::EntityDescCombo> combinations;
        for (const std::string& state : m_stateNames) {
            combinations.push_back({m_pch, pwr::DataDescriptor::create(pwr::DataDescriptorBuilder(state, ""))});
        }
        m_metric->setEntityDescriptorCombinations(combinations);
        m_metric->setEntityGroupInfo(pwr::FieldDescription("Device", ""));
        m_metric->setDescriptorGroupInfo(pwr::FieldDescription("State", ""));
        for (const auto& combination : combinations) {
            m_elements.push_back(std::make_unique<pwr::DataElement>(combination.entity, combination.descriptor));
        }
    }
    m_metric->setPreMetricTextInfo(kNotes);
    return 0;
}

int PchPsOnInstance::finalizeReports() {
    // Having no data is a success, so a run without a usable interval ends without a warning.
    if (m_metric == nullptr || m_metric->isEmpty()) {
        return 0;
    }
    if (m_metric->finalize() != 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, m_name.c_str(),
                   "WARNING: PCH PS ON metric plugin could not finalize the Debug Container\n");
        return 1;
    }
    return 0;
}

// Returns 1 for a sample it can't use and 0 for one that was handled, including a null message and
// an unread counter. The first good reading only sets the reference; residencies start with the
// second.
int PchPsOnInstance::process(const pwr::SystemMetadata& system, const pv_driver_msg* message) {
    if (message == nullptr) {
        return 0;
    }
    // The first payload of at least four bytes fixes the count for good: 8 bytes give 2, and every
    // later sample is then refused. A shorter one leaves 0, so the next sample decides.
    if (m_counterCount == 0) {
        m_counterCount = message->payload_len / sizeof(uint32_t);
    }
    // The length is tested again for each sample, since the fixed count says nothing about later
    // payloads and the copy below reads four bytes.
    if (m_counterCount != 1 || message->payload == nullptr || message->payload_len < sizeof(uint32_t)) {
        return 1;
    }
    // Also keeps the conversion below from dividing by zero. The warning appears once, but each
    // sample is still refused.
    if (m_rtcClock <= 0.0f) {
        if (!m_zeroClockWarned) {
            m_zeroClockWarned = true;
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, m_name.c_str(),
                       "WARNING: %s: no RTC clock in the metadata; PS_ON# residency is not reported\n",
                       m_name.c_str());
        }
        return 1;
    }
    uint32_t count = 0;
    // Copied bytewise because the payload pointer need not be aligned for a 32-bit read.
    std::memcpy(&count, message->payload, sizeof(count));
    // A counter reading all ones was not read. Once residencies were given, the time up to
    // it is not measured (Unknown) and the container takes the next sample read as a new
    // baseline only; before, the next reading is only a new reference.
    if (pwr::readsAllOnes(count)) {
        m_unread.say(0, "PS_ON# counter");
        if (m_recorded && m_metric != nullptr) {
            m_metric->setNotMeasured(message->tsc, m_pch);
        } else {
            m_hasPrevious = false;
        }
        return 0;
    }
    // Elapsed time is tested before the counts are compared: a wrapped difference can't show how
    // many full turns the counter made.
    if (m_hasPrevious && !m_width.measures(message->tsc - m_previousTsc)) {
        // The counter may have passed its whole range: the interval is not measured, and this
        // sample is its new baseline.
        m_outrun.say(0, m_width, [] { return std::string("PS_ON# counter"); }, message->tsc - m_previousTsc,
                     m_ticksPerMs);
        if (m_metric == nullptr || m_elements.size() != 2) {
            return 1;
        }
        m_metric->setBaselineFromStart(message->tsc, *m_elements[0]);
        // Set although no residency was computed, so that a later unread counter takes the
        // setNotMeasured path.
        m_recorded = true;
    } else if (m_hasPrevious && m_width.isReset(count, m_previousCount, message->tsc - m_previousTsc)) {
        // More than the counter can count (a reset, or the reading after a false 0): the
        // interval is not measured, and this reading is the counter's new baseline.
        m_outrun.sayReset(1, [] { return std::string("PS_ON# counter"); }, m_previousCount, count,
                             message->tsc - m_previousTsc, m_ticksPerMs);
        if (m_metric == nullptr || m_elements.size() != 2) {
            return 1;
        }
        m_metric->setBaselineFromStart(message->tsc, *m_elements[0]);
        m_recorded = true;
    } else if (m_hasPrevious) {
        // The counter wraps at 32 bits; the wrapped difference of the raw counts is converted.
        const uint32_t steps = static_cast<uint32_t>(m_width.delta(count, m_previousCount));
        // Counts / (RTC MHz * 4) are microseconds, and times pvaClockFreqMHz they are ticks. With
        // 24 and 2400 MHz, 9600 counts are 100 microseconds or 240000 ticks.
        const double ticks = static_cast<double>(steps) / (static_cast<double>(m_rtcClock) * 4.0) *
                             static_cast<double>(system.pvaClockFreqMHz);
        const uint64_t inPsOn = pwr::truncatedTicks(ticks);
        const uint64_t duration = message->tsc - m_previousTsc;
        // The converted count can come out slightly above the elapsed ticks. For 1003 in an
        // interval of 1000 the unsigned difference would wrap to a huge number, so the second
        // state gets 0.
        const uint64_t values[2] = {inPsOn, duration > inPsOn ? duration - inPsOn : 0};
        if (m_metric == nullptr || m_elements.size() != 2) {
            return 1;
        }
        // Both states are stored at the same timestamp and with the same duration.
        for (std::size_t i = 0; i < 2; ++i) {
            pwr::DataElement& element = *m_elements[i];
            element.setEntity(m_pch);
            if (element.setValue(values[i]) != 0 || m_metric->setData(message->tsc, element, duration) != 0) {
                PW_LOG_TAG(PW_LOG_LEVEL_WARNING, m_name.c_str(),
                           "WARNING: PCH PS ON metric plugin couldn't set data at TSC %llu!\n", pwr::asULL(message->tsc));
                return 1;
            }
        }
        m_recorded = true;
    }
    // Reached by the first reading and by each branch that succeeded. A return of 1 above skips
    // it, so the next interval still starts at the older reference.
    m_hasPrevious = true;
    m_previousCount = count;
    m_previousTsc = message->tsc;
    return 0;
}
