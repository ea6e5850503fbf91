// SoC temperatures, from a telemetry item that gives the temperature itself or from two
// digital thermal sensors read against a TjMax, reported through the shared temperature
// handler. The plug-in hands every slot to one implementation object.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "framework/metadata.h"
#include "framework/plugin.h"
#include "plugins/core/pending_reset.h"

namespace pwr {
class EntityHandle;
class Metric;
class ThermalSampleHandler;
}  // namespace pwr

class SOCTemperature;

class SOCTemperatureSample {
  public:
    SOCTemperatureSample(int sid, SOCTemperature* owner);
    ~SOCTemperatureSample();
    SOCTemperatureSample(const SOCTemperatureSample&) = delete;
    SOCTemperatureSample& operator=(const SOCTemperatureSample&) = delete;

    int initializeCollection(std::vector<pwr::Metadata*>& metadata, const pwr::OptionPairs& options);
    void processMetadata(const pwr::Metadata* metadata);
    void recordReset(uint8_t reason, uint64_t timestamp) { m_pendingReset.record(reason, timestamp); }
    int initReports(const pwr::SystemMetadata& system);
    int process(const pv_driver_msg* message);
    int finalizeReports();

    // The temperature a DTS byte gives at the TjMax: the byte reads 127 at TjMax and one
    // more per degree below it; never above TjMax.
    static uint16_t dtsTemperature(uint8_t dts, uint32_t tjMax);

    // Read back by tests.
    bool telemetrySource() const { return m_telemetrySource; }
    uint32_t tjMax() const { return m_tjMax; }

  private:
    int processTelemetry(uint64_t value, uint64_t timestamp, bool reset);
    int processDts(uint64_t value, uint64_t timestamp, bool reset);

    int m_sid;
    bool m_telemetrySource = false;
    uint32_t m_tjMax = 0;
    // Why the TjMax the result holds cannot be used; the sensors' samples tell no temperature
    // while it stands.
    std::string m_tjMaxUnusable;
    pwr::Metric* m_socTempMetric = nullptr;
    SOCTemperature* m_owner;
    const pwr::EntityHandle* m_socEntity = nullptr;
    std::map<int, const pwr::EntityHandle*> m_dtsEntities;
    pwr::ThermalSampleHandler* m_thermalHandler = nullptr;
    PendingReset m_pendingReset;
    bool m_validSampleSeen = false;
};

class SOCTemperature : public MetricPlugin {
  public:
    SOCTemperature();
    ~SOCTemperature() override;

    ResetReturnCode reset(ResetReason reason, uint64_t timestamp, const pwr::SystemMetadata& system) override;
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int finalizeReports() override;
    int process(const pwr::SystemMetadata& system, const pv_driver_msg* message) override;
    int processMetadata(const pwr::Metadata* metadata) override;
    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const std::string& featureName, const pwr::OptionPairs& options,
                             const pwr::SystemMetadata& system) override;

    // Read back by tests; null until the run's first set-up, metadata or reset.
    const SOCTemperatureSample* impl() const { return m_impl; }

  protected:
    // Drops the implementation object; the run makes its own on first need.
    void beginRun_i(pwr::RunPhase phase) override;

  private:
    // The implementation of the run, made on first need.
    SOCTemperatureSample* instance();

    SOCTemperatureSample* m_impl = nullptr;
};
