#include "plugins/core/cpu/msr_dumper.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>

#include "framework/driver_interface.h"
#include "framework/path_value_pairs.h"
#include "framework/plugin_capability.h"
#include "framework/plugin_environment.h"
#include "framework/system_metadata.h"
#include "plugins/core/core_log_tags.h"
#include "runtime/logging.h"

namespace {

constexpr const char* kMsrDumperUUID = "5700b950-4f0a-11e4-916c-0800200c9a66";

// Operations whose value position holds path/value pairs instead of a number.
bool holdsPathValuePairs(const std::string& keyword) {
    return keyword == "CONSTANT" || keyword == "FTRACE";
}

uint64_t readValue(const uint8_t* at, std::size_t width) {
    if (width == sizeof(uint32_t)) {
        uint32_t value = 0;
        std::memcpy(&value, at, sizeof(value));
        return value;
    }
    uint64_t value = 0;
    std::memcpy(&value, at, sizeof(value));
    return value;
}

}  // namespace

MSRDumper::MSRDumper() : MetricPlugin(kMsrDumperUUID) {
    auto* capability = new pwr::MetricPluginCapability("dump-msr", "Dump MSR values", "DUMP-MSR", 0);
    capability->setReportsInLog();
    addCapability(capability);
    // A register dump prints what it read, all ones too: it gets every sample as recorded.
    setTakesUnreadWords();
}

void MSRDumper::handleBroadcastOption(const std::string& option) {
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kDumpMsrLogTag, "INFO: MSRDumper received broadcast option %s!\n",
               option.c_str());
}

void MSRDumper::notifyCommandlineParamsSet_i() {
    PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kDumpMsrLogTag, "DEBUG: msr-dumper was given %s as command line params!\n",
               getCommandlineParams().c_str());
}

void MSRDumper::beginRun_i(pwr::RunPhase) {
    m_operations.clear();
    m_messagesRead.clear();
}

// The dump needs no preparation and leaves nothing to finish: both succeed, so that the
// metric engine hands it the messages.
int MSRDumper::initReports(WriterStream*, const pwr::SystemMetadata&) {
    return 0;
}

int MSRDumper::finalizeReports() {
    return 0;
}

int MSRDumper::process(const pwr::SystemMetadata& system, const pv_driver_msg* message) {
    if (message == nullptr) {
        PW_INFO("INFO: DUMP-MSR: FINALIZE received!\n");
        // A slice holds only the values read within it: a register read outside was read.
        if (!system.sliceStartsLater && !system.sliceStopsEarlier) {
            sayNotRead();
        }
        return 0;
    }
    // A value read outside a result slice is none of the slice's: it is not dumped there.
    if ((system.sliceStartsLater && message->tsc < system.startTSC) ||
        (system.sliceStopsEarlier && message->tsc > system.stopTSC)) {
        return 0;
    }
    const std::size_t length = message->payload_len;
    if ((length != sizeof(uint32_t) && length != sizeof(uint64_t)) || message->payload == nullptr) {
        PW_ERROR("ERROR: DUMP-MSR: Can't handle payload of size %d\n.", static_cast<int>(length));
        return -1;
    }
    PW_INFO(
        "INFO: DUMP-MSR: msg TSC = %llu, cpuidx = %d, sid = %d, plugin ID = %d, metric ID = %d, msg ID = %d, "
        "val = %p\n",
        static_cast<unsigned long long>(message->tsc), static_cast<int>(message->cpuidx), getSID(),
        static_cast<int>(message->plugin_id), static_cast<int>(message->metric_id),
        static_cast<int>(message->msg_id), static_cast<const void*>(message->payload));
    const auto operations = m_operations.find(message->msg_id);
    if (operations == m_operations.end()) {
        return 0;
    }
    m_messagesRead.insert(message->msg_id);
    return dumpValues(operations->second, *message);
}

void MSRDumper::sayNotRead() const {
    // A register that could not be read (the machine lacks it, the operating system denies
    // it) has no value line: the dump says so, naming it.
    for (const auto& [id, operations] : m_operations) {
        if (m_messagesRead.count(id) != 0) {
            continue;
        }
        for (const DumpedOperation& operation : operations) {
            if (operation.known) {
                PW_ERROR("ERROR: %s%s%s%s: no value was read; it cannot be read on this system\n",
                         operation.name.c_str(), operation.address.empty() ? "" : " (",
                         operation.address.c_str(), operation.address.empty() ? "" : ")");
            }
        }
    }
}

int MSRDumper::dumpValues(const std::vector<DumpedOperation>& operations,
                          const pv_driver_msg& message) const {
    const std::size_t length = message.payload_len;
    const std::size_t width = length;  // one value width for the whole payload: 4 or 8 bytes
    std::size_t position = 0;
    for (const DumpedOperation& operation : operations) {
        if (position + width > length) {
            break;
        }
        const uint8_t* at = message.payload + position;
        const std::size_t remaining = length - position;
        position += width;
        if (!operation.known) {
            continue;
        }
        if (holdsPathValuePairs(operation.keyword)) {
            std::map<std::string, std::string> pairs;
            if (pwr::parsePathValuePairs(at, remaining, pairs) != 0) {
                PW_WARNING("WARNING: couldn't parse key-value payload in MSR dumper!\n");
                return -1;
            }
            for (const auto& [path, value] : pairs) {
                PW_ERROR("ERROR: %s ==> %s\n", path.c_str(), value.c_str());
            }
            continue;
        }
        PW_ERROR("ERROR: %s = %llu\n", operation.name.c_str(),
                 static_cast<unsigned long long>(readValue(at, width)));
    }
    return 0;
}

int MSRDumper::processMetadata(const pwr::Metadata* metadata) {
    if (metadata == nullptr) {
        return -1;
    }
    if (metadata->getType() == pwr::Metadata::MSG_METADATA) {
        const auto* message = static_cast<const pwr::MsgMetadata*>(metadata);
        std::vector<DumpedOperation>& operations = m_operations[message->getMsgID()];
        operations.clear();
        for (const pwr::OperationMetadata* operation : message->getMetaValues()) {
            DumpedOperation dumped;
            if (operation != nullptr) {
                dumped.known = true;
                dumped.name = operation->getName();
                dumped.keyword = operation->getOperation();
                if (!holdsPathValuePairs(dumped.keyword) && !operation->getOrgMsgTag().empty()) {
                    dumped.address = dumped.keyword + " " + operation->getOrgMsgTag();
                }
            }
            operations.push_back(std::move(dumped));
        }
        return 0;
    }
    if (metadata->getType() == pwr::Metadata::METRIC_METADATA) {
        // Straight to the standard error stream, whatever the verbosity.
        for (const auto& [key, value] : static_cast<const pwr::MetricMetadata*>(metadata)->getValues()) {
            std::fprintf(stderr, "[%s] ==> %s\n", key.c_str(), value.c_str());
        }
        std::fflush(stderr);
    }
    return 0;
}

int MSRDumper::initializeCollection(std::vector<pwr::InputMsg*>&, std::vector<pwr::Metadata*>&,
                                    const std::string& featureName, const pwr::OptionPairs& options,
                                    const pwr::SystemMetadata&) {
    // A dump prints what it read: a register that cannot be read costs its own line only.
    if (g_pluginEnvironment != nullptr) {
        g_pluginEnvironment->setMessagesStandAlone(featureName.empty() ? "dump-msr" : featureName);
    }
    for (const auto& [key, value] : options) {
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kDumpMsrLogTag, "INFO: DEBUG: key = %s, value = %s\n", key.c_str(),
                   value.c_str());
    }
    return 0;
}
