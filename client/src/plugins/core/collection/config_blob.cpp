/*
 * Packs messages into the byte records given to the collecting driver and works out how much data
 * they produce. buildMessageRecord lays out one message as a fixed header, its descriptors and
 * optionally a block of names. appendBlobRecord strings such records together behind a header with
 * their count and the sampling interval, and perTickBytes walks that blob again to add up sizes.
 * Writer and walker share the same byte offsets, so a layout change must be made in both.
 */
#include "plugins/core/collection/config_blob.h"

#include <cstring>

#include "framework/driver_interface.h"
#include "plugins/core/core_log_tags.h"
#include "runtime/logging.h"
#include "runtime/tokenizer.h"

namespace {

// memcpy is used because the records are packed, with a 16-bit field at offset 27 for example.
// There is no bounds check, so the vector must already reach offset + sizeof(value).
template <typename T>
void put(std::vector<uint8_t>& bytes, std::size_t offset, T value) {
    std::memcpy(bytes.data() + offset, &value, sizeof(value));
}

template <typename T>
T get(const std::vector<uint8_t>& bytes, std::size_t offset) {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(value));
    return value;
}

constexpr uint16_t kLowOverheadFlag = 0x8000;
constexpr uint16_t kEveryCpu = 0xFFFE;

}  // namespace

std::string shortOperationName(const std::string& name) {
    const pwr::Tokenizer tokens(name, "_");
    const auto& all = tokens.get_all_tokens();
    // A name with fewer than two tokens gives an empty text, which still takes one byte, its NUL,
    // in the name block.
    return all.size() >= 2 ? all[1] : std::string();
}

int buildMessageRecord(const MessageRecord& record, uint8_t triggerFilter, bool forTraceDriver,
                       std::vector<uint8_t>& out) {
    // A result of 1 means that none of the message's triggers is wanted, and `out` is left as it
    // was: mask 0x05 with filter 0x02 has no common bit.
    if ((record.triggerMask & triggerFilter) == 0) {
        return 1;
    }
    std::vector<std::string> shortNames;
    uint32_t nameBlock = 0;
    if (forTraceDriver) {
        // The block's size includes its own 4-byte size field: the names "read" and "write" give 4
        // + 5 + 6 = 15.
        nameBlock = sizeof(uint32_t);
        for (const std::string& name : record.operationNames) {
            shortNames.push_back(shortOperationName(name));
            nameBlock += static_cast<uint32_t>(shortNames.back().size() + 1);
        }
    }
    const std::size_t count = record.descriptors.size();
    const std::size_t descriptorBytes = count * IODescriptor::kSize;
    // This drops any former content and sets the final size at once, which the put calls below
    // rely on.
    out.assign(kMessageRecordHeaderSize + descriptorBytes + nameBlock, 0);
    put<uint64_t>(out, 0, record.tracepointMask);
    put<uint64_t>(out, 8, record.notifierMask);
    put<int16_t>(out, 16, record.cpuMask);
    put<uint16_t>(out, 18, record.pluginId);
    put<uint16_t>(out, 20, record.metricId);
    put<uint16_t>(out, 22, record.msgId);
    put<uint16_t>(out, 24, static_cast<uint16_t>(count));
    put<uint8_t>(out, 26, record.triggerMask);
    put<uint16_t>(out, 27, record.samplingInterval);
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kKernelCollectorLogTag, "INFO: set sampling interval = %u\n",
               static_cast<unsigned>(record.samplingInterval));
    for (std::size_t i = 0; i < count; ++i) {
        std::memcpy(out.data() + kMessageRecordHeaderSize + i * IODescriptor::kSize, record.descriptors[i].bytes,
                    IODescriptor::kSize);
    }
    if (forTraceDriver) {
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kKernelCollectorLogTag, "DEBUG: CS-IR MSG[%s] has %d descriptors (namesize=%u)\n",
                   record.name.c_str(), static_cast<int>(count), nameBlock);
        std::size_t at = kMessageRecordHeaderSize + descriptorBytes;
        put<uint32_t>(out, at, nameBlock);
        at += sizeof(uint32_t);
        for (const std::string& name : shortNames) {
            // size() + 1 also copies the NUL, matching the size counted above.
            std::memcpy(out.data() + at, name.c_str(), name.size() + 1);
            at += name.size() + 1;
            PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kKernelCollectorLogTag, "DEBUG: \t\t CS-IR MSG = %s\n", name.c_str());
        }
    }
    return 0;
}

