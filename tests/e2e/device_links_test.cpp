// The connectivity block and the LPSS devices of the demo machine, from collection to report:
//   - lpss-ltr: the I2C controller's hardware LTR alternates 32768 and 491520 ns (snoop),
//     98304 and 1048576 ns (no-snoop); the UART's software LTR, selected by its mode register,
//     is 2976 ns; the Min/Max tables and the histograms show them;
//   - cnv-active and cnv-ltr: WIFI is active 30 % and BT 10 % of the time; WIFI tolerates
//     2048 ns (snoop) and 1024 ns (no-snoop), BT states no requirement;
//   - the stored results give the same tables in an installation whose configuration lacks
//     these features' lines;
//   - without the devices the features are refused with their messages;
//   - pcie-lpm and pcie-ltr: root port 0:28.0 (an NVMe drive behind it) in L0, L1.2, L1.2,
//     L1.1 and L0s, its link active in five reads of six, asking 64 and 491520 ns (snoop), 32
//     and 98304 ns (no-snoop); 0:28.4 down with nothing behind it; the GbE controller in L0
//     and L1; the capability, CLKREQ and DMI settings of the platform;
//   - on the demo edited to remap devices (a PEG port, NVMe drives behind the cycle routers of
//     a RAID-class controller, two functions behind a VMD controller) every one is reported;
//   - sata-lpm: the SSD on port 0 of the AHCI controller 0:23.0 is Active, Partial and DevSlp
//     20 % each and in Slumber 40 %; port 1 has no device and is Off; the capability table
//     shows the disk's, port's and controller's link power management.
// Timings vary from run to run, so the reports are checked by their properties.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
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

class DeviceLinksTest : public pwr::test::DemoMachineTest {
  protected:
    // An installation whose configuration lacks the lines of the CNV, LPSS, PCIe and SATA features.
    std::string installationWithoutTheFeatures() {
        const std::string base = m_dir + "/base";
        const std::string copy = "cp -al '" + pwr::test::binDir() + "' '" + base + "' 2>/dev/null || cp -a '" +
                                 pwr::test::binDir() + "' '" + base + "'";
        EXPECT_EQ(pwr::test::runProgram(copy).exitCode, 0);
        const std::string config = base + "/configs/PavritConfig.txt";
        std::stringstream shortened;
        std::istringstream lines(fileText(config));
        for (std::string line; std::getline(lines, line);) {
            if (line.find("_CNV-") == std::string::npos && line.find("_LPSS-LTR_") == std::string::npos &&
                line.find("_PCIE-LPM_") == std::string::npos && line.find("_PCIE-LTR_") == std::string::npos &&
                line.find("_SATA-LPM_") == std::string::npos) {
                shortened << line << "\n";
            }
        }
        std::filesystem::remove(config);
        std::ofstream(config) << shortened.str();
        return base + "/";
    }
    // The demo machine without the PCI functions at these device numbers.
    std::string machineWithout(const std::vector<int>& devices) {
        nlohmann::json model = nlohmann::json::parse(fileText(m_machine));
        nlohmann::json kept = nlohmann::json::array();
        for (const auto& device : model["pciDevices"]) {
            if (std::find(devices.begin(), devices.end(), device["device"].get<int>()) == devices.end() ||
                device["bus"].get<int>() != 0) {
                kept.push_back(device);
            }
        }
        model["pciDevices"] = kept;
        // The drives go with the PCI function they hang on.
        nlohmann::json drives = nlohmann::json::array();
        for (const auto& drive : model["storage"]["drives"]) {
            const std::string parent = drive.value("parent", "");
            const bool removed = std::any_of(devices.begin(), devices.end(), [&](int device) {
                return parent.rfind("0:" + std::to_string(device) + ".", 0) == 0;
            });
            if (!removed) {
                drives.push_back(drive);
            }
        }
        model["storage"]["drives"] = drives;
        const std::string path = m_dir + "/machine.json";
        std::ofstream(path) << model.dump(2);
        return path;
    }
    std::string console() const { return file("run.out") + file("run.err"); }
    // The table and its rows as lists of cells.
    static std::vector<Row> rowsOf(const CsvTable& table) { return table.list; }
};

