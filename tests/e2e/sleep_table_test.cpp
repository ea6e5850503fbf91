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
//
// The table has a second dimension, the paths a row's data takes (SleepTablePaths): the live
// run (above), -i of its result and -i of its --convert-to-pv2 file (the live run's tables,
// cell for cell), three slices of its result (one starting in the first sleep, one wholly
// inside it, one across it: each entity's Unknown is the sleep's part in the slice, its other
// shares the live run's over the measured time), a collection of the same features killed at a
// given instant and read with -i (every table of the live run, the sleeps it reached, and no
// more than the last second lost), and a continuous collection (no entity of time gives the
// sleeps to a state). On every path the sleeps cost every polled entity of a report (of a
// continuous run's points) the same time, within half a poll (sleep_table_oracle.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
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
#include "e2e/sleeping_model.h"
#include "support/sample_times.h"
#include "support/test_support.h"

namespace {

namespace oracle = pwr::test::sleep_table;
using pwr::test::featuresNamed;
using pwr::test::fileText;

constexpr double kIntervalMs = 100;  // the poll interval (-n 100 by default)
// Every timed pattern of the shipped models that a sampled share is taken from (panel
// self-refresh, backlight, refresh rate, Type-C power states, the card's C-states) repeats
// each second: sleeps that take whole seconds leave those shares as they are.
constexpr int64_t kPatternUs = 1000000;

using Sleep = pwr::test::ModelSleep;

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

// The paths a row's data takes (the live run is the table's first dimension).
enum class Path { input, converted, sliceFromSleep, sliceInSleep, sliceAcross, kill, continuous };

const std::vector<Path>& everyPath() {
    static const std::vector<Path> paths = {Path::input,       Path::converted,   Path::sliceFromSleep,
                                            Path::sliceInSleep, Path::sliceAcross, Path::kill,
                                            Path::continuous};
    return paths;
}

std::string pathName(Path path) {
    switch (path) {
        case Path::input:
            return "input";
        case Path::converted:
            return "converted";
        case Path::sliceFromSleep:
            return "slice_from_sleep";
        case Path::sliceInSleep:
            return "slice_in_sleep";
        case Path::sliceAcross:
            return "slice_across";
        case Path::kill:
            return "kill";
        case Path::continuous:
            return "continuous";
    }
    return "?";
}

struct Cell {
    Row row;
    Path path;
};

std::string cellName(const Cell& cell) {
    return rowName(cell.row) + "_" + pathName(cell.path);
}

void PrintTo(const Cell& cell, std::ostream* out) {
    *out << cellName(cell);
}

// A killed collection is killed this long after it says it started, past the first second (a
// kill costs at most the last second): before a sleep in the middle of the run (its events are
// not read yet), or as long after a sleep that begins earlier.
constexpr double kKillMs = 1300;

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

std::set<std::string> uncollectable(const std::string& console) {
    return featuresNamed(console, "Cannot collect feature: ", "");
}

// The tables each feature says it left out because every sample collected for them fell in
// time not measured ("ERROR: Feature X gave no report of A, B: every sample ...").
std::map<std::string, std::set<std::string>> tablesSaidUnmeasured(const std::string& console) {
    static const std::string kKey = "Feature ";
    static const std::string kOf = " gave no report of ";
    static const std::string kWhy = ": every sample collected for";
    std::map<std::string, std::set<std::string>> said;
    std::stringstream stream(console);
    for (std::string line; std::getline(stream, line);) {
        const std::size_t at = line.find(kKey);
        const std::size_t of = line.find(kOf);
        const std::size_t why = line.find(kWhy);
        if (at == std::string::npos || of == std::string::npos || why == std::string::npos || of < at || why < of) {
            continue;
        }
        std::set<std::string>& tables = said[line.substr(at + kKey.size(), of - at - kKey.size())];
        std::stringstream list(line.substr(of + kOf.size(), why - of - kOf.size()));
        for (std::string table; std::getline(list, table, ',');) {
            tables.insert(table.substr(table.find_first_not_of(' ')));
        }
    }
    return said;
}

// Takes out of the faults the tables of the containers a run's line said measured nothing.
void dropTablesSaidUnmeasured(oracle::Comparison& comparison,
                              const std::map<std::string, std::set<std::string>>& unmeasured) {
    std::erase_if(comparison.faults, [&](const oracle::Fault& fault) {
        return fault.sleepRun == "no such table" &&
               std::any_of(unmeasured.begin(), unmeasured.end(), [&](const auto& entry) {
                   return std::any_of(entry.second.begin(), entry.second.end(), [&](const std::string& table) {
                       return fault.table.rfind(table + " Summary", 0) == 0;
                   });
               });
    });
}

// Whether a sleep of the model begins at the collection's start.
bool sleepsFromTheStart(const nlohmann::json& model) {
    const nlohmann::json& sleeps = activityList(model, "sleeps");
    return std::any_of(sleeps.begin(), sleeps.end(), [](const nlohmann::json& sleep) {
        return sleep["atUs"].get<double>() <= 0;
    });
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
    std::string options;  // the options that set each feature's interval
    std::string standbyArguments;  // empty when the model has no connected standby
    std::string help;
};

class SleepTableBase : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (s_dir == nullptr) {
            s_dir = new std::string(pwr::test::makeTempDir("sleep-table"));
        }
    }

  public:
    // At the end of the program: the runs are shared by both suites.
    static void removeRuns() {
        if (s_dir != nullptr) {
            std::filesystem::remove_all(*s_dir);
            delete s_dir;
            s_dir = nullptr;
        }
        s_offers.clear();
        s_controls.clear();
        s_live.clear();
        s_featureTables.clear();
    }

  protected:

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
        std::vector<std::string> settings;
        std::set<std::string> features = oracle::helpFeatures(offer.help, &settings);
        std::string options;
        for (const std::string& setting : settings) {
            options += " --option " + setting + "=" + std::to_string(static_cast<int>(kIntervalMs));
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
        offer.options = options;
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
        return pwr::test::sleepingModel(row.model, rowName(row), row.sleeps, *s_dir);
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

    // The row's live runs, collected once for every path of the row. The polled run's result
    // is "polled" in the directory liveDir gives.
    static const Runs& liveRuns(const Row& row, const std::string& modelFile, const Offer& offer) {
        const auto known = s_live.find(rowName(row));
        if (known != s_live.end()) {
            return known->second;
        }
        return s_live.emplace(rowName(row), collect(liveDir(row), modelFile, offer)).first->second;
    }
    static std::string liveDir(const Row& row) { return *s_dir + "/" + rowName(row); }

    // The tables a feature gives collected alone on a model (once per model and feature), by
    // title without a second table's number.
    static const std::set<std::string>& tablesOfFeature(const std::string& modelFile, const Offer& offer,
                                                        const std::string& feature) {
        const std::string key = modelFile + "|" + feature;
        const auto known = s_featureTables.find(key);
        if (known != s_featureTables.end()) {
            return known->second;
        }
        const std::string dir =
            *s_dir + "/alone-" + std::filesystem::path(modelFile).stem().string() + "-" + feature;
        const ProgramOutput alone = run(dir, "-f " + feature + offer.options + " -t 2 -o alone", modelFile, "alone");
        std::set<std::string> titles;
        for (const oracle::ReportTable& table : oracle::reportTablesOf(alone.report)) {
            titles.insert(oracle::untold(table.title));
        }
        return s_featureTables.emplace(key, titles).first->second;
    }

    static std::string* s_dir;
    static std::map<std::string, Offer> s_offers;
    static std::map<std::string, Runs> s_controls;
    static std::map<std::string, Runs> s_live;
    static std::map<std::string, std::set<std::string>> s_featureTables;
};

