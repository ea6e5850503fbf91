/*
 * Works out for how long each possible number of CPU cores was active at the same time. While data
 * arrives, each core's state changes are appended to a backing store of its own. At the end the
 * stores are merged by timestamp, the time between neighbouring events goes to the bucket of the
 * number of cores then active, and the buckets become a table on the metric. Initialization has to
 * come first, as it creates the stores, and finalizing removes them again. Only the next record of
 * each store is compared, so each core's events must arrive in time order.
 */
#include "plugins/core/cpu_concurrency_accumulator.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <queue>
#include <utility>
#include <vector>

#include "buffer/pv_extensible_backing_store.h"
#include "framework/system_metadata.h"
#include "framework/top_tree.h"
#include "metrics/data_element.h"
#include "metrics/metric.h"
#include "runtime/data.h"
#include "runtime/data_handle.h"
#include "runtime/logging.h"
#include "runtime/table_message.h"

using pwr::EntityHandle;

namespace {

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

// Reads one whole record; false at the end of the store or on a short read.
bool readEvent(pwr::PVBufferProvider& store, ConcurrencyEvent& event) {
    return store.read(&event, sizeof(event)) == static_cast<int>(sizeof(event));
}

}  // namespace

CPUConcurrencyAccumulator::CPUConcurrencyAccumulator(const std::string& titleSuffix, const std::string& activeState,
                                                     const std::string& secondActiveState)
    : m_titleSuffix(titleSuffix), m_activeStateName(activeState), m_secondActiveStateName(secondActiveState) {}

CPUConcurrencyAccumulator::~CPUConcurrencyAccumulator() = default;

// Opens one store for each core of the topology and returns -1 if one cannot be opened. The number
// of stores later serves as the number of cores, also for cores that never report an event.
int CPUConcurrencyAccumulator::initialize(const pwr::Metric* metric, const pwr::SystemMetadata& metadata) {
    (void)metric;
    std::vector<const pwr::TNode*> cores;
    metadata.getCPUTopology().getAllCores(cores);
    for (const pwr::TNode* core : cores) {
        auto store = std::make_unique<pwr::PVExtensibleBackingStore>();
        if (!store->isOpen()) {
            return -1;
        }
        // processMessage finds the store again by the entity handle that an element carries, so
        // the key has to be that same handle.
        m_stores[EntityHandle::getCPUEntityHandle(core)] = std::move(store);
    }
    m_clockMHz = pwr::summary::clockFrequencyMHz(metadata);
    return 0;
}

// A value names the state of the interval that ends at the event, not the state that follows. An
// interval in an active state therefore means that the core goes idle now (IDLE_ENTER), and one in
// an idle state that it wakes (IDLE_EXIT). With "C0" as the active state, "C0" gives IDLE_ENTER
// and "C6" gives IDLE_EXIT.
int32_t CPUConcurrencyAccumulator::classifyEvent(const pwr::Data* value) const {
    const pwr::DataHandle* handle = nullptr;
    // The order matters: the null test protects the type test, and only a value of handle type is
    // asked for its handle.
    if (value == nullptr || value->getType() != pwr::DataType::HANDLE || value->toHandle(handle) != 0 ||
        handle == nullptr) {
        PW_WARNING("WARNING: cpu c-state metric plugin has invalid data type %d -- MUST be %d for accumulator!\n",
                   value != nullptr ? static_cast<int>(value->getType()) : 0,
                   static_cast<int>(pwr::DataType::HANDLE));
        return ConcurrencyEvent::INVALID;
    }
    const std::string& name = handle->getName();
    PW_INFO("INFO: stateName = %s\n", name.c_str());
    // An interval of unknown state tells nothing about the core, so merge takes its time out of
    // the buckets.
    if (name == "Unknown") {
        return ConcurrencyEvent::RESET;
    }
    // Answered before the comparison below, so an active state name that is left empty matches
    // nothing.
    if (name.empty()) {
        return ConcurrencyEvent::IDLE_EXIT;
    }
    if (name == m_activeStateName || name == m_secondActiveStateName) {
        return ConcurrencyEvent::IDLE_ENTER;
    }
    return ConcurrencyEvent::IDLE_EXIT;
}

