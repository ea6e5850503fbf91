// Package C-state configuration: the IRT encoding, the latency extremes, the register fields'
// text block, the counters of several messages, payload sizes and the reset rules.
#include "plugins/platform/pmc/cpu_pkgc_state_cfg.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/metrics/metric_test_support.h"
#include "plugins/driver_message.h"
#include "plugins/feature_table/static_table_rows.h"
#include "plugins/platform/link/link_test_support.h"

namespace {

using pwr::test::driverMessage;
using pwr::test::operationsMessage;
using pwr::test::valuesRecord;
using pwr::test::wordPayload;
using Rows = std::vector<std::vector<std::string>>;
using Values = std::vector<std::pair<std::string, std::string>>;

constexpr int kCpuPkgcStateCfgTestSid = 11;
const std::string kMinMax = "CPU Package C-State Latency (Interrupt Response Time) Summary - Sampled: Min/Max";

TEST(DecodeIrtTest, ValidFieldsGiveNanosecondsOthersNoIrt) {
    const struct {
        uint16_t field;
        uint64_t latency;
    } cases[] = {
        {0x8C05, 163840},  // unit 3 (32768 ns) times 5
        {0x8842, 67584},   // unit 2 (1024 ns) times 66
        {0x8005, 5},       // unit 0
        {0xD401, 33554432},  // unit 5
        {0x9805, 0},       // unit 6: beyond the table
        {0x0C05, kNoIrt},  // not valid
        {0xFFFF, kNoIrt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decodeIrt(c.field), c.latency) << std::hex << c.field;
    }
}

class CPUPkgCStateCfgTest : public pwr::test::MetricTest {
  protected:
    void SetUp() override {
        MetricTest::SetUp();
        environment->env().setWriterStream(summaries.stream());
        plugin.setSID(kCpuPkgcStateCfgTestSid);
        plugin.beginRun(pwr::RunPhase::kPostProcessing);
    }
    // Message 0 reads the configuration register and then PC3, PC6 and PC7.
    void setUp(const Values& constants,
               const std::vector<std::string>& operations = {"CPU-PKGC-CFG_CONFIG-CONTROL_MSR", "CPU-PKGC-CFG_PC3_MSR",
                                                             "CPU-PKGC-CFG_PC6_MSR", "CPU-PKGC-CFG_PC7_MSR"}) {
        ASSERT_EQ(plugin.processMetadata(valuesRecord(kCpuPkgcStateCfgTestSid, 0, constants).get()), 0);
        ASSERT_EQ(plugin.processMetadata(operationsMessage(kCpuPkgcStateCfgTestSid, 0, 0, operations).get()), 0);
        ASSERT_EQ(plugin.initReports(nullptr, metadata), 0);
    }
    int sample(uint64_t tsc, const std::vector<uint64_t>& values, int reason = -1, uint8_t msgId = 0) {
        if (reason >= 0) {
            plugin.reset(static_cast<Plugin::ResetReason>(reason), tsc, metadata);
        }
        auto message = driverMessage(tsc, {kCpuPkgcStateCfgTestSid, 0, msgId, 0}, wordPayload(values));
        return plugin.process(metadata, &message->record);
    }
    Rows minMax() { return summaries.staticTables[kMinMax].rows; }
    // The titles of the tables pushed, the text block among them.
    std::vector<std::string> staticTitles() const {
        std::vector<std::string> titles;
        for (const auto& [title, table] : summaries.staticTables) {
            titles.push_back(title);
        }
        return titles;
    }

