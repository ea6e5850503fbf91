/*
 * Sets up the residency counters for collection and later turns the recorded counter samples into
 * time spent per substate. For decoding, processMetadata must come first, as it gives the scale,
 * the mask and the substate of each counter position; initReports then builds the metric, the
 * descriptors and the conversion from them. After that, process compares each sample with the
 * previous one and deliverInterval hands the differences to the metric, which finalizeReports
 * closes. The counter position ties it together: the same index selects the payload word, the
 * substate name and the descriptor. A fault in a stored value stops both initReports and process.
 */
#include "plugins/platform/pmc/s0ix_substate_res_instance.h"

#include <cmath>
#include <cstring>

#include "config/input_msg.h"
#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "framework/pmt_helpers.h"
#include "framework/set_up_reading.h"
#include "framework/system_metadata.h"
#include "metrics/data_element.h"
#include "plugins/platform/pmc/pmc_register_window.h"
#include "runtime/data_handle.h"
#include "runtime/descriptions.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"
#include "runtime/quantity.h"
#include "runtime/tokenizer.h"

namespace {

// Payload words are 32 bits wide and widened to 64, so a real count cannot equal this mark.
constexpr uint64_t kSubstateUnreadMark = ~uint64_t{0};  // its mark among the counts

// The substate of a counter key "<prefix>_<state>-<suffix>": the second token up to its
// first "-"; empty when the key has no second token.
std::string stateNameOf(const std::string& operationName) {
    const pwr::Tokenizer tokens(operationName, "_");
    const auto& all = tokens.get_all_tokens();
    if (all.size() < 2) {
        return std::string();
    }
    // A key "a_S0i2.0-b" gives "S0i2.0". Without a "-", find returns npos and the whole second
    // token is kept; a token that starts with "-" gives an empty name, which processMetadata
    // treats as no substate.
    return all[1].substr(0, all[1].find('-'));
}

}  // namespace

S0ixSubstateResInstance::S0ixSubstateResInstance(int pluginId, int metricId, const std::string& name,
                                                 const std::string& title, const std::string& tag)
    : m_pluginId(pluginId), m_metricId(metricId), m_name(name), m_title(title), m_tag(tag), m_unread(name) {}

void S0ixSubstateResInstance::sayUnread(std::size_t position) {
    const auto state = m_stateNames.find(static_cast<int>(position));
    if (state != m_stateNames.end()) {
        m_unread.say(position, [&] { return "counter of substate " + state->second; });
    }
}

S0ixSubstateResInstance::~S0ixSubstateResInstance() = default;

bool S0ixSubstateResInstance::logEnabled(PWLogLevel level) const {
    return pwr::isLogEnabled(level, m_name.c_str());
}

int S0ixSubstateResInstance::initializeCollection(std::vector<pwr::InputMsg*>& messages,
                                                  std::vector<pwr::Metadata*>& metadata, const std::string&,
                                                  const pwr::OptionPairs& options, const pwr::SystemMetadata&) {
    const char* tag = m_name.c_str();
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, tag, "INFO: %s:\n", "S0ixSubstateResInstance::initializeCollection");
    if (logEnabled(PW_LOG_LEVEL_INFO)) {
        for (const auto& [key, value] : options) {
            pwr::logFormatted(PW_LOG_LEVEL_INFO, "INFO:     key: %s, value: %s\n", key.c_str(), value.c_str());
        }
    }
    PmcWindowVariant variant;
    // True means the key was taken here, false that it is none of this feature's own. The "s0i"
    // test comes first, so a key that holds both texts counts as a counter offset. The captured
    // tag points into m_name, which outlives this local rule.
    variant.counterRule = [tag](const std::string& key, const std::string& value, PmcRegisterWindow& window) {
        if (pmcKeyContains(key, "s0i")) {
            window.counterOffsets[key] = pwr::stringToNumber<uint64_t>(value);
            return true;
        }
        if (pmcKeyContains(key, "CALC-SCALE")) {
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, tag, "INFO:     calcScale = %llu\n",
                       pwr::asULL(pwr::stringToNumber<uint64_t>(value)));
            // The scale is not applied during collection. It is stored as text under the name that
            // processMetadata looks for when the result is decoded.
            window.passThrough->addValue("CALC-SCALE", value);
            return true;
        }
        return false;
    };
    variant.messageName = "s0ix.y";
    PmcRegisterWindow window;
    return setUpPmcRegisterWindow(m_pluginId, m_metricId, m_name, options, messages, metadata, variant, window);
}

