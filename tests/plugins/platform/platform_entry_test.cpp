// The platform library's plug-in array: the buildable rows of its 39-row table, in table order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/plugin.h"
#include "plugins/platform/platform_plugins.h"
#include "support/test_support.h"

namespace {

// Takes the row table from platformPluginTable, collects the names of the rows that have a create
// function, then passes the same table to buildPluginArray and compares each plugin's UUID with
// its row. The table is checked first because the later comparisons use it as their reference.
TEST(PlatformEntryTest, ArrayHoldsTheBuildableRowsUnderTheirIdentities) {
    pwr::test::ScopedEnvironment env;
    std::size_t rowCount = 0;
    const PluginTableRow* rows = platformPluginTable(rowCount);
    // Fatal on a mismatch, since rows[38] below is in bounds only when there are 39 rows.
    ASSERT_EQ(rowCount, 39u);
    EXPECT_EQ(std::string(rows[0].className), "ACPICalls");
    EXPECT_EQ(std::string(rows[38].className), "DisplayStateOcc");
    std::vector<std::string> expected;
    for (std::size_t row = 0; row < rowCount; ++row) {
        if (rows[row].create != nullptr) {
            expected.push_back(rows[row].className);
        }
    }
    // Vector equality covers order as well as content. With 39 names for 39 rows, a single null
    // create fails it.
    EXPECT_EQ(expected, (std::vector<std::string>{
                            "ACPICalls", "ConnectedStandby", "DisplayRR", "DPST", "HGSFeedback", "S0ixSubstateRes",
                            "S0ixSubstateSts", "S0ixSubstateDbg", "S0ixSubstateReq", "TcssIOMTelem", "CPUPkgCStateCfg",
                            "AggrTelemPkgCDbg", "AggrTelemGTPstateStatus", "AggrTelemCurrent",
                            "AggrTelemPowerLimits", "AggrTelemResidency", "AggrTelemValue", "AggrTelemVolt",
                            "AggrTelemPState", "AggrTelemSocLtr", "AggrTelemMemState", "XHCILPM", "CNV", "CPUPkgCDbg",
                            "LatencyLimit", "LPSSLTR", "ModuleCState", "PanelSelfRefresh", "PCHIPStatus", "PCIe",
                            "PlatformLTR", "PMCSCDState", "PMCPowerStatus", "S0i3", "S0i3Dbg", "SataLPM", "TypeCTelem",
                            "PowerLimits", "DisplayStateOcc"}));
    PluginArray* array = buildPluginArray(&env.env(), rows, rowCount, 0);
    ASSERT_NE(array, nullptr);
    ASSERT_EQ(array->count, 39);
    // Counts plugins apart from rows: if row 5 had no create, row 6 would be compared with
    // plugins[5].
    std::size_t built = 0;
    for (std::size_t row = 0; row < rowCount; ++row) {
        if (rows[row].create != nullptr) {
            EXPECT_EQ(array->plugins[built]->getUUID(), rows[row].uuid) << rows[row].className;
            ++built;
        }
    }
    // Runs while env, whose environment built the array, is still alive.
    pwr::deletePluginArray(array);
}

}  // namespace
