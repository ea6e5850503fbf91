// Feeding the CNV and LPSS plug-ins in tests: message metadata named as the configuration names
// its operations, metric metadata of (key, value) pairs, and payloads of 32- or 64-bit words.
#pragma once
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/metadata.h"

namespace pwr::test {

inline std::unique_ptr<pwr::MsgMetadata> operationsMessage(int sid, int metricId, int msgId,
                                                          const std::vector<std::string>& names) {
    auto message = std::make_unique<pwr::MsgMetadata>(sid, metricId, msgId);
    for (const std::string& name : names) {
        message->addMetaValue(new pwr::OperationMetadata(name, "MMIO", 4));
    }
    return message;
}

inline std::unique_ptr<pwr::MetricMetadata> valuesRecord(int sid, int metricId,
                                                         const std::vector<std::pair<std::string, std::string>>& values) {
    auto record = std::make_unique<pwr::MetricMetadata>(sid, metricId);
    for (const auto& [key, value] : values) {
        record->addValue(key, value);
    }
    return record;
}

template <class Word>
std::vector<uint8_t> wordPayload(const std::vector<Word>& words) {
    std::vector<uint8_t> bytes(words.size() * sizeof(Word));
    if (!words.empty()) {
        std::memcpy(bytes.data(), words.data(), bytes.size());
    }
    return bytes;
}

}  // namespace pwr::test
