// The analyser import writer's lifecycle: opening, the system message, the hand-over of each
// metric, the stores, the process and thread records, the timestamp check per sample key,
// and the assembly of the file at close.
#include "plugins/writers/zelvo_writer.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <exception>

#include "buffer/pv_extensible_backing_store.h"
#include "framework/plugin_capability.h"
#include "framework/plugin_environment.h"
#include "framework/system_metadata.h"
#include "metrics/metric.h"
#include "plugins/writers/output_file.h"
#include "plugins/writers/zelvo_log.h"
#include "runtime/data_handle.h"
#include "runtime/logging.h"
#include "runtime/process_manager.h"
#include "runtime/pw_utils.h"
#include "runtime/writer_message.h"

namespace {

// Names that mark a metric the analyser cannot show.
const char* const kUnsupportedNames[] = {"CPU PkgC Dbg", "C-State Debug", "TypeC Subsystem",
                                         "S0ix Substate Requirements"};

// Pieces in which a store is copied into the file.
constexpr uint64_t kCopyChunk = 1 << 20;

}  // namespace

// Without a plugin environment or a debug logger the note is dropped silently. vsnprintf cuts text
// at 1023 characters plus the terminating zero, so a long metric name or reason shortens the note
// but cannot overrun the buffer.
void zelvoNote(const char* format, ...) {
    pwr::Logger* logger = g_pluginEnvironment != nullptr ? g_pluginEnvironment->getDebugLogger() : nullptr;
    if (logger == nullptr) {
        return;
    }
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    logger->log(PW_LOG_LEVEL_FATAL, text);
}

// The name "Core" with number 3 gives "Core_3". The number keeps two things of the same name
// apart.
std::string makeIndexedName(const std::string& name, uint64_t number) {
    return name + "_" + std::to_string(number);
}

// The record is first grown by the width, and the value is then stored into the new bytes, so
// fields must be put in the order in which the record holds them.
void ZelvoWriter::Record::put(uint64_t v, int width) {
    store(extend(static_cast<std::size_t>(width)), v, width);
}

// The returned pointer holds only until the next append, because growing the buffer may move its
// bytes. Fill the space before anything else is added to the record.
uint8_t* ZelvoWriter::Record::extend(std::size_t size) {
    const std::size_t start = m_bytes.size();
    m_bytes.resize(start + size);
    return m_bytes.data() + start;
}

// The source must lie outside this record: inserting a range of the buffer into itself is not
// allowed, as growth may move it.
void ZelvoWriter::Record::bytes(const void* data, std::size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    m_bytes.insert(m_bytes.end(), p, p + size);
}

// Overwrites two bytes that are already in the record, low byte first: 0x1234 becomes 34 12.
// Offset and offset + 1 must both lie below the current size, and bits of the value above the
// sixteenth are dropped.
void ZelvoWriter::Record::patch16(std::size_t offset, uint64_t v) {
    m_bytes[offset] = static_cast<uint8_t>(v);
    m_bytes[offset + 1] = static_cast<uint8_t>(v >> 8);
}

ZelvoWriter::ZelvoWriter() : WriterPlugin("f245366a-c403-478b-aae5-649269da17c7") {
    // Read once per writer object. resetRunState leaves it alone, so the choice holds for each run
    // the object makes.
    m_legacyRecords = pwr::check_env("PW_ENABLE_LEGACY_ZELVO");
    addCapability(new pwr::WriterPluginCapability(
        {3, 4, 5, 6, 7, 8, 9}, "zelvo",
        "Write data trace file (.pwr) in import format for visualization with Vexel Zelvo", ".pwr", false));
}

// assembleOutput clears the handle before it closes or abandons the file, so a handle still set
// here belongs to a run that never got that far, and it is not released twice.
ZelvoWriter::~ZelvoWriter() {
    if (m_output.out != nullptr) {
        abandonOutputFile(m_output.out);
    }
}

