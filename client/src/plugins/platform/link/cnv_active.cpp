// cnv-active: the activity counters of the connectivity components, as residencies.
#include <cstring>
#include <limits>

#include "framework/driver_interface.h"
#include "framework/plugin_environment.h"
#include "framework/pmt_helpers.h"
#include "framework/system_metadata.h"
#include "metrics/data_element.h"
#include "metrics/metric.h"
#include "plugins/platform/link/cnv_impl.h"
#include "runtime/data_handle.h"
#include "runtime/descriptions.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"
#include "runtime/quantity.h"

CNV::ActiveImpl::~ActiveImpl() {
    delete m_container;
    delete m_activeElement;
}

int CNV::ActiveImpl::learnNames(const pwr::MsgMetadata& message) {
    int result = 0;
    int position = 0;
    for (const pwr::OperationMetadata* operation : message.getMetaValues()) {
        const std::string name = operation != nullptr ? cnvComponentName(operation->getName()) : std::string();
        if (name.empty()) {
            PW_WARNING("WARNING: CNV operation %d of message %d has no component name; skipped\n", position,
                       message.getMsgID());
            result = 1;
        } else {
            m_names[position] = name;
            PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << "value(" << position << ") = " << name << std::endl;
        }
        ++position;
    }
    return result;
}

int CNV::ActiveImpl::readSettings(const pwr::MetricMetadata& metadata) {
    for (const auto& [key, value] : metadata.getValues()) {
        PW_INFO("INFO: Key %s Value %s\n", key.c_str(), value.c_str());
        if (key.find("CALC-SCALE") != std::string::npos) {
            m_scale = pwr::stringToNumber<float>(value);
        } else if (key.find("CALC-MASK") != std::string::npos) {
            m_counterMask = pwr::stringToNumber<uint64_t>(value);
        }
    }
    return 0;
}

int CNV::ActiveImpl::initReports(const pwr::SystemMetadata& system) {
    if (!m_names.empty() && m_container == nullptr) {
        m_container = new pwr::Metric("Connectivity (CNV) Components Active State", pwr::Metric::SampledResidency,
                                      "CNV-RESIDENCY", pwr::getUpperCaseString("cnv-active"), system,
                                      pwr::Quantity::time());
        m_entities.assign(static_cast<std::size_t>(m_names.rbegin()->first) + 1, nullptr);
        for (const auto& [position, name] : m_names) {
            m_entities[static_cast<std::size_t>(position)] =
                pwr::EntityHandle::create(pwr::Description(name, ""), pwr::EntityHandle::getSystemHandle());
        }
        m_container->setEntityGroupInfo(pwr::FieldDescription("Component", ""));
        m_container->setDescriptorGroupInfo(pwr::FieldDescription("State", ""));
        m_activeElement = new pwr::DataElement(m_entities[static_cast<std::size_t>(m_names.begin()->first)],
                                               pwr::DataDescriptor::createNamed("Active"));
    }
    if (m_scale != 0.0f) {
        m_scale = system.pvaClockFreqMHz / m_scale;
    }
    const unsigned width = pwr::CounterWidth::widthOfMask(m_counterMask);
    m_width = pwr::CounterWidth(width, m_scale);
    m_ticksPerMs = static_cast<double>(system.pvaClockFreqMHz) * 1000.0;
    return 0;
}

int CNV::ActiveImpl::process(const pv_driver_msg& message) {
    if (m_container == nullptr) {
        PW_WARNING("WARNING: CNV active sample at TSC %llu without its container (no message metadata); ignored\n",
                   static_cast<unsigned long long>(message.tsc));
        return 1;
    }
    const uint64_t t = message.tsc;
    const std::size_t n = message.payload != nullptr ? message.payload_len / sizeof(uint64_t) : 0;
    if (n > m_entities.size() || (!m_previousCounters.empty() && n != m_previousCounters.size() && n != 0)) {
        PW_WARNING("WARNING: CNV active sample at TSC %llu holds %zu counters, %zu expected; ignored\n",
                   static_cast<unsigned long long>(t), n,
                   m_previousCounters.empty() ? m_entities.size() : m_previousCounters.size());
        return 1;
    }
    m_counters.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::memcpy(&m_counters[i], message.payload + i * sizeof(uint64_t), sizeof(uint64_t));
    }
    m_previousRead.resize(m_entities.size(), 1);
    m_fed.resize(m_entities.size(), 0);
    if (n == 0) {
        // A sample without counters leaves every component out; the counters before it stay
        // the baseline of none.
        for (std::size_t i = 0; i < m_entities.size(); ++i) {
            leaveOut(t, i);
        }
        return 0;
    }
    if (!m_previousCounters.empty() && measure(t) != 0) {
        return 1;
    }
    // A counter that reads all ones is no reading (its device is gone or the word missing): its
    // component's sample is left out, said once, and its next reading is only a new baseline.
    for (std::size_t i = 0; i < n; ++i) {
        if (pwr::readsAllOnes(m_counters[i])) {
            if (m_entities[i] != nullptr && !m_unread.said(i)) {
                m_unread.say(i, [&] { return "activity counter of " + m_entities[i]->getName(); });
            }
            leaveOut(t, i);
        } else {
            m_previousRead[i] = 1;
        }
    }
    m_previousCounters = m_counters;
    m_previousTimestamp = t;
    return 0;
}

