// The collection set-ups of the S0ix substate debug and platform LTR workers against the
// simulated collection driver on the demo machine: the registers they read and write at
// once, the messages and metadata they append, and the set-ups that fail and put back what
// they changed.
#include <gtest/gtest.h>

#include "framework/metadata.h"
#include "plugins/platform/pmc/platform_ltr_instance.h"
#include "plugins/sim_collector_test.h"
#include "plugins/platform/pmc/s0ix_substate_dbg_instance.h"

namespace {

// Both features use these five keys for the enable at PCI 0:20:2, offset 4. Mask 0x6 is what a
// set-up then writes there, seen in the tests as "write PCI 0:20:2+0x4 cpu=0 value=0x6".
pwr::OptionPairs enablePairs(const std::string& prefix) {
    return {{prefix + "_MSE-BME-ENABLE_BUS", "0"},
            {prefix + "_MSE-BME-ENABLE_DEVICE", "20"},
            {prefix + "_MSE-BME-ENABLE_FUNCTION", "2"},
            {prefix + "_MSE-BME-ENABLE_OFFSET", "4"},
            {prefix + "_MSE-BME-ENABLE_MASK", "0x6"}};
}

// The debug feature as the shipped configuration gives it.
pwr::OptionPairs debugPairs() {
    pwr::OptionPairs pairs = {{"S0IX-SUBS-DBG_WIN_SSRAMBASE", "0xfe010000"}};
    for (const auto& pair : enablePairs("S0IX-SUBS-DBG")) {
        pairs.push_back(pair);
    }
    // A counter's address is its block's base plus the block's offset plus the counter's own:
    // BLOCK has the base 0xFE012000 on the demo machine, so the USB counter is at 0xFE012000 +
    // 0x100 + 0x4 = 0xFE012104. BLOCK-ENABLE_OFFSET counts from the BLOCK base too.
    const pwr::OptionPairs rest = {{"S0IX-SUBS-DBG_BLOCKER_OFFSET", "0x100"},
                                   {"S0IX-SUBS-DBG_BREAKER_OFFSET", "0x200"},
                                   {"S0IX-SUBS-DBG_BLOCKER_BASEADDR-SSRAMBASE-OFFSET", "0x20"},
                                   {"S0IX-SUBS-DBG_BREAKER_BASEADDR-SSRAMBASE-OFFSET", "0x28"},
                                   {"S0IX-SUBS-DBG_BLOCK-ENABLE_OFFSET", "0x50"},
                                   {"S0IX-SUBS-DBG_BLOCK-ENABLE_ENABLE-BIT", "3"},
                                   {"S0IX-SUBS-DBG_BLOCK-ENABLE_POLICY-BIT", "4"},
                                   {"S0IX-SUBS-DBG_SCALE_CALC-SCALE", "1"},
                                   {"S0IX-SUBS-DBG_Block:PMC:IP-Not-Ready_COUNTER", "0x0"},
                                   {"S0IX-SUBS-DBG_Block:USB:LTR-Not-Met_COUNTER", "0x4"},
                                   {"S0IX-SUBS-DBG_Block-Inv:CPU:Active_COUNTER", "0x8"},
                                   {"S0IX-SUBS-DBG_Break:PCIE:Wake_COUNTER", "0x0"}};
    pairs.insert(pairs.end(), rest.begin(), rest.end());
    return pairs;
}

// Drops every pair whose key holds keyPart anywhere, with case respected. "BLOCK-ENABLE" takes
// three keys at once, "Break:" leaves the BREAKER keys, and "_SSRAMBASE" leaves the two keys that
// have "-SSRAMBASE".
pwr::OptionPairs without(pwr::OptionPairs pairs, const std::string& keyPart) {
    std::erase_if(pairs, [&](const auto& pair) { return pair.first.find(keyPart) != std::string::npos; });
    return pairs;
}

// Appends without replacing: a key that is already there then stands twice. Drop it with without()
// first where only the new value may count.
pwr::OptionPairs with(pwr::OptionPairs pairs, const std::string& key, const std::string& value) {
    pairs.emplace_back(key, value);
    return pairs;
}

class S0ixDbgSetupTest : public pwr::test::SimCollectorTest {
  protected:
    S0ixDbgSetupTest() : SimCollectorTest(PW_LOG_LEVEL_INFO) {}
    // The worker lives only for this call, so the tests judge it by what it left in the messages,
    // the metadata, the log and the simulated driver's writes. Results are cleared first, but the
    // list of writes goes on growing.
    int setUp(const pwr::OptionPairs& pairs) {
        clearResults();
        S0ixSubstateDbgInstance worker(7, 0, "s0ix-subs-dbg", "S0ix Substate Debug", "S0IX-SUBS-DBG");
        return worker.initializeCollection(m_messages, m_metadata, "s0ix-subs-dbg", pairs, pwr::SystemMetadata());
    }
    // The writes after the first `from`, without their masks and previous values.
    std::vector<std::string> writesFrom(std::size_t from) const {
        std::vector<std::string> out;
        const std::vector<std::string> all = writes();
        for (std::size_t i = from; i < all.size(); ++i) {
            // A line without " mask=" is kept whole, since find then gives npos.
            out.push_back(all[i].substr(0, all[i].find(" mask=")));
        }
        return out;
    }
};

TEST_F(S0ixDbgSetupTest, CountersBlockerEnableAndRestore) {
    ASSERT_EQ(setUp(debugPairs()), 0) << logged();
    // Order of appending: ENABLEBLK, SSRAMReadRegRestore, BLOCK, BREAK. The indexes below rely on
    // it, and the message ids (2 for ENABLEBLK, 0 and 1 for the counters) do not follow it.
    ASSERT_EQ(m_messages.size(), 4u);
    // The blocker enable is put back before SSRAM is switched off.
    EXPECT_EQ(m_messages[1]->getName(), "SSRAMReadRegRestore");
    const pwr::InputMsg& enable = *m_messages[0];
    EXPECT_EQ(enable.getName(), "ENABLEBLK");
    EXPECT_EQ(enable.getMsgID(), 2);
    // The restore is only a message run at the end of the collection; a successful set-up leaves
    // the blocker enable changed.
    EXPECT_EQ(enable.getTriggers().count("FINI"), 1u);
    ASSERT_EQ(enable.getOperationCount(), 1u);
    EXPECT_EQ(enable.getOperations()[0]->getName(), "ENABLEBLK-OP");
    // BLOCK base 0xFE012000 + 0x50. address() gives decimal text, hence to_string.
    EXPECT_EQ(address(enable.getOperations()[0]), std::to_string(0xFE012050u));
    std::string restored;
    EXPECT_TRUE(enable.getOperations()[0]->getSetting("VALUE", restored));
    // The register's value before the set-up changed it, not the 0x19 that was written.
    EXPECT_EQ(restored, "1");
    struct Expected {
        const char* message;
        int id;
        std::vector<std::pair<std::string, uint64_t>> operations;
    };
    // The Block-Inv definition shares the BLOCK message with the Block ones (0x8), and each
    // operation is named after its counter's offset as configured.
    const Expected expected[] = {
        {"BLOCK", 0, {{"BLOCK-0x0", 0xFE012100u}, {"BLOCK-0x4", 0xFE012104u}, {"BLOCK-0x8", 0xFE012108u}}},
        {"BREAK", 1, {{"BREAK-0x0", 0xFE013200u}}},
    };
    for (std::size_t m = 0; m < 2; ++m) {
        // The two restore messages come first, so the counter messages start at index 2.
        const pwr::InputMsg& counters = *m_messages[2 + m];
        EXPECT_EQ(counters.getName(), expected[m].message);
        EXPECT_EQ(counters.getMsgID(), expected[m].id);
        EXPECT_EQ(counters.getTriggers().count("POLL"), 1u);
        ASSERT_EQ(counters.getOperationCount(), expected[m].operations.size());
        for (std::size_t i = 0; i < expected[m].operations.size(); ++i) {
            EXPECT_EQ(counters.getOperations()[i]->getName(), expected[m].operations[i].first);
            EXPECT_EQ(address(counters.getOperations()[i]), std::to_string(expected[m].operations[i].second));
        }
    }
    // SSRAM is switched on before anything behind it is written. The second value keeps what the
    // register held and adds the enable bit 3 and the policy bit 4: 0x1 | 0x8 | 0x10 = 0x19.
    EXPECT_EQ(writesFrom(0), (std::vector<std::string>{"write PCI 0:20:2+0x4 cpu=0 value=0x6",
                                                        "write MMIO 0xFE012050 cpu=0 value=0x19"}));
    ASSERT_EQ(m_metadata.size(), 1u);
    // The scale is passed on under its short name CALC-SCALE, the counter definitions under their
    // full keys; the keys that only served the set-up are not in the record.
    EXPECT_EQ(static_cast<const pwr::MetricMetadata*>(m_metadata[0])->getValues(),
              (pwr::MetadataValues{{"CALC-SCALE", "1"},
                                   {"S0IX-SUBS-DBG_Block:PMC:IP-Not-Ready_COUNTER", "0x0"},
                                   {"S0IX-SUBS-DBG_Block:USB:LTR-Not-Met_COUNTER", "0x4"},
                                   {"S0IX-SUBS-DBG_Block-Inv:CPU:Active_COUNTER", "0x8"},
                                   {"S0IX-SUBS-DBG_Break:PCIE:Wake_COUNTER", "0x0"}}));
}

// Set-ups refused before any register is touched, and set-ups that fail after a write: what
// was written is put back at once, the blocker enable first, and no message is left behind.
TEST_F(S0ixDbgSetupTest, RefusedSetUps) {
    // logged is a part of the expected log text, while writes is the full list for the case; an
    // empty list means that no register was written.
    struct Case {
        const char* name;
        pwr::OptionPairs pairs;
        const char* logged;
        std::vector<std::string> writes;
    };
    // The base loses its low four bits, so 0xF becomes 0 and 0x1238 becomes 0x1230. The BLOCKER
    // offset case has the key twice, 0x100 and then the appended 0, and expects the 0 to count.
    // The last case fails only after both writes, so it expects four: the two changes, then their
    // old values in reverse order.
    const Case cases[] = {
        {"no SSRAM base", without(debugPairs(), "_SSRAMBASE"),
         "WARNING: s0ix-subs-dbg: the configuration gives no SSRAM base address (0); the feature is not collected\n",
         {}},
        {"a base that masks to 0", with(without(debugPairs(), "_SSRAMBASE"), "X_SSRAMBASE", "0xF"),
         "the configuration gives no SSRAM base address (0)", {}},
        {"a BLOCKER offset of 0", with(debugPairs(), "S0IX-SUBS-DBG_BLOCKER_OFFSET", "0"),
         "WARNING: s0ix-subs-dbg: the configuration gives the BLOCK counters the offset 0; the feature is not "
         "collected\n",
         {}},
        {"no SSRAM behind the base (0x1238 is used as 0x1230)",
         with(without(without(debugPairs(), "_SSRAMBASE"), "MSE-BME"), "X_SSRAMBASE", "0x1238"),
         "INFO: SSRAM Base Address = 4656 (0x1230)\n", {}},
        {"Block definitions without BLOCKER", without(debugPairs(), "BLOCKER_OFFSET"),
         "Requested message type BLOCK but base address for that type is not found in config. Check config and "
         "try again!\n",
         {"write PCI 0:20:2+0x4 cpu=0 value=0x6", "write MMIO 0xFE012050 cpu=0 value=0x19",
          "write MMIO 0xFE012050 cpu=0 value=0x1", "write PCI 0:20:2+0x4 cpu=0 value=0x0"}},
    };
    for (const Case& c : cases) {
        // Clearing both streams keeps a message of the previous case from satisfying this one's
        // search.
        m_env.errors().clear();
        m_env.debug().clear();
        // The simulated driver's list holds the writes of the earlier cases too, so only those
        // from here on are compared.
        const std::size_t before = writes().size();
        EXPECT_EQ(setUp(c.pairs), 1) << c.name;
        EXPECT_NE(logged().find(c.logged), std::string::npos) << c.name << "\n" << logged();
        EXPECT_TRUE(m_messages.empty()) << c.name;
        // A refused set-up still leaves its one metadata record; only the messages must be gone.
        EXPECT_EQ(m_metadata.size(), 1u) << c.name;
        EXPECT_EQ(writesFrom(before), c.writes) << c.name;
    }
}

// Enable bit 3 over 0x1 writes 0x9; a policy bit of 35 acts as bit 3. Without a base offset
// of BLOCK the blocker enable and the BLOCK counters lie at the SSRAM base.
TEST_F(S0ixDbgSetupTest, BlockerEnableBitsAndTheSsramBaseFallback) {
    useDemoVariant([](nlohmann::json& model) { model["mmio"]["0xfe010050"] = {{"value", "0x1"}, {"writable", true}}; });
    // The changed model needs a new connection before the set-up runs. It supplies the word at
    // 0xFE010000 + 0x50, where the fallback puts the blocker enable.
    reconnect();
    pwr::OptionPairs pairs = without(without(debugPairs(), "POLICY-BIT"), "BLOCKER_BASEADDR");
    // The configured policy bit 4 was dropped above, as appending would not replace it. Bit 35
    // wraps to 35 - 32 = 3, the enable bit itself, so the result is 0x1 | 0x8 = 0x9.
    pairs.emplace_back("S0IX-SUBS-DBG_BLOCK-ENABLE_POLICY-BIT", "35");
    ASSERT_EQ(setUp(pairs), 0) << logged();
    ASSERT_EQ(m_messages.size(), 4u);
    EXPECT_EQ(writesFrom(0), (std::vector<std::string>{"write PCI 0:20:2+0x4 cpu=0 value=0x6",
                                                        "write MMIO 0xFE010050 cpu=0 value=0x9"}));
    // Message 2 is BLOCK and operation 1 its second counter: 0xFE010000 + 0x100 + 0x4.
    EXPECT_EQ(address(m_messages[2]->getOperations()[1]), std::to_string(0xFE010104u));
    // Without a blocker-enable offset nothing is written to it.
    const std::size_t before = writes().size();
    ASSERT_EQ(setUp(without(debugPairs(), "BLOCK-ENABLE")), 0) << logged();
    for (const pwr::InputMsg* message : m_messages) {
        EXPECT_NE(message->getName(), "ENABLEBLK");
    }
    // The PCI enable is not written again either: the set-up above left it at 0x6, and its restore
    // is a message that this test does not run.
    EXPECT_EQ(writesFrom(before), std::vector<std::string>());
}

// Only Block definitions give no BREAK message, even with a BREAKER key; a key that matches no
// rule is warned about and the set-up goes on.
TEST_F(S0ixDbgSetupTest, KeysThatShapeTheMessages) {
    // The BREAKER offset keys stay in the configuration here, since only the keys with "Break:"
    // are dropped.
    ASSERT_EQ(setUp(with(without(debugPairs(), "Break:"), "S0IX-SUBS-DBG_ODD_KEY", "1")), 0) << logged();
    std::vector<std::string> names;
    for (const pwr::InputMsg* message : m_messages) {
        names.push_back(message->getName());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"ENABLEBLK", "SSRAMReadRegRestore", "BLOCK"}));
    EXPECT_NE(logged().find("WARNING: s0ix-subs-dbg: Bad syntax for metric metadata "
                            "from configuration: S0IX-SUBS-DBG_ODD_KEY=1\n"),
              std::string::npos)
        << logged();
}