TEST_F(DeviceLinksTest, LpssLatencyTolerance) {
    ASSERT_EQ(pavrit("-f lpss-ltr -t 2 -o out/lpss"), 0) << console();
    const std::string report = file("out/lpss.csv");
    const CsvTable snoop = findTable(report, "LPSS LTR Snoop Summary - Sampled: Min/Max");
    EXPECT_EQ(snoop.header, (Row{"Component Name", "Root Port", "Min LTR(ns)", "Max LTR(ns)"})) << report;
    EXPECT_EQ(rowsOf(snoop), (std::vector<Row>{{"I2C Host Controller", "0/21/0", "32768", "491520"},
                                               {"UART Host Controller", "0/30/0", "2976", "2976"}}))
        << report;
    const CsvTable noSnoop = findTable(report, "LPSS LTR No-Snoop Summary - Sampled: Min/Max");
    EXPECT_EQ(rowsOf(noSnoop), (std::vector<Row>{{"I2C Host Controller", "0/21/0", "98304", "1048576"},
                                                 {"UART Host Controller", "0/30/0", "2976", "2976"}}))
        << report;

    const CsvTable histogram = findTable(report, "LPSS LTR Snoop Summary - Sampled: Histogram");
    EXPECT_EQ(histogram.header, (Row{"Component Name", "<=60us(%)", "<=110us(%)", "<=150us(%)", "<=500us(%)",
                                     "<=1ms(%)", "<=3ms(%)", "3ms<(%)", "No Req(%)"}))
        << report;
    const double low = histogram.value("I2C Host Controller", "<=60us(%)");
    EXPECT_GE(low, 45.0) << report;
    EXPECT_LE(low, 55.0) << report;
    EXPECT_NEAR(histogram.value("I2C Host Controller", "<=500us(%)"), 100.0 - low, 0.011) << report;
    EXPECT_EQ(histogram.cell("UART Host Controller", "<=60us(%)"), "100.00") << report;
    const CsvTable noSnoopHistogram = findTable(report, "LPSS LTR No-Snoop Summary - Sampled: Histogram");
    EXPECT_NEAR(noSnoopHistogram.value("I2C Host Controller", "<=110us(%)") +
                    noSnoopHistogram.value("I2C Host Controller", "<=3ms(%)"),
                100.0, 0.011)
        << report;
    EXPECT_GT(noSnoopHistogram.value("I2C Host Controller", "<=110us(%)"), 0.0) << report;

    // The stored result alone gives the same tables.
    const std::string base = installationWithoutTheFeatures();
    ASSERT_EQ(pavrit("-i out/lpss.etl -o out/again", "", "PAVRIT_BASE_DIR='" + base + "'"), 0) << console();
    const std::string again = file("out/again.csv");
    for (const char* title :
         {"LPSS LTR Snoop Summary - Sampled: Min/Max", "LPSS LTR No-Snoop Summary - Sampled: Min/Max",
          "LPSS LTR Snoop Summary - Sampled: Histogram", "LPSS LTR No-Snoop Summary - Sampled: Histogram"}) {
        EXPECT_EQ(rowsOf(findTable(again, title)), rowsOf(findTable(report, title))) << title << "\n" << again;
    }
}

