// Package C-state debug from telemetry: the reason categories of counter names, the short
// names of IPs, the counts between consecutive samples and the plug-in's resets.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/metrics/metric_test_support.h"
#include "framework/metadata.h"
#include "plugins/driver_message.h"
#include "plugins/platform/telemetry/aggr_telem_pkgc_dbg.h"
#include "plugins/platform/telemetry_payload.h"
#include "runtime/data_handle.h"
#include "runtime/unique_id.h"

namespace {

using pwr::test::kSocGuid;
using pwr::test::kTileGuid;
using pwr::test::TelemetryRecord;

TEST(PkgCDbgCategoryTest, TheLongestKeyInANameGivesItsCategory) {
    const std::pair<const char*, int> cases[] = {
        {"PKG-BLOCK-CAUSE-CANNOT-GO-DEEPER-THAN-PC2R-X", 8},
        {"CANNOT-GO-DEEPER-THAN-PC6-TO-PC10-IPU", 15},
        {"CANNOT-GO-DEEPER-THAN-PC6-IPU", 10},
        {"CANNOT-GO-DEEPER-THAN-PC2-IPU", 7},
        {"PKG-WAKE-CAUSE-TIMER", 2},
        {"CDIE-BLOCK-CATEGORY-X", 4},
        {"HIGH-RESIDENCY-PC2R-GT", 18},
        {"PKG-BLOCK-CAUSE-GT_1", 0},
        {"NO-KEY-HERE", kNoPkgCDbgCategory},
    };
    for (const auto& [name, category] : cases) {
        EXPECT_EQ(AggrTelemPkgCDbg::getCounterCategory("t", name), category) << name;
    }
}

class PkgCDbgTest : public pwr::test::MetricTest {
  protected:
    void SetUp() override {
        MetricTest::SetUp();
        pwr::UniqueIdRegistry::getInstance();
        metadata.buildTopology("0 0 0 0 -1 -1", 0);
        ASSERT_EQ(pwr::DataHandleProvider::initTopology(metadata), 0);
    }
    AggrTelemPkgCDbgInstance* configure(int metricId, const std::vector<std::string>& counters,
                                        const pwr::OptionPairs& pairs) {
        EXPECT_EQ(plugin.processMetadata(pwr::test::counterOrder(metricId, counters).get()), 0);
        pwr::MetricMetadata settings(1, metricId);
        for (const auto& [key, value] : pairs) {
            settings.addValue(key, value);
        }
        EXPECT_EQ(plugin.processMetadata(&settings), 0);
        EXPECT_EQ(plugin.initReports(nullptr, metadata), 0);
        return plugin.featureInstance(metricId);
    }
    int sample(uint64_t tsc, const std::vector<TelemetryRecord>& records, int metricId = 2) {
        auto message = pwr::test::driverMessage(tsc, {1, static_cast<uint8_t>(metricId), 0, 0},
                                                pwr::test::telemetryPayload(records));
        return plugin.process(metadata, &message->record);
    }
    // "entity/reason=count" of the delivered elements whose text begins with the prefix.
    std::vector<std::string> counts(const std::string& prefix) const {
        std::vector<std::string> texts = stream.elementsStartingWith(prefix);
        for (std::string& text : texts) {
            text = text.substr(0, text.rfind('@'));
        }
        return texts;
    }

