// Counter rows the generated tables did not reach: the features a line of -c offers (the
// package C-state blocker counters, enabled by the two METRIC-ENABLED lines the shipped
// configuration names), and counters whose feature keeps a rule of its own for a step back.
// Each counter a group's run reads is reset once mid-run, made to read all ones one sample in
// three, and removed, and held to the group's control run as every row of the removed-sources
// table is (tests/sources/counter_rows.h): a reset is an interval not measured, said once, the
// reading the counter's new baseline, never a wrap of 2^N counted; a sample that read all ones
// costs its own interval (and the one after it, only a baseline), said in a line that gives the
// time, never a part of the run silently.
//
// Residency counters that advance in coarse steps are also run at their full rate (a state held
// for the whole run) with short poll intervals: a state held for a whole interval reads up to one
// step more than the interval, and that is the interval, not time refused.
//
// A row of each kind runs in every test run; the whole table of the configured groups is
// labelled "counters" (make test-counters).
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "sources/counter_rows.h"

namespace configured_counter_rows {

using pwr::test::Damage;
using pwr::test::SourceRow;

// The lines a copy of the shipped configuration gets to offer a feature only -c offers.
struct ConfiguredGroup {
    const char* name;
    const char* machine;
    const char* features;
    const char* lines;
};

const ConfiguredGroup kConfiguredGroups[] = {
    {"PackageCStateBlockers", "demo.json", "-f cpu-pkgc-dbg",
     "VESSAMOR_CPU-PKGC-DBG_METRIC-ENABLED_MSG_READ-WHEN=REQUIREMENTS\n"
     "VESSAMOR_CPU-PKGC-DBG_METRIC-ENABLED_CONSTANT_VALUE=TRUE\n"},
};

void PrintTo(const ConfiguredGroup& group, std::ostream* out) {
    *out << group.machine << " " << group.features;
}

class ConfiguredRowsTest : public pwr::test::RemovedSourcesTest {
  protected:
    // The group's features, after -c and a copy of the shipped configuration with its lines.
    std::string configuredFeatures(const ConfiguredGroup& group) {
        const std::string config = m_dir + "/" + group.name + ".txt";
        std::ofstream(config) << pwr::test::fileText(pwr::test::binDir() + "/configs/PavritConfig.txt")
                              << group.lines;
        return "-c '" + config + "' " + group.features;
    }

