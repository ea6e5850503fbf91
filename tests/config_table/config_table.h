// Whole-program runs with one value of the shipped collection configuration damaged: each
// junk variant of the value's kind (config_junk.h) applied alone to a copy of the file. The
// oracle:
//   - the run refuses the value's feature before collecting it: one ERROR line that names the
//     configuration key as the file writes it and the damaged value (and the feature, or the
//     feature is named by the "Cannot collect feature" line that follows);
//   - no other feature is refused;
//   - the feature beside it (a witness of the machine, without plug-in values of its own)
//     reports every table of its own, and every table of the run is one the undamaged control
//     runs of the same two features report, with the same numbers; the run ends as they do;
//   - pvconfig-dump, given the same file, says the run's refusal line once, as a line of its
//     own of what it writes to its two streams together, and fails.
// A value is tried on the machine model that identifies as its platform. Which feature reads
// a prefix's values is found by one run per machine with every value damaged at once (but the
// METRIC-ENABLED switches, which decide whether a feature is offered at all): each feature with
// a value is refused, naming a key of its prefix.
#pragma once
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config_table/config_junk.h"
#include "plugins/removed_sources.h"

namespace pwr::test {

// The machine model that identifies as each platform of the shipped configuration.
inline std::string machineOfPlatform(const std::string& platform) {
    static const std::map<std::string, std::string> machines = {
        {"VESSAMOR", "demo.json"},           {"QRFLP", "demo.json"}, {"QRSDFB2", "demo.json"},
        {"QRSPB2", "demo.json"},             {"QRLRA", "dgfx.json"}, {"QRLTA", "dgfx.json"},
        {"VESSAMOR-GRENHAVAL", "hybrid.json"}, {"VESSAMOR-INVALORA", "tablet.json"},
    };
    const auto found = machines.find(platform);
    return found == machines.end() ? std::string() : found->second;
}

// One row: a value of the shipped configuration and one junk variant of it.
struct ConfigRow {
    ShippedConstant constant;
    JunkVariant junk;
};

// What one machine offers: its features, which feature reads each prefix's values, the witness
// and the witness's control runs.
struct MachineSetting {
    std::vector<std::string> features;
    std::map<std::string, std::string> featureOfPrefix;
    std::string witness;
    std::set<std::string> witnessTables;
};

// The undamaged runs of a feature with the witness: the first run and the cells both agree on.
struct FeatureControl {
    SourceRun run;
    Cells stable;
};

class ConfigTableTest : public RemovedSourcesTest {
  protected:
    // The shipped configuration with the lines replaced (1-based line -> new line), as a file
    // of the test directory.
    std::string configWith(const std::map<std::size_t, std::string>& replaced, const std::string& name) {
        const std::vector<std::string> lines = shippedConfigLines();
        std::ostringstream text;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const auto found = replaced.find(i + 1);
            text << (found == replaced.end() ? lines[i] : found->second) << "\n";
        }
        const std::string path = m_dir + "/" + name + ".txt";
        std::ofstream(path) << text.str();
        return path;
    }

    // `bootedMsBefore`, when above 0: the machine booted that long before the run starts.
    SourceRun runWith(const std::string& machine, const std::string& config, const std::string& features,
                      const std::string& name, uint64_t bootedMsBefore = 0) {
        return runOn(sourceDir() + "/sim/machines/" + machine, "-c '" + config + "' " + features, name, "", 0.0,
                     bootedMsBefore);
    }

    // The individual features the help lists on the machine, the hidden ones included.
    std::vector<std::string> helpFeatures(const std::string& machine) {
        const std::string command = "PAVRIT_STATE_DIR='" + m_dir + "/help-state' PAVRIT_MACHINE='" + sourceDir() +
                                    "/sim/machines/" + machine + "' '" + binDir() + "/pavrit' -h --show-hidden-options 2>&1";
        const ProgramRun help = runProgram(command);
        std::vector<std::string> features;
        std::istringstream lines(help.output);
        bool inList = false;
        for (std::string line; std::getline(lines, line);) {
            if (line.find("Individual Features:") != std::string::npos) {
                inList = true;
                continue;
            }
            if (!inList) {
                continue;
            }
            if (line.rfind("\t\t", 0) != 0) {
                break;
            }
            const std::string name = trim(line.substr(2, line.find('\t', 2) - 2));
            if (!name.empty() && name.find(' ') == std::string::npos && name.rfind("--", 0) != 0) {
                features.push_back(name);
            }
        }
        return features;
    }