void ZelvoWriter::resetRunState() {
    // This must come before m_output is replaced below, or the handle of a file still open would
    // be lost.
    if (m_output.out != nullptr) {
        abandonOutputFile(m_output.out);
    }
    m_output = ZelvoOutputFile();
    // The cached pointer led into the stores that were just replaced. It is cleared together with
    // its key, so that writeToStore looks the store up afresh.
    m_lastEntry = nullptr;
    m_lastEntryKey = ~uint64_t{0};
    m_metricNames.clear();
    m_sampleKeys.clear();
    m_movedSamplesNoted = false;
    m_summary.reset();
    // All bits set means that no system message has arrived yet; closeOutput tests for this value.
    m_metadataKey = ~uint64_t{0};
    m_packageNames.clear();
    m_tabGroups.clear();
    m_timelineGroups.clear();
    m_quantitiesWritten.clear();
    m_infoTypeIds.clear();
    m_nextInfoTypeId = 1;
    m_metricRecords.clear();
    m_entities.clear();
    m_fields.clear();
    m_fieldColors.clear();
    m_infoRecords.clear();
    m_textValues.clear();
    m_fileUids.clear();
    m_descriptorFields.clear();
    m_stringDescriptors.clear();
    // These tables hold pointers to process and thread objects of the finished run, so they must
    // not carry over into the next one.
    m_processes.clear();
    m_threads.clear();
    m_threadsPerCore.clear();
    // The seed returns to the same value, so the colours of a run do not depend on how many runs
    // came before it.
    m_colorSeed = 0x5A17C0102ull;
    m_outputFileOpened = false;
    m_recordWritten = false;
    m_importVersionNoted = false;
    m_realNoted = false;
    m_realRangeNoted = false;
    m_storeFailures = 0;
    m_outputFailure.clear();
}

// The first failure is the one that is kept, since later ones are often only its consequences. The
// last store error is added only if m_storeFailures has grown past the caller's earlier count;
// otherwise an old, unrelated store error would be given as the cause.
void ZelvoWriter::disableOutput(const std::string& what, uint64_t failuresBefore) {
    m_output.outputEnabled = false;
    if (!m_outputFailure.empty()) {
        return;
    }
    m_outputFailure = what;
    if (m_storeFailures != failuresBefore && !m_lastStoreFailure.empty()) {
        m_outputFailure += "; " + m_lastStoreFailure;
    }
}

int ZelvoWriter::openOutput(const std::string& outputBase, bool) {
    // A second run in the process starts from nothing the first one left.
    resetRunState();
    m_debug = pwr::isLogEnabled(PW_LOG_LEVEL_DEBUG);
    // The suffix comes from the fresh m_output, so the path can only be built after the reset. No
    // file is made here: assembleOutput creates it when it meets the first store.
    m_output.outputPath = outputBase + m_output.suffix;
    initStateColors(m_stateColors);
    m_cStateTabGroup = kGroupUnset;
    m_temperatureTabGroup = kGroupUnset;
    m_powerTabGroup = kGroupUnset;
    m_sharedTimelineGroup = kGroupUnset;
    return 0;
}

// Stores

ZelvoStoreEntry* ZelvoWriter::getOrCreateStore(const std::string& name, uint64_t key) {
    // A store that exists already is returned as it is, and the name passed in is ignored; it
    // counts only for a new store.
    auto found = m_output.stores.find(key);
    if (found != m_output.stores.end()) {
        return found->second.get();
    }
    // One store per metric container: each holds at most a small window in memory.
    auto store =
        std::make_unique<pwr::PVExtensibleBackingStore>(pwr::PVExtensibleBackingStore::kTableWindowLimit);
    // Nothing is entered in the table when the store does not open, so the caller gets null and a
    // later call for the same key tries again.
    if (!store->isOpen()) {
        return nullptr;
    }
    auto entry = std::make_unique<ZelvoStoreEntry>();
    entry->store = std::move(store);
    entry->name = name;
    // The plain pointer is taken before ownership moves into the table. It stays valid while the
    // entry is in the table, because only the owning pointer is moved and not the entry itself.
    ZelvoStoreEntry* result = entry.get();
    m_output.stores.emplace(key, std::move(entry));
    return result;
}

namespace {
// A key without a recorded name still gets a readable one: key 7 gives "unknown_metric 7".
std::string storeName(const std::map<uint64_t, std::string>& names, uint64_t key) {
    const auto found = names.find(key);
    return found != names.end() ? found->second : "unknown_metric " + std::to_string(key);
}
}  // namespace

