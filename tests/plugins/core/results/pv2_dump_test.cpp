// The .pv2 dump tool, run as a user runs it.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>

#include "framework/result_file_plugin.h"
#include "plugins/core_test_support.h"
#include "support/scoped_directory.h"

namespace {

// Runs pv2-dump from the test binaries' directory through a shell command. The arguments are
// pasted in unquoted, so an empty string runs the tool with none. The redirection puts what the
// tool prints as errors into the same output text, which is why the tests can look for records and
// complaints in one string.
pwr::test::ProgramRun runDump(const std::string& arguments) {
    return pwr::test::runProgram(pwr::test::binDir() + "/pv2-dump " + arguments + " 2>&1");
}

// Takes one small file through three runs: whole (exit code 0), one byte short (1), and no file
// named at all (2).
TEST(PV2DumpTest, PrintsSectionsMetadataAndRecordsAndStopsAtACut) {
    pwr::test::ScopedEnvironment env;
    pwr::test::ScopedWorkingDirectory dir("pv2-dump");
    pwr::test::CoreLibrary core;
    auto* writer = core.find<ResultFilePlugin>(pwr::test::kPV2ResultFileUUID);
    ASSERT_NE(writer, nullptr);
    // Each record is time stamp, processor, message id and payload. With a header of 15 bytes the
    // two take 17 + 15 = 32 bytes, the size the dump must print for the section.
    pwr::test::writeBytes("section", pwr::test::sectionBytes(SortedPerCpu, {{7, 1, 4, {0xab, 0x01}}, {9, 0, 5, {}}}));
    pwr::CollectorMetadata collector("CONSTANT");
    std::vector<pwr::Metadata*> list = {&collector};
    ASSERT_EQ(writer->writeResultFile("run.pv2", pwr::test::machineWithThreads(2), list, {"section"}), 0);

    const pwr::test::ProgramRun run = runDump(dir.path() + "/run.pv2");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_NE(run.output.find("file: " + dir.path() + "/run.pv2\nheader: 0x8000000007ea0100 (pv2, version 2026.1.0)\nsection 0 at 8: metadata, "),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("system metadata:\n"), std::string::npos);
    EXPECT_NE(run.output.find("collector metadata: "), std::string::npos);
    EXPECT_NE(run.output.find(": records, 32 bytes, sorted per cpu, clock none\n"
                              "7 cpu 1 plugin 1 metric 2 msg 4 length 2: ab 01\n"
                              "9 cpu 0 plugin 1 metric 2 msg 5 length 0:\nrecords: 2\n"),
              std::string::npos)
        << run.output;

    // The last record has no payload, so the byte taken off belongs to its header. The record
    // before it is whole and must still be printed ahead of the complaint. The 412 expected below
    // is a position in the file, so it moves if the metadata sections in front of the records
    // change size.
    std::filesystem::resize_file("run.pv2", std::filesystem::file_size("run.pv2") - 1);
    const pwr::test::ProgramRun cut = runDump("run.pv2");
    EXPECT_EQ(cut.exitCode, 1);
    // (The system metadata ends with the slice byte.)
    EXPECT_NE(cut.output.find("7 cpu 1 plugin 1 metric 2 msg 4 length 2: ab 01\n"
                              "pv2-dump: run.pv2: the file ends inside a record header at byte 412\n"),
              std::string::npos)
        << cut.output;
    EXPECT_EQ(runDump("").exitCode, 2);
}

// A record whose length is damaged costs its own bytes, said with where and how many; the
// records after it are printed as the program's reader reads them, and the dump fails.
TEST(PV2DumpTest, PassesOverADamagedRecordAndPrintsTheRecordsAfterIt) {
    pwr::test::ScopedEnvironment env;
    pwr::test::ScopedWorkingDirectory dir("pv2-dump-damaged");
    pwr::test::CoreLibrary core;
    auto* writer = core.find<ResultFilePlugin>(pwr::test::kPV2ResultFileUUID);
    ASSERT_NE(writer, nullptr);
    std::vector<uint8_t> body;
    // Six records of equal size whose last payload byte repeats the time stamp, so a printed line
    // shows which record it came from: 30 ends in 1e, 60 in 3c.
    for (uint64_t tsc = 10; tsc <= 60; tsc += 10) {
        pwr::test::appendRecord(body, {tsc, 0, 4, {0x11, 0x22, 0x33, static_cast<uint8_t>(tsc)}});
    }
    // 15 bytes of header and 4 of payload, 19 in all. The second record therefore starts at byte
    // 19 of the body and, once damaged, claims to end at 19 + 15 + 200 = 234, past the 114 bytes
    // the body has.
    constexpr std::size_t kRecordBytes = sizeof(pv_driver_msg_wire) + 4;
    // The second record's payload length, as if it ran 200 bytes on.
    body[kRecordBytes + offsetof(pv_driver_msg_wire, payload_len)] = 200;
    pwr::test::writeBytes("section", pwr::test::sectionWithBody(SortedPerCpu, body));
    pwr::CollectorMetadata collector("CONSTANT");
    std::vector<pwr::Metadata*> list = {&collector};
    ASSERT_EQ(writer->writeResultFile("run.pv2", pwr::test::machineWithThreads(2), list, {"section"}), 0);
    // The records are the last thing in the file, so the file's size less theirs is where they
    // begin. A section added behind them would break this sum.
    const uint64_t bodyAt = std::filesystem::file_size("run.pv2") - body.size();

    const pwr::test::ProgramRun run = runDump("run.pv2");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.output.find("10 cpu 0 plugin 1 metric 2 msg 4 length 4: 11 22 33 0a\n"
                              "skipped " + std::to_string(kRecordBytes) + " bytes at byte " +
                              std::to_string(bodyAt + kRecordBytes) +
                              ": no record whose length can be right begins there\n"
                              "30 cpu 0 plugin 1 metric 2 msg 4 length 4: 11 22 33 1e\n"
                              "40 cpu 0 plugin 1 metric 2 msg 4 length 4: 11 22 33 28\n"
                              "50 cpu 0 plugin 1 metric 2 msg 4 length 4: 11 22 33 32\n"
                              "60 cpu 0 plugin 1 metric 2 msg 4 length 4: 11 22 33 3c\nrecords: 5\n"),
              std::string::npos)
        << run.output;
    // The closing complaint sums up the bytes passed over and the places they lie in, apart from
    // the line printed where the gap occurs.
    EXPECT_NE(run.output.find("pv2-dump: run.pv2: " + std::to_string(kRecordBytes) +
                              " bytes in 1 place hold no record that can be read (passed over)\n"),
              std::string::npos)
        << run.output;
}

}  // namespace
