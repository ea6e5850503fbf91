// The boot of the simulated machine: the boot file of a state directory, made once and
// kept, made again for another host boot or when it is damaged, and the same for every
// process that boots the machine at once; the TSC counts from it.
#include "os/machine_boot.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "os/clock.h"
#include "os/error.h"
#include "os/scoped_machine_model.h"
#include "os/state_file.h"

namespace {

using pwr::os::bootMachine;
using pwr::test::fileText;

const std::string kHostBoot = "0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0";

class MachineBootTest : public ::testing::Test {
  protected:
    // Each test gets a directory of its own, so no boot file is carried over from one test to the
    // next.
    void SetUp() override { m_dir = pwr::test::makeTempDir("machine-boot"); }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    std::string bootFile() const { return m_dir + "/boot.json"; }
    void writeBootFile(const std::string& text) const { std::ofstream(bootFile()) << text; }
    // The instant and host boot the file holds.
    std::pair<uint64_t, std::string> stored() const {
        // A damaged file or a missing field makes the parser throw, which fails the test, so a
        // stored pair is always read from a complete document.
        const auto document = nlohmann::json::parse(fileText(bootFile()));
        EXPECT_EQ(document.at("format"), 1);
        return {document.at("monotonicNs").get<uint64_t>(), document.at("hostBootId").get<std::string>()};
    }

    std::string m_dir;
};

TEST_F(MachineBootTest, AFreshDirectoryBootsTheMachineOnceAndKeepsTheInstant) {
    EXPECT_EQ(bootMachine(m_dir + "/state", kHostBoot, 5000), 5000u);
    // The helpers look for the boot file in m_dir, so it has to follow the directory that
    // bootMachine just made.
    m_dir += "/state";
    EXPECT_EQ(stored(), std::make_pair(uint64_t{5000}, kHostBoot));
    // Later runs see the machine as it has run since.
    EXPECT_EQ(bootMachine(m_dir, kHostBoot, 9000), 5000u);
    EXPECT_EQ(stored(), std::make_pair(uint64_t{5000}, kHostBoot));
    // The host has booted again: so does the machine.
    EXPECT_EQ(bootMachine(m_dir, "another-boot", 700), 700u);
    EXPECT_EQ(stored(), std::make_pair(uint64_t{700}, std::string("another-boot")));
}

TEST_F(MachineBootTest, ADamagedBootFileIsABootNowAndIsReplacedWhole) {
    // The last instant, 18000000000000000000, still fits in 64 unsigned bits. It is refused
    // because it lies after the current instant, 3000, and not because it overflows.
    const struct {
        const char* name;
        const char* text;
    } cases[] = {
        {"empty", ""},
        {"cut short", R"({"format": 1, "monotonicNs": 12)"},
        {"not JSON", "boot at 12\n"},
        {"no host boot id", R"({"format": 1, "monotonicNs": 12})"},
        {"another format", R"({"format": 2, "monotonicNs": 12, "hostBootId": "0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0"})"},
        {"a field too many", R"({"format": 1, "monotonicNs": 12, "hostBootId": "0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0", "x": 1})"},
        {"a negative instant", R"({"format": 1, "monotonicNs": -12, "hostBootId": "0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0"})"},
        {"an instant not reached yet", R"({"format": 1, "monotonicNs": 18000000000000000000, "hostBootId": "0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0"})"},
    };
    for (const auto& c : cases) {
        writeBootFile(c.text);
        EXPECT_EQ(bootMachine(m_dir, kHostBoot, 3000), 3000u) << c.name;
        EXPECT_EQ(stored(), std::make_pair(uint64_t{3000}, kHostBoot)) << c.name;
        // The second call, at 4000, still gets 3000. This shows that the replacement is itself
        // accepted as a good boot file.
        EXPECT_EQ(bootMachine(m_dir, kHostBoot, 4000), 3000u) << c.name;
    }
    // Nothing is left beside it but its lock.
    std::set<std::string> names;
    // The set must match exactly, so a temporary file left over from one of the replacements would
    // show here.
    for (const auto& entry : std::filesystem::directory_iterator(m_dir)) {
        names.insert(entry.path().filename().string());
    }
    EXPECT_EQ(names, (std::set<std::string>{"boot.json", "boot.lock"}));
}

TEST_F(MachineBootTest, ProcessesBootingAtOnceAllTakeTheFirstInstant) {
    constexpr int kProcesses = 8;
    int pipes[2];
    ASSERT_EQ(::pipe(pipes), 0);
    for (int i = 0; i < kProcesses; ++i) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Every child offers a different instant, from 1000 to 1007, so two children that each
            // kept their own would be seen as two values. The child leaves through _exit, so it
            // runs neither the rest of the test nor its cleanup, which would delete the shared
            // directory.
            const uint64_t instant = bootMachine(m_dir, kHostBoot, 1000 + static_cast<uint64_t>(i));
            const bool written = ::write(pipes[1], &instant, sizeof(instant)) == sizeof(instant);
            ::_exit(written ? 0 : 1);
        }
    }
    ::close(pipes[1]);
    std::set<uint64_t> instants;
    uint64_t instant = 0;
    // The read returns 0 only when no write end is open any more, which is why the parent closed
    // its own copy first; otherwise this loop would never end. The eight values of 8 bytes fit in
    // the pipe, so no child waits for the reader.
    while (::read(pipes[0], &instant, sizeof(instant)) == sizeof(instant)) {
        instants.insert(instant);
    }
    ::close(pipes[0]);
    for (int i = 0; i < kProcesses; ++i) {
        int status = 0;
        ::wait(&status);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    ASSERT_EQ(instants.size(), 1u);
    // Which child comes first is left open. What counts is that the common instant is also the one
    // in the file.
    EXPECT_EQ(stored().first, *instants.begin());
}

