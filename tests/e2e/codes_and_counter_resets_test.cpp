// Readings that are no state and no delta, in whole runs on derived models, each held to a control
// run of the same model without the fault:
//   - a status field at a code its list does not name (the discrete card's render C-state field
//     at 15 half the time, where the control has RC6): every table built from the field shows
//     that time apart from the states, as Unknown (the list without Not-C0) or as UNKNOWN (the
//     map), RC0 keeps the control's share, and one line names each feature and the code;
//   - the Type-C power-management state and a port field at a code their map or list does not
//     name: the PM state's time at it is Unknown, the port field counts it as Unknown, and one
//     line names each field and code;
//   - a counter that reads 0 once, or is reset, mid-run (the PS_ON# and IVR counters): the
//     interval it cannot count is Unknown with one line per counter, the residency tables cover
//     the whole run (never less time than they say), the run goes on measuring after it, and
//     every state keeps the control's share of the measured time.
//   - a residency counter of the connected-standby analysis reset mid-session (package C10):
//     no share of a moment or period past 100 %, the display-off period across the reset gives
//     C10 no total, the other counter keeps the control's, and one line names the counter.
// Counter values are laid out as the model's `steps` (2 ms each from the machine's boot), so
// the fault falls at a fixed time after the boot, inside the 3-second collection.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "plugins/demo_machine_run.h"
#include "support/test_support.h"

namespace codes_and_counter_resets {

using pwr::test::CsvTable;
using pwr::test::findTable;

constexpr double kPollMs = 100;

class CodesAndResetsTest : public pwr::test::DemoMachineTest {
  protected:
    // A derived model of `base` (in sim/machines) with the patch operations.
    std::string derived(const std::string& name, const std::string& base, const nlohmann::json& patch) {
        const std::string path = m_dir + "/" + name + ".json";
        std::ofstream(path) << nlohmann::json{{"base", pwr::test::sourceDir() + "/sim/machines/" + base},
                                              {"patch", patch}}
                                   .dump();
        return path;
    }
    // Runs the features for 3 s on the model, booted afresh (a new state directory), into
    // out/<name>.csv; the report and the console.
    void run(const std::string& features, const std::string& model, const std::string& name, std::string& report,
             std::string& console) {
        std::filesystem::remove_all(m_dir + "/state");
        ASSERT_EQ(pavrit(features + " -t 3 -o out/" + name, model), 0) << file("run.out") << file("run.err");
        report = file("out/" + name + ".csv");
        console = file("run.out") + file("run.err");
    }
    // How many samples of the run "out/damaged" fell in the span of `spanMs` from `faultMs`
    // after the machine's boot.
    int samplesReadingZero(double faultMs, double spanMs) const {
        const uint64_t boot = bootTicks();
        const auto ticks = [&](double ms) {
            return boot + static_cast<uint64_t>(ms * pwr::test::kMachineTicksPerSecond / 1000);
        };
        int within = 0;
        for (const uint64_t sample : samplesOf("out/damaged")) {
            within += sample >= ticks(faultMs) && sample < ticks(faultMs + spanMs) ? 1 : 0;
        }
        return within;
    }
    static int count(const std::string& text, const std::string& part) {
        int found = 0;
        for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
            ++found;
        }
        return found;
    }
};

// A row's share in a table of shares; 0 for a row the table lacks.
double share(const CsvTable& table, const std::string& row, const std::string& column) {
    return table.rows.count(row) != 0 ? table.value(row, column) : 0.0;
}

