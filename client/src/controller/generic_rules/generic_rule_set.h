// All rule state of the generic metric plug-in: the tables through which rules name values,
// the operations of each message, the elements and groups, and which groups read which
// message.
//
// Before a collection, initializeCollection checks the rules (key/value pairs of the
// feature's INIT messages) and records them as three metric-metadata records that travel
// in the result file. At post-processing, processMetadata learns the messages' operations
// and buffers the records, initReports builds the elements and groups from them, and
// process hands each message's values to the groups that read it.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "controller/generic_rules/expression.h"
#include "controller/generic_rules/feature_rule_check.h"
#include "controller/generic_rules/payload_extraction.h"
#include "controller/generic_rules/rule_group.h"
#include "controller/generic_rules/value_scopes.h"
#include "runtime/unread_words.h"

class WriterStream;
struct pv_driver_msg;

namespace pwr {
class InputMsg;
class Metadata;
class MetricMetadata;
class MsgMetadata;
struct SystemMetadata;
}  // namespace pwr

class GenericRuleSet {
  public:
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // Metric ids of the rule records.
    enum RecordKind : int { CALC_RECORD = 0, GROUP_RECORD = 1, INIT_RECORD = 2 };

    GenericRuleSet();
    // Deletes the elements, then the groups.
    ~GenericRuleSet();
    GenericRuleSet(const GenericRuleSet&) = delete;
    GenericRuleSet& operator=(const GenericRuleSet&) = delete;

    // The key of a message for the rules: (metric id << 32) | message id.
    static uint64_t ruleMessageKey(uint64_t metricId, uint64_t messageId) {
        return (metricId << 32) | messageId;
    }

    int getSID() const { return m_sid; }
    void setSID(int sid) { m_sid = sid; }

