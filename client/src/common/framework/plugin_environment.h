// The one process-wide environment shared by the program, the embedding library and
// every plug-in library: verbosity and loggers, log tags, clocks, driver handles, the
// program directory, selected metrics, the telemetry endpoint registry, system power
// state events with reset detection, queued notices and the bandwidth-counter library.
#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/message_readings.h"
#include "framework/sample_readings.h"
#include "metrics/not_measured_time.h"
#include "runtime/counter_width.h"
#include "runtime/logging.h"

namespace pwr {
class Metadata;
class PVClockSource;
}
class XMLParser;

// Identity of one kind of driver message, ordered by plug-in, metric, message id.
struct id_config_t {
    uint8_t pluginId = 0;
    uint8_t metricId = 0;
    uint8_t messageId = 0;

    friend bool operator<(const id_config_t& a, const id_config_t& b) {
        if (a.pluginId != b.pluginId)
            return a.pluginId < b.pluginId;
        if (a.metricId != b.metricId)
            return a.metricId < b.metricId;
        return a.messageId < b.messageId;
    }
    friend bool operator==(const id_config_t& a, const id_config_t& b) {
        return a.pluginId == b.pluginId && a.metricId == b.metricId && a.messageId == b.messageId;
    }
};

#pragma pack(push, 1)
// One telemetry endpoint as the collection driver reports it (22 bytes).
struct _pv_aggregator_info {
    uint64_t startAddress;
    uint32_t guid;
    uint32_t size;
    uint16_t endpointId;
    uint16_t pciId;
    uint16_t collectionType;
};
#pragma pack(pop)
static_assert(sizeof(_pv_aggregator_info) == 22, "endpoint record is 22 bytes");

class PluginEnvironment {
  public:
    static inline void* const kInvalidHandle = reinterpret_cast<void*>(~uintptr_t{0});

    PluginEnvironment();
    PluginEnvironment(const PluginEnvironment&) = default;
    PluginEnvironment& operator=(const PluginEnvironment&) = default;
    ~PluginEnvironment() = default;

    // Logging.
    PWLogLevel getVerbosity() const { return m_verbosity; }
    void setVerbosity(PWLogLevel level) {
        m_verbosity = level;
        pwr::noteVerbosity(level);
    }
    pwr::Logger* getLogger(PWLogLevel level) const;
    static const char* getLoggerPrefix(PWLogLevel level);
    pwr::Logger* getErrorLogger() const { return m_errorLogger; }
    void setErrorLogger(pwr::Logger* l) { m_errorLogger = l; }
    pwr::Logger* getDebugLogger() const { return m_debugLogger; }
    void setDebugLogger(pwr::Logger* l) { m_debugLogger = l; }
    pwr::Logger* getNullLogger() const { return m_nullLogger; }
    void setNullLogger(pwr::Logger* l) { m_nullLogger = l; }
    pwr::Logger* getDataOutputHandle() const { return m_dataOutputHandle; }
    void setDataOutputHandle(pwr::Logger* l) { m_dataOutputHandle = l; }
    void setFileOutputHandle(pwr::Logger* l) { m_fileOutputHandle = l; }
    // Whether a file output handle is installed (getFileOutputHandle then gives it, not
    // a logger of the caller's own).
    bool hasFileOutputHandle() const { return m_fileOutputHandle != nullptr; }
    // The installed file output handle, or a new FileLogger on the name that the
    // caller owns; null for a null name.
    pwr::Logger* getFileOutputHandle(const char* fileName) const;
    bool isDebugLoggingEnabledFor(std::string_view tag) const;
    bool hasDebugLogTags() const { return !m_logTags.empty(); }
    void addCondLogTagForDebugLogging(const std::string& tag) {
        m_logTags.insert(tag);
        pwr::noteLogTag();
    }

