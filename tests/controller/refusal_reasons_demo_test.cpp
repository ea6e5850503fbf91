// Whole-program runs on the demo machine that cannot give the user everything asked for: each
// says why at the default verbosity, once, and leaves the machine as it was.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "plugins/demo_machine_run.h"
#include "plugins/result_copies.h"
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
         "out/run_WakeupAnalysis.csv", 255,
         "ERROR: Could not write out/run_WakeupAnalysis.csv (Is a directory); nothing of it is kept: the file of "
         "that name is the one that was there before this run, left as it was.\n",
         "Unknown feature name", false},
        // A feature that collected nothing or whose tables were dropped is named with the reason;
        // alone, the run then fails. (A connected-standby collection uses the trace driver, which
        // stays installed.)
        {"connected standby never entered", "-f connected-standby -t 1 -o out/run", nullptr, 255,
         "ERROR: Feature connected-standby gave no report: no data was collected for it during the run: connected "
         "standby was not entered (-z enters it for the collection).\n",
         "Unknown feature name", true},
        {"connected standby never entered, continuous", "-f connected-standby -z --continuous-collection -r json "
         "-t 2 -o out/run", nullptr, 255,
         "ERROR: Feature connected-standby gave no report: no data was collected for it during the run: connected "
         "standby was not entered (-z enters it only for a collection that is not continuous).\n",
         "Unknown feature name", true},
        // A sleep costs the Type-C tables only the time it held: sampled at every poll (-m) they are
        // written, nothing refused.
        {"type-c PM tables around a sleep", "-f tcss-pm-dbg -m -t 3 -o out/run", nullptr, 0, "*** Data written to:",
         "gave no report", false, "demo-sleep", "", "TypeC Subsystem Power Management Requests Summary: Total"},
        // Read only at the start and the stop, the PM requests' one interval holds the sleep: no
        // count was measured, and the line says so; beside the type-c states the run still reports.
        {"type-c PM requests over one interval holding a sleep", "-f tcss-pm-dbg -t 3 -o out/run", nullptr, 255,
         "ERROR: Feature tcss-pm-dbg gave no report: every sample collected for it fell in time not measured (a "
         "sleep, or samples left out).\n",
         "its samples gave no table", false, "demo-sleep"},
        {"type-c PM requests over one interval holding a sleep, with the type-c states",
         "-f tcss-pm-dbg -f tcss-state -t 3 -o out/run", nullptr, 0,
         "ERROR: Feature tcss-pm-dbg gave no report: every sample collected for it fell in time not measured (a "
         "sleep, or samples left out).\n",
         "Feature tcss-state gave no report", false, "demo-sleep"},
        // A feature a continuous collection cannot take is said, not dropped in silence; alone,
        // the run collects nothing and fails.
        {"a feature without continuous collection", "-f hw-cpu-cstate --continuous-collection -r json -t 2 -o out/run",
         nullptr, 255,
         "ERROR: Feature hw-cpu-cstate is not collected: it cannot be collected in a continuous collection.\n",
         "Cannot collect feature: hw-cpu-cstate", false},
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
         "Unknown feature name", false, "pwrm-0",
         "ERROR: pch-ps-on: The base PWRMBASE (MMIO 0xfe010018, offset 0x18 of the SSRAM at 0xfe010000) "
         "reads 0x0: it locates nothing, and nothing is read or written at an offset from it"},
        // Another feature still collects; the declined one is named, in the report too.
        {"one feature of two declined", "-f dpst -f pkg-pwr -t 1 -o out/run", nullptr, 0,
         "1ERROR: Cannot collect feature: dpst\n", "Unknown feature name", false, "dpst-off", "",
         "ERROR: Cannot collect feature: dpst: "},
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
            // The name ends at a blank, or at the colon before the reason that follows it.
            const std::string name = rest.substr(0, rest.find_first_of(" :"));
            if (std::string(said) != "Feature " || rest.find(" gave no report: ") != std::string::npos ||
                rest.find(" is not collected: ") != std::string::npos) {
                named.insert(name);
            }
        }
    }
    // pmc-ip-d3-res shares its hardware with pmc-ip-d3-occ, which the help lists (and the
    // command names) first; the demo has no EDRAM; comp-max-temp and vr-pwr-state cannot run
    // with cpu-pkgc-dbg; connected standby is entered only with -z.
    const std::multiset<std::string> expected = {"comp-max-temp", "connected-standby", "edram-state", "pmc-ip-d3-res",
                                                 "vr-pwr-state"};
    EXPECT_EQ(named, expected) << printed;
    EXPECT_EQ(printed.find("Unknown feature name"), std::string::npos) << printed;
    EXPECT_NE(file("out/all.csv").find("Package C-State"), std::string::npos);
}

}  // namespace

