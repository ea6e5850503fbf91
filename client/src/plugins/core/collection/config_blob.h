// The collector configuration that the kernel-driver collector sends to the collection
// driver: one record per input message, after a 4-byte head. Packed, little-endian.
//
// Per-message record:
//    0 u64 tracepoint ID mask      8 u64 notifier ID mask      16 i16 CPU selector (0xFFFE all)
//   18 u16 plug-in id             20 u16 metric id             22 u16 message id
//   24 u16 N descriptors          26 u8 trigger mask           27 u16 sampling interval (ms)
//   29 N x 58-byte I/O descriptors
// The trace driver's record adds, after the descriptors, u32 S (4 + the bytes of the names)
// and one NUL-terminated short name per operation.
//
// Blob: u16 record count, u16 polling interval in ms (low-overhead mode: 0.9 times it, at
// least 1, with bit 15 set), then the records. A blob without records is empty. The
// continuous form puts the u32 per-tick size in front.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "plugins/core/collection/io_descriptor.h"

// What one input message becomes.
struct MessageRecord {
    uint64_t tracepointMask = 0;
    uint64_t notifierMask = 0;
    int16_t cpuMask = -1;
    uint16_t pluginId = 0;
    uint16_t metricId = 0;
    uint16_t msgId = 0;
    std::string name;
    uint8_t triggerMask = 0;
    uint16_t samplingInterval = 0;
    std::vector<IODescriptor> descriptors;
    std::vector<std::string> operationNames;
    // Not sent: the period of the message's end checkpoint (0: none; see end_checkpoint.h).
    uint32_t endCheckpointMs = 0;
    // Not sent: the feature the message collects for.
    std::string featureName;
};

struct MessageListEntry {
    std::string fullName;
    MessageRecord record;
};

inline constexpr std::size_t kMessageRecordHeaderSize = 29;
inline constexpr std::size_t kConfigBlobHeaderSize = 4;
inline constexpr uint8_t kTracepointTrigger = 0x08;
inline constexpr uint8_t kAllTriggers = 0xFF;

// 1 when the record has none of the filter's triggers (nothing built); else 0 with the wire
// record in out (the trace form with its name block when forTraceDriver).
int buildMessageRecord(const MessageRecord& record, uint8_t triggerFilter, bool forTraceDriver,
                       std::vector<uint8_t>& out);

// The second word of the blob's head.
uint16_t blobSamplingInterval(uint16_t pollingIntervalMs, bool lowOverheadMode);

// Appends a record to the blob, creating the head with the first one.
void appendBlobRecord(std::vector<uint8_t>& blob, const std::vector<uint8_t>& record, uint16_t pollingIntervalMs,
                      bool lowOverheadMode);

// The record bytes the driver produces per continuous tick: per record, 15 plus the sizes of
// its read descriptors (times the CPU count for every-CPU records), times the samples per
// tick, quantum / polling interval, counted as at least one.
uint64_t perTickBytes(const std::vector<uint8_t>& blob, uint32_t pollingIntervalMs, uint32_t quantumMs,
                      uint64_t cpuCount);

// The second "_" token of an operation name ("TP_CS-IR_1" gives "CS-IR"), or "".
std::string shortOperationName(const std::string& name);