    // Clock.
    pwr::PVClockSource* getDefaultClock() const { return m_defaultClock; }
    void setDefaultClock(pwr::PVClockSource* c) { m_defaultClock = c; }
    // The ratio is 0 (not known) for a TSC frequency that is not above 0.
    void setDefaultClockToTSCRatio(float clockMHz, float tscMHz);
    float getDefaultClockMHz() const { return m_defaultClockMHz; }
    float getDefaultClockToTSCRatio() const { return m_defaultClockToTSCRatio; }
    float getSecFromTimestamp(uint64_t ticks) const;

    // Run-wide pointers owned elsewhere.
    void* getWriterStream() const { return m_writerStream; }
    void setWriterStream(void* s) { m_writerStream = s; }
    void* getTopologyManager() const { return m_topologyManager; }
    void setTopologyManager(void* m) { m_topologyManager = m; }
    void* getPreCollectionTopology() const { return m_preCollectionTopology; }
    void setPreCollectionTopology(void* t) { m_preCollectionTopology = t; }

    // Metric switches.
    void insertMetricSwitch(const std::string& name) { m_metricSwitches.insert(name); }
    bool hasMetricSwitch(const std::string& name) const { return m_metricSwitches.count(name) != 0; }

    // Program directory (with a trailing separator).
    const std::string& getPavritDirectory() const { return m_pavritDirectory; }
    void setPavritDirectory();
    void setPavritDirectory(const std::string& directory) { m_pavritDirectory = directory; }

    // Drivers.
    void* getPavritDrvHandle() const { return m_pavritDrvHandle; }
    void setPavritDrvHandle(void* h) { m_pavritDrvHandle = h; }
    void* getPvtraceDrvHandle() const { return m_pvtraceDrvHandle; }
    void setPvtraceDrvHandle(void* h) { m_pvtraceDrvHandle = h; }
    uint32_t getPavritDrvVersion() const { return m_pavritDrvVersion; }
    void setPavritDrvVersion(uint32_t v) { m_pavritDrvVersion = v; }

    // Feature flags.
    void setPvTraceEnable() { m_featureFlags |= 0x1; }
    bool isPvtraceRegister() const { return (m_featureFlags & 0x1) != 0; }
    void setCsFeatureEnabled() { m_featureFlags |= 0x2; }
    bool isCsFeatureEnabled() const { return (m_featureFlags & 0x2) != 0; }
    // Both flags off: each collection's features set them again.
    void clearFeatureFlags() { m_featureFlags &= static_cast<uint16_t>(~0x3u); }

    void setResultFilePrefix(const std::string& p) { m_resultFilePrefix = p; }
    const std::string& getResultFilePrefix() const { return m_resultFilePrefix; }
    void setHybernationEventDetected() { m_hibernationEventDetected = true; }
    bool getHybernationEventDetected() const { return m_hibernationEventDetected; }

    // The features a collector refused while it was configured (every read of one of their
    // messages failed, say): none of their messages is collected, and the refusal line is all
    // a user is told of them. Cleared when a collection's collectors are configured.
    // The reason names the source and the cause ("MSR 0x611 cannot be read"); the result keeps
    // it, so that a later processing of the result says it again. The first reason stays.
    void refuseFeatureAtSetUp(const std::string& name, const std::string& reason = std::string()) {
        m_refusedAtSetUp.insert(name);
        if (!reason.empty()) {
            m_refusalReasons.emplace(name, reason);
        }
    }
    const std::set<std::string>& getFeaturesRefusedAtSetUp() const { return m_refusedAtSetUp; }
    // The reason given with the refusal; empty when none was.
    std::string getSetUpRefusalReason(const std::string& name) const {
        const auto found = m_refusalReasons.find(name);
        return found != m_refusalReasons.end() ? found->second : std::string();
    }
    void clearFeaturesRefusedAtSetUp() {
        m_refusedAtSetUp.clear();
        m_refusalReasons.clear();
    }
    // The features each of whose messages stands alone (a register dump): a message whose
    // registers cannot be read costs that message only, said per register, and the feature's
    // other messages are collected. A feature says so when its collection is set up.
    void setMessagesStandAlone(const std::string& name) { m_messagesStandAlone.insert(name); }
    bool messagesStandAlone(const std::string& name) const { return m_messagesStandAlone.count(name) != 0; }
    // What the metric engine checks once a collector has left registers it cannot read out of
    // the metadata, before that collector starts collecting: a feature that cannot report
    // without them is refused (refuseFeatureAtSetUp) with its reason.
    using SetUpCheck = std::function<void(const std::vector<pwr::Metadata*>&)>;
    void setSetUpCheck(SetUpCheck check) { m_setUpCheck = std::move(check); }
    void checkSetUp(const std::vector<pwr::Metadata*>& metadata) const {
        if (m_setUpCheck) {
            m_setUpCheck(metadata);
        }
    }

