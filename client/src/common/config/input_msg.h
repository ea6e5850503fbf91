// Input messages and their triggers. An input message is what a metric plug-in asks a
// collector to do: one named message (plug-in, metric and message id) with an ordered
// list of operations, one command (read or write), the CPUs to run on, and the trigger
// names that say when. Messages come from metric plug-ins (built in code) and from the
// collection configuration parser, which fills two trigger groups: the normal one and
// the one used at maximum detail.
//
// This file also holds the trigger vocabulary of the whole system: the trigger kinds,
// the mapping of trigger names to kinds, the trigger mask and the CPU selection values.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "config/operation.h"
#include "runtime/pw_set.h"

class PluginFrameworkTestAccess;

// When a collector performs a message's operations; bit (1 << kind) in a trigger mask.
enum pv_when_type : int {
    BEGIN = 0,
    POLL = 1,
    NOTIFIER = 2,
    TRACEPOINT = 3,
    END = 4,
};

namespace pwr {

class EntityHandle;
class MsgMetadata;
class ConfigRules;
class Parser;
class Platform;
class PVConfigFileParser;

// The kind of a trigger name: "BEGIN", "POLL", "NOTIFIER", "TRACEPOINT" and "END" name
// their kinds (case matters); every other name, "INIT", "FINI", "REQUIREMENTS" and the
// empty name included, counts as END.
int getWhenTypeForTrigger(const std::string& trigger);
// 1 << kind for every name of the set.
uint8_t getTriggerMask(const PWSet<std::string>& triggers);
// "ALL" -2, "ANY" -1, a number its value (the low 32 bits, as a signed int), anything
// else -3.
int getCPUMaskFromString(const std::string& text);

// The trigger, tracepoint and notifier names of one detail level.
class TriggerGroup {
  public:
    PWSet<std::string> triggers;
    PWSet<std::string> tracepointNames;
    PWSet<std::string> notifierNames;
};

class InputMsg {
  public:
    using Results = std::vector<std::pair<std::string, std::string>>;
    using OperationList = std::vector<Operation*>;

    explicit InputMsg(const std::string& name);
    InputMsg(const std::string& name, const std::string& platformPrefix);
    InputMsg(const std::string& name, int pluginId, int metricId, int msgId);
    // Copies own clones of the source's operations and select their own group of the
    // same kind as the source's active one.
    InputMsg(const InputMsg& other);
    InputMsg& operator=(const InputMsg& other);
    // Deletes the operations, last to first; the entity handle is not touched.
    ~InputMsg();

    const std::string& getName() const { return m_name; }
    // The name alone; the full name keeps the name it was composed with.
    void setName(const std::string& name) { m_name = name; }
    const std::string& getPlatformPrefix() const { return m_platformPrefix; }
    // Recomposes the full name as prefix + "_" + name and takes the platform name from
    // a prefix of exactly two tokens.
    void setPlatformPrefix(const std::string& prefix);
    const std::string& getPlatformName() const { return m_platformName; }
    const std::string& getFullName() const { return m_fullName; }
    // The second token of a platform prefix of exactly two tokens, else "<N/A>".
    std::string getConfigfilePrefix() const;

    int getPluginID() const { return m_pluginId; }
    void setPluginID(int id) { m_pluginId = id; }
    int getMetricID() const { return m_metricId; }
    void setMetricID(int id) { m_metricId = id; }
    int getMsgID() const { return m_msgId; }
    void setMsgID(int id) { m_msgId = id; }
    const std::string& getFeatureName() const { return m_featureName; }
    void setFeatureName(const std::string& name) { m_featureName = name; }
    uint16_t getSamplingInterval() const { return m_samplingInterval; }
    void setSamplingInterval(uint16_t interval) { m_samplingInterval = interval; }
    // A message read only at BEGIN and END whose reads leave the hardware as it was (counters,
    // fixed registers) may be read again while collecting, at most once per this many
    // milliseconds (0: never), so that a collection that is killed keeps an end value of its
    // last period instead of none. Set by the plug-in that knows its registers.
    uint32_t getEndCheckpointMs() const { return m_endCheckpointMs; }
    void setEndCheckpointMs(uint32_t milliseconds) { m_endCheckpointMs = milliseconds; }

    // "ALL", "ANY" or a CPU number (decimal, or hexadecimal after "0x", 0 to 2^31-1);
    // anything else ("1.5", "-1", "all") is refused with -1 and the selection stays.
    int setCPUString(const std::string& cpu);
    const std::string& getCPUString() const { return m_cpuString; }
    // -1 when a handle is set already (it stays); the handle is not owned.
    int setEntityHandle(const EntityHandle* entity);
    const EntityHandle* getEntityHandle() const { return m_entity; }

    PVOpCommand getCommand() const { return m_command; }
    void setCommand(PVOpCommand command) { m_command = command; }

