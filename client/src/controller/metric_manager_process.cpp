// MetricManager::process (post-processing of a recorded collection, with the raw sample
// dump), processContinuous (the ticks of a continuous collection) and finalize.
#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>

#include "buffer/pv_buffer.h"
#include "config/input_msg.h"
#include "controller/feature_outcomes.h"
#include "controller/first_records.h"
#include "controller/metric_manager.h"
#include "controller/org_sample_dumper.h"
#include "controller/system_metric.h"
#include "controller/writer_manager.h"
#include "framework/metadata.h"
#include "framework/plugin_capability.h"
#include "framework/plugin_environment.h"
#include "metrics/metric.h"
#include "runtime/counter_outrun.h"
#include "runtime/error_line_record.h"
#include "runtime/logging.h"
#include "runtime/partial_file.h"
#include "runtime/pw_utils.h"
#include "runtime/run_losses.h"
#include "runtime/unread_words.h"

namespace {

constexpr const char* kMetricManagerProcessTag = "metric-manager";
constexpr const char* kProcess = "MetricManager::process";
constexpr const char* kDashLine = "-----------------------------------------------";
constexpr std::size_t kSids = 256;
// A key that no message has.
constexpr uint64_t kNoKey = ~uint64_t{0};

// While a plug-in finalizes its reports: the latest of its samples left out that no sample
// read followed (the run ended in a gap), so that its containers count the time up to it as
// not measured; and the last record of the log its events come from when that log ended
// before the run (tracedEnd, 0 for none), after which its traced containers measured nothing.
class TrailingHole {
  public:
    // samplesEnd, samplesLog: the last record of the hardware log its samples come from where
    // that log ended before the run, and the log's name (0 and empty for none).
    explicit TrailingHole(int sid, uint64_t tracedEnd = 0, uint64_t samplesEnd = 0,
                          const std::string& samplesLog = std::string()) {
        if (g_pluginEnvironment != nullptr && sid >= 0 && sid <= UINT8_MAX) {
            g_pluginEnvironment->setUnreadHole(
                g_pluginEnvironment->getSampleReadings().trailingHole(static_cast<uint8_t>(sid)));
            g_pluginEnvironment->setTracedEventsEnd(tracedEnd);
            g_pluginEnvironment->setSamplesEnd(samplesEnd, samplesLog);
        }
    }
    ~TrailingHole() {
        if (g_pluginEnvironment != nullptr) {
            g_pluginEnvironment->setUnreadHole(0);
            g_pluginEnvironment->setTracedEventsEnd(0);
            g_pluginEnvironment->setSamplesEnd(0, std::string());
        }
    }
    TrailingHole(const TrailingHole&) = delete;
    TrailingHole& operator=(const TrailingHole&) = delete;
};

// What a result's data-file entries say of where its data ends: whether its collection did not
// end (see pwr::kStopAtLastRecordKey), and per plug-in id the last record of the log its events
// come from where that log ended before the run (see pwr::kEventsEndKey; 0 elsewhere).
struct DataEnds {
    bool stopAtLastRecord = false;
    std::array<uint64_t, kSids> tracedEventsEnds{};
    // Per plug-in id, the last record of the hardware log its samples come from where that log
    // ended before the run (see pwr::kSamplesEndKey; 0 elsewhere), and that log's name.
    std::array<uint64_t, kSids> samplesEnds{};
    std::string samplesLog;
    // The plug-ins whose events lie in a log the result lacks (see pwr::kLogMissingKey).
    std::array<bool, kSids> logMissing{};
    // The log of the machine's sleeps the result lacks, and why (see pwr::kSleepsNotKnownKey).
    std::string sleepsNotKnown;
    // Per plug-in id, the spans of the hardware log's damaged records (see pwr::kSamplesLostKey),
    // and that log's name.
    std::map<uint8_t, std::vector<std::pair<uint64_t, uint64_t>>> samplesLost;
    std::string samplesLostLog;
};

DataEnds dataEndsOf(const std::vector<pwr::Metadata*>& metadata) {
    DataEnds ends;
    for (const pwr::Metadata* record : metadata) {
        const auto* collector = dynamic_cast<const pwr::CollectorMetadata*>(record);
        if (collector == nullptr || collector->getName() != "DATA-FILE") {
            continue;
        }
        for (const auto& [key, value] : collector->getValues()) {
            unsigned plugin = 0;
            unsigned long long last = 0;
            if (key == pwr::kStopAtLastRecordKey) {
                ends.stopAtLastRecord = true;
            } else if (key == pwr::kEventsEndKey && std::sscanf(value.c_str(), "%u %llu", &plugin, &last) == 2 &&
                       plugin < kSids && last != 0) {
                uint64_t& end = ends.tracedEventsEnds[plugin];
                end = end == 0 ? last : std::min<uint64_t>(end, last);
            } else if (int named = 0; key == pwr::kSamplesEndKey &&
                                      std::sscanf(value.c_str(), "%u %llu %n", &plugin, &last, &named) == 2 &&
                                      plugin < kSids && last != 0) {
                uint64_t& end = ends.samplesEnds[plugin];
                end = end == 0 ? last : std::min<uint64_t>(end, last);
                if (named > 0 && static_cast<std::size_t>(named) < value.size()) {
                    ends.samplesLog = value.substr(static_cast<std::size_t>(named));
                }
            } else if (key == pwr::kSleepsNotKnownKey) {
                ends.sleepsNotKnown = value;
            } else if (unsigned long long to = 0; key == pwr::kSamplesLostKey &&
                       std::sscanf(value.c_str(), "%u %llu %llu %n", &plugin, &last, &to, &named) == 3 &&
                       plugin < kSids && to > last) {
                ends.samplesLost[static_cast<uint8_t>(plugin)].emplace_back(last, to);
                if (named > 0 && static_cast<std::size_t>(named) < value.size()) {
                    ends.samplesLostLog = value.substr(static_cast<std::size_t>(named));
                }
            } else if (key == pwr::kLogMissingKey && std::sscanf(value.c_str(), "%u", &plugin) == 1 &&
                       plugin < kSids) {
                ends.logMissing[plugin] = true;
            }
        }
    }
    return ends;
}

uint64_t messageKey(uint64_t plugin, uint64_t metric, uint64_t message) {
    return (plugin << 32) | (metric << 16) | message;
}

// Whether a message is read at the collection's begin and at its end, as its metadata's triggers
// say, for the containers that its samples give data (see pwr::MessageReadings).
void noteMessageTriggers(const pwr::Metadata& record) {
    if (g_pluginEnvironment == nullptr || record.getType() != pwr::Metadata::MSG_METADATA) {
        return;
    }
    const auto& message = static_cast<const pwr::MsgMetadata&>(record);
    const auto& triggers = message.getTriggers();
    if (triggers.empty() || message.getPluginID() < 0 || message.getMetricID() < 0 || message.getMsgID() < 0) {
        return;
    }
    const uint32_t ids = static_cast<uint32_t>(message.getPluginID() & 0xFF) |
                         static_cast<uint32_t>(message.getMetricID() & 0xFF) << 8 |
                         static_cast<uint32_t>(message.getMsgID() & 0xFF) << 16;
    g_pluginEnvironment->getMessageReadings().setTriggers(ids, triggers.count("BEGIN") != 0,
                                                          triggers.count("END") != 0);
}

// The message's plug-in, metric and message id as PluginEnvironment::idsWord gives them, in
// one read of the header's three bytes.
uint32_t idsWordOf(const pv_driver_msg& message) {
    static_assert(offsetof(pv_driver_msg, metric_id) == offsetof(pv_driver_msg, plugin_id) + 1 &&
                      offsetof(pv_driver_msg, msg_id) == offsetof(pv_driver_msg, plugin_id) + 2 &&
                      sizeof(pv_driver_msg) >= offsetof(pv_driver_msg, plugin_id) + sizeof(uint32_t),
                  "the three ids lie side by side, with a byte after them");
    static_assert(std::endian::native == std::endian::little, "the first byte is the lowest");
    uint32_t word = 0;
    std::memcpy(&word, &message.plugin_id, sizeof(word));
    return word & 0xFFFFFFu;
}

uint64_t pluginMetricKey(const pv_driver_msg& message) {
    return messageKey(message.plugin_id, message.metric_id, 0);
}

bool isEtwMessage(const pwr::MsgMetadata& message) {
    for (const pwr::OperationMetadata* operation : message.getMetaValues()) {
        if (operation != nullptr && operation->getOperation() == "ETW") {
            return true;
        }
    }
    return false;
}

// The operation kinds whose records are what a trace recorded at its own time (an event that
// sets a state), not a reading taken when a trigger fired: the operating system's event logs
// and a trace point's own text and arguments. (What the collection driver does at a trace
// point on request is a reading.)
bool recordsTracedEvents(const std::string& kind) {
    return kind == "ETW" || kind == "FTRACE" || kind == "TRACE-ARGS";
}

// Whether the message's records are events, each telling from its own time on the state in
// force: an event log's records, and a trace point's or notifier's records of what it traced.
// A reading taken when a trace point fires (a register that connected standby's trace point
// reads) is a sample like a polled one, which measures the interval before it.
bool isEventMessage(const pwr::MsgMetadata& message) {
    if (isEtwMessage(message)) {
        return true;
    }
    const pwr::PWSet<std::string>& triggers = message.getTriggers();
    const auto& operations = message.getMetaValues();
    if (triggers.empty() || operations.empty()) {
        return false;
    }
    for (const std::string& trigger : triggers) {
        if (trigger != "TRACEPOINT" && trigger != "NOTIFIER") {
            return false;
        }
    }
    for (const pwr::OperationMetadata* operation : operations) {
        if (operation == nullptr || !recordsTracedEvents(operation->getOperation())) {
            return false;
        }
    }
    return true;
}

// The raw sample dump of one post-processing call: its file, the metadata of the chosen
// messages, their plug-in/metric keys and the dumpers of every message key.
class SampleDump {
  public:
    // Opens collectionFile + ".org" when there are dump features.
    SampleDump(const std::string& collectionFile, const std::vector<std::string>& features, bool timeline,
               const pwr::SystemMetadata& system)
        : timeline(timeline), clockMHz(system.pvaClockFreqMHz) {
        if (features.empty()) {
            return;
        }
        all = features.front() == "ALL";
        const std::string fileName = collectionFile + ".org";
        // Written whole or not at all: under a name of its own until finish().
        path = fileName;
        file.open(pwr::partialNameOf(fileName), std::ios::out | std::ios::trunc);
        if (!file.is_open()) {
            PW_WARNING("WARNING: told to dump original samples, but couldn't open file %s for writing!\n",
                       fileName.c_str());
            return;
        }
        active = true;
        if (!all) {
            names.insert(features.begin(), features.end());
        }
        if (!timeline) {
            owned.push_back(std::make_unique<OrgSampleDumper>(clockMHz, false, file, chosen));
        }
    }
    // A dump not finished (the processing failed) is not kept.
    ~SampleDump() {
        if (file.is_open()) {
            file.close();
            std::remove(pwr::partialNameOf(path).c_str());
        }
    }