    // Queued notices for the end of the run.
    void queueMessage(const char* text) { m_queuedMessages.emplace_back(text); }
    std::deque<std::string>& getQueuedMessages() { return m_queuedMessages; }

    // Telemetry (PMT) endpoint registry.
    void addLoadedPMT(const _pv_aggregator_info& info);
    uint16_t getLoadedPMTCollectionType(uint32_t guid) const;
    uint16_t getLoadedPMTNumberEndpoints(uint32_t guid) const;
    uint16_t getLoadedPMTNumberEndpoints(const std::string& platformName) const;
    std::vector<_pv_aggregator_info> getLoadedPMTEndpoints(uint32_t guid) const;
    std::vector<_pv_aggregator_info> getLoadedPMTEndpoints(const std::string& platformName) const;
    _pv_aggregator_info getLoadedPMTEndpoint(uint16_t endpointId) const;
    std::set<uint32_t> getLoadedPMTGUIDs() const { return m_loadedPMTGuids; }
    void addPMTPlatformGUID(const std::string& platformName, uint32_t guid);
    uint32_t getPMTPlatformGUID(const std::string& platformName) const;
    uint32_t getPMTPlatformGUID(uint16_t endpointId) const;
    uint32_t getPMTPlatformGUID(const _pv_aggregator_info* info) const;
    std::string getPMTPlatformName(uint32_t guid) const;
    void setPMTXMLParser(uint32_t guid, XMLParser* parser);
    // Forgets every registration of the parser (its owner is deleting it).
    void removePMTXMLParser(const XMLParser* parser);
    void setPMTEmulatedGUID(uint32_t guid, uint32_t emulatedGuid) {
        m_emulatedGuidByGuid[guid] = emulatedGuid;
    }
    uint32_t getPMTEmulatedGUID(uint32_t guid) const;
    XMLParser* getPMTXMLParser(uint32_t guid) const;
    // The aggregators the last discovery left out because their start address locates nothing,
    // by GUID, each with why: a feature that only their telemetry offers is refused with it.
    void clearPMTNotLocated() { m_pmtNotLocated.clear(); }
    void notePMTNotLocated(uint32_t guid, const std::string& reason) { m_pmtNotLocated.emplace(guid, reason); }
    const std::map<uint32_t, std::string>& getPMTNotLocated() const { return m_pmtNotLocated; }