    pwr::test::StaticTableRows summaries;
    CPUPkgCStateCfg plugin;
};

TEST_F(CPUPkgCStateCfgTest, ExtremesKeepNoIrtAsMaximumAndZeroAsMinimum) {
    setUp({});
    // PC3: a latency of 0 stays the minimum; PC6: "No IRT" stays the maximum; PC7 never valid.
    ASSERT_EQ(sample(100, {0x04000008, 0x8000, 0x8C05, 0x0C05}), 0);
    ASSERT_EQ(sample(200, {0x04000008, 0x8842, 0xFFFF, 0x0C05}), 0);
    ASSERT_EQ(plugin.finalizeReports(), 0);
    EXPECT_EQ(minMax(), (Rows{{"PC3", "0", "67584"}, {"PC6", "163840", "No IRT"}, {"PC7", "No IRT", "No IRT"}}));
    EXPECT_EQ(summaries.elementsStartingWith("PC6"), (std::vector<std::string>{"PC6/-=163840@100", "PC6/-=No IRT@100"}));
}

// A latency register that reads all ones was not read: no "No IRT" and no extreme from it,
// said once by name; the other registers of the sample keep their values.
TEST_F(CPUPkgCStateCfgTest, ARegisterReadingAllOnesIsNoReading) {
    constexpr uint64_t kOnes = ~uint64_t{0};
    setUp({});
    ASSERT_EQ(sample(100, {0x04000008, 0x8005, kOnes, kOnes}), 0);
    ASSERT_EQ(sample(200, {0x04000008, 0x8006, 0x8C05, kOnes}), 0);
    ASSERT_EQ(plugin.finalizeReports(), 0);
    EXPECT_EQ(minMax(), (Rows{{"PC3", "5", "6"}, {"PC6", "163840", "163840"}, {"PC7", "N/A", "N/A"}}));
    EXPECT_EQ(summaries.elementsStartingWith("PC6"), (std::vector<std::string>{"PC6/-=163840@200"}));
    EXPECT_TRUE(summaries.elementsStartingWith("PC7").empty());
    const std::string said = environment->errors().text();
    for (const char* counter : {"PC6", "PC7"}) {
        const std::string line = std::string("ERROR: cpu-pkgc-cfg: The ") + counter +
                                 " latency register reads all ones (no reading); its samples that read so are left out";
        ASSERT_NE(said.find(line), std::string::npos) << said;
        EXPECT_EQ(said.find(line, said.find(line) + 1), std::string::npos) << said;
    }
}

TEST_F(CPUPkgCStateCfgTest, TextBlockDecodesEachFieldFromItsRegister) {
    setUp({{"CPU-PKGC-CFG_CONFIG-CONTROL_MSR", "67108872"},  // 0x04000008
           {"CPU-PKGC-CFG_POWER-CTL_MSR", "524288"},         // bit 19
           {"CPU-PKGC-CFG_PkgC-State-Limit_STARTING-BIT", "0"},
           {"CPU-PKGC-CFG_PkgC-State-Limit_MASK", "0xF"},
           {"CPU-PKGC-CFG_PkgC-State-Limit-MAP_C10", "8"},
           {"CPU-PKGC-CFG_Max-PkgC-State_STARTING-BIT", "0"},
           {"CPU-PKGC-CFG_Max-PkgC-State_MASK", "7"},
           {"CPU-PKGC-CFG_Max-PkgC-State-MAP_C0", "0"},
           {"CPU-PKGC-CFG_C1-Auto-Demotion_STARTING-BIT", "26"},
           {"CPU-PKGC-CFG_C1-Auto-Demotion_MASK", "1"},
           {"CPU-PKGC-CFG_Energy-Efficient-Turbo-Disable_STARTING-BIT", "19"},
           {"CPU-PKGC-CFG_Energy-Efficient-Turbo-Disable_MASK", "1"},
           {"CPU-PKGC-CFG_Unmasked_STARTING-BIT", "3"}});
    ASSERT_EQ(sample(100, {0, 0x8C05, 0x8C05, 0x8C05}), 0);
    ASSERT_EQ(plugin.finalizeReports(), 0);
    const std::string text =
        "PkgC State Limit: C10\nMax PkgC State: C0\nC1 Auto Demotion: Yes\nEnergy Efficient Turbo Disable: Yes\n"
        "Unmasked: No\n";
    EXPECT_EQ(staticTitles(), (std::vector<std::string>{kMinMax, text}));
    // The configuration register's value is no IRT: the message's other operations keep their
    // places in the payload.
    EXPECT_EQ(minMax().size(), 3u);
}

TEST_F(CPUPkgCStateCfgTest, SuppressedMinMaxAndEmptyContainer) {
    const Values constants = {{"CPU-PKGC-CFG_SUPPRESS_SUPPRESS-MIN-MAX", "0"},
                              {"CPU-PKGC-CFG_Flag_STARTING-BIT", "0"},
                              {"CPU-PKGC-CFG_CONFIG-CONTROL_MSR", "0"}};
    setUp(constants);
    // No sample (a run killed before its first): the configuration read at set-up is reported.
    ASSERT_EQ(plugin.finalizeReports(), 0);
    EXPECT_EQ(staticTitles(), (std::vector<std::string>{"Flag: No\n"}));
    summaries.staticTables.clear();
    plugin.beginRun(pwr::RunPhase::kPostProcessing);
    setUp(constants);
    ASSERT_EQ(sample(100, {0, 0x8C05, 0x8C05, 0x8C05}), 0);
    ASSERT_EQ(plugin.finalizeReports(), 0);
    EXPECT_EQ(staticTitles(), (std::vector<std::string>{"Flag: No\n"}));
}

// A register the set-up could not read gives no line of the configuration text: its fields are
// never decoded as 0; the other register's lines stay.
TEST_F(CPUPkgCStateCfgTest, ARegisterNotReadAtSetUpGivesNoLine) {
    setUp({{"CPU-PKGC-CFG_POWER-CTL_MSR", "524288"},  // bit 19
           {"CPU-PKGC-CFG_C1-Auto-Demotion_STARTING-BIT", "26"},
           {"CPU-PKGC-CFG_C1-Auto-Demotion_MASK", "1"},
           {"CPU-PKGC-CFG_Energy-Efficient-Turbo-Disable_STARTING-BIT", "19"},
           {"CPU-PKGC-CFG_Energy-Efficient-Turbo-Disable_MASK", "1"}});
    ASSERT_EQ(sample(100, {0, 0x8C05, 0x8C05, 0x8C05}), 0);
    ASSERT_EQ(plugin.finalizeReports(), 0);
    EXPECT_EQ(staticTitles(), (std::vector<std::string>{kMinMax, "Energy Efficient Turbo Disable: Yes\n"}));
}

TEST_F(CPUPkgCStateCfgTest, TwoMessagesKeepCountersOfTheirOwn) {
    ASSERT_EQ(plugin.processMetadata(operationsMessage(kCpuPkgcStateCfgTestSid, 0, 0, {"CPU-PKGC-CFG_PC3_MSR", "CPU-PKGC-CFG_PC6_MSR"})
                                         .get()),
              0);
    ASSERT_EQ(plugin.processMetadata(operationsMessage(kCpuPkgcStateCfgTestSid, 0, 1, {"CPU-PKGC-CFG_PC8_MSR"}).get()), 0);
    ASSERT_EQ(plugin.initReports(nullptr, metadata), 0);
    ASSERT_EQ(sample(100, {0x8005, 0x8006}), 0);
    ASSERT_EQ(sample(150, {0x8007}, -1, 1), 0);
    ASSERT_EQ(plugin.finalizeReports(), 0);
    EXPECT_EQ(minMax(), (Rows{{"PC3", "5", "5"}, {"PC6", "6", "6"}, {"PC8", "7", "7"}}));
}

TEST_F(CPUPkgCStateCfgTest, ResetRulesAndPayloadSizes) {
    setUp({}, {"CPU-PKGC-CFG_PC3_MSR"});
    EXPECT_EQ(sample(100, {0x8005}, 1), 0);  // reasons 1 and 2: ignored
    EXPECT_EQ(sample(200, {0x8006}, 0), 0);  // reason 0: reported as unknown
    EXPECT_EQ(sample(300, {0x8007, 0x8008}), 1);   // more values than operations
    EXPECT_EQ(sample(350, {0x8007}, -1, 4), 1);    // a message without metadata
    EXPECT_EQ(sample(400, {}), 0);                 // under 8 bytes
    EXPECT_NE(logged().find("holds 2 values, 1 expected"), std::string::npos);
    ASSERT_EQ(plugin.finalizeReports(), 0);
    EXPECT_EQ(summaries.elementsStartingWith("PC3"), (std::vector<std::string>{"PC3/-=Unknown@200"}));
    EXPECT_EQ(minMax(), (Rows{{"PC3", "6", "6"}}));
}

TEST_F(CPUPkgCStateCfgTest, ShortConstantKeyEndsItsRecord) {
    EXPECT_EQ(plugin.processMetadata(
                  valuesRecord(kCpuPkgcStateCfgTestSid, 0, {{"CPU-PKGC-CFG_A_STARTING-BIT", "1"}, {"BAD_KEY", "1"}, {"X_B_STARTING-BIT", "2"}})
                      .get()),
              1);
    ASSERT_EQ(plugin.processMetadata(
                  valuesRecord(kCpuPkgcStateCfgTestSid, 0, {{"CPU-PKGC-CFG_CONFIG-CONTROL_MSR", "0"}}).get()),
              0);
    ASSERT_EQ(plugin.processMetadata(operationsMessage(kCpuPkgcStateCfgTestSid, 0, 0, {"CPU-PKGC-CFG_PC3_MSR"}).get()), 0);
    ASSERT_EQ(plugin.initReports(nullptr, metadata), 0);
    ASSERT_EQ(sample(100, {0x8005}), 0);
    ASSERT_EQ(plugin.finalizeReports(), 0);
    EXPECT_EQ(staticTitles(), (std::vector<std::string>{"A: No\n", kMinMax}));
}

}  // namespace
