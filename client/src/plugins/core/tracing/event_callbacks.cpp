#include "plugins/core/tracing/event_callbacks.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "buffer/pv_buffer.h"
#include "buffer/pv_extensible_backing_store.h"
#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "framework/plugin_environment.h"
#include "framework/power_state_events.h"
#include "framework/system_metadata.h"
#include "os/one_behind.h"
#include "runtime/logging.h"
#include "runtime/serializer.h"

namespace os = pwr::os;

namespace {

// How the OS callback treats the records of one kernel route.
enum class KernelTreatment : uint8_t {
    kInRange,             // only between the collection's start and stop
    kInRangeCStateZero,   // in range; start value 0
    kInRangeCStateFirst,  // in range; start value: first user-data u32 + 1
    kThreadIdleInRange,   // in range with only the stop required; start value 0
    kAlways,              // always
    kAlwaysRundown,       // always; first timestamp, rundown buffer
    kAlwaysPState,        // always; start value: user-data u32 at 8
};

struct KernelClassEntry {
    os::Guid eventClass;
    uint8_t opcode;
    KernelTreatment treatment;
};

constexpr KernelClassEntry kKernelClasses[] = {
    {kPowerEventClass, 57, KernelTreatment::kInRangeCStateZero},
    {kPowerEventClass, 58, KernelTreatment::kInRangeCStateFirst},
    {kPerfInfoEventClass, 67, KernelTreatment::kInRange},
    {kPerfInfoEventClass, 68, KernelTreatment::kInRange},
    {kPerfInfoEventClass, 69, KernelTreatment::kInRange},
    {kPerfInfoEventClass, 66, KernelTreatment::kInRange},
    {kPerfInfoEventClass, 79, KernelTreatment::kInRange},
    {kPerfInfoEventClass, 91, KernelTreatment::kInRange},
    {kPerfInfoEventClass, 81, KernelTreatment::kInRange},
    {kThreadEventClass, 36, KernelTreatment::kThreadIdleInRange},
    {kThreadEventClass, 1, KernelTreatment::kAlways},
    {kThreadEventClass, 3, KernelTreatment::kAlwaysRundown},
    {kThreadEventClass, 2, KernelTreatment::kAlways},
    {kProcessEventClass, 1, KernelTreatment::kAlways},
    {kProcessEventClass, 3, KernelTreatment::kAlwaysRundown},
    {kProcessEventClass, 2, KernelTreatment::kAlways},
    {kImageEventClass, 10, KernelTreatment::kAlways},
    {kImageEventClass, 3, KernelTreatment::kAlwaysRundown},
    {kImageEventClass, 2, KernelTreatment::kAlways},
    {kPowerEventClass, 51, KernelTreatment::kAlwaysPState},
};

struct KernelRoute {
    RouteIds ids;
    KernelTreatment treatment;
};

// ---- process-wide replay state ----
pwr::PVBuffer* g_hwBuffer = nullptr;
// The trace driver stamps its records (its whole events 5006-5011 and its batches 5012) at the
// instant its callback read, while the collection driver's batch is stamped when it was sampled
// and written when its poll ends: a processor's batch of the collection driver may be written
// after a record of the trace driver stamped later than it. Each driver's records are in order
// only within their own stream, so the trace driver's have stores of their own, one per
// processor, which join the hardware buffer's stores when the replay ends; the buffer's merge
// then puts every record in time order.
std::unique_ptr<pwr::PVBuffer> g_traceRecords;

// The trace driver's stores, made at its first record with as many stores as the hardware
// buffer has; null when there is no hardware buffer or no store can be made.
pwr::PVBuffer* traceRecordsBuffer() {
    if (g_traceRecords == nullptr && g_hwBuffer != nullptr) {
        auto* store = new pwr::PVExtensibleBackingStore();
        if (!store->isOpen()) {
            delete store;
            return nullptr;
        }
        g_traceRecords = std::make_unique<pwr::PVBuffer>(store, std::max<uint64_t>(g_hwBuffer->getStoreCount(), 1));
    }
    return g_traceRecords.get();
}
RouteIds g_traceDriverIds;
pwr::PVBuffer* g_extraBuffer = nullptr;
uint64_t g_extraStop = 0;
// The span the hardware log's records must lie in (a stop of 0: any), and the records
// stamped outside it.
uint64_t g_hwStart = 0;
uint64_t g_hwStop = 0;
uint64_t g_replayOutsideRecords = 0;

// The records of a log whose provider or event id is none its session records (a damaged id).
uint64_t g_replayUnknownRecords = 0;

bool outsideHwRange(uint64_t timestamp) {
    if (g_hwStop != 0 && (timestamp < g_hwStart || timestamp > g_hwStop)) {
        ++g_replayOutsideRecords;
        return true;
    }
    return false;
}

// The latest stamp of the event logs' records replayed (the extra and OS sessions'), whether
// they became messages or not.
uint64_t g_eventLogLast = 0;

void noteEventLogRecord(uint64_t timestamp) {
    g_eventLogLast = std::max(g_eventLogLast, timestamp);
}

pwr::PVBuffer* g_osBuffer = nullptr;
pwr::PVBuffer* g_osRundownBuffer = nullptr;
uint64_t g_osStart = 0;
uint64_t g_osStop = 0;
bool g_osFirstSeen = false;
uint64_t g_osFirstTimestamp = 0;
pwr::SystemMetadata* g_infoSystem = nullptr;
std::vector<pwr::Metadata*>* g_infoMetadata = nullptr;
uint32_t g_infoVersion = 0;
bool g_infoSystemRestored = false;
// Message records of the info replay that could not be read (damaged in place).
uint64_t g_infoUnreadRecords = 0;
// Records of the replay left out: malformed, or of a processor beyond what a buffer holds.
uint64_t g_replayDroppedRecords = 0;
// Records of the replay that a buffer could not take (its store failed), and why.
uint64_t g_replayUnkeptRecords = 0;
int g_replayUnkeptErrno = 0;

// Counts a record that put_msg did not take: dropped (1, warned of) or not kept (-1).
void countUnput(int result) {
    if (result < 0) {
        ++g_replayUnkeptRecords;
        g_replayUnkeptErrno = errno;
    } else {
        ++g_replayDroppedRecords;
    }
}

std::multimap<std::pair<os::Guid, uint32_t>, RouteIds> g_extraRoutes;
std::multimap<std::pair<os::Guid, uint8_t>, KernelRoute> g_kernelRoutes;

// Start values: (ids, P-state?, cpu) -> value. The texts are made when they are asked for,
// so the per-event path builds none.
std::map<std::tuple<RouteIds, bool, uint16_t>, int> g_startValues;

constexpr uint32_t kBatchHeaderSize = 16;
constexpr uint32_t kSampleHeaderSize = 8;
constexpr uint32_t kMaxWholeUserData = 0xFFFF - os::kEventRecordSize;

// The block a whole record is built in; made once, reused for every event.
uint8_t* wholeRecordBlock() {
    static const std::unique_ptr<uint8_t[]> block(new uint8_t[os::kEventRecordSize + os::kMaxUserDataLength]);
    return block.get();
}

uint32_t readU32(const uint8_t* p) {
    uint32_t value;
    std::memcpy(&value, p, sizeof(value));
    return value;
}

uint16_t readU16(const uint8_t* p) {
    uint16_t value;
    std::memcpy(&value, p, sizeof(value));
    return value;
}

// Builds the whole record of the event in the shared block; false (with a warning) when it
// does not fit a record's 16-bit payload length.
bool buildWholeRecord(const os::EventRecord* record, pv_driver_msg& message) {
    const uint16_t length = record->userDataLength;
    if (length > kMaxWholeUserData || (length != 0 && record->userData == nullptr)) {
        ++g_replayDroppedRecords;
        PW_WARNING("WARNING: an event of %u bytes of user data is too long for a record and is dropped\n",
                   static_cast<unsigned>(length));
        return false;
    }
    uint8_t* block = wholeRecordBlock();
    std::memcpy(block, record, os::kEventRecordSize);
    auto* image = reinterpret_cast<os::EventRecord*>(block);
    image->extendedDataCount = 0;
    image->extendedData = nullptr;
    image->userData = nullptr;
    image->userContext = nullptr;
    if (length != 0) {
        std::memcpy(block + os::kEventRecordSize, record->userData, length);
    }
    message.tsc = record->eventHeader.timeStamp;
    message.cpuidx = record->bufferContext.processorIndex;
    message.payload_len = static_cast<uint16_t>(os::kEventRecordSize + length);
    message.payload = block;
    return true;
}

// Puts the samples of a batch whose header was checked into `target` (the hardware buffer, or
// the trace driver's stores).
void putSampleBatch(pwr::PVBuffer* target, const uint8_t* data, uint32_t length, uint64_t tsc, uint16_t cpu) {
    uint32_t remaining = readU32(data + 12);
    if (remaining > length - kBatchHeaderSize) {
        PW_WARNING("WARNING: a sample batch counts %u bytes of samples but holds %u; only those are read\n",
                   static_cast<unsigned>(remaining), static_cast<unsigned>(length - kBatchHeaderSize));
        remaining = length - kBatchHeaderSize;
    }
    const bool debug = pwr::isLogEnabled(PW_LOG_LEVEL_DEBUG);
    const uint8_t* p = data + kBatchHeaderSize;
    while (remaining != 0) {
        if (remaining < kSampleHeaderSize) {
            ++g_replayDroppedRecords;
            PW_WARNING("WARNING: %u bytes at the end of a sample batch are no whole sample and are dropped\n",
                       static_cast<unsigned>(remaining));
            return;
        }
        const uint16_t words = readU16(p + 6);
        const uint32_t size = kSampleHeaderSize + 4 * uint32_t{words};
        if (size > remaining) {
            ++g_replayDroppedRecords;
            PW_WARNING("WARNING: a sample of %u bytes runs past the end of its batch; the rest is dropped\n",
                       static_cast<unsigned>(size));
            return;
        }
        if (target == nullptr) {
            PW_WARNING("WARNING: ERROR Processing events in hw session since buffer is not allocated.\n");
            return;
        }
        pv_driver_msg message;
        message.tsc = tsc;
        message.cpuidx = cpu;
        message.plugin_id = p[0];
        message.metric_id = p[2];
        message.msg_id = p[4];
        message.payload_len = static_cast<uint16_t>(4 * uint32_t{words});
        message.payload = const_cast<uint8_t*>(p + kSampleHeaderSize);
        if (const int put = target->put_msg(&message, cpu); put != 0) {
            countUnput(put);
        }
        if (debug) {
            const uint32_t first = words != 0 ? readU32(p + kSampleHeaderSize) : 0;
            pwr::logFormatted(PW_LOG_LEVEL_DEBUG,
                              "DEBUG: [SAMPLE] TSC=0x%llx, cpuidx=%d, (%d, %d, %d) size=%d, data=%u (0x%x), "
                              "remaining=%d (%p -> %p)\n",
                              static_cast<unsigned long long>(tsc), static_cast<int>(cpu),
                              static_cast<int>(message.plugin_id), static_cast<int>(message.metric_id),
                              static_cast<int>(message.msg_id), static_cast<int>(message.payload_len), first,
                              first, static_cast<int>(remaining), static_cast<const void*>(p),
                              static_cast<const void*>(p + size));
            for (uint32_t i = 0; i < words; ++i) {
                pwr::logFormatted(PW_LOG_LEVEL_DEBUG, "DEBUG: [SAMPLE] \t[%d] = 0x%x\n", static_cast<int>(i),
                                  readU32(p + kSampleHeaderSize + 4 * i));
            }
        }
        remaining -= size;
        p += size;
    }
}

// The sample batches of each processor are put one behind the log, each driver's on their own,
// so that a batch out of order with both its neighbours of its stream (a damaged stamp) is left
// out, keeping the records around it. Held batches are copied into buffers that only grow.
struct HeldBatch {
    std::vector<uint8_t> bytes;
    uint32_t length = 0;
    os::OneBehindStream order;
};
std::vector<HeldBatch> g_heldBatches;       // the collection driver's, by processor
std::vector<HeldBatch> g_heldTraceBatches;  // the trace driver's, by processor
uint64_t g_replayStrayRecords = 0;
// The collection driver's batches replayed: sampled at the begin or a poll, and at the stop.
uint64_t g_hwTimedBatches = 0;
uint64_t g_hwEndBatches = 0;

HeldBatch& heldBatchOf(uint16_t cpu, bool trace) {
    std::vector<HeldBatch>& held = trace ? g_heldTraceBatches : g_heldBatches;
    if (cpu >= held.size()) {
        held.resize(std::size_t{cpu} + 1);
    }
    return held[cpu];
}

// Puts the processor's held batch of its driver (into the trace driver's stores for `trace`),
// or leaves it out when the stamp that follows it in its stream (next, 0 at the log's end)
// shows it out of order with both its neighbours.
void settleHeldBatch(uint16_t cpu, HeldBatch& held, uint64_t next, bool trace) {
    const os::OneBehindStream::Verdict verdict = next != 0 ? held.order.settleBefore(next) : held.order.settleAtEnd();
    if (verdict == os::OneBehindStream::Verdict::kLeftOut) {
        ++g_replayStrayRecords;
        PW_WARNING("WARNING: a sample batch of processor %u stamped %llu lies out of order with the batches around "
                   "it (%llu and %llu) and is left out\n",
                   static_cast<unsigned>(cpu), static_cast<unsigned long long>(held.order.stamp()),
                   static_cast<unsigned long long>(held.order.lastPut()), static_cast<unsigned long long>(next));
    } else if (verdict == os::OneBehindStream::Verdict::kPut) {
        pwr::PVBuffer* target = trace ? traceRecordsBuffer() : g_hwBuffer;
        if (target == nullptr && g_hwBuffer != nullptr) {
            countUnput(-1);  // no store for the trace driver's records
            return;
        }
        putSampleBatch(target, held.bytes.data(), held.length, held.order.stamp(), cpu);
    }
}

void walkSampleBatch(const os::EventRecord* record, bool trace) {
    const auto* data = static_cast<const uint8_t*>(record->userData);
    const uint32_t length = record->userDataLength;
    if (data == nullptr || length < kBatchHeaderSize) {
        ++g_replayDroppedRecords;
        PW_WARNING("WARNING: a sample batch of %u bytes has no whole header and is dropped\n",
                   static_cast<unsigned>(length));
        return;
    }
    const uint64_t tsc = (uint64_t{readU32(data)} << 32) | readU32(data + 4);
    if (outsideHwRange(tsc)) {
        return;
    }
    const uint16_t cpu = readU16(data + 8);
    if (g_hwBuffer == nullptr) {
        putSampleBatch(nullptr, data, length, tsc, cpu);  // says that nothing takes it
        return;
    }
    HeldBatch& held = heldBatchOf(cpu, trace);
    settleHeldBatch(cpu, held, tsc, trace);
    if (held.bytes.size() < length) {
        held.bytes.resize(length);
    }
    std::memcpy(held.bytes.data(), data, length);
    held.length = length;
    held.order.hold(tsc);
}

bool inRange(uint64_t timestamp) {
    return g_osStart != 0 && g_osStop != 0 && g_osStart <= timestamp && timestamp <= g_osStop;
}

bool recordStartValue(const RouteIds& ids, bool pstate, uint16_t cpu, int value) {
    // try_emplace makes no node for a key that exists: most events find theirs.
    return g_startValues.try_emplace(std::make_tuple(ids, pstate, cpu), value).second;
}

// Deserializes one record of the bytes under the info session's version: the record (owned
// by the caller) or null.
pwr::Metadata* deserializeRecord(const uint8_t* bytes, uint32_t length) {
    std::vector<uint8_t> copy(bytes, bytes + length);
    pwr::Serializer serializer(copy);
    return pwr::Metadata::deserialize(serializer, g_infoVersion);
}

}  // namespace