// Appends bytes to the store of a key, creating the store on first use. Each path that returns 1
// also raises m_storeFailures; callers compare that count before and after to tell a storage
// failure from a data point that was merely unusable. A new failure path here must keep to this.
int ZelvoWriter::writeToStore(uint64_t key, const void* bytes, uint64_t size) {
    if (!m_output.outputEnabled) {
        ++m_storeFailures;
        return 1;
    }
    // Records for one key tend to come in a row, so the last entry is remembered to spare the
    // lookup. If the remembered key matches but the pointer is null, the lookup below still runs.
    ZelvoStoreEntry* entry = key == m_lastEntryKey ? m_lastEntry : nullptr;
    if (entry == nullptr) {
        const auto found = m_output.stores.find(key);
        entry = found != m_output.stores.end() ? found->second.get()
                                               : getOrCreateStore(storeName(m_metricNames, key), key);
        // A store that cannot be opened stops the output of the whole file, not just of this
        // metric.
        if (entry == nullptr) {
            m_output.outputEnabled = false;
            ++m_storeFailures;
            return 1;
        }
        m_lastEntry = entry;
        m_lastEntryKey = key;
    }
    if (!entry->supported) {
        ++m_storeFailures;
        return 1;
    }
    // Cleared first, so that a zero after a failed write means a short write and not some older
    // error.
    errno = 0;
    const int written = entry->store->write(bytes, size);
    // The negative case is tested before the cast: -1 turned into an unsigned 64-bit number would
    // be larger than any size and pass as a full write.
    if (written < 0 || static_cast<uint64_t>(written) < size) {
        // Saved at once, because the logging that follows may change errno.
        const int error = errno;
        ZW_WARNING("Failed to write to tmp file %s\n", entry->store->getFileName().c_str());
        m_lastStoreFailure = "its temporary file " + entry->store->getFileName() + " could not be written (" +
                             (error != 0 ? std::strerror(error) : "short write") + ")";
        ++m_storeFailures;
        return 1;
    }
    return 0;
}

// Leaves a metric out of the file. A store is created even if the metric has none, since
// assembleOutput finds the metrics to report by walking the stores. Data already stored stays
// there but is not copied.
void ZelvoWriter::markUnsupported(uint64_t key, const std::string& reason) {
    ZelvoStoreEntry* entry = getOrCreateStore(storeName(m_metricNames, key), key);
    if (entry == nullptr) {
        m_output.outputEnabled = false;
        return;
    }
    entry->supported = false;
    // The first reason wins. An empty reason means that the analyser cannot show the metric; a
    // filled one means that its data failed, and only those are counted in failedMetrics at close.
    if (entry->leftOutReason.empty()) {
        entry->leftOutReason = reason;
    }
}

// The system message and the metrics

int ZelvoWriter::writeMessage(const pwr::SystemMessage& message) {
    const pwr::SystemMetadata* metadata = message.getSystemMetadata();
    m_summary = std::make_unique<ZelvoSystemSummary>();
    // The message id becomes the key of the store that also takes the process and thread records.
    // It is set before the check for missing metadata, so closeOutput can tell a message without
    // metadata from no message at all.
    m_metadataKey = message.getMessageId();
    const uint64_t failuresBefore = m_storeFailures;
    if (metadata == nullptr) {
        ZW_WARNING("Failed to obtain a system metadata message.\n");
        disableOutput("no system description was received", failuresBefore);
        return 1;
    }
    fillSystemSummary(*metadata);
    const char* failure = nullptr;
    const char* what = nullptr;
    // The records are written in this order and the chain stops at the first failure, so nothing
    // follows a record that is missing. The two texts serve the log and the reason kept for the
    // user.
    if (writeMagicRecord() != 0) {
        failure = "Failed to write magic record.\n";
        what = "its first record";
    } else if (writeCollectionInfoRecord() != 0) {
        failure = "Failed to write collection info record.\n";
        what = "its collection info record";
    } else if (writeSystemInfoRecord() != 0) {
        failure = "Failed to write system info record.\n";
        what = "its system info record";
    } else if (writeHardwareConfigurationRecord() != 0 || writeClockRecord() != 0 ||
               writeBaseFrequencyRecord() != 0) {
        failure = "Failed to write hardware configuration record.\n";
        what = "its hardware configuration record";
    } else if (writeMetricTypeTable() != 0) {
        failure = "Failed to write metric class type metadata records.\n";
        what = "its metric class type records";
    }
    if (failure != nullptr) {
        ZW_WARNING("%s", failure);
        disableOutput(std::string(what) + " could not be written", failuresBefore);
        return 1;
    }
    return 0;
}

