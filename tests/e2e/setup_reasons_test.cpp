// Set-up failures said with their cause: each case runs pavrit on a machine derived from the
// demo (its patch, as a derived model holds it) and holds it to one line that names the
// feature, the register or word and the cause, said exactly once, and to the run's status. No
// line of ERROR, WARNING or NOTE is said twice, and none names a feature the user did not ask
// for. A few cases, one of each family, run with every test (Quick); the others are labelled
// reasons (`make test-reasons`).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "plugins/demo_machine_run.h"
#include "plugins/reason_paths.h"
#include "plugins/result_copies.h"
#include "support/test_support.h"

namespace pwr::test {
namespace {

struct SetUpReasonCase {
    const char* name;
    const char* patch;      // the JSON patch operations of the derived model; "" for the demo itself
    const char* arguments;  // RULES in it names the rule file below, with the shipped configuration
    std::string line;       // the one line that says the reason
    int status;
    std::vector<const char*> notSaid = {};  // texts no line may hold
    const char* rules = "";                 // a file of rules beside the shipped configuration
    // When given, the result is processed again with these arguments, and the line and status
    // are those of that processing; CUT in them names a copy of the result out/run whose info
    // log lost its last 16 bytes (inside its last record, which names a data log).
    const char* again = "";
    // A plug-in library the installation of that processing lacks.
    const char* withoutLibrary = "";
    const char* machine = "";               // the shipped model the patch applies to; "" for the demo
};

std::ostream& operator<<(std::ostream& out, const SetUpReasonCase& c) {
    return out << c.name;
}

// A residency group of two counters read at different triggers, and a rule that reads an MSR
// at set-up that the demo does not have.
constexpr const char* kTwoTriggerRules =
    "VESSAMOR_RTR_CAPABILITY_COMMAND-LINE_VALUE=rtr\n"
    "VESSAMOR_RTR_CAPABILITY_HELP-STRING_VALUE=Two triggers\n"
    "VESSAMOR_RTR_A_MSR_ADDRESS=0x6A0\n"
    "VESSAMOR_RTR_A_MSR_TYPE=THREAD\n"
    "VESSAMOR_RTR_B_MSR_ADDRESS=0x6A1\n"
    "VESSAMOR_RTR_B_MSR_TYPE=THREAD\n"
    "VESSAMOR_RTR_M1_MSG_GROUP=A\n"
    "VESSAMOR_RTR_M1_MSG_READ-WHEN=POLL\n"
    "VESSAMOR_RTR_M1_MSG_READ-WHICH-CPU=0\n"
    "VESSAMOR_RTR_M2_MSG_GROUP=B\n"
    "VESSAMOR_RTR_M2_MSG_READ-WHEN=BEGIN,END\n"
    "VESSAMOR_RTR_M2_MSG_READ-WHICH-CPU=0\n"
    "VESSAMOR_RTR_C1_CONSTANT_CALC-SCALE=@A\n"
    "VESSAMOR_RTR_C6_CONSTANT_CALC-SCALE=@B\n"
    "VESSAMOR_RTR_C0_CONSTANT_CALC-DESCRIPTION=active\n"
    "VESSAMOR_RTR_xtal_CONSTANT_MHZ=100\n"
    "VESSAMOR_RTR_g_CONSTANT_REPORT-GROUP=C1,C6,C0\n"
    "VESSAMOR_RTR_g_CONSTANT_REPORT-SEMANTIC=RESIDENCY\n"
    "VESSAMOR_RTR_g_CONSTANT_REPORT-TABLE-NAME=Two Triggers\n"
    "VESSAMOR_RTR_g_CONSTANT_REPORT-TSC-SCALING-FACTOR=@TSC / @xtal\n";
// A rule whose expression cannot be read.
constexpr const char* kUnreadableRules =
    "VESSAMOR_RUR_CAPABILITY_COMMAND-LINE_VALUE=rur\n"
    "VESSAMOR_RUR_CAPABILITY_HELP-STRING_VALUE=Unreadable rule\n"
    "VESSAMOR_RUR_X_MSR_ADDRESS=0x606\n"
    "VESSAMOR_RUR_X_MSR_TYPE=PACKAGE\n"
    "VESSAMOR_RUR_M_MSG_GROUP=X\n"
    "VESSAMOR_RUR_M_MSG_READ-WHEN=POLL\n"
    "VESSAMOR_RUR_M_MSG_READ-WHICH-CPU=0\n"
    "VESSAMOR_RUR_v_CONSTANT_CALC-SCALE=@X * * (2\n"
    "VESSAMOR_RUR_g_CONSTANT_REPORT-GROUP=v\n"
    "VESSAMOR_RUR_g_CONSTANT_REPORT-SEMANTIC=UVALUE\n"
    "VESSAMOR_RUR_g_CONSTANT_REPORT-TABLE-NAME=Unreadable Rule\n";
constexpr const char* kAbsentSetUpRegisterRules =
    "VESSAMOR_RAI_CAPABILITY_COMMAND-LINE_VALUE=rai\n"
    "VESSAMOR_RAI_CAPABILITY_HELP-STRING_VALUE=Absent set-up register\n"
    "VESSAMOR_RAI_X_MSR_ADDRESS=0x606\n"
    "VESSAMOR_RAI_X_MSR_TYPE=PACKAGE\n"
    "VESSAMOR_RAI_M_MSG_GROUP=X\n"
    "VESSAMOR_RAI_M_MSG_READ-WHEN=POLL\n"
    "VESSAMOR_RAI_M_MSG_READ-WHICH-CPU=0\n"
    "VESSAMOR_RAI_U_MSR_ADDRESS=0x1234\n"
    "VESSAMOR_RAI_U_MSR_TYPE=PACKAGE\n"
    "VESSAMOR_RAI_U_MSG_READ-WHEN=INIT\n"
    "VESSAMOR_RAI_v_CONSTANT_CALC-SCALE=@X * @U\n"
    "VESSAMOR_RAI_g_CONSTANT_REPORT-GROUP=v\n"
    "VESSAMOR_RAI_g_CONSTANT_REPORT-SEMANTIC=UVALUE\n"
    "VESSAMOR_RAI_g_CONSTANT_REPORT-TABLE-NAME=Absent Set-Up Register\n";

// Two rule features: rka polls an MSR the demo does not have (its set-up refuses it), rkb
// reads rka's value K beside its own.
constexpr const char* kReaderOfRefusedRules =
    "VESSAMOR_RKA_CAPABILITY_COMMAND-LINE_VALUE=rka\n"
    "VESSAMOR_RKA_CAPABILITY_HELP-STRING_VALUE=Absent polled register\n"
    "VESSAMOR_RKA_K_MSR_ADDRESS=0x1234\n"
    "VESSAMOR_RKA_K_MSR_TYPE=PACKAGE\n"
    "VESSAMOR_RKA_M_MSG_GROUP=K\n"
    "VESSAMOR_RKA_M_MSG_READ-WHEN=POLL\n"
    "VESSAMOR_RKA_M_MSG_READ-WHICH-CPU=0\n"
    "VESSAMOR_RKA_ka_CONSTANT_CALC-SCALE=@K\n"
    "VESSAMOR_RKA_ga_CONSTANT_REPORT-GROUP=ka\n"
    "VESSAMOR_RKA_ga_CONSTANT_REPORT-SEMANTIC=UVALUE\n"
    "VESSAMOR_RKA_ga_CONSTANT_REPORT-TABLE-NAME=Absent Polled Register\n"
    "VESSAMOR_RKB_CAPABILITY_COMMAND-LINE_VALUE=rkb\n"
    "VESSAMOR_RKB_CAPABILITY_HELP-STRING_VALUE=Reader of an absent register\n"
    "VESSAMOR_RKB_X_MSR_ADDRESS=0x606\n"
    "VESSAMOR_RKB_X_MSR_TYPE=PACKAGE\n"
    "VESSAMOR_RKB_M_MSG_GROUP=X\n"
    "VESSAMOR_RKB_M_MSG_READ-WHEN=POLL\n"
    "VESSAMOR_RKB_M_MSG_READ-WHICH-CPU=0\n"
    "VESSAMOR_RKB_kb_CONSTANT_CALC-SCALE=@X * @K\n"
    "VESSAMOR_RKB_gb_CONSTANT_REPORT-GROUP=kb\n"
    "VESSAMOR_RKB_gb_CONSTANT_REPORT-SEMANTIC=UVALUE\n"
    "VESSAMOR_RKB_gb_CONSTANT_REPORT-TABLE-NAME=Reader Of An Absent Register\n";

// The SSRAM of the demo: its version word at 0xfe010000, the PWRM base pointer at +0x18 and the
// S0ix debug blocker block's base at +0x20; BAR0 of the Shared SRAM function 0:20.2 (entry 9
// of the demo's PCI functions) locates it for pch-slps0-dbg and pch-slps0-cfg.
constexpr const char* kPointerGone = R"([{"op": "remove", "path": "/mmio/0xfe010018"}])";
constexpr const char* kPointerZero = R"([{"op": "replace", "path": "/mmio/0xfe010018", "value": {"value": "0x0"}}])";
constexpr const char* kPointerAllOnes =
    R"([{"op": "replace", "path": "/mmio/0xfe010018", "value": {"value": "0xffffffffffffffff"}}])";
constexpr const char* kVersionAllOnes =
    R"([{"op": "replace", "path": "/mmio/0xfe010000", "value": {"value": "0xffffffffffffffff"}}])";
constexpr const char* kVersionGone = R"([{"op": "remove", "path": "/mmio/0xfe010000"}])";
constexpr const char* kVersionZero = R"([{"op": "replace", "path": "/mmio/0xfe010000", "value": {"value": "0x0"}}])";
constexpr const char* kBlockerBaseZero =
    R"([{"op": "replace", "path": "/mmio/0xfe010020", "value": {"value": "0x0"}}])";
constexpr const char* kSsramBarAllOnes = R"([{"op": "add", "path": "/pciDevices/9/registers",
    "value": {"0x10": {"value": "0xffffffff"}, "0x14": {"value": "0xffffffff"}}}])";
