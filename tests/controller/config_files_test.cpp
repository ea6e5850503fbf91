/*
 * Exercises the start of a run against a scratch installation and the shipped configuration:
 * collecting configuration file names, checking that they open, then parsing them and identifying
 * the machine. The name tests build small directory trees and compare exact lists and messages.
 * The parsing tests go through one fixture helper, which leaves its results in fixture members
 * such as the metadata, the description and the specifier flags, and read the outcome back from
 * there and from the captured error and debug text. The parser is a process-wide singleton, so
 * tests that parse the shipped files again destroy it first.
 */
#include "controller/config_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "controller/controller.h"
#include "controller/identification_test_support.h"
#include "framework/plugin_environment.h"

namespace {

using pwr::test::countOf;
using pwr::test::writeConfig;

class ConfigFilesTest : public pwr::test::IdentificationTest {
  protected:
    // Each directory is made after its parent, since mkdir creates a single level and its result
    // is not checked here.
    ConfigFilesTest() {
        m_base = m_dir + "/base/";
        ::mkdir(m_base.c_str(), 0755);
        ::mkdir((m_base + "configs").c_str(), 0755);
        ::mkdir((m_base + "configs/more").c_str(), 0755);
        ::mkdir((m_base + "output_configs").c_str(), 0755);
    }
    // Parses into the fixture's own members, so a second call in the same test meets what the
    // first one left in them. A null forced means that no identifier is emulated; collecting turns
    // an unsupported CPU from a warning into a failure.
    int parseConfig(const std::vector<std::string>& files, bool collecting,
                    const EmulatedPlatformIds* forced) {
        return parseConfiguration(m_configuration, m_description, m_metadata, files, collecting, forced);
    }

    // Ends with a slash, so the tests append "configs" and file names directly.
    std::string m_base;
    std::string m_description;
};

TEST_F(ConfigFilesTest, DirectoriesContributeTheirTxtFilesAtEveryDepth) {
    writeConfig(m_base + "configs", "PavritConfig.txt", "");
    writeConfig(m_base + "configs/more", "feature.txt", "");
    // The suffix match is case-sensitive: this file must be missing from the list expected below.
    writeConfig(m_base + "configs", "notes.TXT", "");
    writeConfig(m_base + "output_configs", "order.txt", "");
    std::vector<std::string> requested;
    std::vector<std::string> configFiles;
    std::vector<std::string> outputFiles;
    // With nothing requested, the function fills requested with the default directory itself. Of
    // the extra names, the empty one is dropped and "metric.txt" is appended after the files
    // found, without needing to exist.
    ASSERT_EQ(getConfigFileLists(outputFiles, configFiles, requested, m_base, {"", "metric.txt"}), 0);
    EXPECT_EQ(requested, std::vector<std::string>{m_base + "configs/"});
    EXPECT_EQ(configFiles, (std::vector<std::string>{m_base + "configs/PavritConfig.txt",
                                                     m_base + "configs/more/feature.txt", "metric.txt"}));
    EXPECT_EQ(outputFiles, std::vector<std::string>{m_base + "output_configs/order.txt"});

    // A requested file is taken as it stands, existing or not; "configs" is not searched.
    requested = {"elsewhere.txt"};
    configFiles.clear();
    ASSERT_EQ(getConfigFileLists(outputFiles, configFiles, requested, m_base, {}), 0);
    EXPECT_EQ(configFiles, std::vector<std::string>{"elsewhere.txt"});

    // An installation without "configs" has no collection file: the check names the
    // required one.
    const std::string empty = m_dir + "/empty/";
    ::mkdir(empty.c_str(), 0755);
    requested.clear();
    configFiles.clear();
    outputFiles.clear();
    ASSERT_EQ(getConfigFileLists(outputFiles, configFiles, requested, empty, {}), 0);
    EXPECT_TRUE(configFiles.empty());
    EXPECT_TRUE(outputFiles.empty());
    // An empty list is a failure, not a trivial success.
    EXPECT_EQ(checkConfigFiles(configFiles, empty), -1);
    EXPECT_NE(errors().find("ERROR: Cannot find/open file " + empty + "configs/PavritConfig.txt."),
              std::string::npos);
}

TEST_F(ConfigFilesTest, TheFirstFileThatDoesNotOpenIsReportedAsRequired) {
    const std::string present = writeConfig(m_base + "configs", "PavritConfig.txt", "");
    EXPECT_EQ(checkConfigFiles({present}, m_base), 0);
    // Each case pairs a list with the one name the message must give: the default file for an
    // empty list, and the first missing name when two are missing.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{}, m_base + "configs/PavritConfig.txt"},
        {{present, "missing.txt", "other.txt"}, "missing.txt"},
    };
    for (const auto& [files, missing] : cases) {
        // The comparison below is on the whole text, so the previous case's message must be gone.
        m_env.errors().clear();
        EXPECT_EQ(checkConfigFiles(files, m_base), -1);
        EXPECT_EQ(errors(),
                  "ERROR: Cannot find/open file " + missing +
                      ". This is required for collections. Please check your install.\n"
                      "This file may not have been copied because it contains the words Vexel Top "
                      "Secret. There are some registers included in this package requiring that "
                      "classification. You may need to confirm need for it for the copy or unzip to "
                      "put the file on the target system.\n");
    }
}