// Of two features that share their hardware, the one the command names first is collected,
// on every machine and in every run, whatever order their capabilities lie in memory.
TEST_F(RefusalReasonsDemoTest, OfTwoFeaturesSharingHardwareTheOneNamedFirstIsCollected) {
    for (const char* machine : {"", "demo-sleep"}) {
        for (const auto& [first, second] : {std::pair<std::string, std::string>{"pmc-ip-d3-res", "pmc-ip-d3-occ"},
                                            std::pair<std::string, std::string>{"pmc-ip-d3-occ", "pmc-ip-d3-res"}}) {
            SCOPED_TRACE(std::string(*machine != 0 ? machine : "demo") + ": " + first + " first");
            std::filesystem::remove_all(m_dir + "/state");
            EXPECT_EQ(pavrit("-f " + first + " -f " + second + " -t 1 -o out/pair", refusalReasonsMachine(machine)),
                      0)
                << console();
            const std::string said = console();
            EXPECT_NE(said.find("hardware limitations: " + first + ", " + second + ".\n"), std::string::npos) << said;
            EXPECT_NE(said.find("Cannot collect feature: " + second), std::string::npos) << said;
            EXPECT_EQ(said.find("Cannot collect feature: " + first), std::string::npos) << said;
        }
    }
}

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
        bool noteInReport = false;  // `said` is also once in out/run.csv, and the refusal beside it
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
            // The refusal kept in the result gives the reason that was said, also for a feature
            // refused after another of its plug-in met the same finding.
            const std::string refused = c.alsoSaid;
            std::string reason = c.said;
            reason = reason.substr(reason.find(": ") + 2);
            reason.erase(reason.find_last_not_of('\n') + 1);
            if (refused.rfind("1ERROR: Cannot collect feature: ", 0) == 0) {
                EXPECT_EQ(refusalReasonsOccurrences(file("out/run.csv"),
                                                    refused.substr(1, refused.size() - 2) + ": " + reason),
                          1u)
                    << file("out/run.csv");
            }
        }
    }
}

// ---- Every requested feature, once, with what happened to it: features left to another
// feature's collection, results cut short, refusals at set-up and messages left out.

class FeatureOutcomesDemoTest : public RefusalReasonsDemoTest {
  protected:
    // The demo machine without one MSR, as a derived model.
    std::string demoWithoutMsr(const std::string& msr) {
        const std::string path = m_dir + "/no-" + msr + ".json";
        const nlohmann::json model = {{"base", m_machine},
                                      {"patch", {{{"op", "remove"}, {"path", "/msrs/" + msr}}}}};
        std::ofstream(path) << model.dump();
        return path;
    }
    // The shipped configuration with one line changed, as a configuration folder of the test.
    std::string configWith(const std::string& line, const std::string& changed) {
        const std::string folder = m_dir + "/configs" + std::to_string(++m_configs);
        std::filesystem::remove_all(folder);
        std::filesystem::copy(pwr::test::binDir() + "/configs", folder, std::filesystem::copy_options::recursive);
        const std::string config = folder + "/PavritConfig.txt";
        std::string text = pwr::test::fileText(config);
        const std::size_t at = text.find("\n" + line + "\n");
        EXPECT_NE(at, std::string::npos) << line;
        if (at != std::string::npos) {
            text.replace(at + 1, line.size(), changed);
        }
        std::ofstream(config, std::ios::trunc) << text;
        return folder;
    }
    // The reasons said on the console, by feature, each time one is said.
    std::multimap<std::string, std::string> reasonsSaid() const {
        std::multimap<std::string, std::string> said;
        std::istringstream lines(console());
        const std::string lead = "ERROR: Feature ";
        for (std::string line; std::getline(lines, line);) {
            const std::size_t at = line.find(lead);
            const std::size_t gave = line.find(" gave no report: ");
            if (at != std::string::npos && gave != std::string::npos) {
                said.emplace(line.substr(at + lead.size(), gave - at - lead.size()),
                             line.substr(gave + std::strlen(" gave no report: ")));
            }
        }
        return said;
    }
    // A copy of the result out/<name> under cut/, with one of its logs cut to a length.
    std::string cutCopy(const std::string& name, const std::string& log, std::uintmax_t length) {
        return pwr::test::cutResultCopy(m_dir, name, log, length);
    }