constexpr const char* kSsramBarZero = R"([{"op": "add", "path": "/pciDevices/9/registers",
    "value": {"0x10": {"value": "0x0"}, "0x14": {"value": "0x0"}}}])";
// Link words of the devices connected standby looks at, reading all ones: BAR0 of the XHCI
// controller (entry 3), BAR0 of the I2C controller (7), the root port's device control 2 (10)
// and the SATA controller's AHCI base (13).
constexpr const char* kLinkWordsAllOnes = R"([
    {"op": "add", "path": "/pciDevices/13/registers", "value": {"0x24": {"value": "0xffffffff"}}},
    {"op": "add", "path": "/pciDevices/3/registers/0x10", "value": {"value": "0xffffffff"}},
    {"op": "add", "path": "/pciDevices/7/registers", "value": {"0x10": {"value": "0xffffffff"}}},
    {"op": "add", "path": "/pciDevices/10/registers/0x68", "value": {"value": "0xffffffff"}}])";

// The start address of the SoC telemetry aggregator (GUID 0x1a067102), the only source of the
// telemetry cpu-pkgc-dbg, mem-state and soc-core-cstate-res read on the demo.
constexpr const char* kAggregatorStartZero =
    R"([{"op": "replace", "path": "/telemetry/aggregators/0/startAddress", "value": "0x0"}])";
