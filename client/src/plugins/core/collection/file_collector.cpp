/*
 * Runs FILE reads when triggers fire. configureCollector sorts the messages into a read plan with
 * one list per trigger kind, and fire walks one list: patterns are expanded, path and value pairs
 * are packed into payloads, and each payload becomes one record. Records go to the section opened
 * at configuration or, in a continuous collection, to the frame's record store, which
 * getContinuousResult hands over. finalizeCollector empties the plan and finishes the frame.
 * Immediate reads use neither plan nor frame and keep their results in the operation, while a dry
 * run only builds and prints a listing.
 */
#include "plugins/core/collection/file_collector.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <sstream>

#include "config/input_msg.h"
#include "framework/system_metadata.h"
#include "framework/path_value_pairs.h"
#include "framework/plugin_capability.h"
#include "plugins/core/collection/file_operation.h"
#include "plugins/core/collection/file_reader.h"
#include "plugins/core/collection/section_descriptor.h"
#include "plugins/core/collection/wall_clock.h"
#include "runtime/clock_source.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"

namespace {

constexpr const char* kFileCollectorUUID = "a77fc8d0-4d66-11e4-916c-0800200c9a66";
constexpr const char* kFileCollectorSectionName = "PVFileCollector_tmp";
constexpr std::size_t kFileCollectorErrorTextBytes = 256;

// errnum comes in as an argument so that its value is fixed before pw_strerror and the log stream
// run, since either may change errno.
void logErrno(const char* what, int errnum) {
    char text[kFileCollectorErrorTextBytes];
    pwr::pw_strerror(errnum, text, sizeof(text));
    PW_LOG_STREAM(PW_LOG_LEVEL_WARNING) << what << ": errnum=" << errnum << ": " << text << std::endl;
}

}  // namespace

PVFileCollector::PVFileCollector() : CollectorPlugin(kFileCollectorUUID) {
    addCapability(new pwr::PluginCapability("FILE", "Allow Pavrit to perform FILE reads", true));
    addOperation(new FILEOperation(""));
}

int PVFileCollector::configureCollector(const std::vector<pwr::InputMsg*>& messages,
                                        const pwr::SystemMetadata& system, std::vector<pwr::Metadata*>&,
                                        const std::string& workingDirectory, const std::string&, bool,
                                        const std::vector<pwr::PVClockSource*>&, const DryRunMap& dryRun,
                                        uint32_t pollingIntervalMs) {
    const bool continuous = system.continuousQuantum != 0;
    m_pollingIntervalMs = pollingIntervalMs;
    // Plan, names and listing outlive a single configuration, so without this reset a second call
    // would read the earlier paths again beside the new ones.
    for (auto& entries : m_readPlan) {
        entries.clear();
    }
    m_frame.clearMessageNames();
    m_dryRunListing.clear();
    m_frame.section().discard();
    for (const pwr::InputMsg* message : messages) {
        // A null pointer ends the list: later messages are not looked at, and those before it stay
        // in the plan.
        if (message == nullptr) {
            break;
        }
        // An empty dry-run map means a real collection. addDryRunMessage returns 0 in all cases,
        // so a failure here comes from addMessage.
        const int result = dryRun.empty() ? addMessage(message) : addDryRunMessage(message, dryRun);
        if (result != 0) {
            return -1;
        }
    }
    if (!dryRun.empty()) {
        printDryRunListing();
        return 0;
    }
    // Checked before the frame is opened, so no section is opened without need. An entry counts
    // even if it has no targets, because addMessage also plans messages that hold no FILE
    // operation.
    const bool nothingToRead = std::all_of(m_readPlan.begin(), m_readPlan.end(),
                                           [](const auto& entries) { return entries.empty(); });
    if (nothingToRead) {
        return 0;
    }
    return m_frame.open(workingDirectory, kFileCollectorSectionName, continuous) == 0 ? 1 : -1;
}