// Appends one record for each element of the metric's current data point; they share its
// timestamp. An invalid value or a failed write gives -1 and ends the call, while the records
// written before it stay.
int CPUConcurrencyAccumulator::processMessage(const pwr::Metric* metric) {
    const pwr::Metric::DataPoint& point = metric->getData();
    for (const pwr::DataElement* element : point.elements) {
        const int32_t kind = classifyEvent(element->getValue());
        if (kind == ConcurrencyEvent::INVALID) {
            PW_ERROR("ERROR: cpu c-state metric plugin has invalid event passed to CPUConcurrencyAccumulator at TSC "
                     "%llu\n",
                     static_cast<unsigned long long>(point.timestamp));
            return -1;
        }
        const EntityHandle* entity = element->getEntity();
        const auto store = m_stores.find(entity);
        if (store == m_stores.end()) {
            // Not a core of the topology: it takes no part in the concurrency.
            if (!m_warnedUnknownEntity) {
                m_warnedUnknownEntity = true;
                PW_WARNING("WARNING: cpu c-state metric plugin ignores events of %s: not a core of the topology\n",
                           entity != nullptr ? entity->getName().c_str() : "(null)");
            }
            continue;
        }
        PW_INFO("INFO: looking at entity %s, event = %s, duration = %llu, tsc = %llu\n", entity->getName().c_str(),
                kindName(kind), static_cast<unsigned long long>(element->getDuration()),
                static_cast<unsigned long long>(point.timestamp));
        ConcurrencyEvent event;
        // The record is stored as raw bytes, so padding between its fields is cleared too.
        std::memset(&event, 0, sizeof(event));
        event.kind = kind;
        event.timestamp = point.timestamp;
        event.duration = element->getDuration();
        if (store->second->write(&event, sizeof(event)) <= 0) {
            PW_WARNING("WARNING: cpu c-state metric plugin couldn't write to backing store for entity %s!\n",
                       entity->getName().c_str());
            return -1;
        }
    }
    return 0;
}

// Cores without a record are not in the map and so count as idle.
int CPUConcurrencyAccumulator::countActive(const ActiveMap& active) {
    int count = 0;
    for (const auto& [entity, isActive] : active) {
        count += isActive ? 1 : 0;
    }
    return count;
}

