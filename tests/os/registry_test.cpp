#include "os/registry.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "os/scoped_machine_model.h"

namespace {

using pwr::os::RegistryValue;

constexpr const char* kVersionKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(OsRegistryTest, ModelValuesAreFoundWithoutRegardToCase) {
    pwr::test::ScopedEnvVar state("PAVRIT_STATE_DIR", pwr::test::makeTempDir("registry-model"));
    pwr::test::ScopedMachineModel machine(pwr::test::demoMachine());
    ASSERT_TRUE(machine.loaded()) << pwr::os::machineModelError();
    RegistryValue value;
    ASSERT_EQ(pwr::os::regQueryValue("software\\microsoft\\windows nt\\currentversion", "ubr", value), 0u);
    EXPECT_EQ(value.type, pwr::os::kRegDword);
    EXPECT_EQ(value.data, RegistryValue::dword(3803).data);
    EXPECT_EQ(pwr::os::regQueryValue(kVersionKey, "Missing", value), 2u);
    EXPECT_EQ(pwr::os::regQueryValue("SOFTWARE\\Missing", "UBR", value), 2u);
}

TEST(OsRegistryTest, WrittenValuesOverlayTheModelAndSurviveAReload) {
    const std::string dir = pwr::test::makeTempDir("registry-write") + "/nested/state";
    pwr::test::ScopedEnvVar state("PAVRIT_STATE_DIR", dir);
    {
        pwr::test::ScopedMachineModel machine(pwr::test::demoMachine());
        ASSERT_EQ(pwr::os::regSetValue(kVersionKey, "UBR", RegistryValue::dword(4000)), 0u);
        ASSERT_EQ(pwr::os::regSetValue("SYSTEM\\Services\\pvtracedrv\\Parameters", "PvTraceDrvConfig",
                                       RegistryValue::binary({1, 2, 3, 0xFF})),
                  0u);
        RegistryValue value;
        ASSERT_EQ(pwr::os::regQueryValue(kVersionKey, "UBR", value), 0u);
        EXPECT_EQ(value.data, RegistryValue::dword(4000).data);
    }
    // The model is untouched: a fresh load still says 3803, the state file says 4000.
    std::string error;
    auto model = pwr::os::MachineModel::load(pwr::test::demoMachine(), error);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->registryValue(kVersionKey, "UBR")->data, RegistryValue::dword(3803).data);

    pwr::test::ScopedMachineModel none("");
    RegistryValue value;
    ASSERT_EQ(pwr::os::regQueryValue("system\\services\\PVTRACEDRV\\parameters", "pvtracedrvconfig", value),
              0u);
    EXPECT_EQ(value.type, pwr::os::kRegBinary);
    EXPECT_EQ(value.data, (std::vector<uint8_t>{1, 2, 3, 0xFF}));
    ASSERT_EQ(pwr::os::regQueryValue(kVersionKey, "UBR", value), 0u);
    EXPECT_EQ(value.data, RegistryValue::dword(4000).data);
    EXPECT_EQ(pwr::os::regSetValue("", "x", RegistryValue::dword(1)), 87u);
}

TEST(OsRegistryTest, AnUnreadableStateFileIsNeitherTrustedNorOverwritten) {
    const std::string dir = pwr::test::makeTempDir("registry-corrupt");
    pwr::test::ScopedEnvVar state("PAVRIT_STATE_DIR", dir);
    pwr::test::ScopedMachineModel machine(pwr::test::demoMachine());
    const std::string path = dir + "/registry.json";
    const std::string corrupt =
        "{\"format\": 1, \"registry\": {\"SOFTWARE\\\\X\": {\"V\": {\"dword\": \"nine\"}}}}";
    std::ofstream(path) << corrupt;
    RegistryValue value;
    ASSERT_EQ(pwr::os::regQueryValue(kVersionKey, "UBR", value), 0u);  // the model still answers
    EXPECT_EQ(value.data, RegistryValue::dword(3803).data);
    EXPECT_EQ(pwr::os::regSetValue(kVersionKey, "UBR", RegistryValue::dword(1)), 13u);
    EXPECT_EQ(readFile(path), corrupt);
}

TEST(OsRegistryTest, StringValuesNameTheStateDirectoryAndAreTypeChecked) {
    const std::string dir = pwr::test::makeTempDir("registry-string");
    pwr::test::ScopedEnvVar state("PAVRIT_STATE_DIR", dir);
    pwr::test::ScopedMachineModel machine(pwr::test::demoMachine());
    std::string text;
    ASSERT_EQ(pwr::os::regQueryString(kVersionKey, "SystemRoot", text), 0u);
    EXPECT_EQ(text, dir + "/Windows");
    EXPECT_EQ(pwr::os::regQueryString(kVersionKey, "UBR", text), 1630u);  // a DWORD is no text
    EXPECT_EQ(pwr::os::regQueryString(kVersionKey, "Missing", text), 2u);

    // Written strings survive in the state file; every reference is replaced.
    ASSERT_EQ(pwr::os::regSetValue("SOFTWARE\\X", "Path",
                                   RegistryValue::string("%PAVRIT_STATE_DIR%:%PAVRIT_STATE_DIR%/a%")),
              0u);
    ASSERT_EQ(pwr::os::regQueryString("software\\x", "path", text), 0u);
    EXPECT_EQ(text, dir + ":" + dir + "/a%");
}

TEST(OsRegistryTest, StateDirectoryFollowsTheEnvironment) {
    struct Case {
        const char* stateDir;
        const char* xdg;
        const char* home;
        const char* expected;
    };
    const Case cases[] = {
        {"/s/state", "/x", "/h", "/s/state"},
        {"", "/x", "/h", "/x/pavrit"},
        {"", "relative", "/h", "/h/.local/state/pavrit"},
        {"", "", "/h", "/h/.local/state/pavrit"},
    };
    for (const auto& c : cases) {
        pwr::test::ScopedEnvVar stateDir("PAVRIT_STATE_DIR", c.stateDir);
        pwr::test::ScopedEnvVar xdg("XDG_STATE_HOME", c.xdg);
        pwr::test::ScopedEnvVar home("HOME", c.home);
        EXPECT_EQ(pwr::os::stateDirectory(), c.expected);
    }
}

}  // namespace
