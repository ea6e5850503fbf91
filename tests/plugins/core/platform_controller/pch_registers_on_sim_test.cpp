// Registers that PCH activity set-up and the help check write, against the simulated
// collection driver on the demo machine: what they change is put back, by the FINI restore
// of a collection, at once when a feature is dropped, and by the help check itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "config/input_msg.h"
#include "framework/metadata.h"
#include "framework/plugin_environment.h"
#include "framework/system_metadata.h"
#include "hw_operations/register_operations.h"
#include "plugins/core/platform_controller/pch_active.h"
#include "plugins/sim_collector_test.h"

namespace {

// Shared by the probe, the fixture's reader and, spelled out as text, the CPPM-MMIO-WRITE_ADDRESS
// pair below. The two spellings have to agree, or the tests would read a different register from
// the one the set-up changes.
constexpr uint64_t kPolicyRegister = 0xFE001FE0;

// The INIT pairs of the shipped pch-ip-active configuration, as the configuration gives them.
pwr::OptionPairs demoPairs() {
    // Several tests depend on these values: the interval of 10 ms is what a request falls back to,
    // and starting bit 0 with mask 1 puts the policy field in bit 0, so a set policy reads back as
    // 1 from a register that held 0.
    pwr::OptionPairs pairs = {
        {"PCH-IP-ACTIVE_PWRMBASE_BASE", "0xFE000000"},
        {"PCH-IP-ACTIVE_PWRM-MMIO_ADDR-MASK", "0xFFFFF000"},
        {"PCH-IP-ACTIVE_LEVEL-ORDER_VALUE", "LEVEL1,LEVEL2"},
        {"PCH-IP-ACTIVE_LEVEL1_LEVEL-MSGS", "XHCI,SATA,USB2-AFE"},
        {"PCH-IP-ACTIVE_LEVEL2_LEVEL-MSGS", "AUDIO"},
        {"PCH-IP-ACTIVE_MODPHY-LANE-ASSIGNMENT_LEVEL-MSGS", "USB-FUNC-LANE0,USB-RATE-LANE0"},
        {"PCH-IP-ACTIVE_INTERVAL_INTERVAL-MILLISECONDS", "10"},
        {"PCH-IP-ACTIVE_ER_ER-POLICY", "1"},
        {"PCH-IP-ACTIVE_CPPM-REG_MMIO", "0"},
        {"PCH-IP-ACTIVE_CPPM-POLICY-ENABLECHK_OVERWRITE", "1"},
        {"PCH-IP-ACTIVE_CPPM-POLICY-ENABLECHK_STARTING-BIT", "0"},
        {"PCH-IP-ACTIVE_CPPM-POLICY-ENABLECHK_MASK", "1"},
        {"PCH-IP-ACTIVE_CPPM-MMIO-WRITE_ADDRESS", "0xFE001FE0"},
    };
    // Each name listed in the LEVEL-MSGS values above needs its own offset here. The two LANE0
    // entries are the ones the lane tests take away while the names stay listed.
    const std::pair<const char*, const char*> offsets[] = {
        {"WALLTIME-SLP-S0", "0x1940"},
        {"PMC", "0x1944"},
        {"XHCI", "0x1950"},
        {"SATA", "0x1954"},
        {"USB2-AFE", "0x1958"},
        {"AUDIO", "0x1960"},
        {"USB-FUNC-LANE0", "0x1970"},
        {"USB-RATE-LANE0", "0x1974"},
    };
    for (const auto& [name, offset] : offsets) {
        // The name goes into the middle of the key: XHCI gives PCH-IP-ACTIVE_XHCI_PWRM-MMIO_OFFSET
        // with the value 0x1950.
        pairs.emplace_back(std::string("PCH-IP-ACTIVE_") + name + "_PWRM-MMIO_OFFSET", offset);
    }
    return pairs;
}

// Drops every pair whose key contains the text anywhere and keeps the others in order. Values are
// not looked at: "LANE0" removes the two lane offsets, but the MODPHY-LANE-ASSIGNMENT pair stays,
// although its value names both lanes. "CPPM" removes five pairs.
pwr::OptionPairs without(const pwr::OptionPairs& pairs, const std::string& part) {
    pwr::OptionPairs kept;
    std::copy_if(pairs.begin(), pairs.end(), std::back_inserter(kept),
                 [&part](const auto& pair) { return pair.first.find(part) == std::string::npos; });
    return kept;
}

// Writes the register at set-up and hands back the FINI message that restores it.
class WritingProbe : public MetricPlugin {
  public:
    WritingProbe() : MetricPlugin("writing-probe") {}
    int initReports(WriterStream*, const pwr::SystemMetadata&) override { return 0; }
    int finalizeReports() override { return 0; }
    int process(const pwr::SystemMetadata&, const pv_driver_msg*) override { return 0; }
    // Changes the register directly during set-up and leaves the undoing to a message, so the
    // register returns to 0 only if the caller runs what it finds in the list.
    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>&,
                             const std::string&, const pwr::OptionPairs&,
                             const pwr::SystemMetadata&) override {
        MMIOOperation write(kPolicyRegister);
        write.set("VALUE", "1");
        // A failed write returns before any message is built, so no restore is queued for a change
        // that was not made.
        if (write.write(std::string("ANY")) != 0) {
            return 1;
        }
        // Both objects are handed on by raw pointer, the operation to the message and the message
        // to the caller's list; nothing here deletes them.
        auto* restore = new MMIOOperation(kPolicyRegister);
        restore->set("VALUE", "0");
        auto* message = new pwr::InputMsg("PROBE-RESTORE", 30, 0, 0);
        message->addOperation(restore);
        // The trigger marks the message as work for the end of a run, and it is the part the help
        // check test relies on.
        message->addWriteTrigger("FINI");
        messages.push_back(message);
        return 0;
    }
};

