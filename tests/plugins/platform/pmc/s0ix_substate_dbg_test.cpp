// S0ix substate debug, post-processing: entity definitions, counter deltas wrapped at their
// own width and turned into blocking and not-blocking times, inverted counters, resets, and
// samples of the wrong size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/metrics/metric_test_support.h"
#include "framework/metadata.h"
#include "plugins/driver_message.h"
#include "plugins/platform/pmc/s0ix_substate_dbg.h"
#include "runtime/unique_id.h"

namespace {

std::vector<uint8_t> words(const std::vector<uint32_t>& values) {
    std::vector<uint8_t> bytes(values.size() * 4);
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

class S0ixSubstateDbgTest : public pwr::test::MetricTest {
  protected:
    void SetUp() override {
        MetricTest::SetUp();
        environment->env().setWriterStream(stream.stream());
        pwr::UniqueIdRegistry::getInstance();
        instance = std::make_unique<S0ixSubstateDbgInstance>(1, 0, "s0ix-subs-dbg", "S0ix Substate Debug",
                                                             "S0IX-SUBS-DBG");
    }
    // One "BLOCK" message of the given definitions (key tail, value), in this order.
    void setUp(const std::vector<std::pair<std::string, std::string>>& definitions, const char* scale = "1",
               float clockMHz = 1.0f) {
        pwr::MsgMetadata order(1, 0, 0);
        pwr::MetricMetadata record(1, 0);
        if (scale != nullptr) {
            record.addValue("CALC-SCALE", scale);
        }
        for (const auto& [tail, value] : definitions) {
            order.addMetaValue(new pwr::OperationMetadata("BLOCK-" + value, "MMIO", 4));
            record.addValue("S0IX-SUBS-DBG_" + tail + "_COUNTER", value);
        }
        ASSERT_EQ(instance->processMetadata(&order), 0);
        ASSERT_EQ(instance->processMetadata(&record), 0);
        metadata.pvaClockFreqMHz = clockMHz;
        ASSERT_EQ(instance->initReports(nullptr, metadata), 0) << logged();
    }
    int sample(uint64_t tsc, const std::vector<uint32_t>& values, int messageId = 0) {
        auto message = pwr::test::driverMessage(tsc, {1, 0, static_cast<uint8_t>(messageId), 0}, words(values));
        return instance->process(metadata, &message->record);
    }
    std::vector<std::string> delivered() {
        instance->finalizeReports();
        return stream.elementsStartingWith("");
    }

    std::unique_ptr<S0ixSubstateDbgInstance> instance;
};

TEST_F(S0ixSubstateDbgTest, EntityDefinitions) {
    struct Case {
        const char* key;
        const char* value;
        bool accepted;
        int type;
        const char* displayName;
        bool invert;
        unsigned msb, lsb;
        const char* warning;
    };
    const Case cases[] = {
        {"P_Block:PMC:IP-Not-Ready", "0x0", true, 0, "PMC:IP Not Ready", false, 31, 0, ""},
        {"P_Break-Inv:CPU:-Miscellaneous", "0x4", true, 1, "Not CPU: Miscellaneous", true, 31, 0, ""},
        {"P_block:USB:Busy", "0x10:15:8", true, 0, "USB:Busy", false, 15, 8, ""},
        {"P_Block-Inv:GBE:Link", "16:7:4", true, 0, "GBE:Link", true, 7, 4, ""},
        {"P_Blocks:USB:Busy", "0x8", false, 0, "", false, 0, 0,
         "Unexpected message type BLOCKS - expected BLOCK or BREAK"},
        {"P_Block:USB", "0x8", false, 0, "", false, 0, 0, "is no <type>:<component>:<reason> definition"},
        {"NOUNDERSCORE", "0x8", false, 0, "", false, 0, 0, "is no <type>:<component>:<reason> definition"},
        {"P_Block:USB:Busy", "0x8:7:9", false, 0, "", false, 0, 0, "lie outside a 32-bit register"},
        {"P_Block:USB:Busy", "0x8:32:0", false, 0, "", false, 0, 0, "lie outside a 32-bit register"},
    };
    for (const Case& c : cases) {
        S0ixSubstateDbgInstance worker(1, 0, "s0ix-subs-dbg", "S0ix Substate Debug", "S0IX-SUBS-DBG");
        environment->debug().clear();
        EXPECT_EQ(worker.parseEntityInformation(c.key, c.value), c.accepted) << c.key;
        EXPECT_NE(logged().find(c.warning), std::string::npos) << c.key << logged();
        if (!c.accepted) {
            continue;
        }
        const MessageTypeInfo* info = worker.messageType(c.type);
        ASSERT_NE(info, nullptr) << c.key;
        const std::string entityKey = std::string(S0ixSubstateDbgInstance::kTypeNames[c.type]) + "-" + c.value;
        ASSERT_EQ(info->entities.count(entityKey), 1u) << c.key;
        const EntityInfo& entity = info->entities.at(entityKey);
        EXPECT_EQ(entity.displayName, c.displayName);
        EXPECT_EQ(entity.invert, c.invert) << c.key;
        EXPECT_EQ(entity.msb, c.msb) << c.key;
        EXPECT_EQ(entity.lsb, c.lsb) << c.key;
    }
    // The same value text twice in one type: refused, naming the type and the entity key.
    S0ixSubstateDbgInstance worker(1, 0, "s0ix-subs-dbg", "S0ix Substate Debug", "S0IX-SUBS-DBG");
    EXPECT_TRUE(worker.parseEntityInformation("P_Block:A:B", "0x4"));
    EXPECT_FALSE(worker.parseEntityInformation("P_Block:C:D", "0x4"));
    EXPECT_NE(logged().find("WARNING: s0ix-subs-dbg: Entity BLOCK:BLOCK-0x4 already "
                            "exists in map\n"),
              std::string::npos)
        << logged();
}

// CALC-SCALE 1 at 1 MHz: a counted millisecond is 1000 timestamp ticks; samples 100,000 ticks
// apart. The first interval carries its duration, later ones 0.
TEST_F(S0ixSubstateDbgTest, DeltasBecomeBlockingTimes) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> definitions;
        const char* scale;
        std::vector<uint32_t> from, to;
        std::vector<std::string> elements;
        const char* logged;
    };
    const Case cases[] = {
        {"25 ms of 100", {{"Block:PMC:IP-Not-Ready", "0x0"}}, "1", {10}, {35},
         {"PMC:IP Not Ready/Blocking=25000@100000", "PMC:IP Not Ready/Not Blocking=75000@100000"}, ""},
        {"a 32-bit counter wraps: 2^32 - 16 to 16 is 32", {{"Block:PMC:IP-Not-Ready", "0x0"}}, "1",
         {0xFFFFFFF0u}, {16},
         {"PMC:IP Not Ready/Blocking=32000@100000", "PMC:IP Not Ready/Not Blocking=68000@100000"}, ""},
        {"a 16-bit counter wraps at 16 bits: 2^16 - 16 to 16 is 32", {{"Block:PMC:IP-Not-Ready", "0x0:15:0"}}, "1",
         {0xABCDFFF0u}, {0xABCD0010u},
         {"PMC:IP Not Ready/Blocking=32000@100000", "PMC:IP Not Ready/Not Blocking=68000@100000"}, ""},
        {"an inverted counter that did not move blocks the whole interval", {{"Block-Inv:CPU:Active", "0x8"}}, "1",
         {7}, {7}, {"CPU:Active/Blocking=100000@100000", "CPU:Active/Not Blocking=0@100000"}, ""},
        {"without CALC-SCALE nothing is counted", {{"Block:PMC:IP-Not-Ready", "0x0"}}, nullptr, {10}, {35},
         {"PMC:IP Not Ready/Blocking=0@100000", "PMC:IP Not Ready/Not Blocking=100000@100000"}, ""},
        {"more than the interval is cut to it", {{"Block:PMC:IP-Not-Ready", "0x0"}}, "1", {0}, {150},
         {"PMC:IP Not Ready/Blocking=100000@100000", "PMC:IP Not Ready/Not Blocking=0@100000"},
         ""},
    };
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        stream.clear();
        setUp(c.definitions, c.scale);
        EXPECT_EQ(sample(1000, c.from), 0) << c.name;
        EXPECT_EQ(sample(101000, c.to), 0) << c.name << logged();
        EXPECT_EQ(delivered(), c.elements) << c.name;
    }
}

