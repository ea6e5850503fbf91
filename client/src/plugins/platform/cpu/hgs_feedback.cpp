#include "plugins/platform/cpu/hgs_feedback.h"

#include <algorithm>
#include <bit>
#include <set>
#include <string>
#include <vector>

#include "config/input_msg.h"
#include "framework/driver_interface.h"
#include "framework/plugin_capability.h"
#include "framework/plugin_environment.h"
#include "framework/pmt_helpers.h"
#include "framework/set_up_reading.h"
#include "framework/system_metadata.h"
#include "framework/top_tree.h"
#include "framework/unread_requirement_values.h"
#include "hw_operations/register_operations.h"
#include "metrics/data_element.h"
#include "metrics/metric.h"
#include "plugins/core/instance_check.h"
#include "runtime/base_address.h"
#include "runtime/data_handle.h"
#include "runtime/descriptions.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"

namespace {

constexpr const char* kLogTag = "hgs-feedback";
constexpr uint32_t kMaxClasses = 255;
// The capability names, by their index in a class's byte pair order of the elements.
const char* const kCapabilityNames[] = {"PERF", "EE"};

#define HGS_LOG(level, ...) PW_LOG_TAG(level, kLogTag, __VA_ARGS__)


// Written whatever the verbosity, and again at the end of the run.
void giveNote(const char* text) {
    if (g_pluginEnvironment == nullptr) {
        return;
    }
    if (pwr::Logger* logger = g_pluginEnvironment->getDebugLogger()) {
        logger->log(PW_LOG_LEVEL_FATAL, (std::string(text) + "\n").c_str());
    }
    g_pluginEnvironment->queueMessage(text);
}

// CPUID leaf 6, logged at collection set-up.
void cpuidLeaf6(uint32_t& eax, uint32_t& ecx, uint32_t& edx, bool logged) {
    uint32_t ebx = 0;
    pwr::getCpuid(6, &eax, &ebx, &ecx, &edx);
    if (!logged) {
        return;
    }
    HGS_LOG(PW_LOG_LEVEL_INFO, "INFO: CPUID EAX(0x%llx) EBX(0x%llx) ECX(0x%llx) EDX(0x%llx)\n",
            static_cast<unsigned long long>(eax), static_cast<unsigned long long>(ebx),
            static_cast<unsigned long long>(ecx), static_cast<unsigned long long>(edx));
}

// The rows of `rowBytes` bytes that the feedback table holds after its header and class
// header: the table is (CPUID leaf 6 EDX bits 11:8) + 1 pages of 4 KB, and one sample
// carries at most 65535 bytes of it.
uint64_t feedbackRowsHeld(uint32_t leaf6Edx, uint64_t rowBytes) {
    constexpr uint64_t kPageBytes = 4096;
    constexpr uint64_t kSampleBytes = 65528;  // the largest payload, less room for the last word
    const uint64_t tableBytes = std::min((uint64_t{(leaf6Edx >> 8) & 0xF} + 1) * kPageBytes, kSampleBytes);
    // Rows of 2 bytes past a multiple of 4 are read with their last word reaching 2 bytes on.
    const uint64_t wordRoom = rowBytes % 4 != 0 ? 2 : 0;
    if (rowBytes == 0 || tableBytes < 8 + rowBytes + wordRoom) {
        return 0;
    }
    return (tableBytes - 8 - rowBytes - wordRoom) / rowBytes;
}

// The largest row of the feedback-index mapping; 0 without one.
uint16_t largestRow(const pwr::SystemMetadata& system) {
    uint16_t largest = 0;
    for (const auto& [processor, row] : system.getCPUTopology().getHGSMapping()) {
        largest = std::max(largest, row);
    }
    return largest;
}

// Start bit and mask of one value of the configuration.
struct BitField {
    uint32_t startBit = 0;
    uint32_t mask = 0;