constexpr const char* kAggregatorStartAllOnes =
    R"([{"op": "replace", "path": "/telemetry/aggregators/0/startAddress", "value": "0xffffffffffffffff"}])";
// A lid closed before the run starts and opened after it ends.
constexpr const char* kAsleepThroughout =
    R"([{"op": "add", "path": "/osActivity/sleeps", "value": [{"atUs": 0, "durationUs": 5000000, "state": 4}]}])";
// ddr-bw's five memory controller counters (MCHBAR 0xfedc0000) read all ones every second sample.
constexpr const char* kBandwidthCountersEverySecondSample = R"([{"op": "add", "path": "/allOnesEvery", "value":
    {"mmio": {"0xfedc5040": 2, "0xfedc5044": 2, "0xfedc5048": 2, "0xfedc5050": 2, "0xfedc5054": 2}}}])";
// The first word of the requirement block (SSRAM 0xfe010000 + 0x400), the header of its first table.
constexpr const char* kRequirementBlockHeaderAllOnes =
    R"([{"op": "replace", "path": "/mmio/0xfe010400", "value": {"value": "0xffffffff"}}])";
// CPUID leaf 6 ECX of the hybrid model with 0 and 255 feedback classes in bits 15:8 (it has 4).
constexpr const char* kNoFeedbackClass = R"([{"op": "replace", "path": "/cpu/leaves/0x6/2", "value": "0x9"}])";
constexpr const char* kFeedbackClassesAllOnes =
    R"([{"op": "replace", "path": "/cpu/leaves/0x6/2", "value": "0xff09"}])";
constexpr const char* kNotMeasuredLine =
    " gave no report: every sample collected for it fell in time not measured (a sleep, or samples left out).";
// A rule whose file path matches the three thermal zones of the demo.
constexpr const char* kThreeFilesRules =
    "VESSAMOR_FT_CAPABILITY_COMMAND-LINE_VALUE=ft\n"
    "VESSAMOR_FT_CAPABILITY_HELP-STRING_VALUE=Three files\n"
    "VESSAMOR_FT_X_MSG_READ-WHEN=POLL\n"
    "VESSAMOR_FT_X_FILE_PATH=/sys/class/thermal/thermal_zone*/temp\n"
    "VESSAMOR_FT_v_CONSTANT_CALC-SCALE=@X\n"
    "VESSAMOR_FT_g_CONSTANT_REPORT-GROUP=v\n"
    "VESSAMOR_FT_g_CONSTANT_REPORT-SEMANTIC=UVALUE\n"
    "VESSAMOR_FT_g_CONSTANT_REPORT-TABLE-NAME=Three Files\n";
// The front skin sensor reads below 0 at set-up, the back one far above any temperature.
constexpr const char* kSkinSensorsOutOfRange = R"([
    {"op": "replace", "path": "/files/~1sys~1class~1thermal~1thermal_zone0/temp", "value": "-1000\n"},
    {"op": "replace", "path": "/files/~1sys~1class~1thermal~1thermal_zone1/temp", "value": "99999999\n"}])";
// The front skin sensor's file below zero at set-up, the back one's a temperature.
constexpr const char* kSkinSensorBelowZero =
    R"([{"op": "replace", "path": "/files/~1sys~1class~1thermal~1thermal_zone0/temp", "value": "-1000\n"}])";
// The second IVR state's counter counts 85 % of the time beside the first's 25 %.
constexpr const char* kIvrStatesOverlap =
    R"([{"op": "replace", "path": "/mmio/0xfe001c04", "value": {"counter": {"ratePerSecond": 8500, "width": 32}}}])";
// The demo's one backlight enabled with a PWM frequency register (MMIO 0:2.0 BAR + 0xC8254) of 0.
constexpr const char* kBacklightFrequencyZero =
    R"([{"op": "replace", "path": "/mmio/0x60000c8254", "value": {"value": "0x0"}}])";
