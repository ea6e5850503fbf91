// The plug-ins of libPVInternal as the metric engine meets them: which features a switch
// selects, the feature-table shells' refusals, and the single-capability plug-ins' slots.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/metrics/metric_test_support.h"
#include "framework/metadata.h"
#include "framework/plugin_capability.h"
#include "plugins/driver_message.h"
#include "plugins/internal/aggr_telem_gt_rcstate_status.h"
#include "plugins/internal/aggr_telem_pkg_cstate_status.h"
#include "plugins/internal/pch_ivr_state.h"
#include "plugins/internal/pch_ps_on.h"
#include "plugins/internal/slps0_config.h"

namespace {

// Keeps the order in which the plug-in lists its capabilities, so comparisons check order as well
// as content. The cast is unchecked and requires every capability of the plug-in to be a
// MetricPluginCapability.
std::vector<int> selectedIds(const Plugin& plugin, const std::string& switchName) {
    std::vector<pwr::PluginCapability*> capabilities;
    plugin.getAllCapabilities(capabilities, switchName);
    std::vector<int> ids;
    for (pwr::PluginCapability* capability : capabilities) {
        ids.push_back(static_cast<pwr::MetricPluginCapability*>(capability)->getMetricID());
    }
    return ids;
}

TEST(InternalPluginsTest, SwitchesSelectTheirFeatures) {
    const PchPsOn psOn;
    const SLPS0Config slpS0;
    const PCHIvrState ivr;
    struct Case {
        const Plugin* plugin;
        const char* switchName;
        std::vector<int> ids;
    };
    // Similar switch names differ in reach: "pch" selects the three SLP_S0 features but not the
    // IVR one, "pch-all" selects both, and neither touches PS_ON. An empty list means that the
    // plug-in does not answer to the switch.
    const Case cases[] = {
        {&psOn, "soc-pch-ps-on", {1}},          {&psOn, "pch-ps-on", {0, 1}},
        {&slpS0, "pch-slps0-cfg", {0, 1, 2}},   {&slpS0, "pch", {0, 1, 2}},
        {&slpS0, "pch-all", {0, 1, 2}},         {&slpS0, "ioe-pch-slps0-cfg", {2}},
        {&slpS0, "soc-pch-slps0-cfg", {1}},     {&ivr, "pch-all", {0}},
        {&ivr, "pch", {}},                      {&psOn, "pch-all", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(selectedIds(*c.plugin, c.switchName), c.ids) << c.switchName;
    }
    const AggrTelemPkgCstateStatus pkg;
    std::vector<pwr::PluginCapability*> hidden;
    // Asked without a switch name, the plug-in lists its capability even though it is hidden.
    pkg.getAllCapabilities(hidden);
    ASSERT_EQ(hidden.size(), 1u);
    EXPECT_TRUE(hidden[0]->isHidden());
}

class InternalShellTest : public pwr::test::MetricTest {
  protected:
    std::string errors() { return environment->errors().text(); }
};

TEST_F(InternalShellTest, FeatureTableShellsRefuseUnknownIdsAndMetadata) {
    PchPsOn psOn;
    SLPS0Config slpS0;
    const pwr::OperationMetadata operation("X", "MMIO", 4);  // metadata type 3
    EXPECT_EQ(psOn.processMetadata(&operation), 1);
    EXPECT_NE(errors().find("ERROR: Unknown metadata type received\n"), std::string::npos) << errors();
    // The second argument is the metric id; the features of this plug-in have ids 0 to 2, so 7 has
    // no table row.
    const pwr::MetricMetadata unknown(1, 7);
    EXPECT_EQ(slpS0.processMetadata(&unknown), 1);
    EXPECT_NE(errors().find("ERROR: SLPS0Config::addFeatureInstance: Invalid metric id 7\n"), std::string::npos)
        << errors();
    std::vector<pwr::InputMsg*> messages;
    // Hides the fixture member of the same name for the rest of this test, which is why the calls
    // below build their own SystemMetadata.
    std::vector<pwr::Metadata*> metadata;
    EXPECT_EQ(psOn.initializeCollection(messages, metadata, "no-such-feature", {}, pwr::SystemMetadata()), 1);
    EXPECT_NE(errors().find("ERROR: no-such-feature: its plug-in has no such feature to set up\n"),
              std::string::npos)
        << errors();
    // A message of a metric id without instance: 1, no error line.
    const std::string errorsBefore = errors();
    // Metric id 1 is a real PS_ON feature, but the only set-up attempted so far was refused, so it
    // has no worker.
    auto message = pwr::test::driverMessage(1000, {1, 1, 0, 0}, {0, 0, 0, 0});
    EXPECT_EQ(psOn.process(pwr::SystemMetadata(), &message->record), 1);
    // Comparing the whole text with the earlier copy proves that nothing was appended.
    EXPECT_EQ(errors(), errorsBefore);
    // A run starts without the instances of the run before.
    const pwr::MetricMetadata known(1, 2);
    // Valid metadata alone creates the instance; no initializeCollection call is needed first.
    ASSERT_EQ(slpS0.processMetadata(&known), 0);
    EXPECT_NE(slpS0.featureInstance(2), nullptr);
    slpS0.beginRun(pwr::RunPhase{});
    EXPECT_EQ(slpS0.featureInstance(2), nullptr);
}

TEST_F(InternalShellTest, SingleCapabilityPluginsSetUpAndForward) {
    PCHIvrState ivr;
    auto message = pwr::test::driverMessage(1000, {1, 0, 0, 0}, {0, 0, 0, 0});
    // The order matters: before initializeCollection a message is refused with 1 and a warning,
    // while the null message sent after the set-up returns 0.
    EXPECT_EQ(ivr.process(metadata, &message->record), 1);  // no implementation object yet
    EXPECT_NE(logged().find("WARNING: PCHIvrState::process Invalid instance. Metadata may be missing or corrupted.\n"),
              std::string::npos)
        << logged();
    std::vector<pwr::InputMsg*> messages;
    std::vector<pwr::Metadata*> records;
    EXPECT_EQ(ivr.initializeCollection(messages, records, "pch-ivr-state", {{"K", "V"}}, metadata), 0);
    // This plug-in asks for no driver messages and stores no metadata, so both lists can be reused
    // below and the record found there comes from the second plug-in.
    EXPECT_TRUE(messages.empty());
    EXPECT_TRUE(records.empty());
    EXPECT_EQ(ivr.process(metadata, nullptr), 0);  // the end-of-data notice

    AggrTelemGTRCstateStatus rc;
    // The options travel into the collection as one metadata record: both key and value pairs must
    // come back unchanged from getValues.
    EXPECT_EQ(rc.initializeCollection(messages, records, "dgfx-cstate-status", {{"A_MASK-LOW", "8"}, {"B", "2"}},
                                      metadata),
              0);
    ASSERT_EQ(records.size(), 1u);
    // The unchecked cast depends on the plug-in adding a MetricMetadata; the size assertion above
    // keeps the index valid.
    const auto* record = static_cast<const pwr::MetricMetadata*>(records[0]);
    EXPECT_EQ(record->getMetricID(), 1);
    EXPECT_EQ(record->getValues(), (pwr::MetadataValues{{"A_MASK-LOW", "8"}, {"B", "2"}}));
    // The record was handed over as a raw pointer, and the test frees it after its last use.
    delete records[0];
    // For a single-capability plug-in a new run means that the implementation object is gone,
    // matching the emptied slots of the table-based plug-ins.
    ivr.beginRun(pwr::RunPhase{});
    EXPECT_EQ(ivr.implementation(), nullptr);
}

}  // namespace
