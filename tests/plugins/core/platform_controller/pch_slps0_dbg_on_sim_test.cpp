// SLP_S0 debug set-up against the simulated collection driver on the demo machine: the SSRAM
// and PWRM bases are found, SSRAM reads are switched on with a restore for the end of the run,
// and a set-up that fails after switching them on puts the register back at once.
#include <gtest/gtest.h>

#include "framework/system_metadata.h"
#include "plugins/core/platform_controller/pch_slps0_dbg_instance.h"
#include "plugins/sim_collector_test.h"

namespace {

// The shipped configuration's pairs, the SSRAM base as the INIT read of BAR0 gives it.
pwr::OptionPairs slpS0DemoPairs() {
    return {{"PCH-SLPS0-DBG_SSRAMBASE_PCI", "4261478404"},  // 0xFE010004
            {"PCH-SLPS0-DBG_SSRAMBAR-MASK_VALUE", "0xFFFFFFFFFFFFFFF0"},
            {"PCH-SLPS0-DBG_PWRMBASE-OFFSET_VALUE", "0x18"},
            {"PCH-SLPS0-DBG_MSE-BME-ENABLE_BUS", "0"},
            {"PCH-SLPS0-DBG_MSE-BME-ENABLE_DEVICE", "20"},
            {"PCH-SLPS0-DBG_MSE-BME-ENABLE_FUNCTION", "2"},
            {"PCH-SLPS0-DBG_MSE-BME-ENABLE_OFFSET", "4"},
            {"PCH-SLPS0-DBG_MSE-BME-ENABLE_MASK", "6"},
            {"PCH-SLPS0-DBG_DBG0_REG:OFFSET", "0x10B0"},
            {"PCH-SLPS0-DBG_DBG0_XHCI", "3"},
            {"PCH-SLPS0-DBG_WAKE1_REG:OFFSET", "0x10C0"},
            {"PCH-SLPS0-DBG_DBG1_REG:OFFSET", "0x10B4"}};
}

class PchSlpS0DbgOnSimTest : public pwr::test::SimCollectorTest {
  protected:
    int setUp(const pwr::OptionPairs& pairs = slpS0DemoPairs()) {
        PCHSlpS0DbgInstance instance(7, 0, "pch-slps0-dbg", "PCH SLP_S0 Debug", "PCH-SLPS0-DBG");
        return instance.initializeCollection(m_messages, m_metadata, "pch-slps0-dbg", pairs, m_system);
    }

    pwr::SystemMetadata m_system;
};

TEST_F(PchSlpS0DbgOnSimTest, FindsTheRegistersThroughSsramAndPwrm) {
    ASSERT_EQ(setUp(), 0) << m_env.debug().text();
    ASSERT_EQ(m_messages.size(), 2u);
    EXPECT_EQ(m_messages[0]->getName(), "SSRAMReadRegRestore");
    EXPECT_EQ(m_messages[0]->getTriggers().count("FINI"), 1u);
    const pwr::InputMsg& registers = *m_messages[1];
    EXPECT_EQ(registers.getName(), "pch-slps0-dbg");
    ASSERT_EQ(registers.getOperationCount(), 3u);
    // In register-name order, at the PWRM base 0xFE000000 that the SSRAM holds (0xFE000003 masked).
    const std::pair<const char*, const char*> expected[] = {{"PCH-SLPS0-DBG_DBG0_REG_MMIO", "4261417136"},
                                                            {"PCH-SLPS0-DBG_DBG1_REG_MMIO", "4261417140"},
                                                            {"PCH-SLPS0-DBG_WAKE1_REG_MMIO", "4261417152"}};
    for (std::size_t i = 0; i < 3; ++i) {
        std::string address;
        EXPECT_EQ(registers.getOperations()[i]->getName(), expected[i].first);
        EXPECT_TRUE(registers.getOperations()[i]->getSetting("ADDRESS", address));
        EXPECT_EQ(address, expected[i].second);
    }
    const std::vector<std::string> written = writes();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].rfind("write PCI 0:20:2+0x4 cpu=0 value=0x6 ", 0), 0u) << written[0];
    ASSERT_EQ(m_metadata.size(), 1u);
    EXPECT_EQ(static_cast<const pwr::MetricMetadata*>(m_metadata[0])->getValues(),
              (pwr::MetadataValues{{"PCH-SLPS0-DBG_DBG0_XHCI", "3"}}));
}

// Without a mask the low four bits of the SSRAM base (0xFE010004) and of the PWRM pointer
// (0xFE000003) are cleared all the same.
TEST_F(PchSlpS0DbgOnSimTest, TheBasesLoseTheirLowFourBitsByDefault) {
    pwr::OptionPairs pairs = slpS0DemoPairs();
    pairs.erase(pairs.begin() + 1);  // SSRAMBAR-MASK
    ASSERT_EQ(setUp(pairs), 0) << m_env.debug().text();
    ASSERT_EQ(m_messages.size(), 2u);
    std::string address;
    EXPECT_TRUE(m_messages[1]->getOperations()[0]->getSetting("ADDRESS", address));
    EXPECT_EQ(address, "4261417136");  // 0xFE0010B0
}

// An SSRAM that answers all ones refuses the feature; the command register written before is
// put back at once and no restore is left behind.
TEST_F(PchSlpS0DbgOnSimTest, ABadSsramVersionRestoresTheRegisterAtOnce) {
    useDemoVariant([](nlohmann::json& model) { model["mmio"]["0xfe010000"] = {{"value", "0xffffffffffffffff"}}; });
    reconnect();
    EXPECT_EQ(setUp(), 1);
    EXPECT_NE(m_env.errors().text().find("ERROR: pch-slps0-dbg: The SSRAM version word at 0xfe010000 reads all ones"), std::string::npos)
        << m_env.errors().text();
    EXPECT_TRUE(m_messages.empty());
    EXPECT_EQ(m_metadata.size(), 1u);
    const std::vector<std::string> written = writes();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_NE(written[0].find("value=0x6 "), std::string::npos) << written[0];
    EXPECT_NE(written[1].find("value=0x0 "), std::string::npos) << written[1];
}

TEST_F(PchSlpS0DbgOnSimTest, AMissingPwrmPointerFailsTheSetUp) {
    useDemoVariant([](nlohmann::json& model) { model["mmio"]["0xfe010018"] = {{"value", "0x0"}}; });
    reconnect();
    EXPECT_EQ(setUp(), 1);
    EXPECT_TRUE(m_messages.empty());
    EXPECT_EQ(writes().size(), 2u);
}

}  // namespace