    const MachineSetting& setting(const std::string& machine) {
        const auto found = m_settings.find(machine);
        if (found != m_settings.end()) {
            return found->second;
        }
        MachineSetting made;
        made.features = helpFeatures(machine);
        // Every value damaged at once: each feature that reads one is refused, naming a key of
        // its prefix.
        std::map<std::size_t, std::string> damaged;
        for (const ShippedConstant& constant : shippedConstants()) {
            if (constant.kind != ConfigValueKind::Text && constant.kind != ConfigValueKind::Boolean) {
                damaged[constant.line] = constant.lineKey() + "=" + constant.value + "x";
            }
        }
        std::string all;
        for (const std::string& feature : made.features) {
            all += " -f " + feature;
        }
        const SourceRun discovery = runWith(machine, configWith(damaged, "all-damaged"), all, "discovery");
        static const std::regex refusal(R"(ERROR: ([a-z0-9-]+): [A-Z0-9-]+_([A-Z0-9-]+)_[^ ]*_CONSTANT_)");
        std::set<std::string> refused;
        std::istringstream lines(discovery.console);
        for (std::string line; std::getline(lines, line);) {
            std::smatch match;
            if (std::regex_search(line, match, refusal)) {
                made.featureOfPrefix.emplace(match[2], match[1]);
                refused.insert(match[1]);
            }
        }
        // The witness: a feature with no plug-in value, one that reports in a short run.
        for (const char* candidate : {"core-cstates", "acpi-sstate", "os-cpu-cstate"}) {
            if (std::find(made.features.begin(), made.features.end(), candidate) != made.features.end() &&
                refused.count(candidate) == 0) {
                made.witness = candidate;
                break;
            }
        }
        const SourceRun witnessAlone = runWith(machine, configWith({}, "shipped"), "-f " + made.witness, "witness");
        for (const auto& [title, rows] : witnessAlone.tables) {
            made.witnessTables.insert(title);
        }
        return m_settings.emplace(machine, std::move(made)).first->second;
    }

    // A cell of the damaged run against the control's: as sameCell says, but for what moves
    // with the run's timing on a loaded machine: a sampled share by a poll interval's share of
    // the run, a count of samples by two polls, and a sampling interval as the removed-sources
    // table allows it (sameSamplingInterval).
    static bool sameWitnessCell(const std::string& title, const std::string& column, const std::string& now,
                                const std::string& was, double runSeconds, double controlSeconds) {
        if (sameCell(now, was)) {
            return true;
        }
        // A run total (a counter's total over the run) follows the run's length, which the set-up
        // moves, by its counts at the run's two ends.
        if (isRunTotal(title, column)) {
            return sameRunTotal(now, was, runSeconds, controlSeconds);
        }
        if (isSampledShare(title, column)) {
            return sameSampledShare(now, was, runSeconds);
        }
        if (isSamplingInterval(column)) {
            return sameSamplingInterval(column, now, was);
        }
        const bool count = column.find("# of samples") != std::string::npos;
        double x = 0.0;
        double y = 0.0;
        return count && bothNumbers(now, was, x, y) && std::fabs(x - y) <= 2.0;
    }

    // A count of samples received on a loaded machine: the polls come late and fewer fit in the
    // run, each interval the longer; the time they measure together (the count times the
    // average interval) stays the run's, within a tenth and a poll. Samples lost would lose it.
    static bool sameMeasuredTime(const std::string& column, const std::map<std::string, std::string>& now,
                                 const std::map<std::string, std::string>& was) {
        const std::string average = "Avg sampling interval (msec)";
        double x = 0.0;
        double y = 0.0;
        double a = 0.0;
        double b = 0.0;
        if (column.find("# of samples") == std::string::npos || now.count(average) == 0 || was.count(average) == 0 ||
            now.count(column) == 0 || was.count(column) == 0 || !bothNumbers(now.at(column), was.at(column), x, y) ||
            !bothNumbers(now.at(average), was.at(average), a, b)) {
            return false;
        }
        return std::fabs(x * a - y * b) <= 0.1 * y * b + kPollMs;
    }

