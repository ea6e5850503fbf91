// Collects the temperatures of every temperature plug-in (cores, PMIC and skin sensors,
// SoC sensors) into one shared SampledValue metric container, so that the reports show
// one temperature table over all thermal entities.
//
// A process-wide instance, counted by plug-in: each temperature plug-in obtains it when
// it sets up its reports, adds its entities and sets a temperature per entity at each
// sample, and releases it when it finalises its reports; the last release finalises the
// shared metric. A plug-in whose run ended before its reports were finished abandons its
// registrations when its next run begins. A getInstance that finds no plug-in registered
// starts afresh (new metric, no entities, no sweep), so every post-processing of the
// process gets its own container. The host deletes the instance at shutdown with
// freeInstance.
//
// In polling mode temperatures are aligned: every temperature set within one sweep over
// all entities is reported under the sweep's first timestamp, so the entities form one
// sampling point. In low-overhead mode each keeps its own timestamp.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "metrics/data_element.h"
#include "metrics/metric.h"

class MetricPlugin;

namespace pwr {

class ThermalSampleHandler {
  public:
    ThermalSampleHandler(const ThermalSampleHandler&) = delete;
    ThermalSampleHandler& operator=(const ThermalSampleHandler&) = delete;

    // The instance, created on the first call with the metadata (which must outlive
    // it); registers the plug-in once more. Creating the temperature metric may throw
    // as Metric's constructor does.
    static ThermalSampleHandler* getInstance(const SystemMetadata& metadata, const MetricPlugin* plugin);
    // Unregisters the plug-in once; the last registration gone finalises the metric.
    // 1 with a warning without an instance or for a plug-in not registered, or when the
    // metric fails to finalise.
    static int release(const MetricPlugin* plugin);
    // Drops every registration of the plug-in without finalising: what a run that ended
    // before its reports were finished left is not reported, and once no plug-in is
    // registered the next getInstance starts afresh. Nothing without an instance.
    static void abandon(const MetricPlugin* plugin);
    // Deletes the instance (and its metric, finalised or not); nothing without one.
    static void freeInstance();

    // 0, or 1 with a warning for null or an entity already added.
    int addEntity(const EntityHandle* entity);
    // Sets the entity's temperature (a whole number in the temperature unit) at the
    // timestamp; a reset gives the sample no duration. 1 with a warning for an entity
    // not added, else the result of Metric::setData.
    int setTemperature(const EntityHandle* entity, uint64_t timestamp, uint16_t temperature, bool reset);
    // A reset lies before the next sample of each entity: that sample, the entity's own,
    // is set with no duration, as setTemperature's reset does. No value is set here: a
    // reset adds none to any entity's statistics. 1 at the first entity that is null or not
    // added (those before it stay marked).
    int resetTemperatures(const std::vector<const EntityHandle*>& entities);

    // The shared temperature metric.
    const Metric* getMetric() const { return m_metric.get(); }

  private:
    struct Entry {
        std::unique_ptr<DataElement> element;
        uint64_t sweep = 0;  // the sweep in which the entity was last set
        bool afterReset = false;  // its next sample follows a reset (resetTemperatures)
    };

    explicit ThermalSampleHandler(const SystemMetadata& metadata);
    ~ThermalSampleHandler() = default;

    // Starts the handler afresh for a new post-processing.
    void start_i(const SystemMetadata& metadata);
    void registerMetric(const MetricPlugin* plugin);
    int unregisterMetric(const MetricPlugin* plugin);
    // The entity's entry; null with a warning for null or an entity not added.
    Entry* findEntry_i(const EntityHandle* entity);
    void startSweep_i(uint64_t timestamp);

    std::multiset<const MetricPlugin*> m_plugins;
    std::unique_ptr<Metric> m_metric;
    uint64_t m_samplesSet = 0;
    uint64_t m_sweepTimestamp = 0;
    bool m_lowOverhead = false;
    std::map<uint64_t, Entry> m_entities;
    uint64_t m_sweep = 0;  // the current sweep; an entity set in it has Entry::sweep equal to it
};

}  // namespace pwr