// Each test works on one simulated driver session: set-ups add to the message and metadata lists,
// while register effects are judged by reading back and by the driver's request log.
class PchRegistersOnSimTest : public pwr::test::SimCollectorTest {
  protected:
    PchRegistersOnSimTest() { m_system.platformName = "VESSAMOR"; }
    uint32_t policyRegister() {
        MMIOOperation read(kPolicyRegister);
        // Starts from a value no test expects, so a read that fails without storing anything can't
        // pass for a 0 or a 1.
        uint32_t value = 0xDEAD;
        EXPECT_EQ(read.immediateRead(value), 0);
        return value;
    }
    // Selects log lines by their beginning. The log grows through a test, so counts include the
    // requests of earlier set-ups; a longer start such as "write MMIO 0xFE001FE0 " narrows the
    // result to one register.
    std::vector<std::string> lines(const char* start) const {
        return pwr::test::linesStartingWith(log(), start);
    }

    pwr::SystemMetadata m_system;
};

TEST_F(PchRegistersOnSimTest, TheHelpCheckRunsTheFiniMessagesItWasGiven) {
    WritingProbe probe;
    EXPECT_EQ(probe.getDynamicHelpDisplayType("probe", {}, m_system), PV_DYNAMIC_HELP_SHOW);
    EXPECT_EQ(policyRegister(), 0u);
    const std::vector<std::string> writes = lines("write ");
    // The final 0 alone would also be seen if nothing had been written. Two writes, 1 and then 0,
    // show that the change was made and then undone.
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_NE(writes[0].find("value=0x1 "), std::string::npos) << writes[0];
    EXPECT_NE(writes[1].find("value=0x0 "), std::string::npos) << writes[1];
}

TEST_F(PchRegistersOnSimTest, PchHelpCheckWritesNothingAndRequestsNothing) {
    PCHActive plugin;
    // With the option on, a real set-up would write the policy register, so the empty write log
    // below shows that the help check stays away from it.
    plugin.handleBroadcastOption("pch-count-always");
    EXPECT_EQ(plugin.getDynamicHelpDisplayType("pch-ip-active", demoPairs(), m_system), PV_DYNAMIC_HELP_SHOW);
    EXPECT_EQ(plugin.getDynamicHelpDisplayType("pch-ip-active", without(demoPairs(), "CPPM"), m_system),
              PV_DYNAMIC_HELP_ERROR);
    EXPECT_EQ(plugin.getDynamicHelpDisplayType("pch-ip-active", without(demoPairs(), "LANE0"), m_system),
              PV_DYNAMIC_HELP_ERROR);
    EXPECT_EQ(plugin.getDynamicHelpDisplayType("pch-slps0", {}, m_system), PV_DYNAMIC_HELP_ERROR);
    EXPECT_TRUE(lines("write ").empty());
    EXPECT_TRUE(lines("interval ").empty());
    // The help checks leave no feature instance behind in the plug-in.
    EXPECT_EQ(plugin.featureInstance(0), nullptr);
}

