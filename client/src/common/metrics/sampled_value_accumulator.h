// The built-in accumulator of SampledValue metrics. Each element is a value measured on an
// entity, optionally for a descriptor, held for a duration in clock ticks. Per entity-
// descriptor key the accumulator keeps the minimum, maximum, sum and time-weighted sum;
// per descriptor group and value it keeps the number of occurrences and the time spent
// at the value. Its tables: sample counts (through its summariser), min/max/average,
// min/max, occurrences per value, relative frequency per value and approximated
// residency per value, the last three per descriptor group and in a normal or
// transposed layout.
//
// Distinct values are found by hash. Real-valued metrics rarely repeat a value, so the
// number of distinct values kept for the per-value tables is bounded in each descriptor
// group (kMaxDistinctValues): a value first met after that still counts in every total,
// minimum, maximum and average, and in the group's "Other values" row (or column), so
// that every per-value table still adds up; a note says how many distinct values it
// holds.
#pragma once
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "metrics/built_in_accumulator.h"
#include "metrics/data_element.h"
#include "metrics/distinct_values.h"
#include "runtime/data.h"

class SampledValueAccumulator : public BuiltInAccumulator {
  public:
    enum Summary : uint8_t {
        SampleCount = 0,
        MinMaxAvg = 1,
        NumberOfOccurences = 2,
        RelativeFrequencyPercentage = 3,
        MinMax = 4,
        ApproximatedResidency = 5,
    };
    // The table-type keywords of the output configuration, by Summary value.
    static const std::vector<std::string>& keywords();

    // Distinct values listed in the per-value tables of one descriptor group.
    static constexpr std::size_t kMaxDistinctValues = 65536;

    explicit SampledValueAccumulator(std::list<Summary> summaries);
    bool givesTables() const override { return !m_summaries.empty(); }
    // The approximated residency gives each value's time; every other table counts readings.
    bool showsTime() const override {
        return std::find(m_summaries.begin(), m_summaries.end(), ApproximatedResidency) != m_summaries.end();
    }
    bool countsReadings() const override {
        return std::any_of(m_summaries.begin(), m_summaries.end(), [](Summary s) { return s != ApproximatedResidency; });
    }
    ~SampledValueAccumulator() override;

    int initialize(const pwr::Metric* metric, const pwr::SystemMetadata& metadata) override;
    int finalize(const pwr::Metric* metric) override;
    // 1 when the summariser fails.
    int processMessage(const pwr::Metric* metric) override;
    // The time is the key's "Unknown" in the approximated residency tables; the averages
    // leave it out.
    void notMeasured(const pwr::Metric* metric, const pwr::EntityHandle* entity, const pwr::DataElement* element,
                     uint64_t baseline, uint64_t ticks) override;
    // The part up to a slice's stop of the intervals closed by readings after it counts in the
    // time at each value (the approximated residency), never as a sample, occurrence, minimum,
    // maximum or average.
    void timeUpToStop(const pwr::Metric* metric) override;

  private:
    // Occurrences of a value and the time spent at it (rounded weights, microseconds).
    struct Tally {
        uint64_t occurrences = 0;
        uint64_t time = 0;
    };
    // The tallies of one key by the value's index in its group. Counting a sample looks a
    // tally up every time: the table is flat (open addressing, at most half full), so that
    // a lookup touches one or two adjacent slots and, once grown, never allocates.
    class TallyTable {
      public:
        // The tally of the index, a new zero one when the index is new.
        Tally& at(uint32_t index) {
            if (2 * (m_used + 1) > m_slots.size()) {
                grow_i();
            }
            Slot& slot = m_slots[probe_i(index)];
            if (slot.indexPlusOne == 0) {
                slot.indexPlusOne = index + 1;
                ++m_used;
            }
            return slot.tally;
        }
        // The tally of the index, null when the index was never counted.
        const Tally* find(uint32_t index) const {
            if (m_slots.empty()) {
                return nullptr;
            }
            const Slot& slot = m_slots[probe_i(index)];
            return slot.indexPlusOne != 0 ? &slot.tally : nullptr;
        }

      private:
        struct Slot {
            uint32_t indexPlusOne = 0;  // 0 for an empty slot
            Tally tally;
        };
        // The slot of the index: where it is, or the empty slot where it would go.
        std::size_t probe_i(uint32_t index) const {
            const std::size_t mask = m_slots.size() - 1;
            std::size_t slot =
                static_cast<std::size_t>((uint64_t{index} * 0x9E3779B97F4A7C15ull) >> 40) & mask;
            while (m_slots[slot].indexPlusOne != 0 && m_slots[slot].indexPlusOne != index + 1) {
                slot = (slot + 1) & mask;
            }
            return slot;
        }
        void grow_i() {
            std::vector<Slot> old(m_slots.empty() ? 8 : 2 * m_slots.size());
            old.swap(m_slots);
            for (const Slot& slot : old) {
                if (slot.indexPlusOne != 0) {
                    m_slots[probe_i(slot.indexPlusOne - 1)] = slot;
                }
            }
        }

