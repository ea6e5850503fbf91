// The connectivity block and the LPSS devices of the demo machine, from collection to report:
//   - lpss-ltr: the I2C controller's hardware LTR alternates 32768 and 491520 ns (snoop),
//     98304 and 1048576 ns (no-snoop); the UART's software LTR, selected by its mode register,
//     is 2976 ns; the Min/Max tables and the histograms show them;
//   - cnv-active and cnv-ltr: WIFI is active 30 % and BT 10 % of the time; WIFI tolerates
//     2048 ns (snoop) and 1024 ns (no-snoop), BT states no requirement;
//   - the stored results give the same tables in an installation whose configuration lacks
//     these features' lines;
//   - without the devices the features are refused with their messages.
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
    // An installation whose configuration lacks the lines of the CNV and LPSS features.
    std::string installationWithoutTheFeatures() {
        const std::string base = m_dir + "/base";
        const std::string copy = "cp -al '" + pwr::test::binDir() + "' '" + base + "' 2>/dev/null || cp -a '" +
                                 pwr::test::binDir() + "' '" + base + "'";
        EXPECT_EQ(pwr::test::runProgram(copy).exitCode, 0);
        const std::string config = base + "/configs/PavritConfig.txt";
        std::stringstream shortened;
        std::istringstream lines(fileText(config));
        for (std::string line; std::getline(lines, line);) {
            if (line.find("_CNV-") == std::string::npos && line.find("_LPSS-LTR_") == std::string::npos) {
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

}  // namespace
