// A state read whole in each sample needs no reading before it: a sample at a code outside the
// field's list, or one that read no value, costs its own interval and no other, in every table
// built from the field. Each row makes the field's source read so in one sample of `every`
// (the model's "codeEvery" or "allOnesEvery" section, sim/README.md) and holds each table it
// names to the control run of the same features: its Unknown share is the share of those
// samples (within the run's timing), not twice that and not none, and the loss is said.
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "plugins/removed_sources.h"

namespace state_sample_rows {

struct StateRow {
    const char* name;
    const char* machine;
    const char* features;
    // The model section ("codeEvery" or "allOnesEvery") and its value.
    const char* section;
    const char* value;
    int every;
    // The tables (by title) that show the samples' time as Unknown, and the column of shares.
    std::vector<std::pair<const char*, const char*>> tables;
    const char* said;  // a text the console says once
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
};

void PrintTo(const StateRow& row, std::ostream* out) {
    *out << row.name;
}

class StateSampleRows : public pwr::test::RemovedSourcesTest, public ::testing::WithParamInterface<StateRow> {};

TEST_P(StateSampleRows, ASampleLeftOutCostsItsOwnIntervalInEveryTableOfTheField) {
    const StateRow& row = GetParam();
    const std::string model = pwr::test::sourceDir() + "/sim/machines/" + row.machine;
    const std::string variant = m_dir + "/damaged.json";
    std::ofstream(variant) << nlohmann::json{{"base", model},
                                            {"patch",
                                             {{{"op", "add"},
                                               {"path", std::string("/") + row.section},
                                               {"value", nlohmann::json::parse(row.value)}}}}}
                                  .dump();
    const pwr::test::SourceRun control = runOn(model, row.features, "control", "-t 2");
    const pwr::test::SourceRun damaged = runOn(variant, row.features, "damaged", "-t 2");
    ASSERT_EQ(control.status, 0) << control.console;
    ASSERT_EQ(damaged.status, 0) << damaged.console;
    // One sample in `every` at the code; a poll's interval at each end of the run moves it.
    const double expected = 100.0 / row.every;
    const double slack = 2.0 * 100.0 * pwr::test::kPollMs / (1000.0 * std::max(1.0, damaged.seconds)) + 2.0;
    for (const auto& [title, column] : row.tables) {
        ASSERT_EQ(control.tables.count(title), 1u) << title << "\n" << control.report;
        ASSERT_EQ(damaged.tables.count(title), 1u) << title << "\n" << damaged.report;
        const auto& was = control.tables.at(title);
        const auto& now = damaged.tables.at(title);
        double before = 0.0;
        if (was.count("Unknown") != 0 && was.at("Unknown").count(column) != 0) {
            before = std::strtod(was.at("Unknown").at(column).c_str(), nullptr);
        }
        double after = 0.0;
        if (now.count("Unknown") != 0 && now.at("Unknown").count(column) != 0) {
            after = std::strtod(now.at("Unknown").at(column).c_str(), nullptr);
        }
        EXPECT_NEAR(after - before, expected, slack) << title << "\n" << damaged.report;
        // The states share out the rest as the control does.
        for (const auto& [state, cells] : was) {
            if (state == "Unknown" || cells.count(column) == 0) {
                continue;
            }
            const double share = std::strtod(cells.at(column).c_str(), nullptr) * (100.0 - after) / (100.0 - before);
            const auto found = now.find(state);
            ASSERT_TRUE(found != now.end() && found->second.count(column) != 0) << title << " / " << state;
            EXPECT_NEAR(std::strtod(found->second.at(column).c_str(), nullptr), share, slack)
                << title << " / " << state << "\n"
                << damaged.report;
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

}  // namespace state_sample_rows
