// The connectivity block plug-in: the device check at set-up, the component names, the
// residencies from wrapping counters across sleeps and counters not read, the LTR reports, and
// the samples and metadata it refuses.
#include "plugins/platform/link/cnv.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/metrics/metric_test_support.h"
#include "plugins/driver_message.h"
#include "plugins/platform/link/link_test_support.h"

namespace {

using pwr::test::driverMessage;
using pwr::test::operationsMessage;
using pwr::test::valuesRecord;
using pwr::test::wordPayload;
using Row = std::vector<std::string>;

constexpr int kSid = 3;
constexpr const char* kActiveTable =
    "Connectivity (CNV) Components Active State Summary: Residency (Percentage and Time)";

class CnvTest : public pwr::test::MetricTest {
  protected:
    void SetUp() override {
        MetricTest::SetUp();
        stream.recordStaticTables = true;
        plugin.setSID(kSid);
        plugin.beginRun(pwr::RunPhase::kPostProcessing);
    }

    // cnv-active over WIFI and BT with a 16-bit mask and one counter unit a tick.
    void setUpActive(const char* scale = "1") {
        ASSERT_EQ(plugin.processMetadata(operationsMessage(kSid, 0, 0, {"CNV-ACT_WIFI_MMIO", "CNV-ACT_BT_MMIO"}).get()),
                  0);
        ASSERT_EQ(plugin.processMetadata(valuesRecord(kSid, 0, {{"CNV-ACT_SCALE_CALC-SCALE", scale}}).get()), 0);
        ASSERT_EQ(plugin.processMetadata(valuesRecord(kSid, 0, {{"CNV-ACT_SCALE_CALC-MASK", "0xFFFF"}}).get()), 0);
        ASSERT_EQ(plugin.initReports(nullptr, metadata), 0);
    }
    void setUpLtr() {
        ASSERT_EQ(plugin.processMetadata(operationsMessage(kSid, 1, 1, {"CNV-LTR_WIFI_MMIO", "CNV-LTR_BT_MMIO"}).get()),
                  0);
        ASSERT_EQ(plugin.initReports(nullptr, metadata), 0);
    }
    int active(uint64_t tsc, std::vector<uint64_t> counters) {
        auto message = driverMessage(tsc, {kSid, 0, 0, 0}, wordPayload(counters));
        return plugin.process(metadata, &message->record);
    }
    int ltr(uint64_t tsc, std::vector<uint32_t> words) {
        auto message = driverMessage(tsc, {kSid, 1, 1, 0}, wordPayload(words));
        return plugin.process(metadata, &message->record);
    }
    std::vector<std::string> activeElements() { return stream.elementsStartingWith(""); }

