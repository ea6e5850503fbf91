// Features whose samples fall in time not measured: a run whose sleep covers nearly all of it
// (a lid closed right after the start) and a slice of a result wholly inside its sleep. Every
// feature asked for gives its tables or one line that says why it gave none; no table shows a
// blank row or a total of "0.00" over time nothing measured; a run in which no feature reported
// fails.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "plugins/demo_machine_run.h"
#include "support/test_support.h"

namespace pwr::test {
namespace {

// Sampled features whose totals, rates or counts a sleep takes from, and two that vanished
// without a word, each with the title of its report's section.
const std::vector<std::pair<std::string, std::string>> kSections = {
    {"nc-dstate", "North Complex D0ix State"},
    {"comp-max-temp", "Max Temperature"},
    {"io-bw", "IO Bandwidth"},
    {"soc-pwr", "SoC Power"},
    {"cpu-pkg-cstate-cnt", "CPU Package C-State Entrance Count"}};
const std::vector<std::string> kFeatures = [] {
    std::vector<std::string> names;
    for (const auto& [feature, title] : kSections) {
        names.push_back(feature);
    }
    return names;
}();
const std::string kNotMeasured = "fell in time not measured";

std::string featureArguments() {
    std::string arguments;
    for (const std::string& feature : kFeatures) {
        arguments += " -f " + feature;
    }
    return arguments;
}

// The console's lines that say a feature gave no report.
std::vector<std::string> reasonLines(const std::string& console, const std::string& feature) {
    std::vector<std::string> lines;
    std::istringstream stream(console);
    for (std::string line; std::getline(stream, line);) {
        if (line.find("Feature " + feature + " gave no report") != std::string::npos) {
            lines.push_back(line);
        }
    }
    return lines;
}

// The report's section of the feature's container, from its title bar to the next; empty when
// the report has none.
std::string sectionTitled(const std::string& report, const std::string& title) {
    const std::size_t at = report.find("\n" + title + "\n");
    if (at == std::string::npos) {
        return "";
    }
    const std::size_t next = report.find("\n=====", report.find("\n=====", at + 1) + 1);
    return report.substr(at, next == std::string::npos ? std::string::npos : next - at);
}

// The rows of the report that show nothing measured: a total of 0.00, or a row of empty cells.
std::vector<std::string> emptyRows(const std::string& report) {
    std::vector<std::string> found;
    std::istringstream stream(report);
    for (std::string line; std::getline(stream, line);) {
        const std::vector<std::string> row = cells(line);
        if (row.size() < 2 || line.find("---") != std::string::npos) {
            continue;
        }
        bool blank = true;
        for (const std::string& cell : row) {
            blank = blank && cell.empty();
        }
        const bool zeroTotal = row.front() == "Total" && row.back() == "0.00";
        if (blank || zeroTotal) {
            found.push_back(line);
        }
    }
    return found;
}

class NoMeasuredTimeTest : public DemoMachineTest {
  protected:
    std::string console() const { return file("run.out") + file("run.err"); }

    // Each feature gave its tables or one line that names time not measured as the cause;
    // no table shows a total or a row over nothing.
    void expectEachFeatureSaid(const std::string& report, const std::string& what) {
        const std::string said = console();
        const std::vector<std::string> empty = emptyRows(report);
        EXPECT_TRUE(empty.empty()) << what << ": " << (empty.empty() ? "" : empty.front()) << "\n" << report;
        for (const auto& [feature, title] : kSections) {
            const std::vector<std::string> lines = reasonLines(said, feature);
            const bool tables = !sectionTitled(report, title).empty();
            if (tables) {
                EXPECT_TRUE(lines.empty()) << what << ": " << feature << " has tables and a line\n" << said;
                ++m_reported;
                continue;
            }
            ASSERT_EQ(lines.size(), 1u) << what << ": " << feature << " has no tables\n" << said << "\n" << report;
            EXPECT_NE(lines.front().find(kNotMeasured), std::string::npos) << what << ": " << lines.front();
        }
    }
    void expectStatus(int status) {
        if (m_reported != 0) {
            EXPECT_EQ(status, 0) << console();
        } else {
            EXPECT_NE(status, 0) << console();
            EXPECT_NE(console().find("None of the requested features gave a report"), std::string::npos)
                << console();
        }
    }

