// The residency worker's samples: each field's change becomes the time of one state, limited
// to the sample's duration, the rest going to the default state; entities and states are made
// when first met.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/metrics/metric_test_support.h"
#include "framework/metadata.h"
#include "plugins/driver_message.h"
#include "plugins/platform/telemetry/aggr_telem_res_instance.h"
#include "plugins/platform/telemetry_payload.h"
#include "runtime/unique_id.h"

namespace {

using pwr::test::kSocGuid;
using pwr::test::kTileGuid;
using pwr::test::telemetryPayload;
using pwr::test::TelemetryRecord;

class ResidencySamplesTest : public pwr::test::MetricTest {
  protected:
    void SetUp() override {
        MetricTest::SetUp();
        environment->env().setWriterStream(stream.stream());
        pwr::UniqueIdRegistry::getInstance();
        instance = std::make_unique<AggrTelemResInstance>(1, 4, "test-res", "Test Residency", "");
    }
    // The counters, the settings and the report.
    void setUp(const std::vector<std::string>& counters, const pwr::MetadataValues& values) {
        ASSERT_EQ(instance->processMetadata(pwr::test::counterOrder(4, counters).get()), 0);
        pwr::MetricMetadata record(1, 4);
        for (const auto& [key, value] : values) {
            record.addValue(key, value);
        }
        ASSERT_EQ(instance->processMetadata(&record), 0);
        ASSERT_EQ(instance->initReports(nullptr, metadata), 0);
        environment->debug().clear();
    }
    int sample(uint64_t tsc, const std::vector<TelemetryRecord>& records, std::size_t extraBytes = 0) {
        auto message = pwr::test::driverMessage(tsc, {1, 4, 0, 0}, telemetryPayload(records, extraBytes));
        return instance->process(metadata, &message->record);
    }
    // Every delivered element, after the reports are finalised.
    std::vector<std::string> delivered() {
        instance->finalizeReports();
        return stream.elementsStartingWith("");
    }

    std::unique_ptr<AggrTelemResInstance> instance;
};

// Two states of one counter, with and without a default state: each limited to the duration,
// together limited to it when a default state takes the rest.
TEST_F(ResidencySamplesTest, StatesAreLimitedToTheDuration) {
    struct Case {
        const char* name;
        const char* defaultState;
        const char* scale;
        uint64_t a, b;  // the field deltas in counter ticks
        std::vector<std::string> elements;
        const char* warning;
    };
    const Case cases[] = {
        {"the rest goes to the default state",
         "D",
         "1",
         300,
         500,
         {"P/A=300@1000", "P/B=500@1000", "P/D=200@1000"},
         ""},
        {"the second state is capped",
         "D",
         "1",
         700,
         500,
         {"P/A=700@1000", "P/B=300@1000", "P/D=0@1000"},
         "Capping counter B to sample duration"},
        {"without a default state each stands", "", "1", 700, 500, {"P/A=700@1000", "P/B=500@1000"}, ""},
        {"a scaled delta past the duration",
         "",
         "2.0",
         750,
         0,
         {"P/A=1000@1000", "P/B=0@1000"},
         "WARNING: Residency of PMT Residency metric  = 1500 TSC ticks, but actual sample duration = 1000 "
         "TSC ticks"},
    };
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        stream.clear();
        pwr::MetadataValues values = {{"X_A-COUNTER0_B", "15:0"},
                                      {"X_B-COUNTER0_B", "31:16"},
                                      {"X_CALC-SCALE", c.scale},
                                      {"X_TOP-LEVEL-ENTITY", "P"}};
        if (*c.defaultState != 0) {
            values.push_back({"X_DEFAULT-STATE", c.defaultState});
        }
        setUp({"COUNTER0"}, values);
        EXPECT_EQ(sample(1000, {{kSocGuid, 0, 0x00020001}}), 0) << c.name;
        EXPECT_EQ(sample(2000, {{kSocGuid, 0, 0x00020001 + c.a + (c.b << 16)}}), 0) << c.name;
        EXPECT_EQ(delivered(), c.elements) << c.name;
        EXPECT_NE(logged().find(c.warning), std::string::npos) << c.name << logged();
    }
}

