// A stub metric plug-in: its one capability, "qdx", is hidden from help output; selecting
// it asks for nothing and reports nothing.
#pragma once
#include <string>
#include <vector>

#include "framework/plugin.h"

class QDX : public MetricPlugin {
  public:
    QDX();

    // 0: the sample is kept.
    ResetReturnCode reset(ResetReason reason, uint64_t timestamp, const pwr::SystemMetadata& system) override;
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int finalizeReports() override;
    int process(const pwr::SystemMetadata& system, const pv_driver_msg* message) override;
    int processMetadata(const pwr::Metadata* metadata) override;
    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const std::string& featureName, const pwr::OptionPairs& options,
                             const pwr::SystemMetadata& system) override;
};
