/*
 * Decodes packed byte replies by copying fields out at a moving offset, with no state kept between
 * calls. The table and list readers return values. The splitter instead hands the buffer pointers
 * into the caller's bytes and reports the leftover tail. Readers of the aggregator list take the
 * count first and then index below it. Failures differ: the name table stops at its first bad
 * record, while a split carries on past a record that the buffer could not keep.
 */
#include "plugins/core/collection/driver_replies.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "buffer/pv_buffer.h"
#include "framework/driver_interface.h"
#include "plugins/core/core_log_tags.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"
#include "runtime/run_losses.h"

namespace {

constexpr std::size_t kNameIdHeaderSize = 4;
constexpr std::size_t kNameIdRecordHeaderSize = 6;
constexpr uint16_t kCollectorKind = 2;
constexpr std::size_t kAggregatorCountSize = 4;

// Copied instead of dereferenced because a field can sit at an odd address: a first name of 5
// bytes puts the next record at 4 + 6 + 5 = 15.
uint16_t read16(const uint8_t* at) {
    uint16_t value;
    std::memcpy(&value, at, sizeof(value));
    return value;
}

// Serves the log line only. A payload shorter than eight bytes leaves the rest of the value zero,
// and a longer one shows just its first eight bytes.
uint64_t readPayloadWord(const uint8_t* payload, uint16_t length) {
    uint64_t value = 0;
    std::memcpy(&value, payload, length < sizeof(value) ? length : sizeof(value));
    return value;
}

}  // namespace

int parseNameIdReply(const uint8_t* reply, std::size_t size, std::map<std::string, uint16_t>& collectors) {
    if (size < kNameIdHeaderSize) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kKernelCollectorLogTag,
                   "WARNING: name id reply of %zu bytes holds no record count!\n", size);
        return -1;
    }
    const uint16_t count = read16(reply);
    std::size_t at = kNameIdHeaderSize;
    for (uint16_t i = 0; i < count; ++i) {
        // The offset never passes size, so these subtractions cannot wrap. The first test must
        // hold before the length at offset 4 is read. With size 20 and the offset at 4, 16 bytes
        // are left, so a name of up to 10 bytes is accepted.
        if (size - at < kNameIdRecordHeaderSize || size - at - kNameIdRecordHeaderSize < read16(reply + at + 4)) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kKernelCollectorLogTag,
                       "WARNING: name id record %u of %u runs past the end of the reply!\n", i + 1u,
                       static_cast<unsigned>(count));
            return -1;
        }
        const uint16_t id = read16(reply + at);
        const uint16_t kind = read16(reply + at + 2);
        const uint16_t length = read16(reply + at + 4);
        if (kind != kCollectorKind) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kKernelCollectorLogTag,
                       "WARNING: incompatible name id type %d received, MUST be %d!\n", kind, kCollectorKind);
            return -1;
        }
        const char* name = reinterpret_cast<const char*>(reply + at + kNameIdRecordHeaderSize);
        // Stops at the NUL or at the record's length, so a name without a terminator stays inside
        // its record. "power" stored with its NUL has length 6 and gives a 5-character key, yet
        // the offset still moves by all 6 bytes.
        const std::string text(name, strnlen(name, length));
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kKernelCollectorLogTag, "DEBUG: %d NAME-ID mapping: [%d] ==> %s (%u, %u)\n",
                   kCollectorKind, id, text.c_str(), static_cast<unsigned>(text.size()), length);
        collectors[text] = id;
        at += kNameIdRecordHeaderSize + length;
    }
    return 0;
}

uint32_t countAggregatorRecords(const uint8_t* list, std::size_t size) {
    if (size < kAggregatorCountSize) {
        return 0;
    }
    uint32_t count;
    std::memcpy(&count, list, sizeof(count));
    // Whole records only: 50 bytes give (50 - 4) / 22 = 2, and the last two bytes are ignored.
    const std::size_t room = (size - kAggregatorCountSize) / sizeof(_pv_aggregator_info);
    if (count > room) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kKernelCollectorLogTag,
                   "WARNING: the driver lists %u telemetry aggregators but reported %zu; reading %zu!\n", count,
                   room, room);
        return static_cast<uint32_t>(room);
    }
    return count;
}

