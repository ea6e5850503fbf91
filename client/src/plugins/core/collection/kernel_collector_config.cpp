// Configuration of the kernel-driver collector: input messages become records (or, in a dry
// run, a listing), every MSR read is probed once, and the blob goes to the collection driver
// and, for a timed collection with the trace driver loaded, the tracepoint records to it.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "config/input_msg.h"
#include "framework/metadata.h"
#include "framework/plugin_environment.h"
#include "framework/system_metadata.h"
#include "framework/top_tree.h"
#include "hw_operations/telemetry_operations.h"
#include "os/error.h"
#include "plugins/core/core_log_tags.h"
#include "plugins/core/collection/descriptor_builders.h"
#include "plugins/core/collection/driver_connection.h"
#include "plugins/core/collection/kernel_collector.h"
#include "runtime/clock_source.h"
#include "runtime/etw_session.h"
#include "runtime/logging.h"
#include "runtime/unread_words.h"

namespace {

// The registers of a collection's features said denied, by feature: each said once, however
// many records (one per core, say) read it.
std::set<std::pair<std::string, uint64_t>>& deniedRegistersSaid() {
    static std::set<std::pair<std::string, uint64_t>> said;
    return said;
}

uint32_t messageKey(const pwr::InputMsg& message) {
    return ((static_cast<uint32_t>(message.getPluginID()) << 8 | static_cast<uint32_t>(message.getMetricID())) << 8) |
           static_cast<uint32_t>(message.getMsgID());
}

bool isTraceOnlyTrigger(const std::string& trigger) {
    return trigger == "TRACEPOINT" || trigger == "NOTIFIER";
}

// A message read on one CPU that the machine does not have: why it cannot be collected, or
// nothing. The collection driver refuses a configuration naming such a CPU whole, so the
// message is left out, and the other messages are collected. A topology without threads
// judges nothing.
std::string absentProcessorOf(const pwr::InputMsg& message, const pwr::SystemMetadata& system) {
    const int cpu = pwr::getCPUMaskFromString(message.getCPUString());
    if (cpu < 0) {
        return std::string();
    }
    std::vector<const pwr::TNode*> threads;
    system.getCPUTopology().getAllThreads(threads);
    if (threads.empty() || std::any_of(threads.begin(), threads.end(),
                                       [cpu](const pwr::TNode* thread) { return thread->getID() == cpu; })) {
        return std::string();
    }
    return "message " + message.getName() + " is read on CPU " + std::to_string(cpu) +
           ", which this machine does not have";
}

// The first thread of every core, in the order of the topology's cores: where a message that
// reads core registers on every CPU is read. Empty when the topology names no core.
std::vector<int16_t> firstThreadOfEachCore(const pwr::SystemMetadata& system) {
    std::vector<const pwr::TNode*> cores;
    system.getCPUTopology().getAllNodesOfType(cores, pwr::TOP_NODE_CORE);
    std::vector<int16_t> out;
    for (const pwr::TNode* core : cores) {
        const auto first = std::find_if(core->begin(), core->end(), [](const pwr::TNode* child) {
            return child != nullptr && child->getType() == pwr::TOP_NODE_THREAD;
        });
        if (first == core->end()) {
            return {};
        }
        out.push_back(static_cast<int16_t>((*first)->getID()));
    }
    return out;
}

// A message whose every operation reads a register of core scope gives the same value on the
// threads of a core; read on every CPU it would report each core once per thread.
bool readsCoreRegistersOnly(const std::vector<const HWOperation*>& operations) {
    for (const HWOperation* operation : operations) {
        const auto* msr = dynamic_cast<const MSROperation*>(operation);
        if (msr == nullptr || msr->getScopeType() != 1 || msr->hasKey("VALUE")) {
            return false;
        }
    }
    return !operations.empty();
}

}  // namespace

