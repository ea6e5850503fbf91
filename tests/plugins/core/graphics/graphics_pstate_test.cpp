// The integrated graphics P-state side: the frequency formulas of each platform class, the
// frequency register's read message, and the sampled and traced frequency containers fed
// through the plug-in on a 10 MHz timestamp clock.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/metrics/metric_test_support.h"
#include "config/input_msg.h"
#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "hw_operations/hw_operation.h"
#include "plugins/core/graphics/graphics_pstate.h"
#include "plugins/core/graphics/graphics_state.h"
#include "plugins/driver_message.h"
#include "runtime/data_handle.h"
#include "runtime/entity_handle.h"

namespace pwr::test {
namespace {

// Plug-in ID 2 and metric ID 0 match setSID(2) and the MetricMetadata(2, 0) records the tests hand
// over. The message ID picks the path: 0 is a sampled word, while 7 is the ID that the tests
// register under the name TRACED-GFX-PSTATE.
std::unique_ptr<DriverMessage> message(uint64_t tsc, const std::vector<uint8_t>& bytes, uint8_t msgId = 0) {
    return driverMessage(tsc, {2, 0, msgId}, bytes);
}

// Each value takes 4 bytes, so one word makes the 4-byte sample of the register class and two
// words the 8-byte sample of the ConfigDB platforms.
std::vector<uint8_t> words(const std::vector<uint32_t>& values) {
    return wordBytes(values);
}

// The length goes first as 16 bits, low byte first, and counts the closing zero: "/gpu" becomes 5,
// 0, '/', 'g', 'p', 'u', 0. Tests that cut a payload short rely on this, since dropping the last
// byte leaves the length one too high.
void putField(std::vector<uint8_t>& bytes, const std::string& text) {
    const auto length = static_cast<uint16_t>(text.size() + 1);
    bytes.push_back(static_cast<uint8_t>(length & 0xFF));
    bytes.push_back(static_cast<uint8_t>(length >> 8));
    bytes.insert(bytes.end(), text.begin(), text.end());
    bytes.push_back(0);
}

// The payload opens with a 16-bit pair count, low byte first, followed by path and value in turn.
// Only the low byte is filled in here, so a list may hold at most 255 pairs.
std::vector<uint8_t> pairs(const std::vector<std::pair<std::string, std::string>>& list) {
    std::vector<uint8_t> bytes = {static_cast<uint8_t>(list.size()), 0};
    for (const auto& [path, value] : list) {
        putField(bytes, path);
        putField(bytes, value);
    }
    return bytes;
}

// Every timestamp of the plug-in tests is counted from here, because the fixture also uses it as
// startTSC; traced residencies are therefore shares of the time after this tick.
constexpr uint64_t kStart = 100000;
constexpr uint64_t kMs = 10000;  // ticks of a millisecond at 10 MHz

// The field is the word masked with 0x1FF00 and shifted down by 8, and each step of it is worth
// 50000 kHz. So 0x600 gives 6 x 50 = 300 MHz and 0xC00 gives 12 x 50 = 600 MHz.
const pwr::MetadataValues kRegisterValues = {
    {"HW-IGFX-PSTATE_FREQ-UNIT_VALUE", "50000"},
    {"HW-IGFX-PSTATE_FREQ-MASK_VALUE", "0x1FF00"},
};

// ---- Frequency formulas ----

class FrequencyCalculatorTest : public MetricTest {
  protected:
    // The calculator keeps a pointer to the fixture's metadata, so a test that sets
    // metadata.fms.model afterwards changes the formula calc uses. The default is the register
    // class, model 0x8C. The device ID must not be 0, or the check for missing parameters would
    // pass whatever is absent.
    void SetUp() override {
        MetricTest::SetUp();
        metadata.iGfxDeviceID = 0x9a49;
        metadata.fms.family = 6;
        metadata.fms.model = 0x8C;
        calc.m_systemMetadata = &metadata;
    }
    GraphicsFrequencyCalculator calc;
};

TEST_F(FrequencyCalculatorTest, RegisterClassTakesTheFieldFromBit8UnlessToldOtherwise) {
    ASSERT_EQ(readFrequencyParameters(calc, kRegisterValues), 0);
    // No start bit was among the values, so this 8 is the default. It fits the mask, whose lowest
    // set bit is bit 8.
    EXPECT_EQ(calc.m_freqStartBit, 8u);
    EXPECT_FLOAT_EQ(calc.computeFrequency(0x600, 0), 300.0f);
    EXPECT_FLOAT_EQ(calc.computeFrequency(0x1A00, 0), 1300.0f);
    pwr::MetadataValues shifted = kRegisterValues;
    // The same word is now shifted by 9: 0x1A00 is 26 from bit 8 but 13 from bit 9, so 1300 MHz
    // becomes 13 x 50 = 650 MHz.
    shifted.emplace_back("HW-IGFX-PSTATE_FREQ-START-BIT_VALUE", "9");
    ASSERT_EQ(readFrequencyParameters(calc, shifted), 0);
    EXPECT_FLOAT_EQ(calc.computeFrequency(0x1A00, 0), 650.0f);
}

TEST_F(FrequencyCalculatorTest, PllClassDividesVc0AndGatingGivesZero) {
    metadata.fms.model = 0x5A;
    ASSERT_EQ(readFrequencyParameters(calc, {{"GFXSSPM1-PLL-VC0", "1600"},
                                             {"GFXSSPM1-MASK", "0x7"},
                                             {"GFXSSPM1-SHIFT", "1"},
                                             {"CLOCK-OR-POWER-GATED-SHIFT", "4"},
                                             {"CLOCK-OR-POWER-GATED-MASK", "1"}}),
              0);
    // The clock ID is (word >> 1) & 7 = 3. The result 800 fits twice the 1600 divided by the ID
    // plus one; an ID of 0 gives 3200 in the malformed-value test below.
    EXPECT_FLOAT_EQ(calc.computeFrequency(3u << 1, 0), 800.0f);
    // The second argument is the gating word: 0x10 >> 4 has its lowest bit set, so the engine
    // counts as gated and the clock ID no longer matters.
    EXPECT_FLOAT_EQ(calc.computeFrequency(3u << 1, 0x10), 0.0f);
    // Bit 5 lies outside the gating field: 0x20 >> 4 is 2, and masked with 1 it is 0, so the clock
    // counts as running.
    EXPECT_FLOAT_EQ(calc.computeFrequency(3u << 1, 0x20), 800.0f);
}

TEST_F(FrequencyCalculatorTest, GpllClassMapsAndGating) {
    // Map entries are taken in the order given, and the clock ID is the index: ID 0 is 100, ID 1
    // is 200, ID 2 is 300. The divider and HPLL maps have one entry each, so that ID 1 already
    // runs past them.
    metadata.fms.model = 0x37;
    ASSERT_EQ(readFrequencyParameters(calc, {{"GPUFREQ-MAP-ENTRY", "100"},
                                             {"GPUFREQ-MAP-ENTRY", "200"},
                                             {"GPUFREQ-MAP-ENTRY", "300"},
                                             {"REF-DIVIDER-MAP-ENTRY", "2"},
                                             {"HPLL-MAP-ENTRY", "3200"},
                                             {"BIT-MASK_CLOCK-FREQ-ID", "0x3"},
                                             {"BIT-SHIFT_CLOCK-FREQ-ID", "1"},
                                             {"BIT-MASK_STATUS-FREQ-ID", "0xFF"},
                                             {"BIT-SHIFT_STATUS-FREQ-ID", "8"},
                                             {"BIT-MASK_GPLL-ENABLE", "1"},
                                             {"BIT-SHIFT_GPLL-ENABLE", "16"},
                                             {"BIT-MASK_MEDIA-POWER-GATED", "0x1"},
                                             {"BIT-MASK_RENDER-POWER-GATED", "0x2"}}),
              0);
    // Packs the fields where the masks and shifts above look for them: the clock ID from bit 1,
    // the status from bit 8 and the GPLL enable at bit 16. These shifts must change together with
    // the init values.
    auto word = [](uint32_t id, uint32_t status, bool gpll) {
        return (id << 1) | (status << 8) | (gpll ? 1u << 16 : 0u);
    };
    // f is the frequency word and p the power-gating word, in the argument order of
    // computeFrequency. The payload of a sample has them the other way round, gating word first.
    struct Case {
        uint32_t f;
        uint32_t p;
        float mhz;
    };
    // With the GPLL on, the factor is the status less 183, so 193 gives 10. With it off, the HPLL
    // entry is divided by 1.5 and cut to whole MHz: 3200 / 1.5 = 2133.33 is expected as 2133.
    // Gating gives 0 only when the media and the render bit are both set.
    const Case cases[] = {
        {word(0, 193, true), 0, 500.0f},    // 100 / 2 x 10
        {word(1, 193, true), 0, 2000.0f},   // beyond the divider map: divided by 1
        {word(3, 193, true), 0, 0.0f},      // beyond the clock map: clock 0
        {word(0, 255, false), 0, 2133.0f},  // 3200 / 1.5
        {word(1, 255, false), 0, 0.0f},     // beyond the HPLL map
        {word(0, 193, true), 0x3, 0.0f},    // both engines gated
        {word(0, 193, true), 0x1, 500.0f},  // only media gated
        {word(0, 193, true), 0x2, 500.0f},  // only render gated
        {word(0, 180, true), 0, 0.0f},      // a status below 183 has no frequency
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.f);
        EXPECT_FLOAT_EQ(calc.computeFrequency(c.f, c.p), c.mhz);
    }
}

TEST_F(FrequencyCalculatorTest, CckClassTakesTheClockIdFromThePortNotTheWord) {
    metadata.fms.model = 0x4C;
    // The port value goes through the clock ID's mask and shift like a word would: (0x2 >> 1) & 3
    // = 1, which selects the second entry of both maps, 200 and 4.
    ASSERT_EQ(readFrequencyParameters(calc, {{"CCK-CLK-PORT", "0x2"},
                                             {"GPUFREQ-MAP-ENTRY", "100"},
                                             {"GPUFREQ-MAP-ENTRY", "200"},
                                             {"REF-DIVIDER-MAP-ENTRY", "2"},
                                             {"REF-DIVIDER-MAP-ENTRY", "4"},
                                             {"BIT-MASK_CLOCK-FREQ-ID", "0x3"},
                                             {"BIT-SHIFT_CLOCK-FREQ-ID", "1"},
                                             {"BIT-MASK_STATUS-FREQ-ID", "0xFF"},
                                             {"BIT-SHIFT_STATUS-FREQ-ID", "8"},
                                             {"BIT-MASK_MEDIA-POWER-GATED", "0x1"},
                                             {"BIT-MASK_RENDER-POWER-GATED", "0x2"}}),
              0);
    // Status 20 without its lowest bit is 10; the port's ID 1 gives 200 / 4.
    EXPECT_FLOAT_EQ(calc.computeFrequency(20u << 8, 0), 250.0f);
    // The word carries ID 3 here, which is beyond the two-entry clock map and would give 0 MHz if
    // it were used. The unchanged 250 MHz shows that only the port counts: 200 / 4 = 50, times 10,
    // halved.
    EXPECT_FLOAT_EQ(calc.computeFrequency((20u << 8) | (3u << 1), 0), 250.0f);
    // As in the GPLL class, 0x3 sets the media and the render bit and gives 0, while 0x1 leaves
    // the render engine running and the frequency as it was.
    EXPECT_FLOAT_EQ(calc.computeFrequency(20u << 8, 0x3), 0.0f);
    EXPECT_FLOAT_EQ(calc.computeFrequency(20u << 8, 0x1), 250.0f);
}

TEST_F(FrequencyCalculatorTest, EachClassRequiresItsOwnParameters) {
    struct Case {
        uint8_t model;
        pwr::MetadataValues values;
        int result;
    };
    // Each list lacks something its model needs, and the expected result is 1. The third case has
    // a full set of values, but for another class: what the register class needs does not satisfy
    // model 0x5A.
    const Case cases[] = {
        {0x8C, {{"GFX-PSTATE_FREQ-UNIT", "50000"}}, 1},
        {0x8C, {{"GFX-PSTATE_FREQ-MASK", "0x1FF00"}}, 1},
        {0x5A, kRegisterValues, 1},
        {0x4A,
         {{"GFXSSPM1-PLL-VC0", "1600"},
          {"GFXSSPM1-MASK", "7"},
          {"GFXSSPM1-SHIFT", "0"},
          {"CLOCK-OR-POWER-GATED-SHIFT", "4"},
          {"CLOCK-OR-POWER-GATED-MASK", "1"}},
         1},  // shift 0 is absent
        {0x37, {{"GPUFREQ-MAP-ENTRY", "100"}}, 1},
        {0x4C, {{"GPUFREQ-MAP-ENTRY", "100"}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.model));
        // A new calculator per case keeps values read for an earlier model from filling a gap in
        // this one. The model is set before the read, since it decides which parameters are
        // required.
        GraphicsFrequencyCalculator fresh;
        metadata.fms.model = c.model;
        fresh.m_systemMetadata = &metadata;
        EXPECT_EQ(readFrequencyParameters(fresh, c.values), c.result);
    }
    EXPECT_NE(logged().find("Required init values were not received"), std::string::npos);
    // Without an integrated GPU the check passes whatever is missing.
    metadata.iGfxDeviceID = 0;
    GraphicsFrequencyCalculator none;
    none.m_systemMetadata = &metadata;
    EXPECT_EQ(readFrequencyParameters(none, {}), 0);
}

TEST_F(FrequencyCalculatorTest, TheLaterOfTwoKeysForOneFieldWins) {
    // GFXSSPM1-MASK and BIT-MASK_CLOCK-FREQ-ID write the same member, and so do the two shift
    // keys. Position in the list decides: the mask goes from 0x7 to 0x3 and the shift from 2 to 5.
    // The result is not checked, as the list lacks the unit and mask of the register class.
    readFrequencyParameters(calc, {{"GFXSSPM1-MASK", "0x7"},
                                   {"BIT-MASK_CLOCK-FREQ-ID", "0x3"},
                                   {"BIT-SHIFT_CLOCK-FREQ-ID", "2"},
                                   {"GFXSSPM1-SHIFT", "5"}});
    EXPECT_EQ(calc.m_clockFreqIdMask, 0x3);
    EXPECT_EQ(calc.m_clockFreqIdShift, 5);
    // The two mask keys in the opposite order: now 0x7 comes last and stays, so neither key has a
    // fixed precedence.
    readFrequencyParameters(calc, {{"BIT-MASK_CLOCK-FREQ-ID", "0x3"}, {"GFXSSPM1-MASK", "0x7"}});
    EXPECT_EQ(calc.m_clockFreqIdMask, 0x7);
}

TEST_F(FrequencyCalculatorTest, AMapHoldsAtMost256EntriesAndStartsAgainEachCall) {
    pwr::MetadataValues values;
    // The values run from 1000 to 1256. An index kept in 8 bits would wrap to 0 at the 257th
    // entry, so 1256 in place of 1000 would show up in entry 0.
    for (int i = 0; i < 257; ++i) {
        values.emplace_back("HPLL-MAP-ENTRY", std::to_string(1000 + i));
    }
    readFrequencyParameters(calc, values);
    ASSERT_EQ(calc.m_hpllMap.size(), 256u);
    EXPECT_EQ(calc.m_hpllMap[0], 1000u);  // not overwritten by the refused 257th entry
    EXPECT_EQ(calc.m_hpllMap[255], 1255u);
    EXPECT_NE(logged().find("at most 256 entries"), std::string::npos);
    // The same calculator is read a second time, and its entry goes to index 0 rather than after
    // the 256 already there.
    readFrequencyParameters(calc, {{"HPLL-MAP-ENTRY", "7"}});
    EXPECT_EQ(calc.m_hpllMap[0], 7u);
}

// Init values that no platform writes: every frequency is still a whole, non-negative number
// of MHz (0 where the maps give none), and a shift past the 32-bit word leaves no field.
TEST_F(FrequencyCalculatorTest, MalformedInitValuesGiveAWholeFrequencyOrZero) {
    // A valid base list: ID 0 with status 193 gives 100 / 2 x 10 = 500 MHz. Each case below spoils
    // a single value of such a list, so that a changed result can be traced to that value.
    const pwr::MetadataValues gpll = {{"GPUFREQ-MAP-ENTRY", "100"},
                                      {"REF-DIVIDER-MAP-ENTRY", "2"},
                                      {"HPLL-MAP-ENTRY", "3200"},
                                      {"BIT-MASK_CLOCK-FREQ-ID", "0x3"},
                                      {"BIT-SHIFT_CLOCK-FREQ-ID", "1"},
                                      {"BIT-MASK_STATUS-FREQ-ID", "0xFF"},
                                      {"BIT-SHIFT_STATUS-FREQ-ID", "8"},
                                      {"BIT-MASK_GPLL-ENABLE", "1"},
                                      {"BIT-SHIFT_GPLL-ENABLE", "16"},
                                      {"BIT-MASK_MEDIA-POWER-GATED", "0x1"},
                                      {"BIT-MASK_RENDER-POWER-GATED", "0x2"}};
    // Adds the port to the GPLL list, whose masks, shifts and maps the CCK class reads under the
    // same keys. The port's 0x1 is shifted right by 1, which leaves ID 0.
    pwr::MetadataValues cck = gpll;
    cck.emplace_back("CCK-CLK-PORT", "0x1");  // clock ID 0
    const pwr::MetadataValues pll = {{"GFXSSPM1-PLL-VC0", "1600"},
                                     {"GFXSSPM1-MASK", "0x7"},
                                     {"GFXSSPM1-SHIFT", "1"},
                                     {"CLOCK-OR-POWER-GATED-SHIFT", "4"},
                                     {"CLOCK-OR-POWER-GATED-MASK", "1"}};
    // The values with one key's value replaced.
    const auto with = [](pwr::MetadataValues values, const std::string& key, const std::string& value) {
        // The list is taken by value, so the base list stays intact for the next case. A key that
        // is not in the list changes nothing, and the case would then run on valid values, so the
        // spelling must match the base list exactly.
        for (auto& pair : values) {
            if (pair.first == key) {
                pair.second = value;
            }
        }
        return values;
    };
    const auto gpllWord = [](uint32_t id, uint32_t status, bool enabled) {
        return (id << 1) | (status << 8) | (enabled ? 1u << 16 : 0u);
    };
    struct Case {
        const char* name;
        uint8_t model;
        pwr::MetadataValues values;
        uint32_t word;
        float mhz;
        int read;  // what readFrequencyParameters gives
    };
    // A field shifted past the word reads as 0, and the result follows from that 0. Status 0 is
    // below 183, so 0 MHz; clock ID 0 picks the first entries, so 500 MHz; GPLL enable 0 falls
    // back to the HPLL, so 2133 MHz; PLL clock ID 0 gives 3200 MHz. Bad map entries become 0 and
    // the read still succeeds, whereas a bad required value counts as missing and gives 1.
    const Case cases[] = {
        {"negative clock entry", 0x37, with(gpll, "GPUFREQ-MAP-ENTRY", "-100"), gpllWord(0, 193, true), 0.0f,
         0},
        {"clock entry past any frequency", 0x37, with(gpll, "GPUFREQ-MAP-ENTRY", "1e300"),
         gpllWord(0, 193, true), 0.0f, 0},
        {"clock entry not a number", 0x37, with(gpll, "GPUFREQ-MAP-ENTRY", "nan"), gpllWord(0, 193, true),
         0.0f, 0},
        {"clock entry of text", 0x37, with(gpll, "GPUFREQ-MAP-ENTRY", "fast"), gpllWord(0, 193, true), 0.0f,
         0},
        {"divider entry 0 divides by 1", 0x37, with(gpll, "REF-DIVIDER-MAP-ENTRY", "0"),
         gpllWord(0, 193, true), 1000.0f, 0},
        {"HPLL entry of text", 0x37, with(gpll, "HPLL-MAP-ENTRY", "x"), gpllWord(0, 255, false), 0.0f, 0},
        {"status shift past the word", 0x37, with(gpll, "BIT-SHIFT_STATUS-FREQ-ID", "200"),
         gpllWord(0, 193, true), 0.0f, 0},
        {"clock ID shift past the word", 0x37, with(gpll, "BIT-SHIFT_CLOCK-FREQ-ID", "64"),
         gpllWord(1, 193, true), 500.0f, 0},
        {"GPLL-enable shift past the word", 0x37, with(gpll, "BIT-SHIFT_GPLL-ENABLE", "33"),
         gpllWord(0, 255, true), 2133.0f, 0},
        {"CCK status shift past the word", 0x4C, with(cck, "BIT-SHIFT_STATUS-FREQ-ID", "40"), 20u << 8, 0.0f,
         0},
        {"CCK negative clock entry", 0x4C, with(cck, "GPUFREQ-MAP-ENTRY", "-200"), 20u << 8, 0.0f, 0},
        {"PLL clock ID shift past the word", 0x5A, with(pll, "GFXSSPM1-SHIFT", "64"), 3u << 1, 3200.0f, 0},
        {"PLL gating shift past the word", 0x5A, with(pll, "CLOCK-OR-POWER-GATED-SHIFT", "40"), 3u << 1,
         800.0f, 0},
        {"PLL VC0 past 16 bits", 0x5A, with(pll, "GFXSSPM1-PLL-VC0", "70000"), 3u << 1, 0.0f, 1},
        {"register mask of text", 0x8C, with(kRegisterValues, "HW-IGFX-PSTATE_FREQ-MASK_VALUE", "wide"),
         0x600, 0.0f, 1},
        {"register unit of text", 0x8C, with(kRegisterValues, "HW-IGFX-PSTATE_FREQ-UNIT_VALUE", "fast"),
         0x600, 0.0f, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        metadata.fms.model = c.model;
        GraphicsFrequencyCalculator fresh;
        fresh.m_systemMetadata = &metadata;
        EXPECT_EQ(readFrequencyParameters(fresh, c.values), c.read);
        // The frequency is asked for even after a failed read: a calculator with missing
        // parameters must give 0 rather than a number made from half its values.
        EXPECT_FLOAT_EQ(fresh.computeFrequency(c.word, 0), c.mhz);
    }
    // A start bit past the word leaves no field either.
    pwr::MetadataValues pastTheWord = kRegisterValues;
    // Unlike a missing unit or mask, a start bit of 40 is accepted by the read. The word has all
    // bits of the mask set, so anything left of the field would show as a frequency above 0.
    pastTheWord.emplace_back("HW-IGFX-PSTATE_FREQ-START-BIT_VALUE", "40");
    metadata.fms.model = 0x8C;
    GraphicsFrequencyCalculator fresh;
    fresh.m_systemMetadata = &metadata;
    ASSERT_EQ(readFrequencyParameters(fresh, pastTheWord), 0);
    EXPECT_FLOAT_EQ(fresh.computeFrequency(0xFFFFFFFE, 0), 0.0f);
}

// ---- Collection set-up ----

class PStateCollectionTest : public MetricTest {
  protected:
    void SetUp() override {
        MetricTest::SetUp();
        metadata.fms.family = 6;
        metadata.fms.model = 0x8C;
    }
    // initializeCollection fills both vectors with objects that outlive the worker, and the
    // fixture owns them. They gather over all calls of run in a test, which is why the record
    // counts below grow from call to call.
    void TearDown() override {
        for (pwr::InputMsg* m : messages) {
            delete m;
        }
        for (pwr::Metadata* r : records) {
            delete r;
        }
        MetricTest::TearDown();
    }
    // Each call uses a new instance, so anything said once per instance is said again on the next
    // call.
    int run(const pwr::OptionPairs& values) {
        GraphicsPStateInstance worker(2);
        return worker.initializeCollection(messages, records, values, metadata);
    }
    std::vector<pwr::InputMsg*> messages;
    std::vector<pwr::Metadata*> records;
};

// The order matters to the tests below: entry 0 is the base address they overwrite, and the first
// two entries alone are the set without an offset.
const pwr::OptionPairs kDemoInit = {
    {"HW-IGFX-PSTATE_MMIO-BASEADDR_PCI", "0xFEDC0001"},
    {"HW-IGFX-PSTATE_BASEADDR-MASK_VALUE", "0x7FFFFF8000"},
    {"HW-IGFX-PSTATE_MMIO-GRAPHICS-FREQ-OFFSET_VALUE", "0x5918"},
    {"HW-IGFX-PSTATE_FREQ-UNIT_VALUE", "50000"},
};

TEST_F(PStateCollectionTest, TheFrequencyRegisterIsReadAtEveryPointAndAllValuesAreEchoed) {
    ASSERT_EQ(run(kDemoInit), 0);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]->getName(), "GRAPHICS-PSTATE");
    ASSERT_EQ(messages[0]->getOperations().size(), 1u);
    const auto* hw = dynamic_cast<const HWOperation*>(messages[0]->getOperations()[0]);
    ASSERT_NE(hw, nullptr);
    // The base is masked before the offset is added: 0xFEDC0001 & 0x7FFFFF8000 clears the low 15
    // bits and leaves 0xFEDC0000, and adding 0x5918 gives 0xFEDC5918. The operation holds the
    // address as decimal text.
    EXPECT_EQ(hw->getValue("ADDRESS"), std::to_string(0xFEDC5918u));
    EXPECT_EQ(hw->getValue("SIZE"), "4");
    ASSERT_EQ(records.size(), 1u);
    const auto* echo = dynamic_cast<const pwr::MetricMetadata*>(records[0]);
    ASSERT_NE(echo, nullptr);
    EXPECT_EQ(echo->getMetricID(), 0);
    // The echo holds all four pairs, also those used only to build the address, so a reader of the
    // log gets the values as they were collected.
    EXPECT_EQ(echo->getValues().size(), kDemoInit.size());
}