TEST_F(DeviceLinksTest, ConnectivityBlock) {
    ASSERT_EQ(pavrit("-f cnv-active -f cnv-ltr -t 2 -o out/cnv"), 0) << console();
    const std::string report = file("out/cnv.csv");
    const CsvTable active =
        findTable(report, "Connectivity (CNV) Components Active State Summary: Residency (Percentage and Time)");
    ASSERT_FALSE(active.header.empty()) << report;
    ASSERT_FALSE(active.rows.empty()) << report;
    // One row per state, a column pair per component.
    EXPECT_NEAR(active.value("Active", "WIFI"), 30.0, 0.1) << report;
    EXPECT_NEAR(active.value("Active", "BT"), 10.0, 0.1) << report;

    const CsvTable snoop = findTable(report, "CNV LTR Snoop Summary - Sampled: Min/Max");
    EXPECT_EQ(snoop.header, (Row{"Component Name", "Min LTR(ns)", "Max LTR(ns)"})) << report;
    EXPECT_EQ(rowsOf(snoop), (std::vector<Row>{{"BT", "No LTR", "No LTR"}, {"WIFI", "2048", "2048"}})) << report;
    EXPECT_EQ(rowsOf(findTable(report, "CNV LTR No-Snoop Summary - Sampled: Min/Max")),
              (std::vector<Row>{{"BT", "No LTR", "No LTR"}, {"WIFI", "1024", "1024"}}))
        << report;
    const CsvTable histogram = findTable(report, "CNV LTR Snoop Summary - Sampled: Histogram");
    EXPECT_EQ(histogram.cell("WIFI", "<=60us(%)"), "100.00") << report;
    EXPECT_EQ(histogram.cell("BT", "No Req(%)"), "100.00") << report;

    const std::string base = installationWithoutTheFeatures();
    ASSERT_EQ(pavrit("-i out/cnv.etl -o out/again", "", "PAVRIT_BASE_DIR='" + base + "'"), 0) << console();
    const std::string again = file("out/again.csv");
    for (const char* title :
         {"Connectivity (CNV) Components Active State Summary: Residency (Percentage and Time)",
          "CNV LTR Snoop Summary - Sampled: Min/Max", "CNV LTR No-Snoop Summary - Sampled: Min/Max",
          "CNV LTR Snoop Summary - Sampled: Histogram", "CNV LTR No-Snoop Summary - Sampled: Histogram"}) {
        EXPECT_EQ(rowsOf(findTable(again, title)), rowsOf(findTable(report, title))) << title << "\n" << again;
    }
}

TEST_F(DeviceLinksTest, FeaturesWithoutTheirDevices) {
    pavrit("-f cnv-active -t 1 -o out/none", machineWithout({20}));
    EXPECT_NE(console().find("ERROR: CNV component is not present in this system. Unable to collect CNV-ACTIVE "
                             "metric."),
              std::string::npos)
        << console();
    EXPECT_NE(console().find("Cannot collect feature: cnv-active"), std::string::npos) << console();

    // With another feature the collection goes on, and the notice is repeated in the report.
    pavrit("-f lpss-ltr -f cnv-ltr -t 1 -o out/none", machineWithout({21, 30}));
    const std::string text = console();
    const std::string warning = "WARNING: No LPSS devices found on this system";
    EXPECT_NE(text.find(warning), std::string::npos) << text;
    EXPECT_NE(text.find("Cannot collect feature: lpss-ltr"), std::string::npos) << text;
    EXPECT_NE(file("out/none.csv").find(warning), std::string::npos) << file("out/none.csv");
}

constexpr const char* kPort0 = "PCI Express Root Port(0:28:0) - Standard NVM Express Controller(1:0:0)";
constexpr const char* kPort4 = "PCI Express Root Port(0:28:4) - Unknown End Point name(2:0:0)";

// The cells of a table's row after its first.
Row cellsAfterName(const CsvTable& table, const std::string& name) {
    const auto found = table.rows.find(name);
    return found == table.rows.end() ? Row{"<no row " + name + ">"} : Row(found->second.begin() + 1, found->second.end());
}

void expectBetween(double value, double low, double high, const std::string& what) {
    EXPECT_GE(value, low) << what;
    EXPECT_LE(value, high) << what;
}