    void set(const std::string& key, const std::string& value) {
        if (pwr::StringOps::contains(key, "STARTBIT")) {
            startBit = pwr::stringToNumber<uint32_t>(value);
        } else if (pwr::StringOps::contains(key, "MASK")) {
            mask = pwr::stringToNumber<uint32_t>(value);
        }
    }
    uint64_t of(uint64_t value, unsigned width) const { return (value >> (startBit % width)) & mask; }
};

// Why no platform of the configuration offers the feedback on this system, when its topology
// tells it: the feedback ranks cores of different types, and a processor whose cores are all of
// one type (or carry no type) has none to rank. Empty without a topology.
std::string hgsFeedbackAbsenceReason(const pwr::SystemMetadata& system) {
    std::vector<const pwr::TNode*> cores;
    system.getCPUTopology().getAllCores(cores);
    if (cores.empty()) {
        return std::string();
    }
    std::set<uint32_t> types;
    for (const pwr::TNode* node : cores) {
        const auto* core = dynamic_cast<const pwr::TNodeCore*>(node);
        const auto value = core != nullptr ? static_cast<uint32_t>(core->getCoreModelIDAndType())
                                           : pwr::TNodeCore::c_32BitMask;
        if (value != pwr::TNodeCore::c_32BitMask) {
            types.insert(value >> 24);
        }
    }
    return types.size() > 1 ? std::string() : std::string("this processor has no hybrid cores");
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The plug-in

HGSFeedback::HGSFeedback() : MetricPlugin(kHGSFeedbackUuid) {
    // The table holds a row per thread: a row that reads all ones is that thread's loss only.
    setTakesUnreadWords();
    auto* capability = new pwr::MetricPluginCapability(
        "hgs-feedback", "Hardware Guided Scheduling Statistics", "HGS-FEEDBACK", 0);
    capability->addPluginRequirement(new HGSFeedbackValidRequirement("HGSFeedbackCPUIDRequirement", false));
    capability->setAbsenceReason(hgsFeedbackAbsenceReason);
    addCapability(capability);
}

HGSFeedback::~HGSFeedback() = default;

void HGSFeedback::beginRun_i(pwr::RunPhase) {
    m_state.reset();
}

HGSFeedbackState& HGSFeedback::state() {
    if (!m_state) {
        m_state = std::make_unique<HGSFeedbackState>(getSID());
    }
    return *m_state;
}

Plugin::ResetReturnCode HGSFeedback::reset(ResetReason reason, uint64_t timestamp,
                                           const pwr::SystemMetadata&) {
    // Metadata come before samples; a reset before them still finds the state it marks.
    state().reset(static_cast<uint8_t>(reason), timestamp);
    return 0;
}

int HGSFeedback::initializeCollection(std::vector<pwr::InputMsg*>& messages,
                                      std::vector<pwr::Metadata*>& metadata, const std::string& featureName,
                                      const pwr::OptionPairs& options, const pwr::SystemMetadata& system) {
    return state().initializeCollection(messages, metadata, featureName, options, system);
}

int HGSFeedback::processMetadata(const pwr::Metadata* metadata) {
    return state().processMetadata(metadata);
}

int HGSFeedback::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    return instanceOrWarn(m_state.get(), "HGSFeedback::initReports") ? m_state->initReports(system) : 1;
}

int HGSFeedback::process(const pwr::SystemMetadata& system, const pv_driver_msg* message) {
    return instanceOrWarn(m_state.get(), "HGSFeedback::process") ? m_state->process(system, message) : 1;
}

int HGSFeedback::finalizeReports() {
    return instanceOrWarn(m_state.get(), "HGSFeedback::finalizeReports") ? m_state->finalizeReports() : 1;
}

// ---------------------------------------------------------------------------------------
// The message

pwr::InputMsg* makeFeedbackInputMsg(const std::string& name, int pluginId) {
    auto* message = new pwr::InputMsg(name, pluginId, 0, 10);
    for (const char* trigger : {"BEGIN", "POLL", "END"}) {
        message->addReadTrigger(trigger);
    }
    // The table is one for the whole processor: read on every CPU, each poll would bring as
    // many copies of it at one timestamp.
    message->setCPUString("ANY");
    return message;
}

// ---------------------------------------------------------------------------------------
// The state

HGSFeedbackState::~HGSFeedbackState() {
    delete container;
    for (pwr::DataElement* element : dataElements) {
        delete element;
    }
}

int HGSFeedbackState::initializeCollection(std::vector<pwr::InputMsg*>& messages,
                                           std::vector<pwr::Metadata*>& metadata, const std::string&,
                                           const pwr::OptionPairs& options,
                                           const pwr::SystemMetadata& system) {
    const uint16_t lastRow = largestRow(system);
    BitField classes;
    uint64_t interfacePointer = 0;
    uint64_t addressMask = 0;
    for (const auto& [key, value] : options) {
        HGS_LOG(PW_LOG_LEVEL_DEBUG, "DEBUG: key=%s, value=%s\n", key.c_str(), value.c_str());
        if (pwr::StringOps::contains(key, "HGS-PLUS-NUM-CLASSES")) {
            classes.set(key, value);
        } else if (pwr::StringOps::contains(key, "HW-FBK-INTERFACE-PTR")) {
            interfacePointer = pwr::stringToNumber<uint64_t>(value, false);
        } else if (pwr::StringOps::contains(key, "HW-FBK-PTR-PHYADDR")) {
            if (pwr::StringOps::contains(key, "MASK")) {
                addressMask = pwr::stringToNumber<uint64_t>(value, false);
            }
        } else {
            auto* record = new pwr::MetricMetadata(pluginId, 0);
            record->addValue(key, value);
            metadata.push_back(record);
        }
    }
    uint32_t eax = 0;
    uint32_t ecx = 0;
    uint32_t edx = 0;
    cpuidLeaf6(eax, ecx, edx, true);
    classCount = static_cast<uint32_t>(classes.of(ecx, 32));
    HGS_LOG(PW_LOG_LEVEL_INFO, "INFO:  Hardware Guided Scheduling Plus number of classes: %llu\n",
            static_cast<unsigned long long>(classCount));
    // No class leaves the table nothing to report, and a count of all ones for its field is no
    // count: the rows it would place are not the table's. Either is said as the cause, before any
    // row is read.
    if (classes.mask != 0 && (classCount == 0 || classCount == classes.mask)) {
        const unsigned lowBit = classes.startBit % 32;
        const unsigned highBit = lowBit + static_cast<unsigned>(std::bit_width(classes.mask)) - 1;
        HGS_LOG(PW_LOG_LEVEL_ERROR,
                "ERROR: hgs-feedback: CPUID leaf 6 gives %u feedback classes (ECX bits %u:%u)%s; the feature is not "
                "collected\n",
                static_cast<unsigned>(classCount), highBit, lowBit,
                classCount == 0 ? ": the feedback table holds no class to report"
                                : ", all ones for the field: no count of classes");
        return 1;
    }
    auto* record = new pwr::MetricMetadata(pluginId, 0);
    record->addValue("HGS-PLUS-NUM-CLASSES-VALUE", pwr::toString(classCount));
    metadata.push_back(record);
    const uint64_t address = interfacePointer & addressMask;
    HGS_LOG(PW_LOG_LEVEL_DEBUG, "DEBUG: HGS Feedback phyAddr: 0x%llx\n",
            static_cast<unsigned long long>(address));
    // A pointer whose address bits are all 0 or all 1 (a valid bit alone, a register that reads
    // all ones) locates no table: nothing is read at an offset from it.
    if (addressMask == 0 || !pwr::baseLocates(interfacePointer, addressMask)) {
        PW_ERROR("ERROR: %s\n",
                 pwr::baseLocatesNothingLine("hgs-feedback", "HW-FBK-INTERFACE-PTR (the feedback table pointer)",
                                             std::string(), true, interfacePointer, false,
                                             "the feature is not collected")
                     .c_str());
        return 1;
    }

    const uint64_t rowBytes = 2 * uint64_t{classCount};
    const uint64_t rowsHeld = feedbackRowsHeld(edx, rowBytes);
    if (rowBytes != 0 && lastRow >= rowsHeld) {
        // Its reads would run past the table, and past what one sample can carry: this
        // feature's set-up fails, and the other features of the run are collected.
        HGS_LOG(PW_LOG_LEVEL_ERROR,
                "ERROR: hgs-feedback: feedback row %u is past the %llu rows of %llu bytes that the table "
                "holds; the feature is not collected\n",
                static_cast<unsigned>(lastRow), static_cast<unsigned long long>(rowsHeld),
                static_cast<unsigned long long>(rowBytes));
        return 1;
    }
    pwr::InputMsg* message = makeFeedbackInputMsg("HGS-FEEDBACK", pluginId);
    const auto addRead = [message](uint64_t at, uint64_t size) {
        auto* operation = new MMIOOperation(at);
        operation->setSize(static_cast<uint32_t>(size));
        message->addOperation(operation);
    };
    addRead(address, 8);
    if (rowBytes == 4 || rowBytes == 8) {
        addRead(address + 8, rowBytes);
        for (uint64_t row = 0; row <= lastRow; ++row) {
            addRead(address + 8 + rowBytes * (row + 1), rowBytes);
        }
    } else {
        // Memory is read in 4- or 8-byte words: the class header and the rows are read as one
        // run of words, whose bytes lie in the payload as in the table. The last word may
        // reach 2 bytes past the last row, which the row bound leaves inside the table.
        const uint64_t span = rowBytes * (uint64_t{lastRow} + 2);
        uint64_t offset = 0;
        for (; offset + 8 <= span; offset += 8) {
            addRead(address + 8 + offset, 8);
        }
        if (offset < span) {
            addRead(address + 8 + offset, span - offset <= 4 ? 4 : 8);
        }
    }
    messages.push_back(message);
    return 0;
}

int HGSFeedbackState::processMetadata(const pwr::Metadata* metadata) {
    if (metadata != nullptr && metadata->getType() == pwr::Metadata::MSG_METADATA) {
        return 0;
    }
    if (metadata == nullptr || metadata->getType() != pwr::Metadata::METRIC_METADATA) {
        HGS_LOG(PW_LOG_LEVEL_WARNING, "WARNING: HGS Feedback given invalid metadata type!\n");
        return 1;
    }
    const auto& values = static_cast<const pwr::MetricMetadata*>(metadata)->getValues();
    if (values.empty()) {
        HGS_LOG(PW_LOG_LEVEL_WARNING, "WARNING: HGS Feedback given empty metric metadata!\n");
        return 1;
    }
    for (const auto& [key, value] : values) {
        HGS_LOG(PW_LOG_LEVEL_DEBUG, "DEBUG: HGS Feedback Process Metadata: key=%s, value=%s\n", key.c_str(),
                value.c_str());
        if (pwr::StringOps::contains(key, "HGS-PLUS-NUM-CLASSES-VALUE")) {
            const uint32_t count = pwr::stringToNumber<uint32_t>(value);
            // The processor gives the count in 8 bits; a larger one is no count of classes.
            if (count > kMaxClasses) {
                HGS_LOG(PW_LOG_LEVEL_WARNING, "WARNING: HGS Feedback: %u classes is more than %u; ignored\n",
                        static_cast<unsigned>(count), static_cast<unsigned>(kMaxClasses));
                return 1;
            }
            classCount = count;
        }
    }
    return 0;
}

int HGSFeedbackState::initReports(const pwr::SystemMetadata& system) {
    if (container != nullptr) {
        return 0;
    }
    container = new pwr::Metric("Hardware Guided Scheduling (HGS) Feedback ", pwr::Metric::SampledValue,
                                "HGS-FEEDBACK", pwr::getUpperCaseString("hgs-feedback"), system, nullptr);
    container->setEntityGroupInfo(pwr::FieldDescription("Logical Processor Hybrid Count HCNT", ""));
    container->setPreMetricTextInfo(
        "Note: Hybrid Count (HCNT) is a weight based value derived from logical core specific telemetry.\n"
        "A higher value indicates greater capability (either performance or energy efficiency).\n"
        "Low activity on Core4 for example may be due to being parked or ordered as less performant than "
        "Core0 - "
        "Core3.\n");
    std::vector<const pwr::TNode*> threads;
    system.getCPUTopology().getAllNodesOfType(threads, pwr::TOP_NODE_THREAD);
    for (const pwr::TNode* node : threads) {
        threadEntities[node->getID()] = pwr::EntityHandle::getCPUEntityHandle(node);
        highestThreadId = std::max(highestThreadId, node->getID());
    }
    const uint64_t size = 2 * (static_cast<uint64_t>(std::max(highestThreadId, 0)) + 2) * classCount;
    for (std::size_t i = size; i < dataElements.size(); ++i) {
        delete dataElements[i];
    }
    dataElements.resize(size, nullptr);
    const std::map<uint16_t, uint16_t>& mapping = system.getCPUTopology().getHGSMapping();
    for (const auto& [threadId, entity] : threadEntities) {
        const auto row = threadId >= 0 && threadId <= 0xFFFF ? mapping.find(static_cast<uint16_t>(threadId))
                                                             : mapping.end();
        if (row == mapping.end()) {
            HGS_LOG(PW_LOG_LEVEL_WARNING,
                    "WARNING: HGS Feedback: logical processor %d has no row in the feedback table; not "
                    "reported\n",
                    static_cast<int>(threadId));
            continue;
        }
        reportedThreads.push_back(ReportedThread{threadId, row->second});
        for (uint32_t k = 0; k < classCount; ++k) {
            for (uint32_t j = 0; j < 2; ++j) {
                pwr::DataDescriptorBuilder builder("CLASS " + pwr::toString(k) + " " + kCapabilityNames[j],
                                                   "");
                const pwr::DataDescriptor* descriptor = pwr::DataDescriptor::create(builder);
                const uint64_t index = j + 2 * (static_cast<uint64_t>(threadId) * classCount + k);
                delete dataElements[index];
                dataElements[index] = new pwr::DataElement(entity, descriptor);
            }
        }
    }
    return 0;
}

int HGSFeedbackState::process(const pwr::SystemMetadata&, const pv_driver_msg* message) {
    if (message == nullptr) {
        return 0;
    }
    if (message->tsc == resetTimestamp) {
        const uint8_t reason = resetReason;
        resetTimestamp = 0;
        resetReason = 5;
        if (reason == 1 || reason == 2) {
            return 0;
        }
    }
    const uint64_t length = message->payload != nullptr ? message->payload_len : 0;
    const uint64_t rowsAt = 8 + 2 * uint64_t{classCount};
    int result = 0;
    for (const ReportedThread& thread : reportedThreads) {
        // A row whose every byte reads all ones was not read (the table, or this row of it,
        // did not answer): the thread's sample is left out, its time not measured. The row is
        // read whole in each sample: only this sample's interval is lost, and the thread's next
        // sample measures its own.
        const uint64_t rowAt = rowsAt + 2 * uint64_t{thread.row} * classCount;
        const uint64_t rowBytes = 2 * uint64_t{classCount};
        if (rowAt + rowBytes <= length &&
            std::all_of(message->payload + rowAt, message->payload + rowAt + rowBytes,
                        [](uint8_t byte) { return byte == UINT8_MAX; })) {
            unreadRows.say(thread.row, [&] { return "feedback table row " + std::to_string(thread.row); });
            const uint64_t first = 2 * static_cast<uint64_t>(thread.threadId) * classCount;
            for (uint64_t i = first; container != nullptr && i < first + rowBytes && i < dataElements.size(); ++i) {
                pwr::DataElement* element = dataElements[i];
                if (element != nullptr) {
                    container->setBaseline(message->tsc, *element);
                }
            }
            continue;
        }
        for (uint32_t k = 0; k < classCount; ++k) {
            const uint64_t pair = rowsAt + 2 * (uint64_t{thread.row} * classCount + k);
            if (pair + 2 > length) {
                HGS_LOG(PW_LOG_LEVEL_WARNING,
                        "WARNING: HGS Feedback sample at TSC %llu holds %llu bytes, too few for row %u; its "
                        "values "
                        "are not reported\n",
                        static_cast<unsigned long long>(message->tsc),
                        static_cast<unsigned long long>(length), static_cast<unsigned>(thread.row));
                result = 1;
                break;
            }
            for (uint32_t j = 0; j < 2; ++j) {
                pwr::DataElement* element =
                    dataElements[j + 2 * (static_cast<uint64_t>(thread.threadId) * classCount + k)];
                if (element == nullptr) {
                    continue;
                }
                // EE in the pair's first byte, PERF in its second.
                const uint64_t value = message->payload[pair + (j == 0 ? 1 : 0)];
                if (element->setValue(value) != 0) {
                    HGS_LOG(PW_LOG_LEVEL_WARNING,
                            "WARNING: HGS Feedback metric plugin couldn't set value for Data Element at TSC "
                            "%llu!\n",
                            static_cast<unsigned long long>(message->tsc));
                    return 1;
                }
                if (container->setData(message->tsc, *element, 0) != 0) {
                    HGS_LOG(
                        PW_LOG_LEVEL_WARNING,
                        "WARNING: HGS Feedback metric plugin couldn't set data for container at TSC %llu!\n",
                        static_cast<unsigned long long>(message->tsc));
                    return 1;
                }
            }
        }
    }
    return result;
}

int HGSFeedbackState::finalizeReports() {
    if (container == nullptr || container->isEmpty()) {
        return 0;
    }
    if (container->finalize() != 0) {
        HGS_LOG(PW_LOG_LEVEL_WARNING, "WARNING: HGS Feedback metric plugin couldn't finalize Container!\n");
        return 1;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------
// The requirement

bool HGSFeedbackValidRequirement::isPluginRequirementSatisfied_i(const pwr::SystemMetadata&,
                                                                 const pwr::OptionPairs& values) const {
    BitField supported;
    BitField enabled;
    BitField valid;
    for (const auto& [key, value] : values) {
        if (pwr::StringOps::contains(key, "HGS-PLUS-SUPPORTED")) {
            supported.set(key, value);
        } else if (pwr::StringOps::contains(key, "HW-FBK-HGSPLUS-ENABLE")) {
            enabled.set(key, value);
        } else if (pwr::StringOps::contains(key, "HW-FBK-PTR-VALID")) {
            valid.set(key, value);
        }
    }
    // The registers are read for the requirement: one that gave no reading (it cannot be read,
    // or read all ones and so was dropped) tells neither way, and the feature is not collected
    // for it, said naming the register, never for a reason that a value not read would give.
    uint64_t configuration = 0;
    uint64_t interfacePointer = 0;
    const struct {
        const char* name;
        const char* what;
        uint64_t* value;
    } registers[] = {{"HW-FBK-CONFIG", "the feedback configuration register", &configuration},
                     {"HW-FBK-INTERFACE-PTR", "the feedback interface pointer register", &interfacePointer}};
    uint32_t eax = 0;
    uint32_t ecx = 0;
    uint32_t edx = 0;
    cpuidLeaf6(eax, ecx, edx, false);
    if (supported.of(eax, 32) == 0) {
        giveNote("NOTE: Hardware Guided Scheduling Plus (HGS+) is not supported.");
        return false;
    }
    for (const auto& reg : registers) {
        if (!pwr::findSetUpReading(values, reg.name).allOnesIsNoReading(64).get(*reg.value)) {
            // Named with how its read failed where the read says so (the register, and access
            // denied or all ones).
            const std::string reason = pwr::UnreadRequirementValues::reasonOf(reg.name);
            HGS_LOG(PW_LOG_LEVEL_WARNING, "WARNING: hgs-feedback: %s (%s) gave no reading (%s); the feature is not collected\n",
                    reg.what, reg.name, reason.empty() ? "it cannot be read or reads all ones" : reason.c_str());
            return false;
        }
    }
    if (enabled.of(configuration, 64) == 0) {
        giveNote("NOTE: Hardware Guided Scheduling Plus (HGS+) is not enabled.");
        return false;
    }
    if (valid.of(interfacePointer, 64) == 0) {
        HGS_LOG(PW_LOG_LEVEL_WARNING,
                "WARNING: Hardware Guided Scheduling inferface pointer is not valid.\n");
        return false;
    }
    return true;
}