TEST_F(MachineBootTest, AnExclusiveCreationLeavesAnExistingFileAlone) {
    writeBootFile("the winner's\n");
    EXPECT_EQ(pwr::os::createStateFile(bootFile(), nlohmann::json{{"format", 1}}, 4096),
              pwr::os::kErrorAlreadyExists);
    EXPECT_EQ(fileText(bootFile()), "the winner's\n");
    // The boot file is the only entry: the refused creation leaves no temporary file beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_dir), std::filesystem::directory_iterator()), 1);
}

TEST_F(MachineBootTest, ADirectoryThatCannotBeMadeBootsForTheCallerAlone) {
    writeBootFile("a file, not a directory\n");
    // A directory cannot be made below a regular file, so nothing can be stored, and the caller
    // gets its own instant back.
    EXPECT_EQ(bootMachine(bootFile() + "/state", kHostBoot, 42), 42u);
    EXPECT_EQ(bootMachine("", kHostBoot, 43), 43u);
}

TEST_F(MachineBootTest, TheHostBootIdIsTheKernelsText) {
    std::ifstream file("/proc/sys/kernel/random/boot_id");
    std::string expected;
    // getline drops the line end of the kernel's text, so the id must come without it too.
    std::getline(file, expected);
    EXPECT_EQ(pwr::os::hostBootId(), expected);
}

TEST_F(MachineBootTest, TheModelsTscCountsFromTheBootOfItsStateDirectory) {
    pwr::test::ScopedEnvVar state("PAVRIT_STATE_DIR", m_dir);
    // The boot is put 3 s into the past, so the TSC has to stand near 3 * 2803200000 = 8409600000.
    // A TSC that counted from the loading of the model would be close to zero.
    const uint64_t boot = pwr::os::monotonicTimeNs() - 3'000'000'000ull;
    writeBootFile(nlohmann::json{{"format", 1}, {"monotonicNs", boot}, {"hostBootId", pwr::os::hostBootId()}}.dump());
    pwr::test::ScopedMachineModel machine(pwr::test::demoMachine());
    ASSERT_TRUE(machine.loaded());
    const uint64_t before = pwr::os::monotonicTimeNs();
    const uint64_t tsc = pwr::os::readTsc();
    const uint64_t after = pwr::os::monotonicTimeNs();
    const double hz = 2'803'200'000.0;
    // The TSC is read between two clock readings, so it has to lie between the ticks of both,
    // however long the calls take. The one tick on either side allows for rounding.
    EXPECT_GE(static_cast<double>(tsc), (before - boot) * hz / 1e9 - 1);
    EXPECT_LE(static_cast<double>(tsc), (after - boot) * hz / 1e9 + 1);
    // The boot counter is in units of 100 ns, hence the division of the nanoseconds by 100.
    EXPECT_EQ(pwr::os::machineBootCounter(), boot / 100);
}

}  // namespace
