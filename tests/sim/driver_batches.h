// The sample batches that the simulated collection driver writes as events of its provider,
// read back from a session's event file with their layout checked on the way.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "os/guid.h"
#include "os/trace_file.h"
#include "sim/sim_driver_support.h"

namespace pwr::test {

// Reading a session file back keeps only the events of this provider and decodes each one into a
// batch with the samples it carries. Malformed bytes become test failures rather than exceptions,
// so the caller still gets whatever could be decoded while its test fails. The session has to be
// stopped before its file is read.
inline const os::Guid kCollectionDriverProvider = {
    0xe4383c64, 0x17ab, 0x455d, {0x81, 0x26, 0x63, 0xa0, 0xd2, 0x8e, 0x9f, 0xa3}};

struct DriverSample {
    uint8_t pluginId, metricId, msgId;
    std::vector<uint32_t> words;
};

struct DriverBatch {
    uint16_t eventId;
    uint64_t time;
    uint16_t cpu;
    std::vector<DriverSample> samples;
};

// The driver's batches in a session's file, in file order.
inline std::vector<DriverBatch> driverBatchesIn(const std::string& file) {
    std::vector<DriverBatch> batches;
    os::TraceFileReader reader;
    EXPECT_EQ(reader.open(file), 0u) << reader.detail();
    os::EventRecord record;
    while (reader.next(record)) {
        if (!(record.eventHeader.providerId == kCollectionDriverProvider)) {
            continue;
        }
        const auto* data = static_cast<const uint8_t*>(record.userData);
        if (record.userDataLength < 16) {
            ADD_FAILURE() << "a batch of " << record.userDataLength << " bytes";
            continue;
        }
        DriverBatch batch;
        batch.eventId = record.eventHeader.eventDescriptor.id;
        // The high half of the time comes first: dwords 1 and 2 give 0x100000002.
        batch.time = uint64_t{getAt<uint32_t>(data, 0)} << 32 | getAt<uint32_t>(data, 4);
        batch.cpu = getAt<uint16_t>(data, 8);
        EXPECT_EQ(getAt<uint16_t>(data, 10), 0u);
        const uint32_t bytes = getAt<uint32_t>(data, 12);
        // The stored size leaves out the 16 header bytes, so an event of 40 bytes must say 24.
        if (bytes + 16 != record.userDataLength) {
            ADD_FAILURE() << bytes << " bytes of samples in a batch of " << record.userDataLength;
            continue;
        }
        EXPECT_LE(batch.time, record.eventHeader.timeStamp) << "stamped when sampled, before it is written";
        for (uint32_t at = 16; at < 16 + bytes;) {
            // The first test must come first: it proves the sample's 8-byte header is there before
            // the word count at offset 6 is read. With 20 bytes left, a count of 3 fits and 4 does
            // not. After a failure the samples already decoded stay in the batch.
            if (16 + bytes - at < 8 || 16 + bytes - at - 8 < 4u * getAt<uint16_t>(data, at + 6)) {
                ADD_FAILURE() << "a sample runs past its batch";
                break;
            }
            DriverSample s{data[at], data[at + 2], data[at + 4], {}};
            EXPECT_EQ(data[at + 1] | data[at + 3] | data[at + 5], 0);
            const uint16_t n = getAt<uint16_t>(data, at + 6);
            for (uint16_t i = 0; i < n; ++i) {
                s.words.push_back(getAt<uint32_t>(data, at + 8 + 4 * i));
            }
            batch.samples.push_back(s);
            // A sample without words still advances by 8, so the loop ends.
            at += 8 + 4 * n;
        }
        batches.push_back(batch);
    }
    EXPECT_EQ(reader.status(), 0u) << reader.detail();
    return batches;
}

}  // namespace pwr::test
