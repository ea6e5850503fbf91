// The event-file dump tool, run as a user runs it.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "support/test_support.h"
#include "trace_test_support.h"

namespace {

// The tool's standard output, then its standard error.
pwr::test::ProgramRun runDump(const std::string& arguments) {
    // The arguments go unquoted into a shell command, so a path with a space would fall apart into
    // two. An empty string runs the tool without arguments.
    return pwr::test::runProgram(pwr::test::binDir() + "/pvtrace-dump " + arguments + " 2>&1");
}

const pwr::os::Guid kKernelPower = {
    0x331c3b3a, 0x2005, 0x44c2, {0xac, 0x5e, 0x77, 0x22, 0x0c, 0x37, 0xd6, 0xb4}};

TEST(PvtraceDumpTest, PrintsTheHeaderAndEveryRecord) {
    const pwr::test::ScopedTempDir scratch("pvtrace-dump");
    const std::string path = scratch.path() + "/a.etl";
    // The length is passed along with the bytes so that they are taken as data, not as text. The
    // second record has no data at all. The 3 and the 1000 come back as the lost events and the
    // start counter.
    pwr::test::writeEvents(path, {{5, std::string("\x01\xab\xff", 3), 42}, {6, "", 37}}, 3, 1000,
                           kKernelPower);
    const pwr::test::ProgramRun run = runDump(path);
    EXPECT_EQ(run.exitCode, 0);
    // The whole output is compared, so any change of wording or spacing shows up here. Record
    // times are printed as stored, 5 and 6, not relative to the start counter, and a record
    // without data ends right after the colon.
    EXPECT_EQ(run.output,
              "file: " + path +
                  "\nversion: 1\npointer size: 8\nperformance-counter frequency: 10000000\n"
                  "start time: 2023-11-14T22:13:20.000001000Z\nstart counter: 1000\nevents lost: 3\n"
                  "5 cpu 0 provider 331c3b3a-2005-44c2-ac5e-77220c37d6b4 (Microsoft-Windows-Kernel-Power) "
                  "id 42 opcode 0 length 3: 01 ab ff\n"
                  "6 cpu 0 provider 331c3b3a-2005-44c2-ac5e-77220c37d6b4 (Microsoft-Windows-Kernel-Power) "
                  "id 37 opcode 0 length 0:\n"
                  "records: 2\n");
}

TEST(PvtraceDumpTest, DamagedFilesEndWithTheReasonAndFail) {
    const pwr::test::ScopedTempDir scratch("pvtrace-dump-bad");
    const std::string dir = scratch.path();
    pwr::test::writeEvents(dir + "/cut.etl", {{5, "abc"}, {6, "def"}});
    // Two bytes less damage only the last record: the first is still printed and counted before
    // the reason.
    std::filesystem::resize_file(dir + "/cut.etl", std::filesystem::file_size(dir + "/cut.etl") - 2);
    const pwr::test::ProgramRun cut = runDump(dir + "/cut.etl");
    EXPECT_EQ(cut.exitCode, 1);
    EXPECT_NE(cut.output.find("records: 1\npvtrace-dump: " + dir +
                              "/cut.etl: the file ends inside the event record"),
              std::string::npos)
        << cut.output;
    std::ofstream(dir + "/text.etl") << "hello";
    const pwr::test::ProgramRun text = runDump(dir + "/text.etl");
    EXPECT_EQ(text.exitCode, 1);
    // Without a readable header nothing but the reason is printed, not even the line naming the
    // file.
    EXPECT_EQ(text.output,
              "pvtrace-dump: " + dir + "/text.etl: not an event file: 5 bytes are too few for its header\n");
    // A missing argument has its own exit code, apart from the 1 of a damaged file.
    EXPECT_EQ(runDump("").exitCode, 2);
}

}  // namespace