    CNV plugin;
};

TEST_F(CnvTest, TheDeviceCheckPassesTheValuesOnAsMetadata) {
    const struct {
        const char* feature;
        const char* value;
        int result;
        std::size_t records;  // metadata records made
        const char* error;
    } cases[] = {
        {"cnv-active", "0x9af01ab2", 0, 2, nullptr},
        {"cnv-ltr", "0x9af01ab2", 0, 2, nullptr},
        {"cnv-active", "0xFFFF", 1, 1,
         "ERROR: CNV component is not present in this system. Unable to collect CNV-ACTIVE metric.\n"},
        {"cnv-ltr", "0", 1, 1, "ERROR: CNV component is not present in this system. Unable to collect CNV-LTR metric.\n"},
        // An absent function reads all ones.
        {"cnv-active", "0xFFFFFFFF", 1, 1,
         "ERROR: CNV component is not present in this system. Unable to collect CNV-ACTIVE metric.\n"},
    };
    for (const auto& c : cases) {
        environment->errors().clear();
        const std::string prefix = std::string(c.feature) == "cnv-active" ? "CNV-ACT" : "CNV-LTR";
        const pwr::OptionPairs options = {{prefix + "_SCALE_CALC-SCALE", "0.032768"},
                                          {prefix + "_CNV-DEV-ID_PCI", c.value},
                                          {prefix + "_SCALE_CALC-MASK", "0xFFFF"}};
        std::vector<pwr::InputMsg*> messages;
        std::vector<pwr::Metadata*> records;
        EXPECT_EQ(plugin.initializeCollection(messages, records, c.feature, options, metadata), c.result) << c.value;
        EXPECT_TRUE(messages.empty());
        EXPECT_EQ(records.size(), c.records + (c.result == 0 ? 1 : 0)) << c.value;
        for (pwr::Metadata* record : records) {
            EXPECT_EQ(static_cast<pwr::MetricMetadata*>(record)->getMetricID(), prefix == "CNV-ACT" ? 0 : 1);
            delete record;
        }
        if (c.error != nullptr) {
            EXPECT_NE(environment->errors().text().find(c.error), std::string::npos) << environment->errors().text();
        }
    }
    std::vector<pwr::InputMsg*> messages;
    std::vector<pwr::Metadata*> records;
    // A device id that gave no reading (the set-up read of an absent function) leaves no pair:
    // no device either.
    environment->errors().clear();
    EXPECT_EQ(plugin.initializeCollection(messages, records, "cnv-ltr", {{"CNV-LTR_SCALE_CALC-MASK", "0xFFFF"}},
                                          metadata),
              1);
    EXPECT_NE(environment->errors().text().find(
                  "ERROR: CNV component is not present in this system. Unable to collect CNV-LTR metric.\n"),
              std::string::npos);
    for (pwr::Metadata* record : records) {
        delete record;
    }
    records.clear();
    EXPECT_EQ(plugin.initializeCollection(messages, records, "cnv-other", {}, metadata), 1);
    EXPECT_NE(logged().find("WARNING: Got unknown switch(cnv-other) for CNV metric plugin."), std::string::npos);
}

// The first sample only records; the next passes its interval; a counter from mask - 1 to 1
// has counted 3.
TEST_F(CnvTest, ResidenciesFromWrappingCounters) {
    setUpActive();
    EXPECT_EQ(active(1000, {0xFFFE, 10}), 0);
    EXPECT_EQ(active(2000, {1, 110}), 0);
    EXPECT_EQ(active(3000, {11, 310}), 0);
    ASSERT_EQ(plugin.finalizeReports(), 0);
    EXPECT_EQ(activeElements(), (std::vector<std::string>{"WIFI/Active=3@1000", "BT/Active=100@1000",
                                                          "WIFI/Active=10@1000", "BT/Active=200@1000"}));
}

TEST_F(CnvTest, AResidencyLongerThanItsIntervalIsCutToIt) {
    setUpActive("0.5");  // two ticks per count at the 1 MHz clock
    EXPECT_EQ(active(1000, {0, 0}), 0);
    EXPECT_EQ(active(2000, {600, 100}), 0);
    ASSERT_EQ(plugin.finalizeReports(), 0);
    EXPECT_EQ(activeElements(), (std::vector<std::string>{"WIFI/Active=1000@1000", "BT/Active=200@1000"}));
    EXPECT_NE(logged().find("WARNING: Residency of CNV = 1200 TSC ticks, but actual sample duration = 1000 TSC ticks."),
              std::string::npos);
}

// A sleep the engine recorded (from 1500 to 2500): the counters read asleep and after the
// resume (which began again) are only new baselines, so that no activity spans the sleep; the
// container shows the time across it as Unknown.
TEST_F(CnvTest, ASleepIsOnlyANewBaseline) {
    pwr::test::recordSleep(environment->env(), {kSid, 0, 0}, 1500, 2500, {1000, 1400, 2000, 3000, 4000});
    setUpActive();
    EXPECT_EQ(active(1000, {0, 0}), 0);
    EXPECT_EQ(active(1400, {100, 100}), 0);
    EXPECT_EQ(active(2000, {500, 500}), 0);  // asleep
    EXPECT_EQ(active(3000, {5, 5}), 0);      // after the resume
    EXPECT_EQ(active(4000, {105, 205}), 0);
    ASSERT_EQ(plugin.finalizeReports(), 0);
    EXPECT_EQ(activeElements(), (std::vector<std::string>{"WIFI/Active=100@400", "BT/Active=100@400",
                                                          "WIFI/Active=100@1000", "BT/Active=200@1000"}));
    EXPECT_EQ(logged().find("Residency of CNV"), std::string::npos) << logged();
    const auto& table = stream.table(kActiveTable);
    EXPECT_EQ(table.cell("Unknown", "WIFI Residency (msec)"), "1.60");
    EXPECT_EQ(table.cell("Active", "WIFI Residency (msec)"), "0.20");
}

// A counter that reads all ones is no reading: its component has no interval ending at that
// sample, the next counter read is only a new baseline (the time from the last reading to it
// is Unknown), and the loss is said once. The other component keeps every interval.
TEST_F(CnvTest, ACounterThatReadsAllOnesIsNoReading) {
    constexpr uint64_t kUnread = ~uint64_t{0};
    setUpActive();
    EXPECT_EQ(active(1000, {0, 0}), 0);
    EXPECT_EQ(active(2000, {100, 100}), 0);
    EXPECT_EQ(active(3000, {kUnread, 200}), 0);
    EXPECT_EQ(active(4000, {0x7000, 300}), 0);  // WIFI's new baseline
    EXPECT_EQ(active(5000, {0x7050, 400}), 0);
    EXPECT_EQ(active(6000, {kUnread, 500}), 0);
    ASSERT_EQ(plugin.finalizeReports(), 0);
    EXPECT_EQ(stream.elementsStartingWith("WIFI"),
              (std::vector<std::string>{"WIFI/Active=100@1000", "WIFI/Active=80@1000"}));
    EXPECT_EQ(stream.elementsStartingWith("BT").size(), 5u);
    // From 2000 to the baseline at 4000, and from 5000 to the last sample.
    const auto& table = stream.table(kActiveTable);
    EXPECT_EQ(table.cell("Unknown", "WIFI Residency (msec)"), "3.00");
    EXPECT_EQ(table.cell("Unknown", "BT Residency (msec)"), "0.00");
    EXPECT_EQ(environment->errors().text(),
              "ERROR: cnv-active: The activity counter of WIFI reads all ones (no reading); the samples that "
              "read so are left out of the report\n");
}

TEST_F(CnvTest, OperationNamesWithoutAComponentAreSkipped) {
    EXPECT_EQ(cnvComponentName("CNV-ACT_WIFI_MMIO"), "WIFI");
    EXPECT_EQ(cnvComponentName("CNV-ACT_BT"), "BT");
    EXPECT_EQ(cnvComponentName("CNVACT"), "");
    EXPECT_EQ(plugin.processMetadata(operationsMessage(kSid, 1, 1, {"LONE", "CNV-LTR_BT_MMIO"}).get()), 1);
    EXPECT_NE(logged().find("has no component name"), std::string::npos);
    ASSERT_EQ(plugin.initReports(nullptr, metadata), 0);
    EXPECT_EQ(ltr(1000, {0x88018802, 0x8C01}), 0);  // BT at position 1
    ASSERT_EQ(plugin.finalizeReports(), 0);
    EXPECT_EQ(stream.table("CNV LTR Snoop Summary - Sampled: Min/Max").rows, (std::vector<Row>{{"BT", "32768", "32768"}}));
    EXPECT_EQ(plugin.processMetadata(valuesRecord(kSid, 7, {}).get()), 1);
    EXPECT_EQ(plugin.processMetadata(operationsMessage(kSid, 7, 1, {}).get()), 1);
    EXPECT_EQ(plugin.processMetadata(nullptr), 1);
}

// Two operations naming one component: the component is read from the later position.
TEST_F(CnvTest, ARepeatedComponentIsReadFromItsLastPosition) {
    ASSERT_EQ(plugin.processMetadata(
                  operationsMessage(kSid, 1, 1, {"CNV-LTR_WIFI_MMIO", "CNV-LTR_WIFI_AGAIN", "CNV-LTR_BT_MMIO"}).get()),
              0);
    ASSERT_EQ(plugin.initReports(nullptr, metadata), 0);
    EXPECT_EQ(ltr(1000, {0x8C01, 0x8802, 0}), 0);
    ASSERT_EQ(plugin.finalizeReports(), 0);
    EXPECT_EQ(stream.table("CNV LTR Snoop Summary - Sampled: Min/Max").rows,
              (std::vector<Row>{{"BT", "No LTR", "No LTR"}, {"WIFI", "2048", "2048"}}));
}

TEST_F(CnvTest, LatencyReports) {
    setUpLtr();
    EXPECT_EQ(ltr(1000, {0x88018802, 0}), 0);
    EXPECT_EQ(ltr(2000, {0x88018802, 0}), 0);
    EXPECT_EQ(ltr(3000, {0x88018802, 0}), 0);
    ASSERT_EQ(plugin.finalizeReports(), 0);
    EXPECT_EQ(stream.table("CNV LTR Snoop Summary - Sampled: Min/Max").header,
              (Row{"Component Name", "Min LTR(ns)", "Max LTR(ns)"}));
    EXPECT_EQ(stream.table("CNV LTR Snoop Summary - Sampled: Min/Max").rows,
              (std::vector<Row>{{"BT", "No LTR", "No LTR"}, {"WIFI", "2048", "2048"}}));
    EXPECT_EQ(stream.table("CNV LTR No-Snoop Summary - Sampled: Min/Max").rows,
              (std::vector<Row>{{"BT", "No LTR", "No LTR"}, {"WIFI", "1024", "1024"}}));
    const auto& histogram = stream.table("CNV LTR Snoop Summary - Sampled: Histogram");
    EXPECT_EQ(histogram.cell("WIFI", "<=60us(%)"), "100.00");
    EXPECT_EQ(histogram.cell("BT", "No Req(%)"), "100.00");
}

// An LTR register that reads all ones gives no extreme, said once.
TEST_F(CnvTest, AnLtrRegisterThatReadsAllOnesIsSaidOnce) {
    setUpLtr();
    EXPECT_EQ(ltr(1000, {0x88018802, 0xFFFFFFFF}), 0);
    EXPECT_EQ(ltr(2000, {0x88018802, 0xFFFFFFFF}), 0);
    ASSERT_EQ(plugin.finalizeReports(), 0);
    EXPECT_EQ(stream.table("CNV LTR Snoop Summary - Sampled: Min/Max").cell("WIFI", "Min LTR(ns)"), "2048");
    EXPECT_EQ(stream.table("CNV LTR Snoop Summary - Sampled: Min/Max").cell("BT", "Min LTR(ns)"), "Unknown");
    EXPECT_EQ(environment->errors().text(),
              "ERROR: cnv-ltr: The LTR register BT reads all ones (no reading); its samples that read so are "
              "left out\n");
}

// A sleep the engine recorded (from 1500 to 2500): the sample taken asleep gives no extreme,
// the one after the resume is only a new baseline, and the histograms show the time across the
// sleep as Unknown.
TEST_F(CnvTest, ASleepIsUnknownLatencyTime) {
    pwr::test::recordSleep(environment->env(), {kSid, 1, 1}, 1500, 2500, {1000, 2000, 3000, 4000});
    setUpLtr();
    EXPECT_EQ(ltr(1000, {0x88018802, 0x8C01}), 0);
    EXPECT_EQ(ltr(2000, {0x8C01, 0x8C01}), 0);  // asleep
    EXPECT_EQ(ltr(3000, {0x8801, 0x8C01}), 0);  // after the resume
    EXPECT_EQ(ltr(4000, {0x88018802, 0x8C01}), 0);
    ASSERT_EQ(plugin.finalizeReports(), 0);
    EXPECT_EQ(stream.table("CNV LTR Snoop Summary - Sampled: Min/Max").rows,
              (std::vector<Row>{{"BT", "32768", "32768"}, {"WIFI", "1024", "2048"}}));
    const std::vector<std::string> values = stream.elementsStartingWith("WIFI");
    EXPECT_EQ(values.size(), 4u);  // the first and last samples, two types
    const auto& histogram = stream.table("CNV LTR Snoop Summary - Sampled: Histogram");
    EXPECT_EQ(histogram.cell("WIFI", "<=60us(%)"), "50.00");
    EXPECT_EQ(histogram.cell("WIFI", "Unknown(%)"), "50.00");
}

}  // namespace
