// Sleeps and resumes through whole collections, held to a control run. Each row is a shipped
// machine model with sleeps at one moment of the run: at its very start, within the first poll
// interval, in the middle, twice, and one still open at the stop (the shipped demo-sleep holds
// its own sleep in the middle). Every feature the model offers is collected in one run (-t 3),
// and the connected-standby analysis with the ACPI calls in a second (-z -t 4) where the model
// offers it. The control is the same model without the sleeps, collected the same way; the
// oracle (sleep_table_oracle.h) holds every table of the row's reports to the control's, by what
// each column measures, and names model, moment, table, row, column, both values and the
// tolerance of every number it does not allow.
//
// The simulated machine never writes a one-off event of its OS activity that falls into a sleep
// (a device state, a timer request, an ACPI call): a row whose sleeps swallow some is held to a
// control that lacks them too, so that what the OS did not do is not held against the program.
// The derived rows' sleeps take whole seconds, so that a share sampled from a pattern that
// repeats each second keeps its value over the measured time; the shipped demo-sleep sleeps half
// a second, and there such shares are only held to what the sleep may take from them. Numbers
// the oracle holds only loosely are listed in one "[ generous ]" line per run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/sleep_table_oracle.h"
#include "support/test_support.h"

namespace {

namespace oracle = pwr::test::sleep_table;
using pwr::test::fileText;

constexpr double kIntervalMs = 100;  // the poll interval (-n 100 by default)
// Every timed pattern of the shipped models that a sampled share is taken from (panel
// self-refresh, backlight, refresh rate, Type-C power states, the card's C-states) repeats
// each second: sleeps that take whole seconds leave those shares as they are.
constexpr int64_t kPatternUs = 1000000;

struct Sleep {
    int64_t atUs;
    int64_t durationUs;
};

struct Row {
    std::string model;  // under sim/machines, without ".json"
    std::string moment;
    std::vector<Sleep> sleeps;  // added to the model; none for a model that holds its own
};

std::string rowName(const Row& row) {
    std::string name = row.model + "_" + row.moment;
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

void PrintTo(const Row& row, std::ostream* out) {
    *out << rowName(row);
}

// The moments of the table, in microseconds of the OS activity. The sleeps take whole seconds
// (two half seconds a second and a half apart take every phase of a second once).
const std::map<std::string, std::vector<Sleep>>& moments() {
    static const std::map<std::string, std::vector<Sleep>> table = {
        {"at_start", {{0, 1000000}}},                           // the run's first second
        {"first_interval", {{30000, 1000000}}},                 // from within the first poll
        {"mid_run", {{1600000, 1000000}}},                      // with measured time on both sides
        {"two_sleeps", {{400000, 500000}, {1900000, 500000}}},  // twice
        {"open_at_stop", {{2000000, 5000000}}},                 // still asleep at the stop (-t 3)
    };
    return table;
}

Row derivedRow(const std::string& model, const std::string& moment) {
    return {model, moment, moments().at(moment)};
}

// Features a model offers that its usage text does not list.
std::vector<std::string> hiddenFeatures(const std::string& model) {
    if (model == "dgfx") {
        return {"dgfx-pkg-cstate-status", "dgfx-cstate-status"};
    }
    return {};
}

std::string machinesDir() {
    return pwr::test::sourceDir() + "/sim/machines";
}

// A model with its base and patch applied, as the simulated machine reads it.
nlohmann::json resolvedModel(const std::filesystem::path& path) {
    nlohmann::json model;
    std::ifstream(path) >> model;
    if (!model.contains("base")) {
        return model;
    }
    std::filesystem::path base = model["base"].get<std::string>();
    nlohmann::json resolved = resolvedModel(base.is_absolute() ? base : path.parent_path() / base);
    return model.contains("patch") ? resolved.patch(model["patch"]) : resolved;
}

const nlohmann::json& activityList(const nlohmann::json& model, const char* name) {
    static const nlohmann::json none = nlohmann::json::array();
    const auto activity = model.find("osActivity");
    if (activity == model.end() || !activity->contains(name)) {
        return none;
    }
    return (*activity)[name];
}

// The features a console names after a text ("Cannot collect feature: x"), on lines that also
// hold `also` ("Feature x gave no report").
std::set<std::string> featuresNamed(const std::string& console, const std::string& key,
                                    const std::string& also) {
    std::set<std::string> names;
    std::stringstream stream(console);
    for (std::string line; std::getline(stream, line);) {
        const std::size_t at = line.find(key);
        if (at == std::string::npos || line.find(also) == std::string::npos) {
            continue;
        }
        const std::string name = line.substr(at + key.size());
        names.insert(name.substr(0, name.find_first_of(" ,.:\r")));
    }
    return names;
}

std::set<std::string> uncollectable(const std::string& console) {
    return featuresNamed(console, "Cannot collect feature: ", "");
}

// The features a run names as giving nothing.
std::set<std::string> silentFeatures(const std::string& console) {
    std::set<std::string> silent = uncollectable(console);
    for (const std::string& name : featuresNamed(console, "Feature ", "gave no report")) {
        silent.insert(name);
    }
    return silent;
}

// What one run of pavrit left.
struct ProgramOutput {
    int status = -1;
    std::string report;
    std::string console;  // standard error
};

// The two runs of a machine: every polled and traced feature, and the standby analysis.
struct Runs {
    ProgramOutput polled;
    ProgramOutput standby;
    bool hasStandby = false;
};

// What pavrit offers under a model: the features of its usage text (with the hidden ones the
// model has), and the options that set a feature's own interval, given the poll interval so
// that every feature polls alike.
struct Offer {
    std::string polledArguments;
    std::string standbyArguments;  // empty when the model has no connected standby
    std::string help;
};

class SleepTableTest : public ::testing::TestWithParam<Row> {
  protected:
    static void SetUpTestSuite() { s_dir = new std::string(pwr::test::makeTempDir("sleep-table")); }
    static void TearDownTestSuite() {
        std::filesystem::remove_all(*s_dir);
        delete s_dir;
        s_offers.clear();
        s_controls.clear();
    }

    static ProgramOutput run(const std::string& dir, const std::string& arguments, const std::string& model,
                             const std::string& output) {
        std::filesystem::create_directories(dir);
        const std::string command = "cd '" + dir + "' && PAVRIT_STATE_DIR='" + dir +
                                    "/state' PAVRIT_MACHINE='" + model + "' '" + pwr::test::binDir() +
                                    "/pavrit' " + arguments + " > run.out 2> run.err";
        ProgramOutput result;
        result.status = pwr::test::runProgram(command).exitCode;
        result.report = output.empty() ? fileText(dir + "/run.out") : fileText(dir + "/" + output + ".csv");
        result.console = fileText(dir + "/run.err");
        return result;
    }

    static const Offer& offerOf(const std::string& model) {
        const auto known = s_offers.find(model);
        if (known != s_offers.end()) {
            return known->second;
        }
        Offer offer;
        offer.help = run(*s_dir + "/help-" + model, "-h", machinesDir() + "/" + model + ".json", "").report;
        std::set<std::string> features;
        std::string options;
        std::stringstream help(offer.help);
        bool listed = false;
        for (std::string line; std::getline(help, line);) {
            if (line.find("Individual Features:") != std::string::npos) {
                listed = true;
                continue;
            }
            if (!listed) {
                continue;
            }
            if (line.rfind("\t\t", 0) != 0) {
                break;
            }
            const std::size_t option = line.find("--option ");
            if (option != std::string::npos) {
                const std::string setting = line.substr(option + 9, line.find(';', option) - option - 9);
                const std::size_t equals = setting.find("=<interval>");
                if (equals != std::string::npos) {
                    options += " --option " + setting.substr(0, equals) + "=" +
                               std::to_string(static_cast<int>(kIntervalMs));
                }
                continue;
            }
            if (line.size() > 2 && line[2] != ' ') {
                std::stringstream entry(line);
                std::string name;
                entry >> name;
                features.insert(name);
            }
        }
        for (const std::string& name : hiddenFeatures(model)) {
            features.insert(name);
        }
        const bool standby = features.erase("connected-standby") != 0;
        // Some features cannot be collected together (one hardware block serves them): which
        // of them a run keeps may differ between runs, so a short run finds them once and
        // every run of the model asks for the rest alone.
        std::string all;
        for (const std::string& name : features) {
            all += " -f " + name;
        }
        const ProgramOutput probe = run(*s_dir + "/probe-" + model, all + options + " -t 1 -o probe",
                                        machinesDir() + "/" + model + ".json", "");
        for (const std::string& name : uncollectable(probe.console)) {
            features.erase(name);
        }
        for (const std::string& name : features) {
            offer.polledArguments += " -f " + name;
        }
        offer.polledArguments += options;
        if (standby) {
            offer.standbyArguments = "-f connected-standby";
            offer.standbyArguments += features.count("device-acpi-calls") != 0 ? " -f device-acpi-calls" : "";
        }
        return s_offers.emplace(model, offer).first->second;
    }

    static Runs collect(const std::string& dir, const std::string& modelFile, const Offer& offer) {
        Runs runs;
        runs.polled = run(dir + "/polled", offer.polledArguments + " -t 3 -o polled", modelFile, "polled");
        runs.hasStandby = !offer.standbyArguments.empty();
        if (runs.hasStandby) {
            runs.standby =
                run(dir + "/standby", offer.standbyArguments + " -z -t 4 -o standby", modelFile, "standby");
        }
        return runs;
    }

    // The row's model file: the shipped model with the row's sleeps added.
    static std::string rowModel(const Row& row) {
        const std::string shipped = machinesDir() + "/" + row.model + ".json";
        if (row.sleeps.empty()) {
            return shipped;
        }
        nlohmann::json sleeps = nlohmann::json::array();
        for (const Sleep& sleep : row.sleeps) {
            sleeps.push_back({{"atUs", sleep.atUs}, {"durationUs", sleep.durationUs}, {"state", 4}});
        }
        const nlohmann::json variant = {
            {"base", shipped},
            {"name", rowName(row)},
            {"patch",
             nlohmann::json::array({{{"op", "add"}, {"path", "/osActivity/sleeps"}, {"value", sleeps}}})}};
        const std::string path = *s_dir + "/" + rowName(row) + ".json";
        std::ofstream(path) << variant.dump(2);
        return path;
    }

    // The control's model file: the shipped model without sleeps and without the one-off
    // events the row's sleeps swallow.
    static std::string controlModel(const Row& row, const nlohmann::json& sleepingModel) {
        const std::string shipped = machinesDir() + "/" + row.model + ".json";
        const nlohmann::json base = resolvedModel(shipped);
        nlohmann::json patch = nlohmann::json::array();
        std::string name = row.model + "-control";
        if (!activityList(base, "sleeps").empty()) {
            patch.push_back({{"op", "remove"}, {"path", "/osActivity/sleeps"}});
        }
        const nlohmann::json& events = activityList(sleepingModel, "providerEvents");
        const nlohmann::json& sleeps = activityList(sleepingModel, "sleeps");
        for (std::size_t i = events.size(); i-- > 0;) {
            if (events[i].value("periodUs", 0) != 0) {
                continue;
            }
            const int64_t at = events[i].value("atUs", int64_t{0});
            const bool swallowed =
                std::any_of(sleeps.begin(), sleeps.end(), [&](const nlohmann::json& sleep) {
                    return at >= sleep["atUs"].get<int64_t>() &&
                           at < sleep["atUs"].get<int64_t>() + sleep["durationUs"].get<int64_t>();
                });
            if (swallowed) {
                patch.push_back(
                    {{"op", "remove"}, {"path", "/osActivity/providerEvents/" + std::to_string(i)}});
                name += "-" + std::to_string(i);
            }
        }
        if (patch.empty()) {
            return shipped;
        }
        const nlohmann::json variant = {{"base", shipped}, {"name", name}, {"patch", patch}};
        const std::string path = *s_dir + "/" + name + ".json";
        std::ofstream(path) << variant.dump(2);
        return path;
    }

    static const Runs& controlRuns(const std::string& modelFile, const Offer& offer) {
        const auto known = s_controls.find(modelFile);
        if (known != s_controls.end()) {
            return known->second;
        }
        const std::string dir = *s_dir + "/" + std::filesystem::path(modelFile).stem().string();
        return s_controls.emplace(modelFile, collect(dir, modelFile, offer)).first->second;
    }

    static std::string* s_dir;
    static std::map<std::string, Offer> s_offers;
    static std::map<std::string, Runs> s_controls;
};

std::string* SleepTableTest::s_dir = nullptr;
std::map<std::string, Offer> SleepTableTest::s_offers;
std::map<std::string, Runs> SleepTableTest::s_controls;

// What the sleeps of a model take from a run of the given length.
oracle::SleepShare sleepShareOf(const nlohmann::json& model, double runMs, double controlMs) {
    oracle::SleepShare share;
    share.intervalMs = kIntervalMs;
    share.runMs = runMs;
    share.controlMs = controlMs;
    std::vector<int> phases(static_cast<std::size_t>(kPatternUs / 1000), 0);
    for (const nlohmann::json& sleep : activityList(model, "sleeps")) {
        const double at = sleep["atUs"].get<double>() / 1000;
        const double end = std::min(runMs, at + sleep["durationUs"].get<double>() / 1000);
        if (at >= runMs) {
            continue;
        }
        share.sleepMs += end - at;
        ++share.sleeps;
        share.sleepState = "S" + std::to_string(sleep.value("state", 4) - 1);
        for (int64_t ms = static_cast<int64_t>(at); ms < static_cast<int64_t>(end); ++ms) {
            ++phases[static_cast<std::size_t>(ms % static_cast<int64_t>(phases.size()))];
        }
    }
    // Whole periods: every phase of the pattern taken as often, but for less than an interval
    // of them (a sleep open at the stop ends where the run does).
    std::map<int, int> counts;
    for (int count : phases) {
        ++counts[count];
    }
    int most = 0;
    for (const auto& entry : counts) {
        most = std::max(most, entry.second);
    }
    share.wholePeriods = static_cast<double>(phases.size() - static_cast<std::size_t>(most)) <= kIntervalMs;
    return share;
}

// The ERROR lines of a console, each number in them as "#" (a dumped register differs each run).
std::set<std::string> errorLines(const std::string& console) {
    std::set<std::string> lines;
    std::stringstream stream(console);
    for (std::string line; std::getline(stream, line);) {
        if (line.find("ERROR") == std::string::npos) {
            continue;
        }
        std::string shape;
        for (char c : line) {
            const bool digit = c >= '0' && c <= '9';
            if (!digit) {
                shape += c;
            } else if (shape.empty() || shape.back() != '#') {
                shape += '#';
            }
        }
        lines.insert(shape);
    }
    return lines;
}

std::string sleepsText(const nlohmann::json& model) {
    std::string text;
    for (const nlohmann::json& sleep : activityList(model, "sleeps")) {
        text += (text.empty() ? "" : ", ") + std::to_string(sleep["durationUs"].get<int64_t>() / 1000) +
                " ms at " + std::to_string(sleep["atUs"].get<int64_t>() / 1000) + " ms";
    }
    return text;
}

// Holds one run of the row to the control's run of the same features.
void expectLikeControl(const std::string& what, const ProgramOutput& sleepRun, const ProgramOutput& control,
                       const nlohmann::json& model) {
    ASSERT_EQ(control.status, 0) << what << ": the control run failed\n" << control.console;
    EXPECT_EQ(sleepRun.status, 0) << what << "\n" << sleepRun.console;
    EXPECT_EQ(silentFeatures(sleepRun.console), silentFeatures(control.console)) << what << "\n"
                                                                                 << sleepRun.console;
    std::string newErrors;
    const std::set<std::string> controlErrors = errorLines(control.console);
    for (const std::string& line : errorLines(sleepRun.console)) {
        newErrors += controlErrors.count(line) == 0 ? line + "\n" : "";
    }
    EXPECT_EQ(newErrors, "") << what << ": ERROR lines the control does not write";

    const double runMs = oracle::collectionMsOf(sleepRun.report);
    const double controlMs = oracle::collectionMsOf(control.report);
    ASSERT_GT(runMs, 0) << what << ": no collection duration\n" << sleepRun.report;
    ASSERT_GT(controlMs, 0) << what << ": no collection duration in the control\n" << control.report;
    const oracle::SleepShare share = sleepShareOf(model, runMs, controlMs);
    const oracle::Comparison comparison = oracle::compareReports(control.report, sleepRun.report, share);
    std::string faults;
    for (const oracle::Fault& fault : comparison.faults) {
        faults += "  table \"" + fault.table + "\", row \"" + fault.row + "\", column \"" + fault.column +
                  "\": sleep run " + fault.sleepRun + ", control " + fault.control +
                  (fault.tolerance.empty() ? "" : ", allowed " + fault.tolerance) + "\n";
    }
    EXPECT_TRUE(comparison.faults.empty())
        << what << " (sleeps: " << sleepsText(model) << "; " << static_cast<int64_t>(share.sleepMs)
        << " ms of " << static_cast<int64_t>(runMs) << " ms): " << comparison.faults.size()
        << " numbers the control does not allow\n"
        << faults;
    int generous = 0;
    std::string tables;
    for (const auto& [table, count] : comparison.generous) {
        generous += count;
        tables += (tables.empty() ? "" : "; ") + table;
    }
    if (generous > 0) {
        std::cout << "[ generous ] " << what << ": " << generous << " numbers in "
                  << comparison.generous.size()
                  << " tables held loosely (shares of OS events or of a sleep that is no whole period, "
                     "averages without a range, entities not measured at all): "
                  << tables << std::endl;
    }
}

TEST_P(SleepTableTest, EveryTableKeepsTheControlsNumbers) {
    const Row& row = GetParam();
    const Offer& offer = offerOf(row.model);
    ASSERT_NE(offer.polledArguments.find("-f "), std::string::npos)
        << "no features under " << row.model << "\n"
        << offer.help;
    const std::string modelFile = rowModel(row);
    const nlohmann::json model = resolvedModel(modelFile);
    ASSERT_FALSE(activityList(model, "sleeps").empty()) << modelFile;
    const Runs& control = controlRuns(controlModel(row, model), offer);
    const Runs runs = collect(*s_dir + "/" + rowName(row), modelFile, offer);

    const std::string what = row.model + ".json, " + row.moment;
    expectLikeControl(what + ", polled run", runs.polled, control.polled, model);
    if (runs.hasStandby) {
        expectLikeControl(what + ", standby run", runs.standby, control.standby, model);
    }
}

std::string testName(const ::testing::TestParamInfo<Row>& info) {
    return rowName(info.param);
}

std::vector<Row> quickRows() {
    return {{"demo-sleep", "mid_run", {}},
            derivedRow("demo", "first_interval"),
            derivedRow("dgfx", "mid_run"),
            derivedRow("hybrid", "mid_run"),
            derivedRow("tablet", "mid_run")};
}

std::vector<Row> longRows() {
    std::vector<Row> rows;
    for (const char* model : {"demo", "dgfx", "hybrid", "tablet"}) {
        for (const auto& [moment, sleeps] : moments()) {
            const Row row{model, moment, sleeps};
            const std::vector<Row> quick = quickRows();
            const bool isQuick = std::any_of(
                quick.begin(), quick.end(), [&](const Row& other) { return rowName(other) == rowName(row); });
            if (!isQuick) {
                rows.push_back(row);
            }
        }
    }
    return rows;
}

// One row per model with a sleep in the middle, and the demo's sleep within the first poll:
// with every test run.
INSTANTIATE_TEST_SUITE_P(Quick, SleepTableTest, ::testing::ValuesIn(quickRows()), testName);

// The rest of the table (`make test-long`, which runs the quick rows too).
INSTANTIATE_TEST_SUITE_P(Long, SleepTableTest, ::testing::ValuesIn(longRows()), testName);

}  // namespace
