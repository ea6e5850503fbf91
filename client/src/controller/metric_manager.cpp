#include "controller/metric_manager.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <utility>

#include "config/input_msg.h"
#include "config/operation.h"
#include "config/option.h"
#include "config/parser.h"
#include "config/platform.h"
#include "config/pv_config_file_parser.h"
#include "config/specifier.h"
#include "config/usage_text.h"
#include "controller/generic_rules/configuration_features.h"
#include "framework/plugin_capability.h"
#include "framework/plugin_environment.h"
#include "framework/unread_requirement_values.h"
#include "runtime/logging.h"

namespace {

constexpr const char* kMetricManagerTag = "metric-manager";
constexpr pwr::usage::TabLevel kMetricManagerEntryLevel = 2;
const std::vector<std::string> kCollectionTriggers = {"BEGIN",    "END",        "POLL",
                                                      "NOTIFIER", "TRACEPOINT", "FINI"};
const std::vector<std::string> kRequirementsTrigger = {"REQUIREMENTS"};
const std::vector<std::string> kInitTrigger = {"INIT"};

// The resolution set's key: the capability name and the configuration-file prefix.
using ResolutionKey = std::pair<std::string, std::string>;

ResolutionKey keyOf(const pwr::MetricPluginCapability* capability) {
    return {capability->getName(), capability->getConfigFilePrefix()};
}

// Runs the messages and appends their results; false when any of them failed (the others
// still run). Each failure is reported through onFailure, which returns false for a failure
// that does not count (a value the feature does without).
template <typename OnFailure>
bool runMessages(const std::vector<pwr::InputMsg*>& messages, pwr::OptionPairs& results,
                 OnFailure onFailure) {
    bool allRan = true;
    for (const pwr::InputMsg* message : messages) {
        if (message->execute(results) != 0 && onFailure(*message)) {
            allRan = false;
        }
    }
    return allRan;
}

// Why the discovery left out the telemetry aggregator a PMT specifier names (its start address
// locates nothing); empty when it left out none such.
std::string notLocatedTelemetry(const pwr::Specifier& specifier) {
    if (g_pluginEnvironment == nullptr || specifier.m_name != "PMT") {
        return std::string();
    }
    for (const auto& [guid, reason] : g_pluginEnvironment->getPMTNotLocated()) {
        char value[32];
        std::snprintf(value, sizeof value, "GUID=0x%x", guid);
        if (specifier.is_match("PMT", value) > 0) {
            return reason;
        }
    }
    return std::string();
}

// Why the configuration has no collection of the prefix for this platform, in the user's
// terms: a platform without a PCH, for a prefix that only PCH platforms define; else the
// parts that do define it.
std::string unsupportedPrefixReason(const pwr::PVConfigFileParser& parser, const std::string& platformName,
                                    const std::string& prefix) {
    const pwr::Parser* configuration = parser.getParser();
    std::vector<std::string> definedFor;
    bool onlyPch = true;
    if (configuration != nullptr) {
        for (const auto& [name, platform] : configuration->getPlatformTable().getPlatforms()) {
            // A prefix is defined by a capability the configuration declares, or by the messages
            // a plug-in's feature reads under it (the PCH's features have only messages).
            std::vector<pwr::InputMsg*> messages;
            bool defines = platform->getMessagesFor(messages, prefix) == 0;
            for (const auto& [key, cap] : platform->getConfigCaps()) {
                defines = defines || (key.size() > prefix.size() && key.compare(key.size() - prefix.size() - 1,
                                                                                  std::string::npos, "_" + prefix) == 0);
            }
            if (!defines) {
                continue;
            }
            bool pch = false;
            for (const pwr::Platform* level = platform.get(); level != nullptr; level = level->getParent()) {
                for (const auto& specifier : level->getSpecifiers()) {
                    // A platform of telemetry this system has, whose aggregator locates nothing:
                    // that is why its features are not offered.
                    if (const std::string notLocated = notLocatedTelemetry(*specifier); !notLocated.empty()) {
                        return notLocated;
                    }
                    pch = pch || specifier->m_name == "PCH";
                    if (level == platform.get() && definedFor.size() < 3) {
                        definedFor.push_back(specifier->toString());
                    }
                }
                if (level->getParent() == level) {
                    break;
                }
            }
            onlyPch = onlyPch && pch;
        }
    }
    if (definedFor.empty()) {
        return "the configuration does not define it for this platform";
    }
    if (onlyPch && platformName.find("PCH=") == std::string::npos) {
        return "this platform has no PCH";
    }
    std::string parts;
    for (const std::string& part : definedFor) {
        parts += (parts.empty() ? "" : ", ") + part;
    }
    return "the configuration defines it only for other platforms (" + parts + ")";
}

}  // namespace

