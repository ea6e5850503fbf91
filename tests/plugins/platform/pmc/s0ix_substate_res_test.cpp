// S0ix substate residency: counter deltas scaled to timestamp ticks, wrapped at the counter
// mask, capped at the sample's duration; reset samples, samples of another layout and counters
// that read all ones.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/metrics/metric_test_support.h"
#include "framework/metadata.h"
#include "plugins/driver_message.h"
#include "plugins/platform/pmc/s0ix_substate_res.h"
#include "runtime/unique_id.h"

namespace {

std::vector<uint8_t> counters(const std::vector<uint32_t>& values) {
    std::vector<uint8_t> bytes(values.size() * 4);
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

class S0ixSubstateResTest : public pwr::test::MetricTest {
  protected:
    void SetUp() override {
        MetricTest::SetUp();
        environment->env().setWriterStream(stream.stream());
        pwr::UniqueIdRegistry::getInstance();
        instance = std::make_unique<S0ixSubstateResInstance>(1, 0, "s0ix-subs-res", "S0ix Substate", "S0IX-SUBS-RES");
    }
    void setUp(const pwr::MetadataValues& values, float clockMHz = 1.0f,
               const std::vector<std::string>& keys = {"S0IX-SUBS-RES_s0i2.0-CTR_OFFSET",
                                                       "S0IX-SUBS-RES_s0i2.1-CTR_OFFSET"}) {
        pwr::MsgMetadata order(1, 0, 0);
        for (const std::string& key : keys) {
            order.addMetaValue(new pwr::OperationMetadata(key, "MMIO", 4));
        }
        ASSERT_EQ(instance->processMetadata(&order), 0);
        pwr::MetricMetadata record(1, 0);
        for (const auto& [key, value] : values) {
            record.addValue(key, value);
        }
        ASSERT_EQ(instance->processMetadata(&record), 0);
        metadata.pvaClockFreqMHz = clockMHz;
        ASSERT_EQ(instance->initReports(nullptr, metadata), 0);
        environment->debug().clear();
    }
    int sample(uint64_t tsc, const std::vector<uint32_t>& values) {
        auto message = pwr::test::driverMessage(tsc, {1, 0, 0, 0}, counters(values));
        return instance->process(metadata, &message->record);
    }
    std::vector<std::string> delivered() {
        instance->finalizeReports();
        return stream.elementsStartingWith("");
    }

    std::unique_ptr<S0ixSubstateResInstance> instance;
};

TEST_F(S0ixSubstateResTest, DeltasBecomeTimestampTicks) {
    struct Case {
        const char* name;
        pwr::MetadataValues values;
        float clockMHz;
        uint32_t from, to;
        std::vector<std::string> elements;
        const char* warning;
    };
    const Case cases[] = {
        {"CALC-SCALE 24 at 2400 MHz: 5 ticks are 500", {{"CALC-SCALE", "24"}}, 2400.0f, 10, 15,
         {"/s0i2.0=500@2000", "/s0i2.1=0@2000"}, ""},
        {"CALC-MASK 255 from 250 to 4 is 10 (240 ticks at 24 MHz)", {{"CALC-SCALE", "1"}, {"X_CALC-MASK", "255"}},
         24.0f, 250, 4, {"/s0i2.0=240@2000", "/s0i2.1=0@2000"}, ""},
        {"without CALC-MASK a counter wraps at 32 bits", {{"CALC-SCALE", "1"}}, 1.0f, 0xFFFFFFF0u, 16,
         {"/s0i2.0=32@2000", "/s0i2.1=0@2000"}, ""},
        // A scale the configuration check refuses decodes nothing: no residency of 0 is told.
        {"a negative CALC-SCALE decodes nothing", {{"CALC-SCALE", "-24"}}, 2400.0f, 10, 15, {}, ""},
        {"CALC-SCALE 0 decodes nothing", {{"CALC-SCALE", "0"}}, 2400.0f, 10, 15, {}, ""},
        {"a residency past the duration is capped", {{"CALC-SCALE", "1"}}, 1.0f, 0, 2500,
         {"/s0i2.0=2000@2000", "/s0i2.1=0@2000"},
         "WARNING: Residency of s0i3-state = 2500 TSC ticks, but actual sample duration = 2000 TSC ticks.\n"},
    };
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        stream.clear();
        setUp(c.values, c.clockMHz);
        EXPECT_EQ(sample(1000, {c.from, 7}), 0) << c.name;
        EXPECT_EQ(sample(3000, {c.to, 7}), 0) << c.name;
        EXPECT_EQ(delivered(), c.elements) << c.name;
        EXPECT_NE(logged().find(c.warning), std::string::npos) << c.name << logged();
        // Nothing decoded: the feature names the value it cannot be decoded with.
        EXPECT_EQ(instance->storedValueFault().find("the CALC-SCALE the result holds") != std::string::npos,
                  c.elements.empty())
            << c.name << instance->storedValueFault();
    }
}

// Only the first sample after the baseline carries its duration; later ones let the container
// measure from its previous sample (the number after "@"). A reset changes nothing by itself
// (the container decides what a sleep takes). A sample of another layout is left out and starts
// a new baseline: the interval up to it and the next one are not measured.
TEST_F(S0ixSubstateResTest, ResetReasonsAndLayouts) {
    setUp({{"CALC-SCALE", "1"}});
    EXPECT_EQ(sample(1000, {100, 0}), 0);
    ASSERT_EQ(instance->reset(1, 2000, metadata), 0);
    EXPECT_EQ(sample(2000, {500, 0}), 0);
    EXPECT_EQ(sample(3000, {600, 0}), 0);
    ASSERT_EQ(instance->reset(0, 4000, metadata), 0);
    EXPECT_EQ(sample(4000, {700, 0}), 0);
    EXPECT_EQ(sample(5000, {1, 2, 3}), 0);  // another layout: left out with a warning, a new baseline
    EXPECT_NE(logged().find("3 counters at TSC 5000 where the previous sample had 2"), std::string::npos) << logged();
    EXPECT_EQ(sample(6000, {11, 2, 3}), 0);
    EXPECT_EQ(sample(7000, {21, 2, 3}), 0);
    EXPECT_EQ(delivered(), (std::vector<std::string>{"/s0i2.0=400@1000", "/s0i2.1=0@1000", "/s0i2.0=100@1000",
                                                      "/s0i2.1=0@1000", "/s0i2.0=100@1000", "/s0i2.1=0@1000",
                                                      "/s0i2.0=10@1000", "/s0i2.1=0@1000"}));
    EXPECT_EQ(stream.table("S0ix Substate Summary: Residency (Time)").cell("Unknown", " Residency (msec)"), "2.00")
        << stream.render();
    EXPECT_EQ(instance->reset(6, 7000, metadata), 1);
    EXPECT_NE(logged().find("WARNING: S0ixSubstateResInstance::reset: Invalid reset reason 6\n"), std::string::npos);
}

// A counter word reading all ones was not read: the substates share each interval, so the
// time up to that sample is not measured (Unknown), the next reading is only the new baseline,
// and the loss is said once. Before the first residencies there is nothing to leave out: the
// first residencies then give their own interval.
TEST_F(S0ixSubstateResTest, ACounterReadingAllOnesIsLeftOut) {
    constexpr uint32_t kOnes = 0xFFFFFFFFu;
    struct Case {
        const char* name;
        std::vector<std::vector<uint32_t>> samples;  // at 1000, 2000, ...
        std::vector<std::string> elements;
        const char* unknown;  // the Unknown cell, empty without the row
    };
    const Case cases[] = {
        {"before the first residencies",
         {{100, 10}, {kOnes, 20}, {kOnes, 30}, {400, 40}, {700, 50}},
         {"/s0i2.0=300@1000", "/s0i2.1=10@1000"},
         ""},
        {"after residencies",
         {{100, 10}, {200, 20}, {kOnes, 30}, {400, 40}, {500, 50}},
         {"/s0i2.0=100@1000", "/s0i2.1=10@1000", "/s0i2.0=100@1000", "/s0i2.1=10@1000"},
         "2.00"},
    };
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        stream.clear();
        setUp({{"CALC-SCALE", "1"}});
        for (std::size_t i = 0; i < c.samples.size(); ++i) {
            EXPECT_EQ(sample(1000 * (i + 1), c.samples[i]), 0) << c.name;
        }
        EXPECT_EQ(delivered(), c.elements) << c.name;
        const auto& table = stream.table("S0ix Substate Summary: Residency (Time)");
        EXPECT_EQ(table.row("Unknown").empty(), *c.unknown == 0) << c.name << stream.render();
        if (*c.unknown != 0) {
            EXPECT_EQ(table.cell("Unknown", " Residency (msec)"), c.unknown) << c.name << stream.render();
        }
        EXPECT_EQ(environment->errors().text(),
                  "ERROR: s0ix-subs-res: The counter of substate s0i2.0 reads all ones (no reading); the samples "
                  "that read so are left out of the report\n")
            << c.name;
    }
}

