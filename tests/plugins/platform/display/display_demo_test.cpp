// The display features on the demo machine as a whole-program run: DC-state entries, refresh
// rate, panel self-refresh and DPST follow the display registers, and the stored result gives
// the same tables again.
//
// The status, vertical total and duty registers step through a one-second cycle while the
// polls come about every 90 ms: each poll gives the interval up to it to the state it reads, so
// a share moves by whole intervals with where the polls fall against the steps, which a loaded
// machine moves (a late poll moved a share by five points). The shares are held to those the
// model's steps give at the run's own sample times (its hardware session), within one poll's
// share of the run, and the entries to what the model's counters advance between its first
// and last samples.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "plugins/demo_machine_run.h"

namespace {

using pwr::test::CsvTable;
using pwr::test::findTable;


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

    const std::vector<uint64_t> polls = samplesOf("out/disp");
    const uint64_t boot = bootTicks();
    ASSERT_GT(polls.size(), 40u) << "about 55 polls in 5 s";
    ASSERT_GT(boot, 0u);
    // The share of each value of a stepping display register at the run's polls, and one poll's
    // share of the run.
    const auto stepShares = [&](const char* key) {
        return pwr::test::sampledStepShares(modelRegister("mmio", key)["steps"], polls, boot);
    };
    const double pollShare = 100.0 / static_cast<double>(polls.size() - 1);
    const double histogramPollShare = pollShare + 0.05;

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
    const auto entriesOf = [&](const char* key) {
        const uint64_t rate = pwr::test::numberOf(modelRegister("mmio", key)["counter"]["ratePerSecond"]);
        return static_cast<double>(pwr::test::counterAdvance(rate, polls, boot));
    };
    EXPECT_EQ(std::atof(entries.list[0][2].c_str()), entriesOf("0x600008f000"));
    EXPECT_EQ(entries.list[1][1], "DC6");
    EXPECT_EQ(std::atof(entries.list[1][2].c_str()), entriesOf("0x600008f004"));

    // Refresh rate: 60 Hz for 600 ms and 48 Hz for 400 ms of every second.
    const std::string panel = noteBefore(report, "Display Refresh Rate", "Display Refresh Rate Summary");
    EXPECT_NE(panel.find("eDP\n  Resolution: 1920 x 1080\n  Link rate: 5400 MHz\n  LRR Version(s): 2.5\n"
                         "  VRR Enabled \n    VRR minimum refresh rate: 48 Hz\n    VRR maximum refresh rate: 60 Hz\n"),
              std::string::npos)
        << panel;
    // The vertical total 1124 (0x464) gives 60 Hz, 1405 (0x57d) 48 Hz.
    std::map<uint64_t, double> rateShares = stepShares("0x600007000c");
    const double hz60 = rateShares[0x04640437];
    const double hz48 = rateShares[0x057d0437];
    EXPECT_NEAR(hz60 + hz48, 100, 0.01);
    const CsvTable rates = findTable(report, "Display Refresh Rate Summary - Sampled: Approximated Residency (Percentage)");
    EXPECT_EQ(rates.order, (std::vector<std::string>{"48.0", "60.0"})) << report;
    EXPECT_NEAR(rates.value("48.0", "eDP"), hz48, pollShare);
    EXPECT_NEAR(rates.value("60.0", "eDP"), hz60, pollShare);

    const CsvTable rateHistogram = findTable(report, "Display Refresh Rate Summary - Sampled: Histogram");
    ASSERT_EQ(rateHistogram.header.size(), 11u) << report;
    for (std::size_t column = 1; column < rateHistogram.header.size(); ++column) {
        const std::string& title = rateHistogram.header[column];
        const double share = title == "48Hz(%)" ? hz48 : title == "60Hz(%)" ? hz60 : 0;
        EXPECT_NEAR(rateHistogram.value("eDP", title), share, histogramPollShare) << title;
    }
    EXPECT_EQ(rateHistogram.header.back(), "120Hz(%)") << "no Unknown(%) column";