std::string* SleepTableBase::s_dir = nullptr;
std::map<std::string, Offer> SleepTableBase::s_offers;
std::map<std::string, Runs> SleepTableBase::s_controls;
std::map<std::string, Runs> SleepTableBase::s_live;
std::map<std::string, std::set<std::string>> SleepTableBase::s_featureTables;

class RemoveRuns : public ::testing::Environment {
  public:
    void TearDown() override { SleepTableBase::removeRuns(); }
};
::testing::Environment* const kRemoveRuns = ::testing::AddGlobalTestEnvironment(new RemoveRuns);

class SleepTableTest : public SleepTableBase, public ::testing::WithParamInterface<Row> {};
class SleepTablePaths : public SleepTableBase, public ::testing::WithParamInterface<Cell> {};

// What the sleeps of a model take from a run of the given length.
// Spans of time, in ms: [begin, end).
using Spans = std::vector<std::pair<double, double>>;

// Whether spans take whole periods of the machine's timed patterns: every phase of a period as
// often, but for less than an interval of them.
bool wholePeriods(const Spans& spans) {
    std::vector<int> phases(static_cast<std::size_t>(kPatternUs / 1000), 0);
    for (const auto& [begin, end] : spans) {
        for (int64_t ms = static_cast<int64_t>(begin); ms < static_cast<int64_t>(end); ++ms) {
            ++phases[static_cast<std::size_t>(ms % static_cast<int64_t>(phases.size()))];
        }
    }
    std::map<int, int> counts;
    for (int count : phases) {
        ++counts[count];
    }
    int most = 0;
    for (const auto& entry : counts) {
        most = std::max(most, entry.second);
    }
    return static_cast<double>(phases.size() - static_cast<std::size_t>(most)) <= kIntervalMs;
}

