// Sources a feature can do without, MSRs the operating system denies, and stored values of a
// result changed on disk, each against its control run:
// - a register that feeds one table, or one state its table can count with another, costs
//   that table or that state (said), never the feature: every other table of the undamaged
//   run stays, with its numbers;
// - an MSR the OS security settings deny leaves out the records that read it and the feature
//   that reads it, said by one note that names the settings, and nothing is said of all ones;
// - a stored value the reports depend on that cannot be right (a base frequency outside its
//   processor's range, a begin or end timestamp that the wall clock disowns) costs only the
//   tables that need it, with a line and a non-zero status; the other tables are those of the
//   undamaged result.
// One row of each kind runs in every test run; the whole table is labelled "optional"
// (make test-optional).
#include <cmath>
#include <cstring>
#include <regex>

#include "plugins/removed_sources.h"

namespace {

using pwr::test::Cells;
using pwr::test::Damage;
using pwr::test::SourceRow;
using pwr::test::SourceRun;

// A register the feature does without, removed or reading all ones: the package limits feed
// only the limits table; the display's VRR words only its VRR lines; without the active state's
// fixed counter the core table counts CC0 and CC1 as one state ("CC0+CC1"), as it counts CC1
// with a deep state whose counter is missing.
const SourceRow kOptionalRegisterRows[] = {
    {"demo.json", "-f hw-cpu-cstate", "MSR 0x30B", Damage::Removed, -1, true, {}},
    {"demo.json", "-f hw-cpu-cstate", "MSR 0x30B", Damage::AllOnes, -1, true, {}},
    {"demo.json", "-f pkg-pwr -f dram-pwr", "MSR 0x610", Damage::Removed, -1, true, nullptr, "",
     {"Package Limits Summary"}},
    {"demo.json", "-f pkg-pwr -f dram-pwr", "MSR 0x610", Damage::AllOnes, -1, true, nullptr, "",
     {"Package Limits Summary"}},
    // The VRR words feed the VRR lines alone: the refresh rate table stays.
    {"demo.json", "-f display-rr", "MMIO 0x6000070420", Damage::Removed, -1, true, {}},
    {"demo.json", "-f display-rr", "MMIO 0x6000070424", Damage::AllOnes, -1, true, {}},
    {"demo.json", "-f display-rr", "MMIO 0x6000070428", Damage::Removed, -1, true, {}},
};

// An MSR the OS denies, and the feature that reads it: the other feature keeps its tables.
struct DeniedRow {
    SourceRow row;
    const char* feature;
};
const DeniedRow kDeniedRows[] = {
    {{"demo.json", "-f hw-cpu-pstate -f pkg-pwr", "MSR 0xE7", Damage::Denied, -1, false, {}}, "hw-cpu-pstate"},
    {{"demo.json", "-f hw-cpu-cstate -f pkg-pwr", "MSR 0x3FD", Damage::Denied, -1, false, {}}, "hw-cpu-cstate"},
};

// A register, MMIO word or field read when the collection is set up, made denied, missing, all
// ones, or 0 where 0 cannot be right; or a sampled word that the decoding picks by position
// reading all ones. What needs it is left out with a line that names the feature and the
// register; every other table is the control's; nothing decoded from it is shown.
struct SetUpRow {
    SourceRow row;
    std::vector<std::string> decoded;  // texts of the report or console decoded from the value: never shown
    std::vector<std::string> said;     // texts of the line that names the loss: each shown
};
nlohmann::json replaced(const char* path, nlohmann::json value) {
    return {{"op", "replace"}, {"path", path}, {"value", std::move(value)}};
}
// The HWP requests of this model hand over to the package request.
constexpr const char* kHwpPackage = "../../tests/fixtures/machines/demo_hwp_package_request.json";
// The graphics residency counters of this model count at the GPU clock itself.
constexpr const char* kFullRateGraphics = "../../tests/fixtures/machines/tablet_full_rate_graphics_counters.json";
const SetUpRow kSetUpRows[] = {
    // The package C-state configuration: each register feeds its own lines of the text.
    {{"demo.json", "-f cpu-pkgc-cfg", "MSR 0xE2", Damage::Denied, -1, true, {}},
     {"PkgC State Limit:", "C1 Auto Demotion:"},
     {"cpu-pkgc-cfg", "CONFIG-CONTROL (MSR 0xe2)", "Energy Efficient Turbo Disable: No"}},
    {{"demo.json", "-f cpu-pkgc-cfg", "MSR 0xE2", Damage::Removed, -1, true, {}},
     {"PkgC State Limit:", "C1 Auto Demotion:"},
     {"CONFIG-CONTROL (MSR 0xe2)", "Energy Efficient Turbo Disable: No"}},
    {{"demo.json", "-f cpu-pkgc-cfg", "MSR 0xE2", Damage::AllOnes, -1, true, {}},
     {"PkgC State Limit:", "C1 Auto Demotion:"},
     {"CONFIG-CONTROL (MSR 0xe2) reads all ones", "Energy Efficient Turbo Disable: No"}},
    {{"demo.json", "-f cpu-pkgc-cfg", "MSR 0x1FC", Damage::Removed, -1, true, {}},
     {"Energy Efficient Turbo Disable:"},
     {"POWER-CTL (MSR 0x1fc)", "PkgC State Limit: C10", "C1 Auto Demotion: Yes"}},
    {{"demo.json", "-f cpu-pkgc-cfg", "MSR 0x1FC", Damage::Denied, -1, true, {}},
     {"Energy Efficient Turbo Disable:"},
     {"POWER-CTL (MSR 0x1fc)", "PkgC State Limit: C10"}},
    {{"demo.json", "-f cpu-pkgc-cfg", "MSR 0x1FC", Damage::AllOnes, -1, true, {}},
     {"Energy Efficient Turbo Disable:"},
     {"POWER-CTL (MSR 0x1fc) reads all ones", "PkgC State Limit: C10"}},
    // The feedback configuration and pointer decide whether the feedback is there: one not read
    // decides nothing, and is named.
    {{"hybrid.json", "-f hgs-feedback", "MSR 0x6C1", Damage::Denied, -1, false, {}},
     {"is not enabled"},
     {"HW-FBK-CONFIG"}},
    {{"hybrid.json", "-f hgs-feedback", "MSR 0x6C1", Damage::AllOnes, -1, false, {}},
     {"is not enabled"},
     {"HW-FBK-CONFIG"}},
    {{"hybrid.json", "-f hgs-feedback", "MSR 0x6C1", Damage::Removed, -1, false, {}},
     {"is not enabled"},
     {"HW-FBK-CONFIG"}},
    {{"hybrid.json", "-f hgs-feedback", "MSR 0x6C0", Damage::Denied, -1, false, {}},
     {"pointer is not valid"},
     {"HW-FBK-INTERFACE-PTR"}},
    {{"hybrid.json", "-f hgs-feedback", "MSR 0x6C0", Damage::AllOnes, -1, false, {}},
     {"pointer is not valid"},
     {"HW-FBK-INTERFACE-PTR"}},
    // Panel self-refresh control words of all ones: no eDP panel, in the note of its own.
    {{"demo.json", "-f panel-srr", "MMIO 0x6000060800 and 0x6000060900", Damage::AllOnes, -1, false,
      nlohmann::json::array({replaced("/mmio/0x6000060800", {{"value", "0xffffffff"}}),
                             replaced("/mmio/0x6000060900", {{"value", "0xffffffff"}})})},
     {"status word reads all ones", "gave no report"},
     {"eDP not detected. Panel self-refresh is not supported on this system"}},
    // A control word that cannot be read tells nothing of the panel: the status words report.
    {{"demo.json", "-f panel-srr", "MMIO 0x6000060800", Damage::Removed, -1, true, {}},
     {"eDP not detected"},
     {"panel-srr", "SRD-CTL"}},
    // TjMax 0 is no limit: no core is 0 C.
    {{"demo.json", "-f core-temp", "MSR 0x1A2 reading 0, not", Damage::AllOnes, -1, false,
      replaced("/msrs/0x1a2", {{"scope", "package"}, {"value", "0x0"}})},
     {},
     {"core-temp", "TJMAX-VAL", "reads 0"}},
    // An energy unit register of 0 holds no units (each would be a whole joule, watt and second):
    // no energy is measured with it.
    {{"demo.json", "-f pkg-pwr -f dram-pwr", "MSR 0x606 reading 0, not", Damage::AllOnes, -1, false,
      replaced("/msrs/0x606", {{"scope", "package"}, {"value", "0x0"}})},
     {},
     {"pkg-pwr: The energy unit register reads 0", "dram-pwr: The energy unit register reads 0"}},
    // A display total or link value of 0 cannot be right (the refresh rate divides by it): no
    // reading, named with its register, rather than a report that vanishes for no reason given.
    {{"demo.json", "-f display-rr", "MMIO 0x600007000C reading 0, not", Damage::AllOnes, -1, false,
      replaced("/mmio/0x600007000c", {{"value", "0x0"}})},
     {},
     {"display-rr: The register VTOTAL reads 0"}},
    {{"demo.json", "-f display-rr", "MMIO 0x6000070044 reading 0, not", Damage::AllOnes, -1, false,
      replaced("/mmio/0x6000070044", {{"value", "0x0"}})},
     {},
     {"display-rr: The register LINKN1 reads 0"}},
    // The graphics counter range word read all ones at the first sample only (its bit 4, GPU
    // clock / 256, is clear on this model): the counters' clock is decided by the first sample
    // that reads it.
    {{kFullRateGraphics, "-f hw-igfx-cstate", "MMIO 0xFEDC5910 at the first sample", Damage::AllOnes, -1, true,
      replaced("/mmio/0xfedc5910",
               {{"sequence", [] {
                     nlohmann::json values = nlohmann::json::array({"0xffffffff"});
                     for (int i = 0; i < 63; ++i) {
                         values.push_back("0x0");
                     }
                     return values;
                 }()}})},
     {},
     {"hw-igfx-cstate", "counter range word reads all ones"}},
    // A package request that the thread requests hand over to, read all ones one sample in three
    // or missing: its samples are left out, never decoded.
    {{kHwpPackage, "-f hw-cpu-hwp", "MSR 0x772", Damage::AllOnesOneInThree, -1, true, {}},
     {"25500", "25,500"},
     {"hw-cpu-hwp", "IA32-HWP-REQUEST-PKG reads all ones"}},
    {{kHwpPackage, "-f hw-cpu-hwp", "MSR 0x772", Damage::Removed, -1, false, {}},
     {"25500", "25,500"},
     {"hw-cpu-hwp", "IA32-HWP-REQUEST-PKG"}},
    // An MSR the operating system denies (no security setting named) costs what reads it: the
    // temperature offset, the limits of the limit register, a latency; never the feature's
    // other records or its set-up text.
    {{"demo.json", "-f pwr-limits", "MSR 0x1A2 denied", Damage::Denied, -1, true,
      {{"op", "add"}, {"path", "/msrs/0x1a2/denied"}, {"value", true}}, "",
      {"Power Limits Temperature Offset Summary - Sampled: Min/Max/Avg"}},
     {"Cannot collect feature"},
     {"pwr-limits: MSR 0x1A2 cannot be read on this system (access denied)"}},
    {{"demo.json", "-f pwr-limits", "MSR 0x610 denied", Damage::Denied, -1, true,
      {{"op", "add"}, {"path", "/msrs/0x610/denied"}, {"value", true}}},
     {"Cannot collect feature"},
     {"pwr-limits: MSR 0x610 cannot be read on this system (access denied)"}},
    {{"demo.json", "-f cpu-pkgc-cfg", "MSR 0x60B denied", Damage::Denied, -1, true,
      {{"op", "add"}, {"path", "/msrs/0x60b/denied"}, {"value", true}}},
     {"Cannot collect feature"},
     {"cpu-pkgc-cfg: MSR 0x60B cannot be read on this system (access denied)", "PkgC State Limit: C10"}},
};

// A stored value changed on disk: the base operating frequency, or the begin or end timestamp
// moved by seconds (the span longer than the wall clock's), or the begin timestamp moved late
// within the run (the span shorter).
struct StoredRow {
    const char* name;
    const char* field;  // "base", "begin" or "end"
    double value;       // MHz for the base; seconds the timestamp moves by
    // The tables that need the value (title fragments): they may be left out, no other.
    std::vector<std::string> needing;
    const char* said;  // a text of the line that says the loss
};
const StoredRow kStoredRows[] = {
    {"base below the processor's lowest frequency", "base", 1.0, {"C-State", "P-State", "CPU Frequencies"},
     "no CPU base operating frequency"},
    {"base above the processor's highest frequency", "base", 9000.0, {"C-State", "P-State", "CPU Frequencies"},
     "no CPU base operating frequency"},
    {"begin timestamp 5 s early", "begin", -5.0, {}, "the collection end timestamp of the result"},
    {"end timestamp 5 s late", "end", 5.0, {}, "the collection end timestamp of the result"},
    {"begin timestamp half a second late", "begin", 0.5, {}, "the collection end timestamp of the result"},
};

std::string joined(const std::vector<std::string>& failures) {
    std::string text;
    for (const std::string& failure : failures) {
        text += failure + "\n";
    }
    return text;
}

class OptionalSources : public pwr::test::RemovedSourcesTest {
  protected:
    // The denied row's checks beyond the frame's: the feature's note, once, naming the
    // settings; no line of all ones (no record read a register it could not read).
    void checkDenied(const DeniedRow& denied, std::vector<std::string>& failures) {
        SourceRun run;
        checkRow(denied.row, failures, &run);
        const std::string label = denied.row.source + " denied: ";
        const std::string note =
            std::string("NOTE: Cannot collect feature: ") + denied.feature + " (restricted by OS security settings)\n";
        std::size_t count = 0;
        for (std::size_t at = run.console.find(note); at != std::string::npos; at = run.console.find(note, at + 1)) {
            ++count;
        }
        if (count == 0) {
            failures.push_back(label + "no \"" + note.substr(0, note.size() - 1) + "\":\n" + run.console);
        }
        if (run.console.find("reads all ones") != std::string::npos) {
            failures.push_back(label + "a denied register is said to read all ones:\n" + run.console);
        }
    }