// ---- targets ----

uint64_t takeReplayDroppedRecords() {
    const uint64_t dropped = g_replayDroppedRecords;
    g_replayDroppedRecords = 0;
    return dropped;
}

uint64_t takeReplayUnkeptRecords(int& errnum) {
    const uint64_t unkept = g_replayUnkeptRecords;
    errnum = g_replayUnkeptErrno;
    g_replayUnkeptRecords = 0;
    g_replayUnkeptErrno = 0;
    return unkept;
}

uint64_t takeReplayUnknownRecords() {
    const uint64_t unknown = g_replayUnknownRecords;
    g_replayUnknownRecords = 0;
    return unknown;
}

uint64_t takeReplayOutsideRecords() {
    const uint64_t outside = g_replayOutsideRecords;
    g_replayOutsideRecords = 0;
    return outside;
}

uint64_t takeEventLogLastStamp() {
    const uint64_t last = g_eventLogLast;
    g_eventLogLast = 0;
    return last;
}

void setHwCollectionRange(uint64_t start, uint64_t stop) {
    g_hwStart = start;
    g_hwStop = stop;
}

void settleHwSampleBatches() {
    for (std::size_t cpu = 0; cpu < g_heldBatches.size(); ++cpu) {
        settleHeldBatch(static_cast<uint16_t>(cpu), g_heldBatches[cpu], 0, false);
    }
    for (std::size_t cpu = 0; cpu < g_heldTraceBatches.size(); ++cpu) {
        settleHeldBatch(static_cast<uint16_t>(cpu), g_heldTraceBatches[cpu], 0, true);
    }
}

