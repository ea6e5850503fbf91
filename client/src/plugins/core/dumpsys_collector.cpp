/*
 * Sorts configured messages into per-trigger lists and brackets one collection between two pairs
 * of timestamps. configureCollector rebuilds the lists through addMessage and opens the temporary
 * section when at least one list got an entry. beginCollection and endCollection then stamp the
 * shared time fields, and finalizeCollector finishes the section and hands the times and its path
 * out through its argument. The calls must come in that order, because finalizing reads whatever
 * the time fields hold.
 */
#include "plugins/core/dumpsys_collector.h"

#include <algorithm>
#include <cerrno>

#include "config/input_msg.h"
#include "framework/plugin_capability.h"
#include "plugins/core/section_descriptor.h"
#include "plugins/core/wall_clock.h"
#include "runtime/clock_source.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"

namespace {
constexpr const char* kUUID = "a77fc8d0-4d66-11e4-916c-0800200c9a87";
constexpr const char* kSectionName = "PVDumpsysCollector_tmp";
constexpr std::size_t kErrorTextBytes = 256;
}  // namespace

DUMPSYSOperation::DUMPSYSOperation() : pwr::Operation("DUMPSYS") {
    addCategory("CMD");
}

// Keys match exactly, and a later CMD replaces the earlier one. The text is stored unchecked;
// addMessage compares it with the allowed commands.
int DUMPSYSOperation::set(const std::string& key, const std::string& value) {
    if (key != "CMD") {
        return 1;
    }
    m_command = value;
    return 0;
}

// Allocates a new object per call and keeps no pointer to it, so the receiver has to free it.
pwr::OperationMetadata* DUMPSYSOperation::getOperationMetadata() const {
    return new DUMPSYSOperationMetadata(m_command);
}

PVDumpsysCollector::PVDumpsysCollector() : CollectorPlugin(kUUID) {
    addCapability(new pwr::PluginCapability("DUMPSYS", "Allow Pavrit to perform DUMPSYS reads", true));
    addOperation(new DUMPSYSOperation());
}

void PVDumpsysCollector::addMessage(const pwr::InputMsg* message) {
    PW_DEBUG("DEBUG: PVUDumpsysCollector ADDING MSG name = %s\n", message->getName().c_str());
    if (std::find(m_messageNames.begin(), m_messageNames.end(), message->getName()) != m_messageNames.end()) {
        PW_LOG_STREAM(PW_LOG_LEVEL_ERROR) << "ERROR: adding multiple messages with the same name ("
                                          << message->getName() << ")?!" << std::endl;
        return;
    }
    // The name is taken before the commands are looked at, so a message refused further down still
    // blocks a later one of the same name.
    m_messageNames.push_back(message->getName());
    const uint8_t mask = pwr::getTriggerMask(message->getTriggers());
    MessageElement element;
    // The casts keep the low 8 bits, so ids must lie within 0 to 255 to come through unchanged.
    element.message.plugin_id = static_cast<uint8_t>(message->getPluginID());
    element.message.metric_id = static_cast<uint8_t>(message->getMetricID());
    element.message.msg_id = static_cast<uint8_t>(message->getMsgID());
    for (const pwr::Operation* operation : message->getOperations()) {
        const auto* dumpsys = dynamic_cast<const DUMPSYSOperation*>(operation);
        if (dumpsys == nullptr) {
            continue;
        }
        const bool allowed = std::find(m_allowedDumpsysCommands.begin(), m_allowedDumpsysCommands.end(),
                                       dumpsys->getCommand()) != m_allowedDumpsysCommands.end();
        // One command off the list drops the whole message, with the commands accepted before it:
        // the element is local and reaches the trigger lists only after this loop.
        if (!allowed) {
            PW_LOG_STREAM(PW_LOG_LEVEL_ERROR)
                << "FATAL: Dumpsys Command Provided in PavritConfig.txt file is not valid "
                << message->getName() << std::endl;
            return;
        }
        element.commands.push_back(dumpsys->getCommand());
    }
    PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG) << "Dumpsys read triggers = " << static_cast<int>(mask) << std::endl;
    for (int kind = 0; kind < kTriggerKinds; ++kind) {
        PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG) << "i = " << kind << ", MASK = " << (1 << kind) << std::endl;
        // Mask 5 (binary 101) puts a copy of the element under kinds 0 and 2. Mask 0 registers
        // nothing, and configureCollector then sees an empty map.
        if ((mask & (1u << kind)) != 0) {
            PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG) << "Dumpsys read bit " << kind << " is SET!" << std::endl;
            m_triggerElements[kind].push_back(element);
        }
    }
}

