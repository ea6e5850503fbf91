#include "plugins/core/results/pvw2_result_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "buffer/pv_buffer.h"
#include "buffer/pv_extensible_backing_store.h"
#include "framework/metadata.h"
#include "framework/plugin_environment.h"
#include "framework/power_state_events.h"
#include "framework/plugin_capability.h"
#include "framework/system_metadata.h"
#include "os/files.h"
#include "os/trace_file.h"
#include "plugins/core/collection/tmp_section_file.h"
#include "plugins/core/collection/wall_clock.h"
#include "plugins/core/tracing/event_callbacks.h"
#include "plugins/core/tracing/extra_session.h"
#include "plugins/core/tracing/hw_session.h"
#include "plugins/core/tracing/info_session.h"
#include "plugins/core/tracing/os_session.h"
#include "plugins/core/results/pva2_result_file.h"
#include "plugins/core/results/result_loss.h"
#include "plugins/core/tracing/symbol_resolver.h"
#include "plugins/core/os_traced/wakeup_analysis_stream.h"
#include "runtime/clock_source.h"
#include "runtime/logging.h"
#include "runtime/partial_file.h"
#include "runtime/pw_utils.h"
#include "runtime/run_losses.h"
#include "runtime/serializer.h"

namespace {

constexpr const char* kPvw2ResultFileUUID = "50288369-5da7-4789-950f-32842b910422";
constexpr uint64_t kVersionMarkerBit = uint64_t{1} << 63;
constexpr const char* kSectionsSuffix = "_sections";
// The sections file while it is written.
constexpr const char* kPartialSuffix = ".part";
// The info log's entry that names the collecting process while the collection runs.
constexpr const char* kRunningProcessKey = "PID";
// The data-file entry that names the features whose end readings a killed run cannot have.
constexpr const char* kEndReadsNotKeptKey = "END-READS-NOT-KEPT";
// The data-file entry that names the run: the collecting process's id and the wall time, in
// nanoseconds, at which the info log was first written ("<pid>-<ns>"). The info log and the
// sections companion both carry it, and the session logs of the run begin after that time:
// a file of the same name left by another run is told apart and left out.
constexpr const char* kRunKey = "RUN";
// The data-file entry of the info log written at the start that names the collectors'
// temporary section files of the run (comma-separated names in the result's folder).
constexpr const char* kTmpSectionsKey = "TMP-SECTIONS";
// The kernel collector's temporary section: the end checkpoint's latest readings.
constexpr const char* kEndCheckpointStem = "PVKernelCollector_tmp_";
// The collectors' temporary section files and their sorting: the name in the collector
// working directory (the result's folder) is the stem, the process id, "_" and a number. The
// kernel collector's holds the latest readings of the messages read only at the end.
constexpr struct {
    const char* stem;
    uint16_t sorting;
} kTmpSections[] = {{"PVConstantCollector_tmp_", 2},
                    {"PVFileCollector_tmp_", 1},
                    {kEndCheckpointStem, 2},
                    {"PVAplogCollector_tmp_", 1},
                    {"PVDumpsysCollector_tmp_", 1}};

// The run of the collection under way, from its start to its result.
std::string& currentRun() {
    static std::string run;
    return run;
}

std::string makeRun(uint64_t startNs) { return std::to_string(::getpid()) + "-" + std::to_string(startNs); }

// The first value of a data-file entry's key in the records; empty when there is none.
std::string dataFileValue(const std::vector<pwr::Metadata*>& metadata, const std::string& wanted, bool& found) {
    found = false;
    for (const pwr::Metadata* record : metadata) {
        const auto* collector = dynamic_cast<const pwr::CollectorMetadata*>(record);
        if (collector == nullptr || collector->getName() != "DATA-FILE") {
            continue;
        }
        for (const auto& [key, value] : collector->getValues()) {
            if (key == wanted) {
                found = true;
                return value;
            }
        }
    }
    return std::string();
}

std::string dataFileValue(const std::vector<pwr::Metadata*>& metadata, const std::string& wanted) {
    bool found = false;
    return dataFileValue(metadata, wanted, found);
}

// The wall time at which a run began, from its name; 0 when the name has none.
uint64_t runStartNs(const std::string& run) {
    const std::size_t dash = run.find('-');
    if (dash == std::string::npos || dash + 1 >= run.size() ||
        run.find_first_not_of("0123456789", dash + 1) != std::string::npos || run.size() - dash - 1 > 19) {
        return 0;
    }
    return std::stoull(run.substr(dash + 1));
}

// The folder of a result's files, with its separator ("./" for a bare name).
std::string folderOf(const std::string& path) {
    const std::size_t separator = path.find_last_of('/');
    return separator == std::string::npos ? "./" : path.substr(0, separator + 1);
}

// False when the session log was begun before the run did (a log another run left under the
// same name: this run was stopped before its session began), or after the run stopped (a later
// run's, written beside this result). A log whose header cannot be read, or that names no start,
// is the run's own as far as can be told. `runStop` is 0 for a run that did not end.
bool sessionLogOfRun(const std::string& log, uint64_t runStart, uint64_t runStop, uint64_t& logStart) {
    logStart = 0;
    if (runStart == 0) {
        return true;
    }
    FILE* file = nullptr;
    std::string reason;
    if (!pwr::openRegularFileHandle(&file, log, reason)) {
        return true;
    }
    uint8_t header[pwr::os::kTraceFileHeaderSize];
    const std::size_t got = std::fread(header, 1, sizeof(header), file);
    std::fclose(file);
    pwr::os::TraceFileInfo info;
    std::string detail;
    if (got != sizeof(header) || pwr::os::decodeTraceFileHeader(header, got, info, detail) != 0) {
        return true;
    }
    logStart = info.startTimeNs;
    return logStart == 0 || (logStart >= runStart && (runStop == 0 || logStart <= runStop));
}

// A buffer of `count` fresh spill-to-disk stores, or null when one cannot be made.
std::unique_ptr<pwr::PVBuffer> makeBuffer(uint64_t count) {
    auto* prototype = new pwr::PVExtensibleBackingStore();
    if (!prototype->isOpen()) {
        delete prototype;
        PW_WARNING("WARNING: ERROR creating a store for the replayed records\n");
        return nullptr;
    }
    auto buffer = std::make_unique<pwr::PVBuffer>(prototype, count);
    if (buffer->getStoreCount() != count) {
        PW_WARNING("WARNING: ERROR creating a store for the replayed records\n");
        return nullptr;
    }
    return buffer;
}

uint64_t hardwareThreadCount(const pwr::SystemMetadata& system) {
    std::vector<const pwr::TNode*> threads;
    system.cpuTopology.getAllThreads(threads);
    return threads.size();
}

// Writes the info events of the run into the running info session: 0 or -1.
int writeInfoEvents(const pwr::SystemMetadata& system, const std::vector<const pwr::Metadata*>& records) {
    InfoProvider provider;
    const uint64_t marker = uint64_t{system.appVersion} | kVersionMarkerBit;
    if (!provider.WriteIntEvent(infoEventDescriptor(kMarkerEventId, 30), marker)) {
        PW_WARNING("WARNING: ERROR writing magic marker and version to infoSession.\n");
        return -1;
    }
    if (provider.writeMetadataEvent(infoEventDescriptor(kSystemMetadataEventId, 31), system) != 0) {
        PW_WARNING("WARNING: ERROR writing system metadata info to infoSession.\n");
        if (!provider.lastFailure().empty()) {
            PW_ERROR("ERROR: the system metadata cannot be stored in the infoSession: %s\n",
                     provider.lastFailure().c_str());
        }
        return -1;
    }
    // A record that cannot be stored is left out, and the result with everything else is
    // kept: the collected samples are not lost for it.
    for (const pwr::Metadata* record : records) {
        if (provider.writeMetadataEvent(infoEventDescriptor(kMessageMetadataEventId, 32), *record) != 0) {
            const std::string cause = provider.lastFailure().empty() ? "" : " (" + provider.lastFailure() + ")";
            PW_ERROR(
                "ERROR: a metadata record (type %d, plug-in %d) could not be stored in the infoSession%s -- "
                "the reports that need it will be missing\n",
                static_cast<int>(record->getType()), record->getPluginID(), cause.c_str());
        }
    }
    return 0;
}

// The log file of a session, for messages.
std::string logFileOf(const std::string& path, const char* suffix) {
    std::string name;
    return EtwSession::sessionFileName(path, suffix, name) ? name : path;
}

// When the result cannot be completed: the logs of the run that hold its events. The info
// log written at the start makes them readable with -i, as an incomplete result.
void sayWhatIsKept(const std::string& path, const std::vector<pwr::Metadata*>& metadata) {
    const uint32_t logs = findSessionLogs(metadata);
    std::string kept;
    const struct {
        uint32_t bit;
        const char* suffix;
    } candidates[] = {{0, "_infoSession"},
                      {kExtraSessionLog, "_extraSession"},
                      {kHwSessionLog, "_hwSession"},
                      {kOsSessionLog, "_osSession"}};
    for (const auto& candidate : candidates) {
        const std::string name = logFileOf(path, candidate.suffix);
        if ((candidate.bit == 0 || (logs & candidate.bit) != 0) && ::access(name.c_str(), F_OK) == 0) {
            kept += (kept.empty() ? "" : ", ") + name;
        }
    }
    if (!kept.empty()) {
        PW_ERROR("ERROR: the result %s is not complete; the collected events are kept in %s\n", path.c_str(),
                 kept.c_str());
    }
}

// Whether every file the result may have can be named in its folder; said when one cannot.
bool resultNamesFit(const std::string& path) {
    const long pathMax = ::pathconf(folderOf(path).c_str(), _PC_NAME_MAX);
    const std::size_t nameMax = pathMax > 0 ? static_cast<std::size_t>(pathMax) : 255;
    std::vector<std::string> names;
    for (const char* suffix : {"_infoSession", "_extraSession", "_hwSession", "_osSession", "_Capture"}) {
        names.push_back(logFileOf(path, suffix));
    }
    names.push_back(logFileOf(path, "_infoSession") + kPartialSuffix);
    std::string companion;
    if (sectionsCompanionName(path, companion)) {
        names.push_back(companion + kPartialSuffix);
    }
    for (const std::string& name : names) {
        const std::size_t separator = name.find_last_of('/');
        const std::size_t length = separator == std::string::npos ? name.size() : name.size() - separator - 1;
        if (length > nameMax) {
            PW_ERROR("ERROR: the result name %s is too long: its file %s would have a name of %zu characters, more "
                     "than the %zu a file name may have\n",
                     path.c_str(), name.c_str(), length, nameMax);
            return false;
        }
    }
    return true;
}

// The files an earlier run of the result left under its names go when a new run takes the name
// (its info log is written at the start, so the earlier result is no longer whole): a log of a
// session this run does not have, a merged trace or sections file it does not write, the
// wakeup analysis of the earlier result, and the parts of them a killed run left. The files
// this run writes are made again by it. Only these names of the result are touched: whatever
// else the folder holds stays; a folder or pipe under such a name stays too.
void removeEarlierRunFiles(const std::string& path) {
    std::vector<std::string> names;
    for (const char* suffix : {"_extraSession", "_hwSession", "_osSession", "_Capture"}) {
        names.push_back(logFileOf(path, suffix));
    }
    std::string companion;
    if (sectionsCompanionName(path, companion)) {
        names.push_back(companion);
    }
    const std::string extension = ".etl";
    if (path.size() > extension.size() && path.compare(path.size() - extension.size(), extension.size(), extension) == 0) {
        names.push_back(wakeupAnalysisFileOf(path.substr(0, path.size() - extension.size())));
    }
    for (std::size_t i = 0, count = names.size(); i < count; ++i) {
        names.push_back(pwr::partialNameOf(names[i]));
    }
    // Of the info log only its part: the log itself is written now.
    names.push_back(pwr::partialNameOf(logFileOf(path, "_infoSession")));
    for (const std::string& name : names) {
        struct stat status {};
        if (::lstat(name.c_str(), &status) != 0 || !(S_ISREG(status.st_mode) || S_ISLNK(status.st_mode))) {
            continue;
        }
        if (::unlink(name.c_str()) != 0) {
            const int errnum = errno;
            PW_ERROR("WARNING: %s, a file of an earlier run of the result %s, cannot be removed: %s\n", name.c_str(),
                     path.c_str(), pwr::pw_strerrorText(errnum).c_str());
        }
    }
}

// Records the info events into the session: 0 or -1.
int writeInfoSession(InfoSession& session, const std::string& path, const pwr::SystemMetadata& system,
                     const std::vector<const pwr::Metadata*>& records) {
    if (!session.begin()) {
        PW_WARNING("WARNING: ERROR starting the infoSession(%s)\n", path.c_str());
        return -1;
    }
    if (writeInfoEvents(system, records) != 0) {
        // The session is ended all the same: left running it would hold its name.
        session.end();
        return -1;
    }
    if (!session.end()) {
        PW_WARNING("WARNING: ERROR stopping the infoSession(%s)\n", path.c_str());
        return -1;
    }
    return 0;
}

// Writes the info log of the result: 0 or -1. The log of the run's end replaces the one of
// its start only when whole: it is written under another name and renamed, so that a run
// killed meanwhile keeps the start's log, and its reader reads the run as one that did not
// end. A part that could not be finished is removed.
int writeInfoLog(const std::string& path, const pwr::SystemMetadata& system,
                 const std::vector<const pwr::Metadata*>& records, bool replacing) {
    std::unique_ptr<InfoSession> session;
    try {
        session = std::make_unique<InfoSession>(path, nullptr, nullptr, 0);
    } catch (const std::exception&) {
        PW_WARNING("WARNING: ERROR starting the infoSession(%s)\n", path.c_str());
        return -1;
    }
    const std::string log = session->getLogFileName();
    const std::string partial = log + kPartialSuffix;
    if (replacing) {
        session->recordInto(partial);
    }
    const int written = writeInfoSession(*session, path, system, records);
    if (!replacing) {
        return written;
    }
    if (written == 0 && pwr::os::renameFile(partial, log, true)) {
        return 0;
    }
    if (written == 0) {
        const int errnum = errno;
        PW_ERROR("ERROR: cannot rename %s to %s: %s\n", partial.c_str(), log.c_str(),
                 pwr::pw_strerrorText(errnum).c_str());
    }
    std::remove(partial.c_str());
    return -1;
}

}  // namespace

