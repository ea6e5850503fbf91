// The collection set-up of the Type-C configuration status: the register block, and one input
// message per message id with an MMIO read per register.
#include "config/input_msg.h"
#include "framework/metadata.h"
#include "framework/pmt_helpers.h"
#include "framework/system_metadata.h"
#include "hw_operations/register_operations.h"
#include "plugins/platform/typec/tcss_config_status_metric.h"
#include "plugins/platform/typec/tcss_registers.h"
#include "runtime/logging.h"

namespace {

constexpr const char* kTcssConfigStatusSetupLogTag = "tcss-cfg-status";
constexpr uint32_t kTcssConfigStatusCheckpointMs = 1000;

// The id comes from the options and can be any number, so one outside this list still gets a
// message, with an empty name. The ids match those that sayUnread words specially.
const char* messageName(uint32_t id) {
    switch (id) {
        case 5:
            return "TCSS-IOM-FWINFO";
        case 6:
            return "TCSS-INTERRUPT-B11";
        case 7:
            return "TCSS-PM-STATUS";
        case 10:
            return "TCSS-PORT-DEV-STATUS";
        case 15:
            return "IOM-COMMAND-MESSAGE";
        default:
            return "";
    }
}

}  // namespace

// Sorts the options by key: offsets and message ids are collected by register name and joined
// later in initializeTCxMessage, and keys of neither kind, register block keys aside, become
// metadata records. Returns 1 when no register base is found or a register resolves to address 0;
// metadata added before that stays in the caller's vector.
int TCSSConfigStatusMetric::initializeCollection(std::vector<pwr::InputMsg*>& messages,
                                                 std::vector<pwr::Metadata*>& metadata,
                                                 const std::string& featureName, const pwr::OptionPairs& options,
                                                 const pwr::SystemMetadata& system) {
    NamedValues offsets;
    NamedIds messageIds;
    for (const auto& [key, value] : options) {
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kTcssConfigStatusSetupLogTag, "DEBUG: Inside %s, command: %s, INIT VALUE key: %s, Value: %s\n",
                   "TCSSConfigStatusMetric::initializeCollection", featureName.c_str(), key.c_str(), value.c_str());
        std::string name;
        if (isRegisterBlockKey(key)) {
            continue;  // tcssRegisterBase reads them
        }
        // Tested before MSG-ID, so a key holding both texts counts as an offset. A key from which
        // no register name can be taken is dropped and does not become metadata.
        if (keyContains(key, "ADDR-OFFSET")) {
            if (registerNameOf(key, name)) {
                offsets.emplace_back(name, pwr::stringToNumber<uint64_t>(value, false));
            }
        } else if (keyContains(key, "MSG-ID")) {
            if (registerNameOf(key, name)) {
                messageIds.emplace_back(name, pwr::stringToNumber<uint32_t>(value));
            }
        } else {
            // Allocated here and handed out through the vector; this function does not free it.
            auto* record = new pwr::MetricMetadata(m_sid, kMetricId);
            record->addValue(key, value);
            metadata.push_back(record);
            PW_LOG_STREAM_TAG(PW_LOG_LEVEL_INFO, kTcssConfigStatusSetupLogTag) << 4 << "INFO" << ": " << key << " => " << value << std::endl;
        }
    }
    uint64_t mask = 0;
    // The call also supplies the mask, which initializeTCxMessage needs to cut the address down to
    // its base.
    const uint64_t address = tcssRegisterBase(options, system, mask);
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kTcssConfigStatusSetupLogTag, "INFO: TypeC SubSystem REG BAR address = %llx\n",
               static_cast<unsigned long long>(address));
    if (address == 0) {
        // The feature is refused for it: said at the default verbosity.
        PW_LOG_TAG(PW_LOG_LEVEL_ERROR, kTcssConfigStatusSetupLogTag, "DEBUG: Found invalid TypeC SubSystem REGBAR address.\n");
        return 1;
    }
    // A register at address 0 leaves the feature without any message: that is a failure.
    return initializeTCxMessage(messages, system.maxDetail != 0, offsets, messageIds, address, mask);
}

// Turns each named offset into an MMIO read and groups the reads by message id. The caller's
// messages are touched only at the end, so a register at address 0 leaves them as they were. The
// map is ordered, so messages are appended by ascending id.
int TCSSConfigStatusMetric::initializeTCxMessage(std::vector<pwr::InputMsg*>& messages, bool maxDetail,
                                                 const NamedValues& offsets, const NamedIds& messageIds,
                                                 uint64_t address, uint64_t mask) {
    std::map<uint32_t, std::vector<pwr::Operation*>> operations;
    // The map holds raw pointers, so leaving before buildInputMessages has taken them must go
    // through here or the operations leak.
    const auto dropAll = [&operations] {
        for (auto& [id, list] : operations) {
            for (pwr::Operation* operation : list) {
                delete operation;
            }
        }
    };
    for (const auto& [name, offset] : offsets) {
        const int kind = classifyRegister(name);
        // The pad register's offset is already a full address; the others are added to the masked
        // base. Address 0xFE001234 with mask 0xFFFF0000 and offset 0x40 gives 0xFE000040.
        const uint64_t registerAddress = kind == kInterruptB11 ? offset : (address & mask) + offset;
        if (registerAddress == 0) {
            PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kTcssConfigStatusSetupLogTag,
                       "DEBUG: Inside %s, identified MMIO operation to read at address 0x0.\n",
                       "TCSSConfigStatusMetric::initializeTCxMessage");
            dropAll();
            return 1;
        }
        const uint32_t id = messageIdOf(messageIds, name);
        if (id == 0) {
            PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kTcssConfigStatusSetupLogTag, "DEBUG: Invalid MSG ID received for tcss-cfg-status metric.\n");
            break;
        }
        auto* operation = new MMIOOperation(registerAddress);
        operation->setName(name);
        // Reads that share an id keep the order in which their offsets came from the options.
        operations[id].push_back(operation);
    }
    if (!operations.empty()) {
        buildInputMessages(m_sid, messages, maxDetail, operations);
    }
    return 0;
}

// Makes one message per id and moves the operations into it, leaving the lists in the map empty.
void TCSSConfigStatusMetric::buildInputMessages(int sid, std::vector<pwr::InputMsg*>& messages, bool maxDetail,
                                                std::map<uint32_t, std::vector<pwr::Operation*>>& operations) {
    for (auto& [id, list] : operations) {
        auto* message = new pwr::InputMsg(messageName(id), sid, kMetricId, static_cast<int>(id));
        message->setCPUString("ANY");
        message->addReadTrigger("BEGIN");
        // Message 5, the firmware information, is read just once at the start and has no
        // checkpoint. The others are read again at the end, and at each poll only at maximum
        // detail.
        if (id != 5) {
            message->addReadTrigger("END");
            if (maxDetail) {
                message->addReadTrigger("POLL");
            }
            // Status words that every poll may read at maximum detail: a collection that is
            // killed keeps a reading of its last second in place of the end one.
            message->setEndCheckpointMs(kTcssConfigStatusCheckpointMs);
        }
        for (pwr::Operation* operation : list) {
            message->addOperation(operation);
        }
        // The message now holds these pointers; emptying the list keeps a later clean-up over the
        // map from deleting them a second time.
        list.clear();
        messages.push_back(message);
    }
}