TEST_F(DeviceLinksTest, PcieLinkPower) {
    ASSERT_EQ(pavrit("-f pcie-lpm -t 2 -o out/pcie"), 0) << console();
    const std::string report = file("out/pcie.csv");
    for (const char* note : {"Maximum CLKREQ # defined by spec: 17", "DMI Capability: L0s and L1 Supported",
                             "DMI Entry Enabled Status: L1 Entry Enabled"}) {
        EXPECT_NE(report.find(note), std::string::npos) << note << "\n" << report;
    }
    const Row port{"0/28/0", "N/A", "Yes", "Yes", "Yes", "Yes", "Yes", "Yes", "No", "Yes", "No",
                   "Yes",    "Yes", "Yes", "Yes"};
    const CsvTable rootPorts = findTable(report, "PCIe LPM Summary: Capabilities for Root Port");
    ASSERT_EQ(rowsOf(rootPorts).size(), 2u) << report;
    EXPECT_EQ(cellsAfterName(rootPorts, kPort0), port) << report;
    Row other = port;
    other[0] = "0/28/4";
    EXPECT_EQ(cellsAfterName(rootPorts, kPort4), other) << report;
    const CsvTable endPoints = findTable(report, "PCIe LPM Summary: Capabilities for End Point");
    Row endPoint = port;
    endPoint[2] = endPoint[3] = "No";
    EXPECT_EQ(cellsAfterName(endPoints, kPort0), endPoint) << report;
    Row absent(15, "N/A");
    absent[0] = "0/28/4";
    EXPECT_EQ(cellsAfterName(endPoints, kPort4), absent) << report;
    EXPECT_EQ(rowsOf(findTable(report, "Root Port vs CLKREQ Mapping: Capabilities")),
              (std::vector<Row>{{"1", "3"}, {"2", "7"}, {"3", "12"}, {"4", "N/A"}}))
        << report;

    const CsvTable states = findTable(report, "PCIe LPM Summary - Sampled: Approximated Residency (Percentage)");
    const std::string port0 = std::string(kPort0) + " (%)";
    for (const char* state : {"L0", "L0s", "L1.1"}) {
        expectBetween(states.value(state, port0), 15.0, 25.0, std::string(state) + "\n" + report);
    }
    // Two samples of five; the intervals between samples vary a little.
    expectBetween(states.value("L1.2", port0), 35.0, 46.0, report);
    EXPECT_EQ(states.cell("Down", std::string(kPort4) + " (%)"), "100.00") << report;
    expectBetween(states.value("L0", "Ethernet Connection(0:31:6) (%)"), 45.0, 55.0, report);
    expectBetween(states.value("L1", "Ethernet Connection(0:31:6) (%)"), 45.0, 55.0, report);
    const CsvTable active = findTable(report, "PCIe Link Active Summary - Sampled: Approximated Residency (Percentage)");
    expectBetween(active.value("Active", port0), 78.0, 89.0, report);
    EXPECT_EQ(active.cell("Inactive", std::string(kPort4) + " (%)"), "100.00") << report;

    const std::string requests = file("state/pavritdrv.requests.log");
    const auto interval = requests.find("interval 0x9C402440 plugin=");
    ASSERT_NE(interval, std::string::npos) << requests;
    EXPECT_EQ(requests.substr(requests.find(' ', interval + 28), 24), " metric=9 message=1 ms=1") << requests;
    EXPECT_NE(requests.find("metric=9 message=1 ms=1000\n"), std::string::npos) << requests;

    // The stored result alone gives the same tables.
    const std::string base = installationWithoutTheFeatures();
    ASSERT_EQ(pavrit("-i out/pcie.etl -o out/again", "", "PAVRIT_BASE_DIR='" + base + "'"), 0) << console();
    const std::string again = file("out/again.csv");
    for (const char* title :
         {"PCIe LPM Summary: Capabilities for Root Port", "PCIe LPM Summary: Capabilities for End Point",
          "Root Port vs CLKREQ Mapping: Capabilities", "PCIe LPM Summary - Sampled: Approximated Residency (Percentage)",
          "PCIe Link Active Summary - Sampled: Approximated Residency (Percentage)"}) {
        EXPECT_EQ(rowsOf(findTable(again, title)), rowsOf(findTable(report, title))) << title << "\n" << again;
    }
}

// A GbE interval below the recommended one is sent as asked, with an advisory at set-up and in
// the report, whatever the verbosity.
TEST_F(DeviceLinksTest, PcieGbeInterval) {
    ASSERT_EQ(pavrit("-f pcie-lpm -t 1 --option gbe-int=500 -o out/gbe"), 0) << console();
    const std::string advisory =
        "WARNING: Requested interval 500 ms for GBE data collection is less than the recommended interval 1000 ms "
        "which may impact time in Package C-States.";
    EXPECT_NE(console().find(advisory), std::string::npos) << console();
    EXPECT_NE(file("out/gbe.csv").find(advisory), std::string::npos) << file("out/gbe.csv");
    EXPECT_NE(file("state/pavritdrv.requests.log").find("metric=9 message=1 ms=500\n"), std::string::npos)
        << file("state/pavritdrv.requests.log");
}

