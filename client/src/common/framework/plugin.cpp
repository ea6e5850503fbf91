#include "framework/plugin.h"

#include <algorithm>

#include "config/input_msg.h"
#include "config/operation.h"
#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "framework/plugin_capability.h"
#include "framework/plugin_environment.h"
#include "runtime/logging.h"

// Plugin

Plugin::Plugin(const std::string& uuid) : m_uuid(uuid) {}

Plugin::~Plugin() {
    for (pwr::PluginCapability* capability : m_capabilities) {
        delete capability;
    }
}

void Plugin::getVersion(std::vector<std::pair<std::string, std::string>>&) {}

void Plugin::handleBroadcastOption(const std::string&) {}

Plugin::ResetReturnCode Plugin::reset(ResetReason, uint64_t, const pwr::SystemMetadata&) {
    return 1;
}

void Plugin::addCapability(pwr::PluginCapability* capability) {
    m_capabilities.push_back(capability);
    capability->setOwner(this);
}

void Plugin::notifyCommandlineParamsSet_i() {}

void Plugin::setCommandlineParams(const std::string& params) {
    if (&params != &m_commandlineParams) {
        m_commandlineParams = params;
    }
    notifyCommandlineParamsSet_i();
}

void Plugin::getCapabilitiesFor(std::vector<pwr::PluginCapability*>& out, const std::string& switchName,
                                const pwr::SystemMetadata& system, const pwr::OptionPairs& options) const {
    for (pwr::PluginCapability* capability : m_capabilities) {
        if (!switchName.empty() && !capability->equals(switchName)) {
            continue;
        }
        if (capability->isCapabilitySuitableFor(system, options) != pwr::PLUGIN_REQUIREMENT_NOT_SUITABLE) {
            PW_INFO("INFO: %s is reporting a suitable capability for %s!\n", m_uuid.c_str(),
                    switchName.c_str());
            out.push_back(capability);
        }
    }
}

void Plugin::getCapabilitiesFor(std::vector<pwr::PluginCapability*>& out, const std::string& switchName,
                                const pwr::SystemMetadata& system) const {
    getCapabilitiesFor(out, switchName, system, pwr::OptionPairs());
}

void Plugin::getAllCapabilities(std::vector<pwr::PluginCapability*>& out,
                                const pwr::SystemMetadata& system) const {
    getCapabilitiesFor(out, "", system);
}

void Plugin::getAllCapabilities(std::vector<pwr::PluginCapability*>& out,
                                const std::string& switchName) const {
    for (pwr::PluginCapability* capability : m_capabilities) {
        if (switchName.empty() || capability->equals(switchName)) {
            out.push_back(capability);
        }
    }
}

void Plugin::getAllCapabilities(std::vector<pwr::PluginCapability*>& out) const {
    getAllCapabilities(out, "");
}

// MetricPlugin

namespace {

// The reason handed to reset for the system state that the reset detection recorded.
Plugin::ResetReason resetReasonForState(uint64_t state) {
    switch (state) {
        case 1:
            return Plugin::RESET_FROM_STATE_1;
        case 4:
            return Plugin::RESET_FROM_STATE_4;
        case 5:
            return Plugin::RESET_FROM_STATE_5;
        default:
            return Plugin::RESET_FROM_OTHER_STATE;
    }
}

const char* metadataTypeName(int type) {
    switch (type) {
        case pwr::Metadata::MSG_METADATA:
            return "MSG";
        case pwr::Metadata::METRIC_METADATA:
            return "METRIC";
        case pwr::Metadata::SYSTEM_METADATA:
            return "SYSTEM";
        default:
            return "";
    }
}

}  // namespace

MetricPlugin::MetricPlugin(const std::string& uuid) : Plugin(uuid) {}

