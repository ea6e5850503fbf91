/*
 * Holds the state that plug-ins share: log routing, clock figures, telemetry endpoints with their
 * parsers, the timeline of system power states, and a bandwidth-counter library called through
 * looked-up symbols. For the power states, each message time is compared with the previous one of
 * the same ids, and a reset is recorded when a state event lies between them or the system was
 * asleep. Queries then find these records through a sorted index of their times. The cached state
 * span and that index carry the version they were built from and are rebuilt when it differs. The
 * counter library must be configured before it is started, and stopping it also unloads it.
 */
#include "framework/plugin_environment.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "config/xml_parser.h"

#include "os/dynlib.h"
#include "os/env.h"
#include "os/error.h"

PluginEnvironment* g_pluginEnvironment = nullptr;

namespace {
// A function of this library: its address finds the library file. (The address of an
// exported variable may resolve to a copy inside the program that references it.)
void moduleAnchor() {}
}  // namespace

PluginEnvironment::PluginEnvironment() = default;

// Warnings go to the debug logger with the lesser levels; only fatal and error messages reach the
// error logger.
pwr::Logger* PluginEnvironment::getLogger(PWLogLevel level) const {
    return (level == PW_LOG_LEVEL_FATAL || level == PW_LOG_LEVEL_ERROR) ? m_errorLogger : m_debugLogger;
}

const char* PluginEnvironment::getLoggerPrefix(PWLogLevel level) {
    switch (level) {
        case PW_LOG_LEVEL_FATAL:
            return "FATAL";
        case PW_LOG_LEVEL_ERROR:
            return "ERROR";
        case PW_LOG_LEVEL_WARNING:
            return "WARNING";
        case PW_LOG_LEVEL_DEBUG:
            return "DEBUG";
        default:
            return "INFO";
    }
}

// A handle already set serves every file name, so the name is then ignored. Otherwise each call
// creates a new logger that is not stored here, and two calls with one name give two objects.
pwr::Logger* PluginEnvironment::getFileOutputHandle(const char* fileName) const {
    if (fileName == nullptr) {
        return nullptr;
    }
    if (m_fileOutputHandle != nullptr) {
        return m_fileOutputHandle;
    }
    return new pwr::FileLogger(fileName);
}

bool PluginEnvironment::isDebugLoggingEnabledFor(std::string_view tag) const {
    return m_logTags.find(tag) != m_logTags.end();
}

void PluginEnvironment::setDefaultClockToTSCRatio(float clockMHz, float tscMHz) {
    m_defaultClockMHz = clockMHz;
    // A clock of 2400 MHz over a TSC of 1200 MHz gives 2.0. A TSC frequency of zero or below gives
    // 0 instead of a division by zero.
    m_defaultClockToTSCRatio = tscMHz > 0.0f ? clockMHz / tscMHz : 0.0f;
}

float PluginEnvironment::getSecFromTimestamp(uint64_t ticks) const {
    // Ticks divided by MHz are microseconds, hence the second division: 4,800,000,000 ticks at
    // 2400 MHz are 2,000,000 microseconds, or 2 seconds. The clock must have been set before, and
    // the result has float precision, about seven digits.
    return static_cast<float>(ticks) / m_defaultClockMHz / 1000000.0f;
}

void PluginEnvironment::setPavritDirectory() {
    // Asking for the module that contains a local function gives the directory of this library,
    // even when the program that loaded it lies elsewhere. On failure the directories set earlier
    // stay as they were.
    const std::string path = pwr::os::modulePathOf(reinterpret_cast<const void*>(&moduleAnchor));
    if (path.empty()) {
        PW_ERROR("ERROR: Cannot get full pathname for pavrit executable. Error: %s\n",
                 pwr::os::errorText(pwr::os::getLastError()).c_str());
        return;
    }
    const std::size_t cut = path.find_last_of(pwr::os::kPathSeparator);
    // A path without a separator counts as lying in the current directory.
    const std::string dir = cut == std::string::npos ? std::string(".") : path.substr(0, cut);
    m_pavritDirectory = dir + pwr::os::kPathSeparator;
    pwr::os::setLibraryDirectory(dir);
    pwr::os::addLibrarySearchDirectory(dir + pwr::os::kPathSeparator + "plugins" + pwr::os::kPathSeparator);
}

// --- Telemetry endpoint registry --------------------------------------------------------