    // System power states and reset detection.
    void addSystemStateEvent(uint64_t timestamp, uint32_t state) {
        m_systemStateEvents[timestamp] = state;
        systemStateChanged();
    }
    void removeLastSystemStateEvent();
    // Forgets the state events and the resets found from them, and what a result read before
    // lacked or lost of them and of its samples, and the steps of the counters its plug-ins
    // read: a post-processing or a collection starts from none.
    void clearSystemStateEvents() {
        pwr::CounterSteps::forget();
        m_sleepsNotKnown.clear();
        m_samplesLost.clear();
        m_samplesLostLog.clear();
        m_systemStateEvents.clear();
        m_resetRecords.clear();
        resetRecordsChanged();
        systemStateChanged();
    }
    const std::map<uint64_t, uint32_t>& getSystemStateEvents() const { return m_systemStateEvents; }
    // Changes whenever the state events change: what was worked out from them (the time the
    // machine slept) is worked out again when it differs.
    uint64_t getSystemStateVersion() const { return m_systemStateVersion; }
    // The ticks of (from, to] the machine slept through: time nothing measured. Metric
    // containers account for it themselves; a plug-in that keeps a table of its own (a
    // histogram, its own shares or totals) asks here, gives that time to "Unknown" or leaves
    // it out of its time base, and takes its next reading as a new baseline.
    uint64_t getTicksAsleep(uint64_t from, uint64_t to) const {
        if (m_systemStateEvents.empty()) {
            return 0;
        }
        if (m_sleepsVersion != m_systemStateVersion) {
            m_sleeps.build(m_systemStateEvents);
            m_sleepsVersion = m_systemStateVersion;
        }
        return m_sleeps.overlapTicks(from, to);
    }
    // Records the message's timestamp as the latest of its ids: true, with the reset recorded,
    // when it comes after a sleep began (or a pending state event) since the previous one.
    bool checkAndRecordReset(const id_config_t& id, uint64_t timestamp) {
        return checkAndRecordResetOfIds(idsWord(id), timestamp);
    }
    // The same with the ids as one word (see idsWord), as a message's header holds them.
    bool checkAndRecordResetOfIds(uint32_t ids, uint64_t timestamp) {
        // The common cases, without a call: ids seen before (those of the previous message
        // found here, or at their first slot) and no state event since their latest message,
        // nor a sleep at this one.
        const uint32_t key = latestTimeKey(ids);
        if (key == m_lastTimeKey) {
            LatestMessageTime& last = m_latestMessageTime[m_lastTimeSlot];
            if (!awakeThroughout(last.timestamp, timestamp)) {
                return recordMessageTime(ids, timestamp);
            }
            last.timestamp = timestamp;
            return false;
        }
        LatestMessageTime* entry = nullptr;
        if (!m_latestMessageTime.empty()) {
            const std::size_t slot = latestTimeSlot(key, m_latestMessageTime.size() - 1);
            if (m_latestMessageTime[slot].key == key) {
                entry = &m_latestMessageTime[slot];
                m_lastTimeKey = key;
                m_lastTimeSlot = slot;
            }
        }
        if (entry != nullptr && awakeThroughout(entry->timestamp, timestamp)) {
            entry->timestamp = timestamp;
            return false;
        }
        return recordMessageTime(ids, timestamp);
    }
    // A message's plug-in, metric and message id in the low three bytes of a word, in that
    // order (the order of a message header's bytes).
    static uint32_t idsWord(const id_config_t& id) {
        return uint32_t{id.pluginId} | (uint32_t{id.metricId} << 8) | (uint32_t{id.messageId} << 16);
    }
    uint64_t isSystemReset(uint8_t pluginId, uint8_t metricId, uint8_t messageId, uint64_t timestamp) const {
        if (m_resetRecords.empty()) {
            return 0;
        }
        // Between the reset times around the one asked about last: none. (The reset records
        // changing forgets them.)
        if (timestamp > m_resetTimesAround.from && timestamp < m_resetTimesAround.to) {
            return 0;
        }
        return findSystemReset(pluginId, metricId, messageId, timestamp);
    }
    // True when a reset was recorded in the run's data, or the run's time (see setRunSpan)
    // holds a sleep: a slice of a result that begins in a sleep has no sample after a sleep,
    // yet its time holds one. A plug-in that gives such time to "Unknown" of its own asks here.
    bool checkResetOccurred() const { return !m_resetRecords.empty() || runHoldsSleep(); }
    // True when some message was recorded as a reset (see isSystemReset).
    bool hasResetRecords() const { return !m_resetRecords.empty(); }
    // True when the run's time (see setRunSpan) lies wholly in sleeps: a slice inside one.
    bool runWhollyAsleep() const {
        return m_runStop > m_runStart && !m_systemStateEvents.empty() &&
               getTicksAsleep(m_runStart, m_runStop) >= m_runStop - m_runStart;
    }
    // The time of the run being processed: a collection, or the slice of a result.
    void setRunSpan(uint64_t start, uint64_t stop) {
        m_runStart = start;
        m_runStop = stop;
        m_runSleptVersion = 0;
    }
    // Whether the words of each sample were read (see SampleReadings): layouts are learnt from
    // the message records of a run, and samples with a word not read are left out.
    pwr::SampleReadings& getSampleReadings() { return m_sampleReadings; }
    // While a plug-in takes the first sample after one left out of the same message and CPU:
    // the time of that sample left out; while it takes a sample its reset consumed: the tick
    // before that sample. The plug-in's containers take what it gives them as a new baseline
    // only, and a plug-in that keeps counts of its own counts nothing of the sample. While a
    // plug-in finalizes its reports: its latest sample left out that no sample read followed,
    // whose time its containers count as not measured. 0 otherwise.
    uint64_t getUnreadHole() const { return m_unreadHole; }
    void setUnreadHole(uint64_t timestamp) {
        m_unreadHole = timestamp;
        updateGapStamp();
    }
    // While a plug-in finalizes its reports: the last record read of the log its events come
    // from, when that log ends before the run does (cut, or short of events it could not
    // write); its containers of traced data count the time after it as not measured. 0 otherwise.
    uint64_t getTracedEventsEnd() const { return m_tracedEventsEnd; }
    // Whether the run being processed is a result whose collection did not end (killed): its
    // stop is its last record read, and a sampled entity measured nothing after its last sample.
    bool getStopAtLastRecord() const { return m_stopAtLastRecord; }
    void setStopAtLastRecord(bool atLastRecord) { m_stopAtLastRecord = atLastRecord; }
    // Of a result that lacks the log where the machine's sleeps are recorded: that log and why it
    // is lacking (see pwr::kSleepsNotKnownKey). No sleep of the run is known, and a table built
    // from samples says so. Empty otherwise.
    const std::string& getSleepsNotKnown() const { return m_sleepsNotKnown; }
    void setSleepsNotKnown(const std::string& cause) { m_sleepsNotKnown = cause; }
    // Of a result whose hardware log holds damaged records: per plug-in id, the spans from the
    // record read before each run of them to the one read after (see pwr::kSamplesLostKey), and
    // the log's name. A sampled container of the plug-in takes each span, and every interval
    // across it, as time not measured, told as records lost. None otherwise.
    using LostSpans = std::vector<std::pair<uint64_t, uint64_t>>;
    void setSamplesLost(std::map<uint8_t, LostSpans> spans, const std::string& log) {
        m_samplesLost = std::move(spans);
        m_samplesLostLog = log;
        systemStateChanged();  // what containers worked out of the time not measured is not current
    }
    // The spans of the plug-in (empty for none, or for no plug-in).
    const LostSpans& getSamplesLost(int sid) const {
        static const LostSpans kNone;
        const auto found = sid >= 0 && sid <= 255 ? m_samplesLost.find(static_cast<uint8_t>(sid)) : m_samplesLost.end();
        return found == m_samplesLost.end() ? kNone : found->second;
    }
    const std::string& getSamplesLostLog() const { return m_samplesLostLog; }
    void setTracedEventsEnd(uint64_t timestamp) { m_tracedEventsEnd = timestamp; }
    // While a plug-in finalizes its reports: the last record read of the hardware log that holds
    // its samples, when that log ends before the run does (see pwr::kSamplesEndKey), and the
    // log's name; its sampled containers count each entity's time from its last sample up to the
    // stop as not measured, the lost end of that log. 0 and empty otherwise.
    uint64_t getSamplesEnd() const { return m_samplesEnd; }
    const std::string& getSamplesEndLog() const { return m_samplesEndLog; }
    void setSamplesEnd(uint64_t timestamp, const std::string& log) {
        m_samplesEnd = timestamp;
        m_samplesEndLog = log;
    }
    // When each message of the run was read, its first and last record (see MessageReadings):
    // what a plug-in read of a message before that message first gave a container data was a
    // baseline, and a message not read at the end measured nothing after its last reading; the
    // containers are told of both (see Metric). The engine notes every record of each
    // processing pass, from its start (forget), and names the message it dispatches.
    pwr::MessageReadings& getMessageReadings() { return m_messageReadings; }
    const pwr::MessageReadings& getMessageReadings() const { return m_messageReadings; }
    // One word that metric containers compare with the version of the state events they
    // worked out their sleeps from: equal while those events are current and no unread hole
    // is open (kGapStampHoleOpen, which no version reaches, while one is). Containers keep its
    // address and read it for each element.
    static constexpr uint64_t kGapStampHoleOpen = ~uint64_t{0};
    const uint64_t* getGapStamp() const { return &m_gapStamp; }
    // Called once every message up to the stop has been through checkAndRecordReset. The
    // collector cannot run while the machine sleeps: a stop that falls in a sleep is taken on
    // the wake. So when a sleep is still open at the stop, the last message of each kind
    // within it (the stop's own sample) carries a resume instead of the sleep: it is
    // processed as the first sample after a resume, its interval going to "Unknown", rather
    // than dropped with the samples taken while asleep.
    void resumeAtStop(uint64_t stop) {
        if (!m_resetRecords.empty()) {
            resumeOpenSleepAtStop(stop);
        }
    }
    std::pair<uint64_t, uint64_t> getLastResetEvent(uint64_t timestamp) const;