TEST_F(CodesAndResetsTest, ACodeOutsideItsListIsNoStateInAnyTableOfItsField) {
    // The render C-state field (bits 11:8) of both status samples: RC0 for 500 ms, then 6 (the
    // control) or 15 (no state of the Gt list, none of the map) for 500 ms.
    const auto model = [&](const std::string& name, int code) {
        nlohmann::json patch = nlohmann::json::array();
        for (const char* sample : {"1", "2"}) {
            const std::string field = std::string("/telemetry/aggregators/2/samples/") + sample + "/fields/1";
            patch.push_back({{"op", "test"}, {"path", field + "/lsb"}, {"value", 8}});
            patch.push_back({{"op", "replace"},
                             {"path", field + "/steps"},
                             {"value", {{{"value", 0}, {"ms", 500}}, {{"value", code}, {"ms", 500}}}}});
        }
        return derived(name, "dgfx.json", patch);
    };
    const std::string features = "-f dgfx-pkg-cstate-status -f dgfx-cstate-status";
    std::string control;
    std::string controlConsole;
    run(features, model("control", 6), "control", control, controlConsole);
    std::string damaged;
    std::string console;
    run(features, model("damaged", 15), "damaged", damaged, console);

    // Both tables read the same samples of the field: each gives the code's time apart from the
    // states, RC0 keeps about half the run (as in the control, where the phase of the run in
    // the field's second-long cycle moves it by a few polls), and RC6, never read, has none.
    // The list's Unknown may hold one poll more per stretch at the code (the first sample after
    // one left out is only a baseline).
    const double stretches = 3;  // a 3-second run, a second-long cycle
    const double poll = kPollMs / 3000 * 100;
    struct Table {
        const char* title;
        const char* column;
        const char* unknown;  // the row of the time at the code
    } tables[] = {
        {"Discrete Graphics Gt C-State Status Summary - Sampled: Approximated Residency (Percentage)", "Gt", "Unknown"},
        {"Discrete Graphics C-State Status Summary - Sampled: Approximated Residency (Percentage)", "Graphics",
         "UNKNOWN"},
    };
    const CsvTable gt = findTable(damaged, tables[0].title);
    const CsvTable map = findTable(damaged, tables[1].title);
    for (const Table& t : tables) {
        SCOPED_TRACE(t.title);
        const CsvTable before = findTable(control, t.title);
        const CsvTable after = findTable(damaged, t.title);
        ASSERT_FALSE(before.rows.empty()) << control;
        ASSERT_FALSE(after.rows.empty()) << damaged;
        EXPECT_NEAR(share(before, "RC0", t.column), 50, 2 * stretches * poll) << control;
        EXPECT_NEAR(share(after, "RC0", t.column), 50, 2 * stretches * poll) << damaged;
        EXPECT_NEAR(share(after, t.unknown, t.column), 50, 2 * stretches * poll) << damaged;
        EXPECT_NEAR(share(after, "RC0", t.column) + share(after, t.unknown, t.column), 100, 0.1) << damaged;
        EXPECT_EQ(share(after, "RC6", t.column), 0.0) << damaged;
    }
    EXPECT_NEAR(share(gt, "Unknown", "Gt"), share(map, "UNKNOWN", "Graphics"), stretches * poll + 1) << damaged;
    EXPECT_EQ(count(console, "ERROR: dgfx-pkg-cstate-status: The Gt field reads 15, a code its list does not name"),
              1)
        << console;
    EXPECT_EQ(count(console, "ERROR: dgfx-cstate-status: The STATUS field reads 15, a code its map does not name"), 1)
        << console;
    EXPECT_EQ(count(controlConsole, "a code its"), 0) << controlConsole;
}

