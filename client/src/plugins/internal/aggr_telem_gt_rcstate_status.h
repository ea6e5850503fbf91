// Discrete-graphics render C-state status: the RC-state whose value a bit field of the
// aggregated-telemetry value holds, sample by sample, on the entity "Graphics".
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "plugins/internal/aggr_telem_status_plugin.h"

namespace pwr {
class DataElement;
class Metric;
}  // namespace pwr

inline constexpr const char* kAggrTelemGTRCstateStatusUuid = "cc586eef-304e-43c5-94a1-5ec26e4e2cdf";

class AggrTelemGTRCstateStatus : public AggrTelemStatusPlugin {
  public:
    class Impl;

    AggrTelemGTRCstateStatus();

  protected:
    std::unique_ptr<SingleCapabilityImpl> makeImpl(int pluginSid) override;
};

class AggrTelemGTRCstateStatus::Impl : public SingleCapabilityImpl {
  public:
    explicit Impl(int pluginSid);
    ~Impl() override;

    int processMetadata(const pwr::Metadata* metadata) override;
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int finalizeReports() override;
    int process(const pwr::SystemMetadata& system, const pv_driver_msg* message) override;

    uint8_t lowBit() const { return m_lowBit; }
    uint8_t highBit() const { return m_highBit; }
    const std::unordered_map<uint32_t, std::string>& stateMap() const { return m_stateMap; }
    const pwr::Metric* metric() const { return m_metric.get(); }

  private:
    telemetry::UnreadRecords m_unread{"dgfx-cstate-status"};
    pwr::UnreadWords m_allOnes{"dgfx-cstate-status"};
    pwr::UnreadFields m_unreadFields{"dgfx-cstate-status"};
    StatusCodesNotNamed m_codesNotNamed{"dgfx-cstate-status"};
    std::unique_ptr<pwr::Metric> m_metric;
    std::unique_ptr<pwr::DataElement> m_element;
    bool m_given = false;  // a state was given to the metric
    uint8_t m_lowBit = 0;
    uint8_t m_highBit = 0;
    bool m_bitRefused = false;    // a bit of the field lies beyond 63
    bool m_fieldRefused = false;  // that, or the high bit lies below the low bit
    std::unordered_map<uint32_t, std::string> m_stateMap;
};
