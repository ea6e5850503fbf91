// The DDR bandwidth plug-in: its collection set-up from the configuration's init values, and
// post-processing of 32-bit counter samples (three request counters, then DRAM reads and
// writes) on a 1 MHz timestamp clock, where a second is 1,000,000 ticks.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/metrics/metric_test_support.h"
#include "config/input_msg.h"
#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "framework/plugin_capability.h"
#include "hw_operations/hw_operation.h"
#include "plugins/core/big_core_bw.h"
#include "runtime/data_handle.h"
#include "runtime/entity_handle.h"
#include "runtime/writer_message.h"

namespace {

// Feeds made-up counter samples to the bandwidth plug-in and compares the tables and points it
// hands to a recording stream. A test calls begin(), which passes the metadata record and then
// opens the reports, sample() once per message in time order, and end(), which closes the data and
// finishes the reports. The samples hold running counts, so the results come from the differences
// between neighbouring messages.
constexpr uint64_t kSecond = 1000000;

// The record's payload points into bytes, so the two must stay together and bytes must not be
// resized once the pointer is set. A copy would still point at the original's bytes.
struct U32Message {
    pv_driver_msg record{};
    std::vector<uint8_t> bytes;
};

std::unique_ptr<U32Message> counterMessage(uint64_t tsc, const std::vector<uint32_t>& words) {
    auto message = std::make_unique<U32Message>();
    message->bytes.resize(words.size() * sizeof(uint32_t));
    if (!words.empty()) {
        std::memcpy(message->bytes.data(), words.data(), message->bytes.size());
    }
    message->record.tsc = tsc;
    message->record.plugin_id = 5;
    message->record.metric_id = 1;
    message->record.payload_len = static_cast<uint16_t>(message->bytes.size());
    // A message without words carries a null payload and length 0. Five words give a length of 20.
    message->record.payload = message->bytes.empty() ? nullptr : message->bytes.data();
    return message;
}

// The record collection writes for the demo configuration.
pwr::MetadataValues demoRecord() {
    // The two counts fit the entries: three requests plus DRAM reads and writes make five, the
    // number of words the test puts in each sample.
    return {{"IA-REQUESTS", "0x5048"},       {"GT-REQUESTS", "0x5050"},        {"IO-REQUESTS", "0x5054"},
            {"DRAM-READS-ACTUAL", "0x5040"}, {"DRAM-WRITES-ACTUAL", "0x5044"}, {"PW_MEM_BW_REQUESTS", "3"},
            {"PW_MEM_BW_COUNTERS", "5"}};
}

const char* kRequestsTitle = "DDR Bandwidth Requests by Component Summary: Average Rate and Total";
const char* kAccessTitle = "DDR Bandwidth by Access Type Summary: Average Rate and Total";

class DdrBwTest : public pwr::test::MetricTest {
  protected:
    void SetUp() override {
        MetricTest::SetUp();
        // Collection starts at the time of the test's first sample, 1 x kSecond.
        metadata.startTSC = kSecond;
        pwr::DataHandleProvider::initTopology(metadata);
        // The same id as in the messages and in the metadata record.
        plugin.setSID(5);
    }
    void TearDown() override {
        pwr::resetCPUEntityMap();
        MetricTest::TearDown();
    }