    static std::string joined(const std::vector<std::string>& failures) {
        std::string text;
        for (const std::string& failure : failures) {
            text += failure + "\n";
        }
        return text;
    }
};

struct KindRow {
    const char* kind;
    const char* source;
    Damage damage;
};

const KindRow kKindRows[] = {
    // The DMI blocker counter (10 a second, 32 bits) reset 2.0 s after the boot in a 3 s run: once
    // counted as a wrap of 2^32 blocks (Total 4294967311), nothing said.
    {"BlockerCounterStepsBack", "MMIO 0xFEDC5A44", Damage::StepsBackOnce},
    // The PCIe LTR blocker counter reading all ones one sample in three: two intervals in three
    // were dropped from its total with no line (52 of its 150 blocks, beside DMI's whole run).
    {"BlockerCounterAllOnesOneInThree", "MMIO 0xFEDC5A40", Damage::AllOnesOneInThree},
};

void PrintTo(const KindRow& row, std::ostream* out) {
    *out << row.kind;
}

class ConfiguredCounterRows : public ConfiguredRowsTest, public ::testing::WithParamInterface<KindRow> {};

TEST_P(ConfiguredCounterRows, TheOtherEntitiesKeepTheirNumbersAndWhatIsNotMeasuredIsSaid) {
    const KindRow& kind = GetParam();
    const ConfiguredGroup& group = kConfiguredGroups[0];
    const std::string features = configuredFeatures(group);
    const nlohmann::json model = pwr::test::resolvedModel(pwr::test::sourceDir() + "/sim/machines/" + group.machine);
    const pwr::test::ReadSource source = pwr::test::parseSource(kind.source);
    std::vector<std::string> failures;
    int rows = 0;
    if (kind.damage == Damage::StepsBackOnce) {
        for (const SourceRow& row : pwr::test::counterRows(group.machine, features, model, source)) {
            if (row.damage == kind.damage) {
                checkRow(row, failures);
                ++rows;
            }
        }
    } else {
        checkRow(SourceRow{group.machine, features, source.text, kind.damage}, failures);
        ++rows;
    }
    ASSERT_EQ(rows, 1) << kind.source << " is no counter of the model that makes such a row";
    EXPECT_TRUE(failures.empty()) << joined(failures);
}

std::string kindName(const ::testing::TestParamInfo<KindRow>& info) {
    return info.param.kind;
}

INSTANTIATE_TEST_SUITE_P(Kinds, ConfiguredCounterRows, ::testing::ValuesIn(kKindRows), kindName);

// The whole table of a configured group: every source its run reads removed and read all ones
// one sample in three, and every counter among them wrapping, reset and polled slowly.
class ConfiguredCounterTable : public ConfiguredRowsTest, public ::testing::WithParamInterface<ConfiguredGroup> {};

TEST_P(ConfiguredCounterTable, EverySourceOfTheGroup) {
    const ConfiguredGroup& group = GetParam();
    const auto start = std::chrono::steady_clock::now();
    const std::string features = configuredFeatures(group);
    const auto& base = baseline(group.machine, features);
    const std::vector<pwr::test::ReadSource> sources = pwr::test::readSources(base.first.requests);
    ASSERT_FALSE(sources.empty()) << features << " reads nothing\n" << base.first.requests;
    const nlohmann::json model = pwr::test::resolvedModel(pwr::test::sourceDir() + "/sim/machines/" + group.machine);
    std::vector<std::string> failures;
    int rows = 0;
    std::set<std::string> seen;
    for (const pwr::test::ReadSource& source : sources) {
        if (!seen.insert(source.text).second) {
            continue;
        }
        for (Damage damage : {Damage::Removed, Damage::AllOnesOneInThree}) {
            if (!pwr::test::damagePatch(model, source, damage).is_null()) {
                checkRow(SourceRow{group.machine, features, source.text, damage}, failures);
                ++rows;
            }
        }
        for (const SourceRow& row : pwr::test::counterRows(group.machine, features, model, source)) {
            checkRow(row, failures);
            ++rows;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(failures.empty()) << joined(failures);
    std::printf("%s %s: %d rows in %.1f s\n", group.machine, group.features, rows, seconds);
}

std::string groupName(const ::testing::TestParamInfo<ConfiguredGroup>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Groups, ConfiguredCounterTable, ::testing::ValuesIn(kConfiguredGroups), groupName);

// A residency counter at its full rate: the machine model's counter of one state counts at the
// rate of its steps (its state held the whole run, the other states' counters still), the run
// polled every `-n` ms. Held to the control run of the same model at the default interval: no
// time Unknown, no line, and the state's share within two steps per interval of the control's.
// The IVR rows run in every test run; the rows of the other residency features read from counters
// (each container knowing its counter's step from the plug-in that reads it) are labelled
// "counters".
struct FullRateRow {
    const char* name;
    const char* machine;
    const char* features;
    const char* table;      // the residency table's title
    const char* state;      // the state held
    const char* counter;    // the JSON pointer of its counter in the model
    double stepsPerSecond;  // its full rate
    std::vector<const char*> stilled;  // the other states' counters, made to stand still
    int pollMs;
    const char* column = "Residency (%)";  // the column of the state's share
};

const FullRateRow kFullRateRows[] = {
    // The IVR1 counter of 100 us steps: a 0.84 ms interval truly read 0.9 ms, refused as more
    // than 1 % over it, its interval and the next Unknown: 35 % of the run at -n 1, no line.
    {"IvrPolledEveryMs", "demo.json", "-f pch-ivr-state", "PCH Idle Voltage Reduction (IVR) Summary: Residency (Percentage and Time)",
     "IVR1", "/mmio/0xfe001c00/counter", 10000.0, {"/mmio/0xfe001c04/counter"}, 1},
    {"IvrPolledEvery2Ms", "demo.json", "-f pch-ivr-state", "PCH Idle Voltage Reduction (IVR) Summary: Residency (Percentage and Time)",
     "IVR1", "/mmio/0xfe001c00/counter", 10000.0, {"/mmio/0xfe001c04/counter"}, 2},
    {"IvrPolledEvery5Ms", "demo.json", "-f pch-ivr-state", "PCH Idle Voltage Reduction (IVR) Summary: Residency (Percentage and Time)",
     "IVR1", "/mmio/0xfe001c00/counter", 10000.0, {"/mmio/0xfe001c04/counter"}, 5},
};

void PrintTo(const FullRateRow& row, std::ostream* out) {
    *out << row.name;
}

class FullRateResidency : public pwr::test::RemovedSourcesTest, public ::testing::WithParamInterface<FullRateRow> {};

TEST_P(FullRateResidency, AStateHeldForEveryIntervalIsTheWholeRun) {
    const FullRateRow& row = GetParam();
    nlohmann::json patch = nlohmann::json::array();
    patch.push_back({{"op", "replace"}, {"path", std::string(row.counter) + "/ratePerSecond"}, {"value", static_cast<uint64_t>(row.stepsPerSecond)}});
    for (const char* still : row.stilled) {
        patch.push_back({{"op", "replace"}, {"path", std::string(still) + "/ratePerSecond"}, {"value", 0}});
    }
    const std::string variant = m_dir + "/full-rate.json";
    std::ofstream(variant) << nlohmann::json{{"base", pwr::test::sourceDir() + "/sim/machines/" + row.machine},
                                            {"patch", patch}}
                                  .dump();
    const pwr::test::SourceRun control = runOn(variant, row.features, "control", "-t 2");
    const pwr::test::SourceRun polled = runOn(variant, row.features, "polled", "-t 2 -n " + std::to_string(row.pollMs));
    ASSERT_EQ(control.status, 0) << control.console;
    ASSERT_EQ(polled.status, 0) << polled.console;
    ASSERT_EQ(control.tables.count(row.table), 1u) << control.report;
    ASSERT_EQ(polled.tables.count(row.table), 1u) << polled.report;
    const auto& was = control.tables.at(row.table);
    const auto& now = polled.tables.at(row.table);
    ASSERT_EQ(was.count(row.state), 1u) << control.report;
    ASSERT_EQ(now.count(row.state), 1u) << polled.report;
    // A counter read at the polls only has the time before the run's first poll and after its
    // last Unknown, as its line says; beyond that, no time is Unknown (both rounded to hundredths).
    const auto unknownShare = [&row](const pwr::test::SourceRun& run, const std::string& title, double& beyond) {
        const auto& rows = run.tables.at(title);
        const auto unknown = rows.find("Unknown");
        beyond = 0.0;
        return unknown == rows.end() ||
               pwr::test::unknownBeyondReadings(run.outsideReadings, run.outsidePollsMs, run.seconds, title,
                                                row.column, unknown->second.at(row.column), beyond);
    };
    double beyond = 0.0;
    EXPECT_TRUE(unknownShare(polled, row.table, beyond) && beyond <= 0.03)
        << "time Unknown in a run whose every interval was read (" << beyond << " % beyond its first and last polls):\n"
        << polled.report << polled.console;
    // An interval whose reading ran past it is the interval: the next reading falls short of
    // its interval by as much, a step at most, which goes to the states not counted. Each run's
    // share is compared as its share of the time it measured.
    const auto measuredShare = [&row](const pwr::test::SourceRun& run, const std::string& title) {
        const auto& rows = run.tables.at(title);
        const auto unknown = rows.find("Unknown");
        const double notMeasured =
            unknown == rows.end() ? 0.0 : std::strtod(unknown->second.at(row.column).c_str(), nullptr);
        const double share = std::strtod(rows.at(row.state).at(row.column).c_str(), nullptr);
        return notMeasured < 100.0 ? 100.0 * share / (100.0 - notMeasured) : 0.0;
    };
    const double stepMs = 1000.0 / row.stepsPerSecond;
    const double slack = 100.0 * stepMs / row.pollMs;
    EXPECT_NEAR(measuredShare(polled, row.table), measuredShare(control, row.table), slack)
        << polled.report << control.report;
    EXPECT_TRUE(pwr::test::lossLines(polled.console).empty()) << polled.console;
}

std::string fullRateName(const ::testing::TestParamInfo<FullRateRow>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Polls, FullRateResidency, ::testing::ValuesIn(kFullRateRows), fullRateName);

// The other residency features fed by counters of a coarse clock, each at -n 1, 2 and 5: the
// PMC's D3 residency counters (32.768 kHz), the S0ix blocker counters (milliseconds) and the PCH
// activity counters (100 us, polled at maximum detail).
const char* const kD3Table = "PMC D3 State Summary: Residency (Percentage and Time)";
const char* const kBlockerTable = "S0ix Substate Debug (Blocking Reasons) Summary: Residency (Percentage and Time)";
const char* const kActivityTable = "PCH Active State Summary: Residency (Percentage and Time)";
const FullRateRow kFeatureRows[] = {
    {"D3ResidencyPolledEveryMs", "demo.json", "-f pmc-ip-d3-res", kD3Table, "D3", "/telem/pmc:0x10/counter", 32768.0,
     {"/telem/pmc:0x12/counter"}, 1, "XHCI Residency (%)"},
    {"D3ResidencyPolledEvery2Ms", "demo.json", "-f pmc-ip-d3-res", kD3Table, "D3", "/telem/pmc:0x10/counter", 32768.0,
     {"/telem/pmc:0x12/counter"}, 2, "XHCI Residency (%)"},
    {"D3ResidencyPolledEvery5Ms", "demo.json", "-f pmc-ip-d3-res", kD3Table, "D3", "/telem/pmc:0x10/counter", 32768.0,
     {"/telem/pmc:0x12/counter"}, 5, "XHCI Residency (%)"},
    {"BlockerPolledEveryMs", "demo.json", "-f s0ix-subs-dbg", kBlockerTable, "Blocking", "/mmio/0xfe012100/counter",
     1000.0, {"/mmio/0xfe012104/counter", "/mmio/0xfe012108/counter"}, 1, "PMC:IP Not Ready Residency (%)"},
    {"BlockerPolledEvery2Ms", "demo.json", "-f s0ix-subs-dbg", kBlockerTable, "Blocking", "/mmio/0xfe012100/counter",
     1000.0, {"/mmio/0xfe012104/counter", "/mmio/0xfe012108/counter"}, 2, "PMC:IP Not Ready Residency (%)"},
    {"BlockerPolledEvery5Ms", "demo.json", "-f s0ix-subs-dbg", kBlockerTable, "Blocking", "/mmio/0xfe012100/counter",
     1000.0, {"/mmio/0xfe012104/counter", "/mmio/0xfe012108/counter"}, 5, "PMC:IP Not Ready Residency (%)"},
    {"ActivityPolledEveryMs", "demo.json", "-m -f pch-ip-active", kActivityTable, "Active", "/mmio/0xfe001950/counter",
     10000.0, {}, 1, "XHCI Residency (%)"},
    {"ActivityPolledEvery2Ms", "demo.json", "-m -f pch-ip-active", kActivityTable, "Active", "/mmio/0xfe001950/counter",
     10000.0, {}, 2, "XHCI Residency (%)"},
    {"ActivityPolledEvery5Ms", "demo.json", "-m -f pch-ip-active", kActivityTable, "Active", "/mmio/0xfe001950/counter",
     10000.0, {}, 5, "XHCI Residency (%)"},
};

INSTANTIATE_TEST_SUITE_P(Features, FullRateResidency, ::testing::ValuesIn(kFeatureRows), fullRateName);

}  // namespace configured_counter_rows
