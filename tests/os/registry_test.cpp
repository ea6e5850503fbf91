/*
 * Checks the registry calls over their two sources: the values of the loaded machine model, and
 * the registry.json in the state directory, which takes up every write and wins over the model on
 * reads. The tests that read or write first point PAVRIT_STATE_DIR at a new directory and then
 * load a model, or none, so that nothing carries over between them. After a refused or failed
 * write they compare the state file and look for leftover temporary files. Two tests fork, one for
 * a competing writer and one for a limit on file sizes that must not hit the test program itself.
 */
#include "os/registry.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "os/scoped_machine_model.h"
#include "os/service_test_support.h"

namespace {

using pwr::os::RegistryValue;

// Written without a root key, the way these calls take their paths.
constexpr const char* kVersionKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// A file that cannot be opened gives an empty string, so a missing state file shows up as a
// difference in the comparisons.
std::string fileText(const std::string& path) {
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
    // A missing value and, below, a missing key give the same status, 2.
    EXPECT_EQ(pwr::os::regQueryValue(kVersionKey, "Missing", value), 2u);
    EXPECT_EQ(pwr::os::regQueryValue("SOFTWARE\\Missing", "UBR", value), 2u);
}

TEST(OsRegistryTest, WrittenValuesOverlayTheModelAndSurviveAReload) {
    // Only the outer directory exists; the first write has to create the two levels below it.
    const std::string dir = pwr::test::makeTempDir("registry-write") + "/nested/state";
    pwr::test::ScopedEnvVar state("PAVRIT_STATE_DIR", dir);
    {
        pwr::test::ScopedMachineModel machine(pwr::test::demoMachine());
        ASSERT_EQ(pwr::os::regSetValue(kVersionKey, "UBR", RegistryValue::dword(4000)), 0u);
        // The key is written without being created first.
        ASSERT_EQ(pwr::os::regSetValue("SYSTEM\\Services\\pvtracedrv\\Parameters", "PvTraceDrvConfig",
                                       RegistryValue::binary({1, 2, 3, 0xFF})),
                  0u);
        RegistryValue value;
        ASSERT_EQ(pwr::os::regQueryValue(kVersionKey, "UBR", value), 0u);
        EXPECT_EQ(value.data, RegistryValue::dword(4000).data);
    }
    // The model is untouched: a fresh load still says 3803, the state file says 4000.
    std::string error;
    // Loads the model directly, past the registry calls, so the written 4000 cannot cover the
    // model's own value.
    auto model = pwr::os::MachineModel::load(pwr::test::demoMachine(), error);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->registryValue(kVersionKey, "UBR")->data, RegistryValue::dword(3803).data);

    // An empty path stands for no model, which leaves the state file as the only source of the
    // values below.
    pwr::test::ScopedMachineModel none("");
    RegistryValue value;
    ASSERT_EQ(pwr::os::regQueryValue("system\\services\\PVTRACEDRV\\parameters", "pvtracedrvconfig", value),
              0u);
    EXPECT_EQ(value.type, pwr::os::kRegBinary);
    EXPECT_EQ(value.data, (std::vector<uint8_t>{1, 2, 3, 0xFF}));
    ASSERT_EQ(pwr::os::regQueryValue(kVersionKey, "UBR", value), 0u);
    EXPECT_EQ(value.data, RegistryValue::dword(4000).data);
    // An empty key is refused with 87.
    EXPECT_EQ(pwr::os::regSetValue("", "x", RegistryValue::dword(1)), 87u);
}

TEST(OsRegistryTest, AnUnreadableStateFileIsNeitherTrustedNorOverwritten) {
    const std::string dir = pwr::test::makeTempDir("registry-corrupt");
    pwr::test::ScopedEnvVar state("PAVRIT_STATE_DIR", dir);
    pwr::test::ScopedMachineModel machine(pwr::test::demoMachine());
    const std::string path = dir + "/registry.json";
    // Well-formed JSON whose dword holds a text: the file parses, but its content does not fit the
    // format.
    const std::string corrupt =
        "{\"format\": 1, \"registry\": {\"SOFTWARE\\\\X\": {\"V\": {\"dword\": \"nine\"}}}}";
    std::ofstream(path) << corrupt;
    RegistryValue value;
    ASSERT_EQ(pwr::os::regQueryValue(kVersionKey, "UBR", value), 0u);  // the model still answers
    EXPECT_EQ(value.data, RegistryValue::dword(3803).data);
    // The write fails with 13 instead of starting a new file, which would wipe out whatever the
    // damaged one still holds.
    EXPECT_EQ(pwr::os::regSetValue(kVersionKey, "UBR", RegistryValue::dword(1)), 13u);
    EXPECT_EQ(fileText(path), corrupt);
}

