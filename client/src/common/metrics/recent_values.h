// A handful of state values an accumulator met for one key, each with a pointer to what the
// accumulator keeps for it, so that the next element of a value met before finds its entry
// by a few comparisons instead of hashing the value (a handle's hash looks the handle up).
// Only handle values are kept, by the unique id they hold: they are states, few per key. A
// key that keeps meeting other values than those kept stops using it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "metrics/distinct_values.h"
#include "runtime/data.h"

namespace pwr {

template <class Entry>
class RecentValues {
  public:
    static constexpr std::size_t kCapacity = 4;

    // The entry kept for the value, or null.
    Entry* find(const Data& value) {
        if (!m_inUse || !DataHash::holdsHandle_i(value)) {
            return nullptr;
        }
        const uint64_t id = DataHash::handleId_i(value);
        for (auto& [kept, entry] : m_values) {
            if (kept == id) {
                ++m_hits;
                return entry;
            }
        }
        if (m_values.size() == kCapacity && ++m_misses > 64 && m_misses > m_hits) {
            m_inUse = false;
            m_values.clear();
        }
        return nullptr;
    }
    // Keeps the entry of a value that find did not know, while there is room. The entry
    // must stay where it is (a node of a map).
    void keep(const Data& value, Entry* entry) {
        if (m_inUse && DataHash::holdsHandle_i(value) && m_values.size() < kCapacity) {
            m_values.emplace_back(DataHash::handleId_i(value), entry);
        }
    }

  private:
    std::vector<std::pair<uint64_t, Entry*>> m_values;
    uint64_t m_hits = 0;
    uint64_t m_misses = 0;
    bool m_inUse = true;
};

}  // namespace pwr