void setHwSessionTarget(pwr::PVBuffer* buffer) {
    if (buffer != nullptr) {
        g_heldBatches.clear();  // an earlier replay's
        g_heldTraceBatches.clear();
        g_traceRecords.reset();
        g_replayStrayRecords = 0;
        g_hwTimedBatches = 0;
        g_hwEndBatches = 0;
    } else {
        settleHwSampleBatches();  // the batches still held go to the buffer they were read for
        if (g_hwBuffer != nullptr && g_traceRecords != nullptr) {
            g_hwBuffer->takeStores(*g_traceRecords);
        }
        g_traceRecords.reset();
    }
    g_hwBuffer = buffer;
}

bool hwCollectionEndRead() {
    return g_hwEndBatches != 0 || g_hwTimedBatches == 0;
}

uint64_t takeReplayStrayRecords() {
    const uint64_t stray = g_replayStrayRecords;
    g_replayStrayRecords = 0;
    return stray;
}

pwr::PVBuffer* getHwSessionTarget() {
    return g_hwBuffer;
}

void setTraceDriverRecordIds(uint8_t pluginId, uint8_t metricId) {
    g_traceDriverIds.pluginId = pluginId;
    g_traceDriverIds.metricId = metricId;
    g_traceDriverIds.msgId = 0;
}