TEST_F(PStateCollectionTest, AnAbsentOrIncompleteRegisterBuildsNoMessageButStillEchoes) {
    // A base of all ones, read as 32 or 64 bits, was not read: said at the default verbosity.
    pwr::OptionPairs absent64 = kDemoInit;
    // The all-ones check must come before the mask: masked with 0x7FFFFF8000 the value would look
    // like an ordinary base address.
    absent64[0].second = "0xFFFFFFFFFFFFFFFF";
    EXPECT_EQ(run(absent64), 1);
    pwr::OptionPairs absent = kDemoInit;
    absent[0].second = "0xFFFFFFFF";
    EXPECT_EQ(run(absent), 1);
    EXPECT_NE(logged().find("GFX P-states is not available on this system."), std::string::npos);
    const std::string said = "ERROR: hw-igfx-pstate: The graphics MMIO base address register reads all ones (no "
                             "reading); hw-igfx-pstate is left out\n";
    // An exact comparison of the whole error text: two runs with an unread base give the line
    // twice, and nothing else may be printed as an error up to here.
    EXPECT_EQ(environment->errors().text(), said + said) << "once per instance";
    EXPECT_EQ(records.size(), 2u);
    // Keeps the base and its mask but drops the offset, so no address can be formed. This takes
    // the other failure path, with its own log text.
    pwr::OptionPairs noOffset(kDemoInit.begin(), kDemoInit.begin() + 2);
    EXPECT_EQ(run(noOffset), 1);
    EXPECT_NE(logged().find("Error in initializing the hw-igfx-pstate MMIO parameters"), std::string::npos);
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(records.size(), 3u);
    // ConfigDB platforms take their reads from the configuration file.
    metadata.fms.model = 0x5A;
    // The same unread base gives 0 on model 0x5A: the register is not needed there, so its value
    // is no error, and no message is built.
    EXPECT_EQ(run(absent), 0);
    EXPECT_TRUE(messages.empty());
}