    AggrTelemPkgCDbg plugin;
};

TEST_F(PkgCDbgTest, ShortNamesDropTheCategoryKeysTokens) {
    AggrTelemPkgCDbgInstance* instance = configure(2, {"COUNTER0"}, {{"X_PKG-BLOCK-CAUSE-GT-COUNTER0_Y", "31:0"}});
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(instance->calculateIpShortName("PKG-BLOCK-CAUSE-GT-IDLE", "PKG-BLOCK-CAUSE"), "GT-IDLE");
    EXPECT_EQ(instance->calculateIpShortName("CANNOT-GO-DEEPER-THAN-PC6-IPU", "CANNOT-GO-DEEPER-THAN-PC6"), "IPU");
    EXPECT_EQ(instance->calculateIpShortName("PKG-WAKE", "PKG-WAKE-CAUSE"), "PKG-WAKE");
    EXPECT_EQ(instance->calculateIpShortName("PKG-WAKE-CAUSE", "PKG-WAKE-CAUSE"), "");
}

// A 32-bit field across its wrap, a 64-bit field that went back (a reset: no count, said once,
// never a wrap of 2^64 counted); the first sample is only the baseline.
TEST_F(PkgCDbgTest, CountsBetweenConsecutiveSamples) {
    configure(2, {"COUNTER0", "COUNTER1"},
              {{"X_PKG-BLOCK-CAUSE-GT-COUNTER0_Y", "31:0"},
               {"X_PKG-BLOCK-CAUSE-GT-COUNTER0_DESCRIPTION", "Graphics engine busy"},
               {"X_PKG-WAKE-CAUSE-TIMER-COUNTER1_Y", "63:0"}});
    EXPECT_EQ(sample(100, {{kSocGuid, 0, 0xFFFFFFF0ull}, {kSocGuid, 0, 5}}), 0);
    EXPECT_TRUE(stream.points.empty());
    EXPECT_EQ(sample(200, {{kSocGuid, 0, 16}, {kSocGuid, 0, 3}}), 0);
    EXPECT_EQ(plugin.finalizeReports(), 0);
    EXPECT_EQ(counts(""), (std::vector<std::string>{"/GT=32"}));
    EXPECT_NE(environment->errors().text().find("The counter PKG-WAKE-CAUSE-TIMER went from 5 to 3"),
              std::string::npos)
        << environment->errors().text();
    const pwr::Metric* block = plugin.featureInstance(2)->container(0);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->getName(), "CPU Package C-State Debug (Package Block Cause)");
    EXPECT_TRUE(plugin.featureInstance(2)->container(10)->isEmpty());
}

// A counter that reads all ones one sample in three costs its own interval and the next, whose
// reading has nothing to count from and is only the counter's new baseline: the interval after
// it counts again. The counter beside it, of the same entity, counts every interval.
TEST_F(PkgCDbgTest, ACounterReadAllOnesCostsItsIntervalAndTheNextOnly) {
    metadata.startTSC = 100;
    configure(2, {"COUNTER0", "COUNTER1"},
              {{"X_PKG-BLOCK-CAUSE-GT-COUNTER0_Y", "31:0"}, {"X_PKG-BLOCK-CAUSE-DISPLAY-COUNTER1_Y", "31:0"}});
    for (uint64_t n = 1; n <= 10; ++n) {
        const uint64_t gt = n % 3 == 0 ? 0xFFFFFFFFull : 10 * n;
        EXPECT_EQ(sample(100 * n, {{kSocGuid, 0, gt}, {kSocGuid, 0, 3 * n}}), 0);
    }
    EXPECT_EQ(plugin.finalizeReports(), 0);
    // Read all ones at 300, 600 and 900: the intervals to 200, 500 and 800 are measured.
    EXPECT_EQ(stream.elementsStartingWith("/GT="), (std::vector<std::string>{"/GT=10@100", "/GT=10@100", "/GT=10@100"}));
    EXPECT_EQ(stream.elementsStartingWith("/DISPLAY=").size(), 9u);
    for (const std::string& display : stream.elementsStartingWith("/DISPLAY=")) {
        EXPECT_EQ(display, "/DISPLAY=3@100");
    }
}