    // Writes what the dumpers hold, closes the file and gives it its name when every byte of
    // it was written; otherwise nothing of it is kept, which is said, and the run fails.
    void finish() {
        errno = 0;
        flush();
        file.close();
        // (A stream that failed keeps no cause: errno is the system's, when it told one.)
        int errnum = errno;
        if (!file.fail()) {
            if (pwr::replaceWithPartial(path)) {
                return;
            }
            errnum = errno;
        }
        pwr::dropPartial(path);
        pwr::sayNotWrittenWhole(path, errnum != 0 ? pwr::pw_strerrorText(errnum) : std::string("the write failed"),
                                false);
        pwr::noteRunLoss(path + " could not be written (said above)");
    }

    bool isActive() const { return active; }

    void writeSystem(const pwr::SystemMetadata& system, bool withMetadata) {
        file << kDashLine << "\nDumping SYSTEM metadata\n" << kDashLine << "\n" << system << "\n";
        if (withMetadata) {
            file << kDashLine << "\nDumping MSG and METRIC metadata\n" << kDashLine << "\n";
        }
    }

    void addMetadata(const pwr::Metadata& metadata) {
        uint64_t selectKey = kNoKey;
        bool etw = false;
        if (metadata.getType() == pwr::Metadata::MSG_METADATA) {
            const auto& message = static_cast<const pwr::MsgMetadata&>(metadata);
            PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG)
                << "MM has msg metadata; Switch name = " << message.getCapName()
                << ", msg name = " << message.getMsgName() << ", plugin = " << message.getPluginID()
                << ", metric = " << message.getMetricID() << ", msg = " << message.getMsgID() << std::endl;
            etw = isEtwMessage(message);
            const uint64_t key = keyOf(message.getPluginID(), message.getMetricID(), message.getMsgID());
            selectKey = keyOf(message.getPluginID(), message.getMetricID(), 0);
            if (!etw && isChosen(message)) {
                chosen[key] = &message;
                selectedKeys.insert(selectKey);
            }
            if (timeline) {
                owned.push_back(std::make_unique<OrgSampleDumper>(clockMHz, true, file, chosen));
                dumpers[key] = owned.back().get();
            } else {
                dumpers[key] = owned.front().get();
            }
        } else if (metadata.getType() == pwr::Metadata::METRIC_METADATA) {
            const auto& metric = static_cast<const pwr::MetricMetadata&>(metadata);
            selectKey = keyOf(metric.getPluginID(), metric.getMetricID(), 0);
        }
        if (etw || !(all || selectedKeys.count(selectKey) != 0)) {
            return;
        }
        switch (metadata.getType()) {
            case pwr::Metadata::SYSTEM_METADATA:
                file << static_cast<const pwr::SystemMetadata&>(metadata) << "\n";
                break;
            case pwr::Metadata::MSG_METADATA:
                file << static_cast<const pwr::MsgMetadata&>(metadata) << "\n";
                break;
            case pwr::Metadata::METRIC_METADATA:
                file << static_cast<const pwr::MetricMetadata&>(metadata) << "\n";
                break;
            default:
                break;
        }
    }

    void dumpMessage(const pv_driver_msg& message, MetricPlugin* plugin) {
        if (selectedKeys.count(pluginMetricKey(message)) == 0) {
            return;
        }
        const uint64_t key = messageKey(message.plugin_id, message.metric_id, message.msg_id);
        const auto dumper = dumpers.find(key);
        if (dumper == dumpers.end()) {
            PW_WARNING("WARNING: no dumper class for msg key %lld?!\n", static_cast<long long>(key));
            return;
        }
        dumper->second->dumpOriginalSamples(&message, plugin);
    }

