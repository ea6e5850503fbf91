// Every shipped machine model (sim/machines/*.json) with every feature its help offers: each
// feature gives its tables or is named with the reason it gave none, the models offer what
// their hardware has (the PCH's features where a PCH is), and the figures of the features the
// models describe in their register tables come out of the reports.
//
// ShippedModels runs all offered features together for 2 s on each model (part of the
// regular suite): a model without a sleep has no time not measured in any table, and at
// maximum detail (-m) no feature is refused for it. ShippedModelsAlone runs each feature alone
// on each model (label models-full, a quarter of an hour).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "plugins/demo_machine_run.h"
#include "plugins/reason_paths.h"
#include "plugins/result_copies.h"
#include "support/test_support.h"

namespace {

using pwr::test::CsvTable;
using pwr::test::findTable;

// The features of the PCH: offered where the model has one (not on the tablet).
const std::set<std::string> kPchFeatures = {
    "cnv-active",      "cnv-ltr",        "comp-max-temp",   "lpss-ltr",          "pch-ip-active",
    "pch-ip-active-all", "pch-ip-lat-limit", "pch-ip-status", "pch-ivr-state",   "pch-platform-ltr",
    "pch-ps-on",       "pch-slps0",      "pch-slps0-cfg",   "pch-slps0-dbg",     "pcie-lpm",
    "pcie-ltr",        "pmc-ip-status",  "s0ix-subs-dbg",   "s0ix-subs-req",     "s0ix-subs-res",
    "s0ix-subs-status", "sata-lpm"};

struct Model {
    const char* name;
    // What the model offers beyond the demo, and which of the demo's features it leaves out.
    std::set<std::string> added;
    std::set<std::string> leftOut;
};

const Model kModels[] = {
    {"demo", {}, {}},
    {"demo-sleep", {}, {}},
    {"dgfx",
     {"dgfx-cstate", "dgfx-current", "dgfx-pwr", "dgfx-pwr-limit", "dgfx-soc-ltr", "dgfx-tile-temp", "hw-dgfx-pstate"},
     {}},
    {"hybrid", {"hgs-feedback"}, {}},
    {"tablet", {"s0i3-sstate", "s0i3-sstate-dbg"}, kPchFeatures},
};

// Tests are named by the model, never by the bytes of its row.
void PrintTo(const Model& model, std::ostream* out) { *out << model.name; }

// A feature named instead of reported, with the reason printed for it.
struct Named {
    const char* feature;
    const char* reason;
};

// A figure of a report and the value the model's registers give it.
struct Figure {
    const char* model;
    const char* title;
    const char* row;
    const char* column;
    double value;
    double tolerance;
};

const char* kTemperatures = "Temperature Summary - Sampled: Min/Max/Avg";
const char* kGraphicsCStates = "Integrated Graphics C-State  Summary: Residency (Percentage and Time)";
const char* kGraphicsFrequency = "Integrated Graphics P-State/Frequency Summary - Sampled: Min/Max";
const char* kIvr = "PCH Idle Voltage Reduction (IVR) Summary: Residency (Percentage and Time)";
const char* kPackageCStates = "Package C-State Summary: Residency (Percentage and Time)";
const char* kPackagePower = "Package Power Summary: Average Rate and Total";
const char* kSlpS0 = "PCH SLP-S0 State Summary: Residency (Percentage and Time)";
const char* kS0i3 = "System S0i3 State Summary: Residency (Percentage and Time)";

const Figure kFigures[] = {
    // TjMax 100 less the readouts: core 0 replays 45, 40, 35, core 1 reads 42.
    {"demo", kTemperatures, "CPU/Package_0/Module_0/Core_0", "Min", 55, 0},
    {"demo", kTemperatures, "CPU/Package_0/Module_0/Core_0", "Max", 65, 0},
    {"demo", kTemperatures, "CPU/Package_0/Module_1/Core_1", "Max", 58, 0},
    {"demo", kGraphicsCStates, "C0", "iGPU/Render Residency (%)", 30, 1},
    {"demo", kGraphicsCStates, "RC6", "iGPU/Media Residency (%)", 90, 1},
    {"demo", kIvr, "IVR2", "Residency (%)", 50, 1},
    // Package C2, C6, C10 at 10, 20, 30 %; 245,760 energy units of 2^-14 J per second.
    {"demo", kPackageCStates, "PC0", "CPU/Package_0 Residency (%)", 40, 1},
    {"demo", kPackageCStates, "PC10", "CPU/Package_0 Residency (%)", 30, 1},
    {"demo", kPackagePower, "CPU/Package_0", "Average Rate (mW)", 15000, 15},
    {"demo", kSlpS0, "SLP-S0", "PCH Residency (%)", 20, 1},
    // The hybrid's six cores each read their own thermal status; its PCH is the demo's.
    {"hybrid", kTemperatures, "CPU/Package_0/Module_1/Core_1", "Max", 58, 0},
    {"hybrid", kTemperatures, "CPU/Package_0/Module_3/Core_3", "Max", 52, 0},
    {"hybrid", kGraphicsCStates, "C0", "iGPU/Render Residency (%)", 30, 1},
    {"hybrid", kIvr, "IVR2", "Residency (%)", 50, 1},
    {"hybrid", kSlpS0, "SLP-S0", "PCH Residency (%)", 20, 1},
    {"hybrid", kPackageCStates, "PC10", "CPU/Package_0 Residency (%)", 30, 1},
    // The tablet's graphics counters count at the ConfigDB clock: index 1 of the map (200 MHz)
    // divided by 256 for the counter-range bit, so render C0 is 30 % and media RC6 90 %.
    {"tablet", kGraphicsCStates, "C0", "iGPU/Render Residency (%)", 30, 1},
    {"tablet", kGraphicsCStates, "RC6", "iGPU/Media Residency (%)", 90, 1},
    // Its frequency from the CCK clock (1600 MHz / 4) and the status words 10, 6, 12: 1000,
    // 600 and 1200 MHz, and 0 MHz when media and render are both power gated.
    {"tablet", kGraphicsFrequency, "iGPU", "Min", 0, 0},
    {"tablet", kGraphicsFrequency, "iGPU", "Max", 1200, 0},
    {"tablet", kTemperatures, "CPU/Package_0/Module_2/Core_2", "Max", 54, 0},
    {"tablet", kPackagePower, "CPU/Package_0", "Average Rate (mW)", 15000, 15},
    // The S0i3 counters: 180,000 and 160,000 us per second.
    {"tablet", kS0i3, "SOC-S0i3", "Residency (%)", 18, 0.5},
    {"tablet", kS0i3, "S0i3-Total", "Residency (%)", 16, 0.5},
};

// The individual features the help lists.
std::set<std::string> offeredFeatures(const std::string& help) {
    std::set<std::string> out;
    bool inList = false;
    for (const std::string& line : pwr::test::textLines(help)) {
        if (line.find("Individual Features:") != std::string::npos) {
            inList = true;
            continue;
        }
        if (inList && line.size() > 2 && line[0] == '\t' && line[1] == '\t' && line[2] != ' ' && line[2] != '\t') {
            out.insert(line.substr(2, line.find_first_of(" \t", 2) - 2));
        }
    }
    return out;
}

// The features the console names as not collected or without a report.
std::set<std::string> namedFeatures(const std::string& console) {
    std::set<std::string> out;
    for (const std::string& line : pwr::test::textLines(console)) {
        for (const char* mark : {"Cannot collect feature: ", "ERROR: Feature "}) {
            const std::size_t at = line.find(mark);
            if (at != std::string::npos) {
                const std::size_t start = at + std::string(mark).size();
                // The name ends at a blank, or at the colon before the reason that follows it.
                out.insert(line.substr(start, line.find_first_of(" \t\r:", start) - start));
            }
        }
    }
    return out;
}

// What a report tells of time not measured: each line "Time not measured..." and each row named
// Unknown of a residency table (a title with "Residency") with time in it. Empty when the run
// measured all of its time.
std::vector<std::string> timeNotMeasured(const std::string& report) {
    std::vector<std::string> told;
    std::string title;
    for (const std::string& line : pwr::test::textLines(report)) {
        if (line.rfind("Time not measured", 0) == 0) {
            told.push_back(line);
            continue;
        }
        const std::vector<std::string> row = pwr::test::cells(line);
        if (row.size() == 1 && !row.front().empty() && row.front().find("Summary") != std::string::npos) {
            title = row.front();
        }
        if (row.empty() || row.front() != "Unknown" || title.find("Residency") == std::string::npos) {
            continue;
        }
        for (std::size_t cell = 1; cell < row.size(); ++cell) {
            if (std::atof(row[cell].c_str()) != 0.0) {
                told.push_back(title + ": " + line);
                break;
            }
        }
    }
    return told;
}

class ShippedModelsRun : public pwr::test::ReasonPathsTest {
  protected:
    std::string model(const char* name) const { return pwr::test::sourceDir() + "/sim/machines/" + name + ".json"; }
    std::string console() const { return file("run.out") + file("run.err"); }
    std::set<std::string> help(const char* name) {
        EXPECT_EQ(pavrit("-h", model(name)), 0) << console();
        return offeredFeatures(file("run.out"));
    }
};

class ShippedModels : public ShippedModelsRun, public ::testing::WithParamInterface<Model> {};

TEST_P(ShippedModels, EveryOfferedFeatureReportsOrIsNamedWithItsReason) {
    const Model& m = GetParam();
    const std::set<std::string> demo = help("demo");
    const std::set<std::string> offered = help(m.name);
    ASSERT_FALSE(demo.empty());
    // The model offers the demo's features, less those whose hardware it lacks, and its own.
    std::set<std::string> expected;
    std::set_difference(demo.begin(), demo.end(), m.leftOut.begin(), m.leftOut.end(),
                        std::inserter(expected, expected.end()));
    expected.insert(m.added.begin(), m.added.end());
    EXPECT_EQ(offered, expected) << m.name;

    std::string arguments;
    for (const std::string& feature : offered) {
        arguments += "-f " + feature + " ";
    }
    ASSERT_EQ(pavrit(arguments + "-t 2 -o out/all", model(m.name)), 0) << m.name << "\n" << console();
    const std::string said = console();
    EXPECT_EQ(said.find("Unknown feature name"), std::string::npos) << said;
    // Collected together, these are named with their reasons and every other feature reports.
    const Named named[] = {
        {"edram-state", "EDRAM is not present on this system"},
        {"vr-pwr-state", "due to HW limitation"},
        {"connected-standby", "no data was collected for it during the run"},
    };
    std::set<std::string> expectedNamed;
    for (const Named& n : named) {
        expectedNamed.insert(n.feature);
        EXPECT_NE(said.find(n.reason), std::string::npos) << m.name << ": " << n.feature << "\n" << said;
    }
    if (offered.count("comp-max-temp") != 0) {
        expectedNamed.insert("comp-max-temp");  // with vr-pwr-state, the same limitation
    }
    // On the model that sleeps during the run, pch-slps0, pch-ip-active and pch-ip-active-all
    // (read at the begin and end only; pch-ip-active-all through pch-ip-active's configuration,
    // pch-ip-active through pch-ip-active-all's messages) have their one interval around the
    // sleep: they measured nothing, and say so. tcss-cfg-status reports the port values it
    // counted, and names its PM status, whose one interval holds the sleep.
    if (std::string(m.name) == "demo-sleep") {
        for (const char* feature : {"pch-slps0", "pch-ip-active", "pch-ip-active-all"}) {
            expectedNamed.insert(feature);
            EXPECT_NE(said.find(std::string("Feature ") + feature + " gave no report of measured time"),
                      std::string::npos)
                << said;
        }
        expectedNamed.insert("tcss-cfg-status");
        EXPECT_NE(said.find("Feature tcss-cfg-status gave no report of TypeC Subsystem PM Status: every sample"),
                  std::string::npos)
            << said;
    }
    // Of the two PMC D3 features one is collected, the other named.
    std::set<std::string> got = namedFeatures(said);
    const bool d3Res = got.erase("pmc-ip-d3-res") != 0;
    const bool d3Occ = got.erase("pmc-ip-d3-occ") != 0;
    EXPECT_TRUE(d3Res != d3Occ) << said;
    EXPECT_NE(said.find("Only one of the following metrics can be collected at a time"), std::string::npos);
    EXPECT_EQ(got, expectedNamed) << m.name << "\n" << said;

    // At maximum detail every feature reads its messages too: none is refused for -m.
    ASSERT_EQ(pavrit(arguments + "-m -t 1 -o out/detail", model(m.name)), 0) << m.name << "\n" << console();
    const std::string detailSaid = console() + file("out/detail.csv");
    EXPECT_EQ(detailSaid.find("cannot be collected with the -m"), std::string::npos) << m.name << "\n" << detailSaid;
    EXPECT_EQ(detailSaid.find("CANNOT be collected with"), std::string::npos) << m.name << "\n" << detailSaid;

    const std::string report = file("out/all.csv");
    // A run without a sleep measures all of its time: every feature reads its sources at the
    // collection's begin and end, so none has time before its first reading or after its last.
    if (std::string(m.name) != "demo-sleep") {
        const std::vector<std::string> told = timeNotMeasured(report);
        EXPECT_TRUE(told.empty()) << m.name << ": " << told.size() << " tables tell time not measured, the first: "
                                  << told.front();
    }
    for (const Figure& figure : kFigures) {
        if (std::string(figure.model) != m.name) {
            continue;
        }
        const CsvTable table = findTable(report, figure.title);
        ASSERT_FALSE(table.list.empty()) << m.name << ": " << figure.title;
        EXPECT_NEAR(table.value(figure.row, figure.column), figure.value, figure.tolerance)
            << m.name << ": " << figure.title << " / " << figure.row << " / " << figure.column;
    }
}

INSTANTIATE_TEST_SUITE_P(Models, ShippedModels, ::testing::ValuesIn(kModels),
                         [](const ::testing::TestParamInfo<Model>& info) {
                             std::string name = info.param.name;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// Alone, a feature's tables are its own: each offered feature gives at least one table or is
// named with its reason.
class ShippedModelsAlone : public ShippedModels {};

TEST_P(ShippedModelsAlone, EachOfferedFeatureAloneReportsOrIsNamed) {
    const Model& m = GetParam();
    const std::set<std::string> offered = help(m.name);
    ASSERT_FALSE(offered.empty());
    // Alone, these have nothing to report and say so, or print their values instead.
    const std::map<std::string, std::string> named = {
        {"edram-state", "EDRAM is not present on this system"},
        {"connected-standby", "no data was collected for it during the run"},
        {"dump-msr", "ERROR: DUMP-MSR_THERM-STATUS_MSR = "},
    };
    int run = 0;
    for (const std::string& feature : offered) {
        const std::string out = "out/f" + std::to_string(++run);
        const int status = pavrit("-f " + feature + " -t 2 -o " + out, model(m.name));
        const std::string said = console();
        EXPECT_EQ(said.find("Unknown feature name"), std::string::npos) << m.name << ": " << feature << "\n" << said;
        const auto reason = named.find(feature);
        if (reason != named.end()) {
            EXPECT_NE(said.find(reason->second), std::string::npos) << m.name << ": " << feature << "\n" << said;
            continue;
        }
        // On the sleeping model a feature read only at the collection's begin and end has one
        // interval, which holds the sleep: it measured no time, and the run fails saying so.
        if (std::string(m.name) == "demo-sleep" &&
            said.find("ERROR: Feature " + feature + " gave no report of measured time") != std::string::npos) {
            EXPECT_EQ(status, 255) << m.name << ": " << feature << "\n" << said;
            continue;
        }
        EXPECT_EQ(status, 0) << m.name << ": " << feature << "\n" << said;
        // A feature that reported may name the one table of it that measured no time (the
        // sleeping model's Type-C PM status beside the port values it counted).
        if (said.find("ERROR: Feature " + feature + " gave no report of ") == std::string::npos) {
            EXPECT_EQ(namedFeatures(said), std::set<std::string>{}) << m.name << ": " << feature << "\n" << said;
        }
        const std::string report = file(out + ".csv");
        EXPECT_NE(pwr::test::reportTables(report).find("\n====="), std::string::npos)
            << m.name << ": " << feature << "\n" << said;
    }
}

INSTANTIATE_TEST_SUITE_P(Models, ShippedModelsAlone, ::testing::ValuesIn(kModels),
                         [](const ::testing::TestParamInfo<Model>& info) {
                             std::string name = info.param.name;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

}  // namespace

// ---- Every feature a shipped model knows (offered or not), requested alone and beside a
// sibling that reports, in each kind of run: it gives its tables or exactly one line names it
// with its reason; processing the result again (-i) says the same reason; a run in which no
// requested feature reports fails. The whole table is labelled "reasons" (make test-reasons);
// a few rows, each standing for a family, run in the regular suite.

namespace {

enum class ReasonsRun { Normal, Continuous, Slice, CutInfoLog, Killed, Paths };

const char* reasonsRunName(ReasonsRun run) {
    switch (run) {
        case ReasonsRun::Normal: return "normal";
        case ReasonsRun::Continuous: return "continuous";
        case ReasonsRun::Slice: return "slice";
        case ReasonsRun::CutInfoLog: return "cut_info_log";
        case ReasonsRun::Killed: return "killed";
        case ReasonsRun::Paths: return "paths";
    }
    return "?";
}

struct ReasonsRow {
    const char* model;
    ReasonsRun run;
    // Empty: every feature any shipped model offers; else these features alone.
    std::vector<std::string> features;
};

void PrintTo(const ReasonsRow& row, std::ostream* out) { *out << row.model << "/" << reasonsRunName(row.run); }

// The lines that name the feature as giving no report, and the reason each gives (empty
// when the line gives none).
// Whether a report has a line of the feature's own, headed by its name in words ("Device ACPI
// Calls: no calls ..."): what a feature of traced events reports when none happened.
bool saysNoEvents(const std::string& report, const std::string& feature) {
    std::string heading = "\n" + feature + ":";
    std::replace(heading.begin(), heading.end(), '-', ' ');
    std::string text = report;
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text.find(heading) != std::string::npos;
}

// The first row of a residency table that gives the whole time to Unknown: a table whose
// container measured no time, which its feature must name. Empty when there is none.
std::string unknownOnlyRow(const std::string& report) {
    for (const std::string& line : pwr::test::textLines(report)) {
        const std::vector<std::string> row = pwr::test::cells(line);
        if (row.size() >= 2 && row.front() == "Unknown" && row[1] == "100.00") {
            return line;
        }
    }
    return std::string();
}

std::vector<std::string> reasonLinesNaming(const std::string& console, const std::string& feature) {
    std::vector<std::string> reasons;
    for (const std::string& line : pwr::test::textLines(console)) {
        for (const std::string& mark : {"Cannot collect feature: " + feature, "ERROR: Feature " + feature + " "}) {
            const std::size_t at = line.find(mark);
            if (at == std::string::npos) {
                continue;
            }
            const std::size_t end = at + mark.size();
            if (mark.back() == ' ') {
                const std::size_t colon = line.find(": ", end);
                reasons.push_back(colon == std::string::npos ? "" : line.substr(colon + 2));
            } else if (end == line.size() || line.compare(end, 2, ": ") == 0 || line[end] == ' ') {
                reasons.push_back(end + 2 < line.size() ? line.substr(end + 2) : "");
            } else {
                continue;  // another feature whose name begins with this one's
            }
        }
    }
    return reasons;
}

// A feature the model's platform does not define is refused with the cause the machine shows:
// no PCH for the PCH's features, no hybrid cores for the hybrid feedback; a feature that only
// other processors or telemetry define is not blamed on either.
TEST_F(ShippedModelsRun, AFeatureThePlatformLacksIsRefusedWithItsCause) {
    struct Case {
        const char* model;
        std::vector<std::string> features;
        const char* reason;
    };
    const std::vector<std::string> pch(kPchFeatures.begin(), kPchFeatures.end());
    const Case cases[] = {
        {"tablet", pch, "this platform has no PCH"},
        {"tablet", {"hgs-feedback"}, "this processor has no hybrid cores"},
        {"demo", {"hgs-feedback"}, "this processor has no hybrid cores"},
        {"demo", {"s0i3-sstate", "s0i3-sstate-dbg", "dgfx-pwr"}, "the configuration defines it only for other platforms"},
        {"hybrid", {"s0i3-sstate"}, "the configuration defines it only for other platforms"},
    };
    for (const Case& c : cases) {
        std::string arguments;
        for (const std::string& feature : c.features) {
            arguments += "-f " + feature + " ";
        }
        EXPECT_NE(pavrit(arguments + "-t 1 -o out/lacks", model(c.model)), 0) << c.model << "\n" << console();
        const std::string said = console();
        for (const std::string& feature : c.features) {
            const std::vector<std::string> reasons = reasonLinesNaming(said, feature);
            ASSERT_EQ(reasons.size(), 1u) << c.model << ": " << feature << "\n" << said;
            EXPECT_EQ(reasons.front().rfind(c.reason, 0), 0u) << c.model << ": " << feature << "\n" << said;
        }
    }
}

// The verdict is read from the tables a user reads: a feature reported when a table of it
// holds measured time or a count, a table without measured time says so in the feature's one
// line, and a value read outside a slice is no report of it. Each case is a fault seen on the
// shipped models: a residency table with data judged by a placeholder point, counts of port
// values judged by the one residency beside them, values logged at the collection's ends
// counted in a slice between them, and a feature collected through another's messages left
// unnamed.
TEST_F(ShippedModelsRun, TheVerdictComesFromTheTablesAUserReads) {
    struct Case {
        const char* name;
        const char* model;
        const char* request;
        int seconds;
        // A slice of the result from..to milliseconds after its begin; none when both are 0.
        int sliceFromMs;
        int sliceToMs;
        int status;
        std::vector<std::string> lines;      // each said exactly once
        std::vector<std::string> notSaid;    // none said
        const char* reportHolds;             // the report of the run (or slice) holds it
    };
    const Case cases[] = {
        {"a residency table with data, its polls a second apart around a sleep", "demo-sleep",
         "-f mem-state -n 1000", 4, 0, 0, 0, {}, {"Feature mem-state", "None of the requested"},
         "Memory Controller State Summary: Residency (Percentage and Cycles)"},
        {"port values counted beside a residency whose one interval holds the sleep", "demo-sleep",
         "-f tcss-cfg-status", 3, 0, 0, 0,
         {"ERROR: Feature tcss-cfg-status gave no report of TypeC Subsystem PM Status: every sample collected for "
          "it fell in time not measured (a sleep, or samples left out)."},
         {"None of the requested"}, "TypeC Subsystem Port Mode Type Summary - Sampled: Total Observed"},
        {"a slice inside the sleep, beside values logged at the collection's ends", "demo-sleep",
         "-f dump-msr -f core-temp", 2, 900, 1200, 255,
         {"ERROR: Feature dump-msr gave no report: the result slice holds no reading of it (its values are read at "
          "the collection's begin and end).",
          "ERROR: None of the requested features gave a report (each is named above with its reason)."},
         {"DUMP-MSR_"}, ""},
        {"a feature collected through another's messages, both measuring nothing", "demo-sleep",
         "-f pch-ip-active -f pch-ip-active-all", 2, 0, 0, 255,
         {"ERROR: Feature pch-ip-active gave no report of measured time", "ERROR: Feature pch-ip-active-all gave no "
                                                                         "report of measured time"},
         {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(m_dir + "/out");
        std::filesystem::remove_all(m_dir + "/state");
        const std::string machine = model(c.model);
        int status = pavrit(std::string(c.request) + " -t " + std::to_string(c.seconds) + " -o out/run", machine);
        std::string said = console();
        std::string report = "out/run.csv";
        if (c.sliceFromMs != 0 || c.sliceToMs != 0) {
            pavrit("-i out/run --result-slice-range 1,2 -o out/range", machine);
            uint64_t begin = 0;
            uint64_t end = 0;
            ASSERT_TRUE(pwr::test::sliceRangeFromRefusal(console(), begin, end)) << console();
            // The range is in ticks of the 10 MHz performance counter.
            const uint64_t from = begin + static_cast<uint64_t>(c.sliceFromMs) * 10000;
            const uint64_t to = begin + static_cast<uint64_t>(c.sliceToMs) * 10000;
            status = pavrit("-i out/run --result-slice-range " + std::to_string(from) + "," + std::to_string(to) +
                                " -o out/slice",
                            machine);
            said = console();
            report = "out/slice.csv";
        }
        EXPECT_EQ(status, c.status) << said;
        for (const std::string& line : c.lines) {
            std::size_t times = 0;
            for (const std::string& text : pwr::test::textLines(said)) {
                times += text.rfind(line, 0) == 0 ? 1 : 0;
            }
            EXPECT_EQ(times, 1u) << line << "\n" << said;
        }
        for (const std::string& text : c.notSaid) {
            EXPECT_EQ(said.find(text), std::string::npos) << text << "\n" << said;
        }
        if (*c.reportHolds != 0) {
            EXPECT_NE(file(report).find(c.reportHolds), std::string::npos) << c.reportHolds;
        }
    }
}

// A placeholder is never delivered as a reading: the memory controller's states reach every
// over-time output as the time of each state, as its table sums them, never as one value of
// 0 °C; and every path (-i, a slice, continuous, the library) gives the live run's verdict.
TEST_F(ShippedModelsRun, TheMemoryControllerStatesReachEveryOutputAsTheirTime) {
    const std::string machine = model("demo");
    ASSERT_EQ(pavrit("-f mem-state -t 2 -r json -o out/run", machine), 0) << console();
    const std::string json = file("out/run.pvjson");
    const std::size_t at = json.find("\"Memory Controller State\"");
    ASSERT_NE(at, std::string::npos) << json.substr(0, 2000);
    const std::string metric = json.substr(at, 1200);
    EXPECT_NE(metric.find("\"SAMPLED_RESIDENCY\""), std::string::npos) << metric;
    EXPECT_EQ(metric.find("\"oC\""), std::string::npos) << metric;
    for (const char* state : {"Active", "CKE (Clock Enable) Power Down", "SR (Self Refresh)"}) {
        EXPECT_NE(metric.find(std::string("\"") + state + "\""), std::string::npos) << state << "\n" << metric;
    }
    // The summary keeps the feature's one table.
    EXPECT_EQ(file("out/run.csv").find("Memory Controller State Summary: Residency (Percentage)"), std::string::npos);
    const auto verdicts = takeEveryPath({"-f mem-state -n 1000", {"mem-state"}, 4, ""}, model("demo-sleep"));
    expectPathsAgree(verdicts, "demo-sleep: -f mem-state -n 1000");
    EXPECT_EQ(verdicts.at(pwr::test::ReasonPath::Live).status, 0) << verdicts.at(pwr::test::ReasonPath::Live).console;
}

// A format that cannot carry every value of a point says which container's values it leaves
// out, once: the JSON file's points carry two values, and the hybrid feedback gives each thread
// a performance and an efficiency value per class.
TEST_F(ShippedModelsRun, TheJsonFileSaysWhichValuesItLeavesOut) {
    ASSERT_EQ(pavrit("-f hgs-feedback -r json -t 1 -o out/run", model("hybrid")), 0) << console();
    const std::string note = "Note: The JSON file will not contain every value of '";
    std::size_t said = 0;
    for (const std::string& line : pwr::test::textLines(console())) {
        said += line.rfind(note, 0) == 0 && line.find("a point carries two values (y and y1)") != std::string::npos;
    }
    EXPECT_EQ(said, 1u) << console();
    // A container whose points hold two values at most is not named.
    ASSERT_EQ(pavrit("-f pkg-pwr -r json -t 1 -o out/power", model("hybrid")), 0) << console();
    EXPECT_EQ(console().find(note), std::string::npos) << console();
}

// A container's states are every one its plug-in announced, in their order: the IVR states,
// announced each with its first value, all reach the raw columns.
TEST_F(ShippedModelsRun, AContainerListsEveryStateItsPluginAnnounced) {
    ASSERT_EQ(pavrit("-f pch-ivr-state -r raw -t 1 -o out/run", model("demo")), 0) << console();
    const std::string raw = file("out/run.txt");
    EXPECT_NE(raw.find("  Timestamp,  No IVR (ticks),  IVR1 (ticks),  IVR2 (ticks)\n"), std::string::npos) << raw;
}

class ShippedModelsReasons : public ShippedModelsRun, public ::testing::WithParamInterface<ReasonsRow> {
  protected:
    // Every feature the shipped models offer, together.
    std::set<std::string> everyKnownFeature() {
        std::set<std::string> known;
        for (const Model& m : kModels) {
            const std::set<std::string> offered = help(m.name);
            known.insert(offered.begin(), offered.end());
        }
        return known;
    }
    // The collection, started and killed at 0.7 s after it said it started (a collection refused
    // as a whole ends by itself).
    void killedCollection(const std::string& arguments, const std::string& machine) {
        const std::string command =
            "cd '" + m_dir + "' && (PAVRIT_STATE_DIR='" + m_dir + "/state' PAVRIT_MACHINE='" + machine + "' '" +
            pwr::test::binDir() + "/pavrit' " + arguments +
            " > run.out 2> run.err & pid=$!; i=0; while [ $i -lt 600 ] && kill -0 $pid 2>/dev/null && "
            "! grep -q Started run.out; do sleep 0.05; i=$((i+1)); done; sleep 0.7; kill -KILL $pid 2>/dev/null; "
            "wait $pid)";
        pwr::test::runProgram(command);
    }
    // The slice of the middle half of the result, from the range a refused slice names.
    std::string middleSlice(const std::string& result) {
        pavrit("-i " + result + " --result-slice-range 1,2 -o out/range");
        uint64_t begin = 0;
        uint64_t end = 0;
        if (!pwr::test::sliceRangeFromRefusal(console(), begin, end)) {
            return "";
        }
        const uint64_t quarter = (end - begin) / 4;
        return std::to_string(begin + quarter) + "," + std::to_string(end - quarter);
    }
    // A copy of the result with its info log cut to three quarters.
    std::string cutInfoLog(const std::string& name) {
        const std::string log = m_dir + "/out/" + name + "_infoSession.etl";
        const std::uintmax_t size = std::filesystem::exists(log) ? std::filesystem::file_size(log) : 0;
        return pwr::test::cutResultCopy(m_dir, name, "_infoSession.etl", size * 3 / 4);
    }

    // One request of the row's kind: the oracle on the collection and on its result again.
    void checkRequest(const std::string& feature, const std::string& sibling) {
        const ReasonsRow& row = GetParam();
        const std::string machine = model(row.model);
        std::filesystem::remove_all(m_dir + "/out");
        std::filesystem::remove_all(m_dir + "/cut");
        std::filesystem::remove_all(m_dir + "/state");
        const std::string what = std::string(row.model) + "/" + reasonsRunName(row.run) + ": -f " + feature +
                                 (sibling.empty() ? "" : " -f " + sibling);
        const std::string request = "-f " + feature + (sibling.empty() ? "" : " -f " + sibling);
        std::string result = "out/run";
        int status = 0;
        std::string collected;
        std::string report;
        bool judgedAgain = true;
        switch (row.run) {
            case ReasonsRun::Normal:
            case ReasonsRun::Slice:
            case ReasonsRun::CutInfoLog:
                status = pavrit(request + " -t 2 -o out/run", machine);
                collected = console();
                report = file("out/run.csv");
                break;
            case ReasonsRun::Continuous:
                status = pavrit(request + " --continuous-collection -r json -t 2 -o out/run", machine);
                collected = console();
                judgedAgain = false;  // no result is stored
                break;
            case ReasonsRun::Killed:
                killedCollection(request + " -t 6 -o out/run", machine);
                collected = console();
                break;
            case ReasonsRun::Paths:
                return;  // every path at once (takeEveryPath)
        }
        EXPECT_EQ(collected.find("Unknown feature name"), std::string::npos) << what << "\n" << collected;
        const std::vector<std::string> said = reasonLinesNaming(collected, feature);
        EXPECT_LE(said.size(), 1u) << what << "\n" << collected;
        // Alone, a feature without a line gave its tables, and the status says which. A table
        // whose every moment is Unknown measured nothing: its feature names itself.
        if (sibling.empty() && (row.run == ReasonsRun::Normal || row.run == ReasonsRun::CutInfoLog)) {
            const bool tables = pwr::test::reportTables(report).find("\n=====") != std::string::npos;
            if (said.empty()) {
                EXPECT_TRUE(tables) << what << ": neither tables nor a reason\n" << collected;
                EXPECT_EQ(unknownOnlyRow(report), "") << what << ": a table measured no time, and no line says so\n"
                                                      << collected;
                EXPECT_EQ(status, 0) << what << "\n" << collected;
            } else {
                EXPECT_NE(status, 0) << what << ": nothing reported, yet the run succeeded\n" << collected;
            }
        } else if (sibling.empty() && row.run == ReasonsRun::Continuous) {
            if (said.empty()) {
                EXPECT_TRUE(continuousTables()) << what << ": neither tables nor a reason\n" << collected;
                EXPECT_EQ(status, 0) << what << "\n" << collected;
            } else {
                EXPECT_NE(status, 0) << what << ": nothing reported, yet the run succeeded\n" << collected;
            }
        }
        // A collection refused as a whole leaves no result to process again.
        if (!judgedAgain || !std::filesystem::exists(m_dir + "/" + result + "_infoSession.etl")) {
            return;
        }
        std::string again = "-i " + result + " -o out/again";
        std::string reportAgain = "out/again.csv";
        if (row.run == ReasonsRun::Slice) {
            const std::string slice = middleSlice(result);
            ASSERT_FALSE(slice.empty()) << what << "\n" << console();
            again += " --result-slice-range " + slice;
        } else if (row.run == ReasonsRun::CutInfoLog) {
            again = "-i " + cutInfoLog("run") + " -o cut/again";
            reportAgain = "cut/again.csv";
        }
        const int statusAgain = pavrit(again, machine);
        const std::string processed = console();
        const std::vector<std::string> saidAgain = reasonLinesNaming(processed, feature);
        EXPECT_LE(saidAgain.size(), 1u) << what << " (" << again << ")\n" << processed;
        // The result says again the reason the collection gave.
        if (row.run == ReasonsRun::Normal && !said.empty()) {
            ASSERT_EQ(saidAgain.size(), 1u) << what << " (" << again << ")\n" << collected << "\n----\n" << processed;
            const std::string reason = saidAgain.front();
            const std::string refused = "it could not be collected: ";
            const std::string stored =
                reason.rfind(refused, 0) == 0 ? reason.substr(refused.size(), reason.size() - refused.size() - 1)
                                              : reason;
            EXPECT_NE(collected.find(stored), std::string::npos)
                << what << ": a reason the collection did not give\n" << collected << "\n----\n" << processed;
        }
        // The result processed whole again gives the verdict the collection gave: a line when it
        // gave one, none when it gave none, and the same status.
        if (row.run == ReasonsRun::Normal) {
            EXPECT_EQ(saidAgain.empty(), said.empty())
                << what << " (" << again << ")\n" << collected << "\n----\n" << processed;
            EXPECT_EQ(statusAgain, status) << what << " (" << again << ")\n" << collected << "\n----\n" << processed;
        }
        // A cut that took the system metadata leaves no result to read: the one line that says
        // so, with a failed status, is the reason of every feature it held.
        const bool unreadable = processed.find("holds no system metadata: the result") != std::string::npos;
        if (sibling.empty() && unreadable) {
            EXPECT_NE(statusAgain, 0) << what << " (" << again << "): an unreadable result, yet it succeeded\n"
                                      << processed;
        } else if (sibling.empty() && !saidAgain.empty()) {
            EXPECT_NE(statusAgain, 0) << what << " (" << again << "): nothing reported, yet it succeeded\n"
                                      << processed;
        } else if (sibling.empty()) {
            // Alone and not named, it gave its tables, or its line that none of its events
            // happened (up to the last record read, in a killed result); a whole result (not one
            // killed or cut) is then processed with success.
            const std::string reported = file(reportAgain);
            EXPECT_TRUE(pwr::test::reportTables(reported).find("\n=====") != std::string::npos ||
                        saysNoEvents(reported, feature))
                << what << " (" << again << "): neither tables nor a reason\n" << processed;
            if (row.run == ReasonsRun::Normal || row.run == ReasonsRun::Slice) {
                EXPECT_EQ(statusAgain, 0) << what << " (" << again << ")\n" << processed;
            }
        }
    }
    // Whether a continuous collection's output holds a table: a metric's description beside the
    // system's, in any of its files.
    bool continuousTables() const {
        for (const auto& entry : std::filesystem::directory_iterator(m_dir + "/out")) {
            const std::string text = pwr::test::fileText(entry.path().string());
            for (std::size_t at = text.find("\"FeatureName\":\""); at != std::string::npos;
                 at = text.find("\"FeatureName\":\"", at + 1)) {
                const std::size_t value = at + std::string("\"FeatureName\":\"").size();
                if (value < text.size() && text[value] != '"') {
                    return true;
                }
            }
        }
        return false;
    }
};

TEST_P(ShippedModelsReasons, EachFeatureHasItsTablesOrOneReason) {
    const ReasonsRow& row = GetParam();
    std::set<std::string> features(row.features.begin(), row.features.end());
    if (features.empty()) {
        features = everyKnownFeature();
    }
    // Values in the log, no report; enable-pvtrace and connected-standby change the machine's drivers.
    for (const char* apart : {"dump-msr", "enable-pvtrace"}) {
        features.erase(apart);
    }
    ASSERT_FALSE(features.empty());
    for (const std::string& feature : features) {
        SCOPED_TRACE(feature);
        if (row.run == ReasonsRun::Paths) {
            // The feature alone on every path, each held to the live run's lines and status.
            expectPathsAgree(takeEveryPath({"-f " + feature, {feature}, 2, ""}, model(row.model)),
                             std::string(row.model) + ": -f " + feature);
            continue;
        }
        checkRequest(feature, "");
        checkRequest(feature, feature == "core-temp" ? "pkg-pwr" : "core-temp");
    }
}

std::vector<ReasonsRow> everyReasonsRow() {
    std::vector<ReasonsRow> rows;
    for (const Model& m : kModels) {
        for (const ReasonsRun run : {ReasonsRun::Normal, ReasonsRun::Continuous, ReasonsRun::Slice,
                                     ReasonsRun::CutInfoLog, ReasonsRun::Killed, ReasonsRun::Paths}) {
            rows.push_back({m.name, run, {}});
        }
    }
    return rows;
}

std::string reasonsRowName(const ::testing::TestParamInfo<ReasonsRow>& info) {
    std::string name = std::string(info.param.model) + "_" + reasonsRunName(info.param.run);
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

INSTANTIATE_TEST_SUITE_P(Reasons, ShippedModelsReasons, ::testing::ValuesIn(everyReasonsRow()), reasonsRowName);

// The rows of the regular suite: a PCH feature on the machine without a PCH, a register
// refusal at set-up, a feature whose tables need no sample, hybrid feedback without hybrid
// cores, a feature that tells an absence of traced events in a killed run and in a continuous
// one (which keeps no trace session), and those below.
const ReasonsRow kFastReasonsRows[] = {
    {"tablet", ReasonsRun::Normal, {"pcie-lpm"}},
    {"demo", ReasonsRun::Normal, {"hgs-feedback", "edram-state", "pwr-limits"}},
    {"demo", ReasonsRun::Killed, {"pwr-limits", "device-acpi-calls"}},
    {"demo", ReasonsRun::Continuous, {"pkg-pwr", "device-acpi-calls"}},
    {"hybrid", ReasonsRun::CutInfoLog, {"pch-ps-on"}},
    // A feature a continuous collection refuses, with a hidden one collected under its name, a
    // feature whose table needs what a slice leaves out, and one whose only tables in a slice
    // between its readings are set-up values (no measurement: the slice fails).
    {"tablet", ReasonsRun::Continuous, {"hw-cpu-cstate"}},
    {"demo", ReasonsRun::Slice, {"acpi-dstate", "tcss-cfg-status"}},
    // A feature read at the begin and end only, its one interval holding the sleep: it measured
    // no time, and says so at the collection and again at -i.
    {"demo-sleep", ReasonsRun::Normal, {"pch-slps0"}},
    // Every path of a feature the platform refuses as a whole (the library processed the
    // result its refused collection never wrote), of one collected through another feature's
    // configuration whose one interval holds the sleep (the live run called its table of nothing
    // but Unknown a report), and of one whose readings at the begin (the values in force there)
    // are all it has beside that interval.
    {"tablet", ReasonsRun::Paths, {"pcie-lpm"}},
    {"demo-sleep", ReasonsRun::Paths, {"pch-ip-active-all", "tcss-cfg-status"}},
};

INSTANTIATE_TEST_SUITE_P(FastReasons, ShippedModelsReasons, ::testing::ValuesIn(kFastReasonsRows), reasonsRowName);

// The features that share one hardware block, requested together: each one the block refuses
// gives the block's conflict as its own reason, at the run and again at -i, however many it
// refuses; a feature the model refuses for a reason of its own (no EDRAM, no PCH) keeps that.
class ShippedModelsConflict : public ShippedModelsReasons {};

constexpr const char* kConflict =
    "Unable to collect vr-pwr-state, edram-state, comp-max-temp, or cpu-pkgc-dbg together due to HW limitation.";

TEST_P(ShippedModelsConflict, EachFeatureTheConflictRefusesGivesTheConflict) {
    const ReasonsRow& row = GetParam();
    const std::set<std::string> offered = help(row.model);
    std::vector<std::string> features;
    std::string request;
    for (const char* feature : {"comp-max-temp", "cpu-pkgc-dbg", "edram-state", "vr-pwr-state"}) {
        if (offered.count(feature) != 0) {
            features.emplace_back(feature);
            request += std::string("-f ") + feature + " ";
        }
    }
    ASSERT_GE(features.size(), 2u) << row.model;
    // Every shipped model lacks EDRAM, which edram-state's set-up finds before any conflict.
    const std::map<std::string, std::string> ownReasons = {{"edram-state", "EDRAM is not present on this system"}};
    const std::string machine = model(row.model);
    pavrit(request + "-t 2 -o out/run", machine);
    const std::string collected = console();
    EXPECT_EQ(collected.find("Unknown feature name"), std::string::npos) << collected;
    pavrit("-i out/run -o out/again", machine);
    const std::string processed = console();
    int conflicting = 0;
    for (const std::string& feature : features) {
        if (feature == "cpu-pkgc-dbg") {
            continue;  // the other block's feature is collected
        }
        const auto own = ownReasons.find(feature);
        const std::string reason = own != ownReasons.end() ? own->second : kConflict;
        conflicting += own == ownReasons.end() ? 1 : 0;
        const std::vector<std::string> said = reasonLinesNaming(collected, feature);
        ASSERT_EQ(said.size(), 1u) << row.model << ": " << feature << "\n" << collected;
        if (own == ownReasons.end()) {
            EXPECT_EQ(said.front(), reason) << row.model << ": " << feature << "\n" << collected;
        }
        const std::vector<std::string> again = reasonLinesNaming(processed, feature);
        ASSERT_EQ(again.size(), 1u) << row.model << ": " << feature << "\n" << processed;
        EXPECT_EQ(again.front().rfind("it could not be collected: " + reason, 0), 0u)
            << row.model << ": " << feature << "\n" << processed;
    }
    EXPECT_GE(conflicting, 1) << row.model;
    // The conflict itself is said once however many features it refuses.
    std::size_t alone = 0;
    for (const std::string& line : pwr::test::textLines(collected)) {
        alone += line == kConflict ? 1 : 0;
    }
    EXPECT_EQ(alone, 1u) << row.model << "\n" << collected;
}

std::vector<ReasonsRow> everyConflictRow() {
    std::vector<ReasonsRow> rows;
    for (const Model& m : kModels) {
        rows.push_back({m.name, ReasonsRun::Normal, {}});
    }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Reasons, ShippedModelsConflict, ::testing::ValuesIn(everyConflictRow()), reasonsRowName);
const ReasonsRow kFastConflictRows[] = {{"demo", ReasonsRun::Normal, {}}};
INSTANTIATE_TEST_SUITE_P(FastReasons, ShippedModelsConflict, ::testing::ValuesIn(kFastConflictRows), reasonsRowName);

}  // namespace
