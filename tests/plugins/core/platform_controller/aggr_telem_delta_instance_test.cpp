#include "plugins/core/platform_controller/aggr_telem_delta_instance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>

#include "common/metrics/metric_test_support.h"
#include "framework/metadata.h"
#include "metrics/metric.h"
#include "plugins/core/platform_controller/aggr_telem_bw.h"
#include "plugins/core/platform_controller/aggr_telem_count.h"
#include "plugins/core/platform_controller/aggr_telem_power.h"
#include "plugins/driver_message.h"
#include "plugins/feature_table/telemetry_sample.h"
#include "runtime/quantity.h"
#include "runtime/unique_id.h"

namespace {

using pwr::test::kSocGuid;
using pwr::test::kTileGuid;
using Record = pwr::test::TelemetryRecord;

// One value handed to the metric: "<entity>/<descriptor>", the value, the duration.
struct Given {
    std::string element;
    double value;
    uint64_t duration;
};

// The delta worker, recording what it hands to the metric.
template <class Base>
class Probe : public Base {
  public:
    using Base::Base;
    std::vector<Given> given;

  protected:
    int setDataValue(pwr::DataElement& element, double value, uint64_t duration, uint64_t timestamp) override {
        given.push_back({element.getEntity()->getName() + "/" + element.getDescriptor()->getName(), value, duration});
        return Base::setDataValue(element, value, duration, timestamp);
    }
};

using DeltaProbe = Probe<AggrTelemDeltaInstance>;

class AggrTelemDeltaInstanceTest : public pwr::test::MetricTest {
  protected:
    void SetUp() override {
        MetricTest::SetUp();
        pwr::UniqueIdRegistry::getInstance();  // makes the standard quantities
        fresh();
    }
    void fresh() {
        instance = std::make_unique<DeltaProbe>(1, 0, "soc-pwr", "SoC Power", "PMT-SOC-PWR", "",
                                                pwr::Quantity::energy());
        stream.clear();
        environment->debug().clear();
        environment->errors().clear();
    }
    // The counters of a sample in payload order (operation names carry them second).
    template <class Instance>
    void counters(Instance& target, const std::vector<std::string>& names) {
        pwr::MsgMetadata record(1, 0, 0);
        for (const std::string& name : names) {
            record.addMetaValue(new pwr::OperationMetadata("PMT_" + name + "_READ", "AGGR-TELEM", 16));
        }
        ASSERT_EQ(target.processMetadata(&record), 0);
    }
    void counters(const std::vector<std::string>& names) { counters(*instance, names); }
    template <class Instance>
    int configure(Instance& target, const pwr::MetadataValues& values) {
        pwr::MetricMetadata record(1, 0);
        for (const auto& [key, value] : values) {
            record.addValue(key, value);
        }
        return target.processMetadata(&record);
    }
    int configure(const pwr::MetadataValues& values) { return configure(*instance, values); }
    template <class Instance>
    int sample(Instance& target, uint64_t tsc, const std::vector<uint8_t>& bytes) {
        auto message = pwr::test::driverMessage(tsc, {1, 0, 0, 0}, bytes);
        return target.process(metadata, &message->record);
    }
    int sample(uint64_t tsc, const std::vector<Record>& records) {
        return sample(*instance, tsc, pwr::test::telemetryPayload(records));
    }
    // A counter of one IP on the SoC endpoint, ready for samples.
    void oneIp(const std::string& bits, const pwr::MetadataValues& more = {}) {
        counters({"COUNTER0"});
        pwr::MetadataValues values = {{"P_E-COUNTER0_BITS", bits}, {"P_ENTITY_CONSTANT_TOP-LEVEL-ENTITY", "SoC"}};
        values.insert(values.end(), more.begin(), more.end());
        ASSERT_EQ(configure(values), 0);
        ASSERT_EQ(instance->initReports(nullptr, metadata), 0);
    }

