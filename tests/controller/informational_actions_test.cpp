// The informational actions: help, version, plug-in lists, FMS, S0 idle state and LPIT,
// the copy of a file to the data output, and the registry flags.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/framework/recording_writer.h"
#include "common/framework/test_plugins.h"
#include "controller/controller.h"
#include "controller/informational_actions.h"
#include "framework/plugin_capability.h"
#include "os/scoped_machine_model.h"
#include "support/test_support.h"

namespace {

using pwr::test::ScopedEnvVar;
using pwr::test::ScopedMachineModel;

// Gives each test a fresh temporary directory for state, a machine model read from JSON, and an
// environment that captures what is logged. A test picks its machine with useDemo or
// useDemoVariant before it calls an action that reads the machine.
class InformationalActionsTest : public ::testing::Test {
  protected:
    InformationalActionsTest() : m_dir(pwr::test::makeTempDir("actions")) {
        m_state.emplace("PAVRIT_STATE_DIR", m_dir + "/state");
    }
    // The destructor body runs before the members are destroyed, so the controller is released
    // while the captured environment, the machine model and the state directory variable are still
    // in place.
    ~InformationalActionsTest() override { Controller::releaseInstance(); }

    // The demo machine with a change.
    void useDemoVariant(const std::function<void(nlohmann::json&)>& change) {
        // Reads the demo model afresh on every call, so changes do not pile up from one case to
        // the next. The counter gives each variant a file name of its own.
        nlohmann::json model;
        std::ifstream(pwr::test::demoMachine()) >> model;
        change(model);
        const std::string path = m_dir + "/machine-" + std::to_string(m_variants++) + ".json";
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the model is loaded from it.
        std::ofstream(path) << model.dump();
        m_machine.reset();
        m_machine.emplace(path);
        ASSERT_TRUE(m_machine->loaded());
    }
    void useDemo() {
        m_machine.reset();
        m_machine.emplace(pwr::test::demoMachine());
    }
    // A live view of the captured log, which grows until it is cleared. Loops that compare the
    // whole text therefore clear it for each case.
    const std::string& output() { return m_env.debug().text(); }

