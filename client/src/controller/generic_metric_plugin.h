// The built-in metric plug-in whose metrics are written as rules in the collection
// configuration files. The metric manager adds one capability to it for each capability
// of the configuration files; the rules themselves are not evaluated yet, so the plug-in
// accepts its messages and reports nothing.
#pragma once
#include "framework/plugin.h"

class GenericMetricPlugin : public MetricPlugin {
  public:
    static constexpr const char* kUUID = "c5988c50-993a-11e5-a837-0800200c9a66";

    // With its own capability "generic".
    GenericMetricPlugin();

    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int finalizeReports() override;
    int process(const pwr::SystemMetadata& system, const pv_driver_msg* message) override;

    // Takes ownership of a capability made for a configuration capability.
    void addConfigurationCapability(pwr::PluginCapability* capability) { addCapability(capability); }
};
