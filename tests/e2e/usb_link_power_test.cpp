// USB link power on the demo machine, from collection to report:
//   - xhci-lpm: the XHCI controller 0:13.0 with a SuperSpeed mass-storage device on root
//     port 1 (U0, U1, U2, U0 in turn), a high-speed hub on port 3 with a full-speed input
//     device on its port 2 (both in U0), and a camera on port 5 in U3 three reads of four;
//     the capability table in list order;
//   - the stored result gives the same tables in an installation without the feature's lines;
//   - with no device behind the controller the feature is refused with its message.
// Timings vary from run to run, so residencies are checked within ranges.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "plugins/demo_machine_run.h"
#include "support/test_support.h"

namespace {

using pwr::test::CsvTable;
using pwr::test::fileText;
using pwr::test::findTable;
using Row = std::vector<std::string>;

constexpr const char* kCapabilities = "XHCI LPM Summary: Capabilities";
constexpr const char* kResidency = "XHCI LPM Summary - Sampled: Approximated Residency (Percentage)";

class UsbLinkPowerTest : public pwr::test::DemoMachineTest {
  protected:
    std::string console() const { return file("run.out") + file("run.err"); }
};

TEST_F(UsbLinkPowerTest, PortStatesAndCapabilities) {
    ASSERT_EQ(pavrit("-f xhci-lpm -t 2 -o out/usb"), 0) << console();
    const std::string base = installationWithoutLines({"_XHCI-LPM_"});
    ASSERT_EQ(pavrit("-i out/usb.etl -o out/again", "", "PAVRIT_BASE_DIR='" + base + "'"), 0) << console();
    for (const char* name : {"out/usb.csv", "out/again.csv"}) {
        SCOPED_TRACE(name);
        const std::string report = file(name);
        const CsvTable capabilities = findTable(report, kCapabilities);
        EXPECT_EQ(capabilities.header, (Row{"Device Name", "Controller BDF", "Port", "SS Supported", "Speed",
                                            "LPM Supported", "U1 Timeout", "U2 Timeout", "U1 Exit Latency",
                                            "U2 Exit Latency"}))
            << report;
        EXPECT_EQ(capabilities.list,
                  (std::vector<Row>{
                      {"USB 3.2 eXtensible Host Controller", "0/13/0", "0", "N/A", "N/A", "N/A", "N/A", "N/A", "10",
                       "512"},
                      {"USB Mass Storage Device", "0/13/0", "1", "Yes", "SS", "Yes", "Infinite", "512", "10", "2047"},
                      {"USB 2.0 Hub", "0/13/0", "3", "N/A", "HS", "No", "N/A", "N/A", "N/A", "N/A"},
                      {"USB Input Device", "0/13/0", "2", "N/A", "FS", "No", "N/A", "N/A", "N/A", "N/A"},
                      {"USB Video Camera", "0/13/0", "5", "N/A", "HS", "Yes", "N/A", "N/A", "N/A", "N/A"}}))
            << report;

        const CsvTable residency = findTable(report, kResidency);
        const double disk[3] = {residency.value("U0", "USB Mass Storage Device (1)"),
                                residency.value("U1", "USB Mass Storage Device (1)"),
                                residency.value("U2", "USB Mass Storage Device (1)")};
        EXPECT_GE(disk[0], 45.0) << report;
        EXPECT_LE(disk[0], 55.0) << report;
        for (int state = 1; state < 3; ++state) {
            EXPECT_GE(disk[state], 20.0) << report;
            EXPECT_LE(disk[state], 30.0) << report;
        }
        EXPECT_NEAR(disk[0] + disk[1] + disk[2], 100.0, 0.03) << report;
        EXPECT_EQ(residency.cell("U0", "USB 2.0 Hub (3)"), "100.00") << report;
        EXPECT_EQ(residency.cell("U0", "USB Input Device (2)"), "100.00") << report;
        const double camera = residency.value("U3", "USB Video Camera (5)");
        EXPECT_GE(camera, 70.0) << report;
        EXPECT_LE(camera, 80.0) << report;
        EXPECT_NEAR(camera + residency.value("U0", "USB Video Camera (5)"), 100.0, 0.011) << report;
    }
}

TEST_F(UsbLinkPowerTest, OnlyTheControllerIsRefused) {
    nlohmann::json model = nlohmann::json::parse(fileText(m_machine));
    model["usb"]["controllers"][0]["rootHub"]["ports"] = nlohmann::json::array();
    const std::string machine = m_dir + "/machine.json";
    std::ofstream(machine) << model.dump(2);
    pavrit("-f xhci-lpm -t 1 -o out/usb", machine);
    const std::string text = console();
    EXPECT_NE(text.find("WARNING: No xhci devices found. Only XHCI controller present on this system"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Cannot collect feature: xhci-lpm"), std::string::npos) << text;
}

}  // namespace
