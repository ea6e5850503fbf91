/*
 * Builds one decoder per message id from the message records of the collection, then hands each
 * sample to the decoder stored under its id. The message records must be processed before the
 * reports are initialised, because that step sets up the decoders present at that moment. A reset
 * does not touch the decoders when it arrives: it is held in the pending reset and passed on with
 * a later sample. The decoders do the arithmetic and own their metrics' handling, so this code
 * deals with feature refusal, naming and routing.
 */
#include "plugins/core/platform_controller/flexible_telemetry.h"

#include "framework/metadata.h"
#include "framework/plugin_capability.h"
#include "framework/plugin_environment.h"
#include "framework/requested_features.h"
#include "framework/system_metadata.h"
#include "plugins/core/collection/descriptor_builders.h"
#include "runtime/logging.h"
#include "runtime/tokenizer.h"

namespace {

constexpr const char* kNoEdram = "WARNING: EDRAM is not present on this system";
constexpr const char* kConflict =
    "Unable to collect vr-pwr-state, edram-state, comp-max-temp, or cpu-pkgc-dbg together due to HW limitation.";

}  // namespace

std::unique_ptr<FlexTelem> flexTelemFactory(int messageId, const std::vector<std::string>& counterNames) {
    // Integer division rounds the id down to a multiple of 20, so 27 gives 27 / 20 * 20 = 20 and
    // selects the temperature decoder, and 45 gives 40.
    switch (messageId / 20 * 20) {
        case 0:
            return std::make_unique<ResidencyFlexTelem>(counterNames);
        case 20:
            return std::make_unique<ThermalFlexTelem>(counterNames);
        case 40:
            return std::make_unique<VRPSFlexTelem>(counterNames);
        default:
            PW_DEBUG("DEBUG: Inside %s, unable to recognize MSGID = %d.\n", "FlexibleTelemetry::flexTelemFactory",
                     messageId);
            return nullptr;
    }
}

FlexibleTelemetry::FlexibleTelemetry()
    : MetricPlugin("d8131092-0176-4746-9faf-de53e56fc88e"),
      m_exclusiveNames{"edram-state", "comp-max-temp", "vr-pwr-state", "cpu-pkgc-dbg", "sys"} {
    // The decoders keep track of unread counters one by one, so a message with a single all-ones
    // counter can still feed the others.
    setTakesUnreadWords();
    addCapability(new pwr::MetricPluginCapability(
        "edram-state", "EDRAM active residency and max-temperature statistics", "EDRAM-STATE", 0));
    addCapability(new pwr::MetricPluginCapability("comp-max-temp", "System components' max temperature statistics",
                                                  "COMP-MAX-TEMP", 0));
    addCapability(
        new pwr::MetricPluginCapability("vr-pwr-state", "Voltage Regulator Power State Residency", "VR-PWR-STATE", 0));
}

void FlexibleTelemetry::beginRun_i(pwr::RunPhase) {
    // Clearing the map destroys the decoders, so pointers obtained from decoder() before this
    // point are no longer valid.
    m_decoders.clear();
    m_pendingReset.clear();
    m_conflictReported = false;
}

int FlexibleTelemetry::initializeCollection(std::vector<pwr::InputMsg*>&, std::vector<pwr::Metadata*>&,
                                            const std::string& featureName, const pwr::OptionPairs&,
                                            const pwr::SystemMetadata& system) {
    // A nonzero edramCap is the case without EDRAM; zero lets the feature through.
    if (featureName == "edram-state" && system.edramCap != 0) {
        writeToDebugLogger("%s\n", kNoEdram);
        if (g_pluginEnvironment != nullptr) {
            g_pluginEnvironment->queueMessage(kNoEdram);
        }
        return 1;
    }
    // The features requested, not the stored command line: a collection an embedding host
    // configures has none, and a word of the command line that is no feature (an output name)
    // refuses nothing.
    for (const std::string& option : pwr::requestedFeatures()) {
        // The feature's own name is in the exclusive set as well and would conflict with itself if
        // it were not skipped. With edram-state and comp-max-temp both requested, each finds the
        // other here and both are refused.
        if (option == featureName || m_exclusiveNames.count(option) == 0) {
            continue;
        }
        if (!m_conflictReported) {
            m_conflictReported = true;
            PW_ERROR("%s\n", kConflict);
        }
        // Said once, the conflict is the reason of every feature it refuses.
        setRefusalReason(featureName, kConflict);
        return 1;
    }
    return 0;
}