// Claims the message's name first, so a refused name leaves the plan untouched, then builds one
// entry with all FILE targets of the message.
int PVFileCollector::addMessage(const pwr::InputMsg* message) {
    PW_DEBUG("DEBUG: PVFileCollector ADDING MSG name = %s\n", message->getName().c_str());
    if (!m_frame.takeMessageName(message)) {
        return -1;
    }
    const uint8_t mask = pwr::getTriggerMask(message->getTriggers());
    FileReadEntry entry;
    entry.header.plugin_id = static_cast<uint8_t>(message->getPluginID());
    entry.header.metric_id = static_cast<uint8_t>(message->getMetricID());
    entry.header.msg_id = static_cast<uint8_t>(message->getMsgID());
    for (const pwr::Operation* operation : message->getOperations()) {
        if (const auto* file = dynamic_cast<const FILEOperation*>(operation)) {
            entry.targets.push_back({file->getPath(), file->getSize(), file->getRecursionLevel()});
        }
    }
    SectionCollectorFrame::logTriggerMask("FILE read triggers = ", "FILE bit ", mask);
    // Bit n of the mask stands for list n, so a mask of 3 puts the entry into lists 0 and 1. Each
    // list gets its own copy, which matters because collectEntry erases targets from the copy it
    // works on.
    for (int kind = 0; kind < kTriggerKinds; ++kind) {
        if ((mask & (1u << kind)) != 0) {
            m_readPlan[static_cast<std::size_t>(kind)].push_back(entry);
        }
    }
    return 0;
}

int PVFileCollector::addDryRunMessage(const pwr::InputMsg* message, const DryRunMap& dryRun) {
    PW_DEBUG("DEBUG: PVFileCollector ADDING MSG name = %s\n", message->getName().c_str());
    // The key holds one byte per id: plugin 2, metric 3 and message 4 give 0x020304. The masks
    // keep a larger id from spilling into its neighbour's byte, and the layout must match the keys
    // of the dry-run map.
    const uint32_t key = (static_cast<uint32_t>(message->getPluginID() & 0xFF) << 16) |
                         (static_cast<uint32_t>(message->getMetricID() & 0xFF) << 8) |
                         static_cast<uint32_t>(message->getMsgID() & 0xFF);
    const auto feature = dryRun.find(key);
    // A message that the map doesn't list is left out of the listing without an error.
    if (feature == dryRun.end()) {
        return 0;
    }
    // Messages that map to the same feature text share one listing, created here on first use. A
    // pluginId of -1 marks it as new, so the ids of the first message stay.
    DryRunFeature& listing = m_dryRunListing[feature->second];
    if (listing.pluginId == -1) {
        listing.pluginId = message->getPluginID();
        listing.metricId = message->getMetricID();
    }
    for (const pwr::Operation* operation : message->getOperations()) {
        const auto* file = dynamic_cast<const FILEOperation*>(operation);
        if (file == nullptr) {
            continue;
        }
        const std::string line =
            "FILE ::=> PATH =" + file->getPath() + ", SIZE = " + std::to_string(file->getSize());
        for (const std::string& trigger : message->getTriggers()) {
            // These two triggers are listed below once per tracepoint or notifier name, so adding
            // them here as well would give an extra group without a name.
            if (trigger != "TRACEPOINT" && trigger != "NOTIFIER") {
                listing.lines[trigger].push_back(line);
            }
        }
        for (const std::string& name : message->getTracepointNames()) {
            listing.lines["TRACEPOINT, \"" + name + "\""].push_back(line);
        }
        for (const std::string& name : message->getNotifierNames()) {
            listing.lines["NOTIFIER, \"" + name + "\""].push_back(line);
        }
    }
    return 0;
}

void PVFileCollector::printDryRunListing() const {
    if (!pwr::isLogEnabled(PW_LOG_LEVEL_ERROR)) {
        return;
    }
    for (const auto& [feature, listing] : m_dryRunListing) {
        PW_LOG_STREAM(PW_LOG_LEVEL_ERROR) << "Plugin: " << feature << std::endl;
        pwr::LogStream stream(PW_LOG_LEVEL_ERROR);
        for (const auto& [trigger, lines] : listing.lines) {
            stream << "\t" << trigger << " => " << std::endl;
            for (const std::string& line : lines) {
                stream << "\t\t " << line << std::endl;
            }
            stream << std::endl;
        }
    }
}

int PVFileCollector::beginCollection() {
    // The start is marked before the BEGIN reads and the stop after the END reads, so both passes
    // lie between the two marks.
    m_frame.markStart();
    return fire(BEGIN);
}

int PVFileCollector::pollCollection() {
    return fire(POLL);
}

int PVFileCollector::endCollection() {
    const int result = fire(END);
    // After a failed END pass the stop stays unmarked and the caller gets the failure.
    if (result == 0) {
        m_frame.markStop();
    }
    return result;
}