std::string describeOperation(const HWOperation& operation) {
    std::string text = operation.getOperation() + "::=> ";
    bool first = true;
    for (const auto& [key, value] : operation.getValues()) {
        if (!first) {
            text += ", ";
        }
        text += key + " = " + value;
        first = false;
    }
    if (!operation.hasKey("SIZE")) {
        if (!first) {
            text += ", ";
        }
        text += "SIZE = " + std::to_string(operation.getSize());
    }
    return text;
}

void PVKernelCollector::resetForConfiguration() {
    messageList.clear();
    dryRunListing().clear();
    collectionTimes() = CollectionTimes{};
    continuousData().clear();
    delete helperThread();
    helperThread() = nullptr;
    perTickSize = 0;
    endCheckpoint.clear();
    hwLogWritten = true;
    keptCheckpoint.clear();
    resetMissingDescriptionNotice();
    resetUnlocatedBaseNotices();
}

int PVKernelCollector::configureCollector(const std::vector<pwr::InputMsg*>& messages,
                                          const pwr::SystemMetadata& system, std::vector<pwr::Metadata*>& metadata,
                                          const std::string& workingDirectory, const std::string& outputPath,
                                          bool lowOverhead,
                                          const std::vector<pwr::PVClockSource*>&, const DryRunMap& dryRun,
                                          uint32_t pollingIntervalMs) {
    // Each configuration starts from nothing: a second collection in the process configures
    // its messages afresh.
    resetForConfiguration();
    this->workingDirectory = workingDirectory;
    const bool isDryRun = !dryRun.empty();
    const std::vector<int16_t> coreThreads = firstThreadOfEachCore(system);
    // The messages left out, each as "<feature>: <why>", kept in the result: a feature that
    // then collects nothing says why.
    std::vector<std::string> leftOut;
    const auto leaveOut = [&leftOut](const pwr::InputMsg& message, const std::string& why) {
        const std::string& feature = message.getFeatureName();
        if (pwr::isLogEnabled(PW_LOG_LEVEL_ERROR)) {
            PW_LOG_STREAM(PW_LOG_LEVEL_ERROR) << "feature " << (feature.empty() ? std::string("(none)") : feature)
                                              << ": " << why << "; it is left out of the collection" << std::endl;
        }
        if (!feature.empty()) {
            leftOut.push_back(feature + ": " + why);
        }
    };
    for (const pwr::InputMsg* message : messages) {
        if (message == nullptr) {
            break;
        }
        const std::string absent = absentProcessorOf(*message, system);
        if (!absent.empty()) {
            leaveOut(*message, absent);
            continue;
        }
        std::string setUpFailure;
        const int result = isDryRun ? listMessage(*message, dryRun) : addMessage(*message, coreThreads, &setUpFailure);
        if (result != 0) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kKernelCollectorLogTag,
                       "WARNING: PVKernelCollector couldn't configure a message!\n");
            if (!setUpFailure.empty()) {
                leaveOut(*message, "message " + message->getName() + " cannot be collected: its operation " +
                                       setUpFailure + " could not be set up");
            }
        }
    }
    lowOverheadMode = lowOverhead;
    continuousMode = system.continuousQuantum != 0;
    if (isDryRun) {
        printDryRunListing();
        return 0;
    }
    if (!leftOut.empty()) {
        auto* notes = new pwr::CollectorMetadata("DATA-FILE");
        for (const std::string& note : leftOut) {
            notes->addValue(pwr::kNotCollectedKey, note);
        }
        metadata.push_back(notes);
    }
    return runDriverPhase(messages, system, metadata, outputPath, pollingIntervalMs);
}