// A second backlight (its keys hold a 2), enabled, whose frequency register reads 0.
constexpr const char* kSecondBacklightRules =
    "VESSAMOR_DPST_SBLC-PWM-CTL1-VALUE2_MSG_READ-WHEN=INIT\n"
    "VESSAMOR_DPST_SBLC-PWM-CTL1-VALUE2_MMIO_BUS=0\n"
    "VESSAMOR_DPST_SBLC-PWM-CTL1-VALUE2_MMIO_DEVICE=2\n"
    "VESSAMOR_DPST_SBLC-PWM-CTL1-VALUE2_MMIO_FUNCTION=0\n"
    "VESSAMOR_DPST_SBLC-PWM-CTL1-VALUE2_MMIO_BAR-OFFSET=0x10\n"
    "VESSAMOR_DPST_SBLC-PWM-CTL1-VALUE2_MMIO_ADDR-MASK=0xFFFFFFFFFFFFF000\n"
    "VESSAMOR_DPST_SBLC-PWM-CTL1-VALUE2_MMIO_ADDR-OFFSET=0xC8350\n"
    "VESSAMOR_DPST_SBLC-PWM-FREQ-VALUE2_MSG_READ-WHEN=INIT\n"
    "VESSAMOR_DPST_SBLC-PWM-FREQ-VALUE2_MMIO_BUS=0\n"
    "VESSAMOR_DPST_SBLC-PWM-FREQ-VALUE2_MMIO_DEVICE=2\n"
    "VESSAMOR_DPST_SBLC-PWM-FREQ-VALUE2_MMIO_FUNCTION=0\n"
    "VESSAMOR_DPST_SBLC-PWM-FREQ-VALUE2_MMIO_BAR-OFFSET=0x10\n"
    "VESSAMOR_DPST_SBLC-PWM-FREQ-VALUE2_MMIO_ADDR-MASK=0xFFFFFFFFFFFFF000\n"
    "VESSAMOR_DPST_SBLC-PWM-FREQ-VALUE2_MMIO_ADDR-OFFSET=0xC8354\n"
    "VESSAMOR_DPST_SBLC-PWM-DUTY-OFFSET2_CONSTANT_VALUE=0xC8358\n";
constexpr const char* kSecondBacklightFrequencyZero = R"([
    {"op": "add", "path": "/mmio/0x60000c8350", "value": {"value": "0x80000000"}},
    {"op": "add", "path": "/mmio/0x60000c8354", "value": {"value": "0x0"}},
    {"op": "add", "path": "/mmio/0x60000c8358", "value": {"value": "0x100"}}])";
// The tablet's CCK clock port (ConfigDB 0x200C), read once at set-up, reading 0.
constexpr const char* kClockPortZero = R"([{"op": "replace", "path": "/configdb/0x200c", "value": {"value": "0x0"}}])";
// The package power unit register, which pwr-limits reads only at set-up, denied by the OS.
constexpr const char* kPowerUnitDenied = R"([{"op": "add", "path": "/msrs/0x606/denied", "value": true}])";
constexpr const char* kPowerUnitDeniedLine =
    "ERROR: pwr-limits: the MSR power unit register (MSR 0x606) cannot be read (access denied), so the MSR limits "
    "have no unit; PL1:MSR value, PL2:MSR value, PL1:MSR time window are left out of the power limit reports";
// The thread request register hw-cpu-hwp samples, denied by the OS.
constexpr const char* kThreadRequestDenied = R"([{"op": "add", "path": "/msrs/0x774/denied", "value": true}])";
// The package C-state configuration-control register, denied by the OS.
constexpr const char* kConfigControlDenied = R"([{"op": "add", "path": "/msrs/0xe2/denied", "value": true}])";
// The S0ix debug blocker block's base (SSRAM 0xfe010000 + 0x20) reading all ones.
constexpr const char* kBlockerBaseAllOnes =
    R"([{"op": "replace", "path": "/mmio/0xfe010020", "value": {"value": "0xffffffffffffffff"}}])";
// The collection driver refuses the configuration request.
constexpr const char* kConfigurationRefused =
    R"([{"op": "add", "path": "/drivers/pavritdrv/refuse", "value": ["0x9C402400"]}])";

