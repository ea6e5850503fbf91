// The plug-in bases and the record that crosses a plug-in library's boundary.
//
// Every unit of extension is a plug-in: an object of a class derived from MetricPlugin,
// CollectorPlugin, WriterPlugin (here) or the result-file and topology bases of the core
// plug-in library, all rooted in Plugin. A plug-in library exports createPlugins and
// destroyPlugins, which hand the host a PluginArray of new plug-ins and take it back.
//
// The virtual interfaces are fixed by slot order: plug-in libraries only override. Every
// default body does nothing and returns a neutral value.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "framework/plugin_environment.h"
#include "framework/plugin_requirement.h"
#include "framework/set_up_reading.h"

class PluginEnvironment;
class WriterStream;
struct pv_driver_msg;

namespace pwr {
class EntityHandle;
class DataHandle;
class IdMessage;
class InputMsg;
class Metadata;
class Metric;
class MetricContainerInfoMessage;
class Operation;
class PluginCapability;
class PVBuffer;
class PVClockSource;
class SystemMessage;
class TableMessage;
class TextMessage;

// What a run of the metric plug-ins does: collect (configure a collection, or process its
// records as they come in a continuous collection), or post-process a stored collection. A run
// that has ended renews its state once more (kEnded), so that nothing of it waits for the next.
enum class RunPhase : uint8_t {
    kCollection,
    kPostProcessing,
    kEnded,
};

// What a metric plug-in holds for one run (its containers, streams, held samples, baselines,
// pending resets), in the run slot of the plug-in base: the framework empties the slot when a
// run begins and when it ends, whatever the plug-in does itself, so that no pointer of one run
// reaches the next.
class RunState {
  public:
    virtual ~RunState() = default;
};
}  // namespace pwr

class Plugin {
  public:
    // Non-zero: the reset consumed the message, which must not be processed.
    using ResetReturnCode = uint8_t;
    // Why reset is called, from the system state recorded for the message.
    enum ResetReason : uint8_t {
        RESET_FROM_STATE_1 = 0,  // the working state
        RESET_FROM_STATE_4 = 1,
        RESET_FROM_STATE_5 = 2,
        RESET_FROM_OTHER_STATE = 5,
    };

    // 1. Deletes every capability, first to last.
    virtual ~Plugin();
    // 2. Appends (name, version) pairs; the default appends nothing.
    virtual void getVersion(std::vector<std::pair<std::string, std::string>>& versions);
    // 3. An option broadcast to every plug-in; the default ignores it.
    virtual void handleBroadcastOption(const std::string& option);
    // 4. A system reset lies before the message with this timestamp. The default returns
    // 1: the reset consumes the message, so that nothing of a sample that spans a sleep or a
    // resume is counted; it still reaches process as a new baseline only (see the reset
    // contract in plugin.cpp), so that the interval after it is measured. A plug-in that
    // takes such a sample as any other overrides it and returns 0.
    virtual ResetReturnCode reset(ResetReason reason, uint64_t timestamp, const pwr::SystemMetadata& system);

  protected:
    // 5. Appends the capability, takes ownership and makes this plug-in its owner.
    virtual void addCapability(pwr::PluginCapability* capability);
    // 6. Called by setCommandlineParams after the text is stored; the default does nothing.
    virtual void notifyCommandlineParamsSet_i();

  public:
    const std::string& getUUID() const { return m_uuid; }
    int getSID() const { return m_sid; }
    void setSID(int sid) { m_sid = sid; }
    void setCommandlineParams(const std::string& params);
    const std::string& getCommandlineParams() const { return m_commandlineParams; }

    // Append, in capability order, the capabilities that the switch name selects (an
    // empty name selects all; else the capability's name or one of its groups) and that
    // are suitable for the system and options.
    void getCapabilitiesFor(std::vector<pwr::PluginCapability*>& out, const std::string& switchName,
                            const pwr::SystemMetadata& system, const pwr::OptionPairs& options) const;
    void getCapabilitiesFor(std::vector<pwr::PluginCapability*>& out, const std::string& switchName,
                            const pwr::SystemMetadata& system) const;
    void getAllCapabilities(std::vector<pwr::PluginCapability*>& out,
                            const pwr::SystemMetadata& system) const;
    // Without a suitability check.
    void getAllCapabilities(std::vector<pwr::PluginCapability*>& out, const std::string& switchName) const;
    void getAllCapabilities(std::vector<pwr::PluginCapability*>& out) const;

