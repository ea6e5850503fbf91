// Slices of a result held to the full run. Each row is a feature of a shipped model, a shape of
// slice and a path: the slice read from the result (plain), or the slice stored with
// --convert-to-pv2 and the stored file read with -i (converted). Every model runs one collection
// of every feature it offers for 4 s (-m -r int, so that its trace gives every sample; the
// features -m refuses in a second, connected standby in a -z run of its own, and each feature
// the first refuses beside another that one hardware block serves alone), and each shape
// slices it many times:
//   whole_cycles        1.0 to 3.0 s: the shipped models repeat each second, so every table is
//                       the full run's within sampling (compareWindow of sleep_table_oracle.h,
//                       and every share and rate of a periodic table within a poll's share)
//   arbitrary_edges     0.53 to 1.47 s
//   within_poll         1.2 to 1.7 s of a run polled each second (-n 1000)
//   past_last_reading   2.5 s to the collection's end, after the last reading
//   across_sleep_start, from_sleep, inside_sleep (demo-sleep): a slice that ends 200 ms into the
//                       sleep, one that starts in it, one wholly inside it
//   first_interval, inside_first_interval (-n 1000), first_interval_fast,
//   inside_first_interval_fast (-n 100): a slice that starts in the run's first interval (from
//                       the collection's begin), and one wholly inside it; on a machine without
//                       sleeps their totals hold the full trace clipped within a count per edge
//   from_first_ms       1 to 250 ms (-n 100): a slice that starts a millisecond after the begin
//   one_tick            one tick of the clock at 60 ms (-n 100), inside the first interval
// Every slice is held to the full run's trace clipped to its window (slice_oracle.h), and every
// table the full run gives of the row's feature is in the slice or its feature says why in its
// one line (unless the full trace holds nothing of the table in the window: a run over that
// time gives no table of events that met none either); a converted slice gives the plain
// slice's tables cell for cell. The tables of a feature are those it gives collected alone.
// The oracle never compares sampling intervals or wall times between two runs: every number is
// held to the same recording's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/slice_oracle.h"
#include "e2e/sleep_table_oracle.h"
#include "support/test_support.h"

