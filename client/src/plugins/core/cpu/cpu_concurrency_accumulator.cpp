/*
 * Packs each core's state transitions into compact records and later replays them in time order to
 * sum how long each number of cores was active together. initialize opens a store and a lane per
 * core, processMessage appends records to the lanes, and notMeasured holds ticks back for the next
 * element of a pair. finalize flushes the lanes, runs merge over them, pushes the table and
 * releases everything, so initialize has to run again before another collection. Lanes keep raw
 * pointers to stores owned by m_stores, and pair lanes keep raw pointers into m_lanes, so these
 * containers are filled and emptied together.
 */
#include "plugins/core/cpu/cpu_concurrency_accumulator.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include "buffer/pv_extensible_backing_store.h"
#include "framework/system_metadata.h"
#include "framework/top_tree.h"
#include "metrics/data_element.h"
#include "metrics/distinct_values.h"
#include "metrics/metric.h"
#include "runtime/data.h"
#include "runtime/data_handle.h"
#include "runtime/logging.h"
#include "runtime/table_message.h"

using pwr::EntityHandle;

namespace {

// Gives the label for the info-level line in processMessage; a kind without a case of its own
// reads as INVALID.
const char* kindName(int32_t kind) {
    switch (kind) {
        case ConcurrencyEvent::IDLE_ENTER:
            return "IDLE_ENTER";
        case ConcurrencyEvent::IDLE_EXIT:
            return "IDLE_EXIT";
        case ConcurrencyEvent::RESET:
            return "RESET";
        default:
            return "INVALID";
    }
}

// Pending records reach the store in blocks of about this size.
constexpr std::size_t kLaneBlock = 4096;
// The longest packed record: a header byte and two 8-byte numbers.
constexpr std::size_t kMaxPackedRecord = 17;
// Numbers are copied as whole 8-byte words: room behind the last one.
constexpr std::size_t kSlack = 8;
// Read-back input per lane.
constexpr std::size_t kLaneInput = 16384;
// At most this many distinct state values keep their kind at hand.
constexpr std::size_t kKindCacheSize = 16;

// Indexed by the two-bit size code of a record header, so a code taken from a header cannot run
// past either table.
constexpr std::size_t kNumberBytes[4] = {1, 2, 4, 8};
constexpr uint64_t kNumberMasks[4] = {0xFF, 0xFFFF, 0xFFFFFFFF, ~uint64_t{0}};

// Picks the smallest width that holds the value: 255 gives code 0, 256 gives 1, 65536 gives 2 and
// 4294967296 gives 3.
unsigned sizeCode(uint64_t value) {
    return value < 0x100 ? 0 : value < 0x10000 ? 1 : value <= 0xFFFFFFFFull ? 2 : 3;
}

// Appends the number's low bytes at `at` (8 bytes of room); their count.
std::size_t putNumber(uint8_t* at, uint64_t value, unsigned code) {
    // All 8 bytes are written whatever the code, and the caller advances by the returned count, so
    // the next number overwrites the surplus. Keeping the low bytes by position relies on a
    // little-endian machine.
    std::memcpy(at, &value, sizeof(value));
    return kNumberBytes[code];
}

// Reads 8 bytes even for a short number and masks off those belonging to what follows, so the
// buffer must extend at least 8 bytes from the start of the number.
uint64_t getNumber(const uint8_t* at, unsigned code) {
    uint64_t value = 0;
    std::memcpy(&value, at, sizeof(value));
    return value & kNumberMasks[code];
}

// Mixes the pointer's bits before taking the slot, since aligned addresses agree in their low
// bits. The mask must be a power of two less one; initialize and findLane must both use this
// function, or entries would not be found again.
std::size_t slotOf(const EntityHandle* entity, std::size_t mask) {
    uint64_t bits = reinterpret_cast<uintptr_t>(entity);
    bits ^= bits >> 29;
    bits *= 0xBF58476D1CE4E5B9ull;
    return static_cast<std::size_t>(bits >> 32) & mask;
}

// The merge's heap of lane heads, ordered by timestamp and then by lane (store order).
struct Head {
    // Copy of the timestamp of the lane's current head record; merge has to refresh it whenever
    // that head changes, or the heap order no longer holds.
    uint64_t timestamp;
    // Index shared by m_lanes and by the heads and active vectors in merge.
    std::size_t lane;
};

// Strict order without ties between different lanes, which makes the merge order repeatable for
// equal timestamps.
bool before(const Head& a, const Head& b) {
    return a.timestamp < b.timestamp || (a.timestamp == b.timestamp && a.lane < b.lane);
}

// Restores the min-heap below one position, provided the subtrees under it are heaps already. The
// moving entry is held aside while smaller children are copied up, and is written once at its
// final place. The heap must not be empty, because the entry is read before any size check.
inline void siftDown(std::vector<Head>& heap, std::size_t at) {
    const std::size_t n = heap.size();
    const Head moving = heap[at];
    for (;;) {
        std::size_t child = 2 * at + 1;
        if (child >= n) {
            break;
        }
        // Only the smaller child may move up, otherwise it would end above a sibling that precedes
        // it.
        if (child + 1 < n && before(heap[child + 1], heap[child])) {
            ++child;
        }
        if (!before(heap[child], moving)) {
            break;
        }
        heap[at] = heap[child];
        at = child;
    }
    heap[at] = moving;
}

}  // namespace