int PVKernelCollector::addMessage(const pwr::InputMsg& message, const std::vector<int16_t>& coreThreads,
                                  std::string* setUpFailure) {
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kKernelCollectorLogTag, "INFO: PVKernelCollector adding MSG name = %s, full name = %s\n",
               message.getName().c_str(), message.getFullName().c_str());
    for (const MessageListEntry& entry : messageList) {
        if (entry.fullName == message.getFullName()) {
            PW_LOG_STREAM(PW_LOG_LEVEL_ERROR) << "ERROR: adding multiple messages with the same name ("
                                              << message.getFullName() << ")?!" << std::endl;
            return -1;
        }
    }
    MessageRecord record;
    record.tracepointMask = getIdMask(message.getTracepointNames(), Tracepoint);
    if (!message.getTracepointNames().empty() && record.tracepointMask == 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kKernelCollectorLogTag,
                   "WARNING: couldn't retrieve a valid tracepoint mask -- msg %s will NOT be traced!\n",
                   message.getFullName().c_str());
    }
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kKernelCollectorLogTag, "INFO: mask = 0x%llx\n",
               static_cast<unsigned long long>(record.tracepointMask));
    record.notifierMask = getIdMask(message.getNotifierNames(), Notifier);
    if (!message.getNotifierNames().empty() && record.notifierMask == 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kKernelCollectorLogTag,
                   "WARNING: couldn't retrieve a valid notifier mask -- msg %s will NOT be traced!\n",
                   message.getFullName().c_str());
    }
    record.cpuMask = static_cast<int16_t>(pwr::getCPUMaskFromString(message.getCPUString()));
    record.pluginId = static_cast<uint16_t>(message.getPluginID());
    record.metricId = static_cast<uint16_t>(message.getMetricID());
    record.msgId = static_cast<uint16_t>(message.getMsgID());
    record.name = message.getName();
    record.triggerMask = pwr::getTriggerMask(message.getTriggers());
    if ((record.triggerMask & 0xF3) == 0 && record.tracepointMask == 0 && record.notifierMask == 0) {
        PW_LOG_STREAM(PW_LOG_LEVEL_ERROR) << "message " << record.name
                                          << " only requires tracing but no valid tracepoints/notifiers found!"
                                          << std::endl;
        return -1;
    }
    record.samplingInterval = message.getSamplingInterval();
    record.featureName = message.getFeatureName();
    // Only plain register reads may be repeated for the end checkpoint: a mailbox, IPC,
    // telemetry or IOCTL access is a conversation with the hardware, not a read.
    record.endCheckpointMs = message.getCommand() == pwr::PV_OP_READ ? message.getEndCheckpointMs() : 0;
    PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kKernelCollectorLogTag,
               "DEBUG: tracepoint id mask = %llu, notifier id mask = %llu, readTrigger = %u, cpuMask = %d\n",
               static_cast<unsigned long long>(record.tracepointMask),
               static_cast<unsigned long long>(record.notifierMask), static_cast<unsigned>(record.triggerMask),
               static_cast<int>(record.cpuMask));

    // Aggregated telemetry becomes one copy per loaded endpoint of the message's platform.
    std::vector<std::unique_ptr<HWOperation>> clones;
    std::vector<const HWOperation*> expanded;
    for (const pwr::Operation* operation : message.getOperations()) {
        if (operation == nullptr) {
            break;
        }
        const auto* hardware = dynamic_cast<const HWOperation*>(operation);
        if (hardware == nullptr) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kKernelCollectorLogTag,
                       "WARNING: Kernel Collector told to add unsupported Operation type %s?!\n",
                       operation->getOperation().c_str());
            return -1;
        }
        if (hardware->getOperation() != "AGGR-TELEM") {
            expanded.push_back(hardware);
            continue;
        }
        for (const _pv_aggregator_info& endpoint :
             g_pluginEnvironment->getLoadedPMTEndpoints(message.getPlatformName())) {
            auto* copy = static_cast<HWOperation*>(hardware->clone());
            copy->set("ENDPOINT-ID", std::to_string(endpoint.endpointId));
            copy->set("GUID", std::to_string(endpoint.guid));
            clones.emplace_back(copy);
            expanded.push_back(copy);
        }
    }
    for (const HWOperation* operation : expanded) {
        const std::string& keyword = operation->getOperation();
        if (keyword != "MSR" && keyword != "MMIO" && keyword != "PCI") {
            record.endCheckpointMs = 0;
        }
        IODescriptor descriptor;
        if (createIODescriptor(this, operation, descriptor) != 0) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kKernelCollectorLogTag,
                       "WARNING: couldn't retrieve a valid IO descriptor for %s (%s)!\n", operation->getName().c_str(),
                       operation->getOperation().c_str());
            if (setUpFailure != nullptr) {
                *setUpFailure = operation->getName() + " (" + operation->getOperation() + ")";
            }
            return -1;
        }
        if (const auto* nivmor = dynamic_cast<const NIVMOROperation*>(operation)) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kKernelCollectorLogTag,
                       "WARNING: told to collect NIVMOR file %s, but no NIVMOR support has been compiled in -- won't "
                       "collect any NIVMOR related metrics!\n",
                       nivmor->getValue("CONFIG-FILE-NAME").c_str());
            continue;
        }
        record.descriptors.push_back(descriptor);
        record.operationNames.push_back(operation->getName());
    }
    if (record.descriptors.empty()) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kKernelCollectorLogTag,
                   "WARNING: not adding a new collector config because there's nothing to configure!\n");
        return -1;
    }
    // Core registers read on every CPU are read once per core, on its first thread, so that each
    // core's value is reported once and under its own core whatever the numbering of its threads.
    if (record.cpuMask == pwr::getCPUMaskFromString("ALL") && !coreThreads.empty() && readsCoreRegistersOnly(expanded)) {
        for (const int16_t cpu : coreThreads) {
            MessageRecord perCore = record;
            perCore.cpuMask = cpu;
            messageList.push_back({message.getFullName(), std::move(perCore)});
        }
        return 0;
    }
    messageList.push_back({message.getFullName(), std::move(record)});
    return 0;
}