TEST_F(PchRegistersOnSimTest, CountAlwaysSetsThePolicyAndRestoresItAtFini) {
    PCHActiveInstance instance(11, 0, "pch-ip-active", "PCH Active State", "PCH-IP-ACTIVE", "");
    instance.setCountAlways();
    // Below the configured 10 ms on purpose: the request still goes out with 5, and the difference
    // only produces the warning.
    instance.setIntervalMs(5);
    ASSERT_EQ(instance.initializeCollection(m_messages, m_metadata, "pch-ip-active", demoPairs(), m_system),
              0);
    EXPECT_EQ(policyRegister(), 1u);
    // Two messages come from the ordinary set-up, as the test without the option shows; the
    // restore is added after them, hence index 2.
    ASSERT_EQ(m_messages.size(), 3u);
    const pwr::InputMsg* restore = m_messages[2];
    EXPECT_EQ(restore->getName(), "PCH-ACTIVE_REGISTER-RESTORE");
    EXPECT_EQ(restore->getTriggers().count("FINI"), 1u);
    EXPECT_EQ(restore->getCPUString(), "ANY");
    EXPECT_EQ(lines("interval "),
              std::vector<std::string>{"interval 0x9C402434 plugin=11 metric=0 message=20 ms=5"});
    EXPECT_NE(
        m_env.debug().text().find("WARNING: Requested interval 5 ms for PCH data collection is less than the "
                                  "recommended interval 10 ms, which may prevent entry to deep sleep.\n"),
        std::string::npos);
    pwr::InputMsg::Results values;
    // Runs the restore by hand in place of the end of a collection; until then the register keeps
    // the 1.
    ASSERT_EQ(restore->execute(values), 0);
    EXPECT_EQ(policyRegister(), 0u);
}

TEST_F(PchRegistersOnSimTest, WithoutTheOptionThePolicyFieldIsLeftAlone) {
    PCHActiveInstance instance(11, 0, "pch-ip-active", "PCH Active State", "PCH-IP-ACTIVE", "");
    ASSERT_EQ(instance.initializeCollection(m_messages, m_metadata, "pch-ip-active", demoPairs(), m_system),
              0);
    EXPECT_EQ(m_messages.size(), 2u);  // no restore: nothing changed
    // The pairs still carry the policy address and the overwrite setting, so it is the option, not
    // the configuration, that decides whether the register is written.
    EXPECT_TRUE(lines("write ").empty());
    EXPECT_EQ(lines("interval "),
              std::vector<std::string>{"interval 0x9C402434 plugin=11 metric=0 message=20 ms=10"});
}

TEST_F(PchRegistersOnSimTest, TheIntervalRequest) {
    PCHActiveInstance longer(11, 0, "pch-ip-active", "PCH Active State", "PCH-IP-ACTIVE", "");
    // 20 ms is above the configured 10, so it replaces that value without a warning.
    longer.setIntervalMs(20);
    ASSERT_EQ(longer.initializeCollection(m_messages, m_metadata, "pch-ip-active", demoPairs(), m_system), 0);
    EXPECT_EQ(lines("interval "),
              std::vector<std::string>{"interval 0x9C402434 plugin=11 metric=0 message=20 ms=20"});
    EXPECT_EQ(m_env.debug().text().find("WARNING: Requested interval"), std::string::npos);
    // Neither the option nor the configuration: no request.
    PCHActiveInstance none(11, 1, "pch-ip-active-all", "PCH Active State", "PCH-IP-ACTIVE", "");
    ASSERT_EQ(none.initializeCollection(m_messages, m_metadata, "pch-ip-active-all",
                                        without(demoPairs(), "INTERVAL-MILLISECONDS"), m_system),
              0);
    // The one line is the first instance's request, still in the log; the second instance added
    // none.
    EXPECT_EQ(lines("interval ").size(), 1u);
}