int PVFileCollector::continuousCollectionTick() {
    const int result = fire(POLL);
    // Marked after the reads, so this pass's records are already stored, and marked even if a read
    // failed; the saved result still reports that.
    m_frame.markTick();
    return result;
}

bool PVFileCollector::getContinuousResult(pwr::PVBuffer& buffer, CollectionData& data) {
    return m_frame.handOver(buffer, data);
}

// Serves all three triggers. A failed entry makes the result -1 but doesn't keep the later entries
// from being read, and the flush check runs in either case.
int PVFileCollector::fire(int kind) {
    int result = 0;
    for (FileReadEntry& entry : m_readPlan[static_cast<std::size_t>(kind)]) {
        if (collectEntry(entry) != 0) {
            result = -1;
        }
    }
    // What this pass wrote reaches the disk within a second (a write-out that fails shows
    // again, with its reason, when the section is finished).
    m_frame.section().flushWhenDue(m_pollingIntervalMs);
    return result;
}

// Needs at least one payload in the list, because it writes to the last one. A path that can't be
// read costs only a warning, and pairs already gathered from other paths are kept.
void PVFileCollector::readPath(FileReader& reader, std::vector<std::vector<uint8_t>>& payloads) {
    for (;;) {
        const int result =
            reader.isDirectory() ? reader.readDirectory(payloads.back()) : reader.readFile(payloads.back());
        // Nothing was appended because the payload is full, so the same path is tried again with
        // an empty one. This can't go on forever: readFile returns -1, not 0, if the path doesn't
        // fit an empty payload.
        if (result == 0) {
            PW_INFO("INFO: EOF found during user collector file read, adding new buffer!\n");
            payloads.emplace_back();
            continue;
        }
        if (result < 0) {
            PW_WARNING("WARNING: couldn't read file %s!\n", reader.path().c_str());
        }
        return;
    }
}

// Reads all targets first and writes the records afterwards, so small files from different targets
// share a payload. The timestamp is taken before the first read and doesn't depend on how long the
// reads last.
int PVFileCollector::collectEntry(FileReadEntry& entry) {
    const uint64_t timestamp = pwr::getPVATimestamp();
    std::vector<std::vector<uint8_t>> payloads(1);
    for (auto target = entry.targets.begin(); target != entry.targets.end();) {
        std::deque<std::string> paths;
        if (!pwr::doGlob(target->path, paths)) {
            PW_WARNING("WARNING: couldn't expand path %s\n", target->path.c_str());
            // A pattern that can't be expanded is dropped from this entry, so later firings of the
            // same trigger don't try it again. erase returns the next target, hence no increment
            // on this path.
            target = entry.targets.erase(target);
            continue;
        }
        for (const std::string& path : paths) {
            FileReader reader(path, target->size, target->recursionLevel, true);
            if (reader.open(true) != 0) {
                PW_WARNING("WARNING: couldn't open file %s\n", path.c_str());
                // Unlike a failed expansion, a failed open skips the path for this firing only;
                // the pattern is expanded afresh next time.
                continue;
            }
            readPath(reader, payloads);
            reader.close();
        }
        ++target;
    }
    for (const std::vector<uint8_t>& payload : payloads) {
        // Only the last payload can be empty, since readPath starts a new one only when the
        // current one holds data. Stopping here therefore loses no pairs.
        if (payload.empty()) {
            break;
        }
        // Works on a copy, so the planned header stays a clean template for the next firing.
        pv_driver_msg_wire header = entry.header;
        header.tsc = timestamp;
        header.cpuidx = 0;
        // The cast loses nothing: FileReader keeps a payload within 65,535 bytes, the largest
        // value 16 bits can hold.
        header.payload_len = static_cast<uint16_t>(payload.size());
        PW_DEBUG("DEBUG: buffer size = %zu, payload_len = %u\n", payload.size(),
                 static_cast<unsigned>(header.payload_len));
        if (m_frame.isContinuous()) {
            if (m_frame.records().append(header, payload.data()) != 0) {
                logErrno("write error for a record kept for the next tick", errno);
                return -1;
            }
            continue;
        }
        // The header must come directly before its payload, because its payload_len is what tells
        // a reader where the record ends.
        if (m_frame.section().append(&header, sizeof(header)) != 0) {
            logErrno("fwrite error for header", errno);
            return -1;
        }
        if (m_frame.section().append(payload.data(), payload.size()) != 0) {
            logErrno("fwrite error for payload", errno);
            return -1;
        }
        PW_INFO("INFO: OK, wrote %u bytes to disk!\n",
                static_cast<unsigned>(sizeof(header) + payload.size()));
        PW_INFO("INFO: BytesWritten = %llu\n",
                static_cast<unsigned long long>(m_frame.section().bytesWritten()));
    }
    return 0;
}

