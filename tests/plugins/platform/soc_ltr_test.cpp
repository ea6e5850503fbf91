// Latency tolerance from telemetry: each component field's LTR text, the thresholds table and
// the Min/Max table of each component entity, and the plug-in's table of features.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/metrics/metric_test_support.h"
#include "framework/metadata.h"
#include "framework/plugin_capability.h"
#include "plugins/driver_message.h"
#include "plugins/platform/link/ltr_decoding.h"
#include "plugins/platform/telemetry/aggr_telem_soc_ltr.h"
#include "plugins/platform/telemetry_payload.h"
#include "runtime/data_handle.h"
#include "runtime/unique_id.h"

namespace {

using pwr::test::kSocGuid;
using pwr::test::kTileGuid;
using pwr::test::TelemetryRecord;

class SocLtrTest : public pwr::test::MetricTest {
  protected:
    void SetUp() override {
        MetricTest::SetUp();
        pwr::UniqueIdRegistry::getInstance();
        metadata.buildTopology("0 0 0 0 -1 -1", 0);
        ASSERT_EQ(pwr::DataHandleProvider::initTopology(metadata), 0);
        stream.recordStaticTables = true;
    }
    // The feature's worker, made by its metadata: the counters in sample order and the pairs.
    AggrTelemSocLtrInstance* configure(int metricId, const std::vector<std::string>& counters,
                                       const pwr::OptionPairs& pairs, int expected = 0) {
        EXPECT_EQ(plugin.processMetadata(pwr::test::counterOrder(metricId, counters).get()), 0);
        pwr::MetricMetadata settings(1, metricId);
        for (const auto& [key, value] : pairs) {
            settings.addValue(key, value);
        }
        EXPECT_EQ(plugin.processMetadata(&settings), expected);
        EXPECT_EQ(plugin.initReports(nullptr, metadata), 0);
        return plugin.featureInstance(metricId);
    }
    int sample(uint64_t tsc, const std::vector<TelemetryRecord>& records, int metricId = 0) {
        auto message = pwr::test::driverMessage(tsc, {1, static_cast<uint8_t>(metricId), 0, 0},
                                                pwr::test::telemetryPayload(records));
        return plugin.process(metadata, &message->record);
    }