// Returns 0 when the metric was converted and 1 when it was dropped or is left out of the file.
// The name check runs only at the first meeting; after that the supported flag of the store turns
// the metric away.
int ZelvoWriter::writeMessage(const pwr::Metric& metric) {
    m_debug = pwr::isLogEnabled(PW_LOG_LEVEL_DEBUG);
    const uint64_t id = metric.getId();
    // A container keeps its name: it is taken when the container is first met.
    auto named = m_metricNames.find(id);
    if (named == m_metricNames.end()) {
        named = m_metricNames.emplace(id, metric.getName()).first;
        for (const char* unsupported : kUnsupportedNames) {
            // The text may stand anywhere in the name, so "Package C-State Debug" is left out as
            // well.
            if (named->second.find(unsupported) != std::string::npos) {
                markUnsupported(id);
                return 1;
            }
        }
    }
    // A metric left out of the file is not converted any more.
    const auto stored = m_output.stores.find(id);
    if (stored != m_output.stores.end() && !stored->second->supported) {
        return 1;
    }
    // An unusable data point is dropped with its warning; a record that could not be stored
    // leaves the metric incomplete, so the metric is left out.
    const uint64_t storeFailures = m_storeFailures;
    // Only the change of this count during the conversion matters, so it need not start from zero
    // in each run.
    const uint64_t attributeOverflows = m_attributeOverflows;
    int result = 1;
    try {
        result = writeMetricData(metric);
    } catch (const std::exception& e) {
        // Nothing thrown here may leave the library.
        ZW_WARNING("Could not convert metric %s: %s\n", named->second.c_str(), e.what());
        markUnsupported(id, std::string("its conversion failed (") + e.what() + ")");
        return 1;
    }
    // A failure that did not touch the store count costs only this data point, and the metric
    // stays in the file.
    if (result != 0 && m_storeFailures != storeFailures) {
        markUnsupported(id, m_lastStoreFailure);
    } else if (m_attributeOverflows != attributeOverflows) {
        // Points that do not fit a record would be lost one by one: the metric is left out
        // whole, and the note says why.
        markUnsupported(id, "its data points have more than " + std::to_string(AttributeList::kMaxAttributes) +
                                " attributes, more than a record holds");
        result = 1;
    }
    return result;
}

// Processes and threads

namespace {

// The start time is part of the key because a system may give the same pid to a later process.
// Path "/bin/a", pid 42 and start 1000 give "process_/bin/a_42_1000".
std::string processKey(const pwr::Process& process) {
    return "process_" + process.getPath() + "_" + std::to_string(process.getPid()) + "_" +
           std::to_string(process.getStartTime());
}

// Built like the process key, without a path: tid 7 of pid 42 started at 1000 gives
// "thread_7_42_1000".
std::string threadKey(const pwr::Thread& thread) {
    return "thread_" + std::to_string(thread.getTid()) + "_" + std::to_string(thread.getPid()) + "_" +
           std::to_string(thread.getStartTime());
}

// The longest process path a record holds, without its terminating zero.
constexpr std::size_t kMaxProcessPath = 29;

}  // namespace

// Called twice for a process in the normal course. The first call writes a record with the start
// time; the second, made by flushStoredStates, finds the key known and writes one with the end
// time. Repeats during the conversion write nothing.
int ZelvoWriter::handleProcess(const pwr::Process& process, bool duringConversion) {
    const std::string key = processKey(process);
    const int pid = process.getPid();
    const uint64_t start = process.getStartTime();
    uint64_t end = process.getEndTime();
    ZW_DEBUG("Processing process info for '%s'. path: %s, pid: %d, parent pid: %d, start: %llu, end: %llu\n",
             key.c_str(), process.getPath().c_str(), pid, process.getParentPid(),
             static_cast<unsigned long long>(start), static_cast<unsigned long long>(end));
    uint64_t tsc = start;
    const auto known = m_processes.find(key);
    if (known != m_processes.end()) {
        ZW_DEBUG(
            "Process %s already processed. May just need updating. Current start time: %llu. Current end "
            "time: %llu. Saved time: %llu. \n",
            key.c_str(), static_cast<unsigned long long>(start), static_cast<unsigned long long>(end),
            static_cast<unsigned long long>(known->second.recordTsc));
        if (duringConversion) {
            return 0;
        }
        // An end time of zero means that no end was recorded, so the end of the collection stands
        // in for it.
        if (end == 0) {
            end = m_summary != nullptr ? m_summary->stopTsc : 0;
        }
        tsc = end;
    }
    std::string path = process.getPath();
    if (path.size() > kMaxProcessPath) {
        if (known == m_processes.end()) {
            ZW_WARNING("Process path '%s' is longer than %zu characters; its record keeps the last %zu.\n",
                       path.c_str(), kMaxProcessPath, kMaxProcessPath);
        }
        // The front is cut because the end of a path holds the program's name. A path of 35
        // characters loses its first 6 and keeps 29.
        path.erase(0, path.size() - kMaxProcessPath);
    }
    m_record.clear();
    m_record.u32(0x0240001D);
    m_record.u32(0x1000);
    m_record.u32(0);
    m_record.u32(static_cast<uint32_t>(pid));
    m_record.u32(0);
    m_record.u64(tsc);
    // The length is taken after the cut and counts the terminating zero and 4 more: a path of 10
    // characters gives 15, and the longest one gives 34.
    m_record.u16(path.size() + 1 + 4);
    m_record.u16(0);
    m_record.bytes(path.c_str(), path.size() + 1);
    ZW_DEBUG("Writing record for process: %s with TSC: %llu\n", key.c_str(),
             static_cast<unsigned long long>(tsc));
    if (writeToStore(m_metadataKey, m_record.data(), m_record.size()) != 0) {
        ZW_WARNING("Unable to write process record.\n");
        return 1;
    }
    // Only a pointer to the process is kept, so the object must live until flushStoredStates has
    // run at close. After the second call recordTsc holds the end time, which handleThread relies
    // on.
    m_processes[key] = ProcessState{&process, tsc};
    ZW_DEBUG("Buffering process info for '%s'. path: %s, pid: %d, parent pid: %d, start: %llu, end: %llu\n",
             key.c_str(), process.getPath().c_str(), pid, process.getParentPid(),
             static_cast<unsigned long long>(start), static_cast<unsigned long long>(end));
    return 0;
}