// The Type-C power-management state and a port's firmware activity type at a code their map or
// list does not name, half of each second: the PM state's time at it is Unknown (the control
// has TC10 there), the activity type counts it as Unknown, the field's own row for a value
// without a name; each is said once, naming the feature, the field and the code.
TEST_F(CodesAndResetsTest, ATypeCCodeOutsideItsMapOrListIsNoStateAndIsSaid) {
    const auto model = [&](const std::string& name, int pmCode, int activity) {
        nlohmann::json patch = nlohmann::json::array();
        patch.push_back({{"op", "replace"},
                         {"path", "/mmio/0xfcc10090"},
                         {"value", {{"steps", {{{"value", 7}, {"ms", 500}}, {{"value", pmCode}, {"ms", 500}}}}}}});
        // Port 0: activity type (bits 11:10) None, then the code.
        patch.push_back({{"op", "replace"},
                         {"path", "/mmio/0xfcc10060"},
                         {"value", {{"steps", {{{"value", 0}, {"ms", 500}}, {{"value", activity << 10}, {"ms", 500}}}}}}});
        return derived(name, "demo.json", patch);
    };
    const std::string features = "-f tcss-cfg-status --max-detail";
    std::string control;
    std::string controlConsole;
    run(features, model("control", 10, 1), "control", control, controlConsole);
    std::string damaged;
    std::string console;
    run(features, model("damaged", 3, 3), "damaged", damaged, console);

    const std::string pm = "TypeC Subsystem PM Status Summary - Sampled: Approximated Residency (Percentage)";
    const std::string column = "TCSS";
    const CsvTable before = findTable(control, pm);
    const CsvTable after = findTable(damaged, pm);
    ASSERT_FALSE(before.rows.empty()) << control;
    ASSERT_FALSE(after.rows.empty()) << damaged;
    // About half the run each; a poll of either stretch may go to its neighbour (3 stretches).
    const double slack = 2 * 3 * kPollMs / 3000 * 100;
    EXPECT_NEAR(share(before, "TC10", column), 50, slack) << control;
    EXPECT_NEAR(share(after, "TC7", column), share(before, "TC7", column), slack) << damaged;
    EXPECT_NEAR(share(after, "Unknown", column), share(before, "TC10", column), slack) << damaged;
    EXPECT_EQ(share(after, "TC10", column), 0.0) << damaged;
    EXPECT_EQ(share(after, "TC0", column), 0.0) << damaged;

    const std::string activity = "TypeC Subsystem Firmware Activity Type Summary - Sampled: Total Observed";
    const CsvTable observed = findTable(damaged, activity);
    ASSERT_FALSE(observed.rows.empty()) << damaged;
    EXPECT_GT(observed.value("Unknown", "Port 0"), 0.0) << damaged;
    EXPECT_EQ(observed.value("USB", "Port 0"), 0.0) << damaged;

    EXPECT_EQ(count(console, "ERROR: tcss-cfg-status: The PM-STATE field reads 3, a code its map does not name"), 1)
        << console;
    EXPECT_EQ(count(console, "ERROR: tcss-cfg-status: The TypeC Subsystem Firmware Activity Type field reads 3, a "
                             "code its list does not name"),
              1)
        << console;
    EXPECT_EQ(count(controlConsole, "a code its"), 0) << controlConsole;
}

// The PS_ON# counter (3,200,000 a second) and the IVR counters (2,500 and 5,000 a second) as
// steps of 2 ms from the boot; from `faultMs` on for `spanMs` (about a poll, so that one poll
// reads it) they read 0 (a false reading), or, with spanMs 0, count again from 0 (a reset).
nlohmann::json counterSteps(double perSecond, double faultMs, double spanMs) {
    nlohmann::json steps = nlohmann::json::array();
    for (int i = 0; i < 4000; ++i) {
        const double ms = 2.0 * i;
        double counted = perSecond * ms / 1000.0;
        if (ms >= faultMs && spanMs > 0 && ms < faultMs + spanMs) {
            counted = 0;
        } else if (ms >= faultMs && spanMs == 0) {
            counted = perSecond * (ms - faultMs) / 1000.0;
        }
        steps.push_back({{"value", static_cast<uint64_t>(counted)}, {"ms", 2}});
    }
    return steps;
}

