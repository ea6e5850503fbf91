/*
 * Converts running 32-bit counters, one per IVR state, into the time spent in each state between
 * two samples. processMetadata collects the state names, initReports builds the metric with an
 * inferred "No IVR" state ahead of them, and process checks each sample, passes it to
 * deliverInterval and then keeps its counts as the start of the next interval. The first sample is
 * therefore a starting point and yields no residency. Names must be known before the reports are
 * set up, and set-up must be done before the second sample, which is refused if elements and
 * counters do not match.
 */
#include "plugins/internal/pch_ivr_state.h"

#include <cstring>

#include "framework/driver_interface.h"
#include "framework/plugin_capability.h"
#include "framework/pmt_helpers.h"
#include "framework/system_metadata.h"
#include "metrics/data_element.h"
#include "metrics/metric.h"
#include "runtime/data_handle.h"
#include "runtime/descriptions.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"
#include "runtime/quantity.h"
#include "runtime/tokenizer.h"

namespace {

// Counter steps of 100 us in timestamp ticks: the 64-bit product converted in double.
uint64_t ivrTicks(uint64_t steps, float clockMHz) {
    // Three steps at 24 MHz are 300 us, or 7200 ticks. The product is formed in 64 bits, so even a
    // full 32-bit count times 100 does not overflow.
    return pwr::truncatedTicks(static_cast<double>(steps * 100u) * static_cast<double>(clockMHz));
}


// Copies the bytes because the payload need not be aligned for uint32_t. There is no bounds check
// here: process makes sure that the payload holds the counters before it calls this or
// deliverInterval.
uint32_t countAt(const uint8_t* payload, std::size_t index) {
    uint32_t count = 0;
    std::memcpy(&count, payload + index * sizeof(uint32_t), sizeof(count));
    return count;
}

}  // namespace

PCHIvrState::PCHIvrState() : SingleCapabilityPlugin(kPCHIvrStateUuid, "PCHIvrState") {
    auto capability =
        std::make_unique<pwr::MetricPluginCapability>(kPchIvrStateFeature, "IVR idle residencies", "PCH-IVR-STATE", 0);
    capability->addGroupName("pch-all");
    addCapability(capability.release());
}

std::unique_ptr<SingleCapabilityImpl> PCHIvrState::makeImpl(int pluginSid) {
    return std::make_unique<Impl>(pluginSid);
}

int PCHIvrState::initializeCollection(std::vector<pwr::InputMsg*>&, std::vector<pwr::Metadata*>&,
                                      const std::string&, const pwr::OptionPairs&, const pwr::SystemMetadata&) {
    try {
        // Collection start adds no message and no metadata of its own; it makes sure the
        // implementation object exists and turns an exception into a warning result.
        ensureImpl();
        return 0;
    } catch (const std::exception& error) {
        return warnException("initializeCollection", error.what());
    }
}

Plugin::ResetReturnCode PCHIvrState::reset(ResetReason reason, uint64_t timestamp,
                                           const pwr::SystemMetadata& system) {
    // The first sample after a resume (also the stop's, within a sleep that lasts past it) is
    // processed: the container takes it as the new baseline, the interval that holds the sleep
    // being Unknown. The samples taken while asleep are consumed.
    if (reason == RESET_FROM_STATE_1) {
        return 0;
    }
    return MetricPlugin::reset(reason, timestamp, system);
}

PCHIvrState::Impl::Impl(int pluginSid) : SingleCapabilityImpl(pluginSid) {}

PCHIvrState::Impl::~Impl() = default;