// Works like handleProcess: a first call writes the start, and the call at close writes the end.
// Here the second word also tells the two records apart, 0x1000 for the first and 0x2000 for the
// second.
int ZelvoWriter::handleThread(const pwr::Thread& thread, bool duringConversion) {
    const std::string key = threadKey(thread);
    const int tid = thread.getTid();
    const int pid = thread.getPid();
    const uint64_t start = thread.getStartTime();
    const uint64_t end = thread.getEndTime();
    ZW_DEBUG("Processing thread info for '%s'. tid: %d, pid: %d, start: %llu, end: %llu\n", key.c_str(), tid,
             pid, static_cast<unsigned long long>(start), static_cast<unsigned long long>(end));
    uint32_t kind = 0x1000;
    uint64_t tsc = start;
    const auto known = m_threads.find(key);
    if (known != m_threads.end()) {
        ZW_DEBUG(
            "Thread %s already processed. May just need updating. Current start time: %llu. Current end "
            "time: %llu. Saved time: %llu. \n",
            key.c_str(), static_cast<unsigned long long>(start), static_cast<unsigned long long>(end),
            static_cast<unsigned long long>(known->second.recordTsc));
        if (duringConversion) {
            return 0;
        }
        kind = 0x2000;
        if (end != 0) {
            tsc = end;
        } else {
            // The end of the process that ran the thread, else the end of the collection.
            tsc = m_summary != nullptr ? m_summary->stopTsc : 0;
            // By now the processes have been flushed, so recordTsc is their end. A process of pid
            // 42 that ran from 100 to 900 gives a thread started at 300 the end 900. The process
            // must have started before the thread and ended after the thread's start, which passes
            // over another process that had the same pid at a different time.
            for (const auto& [processKey, state] : m_processes) {
                if (state.process->getPid() == pid && state.process->getStartTime() < start &&
                    state.recordTsc > start) {
                    tsc = state.recordTsc;
                    break;
                }
            }
        }
    }
    ZW_DEBUG("Writing record for thread: %s with TSC: %llu\n", key.c_str(),
             static_cast<unsigned long long>(tsc));
    m_record.clear();
    m_record.u32(0x0200001D);
    m_record.u32(kind);
    m_record.u32(0);
    m_record.u32(static_cast<uint32_t>(pid));
    m_record.u32(static_cast<uint32_t>(tid));
    m_record.u64(tsc);
    if (writeToStore(m_metadataKey, m_record.data(), m_record.size()) != 0) {
        ZW_WARNING("Unable to write thread record.\n");
        return 1;
    }
    // As with processes, the thread object is referred to and not copied, and must stay alive
    // until the flush at close.
    m_threads[key] = ThreadState{&thread, tsc};
    ZW_DEBUG("Buffering thread info for '%s'. tid: %d, pid: %d, start: %llu, end: %llu\n", key.c_str(), tid,
             pid, static_cast<unsigned long long>(start), static_cast<unsigned long long>(end));
    return 0;
}