namespace {

namespace slices = pwr::test::slice_oracle;
namespace windows = pwr::test::sleep_table;
using pwr::test::featuresNamed;
using pwr::test::fileText;

constexpr int kRunSeconds = 4;
constexpr double kToTheEnd = -1;  // a slice that ends where the collection does
constexpr double kOneTick = -2;   // a slice one tick of the clock long

// A shape of slice, in ms from the collection's begin (from the sleep's begin for a shape
// around the sleep).
struct Shape {
    std::string name;
    double fromMs;
    double toMs;
    int intervalMs;
    bool wholeCycles;
    bool aroundSleep;
    bool firstInterval = false;
};

const std::vector<Shape>& shapes() {
    static const std::vector<Shape> table = {
        {"whole_cycles", 1000, 3000, 100, true, false},
        {"arbitrary_edges", 530, 1470, 100, false, false},
        {"within_poll", 1200, 1700, 1000, false, false},
        {"past_last_reading", 2500, kToTheEnd, 100, false, false},
        {"across_sleep_start", -400, 200, 100, false, true},
        {"from_sleep", 250, 1250, 100, false, true},
        {"inside_sleep", 100, 400, 100, false, true},
        {"first_interval", 500, 1500, 1000, false, false, true},
        {"inside_first_interval", 300, 700, 1000, false, false, true},
        {"first_interval_fast", 50, 1050, 100, false, false, true},
        {"inside_first_interval_fast", 30, 70, 100, false, false, true},
        {"from_first_ms", 1, 250, 100, false, false, true},
        {"one_tick", 60, kOneTick, 100, false, false, true},
    };
    return table;
}

enum class Path { plain, converted };

struct Row {
    std::string model;
    std::string feature;
    Shape shape;
    Path path;
};

std::string underscored(std::string text) {
    std::replace(text.begin(), text.end(), '-', '_');
    return text;
}

std::string rowName(const Row& row) {
    return underscored(row.model) + "__" + row.shape.name + "__" + (row.path == Path::plain ? "plain" : "converted") +
           "__" + underscored(row.feature);
}

void PrintTo(const Row& row, std::ostream* out) {
    *out << rowName(row);
}

std::string machineOf(const std::string& model) {
    return pwr::test::sourceDir() + "/sim/machines/" + model + ".json";
}

// The shipped models with a sleep of their own.
bool sleeps(const std::string& model) {
    return model == "demo-sleep";
}

// Features a model offers that its usage text does not list.
std::vector<std::string> hiddenFeatures(const std::string& model) {
    if (model == "dgfx") {
        return {"dgfx-pkg-cstate-status", "dgfx-cstate-status"};
    }
    return {};
}

struct ProgramOutput {
    int status = -1;
    std::string report;
    std::string trace;
    std::string console;
};

std::string& workDir() {
    static std::string dir = pwr::test::makeTempDir("slice-table");
    return dir;
}

std::string commandIn(const std::string& dir, const std::string& model, const std::string& arguments) {
    return "cd '" + dir + "' && PAVRIT_STATE_DIR='" + dir + "/state' PAVRIT_MACHINE='" + machineOf(model) + "' '" +
           pwr::test::binDir() + "/pavrit' " + arguments;
}

// Runs pavrit in `dir`: the reports named `output` (.csv, _trace.csv), standard error.
ProgramOutput run(const std::string& dir, const std::string& model, const std::string& arguments,
                  const std::string& output) {
    std::filesystem::create_directories(dir);
    ProgramOutput result;
    result.status = pwr::test::runProgram(commandIn(dir, model, arguments) + " > " + output + ".out 2> " + output +
                                          ".err")
                        .exitCode;
    result.report = fileText(dir + "/" + output + ".csv");
    result.trace = fileText(dir + "/" + output + "_trace.csv");
    result.console = fileText(dir + "/" + output + ".err");
    return result;
}

// What pavrit offers under a model: its features. Each keeps its own interval options at their
// defaults, as a user who asks for it gets it (a feature read only at the collection's begin
// and end has one interval that straddles every slice).
struct Offer {
    std::vector<std::string> features;
};

Offer offerOf(const std::string& model) {
    static std::map<std::string, Offer> known;
    const auto found = known.find(model);
    if (found != known.end()) {
        return found->second;
    }
    const std::string dir = workDir() + "/help-" + model;
    std::filesystem::create_directories(dir);
    const std::string help = pwr::test::runProgram(commandIn(dir, model, "-h 2>&1")).output;
    Offer offer;
    std::set<std::string> features = windows::helpFeatures(help);
    for (const std::string& name : hiddenFeatures(model)) {
        features.insert(name);
    }
    offer.features.assign(features.begin(), features.end());
    return known.emplace(model, offer).first->second;
}

// A model's collection at one poll interval: every feature with -m; the features -m refuses
// without it; connected standby in a -z run; a feature the first refuses beside another one
// (one hardware block serves them) alone with -m.
enum class Kind { detail, plain, standby, own };

struct Collection {
    std::string dir;
    std::string name;  // the result's name in dir
    ProgramOutput full;
    std::set<std::string> refused;  // features the collection could not collect
};

std::string headerText(const std::string& report, const std::string& key) {
    const std::size_t at = report.find(key + ": ");
    if (at == std::string::npos) {
        return "";
    }
    const std::size_t end = report.find('\n', at);
    return report.substr(at + key.size() + 2, end - at - key.size() - 2);
}

double headerNumber(const std::string& report, const std::string& key) {
    return std::atof(headerText(report, key).c_str());
}

double collectionMs(const std::string& report) {
    const double begin = headerNumber(report, "Collection begin timestamp");
    const double end = headerNumber(report, "Collection end timestamp");
    const double ticksPerMs = 1000 * headerNumber(report, "QPC Clock Frequency (MHz)");
    return ticksPerMs > 0 ? (end - begin) / ticksPerMs : 0.0;
}

// Whether a collection with -m refused a feature for it (its report says so).
bool refusedForDetail(const Collection& collection, const std::string& feature) {
    return collection.full.report.find("Cannot collect feature: " + feature + ": it cannot be collected with the -m") !=
           std::string::npos;
}

const Collection& collectionOf(const std::string& model, Kind kind, int intervalMs, const std::string& own = "") {
    static std::map<std::string, Collection> known;
    const std::string key =
        model + "/" + std::to_string(static_cast<int>(kind)) + "/" + std::to_string(intervalMs) + "/" + own;
    const auto found = known.find(key);
    if (found != known.end()) {
        return found->second;
    }
    const Offer& offer = offerOf(model);
    Collection collection;
    collection.name = "full";
    collection.dir = workDir() + "/" + model + "-" + std::to_string(static_cast<int>(kind)) + "-" +
                     std::to_string(intervalMs) + (own.empty() ? "" : "-" + own);
    std::string arguments;
    if (kind == Kind::standby) {
        arguments = "-f connected-standby";
        if (std::count(offer.features.begin(), offer.features.end(), "device-acpi-calls") != 0) {
            arguments += " -f device-acpi-calls";
        }
        arguments += " -z";
    } else {
        std::set<std::string> features(offer.features.begin(), offer.features.end());
        features.erase("connected-standby");
        if (kind == Kind::own) {
            features = {own};
        }
        if (kind == Kind::plain) {
            features = collectionOf(model, Kind::detail, intervalMs).refused;
            std::erase_if(features, [&](const std::string& feature) {
                return !refusedForDetail(collectionOf(model, Kind::detail, intervalMs), feature);
            });
        }
        // The system states place a sleep in this collection's own time.
        if (kind != Kind::detail && std::count(offer.features.begin(), offer.features.end(), "acpi-sstate") != 0) {
            features.insert("acpi-sstate");
        }
        for (const std::string& feature : features) {
            arguments += " -f " + feature;
        }
        arguments += kind != Kind::plain ? " -m" : "";
    }
    arguments += " -n " + std::to_string(intervalMs) + " -t " + std::to_string(kRunSeconds) + " -r sum -r int -o full";
    collection.full = run(collection.dir, model, arguments, "full");
    collection.refused = featuresNamed(collection.full.console + collection.full.report, "Cannot collect feature: ", "");
    return known.emplace(key, collection).first->second;
}

// The run kind a feature is collected in.
Kind kindOf(const std::string& model, const std::string& feature, int intervalMs) {
    if (feature == "connected-standby") {
        return Kind::standby;
    }
    const Collection& detail = collectionOf(model, Kind::detail, intervalMs);
    if (refusedForDetail(detail, feature)) {
        return Kind::plain;
    }
    return detail.refused.count(feature) != 0 ? Kind::own : Kind::detail;
}

// The spans in ms from the collection's begin the machine slept in, from the full trace's
// system states.
std::vector<std::pair<double, double>> sleepsOf(const std::string& trace) {
    return slices::sleepsOf(slices::traceTablesOf(trace));
}

double overlapOf(const std::vector<std::pair<double, double>>& spans, double from, double to) {
    double overlap = 0;
    for (const auto& [begin, end] : spans) {
        overlap += std::max(0.0, std::min(to, end) - std::max(from, begin));
    }
    return overlap;
}

// A slice's window in ms of the full run.
struct Window {
    double fromMs = 0;
    double toMs = 0;
    std::string range;  // the --result-slice-range argument
};

bool windowOf(const Shape& shape, const Collection& collection, Window& window, std::string& why) {
    const std::string& report = collection.full.report;
    const double begin = headerNumber(report, "Collection begin timestamp");
    const double end = headerNumber(report, "Collection end timestamp");
    const double ticksPerMs = 1000 * headerNumber(report, "QPC Clock Frequency (MHz)");
    if (begin <= 0 || end <= begin || ticksPerMs <= 0) {
        why = "the full run's report gives no collection begin and end";
        return false;
    }
    double offset = 0;
    if (shape.aroundSleep) {
        const auto asleep = sleepsOf(collection.full.trace);
        if (asleep.empty()) {
            why = "the full run's trace holds no sleep";
            return false;
        }
        offset = asleep.front().first;
    }
    const double runMs = (end - begin) / ticksPerMs;
    window.fromMs = offset + shape.fromMs;
    window.toMs = shape.toMs == kToTheEnd ? runMs
                  : shape.toMs == kOneTick ? window.fromMs + 1 / ticksPerMs
                                           : std::min(runMs, offset + shape.toMs);
    const uint64_t from = static_cast<uint64_t>(begin + window.fromMs * ticksPerMs);
    const uint64_t to = shape.toMs == kToTheEnd ? static_cast<uint64_t>(end)
                        : shape.toMs == kOneTick ? from + 1
                                                 : static_cast<uint64_t>(begin + window.toMs * ticksPerMs);
    window.range = std::to_string(from) + "," + std::to_string(to);
    return true;
}

// The slice of a collection in a shape along a path (once each).
const ProgramOutput& sliceOf(const Collection& collection, const std::string& model, const Shape& shape, Path path,
                             const Window& window) {
    static std::map<std::string, ProgramOutput> known;
    const std::string name = shape.name + (path == Path::plain ? "_plain" : "_converted");
    const std::string key = collection.dir + "/" + name;
    const auto found = known.find(key);
    if (found != known.end()) {
        return found->second;
    }
    ProgramOutput slice;
    if (path == Path::plain) {
        slice = run(collection.dir, model,
                    "-i " + collection.name + " --result-slice-range " + window.range + " -r sum -r int -o " + name,
                    name);
    } else {
        const ProgramOutput converting =
            run(collection.dir, model,
                "-i " + collection.name + " --result-slice-range " + window.range + " --convert-to-pv2 -o " + name +
                    "_stored",
                name + "_stored");
        slice = run(collection.dir, model, "-i " + name + "_stored.pv2 -r sum -r int -o " + name, name);
        slice.console = converting.console + slice.console;
        slice.status = converting.status != 0 ? converting.status : slice.status;
    }
    return known.emplace(key, slice).first->second;
}

// The rows the current invocation runs.
std::vector<std::string> selectedFeatures(const std::string& model);

// The titles of the tables (summary and trace) a feature gives collected alone for 2 s, in the
// run kind of the table's collection. Every feature the invocation's rows need on a model is
// collected at once, a few runs side by side.
const std::set<std::string>& titlesOf(const std::string& model, const std::string& feature, int intervalMs) {
    static std::map<std::string, std::set<std::string>> known;
    const auto found = known.find(model + "/" + feature);
    if (found != known.end()) {
        return found->second;
    }
    std::vector<std::string> wanted = selectedFeatures(model);
    if (std::find(wanted.begin(), wanted.end(), feature) == wanted.end()) {
        wanted.push_back(feature);
    }
    std::erase_if(wanted, [&](const std::string& name) { return known.count(model + "/" + name) != 0; });
    constexpr std::size_t kSideBySide = 4;
    for (std::size_t first = 0; first < wanted.size(); first += kSideBySide) {
        std::string command = "(";
        for (std::size_t i = first; i < wanted.size() && i < first + kSideBySide; ++i) {
            const std::string& name = wanted[i];
            const std::string dir = workDir() + "/alone-" + model + "-" + name;
            std::filesystem::create_directories(dir);
            const Kind kind = kindOf(model, name, intervalMs);
            const std::string arguments = "-f " + name + (kind == Kind::detail || kind == Kind::own ? " -m" : "") +
                                          (kind == Kind::standby ? " -z" : "") +
                                          " -t 2 -r sum -r int -o alone";
            command += "(" + commandIn(dir, model, arguments) + " > alone.out 2> alone.err) & ";
        }
        command += "wait)";
        pwr::test::runProgram(command);
    }
    for (const std::string& name : wanted) {
        const std::string dir = workDir() + "/alone-" + model + "-" + name;
        std::set<std::string> titles;
        for (const windows::ReportTable& table : windows::reportTablesOf(fileText(dir + "/alone.csv"))) {
            titles.insert(windows::untold(table.title));
        }
        for (const slices::TraceTable& table : slices::traceTablesOf(fileText(dir + "/alone_trace.csv"))) {
            titles.insert(windows::untold(table.title));
        }
        known[model + "/" + name] = titles;
    }
    return known.at(model + "/" + feature);
}

bool featureSaysWhy(const std::string& console, const std::string& feature) {
    return windows::featuresGivingNoReport(console).count(feature) != 0;
}

// The runs are removed at the end of the program.
class RemoveRuns : public ::testing::Environment {
  public:
    void TearDown() override { std::filesystem::remove_all(workDir()); }
};
::testing::Environment* const kRemoveRuns = ::testing::AddGlobalTestEnvironment(new RemoveRuns);

class SliceTable : public ::testing::TestWithParam<Row> {};

TEST_P(SliceTable, HoldsTheFullRunThroughItsWindow) {
    const Row& row = GetParam();
    const Kind kind = kindOf(row.model, row.feature, row.shape.intervalMs);
    const Collection& collection =
        collectionOf(row.model, kind, row.shape.intervalMs, kind == Kind::own ? row.feature : "");
    if (collection.refused.count(row.feature) != 0) {
        GTEST_SKIP() << row.feature << " cannot be collected on " << row.model << ":\n" << collection.full.console;
    }
    ASSERT_EQ(collection.full.status, 0) << "the full run failed\n" << collection.full.console;
    const std::set<std::string>& titles = titlesOf(row.model, row.feature, row.shape.intervalMs);
    if (titles.empty()) {
        GTEST_SKIP() << row.feature << " gives no table collected alone on " << row.model;
    }
    Window window;
    std::string why;
    ASSERT_TRUE(windowOf(row.shape, collection, window, why)) << why;
    const ProgramOutput& slice = sliceOf(collection, row.model, row.shape, row.path, window);
    const std::string what = row.model + ", " + row.feature + ", " + row.shape.name + " (" +
                             std::to_string(static_cast<int64_t>(window.fromMs)) + " to " +
                             std::to_string(static_cast<int64_t>(window.toMs)) + " ms), " +
                             (row.path == Path::plain ? "plain" : "converted");
    const auto asleep = sleepsOf(collection.full.trace);
    const double sleepMs = overlapOf(asleep, window.fromMs, window.toMs);
    const double sliceMs = collectionMs(slice.report);
    // A slice with measured time in it is a run that reported.
    if (sleepMs < window.toMs - window.fromMs - row.shape.intervalMs) {
        EXPECT_EQ(slice.status, 0) << what << "\n" << slice.console;
    }
    ASSERT_GT(sliceMs, 0) << what << ": the slice gives no collection\n" << slice.console;
    EXPECT_LE(sliceMs, window.toMs - window.fromMs + 1) << what << ": the slice is longer than its window";

    // Every table of the feature's in the full run is in the slice, or the feature says why.
    windows::Window held;
    held.intervalMs = row.shape.intervalMs;
    held.liveRunMs = collectionMs(collection.full.report);
    held.liveSleepMs = overlapOf(asleep, 0, held.liveRunMs);
    held.windowMs = sliceMs;
    held.sleepMs = sleepMs;
    held.wholePeriods = row.shape.wholeCycles;
    held.sleepState = asleep.empty() ? "" : "S3";
    held.console = slice.console;
    for (const std::string& silent : windows::featuresGivingNoReport(slice.console)) {
        held.featureTables[silent] = titlesOf(row.model, silent, row.shape.intervalMs);
    }
    slices::SliceWindow clipped;
    clipped.fromMs = window.fromMs;
    clipped.toMs = window.toMs;
    clipped.sliceMs = sliceMs;
    clipped.fullMs = held.liveRunMs;
    clipped.intervalMs = row.shape.intervalMs;
    clipped.wholeCycles = row.shape.wholeCycles && sleepMs == 0;
    clipped.prorated = row.shape.firstInterval && asleep.empty();
    // A table whose full trace holds nothing in the window is one a run over that time does not
    // give either: its absence needs no line.
    const std::vector<slices::TraceTable> fullTrace = slices::traceTablesOf(collection.full.trace);
    const auto idle = [&](const std::string& title) {
        return slices::familyIdleIn(fullTrace, slices::familyOf(windows::untold(title)), clipped);
    };
    windows::Comparison faults;
    for (const windows::Fault& fault : windows::compareWindow(collection.full.report, slice.report, held).faults) {
        // Whole cycles hold every number to the full run's; any other window only its tables.
        const bool missing = fault.sleepRun == "no such table";
        if (titles.count(windows::untold(fault.table)) != 0 && (row.shape.wholeCycles || missing) &&
            !(missing && idle(fault.table))) {
            faults.faults.push_back(fault);
        }
    }
    for (const windows::Fault& fault :
         slices::compareSlice(collection.full.report, collection.full.trace, slice.report, slice.trace, clipped,
                              titles)
             .faults) {
        faults.faults.push_back(fault);
    }
    // A slice stored and read again is the slice: its tables cell for cell.
    if (row.path == Path::converted) {
        const ProgramOutput& plain = sliceOf(collection, row.model, row.shape, Path::plain, window);
        for (const windows::Fault& fault : windows::compareSameData(plain.report, slice.report).faults) {
            if (titles.count(windows::untold(fault.table)) != 0) {
                faults.faults.push_back({fault.table + " (against the plain slice)", fault.row, fault.column,
                                         fault.sleepRun, fault.control, fault.tolerance});
            }
        }
    }
    // A feature whose tables are all gone says why.
    const bool anyTable = std::any_of(titles.begin(), titles.end(), [&](const std::string& title) {
        return slice.report.find("\n" + title + "\n") != std::string::npos;
    });
    const bool fullHasTables = std::any_of(titles.begin(), titles.end(), [&](const std::string& title) {
        return collection.full.report.find("\n" + title + "\n") != std::string::npos;
    });
    const bool allIdle = std::all_of(titles.begin(), titles.end(), [&](const std::string& title) {
        return collection.full.report.find("\n" + title + "\n") == std::string::npos || idle(title);
    });
    if (fullHasTables && !anyTable && !featureSaysWhy(slice.console, row.feature) && !allIdle) {
        faults.faults.push_back({"every table of " + row.feature, "", "", "none and no line", "its tables or its line", ""});
    }
    EXPECT_TRUE(faults.faults.empty()) << what << ": " << faults.faults.size()
                                       << " numbers the full run does not allow\n"
                                       << windows::faultsText(faults, 40) << "slice console:\n"
                                       << slice.console;
}

const std::vector<std::string>& models() {
    static const std::vector<std::string> list = {"demo", "demo-sleep", "dgfx", "hybrid", "tablet"};
    return list;
}

std::vector<Row> everyRow() {
    std::vector<Row> rows;
    for (const std::string& model : models()) {
        for (const Shape& shape : shapes()) {
            if (shape.aroundSleep && !sleeps(model)) {
                continue;
            }
            for (const Path path : {Path::plain, Path::converted}) {
                for (const std::string& feature : offerOf(model).features) {
                    // A connected-standby run (-z) is a sleep of its own: no shape around a sleep.
                    if (feature == "connected-standby" && shape.aroundSleep) {
                        continue;
                    }
                    rows.push_back({model, feature, shape, path});
                }
            }
        }
    }
    return rows;
}

std::string testName(const ::testing::TestParamInfo<Row>& info) {
    return rowName(info.param);
}

std::vector<std::string> selectedFeatures(const std::string& model) {
    std::set<std::string> features;
    const ::testing::UnitTest& tests = *::testing::UnitTest::GetInstance();
    for (int s = 0; s < tests.total_test_suite_count(); ++s) {
        const ::testing::TestSuite& suite = *tests.GetTestSuite(s);
        for (int t = 0; t < suite.total_test_count(); ++t) {
            const ::testing::TestInfo& info = *suite.GetTestInfo(t);
            const std::string name = info.name();
            const std::string prefix = std::string("HoldsTheFullRunThroughItsWindow/") + underscored(model) + "__";
            if (!info.should_run() || name.rfind(prefix, 0) != 0) {
                continue;
            }
            const std::string feature = name.substr(name.rfind("__") + 2);
            for (const std::string& offered : offerOf(model).features) {
                if (underscored(offered) == feature) {
                    features.insert(offered);
                }
            }
        }
    }
    return {features.begin(), features.end()};
}

INSTANTIATE_TEST_SUITE_P(Slices, SliceTable, ::testing::ValuesIn(everyRow()), testName);

}  // namespace