    // A plug-in owns its capabilities; plug-ins are not copied.
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

  protected:
    // SID -1, no capabilities, empty parameters.
    explicit Plugin(const std::string& uuid);

  private:
    int m_sid = -1;
    std::string m_uuid;
    std::vector<pwr::PluginCapability*> m_capabilities;
    std::string m_commandlineParams;
};

// How the help output shows a feature on this system.
enum PVDynamicHelpType : uint8_t {
    PV_DYNAMIC_HELP_SHOW = 0,         // collection initialisation yields input messages
    PV_DYNAMIC_HELP_NO_MESSAGES = 1,  // it succeeds but yields no input message
    PV_DYNAMIC_HELP_ERROR = 2,        // it fails
};

// Turns recorded driver messages into metrics and reports.
class MetricPlugin : public Plugin {
  public:
    enum ProcessMessageCode : int {
        PROCESS_MESSAGE_DONE = 0,
        PROCESS_MESSAGE_CONSUMED_BY_RESET = 1,
        PROCESS_MESSAGE_FAILED = 4,
        // A word of the sample was not read: the sample was left out (said once per word).
        PROCESS_MESSAGE_LEFT_OUT = 8,
    };

    // 7. Prepares the reports; the plug-in later pushes its tables and texts into the stream.
    virtual int initReports(WriterStream* stream, const pwr::SystemMetadata& system) = 0;
    // 8. Builds and pushes the final reports.
    virtual int finalizeReports() = 0;
    // 9. Consumes one recorded driver message (null at the end of the plug-in's data);
    // non-zero is a failure.
    virtual int process(const pwr::SystemMetadata& system, const pv_driver_msg* message) = 0;
    // 10. Consumes one metadata record; the default logs message and metric records at
    // DEBUG and refuses any other kind with -1.
    virtual int processMetadata(const pwr::Metadata* metadata);
    // 11. Appends the input messages and metadata records that a collection of the
    // feature needs; 0 on success. The default logs the options and adds nothing.
    virtual int initializeCollection(std::vector<pwr::InputMsg*>& messages,
                                     std::vector<pwr::Metadata*>& metadata, const std::string& featureName,
                                     const pwr::OptionPairs& options, const pwr::SystemMetadata& system);
    // 12. The default runs initializeCollection and grades its result.
    virtual PVDynamicHelpType getDynamicHelpDisplayType(const std::string& featureName,
                                                        const pwr::OptionPairs& options,
                                                        const pwr::SystemMetadata& system);
    // 13. The end of a collection of the feature; the default logs the options.
    virtual int finalizeCollection(const std::string& featureName, const pwr::OptionPairs& options,
                                   const pwr::SystemMetadata& system);
    // 14. The tag of the first message the recorded one was derived from; the default
    // leaves the text untouched.
    virtual void getOrgMsgTag(const pv_driver_msg* message, std::string& tag) const;
    // 15. That first message's payload as text; the default leaves the text untouched.
    virtual void getOrgMsgPayload(const pv_driver_msg* message, std::string& payload) const;

    // The start of a run: the metric manager calls it on every metric plug-in at the start
    // of each collection and each post-processing, after the run's options were broadcast.
    // The run slot is emptied; the plug-in renews the rest of its per-run state in beginRun_i.
    void beginRun(pwr::RunPhase phase) {
        m_noTableReasons.clear();
        m_refusalReasons.clear();
        m_runState.reset();
        beginRun_i(phase);
    }
    // The end of a run, once its reports are written: the run slot is emptied and the plug-in
    // renews its per-run state (beginRun_i with kEnded), so that nothing the run made outlives
    // it. The reasons it gave stay readable until the next run begins.
    void endRun() {
        m_runState.reset();
        beginRun_i(pwr::RunPhase::kEnded);
    }