RouteIds getTraceDriverRecordIds() {
    return g_traceDriverIds;
}

void setExtraSessionTarget(pwr::PVBuffer* buffer) {
    g_extraBuffer = buffer;
}

void setExtraStopTimestamp(uint64_t stop) {
    g_extraStop = stop;
}

void setOsSessionTargets(pwr::PVBuffer* buffer, pwr::PVBuffer* rundownBuffer) {
    g_osBuffer = buffer;
    g_osRundownBuffer = rundownBuffer;
}

void setOsCollectionRange(uint64_t start, uint64_t stop) {
    g_osStart = start;
    g_osStop = stop;
}

void setInfoSessionTargets(pwr::SystemMetadata* system, std::vector<pwr::Metadata*>* metadata,
                           uint32_t version) {
    g_infoSystem = system;
    g_infoMetadata = metadata;
    g_infoVersion = version;
    g_infoSystemRestored = false;
    g_infoUnreadRecords = 0;
}

uint32_t getInfoSessionVersion() {
    return g_infoVersion;
}

bool infoSystemMetadataRestored() {
    return g_infoSystemRestored;
}

uint64_t infoRecordsUnread() {
    return g_infoUnreadRecords;
}

// ---- routes ----

void clearExtraRoutes() {
    g_extraRoutes.clear();
}

