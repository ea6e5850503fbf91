// Tables of totals whose time was not all measured say so on the line after them, as a
// residency table says it in its Unknown state: also where a count read all ones in every
// sample that could have measured it (its row stays, without a total, with its line, and the
// table's total, which would lack it, is left out), and where the run's last sample read all
// ones (the line holds the last interval, as the residency table's Unknown does). Rows of
// every test run; the gaps table holds the runs of a source reading all ones one sample in
// three.
#include <regex>
#include <string>

#include "sources/model_groups.h"

namespace unmeasured_rows {

using pwr::test::SourceRun;

// The time a "Time not measured" line gives its entity, in ms, and its share of the run in %;
// false without such a line for the entity.
bool lineTime(const SourceRun& run, const std::string& entity, double& ms, double& share) {
    const std::regex part(entity + R"( ([0-9.]+) ms \(([0-9.]+) % of)");
    for (const std::string& line : run.notMeasuredLines) {
        std::smatch found;
        if (std::regex_search(line, found, part)) {
            ms = std::stod(found[1]);
            share = std::stod(found[2]);
            return true;
        }
    }
    return false;
}

std::string textOf(const SourceRun& run) {
    return run.report + "\n" + run.console;
}

class UnmeasuredRows : public pwr::test::RemovedSourcesTest {
  protected:
    // The shipped model with the `allOnesEvery` section given.
    std::string modelWith(const std::string& machine, const nlohmann::json& allOnesEvery, const std::string& name) {
        const std::string path = m_dir + "/" + name + ".json";
        std::ofstream(path) << nlohmann::json{{"base", pwr::test::sourceDir() + "/sim/machines/" + machine},
                                              {"patch", nlohmann::json::array({{{"op", "add"},
                                                                                {"path", "/allOnesEvery"},
                                                                                {"value", allOnesEvery}}})}}
                                   .dump();
        return path;
    }
};

// The IO bandwidth's READ field reads all ones at every second sample: each reading between is
// only the new baseline of the next, so no interval of READ is measured.
TEST_F(UnmeasuredRows, ACountNeverMeasuredKeepsItsRowAndLine) {
    const std::string model = modelWith("demo.json", {{"fields", {{"0x1a067102:0:6:31:0", 2}}}}, "read");
    const SourceRun run = runOn(model, "-f io-bw", "read", "-t 2");
    ASSERT_EQ(run.status, 0) << run.console;
    const auto table = run.tables.find("IO Bandwidth Summary: Average Rate and Total");
    ASSERT_NE(table, run.tables.end()) << textOf(run);
    const auto read = table->second.find("SoC | READ");
    ASSERT_NE(read, table->second.end()) << "the row of READ is lost\n" << textOf(run);
    for (const char* column : {"Average Rate (MB/s)", "Total (bytes)"}) {
        ASSERT_EQ(read->second.count(column), 1u) << column << "\n" << textOf(run);
        EXPECT_EQ(read->second.at(column), "") << column << ": a value of a count never measured\n" << textOf(run);
    }
    EXPECT_EQ(table->second.count("Total"), 0u) << "a total without READ\n" << textOf(run);
    const auto write = table->second.find("SoC | WRITE");
    ASSERT_NE(write, table->second.end()) << textOf(run);
    EXPECT_EQ(write->second.at("Average Rate (MB/s)"), "64.00") << textOf(run);
    double ms = 0.0;
    double share = 0.0;
    ASSERT_TRUE(lineTime(run, "SoC READ", ms, share)) << "no line naming the row that lost time\n" << textOf(run);
    EXPECT_GT(share, 95.0) << textOf(run);
}

// The package C-state block causes' counts and the package C-state residencies read all ones at
// the same samples, the run's last among them: the line after the table of counts gives the time
// the residency table gives as Unknown. (Which instant is the last depends on the run's timing: the
// row runs again with the count of instants the driver saw until the last reads all ones.)
TEST_F(UnmeasuredRows, TheLastSampleLeftOutIsInTheLine) {
    int every = 13;
    for (int attempt = 0; attempt < 4; ++attempt) {
        SCOPED_TRACE("all ones every " + std::to_string(every) + " samples");
        const std::string model = modelWith(
            "demo.json", {{"samples", {{"0x1a067102:0:0", every}, {"0x1a067102:0:15", every}}}}, "last");
        const SourceRun run = runOn(model, "-f cpu-pkgc-dbg -f cpu-pkg-cstate-res", "last", "-t 1");
        ASSERT_EQ(run.status, 0) << run.console;
        static const std::regex gaps(R"(all-ones PMT guid=0x1A067102 endpoint=0 sample=15 size=\d+ samples=(\d+) of=(\d+))");
        std::smatch found;
        ASSERT_TRUE(std::regex_search(run.requests, found, gaps)) << run.requests;
        const int instants = std::stoi(found[2]);
        if (instants % every != 0) {
            every = instants;  // the last instant was read: again, with it reading all ones
            continue;
        }
        const auto table =
            run.tables.find("Platform Monitoring Technology CPU Package C-States Residency Summary: Residency "
                            "(Percentage and Time)");
        ASSERT_NE(table, run.tables.end()) << textOf(run);
        const auto unknown = table->second.find("Unknown");
        ASSERT_NE(unknown, table->second.end()) << textOf(run);
        const double residencyMs = std::stod(unknown->second.at("Package Residency (msec)"));
        ASSERT_GT(residencyMs, 0.0) << textOf(run);
        double ms = 0.0;
        double share = 0.0;
        ASSERT_TRUE(lineTime(run, R"(CPU Package C-State Debug \(Package Block Cause\))", ms, share))
            << "no line\n" << textOf(run);
        EXPECT_NEAR(ms, residencyMs, 0.05) << textOf(run);
        return;
    }
    FAIL() << "the run's last sample never read all ones";
}

}  // namespace unmeasured_rows