int PVKernelCollector::listMessage(const pwr::InputMsg& message, const DryRunMap& dryRun) {
    PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kKernelCollectorLogTag, "DEBUG: PVKernelCollector ADDING MSG name = %s\n",
               message.getName().c_str());
    for (const MessageListEntry& entry : messageList) {
        if (entry.fullName == message.getName()) {
            PW_LOG_STREAM(PW_LOG_LEVEL_ERROR) << "ERROR: adding multiple messages with the same name ("
                                              << message.getFullName() << ")?!" << std::endl;
            return -1;
        }
    }
    const auto capability = dryRun.find(messageKey(message));
    if (capability == dryRun.end()) {
        return 0;
    }
    auto& entry = dryRunListing()[capability->second];
    for (const pwr::Operation* operation : message.getOperations()) {
        if (operation == nullptr) {
            break;
        }
        const auto* hardware = dynamic_cast<const HWOperation*>(operation);
        if (hardware == nullptr) {
            continue;
        }
        const std::string text = describeOperation(*hardware);
        for (const std::string& trigger : message.getTriggers()) {
            if (!isTraceOnlyTrigger(trigger)) {
                entry[trigger].push_back(text);
            }
        }
        for (const std::string& name : message.getTracepointNames()) {
            entry["TRACEPOINT: \"" + name + "\""].push_back(text);
        }
        for (const std::string& name : message.getNotifierNames()) {
            entry["NOTIFIER: \"" + name + "\""].push_back(text);
        }
    }
    return 0;
}

void PVKernelCollector::printDryRunListing() const {
    if (!pwr::isLogEnabled(PW_LOG_LEVEL_ERROR)) {
        return;
    }
    for (const auto& [capability, triggers] : dryRunListing()) {
        PW_LOG_STREAM(PW_LOG_LEVEL_ERROR) << "Plugin: " << capability << std::endl;
        pwr::LogStream stream(PW_LOG_LEVEL_ERROR);
        for (const auto& [trigger, operations] : triggers) {
            stream << "\t" << trigger << " => " << std::endl;
            for (const std::string& text : operations) {
                stream << "\t\t " << text << std::endl;
            }
            stream << std::endl;
        }
    }
}