    void flush() {
        for (const auto& [key, dumper] : dumpers) {
            dumper->flush();
        }
        file.flush();
    }

  private:
    static uint64_t keyOf(int plugin, int metric, int message) {
        if (plugin < 0 || metric < 0 || message < 0) {
            return kNoKey;
        }
        return messageKey(static_cast<uint64_t>(plugin), static_cast<uint64_t>(metric),
                          static_cast<uint64_t>(message));
    }

    bool isChosen(const pwr::MsgMetadata& message) const {
        if (all || names.count(message.getCapName()) != 0) {
            return true;
        }
        for (const std::string& group : message.getCapGroups()) {
            if (names.count(group) != 0) {
                return true;
            }
        }
        return false;
    }

    bool active = false;
    bool all = false;
    bool timeline;
    double clockMHz;
    std::ofstream file;
    std::string path;  // the file's final name
    std::set<std::string> names;
    std::set<uint64_t> selectedKeys;
    OrgSampleDumper::MetadataMap chosen;
    // Declared before the dumpers, which keep a reference to it and to the file.
    std::vector<std::unique_ptr<OrgSampleDumper>> owned;
    std::map<uint64_t, OrgSampleDumper*> dumpers;
};

// The timestamps of the records a run takes, from start to stop, tested in one compare.
class StampRange {
  public:
    // A stop before the start takes no record (no record carries the all-ones stamp: it ends
    // the buffer's drain).
    StampRange(uint64_t start, uint64_t stop)
        : from(start <= stop ? start : UINT64_MAX), span(start <= stop ? stop - start : 0) {}
    bool contains(uint64_t tsc) const { return tsc - from <= span; }

  private:
    uint64_t from;
    uint64_t span;
};

// Tells the writer stream which plug-in id the next deliveries report for (-1: none).
void nameReportingPlugin(WriterStream* stream, int sid) {
    if (stream != nullptr) {
        stream->setReportingPlugin(sid);
    }
}

}  // namespace

void MetricManager::PluginTable::set(int sid, MetricPlugin* plugin) {
    if (sid < 0 || sid >= static_cast<int>(entries.size())) {
        return;
    }
    if (entries[sid] == nullptr && plugin != nullptr) {
        ++count;
    } else if (entries[sid] != nullptr && plugin == nullptr) {
        --count;
    }
    entries[sid] = plugin;
}

void MetricManager::PluginTable::clear() {
    entries.fill(nullptr);
    count = 0;
}

std::vector<MetricPlugin*> MetricManager::runPlugins() const {
    std::vector<MetricPlugin*> all;
    for (const auto& [sid, plugin] : plugins) {
        if (auto* metric = dynamic_cast<MetricPlugin*>(plugin)) {
            all.push_back(metric);
        }
    }
    for (MetricPlugin* builtIn : {genericPlugin, static_cast<MetricPlugin*>(SystemMetric::instance()),
                                  static_cast<MetricPlugin*>(VOIDMetric::instance())}) {
        if (builtIn != nullptr && std::find(all.begin(), all.end(), builtIn) == all.end()) {
            all.push_back(builtIn);
        }
    }
    return all;
}

void MetricManager::beginRun(pwr::RunPhase phase) {
    for (MetricPlugin* plugin : runPlugins()) {
        plugin->beginRun(phase);
    }
    if (g_pluginEnvironment != nullptr) {
        g_pluginEnvironment->getSampleReadings().clear();
        g_pluginEnvironment->setUnreadHole(0);
    }
}

void MetricManager::endRun() {
    for (MetricPlugin* plugin : runPlugins()) {
        plugin->endRun();
    }
    continuousTable.clear();
    continuousInitialized.clear();
    continuousOutcomes.reset();
    if (g_pluginEnvironment != nullptr) {
        g_pluginEnvironment->getSampleReadings().clear();
        g_pluginEnvironment->setUnreadHole(0);
    }
}

void MetricManager::learnSampleLayout(const pwr::Metadata& record) {
    if (record.getType() == pwr::Metadata::MSG_METADATA && g_pluginEnvironment != nullptr) {
        g_pluginEnvironment->getSampleReadings().addLayout(static_cast<const pwr::MsgMetadata&>(record));
    }
}

void MetricManager::buildPluginTable(PluginTable& table, const pwr::SystemMetadata& system) const {
    table.clear();
    table.set(0, SystemMetric::instance());
    std::map<std::string, MetricPlugin*> byUUID;
    for (const auto& [sid, plugin] : plugins) {
        if (plugin != nullptr) {
            byUUID.emplace(plugin->getUUID(), dynamic_cast<MetricPlugin*>(plugin));
        }
    }
    for (const auto& [sid, uuid] : system.sidToUUID) {
        const auto found = byUUID.find(uuid);
        MetricPlugin* plugin = found != byUUID.end() ? found->second : nullptr;
        table.set(sid, plugin != nullptr ? plugin : VOIDMetric::instance());
    }
}