// ---- Samples and traced states through the plug-in ----

class GraphicsPStateTest : public MetricTest {
  protected:
    // At 10 MHz the collection lasts 10 ms, from kStart to stopTSC. The stop matters for traced
    // states, since the last one is held until then; one millisecond is 10 percent of the
    // residency.
    void SetUp() override {
        MetricTest::SetUp();
        metadata.pvaClockFreqMHz = 10.0f;
        metadata.iGfxDeviceID = 0x9a49;
        metadata.fms.family = 6;
        metadata.fms.model = 0x8C;
        metadata.startTSC = kStart;
        metadata.stopTSC = kStart + 10 * kMs;
        plugin.setSID(2);
    }
    // The order is that of a session: init values first, then the message's name that makes ID 7 a
    // traced one, then initReports, before any message is processed. A failed ASSERT here leaves
    // only this helper, so the calling test would still go on. A test for another platform must
    // set the model before calling it.
    void begin(const pwr::MetadataValues& values = kRegisterValues, bool traced = true) {
        pwr::MetricMetadata record(2, 0);
        for (const auto& [key, value] : values) {
            record.addValue(key, value);
        }
        ASSERT_EQ(plugin.processMetadata(&record), 0);
        if (traced) {
            pwr::MsgMetadata msg(2, 0, 7);
            msg.setMsgName("TRACED-GFX-PSTATE");
            ASSERT_EQ(plugin.processMetadata(&msg), 0);
        }
        ASSERT_EQ(plugin.initReports(stream.stream(), metadata), 0);
    }
    // Gives back the plug-in's result: 0 for a sample taken or left out as unread, not 0 for one
    // refused. The message lives only for the duration of the call.
    int sample(uint64_t tsc, uint32_t word) {
        auto m = message(tsc, words({word}));
        return plugin.process(metadata, &m->record);
    }
    int traced(uint64_t tsc, const std::vector<std::pair<std::string, std::string>>& list) {
        auto m = message(tsc, pairs(list), 7);
        return plugin.process(metadata, &m->record);
    }
    std::vector<std::string> points(const std::string& prefix) const {
        return stream.elementsStartingWith(prefix);
    }
    GraphicsState plugin;
};