        std::vector<Slot> m_slots;  // a power of two slots
        std::size_t m_used = 0;
    };
    // The values met with one descriptor id, and the entities that had them.
    struct Group {
        pwr::DistinctValues values{kMaxDistinctValues};
        std::map<uint64_t, const pwr::EntityHandle*> entities;
        bool hasUnknown = false;  // a key of the group has time nothing measured
        // Values met only in time up to a slice's stop, by index: no reading of the slice held
        // them, so that the tables of readings do not list them.
        std::vector<uint32_t> timeOnly;
    };
    // A number in the type of the key's values.
    union Number {
        int64_t i;
        uint64_t u;
        double r;
    };
    struct KeyStats {
        const pwr::EntityHandle* entity = nullptr;
        const pwr::DataDescriptor* descriptor = nullptr;
        Group* group = nullptr;
        uint64_t samples = 0;
        // INT, UINT or REAL when the key's first value was a number: minimum, maximum and
        // sum are kept in that type; NONE otherwise.
        pwr::DataType numberType = pwr::DataType::NONE;
        // Minimum, maximum and averages are taken over the numbers: a NaN is counted among
        // the samples and tallied in a row of its own, but has no order and no sum. Integer
        // sums are kept in 128 bits so that they cannot wrap.
        Number minimum{};
        Number maximum{};
        uint64_t numbers = 0;
        double realSum = 0.0;
        __int128 integerSum = 0;
        // The time-weighted average weighs with unrounded weights (microseconds) above and
        // below the line; the per-value times and their total use the rounded ones.
        double weightedSum = 0.0;
        double exactWeight = 0.0;
        uint64_t totalWeight = 0;  // rounded weights, microseconds
        uint64_t unknownWeight = 0;  // time nothing measured, rounded microseconds
        TallyTable tallies;        // by the value's index in the group
        Tally others;              // values beyond the group's bound
        // The index of the last value counted, and its tally; null when it was none or an
        // other value. When the last value held a number or a handle: its type and word.
        uint32_t lastIndex = 0;
        Tally* lastTally = nullptr;
        // The samples of the last value that its tally does not hold yet: a run of one value
        // counts here, beside the key's other sums, and is settled when the value changes and
        // before the tables are made.
        Tally run;
        pwr::DataType lastWordType = pwr::DataType::NONE;
        uint64_t lastWord = 0;
        // The indexes of the last distinct values the key took in turn, tried before a lookup
        // in the group: a key often moves among a few values (texts above all).
        // Each with the type and word of the value it was taken for (NONE: without word).
        struct Recent {
            uint32_t index = 0;
            pwr::DataType wordType = pwr::DataType::NONE;
            uint64_t word = 0;
        };
        static constexpr std::size_t kRecentValues = 4;
        std::array<Recent, kRecentValues> recent{};
        uint8_t recentCount = 0;
        uint8_t recentNext = 0;  // the entry the next new value replaces once all are used
        // While points repeat the last point's keys (see processMessage): the repeated point
        // from which the key's value has stayed the same, counted in none of its sums yet.
        uint64_t repeatedFrom = 0;
        uint64_t repeatMark = 0;  // the layout that last listed the key
        std::size_t repeatPosition = 0;    // the key's element in that layout
        KeyStats* nextRepeated = nullptr;  // the key of the next element of the layout
    };

