// Rows of the table of damaged configuration values kept in every test run: for each kind of
// value, the first value of that kind the demo machine's features read, with one junk variant,
// the variants taken in turn so that each appears; the list, map and two-key rows; values in
// forms their readers define; the architecture details; a register operation's name. The whole
// table is config_table_test.cpp (make test-config).
#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <utility>
#include <ostream>
#include <string>

#include "config_table/config_table.h"

namespace config_rows {

struct KindRow {
    std::string name;
    pwr::test::ConfigRow row;
};

void PrintTo(const KindRow& row, std::ostream* out) {
    *out << row.row.constant.lineKey() << "=" << row.row.junk.value;
}

std::vector<KindRow> kindRows() {
    std::vector<KindRow> rows;
    std::map<pwr::ConfigValueKind, bool> taken;
    std::size_t turn = 0;
    for (const pwr::test::ShippedConstant& constant : pwr::test::shippedConstants()) {
        if (constant.kind == pwr::ConfigValueKind::Text || taken[constant.kind] ||
            pwr::test::machineOfPlatform(constant.platform) != "demo.json") {
            continue;
        }
        const std::vector<pwr::test::JunkVariant> variants = pwr::test::junkVariants(constant.kind, constant.value, constant.max);
        // The kinds added later take the variant that a run once let through, and leave the
        // turn of the others as it was.
        static const std::map<pwr::ConfigValueKind, std::string> kMetVariants = {
            {pwr::ConfigValueKind::Mask, "no-bits"},
            {pwr::ConfigValueKind::AccessSize, "no-access-size"},
            {pwr::ConfigValueKind::InferredStates, "state-no-number"},
        };
        const auto met = kMetVariants.find(constant.kind);
        const auto chosen = met == kMetVariants.end()
                                ? variants.end()
                                : std::find_if(variants.begin(), variants.end(),
                                               [&met](const pwr::test::JunkVariant& v) { return v.name == met->second; });
        const pwr::test::JunkVariant& junk = chosen != variants.end() ? *chosen : variants[turn++ % variants.size()];
        taken[constant.kind] = true;
        std::string name = std::string(pwr::test::kindName(constant.kind)) + "_" + junk.name;
        for (char& c : name) {
            c = c == '-' ? '_' : c;
        }
        rows.push_back(KindRow{name, pwr::test::ConfigRow{constant, junk}});
    }
    return rows;
}

class ConfigRows : public pwr::test::ConfigTableTest, public ::testing::WithParamInterface<KindRow> {};

TEST_P(ConfigRows, TheJunkValueRefusesItsFeatureAlone) {
    std::vector<std::string> failures;
    ASSERT_TRUE(checkRow(GetParam().row, failures)) << "no feature of the machine reads "
                                                    << GetParam().row.constant.lineKey();
    std::string text;
    for (const std::string& failure : failures) {
        text += failure + "\n";
    }
    EXPECT_TRUE(failures.empty()) << text;
}

std::string kindRowName(const ::testing::TestParamInfo<KindRow>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Kinds, ConfigRows, ::testing::ValuesIn(kindRows()), kindRowName);

// The list, map and two-key bit range rows, one run each (one test, so that each machine's
// setting and controls are made once).
// The rows a run did not refuse as the dump does, a line each ("" when every row was): `check`
// runs one row and adds what went wrong to the failures.
template <typename Check>
std::string rowsNotRefused(const std::vector<pwr::test::ConfigRow>& rows, Check check) {
    std::vector<std::string> failures;
    for (const pwr::test::ConfigRow& row : rows) {
        if (!check(row, failures)) {
            failures.push_back("no feature of the machine reads " + row.constant.lineKey());
        }
    }
    std::string text;
    for (const std::string& failure : failures) {
        text += failure + "\n";
    }
    return text;
}

class ListAndRangeRows : public pwr::test::ConfigTableTest {};

TEST_F(ListAndRangeRows, EachRefusesItsFeatureAloneAsTheDumpDoes) {
    const std::vector<pwr::test::ConfigRow> rows = pwr::test::listAndRangeRows();
    ASSERT_EQ(rows.size(), 13u) << "a row's key is gone from the shipped configuration";
    EXPECT_EQ(rowsNotRefused(rows, [this](const pwr::test::ConfigRow& row, std::vector<std::string>& failures) {
                  return checkRow(row, failures);
              }),
              "");
}

// Values of a sound form that name what their feature does not offer, pass the field that
// decodes them or make a mask of no bits: a row of each kind refuses its feature alone, as the
// dump does (the whole table, make test-config, runs every row of referenceRows).
class ReferenceRows : public pwr::test::ConfigTableTest {};

TEST_F(ReferenceRows, ARowOfEachKindRefusesItsFeatureAloneAsTheDumpDoes) {
    ASSERT_EQ(pwr::test::referenceRows().size(), 15u) << "a row's key is gone from the shipped configuration";
    // A name of nothing, a state the table would leave out, a device twice, a number past its
    // field, an access size a run refuses, a mask of no bits.
    const std::set<std::string> kinds = {
        "QRFLP_PCH-IP-ACTIVE_LEVEL1_CONSTANT_LEVEL-MSGS",
        "VESSAMOR_MODULE-CSTATE_INFERRED_CONSTANT_INFERRED-STATE",
        "QRFLP_LPSS-LTR_LPSS-LTR_CONSTANT_DEV2",
        "QRFLP_PCH-IP-ACTIVE_INTERVAL_CONSTANT_INTERVAL-MILLISECONDS",
        "VESSAMOR_HW-IGFX-CSTATE_MMIO-PKT-SIZE_CONSTANT_VALUE",
        "VESSAMOR_HWP_PERFORMANCE-MASK_CONSTANT_VALUE",
    };
    std::vector<pwr::test::ConfigRow> rows;
    for (const pwr::test::ConfigRow& row : pwr::test::referenceRows()) {
        if (kinds.count(row.constant.lineKey()) != 0) {
            rows.push_back(row);
        }
    }
    ASSERT_EQ(rows.size(), kinds.size());
    EXPECT_EQ(rowsNotRefused(rows, [this](const pwr::test::ConfigRow& row, std::vector<std::string>& failures) {
                  return checkRow(row, failures);
              }),
              "");
}

// A counter table's entry for a counter no operation of its feature reads refuses the feature,
// naming the entry, as the dump does.
TEST_F(ReferenceRows, ACounterNoOperationReadsRefusesItsFeature) {
    const std::string from = "QRSDFB2_PMT-CPU-PKGC-DBG_CANNOT-GO-DEEPER-THAN-PC6-IPU-COUNTER2_CONSTANT_BITS=";
    const std::size_t line = shippedLineOf(from);
    ASSERT_NE(line, 0u) << from;
    const std::string machine = pwr::test::machineOfPlatform("QRSDFB2");
    const auto feature = setting(machine).featureOfPrefix.find("PMT-CPU-PKGC-DBG");
    ASSERT_NE(feature, setting(machine).featureOfPrefix.end()) << "no feature of " << machine << " reads PMT-CPU-PKGC-DBG";
    std::vector<std::string> failures;
    checkRefused(machine, feature->second,
                 {{line, "QRSDFB2_PMT-CPU-PKGC-DBG_CANNOT-GO-DEEPER-THAN-PC6-IPU-COUNTER5_CONSTANT_BITS=31:0"}},
                 "PMT-CPU-PKGC-DBG_CANNOT-GO-DEEPER-THAN-PC6-IPU-COUNTER5_CONSTANT_BITS=31:0 lists COUNTER5",
                 "COUNTER5: ", failures);
    std::string text;
    for (const std::string& failure : failures) {
        text += failure + "\n";
    }
    EXPECT_TRUE(failures.empty()) << text;
}

// A counter table by id that lists an id its message does not read (the package C-state
// blocker table of the feature a line of -c offers: "1,3" left the DMI row out, nothing said)
// refuses the feature, naming the key, as the dump does.
TEST_F(ReferenceRows, ACounterTableIdNoOperationReadsRefusesItsFeature) {
    const std::string from = "VESSAMOR_CPU-PKGC-DBG_TABLE:BLOCKERS:PkgC10-Blockers_CONSTANT_IDS=";
    const std::size_t line = shippedLineOf(from);
    ASSERT_NE(line, 0u) << from;
    // The value, and the two lines that offer the feature.
    const std::string lines = from + "1,3\n" +
                              "VESSAMOR_CPU-PKGC-DBG_METRIC-ENABLED_MSG_READ-WHEN=REQUIREMENTS\n"
                              "VESSAMOR_CPU-PKGC-DBG_METRIC-ENABLED_CONSTANT_VALUE=TRUE";
    std::vector<std::string> failures;
    checkRefused("demo.json", "cpu-pkgc-dbg", {{line, lines}},
                 "CPU-PKGC-DBG_TABLE:BLOCKERS:PkgC10-Blockers_CONSTANT_IDS=1,3 lists 3", "IDS=1,3: ", failures);
    std::string text;
    for (const std::string& failure : failures) {
        text += failure + "\n";
    }
    EXPECT_TRUE(failures.empty()) << text;
}

// The package C-state debug tables' own values are checked by their kind as every value is: a
// mask of no bits (every count 0) and a table id beyond the 16 bits it is read into refuse the
// feature, naming the key, in a run and in the dump (both once passed and decoded garbage).
TEST_F(ReferenceRows, APackageDebugTableValueOutsideItsKindRefusesItsFeature) {
    const std::string from = "VESSAMOR_CPU-PKGC-DBG_TABLE:BLOCKERS:PkgC10-Blockers_CONSTANT_IDS=";
    const std::size_t line = shippedLineOf(from);
    ASSERT_NE(line, 0u) << from;
    const std::string enabled = "VESSAMOR_CPU-PKGC-DBG_METRIC-ENABLED_MSG_READ-WHEN=REQUIREMENTS\n"
                                "VESSAMOR_CPU-PKGC-DBG_METRIC-ENABLED_CONSTANT_VALUE=TRUE";
    const std::pair<std::string, std::string> rows[] = {
        {from + "1,2\nVESSAMOR_CPU-PKGC-DBG_MASK:BLOCKERS_CONSTANT_VALUE=0\n" + enabled,
         "CPU-PKGC-DBG_MASK:BLOCKERS_CONSTANT_VALUE=0 is 0"},
        {from + "1,65538\n" + enabled, "CPU-PKGC-DBG_TABLE:BLOCKERS:PkgC10-Blockers_CONSTANT_IDS=1,65538 "},
    };
    std::vector<std::string> failures;
    for (const auto& [lines, said] : rows) {
        checkRefused("demo.json", "cpu-pkgc-dbg", {{line, lines}}, said, said + ": ", failures);
    }
    std::string text;
    for (const std::string& failure : failures) {
        text += failure + "\n";
    }
    EXPECT_TRUE(failures.empty()) << text;
}

// Values read by their use (a name or a code given twice, a default or inferred state a counter
// counts, a number past the field or register it fills, a base that locates nothing, a scale that
// is neither @TSC nor a number, a counter at another's bits): a row of each kind refuses its
// feature alone, naming the key, as the dump does (the whole table, make test-config, runs every
// row of useRows).
class UseRows : public pwr::test::ConfigTableTest {};

TEST_F(UseRows, ARowOfEachKindRefusesItsFeatureAloneAsTheDumpDoes) {
    ASSERT_EQ(pwr::test::useRows().size(), 18u) << "a row's key is gone from the shipped configuration";
    const std::set<std::string> kinds = {
        "VESSAMOR_HW-IGFX-CSTATE_STRING-NAMES_CONSTANT_VALUE",
        "VESSAMOR_CPU-PKGC-CFG_PkgC-State-Limit-MAP_CONSTANT_C3",
        "VESSAMOR_TCSS-TCX-TELEM_TCX-METADATA_CONSTANT_INFERRED-STATE",
        "QRFLP_LAT-LIM-RES_CTL-DEV_CONSTANT_SPA",
        "VESSAMOR_HW-IGFX-PSTATE_FREQ-START-BIT_CONSTANT_VALUE",
        "QRFLP_PCH-IP-ACTIVE_XHCI_CONSTANT_SCALE-METADATA",
        "QRFLP_PCH-IP-ACTIVE_PWRMBASE_CONSTANT_BASE",
        "QRFLP_PCH-PS-ON_REGS_CONSTANT_RTCCLOCK",
        "QRFLP_S0IX-SUBS-DBG_Block:USB:LTR-Not-Met_CONSTANT_COUNTER",
    };
    std::vector<pwr::test::ConfigRow> rows;
    for (const pwr::test::ConfigRow& row : pwr::test::useRows()) {
        if (kinds.count(row.constant.lineKey()) != 0) {
            rows.push_back(row);
        }
    }
    ASSERT_EQ(rows.size(), kinds.size() + 1);  // the base at 0 and at all ones
    EXPECT_EQ(rowsNotRefused(rows, [this](const pwr::test::ConfigRow& row, std::vector<std::string>& failures) {
                  return checkRow(row, failures);
              }),
              "");
}

// A key its plug-in cannot do without, left out (the PS_ON counter's RTC clock), and the keys that
// locate the register enabling SSRAM reads given in part: the feature is refused, naming the key,
// as the dump refuses it (a run refused them after its set-up began; the dump passed them).
TEST_F(UseRows, AKeyLeftOutRefusesItsFeatureNamingIt) {
    const auto feature = setting("demo.json").featureOfPrefix.find("PCH-PS-ON");
    ASSERT_NE(feature, setting("demo.json").featureOfPrefix.end()) << "no feature of demo.json reads PCH-PS-ON";
    const std::pair<std::string, std::string> rows[] = {
        {"QRFLP_PCH-PS-ON_REGS_CONSTANT_RTCCLOCK=", "the configuration gives no RTCCLOCK"},
        {"QRFLP_PCH-PS-ON_MSE-BME-ENABLE_CONSTANT_MASK=", "QRFLP_PCH-PS-ON_MSE-BME-ENABLE_CONSTANT_MASK is not given"},
    };
    std::vector<std::string> failures;
    for (const auto& [from, said] : rows) {
        const std::size_t line = shippedLineOf(from);
        ASSERT_NE(line, 0u) << from;
        checkRefused("demo.json", feature->second, {{line, ""}}, said, from + " left out: ", failures);
    }
    std::string text;
    for (const std::string& failure : failures) {
        text += failure + "\n";
    }
    EXPECT_TRUE(failures.empty()) << text;
}

// A rule-driven group that lists an element twice, or a residency group with a scaling factor
// but no inferred state: the run refuses the feature in one line naming the group and why, and
// the dump says the same line (both passed them; the run then gave C0 the time of a row it lost,
// or refused every interval).
TEST_F(UseRows, ARuleGroupThatCannotReportItsStatesIsRefusedAsTheDumpRefusesIt) {
    const std::string from = "VESSAMOR_CSTATE_core0_CONSTANT_REPORT-GROUP=";
    const std::size_t line = shippedLineOf(from);
    ASSERT_NE(line, 0u) << from;
    const std::pair<const char*, const char*> rows[] = {
        {"C1,C1,C0", "the group core0 of the feature core-cstates lists the element C1 twice"},
        {"C1,C6", "the RESIDENCY group core0 of the feature core-cstates has a TSC-SCALING-FACTOR but lists no element"},
    };
    for (const auto& [value, said] : rows) {
        const std::string config = configWith({{line, from + value}}, "group");
        const pwr::test::SourceRun run = runWith("demo.json", config, "-f core-cstates -f hw-cpu-pstate", "run");
        std::string refusal;
        std::istringstream lines(run.console);
        for (std::string text; std::getline(lines, text);) {
            if (text.find(said) != std::string::npos) {
                EXPECT_TRUE(refusal.empty()) << "said twice: " << text;
                refusal = text;
            }
        }
        EXPECT_NE(refusal, "") << value << " not said:\n" << run.console;
        EXPECT_NE(run.console.find("Cannot collect feature: core-cstates"), std::string::npos) << run.console;
        for (const auto& [title, table] : run.tables) {
            EXPECT_EQ(title.find("Core C-State Residency"), std::string::npos) << value << ": " << title;
        }
        const pwr::test::ProgramRun dump = runDump(config);
        EXPECT_EQ(dump.exitCode, 1) << dump.output.substr(0, 4000);
        EXPECT_TRUE(!refusal.empty() && saysLineOnce(dump.output, refusal)) << refusal << "\n" << dump.output.substr(0, 4000);
    }
}

// Values in the forms their readers define are taken.
class AcceptedForms : public pwr::test::ConfigTableTest {};

TEST_F(AcceptedForms, EachIsTakenAsTheDumpTakesIt) {
    const std::vector<pwr::test::ConfigRow> rows = pwr::test::acceptedRows();
    ASSERT_EQ(rows.size(), 2u) << "a row's key is gone from the shipped configuration";
    std::vector<std::string> failures;
    for (const pwr::test::ConfigRow& row : rows) {
        checkAccepted(row, failures);
    }
    std::string text;
    for (const std::string& failure : failures) {
        text += failure + "\n";
    }
    EXPECT_TRUE(failures.empty()) << text;
}

// A value of the architecture details that is not one of its kind: the run is refused before
// it collects, in one line naming the key and the value, and the dump says the same line.
class ArchitectureRows : public pwr::test::ConfigTableTest {};

TEST_F(ArchitectureRows, AJunkValueRefusesTheRunNamingItsKey) {
    const struct {
        const char* lineKey;
        const char* value;
    } rows[] = {
        {"VESSAMOR_ARCH-DETAILS_IDS_CONSTANT_CORES-PER-MODULE", "0"},
        {"VESSAMOR_ARCH-DETAILS_BUS_CONSTANT_FSB-FREQ_MSR", "100x"},
    };
    for (const auto& row : rows) {
        const std::size_t line = shippedLineOf(std::string(row.lineKey) + "=");
        ASSERT_NE(line, 0u) << row.lineKey;
        const std::string keyAndValue = std::string(row.lineKey) + "=" + row.value + " ";
        const std::string config = configWith({{line, std::string(row.lineKey) + "=" + row.value}}, "architecture");
        const pwr::test::SourceRun run = runWith("demo.json", config, "-f core-cstates -f hw-cpu-pstate", "run");
        std::string said;
        std::istringstream lines(run.console);
        for (std::string text; std::getline(lines, text);) {
            if (text.rfind("ERROR: " + keyAndValue, 0) == 0) {
                EXPECT_TRUE(said.empty()) << "said twice: " << text;
                said = text;
            }
        }
        EXPECT_NE(said, "") << keyAndValue << "not said:\n" << run.console;
        EXPECT_EQ(run.status, 255) << run.console;
        EXPECT_TRUE(run.tables.empty()) << run.console;
        EXPECT_EQ(run.console.find("were read from system"), std::string::npos) << run.console;
        const pwr::test::ProgramRun dump = runDump(config);
        EXPECT_EQ(dump.exitCode, 1) << dump.output.substr(0, 4000);
        EXPECT_TRUE(!said.empty() && saysLineOnce(dump.output, said)) << said << "\n" << dump.output.substr(0, 4000);
    }
}

// A register operation whose name its plug-in reads: an IVR state named without "IVR" refuses
// the feature, naming the operation, as the dump does.
class OperationNameRows : public pwr::test::ConfigTableTest {};

TEST_F(OperationNameRows, AnIvrStateNamedWithoutIvrRefusesItsFeature) {
    std::map<std::size_t, std::string> replaced;
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"QRFLP_PCH-IVR-STATE_IVR-STATES_MSG_GROUP=",
                                                                       "QRFLP_PCH-IVR-STATE_IVR-STATES_MSG_GROUP=STATE1,IVR2"},
                                   {"QRFLP_PCH-IVR-STATE_IVR1_MMIO_ADDRESS=", "QRFLP_PCH-IVR-STATE_STATE1_MMIO_ADDRESS=0xFE001C00"},
                                   {"QRFLP_PCH-IVR-STATE_IVR1_MMIO_SIZE=", "QRFLP_PCH-IVR-STATE_STATE1_MMIO_SIZE=4"}}) {
        const std::size_t line = shippedLineOf(from);
        ASSERT_NE(line, 0u) << from;
        replaced[line] = to;
    }
    std::vector<std::string> failures;
    checkRefused("demo.json", "pch-ivr-state", replaced, "QRFLP_PCH-IVR-STATE_STATE1_MMIO ", "STATE1: ", failures);
    std::string text;
    for (const std::string& failure : failures) {
        text += failure + "\n";
    }
    EXPECT_TRUE(failures.empty()) << text;
}

}  // namespace config_rows