TEST_F(ConfigFilesTest, TheShippedConfigurationIdentifiesTheDemoMachine) {
    // Nothing is forced, so the identifiers come from the test environment.
    ASSERT_EQ(parseConfig({pwr::test::shippedConfig()}, true, nullptr), 0) << errors();
    EXPECT_EQ(m_metadata.platformName, "FMS=VESSAMOR");
    EXPECT_EQ(m_specifierFlags, Controller::kSpecifierUnsupported);  // the PCI devices match no platform
    EXPECT_NE(m_description.find("Platform name: FMS=VESSAMOR\n"), std::string::npos) << m_description;
    EXPECT_EQ(m_metadata.getFormattedCPUCodeName(), "Vessamor");
    const std::vector<std::pair<std::string, std::string>> recorded{{"CPU", "0x6.0x8c.0x1"}};
    EXPECT_EQ(m_metadata.platformSpecifiers, recorded);
    // The PCI specifier is never reported as unsupported; the matched CPU is listed.
    EXPECT_EQ(countOf(debug(), "WARNING: unsupported"), 0u);
    EXPECT_EQ(countOf(debug(), "Platform specification: CPU=0x6.0x8c.0x1\n"), 1u);
    EXPECT_EQ(errors(), "");
}

TEST_F(ConfigFilesTest, AnUnknownProcessorBlocksCollectionsOnly) {
    EmulatedPlatformIds forced;
    // The forced value is decimal and has no stepping, while messages use hexadecimal: 142 is 8 *
    // 16 + 14, so 6.142 is reported as 0x6.0x8e.0x0.
    forced.fms = "6.142";
    ASSERT_EQ(parseConfig({pwr::test::shippedConfig()}, false, &forced), 0);
    EXPECT_EQ(m_specifierFlags, Controller::kSpecifierFmsUnsupported | Controller::kSpecifierUnsupported);
    EXPECT_EQ(m_metadata.platformName, "");
    EXPECT_EQ(countOf(debug(), "WARNING: unsupported CPU detected: 0x6.0x8e.0x0\n"), 1u) << debug();
    EXPECT_EQ(countOf(debug(), "NOTE: Emulating FMS with value 6.142\n"), 1u);

    // Drops what the singleton parser holds from the first parse, so the second starts afresh with
    // only the collecting argument changed.
    pwr::PVConfigFileParser::instance()->destroy();
    ASSERT_EQ(parseConfig({pwr::test::shippedConfig()}, true, &forced), -1);
    EXPECT_EQ(errors(), "FATAL: Collections are not possible because the target CPU is not supported.\n");
}

TEST_F(ConfigFilesTest, PlatformsOfSeveralSpecifiersFormTheName) {
    EmulatedPlatformIds forced;
    // Only the PCH is forced; the FMS part of the name still comes from the machine.
    forced.pch = "0xa082";
    ASSERT_EQ(parseConfig({pwr::test::shippedConfig()}, true, &forced), 0);
    EXPECT_EQ(m_metadata.platformName, "FMS=VESSAMOR,PCH=QRFLP");
    // The lookup takes the whole combined name and picks out the part with the given prefix.
    EXPECT_EQ(m_metadata.getFormattedPCHDeviceName(m_metadata.platformName, "PCH"),
              "Vessamor PCH-LP (QRF-LP)");
}