void addExtraRoute(const os::Guid& provider, uint32_t eventId, RouteIds ids) {
    g_extraRoutes.emplace(std::make_pair(provider, eventId), ids);
}

void clearKernelReplayState() {
    g_kernelRoutes.clear();
    g_startValues.clear();
    g_osFirstSeen = false;
    g_osFirstTimestamp = 0;
}

bool addKernelRoute(const os::Guid& eventClass, uint8_t opcode, RouteIds ids) {
    for (const KernelClassEntry& entry : kKernelClasses) {
        if (entry.eventClass == eventClass && entry.opcode == opcode) {
            g_kernelRoutes.emplace(std::make_pair(eventClass, opcode), KernelRoute{ids, entry.treatment});
            return true;
        }
    }
    return false;
}

std::size_t extraRouteCount() {
    return g_extraRoutes.size();
}

std::size_t kernelRouteCount() {
    return g_kernelRoutes.size();
}

// ---- start values ----

bool recordThreadInitCState(const RouteIds& ids, uint16_t cpu, int value) {
    return recordStartValue(ids, false, cpu, value);
}

bool recordThreadInitPState(const RouteIds& ids, uint16_t cpu, int value) {
    return recordStartValue(ids, true, cpu, value);
}

std::map<RouteIds, std::map<std::string, std::string>> threadInitValues() {
    std::map<RouteIds, std::map<std::string, std::string>> values;
    for (const auto& [key, value] : g_startValues) {
        const auto& [ids, pstate, cpu] = key;
        const std::string name =
            std::string(pstate ? "THREAD-INIT-PSTATE:" : "THREAD-INIT-CSTATE:") + std::to_string(cpu);
        values[ids].emplace(name, std::to_string(value));
    }
    return values;
}

