// The single-capability telemetry plug-ins: discrete graphics P-state status and power
// limits, and the maximal virus current. Each field of a sample's records becomes a value in
// its data format, scaled, on the entity of its endpoint.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/metrics/metric_test_support.h"
#include "framework/metadata.h"
#include "plugins/driver_message.h"
#include "plugins/platform/telemetry/aggr_telem_current.h"
#include "plugins/platform/telemetry/aggr_telem_gt_pstate_status.h"
#include "plugins/platform/telemetry/aggr_telem_power_limits.h"
#include "plugins/platform/telemetry_payload.h"
#include "runtime/data_handle.h"
#include "runtime/unique_id.h"

namespace {

using pwr::test::kSocGuid;
using pwr::test::kTileGuid;
using pwr::test::TelemetryRecord;

class TelemetryStatusTest : public pwr::test::MetricTest {
  protected:
    void SetUp() override {
        MetricTest::SetUp();
        pwr::UniqueIdRegistry::getInstance();
        metadata.buildTopology("0 0 0 0 -1 -1", 0);
        ASSERT_EQ(pwr::DataHandleProvider::initTopology(metadata), 0);
        stream.recordStaticTables = true;
    }
    // The counters in sample order and the metadata pairs, for the metric id.
    void configure(MetricPlugin& plugin, int metricId, const std::vector<std::string>& counters,
                   const pwr::OptionPairs& pairs) {
        ASSERT_EQ(plugin.processMetadata(pwr::test::counterOrder(metricId, counters).get()), 0);
        pwr::MetricMetadata settings(1, metricId);
        for (const auto& [key, value] : pairs) {
            settings.addValue(key, value);
        }
        ASSERT_EQ(plugin.processMetadata(&settings), 0);
        ASSERT_EQ(plugin.initReports(nullptr, metadata), 0);
    }
    // "entity/descriptor=value" of the delivered elements whose text begins with the prefix.
    std::vector<std::string> values(const std::string& prefix) const {
        std::vector<std::string> texts = stream.elementsStartingWith(prefix);
        for (std::string& text : texts) {
            text = text.substr(0, text.rfind('@'));
        }
        return texts;
    }
    int sample(MetricPlugin& plugin, uint64_t tsc, const std::vector<TelemetryRecord>& records, int metricId = 0,
               std::size_t extraBytes = 0) {
        auto message = pwr::test::driverMessage(tsc, {1, static_cast<uint8_t>(metricId), 0, 0},
                                                pwr::test::telemetryPayload(records, extraBytes));
        return plugin.process(metadata, &message->record);
    }
};

// Two counters in 80 bytes: two records each, the fifth ignored; the second record's element
// carries "_1". GT-SCALE-FACTOR scales GT; U8.8 384 is 1.5; a field without a scale factor
// keeps its own value (factor 1).
TEST_F(TelemetryStatusTest, PStateStatusReadsEachCountersRecordsScaledInTheirFormat) {
    AggrTelemGTPstateStatus plugin;
    configure(plugin, 1, {"COUNTER0", "COUNTER1"},
              {{"X_GT-COUNTER0_Y", "15:0"},
               {"X_MEDIA-COUNTER1_Y", "7:0"},
               {"X_SCALE_GT-SCALE-FACTOR", "50"},
               {"X_FORMAT_GT-DATA-FORMAT", "U8.8"}});
    EXPECT_EQ(sample(plugin, 100,
                     {{kSocGuid, 0, 384}, {kSocGuid, 1, 768}, {kSocGuid, 0, 20}, {kSocGuid, 1, 30}, {kSocGuid, 0, 99}},
                     1),
              0);
    ASSERT_EQ(plugin.finalizeReports(), 0);
    EXPECT_EQ(values(""),
              (std::vector<std::string>{"GT/-=75.0", "GT_1/-=150.0", "MEDIA/-=20.0", "MEDIA_1/-=30.0"}));
}

// Tiles of a card get "Tile_<n>" under the card in the order their records are first seen.
TEST_F(TelemetryStatusTest, TileEndpointsGetTileEntitiesUnderTheirCard) {
    AggrTelemGTPstateStatus plugin;
    configure(plugin, 1, {"COUNTER0"}, {{"X_GT-FREQ-COUNTER0_Y", "15:0"}});
    EXPECT_EQ(sample(plugin, 100, {{kTileGuid, 3, 20}, {kTileGuid, 4, 24}}, 1), 0);
    EXPECT_EQ(sample(plugin, 200, {{kTileGuid, 3, 30}, {kTileGuid, 4, 24}}, 1), 0);
    ASSERT_EQ(plugin.finalizeReports(), 0);
    const std::vector<std::string> tiles = values("dGPU");
    ASSERT_EQ(tiles.size(), 4u);
    EXPECT_EQ(tiles[0], "dGPU/QRL_3:0:0/Tile_0/GT-FREQ/-=20.0");
    EXPECT_EQ(tiles[1], "dGPU/QRL_3:0:0/Tile_1/GT-FREQ_1/-=24.0");
    EXPECT_EQ(tiles[2], "dGPU/QRL_3:0:0/Tile_0/GT-FREQ/-=30.0");
}

TEST_F(TelemetryStatusTest, SlotsWithoutTheirObjectWarnAndResetBeforeMetadataConsumesTheSample) {
    AggrTelemGTPstateStatus plugin;
    EXPECT_EQ(plugin.reset(Plugin::ResetReason{}, 100, metadata), 2);
    EXPECT_EQ(plugin.initReports(nullptr, metadata), 1);
    EXPECT_EQ(sample(plugin, 100, {{kSocGuid, 0, 1}}, 1), 1);
    EXPECT_NE(logged().find("WARNING: AggrTelemGTPstateStatus::reset Invalid instance. Metadata may be missing or "
                            "corrupted.\n"),
              std::string::npos);
    std::vector<pwr::InputMsg*> messages;
    std::vector<pwr::Metadata*> records;
    ASSERT_EQ(plugin.initializeCollection(messages, records, "hw-dgfx-pstate", {{"K", "V"}}, metadata), 0);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(static_cast<pwr::MetricMetadata*>(records[0])->getMetricID(), 1);
    delete records[0];
    EXPECT_EQ(plugin.reset(Plugin::ResetReason{}, 100, metadata), 0);
}

// Metadata that comes after the report was prepared leaves its samples nowhere to go.
TEST_F(TelemetryStatusTest, ASampleWithoutPreparedReportIsSkipped) {
    AggrTelemGTPstateStatus plugin;
    ASSERT_EQ(plugin.processMetadata(pwr::test::counterOrder(1, {"COUNTER0"}).get()), 0);
    environment->env().setVerbosity(PW_LOG_LEVEL_WARNING);
    EXPECT_EQ(sample(plugin, 100, {{kSocGuid, 0, 1}}, 1), 1);
    EXPECT_NE(logged().find("WARNING: hw-dgfx-pstate: no report was prepared for the sample at TSC 100; it is skipped\n"),
              std::string::npos);
    EXPECT_EQ(plugin.finalizeReports(), 0);
}

// Limits in U11.3 and a field without format (U<width>.0): the table shows the last values.
// Each counter reads its own first record, c * n.
TEST_F(TelemetryStatusTest, PowerLimitsTableShowsTheLastValueOfEveryLimit) {
    AggrTelemPowerLimits plugin;
    configure(plugin, 0, {"COUNTER0", "COUNTER1"},
              {{"X_PL1-COUNTER0_Y", "14:0"},
               {"X_PL2-COUNTER0_Y", "30:16"},
               {"X_AB-COUNTER1_Y", "7:0"},
               {"X_FORMAT_PL1-DATA-FORMAT", "U11.3"},
               {"X_FORMAT_PL2-DATA-FORMAT", "U4.4"}});
    EXPECT_EQ(sample(plugin, 100, {{kSocGuid, 0, 0x002807D0}, {kSocGuid, 0, 7}}), 0);
    EXPECT_EQ(sample(plugin, 200, {{kSocGuid, 0, 0x00280FA0}, {kSocGuid, 0, 9}}), 0);
    ASSERT_EQ(plugin.finalizeReports(), 0);
    const pwr::test::RecordedTable& table = stream.table("Package Limits Summary");
    EXPECT_EQ(table.header, (std::vector<std::string>{"Package Power Limits", "Power (Watts)"}));
    EXPECT_EQ(table.rows, (std::vector<std::vector<std::string>>{{"PL", "9"}, {"PL1", "500"}, {"PL2", "2.5"}}));
}

TEST_F(TelemetryStatusTest, PowerLimitRowLabels) {
    const std::pair<const char*, const char*> cases[] = {{"PL1", "PL1"}, {"AB", "PL"}, {"X", "PL"}, {"PL4X", "PL4"}};
    for (const auto& [field, label] : cases) {
        EXPECT_EQ(AggrTelemPowerLimits::Impl::rowLabel(field), label) << field;
    }
}

// A sample taken while the machine slept (reason 1 or 2) changes no limit; the first after a
// resume (reason 0) is read as any other, as is reason 5.
TEST_F(TelemetryStatusTest, PowerLimitsSkipTheSamplesTakenAsleep) {
    struct Case {
        Plugin::ResetReason reason;
        const char* value;
    };
    const Case cases[] = {{Plugin::ResetReason(0), "2"}, {Plugin::ResetReason(1), "1"},
                          {Plugin::ResetReason(2), "1"}, {Plugin::ResetReason(5), "2"}};
    for (const Case& c : cases) {
        stream.clear();
        AggrTelemPowerLimits plugin;
        configure(plugin, 0, {"COUNTER0"}, {{"X_PL1-COUNTER0_Y", "7:0"}});
        EXPECT_EQ(sample(plugin, 100, {{kSocGuid, 0, 1}}), 0);
        EXPECT_EQ(plugin.reset(c.reason, 200, metadata), 0);
        EXPECT_EQ(sample(plugin, 200, {{kSocGuid, 0, 2}}), 0);
        ASSERT_EQ(plugin.finalizeReports(), 0);
        EXPECT_EQ(stream.table("Package Limits Summary").cell("PL1", "Power (Watts)"), c.value)
            << static_cast<int>(c.reason);
    }
}

// The limits share one entity. A limit not read at a sample (its field all ones, or its record
// not read) gives no value there, not the one it had, and the other limits, read, give theirs
// at that sample as at any other.
TEST_F(TelemetryStatusTest, ALimitNotReadCostsOnlyItsOwnSample) {
    struct Case {
        const char* name;
        std::vector<TelemetryRecord> second;
        std::vector<std::string> givenAt200;
    };
    const Case cases[] = {
        {"PL1's field reads all ones", {{kSocGuid, 0, 0x00287FFF}, {kSocGuid, 0, 8}}, {"/AB=8.0", "/PL2=40.0"}},
        {"the record of PL1 and PL2 is not read", {{0, 0, 0}, {kSocGuid, 0, 8}}, {"/AB=8.0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stream.clear();
        AggrTelemPowerLimits plugin;
        configure(plugin, 0, {"COUNTER0", "COUNTER1"},
                  {{"X_PL1-COUNTER0_Y", "14:0"}, {"X_PL2-COUNTER0_Y", "30:16"}, {"X_AB-COUNTER1_Y", "7:0"}});
        EXPECT_EQ(sample(plugin, 100, {{kSocGuid, 0, 0x00280010}, {kSocGuid, 0, 7}}), 0);
        EXPECT_EQ(sample(plugin, 200, c.second), 0);
        EXPECT_EQ(sample(plugin, 300, {{kSocGuid, 0, 0x00280020}, {kSocGuid, 0, 9}}), 0);
        ASSERT_EQ(plugin.finalizeReports(), 0);
        std::vector<std::string> given;
        for (const pwr::test::RecordedPoint& point : stream.points) {
            if (point.timestamp == 200) {
                for (const std::string& element : point.elements) {
                    given.push_back(element.substr(0, element.rfind('@')));
                }
            }
        }
        EXPECT_EQ(given, c.givenAt200);
    }
}

// Another metric id has no counters; a payload shorter than one record per counter is refused.
TEST_F(TelemetryStatusTest, PowerLimitsRefuseSamplesTheyCannotRead) {
    AggrTelemPowerLimits plugin;
    configure(plugin, 0, {"COUNTER0", "COUNTER1"}, {{"X_PL1-COUNTER0_Y", "7:0"}, {"X_PL2-COUNTER1_Y", "7:0"}});
    environment->env().setVerbosity(PW_LOG_LEVEL_DEBUG);
    EXPECT_EQ(sample(plugin, 100, {{kSocGuid, 0, 1}, {kSocGuid, 0, 1}}, 5), 1);
    EXPECT_NE(logged().find("DEBUG: The list of ordered counters is empty.\n"), std::string::npos);
    EXPECT_EQ(sample(plugin, 100, {{kSocGuid, 0, 1}}, 0, 8), 1);
    EXPECT_TRUE(stream.points.empty());
}

// Amperes in U4.4 give milliamperes; a 10-bit field without format is U10.0, with one DEBUG
// line for the field whatever the number of samples.
TEST_F(TelemetryStatusTest, VirusCurrentInMilliamperes) {
    AggrTelemCurrent plugin;
    environment->env().setVerbosity(PW_LOG_LEVEL_DEBUG);
    configure(plugin, 0, {"COUNTER0"},
              {{"X_SOC-COUNTER0_Y", "7:0"}, {"X_IO-COUNTER0_Y", "17:8"}, {"X_FORMAT_SOC-DATA-FORMAT", "U4.4"}});
    EXPECT_EQ(sample(plugin, 100, {{kSocGuid, 0, 40 | (300u << 8)}}), 0);
    EXPECT_EQ(sample(plugin, 200, {{kSocGuid, 0, 48 | (300u << 8)}}), 0);
    const std::string log = logged();
    const std::string line = "DEBUG: Data format not set for counter COUNTER0, using the default.\n";
    EXPECT_EQ(log.find(line), log.rfind(line));
    EXPECT_NE(log.find(line), std::string::npos);
    EXPECT_EQ(sample(plugin, 300, {{kSocGuid, 0, 1}}, 5), 1);
    EXPECT_NE(logged().find("DEBUG: The list of ordered counters is empty.\n"), std::string::npos);
    // Only pmt-current has data: dgfx-current's empty metric is left alone.
    EXPECT_EQ(plugin.finalizeReports(), 0);
    EXPECT_EQ(values(""), (std::vector<std::string>{"SOC/-=2500.0", "IO/-=300000.0",
                                                                         "SOC/-=3000.0", "IO/-=300000.0"}));
}

// Both features' metrics exist whichever was asked for, and each takes its own metadata.
TEST_F(TelemetryStatusTest, VirusCurrentKeepsTheTwoFeaturesApart) {
    AggrTelemCurrent plugin;
    std::vector<pwr::InputMsg*> messages;
    std::vector<pwr::Metadata*> records;
    ASSERT_EQ(plugin.initializeCollection(messages, records, "dgfx-current", {{"K", "V"}}, metadata), 0);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(static_cast<pwr::MetricMetadata*>(records[0])->getMetricID(), 1);
    delete records[0];
    configure(plugin, 1, {"COUNTER0"}, {{"X_GT-COUNTER0_Y", "7:0"}, {"X_FORMAT_GT-DATA-FORMAT", "U4.4"}});
    EXPECT_EQ(sample(plugin, 100, {{kTileGuid, 3, 32}}, 1), 0);
    EXPECT_EQ(sample(plugin, 100, {{kSocGuid, 0, 32}}, 0), 1) << "pmt-current has no counters";
    EXPECT_EQ(plugin.finalizeReports(), 0);
    EXPECT_EQ(values("dGPU"), (std::vector<std::string>{"dGPU/QRL_3:0:0/Tile_0/GT/-=2000.0"}));
}

}  // namespace