    // The set-up row's checks beyond the frame's: nothing decoded from the value is shown, and
    // the loss is said naming the feature and the register.
    void checkSetUp(const SetUpRow& setUp, std::vector<std::string>& failures) {
        SourceRun run;
        checkRow(setUp.row, failures, &run);
        const std::string label = setUp.row.machine + " " + setUp.row.features + ": " + setUp.row.source + " " +
                                  pwr::test::damageName(setUp.row.damage) + ": ";
        const std::string shown = run.report + run.console;
        for (const std::string& text : setUp.decoded) {
            if (shown.find(text) != std::string::npos) {
                failures.push_back(label + "\"" + text + "\" decoded from a value not read:\n" + run.console +
                                   run.report.substr(0, 4000));
            }
        }
        for (const std::string& text : setUp.said) {
            if (shown.find(text) == std::string::npos) {
                failures.push_back(label + "nothing says \"" + text + "\":\n" + run.console);
            }
        }
    }

    // A collection kept in the test directory: its result is <dir>/out/x.
    std::string collect(const std::string& features) {
        const std::string dir = m_dir + "/control";
        std::filesystem::create_directories(dir);
        const std::string command = "cd '" + dir + "' && PAVRIT_STATE_DIR='" + dir + "/state' PAVRIT_MACHINE='" +
                                    pwr::test::sourceDir() + "/sim/machines/demo.json' '" + pwr::test::binDir() +
                                    "/pavrit' " + features + " -t 1 -o out/x > run.out 2> run.err";
        EXPECT_EQ(pwr::test::runProgram(command).exitCode, 0) << pwr::test::fileText(dir + "/run.out");
        return dir;
    }

