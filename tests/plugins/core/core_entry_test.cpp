// The core library's plug-in array: its plug-ins in the order of the library's table.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "framework/plugin_capability.h"
#include "framework/result_file_plugin.h"
#include "framework/system_metadata.h"
#include "plugins/core/core_plugins.h"
#include "plugins/core/collection/kernel_collector.h"
#include "plugins/core/results/qdx.h"
#include "plugins/core_test_support.h"

namespace {

TEST(CoreEntryTest, PluginsComeInTableOrder) {
    pwr::test::ScopedEnvironment env;
    pwr::test::CoreLibrary core;
    const PluginArray* array = core.array();
    ASSERT_NE(array, nullptr);
    ASSERT_GE(array->count, 2);
    EXPECT_EQ(array->plugins[0]->getUUID(), pwr::test::kPV2ResultFileUUID);
    // The cast shows that the first entry is of the result-file class and does not just carry its
    // identity.
    EXPECT_NE(dynamic_cast<ResultFilePlugin*>(array->plugins[0]), nullptr);
    std::vector<pwr::PluginCapability*> capabilities;
    CollectorPlugin* constant = core.find<CollectorPlugin>(pwr::test::kConstantCollectorUUID);
    ASSERT_NE(constant, nullptr);
    constant->getAllCapabilities(capabilities);
    ASSERT_EQ(capabilities.size(), 1u);
    EXPECT_EQ(capabilities[0]->getName(), "CONSTANT");
    EXPECT_TRUE(capabilities[0]->doesSupportContinuousCollection());
}

// The array holds exactly the rows that have a class, in row order, each plug-in under the
// identity of its row.
TEST(CoreEntryTest, ArrayHoldsTheBuildableRowsUnderTheirIdentities) {
    pwr::test::ScopedEnvironment env;
    pwr::test::CoreLibrary core;
    const PluginArray* array = core.array();
    ASSERT_NE(array, nullptr);
    std::size_t rowCount = 0;
    const PluginTableRow* rows = corePluginTable(rowCount);
    // The count pins the size of the table, so adding or removing a row means changing it here,
    // and the check of row 32 below if the rows shift.
    ASSERT_EQ(rowCount, 37u);
    std::vector<std::string> expected;
    for (std::size_t row = 0; row < rowCount; ++row) {
        // A row without a create function is left out of the expected list, so the array can be
        // shorter than the table, and an index into the array is not a row number.
        if (rows[row].create != nullptr) {
            expected.push_back(rows[row].uuid);
        }
    }
    std::vector<std::string> actual;
    for (int i = 0; i < array->count; ++i) {
        ASSERT_NE(array->plugins[i], nullptr);
        actual.push_back(array->plugins[i]->getUUID());
    }
    // Comparing whole vectors checks count, order and identities at once: a missing, doubled or
    // swapped plug-in fails.
    EXPECT_EQ(actual, expected);
    EXPECT_EQ(std::string(rows[kKernelCollectorRow].className), "PVKernelCollector");
    EXPECT_NE(core.find<PVKernelCollector>(rows[kKernelCollectorRow].uuid), nullptr);
    EXPECT_EQ(std::string(rows[32].uuid), "1711FFBB-AD49-4D5B-821C-0A7979283958");
}

// The stub plug-in: hidden, asks for nothing, keeps the sample at a reset.
TEST(QdxTest, HiddenCapabilityAndNothingToCollect) {
    pwr::test::ScopedEnvironment env;
    QDX qdx;
    std::vector<pwr::PluginCapability*> capabilities;
    qdx.getAllCapabilities(capabilities);
    ASSERT_EQ(capabilities.size(), 1u);
    auto* capability = dynamic_cast<pwr::MetricPluginCapability*>(capabilities[0]);
    ASSERT_NE(capability, nullptr);
    EXPECT_EQ(capability->getName(), "qdx");
    EXPECT_EQ(capability->getDescription(), "Qadrin extensions");
    EXPECT_EQ(capability->getConfigFilePrefix(), "QDX");
    EXPECT_EQ(capability->getMetricID(), 0);
    EXPECT_TRUE(capability->isHidden());
    std::vector<pwr::InputMsg*> messages;
    std::vector<pwr::Metadata*> metadata;
    pwr::SystemMetadata system;
    // Result 0 with both lists still empty: the plug-in succeeds without asking for a message or
    // adding a record.
    EXPECT_EQ(qdx.initializeCollection(messages, metadata, "qdx", {}, system), 0);
    EXPECT_TRUE(messages.empty());
    EXPECT_TRUE(metadata.empty());
    EXPECT_EQ(qdx.reset(Plugin::RESET_FROM_STATE_4, 5, system), 0);
}

}  // namespace

namespace {

// The program lists the core library's plug-ins; the stub metric stays hidden.
TEST(CoreEntryProgramTest, ListPluginsShowsTheCorePlugins) {
    const std::string state = pwr::test::makeTempDir("core-list-plugins");
    // The variables stand before the command and so hold for this one run. 2>&1 joins the error
    // output to the text that is searched, so qdx must be absent from both.
    const pwr::test::ProgramRun run = pwr::test::runProgram(
        "PAVRIT_STATE_DIR=" + state + " PAVRIT_MACHINE=" + pwr::test::sourceDir() +
        "/sim/machines/demo.json " + pwr::test::binDir() + "/pavrit --list-plugins ALL 2>&1");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    // The tab or blank behind a name ends the match there: FILE with a tab is not found in a
    // longer word that starts with FILE. WinTopPlug has no such end and may match as part of a
    // word.
    for (const char* name : {"CONSTANT\t", "FILE\t", "DUMPSYS\t", "APLOG\t", "MSR\t", "pv2 ", "WinTopPlug"}) {
        EXPECT_NE(run.output.find(name), std::string::npos) << name << "\n" << run.output;
    }
    EXPECT_EQ(run.output.find("qdx"), std::string::npos) << run.output;
}

}  // namespace
