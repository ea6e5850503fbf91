// Hosts of the library written as programs ordinarily are (tests/lib-host), each run as a
// process of its own on the demo machine: whatever way the host ends or goes on, every
// register a collection changed is put back and the library's log files are gone.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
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

// Runs the host program with its arguments on the demo machine, in the current directory;
// its status as waitpid gives it (killed after the time limit). Its output goes to host.out
// and host.err. The limit catches a host that hangs: a host that takes a second alone takes
// most of a minute under the sanitizers on a loaded machine, so it stands well above that.
int runHost(const std::string& program, const std::vector<std::string>& arguments, const std::string& stateDir,
            int limitSeconds = 240) {
    const std::string host = fs::path(fs::read_symlink("/proc/self/exe")).parent_path() / program;
    const std::string machine = sourceDir() + "/sim/machines/demo.json";
    const pid_t child = ::fork();
    if (child == 0) {
        ::setenv("PAVRIT_MACHINE", machine.c_str(), 1);
        ::setenv("PAVRIT_STATE_DIR", stateDir.c_str(), 1);
        ::unsetenv("PAVRIT_BASE_DIR");
        ::unsetenv("PW_DO_DEBUG_OUTPUT");
        // Some hosts never destroy their callback object, on purpose: under the sanitizers
        // that one object must not count as a leak (every other fault still does).
        ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        // The signals a host is sent reach it with their default dispositions.
        ::signal(SIGTERM, SIG_DFL);
        ::signal(SIGINT, SIG_DFL);
        std::vector<char*> argv{const_cast<char*>(host.c_str())};
        for (const std::string& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        std::FILE* out = std::freopen("host.out", "w", stdout);
        std::FILE* err = std::freopen("host.err", "w", stderr);
        if (out != nullptr && err != nullptr) {
            ::execv(host.c_str(), argv.data());
        }
        ::_exit(127);
    }
    // A host that hangs is ended at the time limit, which fails its case.
    int status = -1;
    for (int waited = 0; ::waitpid(child, &status, WNOHANG) == 0; ++waited) {
        if (waited == 10 * limitSeconds) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            break;
        }
        ::usleep(100000);
    }
    return status;
}

// What every host leaves: the SSRAM enable (which pch-ps-on switches on while it collects)
// and every other register written are back at their values, the working directory is
// there and the log files are gone.
void expectNothingLeft(bool collected) {
    const std::string requests = fileText("state/pavritdrv.requests.log");
    const RegisterBalance balance = balanceOf(requests);
    if (collected) {
        EXPECT_EQ(balance.before.count("PCI 0:20:2+0x4"), 1u) << requests;
    }
    for (const auto& [target, before] : balance.before) {
        EXPECT_EQ(balance.last.at(target), before) << target << "\n" << requests;
    }
    EXPECT_TRUE(fs::is_directory("work"));
    EXPECT_FALSE(fs::exists("work/_stdout_api_log.txt"));
    EXPECT_FALSE(fs::exists("work/_stderr_api_log.txt"));
}

void expectNoCrashText(const std::string& errors) {
    for (const char* text : {"corrupted", "pure virtual", "after its destruction"}) {
        EXPECT_EQ(errors.find(text), std::string::npos) << errors;
    }
}

TEST(HostExitTest, ReturningFromMainEndsTheLibrarysWorkCleanly) {
    // The callback object kept for ever, or a local of main that is gone before the
    // process's exit hooks run.
    const std::vector<std::vector<std::string>> rows = {
        {"continuous"}, {"timed"}, {"idle"}, {"continuous", "local"}, {"timed", "local"}, {"idle", "local"},
    };
    for (const std::vector<std::string>& row : rows) {
        const std::string name = row.size() == 1 ? row[0] : row[0] + "-" + row[1];
        SCOPED_TRACE(name);
        ScopedWorkingDirectory here("pavrit-exit-" + name);
        const int status = runHost("pavrit-exit-host", row, here.path() + "/state");
        const std::string errors = fileText("host.err");
        ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << errors;
        EXPECT_EQ(WEXITSTATUS(status), 0) << errors;
        expectNoCrashText(errors);
        expectNothingLeft(row[0] != "idle");
    }
}

