/*
 * Turns the ETW operations of the configured messages into at most two recording sessions and
 * brackets them with timestamps. configureCollector routes an operation to osSession when its
 * provider name contains the kernel logger text, and otherwise resolves the name to a GUID for
 * extraSession. beginCollection and endCollection act on whichever pointers are not null, so
 * configuration has to come first, and finalizeCollector only packs the times those two noted.
 * Which logs are merged is state held by EtwSession outside this class, so the order of the merge
 * calls during configuration matters.
 */
#include "plugins/core/tracing/etl_collector.h"

#include "config/input_msg.h"
#include "framework/metadata.h"
#include "framework/plugin_capability.h"
#include "framework/plugin_environment.h"
#include "framework/pmt_helpers.h"
#include "framework/system_metadata.h"
#include "plugins/core/tracing/event_callbacks.h"
#include "plugins/core/tracing/extra_session.h"
#include "plugins/core/tracing/os_session.h"
#include "plugins/core/collection/wall_clock.h"
#include "runtime/clock_source.h"
#include "runtime/logging.h"
#include "runtime/system_info.h"

namespace {

constexpr const char* kEtlCollectorUUID = "a5d12b50-0683-11e6-a837-0800200c9a66";

// The "DATA-FILE" name and "ETL" key are also what configureCollector searches for when it queues
// earlier logs for the merge, so both places must change together.
pwr::CollectorMetadata* dataFileEntry(const char* suffix) {
    auto* record = new pwr::CollectorMetadata("DATA-FILE");
    record->addValue("ETL", suffix);
    return record;
}

// Adds one ProviderEventID value for each id in the order configured; an operation without ids
// gives a record that has none.
pwr::CollectorMetadata* etwEntry(const pwr::InputMsg& message, const ETLOperation& operation) {
    auto* record = new pwr::CollectorMetadata("ETW");
    record->addValue("PluginID", pwr::toString(message.getPluginID()));
    record->addValue("MetricID", pwr::toString(message.getMetricID()));
    record->addValue("MsgID", pwr::toString(message.getMsgID()));
    record->addValue("ProviderName", operation.providerName);
    for (uint32_t id : operation.eventIds) {
        record->addValue("ProviderEventID", pwr::toString(id));
    }
    return record;
}

}  // namespace

// ---- ETLOperation ----

ETLOperation::ETLOperation() : pwr::Operation("ETW") {
    addCategory("PROVIDER-NAME");
    addCategory("PROVIDER-KEYWORD");
    addCategory("PROVIDER-EVENTID");
}

int ETLOperation::set(const std::string& key, const std::string& value) {
    if (key == "PROVIDER-NAME") {
        // An empty value leaves the slot open, so a later PROVIDER-NAME can still fill it.
        if (providerName.empty()) {
            providerName = value;
        } else {
            PW_WARNING("WARNING: Provider Name %s has already been set and ignored %s\n",
                       providerName.c_str(), value.c_str());
        }
        return 0;
    }
    if (key == "PROVIDER-KEYWORD") {
        // Repeated keys accumulate bits: 0x1 followed by 0x4 leaves a mask of 0x5.
        keyword |= pwr::stringToNumber<uint32_t>(value, false);
        return 0;
    }
    if (key == "PROVIDER-EVENTID") {
        eventIds.push_back(pwr::stringToNumber<uint32_t>(value, true));
        return 0;
    }
    return 1;
}

pwr::OperationMetadata* ETLOperation::getOperationMetadata() const {
    return new pwr::OperationMetadata(getName(), "ETW", 0);
}

// ---- lookupProviderGuid ----