// ---- callbacks ----

bool hwSampleBatchStream(const os::EventRecord& record, uint64_t& stream, uint64_t& stamp) {
    const os::Guid& provider = record.eventHeader.providerId;
    const uint16_t id = record.eventHeader.eventDescriptor.id;
    const bool collection = provider == kCollectionDriverGuid && (id == 7001 || id == 7002 || id == 7003);
    const bool trace = provider == kTraceDriverGuid && id == 5012;
    const auto* data = static_cast<const uint8_t*>(record.userData);
    if ((!collection && !trace) || data == nullptr || record.userDataLength < kBatchHeaderSize) {
        return false;
    }
    // A writing thread's batches of one processor, of one driver: stamped as they were taken.
    stamp = (uint64_t{readU32(data)} << 32) | readU32(data + 4);
    stream = (uint64_t{record.eventHeader.processId} << 48) ^ (uint64_t{record.eventHeader.threadId} << 17) ^
             (uint64_t{readU16(data + 8)} << 1) ^ (trace ? 1u : 0u);
    return true;
}

void hwEventCallback(os::EventRecord* record) {
    if (record == nullptr) {
        return;
    }
    const os::Guid& provider = record->eventHeader.providerId;
    const uint16_t id = record->eventHeader.eventDescriptor.id;
    if (provider == kCollectionDriverGuid) {
        if (id < 7001 || id > 7004) {
            ++g_replayUnknownRecords;
        } else if (id == 7001 || id == 7002 || id == 7003) {
            ++(id == 7003 ? g_hwEndBatches : g_hwTimedBatches);
            walkSampleBatch(record, false);
        } else if (id == 7004) {
            if (pwr::isLogEnabled(PW_LOG_LEVEL_INFO) && record->userDataLength >= 16 &&
                record->userData != nullptr) {
                const auto* data = static_cast<const uint8_t*>(record->userData);
                const uint64_t timestamp = (uint64_t{readU32(data)} << 32) | readU32(data + 4);
                pwr::logFormatted(PW_LOG_LEVEL_INFO,
                                  "INFO: TODO: PVWCounterReset(timestamp = %llu, cpuid=%d, type=%d)\n",
                                  static_cast<unsigned long long>(timestamp),
                                  static_cast<int>(readU32(data + 8)), static_cast<int>(readU32(data + 12)));
            }
        }
        return;
    }
    if (provider == kTraceDriverGuid) {
        if (id == 5012) {
            walkSampleBatch(record, true);
        } else if (id >= 5006 && id <= 5011) {
            if (g_hwBuffer == nullptr) {
                PW_WARNING("WARNING: ERROR Processing events in hw session since buffer is not allocated.\n");
                return;
            }
            pv_driver_msg message;
            if (outsideHwRange(record->eventHeader.timeStamp) || !buildWholeRecord(record, message)) {
                return;
            }
            // The processor's trace-driver store takes its records in the log's order; a batch
            // of the collection driver is never judged against them.
            const uint16_t cpu = message.cpuidx;
            if (cpu < g_heldTraceBatches.size()) {
                settleHeldBatch(cpu, g_heldTraceBatches[cpu], message.tsc, true);
            }
            pwr::PVBuffer* target = traceRecordsBuffer();
            if (target == nullptr) {
                countUnput(-1);
                return;
            }
            message.plugin_id = g_traceDriverIds.pluginId;
            message.metric_id = g_traceDriverIds.metricId;
            message.msg_id = 0;
            if (const int put = target->put_msg(&message, cpu); put != 0) {
                countUnput(put);
            }
        } else {
            ++g_replayUnknownRecords;
        }
        return;
    }
    ++g_replayUnknownRecords;
}

