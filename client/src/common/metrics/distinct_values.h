// The distinct values of one group of measurements (one descriptor of a metric), each
// kept once in the order first seen and found again by hash, so that tables listing
// values per group cost one lookup per sample however many values there are. The index
// is a flat open-addressing table of (hash tag, position) words, so that looking up a
// value that is not there (the common case for real-valued measurements) touches one or
// two adjacent words and no value.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/data.h"

namespace pwr {

// A hash consistent with Data equality: values of different types, or that hold no
// value, differ; reals hash -0.0 as 0.0.
struct DataHash {
    std::size_t operator()(const Data& value) const;
};

class DistinctValues {
  public:
    static constexpr uint32_t kNotListed = ~uint32_t{0};

    DistinctValues() = default;
    DistinctValues(const DistinctValues&) = delete;
    DistinctValues& operator=(const DistinctValues&) = delete;

    // The index of a value equal to the given one, kNotListed when there is none.
    uint32_t find(const Data& value) const;
    // The index of the value, which is added when new and `room` is above 0 (taking one
    // from it); kNotListed when it is new and there is no room.
    uint32_t findOrAdd(const Data& value, std::size_t& room);
    // The values in the order first seen.
    const std::vector<Data>& values() const { return m_values; }
    std::size_t size() const { return m_values.size(); }

  private:
    // The slot of the value: where it is, or the empty slot where it would go.
    std::size_t probe_i(const Data& value, uint32_t tag, std::size_t hash) const;
    void grow_i();

    std::vector<Data> m_values;
    // Per slot: the upper 32 bits of the value's hash, then its position + 1; 0 when empty.
    std::vector<uint64_t> m_slots;
};

// A value that a table lists, with its index among the distinct values met
// (DistinctValues::kNotListed for a value of a finite set that was never met).
struct ListedValue {
    const Data* value;
    uint32_t index;
};

// The values a table lists: with a finite set of possible values, the set in its own
// order followed by each value met outside it, in the order first met; without one, the
// values met in ascending order. `seen` may be null when no value was met.
std::vector<ListedValue> listValues(const DistinctValues* seen, const std::vector<Data>& finiteSet);

}  // namespace pwr
