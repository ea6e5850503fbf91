// The value, P-state, voltage and memory-controller state plug-ins: their tables as
// capabilities, the quantity of each feature's values, and the frame's messages in their words.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/metrics/metric_test_support.h"
#include "framework/metadata.h"
#include "framework/plugin_capability.h"
#include "plugins/platform/telemetry/aggr_telem_mem_state.h"
#include "plugins/platform/telemetry/aggr_telem_pstate.h"
#include "plugins/platform/telemetry/aggr_telem_value.h"
#include "plugins/platform/telemetry/aggr_telem_volt.h"
#include "runtime/quantity.h"

namespace {

// A metadata record of the system's type, which no feature-table plug-in takes.
struct SystemRecord : pwr::Metadata {
    // The base gets the system's type and nothing else is set, so this type is what a plug-in has
    // to refuse the record by.
    SystemRecord() : pwr::Metadata(SYSTEM_METADATA) {}
    bool serialize_i(pwr::Serializer&) const override { return true; }
    int deserialize_i(pwr::Serializer&, uint32_t) override { return 0; }
};

// Keeps the order in which the plug-in lists its capabilities, which the tests on front() and
// back() rely on. A capability that is not a metric one becomes a null entry through dynamic_cast,
// and the callers use the entries unchecked, so pass only plug-ins whose capabilities are all
// metric ones.
std::vector<pwr::MetricPluginCapability*> capabilitiesOf(Plugin& plugin) {
    std::vector<pwr::PluginCapability*> all;
    plugin.getAllCapabilities(all);
    std::vector<pwr::MetricPluginCapability*> metric;
    for (pwr::PluginCapability* capability : all) {
        metric.push_back(dynamic_cast<pwr::MetricPluginCapability*>(capability));
    }
    return metric;
}

class ValueFamilyTest : public pwr::test::MetricTest {
  protected:
    // The worker of a feature, set up from one configuration pair, with its report prepared.
    template <class Plugin>
    auto* prepared(Plugin& plugin, const std::string& feature) {
        // Inside this template the parameter Plugin hides the framework's class of that name:
        // featureInstance is called on the concrete plug-in, and auto* hands back that plug-in's
        // own worker type.
        std::vector<pwr::InputMsg*> messages;
        std::vector<pwr::Metadata*> records;
        EXPECT_EQ(
            plugin.initializeCollection(messages, records, feature, {{"X_A-COUNTER0_Y", "7:0"}}, metadata),
            0);
        // The records handed over are the caller's to delete. The worker is used after this, so it
        // must not depend on them.
        for (pwr::Metadata* record : records) {
            delete record;
        }
        std::vector<pwr::MetricPluginCapability*> capabilities = capabilitiesOf(plugin);
        // Set-up takes the feature's name but featureInstance takes its metric ID, so the ID is
        // looked up through the capabilities.
        int id = -1;
        for (const auto* capability : capabilities) {
            if (capability->getName() == feature) {
                id = capability->getMetricID();
            }
        }
        auto* instance = plugin.featureInstance(id);
        // An EXPECT, because gtest's ASSERT macros return without a value and do not compile in a
        // function that returns one.
        EXPECT_NE(instance, nullptr) << feature;
        // The tests read metric() from the returned worker, so its reports have to be prepared
        // first.
        EXPECT_EQ(instance->initReports(nullptr, metadata), 0) << feature;
        return instance;
    }
};

TEST_F(ValueFamilyTest, CapabilitiesFollowTheTablesInIdOrder) {
    AggrTelemValue value;
    AggrTelemPState pstate;
    AggrTelemVolt volt;
    AggrTelemMemState memState;
    const auto pstates = capabilitiesOf(pstate);
    ASSERT_EQ(pstates.size(), 11u);
    EXPECT_EQ(pstates.front()->getName(), "vpu-pstate");
    EXPECT_EQ(pstates.back()->getName(), "cdie-ring-pstate");
    EXPECT_EQ(capabilitiesOf(value).size(), 5u);
    EXPECT_EQ(capabilitiesOf(volt).size(), 13u);
    ASSERT_EQ(capabilitiesOf(memState).size(), 1u);
    EXPECT_EQ(capabilitiesOf(memState)[0]->getConfigFilePrefix(), "PMT-MEM-STATE");
    std::vector<std::string> hidden;
    // The hidden names are gathered in the order of this list and then of each plug-in's
    // capabilities, so the comparison below also depends on the order written here.
    for (Plugin* plugin : std::vector<Plugin*>{&value, &pstate, &volt, &memState}) {
        for (const auto* capability : capabilitiesOf(*plugin)) {
            if (capability->isHidden()) {
                hidden.push_back(capability->getName());
            }
            if (capability->getName() == "igfx-volt") {
                // A size of 3 together with one hit for each of the three names means that the
                // groups are these and no others.
                EXPECT_EQ(capability->getGroupNames().size(), 3u);
                for (const char* group : {"sys", "gfx", "volt"}) {
                    EXPECT_EQ(capability->getGroupNames().count(group), 1u) << group;
                }
            }
        }
    }
    EXPECT_EQ(hidden, (std::vector<std::string>{"pmt-hw-igfx-pstate", "pmt-volt"}));
}

TEST_F(ValueFamilyTest, EachFeatureReportsInItsQuantity) {
    AggrTelemValue value;
    AggrTelemVolt volt;
    AggrTelemPState pstate;
    // Percent is checked through its texts and type: it is worded as a percentage but counts as
    // QuantityType::Count. The frequency and voltage checks compare with what the Quantity
    // functions return. Both core-util and pe-freq come from the same plug-in, so the quantity
    // belongs to the feature, not to the plug-in.
    const pwr::Quantity* percent = prepared(value, "core-util")->metric()->getQuantity();
    EXPECT_EQ(percent->toQuantityString(), "Percent");
    EXPECT_EQ(percent->toUnitsString(), "%");
    EXPECT_EQ(percent->toQuantity(), pwr::QuantityType::Count);
    EXPECT_EQ(prepared(value, "pe-freq")->metric()->getQuantity(), pwr::Quantity::frequency());
    const pwr::Metric* memssVolt = prepared(volt, "memss-volt")->metric();
    EXPECT_EQ(memssVolt->getQuantity(), pwr::Quantity::voltage());
    EXPECT_EQ(memssVolt->getName(), "Memory Subsystem (MEMSS) Voltage");
    EXPECT_EQ(prepared(pstate, "memss-pstate")->metric()->getQuantity(), pwr::Quantity::frequency());
}

TEST_F(ValueFamilyTest, AnUnknownQuantityTypeLeavesTheWorkerWithoutReport) {
    // The scope has to exist before the worker, since the constructor already writes the error.
    // Construction still finishes; it is initReports that returns 1, and its warning goes to the
    // debug text, not to the errors.
    pwr::test::ScopedEnvironment scope(PW_LOG_LEVEL_WARNING);
    AggrTelemValueInstance instance(1, 0, "core-util", "Core Utilization", uint8_t{3}, "", "PMT-CORE-UTIL");
    EXPECT_EQ(scope.errors().text(), "ERROR: Invalid quantity type\n");
    EXPECT_EQ(instance.initReports(nullptr, metadata), 1);
    EXPECT_EQ(scope.debug().text(), "WARNING: Invalid Quantity in instance!\n");
}

// The frame's messages: a name in other letter case is not a feature; a record of the
// system's type is refused; an id not in the table is worded per plug-in.
TEST_F(ValueFamilyTest, FrameMessagesInEachPluginsWords) {
    pwr::test::ScopedEnvironment scope(PW_LOG_LEVEL_DEBUG);
    AggrTelemValue value;
    AggrTelemMemState memState;
    std::vector<pwr::InputMsg*> messages;
    std::vector<pwr::Metadata*> records;
    EXPECT_EQ(value.initializeCollection(messages, records, "Core-Util", {{"K", "V"}}, metadata), 1);
    SystemRecord system;
    EXPECT_EQ(value.processMetadata(&system), 1);
    // The 9 is the metric ID that the last two expected messages repeat; neither plug-in has a
    // feature under it.
    pwr::MetricMetadata unknown(1, 9);
    EXPECT_EQ(value.processMetadata(&unknown), 1);
    EXPECT_EQ(memState.processMetadata(&unknown), 1);
    // The errors of all four calls collect in one text in call order, so moving a call changes the
    // expected string. The last message ends without a newline, and the comparison is exact.
    EXPECT_EQ(scope.errors().text(),
              "ERROR: Core-Util: its plug-in has no such feature to set up\n"
              "ERROR: Unknown metadata type received\n"
              "ERROR: Non-existent metricID found!\n"
              "ERROR: Unknown metricID\n"
              "ERROR: AggrTelemMemState::addFeatureInstance: Invalid metric id 9\n"
              "ERROR: Unable to add feature instance with metric id 9");
    // A refused set-up hands over no record, so there is nothing to delete here.
    EXPECT_TRUE(records.empty());
}

}  // namespace
