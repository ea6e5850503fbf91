// Helpers for the tests of the session logs: event records built field by field, event
// files written record by record, and the records a buffer gives back.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "buffer/pv_buffer.h"
#include "os/trace_event.h"
#include "os/trace_file.h"

namespace pwr::test {

// One event: its header fields and user data.
struct Event {
    pwr::os::Guid provider;
    uint16_t id = 0;
    uint8_t opcode = 0;
    uint64_t timestamp = 0;
    uint16_t cpu = 0;
    std::vector<uint8_t> data;
};

// The record image of the event; its user data points into the event.
inline pwr::os::EventRecord recordOf(Event& event) {
    pwr::os::EventRecord record;
    record.eventHeader.size = pwr::os::kEventRecordSize;
    record.eventHeader.timeStamp = event.timestamp;
    record.eventHeader.providerId = event.provider;
    record.eventHeader.eventDescriptor.id = event.id;
    record.eventHeader.eventDescriptor.opcode = event.opcode;
    record.bufferContext.processorIndex = event.cpu;
    record.userDataLength = static_cast<uint16_t>(event.data.size());
    record.userData = event.data.empty() ? nullptr : event.data.data();
    return record;
}

inline void putU32(std::vector<uint8_t>& bytes, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

inline void putU16(std::vector<uint8_t>& bytes, uint16_t value) {
    bytes.push_back(static_cast<uint8_t>(value));
    bytes.push_back(static_cast<uint8_t>(value >> 8));
}

// One sample record of a batch.
struct Sample {
    uint8_t plugin;
    uint8_t metric;
    uint8_t msg;
    std::vector<uint32_t> words;
};

// The user data of a sample batch; count overrides the byte count when not ~0.
inline std::vector<uint8_t> sampleBatch(uint32_t high, uint32_t low, uint16_t cpu,
                                        const std::vector<Sample>& samples, uint32_t count = ~0u) {
    std::vector<uint8_t> body;
    for (const Sample& s : samples) {
        for (uint8_t byte : {s.plugin, uint8_t{0}, s.metric, uint8_t{0}, s.msg, uint8_t{0}}) {
            body.push_back(byte);
        }
        putU16(body, static_cast<uint16_t>(s.words.size()));
        for (uint32_t word : s.words) {
            putU32(body, word);
        }
    }
    std::vector<uint8_t> bytes;
    putU32(bytes, high);
    putU32(bytes, low);
    putU16(bytes, cpu);
    putU16(bytes, 0);
    putU32(bytes, count == ~0u ? static_cast<uint32_t>(body.size()) : count);
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

// Writes an event file of the events, in the order given; its header names the wall time its
// session began (0: none).
inline void writeEventFile(const std::string& path, std::vector<Event> events, uint64_t startTimeNs = 0) {
    pwr::os::TraceFileWriter writer;
    pwr::os::TraceFileInfo info;
    info.perfFrequency = 10000000;
    info.startTimeNs = startTimeNs;
    ASSERT_EQ(writer.create(path, info), 0u) << path;
    for (Event& event : events) {
        pwr::os::EventRecord record = recordOf(event);
        ASSERT_EQ(writer.appendRecord(record, event.data.data()), 0u);
    }
    ASSERT_EQ(writer.finish(0), 0u);
}

// A record as the buffer gave it back.
struct Drained {
    uint64_t tsc;
    uint16_t cpu;
    uint8_t plugin;
    uint8_t metric;
    uint8_t msg;
    std::vector<uint8_t> payload;
};

inline std::vector<Drained> drainAll(pwr::PVBuffer& buffer) {
    std::vector<Drained> out;
    buffer.reset();
    while (const pv_driver_msg* m = buffer.nextMessage()) {
        out.push_back({m->tsc, m->cpuidx, m->plugin_id, m->metric_id, m->msg_id,
                       std::vector<uint8_t>(m->payload, m->payload + m->payload_len)});
    }
    return out;
}

}  // namespace pwr::test