pwr::os::EventDescriptor infoEventDescriptor(uint16_t id, uint8_t opcode) {
    pwr::os::EventDescriptor descriptor;
    descriptor.id = id;
    descriptor.version = 2;
    descriptor.channel = 16;
    descriptor.level = 0;
    descriptor.opcode = opcode;
    descriptor.task = 3000;
    descriptor.keyword = 0x8000000000000000ULL;
    return descriptor;
}

InfoProvider::InfoProvider() : EtwProvider(kInfoProviderGuid) {}

int InfoProvider::writeMetadataEvent(const pwr::os::EventDescriptor& descriptor,
                                     const pwr::Metadata& metadata) {
    m_lastFailure.clear();
    pwr::Serializer serializer;
    if (metadata.serialize(serializer) != 0) {
        m_lastFailure = "it holds more than its stored form allows";
        return -1;
    }
    const std::vector<uint8_t>& bytes = serializer.get_buffer();
    // An event holds at most 65,535 bytes of data, the record's length among them.
    constexpr std::size_t kEventDataBytes = 65535 - sizeof(int);
    if (bytes.size() > kEventDataBytes) {
        m_lastFailure = "its " + std::to_string(bytes.size()) + " bytes exceed the " +
                        std::to_string(kEventDataBytes) + " bytes an event holds";
    }
    errno = 0;
    if (WriteStructEvent(descriptor, bytes.data(), static_cast<int>(bytes.size()))) {
        return 0;
    }
    const int errnum = errno;
    PW_LOG_STREAM(PW_LOG_LEVEL_WARNING) << "ERROR writing serialized metadata info to output file"
                                        << ": errnum=" << errnum << ": " << pwr::pw_strerrorText(errnum) << std::endl;
    return -1;
}

uint32_t findSessionLogs(const std::vector<pwr::Metadata*>& metadata) {
    uint32_t logs = 0;
    for (const pwr::Metadata* record : metadata) {
        const auto* collector = dynamic_cast<const pwr::CollectorMetadata*>(record);
        if (collector == nullptr || collector->getName() != "DATA-FILE") {
            continue;
        }
        for (const auto& [key, value] : collector->getValues()) {
            if (key == "ETL") {
                if (value == "_hwSession") {
                    logs |= kHwSessionLog;
                } else if (value == "_extraSession") {
                    logs |= kExtraSessionLog;
                } else if (value == "_osSession") {
                    logs |= kOsSessionLog;
                }
            } else if (key == "PV2" && value == kSectionsSuffix) {
                logs |= kSectionsCompanion;
            }
        }
    }
    return logs;
}