// A counter's field at all ones may be its top: it counts nothing until its next reading, which
// continues it here (below the last value read) and counts across the wrap, each part in the
// interval it lies in; no line says a reading lost. Across a sleep only the parts of the wrap
// that lie in measured time count.
TEST_F(PkgCDbgTest, ACounterPassingThroughAllOnesCountsAcrossTheWrap) {
    constexpr uint64_t kOnes = 0xFFFFFFFFull;
    constexpr int kNone = -1;
    const struct {
        const char* name;
        std::vector<uint64_t> gt;
        std::vector<int> resets;  // the reset before each sample
        std::vector<std::string> expected;
    } cases[] = {
        {"through its top", {kOnes - 2, kOnes, kOnes, 2, 5}, {}, {"/GT=2", "/GT=0", "/GT=3", "/GT=3"}},
        // 2 to the top before the sleep, at the top through it, 1 past it after the resume, then
        // 3 more: the 2 and the 3 count, not the advance across the sleep.
        {"climb before a sleep",
         {kOnes - 2, kOnes, kOnes, 1, 4},
         {kNone, kNone, Plugin::RESET_FROM_STATE_4, Plugin::RESET_FROM_STATE_1, kNone},
         {"/GT=2", "/GT=3"}},
        // Last read 3 below the top before the sleep, at the top first after the resume: the
        // climb lies in the sleep; the advance from the top (3) and on (2) count.
        {"climb inside a sleep",
         {kOnes - 3, kOnes - 3, kOnes, 2, 4},
         {kNone, Plugin::RESET_FROM_STATE_4, Plugin::RESET_FROM_STATE_1, kNone, kNone},
         {"/GT=3", "/GT=2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        plugin.beginRun(pwr::RunPhase::kPostProcessing);
        stream.clear();
        environment->errors().clear();
        metadata.startTSC = 100;
        configure(2, {"COUNTER0"}, {{"X_PKG-BLOCK-CAUSE-GT-COUNTER0_Y", "31:0"}});
        for (std::size_t n = 0; n < c.gt.size(); ++n) {
            const uint64_t tsc = 100 * (n + 1);
            if (n < c.resets.size() && c.resets[n] != kNone) {
                ASSERT_EQ(plugin.reset(static_cast<Plugin::ResetReason>(c.resets[n]), tsc, metadata), 0);
            }
            EXPECT_EQ(sample(tsc, {{kSocGuid, 0, c.gt[n]}}), 0);
        }
        EXPECT_EQ(plugin.finalizeReports(), 0);
        EXPECT_EQ(counts("/GT="), c.expected);
        EXPECT_EQ(environment->errors().text(), "");
    }
}

// A field still at all ones when the run ends was never continued: it is said as no reading,
// once, naming the field and its counter; its neighbour, continued, is not.
TEST_F(PkgCDbgTest, AFieldStillAtAllOnesWhenTheRunEndsIsNoReading) {
    metadata.startTSC = 100;
    configure(2, {"COUNTER0"}, {{"X_PKG-BLOCK-CAUSE-GT-COUNTER0_Y", "31:0"}, {"X_PKG-BLOCK-CAUSE-IPU-COUNTER0_Y", "63:32"}});
    const uint64_t gt[] = {10, 14, 0xFFFFFFFFull, 0xFFFFFFFFull};
    const uint64_t ipu[] = {0xFFFFFFFEull, 0xFFFFFFFFull, 1, 2};
    for (uint64_t n = 0; n < 4; ++n) {
        EXPECT_EQ(sample(100 * (n + 1), {{kSocGuid, 0, ipu[n] << 32 | gt[n]}}), 0);
    }
    EXPECT_EQ(environment->errors().text(), "");
    EXPECT_EQ(plugin.finalizeReports(), 0);
    const std::string errors = environment->errors().text();
    EXPECT_NE(errors.find("telemetry field PKG-BLOCK-CAUSE-GT (bits 31:0 of counter COUNTER0"), std::string::npos) << errors;
    EXPECT_NE(errors.find("reads all ones (no reading)"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("IPU"), std::string::npos) << errors;
    EXPECT_EQ(counts("/GT="), (std::vector<std::string>{"/GT=4"}));
    EXPECT_EQ(counts("/IPU="), (std::vector<std::string>{"/IPU=1", "/IPU=2", "/IPU=1"}));
    EXPECT_EQ(plugin.finalizeReports(), 0);
    EXPECT_EQ(environment->errors().text(), errors) << "said once";
}

TEST_F(PkgCDbgTest, AFieldOfAnotherWidthIsRefused) {
    environment->env().setVerbosity(PW_LOG_LEVEL_WARNING);
    configure(2, {"COUNTER0"}, {{"X_PKG-BLOCK-CAUSE-GT-COUNTER0_Y", "15:0"}});
    EXPECT_EQ(sample(100, {{kSocGuid, 0, 1}}), 0);
    EXPECT_EQ(sample(200, {{kSocGuid, 0, 2}}), 1);
    EXPECT_NE(logged().find("WARNING: Unsupported pkgc-dbg counter size 16. Only 32 or 64 bit counters are supported.\n"),
              std::string::npos);
}

// A sample with other records than the stored ones is a new baseline, not read past them.
TEST_F(PkgCDbgTest, ASampleOfAnotherSizeIsANewBaseline) {
    configure(2, {"COUNTER0"}, {{"X_PKG-BLOCK-CAUSE-GT-COUNTER0_Y", "31:0"}});
    EXPECT_EQ(sample(100, {{kSocGuid, 0, 10}}), 0);
    EXPECT_EQ(sample(200, {{kSocGuid, 0, 20}, {kSocGuid, 1, 50}}), 0);
    EXPECT_TRUE(stream.points.empty());
    EXPECT_EQ(sample(300, {{kSocGuid, 0, 25}, {kSocGuid, 1, 57}}), 0);
    EXPECT_EQ(plugin.finalizeReports(), 0);
    EXPECT_EQ(counts(""), (std::vector<std::string>{"/GT=5", "/GT_1=7"}));
}

// Tiles of a card, in the order their endpoints come: each tile's rows stay in the tables.
TEST_F(PkgCDbgTest, TilesInEndpointOrder) {
    configure(1, {"COUNTER0"},
              {{"X_PKG-WAKE-CAUSE-TIMER-COUNTER0_Y", "31:0"},
               {"X_PKG-WAKE-CAUSE-TIMER-COUNTER0_DESCRIPTION", "Timer expired"}});
    EXPECT_EQ(sample(100, {{kTileGuid, 3, 1}, {kTileGuid, 4, 1}}, 1), 0);
    EXPECT_EQ(sample(200, {{kTileGuid, 3, 4}, {kTileGuid, 4, 9}}, 1), 0);
    EXPECT_EQ(plugin.finalizeReports(), 0);
    EXPECT_EQ(counts("dGPU"), (std::vector<std::string>{"dGPU/QRL_3:0:0/Tile_0/TIMER=3",
                                                       "dGPU/QRL_3:0:0/Tile_1/TIMER_1=8"}));
    // Both endpoints' rows, each described by the IP's configured description.
    const auto& combinations = plugin.featureInstance(1)->container(2)->getEntityDescriptorCombinations();
    ASSERT_EQ(combinations.size(), 2u);
    for (const auto& combination : combinations) {
        ASSERT_EQ(combination.descriptor->getAttributeCount(), 1u);
        std::string description;
        combination.descriptor->begin()->second.toFormattedString(description);
        EXPECT_EQ(description, "Timer expired") << combination.descriptor->getName();
    }
}

TEST_F(PkgCDbgTest, ResetsOfEveryWorker) {
    EXPECT_EQ(plugin.reset(Plugin::RESET_FROM_OTHER_STATE, 100, metadata), 0) << "no worker";
    configure(2, {"COUNTER0"}, {{"X_PKG-BLOCK-CAUSE-GT-COUNTER0_Y", "31:0"}});
    configure(4, {"COUNTER0"}, {{"X_CDIE-WAKE-CAUSE-GT-COUNTER0_Y", "31:0"}});
    environment->env().setVerbosity(PW_LOG_LEVEL_WARNING);
    EXPECT_EQ(plugin.reset(Plugin::RESET_FROM_OTHER_STATE, 100, metadata), 1);
    const std::string log = logged();
    const std::string line = "WARNING: AggrTelemPkgCDbg::reset: reset error";
    EXPECT_NE(log.find(line), log.rfind(line)) << "one warning per worker:\n" << log;
    // A reset of the counters: its sample is a new baseline.
    EXPECT_EQ(sample(200, {{kSocGuid, 0, 10}}), 0);
    EXPECT_EQ(plugin.reset(Plugin::RESET_FROM_STATE_1, 300, metadata), 0);
    EXPECT_EQ(sample(300, {{kSocGuid, 0, 3}}), 0);
    EXPECT_EQ(sample(400, {{kSocGuid, 0, 7}}), 0);
    EXPECT_EQ(plugin.finalizeReports(), 0);
    EXPECT_EQ(counts(""), (std::vector<std::string>{"/GT=4"}));
}

TEST_F(PkgCDbgTest, DescriptionsAreEmptiedAtTheStartOfARun) {
    configure(2, {"COUNTER0"},
              {{"X_PKG-BLOCK-CAUSE-GT-COUNTER0_Y", "31:0"}, {"X_PKG-BLOCK-CAUSE-GT-COUNTER0_DESCRIPTION", "Busy"}});
    EXPECT_EQ(AggrTelemPkgCDbg::ipDescriptions().at("PKG-BLOCK-CAUSE-GT"), "Busy");
    plugin.beginRun(pwr::RunPhase::kCollection);
    EXPECT_TRUE(AggrTelemPkgCDbg::ipDescriptions().empty());
    EXPECT_EQ(plugin.featureInstance(2), nullptr);
}

}  // namespace