void PluginEnvironment::addLoadedPMT(const _pv_aggregator_info& info) {
    // The list per GUID grows with every call, so an endpoint added twice counts twice, while the
    // maps keyed by endpoint id keep only the latest entry.
    m_endpointsByGuid[info.guid].push_back(info);
    m_loadedPMTGuids.insert(info.guid);
    m_guidByEndpointId[info.endpointId] = info.guid;
    m_endpointById[info.endpointId] = info;
}

uint16_t PluginEnvironment::getLoadedPMTCollectionType(uint32_t guid) const {
    auto it = m_endpointsByGuid.find(guid);
    // The first endpoint added speaks for its whole GUID; 0 means that none is loaded.
    return (it == m_endpointsByGuid.end() || it->second.empty()) ? 0 : it->second.front().collectionType;
}

uint16_t PluginEnvironment::getLoadedPMTNumberEndpoints(uint32_t guid) const {
    auto it = m_endpointsByGuid.find(guid);
    return it == m_endpointsByGuid.end() ? 0 : static_cast<uint16_t>(it->second.size());
}

uint16_t PluginEnvironment::getLoadedPMTNumberEndpoints(const std::string& platformName) const {
    // An unknown platform name becomes GUID 0 and is looked up as such, which gives 0 unless
    // endpoints were added under GUID 0.
    return getLoadedPMTNumberEndpoints(getPMTPlatformGUID(platformName));
}

std::vector<_pv_aggregator_info> PluginEnvironment::getLoadedPMTEndpoints(uint32_t guid) const {
    auto it = m_endpointsByGuid.find(guid);
    return it == m_endpointsByGuid.end() ? std::vector<_pv_aggregator_info>{} : it->second;
}

std::vector<_pv_aggregator_info> PluginEnvironment::getLoadedPMTEndpoints(
    const std::string& platformName) const {
    return getLoadedPMTEndpoints(getPMTPlatformGUID(platformName));
}

_pv_aggregator_info PluginEnvironment::getLoadedPMTEndpoint(uint16_t endpointId) const {
    auto it = m_endpointById.find(endpointId);
    if (it != m_endpointById.end()) {
        return it->second;
    }
    // An unknown id yields a record of zero bytes, so its guid reads 0, the same answer
    // getPMTPlatformGUID gives for an unknown endpoint.
    _pv_aggregator_info zero;
    std::memset(&zero, 0, sizeof(zero));
    return zero;
}

void PluginEnvironment::addPMTPlatformGUID(const std::string& platformName, uint32_t guid) {
    // The two directions are overwritten independently. If names A and B are added in turn for one
    // GUID, both lead to it, but the GUID leads back to B alone.
    m_guidByPlatformName[platformName] = guid;
    m_platformNameByGuid[guid] = platformName;
}

uint32_t PluginEnvironment::getPMTPlatformGUID(const std::string& platformName) const {
    auto it = m_guidByPlatformName.find(platformName);
    return it == m_guidByPlatformName.end() ? 0 : it->second;
}

uint32_t PluginEnvironment::getPMTPlatformGUID(uint16_t endpointId) const {
    auto it = m_guidByEndpointId.find(endpointId);
    return it == m_guidByEndpointId.end() ? 0 : it->second;
}

uint32_t PluginEnvironment::getPMTPlatformGUID(const _pv_aggregator_info* info) const {
    return info == nullptr ? 0 : info->guid;
}

std::string PluginEnvironment::getPMTPlatformName(uint32_t guid) const {
    auto it = m_platformNameByGuid.find(guid);
    return it == m_platformNameByGuid.end() ? std::string() : it->second;
}

PluginEnvironment::OwnedParsers::~OwnedParsers() {
    // A parser unregisters itself when deleted (from whichever environment is the process's
    // then), so the tables are emptied first; one parser may stand under several GUIDs.
    clear();
    // The loop walks a local set, so a parser that removes itself from the owned set while being
    // deleted cannot invalidate the iteration.
    std::set<XMLParser*> parsers;
    parsers.swap(owned);
    for (XMLParser* parser : parsers) {
        delete parser;
    }
}

// A null parser is ignored. Replacing the parser of a GUID does not delete the old one: it stays
// in the owned set until it is removed or the set is destroyed.
void PluginEnvironment::setPMTXMLParser(uint32_t guid, XMLParser* parser) {
    if (parser != nullptr) {
        m_parserByGuid[guid] = parser;
        m_parserByGuid.owned.insert(parser);
    }
}