// Keeps the names for classifyEvent and the suffix for the table title; stores and lanes do not
// exist until initialize.
CPUConcurrencyAccumulator::CPUConcurrencyAccumulator(const std::string& titleSuffix,
                                                     const std::string& activeState,
                                                     const std::string& secondActiveState)
    : m_titleSuffix(titleSuffix),
      m_activeStateName(activeState),
      m_secondActiveStateName(secondActiveState) {}

CPUConcurrencyAccumulator::~CPUConcurrencyAccumulator() = default;

// Opens one store per core of the topology, then builds a lane for each store and the hash index
// that findLane searches. Returns -1 as soon as a store fails to open, before any lane is built.
int CPUConcurrencyAccumulator::initialize(const pwr::Metric* metric, const pwr::SystemMetadata& metadata) {
    (void)metric;
    std::vector<const pwr::TNode*> cores;
    metadata.getCPUTopology().getAllCores(cores);
    for (const pwr::TNode* core : cores) {
        auto store = std::make_unique<pwr::PVExtensibleBackingStore>();
        if (!store->isOpen()) {
            return -1;
        }
        m_stores[EntityHandle::getCPUEntityHandle(core)] = std::move(store);
    }
    // The lanes follow the stores' order, which also breaks ties in the merge.
    m_lanes.clear();
    // These entries point into m_lanes and would dangle once the lanes are rebuilt.
    m_pairLanes.clear();
    // The state values and the warning belong to the run that met them.
    m_kindCache.clear();
    m_warnedUnknownEntity = false;
    m_lanes.reserve(m_stores.size());
    // The slot count stays a power of two, so that a mask can replace a modulo, and is at least
    // twice the number of stores, so that a probe always meets an empty slot. With 20 cores it
    // grows from 16 to 32 to 64.
    std::size_t slots = 16;
    while (slots < 2 * m_stores.size()) {
        slots *= 2;
    }
    m_laneIndex.assign(slots, -1);
    for (const auto& [entity, store] : m_stores) {
        Lane lane;
        lane.entity = entity;
        lane.store = store.get();
        // A record is started only while fewer than kLaneBlock bytes are pending, so the extra
        // room takes one longest record plus the surplus bytes putNumber writes.
        lane.pending.assign(kLaneBlock + kMaxPackedRecord + kSlack, 0);
        std::size_t slot = slotOf(entity, slots - 1);
        // Linear probing: a taken slot sends the entity to the next one, wrapping at the end.
        while (m_laneIndex[slot] >= 0) {
            slot = (slot + 1) & (slots - 1);
        }
        m_laneIndex[slot] = static_cast<int32_t>(m_lanes.size());
        m_lanes.push_back(std::move(lane));
    }
    m_clockMHz = pwr::summary::clockFrequencyMHz(metadata);
    return 0;
}

// Probes from the entity's slot until it meets the entity or an empty slot, which proves the
// entity was never indexed. The returned pointer stays valid until the lanes are cleared, as
// m_lanes does not grow after initialize.
CPUConcurrencyAccumulator::Lane* CPUConcurrencyAccumulator::findLane(const EntityHandle* entity) {
    if (m_laneIndex.empty()) {
        return nullptr;
    }
    const std::size_t mask = m_laneIndex.size() - 1;
    for (std::size_t slot = slotOf(entity, mask);; slot = (slot + 1) & mask) {
        const int32_t index = m_laneIndex[slot];
        if (index < 0) {
            return nullptr;
        }
        if (m_lanes[static_cast<std::size_t>(index)].entity == entity) {
            return &m_lanes[static_cast<std::size_t>(index)];
        }
    }
}