TEST_F(DeviceLinksTest, PcieLatencyTolerance) {
    ASSERT_EQ(pavrit("-f pcie-ltr -t 2 -o out/ltr"), 0) << console();
    const std::string report = file("out/ltr.csv");
    const CsvTable capabilities = findTable(report, "PCIe LTR Summary: Capabilities");
    EXPECT_EQ(cellsAfterName(capabilities, kPort0), (Row{"0/28/0", "N/A", "1/8/2", "Yes", "Yes", "Yes", "Yes", "No", "No", "No",
                                             "N/A", "No", "No", "No", "N/A"}))
        << report;
    EXPECT_EQ(cellsAfterName(capabilities, kPort4), (Row{"0/28/4", "N/A", "N/A", "Yes", "Yes", "N/A", "N/A", "No", "No",
                                             "No", "N/A", "No", "No", "No", "N/A"}))
        << report;
    EXPECT_EQ(rowsOf(findTable(report, "PCIe LTR Snoop Summary - Sampled: Min/Max")),
              (std::vector<Row>{{kPort0, "0/28/0", "N/A", "64", "491520"}, {kPort4, "0/28/4", "N/A", "No LTR", "No LTR"}}))
        << report;
    EXPECT_EQ(rowsOf(findTable(report, "PCIe LTR No-Snoop Summary - Sampled: Min/Max")),
              (std::vector<Row>{{kPort0, "0/28/0", "N/A", "32", "98304"}, {kPort4, "0/28/4", "N/A", "No LTR", "No LTR"}}))
        << report;
    const CsvTable histogram = findTable(report, "PCIe LTR Snoop Summary - Sampled: Histogram");
    ASSERT_FALSE(histogram.header.empty()) << report;
    EXPECT_EQ(histogram.header.front(), "Device Name (Root Port - End Point)") << report;
    const double low = histogram.value(kPort0, "<=60us(%)");
    expectBetween(low, 40.0, 60.0, report);
    EXPECT_NEAR(histogram.value(kPort0, "<=500us(%)"), 100.0 - low, 0.011) << report;
    EXPECT_EQ(histogram.cell(kPort4, "No Req(%)"), "100.00") << report;

    const std::string base = installationWithoutTheFeatures();
    ASSERT_EQ(pavrit("-i out/ltr.etl -o out/again", "", "PAVRIT_BASE_DIR='" + base + "'"), 0) << console();
    const std::string again = file("out/again.csv");
    for (const char* title : {"PCIe LTR Summary: Capabilities", "PCIe LTR Snoop Summary - Sampled: Min/Max",
                              "PCIe LTR No-Snoop Summary - Sampled: Min/Max",
                              "PCIe LTR Snoop Summary - Sampled: Histogram"}) {
        EXPECT_EQ(rowsOf(findTable(again, title)), rowsOf(findTable(report, title))) << title << "\n" << again;
    }
}

TEST_F(DeviceLinksTest, PcieWithoutRootPorts) {
    pavrit("-f pcie-lpm -f lpss-ltr -t 1 -o out/none", machineWithout({28}));
    const std::string warning = "WARNING: No pcie devices found on this system";
    EXPECT_NE(console().find(warning), std::string::npos) << console();
    EXPECT_NE(console().find("Cannot collect feature: pcie-lpm"), std::string::npos) << console();
    EXPECT_NE(file("out/none.csv").find(warning), std::string::npos) << file("out/none.csv");
}