    int m_configs = 0;
};

// pch-ip-active is left to pch-ip-active-all when both are asked for: it reports with the
// tables they share, and is named beside it, with the same reason, when they are missing.
TEST_F(FeatureOutcomesDemoTest, AFeatureLeftToAnotherIsNamedWithIt) {
    ASSERT_EQ(pavrit("-f pch-ip-active -f pch-ip-active-all -f core-cstates -t 4 -o out/run"), 0) << console();
    EXPECT_TRUE(reasonsSaid().empty()) << console();
    ASSERT_NE(file("out/run.csv").find("PCH Active State"), std::string::npos);
    ASSERT_EQ(pavrit("-i out/run -o out/again"), 0) << console();
    EXPECT_TRUE(reasonsSaid().empty()) << console();
    EXPECT_NE(file("out/again.csv").find("PCH Active State"), std::string::npos);

    // The range a slice may take, from the refusal of one outside it.
    ASSERT_NE(pavrit("-i out/run --result-slice-range 1,2 -o out/range"), 0);
    uint64_t begin = 0;
    uint64_t end = 0;
    ASSERT_TRUE(pwr::test::sliceRangeFromRefusal(console(), begin, end)) << console();
    ASSERT_GT(end, begin) << console();
    // A slice whose stop is not after its start is refused with the reason, before the result
    // is read.
    for (const std::string& reversed : {std::to_string(end) + "," + std::to_string(begin),
                                        std::to_string(begin) + ",0", std::to_string(end) + "," + std::to_string(end)}) {
        EXPECT_NE(pavrit("-i out/run --result-slice-range " + reversed + " -o out/reversed"), 0) << reversed;
        EXPECT_NE(console().find("MUST be after its start"), std::string::npos) << console();
        EXPECT_EQ(console().find("Post-processing"), std::string::npos) << console();
        EXPECT_FALSE(std::filesystem::exists(m_dir + "/out/reversed.csv")) << reversed;
    }
    const uint64_t second = (end - begin) / 4;
    ASSERT_EQ(pavrit("-i out/run --result-slice-range " + std::to_string(begin + second) + "," +
                     std::to_string(begin + second * 5 / 2) + " -o out/slice"),
              0)
        << console();
    // Their one interval, from the collection's start to its stop, holds the slice: its part is
    // the slice's, and both report.
    EXPECT_TRUE(reasonsSaid().empty()) << console();
    EXPECT_NE(file("out/slice.csv").find("PCH Active State"), std::string::npos) << console();

    // A hardware log cut before the end readings: no PCH table, and both features named.
    const std::string cut =
        cutCopy("run", "_hwSession.etl", std::filesystem::file_size(m_dir + "/out/run_hwSession.etl") * 3 / 4);
    ASSERT_EQ(pavrit("-i " + cut + " -o cut/report"), 255) << console();  // read in part
    ASSERT_EQ(file("cut/report.csv").find("PCH Active State"), std::string::npos) << file("cut/report.csv");
    const std::multimap<std::string, std::string> afterCut = reasonsSaid();
    ASSERT_EQ(afterCut.count("pch-ip-active"), 1u) << console();
    ASSERT_EQ(afterCut.count("pch-ip-active-all"), 1u) << console();
    EXPECT_EQ(afterCut.find("pch-ip-active")->second, afterCut.find("pch-ip-active-all")->second) << console();
    EXPECT_EQ(afterCut.count("core-cstates"), 0u) << console();
}