bool sectionsCompanionName(const std::string& etlFileName, std::string& out) {
    std::string named;
    if (!EtwSession::sessionFileName(etlFileName, kSectionsSuffix, named)) {
        return false;
    }
    out = named.substr(0, named.find_last_of('.')) + ".pv2";
    return true;
}

PVW2ResultFile::PVW2ResultFile() : ResultFilePlugin(kPvw2ResultFileUUID) {
    addCapability(new pwr::ResultFilePluginCapability("etl", 2, 0, 0));
}

int PVW2ResultFile::writeResultStart(const std::string& path, const pwr::SystemMetadata& system,
                                     const std::vector<pwr::Metadata*>& metadata) {
    if (!resultNamesFit(path)) {
        return -1;
    }
    // The start as known now; the stop stays 0 until writeResultFile rewrites the log, which
    // is how a reader tells a collection that never ended.
    pwr::SystemMetadata atStart = system;
    atStart.startTSC = pwr::getPVATimestamp();
    atStart.startTimeval = getWallClockNanoseconds();
    atStart.stopTSC = 0;
    atStart.stopTimeval = 0;
    std::vector<const pwr::Metadata*> records(metadata.begin(), metadata.end());
    // The collectors' temporary section files carry the process id in their names: a run
    // that is killed leaves them beside its logs, and a reader finds them by it.
    pwr::CollectorMetadata running("DATA-FILE");
    running.addValue(kRunningProcessKey, std::to_string(::getpid()));
    currentRun() = makeRun(atStart.startTimeval);
    running.addValue(kRunKey, currentRun());
    // The collectors are configured: the temporary sections open now are this run's, and a
    // reader takes these and no others (an earlier process of the same id may have left some).
    std::string tmpSections;
    for (const std::string& tmp : TmpSectionFile::openPaths()) {
        const std::size_t separator = tmp.find_last_of('/');
        tmpSections += (tmpSections.empty() ? "" : ",") + (separator == std::string::npos ? tmp : tmp.substr(separator + 1));
    }
    running.addValue(kTmpSectionsKey, tmpSections);
    records.push_back(&running);
    removeEarlierRunFiles(path);
    return writeInfoLog(path, atStart, records, false);
}

void PVW2ResultFile::discardResultStart(const std::string& path) {
    currentRun().clear();
    std::remove(logFileOf(path, "_infoSession").c_str());
}

int PVW2ResultFile::writeResultFile(const std::string& path, const pwr::SystemMetadata& system,
                                    const std::vector<pwr::Metadata*>& metadata,
                                    const std::vector<std::string>& sectionFiles) {
    std::vector<const pwr::Metadata*> records(metadata.begin(), metadata.end());
    pwr::CollectorMetadata companionEntry("DATA-FILE");
    // The run this result belongs to, named in its info log and its companion alike.
    pwr::CollectorMetadata runEntry("DATA-FILE");
    // Without a recorded start the run's name tells no start (0): its logs are not checked by it.
    runEntry.addValue(kRunKey, currentRun().empty() ? makeRun(0) : currentRun());
    currentRun().clear();
    // The collectors' sections travel beside the logs as a whole ".pv2" result. It is written
    // under another name, and renamed only after the info log has recorded the end: a renamed
    // sections file always belongs to a collection whose end was recorded. A run killed before
    // the end was recorded leaves no sections file under its name, and its reader takes the
    // temporary sections instead; one killed between the two finds the whole sections file
    // under the other name.
    std::string companion;
    std::string partial;
    if (!sectionFiles.empty()) {
        if (!sectionsCompanionName(path, companion)) {
            PW_WARNING("WARNING: ERROR naming the sections file of result %s\n", path.c_str());
            return -1;
        }
        partial = companion + kPartialSuffix;
        std::vector<pwr::Metadata*> companionRecords(metadata.begin(), metadata.end());
        companionRecords.push_back(&runEntry);
        PVA2ResultFile sections;
        errno = 0;
        if (sections.writeResultFile(partial, system, companionRecords, sectionFiles) != 0) {
            const int errnum = errno;
            PW_WARNING("WARNING: ERROR writing the sections file %s\n", companion.c_str());
            // A part of it would read as a damaged result; the sections stay in their files.
            std::remove(partial.c_str());
            PW_ERROR("ERROR: cannot write %s: %s\n", companion.c_str(),
                     errnum != 0 ? pwr::pw_strerrorText(errnum).c_str() : "the write failed");
            sayWhatIsKept(path, metadata);
            return -1;
        }
        companionEntry.addValue("PV2", kSectionsSuffix);
        records.push_back(&companionEntry);
    }
    records.push_back(&runEntry);
    if (writeInfoLog(path, system, records, true) != 0) {
        // The whole sections stay under their other name, where a reader of the run finds them.
        PW_ERROR("ERROR: cannot write %s\n", logFileOf(path, "_infoSession").c_str());
        sayWhatIsKept(path, metadata);
        return -1;
    }
    errno = 0;
    if (!partial.empty() && !pwr::os::renameFile(partial, companion, true)) {
        // The end is recorded and the sections are whole: a reader takes them under this name.
        const int errnum = errno;
        PW_ERROR("ERROR: cannot rename %s to %s: %s; the result reads it under its first name\n", partial.c_str(),
                 companion.c_str(), errnum != 0 ? pwr::pw_strerrorText(errnum).c_str() : "the rename failed");
        return -1;
    }
    if (EtwSession::isMergeRequired() && !EtwSession::mergeLogs(path)) {
        PW_WARNING("WARNING: Failed to merge etl log files for QDX.\n");
    }
    return 0;
}

namespace {

// The collectors' temporary section files a killed run of the result left in its folder,
// read into the buffer: the number of files, or -1 when one cannot be read. `finished` is
// set when one of them was finished: the collection ended, but its end was not written.
int readKilledRunSections(const std::string& path, const std::vector<pwr::Metadata*>& metadata,
                          const pwr::SystemMetadata& system, pwr::PVBuffer& buffer, ResultLoss& loss,
                          bool& finished) {
    finished = false;
    const std::string folder = folderOf(path);
    std::vector<std::pair<std::string, uint16_t>> files;
    const auto sortingOf = [](const std::string& name, uint16_t& sorting) {
        for (const auto& section : kTmpSections) {
            const std::string stem = section.stem;
            if (name.rfind(stem, 0) == 0) {
                sorting = section.sorting;
                return true;
            }
        }
        return false;
    };
    bool listed = false;
    const std::string names = dataFileValue(metadata, kTmpSectionsKey, listed);
    if (listed) {
        // The info log names the run's own files: no other is read, whatever its name.
        std::size_t from = 0;
        while (from < names.size()) {
            const std::size_t comma = std::min(names.find(',', from), names.size());
            const std::string name = names.substr(from, comma - from);
            from = comma + 1;
            uint16_t sorting = 0;
            if (!name.empty() && name.find('/') == std::string::npos && sortingOf(name, sorting) &&
                ::access((folder + name).c_str(), F_OK) == 0) {
                files.emplace_back(folder + name, sorting);
            }
        }
    } else {
        // A result of a version that did not name them: the files carrying the process's id.
        const std::string pid = dataFileValue(metadata, kRunningProcessKey);
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) {
            return 0;
        }
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
            const std::string name = entry.path().filename().string();
            for (const auto& section : kTmpSections) {
                const std::string prefix = std::string(section.stem) + pid + "_";
                if (name.rfind(prefix, 0) == 0 && name.size() > prefix.size() &&
                    name.find_first_not_of("0123456789", prefix.size()) == std::string::npos) {
                    files.emplace_back(folder + name, section.sorting);
                }
            }
        }
    }
    // In the order the collectors made them, as a finished run would have appended them.
    std::sort(files.begin(), files.end());
    for (const auto& [file, sorting] : files) {
        // The end checkpoint's readings are all taken after the run began.
        const bool checkpoint = file.find(kEndCheckpointStem, folder.size()) == folder.size();
        bool sectionFinished = false;
        const int read =
            checkpoint && system.startTSC != 0
                ? readUnfinishedSection(file, sorting, system, buffer, loss, sectionFinished, system.startTSC)
                : readUnfinishedSection(file, sorting, system, buffer, loss, sectionFinished);
        if (read != 0) {
            PW_ERROR("ERROR: the collector section %s of result %s cannot be read.\n", file.c_str(), path.c_str());
            return -1;
        }
        finished = finished || sectionFinished;
    }
    return static_cast<int>(files.size());
}

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string>& names) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    }
    return text;
}