oracle::SleepShare sleepShareOf(const nlohmann::json& model, double runMs, double controlMs) {
    oracle::SleepShare share;
    share.intervalMs = kIntervalMs;
    share.patternMs = kPatternUs / 1000.0;
    share.runMs = runMs;
    share.controlMs = controlMs;
    Spans sleeps;
    for (const nlohmann::json& sleep : activityList(model, "sleeps")) {
        const double at = sleep["atUs"].get<double>() / 1000;
        const double end = std::min(runMs, at + sleep["durationUs"].get<double>() / 1000);
        if (at >= runMs) {
            continue;
        }
        share.sleepMs += end - at;
        ++share.sleeps;
        share.sleepState = "S" + std::to_string(sleep.value("state", 4) - 1);
        sleeps.emplace_back(at, end);
    }
    // A sleep open at the stop ends where the run does.
    share.wholePeriods = wholePeriods(sleeps);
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

// What a run's own sample times tell (read from its event files; see pollsOf).
struct Polls {
    double lostMs = -1;     // what the polls around the sleeps leave unmeasured; -1: not known
    double longestMs = 0;   // the longest time between two polls outside the sleeps; 0: not known
};

Polls pollsOf(const std::string& dir, const std::string& name, const std::string& report);

// Every entity of one report loses the same time to the sleeps: what the run's polls around
// them leave unmeasured.
void expectAgreement(const std::string& what, const ProgramOutput& control, const ProgramOutput& sleepRun,
                     const nlohmann::json& model, const Polls& polls) {
    const double runMs = oracle::collectionMsOf(sleepRun.report);
    oracle::SleepShare share = sleepShareOf(model, runMs, oracle::collectionMsOf(control.report));
    share.pollLostMs = polls.lostMs;
    const oracle::Comparison agreement = oracle::compareSleepAgreement(control.report, sleepRun.report, share);
    EXPECT_TRUE(agreement.faults.empty())
        << what << " (sleeps: " << sleepsText(model) << "; " << static_cast<int64_t>(share.sleepMs) << " ms of "
        << static_cast<int64_t>(runMs) << " ms): the sleeps cost " << agreement.faults.size()
        << " entities another time than the run's other entities\n"
        << oracle::faultsText(agreement);
}

// Every entity of a window loses the same time to the sleeps' part in it.
void expectWindowAgreement(const std::string& what, const ProgramOutput& part, const oracle::Window& window) {
    oracle::SleepShare share;
    share.intervalMs = kIntervalMs;
    share.runMs = window.windowMs;
    share.controlMs = window.windowMs;
    share.sleepMs = window.sleepMs;
    share.sleeps = window.sleepMs > 0 ? 1 : 0;
    share.sleepState = window.sleepState;
    share.pollLostMs = window.pollLostMs;
    share.tailMs = window.tailMs;
    const oracle::Comparison agreement = oracle::compareSleepAgreement("", part.report, share);
    EXPECT_TRUE(agreement.faults.empty()) << what << ": the sleeps cost " << agreement.faults.size()
                                          << " entities another time than the window's other entities\n"
                                          << oracle::faultsText(agreement);
}

// Holds one run of the row to the control's run of the same features.
void expectLikeControl(const std::string& what, const ProgramOutput& sleepRun, const ProgramOutput& control,
                       const nlohmann::json& model, const Polls& runPolls, const Polls& controlPolls) {
    ASSERT_EQ(control.status, 0) << what << ": the control run failed\n" << control.console;
    EXPECT_EQ(sleepRun.status, 0) << what << "\n" << sleepRun.console;
    // A feature sampled only at the collection's begin and end has its one interval around any
    // sleep of the run (and a sleep from the start holds the first sample of every feature): it
    // measures nothing, and says so in its line beside its tables of Unknown. Those tables, and
    // that line, are its due.
    const std::map<std::string, std::set<std::string>> unmeasured =
        !activityList(model, "sleeps").empty() ? tablesSaidUnmeasured(sleepRun.console)
                                               : std::map<std::string, std::set<std::string>>{};
    std::set<std::string> silent = silentFeatures(sleepRun.console);
    for (const auto& entry : unmeasured) {
        if (silentFeatures(control.console).count(entry.first) == 0) {
            silent.erase(entry.first);
        }
    }
    EXPECT_EQ(silent, silentFeatures(control.console)) << what << "\n" << sleepRun.console;
    std::string newErrors;
    const std::set<std::string> controlErrors = errorLines(control.console);
    for (const std::string& line : errorLines(sleepRun.console)) {
        // (The lines are compared in their shape, digits as one '#': so is the feature's name.)
        const bool due = std::any_of(unmeasured.begin(), unmeasured.end(), [&](const auto& entry) {
            const std::set<std::string> said = errorLines("ERROR: Feature " + entry.first + " gave no report of ");
            return !said.empty() && line.find(said.begin()->substr(7)) != std::string::npos;
        });
        newErrors += controlErrors.count(line) == 0 && !due ? line + "\n" : "";
    }
    EXPECT_EQ(newErrors, "") << what << ": ERROR lines the control does not write";

    const double runMs = oracle::collectionMsOf(sleepRun.report);
    const double controlMs = oracle::collectionMsOf(control.report);
    ASSERT_GT(runMs, 0) << what << ": no collection duration\n" << sleepRun.report;
    ASSERT_GT(controlMs, 0) << what << ": no collection duration in the control\n" << control.report;
    oracle::SleepShare share = sleepShareOf(model, runMs, controlMs);
    share.longestPollMs = std::max(runPolls.longestMs, controlPolls.longestMs);
    oracle::Comparison comparison = oracle::compareReports(control.report, sleepRun.report, share);
    dropTablesSaidUnmeasured(comparison, unmeasured);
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
    expectAgreement(what, control, sleepRun, model, runPolls);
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
    const std::string controlFile = controlModel(row, model);
    const Runs& control = controlRuns(controlFile, offer);
    const Runs& runs = liveRuns(row, modelFile, offer);
    const std::string controlDir = *s_dir + "/" + std::filesystem::path(controlFile).stem().string();

    const std::string what = row.model + ".json, " + row.moment;
    expectLikeControl(what + ", polled run", runs.polled, control.polled, model,
                      pollsOf(liveDir(row) + "/polled", "polled", runs.polled.report),
                      pollsOf(controlDir + "/polled", "polled", control.polled.report));
    if (runs.hasStandby) {
        expectLikeControl(what + ", standby run", runs.standby, control.standby, model,
                          pollsOf(liveDir(row) + "/standby", "standby", runs.standby.report),
                          pollsOf(controlDir + "/standby", "standby", control.standby.report));
    }
}

// A number of a report's header ("Collection begin timestamp: 123"); 0 without it.
double headerNumber(const std::string& report, const std::string& key) {
    const std::size_t at = report.find(key + ": ");
    return at == std::string::npos ? 0.0 : std::atof(report.c_str() + at + key.size() + 2);
}

// The cells of a report line, trimmed.
std::vector<std::string> reportCells(const std::string& line) {
    std::vector<std::string> cells;
    std::stringstream stream(line);
    for (std::string cell; std::getline(stream, cell, ',');) {
        const std::size_t first = cell.find_first_not_of(" \t\r");
        const std::size_t last = cell.find_last_not_of(" \t\r");
        cells.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
    }
    return cells;
}

// The times a sampling interval may begin or end at, in ticks: the collection's begin and stop
// (a first interval counts from the begin), the time of each batch of samples of its hardware
// session (the first 8 bytes of a batch: the high, then the low 32 bits of the time it was
// taken), and every other record of its event files but the machine's sleeps and resumes.
std::set<uint64_t> sampleTimes(const std::string& dir, const std::string& name, const std::string& report) {
    std::set<uint64_t> times;
    const double begin = headerNumber(report, "Collection begin timestamp");
    const double end = headerNumber(report, "Collection end timestamp");
    times.insert(static_cast<uint64_t>(begin));
    if (end > begin) {
        times.insert(static_cast<uint64_t>(end));
    }
    for (const char* session : {"_hwSession.etl", "_extraSession.etl", "_infoSession.etl"}) {
        std::stringstream dump(pwr::test::runProgram("'" + pwr::test::binDir() + "/pvtrace-dump' '" + dir + "/" +
                                                     name + session + "' 2>/dev/null")
                                   .output);
        for (std::string line; std::getline(dump, line);) {
            if (line.empty() || std::isdigit(static_cast<unsigned char>(line[0])) == 0 ||
                line.find("(Microsoft-Windows-Kernel-Power)") != std::string::npos) {
                continue;
            }
            times.insert(std::strtoull(line.c_str(), nullptr, 10));
            uint64_t taken = 0;
            if (pwr::test::batchTime(line, taken)) {
                times.insert(taken);
            }
        }
    }
    return times;
}

// Every sampling interval a report gives (the shortest and the longest of each row of a table
// of samples received) lies between two moments the run sampled at: one counted from a resume,
// the edge of a sleep or any other moment that is no sample's is not, however late a loaded
// machine took the samples around it.
TEST_P(SleepTableTest, EverySamplingIntervalLiesBetweenTwoSamples) {
    const Row& row = GetParam();
    const Offer& offer = offerOf(row.model);
    const Runs& runs = liveRuns(row, rowModel(row), offer);
    const std::string& report = runs.polled.report;
    const std::set<uint64_t> times = sampleTimes(liveDir(row) + "/polled", "polled", report);
    const double ticksPerMs = 1000 * headerNumber(report, "QPC Clock Frequency (MHz)");
    ASSERT_GT(times.size(), 3u) << report;
    ASSERT_GT(ticksPerMs, 0) << report;
    std::vector<double> spans;
    for (auto a = times.begin(); a != times.end(); ++a) {
        for (auto b = std::next(a); b != times.end(); ++b) {
            spans.push_back(static_cast<double>(*b - *a) / ticksPerMs);
        }
    }
    std::sort(spans.begin(), spans.end());
    std::stringstream lines(report);
    std::vector<std::string> all;
    for (std::string line; std::getline(lines, line);) {
        all.push_back(line);
    }
    int checked = 0;
    std::string faults;
    for (std::size_t i = 0; i + 2 < all.size(); ++i) {
        const std::vector<std::string> header = reportCells(all[i]);
        std::vector<std::size_t> columns;
        for (std::size_t c = 0; c < header.size(); ++c) {
            if (header[c] == "Min sampling interval (msec)" || header[c] == "Max sampling interval (msec)") {
                columns.push_back(c);
            }
        }
        if (columns.empty()) {
            continue;
        }
        for (std::size_t r = i + 2; r < all.size() && !reportCells(all[r]).empty() &&
                                    all[r].find_first_not_of(" ,") != std::string::npos;
             ++r) {
            const std::vector<std::string> cells = reportCells(all[r]);
            for (const std::size_t c : columns) {
                char* end = nullptr;
                const double ms = c < cells.size() ? std::strtod(cells[c].c_str(), &end) : 0.0;
                if (c >= cells.size() || end == cells[c].c_str()) {
                    continue;
                }
                ++checked;
                // The cell is rounded to hundredths of a millisecond.
                const auto near = std::lower_bound(spans.begin(), spans.end(), ms - 0.0051);
                if (near == spans.end() || *near > ms + 0.0051) {
                    faults += "  " + (i > 0 ? all[i - 1] : std::string()) + " / " + cells.front() + " / " +
                              header[c] + ": " + cells[c] + "\n";
                }
            }
        }
    }
    EXPECT_GT(checked, 0) << report;
    EXPECT_TRUE(faults.empty()) << row.model << ", " << row.moment
                                << ": intervals that lie between no two moments the run sampled at:\n"
                                << faults;
}

// The spans of [from, to) the model's sleeps leave measured, in ms.
Spans measuredSpans(const nlohmann::json& model, double from, double to) {
    Spans spans;
    double at = from;
    for (const nlohmann::json& sleep : activityList(model, "sleeps")) {
        const double begin = sleep["atUs"].get<double>() / 1000;
        const double end = begin + sleep["durationUs"].get<double>() / 1000;
        if (end <= at || begin >= to) {
            continue;
        }
        if (begin > at) {
            spans.emplace_back(at, begin);
        }
        at = std::max(at, end);
    }
    if (at < to) {
        spans.emplace_back(at, to);
    }
    return spans;
}

// The sleeps a result recorded, in ms from its collection's begin: the Kernel-Power events of
// its extra session (42 where a sleep starts, 37 at the resume); a sleep still open where the
// records end lasts to `endMs`. Empty when the file holds none.
Spans recordedSleeps(const std::string& eventFile, const std::string& report, double endMs) {
    const double begin = headerNumber(report, "Collection begin timestamp");
    const double ticksPerMs = 1000 * headerNumber(report, "QPC Clock Frequency (MHz)");
    Spans sleeps;
    if (ticksPerMs <= 0) {
        return sleeps;
    }
    std::stringstream dump(
        pwr::test::runProgram("'" + pwr::test::binDir() + "/pvtrace-dump' '" + eventFile + "' 2>/dev/null").output);
    bool open = false;
    for (std::string line; std::getline(dump, line);) {
        if (line.find("(Microsoft-Windows-Kernel-Power) id ") == std::string::npos) {
            continue;
        }
        const double at = (std::atof(line.c_str()) - begin) / ticksPerMs;
        if (line.find(") id 42 ") != std::string::npos && !open) {
            sleeps.emplace_back(at, endMs);
            open = true;
        } else if (line.find(") id 37 ") != std::string::npos && open) {
            sleeps.back().second = at;
            open = false;
        }
    }
    return sleeps;
}

double overlapOf(const Spans& sleeps, double from, double to) {
    double overlap = 0;
    for (const auto& [begin, end] : sleeps) {
        overlap += std::max(0.0, std::min(to, end) - std::max(from, begin));
    }
    return overlap;
}

// A run's polls, read from its hardware session: the time each batch of samples was taken (the
// collection's begin batch among them). A sleep costs every polled entity the time from the
// last batch before it to the first after its resume (to the stop for one still open there),
// whatever the load made of the polls around it. A sleep in the first interval costs it from
// the begin batch: the time before a source's first reading is told apart, not the sleep's.
// Where a sleep begins before any batch, it is not known. The samples taken while the machine
// slept count for nothing: the first poll after a sleep is the first at or after its resume.
// The times of a run's polls, in ms from the collection's begin its report gives: when each
// batch of samples of its hardware session was taken.
std::set<double> pollTimesOf(const std::string& dir, const std::string& name, const std::string& report) {
    std::set<double> times;
    const double begin = headerNumber(report, "Collection begin timestamp");
    const double ticksPerMs = 1000 * headerNumber(report, "QPC Clock Frequency (MHz)");
    if (ticksPerMs <= 0) {
        return times;
    }
    std::stringstream dump(pwr::test::runProgram("'" + pwr::test::binDir() + "/pvtrace-dump' '" + dir + "/" + name +
                                                 "_hwSession.etl' 2>/dev/null")
                               .output);
    for (std::string line; std::getline(dump, line);) {
        uint64_t taken = 0;
        if (pwr::test::batchTime(line, taken)) {
            times.insert((static_cast<double>(taken) - begin) / ticksPerMs);
        }
    }
    return times;
}

// What the polls around the sleeps leave unmeasured within [from, to): for each sleep, the time
// from the last batch before it to the first at or after its resume (to `endMs` for one still
// open there), clipped to the window. -1 when a sleep the window holds the beginning of begins
// before the run's first batch.
double pollLostIn(const std::set<double>& times, const Spans& sleeps, double from, double to, double endMs) {
    if (times.size() < 2) {
        return -1;
    }
    double lost = 0;
    for (const auto& [asleep, resume] : sleeps) {
        const auto after = times.lower_bound(resume);
        const double lostTo = after == times.end() ? endMs : *after;
        const auto before = times.upper_bound(asleep);
        if (lostTo <= from || asleep >= to) {
            continue;
        }
        if (asleep > from && before == times.begin()) {
            return -1;
        }
        const double lostFrom = asleep > from ? *std::prev(before) : from;
        lost += std::max(0.0, std::min(to, lostTo) - std::max(from, lostFrom));
    }
    return lost;
}

Polls pollsOf(const std::string& dir, const std::string& name, const std::string& report) {
    Polls polls;
    const double begin = headerNumber(report, "Collection begin timestamp");
    const double end = headerNumber(report, "Collection end timestamp");
    const double ticksPerMs = 1000 * headerNumber(report, "QPC Clock Frequency (MHz)");
    if (ticksPerMs <= 0 || end <= begin) {
        return polls;
    }
    const double runMs = (end - begin) / ticksPerMs;
    const std::set<double> times = pollTimesOf(dir, name, report);
    if (times.size() < 2) {
        return polls;
    }
    const Spans sleeps = recordedSleeps(dir + "/" + name + "_extraSession.etl", report, runMs);
    for (auto a = times.begin(), b = std::next(a); b != times.end(); ++a, ++b) {
        if (overlapOf(sleeps, *a, *b) <= 0) {
            polls.longestMs = std::max(polls.longestMs, *b - *a);
        }
    }
    double lost = 0;
    for (const auto& [asleep, resume] : sleeps) {
        const auto after = times.lower_bound(resume);
        const auto before = times.upper_bound(asleep);
        if (before == times.begin()) {
            return polls;
        }
        lost += (after == times.end() ? runMs : *after) - *std::prev(before);
    }
    polls.lostMs = lost;
    return polls;
}

// The time from a run's collection begin to the first event of the OS's sessions, in ms; 0 when
// the report or the files tell none.
double osLeadOf(const std::string& dir, const std::string& name, const std::string& report) {
    const double begin = headerNumber(report, "Collection begin timestamp");
    const double ticksPerMs = 1000 * headerNumber(report, "QPC Clock Frequency (MHz)");
    if (ticksPerMs <= 0) {
        return 0;
    }
    double first = -1;
    for (const char* session : {"_osSession.etl", "_extraSession.etl"}) {
        std::stringstream dump(pwr::test::runProgram("'" + pwr::test::binDir() + "/pvtrace-dump' '" + dir + "/" +
                                                     name + session + "' 2>/dev/null")
                                   .output);
        for (std::string line; std::getline(dump, line);) {
            if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0])) != 0) {
                const double at = std::strtod(line.c_str(), nullptr);
                first = first < 0 ? at : std::min(first, at);
                break;
            }
        }
    }
    return first < 0 ? 0.0 : std::max(0.0, (first - begin) / ticksPerMs);
}