void CNV::ActiveImpl::leaveOut(uint64_t timestamp, std::size_t i) {
    m_previousRead[i] = 0;
    if (m_fed[i] != 0) {
        m_container->setNotMeasured(timestamp, m_entities[i]);
    }
}

int CNV::ActiveImpl::measure(uint64_t t) {
    const uint64_t interval = t - m_previousTimestamp;
    const bool slept =
        g_pluginEnvironment != nullptr && g_pluginEnvironment->getTicksAsleep(m_previousTimestamp, t) != 0;
    for (std::size_t i = 0; i < m_counters.size(); ++i) {
        const pwr::EntityHandle* entity = m_entities[i];
        const uint64_t current = m_counters[i];
        if (entity == nullptr || pwr::readsAllOnes(current)) {
            continue;  // a position without a component name, or no reading
        }
        uint64_t ticks = 0;
        if (slept || m_previousRead[i] == 0) {
            // The interval holds time not measured: this reading is only the new baseline,
            // which the container takes from a reading of 0 (after a sleep, also for a
            // component without data yet). A component without data whose previous reading was
            // left out gives its next interval's length instead.
            if (!slept && m_fed[i] == 0) {
                continue;
            }
        } else if (m_width.stepsBackReset(current, m_previousCounters[i], interval)) {
            // Stepped back further than it can count in the interval: the counter was reset (a
            // residency that outgrows its interval is clamped below). The interval is not
            // measured, and this reading is the new baseline.
            m_resets.sayReset(
                i, [&] { return "activity counter of " + entity->getName(); }, m_previousCounters[i], current,
                interval, m_ticksPerMs);
            if (m_fed[i] != 0) {
                m_activeElement->setEntity(entity);
                m_container->setBaseline(t, *m_activeElement);
            }
            continue;
        } else {
            const uint64_t previous = m_previousCounters[i];
            const uint64_t delta =
                current >= previous ? current - previous : current + 1 + (m_counterMask - previous);
            ticks = pwr::scaledTicksSingle(delta, m_scale);
            PW_DEBUG("DEBUG: residency delta=%llu (%f) \n", static_cast<unsigned long long>(ticks),
                     static_cast<double>(m_scale));
            if (ticks > interval) {
                PW_WARNING("WARNING: Residency of CNV = %llu TSC ticks, but actual sample duration = %llu TSC ticks.\n",
                           static_cast<unsigned long long>(ticks), static_cast<unsigned long long>(interval));
                ticks = interval;
            }
        }
        m_activeElement->setEntity(entity);
        if (m_activeElement->setValue(ticks) != 0) {
            PW_WARNING("WARNING: Residency metric plugin couldn't set value for data element at TSC %llu!\n",
                       static_cast<unsigned long long>(t));
            return 1;
        }
        // Until the container has data of the component, its interval is given.
        if (m_container->setData(t, *m_activeElement, m_fed[i] != 0 ? 0 : interval) != 0) {
            PW_WARNING("WARNING: Residency metric plugin couldn't set data for %s at TSC %llu!\n",
                       m_container->getName().c_str(), static_cast<unsigned long long>(t));
            return 1;
        }
        m_fed[i] = 1;
    }
    return 0;
}

int CNV::ActiveImpl::finalize() {
    if (m_container == nullptr || m_container->isEmpty()) {
        return 0;
    }
    return m_container->finalize() != 0 ? 1 : 0;
}