// Forgets the parser under every GUID without deleting it. Leaving the owned set as well gives up
// ownership, so a parser being deleted elsewhere is not deleted again by the destructor.
void PluginEnvironment::removePMTXMLParser(const XMLParser* parser) {
    for (auto it = m_parserByGuid.begin(); it != m_parserByGuid.end();) {
        // Erasing invalidates the current iterator, so the loop goes on from the one that erase
        // returns.
        it = it->second == parser ? m_parserByGuid.erase(it) : std::next(it);
    }
    m_parserByGuid.owned.erase(const_cast<XMLParser*>(parser));
}

uint32_t PluginEnvironment::getPMTEmulatedGUID(uint32_t guid) const {
    auto it = m_emulatedGuidByGuid.find(guid);
    return it == m_emulatedGuidByGuid.end() ? 0 : it->second;
}

// An emulated GUID replaces the asked one entirely: a parser registered under the original GUID is
// then not consulted, even if the emulated one has none. The mapping is followed one step only.
XMLParser* PluginEnvironment::getPMTXMLParser(uint32_t guid) const {
    auto emulated = m_emulatedGuidByGuid.find(guid);
    const uint32_t key = emulated == m_emulatedGuidByGuid.end() ? guid : emulated->second;
    auto it = m_parserByGuid.find(key);
    return it == m_parserByGuid.end() ? nullptr : it->second;
}

// --- System power states and reset detection -------------------------------------------

void PluginEnvironment::removeLastSystemStateEvent() {
    if (!m_systemStateEvents.empty()) {
        // The event with the greatest timestamp goes, which need not be the one added last.
        m_systemStateEvents.erase(std::prev(m_systemStateEvents.end()));
        systemStateChanged();
    }
}

// An event takes effect just after its own time, and before the first event the state is 1. With
// state 4 at 100 and state 1 at 200, the answer is 1 at 100, 4 at 150, 4 at 200 and 1 at 201.
uint32_t PluginEnvironment::getCurrentSystemState(uint64_t timestamp) const {
    auto it = m_systemStateEvents.lower_bound(timestamp);  // first event at or after timestamp
    if (it == m_systemStateEvents.begin()) {
        return 1;
    }
    return std::prev(it)->second;
}

// Both ends are inclusive: an event exactly at from or at to counts.
bool PluginEnvironment::checkPendingSystemStateEvent(uint64_t from, uint64_t to) const {
    auto it = m_systemStateEvents.lower_bound(from);
    return it != m_systemStateEvents.end() && it->first <= to;
}

namespace {

// Must be a power of two, since slots are computed with length - 1 as a bit mask; doubling keeps
// it so.
constexpr std::size_t kLatestTimeFirstLength = 64;

}  // namespace

void PluginEnvironment::growLatestMessageTimes() {
    // After the swap the member holds the empty, larger table and old holds the entries to move.
    // An empty table starts at 64 slots and then doubles.
    std::vector<LatestMessageTime> old(std::max(kLatestTimeFirstLength, 2 * m_latestMessageTime.size()));
    old.swap(m_latestMessageTime);
    // Entries are about to change slots, so the remembered key is dropped. Key 0 marks a free
    // slot, which is why latestTimeKey must not yield 0 for a message.
    m_lastTimeKey = 0;
    const std::size_t mask = m_latestMessageTime.size() - 1;
    for (const LatestMessageTime& entry : old) {
        if (entry.key != 0) {
            std::size_t slot = latestTimeSlot(entry.key, mask);
            // The keys in the old table are distinct, so looking for a free slot is enough and no
            // key needs comparing.
            while (m_latestMessageTime[slot].key != 0) {
                slot = (slot + 1) & mask;
            }
            m_latestMessageTime[slot] = entry;
        }
    }
}