bool MetricManager::CandidateSet::insert(pwr::MetricPluginCapability* capability) {
    if (count(capability) != 0) {
        return false;
    }
    m_items.push_back(capability);
    return true;
}

std::size_t MetricManager::CandidateSet::count(const pwr::MetricPluginCapability* capability) const {
    return static_cast<std::size_t>(std::count(m_items.begin(), m_items.end(), capability));
}

MetricManager::~MetricManager() {
    clearFinalizationMessages();
    delete genericPlugin;
}

void MetricManager::clearFinalizationMessages() {
    for (auto& [capability, messages] : finalizationMessages) {
        for (pwr::InputMsg* message : messages) {
            delete message;
        }
    }
    finalizationMessages.clear();
    finalizationOrder.clear();
}

void MetricManager::addFinalizationMessage(pwr::MetricPluginCapability* capability, pwr::InputMsg* message) {
    if (finalizationMessages.count(capability) == 0) {
        finalizationOrder.push_back(capability);
    }
    finalizationMessages[capability].push_back(message);
}

void MetricManager::setGenericPlugin(MetricPlugin* plugin) {
    if (plugin != genericPlugin) {
        delete genericPlugin;
    }
    genericPlugin = plugin;
}

void MetricManager::setCommandlineParams(const std::map<std::string, std::string>& params) {
    setCommandlineParamsForSwitches(params);
}

bool MetricManager::hasNonConstantOperation(const pwr::PVConfigFileParser& parser,
                                            const std::string& platformName, const std::string& prefix,
                                            const std::string& capabilityName,
                                            const std::vector<std::string>& triggers) {
    return readsMoreThanConstants(parser, platformName, prefix, capabilityName, triggers);
}

void MetricManager::addConfigurationCapabilities(const pwr::PVConfigFileParser& parser,
                                                 const std::string& platformName) {
    // The names the plug-ins' features and groups answer to, beside the configuration's own.
    std::vector<const pwr::ConfigCap*> configured;
    if (parser.getCapabilitiesFor(configured, platformName) != 0) {
        configured.clear();
    }
    std::set<ResolutionKey> fromConfiguration;
    for (const pwr::ConfigCap* capability : configured) {
        fromConfiguration.emplace(capability->getName(), capability->getConfigfilePrefix());
    }
    configurationNames.forgetNames();
    for (const auto& [plugin, metric] : metricCapabilities()) {
        if (plugin != genericPlugin || fromConfiguration.count(keyOf(metric)) == 0) {
            configurationNames.notePluginFeature(*metric);
        }
    }
    const std::vector<const pwr::ConfigCap*> kept =
        configurationFeaturesOf(parser, platformName, configurationNames);
    if (genericPlugin == nullptr) {
        return;
    }
    // A capability made by an earlier resolution stays (collections may hold it) and takes
    // the entry's current description, groups and hidden flag.
    std::map<ResolutionKey, pwr::MetricPluginCapability*> existing;
    std::vector<pwr::PluginCapability*> owned;
    genericPlugin->getAllCapabilities(owned);
    for (pwr::PluginCapability* capability : owned) {
        if (auto* metric = dynamic_cast<pwr::MetricPluginCapability*>(capability)) {
            existing.emplace(keyOf(metric), metric);
        }
    }
    for (std::size_t index = 0; index < kept.size(); ++index) {
        const pwr::ConfigCap* source = kept[index];
        pwr::MetricPluginCapability* capability = nullptr;
        const auto found = existing.find({source->getName(), source->getConfigfilePrefix()});
        if (found != existing.end()) {
            capability = found->second;
            capability->setDescription(source->getDescription());
            capability->setGroupNames({});
        } else {
            capability =
                new pwr::MetricPluginCapability(source->getName(), source->getDescription(),
                                                source->getConfigfilePrefix(), static_cast<uint8_t>(index));
            genericPlugin->addCapability(capability);
            existing.emplace(keyOf(capability), capability);
        }
        for (const std::string& group : source->getGroups()) {
            capability->addGroupName(group);
        }
        if (source->isHidden()) {
            capability->setHidden();
        } else {
            capability->resetHidden();
        }
    }
}

