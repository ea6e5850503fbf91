// ACPI method calls on the demo machine as a whole-program run: the model's calls by the
// system (every 500 ms), the idle process and another process (every 1,000 ms), beside the two
// calls of the device power requests, counted by namespace and process class; the stored
// result gives the same report again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugins/demo_machine_run.h"

namespace {

using pwr::test::CsvTable;
using pwr::test::findTable;

using ACPICallsDemoTest = pwr::test::DemoMachineTest;

constexpr const char* kTitle = "Device ACPI Calls Summary: Total Count by Process";

std::string fromContainer(const std::string& report) {
    const std::size_t at = report.find("\nDevice ACPI Calls\n");
    return at == std::string::npos ? "" : report.substr(at);
}

TEST_F(ACPICallsDemoTest, CallsCountByNamespaceAndProcessAndAgainFromTheStoredResult) {
    ASSERT_EQ(pavrit("-f device-acpi-calls -t 4 -o out/acpi"), 0) << file("run.err");
    EXPECT_EQ(file("run.err"), "");
    const std::string report = file("out/acpi.csv");
    const CsvTable table = findTable(report, kTitle);
    EXPECT_EQ(table.header, (std::vector<std::string>{"ACPI NameSpace", "System", "Idle", "Other"})) << report;
    ASSERT_EQ(table.order, (std::vector<std::string>{"_SB", "_GPE"})) << report;
    // The calls at 0 .. 4 s: whether the last ones, at 4 s, fall inside the recording depends on
    // how soon after the collection's start the recording began. Either way the system calls
    // twice a second, the idle process and the other process once, and the device power
    // requests add their two calls.
    const int idle = std::stoi(table.cell("_GPE", "Idle"));
    EXPECT_TRUE(idle == 5 || idle == 4) << report;
    EXPECT_EQ(table.list[0], (std::vector<std::string>{"_SB", std::to_string(2 * idle - 1), "0",
                                                       std::to_string(idle + 2)}))
        << report;
    EXPECT_EQ(table.list[1], (std::vector<std::string>{"_GPE", "0", std::to_string(idle), "0"})) << report;

    ASSERT_NE(fromContainer(report), "");
    ASSERT_EQ(pavrit("-i out/acpi.etl -o out/again"), 0) << file("run.err");
    EXPECT_EQ(fromContainer(file("out/again.csv")), fromContainer(report));
}

}  // namespace
