/*
 * Converts trigger names and CPU texts to numbers, and implements input messages. A message starts
 * with command PV_OP_NONE; an accepted trigger sets the command, and later triggers must match it
 * and fit the names already in their group. The normal and maximum-detail groups share that
 * command and the operation list, while m_activeGroup picks the group the public trigger methods
 * work on. The message owns its operations, so copying clones them and destruction deletes them.
 * Running a message at once ignores triggers and goes straight to a collector.
 */
#include "config/input_msg.h"

#include <cstdint>
#include <iostream>

#include "framework/metadata.h"
#include "framework/plugin.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"
#include "runtime/tokenizer.h"

namespace pwr {

namespace {

struct TriggerKeyword {
    const char* name;
    pv_when_type kind;
};

// Trigger names and their kinds, searched in this order.
const TriggerKeyword kTriggerKeywords[] = {
    {"BEGIN", BEGIN},           {"END", END}, {"POLL", POLL}, {"NOTIFIER", NOTIFIER},
    {"TRACEPOINT", TRACEPOINT}, {"", END},
};

// Trigger names that must stand alone in a trigger set.
bool isExclusiveTrigger(const std::string& trigger) {
    return trigger == "INIT" || trigger == "REQUIREMENTS" || trigger == "FINI" || trigger.empty();
}

// The tokens of a platform prefix split at '_'.
std::vector<std::string> prefixTokens(const std::string& prefix) {
    return Tokenizer(prefix, "_").get_all_tokens();
}

}  // namespace

int getWhenTypeForTrigger(const std::string& trigger) {
    for (const TriggerKeyword& keyword : kTriggerKeywords) {
        if (trigger == keyword.name) {
            return keyword.kind;
        }
    }
    return END;
}

uint8_t getTriggerMask(const PWSet<std::string>& triggers) {
    uint8_t mask = 0;
    for (const std::string& trigger : triggers) {
        // Kinds run from 0 to 4, so each bit fits in the byte. Names of one kind share a bit:
        // "BEGIN" with "END" gives 1 | 16 = 17, and adding "INIT", which counts as END, leaves it
        // at 17.
        mask = static_cast<uint8_t>(mask | (1u << getWhenTypeForTrigger(trigger)));
    }
    return mask;
}

// The negative results are markers, not CPU numbers, so a caller must test for them before using
// the result as an index.
int getCPUMaskFromString(const std::string& text) {
    if (text == "ALL") {
        return -2;
    }
    if (text == "ANY") {
        return -1;
    }
    if (isNumber(text)) {
        return static_cast<int>(static_cast<uint32_t>(extract_number_i(text)));
    }
    return -3;
}

// Construction and copying

InputMsg::InputMsg(const std::string& name) {
    // The empty prefix still gets its separator, so a message named "Freq" has the full name
    // "_Freq".
    init_i(name, "", 0, 0, 0, PV_OP_NONE);
}

InputMsg::InputMsg(const std::string& name, const std::string& platformPrefix) {
    init_i(name, platformPrefix, 0, 0, 0, PV_OP_NONE);
}

InputMsg::InputMsg(const std::string& name, int pluginId, int metricId, int msgId) {
    init_i(name, "", pluginId, metricId, msgId, PV_OP_NONE);
}

// The member initializers have already run, so the assignment finds an empty operation list and a
// valid active group.
InputMsg::InputMsg(const InputMsg& other) {
    *this = other;
}

InputMsg& InputMsg::operator=(const InputMsg& other) {
    // Without this test, a self-assignment would delete the operations before cloning them.
    if (this == &other) {
        return *this;
    }
    deleteOperations_i();
    m_name = other.m_name;
    m_platformPrefix = other.m_platformPrefix;
    m_platformName = other.m_platformName;
    m_fullName = other.m_fullName;
    m_pluginId = other.m_pluginId;
    m_metricId = other.m_metricId;
    m_msgId = other.m_msgId;
    m_cpuString = other.m_cpuString;
    m_entity = other.m_entity;
    m_normalGroup = other.m_normalGroup;
    m_maxDetailGroup = other.m_maxDetailGroup;
    // The source's pointer refers to a group inside the source, so copying it would tie this
    // message to the other object's lifetime. Only the choice of group is carried over.
    m_activeGroup = other.m_activeGroup == &other.m_maxDetailGroup ? &m_maxDetailGroup : &m_normalGroup;
    for (const Operation* operation : other.m_operations) {
        // Null entries are kept, so positions and the operation count match the source.
        m_operations.push_back(operation != nullptr ? operation->clone() : nullptr);
    }
    m_command = other.m_command;
    m_samplingInterval = other.m_samplingInterval;
    m_endCheckpointMs = other.m_endCheckpointMs;
    m_featureName = other.m_featureName;
    return *this;
}

InputMsg::~InputMsg() {
    deleteOperations_i();
}

void InputMsg::deleteOperations_i() {
    for (auto it = m_operations.rbegin(); it != m_operations.rend(); ++it) {
        delete *it;
    }
    // Assignment refills this list, so the deleted pointers must be gone or they would be deleted
    // again later.
    m_operations.clear();
}

void InputMsg::init_i(const std::string& name, const std::string& platformPrefix, int pluginId, int metricId,
                      int msgId, PVOpCommand command) {
    m_name = name;
    m_platformPrefix = platformPrefix;
    // Reads m_platformPrefix, so it must come after that member is set.
    setPlatformName();
    m_fullName = platformPrefix + "_" + name;
    m_pluginId = pluginId;
    m_metricId = metricId;
    m_msgId = msgId;
    m_cpuString = "ANY";
    m_entity = nullptr;
    m_activeGroup = &m_normalGroup;
    m_command = command;
    m_samplingInterval = 0;
    m_endCheckpointMs = 0;
}

// Names

void InputMsg::setPlatformPrefix(const std::string& prefix) {
    m_platformPrefix = prefix;
    m_fullName = prefix + "_" + m_name;
    setPlatformName();
}

void InputMsg::setPlatformName() {
    const std::vector<std::string> tokens = prefixTokens(m_platformPrefix);
    // With any other token count the earlier platform name stays: after "A_B" gave "A", the prefix
    // "A_B_C" leaves it at "A".
    if (tokens.size() == 2) {
        m_platformName = tokens[0];
    }
}

std::string InputMsg::getConfigfilePrefix() const {
    const std::vector<std::string> tokens = prefixTokens(m_platformPrefix);
    return tokens.size() == 2 ? tokens[1] : "<N/A>";
}

// CPU selection and entity

int InputMsg::setCPUString(const std::string& cpu) {
    // A CPU number reads whole: "1.5", a sign, or a number beyond an int would each select
    // a CPU nobody named.
    uint64_t number = 0;
    // parseNumber fills the number before the range test reads it, so this order matters.
    // "2147483647" passes, and "2147483648" is refused.
    const bool cpuNumber = isNumber(cpu) && cpu[0] != '-' && parseNumber(cpu, number) && number <= INT32_MAX;
    if (cpu != "ALL" && cpu != "ANY" && !cpuNumber) {
        return -1;
    }
    m_cpuString = cpu;
    return 0;
}

int InputMsg::setEntityHandle(const EntityHandle* entity) {
    // Only a non-null handle blocks a later call; setting null leaves the place open.
    if (m_entity != nullptr) {
        return -1;
    }
    m_entity = entity;
    return 0;
}

// Triggers

bool InputMsg::isTriggerCompatible_i(const std::string& trigger, const PWSet<std::string>& triggers) const {
    if (isExclusiveTrigger(trigger)) {
        // Adding the same name again is allowed and changes nothing in the set: "INIT" joins an
        // empty set or one that holds "INIT", but not one that holds only "BEGIN".
        if (triggers.empty() || triggers.count(trigger) != 0) {
            return true;
        }
        PW_LOG_STREAM(PW_LOG_LEVEL_ERROR) << "Trying to add Trigger " << trigger << " to message " << m_name
                                          << " which already has other triggers; \"INIT\", \"FINI\" and "
                                             "\"REQUIREMENTS\" messages CANNOT be "
                                             "mixed with other messages!"
                                          << std::endl;
        return false;
    }
    // The same rule from the other side: an ordinary trigger is refused once one of these names is
    // in the group.
    for (const char* exclusive : {"INIT", "REQUIREMENTS", "FINI"}) {
        if (triggers.count(exclusive) != 0) {
            PW_LOG_STREAM(PW_LOG_LEVEL_ERROR)
                << "Trying to add Trigger " << trigger << " to message " << m_name
                << " which already has an \"INIT\" or \"REQUIREMENTS\" Trigger; \"INIT\" and "
                   "\"REQUIREMENTS\" "
                   "messages cannot be mixed with other messages!"
                << std::endl;
            return false;
        }
    }
    return true;
}

// Null entries have no say, and a message without operations accepts every command.
bool InputMsg::areOperationsCompatible_i(PVOpCommand command) const {
    for (const Operation* operation : m_operations) {
        if (operation != nullptr && !operation->isValidCommand(command)) {
            return false;
        }
    }
    return true;
}

bool InputMsg::isCommandCompatible_i(PVOpCommand command) const {
    // The command belongs to the whole message, so a read trigger in one group also rules out a
    // write trigger in the other.
    return (m_command == PV_OP_NONE || m_command == command) && areOperationsCompatible_i(command);
}

// Both tests come before the first change, so a refused trigger leaves the command and the group
// as they were. The reportCommand flag covers only the command refusal; a trigger conflict is
// logged either way.
int InputMsg::addTrigger_i(PVOpCommand command, const std::string& trigger, TriggerGroup& group,
                           bool reportCommand) {
    if (!isCommandCompatible_i(command)) {
        if (reportCommand) {
            std::cerr << "Commands are not compatible!\n";
        }
        return -1;
    }
    if (!isTriggerCompatible_i(trigger, group.triggers)) {
        return -1;
    }
    m_command = command;
    group.triggers.insert(trigger);
    return 0;
}

int InputMsg::addTrigger(PVOpCommand command, const std::string& trigger) {
    return addTrigger_i(command, trigger, *m_activeGroup, false);
}

int InputMsg::addTrigger(PVOpCommand command, const std::string& trigger, bool maxDetail) {
    return addTrigger_i(command, trigger, group_i(maxDetail), true);
}

void InputMsg::setTrigger(bool maxDetail, bool fallBack) {
    m_activeGroup = &group_i(maxDetail);
    // The fallback does not look at the other group: setTrigger(true, true) with no maximum-detail
    // triggers activates the normal group even if that is empty too. Later public trigger calls
    // then work on that group.
    if (fallBack && m_activeGroup->triggers.empty()) {
        m_activeGroup = &group_i(!maxDetail);
    }
}

// Metadata and immediate execution

MsgMetadata* InputMsg::getMetadata() const {
    auto* metadata = new MsgMetadata(m_pluginId, m_metricId, m_msgId);
    metadata->setMsgName(m_name);
    for (const Operation* operation : m_operations) {
        // Null operations get no record, so there can be fewer records than getOperationCount
        // reports.
        if (operation != nullptr) {
            metadata->addMetaValue(operation->getOperationMetadata());
        }
    }
    return metadata;
}

int InputMsg::execute(Results& results) const {
    if (m_operations.empty()) {
        PW_WARNING("WARNING: Message %s has no operations defined!\n", m_name.c_str());
        return -1;
    }
    // The first operation alone chooses the collector, which then receives the whole message.
    const Operation* operation = m_operations.front();
    if (operation == nullptr) {
        return -1;
    }
    CollectorPlugin* collector = findCollectorForImmediate(*operation, "read/write");
    // The lookup has already logged the reason, so nothing is added here.
    if (collector == nullptr) {
        return -1;
    }
    PW_INFO("INFO: OK, found collector for operation %s; now dispatching!\n", operation->getName().c_str());
    // A message that never got a command runs as a read. The write path does not receive the
    // results, so they stay unchanged there.
    if (m_command != PV_OP_READ && m_command != PV_OP_NONE) {
        PW_INFO("INFO: doing a WRITE (cmd = %zu)\n", static_cast<size_t>(m_command));
        return collector->doImmediateWrite(this);
    }
    PW_INFO("INFO: doing a READ (cmd = %zu)\n", static_cast<size_t>(m_command));
    return collector->doImmediateRead(this, results);
}

}  // namespace pwr