// The features, from the data-file entries, whose end readings a killed run does not have,
// listed.
std::string endReadsNotKept(const std::vector<pwr::Metadata*>& metadata) {
    std::vector<std::string> names;
    for (const pwr::Metadata* record : metadata) {
        const auto* collector = dynamic_cast<const pwr::CollectorMetadata*>(record);
        if (collector == nullptr || collector->getName() != "DATA-FILE") {
            continue;
        }
        for (const auto& [key, value] : collector->getValues()) {
            if (key != kEndReadsNotKeptKey) {
                continue;
            }
            std::size_t from = 0;
            while (from <= value.size()) {
                const std::size_t comma = std::min(value.find(',', from), value.size());
                if (comma > from) {
                    names.push_back(value.substr(from, comma - from));
                }
                from = comma + 1;
            }
        }
    }
    return listed(names);
}

// Notes what the replay of a session's log could not read. True when it lost no more than the
// records after a cut at the file's end.
// sampleBatches: the session's own records judged by their stamps are the hardware log's sample
// batches.
bool noteReplayLoss(const EtwSession& session, ResultLoss& loss, bool sampleBatches = false) {
    if (!session.replayLoss().empty()) {
        loss.add(session.replayLoss());
    }
    const uint64_t unknown = takeReplayUnknownRecords();
    if (unknown != 0) {
        loss.add(session.getLogFileName() + ": " + std::to_string(unknown) +
                 (unknown == 1 ? " record carries" : " records carry") +
                 " a provider or event id its session does not record (a damaged id): left out");
    }
    const uint64_t outside = takeReplayOutsideRecords();
    if (outside != 0) {
        loss.add(session.getLogFileName() + ": " + std::to_string(outside) +
                 " records stamped outside the collection (a damaged timestamp) are left out");
    }
    const uint64_t strayBatches = sampleBatches ? session.replayStrayRecords() : 0;
    const uint64_t stray = takeReplayStrayRecords() + strayBatches;
    if (stray != 0) {
        loss.add(session.getLogFileName() + ": " + std::to_string(stray) +
                 (stray == 1 ? " sample batch stamped" : " sample batches stamped") +
                 " out of order with the batches around it (a damaged timestamp) left out");
    }
    const uint64_t strayRecords = session.replayStrayRecords() - strayBatches;
    if (strayRecords != 0) {
        loss.add(session.getLogFileName() + ": " + std::to_string(strayRecords) +
                 (strayRecords == 1 ? " record stamped" : " records stamped") +
                 " out of order with the records around it (a damaged timestamp) left out");
    }
    const uint64_t dropped = takeReplayDroppedRecords();
    if (dropped != 0) {
        loss.add(session.getLogFileName() + ": " + std::to_string(dropped) +
                 " records left out, each named at -d 2");
    }
    int errnum = 0;
    const uint64_t unkept = takeReplayUnkeptRecords(errnum);
    if (unkept != 0) {
        // Not the log's fault but this run's: an error, and the run fails.
        const std::string cause = session.getLogFileName() + ": " + std::to_string(unkept) +
                                  " records could not be kept in memory or on disk (" +
                                  pwr::pw_strerrorText(errnum) + ")";
        PW_ERROR("ERROR: %s\n", cause.c_str());
        pwr::noteRunLoss(cause);
        loss.add(cause);
    }
    return (session.replayLoss().empty() || session.replayCutShort()) && unknown == 0 && outside == 0 && stray == 0 &&
           strayRecords == 0 && dropped == 0 && unkept == 0;
}

// Frees records read but not kept.
void deleteRecords(std::vector<pwr::Metadata*>& records) {
    for (pwr::Metadata* record : records) {
        delete record;
    }
    records.clear();
}

// The run's sections file as read: its system metadata, records, sections and losses, and
// the run it names.
struct Companion {
    int read = -1;  // 0 when read whole or in part
    pwr::SystemMetadata system;
    std::vector<std::unique_ptr<pwr::Metadata>> records;
    std::unique_ptr<pwr::PVBuffer> sections = std::make_unique<pwr::PVBuffer>();
    ResultLoss loss;
    bool named = false;  // it names a run
    std::string run;

    // Puts its records in place of those metadata held.
    void giveRecords(std::vector<pwr::Metadata*>& metadata) {
        deleteRecords(metadata);
        for (std::unique_ptr<pwr::Metadata>& record : records) {
            metadata.push_back(record.release());
        }
        records.clear();
    }
};

// The run's sections file: under its name or, when orFirstName, under its first name, when the
// run ended before renaming it. False when there is none.
bool findCompanion(const std::string& path, bool orFirstName, std::string& companion) {
    if (!sectionsCompanionName(path, companion)) {
        return false;
    }
    if (::access(companion.c_str(), F_OK) == 0) {
        return true;
    }
    if (orFirstName && ::access((companion + kPartialSuffix).c_str(), F_OK) == 0) {
        companion += kPartialSuffix;
        return true;
    }
    return false;
}

// Reads the sections file at companion, its records under the version given.
Companion readCompanion(const std::string& companion, uint32_t version) {
    Companion read;
    std::vector<pwr::Metadata*> records;
    PVA2ResultFile reader;
    read.read = reader.readResultFile(companion, version, read.system, records, *read.sections, read.loss);
    read.run = dataFileValue(records, kRunKey, read.named);
    for (pwr::Metadata* record : records) {
        read.records.emplace_back(record);
    }
    return read;
}

// Reads the run's sections file in place of its info log: its system metadata, records (in
// place of any the info log gave) and sections. False, with nothing changed, when it is
// missing or cannot be read whole.
bool metadataFromSections(const std::string& path, uint32_t version, pwr::SystemMetadata& system,
                          std::vector<pwr::Metadata*>& metadata, std::unique_ptr<pwr::PVBuffer>& sections,
                          ResultLoss& loss, std::string& companion) {
    if (!findCompanion(path, false, companion)) {
        return false;
    }
    Companion read = readCompanion(companion, version);
    if (read.read != 0) {
        return false;
    }
    read.giveRecords(metadata);
    system = read.system;
    loss.append(read.loss);
    sections = std::move(read.sections);
    return true;
}

// Reads the run's sections file in place of the records an info log lost: the end of a run
// stores every record of the info log there too. The file is taken under its name, or under
// its first name when the run ended before renaming it, and only when it is this run's: it
// names the run the info log names, or, when the info log lost that name too, it holds the
// same start and stop. False, with nothing changed, otherwise.
bool recordsFromSections(const std::string& path, uint32_t version, const pwr::SystemMetadata& system,
                         std::vector<pwr::Metadata*>& metadata, std::unique_ptr<pwr::PVBuffer>& sections,
                         ResultLoss& loss, std::string& companion) {
    if (!findCompanion(path, true, companion)) {
        return false;
    }
    Companion read = readCompanion(companion, version);
    bool infoNamed = false;
    const std::string infoRun = dataFileValue(metadata, kRunKey, infoNamed);
    const bool sameRun = infoNamed ? read.named && read.run == infoRun
                                   : system.stopTSC != 0 && read.system.startTSC == system.startTSC &&
                                         read.system.stopTSC == system.stopTSC;
    if (read.read != 0 || !read.loss.empty() || !sameRun) {
        return false;
    }
    read.giveRecords(metadata);
    sections = std::move(read.sections);
    loss.add("the run's records are taken from " + companion + ", which holds them whole");
    return true;
}