int PVFileCollector::finalizeCollector(CollectionData& data) {
    // Once the plan is empty, a trigger that still fires finds no entries and adds no records to
    // the finished frame.
    for (auto& entries : m_readPlan) {
        entries.clear();
    }
    return m_frame.finish(data, "user") ? 0 : -1;
}

// Accepts every message, null included, but notes whether one of them polls. The flag is not
// cleared again, so a single POLL message makes doesSupportLowOverhead return false from then on.
bool PVFileCollector::canCollectMessage(const pwr::InputMsg* message) {
    if (message != nullptr && message->getTriggers().count("POLL") != 0) {
        m_usesPolling = true;
    }
    return true;
}

// Reads through a clone because the message is const and a read stores its results in the
// operation. The first failure ends the loop, with the results of earlier operations already
// added.
int PVFileCollector::doImmediateRead(const pwr::InputMsg* message,
                                     std::vector<std::pair<std::string, std::string>>& results) {
    if (message == nullptr) {
        return -1;
    }
    for (const pwr::Operation* operation : message->getOperations()) {
        pwr::Operation* copy = operation->clone();
        const int result = doImmediateRead(copy, std::string());
        if (result == 0) {
            if (const auto* file = dynamic_cast<const FILEOperation*>(copy)) {
                results.insert(results.end(), file->getResults().begin(), file->getResults().end());
            }
        }
        // Freed before the result is tested, so the failing path releases the clone too.
        delete copy;
        if (result != 0) {
            return -1;
        }
    }
    return 0;
}

// Stricter than a triggered read: the first path that can't be opened, read or parsed fails the
// whole operation. Pairs from earlier paths stay in the operation.
int PVFileCollector::doImmediateRead(pwr::Operation* operation, const std::string&) {
    auto* file = dynamic_cast<FILEOperation*>(operation);
    if (file == nullptr) {
        return -1;
    }
    std::deque<std::string> paths;
    if (!pwr::doGlob(file->getPath(), paths)) {
        PW_WARNING("WARNING: Couldn't expand path %s\n", file->getPath().c_str());
        return -1;
    }
    if (pwr::isLogEnabled(PW_LOG_LEVEL_INFO)) {
        pwr::LogStream stream(PW_LOG_LEVEL_INFO);
        stream << "do_glob returns immediate read paths: ";
        for (const std::string& path : paths) {
            stream << path << " ";
        }
        stream << std::endl;
    }
    for (const std::string& path : paths) {
        PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << "immediate read path = " << path << std::endl;
        PW_INFO("INFO: Told to read path %s\n", path.c_str());
        FileReader reader(path, file->getSize(), file->getRecursionLevel(), true);
        // Each path gets a fresh payload, so there is no step for continuing in another one, and
        // any result but 1 counts as a failure.
        std::vector<uint8_t> payload;
        int result = reader.open(true);
        if (result == 0) {
            result = reader.isDirectory() ? reader.readDirectory(payload) : reader.readFile(payload);
        }
        // Saved before close, which writes a log line and may change errno.
        const int errnum = errno;
        reader.close();
        if (result != 1) {
            char text[kFileCollectorErrorTextBytes];
            pwr::pw_strerror(errnum, text, sizeof(text));
            PW_WARNING("WARNING: read error: errnum=%d: %s", errnum, text);
            return -1;
        }
        std::map<std::string, std::string> pairs;
        if (pwr::parsePathValuePairs(payload.data(), payload.size(), pairs) != 0) {
            PW_WARNING("WARNING: couldn't parse payload\n");
            return -1;
        }
        for (const auto& [key, value] : pairs) {
            file->addResult(key, value);
        }
    }
    // At least one result is required, so a pattern that expands to no paths gives -1 unless the
    // operation already carried results.
    return file->getResults().empty() ? -1 : 0;
}
