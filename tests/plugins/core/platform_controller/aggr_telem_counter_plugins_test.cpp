// The counter plug-ins of the telemetry family on the feature-table frame: their tables and
// the messages in which they differ.
#include <gtest/gtest.h>

#include <set>

#include "framework/plugin_capability.h"
#include "framework/system_metadata.h"
#include "plugins/core/platform_controller/aggr_telem_bw.h"
#include "plugins/core/platform_controller/aggr_telem_count.h"
#include "plugins/core/platform_controller/aggr_telem_power.h"
#include "plugins/driver_message.h"
#include "runtime/unique_id.h"
#include "support/test_support.h"

namespace {

// Runs three telemetry counter plug-ins through the common MetricPlugin interface and checks what
// each does differently. The first test holds every plug-in against a table case: its capabilities
// must come out in row order, so that a position in the list is also the metric id. The second
// sends each plug-in an id just past its table and a feature name it lacks, and compares the whole
// error text. The last follows one power worker from a failed set-up through a good one to resets
// and messages, so its steps depend on their order.
struct TableCase {
    const char* name;
    std::unique_ptr<MetricPlugin> plugin;
    const char* uuid;
    // Ids run from 0 to rows - 1, so 28 rows end at id 27.
    std::size_t rows;
    std::set<std::string> hidden;
    const char* feature;  // a row, with its prefix and groups
    const char* prefix;
    std::set<std::string> groups;
};

// A capability of another kind becomes a null entry instead of being skipped, which keeps
// positions equal to metric ids and lets the caller notice it. Nothing here frees the pointers,
// and callers use them while the plug-in is alive.
std::vector<pwr::MetricPluginCapability*> capabilitiesOf(MetricPlugin& plugin) {
    std::vector<pwr::PluginCapability*> all;
    plugin.getAllCapabilities(all);
    std::vector<pwr::MetricPluginCapability*> out;
    for (pwr::PluginCapability* capability : all) {
        out.push_back(dynamic_cast<pwr::MetricPluginCapability*>(capability));
    }
    return out;
}

TEST(AggrTelemCounterPluginsTest, OfferOneCapabilityPerRow) {
    TableCase cases[] = {
        {"bandwidth", std::make_unique<AggrTelemBW>(), "2f03b11d-115c-4589-9bf4-83ba79294e3c", 28,
         {"ddr-comp-bw", "ddr-virtual-bw", "ip0-bw", "ip1-bw", "ip2-bw", "ip3-bw"}, "io-bw", "PMT-IO-BW",
         {"bw-all", "io"}},
        {"count", std::make_unique<AggrTelemCount>(), "0bda59e3-76f0-4c63-9110-04d2a2f19fe8", 16, {},
         "cpu-pkg-cstate-cnt", "PMT-CPU-PKG-CSTATE-CNT", {"sys", "cpu", "cpu-cstate", "cpu-pkg-cstate"}},
        {"power", std::make_unique<AggrTelemPower>(), "2653f4c8-c129-4cb3-ac76-43d53b984b5c", 9, {"pmt-pwr"},
         "dgfx-card-pwr", "PMT-DGFX-CARD-PWR", {"dgfx-pwr", "dgfx", "power"}},
    };
    for (TableCase& c : cases) {
        EXPECT_EQ(c.plugin->getUUID(), c.uuid) << c.name;
        const auto capabilities = capabilitiesOf(*c.plugin);
        // This stops the whole test on a mismatch, so the cases after it are not checked.
        ASSERT_EQ(capabilities.size(), c.rows) << c.name;
        std::set<std::string> hidden;
        for (std::size_t id = 0; id < capabilities.size(); ++id) {
            ASSERT_NE(capabilities[id], nullptr);
            EXPECT_EQ(capabilities[id]->getMetricID(), static_cast<uint8_t>(id)) << c.name;
            if (capabilities[id]->isHidden()) {
                hidden.insert(capabilities[id]->getName());
            }
            if (capabilities[id]->getName() == c.feature) {
                EXPECT_EQ(capabilities[id]->getConfigFilePrefix(), c.prefix) << c.name;
                EXPECT_EQ(capabilities[id]->getGroupNames(), c.groups) << c.name;
            }
        }
        // Comparing whole sets catches a row hidden by mistake as well as one that should be
        // hidden and is not.
        EXPECT_EQ(hidden, c.hidden) << c.name;
    }
    // A row without groups gives a capability without group names.
    AggrTelemBW bandwidth;
    EXPECT_TRUE(capabilitiesOf(bandwidth)[0]->getGroupNames().empty());
}

TEST(AggrTelemCounterPluginsTest, RefusalsAreWordedPerPlugin) {
    pwr::test::ScopedEnvironment environment(PW_LOG_LEVEL_DEBUG);
    // Called for its effect: creating the registry makes the standard quantities.
    pwr::UniqueIdRegistry::getInstance();
    struct Case {
        std::unique_ptr<MetricPlugin> plugin;
        // The first id past the table, such as 16 for rows 0 to 15.
        int outside;
        // The exact text of both calls in order. For count and power the message ending in the
        // metric id has no newline, so the next error continues on the same line.
        const char* errors;
    };
    Case cases[] = {
        {std::make_unique<AggrTelemBW>(), 28,
         "ERROR: AggrTelemBW::addFeatureInstance: Invalid metric id 28\n"
         "ERROR: AggrTelemBW::processMetadata: Unable to add feature instance for metric id 28\n"
         "ERROR: nothing: its plug-in has no such feature to set up\n"},
        {std::make_unique<AggrTelemCount>(), 16,
         "ERROR: AggrTelemCount::addFeatureInstance: Invalid metric id 16\n"
         "ERROR: Unable to add feature instance with metric id 16"
         "ERROR: nothing: its plug-in has no such feature to set up\n"},
        {std::make_unique<AggrTelemPower>(), 9,
         "ERROR: AggrTelemPower::addFeatureInstance: Invalid metric id 9\n"
         "ERROR: Unable to add feature instance with metric id 9"
         "ERROR: nothing: its plug-in has no such feature to set up\n"},
    };
    const pwr::SystemMetadata system;
    std::vector<pwr::InputMsg*> messages;
    std::vector<pwr::Metadata*> records;
    for (Case& c : cases) {
        // The log is shared by the cases, so it must be emptied for the exact comparison below to
        // hold.
        environment.errors().clear();
        pwr::MsgMetadata outside(0, static_cast<uint8_t>(c.outside), 0);
        EXPECT_EQ(c.plugin->processMetadata(&outside), 1);
        EXPECT_EQ(c.plugin->initializeCollection(messages, records, "nothing", {}, system), 1);
        EXPECT_EQ(environment.errors().text(), c.errors);
    }
    // A refused set-up must leave no record behind.
    EXPECT_TRUE(records.empty());
}

// A worker whose set-up fails is dropped; counter resets reach every worker, and a reason the
// workers refuse ends the message there.
TEST(AggrTelemCounterPluginsTest, WorkersHearOfResetsAndFailedOnesAreDropped) {
    pwr::test::ScopedEnvironment environment(PW_LOG_LEVEL_WARNING);
    pwr::UniqueIdRegistry::getInstance();
    AggrTelemPower plugin;
    const pwr::SystemMetadata system;
    std::vector<pwr::InputMsg*> messages;
    std::vector<pwr::Metadata*> records;
    // The same feature is refused with no settings and accepted below with a single pair.
    EXPECT_EQ(plugin.initializeCollection(messages, records, "soc-pwr", {}, system), 1);
    // The failed worker must not stay under id 7, the id of soc-pwr.
    EXPECT_EQ(plugin.featureInstance(7), nullptr);
    ASSERT_EQ(plugin.initializeCollection(messages, records, "soc-pwr", {{"K", "V"}}, system), 0);
    ASSERT_NE(plugin.featureInstance(7), nullptr);
    ASSERT_EQ(records.size(), 1u);
    // The test frees the record itself; the vector keeps the stale pointer and is not read again.
    delete records[0];
    EXPECT_EQ(plugin.reset(Plugin::RESET_FROM_STATE_1, 100, system), 0);
    // The warning checked next names the worker's own reset, which shows that the call got through
    // the plug-in to the worker.
    EXPECT_EQ(plugin.reset(Plugin::RESET_FROM_OTHER_STATE, 200, system), 1);
    EXPECT_NE(environment.debug().text().find("WARNING: Invalid reset reason given. AggrTelemDeltaInstance::reset\n"),
              std::string::npos);
    auto message = pwr::test::driverMessage(100, {0, 3, 0, 0}, {1});
    EXPECT_EQ(plugin.process(system, &message->record), 1);
    // A null record is no error and gives 0, unlike the message before it.
    EXPECT_EQ(plugin.process(system, nullptr), 0);
}

}  // namespace