bool lookupProviderGuid(const std::u16string& wideName, pwr::os::Guid& guid) {
    if (EtwSession::getGuidForProvider(wideName, guid)) {
        return true;
    }
    // The narrow copy serves only the warning. Every UTF-16 unit from 0x80 up becomes '?', so a
    // character stored as a surrogate pair shows as two.
    std::string name;
    for (char16_t unit : wideName) {
        name.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
    }
    const std::string text = "Cannot determine Guid for provider name \"" + name + "\".";
    // The text goes through %s because a provider name may itself contain a percent sign.
    PW_WARNING("WARNING: %s\n", text.c_str());
    return false;
}

// ---- EtlCollector ----

EtlCollector::EtlCollector() : CollectorPlugin(kEtlCollectorUUID), m_requirement(std::make_unique<EtlRequirement>()) {
    addCapability(new pwr::PluginCapability("ETW", "Allow Pavrit to start etl sessions", true));
    auto* prototype = new ETLOperation();
    // The prototype receives a plain pointer; m_requirement keeps ownership, so the requirement
    // must outlive the uses of that pointer.
    prototype->addRequirement(m_requirement.get());
    addOperation(prototype);
}

EtlCollector::~EtlCollector() {
    deleteSessions();
}

// Nulling the pointers makes repeated calls harmless, as when the destructor runs after a failed
// configuration, and lets the other methods read null as "not set up".
void EtlCollector::deleteSessions() {
    delete extraSession;
    extraSession = nullptr;
    delete osSession;
    osSession = nullptr;
}

int EtlCollector::configureCollector(const std::vector<pwr::InputMsg*>& messages,
                                     const pwr::SystemMetadata& system, std::vector<pwr::Metadata*>& metadata,
                                     const std::string&, const std::string& outputPath, bool,
                                     const std::vector<pwr::PVClockSource*>&, const DryRunMap& dryRun, uint32_t) {
    // Each run records into sessions of its own, never into the logs of an earlier one. A dry
    // run records nothing (every collection has the system-state events of hibernation).
    deleteSessions();
    // The old sessions are already gone here, so after this return beginCollection finds nothing
    // to start and gives 1.
    if (system.continuousQuantum != 0 || !dryRun.empty()) {
        return 0;
    }
    // Sampled before the loop, because the scan further down must run only when the merge
    // requirement goes from false to true during this call.
    const bool mergeQueuedBefore = EtwSession::isMergeRequired();
    try {
        for (const pwr::InputMsg* message : messages) {
            if (message == nullptr) {
                continue;
            }
            for (const pwr::Operation* entry : message->getOperations()) {
                // The cast gives null for operations of other kinds and for null entries, and both
                // are skipped.
                const auto* operation = dynamic_cast<const ETLOperation*>(entry);
                if (operation == nullptr) {
                    continue;
                }
                // Recorded before the provider is resolved, so an operation whose name has no GUID
                // still leaves its ETW record.
                metadata.push_back(etwEntry(*message, *operation));
                if (operation->providerName.find(kKernelLoggerProviderText) != std::string::npos) {
                    if (osSession == nullptr) {
                        osSession = new OsSession(outputPath, nullptr, nullptr, 0);
                    }
                    // The operation's whole mask goes in as one element: keywords 1 and 4 given in
                    // one operation enter as 5.
                    osSession->kernelKeywords.insert(operation->keyword);
                    if (operation->keyword == 4) {
                        EtwSession::addMergeFile("_infoSession");
                    }
                    continue;
                }
                const std::wstring wide = pwr::stringToWstring(operation->providerName);
                pwr::os::Guid guid;
                // An unknown provider costs only its own operation; the loop goes on with the
                // rest. The session is created after this check, so if no name resolves,
                // extraSession stays null.
                if (!lookupProviderGuid(std::u16string(wide.begin(), wide.end()), guid)) {
                    continue;
                }
                if (extraSession == nullptr) {
                    extraSession = new ExtraSession(outputPath, nullptr);
                }
                extraSession->addProvider(guid, operation->keyword);
            }
        }
    } catch (const std::exception& error) {
        // An exception drops both sessions, including one that was already complete, so a failed
        // configuration cannot be started in part.
        PW_WARNING("WARNING: %s\n", error.what());
        deleteSessions();
        return -1;
    }
    // The merge became due in this configuration: the logs of the collectors configured
    // before (the hardware log) join it too.
    if (!mergeQueuedBefore && EtwSession::isMergeRequired()) {
        // This collector's own DATA-FILE records are pushed after this scan and queued by the
        // calls below; pushing them earlier would queue them twice.
        for (const pwr::Metadata* record : metadata) {
            const auto* collector = dynamic_cast<const pwr::CollectorMetadata*>(record);
            if (collector == nullptr || collector->getName() != "DATA-FILE") {
                continue;
            }
            for (const auto& [key, value] : collector->getValues()) {
                if (key == "ETL") {
                    EtwSession::addMergeFile(value);
                }
            }
        }
    }
    int result = 0;
    if (extraSession != nullptr && extraSession->hasAnyProvider()) {
        metadata.push_back(dataFileEntry("_extraSession"));
        if (EtwSession::isMergeRequired()) {
            EtwSession::addMergeFile("_extraSession");
        }
        result = 1;
    }
    if (osSession != nullptr) {
        metadata.push_back(dataFileEntry("_osSession"));
        if (EtwSession::isMergeRequired()) {
            EtwSession::addMergeFile("_osSession");
        }
        return 1;
    }
    return result;
}