    AggrTelemSocLtr plugin;
};

TEST_F(SocLtrTest, LtrTextsInNanoseconds) {
    AggrTelemSocLtrInstance* soc =
        configure(0, {"COUNTER0"},
                  {{"X_AUDIO-COUNTER0_Y", "15:0"}, {"X_XHCI-COUNTER0_Y", "31:16"}, {"X_AUDIO-COUNTER0-DATA-FORMAT_Y", "U8.2"}});
    ASSERT_NE(soc, nullptr);
    struct Case {
        const char* field;
        uint64_t raw;
        const char* text;
    };
    const Case cases[] = {{"AUDIO", 10, "2500"},        {"XHCI", 150, "150000"},  {"XHCI", 0, "No LTR"},
                          {"AUDIO", kNoLtrRequirement, "No LTR"}, {"OTHER", 1, "1000"}};
    for (const Case& c : cases) {
        EXPECT_EQ(soc->ltrValueText(c.field, c.raw), c.text) << c.field << " " << c.raw;
    }
}

// The SoC's components: XHCI 150, 60, then no requirement; AUDIO 10 in U8.2, at the second
// ordinal too; the thresholds of PC10 and PC8 from one initial value; the histogram.
TEST_F(SocLtrTest, MinMaxAndThresholdTablesOfTheSoc) {
    configure(0, {"COUNTER0"},
              {{"X_XHCI-COUNTER0_Y", "15:0"},
               {"X_AUDIO-COUNTER0_Y", "47:32"},
               {"X_AUDIO-COUNTER0-DATA-FORMAT_Y", "U8.2"},
               {"X_C10-THRESHOLDS1_Y", "15:0"},
               {"X_C8-THRESHOLDS1_Y", "31:16"},
               {"X_INIT-THRESHOLDS1_INITVAL", "0x01F40BB8"}});
    EXPECT_EQ(sample(100, {{kSocGuid, 0, 150 | (10ull << 32)}, {kSocGuid, 1, 12ull << 32}}), 0);
    EXPECT_EQ(sample(200, {{kSocGuid, 0, 60 | (10ull << 32)}, {kSocGuid, 1, 8ull << 32}}), 0);
    EXPECT_EQ(sample(300, {{kSocGuid, 0, 0xFFFF | (10ull << 32)}, {kSocGuid, 1, 8ull << 32}}), 0);
    ASSERT_EQ(plugin.finalizeReports(), 0);
    const pwr::test::RecordedTable& thresholds = stream.table("SOC LTR Thresholds");
    EXPECT_EQ(thresholds.header, (std::vector<std::string>{"State", "Threshold (us)"}));
    EXPECT_EQ(thresholds.rows, (std::vector<std::vector<std::string>>{{"PC10", "3000"}, {"PC8", "500"}}));
    const pwr::test::RecordedTable& extremes = stream.table("SOC LTR Values Summary - Sampled: Min/Max");
    EXPECT_EQ(extremes.header, (std::vector<std::string>{"Component Name", "Min LTR(ns)", "Max LTR(ns)"}));
    EXPECT_EQ(extremes.rows, (std::vector<std::vector<std::string>>{{"AUDIO", "2500", "2500"},
                                                                     {"AUDIO_1", "2000", "3000"},
                                                                     {"XHCI", "60000", "No LTR"},
                                                                     {"XHCI_1", "No LTR", "No LTR"}}));
    EXPECT_EQ(stream.tablesTitled("SOC LTR Values Summary - Sampled: Histogram").size(), 1u);
}

// A sample whose interval holds a sleep (the first after it here) and a record that reads all
// ones are no extremes: only the samples measured are. The record of all ones is said once.
TEST_F(SocLtrTest, SamplesNotMeasuredAreNoExtremes) {
    environment->env().setVerbosity(PW_LOG_LEVEL_ERROR);
    environment->env().addSystemStateEvent(250, 4);
    environment->env().addSystemStateEvent(280, 1);
    configure(0, {"COUNTER0"}, {{"X_XHCI-COUNTER0_Y", "15:0"}});
    constexpr uint64_t kOnes = ~uint64_t{0};
    for (const auto& [tsc, raw] : std::vector<std::pair<uint64_t, uint64_t>>{
             {100, 100}, {200, 200}, {300, 900}, {400, 150}, {500, kOnes}, {600, kOnes}, {700, 120}}) {
        EXPECT_EQ(sample(tsc, {{kSocGuid, 0, raw}}), 0) << tsc;
    }
    ASSERT_EQ(plugin.finalizeReports(), 0);
    EXPECT_EQ(stream.table("SOC LTR Values Summary - Sampled: Min/Max").rows,
              (std::vector<std::vector<std::string>>{{"XHCI", "100000", "200000"}}));
    EXPECT_EQ(environment->errors().text(),
              "ERROR: soc-ltr: The telemetry record of counter COUNTER0 (GUID 0x1a067102, endpoint 0) reads all ones "
              "(no reading); the samples that read so are left out of the report\n");
}

// An LTR field of all ones is the value "No LTR", not a word that was not read; a record whose
// whole value reads all ones was not read: its components' samples are left out, said once.
TEST_F(SocLtrTest, AnLtrFieldOfAllOnesIsNoLtrAndARecordOfAllOnesIsNoReading) {
    environment->env().setVerbosity(PW_LOG_LEVEL_ERROR);
    configure(0, {"COUNTER0"}, {{"X_XHCI-COUNTER0_Y", "15:0"}, {"X_AUDIO-COUNTER0_Y", "47:32"}});
    for (const auto& [tsc, raw] : std::vector<std::pair<uint64_t, uint64_t>>{
             {100, 100 | (10ull << 32)}, {200, UINT64_MAX}, {300, 150 | (0xFFFFull << 32)}}) {
        EXPECT_EQ(sample(tsc, {{kSocGuid, 0, raw}}), 0) << tsc;
    }
    ASSERT_EQ(plugin.finalizeReports(), 0);
    EXPECT_EQ(stream.table("SOC LTR Values Summary - Sampled: Min/Max").rows,
              (std::vector<std::vector<std::string>>{{"AUDIO", "10000", "No LTR"}, {"XHCI", "100000", "150000"}}));
    EXPECT_EQ(environment->errors().text(),
              "ERROR: soc-ltr: The telemetry record of counter COUNTER0 (GUID 0x1a067102, endpoint 0) reads all ones "
              "(no reading); the samples that read so are left out of the report\n");
}

// The same field name under two tiles: each tile entity keeps its own minimum and maximum.
TEST_F(SocLtrTest, ExtremesAreKeptPerComponentEntity) {
    configure(1, {"COUNTER0"}, {{"X_GT-COUNTER0_Y", "15:0"}});
    EXPECT_EQ(sample(100, {{kTileGuid, 3, 100}}, 1), 0);
    EXPECT_EQ(sample(200, {{kTileGuid, 4, 200}}, 1), 0);
    ASSERT_EQ(plugin.finalizeReports(), 0);
    EXPECT_EQ(stream.table("Discrete Graphics SOC LTR Values Summary - Sampled: Min/Max").rows,
              (std::vector<std::vector<std::string>>{{"dGPU/QRL_3:0:0/Tile_0/GT", "100000", "100000"},
                                                     {"dGPU/QRL_3:0:0/Tile_1/GT", "200000", "200000"}}));
    EXPECT_TRUE(stream.tablesTitled("Discrete Graphics SOC LTR Thresholds").empty());
}

TEST_F(SocLtrTest, ThresholdStatesAsEachFeatureShowsThem) {
    configure(2, {"COUNTER0"},
              {{"X_C6p1-THRESHOLDS1_Y", "15:0"},
               {"X_C8-THRESHOLDS1_Y", "31:16"},
               {"X_C9p-THRESHOLDS1_Y", "47:32"},
               {"X_INIT-THRESHOLDS1_INITVAL", "500"}});
    ASSERT_EQ(plugin.finalizeReports(), 0);
    EXPECT_EQ(stream.table("Compute Die (CDie) C-State LTR Thresholds").rows,
              (std::vector<std::vector<std::string>>{{"C6.1", "500"}, {"C8", "0"}, {"C9p", "0"}}));
    EXPECT_TRUE(stream.tablesTitled("Compute Die (CDie) C-State LTR Values Summary").empty());
}

TEST_F(SocLtrTest, AThresholdWithoutInitialValueEndsTheMetadata) {
    environment->env().setVerbosity(PW_LOG_LEVEL_WARNING);
    AggrTelemSocLtrInstance* soc = configure(0, {"COUNTER0"}, {{"X_C10-THRESHOLDS1_Y", "15:0"}}, 1);
    EXPECT_NE(logged().find("WARNING: Invalid threshold counter THRESHOLDS1\n"), std::string::npos);
    EXPECT_TRUE(soc->thresholds().empty());
}

// A worker made by metadata after the reports were prepared has no metric: its samples are
// skipped with a warning, and it publishes no table.
TEST_F(SocLtrTest, AWorkerWithoutMetricSkipsItsSamplesAndTables) {
    ASSERT_EQ(plugin.initReports(nullptr, metadata), 0);
    pwr::MetricMetadata settings(1, 0);
    settings.addValue("X_C10-THRESHOLDS1_Y", "15:0");
    settings.addValue("X_INIT-THRESHOLDS1_INITVAL", "500");
    settings.addValue("X_XHCI-COUNTER0_Y", "15:0");
    ASSERT_EQ(plugin.processMetadata(pwr::test::counterOrder(0, {"COUNTER0"}).get()), 0);
    ASSERT_EQ(plugin.processMetadata(&settings), 0);
    environment->env().setVerbosity(PW_LOG_LEVEL_WARNING);
    EXPECT_EQ(sample(100, {{kSocGuid, 0, 1}}), 1);
    EXPECT_NE(logged().find("WARNING: soc-ltr: no report was prepared for the sample at TSC 100; it is skipped\n"),
              std::string::npos);
    EXPECT_EQ(plugin.finalizeReports(), 0);
    EXPECT_TRUE(stream.tablesTitled("SOC LTR").empty());
}

TEST_F(SocLtrTest, FeaturesMessagesAndResets) {
    std::vector<pwr::PluginCapability*> capabilities;
    plugin.getAllCapabilities(capabilities);
    ASSERT_EQ(capabilities.size(), 3u);
    EXPECT_EQ(capabilities[0]->getName(), "soc-ltr");
    EXPECT_EQ(capabilities[1]->getName(), "dgfx-soc-ltr");
    EXPECT_EQ(capabilities[2]->getName(), "cdie-ltr");
    // Metadata of cdie-ltr makes its worker without a collection.
    configure(2, {"COUNTER0"}, {{"X_A-COUNTER0_Y", "7:0"}});
    EXPECT_NE(plugin.featureInstance(2), nullptr);
    EXPECT_EQ(sample(100, {{kSocGuid, 0, 1}}, 3), 1);
    EXPECT_EQ(plugin.featureInstance(3), nullptr);
    // The sample of a reset is not consumed.
    EXPECT_EQ(plugin.reset(Plugin::RESET_FROM_STATE_1, 200, metadata), 0);
    EXPECT_EQ(sample(200, {{kSocGuid, 0, 1}}, 2), 0);
}

}  // namespace