    // The reasons the plug-in gave in this run for features of it left without a table (by
    // feature name): the metric manager says each on the feature's line, and the feature counts
    // as reported only by tables carrying its tag.
    const std::map<std::string, std::string>& getNoTableReasons() const { return m_noTableReasons; }
    // The reason the plug-in's set-up gave in this run for refusing the feature, whether or not
    // it printed it; empty when it gave none.
    std::string getRefusalReason(const std::string& feature) const {
        const auto found = m_refusalReasons.find(feature);
        return found != m_refusalReasons.end() ? found->second : std::string();
    }

    const std::string& getConfigFileName() const { return m_configFileName; }

    // What a collection of the feature goes without when its set-up value of that name gives
    // no reading (a table, as "the Package Limits Summary table"); empty for a value the feature
    // cannot do without, which refuses it.
    std::string withoutSetUpValue(const std::string& feature, const std::string& value) const {
        const auto found = m_optionalSetUpValues.find({feature, value});
        return found == m_optionalSetUpValues.end() ? std::string() : found->second;
    }
    // True for a set-up value whose lack of a reading the plug-in's own set-up judges (a word
    // whose all ones means the device is absent, with a note of its own): the metric manager
    // hands the feature to the set-up without it and says nothing.
    bool judgesUnreadSetUpValue(const std::string& feature, const std::string& value) const {
        return m_judgedSetUpValues.count({feature, value}) != 0;
    }
    // True for such a value whose plug-in names it and how it failed itself, also when the
    // operating system denied its read: nothing else says it.
    bool namesUnreadSetUpValue(const std::string& feature, const std::string& value) const {
        return m_namedSetUpValues.count({feature, value}) != 0;
    }

    // True for a plug-in whose reports stand without any recorded message of its own (a state
    // that held for the whole run when nothing changed it): post-processing prepares and
    // finalises its reports whenever its metadata was recorded.
    bool reportsWithoutMessages() const { return m_reportsWithoutMessages; }
    // True for such a plug-in whose reports without messages say that none of its events
    // happened (no call, no sleep, no graphics packet): they stand only for a result read whole,
    // never for one that may have lost its events (a kill, a full disk, a cut metadata).
    bool reportsAbsenceOfEvents() const { return m_reportsAbsenceOfEvents; }