// A field counts across its own wrap: an 8-bit field from 250 to 4 moved on by 10 (in an
// interval shorter than the 256 ticks in which it can pass its whole range).
TEST_F(ResidencySamplesTest, AFieldCountsAcrossItsWrap) {
    setUp({"COUNTER0"}, {{"X_A-COUNTER0_B", "7:0"}, {"X_CALC-SCALE", "1"}, {"X_TOP-LEVEL-ENTITY", "P"}});
    EXPECT_EQ(sample(1000, {{kSocGuid, 0, 0x1FA}}), 0);
    EXPECT_EQ(sample(1200, {{kSocGuid, 0, 0x204}}), 0);
    EXPECT_EQ(delivered(), (std::vector<std::string>{"P/A=10@200"}));
}

// An interval in which a field can pass its whole range more than once (an 8-bit field of one
// count per tick, 256 ticks) is not measured: the entity's states, the default one too, get
// none of it, its time is Unknown, the line says which poll interval measures the field, once,
// and the next interval short enough is measured again.
TEST_F(ResidencySamplesTest, AnIntervalLongerThanAFieldCanMeasureIsUnknownAndSaidOnce) {
    setUp({"COUNTER0"}, {{"X_A-COUNTER0_B", "7:0"},
                         {"X_B-COUNTER0_B", "31:16"},
                         {"X_CALC-SCALE", "1"},
                         {"X_DEFAULT-STATE", "C0"},
                         {"X_TOP-LEVEL-ENTITY", "P"}});
    EXPECT_EQ(sample(1000, {{kSocGuid, 0, 0x00000010}}), 0);
    EXPECT_EQ(sample(1200, {{kSocGuid, 0, 0x00100020}}), 0);  // A 16, B 16: C0 168
    EXPECT_EQ(sample(1600, {{kSocGuid, 0, 0x00400030}}), 0);  // 400 ticks: not measured
    EXPECT_EQ(sample(2000, {{kSocGuid, 0, 0x00A00040}}), 0);  // again
    EXPECT_EQ(sample(2100, {{kSocGuid, 0, 0x00B00048}}), 0);  // A 8, B 16: C0 76
    const std::vector<std::string> elements = delivered();
    EXPECT_EQ(elements, (std::vector<std::string>{"P/A=16@200", "P/B=16@200", "P/C0=168@200", "P/A=8@100",
                                                  "P/B=16@100", "P/C0=76@100"}));
    const std::string said = "ERROR: test-res: The telemetry field A (bits 7:0 of counter COUNTER0) is 8 bits wide";
    const std::string errors = environment->errors().text();
    EXPECT_NE(errors.find(said), std::string::npos) << errors;
    EXPECT_EQ(errors.find(said), errors.rfind(said)) << errors;
    const auto& table = stream.table("Test Residency Summary: Residency (Time)");
    EXPECT_EQ(table.cell("Unknown", "P Residency (msec)"), "0.80") << stream.render();
}

// The first sample and a sample of another size are baselines: the next sample is measured
// against them. A reset changes nothing by itself (the container decides what a sleep takes),
// and a reason above 4 is refused.
TEST_F(ResidencySamplesTest, BaselinesDeliverNothing) {
    setUp({"COUNTER0"}, {{"X_A-COUNTER0_B", "15:0"}, {"X_CALC-SCALE", "1"}, {"X_TOP-LEVEL-ENTITY", "P"}});
    EXPECT_EQ(sample(1000, {{kSocGuid, 0, 100}}), 0);
    EXPECT_EQ(sample(2000, {{kSocGuid, 0, 200}, {kSocGuid, 1, 5}}), 0) << "more records than before";
    EXPECT_TRUE(stream.elementsStartingWith("").empty());
    ASSERT_EQ(instance->reset(1, 3000, metadata), 0);
    EXPECT_EQ(sample(3000, {{kSocGuid, 0, 900}, {kSocGuid, 1, 5}}), 0);
    EXPECT_EQ(delivered(), (std::vector<std::string>{"P/A=700@1000", "P/A=0@1000"})) << "one entity per endpoint";
    EXPECT_EQ(instance->reset(5, 5000, metadata), 1);
}

