// The metric plug-ins: which features can be collected on this platform (the feature
// resolution), their configuration before a collection, the post-processing of a
// recorded collection, the processing of continuous ticks, the finalisation of a
// collection, their entries in the help, and the parameters given for them on the
// command line.
//
// metric_manager.cpp: resolution, help and parameters; metric_manager_configure.cpp:
// configureFeatures; metric_manager_process.cpp: process, processContinuous, finalize.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "controller/feature_outcomes.h"
#include "controller/generic_rules/configuration_features.h"
#include "controller/managers.h"

namespace pwr {
class ErrorLineRecord;
class InputMsg;
class Metadata;
class PVBuffer;
}  // namespace pwr

class WriterManager;

// The record of what the set-up of each collected feature said it goes without (a
// CollectorMetadata of this name, kept in the result): one value per line said, keyed by the
// feature, its value the line. A stored result processed again says them again.
inline constexpr const char* kSetUpLossesRecordName = "SET-UP-LOSSES";

// Why a value read for a feature (at set-up, or for its requirements) gave no reading: the
// value, where it is read and how its read failed ("the set-up value HW-FBK-CONFIG (MSR 0x6c1)
// could not be read on this system (access denied)"). `read` is the message's failed status.
std::string unreadSetUpValueReason(const pwr::InputMsg& message, int read);

class MetricManager : public Manager {
  public:
    // The capabilities found for feature names, each once, in the order they were found: that
    // of the names asked for (the command line's), and for one name (a group) that of the
    // plug-ins and of each plug-in's capabilities. A collection configures them in this order,
    // and where two features' rules conflict the earlier one is kept, so that the same command
    // keeps the same features whatever the capabilities' addresses.
    class CandidateSet {
      public:
        // Appends the capability unless it is there already; true when it was appended.
        bool insert(pwr::MetricPluginCapability* capability);
        std::size_t count(const pwr::MetricPluginCapability* capability) const;
        bool empty() const { return m_items.empty(); }
        std::size_t size() const { return m_items.size(); }
        std::vector<pwr::MetricPluginCapability*>::const_iterator begin() const { return m_items.begin(); }
        std::vector<pwr::MetricPluginCapability*>::const_iterator end() const { return m_items.end(); }

      private:
        std::vector<pwr::MetricPluginCapability*> m_items;
    };
    // The FINI messages of each configured capability (finalizationOrder gives their order).
    using FinalizationMap = std::map<pwr::MetricPluginCapability*, std::vector<pwr::InputMsg*>>;
    // The dry-run name of each message of a dry-run capability, under the message's
    // (plug-in id << 16) | (metric id << 8) | message id.
    using DryRunNames = std::map<int, std::string>;
    // The IDs counted per telemetry unit, and how many distinct IDs each unit has room for.
    static constexpr std::size_t kTelemetrySlots = 28;

    MetricManager() = default;
    // Deletes the built-in generic plug-in.
    ~MetricManager() override;

    // An empty line, "\tFeature Group:" with the groups (when there are any), an empty
    // line and "\tIndividual Features: " with the features this platform can collect, in
    // name order; hidden ones only with showHidden, dependent ones never.
    void printUsage(std::ostream& out, const pwr::PVConfigFileParser* parser,
                    const pwr::SystemMetadata& metadata, const std::string& platformName, bool showHidden,
                    nlohmann::json* jsonHelp) override;
    void setCommandlineParams(const std::map<std::string, std::string>& params) override;
    // The features of this platform that printUsage leaves out although a collection takes them
    // by name (the dependent ones, collected with another: module-cstate with hw-cpu-cstate):
    // name and description, in name order.
    std::vector<std::pair<std::string, std::string>> unlistedFeatures(const pwr::PVConfigFileParser* parser,
                                                                      const pwr::SystemMetadata& metadata,
                                                                      const std::string& platformName);

    // The built-in rule-driven metric plug-in, which also takes the capabilities of the
    // configuration files; null until one is set. The manager owns it from then on and
    // deletes it (a plug-in set earlier goes first).
    MetricPlugin* getGenericPlugin() const { return genericPlugin; }
    void setGenericPlugin(MetricPlugin* plugin);

