// Whole-program runs on the demo machine that cannot give the user everything asked for: each
// says why at the default verbosity, once, and leaves the machine as it was.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <nlohmann/json.hpp>
#include <string>

#include "plugins/demo_machine_run.h"
#include "support/test_support.h"

namespace {

class RefusalReasonsDemoTest : public pwr::test::DemoMachineTest {
  protected:
    std::string console() const { return file("run.out") + file("run.err"); }

    // The machine a case runs on: the demo, a shipped model, or the demo with one change.
    std::string refusalReasonsMachine(const std::string& name) {
        if (name.empty()) {
            return m_machine;
        }
        if (name == "demo-sleep") {
            return pwr::test::sourceDir() + "/sim/machines/demo-sleep.json";
        }
        return demoVariant([&name](nlohmann::json& model) {
            if (name == "dpst-off") {
                model["mmio"]["0x6000049190"] = {{"value", "0x0"}};  // the DPST control: not enabled
            } else if (name == "no-edp") {
                model["mmio"]["0x6000070000"] = {{"value", "0x0"}};  // no eDP horizontal total
            } else if (name == "pwrm-0") {
                model["mmio"]["0xfe010018"] = {{"value", "0x0"}};  // the PWRM base in SSRAM
            } else if (name == "pmic-abc") {
                model["files"]["/sys/class/thermal/thermal_zone2"]["temp"] = "abc\n";
            } else if (name == "no-signed-drivers") {
                model.erase("signedDrivers");  // the device-class query fails
            } else if (name == "no-acpi-calls" || name == "no-graphics-packets") {
                const std::string provider = name == "no-acpi-calls" ? "Kernel-Acpi" : "DxgKrnl";
                nlohmann::json& events = model["osActivity"]["providerEvents"];
                nlohmann::json kept = nlohmann::json::array();
                for (const nlohmann::json& event : events) {
                    if (event.value("provider", "").find(provider) == std::string::npos) {
                        kept.push_back(event);
                    }
                }
                events = kept;
            } else {
                ADD_FAILURE() << "no machine " << name;
            }
        });
    }
};

std::size_t refusalReasonsOccurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

TEST_F(RefusalReasonsDemoTest, EachRunSaysWhyOnceAtTheDefaultVerbosity) {
    struct Case {
        const char* name;
        const char* arguments;
        const char* folderInTheWay;  // made before the run where a file is to be written
        int status;
        const char* said;       // once on the console
        const char* notSaid;    // nowhere on the console
        bool traceDriverInstalled;
        const char* machine = "";    // see refusalReasonsMachine
        const char* alsoSaid = "";   // once on the console too, when given
        const char* reported = "";   // in the summary report out/run.csv, when given
    };
    const Case cases[] = {
        {"enable-pvtrace with another feature", "-f enable-pvtrace -f pkg-pwr -t 1 -o out/run", nullptr, 255,
         "ERROR: enable-pvtrace cannot be used with other features (pkg-pwr) since pvtrace registration requires "
         "system reboot; nothing was collected and the pvtrace driver was not installed.\n",
         "Unknown feature name", false},
        // Alone, it installs the trace driver, which is what it is for.
        {"enable-pvtrace alone", "-f enable-pvtrace -t 1 -o out/run", nullptr, 255,
         "WARNING: pvtrace option cannot be used with collection option since pvtrace registration requires "
         "system reboot.\n",
         "Unknown feature name", true},
        // A dry run lists what would be read and installs nothing.
        {"a dry run of connected-standby", "--dry-run -f connected-standby -t 1 -o out/run", nullptr, 0,
         "TRACEPOINT: \"CS-IR-SEPARATE\" => ", "Unknown feature name", false},
        {"two PMC IP features that share the hardware", "-f pmc-ip-d3-res -f pmc-ip-d3-occ -t 1 -o out/run",
         nullptr, -1,
         "ERROR: Only one of the following metrics can be collected at a time due to hardware limitations: "
         "pmc-ip-d3-res, pmc-ip-d3-occ.\n",
         "pmc-ip-pg-res", false},
        {"tcss-ip without value", "-f pkg-pwr --option tcss-ip -t 1 -o out/run", nullptr, 0,
         "ERROR: IP list is missing for --option tcss-ip.\n", "Unknown feature name", false},
        {"an analysis file that cannot be written", "-f os-cpu-cstate -t 1 -o out/run",
         "out/run_WakeupAnalysis.csv", 0,
         "ERROR: cannot write out/run_WakeupAnalysis.csv: Is a directory; the Wakeup Analysis report is not "
         "written\n",
         "Unknown feature name", false},
        // A feature that collected nothing or whose tables were dropped is named with the reason.
        // (A connected-standby collection uses the trace driver, which stays installed.)
        {"connected standby never entered", "-f connected-standby -t 1 -o out/run", nullptr, 0,
         "ERROR: Feature connected-standby gave no report: no data was collected for it during the run: connected "
         "standby was not entered (-z enters it for the collection).\n",
         "Unknown feature name", true},
        {"connected standby never entered, continuous", "-f connected-standby -z --continuous-collection -r json "
         "-t 2 -o out/run", nullptr, 0,
         "ERROR: Feature connected-standby gave no report: no data was collected for it during the run: connected "
         "standby was not entered (-z enters it for the collection).\n",
         "Unknown feature name", true},
        {"type-c PM tables dropped around a sleep", "-f tcss-pm-dbg -t 3 -o out/run", nullptr, 0,
         "ERROR: Feature tcss-pm-dbg gave no report: its samples were discarded around a reset during the run "
         "(a sleep, a resume or a counter restart).\n",
         "Unknown feature name", false, "demo-sleep"},
        // With the other feature of its plug-in, which has its tables, it is named all the same.
        {"type-c PM tables dropped, with the type-c states", "-f tcss-pm-dbg -f tcss-state -t 3 -o out/run", nullptr,
         0,
         "ERROR: Feature tcss-pm-dbg gave no report: its samples were discarded around a reset during the run "
         "(a sleep, a resume or a counter restart).\n",
         "Feature tcss-state gave no report", false, "demo-sleep"},
        // A feature a continuous collection cannot take is said, not dropped in silence.
        {"a feature without continuous collection", "-f hw-cpu-cstate --continuous-collection -r json -t 2 -o out/run",
         nullptr, 0,
         "ERROR: Feature hw-cpu-cstate is not collected: it cannot be collected in a continuous collection.\n",
         "Unknown feature name", false},
        // Without any call the report says so.
        {"no ACPI calls", "-f device-acpi-calls -t 1 -o out/run", nullptr, 0, "*** Data written to:",
         "gave no report", false, "no-acpi-calls", "",
         "Device ACPI Calls: no calls matching the configured criteria were identified during the report time "
         "period."},
        // Without any graphics packet the whole collection was idle.
        {"no graphics packet", "-f os-gfx-cstate -t 1 -o out/run", nullptr, 0, "*** Data written to:",
         "gave no report", false, "no-graphics-packets", "", "Total wakeups :0\nWakeup rate (wakeups/sec):0"},
        // The device classes only label the devices: without them the feature still collects.
        {"no device classes", "-f acpi-dstate -t 1 -o out/run", nullptr, 0,
         "NOTE: acpi-dstate: the device classes could not be read; devices are shown and filtered by their instance "
         "path alone.\n",
         "Cannot collect feature", false, "no-signed-drivers", "", "ACPI D-State (OS)"},
        // A feature its own set-up declines is named with the set-up's reason, never unknown.
        {"DPST off", "-f dpst -t 1 -o out/run", nullptr, 255, "1ERROR: Cannot collect feature: dpst\n",
         "Unknown feature name", false, "dpst-off", "DPST is not enabled on this system"},
        {"no eDP panel", "-f display-rr -t 1 -o out/run", nullptr, 255,
         "INFO: No embeded display port (eDP) display detected\n1ERROR: Cannot collect feature: display-rr\n",
         "Unknown feature name", false, "no-edp"},
        {"a Type-C IP the option does not know", "-f tcss-pm-dbg --option tcss-ip=bogus -t 1 -o out/run", nullptr,
         255,
         "ERROR: BOGUS is not an IP value that --option tcss-ip accepts.\n1ERROR: Cannot collect feature: "
         "tcss-pm-dbg\n",
         "Unknown feature name", false},
        {"a PWRM base of 0", "-f pch-ps-on -t 1 -o out/run", nullptr, 255, "1ERROR: Cannot collect feature: pch-ps-on\n",
         "Unknown feature name", false, "pwrm-0"},
        // Another feature still collects; the declined one is named.
        {"one feature of two declined", "-f dpst -f pkg-pwr -t 1 -o out/run", nullptr, 0,
         "1ERROR: Cannot collect feature: dpst\n", "Unknown feature name", false, "dpst-off"},
        // A feature the program has is refused by name, never called unknown.
        {"a temperature that is no number", "-f pmic-temp -f pkg-pwr -t 1 -o out/run", nullptr, -1,
         "1ERROR: Cannot collect feature: pmic-temp\n", "Unknown feature name", false, "pmic-abc"},
        {"a name the program does not have", "-f no-such-feature -f pkg-pwr -t 1 -o out/run", nullptr, 0,
         "ERROR: Unknown feature name \"no-such-feature\" specified", "Cannot collect feature", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(m_dir + "/state");
        std::filesystem::remove_all(m_dir + "/out");
        if (c.folderInTheWay != nullptr) {
            std::filesystem::create_directories(m_dir + "/" + c.folderInTheWay);
        }
        const int status = pavrit(c.arguments, refusalReasonsMachine(c.machine));
        if (c.status != -1) {
            EXPECT_EQ(status, c.status) << console();
        }
        const std::string printed = console();
        EXPECT_EQ(refusalReasonsOccurrences(printed, c.said), 1u) << printed;
        EXPECT_EQ(printed.find(c.notSaid), std::string::npos) << printed;
        if (*c.alsoSaid != '\0') {
            EXPECT_EQ(refusalReasonsOccurrences(printed, c.alsoSaid), 1u) << printed;
        }
        if (*c.reported != '\0') {
            EXPECT_NE(file("out/run.csv").find(c.reported), std::string::npos) << file("out/run.csv");
        }
        EXPECT_EQ(file("state/services.json").find("pvtracedrv") != std::string::npos, c.traceDriverInstalled)
            << file("state/services.json");
    }
}

// Every feature the help offers, collected together: each one without a table is named once,
// with its reason, and no feature with a table is.
TEST_F(RefusalReasonsDemoTest, EveryFeatureTheDemoOffersTogether) {
    ASSERT_EQ(pavrit("-h"), 0) << console();
    std::istringstream help(file("run.out"));
    std::string arguments;
    std::size_t offered = 0;
    bool individual = false;
    for (std::string line; std::getline(help, line);) {
        if (line.find("Individual Features:") != std::string::npos) {
            individual = true;
        } else if (individual && line.rfind("\t\t", 0) == 0 && line.size() > 2 && std::islower(line[2]) != 0) {
            arguments += " -f " + line.substr(2, line.find_first_of(" \t", 2) - 2);
            ++offered;
        }
    }
    ASSERT_GT(offered, 60u) << file("run.out");
    ASSERT_EQ(pavrit(arguments + " -t 2 -o out/all"), 0) << console();
    const std::string printed = console();
    // The names said as refused or without a report, each time they are said.
    std::multiset<std::string> named;
    std::istringstream lines(printed);
    for (std::string line; std::getline(lines, line);) {
        for (const char* said : {"Cannot collect feature: ", "Feature "}) {
            const std::size_t at = line.find(said);
            if (at == std::string::npos) {
                continue;
            }
            const std::string rest = line.substr(at + std::strlen(said));
            const std::string name = rest.substr(0, rest.find(' '));
            if (std::string(said) != "Feature " || rest.find(" gave no report: ") != std::string::npos ||
                rest.find(" is not collected: ") != std::string::npos) {
                named.insert(name);
            }
        }
    }
    // pmc-ip-d3-occ shares its hardware with pmc-ip-d3-res; the demo has no EDRAM;
    // comp-max-temp and vr-pwr-state cannot run with cpu-pkgc-dbg; connected standby is
    // entered only with -z.
    const std::multiset<std::string> expected = {"comp-max-temp", "connected-standby", "edram-state", "pmc-ip-d3-occ",
                                                 "vr-pwr-state"};
    EXPECT_EQ(named, expected) << printed;
    EXPECT_EQ(printed.find("Unknown feature name"), std::string::npos) << printed;
    EXPECT_NE(file("out/all.csv").find("Package C-State"), std::string::npos);
}

}  // namespace

namespace {

// The demo's PCI devices without those whose description holds the text.
void refusalReasonsWithoutPciDevices(nlohmann::json& model, const std::string& description) {
    nlohmann::json kept = nlohmann::json::array();
    for (const nlohmann::json& device : model["pciDevices"]) {
        if (device.value("description", "").find(description) == std::string::npos) {
            kept.push_back(device);
        }
    }
    model["pciDevices"] = kept;
}

}  // namespace

// A feature the program has, that a requirement or the device discovery of this machine
// refuses, is said with its own reason at the default verbosity, once however many of the
// requested capabilities met the same refusal, and never as an unknown name. A note for the
// user reaches the summary report once as well.
TEST_F(RefusalReasonsDemoTest, SetUpRefusalsSayTheirOwnReasonOnce) {
    struct Case {
        const char* name;
        const char* arguments;
        std::function<void(nlohmann::json&)> machine;
        const char* said;           // once on the console
        const char* alsoSaid;       // once on the console too
        bool noteInReport = false;  // `said` is also once in out/run.csv
    };
    const auto pmicTemperature = [](const char* text) {
        return [text](nlohmann::json& model) { model["files"]["/sys/class/thermal/thermal_zone2"]["temp"] = text; };
    };
    const char* pmicReason =
        "WARNING: UNAVAILABLE FEATURE : can't run the pmic temperature collection:The SYSFS entry for pmic-temp is "
        "not valid.\n";
    const Case cases[] = {
        {"a PMIC temperature that is no number", "-f pmic-temp -f pkg-pwr", pmicTemperature("abc\n"), pmicReason,
         "1ERROR: Cannot collect feature: pmic-temp\n"},
        {"a negative PMIC temperature", "-f pmic-temp -f pkg-pwr", pmicTemperature("-5000\n"), pmicReason,
         "1ERROR: Cannot collect feature: pmic-temp\n"},
        {"a frequency ratio of 0", "-f hw-cpu-pstate -f pkg-pwr",
         [](nlohmann::json& model) { model["msrs"]["0xce"]["value"] = "0x0"; },
         "ERROR: CANNOT collect hw-cpu-pstate metric because invalid low, high and bus frequency values (0.00, "
         "4000.00, 100.00) were read from system.\n",
         "1ERROR: Cannot collect feature: hw-cpu-pstate\n"},
        {"an HFM of 0", "-f hw-cpu-pstate -f pkg-pwr",
         [](nlohmann::json& model) { model["msrs"]["0x1ad"]["value"] = "0x0"; },
         "ERROR: CANNOT collect hw-cpu-pstate metric because invalid low, high and bus frequency values (800.00, "
         "0.00, 100.00) were read from system.\n",
         "1ERROR: Cannot collect feature: hw-cpu-pstate\n"},
        {"no PCIe root port, both PCIe features", "-f pcie-lpm -f pcie-ltr -f pkg-pwr",
         [](nlohmann::json& model) { refusalReasonsWithoutPciDevices(model, "PCI Express Root Port"); },
         "WARNING: No pcie devices found on this system\n", "1ERROR: Cannot collect feature: pcie-ltr\n", true},
        // Connected standby asks the PCIe plug-in twice, for link states and latency tolerance.
        {"no PCIe root port, connected standby", "-f connected-standby -f pkg-pwr",
         [](nlohmann::json& model) { refusalReasonsWithoutPciDevices(model, "PCI Express Root Port"); },
         "WARNING: No pcie devices found on this system\n", "ERROR: Feature connected-standby gave no report", true},
        {"no SATA controller", "-f sata-lpm -f connected-standby -f pkg-pwr",
         [](nlohmann::json& model) {
             refusalReasonsWithoutPciDevices(model, "SATA");
             model.erase("storage");  // its drives sit behind the controller
         },
         "WARNING: No sata devices found on this system\n", "1ERROR: Cannot collect feature: sata-lpm\n", true},
        {"no LPSS device", "-f lpss-ltr -f connected-standby -f pkg-pwr",
         [](nlohmann::json& model) {
             refusalReasonsWithoutPciDevices(model, "I2C Host Controller");
             refusalReasonsWithoutPciDevices(model, "UART Host Controller");
         },
         "WARNING: No LPSS devices found on this system\n", "1ERROR: Cannot collect feature: lpss-ltr\n", true},
        // A hypervisor with a secure-device table: the PCIe features step aside, and so their group.
        {"a group whose every member is refused", "-f pcie -f pkg-pwr",
         [](nlohmann::json& model) {
             model["cpu"]["leaves"]["0x1"] = {"0x0", "0x00100800", "0xfffafbbf", "0xbfebfbff"};
             model["firmwareTables"].push_back(
                 {{"provider", "ACPI"},
                  {"table", "SDEV"},
                  {"bytes", {"53 44 45 56 24 00 00 00 01 00 50 56 53 49 4d 20 50 56 44 45 4d 4f 20 20 01 00 00 00 "
                             "50 56 53 4d 01 00 00 00"}}});
         },
         "1ERROR: Cannot collect feature: pcie\n",
         "NOTE: pcie-ltr has been disabled due to Enhanced Sign-in Security being enabled.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(m_dir + "/state");
        std::filesystem::remove_all(m_dir + "/out");
        EXPECT_EQ(pavrit(std::string(c.arguments) + " -t 1 -o out/run", demoVariant(c.machine)), 0) << console();
        const std::string printed = console();
        EXPECT_EQ(refusalReasonsOccurrences(printed, c.said), 1u) << printed;
        EXPECT_EQ(refusalReasonsOccurrences(printed, c.alsoSaid), 1u) << printed;
        EXPECT_EQ(printed.find("Unknown feature name"), std::string::npos) << printed;
        if (c.noteInReport) {
            EXPECT_EQ(refusalReasonsOccurrences(file("out/run.csv"), c.said), 1u) << file("out/run.csv");
        }
    }
}