TEST_F(S0ixSubstateDbgTest, ResetsAndSampleSizes) {
    setUp({{"Block:PMC:IP-Not-Ready", "0x0"}, {"Block:USB:LTR-Not-Met", "0x4"}});
    EXPECT_EQ(sample(1000, {0, 0}), 0);
    ASSERT_EQ(instance->reset(1, 2000, metadata), 0);
    EXPECT_EQ(sample(2000, {10, 0}), 0);  // dropped: the next interval spans both
    ASSERT_EQ(instance->reset(0, 3000, metadata), 0);
    EXPECT_EQ(sample(3000, {1, 1}), 0);  // reason 0: (0, 0, delta); without "Unknown" both states get 0
    EXPECT_EQ(sample(4000, {1, 1, 1}), 1);
    EXPECT_NE(logged().find("WARNING: S0ixSubstateDbgInstance::process: Unexpected inputMsg size. expected 2, got 3\n"),
              std::string::npos)
        << logged();
    // Six bytes are one word.
    auto shortMessage = pwr::test::driverMessage(5000, {1, 0, 0, 0}, std::vector<uint8_t>(6, 0));
    EXPECT_EQ(instance->process(metadata, &shortMessage->record), 1);
    EXPECT_NE(logged().find("expected 2, got 1\n"), std::string::npos);
    EXPECT_EQ(sample(6000, {1, 1}, 1), 1);  // a BREAK sample without BREAK counters
    EXPECT_NE(logged().find("Got message for type BREAK but no entry in entity map.  Check config file.\n"),
              std::string::npos);
    EXPECT_EQ(delivered(), (std::vector<std::string>{"PMC:IP Not Ready/Blocking=0@2000",
                                                      "PMC:IP Not Ready/Not Blocking=0@2000",
                                                      "USB:LTR Not Met/Blocking=0@2000",
                                                      "USB:LTR Not Met/Not Blocking=0@2000"}));
    EXPECT_EQ(instance->reset(5, 7000, metadata), 1);
    EXPECT_NE(logged().find("WARNING: S0ixSubstateDbgInstance::reset: Invalid reset reason 5\n"), std::string::npos);
}

