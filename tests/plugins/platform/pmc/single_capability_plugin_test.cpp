// The single-capability frame: when the implementation object is made, the invalid-instance
// warning, the configuration passed on as metadata, the pending reset and exceptions.
#include "plugins/platform/pmc/single_capability_plugin.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/metrics/metric_test_support.h"
#include "plugins/driver_message.h"
#include "plugins/platform/link/link_test_support.h"

namespace {

using pwr::test::driverMessage;

// Records the reset reasons its messages carry; throws on a message with TSC 13.
class RecordingImpl : public SingleCapabilityImpl {
  public:
    using SingleCapabilityImpl::SingleCapabilityImpl;
    int processMetadata(const pwr::Metadata*) override { return 0; }
    int initReports(WriterStream*, const pwr::SystemMetadata&) override { return 0; }
    int finalizeReports() override { return 0; }
    // The throw comes before the take and the push, so a message with TSC 13 adds no entry to the
    // reasons and leaves a waiting reset untouched.
    int process(const pwr::SystemMetadata&, const pv_driver_msg* message) override {
        if (message->tsc == 13) {
            throw std::runtime_error("broken sample");
        }
        // One entry per message in arrival order, so a test can compare the whole vector with the
        // timestamps it sent.
        reasons.push_back(pendingReset().take(message->tsc));
        return 0;
    }
    std::vector<int> reasons;
};

class FramedPlugin : public SingleCapabilityPlugin {
  public:
    FramedPlugin() : SingleCapabilityPlugin("00000000-0000-0000-0000-000000000001", "FramedPlugin") {}
    // The cast is unchecked and holds because makeImpl below creates nothing but RecordingImpl.
    // Before the object is made this returns null, so tests check it before dereferencing.
    RecordingImpl* impl() const { return static_cast<RecordingImpl*>(implementation()); }

  protected:
    std::unique_ptr<SingleCapabilityImpl> makeImpl(int pluginSid) override {
        return std::make_unique<RecordingImpl>(pluginSid);
    }
};

class SingleCapabilityFrameTest : public pwr::test::MetricTest {
  protected:
    void SetUp() override {
        MetricTest::SetUp();
        // Set before any slot runs, because the object receives its SID when it is made. The same
        // 7 heads each driver message below and is expected again in the metadata records.
        plugin.setSID(7);
    }
    int process(uint64_t tsc) {
        auto message = driverMessage(tsc, {7, 0, 0, 0}, {});
        return plugin.process(metadata, &message->record);
    }
    FramedPlugin plugin;
};

TEST_F(SingleCapabilityFrameTest, WithoutMetadataEverySlotWarnsAndFails) {
    // The untagged pass must come first: the tag added in the second pass is not removed inside
    // the loop.
    for (const bool tagged : {false, true}) {
        SCOPED_TRACE(tagged);
        // The log is compared as a whole below, so lines left from the previous pass would break
        // the match.
        environment->debug().clear();
        // Below WARNING the line needs the tag.
        environment->env().setVerbosity(tagged ? PW_LOG_LEVEL_ERROR : PW_LOG_LEVEL_WARNING);
        if (tagged) {
            environment->env().addCondLogTagForDebugLogging("null-tracker");
        }
        EXPECT_EQ(plugin.initReports(nullptr, metadata), 1);
        EXPECT_EQ(process(100), 1);
        EXPECT_EQ(plugin.finalizeReports(), 1);
        EXPECT_EQ(logged(),
                  "WARNING: FramedPlugin::initReports Invalid instance. Metadata may be missing or corrupted.\n"
                  "WARNING: FramedPlugin::process Invalid instance. Metadata may be missing or corrupted.\n"
                  "WARNING: FramedPlugin::finalizeReports Invalid instance. Metadata may be missing or corrupted.\n");
        // The failing slots must not make the object as a side effect, otherwise the second pass
        // would find one and not warn.
        EXPECT_EQ(plugin.implementation(), nullptr);
    }
}

TEST_F(SingleCapabilityFrameTest, ResetMakesTheObjectAndWaitsForItsTimestamp) {
    // No metadata has been processed here, so the reset alone has to make the object.
    ASSERT_EQ(plugin.reset(static_cast<Plugin::ResetReason>(1), 300, metadata), 0);
    ASSERT_NE(plugin.impl(), nullptr);
    EXPECT_EQ(plugin.impl()->pluginSid(), 7);
    EXPECT_EQ(process(200), 0);
    EXPECT_EQ(process(300), 0);
    EXPECT_EQ(process(300), 0);  // taken once
    // With the reset of reason 1 waiting for 300, the message at 200 is too early and gets 5, the
    // value for no reset due. The first message at 300 takes the 1, and the second gets 5 again.
    EXPECT_EQ(plugin.impl()->reasons, (std::vector<int>{5, 1, 5}));
}

TEST_F(SingleCapabilityFrameTest, EachConfigurationPairBecomesOneMetadataRecord) {
    std::vector<pwr::InputMsg*> messages;
    std::vector<pwr::Metadata*> records;
    const pwr::OptionPairs none;
    ASSERT_EQ(plugin.initializeCollection(messages, records, "f", none, metadata), 0);
    EXPECT_TRUE(records.empty());
    // An empty configuration gives no records, yet the object must exist.
    EXPECT_NE(plugin.implementation(), nullptr);

    const pwr::OptionPairs pairs = {{"A", "1"}, {"B", "2"}, {"C", "3"}};
    ASSERT_EQ(plugin.initializeCollection(messages, records, "f", pairs, metadata), 0);
    ASSERT_EQ(records.size(), 3u);
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto* record = dynamic_cast<const pwr::MetricMetadata*>(records[i]);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->getMetricID(), 0);
        EXPECT_EQ(record->getPluginID(), 7);
        ASSERT_EQ(record->getValues().size(), 1u);
        EXPECT_EQ(record->getValues()[0].first, pairs[i].first);
        EXPECT_EQ(record->getValues()[0].second, pairs[i].second);
        // The caller owns the records. The vector keeps the stale pointers, so its elements must
        // not be read after this loop.
        delete records[i];
    }
    EXPECT_TRUE(messages.empty());
}

TEST_F(SingleCapabilityFrameTest, AnExceptionFailsTheSlotWithAWarning) {
    // Makes the object first; without it process would fail with the invalid-instance warning and
    // never reach the throw. The temporary record lives until the end of this statement.
    ASSERT_EQ(plugin.processMetadata(pwr::test::valuesRecord(7, 0, {}).get()), 0);
    EXPECT_EQ(process(13), 1);
    EXPECT_NE(logged().find("WARNING: FramedPlugin::process failed: broken sample\n"), std::string::npos) << logged();
    // The exception costs only its own sample: the object stays in use and the next message
    // succeeds.
    EXPECT_EQ(process(14), 0);
}

TEST_F(SingleCapabilityFrameTest, EveryRunStartsWithoutTheObject) {
    ASSERT_EQ(plugin.processMetadata(pwr::test::valuesRecord(7, 0, {}).get()), 0);
    ASSERT_NE(plugin.implementation(), nullptr);
    plugin.beginRun(pwr::RunPhase::kPostProcessing);
    EXPECT_EQ(plugin.implementation(), nullptr);
}

}  // namespace
