// A state read whole in each sample needs no reading before it: a sample at a code outside the
// field's list, or one that read no value, costs its own interval and no other, in every table
// built from the field. Each row makes the field's source read so in one sample of `every`
// (the model's "codeEvery" or "allOnesEvery" section, sim/README.md) and holds each table it
// names to the control run of the same features on the same model:
//   - a table of shares (a residency, a histogram): its Unknown share is the share of those
//     samples (within the run's timing), not twice that and not none, and the states share out
//     the rest as the control does;
//   - a table of values (Min/Max/Avg), where the value cycles through three readings and the
//     source reads all ones every other sample, so that the samples read meet every reading:
//     each row keeps the control's minimum and maximum and its averages within a reading's
//     share; a sample read right after one left out is a value like any other.
// The loss is said, and the run ends as the control does.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "plugins/removed_sources.h"

namespace state_sample_rows {

// A table the field feeds, by title. Of a table of shares: the column of the entity's shares
// (its states the rows, "Unknown" among them), or, where `row` is given, the entity's row (its
// states the columns, `column` the Unknown one). Of a table of values: no column, every row.
struct FieldTable {
    const char* title;
    const char* column = nullptr;
    const char* row = nullptr;
};

struct StateRow {
    const char* name;
    const char* machine;
    const char* features;
    // The model section ("codeEvery" or "allOnesEvery") and its value.
    const char* section;
    const char* value;
    int every;
    std::vector<FieldTable> tables;
    const char* said;  // a text the console says once
    // Patch operations of the control's and the damaged run's model alike (a JSON array), or
    // none.
    const char* common = nullptr;
    // Lines of the configuration both runs read (-c): each replaces the shipped configuration's
    // line of its key, or is added; none, the shipped configuration.
    const char* config = nullptr;
};

const StateRow kRows[] = {
    // The PSR2 live state at 11 (its list names 0 to 10) every other sample: the residency table,
    // built from the same bits, gave the code's time to Display On (no Unknown), and the live
    // table lost the interval after each such sample too.
    {"PanelSelfRefreshCodeOutsideList", "demo.json", "-f panel-srr", "codeEvery",
     R"({"mmio": {"0x6000060940:31:28": {"code": 11, "every": 2}}})", 2,
     {{"Panel Self-Refresh (PSR2) Summary - Sampled: Approximated Residency (Percentage)", "PSR (%)"},
      {"Panel Self-Refresh (PSR2) (PSR Live States) Summary - Sampled: Approximated Residency (Percentage)",
       "PSR (%)"}},
     "a code its list does not name"},
    // The card's Gt list at 15 (it names 0 to 6) every other sample: the interval after each such
    // sample was lost too (RC0 46 % beside the RC table's 55 %).
    {"CardGtListCodeOutsideList", "dgfx.json", "-f dgfx-pkg-cstate-status -f dgfx-cstate-status", "codeEvery",
     R"({"samples": {"0xfdc76193:2:1:11:8": {"code": 15, "every": 2}}})", 2,
     {{"Discrete Graphics Gt C-State Status Summary - Sampled: Approximated Residency (Percentage)", "Gt (%)"}},
     "a code its list does not name"},
    // Both status records reading all ones every other sample: every status table was 99.71 %
    // Unknown though half the samples read a state.
    {"CardStatusRecordsAllOnesEveryOther", "dgfx.json", "-f dgfx-pkg-cstate-status -f dgfx-cstate-status",
     "allOnesEvery", R"({"samples": {"0xfdc76193:2:1": 2, "0xfdc76193:2:2": 2}})", 2,
     {{"Discrete Graphics Gt C-State Status Summary - Sampled: Approximated Residency (Percentage)", "Gt (%)"},
      {"Discrete Graphics Pkg C-State Status Summary - Sampled: Approximated Residency (Percentage)", "Pkg (%)"},
      {"Discrete Graphics C-State Status Summary - Sampled: Approximated Residency (Percentage)", "Graphics (%)"}},
     "reads all ones"},
    // The display's link M reading 0 one sample in three: 66.95 % Unknown, nothing said.
    {"DisplayLinkValueZeroOneInThree", "demo.json", "-f display-rr", "codeEvery",
     R"({"mmio": {"0x6000070040:23:0": {"code": 0, "every": 3}}})", 3,
     {{"Display Refresh Rate Summary - Sampled: Approximated Residency (Percentage)", "eDP (%)"}},
     "The register LINKM1 reads 0"},
    // The mass-storage port's link state at 12 (its list names 0 to 11 and 15) one sample in
    // three: the interval after each such sample was lost too (the port's table two thirds
    // Unknown).
    {"UsbPortLinkStateCodeOutsideList", "demo.json", "-f xhci-lpm", "codeEvery",
     R"({"mmio": {"0x6001000480:8:5": {"code": 12, "every": 3}}})", 3,
     {{"XHCI LPM Summary - Sampled: Approximated Residency (Percentage)", "USB Mass Storage Device (1) (%)"}},
     "a code its list does not name"},
    // The Type-C PM state at 3 (its map names 0, 7 and 10) every other sample, polled at maximum
    // detail: the whole table was Unknown.
    {"TypeCPmStateCodeOutsideMap", "demo.json", "-m -f tcss-cfg-status", "codeEvery",
     R"({"mmio": {"0xfcc10090:3:0": {"code": 3, "every": 2}}})", 2,
     {{"TypeC Subsystem PM Status Summary - Sampled: Approximated Residency (Percentage)",
       "TCSS (offset 0xfcc10090) (%)"}},
     "a code its map does not name"},
    // The north complex's VED status register reading all ones every other sample: VED's whole
    // column was Unknown.
    {"NorthComplexStatusAllOnesEveryOther", "demo.json", "-f nc-dstate", "allOnesEvery",
     R"({"configdb": {"0x1004": 2}})", 2,
     {{"North Complex D0ix State Summary - Sampled: Approximated Residency (Percentage)", "North Complex/VED (%)"}},
     "reads all ones"},
    // The graphics frequency word reading all ones one sample in three: two thirds of the
    // frequency table Unknown.
    {"GraphicsFrequencyAllOnesOneInThree", "demo.json", "-f hw-igfx-pstate", "allOnesEvery",
     R"({"mmio": {"0xfedc5918": 3}})", 3,
     {{"Integrated Graphics P-State/Frequency Summary - Sampled: Approximated Residency (Percentage)", "iGPU (%)"}},
     "reads all ones"},
    // The I2C controller's LTR word reading all ones one sample in three: two thirds of its
    // histograms Unknown.
    {"LpssLatencyWordAllOnesOneInThree", "demo.json", "-f lpss-ltr", "allOnesEvery", R"({"mmio": {"0xfe030308": 3}})",
     3,
     {{"LPSS LTR Snoop Summary - Sampled: Histogram", "Unknown(%)", "I2C Host Controller"},
      {"LPSS LTR No-Snoop Summary - Sampled: Histogram", "Unknown(%)", "I2C Host Controller"}},
     "reads all ones"},
    // The SoC's latency tolerance record reading all ones one sample in three: two thirds of
    // every component's histogram Unknown. (XHCI's latency cycles through three values, one of
    // which the samples left out always meet: its shares are not the control's.)
    {"SocLatencyRecordAllOnesOneInThree", "demo.json", "-f soc-ltr", "allOnesEvery",
     R"({"samples": {"0x1a067102:0:14": 3}})", 3,
     {{"SOC LTR Values Summary - Sampled: Histogram", "Unknown(%)", "AUDIO"},
      {"SOC LTR Values Summary - Sampled: Histogram", "Unknown(%)", "NVME"}},
     "reads all ones"},
    // The HWP request register, cycling through three desired performances, reading all ones
    // every other sample: each thread's table kept only its first value.
    {"HwpRequestAllOnesEveryOther", "demo.json", "-f hw-cpu-hwp", "allOnesEvery", R"({"msrs": {"0x774": 2}})", 2,
     {{"HWP Capabilities - Desired-Performance Summary - Sampled: Min/Max/Avg"}},
     "reads all ones"},
};

// Rows run with the whole table of codes (label "bases"): the other plug-ins whose values are
// read whole in each sample.
const StateRow kLabelledRows[] = {
    // The backlight's duty word reading all ones one sample in three: two thirds of the
    // histogram and of the residency Unknown.
    {"BacklightDutyAllOnesOneInThree", "demo.json", "-f dpst", "allOnesEvery", R"({"mmio": {"0x60000c8258": 3}})", 3,
     {{"DPST - Backlight PWM Duty Cycle Percent Summary - Sampled: Histogram", "Unknown(%)", "SBL 1"},
      {"DPST - Backlight PWM Duty Cycle Percent Summary - Sampled: Approximated Residency (Percentage)",
       "SBL 1 (%)"}},
     "reads all ones"},
    // The SLP_S0 enable register of the ISH reading all ones one sample in three: ISH two thirds
    // Unknown.
    {"SlpS0EnableRegisterAllOnesOneInThree", "demo.json", "-f pch-slps0-cfg", "allOnesEvery",
     R"({"mmio": {"0xfe001b18": 3}})", 3,
     {{"PCH SLP_S0 Control Configuration (Enablers) Summary - Sampled: Approximated Residency (Percentage)",
       "ISH (%)"}},
     "reads all ones"},
    // The threads' row of the hybrid feedback table, cycling through three performance values,
    // reading all ones every other sample: each thread's table kept only its first value.
    {"HybridFeedbackRowAllOnesEveryOther", "hybrid.json", "-f hgs-feedback", "allOnesEvery",
     R"({"mmio": {"0xfe0f0010": 2}})", 2,
     {{"Hardware Guided Scheduling (HGS) Feedback  Summary - Sampled: Min/Max/Avg"}},
     "reads all ones",
     R"([{"op": "replace", "path": "/mmio/0xfe0f0010",
          "value": {"sequence": ["0xff80ff80ff80ff80", "0xff80ff80ff80c880", "0xff80ff80ff80e480"]}}])"},
    // A PCH word read as it is (a configured component of method INSTANCE, at the lane rate
    // word), cycling through three values, reading all ones every other sample of a run polled
    // at maximum detail: its table kept only its first value.
    {"PchWordReadAsItIsAllOnesEveryOther", "demo.json", "-m -f pch-ip-active", "allOnesEvery",
     R"({"mmio": {"0xfe001974": 2}})", 2,
     {{"PCH Active State Not Power Gated Counts Summary - Sampled: Min/Max/Avg"}},
     "reads all ones",
     R"([{"op": "replace", "path": "/mmio/0xfe001974", "value": {"sequence": ["0x1", "0x2", "0x3"]}}])",
     "QRFLP_PCH-IP-ACTIVE_LEVEL1_CONSTANT_LEVEL-MSGS=XHCI,SATA,USB2-AFE,NOT-GATED\n"
     "QRFLP_PCH-IP-ACTIVE_NOT-GATED_CONSTANT_PWRM-MMIO_OFFSET=0x1974\n"
     "QRFLP_PCH-IP-ACTIVE_NOT-GATED_CONSTANT_METHOD-METADATA=INSTANCE\n"},
    // The card's tile 0 frequency, cycling through three values, reading all ones every other
    // sample: the Min/Max/Avg table over the samples read.
    {"CardTileFrequencyAllOnesEveryOther", "dgfx.json", "-f hw-dgfx-pstate", "allOnesEvery",
     R"({"samples": {"0xfdc76194:3:1": 2}})", 2,
     {{"Discrete Graphics P-State Status Summary - Sampled: Min/Max/Avg"}},
     "reads all ones",
     R"([{"op": "test", "path": "/telemetry/aggregators/3/guid", "value": "0xfdc76194"},
         {"op": "test", "path": "/telemetry/aggregators/3/endpointId", "value": 3},
         {"op": "replace", "path": "/telemetry/aggregators/3/samples/1", "value": {"sequence": [20, 30, 24]}}])"},
};