// Appends one state name per operation, in operation order, so that name i belongs to counter i of
// the payload. Other metadata types are ignored with success.
int PCHIvrState::Impl::processMetadata(const pwr::Metadata* metadata) {
    if (metadata->getType() != pwr::Metadata::MSG_METADATA) {
        return 0;
    }
    const auto& operations = static_cast<const pwr::MsgMetadata*>(metadata)->getMetaValues();
    if (operations.empty()) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kPchIvrStateFeature, "WARNING: Malformed metadata \n");
        return 1;
    }
    unsigned index = 0;
    for (const pwr::OperationMetadata* operation : operations) {
        const pwr::Tokenizer tokens(operation != nullptr ? operation->getName() : std::string(), "_");
        const auto& all = tokens.get_all_tokens();
        // The second "_" token is the state, so "A_IVR1_B" gives "IVR1". A null operation or a
        // name without "_" gives an empty state, which the check for "IVR" below refuses.
        const std::string state = all.size() >= 2 ? all[1] : std::string();
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kPchIvrStateFeature, "INFO: Got PCH IVR State MSG Metadata (%s = bit %u)\n", state.c_str(),
                   index);
        if (state.find("IVR") == std::string::npos) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kPchIvrStateFeature, "WARNING: Malformed metadata \n");
            return 1;
        }
        m_stateNames.push_back(state);
        ++index;
    }
    return 0;
}

int PCHIvrState::Impl::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    // The set-up runs once; a second pass would append the descriptors and elements again and
    // break the count that process checks.
    if (m_metric != nullptr) {
        return 0;
    }
    // A clock in MHz times 1000 is ticks per millisecond, 24000 at 24 MHz. It is passed along with
    // the reports about intervals that could not be measured.
    m_ticksPerMs = static_cast<double>(system.pvaClockFreqMHz) * 1000.0;
    m_metric = std::make_unique<pwr::Metric>("PCH Idle Voltage Reduction (IVR)", pwr::Metric::SampledResidency,
                                             "SAMPLED-PCH-IVR-STATE", pwr::getUpperCaseString(kPchIvrStateFeature), system,
                                             pwr::Quantity::time());
    m_metric->setPreMetricTextInfo(
        "Note: IVR States are listed from highest power mode (smallest voltage reduction) to lowest power mode "
        "(largest voltage reduction).");
    m_metric->setDescriptorGroupInfo(pwr::FieldDescription("Residency", ""));
    m_metric->setStatesOverlap(
        "the hub counts a time in more than one IVR state, and No IVR, the time no state counted, is then 0");
    // The counters advance in steps of 100 us.
    m_width = pwr::CounterWidth(32, 100.0 * static_cast<double>(system.pvaClockFreqMHz));
    m_entity = pwr::EntityHandle::create("", pwr::EntityHandle::getSystemHandle());
    // "No IVR" takes index 0, so the state of counter i is at i + 1 in the descriptors, the
    // elements and the announced flags.
    m_descriptors.push_back(pwr::DataDescriptor::create(pwr::DataDescriptorBuilder("No IVR", "")));
    for (const std::string& state : m_stateNames) {
        m_descriptors.push_back(pwr::DataDescriptor::create(pwr::DataDescriptorBuilder(state, "")));
    }
    // Each state is announced with its first value, so that a run none of whose samples read
    // every counter shows no state at 0 %.
    m_announced.assign(m_descriptors.size(), 0);
    m_metric->setEntityGroupInfo(pwr::FieldDescription("", ""));
    m_metric->setDescriptorGroupInfo(pwr::FieldDescription("State", ""));
    for (const pwr::DataDescriptor* descriptor : m_descriptors) {
        m_elements.push_back(std::make_unique<pwr::DataElement>(m_entity, descriptor));
    }
    return 0;
}

int PCHIvrState::Impl::finalizeReports() {
    // A run without residencies, or without a metric, has nothing to close and counts as success.
    if (m_metric == nullptr || m_metric->isEmpty()) {
        return 0;
    }
    if (m_metric->finalize() != 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kPchIvrStateFeature, "WARNING: PCH IVR State metric plugin could not finalize Container\n");
        return 1;
    }
    return 0;
}