TEST_F(CodesAndResetsTest, ACounterReadingZeroOnceOrResetCostsOnlyTheIntervalsItCannotCount) {
    struct Fault {
        const char* name;
        double spanMs;
        int lostPolls;  // intervals that cannot be counted: into the fault and, after a false 0, out
    } faults[] = {
        {"reads 0 once", 100, 2},
        {"is reset", 0, 1},
    };
    const auto model = [&](const std::string& name, double faultMs, double spanMs) {
        nlohmann::json patch = nlohmann::json::array();
        for (const auto& [address, rate] :
             std::vector<std::pair<std::string, double>>{{"0xfe001b80", 3200000}, {"0xfe001c00", 2500},
                                                         {"0xfe001c04", 5000}}) {
            patch.push_back({{"op", "replace"}, {"path", "/mmio/" + address}, {"value", {{"steps",
                                                                                          counterSteps(rate, faultMs, spanMs)}}}});
        }
        return derived(name, "demo.json", patch);
    };
    const std::string features = "-f pch-ps-on -f pch-ivr-state";
    std::string control;
    std::string controlConsole;
    // The control's counters are never faulted (a fault past the steps' end).
    run(features, model("control", 1e9, 0), "control", control, controlConsole);
    struct Table {
        const char* title;
        const char* column;
        std::vector<const char*> states;
    } tables[] = {
        {"PCH-PS-ON Summary: Residency (Percentage and Time)", "PCH Residency (msec)",
         {"PS-ON# (Power Supply OFF)", "Not in PS-ON# (Power Supply ON)"}},
        {"PCH Idle Voltage Reduction (IVR) Summary: Residency (Percentage and Time)", "Residency (msec)",
         {"No IVR", "IVR1", "IVR2"}},
    };
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        std::string damaged;
        std::string console;
        // A false 0 held for 100 ms meets one sample or, when the polls fall closer together
        // than that (they come about every 90 ms), now and then two: a counter reading 0 twice
        // has truly not counted between them, and such a run is not the case. It runs again.
        for (int attempt = 0;; ++attempt) {
            run(features, model("damaged", 1500, fault.spanMs), "damaged", damaged, console);
            if (fault.spanMs == 0 || samplesReadingZero(1500, fault.spanMs) == 1 || attempt == 5) {
                break;
            }
        }
        for (const Table& t : tables) {
            SCOPED_TRACE(t.title);
            const CsvTable before = findTable(control, t.title);
            const CsvTable after = findTable(damaged, t.title);
            ASSERT_FALSE(before.rows.empty()) << control;
            ASSERT_FALSE(after.rows.empty()) << damaged;
            double measured = 0;
            double controlTotal = 0;
            for (const char* state : t.states) {
                measured += after.value(state, t.column);
                controlTotal += before.value(state, t.column);
            }
            const double unknown = after.value("Unknown", t.column);
            // The whole run, as the control covers it, and the time lost only that of the
            // intervals the counters cannot count.
            EXPECT_NEAR(measured + unknown, controlTotal, kPollMs) << damaged;
            EXPECT_GE(unknown, (fault.lostPolls - 0.5) * kPollMs) << damaged;
            EXPECT_LE(unknown, (fault.lostPolls + 1.5) * kPollMs) << damaged;
            for (const char* state : t.states) {
                EXPECT_NEAR(after.value(state, t.column) / measured, before.value(state, t.column) / controlTotal,
                            0.01)
                    << state << "\n"
                    << damaged;
            }
        }
        EXPECT_EQ(count(console, "ERROR: pch-ps-on: The PS_ON# counter went from"), 1) << console;
        EXPECT_EQ(count(console, "ERROR: pch-ivr-state: The counter of state IVR1 went from"), 1) << console;
    }
    EXPECT_EQ(count(controlConsole, "went from"), 0) << controlConsole;
}