// An info log cut short loses the records of some features and those that name the data
// logs: the features whose records were lost (those named last: the records follow the command
// line) are named, with that reason; the one whose records are whole reports from the logs
// found by the result's name; the result was read in part, and the processing fails.
TEST_F(FeatureOutcomesDemoTest, AResultWhoseMetadataWasCutNamesTheFeaturesItLost) {
    ASSERT_EQ(pavrit("-f pch-ps-on -f pch-slps0-cfg -f pch-ivr-state -t 2 -o out/run"), 0) << console();
    EXPECT_TRUE(reasonsSaid().empty()) << console();
    const std::string cut = cutCopy("run", "_infoSession.etl", 5000);
    ASSERT_EQ(pavrit("-i " + cut + " -o cut/report"), 255) << console();
    const std::string reason = "the result's metadata was cut short (" + cut + "_infoSession.etl is incomplete).";
    EXPECT_EQ(reasonsSaid(),
              (std::multimap<std::string, std::string>{{"pch-ivr-state", reason}, {"pch-slps0-cfg", reason}}))
        << console();
}

// The logs of traced events are named last in the info log: cut between the hardware log's name
// and the extra log's, without the sections file that holds every record too, the result still
// finds the extra and OS logs by its name, and reports the traced calls, the OS C-states and the
// temperatures.
TEST_F(FeatureOutcomesDemoTest, AResultCutBeforeItsEventLogsFindsThemByItsName) {
    ASSERT_EQ(pavrit("-f device-acpi-calls -f os-cpu-cstate -f core-temp -t 2 -o out/run"), 0) << console();
    const std::string whole = file("out/run.csv");
    ASSERT_NE(whole.find("Device ACPI Calls Summary"), std::string::npos) << whole;
    ASSERT_NE(whole.find("Package C-State (OS)"), std::string::npos) << whole;
    const std::string log = file("out/run_infoSession.etl");
    const std::size_t extraLog = log.find("_extraSession");
    ASSERT_NE(extraLog, std::string::npos);
    ASSERT_LT(log.find("_hwSession"), extraLog);
    const std::string cut = cutCopy("run", "_infoSession.etl", extraLog);
    std::filesystem::remove(m_dir + "/" + cut + "_sections.pv2");
    ASSERT_EQ(pavrit("-i " + cut + " -o cut/report"), 255) << console();  // the info log is damaged
    EXPECT_TRUE(reasonsSaid().empty()) << console();
    EXPECT_NE(console().find(cut + "_extraSession.etl, " + cut + "_osSession.etl are not named by what is left of " +
                             cut + "_infoSession.etl: read as the run's by the result's name"),
              std::string::npos)
        << console();
    const std::string report = file("cut/report.csv");
    EXPECT_NE(report.find("Device ACPI Calls Summary"), std::string::npos) << report;
    EXPECT_NE(report.find("Package C-State (OS)"), std::string::npos) << report;
    EXPECT_NE(report.find("Temperature Summary"), std::string::npos) << report;
}

// A continuous collection refuses hw-cpu-cstate, and with it module-cstate, collected under its
// name: beside a feature that collects, no Module C-State table is delivered.
TEST_F(FeatureOutcomesDemoTest, AFeatureRefusedTakesTheFeaturesCollectedUnderItsName) {
    ASSERT_EQ(pavrit("-f hw-cpu-cstate -f pkg-pwr --continuous-collection -r json -t 2 -o out/run"), 0) << console();
    std::string delivered;
    for (const auto& entry : std::filesystem::directory_iterator(m_dir + "/out")) {
        delivered += pwr::test::fileText(entry.path().string());
    }
    EXPECT_NE(delivered.find("Package Power"), std::string::npos) << delivered.substr(0, 2000);
    EXPECT_EQ(delivered.find("Module C-State"), std::string::npos) << delivered.substr(0, 2000);
    // Collected by itself, hw-cpu-cstate still has it.
    ASSERT_EQ(pavrit("-f hw-cpu-cstate -t 1 -o out/normal"), 0) << console();
    EXPECT_NE(file("out/normal.csv").find("Module C-State"), std::string::npos);
}

