// The Type-C subsystem's configuration and status ("tcss-cfg-status"): firmware versions and
// load status, IP status, device enable, each port's status fields, the PM state, the GPP_B11
// pad and the decoded command registers. The plug-in forwards every slot to its worker.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/plugin.h"
#include "plugins/core/pending_reset.h"
#include "plugins/platform/typec/tcss_config_status_metric.h"

inline constexpr const char* kTcssIOMTelemUuid = "78949f94-630d-4ea8-aed0-6d2e07b23bf9";

class TcssIOMTelem : public MetricPlugin {
  public:
    TcssIOMTelem();
    ~TcssIOMTelem() override;

    ResetReturnCode reset(ResetReason reason, uint64_t timestamp, const pwr::SystemMetadata& system) override;
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int finalizeReports() override;
    int process(const pwr::SystemMetadata& system, const pv_driver_msg* message) override;
    int processMetadata(const pwr::Metadata* metadata) override;
    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const std::string& featureName, const pwr::OptionPairs& options,
                             const pwr::SystemMetadata& system) override;

    const TCSSConfigStatusMetric* implementation() const { return m_worker.get(); }

  protected:
    // Every run starts with a new worker: no positions, version text, previous values or
    // tables of an earlier run.
    void beginRun_i(pwr::RunPhase phase) override;

  private:
    TCSSConfigStatusMetric& worker();

    PendingReset m_pendingReset;
    std::unique_ptr<TCSSConfigStatusMetric> m_worker;
};