class PlatformLtrSetupTest : public pwr::test::SimCollectorTest {
  protected:
    static pwr::OptionPairs ltrPairs() {
        // The PWRM base is read from the word at SSRAM base + 0x18 and is 0xFE000000 on the demo
        // machine; the LTR and ignore offsets count from it. SATA stands before
        // AGGREGATE-SUBSYSTEM so that the test can tell name order from configuration order.
        pwr::OptionPairs pairs = {{"PCH-PLATFORM-LTR_WIN_SSRAMBASE", "0xfe010000"},
                                  {"PCH-PLATFORM-LTR_WIN_PWRMBASE-OFFSET", "0x18"},
                                  {"PCH-PLATFORM-LTR_LTR-IGNORE-REGISTER_:IGNOREOFFSET", "0x1b0c"},
                                  {"PCH-PLATFORM-LTR_SATA_:LTROFFSET", "0x1b74"},
                                  {"PCH-PLATFORM-LTR_AGGREGATE-SUBSYSTEM_:LTROFFSET", "0x1b20"},
                                  {"PCH-PLATFORM-LTR_SATA_IGNORE-BIT", "3"}};
        for (const auto& pair : enablePairs("PCH-PLATFORM-LTR")) {
            pairs.push_back(pair);
        }
        return pairs;
    }
    int setUp(const pwr::OptionPairs& pairs) {
        clearResults();
        PlatformLTRInstance worker(7, 11, "pch-platform-ltr", "Platform LTR", "PCH-PLATFORM-LTR");
        return worker.initializeCollection(m_messages, m_metadata, "pch-platform-ltr", pairs,
                                           pwr::SystemMetadata());
    }
    // at() throws on a missing record instead of reading past the end. The cast is not checked, so
    // it holds only while the worker appends nothing but MetricMetadata.
    const pwr::MetadataValues& values(std::size_t i) const {
        return static_cast<const pwr::MetricMetadata*>(m_metadata.at(i))->getValues();
    }
};

