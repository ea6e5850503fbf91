// Whole-program runs of the system and device power-state features on the demo machine's
// events (sim/machines/demo.json) and on its sleeping variant (demo-sleep.json): the S-state
// table and the sleep note, the device D-states and component F-states with and without the
// device filter, the graphics activity, the timer resolutions, and the wakelock feature that
// no collection offers.
#include <gtest/gtest.h>

#include <string>

#include "plugins/demo_machine_run.h"
#include "support/test_support.h"

namespace {

using pwr::test::CsvTable;
using pwr::test::findTable;

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

class DeviceStatesDemoTest : public pwr::test::DemoMachineTest {
  protected:
    std::string sleeping() const { return pwr::test::sourceDir() + "/sim/machines/demo-sleep.json"; }
};

TEST_F(DeviceStatesDemoTest, TablesFollowTheDemoMachinesEvents) {
    ASSERT_EQ(pavrit("-f acpi-sstate -f acpi-dstate -f os-gfx-cstate -f timer-resolution -t 2 -o out/x"), 0)
        << file("run.err");
    const std::string report = file("out/x.csv");

    // Without a sleep the S-state plug-in receives no message: the whole run was S0, and no note.
    EXPECT_EQ(report.find("Note: System"), std::string::npos);
    const CsvTable sstate = findTable(report, "ACPI S-State Summary: Residency (Percentage and Time)");
    EXPECT_NEAR(sstate.value("S0", "Residency (%)"), 100, 0.01);

    const CsvTable dstate = findTable(report, "ACPI D-State (OS) Summary: Residency (Percentage and Time)");
    EXPECT_EQ(dstate.notes.size(), 3u);
    // Device 0x1000 is in D3Cold from 0.5 s to 1.5 s of the run, in D0 for the rest of it,
    // however long a busy machine made the run.
    EXPECT_NEAR(dstate.value("D3Cold", "0x1000 Residency (msec)"), 1000.01, 0.015);
    EXPECT_NEAR(dstate.value("D0", "0x1000 Residency (%)") + dstate.value("D3Cold", "0x1000 Residency (%)"), 100,
                0.02);
    EXPECT_GT(dstate.value("D0", "0x1000 Residency (msec)"), 900);
    EXPECT_NEAR(dstate.value("D0", "0x2000 Residency (%)"), 100, 0.01);
    EXPECT_NEAR(dstate.value("D0", "0x3000 Residency (%)"), 100, 0.01);
    EXPECT_NEAR(dstate.value("D3Unknown", "0x5000 Residency (%)"), 100, 0.01);
    EXPECT_EQ(dstate.cell("D0", "0x4000"), "<no column 0x4000>");
    const CsvTable fstate = findTable(report, "ACPI F-state (OS) Summary: Residency (Percentage and Time)");
    EXPECT_NEAR(fstate.value("F0", "Component0 (0x3000) Residency (%)"), 100, 0.01);
    // Component 1 moves to F1 1 s after the trace begins, which a busy machine starts up to some
    // tens of ms away from the collection's begin; it stays there to the end of the run.
    EXPECT_NEAR(fstate.value("F0", "Component1 (0x3000) Residency (msec)"), 1000, 50);
    EXPECT_NEAR(fstate.value("F0", "Component1 (0x3000) Residency (%)") +
                    fstate.value("F1", "Component1 (0x3000) Residency (%)"),
                100, 0.02);
    EXPECT_GT(fstate.value("F1", "Component1 (0x3000) Residency (msec)"), 900);

    const CsvTable gfx = findTable(report, "Graphics Active State (OS) Summary: Residency (Percentage and Time)");
    EXPECT_NEAR(gfx.value("Active", "Residency (%)"), 30, 1);
    EXPECT_NEAR(gfx.value("Idle", "Residency (%)"), 70, 1);
    const std::string rate = "Wakeup rate (wakeups/sec):";
    const std::size_t at = report.find(rate);
    ASSERT_NE(at, std::string::npos);
    EXPECT_NEAR(std::atof(report.c_str() + at + rate.size()), 100, 3);
    EXPECT_NE(report.find("Total wakeups :"), std::string::npos);

    const CsvTable granted = findTable(report, "Timer Resolution (OS) Summary: Residency (Percentage and Time)");
    EXPECT_NE(report.find("Note: When running Windows AppStore applications timer resolution changes"),
              std::string::npos);
    EXPECT_NEAR(granted.value("1.0ms", "Residency (msec)"), 800, 0.01);
    EXPECT_NEAR(granted.value("0.5ms", "Residency (msec)"), 200, 0.01);
    EXPECT_GT(granted.value("15.6ms", "Residency (msec)"), 900);
    const CsvTable requested =
        findTable(report, "Timer Resolution Requests (OS) Summary: Residency (Percentage and Time)");
    EXPECT_NEAR(requested.value("1.0ms", "demo_workload.exe(1200) Residency (msec)"), 1000, 0.01);
    EXPECT_NEAR(requested.value("0.5ms", "<KERNEL> Residency (msec)"), 200, 0.01);
}

TEST_F(DeviceStatesDemoTest, WithoutTheDeviceFilterEveryDeviceIsReported) {
    ASSERT_EQ(pavrit("-f acpi-dstate --option no-device-filter -t 1 -o out/x"), 0) << file("run.err");
    const CsvTable dstate =
        findTable(file("out/x.csv"), "ACPI D-State (OS) Summary: Residency (Percentage and Time)");
    EXPECT_NEAR(dstate.value("D0", "0x4000 Residency (%)"), 100, 0.01);
}

TEST_F(DeviceStatesDemoTest, ASleepIsNotedOnceAndUnknownEverywhere) {
    ASSERT_EQ(pavrit("-f acpi-sstate -f acpi-dstate -f os-cpu-cstate -t 2 -o out/x", sleeping()), 0)
        << file("run.err");
    const std::string report = file("out/x.csv");
    EXPECT_EQ(count(report, "Note: System sleep (S3) observed for 0.5sec. This time is included in % calculations "
                            "below as \"Unknown\" (the ACPI S-State table shows it as the state entered).\n      "
                            "Hibernation time is included in \"Unknown\" state"),
              1u)
        << report;
    const CsvTable sstate = findTable(report, "ACPI S-State Summary: Residency (Percentage and Time)");
    EXPECT_NEAR(sstate.value("S3", "Residency (msec)"), 500, 0.01);
    EXPECT_NEAR(sstate.value("S0", "Residency (%)") + sstate.value("S3", "Residency (%)"), 100, 0.02);

    const CsvTable dstate = findTable(report, "ACPI D-State (OS) Summary: Residency (Percentage and Time)");
    for (const char* device : {"0x1000", "0x2000", "0x3000", "0x5000"}) {
        EXPECT_NEAR(dstate.value("Unknown", std::string(device) + " Residency (msec)"), 500, 0.01) << device;
    }
    const CsvTable threads = findTable(report, "Thread C-State (OS) Summary: Residency (Percentage and Time)");
    ASSERT_FALSE(threads.header.empty());
    for (std::size_t i = 1; i < threads.header.size(); ++i) {
        if (threads.header[i].find("(msec)") != std::string::npos) {
            EXPECT_NEAR(std::atof(threads.rows.at("Unknown")[i].c_str()), 500, 15) << threads.header[i];
        }
    }
}

TEST_F(DeviceStatesDemoTest, NoCollectionOffersWakelocks) {
    EXPECT_NE(pavrit("-f wakelock -t 1 -o out/x"), 0);
    EXPECT_NE(file("run.err").find(
                  "1ERROR: Cannot collect feature: wakelock: the configuration does not define it for this platform\n"),
              std::string::npos)
        << file("run.err");
}

}  // namespace
