// A host that returns from main while the library still works for it: a collection that
// runs is stopped as stopCollection stops it, so the process ends normally, every register
// the run changed is put back and the library's log files are gone.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/scoped_directory.h"
#include "support/test_support.h"

namespace pwr::test {
namespace {

namespace fs = std::filesystem;

// The registers the simulated driver wrote, each with the value it held before the first
// write and its last written value.
struct RegisterBalance {
    std::map<std::string, std::string> before;
    std::map<std::string, std::string> last;
};

RegisterBalance balanceOf(const std::string& log) {
    RegisterBalance balance;
    for (const DriverWrite& write : driverWritesOf(log)) {
        balance.before.emplace(write.target, write.previous);
        balance.last[write.target] = write.value;
    }
    return balance;
}

// Runs the host in the mode on the demo machine, in the current directory; its status as
// waitpid gives it.
int runHost(const std::string& mode, const std::string& stateDir) {
    const std::string host = fs::path(fs::read_symlink("/proc/self/exe")).parent_path() / "pavrit-exit-host";
    const std::string machine = sourceDir() + "/sim/machines/demo.json";
    const pid_t child = ::fork();
    if (child == 0) {
        ::setenv("PAVRIT_MACHINE", machine.c_str(), 1);
        ::setenv("PAVRIT_STATE_DIR", stateDir.c_str(), 1);
        ::unsetenv("PAVRIT_BASE_DIR");
        ::unsetenv("PW_DO_DEBUG_OUTPUT");
        // The host never destroys its callback object, on purpose: under the sanitizers that
        // one object must not count as a leak (every other fault still does).
        ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        std::FILE* out = std::freopen("host.out", "w", stdout);
        std::FILE* err = std::freopen("host.err", "w", stderr);
        if (out != nullptr && err != nullptr) {
            ::execl(host.c_str(), host.c_str(), mode.c_str(), static_cast<char*>(nullptr));
        }
        ::_exit(127);
    }
    int status = -1;
    ::waitpid(child, &status, 0);
    return status;
}

TEST(HostExitTest, ReturningFromMainEndsTheLibrarysWorkCleanly) {
    for (const char* mode : {"continuous", "timed", "idle"}) {
        SCOPED_TRACE(mode);
        ScopedWorkingDirectory here(std::string("pavrit-exit-") + mode);
        const int status = runHost(mode, here.path() + "/state");
        const std::string errors = fileText("host.err");
        ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << errors;
        EXPECT_EQ(WEXITSTATUS(status), 0) << errors;
        EXPECT_EQ(errors.find("corrupted"), std::string::npos) << errors;
        EXPECT_EQ(errors.find("pure virtual"), std::string::npos) << errors;

        const std::string requests = fileText("state/pavritdrv.requests.log");
        const RegisterBalance balance = balanceOf(requests);
        // The SSRAM enable, which pch-ps-on switches on while it collects (and the set-up
        // of initialize while it reads the machine).
        EXPECT_EQ(balance.before.count("PCI 0:20:2+0x4"), 1u) << requests;
        for (const auto& [target, before] : balance.before) {
            EXPECT_EQ(balance.last.at(target), before) << target << "\n" << requests;
        }
        EXPECT_TRUE(fs::is_directory("work"));
        EXPECT_FALSE(fs::exists("work/_stdout_api_log.txt"));
        EXPECT_FALSE(fs::exists("work/_stderr_api_log.txt"));
    }
}

}  // namespace
}  // namespace pwr::test