int ZelvoWriter::flushStoredStates() {
    // Copies of the tables: handling a process or thread again replaces its entry.
    const std::map<std::string, ProcessState> processes = m_processes;
    // Processes go before threads, because a thread without an end time takes the end just written
    // for its process.
    for (const auto& [key, state] : processes) {
        ZW_DEBUG("Re-handling process to update endtsc: %s\n", key.c_str());
        // Passing false gets past the early return for known keys, so the closing record is
        // written.
        if (handleProcess(*state.process, false) != 0) {
            ZW_WARNING("Unable to re-handle process.\n");
            return 1;
        }
    }
    const std::map<std::string, ThreadState> threads = m_threads;
    for (const auto& [key, state] : threads) {
        ZW_DEBUG("Re-handling thread to update endtsc: %s\n", key.c_str());
        if (handleThread(*state.thread, false) != 0) {
            ZW_WARNING("Unable to re-handle thread.\n");
            return 1;
        }
    }
    return 0;
}

// Timestamps per sample key

ZelvoWriter::SampleKey& ZelvoWriter::getSampleKey(uint64_t metricId, const pwr::EntityHandle& entity) {
    // One key is kept for each pair of metric and entity, so the order of time is checked
    // separately for each of them. The text serves messages and does not identify the key.
    const std::pair<uint64_t, uint64_t> cacheKey(metricId, entity.getId());
    auto found = m_sampleKeys.find(cacheKey);
    if (found != m_sampleKeys.end()) {
        return found->second;
    }
    SampleKey key;
    if (metricId == kWakelockKeys) {
        key.text = makeIndexedName("WAKELOCK_" + entity.getName(), entity.getId());
    } else {
        const auto name = m_metricNames.find(metricId);
        // Metric "Freq" with id 12 and entity "Core" with id 3 give "Freq_12_Core_3". A metric
        // without a recorded name gives an empty first part.
        const std::string metricKey =
            makeIndexedName(name != m_metricNames.end() ? name->second : std::string(), metricId);
        key.text = makeIndexedName(metricKey + "_" + entity.getName(), entity.getId());
    }
    // A new key starts from the beginning of the collection, the earliest time that a sample may
    // have.
    key.lastTsc = m_summary != nullptr ? m_summary->startTsc : 0;
    return m_sampleKeys.emplace(cacheKey, std::move(key)).first->second;
}

// Chooses the time a sample gets in the file without changing the key; checkSampleTsc records it
// afterwards. Three samples at 100 are placed at 100, 101 and 102. A sample at 101 then falls
// within the times already used and goes to 103, while one at 103 keeps its time.
uint64_t ZelvoWriter::placeSampleTsc(uint64_t tsc, const SampleKey& key) {
    if (!key.sampled) {
        return tsc;  // nothing to collide with (the check refuses a time before the start)
    }
    // The test for the highest value prevents the addition below from wrapping round to zero.
    if (tsc < key.lastOriginalTsc || tsc > key.lastTsc || key.lastTsc == UINT64_MAX) {
        return tsc;  // later than the last sample, or out of order (refused by the check)
    }
    // Said once in a run, however many samples are moved.
    if (!m_movedSamplesNoted) {
        m_movedSamplesNoted = true;
        PW_FATAL(
            "Note: Samples of one entity at the same time are placed one TSC tick apart, in their order, "
            "in the .pwr file, which holds one sample per entity and time.\n");
    }
    return key.lastTsc + 1;
}

// Takes the placed time and the time as sampled. If both are in order the key is brought up to
// date and 0 is returned; a refused sample leaves the key as it was, so the next one is judged
// against the last accepted sample.
int ZelvoWriter::checkSampleTsc(uint64_t tsc, SampleKey& key, uint64_t originalTsc) {
    const uint64_t previous = getLastSampleTsc(key);
    // The start is needed twice: as the lower limit, and for the one case where an equal time is
    // accepted. A sample right at the start of the collection passes when the previous time is
    // that same start.
    const uint64_t start = m_summary != nullptr ? m_summary->startTsc : 0;
    if (tsc < start) {
        PW_FATAL(
            "FATAL: ZelvoWriterPlugin:    Current sample TSC is <= collection start TSC. Samples are "
            "required "
            "to be monotonically increasing in time. '%s' current TSC: %llu <= collection start TSC: %llu\n",
            key.text.c_str(), static_cast<unsigned long long>(tsc), static_cast<unsigned long long>(start));
        return 1;
    }
    // A sample earlier than the key's last one is out of order, also when another entity of
    // its data point moved the record's time past it.
    if ((tsc <= previous && !(previous == start && tsc == start)) ||
        (key.sampled && originalTsc < key.lastOriginalTsc)) {
        // The message shows the time as sampled and not the moved one, so that it can be found
        // again in the collected data.
        PW_FATAL(
            "FATAL: ZelvoWriterPlugin:    Current sample TSC is <= previous sample's TSC. Samples are "
            "required "
            "to be monotonically increasing in time. '%s' current TSC: %llu <= previous TSC: %llu\n",
            key.text.c_str(), static_cast<unsigned long long>(originalTsc),
            static_cast<unsigned long long>(key.sampled ? key.lastOriginalTsc : previous));
        return 1;
    }
    // Both times are needed: lastTsc is the last time used in the file, from which the next free
    // one follows, and lastOriginalTsc shows whether the samples themselves run backwards.
    key.lastTsc = tsc;
    key.lastOriginalTsc = originalTsc;
    key.sampled = true;
    return 0;
}