    std::string m_dir;
    int m_variants = 0;
    std::optional<ScopedEnvVar> m_state;
    std::optional<ScopedMachineModel> m_machine;
    pwr::test::ScopedEnvironment m_env;
};

TEST_F(InformationalActionsTest, TheFmsIsShownInHexadecimal) {
    pwr::SystemMetadata metadata;
    metadata.fms = {6, 0x8c, 1};
    EXPECT_EQ(printFms(metadata), 0);
    EXPECT_EQ(output(), "Target architecture FMS = 0x6.0x8c.0x1\n");
    EXPECT_EQ(formatFms({0x1a, 2, 0}), "0x1a.0x2.0x0");
}

TEST_F(InformationalActionsTest, TheLpitShowsItsDescriptorsThenItsHeader) {
    useDemo();
    printLpitTable();
    const std::string text = output();
    // Searching backwards from position 0 can match only at the start, so a result of 0 means that
    // the text begins with this.
    EXPECT_EQ(text.rfind("\n-------------------------------------------------------\nLPI Descriptor 0\n", 0),
              0u);
    EXPECT_NE(text.find("LPI Descriptor 1\n"), std::string::npos);
    EXPECT_NE(text.find("Residency Counter : {0x0, 32, 0, 0x3, 0xfe00193c}\nCounter Frequency : 10000\n"),
              std::string::npos);
    EXPECT_LT(text.find("LPI Descriptor 1"), text.find("LPIT Header"));
    EXPECT_NE(text.find("Signature : LPIT\nLength (bytes) : 148\n"), std::string::npos);
    // The output ends with the creator revision and no line end.
    const std::string last = "\nCreator Revision : 0x20240101";
    // Were the text shorter than the expected ending, the subtraction would wrap around and substr
    // would throw, which also fails the test.
    EXPECT_EQ(text.substr(text.size() - last.size()), last);
}

TEST_F(InformationalActionsTest, AMissingOrShortLpitIsReported) {
    struct Case {
        std::function<void(nlohmann::json&)> change;
        std::string expected;
    };
    const Case cases[] = {
        {[](nlohmann::json& m) { m.erase("firmwareTables"); }, "\nLPIT table not found \n"},
        {[](nlohmann::json& m) {
             // Twenty bytes in place of the 148 the full table reports: the table is found, but
             // its descriptors cannot be read, which has a message of its own.
             m["firmwareTables"][0]["bytes"] = "4c 50 49 54 14 00 00 00 01 42 50 56 53 49 4d 20 00 00 00 00";
         },
         "\nCould not retrieve LPIT descriptor data."},
    };
    for (const Case& c : cases) {
        useDemoVariant(c.change);
        m_env.debug().clear();
        printLpitTable();
        EXPECT_EQ(output(), c.expected);
    }
}

TEST_F(InformationalActionsTest, TheS0IdleStateComesFromThePowerCapabilities) {
    struct Case {
        std::function<void(nlohmann::json&)> change;
        std::string line;
    };
    // Three outcomes are kept apart: enabled, not enabled, and unknown when the model has no power
    // section. Missing data must not be reported as disabled. The separator line is printed in
    // each case.
    const Case cases[] = {
        {[](nlohmann::json&) {}, "S0 Low Power Idle (aka SLP-S0, S0ix): Enabled \n"},
        {[](nlohmann::json& m) { m["power"]["aoac"] = 0; },
         "S0 Low Power Idle (aka SLP-S0, S0ix): Not Enabled\n"},
        {[](nlohmann::json& m) { m.erase("power"); },
         "Could not check if S0 low power idle is enabled or not \n"},
    };
    for (const Case& c : cases) {
        useDemoVariant(c.change);
        m_env.debug().clear();
        printS0LowPowerIdleState();
        EXPECT_EQ(output(), "-------------------------------------------------------\n\n" + c.line);
    }
}

TEST_F(InformationalActionsTest, AFileIsCopiedToTheDataOutputByteForByte) {
    // The zero bytes catch a copy that handles the data as C strings: it would stop at byte 10.
    // The second one does the same far into the file.
    std::string bytes(2500, 'x');
    bytes[10] = '\0';
    bytes[1999] = '\0';
    const std::string path = m_dir + "/result.bin";
    std::ofstream(path, std::ios::binary) << bytes;
    EXPECT_EQ(copyFileToDataOutput(path), 0);
    EXPECT_EQ(output(), bytes);

    testing::internal::CaptureStderr();
    EXPECT_EQ(copyFileToDataOutput(m_dir + "/missing"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ERROR: cannot open output file " + m_dir + "/missing: errnum=2: No such file or directory\n");
    m_env.env().setDataOutputHandle(nullptr);
    testing::internal::CaptureStderr();
    // The file still exists, so the missing handle alone causes this failure.
    EXPECT_EQ(copyFileToDataOutput(path), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ERROR: cannot retrieve a valid data output handle to send file to!\n");
}

TEST_F(InformationalActionsTest, RegistryFlagsAreOnOnlyForOneOrWhenUnreadable) {
    const char* key = "SYSTEM\\CurrentControlSet\\Control\\DeviceGuard";
    struct Case {
        nlohmann::json value;  // null: no such value
        bool enabled;
    };
    // Among readable values only a DWORD of exactly 1 counts as on: 2 is off, and so is an absent
    // value.
    const Case cases[] = {
        {{{"dword", 1}}, true},
        {{{"dword", 0}}, false},
        {{{"dword", 2}}, false},
        {nullptr, false},
        {{{"binary", "01 00 00 00 00 00 00 00"}}, true},  // cannot be read as a DWORD: assumed on
    };
    for (const Case& c : cases) {
        useDemoVariant([&](nlohmann::json& m) {
            if (c.value.is_null()) {
                m["registry"][key].erase("EnableVirtualizationBasedSecurity");
            } else {
                m["registry"][key]["EnableVirtualizationBasedSecurity"] = c.value;
            }
        });
        // The registry has to be read on every call: an answer kept from the first row would fail
        // the second.
        EXPECT_EQ(isVbsEnabled(), c.enabled) << c.value.dump();
    }
}

// A help for a processor that the code-name table does not know fails visibly.
TEST_F(InformationalActionsTest, HelpOnAnUnknownProcessorFailsWithAMessage) {
    pwr::SystemMetadata metadata;
    metadata.fms = {0x1a, 2, 1};
    EXPECT_EQ(printHelp(metadata, RunOptions(), false, false), -1);
    EXPECT_EQ(
        m_env.errors().text(),
        "ERROR: No help is available: the processor (CPU ID 0x1a.0x2.0x1) is not a supported platform.\n");
    // The failure comes before any help text is printed, so no partial help appears.
    EXPECT_EQ(output(), "");
}

class HelpTest : public InformationalActionsTest {
  protected:
    // The base directory variable must be set before init runs, and the directory holds an empty
    // plugins directory. The processor is one that help accepts. The platform name stays empty,
    // and a test sets it to get the collection options in the text help.
    HelpTest() {
        const std::string base = m_dir + "/base/";
        std::filesystem::create_directories(base + "plugins");
        m_base.emplace("PAVRIT_BASE_DIR", base);
        m_metadata.fms = {6, 0x8c, 1};
        EXPECT_EQ(Controller::instance()->init(), 0);
    }
    std::string help(bool showHidden) {
        m_env.debug().clear();
        EXPECT_EQ(printHelp(m_metadata, RunOptions(), showHidden, false), 0);
        return output();
    }

    std::optional<ScopedEnvVar> m_base;
    pwr::SystemMetadata m_metadata;
};

TEST_F(HelpTest, TheCollectionOptionsNeedAKnownPlatform) {
    std::string text = help(false);
    EXPECT_EQ(
        text.rfind("Usage: pavrit [general options] [post-processing options]\n\nGeneral Options:\n", 0), 0u);
    EXPECT_NE(text.find("\nPost-processing Options:\n"), std::string::npos);
    EXPECT_NE(text.find("\tValid Output Formats:\n"), std::string::npos);
    EXPECT_EQ(text.find("Collection Options:"), std::string::npos);
    EXPECT_EQ(text.find("Advanced debugging options"), std::string::npos);

    // The platform name adds the collection options and the hidden flag adds the debugging ones;
    // both change here at once. The --dry-run switch also depends on the platform name, as the
    // next test shows by leaving it empty.
    m_metadata.platformName = "FMS=demo";
    text = help(true);
    EXPECT_EQ(text.rfind("Usage: pavrit [general options] [post-processing options] [collection options] "
                         "[advanced debug options]\n\n",
                         0),
              0u);
    EXPECT_NE(text.find("\nCollection Options:\n"), std::string::npos);
    EXPECT_NE(text.find("\tIndividual Features: \n"), std::string::npos);
    EXPECT_NE(text.find("\nAdvanced debugging options: \n\t-d, --debug-level <debug level>\n"),
              std::string::npos);
    EXPECT_NE(text.find("\t--dry-run\n"), std::string::npos);
}

TEST_F(HelpTest, TheEnvironmentCanAskForTheHiddenOptions) {
    ScopedEnvVar hidden("PW_DO_PRINT_HIDDEN_SWITCHES", "y");
    const std::string text = help(false);
    EXPECT_NE(text.find(" [advanced debug options]\n"), std::string::npos);
    EXPECT_NE(
        text.find("\t\tWhere valid plugin types are: collector metric resultfile writer topology ALL\n"),
        std::string::npos);
    EXPECT_EQ(text.find("\t--dry-run\n"), std::string::npos);  // for collection only
}

TEST_F(HelpTest, TheJsonHelpIsWrittenToItsFileAndReturned) {
    pwr::test::CapturingLogger file;
    m_env.env().setFileOutputHandle(&file);
    m_env.debug().clear();
    EXPECT_EQ(printHelp(m_metadata, RunOptions(), false, true), 0);
    EXPECT_EQ(output(), file.text());
    const nlohmann::json help = nlohmann::json::parse(file.text());
    EXPECT_TRUE(help.contains("General Options"));
    EXPECT_TRUE(help.contains("Post-processing Options"));
    // No platform name is set here, yet the JSON form lists the collection options, unlike the
    // text form.
    EXPECT_TRUE(help.contains("Collection Options"));
    EXPECT_EQ(help["General Options"]["--help"]["abbreviation"], "-h");
    EXPECT_EQ(file.text().substr(0, 6), "{\n    ");  // four blanks per level
}

// A writer with one hidden output format.
class HiddenFormatWriter : public pwr::test::RecordingWriter {
  public:
    HiddenFormatWriter() : RecordingWriter("5e0d1a52-0c1f-4a7e-9d64-0a1b2c3d4f08") {
        auto* format = new pwr::WriterPluginCapability({0}, "secret", "Secret format", ".sec", false);
        format->setHidden();
        addCapability(format);
    }
};

TEST_F(HelpTest, ThePluginListShowsHiddenEntriesOnlyWhenAskedTo) {
    HiddenFormatWriter writer;
    ASSERT_EQ(Controller::instance()->registerPlugin(&writer), 0);
    for (bool showHidden : {false, true}) {
        m_env.debug().clear();
        EXPECT_EQ(listPlugins(m_metadata, {"writer"}, showHidden), 0);
        EXPECT_EQ(output().find("Secret format") != std::string::npos, showHidden) << output();
        EXPECT_EQ(output().rfind("Available output formats: \n\tValid Output Formats:\n", 0), 0u);
    }
    // The controller outlives this test body, while the writer is a local, so it has to be
    // unregistered before the body ends.
    Controller::instance()->unregisterPlugin(&writer);
}

// A plug-in that reports its version, and complains while it does.
class VersionedPlugin : public pwr::test::TestMetricPlugin {
  public:
    VersionedPlugin() : TestMetricPlugin("5e0d1a52-0c1f-4a7e-9d64-0a1b2c3d4f07") {}
    void getVersion(std::vector<std::pair<std::string, std::string>>& versions) override {
        // printVersion must keep this message out of the error log, which the test below expects
        // to be empty.
        PW_ERROR("ERROR: not shown while versions are gathered\n");
        versions.emplace_back("PVTest", "1.2.3");
    }
};

TEST_F(HelpTest, TheVersionNamesTheBuildAndThePlugins) {
    VersionedPlugin plugin;
    ASSERT_EQ(Controller::instance()->registerPlugin(&plugin), 0);
    m_metadata.nonNumericVersion = "2026.1.0";
    EXPECT_EQ(printVersion(m_metadata), 0);
    // The plug-in's line stands between the application version and the build reference. What
    // follows the two build labels is left unchecked.
    EXPECT_EQ(output().rfind("Pavrit Application version 2026.1.0 (INTERNAL)\nPVTest 1.2.3\nBuild ref = ", 0), 0u);
    EXPECT_NE(output().find("\nBuild timestamp = "), std::string::npos);
    EXPECT_EQ(m_env.errors().text(), "");
    // Silencing the log while versions are gathered must be undone afterwards, or later errors
    // would be lost.
    EXPECT_EQ(m_env.env().getVerbosity(), PW_LOG_LEVEL_ERROR);
    Controller::instance()->unregisterPlugin(&plugin);
}

}  // namespace
