// The core temperature plug-in fed directly: TjMax init values and metadata, thermal status
// words on the two cores of a small topology, resets, and the shared temperature handler.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/metadata.h"
#include "plugins/core/cpu/core_temperature.h"
#include "plugins/temperature_test_support.h"

namespace pwr::test {
namespace {

// An empty recorded list means that no record may come out, and an empty warning that the log must
// hold no WARNING at all.
struct InitCase {
    const char* name;
    pwr::OptionPairs values;
    int result;
    std::vector<std::string> recorded;  // the value text of each metadata record
    const char* warning;
};

class CoreTemperatureInitTest : public TemperatureTest, public ::testing::WithParamInterface<InitCase> {};

TEST_P(CoreTemperatureInitTest, EchoesTheTjMaxOfTheFieldOrConstant) {
    const InitCase& c = GetParam();
    CoreTemperature plugin;
    plugin.setSID(3);
    std::vector<pwr::InputMsg*> messages;
    std::vector<pwr::Metadata*> records;
    EXPECT_EQ(plugin.initializeCollection(messages, records, "core-temp", c.values, metadata), c.result);
    EXPECT_TRUE(messages.empty());
    std::vector<std::string> recorded;
    for (pwr::Metadata* record : records) {
        auto* metric = dynamic_cast<pwr::MetricMetadata*>(record);
        ASSERT_NE(metric, nullptr);
        EXPECT_EQ(metric->getPluginID(), 3);
        EXPECT_EQ(metric->getMetricID(), 13);
        ASSERT_EQ(metric->getValues().size(), 1u);
        recorded.push_back(metric->getValues()[0].second);
        delete record;
    }
    // Compared in the failing cases too: a refused value must not have left a record, and one
    // recorded before the failure must still be there.
    EXPECT_EQ(recorded, c.recorded);
    if (*c.warning != '\0') {
        EXPECT_NE(logged().find(c.warning), std::string::npos) << logged();
    } else {
        EXPECT_EQ(logged().find("WARNING"), std::string::npos) << logged();
    }
}

// The numbers follow from the bits: 16 to 23 of 0x640000 are 0x64, 100, and 1 to 63 of 0xC8 give
// 100 as well. 0x3E70000 holds 0x3E7, 999, in bits 16 to 31, too much for a TjMax. The values are
// taken in their order, so the masks must come before the register; the same three values fail
// when the register leads. Names are accepted with and without the CORE-TEMP_ prefix and the
// suffix.
INSTANTIATE_TEST_SUITE_P(
    InitValues, CoreTemperatureInitTest,
    ::testing::Values(
        InitCase{"MasksThenRegister",
                 {{"CORE-TEMP_TJMAX-MASK-LOW_VALUE", "16"},
                  {"CORE-TEMP_TJMAX-MASK-HIGH_VALUE", "23"},
                  {"CORE-TEMP_TJMAX-VAL_MSR", "0x640000"}},
                 0,
                 {"100"},
                 ""},
        InitCase{"RegisterBeforeMasks",
                 {{"CORE-TEMP_TJMAX-VAL_MSR", "0x640000"},
                  {"CORE-TEMP_TJMAX-MASK-LOW_VALUE", "16"},
                  {"CORE-TEMP_TJMAX-MASK-HIGH_VALUE", "23"}},
                 -1,
                 {},
                 "WARNING: low = 0, high = 0, must BOTH be non-zero!"},
        InitCase{"Constant", {{"CORE-TEMP_TJMAX-CONST_VALUE", "95"}}, 0, {"95"}, ""},
        InitCase{"LowAboveHigh",
                 {{"TJMAX-MASK-LOW", "24"}, {"TJMAX-MASK-HIGH", "23"}, {"TJMAX-VAL", "0x640000"}},
                 -1,
                 {},
                 "WARNING: low = 24, high = 23, must satisfy low <= high <= 63!"},
        InitCase{"HighBeyondTheRegister",
                 {{"TJMAX-MASK-LOW", "16"}, {"TJMAX-MASK-HIGH", "64"}, {"TJMAX-VAL", "0x640000"}},
                 -1,
                 {},
                 "must satisfy low <= high <= 63!"},
        InitCase{"WidestField",
                 {{"TJMAX-MASK-LOW", "1"}, {"TJMAX-MASK-HIGH", "63"}, {"TJMAX-VAL", "0xC8"}},
                 0,
                 {"100"},
                 ""},
        // A TjMax beyond what its 8-bit field holds was never read from it.
        InitCase{"TjMaxBeyondItsField",
                 {{"TJMAX-MASK-LOW", "16"}, {"TJMAX-MASK-HIGH", "31"}, {"TJMAX-VAL", "0x3E70000"}},
                 -1,
                 {},
                 "WARNING: core-temp: the TjMax register (TJMAX-VAL) reads more than it can hold"},
        // A register text that is no number was not read, and a TjMax of 0 is none: neither
        // gives every core 0 C.
        InitCase{"UnreadableRegisterText",
                 {{"TJMAX-MASK-LOW", "16"}, {"TJMAX-MASK-HIGH", "23"}, {"TJMAX-VAL", "zz"}},
                 -1,
                 {},
                 "WARNING: core-temp: the TjMax register (TJMAX-VAL) cannot be read"},
        InitCase{"ZeroField",
                 {{"TJMAX-MASK-LOW", "16"}, {"TJMAX-MASK-HIGH", "23"}, {"TJMAX-VAL", "0xFF00FFFF"}},
                 -1,
                 {},
                 "WARNING: core-temp: the TjMax register (TJMAX-VAL) reads 0, which it cannot hold"},
        InitCase{"RecordsBeforeAFailureStay",
                 {{"TJMAX-CONST", "90"}, {"TJMAX-VAL", "0x640000"}},
                 -1,
                 {"90"},
                 "must BOTH be non-zero"}),
    [](const ::testing::TestParamInfo<InitCase>& info) { return std::string(info.param.name); });

struct StatusCase {
    uint64_t status;
    uint32_t tjMax;
    uint16_t degrees;
};

class CoreTemperatureStatusTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(CoreTemperatureStatusTest, TjMaxLessTheValidReadoutNeverAboveTjMax) {
    const StatusCase& c = GetParam();
    EXPECT_EQ(CoreTemperature::temperatureOf(c.status, c.tjMax), c.degrees);
}

// Bits 16 to 22 hold the readout, the degrees below TjMax: 0x23 is 35, so 100 - 35 gives 65, and
// 0x7F is 127, so a TjMax of 127 gives 0. Bit 31 marks the readout as valid. A readout of 120
// gives TjMax itself, as 100 - 120 must not wrap round in the unsigned result.
INSTANTIATE_TEST_SUITE_P(Readouts, CoreTemperatureStatusTest,
                         ::testing::Values(StatusCase{0x80230000, 100, 65},   // readout 35
                                           StatusCase{0x00230000, 100, 100},  // not valid
                                           StatusCase{0x80000000, 100, 100},  // readout 0
                                           StatusCase{0x80780000, 100, 100},  // readout 120 beyond TjMax
                                           StatusCase{0x100230000, 100, 65},  // a higher bit counts as valid
                                           StatusCase{0x807F0000, 127, 0},    // the largest readout
                                           StatusCase{0x80230000, 0, 0}));    // no TjMax known

class CoreTemperatureTest : public TemperatureTest {
  protected:
    void SetUp() override {
        TemperatureTest::SetUp();
        plugin.setSID(3);
    }
    // TjMax goes in as metadata before the reports are opened; until initReports has run, a sample
    // fails. A failed ASSERT returns from begin() alone, so the calling test would go on.
    void begin(const std::string& tjMax = "100") {
        pwr::MetricMetadata record(3, 13);
        record.addValue("CORE-TEMP_TJMAX-VAL_MSR", tjMax);
        ASSERT_EQ(plugin.processMetadata(&record), 0);
        ASSERT_EQ(plugin.initReports(stream.stream(), metadata), 0);
    }
    // Two CPUs share a core, so cpu / 2 is the core number: CPUs 0 and 1 give core 0, CPUs 2 and 3
    // core 1. The result is that of process(): 0 when the sample is taken, 1 when it fails.
    int sample(uint64_t tsc, uint16_t cpu, uint64_t status) {
        auto message = valueMessage(tsc, cpu, static_cast<uint8_t>(cpu / 2), status);
        return plugin.process(metadata, &message->record);
    }
    // The null record marks the end of the data and goes in before finalizeReports; a sample after
    // that fails.
    void end() {
        EXPECT_EQ(plugin.process(metadata, nullptr), 0);
        EXPECT_EQ(plugin.finalizeReports(), 0);
    }