// Counters of 16 bits (CALC-MASK) counting every tick of a 1 MHz clock pass their whole range
// in 65.5 ms: an interval of 100 ms is not measured (Unknown), said once with a poll interval
// that measures it, and its sample is the new baseline; the intervals around it are measured.
TEST_F(S0ixSubstateResTest, AnIntervalLongerThanTheCountersCanMeasureIsUnknown) {
    setUp({{"CALC-SCALE", "1"}, {"X_CALC-MASK", "0xFFFF"}});
    EXPECT_EQ(sample(1000, {0, 0}), 0);
    EXPECT_EQ(sample(11000, {5000, 5000}), 0);
    EXPECT_EQ(sample(111000, {7, 9}), 0);
    EXPECT_EQ(sample(121000, {4007, 6009}), 0);
    EXPECT_EQ(delivered(), (std::vector<std::string>{"/s0i2.0=5000@10000", "/s0i2.1=5000@10000", "/s0i2.0=4000@10000",
                                                      "/s0i2.1=6000@10000"}));
    EXPECT_EQ(stream.table("S0ix Substate Summary: Residency (Time)").cell("Unknown", " Residency (msec)"), "100.00")
        << stream.render();
    EXPECT_EQ(environment->errors().text(),
              "ERROR: s0ix-subs-res: The residency counter of each substate is 16 bits wide and can pass its whole "
              "range in 66 ms; the intervals of 100 ms are left out of the report (not measured, Unknown): a poll "
              "interval of 32 ms (-n 32) measures it\n");
}