uint16_t blobSamplingInterval(uint16_t pollingIntervalMs, bool lowOverheadMode) {
    if (!lowOverheadMode) {
        return pollingIntervalMs;
    }
    // Low overhead mode shortens the interval to nine tenths, cuts off the fraction and marks it
    // in the top bit: 15 gives 13.5, then 13, stored as 0x800D.
    float scaled = static_cast<float>(pollingIntervalMs) * 0.9f;
    // An interval of 1 would scale to 0.9 and be cut to 0; 1.01 keeps it at 1. An interval of 0
    // stays 0 and carries only the flag.
    if (pollingIntervalMs != 0 && scaled < 1.0f) {
        scaled = 1.01f;
    }
    return static_cast<uint16_t>(static_cast<uint16_t>(scaled) | kLowOverheadFlag);
}

void appendBlobRecord(std::vector<uint8_t>& blob, const std::vector<uint8_t>& record, uint16_t pollingIntervalMs,
                      bool lowOverheadMode) {
    // The first record creates the header, so the interval and mode passed with later records have
    // no effect.
    if (blob.empty()) {
        blob.assign(kConfigBlobHeaderSize, 0);
        put<uint16_t>(blob, 2, blobSamplingInterval(pollingIntervalMs, lowOverheadMode));
    }
    blob.insert(blob.end(), record.begin(), record.end());
    // The count is in the first two bytes and is raised after the record is in place.
    put<uint16_t>(blob, 0, static_cast<uint16_t>(get<uint16_t>(blob, 0) + 1));
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kKernelCollectorLogTag, "INFO: Added to NON-LEGACY!\n");
}

uint64_t perTickBytes(const std::vector<uint8_t>& blob, uint32_t pollingIntervalMs, uint32_t quantumMs,
                      uint64_t cpuCount) {
    // A quantum shorter than the polling interval, or no polling interval, still takes one
    // sample per tick: a read buffer sized for none could never hold a record.
    uint64_t samplesPerTick = pollingIntervalMs != 0 ? quantumMs / pollingIntervalMs : 1;
    // Whole samples only: 1000 ms with polling every 300 ms gives 3, and 50 ms with polling every
    // 100 ms gives 0, which becomes 1.
    if (samplesPerTick == 0) {
        samplesPerTick = 1;
    }
    const uint16_t records = blob.size() >= kConfigBlobHeaderSize ? get<uint16_t>(blob, 0) : 0;
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kKernelCollectorLogTag, "INFO: there are %u infos!\n", static_cast<unsigned>(records));
    uint64_t total = 0;
    std::size_t at = kConfigBlobHeaderSize;
    for (uint16_t i = 0; i < records && blob.size() - at >= kMessageRecordHeaderSize; ++i) {
        // The walk steps over the header and this many descriptors, so the blob must hold records
        // built without the trace driver's name block.
        const uint16_t count = get<uint16_t>(blob, at + 24);
        uint64_t bytes = pwr::kDriverMsgHeaderSize;
        for (uint16_t d = 0; d < count; ++d) {
            const std::size_t descriptor = at + kMessageRecordHeaderSize + std::size_t{d} * IODescriptor::kSize;
            if (descriptor + IODescriptor::kSize > blob.size()) {
                break;
            }
            // Only descriptors with access value 0 add their size; others add nothing.
            if (get<uint16_t>(blob, descriptor + IODescriptor::kAccessOffset) == 0) {
                bytes += get<uint16_t>(blob, descriptor + IODescriptor::kSizeOffset);
            }
        }
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kKernelCollectorLogTag, "INFO: per info without mask = %zu\n",
                   static_cast<std::size_t>(bytes));
        // The mask was written as a signed number, so -2 reads back as 0xFFFE. Such a message
        // yields one copy per CPU: 100 bytes on 8 CPUs count as 800.
        if (get<uint16_t>(blob, at + 16) == kEveryCpu) {
            bytes *= cpuCount;
        }
        total += bytes;
        at += kMessageRecordHeaderSize + std::size_t{count} * IODescriptor::kSize;
        // Stopping here keeps `at` within the blob, so the unsigned subtraction in the loop
        // condition cannot wrap.
        if (at > blob.size()) {
            break;
        }
    }
    total *= samplesPerTick;
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kKernelCollectorLogTag, "INFO: total cont size = %zu\n",
               static_cast<std::size_t>(total));
    return total;
}
