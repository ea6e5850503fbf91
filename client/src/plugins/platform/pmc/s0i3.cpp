#include "plugins/platform/pmc/s0i3.h"

#include <cstring>

#include "framework/driver_interface.h"
#include "framework/plugin_capability.h"
#include "framework/plugin_environment.h"
#include "framework/pmt_helpers.h"
#include "framework/set_up_reading.h"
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

const std::string kFeature = "s0i3-sstate";



// A warning written whatever the verbosity.
void warnAlways(const char* text) {
    if (g_pluginEnvironment != nullptr) {
        if (pwr::Logger* logger = g_pluginEnvironment->getDebugLogger()) {
            logger->log(PW_LOG_LEVEL_FATAL, text);
        }
    }
}

}  // namespace

const std::map<std::string, std::string> S0i3::s_stateDescriptions = {
    {"PCS-S0i3", "PCS ready to enter s0i3 while IOSS not ready to enter s0i3"},
    {"SOC-S0i3", "SOC in s0i3 from PUNIT view (includes entry and exit latency)"},
    {"S0i3-Total", "SOC in s0i3 (does not include entry and exit latency)"},
};

S0i3::S0i3() : SingleCapabilityPlugin(kS0i3Uuid, "S0i3") {
    auto capability = std::make_unique<pwr::MetricPluginCapability>(
        kFeature, "Measure S0i3 residencies (Telemetry)", "S0I3-SSTATE", 0);
    capability->addGroupName("sstate");
    capability->addGroupName("sys");
    addCapability(capability.release());
}

std::unique_ptr<SingleCapabilityImpl> S0i3::makeImpl(int pluginSid) {
    return std::make_unique<Impl>(pluginSid);
}

S0i3::Impl::~Impl() {
    delete m_residency;
    delete m_entries;
    delete m_residencyElement;
    delete m_entryElement;
}

int S0i3::Impl::processMetadata(const pwr::Metadata* metadata) {
    if (metadata->getType() == pwr::Metadata::MSG_METADATA) {
        int i = 0;
        for (const pwr::OperationMetadata* operation :
             static_cast<const pwr::MsgMetadata&>(*metadata).getMetaValues()) {
            const pwr::Tokenizer tokens(operation != nullptr ? operation->getName() : std::string(), "_");
            // An operation without a counter name is named empty: initReports refuses it.
            m_counterNames[i] = tokens.get_all_tokens().size() >= 2 ? tokens.get_all_tokens()[1] : "";
            PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << ", value(" << i << ") = " << m_counterNames[i] << std::endl;
            ++i;
        }
    } else if (metadata->getType() == pwr::Metadata::METRIC_METADATA) {
        for (const auto& [key, value] : static_cast<const pwr::MetricMetadata&>(*metadata).getValues()) {
            PW_INFO("INFO: Key %s Value %s\n", key.c_str(), value.c_str());
            const bool number =
                pwr::StringOps::contains(key, "CALC-SCALE") || pwr::StringOps::contains(key, "CALC-MASK");
            if (number && !pwr::readStoredConstant(key, value, storedValueFault())) {
                continue;
            }
            if (pwr::StringOps::contains(key, "CALC-SCALE")) {
                m_scale = pwr::stringToNumber<float>(value);
            } else if (pwr::StringOps::contains(key, "CALC-MASK")) {
                m_counterMask = pwr::stringToNumber<uint64_t>(value);
            }
        }
    }
    return 0;
}