int MetricManager::process(WriterManager& writers, pwr::PVBuffer& buffer, const pwr::SystemMetadata& system,
                           const std::vector<pwr::Metadata*>& metadata, const std::string& collectionFile,
                           const std::vector<std::string>& dumpFeatures, bool timeline) {
    beginRun(pwr::RunPhase::kPostProcessing);
    // The lines said while the result is processed: a set-up loss a plug-in says again itself
    // is not said twice.
    const pwr::ErrorLineRecord said;
    // The features with a register the operating system denied, as the result keeps them: a
    // stored result processed again says their words as the run did.
    pwr::UnreadWords::clearDeniedRegisters();
    for (const pwr::Metadata* record : metadata) {
        if (record != nullptr && record->getType() == pwr::Metadata::COLLECTOR_METADATA &&
            static_cast<const pwr::CollectorMetadata*>(record)->getName() == pwr::kDeniedRegistersRecordName) {
            for (const auto& [feature, noted] : static_cast<const pwr::CollectorMetadata*>(record)->getValues()) {
                pwr::UnreadWords::noteDeniedRegister(feature);
            }
        }
    }
    if (g_pluginEnvironment != nullptr) {
        // The plug-ins ask whether this time (a slice's, perhaps) holds a sleep.
        g_pluginEnvironment->setRunSpan(system.startTSC, system.stopTSC);
    }
    SampleDump dump(collectionFile, dumpFeatures, timeline, system);
    PluginTable table;
    buildPluginTable(table, system);
    // The plug-ins of the result that no library of this installation offers: their messages
    // reach the void metric only, and their features are said to lack them.
    std::vector<std::pair<int, std::string>> notLoaded;
    for (const auto& [sid, uuid] : system.sidToUUID) {
        if (sid >= 0 && sid < static_cast<int>(kSids) && table.get(sid) == VOIDMetric::instance() &&
            uuid != VOIDMetric::kUUID) {
            notLoaded.emplace_back(sid, uuid);
        }
    }
    buffer.reset();
    if (dump.isActive()) {
        dump.writeSystem(system, !metadata.empty());
    }

    // Metadata pass.
    std::array<bool, kSids> expected{};
    // The messages that are events (each stamped with its own time), by their ids word: before a
    // slice's start they tell the states in force in it, after its stop they close no interval.
    std::set<uint32_t> events;
    std::array<bool, kSids> sendsEvents{};
    if (g_pluginEnvironment != nullptr) {
        g_pluginEnvironment->getMessageReadings().forget();
    }
    for (const pwr::Metadata* record : metadata) {
        if (record == nullptr) {
            continue;
        }
        noteMessageTriggers(*record);
        const int sid = record->getPluginID();
        if (record->getType() == pwr::Metadata::MSG_METADATA && sid >= 0 && sid < static_cast<int>(kSids) &&
            !expected[sid]) {
            expected[sid] = true;
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kMetricManagerProcessTag, "INFO: %s Expect messages for %s (sid = %d)\n", kProcess,
                       static_cast<const pwr::MsgMetadata*>(record)->getCapName().c_str(), sid);
            if (table.get(sid) == nullptr) {
                PW_WARNING(
                    "WARNING: %s no plugin listed for sid %d of the message metadata; its messages go to "
                    "the void metric\n",
                    kProcess, sid);
                table.set(sid, VOIDMetric::instance());
            }
        }
        if (dump.isActive()) {
            dump.addMetadata(*record);
        }
        // (Known in every run: the readings of the others are noted below.)
        if (record->getType() == pwr::Metadata::MSG_METADATA) {
            const auto& message = static_cast<const pwr::MsgMetadata&>(*record);
            if (isEventMessage(message) && message.getPluginID() >= 0 && message.getMetricID() >= 0 &&
                message.getMsgID() >= 0) {
                sendsEvents[static_cast<std::size_t>(message.getPluginID() & 0xFF)] = true;
                events.insert(static_cast<uint32_t>(message.getPluginID() & 0xFF) |
                              static_cast<uint32_t>(message.getMetricID() & 0xFF) << 8 |
                              static_cast<uint32_t>(message.getMsgID() & 0xFF) << 16);
            }
        }
        learnSampleLayout(*record);
        if (MetricPlugin* plugin = table.get(sid)) {
            if (plugin->processMetadata(record) != 0) {
                PW_WARNING("ERROR processing metadata message with plugin ID %d\n", sid);
            }
        }
    }
    PW_INFO("INFO: buffer size = %u\n", static_cast<unsigned>(buffer.getTotalSize()));

    FeatureOutcomes outcomes(metadata);
    outcomes.setCommandLine(system.commandLine);
    const DataEnds dataEnds = dataEndsOf(metadata);
    if (g_pluginEnvironment != nullptr) {
        g_pluginEnvironment->setStopAtLastRecord(dataEnds.stopAtLastRecord);
        g_pluginEnvironment->setSleepsNotKnown(dataEnds.sleepsNotKnown);
        g_pluginEnvironment->setSamplesLost(dataEnds.samplesLost, dataEnds.samplesLostLog);
    }
    markFeaturesReportingInLog(outcomes, system.commandLine);
    outcomes.setWindowHoldsNoBeginOrEnd(system.sliceStartsLater && system.sliceStopsEarlier);
    reportedNothing = false;
    outcomes.setSaidAtSetUp(namesRefusedAtSetUp());
    for (const auto& [sid, uuid] : notLoaded) {
        outcomes.pluginNotLoaded(static_cast<uint8_t>(sid), uuid);
    }
    WriterStream* const stream = writers.getStream();
    const auto reportingPlugin = [stream](int sid) { nameReportingPlugin(stream, sid); };
    if (stream != nullptr) {
        stream->clearDeliveries();
    }

    // Every plug-in takes the records before a slice that starts after the collection did, and
    // the first samples after one that stops before it (see the processing pass).
    const bool beforeSlice = system.sliceStartsLater;
    const bool afterSlice = system.sliceStopsEarlier;
    // The samples after a slice's stop that close the intervals straddling it: those within two
    // polls of it (an interval that reaches further is the slice's Unknown up to the stop).
    const double ticksPerMs = static_cast<double>(system.pvaClockFreqMHz) * 1000.0;
    const uint64_t closingTicks =
        static_cast<uint64_t>(ticksPerMs * 2.0 * (system.pollingIntervalMs != 0 ? system.pollingIntervalMs : 1000));
    const uint64_t closeBy = system.stopTSC + std::max<uint64_t>(closingTicks, 1);
    // Beyond them, the first record of each message (of each CPU) after the stop still closes
    // the interval that straddles it (a feature read only at the collection's start and stop has
    // one interval, which holds the whole slice). Each pass keeps the messages it met there. A
    // plug-in that reports values only where they change takes them all: its interval ends at
    // its next change. A plug-in without a record before the stop takes the first record of
    // each message after it, and those within two polls of it: the first closes its first
    // interval, which reaches back to the collection's begin, or is its first reading (taken at
    // the begin readings after a slice that stops before them, or at a poll), a baseline whose
    // next record closes that interval; every later one lies wholly after the stop.
    FirstRecords closedMessages;
    const uint64_t sliceStop = system.stopTSC;
    const auto closesAtStop = [afterSlice, sliceStop, closeBy, &sendsEvents, &events, &closedMessages](
                                  const pv_driver_msg& message, const MetricPlugin& plugin, bool recordBeforeStop) {
        if (!afterSlice || message.tsc <= sliceStop) {
            return false;
        }
        const uint32_t word = idsWordOf(message);
        if (sendsEvents[message.plugin_id] && events.count(word) != 0) [[unlikely]] {
            return false;
        }
        // (Every record after the stop is noted, so that the first of a message is the first met.)
        const bool first = closedMessages.isFirst(message.cpuidx, word);
        return first || message.tsc <= closeBy || (recordBeforeStop && plugin.m_reportsChangesOnly);
    };

    // Checking pass: order, reset marks, the system metric's events, the plug-ins with messages.
    const uint64_t start = system.startTSC;
    const uint64_t stop = system.stopTSC;
    const StampRange inRun(start, stop);
    // A record stamped before the one checked last (a damaged timestamp) is left out, here and
    // in the processing pass alike, and said once with their count.
    uint64_t previous = 0;
    uint64_t unsorted = 0;
    uint64_t firstUnsortedTsc = 0;
    uint64_t firstUnsortedAfter = 0;
    id_config_t firstUnsortedIds{};
    int systemSid = -1;
    std::vector<std::pair<int, MetricPlugin*>> withMessages;
    std::array<bool, kSids> listed{};
    // The plug-ins with a record before a slice's stop: their records after it close the
    // intervals that straddle it; of any other only its first records after it.
    std::array<bool, kSids> beforeStop{};
    MetricPlugin* const systemMetric = SystemMetric::instance();
    // The per-message lines are formatted only at verbosity INFO.
    bool info = pwr::isLogEnabled(PW_LOG_LEVEL_INFO);
    const bool dumping = dump.isActive();
    PluginEnvironment* const environment = g_pluginEnvironment;
    // Records of one plug-in come in runs: the tests of their sid are made once per run. The
    // sid of the last record expected, with its plug-in, and of the last one listed.
    int checkedSid = -1;
    MetricPlugin* checkedPlugin = nullptr;
    int listedSid = -1;
    // The readings of samples (events come whenever they happen), also before a slice's start
    // and after its stop: whether a message was read with the collection's begin and end
    // readings is a matter of the whole run. Noted a run of one message's records at a time.
    pwr::MessageReadings::Runs readings(environment != nullptr ? &environment->getMessageReadings() : nullptr);
    while (const pv_driver_msg* message = buffer.nextMessage()) {
        const int sid = message->plugin_id;
        if (sid != checkedSid) [[unlikely]] {
            if (!expected[sid]) {
                PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kMetricManagerProcessTag,
                           "WARNING: %s ignoring corrupt message for unexpected sid %d\n", kProcess, sid);
                continue;
            }
            checkedSid = sid;
            checkedPlugin = table.get(sid);
        }
        MetricPlugin* const plugin = checkedPlugin;
        if (dumping) [[unlikely]] {
            dump.dumpMessage(*message, plugin);
        }
        if (const uint32_t word = idsWordOf(*message); !readings.take(word, message->tsc)) [[unlikely]] {
            readings.begin(word, message->tsc, !(sendsEvents[sid] && events.count(word) != 0));
        }
        if (!inRun.contains(message->tsc)) [[unlikely]] {
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kMetricManagerProcessTag,
                       "INFO: msg TSC = %llu is outside slice start TSC = %llu, stop TSC = %llu\n",
                       static_cast<unsigned long long>(message->tsc), static_cast<unsigned long long>(start),
                       static_cast<unsigned long long>(stop));
            outcomes.messageOutsideSlice(message->plugin_id, message->metric_id, message->msg_id);
            if (message->tsc < start) {
                beforeStop[sid] = true;
                if (beforeSlice && plugin != nullptr && !listed[sid] && sendsEvents[sid] && plugin != systemMetric &&
                    events.count(idsWordOf(*message)) != 0) {
                    // Its events before the slice tell the state in force in it: it reports in
                    // the slice also when none of its records lies in it. (A sample before it is
                    // only a baseline: a plug-in without a sample in the slice measured nothing
                    // in it.)
                    listed[sid] = true;
                    withMessages.emplace_back(sid, plugin);
                }
            } else if (plugin != nullptr && plugin != systemMetric && closesAtStop(*message, *plugin, beforeStop[sid])) {
                // A sample after the stop that closes an interval begun before it: the slice
                // holds that interval's part, data of the feature also when none of its
                // samples lies in the slice (a plug-in's first interval, from the collection's
                // begin, included).
                outcomes.messageArrived(*message);
                if (!listed[sid]) {
                    listed[sid] = true;
                    withMessages.emplace_back(sid, plugin);
                }
            }
            continue;
        }
        if (message->tsc < previous) [[unlikely]] {
            if (unsorted++ == 0) {
                firstUnsortedTsc = message->tsc;
                firstUnsortedAfter = previous;
                firstUnsortedIds = id_config_t{message->plugin_id, message->metric_id, message->msg_id};
            }
            continue;
        }
        previous = message->tsc;
        // The resets marked here reach the plug-ins as the reset contract says (above
        // MetricPlugin::processMessageAfterResets).
        if (environment != nullptr) {
            const bool reset = environment->checkAndRecordResetOfIds(idsWordOf(*message), message->tsc);
            if (reset) [[unlikely]] {
                outcomes.resetSeen(message->plugin_id);
            }
            if (info) [[unlikely]] {
                const id_config_t ids{message->plugin_id, message->metric_id, message->msg_id};
                PW_INFO("INFO: %s marked (ids=%u/%u/%u, tsc=%llu)!\n", reset ? "Reset" : "Non-Reset",
                        unsigned{ids.pluginId}, unsigned{ids.metricId}, unsigned{ids.messageId},
                        static_cast<unsigned long long>(message->tsc));
            }
        }
        if (plugin == systemMetric) [[unlikely]] {
            plugin->process(system, message);
            systemSid = sid;
        } else {
            outcomes.messageArrived(*message);
        }
        if (sid != listedSid) [[unlikely]] {
            beforeStop[sid] = true;
            if (!listed[sid]) {
                listed[sid] = true;
                withMessages.emplace_back(sid, plugin);
            }
            listedSid = sid;
        }
    }
    readings.end();
    if (environment != nullptr) {
        environment->resumeAtStop(stop);
    }
    if (dumping) {
        dump.finish();
    }
    if (unsorted != 0) {
        const std::string cause =
            collectionFile + ": " + std::to_string(unsorted) +
            " records stamped before the record ahead of them (a damaged timestamp) are left out; the first, of "
            "plug-in " + std::to_string(firstUnsortedIds.pluginId) + ", metric " +
            std::to_string(firstUnsortedIds.metricId) + ", message " + std::to_string(firstUnsortedIds.messageId) +
            ", is stamped " + std::to_string(firstUnsortedTsc) + " after " + std::to_string(firstUnsortedAfter);
        PW_ERROR("ERROR: %s\n", cause.c_str());
        pwr::noteRunLoss(cause);
    }
    for (std::size_t sid = 0; sid < kSids; ++sid) {
        MetricPlugin* plugin = table.get(static_cast<int>(sid));
        // What a plug-in reports when none of its events happened is not said of a result that
        // may have lost them.
        if (expected[sid] && !listed[sid] && plugin != nullptr && plugin->reportsWithoutMessages() &&
            !(plugin->reportsAbsenceOfEvents() && outcomes.absenceOfEventsUnknown())) {
            listed[sid] = true;
            withMessages.emplace_back(static_cast<int>(sid), plugin);
        }
    }

    // Only plug-ins whose reports were prepared in this call receive messages; the two
    // built-in metrics need no preparation. A plug-in whose events lie in a log the result lacks
    // gives no table: what the other logs hold of it (a resume without the idle states around
    // it) would stand for the events lost.
    std::vector<std::pair<int, MetricPlugin*>> initialized;
    std::set<MetricPlugin*> ready = {SystemMetric::instance(), VOIDMetric::instance()};
    std::array<bool, kSids> leftOut{};
    for (std::size_t sid = 0; sid < kSids; ++sid) {
        if (dataEnds.logMissing[sid] && expected[sid] && static_cast<int>(sid) != systemSid) {
            leftOut[sid] = true;
            outcomes.eventLogMissing(static_cast<uint8_t>(sid));
        }
    }
    std::erase_if(withMessages,
                  [&leftOut](const auto& entry) { return leftOut[static_cast<std::size_t>(entry.first)]; });
    for (const auto& [sid, plugin] : withMessages) {
        reportingPlugin(sid);
        if (plugin->initReports(writers.getStream(), system) == 0) {
            initialized.emplace_back(sid, plugin);
            ready.insert(plugin);
        } else {
            PW_WARNING("WARNING: Plugin could not be initialized (sid = %d)\n", plugin->getSID());
            outcomes.reportsNotPrepared(static_cast<uint8_t>(sid));
        }
    }
    reportingPlugin(-1);
    enum : uint8_t { kSkip = 0, kDispatch = 1, kWarned = 2 };
    std::array<uint8_t, kSids> dispatch{};
    for (std::size_t sid = 0; sid < kSids; ++sid) {
        MetricPlugin* plugin = table.get(static_cast<int>(sid));
        dispatch[sid] = plugin != nullptr && ready.count(plugin) != 0 ? kDispatch
                        : leftOut[sid]                                ? kWarned
                                                                      : kSkip;
    }

    if (unsorted == 0) {
        PW_DEBUG("DEBUG: OK: all data is sorted!\n");
    }
    // The plug-ins that take the records before a slice's start as baselines, and those whose
    // samples after its stop may close their intervals that straddle it.
    std::array<bool, kSids> takesBaselines{};
    std::array<bool, kSids> closesAfterStop{};
    for (std::size_t sid = 0; sid < kSids; ++sid) {
        const bool dispatched = static_cast<int>(sid) != systemSid && dispatch[sid] == kDispatch && expected[sid];
        takesBaselines[sid] = dispatched && beforeSlice;
        closesAfterStop[sid] = dispatched && afterSlice;
    }
    buffer.reset();
    previous = 0;
    closedMessages.clear();
    PW_INFO("INFO: looping over samples...processing data\n");
    // The features that say a word of their samples unread from here to their reports.
    pwr::UnreadWords::startKeepingSampleWords();
    uint64_t first = 0;
    uint64_t last = 0;
    info = pwr::isLogEnabled(PW_LOG_LEVEL_INFO);
    // Without a record out of order, no record is left out for its order: the pass needs no
    // test of it per record.
    const bool anyUnsorted = unsorted != 0;
    int reporting = -1;
    // The plug-in of `reporting`, whose records passed every test of their sid.
    MetricPlugin* reportingPluginOfSid = nullptr;
    const auto sayCorrupt = [](const pv_driver_msg& message) {
        PW_LOG_TAG(PW_LOG_LEVEL_ERROR, kMetricManagerProcessTag,
                   "ERROR: %s Corrupt msg: plugin id %d, metric id %hu, msg id %hu\n", kProcess,
                   int{message.plugin_id}, static_cast<unsigned short>(message.metric_id),
                   static_cast<unsigned short>(message.msg_id));
    };
    const auto noteProcessed = [&first, &last](uint64_t tsc) {
        last = tsc;
        if (first == 0) {
            first = tsc;
        }
    };
    // A slice that starts after the collection did: each plug-in takes those before it as baselines only (the values it
    // counts from, the states in force at the start), so that
    // its first interval in the slice is measured from its last sample before it and its state
    // at the start is the one recorded. A sample with a word not read is left out as anywhere
    // else; nothing of any record before the start counts (the environment's unread hole lies
    // just before each while it is processed), and its containers keep the part of an interval
    // after the start.
    const auto takeBeforeSlice = [&system, environment](MetricPlugin* plugin, const pv_driver_msg* message) {
        // What its counters did up to this record is none of the slice's: no counter line.
        const pwr::RecordsOutsideRun::Scope outside;
        if (environment != nullptr && !plugin->m_takesUnreadWords) {
            pwr::SampleReadings& readings = environment->getSampleReadings();
            if (readings.check(*message) != pwr::SampleReadings::Verdict::kRead) {
                return;
            }
            if (readings.anyHoleOpen()) {
                // What was left out before this sample lies before the slice.
                readings.takeHole(*message);
            }
        }
        if (environment != nullptr) {
            plugin->processAsBaseline(system, message);
        } else {
            plugin->process(system, message);
        }
    };
    while (const pv_driver_msg* message = buffer.nextMessage()) {
        const int sid = message->plugin_id;
        const uint64_t tsc = message->tsc;
        if (info) [[unlikely]] {
            PW_INFO("INFO: INFO: sid = %d\n", sid);
        }
        if (!inRun.contains(tsc)) [[unlikely]] {
            // Outside the slice: dispatched to no plug-in.
            MetricPlugin* const outside = table.get(sid);
            if (outside == nullptr) {
                sayCorrupt(*message);
                continue;
            }
            noteProcessed(tsc);
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kMetricManagerProcessTag,
                       "INFO: msg TSC = %llu is outside slice start TSC = %llu, stop TSC = %llu\n",
                       static_cast<unsigned long long>(message->tsc), static_cast<unsigned long long>(start),
                       static_cast<unsigned long long>(stop));
            if (environment != nullptr) {
                environment->getMessageReadings().setCurrentRecord(message);
            }
            if (tsc < start && takesBaselines[sid]) {
                if (sid != reporting) {
                    reporting = sid;
                    reportingPluginOfSid = outside;
                    reportingPlugin(sid);
                }
                takeBeforeSlice(outside, message);
            } else if (closesAfterStop[sid] && closesAtStop(*message, *outside, beforeStop[sid])) {
                // A sample after the stop closes its intervals that straddle the stop: the
                // containers keep their part up to it, and nothing of it is counted.
                if (sid != reporting) {
                    reporting = sid;
                    reportingPluginOfSid = outside;
                    reportingPlugin(sid);
                }
                const MetricPlugin::ProcessMessageCode code = outside->processMessage(system, message, environment);
                if (code == MetricPlugin::PROCESS_MESSAGE_LEFT_OUT) [[unlikely]] {
                    outcomes.messageLeftOut(message->plugin_id, message->metric_id, message->msg_id);
                } else {
                    outcomes.messageHandled(*message, code == MetricPlugin::PROCESS_MESSAGE_DONE);
                }
            }
            continue;
        }
        // The records the checking pass left out for their order.
        if (anyUnsorted && expected[sid]) [[unlikely]] {
            if (tsc < previous) {
                continue;
            }
            previous = tsc;
        }
        // Records of one plug-in come in runs: the tests of their sid are made once per run.
        MetricPlugin* plugin = reportingPluginOfSid;
        if (sid != reporting) [[unlikely]] {
            plugin = table.get(sid);
            if (plugin == nullptr) {
                sayCorrupt(*message);
                continue;
            }
            noteProcessed(tsc);
            if (sid == systemSid) {
                continue;
            }
            if (dispatch[sid] != kDispatch) {
                if (dispatch[sid] == kSkip) {
                    PW_WARNING(
                        "WARNING: %s skipping the messages of sid %d: its plugin's reports were not "
                        "initialized\n",
                        kProcess, sid);
                    dispatch[sid] = kWarned;
                }
                continue;
            }
            reporting = sid;
            reportingPluginOfSid = plugin;
            reportingPlugin(sid);
        } else {
            noteProcessed(tsc);
        }
        if (environment != nullptr) {
            // The message the containers' new entities are first given data by.
            environment->getMessageReadings().setCurrentRecord(message);
        }
        const MetricPlugin::ProcessMessageCode code = plugin->processMessage(system, message, environment);
        if (code == MetricPlugin::PROCESS_MESSAGE_LEFT_OUT) [[unlikely]] {
            outcomes.messageLeftOut(message->plugin_id, message->metric_id, message->msg_id);
            continue;
        }
        const bool accepted = code == MetricPlugin::PROCESS_MESSAGE_DONE;
        outcomes.messageHandled(*message, accepted);
        if (!accepted) [[unlikely]] {
            PW_WARNING(
                "WARNING: couldn't handle msg with plugin ID %d, metric ID %d, msg ID %d at timestamp %llu\n",
                sid, message->metric_id, message->msg_id, static_cast<unsigned long long>(message->tsc));
        }
    }
    PW_DEBUG("DEBUG: First sample TSC = %llu last sample TSC = %llu\n",
             static_cast<unsigned long long>(first), static_cast<unsigned long long>(last));
    PW_INFO("INFO: finalizing reports\n");
    if (environment != nullptr) {
        environment->getMessageReadings().clearCurrent();
    }
    for (const auto& [sid, plugin] : initialized) {
        reportingPlugin(sid);
        TrailingHole trailing(sid, dataEnds.tracedEventsEnds[static_cast<std::size_t>(sid)],
                              dataEnds.samplesEnds[static_cast<std::size_t>(sid)], dataEnds.samplesLog);
        plugin->process(system, nullptr);
        plugin->finalizeReports();
        pwr::Metric::settleLeftOpen(stream, sid);
    }
    reportingPlugin(-1);
    pwr::Metric::settleLeftOpen(stream, -1);
    std::vector<MetricPlugin*> finalized;
    for (const auto& [sid, plugin] : initialized) {
        finalized.push_back(plugin);
    }
    sayStoredSetUpLosses(metadata, said);
    judgeRunOutcomes(outcomes, finalized, stream,
                     environment != nullptr && environment->getTicksAsleep(start, stop) != 0, false);
    return 0;
}