    const FeatureControl& control(const std::string& machine, const std::string& features) {
        const std::string key = machine + "|" + features;
        const auto found = m_controls.find(key);
        if (found != m_controls.end()) {
            return found->second;
        }
        FeatureControl made;
        const std::string shipped = configWith({}, "shipped");
        made.run = runWith(machine, shipped, features, "control-a");
        // Started later in the machine's time, as the removed sources' second undamaged run is:
        // a cell that depends on where in a stepped register's cycle the samples fall differs.
        const SourceRun second = runWith(machine, shipped, features, "control-b", kSecondBaselineLaterMs);
        for (const auto& [title, rows] : made.run.tables) {
            for (const auto& [row, columns] : rows) {
                for (const auto& [column, cell] : columns) {
                    const auto table = second.tables.find(title);
                    if (table != second.tables.end() && table->second.count(row) != 0 &&
                        table->second.at(row).count(column) != 0 && table->second.at(row).at(column) == cell) {
                        made.stable[title][row][column] = cell;
                    }
                }
            }
        }
        return m_controls.emplace(key, std::move(made)).first->second;
    }

    // Runs the row; false when no machine offers a feature that reads the value (the row does
    // not apply). Failures are appended.
    bool checkRow(const ConfigRow& row, std::vector<std::string>& failures) {
        const std::string machine = machineOfPlatform(row.constant.platform);
        if (machine.empty()) {
            return false;
        }
        const MachineSetting& machineSetting = setting(machine);
        const auto feature = machineSetting.featureOfPrefix.find(row.constant.prefix);
        if (feature == machineSetting.featureOfPrefix.end()) {
            return false;
        }
        const std::string what = machine + " line " + std::to_string(row.constant.line) + " " +
                                 row.constant.lineKey() + "=" + row.junk.value + " (" + row.junk.name + "): ";
        const std::string keyAndValue =
            row.constant.lineKey().substr(row.constant.platform.size() + 1) + "=" + row.junk.value + " ";
        checkRefused(machine, feature->second, {{row.constant.line, row.constant.lineKey() + "=" + row.junk.value}},
                     keyAndValue, what, failures);
        return true;
    }