    // Adds to candidates the capabilities that answer to the feature name (an empty name:
    // every feature) on the platforms, that meet their requirements and that have something
    // to collect. Returns how many answered, candidates already present included. Without a
    // configuration no feature answers. Without probe the set-ups are not run to find out
    // whether a feature has something to collect (a collection's own set-up decides that).
    // requirementReason, when given, receives the warning with which a requirement refused the
    // feature of that very name, when the verbosity hid it (empty when it was shown).
    // The reason resolveFeature gives (and says) for a feature a continuous collection cannot take.
    static constexpr const char* kNotContinuousReason = "it cannot be collected in a continuous collection";
    int resolveFeature(CandidateSet& candidates, const pwr::PVConfigFileParser* parser,
                       const pwr::SystemMetadata& metadata, const std::string& platformName,
                       const std::string& featureName, bool probe = true,
                       std::string* requirementReason = nullptr);
    // Whether a registered plug-in has a feature or a group of features of that name (whatever
    // this system offers).
    bool hasFeatureNamed(const std::string& name) const;

    // While a collector is configured, once it has left the registers it cannot read out of
    // the metadata: each rule-driven feature whose rules read one of them is refused, with its
    // reason (the collector then leaves all its messages out).
    void refuseRulesMissingValues(const std::vector<pwr::Metadata*>& metadata) const;
    // Once the collectors are configured: the features they refused leave the metadata, with
    // their rules and their place in the features record, so that the result neither collects
    // nor names them again.
    void forgetFeaturesRefusedAtSetUp(std::vector<pwr::Metadata*>& metadata) const;

    // Configures the features for a collection: appends the collection messages and the
    // metadata the result will store, sets polling when a message polls, names the
    // messages of dry-run capabilities, and keeps the FINI messages for finalize. 0 when
    // at least one capability other than "hibernation" was configured, else -1.
    int configureFeatures(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                          bool& pollingRequired, DryRunNames& dryRunNames,
                          const std::vector<std::string>& dryRunFeatures,
                          const std::vector<std::string>& features, const pwr::SystemMetadata& system,
                          const pwr::PVConfigFileParser* parser);

    // Post-processes a recorded collection: every message of the buffer, merged in
    // timestamp order, goes to the metric plug-in of its plug-in id, between their
    // initReports and finalizeReports. With dump features, the chosen raw samples are also
    // written to collectionFile + ".org". A record stamped before the one ahead of it (a
    // damaged stamp) is left out; their count and the first are said once, as a loss of the
    // run (run_losses.h). 0, or -1 when the process cannot go on.
    int process(WriterManager& writers, pwr::PVBuffer& buffer, const pwr::SystemMetadata& system,
                const std::vector<pwr::Metadata*>& metadata, const std::string& collectionFile,
                const std::vector<std::string>& dumpFeatures, bool timeline);
    // Hands the messages of one tick of a continuous collection to their plug-ins, each
    // prepared before its first message; the last call finalises their reports. 0, or -1
    // for a plug-in id without a plug-in or a plug-in that cannot be prepared.
    int processContinuous(WriterManager& writers, pwr::PVBuffer& buffer, const pwr::SystemMetadata& system,
                          const std::vector<pwr::Metadata*>& metadata, bool lastCall);
    // Runs the FINI messages of each configured capability and hands their values to the
    // capability's plug-in; the messages are then forgotten. Returns 0.
    int finalize(const pwr::SystemMetadata& system);

    const FinalizationMap& getFinalizationMessages() const { return finalizationMessages; }
    // Whether the last processing (a result, or the end of a continuous collection) found that
    // none of its features gave a report; said as an ERROR then.
    bool gaveNoReport() const { return reportedNothing; }
    // The telemetry IDs counted so far for "PUNIT" and for "PMC".
    const std::set<std::string>& getPunitSlots() const { return punitSlots; }
    const std::set<std::string>& getPmcSlots() const { return pmcSlots; }