  protected:
    explicit MetricPlugin(const std::string& uuid);
    void setConfigFileName(const std::string& name) { m_configFileName = name; }
    // Said by a plug-in that knows, at the end of a run, why a feature of it has no table.
    void setNoTableReason(const std::string& feature, const std::string& reason) {
        m_noTableReasons[feature] = reason;
    }
    // Said by a set-up that refuses a feature for a reason it prints only once in a run (one
    // cause refusing several features): each refused feature keeps it as its own.
    void setRefusalReason(const std::string& feature, const std::string& reason) {
        m_refusalReasons[feature] = reason;
    }
    void setReportsWithoutMessages(bool absenceOfEvents = false) {
        m_reportsWithoutMessages = true;
        m_reportsAbsenceOfEvents = absenceOfEvents;
    }
    // The plug-in decodes samples with words not read itself (it reads each word of a sample
    // that holds many entities' words, leaves out what was not read and says it): it gets
    // every sample as recorded. Any other plug-in never sees a sample with a word not read.
    void setTakesUnreadWords() { m_takesUnreadWords = true; }
    // The plug-in gives its containers a value only where it changed: the interval of a value
    // that straddles a slice's stop ends at its next change, however far after the stop, so the
    // plug-in gets every record after the stop (its containers keep only the part up to it).
    void setReportsChangesOnly() { m_reportsChangesOnly = true; }
    // Said by a plug-in whose feature does without a set-up value: what it goes without then.
    void setOptionalSetUpValue(const std::string& feature, const std::string& value, const std::string& without) {
        m_optionalSetUpValues[{feature, value}] = without;
    }
    // Said by a plug-in whose set-up judges a set-up value that gave no reading itself.
    // `namesIt`: the plug-in also names the value and how it failed (setUpSource, and the
    // reading's why()), a denied read included.
    void setJudgesUnreadSetUpValue(const std::string& feature, const std::string& value, bool namesIt = false) {
        m_judgedSetUpValues.insert({feature, value});
        if (namesIt) {
            m_namedSetUpValues.insert({feature, value});
        }
    }
    // The set-up value whose key holds `name` among the values handed to initializeCollection:
    // no reading when the set-up gave none, with how it failed (it read all ones, or could not
    // be read). Only a set-up value the feature does without or judges itself can fail and
    // still reach its set-up; any other refuses the feature before it.
    pwr::SetUpReading setUpReading(const pwr::OptionPairs& values, std::string_view name) const {
        return pwr::findSetUpReading(values, name, &m_unreadSetUpValues);
    }
    // Where the set-up value of that name is read, as a line naming it gives it ("MSR 0x606",
    // "CONFIGDB 0x200c"): the value whose message is so named, else the first whose message
    // name holds `name`, else one whose message name the text holds (`name` a set-up pair's
    // key); empty when no such value is read at set-up. Known only inside initializeCollection.
    std::string setUpSource(std::string_view name) const {
        if (const auto exact = m_setUpSources.find(name); exact != m_setUpSources.end()) {
            return exact->second;
        }
        for (const auto& [message, source] : m_setUpSources) {
            if (message.find(name) != std::string::npos) {
                return source;
            }
        }
        for (const auto& [message, source] : m_setUpSources) {
            if (name.find(message) != std::string_view::npos) {
                return source;
            }
        }
        return std::string();
    }

    // 16. Renews the per-run state: whatever an earlier run left (containers, tables,
    // baselines, flags read from its metadata) is dropped, so that this run reports what a
    // run in a fresh process would. What the plug-in keeps for the process (broadcast
    // options, command-line parameters, capabilities) stays. Also called with kEnded when a
    // run has ended. The default does nothing.
    virtual void beginRun_i(pwr::RunPhase phase);

    // The state of this run in the run slot, made on first need in the run. A plug-in keeps one
    // type of state there.
    template <class State>
    State& runState() {
        if (m_runState == nullptr) {
            m_runState = std::make_unique<State>();
        }
        return static_cast<State&>(*m_runState);
    }
    // That state when the run has made it, else null.
    template <class State>
    State* madeRunState() const {
        return static_cast<State*>(m_runState.get());
    }

  private:
    friend class MetricManager;
    friend class PluginFrameworkTestAccess;

