// Metric plug-ins hand a container the same elements in the same order at every sampling
// point. A position cache remembers, for each position within a data point, the element's
// entity and descriptor and what looking them up found, so that the next data point in
// the same order finds its state without a lookup. A position whose entity or descriptor
// differs is simply looked up again.
//
// Elements that take turns at one position (one element per data point, entities in
// rotation) also find what was remembered for them in a small table indexed by their
// handles' addresses.
#pragma once
#include <array>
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
        const Entry& recent = m_recent[slot(entity, descriptor)];
        if (recent.found != nullptr && recent.entity == entity && recent.descriptor == descriptor) {
            return recent.found;
        }
        return nullptr;
    }

    void remember(std::size_t position, const EntityHandle* entity, const DataDescriptor* descriptor,
                  T* found) {
        if (position >= m_entries.size()) {
            m_entries.resize(position + 1);
        }
        m_entries[position] = Entry{entity, descriptor, found};
        m_recent[slot(entity, descriptor)] = Entry{entity, descriptor, found};
    }

  private:
    struct Entry {
        const EntityHandle* entity = nullptr;
        const DataDescriptor* descriptor = nullptr;
        T* found = nullptr;
    };

    static constexpr std::size_t kRecent = 64;
    static std::size_t slot(const EntityHandle* entity, const DataDescriptor* descriptor) {
        return static_cast<std::size_t>(
            ((reinterpret_cast<uintptr_t>(entity) >> 4) ^ (reinterpret_cast<uintptr_t>(descriptor) >> 6)) %
            kRecent);
    }

    std::vector<Entry> m_entries;
    std::array<Entry, kRecent> m_recent{};
};

}  // namespace pwr