TEST_F(PlatformLtrSetupTest, RegistersInNameOrderAndTheIgnoreSnapshot) {
    ASSERT_EQ(setUp(ltrPairs()), 0) << logged();
    ASSERT_EQ(m_messages.size(), 2u);
    // The counters are the second message here, as the set-up's own message comes before them.
    const pwr::InputMsg& counters = *m_messages[1];
    EXPECT_EQ(counters.getName(), "platform-ltr");
    ASSERT_EQ(counters.getOperationCount(), 2u);
    // The operation's name is the configuration key up to the ":"; its address is 0xFE000000 +
    // 0x1b20.
    EXPECT_EQ(counters.getOperations()[0]->getName(), "PCH-PLATFORM-LTR_AGGREGATE-SUBSYSTEM_");
    EXPECT_EQ(address(counters.getOperations()[0]), std::to_string(0xFE001B20u));
    EXPECT_EQ(address(counters.getOperations()[1]), std::to_string(0xFE001B74u));
    ASSERT_EQ(m_metadata.size(), 2u);
    EXPECT_EQ(values(0), (pwr::MetadataValues{{"PCH-PLATFORM-LTR_SATA_IGNORE-BIT", "3"}}));
    // The ignore register is read once during the set-up and recorded in decimal. 8 is bit 3
    // alone, the IGNORE-BIT that the first record gives for SATA.
    EXPECT_EQ(values(1), (pwr::MetadataValues{{"PCH-PLATFORM-LTR_LTR-IGNORE-REGISTER_", "8"}}));
}

