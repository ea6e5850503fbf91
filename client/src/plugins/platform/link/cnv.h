// The connectivity block (CNV): how long each connectivity component (WIFI, BT) is active,
// from free-running activity counters, and the latency tolerance each component requests.
// The input messages come whole from the collection configuration; the plug-in checks that
// the block is present, passes the configuration on as metadata, learns the component names
// from the operations' names ("<prefix>_<component>_...") and reports.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/metadata.h"
#include "framework/plugin.h"

inline constexpr const char* kCnvUuid = "d2efa990-7e1e-11e7-9598-0800200c9a66";

class CNV : public MetricPlugin {
  public:
    class ActiveImpl;
    class LtrImpl;

    CNV();
    ~CNV() override;

    // 0: every message is processed; the metrics take the sample after a sleep as a new
    // baseline only, and show the time across the sleep as Unknown.
    ResetReturnCode reset(ResetReason reason, uint64_t timestamp, const pwr::SystemMetadata& system) override;
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int finalizeReports() override;
    int process(const pwr::SystemMetadata& system, const pv_driver_msg* message) override;
    int processMetadata(const pwr::Metadata* metadata) override;
    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const std::string& featureName, const pwr::OptionPairs& options,
                             const pwr::SystemMetadata& system) override;

  protected:
    // Each run starts without parts; a post-processing also without the connected-standby
    // notes of an earlier one.
    void beginRun_i(pwr::RunPhase phase) override;

  private:
    ActiveImpl& activePart();
    LtrImpl& ltrPart();

    std::unique_ptr<ActiveImpl> m_active;
    std::unique_ptr<LtrImpl> m_ltr;
};

// The component name of an operation: the second "_"-separated piece of its name; empty
// when there is none.
std::string cnvComponentName(const std::string& operationName);