int PVKernelCollector::runDriverPhase(const std::vector<pwr::InputMsg*>& messages, const pwr::SystemMetadata& system,
                                      std::vector<pwr::Metadata*>& metadata, const std::string& outputPath,
                                      uint32_t pollingInterval) {
    pwr::UnreadWords::clearDeniedRegisters();
    if (messageList.empty()) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kKernelCollectorLogTag,
                   "WARNING: errors during message addition mean the driver couldn't be configured!\n");
        return 0;
    }
    std::vector<bool> readable;
    deniedRegistersSaid().clear();
    for (MessageListEntry& entry : messageList) {
        readable.push_back(probeMSRs(messages, system, entry.record));
    }
    g_pluginEnvironment->checkSetUp(metadata);
    // A feature refused for a message it cannot read is not collected at all: its other
    // messages would only make a report that lacks what the refused one holds.
    const std::set<std::string>& refused = g_pluginEnvironment->getFeaturesRefusedAtSetUp();
    std::vector<MessageRecord> configs;
    for (std::size_t i = 0; i < messageList.size(); ++i) {
        const MessageListEntry& entry = messageList[i];
        if (!readable[i]) {
            continue;
        }
        if (!entry.record.featureName.empty() && refused.count(entry.record.featureName) != 0) {
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kKernelCollectorLogTag,
                       "INFO: message %s is not collected: its feature %s was refused\n", entry.fullName.c_str(),
                       entry.record.featureName.c_str());
            continue;
        }
        PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << "PVKernelCollector adding collectorconfig for " << entry.fullName
                                         << std::endl;
        configs.push_back(entry.record);
    }
    collectionClock() = g_pluginEnvironment->getDefaultClock();
    if (collectionClock() == nullptr) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kKernelCollectorLogTag,
                   "WARNING: PVKernelCollector couldn't find an appropriate clock!\n");
        return -1;
    }
    if (configs.empty()) {
        return 0;
    }
    if (sendConfiguration(configs, system, outputPath, pollingInterval) != 0) {
        return -1;
    }
    // The features whose registers the operating system denies, for post-processing (also of
    // the stored result) to say their words as giving no reading, not as reading all ones.
    if (const std::set<std::string> denied = pwr::UnreadWords::deniedRegisterFeatures(); !denied.empty()) {
        auto* record = new pwr::CollectorMetadata(pwr::kDeniedRegistersRecordName);
        for (const std::string& feature : denied) {
            record->addValue(feature, "1");
        }
        metadata.push_back(record);
    }
    auto* dataFile = new pwr::CollectorMetadata("DATA-FILE");
    dataFile->addValue("ETL", "_hwSession");
    if (system.continuousQuantum == 0) {
        setUpEndCheckpoint(configs, *dataFile);
    }
    if (EtwSession::isMergeRequired()) {
        EtwSession::addMergeFile("_hwSession");
    }
    metadata.push_back(dataFile);
    return 1;
}

