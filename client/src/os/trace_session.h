// Trace sessions of the event-tracing facility.
//
// A session records the events of the providers enabled in it into its event file
// (trace_file.h). It is started under a name that no running session of the process
// uses, with a properties block that gives its buffers and its file; it is controlled
// (queried, flushed, stopped) by handle or by name. Providers are enabled in it with a
// level and keyword masks; several sessions may record the same provider, and each then
// receives every event of it. A kernel-logger session also carries the eight 32-bit
// system flag words that select the kernel's event groups (trace_provider.h).
//
// Writers never wait for the disk: each producer thread fills a buffer of its own taken
// from the session's pool, and a writer thread of the session appends full buffers to
// the file, and every flushTimer seconds (1 by default) the buffers being filled too, so
// that a process that dies keeps all but its last seconds of events in the file. The pool holds at most maximumBuffers buffers of bufferSize KB, which bounds
// the session's memory. When no buffer is free the event is lost and counted; the count
// is reported by a query and stored in the file's header when the session stops.
#pragma once
#include <cstdint>

#include "os/guid.h"

namespace pwr::os {

using TraceHandle = uint64_t;

// The clock and flags of a properties block.
inline constexpr uint32_t kWnodeFlagTracedGuid = 0x20000;
inline constexpr uint32_t kClientContextPerformanceCounter = 1;
// Log file modes.
inline constexpr uint32_t kLogFileModeSequential = 0x1;
inline constexpr uint32_t kLogFileModeSystemLogger = 0x2000000;

// The name of the kernel logger, and the GUID its properties carry.
inline constexpr const char* kKernelLoggerName = "NT Kernel Logger";
inline constexpr Guid kSystemTraceControlGuid = {
    0x9e814aad, 0x3204, 0x11d2, {0x9a, 0x82, 0x00, 0x60, 0x08, 0xa8, 0x69, 0x39}};
inline constexpr uint32_t kSystemTraceFlagWords = 8;

// controlTrace codes.
inline constexpr uint32_t kTraceControlQuery = 0;
inline constexpr uint32_t kTraceControlStop = 1;
inline constexpr uint32_t kTraceControlUpdate = 2;  // not supported here
inline constexpr uint32_t kTraceControlFlush = 3;

// enableTrace codes and the usual level.
inline constexpr uint32_t kEventControlDisableProvider = 0;
inline constexpr uint32_t kEventControlEnableProvider = 1;
inline constexpr uint32_t kEventControlCaptureState = 2;
inline constexpr uint8_t kTraceLevelInformation = 4;

struct WnodeHeader {
    uint32_t bufferSize = 0;  // size of the whole properties block, names included
    uint32_t providerId = 0;
    uint64_t historicalContext = 0;
    uint64_t timeStamp = 0;
    Guid guid;                   // the session's GUID
    uint32_t clientContext = 0;  // the clock: 0 or 1, the performance counter (the only one here)
    uint32_t flags = 0;
};
static_assert(sizeof(WnodeHeader) == 48);

// A session's properties: the 120-byte record at the head of a properties block. The
// block continues with room for the logger name (at loggerNameOffset, filled by
// startTrace) and the log file name (at logFileNameOffset, NUL-terminated).
struct TraceProperties {
    WnodeHeader wnode;
    uint32_t bufferSize = 0;       // KB per buffer; 0 gives 64
    uint32_t minimumBuffers = 0;   // allocated at the start; 0 gives 2
    uint32_t maximumBuffers = 0;   // the pool's limit; 0 gives minimum + 20
    uint32_t maximumFileSize = 0;  // MB; 0 is no limit, else events beyond it are lost
    uint32_t logFileMode = 0;
    uint32_t flushTimer = 0;   // seconds between writes of the buffers being filled; 0 gives 1
    uint32_t enableFlags = 0;  // kernel logger: system flag word 0 at the start
    int32_t ageLimit = 0;
    // Counters, filled by query and stop:
    uint32_t numberOfBuffers = 0;
    uint32_t freeBuffers = 0;
    uint32_t eventsLost = 0;
    uint32_t buffersWritten = 0;
    uint32_t logBuffersLost = 0;
    uint32_t realTimeBuffersLost = 0;
    uint64_t loggerThreadId = 0;
    uint32_t logFileNameOffset = 0;
    uint32_t loggerNameOffset = 0;
};
static_assert(sizeof(TraceProperties) == 120);

// Starts a session. Returns 0 and the handle, or: 183 when a running session has the
// name; 87 for a bad properties block (too small, no log file name, names outside the
// block); 50 for a clock other than the performance counter; 8 when the buffers cannot
// be had; 1450 when 64 sessions run; the file's error (3, 5, 112, ...) when the log
// file cannot be created.
uint32_t startTrace(TraceHandle& handle, const char* loggerName, TraceProperties* properties);

// Queries, flushes or stops the session given by handle, or by name when the handle is
// 0. Query and stop fill the counters of properties (which may be null) and leave its
// settings alone. Flush writes every buffer, full or not, and returns when they are in
// the file, the events of the machine's activity (a sleep, a resume) stamped up to the
// flush among them, as a session of the machine holds them as they happen; it and stop
// report the first error the file gave. 4201 when no such session runs.
uint32_t controlTrace(TraceHandle handle, const char* loggerName, TraceProperties* properties,
                      uint32_t controlCode);

// Enables a provider in a session (again: with the new level and masks), disables it, or
// requests a capture of its state. An event passes when its level is 0 or at most the
// enabled level (level 0 enables all), and when matchAnyKeyword is 0, its keyword is 0,
// or it has a bit of matchAnyKeyword and every bit of matchAllKeyword.
// 6 for a handle that is not a running session, 87 for another code.
uint32_t enableTrace(TraceHandle handle, const Guid& provider, uint32_t controlCode, uint8_t level,
                     uint64_t matchAnyKeyword, uint64_t matchAllKeyword, uint32_t timeoutMs);

// The system flag words of a kernel-logger session: copies min(size / 4, 8) words and
// gives their size in bytes. 87 for a session that is not a kernel logger.
uint32_t querySystemTraceFlags(TraceHandle handle, uint32_t* flags, uint32_t size, uint32_t* returnedSize);
uint32_t setSystemTraceFlags(TraceHandle handle, const uint32_t* flags, uint32_t size);

}  // namespace pwr::os