bool MetricManager::needsDynamicCheck(const pwr::MetricPluginCapability& capability,
                                      const pwr::PVConfigFileParser& parser, const std::string& platformName) {
    const std::string& name = capability.getName();
    if (!capability.shouldCheckBeforeDisplaying()) {
        PW_INFO("INFO: cap %s requests not to check dynamically!\n", name.c_str());
        return false;
    }
    if (hasNonConstantOperation(parser, platformName, capability.getConfigFilePrefix(), name,
                                kCollectionTriggers)) {
        PW_INFO("INFO: Switch with cap name %s has non-constant!\n", name.c_str());
        return false;
    }
    return true;
}

bool MetricManager::passesDynamicCheck(pwr::MetricPluginCapability& capability,
                                       const pwr::PVConfigFileParser& parser,
                                       const pwr::SystemMetadata& metadata, const std::string& platformName) {
    const std::string& name = capability.getName();
    if (!needsDynamicCheck(capability, parser, platformName)) {
        return true;
    }
    PW_INFO("INFO: Switch with cap name %s has only constant!\n", name.c_str());
    std::vector<pwr::InputMsg*> messages;
    if (parser.getMessagesFor(messages, platformName, capability.getConfigFilePrefix(), kInitTrigger,
                              pwr::COLLECTION_TYPE_NORMAL_ELSE_MAX_DETAIL) != 0) {
        PW_WARNING("WARNING: couldn't retrieve messages for capName %s!\n", name.c_str());
        return false;
    }
    pwr::OptionPairs initValues;
    auto* owner = dynamic_cast<MetricPlugin*>(capability.getOwner());
    // A set-up value the feature does without does not hide it.
    bool keep = runMessages(messages, initValues, [&name, owner](const pwr::InputMsg& message) {
        PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG) << "ERROR reading/writing init values from message "
                                          << message.getName() << " for " << name << std::endl;
        return owner == nullptr || owner->withoutSetUpValue(name, message.getName()).empty();
    });
    const PVDynamicHelpType display = owner != nullptr
                                          ? owner->getDynamicHelpDisplayType(name, initValues, metadata)
                                          : PV_DYNAMIC_HELP_ERROR;
    if (display == PV_DYNAMIC_HELP_NO_MESSAGES) {
        PW_WARNING("WARNING: Capability %s should not be collected\n", name.c_str());
        keep = false;
    } else if (display == PV_DYNAMIC_HELP_ERROR) {
        PW_WARNING("WARNING: Error calling getDynamicHelp for Capability %s\n", name.c_str());
        keep = false;
    } else {
        PW_INFO("INFO: OK, cap %s has no config file but DOES have init messages!\n", name.c_str());
    }
    return keep;
}

std::vector<std::pair<const Plugin*, const pwr::MetricPluginCapability*>> MetricManager::metricCapabilities()
    const {
    std::vector<std::pair<const Plugin*, const pwr::MetricPluginCapability*>> found;
    for (const auto& [sid, plugin] : plugins) {
        std::vector<pwr::PluginCapability*> capabilities;
        if (plugin != nullptr) {
            plugin->getAllCapabilities(capabilities);
        }
        for (const pwr::PluginCapability* capability : capabilities) {
            if (const auto* metric = dynamic_cast<const pwr::MetricPluginCapability*>(capability)) {
                found.emplace_back(plugin, metric);
            }
        }
    }
    return found;
}

bool MetricManager::hasFeatureNamed(const std::string& name) const {
    for (const auto& [plugin, metric] : metricCapabilities()) {
        if (metric->getName() == name || metric->getGroupNames().count(name) != 0) {
            return true;
        }
    }
    return false;
}