void MetricManager::sayStoredSetUpLosses(const std::vector<pwr::Metadata*>& metadata,
                                         const pwr::ErrorLineRecord& said) const {
    for (const pwr::Metadata* record : metadata) {
        if (record == nullptr || record->getType() != pwr::Metadata::COLLECTOR_METADATA ||
            static_cast<const pwr::CollectorMetadata*>(record)->getName() != kSetUpLossesRecordName) {
            continue;
        }
        for (const auto& [feature, line] : static_cast<const pwr::CollectorMetadata*>(record)->getValues()) {
            const bool saidAtSetUp =
                std::find(setUpLosses.begin(), setUpLosses.end(), std::make_pair(feature, line)) != setUpLosses.end();
            if (!line.empty() && !saidAtSetUp && !said.wasSaid(line)) {
                PW_ERROR("%s\n", line.c_str());
            }
        }
    }
}

void MetricManager::judgeRunOutcomes(FeatureOutcomes& outcomes, const std::vector<MetricPlugin*>& plugins,
                                     WriterStream* stream, bool slept, bool continuous) {
    for (MetricPlugin* plugin : plugins) {
        for (const auto& [name, reason] : plugin->getNoTableReasons()) {
            outcomes.setPluginReason(name, reason);
        }
        if (plugin->reportsWithoutMessages() && plugin->getSID() >= 0 && plugin->getSID() < 256) {
            outcomes.reportsWithoutSamples(static_cast<uint8_t>(plugin->getSID()));
        }
    }
    outcomes.setRunSlept(slept);
    outcomes.setUnreadSampleWords(pwr::UnreadWords::stopKeepingSampleWords());
    if (stream == nullptr || !stream->hasWriters()) {
        return;
    }
    if (continuous) {
        // Continuous writers take data points alone: the summary tables, set-up tables and
        // texts a plug-in sends at the end reach no output, so they report nothing.
        outcomes.setDeliveredPlugins({});
        outcomes.setDeliveredTags(stream->getDeliveredPointTags());
        // A residency that shows its time as Unknown in its tables gave no point either.
        WriterStream::TagDeliveries notMeasured = stream->getNotMeasuredTags();
        for (const auto& [tag, delivering] : stream->getUnknownOnlyTags()) {
            notMeasured[tag] |= delivering;
        }
        outcomes.setNotMeasuredTags(notMeasured);
        // Merged above; the points tell which features measured anything.
        outcomes.setUnknownOnlyTags({}, stream->getMeasuredPointTags());
    } else {
        outcomes.setDeliveredPlugins(stream->getDeliveredPlugins());
        outcomes.setDeliveredTags(stream->getDeliveredTags());
        outcomes.setNotMeasuredTags(stream->getNotMeasuredTags());
        // A residency whose table shows only Unknown measured nothing, as the tables other
        // features leave out: whatever the reason its container measured no time (a run or a
        // slice inside a sleep, one interval that holds a sleep, samples left out), its feature
        // says so, and counts as giving no report. (A residency showing Unknown beside what it
        // measured reports as ever.)
        outcomes.setUnknownOnlyTags(stream->getUnknownOnlyTags(), stream->getMeasuredPointTags());
    }
    outcomes.setCountedTags(stream->getCountedPointTags());
    outcomes.setUnknownOnlyContainers(stream->getUnknownOnlyContainers());
    outcomes.setTablesLeftOut(stream->getTablesLeftOut());
    outcomes.setNoReadingInWindowTags(stream->getNoReadingInWindowTags());
    judgeWhetherAnyReported(outcomes);
}