int S0i3::Impl::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    if (m_residency != nullptr) {
        return 0;
    }
    // With a rate, so that the entry table gives the entries per second beside their total.
    const pwr::Quantity* perSecond =
        pwr::Quantity::create(pwr::QuantityType::Rate, "Occurrence Rate", "Entry Count/sec", nullptr, 1.0);
    const pwr::Quantity* occurrence =
        pwr::Quantity::create(pwr::QuantityType::Count, "Occurrence", "Entry Count", perSecond, 1.0);
    m_residency = new pwr::Metric("System S0i3 State", pwr::Metric::SampledResidency, "RESIDENCY-S0i3",
                                  pwr::getUpperCaseString(kFeature), system, pwr::Quantity::time());
    m_entries = new pwr::Metric("System S0i3 State Entry", pwr::Metric::SampledDelta, "OCCURRENCES-S0i3",
                                pwr::getUpperCaseString(kFeature), system, occurrence);
    const pwr::Attribute* description =
        pwr::Attribute::create("Description", nullptr, pwr::AttributeType::Custom);
    pwr::FieldDescription stateColumn("State", "");
    stateColumn.addAttribute(description);
    m_residency->setDescriptorGroupInfo(stateColumn);
    m_entries->setDescriptorGroupInfo(stateColumn);
    if (!m_counterNames.empty()) {
        const pwr::EntityHandle* entity = pwr::EntityHandle::create("", pwr::EntityHandle::getSystemHandle());
        for (const auto& [index, name] : m_counterNames) {
            const pwr::Tokenizer parts(name, "-");
            const std::vector<std::string>& tokens = parts.get_all_tokens();
            if (tokens.size() != 3) {
                PW_WARNING(
                    "WARNING: Error reading the state names (descriptors) from the s0i3 init reports \n ");
                return 1;
            }
            if (m_counters.count(index) != 0) {
                continue;
            }
            const std::string state = tokens[1] + "-" + tokens[2];
            const auto text = S0i3::s_stateDescriptions.find(state);
            pwr::DataDescriptorBuilder builder(state, "");
            builder.addAttributeValue(
                description,
                pwr::Data(text == S0i3::s_stateDescriptions.end() ? std::string() : text->second));
            m_counters[index] = Counter{tokens[0], pwr::DataDescriptor::create(builder)};
        }
        m_residencyElement = new pwr::DataElement(entity, nullptr);
        m_entryElement = new pwr::DataElement(entity, nullptr);
    }
    if (m_scale != 0) {
        m_scale = system.pvaClockFreqMHz / m_scale;
    }
    const unsigned width = pwr::CounterWidth::widthOfMask(m_counterMask);
    m_width = pwr::CounterWidth(width, static_cast<double>(m_scale));
    m_entryWidth = pwr::CounterWidth(pwr::CounterWidth::widthOfMask(m_counterMask), 0.0);
    m_ticksPerMs = static_cast<double>(system.pvaClockFreqMHz) * 1000.0;
    return 0;
}