_pv_aggregator_info aggregatorRecord(const uint8_t* list, uint32_t index) {
    _pv_aggregator_info info;
    // No bound is checked here. Index 2 starts at 4 + 2 * 22 = 48.
    std::memcpy(&info, list + kAggregatorCountSize + std::size_t{index} * sizeof(info), sizeof(info));
    return info;
}

namespace {

// The records of one split that the buffer could not keep, said once when the split ends.
struct UnkeptRecords {
    uint64_t count = 0;
    int errnum = 0;
    void note(int error) {
        ++count;
        errnum = error;
    }
    // Runs on each return of the split, also when it stops at an incomplete tail. The cause quotes
    // the last error noted, as note() overwrites the earlier ones.
    ~UnkeptRecords() {
        if (count == 0) {
            return;
        }
        const std::string cause = std::to_string(count) +
                                  " records of the collection driver could not be kept in memory or on disk (" +
                                  pwr::pw_strerrorText(errnum) + ")";
        PW_ERROR("ERROR: %s\n", cause.c_str());
        pwr::noteRunLoss(cause);
    }
};

}  // namespace

std::size_t splitDriverMessages(const uint8_t* data, std::size_t size, pwr::PVBuffer& buffer) {
    UnkeptRecords unkept;
    // One decision for the whole split: the per-record lines cost nothing when off.
    const bool info = pwr::isLogEnabled(PW_LOG_LEVEL_INFO, kKernelCollectorLogTag);
    std::size_t at = 0;
    while (at < size) {
        const std::size_t left = size - at;
        if (left < pwr::kDriverMsgHeaderSize) {
            return left;
        }
        pv_driver_msg_wire header;
        std::memcpy(&header, data + at, sizeof(header));
        if (info) {
            pwr::logFormatted(PW_LOG_LEVEL_INFO, "INFO: msg TSC = %llu, cpuidx = %d\n",
                              static_cast<unsigned long long>(header.tsc), header.cpuidx);
            pwr::logFormatted(PW_LOG_LEVEL_INFO, "INFO: HEADER = %zu, bytesLeft = %zu, payload_len = %u\n",
                              pwr::kDriverMsgHeaderSize, left, header.payload_len);
        }
        // At least a header is left here, so the subtraction cannot wrap. The returned tail counts
        // from the header's start: 7 bytes present of a 10-byte payload give the header size plus
        // 7.
        if (left - pwr::kDriverMsgHeaderSize < header.payload_len) {
            return left;
        }
        if (info) {
            const uint8_t* payload = data + at + pwr::kDriverMsgHeaderSize;
            pwr::logFormatted(PW_LOG_LEVEL_INFO, "INFO: tsc = %llu, cpuidx = %d, payload = %llu\n",
                              static_cast<unsigned long long>(header.tsc), header.cpuidx,
                              static_cast<unsigned long long>(readPayloadWord(payload, header.payload_len)));
            pwr::logFormatted(PW_LOG_LEVEL_INFO, "INFO: pluginid = %d, metricid = %d, msgId = %d\n",
                              header.plugin_id, header.metric_id, header.msg_id);
        }
        // A record dropped by the buffer (1) has its warning; one it could not keep is lost.
        if (buffer.put_msg(reinterpret_cast<const pv_driver_msg_wire*>(data + at), header.cpuidx) < 0) {
            // errno is read right after the failed call, before another call can change it. The
            // loop then goes on, so one failure does not cost the records behind it.
            unkept.note(errno);
        }
        at += pwr::kDriverMsgHeaderSize + header.payload_len;
    }
    return 0;
}