std::set<std::string> MetricManager::namesRefusedAtSetUp() const {
    std::set<std::string> names;
    for (const auto& [name, reason] : refusedAtConfigure) {
        names.insert(name);
    }
    if (g_pluginEnvironment != nullptr) {
        const std::set<std::string>& refused = g_pluginEnvironment->getFeaturesRefusedAtSetUp();
        names.insert(refused.begin(), refused.end());
    }
    return names;
}

void MetricManager::judgeWhetherAnyReported(const FeatureOutcomes& outcomes) {
    outcomes.sayMissingReports();
    reportedNothing = outcomes.noneReported();
    if (reportedNothing) {
        PW_ERROR("ERROR: None of the requested features gave a report (each is named above with its reason).\n");
    }
}

void MetricManager::markFeaturesReportingInLog(FeatureOutcomes& outcomes,
                                               const std::vector<std::string>& commandLine) const {
    std::vector<const pwr::MetricPluginCapability*> features;
    std::set<std::string> names;
    for (const auto& [pluginSid, plugin] : plugins) {
        std::vector<pwr::PluginCapability*> capabilities;
        if (plugin != nullptr) {
            plugin->getAllCapabilities(capabilities);
        }
        for (const pwr::PluginCapability* capability : capabilities) {
            if (const auto* metricCapability = dynamic_cast<const pwr::MetricPluginCapability*>(capability)) {
                features.push_back(metricCapability);
                names.insert(pwr::getUpperCaseString(metricCapability->getName()));
            }
        }
    }
    for (const pwr::MetricPluginCapability* capability : features) {
        const std::string& name = capability->getName();
        if (capability->reportsInLog()) {
            outcomes.featureReportsInLog(name);
        }
        // A prefix that is another feature's name is that feature's: a capability collecting
        // for a feature through another's configuration (connected-standby through pcie-lpm's)
        // does not own its tables.
        const std::string prefix = pwr::getUpperCaseString(capability->getConfigFilePrefix());
        if (prefix == pwr::getUpperCaseString(name) || names.count(prefix) == 0) {
            outcomes.addFeatureTag(name, prefix);
        }
        if (const std::string& hint = capability->getNoDataHint(commandLine); !hint.empty()) {
            outcomes.setNoDataHint(name, hint);
        }
    }
}