// A feature refused at set-up is named by its refusal alone and is not collected; a message
// left out of the collection, or collecting nothing, says why nothing was collected.
TEST_F(FeatureOutcomesDemoTest, SetUpRefusalsAndMessagesLeftOutAreSaidOnceAndTrue) {
    // A rule-driven feature whose one reading is no number: every sample is refused.
    std::ofstream(m_dir + "/unreadable.txt")
        << "VESSAMOR_FR_CAPABILITY_COMMAND-LINE_VALUE=fr\n"
           "VESSAMOR_FR_CAPABILITY_HELP-STRING_VALUE=A zone type read as a number\n"
           "VESSAMOR_FR_X_MSG_READ-WHEN=POLL\n"
           "VESSAMOR_FR_X_FILE_PATH=/sys/class/thermal/thermal_zone0/type\n"
           "VESSAMOR_FR_v_CONSTANT_CALC-SCALE=@X\n"
           "VESSAMOR_FR_g_CONSTANT_REPORT-GROUP=v\n"
           "VESSAMOR_FR_g_CONSTANT_REPORT-SEMANTIC=UVALUE\n"
           "VESSAMOR_FR_g_CONSTANT_REPORT-TABLE-NAME=Zone Type\n";
    const std::string shipped = pwr::test::binDir() + "/configs";
    struct Case {
        const char* name;
        std::string arguments;
        std::string machine;
        const char* said;                 // once on the console
        std::map<std::string, std::string> reasons;  // every gave-no-report line
        const char* notReported = "";     // a table the summary report must not hold
        // Files of the result that hold collected data, not written when nothing is collected.
        std::vector<std::string> notWritten = {};
        int status = 0;  // 255 when no requested feature reports
    };
    const std::string noReason;
    const Case cases[] = {
        {"a rule feature whose samples are all refused, beside core-cstates",
         "-c " + shipped + " -c unreadable.txt -f fr -f core-cstates -t 1 -o out/run", "",
         "ERROR: Feature fr gave no report",
         {{"fr", "every sample collected for it was refused: the value X: the file "
                 "/sys/class/thermal/thermal_zone0/type holds \"FrontSkin\", which is no number."}}},
        {"pkg-pwr without its energy counter", "-f pkg-pwr -f os-cpu-cstate -t 1 -o out/run",
         demoWithoutMsr("0x611"), "NOTE: Cannot collect feature: pkg-pwr", {}, "Package Power"},
        // A register of several that the machine lacks reads all ones in every sample, as one
        // reading so does: every sample is left out before the rules see it, and that is said.
        {"core-cstates without its C1 counter", "-f core-cstates -f os-cpu-cstate -t 1 -o out/run",
         demoWithoutMsr("0x6a0"),
         "ERROR: core-cstates: The MSR 0x6a0 (CSTATE_C1CTR_MSR) reads all ones (no reading); the samples that read so "
         "are left out of the report",
         {{"core-cstates", "every sample collected for it read all ones (no reading; the words are named above)."}},
         "Core C-State Residency"},
        // A machine without the core C7 counter: the cores keep their table without a CC7 row,
        // C7's time counted with the inferred C1 under both names; the package keeps its own.
        {"hw-cpu-cstate without its core C7 counter", "-f hw-cpu-cstate -t 1 -o out/run", demoWithoutMsr("0x3fe"),
         "ERROR: hw-cpu-cstate: The CC7 residency counter reads all ones (no reading); it gave no reading on any "
         "Core from the start; CC7 is left out, and its time, not told apart from CC1, is reported as CC1+CC7",
         {}, "\nCC7 "},
        // The only register of a message read on every core: the feature is refused, once.
        {"core-temp without its thermal status", "-f core-temp -t 1 -o out/run", demoWithoutMsr("0x19c"),
         "NOTE: Cannot collect feature: core-temp: MSR 0x19C cannot be read on this system", {}, "Temperature Summary", {}, 255},
        {"core-cstates read on a CPU the machine lacks",
         "-c " + configWith("VESSAMOR_CSTATE_RES_MSG_READ-WHICH-CPU=0", "VESSAMOR_CSTATE_RES_MSG_READ-WHICH-CPU=8") +
             " -f core-cstates -t 1 -o out/run",
         "", "feature core-cstates: message RES is read on CPU 8, which this machine does not have",
         {{"core-cstates",
           "no data was collected for it during the run: message RES is read on CPU 8, which this machine "
           "does not have."}},
         "", {}, 255},
        {"core-cstates reading an MSR at -1",
         "-c " + configWith("VESSAMOR_CSTATE_C1CTR_MSR_ADDRESS=0x6A0", "VESSAMOR_CSTATE_C1CTR_MSR_ADDRESS=-1") +
             " -f core-cstates -t 1 -o out/run",
         "", "feature core-cstates: message RES cannot be collected",
         {{"core-cstates",
           "no data was collected for it during the run: message RES cannot be collected: its operation "
           "CSTATE_C1CTR_MSR (MSR) could not be set up."}},
         "", {}, 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(m_dir + "/state");
        std::filesystem::remove_all(m_dir + "/out");
        EXPECT_EQ(pavrit(c.arguments, c.machine), c.status) << console();
        const std::string printed = console();
        EXPECT_EQ(refusalReasonsOccurrences(printed, c.said), 1u) << printed;
        const std::multimap<std::string, std::string> said = reasonsSaid();
        const std::map<std::string, std::string> reasons(said.begin(), said.end());
        EXPECT_EQ(reasons, c.reasons) << printed;
        EXPECT_EQ(said.size(), c.reasons.size()) << printed;
        if (*c.notReported != '\0') {
            EXPECT_EQ(file("out/run.csv").find(c.notReported), std::string::npos) << file("out/run.csv");
        }
        for (const std::string& data : c.notWritten) {
            EXPECT_FALSE(std::filesystem::exists(m_dir + "/" + data)) << data;
        }
    }
}

// core-cstates records its counters' clock when the collection begins: that record is no
// sample, so a collection that ends before the first reading (its counters read at the polls
// alone, as a configuration may read them) says nothing was collected. A
// killed run's result is incomplete: what it lacks may have held the feature's data (a disk
// that filled loses it the same way), and the reason says so.
TEST_F(FeatureOutcomesDemoTest, ACollectionEndedBeforeItsFirstReadingCollectedNothing) {
    const struct {
        const char* name;
        const char* arguments;
        const char* signal;
        bool processAgain;  // a killed run is processed from its result
        const char* reason;
    } cases[] = {
        // Readings every 3 s: the signal comes before the first.
        {"Ctrl-C during -s 4", "-s 4 -n 3000 -f core-cstates -t 6 -o out/run", "INT", false,
         "no data was collected for it during the run."},
        {"a kill before the first reading", "-n 3000 -f core-cstates -t 6 -o out/run", "KILL", true,
         "none of its data is in what could be read of the result, which is incomplete (its losses are named "
         "above)."},
    };
    const std::string config = pwr::test::configReadingAtPollsOnly(m_dir + "/polls-only.txt",
                                                                   pwr::test::pollOnlyDemoMessages());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(m_dir + "/state");
        std::filesystem::remove_all(m_dir + "/out");
        // The signal comes a moment after the collection says it started.
        const std::string command =
            "cd '" + m_dir + "' && (PAVRIT_STATE_DIR='" + m_dir + "/state' PAVRIT_MACHINE='" + m_machine + "' '" +
            pwr::test::binDir() + "/pavrit' -c '" + config + "' " + c.arguments +
            " > run.out 2> run.err & pid=$!; i=0; while [ $i -lt 600 ] && ! grep -q Started run.out; do sleep 0.05; "
            "i=$((i+1)); done; sleep 0.5; kill -" + c.signal + " $pid; wait $pid)";
        pwr::test::runProgram(command);
        if (c.processAgain) {
            // Its one feature gave no report: the processing fails and says so.
            ASSERT_EQ(pavrit("-i out/run -o out/again"), 255) << console();
        }
        const std::multimap<std::string, std::string> said = reasonsSaid();
        EXPECT_EQ(said, (std::multimap<std::string, std::string>{{"core-cstates", c.reason}})) << console();
    }
}
