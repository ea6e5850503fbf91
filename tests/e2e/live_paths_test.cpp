// The paths that do not read a stored result with the program, held to the live run: a library
// host that post-processes the run's result gives the run's tables byte for byte, and a
// continuous run of the same features delivers points only of containers the run's tables
// show, or says in one line why a feature gave none. The rows: connected standby (-z) on every
// shipped model that offers it, the package C-state debug counters switched on by lines of -c,
// and the stored-only results (the wakelock and sc-dstate fixtures), which no collection makes
// and so have no continuous path (a library host reads them). The demo's connected standby runs
// with every test; the whole table is labelled endings.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "plugins/demo_machine_run.h"
#include "sources/model_groups.h"
#include "support/test_support.h"

namespace pwr::test {
namespace {

struct LiveRow {
    std::string name;
    const char* model;        // under sim/machines
    const char* features;     // as the command line names them (with -z where it is needed)
    const char* configLines;  // added to the shipped configuration and given with -c, or null
    int seconds;
};

void PrintTo(const LiveRow& row, std::ostream* out) {
    *out << row.name;
}

class LivePaths : public DemoMachineTest {
  protected:
    std::string machineOf(const char* model) const { return sourceDir() + "/sim/machines/" + model; }

    // The -c option of a row with configuration lines: the shipped file with the lines added.
    std::string configOption(const LiveRow& row) {
        if (row.configLines == nullptr) {
            return "";
        }
        const std::string config = m_dir + "/config.txt";
        std::ofstream(config) << fileText(binDir() + "/configs/PavritConfig.txt") << row.configLines;
        return "-c '" + config + "' ";
    }

    // A library host post-processes the result into its summary report (named after the result,
    // beside it): the report's tables after an exit 0 without a loss named.
    void expectLibraryGives(const std::string& result, const std::string& report, const std::string& machine,
                            const std::string& oracle) {
        SCOPED_TRACE("a library host's post-processing");
        std::filesystem::remove(m_dir + "/" + report);
        const ProgramRun host = runProgram("cd '" + m_dir + "' && PAVRIT_STATE_DIR='" + m_dir +
                                           "/state' PAVRIT_MACHINE='" + machine + "' '" + PAVRIT_FIXTURE_DIR +
                                           "/pavrit-postprocess-host' '" + result + "' 2>&1");
        EXPECT_EQ(host.exitCode, 0) << host.output;
        EXPECT_EQ(host.output.find("incomplete"), std::string::npos) << host.output;
        EXPECT_EQ(host.output.find("could not be read"), std::string::npos) << host.output;
        EXPECT_EQ(reportTables(file(report)), oracle) << host.output;
    }
};

// The containers a continuous run's numbered JSON files deliver points of.
std::set<std::string> deliveredContainers(const std::string& dir) {
    std::set<std::string> names;
    std::map<long long, std::string> described;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() != ".pvjson") {
            continue;
        }
        const nlohmann::json document = nlohmann::json::parse(fileText(entry.path().string()), nullptr, false);
        if (document.is_discarded()) {
            ADD_FAILURE() << entry.path() << " is no JSON document";
            continue;
        }
        for (const auto& description : document.value("Metadata", nlohmann::json::array())) {
            if (description.is_object()) {
                described[description.value("ID", -1LL)] = description.value("Name", std::string());
            }
        }
        for (const auto& point : document.value("Data", nlohmann::json::array())) {
            if (point.is_object()) {
                names.insert(described[point.value("ID", -1LL)]);
            }
        }
    }
    return names;
}

// The names the features of a command line give ("-f a -z -f b": a, b).
std::vector<std::string> featureNames(const std::string& features) {
    std::vector<std::string> names;
    const std::vector<std::string> words = [&] {
        std::vector<std::string> split;
        std::string word;
        for (const char c : features + " ") {
            if (c == ' ') {
                if (!word.empty()) {
                    split.push_back(word);
                }
                word.clear();
            } else {
                word += c;
            }
        }
        return split;
    }();
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        if (words[i] == "-f") {
            names.push_back(words[i + 1]);
        }
    }
    return names;
}

class LivePathsTable : public LivePaths, public ::testing::WithParamInterface<LiveRow> {};