    // Panel self-refresh: PSR2 deep sleep 500 ms, selective update 300 ms, idle 200 ms.
    EXPECT_NE(report.find("\nPSR2 Detected\n"), std::string::npos);
    EXPECT_EQ(report.find("Panel Self-Refresh (PSR1)"), std::string::npos);
    const CsvTable psr = findTable(report, "Panel Self-Refresh (PSR2) Summary - Sampled: Approximated Residency (Percentage)");
    EXPECT_EQ(psr.order, (std::vector<std::string>{"Display On (Not PSR)", "PSR Selective Update", "PSR Deep Sleep",
                                                   "Display Off (Pwr Gated)"}));
    // The status word: deep sleep (0x80000000), selective update (0x68000000), idle (0x04000000).
    std::map<uint64_t, double> psrShares = stepShares("0x6000060940");
    const double deepSleep = psrShares[0x80000000];
    const double selectiveUpdate = psrShares[0x68000000];
    const double idle = psrShares[0x04000000];
    EXPECT_NEAR(deepSleep + selectiveUpdate + idle, 100, 0.01);
    const struct {
        const char* table;
        const char* row;
        double share;
    } shares[] = {
        {"Panel Self-Refresh (PSR2) Summary", "Display On (Not PSR)", idle},
        {"Panel Self-Refresh (PSR2) Summary", "PSR Selective Update", selectiveUpdate},
        {"Panel Self-Refresh (PSR2) Summary", "PSR Deep Sleep", deepSleep},
        {"Panel Self-Refresh (PSR2) Summary", "Display Off (Pwr Gated)", 0},
        {"Panel Self-Refresh (PSR2) (PSR Live States) Summary", "Deep_Sleep", deepSleep},
        {"Panel Self-Refresh (PSR2) (PSR Live States) Summary", "SU_Standby", selectiveUpdate},
        {"Panel Self-Refresh (PSR2) (PSR Live States) Summary", "Idle", idle},
        {"Panel Self-Refresh (PSR2) (PSR Link States) Summary", "Full Off", deepSleep},
        {"Panel Self-Refresh (PSR2) (PSR Link States) Summary", "Standby", selectiveUpdate},
        {"Panel Self-Refresh (PSR2) (PSR Link States) Summary", "Full On", idle},
    };
    for (const auto& s : shares) {
        const CsvTable table =
            findTable(report, std::string(s.table) + " - Sampled: Approximated Residency (Percentage)");
        EXPECT_NEAR(table.value(s.row, "PSR"), s.share, pollShare) << s.table << " " << s.row;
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
    // The duty word in thousandths of the 1000 Hz period.
    std::map<uint64_t, double> dutyOf = stepShares("0x60000c8258");
    EXPECT_NEAR(dutyOf[150] + dutyOf[500] + dutyOf[900], 100, 0.01);
    const CsvTable duty =
        findTable(report, "DPST - Backlight PWM Duty Cycle Percent Summary - Sampled: Approximated Residency (Percentage)");
    EXPECT_NEAR(duty.value("15.0", "SBL 1"), dutyOf[150], pollShare);
    EXPECT_NEAR(duty.value("50.0", "SBL 1"), dutyOf[500], pollShare);
    EXPECT_NEAR(duty.value("90.0", "SBL 1"), dutyOf[900], pollShare);

    const CsvTable dutyHistogram = findTable(report, "DPST - Backlight PWM Duty Cycle Percent Summary - Sampled: Histogram");
    EXPECT_EQ(dutyHistogram.header,
              (std::vector<std::string>{"Backlight", "<=20(%)", "<=40(%)", "<=60(%)", "<=80(%)", "<=100(%)"}));
    const double dutyShares[] = {dutyOf[150], 0, dutyOf[500], 0, dutyOf[900]};
    for (std::size_t column = 1; column < dutyHistogram.header.size(); ++column) {
        EXPECT_NEAR(dutyHistogram.value("SBL 1", dutyHistogram.header[column]), dutyShares[column - 1],
                    histogramPollShare)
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