void PVKernelCollector::setUpEndCheckpoint(const std::vector<MessageRecord>& configs,
                                           pwr::CollectorMetadata& dataFile) {
    constexpr uint8_t kEndBit = 1u << END;
    constexpr uint8_t kPollBit = 1u << POLL;
    std::set<std::string> unkept;
    for (const MessageRecord& config : configs) {
        if ((config.triggerMask & kEndBit) == 0 || (config.triggerMask & kPollBit) != 0) {
            continue;
        }
        const bool kept = endCheckpoint.add(config);
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kKernelCollectorLogTag,
                   "INFO: message %s of %s is read when the collection begins and ends only; %s\n",
                   config.name.c_str(), config.featureName.c_str(),
                   kept ? "its end checkpoint keeps it" : "a killed collection has no end reading of it");
        if (!kept && !config.featureName.empty()) {
            unkept.insert(config.featureName);
        }
    }
    if (!endCheckpoint.empty() && endCheckpoint.open(workingDirectory) != 0) {
        // The collection goes on; a kill would lose these end readings as well.
        for (const MessageRecord& config : configs) {
            if (EndCheckpoint::isEligible(config) && !config.featureName.empty()) {
                unkept.insert(config.featureName);
            }
        }
        endCheckpoint.clear();
    }
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kKernelCollectorLogTag, "INFO: %zu messages have an end checkpoint\n",
               endCheckpoint.size());
    // A killed result says which features' end readings it does not have.
    if (!unkept.empty()) {
        std::string names;
        for (const std::string& name : unkept) {
            names += (names.empty() ? "" : ",") + name;
        }
        dataFile.addValue("END-READS-NOT-KEPT", names);
    }
}

