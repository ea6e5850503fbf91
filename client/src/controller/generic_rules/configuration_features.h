// The features that the collection configuration files define, as a run takes them: the
// names they may answer to, and the checks of their rules before anything is collected. A
// run and the configuration dump tool both go through these, so that the tool refuses what a
// run would refuse, saying it alike.
#pragma once
#include <map>
#include <set>
#include <string>
#include <vector>

#include "framework/system_metadata.h"

namespace pwr {
class ConfigCap;
class PVConfigFileParser;
class PluginCapability;
}  // namespace pwr

// The names that features and groups of features already answer to on the command line.
class FeatureNames {
  public:
    // Notes the name and the groups of a plug-in's feature ("generic" and configuration features
    // are noted when admitted).
    void notePluginFeature(const pwr::PluginCapability& capability);
    // Whether a configuration feature may take its name: a name that cannot be typed as one
    // argument of "-f" (empty, or holding a ",", a space or another blank), or that a feature
    // or a group already answers to, is refused with an ERROR line naming it and what
    // already answers to it (once for each feature and reason, however often it is asked).
    // An admitted feature's name and groups are noted.
    bool admit(const pwr::ConfigCap& capability);
    // The features refused so far, by name.
    const std::set<std::string>& refusedNames() const { return m_refused; }
    // Forgets the names noted (not what was said), before they are noted afresh.
    void forgetNames() {
        m_features.clear();
        m_groups.clear();
    }

  private:
    std::map<std::string, std::string> m_features;  // name -> what it is, for the ERROR line
    std::map<std::string, std::set<std::string>> m_groups;  // group -> its features
    std::set<std::string> m_said;
    std::set<std::string> m_refused;
};

// The configuration features of the platform that a run offers (those reading anything but
// constants), admitted by names, in the configuration's order.
std::vector<const pwr::ConfigCap*> configurationFeaturesOf(const pwr::PVConfigFileParser& parser,
                                                           const std::string& platformName, FeatureNames& names);

// True when the configuration's messages of the prefix, for the triggers, read anything but
// constants.
bool readsMoreThanConstants(const pwr::PVConfigFileParser& parser, const std::string& platformName,
                            const std::string& prefix, const std::string& name,
                            const std::vector<std::string>& triggers);

// The rules of the features, checked on the platform as one collection of all of them is
// configured: each feature's set-up values go through the rule set's checks at collection
// start, then the features are checked against each other. Returns the features refused,
// each after its ERROR lines and "Cannot collect feature: <name>", as a run says them. Set-up
// values are taken from constants only: nothing is read from this system.
std::vector<std::string> refusedRuleFeatures(const pwr::PVConfigFileParser& parser, const std::string& platformName,
                                             const std::vector<const pwr::ConfigCap*>& features,
                                             const pwr::SystemMetadata& system);
