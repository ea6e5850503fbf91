// The telemetry counter and value features as whole-program runs on the demo machine and on
// its variant with a discrete graphics card: their tables follow the aggregators' counters in
// the machine models.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "plugins/demo_machine_run.h"

namespace {

using pwr::test::CsvTable;
using pwr::test::findTable;

class AggrTelemDemoTest : public pwr::test::DemoMachineTest {
  protected:
    std::string dgfxMachine() const { return pwr::test::sourceDir() + "/sim/machines/dgfx.json"; }
    // The row whose first two cells are these.
    static std::vector<std::string> row(const CsvTable& table, const std::string& entity, const std::string& name) {
        for (const std::vector<std::string>& cells : table.list) {
            if (cells.size() > 1 && cells[0] == entity && cells[1] == name) {
                return cells;
            }
        }
        return {};
    }
    static double cell(const CsvTable& table, const std::vector<std::string>& cells, const std::string& column) {
        for (std::size_t i = 0; i < table.header.size() && i < cells.size(); ++i) {
            if (table.header[i].rfind(column, 0) == 0) {
                return std::atof(cells[i].c_str());
            }
        }
        return -1;
    }
    static bool hasNote(const CsvTable& table, const std::string& note) {
        return std::find(table.notes.begin(), table.notes.end(), note) != table.notes.end();
    }
    // The shipped configuration with more lines, as the run's configuration file.
    std::string configWith(const std::string& lines) {
        const std::string path = m_dir + "/config.txt";
        std::ofstream(path) << pwr::test::fileText(pwr::test::sourceDir() + "/data/configs/PavritConfig.txt") << "\n"
                            << lines;
        return path;
    }
};

TEST_F(AggrTelemDemoTest, SocPowerPackageEntrancesAndIoBandwidthFollowTheAggregator) {
    ASSERT_EQ(pavrit("-f soc-pwr -f cpu-pkg-cstate-cnt -f io-bw -t 2 -o out/pmt"), 0) << file("run.err");
    EXPECT_EQ(file("run.err"), "");
    const std::string report = file("out/pmt.csv");

    const CsvTable power = findTable(report, "SoC Power Summary: Average Rate and Total");
    EXPECT_TRUE(hasNote(power, "Note: VPU energy is an approximation with expected accuracy 70-75% of actual energy."))
        << report;
    ASSERT_GE(power.header.size(), 2u) << report;
    EXPECT_EQ(power.header[1], "Component");
    // 1 %, as for the package power: on a loaded machine a short run's average was seen 0.55 %
    // off the model's rate.
    EXPECT_NEAR(cell(power, row(power, "SoC", "SOCENERGY"), "Average Rate (mW)"), 4000.0, 40.0) << report;

    // The entrances are read at the same polls as the energy, so they span the time over which
    // the energy averages; a whole count may be missing or extra at either end, and on a loaded
    // machine the polls' spacing may put the two spans up to about 1 % apart.
    const double seconds = cell(power, row(power, "SoC", "SOCENERGY"), "Total") /
                           cell(power, row(power, "SoC", "SOCENERGY"), "Average Rate (mW)");
    ASSERT_GT(seconds, 1.0) << report;
    const CsvTable entrances = findTable(report, "CPU Package C-State Entrance Count Summary: Total");
    EXPECT_NEAR(cell(entrances, row(entrances, "Package", "PC2"), "Total"), 300.0 * seconds, 1.0 + 3.0 * seconds)
        << report;
    EXPECT_NEAR(cell(entrances, row(entrances, "Package", "PC10"), "Total"), 100.0 * seconds, 1.0 + 1.0 * seconds)
        << report;

    const CsvTable io = findTable(report, "IO Bandwidth Summary: Average Rate and Total");
    ASSERT_GE(io.header.size(), 2u) << report;
    EXPECT_EQ(io.header[0], "Device");
    EXPECT_EQ(io.header[1], "Event");
    EXPECT_NEAR(cell(io, row(io, "SoC", "READ"), "Average Rate (MB/s)"), 256.0, 1.28) << report;
    EXPECT_NEAR(cell(io, row(io, "SoC", "WRITE"), "Average Rate (MB/s)"), 64.0, 0.32) << report;
}

// A telemetry description whose sample group gives a sampleID that is no 16-bit number (or
// none) leaves that group's counter out, with the file and the counter named, instead of
// reading another sample; the other counters are collected.
TEST_F(AggrTelemDemoTest, ACounterWithoutAUsableSampleIdIsLeftOut) {
    const std::string group = "<TELEM:SampleGroup name=\"SOC_POWER\"";
    for (const std::string& attribute : {std::string(" sampleID=\"65539\""), std::string()}) {
        const std::string base = installationWithoutLines({});
        const std::string xml = base + "xml_configs/telemetry_0x1a067102.xml";
        std::string text = pwr::test::fileText(xml);
        const std::string shipped = group + " sampleID=\"2\"";
        const std::size_t at = text.find(shipped);
        ASSERT_NE(at, std::string::npos);
        text.replace(at, shipped.size(), group + attribute);
        std::filesystem::remove(xml);  // the copy may share the installation's file
        std::ofstream(xml) << text;
        // The descriptions are read beside the program: the copy's program runs.
        const std::string command = "cd '" + m_dir + "' && PAVRIT_STATE_DIR='" + m_dir + "/state' PAVRIT_MACHINE='" +
                                    m_machine + "' '" + base + "pavrit' -f soc-pwr -f io-bw -t 1 -o out/left > run.out "
                                    "2> run.err";
        ASSERT_EQ(pwr::test::runProgram(command).exitCode, 0) << file("run.err");
        const std::string said = file("run.out") + file("run.err");
        EXPECT_NE(said.find("WARNING: The telemetry description " + xml + " gives the counter \"SOC_ENERGY\" " +
                            (attribute.empty() ? "no sampleID" : "the unusable sampleID \"65539\"") +
                            "; the counter is left out.\n"),
                  std::string::npos)
            << said;
        const std::string report = file("out/left.csv");
        EXPECT_TRUE(findTable(report, "SoC Power Summary: Average Rate and Total").list.empty()) << report;
        const CsvTable io = findTable(report, "IO Bandwidth Summary: Average Rate and Total");
        EXPECT_NEAR(cell(io, row(io, "SoC", "READ"), "Average Rate (MB/s)"), 256.0, 1.28) << report;
        std::filesystem::remove_all(base);
    }
}

TEST_F(AggrTelemDemoTest, ThePowerGroupAddsSocPowerBesideThePackage) {
    ASSERT_EQ(pavrit("-f power -t 1 -o out/power"), 0) << file("run.err");
    const std::string report = file("out/power.csv");
    EXPECT_NEAR(findTable(report, "Package Power Summary: Average Rate and Total")
                    .value("CPU/Package_0", "Average Rate (mW)"),
                15000.0, 150.0)
        << report;
    const CsvTable soc = findTable(report, "SoC Power Summary: Average Rate and Total");
    EXPECT_NEAR(cell(soc, row(soc, "SoC", "SOCENERGY"), "Average Rate (mW)"), 4000.0, 40.0) << report;
}

// A configuration of the test's own gives the SoC temperature from telemetry beside the
// landed SoC temperature feature, a hidden bandwidth feature and the ring entrance count.
TEST_F(AggrTelemDemoTest, TelemetryFeaturesOfATestConfiguration) {
    const std::string config = configWith(
        "QRSDFB2_PMT-SOC-TEMP_COUNTER0_MSG_READ-WHEN=BEGIN,POLL,END\n"
        "QRSDFB2_PMT-SOC-TEMP_COUNTER0_AGGR-TELEM_COUNTER-NAME=SOC_TEMPERATURE\n"
        "QRSDFB2_PMT-SOC-TEMP_SOCTEMP-COUNTER0_CONSTANT_BITS=7:0\n"
        "QRSDFB2_PMT-SOC-TEMP_ENTITY_CONSTANT_TOP-LEVEL-ENTITY=SoC\n"
        "QRSDFB2_PMT-DDR-COMP-BW_COUNTER0_MSG_READ-WHEN=BEGIN,POLL,END\n"
        "QRSDFB2_PMT-DDR-COMP-BW_COUNTER0_AGGR-TELEM_COUNTER-NAME=IO_READ_64B\n"
        "QRSDFB2_PMT-DDR-COMP-BW_IO-COUNTER0_CONSTANT_BITS=31:0\n"
        "QRSDFB2_PMT-DDR-COMP-BW_ENTITY_CONSTANT_TOP-LEVEL-ENTITY=SoC\n"
        "QRSDFB2_PMT-CDIE-RING-CNT_COUNTER0_MSG_READ-WHEN=BEGIN,POLL,END\n"
        "QRSDFB2_PMT-CDIE-RING-CNT_COUNTER0_AGGR-TELEM_COUNTER-NAME=PKGC2_ENTRIES\n"
        "QRSDFB2_PMT-CDIE-RING-CNT_RINGC3-COUNTER0_CONSTANT_BITS=31:0\n"
        "QRSDFB2_PMT-CDIE-RING-CNT_ENTITY_CONSTANT_TOP-LEVEL-ENTITY=Ring\n");

    ASSERT_EQ(pavrit("-c '" + config + "' -f soc-temp -f cdie-ring-cnt -t 1 -o out/t"), 0) << file("run.err");
    const std::string report = file("out/t.csv");
    const CsvTable telemetry = findTable(report, "SoC Domain Temperatures Summary - Sampled: Min/Max/Avg");
    EXPECT_EQ(telemetry.cell("SoC/SOCTEMP", "Min"), "48.0") << report;
    EXPECT_EQ(telemetry.cell("SoC/SOCTEMP", "Max"), "56.0") << report;
    // The landed feature of the same name reports too.
    EXPECT_FALSE(findTable(report, "Temperature Summary - Sampled: Min/Max/Avg").list.empty()) << report;
    const CsvTable ring = findTable(report, "Compute Die (CDie) Ring Entrance Count Summary: Total");
    EXPECT_TRUE(hasNote(ring, "Note: Ring C3 is LLC Retention. Ring C6 is LLC Flushed and Off.")) << report;
    EXPECT_GT(cell(ring, row(ring, "Ring", "RINGC3"), "Total"), 0.0) << report;

    ASSERT_EQ(pavrit("-c '" + config + "' -h"), 0);
    EXPECT_EQ(file("run.out").find("ddr-comp-bw"), std::string::npos);
    ASSERT_EQ(pavrit("-c '" + config + "' -h", "", "PW_DO_PRINT_HIDDEN_SWITCHES=y"), 0);
    EXPECT_NE(file("run.out").find("ddr-comp-bw"), std::string::npos) << file("run.out");
}

TEST_F(AggrTelemDemoTest, DiscreteGraphicsPowerAndTileTemperatures) {
    ASSERT_EQ(pavrit("-f dgfx-pwr -f dgfx-tile-temp -t 2 -o out/dgfx", dgfxMachine()), 0) << file("run.err");
    EXPECT_EQ(file("run.err"), "");
    const std::string report = file("out/dgfx.csv");
    const CsvTable power = findTable(report, "Discrete Graphics Power Summary: Average Rate and Total");
    ASSERT_GE(power.header.size(), 2u) << report;
    EXPECT_EQ(power.header[0], "Device");
    EXPECT_NEAR(cell(power, row(power, "dGPU/QRL_3:0:0", "GPUENERGY"), "Average Rate (mW)"), 20000.0, 100.0)
        << report;
    const CsvTable tiles = findTable(report, "Discrete Graphics Tile Temperatures Summary - Sampled: Min/Max/Avg");
    EXPECT_EQ(tiles.cell("dGPU/QRL_3:0:0/Tile_0/TILETEMP", "Min"), "60.0") << report;
    EXPECT_EQ(tiles.cell("dGPU/QRL_3:0:0/Tile_0/TILETEMP", "Max"), "68.0") << report;
    EXPECT_EQ(tiles.cell("dGPU/QRL_3:0:0/Tile_1/TILETEMP_1", "Min"), "50.0") << report;
    EXPECT_EQ(tiles.cell("dGPU/QRL_3:0:0/Tile_1/TILETEMP_1", "Max"), "52.0") << report;
}

// Every feature the help offers resolves to one plug-in and configuration prefix: the debug
// output of the resolution names, for each capability it keeps, the prefix it found
// supported and then the capability's plug-in.
TEST_F(AggrTelemDemoTest, EveryOfferedFeatureResolvesToOnePluginAndPrefix) {
    const struct {
        std::string machine;
        std::size_t atLeast;
        std::vector<std::string> offers;
    } cases[] = {
        {m_machine, 20, {"pch-ip-status", "pmc-ip-status", "cpu-pkgc-cfg", "pch-ip-lat-limit"}},
        {dgfxMachine(), 20, {}},
        // The tablet: an S0i3 processor without a PCH.
        {pwr::test::sourceDir() + "/sim/machines/tablet.json", 15, {"s0i3-sstate", "s0i3-sstate-dbg"}},
    };
    for (const auto& [machine, atLeast, offers] : cases) {
        ASSERT_EQ(pavrit("-h", machine, "PW_DO_DEBUG_OUTPUT=y"), 0) << machine;
        std::map<std::string, std::set<std::string>> resolutions;
        std::stringstream debug(file("run.out") + file("run.err"));
        const std::regex supported("INFO: OK, prefix (\\S+) IS supported on platform .*");
        const std::regex kept("INFO: PASSED/DEFAULT for pluginID = (\\d+), capName = (\\S+)");
        std::string prefix;
        std::smatch match;
        for (std::string line; std::getline(debug, line);) {
            if (std::regex_match(line, match, supported)) {
                prefix = match[1];
            } else if (std::regex_match(line, match, kept)) {
                resolutions[match[2]].insert(match[1].str() + " " + prefix);
            }
        }
        ASSERT_EQ(pavrit("-h", machine), 0) << machine;
        const std::string help = file("run.out");
        const std::size_t start = help.find("Individual Features:");
        ASSERT_NE(start, std::string::npos) << help;
        std::stringstream features(help.substr(start));
        std::getline(features, prefix);
        std::size_t offered = 0;
        for (std::string line; std::getline(features, line) && line.rfind("\t\t", 0) == 0;) {
            if (line.size() > 2 && line[2] == ' ') {
                continue;  // a line of the feature's options
            }
            const std::string name = pwr::test::trim(line.substr(2, line.find('\t', 2) - 2));
            if (name == "connected-standby") {
                // The link plug-ins' connected-standby capabilities join the analysis's by design:
                // one of them is the analysis under its own prefix.
                const auto& found = resolutions[name];
                EXPECT_EQ(std::count_if(found.begin(), found.end(),
                                        [](const std::string& r) { return r.ends_with(" CONNECTED-STANDBY"); }),
                          1)
                    << machine;
                ++offered;
                continue;
            }
            EXPECT_EQ(resolutions[name].size(), 1u) << machine << ": " << name;
            ++offered;
        }
        EXPECT_GE(offered, atLeast) << help;
        for (const std::string& name : offers) {
            EXPECT_EQ(resolutions[name].size(), 1u) << machine << ": " << name;
        }
    }
}

}  // namespace
