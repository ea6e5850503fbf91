/*
 * Picks the features of the collection configuration that a platform can offer, and finds those
 * whose rules cannot be collected. A feature first has to read something other than constants, and
 * then has to get its name past FeatureNames, which holds the names and groups taken by plug-ins
 * and by features admitted earlier; plug-ins therefore have to be noted first if they are to win a
 * clash. The features kept can then go to the rule check, which runs them through one shared
 * GenericRuleSet, first one by one and then against each other, and gives back the names refused.
 */
#include "controller/generic_rules/configuration_features.h"

#include <memory>

#include "config/input_msg.h"
#include "config/operation.h"
#include "config/platform.h"
#include "config/pv_config_file_parser.h"
#include "controller/generic_rules/generic_rule_set.h"
#include "framework/metadata.h"
#include "framework/plugin_capability.h"
#include "runtime/logging.h"

namespace {

// The triggers of the next two lists together, so a feature is offered even when only its set-up
// reads something.
const std::vector<std::string> kFeatureTriggers = {"INIT", "BEGIN", "END", "POLL", "NOTIFIER", "TRACEPOINT", "FINI"};
const std::vector<std::string> kSetUpTrigger = {"INIT"};
const std::vector<std::string> kCollectedTriggers = {"BEGIN", "END", "POLL", "NOTIFIER", "TRACEPOINT", "FINI"};

// What in the name keeps it from being typed as one argument of "-f"; empty when nothing does.
std::string untypableIn(const std::string& name) {
    // The empty name needs its own test, as the loop below would find nothing wrong with it.
    if (name.empty()) {
        return "it is empty";
    }
    for (const char c : name) {
        if (c == ',') {
            return "it holds a \",\", which separates feature names";
        }
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            return "it holds a blank";
        }
    }
    return std::string();
}

// The names come out in the sorted order of the set: "b" and "a" give "a, b".
std::string joinedNames(const std::set<std::string>& names) {
    std::string text;
    for (const std::string& name : names) {
        text += (text.empty() ? "" : ", ") + name;
    }
    return text;
}

}  // namespace

// A plug-in that is not a metric plug-in is passed over. When a name comes twice, emplace keeps
// the first description, while the groups still gain the name.
void FeatureNames::notePluginFeature(const pwr::PluginCapability& capability) {
    const auto* metric = dynamic_cast<const pwr::MetricPluginCapability*>(&capability);
    if (metric == nullptr) {
        return;
    }
    m_features.emplace(metric->getName(), "the feature " + metric->getName());
    for (const std::string& group : metric->getGroupNames()) {
        m_groups[group].insert(metric->getName());
    }
}

bool FeatureNames::admit(const pwr::ConfigCap& capability) {
    const std::string& name = capability.getName();
    const std::string& prefix = capability.getConfigfilePrefix();
    // The first reason found is the one told: a name that is both a feature and a group is
    // reported as the feature.
    std::string reason = untypableIn(name);
    if (reason.empty()) {
        const auto feature = m_features.find(name);
        const auto group = m_groups.find(name);
        if (feature != m_features.end()) {
            reason = "it is the name of " + feature->second;
        } else if (group != m_groups.end()) {
            reason = "it is the name of the group " + name + " (of " + joinedNames(group->second) + ")";
        }
    }
    if (!reason.empty()) {
        m_refused.insert(name);
        // insert reports true only for a text not yet held, so asking again with the same prefix,
        // name and reason refuses in silence. The line breaks keep the three parts apart.
        // forgetNames leaves m_said alone, so this still holds after the names are noted afresh.
        if (m_said.insert(prefix + "\n" + name + "\n" + reason).second) {
            PW_ERROR("ERROR: the feature \"%s\" of the configuration (prefix %s) cannot take its name: %s -- "
                     "feature refused!\n",
                     name.c_str(), prefix.c_str(), reason.c_str());
        }
        return false;
    }
    // Noting the name only now means that of two configuration features with one name, the first
    // asked about keeps it. A refused feature adds nothing to the groups.
    m_features.emplace(name, "the feature " + name + " of the configuration (prefix " + prefix + ")");
    for (const std::string& group : capability.getGroups()) {
        m_groups[group].insert(name);
    }
    return true;
}

bool readsMoreThanConstants(const pwr::PVConfigFileParser& parser, const std::string& platformName,
                            const std::string& prefix, const std::string& name,
                            const std::vector<std::string>& triggers) {
    std::vector<pwr::InputMsg*> messages;
    // A failed lookup counts as "constants only", so configurationFeaturesOf leaves the feature
    // out.
    if (parser.getMessagesFor(messages, platformName, prefix, triggers, pwr::COLLECTION_TYPE_NORMAL_ELSE_MAX_DETAIL) !=
        0) {
        PW_WARNING("WARNING: couldn't retrieve messages for cap %s\n", name.c_str());
        return false;
    }
    for (const pwr::InputMsg* message : messages) {
        // A message is judged by its first operation alone, so one without operations has to be
        // skipped before begin() is dereferenced.
        if (message->begin() == message->end()) {
            continue;
        }
        const std::string& keyword = (*message->begin())->getOperation();
        if (keyword != "CONSTANT") {
            PW_INFO("INFO: OK, cap %s has non-constant operation %s\n", name.c_str(), keyword.c_str());
            return true;
        }
    }
    return false;
}