int EtlCollector::beginCollection() {
    if (extraSession == nullptr && osSession == nullptr) {
        return 1;
    }
    // Both start times are taken before either session begins, so the time a session needs to
    // start falls inside the collection's span.
    m_startTimestamp = pwr::getPVATimestamp();
    m_startTimeNs = getWallClockNanoseconds();
    bool began = false;
    // Both sessions are tried even if the first fails, and one success is enough for a result of
    // 0.
    if (extraSession != nullptr && extraSession->begin()) {
        began = true;
    }
    if (osSession != nullptr && osSession->begin()) {
        began = true;
    }
    if (began) {
        PW_DEBUG("DEBUG: OK, set EtlCollector Start TSC = %llu\n",
                 static_cast<unsigned long long>(m_startTimestamp));
        return 0;
    }
    const char* text = "Failed to start EtlCollector.";
    // The failure is both logged and queued as a message, but only when a plug-in environment
    // exists; the return value is 1 either way.
    if (g_pluginEnvironment != nullptr) {
        if (pwr::Logger* logger = g_pluginEnvironment->getErrorLogger()) {
            logger->log(PW_LOG_LEVEL_FATAL, "Failed to start EtlCollector.\n");
        }
        g_pluginEnvironment->queueMessage(text);
    }
    return 1;
}

int EtlCollector::endCollection() {
    if (extraSession == nullptr && osSession == nullptr) {
        return 1;
    }
    bool ended = false;
    if (extraSession != nullptr && extraSession->end()) {
        ended = true;
    }
    if (osSession != nullptr && osSession->end()) {
        ended = true;
    }
    // Taken after both sessions were told to end, mirroring the start, so the span covers the
    // stopping too. The times are noted even when neither session ended properly.
    m_stopTimestamp = pwr::getPVATimestamp();
    m_stopTimeNs = getWallClockNanoseconds();
    PW_DEBUG("DEBUG: OK, set EtlCollector Stop TSC = %llu\n",
             static_cast<unsigned long long>(m_stopTimestamp));
    if (ended) {
        return 0;
    }
    PW_WARNING("WARNING: Failed to stop EtlCollector.\n");
    return 1;
}

// Reads only the four stored times, so it belongs after endCollection. Configuring does not reset
// them: before a first run they are 0, and afterwards they keep the last run's values until the
// next begin and end.
int EtlCollector::finalizeCollector(CollectionData& data) {
    data = CollectionData(m_startTimestamp, m_stopTimestamp, m_startTimeNs, m_stopTimeNs, 0, 0,
                          pwr::getPVAClockUUID(), "");
    return 0;
}