// Records are shared out counter by counter; a 40-byte payload holds two records.
TEST_F(ResidencySamplesTest, RecordsAreSharedOutCounterByCounter) {
    setUp({"COUNTER0", "COUNTER1"},
          {{"X_A-COUNTER0_B", "15:0"}, {"X_B-COUNTER1_B", "15:0"}, {"X_CALC-SCALE", "1"}});
    // Two records per counter: the endpoints of counter 0's records are 5 and 2.
    EXPECT_EQ(sample(1000, {{kTileGuid, 5, 0}, {kTileGuid, 2, 0}, {kTileGuid, 5, 0}, {kTileGuid, 2, 0}}), 0);
    EXPECT_EQ(sample(2000, {{kTileGuid, 5, 10}, {kTileGuid, 2, 20}, {kTileGuid, 5, 30}, {kTileGuid, 2, 40}}),
              0);
    const std::vector<std::string> elements = delivered();
    const std::string device = "dGPU/" + DeviceEntityTree::deviceName(kTileGuid, 3);
    EXPECT_EQ(elements,
              (std::vector<std::string>{device + "/Tile_0/A=10@1000", device + "/Tile_1/A=20@1000",
                                        device + "/Tile_0/B=30@1000", device + "/Tile_1/B=40@1000"}));
}

TEST_F(ResidencySamplesTest, AShortPayloadIsReadWithinItsLength) {
    setUp({"COUNTER0"}, {{"X_A-COUNTER0_B", "15:0"}, {"X_CALC-SCALE", "1"}, {"X_TOP-LEVEL-ENTITY", "P"}});
    environment->env().setVerbosity(PW_LOG_LEVEL_DEBUG);
    EXPECT_EQ(sample(1000, {{kSocGuid, 0, 1}}, 8), 0);
    EXPECT_EQ(sample(2000, {{kSocGuid, 0, 6}}, 8), 0) << "the last 8 bytes are not read";
    EXPECT_EQ(sample(3000, {}, 8), 1);
    EXPECT_NE(logged().find("DEBUG: Invalid payload. Number of counters is 0\n"), std::string::npos);
    EXPECT_EQ(delivered(), (std::vector<std::string>{"P/A=5@1000"}));
}

// With entity attributes ("CORE0:C1") each field keys the entity its own attribute names:
// a record holding two cores' fields reports two entities.
TEST_F(ResidencySamplesTest, EachFieldKeysTheEntityOfItsAttribute) {
    setUp({"COUNTER0"}, {{"X_A:S1-COUNTER0_B", "15:0"},
                         {"X_B:S1-COUNTER0_B", "31:16"},
                         {"X_A:S2-COUNTER0_B", "47:32"},
                         {"X_CALC-SCALE", "1"},
                         {"X_TOP-LEVEL-ENTITY", "SoC"}});
    EXPECT_EQ(sample(1000, {{kSocGuid, 0, 0}}), 0);
    EXPECT_EQ(sample(2000, {{kSocGuid, 0, 100 | 200ull << 16 | 300ull << 32}}), 0);
    EXPECT_EQ(delivered(),
              (std::vector<std::string>{"SoC/A/S1=100@1000", "SoC/B/S1=200@1000", "SoC/A/S2=300@1000"}));
}

