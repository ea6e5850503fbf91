// The distinct values of one group of measurements (one descriptor of a metric), each
// kept once in the order first seen and found again by hash, so that tables listing
// values per group cost one lookup per sample however many values there are.
#pragma once
#include <cstddef>
#include <cstdint>
#include <unordered_map>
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
    std::unordered_map<Data, uint32_t, DataHash> m_index;
    std::vector<Data> m_values;
};

}  // namespace pwr
