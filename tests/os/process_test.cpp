// Launched programs: their own process group, exit codes, the end of the whole group, the
// signal dispositions they start with, and a failed launch.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>

#include "os/process.h"
#include "os/sync.h"
#include "support/test_support.h"

// The tests live in the os layer's namespace rather than importing it, so that its names
// stay out of the other sources compiled in the same batch.
namespace pwr::os {

namespace {

// A process that no longer runs (gone, or a zombie that nobody reaped yet).
bool hasEnded(pid_t pid) {
    if (::kill(pid, 0) != 0) {
        return true;
    }
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const std::size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

std::string readFirstLine(const std::string& path) {
    for (int i = 0; i < 200; ++i) {
        std::ifstream in(path);
        std::string line;
        if (std::getline(in, line) && !line.empty()) {
            return line;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "";
}

TEST(ProcessTest, ExitCodesWhileRunningAndAfterTheEnd) {
    struct Case {
        const char* script;
        uint32_t exitCode;
    } cases[] = {{"exit 7", 7}, {"exit 0", 0}, {"kill -TERM $$", 128 + SIGTERM}};
    for (const Case& c : cases) {
        ProcessInformation info;
        ASSERT_TRUE(createProcess({"sh", "-c", std::string("sleep 0.2; ") + c.script}, info)) << c.script;
        EXPECT_EQ(resumePrimaryThread(info), 0u);
        uint32_t code = 0;
        ASSERT_TRUE(getExitCodeProcess(info.process, code));
        EXPECT_EQ(code, kStillActive) << c.script;
        ASSERT_EQ(waitForSingle(*info.process, 5000), kWaitObject0) << c.script;
        ASSERT_TRUE(getExitCodeProcess(info.process, code));
        EXPECT_EQ(code, c.exitCode) << c.script;
        closeProcess(info);
        EXPECT_EQ(info.process, nullptr);
    }
    EXPECT_EQ(resumePrimaryThread(ProcessInformation()), kResumeFailed);
}

TEST(ProcessTest, AMissingProgramFailsWithItsErrno) {
    ProcessInformation info;
    errno = 0;
    EXPECT_FALSE(createProcess({"/no/such/program", "x"}, info));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(info.process, nullptr);
    EXPECT_FALSE(createProcess({}, info));
}

// The program and what it started end together; the program ran in a group of its own.
TEST(ProcessTest, TerminationEndsTheWholeGroup) {
    const std::string dir = pwr::test::makeTempDir("process-group");
    ProcessInformation info;
    ASSERT_TRUE(createProcess({"sh", "-c", "sleep 30 & echo $! > " + dir + "/child; ps -o pgid= -p $$ > " + dir +
                                               "/group; wait"},
                              info));
    const pid_t child = std::stoi(readFirstLine(dir + "/child"));
    EXPECT_EQ(std::stoi(readFirstLine(dir + "/group")), static_cast<int>(info.processId));
    EXPECT_FALSE(hasEnded(child));
    EXPECT_TRUE(terminateProcessGroup(info.process, 5000));
    uint32_t code = 0;
    ASSERT_TRUE(getExitCodeProcess(info.process, code));
    EXPECT_EQ(code, 128u + SIGKILL);
    bool ended = false;
    for (int i = 0; i < 200 && !ended; ++i) {
        ended = hasEnded(child);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(ended);
    // A group that is gone already counts as ended.
    EXPECT_TRUE(terminateProcessGroup(info.process, 100));
    closeProcess(info);
}

// The caller ignores SIGPIPE and blocks SIGUSR1; the program starts with neither.
TEST(ProcessTest, TheProgramStartsWithDefaultSignalsAndNoneBlocked) {
    const std::string dir = pwr::test::makeTempDir("process-signals");
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    ::sigaction(SIGPIPE, &ignore, &previous);
    sigset_t block;
    sigset_t saved;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &block, &saved);
    ProcessInformation info;
    const bool launched = createProcess(
        {"sh", "-c", "grep -E '^Sig(Ign|Blk)' /proc/$$/status | tr -d '\\t' | tr '\\n' ' ' > " + dir + "/status"},
        info);
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    ::sigaction(SIGPIPE, &previous, nullptr);
    ASSERT_TRUE(launched);
    ASSERT_EQ(waitForSingle(*info.process, 5000), kWaitObject0);
    closeProcess(info);
    // "SigBlk:<mask> SigIgn:<mask> ", bit n - 1 standing for signal n.
    const std::string status = readFirstLine(dir + "/status");
    ASSERT_EQ(status.substr(0, 24), "SigBlk:0000000000000000 ") << status;
    ASSERT_EQ(status.substr(24, 7), "SigIgn:") << status;
    const uint64_t ignored = std::stoull(status.substr(31, 16), nullptr, 16);
    EXPECT_EQ(ignored & (uint64_t{1} << (SIGPIPE - 1)), 0u) << status;
}

}  // namespace

namespace {

// With SIGCHLD ignored the system reaps the program itself: its end is still waited for.
TEST(ProcessTest, TheEndIsWatchedAlsoWhenChildrenAreReapedBySystem) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    ::sigaction(SIGCHLD, &ignore, &previous);
    pwr::os::ProcessInformation info;
    const auto begin = std::chrono::steady_clock::now();
    const bool launched = pwr::os::createProcess({"sh", "-c", "sleep 0.3"}, info);
    EXPECT_TRUE(launched);
    if (launched) {
        EXPECT_EQ(pwr::os::waitForSingle(*info.process, 5000), pwr::os::kWaitObject0);
        EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(250));
        pwr::os::closeProcess(info);
    }
    ::sigaction(SIGCHLD, &previous, nullptr);
}

}  // namespace

}  // namespace pwr::os
