// Metric plug-ins hand a container the same elements in the same order at every sampling
// point. A position cache remembers, for each position within a data point, the element's
// entity and descriptor and what looking them up found, so that the next data point in
// the same order finds its state without a lookup. A position whose entity or descriptor
// differs is simply looked up again.
//
// Elements that take turns at one position (one element per data point, entities in
// rotation) find what was remembered for them in a table keyed by their handles'
// addresses, which keeps every pair it was told about. The table grows by doubling, so
// that after the first sampling points no lookup allocates.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace pwr {

class DataDescriptor;
class EntityHandle;

template <class T>
class PositionCache {
  public:
    // What was found for this entity and descriptor at the position, or null.
    T* find(std::size_t position, const EntityHandle* entity, const DataDescriptor* descriptor) const {
        if (position < m_entries.size()) {
            const Entry& entry = m_entries[position];
            if (entry.entity == entity && entry.descriptor == descriptor) {
                return entry.found;
            }
        }
        if (m_known.empty()) {
            return nullptr;
        }
        const std::size_t mask = m_known.size() - 1;
        for (std::size_t slot = slotOf(entity, descriptor) & mask;; slot = (slot + 1) & mask) {
            const Entry& known = m_known[slot];
            if (known.found == nullptr) {
                return nullptr;
            }
            if (known.entity == entity && known.descriptor == descriptor) {
                return known.found;
            }
        }
    }

    // Remembers a non-null finding for the pair, at the position and for good.
    void remember(std::size_t position, const EntityHandle* entity, const DataDescriptor* descriptor,
                  T* found) {
        if (found == nullptr) {
            return;
        }
        if (position >= m_entries.size()) {
            m_entries.resize(position + 1);
        }
        m_entries[position] = Entry{entity, descriptor, found};
        // At most half full, so that a probe soon meets an empty slot.
        if (2 * (m_knownCount + 1) > m_known.size()) {
            grow();
        }
        insert(Entry{entity, descriptor, found});
    }

    struct Entry {
        const EntityHandle* entity = nullptr;
        const DataDescriptor* descriptor = nullptr;
        T* found = nullptr;
    };
    // What was remembered at each position, side by side (`count` of them), for a caller that
    // walks a whole data point: a position that holds another pair takes find.
    const Entry* positions(std::size_t& count) const {
        count = m_entries.size();
        return m_entries.data();
    }

  private:

    static constexpr std::size_t kInitialSlots = 64;

    static std::size_t slotOf(const EntityHandle* entity, const DataDescriptor* descriptor) {
        // Handles lie at addresses a fixed stride apart: multiplying spreads them over the
        // high bits, which the shift brings down.
        const uint64_t key = reinterpret_cast<uintptr_t>(entity) * 0x9E3779B97F4A7C15ull ^
                             reinterpret_cast<uintptr_t>(descriptor) * 0xC2B2AE3D27D4EB4Full;
        return static_cast<std::size_t>(key >> 32);
    }

    void insert(const Entry& entry) {
        const std::size_t mask = m_known.size() - 1;
        for (std::size_t slot = slotOf(entry.entity, entry.descriptor) & mask;; slot = (slot + 1) & mask) {
            Entry& known = m_known[slot];
            if (known.found == nullptr) {
                known = entry;
                ++m_knownCount;
                return;
            }
            if (known.entity == entry.entity && known.descriptor == entry.descriptor) {
                known.found = entry.found;
                return;
            }
        }
    }

    void grow() {
        std::vector<Entry> old(m_known.empty() ? kInitialSlots : 2 * m_known.size());
        old.swap(m_known);
        m_knownCount = 0;
        for (const Entry& entry : old) {
            if (entry.found != nullptr) {
                insert(entry);
            }
        }
    }

    std::vector<Entry> m_entries;
    std::vector<Entry> m_known;  // a power of two slots; an empty slot has no finding
    std::size_t m_knownCount = 0;
};

}  // namespace pwr