// Walks the events of the cores in time order. Take core A with IDLE_ENTER at 100 after 50 ticks,
// and core B with IDLE_EXIT at 120. A starts active and B idle, so the count is 1 and prev is 100
// - 50 = 50. A's event adds 50 to bucket 1 and lowers the count to 0; B's event adds 20 to bucket
// 0 and raises it to 1.
int CPUConcurrencyAccumulator::merge(std::map<int, uint64_t>& buckets, uint64_t& excluded) {
    // The head record of every store, in store order; a min-heap of (timestamp, store index)
    // picks the earliest, ties going to the first store.
    std::vector<std::pair<const EntityHandle*, pwr::PVBufferProvider*>> stores;
    std::vector<ConcurrencyEvent> heads;
    using HeapEntry = std::pair<uint64_t, std::size_t>;
    // std::greater puts the smallest timestamp on top; by default the queue would give the
    // largest.
    std::priority_queue<HeapEntry, std::vector<HeapEntry>, std::greater<HeapEntry>> heap;
    ActiveMap active;
    for (const auto& [entity, store] : m_stores) {
        // Writing left the store at its end, and reading has to start at the first record.
        store->rewind();
        ConcurrencyEvent first{};
        if (!readEvent(*store, first)) {
            continue;
        }
        // The first record has to be of one of the two idle kinds, because the core's state before
        // it is derived from it.
        if (first.kind == ConcurrencyEvent::IDLE_ENTER) {
            active[entity] = true;  // active before its first event
        } else if (first.kind == ConcurrencyEvent::IDLE_EXIT) {
            active[entity] = false;
        } else {
            PW_WARNING("WARNING: cpu c-state metric plugin has invalid event type %d\n", first.kind);
            return -1;
        }
        // The size before the insertion is the index the store is about to get. Stores without
        // records were skipped, so this index fits `stores` and `heads`, not m_stores.
        heap.emplace(first.timestamp, stores.size());
        stores.emplace_back(entity, store.get());
        heads.push_back(first);
    }

    int activeCount = countActive(active);
    const int numCores = static_cast<int>(m_stores.size());
    uint64_t prev = 0;
    while (!heap.empty()) {
        const std::size_t index = heap.top().second;
        heap.pop();
        // Copied, because the next read overwrites this head.
        const ConcurrencyEvent event = heads[index];
        // Read before the event is handled, since the RESET case looks ahead to the core's next
        // record. After a failed read the head holds nothing usable, hence the test of hasNext
        // there.
        const bool hasNext = readEvent(*stores[index].second, heads[index]);
        if (hasNext) {
            heap.emplace(heads[index].timestamp, index);
        }
        // Before the first event there is no earlier timestamp, so the start is taken from that
        // event's own duration.
        if (prev == 0) {
            PW_INFO("INFO: using duration = %llu\n", static_cast<unsigned long long>(event.duration));
            prev = event.timestamp - event.duration;
        }
        const uint64_t delta = event.timestamp - prev;
        PW_INFO("INFO: # active = %d, currTSC = %llu, prevTSC = %llu, delta = %llu\n", activeCount,
                static_cast<unsigned long long>(event.timestamp), static_cast<unsigned long long>(prev),
                static_cast<unsigned long long>(delta));
        // Charged before the event changes the count: the time up to the event belongs to the
        // number of cores active until then.
        buckets[activeCount] += delta;
        bool& isActive = active[stores[index].first];
        switch (event.kind) {
            // The count moves only when the core's state really changes. Two idle intervals in a
            // row, as from one idle state to another, give two IDLE_EXIT events but raise it once.
            case ConcurrencyEvent::IDLE_ENTER:
                activeCount -= isActive ? 1 : 0;
                isActive = false;
                break;
            case ConcurrencyEvent::IDLE_EXIT:
                activeCount += isActive ? 0 : 1;
                isActive = true;
                break;
            case ConcurrencyEvent::RESET: {
                // Moves the time just charged to the excluded total. If four cores reset at 500
                // and the last event was at 400, the first reset moves 100 and the other three
                // find a delta of 0.
                buckets[activeCount] -= delta;
                excluded += delta;
                // What the core does after the unknown interval shows in its next record, as
                // at the start of its store: an interval of an active state (it goes idle at
                // its end) means it is active now, any other state that it is idle. Without a
                // telling record it counts as active.
                const bool activeAfter = !hasNext || heads[index].kind != ConcurrencyEvent::IDLE_EXIT;
                // A core counted as idle that turns out active adds 1 - 0 = 1; one that was active
                // and stays so adds 1 - 1 = 0.
                activeCount += (activeAfter ? 1 : 0) - (isActive ? 1 : 0);
                isActive = activeAfter;
                break;
            }
            default:
                PW_WARNING("WARNING: cpu c-state metric plugin has invalid event type %d\n", event.kind);
                return -1;
        }
        if (activeCount > numCores) {
            PW_WARNING("WARNING: cpu c-state metric plugin has invalid # of active cores (%d)!\n", activeCount);
            return -1;
        }
        prev = event.timestamp;
    }
    return 0;
}

int CPUConcurrencyAccumulator::finalize(const pwr::Metric* metric) {
    std::map<int, uint64_t> buckets;
    // Each count from 0 to the number of cores gets a bucket, so the table shows rows without time
    // too: four cores give five rows.
    for (int k = 0; k <= static_cast<int>(m_stores.size()); ++k) {
        buckets[k] = 0;
    }
    uint64_t excluded = 0;
    int result = merge(buckets, excluded);
    // After a failed merge the buckets are incomplete, and no table is pushed.
    if (result == 0 && !pushConcurrencyTable(metric, buckets, excluded)) {
        PW_WARNING("WARNING: cpu c-state metric plugin couldn't create cpu concurrency table!\n");
        result = -1;
    }
    // Each store deletes its temporary file.
    m_stores.clear();
    return result;
}