TEST_F(PlatformLtrSetupTest, IgnoreReadAndRefusals) {
    // An ignore register the machine lacks: a warning, and the record keeps all ones, as the
    // machine gives a word that no device answers, for post-processing to say.
    ASSERT_EQ(setUp(with(without(ltrPairs(), "IGNOREOFFSET"), "P_LTR-IGNORE-REGISTER_:IGNOREOFFSET", "0xff0")), 0);
    // The failed read costs only the snapshot: the counters are still collected.
    EXPECT_EQ(m_messages.size(), 2u);
    ASSERT_EQ(m_metadata.size(), 2u);
    // 4294967295 is 0xFFFFFFFF, all ones in 32 bits.
    EXPECT_EQ(values(1), (pwr::MetadataValues{{"P_LTR-IGNORE-REGISTER_", "4294967295"}}));
    EXPECT_NE(logged().find("could not read the LTR ignore register at 0xfe000ff0"), std::string::npos) << logged();
    // No SSRAM base: a warning, result 0, no message and no ignore record.
    ASSERT_EQ(setUp(without(ltrPairs(), "_SSRAMBASE")), 0);
    EXPECT_TRUE(m_messages.empty());
    // The record that is left is the one with the IGNORE-BIT keys, which needs no register.
    EXPECT_EQ(m_metadata.size(), 1u);
    EXPECT_NE(logged().find("the SSRAM base address is 0 (the configuration gives none)"), std::string::npos)
        << logged();
    // A PWRM word of 0: refused, the enable put back.
    useDemoVariant([](nlohmann::json& model) { model["mmio"]["0xfe010018"] = {{"value", "0x0"}}; });
    reconnect();
    // Unlike a missing SSRAM base, which gives 0 and a warning, a PWRM base of 0 makes the set-up
    // fail with 1.
    EXPECT_EQ(setUp(ltrPairs()), 1);
    EXPECT_TRUE(m_messages.empty());
}

}  // namespace