// The demo with the ECAM window at 0xE0000000 and three more kinds of port: a PEG port 0:1.0;
// a RAID-class controller 0:17.0 with NVMe drives behind cycle routers 0 and 2 (router 1 holds
// none); a VMD controller 0:14.0 whose BAR0 is a configuration window for buses 224 on, with
// two root-port functions in it (at a device number that bus 0 does not use: a VMD function's
// own registers are also read by its device and function on bus 0).
nlohmann::json remapMachine(const std::string& demo) {
    using nlohmann::json;
    json model = json::parse(demo);
    constexpr uint64_t kVmdWindow = 0xA0000000;
    for (json& device : model["pciDevices"]) {
        if (device["bus"] == 0 && device["device"] == 0) {
            device["registers"]["0x60"] = {{"value", "0xE0000001"}};
        }
    }
    model["pciWindows"] = json::array({{{"base", "0xE0000000"}, {"firstBus", 0}, {"buses", 256}},
                                       {{"base", std::to_string(kVmdWindow)}, {"firstBus", 224}, {"buses", 32}}});
    const auto function = [&](int bus, int device, int fn, const char* id, const char* classCode, json registers) {
        model["pciDevices"].push_back({{"bus", bus}, {"device", device}, {"function", fn}, {"vendorId", "0x1ab2"},
                                       {"deviceId", id}, {"classCode", classCode}, {"revisionId", 1},
                                       {"description", "Remap fixture function"}, {"registers", registers}});
    };
    // Root ports with the whole configuration space of a PCIe function (an empty extended
    // capability list, link state words of 0): a word a port lacks reads all ones and is left out.
    const json rootPort = {{"0x0c", {{"value", "0x00810000"}}}, {"0x34", {{"value", "0x40"}}},
                           {"0x40", {{"value", "0x00420010"}}}, {"0x4c", {{"value", "0xc00"}}},
                           {"0x50", {{"value", "0x3"}}},        {"0x100", {{"value", 0}}}};
    json peg = rootPort;
    peg["0x18"] = {{"value", "0x00060600"}};
    function(0, 1, 0, "0x7a01", "0x060400", peg);
    function(0, 17, 0, "0x282a", "0x010400",
             {{"0x24", {{"value", "0xFE10000C"}}},
              {"0x100", {{"selectedBy", {{"offset", "0xFC0"}, {"values", {{"0", "0x0A540000"}, {"1", "0xFFFF0000"},
                                                                          {"2", "0x0A550000"}}}}}}},
              {"0x240", {{"value", "0x00420010"}}}, {"0x24c", {{"value", "0xc00"}}},
              {"0x300", {{"value", "0x200"}}}, {"0xfc0", {{"value", 0}, {"writable", true}}}});
    model["mmio"]["0xfe1000a4"] = {{"value", 1}};
    function(0, 14, 0, "0x09a0", "0x010400",
             {{"0x10", {{"value", std::to_string(kVmdWindow | 0xC)}}}, {"0x14", {{"value", 0}}},
              {"0x34", {{"value", "0x80"}}}, {"0x80", {{"value", "0x0001"}}}});
    function(224, 0, 0, "0x09a1", "0x088000", json::object());
    function(224, 3, 0, "0x7a40", "0x060400", rootPort);
    function(224, 3, 1, "0x09ab", "0x088000", json::object());
    json second = rootPort;
    second["0x0c"] = {{"value", "0x00010000"}};
    second["0x18"] = {{"value", "0x00E1E100"}};
    function(224, 3, 2, "0x7a42", "0x060400", second);
    function(225, 0, 0, "0x0a54", "0x010802",
             {{"0x34", {{"value", "0x40"}}}, {"0x40", {{"value", "0x00020010"}}}, {"0x4c", {{"value", "0x800"}}}});
    return model;
}

