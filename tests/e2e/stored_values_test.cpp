// Values a result keeps from its collection's set-up, read back by -i: each is checked as the
// collection checked it. A stored register value the register could not have given (a TjMax
// of 0 or of 999 degrees, a power unit or limit that is no number, an energy unit of 0, an
// ignore register that is no number) costs only what needs it, and a stored configuration value
// the configuration check refuses (a scale of 0, a bit beyond its register, a mask of no bits)
// costs its feature, as the collection would not have set it up; a word of the S0ix requirement
// block that is no number costs its die's tables, as a word that read all ones does. Each is
// said in one line naming the feature and the value, and every other table is the undamaged
// result's.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "plugins/demo_machine_run.h"
#include "support/test_support.h"

namespace stored_values {

using pwr::test::findTable;

// What a damaged stored value costs.
enum class Loss {
    Table,        // a table the undamaged result gives
    Line,         // a line of a table's text
    UnknownCell,  // a cell that tells a value: it shows Unknown instead
};

// The stored pair: a two-byte length and the key, then a two-byte length and the value.
struct StoredCase {
    const char* name;
    const char* features;  // collected with -t 1 on the machine model
    const char* machine;   // under sim/machines
    const char* key;
    const char* value;  // the same length as the stored one: the record keeps its size
    Loss loss;
    const char* lost;  // the table's title, or the line
    const char* keptTable;
    const char* feature;  // named in the line that says the loss
    const char* row = "";  // an UnknownCell's row and column
    const char* column = "";
    const char* configLines = "";  // added to the shipped configuration for the collection (-c)
};

constexpr const char* kTemperatures = "Temperature Summary - Sampled: Min/Max/Avg";
constexpr const char* kPowerBoth = "-f core-temp -f pkg-pwr";
constexpr const char* kBlockersEnabled =
    "VESSAMOR_CPU-PKGC-DBG_METRIC-ENABLED_MSG_READ-WHEN=REQUIREMENTS\n"
    "VESSAMOR_CPU-PKGC-DBG_METRIC-ENABLED_CONSTANT_VALUE=TRUE\n";

const StoredCase kCases[] = {
    {"TjMaxBeyondItsField", kPowerBoth, "demo.json", "CORE-TEMP_TJMAX-VAL_MSR", "999", Loss::Table,
     kTemperatures, "Package Limits Summary", "core-temp"},
    {"TjMaxZero", kPowerBoth, "demo.json", "CORE-TEMP_TJMAX-VAL_MSR", "000", Loss::Table, kTemperatures,
     "Package Limits Summary", "core-temp"},
    {"TjMaxNoNumber", kPowerBoth, "demo.json", "CORE-TEMP_TJMAX-VAL_MSR", "1x0", Loss::Table, kTemperatures,
     "Package Limits Summary", "core-temp"},
    {"PowerUnitNoNumber", kPowerBoth, "demo.json", "POWER-UNIT-VAL", "x", Loss::Table,
     "Package Limits Summary", kTemperatures, "pkg-pwr"},
    {"PowerLimitNoNumber", kPowerBoth, "demo.json", "PL2-LIMIT-VALUE", "5x2", Loss::Table,
     "Package Limits Summary", kTemperatures, "pkg-pwr"},
    {"EnergyUnitZero", kPowerBoth, "demo.json", "PKG-PWR_PKG-EU_MSR", "000000", Loss::Table,
     "Package Power Summary: Average Rate and Total", kTemperatures, "pkg-pwr"},
    {"EnergyUnitNoNumber", kPowerBoth, "demo.json", "PKG-PWR_PKG-EU_MSR", "65x947", Loss::Table,
     "Package Power Summary: Average Rate and Total", kTemperatures, "pkg-pwr"},
    // A register read at set-up: the LTR ignore register not read shows every Ignore cell
    // Unknown, as a register that read all ones does.
    {"LtrIgnoreRegisterNoNumber", "-f pch-platform-ltr -f core-temp", "demo.json",
     "PCH-PLATFORM-LTR_LTR-IGNORE-REGISTER_", "x", Loss::UnknownCell,
     "Platform LTR Snoop Summary - Sampled: Ignore/Min/Max", kTemperatures, "pch-platform-ltr", "SATA",
     "Ignore"},
    {"ConfigRegisterNoNumber", "-f cpu-pkgc-cfg -f core-temp", "demo.json", "CPU-PKGC-CFG_POWER-CTL_MSR", "x",
     Loss::Line, "Energy Efficient Turbo Disable: No", kTemperatures, "cpu-pkgc-cfg"},
    // A configuration value the result keeps, which the configuration check would have refused:
    // the feature, which the collection would not have set up, gives no table.
    {"LtrIgnoreBitNoNumber", "-f pch-platform-ltr -f core-temp", "demo.json",
     "PCH-PLATFORM-LTR_SATA_IGNORE-BIT", "x", Loss::Table,
     "Platform LTR Snoop Summary - Sampled: Ignore/Min/Max", kTemperatures, "pch-platform-ltr"},
    {"LatencyLimitScaleZero", "-f pch-ip-lat-limit -f core-temp", "demo.json", "LAT-LIM-RES_SCALE_CALC-SCALE",
     "00", Loss::Table, "PCH IP Latency Limit Summary: Residency (Percentage and Time)", kTemperatures,
     "pch-ip-lat-limit"},
    {"PchIpStatusBitNoNumber", "-f pch-ip-status -f core-temp", "demo.json",
     "PCH-IP-STATUS_MAP-REG0-PG0_XHCI", "x", Loss::Table,
     "PCH IP Status (Power Gated) Summary - Sampled: Ever Observed", kTemperatures, "pch-ip-status"},
    {"PmcStatusBitNoNumber", "-f pmc-ip-status -f core-temp", "demo.json",
     "PMC-POWER-STATUS_MAP-PMC-POWERGATED_ISH", "4x", Loss::Table,
     "PMC Status (D3) Summary - Sampled: Ever Observed", kTemperatures, "pmc-ip-status"},
    {"ConfigFieldMaskZero", "-f cpu-pkgc-cfg -f core-temp", "demo.json", "CPU-PKGC-CFG_PkgC-State-Limit_MASK",
     "0x0", Loss::Table, "CPU Package C-State Latency (Interrupt Response Time) Summary - Sampled: Min/Max",
     kTemperatures, "cpu-pkgc-cfg"},
    {"SubstateScaleNoNumber", "-f s0ix-subs-res -f core-temp", "demo.json", "CALC-SCALE", "x", Loss::Table,
     "S0ix Substate Summary: Residency (Percentage and Time)", kTemperatures, "s0ix-subs-res"},
    {"SubstateStatusBitNoNumber", "-f s0ix-subs-status -f core-temp", "demo.json",
     "S0IX-SUBS-STATUS_STS0-MAP_SATA", "x", Loss::Table,
     "S0ix Substate Status Summary - Sampled: Ever Observed", kTemperatures, "s0ix-subs-status"},
    {"TypeCStateScaleNoNumber", "-f tcss-state -f core-temp", "demo.json",
     "TCSS-TCX-TELEM_TCX-METADATA_CALC-SCALE", "19x2", Loss::Table,
     "TypeC Subsystem C-State Summary: Residency (Percentage and Time)", kTemperatures, "tcss-state"},
    {"TypeCConfigStartBitBeyondRegister", "-f tcss-cfg-status -f core-temp", "demo.json",
     "TCSS-CFG-STATUS_IMR-FLK-STATUS_FW-VERSION-STARTBIT", "99", Loss::Table,
     "TypeC Subsystem Config Status Summary - Sampled: Total Observed", kTemperatures, "tcss-cfg-status"},
    {"S0i3ScaleNoNumber", "-f s0i3-sstate -f core-temp", "tablet.json", "S0I3-SSTATE_SCALE_CALC-SCALE", "x",
     Loss::Table, "System S0i3 State Summary: Residency (Percentage and Time)", kTemperatures, "s0i3-sstate"},
    {"S0i3ReasonStartBitNoNumber", "-f s0i3-sstate-dbg -f core-temp", "tablet.json",
     "S0I3-SSTATE-DBG_BLK:PCIE_STARTING-BIT", "x", Loss::Table, "S0i3 Dbg (BLK) Summary: Total",
     kTemperatures, "s0i3-sstate-dbg"},
    {"SubstateDebugScaleNoNumber", "-f s0ix-subs-dbg -f core-temp", "demo.json", "CALC-SCALE", "x", Loss::Table,
     "S0ix Substate Debug (Blocking Reasons) Summary: Residency (Percentage and Time)", kTemperatures,
     "s0ix-subs-dbg"},
    {"SubstateDebugCounterNoNumber", "-f s0ix-subs-dbg -f core-temp", "demo.json",
     "S0IX-SUBS-DBG_Block:USB:LTR-Not-Met_COUNTER", "0y4", Loss::Table,
     "S0ix Substate Debug (Blocking Reasons) Summary: Residency (Percentage and Time)", kTemperatures,
     "s0ix-subs-dbg"},
    {"PackageBlockersTableIdNoNumber", "-f cpu-pkgc-dbg -f core-temp", "demo.json",
     "CPU-PKGC-DBG_TABLE:BLOCKERS:PkgC10-Blockers_IDS", "1,x", Loss::Table,
     "CPU PkgC Dbg (PkgC10-Blockers) Summary: Average Rate and Total", kTemperatures, "cpu-pkgc-dbg", "", "",
     kBlockersEnabled},
    {"TelemetryBlockersBitsNoNumber", "-f cpu-pkgc-dbg -f core-temp", "demo.json",
     "PMT-CPU-PKGC-DBG_PKG-BLOCK-CAUSE-GT-COUNTER0_BITS", "31:x", Loss::Table,
     "CPU Package C-State Debug (Package Block Cause) Summary: Total", kTemperatures, "cpu-pkgc-dbg"},
    // The requirement block: its header register and its words read at set-up, and its layout
    // from the configuration. A word not read leaves its die's tables out, as one read all ones.
    {"RequirementHeaderNoNumber", "-f s0ix-subs-req -f core-temp", "demo.json", "S0IX-SUBS-REQ_PCH:HEADER_MMIO",
     "3421030x", Loss::Table, "S0ix Substate LPM0 Requirements", kTemperatures, "s0ix-subs-req"},
    {"RequirementHeaderZero", "-f s0ix-subs-req -f core-temp", "demo.json", "S0IX-SUBS-REQ_PCH:HEADER_MMIO",
     "00000000", Loss::Table, "S0ix Substate LPM0 Requirements", kTemperatures, "s0ix-subs-req"},
    {"RequirementBlockWordNoNumber", "-f s0ix-subs-req -f core-temp", "demo.json",
     "S0IX-SUBS-REQ_PCH:RAW-DATA:fe010400", "1x", Loss::Table, "S0ix Substate LPM0 Requirements", kTemperatures,
     "s0ix-subs-req"},
    {"RequirementLayoutNoNumber", "-f s0ix-subs-req -f core-temp", "demo.json",
     "S0IX-SUBS-REQ_PCH_:SUBSTATE-ATTRIBUTE:HEADER-SIZE", "x", Loss::Table, "S0ix Substate LPM0 Requirements",
     kTemperatures, "s0ix-subs-req"},
};

void PrintTo(const StoredCase& c, std::ostream* out) {
    *out << c.name;
}

class StoredValuesTest : public pwr::test::DemoMachineTest, public ::testing::WithParamInterface<StoredCase> {
  protected:
    // Sets the stored value of `key` in the result's metadata log; false when the key is not
    // found once or its value has another length.
    bool changeStoredValue(const std::string& path, const std::string& key, const std::string& value) {
        std::string bytes = pwr::test::fileText(path);
        const std::size_t at = bytes.find(key);
        if (at == std::string::npos || bytes.find(key, at + 1) != std::string::npos || at < 2) {
            return false;
        }
        const std::size_t lengthAt = at + key.size();
        if (lengthAt + 2 > bytes.size()) {
            return false;
        }
        const auto length = static_cast<std::size_t>(static_cast<uint8_t>(bytes[lengthAt]) |
                                                     (static_cast<uint8_t>(bytes[lengthAt + 1]) << 8));
        if (length != value.size() || lengthAt + 2 + length > bytes.size()) {
            return false;
        }
        bytes.replace(lengthAt + 2, length, value);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        return true;
    }

