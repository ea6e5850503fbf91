// Replay of the session logs of a run: the event callbacks of the four sessions, the
// process-wide targets their constructors set, and the routing tables built from the ETL
// collector's metadata before a log is replayed.
//
// Every callback turns events into driver-message records:
// - hardware log: each sample record of a sample batch (collection-driver events 7001-7003,
//   trace-driver event 5012) becomes one record; trace-driver events 5006-5011 become one
//   whole record with the ids of the "PVTRACE" collector metadata;
// - extra log: a whole record per route of (provider, event id);
// - OS log: a whole record per route of (event class, opcode), subject to the collection's
//   range; rundown records (opcode 3) take the log's first timestamp and go to the rundown
//   buffer; the first idle and frequency event of each processor give start values;
// - info log: the system metadata and the message metadata of the run.
//
// A whole record's payload is the 112-byte event record with its pointer fields and its
// extended-data count zero, followed by the user data.
//
// Every read of user data is bounded by the event's UserDataLength: a batch's byte count
// beyond it is walked only as far as the user data goes, with a warning.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "os/guid.h"
#include "os/trace_event.h"

namespace pwr {
class PVBuffer;
class SystemMetadata;
class Metadata;
}  // namespace pwr

// The ids a route gives its records.
struct RouteIds {
    uint8_t pluginId = 0;
    uint8_t metricId = 0;
    uint8_t msgId = 0;
    friend auto operator<=>(const RouteIds&, const RouteIds&) = default;
};

void hwEventCallback(pwr::os::EventRecord* record);
// The stream of a sample batch of the hardware log whose order the file keeps (its writing
// thread's batches of one processor) and the batch's own stamp; false for any other record.
bool hwSampleBatchStream(const pwr::os::EventRecord& record, uint64_t& stream, uint64_t& stamp);
void extraEventCallback(pwr::os::EventRecord* record);
void osEventCallback(pwr::os::EventRecord* record);
void infoEventCallback(pwr::os::EventRecord* record);

// ---- targets, set by the sessions' constructors and by the result file -------------
// The records the callbacks left out since the last call (each warned of as it came):
// malformed, or of a processor beyond what the target buffer holds.
uint64_t takeReplayDroppedRecords();
// The records the callbacks could not keep since the last call, because their buffer's
// store failed (out of memory), and the error of the last of them.
uint64_t takeReplayUnkeptRecords(int& errnum);

// The event records replayed since the last call whose provider or event id is none their
// session records (a damaged id): left out.
uint64_t takeReplayUnknownRecords();

// The event records of the hardware log stamped outside the collection since the last call:
// a damaged stamp, as no sample is taken before the collection begins or after it ends.
uint64_t takeReplayOutsideRecords();

// The latest stamp of the records replayed from the logs of traced events (the extra and OS
// sessions) since the last call, whether they became messages or not; 0 when none was.
uint64_t takeEventLogLastStamp();

void setHwSessionTarget(pwr::PVBuffer* buffer);
// Puts the sample batches the hardware log's replay still holds (each is put one behind, so
// that a batch out of order with both its neighbours is left out); called once the replay ends.
void settleHwSampleBatches();
// The sample batches of the hardware log left out since the last call because their stamp lay
// out of order with both their neighbours (a damaged stamp).
uint64_t takeReplayStrayRecords();
// Whether the hardware log replayed since its target was set holds the collection's end: a
// batch the collection driver sampled at the stop, or no batch of the collection driver's timed
// sampling at all (nothing of it to end).
bool hwCollectionEndRead();
// The span of the collection the hardware log's records must lie in; 0, 0: any.
void setHwCollectionRange(uint64_t start, uint64_t stop);
pwr::PVBuffer* getHwSessionTarget();
// The ids of the whole trace-driver records.
void setTraceDriverRecordIds(uint8_t pluginId, uint8_t metricId);
RouteIds getTraceDriverRecordIds();
void setExtraSessionTarget(pwr::PVBuffer* buffer);
// Extra events after a non-zero stop timestamp are ignored.
void setExtraStopTimestamp(uint64_t stop);
void setOsSessionTargets(pwr::PVBuffer* buffer, pwr::PVBuffer* rundownBuffer);
void setOsCollectionRange(uint64_t start, uint64_t stop);
// version: the version the records are read under, until a marker event gives the
// writer's own.
void setInfoSessionTargets(pwr::SystemMetadata* system, std::vector<pwr::Metadata*>* metadata,
                           uint32_t version);
uint32_t getInfoSessionVersion();
// Whether the info replay since the last setInfoSessionTargets restored a system metadata.
bool infoSystemMetadataRestored();
// The message records the info replay since the last setInfoSessionTargets could not read
// (a byte damaged in place: the log is whole, the record is not).
uint64_t infoRecordsUnread();

