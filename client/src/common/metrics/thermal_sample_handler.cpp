/*
 * Gathers the samples of several plug-ins in one Metric behind a global handler and lines them up
 * in time. getInstance creates or restarts the handler and registers the caller; addEntity must
 * then run for an entity before setTemperature or resetTemperatures can find it. setTemperature
 * stores the value in the entity's element, picks the timestamp from the sweep state and passes
 * both to the metric. release finalises the metric once no registration is left, while abandon
 * only removes registrations.
 */
#include "metrics/thermal_sample_handler.h"

#include "framework/system_metadata.h"
#include "runtime/logging.h"
#include "runtime/quantity.h"

namespace pwr {

namespace {

ThermalSampleHandler* g_thermalSampleHandler = nullptr;

}  // namespace

ThermalSampleHandler::ThermalSampleHandler(const SystemMetadata& metadata) {
    start_i(metadata);
}

void ThermalSampleHandler::start_i(const SystemMetadata& metadata) {
    // The metric is built in a local first, so a throwing constructor leaves an existing handler's
    // state as it was. The later move destroys the previous metric, which ends the life of
    // pointers obtained earlier from getMetric.
    auto metric = std::make_unique<Metric>("Temperature Metrics", Metric::SampledValue, "ALL-THERMAL-DATA",
                                           "TEMP", metadata, Quantity::temperature());
    metric->setLegacyMetricType(5);
    m_metric = std::move(metric);
    m_samplesSet = 0;
    m_sweepTimestamp = 0;
    m_lowOverhead = metadata.lowOverheadMode != 0;
    m_entities.clear();
    m_sweep = 0;
}

ThermalSampleHandler* ThermalSampleHandler::getInstance(const SystemMetadata& metadata,
                                                        const MetricPlugin* plugin) {
    if (g_thermalSampleHandler == nullptr) {
        g_thermalSampleHandler = new ThermalSampleHandler(metadata);
    } else if (g_thermalSampleHandler->m_plugins.empty()) {
        g_thermalSampleHandler->start_i(metadata);
    }
    // Registrations add up, so a plug-in that calls this twice must release twice before the
    // metric can be finalised.
    g_thermalSampleHandler->registerMetric(plugin);
    return g_thermalSampleHandler;
}

int ThermalSampleHandler::release(const MetricPlugin* plugin) {
    if (g_thermalSampleHandler == nullptr) {
        PW_WARNING("WARNING: Attempt to unregister a plugin from a non-existant ThermalSampleHandler\n");
        return 1;
    }
    return g_thermalSampleHandler->unregisterMetric(plugin);
}

void ThermalSampleHandler::abandon(const MetricPlugin* plugin) {
    if (g_thermalSampleHandler != nullptr) {
        // Erasing by key takes out all equal registrations, whereas unregisterMetric erases by
        // iterator and takes out one.
        g_thermalSampleHandler->m_plugins.erase(plugin);
    }
}

void ThermalSampleHandler::freeInstance() {
    delete g_thermalSampleHandler;
    g_thermalSampleHandler = nullptr;
}

void ThermalSampleHandler::registerMetric(const MetricPlugin* plugin) {
    m_plugins.insert(plugin);
}

int ThermalSampleHandler::unregisterMetric(const MetricPlugin* plugin) {
    const auto registration = m_plugins.find(plugin);
    if (registration == m_plugins.end()) {
        PW_WARNING(
            "WARNING: ThermalSampleHandler: Attempt to unregister a plugin that has not been registered or "
            "it may have already been unregistered.\n");
        return 1;
    }
    m_plugins.erase(registration);
    // A metric that reports itself empty is not finalised, and the release still succeeds.
    if (!m_plugins.empty() || m_metric->isEmpty()) {
        return 0;
    }
    return m_metric->finalize() != 0 ? 1 : 0;
}

int ThermalSampleHandler::addEntity(const EntityHandle* entity) {
    if (entity == nullptr) {
        PW_WARNING("WARNING: ThermalSampleHandler: please provide a valid entity.\n");
        return 1;
    }
    // The index operator inserts a blank Entry for a new id, so a set element pointer is what
    // marks a duplicate.
    Entry& entry = m_entities[entity->getId()];
    if (entry.element) {
        PW_WARNING("WARNING: ThermalSampleHandler: Entity %s already added\n", entity->getName().c_str());
        return 1;
    }
    entry.element = std::make_unique<DataElement>(entity, nullptr);
    return 0;
}

ThermalSampleHandler::Entry* ThermalSampleHandler::findEntry_i(const EntityHandle* entity) {
    if (entity == nullptr) {
        PW_WARNING(
            "WARNING: ThermalSampleHandler: Please provide a valid entity when setting temperature.\n");
        return nullptr;
    }
    const auto found = m_entities.find(entity->getId());
    if (found == m_entities.end()) {
        PW_WARNING(
            "WARNING: ThermalSampleHandler: cannot set temperature for an entity that has not been added "
            "yet.\n");
        return nullptr;
    }
    return &found->second;
}

void ThermalSampleHandler::startSweep_i(uint64_t timestamp) {
    m_sweepTimestamp = timestamp;
    ++m_sweep;
}

int ThermalSampleHandler::setTemperature(const EntityHandle* entity, uint64_t timestamp, uint16_t temperature,
                                         bool reset) {
    Entry* entry = findEntry_i(entity);
    if (entry == nullptr) {
        return 1;
    }
    entry->element->setValue(uint64_t{temperature});
    if (!m_lowOverhead) {
        // With A, B and C set at 100, 105 and 110, all three are reported at 100; A coming round
        // again at 200 opens the next sweep. The zero test lets the very first sample open one, as
        // m_sweep and Entry::sweep both start at 0.
        if (m_samplesSet != 0 && entry->sweep != m_sweep) {
            timestamp = m_sweepTimestamp;
        } else {
            // With three entities of which only A and B were set, 2 % 3 is not zero, so the count
            // restarts and the gap does not upset the check of later sweeps. The divisor cannot be
            // zero, because findEntry_i has just found an entry.
            if (m_samplesSet % m_entities.size() != 0) {
                PW_WARNING("WARNING: Temperature values were not set for all the entities at %llu.\n",
                           static_cast<unsigned long long>(m_sweepTimestamp));
                m_samplesSet = 0;
            }
            startSweep_i(timestamp);
        }
        entry->sweep = m_sweep;
    }
    ++m_samplesSet;
    reset = reset || entry->afterReset;
    // The mark serves one sample only, and it is used up even if setData then fails.
    entry->afterReset = false;
    return m_metric->setData(timestamp, *entry->element, reset ? Metric::kResetDuration : 0);
}

int ThermalSampleHandler::resetTemperatures(const std::vector<const EntityHandle*>& entities) {
    for (const EntityHandle* entity : entities) {
        Entry* entry = findEntry_i(entity);
        if (entry == nullptr) {
            return 1;
        }
        entry->afterReset = true;
    }
    return 0;
}

}  // namespace pwr