// A counter word of all ones was not read: that counter gives nothing for the sample (no
// interval of 2^32 counts cut to "blocking" throughout), its next reading counts from the last
// one read over both intervals, the other counter keeps its times, and the loss is said once.
TEST_F(S0ixSubstateDbgTest, ACounterReadingAllOnesIsLeftOutOfItsSample) {
    setUp({{"Block:PMC:IP-Not-Ready", "0x0"}, {"Block:USB:LTR-Not-Met", "0x4"}});
    EXPECT_EQ(sample(1000, {10, 0}), 0);
    EXPECT_EQ(sample(101000, {0xFFFFFFFFu, 20}), 0);
    EXPECT_EQ(sample(201000, {60, 30}), 0);
    EXPECT_EQ(delivered(), (std::vector<std::string>{"USB:LTR Not Met/Blocking=20000@100000",
                                                      "USB:LTR Not Met/Not Blocking=80000@100000",
                                                      "PMC:IP Not Ready/Blocking=50000@200000",
                                                      "PMC:IP Not Ready/Not Blocking=150000@200000",
                                                      "USB:LTR Not Met/Blocking=10000@100000",
                                                      "USB:LTR Not Met/Not Blocking=90000@100000"}));
    EXPECT_EQ(environment->errors().text(),
              "ERROR: s0ix-subs-dbg: The counter of PMC:IP Not Ready reads all ones (no reading); the samples that "
              "read so are left out of the report\n");

    // A reset at the sample not read is taken at the counter's next reading: no counter delta
    // across it.
    TearDown();
    SetUp();
    stream.clear();
    setUp({{"Block:PMC:IP-Not-Ready", "0x0"}, {"Block:USB:LTR-Not-Met", "0x4"}});
    EXPECT_EQ(sample(1000, {10, 0}), 0);
    ASSERT_EQ(instance->reset(0, 101000, metadata), 0);
    EXPECT_EQ(sample(101000, {0xFFFFFFFFu, 20}), 0);
    EXPECT_EQ(sample(201000, {5, 30}), 0);
    EXPECT_EQ(delivered(), (std::vector<std::string>{"USB:LTR Not Met/Blocking=0@100000",
                                                      "USB:LTR Not Met/Not Blocking=0@100000",
                                                      "PMC:IP Not Ready/Blocking=0@200000",
                                                      "PMC:IP Not Ready/Not Blocking=0@200000",
                                                      "USB:LTR Not Met/Blocking=10000@100000",
                                                      "USB:LTR Not Met/Not Blocking=90000@100000"}));
}