// The session logs of the result's name that its records do not name, when the info log lost
// records (those naming the logs are written last): each is the run's, as far as can be told,
// and is named again by a data-file entry. The logs found, for the caller's line.
std::string sessionLogsByName(const std::string& path, std::vector<pwr::Metadata*>& metadata) {
    const uint32_t named = findSessionLogs(metadata);
    const struct {
        uint32_t bit;
        const char* suffix;
    } candidates[] = {{kExtraSessionLog, "_extraSession"}, {kHwSessionLog, "_hwSession"}, {kOsSessionLog, "_osSession"}};
    std::string found;
    auto entry = std::make_unique<pwr::CollectorMetadata>("DATA-FILE");
    for (const auto& candidate : candidates) {
        const std::string log = logFileOf(path, candidate.suffix);
        if ((named & candidate.bit) != 0 || pwr::os::fileSize(log) < 0) {
            continue;
        }
        entry->addValue("ETL", candidate.suffix);
        found += (found.empty() ? "" : ", ") + log;
    }
    if (!found.empty()) {
        metadata.push_back(entry.release());
    }
    return found;
}

// A run that did not end has no stop time: its records span what the logs kept, from the
// start the info log was written with (or the first record) to the last record read: a
// message, or a record of a log of traced events that gave none (lastEvent, 0 for none), up
// to which the absence of a traced event is known as well. False, with nothing changed, when
// there is no record.
bool spanOfRecords(pwr::PVBuffer& buffer, pwr::SystemMetadata& system, uint64_t lastEvent) {
    buffer.reset();
    uint64_t first = lastEvent;
    uint64_t last = lastEvent;
    bool any = lastEvent != 0;
    bool anyMessage = false;
    while (const pv_driver_msg* message = buffer.nextMessage()) {
        if (!anyMessage) {
            first = message->tsc;
            anyMessage = true;
        }
        last = std::max(last, message->tsc);
        any = true;
    }
    buffer.reset();
    if (!any) {
        return false;
    }
    if (system.startTSC == 0 || system.startTSC > first) {
        system.startTSC = first;
    }
    system.stopTSC = std::max(last, system.startTSC);
    if (system.pvaClockFreqMHz > 0.0f) {
        const double ns = static_cast<double>(system.stopTSC - system.startTSC) * 1000.0 /
                          static_cast<double>(system.pvaClockFreqMHz);
        system.stopTimeval = system.startTimeval + static_cast<uint64_t>(ns);
    }
    return true;
}

// The plug-ins whose events a log of traced events holds: those of the run's "ETW" entries of
// the kernel logger (the OS session's log) or of any other provider (the extra session's).
std::vector<uint8_t> pluginsOfEventLog(const std::vector<pwr::Metadata*>& metadata, bool kernel) {
    std::vector<uint8_t> plugins;
    for (const pwr::Metadata* record : metadata) {
        const auto* collector = dynamic_cast<const pwr::CollectorMetadata*>(record);
        if (collector == nullptr || collector->getName() != "ETW") {
            continue;
        }
        bool kernelEntry = false;
        int plugin = -1;
        for (const auto& [key, value] : collector->getValues()) {
            if (key == "ProviderName") {
                kernelEntry = value.find(kKernelLoggerProviderText) != std::string::npos;
            } else if (key == "PluginID") {
                plugin = static_cast<int>(pwr::stringToNumber<uint32_t>(value, false) & 0xFFu);
            }
        }
        if (plugin >= 0 && kernelEntry == kernel &&
            std::find(plugins.begin(), plugins.end(), static_cast<uint8_t>(plugin)) == plugins.end()) {
            plugins.push_back(static_cast<uint8_t>(plugin));
        }
    }
    return plugins;
}

// A log of traced events whose records end before its session did: its last record read, and
// whether it holds the kernel's events.
struct EventLogEnd {
    uint64_t last = 0;
    bool kernel = false;
};

// The data-file entries of the logs of traced events that end before the run's stop: each of
// their plug-ins' tables built from events ends at the log's last record read.
void storeEventLogEnds(const std::vector<EventLogEnd>& ends, const pwr::SystemMetadata& system,
                       std::vector<pwr::Metadata*>& metadata) {
    if (ends.empty()) {
        return;
    }
    auto entry = std::make_unique<pwr::CollectorMetadata>("DATA-FILE");
    for (const EventLogEnd& end : ends) {
        const uint64_t last = std::max(end.last, system.startTSC);
        if (last >= system.stopTSC) {
            continue;
        }
        for (const uint8_t plugin : pluginsOfEventLog(metadata, end.kernel)) {
            entry->addValue(pwr::kEventsEndKey, std::to_string(plugin) + " " + std::to_string(last));
        }
    }
    if (!entry->getValues().empty()) {
        metadata.push_back(entry.release());
    }
}

