/*
 * Replays event files through callbacks and merges several into one. openTrace stores a Consumer
 * with its opened reader in a process-wide table under a new handle; processTrace looks the
 * handles up, feeds their readers to one OrderedTraceReader and calls each record's own callback;
 * closeTrace drops the entry. mergeTraceFiles needs no handles and sends the same ordered stream
 * to a writer. Faults, stray counts and lost spans are kept per thread, so they must be fetched on
 * the thread that did the work, before its next call resets them.
 */
#include "os/trace_consumer.h"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "os/error.h"
#include "os/files.h"
#include "os/trace_order.h"

namespace pwr::os {

namespace {

struct Consumer {
    std::string name;
    TraceFileReader reader;
    EventRecordCallback callback = nullptr;
    void* context = nullptr;
    bool leaveOutStrayStamps = false;
    RecordStreamFn recordStream = nullptr;
};

// The mutex guards the table and the handle counter, not the consumers: a replay uses its
// consumers after releasing it.
struct Consumers {
    std::mutex mutex;
    std::map<TraceHandle, std::unique_ptr<Consumer>> open;
    // Counts up from 1, so 0 is not handed out first and a closed handle's number is not given to
    // the next file.
    TraceHandle next = 1;
};

Consumers& consumers() {
    static Consumers instance;
    return instance;
}

// Thread-local, so that replays running at once on different threads do not overwrite each other's
// outcome.
thread_local std::string t_detail;
thread_local uint64_t t_strays = 0;
thread_local std::vector<TraceFileReader::LostSpan> t_lostSpans;
thread_local bool t_lostEnd = false;

uint64_t straysOf(const OrderedTraceReader& order, std::size_t inputs) {
    uint64_t strays = 0;
    for (std::size_t i = 0; i < inputs; ++i) {
        strays += order.strayRecords(i);
    }
    return strays;
}

// The first input's fault, with its file name in the detail when `nameFiles`; 0 when all
// were read whole. A fault of the first pass (a cut or damaged file) comes before one of
// the second.
uint32_t firstFault(const OrderedTraceReader& order, const std::vector<TraceFileReader*>& readers,
                    const std::vector<std::string>& names, bool nameFiles) {
    const auto prefix = [&](std::size_t i) { return nameFiles ? names[i] + ": " : std::string(); };
    for (std::size_t i = 0; i < readers.size(); ++i) {
        // The reader's status is checked before the order's for the same input, but an earlier
        // input's fault of either kind wins over a later input's.
        if (readers[i]->status() != kSuccess) {
            t_detail = prefix(i) + readers[i]->detail();
            return readers[i]->status();
        }
        if (order.status(i) != kSuccess) {
            t_detail = prefix(i) + order.detail(i);
            return order.status(i);
        }
    }
    return kSuccess;
}

}  // namespace

std::string traceErrorDetail() {
    return t_detail;
}

uint64_t traceStrayRecords() {
    return t_strays;
}

std::vector<TraceFileReader::LostSpan> traceLostSpans() {
    return t_lostSpans;
}

bool traceLostEnd() {
    return t_lostEnd;
}

TraceHandle openTrace(TraceLogFile& logFile) {
    t_detail.clear();
    const uint32_t needed = kProcessTraceModeEventRecord | kProcessTraceModeRawTimestamp;
    // Both bits are required; a mode of 0x1000 alone is refused.
    if ((logFile.processTraceMode & needed) != needed) {
        t_detail = "event files are replayed as event records with raw timestamps only";
        setLastError(kErrorNotSupported);
        return kInvalidProcessTraceHandle;
    }
    auto consumer = std::make_unique<Consumer>();
    // The file is opened before the table is locked, so slow file access does not hold up other
    // threads' handles.
    const uint32_t status = consumer->reader.open(logFile.logFileName);
    if (status != kSuccess) {
        t_detail = consumer->reader.detail();
        setLastError(status);
        return kInvalidProcessTraceHandle;
    }
    logFile.logfileHeader = consumer->reader.info();
    consumer->name = logFile.logFileName;
    consumer->callback = logFile.eventRecordCallback;
    consumer->context = logFile.context;
    consumer->leaveOutStrayStamps = logFile.leaveOutStrayStamps;
    consumer->recordStream = logFile.recordStream;
    Consumers& c = consumers();
    std::lock_guard<std::mutex> lock(c.mutex);
    const TraceHandle handle = c.next++;
    c.open.emplace(handle, std::move(consumer));
    return handle;
}

uint32_t processTrace(const TraceHandle* handles, uint32_t count) {
    // Results are reset before the arguments are checked, so a refused call does not show the
    // figures of the replay before it.
    t_detail.clear();
    t_strays = 0;
    t_lostSpans.clear();
    t_lostEnd = false;
    if (handles == nullptr || count == 0) {
        return kErrorInvalidParameter;
    }
    std::vector<Consumer*> selected;
    {
        Consumers& c = consumers();
        std::lock_guard<std::mutex> lock(c.mutex);
        for (uint32_t i = 0; i < count; ++i) {
            const auto it = c.open.find(handles[i]);
            if (it == c.open.end()) {
                // One unknown handle refuses the whole call before any record is delivered.
                return kErrorInvalidHandle;
            }
            // These plain pointers are used after the lock is released, so that callbacks run
            // without it and may open traces themselves. The handles must therefore stay open
            // until processTrace returns.
            selected.push_back(it->second.get());
        }
    }
    OrderedTraceReader order;
    std::vector<TraceFileReader*> readers;
    std::vector<std::string> names;
    for (Consumer* consumer : selected) {
        readers.push_back(&consumer->reader);
        names.push_back(consumer->name);
        // Inputs are added in the order of selected, so the source index that next() gives also
        // picks the consumer, and the order of the handles decides ties.
        order.addInput(consumer->reader, consumer->leaveOutStrayStamps, consumer->recordStream);
    }
    EventRecord record;
    std::size_t source = 0;
    while (order.next(record, source)) {
        record.userContext = selected[source]->context;
        // Without a callback the records are still read through, so faults and stray records are
        // found all the same.
        if (selected[source]->callback != nullptr) {
            selected[source]->callback(&record);
        }
    }
    // Collected after the loop, when the inputs have been read as far as they go.
    t_strays = straysOf(order, readers.size());
    for (const TraceFileReader* reader : readers) {
        t_lostSpans.insert(t_lostSpans.end(), reader->lostSpans().begin(), reader->lostSpans().end());
        t_lostEnd = t_lostEnd || reader->lostEnd();
    }
    // File names are put into the detail only when several files were replayed and the message
    // would otherwise be ambiguous.
    return firstFault(order, readers, names, readers.size() > 1);
}

uint32_t closeTrace(TraceHandle handle) {
    Consumers& c = consumers();
    std::lock_guard<std::mutex> lock(c.mutex);
    // Erasing the entry destroys the Consumer and the reader it holds.
    return c.open.erase(handle) != 0 ? kSuccess : kErrorInvalidHandle;
}

uint32_t mergeTraceFiles(const std::string& mergedFileName, const std::vector<std::string>& inputFileNames) {
    t_detail.clear();
    t_strays = 0;
    if (inputFileNames.empty()) {
        t_detail = "no event files to merge";
        return kErrorInvalidParameter;
    }
    // The readers live on the heap, so the pointers kept in readers stay valid while this vector
    // grows.
    std::vector<std::unique_ptr<TraceFileReader>> owned;
    std::vector<TraceFileReader*> readers;
    TraceFileInfo merged;
    for (const std::string& name : inputFileNames) {
        // Refused because the finished merge takes this name and would replace the input.
        if (name == mergedFileName) {
            t_detail = name + " is both an input and the merged file";
            return kErrorInvalidParameter;
        }
        owned.push_back(std::make_unique<TraceFileReader>());
        TraceFileReader& reader = *owned.back();
        const uint32_t status = reader.open(name);
        if (status != kSuccess) {
            t_detail = name + ": " + reader.detail();
            return status;
        }
        const TraceFileInfo& info = reader.info();
        // merged.pointerSize is not assigned from an input: each file must match the default of
        // TraceFileInfo.
        if (info.pointerSize != merged.pointerSize) {
            t_detail = name + ": written with pointer size " + std::to_string(info.pointerSize);
            return kErrorInvalidData;
        }
        // The first input supplies the frequency and the starting values for the minima below.
        // Later inputs must share the frequency, since raw counter values are compared across
        // files and mean the same time span only at equal rates.
        if (readers.empty()) {
            merged.perfFrequency = info.perfFrequency;
            merged.startTimeNs = info.startTimeNs;
            merged.startCounter = info.startCounter;
        } else if (info.perfFrequency != merged.perfFrequency) {
            t_detail = name + ": its clock runs at another frequency than the first file's";
            return kErrorInvalidData;
        }
        // Starts of 500 and 300 give 300, so the header does not start later than any of its
        // inputs.
        merged.startTimeNs = std::min(merged.startTimeNs, info.startTimeNs);
        merged.startCounter = std::min(merged.startCounter, info.startCounter);
        merged.eventsLost += info.eventsLost;
        readers.push_back(&reader);
    }
    // Written whole or not at all: under another name, which takes the merged file's name only
    // once every record is written. A disk that fills or a kill meanwhile leaves no part of it
    // under that name.
    const std::string partial = partialNameOf(mergedFileName);
    TraceFileWriter writer;
    // Reached only after every input has opened and matched, so an unusable input leaves no output
    // behind.
    uint32_t status = writer.create(partial, merged);
    if (status != kSuccess) {
        ::unlink(partial.c_str());
        t_detail = "cannot create " + mergedFileName;
        return status;
    }
    OrderedTraceReader order;
    for (TraceFileReader* reader : readers) {
        order.addInput(*reader);
    }
    EventRecord record;
    std::size_t source = 0;
    // Ends when the inputs run out or at the first failed write. A damaged input does not show in
    // status; firstFault reports it at the end.
    while (status == kSuccess && order.next(record, source)) {
        status = writer.appendRecord(record, record.userData);
    }
    // Called even after a failed append; the line below then keeps the earlier error, which is the
    // cause.
    const uint32_t finished = writer.finish(merged.eventsLost);
    status = status != kSuccess ? status : finished;
    // The rename comes after finish has succeeded, because from then on others can see the file
    // under its final name.
    if (status == kSuccess && !renameFile(partial, mergedFileName, true)) {
        status = getLastError();
    }
    if (status != kSuccess) {
        ::unlink(partial.c_str());
        t_detail = "cannot write " + mergedFileName;
        return status;
    }
    t_strays = straysOf(order, readers.size());
    // The merged file is already in place here. A cut or damaged input still gives an error, so a
    // nonzero result can come with a usable file of the records that could be read.
    return firstFault(order, readers, inputFileNames, true);
}

}  // namespace pwr::os
