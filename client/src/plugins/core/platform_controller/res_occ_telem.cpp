#include "plugins/core/platform_controller/res_occ_telem.h"

#include <cstring>

#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "framework/plugin_capability.h"
#include "framework/pmt_helpers.h"
#include "framework/system_metadata.h"
#include "metrics/data_element.h"
#include "metrics/metric.h"
#include "plugins/core/instance_check.h"
#include "plugins/core/platform_controller/pch_feature_tables.h"
#include "runtime/data_handle.h"
#include "runtime/descriptions.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"
#include "runtime/quantity.h"
#include "runtime/tokenizer.h"

namespace {

struct ResOccCapability {
    const char* description;
    const char* tag;
};
// By metric id; the feature names, container tags and state names are those of
// resOccTelemTable().
const ResOccCapability kCapabilities[] = {
    {"Residency in D3 State", "RES-D3"},
    {"Residency in D0i3 State", "RES-D0i3"},
    {"Residency in Power Gated State", "RES-PMC-PG"},
    {"Occurrences in D3 State", "OCC-D3"},
    {"Occurrences in D0i3 State", "OCC-D0i3"},
};

// The delta in timestamp ticks, in single precision as the counters' scale is; a product that
// is negative or not a number is 0, one beyond 64 bits the largest tick count.
uint64_t ticksOfScaledDelta(uint64_t delta, float scale) {
    const float ticks = static_cast<float>(delta) * scale;
    if (!(ticks > 0.0f)) {
        return 0;
    }
    return ticks >= 18446744073709551615.0f ? ~uint64_t{0} : static_cast<uint64_t>(ticks);
}



}  // namespace

// ---------------------------------------------------------------------------------------
// The plug-in's slots

ResOccTelem::ResOccTelem() : MetricPlugin("aa078e00-2133-11e7-9598-0800200c9a66") {
    setTakesUnreadWords();
    const auto& texts = resOccTelemTable();
    for (std::size_t id = 0; id < texts.size(); ++id) {
        addCapability(new pwr::MetricPluginCapability(texts[id].featureName, kCapabilities[id].description,
                                                      kCapabilities[id].tag, static_cast<uint8_t>(id)));
    }
}

ResOccTelem::~ResOccTelem() = default;

void ResOccTelem::beginRun_i(pwr::RunPhase) {
    m_impl.reset();
}

ResOccTelem::Impl& ResOccTelem::impl_() {
    if (m_impl == nullptr) {
        m_impl = std::make_unique<Impl>(getSID());
    }
    return *m_impl;
}

Plugin::ResetReturnCode ResOccTelem::reset(ResetReason reason, uint64_t timestamp, const pwr::SystemMetadata&) {
    impl_().reset(static_cast<uint8_t>(reason), timestamp);
    return 0;
}

int ResOccTelem::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    return instanceOrWarn(m_impl.get(), "ResOccTelem::initReports") ? m_impl->initReports(system) : 1;
}

int ResOccTelem::finalizeReports() {
    return instanceOrWarn(m_impl.get(), "ResOccTelem::finalizeReports") ? m_impl->finalizeReports() : 1;
}

int ResOccTelem::process(const pwr::SystemMetadata&, const pv_driver_msg* message) {
    return instanceOrWarn(m_impl.get(), "ResOccTelem::process") ? m_impl->process(message) : 1;
}

int ResOccTelem::processMetadata(const pwr::Metadata* metadata) {
    impl_().processMetadata(metadata);
    return 0;
}

int ResOccTelem::initializeCollection(std::vector<pwr::InputMsg*>&, std::vector<pwr::Metadata*>& metadata,
                                      const std::string& featureName, const pwr::OptionPairs& options,
                                      const pwr::SystemMetadata&) {
    return impl_().initializeCollection(metadata, featureName, options);
}

PVDynamicHelpType ResOccTelem::getDynamicHelpDisplayType(const std::string&, const pwr::OptionPairs&,
                                                         const pwr::SystemMetadata&) {
    impl_();
    return PV_DYNAMIC_HELP_NO_MESSAGES;
}