const std::vector<SetUpReasonCase>& quickCases() {
    static const std::vector<SetUpReasonCase> cases = {
        {"pwrm_pointer_missing", kPointerGone, "-f s0ix-subs-res -t 1 -o out/run",
         "ERROR: s0ix-subs-res: The base PWRMBASE (MMIO 0xfe010018, offset 0x18 of the SSRAM at 0xfe010000) "
         "cannot be read: it locates nothing, and nothing is read or written at an offset from it; its "
         "counters cannot be located and the feature is not collected",
         255},
        {"pch_interval_not_a_number", "", "-f pch-ip-active --option pch-int=abc -t 1 -o out/run",
         "ERROR: --option pch-int=abc: the interval is no number of milliseconds; the default interval is kept.", 0},
        {"connected_standby_sata_word", kLinkWordsAllOnes, "-f connected-standby -z -t 2 -o out/run",
         "ERROR: connected-standby: The base address register ABAR of the SATA controller (PCI 0:23.0 offset 0x24) "
         "reads all ones (no reading): it locates nothing, and nothing is read or written at an offset from it; its "
         "ports are left out",
         0, {"sata-lpm", "xhci-lpm", "pcie-ltr", "lpss-ltr", "No xhci devices", "No sata devices"}},
        {"rule_reads_refused_feature", "", "RULES -f rka -f rkb -t 1 -o out/run",
         "ERROR: a rule of the feature rkb reads @K, defined only by the feature rka, which cannot be collected -- "
         "rule refused!",
         255, {"which no feature of the collection defines"}, kReaderOfRefusedRules},
        {"residency_keys_at_two_triggers", "", "RULES -f rtr -t 1 -o out/run",
         "ERROR: rtr: a key of the residency group g was read again before its other keys reported (the messages of "
         "its keys are read at different instants -- their READ-WHEN or READ-WHICH-CPU differ -- or one was lost); "
         "the readings of each cycle broken so are left out of the report",
         255, {}, kTwoTriggerRules},
        {"telemetry_aggregator_start_zero", kAggregatorStartZero, "-f cpu-pkgc-dbg -t 1 -o out/run",
         "1ERROR: Cannot collect feature: cpu-pkgc-dbg: its telemetry aggregator 0x1a067102 (endpoint 0) is not "
         "collected: its StartAddress reads 0x0 and locates nothing",
         255},
        {"run_wholly_asleep", kAsleepThroughout, "-f cpu-pkgc-dbg -f mem-state -t 2 -o out/run",
         "ERROR: Feature mem-state" + std::string(kNotMeasuredLine), 255, {"discarded around a reset"}},
        {"counters_all_ones_every_second_sample", kBandwidthCountersEverySecondSample, "-f ddr-bw -t 2 -o out/run",
         "ERROR: Feature ddr-bw" + std::string(kNotMeasuredLine), 255, {"gave no table"}},
        // The same in a continuous collection, processed in batches.
        {"continuous_counters_all_ones_every_second_sample", kBandwidthCountersEverySecondSample,
         "-f ddr-bw --continuous-collection -t 3 -r json -o out/run",
         "ERROR: Feature ddr-bw" + std::string(kNotMeasuredLine), 255, {"gave no table"}},
        {"requirement_block_header_all_ones", kRequirementBlockHeaderAllOnes, "-f s0ix-subs-req -t 1 -o out/run",
         "ERROR: Feature s0ix-subs-req gave no report: the requirement block word at 0xfe010400 of PCH reads all "
         "ones (no reading), and the requirement tables of PCH are left out.",
         255, {"gave no table", "Invalid header value"}},
        // One line for one denied set-up register: not a second naming the set-up value.
        {"power_unit_register_denied", kPowerUnitDenied, "-f pwr-limits -t 1 -o out/run", kPowerUnitDeniedLine, 0,
         {"the set-up value PKG-UNITS-MSR"}},
        // What a set-up said it goes without is said again when the stored result is processed.
        {"config_control_denied_again", kConfigControlDenied, "-f cpu-pkgc-cfg -t 1 -o out/run",
         "ERROR: cpu-pkgc-cfg: the set-up value CONFIG-CONTROL (MSR 0xe2) could not be read on this system (access "
         "denied): the part of the configuration text it holds is left out.",
         0, {}, "", "-i out/run -o out/again"},
        {"blocker_block_base_all_ones_again", kBlockerBaseAllOnes, "-f s0ix-subs-dbg -t 1 -o out/run",
         "ERROR: s0ix-subs-dbg: The base BLOCK block base (MMIO 0xfe010020, offset 0x20 of the SSRAM at "
         "0xfe010000) reads all ones (no reading): it locates nothing, and nothing is read or written at an offset "
         "from it; its counters are left out",
         0, {}, "", "-i out/run -o out/again"},
        {"no_feedback_class", kNoFeedbackClass, "-f hgs-feedback -t 1 -o out/run",
         "ERROR: hgs-feedback: CPUID leaf 6 gives 0 feedback classes (ECX bits 15:8): the feedback table holds no "
         "class to report; the feature is not collected",
         255, {"reads all ones", "gave no table"}, "", "", "", "hybrid.json"},
    };
    return cases;
}

