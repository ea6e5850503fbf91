// The residency plug-in: its 40 features as capabilities, and the routing of its calls to
// the feature workers, where it differs from the other feature-table plug-ins.
#include "plugins/platform/telemetry/aggr_telem_residency.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/metrics/metric_test_support.h"
#include "framework/metadata.h"
#include "framework/plugin_capability.h"
#include "plugins/driver_message.h"
#include "plugins/platform/telemetry_payload.h"

namespace {

// Works the plug-in as its caller does: set-up by feature name, then metadata, start of reports,
// samples and resets, the later calls finding their worker by the metric id they carry. One
// plug-in object serves a whole test, so the workers made by earlier steps are still there for
// later ones, and the reset check at the end counts on that. The capability test needs no worker
// and compares the full list of ids, the hidden names and one configuration prefix.
class ResidencyPluginTest : public pwr::test::MetricTest {
  protected:
    int setUp(const std::string& feature, const pwr::OptionPairs& options) {
        std::vector<pwr::InputMsg*> messages;
        std::vector<pwr::Metadata*> records;
        const int result = plugin.initializeCollection(messages, records, feature, options, metadata);
        for (pwr::Metadata* record : records) {
            delete record;
        }
        return result;
    }
    int message(uint8_t metricId, uint64_t tsc) {
        // The metric id in the message header is what the plug-in routes by; the time stamp
        // doubles as the telemetry value, so successive samples differ.
        auto sample = pwr::test::driverMessage(tsc, {1, metricId, 0, 0},
                                               pwr::test::telemetryPayload({{pwr::test::kSocGuid, 0, tsc}}));
        return plugin.process(metadata, &sample->record);
    }

    AggrTelemResidency plugin;
};

TEST_F(ResidencyPluginTest, CapabilitiesInIdOrderTwoHidden) {
    std::vector<pwr::PluginCapability*> capabilities;
    plugin.getAllCapabilities(capabilities);
    // An ASSERT, because entry 16 is read by index below.
    ASSERT_EQ(capabilities.size(), 40u);
    std::vector<int> ids;
    std::vector<std::string> hidden;
    for (pwr::PluginCapability* capability : capabilities) {
        auto* metric = dynamic_cast<pwr::MetricPluginCapability*>(capability);
        ASSERT_NE(metric, nullptr);
        ids.push_back(metric->getMetricID());
        if (metric->isHidden()) {
            hidden.push_back(metric->getName());
        }
    }
    std::vector<int> expected;
    for (int id = 0; id <= 36; ++id) {
        expected.push_back(id);
    }
    // The ids are not contiguous: 0 to 36 make 37 features, and 99, 100 and 101 bring them to 40.
    expected.insert(expected.end(), {99, 100, 101});
    EXPECT_EQ(ids, expected);
    EXPECT_EQ(hidden, (std::vector<std::string>{"pmt-cpu-pkg-cstate", "pmt-hw-igfx-cstate-res"}));
    EXPECT_EQ(capabilities[16]->getName(), "cpu-pkg-cstate-res");
    EXPECT_EQ(dynamic_cast<pwr::MetricPluginCapability*>(capabilities[16])->getConfigFilePrefix(),
              "CPU-PKG-CSTATE-RES");
}

TEST_F(ResidencyPluginTest, CallsReachTheWorkerOfTheirId) {
    environment->env().setVerbosity(PW_LOG_LEVEL_INFO);
    // 37 is the first id in the gap between 36 and 99, so it catches a range check that would only
    // compare with the highest id.
    EXPECT_EQ(message(37, 10), 1);
    EXPECT_NE(logged().find("DEBUG: AggrTelemResidency::process: Invalid metric id 37.\n"),
              std::string::npos);

    // A failed set-up drops the worker; metadata makes a new one.
    EXPECT_EQ(setUp("igfx-busy", {{"F_CLK_CLOCK-ENCODING", "0-19.2-1"}}), 1);
    EXPECT_EQ(plugin.featureInstance(24), nullptr);
    // 24 is the id of igfx-busy, the feature whose set-up has just failed.
    pwr::MetricMetadata settings(1, 24);
    settings.addValue("X_A-COUNTER0_B", "7:0");
    EXPECT_EQ(plugin.processMetadata(&settings), 0);
    ASSERT_NE(plugin.featureInstance(24), nullptr);

    // The example feature logs its samples and reports nothing.
    EXPECT_EQ(setUp("customized-res-example", {{"X_A-COUNTER0_B", "7:0"}}), 0);
    ASSERT_EQ(plugin.processMetadata(pwr::test::counterOrder(101, {"COUNTER0"}).get()), 0);
    EXPECT_EQ(plugin.initReports(nullptr, metadata), 0);
    // The log is compared as a whole below, so lines from the set-up must be gone first.
    environment->debug().clear();
    EXPECT_EQ(message(101, 10), 0);
    EXPECT_EQ(message(101, 20), 0);
    EXPECT_EQ(logged(),
              "INFO: AggrTelemResInstanceCustomSample::process: Custom Residency Instance Example.\n"
              "INFO: AggrTelemResInstanceCustomSample::process: Custom Residency Instance Example.\n");
    environment->debug().clear();
    // The end of the reports still returns 0 when a worker stored nothing; the empty container
    // only gives a warning.
    EXPECT_EQ(plugin.finalizeReports(), 0);
    EXPECT_NE(logged().find("WARNING: finalizeReport() called for non-existent/empty metric container\n"),
              std::string::npos);

    // A reset reaches every worker; an invalid reason is refused by each.
    environment->debug().clear();
    // Two lines, because two workers exist by now: 24, made by the metadata, and 101, made by its
    // set-up. The first refusal does not stop the round, and the plug-in returns 1.
    EXPECT_EQ(plugin.reset(Plugin::ResetReason(5), 30, metadata), 1);
    EXPECT_EQ(logged(),
              "WARNING: AggrTelemResInstance::reset: Invalid reset reason 5\n"
              "WARNING: AggrTelemResInstance::reset: Invalid reset reason 5\n");
    EXPECT_EQ(plugin.reset(Plugin::ResetReason(1), 30, metadata), 0);
}

}  // namespace