// An empty lane counts as success without touching the store. The pending bytes are dropped even
// when the write fails, so a failure cannot be retried and callers give up with -1.
bool CPUConcurrencyAccumulator::flushLane(Lane& lane) {
    if (lane.pendingUsed == 0) {
        return true;
    }
    const bool written = lane.store->write(lane.pending.data(), lane.pendingUsed) > 0;
    lane.pendingUsed = 0;
    return written;
}

// Called when less than one longest record is unread, so there is always room to read into. A read
// that yields nothing marks the store as drained, yet the kept bytes can still be decoded.
void CPUConcurrencyAccumulator::refillInput(Lane& lane) {
    // Keep the unread tail and fill up behind it.
    const std::size_t kept = lane.inputEnd - lane.inputStart;
    // The unread tail may overlap its destination, which memmove allows.
    std::memmove(lane.input.data(), lane.input.data() + lane.inputStart, kept);
    const int got = lane.store->read(lane.input.data() + kept, kLaneInput - kept);
    lane.inputStart = 0;
    lane.inputEnd = kept + static_cast<std::size_t>(got > 0 ? got : 0);
    lane.storeDrained = got <= 0;
}

// Decodes one record and advances the lane. Timestamps are rebuilt by summing differences, so
// records must be read in the order written, starting from a lastTimestamp of 0.
inline bool CPUConcurrencyAccumulator::nextEvent(Lane& lane, ConcurrencyEvent& event) {
    // Refilling before fewer than 17 bytes remain keeps a record from being split at the edge of
    // the input block.
    if (lane.inputEnd - lane.inputStart < kMaxPackedRecord && !lane.storeDrained) {
        refillInput(lane);
    }
    if (lane.inputStart == lane.inputEnd) {
        return false;
    }
    const uint8_t* at = lane.input.data() + lane.inputStart;
    const unsigned header = *at++;
    const unsigned deltaCode = (header >> 2) & 3;
    const unsigned durationCode = (header >> 4) & 3;
    const std::size_t length = 1 + kNumberBytes[deltaCode] + kNumberBytes[durationCode];
    if (length > lane.inputEnd - lane.inputStart) {
        return false;  // a torn record ends the store
    }
    const uint64_t magnitude = getNumber(at, deltaCode);
    const uint64_t duration = getNumber(at + kNumberBytes[deltaCode], durationCode);
    // Subtraction is done by unsigned wraparound: with a last timestamp of 500, a magnitude of 20
    // and the sign bit set, the result is 480.
    lane.lastTimestamp += (header & 0x40) != 0 ? 0 - magnitude : magnitude;
    lane.inputStart += length;
    event.kind = static_cast<int32_t>(header & 3);
    event.timestamp = lane.lastTimestamp;
    event.duration = duration;
    return true;
}

// Turns a state name into a transition kind. The order of the tests matters: "Unknown" is
// recognised before the configured names are compared, and a value that is no usable handle gives
// INVALID, on which processMessage stops.
int32_t CPUConcurrencyAccumulator::classifyEvent(const pwr::Data* value) const {
    const pwr::DataHandle* handle = nullptr;
    if (value == nullptr || value->getType() != pwr::DataType::HANDLE || value->toHandle(handle) != 0 ||
        handle == nullptr) {
        PW_WARNING(
            "WARNING: cpu c-state metric plugin has invalid data type %d -- MUST be %d for accumulator!\n",
            value != nullptr ? static_cast<int>(value->getType()) : 0,
            static_cast<int>(pwr::DataType::HANDLE));
        return ConcurrencyEvent::INVALID;
    }
    const std::string& name = handle->getName();
    PW_INFO("INFO: stateName = %s\n", name.c_str());
    if (name == "Unknown") {
        return ConcurrencyEvent::RESET;
    }
    // Tested ahead of the comparisons below, so an active-state name left empty cannot match an
    // unnamed state.
    if (name.empty()) {
        return ConcurrencyEvent::IDLE_EXIT;
    }
    if (name == m_activeStateName || name == m_secondActiveStateName) {
        return ConcurrencyEvent::IDLE_ENTER;
    }
    return ConcurrencyEvent::IDLE_EXIT;
}