// ---------------------------------------------------------------------------------------
// The implementation

ResOccTelem::Impl::Impl(int sid) : m_sid(sid) {}
ResOccTelem::Impl::~Impl() = default;

uint64_t ResOccTelem::Impl::delta(uint64_t previous, uint64_t current, uint64_t mask) {
    // No mask: the counters' whole 64 bits.
    const uint64_t top = mask != 0 ? mask : UINT64_MAX;
    return current >= previous ? current - previous : current + (top - previous) + 1;
}

int ResOccTelem::Impl::initializeCollection(std::vector<pwr::Metadata*>& metadata, const std::string& featureName,
                                            const pwr::OptionPairs& options) {
    if (m_featureInitialized) {
        // The two the user asked for: not every one of the plug-in's features is offered on
        // every platform.
        PW_ERROR("ERROR: Only one of the following metrics can be collected at a time due to hardware limitations: "
                 "%s, %s.\n",
                 m_initializedFeature.c_str(), featureName.c_str());
        return 1;
    }
    const auto& texts = resOccTelemTable();
    int metricId = -1;
    for (std::size_t id = 0; id < texts.size(); ++id) {
        if (featureName == texts[id].featureName) {
            metricId = static_cast<int>(id);
        }
    }
    if (metricId < 0) {
        PW_WARNING("WARNING: Got unknown switch(%s) for telemetry metric plugin.\n", featureName.c_str());
        return 1;
    }
    m_featureInitialized = true;
    m_initializedFeature = featureName;
    for (const auto& [key, value] : options) {
        PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << key << " => " << value << std::endl;
        auto* record = new pwr::MetricMetadata(m_sid, metricId);
        record->addValue(key, value);
        metadata.push_back(record);
    }
    return 0;
}

int ResOccTelem::Impl::processMetadata(const pwr::Metadata* metadata) {
    if (metadata == nullptr) {
        return 0;
    }
    if (metadata->getType() == pwr::Metadata::MSG_METADATA) {
        int index = 0;
        for (const pwr::OperationMetadata* operation : static_cast<const pwr::MsgMetadata*>(metadata)->getMetaValues()) {
            const std::vector<std::string> parts = pwr::Tokenizer(operation->getName(), "_").get_all_tokens();
            // A name without a second part names its component whole.
            m_componentNames[index] = parts.size() >= 2 ? parts[1] : operation->getName();
            PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << "value(" << index << ") = " << m_componentNames[index] << std::endl;
            ++index;
        }
        return 0;
    }
    if (metadata->getType() != pwr::Metadata::METRIC_METADATA) {
        return 0;
    }
    const auto* record = static_cast<const pwr::MetricMetadata*>(metadata);
    m_metricId = record->getMetricID();
    PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << "metricID" << m_metricId << std::endl;
    for (const auto& [key, value] : record->getValues()) {
        PW_INFO("INFO: Key %s Value %s\n", key.c_str(), value.c_str());
        if (key.find("CALC-SCALE") != std::string::npos) {
            m_scale = pwr::stringToNumber<float>(value);
        } else if (key.find("CALC-MASK") != std::string::npos) {
            m_mask = pwr::stringToNumber<uint64_t>(value);
        }
    }
    return 0;
}

