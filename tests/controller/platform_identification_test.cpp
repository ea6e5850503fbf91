#include "controller/platform_identification.h"

#include <gtest/gtest.h>

#include "controller/build_info.h"
#include "controller/identification_test_support.h"
#include "framework/plugin_environment.h"

namespace {

class PlatformIdentificationTest : public pwr::test::IdentificationTest {
  protected:
    int identify(const EmulatedPlatformIds& forced = {}) {
        m_list.clear();
        return identifyPlatform(m_identification, m_metadata, m_list, forced);
    }
    std::vector<std::string> listedNames() const {
        std::vector<std::string> names;
        for (const Specifier* specifier : m_list) {
            names.push_back(specifier->getName() + "=" + specifier->getValue());
        }
        return names;
    }

    std::list<Specifier*> m_list;
};

TEST_F(PlatformIdentificationTest, TheDemoMachineIsIdentifiedAndDescribed) {
    m_metadata.platformName = "left over";
    m_metadata.platformSpecifiers.emplace_back("left", "over");
    ASSERT_EQ(identify(), 0);
    EXPECT_EQ(m_metadata.fms.family, 6);
    EXPECT_EQ(m_metadata.fms.model, 0x8c);
    EXPECT_EQ(m_metadata.fms.stepping, 1);
    // The PCH read finds no collector here; the demo machine has PCI devices but no
    // telemetry the driver reported.
    EXPECT_EQ(listedNames(), (std::vector<std::string>{"CPU=0x6.0x8c.0x1", "PCI="}));
    EXPECT_EQ(m_reader.calls, std::vector<std::string>{"PCI BUS=0 DEVICE=31 FUNCTION=0 OFFSET=0"});
    EXPECT_EQ(m_specifiers.size(), 6u);
    EXPECT_EQ(m_metadata.platformName, "");
    EXPECT_TRUE(m_metadata.platformSpecifiers.empty());
    EXPECT_EQ(m_metadata.osName, "Windows 10");
    EXPECT_EQ(m_metadata.osVersion, "10.0 build 19045.3803");
    EXPECT_EQ(m_metadata.osType, "NT_WORKTATION");
    EXPECT_FALSE(m_metadata.hostName.empty());
    EXPECT_EQ(m_metadata.appVersion, buildinfo::kPackedVersion);
    EXPECT_EQ(m_metadata.nonNumericVersion, buildinfo::kVersionText);
    EXPECT_EQ(m_metadata.packageType, "INTERNAL");

    // QPC, NANO and TSC; the first is the default clock of the run.
    ASSERT_EQ(m_systemClocks.size(), 3u);
    EXPECT_EQ(m_syncClocks, m_systemClocks);
    EXPECT_EQ(m_defaultClock, m_systemClocks.front());
    EXPECT_EQ(m_env.env().getDefaultClock(), m_defaultClock);

    // The banner is written whatever the verbosity, on standard output.
    EXPECT_NE(debug().find(m_metadata.getVersionHeader(false) + "\n"), std::string::npos) << debug();
    EXPECT_EQ(errors(), "");
}

TEST_F(PlatformIdentificationTest, ForcedValuesReplaceTheMachinesOwn) {
    EmulatedPlatformIds forced;
    forced.fms = "6.140";
    forced.pch = "0xa082";
    useMachine(demoVariant([](nlohmann::json& m) { m["cpu"]["model"] = "0x9a"; }));
    ASSERT_EQ(identify(forced), 0);
    EXPECT_EQ(listedNames(), (std::vector<std::string>{"CPU=0x6.0x8c.0x0", "PCH=41090", "PCI="}));
    EXPECT_TRUE(m_reader.calls.empty());

    // A forced family of 0 counts as none given.
    forced.fms = "0.5";
    forced.pch.clear();
    ASSERT_EQ(identify(forced), 0);
    EXPECT_EQ(m_metadata.fms.model, 0x9a);
}

TEST_F(PlatformIdentificationTest, InvalidForcedValuesStopTheIdentification) {
    const std::pair<EmulatedPlatformIds, const char*> cases[] = {
        {{"6", "", "", ""}, "FATAL: told to emulate invalid FMS 6\n"},
        {{"", "0x1=0x2=0x3", "", ""},
         "ERROR: Could not parse given forced PMT\nFATAL: told to emulate invalid PMT "
         "0x1=0x2=0x3\n"},
    };
    for (const auto& [forced, message] : cases) {
        m_env.errors().clear();
        EXPECT_EQ(identify(forced), -1);
        EXPECT_EQ(errors(), message);
        EXPECT_TRUE(m_list.empty());
    }
    EXPECT_TRUE(m_systemClocks.empty());  // stopped before the clocks
}

TEST_F(PlatformIdentificationTest, ThePlatformSpecificationLineNamesEachSpecifier) {
    EmulatedPlatformIds forced;
    forced.pch = "41090";
    ASSERT_EQ(identify(forced), 0);
    m_env.debug().clear();
    printPlatformSpecification(m_list);
    EXPECT_EQ(debug(), "Platform specification: CPU=0x6.0x8c.0x1 PCH=0xa082 PCI=\n");
    m_env.debug().clear();
    printPlatformSpecification({});
    EXPECT_EQ(debug(), "");
}

}  // namespace
