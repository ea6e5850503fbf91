// The display features on the demo machine as a whole-program run: DC-state entries, refresh
// rate, panel self-refresh and DPST follow the display registers, and the stored result gives
// the same tables again.
//
// The status, vertical total and duty registers step through a one-second cycle while the
// polls come about every 100 ms; a poll period that is not a divisor of the cycle moves each
// share by up to about one poll per transition, so shares are checked within 5 points.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugins/demo_machine_run.h"

namespace {

using pwr::test::CsvTable;
using pwr::test::findTable;

constexpr double kSharePoints = 5.0;

using DisplayDemoTest = pwr::test::DemoMachineTest;


// The lines of the report from the container's title to the table's title.
std::string noteBefore(const std::string& report, const std::string& container, const std::string& table) {
    const std::size_t from = report.find("\n" + container + "\n");
    const std::size_t to = report.find(table, from);
    return from == std::string::npos || to == std::string::npos ? "" : report.substr(from, to - from);
}

TEST_F(DisplayDemoTest, ReportsFollowTheDisplayRegistersAndAgainFromTheStoredResult) {
    ASSERT_EQ(pavrit("-f display-state -f display-rr -f panel-srr -f dpst -t 5 -o out/disp"), 0) << file("run.err");
    EXPECT_EQ(file("run.err"), "");
    const std::string report = file("out/disp.csv");

    // DC-state entries: DC6 enabled in every sample after the first; 20 DC5 and 5 DC6 entries a second.
    const CsvTable samples = findTable(report, "Display State Entry Summary: Total Samples Received");
    const std::string sampleCount = samples.cell("Display", "Total # of samples");
    const std::string states = noteBefore(report, "Display State Entry", "Display State Entry Summary");
    EXPECT_NE(states.find("Dynamic Display State Enabling\n--------------------------------------\n"
                          "Up to DC5 or DC6 enabled (sampled count): " + sampleCount +
                          "\nUp to DC5 enabled (sampled count): 0\n"
                          "Up to DC6 (including DC5) enabled (sampled count): " + sampleCount +
                          "\nDCx Clock-Off(DCxCO) state allowed by software: Allow\n"),
              std::string::npos)
        << states;
    EXPECT_EQ(states.find("DC6v"), std::string::npos);
    const CsvTable entries = findTable(report, "Display State Entry Summary: Total");
    ASSERT_EQ(entries.list.size(), 3u) << report;
    EXPECT_EQ(entries.list[0][1], "DC5");
    EXPECT_NEAR(std::atof(entries.list[0][2].c_str()), 100, 2);
    EXPECT_EQ(entries.list[1][1], "DC6");
    EXPECT_NEAR(std::atof(entries.list[1][2].c_str()), 25, 1);

    // Refresh rate: 60 Hz for 600 ms and 48 Hz for 400 ms of every second.
    const std::string panel = noteBefore(report, "Display Refresh Rate", "Display Refresh Rate Summary");
    EXPECT_NE(panel.find("eDP\n  Resolution: 1920 x 1080\n  Link rate: 5400 MHz\n  LRR Version(s): 2.5\n"
                         "  VRR Enabled \n    VRR minimum refresh rate: 48 Hz\n    VRR maximum refresh rate: 60 Hz\n"),
              std::string::npos)
        << panel;
    const CsvTable rates = findTable(report, "Display Refresh Rate Summary - Sampled: Approximated Residency (Percentage)");
    EXPECT_EQ(rates.order, (std::vector<std::string>{"48.0", "60.0"})) << report;
    EXPECT_NEAR(rates.value("48.0", "eDP"), 40, kSharePoints);
    EXPECT_NEAR(rates.value("60.0", "eDP"), 60, kSharePoints);

    const CsvTable rateHistogram = findTable(report, "Display Refresh Rate Summary - Sampled: Histogram");
    ASSERT_EQ(rateHistogram.header.size(), 11u) << report;
    for (std::size_t column = 1; column < rateHistogram.header.size(); ++column) {
        const std::string& title = rateHistogram.header[column];
        const double share = title == "48Hz(%)" ? 40 : title == "60Hz(%)" ? 60 : 0;
        EXPECT_NEAR(rateHistogram.value("eDP", title), share, kSharePoints) << title;
    }
    EXPECT_EQ(rateHistogram.header.back(), "120Hz(%)") << "no Unknown(%) column";

    // Panel self-refresh: PSR2 deep sleep 500 ms, selective update 300 ms, idle 200 ms.
    EXPECT_NE(report.find("\nPSR2 Detected\n"), std::string::npos);
    EXPECT_EQ(report.find("Panel Self-Refresh (PSR1)"), std::string::npos);
    const CsvTable psr = findTable(report, "Panel Self-Refresh (PSR2) Summary - Sampled: Approximated Residency (Percentage)");
    EXPECT_EQ(psr.order, (std::vector<std::string>{"Display On (Not PSR)", "PSR Selective Update", "PSR Deep Sleep",
                                                   "Display Off (Pwr Gated)"}));
    const struct {
        const char* table;
        const char* row;
        double share;
    } shares[] = {
        {"Panel Self-Refresh (PSR2) Summary", "Display On (Not PSR)", 20},
        {"Panel Self-Refresh (PSR2) Summary", "PSR Selective Update", 30},
        {"Panel Self-Refresh (PSR2) Summary", "PSR Deep Sleep", 50},
        {"Panel Self-Refresh (PSR2) Summary", "Display Off (Pwr Gated)", 0},
        {"Panel Self-Refresh (PSR2) (PSR Live States) Summary", "Deep_Sleep", 50},
        {"Panel Self-Refresh (PSR2) (PSR Live States) Summary", "SU_Standby", 30},
        {"Panel Self-Refresh (PSR2) (PSR Live States) Summary", "Idle", 20},
        {"Panel Self-Refresh (PSR2) (PSR Link States) Summary", "Full Off", 50},
        {"Panel Self-Refresh (PSR2) (PSR Link States) Summary", "Standby", 30},
        {"Panel Self-Refresh (PSR2) (PSR Link States) Summary", "Full On", 20},
    };
    for (const auto& s : shares) {
        const CsvTable table =
            findTable(report, std::string(s.table) + " - Sampled: Approximated Residency (Percentage)");
        EXPECT_NEAR(table.value(s.row, "PSR"), s.share, kSharePoints) << s.table << " " << s.row;
    }

    // DPST: duty 15 % for 500 ms, 50 % for 300 ms, 90 % for 200 ms of 1000 Hz.
    const std::string dpst = noteBefore(report, "DPST - Backlight PWM Duty Cycle Percent",
                                        "DPST - Backlight PWM Duty Cycle Percent Summary");
    EXPECT_NE(dpst.find("Display Power Saving Technology (DPST) Enabled: true\n"
                        "South Backlight 1 (SBL 1) PWM Frequency (Hz): 1000\n\n"
                        "Integrated Graphics Adapter, Built-in Panel\n"
                        "  Enhanced Power Savings Mode (EPSM) Enabled: false\n\n"
                        "  DPST Aggressiveness Level: 2\n"),
              std::string::npos)
        << dpst;
    const CsvTable duty =
        findTable(report, "DPST - Backlight PWM Duty Cycle Percent Summary - Sampled: Approximated Residency (Percentage)");
    EXPECT_NEAR(duty.value("15.0", "SBL 1"), 50, kSharePoints);
    EXPECT_NEAR(duty.value("50.0", "SBL 1"), 30, kSharePoints);
    EXPECT_NEAR(duty.value("90.0", "SBL 1"), 20, kSharePoints);

    const CsvTable dutyHistogram = findTable(report, "DPST - Backlight PWM Duty Cycle Percent Summary - Sampled: Histogram");
    EXPECT_EQ(dutyHistogram.header,
              (std::vector<std::string>{"Backlight", "<=20(%)", "<=40(%)", "<=60(%)", "<=80(%)", "<=100(%)"}));
    const double dutyShares[] = {50, 0, 30, 0, 20};
    for (std::size_t column = 1; column < dutyHistogram.header.size(); ++column) {
        EXPECT_NEAR(dutyHistogram.value("SBL 1", dutyHistogram.header[column]), dutyShares[column - 1], kSharePoints)
            << dutyHistogram.header[column];
    }

    // The stored result gives the same tables.
    ASSERT_EQ(pavrit("-i out/disp.etl -o out/again"), 0) << file("run.err");
    EXPECT_EQ(pwr::test::reportTables(file("out/again.csv")), pwr::test::reportTables(report));
}

// Across a sleep, the enabling is counted by the samples that count entries: the first sample
// after the resume is a baseline for both, so every sample received counts it once.
TEST_F(DisplayDemoTest, TheEnablingIsCountedOncePerSampleReceivedAcrossASleep) {
    ASSERT_EQ(pavrit("-f display-state -t 3 -o out/slept", pwr::test::sourceDir() + "/sim/machines/demo-sleep.json"),
              0)
        << file("run.err");
    const std::string report = file("out/slept.csv");
    ASSERT_NE(report.find("Note: System sleep"), std::string::npos) << report;
    const std::string sampleCount =
        findTable(report, "Display State Entry Summary: Total Samples Received").cell("Display", "Total # of samples");
    EXPECT_NE(report.find("Up to DC5 or DC6 enabled (sampled count): " + sampleCount + "\n"), std::string::npos)
        << report;
}

}  // namespace