int ResOccTelem::Impl::initReports(const pwr::SystemMetadata& system) {
    const auto& texts = resOccTelemTable();
    if (!m_componentNames.empty() && m_metric == nullptr && m_metricId >= 0 &&
        m_metricId < static_cast<int>(texts.size())) {
        const ResOccTelemTexts& row = texts[static_cast<std::size_t>(m_metricId)];
        const std::string stateName = row.stateName;
        const std::string feature = pwr::getUpperCaseString(row.featureName);
        if (isResidency()) {
            m_metric = std::make_unique<pwr::Metric>("PMC " + stateName + " State", pwr::Metric::SampledResidency,
                                                     row.containerTag, feature, system, pwr::Quantity::time());
            m_metric->setPreMetricTextInfo(
                "NOTE: This counts new state entries during collection. it is possible to see 100% residency in "
                "state but see 0 occurrences because the component remained in the same state.");
        } else {
            const pwr::Quantity* occurrences =
                pwr::Quantity::create(pwr::QuantityType::Count, "Occurrence", "Entry Count", nullptr, 1.0);
            m_metric = std::make_unique<pwr::Metric>("PMC " + stateName + " State Entry", pwr::Metric::SampledDelta,
                                                     row.containerTag, feature, system, occurrences);
        }
        for (const auto& entry : m_componentNames) {
            m_entities.push_back(pwr::EntityHandle::create(entry.second, "", pwr::EntityHandle::getSystemHandle()));
        }
        m_metric->setEntityGroupInfo(pwr::FieldDescription("Component", ""));
        m_metric->setDescriptorGroupInfo(pwr::FieldDescription("State", ""));
        m_element = std::make_unique<pwr::DataElement>(
            m_entities.front(), pwr::DataDescriptor::create(pwr::DataDescriptorBuilder(stateName, "")));
        m_current.assign(m_entities.size(), 0);
        m_currentRead.assign(m_entities.size(), 0);
        m_throughTop.assign(m_entities.size(), pwr::CounterThroughTop{});
        m_baselineOnly.assign(m_entities.size(), 0);
        m_reset.assign(m_entities.size(), 0);
        m_firstHeld.assign(m_entities.size(), 0);
        m_waiting.setComponents(m_entities.size());
        const auto& texts = resOccTelemTable();
        if (m_metricId >= 0 && m_metricId < static_cast<int>(texts.size())) {
            m_unread.setFeature(texts[static_cast<std::size_t>(m_metricId)].featureName);
            m_resets.setFeature(texts[static_cast<std::size_t>(m_metricId)].featureName);
        }
        m_afterGap.assign(m_entities.size(), 0);
        m_given.assign(m_entities.size(), 0);
    }
    if (m_scale != 0.0f) {
        m_scale = system.pvaClockFreqMHz / m_scale;
    }
    m_ticksPerMs = static_cast<double>(system.pvaClockFreqMHz) * 1000.0;
    return 0;
}

// A counter not read now leaves its component's time up to this sample not measured, and its
// next reading is only the new baseline (the container takes it as such, whatever it holds).
// Before the component's first residency there is nothing to leave out: that residency then
// gives its interval. An interval that holds a sleep is given as any other: the container takes
// it as a new baseline.
int ResOccTelem::Impl::processResidency(uint64_t timestamp, uint64_t duration) {
    for (std::size_t i = 0; i < m_entities.size(); ++i) {
        if (i < m_reset.size() && m_reset[i] != 0) {
            // Reset: the component's interval is not measured, and this reading is its new
            // baseline (before its first residency, the next one gives its interval).
            if (m_given[i] != 0) {
                m_element->setEntity(m_entities[i]);
                m_metric->setBaseline(timestamp, *m_element);
            } else {
                m_afterGap[i] = 1;
            }
            continue;
        }
        if (m_currentRead[i] == 0 && m_given[i] != 0) {
            m_metric->setNotMeasured(timestamp, m_entities[i]);
            continue;
        }
        if (!intervalRead(i) && (m_currentRead[i] == 0 || m_given[i] == 0)) {
            m_afterGap[i] = 1;
            continue;
        }
        const bool baseline = !intervalRead(i);
        const uint64_t fed = !baseline && (m_firstDelta || m_afterGap[i] != 0) ? duration : 0;
        m_afterGap[i] = 0;
        uint64_t value = baseline ? 0 : ticksOfScaledDelta(delta(m_previous[i], m_current[i], m_mask), m_scale);
        PW_DEBUG("DEBUG: residency delta=%llu (%f) \n", static_cast<unsigned long long>(value),
                 static_cast<double>(m_scale));
        m_element->setEntity(m_entities[i]);
        if (value > duration) {
            PW_WARNING("WARNING: Residency of D3-state = %llu TSC ticks, but actual sample duration = %llu TSC ticks.\n",
                       static_cast<unsigned long long>(value), static_cast<unsigned long long>(duration));
            value = duration;
        }
        if (m_element->setValue(value) != 0) {
            PW_WARNING("WARNING: Residency metric plugin couldn't set value for data element at TSC %llu!\n",
                       static_cast<unsigned long long>(timestamp));
            return 1;
        }
        if (m_metric->setData(timestamp, *m_element, fed) != 0) {
            PW_WARNING("WARNING: Residency metric plugin couldn't set data for %s at TSC %llu!\n",
                       m_metric->getName().c_str(), static_cast<unsigned long long>(timestamp));
            return 1;
        }
        m_given[i] = 1;
    }
    return 0;
}