const std::vector<SetUpReasonCase>& allCases() {
    static const std::vector<SetUpReasonCase> cases = {
        {"pwrm_pointer_zero", kPointerZero, "-f s0ix-subs-res -t 1 -o out/run",
         "ERROR: s0ix-subs-res: The base PWRMBASE (MMIO 0xfe010018, offset 0x18 of the SSRAM at 0xfe010000) "
         "reads 0x0: it locates nothing, and nothing is read or written at an offset from it; its counters "
         "cannot be located and the feature is not collected",
         255, {"WARNING: PWRMBASE"}},
        {"pwrm_pointer_all_ones", kPointerAllOnes, "-f s0ix-subs-status -t 1 -o out/run",
         "ERROR: s0ix-subs-status: The base PWRMBASE (MMIO 0xfe010018, offset 0x18 of the SSRAM at "
         "0xfe010000) reads all ones (no reading): it locates nothing, and nothing is read or written at an "
         "offset from it; its counters cannot be located and the feature is not collected",
         255},
        {"pwrm_pointer_missing_debug_registers", kPointerGone, "-f pch-slps0-dbg -t 1 -o out/run",
         "ERROR: pch-slps0-dbg: The base PWRMBASE (MMIO 0xfe010018, offset 0x18 of the SSRAM at 0xfe010000) "
         "cannot be read: it locates nothing, and nothing is read or written at an offset from it; its "
         "registers cannot be located and the feature is not collected",
         255, {"immediate MMIO read"}},
        {"pwrm_pointer_zero_power_supply", kPointerZero, "-f pch-ps-on -t 1 -o out/run",
         "ERROR: pch-ps-on: The base PWRMBASE (MMIO 0xfe010018, offset 0x18 of the SSRAM at 0xfe010000) "
         "reads 0x0: it locates nothing, and nothing is read or written at an offset from it; its counters "
         "cannot be located and the feature is not collected",
         255},
        {"ssram_version_all_ones", kVersionAllOnes, "-f pch-platform-ltr -t 1 -o out/run",
         "ERROR: pch-platform-ltr: The SSRAM version word at 0xfe010000 reads all ones (no reading): no SSRAM answers "
         "at that base, it is gone or powered down; the feature is not collected",
         255, {"IFWI"}},
        {"ssram_version_missing", kVersionGone, "-f s0ix-subs-dbg -t 1 -o out/run",
         "ERROR: s0ix-subs-dbg: The SSRAM version word at 0xfe010000 cannot be read on this system: no SSRAM answers "
         "at that base; the feature is not collected",
         255, {"IFWI"}},
        {"ssram_version_zero", kVersionZero, "-f pch-slps0-dbg -t 1 -o out/run",
         "ERROR: pch-slps0-dbg: The SSRAM version word at 0xfe010000 is 0: the firmware provides no SSRAM for this "
         "device (a firmware that does is needed for this feature); the feature is not collected",
         255},
        {"blocker_block_base_zero", kBlockerBaseZero, "-f s0ix-subs-dbg -t 1 -o out/run",
         "ERROR: s0ix-subs-dbg: The base BLOCK block base (MMIO 0xfe010020, offset 0x20 of the SSRAM at "
         "0xfe010000) reads 0x0: it locates nothing, and nothing is read or written at an offset from it; "
         "the feature is not collected",
         255},
        {"ssram_bar_all_ones", kSsramBarAllOnes, "-f pch-slps0-dbg -t 1 -o out/run",
         "ERROR: pch-slps0-dbg: The base SSRAMBASE (PCI 0:20.2 offset 0x10) reads all ones (no reading): it locates "
         "nothing, and nothing is read or written at an offset from it",
         255},
        {"ssram_bar_zero", kSsramBarZero, "-f pch-slps0-cfg -t 1 -o out/run",
         "ERROR: pch-slps0-cfg: The base SSRAMBASE (PCI 0:20.2 offset 0x10) reads 0x0: it locates nothing, and "
         "nothing is read or written at an offset from it",
         255, {"found nothing to collect"}},
        {"gbe_interval_not_a_number", "", "-f pcie-lpm --option gbe-int=abc -t 1 -o out/run",
         "ERROR: --option gbe-int=abc: the interval is no number of milliseconds; the default interval is kept.", 0},
        {"connected_standby_xhci_word", kLinkWordsAllOnes, "-f connected-standby -z -t 2 -o out/run",
         "ERROR: connected-standby: The base address register (BAR0/BAR1) of the XHCI controller 0/13/0 (PCI 0:13.0 "
         "offset 0x10) reads all ones (no reading): it locates nothing, and nothing is read or written at an offset "
         "from it; the controller and its ports are left out",
         0, {"sata-lpm", "xhci-lpm", "pcie-ltr", "lpss-ltr", "No xhci devices", "No sata devices"}},
        {"sata_word_alone", kLinkWordsAllOnes, "-f sata-lpm -f pkg-pwr -t 1 -o out/run",
         "ERROR: sata-lpm: The base address register ABAR of the SATA controller (PCI 0:23.0 offset 0x24) reads all "
         "ones (no reading): it locates nothing, and nothing is read or written at an offset from it; its ports are "
         "left out",
         0, {"No sata devices", "connected-standby"}},
        {"xhci_word_alone", kLinkWordsAllOnes, "-f xhci-lpm -f pkg-pwr -t 1 -o out/run",
         "ERROR: xhci-lpm: The base address register (BAR0/BAR1) of the XHCI controller 0/13/0 (PCI 0:13.0 offset "
         "0x10) reads all ones (no reading): it locates nothing, and nothing is read or written at an offset from "
         "it; the controller and its ports are left out",
         0, {"No xhci devices", "connected-standby"}},
        {"rule_set_up_register_absent", "", "RULES -f rai -t 1 -o out/run",
         "ERROR: rai: the set-up value U (MSR 0x1234) could not be read on this system.", 255,
         {"which no feature of the collection defines"}, kAbsentSetUpRegisterRules},
        {"plugin_library_missing", "", "-f lpss-ltr -t 1 -o out/run",
         "ERROR: Feature lpss-ltr gave no report: the plug-in that reads it (UUID e5e2d0f0-2f6c-11e7-9598-0800200c9a66) "
         "is not loaded: no plug-in library of this installation offers it.",
         255, {"read all ones", "was refused", "gave no table"}, "", "-i out/run -o out/again", "libPVNDA.so"},
        {"configuration_refused", kConfigurationRefused, "-f pkg-pwr -t 1 -o out/run",
         "ERROR: the collection driver refused to take the collection's configuration: A device attached to the "
         "system is not functioning. (error 31)",
         255},
        {"hibernation_alone", "", "-f hibernation -t 1 -o out/run",
         "ERROR: Cannot collect feature: hibernation: it is collected only beside other features, to note a sleep "
         "or hibernation during their collection; name a feature to collect",
         255},
        {"file_rule_matching_three_files", "", "RULES -f ft -t 1 -o out/run",
         "ERROR: Feature ft gave no report: every sample collected for it was refused: the value X: its file path "
         "matched 3 files (/sys/class/thermal/thermal_zone0/temp, /sys/class/thermal/thermal_zone1/temp, "
         "/sys/class/thermal/thermal_zone2/temp), where a rule reads one.",
         255, {}, kThreeFilesRules},
        {"skin_sensors_out_of_range_beside_pmic", kSkinSensorsOutOfRange, "-f skin-temp -f pmic-temp -t 1 -o out/run",
         "ERROR: Feature skin-temp gave no report: no sample of its sensors held a temperature: the sensor file "
         "/sys/class/thermal/thermal_zone1/temp reads \"99999999\", no temperature (thousandths of a degree from 0 "
         "to 65535 degrees).",
         0},
        {"skin_sensor_below_zero_at_set_up", kSkinSensorBelowZero, "-f skin-temp -f pmic-temp -t 1 -o out/run",
         "WARNING: UNAVAILABLE FEATURE : can't run the front skin temperature collection: The SYSFS entry for front "
         "skin-temp is not valid. ",
         0},
        {"skin_sensors_out_of_range_again", kSkinSensorsOutOfRange, "-f skin-temp -f pmic-temp -t 1 -o out/run",
         "ERROR: Feature skin-temp gave no report: no sample of its sensors held a temperature: the sensor file "
         "/sys/class/thermal/thermal_zone1/temp reads \"99999999\", no temperature (thousandths of a degree from 0 "
         "to 65535 degrees).",
         0, {}, "", "-i out/run -o out/again"},
        {"connected_standby_not_entered_info_log_cut", "", "-f connected-standby -t 1 -o out/run",
         "ERROR: Feature connected-standby gave no report: no data was collected for it during the run: connected "
         "standby was not entered (-z enters it for the collection).",
         255, {"none of its data"}, "", "-i CUT -o cut/again"},
        {"ivr_states_overlap", kIvrStatesOverlap, "-f pch-ivr-state -t 1 -o out/run",
         "NOTE: PCH Idle Voltage Reduction (IVR): The residency table of feature PCH-IVR-STATE sums to 110 % of its "
         "measured time: its states overlap (the hub counts a time in more than one IVR state, and No IVR, the time "
         "no state counted, is then 0). The table is written as it sums.",
         0, {"faster than"}},
        {"rule_not_read", "", "RULES -f rur -t 1 -o out/run",
         "1ERROR: Cannot collect feature: rur: its rules could not be read when the collection was set up (said "
         "above)",
         255, {}, kUnreadableRules},
        {"telemetry_aggregator_start_all_ones", kAggregatorStartAllOnes, "-f mem-state -t 1 -o out/run",
         "1ERROR: Cannot collect feature: mem-state: its telemetry aggregator 0x1a067102 (endpoint 0) is not "
         "collected: its StartAddress reads 0xffffffffffffffff and locates nothing",
         255},
        {"run_wholly_asleep_package_blockers", kAsleepThroughout, "-f cpu-pkgc-dbg -f mem-state -t 2 -o out/run",
         "ERROR: Feature cpu-pkgc-dbg" + std::string(kNotMeasuredLine), 255, {"discarded around a reset"}},
        // The Part's note stays; the refusal names the register and its 0.
        {"backlight_frequency_zero", kBacklightFrequencyZero, "-f dpst -t 1 -o out/run",
         "1ERROR: Cannot collect feature: dpst: the set-up value SBLC-PWM-FREQ-VALUE (MMIO 0:2.0) reads 0: a "
         "backlight PWM frequency of 0 cannot be right, and no other backlight is active",
         255},
        // The other backlight is reported; the one left out is said.
        {"second_backlight_frequency_zero", kSecondBacklightFrequencyZero, "RULES -f dpst -t 1 -o out/run",
         "ERROR: dpst: the set-up value SBLC-PWM-FREQ-VALUE2 (MMIO 0:2.0), the PWM frequency of SBL 2, reads 0: a "
         "backlight PWM frequency of 0 cannot be right; the backlight is left out of the report",
         0, {"Cannot collect feature"}, kSecondBacklightRules},
        {"clock_port_zero", kClockPortZero, "-f hw-igfx-pstate -t 1 -o out/run",
         "1ERROR: Cannot collect feature: hw-igfx-pstate: the set-up value CCK-CLK-PORT (CONFIGDB 0x200c) reads 0, "
         "which it cannot hold: the GPU clock is not known, so no frequency can be computed",
         255, {"was refused"}, "", "", "", "tablet.json"},
        // A sampled register denied: the stored result processed again names the same cause as
        // the run, not all ones.
        {"sampled_register_denied_again", kThreadRequestDenied, "-f hw-cpu-hwp -t 1 -o out/run",
         "ERROR: hw-cpu-hwp: The register IA32-HWP-REQUEST gives no reading; its samples that read so are left out", 0,
         {"reads all ones"}, "", "-i out/run -o out/again"},
        // The stored result processed again says the same line.
        {"power_unit_register_denied_again", kPowerUnitDenied, "-f pwr-limits -t 1 -o out/run", kPowerUnitDeniedLine,
         0, {"the set-up value PKG-UNITS-MSR"}, "", "-i out/run -o out/again"},
        {"feedback_classes_all_ones", kFeedbackClassesAllOnes, "-f hgs-feedback -t 1 -o out/run",
         "ERROR: hgs-feedback: CPUID leaf 6 gives 255 feedback classes (ECX bits 15:8), all ones for the field: no "
         "count of classes; the feature is not collected",
         255, {"reads all ones", "gave no table"}, "", "", "", "hybrid.json"},
    };
    return cases;
}