    int record(const pwr::MetadataValues& values) {
        pwr::MetricMetadata metadataRecord(5, 1);
        for (const auto& [key, value] : values) {
            metadataRecord.addValue(key, value);
        }
        // The record is a local, so the plug-in must have taken what it needs from it by the time
        // this returns.
        return plugin.processMetadata(&metadataRecord);
    }
    void begin(const pwr::MetadataValues& values = demoRecord()) {
        // The metadata goes in before the reports are opened, as it names the counters they show.
        ASSERT_EQ(record(values), 0);
        ASSERT_EQ(plugin.initReports(stream.stream(), metadata), 0);
    }
    int sample(uint64_t tsc, const std::vector<uint32_t>& words) {
        auto message = counterMessage(tsc, words);
        // The message is freed on return, so the plug-in cannot hold on to its payload between
        // samples.
        return plugin.process(metadata, &message->record);
    }
    int end() {
        // A null record marks the end of the data and has to come before the reports are finished.
        plugin.process(metadata, nullptr);
        return plugin.finalizeReports();
    }
    // Every element handed to the writers, "DDR/event=bytes@duration", in order.
    std::vector<std::string> elements() const {
        std::vector<std::string> out;
        for (const pwr::test::RecordedPoint& point : stream.points) {
            out.insert(out.end(), point.elements.begin(), point.elements.end());
        }
        return out;
    }
    std::vector<std::string> elementsOf(const std::string& event) const {
        std::vector<std::string> out;
        for (const std::string& element : elements()) {
            // The match is tied to the start and includes "=", so an event whose name merely
            // begins with the wanted one is left out.
            if (element.rfind("DDR/" + event + "=", 0) == 0) {
                out.push_back(element);
            }
        }
        return out;
    }

    std::string warnings() const { return logged() + environment->errors().text(); }

    BigCoreBW plugin;
};

TEST_F(DdrBwTest, RequestCountersAndDramCountersGiveBandwidthIn64ByteCounts) {
    begin();
    // Per second: requests 50 M, 10 M, 5 M; reads 45 M, writes 15 M.
    for (uint32_t s = 1; s <= 4; ++s) {
        // Counters start at 0 and reach at most 3 x 50,000,000 = 150,000,000, far below the 32-bit
        // limit, so no counter wraps.
        const uint32_t k = s - 1;
        ASSERT_EQ(
            sample(s * kSecond, {k * 50000000u, k * 10000000u, k * 5000000u, k * 45000000u, k * 15000000u}),
            0);
    }
    ASSERT_EQ(end(), 0);
    const std::string report = stream.render();
    const pwr::test::RecordedTable& requests = stream.table(kRequestsTitle);
    // 50,000,000 requests of 64 bytes are 3,200,000,000 bytes a second, shown as 3200.00 in units
    // of a million. Three seconds give the total of 9,600,000,000.
    EXPECT_EQ(requests.rows,
              (std::vector<std::vector<std::string>>{{"DDR", "IA-REQUESTS", "3200.00", "9600000000.00"},
                                                     {"DDR", "GT-REQUESTS", "640.00", "1920000000.00"},
                                                     {"DDR", "IO-REQUESTS", "320.00", "960000000.00"},
                                                     {"Total", "", "4160.00", "12480000000.00"}}))
        << report;
    // Reads are 45,000,000 x 64 = 2,880,000,000 bytes a second. This table has its own total,
    // 3840.00, which need not equal the 4160.00 of the requests.
    EXPECT_EQ(stream.table(kAccessTitle).rows,
              (std::vector<std::vector<std::string>>{{"DDR", "Read64", "2880.00", "8640000000.00"},
                                                     {"DDR", "Write64", "960.00", "2880000000.00"},
                                                     {"Total", "", "3840.00", "11520000000.00"}}))
        << report;
    // The note on requests comes with the container, before its tables.
    std::vector<std::string> notes;
    for (const pwr::MetricContainerInfoMessage& info : stream.infos) {
        if (info.getMetricContainerTag() == "BIGCORE-DDR-BW-REQUESTS-DELTA" &&
            info.getTextInfo() != nullptr) {
            info.getTextInfo()->getPreTableNotes(notes);
        }
    }
    // Exactly one note is expected, so a container announced twice with its note would fail here.
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes.front().rfind("Note: A partial request increments the request count.", 0), 0u)
        << notes.front();
    // The first message only seeds: three recorded samples, a second each.
    EXPECT_EQ(elementsOf("IA-REQUESTS"), (std::vector<std::string>(3, "DDR/IA-REQUESTS=3200000000@1000000")));
}

}  // namespace
