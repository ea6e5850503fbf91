#include "plugins/core/collection/dumpsys_collector.h"

#include <algorithm>
#include <cerrno>

#include "config/input_msg.h"
#include "framework/plugin_capability.h"
#include "framework/system_metadata.h"
#include "plugins/core/collection/section_descriptor.h"
#include "plugins/core/collection/wall_clock.h"
#include "runtime/clock_source.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"

namespace {
constexpr const char* kUUID = "a77fc8d0-4d66-11e4-916c-0800200c9a87";
constexpr const char* kSectionName = "PVDumpsysCollector_tmp";
}  // namespace

pwr::OperationMetadata* DUMPSYSOperation::getOperationMetadata() const {
    return new DUMPSYSOperationMetadata(value());
}

PVDumpsysCollector::PVDumpsysCollector() : CollectorPlugin(kUUID) {
    addCapability(new pwr::PluginCapability("DUMPSYS", "Allow Pavrit to perform DUMPSYS reads", true));
    addOperation(new DUMPSYSOperation());
}

void PVDumpsysCollector::addMessage(const pwr::InputMsg* message) {
    PW_DEBUG("DEBUG: PVUDumpsysCollector ADDING MSG name = %s\n", message->getName().c_str());
    if (!m_frame.takeMessageName(message)) {
        return;
    }
    const uint8_t mask = pwr::getTriggerMask(message->getTriggers());
    MessageElement element;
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
        if (!allowed) {
            PW_LOG_STREAM(PW_LOG_LEVEL_ERROR)
                << "FATAL: Dumpsys Command Provided in PavritConfig.txt file is not valid "
                << message->getName() << std::endl;
            return;
        }
        element.commands.push_back(dumpsys->getCommand());
    }
    SectionCollectorFrame::logTriggerMask("Dumpsys read triggers = ", "Dumpsys read bit ", mask);
    for (int kind = 0; kind < kTriggerKinds; ++kind) {
        if ((mask & (1u << kind)) != 0) {
            m_triggerElements[kind].push_back(element);
        }
    }
}

int PVDumpsysCollector::configureCollector(const std::vector<pwr::InputMsg*>& messages,
                                           const pwr::SystemMetadata& system, std::vector<pwr::Metadata*>&,
                                           const std::string& workingDirectory, const std::string&, bool,
                                           const std::vector<pwr::PVClockSource*>&, const DryRunMap& dryRun,
                                           uint32_t) {
    m_frame.clearMessageNames();
    m_triggerElements.clear();
    // A dry run lists what the hardware collectors would read: this collector takes no part.
    if (!dryRun.empty()) {
        return 0;
    }
    for (const pwr::InputMsg* message : messages) {
        if (message == nullptr) {
            break;
        }
        addMessage(message);
    }
    if (m_triggerElements.empty()) {
        return 0;
    }
    return m_frame.open(workingDirectory, kSectionName, system.continuousQuantum != 0) == 0 ? 1 : -1;
}

int PVDumpsysCollector::beginCollection() {
    PW_INFO("INFO: Entering startCollection dumpsys !\n");
    m_frame.markStart();
    return 0;
}

int PVDumpsysCollector::pollCollection() {
    PW_INFO("INFO: Entering pollCollection dumpsys !\n");
    return 0;
}

int PVDumpsysCollector::continuousCollectionTick() {
    const int result = pollCollection();
    m_frame.markTick();
    return result;
}

bool PVDumpsysCollector::getContinuousResult(pwr::PVBuffer& buffer, CollectionData& data) {
    return m_frame.handOver(buffer, data);
}

int PVDumpsysCollector::endCollection() {
    PW_INFO("INFO: Entering stopCollection dumpsys !\n");
    m_frame.markStop();
    return 0;
}

int PVDumpsysCollector::finalizeCollector(CollectionData& data) {
    m_triggerElements.clear();
    PW_INFO("INFO: Cleared dumpsys ElemMap !\n");
    const bool written = m_frame.section().isOpen();
    if (!m_frame.finish(data, "dumpsys")) {
        return 1;
    }
    if (written) {
        PW_INFO("INFO: Written all dumpsys output to the Result !\n");
    }
    return 0;
}

int PVDumpsysCollector::doImmediateRead(const pwr::InputMsg*,
                                        std::vector<std::pair<std::string, std::string>>&) {
    return 0;
}

int PVDumpsysCollector::doImmediateRead(pwr::Operation*, const std::string&) {
    return 0;
}