class SetUpReasons : public ReasonPathsTest, public ::testing::WithParamInterface<SetUpReasonCase> {
  protected:
    // The derived model of the case, written beside the run.
    std::string derivedModel(const SetUpReasonCase& c) {
        const std::string base = *c.machine == '\0' ? m_machine : sourceDir() + "/sim/machines/" + c.machine;
        if (*c.patch == '\0') {
            return base;
        }
        const std::string path = m_dir + "/derived.json";
        std::ofstream(path) << "{\"base\": \"" << base << "\", \"patch\": " << c.patch << "}";
        return path;
    }
    std::string arguments(const SetUpReasonCase& c) {
        std::string text = c.arguments;
        const std::size_t at = text.find("RULES");
        if (at != std::string::npos) {
            std::ofstream(m_dir + "/rules.txt") << c.rules;
            text.replace(at, 5, "-c '" + binDir() + "/configs' -c rules.txt");
        }
        return text;
    }
};

TEST_P(SetUpReasons, TheReasonIsOneLineNamingFeatureSourceAndCause) {
    const SetUpReasonCase& c = GetParam();
    int status = pavrit(arguments(c), derivedModel(c));
    if (*c.again != '\0') {
        std::string environment;
        if (*c.withoutLibrary != '\0') {
            const std::string base = installationWithoutLines({});
            std::filesystem::remove(base + "plugins/" + c.withoutLibrary);
            environment = "PAVRIT_BASE_DIR='" + base + "'";
        }
        std::string again = c.again;
        if (const std::size_t at = again.find("CUT"); at != std::string::npos) {
            const std::uintmax_t size = std::filesystem::file_size(m_dir + "/out/run_infoSession.etl");
            again.replace(at, 3, cutResultCopy(m_dir, "run", "_infoSession.etl", size - 16));
        }
        status = pavrit(again, derivedModel(c), environment);
    }
    const std::string console = file("run.out") + file("run.err");
    EXPECT_EQ(status, c.status) << console;
    std::map<std::string, int> said;
    std::istringstream lines(console);
    for (std::string line; std::getline(lines, line);) {
        ++said[line];
        for (const char* text : c.notSaid) {
            EXPECT_EQ(line.find(text), std::string::npos) << "\"" << text << "\" in: " << line;
        }
        if (line.rfind("ERROR", 0) == 0 || line.rfind("WARNING", 0) == 0 || line.rfind("NOTE", 0) == 0) {
            EXPECT_EQ(line.find("::"), std::string::npos) << line;
        }
    }
    EXPECT_EQ(said[c.line], 1) << console;
    for (const auto& [line, times] : said) {
        if (line.rfind("ERROR", 0) == 0 || line.rfind("WARNING", 0) == 0 || line.rfind("NOTE", 0) == 0) {
            EXPECT_EQ(times, 1) << line;
        }
    }
}

