// Every path a stored result takes gives the tables of the run it stores, and a result that
// cannot be read says why.
//
// The paths table: a run of a feature that needs -z (connected standby, on every shipped model
// that offers it), or a stored-only result (the wakelock and sc-dstate fixtures), is read back
// with -i, converted with --convert-to-pv2 and read again, and a slice of it is converted and read
// again. The oracle is the run's own report: every path gives its tables byte for byte (a slice's
// are the tables -i gives of the same slice), exits 0, and names no loss. A row of the demo's
// connected standby runs with every test; the whole table is labelled endings.
//
// The damaged metadata table: a converted result whose metadata section lost a byte (a record's
// type tag, a name's length), and a file of random bytes, are refused with a line that names the
// file and what of it cannot be read, and the run fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "plugins/demo_machine_run.h"
#include "sources/model_groups.h"
#include "support/test_support.h"

namespace pwr::test {
namespace {

// What a path gave: its exit status, its error text and its report's tables.
struct PathResult {
    int status = -1;
    std::string errors;
    std::string tables;
};

class StoredPaths : public DemoMachineTest {
  protected:
    PathResult run(const std::string& arguments, const std::string& machine, const std::string& report) {
        PathResult result;
        result.status = pavrit(arguments, machine);
        result.errors = file("run.out") + file("run.err");
        result.tables = reportTables(file(report));
        return result;
    }

    // Holds the path to the oracle: exit 0, no loss named, the oracle's tables byte for byte.
    void expectSame(const std::string& path, const PathResult& got, const std::string& oracle) {
        SCOPED_TRACE(path);
        EXPECT_EQ(got.status, 0) << got.errors;
        EXPECT_EQ(got.errors.find("incomplete"), std::string::npos) << got.errors;
        EXPECT_EQ(got.errors.find("could not be read"), std::string::npos) << got.errors;
        EXPECT_EQ(got.tables, oracle) << got.errors;
    }

    // The collection's begin in ticks, from a report's header; 0 when it has none.
    static uint64_t beginOf(const std::string& report) {
        const std::string key = "Collection begin timestamp: ";
        const std::size_t at = report.find(key);
        return at == std::string::npos ? 0 : std::strtoull(report.c_str() + at + key.size(), nullptr, 10);
    }