    // Add a trigger to the active group: refused (-1) when the message has another
    // command, when an operation does not accept the command, or when the trigger cannot
    // join the set (with an ERROR line). Sets the command on success.
    int addTrigger(PVOpCommand command, const std::string& trigger);
    int addReadTrigger(const std::string& trigger) { return addTrigger(PV_OP_READ, trigger); }
    int addWriteTrigger(const std::string& trigger) { return addTrigger(PV_OP_WRITE, trigger); }
    const PWSet<std::string>& getTriggers() const { return m_activeGroup->triggers; }
    void addTracepointName(const std::string& name) { m_activeGroup->tracepointNames.insert(name); }
    const PWSet<std::string>& getTracepointNames() const { return m_activeGroup->tracepointNames; }
    void addNotifierName(const std::string& name) { m_activeGroup->notifierNames.insert(name); }
    const PWSet<std::string>& getNotifierNames() const { return m_activeGroup->notifierNames; }

    // Appends the operation and takes ownership; no compatibility test.
    void addOperation(Operation* operation) { m_operations.push_back(operation); }
    // Empties the list without deleting; the caller keeps the operations.
    void resetOperations() { m_operations.clear(); }
    const OperationList& getOperations() const { return m_operations; }
    size_t getOperationCount() const { return m_operations.size(); }
    OperationList::const_iterator begin() const { return m_operations.begin(); }
    OperationList::const_iterator end() const { return m_operations.end(); }

    // A new record (owned by the caller) with the ids, the name and one record per
    // operation; triggers and capability are left for the caller.
    MsgMetadata* getMetadata() const;

    // Runs the message at once through the collector of its first operation's keyword:
    // a write for the write command, else a read that appends (name, value) results.
    // -1 (with a message) when it cannot be dispatched, else the collector's result.
    int execute(Results& results) const;

  private:
    friend class ConfigRules;
    friend class Parser;
    friend class Platform;
    friend class PVConfigFileParser;
    friend class ::PluginFrameworkTestAccess;

    void init_i(const std::string& name, const std::string& platformPrefix, int pluginId, int metricId,
                int msgId, PVOpCommand command);
    void setPlatformName();
    void deleteOperations_i();

    TriggerGroup& group_i(bool maxDetail) { return maxDetail ? m_maxDetailGroup : m_normalGroup; }
    const TriggerGroup& group_i(bool maxDetail) const { return maxDetail ? m_maxDetailGroup : m_normalGroup; }
    int addTrigger_i(PVOpCommand command, const std::string& trigger, TriggerGroup& group,
                     bool reportCommand);

    // The same on the normal group (maxDetail false) or the maximum-detail group; a
    // refused command is written to the standard error stream.
    int addTrigger(PVOpCommand command, const std::string& trigger, bool maxDetail);
    int addReadTrigger(const std::string& trigger, bool maxDetail) {
        return addTrigger(PV_OP_READ, trigger, maxDetail);
    }
    int addWriteTrigger(const std::string& trigger, bool maxDetail) {
        return addTrigger(PV_OP_WRITE, trigger, maxDetail);
    }
    const PWSet<std::string>& getTriggers(bool maxDetail) const { return group_i(maxDetail).triggers; }
    const PWSet<std::string>& getTriggers_i(bool maxDetail) const { return getTriggers(maxDetail); }
    void addTracepointName(const std::string& name, bool maxDetail) {
        group_i(maxDetail).tracepointNames.insert(name);
    }
    const PWSet<std::string>& getTracepointNames(bool maxDetail) const {
        return group_i(maxDetail).tracepointNames;
    }
    const PWSet<std::string>& getTracepointNames_i(bool maxDetail) const {
        return getTracepointNames(maxDetail);
    }
    void addNotifierName(const std::string& name, bool maxDetail) {
        group_i(maxDetail).notifierNames.insert(name);
    }
    const PWSet<std::string>& getNotifierNames(bool maxDetail) const {
        return group_i(maxDetail).notifierNames;
    }
    const PWSet<std::string>& getNotifierNames_i(bool maxDetail) const { return getNotifierNames(maxDetail); }
    // Makes the selected group active; with fallBack, an empty selected group gives way
    // to the other one.
    void setTrigger(bool maxDetail, bool fallBack);

    bool isTriggerCompatible_i(const std::string& trigger, const PWSet<std::string>& triggers) const;
    bool areOperationsCompatible_i(PVOpCommand command) const;
    bool isCommandCompatible_i(PVOpCommand command) const;

    std::string m_name;
    std::string m_platformPrefix;
    std::string m_platformName;
    std::string m_fullName;
    int32_t m_pluginId = 0;
    int32_t m_metricId = 0;
    int32_t m_msgId = 0;
    std::string m_cpuString;
    const EntityHandle* m_entity = nullptr;
    TriggerGroup m_normalGroup;
    TriggerGroup m_maxDetailGroup;
    TriggerGroup* m_activeGroup = &m_normalGroup;
    OperationList m_operations;
    PVOpCommand m_command = PV_OP_NONE;
    uint16_t m_samplingInterval = 0;
    uint32_t m_endCheckpointMs = 0;
    std::string m_featureName;
};

}  // namespace pwr