    // Leaves out a sample with a word not read (8), unless the plug-in decodes unread words
    // itself; the first sample after one left out reaches the plug-in's containers as a new
    // baseline only. Hands a reset that the environment recorded for the message to reset
    // first; a consuming reset (1) still hands the message to process, as a new baseline
    // only. Otherwise process: 4 when it fails, else 0.
    [[gnu::always_inline]] ProcessMessageCode processMessage(const pwr::SystemMetadata& system,
                                                             const pv_driver_msg* message) {
        return processMessage(system, message, g_pluginEnvironment);
    }
    // The same with the plug-in environment (g_pluginEnvironment) as a caller that hands it
    // many messages holds it.
    [[gnu::always_inline]] ProcessMessageCode processMessage(const pwr::SystemMetadata& system,
                                                             const pv_driver_msg* message,
                                                             PluginEnvironment* environment) {
        // Per sample: one check of its words (on the layout of the message before, which
        // samples of one message in a run share), of a reset, and a call of process; the rest
        // only after another message, a sample left out or a reset.
        if (message != nullptr && environment != nullptr) {
            if (!m_takesUnreadWords && !environment->getSampleReadings().readWithNoHoleOpen(*message)) {
                return processMessageChecked(system, message);
            }
            // Only a message that carries a reset takes the reset path; without any reset
            // recorded, none does (tested before the message is read for it).
            if (environment->hasResetRecords()) [[unlikely]] {
                if (environment->isSystemReset(message->plugin_id, message->metric_id, message->msg_id,
                                               message->tsc) != 0) {
                    return processMessageAfterResets(system, message);
                }
            }
        }
        return process(system, message) != 0 ? PROCESS_MESSAGE_FAILED : PROCESS_MESSAGE_DONE;
    }
    // processMessage of a message whose words the sample readings check in full: left out
    // when one was not read, taken after the hole a sample left out before it opened.
    ProcessMessageCode processMessageChecked(const pwr::SystemMetadata& system, const pv_driver_msg* message);
    ProcessMessageCode processMessageRead(const pwr::SystemMetadata& system, const pv_driver_msg* message) {
        // Without any reset recorded, no message has one.
        if (message != nullptr && g_pluginEnvironment != nullptr && g_pluginEnvironment->hasResetRecords()) {
            return processMessageAfterResets(system, message);
        }
        return process(system, message) != 0 ? PROCESS_MESSAGE_FAILED : PROCESS_MESSAGE_DONE;
    }
    // processMessage of a sample read while samples left out wait for the next sample of
    // their message and CPU: the sample that follows one is taken after the hole.
    ProcessMessageCode processMessageWithHolesOpen(const pwr::SystemMetadata& system, const pv_driver_msg* message);
    // processMessageRead with the environment's unread hole open.
    ProcessMessageCode processMessageAfterHole(const pwr::SystemMetadata& system, const pv_driver_msg* message,
                                               uint64_t hole);
    // processMessage of a message once the environment has recorded resets.
    ProcessMessageCode processMessageAfterResets(const pwr::SystemMetadata& system, const pv_driver_msg* message);
    // Hands a message that a reset consumed to process as a new baseline only: the plug-in
    // re-bases on it, and its containers count nothing of it (the environment's unread hole
    // lies just before it while it is processed).
    void processAsBaseline(const pwr::SystemMetadata& system, const pv_driver_msg* message);

    std::unique_ptr<pwr::RunState> m_runState;
    std::string m_configFileName;
    bool m_reportsWithoutMessages = false;
    bool m_reportsAbsenceOfEvents = false;
    std::map<std::string, std::string> m_noTableReasons;
    std::map<std::string, std::string> m_refusalReasons;
    bool m_takesUnreadWords = false;
    bool m_reportsChangesOnly = false;
    std::map<std::pair<std::string, std::string>, std::string> m_optionalSetUpValues;
    std::set<std::pair<std::string, std::string>> m_judgedSetUpValues;
    std::set<std::pair<std::string, std::string>> m_namedSetUpValues;
    // The set-up values of the feature being set up that gave no reading (set by the metric
    // manager around its initializeCollection).
    pwr::UnreadSetUpValues m_unreadSetUpValues;
    // Where each set-up value of that feature is read, by the name of its message (set alike).
    std::map<std::string, std::string, std::less<>> m_setUpSources;
};

// The result of one collector run. Timestamps are in ticks of the clock named by the
// clock UUID, timevals in nanoseconds since 1970-01-01 UTC; the result file is the
// temporary section file that holds the collector's data.
class CollectionData {
  public:
    CollectionData() { reset(); }
    CollectionData(uint64_t startTimestamp, uint64_t stopTimestamp, uint64_t startTimeval,
                   uint64_t stopTimeval, uint64_t samplesProduced, uint64_t samplesDropped,
                   const std::string& clockUUID, const std::string& resultFile) {
        init_i(startTimestamp, stopTimestamp, startTimeval, stopTimeval, samplesProduced, samplesDropped,
               clockUUID, resultFile);
    }
    CollectionData(const CollectionData&) = default;
    CollectionData(CollectionData&&) = default;
    CollectionData& operator=(const CollectionData&) = default;
    CollectionData& operator=(CollectionData&&) = default;

    // Every number 0, both texts empty.
    void reset() { init_i(0, 0, 0, 0, 0, 0, "", ""); }