// Once the counter's entity has times, a word of all ones leaves its time up to that sample not
// measured (Unknown), and the counter's next reading is only its new baseline: no sampling
// interval spans the sample left out.
TEST_F(S0ixSubstateDbgTest, ACounterReadingAllOnesAfterItsFirstTimesLeavesThemUnknown) {
    setUp({{"Block:PMC:IP-Not-Ready", "0x0"}, {"Block:USB:LTR-Not-Met", "0x4"}});
    const std::vector<std::vector<uint32_t>> samples = {{0, 0}, {10, 10}, {0xFFFFFFFFu, 20}, {40, 30}, {50, 40}};
    for (std::size_t i = 0; i < samples.size(); ++i) {
        EXPECT_EQ(sample(1000 + 100000 * i, samples[i]), 0);
    }
    const std::vector<std::string> pmc = {"PMC:IP Not Ready/Blocking=10000@100000",
                                          "PMC:IP Not Ready/Not Blocking=90000@100000"};
    const std::vector<std::string> usb = {"USB:LTR Not Met/Blocking=10000@100000",
                                          "USB:LTR Not Met/Not Blocking=90000@100000"};
    EXPECT_EQ(delivered(), (std::vector<std::string>{pmc[0], pmc[1], usb[0], usb[1], usb[0], usb[1], usb[0], usb[1],
                                                      pmc[0], pmc[1], usb[0], usb[1]}));
    const auto& table = stream.table("S0ix Substate Debug (Blocking Reasons) Summary: Residency (Time)");
    EXPECT_EQ(table.cell("Unknown", "PMC:IP Not Ready Residency (msec)"), "200.00") << stream.render();
    EXPECT_EQ(table.cell("Unknown", "USB:LTR Not Met Residency (msec)"), "0.00") << stream.render();

    // The run's last reading of all ones: its time from the last value is Unknown as well.
    TearDown();
    SetUp();
    stream.clear();
    setUp({{"Block:PMC:IP-Not-Ready", "0x0"}});
    const std::vector<uint32_t> last = {0, 10, 0xFFFFFFFFu};
    for (std::size_t i = 0; i < last.size(); ++i) {
        EXPECT_EQ(sample(1000 + 100000 * i, {last[i]}), 0);
    }
    delivered();
    EXPECT_EQ(stream.table("S0ix Substate Debug (Blocking Reasons) Summary: Residency (Time)")
                  .cell("Unknown", "PMC:IP Not Ready Residency (msec)"),
              "100.00")
        << stream.render();
}