    // The result of `dir` post-processed into a report of its own.
    SourceRun postProcess(const std::string& dir, const std::string& name) {
        const std::string command = "cd '" + dir + "' && PAVRIT_STATE_DIR='" + dir + "/state' '" +
                                    pwr::test::binDir() + "/pavrit' -i out/x -o out/" + name + " > " + name +
                                    ".out 2> " + name + ".err";
        SourceRun run;
        run.status = pwr::test::runProgram(command).exitCode;
        const std::string report = pwr::test::fileText(dir + "/out/" + name + ".csv");
        run.tables = pwr::test::reportCells(report);
        std::smatch found;
        static const std::regex duration(R"(Collection duration \(sec\): ([0-9.]+))");
        if (std::regex_search(report, found, duration)) {
            run.seconds = std::stod(found[1]);
        }
        run.console = pwr::test::fileText(dir + "/" + name + ".out") + pwr::test::fileText(dir + "/" + name + ".err");
        return run;
    }

    // A copy of the control's result with the stored value changed where the result keeps the
    // collection's description: its clock and base frequencies are followed by the begin and end
    // timestamps, as the report's header gives them.
    std::string damagedCopy(const std::string& control, const StoredRow& row, std::string& failure) {
        const std::string dir = m_dir + "/damaged";
        std::filesystem::remove_all(dir);
        std::filesystem::copy(control, dir, std::filesystem::copy_options::recursive);
        const std::string header = pwr::test::fileText(control + "/out/x.csv");
        std::smatch qpc;
        std::smatch base;
        std::smatch begin;
        if (!std::regex_search(header, qpc, std::regex(R"(QPC Clock Frequency \(MHz\): ([0-9.]+))")) ||
            !std::regex_search(header, base, std::regex(R"(CPU Base Operating Frequency \(MHz\): ([0-9.]+))")) ||
            !std::regex_search(header, begin, std::regex(R"(Collection begin timestamp: (\d+))"))) {
            failure = "the control's header lacks its clock, base frequency or begin timestamp";
            return dir;
        }
        const float clock = std::stof(qpc[1]);
        const float baseMHz = std::stof(base[1]);
        const uint64_t beginTsc = std::stoull(begin[1]);
        const std::string path = dir + "/out/x_infoSession.etl";
        std::string bytes = pwr::test::fileText(path);
        std::string pattern(24, '\0');
        std::memcpy(pattern.data(), &clock, 4);
        std::memcpy(pattern.data() + 12, &baseMHz, 4);
        std::memcpy(pattern.data() + 16, &beginTsc, 8);
        std::size_t at = std::string::npos;
        int found = 0;
        for (std::size_t i = bytes.find(pattern.substr(0, 4)); i != std::string::npos && i + 32 <= bytes.size();
             i = bytes.find(pattern.substr(0, 4), i + 1)) {
            if (bytes.compare(i + 12, 12, pattern, 12, 12) == 0) {
                at = i;
                ++found;
            }
        }
        if (found != 1) {
            failure = "the collection's description is found " + std::to_string(found) + " times in its result";
            return dir;
        }
        const int64_t ticks = std::llround(row.value * static_cast<double>(clock) * 1e6);
        if (std::string(row.field) == "base") {
            const auto value = static_cast<float>(row.value);
            std::memcpy(bytes.data() + at + 12, &value, 4);
        } else {
            const std::size_t offset = at + (std::string(row.field) == "begin" ? 16 : 24);
            uint64_t tsc = 0;
            std::memcpy(&tsc, bytes.data() + offset, 8);
            tsc += static_cast<uint64_t>(ticks);
            std::memcpy(bytes.data() + offset, &tsc, 8);
        }
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        return dir;
    }