    uint64_t getStartTimestamp() const { return m_startTimestamp; }
    uint64_t getStopTimestamp() const { return m_stopTimestamp; }
    uint64_t getStartTimeval() const { return m_startTimeval; }
    uint64_t getStopTimeval() const { return m_stopTimeval; }
    uint64_t getSamplesProduced() const { return m_samplesProduced; }
    uint64_t getSamplesDropped() const { return m_samplesDropped; }
    const std::string& getClockUUID() const { return m_clockUUID; }
    const std::string& getResultFile() const { return m_resultFile; }

  private:
    void init_i(uint64_t startTimestamp, uint64_t stopTimestamp, uint64_t startTimeval, uint64_t stopTimeval,
                uint64_t samplesProduced, uint64_t samplesDropped, const std::string& clockUUID,
                const std::string& resultFile);

    uint64_t m_startTimestamp;
    uint64_t m_stopTimestamp;
    uint64_t m_startTimeval;
    uint64_t m_stopTimeval;
    uint64_t m_samplesProduced;
    uint64_t m_samplesDropped;
    std::string m_clockUUID;
    std::string m_resultFile;
};

// Gathers samples during a collection. Its worker thread runs everything from
// beginCollection to finalizeCollector.
class CollectorPlugin : public Plugin {
  public:
    // Identity of an input message of a dry run, (plug-in id << 16) | (metric id << 8) |
    // message id, mapped to the name of the capability being dry-run.
    using DryRunMap = std::map<uint32_t, std::string>;

    // 7. Sets the collector up for a collection; -1 on failure.
    virtual int configureCollector(const std::vector<pwr::InputMsg*>& messages,
                                   const pwr::SystemMetadata& system, std::vector<pwr::Metadata*>& metadata,
                                   const std::string& workingDirectory, const std::string& outputPath,
                                   bool lowOverhead, const std::vector<pwr::PVClockSource*>& clocks,
                                   const DryRunMap& dryRun, uint32_t pollingIntervalMs) = 0;
    // 8. to 10. Start (trigger BEGIN), stop (END) and one polling pass (POLL).
    virtual int beginCollection() = 0;
    virtual int endCollection() = 0;
    virtual int pollCollection() = 0;
    // 11. One tick of a continuous collection; the default returns 1.
    virtual int continuousCollectionTick();
    // 12. Hands the records gathered since the last call to the buffer and describes
    // them; false is a failure. The default returns false.
    virtual bool getContinuousResult(pwr::PVBuffer& buffer, CollectionData& data);
    // 13. Writes what was collected and fills the record; non-zero is a failure.
    virtual int finalizeCollector(CollectionData& data) = 0;
    // 14. Whether this collector takes the message; the default returns true.
    virtual bool canCollectMessage(const pwr::InputMsg* message);
    // 15. Performs the message's read operations once, now, appending (name, value) results.
    virtual int doImmediateRead(const pwr::InputMsg* message,
                                std::vector<std::pair<std::string, std::string>>& results) = 0;
    // 16. to 19. Immediate access to one operation; the defaults return -1.
    virtual int doImmediateRead(pwr::Operation* operation, const pwr::EntityHandle* entity);
    virtual int doImmediateRead(pwr::Operation* operation, const std::string& cpu);
    virtual int doImmediateWrite(const pwr::InputMsg* message);
    virtual int doImmediateWrite(pwr::Operation* operation, const std::string& cpu);
    // 20. Whether the collector can run in low-overhead mode; the default returns false.
    virtual bool doesSupportLowOverhead() const;
    // Whether configuring the collector may refuse a feature (PluginEnvironment::
    // refuseFeatureAtSetUp), for a register it cannot read, say: such a collector is configured
    // before the others, which then leave the refused features out. The default returns false.
    virtual bool mayRefuseFeaturesWhenConfigured() const { return false; }

    // Deletes the operations, last to first.
    ~CollectorPlugin() override;

    const std::vector<const pwr::Operation*>& getSupportedOperations() const { return m_operations; }
    pwr::PVClockSource* getClockSource() const { return m_clockSource; }

