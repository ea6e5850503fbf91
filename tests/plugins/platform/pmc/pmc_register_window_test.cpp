// The PMC register window against the simulated collection driver on the demo machine: the
// SSRAM and PWRM bases, the counter message in counter-name order, the SSRAM enable write and
// its restore, and the set-ups that are refused.
#include <gtest/gtest.h>

#include "framework/pmt_helpers.h"
#include "hw_operations/register_operations.h"
#include "plugins/platform/pmc/pmc_register_window.h"
#include "plugins/sim_collector_test.h"

namespace {

// Runs the register window set-up against the simulated driver and checks what it leaves behind:
// base addresses, messages, metadata and the writes in the driver's log. The tests start from this
// complete configuration and change it by position, so the SSRAM base must stay first and the PWRM
// offset second. Messages and metadata pile up in the fixture, so a test that sets up repeatedly
// clears them in between. After success with counters, the restore message comes first and the
// counter message second.
pwr::OptionPairs demoPairs() {
    return {{"S0IX-SUBS-RES_WIN_SSRAMBASE", "0xfe010000"},
            {"S0IX-SUBS-RES_WIN_PWRMBASE-OFFSET", "0x18"},
            {"S0IX-SUBS-RES_MSE-BME-ENABLE_BUS", "0"},
            {"S0IX-SUBS-RES_MSE-BME-ENABLE_DEVICE", "20"},
            {"S0IX-SUBS-RES_MSE-BME-ENABLE_FUNCTION", "2"},
            {"S0IX-SUBS-RES_MSE-BME-ENABLE_OFFSET", "4"},
            {"S0IX-SUBS-RES_MSE-BME-ENABLE_MASK", "0x6"},
            {"S0IX-SUBS-RES_B0_CTR", "0x1c14"},
            {"S0IX-SUBS-RES_a0_CTR", "0x1c10"},
            {"S0IX-SUBS-RES_OTHER_KEY", "7"}};
}

// Counters are keys with "_CTR"; the name is the key up to it.
PmcWindowVariant testVariant() {
    PmcWindowVariant variant;
    // Returning true claims the key as a counter. Returning false leaves it to the set-up, which
    // uses it itself or, as with OTHER_KEY, passes it on to the metadata.
    variant.counterRule = [](const std::string& key, const std::string& value, PmcRegisterWindow& window) {
        const std::size_t at = key.find("_CTR");
        if (at == std::string::npos) {
            return false;
        }
        // S0IX-SUBS-RES_B0_CTR with 0x1c14 is stored as S0IX-SUBS-RES_B0, which later becomes the
        // operation's name. A repeated name keeps its last offset.
        window.counterOffsets[key.substr(0, at)] = pwr::stringToNumber<uint64_t>(value);
        return true;
    };
    variant.messageName = "s0ix.y";
    return variant;
}

class PmcRegisterWindowTest : public pwr::test::SimCollectorTest {
  protected:
    // The status is handed back unchecked, because several tests expect the refusal value 1.
    int setUp(const pwr::OptionPairs& pairs = demoPairs()) {
        return setUpPmcRegisterWindow(7, 0, "s0ix-subs-res", pairs, m_messages, m_metadata, testVariant(), m_window);
    }

    // Filled by the set-up. A test that runs several set-ups replaces it first, so that no base or
    // counter of an earlier one remains.
    PmcRegisterWindow m_window;
};

TEST_F(PmcRegisterWindowTest, ReadsTheCountersInNameOrderFromThePwrmBase) {
    ASSERT_EQ(setUp(), 0) << m_env.debug().text();
    EXPECT_EQ(m_window.ssramBase, 0xFE010000u);
    EXPECT_EQ(m_window.pwrmBase, 0xFE000000u);  // 0xFE000003 without its low four bits
    ASSERT_EQ(m_messages.size(), 2u);
    EXPECT_EQ(m_messages[0]->getName(), "SSRAMReadRegRestore");
    const pwr::InputMsg& counters = *m_messages[1];
    EXPECT_EQ(counters.getName(), "s0ix.y");
    // The sum is 3 when each of the three triggers is present once.
    EXPECT_EQ(counters.getTriggers().count("BEGIN") + counters.getTriggers().count("END") +
                  counters.getTriggers().count("POLL"),
              3u);
    ASSERT_EQ(counters.getOperationCount(), 2u);
    // Byte-wise order: "B0" before "a0".
    const std::pair<const char*, const char*> expected[] = {{"S0IX-SUBS-RES_B0", "4261420052"},   // 0xFE001C14
                                                            {"S0IX-SUBS-RES_a0", "4261420048"}};  // 0xFE001C10
    // Addresses are kept as decimal text: 0xFE000000 + 0x1C14 = 0xFE001C14, which is 4261420052.
    for (std::size_t i = 0; i < 2; ++i) {
        std::string address;
        EXPECT_EQ(counters.getOperations()[i]->getName(), expected[i].first);
        EXPECT_TRUE(counters.getOperations()[i]->getSetting("ADDRESS", address));
        EXPECT_EQ(address, expected[i].second);
    }
    const std::vector<std::string> written = writes();
    // Only the enable write has happened so far; putting the register back is left to the restore
    // message.
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].rfind("write PCI 0:20:2+0x4 cpu=0 value=0x6 ", 0), 0u) << written[0];
    ASSERT_EQ(m_metadata.size(), 1u);
    // Keys used for the window and the counters do not reach the metadata; only the unclaimed one
    // does.
    EXPECT_EQ(static_cast<const pwr::MetricMetadata*>(m_metadata[0])->getValues(),
              (pwr::MetadataValues{{"S0IX-SUBS-RES_OTHER_KEY", "7"}}));
}