// A frequency word of all ones was not read: it is no frequency (not 0 MHz). Its sample is
// left out and said once; the sample read after it, read whole, measures its own interval.
TEST_F(GraphicsPStateTest, SampledWordsBecomeMHzAndAFailedReadIsLeftOutAndSaid) {
    begin();
    // Taken as a number, 0xFFFFFFFF would give a field of 511 and so 25550 MHz. One failed read
    // sits between good samples and one at the end, to check both what follows it and that the
    // message is not repeated.
    const uint32_t sequence[] = {0x600, 0xC00, 0xFFFFFFFF, 0x1A00, 0xC00, 0xFFFFFFFF};
    for (uint32_t i = 0; i < std::size(sequence); ++i) {
        ASSERT_EQ(sample(kStart + i * kMs, sequence[i]), 0);
    }
    // A null record follows the last message and comes before finalizeReports in the tests that go
    // through the plug-in.
    plugin.process(metadata, nullptr);
    ASSERT_EQ(plugin.finalizeReports(), 0);
    const auto values = points("iGPU");
    ASSERT_EQ(values.size(), 4u) << stream.render();
    EXPECT_EQ(values[0].substr(0, values[0].find('@')), "iGPU/-=300");
    EXPECT_EQ(values[1].substr(0, values[1].find('@')), "iGPU/-=600");
    // The number after the @ is the length of the interval in ticks. This sample at 3 ms follows
    // the failed one at 2 ms, and its interval is 1 ms, not the 2 ms since the last good sample at
    // 1 ms: a failed read still moves the baseline.
    EXPECT_EQ(values[2], "iGPU/-=1300@" + std::to_string(kMs));
    EXPECT_EQ(values[3], "iGPU/-=600@" + std::to_string(kMs));
    const std::string said =
        "ERROR: hw-igfx-pstate: The graphics frequency word reads all ones (no reading); the samples that read so "
        "are left out of the report\n";
    const std::string errors = environment->errors().text();
    ASSERT_NE(errors.find(said), std::string::npos) << errors;
    // Searches again from one character after the first hit, so a second copy of the line for the
    // sixth word would be found.
    EXPECT_EQ(errors.find(said, errors.find(said) + 1), std::string::npos) << errors;
    // No traced message: no traced table.
    EXPECT_EQ(stream.render().find("OS Traced GPU P-state"), std::string::npos);
}