TEST_F(PchRegistersOnSimTest, ADroppedFeaturePutsItsRegistersBackAtOnce) {
    PCHActiveInstance instance(11, 0, "pch-ip-active", "PCH Active State", "PCH-IP-ACTIVE", "");
    instance.setCountAlways();
    // No lane is located: the feature is dropped after the policy was changed.
    EXPECT_EQ(instance.initializeCollection(m_messages, m_metadata, "pch-ip-active",
                                            without(demoPairs(), "LANE0_"), m_system),
              1);
    EXPECT_EQ(policyRegister(), 0u);
    // Two writes tell a change that was undone from a set-up that gave up before writing, which
    // would also leave the register at 0.
    const std::vector<std::string> writes = lines("write ");
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_NE(writes[1].find("value=0x0 "), std::string::npos) << writes[1];
}

// A policy register whose upper bits run as a counter never reads back what was written: the
// feature is dropped, and the write that reached the register is put back all the same.
TEST_F(PchRegistersOnSimTest, AWriteWhoseReadBackDiffersIsPutBack) {
    // Bit 0 stays an ordinary writable field, while bits 8 to 31 advance by 1000 each microsecond.
    // Writing 1 therefore reads back as 1 plus whatever the counter holds.
    useDemoVariant([](nlohmann::json& model) {
        model["mmio"]["0xfe001fe0"] = {
            {"fields", {{{"lsb", 0}, {"msb", 0}, {"value", 0}},
                        {{"lsb", 8}, {"msb", 31}, {"counter", {{"ratePerSecond", 1000000000}}}}}},
            {"writable", true}};
    });
    // Has to follow the model change, so that the set-up below talks to a driver running the
    // altered machine.
    reconnect();
    PCHActiveInstance instance(11, 0, "pch-ip-active", "PCH Active State", "PCH-IP-ACTIVE", "");
    instance.setCountAlways();
    EXPECT_EQ(instance.initializeCollection(m_messages, m_metadata, "pch-ip-active", demoPairs(), m_system), 1);
    const std::vector<std::string> writes = lines("write MMIO 0xFE001FE0 ");
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_NE(writes[0].find("value=0x1 "), std::string::npos) << writes[0];
    EXPECT_NE(writes[1].find("value=0x0 "), std::string::npos) << writes[1];
    // Only bit 0 is compared, because the counter above it keeps running and the whole word would
    // rarely be 0.
    EXPECT_EQ(policyRegister() & 1u, 0u);
    // The register was already put back during set-up, so no restore may remain for the end of a
    // run.
    EXPECT_TRUE(m_messages.empty());
}

TEST_F(PchRegistersOnSimTest, AnSsramWithoutAVersionDropsTheFeature) {
    useDemoVariant([](nlohmann::json& model) {
        model["mmio"]["0xfe010000"] = {{"value", "0xffffffffffffffff"}};
    });
    reconnect();
    PCHActiveInstance instance(11, 2, "pch-slps0", "PCH SLP-S0 State", "PCH-SLPS0", "");
    // The base is the address changed to all ones above, and the mask 0xFFFFF000 leaves it as it
    // is, so the version word is read from there.
    const pwr::OptionPairs pairs = {{"PCH-SLPS0_SSRAMBASE_BASE", "0xFE010000"},
                                    {"PCH-SLPS0_SSRAM-MMIO_ADDR-MASK", "0xFFFFF000"},
                                    {"PCH-SLPS0_SLP-S0_SSRAM-MMIO_OFFSET", "0x10"}};
    EXPECT_EQ(instance.initializeCollection(m_messages, m_metadata, "pch-slps0", pairs, m_system), 1);
    EXPECT_NE(m_env.errors().text().find(
                  "ERROR: pch-slps0: The SSRAM version word at 0xfe010000 reads all ones (no reading): no SSRAM "
                  "answers at that base, it is gone or powered down; the feature is not collected\n"),
              std::string::npos)
        << m_env.errors().text();
}

}  // namespace