// A killed run's stop is its last record read: a sampled entity measured nothing from its last
// sample to there, the time this gives (0 without a poll). Killed in a sleep that no poll saw
// the end of, that time is the sleep's loss (from the last poll before it to the stop, as
// pollLostIn counts it), and this gives none.
double tailAfterLastPoll(const std::set<double>& polls, const Spans& sleeps, double readMs) {
    const auto lastPoll = polls.upper_bound(readMs);
    if (lastPoll == polls.begin()) {
        return 0;
    }
    const double lastPollMs = *std::prev(lastPoll);
    const bool inSleep = std::any_of(sleeps.begin(), sleeps.end(), [&](const std::pair<double, double>& sleep) {
        return sleep.first < readMs && sleep.second > lastPollMs;
    });
    return inSleep ? 0.0 : readMs - lastPollMs;
}

// When a row's killed collection is killed, in ms after it started.
double killMsOf(const nlohmann::json& model) {
    for (const nlohmann::json& sleep : activityList(model, "sleeps")) {
        const double at = sleep["atUs"].get<double>() / 1000;
        if (at < kKillMs) {
            return at + sleep["durationUs"].get<double>() / 1000 + kKillMs;
        }
    }
    return kKillMs;
}

// The slice of a path, in ms of the live run: one starting in the first sleep, one wholly
// inside it, one across it.
std::pair<double, double> sliceOf(Path path, const nlohmann::json& model, double runMs) {
    const nlohmann::json& sleep = activityList(model, "sleeps").front();
    const double begin = sleep["atUs"].get<double>() / 1000;
    const double length = std::min(sleep["durationUs"].get<double>() / 1000, runMs - begin);
    switch (path) {
        case Path::sliceFromSleep:
            return {begin + length / 2, std::min(runMs, begin + length / 2 + 1000)};
        case Path::sliceInSleep:
            return {begin + length / 4, begin + 3 * length / 4};
        default:
            return {std::max(0.0, begin - 300), std::min(runMs, begin + length + 700)};
    }
}

