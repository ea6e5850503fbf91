// The per-entity record of the latency and histogram accumulators: how long (and how often)
// an entity's value lay in each range, plus three special buckets, and the one-row summary
// table both accumulators emit from these records.
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <deque>
#include <string>
#include <vector>

#include "metrics/data_element.h"

namespace pwr {
class Metric;
}  // namespace pwr

struct HistogramBucket {
    int32_t count = 0;      // samples filed (shown in no table)
    uint64_t duration = 0;  // their durations summed
    std::string label;

    void add(uint64_t sampleDuration) {
        ++count;
        duration += sampleDuration;
    }
};

struct EntityHistogram {
    std::map<uint64_t, HistogramBucket> buckets;  // upper limit -> range bucket
    HistogramBucket overflow;                     // above the highest limit
    HistogramBucket noRequirement;                // samples without a latency requirement
    HistogramBucket unknownValue;                 // samples whose value is not known, and time not measured

    // The range bucket with the smallest limit not below the value; null above every limit.
    HistogramBucket* rangeFor(uint64_t value) {
        const auto found = buckets.lower_bound(value);
        return found != buckets.end() ? &found->second : nullptr;
    }
};

// An accumulator's records by entity name, with each record also found by the metric
// container's pair number of an element (the pair of its entity), so that a sample looks up
// no name. A pair number whose entity changed is looked up by name again.
class EntityHistogramIndex {
  public:
    using Records = std::map<std::string, EntityHistogram>;

    // Records keyed by the entities' qualified names ("parent/child"), or by their own names.
    explicit EntityHistogramIndex(bool qualifiedNames) : m_qualifiedNames(qualifiedNames) {}

    // The record of the element's entity, null for an element without entity; `created`
    // tells that it is new (the caller fills its buckets).
    EntityHistogram* recordOf(Records& records, const pwr::DataElement& element, bool& created) {
        const pwr::EntityHandle* entity = element.getEntity();
        Entry*& entry = pwr::entryOfPair(m_byPair, element);
        if (entry != nullptr && entry->entity == entity && entity != nullptr) {
            created = false;
            return entry->record;
        }
        return lookUp_i(records, element, entry, created);
    }
    // The record of the entity, looked up by name (for time told without an element); null
    // for no entity.
    EntityHistogram* recordOfEntity(Records& records, const pwr::EntityHandle* entity, bool& created) const;

  private:
    struct Entry {
        const pwr::EntityHandle* entity = nullptr;
        EntityHistogram* record = nullptr;
    };

    [[gnu::noinline]] EntityHistogram* lookUp_i(Records& records, const pwr::DataElement& element, Entry*& entry,
                                                bool& created);

    bool m_qualifiedNames;
    std::vector<Entry*> m_byPair;    // by pair number; the entries live in m_entries
    std::deque<Entry> m_entries;
};

// The settings of an accumulator's summary table.
struct HistogramTableLayout {
    std::string firstColumnTitle;
    // One column per listed bucket that always has one: the range buckets in limit order,
    // then the special buckets that are always listed.
    std::vector<std::string> columnTitles;
    int precision = 2;  // decimals of the shares
};

// The buckets of one entity in the order the table lists them: the range buckets in limit
// order, then overflow, noRequirement and unknownValue, each only when its label is set.
std::vector<const HistogramBucket*> listedBuckets(const EntityHistogram& record);

// Emits "<metric name> Summary - Sampled: Histogram" through the metric's static-table pushes:
// once empty, then one row per entity in name order, each listed bucket's share of the
// listed buckets' total time in percent, the bucket at listing position i in column i + 1.
// The row is cleared between entities; a share column without a listed bucket shows 0, and
// an entity without any time leaves its shares empty. "Unknown(%)" is the last column, shown
// when a reset was detected or when some entity lists time under unknownValue (time that
// would otherwise leave the table unseen). 0, or 1 when the table cannot be built.
int pushHistogramTable(pwr::Metric& metric, const HistogramTableLayout& layout,
                       const std::map<std::string, EntityHistogram>& records);