    // Whether the report shows what the case loses.
    static bool shows(const StoredCase& c, const std::string& report) {
        switch (c.loss) {
            case Loss::Table:
                return !findTable(report, c.lost).list.empty();
            case Loss::Line:
                return report.find("\n" + std::string(c.lost) + "\n") != std::string::npos;
            case Loss::UnknownCell: {
                const std::string cell = findTable(report, c.lost).cell(c.row, c.column);
                return cell != "Unknown" && cell.rfind("<no ", 0) != 0;
            }
        }
        return false;
    }
};

TEST_P(StoredValuesTest, AValueTheRegisterCouldNotGiveCostsOnlyWhatNeedsIt) {
    const StoredCase& c = GetParam();
    const std::string machine = pwr::test::sourceDir() + "/sim/machines/" + c.machine;
    std::string features = c.features;
    if (*c.configLines != '\0') {
        const std::string config = m_dir + "/config.txt";
        std::ofstream(config) << pwr::test::fileText(pwr::test::binDir() + "/configs/PavritConfig.txt")
                              << c.configLines;
        features = "-c '" + config + "' " + features;
    }
    ASSERT_EQ(pavrit(features + " -t 1 -o out/x", machine), 0)
        << file("run.out") << file("run.err");
    ASSERT_EQ(pavrit("-i out/x -o out/control", machine), 0) << file("run.out") << file("run.err");
    const std::string control = file("out/control.csv");
    ASSERT_TRUE(shows(c, control)) << control;
    ASSERT_FALSE(findTable(control, c.keptTable).list.empty()) << control;

    ASSERT_TRUE(changeStoredValue(m_dir + "/out/x_infoSession.etl", c.key, c.value)) << c.key;
    pavrit("-i out/x -o out/damaged", machine);
    const std::string damaged = file("out/damaged.csv");
    const std::string console = file("run.out") + file("run.err");
    EXPECT_FALSE(shows(c, damaged)) << damaged;
    if (c.loss == Loss::UnknownCell) {
        EXPECT_EQ(findTable(damaged, c.lost).cell(c.row, c.column), "Unknown") << damaged;
    }
    EXPECT_EQ(findTable(damaged, c.keptTable).list, findTable(control, c.keptTable).list) << damaged;
    // One line names the feature and the value the result holds.
    const std::string said = std::string(c.key) + " = \"" + c.value + "\"";
    const std::string saidBare = std::string(c.key) + " the result holds (\"" + c.value + "\")";
    int lines = 0;
    std::istringstream stream(console);
    for (std::string line; std::getline(stream, line);) {
        if (line.find(c.feature) != std::string::npos &&
            (line.find(said) != std::string::npos || line.find(saidBare) != std::string::npos)) {
            ++lines;
        }
    }
    EXPECT_EQ(lines, 1) << console;
}

INSTANTIATE_TEST_SUITE_P(Values, StoredValuesTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<StoredCase>& info) { return info.param.name; });

}  // namespace stored_values