// The sample whose interval holds a sleep is only a new baseline, whatever reason its reset
// gives: only the first sample reaches the tables.
TEST_F(GraphicsPStateTest, ASampleAfterASleepIsOnlyABaselineWhateverTheReset) {
    // Both system state events fall between the two samples, at 0.25 ms and 0.5 ms after the
    // first. They are added once, ahead of the loop, and hold for all three rounds.
    environment->env().addSystemStateEvent(kStart + kMs / 4, 4);
    environment->env().addSystemStateEvent(kStart + kMs / 2, 1);
    for (const int reason : {0, 1, 2}) {
        SCOPED_TRACE(reason);
        stream.clear();
        // A plug-in of its own per round, with the stream cleared, so that neither a baseline nor
        // a sample of the round before can count towards the one expected element.
        GraphicsState own;
        own.setSID(2);
        pwr::MetricMetadata record(2, 0);
        for (const auto& [key, value] : kRegisterValues) {
            record.addValue(key, value);
        }
        own.processMetadata(&record);
        own.initReports(stream.stream(), metadata);
        auto first = message(kStart, words({0x600}));
        auto second = message(kStart + kMs, words({0xC00}));
        ASSERT_EQ(own.process(metadata, &first->record), 0);
        // The reset comes after the first sample and carries the second one's timestamp, so the
        // second sample is the first thing the plug-in sees afterwards. It is accepted with 0 but
        // adds nothing to the report.
        own.reset(static_cast<Plugin::ResetReason>(reason), kStart + kMs, metadata);
        ASSERT_EQ(own.process(metadata, &second->record), 0);
        own.process(metadata, nullptr);
        own.finalizeReports();
        EXPECT_EQ(points("iGPU").size(), 1u) << stream.render();
    }
}

