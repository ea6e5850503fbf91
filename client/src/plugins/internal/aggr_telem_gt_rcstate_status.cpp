/*
 * Reports which named state a bit field of the graphics telemetry holds over time. processMetadata
 * reads the field's bits and the names of its values, initReports builds the metric, process turns
 * each message into a state name stamped with the message's TSC, and finalizeReports closes the
 * metric. The metadata and initReports have to come before the samples. m_fieldRefused carries an
 * unusable bit range over to process, and m_given records that the metric has accepted a sample.
 */
#include "plugins/internal/aggr_telem_gt_rcstate_status.h"

#include <map>

#include "framework/driver_interface.h"
#include "framework/pmt_helpers.h"
#include "metrics/data_element.h"
#include "metrics/metric.h"
#include "runtime/data_handle.h"
#include "runtime/descriptions.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"
#include "runtime/tokenizer.h"

namespace {

// Serves as feature name and log tag, and in upper case as part of the metric's heading.
constexpr const char* kFeature = "dgfx-cstate-status";


}  // namespace

AggrTelemGTRCstateStatus::AggrTelemGTRCstateStatus()
    : AggrTelemStatusPlugin(kAggrTelemGTRCstateStatusUuid, "AggrTelemGTRCstateStatus", kFeature,
                            "Discrete Graphics C-state (RCx) status", "PMT-DGFX-CSTATE-STATUS") {}

std::unique_ptr<SingleCapabilityImpl> AggrTelemGTRCstateStatus::makeImpl(int pluginSid) {
    return std::make_unique<Impl>(pluginSid);
}

AggrTelemGTRCstateStatus::Impl::Impl(int pluginSid) : SingleCapabilityImpl(pluginSid) {}

AggrTelemGTRCstateStatus::Impl::~Impl() = default;

// Keys are matched by a part of their text, and metadata of other types is passed over with 0. A
// refused bit stays refused: m_bitRefused is not cleared here, so a later good record still ends
// in 1.
int AggrTelemGTRCstateStatus::Impl::processMetadata(const pwr::Metadata* metadata) {
    if (metadata->getType() != pwr::Metadata::METRIC_METADATA) {
        return 0;
    }
    for (const auto& [key, value] : static_cast<const pwr::MetricMetadata*>(metadata)->getValues()) {
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kFeature, "INFO: Key %s Value %s\n", key.c_str(), value.c_str());
        const bool low = key.find("MASK-LOW") != std::string::npos;
        if (low || key.find("MASK-HIGH") != std::string::npos) {
            // A bit beyond the 64-bit value would read as 0 in every sample, that is as the
            // state of value 0 all the time: the feature is refused instead.
            const uint32_t bit = pwr::stringToNumber<uint32_t>(value);
            if (bit > 63) {
                PW_ERROR("ERROR: Parsed %s value for %s is invalid. Value = %u\n", low ? "MASK-LOW" : "MASK-HIGH",
                         kFeature, bit);
                // Both flags are set because this return leaves before the line after the loop
                // that derives the second from the first.
                m_bitRefused = true;
                m_fieldRefused = true;
                return 1;
            }
            (low ? m_lowBit : m_highBit) = static_cast<uint8_t>(bit);
        } else if (key.find("STATE-MAP") != std::string::npos) {
            const pwr::Tokenizer items(value, ",");
            for (const std::string& item : items.get_all_tokens()) {
                const pwr::Tokenizer parts(item, "-");
                const auto& both = parts.get_all_tokens();
                // An item such as 2-RC6 gives the value 2 and the name RC6. The second test
                // refuses an item with more than one hyphen, whatever parts the tokenizer makes of
                // it. A bad item is logged and skipped, and the rest of the map is kept.
                if (both.size() != 2 || item.find('-') != item.rfind('-')) {
                    PW_LOG_TAG(PW_LOG_LEVEL_ERROR, kFeature,
                               "ERROR: gt rcstate status value map not configured correctly.\n");
                    continue;
                }
                // If a value is listed twice, the later name replaces the earlier one.
                m_stateMap[pwr::stringToNumber<uint32_t>(both[0])] = both[1];
            }
        }
    }
    // The range is judged only after the loop, as the two bits may come in either order. Low 3
    // with high 1 is refused; equal bits are a field of one bit. It is worked out anew for each
    // record, so a later one can correct the order.
    m_fieldRefused = m_bitRefused || m_highBit < m_lowBit;
    if (m_bitRefused) {
        return 1;
    }
    if (m_fieldRefused) {
        PW_ERROR("ERROR: Parsed high bit for %s is below its low bit. low = %d, high = %d\n", kFeature,
                 static_cast<int>(m_lowBit), static_cast<int>(m_highBit));
        return 1;
    }
    return 0;
}