    // The end of a run, once its reports are written and nothing more is asked of its plug-ins:
    // every metric plug-in drops what the run made (MetricPlugin::endRun), and so does the
    // continuous processing.
    void endRun();

  private:
    // The metric plug-in of each plug-in id of a result; every entry is non-null.
    class PluginTable {
      public:
        bool empty() const { return count == 0; }
        MetricPlugin* get(int sid) const {
            return sid >= 0 && sid < static_cast<int>(entries.size()) ? entries[sid] : nullptr;
        }
        void set(int sid, MetricPlugin* plugin);
        void clear();

      private:
        std::array<MetricPlugin*, 256> entries{};
        std::size_t count = 0;
    };

    // Whether a message of the prefix for one of the triggers begins with an operation that
    // is not CONSTANT.
    static bool hasNonConstantOperation(const pwr::PVConfigFileParser& parser,
                                        const std::string& platformName, const std::string& prefix,
                                        const std::string& capabilityName,
                                        const std::vector<std::string>& triggers);
    // Every metric capability of the plug-ins, with its plug-in.
    std::vector<std::pair<const Plugin*, const pwr::MetricPluginCapability*>> metricCapabilities() const;
    // The platform's configuration capabilities with something to collect become
    // capabilities of the generic plug-in, each (name, prefix) once.
    void addConfigurationCapabilities(const pwr::PVConfigFileParser& parser, const std::string& platformName);
    // Whether a capability is offered only once its set-up has shown that it has something to
    // collect: all its collection operations are constants and it has not opted out.
    static bool needsDynamicCheck(const pwr::MetricPluginCapability& capability,
                                  const pwr::PVConfigFileParser& parser, const std::string& platformName);
    // The result of the dynamic check of a capability: false when it is to be removed.
    static bool passesDynamicCheck(pwr::MetricPluginCapability& capability,
                                   const pwr::PVConfigFileParser& parser, const pwr::SystemMetadata& metadata,
                                   const std::string& platformName);

    // Counts the telemetry IDs of the messages' TELEM operations in the slots of their
    // units; false, with the IDs this call added taken out again, when a unit overflows.
    bool checkTelemetrySlots(const std::vector<pwr::InputMsg*>& messages);
    // Configures one candidate; false when it is dropped. configured is set when it counts.
    // namedByUser: the feature was named on its own, not only through a group.
    bool configureCapability(pwr::MetricPluginCapability& capability, std::vector<pwr::InputMsg*>& messages,
                             std::vector<pwr::Metadata*>& metadata, bool& pollingRequired,
                             DryRunNames& dryRunNames, bool dryRun, const pwr::SystemMetadata& system,
                             const pwr::PVConfigFileParser& parser, bool namedByUser, bool& configured);

    // Once every feature is configured: takes the rule-driven features whose rules conflict
    // with the others' out of the collection again (messages, metadata, rule records, FINI
    // messages run at once) and out of the configured names.
    // Puts the record of the collection's features ahead of every other metadata record, so
    // that a result whose metadata is cut short still names them.
    void recordFeatures(const CandidateSet& candidates, const std::set<std::string>& configuredNames,
                        std::vector<pwr::Metadata*>& metadata) const;
    // A feature named by the user that its set-up, its requirements or the others' rules
    // refused: said as today, and kept with its reason (from a log line, when given) for the
    // result's record of refusals, and in the notes of the reports (which the result keeps).
    void noteRefusedAtConfigure(const std::string& name, const std::string& reason);
    // Says that no feature gave a report when none did; notes it for gaveNoReport.
    void judgeWhetherAnyReported(const FeatureOutcomes& outcomes);
    // The end of a run's processing, timed or continuous, once its plug-ins finalized their
    // reports: tells the outcomes what the run's plug-ins and writers saw (the reasons the
    // plug-ins gave for tables left out, whether the run slept, the features that said a word
    // of their samples unread since startKeepingSampleWords, what reached the writers), and
    // judges them. A continuous run's writers take data points alone.
    void judgeRunOutcomes(FeatureOutcomes& outcomes, const std::vector<MetricPlugin*>& plugins,
                          WriterStream* stream, bool slept, bool continuous);
    // The features of this process's collection refused while it was set up (said then).
    std::set<std::string> namesRefusedAtSetUp() const;
    void dropConflictingRuleFeatures(const CandidateSet& candidates, std::vector<pwr::InputMsg*>& messages,
                                     std::vector<pwr::Metadata*>& metadata, DryRunNames& dryRunNames,
                                     std::set<std::string>& configuredNames);