TEST_F(GraphicsPStateTest, TracedFrequenciesLastUntilTheNextOrTheStop) {
    begin();
    // 300 MHz holds from 0 to 4 ms and 600 MHz from 4 ms to the stop at 10 ms, hence 40 and 60
    // percent. The second stretch has no message that ends it; stopTSC does.
    ASSERT_EQ(traced(kStart, {{"/gpu", "new_freq=300"}}), 0);
    ASSERT_EQ(traced(kStart + 4 * kMs, {{"/gpu", "new_freq=600"}}), 0);
    plugin.process(metadata, nullptr);
    ASSERT_EQ(plugin.finalizeReports(), 0) << logged() << environment->errors().text();
    const std::string title = "OS Traced GPU P-state Summary: Residency (Percentage and Time)";
    EXPECT_NEAR(std::atof(stream.table(title).cell("300", "GPU Residency (%)").c_str()), 40.0, 0.1)
        << stream.render();
    EXPECT_NEAR(std::atof(stream.table(title).cell("600", "GPU Residency (%)").c_str()), 60.0, 0.1);
}

TEST_F(GraphicsPStateTest, MalformedTracedPayloadsAreRefusedAndTheFrequencyStays) {
    // The instance is driven directly so that its current frequency and descriptor count can be
    // read. It is given no stream itself; initReports of the plug-in is the call here that hands
    // one over, and the table is read from that stream at the end.
    GraphicsPStateInstance worker(2);
    worker.setInitValues(kRegisterValues);
    ASSERT_EQ(plugin.initReports(stream.stream(), metadata), 0);
    ASSERT_EQ(worker.createContainers(metadata, pwr::EntityHandle::getSystemHandle()), 0);
    // The message ID stays at 0, because processTracedMsg is called directly and no choice between
    // sampled and traced is needed.
    auto run = [&](uint64_t tsc, std::vector<uint8_t> bytes) {
        auto m = message(tsc, std::move(bytes));
        return worker.processTracedMsg(&m->record);
    };
    ASSERT_EQ(run(kStart, pairs({{"/gpu", "new_freq=300"}})), 0);
    struct Case {
        std::vector<uint8_t> bytes;
        const char* warning;
    };
    // The first three are well formed but not usable: two pairs, text ahead of the key, and a
    // wrong key. The last two cannot be parsed: a count of 3 followed by a single byte, too few
    // for a length, and no bytes at all.
    const Case cases[] = {
        {pairs({{"/a", "new_freq=400"}, {"/b", "new_freq=500"}}), "received 2 one path, value pairs"},
        {pairs({{"/gpu", "x new_freq=400"}}), "invalid/unknown value x new_freq=400"},
        {pairs({{"/gpu", "freq=400"}}), "invalid/unknown value freq=400"},
        {{3, 0, 5}, "couldn't parse traced hw-igfx-pstate message payload"},
        {{}, "couldn't parse traced hw-igfx-pstate message payload"},
    };
    uint64_t tsc = kStart;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.warning);
        // The refused messages arrive at 1 to 5 ms, so the next valid one, at tsc + kMs, is at 6
        // ms.
        tsc += kMs;
        EXPECT_EQ(run(tsc, c.bytes), 1);
        EXPECT_NE(logged().find(c.warning), std::string::npos);
        // None of the 400s and 500s in the refused payloads may get through; the last valid
        // frequency stays in force.
        EXPECT_EQ(worker.tracedFreqMHz(), 300u);
    }
    // Each refused message still closed the 300 MHz stretch at its own timestamp, and the
    // repeated frequency kept the one descriptor.
    EXPECT_EQ(worker.tracedDescriptorCount(), 1u);
    // 600 MHz adds the second descriptor. Going back to 300 MHz and then repeating it adds none,
    // since a descriptor belongs to a frequency and not to a stretch of time.
    ASSERT_EQ(run(tsc + kMs, pairs({{"/gpu", "new_freq=600"}})), 0);
    ASSERT_EQ(run(tsc + 2 * kMs, pairs({{"/gpu", "new_freq=300"}})), 0);
    ASSERT_EQ(run(tsc + 3 * kMs, pairs({{"/gpu", "new_freq=300"}})), 0);
    EXPECT_EQ(worker.tracedDescriptorCount(), 2u);
    // 300 MHz from the start to 6 ms and from 7 ms to the stop at 10 ms, 600 MHz between.
    ASSERT_EQ(worker.finalizeReports(), 0);
    const std::string title = "OS Traced GPU P-state Summary: Residency (Percentage and Time)";
    EXPECT_NEAR(std::atof(stream.table(title).cell("300", "GPU Residency (%)").c_str()), 90.0, 0.1)
        << stream.render();
    EXPECT_NEAR(std::atof(stream.table(title).cell("600", "GPU Residency (%)").c_str()), 10.0, 0.1);
}