// Metric metadata carries the constants and message metadata the counter names, so both kinds have
// to pass through here before initReports. Null metadata fails with 1; an unknown kind is logged
// and accepted.
int S0ixSubstateResInstance::processMetadata(const pwr::Metadata* metadata) {
    if (metadata == nullptr) {
        PW_WARNING("WARNING: %s: metadata is NULL\n", "S0ixSubstateResInstance::processMetadata");
        return 1;
    }
    if (metadata->getType() == pwr::Metadata::METRIC_METADATA) {
        for (const auto& [key, value] : static_cast<const pwr::MetricMetadata*>(metadata)->getValues()) {
            PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, m_name.c_str(), "DEBUG: Key %s Value %s\n", key.c_str(), value.c_str());
            if (pmcKeyContains(key, "CALC-SCALE")) {
                // A refused value leaves the member at its default and its reason in
                // m_storedValueFault, which then keeps the whole feature from being decoded with a
                // wrong scale.
                if (pwr::readStoredConstant(key, value, pwr::ConfigValueKind::Positive, m_storedValueFault)) {
                    m_scale = static_cast<double>(pwr::stringToNumber<float>(value));
                }
            } else if (pmcKeyContains(key, "CALC-MASK")) {
                // Limited to 32 bits, since process reads each counter as one 32-bit word.
                if (pwr::readStoredConstant(key, value, pwr::ConfigValueKind::Mask, m_storedValueFault,
                                            UINT32_MAX)) {
                    m_counterMask = pwr::stringToNumber<uint32_t>(value);
                }
            }
        }
        return 0;
    }
    if (metadata->getType() == pwr::Metadata::MSG_METADATA) {
        // Counts every operation, also null and unnamed ones, because it has to match the word
        // index in the payload. With names at operations 0 and 2 only, word 2 still finds its own
        // substate; skipping the increment would shift it to 1.
        int position = 0;
        for (const pwr::OperationMetadata* operation :
             static_cast<const pwr::MsgMetadata*>(metadata)->getMetaValues()) {
            const std::string state = operation != nullptr ? stateNameOf(operation->getName()) : std::string();
            if (state.empty()) {
                // A counter without a substate in its name is left without a descriptor; its
                // samples are skipped.
                m_stateNames.erase(position);
                PW_LOG_TAG(PW_LOG_LEVEL_WARNING, m_name.c_str(),
                           "WARNING: %s: no substate name for counter %d; it is skipped\n",
                           "S0ixSubstateResInstance::processMetadata", position);
            } else {
                m_stateNames[position] = state;
                PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << ", value(" << position << ") = " << state;
            }
            ++position;
        }
        return 0;
    }
    PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, m_name.c_str(), "DEBUG: %s: encountered unexpected metadata\n",
               "S0ixSubstateResInstance::processMetadata");
    return 0;
}

