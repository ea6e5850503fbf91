// The SSRAM set-up of the PS_ON and SLP_S0 configuration features against the simulated
// collection driver on the demo machine: the register message, the enable write and its
// restore, and where the two features differ.
#include "plugins/internal/ssram_register_setup.h"

#include <gtest/gtest.h>

#include "plugins/sim_collector_test.h"

namespace {

// Runs setUpSsramRegisters for its two feature kinds on the simulated machine and inspects what it
// leaves behind. The pair builders give configurations that are accepted; the refusal tests then
// drop or change an entry, or change the machine model. The fixture's setUp clears earlier results
// before the call, and operations(), writes() and logs() show the reads requested, the register
// writes made and the messages logged. A refusal shows as return code 1 and an empty message list,
// with the number of writes compared against a count taken beforehand.
pwr::OptionPairs enablePairs(const std::string& prefix, int count = 5) {
    const pwr::OptionPairs all = {{prefix + "_MSE-BME-ENABLE_BUS", "0"},
                                  {prefix + "_MSE-BME-ENABLE_DEVICE", "20"},
                                  {prefix + "_MSE-BME-ENABLE_FUNCTION", "2"},
                                  {prefix + "_MSE-BME-ENABLE_OFFSET", "0x4"},
                                  {prefix + "_MSE-BME-ENABLE_MASK", "0x6"}};
    // The range is built from iterators, so count has to lie between 0 and 5. Entries drop off
    // from the end: 4 leaves out the mask.
    return pwr::OptionPairs(all.begin(), all.begin() + count);
}

// Unlike psOnPairs, this configuration has no mask key and is still accepted. CPPMVRIC2 must stay
// ahead of CPPMVRIC1, or the test of the name order would also pass for reads in configuration
// order.
pwr::OptionPairs slpS0Pairs() {
    pwr::OptionPairs pairs = {{"SLPS0-CONFIG_SSRAMBASE", "0xfe010004"},
                              {"SLPS0-CONFIG_REGS_PWRMBASE-OFFSET", "0x18"},
                              {"SLPS0-CONFIG_REGS_CPPMVRIC2:OFFSET", "0x10"},
                              {"SLPS0-CONFIG_REGS_CPPMVRIC1:OFFSET", "0x20"},
                              {"SLPS0-CONFIG_ENABLE-CPPMVRIC1_USB2PHY", "5"}};
    for (const auto& pair : enablePairs("SLPS0-CONFIG")) {
        pairs.push_back(pair);
    }
    return pairs;
}

// The mask has to stay the second entry, because a test erases it by position. It clears the low
// 12 bits of the base: 0xfe010004 becomes 0xfe010000.
pwr::OptionPairs psOnPairs(int enableEntries = 5) {
    pwr::OptionPairs pairs = {{"PCH-PS-ON_SSRAMBASE", "0xfe010004"},
                              {"PCH-PS-ON_REGS_SSRAMBAR-MASK", "0xFFFFFFFFFFFFF000"},
                              {"PCH-PS-ON_REGS_PWRMBASE-OFFSET", "0x18"},
                              {"PCH-PS-ON_REGS_PSONOFFSET", "0x1B80"},
                              {"PCH-PS-ON_REGS_RTCCLOCK", "8"}};
    for (const auto& pair : enablePairs("PCH-PS-ON", enableEntries)) {
        pairs.push_back(pair);
    }
    return pairs;
}

class SsramRegisterSetupTest : public pwr::test::SimCollectorTest {
  protected:
    int setUp(SsramFeatureKind kind, const pwr::OptionPairs& pairs) {
        clearResults();
        const char* feature = kind == SsramFeatureKind::PsOn ? "pch-ps-on" : "pch-slps0-cfg";
        return setUpSsramRegisters(kind, 3, 0, feature, pairs, m_messages, m_metadata);
    }
    // Joins both logs, so a search finds a message whichever of the two it went to.
    std::string logs() { return m_env.errors().text() + m_env.debug().text(); }
    // The names and addresses of the register message's operations.
    std::vector<std::string> operations() const {
        std::vector<std::string> out;
        for (const pwr::InputMsg* message : m_messages) {
            // The restore message is left out so that the expected lists hold the counter reads
            // alone.
            if (message->getName() == "SSRAMReadRegRestore") {
                continue;
            }
            for (const auto* operation : message->getOperations()) {
                std::string address;
                // The address arrives as decimal text, which is why the expected strings are
                // decimal.
                operation->getSetting("ADDRESS", address);
                out.push_back(message->getName() + ":" + operation->getName() + "@" + address);
            }
        }
        return out;
    }
};

TEST(SlpS0RegisterName, IsTheTextBeforeTheColonAfterTheLastUnderscore) {
    EXPECT_EQ(slpS0RegisterName("SLPS0-CONFIG_REGS_CPPMVRIC1:OFFSET"), "CPPMVRIC1");
    // Without an underscore the name starts at the beginning of the text.
    EXPECT_EQ(slpS0RegisterName("CPPMVRIC1:OFFSET"), "CPPMVRIC1");
    // The last underscore stands directly before the colon, so nothing is left between them.
    EXPECT_EQ(slpS0RegisterName("A_B_:OFFSET"), "");
}

// CPPMVRIC2 (0x10) is configured first; the operations follow the register names.
TEST_F(SsramRegisterSetupTest, SlpS0ReadsTheRegistersInNameOrder) {
    ASSERT_EQ(setUp(SsramFeatureKind::SlpS0, slpS0Pairs()), 0) << logs();
    // Both addresses are 0xFE000000 plus the configured offset: 0x20 for CPPMVRIC1 and 0x10 for
    // CPPMVRIC2.
    EXPECT_EQ(operations(), (std::vector<std::string>{"pch-slps0-cfg:CPPMVRIC1_MMIO@4261412896",  // 0xFE000020
                                                      "pch-slps0-cfg:CPPMVRIC2_MMIO@4261412880"}));
    ASSERT_EQ(m_metadata.size(), 1u);
    // Of all the configured pairs, just the USB2PHY entry is passed on as metadata, under its full
    // key.
    EXPECT_EQ(static_cast<const pwr::MetricMetadata*>(m_metadata[0])->getValues(),
              (pwr::MetadataValues{{"SLPS0-CONFIG_ENABLE-CPPMVRIC1_USB2PHY", "5"}}));
    const std::vector<std::string> written = writes();
    ASSERT_EQ(written.size(), 1u);
    // rfind from position 0 tests for a prefix. The location 0:20:2+0x4 comes from the bus,
    // device, function and offset entries, and the value equals the mask entry, 0x6. It is the
    // single write: a set-up that succeeds does not put the enable back itself.
    EXPECT_EQ(written[0].rfind("write PCI 0:20:2+0x4 cpu=0 value=0x6 ", 0), 0u) << written[0];
}

TEST_F(SsramRegisterSetupTest, PsOnReadsOneCounterAndAlwaysEnables) {
    ASSERT_EQ(setUp(SsramFeatureKind::PsOn, psOnPairs()), 0) << logs();
    EXPECT_EQ(operations(), std::vector<std::string>{"pch-ps-on:PS-ON-MSG@4261419904"});  // 0xFE001B80
    ASSERT_EQ(m_metadata.size(), 1u);
    EXPECT_EQ(static_cast<const pwr::MetricMetadata*>(m_metadata[0])->getValues(),
              (pwr::MetadataValues{{"PCH-PS-ON_REGS_RTCCLOCK", "8"}}));
    // Fewer or more than five enable entries: refused, nothing written.
    const std::size_t writesBefore = writes().size();
    for (int entries : {0, 4}) {
        EXPECT_EQ(setUp(SsramFeatureKind::PsOn, psOnPairs(entries)), 1) << entries;
        EXPECT_TRUE(m_messages.empty()) << entries;
        EXPECT_EQ(m_metadata.size(), 1u);
    }
    EXPECT_EQ(writes().size(), writesBefore);
    EXPECT_NE(logs().find("Unexpected number of SSRAM enable entries"), std::string::npos) << logs();
    // Without the mask key the base masks to 0: refused before any access.
    pwr::OptionPairs maskless = psOnPairs();
    // Index 1 is the mask entry of psOnPairs.
    maskless.erase(maskless.begin() + 1);
    EXPECT_EQ(setUp(SsramFeatureKind::PsOn, maskless), 1);
    EXPECT_NE(logs().find("ERROR: pch-ps-on: the SSRAM base address masks to 0\n"), std::string::npos) << logs();
    EXPECT_EQ(writes().size(), writesBefore);
}

// A PS_ON constant that the feature could not use refuses it before any access, with the
// key and the reason at the default verbosity: never a residency of 0.00 % or a refusal of
// every sample.
TEST_F(SsramRegisterSetupTest, PsOnRefusesAConstantItCannotUse) {
    struct Case {
        const char* key;
        const char* value;  // null: the key is left out
        // The text expected directly after "ERROR: pch-ps-on: ", starting with the key and value
        // when the key is present.
        const char* said;
    };
    // The clock has to be a whole positive number: a sign, zero and a trailing unit are refused,
    // and so is 4294967296, which is 2^32 and one more than 32 bits can hold.
    const Case cases[] = {
        {"PCH-PS-ON_REGS_RTCCLOCK", "-8", "PCH-PS-ON_REGS_RTCCLOCK=-8 is no RTC clock"},
        {"PCH-PS-ON_REGS_RTCCLOCK", "0", "PCH-PS-ON_REGS_RTCCLOCK=0 is no RTC clock"},
        {"PCH-PS-ON_REGS_RTCCLOCK", "4294967296", "PCH-PS-ON_REGS_RTCCLOCK=4294967296 is no RTC clock"},
        {"PCH-PS-ON_REGS_RTCCLOCK", "8MHz", "PCH-PS-ON_REGS_RTCCLOCK=8MHz is no RTC clock"},
        {"PCH-PS-ON_REGS_RTCCLOCK", nullptr, "the configuration gives no RTCCLOCK"},
        {"PCH-PS-ON_REGS_PSONOFFSET", "zzz", "PCH-PS-ON_REGS_PSONOFFSET=zzz is no register offset"},
    };
    const std::size_t writesBefore = writes().size();
    for (const Case& c : cases) {
        pwr::OptionPairs pairs;
        // Copies the good configuration and replaces the one entry under test. With a null value
        // neither branch adds the key, so it is missing from the result.
        for (const auto& [key, value] : psOnPairs()) {
            if (key != c.key) {
                pairs.emplace_back(key, value);
            } else if (c.value != nullptr) {
                pairs.emplace_back(key, c.value);
            }
        }
        // Emptied for each case, so that the text found below comes from this set-up and not from
        // an earlier case with the same key.
        m_env.errors().clear();
        EXPECT_EQ(setUp(SsramFeatureKind::PsOn, pairs), 1) << c.said;
        EXPECT_TRUE(m_messages.empty()) << c.said;
        EXPECT_NE(m_env.errors().text().find(std::string("ERROR: pch-ps-on: ") + c.said), std::string::npos)
            << m_env.errors().text();
    }
    EXPECT_EQ(writes().size(), writesBefore);
}

// A version word of 0 or all ones refuses SLP_S0 (after putting the enable back) and not PS_ON.
TEST_F(SsramRegisterSetupTest, OnlySlpS0ChecksTheSsramVersion) {
    for (const char* version : {"0x0", "0xffffffffffffffff"}) {
        // 0xfe010000 is the configured base 0xfe010004 without its low bits, the address that the
        // error message names.
        useDemoVariant([&](nlohmann::json& model) { model["mmio"]["0xfe010000"] = {{"value", version}}; });
        reconnect();
        const std::size_t writesBefore = writes().size();
        EXPECT_EQ(setUp(SsramFeatureKind::SlpS0, slpS0Pairs()), 1) << version;
        EXPECT_NE(logs().find("ERROR: pch-slps0-cfg: The SSRAM version word at 0xfe010000 "), std::string::npos)
            << logs();
        EXPECT_TRUE(m_messages.empty());
        const std::vector<std::string> written = writes();
        // Two more writes: the enable, which must come before the version word is read, and then
        // the one that puts it back with the earlier value, 0x0.
        ASSERT_EQ(written.size(), writesBefore + 2) << version;
        EXPECT_NE(written[writesBefore + 1].find("value=0x0 "), std::string::npos) << written[writesBefore + 1];
        // The same machine serves the other kind of set-up, which succeeds in spite of the version
        // word.
        EXPECT_EQ(setUp(SsramFeatureKind::PsOn, psOnPairs()), 0) << version << logs();
    }
}

}  // namespace