void extraEventCallback(os::EventRecord* record) {
    if (record == nullptr) {
        return;
    }
    const uint64_t timestamp = record->eventHeader.timeStamp;
    if (g_extraStop != 0 && timestamp > g_extraStop) {
        return;
    }
    noteEventLogRecord(timestamp);
    const os::Guid& provider = record->eventHeader.providerId;
    const uint16_t id = record->eventHeader.eventDescriptor.id;
    if (provider == kKernelPowerProviderGuid && g_pluginEnvironment != nullptr) {
        pwr::takePowerStateEvent(*g_pluginEnvironment, id, timestamp, static_cast<const uint8_t*>(record->userData),
                                 record->userDataLength);
    }
    const auto range = g_extraRoutes.equal_range(std::make_pair(provider, uint32_t{id}));
    if (range.first == range.second) {
        // An event of a provider its session enabled and no route takes is not the run's concern;
        // one of no such provider has a damaged id.
        const auto ofProvider = g_extraRoutes.lower_bound(std::make_pair(provider, uint32_t{0}));
        if (!(provider == kKernelPowerProviderGuid) &&
            (ofProvider == g_extraRoutes.end() || !(ofProvider->first.first == provider))) {
            ++g_replayUnknownRecords;
        }
        return;
    }
    pv_driver_msg message;
    if (!buildWholeRecord(record, message)) {
        return;
    }
    for (auto it = range.first; it != range.second; ++it) {
        if (g_extraBuffer == nullptr) {
            PW_WARNING("WARNING: ERROR Processing events in extra session since buffer is not allocated.\n");
            return;
        }
        message.plugin_id = it->second.pluginId;
        message.metric_id = it->second.metricId;
        message.msg_id = it->second.msgId;
        if (const int put = g_extraBuffer->put_msg(&message, message.cpuidx); put != 0) {
            countUnput(put);
        }
    }
}

void osEventCallback(os::EventRecord* record) {
    if (record == nullptr) {
        return;
    }
    const uint64_t timestamp = record->eventHeader.timeStamp;
    noteEventLogRecord(timestamp);
    if (!g_osFirstSeen) {
        g_osFirstSeen = true;
        g_osFirstTimestamp = timestamp;
    }
    const auto range = g_kernelRoutes.equal_range(
        std::make_pair(record->eventHeader.providerId, record->eventHeader.eventDescriptor.opcode));
    if (range.first == range.second) {
        return;
    }
    pv_driver_msg message;
    if (!buildWholeRecord(record, message)) {
        return;
    }
    const uint16_t cpu = record->bufferContext.processorIndex;
    const auto* data = static_cast<const uint8_t*>(record->userData);
    const uint16_t length = data != nullptr ? record->userDataLength : 0;
    for (auto it = range.first; it != range.second; ++it) {
        const KernelRoute& route = it->second;
        pwr::PVBuffer* target = g_osBuffer;
        message.tsc = timestamp;
        switch (route.treatment) {
            case KernelTreatment::kInRange:
                if (!inRange(timestamp)) {
                    continue;
                }
                break;
            case KernelTreatment::kInRangeCStateZero:
                if (!inRange(timestamp)) {
                    continue;
                }
                recordThreadInitCState(route.ids, cpu, 0);
                break;
            case KernelTreatment::kInRangeCStateFirst:
                if (!inRange(timestamp)) {
                    continue;
                }
                if (length >= 4) {
                    recordThreadInitCState(route.ids, cpu, static_cast<int>(readU32(data) + 1));
                }
                break;
            case KernelTreatment::kThreadIdleInRange:
                if (g_osStop == 0 || timestamp < g_osStart || timestamp > g_osStop) {
                    continue;
                }
                recordThreadInitCState(route.ids, cpu, 0);
                break;
            case KernelTreatment::kAlways:
                break;
            case KernelTreatment::kAlwaysRundown:
                message.tsc = g_osFirstTimestamp;
                target = g_osRundownBuffer;
                break;
            case KernelTreatment::kAlwaysPState:
                if (length >= 12) {
                    recordThreadInitPState(route.ids, cpu, static_cast<int>(readU32(data + 8)));
                }
                break;
        }
        if (target == nullptr) {
            PW_WARNING("WARNING: ERROR Processing events in os session since buffer is not allocated.\n");
            return;
        }
        message.plugin_id = route.ids.pluginId;
        message.metric_id = route.ids.metricId;
        message.msg_id = route.ids.msgId;
        if (const int put = target->put_msg(&message, cpu); put != 0) {
            countUnput(put);
        }
    }
}