// The reset contract, which every metric plug-in keeps:
//
// What a plug-in gets. A reset is a sleep or hibernation (a system state event) that
// lies between two messages of one kind (plug-in id, metric id, message id). The metric
// engine marks the first timestamp of each kind after it, and every message of that kind
// stamped with that timestamp carries the reset: the samples of all CPUs of one poll
// share their kind and timestamp, so one sleep gives `reset` once per message of each
// kind at that kind's first instant after it, always just before the message itself
// reaches `process`. One reset of a kind is therefore one (kind, timestamp) pair that
// may come several times in a row, and the plug-in's kinds may each come at an instant
// of their own. A kind's first message of the run never carries a reset. Messages taken
// while the machine sleeps carry the sleep (state 4 or 5); but the collector cannot run
// while it sleeps, so a stop within a sleep is taken on the wake: when a sleep is still
// open at the stop, the last message of each kind within it carries a resume (state 1),
// as the first message after a resume does, so that the time up to the stop goes to
// "Unknown" instead of being lost.
//
// What it may do. Return 0 to have the message processed as any other (the containers
// take an element whose interval holds the sleep as a new baseline, that interval being
// "Unknown"), or non-zero (the default) to consume it: nothing of it counts, but it is still
// processed, as a new baseline only, so that the plug-in's previous values are this
// sample's and the interval after it is measured. While a consumed message is processed the
// environment's unread hole lies just before it: every container takes every element of it
// as a new baseline, the time since each entity's last sample not measured, and a plug-in
// that keeps counts or totals of its own (outside its containers) counts nothing of a
// sample while the hole is open (PluginEnvironment::getUnreadHole). It may mark its nodes
// or entities as "after reset", once per node or entity per reset: a repeated call for
// the same kind and timestamp re-arms nothing that a message of that instant already
// used (pwr::ResetInstants tells the first call of a reset from its repeats).
//
// What it may not do. A reset adds no value to any statistic: no entity gets a value the
// machine did not give that entity, and a sample at a reset counts with no duration for
// its own entity only. A plug-in that keeps counts or totals of its own gives nothing of an
// interval that holds a sleep to them (PluginEnvironment::getTicksAsleep), whatever its
// reset returned. A message that stands alone (an event, a call, a state change stamped
// with its own time) has nothing to re-base and is never consumed: a plug-in of such
// messages returns 0.
MetricPlugin::ProcessMessageCode MetricPlugin::processMessageAfterResets(const pwr::SystemMetadata& system,
                                                                         const pv_driver_msg* message) {
    if (message != nullptr && g_pluginEnvironment != nullptr) {
        const uint64_t state = g_pluginEnvironment->isSystemReset(message->plugin_id, message->metric_id,
                                                                  message->msg_id, message->tsc);
        if (state != 0) {
            PW_INFO("INFO: %llu is a reset TSC (%llu)!\n", static_cast<unsigned long long>(message->tsc),
                    static_cast<unsigned long long>(state));
            if (reset(resetReasonForState(state), message->tsc, system) != 0) {
                processAsBaseline(system, message);
                return PROCESS_MESSAGE_CONSUMED_BY_RESET;
            }
        }
    }
    return process(system, message) != 0 ? PROCESS_MESSAGE_FAILED : PROCESS_MESSAGE_DONE;
}

MetricPlugin::ProcessMessageCode MetricPlugin::processMessageChecked(const pwr::SystemMetadata& system,
                                                                     const pv_driver_msg* message) {
    pwr::SampleReadings& readings = g_pluginEnvironment->getSampleReadings();
    if (readings.check(*message) != pwr::SampleReadings::Verdict::kRead) {
        return PROCESS_MESSAGE_LEFT_OUT;
    }
    if (readings.anyHoleOpen()) {
        return processMessageWithHolesOpen(system, message);
    }
    if (g_pluginEnvironment->isSystemReset(message->plugin_id, message->metric_id, message->msg_id, message->tsc) !=
        0) {
        return processMessageAfterResets(system, message);
    }
    return process(system, message) != 0 ? PROCESS_MESSAGE_FAILED : PROCESS_MESSAGE_DONE;
}

MetricPlugin::ProcessMessageCode MetricPlugin::processMessageWithHolesOpen(const pwr::SystemMetadata& system,
                                                                           const pv_driver_msg* message) {
    if (const uint64_t hole = g_pluginEnvironment->getSampleReadings().takeHole(*message); hole != 0) {
        return processMessageAfterHole(system, message, hole);
    }
    return processMessageRead(system, message);
}

void MetricPlugin::processAsBaseline(const pwr::SystemMetadata& system, const pv_driver_msg* message) {
    // The time since each entity's last sample, up to just before this one, was not measured:
    // the containers take what the plug-in gives them as new baselines only.
    PluginEnvironment* const environment = g_pluginEnvironment;
    const uint64_t hole = environment->getUnreadHole();
    environment->setUnreadHole(std::max(hole, message->tsc != 0 ? message->tsc - 1 : 0));
    process(system, message);
    environment->setUnreadHole(hole);
}

MetricPlugin::ProcessMessageCode MetricPlugin::processMessageAfterHole(const pwr::SystemMetadata& system,
                                                                       const pv_driver_msg* message, uint64_t hole) {
    g_pluginEnvironment->setUnreadHole(hole);
    const ProcessMessageCode code = processMessageRead(system, message);
    g_pluginEnvironment->setUnreadHole(0);
    return code;
}