// A counter that fills its word reads all ones at its top: when the next reading continues it
// (below the last value, less than half the range on), the all ones was a value. The climb to
// the top is the held sample's (over the samples held, when more than one), the rest the next
// one's: no sample is lost, nothing is said and no time is Unknown.
TEST_F(S0ixSubstateDbgTest, ACounterPassingThroughAllOnesCountsAcrossItsTop) {
    struct Case {
        const char* name;
        std::vector<uint32_t> readings;  // 100,000 ticks apart
        std::vector<std::string> elements;
        const char* blocking;  // ms
    };
    const Case cases[] = {
        {"one sample at the top, before any times", {0xFFFFFFF0u, 0xFFFFFFFFu, 16},
         {"PMC:IP Not Ready/Blocking=15000@100000", "PMC:IP Not Ready/Not Blocking=85000@100000",
          "PMC:IP Not Ready/Blocking=17000@100000", "PMC:IP Not Ready/Not Blocking=83000@100000"},
         "32.00"},
        {"two samples at the top, after times",
         {0xFFFFFFE0u, 0xFFFFFFF0u, 0xFFFFFFFFu, 0xFFFFFFFFu, 16},
         {"PMC:IP Not Ready/Blocking=16000@100000", "PMC:IP Not Ready/Not Blocking=84000@100000",
          "PMC:IP Not Ready/Blocking=15000@200000", "PMC:IP Not Ready/Not Blocking=185000@200000",
          "PMC:IP Not Ready/Blocking=17000@100000", "PMC:IP Not Ready/Not Blocking=83000@100000"},
         "48.00"},
    };
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        stream.clear();
        setUp({{"Block:PMC:IP-Not-Ready", "0x0"}});
        for (std::size_t i = 0; i < c.readings.size(); ++i) {
            EXPECT_EQ(sample(1000 + 100000 * i, {c.readings[i]}), 0) << c.name;
        }
        EXPECT_EQ(delivered(), c.elements) << c.name;
        const auto& table = stream.table("S0ix Substate Debug (Blocking Reasons) Summary: Residency (Time)");
        EXPECT_EQ(table.cell("Blocking", "PMC:IP Not Ready Residency (msec)"), c.blocking) << c.name;
        EXPECT_EQ(table.cell("Unknown", "PMC:IP Not Ready Residency (msec)"), "<missing>") << c.name;
        EXPECT_EQ(environment->errors().text(), "") << c.name;
    }
}

// A 16-bit counter of milliseconds passes its whole range in 65,536 ms: an interval of
// 100,000 ms (at 1 MHz) is not measured (Unknown), said once with a poll interval that measures
// it, and its reading is the counter's new baseline; the intervals around it are measured.
TEST_F(S0ixSubstateDbgTest, AnIntervalLongerThanTheCounterCanMeasureIsUnknown) {
    setUp({{"Block:PMC:IP-Not-Ready", "0x0:15:0"}});
    EXPECT_EQ(sample(1000, {10}), 0);
    EXPECT_EQ(sample(101000, {35}), 0);
    EXPECT_EQ(sample(100101000, {7}), 0);
    EXPECT_EQ(sample(100201000, {32}), 0);
    const std::vector<std::string> measured = {"PMC:IP Not Ready/Blocking=25000@100000",
                                               "PMC:IP Not Ready/Not Blocking=75000@100000"};
    EXPECT_EQ(delivered(), (std::vector<std::string>{measured[0], measured[1], measured[0], measured[1]}));
    const auto& table = stream.table("S0ix Substate Debug (Blocking Reasons) Summary: Residency (Time)");
    EXPECT_EQ(table.cell("Unknown", "PMC:IP Not Ready Residency (msec)"), "100000.00") << stream.render();
    EXPECT_EQ(environment->errors().text(),
              "ERROR: s0ix-subs-dbg: The counter of PMC:IP Not Ready is 16 bits wide and can pass its whole range in "
              "65536 ms; the intervals of 100000 ms are left out of the report (not measured, Unknown): a poll "
              "interval of 32768 ms (-n 32768) measures it\n");
}