TEST_P(LivePathsTable, EveryPathGivesTheLiveRunsTablesOrSaysWhy) {
    const LiveRow& row = GetParam();
    const std::string machine = machineOf(row.model);
    const std::vector<std::string> offered = offeredFeatures(row.model);
    for (const std::string& feature : featureNames(row.features)) {
        if (std::find(offered.begin(), offered.end(), feature) == offered.end()) {
            GTEST_SKIP() << row.model << " does not offer " << feature;
        }
    }
    const std::string config = configOption(row);
    ASSERT_EQ(pavrit(config + row.features + " -t " + std::to_string(row.seconds) + " -o live/r", machine), 0)
        << file("run.out") << file("run.err");
    const std::string oracle = reportTables(file("live/r.csv"));
    ASSERT_GE(oracle.size(), 200u) << "the run gave no tables:\n" << file("live/r.csv") << file("run.err");

    expectLibraryGives("live/r.etl", "live/r.csv", machine, oracle);

    SCOPED_TRACE("a continuous run");
    const int status = pavrit(config + row.features + " --continuous-collection -t 3 -o cont/p -r json", machine);
    const std::string console = file("run.out") + file("run.err");
    const std::set<std::string> delivered = deliveredContainers(m_dir + "/cont");
    EXPECT_EQ(status, delivered.empty() ? 255 : 0) << console;
    for (const std::string& container : delivered) {
        // A container's tables in the summary are titled after it.
        EXPECT_NE(oracle.find("\n" + container), std::string::npos)
            << "a continuous run delivered points of \"" << container << "\", which the live run's tables do not show";
    }
    for (const std::string& feature : featureNames(row.features)) {
        const std::string reason = "Feature " + feature + " gave no report";
        std::size_t lines = 0;
        for (std::size_t at = console.find(reason); at != std::string::npos; at = console.find(reason, at + 1)) {
            ++lines;
        }
        // A feature that delivered nothing says why in one line; one that delivered says nothing.
        EXPECT_LE(lines, 1u) << console;
        if (delivered.empty()) {
            EXPECT_EQ(lines, 1u) << "a continuous run without points does not say why:\n" << console;
        }
    }
}

const LiveRow kDemoStandby{"standby_demo", "demo.json", "-f connected-standby -z", nullptr, 4};

INSTANTIATE_TEST_SUITE_P(Quick, LivePathsTable, ::testing::Values(kDemoStandby),
                         [](const auto& info) { return info.param.name; });

std::vector<LiveRow> everyLiveRow() {
    std::vector<LiveRow> rows;
    for (const char* model : kShippedModels) {
        std::string name = std::string("standby_") + model;
        name = name.substr(0, name.find('.'));
        std::replace(name.begin(), name.end(), '-', '_');
        rows.push_back({name, model, "-f connected-standby -z", nullptr, 4});
    }
    for (const ConfigGroup& group : kConfigGroups) {
        // "-f cpu-pkgc-dbg" gives "configured_cpu_pkgc_dbg".
        std::string name = "configured";
        for (const std::string& feature : featureNames(group.features)) {
            name += "_" + feature;
        }
        std::replace(name.begin(), name.end(), '-', '_');
        rows.push_back({name, group.machine, group.features, group.lines, 3});
    }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Endings, LivePathsTable, ::testing::ValuesIn(everyLiveRow()),
                         [](const auto& info) { return info.param.name; });

// ---- the stored-only fixtures: a library host reads them as -i does ----

struct StoredRow {
    const char* name;
    const char* generator;  // writes the result in the current directory
    const char* result;
    const char* report;     // the report a post-processing of the result writes beside it
};

class StoredOnlyLibraryTable : public LivePaths, public ::testing::WithParamInterface<StoredRow> {};

TEST_P(StoredOnlyLibraryTable, ALibraryHostGivesTheStoredTables) {
    const StoredRow& row = GetParam();
    ASSERT_EQ(runProgram("cd '" + m_dir + "' && '" + PAVRIT_FIXTURE_DIR + "/" + row.generator + "'").exitCode, 0);
    ASSERT_EQ(pavrit(std::string("-i ") + row.result + " -o stored/r", m_machine), 0) << file("run.err");
    const std::string oracle = reportTables(file("stored/r.csv"));
    ASSERT_GE(oracle.size(), 200u) << file("stored/r.csv");
    expectLibraryGives(row.result, row.report, m_machine, oracle);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, StoredOnlyLibraryTable,
    ::testing::Values(StoredRow{"wakelock", "e2e_wakelock_fixture", "wakelock.pv2", "wakelock.csv"},
                      StoredRow{"sc_dstate", "e2e_sc_dstate_fixture", "run.pv2", "run.csv"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pwr::test