    // Bandwidth-counter library.
    void setNivmorDllHandle(void* module) { m_nivmorDllHandle = module; }
    void setNivmorConfigFileName(const std::string& name) { m_nivmorConfigFileName = name; }
    bool configureNivmor();
    bool getNivmorVersion(uint32_t* major, uint32_t* minor, uint32_t* revision);
    bool startNivmor();
    bool stopNivmor();

    // Driver state events, written directly by the handler of the driver's state events.
    bool m_zeroState = false;
    uint64_t m_latestDriverStateTime = 0;
    uint64_t m_zeroStateTotal = 0;
    std::map<uint64_t, uint32_t> m_driverStateEvents;

  private:
    bool runHoldsSleep() const {
        if (m_systemStateEvents.empty() || m_runStop <= m_runStart) {
            return false;
        }
        if (m_runSleptVersion != m_systemStateVersion) {
            m_runSlept = getTicksAsleep(m_runStart, m_runStop) != 0;
            m_runSleptVersion = m_systemStateVersion;
        }
        return m_runSlept;
    }
    uint64_t findSystemReset(uint8_t pluginId, uint8_t metricId, uint8_t messageId, uint64_t timestamp) const;
    // The state events changed: what was learnt from them is learnt again.
    void systemStateChanged() {
        ++m_systemStateVersion;
        m_awakeFrom = ~uint64_t{0};
        m_awakeTo = 0;
        updateGapStamp();
    }
    // The reset records changed: so may the reset times around the one asked about last.
    void resetRecordsChanged() {
        ++m_resetRecordsVersion;
        m_resetTimesAround.from = ~uint64_t{0};
        m_resetTimesAround.to = 0;
    }
    void updateGapStamp() { m_gapStamp = m_unreadHole == 0 ? m_systemStateVersion : kGapStampHoleOpen; }
    static uint32_t latestTimeKey(uint32_t ids) { return ids + 1; }
    static id_config_t idsOfWord(uint32_t ids) {
        return id_config_t{static_cast<uint8_t>(ids), static_cast<uint8_t>(ids >> 8), static_cast<uint8_t>(ids >> 16)};
    }
    // Message and metric ids are mostly small: folding the plug-in id and the metric id onto
    // the message id spreads them over the low bits.
    static std::size_t latestTimeSlot(uint32_t key, std::size_t mask) {
        return static_cast<std::size_t>(key ^ (key >> 5) ^ (key >> 11)) & mask;
    }
    // checkAndRecordReset in every case.
    bool recordMessageTime(uint32_t ids, uint64_t timestamp);
    // The latest timestamp recorded for the ids, in m_latestMessageTime; seen is false when
    // the ids had none, and a slot for them was taken.
    uint64_t& latestMessageTime(uint32_t ids, bool& seen);
    void growLatestMessageTimes();
    void resumeOpenSleepAtStop(uint64_t stop);
    uint32_t getCurrentSystemState(uint64_t timestamp) const;
    bool checkPendingSystemStateEvent(uint64_t from, uint64_t to) const;
    // Learns the state events' span that holds the timestamp (see m_stateSpan).
    void learnStateSpan(uint64_t timestamp);
    // True when no state event lies in [latest, timestamp] and the machine is awake at the
    // timestamp (as the span learnt last tells; false when it cannot tell).
    bool awakeThroughout(uint64_t latest, uint64_t timestamp) const {
        return m_systemStateEvents.empty() || (latest >= m_awakeFrom && timestamp < m_awakeTo);
    }
    // The distinct timestamps of the reset records again, sorted.
    void learnResetTimes() const;

