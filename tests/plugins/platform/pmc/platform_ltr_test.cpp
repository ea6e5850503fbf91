// Platform LTR, post-processing through the plug-in: counter positions and ignore bits from
// the metadata, component and aggregate registers decoded per sample, resets, and the
// Ignore/Min/Max tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/metrics/metric_test_support.h"
#include "plugins/driver_message.h"
#include "plugins/platform/link/link_test_support.h"
#include "plugins/platform/pmc/platform_ltr.h"

namespace {

using pwr::test::driverMessage;
using pwr::test::operationsMessage;
using pwr::test::valuesRecord;
using pwr::test::wordPayload;
using Row = std::vector<std::string>;

constexpr int kSid = 5;
constexpr int kMetric = 11;
constexpr const char* kSnoopTable = "Platform LTR Snoop Summary - Sampled: Ignore/Min/Max";
constexpr const char* kNoSnoopTable = "Platform LTR No-Snoop Summary - Sampled: Ignore/Min/Max";

class PlatformLtrTest : public pwr::test::MetricTest {
  protected:
    void SetUp() override {
        MetricTest::SetUp();
        stream.recordStaticTables = true;
        plugin.setSID(kSid);
        plugin.beginRun(pwr::RunPhase::kPostProcessing);
    }
    // The counters in the order of the sample's words (operation names "P_<counter>_").
    void setUp(const std::vector<std::string>& counters, const pwr::MetadataValues& values = {}) {
        std::vector<std::string> names;
        for (const std::string& counter : counters) {
            names.push_back("P_" + counter + "_");
        }
        ASSERT_EQ(plugin.processMetadata(operationsMessage(kSid, kMetric, 0, names).get()), 0);
        if (!values.empty()) {
            ASSERT_EQ(plugin.processMetadata(valuesRecord(kSid, kMetric, values).get()), 0);
        }
        ASSERT_EQ(plugin.initReports(nullptr, metadata), 0);
    }
    int sample(uint64_t tsc, const std::vector<uint32_t>& words, int reason = -1) {
        if (reason >= 0) {
            EXPECT_EQ(plugin.reset(static_cast<Plugin::ResetReason>(reason), tsc, metadata), 0);
        }
        auto message = driverMessage(tsc, {kSid, kMetric, 0, 0}, wordPayload(words));
        return plugin.process(metadata, &message->record);
    }
    const PlatformLTRInstance& worker() const { return *plugin.featureInstance(kMetric); }

