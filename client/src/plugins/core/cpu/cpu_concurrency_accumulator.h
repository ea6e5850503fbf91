// The core concurrency accumulator: attached to a Core-level traced C-state container, it
// keeps the state transitions of every core in a spill-to-disk store per core and, when the
// container ends, merges them in time order to measure how long exactly k cores were
// active at once, for every k from 0 to the number of cores. It writes the table
// "CPU Core Concurrency" (with a caller's suffix) and a footer with the total active time.
//
// Each data element must name the core entity, hold as value the handle of the state of the
// interval that ends at the data point's timestamp ("Unknown" when it cannot be told), and
// carry that interval's length in ticks as its duration. The part of the interval the
// container takes out as not measured (a sleep) is counted back into it: a record always
// spans the whole interval, whose time an "Unknown" state leaves out of the table.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "buffer/pv_buffer_provider.h"
#include "metrics/accumulator.h"
#include "runtime/data.h"

namespace pwr {
class EntityHandle;
}  // namespace pwr

// One transition of a core, stored as raw bytes and read back within the same run.
struct ConcurrencyEvent {
    enum Kind : int32_t {
        IDLE_ENTER = 0,  // the interval was spent in an active state: the core goes idle now
        IDLE_EXIT = 1,   // any other state: the core becomes active now
        RESET = 2,       // the state "Unknown": the interval is excluded
        INVALID = 3,     // the value is not a handle
    };
    int32_t kind;
    uint64_t timestamp;  // end of the interval
    uint64_t duration;   // length of the interval in timestamp ticks
};

class CPUConcurrencyAccumulator : public pwr::Accumulator {
  public:
    // An empty active-state name never matches.
    CPUConcurrencyAccumulator(const std::string& titleSuffix, const std::string& activeState,
                              const std::string& secondActiveState);
    ~CPUConcurrencyAccumulator() override;

    int initialize(const pwr::Metric* metric, const pwr::SystemMetadata& metadata) override;
    int finalize(const pwr::Metric* metric) override;
    int processMessage(const pwr::Metric* metric) override;
    void notMeasured(const pwr::Metric* metric, const pwr::EntityHandle* entity, const pwr::DataElement* element,
                     uint64_t baseline, uint64_t ticks) override;

    // The kind of an element's value.
    int32_t classifyEvent(const pwr::Data* value) const;

  private:
    using Stores = std::map<const pwr::EntityHandle*, std::unique_ptr<pwr::PVBufferProvider>>;

    // One core's events on their way to its store, and back. A record is packed as a header
    // byte (the kind, the byte counts of the two numbers and the sign of the first) followed
    // by the difference to the previous record's timestamp and the duration, each in 1, 2, 4
    // or 8 little-endian bytes: mostly 5 bytes instead of the 24 of a ConcurrencyEvent, so
    // that the stores spill less. Records wait in `pending` and reach the store a block at a
    // time; they come back through `input` a block at a time.
    struct Lane {
        const pwr::EntityHandle* entity = nullptr;
        pwr::PVBufferProvider* store = nullptr;
        std::vector<uint8_t> pending;
        std::size_t pendingUsed = 0;
        uint64_t lastTimestamp = 0;  // of the last record packed or unpacked
        std::vector<uint8_t> input;
        std::size_t inputStart = 0;
        std::size_t inputEnd = 0;
        bool storeDrained = false;
    };

    static int countActive(const std::vector<uint8_t>& active);
    // The lane of a core entity, or null when the entity is not a core of the topology.
    Lane* findLane(const pwr::EntityHandle* entity);
    // Writes the lane's pending records to its store: false when the store refuses them.
    static bool flushLane(Lane& lane);
    // The lane's next record: false at the end of its store (or on a torn record).
    static bool nextEvent(Lane& lane, ConcurrencyEvent& event);
    // Moves the unread input to the front and fills up behind it from the store.
    static void refillInput(Lane& lane);
    int merge(std::map<int, uint64_t>& buckets, uint64_t& excluded);
    bool pushConcurrencyTable(const pwr::Metric* metric, const std::map<int, uint64_t>& buckets,
                              uint64_t excluded);

    Stores m_stores;
    std::string m_titleSuffix;
    std::string m_activeStateName;
    std::string m_secondActiveStateName;
    double m_clockMHz = 0.0;
    bool m_warnedUnknownEntity = false;
    // The lanes in store order, and an open-addressing index of their entities.
    std::vector<Lane> m_lanes;
    std::vector<int32_t> m_laneIndex;  // -1: empty slot
    // The lane of each (entity, descriptor) pair of the container met so far, by its pair
    // number, with the entity it was found for (null lane: not a core), and the ticks of the
    // pair's next element that the container took out as not measured.
    struct PairLane {
        const pwr::EntityHandle* entity = nullptr;
        Lane* lane = nullptr;
        uint64_t notMeasured = 0;
    };
    std::vector<PairLane> m_pairLanes;
    // The kinds of the state values met so far (a handful of distinct states), by the
    // unique id of the handle each value holds.
    std::vector<std::pair<uint64_t, int32_t>> m_kindCache;
};