int FlexibleTelemetry::processMetadata(const pwr::Metadata* metadata) {
    if (metadata == nullptr) {
        return 1;
    }
    if (metadata->getType() != pwr::Metadata::MSG_METADATA) {
        return 0;
    }
    const auto* message = static_cast<const pwr::MsgMetadata*>(metadata);
    std::vector<std::string> counterNames;
    std::size_t index = 0;
    for (const pwr::OperationMetadata* operation : message->getMetaValues()) {
        const std::vector<std::string> tokens = pwr::Tokenizer(operation->getName(), "_").get_all_tokens();
        // A counter's name is the middle one of three parts, such as B-MAX in A_B-MAX_C. A name
        // with another number of parts is logged and left out, without refusing the message.
        if (tokens.size() == 3) {
            counterNames.push_back(tokens[1]);
        } else {
            PW_DEBUG("DEBUG: Inside %s, unable to parse config: bad syntax for values[%zd] = %s in MSG %s, MSGID %d\n",
                     "FlexibleTelemetry::processMetadata", index, operation->getName().c_str(),
                     message->getMsgName().c_str(), message->getMsgID());
        }
        // Counts the operations without a usable name too, so the debug line gives the position
        // within the message.
        ++index;
    }
    PW_DEBUG("DEBUG: FlexibleTelemetry - msgID:%d, msgName:%s\n", message->getMsgID(),
             message->getMsgName().c_str());
    for (const std::string& name : counterNames) {
        PW_DEBUG("DEBUG:  \t\t descriptor:%s\n", name.c_str());
    }
    std::unique_ptr<FlexTelem> decoder = flexTelemFactory(message->getMsgID(), counterNames);
    // Null decoders are kept out of the map, which is why the loops over it use the entries
    // without a check.
    if (decoder != nullptr) {
        m_decoders[message->getMsgID()] = std::move(decoder);  // a decoder replaced is released
    }
    return 0;
}

Plugin::ResetReturnCode FlexibleTelemetry::reset(ResetReason reason, uint64_t timestamp, const pwr::SystemMetadata&) {
    m_pendingReset.record(static_cast<uint8_t>(reason), timestamp);
    return 0;
}

int FlexibleTelemetry::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    for (auto& entry : m_decoders) {
        entry.second->initialize(system);
    }
    return 0;
}

int FlexibleTelemetry::finalizeReports() {
    for (auto& entry : m_decoders) {
        entry.second->finalizeReport();
    }
    return 0;
}

int FlexibleTelemetry::process(const pwr::SystemMetadata&, const pv_driver_msg* message) {
    if (message == nullptr) {
        return 0;
    }
    // The reason is looked up against the sample's own timestamp; what it means for the interval
    // is decided in the decoder.
    const uint8_t reason = m_pendingReset.take(message->tsc);
    PW_DEBUG("DEBUG: Inside %s, msg TSC = %llu, cpuidx = %d, sid = %d, plugin ID = %d, metric ID = %d, msg ID = %d\n",
             "FlexibleTelemetry::process", static_cast<unsigned long long>(message->tsc),
             static_cast<int>(message->cpuidx), getSID(), static_cast<int>(message->plugin_id),
             static_cast<int>(message->metric_id), static_cast<int>(message->msg_id));
    const auto found = m_decoders.find(message->msg_id);
    if (found != m_decoders.end()) {
        found->second->process(message->tsc, *message, reason);
    }
    return 0;
}

// The pointer is not owned by the caller. It lasts until a new run begins or another record with
// the same id replaces the decoder.
FlexTelem* FlexibleTelemetry::decoder(int messageId) const {
    const auto found = m_decoders.find(messageId);
    return found == m_decoders.end() ? nullptr : found->second.get();
}
