// Package C-state debug: counter increases with and without a mask, invalid samples, the
// first sample, hide-zero tables, table ids no operation names, payload sizes, malformed
// names and the reset rules.
#include "plugins/platform/pmc/cpu_pkgc_dbg.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/metrics/metric_test_support.h"
#include "plugins/driver_message.h"
#include "plugins/platform/link/link_test_support.h"

namespace {

using pwr::test::driverMessage;
using pwr::test::valuesRecord;
using pwr::test::wordPayload;
using Elements = std::vector<std::string>;
using Values = std::vector<std::pair<std::string, std::string>>;

constexpr int kSid = 8;

class CPUPkgCDbgTest : public pwr::test::MetricTest {
  protected:
    void SetUp() override {
        MetricTest::SetUp();
        plugin.setSID(kSid);
        plugin.beginRun(pwr::RunPhase::kPostProcessing);
    }
    // Message BLK (id 3) of two counters, BLK:1:PCIE-LTR and BLK:2:DMI, and the constants.
    int setUp(const Values& constants) {
        EXPECT_EQ(plugin.processMetadata(valuesRecord(kSid, 0, constants).get()), 0);
        pwr::MsgMetadata message(kSid, 0, 3);
        message.setMsgName("BLK");
        for (const char* name : {"CPU-PKGC-DBG_BLK:1:PCIE-LTR_MMIO", "CPU-PKGC-DBG_BLK:2:DMI_MMIO"}) {
            message.addMetaValue(new pwr::OperationMetadata(name, "MMIO", 4));
        }
        EXPECT_EQ(plugin.processMetadata(&message), 0);
        return plugin.initReports(nullptr, metadata);
    }
    int sample(uint64_t tsc, const std::vector<uint32_t>& words, int reason = -1) {
        if (reason >= 0) {
            plugin.reset(static_cast<Plugin::ResetReason>(reason), tsc, metadata);
        }
        auto message = driverMessage(tsc, {kSid, 0, 3, 0}, wordPayload(words));
        return plugin.process(metadata, &message->record);
    }
    Elements elements() {
        EXPECT_EQ(plugin.finalizeReports(), 0);
        return stream.elementsStartingWith("");
    }