// The package C10 residency counter (840,000,000 a second) reset at 1.5 s of the 3-second
// session: the display-off period spans the whole session, and so the reset.
TEST_F(CodesAndResetsTest, AConnectedStandbyResidencyCounterResetGivesNoShareAcrossIt) {
    const auto model = [&](const std::string& name, double faultMs) {
        const nlohmann::json patch = nlohmann::json::array(
            {{{"op", "remove"}, {"path", "/msrs/0x632/counter"}},
             {{"op", "add"}, {"path", "/msrs/0x632/steps"}, {"value", counterSteps(840000000, faultMs, 0)}}});
        return derived(name, "demo.json", patch);
    };
    const std::string features = "-f connected-standby -z";
    std::string control;
    std::string controlConsole;
    run(features, model("control", 1e9), "control", control, controlConsole);
    std::string damaged;
    std::string console;
    run(features, model("damaged", 1500), "damaged", damaged, console);

    // The hardware table's register lines ("PC10 = 0.89sec ( 28.05% of total duration, 30.00% of
    // Display Off duration)"), by register and period.
    const auto line = [](const std::string& report, const std::string& reg, const std::string& period) {
        const std::regex pattern(" " + reg + R"( = [^\n]*% of )" + period + " duration\\)");
        std::smatch found;
        return std::regex_search(report, found, pattern) ? found.str() : std::string();
    };
    EXPECT_NE(line(control, "PC10", "Display Off"), "") << control;
    EXPECT_EQ(line(damaged, "PC10", "Display Off"), "") << damaged;
    EXPECT_EQ(line(damaged, "PC8", "Display Off"), line(control, "PC8", "Display Off")) << damaged;
    EXPECT_NE(line(damaged, "PC8", "Display Off"), "") << damaged;
    // No moment's share and no period's share is more than its time.
    const std::regex share(R"(([0-9]+\.[0-9]+)%)");
    for (std::sregex_iterator it(damaged.begin(), damaged.end(), share), end; it != end; ++it) {
        EXPECT_LE(std::stod((*it)[1]), 100.0) << it->str();
    }
    EXPECT_EQ(count(console, "ERROR: connected-standby: The PKGC-CS counter PC10 went from"), 1) << console;
    EXPECT_EQ(count(controlConsole, "went from"), 0) << controlConsole;
}

TEST_F(CodesAndResetsTest, AnEntryCounterThatReadsAllOnesAndDoesNotContinueSaysTheTimeItLost) {
    // The PMC's XHCI D3 entry counter reads all ones one sample in three; the reading after each
    // does not continue it, so the entries of those intervals are not counted: the total covers
    // the measured time only and says so.
    const std::string model = derived(
        "damaged", "demo.json",
        nlohmann::json::array({{{"op", "add"}, {"path", "/allOnesEvery"}, {"value", {{"telem", {{"pmc:0x20", 3}}}}}}}));
    std::string report;
    std::string console;
    run("-f pmc-ip-d3-occ", model, "damaged", report, console);
    const std::regex notMeasured(R"(Time not measured: [^\n]*XHCI [0-9.]+ ms \(([0-9.]+) % of [^\n]*samples left out)");
    std::smatch found;
    ASSERT_TRUE(std::regex_search(report, found, notMeasured)) << report;
    EXPECT_GT(std::stod(found[1]), 10.0) << found.str();
    EXPECT_EQ(count(console, "ERROR: pmc-ip-d3-occ: The counter of XHCI reads all ones"), 1) << console;
}

TEST_F(CodesAndResetsTest, AGraphicsCounterRangeNeverReadIsNoInactiveGpu) {
    // The counters count GPU clocks whose range the word gives: never read, no interval is
    // measured, and the GPU is not taken as inactive (deepest state) for the whole run.
    const std::string model = derived(
        "damaged", "tablet.json", nlohmann::json::array({{{"op", "remove"}, {"path", "/mmio/0xfedc5910"}}}));
    std::filesystem::remove_all(m_dir + "/state");
    EXPECT_NE(pavrit("-f hw-igfx-cstate -t 1 -o out/damaged", model), 0);
    const std::string report = file("out/damaged.csv");
    const std::string console = file("run.out") + file("run.err");
    EXPECT_EQ(report.find("Integrated Graphics C-State  Summary"), std::string::npos) << report;
    EXPECT_EQ(report.find("inactive during the entire collection"), std::string::npos) << report;
    EXPECT_EQ(count(console, "ERROR: hw-igfx-cstate: The counter range word reads all ones"), 1) << console;
    EXPECT_EQ(count(console, "ERROR: Feature hw-igfx-cstate gave no report"), 1) << console;
}

}  // namespace codes_and_counter_resets