    // A value of the type as a Number and a double; false for a value of another type.
    static bool readNumber_i(const pwr::Data& value, pwr::DataType type, Number& out, double& real);
    static pwr::Data numberToData_i(pwr::DataType type, Number number);
    // The statistics of the element's key, created when the key is new.
    KeyStats& keyStats_i(const pwr::DataElement& element, const pwr::Data& value);
    // Counts a value of the key at the weight of the current duration.
    void accumulate_i(KeyStats& stats, const pwr::Data& value);
    void accumulateNumber_i(KeyStats& stats, const pwr::Data& value, double weight);
    // Adds occurrences and time (rounded microseconds) to the value's tally and the time to the key's.
    void tallyValue_i(KeyStats& stats, const pwr::Data& value, uint64_t occurrences, uint64_t time);
    // The tally of the value, found among the group's values (or the others), which becomes
    // the key's last value.
    Tally& findTally_i(KeyStats& stats, const pwr::Data& value);
    // The index of a value equal to the given one among the key's recent values, else
    // the group's lookup (which adds a new value); kNotListed for an other value.
    // A value with a word is known by it among the recent values (wordType NONE: none).
    uint32_t findIndex_i(KeyStats& stats, const pwr::Data& value, pwr::DataType wordType, uint64_t word);
    // Adds the key's run to the tally of its last value.
    static void settleRun_i(KeyStats& stats);
    // Points that repeat the keys of the last point in the same order, at the same duration,
    // are taken as repeats: a key whose value stays a non-number of the same word adds the
    // samples of those points to its sums when its value changes or the repeats end (the sample
    // counter likewise counts them once per point); the other keys count as ever.
    // Lays the repeats out after a point taken element by element; false when the point cannot
    // be repeated (a key met twice, INFO lines, no weight).
    void beginRepeats_i(const pwr::Metric::DataPoint& point);
    // Takes a point that repeats the layout; false (nothing taken) when it does not.
    bool takeRepeatedPoint_i(const pwr::Metric::DataPoint& point);
    // Adds the key's unchanged samples of the repeated points before `upTo` to its sums.
    void settleRepeats_i(KeyStats& stats, uint64_t upTo) const;
    // Settles every key and the counter, and ends the repeats.
    void endRepeats_i();
    // Takes the weight (microseconds) of a duration in ticks.
    void weigh_i(uint64_t duration);
    [[gnu::cold]] static void warnZeroWeight_i();
    const KeyStats* findKey_i(uint64_t entityId, uint64_t descriptorId) const;
    // The notes of a group's per-value table: those of the builder call, or, when the
    // group has other values, the configured ones and a note on the other values.
    const pwr::TextNotes* groupNotes_i(const pwr::TableInfo& info, const pwr::TextNotes* callNotes,
                                       const Group& group, bool transposed);
    std::string groupTitle_i(const pwr::Metric* metric, const pwr::TableInfo& info, const char* summaryText,
                             uint64_t descriptorId) const;
    const pwr::Field* valueField_i(const pwr::Metric* metric, uint64_t descriptorId) const;
    // Sets a cell of a per-value table: the occurrences of the value, their percentage of
    // the key's samples, or the percentage of the key's time at the value; a percentage
    // that cannot be computed leaves the cell empty. The index kOtherValues stands for
    // the values beyond the group's bound.
    enum class Measure { Counts, Frequency, Residency };
    static constexpr uint32_t kOtherValues = pwr::DistinctValues::kNotListed - 1;
    // The row (or column) of the time nothing measured, in residency tables of a group that
    // has such time and no value of its own named "Unknown".
    static constexpr uint32_t kUnknownValue = pwr::DistinctValues::kNotListed - 2;
    // The values a table of the group lists, then kOtherValues when the group has others, then
    // kUnknownValue when `unknown` is asked and the group needs that row. A table of readings
    // (`readings`) leaves out the values met only in time up to a slice's stop.
    static std::vector<pwr::ListedValue> listedValues_i(const pwr::Metric* metric, const Group& group,
                                                        bool unknown = false, bool readings = false);
    // The index of the group's own value named "Unknown"; kNotListed when it has none.
    static uint32_t ownUnknown_i(const Group& group);
    void setCell_i(pwr::TableMessage& table, uint32_t field, Measure measure, const KeyStats* stats,
                   uint32_t index) const;

    void createMinMaxTable(const pwr::Metric* metric, bool withAverage, const pwr::TableInfo& info);
    void createDistributionTable(const pwr::Metric* metric, bool counts, const pwr::TableInfo& info);
    void createTransposedDistributionTable(const pwr::Metric* metric, bool counts,
                                           const pwr::TableInfo& info);
    void createResidencyTable(const pwr::Metric* metric, const pwr::TableInfo& info);
    void createTransposedResidencyTable(const pwr::Metric* metric, const pwr::TableInfo& info);
    // The per-value table of each group: values as rows, entities as columns.
    void createPerValueTables_i(const pwr::Metric* metric, Measure measure, const pwr::TableInfo& info,
                                const char* summaryText);

    pwr::DataType m_valueType = pwr::DataType::NONE;
    // The weight (microseconds) of the last duration met.
    bool m_weightKnown = false;
    uint64_t m_weightDuration = 0;
    double m_weight = 0.0;
    uint64_t m_roundedWeight = 0;  // the weight rounded to whole microseconds
    std::map<uint64_t, KeyStats> m_keys;  // by key; the rows of the min/max tables
    std::unordered_map<uint64_t, KeyStats*> m_keyIndex;
    std::vector<KeyStats*> m_keyOfPair;  // by the container's pair number; null while not met
    // The repeats: the keys of the point they began with, in order (listed in the keys, so that
    // listing them never allocates), and the number of points repeated since.
    bool m_repeating = false;
    KeyStats* m_firstRepeated = nullptr;
    std::size_t m_repeatedElements = 0;
    uint64_t m_repeats = 0;
    uint64_t m_repeatMarks = 0;
    // Time not measured of keys not met yet, rounded microseconds by key.
    std::unordered_map<uint64_t, uint64_t> m_unknownBeforeFirst;
    MetHandles m_met;                    // the entities and descriptors met in data
    std::map<uint64_t, Group> m_groups;  // by descriptor id, 0 without descriptor
    std::list<Summary> m_summaries;
};