    PlatformLTR plugin;
};

// One sample per case; the rows of both tables. CUR-PLT and CPPM-MISC-CFG come at positions
// 1 and 0.
TEST_F(PlatformLtrTest, RegistersDecode) {
    struct Case {
        const char* name;
        std::vector<std::string> counters;
        std::vector<uint32_t> words;
        std::vector<Row> snoop, noSnoop;
    };
    const Case cases[] = {
        {"a component without no-snoop requirement", {"XHCI"}, {0x00008000},
         {{"XHCI", "   ", "0", "0"}}, {{"XHCI", "   ", "No LTR", "No LTR"}}},
        {"both halves scale 3, value 5", {"XHCI"}, {0x8C058C05},
         {{"XHCI", "   ", "163840", "163840"}}, {{"XHCI", "   ", "163840", "163840"}}},
        {"scale 6 gives 0; scale 2 value 100", {"XHCI"}, {0x88649800},
         {{"XHCI", "   ", "0", "0"}}, {{"XHCI", "   ", "102400", "102400"}}},
        {"an aggregate 0x401", {"CUR-PLT"}, {0x00000401},
         {{"CUR-PLT Fast Snp", "", "2000", "2000"}, {"CUR-PLT Slow Snp", "", "0", "0"}},
         {{"CUR-PLT", "", "0", "0"}}},
        {"codes 511, 510, 3 with CPPM-MISC-CFG 0x3E800", {"CPPM-MISC-CFG", "CUR-PLT"},
         {0x3E800, (3u << 18) | (511u << 9) | 510u},
         {{"CUR-PLT Fast Snp", "", "1000", "1000"}, {"CUR-PLT Slow Snp", "", "1018000", "1018000"}},
         {{"CUR-PLT", "", "4000", "4000"}}},
        // A register reading all ones is no reading, and so is code 511 whose CPPM-MISC-CFG
        // reads all ones; the codes read are recorded.
        {"CUR-PLT reading all ones", {"CPPM-MISC-CFG", "CUR-PLT"}, {0x3E800, 0xFFFFFFFFu},
         {{"CUR-PLT Fast Snp", "", "Unknown", "Unknown"}, {"CUR-PLT Slow Snp", "", "Unknown", "Unknown"}},
         {{"CUR-PLT", "", "Unknown", "Unknown"}}},
        {"code 511 with CPPM-MISC-CFG reading all ones", {"CPPM-MISC-CFG", "CUR-PLT"},
         {0xFFFFFFFFu, (3u << 18) | (511u << 9) | 510u},
         {{"CUR-PLT Fast Snp", "", "Unknown", "Unknown"}, {"CUR-PLT Slow Snp", "", "1018000", "1018000"}},
         {{"CUR-PLT", "", "4000", "4000"}}},
        // Never recorded, its extremes are unknown: not "No LTR" and 0 ns.
        {"code 511 without CPPM-MISC-CFG is not recorded", {"CUR-PLT"}, {(3u << 18) | (511u << 9) | 510u},
         {{"CUR-PLT Fast Snp", "", "Unknown", "Unknown"}, {"CUR-PLT Slow Snp", "", "1018000", "1018000"}},
         {{"CUR-PLT", "", "4000", "4000"}}},
    };
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        stream.clear();
        setUp(c.counters);
        EXPECT_EQ(sample(1000, c.words), 0) << c.name;
        EXPECT_EQ(sample(2000, c.words), 0) << c.name;
        EXPECT_EQ(plugin.finalizeReports(), 0) << c.name;
        EXPECT_EQ(stream.table(kSnoopTable).rows, c.snoop) << c.name;
        EXPECT_EQ(stream.table(kNoSnoopTable).rows, c.noSnoop) << c.name;
    }
    // The last case: one warning for the run.
    const std::string text = logged();
    EXPECT_NE(text.find("CUR-PLT holds code 511 but no CPPM-MISC-CFG is sampled (first at TSC 1000)"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("holds code 511", text.find("holds code 511") + 1), std::string::npos);
}

TEST_F(PlatformLtrTest, IgnoreBits) {
    setUp({"SATA", "SATA1", "GBE"}, {{"P_SATA0_IGNORE-BIT", "3"},
                                     {"P_GBE-A_IGNORE-BIT", "0"},
                                     {"P_GBE-B_IGNORE-BIT", "1"},
                                     {"P_X_IGNORE-BIT", "3"},
                                     {"P_X_IGNORE-BIT", "5"},
                                     {"P_X_IGNORE-BIT", "40"},
                                     {"LONE-IGNORE-BIT", "1"},
                                     {"P_LTR-IGNORE-REGISTER_", "8"}});
    EXPECT_EQ(worker().ignoreRegister(), 8u);
    EXPECT_EQ(worker().getIgnoreText("SATA"), "Yes");
    EXPECT_EQ(worker().getIgnoreText("SATA1"), "   ");  // SATA0 does not contain SATA1
    EXPECT_EQ(worker().getIgnoreText("GBE"), "No ");   // GBE-A, bit 0, comes first
    EXPECT_EQ(worker().ignoreBits().at("X"), 5);       // the later bit; 40 is skipped
    EXPECT_EQ(worker().ignoreBits().count("LONE-IGNORE-BIT"), 0u);
    EXPECT_NE(logged().find("P_X_IGNORE-BIT=40 names no block or lies outside the 32-bit ignore register"),
              std::string::npos);
    EXPECT_NE(logged().find("LONE-IGNORE-BIT=1 names no block"), std::string::npos);
    EXPECT_EQ(sample(1000, {0x8802, 0x8802, 0x8802}), 0);
    ASSERT_EQ(plugin.finalizeReports(), 0);
    EXPECT_EQ(stream.table(kSnoopTable).rows, (std::vector<Row>{{"GBE", "No ", "2048", "2048"},
                                                                 {"SATA", "Yes", "2048", "2048"},
                                                                 {"SATA1", "   ", "2048", "2048"}}));
}

// Without the ignore register's value (its read failed at collection) no bit can be told.
TEST_F(PlatformLtrTest, WithoutTheIgnoreRegisterEveryIgnoreCellIsBlank) {
    setUp({"SATA"}, {{"P_SATA_IGNORE-BIT", "3"}});
    EXPECT_EQ(worker().getIgnoreText("SATA"), "   ");
}

// An ignore register of all ones would ignore every block: it was not read (at collection a
// read that fails is kept so). A component with an ignore bit shows "Unknown", said once; one
// without a bit stays blank, and the latencies are read as always.
TEST_F(PlatformLtrTest, AnIgnoreRegisterOfAllOnesIsNoReading) {
    setUp({"SATA", "XHCI", "GBE"},
          {{"P_SATA_IGNORE-BIT", "3"}, {"P_XHCI_IGNORE-BIT", "2"}, {"P_LTR-IGNORE-REGISTER_", "4294967295"}});
    EXPECT_EQ(worker().getIgnoreText("SATA"), "Unknown");
    EXPECT_EQ(worker().getIgnoreText("GBE"), "   ");
    EXPECT_EQ(sample(1000, {0x8802, 0x8802, 0x8802}), 0);
    ASSERT_EQ(plugin.finalizeReports(), 0);
    EXPECT_EQ(stream.table(kSnoopTable).rows, (std::vector<Row>{{"GBE", "   ", "2048", "2048"},
                                                                {"SATA", "Unknown", "2048", "2048"},
                                                                {"XHCI", "Unknown", "2048", "2048"}}));
    EXPECT_EQ(environment->errors().text(),
              "ERROR: pch-platform-ltr: The LTR ignore register reads all ones (no reading); the Ignore "
              "column shows Unknown\n");
}

TEST_F(PlatformLtrTest, PositionsFollowTheOperationNames) {
    ASSERT_EQ(plugin.processMetadata(operationsMessage(kSid, kMetric, 0, {"PMC_B", "PMC_a", "LONE"}).get()), 0);
    EXPECT_EQ(worker().counterPositions(), (std::map<std::string, uint32_t>{{"B", 0}, {"a", 1}}));
    EXPECT_NE(logged().find("operation LONE names no counter"), std::string::npos);
}

// Reason 0 records "Unknown" and keeps the extremes; reasons 1 and 2 record nothing. A counter
// beyond the payload is skipped with one warning.
TEST_F(PlatformLtrTest, ResetsAndShortSamples) {
    setUp({"AGGREGATE-SUBSYSTEM", "SATA"});
    EXPECT_EQ(sample(1000, {0x401, 0x88028802}, 0), 0);
    EXPECT_EQ(sample(2000, {0x801, 0x90019001}, 1), 0);
    EXPECT_EQ(sample(3000, {0x601}), 0);
    EXPECT_EQ(sample(4000, {0x601}), 0);
    ASSERT_EQ(plugin.finalizeReports(), 0);
    const std::vector<std::string> values = stream.elementsStartingWith("");
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(values.front().rfind("AGGREGATE-SUBSYSTEM Fast Snp/-=Unknown@", 0), 0u) << values.front();
    EXPECT_EQ(stream.table(kSnoopTable).rows, (std::vector<Row>{{"AGGREGATE-SUBSYSTEM Fast Snp", "", "2000", "4000"},
                                                                 {"AGGREGATE-SUBSYSTEM Slow Snp", "", "0", "0"},
                                                                 {"SATA", "   ", "2048", "2048"}}));
    const std::string text = logged();
    EXPECT_NE(text.find("the samples lack counter SATA (first at TSC 3000)"), std::string::npos) << text;
    EXPECT_EQ(text.find("the samples lack counter", text.find("the samples lack counter") + 1), std::string::npos);
}

TEST_F(PlatformLtrTest, NoDataNoTables) {
    setUp({"SATA"});
    EXPECT_EQ(plugin.finalizeReports(), 0);
    EXPECT_TRUE(stream.titles().empty());
}

// Payloads shorter than the counters' positions: the missing counters are skipped with a
// warning (a component never reported shows "Unknown"), the others recorded, and nothing is
// read beyond the payload. Without any value there is no table.
TEST_F(PlatformLtrTest, OddPayloads) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::vector<Row> snoop;
    };
    const Case cases[] = {
        {"empty", {}, {}},
        {"shorter than a word", {0x02, 0x88}, {}},
        {"one word and a half", {0x02, 0x88, 0x00, 0x00, 0x02, 0x88},
         {{"SATA", "   ", "2048", "2048"}, {"XHCI", "   ", "Unknown", "Unknown"}}},
        {"more words than counters", {0x02, 0x88, 0, 0, 0x02, 0x88, 0, 0, 1, 2, 3, 4},
         {{"SATA", "   ", "2048", "2048"}, {"XHCI", "   ", "2048", "2048"}}},
    };
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        stream.clear();
        setUp({"SATA", "XHCI"});
        std::unique_ptr<uint8_t[]> bytes(c.bytes.empty() ? nullptr : new uint8_t[c.bytes.size()]);
        std::copy(c.bytes.begin(), c.bytes.end(), bytes.get());
        pv_driver_msg message{};
        message.tsc = 1000;
        message.metric_id = kMetric;
        message.payload_len = static_cast<uint16_t>(c.bytes.size());
        message.payload = bytes.get();
        EXPECT_EQ(plugin.process(metadata, &message), 0) << c.name;
        EXPECT_EQ(plugin.finalizeReports(), 0) << c.name;
        if (c.snoop.empty()) {
            EXPECT_TRUE(stream.titles().empty()) << c.name;
        } else {
            EXPECT_EQ(stream.table(kSnoopTable).rows, c.snoop) << c.name;
        }
        EXPECT_EQ(logged().find("the samples lack counter") != std::string::npos, c.bytes.size() < 8) << c.name;
    }
}

}  // namespace