TEST_F(DeviceLinksTest, PcieRemappedDevices) {
    const std::string machine = m_dir + "/remap.json";
    std::ofstream(machine) << remapMachine(fileText(m_machine)).dump(2);
    // The PEG port and the VMD controller are named by the configuration.
    const std::string base = m_dir + "/remap-base";
    ASSERT_EQ(pwr::test::runProgram("cp -a '" + pwr::test::binDir() + "' '" + base + "'").exitCode, 0);
    std::ofstream(base + "/configs/PavritConfig.txt", std::ios::app)
        << "QRFLP_PCIE-LPM_PCIE-LPM_CONSTANT_PEG-DEVICE=0:0x1:0:0x48\n"
           "QRFLP_PCIE-LPM_PCIE-LPM_CONSTANT_VMD-BUS=0\n"
           "QRFLP_PCIE-LPM_PCIE-LPM_CONSTANT_VMD-DEV=14\n"
           "QRFLP_PCIE-LPM_PCIE-LPM_CONSTANT_VMD-FUNC=0\n";
    ASSERT_EQ(pavrit("-f pcie-lpm -t 1 -o out/remap", machine, "PAVRIT_BASE_DIR='" + base + "/'"), 0) << console();
    const std::string report = file("out/remap.csv");
    const CsvTable rootPorts = findTable(report, "PCIe LPM Summary: Capabilities for Root Port");
    std::vector<std::string> ports;
    for (const Row& row : rowsOf(rootPorts)) {
        ports.push_back(row.size() > 2 ? row[1] + " " + row[2] : "<short row>");
    }
    EXPECT_EQ(ports, (std::vector<std::string>{"0/1/0(PEG) N/A", "0/17/0(NVME) 1:9", "0/28/0 N/A", "0/28/4 N/A",
                                               "0/3/0 N/A", "0/3/2 N/A", "0/17/0(NVME) 3:9"}))
        << report;
    // A VMD function is named by its location in the window (on bus 0); its end point lies on bus 225.
    EXPECT_EQ(rowsOf(rootPorts)[5][0], "Vexel VMD managed NVMe Controller(0:3:2)") << report;
    EXPECT_EQ(rowsOf(findTable(report, "PCIe LPM Summary: Capabilities for End Point"))[5][0],
              "Vexel VMD managed NVMe Controller(225:0:0)")
        << report;
    const CsvTable states = findTable(report, "PCIe LPM Summary - Sampled: Approximated Residency (Percentage)");
    EXPECT_EQ(states.header.size(), 9u) << "State and the seven ports and the GbE controller\n" << report << console();
}

// The demo's SATA controller as the report shows it, and again from the stored result alone.
TEST_F(DeviceLinksTest, SataLinkPower) {
    ASSERT_EQ(pavrit("-f sata-lpm -t 2 -o out/sata"), 0) << console();
    const std::string report = file("out/sata.csv");
    const char* const capabilities = "SATA LPM Summary: Capabilities ";
    EXPECT_EQ(rowsOf(findTable(report, capabilities)),
              (std::vector<Row>{{"PV Demo SSD", "SATA AHCI Controller", "0/23/0", "0", "Yes", "Yes", "Yes", "Yes",
                                 "Yes", "Yes", "Yes", "Slumber", "No", "Yes", "Yes"},
                                {"Unknown disk name", "SATA AHCI Controller", "0/23/0", "1", "N/A", "N/A", "N/A",
                                 "N/A", "N/A", "Yes", "No", "N/A", "No", "No", "No"}}))
        << report;
    const char* const residency = "SATA LPM Summary - Sampled: Approximated Residency (Percentage)";
    const CsvTable states = findTable(report, residency);
    const std::string ssd = "PV Demo SSD(0/23/0)(0) (%)";
    for (const char* state : {"Active", "Partial", "DevSlp"}) {
        expectBetween(states.value(state, ssd), 15.0, 25.0, std::string(state) + "\n" + report);
    }
    expectBetween(states.value("Slumber", ssd), 35.0, 45.0, report);
    EXPECT_EQ(states.cell("Off", "Unknown disk name(0/23/0)(1) (%)"), "100.00") << report;
    EXPECT_NE(report.find("Abbreviations defined: Capable (Cap);"), std::string::npos) << report;

    const std::string base = installationWithoutTheFeatures();
    ASSERT_EQ(pavrit("-i out/sata.etl -o out/again", "", "PAVRIT_BASE_DIR='" + base + "'"), 0) << console();
    const std::string again = file("out/again.csv");
    for (const char* title : {capabilities, residency}) {
        EXPECT_EQ(rowsOf(findTable(again, title)), rowsOf(findTable(report, title))) << title << "\n" << again;
    }
}

TEST_F(DeviceLinksTest, SataWithoutItsController) {
    pavrit("-f sata-lpm -f lpss-ltr -t 1 -o out/none", machineWithout({23}));
    const std::string warning = "WARNING: No sata devices found on this system";
    EXPECT_NE(console().find(warning), std::string::npos) << console();
    EXPECT_NE(console().find("Cannot collect feature: sata-lpm"), std::string::npos) << console();
    EXPECT_NE(file("out/none.csv").find(warning), std::string::npos) << file("out/none.csv");
}

}  // namespace