TEST_F(GraphicsPStateTest, MissingParametersRejectEverySampleUntilTheyArrive) {
    // Only the mask is missing. begin still succeeds, as its own checks demand, so the lack shows
    // up only when messages are processed. Traced messages are refused as well, although their
    // frequency needs no formula.
    begin({{"HW-IGFX-PSTATE_FREQ-UNIT_VALUE", "50000"}});
    EXPECT_NE(sample(kStart, 0x600), 0);
    EXPECT_NE(traced(kStart + kMs, {{"/gpu", "new_freq=300"}}), 0);
    EXPECT_NE(logged().find("Required init values were not received for GPU frequency calculation"),
              std::string::npos);
    EXPECT_TRUE(points("iGPU").empty());
}

TEST_F(GraphicsPStateTest, ConfigDbSamplesCarryTheGatingWordFirst) {
    metadata.fms.model = 0x5A;
    begin({{"GFXSSPM1-PLL-VC0", "1600"},
           {"GFXSSPM1-MASK", "0x7"},
           {"GFXSSPM1-SHIFT", "1"},
           {"CLOCK-OR-POWER-GATED-SHIFT", "4"},
           {"CLOCK-OR-POWER-GATED-MASK", "1"}});
    // Either word of all ones was not read: not a frequency, nor power gated (0 MHz).
    const std::vector<uint32_t> samples[] = {{0, 3u << 1}, {0x10, 3u << 1}, {0, 0xFFFFFFFF}, {0xFFFFFFFF, 3u << 1}};
    for (std::size_t i = 0; i < std::size(samples); ++i) {
        auto m = message(kStart + i * kMs, words(samples[i]));
        ASSERT_EQ(plugin.process(metadata, &m->record), 0);
    }
    // A word pair of 4 bytes is too short on these platforms.
    auto shortOne = message(kStart + 4 * kMs, words({3u << 1}));
    EXPECT_EQ(plugin.process(metadata, &shortOne->record), 1);
    plugin.process(metadata, nullptr);
    ASSERT_EQ(plugin.finalizeReports(), 0);
    const auto values = points("iGPU");
    ASSERT_EQ(values.size(), 2u) << stream.render();
    EXPECT_EQ(values[0].substr(0, values[0].find('@')), "iGPU/-=800");
    EXPECT_EQ(values[1].substr(0, values[1].find('@')), "iGPU/-=0");  // gated: a reading of 0 MHz
    // Compares the whole text, so each of the two words has its own line, said once, and the short
    // sample adds no error here.
    EXPECT_EQ(environment->errors().text(),
              "ERROR: hw-igfx-pstate: The graphics frequency word reads all ones (no reading); the samples that read "
              "so are left out of the report\n"
              "ERROR: hw-igfx-pstate: The graphics power-gating word reads all ones (no reading); the samples that "
              "read so are left out of the report\n");
}