TEST(OsRegistryTest, StringValuesNameTheStateDirectoryAndAreTypeChecked) {
    const std::string dir = pwr::test::makeTempDir("registry-string");
    pwr::test::ScopedEnvVar state("PAVRIT_STATE_DIR", dir);
    pwr::test::ScopedMachineModel machine(pwr::test::demoMachine());
    std::string text;
    ASSERT_EQ(pwr::os::regQueryString(kVersionKey, "SystemRoot", text), 0u);
    // The model's value refers to the state directory, and the reference comes back replaced by
    // the directory of this test.
    EXPECT_EQ(text, dir + "/Windows");
    EXPECT_EQ(pwr::os::regQueryString(kVersionKey, "UBR", text), 1630u);  // a DWORD is no text
    EXPECT_EQ(pwr::os::regQueryString(kVersionKey, "Missing", text), 2u);

    // Written strings survive in the state file; every reference is replaced.
    ASSERT_EQ(pwr::os::regSetValue("SOFTWARE\\X", "Path",
                                   RegistryValue::string("%PAVRIT_STATE_DIR%:%PAVRIT_STATE_DIR%/a%")),
              0u);
    ASSERT_EQ(pwr::os::regQueryString("software\\x", "path", text), 0u);
    // The last percent sign opens no reference and stays as it is.
    EXPECT_EQ(text, dir + ":" + dir + "/a%");
}

// A value the state file could not hold is refused when it is written, so the values
// written before it stay readable and later writes still work.
TEST(OsRegistryTest, WritesTheStateFileCannotHoldAreRefused) {
    const std::string dir = pwr::test::makeTempDir("registry-refused");
    pwr::test::ScopedEnvVar state("PAVRIT_STATE_DIR", dir);
    pwr::test::ScopedMachineModel none("");
    ASSERT_EQ(pwr::os::regSetValue("SOFTWARE\\X", "Before", RegistryValue::dword(7)), 0u);
    struct Case {
        const char* name;
        std::string key;
        std::string valueName;
        RegistryValue value;
        uint32_t status;
    };
    // Both limits include their last value: 32767 characters and 1 MB (1 << 20 bytes) are
    // accepted, one more is refused. Text has to be valid UTF-8 in keys, names and strings alike,
    // so a lone 0xE9 fails where 0xC3 0xA9 passes. The cases share one state file and run in
    // order, so the refused strings meet an "S" that is already stored.
    const Case cases[] = {
        {"binary-over-1MB", "SOFTWARE\\X", "B", RegistryValue::binary(std::vector<uint8_t>((1u << 20) + 1)), 87},
        {"string-32767", "SOFTWARE\\X", "S", RegistryValue::string(std::string(32767, 's')), 0},
        {"string-32768", "SOFTWARE\\X", "S", RegistryValue::string(std::string(32768, 's')), 87},
        {"string-40000", "SOFTWARE\\X", "S", RegistryValue::string(std::string(40000, 's')), 87},
        {"string-not-text", "SOFTWARE\\X", "S", RegistryValue::string("a\xFF\xFE"), 87},
        {"name-not-text", "SOFTWARE\\X", "\xFF\xFE", RegistryValue::dword(1), 87},
        {"key-not-text", "SOFTWARE\\\xE9t\xE9", "V", RegistryValue::dword(1), 87},
        {"string-utf8", "SOFTWARE\\X", "U", RegistryValue::string("\xC3\xA9t\xC3\xA9"), 0},
        {"binary-1MB", "SOFTWARE\\X", "B", RegistryValue::binary(std::vector<uint8_t>(1u << 20, 0xAB)), 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pwr::os::regSetValue(c.key, c.valueName, c.value), c.status) << c.name;
        // Holds for accepted writes too: no attempt may leave a temporary file behind.
        EXPECT_EQ(pwr::test::temporaryFiles(dir), std::vector<std::string>{}) << c.name;
        RegistryValue value;
        // Reads the first value again after each case, since a single bad entry could make the
        // whole file unreadable.
        ASSERT_EQ(pwr::os::regQueryValue("SOFTWARE\\X", "Before", value), 0u) << c.name;
        if (c.status == 0) {
            ASSERT_EQ(pwr::os::regQueryValue(c.key, c.valueName, value), 0u) << c.name;
            EXPECT_EQ(value.data, c.value.data) << c.name;
        }
    }
    EXPECT_EQ(pwr::os::regSetValue("SOFTWARE\\X", "After", RegistryValue::dword(8)), 0u);
}