    CPUPkgCDbg plugin;
};

const Values kBlockers = {{"CPU-PKGC-DBG_TABLE:BLK:PkgC10-Blockers_IDS", "1,2"},
                          {"CPU-PKGC-DBG_DESCRIPTION:BLK:1_TEXT", "PCIe LTR"}};

TEST_F(CPUPkgCDbgTest, IncreasesWrapAtTheMaskOrAt32Bits) {
    const struct {
        const char* mask;
        uint32_t before;
    } cases[] = {{nullptr, 0xFFFFFFF0u}, {"0xFFFF", 0xFFF0u}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        plugin.beginRun(pwr::RunPhase::kPostProcessing);
        stream.clear();
        Values constants = kBlockers;
        if (c.mask != nullptr) {
            constants.push_back({"CPU-PKGC-DBG_MASK:BLK_VALUE", c.mask});
        }
        ASSERT_EQ(setUp(constants), 0);
        ASSERT_EQ(sample(1000, {c.before, 0}), 0);  // the first sample reports nothing
        ASSERT_EQ(sample(2000, {16, 5}), 0);
        EXPECT_EQ(elements(), (Elements{"/PCIE-LTR=32@1000", "/DMI=5@1000"}));
    }
}

TEST_F(CPUPkgCDbgTest, AnInvalidValueDropsTheWholeSampleAndKeepsTheBaseline) {
    ASSERT_EQ(setUp(kBlockers), 0);
    ASSERT_EQ(sample(1000, {10, 20}), 0);
    ASSERT_EQ(sample(2000, {30, 0xFFFF}), 0);
    ASSERT_EQ(sample(3000, {50, 25}), 0);
    // Both counters measured from the sample at 1000, over two intervals.
    EXPECT_EQ(elements(), (Elements{"/PCIE-LTR=40@2000", "/DMI=5@2000"}));
}

TEST_F(CPUPkgCDbgTest, AHideZeroTableShowsCountersOnceTheyIncrease) {
    ASSERT_EQ(setUp({{"CPU-PKGC-DBG_TABLE:BLK:Wakes_IDS", "1,2"}, {"CPU-PKGC-DBG_TABLE-HIDE-ZERO-ENTRY:BLK:Wakes_X", "1"}}),
              0);
    ASSERT_EQ(sample(1000, {0, 0}), 0);
    ASSERT_EQ(sample(2000, {0, 3}), 0);
    ASSERT_EQ(sample(3000, {0, 3}), 0);
    EXPECT_EQ(elements(), (Elements{"/DMI=3@1000"}));
}

TEST_F(CPUPkgCDbgTest, ATableIdNoOperationNamesIsLeftOutOnce) {
    ASSERT_EQ(setUp({{"CPU-PKGC-DBG_TABLE:BLK:PkgC10-Blockers_IDS", "1,7"}}), 0);
    EXPECT_NE(logged().find("WARNING: cpu-pkgc-dbg table PkgC10-Blockers lists counter 7, which no operation of "
                            "message BLK reads; it is left out.\n"),
              std::string::npos)
        << logged();
    ASSERT_EQ(sample(1000, {0, 0}), 0);
    ASSERT_EQ(sample(2000, {4, 0}), 0);  // still accepted
    EXPECT_EQ(elements(), (Elements{"/PCIE-LTR=4@1000"}));
}

// A constant the result holds that its 16 bits cannot take, or a mask of no bits, which would
// make every count 0: nothing of the feature is decoded, and the reason names the key and text.
TEST_F(CPUPkgCDbgTest, AConstantItsFieldCannotTakeLeavesTheFeatureUndecoded) {
    const Values cases = {{"CPU-PKGC-DBG_MASK:BLK_VALUE", "0"},
                          {"CPU-PKGC-DBG_MASK:BLK_VALUE", "0x1FFFF"},
                          {"CPU-PKGC-DBG_TABLE:BLK:PkgC10-Blockers_IDS", "1,65536"},
                          {"CPU-PKGC-DBG_TABLE-HIDE-ZERO-ENTRY:BLK:PkgC10-Blockers_X", "x"}};
    for (const auto& [key, value] : cases) {
        SCOPED_TRACE(key + "=" + value);
        plugin.beginRun(pwr::RunPhase::kPostProcessing);
        stream.clear();
        Values constants = kBlockers;
        constants.emplace_back(key, value);
        ASSERT_EQ(setUp(constants), 0);
        ASSERT_EQ(sample(1000, {10, 20}), 0);
        ASSERT_EQ(sample(2000, {30, 40}), 0);
        EXPECT_EQ(elements(), Elements{});
        const auto reasons = plugin.getNoTableReasons();
        ASSERT_EQ(reasons.count("cpu-pkgc-dbg"), 1u);
        EXPECT_EQ(reasons.at("cpu-pkgc-dbg").rfind("the " + key + " the result holds (\"" + value + "\") ", 0), 0u)
            << reasons.at("cpu-pkgc-dbg");
    }
}

TEST_F(CPUPkgCDbgTest, PayloadSizes) {
    ASSERT_EQ(setUp(kBlockers), 0);
    auto ten = driverMessage(1000, {kSid, 0, 3, 0}, std::vector<uint8_t>(10, 0));  // 10 / 4 = 2 counters
    EXPECT_EQ(plugin.process(metadata, &ten->record), 0);
    EXPECT_EQ(sample(2000, {1, 2, 3}), 1);
    EXPECT_EQ(sample(2500, {1}), 1);
    EXPECT_NE(logged().find("WARNING: Number of Data in the sample doesn't match with he number of counters expected."),
              std::string::npos);
    auto other = driverMessage(2600, {kSid, 0, 9, 0}, wordPayload(std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(plugin.process(metadata, &other->record), 1);  // a message without metadata
    ASSERT_EQ(sample(3000, {1, 2}), 0);
    EXPECT_EQ(elements(), (Elements{"/PCIE-LTR=1@2000", "/DMI=2@2000"}));
}

TEST_F(CPUPkgCDbgTest, AMessageDescribedAgainWithMoreCountersStartsFromANewBaseline) {
    ASSERT_EQ(setUp(kBlockers), 0);
    ASSERT_EQ(sample(1000, {10, 20}), 0);
    pwr::MsgMetadata message(kSid, 0, 3);
    message.setMsgName("BLK");
    for (const char* name :
         {"CPU-PKGC-DBG_BLK:1:PCIE-LTR_MMIO", "CPU-PKGC-DBG_BLK:2:DMI_MMIO", "CPU-PKGC-DBG_BLK:3:USB_MMIO"}) {
        message.addMetaValue(new pwr::OperationMetadata(name, "MMIO", 4));
    }
    ASSERT_EQ(plugin.processMetadata(&message), 0);
    // Three words against the two of the last baseline: a baseline again, not increases
    // from words that were never read.
    ASSERT_EQ(sample(2000, {30, 40, 50}), 0);
    ASSERT_EQ(sample(3000, {35, 45, 55}), 0);
    EXPECT_EQ(elements(), (Elements{"/PCIE-LTR=5@1000", "/DMI=5@1000"}));
}

TEST_F(CPUPkgCDbgTest, MalformedNamesStopTheirRecord) {
    for (const char* key : {"A_B", "A_B_C_D"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(plugin.processMetadata(valuesRecord(kSid, 0, {{key, "1"}, {"X_MASK:BLK_Y", "0xFF"}}).get()), 1);
        EXPECT_NE(logged().find(std::string("WARNING: Invalid cpu-pkgc-dbg metric plugin constant name (") + key +
                                ") received."),
                  std::string::npos);
    }
    pwr::MsgMetadata message(kSid, 0, 3);
    message.addMetaValue(new pwr::OperationMetadata("CPU-PKGC-DBG_BLK-1_MMIO", "MMIO", 4));
    EXPECT_EQ(plugin.processMetadata(&message), 1);
    EXPECT_NE(logged().find("WARNING: Invalid cpu-pkgc-dbg metric plugin counter name (BLK-1) received."),
              std::string::npos);
}

TEST_F(CPUPkgCDbgTest, ResetRules) {
    ASSERT_EQ(setUp(kBlockers), 0);
    ASSERT_EQ(sample(1000, {0, 0}), 0);
    ASSERT_EQ(sample(2000, {10, 10}, 0), 0);  // a resume: not reported; the baseline of its values and time
    ASSERT_EQ(sample(3000, {0xFFFF, 0}), 0);  // invalid: the baseline stays
    ASSERT_EQ(sample(4000, {15, 12}), 0);     // measured from 2000, where its increases begin
    ASSERT_EQ(sample(5000, {20, 12}, 1), 0);  // not reported
    ASSERT_EQ(sample(6000, {21, 13}), 0);     // measured from 4000
    EXPECT_EQ(elements(), (Elements{"/PCIE-LTR=5@2000", "/DMI=2@2000", "/PCIE-LTR=1@2000", "/DMI=1@2000"}));
}

// A counter whose word reads all ones gave no reading, unless its next reading continues it
// (it passed its top): its increases into and out of that sample are left out, the other
// counter's kept; a counter that never reads is left out of the
// table, not shown as no events. Each is said once.
TEST_F(CPUPkgCDbgTest, ACounterReadingAllOnesIsLeftOutAlone) {
    constexpr uint32_t kOnes = 0xFFFFFFFFu;
    const struct {
        const char* what;
        std::vector<std::vector<uint32_t>> samples;
        Elements expected;
        bool listed;  // PCIE-LTR stays in the table
        bool said = true;
        std::vector<int> resets = {};  // the reset before each sample (-1: none)
    } cases[] = {
        {"one sample", {{10, 20}, {kOnes, 25}, {50, 30}, {60, 35}},
         {"/DMI=5@1000", "/DMI=5@1000", "/PCIE-LTR=10@1000", "/DMI=5@1000"}, true},
        {"every sample", {{kOnes, 20}, {kOnes, 25}, {kOnes, 30}}, {"/DMI=5@1000", "/DMI=5@1000"}, false},
        // All ones continued by a reading below the last one: the counter passed its top. Its
        // climb (15) counts where it first read the top, its advance from the top (4) after.
        {"passing through its top", {{0xFFFFFFF0u, 20}, {kOnes, 25}, {3, 30}, {5, 35}},
         {"/PCIE-LTR=15@1000", "/DMI=5@1000", "/PCIE-LTR=4@1000", "/DMI=5@1000", "/PCIE-LTR=2@1000", "/DMI=5@1000"},
         true, false},
        // Far below the last one: no wrap it could make in an interval, so no reading.
        {"read far below the last one", {{0x70000000u, 20}, {kOnes, 25}, {3, 30}, {5, 35}},
         {"/DMI=5@1000", "/DMI=5@1000", "/PCIE-LTR=2@1000", "/DMI=5@1000"}, true},
        // Never continued: the run ends at all ones.
        {"all ones to the end", {{10, 20}, {14, 25}, {kOnes, 30}}, {"/PCIE-LTR=4@1000", "/DMI=5@1000", "/DMI=5@1000"}, true},
        // Across a sleep only the parts of a wrap in measured time count. 2 to the top before the
        // sleep, at the top through it, 1 past it after the resume, then 3 more: the 2 count in
        // the interval that first read the top, the 3 in the first after the resume.
        {"climb before a sleep", {{kOnes - 2, 20}, {kOnes, 25}, {kOnes, 30}, {1, 35}, {4, 40}},
         {"/PCIE-LTR=2@1000", "/DMI=5@1000", "/PCIE-LTR=3@1000", "/DMI=5@1000"}, true, false,
         {-1, -1, Plugin::RESET_FROM_STATE_4, Plugin::RESET_FROM_STATE_1, -1}},
        // Last read 3 below the top before the sleep, at the top first after the resume: the
        // climb lies in the sleep; the advance from the top (3) and on (2) count.
        {"climb inside a sleep", {{kOnes - 3, 20}, {kOnes - 3, 25}, {kOnes, 30}, {2, 35}, {4, 40}},
         {"/PCIE-LTR=3@1000", "/DMI=5@1000", "/PCIE-LTR=2@1000", "/DMI=5@1000"}, true, false,
         {-1, Plugin::RESET_FROM_STATE_4, Plugin::RESET_FROM_STATE_1, -1, -1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        plugin.beginRun(pwr::RunPhase::kPostProcessing);
        stream.clear();
        environment->errors().clear();
        ASSERT_EQ(setUp(kBlockers), 0);
        for (std::size_t i = 0; i < c.samples.size(); ++i) {
            ASSERT_EQ(sample(1000 * (i + 1), c.samples[i], i < c.resets.size() ? c.resets[i] : -1), 0);
        }
        EXPECT_EQ(elements(), c.expected);
        EXPECT_EQ(stream.render().find("PCIE-LTR") != std::string::npos, c.listed) << stream.render();
        EXPECT_EQ(environment->errors().text(), c.said ? "ERROR: cpu-pkgc-dbg: The counter PCIE-LTR reads all ones (no "
                                                         "reading); the samples that read so are left out of the report\n"
                                                       : "");
    }
}

}  // namespace
