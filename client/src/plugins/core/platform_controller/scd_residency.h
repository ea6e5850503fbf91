// South-complex D0ix residency (sc-dstate): the system controller unit's per-device state
// counters, stopped and started at the beginning of the collection and dumped at its end
// through IPC commands; in post-processing the collection's duration is split between D0i0
// and D0i3 of each present device in proportion to its two counters. The IPC addresses and
// counts depend on the SCU version, which the configuration maps version by version.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/plugin.h"

namespace pwr {
class DataDescriptor;
class DataElement;
class EntityHandle;
class Metric;
}  // namespace pwr

class SCDResidency : public MetricPlugin {
  public:
    class Impl;

    SCDResidency();
    ~SCDResidency() override;

    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int finalizeReports() override;
    int process(const pwr::SystemMetadata& system, const pv_driver_msg* message) override;
    int processMetadata(const pwr::Metadata* metadata) override;
    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const std::string& featureName, const pwr::OptionPairs& options,
                             const pwr::SystemMetadata& system) override;

    Impl* impl() const { return m_impl.get(); }

  protected:
    // A fresh implementation object for every run.
    void beginRun_i(pwr::RunPhase phase) override;

  private:
    std::unique_ptr<Impl> m_impl;
};

class SCDResidency::Impl {
  public:
    // SCU version key ((major & 0xFF) << 8 | minor) -> value.
    using VersionMap = std::map<uint32_t, uint64_t>;

    Impl();
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    void setPluginSid(int sid) { m_pluginSid = sid; }
    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const pwr::OptionPairs& options, const pwr::SystemMetadata& system);
    int processMetadata(const pwr::Metadata* metadata);
    int initReports(const pwr::SystemMetadata& system);
    int process(const pv_driver_msg* message);
    int finalizeReports();

    // Reads the configuration keys; false (logged) at the first one that cannot be read.
    bool extractConfig(const pwr::OptionPairs& options);
    // Reads "major-minor,value,..." into the map (the first value of a version stays); false
    // (logged) for an odd item count, a version that is not two numbers or a value that is
    // not a number.
    static bool parseVersionPairs(const std::string& text, VersionMap& out);
    // The value of the greatest version below the SCU version; 0 without one.
    static uint64_t resolve(const VersionMap& map, uint32_t scuVersion);
    // Appends the start and dump messages; reads the device map when an address gives it,
    // and appends the metadata record. 0, or 1 (logged).
    int createMessages(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata);

    // Reading access for the tests.
    uint64_t deviceMap() const { return m_deviceMap; }
    uint32_t d0ixCount() const { return m_d0ixCount; }
    uint32_t deviceCount() const { return m_deviceCount; }
    uint64_t counterAddress() const { return m_counterAddress; }
    uint64_t mapAddress() const { return m_mapAddress; }
    pwr::Metric* metric() const { return m_scD0iXMetric.get(); }

  private:
    bool isPresent(uint32_t device) const { return (m_deviceMap >> (device % 64)) & 1u; }
    // Whether the dump of the counts fits a sample's payload; false with a warning.
    bool dumpFitsASample() const;

    int m_pluginSid = -1;
    uint64_t m_deviceMap = 0;
    uint32_t m_d0ixCount = 0;
    uint32_t m_deviceCount = 0;
    std::unique_ptr<pwr::Metric> m_scD0iXMetric;
    std::vector<std::unique_ptr<pwr::DataElement>> m_elements;  // D0i0, D0i3 per present device
    std::vector<const pwr::DataDescriptor*> m_descriptors;
    std::vector<const pwr::EntityHandle*> m_entities;  // by device; null when absent
    uint64_t m_previousTimestamp = 0;
    bool m_firstMessage = true;
    // The configuration, read at collection set-up.
    VersionMap m_counterAddresses;
    VersionMap m_mapAddresses;
    VersionMap m_d0ixCounts;
    uint32_t m_startCommand = 0;
    uint32_t m_stopCommand = 0;
    uint32_t m_dumpCommand = 0;
    uint64_t m_counterAddress = 0;
    uint64_t m_mapAddress = 0;
};