// Close and assembly

int ZelvoWriter::closeOutput() {
    // Without a system message there is no store for the process and thread records.
    // assembleOutput is still called, to empty the stores and tell the user that no file was made.
    if (m_metadataKey == ~uint64_t{0}) {
        ZW_WARNING("Failed to obtain a system metadata message.\n");
        m_output.outputEnabled = false;
        return assembleOutput();
    }
    const uint64_t failuresBefore = m_storeFailures;
    const char* what = nullptr;
    // The end records come first and the magic record is written once more after them, as the
    // closing record. If the flush fails, the closing record is not tried.
    if (flushStoredStates() != 0) {
        ZW_WARNING("Failed to flush stored states.\n");
        what = "its process and thread records";
    } else if (writeMagicRecord() != 0) {
        ZW_WARNING("Failed to write magic record.\n");
        what = "its closing record";
    }
    if (what != nullptr) {
        // The file is not made; the line names it and why, as the other failures of a
        // report file are said.
        disableOutput(std::string(what) + " could not be written", failuresBefore);
        PW_ERROR("ERROR: The .pwr result file \"%s\" was not created: %s.\n", m_output.outputPath.c_str(),
                 m_outputFailure.c_str());
        // assembleOutput is not called on this path, so the stores are released here.
        m_output.stores.clear();
        return 1;
    }
    return assembleOutput();
}

// Empties the stores into the result file, then ends in one of three ways: the file is closed
// under its name, it is removed after a failed write, or it is never kept because the output was
// disabled or no record was written.
int ZelvoWriter::assembleOutput() {
    // The loop destroys the entries one by one, so the remembered pointer must go first.
    m_lastEntry = nullptr;
    m_lastEntryKey = ~uint64_t{0};
    int result = 0;
    int writeError = 0;  // the first failed write to the file
    uint64_t failedMetrics = 0;  // metrics left out because their data could not be written
    while (!m_output.stores.empty()) {
        auto first = m_output.stores.begin();
        // The entry is taken out of the table and dies at the end of this pass, so each store is
        // released as soon as it is dealt with and not only after the last one.
        std::unique_ptr<ZelvoStoreEntry> entry = std::move(first->second);
        m_output.stores.erase(first);
        if (m_output.outputEnabled) {
            // The file is created on reaching the first store, so a run without stores leaves no
            // empty file behind.
            if (!m_outputFileOpened) {
                m_outputFileOpened = true;
                // A file that cannot be created is named with the system's reason.
                if (!createOutputFile(m_output.out, m_output.outputPath)) {
                    m_output.stores.clear();
                    return 1;
                }
            }
            // A store that cannot be read back leaves its metric out of a file that is
            // otherwise whole; one that cannot be written cuts the file, which is removed.
            // The other stores are still visited, so that each says why it was left out.
            if (entry->supported) {
                // Cleared for each store, so that a failed write with no system reason is reported
                // as EIO and not with an older error.
                errno = 0;
                const int copied = copyStoreToFile(*entry, m_output.out);
                if (copied != 0) {
                    result = 1;
                }
                if (copied == 2 && writeError == 0) {
                    writeError = errno != 0 ? errno : EIO;
                }
            } else {
                // For a store marked as unsupported this call copies nothing and only logs the
                // note. Its return value is ignored on purpose, because leaving a metric out does
                // not make the file incomplete.
                copyStoreToFile(*entry, m_output.out);
                if (!entry->leftOutReason.empty()) {
                    ++failedMetrics;
                }
            }
        } else if (!entry->supported && !entry->leftOutReason.empty()) {
            ++failedMetrics;
        }
        ZW_INFO("Removing tmp backing store file: %s\n", entry->store->getFileName().c_str());
    }
    // If m_recordWritten is still false, the file is thrown away below even though stores may have
    // been copied into it.
    if (m_output.outputEnabled && m_recordWritten) {
        FILE* out = m_output.out;
        // The handle is given up before the file is closed or abandoned, so that the destructor
        // and resetRunState do not release it again.
        m_output.out = nullptr;
        // A file cut short never takes its name: what was written of it goes.
        if (out == nullptr) {
            writeError = writeError != 0 ? writeError : EIO;
        } else if (writeError != 0) {
            abandonOutputFile(out);
        } else if (!closeOutputFile(out)) {
            // A failed close counts as a failed write, since buffered data may reach the disk only
            // at that point.
            writeError = errno != 0 ? errno : EIO;
        }
        if (writeError != 0) {
            PW_ERROR("ERROR: Failed to write the .pwr result file \"%s\": %s; %s\n", m_output.outputPath.c_str(),
                     std::strerror(writeError), "the cut file was removed.");
            return 1;
        }
        // The file is kept in this case, without the metric's full data, but the result is still 1
        // so that the caller learns of it.
        if (result != 0) {
            PW_ERROR("ERROR: The .pwr result file \"%s\" is incomplete: the data of a metric could not be read "
                     "back from its temporary file.\n",
                     m_output.outputPath.c_str());
        }
        return result;
    }
    if (m_output.out != nullptr) {
        FILE* out = m_output.out;
        m_output.out = nullptr;
        abandonOutputFile(out);
        // (The file of an earlier run under that name is not this run's.)
        if (std::remove(m_output.outputPath.c_str()) != 0 && errno != ENOENT) {
            PW_ERROR("ERROR: Failed to remove the .pwr result file \"%s\", the file is unusable.\n",
                     m_output.outputPath.c_str());
            return 0;
        }
    }
    // Data that was lost is a failure and returns 1. A collection that simply held nothing the
    // analyser can show ends with a note and returns 0.
    if (failedMetrics != 0) {
        zelvoNote(
            "Note: A .pwr result file was not created. The data of %llu metric(s) could not be written; the notes "
            "above say why.\n",
            static_cast<unsigned long long>(failedMetrics));
        return 1;
    }
    zelvoNote("Note: A .pwr result file was not created. No supported metric was found.\n");
    return 0;
}