// A counter that steps back further than the interval could wrap it was reset: that interval is
// not measured (Unknown), said once, and the reading is the counter's new baseline; a second
// reset is not said again. A step back a wrap explains (the counter at its top) counts across
// the wrap. The other counter of the sample keeps every interval.
TEST_F(S0ixSubstateDbgTest, ACounterResetLeavesOnlyItsIntervalUnknown) {
    struct Case {
        const char* name;
        std::vector<uint32_t> readings;  // 100,000 ticks apart
        const char* blocking;            // ms
        const char* unknown;             // ms
        const char* said;
    };
    const Case cases[] = {
        {"reset once", {0, 10, 20, 5, 15, 25}, "40.00", "100.00",
         "ERROR: s0ix-subs-dbg: The counter of PMC:IP Not Ready went from 20 to 5, more than it can count in 100 "
         "ms: it was reset; the interval up to that reading is left out of the report (not measured, Unknown) "
         "and the reading is the counter's new baseline\n"},
        {"reset twice, said once", {0, 10, 3, 13, 2, 12}, "30.00", "200.00",
         "ERROR: s0ix-subs-dbg: The counter of PMC:IP Not Ready went from 10 to 3, more than it can count in 100 "
         "ms: it was reset; the interval up to that reading is left out of the report (not measured, Unknown) "
         "and the reading is the counter's new baseline\n"},
        {"a wrap the interval holds", {0xFFFFFFE0u, 0xFFFFFFF0u, 16}, "48.00", "<missing>", ""},
    };
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        stream.clear();
        setUp({{"Block:PMC:IP-Not-Ready", "0x0"}, {"Block:USB:LTR-Not-Met", "0x4"}});
        for (std::size_t i = 0; i < c.readings.size(); ++i) {
            EXPECT_EQ(sample(1000 + 100000 * i, {c.readings[i], static_cast<uint32_t>(10 * i)}), 0) << c.name;
        }
        delivered();
        const auto& table = stream.table("S0ix Substate Debug (Blocking Reasons) Summary: Residency (Time)");
        EXPECT_EQ(table.cell("Blocking", "PMC:IP Not Ready Residency (msec)"), c.blocking) << c.name << stream.render();
        EXPECT_EQ(table.cell("Unknown", "PMC:IP Not Ready Residency (msec)"), c.unknown) << c.name << stream.render();
        EXPECT_EQ(table.cell("Blocking", "USB:LTR Not Met Residency (msec)"),
                  pwr::summary::twoDecimalsText(10.0 * static_cast<double>(c.readings.size() - 1)))
            << c.name << stream.render();
        EXPECT_EQ(environment->errors().text(), c.said) << c.name;
    }
}

// A definition that was refused leaves the register order longer than the entities: no report.
TEST_F(S0ixSubstateDbgTest, ARefusedDefinitionFailsTheReports) {
    pwr::MsgMetadata order(1, 0, 0);
    order.addMetaValue(new pwr::OperationMetadata("BLOCK-0x0", "MMIO", 4));
    order.addMetaValue(new pwr::OperationMetadata("BLOCK-0x4", "MMIO", 4));
    order.addMetaValue(new pwr::OperationMetadata("ENABLEBLK-OP", "MMIO", 4));
    ASSERT_EQ(instance->processMetadata(&order), 0);
    pwr::MetricMetadata record(1, 0);
    record.addValue("P_Block:A:B", "0x0");
    record.addValue("P_Blocks:C:D", "0x4");
    ASSERT_EQ(instance->processMetadata(&record), 0);
    EXPECT_EQ(instance->initReports(nullptr, metadata), 1);
    EXPECT_NE(logged().find("WARNING: S0ixSubstateDbgInstance::initReports: Unexpected number of entities\n"),
              std::string::npos);
    EXPECT_EQ(sample(1000, {1, 2}), 1);
    pwr::MetricMetadata empty(1, 0);
    EXPECT_EQ(instance->processMetadata(&empty), 1);
    EXPECT_EQ(instance->processMetadata(nullptr), 1);
}

