#include "controller/platform_specifiers.h"

#include <gtest/gtest.h>

#include "controller/identification_test_support.h"
#include "framework/plugin_environment.h"

namespace {

using pwr::test::FakeImmediateReader;

class PlatformSpecifiersTest : public pwr::test::IdentificationTest {
  protected:
    PlatformSpecifiersTest() { resetSpecifierRecording(); }

    void useProcessor(int family, int model, int stepping) {
        useMachine(demoVariant([=](nlohmann::json& m) {
            m["cpu"]["family"] = family;
            m["cpu"]["model"] = model;
            m["cpu"]["stepping"] = stepping;
        }));
    }
    void loadTelemetry(std::initializer_list<uint32_t> guids) {
        uint16_t endpoint = 0;
        for (const uint32_t guid : guids) {
            _pv_aggregator_info info{};
            info.guid = guid;
            info.endpointId = endpoint++;
            m_env.env().addLoadedPMT(info);
        }
    }
    std::list<std::string> resolve(Specifier& specifier, bool expected = true) {
        std::list<std::string> names;
        EXPECT_EQ(specifier.resolvePlatformName(parser(), names, m_metadata), expected);
        return names;
    }
};

TEST_F(PlatformSpecifiersTest, FmsTextsAreFamilyModelAndAnOptionalStepping) {
    struct Case {
        const char* text;
        bool accepted;
        int family, model, stepping;
        const char* warning;
    };
    const Case cases[] = {
        {"6.142", true, 6, 142, 0, nullptr},
        {"0x6.0x8e.0xc", true, 6, 0x8e, 0xc, nullptr},
        {"6", false, 0, 0, 0,
         "WARNING: invalid FMS value 6 received: MUST be in format <family>.<model>[.<stepping>]\n"
         "WARNING: where [.<stepping>] is optional and defaults to 0\n"},
        {"6.142.10.1", false, 0, 0, 0,
         "WARNING: invalid FMS value 6.142.10.1 received: MUST be in format <family>.<model>[.<stepping>]\n"
         "WARNING: where [.<stepping>] is optional and defaults to 0\n"},
        {"6.x8e", false, 0, 0, 0, "WARNING: invalid FMS token x8e -- MUST be a number!\n"},
    };
    for (const Case& c : cases) {
        m_env.debug().clear();
        pwr::FMS fms;
        EXPECT_EQ(parseFMSText(c.text, fms), c.accepted) << c.text;
        if (c.accepted) {
            EXPECT_EQ(fms.family, c.family) << c.text;
            EXPECT_EQ(fms.model, c.model) << c.text;
            EXPECT_EQ(fms.stepping, c.stepping) << c.text;
        } else {
            EXPECT_EQ(debug(), c.warning) << c.text;
        }
    }
}

TEST_F(PlatformSpecifiersTest, TheProcessorsFmsTakesTheExtendedModelOfFamilies6And15Only) {
    struct Case {
        int family, model, stepping;
        const char* value;
    };
    const Case cases[] = {
        {6, 0x8e, 0xa, "0x6.0x8e.0xa"},
        {15, 0x21, 3, "0xf.0x21.0x3"},
        {17, 0x1, 3, "0xf.0x1.0x3"},  // family 15 with an extended family of 2
        {5, 0x4, 0, "0x5.0x4.0x0"},
    };
    for (const Case& c : cases) {
        useProcessor(c.family, c.model, c.stepping);
        FMSSpecifier fms;
        std::string value;
        EXPECT_TRUE(fms.retrieve(m_metadata, m_reader, value));
        EXPECT_EQ(value, c.value);
    }
}

TEST_F(PlatformSpecifiersTest, ProcessorsWithoutASeparatePch) {
    const std::pair<pwr::FMS, bool> cases[] = {
        {{6, 0x5C, 0}, true}, {{6, 0xB6, 9}, true}, {{6, 0x8C, 1}, false}, {{15, 0x5C, 0}, false}};
    for (const auto& [fms, expected] : cases) {
        EXPECT_EQ(isSoCWithoutPCH(fms), expected) << int{fms.model};
    }
}

TEST_F(PlatformSpecifiersTest, DeviceIdsAreReadAsTheUpperHalfOfTheIdRegisterAndGivenInDecimal) {
    m_env.env().addCondLogTagForDebugLogging("controller");
    struct Case {
        const char* what;
        bool ioe;
        uint8_t model;
        uint32_t givenId;
        ImmediateReader::Results answer;
        int status;
        bool retrieved;
        const char* value;
        const char* call;  // null: no read
        const char* message;
    };
    const Case cases[] = {
        {"PCH read",
         false,
         0x8C,
         0,
         {{"PCI", "0xa0821ab2"}},
         0,
         true,
         "41090",
         "PCI BUS=0 DEVICE=31 FUNCTION=0 OFFSET=0",
         nullptr},
        {"PCH given", false, 0x8C, 0xa082, {}, 0, true, "41090", nullptr, nullptr},
        {"PCH of a SoC",
         false,
         0x5C,
         0,
         {},
         0,
         false,
         "",
         nullptr,
         "INFO: underlying platform doesn't contain a PCH -- no PCH ID obtained!\n"},
        {"PCH read fails",
         false,
         0x8C,
         0,
         {},
         -1,
         false,
         "",
         "PCI BUS=0 DEVICE=31 FUNCTION=0 OFFSET=0",
         "WARNING: couldn't retrieve PCH device ID!\nWARNING: PCH specifier couldn't retrieve PCH device "
         "ID\n"},
        // The function gone or powered down: no id, said, and no PCH of id 0xFFFF.
        {"PCH reads all ones",
         false,
         0x8C,
         0,
         {{"PCI", "0xffffffff"}},
         0,
         false,
         "",
         "PCI BUS=0 DEVICE=31 FUNCTION=0 OFFSET=0",
         nullptr},
        {"PCH read gives two values",
         false,
         0x8C,
         0,
         {{"a", "1"}, {"b", "2"}},
         0,
         false,
         "",
         "PCI BUS=0 DEVICE=31 FUNCTION=0 OFFSET=0",
         "WARNING: couldn't retrieve PCH device ID!\n"},
        {"IOE read",
         true,
         0xAA,
         0,
         {{"PCI", "0x7e7f1ab2"}},
         0,
         true,
         "32383",
         "PCI BUS=0 DEVICE=7 FUNCTION=0 OFFSET=0",
         nullptr},
        {"no IOE",
         true,
         0x8C,
         0,
         {},
         0,
         false,
         "",
         nullptr,
         "INFO: underlying platform doesn't contain a IOE -- no IOE ID obtained!\n"},
    };
    for (const Case& c : cases) {
        m_env.debug().clear();
        FakeImmediateReader reader;
        reader.answer = c.answer;
        reader.status = c.status;
        m_metadata.fms = {6, c.model, 0};
        PCHSpecifier pch;
        IOESpecifier ioe;
        pch.deviceId = ioe.deviceId = c.givenId;
        Specifier& specifier = c.ioe ? static_cast<Specifier&>(ioe) : pch;
        EXPECT_EQ(specifier.retrieveValue(m_metadata, reader), c.retrieved) << c.what;
        EXPECT_EQ(specifier.getValue(), c.value) << c.what;
        EXPECT_EQ(reader.calls, c.call ? std::vector<std::string>{c.call} : std::vector<std::string>{})
            << c.what;
        if (c.message != nullptr) {
            EXPECT_NE(debug().find(c.message), std::string::npos) << c.what << ": " << debug();
        }
    }
    const std::string unread =
        "ERROR: platform: The PCH device id (PCI 0:31:0) reads all ones (no reading); the platform is identified "
        "without a PCH and the PCH's features are left out\n";
    EXPECT_EQ(errors(), unread);
    IOESpecifier ioe;
    EXPECT_FALSE(ioe.isPresent());
    ioe.deviceId = 1;
    EXPECT_TRUE(ioe.isPresent());
}

TEST_F(PlatformSpecifiersTest, PciDevicesResolveToThePlatformsOfTheirIdsRecordedOnce) {
    const std::string config = pwr::test::writeConfig(
        m_dir, "pci.txt", "GFX_MODEL_PCI_CONSTANT_VALUE=VENDOR=0x1ab2,DEVICE=0x9a49\n");
    ASSERT_EQ(parse({pwr::test::shippedConfig(), config}), 0);
    PCIAcceleratorSpecifier pci;
    ASSERT_TRUE(pci.retrieveValue(m_metadata, m_reader));
    EXPECT_EQ(pci.getValue(), "");
    EXPECT_EQ(pci.candidates,
              (std::list<std::string>{"VENDOR=0x1ab2,DEVICE=0x9a14", "VENDOR=0x1ab2,DEVICE=0x9a49",
                                      "VENDOR=0x1ab2,DEVICE=0x9a0d", "VENDOR=0x1ab2,DEVICE=0x9a13",
                                      "VENDOR=0x1ab2,DEVICE=0xa082", "VENDOR=0x1ab3,DEVICE=0x7",
                                      "VENDOR=0x1ab2,DEVICE=0x9af0", "VENDOR=0x1ab2,DEVICE=0x9ae8",
                                      "VENDOR=0x1ab2,DEVICE=0x9a28",
                                      "VENDOR=0x1ab2,DEVICE=0xa0ef", "VENDOR=0x1ab2,DEVICE=0x7a38",
                                      "VENDOR=0x1ab2,DEVICE=0x7a3c", "VENDOR=0x1ab2,DEVICE=0xdc7",
                                      "VENDOR=0x1ab2,DEVICE=0x7ae2"}));
    EXPECT_EQ(resolve(pci), std::list<std::string>{"GFX"});
    EXPECT_EQ(pci.getValue(), "GFX");
    EXPECT_EQ(resolve(pci), std::list<std::string>{"GFX"});
    // The metadata records the platform names of the devices, and only once.
    const std::vector<std::pair<std::string, std::string>> recorded{{"PCI", "GFX"}};
    EXPECT_EQ(m_metadata.platformSpecifiers, recorded);
}

TEST_F(PlatformSpecifiersTest, ForcedTelemetryGuidsThatDoNotParseOrLoadAreRefused) {
    const std::pair<const char*, const char*> cases[] = {
        {"12=34=56", "ERROR: Could not parse given forced PMT\n"},
        {"0x1a067102", "ERROR: Could not parse given forced PMT\n"},
        {"0x1a067102=abc", "ERROR: Invalid PMT specifier given: 0x1a067102=abc\n"},
        {"0x1a067102=0x5", "ERROR: Could not load desired emulated xml for GUID 0x5"},
    };
    for (const auto& [text, message] : cases) {
        m_env.errors().clear();
        PMTSpecifier pmt;
        EXPECT_FALSE(pmt.parseForcePMT(text)) << text;
        EXPECT_EQ(errors(), message) << text;
    }
}

TEST_F(PlatformSpecifiersTest, ForcedTelemetryGuidsMapSourcesToTargetsAndLoadTheTargetsDescription) {
    PMTSpecifier pmt;
    ASSERT_TRUE(pmt.parseForcePMT("0x1a067102=0x130670b2,0x99=SKIP"));
    EXPECT_EQ(pmt.emulation, (std::unordered_map<std::string, std::string>{
                                 {"GUID=0x1a067102", "GUID=0x130670b2"}, {"GUID=0x99", "SKIP"}}));
    EXPECT_EQ(m_env.env().getPMTEmulatedGUID(0x1a067102), 0x130670b2u);
    EXPECT_NE(m_env.env().getPMTXMLParser(0x130670b2), nullptr);
}

TEST_F(PlatformSpecifiersTest, TelemetryGuidsResolveInAscendingOrderUnlessEmulated) {
    ASSERT_EQ(parse({pwr::test::shippedConfig()}), 0);
    loadTelemetry({0x1a067102, 0x130670b2});
    struct Case {
        const char* forced;
        std::list<std::string> names;
        const char* value;
    };
    const Case cases[] = {
        {"", {"QRSPB2", "QRSDFB2"}, "0x130670b2,0x1a067102"},
        {"0x1a067102=SKIP", {"QRSPB2"}, "0x130670b2"},
        {"0x1a067102=0x130670b2", {"QRSPB2", "QRSPB2"}, "0x130670b2,0x130670b2"},
    };
    for (const Case& c : cases) {
        resetSpecifierRecording();
        m_metadata.platformSpecifiers.clear();
        PMTSpecifier pmt;
        ASSERT_TRUE(*c.forced == '\0' || pmt.parseForcePMT(c.forced)) << c.forced;
        ASSERT_TRUE(pmt.retrieveValue(m_metadata, m_reader));
        EXPECT_EQ(resolve(pmt), c.names) << c.forced;
        EXPECT_EQ(pmt.getValue(), c.value) << c.forced;
        const std::vector<std::pair<std::string, std::string>> recorded{{"PMT", c.value}};
        EXPECT_EQ(m_metadata.platformSpecifiers, recorded) << c.forced;
    }
    EXPECT_EQ(m_env.env().getPMTPlatformGUID("QRSDFB2"), 0x1a067102u);
}

// A forced source that the driver did not load disables the PMT specifiers: nothing of them
// is resolved or recorded, and identification goes on.
TEST_F(PlatformSpecifiersTest, AForcedSourceTheDriverDidNotLoadDisablesThePmtSpecifiers) {
    ASSERT_EQ(parse({pwr::test::shippedConfig()}), 0);
    loadTelemetry({0x1a067102, 0x130670b2});
    for (const char* forced : {"0x5=SKIP", "0x1A067102=SKIP"}) {
        m_env.errors().clear();
        PMTSpecifier pmt;
        ASSERT_TRUE(pmt.parseForcePMT(forced));
        ASSERT_TRUE(pmt.retrieveValue(m_metadata, m_reader));
        EXPECT_EQ(resolve(pmt, true), std::list<std::string>{}) << forced;
        EXPECT_EQ(errors(),
                  "FATAL: Driver did not have one of the specified source GUIDs that was passed via "
                  "--force-pmt.  Disabling all PMT specifiers.\n");
        EXPECT_EQ(pmt.getValue(), "");
    }
    EXPECT_TRUE(m_metadata.platformSpecifiers.empty());
    EXPECT_EQ(m_env.env().getPMTPlatformGUID("QRSPB2"), 0u);
}

TEST_F(PlatformSpecifiersTest, AnEmulatedTargetWithoutAPlatformFailsTheResolution) {
    ASSERT_EQ(parse({pwr::test::writeConfig(m_dir, "none.txt", "ALL_MODEL_X_CONSTANT_VALUE=1\n")}), 0);
    loadTelemetry({0x1a067102});
    PMTSpecifier pmt;
    ASSERT_TRUE(pmt.parseForcePMT("0x1a067102=0x130670b2"));
    ASSERT_TRUE(pmt.retrieveValue(m_metadata, m_reader));
    resolve(pmt, false);
    EXPECT_EQ(errors(), "FATAL: Could not get platform for desired emulated GUID=0x130670b2\n");
}

TEST_F(PlatformSpecifiersTest, WithoutLoadedTelemetryOrDevicesThereIsNoValue) {
    PMTSpecifier pmt;
    EXPECT_FALSE(pmt.retrieveValue(m_metadata, m_reader));
    SCUSpecifier scu;
    EXPECT_FALSE(scu.retrieveValue(m_metadata, m_reader));
}

}  // namespace