// Finds or creates the entry of the ids by linear probing. The reference points into the table and
// is valid only until the table grows; seen tells whether the entry existed, since a new entry has
// no earlier message to compare with.
inline uint64_t& PluginEnvironment::latestMessageTime(uint32_t ids, bool& seen) {
    // Keeps the table at most half full, so that the probing below always meets a free slot and
    // ends. With 64 slots, a call made when 32 are taken gives 66 > 64 and doubles the table, even
    // if the ids are already known.
    if (2 * (m_latestMessageCount + 1) > m_latestMessageTime.size()) {
        growLatestMessageTimes();
    }
    const uint32_t key = latestTimeKey(ids);
    const std::size_t mask = m_latestMessageTime.size() - 1;
    std::size_t slot = latestTimeSlot(key, mask);
    while (m_latestMessageTime[slot].key != key) {
        if (m_latestMessageTime[slot].key == 0) {
            m_latestMessageTime[slot].key = key;
            ++m_latestMessageCount;
            seen = false;
            return m_latestMessageTime[slot].timestamp;
        }
        slot = (slot + 1) & mask;
    }
    seen = true;
    return m_latestMessageTime[slot].timestamp;
}

bool PluginEnvironment::recordMessageTime(uint32_t ids, uint64_t timestamp) {
    bool seen = false;
    // Held by reference so that the new time can be written back at the end; nothing in between
    // may grow the table.
    uint64_t& latest = latestMessageTime(ids, seen);
    bool reset = false;
    // Without system state events nothing is a reset; the first message of its ids neither.
    if (seen && !m_systemStateEvents.empty()) {
        uint32_t state = m_stateSpan.state;
        bool pending = false;
        // The cached span answers without a map search when both the previous and the new time lie
        // in it: then no event separates them and its state holds. It relies on times of the same
        // ids not running backwards. Otherwise the state and the events between are looked up, and
        // the span around the new time is cached for the next message.
        if (m_stateSpan.version != m_systemStateVersion || latest < m_stateSpan.from ||
            timestamp >= m_stateSpan.to) {
            state = getCurrentSystemState(timestamp);
            pending = checkPendingSystemStateEvent(latest, timestamp);
            learnStateSpan(timestamp);
        }
        // Either sign is enough. With sleep at 100 and wake at 200, messages at 90 and 250 have
        // events between them and are recorded with state 1; a message at 150 is recorded with
        // state 4.
        if (pending || state == 4 || state == 5) {
            m_resetRecords[{idsOfWord(ids), timestamp}] = state;
            resetRecordsChanged();
            reset = true;
        }
    }
    // Written after the comparison, and also for a first message, so that the next one has a time
    // to compare with.
    latest = timestamp;
    return reset;
}

// Turns the last reset record of each kind into a wake (1) when it falls within a sleep that lasts
// to the stop. With a sleep at 100, a stop at 300 and records of one kind at 150 and 250, the one
// at 250 becomes 1 and the one at 150 keeps its state. A kind whose last record is later than the
// stop is left alone.
void PluginEnvironment::resumeOpenSleepAtStop(uint64_t stop) {
    // The last state event up to the stop: a sleep (4) or a hibernation (5) still open then.
    auto event = m_systemStateEvents.upper_bound(stop);
    if (event == m_systemStateEvents.begin()) {
        return;
    }
    --event;
    if (event->second != 4 && event->second != 5) {
        return;
    }
    const uint64_t asleep = event->first;
    // The records are ordered by kind, then time: the last of each kind's run is its latest
    // message, a reset of the sleep when it came within it.
    for (auto it = m_resetRecords.begin(); it != m_resetRecords.end(); ++it) {
        const auto next = std::next(it);
        if (next != m_resetRecords.end() && next->first.first == it->first.first) {
            continue;
        }
        if (it->first.second >= asleep && it->first.second <= stop && (it->second == 4 || it->second == 5)) {
            // Only the state changes, not the key, so the sorted index of times stays valid;
            // findSystemReset reads the state from the record itself.
            it->second = 1;
        }
    }
}

void PluginEnvironment::learnStateSpan(uint64_t timestamp) {
    // The first event at or after the timestamp ends the span; the one before it begins it.
    const auto next = m_systemStateEvents.lower_bound(timestamp);
    // The end is exclusive; without a later event the span stays open up to the largest time.
    m_stateSpan.to = next == m_systemStateEvents.end() ? ~uint64_t{0} : next->first;
    if (next == m_systemStateEvents.begin()) {
        m_stateSpan.from = 0;
        m_stateSpan.state = 1;
    } else {
        // The event's own time still belongs to the state before it, hence the + 1. With events at
        // 100 and 200, a timestamp of 150 gives the span from 101 up to, but not including, 200.
        m_stateSpan.from = std::prev(next)->first + 1;
        m_stateSpan.state = std::prev(next)->second;
    }
    m_stateSpan.awake = m_stateSpan.state != 4 && m_stateSpan.state != 5;
    m_stateSpan.version = m_systemStateVersion;
    // Asleep, the window is turned inside out (from the largest time to 0), so no timestamp can
    // lie in it.
    m_awakeFrom = m_stateSpan.awake ? m_stateSpan.from : ~uint64_t{0};
    m_awakeTo = m_stateSpan.awake ? m_stateSpan.to : 0;
}