// The default state stands at its position among an entity's states: 1 puts it second, 255
// last; an unknown telemetry device makes no entity.
TEST_F(ResidencySamplesTest, TheDefaultStateTakesItsPosition) {
    for (const auto& [position, order] : std::vector<std::pair<std::string, std::string>>{
             {"1", "A,D,B,C"}, {"LAST", "A,B,C,D"}, {"0", "D,A,B,C"}}) {
        TearDown();
        SetUp();
        stream.clear();
        setUp({"COUNTER0"}, {{"X_A-COUNTER0_B", "7:0"},
                             {"X_B-COUNTER0_B", "15:8"},
                             {"X_C-COUNTER0_B", "23:16"},
                             {"X_CALC-SCALE", "1"},
                             {"X_DEFAULT-STATE", "D"},
                             {"X_DEFAULT-STATE-POSITION", position},
                             {"X_TOP-LEVEL-ENTITY", "P"}});
        EXPECT_EQ(sample(1000, {{kSocGuid, 0, 0}}), 0);
        EXPECT_EQ(sample(2000, {{kSocGuid, 0, 1}}), 0);
        std::string states;
        for (const pwr::DataDescriptor* descriptor : instance->metric()->getDescriptorList()) {
            states += (states.empty() ? "" : ",") + descriptor->getName();
        }
        EXPECT_EQ(states, order) << position;
    }
    environment->debug().clear();
    EXPECT_EQ(sample(3000, {{0x12345678, 9, 0}}), 0) << "its record is left out";
    EXPECT_EQ(
        logged(),
        "WARNING: Unknown PMT type\nWARNING: PMT Residency metric plugin failed to initialize descriptors\n");
}

// The sample after a sleep is only a new baseline: the interval that holds the sleep reaches
// no state and is Unknown in the summary, also when the sleep lies within the first interval
// (before anything was measured). The reset the sample carries changes nothing by itself.
TEST_F(ResidencySamplesTest, TheIntervalOfASleepIsUnknown) {
    struct Case {
        const char* name;
        uint64_t sleep;                // from here to 300 ticks later
        std::vector<uint64_t> counts;  // at 1000, 2000, ... 4000; the sample after the sleep carries the reset
        std::vector<std::string> elements;
    };
    const std::vector<std::string> busy = {"P/A=200@1000", "P/D=800@1000"};
    const Case cases[] = {
        {"in the middle", 2500, {0, 100, 5000, 5200}, {"P/A=100@1000", "P/D=900@1000", busy[0], busy[1]}},
        {"within the first interval", 1500, {0, 5000, 5200, 5400}, {busy[0], busy[1], busy[0], busy[1]}},
    };
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        stream.clear();
        metadata.startTSC = 1000;
        metadata.stopTSC = 4000;
        setUp({"COUNTER0"}, {{"X_A-COUNTER0_B", "15:0"},
                             {"X_CALC-SCALE", "1"},
                             {"X_DEFAULT-STATE", "D"},
                             {"X_TOP-LEVEL-ENTITY", "P"}});
        environment->env().addSystemStateEvent(c.sleep, 4);
        environment->env().addSystemStateEvent(c.sleep + 300, 1);
        for (std::size_t i = 0; i < c.counts.size(); ++i) {
            const uint64_t tsc = 1000 * (i + 1);
            if (tsc - 1000 < c.sleep && c.sleep < tsc) {
                ASSERT_EQ(instance->reset(0, tsc, metadata), 0) << c.name;
            }
            EXPECT_EQ(sample(tsc, {{kSocGuid, 0, c.counts[i]}}), 0) << c.name;
        }
        EXPECT_EQ(delivered(), c.elements) << c.name;
        const auto& table = stream.table("Test Residency Summary: Residency (Time)");
        EXPECT_EQ(table.cell("Unknown", "P Residency (msec)"), "1.00") << c.name << stream.render();
    }
}