    // The shipped configuration's line that begins with the text (1-based), or 0.
    static std::size_t shippedLineOf(const std::string& start) {
        const std::vector<std::string> lines = shippedConfigLines();
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].rfind(start, 0) == 0) {
                return i + 1;
            }
        }
        return 0;
    }

    // Whether the text holds the line, once, as a line of its own.
    static bool saysLineOnce(const std::string& text, const std::string& line) {
        const std::size_t first = text.find(line + "\n");
        return first != std::string::npos && (first == 0 || text[first - 1] == '\n') &&
               text.find(line + "\n", first + 1) == std::string::npos;
    }

    ProgramRun runDump(const std::string& config) {
        return runProgram("PAVRIT_STATE_DIR='" + m_dir + "/dump-state' '" + binDir() + "/pvconfig-dump' '" + config +
                          "' 2>&1");
    }

    // Runs the feature with the witness on the shipped configuration with the lines replaced:
    // the run refuses the feature alone, once, in a line that holds the text, and reports every
    // other table as the undamaged run does; pvconfig-dump says the same line and fails.
    // Failures are appended, each beginning with what.
    void checkRefused(const std::string& machine, const std::string& feature,
                      const std::map<std::size_t, std::string>& replaced, const std::string& said,
                      const std::string& what, std::vector<std::string>& failures) {
        const MachineSetting& machineSetting = setting(machine);
        if (machineSetting.witness.empty() || machineSetting.witnessTables.empty()) {
            failures.push_back(what + "the machine has no witness feature that reports");
            return;
        }
        const std::string features = "-f " + feature + " -f " + machineSetting.witness;
        const FeatureControl& undamaged = control(machine, features);
        const std::string config = configWith(replaced, "damaged");
        const SourceRun run = runWith(machine, config, features, "row");
        // The one refusal, naming the key and the value, and the feature refused by name.
        std::set<std::string> refusals;
        bool namedRight = false;
        bool featureNamed = false;
        std::istringstream lines(run.console);
        for (std::string line; std::getline(lines, line);) {
            if (line.find("the feature is not collected") != std::string::npos) {
                refusals.insert(line);
                namedRight = namedRight || line.find(said) != std::string::npos;
            }
            featureNamed = featureNamed || line.find("Cannot collect feature: " + feature) != std::string::npos;
        }
        if (!namedRight || refusals.size() != 1 || !featureNamed) {
            failures.push_back(what + "not refused once by name:\n" + run.console);
            return;
        }
        // The configuration dump makes the run's checks: the same line, once, a line of its own
        // beside what it prints, and a failing status.
        const ProgramRun dump = runDump(config);
        if (dump.exitCode != 1 || !saysLineOnce(dump.output, *refusals.begin())) {
            failures.push_back(what + "pvconfig-dump (exit " + std::to_string(dump.exitCode) +
                               ") does not say the run's refusal once on a line of its own: " + *refusals.begin() +
                               "\n" + dump.output.substr(0, 4000));
        }
        compareWithControl(machineSetting, undamaged, run, what, failures);
    }

    // Every table of the run as the undamaged run of the two features reports it; the run ends
    // as the undamaged one does.
    void compareWithControl(const MachineSetting& machineSetting, const FeatureControl& undamaged,
                            const SourceRun& run, const std::string& what, std::vector<std::string>& failures) {
        if (run.status != undamaged.run.status) {
            failures.push_back(what + "exit status " + std::to_string(run.status) + ", the control's " +
                               std::to_string(undamaged.run.status));
        }
        for (const std::string& title : machineSetting.witnessTables) {
            if (run.tables.count(title) == 0) {
                failures.push_back(what + "the witness's table is gone: " + title);
            }
        }
        // Every table of the run as the undamaged run of the two features reports it.
        for (const auto& [title, rows] : run.tables) {
            if (undamaged.run.tables.count(title) == 0) {
                failures.push_back(what + "a table the undamaged run does not report: " + title);
                continue;
            }
            const auto stable = undamaged.stable.find(title);
            if (stable == undamaged.stable.end()) {
                continue;  // every cell moves with the run's timing
            }
            for (const auto& [name, columns] : stable->second) {
                for (const auto& [column, cell] : columns) {
                    const auto found = rows.find(name);
                    const std::string now = found == rows.end() || found->second.count(column) == 0
                                                ? std::string("<none>")
                                                : found->second.at(column);
                    const auto control = undamaged.run.tables.at(title).find(name);
                    if (!sameWitnessCell(title, column, now, cell, run.seconds, undamaged.run.seconds) &&
                        !(found != rows.end() && control != undamaged.run.tables.at(title).end() &&
                          sameMeasuredTime(column, found->second, control->second)) &&
                        !sameShareOfMeasuredTime(name, column, rows, undamaged.run.tables.at(title), run.seconds)) {
                        failures.push_back(what + title + " / " + name + " / " + column + ": " + now + ", control " +
                                           cell);
                    }
                }
            }
        }
    }

    // A value in a form that its key's reader defines, in place of the shipped one: nothing is
    // refused, the dump passes, and the run reports every table the undamaged run reports (the
    // numbers may differ: the form may read other bits).
    void checkAccepted(const ConfigRow& row, std::vector<std::string>& failures) {
        const std::string machine = machineOfPlatform(row.constant.platform);
        const std::string what = row.constant.lineKey() + "=" + row.junk.value + " (" + row.junk.name + "): ";
        const MachineSetting& machineSetting = setting(machine);
        const auto feature = machineSetting.featureOfPrefix.find(row.constant.prefix);
        if (feature == machineSetting.featureOfPrefix.end()) {
            failures.push_back(what + "no feature of " + machine + " reads the value");
            return;
        }
        const std::string features = "-f " + feature->second + " -f " + machineSetting.witness;
        const FeatureControl& undamaged = control(machine, features);
        const std::string config =
            configWith({{row.constant.line, row.constant.lineKey() + "=" + row.junk.value}}, "accepted");
        const SourceRun run = runWith(machine, config, features, "accepted");
        if (run.console.find("the feature is not collected") != std::string::npos ||
            run.console.find("Cannot collect feature") != std::string::npos) {
            failures.push_back(what + "refused:\n" + run.console);
            return;
        }
        const ProgramRun dump = runDump(config);
        if (dump.exitCode != 0) {
            failures.push_back(what + "pvconfig-dump exits " + std::to_string(dump.exitCode) + ":\n" +
                               dump.output.substr(dump.output.size() > 4000 ? dump.output.size() - 4000 : 0));
        }
        if (run.status != undamaged.run.status) {
            failures.push_back(what + "exit status " + std::to_string(run.status) + ", the control's " +
                               std::to_string(undamaged.run.status));
        }
        for (const auto& [title, rows] : undamaged.run.tables) {
            if (run.tables.count(title) == 0) {
                failures.push_back(what + "a table of the undamaged run is gone: " + title);
            }
        }
    }

    std::map<std::string, MachineSetting> m_settings;
    std::map<std::string, FeatureControl> m_controls;
};

