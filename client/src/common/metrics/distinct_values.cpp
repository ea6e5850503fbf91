/*
 * Collects distinct values in the order they are first met and finds them again through a hash
 * table with linear probing. The values lie in m_values, while m_slots only refers to their
 * positions, so the table can be rebuilt from the values at any time. Once m_bound values are
 * listed, findOrAdd stores no more of them and countOther_i counts the rest by hash alone, up to a
 * limit. listValues finally puts the listed values in order for output, together with any finite
 * set of expected values.
 */
#include "metrics/distinct_values.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <string>

#include "runtime/logging.h"

namespace pwr {

namespace {

// Spreads the bits of a word over the whole hash (the finaliser of splitmix64).
uint64_t spread(uint64_t value) {
    value ^= value >> 30;
    value *= 0xBF58476D1CE4E5B9ull;
    value ^= value >> 27;
    value *= 0x94D049BB133111EBull;
    return value ^ (value >> 31);
}

std::size_t mix(std::size_t seed, uint64_t value) {
    // The seed takes part in the input, so chained calls depend on order: a range hashes its first
    // bound and uses the result as the seed for its second. The + 1 keeps the constant in play for
    // a seed of 0.
    return static_cast<std::size_t>(spread(value + 0x9E3779B97F4A7C15ull * (seed + 1)));
}

uint64_t realBits(double value) {
    if (std::isnan(value)) {
        return 0x7FF8000000000000ull;  // every NaN is one value
    }
    return std::bit_cast<uint64_t>(value == 0.0 ? 0.0 : value);  // -0.0 equals 0.0
}

// The hash of DataHash, which the lookups below call directly.
std::size_t hashOf(const Data& value) {
    // The two flags add 0 to 2, so the factor 3 keeps the types apart: a type numbered 2 gives 6,
    // 7 or 8.
    std::size_t seed =
        static_cast<std::size_t>(value.getType()) * 3 + (value.isSet() ? 1 : 0) + (value.isValid() ? 1 : 0);
    // Without a usable value there is nothing to read, so type and flags alone make the hash.
    if (!value.isSet() || !value.isValid()) {
        return seed;
    }
    switch (value.getType()) {
        case DataType::INT: {
            int64_t number = 0;
            value.toInt(number);
            return mix(seed, static_cast<uint64_t>(number));
        }
        case DataType::UINT: {
            uint64_t number = 0;
            value.toUInt(number);
            return mix(seed, number);
        }
        case DataType::REAL: {
            double number = 0.0;
            value.toReal(number);
            return mix(seed, realBits(number));
        }
        case DataType::INT_RANGE: {
            Data::IntRange range{0, 0};
            value.toIntRange(range);
            return mix(mix(seed, static_cast<uint64_t>(range.first)), static_cast<uint64_t>(range.second));
        }
        case DataType::UINT_RANGE: {
            Data::UIntRange range{0, 0};
            value.toUIntRange(range);
            return mix(mix(seed, range.first), range.second);
        }
        case DataType::REAL_RANGE: {
            Data::RealRange range{0.0, 0.0};
            value.toRealRange(range);
            return mix(mix(seed, realBits(range.first)), realBits(range.second));
        }
        case DataType::HANDLE:
            // A handle value holds the unique id, and equal ids are equal values: the id
            // is hashed as it stands, without looking its handle up.
            return mix(seed, DataHash::handleId_i(value));
        case DataType::STRING:
            // Hashed where it lies: a text is looked up once per sample that changes it.
            return mix(seed, std::hash<std::string>()(DataHash::text_i(value)));
        default:
            return seed;
    }
}

}  // namespace

bool DistinctValues::sameNaN_i(const Data& listed, const Data& value) {
    double a = 0.0;
    double b = 0.0;
    // NaN never compares equal to itself, so it needs a test of its own. It agrees with realBits,
    // which hashes every NaN alike.
    return listed.getType() == DataType::REAL && value.getType() == DataType::REAL && listed.toReal(a) == 0 &&
           value.toReal(b) == 0 && std::isnan(a) && std::isnan(b);
}

std::size_t DataHash::operator()(const Data& value) const {
    return hashOf(value);
}

namespace {

constexpr std::size_t kFirstSlotCount = 16;

// Puts the word into the first empty slot from `slot` on; the table has one.
template <class Word>
void placeWord(std::vector<Word>& slots, std::size_t slot, Word word) {
    // The mask works because the sizes are powers of two, starting at 16 and doubling. With 16
    // slots it is 15, and a search that finds slot 15 taken goes on at slot 0. Since 0 marks an
    // empty slot, the word placed must not be 0.
    const std::size_t mask = slots.size() - 1;
    for (slot &= mask; slots[slot] != 0; slot = (slot + 1) & mask) {
    }
    slots[slot] = word;
}

}  // namespace

void DistinctValues::grow_i() {
    std::vector<uint32_t> slots(m_slots.empty() ? kFirstSlotCount : m_slots.size() * 2, 0);
    m_slots.swap(slots);
    // At most half the slots are used: a position + 1 fits in as many bits as index a slot.
    m_positionBits = static_cast<unsigned>(std::countr_zero(m_slots.size()));
    // The words are made anew from the values, not moved over, because both the slots and
    // m_positionBits changed with the size.
    for (uint32_t index = 0; index < m_values.size(); ++index) {
        const std::size_t hash = hashOf(m_values[index]);
        placeWord(m_slots, hash, slotWord_i(hash, index));
    }
}

uint32_t DistinctValues::find(const Data& value) const {
    // Nothing was added yet, so there is no slot to probe.
    if (m_slots.empty()) {
        return kNotListed;
    }
    const uint32_t word = m_slots[probe_i(value, hashOf(value))];
    return word != 0 ? positionOf_i(word) : kNotListed;
}

uint32_t DistinctValues::findOrAdd(const Data& value) {
    if (m_slots.empty()) {
        grow_i();
    }
    const std::size_t hash = hashOf(value);
    std::size_t slot = probe_i(value, hash);
    if (m_slots[slot] != 0) {
        return positionOf_i(m_slots[slot]);
    }
    // Tested only after the lookup, so values already listed are still found when the list is
    // full, and before the growth, so a full list does not enlarge the table.
    if (m_values.size() >= m_bound) {
        countOther_i(hash);
        return kNotListed;
    }
    // At most half the slots are used, so that probes stay short.
    if ((m_values.size() + 1) * 2 > m_slots.size()) {
        // The ninth value makes (8 + 1) * 2 = 18 exceed 16 slots, and the table goes to 32. The
        // slot found earlier belongs to the old table, hence the second probe.
        grow_i();
        slot = probe_i(value, hash);
    }
    // Positions run from 0 without gaps in the order of first meeting, and growth does not change
    // them.
    const auto index = static_cast<uint32_t>(m_values.size());
    m_values.push_back(value);
    m_slots[slot] = slotWord_i(hash, index);
    return index;
}

// Only hashes are kept here, so different values with the same hash count as one.
void DistinctValues::countOther_i(std::size_t hash) {
    if (m_moreOthers) {
        return;
    }
    // A hash of 0 is stored as 1, as 0 marks an empty slot.
    const uint64_t word = hash != 0 ? static_cast<uint64_t>(hash) : 1;
    if (m_otherSlots.empty()) {
        m_otherSlots.assign(kFirstSlotCount, 0);
    }
    const std::size_t mask = m_otherSlots.size() - 1;
    std::size_t slot = word & mask;
    for (; m_otherSlots[slot] != 0; slot = (slot + 1) & mask) {
        if (m_otherSlots[slot] == word) {
            return;
        }
    }
    // Reached only by a hash not counted yet. From then on m_otherCount stays at the limit,
    // m_moreOthers says that there were more, and later calls return at once.
    if (m_otherCount == kMaxOthersCounted) {
        m_moreOthers = true;
        m_otherSlots = std::vector<uint64_t>();  // no longer needed
        return;
    }
    ++m_otherCount;
    m_otherSlots[slot] = word;
    // Growing after the insertion is enough, as at most half the slots were used before it: the
    // ninth hash takes 16 slots to 32.
    if (m_otherCount * 2 > m_otherSlots.size()) {
        std::vector<uint64_t> slots(m_otherSlots.size() * 2, 0);
        for (const uint64_t kept : m_otherSlots) {
            if (kept != 0) {
                placeWord(slots, kept, kept);
            }
        }
        m_otherSlots.swap(slots);
    }
}

// The entries point into seen and finiteSet, so both must outlive the list and stay unchanged
// while it is used.
std::vector<ListedValue> listValues(const DistinctValues* seen, const std::vector<Data>& finiteSet) {
    static const std::vector<Data> kNone;
    const std::vector<Data>& values = seen != nullptr ? seen->values() : kNone;
    std::vector<ListedValue> list;
    list.reserve(values.size() + finiteSet.size());
    if (finiteSet.empty()) {
        for (uint32_t i = 0; i < values.size(); ++i) {
            // The position is stored beside the value because sorting separates the two orders: 5,
            // 2, 9 as met become 2, 5, 9 with positions 1, 0, 2.
            list.push_back({&values[i], i});
        }
        std::stable_sort(list.begin(), list.end(),
                         [](const ListedValue& a, const ListedValue& b) { return *a.value < *b.value; });
        return list;
    }
    for (const Data& value : finiteSet) {
        // The finite set keeps its own order and is listed in full; members that were not met
        // carry kNotListed.
        list.push_back({&value, seen != nullptr ? seen->find(value) : DistinctValues::kNotListed});
    }
    for (uint32_t i = 0; i < values.size(); ++i) {
        // Met values outside the set follow in the order they were met. With the set 1, 2, 3 and
        // the met values 3, 7, the list is 1, 2, 3, 7, where 3 has position 0 and 7 has position
        // 1.
        if (std::find(finiteSet.begin(), finiteSet.end(), values[i]) == finiteSet.end()) {
            list.push_back({&values[i], i});
        }
    }
    return list;
}

}  // namespace pwr
