// Driver messages for feeding metric plug-ins in tests: a record that owns its payload, held
// in storage of exactly its size so that the sanitizers see any read past its end.
#pragma once
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "framework/driver_interface.h"

namespace pwr::test {

struct DriverMessage {
    pv_driver_msg record{};
    std::vector<uint8_t> bytes;
};

// Where a message comes from: its plug-in, metric and message ids and the CPU that produced it.
struct MessageOrigin {
    uint8_t pluginId = 0;
    uint8_t metricId = 0;
    uint8_t msgId = 0;
    uint16_t cpu = 0;
};

inline std::unique_ptr<DriverMessage> driverMessage(uint64_t tsc, const MessageOrigin& origin,
                                                    std::vector<uint8_t> bytes) {
    auto message = std::make_unique<DriverMessage>();
    message->bytes = std::move(bytes);
    message->bytes.shrink_to_fit();
    message->record.tsc = tsc;
    message->record.cpuidx = origin.cpu;
    message->record.plugin_id = origin.pluginId;
    message->record.metric_id = origin.metricId;
    message->record.msg_id = origin.msgId;
    message->record.payload_len = static_cast<uint16_t>(message->bytes.size());
    message->record.payload = message->bytes.empty() ? nullptr : message->bytes.data();
    return message;
}

// The low `size` bytes of a value, little-endian.
inline std::vector<uint8_t> littleEndian(uint64_t value, std::size_t size = sizeof(uint64_t)) {
    std::vector<uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(i < sizeof(value) ? value >> (8 * i) : 0);
    }
    return bytes;
}

// Values laid out one after the other, little-endian, each as wide as its type.
template <typename Word>
std::vector<uint8_t> wordBytes(const std::vector<Word>& words) {
    std::vector<uint8_t> bytes(words.size() * sizeof(Word));
    if (!words.empty()) {
        std::memcpy(bytes.data(), words.data(), bytes.size());
    }
    return bytes;
}

}  // namespace pwr::test