// A second call finds the metric and changes nothing.
int AggrTelemGTRCstateStatus::Impl::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    if (m_metric != nullptr) {
        return 0;
    }
    m_metric = std::make_unique<pwr::Metric>("Discrete Graphics C-State Status", pwr::Metric::SampledValue, "DGFX-CSS",
                                             "PMT-" + pwr::getUpperCaseString(kFeature), system, nullptr);
    const pwr::EntityHandle* entity = pwr::EntityHandle::create("Graphics", pwr::EntityHandle::getSystemHandle());
    const pwr::DataDescriptor* status = pwr::DataDescriptor::create(pwr::DataDescriptorBuilder("Status", ""));
    // The element is built from the same entity and descriptor that are declared to the metric
    // below, so the samples of process match a declared combination.
    m_element = std::make_unique<pwr::DataElement>(entity, status);
    if (m_metric->setEntityDescriptorCombinations({{entity, status}}) != 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kFeature,
                   "WARNING: metric plugin couldn't populate entity descriptor combinations!\n");
        return 1;
    }
    m_metric->setValueGroupInfo(pwr::FieldDescription("RC-State", ""));
    m_metric->setDescriptorGroupInfo(pwr::FieldDescription("Status of RC-State", ""));
    m_metric->setEntityGroupInfo(pwr::FieldDescription("", ""));
    return 0;
}

// Without a metric there is nothing to close, and that counts as success.
int AggrTelemGTRCstateStatus::Impl::finalizeReports() {
    if (m_metric == nullptr) {
        return 0;
    }
    if (m_metric->finalize() != 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kFeature,
                   "WARNING: rc state status metric plugin could not finalize the output Container\n");
        return 1;
    }
    return 0;
}

// A null message gives 0 and an empty one 1. Samples dropped on purpose, around a sleep or with an
// unread field, also give 0, while a message without a reading or a step that fails gives 1.
int AggrTelemGTRCstateStatus::Impl::process(const pwr::SystemMetadata&, const pv_driver_msg* message) {
    if (message == nullptr || message->payload_len == 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kFeature, "DEBUG: The message payload is empty.\n");
        return message == nullptr ? 0 : 1;
    }
    uint64_t raw = 0;
    const StatusReading reading = aggrTelemStatusValue(*message, raw, m_unread, m_allOnes);
    // m_given is set only after setData has succeeded, so the metric and the element exist here
    // although their null test comes further down. Before the first accepted sample there is no
    // interval to cut, and no baseline is set.
    if (reading == StatusReading::NotRead && m_given) {
        // Left out: the time up to this sample is not measured.
        m_metric->setBaseline(message->tsc, *m_element);
    }
    if (reading != StatusReading::Read) {
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kFeature, "DEBUG: The message payload holds no telemetry record.\n");
        return 1;
    }
    // The samples taken while the machine slept are dropped; the first after it is taken as any
    // other (the container takes the one whose interval holds the sleep as a new baseline).
    const uint8_t reason = pendingReset().take(message->tsc);
    if (reason == 1 || reason == 2) {
        return 0;
    }
    // After refused metadata each sample that gets this far ends here, so no state is reported
    // from a wrong bit range.
    if (m_fieldRefused || m_metric == nullptr || m_element == nullptr) {
        return 1;
    }
    if (!aggrTelemStatusFieldIsRead(*message, raw, "STATUS", m_highBit, m_lowBit, m_unreadFields)) {
        // No reading: the time up to this sample is not measured.
        if (m_given) {
            m_metric->setBaseline(message->tsc, *m_element);
        }
        return 0;
    }
    const uint32_t value = static_cast<uint32_t>(pwr::extractBitRangeValue(raw, m_highBit, m_lowBit));
    static const std::string kUnknown = "UNKNOWN";
    // A pointer avoids copying the name for each sample; it points to a map entry or to the static
    // text, and both outlive its use. With a map of 0-RC0,2-RC6, value 2 gives RC6 and value 1
    // stays UNKNOWN.
    const std::string* state = &kUnknown;
    const auto found = m_stateMap.find(value);
    if (found != m_stateMap.end()) {
        state = &found->second;
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kFeature, "INFO: Status value is 0x%x. Status state is %s\n", value,
                   state->c_str());
    } else {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kFeature,
                   "WARNING: Could not find status value 0x%x in the state map. Possible corrupted metadata. \n", value);
        // An unnamed value is reported but not dropped: the sample goes on below, so its time is
        // counted under UNKNOWN.
        m_codesNotNamed.say(0, value, "STATUS", "map", "its time is UNKNOWN",
                            [this] { return pwr::namedCodes(m_stateMap); });
    }
    if (m_element->setValue(*state) != 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kFeature,
                   "WARNING: Graphics c state status plugin couldn't set value for Data Element at TSC %llu!\n",
                   pwr::asULL(message->tsc));
        return 1;
    }
    // The element must hold the new state before this call, which hands it over with the message's
    // TSC.
    if (m_metric->setData(message->tsc, *m_element, 0) != 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kFeature,
                   "WARNING: Graphics c state status plugin couldn't set data for Summary Container at TSC %llu!\n",
                   pwr::asULL(message->tsc));
        return 1;
    }
    // Reached only when the metric took the sample; from now on an unread sample moves the
    // baseline.
    m_given = true;
    return 0;
}