// The states share the interval (No IVR is the time no counter counted): a counter not read
// now leaves the time up to this sample not measured, and the next sample, whose reading of it
// has nothing to count from, is only the new baseline. Before the first residencies there is
// nothing to leave out.
int PCHIvrState::Impl::deliverInterval(uint64_t timestamp, const uint8_t* payload, float clockMHz) {
    const std::size_t n = static_cast<std::size_t>(m_counterCount);
    bool unreadNow = false;
    bool unreadBefore = false;
    for (std::size_t i = 0; i < n; ++i) {
        unreadNow = unreadNow || pwr::readsAllOnes(countAt(payload, i));
        unreadBefore = unreadBefore || m_previousRead[i] == 0;
    }
    // One unread counter rules out the interval for all states, since No IVR is computed from
    // their sum. Once something was delivered, a gap in the previous sample alone does not return
    // here but goes on as a baseline.
    if (unreadNow || (unreadBefore && !m_delivered)) {
        if (unreadNow && m_delivered) {
            m_metric->setNotMeasured(timestamp, m_entity);
        }
        return 0;
    }
    // Past the return above, the current counters are all readable. If one was unread before, its
    // stored count is all ones, so the range check, the reset check and the differences are
    // skipped.
    const bool baseline = unreadBefore;
    if (!baseline && !m_width.measures(timestamp - m_previousTsc)) {
        // The counters may have passed their whole range: the interval is not measured, and
        // this sample is their new baseline.
        m_outrun.say(0, m_width, [] { return std::string("counter of each IVR state"); }, timestamp - m_previousTsc,
                     m_ticksPerMs);
        m_metric->setBaselineFromStart(timestamp, *m_elements[0]);
        // The container has a starting point from here on, so a later unread sample has time to
        // leave out.
        m_delivered = true;
        return 0;
    }
    for (std::size_t i = 0; i < n && !baseline; ++i) {
        // With a previous count of 1000 and a current one of 900, the wrapped difference would be
        // 4294967196 steps, about 119 hours, which a short interval cannot hold. The counters are
        // checked before a difference is stored, so that a reset of one drops the interval as a
        // whole.
        if (m_width.isReset(countAt(payload, i), m_previous[i], timestamp - m_previousTsc)) {
            // More than the counter can count (a reset, or the reading after a false 0): the
            // interval is not measured, and these readings are the new baseline.
            m_outrun.sayReset(
                i,
                [&] {
                    return "counter of state " + (i < m_stateNames.size() ? m_stateNames[i] : std::string("?"));
                },
                m_previous[i], countAt(payload, i), timestamp - m_previousTsc, m_ticksPerMs);
            m_metric->setBaselineFromStart(timestamp, *m_elements[0]);
            m_delivered = true;
            return 0;
        }
    }
    m_deltas.assign(n, 0);
    uint64_t sum = 0;
    for (std::size_t i = 0; i < n && !baseline; ++i) {
        // The counter wraps at 32 bits: the wrapped difference of the raw counts is converted.
        m_deltas[i] = ivrTicks(m_width.delta(countAt(payload, i), m_previous[i]), clockMHz);
        sum += m_deltas[i];
    }
    const uint64_t elapsed = timestamp - m_previousTsc;
    for (std::size_t k = 0; k <= n; ++k) {
        if (m_announced[k] == 0) {
            m_announced[k] = 1;
            m_metric->setEntityDescriptorCombinations({{m_entity, m_descriptors[k]}});
        }
        pwr::DataElement& element = *m_elements[k];
        element.setEntity(m_entity);
        // Index 0 gets the time that no counter claimed: 240000 elapsed ticks with deltas of 96000
        // and 72000 leave 72000. If overlapping states add up to more than the elapsed time, the
        // result is 0, where a plain unsigned subtraction would wrap to a huge value.
        uint64_t value = k == 0 ? (elapsed > sum ? elapsed - sum : 0) : m_deltas[k - 1];
        if (baseline) {
            value = 0;  // the container takes the sample as the new baseline, whatever it holds
        }
        if (element.setValue(value) != 0) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kPchIvrStateFeature,
                       "WARNING: PCH IVR State metric plugin couldn't set value for Data Element at TSC %llu!\n",
                       pwr::asULL(timestamp));
            return 1;
        }
        if (m_metric->setData(timestamp, element, baseline ? 0 : elapsed) != 0) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kPchIvrStateFeature,
                       "WARNING: PCH IVR State metric plugin couldn't set data at TSC %llu for Dbg container!\n",
                       pwr::asULL(timestamp));
            return 1;
        }
    }
    // Set after the last state was stored; an earlier failure has already returned 1.
    m_delivered = true;
    return 0;
}

