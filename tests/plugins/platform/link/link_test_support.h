// Feeding the link plug-ins in tests: message metadata named as the configuration names its
// operations, metric metadata of (key, value) pairs, payloads of 32- or 64-bit words, the
// records and messages a set-up hands over, and sleeps as the metric engine records them.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/input_msg.h"
#include "framework/metadata.h"
#include "framework/plugin_environment.h"
#include "hw_operations/register_operations.h"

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

// Set-up results: the records and messages an initializeCollection call hands over.
template <class T>
void deleteAll(std::vector<T*>& objects) {
    for (T* object : objects) {
        delete object;
    }
    objects.clear();
}

inline const pwr::MetricMetadata* record(const std::vector<pwr::Metadata*>& metadata, int kind, std::size_t nth = 0) {
    for (const pwr::Metadata* m : metadata) {
        if (m->getType() == pwr::Metadata::METRIC_METADATA &&
            static_cast<const pwr::MetricMetadata*>(m)->getMetricID() == kind && nth-- == 0) {
            return static_cast<const pwr::MetricMetadata*>(m);
        }
    }
    return nullptr;
}

inline std::string valueOf(const pwr::MetricMetadata& record, const std::string& key) {
    for (const auto& [k, v] : record.getValues()) {
        if (k == key) {
            return v;
        }
    }
    return "<missing>";
}

inline std::vector<std::string> names(const std::vector<pwr::InputMsg*>& messages) {
    std::vector<std::string> out;
    for (const pwr::InputMsg* message : messages) {
        out.push_back(message->getName());
    }
    return out;
}

inline std::vector<uint64_t> addresses(const pwr::InputMsg& message) {
    std::vector<uint64_t> out;
    for (const pwr::Operation* operation : message.getOperations()) {
        out.push_back(static_cast<const MMIOOperation*>(operation)->getAddress());
    }
    return out;
}

template <class Word>
std::vector<uint8_t> wordPayload(const std::vector<Word>& words) {
    std::vector<uint8_t> bytes(words.size() * sizeof(Word));
    if (!words.empty()) {
        std::memcpy(bytes.data(), words.data(), bytes.size());
    }
    return bytes;
}

// A sleep from `begin` to the resume at `end`, recorded as the metric engine records it for the
// messages of `id` stamped at `times` (ascending): the first of them after `begin` carries it.
inline void recordSleep(PluginEnvironment& environment, const id_config_t& id, uint64_t begin, uint64_t end,
                        const std::vector<uint64_t>& times) {
    environment.addSystemStateEvent(begin, 4);
    environment.addSystemStateEvent(end, 1);
    for (const uint64_t t : times) {
        environment.checkAndRecordReset(id, t);
    }
}

// A word of a connected-standby reading that reads all ones is said in `text` once, under
// connected standby, and nothing is said under `feature`, whose samples did not read it.
inline ::testing::AssertionResult saidOnceUnderConnectedStandby(const std::string& text, const std::string& word,
                                                               const std::string& feature) {
    const std::string said = "ERROR: connected-standby: The " + word +
                             " reads all ones (no reading); the connected-standby moments that read so are analysed "
                             "without it";
    const std::size_t at = text.find(said);
    if (at == std::string::npos || text.find(said, at + 1) != std::string::npos) {
        return ::testing::AssertionFailure() << "not said once: " << said << "\n" << text;
    }
    if (text.find(feature + ":") != std::string::npos) {
        return ::testing::AssertionFailure() << "said under " << feature << ":\n" << text;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace pwr::test