int S0i3::Impl::recordDeltas(uint64_t t, uint64_t duration, uint64_t sinceReset) {
    // Residency counters that may have passed their whole range measure nothing of the
    // interval: this sample is their new baseline. The entry counter counts on.
    const bool outrun = !m_width.measures(duration);
    // A counter that steps back further than a wrap in the interval explains was reset: a
    // residency counter by the counts its clock gives the interval, an entry counter (no
    // clock) by a step back of more than half its range. A reset residency counter leaves the
    // residencies' interval unmeasured (the states share it); a reset entry counter its own.
    const auto wasReset = [&](std::size_t j, const Counter& counter) {
        return counter.kind == "RES" ? m_width.stepsBackReset(m_current[j], m_previous[j], duration)
                                     : m_entryWidth.isReset(m_current[j], m_previous[j], duration);
    };
    const auto sayReset = [&](std::size_t j) {
        m_outrun.sayReset(j, [&] { return "counter " + m_counterNames[static_cast<int>(j)]; }, m_previous[j],
                          m_current[j], duration, m_ticksPerMs);
    };
    bool residencyReset = false;
    for (std::size_t j = 0; j < m_current.size(); ++j) {
        const Counter* counter = j < m_counterAt.size() ? m_counterAt[j] : nullptr;
        if (counter != nullptr && counter->kind == "RES" && !pwr::readsAllOnes(m_current[j]) &&
            !pwr::readsAllOnes(m_previous[j]) && wasReset(j, *counter)) {
            sayReset(j);
            residencyReset = true;
        }
    }
    bool rebased = false;
    for (std::size_t j = 0; j < m_current.size(); ++j) {
        const Counter* counter = j < m_counterAt.size() ? m_counterAt[j] : nullptr;
        // A counter that has not read yet (all ones since the start) is left out; its first
        // reading is only its baseline.
        if (counter == nullptr || pwr::readsAllOnes(m_current[j]) || pwr::readsAllOnes(m_previous[j])) {
            continue;
        }
        const uint64_t delta = m_width.delta(m_current[j], m_previous[j]);
        if (counter->kind == "RES" && (outrun || residencyReset)) {
            if (!residencyReset) {
                m_outrun.say(0, m_width, [] { return std::string("residency counter of each state"); }, duration,
                             m_ticksPerMs);
            }
            if (!rebased) {
                rebased = true;
                m_residencyElement->setDescriptor(counter->state);
                m_residency->setBaselineFromStart(t, *m_residencyElement);
            }
        } else if (counter->kind == "RES") {
            uint64_t r = pwr::scaledTicksSingle(delta, m_scale);
            PW_DEBUG("DEBUG: residency delta=%llu (%f) \n", static_cast<unsigned long long>(r),
                     static_cast<double>(m_scale));
            m_residencyElement->setDescriptor(counter->state);
            if (r > duration) {
                PW_WARNING(
                    "WARNING: Residency of s0i3-state = %llu TSC ticks, but actual sample duration = %llu "
                    "TSC "
                    "ticks.\n",
                    static_cast<unsigned long long>(r), static_cast<unsigned long long>(duration));
                r = duration;
            }
            // After a sample left out this one is only the residencies' new baseline: the
            // container takes it as such, whatever it holds.
            if (m_residencyElement->setValue(m_afterGap ? uint64_t{0} : r) != 0) {
                PW_WARNING(
                    "WARNING: S0i3 metric plugin couldn't set value for Residency Data Element at TSC "
                    "%llu!\n",
                    static_cast<unsigned long long>(t));
                return 1;
            }
            if (m_residency->setData(t, *m_residencyElement, m_firstDelta && !m_afterGap ? duration : 0) != 0) {
                PW_WARNING("WARNING: S0i3 metric plugin couldn't set data at TSC %llu!\n",
                           static_cast<unsigned long long>(t));
                return 1;
            }
        } else if (counter->kind == "OCC" && wasReset(j, *counter)) {
            sayReset(j);
            m_entryElement->setDescriptor(counter->state);
            m_entries->setBaseline(t, *m_entryElement);
        } else if (counter->kind == "OCC") {
            PW_DEBUG("DEBUG: Occurrences delta=%llu (%f) \n", static_cast<unsigned long long>(delta),
                     static_cast<double>(m_scale));
            m_entryElement->setDescriptor(counter->state);
            if (m_entryElement->setValue(delta) != 0) {
                PW_WARNING(
                    "WARNING: S0i3 metric plugin couldn't set value for OCC Data Element at TSC %llu!\n",
                    static_cast<unsigned long long>(t));
                return 1;
            }
            if (m_entries->setData(t, *m_entryElement, sinceReset) != 0) {
                PW_WARNING("WARNING: S0i3 metric plugin couldn't set data at TSC %llu!\n",
                           static_cast<unsigned long long>(t));
                return 1;
            }
        }
    }
    return 0;
}

void S0i3::Impl::keepReadings() {
    // m_current holds the replaced values: a counter that read all ones now keeps its last
    // reading, so that its next delta runs from there.
    for (std::size_t j = 0; j < m_previous.size() && j < m_current.size(); ++j) {
        if (pwr::readsAllOnes(m_previous[j]) && !pwr::readsAllOnes(m_current[j])) {
            m_previous[j] = m_current[j];
        }
    }
}