    // The damaged result against the undamaged one: every table is the undamaged one's, but for
    // the tables that need the value, which may be left out; the loss is said and the status
    // says it; the collection's duration is the undamaged one's, within a poll.
    void checkStored(const std::string& control, const SourceRun& oracle, const StoredRow& row,
                     std::vector<std::string>& failures) {
        const std::string label = std::string(row.name) + ": ";
        std::string failure;
        const std::string dir = damagedCopy(control, row, failure);
        if (!failure.empty()) {
            failures.push_back(label + failure);
            return;
        }
        const SourceRun damaged = postProcess(dir, "y");
        const auto needs = [&row](const std::string& title) {
            return std::any_of(row.needing.begin(), row.needing.end(),
                               [&title](const std::string& part) { return title.find(part) != std::string::npos; });
        };
        for (const auto& [title, rows] : oracle.tables) {
            const auto table = damaged.tables.find(title);
            if (table == damaged.tables.end()) {
                if (!needs(title)) {
                    failures.push_back(label + "the table " + title + " is lost");
                }
                continue;
            }
            // The first cell that moved, and how many did.
            std::string first;
            int moved = 0;
            for (const auto& [name, columns] : rows) {
                for (const auto& [column, cell] : columns) {
                    const auto found = table->second.find(name);
                    const std::string now = found != table->second.end() && found->second.count(column) != 0
                                                ? found->second.at(column)
                                                : std::string("<none>");
                    if (!pwr::test::sameCell(now, cell) && moved++ == 0) {
                        first = name + " / " + column + ": " + cell + " became " + now;
                    }
                }
            }
            if (moved != 0) {
                failures.push_back(label + title + ": " + std::to_string(moved) + " cells moved, the first " + first);
            }
        }
        if (std::fabs(damaged.seconds - oracle.seconds) > pwr::test::kPollMs / 1000.0) {
            failures.push_back(label + "the collection lasts " + std::to_string(damaged.seconds) + " s, not " +
                               std::to_string(oracle.seconds) + " s");
        }
        if (damaged.console.find(row.said) == std::string::npos) {
            failures.push_back(label + "nothing says \"" + row.said + "\":\n" + damaged.console);
        }
        if (damaged.status == 0) {
            failures.push_back(label + "the status is 0");
        }
    }