int MetricPlugin::processMetadata(const pwr::Metadata* metadata) {
    const int type = metadata != nullptr ? static_cast<int>(metadata->getType()) : -1;
    PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG) << "Metric plugin " << getSID() << " received a metadata msg of type "
                                      << metadataTypeName(type) << std::endl;
    if (type == pwr::Metadata::MSG_METADATA) {
        const auto* message = static_cast<const pwr::MsgMetadata*>(metadata);
        for (const pwr::OperationMetadata* operation : message->getMetaValues()) {
            if (operation != nullptr) {
                PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG) << "\tValue: " << *operation << std::endl;
            }
        }
        return 0;
    }
    if (type == pwr::Metadata::METRIC_METADATA) {
        const auto* metric = static_cast<const pwr::MetricMetadata*>(metadata);
        for (const auto& [key, value] : metric->getValues()) {
            PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG) << "\tValue: " << key << "=" << value << std::endl;
        }
        return 0;
    }
    PW_WARNING("WARNING: ERROR: unsupported metadata type %d received in metric plugin %d!\n", type,
               getSID());
    return -1;
}

int MetricPlugin::initializeCollection(std::vector<pwr::InputMsg*>&, std::vector<pwr::Metadata*>&,
                                       const std::string&, const pwr::OptionPairs& options,
                                       const pwr::SystemMetadata&) {
    for (const auto& [key, value] : options) {
        PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG) << "INIT collection: " << key << " :=> " << value << std::endl;
    }
    return 0;
}

PVDynamicHelpType MetricPlugin::getDynamicHelpDisplayType(const std::string& featureName,
                                                          const pwr::OptionPairs& options,
                                                          const pwr::SystemMetadata& system) {
    // Only the result counts. What the set-up appended belongs to the caller, as in a
    // collection, and is freed with the lists; its FINI messages run first, since they put
    // back what the set-up changed (registers) and no collection will run them.
    std::vector<pwr::InputMsg*> messages;
    std::vector<pwr::Metadata*> metadata;
    const int status = initializeCollection(messages, metadata, featureName, options, system);
    const bool noMessages = messages.empty();
    for (pwr::InputMsg* message : messages) {
        if (message != nullptr && message->getTriggers().count("FINI") != 0) {
            pwr::InputMsg::Results values;
            if (message->execute(values) != 0) {
                PW_WARNING("WARNING: couldn't finalize message %s\n", message->getName().c_str());
            }
        }
        delete message;
    }
    for (pwr::Metadata* record : metadata) {
        delete record;
    }
    if (status != 0) {
        return PV_DYNAMIC_HELP_ERROR;
    }
    return noMessages ? PV_DYNAMIC_HELP_NO_MESSAGES : PV_DYNAMIC_HELP_SHOW;
}

int MetricPlugin::finalizeCollection(const std::string& featureName, const pwr::OptionPairs& options,
                                     const pwr::SystemMetadata&) {
    PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG) << "FINI collection for " << featureName << std::endl;
    for (const auto& [key, value] : options) {
        PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG) << key << " :=> " << value << std::endl;
    }
    return 0;
}

void MetricPlugin::getOrgMsgTag(const pv_driver_msg*, std::string&) const {}

void MetricPlugin::getOrgMsgPayload(const pv_driver_msg*, std::string&) const {}

void MetricPlugin::beginRun_i(pwr::RunPhase) {}

// CollectionData

void CollectionData::init_i(uint64_t startTimestamp, uint64_t stopTimestamp, uint64_t startTimeval,
                            uint64_t stopTimeval, uint64_t samplesProduced, uint64_t samplesDropped,
                            const std::string& clockUUID, const std::string& resultFile) {
    m_startTimestamp = startTimestamp;
    m_stopTimestamp = stopTimestamp;
    m_startTimeval = startTimeval;
    m_stopTimeval = stopTimeval;
    m_samplesProduced = samplesProduced;
    m_samplesDropped = samplesDropped;
    m_clockUUID = clockUUID;
    m_resultFile = resultFile;
}

// CollectorPlugin

CollectorPlugin::CollectorPlugin(const std::string& uuid) : Plugin(uuid) {}

CollectorPlugin::~CollectorPlugin() {
    for (auto it = m_operations.rbegin(); it != m_operations.rend(); ++it) {
        delete *it;
    }
}

int CollectorPlugin::continuousCollectionTick() {
    return 1;
}

bool CollectorPlugin::getContinuousResult(pwr::PVBuffer&, CollectionData&) {
    return false;
}

bool CollectorPlugin::canCollectMessage(const pwr::InputMsg*) {
    return true;
}

int CollectorPlugin::doImmediateRead(pwr::Operation*, const pwr::EntityHandle*) {
    return -1;
}

int CollectorPlugin::doImmediateRead(pwr::Operation*, const std::string&) {
    return -1;
}

int CollectorPlugin::doImmediateWrite(const pwr::InputMsg*) {
    return -1;
}

int CollectorPlugin::doImmediateWrite(pwr::Operation*, const std::string&) {
    return -1;
}

bool CollectorPlugin::doesSupportLowOverhead() const {
    return false;
}