// A value given to the shipped constant of a line key, named.
struct KeyedValue {
    const char* lineKey;
    const char* name;
    const char* value;
};

// The rows that give each value to every shipped constant of its line key.
template <std::size_t N>
std::vector<ConfigRow> rowsOfKeyedValues(const KeyedValue (&values)[N]) {
    std::vector<ConfigRow> rows;
    const std::vector<ShippedConstant> constants = shippedConstants();
    for (const KeyedValue& row : values) {
        for (const ShippedConstant& constant : constants) {
            if (constant.lineKey() == row.lineKey) {
                rows.push_back(ConfigRow{constant, JunkVariant{row.name, row.value}});
            }
        }
    }
    return rows;
}

// The rows of values that their kind alone does not show refused: a state map's items and
// a name list as the issue met them, and bit ranges that two keys give (a high bit below the
// low bit, a field wider than its plug-in reads).
inline std::vector<ConfigRow> listAndRangeRows() {
    static const KeyedValue kRows[] = {
        {"QRLRA_PMT-DGFX-CSTATE-STATUS_FIELD_CONSTANT_STATE-MAP", "item-value-no-number", "0-RC0,x-RC6"},
        {"QRLRA_PMT-DGFX-CSTATE-STATUS_FIELD_CONSTANT_STATE-MAP", "item-value-out-of-range", "4294967302-RC6"},
        {"QRLRA_PMT-DGFX-CSTATE-STATUS_FIELD_CONSTANT_STATE-MAP", "empty", ""},
        {"QRLRA_PMT-DGFX-PKG-CSTATE-STATUS_LISTS_CONSTANT_GT-STATES", "empty", ""},
        {"QRLRA_PMT-DGFX-PKG-CSTATE-STATUS_LISTS_CONSTANT_PKG-MSB", "below-its-lsb", "3"},
        {"VESSAMOR_PKG-PWR_PL1-LIMIT-MASK-HIGH_CONSTANT_VALUE", "field-of-64-bits", "63"},
        // Lists element by element, a device address, a select code past its field, a counter
        // of a width its plug-in does not count, a list of names longer than its count, one name
        // where a list of states needs two.
        {"VESSAMOR_HW-IGFX-CSTATE_SLICE-CONCURRENCY-BITS_CONSTANT_VALUE", "item-no-number", "0,1,x,7"},
        {"VESSAMOR_OS-CPU-CSTATE_MWAIT_CONSTANT_MWAIT-HINT_0x20", "c-state-trailing-junk", "0xF0:6x"},
        {"QRFLP_LPSS-LTR_LPSS-LTR_CONSTANT_DEV1", "device-trailing-junk", "0:21x:0"},
        {"VESSAMOR_TCSS-IP-PM-TELEM_TCSS-IP-MAP_CONSTANT_DMA0", "select-code-past-its-field", "20"},
        {"QRSDFB2_PMT-CPU-PKGC-DBG_PKG-BLOCK-CAUSE-GT-COUNTER0_CONSTANT_BITS", "counter-of-16-bits", "15:0"},
        {"VESSAMOR_HW-IGFX-CSTATE_IP-STRING-NAMES_CONSTANT_VALUE", "more-names-than-counted", "Render,Media,Blit"},
        {"QRLRA_PMT-DGFX-PKG-CSTATE-STATUS_LISTS_CONSTANT_CSTATES-LIST", "one-list", "Pkg"},
    };
    return rowsOfKeyedValues(kRows);
}

