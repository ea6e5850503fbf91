#include "framework/system_metadata.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <functional>
#include <sstream>

#include "framework/metadata_io.h"
#include "framework/plugin_environment.h"
#include "runtime/data_handle.h"
#include "runtime/logging.h"
#include "runtime/serializer.h"

namespace pwr {

using metadata_io::readCount;
using metadata_io::readValue;
using metadata_io::writeValue;

namespace {

unsigned versionMajor(uint32_t v) {
    return v >> 16;
}
unsigned versionMinor(uint32_t v) {
    return (v >> 8) & 0xFF;
}
unsigned versionRevision(uint32_t v) {
    return v & 0xFF;
}

// True when the stream still holds a uint16 count; nothing is consumed.
bool hasCount(Serializer& s) {
    uint16_t count = 0;
    if (!readCount(s, count)) {
        return false;
    }
    s.rewind_read(sizeof(count));
    return true;
}

// The end of an older file: the warning of the first field that cannot be read.
void olderFile(const char* what) {
    PW_WARNING("WARNING: couldn't extract %s -- older file?!\n", what);
}

// The same for the fields whose warning may be switched on by the component tag.
void olderFileTagged(const char* what) {
    PW_LOG_TAG(PW_LOG_LEVEL_WARNING, "SystemMeta::deserialize",
               "WARNING: couldn't extract %s -- older file?!\n", what);
}

// The first bytes of a text, at most `bytes`, not ending inside a UTF-8 sequence.
std::string leadingBytes(const std::string& text, std::size_t bytes) {
    std::size_t end = std::min(bytes, text.size());
    while (end > 0 && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    return text.substr(0, end);
}

// The wall-clock times of this era: from 2000-01-01 to 2200-01-01 UTC, in ns since 1970.
constexpr uint64_t kEarliestTimevalNs = 946684800ULL * 1000000000ULL;
constexpr uint64_t kLatestTimevalNs = 7258118400ULL * 1000000000ULL;
// How far the timestamps' span may lie from the wall-clock span. Each collector reads its
// timestamp and the wall clock one after the other, at its begin and at its end, but the
// collection's begin and end may come from different collectors, up to a poll apart, and a
// busy machine may preempt a collector between its two readings (a result written before the
// collectors' own wall-clock begin was stored holds the time their threads were started, which
// took 1 to 13 ms on a machine loaded at four times its cores): a fixed 50 ms, plus a poll
// (100 ms when the result gives none). A stored timestamp that is damaged lies seconds away.
constexpr double kThreadStartAllowanceNs = 50e6;
constexpr double kUnknownPollNs = 100e6;

std::string systemMetadataNumberText(double value) {
    std::ostringstream os;
    os << value;
    return os.str();
}

}  // namespace

std::size_t SystemMetadata::setCommandLine(const std::vector<std::string>& arguments) {
    commandLine.clear();
    std::size_t used = 0;
    std::size_t changed = 0;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        std::string kept = argument;
        if (argument.size() > kCommandLineArgumentBytes) {
            kept = leadingBytes(argument, kCommandLineArgumentBytes) + "...[" + std::to_string(argument.size()) +
                   " bytes, shortened]";
        }
        if (commandLine.size() + 1 >= kCommandLineArguments || used + kept.size() > kCommandLineBytes) {
            std::size_t restBytes = 0;
            for (std::size_t j = i; j < arguments.size(); ++j) {
                restBytes += arguments[j].size();
            }
            commandLine.push_back("...[" + std::to_string(arguments.size() - i) + " more arguments, " +
                                  std::to_string(restBytes) + " bytes, left out]");
            return changed + (arguments.size() - i);
        }
        if (kept.size() != argument.size()) {
            ++changed;
        }
        used += kept.size();
        commandLine.push_back(std::move(kept));
    }
    return changed;
}

void SystemMetadata::setUserNotes(const std::deque<std::string>& notes) {
    userNotes.clear();
    std::size_t used = 0;
    for (std::size_t i = 0; i < notes.size(); ++i) {
        std::string kept = notes[i];
        if (kept.size() > kUserNoteBytes) {
            kept = leadingBytes(kept, kUserNoteBytes) + "...[" + std::to_string(notes[i].size()) +
                   " bytes, shortened]";
        }
        if (userNotes.size() + 1 >= kUserNotes || used + kept.size() > kUserNotesBytes) {
            userNotes.push_back("WARNING: " + std::to_string(notes.size() - i) +
                                " more notes of the collection are not kept in its result");
            return;
        }
        used += kept.size();
        userNotes.push_back(std::move(kept));
    }
}

SystemMetadata::SystemMetadata() : Metadata(SYSTEM_METADATA) {}

std::string SystemMetadata::formatTimevalAsString(uint64_t nanoseconds) {
    if (nanoseconds == 0) {
        return "N/A";
    }
    const auto seconds = static_cast<time_t>(nanoseconds / 1000000000ULL);
    struct tm calendar {};
    if (gmtime_r(&seconds, &calendar) == nullptr) {
        return "N/A";
    }
    char buffer[64];
    const size_t length = std::strftime(buffer, sizeof(buffer), "%Y-%m-%d %H:%M:%S GMT", &calendar);
    return std::string(buffer, length);
}

double SystemMetadata::getCollectionDurationSec() const {
    // The span every report measures against: from the begin timestamp to the end timestamp;
    // the wall clock only when the timestamps or their clock are not known.
    if (stopTSC > startTSC && pvaClockFreqMHz > 0.0f) {
        return static_cast<double>(stopTSC - startTSC) / static_cast<double>(pvaClockFreqMHz) / 1e6;
    }
    return stopTimeval > startTimeval ? static_cast<double>(stopTimeval - startTimeval) / 1e9 : 0.0;
}

// ---- Writing -------------------------------------------------------------------------------

bool SystemMetadata::serialize_i(Serializer& s) const {
    // 1: plug-in SIDs.
    if (!s.serialize_count(sidToUUID.size())) {
        return false;
    }
    for (const auto& entry : sidToUUID) {
        writeValue(s, static_cast<int32_t>(entry.first));
        if (!s.serialize_string(entry.second)) {
            return false;
        }
    }
    // 2-4: identity, versions, names.
    writeValue(s, fms.family);
    writeValue(s, fms.model);
    writeValue(s, fms.stepping);
    writeValue(s, appVersion);
    writeValue(s, driverVersion);
    writeValue(s, scuVersion);
    for (const std::string* text : {&platformName, &hostName, &osName, &osType, &osVersion}) {
        if (!s.serialize_string(*text)) {
            return false;
        }
    }
    // 5: the deprecated tree slot stays empty; the tree follows at the end.
    s.serialize_count(0);
    // 6-10.
    for (float frequency : {busFreqMHz, pvaClockFreqMHz, lfmFreqMHz, hfmFreqMHz, baseFreqMHz}) {
        writeValue(s, frequency);
    }
    for (uint64_t value : {startTSC, stopTSC, startTimeval, stopTimeval}) {
        writeValue(s, value);
    }
    writeValue(s, pollingIntervalMs);
    writeValue(s, maxDetail);
    if (!metadata_io::writeStrings(s, commandLine)) {
        return false;
    }
    // 11-16.
    writeValue(s, collectedSamples);
    writeValue(s, droppedSamples);
    writeValue(s, lowOverheadMode);
    if (!metadata_io::writeStringPairs(s, platformSpecifiers) || !s.serialize_count(topologyChanges.size())) {
        return false;
    }
    for (const TopologyChange& change : topologyChanges) {
        change.serialize(s);
    }
    writeValue(s, hyperVEnabled);
    writeValue(s, vsmEnabled);
    s.serialize_count(0);  // native model ids come from the tree's core nodes
    // 17-22.
    writeValue(s, platformID);
    writeValue(s, edramCap);
    writeValue(s, iGfxDeviceID);
    if (!s.serialize_string(driverBuildDate)) {
        return false;
    }
    writeValue(s, programStartTimeval);
    writeValue(s, programStopTimeval);
    if (!s.serialize_string(appBuildDate)) {
        return false;
    }
    // 23: the quantum in the form that readers expect for this record's version.
    if (appVersion < kQuantumInMillisecondsSinceVersion) {
        writeValue(s, static_cast<uint16_t>(continuousQuantum / 1000));
    } else {
        writeValue(s, continuousQuantum);
    }
    // 24: clock synchronisation readings.
    if (!s.serialize_count(clockSyncs.size())) {
        return false;
    }
    for (const PVClockSync& sync : clockSyncs) {
        if (!s.serialize_string(sync.clockUUID) || !s.serialize_string(sync.clockName)) {
            return false;
        }
        writeValue(s, sync.clockFreqMHz);
        writeValue(s, sync.clockValue);
        if (!s.serialize_string(sync.defaultClockUUID) || !s.serialize_string(sync.defaultClockName)) {
            return false;
        }
        writeValue(s, sync.defaultClockFreqMHz);
        writeValue(s, sync.defaultClockValue);
    }
    // 25-29.
    writeValue(s, hvciEnabled);
    for (const std::string* text : {&nonNumericVersion, &buildRef, &packageType}) {
        if (!s.serialize_string(*text)) {
            return false;
        }
    }
    writeValue(s, vtioEnabled);
    cpuTopology.serializeTree(s);
    if (!cpuTopology.serializeHGS(s)) {
        return false;
    }
    // 30: the collection's notes for the user.
    if (!metadata_io::writeStrings(s, userNotes)) {
        return false;
    }
    // 31: what makes the records a slice of their collection.
    writeValue(s, static_cast<uint8_t>((sliceStartsLater ? kSliceStartsLaterBit : 0) |
                                       (sliceStopsEarlier ? kSliceStopsEarlierBit : 0)));
    // 32, of a slice that starts later only: its collection's begin.
    if (sliceStartsLater) {
        writeValue(s, collectionBegin());
    }
    return true;
}

// ---- Reading -------------------------------------------------------------------------------

int SystemMetadata::deserializeRequired_i(Serializer& s) {
    uint16_t count = 0;
    if (!readCount(s, count)) {
        return -1;
    }
    for (uint16_t i = 0; i < count; ++i) {
        int32_t sid = 0;
        std::string uuid;
        if (!readValue(s, sid) || !s.read_string(uuid)) {
            return -1;
        }
        sidToUUID.emplace(sid, std::move(uuid));  // the first entry of a SID wins
    }
    if (!readValue(s, fms.family) || !readValue(s, fms.model) || !readValue(s, fms.stepping)) {
        return -1;
    }
    if (!readValue(s, appVersion)) {
        return -1;
    }
    PW_INFO("INFO: OK, read app version = %u (%u.%u.%u)\n", appVersion, versionMajor(appVersion),
            versionMinor(appVersion), versionRevision(appVersion));
    if (!readValue(s, driverVersion)) {
        return -1;
    }
    PW_INFO("INFO: OK, read driver version = %u (%u.%u.%u)\n", driverVersion, versionMajor(driverVersion),
            versionMinor(driverVersion), versionRevision(driverVersion));
    if (!readValue(s, scuVersion)) {
        return -1;
    }
    for (std::string* name : {&platformName, &hostName, &osName, &osType, &osVersion}) {
        if (!s.read_string(*name)) {
            return -1;
        }
    }
    if (!hasCount(s) || cpuTopology.deserializeTreeDeprecated(s) != 0) {
        return -1;
    }
    const std::pair<float*, const char*> frequencies[] = {
        {&busFreqMHz, "INFO: OK: read bus freq = %.2f\n"},
        {&pvaClockFreqMHz, "INFO: OK: read pva clock freq = %.2f\n"},
        {&lfmFreqMHz, "INFO: OK: read lfm freq = %.2f\n"},
        {&hfmFreqMHz, "INFO: OK: read hfm freq = %.2f\n"},
        {&baseFreqMHz, "INFO: OK: read CPU freq = %.2f\n"}};
    for (const auto& frequency : frequencies) {
        if (!readValue(s, *frequency.first)) {
            return -1;
        }
        if (isLogEnabled(PW_LOG_LEVEL_INFO)) {
            logFormatted(PW_LOG_LEVEL_INFO, frequency.second, static_cast<double>(*frequency.first));
        }
    }
    if (!readValue(s, startTSC) || !readValue(s, stopTSC)) {
        return -1;
    }
    PW_INFO("INFO: OK: read start, stop TSC = %llu, %llu\n", static_cast<unsigned long long>(startTSC),
            static_cast<unsigned long long>(stopTSC));
    if (!readValue(s, startTimeval) || !readValue(s, stopTimeval)) {
        return -1;
    }
    PW_INFO("INFO: OK: read start, stop Timeval = %llu, %llu\n",
            static_cast<unsigned long long>(startTimeval), static_cast<unsigned long long>(stopTimeval));
    if (!readValue(s, pollingIntervalMs)) {
        return -1;
    }
    PW_INFO("INFO: OK: read polling interval msecs = %d\n", static_cast<int>(pollingIntervalMs));
    if (!readValue(s, maxDetail)) {
        return -1;
    }
    PW_INFO("INFO: OK: read max detail = %u\n", static_cast<unsigned>(maxDetail));
    commandLine.clear();
    if (!metadata_io::readStrings(s, commandLine)) {
        return -1;
    }
    if (isLogEnabled(PW_LOG_LEVEL_INFO)) {
        LogStream line(PW_LOG_LEVEL_INFO);
        line << "OK: read command line: ";
        for (const std::string& argument : commandLine) {
            line << argument << " ";
        }
        line << std::endl;
    }
    return 0;
}

int SystemMetadata::deserializeOptional_i(Serializer& s) {
    using Reader = std::function<FieldRead()>;
    auto value = [&s](auto& member) -> Reader {
        return [&s, &member] { return readValue(s, member) ? FieldRead::kRead : FieldRead::kMissing; };
    };
    auto text = [&s](std::string& member) -> Reader {
        return [&s, &member] { return s.read_string(member) ? FieldRead::kRead : FieldRead::kMissing; };
    };
    // Each optional field in stored order: its name in the messages, whether its warning
    // carries the component tag, and its reader.
    struct Field {
        const char* name;
        bool tagged;
        Reader read;
    };
    const Field fields[] = {
        {"# produced samples", false, value(collectedSamples)},
        {"# dropped samples", false, value(droppedSamples)},
        {"low overhead mode information", false, value(lowOverheadMode)},
        {"platform specifiers", false, [&] { return readPlatformSpecifiers_i(s); }},
        {"topology changes", false, [&] { return readTopologyChanges_i(s); }},
        {"HyperV enable information", false, value(hyperVEnabled)},
        {"VSM enable information", false, value(vsmEnabled)},
        {"cpu native model IDs", false, [&] { return readNativeModelIDs_i(s); }},
        {"Platform Id information", false, value(platformID)},
        {"Edram Cap information", false, value(edramCap)},
        {"iGfx Id information", false, value(iGfxDeviceID)},
        {"driver build date information", true, text(driverBuildDate)},
        {"program start/stop timeval", true, value(programStartTimeval)},
        {"program start/stop timeval", true, value(programStopTimeval)},
        {".exe build date information", false, text(appBuildDate)},
        {"continuous collection quantum information", false, [&] { return readQuantum_i(s); }},
        {"clock sync info", false, [&] { return readClockSyncs_i(s); }},
        {"Hypervisor Enforced Code Integrity enable information", true, value(hvciEnabled)},
        {"non-numeric version number", true, text(nonNumericVersion)},
        {"build ref information", false, text(buildRef)},
        {"package type information", false, text(packageType)},
        {"VTIO information", false, value(vtioEnabled)},
        {"CPU topology", false, [&] { return readTopologyTree_i(s); }},
        {"HGS feedback mapping", false, [&] { return readHGSMapping_i(s); }},
        {"notes for the user", false, [&] { return readUserNotes_i(s); }},
        {"slice bounds", false, [&] { return readSlice_i(s); }},
        {"slice's collection begin", false, [&] { return readSliceCollectionBegin_i(s); }},
    };
    for (const Field& field : fields) {
        switch (field.read()) {
            case FieldRead::kRead:
                break;
            case FieldRead::kMissing:
                // An older file, or one cut short: what was read stays, later fields keep
                // their defaults.
                if (field.tagged) {
                    olderFileTagged(field.name);
                } else {
                    olderFile(field.name);
                }
                return 0;
            case FieldRead::kBrokenEntry:
                return -1;
            case FieldRead::kStop:
            case FieldRead::kAbsent:
                return 0;
        }
    }
    return 0;
}

SystemMetadata::FieldRead SystemMetadata::readPlatformSpecifiers_i(Serializer& s) {
    uint16_t count = 0;
    if (!readCount(s, count)) {
        return FieldRead::kMissing;
    }
    for (uint16_t i = 0; i < count; ++i) {
        std::pair<std::string, std::string> pair;
        if (!s.read_string(pair.first) || !s.read_string(pair.second)) {
            return FieldRead::kBrokenEntry;
        }
        platformSpecifiers.push_back(std::move(pair));
    }
    return FieldRead::kRead;
}

SystemMetadata::FieldRead SystemMetadata::readTopologyChanges_i(Serializer& s) {
    uint16_t count = 0;
    if (!readCount(s, count)) {
        return FieldRead::kMissing;
    }
    for (uint16_t i = 0; i < count; ++i) {
        TopologyChange change;
        if (change.deserialize(s) != 0) {
            return FieldRead::kBrokenEntry;
        }
        topologyChanges.push_back(change);
    }
    return FieldRead::kRead;
}

SystemMetadata::FieldRead SystemMetadata::readNativeModelIDs_i(Serializer& s) {
    uint16_t count = 0;
    if (!readCount(s, count)) {
        return FieldRead::kMissing;
    }
    cpuNativeModelIDs.clear();
    for (uint16_t i = 0; i < count; ++i) {
        int32_t id = 0;
        if (!readValue(s, id)) {
            return FieldRead::kBrokenEntry;
        }
        cpuNativeModelIDs.push_back(static_cast<uint32_t>(id));
    }
    return FieldRead::kRead;
}

SystemMetadata::FieldRead SystemMetadata::readQuantum_i(Serializer& s) {
    if (appVersion >= kQuantumInMillisecondsSinceVersion) {
        return readValue(s, continuousQuantum) ? FieldRead::kRead : FieldRead::kMissing;
    }
    uint16_t seconds = 0;
    if (!readValue(s, seconds)) {
        return FieldRead::kMissing;
    }
    continuousQuantum = static_cast<uint32_t>(seconds) * 1000;
    return FieldRead::kRead;
}

SystemMetadata::FieldRead SystemMetadata::readClockSyncs_i(Serializer& s) {
    uint16_t count = 0;
    if (!readCount(s, count)) {
        return FieldRead::kMissing;
    }
    for (uint16_t i = 0; i < count; ++i) {
        PVClockSync sync;
        if (!s.read_string(sync.clockUUID) || !s.read_string(sync.clockName) ||
            !readValue(s, sync.clockFreqMHz) || !readValue(s, sync.clockValue) ||
            !s.read_string(sync.defaultClockUUID) || !s.read_string(sync.defaultClockName) ||
            !readValue(s, sync.defaultClockFreqMHz) || !readValue(s, sync.defaultClockValue)) {
            PW_WARNING("WARNING: Couldn't extract clock sync data\n");
            return FieldRead::kBrokenEntry;
        }
        clockSyncs.push_back(std::move(sync));
    }
    return FieldRead::kRead;
}

// The tree keeps the nodes read before it ends or turns out damaged; after a damaged node
// the read position is inside the tree, so nothing further is read.
SystemMetadata::FieldRead SystemMetadata::readTopologyTree_i(Serializer& s) {
    if (!hasCount(s)) {
        return FieldRead::kMissing;
    }
    return cpuTopology.deserializeTree(s) == 0 ? FieldRead::kRead : FieldRead::kStop;
}

SystemMetadata::FieldRead SystemMetadata::readHGSMapping_i(Serializer& s) {
    if (!hasCount(s)) {
        return FieldRead::kMissing;
    }
    cpuTopology.deserializeHGS(s);
    return FieldRead::kRead;
}

// The notes read before a damaged one are kept.
SystemMetadata::FieldRead SystemMetadata::readSlice_i(Serializer& s) {
    uint8_t bits = 0;
    if (!readValue(s, bits)) {
        // A result stored before slices were kept is a whole collection: nothing to say.
        return FieldRead::kAbsent;
    }
    sliceStartsLater = (bits & kSliceStartsLaterBit) != 0;
    sliceStopsEarlier = (bits & kSliceStopsEarlierBit) != 0;
    return FieldRead::kRead;
}

SystemMetadata::FieldRead SystemMetadata::readSliceCollectionBegin_i(Serializer& s) {
    // Only a slice that starts later stores it; one stored before it was kept measures its
    // first intervals from its own start.
    uint64_t begin = 0;
    if (!sliceStartsLater || !readValue(s, begin)) {
        return FieldRead::kAbsent;
    }
    sliceCollectionBeginTSC = begin;
    return FieldRead::kRead;
}

SystemMetadata::FieldRead SystemMetadata::readUserNotes_i(Serializer& s) {
    uint16_t count = 0;
    if (!readCount(s, count)) {
        return FieldRead::kMissing;
    }
    userNotes.clear();
    for (uint16_t i = 0; i < count; ++i) {
        std::string note;
        if (!s.read_string(note)) {
            PW_WARNING("WARNING: couldn't extract the notes for the user after %u of %u\n", static_cast<unsigned>(i),
                       static_cast<unsigned>(count));
            return FieldRead::kStop;
        }
        userNotes.push_back(std::move(note));
    }
    return FieldRead::kRead;
}

void SystemMetadata::checkFields_i() {
    readDamage.clear();
    spanFromRecords = false;
    // A frequency of the processor that no processor has (not a number, or out of range) is
    // not known, as 0 says: the tables that need one say so when they have samples.
    for (float* frequency : {&busFreqMHz, &lfmFreqMHz, &hfmFreqMHz, &baseFreqMHz}) {
        if (*frequency != 0.0f && !clockFrequencyPlausible(*frequency)) {
            *frequency = 0.0f;
        }
    }
    // The base operating frequency lies between the lowest and the highest frequency of its
    // processor: one outside them (where they are known) cannot be told right, and is not known.
    if (baseFreqMHz != 0.0f && ((lfmFreqMHz != 0.0f && baseFreqMHz < lfmFreqMHz - 1.0f) ||
                                (hfmFreqMHz != 0.0f && baseFreqMHz > hfmFreqMHz + 1.0f))) {
        baseFreqMHz = 0.0f;
    }
    const auto timevalOfEra = [](uint64_t ns) { return ns >= kEarliestTimevalNs && ns < kLatestTimevalNs; };
    for (uint64_t* timeval : {&startTimeval, &stopTimeval}) {
        if (*timeval != 0 && !timevalOfEra(*timeval)) {
            readDamage.push_back(std::string("the collection ") + (timeval == &startTimeval ? "start" : "end") +
                                 " time of the result (" + std::to_string(*timeval) +
                                 " ns since 1970) is no date of this era: the report headers say N/A for it");
            *timeval = 0;
        }
    }
    if (startTimeval != 0 && stopTimeval != 0 && stopTimeval < startTimeval) {
        readDamage.push_back("the collection end time of the result (" + std::to_string(stopTimeval) +
                             " ns since 1970) is before its start time (" + std::to_string(startTimeval) +
                             "): both are left out, and the report headers say N/A for them");
        startTimeval = 0;
        stopTimeval = 0;
    }
    // A collection that never ended (it was killed) has neither an end timestamp nor an end
    // time: its reader takes its span from its records.
    if (stopTSC == 0 && stopTimeval == 0) {
        return;
    }
    std::string why;
    if (stopTSC == 0) {
        why = "is 0, though the collection ended";
    } else if (stopTSC <= startTSC) {
        why = "is not after its begin timestamp (" + std::to_string(startTSC) + ")";
    } else if (clockFrequencyPlausible(pvaClockFreqMHz) && startTimeval != 0 && stopTimeval != 0) {
        const double spanNs =
            static_cast<double>(stopTSC - startTSC) * 1000.0 / static_cast<double>(pvaClockFreqMHz);
        const double wallNs = static_cast<double>(stopTimeval - startTimeval);
        const double toleranceNs =
            kThreadStartAllowanceNs + (pollingIntervalMs != 0 ? static_cast<double>(pollingIntervalMs) * 1e6 : kUnknownPollNs);
        if (spanNs > wallNs + toleranceNs || spanNs + toleranceNs < wallNs) {
            why = std::string(spanNs > wallNs ? "lies " : "lies only ") + systemMetadataNumberText(spanNs / 1e9) +
                  " s after its begin timestamp (" + std::to_string(startTSC) +
                  "), though the collection's wall-clock times span " + systemMetadataNumberText(wallNs / 1e9) + " s";
        }
    }
    if (why.empty()) {
        return;
    }
    readDamage.push_back("the collection end timestamp of the result (" + std::to_string(stopTSC) + ") " + why);
    spanFromRecords = true;
    m_storedStartTSC = startTSC;
    m_storedStopTSC = stopTSC;
    startTSC = 0;
    stopTSC = UINT64_MAX;
}

void SystemMetadata::takeSpanOfRecords(bool any, uint64_t first, uint64_t last) {
    if (!spanFromRecords) {
        return;
    }
    spanFromRecords = false;
    std::string& finding = readDamage.back();
    if (!any) {
        // Nothing to measure: the span is empty, and every table with it.
        startTSC = m_storedStartTSC;
        stopTSC = m_storedStartTSC;
        finding += ": the result holds no records to take its span from";
        return;
    }
    // The stored begin or end that, with the wall-clock span, covers the records (within a
    // second) is kept, and the other end follows from it; else the span is the records'.
    const bool clockKnown = clockFrequencyPlausible(pvaClockFreqMHz);
    const bool wallKnown = clockKnown && startTimeval != 0 && stopTimeval >= startTimeval;
    const double ticksPerNs = clockKnown ? static_cast<double>(pvaClockFreqMHz) / 1000.0 : 0.0;
    const auto wallTicks = static_cast<uint64_t>(wallKnown ? static_cast<double>(stopTimeval - startTimeval) * ticksPerNs : 0.0);
    const uint64_t slack = static_cast<uint64_t>(ticksPerNs * 1e9);
    const uint64_t storedStart = m_storedStartTSC;
    const uint64_t storedStop = m_storedStopTSC;
    std::string taken;
    if (wallKnown && storedStart <= first && storedStart <= UINT64_MAX - wallTicks &&
        storedStart + wallTicks + slack >= last) {
        startTSC = storedStart;
        stopTSC = storedStart + wallTicks;
        taken = "its begin timestamp and its wall-clock span";
    } else if (wallKnown && storedStop >= last && storedStop >= wallTicks && storedStop - wallTicks <= first + slack) {
        startTSC = storedStop - wallTicks;
        stopTSC = storedStop;
        taken = "its end timestamp and its wall-clock span";
    } else {
        startTSC = first;
        stopTSC = last;
        taken = "its first and last records";
    }
    finding += ": the collection is taken to span from " + std::to_string(startTSC) + " to " +
               std::to_string(stopTSC) + ", from " + taken;
    if (clockKnown && startTimeval != 0 && !wallKnown) {
        stopTimeval = startTimeval + static_cast<uint64_t>(static_cast<double>(stopTSC - startTSC) / ticksPerNs);
    }
}

int SystemMetadata::deserialize_i(Serializer& s, uint32_t version) {
    (void)version;  // older forms are told apart by the record's own appVersion
    if (deserializeRequired_i(s) != 0 || deserializeOptional_i(s) != 0) {
        return -1;
    }
    checkFields_i();
    // The run being read sets the default-clock figures and the CPU entities of the process.
    if (g_pluginEnvironment != nullptr) {
        g_pluginEnvironment->setDefaultClockToTSCRatio(pvaClockFreqMHz, baseFreqMHz);
    }
    DataHandleProvider::resetTopology(*this);
    return 0;
}

}  // namespace pwr