TEST_F(S0ixSubstateResTest, StateNamesComeFromTheSecondToken) {
    setUp({}, 1.0f, {"S0IX-SUBS-RES_s0i2.0-CTR_OFFSET", "NOUNDERSCORE", "P_s0i3-X-Y"});
    EXPECT_EQ(instance->stateNames(), (std::map<int, std::string>{{0, "s0i2.0"}, {2, "s0i3"}}));
    EXPECT_EQ(instance->scale(), 1.0);
    EXPECT_EQ(instance->counterMask(), 0xFFFFFFFFu);
}

// Records of metric id 1 come from an older status feature: refused with a warning, no worker.
TEST_F(S0ixSubstateResTest, OlderStatusRecordsAreRefused) {
    S0ixSubstateRes plugin;
    pwr::MetricMetadata older(1, S0ixSubstateRes::kOlderStatusMetricId);
    EXPECT_EQ(plugin.processMetadata(&older), 0);
    EXPECT_EQ(plugin.featureInstance(1), nullptr);
    EXPECT_NE(logged().find("from an older version of Pavrit. This is no longer supported."), std::string::npos);
    auto message = pwr::test::driverMessage(10, {1, 1, 0, 0}, counters({1}));
    EXPECT_EQ(plugin.process(metadata, &message->record), 0);
    EXPECT_EQ(plugin.process(metadata, &message->record), 0);
    pwr::MetricMetadata unknown(1, 7);
    EXPECT_EQ(plugin.processMetadata(&unknown), 1);
    EXPECT_NE(environment->errors().text().find("ERROR: Non-existent metricID found!\nERROR: Unknown metricID\n"),
              std::string::npos)
        << environment->errors().text();
}

}  // namespace