std::vector<std::string> pointFiles(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix + "_", 0) == 0 && entry.path().extension() == ".pvjson") {
            files.push_back(entry.path().string());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

void expectNoFaults(const std::string& what, const oracle::Comparison& comparison) {
    EXPECT_TRUE(comparison.faults.empty()) << what << ": " << comparison.faults.size()
                                           << " numbers the live run does not allow\n"
                                           << oracle::faultsText(comparison);
    int generous = 0;
    for (const auto& entry : comparison.generous) {
        generous += entry.second;
    }
    if (generous > 0) {
        std::cout << "[ generous ] " << what << ": " << generous << " numbers or tables in "
                  << comparison.generous.size()
                  << " tables held loosely (shares when the sleeps take no whole periods, or of the OS's "
                     "events; tables left out with a reason)"
                  << std::endl;
    }
}

TEST_P(SleepTablePaths, EveryPathKeepsTheLiveRunsNumbers) {
    const Cell& cell = GetParam();
    const Row& row = cell.row;
    const Offer& offer = offerOf(row.model);
    ASSERT_NE(offer.polledArguments.find("-f "), std::string::npos) << "no features under " << row.model;
    const std::string modelFile = rowModel(row);
    const nlohmann::json model = resolvedModel(modelFile);
    ASSERT_FALSE(activityList(model, "sleeps").empty()) << modelFile;
    const ProgramOutput& live = liveRuns(row, modelFile, offer).polled;
    ASSERT_EQ(live.status, 0) << "the live run failed\n" << live.console;
    const double liveMs = oracle::collectionMsOf(live.report);
    ASSERT_GT(liveMs, 0) << live.report;
    const oracle::SleepShare liveShare = sleepShareOf(model, liveMs, liveMs);
    const ProgramOutput& control = controlRuns(controlModel(row, model), offer).polled;
    const std::string dir = liveDir(row) + "/polled";
    const std::string what = row.model + ".json, " + row.moment + ", " + pathName(cell.path) + " (sleeps: " +
                             sleepsText(model) + ")";

    oracle::Window window;
    window.intervalMs = kIntervalMs;
    window.liveRunMs = liveMs;
    window.liveSleepMs = liveShare.sleepMs;
    window.sleepState = liveShare.sleepState;
    switch (cell.path) {
        case Path::input: {
            const ProgramOutput again = run(dir, "-i polled -o input", modelFile, "input");
            EXPECT_EQ(again.status, 0) << what << "\n" << again.console;
            expectNoFaults(what, oracle::compareSameData(live.report, again.report));
            expectAgreement(what, control, again, model, pollsOf(dir, "polled", live.report));
            return;
        }
        case Path::converted: {
            const ProgramOutput converting =
                run(dir, "-i polled --convert-to-pv2 -o converted", modelFile, "converted");
            ASSERT_EQ(converting.status, 0) << what << "\n" << converting.console;
            const ProgramOutput again = run(dir, "-i converted.pv2 -o converted_again", modelFile, "converted_again");
            EXPECT_EQ(again.status, 0) << what << "\n" << again.console;
            expectNoFaults(what, oracle::compareSameData(live.report, again.report));
            expectAgreement(what, control, again, model, pollsOf(dir, "polled", live.report));
            return;
        }
        case Path::sliceFromSleep:
        case Path::sliceInSleep:
        case Path::sliceAcross: {
            const auto [from, to] = sliceOf(cell.path, model, liveMs);
            const double begin = headerNumber(live.report, "Collection begin timestamp");
            const double ticksPerMs = 1000 * headerNumber(live.report, "QPC Clock Frequency (MHz)");
            ASSERT_GT(begin, 0) << live.report;
            ASSERT_GT(ticksPerMs, 0) << live.report;
            // The collection's length is written rounded: the range ends at its end at the latest.
            const double end = headerNumber(live.report, "Collection end timestamp");
            const std::string range = std::to_string(static_cast<uint64_t>(begin + from * ticksPerMs)) + "," +
                                      std::to_string(static_cast<uint64_t>(std::min(end, begin + to * ticksPerMs)));
            const std::string name = pathName(cell.path);
            const ProgramOutput slice =
                run(dir, "-i polled --result-slice-range " + range + " -o " + name, modelFile, name);
            const std::string where = what + ", slice " + std::to_string(static_cast<int64_t>(from)) + " to " +
                                      std::to_string(static_cast<int64_t>(to)) + " ms";
            window.windowMs = oracle::collectionMsOf(slice.report);
            ASSERT_GT(window.windowMs, 0) << where << "\n" << slice.console;
            const Spans sleeps = recordedSleeps(dir + "/polled_extraSession.etl", live.report, liveMs);
            ASSERT_FALSE(sleeps.empty()) << where << ": the live run recorded no sleep";
            window.sleepMs = overlapOf(sleeps, from, to);
            window.pollLostMs = pollLostIn(pollTimesOf(dir, "polled", live.report), sleeps, from, to, liveMs);
            // The live run's sleeps as recorded too, so that what its entities lost beyond them
            // is measured from the same edges as the window's part (a sleep open at the stop
            // begins where its event does, a few ms from the model's moment).
            window.liveSleepMs = overlapOf(sleeps, 0, liveMs);
            window.wholePeriods = wholePeriods(measuredSpans(model, 0, liveMs)) &&
                                  wholePeriods(measuredSpans(model, from, to));
            window.sliceOfLive = true;
            window.console = slice.console;
            // A table left out of the slice is said so by its own feature.
            const std::string controlFile = controlModel(row, model);
            for (const std::string& feature : oracle::featuresGivingNoReport(slice.console)) {
                window.featureTables[feature] = tablesOfFeature(controlFile, offer, feature);
            }
            expectNoFaults(where, oracle::compareWindow(live.report, slice.report, window));
            expectWindowAgreement(where, slice, window);
            return;
        }
        case Path::kill: {
            const double killMs = killMsOf(model);
            const std::string killDir = liveDir(row) + "/killed";
            std::filesystem::create_directories(killDir);
            const std::string command =
                "cd '" + killDir + "' && ((PAVRIT_STATE_DIR='" + killDir + "/state' PAVRIT_MACHINE='" + modelFile +
                "' '" + pwr::test::binDir() + "/pavrit' " + offer.polledArguments +
                " -t 10 -o killed > run.out 2> run.err & pid=$!; i=0; while [ $i -lt 600 ] && kill -0 $pid "
                "2>/dev/null && ! grep -q Started run.out; do sleep 0.02; i=$((i+1)); done; sleep " +
                std::to_string(killMs / 1000) + "; kill -KILL $pid 2>/dev/null; wait $pid) 2>/dev/null)";
            pwr::test::runProgram(command);
            const ProgramOutput again = run(killDir, "-i killed -o again", modelFile, "again");
            const double readMs = oracle::collectionMsOf(again.report);
            const std::string where = what + ", killed " + std::to_string(static_cast<int64_t>(killMs)) +
                                      " ms after it started, " + std::to_string(static_cast<int64_t>(readMs)) +
                                      " ms read";
            // A kill costs at most the last second (and a poll of the moment the kill comes).
            EXPECT_GE(readMs, killMs - 1000 - kIntervalMs) << where << "\n" << again.console;
            window.windowMs = readMs;
            const Spans sleeps = recordedSleeps(killDir + "/killed_extraSession.etl", again.report, readMs);
            window.sleepMs = overlapOf(sleeps, 0, readMs);
            const std::set<double> killedPolls = pollTimesOf(killDir, "killed", again.report);
            window.pollLostMs = pollLostIn(killedPolls, sleeps, 0, readMs, readMs);
            window.tailMs = tailAfterLastPoll(killedPolls, sleeps, readMs);
            window.pollLostMs += window.pollLostMs >= 0 ? window.tailMs : 0;
            window.tracedLeadMs =
                std::max(0.0, osLeadOf(killDir, "killed", again.report) - osLeadOf(dir, "polled", live.report));
            window.wholePeriods = false;
            window.everyTable = true;
            window.console = again.console;
            oracle::Comparison killed = oracle::compareWindow(live.report, again.report, window);
            // A feature read only at the collection's begin and end (and at the checkpoints that
            // stand in for the end of a killed run) has its begin reading in a sleep from the
            // start or just before it, as the load makes the start: in the sleep, its next
            // reading is only a baseline and its line says it measured nothing, in the live
            // run as in the killed one. Those tables are its due, as in the live run's check.
            if (sleepsFromTheStart(model)) {
                dropTablesSaidUnmeasured(killed, tablesSaidUnmeasured(again.console));
            }
            expectNoFaults(where, killed);
            expectWindowAgreement(where, again, window);
            return;
        }
        case Path::continuous: {
            const std::string continuousDir = liveDir(row) + "/continuous";
            const ProgramOutput continuous = run(
                continuousDir, offer.polledArguments + " --continuous-collection -r json -t 3 -o points", modelFile, "");
            EXPECT_EQ(continuous.status, 0) << what << "\n" << continuous.console;
            const std::vector<std::string> files = pointFiles(continuousDir, "points");
            ASSERT_FALSE(files.empty()) << what << ": no points written\n" << continuous.console;
            // Held to the sleeps' length and the poll interval, not to the run's real poll
            // times as the other paths are: a continuous run leaves no event file to read them
            // from. Its samples go from the collectors' buffer straight to the plug-ins, and the
            // session that records its sleeps removes its file at the end. Its points give only
            // the polls whose samples reached a container; the first poll after a resume is a
            // baseline and shows only as the start of the interval measured from it, so a poll
            // the program wrongly took as a baseline too would be missing from them as well, and
            // a bound drawn from them would hold the program to itself. Nor do they place a
            // sleep: the model's moments count from the start of the first session that records
            // the machine's activity (here the one that records the sleeps), which in a
            // continuous run comes before its collectors start by as long as their set-up takes
            // (from a few ms to a few hundred, more on a loaded machine). What the points do
            // show is held instead: the sleeps cost every entity the polls sample the same.
            oracle::SleepShare share = sleepShareOf(model, 3000, 3000);
            expectNoFaults(what, oracle::compareContinuous(files, share));
            return;
        }
    }
}

std::string testName(const ::testing::TestParamInfo<Row>& info) {
    return rowName(info.param);
}

std::string cellTestName(const ::testing::TestParamInfo<Cell>& info) {
    return cellName(info.param);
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

// One cell of each path with every test run: the shipped demo-sleep's live run processed again,
// converted and sliced; the demo with a sleep in the middle killed before it; demo-sleep
// collected continuously.
std::vector<Cell> quickCells() {
    const Row demoSleep{"demo-sleep", "mid_run", {}};
    std::vector<Cell> cells;
    for (Path path : everyPath()) {
        cells.push_back({path == Path::kill ? derivedRow("demo", "mid_run") : demoSleep, path});
    }
    return cells;
}

// Every other cell: each path of each row of the table.
std::vector<Cell> longCells() {
    std::vector<Row> rows = quickRows();
    const std::vector<Row> more = longRows();
    rows.insert(rows.end(), more.begin(), more.end());
    std::set<std::string> quick;
    for (const Cell& cell : quickCells()) {
        quick.insert(cellName(cell));
    }
    std::vector<Cell> cells;
    for (const Row& row : rows) {
        for (Path path : everyPath()) {
            if (quick.count(cellName({row, path})) == 0) {
                cells.push_back({row, path});
            }
        }
    }
    return cells;
}

// What a killed run's polled entities lost: the sleeps' loss and the time after the last
// sample, each once.
TEST(SleepTableKill, TheTimeAfterTheLastPollIsCountedOnce) {
    const std::set<double> polls = {10, 110, 210, 1010, 1110, 1910};
    struct Case {
        const char* what;
        Spans sleeps;
        double tailMs;
        double lostMs;  // the sleeps' loss and the tail, to the stop at 2000 ms
    };
    const std::vector<Case> cases = {
        {"no sleep", {}, 90, 90},
        {"a sleep the polls saw the end of", {{250, 1000}}, 90, 800 + 90},
        {"killed in a sleep after the last poll", {{250, 1000}, {1950, 2500}}, 0, 800 + 90},
        {"a sleep after the last poll, resumed before the stop", {{1920, 1980}}, 0, 90},
        {"a sleep before the second batch, lost from the first", {{50, 500}}, 90, 1000 + 90},
    };
    for (const Case& c : cases) {
        const double tail = tailAfterLastPoll(polls, c.sleeps, 2000);
        EXPECT_DOUBLE_EQ(tail, c.tailMs) << c.what;
        EXPECT_DOUBLE_EQ(pollLostIn(polls, c.sleeps, 0, 2000, 2000) + tail, c.lostMs) << c.what;
    }
}

// A killed window whose polls' loss around the sleeps is not known (a sleep from before the
// second poll) is held to the live run's loss around them, with its time after the last sample.
TEST(SleepTableKill, TheTimeAfterTheLastSampleIsAllowedWhereThePollsLossIsNotKnown) {
    const auto report = [](double p0Ms, double unknownMs, double runMs) {
        std::ostringstream out;
        out << "\n=====\nCPU P-State/Frequency Summary: Residency (Percentage and Time)\n"
            << "P-State , Thread_0 Residency (%), Thread_0 Residency (msec)\n"
            << "------- , -----, -----\n"
            << "P0      , " << 100 * p0Ms / runMs << ", " << p0Ms << "\n"
            << "Unknown , " << 100 * unknownMs / runMs << ", " << unknownMs << "\n\n";
        return out.str();
    };
    // The live run: 3000 ms, 1000 ms of sleep, 100 ms lost around it.
    const std::string live = report(1900, 1100, 3000);
    struct Case {
        double tailMs;
        double unknownMs;  // of 2000 ms read, 1000 ms of them asleep
        bool allowed;
    };
    const std::vector<Case> cases = {
        {0, 1100, true},    // as the live run
        {95, 1195, true},   // and the time after its last sample
        {0, 1195, false},   // an interval more with no time after the last sample
        {95, 1295, false},  // an interval beyond it
    };
    for (const Case& c : cases) {
        oracle::Window window;
        window.liveRunMs = 3000;
        window.liveSleepMs = 1000;
        window.windowMs = 2000;
        window.sleepMs = 1000;
        window.sleepState = "S3";
        window.everyTable = true;
        window.tailMs = c.tailMs;
        const oracle::Comparison comparison =
            oracle::compareWindow(live, report(2000 - c.unknownMs, c.unknownMs, 2000), window);
        const bool unknownFault = std::any_of(comparison.faults.begin(), comparison.faults.end(),
                                              [](const oracle::Fault& fault) { return fault.row == "Unknown"; });
        EXPECT_EQ(!unknownFault, c.allowed) << "tail " << c.tailMs << " ms, Unknown " << c.unknownMs << " ms\n"
                                            << oracle::faultsText(comparison);
    }
}

// A longest sampling interval is held to the control's, or to the longest time between two
// polls of either run outside the sleeps where a loaded machine made that longer: an interval
// longer than both (a poll's samples missing from it) is a fault.
TEST(SleepTableIntervals, ALongestIntervalIsHeldToTheLongestTimeBetweenTwoPolls) {
    const auto report = [](double maxMs) {
        std::ostringstream out;
        out << "\n=====\nIntegrated Graphics P-State/Frequency Summary - Sampled: Total Samples Received\n"
            << "    , Total # of samples, Min sampling interval (msec), Max sampling interval (msec), "
               "Avg sampling interval (msec)\n"
            << "    , ------, ------, ------, ------\n"
            << "iGPU, 20, 90.00, " << maxMs << ", 100.00\n\n";
        return out.str();
    };
    struct Case {
        double runMaxMs;
        double longestPollMs;  // of either run, outside the sleeps
        bool allowed;
    };
    const std::vector<Case> cases = {
        {190.55, 191.0, true},   // a poll the loaded machine took late
        {190.55, 120.0, false},  // no poll as late as that: a poll's samples missing
        {150.0, 0.0, true},      // within the control's range and a late resume
    };
    for (const Case& c : cases) {
        oracle::SleepShare share;
        share.runMs = 3000;
        share.controlMs = 3000;
        share.sleepMs = 1000;
        share.sleeps = 1;
        share.patternMs = 1000;
        share.sleepState = "S3";
        share.longestPollMs = c.longestPollMs;
        const oracle::Comparison comparison = oracle::compareReports(report(111.48), report(c.runMaxMs), share);
        const bool fault = std::any_of(comparison.faults.begin(), comparison.faults.end(), [](const oracle::Fault& f) {
            return f.column == "Max sampling interval (msec)";
        });
        EXPECT_EQ(!fault, c.allowed) << c.runMaxMs << " ms, polls " << c.longestPollMs << " ms apart at most\n"
                                     << oracle::faultsText(comparison);
    }
}

// A slice whose measured time takes no whole periods of the machine's timed patterns gives
// each state what the model gave in it: held to what the whole run gave, not to its share.
TEST(SleepTableSlice, AShareOfNoWholePeriodsIsHeldToTheWholeRunsTime) {
    const auto report = [](double aMs, double bMs, double unknownMs) {
        const double runMs = aMs + bMs + unknownMs;
        std::ostringstream out;
        out << "\n=====\nCPU P-State/Frequency Summary: Residency (Percentage and Time)\n"
            << "P-State , Thread_0 Residency (%), Thread_0 Residency (msec)\n"
            << "------- , -----, -----\n"
            << "P0      , " << 100 * aMs / runMs << ", " << aMs << "\n"
            << "P1      , " << 100 * bMs / runMs << ", " << bMs << "\n"
            << "Unknown , " << 100 * unknownMs / runMs << ", " << unknownMs << "\n\n";
        return out.str();
    };
    struct Case {
        const char* what;
        double liveP0Ms;  // of 2000 ms measured in a 3000 ms run, 1000 ms of it asleep
        double sliceP0Ms;  // of 1000 ms measured in a 1500 ms slice, 500 ms of it asleep
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"none of P0 where the run's P0 lay outside the slice", 800, 0, true},
        {"more of P0 than the whole run had", 600, 900, false},
        {"less of P0 than the run's time outside the slice leaves", 1900, 300, false},
    };
    for (const Case& c : cases) {
        oracle::Window window;
        window.liveRunMs = 3000;
        window.liveSleepMs = 1000;
        window.windowMs = 1500;
        window.sleepMs = 500;
        window.sleepState = "S3";
        window.sliceOfLive = true;
        const oracle::Comparison comparison = oracle::compareWindow(
            report(c.liveP0Ms, 2000 - c.liveP0Ms, 1000), report(c.sliceP0Ms, 1000 - c.sliceP0Ms, 500), window);
        const bool shareFault = std::any_of(comparison.faults.begin(), comparison.faults.end(),
                                            [](const oracle::Fault& fault) {
                                                return fault.table.rfind("CPU P-State", 0) == 0 &&
                                                       fault.row != "Unknown";
                                            });
        EXPECT_EQ(!shareFault, c.allowed) << c.what << "\n" << oracle::faultsText(comparison);
    }
}

INSTANTIATE_TEST_SUITE_P(QuickPaths, SleepTablePaths, ::testing::ValuesIn(quickCells()), cellTestName);
INSTANTIATE_TEST_SUITE_P(LongPaths, SleepTablePaths, ::testing::ValuesIn(longCells()), cellTestName);

}  // namespace
