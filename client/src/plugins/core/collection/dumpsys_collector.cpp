/*
 * Turns the DUMPSYS operations of an input message into one element and files it under the
 * message's trigger bits through the base class. Beginning and ending a collection only mark the
 * times on the shared frame. Polling and immediate reads do nothing and report success.
 */
#include "plugins/core/collection/dumpsys_collector.h"

#include <algorithm>

#include "config/input_msg.h"
#include "framework/plugin_capability.h"
#include "runtime/logging.h"

namespace {
constexpr const char* kDumpsysCollectorUUID = "a77fc8d0-4d66-11e4-916c-0800200c9a87";
constexpr const char* kDumpsysCollectorSectionName = "PVDumpsysCollector_tmp";
}  // namespace

PVDumpsysCollector::PVDumpsysCollector()
    : TriggeredSectionCollector(kDumpsysCollectorUUID, {kDumpsysCollectorSectionName, "dumpsys", "INFO: Cleared dumpsys ElemMap !\n",
                                        "INFO: Written all dumpsys output to the Result !\n"}) {
    addCapability(new pwr::PluginCapability("DUMPSYS", "Allow Pavrit to perform DUMPSYS reads", true));
    addOperation(new DUMPSYSOperation());
}

void PVDumpsysCollector::addMessage(const pwr::InputMsg* message) {
    PW_DEBUG("DEBUG: PVUDumpsysCollector ADDING MSG name = %s\n", message->getName().c_str());
    MessageElement element;
    if (!startElement(message, element)) {
        return;
    }
    const uint8_t mask = pwr::getTriggerMask(message->getTriggers());
    for (const pwr::Operation* operation : message->getOperations()) {
        const auto* dumpsys = dynamic_cast<const DUMPSYSOperation*>(operation);
        // An operation of another type is passed over without rejecting the message, so a message
        // with no DUMPSYS operation is still filed, with an empty command list.
        if (dumpsys == nullptr) {
            continue;
        }
        // The comparison is exact and case-sensitive: "power" passes, "Power" does not.
        const bool allowed = std::find(m_allowedDumpsysCommands.begin(), m_allowedDumpsysCommands.end(),
                                       dumpsys->getCommand()) != m_allowedDumpsysCommands.end();
        if (!allowed) {
            PW_LOG_STREAM(PW_LOG_LEVEL_ERROR)
                << "FATAL: Dumpsys Command Provided in PavritConfig.txt file is not valid "
                << message->getName() << std::endl;
            // One refused command drops the whole message. The element is local and is filed only
            // after the loop, so commands accepted before it go too: "power" followed by an
            // unlisted command registers neither.
            return;
        }
        element.commands.push_back(dumpsys->getCommand());
    }
    SectionCollectorFrame::logTriggerMask("Dumpsys read triggers = ", "Dumpsys read bit ", mask);
    fileUnderTriggers(element, mask);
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

int PVDumpsysCollector::endCollection() {
    PW_INFO("INFO: Entering stopCollection dumpsys !\n");
    m_frame.markStop();
    return 0;
}

int PVDumpsysCollector::doImmediateRead(pwr::Operation*, const std::string&) {
    return 0;
}
