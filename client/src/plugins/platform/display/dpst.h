// DPST: whether the display power saving technology is enabled, the settings of each active
// display that bear on it, and a histogram of the backlight PWM duty cycle per south
// backlight controller.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "framework/metadata.h"
#include "framework/plugin.h"

inline constexpr const char* kDpstUuid = "92c785f9-452c-42d2-844c-91730186860b";

class DPST : public MetricPlugin {
  public:
    class Impl;

    DPST();
    ~DPST() override;

    ResetReturnCode reset(ResetReason reason, uint64_t timestamp, const pwr::SystemMetadata& system) override;
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int finalizeReports() override;
    int process(const pwr::SystemMetadata& system, const pv_driver_msg* message) override;
    int processMetadata(const pwr::Metadata* metadata) override;
    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const std::string& featureName, const pwr::OptionPairs& options,
                             const pwr::SystemMetadata& system) override;

    const Impl* implementation() const { return m_impl; }

  protected:
    // A fresh implementation object: no backlights, counts or container of an earlier run.
    void beginRun_i(pwr::RunPhase phase) override;

  private:
    Impl& impl();

    Impl* m_impl = nullptr;
};
