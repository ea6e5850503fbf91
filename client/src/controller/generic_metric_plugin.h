// The built-in metric plug-in whose metrics are written as rules in the collection
// configuration files. The metric manager adds one capability to it for each capability
// of the configuration files. Before a collection it checks a feature's rules and stores
// them as metadata of the result; at post-processing it rebuilds them and turns the
// feature's messages into metric tables. All rule state lives in one GenericRuleSet,
// renewed at the start of every run, so that one run's rules and tables never carry into
// the next.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "framework/plugin.h"

class GenericRuleSet;

class GenericMetricPlugin : public MetricPlugin {
  public:
    static constexpr const char* kUUID = "c5988c50-993a-11e5-a837-0800200c9a66";

    // With its own capability "generic" and an empty rule set.
    GenericMetricPlugin();
    ~GenericMetricPlugin() override;

    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    // Finalises every group in name order and empties the identifier table; 1 when a group
    // failed.
    int finalizeReports() override;
    int process(const pwr::SystemMetadata& system, const pv_driver_msg* message) override;
    int processMetadata(const pwr::Metadata* metadata) override;
    // Every message is kept: the containers take a sample whose interval holds a sleep as
    // only a new baseline.
    ResetReturnCode reset(ResetReason, uint64_t, const pwr::SystemMetadata&) override { return 0; }
    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const std::string& featureName, const pwr::OptionPairs& options,
                             const pwr::SystemMetadata& system) override;

    // Takes ownership of a capability made for a configuration capability.
    void addConfigurationCapability(pwr::PluginCapability* capability) { addCapability(capability); }

    // Replaces the rule set, and with it the elements, groups, containers and tables, by an
    // empty one.
    void resetRules();
    GenericRuleSet* getRuleSet() const { return m_ruleSet.get(); }

  protected:
    void notifyCommandlineParamsSet_i() override;
    // An empty rule set.
    void beginRun_i(pwr::RunPhase phase) override;

  private:
    // The rule set; null (with the warning naming the slot) only when it could not be made.
    GenericRuleSet* ruleSetFor(const char* slot) const;

    std::unique_ptr<GenericRuleSet> m_ruleSet;
};