void PrintTo(const StateRow& row, std::ostream* out) {
    *out << row.name;
}

// A table's shares by state, "Unknown" the time not measured; none where the table lacks the
// entity.
std::map<std::string, double> sharesOf(const pwr::test::Cells& tables, const FieldTable& table) {
    std::map<std::string, double> shares;
    const auto found = tables.find(table.title);
    if (found == tables.end()) {
        return shares;
    }
    if (table.row == nullptr) {
        for (const auto& [state, cells] : found->second) {
            if (cells.count(table.column) != 0) {
                shares[state] = std::strtod(cells.at(table.column).c_str(), nullptr);
            }
        }
        return shares;
    }
    const auto entity = found->second.find(table.row);
    if (entity == found->second.end()) {
        return shares;
    }
    for (const auto& [state, cell] : entity->second) {
        shares[state == table.column ? std::string("Unknown") : state] = std::strtod(cell.c_str(), nullptr);
    }
    return shares;
}

class StateSampleRows : public pwr::test::RemovedSourcesTest, public ::testing::WithParamInterface<StateRow> {
  protected:
    // The row's model with its section added (damaged), or without (the control); both with the
    // row's common operations.
    std::string model(const StateRow& row, bool damaged) {
        nlohmann::json patch =
            row.common != nullptr ? nlohmann::json::parse(row.common) : nlohmann::json::array();
        if (damaged) {
            patch.push_back({{"op", "add"},
                             {"path", std::string("/") + row.section},
                             {"value", nlohmann::json::parse(row.value)}});
        }
        const std::string base = pwr::test::sourceDir() + "/sim/machines/" + row.machine;
        if (patch.empty()) {
            return base;
        }
        const std::string path = m_dir + (damaged ? "/damaged.json" : "/control.json");
        std::ofstream(path) << nlohmann::json{{"base", base}, {"patch", patch}}.dump();
        return path;
    }