// A forced telemetry source the driver does not report disables the telemetry specifiers;
// the run goes on with the other platforms.
TEST_F(ConfigFilesTest, AForcedTelemetrySourceThatIsNotLoadedDoesNotStopTheRun) {
    _pv_aggregator_info info{};
    // This is the guid on the right of the forced pair below, the target. The source on the left
    // is not loaded yet, which is what makes the first parse disable the specifiers.
    info.guid = 0x1a067102;
    m_env.env().addLoadedPMT(info);
    EmulatedPlatformIds forced;
    forced.pmt = "0x130670b2=0x1a067102";
    ASSERT_EQ(parseConfig({pwr::test::shippedConfig()}, true, &forced), 0);
    EXPECT_EQ(m_metadata.platformName, "FMS=VESSAMOR");
    EXPECT_NE(errors().find("Disabling all PMT specifiers.\n"), std::string::npos);

    // Loaded, the same source resolves to the target's platform.
    pwr::PVConfigFileParser::instance()->destroy();
    // Fresh metadata keeps the platform name of the first parse out of the second result.
    m_metadata = pwr::SystemMetadata();
    info.guid = 0x130670b2;
    info.endpointId = 1;
    m_env.env().addLoadedPMT(info);
    ASSERT_EQ(parseConfig({pwr::test::shippedConfig()}, true, &forced), 0);
    // A platform matched twice is listed twice; the name does not merge duplicates.
    EXPECT_EQ(m_metadata.platformName, "FMS=VESSAMOR,PMT=QRSDFB2,PMT=QRSDFB2");
}

TEST_F(ConfigFilesTest, NotesAreShownAndQueuedForTheReports) {
    m_metadata.hyperVEnabled = 1;
    m_metadata.vsmEnabled = 1;
    m_metadata.vtioEnabled = 1;
    m_metadata.hvciEnabled = 1;
    // The second identifier is left empty and yields no emulation note, so only three of the four
    // appear below.
    EmulatedPlatformIds forced{"6.140.1", "", "0xa082", "0x7e7f"};
    ASSERT_EQ(parseConfig({pwr::test::shippedConfig()}, false, &forced), 0);
    const std::vector<std::string> notes = {
        "NOTE: Hyper-V is enabled on this system.",
        "NOTE: Virtual Secure Mode is enabled on this system.",
        "NOTE: Enhanced Sign-In Security (based on VTIO) is enabled on this system.",
        "NOTE: Hypervisor Enforced Code Integrity is enabled on this system.",
        "NOTE: Emulating FMS with value 6.140.1",
        "NOTE: Emulating PCH with value 0xa082",
        "NOTE: Emulating IOE with value 0x7e7f",
    };
    const std::deque<std::string>& queued = m_env.env().getQueuedMessages();
    // The order counts too: system notes come before emulation notes.
    EXPECT_EQ(std::vector<std::string>(queued.begin(), queued.end()), notes);
    std::string shown;
    for (const std::string& text : notes) {
        shown += text + "\n";
    }
    // Only the tail of the debug text is compared, because parsing may write other lines before
    // the notes.
    EXPECT_EQ(debug().substr(debug().size() - shown.size()), shown);

    // Without Hyper-V its two companions say nothing.
    m_env.env().getQueuedMessages().clear();
    pwr::PVConfigFileParser::instance()->destroy();
    // The VSM and VTIO flags stay at 1, so an empty queue proves that their notes depend on
    // Hyper-V. HVCI has to be cleared separately.
    m_metadata.hyperVEnabled = 0;
    m_metadata.hvciEnabled = 0;
    ASSERT_EQ(parseConfig({pwr::test::shippedConfig()}, false, nullptr), 0);
    EXPECT_TRUE(m_env.env().getQueuedMessages().empty());
}

TEST_F(ConfigFilesTest, FailuresOfParsingAndIdentificationEndTheStep) {
    const std::string broken = writeConfig(m_dir, "broken.txt", "THIS IS NOT A STATEMENT\n");
    EXPECT_EQ(parseConfig({broken}, false, nullptr), -1);
    EXPECT_NE(errors().find("FATAL: ERROR parsing config files\n"), std::string::npos) << errors();

    EmulatedPlatformIds forced;
    forced.fms = "x";
    // With collecting false an unknown CPU would still give 0, as tested above, so this -1 comes
    // from a value that cannot be read as an identifier.
    EXPECT_EQ(parseConfig({pwr::test::shippedConfig()}, false, &forced), -1);
    EXPECT_EQ(countOf(debug(), "WARNING: ERROR retrieving arch details!\n"), 1u);
}

TEST_F(ConfigFilesTest, TheArchitectureDetailsOfThePlatformAreRead) {
    // The driver is opened before its handle is copied on the next line.
    openCollectionDriver(nullptr, m_metadata, nullptr);
    m_archDetails.driverHandle = m_env.env().getPavritDrvHandle();
    ASSERT_EQ(
        parseConfig({pwr::test::shippedPlatforms(m_dir), pwr::test::archDetailsFixture()}, true, nullptr), 0);
    EXPECT_FLOAT_EQ(m_metadata.baseFreqMHz, 2800.0f);
    EXPECT_EQ(m_coresPerModule, 1u);
    EXPECT_EQ(m_metadata.iGfxDeviceID, 0x9a49u);
    EXPECT_NE(m_description.find("Base operating freq (MHz): 2800\n"), std::string::npos) << m_description;
}

}  // namespace