// Payloads shorter than their platform's words and traced payloads that do not hold one
// "new_freq=" pair: each is refused with its warning and leaves no sample.
TEST_F(GraphicsPStateTest, ShortPayloadsAndMalformedTracedValuesAreRefused) {
    const pwr::MetadataValues pll = {{"GFXSSPM1-PLL-VC0", "1600"},
                                     {"GFXSSPM1-MASK", "0x7"},
                                     {"GFXSSPM1-SHIFT", "1"},
                                     {"CLOCK-OR-POWER-GATED-SHIFT", "4"},
                                     {"CLOCK-OR-POWER-GATED-MASK", "1"}};
    const pwr::MetadataValues cck = {{"CCK-CLK-PORT", "0x2"},
                                     {"GPUFREQ-MAP-ENTRY", "100"},
                                     {"REF-DIVIDER-MAP-ENTRY", "2"},
                                     {"BIT-MASK_CLOCK-FREQ-ID", "0x3"},
                                     {"BIT-SHIFT_CLOCK-FREQ-ID", "1"},
                                     {"BIT-MASK_STATUS-FREQ-ID", "0xFF"},
                                     {"BIT-SHIFT_STATUS-FREQ-ID", "8"},
                                     {"BIT-MASK_MEDIA-POWER-GATED", "0x1"},
                                     {"BIT-MASK_RENDER-POWER-GATED", "0x2"}};
    std::vector<uint8_t> unterminated = pairs({{"/gpu", "new_freq=300"}});
    unterminated.pop_back();  // the value's length counts one byte more than there is
    // One pair is announced with a path of 0x40 = 64 bytes, but only two bytes follow. The parser
    // has to check the length against what is left before it reads.
    std::vector<uint8_t> longPath = {1, 0, 0x40, 0, '/', 'g'};
    struct Case {
        const char* name;
        uint8_t model;
        pwr::MetadataValues values;
        uint8_t msgId;  // 7: traced
        std::vector<uint8_t> bytes;
        int result;
        const char* warning;
    };
    // The result tells two kinds of failure apart. A payload that is too short, cannot be parsed
    // or lacks the key gives 1; one with a proper "new_freq=" whose number is empty, text or above
    // 16 bits gives 0 and a warning. In the seven-byte case the missing byte is the last of the
    // frequency word, whose status field 0x14 is already there.
    const Case cases[] = {
        {"no payload", 0x8C, kRegisterValues, 0, {}, 1, "sample of 0 bytes is too short; 4 expected"},
        {"three bytes", 0x8C, kRegisterValues, 0, {0, 6, 0}, 1, "sample of 3 bytes is too short; 4 expected"},
        {"one word of a word pair", 0x5A, pll, 0, words({0}), 1,
         "sample of 4 bytes is too short; 8 expected"},
        {"seven bytes of a word pair",
         0x4C,
         cck,
         0,
         {0, 0, 0, 0, 0, 0x14, 0},
         1,
         "sample of 7 bytes is too short; 8 expected"},
        {"traced, empty",
         0x8C,
         kRegisterValues,
         7,
         {},
         1,
         "couldn't parse traced hw-igfx-pstate message payload"},
        {"traced, one byte", 0x8C, kRegisterValues, 7, {1}, 1, "couldn't parse traced"},
        {"traced, a pair short",
         0x8C,
         kRegisterValues,
         7,
         {2, 0, 3, 0, '/', 'g', 0, 2, 0, '1', 0},
         1,
         "couldn't parse traced"},
        {"traced, path past the end", 0x8C, kRegisterValues, 7, longPath, 1, "couldn't parse traced"},
        {"traced, value past the end", 0x8C, kRegisterValues, 7, unterminated, 1, "couldn't parse traced"},
        {"traced, no pair", 0x8C, kRegisterValues, 7, {0, 0}, 1, "received 0 one path, value pairs"},
        {"traced, empty value", 0x8C, kRegisterValues, 7, pairs({{"/gpu", ""}}), 1, "invalid/unknown value"},
        {"traced, no equals sign", 0x8C, kRegisterValues, 7, pairs({{"/gpu", "new_freq 300"}}), 1,
         "invalid/unknown value new_freq 300"},
        {"traced, no number", 0x8C, kRegisterValues, 7, pairs({{"/gpu", "new_freq="}}), 0,
         "Failed to extract numeric value of"},
        {"traced, text", 0x8C, kRegisterValues, 7, pairs({{"/gpu", "new_freq=fast"}}), 0,
         "Failed to extract numeric value of fast"},
        {"traced, past 16 bits", 0x8C, kRegisterValues, 7, pairs({{"/gpu", "new_freq=70000"}}), 0,
         "Failed to extract numeric value of 70000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both are emptied for each case, as many cases expect the same "couldn't parse traced"
        // text and would otherwise find the one logged before.
        stream.clear();
        environment->debug().clear();
        metadata.fms.model = c.model;
        // The plug-in is set up anew for each case, after the model is set, because the model
        // decides whether 4 or 8 bytes are expected.
        GraphicsState own;
        own.setSID(2);
        pwr::MetricMetadata record(2, 0);
        for (const auto& [key, value] : c.values) {
            record.addValue(key, value);
        }
        ASSERT_EQ(own.processMetadata(&record), 0);
        pwr::MsgMetadata msg(2, 0, 7);
        msg.setMsgName("TRACED-GFX-PSTATE");
        ASSERT_EQ(own.processMetadata(&msg), 0);
        ASSERT_EQ(own.initReports(stream.stream(), metadata), 0);
        auto m = message(kStart, c.bytes, c.msgId);
        EXPECT_EQ(own.process(metadata, &m->record), c.result);
        EXPECT_NE(logged().find(c.warning), std::string::npos) << logged();
        own.process(metadata, nullptr);
        // Finishing must succeed even though nothing usable arrived. No sample may appear, and the
        // traced table must be absent too, also in the cases where the message itself gave 0.
        EXPECT_EQ(own.finalizeReports(), 0);
        EXPECT_TRUE(points("iGPU").empty()) << stream.render();
        EXPECT_EQ(stream.render().find("OS Traced GPU P-state"), std::string::npos);
    }
}

TEST_F(GraphicsPStateTest, ShortSamplesAreRefused) {
    begin();
    // These are the two low bytes of 0x600. Read as a 16-bit number they would give a plausible
    // 300 MHz, so the length must be checked before the word is used.
    auto m = message(kStart, {0x00, 0x06});
    EXPECT_EQ(plugin.process(metadata, &m->record), 1);
    EXPECT_TRUE(points("iGPU").empty());
}

}  // namespace
}  // namespace pwr::test