    // The row's options: its features, after the configuration it names.
    std::string options(const StateRow& row) {
        if (row.config == nullptr) {
            return row.features;
        }
        std::map<std::string, std::string> lines;
        std::vector<std::string> added;
        std::istringstream given(row.config);
        for (std::string line; std::getline(given, line);) {
            lines[line.substr(0, line.find('='))] = line;
            added.push_back(line);
        }
        const std::string path = m_dir + "/config.txt";
        std::ifstream shipped(pwr::test::binDir() + "/configs/PavritConfig.txt");
        std::ofstream out(path);
        for (std::string line; std::getline(shipped, line);) {
            const auto found = lines.find(line.substr(0, line.find('=')));
            if (found != lines.end() && line.find('=') != std::string::npos) {
                added.erase(std::find(added.begin(), added.end(), found->second));
                line = found->second;
            }
            out << line << "\n";
        }
        for (const std::string& line : added) {
            out << line << "\n";
        }
        return "-c '" + path + "' " + row.features;
    }
};

TEST_P(StateSampleRows, ASampleLeftOutCostsItsOwnIntervalInEveryTableOfTheField) {
    const StateRow& row = GetParam();
    const std::string features = options(row);
    const pwr::test::SourceRun control = runOn(model(row, false), features, "control", "-t 2");
    const pwr::test::SourceRun damaged = runOn(model(row, true), features, "damaged", "-t 2");
    ASSERT_EQ(control.status, 0) << control.console;
    ASSERT_EQ(damaged.status, 0) << damaged.console;
    // One sample in `every` at the code; a poll's interval at each end of the run moves it.
    const double expected = 100.0 / row.every;
    const double slack = 2.0 * 100.0 * pwr::test::kPollMs / (1000.0 * std::max(1.0, damaged.seconds)) + 2.0;
    for (const FieldTable& table : row.tables) {
        const std::string title = table.title;
        ASSERT_EQ(control.tables.count(title), 1u) << title << "\n" << control.report;
        ASSERT_EQ(damaged.tables.count(title), 1u) << title << "\n" << damaged.report;
        if (table.column == nullptr) {
            // Values: every row the control has, its extremes the same, its averages within a
            // reading's share of the value's range.
            const auto& was = control.tables.at(title);
            const auto& now = damaged.tables.at(title);
            for (const auto& [entity, cells] : was) {
                const auto found = now.find(entity);
                ASSERT_TRUE(found != now.end()) << title << " / " << entity << "\n" << damaged.report;
                double low = 0.0;
                double high = 0.0;
                for (const auto& [column, cell] : cells) {
                    if (column.rfind("Min", 0) == 0) {
                        low = std::strtod(cell.c_str(), nullptr);
                    } else if (column.rfind("Max", 0) == 0) {
                        high = std::strtod(cell.c_str(), nullptr);
                    }
                }
                for (const auto& [column, cell] : cells) {
                    ASSERT_EQ(found->second.count(column), 1u) << title << " / " << entity << " / " << column;
                    const double value = std::strtod(found->second.at(column).c_str(), nullptr);
                    const double controlValue = std::strtod(cell.c_str(), nullptr);
                    if (column.rfind("Avg", 0) != 0 && column.rfind("Time-weighted Avg", 0) != 0) {
                        EXPECT_EQ(found->second.at(column), cell)
                            << title << " / " << entity << " / " << column << "\n" << damaged.report;
                    } else {
                        EXPECT_NEAR(value, controlValue, 0.25 * (high - low) + 0.01 * std::fabs(controlValue) + 0.01)
                            << title << " / " << entity << " / " << column << "\n"
                            << damaged.report;
                    }
                }
            }
            continue;
        }
        std::map<std::string, double> was = sharesOf(control.tables, table);
        std::map<std::string, double> now = sharesOf(damaged.tables, table);
        ASSERT_FALSE(was.empty()) << title << "\n" << control.report;
        ASSERT_FALSE(now.empty()) << title << "\n" << damaged.report;
        const double before = was["Unknown"];
        const double after = now["Unknown"];
        EXPECT_NEAR(after - before, expected, slack) << title << "\n" << damaged.report;
        // The states share out the rest as the control does.
        for (const auto& [state, value] : was) {
            if (state == "Unknown") {
                continue;
            }
            const double share = value * (100.0 - after) / (100.0 - before);
            ASSERT_EQ(now.count(state), 1u) << title << " / " << state << "\n" << damaged.report;
            EXPECT_NEAR(now[state], share, slack) << title << " / " << state << "\n" << damaged.report;
        }
    }
    std::size_t lines = 0;
    for (std::size_t at = damaged.console.find(row.said); at != std::string::npos;
         at = damaged.console.find(row.said, at + 1)) {
        ++lines;
    }
    EXPECT_GE(lines, 1u) << damaged.console;
}

std::string rowName(const ::testing::TestParamInfo<StateRow>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Fields, StateSampleRows, ::testing::ValuesIn(kRows), rowName);
INSTANTIATE_TEST_SUITE_P(Groups, StateSampleRows, ::testing::ValuesIn(kLabelledRows), rowName);

}  // namespace state_sample_rows