// A record whose entity cannot be made (its endpoint could not be read: an unknown GUID) is
// skipped: the other records are measured, and which entity is left out is said once.
TEST_F(ResidencySamplesTest, AnUnreadableRecordLeavesOutItsEntityAlone) {
    setUp({"COUNTER0", "COUNTER1", "COUNTER2"}, {{"X_CORE0:C1-COUNTER0_B", "15:0"},
                                                 {"X_CORE1:C1-COUNTER1_B", "15:0"},
                                                 {"X_CORE2:C1-COUNTER2_B", "15:0"},
                                                 {"X_CALC-SCALE", "1"},
                                                 {"X_DEFAULT-STATE", "C0"},
                                                 {"X_TOP-LEVEL-ENTITY", "SoC"}});
    environment->env().setVerbosity(PW_LOG_LEVEL_ERROR);
    const uint32_t unread = 0;
    EXPECT_EQ(sample(1000, {{kSocGuid, 0, 0}, {unread, 0, 0}, {kSocGuid, 0, 0}}), 0);
    EXPECT_EQ(sample(2000, {{kSocGuid, 0, 250}, {unread, 0, 0}, {kSocGuid, 0, 500}}), 0);
    EXPECT_EQ(sample(3000, {{kSocGuid, 0, 500}, {unread, 0, 0}, {kSocGuid, 0, 1000}}), 0);
    EXPECT_EQ(delivered(),
              (std::vector<std::string>{"SoC/CORE0/C1=250@1000", "SoC/CORE2/C1=500@1000", "SoC/CORE0/C0=750@1000",
                                        "SoC/CORE2/C0=500@1000", "SoC/CORE0/C1=250@1000", "SoC/CORE2/C1=500@1000",
                                        "SoC/CORE0/C0=750@1000", "SoC/CORE2/C0=500@1000"}));
    const std::string text = environment->errors().text() + logged();
    const std::string said =
        "ERROR: test-res: The telemetry record of counter COUNTER1 of the endpoint at position 0 cannot be read; "
        "CORE1 is left out of the report\n";
    ASSERT_NE(text.find(said), std::string::npos) << text;
    EXPECT_EQ(text.find(said, text.find(said) + 1), std::string::npos) << "said once\n" << text;
}

// A record read again after samples that could not read it counts from its first reading
// back, never from the zeros of the lost ones: that reading is only the reference.
TEST_F(ResidencySamplesTest, ARecordReadAgainCountsFromItsFirstReadingBack) {
    setUp({"COUNTER0", "COUNTER1"}, {{"X_CORE0:C1-COUNTER0_B", "15:0"},
                                     {"X_CORE1:C1-COUNTER1_B", "15:0"},
                                     {"X_CALC-SCALE", "1"},
                                     {"X_TOP-LEVEL-ENTITY", "SoC"}});
    const uint32_t unread = 0;
    EXPECT_EQ(sample(1000, {{kSocGuid, 0, 0}, {kSocGuid, 0, 100}}), 0);
    EXPECT_EQ(sample(2000, {{kSocGuid, 0, 250}, {unread, 0, 0}}), 0);
    EXPECT_EQ(sample(3000, {{kSocGuid, 0, 500}, {kSocGuid, 0, 30000}}), 0);
    EXPECT_EQ(sample(4000, {{kSocGuid, 0, 750}, {kSocGuid, 0, 30400}}), 0);
    EXPECT_EQ(delivered(), (std::vector<std::string>{"SoC/CORE0/C1=250@1000", "SoC/CORE0/C1=250@1000",
                                                     "SoC/CORE0/C1=250@1000", "SoC/CORE1/C1=400@1000"}));
    // CORE1 had no values yet when its record was lost: nothing of it was measured, so nothing
    // of it is Unknown either.
    EXPECT_TRUE(stream.table("Test Residency Summary: Residency (Time)").row("Unknown").empty()) << stream.render();
}