    // Every path of the result `result` (a run's prefix or a stored file) against `oracle`, the
    // tables of the run it stores; the slice from `fromS` to `toS` seconds after its begin.
    void everyPath(const std::string& result, const std::string& machine, const std::string& oracle,
                   const std::string& report, double fromS, double toS) {
        ASSERT_GE(oracle.size(), 200u) << "the run gave no tables:\n" << oracle;
        expectSame("-i", run("-i " + result + " -o readback/r", machine, "readback/r.csv"), oracle);

        const PathResult converted = run("-i " + result + " --convert-to-pv2 -o conv/c", machine, "conv/c.csv");
        EXPECT_EQ(converted.status, 0) << converted.errors;
        expectSame("--convert-to-pv2, then -i", run("-i conv/c.pv2 -o conv/again", machine, "conv/again.csv"),
                   oracle);

        const uint64_t begin = beginOf(report);
        ASSERT_NE(begin, 0u) << report;
        constexpr double kTicksPerSecond = 1e7;
        const std::string range = " --result-slice-range " +
                                  std::to_string(begin + static_cast<uint64_t>(fromS * kTicksPerSecond)) + "," +
                                  std::to_string(begin + static_cast<uint64_t>(toS * kTicksPerSecond));
        const PathResult slice = run("-i " + result + range + " -o slice/s", machine, "slice/s.csv");
        EXPECT_EQ(slice.status, 0) << slice.errors;
        ASSERT_GE(slice.tables.size(), 200u) << "the slice gave no tables:\n" << slice.errors;
        const PathResult saved =
            run("-i " + result + range + " --convert-to-pv2 -o slice/saved", machine, "slice/saved.csv");
        EXPECT_EQ(saved.status, 0) << saved.errors;
        expectSame("a converted slice, then -i", run("-i slice/saved.pv2 -o slice/again", machine, "slice/again.csv"),
                   slice.tables);
    }
};

// ---- connected standby on the shipped models ----

// A model file's name as a test name: "demo-sleep.json" gives "demo_sleep".
std::string modelRowName(const std::string& model) {
    std::string name = model.substr(0, model.find('.'));
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

class StandbyPathsTable : public StoredPaths, public ::testing::WithParamInterface<std::string> {};

TEST_P(StandbyPathsTable, EveryPathGivesTheRunsTables) {
    const std::string model = sourceDir() + "/sim/machines/" + GetParam();
    const std::vector<std::string> offered = offeredFeatures(GetParam());
    if (std::find(offered.begin(), offered.end(), "connected-standby") == offered.end()) {
        GTEST_SKIP() << GetParam() << " does not offer connected-standby";
    }
    const PathResult live = run("-f connected-standby -z -t 4 -o live/r", model, "live/r.csv");
    ASSERT_EQ(live.status, 0) << live.errors;
    ASSERT_NE(live.tables.find("Total Display Off duration instances: 1 incidents"), std::string::npos)
        << live.tables;
    everyPath("live/r", model, live.tables, file("live/r.csv"), 1.0, 3.0);
}

INSTANTIATE_TEST_SUITE_P(Quick, StandbyPathsTable, ::testing::Values(std::string("demo.json")),
                         [](const auto& info) { return modelRowName(info.param); });
INSTANTIATE_TEST_SUITE_P(Endings, StandbyPathsTable,
                         ::testing::ValuesIn(std::vector<std::string>(std::begin(kShippedModels), std::end(kShippedModels))),
                         [](const auto& info) { return modelRowName(info.param); });

// ---- the stored-only fixtures ----

struct FixtureRow {
    const char* name;
    const char* generator;  // writes the result in the current directory
    const char* result;
    double fromS;  // the slice, in seconds after the collection's begin
    double toS;
};

class FixturePathsTable : public StoredPaths, public ::testing::WithParamInterface<FixtureRow> {};

TEST_P(FixturePathsTable, EveryPathGivesTheStoredTables) {
    const FixtureRow& row = GetParam();
    ASSERT_EQ(runProgram("cd '" + m_dir + "' && '" + PAVRIT_FIXTURE_DIR + "/" + row.generator + "'").exitCode, 0);
    const PathResult stored = run(std::string("-i ") + row.result + " -o stored/r", m_machine, "stored/r.csv");
    ASSERT_EQ(stored.status, 0) << stored.errors;
    everyPath(row.result, m_machine, stored.tables, file("stored/r.csv"), row.fromS, row.toS);
}

INSTANTIATE_TEST_SUITE_P(Endings, FixturePathsTable,
                         ::testing::Values(FixtureRow{"wakelock", "e2e_wakelock_fixture", "wakelock.pv2", 1.5, 5.5},
                                           FixtureRow{"sc_dstate", "e2e_sc_dstate_fixture", "run.pv2", 0.25, 0.75}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- damaged metadata ----

// The offset of the body of a result's second metadata section (the run's records): after the
// header word, the system section's descriptor and body, and its own descriptor.
std::size_t recordsMetadataAt(const std::vector<char>& bytes) {
    constexpr std::size_t kDescriptor = 47;
    uint64_t systemBytes = 0;
    std::memcpy(&systemBytes, bytes.data() + 8, sizeof(systemBytes));
    return 8 + kDescriptor + static_cast<std::size_t>(systemBytes) + kDescriptor;
}

struct DamageRow {
    const char* name;
    int flipAt;  // the byte of the records' metadata flipped; -1, -2: the file is random bytes
    const char* said;  // what the line that refuses it says after the file's name
};

class DamagedMetadataTable : public StoredPaths, public ::testing::WithParamInterface<DamageRow> {};

TEST_P(DamagedMetadataTable, IsRefusedWithTheFileAndWhatCannotBeRead) {
    const DamageRow& row = GetParam();
    std::vector<char> bytes;
    if (row.flipAt >= 0) {
        ASSERT_EQ(pavrit("-f pkg-pwr -t 1 -o live/r"), 0) << file("run.err");
        ASSERT_EQ(pavrit("-i live/r --convert-to-pv2 -o live/c"), 0) << file("run.err");
        const std::string text = file("live/c.pv2");
        bytes.assign(text.begin(), text.end());
        const std::size_t at = recordsMetadataAt(bytes) + static_cast<std::size_t>(row.flipAt);
        ASSERT_LT(at, bytes.size());
        bytes[at] = static_cast<char>(~bytes[at]);
    } else {
        std::mt19937 random(111);
        for (int i = 0; i < 20000; ++i) {
            bytes.push_back(static_cast<char>(random()));
        }
        // The header word's top bit tells a result file: without it, or with it and a random
        // metadata section after it.
        bytes[7] = static_cast<char>(row.flipAt == -1 ? bytes[7] & 0x7F : bytes[7] | 0x80);
    }
    std::ofstream(m_dir + "/d.pv2", std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    const PathResult read = run("-i d.pv2 -o again", m_machine, "again.csv");
    EXPECT_EQ(read.status, 255) << read.errors;
    EXPECT_NE(read.errors.find(std::string("ERROR: d.pv2") + row.said), std::string::npos) << read.errors;
}

INSTANTIATE_TEST_SUITE_P(
    Quick, DamagedMetadataTable,
    ::testing::Values(
        // The first record's type tag (the feature list's), and the length of its name.
        DamageRow{"type_tag", 0, ": the metadata record at offset "},
        DamageRow{"name_length", 4, ": the metadata record at offset "},
        DamageRow{"random_bytes", -1, " does not begin with the header of a result file"},
        DamageRow{"random_bytes_after_a_header", -2, ": the descriptor of the metadata section at offset 8 "}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pwr::test