// Returns 0 when the store was copied, 1 when the store is left out or could not be read, and 2
// when writing to the file failed. The caller depends on the difference: 2 removes the whole file,
// while 1 does not.
int ZelvoWriter::copyStoreToFile(ZelvoStoreEntry& entry, FILE* file) {
    if (file == nullptr) {
        return 1;
    }
    pwr::PVExtensibleBackingStore& store = *entry.store;
    ZW_INFO("Processing tmp file: %s\n", store.getFileName().c_str());
    if (!entry.supported) {
        if (!entry.leftOutReason.empty()) {
            zelvoNote("Note: The .pwr file will not contain data associated with '%s': %s.\n", entry.name.c_str(),
                      entry.leftOutReason.c_str());
            return 1;
        }
        zelvoNote(
            "Note: The .pwr file will not contain data associated with '%s'. This metric is not supported "
            "for "
            "visualization in Zelvo.\n",
            entry.name.c_str());
        return 1;
    }
    const uint64_t size = store.size();
    // The store is copied in pieces, so a large one needs no buffer of its size.
    std::vector<uint8_t> buffer;
    try {
        // The buffer is never larger than one piece of 1048576 bytes. An empty store gives an
        // empty buffer, the loop does not run, and the copy succeeds.
        buffer.resize(std::min(size, kCopyChunk));
    } catch (const std::bad_alloc&) {
        ZW_WARNING("Failed to allocate buffer of size %lld\n",
                   static_cast<long long>(std::min(size, kCopyChunk)));
        return 1;
    }
    // The store was filled by appending, so reading has to go back to its beginning first.
    store.rewind();
    uint64_t copied = 0;
    while (copied < size) {
        // The last piece is whatever is left: a store of 2500000 bytes is copied as two pieces of
        // 1048576 and one of 402848.
        const uint64_t piece = std::min(size - copied, kCopyChunk);
        const int read = store.read(buffer.data(), piece);
        if (read < 0 || static_cast<uint64_t>(read) != piece) {
            ZW_WARNING("Failed to read from backing store '%s'. \n", store.getFileName().c_str());
            return 1;
        }
        if (std::fwrite(buffer.data(), 1, piece, file) != piece) {
            ZW_WARNING("Failed to write backing store '%s' buffer to main output file. \n",
                       store.getFileName().c_str());
            return 2;
        }
        copied += piece;
    }
    return 0;
}