// Classifies each element, finds its lane and appends a packed record, flushing the lane when a
// block is full. Returns -1 on an invalid value or a failed write; elements handled earlier in the
// same data point stay recorded.
int CPUConcurrencyAccumulator::processMessage(const pwr::Metric* metric) {
    const pwr::Metric::DataPoint& point = metric->getData();
    // Whether the per-element lines are wanted: tested once per data point.
    const bool info = pwr::isLogEnabled(PW_LOG_LEVEL_INFO);
    for (const pwr::DataElement* element : point.elements) {
        const pwr::Data* value = element->getValue();
        int32_t kind = ConcurrencyEvent::INVALID;
        bool known = false;
        // The id of the handle a value holds finds the kind of a value met before.
        if (!info && value != nullptr && pwr::DataHash::holdsHandle_i(*value)) {
            // The lookup is bypassed at info level, so that classifyEvent runs and logs the state
            // name of each element.
            const uint64_t id = pwr::DataHash::handleId_i(*value);
            for (const auto& [stateId, stateKind] : m_kindCache) {
                if (stateId == id) {
                    kind = stateKind;
                    known = true;
                    break;
                }
            }
        }
        if (!known) {
            kind = classifyEvent(value);
            // A kind other than INVALID comes from a held handle value.
            if (kind != ConcurrencyEvent::INVALID && m_kindCache.size() < kKindCacheSize) {
                // Once the cache is full, further states are still handled, through classifyEvent
                // each time. INVALID is never cached.
                m_kindCache.emplace_back(pwr::DataHash::handleId_i(*value), kind);
            }
        }
        if (kind == ConcurrencyEvent::INVALID) {
            PW_ERROR(
                "ERROR: cpu c-state metric plugin has invalid event passed to CPUConcurrencyAccumulator at "
                "TSC "
                "%llu\n",
                static_cast<unsigned long long>(point.timestamp));
            return -1;
        }
        const EntityHandle* entity = element->getEntity();
        const uint32_t pair = element->getPairNumber();
        // Pair numbers index the vector directly, so it grows to the highest one seen. The
        // reference taken below stays valid because nothing resizes the vector during the rest of
        // the iteration.
        if (pair >= m_pairLanes.size()) {
            m_pairLanes.resize(pair + 1);
        }
        PairLane& pairLane = m_pairLanes[pair];
        // The remembered lane is reused only while the pair keeps the same non-null entity;
        // otherwise the hash index is searched again.
        if (pairLane.entity != entity || entity == nullptr) {
            pairLane.entity = entity;
            pairLane.lane = findLane(entity);
        }
        Lane* lane = pairLane.lane;
        // Ticks set aside by notMeasured are added back once and then cleared, even for an entity
        // without a lane, so they cannot leak into a later interval. A duration of 300 with 200
        // ticks set aside is recorded as 500.
        const uint64_t duration = element->getDuration() + pairLane.notMeasured;
        pairLane.notMeasured = 0;
        if (lane == nullptr) {
            // Not a core of the topology: it takes no part in the concurrency.
            if (!m_warnedUnknownEntity) {
                m_warnedUnknownEntity = true;
                PW_WARNING(
                    "WARNING: cpu c-state metric plugin ignores events of %s: not a core of the topology\n",
                    entity != nullptr ? entity->getName().c_str() : "(null)");
            }
            continue;
        }
        if (info) {
            pwr::logFormatted(PW_LOG_LEVEL_INFO,
                              "INFO: looking at entity %s, event = %s, duration = %llu, tsc = %llu\n",
                              entity->getName().c_str(), kindName(kind), static_cast<unsigned long long>(duration),
                              static_cast<unsigned long long>(point.timestamp));
        }
        // Timestamps may step back within a lane. The difference is kept as a magnitude with a
        // sign bit, which keeps a small backward step short instead of wrapping to 8 bytes.
        const bool backwards = point.timestamp < lane->lastTimestamp;
        const uint64_t magnitude =
            backwards ? lane->lastTimestamp - point.timestamp : point.timestamp - lane->lastTimestamp;
        lane->lastTimestamp = point.timestamp;
        // The header holds the kind in bits 0-1, the size codes in bits 2-3 and 4-5, and the sign
        // in bit 6. An IDLE_EXIT 70000 ticks after the previous record and lasting 300 has codes 2
        // and 1, so its header is 1 + 8 + 16 = 25 and the record takes 1 + 4 + 2 = 7 bytes.
        const unsigned deltaCode = sizeCode(magnitude);
        const unsigned durationCode = sizeCode(duration);
        uint8_t* at = lane->pending.data() + lane->pendingUsed;
        *at++ = static_cast<uint8_t>(kind | (deltaCode << 2) | (durationCode << 4) | (backwards ? 0x40 : 0));
        at += putNumber(at, magnitude, deltaCode);
        at += putNumber(at, duration, durationCode);
        lane->pendingUsed = static_cast<std::size_t>(at - lane->pending.data());
        // Flushing right after the append keeps pendingUsed below kLaneBlock at the start of the
        // next record, which the size of the pending buffer depends on.
        if (lane->pendingUsed >= kLaneBlock && !flushLane(*lane)) {
            PW_WARNING("WARNING: cpu c-state metric plugin couldn't write to backing store for entity %s!\n",
                       entity->getName().c_str());
            return -1;
        }
    }
    return 0;
}