// Builds the sorted list of distinct reset times over all ids. The records are ordered by ids
// first, so their times come out unsorted, and several ids may share one. The cursor restarts
// because its old position means nothing in the new list.
void PluginEnvironment::learnResetTimes() const {
    m_resetTimes.clear();
    for (const auto& [key, state] : m_resetRecords) {
        m_resetTimes.push_back(key.second);
    }
    std::sort(m_resetTimes.begin(), m_resetTimes.end());
    m_resetTimes.erase(std::unique(m_resetTimes.begin(), m_resetTimes.end()), m_resetTimes.end());
    m_resetTimeCursor = 0;
    m_resetTimesVersion = m_resetRecordsVersion;
}

// Gives the state recorded for a reset of these ids at exactly this timestamp, or 0 when there is
// none. Timestamps asked in rising order only move the cursor forward, which avoids a search per
// call.
uint64_t PluginEnvironment::findSystemReset(uint8_t pluginId, uint8_t metricId, uint8_t messageId,
                                            uint64_t timestamp) const {
    if (m_resetTimesVersion != m_resetRecordsVersion) {
        learnResetTimes();
    }
    // The cursor stands at the first reset time at or after the last timestamp asked about.
    std::size_t cursor = m_resetTimeCursor;
    // A timestamp at or before the previous reset time means the question went back in time, so
    // the position is found anew by binary search.
    if (cursor != 0 && timestamp <= m_resetTimes[cursor - 1]) {
        cursor = static_cast<std::size_t>(
            std::lower_bound(m_resetTimes.begin(), m_resetTimes.end(), timestamp) - m_resetTimes.begin());
    }
    while (cursor < m_resetTimes.size() && m_resetTimes[cursor] < timestamp) {
        ++cursor;
    }
    m_resetTimeCursor = cursor;
    // Keeps the neighbouring reset times of this question. With resets at 100, 250 and 400 and a
    // timestamp of 300, the cursor is 2, the bounds are 250 and 400, and the result is 0.
    m_resetTimesAround.from = cursor != 0 ? m_resetTimes[cursor - 1] : 0;
    m_resetTimesAround.to = cursor != m_resetTimes.size() ? m_resetTimes[cursor] : ~uint64_t{0};
    if (cursor == m_resetTimes.size() || m_resetTimes[cursor] != timestamp) {
        return 0;
    }
    // The time list covers all ids, so a hit there may belong to another message kind; only the
    // record decides.
    auto it = m_resetRecords.find({id_config_t{pluginId, metricId, messageId}, timestamp});
    return it == m_resetRecords.end() ? 0 : it->second;
}

// Gives the times of a wake and of the event before it, or zeros when there is no such pair. The
// search starts at the first event after the timestamp, so a sleep still in progress is reported
// with its coming wake: with sleep at 100 and wake at 200, both 150 and 300 give 100 and 200.
std::pair<uint64_t, uint64_t> PluginEnvironment::getLastResetEvent(uint64_t timestamp) const {
    if (m_systemStateEvents.empty()) {
        return {0, 0};
    }
    auto it = m_systemStateEvents.upper_bound(timestamp);
    if (it == m_systemStateEvents.end()) {
        it = std::prev(it);
    }
    while (true) {
        // The first event has no predecessor to pair with, so reaching it ends the search, even if
        // it is a wake.
        if (it == m_systemStateEvents.begin()) {
            return {0, 0};
        }
        if (it->second == 1) {
            return {std::prev(it)->first, it->first};
        }
        --it;
    }
}

// --- Bandwidth-counter library ------------------------------------------------------------

namespace {
using NivmorConfigFn = uint32_t (*)(const char*);
using NivmorErrorFn = void (*)(uint32_t, char**);
using NivmorVersionFn = uint32_t (*)(uint32_t*, uint32_t*, uint32_t*);
using NivmorRunFn = int (*)();
}  // namespace