// Run this once after the metadata and before the first message: it replaces m_scale in place, so
// a repeat without fresh metadata would convert an already converted scale.
int S0ixSubstateResInstance::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    if (!m_storedValueFault.empty()) {
        return 0;  // nothing of the feature is decoded: its plug-in says why
    }
    m_metric = std::make_unique<pwr::Metric>(m_title, pwr::Metric::SampledResidency, "RESIDENCY-S0IX-SUBSTATE",
                                             pwr::getUpperCaseString(m_name), system, pwr::Quantity::time());
    m_metric->setDescriptorGroupInfo(pwr::FieldDescription("State", ""));
    m_descriptors.clear();
    // Without a named counter m_residency stays null, and process then only moves its baseline
    // along.
    if (!m_stateNames.empty()) {
        const pwr::EntityHandle* entity = pwr::EntityHandle::create("", pwr::EntityHandle::getSystemHandle());
        // Sized by the highest named position, not by the number of names: names at 0 and 2 give
        // three slots, with slot 1 left null for the unnamed counter.
        m_descriptors.assign(static_cast<std::size_t>(m_stateNames.rbegin()->first) + 1, nullptr);
        for (const auto& [position, state] : m_stateNames) {
            m_descriptors[static_cast<std::size_t>(position)] =
                pwr::DataDescriptor::create(pwr::DataDescriptorBuilder(state, ""));
        }
        m_residency = std::make_unique<pwr::DataElement>(entity, nullptr);
    }
    // Turns counts per microsecond into timestamp ticks per count: a 2400 MHz clock and a
    // CALC-SCALE of 8 give 300. The test keeps a zero scale out of the division.
    if (m_scale != 0.0) {
        m_scale = static_cast<double>(system.pvaClockFreqMHz) / m_scale;
    }
    const unsigned width = pwr::CounterWidth::widthOfMask(m_counterMask);
    // Needs the converted scale, so it must follow the division above.
    m_width = pwr::CounterWidth(width, m_scale);
    // MHz times 1000 is ticks per millisecond: 2400 MHz gives 2,400,000.
    m_ticksPerMs = static_cast<double>(system.pvaClockFreqMHz) * 1000.0;
    m_outrun.setFeature(m_name);
    return 0;
}

int S0ixSubstateResInstance::finalizeReports() {
    // The metric is null when initReports stopped at a stored value fault; having nothing to
    // finalize counts as success.
    if (m_metric == nullptr || m_metric->isEmpty()) {
        return 0;
    }
    if (m_metric->finalize() != 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, m_name.c_str(),
                   "WARNING: s0i3 substate res metric plugin could not finalize the Residency Container\n");
        return 1;
    }
    return 0;
}

int S0ixSubstateResInstance::reset(uint8_t reason, uint64_t, const pwr::SystemMetadata&) {
    // Reasons 0 to 4 are accepted without touching the baseline, so the next sample is still
    // compared with the one before the reset.
    if (reason > 4) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, m_name.c_str(), "WARNING: %s: Invalid reset reason %u\n",
                   "S0ixSubstateResInstance::reset", static_cast<unsigned>(reason));
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, "s0ix-subs-res", "WARNING: %s: reset error", "S0ixSubstateRes::reset");
        return 1;
    }
    return 0;
}

// The caller sets the element's descriptor beforehand, as one element serves all substates in
// turn. `refused` is used as a format string and must hold exactly one %llu, for the timestamp.
int S0ixSubstateResInstance::deliver(pwr::DataElement& element, uint64_t value, uint64_t timestamp,
                                     uint64_t duration, const char* refused) {
    if (element.setValue(value) != 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, m_name.c_str(),
                   "WARNING: s0ix substate res metric plugin couldn't set value for Residency Data Element at TSC "
                   "%llu!\n",
                   pwr::asULL(timestamp));
        return 1;
    }
    if (m_metric->setData(timestamp, element, duration) != 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, m_name.c_str(), refused, pwr::asULL(timestamp));
        return 1;
    }
    return 0;
}