    // Collects the features for 2 s on the model (result "sleep") and gives the range of a slice
    // from 1.0 s to 1.2 s of it, wholly inside demo-sleep's sleep; empty after a failure.
    std::string sliceInsideTheSleep(const std::string& arguments, const std::string& model) {
        // The result's first and last timestamps, from the refusal of a slice outside them.
        if (pavrit(arguments + " -t 2 -o sleep", model) != 0) {
            ADD_FAILURE() << console();
            return "";
        }
        pavrit("-i sleep --result-slice-range 1,2 -o range", model);
        uint64_t begin = 0;
        uint64_t end = 0;
        if (!pwr::test::sliceRangeFromRefusal(console(), begin, end)) {
            ADD_FAILURE() << console();
            return "";
        }
        // Timestamps count at the clock the report's header gives.
        const std::string report = file("sleep.csv");
        const std::string clock = "QPC Clock Frequency (MHz): ";
        const std::size_t at = report.find(clock);
        if (at == std::string::npos) {
            ADD_FAILURE() << report;
            return "";
        }
        const uint64_t perSecond = std::stoull(report.substr(at + clock.size())) * 1000000;
        if (end <= begin + 2 * perSecond * 9 / 10) {
            ADD_FAILURE() << console();
            return "";
        }
        return std::to_string(begin + perSecond) + "," + std::to_string(begin + perSecond * 12 / 10);
    }

