// ACPI method calls on the demo machine as a whole-program run: the model's calls by the
// system (every 500 ms), the idle process and another process (every 1,000 ms), beside the two
// calls of the device power requests, counted by namespace and process class; the stored
// result gives the same report again.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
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

// The demo's calls come at whole and half seconds, as a collection of whole seconds stops: here
// they are moved 250 ms later, so that the recording holds the same calls on every run.
TEST_F(ACPICallsDemoTest, CallsCountByNamespaceAndProcessAndAgainFromTheStoredResult) {
    nlohmann::json model = nlohmann::json::parse(pwr::test::fileText(m_machine));
    int moved = 0;
    for (nlohmann::json& event : model["osActivity"]["providerEvents"]) {
        if (event["provider"] == "Microsoft-Windows-Kernel-Acpi" && event.value("periodUs", 0) != 0) {
            event["atUs"] = 250000;
            ++moved;
        }
    }
    ASSERT_EQ(moved, 3);
    const std::string machine = m_dir + "/demo.json";
    std::ofstream(machine) << model.dump();

    ASSERT_EQ(pavrit("-f device-acpi-calls -t 4 -o out/acpi", machine), 0) << file("run.err");
    EXPECT_EQ(file("run.err"), "");
    const std::string report = file("out/acpi.csv");
    const CsvTable table = findTable(report, kTitle);
    EXPECT_EQ(table.header, (std::vector<std::string>{"ACPI NameSpace", "System", "Idle", "Other"})) << report;
    // The system calls at 0.25, 0.75, ..., 3.75 s; the idle process and the other process at
    // 0.25, ..., 3.25 s; the device power requests add their two calls.
    EXPECT_EQ(table.list, (std::vector<std::vector<std::string>>{{"_SB", "8", "0", "6"}, {"_GPE", "0", "4", "0"}}))
        << report;

    ASSERT_NE(fromContainer(report), "");
    ASSERT_EQ(pavrit("-i out/acpi.etl -o out/again"), 0) << file("run.err");
    EXPECT_EQ(fromContainer(file("out/again.csv")), fromContainer(report));
}

}  // namespace