// A state file close to its 16 MB refuses the value that would take it past them.
TEST(OsRegistryTest, AWriteThatWouldGrowTheStateFilePastItsLimitIsRefused) {
    const std::string dir = pwr::test::makeTempDir("registry-full");
    pwr::test::ScopedEnvVar state("PAVRIT_STATE_DIR", dir);
    pwr::test::ScopedMachineModel none("");
    nlohmann::json registry = nlohmann::json::object();
    const std::string megabyte((2u << 20) - 2, 'a');  // one value of 1 MB less a byte, as hex
    // Seven values of 2,097,150 hex digits make 14,680,050 characters, still below the 16,777,216
    // of the limit.
    for (int i = 0; i < 7; ++i) {
        registry["SOFTWARE\\Big"]["V" + std::to_string(i)] = {{"binary", megabyte}};
    }
    const std::string full = nlohmann::json{{"format", 1}, {"registry", registry}}.dump();
    std::ofstream(dir + "/registry.json") << full;

    // This value adds 2,097,152 digits. Together that is 16,777,202, only 14 below the limit, and
    // the names and punctuation of the JSON take the file past it.
    EXPECT_EQ(pwr::os::regSetValue("SOFTWARE\\Big", "V7", RegistryValue::binary(std::vector<uint8_t>(1u << 20))),
              1450u);
    EXPECT_EQ(pwr::test::temporaryFiles(dir), std::vector<std::string>{});
    // Compared inside EXPECT_TRUE so that a failure does not print two texts of 14 MB.
    EXPECT_TRUE(fileText(dir + "/registry.json") == full);
    // The file is not closed to writing: a value that still fits is accepted.
    EXPECT_EQ(pwr::os::regSetValue("SOFTWARE\\Big", "Small", RegistryValue::dword(1)), 0u);
}

// Two processes writing at once: the file lock keeps every value of both.
TEST(OsRegistryTest, ConcurrentWritersOfTwoProcessesLoseNothing) {
    const std::string dir = pwr::test::makeTempDir("registry-concurrent");
    pwr::test::ScopedEnvVar state("PAVRIT_STATE_DIR", dir);
    pwr::test::ScopedMachineModel none("");
    constexpr int kValues = 200;
    // Returns the number of failed writes instead of using test macros, because the child can
    // report only through its exit code.
    const auto writeAll = [](const std::string& prefix) {
        int failures = 0;
        for (int i = 0; i < kValues; ++i) {
            failures += pwr::os::regSetValue("SOFTWARE\\Shared", prefix + std::to_string(i),
                                             RegistryValue::dword(static_cast<uint32_t>(i))) != 0;
        }
        return failures;
    };
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so it neither runs the remaining tests nor the clean-up that
    // belongs to the parent.
    if (child == 0) {
        ::_exit(writeAll("child") == 0 ? 0 : 1);
    }
    // Runs before the wait, so that both processes write at the same time. Each write has to keep
    // what the other process added to the file in the meantime.
    EXPECT_EQ(writeAll("parent"), 0);
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Read only after the child has ended: all 400 values have to be there.
    for (const char* prefix : {"child", "parent"}) {
        for (int i = 0; i < kValues; ++i) {
            RegistryValue value;
            EXPECT_EQ(pwr::os::regQueryValue("SOFTWARE\\Shared", prefix + std::to_string(i), value), 0u)
                << prefix << i;
        }
    }
}

// A write that fails half-way (here: the process may not write files that large) reports
// it and leaves neither a temporary file nor a changed state file.
TEST(OsRegistryTest, AFailedWriteLeavesNoTemporaryFile) {
    const std::string dir = pwr::test::makeTempDir("registry-write-fails");
    pwr::test::ScopedEnvVar state("PAVRIT_STATE_DIR", dir);
    pwr::test::ScopedMachineModel none("");
    // Creates the state file, so there is earlier content that the failing write could damage.
    ASSERT_EQ(pwr::os::regSetValue("SOFTWARE\\X", "Before", RegistryValue::dword(7)), 0u);
    const std::string before = fileText(dir + "/registry.json");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // The limit is set in the child because it also lowers the hard limit, which an ordinary
        // process cannot raise again. SIGXFSZ is ignored beforehand; otherwise the oversized write
        // would kill the child instead of returning an error.
        const rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // 10,000 bytes become 20,000 hex digits, far more than the 4096 bytes a file may have. The
        // child expects status 112 and turns it into exit code 0.
        const uint32_t status =
            pwr::os::regSetValue("SOFTWARE\\X", "Big", RegistryValue::binary(std::vector<uint8_t>(10000)));
        ::_exit(status == 112 ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(pwr::test::temporaryFiles(dir), std::vector<std::string>{});
    EXPECT_EQ(fileText(dir + "/registry.json"), before);
}

TEST(OsRegistryTest, StateDirectoryFollowsTheEnvironment) {
    struct Case {
        const char* stateDir;
        const char* xdg;
        const char* home;
        const char* expected;
    };
    // The order of precedence: PAVRIT_STATE_DIR is taken as it stands, then XDG_STATE_HOME with
    // "/pavrit" added, then the default below HOME. An empty variable counts as not set, and a
    // relative XDG_STATE_HOME is passed over.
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
        // Called once per case in the same process, so the directory has to be worked out from the
        // current environment and not remembered from an earlier call.
        EXPECT_EQ(pwr::os::stateDirectory(), c.expected);
    }
}

}  // namespace