// The features of the run collected through the plug-ins, in name order (the implicit
// hibernation is none the user asked for).
std::vector<std::string> featuresOfPlugins(const std::vector<pwr::Metadata*>& metadata,
                                           const std::vector<uint8_t>& plugins) {
    std::vector<std::string> names;
    for (const pwr::Metadata* record : metadata) {
        if (record == nullptr || record->getType() != pwr::Metadata::MSG_METADATA) {
            continue;
        }
        const auto* message = static_cast<const pwr::MsgMetadata*>(record);
        const int plugin = message->getPluginID();
        const std::string& name = message->getCapName();
        if (plugin >= 0 && plugin <= UINT8_MAX && !name.empty() && name != "hibernation" &&
            std::find(plugins.begin(), plugins.end(), static_cast<uint8_t>(plugin)) != plugins.end() &&
            std::find(names.begin(), names.end(), name) == names.end()) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// What a log of traced events that the result lacks costs, after the cause of its lack: the
// tables of the features built from its events, which are left out.
std::string tablesLeftOutWithout(const std::vector<pwr::Metadata*>& metadata, bool kernel) {
    const std::vector<std::string> features =
        featuresOfPlugins(metadata, pluginsOfEventLog(metadata, kernel));
    if (features.empty()) {
        return std::string();
    }
    return ", and the tables of " + listed(features) + ", built from them, are left out";
}

// The data-file entries of the logs of traced events the result names and lacks: the plug-ins
// whose events they held give no table.
void storeMissingEventLogs(uint32_t missing, std::vector<pwr::Metadata*>& metadata) {
    auto entry = std::make_unique<pwr::CollectorMetadata>("DATA-FILE");
    for (const bool kernel : {false, true}) {
        if ((missing & (kernel ? kOsSessionLog : kExtraSessionLog)) == 0) {
            continue;
        }
        for (const uint8_t plugin : pluginsOfEventLog(metadata, kernel)) {
            entry->addValue(pwr::kLogMissingKey, std::to_string(plugin));
        }
    }
    if (!entry->getValues().empty()) {
        metadata.push_back(entry.release());
    }
}

// What the loss of the extra session's log costs besides its events and tables: the machine's
// sleeps, which only it records.
constexpr const char* kSleepsNotKnownText =
    "; the machine's sleeps are recorded there only, so none is known, and every table built from samples says "
    "so";

// The data-file entries of a hardware log and an extra session's log the result names and lacks
// (each its name and why, empty for none): the features whose samples the hardware log held give
// no table for that cause, and the sampled tables cannot tell the machine's sleeps.
void storeLackingLogs(const std::string& hwLog, const std::string& extraLog, std::vector<pwr::Metadata*>& metadata) {
    if (hwLog.empty() && extraLog.empty()) {
        return;
    }
    auto* entry = new pwr::CollectorMetadata("DATA-FILE");
    if (!hwLog.empty()) {
        entry->addValue(pwr::kSamplesLogLackingKey, hwLog);
    }
    if (!extraLog.empty()) {
        entry->addValue(pwr::kSleepsNotKnownKey, extraLog);
    }
    metadata.push_back(entry);
}

// The hardware log's samples as replayed into the buffer: the stamp of the last, and the
// plug-ins they reach. 0 when it holds none.
uint64_t lastSampleOf(pwr::PVBuffer& buffer, std::vector<uint8_t>& plugins) {
    std::array<bool, 256> seen{};
    uint64_t last = 0;
    buffer.reset();
    while (const pv_driver_msg* message = buffer.nextMessage()) {
        last = std::max(last, message->tsc);
        seen[message->plugin_id] = true;
    }
    buffer.reset();
    plugins.clear();
    for (std::size_t plugin = 0; plugin < seen.size(); ++plugin) {
        if (seen[plugin]) {
            plugins.push_back(static_cast<uint8_t>(plugin));
        }
    }
    return last;
}

// The spans of a log's damaged records within the collection, from the record read before
// each (the collection's start for none) to the one read after it; merged where they meet.
std::vector<std::pair<uint64_t, uint64_t>> lostSpansOf(const std::vector<pwr::os::TraceFileReader::LostSpan>& lost,
                                                       const pwr::SystemMetadata& system, bool ended) {
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    const uint64_t stop = ended ? system.stopTSC : UINT64_MAX;
    for (const auto& span : lost) {
        const uint64_t from = std::max(span.after, system.startTSC);
        const uint64_t to = std::min(span.before, stop);
        if (to > from) {
            spans.emplace_back(from, to);
        }
    }
    std::sort(spans.begin(), spans.end());
    std::vector<std::pair<uint64_t, uint64_t>> merged;
    for (const auto& span : spans) {
        if (!merged.empty() && span.first <= merged.back().second) {
            merged.back().second = std::max(merged.back().second, span.second);
        } else {
            merged.push_back(span);
        }
    }
    return merged;
}

// The cause of a result's losses that names the spans of a log's damaged records.
std::string lostSpansText(const std::vector<std::pair<uint64_t, uint64_t>>& spans, const pwr::SystemMetadata& system,
                          const std::string& log) {
    const double ticksPerMs = static_cast<double>(system.pvaClockFreqMHz) * 1000.0;
    std::string text = log + ": its damaged records lose the samples from";
    char part[96];
    for (std::size_t i = 0; i < spans.size(); ++i) {
        std::snprintf(part, sizeof(part), "%s %.2f to %.2f ms", i == 0 ? "" : (i + 1 == spans.size() ? " and" : ","),
                      static_cast<double>(spans[i].first - system.startTSC) / ticksPerMs,
                      static_cast<double>(spans[i].second - system.startTSC) / ticksPerMs);
        text += part;
    }
    return text + " of the collection, and every table built from them gives that time as not measured";
}

// The data-file entries of a hardware log's damaged records: "<plug-in id> <from> <to> <log>",
// one per span and plug-in whose samples the log holds.
void storeSamplesLost(const std::vector<std::pair<uint64_t, uint64_t>>& spans, const std::vector<uint8_t>& plugins,
                      const std::string& log, std::vector<pwr::Metadata*>& metadata) {
    if (spans.empty() || plugins.empty()) {
        return;
    }
    auto* entry = new pwr::CollectorMetadata("DATA-FILE");
    for (const uint8_t plugin : plugins) {
        for (const auto& [from, to] : spans) {
            entry->addValue(pwr::kSamplesLostKey,
                            std::to_string(plugin) + " " + std::to_string(from) + " " + std::to_string(to) + " " + log);
        }
    }
    metadata.push_back(entry);
}

// The data-file entries of a hardware log whose records end before the run's stop: each of
// its plug-ins' samples end at its last record read (and so do their traced records).
void storeSamplesEnd(uint64_t last, const std::vector<uint8_t>& plugins, const std::string& log,
                     std::vector<pwr::Metadata*>& metadata) {
    auto entry = std::make_unique<pwr::CollectorMetadata>("DATA-FILE");
    for (const uint8_t plugin : plugins) {
        entry->addValue(pwr::kSamplesEndKey, std::to_string(plugin) + " " + std::to_string(last) + " " + log);
        entry->addValue(pwr::kEventsEndKey, std::to_string(plugin) + " " + std::to_string(last));
    }
    if (!entry->getValues().empty()) {
        metadata.push_back(entry.release());
    }
}

}  // namespace

int PVW2ResultFile::readResultFile(const std::string& path, uint32_t version, pwr::SystemMetadata& system,
                                   std::vector<pwr::Metadata*>& metadata, pwr::PVBuffer& buffer) {
    // A post-processing starts with empty symbol tables: the modules of an earlier run in
    // the process are not those of this one.
    SymbolResolver::instance().reset();
    takeReplayDroppedRecords();  // an earlier replay's are not this result's
    takeReplayUnknownRecords();
    takeEventLogLastStamp();  // nor an earlier replay's last record
    int earlierErrno = 0;
    takeReplayUnkeptRecords(earlierErrno);
    ResultLoss loss;
    const std::string infoLog = logFileOf(path, "_infoSession");
    bool metadataCut = false;
    // The sections file, when it stood in for an info log that cannot be read.
    std::unique_ptr<pwr::PVBuffer> sectionsRead;
    uint32_t recordVersion = version;
    try {
        InfoSession info(path, &system, &metadata, version);
        const bool replayed = info.postProcessLog();
        if (!replayed || !infoSystemMetadataRestored()) {
            // The end of a run stores its metadata in the sections file too: an info log that is
            // empty or cut before its system metadata is rebuilt from there.
            ResultLoss unread;
            noteReplayLoss(info, unread);
            std::string companion;
            if (!metadataFromSections(path, version, system, metadata, sectionsRead, loss, companion)) {
                if (!replayed) {
                    PW_WARNING("WARNING: ERROR Processing collection metadata failed.\n");
                } else {
                    PW_ERROR("ERROR: %s holds no system metadata: the result %s cannot be read.\n",
                             infoLog.c_str(), path.c_str());
                }
                return -1;
            }
            loss.add(infoLog + (replayed ? " holds no system metadata" : " cannot be read") +
                     ": the run's metadata is taken from " + companion);
        } else {
            // A record damaged in place is lost as a cut one is.
            const uint64_t unread = infoRecordsUnread();
            metadataCut = !info.replayLoss().empty() || unread != 0;
            noteReplayLoss(info, loss);
            if (unread != 0) {
                loss.add(infoLog + ": " + std::to_string(unread) + (unread == 1 ? " record" : " records") +
                         " of the run's metadata cannot be read (damaged)");
            }
            // The records of the run are read under the version the info log's marker gave.
            recordVersion = getInfoSessionVersion();
            std::string companion;
            if (metadataCut &&
                recordsFromSections(path, recordVersion, system, metadata, sectionsRead, loss, companion)) {
                metadataCut = false;
            }
        }
        // Every time of the result counts in its clock: one that no machine has (0, not a
        // number, or a bit flipped far out of range) would turn every duration into 0 or
        // infinity, so the result is refused.
        if (!pwr::clockFrequencyPlausible(system.pvaClockFreqMHz)) {
            PW_ERROR("ERROR: The clock frequency of the result %s (%g MHz) is not one a machine has (%g to %g MHz): "
                     "its times cannot be read, and the result is not processed.\n",
                     path.c_str(), static_cast<double>(system.pvaClockFreqMHz), pwr::kLowestClockMHz,
                     pwr::kHighestClockMHz);
            return -1;
        }
    } catch (const std::exception&) {
        PW_WARNING("WARNING: ERROR Processing collection metadata failed.\n");
        return -1;
    }
    // The info log is written when the collection starts and again, with the stop time,
    // when it ends: without a stop time the collection never ended (it was killed).
    const bool ended = system.stopTSC != 0;
    const std::size_t endCause = loss.causes().size();
    if (!ended) {
        loss.add(infoLog + " has no end record: the collection did not end");
    }
    const uint64_t threads = hardwareThreadCount(system);
    if (metadataCut) {
        const std::string found = sessionLogsByName(path, metadata);
        if (!found.empty()) {
            loss.add(found + (found.find(", ") == std::string::npos ? " is" : " are") +
                     " not named by what is left of " + infoLog + ": read as the run's by the result's name");
        }
    }
    uint32_t logs = findSessionLogs(metadata);
    const uint32_t namedLogs = logs;
    const uint64_t stop = ended ? system.stopTSC : UINT64_MAX;
    // Whether the traced events (the extra and OS sessions' logs) are whole up to the stop: every
    // such log was read, and lost nothing, or, in a run that did not end, only what the kill cut
    // from its end (that run's stop is its last record read).
    bool eventsWhole = true;
    // The logs of traced events whose records end before their sessions did. A killed run's logs
    // end at the kill, which is its stop; a log that lost events (a full disk), holds a damaged
    // record, or was cut in a run that ended, ends at its last record read, where its plug-ins'
    // tables end (a cut log is then whole up to there).
    std::vector<EventLogEnd> eventLogEnds;
    uint64_t eventsLast = takeEventLogLastStamp();
    const auto eventLogRead = [&](bool replayed, bool cutOnly, const EtwSession& session, bool kernel) {
        const uint64_t last = takeEventLogLastStamp();
        eventsLast = std::max(eventsLast, last);
        const bool lostTail = !session.replayLoss().empty() && (ended || !session.replayCutShort());
        const bool endsEarly = replayed && (lostTail || session.replayEventsLost() != 0);
        if (endsEarly) {
            eventLogEnds.push_back(EventLogEnd{last, kernel});
        }
        eventsWhole = eventsWhole && replayed && cutOnly && (!ended || session.replayLoss().empty() || endsEarly);
    };
    // The files of the run are told from those another run left under the same names.
    const std::string run = dataFileValue(metadata, kRunKey);
    const uint64_t runStart = runStartNs(run);
    // A session begins before its run stops: the stop of a run that ended bounds its logs' starts.
    const uint64_t runStop = ended ? system.stopTimeval : 0;
    const struct {
        uint32_t bit;
        const char* suffix;
    } sessionLogs[] = {{kExtraSessionLog, "_extraSession"}, {kHwSessionLog, "_hwSession"}, {kOsSessionLog, "_osSession"}};
    // What a log of traced events the run lacks costs besides its events: the tables built from them.
    // The extra session's log holds the machine's sleeps and resumes: without it, none is known.
    const auto tablesLost = [&metadata](uint32_t bit) {
        if (bit == kHwSessionLog) {
            return std::string();
        }
        return tablesLeftOutWithout(metadata, bit == kOsSessionLog) +
               (bit == kExtraSessionLog ? kSleepsNotKnownText : "");
    };
    // Of the logs the result names and lacks, what became of each (its name and why it is lacking).
    std::string hwLogLacking;
    std::string extraLogLacking;
    const auto lacking = [&](uint32_t bit, const std::string& cause) {
        if (bit == kHwSessionLog) {
            hwLogLacking = cause;
        } else if (bit == kExtraSessionLog) {
            extraLogLacking = cause;
        }
    };
    for (const auto& sessionLog : sessionLogs) {
        uint64_t logStart = 0;
        const std::string log = logFileOf(path, sessionLog.suffix);
        const int64_t logBytes = (logs & sessionLog.bit) != 0 ? pwr::os::fileSize(log) : 0;
        if ((logs & sessionLog.bit) != 0 && !ended && logBytes < 0) {
            // Killed before the session began: its events are lost, the rest is read.
            loss.add(log + " was not written: the collection ended before its session began" +
                     tablesLost(sessionLog.bit));
            lacking(sessionLog.bit, log + " was not written");
            logs &= ~sessionLog.bit;
        } else if ((logs & sessionLog.bit) != 0 && !ended &&
                   logBytes < static_cast<int64_t>(pwr::os::kTraceFileHeaderSize)) {
            loss.add(log + " holds no events: the collection ended as its session began" +
                     tablesLost(sessionLog.bit));
            lacking(sessionLog.bit, log + " holds no events");
            logs &= ~sessionLog.bit;
        } else if ((logs & sessionLog.bit) != 0 && ended &&
                   logBytes < static_cast<int64_t>(pwr::os::kTraceFileHeaderSize)) {
            // A finished session wrote its header at least: a log without it was damaged (one cut
            // after it is told by the count of its records the header gives).
            const std::string what = log + (logBytes < 0 ? " is missing" : " is cut inside its header");
            loss.add(what + ": the events its session recorded are lost" + tablesLost(sessionLog.bit));
            lacking(sessionLog.bit, what);
            logs &= ~sessionLog.bit;
        } else if ((logs & sessionLog.bit) != 0 && !sessionLogOfRun(log, runStart, runStop, logStart)) {
            loss.add(log +
                     (logStart < runStart
                          ? " began before this run did (" + std::to_string((runStart - logStart) / 1'000'000) +
                                " ms before)"
                          : " began after this run stopped (" + std::to_string((logStart - runStop) / 1'000'000) +
                                " ms after)") +
                     ": it is another run's and is left out" + tablesLost(sessionLog.bit));
            lacking(sessionLog.bit, log + " is another run's");
            logs &= ~sessionLog.bit;
        }
        if ((sessionLog.bit & (kExtraSessionLog | kOsSessionLog)) != 0 && (logs & sessionLog.bit) == 0 &&
            (namedLogs & sessionLog.bit) != 0) {
            eventsWhole = false;
        }
    }
    // The logs of traced events the result names and lacks: their plug-ins give no table.
    uint32_t missingEventLogs = namedLogs & ~logs & (kExtraSessionLog | kOsSessionLog);
    // The hardware log's last record read where its records end before the stop (0 otherwise),
    // the plug-ins its samples reach, and its name.
    uint64_t samplesEnd = 0;
    std::vector<uint8_t> samplesPlugins;
    std::string hwLog;
    // The spans of the hardware log's damaged records, the plug-ins its samples reach, and its name.
    std::vector<std::pair<uint64_t, uint64_t>> samplesLost;
    std::vector<uint8_t> samplesLostPlugins;
    std::string samplesLostLog;
    int result = 0;
    std::unique_ptr<pwr::PVBuffer> extra;
    std::unique_ptr<pwr::PVBuffer> hw;
    std::unique_ptr<pwr::PVBuffer> osBuffer;
    std::unique_ptr<pwr::PVBuffer> osRundown;
    std::unique_ptr<pwr::PVBuffer> sections = std::move(sectionsRead);
    bool goOn = true;
    if (goOn && (logs & kExtraSessionLog) != 0) {
        extra = makeBuffer(1);
        if (extra == nullptr) {
            result = -1;
            goOn = false;
        } else {
            ExtraSession session(path, extra.get());
            setExtraStopTimestamp(system.stopTSC);
            buildExtraRoutes(metadata);
            const bool replayed = session.postProcessLog();
            if (!replayed) {
                // A log that cannot be read (its header damaged) costs its own events only.
                PW_WARNING("WARNING: ERROR Processing extra sample data failed.\n");
                loss.add(session.getLogFileName() +
                         " cannot be read: the events its session recorded are lost" +
                         tablesLeftOutWithout(metadata, false) + kSleepsNotKnownText);
                missingEventLogs |= kExtraSessionLog;
                extraLogLacking = session.getLogFileName() + " cannot be read";
            }
            const std::size_t endsBefore = eventLogEnds.size();
            eventLogRead(replayed, noteReplayLoss(session, loss), session, false);
            setExtraSessionTarget(nullptr);
            // A log cut inside a sleep knows the sleep up to its last record read only: the
            // samples after it are the machine's awake, however long it slept.
            if (eventLogEnds.size() > endsBefore && g_pluginEnvironment != nullptr && ended &&
                system.pvaClockFreqMHz > 0.0f) {
                const uint64_t logEnd = eventLogEnds.back().last;
                const uint64_t began = pwr::endSleepKnownAt(*g_pluginEnvironment, logEnd);
                if (began != 0 && logEnd < system.stopTSC) {
                    const double ticksPerMs = static_cast<double>(system.pvaClockFreqMHz) * 1000.0;
                    char text[200];
                    std::snprintf(text, sizeof(text),
                                  ": its records end inside a sleep, %.2f ms after it began: the sleep is counted "
                                  "up to there, and no sleep is known in the last %.2f ms",
                                  static_cast<double>(logEnd - std::min(began, logEnd)) / ticksPerMs,
                                  static_cast<double>(system.stopTSC - logEnd) / ticksPerMs);
                    loss.add(session.getLogFileName() + text);
                }
            }
        }
    }
    if (goOn && (logs & kHwSessionLog) != 0) {
        hw = makeBuffer(std::max<uint64_t>(threads, 1));
        if (hw == nullptr) {
            result = -1;
            goOn = false;
        } else {
            HwSession session(path, hw.get(), metadata);
            // A record of a finished run stamped outside it has a damaged stamp.
            setHwCollectionRange(ended ? system.startTSC : 0, ended ? system.stopTSC : 0);
            const bool replayed = session.postProcessLog();
            settleHwSampleBatches();
            setHwCollectionRange(0, 0);
            if (!replayed) {
                PW_WARNING("WARNING: ERROR Processing hw sample data failed.\n");
                loss.add(session.getLogFileName() + " cannot be read: the events its session recorded are lost");
                hwLogLacking = session.getLogFileName() + " cannot be read";
            }
            noteReplayLoss(session, loss, true);
            setHwSessionTarget(nullptr);
            // Records damaged in the middle of the log: the samples between the records read
            // around them are lost, in every table built from them.
            if (replayed && system.stopTSC > system.startTSC && system.pvaClockFreqMHz > 0.0f) {
                samplesLost = lostSpansOf(session.replayLostSpans(), system, ended);
                if (!samplesLost.empty()) {
                    samplesLostLog = session.getLogFileName();
                    std::vector<uint8_t> plugins;
                    lastSampleOf(*hw, plugins);
                    samplesLostPlugins = plugins;
                    loss.add(lostSpansText(samplesLost, system, samplesLostLog));
                }
            }
            // A log cut short, ending in damaged records, or short of events it could not write,
            // in a run that ended: the samples after its last record read are lost, in every table
            // built from them. So are they when a log whose writer did not finish it (its header
            // counts no records) lacks the collection's end, having ended where a record ended.
            const bool endMissing = session.replayUnfinished() && !hwCollectionEndRead();
            const bool lostTail = (session.replayCutShort() && !session.replayLoss().empty()) ||
                                  session.replayLostEnd() || session.replayEventsLost() != 0 || endMissing;
            if (replayed && ended && lostTail) {
                const uint64_t last = lastSampleOf(*hw, samplesPlugins);
                if (last != 0 && last < system.stopTSC && system.stopTSC > system.startTSC &&
                    system.pvaClockFreqMHz > 0.0f) {
                    samplesEnd = std::max(last, system.startTSC);
                    hwLog = session.getLogFileName();
                    const double ticksPerMs = static_cast<double>(system.pvaClockFreqMHz) * 1000.0;
                    char text[160];
                    std::snprintf(text, sizeof(text),
                                  " at %.2f ms of the collection's %.2f ms: the samples of the last %.2f ms",
                                  static_cast<double>(samplesEnd - system.startTSC) / ticksPerMs,
                                  static_cast<double>(system.stopTSC - system.startTSC) / ticksPerMs,
                                  static_cast<double>(system.stopTSC - samplesEnd) / ticksPerMs);
                    loss.add(hwLog + ": its records end" + text +
                             " are lost, and every table built from them gives that time as not measured");
                }
            }
        }
    }
    if (goOn && (logs & kOsSessionLog) != 0) {
        osBuffer = makeBuffer(1);
        osRundown = osBuffer != nullptr ? makeBuffer(1) : nullptr;
        if (osRundown == nullptr) {
            result = -1;
            goOn = false;
        } else {
            OsSession session(path, osBuffer.get(), osRundown.get(), static_cast<uint32_t>(threads));
            setOsCollectionRange(system.startTSC, stop);
            buildKernelRoutes(metadata);
            const bool replayed = processOsSessionLog(session, metadata);
            if (!replayed) {
                PW_WARNING("WARNING: ERROR Processing OS session data failed.\n");
                result = -1;
                goOn = false;
            }
            eventLogRead(replayed, noteReplayLoss(session, loss), session, true);
            setOsSessionTargets(nullptr, nullptr);
            if (!ended && goOn && osRundown->getTotalSize() == 0) {
                // The names of what ran before the session began come only from the rundown the
                // kernel session writes when it stops.
                loss.add(session.getLogFileName() +
                         " has no rundown, which is written when a collection ends: the tables of the OS session's "
                         "features name the processes, threads and kernel modules that were running when it began "
                         "by their ids only (\"unknown\" names, a thread's id as its process's, routines as "
                         "\"Unknown\"!address)");
            }
        }
    }
    // A run whose info log lists no temporary sections had no collector that writes one: it
    // writes no sections file, and none is missed when there is none.
    bool tmpSectionsListed = false;
    const bool writesSections = !dataFileValue(metadata, kTmpSectionsKey, tmpSectionsListed).empty() ||
                                !tmpSectionsListed;
    const bool companionNamed = (logs & kSectionsCompanion) != 0;
    std::string companion;
    if (goOn && sections == nullptr && sectionsCompanionName(path, companion) &&
        (companionNamed || !ended || metadataCut)) {
        // The companion read whole, or why it stands aside: a run that did not end then has its
        // collectors' records in their temporary section files, up to their last second.
        std::string aside;
        // Killed, or the info log's end not written, after the sections file was written whole
        // and before it was renamed: the file is whole under its first name.
        if (findCompanion(path, true, companion)) {
            Companion read = readCompanion(companion, recordVersion);
            if (read.read != 0) {
                // Damaged: its sections are lost, and what the logs hold is read. A run that did
                // not end still has the sections it was made from.
                loss.append(read.loss);
                aside = companion + " cannot be read";
            } else if (!run.empty() && read.run != run) {
                aside = companion + " is another run's (" + (read.named ? read.run : std::string("unnamed")) +
                        ", this run is " + run + ") and is left out";
            } else if (run.empty() && metadataCut && ended &&
                       (read.system.startTSC != system.startTSC || read.system.stopTSC != system.stopTSC)) {
                // The info log lost the run's name: the run's own sections file has its start and stop.
                aside = companion + " holds another collection than the run's (its start and stop differ) and is "
                                    "left out";
            } else {
                loss.append(read.loss);
                sections = std::move(read.sections);
            }
        } else if (!ended && writesSections) {
            aside = companion + " was not written";
        } else if (ended && companionNamed) {
            // Named by the metadata: its sections were never written or have gone.
            loss.add(companion + " is missing: the collectors' sections are lost");
        }
        if (!aside.empty() && !ended) {
            sections = std::make_unique<pwr::PVBuffer>();
            bool finished = false;
            const int found = readKilledRunSections(path, metadata, system, *sections, loss, finished);
            if (finished) {
                // Its collectors finished: the collection ended, and only its end was not written.
                loss.replace(endCause, infoLog + " has no end record: the collection ended, but its end could not "
                                                 "be written");
            }
            if (found < 0) {
                result = -1;
            } else if (found == 0) {
                loss.add(aside + ": the collectors' sections are lost");
            } else {
                loss.add(aside + ": the collectors' sections are read from their temporary files, up to their "
                                 "last second");
            }
            const std::string unkept = endReadsNotKept(metadata);
            if (!unkept.empty()) {
                loss.add(unkept + (unkept.find(' ') == std::string::npos ? " has" : " have") +
                         " no end readings: they are taken only when a collection ends");
            }
        } else if (!aside.empty()) {
            loss.add(aside + ": the collectors' sections are lost");
        }
    }
    const struct {
        pwr::PVBuffer* buffer;
        const char* format;
    } handOver[] = {
        {extra.get(), "INFO: EXTRA SESSION BUFFER size = %lu\n"},
        {hw.get(), "INFO: HW SESSION BUFFER size = %lu\n"},
        {osBuffer.get(), "INFO: OS SESSION BUFFER size = %lu\n"},
        {osRundown.get(), "INFO: OS SESSION RUNDOWN BUFFER size = %lu\n"},
        {sections.get(), "INFO: SECTIONS BUFFER size = %lu\n"},
    };
    for (const auto& item : handOver) {
        if (item.buffer == nullptr) {
            continue;
        }
        item.buffer->reset();
        PW_INFO(item.format, static_cast<unsigned long>(static_cast<uint32_t>(item.buffer->getTotalSize())));
        buffer.takeStores(*item.buffer);
    }
    if (!ended && result == 0) {
        // Nothing read, nothing known: no absence of events is told of an empty span, and the
        // collection's duration is not known.
        const bool spanned = spanOfRecords(buffer, system, std::max(eventsLast, takeEventLogLastStamp()));
        eventsWhole = spanned && eventsWhole;
        if (!spanned) {
            loss.add(path + " holds no record to take the collection's end from: its duration is not known");
        }
    }
    if (result == 0) {
        loss.announce(path);
        loss.setEventsWhole(eventsWhole);
        loss.store(metadata);
        storeEventLogEnds(eventLogEnds, system, metadata);
        storeMissingEventLogs(missingEventLogs, metadata);
        storeLackingLogs(hwLogLacking, extraLogLacking, metadata);
        if (samplesEnd != 0) {
            storeSamplesEnd(samplesEnd, samplesPlugins, hwLog, metadata);
        }
        storeSamplesLost(samplesLost, samplesLostPlugins, samplesLostLog, metadata);
        if (!ended) {
            auto* unended = new pwr::CollectorMetadata("DATA-FILE");
            unended->addValue(pwr::kStopAtLastRecordKey, "1");
            metadata.push_back(unended);
        }
        // What the processing says of the features whose metadata or data logs were lost.
        if (metadataCut) {
            auto* cut = new pwr::CollectorMetadata("DATA-FILE");
            cut->addValue(pwr::kMetadataCutKey, infoLog);
            metadata.push_back(cut);
        }
    }
    return result;
}
