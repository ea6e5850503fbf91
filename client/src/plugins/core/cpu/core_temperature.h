// Core temperatures: each core's thermal status register turned into degrees Celsius
// against the processor's TjMax, reported through the shared temperature handler beside
// the other temperature features.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "framework/metadata.h"
#include "framework/plugin.h"
#include "plugins/core/pending_reset.h"

namespace pwr {
class EntityHandle;
class ThermalSampleHandler;
}  // namespace pwr

class CoreTemperature : public MetricPlugin {
  public:
    CoreTemperature();
    ~CoreTemperature() override = default;

    ResetReturnCode reset(ResetReason reason, uint64_t timestamp, const pwr::SystemMetadata& system) override;
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int finalizeReports() override;
    int process(const pwr::SystemMetadata& system, const pv_driver_msg* message) override;
    int processMetadata(const pwr::Metadata* metadata) override;
    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const std::string& featureName, const pwr::OptionPairs& options,
                             const pwr::SystemMetadata& system) override;

    // The temperature a thermal status word gives at the TjMax: TjMax less the digital
    // readout (bits 22-16) when the word is valid (bit 31 or above set), never above TjMax.
    static uint16_t temperatureOf(uint64_t thermalStatus, uint32_t tjMax);

    uint32_t tjMax() const { return m_tjMax; }

  protected:
    // Forgets the TjMax, the core entities and a pending reset of an earlier run.
    void beginRun_i(pwr::RunPhase phase) override;

  private:
    uint32_t m_tjMax = 0;
    // Why the TjMax read back from the result cannot be used (empty when it can): the
    // feature has no table then, and this is said as its reason.
    std::string m_tjMaxUnusable;
    // The reports were prepared without a TjMax: every sample is passed over, the reason said.
    bool m_withoutTjMax = false;
    pwr::ThermalSampleHandler* m_thermalHandler = nullptr;
    PendingReset m_pendingReset;
    // The core entities added to the handler, in topology order.
    std::vector<const pwr::EntityHandle*> m_coreEntities;
};