int MetricManager::processContinuous(WriterManager& writers, pwr::PVBuffer& buffer,
                                     const pwr::SystemMetadata& system,
                                     const std::vector<pwr::Metadata*>& metadata, bool lastCall) {
    WriterStream* const stream = writers.getStream();
    // The first call of a collection starts its run, before any metadata is handed over.
    if (continuousTable.empty()) {
        beginRun(pwr::RunPhase::kCollection);
        buildPluginTable(continuousTable, system);
        continuousOutcomes = std::make_unique<FeatureOutcomes>(metadata);
        markFeaturesReportingInLog(*continuousOutcomes, system.commandLine);
        continuousOutcomes->setSaidAtSetUp(namesRefusedAtSetUp());
        reportedNothing = false;
        if (stream != nullptr) {
            stream->clearDeliveries();
        }
        // The features that say a word of their samples unread from here to their reports.
        pwr::UnreadWords::startKeepingSampleWords();
        if (g_pluginEnvironment != nullptr) {
            g_pluginEnvironment->getMessageReadings().forget();
            for (const pwr::Metadata* record : metadata) {
                if (record != nullptr) {
                    noteMessageTriggers(*record);
                }
            }
        }
        continuousFirstRecords.fill(0);
        continuousLastRecords.fill(0);
    }
    const auto reportingPlugin = [stream](int sid) { nameReportingPlugin(stream, sid); };
    buffer.reset();
    PluginEnvironment* const environment = g_pluginEnvironment;
    while (const pv_driver_msg* message = buffer.nextMessage()) {
        const int sid = message->plugin_id;
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kMetricManagerProcessTag, "INFO: sid = %d\n", sid);
        if (environment != nullptr) {
            pwr::MessageReadings& readings = environment->getMessageReadings();
            readings.note(idsWordOf(*message), message->tsc);
            readings.setCurrentRecord(message);
        }
        if (continuousFirstRecords[static_cast<uint8_t>(sid)] == 0) {
            continuousFirstRecords[static_cast<uint8_t>(sid)] = message->tsc;
        }
        continuousLastRecords[static_cast<uint8_t>(sid)] = message->tsc;
        MetricPlugin* plugin = continuousTable.get(sid);
        if (plugin == nullptr) {
            PW_ERROR("ERROR: Unrecognized sid %d\n", sid);
            return -1;
        }
        // The plug-in is named before its reports are prepared too: its containers are its own,
        // and so are the counters it sets up.
        reportingPlugin(sid);
        if (continuousInitialized.insert(plugin).second) {
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kMetricManagerProcessTag, "INFO: need to call processMetadata & initReports on MP %s\n",
                       plugin->getUUID().c_str());
            for (const pwr::Metadata* record : metadata) {
                if (record != nullptr && record->getPluginID() == sid) {
                    learnSampleLayout(*record);
                }
                if (record != nullptr && record->getPluginID() == sid &&
                    plugin->processMetadata(record) != 0) {
                    PW_WARNING("WARNING: couldn't process metadata for MP %s\n", plugin->getUUID().c_str());
                    return -1;
                }
            }
            if (plugin->initReports(writers.getStream(), system) != 0) {
                PW_WARNING("WARNING: couldn't initialize reports for MP %s\n", plugin->getUUID().c_str());
                return -1;
            }
        } else {
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kMetricManagerProcessTag,
                       "INFO: processMetadata & initReports ALREADY called on MP %s\n",
                       plugin->getUUID().c_str());
        }
        continuousOutcomes->messageArrived(message->plugin_id, message->metric_id, message->msg_id);
        const MetricPlugin::ProcessMessageCode code = plugin->processMessage(system, message);
        if (code == MetricPlugin::PROCESS_MESSAGE_LEFT_OUT) {
            continuousOutcomes->messageLeftOut(message->plugin_id, message->metric_id, message->msg_id);
            continue;
        }
        const bool accepted = code == MetricPlugin::PROCESS_MESSAGE_DONE;
        continuousOutcomes->messageHandled(message->plugin_id, message->metric_id, message->msg_id, accepted);
        if (!accepted) {
            PW_WARNING(
                "WARNING: couldn't handle msg with plugin ID %d, metric ID %d, msg ID %d at timestamp %llu\n",
                sid, message->metric_id, message->msg_id, static_cast<unsigned long long>(message->tsc));
        }
    }
    reportingPlugin(-1);
    if (environment != nullptr) {
        environment->getMessageReadings().clearCurrent();
    }
    if (lastCall) {
        for (MetricPlugin* plugin : continuousInitialized) {
            reportingPlugin(plugin->getSID());
            TrailingHole trailing(plugin->getSID());
            if (plugin->finalizeReports() != 0) {
                PW_WARNING("WARNING: could not finalize reports on a plugin!\n");
            }
            pwr::Metric::settleLeftOpen(stream, plugin->getSID());
        }
        reportingPlugin(-1);
        pwr::Metric::settleLeftOpen(stream, -1);
        const std::vector<MetricPlugin*> finalized(continuousInitialized.begin(),
                                                   continuousInitialized.end());
        const uint64_t stop = system.stopTSC != 0 ? system.stopTSC : UINT64_MAX;
        noteContinuousResets(*continuousOutcomes);
        judgeRunOutcomes(
            *continuousOutcomes, finalized, stream,
            g_pluginEnvironment != nullptr && g_pluginEnvironment->getTicksAsleep(system.startTSC, stop) != 0,
            true);
        continuousOutcomes.reset();
        continuousTable.clear();
        continuousInitialized.clear();
    }
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kMetricManagerProcessTag, "INFO: MM has buffer size = %zu\n",
               static_cast<std::size_t>(buffer.getTotalSize()));
    return 0;
}