std::string caseName(const ::testing::TestParamInfo<SetUpReasonCase>& info) {
    return info.param.name;
}

// The case's request taken by every path (live, -i, a slice over the whole result, continuous,
// the library): each says what the live run says, with its status. A case that is itself
// another path (a result processed again, a continuous collection) has its own test above.
TEST_P(SetUpReasons, EveryPathSaysWhatTheLiveRunSays) {
    const SetUpReasonCase& c = GetParam();
    const std::string command = arguments(c);
    if (*c.again != '\0' || command.find("--continuous-collection") != std::string::npos) {
        GTEST_SKIP() << "the case is a path of its own";
    }
    // The request without its time and output, which each path gives its own.
    Request request;
    int seconds = 1;
    const std::vector<std::string> given = argumentWords(command);
    for (std::size_t i = 0; i < given.size(); ++i) {
        if ((given[i] == "-t" || given[i] == "-o") && i + 1 < given.size()) {
            seconds = given[i] == "-t" ? std::stoi(given[i + 1]) : seconds;
            ++i;
        } else {
            request.arguments += " " + given[i];
        }
    }
    request.seconds = seconds;
    // The library takes features alone: no configuration file, option or standby.
    const std::vector<std::string> words = argumentWords(request.arguments);
    bool featuresOnly = true;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i] == "-f" && i + 1 < words.size()) {
            request.features.push_back(words[++i]);
        } else {
            featuresOnly = false;
        }
    }
    if (!featuresOnly) {
        request.features.clear();
    }
    std::map<ReasonPath, PathVerdict> verdicts = takeEveryPath(request, derivedModel(c));
    // A driver that refuses the timed collection's configuration request takes the continuous
    // collection's, which is another request.
    if (std::string(c.patch).find("/drivers/pavritdrv/refuse") != std::string::npos) {
        verdicts.erase(ReasonPath::Continuous);
    }
    expectPathsAgree(verdicts, c.name);
}

// The paths run with every test: a feature refused at set-up, whose collection therefore
// never ran; a sensor left out by the requirement check of a feature collected; a run asleep
// throughout, whose features measured nothing.
std::vector<SetUpReasonCase> quickPathCases() {
    const std::set<std::string> names = {"pwrm_pointer_missing", "skin_sensor_below_zero_at_set_up",
                                         "run_wholly_asleep"};
    std::vector<SetUpReasonCase> cases;
    for (const std::vector<SetUpReasonCase>* list : {&quickCases(), &allCases()}) {
        for (const SetUpReasonCase& c : *list) {
            if (names.count(c.name) != 0) {
                cases.push_back(c);
            }
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Quick, SetUpReasons, ::testing::ValuesIn(quickCases()), caseName);
INSTANTIATE_TEST_SUITE_P(Reasons, SetUpReasons, ::testing::ValuesIn(allCases()), caseName);
INSTANTIATE_TEST_SUITE_P(QuickPaths, SetUpReasons, ::testing::ValuesIn(quickPathCases()), caseName);

}  // namespace
}  // namespace pwr::test