bool PluginEnvironment::configureNivmor() {
    if (m_nivmorDllHandle == nullptr || m_nivmorConfigFileName.empty()) {
        return false;
    }
    auto config =
        reinterpret_cast<NivmorConfigFn>(pwr::os::getProcAddress(m_nivmorDllHandle, "NIVMOR_Config_Event"));
    if (config == nullptr) {
        return false;
    }
    const uint32_t status = config(m_nivmorConfigFileName.c_str());
    if (status == 0) {
        PW_DEBUG("DEBUG: Reconfigured NIVMOR interface (%s)!\n", m_nivmorConfigFileName.c_str());
        return true;
    }
    PW_ERROR("ERROR: System not configured to allow access to bandwidth data.\n");
    auto errorText = reinterpret_cast<NivmorErrorFn>(
        pwr::os::getProcAddress(m_nivmorDllHandle, "NIVMOR_Get_Error_Message"));
    if (errorText != nullptr) {
        // Starts null and is tested before printing, since the library may leave it unset and a
        // null text must not reach %s.
        char* text = nullptr;
        errorText(status, &text);
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, "nivmor", "WARNING: NIVMOR configuration error: %s.\n",
                   text != nullptr ? text : "");
    }
    // The empty name switches the interface off: configuring, starting, stopping and asking the
    // version all return false from here on.
    m_nivmorConfigFileName.clear();
    return false;
}

// The outputs are written by the library alone, so they hold a version only when the result is
// true.
bool PluginEnvironment::getNivmorVersion(uint32_t* major, uint32_t* minor, uint32_t* revision) {
    if (m_nivmorConfigFileName.empty() || m_nivmorDllHandle == nullptr) {
        return false;
    }
    auto version =
        reinterpret_cast<NivmorVersionFn>(pwr::os::getProcAddress(m_nivmorDllHandle, "NIVMOR_Get_Version"));
    return version != nullptr && version(major, minor, revision) == 0;
}

bool PluginEnvironment::startNivmor() {
    if (m_nivmorConfigFileName.empty()) {
        return false;
    }
    // A missing library and a missing function both end as a null pointer and share one failure
    // path.
    NivmorRunFn start = m_nivmorDllHandle == nullptr ? nullptr
                                                     : reinterpret_cast<NivmorRunFn>(pwr::os::getProcAddress(
                                                           m_nivmorDllHandle, "NIVMOR_Start_Collection"));
    if (start == nullptr) {
        PW_WARNING(
            "WARNING: Error due to NULL nivmorDllHandle or invalid address for NIVMOR_Start_Collection "
            "function !\n "
            "!\n");
        return false;
    }
    const int status = start();
    PW_INFO("INFO: %s return status - %d\n", "NIVMOR_Start_Collection", status);
    if (status == 0) {
        PW_INFO("INFO: OK, starting NIVMOR collection!\n");
        return true;
    }
    PW_WARNING("WARNING: ERROR starting a NIVMOR collection!\n");
    return false;
}

bool PluginEnvironment::stopNivmor() {
    if (m_nivmorConfigFileName.empty()) {
        return false;
    }
    NivmorRunFn stop = m_nivmorDllHandle == nullptr ? nullptr
                                                    : reinterpret_cast<NivmorRunFn>(pwr::os::getProcAddress(
                                                          m_nivmorDllHandle, "NIVMOR_Stop_Collection"));
    if (stop == nullptr) {
        PW_WARNING(
            "WARNING: Error due to NULL nivmorDllHandle or invalid address for NIVMOR_Stop_Collection "
            "function !\n");
        return false;
    }
    // The stop must run while the library is still loaded; its status is kept in a local so that
    // it can be judged after the unload.
    const int status = stop();
    PW_INFO("INFO: %s return status - %d\n", "NIVMOR_Stop_Collection", status);
    // The library is unloaded after the stop, whatever its status; forget its handle so
    // that nothing calls into an unloaded module.
    pwr::os::freeLibrary(m_nivmorDllHandle);
    m_nivmorDllHandle = nullptr;
    if (status == 0) {
        PW_INFO("INFO: OK, stopped NIVMOR collection!\n");
        return true;
    }
    PW_WARNING("WARNING: ERROR stopping a NIVMOR collection!\n");
    return false;
}
