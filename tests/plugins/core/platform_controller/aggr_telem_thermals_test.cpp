/*
 * Checks the temperature plug-in without a machine: first what it offers, then what it refuses.
 * The offered capabilities are read back as a list whose order matters, since a capability's
 * position is also its metric ID. The refusals run on one plug-in that never gets a working
 * instance, so set-up, reset and sample each return 1.
 */
#include "plugins/core/platform_controller/aggr_telem_thermals.h"

#include <gtest/gtest.h>

#include "framework/plugin_capability.h"
#include "framework/system_metadata.h"
#include "plugins/driver_message.h"
#include "runtime/unique_id.h"
#include "support/test_support.h"

namespace {

TEST(AggrTelemThermalsTest, OffersSixTemperatureFeatures) {
    AggrTelemThermals plugin;
    std::vector<pwr::PluginCapability*> capabilities;
    plugin.getAllCapabilities(capabilities);
    // Stops the test on any other count, so that the fixed indexes 1 and 5 below stay inside the
    // list.
    ASSERT_EQ(capabilities.size(), 6u);
    for (std::size_t i = 0; i < capabilities.size(); ++i) {
        auto* capability = dynamic_cast<pwr::MetricPluginCapability*>(capabilities[i]);
        ASSERT_NE(capability, nullptr);
        EXPECT_EQ(capability->getMetricID(), i);
        EXPECT_FALSE(capability->isHidden());
    }
    EXPECT_EQ(capabilities[1]->getName(), "dgfx-pkg-temp");
    EXPECT_EQ(capabilities[1]->getGroupNames().size(), 3u);
    // A capability answers to its groups as well as to its own name, so one request for a group
    // can select it.
    EXPECT_TRUE(capabilities[1]->equals("dgfx") && capabilities[1]->equals("dgfx-temp") &&
                capabilities[1]->equals("temp"));
    // The cast needs no null check here: the loop has already asserted it for each entry.
    EXPECT_EQ(dynamic_cast<pwr::MetricPluginCapability*>(capabilities[5])->getConfigFilePrefix(), "PMT-SOC-TEMP");
}

TEST(AggrTelemThermalsTest, RefusesWhatNoRowNames) {
    pwr::test::ScopedEnvironment environment(PW_LOG_LEVEL_DEBUG);
    pwr::UniqueIdRegistry::getInstance();
    AggrTelemThermals plugin;
    // The second number is the metric ID. The six features use 0 to 5, so 6 is the first value
    // past the end.
    pwr::MsgMetadata outside(0, 6, 0);
    EXPECT_EQ(plugin.processMetadata(&outside), 1);
    EXPECT_EQ(environment.errors().text(), "ERROR: Non-existent metricID found!\nERROR: Unknown metricID\n");

    // soc-temp without configuration pairs: the instance fails and is dropped, each time.
    std::vector<pwr::InputMsg*> messages;
    std::vector<pwr::Metadata*> records;
    const pwr::SystemMetadata system;
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(plugin.initializeCollection(messages, records, "soc-temp", {}, system), 1);
        EXPECT_EQ(plugin.featureInstance(5), nullptr);
    }
    // A sample at a reset is consumed by the plug-in: no instance hears of it.
    EXPECT_EQ(plugin.reset(Plugin::RESET_FROM_STATE_1, 100, system), 1);
    // Metric ID 2 is within range, but no instance was set up for it, so the sample is still
    // refused.
    auto message = pwr::test::driverMessage(100, {0, 2, 0, 0}, {1});
    EXPECT_EQ(plugin.process(system, &message->record), 1);
    EXPECT_NE(environment.debug().text().find("DEBUG: AggrTelemThermals::process: Invalid metric id 2.\n"),
              std::string::npos);
}

}  // namespace
