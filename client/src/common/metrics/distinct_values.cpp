#include "metrics/distinct_values.h"

#include <functional>
#include <string>

#include "runtime/logging.h"

namespace pwr {

namespace {

std::size_t mix(std::size_t seed, std::size_t value) {
    return seed ^ (value + 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2));
}

std::size_t hashReal(double value) {
    return std::hash<double>()(value == 0.0 ? 0.0 : value);
}

}  // namespace

std::size_t DataHash::operator()(const Data& value) const {
    std::size_t seed = static_cast<std::size_t>(value.getType()) * 3 + (value.isSet() ? 1 : 0) +
                       (value.isValid() ? 1 : 0);
    if (!value.isSet() || !value.isValid()) {
        return seed;
    }
    switch (value.getType()) {
        case DataType::INT: {
            int64_t number = 0;
            value.toInt(number);
            return mix(seed, std::hash<int64_t>()(number));
        }
        case DataType::UINT: {
            uint64_t number = 0;
            value.toUInt(number);
            return mix(seed, std::hash<uint64_t>()(number));
        }
        case DataType::REAL: {
            double number = 0.0;
            value.toReal(number);
            return mix(seed, hashReal(number));
        }
        case DataType::INT_RANGE: {
            Data::IntRange range{0, 0};
            value.toIntRange(range);
            return mix(mix(seed, std::hash<int64_t>()(range.first)), std::hash<int64_t>()(range.second));
        }
        case DataType::UINT_RANGE: {
            Data::UIntRange range{0, 0};
            value.toUIntRange(range);
            return mix(mix(seed, std::hash<uint64_t>()(range.first)), std::hash<uint64_t>()(range.second));
        }
        case DataType::REAL_RANGE: {
            Data::RealRange range{0.0, 0.0};
            value.toRealRange(range);
            return mix(mix(seed, hashReal(range.first)), hashReal(range.second));
        }
        case DataType::HANDLE: {
            // A handle value holds the unique id; equal ids are equal values.
            const DataHandle* handle = nullptr;
            if (value.toHandle(handle) == 0 && handle != nullptr) {
                return mix(seed, std::hash<const void*>()(handle));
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

uint32_t DistinctValues::find(const Data& value) const {
    const auto found = m_index.find(value);
    return found != m_index.end() ? found->second : kNotListed;
}

uint32_t DistinctValues::findOrAdd(const Data& value, std::size_t& room) {
    const auto found = m_index.find(value);
    if (found != m_index.end()) {
        return found->second;
    }
    if (room == 0) {
        return kNotListed;
    }
    --room;
    const auto index = static_cast<uint32_t>(m_values.size());
    m_values.push_back(value);
    m_index.emplace(value, index);
    return index;
}

}  // namespace pwr