// ---- routes -----------------------------------------------------------------------
// Empties the extra routes.
void clearExtraRoutes();
void addExtraRoute(const pwr::os::Guid& provider, uint32_t eventId, RouteIds ids);
// Empties the kernel routes, the start values and the OS log's first timestamp.
void clearKernelReplayState();
// Adds the route when the class table knows (class, opcode); false otherwise.
bool addKernelRoute(const pwr::os::Guid& eventClass, uint8_t opcode, RouteIds ids);
std::size_t extraRouteCount();
std::size_t kernelRouteCount();

// Fills the extra routes from the "ETW" collector metadata (the table is emptied first).
void buildExtraRoutes(const std::vector<pwr::Metadata*>& metadata);
// Fills the kernel routes from the "ETW" metadata of kernel-logger operations (the
// kernel routes, start values and first timestamp are emptied first).
void buildKernelRoutes(const std::vector<pwr::Metadata*>& metadata);

// ---- start values --------------------------------------------------------------------
// Stores a start value when its key is new; true when stored.
bool recordThreadInitCState(const RouteIds& ids, uint16_t cpu, int value);
bool recordThreadInitPState(const RouteIds& ids, uint16_t cpu, int value);
// The start values by route ids, keyed "THREAD-INIT-CSTATE:<cpu>" / "THREAD-INIT-PSTATE:<cpu>".
std::map<RouteIds, std::map<std::string, std::string>> threadInitValues();

class OsSession;
// Replays the OS log; then appends one pwr::MetricMetadata (plug-in id, metric id) per
// route ids holding start values, with its pairs in key order. False when the replay fails.
bool processOsSessionLog(OsSession& session, std::vector<pwr::Metadata*>& metadata);

// ---- info events -----------------------------------------------------------------
// Deserialize one record and assign it to the info target's system metadata, or append it
// to its list: false on success, true (after a warning) on failure.
bool restoreSystemMetadata(const uint8_t* bytes, uint32_t length);
bool appendMessageMetadata(const uint8_t* bytes, uint32_t length);

// ---- payload text -----------------------------------------------------------------
// Reads a count n at p, assigns the n UTF-16 units after it to out and returns p + n + 1.
const uint16_t* readCountedWString(const uint16_t* p, std::u16string& out);
// The same, bounded by end: null (out untouched) when the count or the text passes end.
const uint16_t* readCountedWString(const uint16_t* p, const uint16_t* end, std::u16string& out);

// Providers and classes the callbacks know.
inline constexpr pwr::os::Guid kCollectionDriverGuid = {
    0xe4383c64, 0x17ab, 0x455d, {0x81, 0x26, 0x63, 0xa0, 0xd2, 0x8e, 0x9f, 0xa3}};
inline constexpr pwr::os::Guid kTraceDriverGuid = {
    0x83e4e697, 0x5b98, 0x48ff, {0xa2, 0x43, 0x03, 0x36, 0x9b, 0xe1, 0xb3, 0x47}};
inline constexpr pwr::os::Guid kInfoProviderGuid = {
    0x50288369, 0x5da7, 0x4789, {0x95, 0x0f, 0x32, 0x84, 0x2b, 0x91, 0x04, 0x22}};
inline constexpr pwr::os::Guid kKernelPowerProviderGuid = {
    0x331c3b3a, 0x2005, 0x44c2, {0xac, 0x5e, 0x77, 0x22, 0x0c, 0x37, 0xd6, 0xb4}};
inline constexpr pwr::os::Guid kPowerEventClass = {
    0xe43445e0, 0x0903, 0x48c3, {0xb8, 0x78, 0xff, 0x0f, 0xcc, 0xeb, 0xdd, 0x04}};
inline constexpr pwr::os::Guid kPerfInfoEventClass = {
    0xce1dbfb4, 0x137e, 0x4da6, {0x87, 0xb0, 0x3f, 0x59, 0xaa, 0x10, 0x2c, 0xbc}};
inline constexpr pwr::os::Guid kThreadEventClass = {
    0x3d6fa8d1, 0xfe05, 0x11d0, {0x9d, 0xda, 0x00, 0xc0, 0x4f, 0xd7, 0xba, 0x7c}};
inline constexpr pwr::os::Guid kProcessEventClass = {
    0x3d6fa8d0, 0xfe05, 0x11d0, {0x9d, 0xda, 0x00, 0xc0, 0x4f, 0xd7, 0xba, 0x7c}};
inline constexpr pwr::os::Guid kImageEventClass = {
    0x2cb15d1d, 0x5fc1, 0x11d2, {0xab, 0xe1, 0x00, 0xa0, 0xc9, 0x11, 0xf5, 0x18}};

// The text that marks an ETL operation of the kernel logger.
inline constexpr const char* kKernelLoggerProviderText = "NT Kernel Logger";