bool PVKernelCollector::probeMSRs(const std::vector<pwr::InputMsg*>& messages, const pwr::SystemMetadata& system,
                                  const MessageRecord& record) {
    const bool restricted = system.hyperVEnabled != 0 || system.vsmEnabled != 0 || system.hvciEnabled != 0;
    const pwr::InputMsg probe("immediate");
    std::vector<std::size_t> failed;
    std::vector<std::size_t> deniedOnes;
    // A read the operating system refuses (access denied) is not a register the machine lacks:
    // the samples would read it as all ones and call it no reading, hiding why.
    bool denied = false;
    for (std::size_t i = 0; i < record.descriptors.size(); ++i) {
        const IODescriptor& descriptor = record.descriptors[i];
        // Only the reads: a write descriptor is never sent ahead of the collection.
        if (descriptor.getCollectorId() != 0 || descriptor.getAccess() != 0) {
            continue;
        }
        uint8_t value[8] = {};
        if (doImmediateDescriptorRead_i(probe, descriptor, value, sizeof(value)) != 0) {
            failed.push_back(i);
            if (pwr::os::getLastError() == pwr::os::kErrorAccessDenied) {
                denied = true;
                deniedOnes.push_back(i);
            }
        }
    }
    if (failed.empty()) {
        return true;
    }
    std::string feature;
    for (const pwr::InputMsg* message : messages) {
        if (message == nullptr) {
            break;
        }
        if (static_cast<uint16_t>(message->getPluginID()) == record.pluginId &&
            static_cast<uint16_t>(message->getMetricID()) == record.metricId) {
            feature = message->getFeatureName();
        }
    }
    // A feature whose records stand alone (a register dump) loses only what it cannot read:
    // the feature's other records are collected, and its plug-in says what it did not read. A
    // record none of whose registers can be read is left out; one that keeps some reads the
    // others as all ones, as a register the machine gives as all ones.
    if (!feature.empty() && g_pluginEnvironment->messagesStandAlone(feature)) {
        // A denial is said at the default verbosity, naming its cause, once per register; the
        // plug-in names each register it has no value of.
        for (const std::size_t i : deniedOnes) {
            const uint64_t address = record.descriptors[i].get64(6);
            if (!restricted && deniedRegistersSaid().insert({feature, address}).second) {
                PW_ERROR("ERROR: %s: MSR 0x%llX cannot be read on this system (access denied)\n", feature.c_str(),
                         static_cast<unsigned long long>(address));
            }
        }
        for (const std::size_t i : failed) {
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kKernelCollectorLogTag,
                       "INFO: %s: MSR 0x%llX (%s of message %s) cannot be read on this system (%s)\n", feature.c_str(),
                       static_cast<unsigned long long>(record.descriptors[i].get64(6)),
                       i < record.operationNames.size() ? record.operationNames[i].c_str() : "?", record.name.c_str(),
                       std::find(deniedOnes.begin(), deniedOnes.end(), i) != deniedOnes.end() ? "access denied"
                                                                                            : "not present");
        }
        return failed.size() < record.descriptors.size();
    }
    if (failed.size() < record.descriptors.size() && !(denied && restricted)) {
        // The registers that can be read are collected. One that cannot stays in the record:
        // every sample reads it as all ones, as the collection driver gives a register it
        // cannot read, so that the samples keep the layout the metadata describes and the
        // feature's plug-in leaves out what the register feeds, and says so, exactly as for a
        // register that reads all ones on the machine. A register the operating system denies
        // costs no more than one it lacks: only what it feeds; the denial is said, naming it.
        for (const std::size_t i : deniedOnes) {
            const uint64_t address = record.descriptors[i].get64(6);
            if (!feature.empty()) {
                pwr::UnreadWords::noteDeniedRegister(feature);
            }
            if (!feature.empty() && deniedRegistersSaid().insert({feature, address}).second) {
                PW_ERROR("ERROR: %s: MSR 0x%llX cannot be read on this system (access denied); what it feeds is "
                         "left out\n",
                         feature.c_str(), static_cast<unsigned long long>(address));
            }
        }
        for (const std::size_t i : failed) {
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kKernelCollectorLogTag,
                       "INFO: %s: MSR 0x%llX (%s of message %s) cannot be read%s; its samples read it as all ones\n",
                       feature.empty() ? "?" : feature.c_str(),
                       static_cast<unsigned long long>(record.descriptors[i].get64(6)),
                       i < record.operationNames.size() ? record.operationNames[i].c_str() : "?",
                       record.name.c_str(), restricted ? " (restricted by OS security settings)" : "");
        }
        return true;
    }
    // A record with a register that cannot be read at all, or that the operating system denies,
    // is left out, and its feature with it. A feature is said refused once, however many of its
    // records cannot be read (a core register read on every core is a record per core).
    if (!feature.empty() && g_pluginEnvironment->getFeaturesRefusedAtSetUp().count(feature) == 0) {
        // The registers the message reads, none of which can be read here.
        std::string registers;
        for (const std::size_t i : failed) {
            char address[32];
            std::snprintf(address, sizeof(address), "0x%llX",
                          static_cast<unsigned long long>(record.descriptors[i].get64(6)));
            if (registers.find(address) == std::string::npos) {
                registers += (registers.empty() ? "" : ", ") + std::string(address);
            }
        }
        std::string reason = (registers.find(',') == std::string::npos ? "MSR " : "MSRs ") + registers +
                             " cannot be read on this system";
        if (restricted) {
            reason += " (restricted by OS security settings)";
        } else if (denied) {
            reason += " (access denied)";
        }
        // Denied under the OS security settings, the note says that and nothing more; the
        // registers are in the reason the result keeps.
        const std::string text = "NOTE: Cannot collect feature: " + feature +
                                 (denied && restricted ? " (restricted by OS security settings)" : ": " + reason);
        writeToDebugLogger("%s\n", text.c_str());
        g_pluginEnvironment->queueMessage(text.c_str());
        g_pluginEnvironment->refuseFeatureAtSetUp(feature, reason);
    } else if (feature.empty()) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kKernelCollectorLogTag, "WARNING: Attempt to read MSR 0x%llx failed! Check system logs.",
                   static_cast<unsigned long long>(record.descriptors[failed.front()].get64(6)));
    }
    return false;
}

void PVKernelCollector::appendMessageRecord(std::vector<uint8_t>& blob, const std::vector<uint8_t>& record,
                                            const pwr::SystemMetadata& system) const {
    appendBlobRecord(blob, record, system.pollingIntervalMs, lowOverheadMode);
}

