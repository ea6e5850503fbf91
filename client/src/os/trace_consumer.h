// Replaying event files, and merging several into one.
//
// A consumer opens a log file (openTrace), replays it (processTrace) and closes it
// (closeTrace). Replay hands every record to the callback on the calling thread, in
// timestamp order (records of equal time in write order), with the raw performance-counter
// timestamps the file holds. Given several handles, processTrace replays their files
// together in timestamp order; at equal times the earlier handle's records come first.
// The order is found by reading each file twice, with bounded memory (trace_order.h).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "os/trace_event.h"
#include "os/trace_file.h"
#include "os/trace_session.h"

namespace pwr::os {

inline constexpr uint32_t kProcessTraceModeRawTimestamp = 0x1000;
inline constexpr uint32_t kProcessTraceModeEventRecord = 0x10000000;
inline constexpr TraceHandle kInvalidProcessTraceHandle = ~TraceHandle{0};

using EventRecordCallback = void (*)(EventRecord* record);

// A log file to replay. openTrace fills logfileHeader from the file.
struct TraceLogFile {
    std::string logFileName;
    uint32_t processTraceMode = 0;  // must hold both modes above: records, raw timestamps
    EventRecordCallback eventRecordCallback = nullptr;
    void* context = nullptr;  // given to the callback as the record's userContext
    TraceFileInfo logfileHeader;
    // The file is a session's own log, whose producer threads keep their records in the order
    // they were stamped: a record out of order with both the records of its thread around it
    // has a damaged stamp and is left out (traceStrayRecords counts them).
    bool leaveOutStrayStamps = false;
    // With leaveOutStrayStamps: the stream a record belongs to and its stamp, where the file's
    // own order of a stream's records is their stamp order (a processor's sample batches that one
    // thread wrote, stamped in their payload); false for a record no stream's order tells of.
    // Null: the record's thread and its event stamp.
    RecordStreamFn recordStream = nullptr;
};

// Opens the file and reads its header; kInvalidProcessTraceHandle on failure with the
// last error set (2 not found, 13 bad header, 50 unsupported mode, ...).
TraceHandle openTrace(TraceLogFile& logFile);
// Replays the files of the handles to their ends. 0 when every file was whole; else 38
// (a file ends inside a record), 1392 (a record is damaged) or a read error, after every
// record before the fault was delivered. 6 for an unknown handle.
uint32_t processTrace(const TraceHandle* handles, uint32_t count);
uint32_t closeTrace(TraceHandle handle);

// Writes one event file holding the records of all inputs in timestamp order (records of
// equal time keep the order of the inputs, and within an input their write order). Its
// header takes the earliest start and the sum of the events lost. Returns 0, or an
// error after writing every whole record read (38 or 1392 for a damaged input).
uint32_t mergeTraceFiles(const std::string& mergedFileName, const std::vector<std::string>& inputFileNames);

// Why the last openTrace, processTrace or mergeTraceFiles of this thread failed, in words;
// empty after a success.
std::string traceErrorDetail();
// The records the last processTrace or mergeTraceFiles of this thread left out because their
// stamp lay out of order with both the records of their thread around them (a damaged stamp).
uint64_t traceStrayRecords();
// The runs of bytes that the last processTrace of this thread passed over between two records
// of a file (damaged records), each by the stamps of the records around it.
std::vector<TraceFileReader::LostSpan> traceLostSpans();
// Whether a file of the last processTrace of this thread ends in bytes it passed over, with no
// record after them (see os::TraceFileReader::lostEnd).
bool traceLostEnd();

// The merge entry point of the trace-control library, loaded at run time. Names are
// UTF-16; the flags are not used. Returns 0, or an error code with the last error set.
inline constexpr const char* kCreateMergedTraceFileName = "CreateMergedTraceFile";
using CreateMergedTraceFileFn = uint32_t (*)(const char16_t* mergedFileName, const char16_t** inputFileNames,
                                             uint32_t inputCount, uint32_t flags);

}  // namespace pwr::os