int PVDumpsysCollector::configureCollector(const std::vector<pwr::InputMsg*>& messages,
                                           const pwr::SystemMetadata&, std::vector<pwr::Metadata*>&,
                                           const std::string& workingDirectory, const std::string&, bool,
                                           const std::vector<pwr::PVClockSource*>&, const DryRunMap&,
                                           uint32_t) {
    m_messageNames.clear();
    m_triggerElements.clear();
    for (const pwr::InputMsg* message : messages) {
        if (message == nullptr) {
            // A null pointer ends the list.
            break;
        }
        addMessage(message);
    }
    if (m_triggerElements.empty()) {
        return 0;
    }
    // open() gives 0 on success, which turns into 1 here because 0 already means that nothing was
    // registered.
    return m_section.open(workingDirectory, kSectionName) == 0 ? 1 : -1;
}

int PVDumpsysCollector::beginCollection() {
    PW_INFO("INFO: Entering startCollection dumpsys !\n");
    // Both clocks are read one after the other so that they name the same moment.
    m_startTimestamp = pwr::getPVATimestamp();
    m_startTimeNs = getWallClockNanoseconds();
    return 0;
}

int PVDumpsysCollector::pollCollection() {
    PW_INFO("INFO: Entering pollCollection dumpsys !\n");
    return 0;
}

int PVDumpsysCollector::endCollection() {
    PW_INFO("INFO: Entering stopCollection dumpsys !\n");
    m_stopTimestamp = pwr::getPVATimestamp();
    m_stopTimeNs = getWallClockNanoseconds();
    return 0;
}

int PVDumpsysCollector::finalizeCollector(CollectionData& data) {
    data.reset();
    m_triggerElements.clear();
    PW_INFO("INFO: Cleared dumpsys ElemMap !\n");
    if (m_section.isOpen()) {
        const int result = m_section.finish(SortedPerCpu, pwr::getPVAClockUUID());
        if (result != 0) {
            // errno is saved first, because the calls below may change it.
            const int errnum = errno;
            char text[kErrorTextBytes];
            pwr::pw_strerror(errnum, text, sizeof(text));
            if (result == 1) {
                PW_WARNING(
                    "WARNING: Error seeking back to head of tmp dumpsys collection section: errnum=%d: %s\n",
                    errnum, text);
            } else {
                PW_WARNING(
                    "WARNING: Error writing collection descriptor to tmp dumpsys collection section: "
                    "errnum=%d: "
                    "%s\n",
                    errnum, text);
            }
            // data was reset above and stays so here, so the caller gets no path to a discarded
            // section.
            m_section.discard();
            return 1;
        }
        PW_INFO("INFO: Written all dumpsys output to the Result !\n");
    }
    data = CollectionData(m_startTimestamp, m_stopTimestamp, m_startTimeNs, m_stopTimeNs, 0, 0,
                          pwr::getPVAClockUUID(), m_section.path());
    return 0;
}

int PVDumpsysCollector::doImmediateRead(const pwr::InputMsg*,
                                        std::vector<std::pair<std::string, std::string>>&) {
    return 0;
}

int PVDumpsysCollector::doImmediateRead(pwr::Operation*, const std::string&) {
    return 0;
}