int S0ixSubstateResInstance::process(const pwr::SystemMetadata&, const pv_driver_msg* message) {
    if (message == nullptr || !m_storedValueFault.empty()) {
        return 0;
    }
    // Whole words only: a payload of 14 bytes gives 3 counters and the last 2 bytes are ignored. A
    // null payload gives none.
    const std::size_t count = message->payload != nullptr ? message->payload_len / sizeof(uint32_t) : 0;
    m_current.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        uint32_t value = 0;
        // Copied bytewise because the payload need not be aligned for a 32-bit read.
        std::memcpy(&value, message->payload + i * sizeof(uint32_t), sizeof(uint32_t));
        // A counter word of all ones was not read: kept as a mark no 32-bit count reaches.
        m_current[i] = !pwr::readsAllOnes(value) ? value : kSubstateUnreadMark;
        if (pwr::readsAllOnes(value) && !m_unread.said(i)) {
            sayUnread(i);
        }
    }
    if (m_hasBaseline && count != m_previous.size()) {
        // Another layout than the baseline's: nothing to compare with; it starts a new baseline.
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, m_name.c_str(),
                   "WARNING: %s: %zu counters at TSC %llu where the previous sample had %zu; the sample is "
                   "dropped\n",
                   "S0ixSubstateResInstance::process", count, pwr::asULL(message->tsc), m_previous.size());
        // Falls into the baseline branch below: after a sample of 4 counters, one of 3 replaces it
        // and the next is compared with those 3.
        m_hasBaseline = false;
        // m_delivered is set only in deliverInterval, which runs only with a metric and an element
        // present, so both pointers are valid here.
        if (m_delivered) {
            m_metric->setNotMeasured(message->tsc, m_residency->getEntity());
        }
    }
    if (!m_hasBaseline) {
        m_previous.swap(m_current);
        m_hasBaseline = true;
        m_previousTsc = message->tsc;
        return 0;
    }
    // From here on both vectors have the same length, which deliverInterval relies on when it
    // indexes m_previous by positions of m_current. A refusal returns before the swap, so the
    // older sample stays the baseline and the next interval starts from it.
    if (m_metric != nullptr && m_residency != nullptr && deliverInterval(message->tsc) != 0) {
        return 1;
    }
    // Cleared even when deliverInterval left the interval out; m_afterGap then remembers that the
    // first residencies are still to come.
    m_firstDelta = false;
    m_previous.swap(m_current);
    m_previousTsc = message->tsc;
    return 0;
}