// The ordinary hosts of the library, each under the time limit: the host ends
// with the status it gives when every result it saw was right, nothing of the library
// aborts, and every register is back.
struct HostRow {
    const char* host;
    std::vector<std::string> arguments;
    std::vector<const char*> printed;  // lines of its output
    std::vector<const char*> told;     // texts of its standard error stream
};

void runHostRows(const std::vector<HostRow>& rows) {
    for (const HostRow& row : rows) {
        std::string name = row.host;
        for (const std::string& argument : row.arguments) {
            name += "-" + fs::path(argument).filename().string();
        }
        SCOPED_TRACE(name);
        ScopedWorkingDirectory here("pavrit-" + name);
        std::vector<std::string> arguments = row.arguments;
        for (std::string& argument : arguments) {
            if (argument == "WORK") {
                argument = here.path() + "/work";
            }
        }
        const int status = runHost(std::string("pavrit-") + row.host + "-host", arguments, here.path() + "/state");
        const std::string out = fileText("host.out");
        const std::string errors = fileText("host.err");
        ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << out << errors;
        EXPECT_EQ(WEXITSTATUS(status), 0) << out << errors;
        for (const char* line : row.printed) {
            EXPECT_NE(out.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << out;
        }
        for (const char* text : row.told) {
            EXPECT_NE(errors.find(text), std::string::npos) << text << "\n" << errors;
        }
        for (const char* text : {"terminate called", "Aborted"}) {
            EXPECT_EQ(errors.find(text), std::string::npos) << errors;
        }
        expectNoCrashText(errors);
        expectNothingLeft(true);
    }
}

// A host that forks while its collection runs: the child's exit runs the library's exit
// hook and destructors in a copy of the parent, which must neither wait for the parent's
// collection thread nor remove the parent's log files nor put its registers back; a child
// that execs leaves the library behind. The parent's collection goes on and stops as usual.
TEST(HostExitTest, AForkedChildLeavesTheParentsCollectionAlone) {
    std::vector<HostRow> rows;
    for (const char* child : {"exit", "exec"}) {
        for (const char* kind : {"continuous", "timed"}) {
            HostRow row{"fork",
                        {child, kind},
                        {"child: status 0", "register writes while the child ran: 0",
                         "log files after the child: present", "state after the child: 2", "stop: 0"},
                        {}};
            if (std::string(kind) == "continuous") {
                row.printed.push_back("deliveries went on: yes");
            }
            rows.push_back(row);
        }
    }
    runHostRows(rows);
}

// A host started in a folder it cannot write, with an absolute working directory: the
// help listing is read from memory and its file is only warned about; a continuous
// collection runs as anywhere else.
TEST(HostExitTest, AServiceInAFolderItCannotWriteInitializes) {
    const char* warning = "WARNING: Cannot write the JSON help to PavritHelp.json in /proc (";
    runHostRows({{"service", {"/proc", "WORK", "continuous"}, {"initialize: 0", "deliveries: some", "stop: 0"},
                  {warning}},
                 // A timed collection writes its result into the current folder: it cannot
                 // be recorded there, and the stop says so.
                 {"service",
                  {"/proc", "WORK", "timed"},
                  {"initialize: 0", "stop: -1"},
                  {warning, "journal: ERROR: the start of the collection cannot be recorded in PavritOutput.etl"}}});
}

// Two threads of a host calling the handle at once are served one after the other.
TEST(HostExitTest, TwoThreadsCallingAtOnceAreServedOneAfterTheOther) {
    runHostRows({{"threads", {"stop", "continuous"}, {"results: 0 0", "state after them: 3"}, {}},
                 {"threads", {"stop", "timed"}, {"results: 0 0", "state after them: 3"}, {}},
                 {"threads", {"start", "continuous"}, {"state after them: 2"}, {}},
                 {"threads", {"start", "timed"}, {"state after them: 2"}, {}}});
}

// A callback that stops the collection or shuts the library down is refused with a line
// instead of waiting for its own thread; the collection goes on and stops as usual.
TEST(HostExitTest, CallsFromACallbackThatWouldWaitForItsOwnThreadAreRefused) {
    ScopedWorkingDirectory here("pavrit-callback-stop");
    const int status = runHost("pavrit-callback-host", {"stop"}, here.path() + "/state");
    const std::string errors = fileText("host.err");
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << errors;
    EXPECT_EQ(WEXITSTATUS(status), 0) << fileText("host.out") << errors;
    EXPECT_NE(("\n" + fileText("host.out")).find("\nfrom onData: stopCollection -1, state 2\n"), std::string::npos)
        << fileText("host.out");
    for (const char* operation : {"stopCollection", "shutdown"}) {
        EXPECT_NE(errors.find(std::string("ERROR: ") + operation +
                              " cannot be called from the client's onLog or onData"),
                  std::string::npos)
            << errors;
    }
    expectNothingLeft(true);
}

// exit from inside onData, on the collection thread: the process ends with the client's
// status, the registers put back and the files removed.
TEST(HostExitTest, ExitFromACallbackEndsTheProcessCleanly) {
    ScopedWorkingDirectory here("pavrit-callback-exit");
    const int status = runHost("pavrit-callback-host", {"exit"}, here.path() + "/state");
    const std::string errors = fileText("host.err");
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << errors;
    EXPECT_EQ(WEXITSTATUS(status), 3) << errors;
    expectNoCrashText(errors);
    expectNothingLeft(true);
}

// SIGTERM or SIGINT to a host during a collection: the collection ends and puts the
// registers back, and the signal reaches the host's own handler, which lets the host go on,
// or its default action, which ends the process by the signal.
TEST(HostExitTest, SignalsToTheHostReachTheHostAfterTheRegistersAreBack) {
    struct Row {
        const char* signal;
        const char* disposition;
        int number;
    };
    for (const Row& row : {Row{"TERM", "handler", SIGTERM}, Row{"INT", "handler", SIGINT},
                           Row{"TERM", "default", SIGTERM}, Row{"INT", "default", SIGINT}}) {
        const std::string name = std::string(row.signal) + "-" + row.disposition;
        SCOPED_TRACE(name);
        ScopedWorkingDirectory here("pavrit-signal-" + name);
        const int status = runHost("pavrit-signal-host", {row.signal, row.disposition}, here.path() + "/state");
        const std::string errors = fileText("host.err");
        if (std::string(row.disposition) == "handler") {
            ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << errors;
            EXPECT_EQ(WEXITSTATUS(status), 0) << errors;
            EXPECT_NE(("\n" + fileText("host.out")).find("\nhandler ran: yes\n"), std::string::npos) << fileText("host.out");
        } else {
            ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status << "\n" << errors;
            EXPECT_EQ(WTERMSIG(status), row.number);
        }
        expectNothingLeft(true);
    }
}

// A host that loads the library per job: the library stays loaded and is initialised once
// per process, so later rounds are refused with the reason, and nothing is left behind.
TEST(HostExitTest, ALibraryLoadedPerJobIsInitialisedOncePerProcess) {
    ScopedWorkingDirectory here("pavrit-reload");
    const int status = runHost("pavrit-reload-host", {binDir() + "/libPavrit.so"}, here.path() + "/state");
    const std::string errors = fileText("host.err");
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << errors;
    EXPECT_EQ(WEXITSTATUS(status), 0) << fileText("host.out") << errors;
    EXPECT_EQ(fileText("host.out"), "round 1: initialize 0\nround 2: initialize -1\nround 3: initialize -1\n");
    EXPECT_NE(errors.find("ERROR: initialize: the library has been shut down (a process initializes it once"),
              std::string::npos)
        << errors;
    expectNothingLeft(false);
}

}  // namespace
}  // namespace pwr::test