    void checkStoredRows(const std::vector<StoredRow>& rows) {
        const std::string control = collect("-f hw-cpu-pstate -f hw-cpu-cstate -f pkg-pwr");
        const SourceRun oracle = postProcess(control, "control");
        ASSERT_EQ(oracle.status, 0) << oracle.console;
        ASSERT_FALSE(oracle.tables.empty()) << oracle.console;
        std::vector<std::string> failures;
        for (const StoredRow& row : rows) {
            checkStored(control, oracle, row, failures);
        }
        EXPECT_TRUE(failures.empty()) << joined(failures);
    }
};

// One row of each kind, in every test run.
TEST_F(OptionalSources, ARegisterTheFeatureDoesWithoutCostsOnlyWhatItFeeds) {
    std::vector<std::string> failures;
    checkRow(kOptionalRegisterRows[0], failures);
    EXPECT_TRUE(failures.empty()) << joined(failures);
}

TEST_F(OptionalSources, ADeniedMsrLeavesItsFeatureOutWithTheNote) {
    std::vector<std::string> failures;
    checkDenied(kDeniedRows[0], failures);
    EXPECT_TRUE(failures.empty()) << joined(failures);
}

// One row of each kind of set-up value not read (denied, missing, all ones, 0), a sampled word
// picked by position reading all ones, and a denied MSR beside others in its record.
TEST_F(OptionalSources, ASetUpValueNotReadIsNeverDecoded) {
    std::vector<std::string> failures;
    for (const std::size_t row : {0, 3, 11, 13, 18, 20}) {
        checkSetUp(kSetUpRows[row], failures);
    }
    EXPECT_TRUE(failures.empty()) << joined(failures);
}

TEST_F(OptionalSources, AStoredValueThatCannotBeRightCostsOnlyWhatNeedsIt) {
    checkStoredRows({kStoredRows[2]});
}

// The whole table (label "optional").
TEST_F(OptionalSources, TableOfOptionalRegisters) {
    std::vector<std::string> failures;
    for (const SourceRow& row : kOptionalRegisterRows) {
        checkRow(row, failures);
    }
    EXPECT_TRUE(failures.empty()) << joined(failures);
}

TEST_F(OptionalSources, TableOfDeniedMsrs) {
    std::vector<std::string> failures;
    for (const DeniedRow& row : kDeniedRows) {
        checkDenied(row, failures);
    }
    EXPECT_TRUE(failures.empty()) << joined(failures);
}

TEST_F(OptionalSources, TableOfSetUpValues) {
    std::vector<std::string> failures;
    for (const SetUpRow& row : kSetUpRows) {
        checkSetUp(row, failures);
    }
    EXPECT_TRUE(failures.empty()) << joined(failures);
}

TEST_F(OptionalSources, TableOfStoredValues) {
    checkStoredRows(std::vector<StoredRow>(std::begin(kStoredRows), std::end(kStoredRows)));
}

}  // namespace