// The rows of values whose form is sound but that name what their feature does not offer,
// pass the width or range that decodes them, or make a mask of no bits: each as the issue
// met it, passing pvconfig-dump and a run before.
inline std::vector<ConfigRow> referenceRows() {
    static const KeyedValue kRows[] = {
        // Names checked against what they may name.
        {"VESSAMOR_HW-CPU-CSTATE_INFERRED-STATES_CONSTANT_VALUE", "state-without-number", "CC1,PCX"},
        {"VESSAMOR_MODULE-CSTATE_INFERRED_CONSTANT_INFERRED-STATE", "state-after-every-counted-one", "C9"},
        {"QRFLP_PCH-IP-ACTIVE_LEVEL1_CONSTANT_LEVEL-MSGS", "message-not-read", "XHCI,SATA,NOPE"},
        {"QRFLP_PCH-IP-ACTIVE_PMC+SLP-S0_CONSTANT_DENOMINATOR-TABLE", "no-such-counter", "PMC,NOPE"},
        {"QRLRA_PMT-DGFX-PKG-CSTATE-STATUS_LISTS_CONSTANT_CSTATES-LIST", "list-without-its-keys", "Pkg,Gt,Media"},
        {"QRFLP_LPSS-LTR_LPSS-LTR_CONSTANT_DEV2", "device-twice", "0:21:0"},
        // Numbers against the width and range that decodes them.
        {"VESSAMOR_NC-DSTATE_MAXD0ix_CONSTANT_VALUE", "past-the-d0ix-states", "4097"},
        {"QRFLP_PCH-IP-ACTIVE_USB2-AFE_CONSTANT_AGGREGATED-LANES-METADATA", "past-32-bits", "4294967296"},
        {"QRFLP_PCH-IP-ACTIVE_INTERVAL_CONSTANT_INTERVAL-MILLISECONDS", "past-16-bits", "70000"},
        {"QRFLP_PCH-IP-ACTIVE_MODPHY_CONSTANT_MAX-LANE-NUMBER", "past-the-lane-registers", "1000000"},
        {"QRFLP_S0IX-SUBS-REQ_PCH_CONSTANT_:SIZE-DWORDS", "past-the-largest-block", "1000000"},
        {"VESSAMOR_HW-IGFX-CSTATE_MMIO-PKT-SIZE_CONSTANT_VALUE", "no-access-size", "3"},
        // Masks of no bits.
        {"VESSAMOR_HWP_PERFORMANCE-MASK_CONSTANT_VALUE", "no-bits", "0"},
        {"VESSAMOR_CPU-PKGC-CFG_C1-Auto-Demotion_CONSTANT_MASK", "no-bits", "0"},
        {"VESSAMOR_HW-CPU-CSTATE_IA32-FIXED-CTR-MASK_CONSTANT_VALUE", "no-bits", "0"},
    };
    return rowsOfKeyedValues(kRows);
}

