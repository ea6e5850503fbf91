#include "metrics/distinct_values.h"

#include <algorithm>
#include <bit>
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
    return static_cast<std::size_t>(spread(value + 0x9E3779B97F4A7C15ull * (seed + 1)));
}

uint64_t realBits(double value) {
    return std::bit_cast<uint64_t>(value == 0.0 ? 0.0 : value);  // -0.0 equals 0.0
}

}  // namespace

std::size_t DataHash::operator()(const Data& value) const {
    std::size_t seed =
        static_cast<std::size_t>(value.getType()) * 3 + (value.isSet() ? 1 : 0) + (value.isValid() ? 1 : 0);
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
        case DataType::HANDLE: {
            // A handle value holds the unique id; equal ids are equal values.
            const DataHandle* handle = nullptr;
            if (value.toHandle(handle) == 0 && handle != nullptr) {
                return mix(seed, reinterpret_cast<uintptr_t>(handle));
            }
            return seed;
        }
        case DataType::STRING: {
            thread_local std::string text;
            value.toString(text);
            return mix(seed, std::hash<std::string>()(text));
        }
        default:
            return seed;
    }
}

namespace {

constexpr std::size_t kFirstSlotCount = 16;

uint32_t tagOf(std::size_t hash) {
    return static_cast<uint32_t>(static_cast<uint64_t>(hash) >> 32);
}

}  // namespace

std::size_t DistinctValues::probe_i(const Data& value, uint32_t tag, std::size_t hash) const {
    const std::size_t mask = m_slots.size() - 1;
    for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
        const uint64_t word = m_slots[slot];
        if (word == 0) {
            return slot;
        }
        if (static_cast<uint32_t>(word >> 32) == tag && m_values[static_cast<uint32_t>(word) - 1] == value) {
            return slot;
        }
    }
}

void DistinctValues::grow_i() {
    std::vector<uint64_t> slots(m_slots.empty() ? kFirstSlotCount : m_slots.size() * 2, 0);
    m_slots.swap(slots);
    const std::size_t mask = m_slots.size() - 1;
    for (uint32_t index = 0; index < m_values.size(); ++index) {
        const std::size_t hash = DataHash()(m_values[index]);
        std::size_t slot = hash & mask;
        while (m_slots[slot] != 0) {
            slot = (slot + 1) & mask;
        }
        m_slots[slot] = (static_cast<uint64_t>(tagOf(hash)) << 32) | (index + 1);
    }
}

uint32_t DistinctValues::find(const Data& value) const {
    if (m_slots.empty()) {
        return kNotListed;
    }
    const std::size_t hash = DataHash()(value);
    const uint64_t word = m_slots[probe_i(value, tagOf(hash), hash)];
    return word != 0 ? static_cast<uint32_t>(word) - 1 : kNotListed;
}

uint32_t DistinctValues::findOrAdd(const Data& value, std::size_t& room) {
    if (m_slots.empty()) {
        grow_i();
    }
    const std::size_t hash = DataHash()(value);
    const uint32_t tag = tagOf(hash);
    std::size_t slot = probe_i(value, tag, hash);
    if (m_slots[slot] != 0) {
        return static_cast<uint32_t>(m_slots[slot]) - 1;
    }
    if (room == 0) {
        return kNotListed;
    }
    --room;
    // At most half the slots are used, so that probes stay short.
    if ((m_values.size() + 1) * 2 > m_slots.size()) {
        grow_i();
        slot = probe_i(value, tag, hash);
    }
    const auto index = static_cast<uint32_t>(m_values.size());
    m_values.push_back(value);
    m_slots[slot] = (static_cast<uint64_t>(tag) << 32) | (index + 1);
    return index;
}

std::vector<ListedValue> listValues(const DistinctValues* seen, const std::vector<Data>& finiteSet) {
    static const std::vector<Data> kNone;
    const std::vector<Data>& values = seen != nullptr ? seen->values() : kNone;
    std::vector<ListedValue> list;
    list.reserve(values.size() + finiteSet.size());
    if (finiteSet.empty()) {
        for (uint32_t i = 0; i < values.size(); ++i) {
            list.push_back({&values[i], i});
        }
        std::stable_sort(list.begin(), list.end(),
                         [](const ListedValue& a, const ListedValue& b) { return *a.value < *b.value; });
        return list;
    }
    for (const Data& value : finiteSet) {
        list.push_back({&value, seen != nullptr ? seen->find(value) : DistinctValues::kNotListed});
    }
    for (uint32_t i = 0; i < values.size(); ++i) {
        if (std::find(finiteSet.begin(), finiteSet.end(), values[i]) == finiteSet.end()) {
            list.push_back({&values[i], i});
        }
    }
    return list;
}

}  // namespace pwr