std::vector<const pwr::ConfigCap*> configurationFeaturesOf(const pwr::PVConfigFileParser& parser,
                                                           const std::string& platformName, FeatureNames& names) {
    std::vector<const pwr::ConfigCap*> configured;
    if (parser.getCapabilitiesFor(configured, platformName) != 0) {
        PW_WARNING("WARNING: couldn't retrieve list of capabilities for platform %s\n", platformName.c_str());
        return {};
    }
    std::vector<const pwr::ConfigCap*> kept;
    for (const pwr::ConfigCap* capability : configured) {
        // This test comes before admit, so that a feature that is not offered claims no name or
        // group and causes no ERROR line about its name.
        if (!readsMoreThanConstants(parser, platformName, capability->getConfigfilePrefix(), capability->getName(),
                                    kFeatureTriggers)) {
            PW_INFO("INFO: cap %s does NOT have any non-CONSTANT operations in any message!\n",
                    capability->getName().c_str());
            continue;
        }
        if (names.admit(*capability)) {
            kept.push_back(capability);
        }
    }
    return kept;
}

std::vector<std::string> refusedRuleFeatures(const pwr::PVConfigFileParser& parser, const std::string& platformName,
                                             const std::vector<const pwr::ConfigCap*>& features,
                                             const pwr::SystemMetadata&) {
    // One rule set serves all the features, because the check after the loop compares them with
    // each other.
    GenericRuleSet rules;
    std::vector<pwr::Metadata*> metadata;
    std::vector<std::string> refused;
    for (const pwr::ConfigCap* feature : features) {
        const std::string& name = feature->getName();
        const std::string& prefix = feature->getConfigfilePrefix();
        std::vector<pwr::InputMsg*> setUp;
        parser.getMessagesFor(setUp, platformName, prefix, kSetUpTrigger, pwr::COLLECTION_TYPE_NORMAL_ELSE_MAX_DETAIL);
        // The constants of the set-up, as the constant collector hands them over; the values
        // a set-up reads from the system are no rules.
        GenericRuleSet::Pairs values;
        for (const pwr::InputMsg* message : setUp) {
            GenericRuleSet::Pairs pairs;
            // A message counts only as a whole: with a constant first and another kind of
            // operation second, the loop stops and the pairs gathered so far are dropped.
            bool constants = true;
            for (const pwr::Operation* operation : *message) {
                const auto* constant = dynamic_cast<const pwr::CONSTANTOperation*>(operation);
                if (constant == nullptr) {
                    constants = false;
                    break;
                }
                pairs.insert(pairs.end(), constant->begin(), constant->end());
            }
            if (constants) {
                values.insert(values.end(), pairs.begin(), pairs.end());
            }
        }
        std::vector<pwr::InputMsg*> none;
        std::vector<pwr::Metadata*> records;
        // The records of a feature refused here never reach metadata, so the later check across
        // features does not get them.
        if (rules.initializeCollection(none, records, values, name) != 0) {
            PW_LOG_STREAM(PW_LOG_LEVEL_ERROR) << "Cannot collect feature: " << name << std::endl;
            refused.push_back(name);
            continue;
        }
        metadata.insert(metadata.end(), records.begin(), records.end());
        std::vector<pwr::InputMsg*> collected;
        parser.getMessagesFor(collected, platformName, prefix, kCollectedTriggers, pwr::COLLECTION_TYPE_NORMAL);
        for (const pwr::InputMsg* message : collected) {
            // FINI among the triggers is enough to leave a message out, even when it has another
            // of the triggers asked for.
            if (message->getTriggers().count("FINI") != 0) {
                continue;
            }
            if (pwr::MsgMetadata* described = message->getMetadata()) {
                described->setCapName(name);
                metadata.push_back(described);
            }
        }
    }
    // This has to wait for the loop, so that the records of every feature still standing are in
    // the list, and has to come before the deletion, as it is given the records themselves.
    for (const std::string& name : rules.refuseConflictingFeatures(metadata)) {
        PW_LOG_STREAM(PW_LOG_LEVEL_ERROR) << "Cannot collect feature: " << name << std::endl;
        refused.push_back(name);
    }
    for (pwr::Metadata* record : metadata) {
        delete record;
    }
    return refused;
}