// Checks a sample, delivers the interval that ends with it, and stores its counts for the next
// one. A null message marks the end of the data and succeeds; a foreign metric id or an unusable
// payload returns 1 and leaves the stored counts unchanged.
int PCHIvrState::Impl::process(const pwr::SystemMetadata& system, const pv_driver_msg* message) {
    if (message == nullptr) {
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kPchIvrStateFeature, "INFO: IVR: FINALIZE received.\n");
        return 0;
    }
    if (message->metric_id != 0) {
        return 1;
    }
    if (message->payload_len == 0 || message->payload == nullptr) {
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kPchIvrStateFeature, "DEBUG: The message payload is empty.\n");
        return 1;
    }
    if (m_counterCount == 0) {
        // The first usable sample fixes the number of counters for the whole run. Trailing bytes
        // that do not fill a counter are ignored: 14 bytes give 3. With fewer than 4 bytes the
        // count stays 0 and the next sample tries again.
        m_counterCount = message->payload_len / sizeof(uint32_t);
        if (m_counterCount == 0) {
            PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kPchIvrStateFeature, "DEBUG: Invalid payload. Number of counters is 0\n");
            return 1;
        }
    }
    const std::size_t n = static_cast<std::size_t>(m_counterCount);
    // A shorter payload would be read past its end. A longer one is accepted and its extra
    // counters are ignored.
    if (message->payload_len / sizeof(uint32_t) < n) {
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kPchIvrStateFeature,
                   "DEBUG: Invalid payload. %u bytes hold fewer than the %llu counters of the first sample\n",
                   static_cast<unsigned>(message->payload_len), pwr::asULL(m_counterCount));
        return 1;
    }
    const uint8_t* payload = message->payload;
    if (pwr::isLogEnabled(PW_LOG_LEVEL_INFO, kPchIvrStateFeature)) {
        for (std::size_t i = 0; i < n; ++i) {
            uint32_t count = 0;
            std::memcpy(&count, payload + i * sizeof(uint32_t), sizeof(count));
            pwr::logFormatted(PW_LOG_LEVEL_INFO, "INFO: tsc: %llu data %d: %llu\n", pwr::asULL(message->tsc),
                              static_cast<int>(i), pwr::asULL(ivrTicks(count, system.pvaClockFreqMHz)));
        }
    }
    if (!m_previous.empty()) {
        // One element per counter plus No IVR is needed, because deliverInterval indexes the
        // elements from 0 to n. This also refuses samples when the metadata named a different
        // number of states than the payload has counters.
        if (m_elements.size() != n + 1 || m_metric == nullptr) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kPchIvrStateFeature,
                       "WARNING: PCH IVR State metric plugin does not have data elements equal to inferred state + "
                       "number of counters\n");
            return 1;
        }
        // On failure the stored counts and timestamp stay as they were, so the next sample is
        // measured from the older one.
        if (deliverInterval(message->tsc, payload, system.pvaClockFreqMHz) != 0) {
            return 1;
        }
    }
    m_previous.resize(n);
    m_previousRead.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Stored even when deliverInterval left the interval out, so that the next difference
        // starts at this sample. m_previousRead marks counts that were all ones and cannot serve
        // as a start.
        m_previous[i] = countAt(payload, i);
        m_previousRead[i] = !pwr::readsAllOnes(m_previous[i]) ? 1 : 0;
        if (m_previousRead[i] == 0 && !m_unread.said(i)) {
            m_unread.say(
                i,
                [&] {
                    // The first sample is stored before counters and names are compared, so a
                    // counter may have no name here and is shown as "?".
                    return "counter of state " +
                           (i < m_stateNames.size() ? m_stateNames[i] : std::string("?"));
                },
                pwr::UnreadWords::kSamplesLeftOut);
        }
    }
    // Updated after deliverInterval, which needs the older timestamp to compute the elapsed time.
    m_previousTsc = message->tsc;
    return 0;
}
