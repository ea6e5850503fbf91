/*
 * Forwards each plug-in call to the current rule set, which does the work on rules, messages and
 * tables. Every forwarding call first gets that set through ruleSetFor and returns 1 when there is
 * none, so a missing set fails the call instead of crashing it. Starting a run replaces the set,
 * so a pointer taken from getRuleSet before that dangles afterwards.
 */
#include "controller/generic_metric_plugin.h"

#include "controller/generic_rules/generic_rule_set.h"

#include "framework/plugin_capability.h"
#include "runtime/logging.h"

GenericMetricPlugin::GenericMetricPlugin()
    : MetricPlugin(kUUID), m_ruleSet(std::make_unique<GenericRuleSet>()) {
    addCapability(new pwr::MetricPluginCapability("generic", "A Generic metric plugin", "GENERIC", 0));
}

// Defined here because the header only declares GenericRuleSet, and unique_ptr needs the complete
// type to delete it.
GenericMetricPlugin::~GenericMetricPlugin() = default;

void GenericMetricPlugin::resetRules() {
    // The old set is destroyed before the new one is built, so the two never exist together; if
    // building throws, the pointer stays null, the case ruleSetFor reports.
    m_ruleSet.reset();
    m_ruleSet = std::make_unique<GenericRuleSet>();
    // A new set does not know the plug-in's id, so each replacement must be given it again.
    m_ruleSet->setSID(getSID());
}

void GenericMetricPlugin::beginRun_i(pwr::RunPhase) {
    resetRules();
}

GenericRuleSet* GenericMetricPlugin::ruleSetFor(const char* slot) const {
    if (m_ruleSet == nullptr) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, "null-tracker",
                   "WARNING: %s Invalid instance. Metadata may be missing or corrupted.\n", slot);
    }
    return m_ruleSet.get();
}

int GenericMetricPlugin::initReports(WriterStream* stream, const pwr::SystemMetadata& system) {
    GenericRuleSet* rules = ruleSetFor("GenericMetricPlugin::initReports");
    return rules != nullptr ? rules->initReports(stream, system) : 1;
}

int GenericMetricPlugin::finalizeReports() {
    GenericRuleSet* rules = ruleSetFor("GenericMetricPlugin::finalizeReports");
    if (rules == nullptr) {
        return 1;
    }
    bool failed = false;
    for (const auto& [feature, cause] : rules->featuresRefusingEverySample()) {
        setNoTableReason(feature, "every sample collected for it was refused: " + cause);
    }
    for (const auto& [name, group] : rules->getGroups()) {
        // A failed group is logged and remembered, but the loop goes on, so the remaining groups
        // are still finalised.
        if (!group->finalize()) {
            PW_LOG_STREAM(PW_LOG_LEVEL_ERROR) << "couldn't finalize group " << name << std::endl;
            failed = true;
        }
    }
    // Reached after a failed group too, as the loop has no early return.
    releaseIdentifierTable(rules->getTables());
    return failed ? 1 : 0;
}

int GenericMetricPlugin::process(const pwr::SystemMetadata&, const pv_driver_msg* message) {
    GenericRuleSet* rules = ruleSetFor("GenericMetricPlugin::process");
    return rules != nullptr ? rules->process(message) : 1;
}

int GenericMetricPlugin::processMetadata(const pwr::Metadata* metadata) {
    GenericRuleSet* rules = ruleSetFor("GenericMetricPlugin::processMetadata");
    return rules != nullptr ? rules->processMetadata(metadata) : 1;
}

int GenericMetricPlugin::initializeCollection(std::vector<pwr::InputMsg*>& messages,
                                              std::vector<pwr::Metadata*>& metadata, const std::string& featureName,
                                              const pwr::OptionPairs& options, const pwr::SystemMetadata&) {
    GenericRuleSet* rules = ruleSetFor("GenericMetricPlugin::initializeCollection");
    if (rules == nullptr) {
        return 1;
    }
    // The constructor's set was given no id, so it is set here in case resetRules has not run yet.
    rules->setSID(getSID());
    return rules->initializeCollection(messages, metadata, options, featureName);
}

void GenericMetricPlugin::notifyCommandlineParamsSet_i() {
    PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG)
        << "generic MP was given " << getCommandlineParams() << " as command line params!" << std::endl;
}