bool restoreSystemMetadata(const uint8_t* bytes, uint32_t length) {
    pwr::Metadata* record = deserializeRecord(bytes, length);
    auto* system = dynamic_cast<pwr::SystemMetadata*>(record);
    if (system == nullptr || g_infoSystem == nullptr) {
        delete record;
        PW_WARNING("WARNING: Error while deserializing system metadata from infoSession.etl file \n");
        return true;
    }
    *g_infoSystem = *system;
    g_infoSystemRestored = true;
    delete record;
    return false;
}

bool appendMessageMetadata(const uint8_t* bytes, uint32_t length) {
    pwr::Metadata* record = deserializeRecord(bytes, length);
    if (record == nullptr || g_infoMetadata == nullptr) {
        delete record;
        ++g_infoUnreadRecords;
        PW_WARNING("WARNING: Error while deserializing msg metadata from infoSession.etl file \n");
        return true;
    }
    g_infoMetadata->push_back(record);
    return false;
}

void infoEventCallback(os::EventRecord* record) {
    if (record == nullptr) {
        return;
    }
    if (!(record->eventHeader.providerId == kInfoProviderGuid)) {
        ++g_replayUnknownRecords;
        return;
    }
    const uint16_t id = record->eventHeader.eventDescriptor.id;
    const auto* data = static_cast<const uint8_t*>(record->userData);
    const uint16_t length = data != nullptr ? record->userDataLength : 0;
    if (id == 3000) {
        // The marker names the version of the program that wrote the log: its records are
        // read under that version's rules.
        if (length >= 8) {
            uint64_t word;
            std::memcpy(&word, data, sizeof(word));
            if ((word >> 63) != 0 && static_cast<uint32_t>(word) != 0) {
                g_infoVersion = static_cast<uint32_t>(word);
            }
        }
        return;
    }
    if (id != 3001 && id != 3002) {
        ++g_replayUnknownRecords;
        return;
    }
    if (id == 3001) {
        PW_INFO("INFO: Read SystemMetadata\n");
    } else {
        PW_INFO("INFO: Read MsgMetricMedaData\n");
    }
    // A u32 byte count, bounded by the user data, then the bytes.
    uint32_t count = length >= 4 ? readU32(data) : 0;
    const bool whole = length >= 4 && count <= static_cast<uint32_t>(length - 4);
    if (!whole) {
        count = 0;
    }
    const uint8_t* bytes = whole ? data + 4 : data;
    if (id == 3001) {
        if (whole) {
            restoreSystemMetadata(bytes, count);
        } else {
            PW_WARNING("WARNING: Error while deserializing system metadata from infoSession.etl file \n");
        }
        if (g_infoSystem != nullptr && g_pluginEnvironment != nullptr) {
            g_pluginEnvironment->setDefaultClockToTSCRatio(g_infoSystem->pvaClockFreqMHz,
                                                           g_infoSystem->baseFreqMHz);
        }
        return;
    }
    if (whole) {
        appendMessageMetadata(bytes, count);
    } else {
        ++g_infoUnreadRecords;
        PW_WARNING("WARNING: Error while deserializing msg metadata from infoSession.etl file \n");
    }
}

// ---- payload text ----

const uint16_t* readCountedWString(const uint16_t* p, std::u16string& out) {
    const uint16_t count = *p;
    out.assign(reinterpret_cast<const char16_t*>(p + 1), count);
    return p + count + 1;
}

const uint16_t* readCountedWString(const uint16_t* p, const uint16_t* end, std::u16string& out) {
    if (p == nullptr || end - p < 1) {
        return nullptr;
    }
    uint16_t count;
    std::memcpy(&count, p, sizeof(count));
    if (end - (p + 1) < count) {
        return nullptr;
    }
    out.resize(count);
    std::memcpy(out.data(), p + 1, std::size_t{count} * 2);
    return p + count + 1;
}
