// The distinct values of one group of measurements (one descriptor of a metric), each
// kept once in the order first seen and found again by hash, so that tables listing
// values per group cost one lookup per sample however many values there are. The index
// is a flat open-addressing table of 32-bit (hash tag, position) words, so that looking
// up a value that is not there (the common case for real-valued measurements) touches one
// or two adjacent words and no value, in a table small enough to stay in the cache.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/data.h"

namespace pwr {

// A hash consistent with Data equality: values of different types, or that hold no
// value, differ; reals hash -0.0 as 0.0.
struct DataHash {
    std::size_t operator()(const Data& value) const;
    // The unique id a handle value holds.
    static uint64_t handleId_i(const Data& value) { return value.m_value.u[0]; }
    // The word of a held number, handle or text of at most 7 bytes (its bytes and its length),
    // false for any other value: two values of one type with the same word are one distinct
    // value (equal, or both NaN).
    static bool wordOf_i(const Data& value, uint64_t& word) {
        if (!value.isSet() || !value.isValid()) {
            return false;
        }
        switch (value.getType()) {
            case DataType::INT:
            case DataType::UINT:
            case DataType::REAL:
            case DataType::HANDLE:
                word = value.m_value.u[0];
                return true;
            case DataType::STRING: {
                const std::string& text = value.m_text;
                if (text.size() > 7) {
                    return false;
                }
                uint64_t bytes = static_cast<uint64_t>(text.size()) << 56;
                for (std::size_t i = 0; i < text.size(); ++i) {
                    bytes |= static_cast<uint64_t>(static_cast<unsigned char>(text[i])) << (8 * i);
                }
                word = bytes;
                return true;
            }
            default:
                return false;
        }
    }
    // The text a text value holds, read in place.
    static const std::string& text_i(const Data& value) { return value.m_text; }
    // Whether the value holds a handle: two such values are equal when their ids are.
    static bool holdsHandle_i(const Data& value) {
        return value.getType() == DataType::HANDLE && value.isSet() && value.isValid();
    }
};

class DistinctValues {
  public:
    static constexpr uint32_t kNotListed = ~uint32_t{0};
    static constexpr std::size_t kUnbounded = ~std::size_t{0};
    // Distinct values met after the bound was reached are counted up to this number;
    // beyond it the count only says "more".
    static constexpr uint64_t kMaxOthersCounted = 65536;

    // Keeps at most `bound` values.
    explicit DistinctValues(std::size_t bound = kUnbounded) : m_bound(bound) {}
    DistinctValues(const DistinctValues&) = delete;
    DistinctValues& operator=(const DistinctValues&) = delete;

    // The index of a value equal to the given one, kNotListed when there is none.
    uint32_t find(const Data& value) const;
    // The index of the value, which is added when new and the bound allows; kNotListed
    // when it is new and the bound has been reached: it is then counted among the others.
    uint32_t findOrAdd(const Data& value);
    // The values in the order first seen.
    const std::vector<Data>& values() const { return m_values; }
    std::size_t size() const { return m_values.size(); }
    // The number of distinct values met after the bound was reached; when
    // moreOthersThanCounted, there were more than that.
    uint64_t otherCount() const { return m_otherCount; }
    bool moreOthersThanCounted() const { return m_moreOthers; }

  private:
    // Looked up once per sample, hence inline.
    // The slot of the value: where it is, or the empty slot where it would go.
    // Two NaN reals are one value here: a series of NaNs is tallied in one row.
    static bool sameNaN_i(const Data& listed, const Data& value);
    std::size_t probe_i(const Data& value, std::size_t hash) const {
        const std::size_t mask = m_slots.size() - 1;
        const uint32_t tag = tagOf_i(hash);
        for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
            const uint32_t word = m_slots[slot];
            if (word == 0) {
                return slot;
            }
            if ((static_cast<uint64_t>(word) >> m_positionBits) == tag &&
                (m_values[positionOf_i(word)] == value || sameNaN_i(m_values[positionOf_i(word)], value))) {
                return slot;
            }
        }
    }
    // The bits of the hash that a slot word keeps above the position.
    uint32_t tagOf_i(std::size_t hash) const {
        return m_positionBits < 32
                   ? static_cast<uint32_t>(static_cast<uint64_t>(hash) >> (32 + m_positionBits))
                   : 0;
    }
    uint32_t slotWord_i(std::size_t hash, uint32_t index) const {
        return static_cast<uint32_t>((static_cast<uint64_t>(tagOf_i(hash)) << m_positionBits) | (index + 1));
    }
    uint32_t positionOf_i(uint32_t word) const {
        return static_cast<uint32_t>(word & ((uint64_t{1} << m_positionBits) - 1)) - 1;
    }
    void grow_i();
    // Counts a value that found no room, once per distinct value (told apart by hash).
    void countOther_i(std::size_t hash);

    std::size_t m_bound;
    std::vector<Data> m_values;
    // Per slot: the value's position + 1 in the low m_positionBits bits, above them as many
    // upper bits of its hash as fit; 0 when empty.
    std::vector<uint32_t> m_slots;
    unsigned m_positionBits = 0;
    // The hashes of the others (0 stands for an empty slot, so a hash of 0 is kept as 1).
    std::vector<uint64_t> m_otherSlots;
    uint64_t m_otherCount = 0;
    bool m_moreOthers = false;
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