// The rows of values read by their use, each as the issue met it, passing pvconfig-dump and a run
// before: a name or a code given twice, a default or inferred state a counter counts, a code past
// its slot, a mask wider than its register, a bit past its word, a scale past the ticks it makes,
// a base that locates nothing, a scale that is neither @TSC nor a number, a number past its field,
// and a counter read from another's bits.
inline std::vector<ConfigRow> useRows() {
    static const KeyedValue kRows[] = {
        {"VESSAMOR_HW-IGFX-CSTATE_STRING-NAMES_CONSTANT_VALUE", "name-twice", "C0,C0"},
        {"VESSAMOR_HW-IGFX-CSTATE_IP-STRING-NAMES_CONSTANT_VALUE", "name-twice", "Render,Render"},
        {"QRLRA_PMT-DGFX-PKG-CSTATE-STATUS_LISTS_CONSTANT_PKG-STATES", "name-twice", "C0,C2,C0,C6"},
        {"QRLRA_PMT-DGFX-CSTATE-STATUS_FIELD_CONSTANT_STATE-MAP", "code-twice", "0-RC0,0-RC6"},
        {"QRFLP_PCH-IP-ACTIVE_LEVEL-ORDER_CONSTANT_VALUE", "name-twice", "LEVEL1,LEVEL1"},
        {"QRFLP_PCH-IP-ACTIVE_LEVEL-ORDER_CONSTANT_VALUE", "no-such-level", "LEVEL1,LEVEL3"},
        {"VESSAMOR_CPU-PKGC-CFG_PkgC-State-Limit-MAP_CONSTANT_C3", "code-twice", "1"},
        {"QRSDFB2_CPU-PKG-CSTATE-RES_CFG_CONSTANT_DEFAULT-STATE", "a-counted-state", "PC2"},
        {"VESSAMOR_TCSS-TCX-TELEM_TCX-METADATA_CONSTANT_INFERRED-STATE", "a-counted-state", "TC7"},
        {"QRFLP_LAT-LIM-RES_CTL-DEV_CONSTANT_SPA", "past-its-slot", "300"},
        {"VESSAMOR_CPU-PKGC-CFG_PkgC-State-Limit_CONSTANT_MASK", "wider-than-its-register", "0x1FFFFFFFF"},
        {"VESSAMOR_HW-IGFX-PSTATE_FREQ-START-BIT_CONSTANT_VALUE", "past-its-word", "40"},
        {"QRFLP_PCH-IP-ACTIVE_XHCI_CONSTANT_SCALE-METADATA", "past-64-bit-ticks", "1e300"},
        {"QRFLP_PCH-IP-ACTIVE_PWRMBASE_CONSTANT_BASE", "zero", "0"},
        {"QRFLP_PCH-IP-ACTIVE_PWRMBASE_CONSTANT_BASE", "all-ones", "0xFFFFFFFF"},
        {"QRFLP_PCH-PS-ON_REGS_CONSTANT_RTCCLOCK", "past-32-bits", "99999999999"},
        {"QRFLP_S0IX-SUBS-DBG_Block:USB:LTR-Not-Met_CONSTANT_COUNTER", "another-counters-bits", "0x0"},
        {"VESSAMOR_CONNECTED-STANDBY_PKGC-CS-SCALE_CONSTANT_VALUE", "lower-case", "@tsc"},
    };
    return rowsOfKeyedValues(kRows);
}

// Values in the forms their readers define that the shipped configuration does not use.
inline std::vector<ConfigRow> acceptedRows() {
    static const KeyedValue kRows[] = {
        {"QRFLP_S0IX-SUBS-DBG_Block:PMC:IP-Not-Ready_CONSTANT_COUNTER", "offset-and-all-bits", "0x0:31:0"},
        {"QRFLP_S0IX-SUBS-DBG_Block:PMC:IP-Not-Ready_CONSTANT_COUNTER", "offset-and-low-bits", "0x0:15:0"},
    };
    return rowsOfKeyedValues(kRows);
}

// The rows of a prefix: every value of it with each junk variant of its kind, and the list and
// range rows of the prefix.
inline std::vector<ConfigRow> rowsOfPrefix(const std::string& platform, const std::string& prefix) {
    std::vector<ConfigRow> rows;
    for (const std::vector<ConfigRow>& kept : {listAndRangeRows(), referenceRows(), useRows()}) {
        for (const ConfigRow& row : kept) {
            if (row.constant.platform == platform && row.constant.prefix == prefix) {
                rows.push_back(row);
            }
        }
    }
    for (const ShippedConstant& constant : shippedConstants()) {
        if (constant.platform != platform || constant.prefix != prefix) {
            continue;
        }
        for (const JunkVariant& junk : junkVariants(constant.kind, constant.value, constant.max)) {
            rows.push_back(ConfigRow{constant, junk});
        }
    }
    return rows;
}

}  // namespace pwr::test