// An entity whose states come from several counters gets nothing from a sample that could not
// read one of them, nor from the next, whose reading of it has nothing to count from and is only
// its new baseline: its default state would otherwise take the time of the state not measured.
TEST_F(ResidencySamplesTest, AnEntityMissingOneOfItsCountersGetsNothingFromTheSample) {
    setUp({"COUNTER0", "COUNTER1"}, {{"X_A-COUNTER0_B", "15:0"},
                                     {"X_B-COUNTER1_B", "15:0"},
                                     {"X_CALC-SCALE", "1"},
                                     {"X_DEFAULT-STATE", "D"},
                                     {"X_TOP-LEVEL-ENTITY", "P"}});
    const uint32_t unread = 0;
    EXPECT_EQ(sample(1000, {{kSocGuid, 0, 0}, {kSocGuid, 0, 0}}), 0);
    EXPECT_EQ(sample(2000, {{kSocGuid, 0, 100}, {kSocGuid, 0, 300}}), 0);
    EXPECT_EQ(sample(3000, {{kSocGuid, 0, 200}, {unread, 0, 0}}), 0);
    EXPECT_EQ(sample(4000, {{kSocGuid, 0, 300}, {kSocGuid, 0, 900}}), 0);
    EXPECT_EQ(sample(5000, {{kSocGuid, 0, 400}, {kSocGuid, 0, 1200}}), 0);
    EXPECT_EQ(delivered(), (std::vector<std::string>{"P/A=100@1000", "P/B=300@1000", "P/D=600@1000",
                                                     "P/A=100@1000", "P/B=300@1000", "P/D=600@1000"}));
    // The interval up to the sample that lost the record, and the one up to the new baseline,
    // are Unknown.
    EXPECT_EQ(stream.table("Test Residency Summary: Residency (Time)").cell("Unknown", "P Residency (msec)"), "2.00")
        << stream.render();
}

// A record whose value reads all ones (its GUID and endpoint kept) was not read either: its
// entity's time up to it and up to the next reading, only a new baseline, is Unknown, and the
// loss is said once.
TEST_F(ResidencySamplesTest, ARecordReadingAllOnesIsLeftOut) {
    setUp({"COUNTER0"}, {{"X_A-COUNTER0_B", "15:0"},
                         {"X_CALC-SCALE", "1"},
                         {"X_DEFAULT-STATE", "D"},
                         {"X_TOP-LEVEL-ENTITY", "P"}});
    environment->env().setVerbosity(PW_LOG_LEVEL_ERROR);
    constexpr uint64_t kOnes = ~uint64_t{0};
    for (const auto& [tsc, value] : std::vector<std::pair<uint64_t, uint64_t>>{
             {1000, 0}, {2000, 100}, {3000, kOnes}, {4000, kOnes}, {5000, 300}, {6000, 400}}) {
        EXPECT_EQ(sample(tsc, {{kSocGuid, 0, value}}), 0) << tsc;
    }
    EXPECT_EQ(delivered(), (std::vector<std::string>{"P/A=100@1000", "P/D=900@1000", "P/A=100@1000", "P/D=900@1000"}));
    EXPECT_EQ(stream.table("Test Residency Summary: Residency (Time)").cell("Unknown", "P Residency (msec)"), "3.00")
        << stream.render();
    const std::string said = "ERROR: test-res: The telemetry record of counter COUNTER0 (GUID 0x" +
                             [] {
                                 char guid[16];
                                 std::snprintf(guid, sizeof(guid), "%x", kSocGuid);
                                 return std::string(guid);
                             }() +
                             ", endpoint 0) reads all ones (no reading); the samples that read so are left out of "
                             "the report\n";
    EXPECT_EQ(environment->errors().text(), said);
}

// A field that metadata adds after its entity was made gets its state on first need.
TEST_F(ResidencySamplesTest, AStateAddedLaterIsMadeOnFirstNeed) {
    setUp({"COUNTER0"},
          {{"X_A:S1-COUNTER0_B", "15:0"}, {"X_CALC-SCALE", "1"}, {"X_TOP-LEVEL-ENTITY", "SoC"}});
    EXPECT_EQ(sample(1000, {{kSocGuid, 0, 0}}), 0);
    EXPECT_EQ(sample(2000, {{kSocGuid, 0, 10}}), 0);
    pwr::MetricMetadata more(1, 4);
    more.addValue("X_A:S2-COUNTER0_B", "31:16");
    ASSERT_EQ(instance->processMetadata(&more), 0);
    EXPECT_EQ(sample(3000, {{kSocGuid, 0, 30 | 5ull << 16}}), 0);
    EXPECT_EQ(delivered(),
              (std::vector<std::string>{"SoC/A/S1=10@1000", "SoC/A/S1=20@1000", "SoC/A/S2=5@1000"}));
}

}  // namespace