void MetricManager::noteContinuousResets(FeatureOutcomes& outcomes) const {
    // A continuous collection hands its plug-ins no resets, and the sleeps are known whole only
    // now: a plug-in whose records lie on both sides of a sleep, or in one, met a reset there,
    // as the processing of the stored result finds it.
    if (g_pluginEnvironment == nullptr) {
        return;
    }
    for (std::size_t sid = 0; sid < continuousLastRecords.size(); ++sid) {
        const uint64_t first = continuousFirstRecords[sid];
        const uint64_t last = continuousLastRecords[sid];
        if (first != 0 && last > first && g_pluginEnvironment->getTicksAsleep(first, last) != 0) {
            outcomes.resetSeen(static_cast<uint8_t>(sid));
        }
    }
}

int MetricManager::finalize(const pwr::SystemMetadata& system) {
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kMetricManagerProcessTag, "INFO: there are %zu finalization messages\n",
               finalizationMessages.size());
    for (auto it = finalizationOrder.rbegin(); it != finalizationOrder.rend(); ++it) {
        pwr::MetricPluginCapability* capability = *it;
        const std::vector<pwr::InputMsg*>& messages = finalizationMessages[capability];
        auto* owner = dynamic_cast<MetricPlugin*>(capability->getOwner());
        PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG) << "collectionCap = " << capability->getName() << std::endl;
        pwr::OptionPairs values;
        for (const pwr::InputMsg* message : messages) {
            if (message->execute(values) != 0) {
                PW_WARNING("WARNING: couldn't finalize message %s\n", message->getName().c_str());
            }
        }
        if (owner != nullptr && owner->finalizeCollection(capability->getName(), values, system) != 0) {
            PW_WARNING("WARNING: couldn't finalize collection for cap %s\n", capability->getName().c_str());
        }
    }
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kMetricManagerProcessTag, "INFO: MM::finalization done\n");
    // A second finalisation has nothing left to run.
    clearFinalizationMessages();
    return 0;
}