    CoreTemperature plugin;
};

// Readouts 0x2D, 0x2A and 0x28 are 45, 42 and 40, which gives 55, 58 and 60 below a TjMax of 100.
// The number behind the @ is the time a value counts for: the first samples count from time 1, so
// 1000 - 1 = 999, the later ones from the sample before. Core 0 gets 1000 although its second
// sample came from its other CPU, so times are kept per core.
TEST_F(CoreTemperatureTest, EachCoreReportsItsTemperatureInOneSweep) {
    begin();
    ASSERT_EQ(sample(1000, 0, 0x802D0000), 0);
    ASSERT_EQ(sample(1000, 2, 0x802A0000), 0);
    ASSERT_EQ(sample(2000, 1, 0x80280000), 0);  // CPU 1 is core 0 too
    ASSERT_EQ(sample(2000, 3, 0x802A0000), 0);
    end();
    EXPECT_EQ(temperatures(),
              (std::vector<std::string>{
                  "1000 CPU/Package_0/Core_0/-=55@999", "1000 CPU/Package_0/Core_1/-=58@999",
                  "2000 CPU/Package_0/Core_0/-=60@1000", "2000 CPU/Package_0/Core_1/-=58@1000"}));
    EXPECT_EQ(logged().find("were not set for all"), std::string::npos) << logged();
}

// Message metadata is passed over without an error and changes nothing, before or after. In the
// metric record OTHER is skipped and the first TjMax value wins: 0x5F is 95, and the 100 behind it
// is ignored.
TEST_F(CoreTemperatureTest, TjMaxComesFromTheFirstTjMaxValueOfMetricMetadata) {
    pwr::MsgMetadata message(3, 13, 0);
    EXPECT_EQ(plugin.processMetadata(&message), 0);
    EXPECT_EQ(plugin.tjMax(), 0u);
    pwr::MetricMetadata record(3, 13);
    record.addValue("OTHER", "7");
    record.addValue("CORE-TEMP_TJMAX-CONST_VALUE", "0x5F");
    record.addValue("CORE-TEMP_TJMAX-VAL_MSR", "100");
    EXPECT_EQ(plugin.processMetadata(&record), 0);
    EXPECT_EQ(plugin.tjMax(), 95u);
    EXPECT_EQ(plugin.processMetadata(&message), 0);
    EXPECT_EQ(plugin.tjMax(), 95u);
}

// The stored text is read as C reads a number of any base; what is not a number, or is more
// than a number, gives 0 (no TjMax), as does a TjMax its field cannot hold.
TEST_F(CoreTemperatureTest, TjMaxTextsOfEveryBaseAndMalformedOnes) {
    // 0144 is octal: 64 + 32 + 4 = 100. One plug-in takes the texts in turn, so "100 degrees" has
    // to replace the 100 of the text before it with 0 and may not leave the old value standing.
    const std::pair<const char*, uint32_t> cases[] = {{"100", 100},       {"0x64", 100}, {"0144", 100},
                                                      {"100 degrees", 0}, {"junk", 0},   {"", 0},
                                                      {"999", 0},         {"0", 0}};
    for (const auto& [text, tjMax] : cases) {
        pwr::MetricMetadata record(3, 13);
        record.addValue("CORE-TEMP_TJMAX-VAL_MSR", text);
        EXPECT_EQ(plugin.processMetadata(&record), 0);
        EXPECT_EQ(plugin.tjMax(), tjMax) << text;
    }
    pwr::MetricMetadata record(3, 13);
    record.addValue("CORE-TEMP_TJMAX-CONST_VALUE", "95");
    ASSERT_EQ(plugin.processMetadata(&record), 0);
    // A record without values and a null record both give 0 and leave the 95 in place, unlike a
    // malformed text, which clears it.
    pwr::MetricMetadata empty(3, 13);
    EXPECT_EQ(plugin.processMetadata(&empty), 0);
    EXPECT_EQ(plugin.processMetadata(nullptr), 0);
    EXPECT_EQ(plugin.tjMax(), 95u);
}

TEST_F(CoreTemperatureTest, ResetsOfTheSleepStatesDropTheirSample) {
    begin();
    // The sample after each reset gives 0, yet no line for time 1000 comes out. The dropped
    // samples do not move the start either: the first values kept, at 2000, count for 1999, from
    // time 1.
    for (auto reason : {Plugin::RESET_FROM_STATE_4, Plugin::RESET_FROM_STATE_5}) {
        EXPECT_EQ(plugin.reset(reason, 1000, metadata), 0);
        EXPECT_EQ(sample(1000, 0, 0x80230000), 0);
    }
    EXPECT_EQ(sample(2000, 0, 0x80230000), 0);
    EXPECT_EQ(sample(2000, 2, 0x80230000), 0);
    end();
    EXPECT_EQ(temperatures(), (std::vector<std::string>{"2000 CPU/Package_0/Core_0/-=65@1999",
                                                        "2000 CPU/Package_0/Core_1/-=65@1999"}));
}

// A reset reaches the plug-in before each core's message of the poll after a sleep: each core
// keeps its own temperature, its sample there counts with no duration, and no core is given
// another core's value.
TEST_F(CoreTemperatureTest, AWorkingStateResetLeavesEachCoreItsOwnTemperatures) {
    begin();
    ASSERT_EQ(sample(1000, 0, 0x802D0000), 0);
    ASSERT_EQ(sample(1000, 2, 0x802A0000), 0);
    // The second reset falls between the two samples of time 2000. It must not wipe what core 0
    // has just stored, nor give core 1 the 60 of core 0.
    for (uint16_t cpu : {0, 2}) {
        EXPECT_EQ(plugin.reset(Plugin::RESET_FROM_STATE_1, 2000, metadata), 0);
        EXPECT_EQ(sample(2000, cpu, cpu == 0 ? 0x80280000 : 0x802A0000), 0);
    }
    ASSERT_EQ(sample(3000, 0, 0x80280000), 0);
    ASSERT_EQ(sample(3000, 2, 0x802A0000), 0);
    end();
    EXPECT_EQ(temperatures(), (std::vector<std::string>{
                                  "1000 CPU/Package_0/Core_0/-=55@999", "1000 CPU/Package_0/Core_1/-=58@999",
                                  "2000 CPU/Package_0/Core_0/-=60@0", "2000 CPU/Package_0/Core_1/-=58@0",
                                  "3000 CPU/Package_0/Core_0/-=60@1000", "3000 CPU/Package_0/Core_1/-=58@1000"}));
    EXPECT_EQ(logged().find("Unable to"), std::string::npos) << logged();
    EXPECT_EQ(logged().find("monotonically"), std::string::npos) << logged();
}

// Samples work between initReports and finalizeReports, so one fails before begin() and again
// after end(). A reset in that state still gives 0.
TEST_F(CoreTemperatureTest, WithoutAHandlerASampleFails) {
    EXPECT_EQ(sample(1000, 0, 0x80230000), 1);
    EXPECT_NE(logged().find("WARNING: Unable to set temperature for msg [0]: 1000"), std::string::npos);
    EXPECT_EQ(plugin.reset(Plugin::RESET_FROM_STATE_1, 2000, metadata), 0);
    EXPECT_EQ(sample(2000, 0, 0x80230000), 1);
    EXPECT_NE(logged().find("WARNING: Unable to set temperature for msg [0]: 2000"), std::string::npos);
    begin();
    end();
    EXPECT_EQ(sample(3000, 0, 0x80230000), 1);
}

TEST_F(CoreTemperatureTest, ACpuWithoutCoreFails) {
    begin();
    // CPU 9 lies outside the small topology, whose cores are 0 and 1. The failure stays with this
    // sample: end() still succeeds after it.
    EXPECT_EQ(sample(1000, 9, 0x80230000), 1);
    EXPECT_NE(logged().find("WARNING: Unable to set temperature for msg [9]: 1000"), std::string::npos);
    end();
}

class CoreTemperatureShortPayloadTest : public CoreTemperatureTest,
                                        public ::testing::WithParamInterface<std::size_t> {};

TEST_P(CoreTemperatureShortPayloadTest, IsDroppedWithAWarning) {
    begin();
    // A status value takes 8 bytes, and the lengths given are all shorter. The 0xFF bytes would
    // pass for a valid readout: 4 of them set bit 31 and the readout bits, so a short read would
    // show up as a temperature.
    auto message = payloadMessage(1000, 0, 0, std::vector<uint8_t>(GetParam(), 0xFF));
    EXPECT_EQ(plugin.process(metadata, &message->record), 1);
    EXPECT_NE(logged().find("holds no thermal status value"), std::string::npos) << logged();
    end();
    EXPECT_TRUE(temperatures().empty());
}

INSTANTIATE_TEST_SUITE_P(Lengths, CoreTemperatureShortPayloadTest, ::testing::Values(0u, 1u, 4u, 7u));

}  // namespace
}  // namespace pwr::test