int ResOccTelem::Impl::feedOccurrences(uint64_t timestamp, uint64_t duration, std::size_t i, uint64_t increase) {
    PW_DEBUG("DEBUG: occ delta=%llu \n", static_cast<unsigned long long>(increase));
    m_element->setEntity(m_entities[i]);
    if (m_element->setValue(increase) != 0) {
        PW_WARNING("WARNING: Occurrences metric plugin couldn't set value for data element at TSC %llu!\n",
                   static_cast<unsigned long long>(timestamp));
        return 1;
    }
    if (m_metric->setData(timestamp, *m_element, duration) != 0) {
        PW_WARNING("WARNING: Occurrences metric plugin couldn't set data for %s at TSC %llu!\n",
                   m_metric->getName().c_str(), static_cast<unsigned long long>(timestamp));
        return 1;
    }
    return 0;
}

int ResOccTelem::Impl::giveUpWait() {
    for (std::size_t i = 0; i < m_throughTop.size(); ++i) {
        if (m_throughTop[i].held()) {
            m_waiting.tell(i, false, 0);
            m_throughTop[i].clear();
            // Its next reading is only a new reference.
            m_baselineOnly[i] = 0;
        }
    }
    m_anyHeld = false;
    return m_waiting.flush([this](uint64_t timestamp, uint64_t duration, std::size_t i, uint64_t increase, bool baseline) {
        return baseline ? rebaseOccurrence(timestamp, i) : feedOccurrences(timestamp, duration, i, increase);
    });
}

// While a counter is held at all ones the sample waits (HeldSampleFeeds): the held counter's
// part of it is told by the reading that ends the hold.
int ResOccTelem::Impl::processOccurrences(uint64_t timestamp) {
    const uint64_t duration = m_resetMark != 0 ? timestamp - m_resetMark : 0;
    if (m_anyHeld && m_waiting.full() && giveUpWait() != 0) {
        return 1;
    }
    if (m_anyHeld) {
        const std::size_t row = m_waiting.append(timestamp, duration);
        for (std::size_t i = 0; i < m_entities.size(); ++i) {
            if (m_throughTop[i].held()) {
                m_waiting.set(row, i, m_firstHeld[i] != 0 ? pwr::HeldSampleFeeds::kClimb : pwr::HeldSampleFeeds::kAtTop);
            } else if (i < m_reset.size() && m_reset[i] != 0) {
                m_waiting.set(row, i, pwr::HeldSampleFeeds::kBaseline);
            } else if (intervalRead(i)) {
                m_waiting.set(row, i, pwr::HeldSampleFeeds::kFeed, delta(m_previous[i], m_current[i], m_mask));
            }
        }
        return 0;
    }
    for (std::size_t i = 0; i < m_entities.size(); ++i) {
        if (i < m_reset.size() && m_reset[i] != 0) {
            if (rebaseOccurrence(timestamp, i) != 0) {
                return 1;
            }
            continue;
        }
        if (intervalRead(i) && feedOccurrences(timestamp, duration, i, delta(m_previous[i], m_current[i], m_mask)) != 0) {
            return 1;
        }
    }
    return 0;
}