// A value the result holds that the configuration check refuses (a scale of 0 or no number, a
// counter's bits beyond its register): nothing of the feature is decoded, and why names the key
// and the text.
TEST_F(S0ixSubstateDbgTest, AStoredValueTheConfigurationCheckRefusesLeavesTheFeatureUndecoded) {
    const struct {
        const char* scale;
        const char* counter;
        std::string said;
    } cases[] = {
        {"0", "0x0", "the CALC-SCALE the result holds (\"0\") "},
        {"x", "0x0", "the CALC-SCALE the result holds (\"x\") "},
        {"1", "0x0:40:0", "the S0IX-SUBS-DBG_Block:PMC:IP-Not-Ready_COUNTER the result holds (\"0x0:40:0\") "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.said);
        TearDown();
        SetUp();
        stream.clear();
        setUp({{"Block:PMC:IP-Not-Ready", c.counter}}, c.scale);
        EXPECT_EQ(instance->storedValueFault().rfind(c.said, 0), 0u) << instance->storedValueFault();
        EXPECT_EQ(sample(1000, {10}), 0);
        EXPECT_EQ(sample(101000, {35}), 0);
        EXPECT_EQ(delivered(), std::vector<std::string>{});
    }
}

TEST_F(S0ixSubstateDbgTest, ClockTicks) {
    pwr::MetricMetadata record(1, 0);
    record.addValue("CALC-SCALE", "3");
    ASSERT_EQ(instance->processMetadata(&record), 0);
    EXPECT_EQ(instance->calcScale(), 3u);
    EXPECT_EQ(instance->toClockTicks(5, 2400.0), 36000000u);  // 15 ms at 2.4 GHz
    EXPECT_EQ(instance->toClockTicks(0xFFFFFFFFu, 1e12), ~uint64_t{0});
    EXPECT_EQ(instance->toClockTicks(5, -1.0), 0u);
}

// Payloads that do not hold one word per counter: each is refused with the size warning, and
// nothing is read beyond its length.
TEST_F(S0ixSubstateDbgTest, OddPayloads) {
    setUp({{"Block:PMC:IP-Not-Ready", "0x0"}, {"Block:USB:LTR-Not-Met", "0x4"}});
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* warning;
    };
    const Case cases[] = {
        {"empty", {}, "expected 2, got 0\n"},
        {"shorter than a word", {1, 2}, "expected 2, got 0\n"},
        {"one word and a half", {1, 2, 3, 4, 5, 6}, "expected 2, got 1\n"},
        {"more words than counters", std::vector<uint8_t>(12, 7), "expected 2, got 3\n"},
    };
    for (const Case& c : cases) {
        environment->debug().clear();
        // Exactly the payload's bytes on the heap, so that a read past them is caught.
        std::unique_ptr<uint8_t[]> bytes(c.bytes.empty() ? nullptr : new uint8_t[c.bytes.size()]);
        std::copy(c.bytes.begin(), c.bytes.end(), bytes.get());
        pv_driver_msg message{};
        message.tsc = 1000;
        message.payload_len = static_cast<uint16_t>(c.bytes.size());
        message.payload = bytes.get();
        EXPECT_EQ(instance->process(metadata, &message), 1) << c.name;
        EXPECT_NE(logged().find(c.warning), std::string::npos) << c.name << logged();
    }
}

}  // namespace