    PWLogLevel m_verbosity = PW_LOG_LEVEL_ERROR;
    pwr::Logger* m_errorLogger = nullptr;
    pwr::Logger* m_debugLogger = nullptr;
    pwr::Logger* m_nullLogger = nullptr;
    pwr::Logger* m_dataOutputHandle = nullptr;
    pwr::Logger* m_fileOutputHandle = nullptr;
    pwr::PVClockSource* m_defaultClock = nullptr;
    void* m_writerStream = nullptr;
    std::set<std::string> m_metricSwitches;
    std::set<std::string> m_refusedAtSetUp;
    std::map<std::string, std::string> m_refusalReasons;
    std::set<std::string> m_messagesStandAlone;
    SetUpCheck m_setUpCheck;
    std::string m_pavritDirectory;
    void* m_pavritDrvHandle = kInvalidHandle;
    void* m_pvtraceDrvHandle = kInvalidHandle;
    void* m_nivmorDllHandle = nullptr;
    uint32_t m_pavritDrvVersion = 0;
    uint16_t m_featureFlags = 0;
    std::string m_resultFilePrefix;
    std::string m_nivmorConfigFileName;
    bool m_hibernationEventDetected = false;
    pwr::SampleReadings m_sampleReadings;
    uint64_t m_unreadHole = 0;
    uint64_t m_tracedEventsEnd = 0;
    uint64_t m_samplesEnd = 0;
    std::string m_samplesEndLog;
    pwr::MessageReadings m_messageReadings;
    bool m_stopAtLastRecord = false;
    std::string m_sleepsNotKnown;
    std::map<uint8_t, LostSpans> m_samplesLost;
    std::string m_samplesLostLog;
    uint64_t m_gapStamp = 1;
    float m_defaultClockToTSCRatio = 1.0f;
    float m_defaultClockMHz = 0.0f;
    std::map<uint64_t, uint32_t> m_systemStateEvents;
    uint64_t m_systemStateVersion = 1;
    mutable pwr::NotMeasuredTime m_sleeps;
    mutable uint64_t m_sleepsVersion = 0;
    uint64_t m_runStart = 0;
    uint64_t m_runStop = 0;
    mutable bool m_runSlept = false;
    mutable uint64_t m_runSleptVersion = 0;
    std::map<std::pair<id_config_t, uint64_t>, uint32_t> m_resetRecords;
    uint64_t m_resetRecordsVersion = 1;
    // The messages come in time order: the span between two state events that held the last
    // message checked answers for the next ones without a search. A message stamped in
    // [from, to) whose previous one of its kind is too has no event between them and the
    // state of the span; valid while the state events are those of its version.
    struct StateSpan {
        uint64_t from = 0;
        uint64_t to = 0;
        uint32_t state = 0;
        bool awake = false;  // neither a sleep nor a hibernation
        uint64_t version = 0;
    };
    StateSpan m_stateSpan;
    // The span learnt last while its events are current and the machine is awake in it;
    // empty (from all ones, to 0) otherwise.
    uint64_t m_awakeFrom = ~uint64_t{0};
    uint64_t m_awakeTo = 0;
    // The distinct timestamps of the reset records, sorted, and where the last question about
    // one stopped: a message whose timestamp no reset has is answered without a search.
    mutable std::vector<uint64_t> m_resetTimes;
    mutable std::size_t m_resetTimeCursor = 0;
    mutable uint64_t m_resetTimesVersion = 0;
    // The reset times on either side of the cursor (0 and all ones past the ends): a timestamp
    // strictly between them is none. Empty (from all ones, to 0) until the times of the
    // current records are learnt.
    struct ResetTimesAround {
        uint64_t from = ~uint64_t{0};
        uint64_t to = 0;
    };
    mutable ResetTimesAround m_resetTimesAround;
    // The latest timestamp of each message seen by checkAndRecordReset, by its ids: a table
    // with open addressing whose length is a power of two, kept at most half full. A key is
    // the three ids plus one, so that 0 marks a free slot.
    struct LatestMessageTime {
        uint32_t key = 0;
        uint64_t timestamp = 0;
    };
    std::vector<LatestMessageTime> m_latestMessageTime;
    std::size_t m_latestMessageCount = 0;
    // The key and slot that checkAndRecordReset found last (key 0: none); growing the table
    // moves the slots and forgets them.
    uint32_t m_lastTimeKey = 0;
    std::size_t m_lastTimeSlot = 0;
    void* m_topologyManager = nullptr;
    void* m_preCollectionTopology = nullptr;
    std::set<std::string, std::less<>> m_logTags;
    std::deque<std::string> m_queuedMessages;
    std::set<uint32_t> m_loadedPMTGuids;
    std::map<uint32_t, std::vector<_pv_aggregator_info>> m_endpointsByGuid;
    std::map<uint16_t, _pv_aggregator_info> m_endpointById;
    std::map<std::string, uint32_t> m_guidByPlatformName;
    std::map<uint16_t, uint32_t> m_guidByEndpointId;
    std::map<uint32_t, std::string> m_platformNameByGuid;
    std::map<uint32_t, std::string> m_pmtNotLocated;
    // The telemetry descriptions registered with the environment, which owns them: they are
    // deleted with it. A copy of the environment starts without any (one owner each).
    // A parser registered again under a GUID that another one held stays owned.
    struct OwnedParsers : std::map<uint32_t, XMLParser*> {
        OwnedParsers() = default;
        OwnedParsers(const OwnedParsers&) : std::map<uint32_t, XMLParser*>() {}
        OwnedParsers& operator=(const OwnedParsers&) { return *this; }
        ~OwnedParsers();
        std::set<XMLParser*> owned;
    };
    OwnedParsers m_parserByGuid;
    std::map<uint32_t, uint32_t> m_emulatedGuidByGuid;
};

// The environment of the process; set by the front end (or a plug-in library's createPlugins).
extern PluginEnvironment* g_pluginEnvironment;

// True when the process's plug-in environment recorded a system reset (sleep, hibernation) in
// this run's data.
inline bool resetOccurredInRun() {
    return g_pluginEnvironment != nullptr && g_pluginEnvironment->checkResetOccurred();
}