int MetricManager::resolveFeature(CandidateSet& candidates, const pwr::PVConfigFileParser* parser,
                                  const pwr::SystemMetadata& metadata, const std::string& platformName,
                                  const std::string& featureName, bool probe,
                                  std::string* requirementReason) {
    // Without a parsed configuration no platform supports any prefix.
    if (parser == nullptr || parser->getParser() == nullptr) {
        return 0;
    }
    addConfigurationCapabilities(*parser, platformName);

    std::vector<pwr::PluginCapability*> matching;
    for (const auto& [sid, plugin] : plugins) {
        if (plugin != nullptr) {
            plugin->getAllCapabilities(matching, featureName);
        }
    }
    std::map<ResolutionKey, pwr::MetricPluginCapability*> resolved;
    // The keys of resolved in the order the plug-ins gave them.
    std::vector<ResolutionKey> resolvedOrder;
    // Whether a capability of the very name asked for was met, and whether one of them resolved.
    bool namedMet = false;
    bool namedResolved = false;
    for (pwr::PluginCapability* match : matching) {
        auto* capability = dynamic_cast<pwr::MetricPluginCapability*>(match);
        if (capability == nullptr) {
            PW_FATAL("FATAL: a metric plugin has a non metric plugin capability?!\n");
            break;
        }
        const bool named = !featureName.empty() && capability->getName() == featureName;
        namedMet = namedMet || named;
        const std::string& prefix = capability->getConfigFilePrefix();
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kMetricManagerTag, "INFO: Config file prefix: %s\n", prefix.c_str());
        if (!parser->isPlatformPrefixSupported(platformName, prefix)) {
            PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG)
                << "prefix " << prefix << " is NOT supported on platform " << platformName << std::endl;
            if (requirementReason != nullptr && !featureName.empty() && capability->getName() == featureName &&
                requirementReason->empty()) {
                const std::string absence = capability->getAbsenceReason(metadata);
                *requirementReason =
                    !absence.empty() ? absence : unsupportedPrefixReason(*parser, platformName, prefix);
            }
            continue;
        }
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kMetricManagerTag, "INFO: OK, prefix %s IS supported on platform %s\n",
                   prefix.c_str(), platformName.c_str());
        pwr::OptionPairs requirements;
        std::vector<pwr::InputMsg*> messages;
        parser->getMessagesFor(messages, platformName, prefix, kRequirementsTrigger,
                               pwr::COLLECTION_TYPE_NORMAL_ELSE_MAX_DETAIL);
        // A value that gave no reading is named with how its read failed, for a requirement
        // that goes without it.
        std::map<std::string, std::string, std::less<>> unreadReasons;
        for (const pwr::InputMsg* message : messages) {
            if (const int read = message->execute(requirements); read != 0) {
                PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kMetricManagerTag,
                           "WARNING: Couldn't retrieve some REQUIREMENTS values for %s!\n",
                           capability->getName().c_str());
                unreadReasons[message->getName()] = unreadSetUpValueReason(*message, read);
            }
        }
        const pwr::UnreadRequirementValues unreadRequirements(std::move(unreadReasons));
        for (const auto& [key, value] : requirements) {
            PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG) << "REQUIREMENTS: " << key << " :=> " << value << std::endl;
        }
        const int ownerId = capability->getOwner() != nullptr ? capability->getOwner()->getSID() : -1;
        // What a requirement warns while it refuses the named feature is kept when the verbosity
        // hides it: the refusal is then said with the requirement's own reason.
        std::optional<pwr::HiddenWarningCapture> requirementWarnings;
        if (requirementReason != nullptr && !featureName.empty() && capability->getName() == featureName) {
            requirementWarnings.emplace();
        }
        const pwr::PluginRequirementResult suitable =
            capability->isCapabilitySuitableFor(metadata, requirements);
        if (requirementWarnings) {
            // What a requirement said at the default verbosity of a feature it lets through is
            // what the feature goes without (a sensor left out, say): the result keeps it with
            // the set-up's own losses, so that processing it again says it as the run did.
            if (suitable != pwr::PLUGIN_REQUIREMENT_NOT_SUITABLE) {
                for (const std::string& line : requirementWarnings->errorLines()) {
                    setUpLosses.emplace_back(capability->getName(), line);
                }
            }
            // A requirement that refuses without a word keeps the reason an earlier capability of
            // the feature gave.
            if (suitable == pwr::PLUGIN_REQUIREMENT_NOT_SUITABLE && !requirementWarnings->sawErrorLine() &&
                !requirementWarnings->lastLine().empty()) {
                *requirementReason = requirementWarnings->lastLine();
            }
            requirementWarnings.reset();
        }
        if (suitable == pwr::PLUGIN_REQUIREMENT_NOT_SUITABLE) {
            // A feature named on its own is not left out silently.
            if (metadata.continuousQuantum != 0 && !capability->doesSupportContinuousCollection() &&
                !featureName.empty() && capability->getName() == featureName) {
                PW_ERROR("ERROR: Feature %s is not collected: %s.\n", featureName.c_str(), kNotContinuousReason);
                if (requirementReason != nullptr) {
                    *requirementReason = kNotContinuousReason;
                }
            }
            continue;
        }
        if (suitable == pwr::PLUGIN_REQUIREMENT_ALL_MET) {
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kMetricManagerTag, "INFO: PASSED for pluginID = %d, capName = %s\n", ownerId,
                       capability->getName().c_str());
            if (resolved.count(keyOf(capability)) == 0) {
                resolvedOrder.push_back(keyOf(capability));
            }
            resolved[keyOf(capability)] = capability;
        } else if (resolved.emplace(keyOf(capability), capability).second) {
            resolvedOrder.push_back(keyOf(capability));
        }
        namedResolved = namedResolved || named;
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kMetricManagerTag, "INFO: PASSED/DEFAULT for pluginID = %d, capName = %s\n", ownerId,
                   capability->getName().c_str());
    }

    // A feature refused by its own name takes the features collected under that name with it
    // (module-cstate under hw-cpu-cstate): their tables were not asked for, and they would make a
    // refused request look collected.
    if (namedMet && !namedResolved) {
        resolved.clear();
        resolvedOrder.clear();
    }
    int count = 0;
    for (const ResolutionKey& key : resolvedOrder) {
        pwr::MetricPluginCapability* capability = resolved.at(key);
        // A collection does not probe: the feature's own set-up runs once when it is configured
        // and says itself why it cannot collect.
        if (!probe || passesDynamicCheck(*capability, *parser, metadata, platformName)) {
            candidates.insert(capability);
            ++count;
        }
    }
    return count;
}