TEST_F(PmcRegisterWindowTest, NoPairsGiveAnEmptyRecordAndNoMessage) {
    // An empty configuration counts as success, unlike a base that is given but unusable.
    EXPECT_EQ(setUp({}), 0);
    EXPECT_TRUE(m_messages.empty());
    ASSERT_EQ(m_metadata.size(), 1u);
    EXPECT_TRUE(static_cast<const pwr::MetricMetadata*>(m_metadata[0])->getValues().empty());
    EXPECT_TRUE(writes().empty());
    EXPECT_NE(m_env.debug().text().find("the SSRAM base address is 0 (the configuration gives none)"),
              std::string::npos)
        << m_env.debug().text();
}

TEST_F(PmcRegisterWindowTest, ABaseThatMasksToZeroIsRefusedBeforeAnyAccess) {
    pwr::OptionPairs pairs = demoPairs();
    // 0xF is not zero, so it passes as a given base, but all its bits fall to the address mask.
    pairs[0].second = "0xF";
    EXPECT_EQ(setUp(pairs), 1);
    EXPECT_TRUE(m_messages.empty());
    // The base is checked before the enable write, so there is nothing to put back.
    EXPECT_TRUE(writes().empty());
    EXPECT_NE(m_env.debug().text().find("the SSRAM base address 0xf masks to 0; the feature is not collected"),
              std::string::npos)
        << m_env.debug().text();
}

TEST_F(PmcRegisterWindowTest, WithoutPwrmOffsetTheOffsetsAreAddresses) {
    pwr::OptionPairs pairs = demoPairs();
    // Removes the PWRM offset, the second pair.
    pairs.erase(pairs.begin() + 1);
    pairs.push_back({"S0IX-SUBS-RES_X_CTR", "0xFE001C18"});
    ASSERT_EQ(setUp(pairs), 0);
    ASSERT_EQ(m_messages.size(), 2u);
    std::string address;
    EXPECT_TRUE(m_messages[1]->getOperations()[1]->getSetting("ADDRESS", address));
    EXPECT_EQ(address, "4261420056");  // X, between B0 and a0
    // Lower case sorts after upper case, so a0 is last. Its 0x1c10 is used as it stands, 7184 in
    // decimal, with no base added.
    EXPECT_TRUE(m_messages[1]->getOperations()[2]->getSetting("ADDRESS", address));
    EXPECT_EQ(address, "7184");
}

// A refused SSRAM version or PWRM pointer: the command register written before is put back at
// once, no restore message is left behind, and the metadata record stays with the caller.
TEST_F(PmcRegisterWindowTest, AFailureAfterTheEnableWriteRestoresAtOnce) {
    // The address picks the word to spoil: the SSRAM version at the base itself, or the PWRM
    // pointer 0x18 above it. The logged text is matched as a part of the log, so it may be just
    // the start of a message.
    struct Case {
        const char* address;
        const char* value;
        const char* logged;
    };
    const Case cases[] = {
        {"0xfe010000", "0x0",
         "ERROR: s0ix-subs-res: The SSRAM version word at 0xfe010000 is 0: the firmware provides no SSRAM for this "
         "device"},
        {"0xfe010000", "0xffffffffffffffff",
         "ERROR: s0ix-subs-res: The SSRAM version word at 0xfe010000 reads all ones (no reading): no SSRAM answers "
         "at that base"},
        {"0xfe010018", "0x0",
         "ERROR: s0ix-subs-res: The base PWRMBASE (MMIO 0xfe010018, offset 0x18 of the SSRAM at 0xfe010000) "
         "reads 0x0: it locates nothing, and nothing is read or written at an offset from it; its counters "
         "cannot be located and the feature is not collected\n"},
        {"0xfe010018", "0xffffffffffffffff",
         "ERROR: s0ix-subs-res: The base PWRMBASE (MMIO 0xfe010018, offset 0x18 of the SSRAM at 0xfe010000) "
         "reads all ones (no reading): it locates nothing, and nothing is read or written at an offset from "
         "it"},
        // Type bits alone: no address under the PWRM mask.
        {"0xfe010018", "0x5",
         "ERROR: s0ix-subs-res: The base PWRMBASE (MMIO 0xfe010018, offset 0x18 of the SSRAM at 0xfe010000) "
         "reads 0x5: it locates nothing"}};
    for (const Case& c : cases) {
        useDemoVariant([&](nlohmann::json& model) { model["mmio"][c.address] = {{"value", c.value}}; });
        // Drops the cached driver connection and hands the environment the current device handle
        // before the next set-up.
        reconnect();
        // A refused set-up still appends its metadata record; without this the count of 1 below
        // would fail from the second case on.
        clearResults();
        m_window = PmcRegisterWindow();
        // Writes of earlier cases may still be in the log, so each case counts from here.
        const std::size_t writesBefore = writes().size();
        EXPECT_EQ(setUp(), 1) << c.address << " " << c.value;
        EXPECT_TRUE(m_messages.empty());
        EXPECT_EQ(m_metadata.size(), 1u);
        // The two logs are joined, so the text may stand in either.
        const std::string logs = m_env.errors().text() + m_env.debug().text();
        EXPECT_NE(logs.find(c.logged), std::string::npos) << logs;
        const std::vector<std::string> written = writes();
        // Exactly two writes, in this order: 0x6 to enable, then the earlier value 0x0 to restore.
        ASSERT_EQ(written.size(), writesBefore + 2) << c.address;
        EXPECT_NE(written[writesBefore].find("value=0x6 "), std::string::npos) << written[writesBefore];
        EXPECT_NE(written[writesBefore + 1].find("value=0x0 "), std::string::npos) << written[writesBefore + 1];
    }
}

}  // namespace