uint64_t PVKernelCollector::computePerTickSize(const std::vector<uint8_t>& blob, uint32_t pollingInterval,
                                               uint32_t quantum, const pwr::SystemMetadata& system) const {
    return perTickBytes(blob, pollingInterval, quantum, system.getCPUTopology().getNumThreads());
}

int PVKernelCollector::sendConfiguration(const std::vector<MessageRecord>& configs, const pwr::SystemMetadata& system,
                                         const std::string& outputPath, uint32_t pollingInterval) {
    std::vector<uint8_t> blob;
    std::vector<uint8_t> record;
    for (const MessageRecord& config : configs) {
        if (buildMessageRecord(config, kAllTriggers, false, record) == 0) {
            appendMessageRecord(blob, record, system);
        }
    }
    const uint32_t quantum = system.continuousQuantum;
    if (quantum != 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kKernelCollectorLogTag, "INFO: using sampling freq = %u, collection freq = %u\n",
                   pollingInterval, quantum);
        perTickSize = computePerTickSize(blob, pollingInterval, quantum, system);
        std::vector<uint8_t> input(sizeof(uint32_t));
        const auto low = static_cast<uint32_t>(perTickSize);
        std::memcpy(input.data(), &low, sizeof(low));
        input.insert(input.end(), blob.begin(), blob.end());
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kKernelCollectorLogTag, "INFO: for continuous, perTickSize = %zu\n",
                   static_cast<std::size_t>(perTickSize));
        if (const int status =
                sendIoctl(ioctl::kConfigContinuous, input.data(), static_cast<uint32_t>(input.size()), nullptr, 0);
            status != 0) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kKernelCollectorLogTag, "WARNING: Error sending driver info\n");
            reportDriverRefusal("the collection driver", "take the collection's configuration", status);
            return -1;
        }
        this->outputPath = outputPath;
        return 0;
    }
    if (const int status = sendIoctl(ioctl::kConfig, blob.empty() ? nullptr : blob.data(),
                                     static_cast<uint32_t>(blob.size()), nullptr, 0);
        status != 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kKernelCollectorLogTag, "WARNING: Error sending driver info\n");
        reportDriverRefusal("the collection driver", "take the collection's configuration", status);
        return -1;
    }
    if (g_pluginEnvironment->getPvtraceDrvHandle() != PluginEnvironment::kInvalidHandle &&
        configureTraceDriver(configs, system) != 0) {
        return -1;
    }
    this->outputPath = outputPath;
    return 0;
}

int PVKernelCollector::configureTraceDriver(const std::vector<MessageRecord>& configs,
                                            const pwr::SystemMetadata& system) {
    void* handle = g_pluginEnvironment->getPvtraceDrvHandle();
    const float frequency = system.baseFreqMHz;
    if (!sendDeviceControl(handle, ioctl::kTraceMetadata, &frequency, sizeof(frequency), nullptr, 0)) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kKernelCollectorLogTag, "WARNING: Error sending metadata info to pvtracedrv\n");
        reportDriverRefusal("the trace driver", "take the collection's clock divisor", pwr::os::getLastError());
        return -1;
    }
    std::vector<uint8_t> blob;
    std::vector<uint8_t> record;
    for (const MessageRecord& config : configs) {
        if (buildMessageRecord(config, kTracepointTrigger, true, record) == 0) {
            appendMessageRecord(blob, record, system);
        }
    }
    if (blob.empty()) {
        // The driver keeps its configuration, which an empty request could not replace.
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kKernelCollectorLogTag,
                   "DEBUG: No trace-point messages; the trace driver's configuration is not sent\n");
        return 0;
    }
    if (!sendDeviceControl(handle, ioctl::kConfig, blob.data(), static_cast<uint32_t>(blob.size()), nullptr, 0)) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kKernelCollectorLogTag, "WARNING: Error sending config info to pvtracedrv\n");
        reportDriverRefusal("the trace driver", "take the collection's configuration", pwr::os::getLastError());
        return -1;
    }
    return 0;
}