namespace {

// The IP names the configuration gives a code under the tag, for the feature among the
// candidates: the keys of its constants "<prefix>_<tag>_<IP>", in configuration order.
std::vector<std::string> configuredIpNames(const MetricManager::CandidateSet& candidates,
                                           const pwr::PVConfigFileParser* parser, const std::string& platformName,
                                           const std::string& feature, const std::string& tag) {
    std::vector<std::string> names;
    for (const pwr::MetricPluginCapability* capability : candidates) {
        if (parser == nullptr || capability->getName() != feature) {
            continue;
        }
        std::vector<pwr::FeatureConstant> constants;
        parser->getConstantsFor(constants, platformName, capability->getConfigFilePrefix());
        const std::string marker = capability->getConfigFilePrefix() + "_" + tag + "_";
        for (const pwr::FeatureConstant& constant : constants) {
            if (constant.key.compare(0, marker.size(), marker) == 0 && constant.key.size() > marker.size() &&
                std::find(names.begin(), names.end(), constant.key.substr(marker.size())) == names.end()) {
                names.push_back(constant.key.substr(marker.size()));
            }
        }
        break;
    }
    return names;
}

// The interval in milliseconds the configuration gives the feature among the candidates (its
// constant "<prefix>_<message>_INTERVAL-MILLISECONDS"); empty without one.
std::string configuredIntervalMs(const MetricManager::CandidateSet& candidates, const pwr::PVConfigFileParser* parser,
                                 const std::string& platformName, const std::string& feature) {
    const std::string suffix = "_INTERVAL-MILLISECONDS";
    for (const pwr::MetricPluginCapability* capability : candidates) {
        if (parser == nullptr || capability->getName() != feature) {
            continue;
        }
        std::vector<pwr::FeatureConstant> constants;
        parser->getConstantsFor(constants, platformName, capability->getConfigFilePrefix());
        for (const pwr::FeatureConstant& constant : constants) {
            if (constant.key.size() > suffix.size() &&
                constant.key.compare(constant.key.size() - suffix.size(), suffix.size(), suffix) == 0) {
                return constant.value;
            }
        }
        break;
    }
    return "";
}

}  // namespace