// Sums the ticks under the element's pair number until processMessage meets the next element of
// that pair; several calls before it add up. It must therefore run before the element is
// processed.
void CPUConcurrencyAccumulator::notMeasured(const pwr::Metric*, const pwr::EntityHandle*,
                                            const pwr::DataElement* element, uint64_t, uint64_t ticks) {
    if (element == nullptr) {
        return;
    }
    const uint32_t pair = element->getPairNumber();
    if (pair >= m_pairLanes.size()) {
        m_pairLanes.resize(pair + 1);
    }
    m_pairLanes[pair].notMeasured += ticks;
}

int CPUConcurrencyAccumulator::countActive(const std::vector<uint8_t>& active) {
    int count = 0;
    for (const uint8_t isActive : active) {
        count += isActive != 0 ? 1 : 0;
    }
    return count;
}

// Sweeps the records of all lanes by time and credits each stretch between two consecutive events
// to the number of cores active before the later one. For example, core A has an IDLE_EXIT at 150
// with duration 50 and core B an IDLE_ENTER at 180. B starts active, so bucket 1 gets 150 - 100 =
// 50; A then becomes active and bucket 2 gets 180 - 150 = 30.
int CPUConcurrencyAccumulator::merge(std::map<int, uint64_t>& bucketMap, uint64_t& excluded) {
    // The head record of every lane; a min-heap of (timestamp, lane index) picks the
    // earliest, ties going to the first lane in store order.
    const std::size_t lanes = m_lanes.size();
    std::vector<ConcurrencyEvent> heads(lanes);
    std::vector<uint8_t> active(lanes, 0);
    std::vector<Head> heap;
    heap.reserve(lanes);
    for (std::size_t i = 0; i < lanes; ++i) {
        Lane& lane = m_lanes[i];
        lane.store->rewind();
        // Must match the value packing started from, since the first record holds its difference
        // from 0.
        lane.lastTimestamp = 0;
        // The slack lets getNumber read 8 bytes at the last number of a full block.
        lane.input.assign(kLaneInput + kSlack, 0);
        lane.inputStart = 0;
        lane.inputEnd = 0;
        lane.storeDrained = false;
        if (!nextEvent(lane, heads[i])) {
            // A core without records never enters the heap and counts as idle throughout.
            continue;
        }
        // Idle before a first IDLE_EXIT. A first RESET: the core made no transition before
        // the unknown interval (it sat parked through the time before a sleep), so it counts
        // as idle until then; the interval itself is excluded as any other.
        if (heads[i].kind == ConcurrencyEvent::IDLE_ENTER) {
            active[i] = 1;  // active before its first event
        } else if (heads[i].kind != ConcurrencyEvent::IDLE_EXIT && heads[i].kind != ConcurrencyEvent::RESET) {
            PW_WARNING("WARNING: cpu c-state metric plugin has invalid event type %d\n", heads[i].kind);
            return -1;
        }
        heap.push_back(Head{heads[i].timestamp, i});
    }
    // Builds the heap from the last parent back to the root. Testing before the decrement keeps
    // the unsigned index from wrapping: 5 entries visit 1 and 0, while 0 or 1 entries visit none.
    for (std::size_t i = heap.size() / 2; i-- > 0;) {
        siftDown(heap, i);
    }

    const bool info = pwr::isLogEnabled(PW_LOG_LEVEL_INFO);
    // One bucket more than there are lanes, because the count runs from 0 active cores up to all
    // of them.
    std::vector<uint64_t> buckets(lanes + 1, 0);
    int activeCount = countActive(active);
    const int numCores = static_cast<int>(lanes);
    uint64_t prev = 0;
    while (!heap.empty()) {
        const std::size_t index = heap.front().lane;
        // Has to be a copy, since the next line overwrites this head with the lane's following
        // record. That early read also provides the look-ahead the RESET case needs.
        const ConcurrencyEvent event = heads[index];
        const bool hasNext = nextEvent(m_lanes[index], heads[index]);
        if (hasNext) {
            heap.front().timestamp = heads[index].timestamp;
        } else {
            // The lane is exhausted: the last heap entry takes the root's place and sinks from
            // there. With a single entry this leaves the heap empty.
            heap.front() = heap.back();
            heap.pop_back();
        }
        if (!heap.empty()) {
            siftDown(heap, 0);
        }
        if (prev == 0) {
            if (info) {
                pwr::logFormatted(PW_LOG_LEVEL_INFO, "INFO: using duration = %llu\n",
                                  static_cast<unsigned long long>(event.duration));
            }
            // The sweep starts where the interval of the earliest event began, so that interval is
            // measured too; a prev of 0 stands for not started.
            prev = event.timestamp - event.duration;
        }
        const uint64_t delta = event.timestamp - prev;
        if (info) {
            pwr::logFormatted(PW_LOG_LEVEL_INFO,
                              "INFO: # active = %d, currTSC = %llu, prevTSC = %llu, delta = %llu\n",
                              activeCount, static_cast<unsigned long long>(event.timestamp),
                              static_cast<unsigned long long>(prev), static_cast<unsigned long long>(delta));
        }
        // Credited before the event changes the count, because the elapsed time belongs to the
        // state that held until now.
        buckets[static_cast<std::size_t>(activeCount)] += delta;
        uint8_t& isActive = active[index];
        if (event.kind == ConcurrencyEvent::IDLE_ENTER || event.kind == ConcurrencyEvent::IDLE_EXIT) {
            // The core is idle after an IDLE_ENTER (0), active after an IDLE_EXIT (1).
            const uint8_t activeAfter = static_cast<uint8_t>(event.kind);
            // The difference is -1, 0 or 1, so a repeated event of the same kind leaves the count
            // alone.
            activeCount += activeAfter - isActive;
            isActive = activeAfter;
        } else if (event.kind == ConcurrencyEvent::RESET) {
            // Takes back what was just credited above and moves it to the excluded time, so the
            // stretch is still part of the total.
            buckets[static_cast<std::size_t>(activeCount)] -= delta;
            excluded += delta;
            // What the core does after the unknown interval shows in its next record, as at
            // the start of its store: an interval of an active state (it goes idle at its
            // end) means it is active now, any other state that it is idle. Without a
            // telling record it counts as active.
            const uint8_t activeAfter = !hasNext || heads[index].kind != ConcurrencyEvent::IDLE_EXIT ? 1 : 0;
            activeCount += activeAfter - isActive;
            isActive = activeAfter;
        } else {
            PW_WARNING("WARNING: cpu c-state metric plugin has invalid event type %d\n", event.kind);
            return -1;
        }
        // The count indexes the buckets on the next turn, so it must not exceed the number of
        // cores.
        if (activeCount > numCores) {
            PW_WARNING("WARNING: cpu c-state metric plugin has invalid # of active cores (%d)!\n",
                       activeCount);
            return -1;
        }
        prev = event.timestamp;
    }
    for (std::size_t k = 0; k < buckets.size(); ++k) {
        bucketMap[static_cast<int>(k)] = buckets[k];
    }
    return 0;
}