    int m_reported = 0;
};

// The demo with its lid closed from the start to 1.92 s of a 2 s run: what the last poll
// intervals measured is reported, and a feature with nothing measured says so.
TEST_F(NoMeasuredTimeTest, ASleepOverNearlyTheWholeRunLeavesEachFeatureItsTablesOrALine) {
    const std::string model = m_dir + "/lid-closed.json";
    std::ofstream(model) << nlohmann::json{
        {"base", m_machine},
        {"name", "lid-closed"},
        {"patch",
         nlohmann::json::array({{{"op", "add"},
                                 {"path", "/osActivity/sleeps"},
                                 {"value", nlohmann::json::array({{{"atUs", 0}, {"durationUs", 1920000}, {"state", 4}}})}}})}}
                                .dump();
    const int status = pavrit(featureArguments() + " -t 2 -o lid", model);
    const std::string collected = console();
    expectEachFeatureSaid(file("lid.csv"), "collection");
    expectStatus(status);
    // The result says the same again.
    m_reported = 0;
    const int again = pavrit("-i lid -o again", model);
    expectEachFeatureSaid(file("again.csv"), "-i");
    expectStatus(again);
    for (const std::string& feature : kFeatures) {
        EXPECT_EQ(reasonLines(console(), feature), reasonLines(collected, feature)) << feature;
    }
}

// A slice of a demo-sleep result wholly inside its sleep (about 0.8 s to 1.3 s): no feature has
// measured time there, each says so once, and the run fails.
TEST_F(NoMeasuredTimeTest, ASliceInsideTheSleepSaysEachFeatureAndFails) {
    const std::string model = sourceDir() + "/sim/machines/demo-sleep.json";
    const std::string slice = sliceInsideTheSleep(featureArguments(), model);
    ASSERT_FALSE(slice.empty());
    const int status = pavrit("-i sleep --result-slice-range " + slice + " -o slice", model);
    expectEachFeatureSaid(file("slice.csv"), "slice " + slice);
    EXPECT_EQ(m_reported, 0) << console();
    expectStatus(status);
}

// Features that give other tables beside those of their samples (set-up values, capabilities,
// a residency that shows the slice as Unknown) or that count OS events: in a slice wholly
// inside the sleep, each still writes those, and leaves out the table of what it measured with
// its own one line naming the cause. Counting the events of a time nothing measured is no
// finding of none.
TEST_F(NoMeasuredTimeTest, ASliceInsideTheSleepNamesEachTableItLeavesOut) {
    const struct {
        std::string feature;
        std::string leftOut;  // the table over time it measured
        std::string kept;     // a table it still writes; empty for none
    } features[] = {
        {"pkg-pwr", "Package Power Summary: Average Rate and Total", "Package Limits Summary"},
        {"pcie-lpm", "PCIe LPM Summary - Sampled: Approximated Residency (Percentage)",
         "PCIe LPM Summary: Capabilities for Root Port"},
        {"cnv-ltr", "CNV LTR Snoop Summary - Sampled: Histogram", "CNV LTR Snoop Summary - Sampled: Min/Max"},
        {"tcss-state", "TypeC Subsystem C-State Entry Summary: Total",
         "TypeC Subsystem C-State Summary: Residency (Percentage and Time)"},
        {"device-acpi-calls", "Device ACPI Calls Summary: Total Count by Process", ""},
        // Its plug-in finalizes nothing of a run without a sample it could count from.
        {"mem-state", "Memory Controller State Summary: Residency (Percentage and Cycles)", ""},
    };
    std::string arguments;
    for (const auto& f : features) {
        arguments += " -f " + f.feature;
    }
    const std::string model = sourceDir() + "/sim/machines/demo-sleep.json";
    const std::string slice = sliceInsideTheSleep(arguments, model);
    ASSERT_FALSE(slice.empty());
    const std::string whole = file("sleep.csv");
    const int status = pavrit("-i sleep --result-slice-range " + slice + " -o slice", model);
    const std::string report = file("slice.csv");
    const std::string said = console();
    for (const auto& f : features) {
        SCOPED_TRACE(f.feature);
        ASSERT_NE(whole.find("\n" + f.leftOut + "\n"), std::string::npos) << "the collection has no such table";
        EXPECT_EQ(report.find("\n" + f.leftOut + "\n"), std::string::npos) << report;
        if (!f.kept.empty()) {
            EXPECT_NE(report.find("\n" + f.kept + "\n"), std::string::npos) << report;
        }
        const std::vector<std::string> lines = reasonLines(said, f.feature);
        ASSERT_EQ(lines.size(), 1u) << said;
        EXPECT_NE(lines.front().find(kNotMeasured), std::string::npos) << lines.front();
    }
    // tcss-state reported its residency, as Unknown: the line names the table it left out.
    EXPECT_NE(reasonLines(said, "tcss-state").front().find("TypeC Subsystem C-State Entry"), std::string::npos);
    EXPECT_EQ(report.find("no calls matching"), std::string::npos) << report;
    // The tables kept are set-up values and rows without a reading: none of the features measured
    // any time of the slice, so the processing fails.
    EXPECT_NE(status, 0) << said;
    EXPECT_NE(said.find("None of the requested features gave a report"), std::string::npos) << said;
}

// Residency features beside one of counts, in a slice wholly inside the sleep: the residencies
// still show the slice as Unknown, but each feature says the one cause the same way, and as
// none measured anything, the processing fails.
TEST_F(NoMeasuredTimeTest, ASliceInsideTheSleepTellsResidenciesAndCountsTheSameWay) {
    const std::vector<std::string> features = {"pch-ps-on", "pch-ivr-state", "pch-slps0-cfg"};
    std::string arguments;
    for (const std::string& feature : features) {
        arguments += " -f " + feature;
    }
    const std::string model = sourceDir() + "/sim/machines/demo-sleep.json";
    const std::string slice = sliceInsideTheSleep(arguments, model);
    ASSERT_FALSE(slice.empty());
    const int status = pavrit("-i sleep --result-slice-range " + slice + " -o slice", model);
    const std::string said = console();
    for (const std::string& feature : features) {
        std::vector<std::string> lines;
        for (const std::string& line : textLines(said)) {
            if (line.rfind("ERROR: Feature " + feature + " ", 0) == 0) {
                lines.push_back(line);
            }
        }
        ASSERT_EQ(lines.size(), 1u) << feature << "\n" << said;
        EXPECT_NE(lines.front().find("every sample collected for it " + kNotMeasured + " (a sleep, or samples left out)"),
                  std::string::npos)
            << lines.front();
    }
    EXPECT_NE(file("slice.csv").find("PCH-PS-ON Summary: Residency"), std::string::npos) << file("slice.csv");
    EXPECT_NE(status, 0) << said;
    EXPECT_NE(said.find("None of the requested features gave a report"), std::string::npos) << said;
}

// The features traced by the operating system, in a slice wholly inside the sleep: their states
// are Unknown throughout and their events none of the slice's (not even the resume after its
// stop), so each feature says in its one line that it measured nothing, no wakeup is counted,
// and as none measured anything, the processing fails.
TEST_F(NoMeasuredTimeTest, ASliceInsideTheSleepTellsEachOsTracedFeature) {
    const std::vector<std::string> features = {"os-cpu-cstate", "os-cpu-pstate"};
    std::string arguments;
    for (const std::string& feature : features) {
        arguments += " -f " + feature;
    }
    const std::string model = sourceDir() + "/sim/machines/demo-sleep.json";
    const std::string slice = sliceInsideTheSleep(arguments, model);
    ASSERT_FALSE(slice.empty());
    const int status = pavrit("-i sleep --result-slice-range " + slice + " -o slice", model);
    const std::string said = console();
    for (const std::string& feature : features) {
        const std::vector<std::string> lines = reasonLines(said, feature);
        ASSERT_EQ(lines.size(), 1u) << feature << "\n" << said;
        EXPECT_NE(lines.front().find(kNotMeasured), std::string::npos) << lines.front();
    }
    const std::string report = file("slice.csv");
    EXPECT_EQ(report.find("Wakeups (OS) Summary"), std::string::npos) << report;
    EXPECT_NE(status, 0) << said;
    EXPECT_NE(said.find("None of the requested features gave a report"), std::string::npos) << said;
}

// A feature read at the collection's begin and end only (pch-slps0) on demo-sleep: its one
// interval holds the sleep, so its container measured no time. The collection, the result
// processed again, a slice of it holding the sleep, a continuous collection and a program that
// embeds the library each say so in the same one line and fail; the table that shows the time
// as Unknown is still written.
TEST_F(NoMeasuredTimeTest, AFeatureWhoseOneIntervalHoldsTheSleepFailsTheSameWayOnEveryPath) {
    const std::string model = sourceDir() + "/sim/machines/demo-sleep.json";
    const std::string line =
        "ERROR: Feature pch-slps0 gave no report of measured time: every sample collected for it " + kNotMeasured +
        " (a sleep, or samples left out); its tables show that time as Unknown.";
    // A continuous collection writes no table: its line says only that it gave no report.
    const std::string continuousLine = "ERROR: Feature pch-slps0 gave no report: every sample collected for it " +
                                       kNotMeasured + " (a sleep, or samples left out).";
    const auto expectSaid = [&](int status, const std::string& what) {
        const std::vector<std::string> lines = reasonLines(console(), "pch-slps0");
        ASSERT_EQ(lines.size(), 1u) << what << "\n" << console();
        EXPECT_EQ(lines.front(), what == "continuous" ? continuousLine : line) << what;
        EXPECT_EQ(status, 255) << what << "\n" << console();
        EXPECT_NE(console().find("None of the requested features gave a report"), std::string::npos)
            << what << "\n" << console();
    };
    expectSaid(pavrit("-f pch-slps0 -t 2 -o sleep", model), "collection");
    EXPECT_NE(file("sleep.csv").find("PCH SLP-S0 State Summary: Residency"), std::string::npos);
    expectSaid(pavrit("-i sleep -o again", model), "-i");
    pavrit("-i sleep --result-slice-range 1,2 -o range", model);
    uint64_t begin = 0;
    uint64_t end = 0;
    ASSERT_TRUE(pwr::test::sliceRangeFromRefusal(console(), begin, end)) << console();
    const uint64_t quarter = (end - begin) / 4;
    const std::string slice = std::to_string(begin + quarter) + "," + std::to_string(end - quarter);
    expectSaid(pavrit("-i sleep --result-slice-range " + slice + " -o slice", model), "slice " + slice);
    expectSaid(pavrit("-f pch-slps0 --continuous-collection -r json -t 2 -o continuous", model), "continuous");
    // A program that embeds the library: the same line reaches its log, and stopCollection fails.
    std::filesystem::create_directories(m_dir + "/library");
    const ProgramRun host = runProgram("cd '" + m_dir + "/library' && PAVRIT_STATE_DIR='" + m_dir +
                                       "/state' PAVRIT_MACHINE='" + model + "' '" + binDir() +
                                       "/../tests/pavrit-feature-host' 2 pch-slps0 2>&1");
    std::vector<std::string> hostLines;
    for (const std::string& said : textLines(host.output)) {
        if (said.find("Feature pch-slps0 gave no report") != std::string::npos) {
            hostLines.push_back(said);
        }
    }
    ASSERT_EQ(hostLines.size(), 1u) << host.output;
    EXPECT_EQ(hostLines.front(), line) << host.output;
    EXPECT_EQ(host.exitCode, 255) << host.output;
    EXPECT_NE(host.output.find("None of the requested features gave a report"), std::string::npos) << host.output;
}

// A rule whose value is no number (0 / 0) in some samples: those intervals are not measured,
// never a 0 that the inferred state takes. Its residency shows them as Unknown, and the run
// says so once at the default verbosity.
TEST_F(NoMeasuredTimeTest, ARuleValueThatIsNoNumberIsTimeNotMeasured) {
    // X counts 40 % of the time; D reads 1, 1, 0, 1, ... : C1 = @X * @D / @D gives no number
    // in the samples that read D as 0, and in the difference after each.
    const std::string model = m_dir + "/nan.json";
    std::ofstream(model) << nlohmann::json{
        {"base", m_machine},
        {"patch",
         nlohmann::json::array(
             {{{"op", "add"}, {"path", "/msrs/0x6a4"}, {"value", {{"scope", "package"}, {"sequence", {"0x1", "0x1", "0x0", "0x1"}}}}}})}}
                                .dump();
    std::ofstream(m_dir + "/rules.txt") << "VESSAMOR_RNAN_CAPABILITY_COMMAND-LINE_VALUE=rnan\n"
                                           "VESSAMOR_RNAN_CAPABILITY_HELP-STRING_VALUE=No number\n"
                                           "VESSAMOR_RNAN_X_MSR_ADDRESS=0x10\n"
                                           "VESSAMOR_RNAN_X_MSR_TYPE=PACKAGE\n"
                                           "VESSAMOR_RNAN_D_MSR_ADDRESS=0x6a4\n"
                                           "VESSAMOR_RNAN_D_MSR_TYPE=PACKAGE\n"
                                           "VESSAMOR_RNAN_M_MSG_GROUP=X,D\n"
                                           "VESSAMOR_RNAN_M_MSG_READ-WHEN=POLL\n"
                                           "VESSAMOR_RNAN_M_MSG_READ-WHICH-CPU=0\n"
                                           "VESSAMOR_RNAN_C1_CONSTANT_CALC-SCALE=@X * @D / @D * 0.4\n"
                                           "VESSAMOR_RNAN_C0_CONSTANT_CALC-DESCRIPTION=active\n"
                                           "VESSAMOR_RNAN_g_CONSTANT_REPORT-GROUP=C1,C0\n"
                                           "VESSAMOR_RNAN_g_CONSTANT_REPORT-SEMANTIC=RESIDENCY\n"
                                           "VESSAMOR_RNAN_g_CONSTANT_REPORT-TABLE-NAME=No Number\n";
    const int status = pavrit("-c '" + binDir() + "/configs' -c rules.txt -f rnan -t 2 -o nan", model);
    const std::string said = console();
    EXPECT_EQ(status, 0) << said;
    int lines = 0;
    for (const std::string& text : textLines(said)) {
        lines += text.find("ERROR: rnan: The element C1 of the group g gives no number") == 0 ? 1 : 0;
    }
    EXPECT_EQ(lines, 1) << said;
    const std::string report = file("nan.csv");
    std::string unknown;
    for (const std::string& text : textLines(report)) {
        if (text.rfind("Unknown", 0) == 0) {
            unknown = text;
            break;
        }
    }
    ASSERT_FALSE(unknown.empty()) << report;
    const std::vector<std::string> row = cells(unknown);
    ASSERT_GE(row.size(), 2u) << unknown;
    // About three intervals in four are not measured (the 0 and the difference after it).
    EXPECT_GT(std::stod(row[1]), 30.0) << report;
}

// A rule that answers no value ("nop") in some samples: those intervals are not measured, as a
// NaN's are, and the reading after each is a new baseline. Skipped, the interval's time went to
// the inferred state, or the next difference spanned two intervals and the table passed 100 %.
TEST_F(NoMeasuredTimeTest, ARuleThatAnswersNoValueIsTimeNotMeasured) {
    // D reads 1, 1, 0, 1, ...: C1 has no value in the samples that read D as 0.
    const std::string model = m_dir + "/nop.json";
    std::ofstream(model) << nlohmann::json{
        {"base", m_machine},
        {"patch",
         nlohmann::json::array(
             {{{"op", "add"}, {"path", "/msrs/0x6a4"}, {"value", {{"scope", "package"}, {"sequence", {"0x1", "0x1", "0x0", "0x1"}}}}}})}}
                                .dump();
    std::ofstream(m_dir + "/rules.txt") << "VESSAMOR_RNOP_CAPABILITY_COMMAND-LINE_VALUE=rnop\n"
                                           "VESSAMOR_RNOP_CAPABILITY_HELP-STRING_VALUE=No value\n"
                                           "VESSAMOR_RNOP_X_MSR_ADDRESS=0x10\n"
                                           "VESSAMOR_RNOP_X_MSR_TYPE=PACKAGE\n"
                                           "VESSAMOR_RNOP_D_MSR_ADDRESS=0x6a4\n"
                                           "VESSAMOR_RNOP_D_MSR_TYPE=PACKAGE\n"
                                           "VESSAMOR_RNOP_M_MSG_GROUP=X,D\n"
                                           "VESSAMOR_RNOP_M_MSG_READ-WHEN=POLL\n"
                                           "VESSAMOR_RNOP_M_MSG_READ-WHICH-CPU=0\n"
                                           "VESSAMOR_RNOP_C1_CONSTANT_CALC-SCALE=if @D == 0 then nop else @X * 0.4\n"
                                           "VESSAMOR_RNOP_C0_CONSTANT_CALC-DESCRIPTION=active\n"
                                           "VESSAMOR_RNOP_g_CONSTANT_REPORT-GROUP=C1,C0\n"
                                           "VESSAMOR_RNOP_g_CONSTANT_REPORT-SEMANTIC=RESIDENCY\n"
                                           "VESSAMOR_RNOP_g_CONSTANT_REPORT-TABLE-NAME=No Value\n";
    const int status = pavrit("-c '" + binDir() + "/configs' -c rules.txt -f rnop -t 2 -o nop", model);
    const std::string said = console();
    EXPECT_EQ(status, 0) << said;
    int lines = 0;
    for (const std::string& text : textLines(said)) {
        lines += text.find("ERROR: rnop: The element C1 of the group g gives no value") == 0 ? 1 : 0;
    }
    EXPECT_EQ(lines, 1) << said;
    const std::string report = file("nop.csv");
    std::map<std::string, double> shares;
    bool inTable = false;
    for (const std::string& text : textLines(report)) {
        inTable = inTable || text.find("No Value") != std::string::npos;
        const std::vector<std::string> row = cells(text);
        if (inTable && row.size() >= 2 && (row[0] == "C1" || row[0] == "C0" || row[0] == "Unknown") &&
            shares.count(row[0]) == 0) {
            shares[row[0]] = std::stod(row[1]);
        }
    }
    ASSERT_EQ(shares.count("Unknown"), 1u) << report;
    ASSERT_EQ(shares.count("C1"), 1u) << report;
    // The intervals without a value and the baselines after them are not measured, and the table
    // adds up to the whole: no difference spans two intervals.
    EXPECT_GT(shares["Unknown"], 30.0) << report;
    EXPECT_NEAR(shares["C1"] + shares["C0"] + shares["Unknown"], 100.0, 1.0) << report;
}

// One row of a table loses time (ddr-bw's read counter reads all ones one sample in three):
// the line names that row, not the whole table, and the Total row adds no totals over
// different times (its rate, the sum of each row's own, stays).
TEST_F(NoMeasuredTimeTest, TheLineNamesTheRowsThatLostTimeAndTheTotalAddsOnlyTheSameTime) {
    const std::string model = m_dir + "/reads.json";
    std::ofstream(model) << nlohmann::json{
        {"base", m_machine},
        {"patch", nlohmann::json::array(
                      {{{"op", "add"}, {"path", "/allOnesEvery"}, {"value", {{"mmio", {{"0xfedc5040", 3}}}}}}})}}
                                .dump();
    ASSERT_EQ(pavrit("-f ddr-bw -t 2 -o rows", model), 0) << console();
    const std::string report = file("rows.csv");
    std::string line;
    std::vector<std::string> total;
    for (const std::string& text : textLines(report)) {
        if (text.rfind("Time not measured:", 0) == 0) {
            line = text;
        } else if (text.rfind("Total ", 0) == 0) {
            total = cells(text);
        }
    }
    ASSERT_FALSE(line.empty()) << report;
    EXPECT_EQ(line.rfind("Time not measured: DDR Read64 ", 0), 0u) << line;
    EXPECT_EQ(line.find("Write64"), std::string::npos) << line;
    ASSERT_EQ(total.size(), 4u) << report;
    EXPECT_FALSE(total[2].empty()) << report;
    EXPECT_TRUE(total[3].empty()) << report;
}

}  // namespace
}  // namespace pwr::test