std::vector<std::pair<std::string, std::string>> MetricManager::unlistedFeatures(const pwr::PVConfigFileParser* parser,
                                                                                const pwr::SystemMetadata& metadata,
                                                                                const std::string& platformName) {
    // Not probed: a collection does not probe a feature named, its set-up says why it cannot collect.
    CandidateSet candidates;
    resolveFeature(candidates, parser, metadata, platformName, "", false);
    std::vector<std::pair<std::string, std::string>> features;
    for (const pwr::MetricPluginCapability* capability : candidates) {
        if (capability->isDependent()) {
            features.emplace_back(capability->getName(), capability->getDescription());
        }
    }
    std::sort(features.begin(), features.end());
    features.erase(std::unique(features.begin(), features.end()), features.end());
    return features;
}

void MetricManager::printUsage(std::ostream& out, const pwr::PVConfigFileParser* parser,
                               const pwr::SystemMetadata& metadata, const std::string& platformName,
                               bool showHidden, nlohmann::json* jsonHelp) {
    CandidateSet candidates;
    resolveFeature(candidates, parser, metadata, platformName, "");

    std::ostringstream features;
    features << "\t"
             << "Individual Features: "
             << "\n";
    std::vector<std::pair<std::string, std::string>> featureList;
    std::map<std::string, std::vector<std::string>> groups;
    for (const pwr::MetricPluginCapability* capability : candidates) {
        if (capability->isDependent() || (capability->isHidden() && !showHidden)) {
            continue;
        }
        featureList.emplace_back(capability->getName(), capability->getDescription());
        for (const std::string& group : capability->getGroupNames()) {
            groups[group].push_back(capability->getName());
        }
    }
    out << "\n";
    if (!groups.empty()) {
        out << "\t"
            << "Feature Group:"
            << "\n";
        for (auto& [group, members] : groups) {
            // In name order, as the individual features.
            std::sort(members.begin(), members.end());
            std::string memberList;
            for (const std::string& member : members) {
                memberList += (memberList.empty() ? "" : ", ") + member;
            }
            const pwr::usage::Option option(group, memberList, kMetricManagerEntryLevel, false);
            printOption(out, option) << "\n";
            if (jsonHelp != nullptr) {
                option.formatJson(
                    (*jsonHelp)["Collection Options"]["--feature"]["options"]["feature groups"]);
            }
        }
    }
    std::sort(featureList.begin(), featureList.end());
    featureList.erase(std::unique(featureList.begin(), featureList.end()), featureList.end());
    // The IPs an IP list option can select are those the feature's configuration gives a code.
    for (const auto& [feature, tag] : {std::pair<const char*, const char*>{"pch-ip-lat-limit", "CTL-DEV"},
                                       std::pair<const char*, const char*>{"tcss-pm-dbg", "TCSS-IP-MAP"}}) {
        pwr::usage::UsageText::setConfiguredIps(feature, configuredIpNames(candidates, parser, platformName,
                                                                           feature, tag));
    }
    // The PCH activity interval the help gives as the default is the one the set-up takes.
    pwr::usage::UsageText::setConfiguredInterval(
        "pch-ip-active", "pch-int", configuredIntervalMs(candidates, parser, platformName, "pch-ip-active"));
    for (const auto& [name, description] : featureList) {
        const pwr::usage::Option option(name, description, kMetricManagerEntryLevel, true);
        printOption(features, option) << "\n";
        if (jsonHelp != nullptr) {
            nlohmann::json& node =
                (*jsonHelp)["Collection Options"]["--feature"]["options"]["individual features"];
            option.formatJson(node);
            pwr::usage::UsageText::appendArgsJson(node, option);
        }
    }
    out << "\n" << features.str();
}