// Writes out what is still pending, merges, and pushes the table, each step running only if the
// ones before succeeded. The stores and lanes are released whatever the result.
int CPUConcurrencyAccumulator::finalize(const pwr::Metric* metric) {
    std::map<int, uint64_t> buckets;
    // Gives every count from 0 to the number of cores an entry, the same keys merge fills in.
    for (int k = 0; k <= static_cast<int>(m_stores.size()); ++k) {
        buckets[k] = 0;
    }
    uint64_t excluded = 0;
    int result = 0;
    // The loop goes on after a failure, so each lane that cannot be written gets its own warning;
    // the merge is then skipped.
    for (Lane& lane : m_lanes) {
        if (!flushLane(lane)) {
            PW_WARNING("WARNING: cpu c-state metric plugin couldn't write to backing store for entity %s!\n",
                       lane.entity != nullptr ? lane.entity->getName().c_str() : "(null)");
            result = -1;
        }
    }
    if (result == 0) {
        result = merge(buckets, excluded);
    }
    if (result == 0 && !pushConcurrencyTable(metric, buckets, excluded)) {
        PW_WARNING("WARNING: cpu c-state metric plugin couldn't create cpu concurrency table!\n");
        result = -1;
    }
    // Each store deletes its temporary file.
    m_lanes.clear();
    // Everything that points at lanes or stores is dropped before the stores themselves. With the
    // index empty, findLane returns null until the next initialize.
    m_pairLanes.clear();
    m_laneIndex.clear();
    m_stores.clear();
    return result;
}

