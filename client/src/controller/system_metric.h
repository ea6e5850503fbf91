// The two built-in metric plug-ins of the metric plug-in table. SystemMetric takes plug-in
// id 0, whose messages report system state changes (a reset, an exit through the firmware
// or not) and records them as the environment's system-state events. VOIDMetric takes the
// plug-in ids of a result whose UUID no loaded plug-in has, and only logs their messages.
// Neither is registered with a manager; each exists once in the process.
#pragma once
#include "framework/plugin.h"

class SystemMetric : public MetricPlugin {
  public:
    static constexpr const char* kUUID = "56f2a1ab-50ef-453c-9a51-a7a4fe1b0e88";

    // The instance of the process, created on first use.
    static SystemMetric* instance();

    // A sample at a reset timestamp is still processed.
    ResetReturnCode reset(ResetReason reason, uint64_t timestamp, const pwr::SystemMetadata& system) override;
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int finalizeReports() override;
    // The payload's first 32-bit word: action (bits 0-15) and mode (bits 16-31). Action 1
    // records state 4; 2 or 4 with mode 0 records state 1, with another mode removes the
    // latest event; 3 records state 5; others change nothing. A payload shorter than the
    // word changes nothing. Always 0.
    int process(const pwr::SystemMetadata& system, const pv_driver_msg* message) override;

  private:
    SystemMetric() : MetricPlugin(kUUID) {}
};

class VOIDMetric : public MetricPlugin {
  public:
    static constexpr const char* kUUID = "22863bf0-4d5c-11e4-916c-0800200c9a66";

    static VOIDMetric* instance();

    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int finalizeReports() override;
    // Logs the message at INFO; always 0.
    int process(const pwr::SystemMetadata& system, const pv_driver_msg* message) override;

  private:
    // It reads no word of a sample: a word not read is nothing to it (and nothing to say).
    VOIDMetric() : MetricPlugin(kUUID) { setTakesUnreadWords(); }
};