    // Collection start: checks the pairs of the feature and appends the element, group and
    // (when there are any) message-constant records to metadata. 0, or 1 with nothing
    // appended.
    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const Pairs& pairs, const std::string& feature = std::string());
    // Once every feature of the collection is configured, with the collection's metadata:
    // the features whose rules conflict with the others' (see feature_rule_check.h), in the
    // order they were configured, each after its ERROR line. With refusedBefore (the features
    // refused already), those features and the features without a message in the metadata
    // are left out of the check, and a rule that reads a name only a refused feature defines
    // is said to read that feature's.
    std::vector<std::string> refuseConflictingFeatures(const std::vector<pwr::Metadata*>& metadata,
                                                       const std::set<std::string>* refusedBefore = nullptr) const;
    // The rule records initializeCollection appended for the feature.
    std::vector<const pwr::Metadata*> recordsOf(const std::string& feature) const;
    // False when the element token is accepted (and added to the record), true when refused.
    bool checkCalcToken(pwr::MetricMetadata& record, const std::string& name, const std::string& operation,
                        const std::string& value);
    // The same for a group token.
    bool checkReportToken(pwr::MetricMetadata& record, const std::string& name, const std::string& operation,
                          const std::string& value);

    // Post-processing. processMetadata: -1 without metadata, 0 on success or for kinds it
    // ignores, 1 on failure. initReports and process: 0 or 1. initReports builds the elements
    // in the order of what their SCALE rules read; rules of a feature that cannot be built,
    // and a group whose report cannot be made, are left out after an ERROR line, and the
    // other features report (1 only for rules of no known feature).
    int processMetadata(const pwr::Metadata* metadata);
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system);
    int process(const pv_driver_msg* message);
    // After the run's messages: the features none of whose samples the rules could take, each
    // with why the first was refused ("the value X: ...").
    std::map<std::string, std::string> featuresRefusingEverySample() const;

    // Building the rules from the buffered records; true on success.
    bool applyInitValues(const Pairs& values);
    bool applyCalcValues(const Pairs& values);
    bool applyGroupValues(const Pairs& values);

    Element* getOrCreateElement(const std::string& name);
    Element* findElement(const std::string& name) const;

    RuleTables& getTables() { return m_tables; }
    const std::map<std::string, std::unique_ptr<Group>>& getGroups() const { return m_groups; }
    const std::map<std::string, std::unique_ptr<Element>>& getElements() const { return m_elements; }
    const Pairs& getBufferedCalcValues() const { return m_calcValues; }
    const Pairs& getBufferedGroupValues() const { return m_groupValues; }
    const Pairs& getBufferedInitValues() const { return m_initValues; }

  private:
    // What process needs of one message key: its operations, where their values are bound,
    // and the groups that read it.
    struct MessageRoute {
        std::vector<OperationRecord> operations;
        std::vector<IdentifierEntry*> entries;  // one per operation, found once per table generation
        std::vector<bool> telemetry;            // per operation: a TELEM value, tested for validity
        // Per operation: a whole 64-bit register, which reads all ones only when it was not read.
        std::vector<bool> register64;
        std::string feature;                    // the feature the message serves
        pwr::UnreadWords unread;                // the operations (by index) said to read all ones
        bool extraFileOperations = false;       // a FILE operation first, and others after it
        std::string refusal;                    // why its first refused sample was refused
        bool taken = false;                     // whether a sample of it was taken
        // Every operation a CONSTANT: the message carries configured values, not a reading.
        bool constantsOnly = false;
        uint64_t generation = 0;
        std::vector<Group*> groups;
    };

    // Where one operation of a message binds its value, and the feature that reads it.
    struct ValueSite {
        std::string name;
        std::string feature;
        uint64_t routeKey;
        std::size_t operation;
        const pwr::MsgMetadata* message;
    };

    // Binds each value that several features read once per feature (see ValueScopes).
    void bindSharedValues();
    // applyCalcValues with the rule batch (one per feature) of each pair, when known. A pair
    // of a known batch that cannot be applied leaves out that batch's feature (see
    // leaveOutBatch) instead of failing.
    bool applyCalcValues(const Pairs& values, const std::vector<std::size_t>* batches);
    // The indices of the element values in the order they are applied: each element after the
    // elements its SCALE rule reads, otherwise in the order given (an element may be defined
    // after a rule that reads it). Notes, for each element, the names its SCALE rules read.
    std::vector<std::size_t> dependencyOrder(const Pairs& values);
    // The batch of the index-th value of a list, or kNoBatch.
    static std::size_t batchAt(const std::vector<std::size_t>* batches, std::size_t index);
    // The feature of the batch is left out of the reports after an ERROR line naming it and
    // what failed; the other features keep theirs.
    void leaveOutBatch(std::size_t batch, const std::string& what);
    // The groups that cannot report (of a feature left out, or listing an element whose rules
    // could not be built, directly or through the elements it reads) are dropped, each after
    // an ERROR line; the others stay.
    void dropGroupsThatCannotReport();
    // Takes the group away from every message that it reads.
    void unsubscribe(const Group& group);

    // Notes the names that a rule (already checked) reads with "@".
    void noteReads(const std::string& rule, std::set<std::string>& names);
    // The name under which an operation <PREFIX>_<NAME>_<OPERATION> carries its value; false
    // for an operation named otherwise.
    static bool valueNameOf(const std::string& operationName, std::string& name);
    // Binds the elements of one group to their messages; false on failure.
    bool bindGroup(Group& group, const pwr::SystemMetadata& system);
    // Finds the table entries of the route's values and notes what its operations are.
    void resolveEntries(MessageRoute& route);
    // The route's message of tsc was left out: each group that reads it is told.
    static void leaveOut(const MessageRoute& route, uint64_t tsc, uint64_t key);

    // Declared first, so that it outlives the elements and groups that refer to it.
    RuleTables m_tables;
    int m_sid = 0;
    std::map<std::string, const pwr::MsgMetadata*> m_sources;
    Pairs m_calcValues;
    Pairs m_groupValues;
    Pairs m_initValues;
    std::map<uint64_t, MessageRoute> m_routes;
    // The rule records of each feature start with its element record: each starts a batch,
    // whose feature is that of the messages that follow it.
    std::vector<std::string> m_batchFeatures;
    std::vector<std::size_t> m_calcBatches;   // per buffered CALC value
    std::vector<std::size_t> m_groupBatches;  // per buffered GROUP value
    std::vector<std::size_t> m_initBatches;   // per buffered INIT value
    static constexpr std::size_t kNoBatch = static_cast<std::size_t>(-1);
    // The batches whose rules could not be built, and the elements whose rules could not be.
    std::set<std::size_t> m_failedBatches;
    std::set<std::string> m_brokenElements;
    std::map<std::string, std::size_t> m_groupBatchOf;  // group -> batch of its first token
    std::map<std::string, std::set<std::string>> m_scaleReads;  // element -> what its SCALE reads
    std::vector<ValueSite> m_valueSites;
    ValueScopes m_valueScopes;
    // What the rules of each feature configured for the collection define and read, and
    // the records they travel in.
    std::vector<FeatureRules> m_featureRules;
    std::map<std::string, std::vector<const pwr::Metadata*>> m_featureRecords;
    std::map<std::string, std::unique_ptr<Group>> m_groups;
    std::map<std::string, std::unique_ptr<Element>> m_elements;
    OperationValue m_value;
};