int ResOccTelem::Impl::rebaseOccurrences(uint64_t timestamp) {
    // The sample at a resume counts nothing, but the next interval counts from it: the
    // container takes it as each entity's new baseline. While samples wait for a counter held
    // at its top, the baseline waits behind them, so that the container meets them in order.
    if (m_anyHeld) {
        const std::size_t row = m_waiting.append(timestamp, 0);
        for (std::size_t i = 0; i < m_entities.size(); ++i) {
            m_waiting.set(row, i, pwr::HeldSampleFeeds::kBaseline);
        }
        return 0;
    }
    for (std::size_t i = 0; i < m_entities.size(); ++i) {
        if (rebaseOccurrence(timestamp, i) != 0) {
            return 1;
        }
    }
    return 0;
}

int ResOccTelem::Impl::rebaseOccurrence(uint64_t timestamp, std::size_t i) {
    m_element->setEntity(m_entities[i]);
    if (m_metric->setBaseline(timestamp, *m_element) != 0) {
        PW_WARNING("WARNING: Occurrences metric plugin couldn't set a baseline for %s at TSC %llu!\n",
                   m_metric->getName().c_str(), static_cast<unsigned long long>(timestamp));
        return 1;
    }
    return 0;
}

int ResOccTelem::Impl::process(const pv_driver_msg* message) {
    if (message == nullptr) {
        return 0;
    }
    if (message->metric_id != m_metricId) {
        PW_WARNING("WARNING: Expected metric ID of %d, got %d!\n", m_metricId, static_cast<int>(message->metric_id));
        return 1;
    }
    if (m_metric == nullptr) {
        return 0;
    }
    // One 64-bit counter per component; a shorter sample changes nothing.
    const std::size_t count = m_entities.size();
    if (message->payload == nullptr || message->payload_len / 8u < count) {
        PW_WARNING("WARNING: ResOccTelem::process: a sample of %u bytes at TSC %llu holds fewer than %zu counters\n",
                   static_cast<unsigned>(message->payload_len), static_cast<unsigned long long>(message->tsc), count);
        return 1;
    }
    std::memcpy(m_current.data(), message->payload, count * sizeof(uint64_t));
    // A counter reading all ones gives nothing to the intervals it ends or begins: its next
    // reading is only a new reference. An occurrence counter's all ones may be its top: it is
    // held until its next reading tells (one that continues the last value read counts across
    // the wrap; any other is only a new reference), and the samples meanwhile wait for it.
    const bool occurrences = !isResidency();
    const uint64_t range = m_mask != 0 ? m_mask : UINT64_MAX;
    const uint8_t reason = m_pendingReset.take(message->tsc);
    const bool dropped = reason == 1 || reason == 2;
    // The entries of this sample's interval are counted only in a sample of the working state
    // after one taken: a sleep's samples, and the first after it, are only baselines.
    const bool measured = !m_previous.empty() && !dropped && reason != 0;
    bool anyHeld = false;
    // A counter read on both ends that stepped back further than it can count in the interval
    // (its clock known for residencies, a wrap within half its range for occurrences) was reset.
    const pwr::CounterWidth width(pwr::CounterWidth::widthOfMask(m_mask),
                                  occurrences ? 0.0 : static_cast<double>(m_scale));
    for (std::size_t i = 0; i < count; ++i) {
        m_currentRead[i] = !pwr::readsAllOnes(m_current[i]) ? 1 : 0;
        m_baselineOnly[i] = 0;
        m_reset[i] = !m_previous.empty() && !dropped && m_currentRead[i] != 0 && m_previousRead[i] != 0 &&
                             !m_throughTop[i].held() &&
                             width.stepsBackReset(m_current[i], m_previous[i], message->tsc - m_previousTimestamp)
                         ? 1
                         : 0;
        if (m_reset[i] != 0) {
            const auto name = m_componentNames.find(static_cast<int>(i));
            m_resets.sayReset(
                i, [&] { return "counter of " + (name != m_componentNames.end() ? name->second : std::string("?")); },
                m_previous[i], m_current[i], message->tsc - m_previousTimestamp, m_ticksPerMs);
        }
        if (occurrences) {
            const bool haveLast = !m_previous.empty() && m_previousRead[i] != 0;
            using Reading = pwr::CounterThroughTop::Reading;
            const uint64_t last = haveLast ? m_previous[i] & range : 0;
            const bool heldBefore = m_throughTop[i].held();
            const Reading reading =
                m_throughTop[i].take(m_currentRead[i] == 0, m_current[i] & range, last, haveLast, range, measured);
            m_firstHeld[i] = reading == Reading::kHeld && !heldBefore ? 1 : 0;
            if (reading == Reading::kHeld) {
                m_current[i] = m_previous[i];
                m_baselineOnly[i] = 1;
                anyHeld = true;
                continue;
            }
            if (reading == Reading::kAcrossTop) {
                // Its climb to the top goes to the sample that first read all ones, where that
                // interval was measured; its advance from the top to this interval, where it
                // is measured (else this reading is only the next one's reference).
                m_waiting.tell(i, true, (range - last) & range);
                if (measured) {
                    m_previous[i] = range;
                }
            }
            if (reading == Reading::kAfterUnread) {
                m_waiting.tell(i, false, 0);
                m_currentRead[i] = 0;
                m_baselineOnly[i] = 1;
                // The entries since its last value given were not counted: the container learns
                // that time was not measured, and this reading is its new baseline, as at a reset.
                m_reset[i] = measured ? 1 : 0;
            }
        }
        if (m_currentRead[i] == 0 && !m_unread.said(i) && !m_unread.feature().empty()) {
            const auto name = m_componentNames.find(static_cast<int>(i));
            m_unread.say(i, [&] {
                return "counter of " + (name != m_componentNames.end() ? name->second : std::string("?"));
            });
        }
    }
    m_anyHeld = anyHeld;
    if (!anyHeld && m_waiting.waiting() &&
        m_waiting.flush([this](uint64_t timestamp, uint64_t duration, std::size_t i, uint64_t increase, bool baseline) {
            return baseline ? rebaseOccurrence(timestamp, i) : feedOccurrences(timestamp, duration, i, increase);
        }) != 0) {
        return 1;
    }
    if (!m_previous.empty() && !dropped) {
        const uint64_t timestamp = message->tsc;
        const int result = isResidency() ? processResidency(timestamp, timestamp - m_previousTimestamp)
                                         : (reason != 0 ? processOccurrences(timestamp) : rebaseOccurrences(timestamp));
        if (result != 0) {
            return result;
        }
        m_resetMark = 0;
    }
    if (!m_previous.empty()) {
        m_firstDelta = false;
    }
    m_previous = m_current;
    m_previousRead = m_currentRead;
    for (std::size_t i = 0; i < count; ++i) {
        // Held at its top, or read after an all ones that was no reading: counted nothing, and
        // its value is the next interval's reference.
        m_previousRead[i] = m_previousRead[i] != 0 || m_baselineOnly[i] != 0 ? 1 : 0;
    }
    if (!dropped) {
        m_previousTimestamp = message->tsc;
        if (reason == 0) {
            m_resetMark = message->tsc;
        }
    }
    return 0;
}

int ResOccTelem::Impl::finalizeReports() {
    // A counter still at all ones when the run ends was never continued: no reading.
    for (std::size_t i = 0; i < m_throughTop.size(); ++i) {
        if (m_throughTop[i].held() && !m_unread.said(i) && !m_unread.feature().empty()) {
            const auto name = m_componentNames.find(static_cast<int>(i));
            m_unread.say(i, [&] {
                return "counter of " + (name != m_componentNames.end() ? name->second : std::string("?"));
            });
        }
    }
    if (m_metric != nullptr && m_waiting.waiting() && giveUpWait() != 0) {
        return 1;
    }
    if (m_metric == nullptr || m_metric->isEmpty()) {
        return 0;
    }
    if (m_metric->finalize() != 0) {
        PW_WARNING("WARNING: telemetry metric plugin %s could not finalize the Container\n", m_metric->getName().c_str());
        return 1;
    }
    return 0;
}