  protected:
    explicit CollectorPlugin(const std::string& uuid);
    // Announces an operation kind this collector performs; takes ownership.
    void addOperation(const pwr::Operation* operation) { m_operations.push_back(operation); }
    void setClockSource(pwr::PVClockSource* clock) { m_clockSource = clock; }

  private:
    std::vector<const pwr::Operation*> m_operations;
    pwr::PVClockSource* m_clockSource = nullptr;
};

// Turns writer messages into output files. A writer holds at most one capability, a
// pwr::WriterPluginCapability.
class WriterPlugin : public Plugin {
  public:
    // 7. Creates the output for the path prefix; non-zero is a failure.
    virtual int openOutput(const std::string& outputPrefix, bool continuous) = 0;
    // 8. Finishes the output; called through the writer stream's flush.
    virtual int closeOutput() = 0;
    // 9. Writes out what a continuous collection delivered so far; the default returns false.
    virtual bool flushContinuousResults(const pwr::SystemMetadata& system);

  private:
    friend class WriterStream;

    // 10. to 15. Only the writer stream delivers messages. Each default ignores the
    // message and returns 0; a header text arrives as a text.
    virtual int writeMessage(const pwr::MetricContainerInfoMessage& message);
    virtual int writeMessage(const pwr::Metric& metric);
    virtual int writeMessage(const pwr::IdMessage& message);
    virtual int writeMessage(const pwr::SystemMessage& message);
    virtual int writeMessage(const pwr::TextMessage& message);
    virtual int writeMessage(const pwr::TableMessage& message);

  protected:
    // 16. Appends the column titles: the shared handles, then per entity and handle (or,
    // without entities, per handle).
    virtual void getColumnTitles(const pwr::TableMessage& table, std::deque<std::string>& titles) const;
    // 17. Appends the cell texts in the shape of getColumnTitles.
    virtual void getRowValues(const pwr::TableMessage& table, std::deque<std::string>& values) const;

    // A second capability is refused with a warning.
    void addCapability(pwr::PluginCapability* capability) override;

    explicit WriterPlugin(const std::string& uuid);

    // The title of the column that (entity, handle) stands for.
    std::string getFieldNameFromHandle(const pwr::TableMessage& table, const pwr::EntityHandle* entity,
                                       const pwr::DataHandle* handle) const;
    // The text of one cell: the formatted value, empty for an invalid cell, "Invalid"
    // when the cell cannot be read.
    std::string getFieldValueFromHandle(const pwr::TableMessage& table, const pwr::EntityHandle* entity,
                                        const pwr::DataHandle* handle) const;
};

// What createPlugins returns: a count and a malloc-ed array of plug-in pointers, in a
// record allocated with new. Only destroyPlugins of the same library releases it.
struct PluginArray {
    int count = 0;
    Plugin** plugins = nullptr;
};

namespace pwr {

// Builds the record for a plug-in library. Inline, so each library allocates in its own
// code. Returns null (plug-ins not released) when the array cannot be allocated.
inline PluginArray* newPluginArray(const std::vector<Plugin*>& plugins) {
    auto* array = new PluginArray;
    array->count = static_cast<int>(plugins.size());
    if (!plugins.empty()) {
        array->plugins = static_cast<Plugin**>(std::malloc(plugins.size() * sizeof(Plugin*)));
        if (array->plugins == nullptr) {
            delete array;
            return nullptr;
        }
        for (std::size_t i = 0; i < plugins.size(); ++i) {
            array->plugins[i] = plugins[i];
        }
    }
    return array;
}

// Releases a record built by newPluginArray: every plug-in in index order, the array,
// then the record. Nothing for null.
inline void deletePluginArray(PluginArray* array) {
    if (array == nullptr) {
        return;
    }
    if (array->plugins != nullptr) {
        for (int i = 0; i < array->count; ++i) {
            delete array->plugins[i];
        }
        std::free(array->plugins);
    }
    delete array;
}

}  // namespace pwr

// Entry points every plug-in library exports.
#define PAVRIT_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))
using CreatePluginsFn = PluginArray* (*)(PluginEnvironment*);
using DestroyPluginsFn = void (*)(PluginArray*);