    std::unique_ptr<DeltaProbe> instance;
};

// A field that steps back within half its range wrapped once: the count across the wrap. One
// that steps back further was reset (a wrap of its whole range is never counted): its interval
// gives no value, it is said once, and the reading is its new baseline.
TEST_F(AggrTelemDeltaInstanceTest, AFieldThatWrapsGivesTheCountAcrossTheWrap) {
    struct Case {
        const char* bits;
        uint64_t from;
        uint64_t to;
        double delta;  // -1: reset, no value
    };
    const Case cases[] = {
        {"15:0", (1ull << 16) - 6, 4, 10},
        {"47:0", (1ull << 48) - 6, 4, 10},
        {"63:0", ~0ull - 5, 4, 10},
        {"7:0", 200, 60, 116},
        {"7:0", 100, 90, -1},
        {"63:0", 1000, 5, -1},
        {"15:8", 0x0500, 0x0700, 2},
    };
    for (const Case& c : cases) {
        fresh();
        environment->errors().clear();
        oneIp(c.bits);
        ASSERT_EQ(sample(100, {{kSocGuid, 0, c.from}}), 0) << c.bits;
        ASSERT_EQ(sample(200, {{kSocGuid, 0, c.to}}), 0) << c.bits;
        const bool reset = environment->errors().text().find("it was reset") != std::string::npos;
        EXPECT_EQ(reset, c.delta < 0) << c.bits << " " << c.from << ": " << environment->errors().text();
        if (c.delta < 0) {
            EXPECT_TRUE(instance->given.empty()) << c.bits << " " << c.from;
            continue;
        }
        ASSERT_EQ(instance->given.size(), 1u) << c.bits;
        EXPECT_EQ(instance->given[0].element, "SoC/E");
        EXPECT_DOUBLE_EQ(instance->given[0].value, c.delta) << c.bits;
    }
}

TEST_F(AggrTelemDeltaInstanceTest, DeltasAreConvertedScaledAndDividedInThatOrder) {
    struct Case {
        const char* name;
        pwr::MetadataValues pairs;
        uint64_t delta;
        double value;
        const char* error;
    };
    // The key whose last part is "SCALE-FACTOR" alone names an IP of that name, which no
    // counter has.
    const Case cases[] = {
        {"divider 1000, scale 2, U32.16",
         {{"P_D_CONSTANT_E-DIVIDER", "1000"}, {"P_S_CONSTANT_E-SCALE-FACTOR", "2"}, {"P_F_CONSTANT_E-DATA-FORMAT", "U32.16"}},
         1ull << 17, 0.004, ""},
        {"a zero divider and factor are 1", {{"P_D_CONSTANT_E-DIVIDER", "0"}, {"P_S_CONSTANT_E-SCALE-FACTOR", "0"}}, 7, 7,
         ""},
        {"a factor without its IP's name matches no IP", {{"P_S_CONSTANT_SCALE-FACTOR", "3"}}, 7, 7,
         "ERROR: Could not find counter name match for scale factor attribute SCALE-FACTOR\n"},
        {"a hexadecimal factor", {{"P_S_CONSTANT_E-SCALE-FACTOR", "0x10"}}, 2, 32, ""},
    };
    for (const Case& c : cases) {
        fresh();
        oneIp("63:0", c.pairs);
        ASSERT_EQ(sample(100, {{kSocGuid, 0, 1000}}), 0) << c.name;
        ASSERT_EQ(sample(200, {{kSocGuid, 0, 1000 + c.delta}}), 0) << c.name;
        ASSERT_EQ(instance->given.size(), 1u) << c.name;
        EXPECT_NEAR(instance->given[0].value, c.value, 1e-12) << c.name;
        EXPECT_EQ(environment->errors().text(), c.error) << c.name;
    }
}

// Every value's duration is the span from its reference sample, which its delta covers. A
// reset changes nothing by itself: the value whose interval holds a sleep is only the
// container's new baseline, and the next one is measured from it.
TEST_F(AggrTelemDeltaInstanceTest, TheIntervalOfASleepIsNotMeasured) {
    metadata.startTSC = 100;
    environment->env().addSystemStateEvent(200, 4);
    environment->env().addSystemStateEvent(280, 1);
    environment->env().addSystemStateEvent(650, 4);
    environment->env().addSystemStateEvent(690, 1);
    oneIp("31:0");
    const pwr::SystemMetadata system;
    ASSERT_EQ(sample(100, {{kSocGuid, 0, 10}}), 0);
    EXPECT_EQ(instance->reset(0, 300, system), 0);
    ASSERT_EQ(sample(300, {{kSocGuid, 0, 50}}), 0);
    ASSERT_EQ(sample(450, {{kSocGuid, 0, 53}}), 0);
    ASSERT_EQ(sample(500, {{kSocGuid, 0, 60}}), 0);
    ASSERT_EQ(sample(600, {{kSocGuid, 0, 61}}), 0);
    EXPECT_EQ(instance->reset(0, 700, system), 0);
    ASSERT_EQ(sample(700, {{kSocGuid, 0, 1000}}), 0);
    ASSERT_EQ(sample(800, {{kSocGuid, 0, 1002}}), 0);
    instance->finalizeReports();
    EXPECT_EQ(stream.elementsStartingWith(""),
              (std::vector<std::string>{"SoC/E=3.0@150", "SoC/E=7.0@50", "SoC/E=1.0@100", "SoC/E=2.0@100"}));
    EXPECT_EQ(instance->reset(5, 900, system), 1);
    EXPECT_NE(logged().find("WARNING: Invalid reset reason given. AggrTelemDeltaInstance::reset\n"), std::string::npos);
}

// A record whose value reads all ones (its GUID kept) was not read: nothing is counted up to it
// nor from it (the next reading is only the new reference, each value giving its own span), and
// the loss is said once.
TEST_F(AggrTelemDeltaInstanceTest, ARecordReadingAllOnesIsNotMeasured) {
    environment->env().setVerbosity(PW_LOG_LEVEL_ERROR);
    oneIp("31:0");
    constexpr uint64_t kOnes = ~uint64_t{0};
    for (const auto& [tsc, value] :
         std::vector<std::pair<uint64_t, uint64_t>>{{100, 10}, {200, 20}, {300, kOnes}, {400, 40}, {500, 50}}) {
        ASSERT_EQ(sample(tsc, {{kSocGuid, 0, value}}), 0) << tsc;
    }
    instance->finalizeReports();
    EXPECT_EQ(stream.elementsStartingWith(""), (std::vector<std::string>{"SoC/E=10.0@100", "SoC/E=10.0@100"}));
    EXPECT_EQ(environment->errors().text(), "ERROR: soc-pwr: The telemetry record of counter COUNTER0 reads all ones "
                                            "(no reading); the samples that read so are left out of the report\n");
}

// A record read as all ones costs its entity its own interval and the next one (its next
// reading has nothing to count from and is only its new baseline), never a later interval nor
// another entity's, and one read so at the stop its own interval; the time not measured is said
// beside the table, entity by entity, since a table of deltas has no state to show it in.
TEST_F(AggrTelemDeltaInstanceTest, TheTimeARecordNotReadCostsIsSaidBesideTheTable) {
    metadata.startTSC = 100;
    metadata.stopTSC = 600;
    counters({"COUNTER0", "COUNTER1"});
    ASSERT_EQ(configure({{"P_PKG:E-COUNTER0_B", "31:0"}, {"P_GT:E-COUNTER1_B", "31:0"},
                         {"P_ENTITY_CONSTANT_TOP-LEVEL-ENTITY", "SoC"}}),
              0);
    ASSERT_EQ(instance->initReports(nullptr, metadata), 0);
    constexpr uint64_t kOnes = ~uint64_t{0};
    const uint64_t pkg[] = {10, 20, kOnes, 40, 50, kOnes};
    for (uint64_t k = 0; k < 6; ++k) {
        ASSERT_EQ(sample(100 + 100 * k, {{kSocGuid, 0, pkg[k]}, {kSocGuid, 0, 5 * k}}), 0) << k;
    }
    ASSERT_EQ(instance->finalizeReports(), 0);
    std::vector<std::string> given;
    for (const Given& g : instance->given) {
        given.push_back(g.element + "=" + std::to_string(static_cast<int>(g.value)) + "@" + std::to_string(g.duration));
    }
    EXPECT_EQ(given, (std::vector<std::string>{"PKG/E=10@100", "GT/E=5@100", "GT/E=5@100", "GT/E=5@100",
                                               "PKG/E=10@100", "GT/E=5@100", "GT/E=5@100"}));
    std::vector<std::string> notes;
    for (const pwr::MetricContainerInfoMessage& info : stream.infos) {
        if (info.getTextInfo() != nullptr) {
            info.getTextInfo()->getPostTableNotes(notes);
        }
    }
    // 300 ticks of the 1 MHz clock in a run of 500.
    EXPECT_EQ(notes, (std::vector<std::string>{
                         "Time not measured: PKG 0.30 ms (60.00 % of 0.50 ms): samples left out 0.30 ms. Totals "
                         "and rates, where the table gives them, cover the measured time only."}));
}

// The first sample only starts the measure: the first values cover the span from it, not
// from the collection's begin, so that a gap before the first sample lowers no rate.
TEST_F(AggrTelemDeltaInstanceTest, TheFirstValuesCoverTheSpanFromTheFirstSample) {
    metadata.startTSC = 1000;
    oneIp("31:0");
    ASSERT_EQ(sample(5000, {{kSocGuid, 0, 10}}), 0);
    ASSERT_EQ(sample(7000, {{kSocGuid, 0, 30}}), 0);
    ASSERT_EQ(sample(8000, {{kSocGuid, 0, 40}}), 0);
    ASSERT_EQ(instance->given.size(), 2u);
    EXPECT_EQ(instance->given[0].duration, 2000u);
    EXPECT_EQ(instance->given[1].duration, 1000u);
    instance->finalizeReports();
    EXPECT_EQ(stream.elementsStartingWith(""), (std::vector<std::string>{"SoC/E=20.0@2000", "SoC/E=10.0@1000"}));
}

TEST_F(AggrTelemDeltaInstanceTest, RecordsAreSharedOutCounterByCounter) {
    struct Case {
        const char* name;
        std::size_t records;
        std::size_t extraBytes;
        int result;
        std::vector<std::string> elements;
    };
    const Case cases[] = {
        {"15 bytes", 0, 15, 1, {}},
        {"16 bytes: too few for two counters", 1, 0, 1, {}},
        {"40 bytes: one record each, the rest ignored", 2, 8, 0, {"SoC/A", "SoC/B"}},
        {"48 bytes: the third record is not read", 3, 0, 0, {"SoC/A", "SoC/B"}},
    };
    for (const Case& c : cases) {
        fresh();
        counters({"COUNTER0", "COUNTER1"});
        ASSERT_EQ(configure({{"P_A-COUNTER0_X", "31:0"}, {"P_B-COUNTER1_X", "31:0"},
                             {"P_ENTITY_CONSTANT_TOP-LEVEL-ENTITY", "SoC"}}),
                  0);
        ASSERT_EQ(instance->initReports(nullptr, metadata), 0);
        std::vector<Record> first = {{kSocGuid, 0, 10}, {kSocGuid, 0, 20}, {kSocGuid, 0, 30}};
        std::vector<Record> second = {{kSocGuid, 0, 11}, {kSocGuid, 0, 22}, {kSocGuid, 0, 33}};
        first.resize(c.records);
        second.resize(c.records);
        EXPECT_EQ(sample(*instance, 100, pwr::test::telemetryPayload(first, c.extraBytes)), c.result) << c.name;
        EXPECT_EQ(sample(*instance, 200, pwr::test::telemetryPayload(second, c.extraBytes)), c.result) << c.name;
        std::vector<std::string> elements;
        for (const Given& g : instance->given) {
            elements.push_back(g.element);
        }
        EXPECT_EQ(elements, c.elements) << c.name;
        if (c.result == 1) {
            EXPECT_NE(logged().find("WARNING: Empty payload AggrTelemDeltaInstance::process\n"), std::string::npos);
        } else {
            EXPECT_DOUBLE_EQ(instance->given[1].value, 2) << c.name;
        }
    }
}

// A sample of another record count than the reference is taken as the new reference, and
// nothing is read past the stored records.
TEST_F(AggrTelemDeltaInstanceTest, ASampleOfAnotherSizeBecomesTheReference) {
    oneIp("31:0");
    ASSERT_EQ(sample(100, {{kSocGuid, 0, 10}}), 0);
    ASSERT_EQ(sample(200, {{kSocGuid, 0, 20}, {kSocGuid, 1, 5}, {kSocGuid, 2, 5}}), 0);
    EXPECT_TRUE(instance->given.empty());
    EXPECT_NE(logged().find("WARNING: soc-pwr: the sample holds 3 records where the last one held 1; it is taken as "
                            "the new reference\n"),
              std::string::npos)
        << logged();
    ASSERT_EQ(sample(300, {{kSocGuid, 0, 21}, {kSocGuid, 1, 7}, {kSocGuid, 2, 8}}), 0);
    ASSERT_EQ(instance->given.size(), 3u);
    EXPECT_DOUBLE_EQ(instance->given[0].value + instance->given[1].value + instance->given[2].value, 6);
}

// After a reset whose sample holds more records per counter, each position is read for the
// counter it now belongs to.
TEST_F(AggrTelemDeltaInstanceTest, PositionsFollowTheirCounterWhenTheRecordCountChanges) {
    counters({"COUNTER0", "COUNTER1"});
    ASSERT_EQ(configure({{"P_A-COUNTER0_X", "7:0"}, {"P_A2-COUNTER0_X", "15:8"}, {"P_B-COUNTER1_X", "7:0"},
                         {"P_ENTITY_CONSTANT_TOP-LEVEL-ENTITY", "SoC"}}),
              0);
    ASSERT_EQ(instance->initReports(nullptr, metadata), 0);
    ASSERT_EQ(sample(100, {{kSocGuid, 0, 0}, {kSocGuid, 0, 0}}), 0);
    ASSERT_EQ(sample(200, {{kSocGuid, 0, 0x0101}, {kSocGuid, 0, 1}}), 0);
    EXPECT_EQ(instance->reset(1, 300, pwr::SystemMetadata()), 0);
    ASSERT_EQ(sample(300, {{kSocGuid, 1, 0}, {kSocGuid, 0, 0}, {kSocGuid, 1, 0}, {kSocGuid, 0, 0}}), 0);
    ASSERT_EQ(sample(400, {{kSocGuid, 1, 0x0102}, {kSocGuid, 0, 0x0304}, {kSocGuid, 1, 5}, {kSocGuid, 0, 6}}), 0);
    std::vector<std::string> given;
    for (const Given& g : instance->given) {
        given.push_back(g.element + "=" + std::to_string(static_cast<int>(g.value)));
    }
    EXPECT_EQ(given, (std::vector<std::string>{"SoC/A=1", "SoC/A2=1", "SoC/B=1", "SoC/A=2", "SoC/A2=1", "SoC/A=4",
                                               "SoC/A2=3", "SoC/B=5", "SoC/B=6"}));
}

// A sample that cannot be reported whole reports nothing and leaves the reference, so the
// next sample counts every unit once.
TEST_F(AggrTelemDeltaInstanceTest, ASampleIsReportedWholeOrNotAtAll) {
    oneIp("31:0");
    ASSERT_EQ(sample(100, {{kSocGuid, 0, 10}, {kSocGuid, 1, 10}}), 0);
    ASSERT_EQ(sample(200, {{kSocGuid, 0, 15}, {0x12345678, 1, 15}}), 1);
    EXPECT_TRUE(instance->given.empty());
    EXPECT_NE(logged().find("WARNING: plugin failed to initialize descriptors\n"), std::string::npos);
    EXPECT_NE(environment->errors().text().find("ERROR: Unknown PMT type\n"), std::string::npos);
    ASSERT_EQ(sample(300, {{kSocGuid, 0, 17}, {kSocGuid, 1, 18}}), 0);
    ASSERT_EQ(instance->given.size(), 2u);
    EXPECT_DOUBLE_EQ(instance->given[0].value, 7);
    EXPECT_DOUBLE_EQ(instance->given[1].value, 8);
}

// An IP that later metadata adds to a counter gets its element on its first sample.
TEST_F(AggrTelemDeltaInstanceTest, AnIpAddedLaterGetsItsElement) {
    oneIp("7:0");
    ASSERT_EQ(sample(100, {{kSocGuid, 0, 0x0101}}), 0);
    ASSERT_EQ(sample(200, {{kSocGuid, 0, 0x0303}}), 0);
    ASSERT_EQ(configure({{"P_HIGH-COUNTER0_BITS", "15:8"}}), 0);
    ASSERT_EQ(sample(300, {{kSocGuid, 0, 0x0707}}), 0);
    ASSERT_EQ(instance->given.size(), 3u);
    EXPECT_EQ(instance->given[2].element, "SoC/HIGH");
    EXPECT_DOUBLE_EQ(instance->given[2].value, 4);
    // Announced after the first IP, it is listed beside it.
    const auto& combinations = instance->metric()->getEntityDescriptorCombinations();
    ASSERT_EQ(combinations.size(), 2u);
    EXPECT_NE(combinations[0].descriptor->getName(), "HIGH");
    EXPECT_EQ(combinations[1].descriptor->getName(), "HIGH");
}

// Rows follow the order in which the metadata defines the IPs; entity names before ':' make
// an entity of their own under the top-level entity, and the IP is shown by its last part.
TEST_F(AggrTelemDeltaInstanceTest, EntitiesAndRowsFollowTheMetadata) {
    counters({"COUNTER0", "COUNTER1"});
    ASSERT_EQ(configure({{"P_Z-COUNTER0_B", "7:0"}, {"P_A-COUNTER0_B", "15:8"}, {"P_M-COUNTER1_B", "7:0"},
                         {"P_ENTITY_CONSTANT_TOP-LEVEL-ENTITY", "SoC"}}),
              0);
    ASSERT_EQ(instance->initReports(nullptr, metadata), 0);
    ASSERT_EQ(sample(100, {{kSocGuid, 0, 0}, {kSocGuid, 0, 0}}), 0);
    ASSERT_EQ(sample(200, {{kSocGuid, 0, 1}, {kSocGuid, 0, 1}}), 0);
    std::vector<std::string> rows;
    for (const auto& combination : instance->metric()->getEntityDescriptorCombinations()) {
        rows.push_back(combination.entity->getName() + "/" + combination.descriptor->getName());
    }
    EXPECT_EQ(rows, (std::vector<std::string>{"SoC/Z", "SoC/A", "SoC/M"}));

    fresh();
    counters({"COUNTER0"});
    ASSERT_EQ(configure({{"P_PKG:E-COUNTER0_B", "7:0"}, {"P_ENTITY_CONSTANT_TOP-LEVEL-ENTITY", "SoC"}}), 0);
    ASSERT_EQ(instance->initReports(nullptr, metadata), 0);
    ASSERT_EQ(sample(100, {{kSocGuid, 0, 1}}), 0);
    ASSERT_EQ(sample(200, {{kSocGuid, 0, 3}}), 0);
    ASSERT_EQ(instance->given.size(), 1u);
    EXPECT_EQ(instance->given[0].element, "PKG/E");
    EXPECT_EQ(instance->metric()->getEntityDescriptorCombinations()[0].entity->getQualifiedName(), "SoC/PKG");
    // An IP without an entity name beside named ones is reported under none.
    ASSERT_EQ(configure({{"P_PLAIN-COUNTER0_B", "15:8"}}), 0);
    EXPECT_EQ(sample(300, {{kSocGuid, 0, 5}}), 1);
    EXPECT_NE(logged().find("WARNING: Could not initialize, no entity descriptor combos! "
                            "AggrTelemDeltaInstance::initDescriptors_i\nWARNING: plugin failed to initialize "
                            "descriptors\n"),
              std::string::npos)
        << logged();
}

TEST_F(AggrTelemDeltaInstanceTest, TilesOfADeviceAreNumberedInTheOrderTheirEntitiesAppear) {
    counters({"COUNTER0"});
    ASSERT_EQ(configure({{"P_E-COUNTER0_B", "31:0"}}), 0);
    ASSERT_EQ(instance->initReports(nullptr, metadata), 0);
    ASSERT_EQ(sample(100, {{kTileGuid, 5, 1}, {kTileGuid, 9, 1}, {kTileGuid, 2, 1}}), 0);
    ASSERT_EQ(sample(200, {{kTileGuid, 5, 2}, {kTileGuid, 9, 2}, {kTileGuid, 2, 2}}), 0);
    std::vector<std::string> entities;
    for (const auto& combination : instance->metric()->getEntityDescriptorCombinations()) {
        entities.push_back(combination.entity->getQualifiedName());
    }
    std::vector<std::string> given;
    for (const Given& g : instance->given) {
        given.push_back(g.element);
    }
    EXPECT_EQ(given, (std::vector<std::string>{"Tile_0/E", "Tile_1/E", "Tile_2/E"}));
}

TEST_F(AggrTelemDeltaInstanceTest, MetadataIsCheckedAndAppliedPairByPair) {
    pwr::MsgMetadata other(1, 3, 0);
    other.addMetaValue(new pwr::OperationMetadata("PMT_COUNTER0_READ", "AGGR-TELEM", 16));
    EXPECT_EQ(instance->processMetadata(&other), 1);
    EXPECT_TRUE(instance->orderedCounters().empty());
    pwr::MsgMetadata empty(1, 0, 0);
    EXPECT_EQ(instance->processMetadata(&empty), 1);
    EXPECT_EQ(configure({}), 1);
    EXPECT_EQ(logged(),
              "WARNING: Invalid metric id for AggrTelemDeltaInstance::processMetadata\n"
              "WARNING: MsgMetadata is empty! AggrTelemDeltaInstance::processMetadata\n"
              "WARNING: MetricMetadata is empty! AggrTelemDeltaInstance::processMetadata\n");
    // The pairs before one that names no counter are applied; those after it are not read.
    counters({"COUNTER0"});
    EXPECT_EQ(configure({{"P_E-COUNTER0_B", "7:0"}, {"P_ENTITY_CONSTANT_TOP-LEVEL-ENTITY", "SoC"},
                         {"P_NOTHING_B", "1"}, {"P_F-COUNTER0_B", "7:0"}}),
              1);
    EXPECT_NE(logged().find("WARNING: One or both of counter and IP names not found\n"), std::string::npos);
    EXPECT_EQ(configure({{"P_G-COUNTER0_B", "7-0"}}), 1);
    EXPECT_NE(logged().find("WARNING: Couldn't retrieve a mask for IP G\n"), std::string::npos);
    ASSERT_EQ(instance->initReports(nullptr, metadata), 0);
    ASSERT_EQ(sample(100, {{kSocGuid, 0, 1}}), 0);
    ASSERT_EQ(sample(200, {{kSocGuid, 0, 2}}), 0);
    ASSERT_EQ(instance->given.size(), 1u);
    EXPECT_EQ(instance->given[0].element, "SoC/E");

    std::vector<pwr::InputMsg*> messages;
    std::vector<pwr::Metadata*> records;
    EXPECT_EQ(instance->initializeCollection(messages, records, "soc-pwr", {}, metadata), 1);
    EXPECT_TRUE(records.empty());
}

// Malformed keys and values: a key that defines no IP or a bit range that cannot be read
// fails the record; attribute keys without a target are ignored; unreadable numbers and
// formats fall back to their defaults. The IP E (7:0) is defined first in every case.
TEST_F(AggrTelemDeltaInstanceTest, MalformedKeysAndValues) {
    struct Case {
        const char* key;
        const char* value;
        int result;
        const char* logged;  // in the debug or error log
        double delta;        // of E for a step of 2, when the record was read
    };
    const Case cases[] = {
        {"P_NOTHING_B", "1", 1, "WARNING: One or both of counter and IP names not found\n", 2},
        {"G-COUNTER0_B", "7:0", 1, "WARNING: One or both of counter and IP names not found\n", 2},
        {"P_G-COUNTER0_B", "7-0", 1, "WARNING: Couldn't retrieve a mask for IP G\n", 2},
        {"P_G-COUNTER0_B", "7:x", 1, "WARNING: Couldn't retrieve a mask for IP G\n", 2},
        {"DATA-FORMAT", "U8.8", 0, "", 2},
        {"P_F_CONSTANT_E-DATA-FORMAT", "X", 0, "ERROR: Invalid DATA-FORMAT entry.", 2},
        {"P_D_CONSTANT_E-DIVIDER", "abc", 0, "WARNING: Failed to extract numeric value of abc\n", 2},
        {"P_S_CONSTANT_E-SCALE-FACTOR", "", 0, "WARNING: Failed to extract numeric value of \n", 2},
        {"P_D_CONSTANT_E-DIVIDER", "4", 0, "", 0.5},
    };
    for (const Case& c : cases) {
        fresh();
        counters({"COUNTER0"});
        EXPECT_EQ(configure({{"P_E-COUNTER0_B", "7:0"}, {"P_ENTITY_CONSTANT_TOP-LEVEL-ENTITY", "SoC"},
                             {c.key, c.value}}),
                  c.result)
            << c.key;
        EXPECT_NE((logged() + environment->errors().text()).find(c.logged), std::string::npos)
            << c.key << ": " << logged() << environment->errors().text();
        ASSERT_EQ(instance->initReports(nullptr, metadata), 0);
        ASSERT_EQ(sample(100, {{kSocGuid, 0, 1}}), 0) << c.key;
        ASSERT_EQ(sample(200, {{kSocGuid, 0, 3}}), 0) << c.key;
        ASSERT_EQ(instance->given.size(), 1u) << c.key;
        EXPECT_DOUBLE_EQ(instance->given[0].value, c.delta) << c.key;
    }
}

TEST_F(AggrTelemDeltaInstanceTest, BandwidthCountsBackwardStepsAndStoresWholeBytes) {
    Probe<AggrTelemBWInstance> bandwidth(1, 0, "io-bw", "IO Bandwidth", "PMT-IO-BW");
    counters(bandwidth, {"COUNTER0"});
    ASSERT_EQ(configure(bandwidth, {{"P_READ-COUNTER0_B", "7:0"}, {"P_S_CONSTANT_READ-SCALE-FACTOR", "1234.9"},
                                    {"P_ENTITY_CONSTANT_TOP-LEVEL-ENTITY", "SoC"}}),
              0);
    ASSERT_EQ(bandwidth.initReports(nullptr, metadata), 0);
    ASSERT_EQ(sample(bandwidth, 100, pwr::test::telemetryPayload({{kSocGuid, 0, 100}})), 0);
    ASSERT_EQ(sample(bandwidth, 200, pwr::test::telemetryPayload({{kSocGuid, 0, 90}})), 0);
    ASSERT_EQ(sample(bandwidth, 300, pwr::test::telemetryPayload({{kSocGuid, 0, 91}})), 0);
    // The step back is counted for the note, and is a reset: its interval gives no bytes.
    EXPECT_EQ(bandwidth.backwardsCount(), 1u);
    ASSERT_EQ(bandwidth.given.size(), 1u);
    EXPECT_DOUBLE_EQ(bandwidth.given[0].value, 1234.9);
    bandwidth.finalizeReports();
    EXPECT_EQ(stream.elementsStartingWith("SoC/READ"), (std::vector<std::string>{"SoC/READ=1234@100"}));
    EXPECT_EQ(bandwidth.metric()->getEntityGroupInfo()->getName(), "Device");
    EXPECT_EQ(bandwidth.metric()->getDescriptorGroupInfo()->getName(), "Event");
}

// A bandwidth field that wraps once counts the bytes across the wrap, modulo its width; a step
// back by more than half its range is a reset, whose interval gives no bytes. Each is a backward
// step.
TEST_F(AggrTelemDeltaInstanceTest, BandwidthCountsOneWrapModuloItsWidth) {
    struct Case {
        const char* bits;
        uint64_t before;
        uint64_t after;
        double bytes;  // -1: reset, no bytes
    };
    const Case cases[] = {
        {"7:0", 250, 4, 10},
        {"63:0", 0xFFFFFFFFFFFFFFF0ull, 0x10, 0x20},
        {"7:0", 129, 0, 127},
        {"7:0", 129, 1, -1},
        {"63:0", 1000, 5, -1},
    };
    for (const Case& c : cases) {
        Probe<AggrTelemBWInstance> bandwidth(1, 0, "io-bw", "IO Bandwidth", "PMT-IO-BW");
        counters(bandwidth, {"COUNTER0"});
        ASSERT_EQ(configure(bandwidth, {{"P_READ-COUNTER0_B", c.bits}, {"P_ENTITY_CONSTANT_TOP-LEVEL-ENTITY", "SoC"}}),
                  0);
        ASSERT_EQ(bandwidth.initReports(nullptr, metadata), 0);
        ASSERT_EQ(sample(bandwidth, 100, pwr::test::telemetryPayload({{kSocGuid, 0, c.before}})), 0);
        ASSERT_EQ(sample(bandwidth, 200, pwr::test::telemetryPayload({{kSocGuid, 0, c.after}})), 0);
        EXPECT_EQ(bandwidth.backwardsCount(), 1u);
        if (c.bytes < 0) {
            EXPECT_TRUE(bandwidth.given.empty()) << c.bits << " " << c.before;
            continue;
        }
        ASSERT_EQ(bandwidth.given.size(), 1u) << c.bits << " " << c.before;
        EXPECT_DOUBLE_EQ(bandwidth.given[0].value, c.bytes) << c.bits << " " << c.before;
    }
}

TEST_F(AggrTelemDeltaInstanceTest, OnlyTheFirstBandwidthWorkerWithBackwardStepsReportsThemInARun) {
    AggrTelemBWInstance::renewRunFlags();
    auto run = [&](std::vector<int> steps) {
        std::vector<std::unique_ptr<AggrTelemBWInstance>> workers;
        for (int count : steps) {
            workers.push_back(std::make_unique<AggrTelemBWInstance>(1, 0, "io-bw", "IO Bandwidth", "PMT-IO-BW"));
            AggrTelemBWInstance& worker = *workers.back();
            counters(worker, {"COUNTER0"});
            ASSERT_EQ(configure(worker, {{"P_R-COUNTER0_B", "7:0"}, {"P_ENTITY_CONSTANT_TOP-LEVEL-ENTITY", "SoC"}}),
                      0);
            ASSERT_EQ(worker.initReports(nullptr, metadata), 0);
            for (int i = 0; i <= count; ++i) {
                ASSERT_EQ(sample(worker, 100 + i, pwr::test::telemetryPayload({{kSocGuid, 0, 100u - i}})), 0);
            }
        }
        for (auto& worker : workers) {
            worker->finalizeReports();
        }
    };
    // The note's lines (each step back here is also a reset, said on a line of its own).
    const auto notes = [&] {
        std::istringstream lines(environment->errors().text());
        std::string found;
        for (std::string line; std::getline(lines, line);) {
            found += line.rfind("Info:", 0) == 0 ? line + "\n" : "";
        }
        return found;
    };
    run({3, 5});
    EXPECT_EQ(notes(), "Info: Memory bandwidth counters (from PMT) appear to have reset or wrapped around 3 times.\n");
    // The next post-processing gives the note again.
    environment->errors().clear();
    AggrTelemBWInstance::renewRunFlags();
    run({5});
    EXPECT_EQ(notes(), "Info: Memory bandwidth counters (from PMT) appear to have reset or wrapped around 5 times.\n");
}

TEST_F(AggrTelemDeltaInstanceTest, PowerAndCountWorkersNameTheirColumns) {
    struct Case {
        std::unique_ptr<AggrTelemDeltaInstance> worker;
        const char* entityGroup;
        const char* descriptorGroup;
        const char* quantity;
    };
    Case cases[] = {
        {std::make_unique<AggrTelemPowerInstance>(1, 2, "dgfx-card-pwr", "T", "PMT-DGFX-CARD-PWR", ""), "Device",
         "Component", "Energy"},
        {std::make_unique<AggrTelemPowerInstance>(1, 7, "soc-pwr", "T", "PMT-SOC-PWR", ""), "", "Component",
         "Energy"},
        {std::make_unique<AggrTelemCountInstance>(1, 3, "cdie-ring-cnt", "T", "PMT-CDIE-RING-CNT", ""), "", "State",
         "Occurrence"},
    };
    for (Case& c : cases) {
        ASSERT_EQ(c.worker->initReports(nullptr, metadata), 0);
        EXPECT_EQ(c.worker->metric()->getEntityGroupInfo()->getName(), c.entityGroup);
        EXPECT_EQ(c.worker->metric()->getDescriptorGroupInfo()->getName(), c.descriptorGroup);
        EXPECT_EQ(c.worker->metric()->getQuantity()->toQuantityString(), c.quantity);
    }
}

}  // namespace
