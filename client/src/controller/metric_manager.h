// The metric plug-ins: which features can be collected on this platform (the feature
// resolution), their entries in the help, and the parameters given for them on the
// command line.
#pragma once
#include <set>
#include <string>
#include <vector>

#include "controller/managers.h"

namespace pwr {
class InputMsg;
}

class MetricManager : public Manager {
  public:
    // The capabilities found for a feature name, in address order.
    using CandidateSet = std::set<pwr::MetricPluginCapability*>;

    // An empty line, "\tFeature Group:" with the groups (when there are any), an empty
    // line and "\tIndividual Features: " with the features this platform can collect, in
    // name order; hidden ones only with showHidden, dependent ones never.
    void printUsage(std::ostream& out, const pwr::PVConfigFileParser* parser,
                    const pwr::SystemMetadata& metadata, const std::string& platformName, bool showHidden,
                    nlohmann::json* jsonHelp) override;
    void setCommandlineParams(const std::map<std::string, std::string>& params) override;

    // The built-in rule-driven metric plug-in, which also takes the capabilities of the
    // configuration files; null until one is set.
    MetricPlugin* getGenericPlugin() const { return genericPlugin; }
    void setGenericPlugin(MetricPlugin* plugin) { genericPlugin = plugin; }

    // Adds to candidates the capabilities that answer to the feature name (an empty name:
    // every feature) on the platforms, that meet their requirements and that have something
    // to collect. Returns how many answered, candidates already present included. Without a
    // configuration no feature answers.
    int resolveFeature(CandidateSet& candidates, const pwr::PVConfigFileParser* parser,
                       const pwr::SystemMetadata& metadata, const std::string& platformName,
                       const std::string& featureName);

  private:
    // Whether a message of the prefix for one of the triggers begins with an operation that
    // is not CONSTANT.
    static bool hasNonConstantOperation(const pwr::PVConfigFileParser& parser,
                                        const std::string& platformName, const std::string& prefix,
                                        const std::string& capabilityName,
                                        const std::vector<std::string>& triggers);
    // The platform's configuration capabilities with something to collect become
    // capabilities of the generic plug-in.
    void addConfigurationCapabilities(const pwr::PVConfigFileParser& parser, const std::string& platformName);
    // The result of the dynamic check of a capability: false when it is to be removed.
    static bool passesDynamicCheck(pwr::MetricPluginCapability& capability,
                                   const pwr::PVConfigFileParser& parser, const pwr::SystemMetadata& metadata,
                                   const std::string& platformName);

    MetricPlugin* genericPlugin = nullptr;
};