    // Tells the outcomes which features put their values in the log instead of reports.
    void markFeaturesReportingInLog(FeatureOutcomes& outcomes, const std::vector<std::string>& commandLine) const;
    // The start of a run: every metric plug-in (the registered ones, the generic one and the
    // two built-in metrics) renews its per-run state, so that no run finds what the one
    // before it left.
    void beginRun(pwr::RunPhase phase);
    // Those plug-ins.
    std::vector<MetricPlugin*> runPlugins() const;
    // Learns where the words of a message's samples lie, from its record.
    static void learnSampleLayout(const pwr::Metadata& record);
    // Binds every plug-in id of the system's plug-in list to a loaded plug-in by UUID (the
    // void metric when none has it), and id 0 to the system metric unless the list names it.
    void buildPluginTable(PluginTable& table, const pwr::SystemMetadata& system) const;
    // The FINI messages are the collection's own (the plug-ins' and copies of the
    // configuration's): they go with the collection that finalises them, with a collection
    // configured anew before finalising, and with the manager.
    void clearFinalizationMessages();
    // Keeps a FINI message of the capability, noting the order in which capabilities first
    // gave one.
    void addFinalizationMessage(pwr::MetricPluginCapability* capability, pwr::InputMsg* message);

    MetricPlugin* genericPlugin = nullptr;
    // The names features answer to, for the configuration features to be admitted by.
    FeatureNames configurationNames;
    FinalizationMap finalizationMessages;
    // The capabilities of finalizationMessages in the order their set-ups gave their first FINI
    // message. Finalisation runs them last first, so that a register two set-ups changed in
    // turn ends with the value the first one found, and an enable the first set-up made (the
    // SSRAM's) is taken back after the restores that need it.
    std::vector<pwr::MetricPluginCapability*> finalizationOrder;
    std::set<std::string> punitSlots;
    std::set<std::string> pmcSlots;
    // Continuous processing: the table, the plug-ins prepared so far and what became of the
    // features.
    PluginTable continuousTable;
    std::set<MetricPlugin*> continuousInitialized;
    // The first and last record each plug-in took in this continuous collection (by sid; 0 for
    // none).
    std::array<uint64_t, 256> continuousFirstRecords{};
    std::array<uint64_t, 256> continuousLastRecords{};
    std::unique_ptr<FeatureOutcomes> continuousOutcomes;
    // The features of this collection refused while it was configured, with their reasons.
    std::map<std::string, std::string> refusedAtConfigure;
    // The note each plug-in gave for the user when its set-up refused a feature, in this
    // collection: a plug-in gives a note once, and refuses each other feature that meets the
    // same finding without giving it again.
    std::map<const MetricPlugin*, std::string> setUpNotesOfPlugins;
    bool reportedNothing = false;
    // What the set-up of each feature of this collection, or the requirement check that let it
    // through, said it goes without (a feature, a line said), kept in the result for the
    // features collected.
    std::vector<std::pair<std::string, std::string>> setUpLosses;
    // Marks in a continuous collection's outcomes the plug-ins whose records met a sleep.
    void noteContinuousResets(FeatureOutcomes& outcomes) const;
    // Says the set-up losses a processed result keeps that neither this process's set-up nor
    // its processing (the lines `said` kept) said.
    void sayStoredSetUpLosses(const std::vector<pwr::Metadata*>& metadata, const pwr::ErrorLineRecord& said) const;
};