int S0i3::Impl::process(const pwr::SystemMetadata&, const pv_driver_msg* message) {
    if (message == nullptr) {
        return 0;
    }
    const uint64_t t = message->tsc;
    const std::size_t n = message->payload != nullptr ? message->payload_len / sizeof(uint64_t) : 0;
    const uint8_t reason = pendingReset().take(t);
    if (m_residencyElement == nullptr) {
        return 0;  // no counter was named: nothing to record under
    }
    if (!m_previous.empty() && n != m_previous.size()) {
        PW_WARNING("WARNING: s0i3-sstate sample at TSC %llu holds %zu counters, %zu expected; ignored\n",
                   static_cast<unsigned long long>(t), n, m_previous.size());
        return 1;
    }
    if (m_counterAt.empty()) {
        for (const auto& [index, counter] : m_counters) {
            if (index >= 0) {
                m_counterAt.resize(std::max(m_counterAt.size(), static_cast<std::size_t>(index) + 1),
                                   nullptr);
                m_counterAt[static_cast<std::size_t>(index)] = &counter;
            }
        }
    }
    m_current.resize(n);
    if (n != 0) {
        std::memcpy(m_current.data(), message->payload, n * sizeof(uint64_t));
    }
    bool usable = reason != 1 && reason != 2;
    bool invalid = false;
    m_hasRead.resize(n, 0);
    for (std::size_t j = 0; j < n; ++j) {
        const bool unread = pwr::readsAllOnes(m_current[j]);
        const Counter* counter = j < m_counterAt.size() ? m_counterAt[j] : nullptr;
        // A counter that reads all ones was not read either (said once).
        if (unread && counter != nullptr) {
            m_unread.say(j, [&] { return "counter " + m_counterNames[static_cast<int>(j)]; });
        }
        // A residency counter that read before and reads all ones now leaves the residencies'
        // sample out; one that has never read (a counter the machine lacks) is left out alone,
        // the others measured. An entry counter that reads all ones loses no residency: its
        // count goes on from its last reading (keepReadings).
        invalid = invalid || m_current[j] == kInvalidValue ||
                  (unread && m_hasRead[j] != 0 && counter != nullptr && counter->kind == "RES");
        if (!unread) {
            m_hasRead[j] = 1;
        }
    }
    if (invalid && usable && m_recorded) {
        // The sample is left out: the residencies' time up to it is not measured, and the
        // next sample read is only their new baseline.
        m_residency->setNotMeasured(t, m_residencyElement->getEntity());
        m_afterGap = true;
    }
    usable = usable && !invalid;
    bool recorded = false;
    if (m_previous.empty()) {
        if (!invalid) {
            m_previous = m_current;
        }
    } else {
        if (usable) {
            const uint64_t duration = t - m_previousTsc;
            const uint64_t sinceReset = m_reason0Tsc != 0 ? t - m_reason0Tsc : 0;
            for (std::size_t j = 0; j < n && !invalid; ++j) {
                invalid = m_current[j] == 0 && m_previous[j] != 0 && !pwr::readsAllOnes(m_previous[j]);
            }
            if (invalid) {
                PW_WARNING("WARNING: Invalid \"s0i3-sstate\" sample found at TSC %llu, discarding!\n",
                           static_cast<unsigned long long>(t));
            } else if (recordDeltas(t, duration, sinceReset) != 0) {
                return 1;
            } else {
                recorded = true;
                m_recorded = true;
                m_afterGap = false;
            }
            m_reason0Tsc = 0;
        }
        // The containers measure an interval from their previous data only once they hold
        // some: until a sample is recorded, each sample hands its own duration.
        m_firstDelta = m_firstDelta && !recorded;
        if (!invalid) {
            m_previous.swap(m_current);
            keepReadings();
        }
    }
    if (reason != 1 && reason != 2) {
        if (reason == 0) {
            m_reason0Tsc = t;
        }
        // An invalid sample measures nothing: the next one's interval runs from the last valid one.
        if (!invalid) {
            m_previousTsc = t;
        }
    }
    return 0;
}

int S0i3::Impl::finalizeReports() {
    if (m_residency != nullptr) {
        if (m_residency->isEmpty()) {
            if (m_unread.count() == 0) {
                warnAlways(
                    "WARNING: Did not receive any valid s0i3-sstate residency data -- residency results will "
                    "be empty\n");
            }
        } else if (m_residency->finalize() != 0) {
            PW_WARNING("WARNING: S0i3 metric plugin could not finalize the Residency Container\n");
            return 1;
        }
    }
    if (m_entries != nullptr) {
        if (m_entries->isEmpty()) {
            // A counter said to read all ones explains the empty table already.
            if (m_unread.count() == 0) {
                warnAlways(
                    "WARNING: Did not receive any valid s0i3-sstate entry count data -- entry count results "
                    "will be empty\n");
            }
            return 0;
        }
        if (m_entries->finalize() != 0) {
            PW_WARNING("WARNING: S0i3 metric plugin could not finalize the Occurence Container\n");
            return 1;
        }
    }
    return 0;
}