bool CPUConcurrencyAccumulator::pushConcurrencyTable(const pwr::Metric* metric, const std::map<int, uint64_t>& buckets,
                                                     uint64_t excluded) {
    pwr::TableMessage table("CPU Core Concurrency" + m_titleSuffix, nullptr);
    const pwr::RealFormatter twoDecimals("", 0, 2);
    table.addField("# Active Cores", pwr::DataType::STRING, false);
    table.addField("Time Active (%)", pwr::DataType::REAL, twoDecimals, false);
    table.addField("Time Active (ms)", pwr::DataType::REAL, twoDecimals, false);
    table.createTable();
    table.setMetricContainerId(metric->getId());
    // Adding rows changes the metric, but finalize is handed a const one.
    pwr::Metric* target = const_cast<pwr::Metric*>(metric);
    // Pushed once before a cell is set; setRow then pushes the same object again for each row. If
    // this first push fails, no rows follow.
    if (target->addStaticTableRowInfo(&table) != 0) {
        PW_WARNING("WARNING: cpu c-state metric plugin couldn't push cpu concurrency table to writer stream!\n");
        return false;
    }
    // Starts from the excluded time, so the shares of all rows, "Unknown" included, add up to 100.
    // With 20 ticks at 0 cores, 50 at 1 and 30 excluded, the rows show 20, 50 and 30 percent.
    uint64_t total = excluded;
    for (const auto& [k, ticks] : buckets) {
        total += ticks;
    }
    PW_INFO("INFO: totalTime = %llu\n", static_cast<unsigned long long>(total));

    // A row whose share or time cannot be computed (no events, no clock) keeps those cells
    // without value.
    auto setRow = [&](const std::string& label, uint64_t ticks, double& ms) {
        // Clears the cells of the row before, which would otherwise show up again where this row
        // sets none.
        table.resetData();
        table.setFieldValue(0, label);
        double percent = 0.0;
        if (pwr::summary::ratio(static_cast<double>(ticks), static_cast<double>(total), 100.0, percent)) {
            table.setFieldValue(1, percent);
        }
        // Stays 0 without a usable clock, so the caller can add it to its sum without a test.
        ms = 0.0;
        if (pwr::summary::ticksToMilliseconds(static_cast<double>(ticks), m_clockMHz, ms)) {
            table.setFieldValue(2, ms);
        }
        target->addStaticTableRowInfo(&table);
    };

    double activeMs = 0.0;
    for (const auto& [k, ticks] : buckets) {
        PW_INFO("INFO: %d cores were concurrently active for %llu concurrentRes out of %llu concurrentRes i.e. %.4f "
                "of the time!\n",
                k, static_cast<unsigned long long>(ticks), static_cast<unsigned long long>(total),
                total != 0 ? static_cast<double>(ticks) / static_cast<double>(total) : 0.0);
        double ms = 0.0;
        setRow(std::to_string(k), ticks, ms);
        // The footer counts time with at least one active core, so bucket 0 is left out. The
        // "Unknown" row below is not added either.
        if (k != 0) {
            activeMs += ms;
        }
    }
    // The row appears only when a reset took time out of the buckets.
    if (excluded > 0) {
        double ms = 0.0;
        setRow("Unknown", excluded, ms);
    }
    char footer[100];
    std::snprintf(footer, sizeof(footer), "Total time during which at least one core was active: %.2fms", activeMs);
    // A message without fields, pushed after the rows: its title carries the footer text.
    pwr::TableMessage footerTable(footer, nullptr);
    footerTable.setMetricContainerId(metric->getId());
    target->addStaticTableRowInfo(&footerTable);
    return true;
}