// Submits the table once before any row and returns false if that is refused. After that come one
// row per active count in ascending order, an Unknown row when time was excluded, and the footer
// as a table of its own.
bool CPUConcurrencyAccumulator::pushConcurrencyTable(const pwr::Metric* metric,
                                                     const std::map<int, uint64_t>& buckets,
                                                     uint64_t excluded) {
    pwr::TableMessage table("CPU Core Concurrency" + m_titleSuffix, nullptr);
    const pwr::RealFormatter twoDecimals("", 0, 2);
    table.addField("# Active Cores", pwr::DataType::STRING, false);
    table.addField("Time Active (%)", pwr::DataType::REAL, twoDecimals, false);
    table.addField("Time Active (ms)", pwr::DataType::REAL, twoDecimals, false);
    table.createTable();
    table.setMetricContainerId(metric->getId());
    pwr::Metric* target = const_cast<pwr::Metric*>(metric);
    if (target->addStaticTableRowInfo(&table) != 0) {
        PW_WARNING(
            "WARNING: cpu c-state metric plugin couldn't push cpu concurrency table to writer stream!\n");
        return false;
    }
    // Excluded time is part of the total, so the shares including the Unknown row add up to 100
    // percent. Buckets of 50, 100 and 30 ticks with 20 excluded make 200, giving 25, 50, 15 and 10
    // percent.
    uint64_t total = excluded;
    for (const auto& [k, ticks] : buckets) {
        total += ticks;
    }
    PW_INFO("INFO: totalTime = %llu\n", static_cast<unsigned long long>(total));

    // A row whose share or time cannot be computed (no events, no clock) keeps those cells
    // without value.
    auto setRow = [&](const std::string& label, uint64_t ticks, double& ms) {
        table.resetData();
        table.setFieldValue(0, label);
        double percent = 0.0;
        if (pwr::summary::ratio(static_cast<double>(ticks), static_cast<double>(total), 100.0, percent)) {
            table.setFieldValue(1, percent);
        }
        // Starts at zero so that a row without a usable clock adds nothing to the caller's sum.
        ms = 0.0;
        if (pwr::summary::ticksToMilliseconds(static_cast<double>(ticks), m_clockMHz, ms)) {
            table.setFieldValue(2, ms);
        }
        target->addStaticTableRowInfo(&table);
    };

    double activeMs = 0.0;
    for (const auto& [k, ticks] : buckets) {
        PW_INFO(
            "INFO: %d cores were concurrently active for %llu concurrentRes out of %llu concurrentRes i.e. "
            "%.4f "
            "of the time!\n",
            k, static_cast<unsigned long long>(ticks), static_cast<unsigned long long>(total),
            total != 0 ? static_cast<double>(ticks) / static_cast<double>(total) : 0.0);
        double ms = 0.0;
        setRow(std::to_string(k), ticks, ms);
        // The row for 0 cores is time when none was active, so it stays out of the footer's sum,
        // as does the Unknown row.
        if (k != 0) {
            activeMs += ms;
        }
    }
    if (excluded > 0) {
        double ms = 0.0;
        setRow("Unknown", excluded, ms);
    }
    // snprintf cuts off a text longer than the buffer and still terminates it.
    char footer[100];
    std::snprintf(footer, sizeof(footer), "Total time during which at least one core was active: %.2fms",
                  activeMs);
    pwr::TableMessage footerTable(footer, nullptr);
    footerTable.setMetricContainerId(metric->getId());
    target->addStaticTableRowInfo(&footerTable);
    return true;
}