// The substates share the interval: a counter not read now leaves the time up to this sample
// not measured, and the next sample, whose reading of it has nothing to count from, is only
// the new baseline. Before the first residencies there is nothing to leave out: they then
// give their interval. An interval that holds a sleep is delivered as any other: the
// container takes it as a new baseline.
int S0ixSubstateResInstance::deliverInterval(uint64_t timestamp) {
    bool unreadNow = false;
    bool unreadBefore = false;
    for (std::size_t i = 0; i < m_current.size(); ++i) {
        // Counters without a substate are not reported, so an unread one among them does not spoil
        // the interval.
        if (i < m_descriptors.size() && m_descriptors[i] != nullptr) {
            unreadNow = unreadNow || m_current[i] == kSubstateUnreadMark;
            unreadBefore = unreadBefore || m_previous[i] == kSubstateUnreadMark;
        }
    }
    // Take the first samples of a counter as 5, unread, 9, 12. The second is unread now and the
    // third has an unread predecessor, so both are left out with m_afterGap set; the fourth
    // delivers 12 - 9 together with its duration.
    if (unreadNow || (unreadBefore && !m_delivered)) {
        if (unreadNow && m_delivered) {
            m_metric->setNotMeasured(timestamp, m_residency->getEntity());
        } else {
            m_afterGap = true;
        }
        return 0;
    }
    // True only once residencies were delivered, as the other case returned above. Each substate
    // then gets a residency of 0, and the unread mark is never subtracted.
    const bool baseline = unreadBefore;
    // Unsigned, so timestamps must not run backwards: the difference would wrap to a huge
    // duration.
    const uint64_t duration = timestamp - m_previousTsc;
    // A counter that stepped back further than it can count in the interval was reset (one
    // whose residency outgrows the interval is clamped below).
    std::size_t reset = m_current.size();
    // The vector's size stands for "no reset found", and the search ends at the first counter that
    // was reset. Unread marks in named counters are already ruled out here, or skipped through
    // `baseline`.
    for (std::size_t i = 0; !baseline && i < m_current.size() && reset == m_current.size(); ++i) {
        if (i < m_descriptors.size() && m_descriptors[i] != nullptr &&
            m_width.stepsBackReset(m_current[i], m_previous[i], duration)) {
            reset = i;
        }
    }
    if (reset < m_current.size()) {
        const auto state = m_stateNames.find(static_cast<int>(reset));
        // Keys are shifted by one because key 0 belongs to the message below that speaks for all
        // substates: counter 0 reports under key 1.
        m_outrun.sayReset(
            reset + 1,
            [&] { return "counter of substate " + (state != m_stateNames.end() ? state->second : std::string("?")); },
            m_previous[reset], m_current[reset], duration, m_ticksPerMs);
    }
    if (!baseline && (reset < m_current.size() || !m_width.measures(duration))) {
        // The counters may have passed their whole range, or one was reset: the interval is not
        // measured, and this sample is their new baseline.
        if (reset == m_current.size()) {
            m_outrun.say(0, m_width, [] { return std::string("residency counter of each substate"); }, duration,
                         m_ticksPerMs);
        }
        // One call covers the interval shared by all substates, so the first descriptor found is
        // enough.
        for (const pwr::DataDescriptor* descriptor : m_descriptors) {
            if (descriptor != nullptr) {
                m_residency->setDescriptor(descriptor);
                m_metric->setBaselineFromStart(timestamp, *m_residency);
                break;
            }
        }
        m_afterGap = false;
        // Counts as delivered, so that a later unread counter is marked as not measured instead of
        // setting m_afterGap.
        m_delivered = true;
        return 0;
    }
    // The duration goes along only with the first residencies, possibly after a gap; later ones
    // pass 0. A first interval from TSC 1000 to 5000 gives 4000.
    const uint64_t given = !baseline && (m_firstDelta || m_afterGap) ? duration : 0;
    for (std::size_t i = 0; i < m_current.size(); ++i) {
        const pwr::DataDescriptor* descriptor = i < m_descriptors.size() ? m_descriptors[i] : nullptr;
        if (descriptor == nullptr) {
            continue;  // warned about with the metadata
        }
        uint64_t residency = 0;
        if (!baseline) {
            const uint64_t previous = m_previous[i];
            const uint64_t current = m_current[i];
            const uint64_t delta = m_width.delta(current, previous);
            // With a scale of 300, a delta of 50 counts becomes 15000 timestamp ticks.
            residency = pwr::scaledTicks(delta, m_scale);
        }
        if (logEnabled(PW_LOG_LEVEL_DEBUG)) {
            pwr::logFormatted(PW_LOG_LEVEL_DEBUG, "DEBUG: tsc %llu, descriptor %s, residency delta=%llu (%f) \n",
                              pwr::asULL(timestamp), descriptor->getName().c_str(), pwr::asULL(residency), m_scale);
        }
        m_residency->setDescriptor(descriptor);
        // A substate cannot last longer than the interval: 15000 ticks within an interval of 14000
        // are delivered as 14000.
        if (residency > duration) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, m_name.c_str(),
                       "WARNING: Residency of s0i3-state = %llu TSC ticks, but actual sample duration = %llu "
                       "TSC ticks.\n",
                       pwr::asULL(residency), pwr::asULL(duration));
            residency = duration;
        }
        // The first refusal ends the loop. Substates before it are already in the metric, while
        // m_afterGap and m_delivered keep their earlier values.
        if (deliver(*m_residency, residency, timestamp, given,
                    "WARNING: s0ix substate res metric plugin couldn't set data at TSC %llu!\n") != 0) {
            return 1;
        }
    }
    m_afterGap = false;
    m_delivered = true;
    return 0;
}
