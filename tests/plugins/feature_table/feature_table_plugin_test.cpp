/*
 * Exercises the FeatureTablePlugin template through a two-row table and a fake worker, with no
 * real feature behind it. The traits supply the table, the worker factory and the log texts; the
 * plug-in creates one worker per metric id and routes metadata, messages, resets and report calls
 * to it. The fake counts calls and returns preset results, so a test can see which worker was
 * reached and how its failure is passed on. Workers appear during initialisation or on the first
 * metadata of their id, and beginRun removes them.
 */
#include "feature_table/feature_table_plugin.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "plugins/driver_message.h"
#include "framework/plugin_capability.h"
#include "framework/system_metadata.h"
#include "support/test_support.h"

namespace {

// A worker that records what reached it and answers as told.
struct FakeInstance {
    int metricId = 0;
    int initializeResult = 0;
    // Returned by finalizeReports as well, so setting it to 1 makes both report steps fail.
    int initReportsResult = 0;
    int processCalls = 0;
    int metadataCalls = 0;
    int initReportsCalls = 0;
    bool throws = false;  // process and finalizeReports throw
    std::vector<uint8_t> resets;

    int initializeCollection(std::vector<pwr::InputMsg*>&, std::vector<pwr::Metadata*>&, const std::string&,
                             const pwr::OptionPairs& options, const pwr::SystemMetadata&) {
        // Only the first option is looked at, so THROW has to come first to trigger the exception.
        if (!options.empty() && options.front().first == "THROW") {
            throw std::runtime_error("bad configuration");
        }
        // Empty options are the switch for a failing set-up: they give 1 whatever initializeResult
        // holds, while any non-throwing option gives initializeResult, 0 by default.
        return options.empty() ? 1 : initializeResult;
    }
    // The comma operator bumps the counter and then yields 0 as the result; initReports, process
    // and reset use the same form.
    int processMetadata(const pwr::Metadata*) { return ++metadataCalls, 0; }
    int initReports(WriterStream*, const pwr::SystemMetadata&) { return ++initReportsCalls, initReportsResult; }
    int finalizeReports() {
        if (throws) {
            // An int is not a std::exception, so this reaches the plug-in's handling of unknown
            // exceptions, whereas process throws a runtime_error whose text can be logged.
            throw 7;
        }
        return initReportsResult;
    }
    int process(const pwr::SystemMetadata&, const pv_driver_msg*) {
        if (throws) {
            throw std::runtime_error("bad sample");
        }
        return ++processCalls, 0;
    }
    uint8_t reset(uint8_t reason, uint64_t, const pwr::SystemMetadata&) { return resets.push_back(reason), 0; }
};

struct FakeTraits {
    using Instance = FakeInstance;
    static constexpr const char* kClassName = "FakeTable";
    static constexpr const char* kComponentName = "fake-table";
    // The reset test relies on this being true: it expects the worker to record the reason.
    static constexpr bool kForwardsReset = true;
    static const FeatureTable& table() {
        // The row keys 0 and 1 are the metric ids. The blanks around " grp " are there for the
        // trimming check, and the second row covers the hidden flag together with an empty group
        // list.
        static const FeatureTable rows = {
            {0, {"one", "First", "One", "PMT-ONE", {" grp ", "other"}, false, ""}},
            {1, {"two", "Second", "Two", "PMT-TWO", {}, true, "A note."}},
        };
        return rows;
    }
    static std::unique_ptr<Instance> makeInstance(int, int metricId, const FeatureTableEntry&) {
        auto instance = std::make_unique<Instance>();
        instance->metricId = metricId;
        return instance;
    }
    // Each hook writes a distinct text, so a test that compares the whole error output can tell
    // which hooks ran and in what order.
    static void logInvalidMetricId(int id) { PW_ERROR("ERROR: invalid %d\n", id); }
    static void logAddFailedInInit(const std::string& feature) { PW_ERROR("ERROR: add %s\n", feature.c_str()); }
    static void logAddFailedInMetadata(int id) { PW_ERROR("ERROR: own %d\n", id); }
    static void logInitReportsFailed(int id) { PW_ERROR("ERROR: reports %d\n", id); }
    static void logInvalidInstance() { PW_WARNING("WARNING: no instance\n"); }
};

class FakeTablePlugin : public FeatureTablePlugin<FakeTraits> {
  public:
    FakeTablePlugin() : FeatureTablePlugin<FakeTraits>("00000000-0000-0000-0000-000000000001") {}
};

const pwr::OptionPairs kOptions = {{"KEY", "VALUE"}};

// Discards the messages and metadata that the call may add, since these tests look only at the
// result and the workers.
int initialize(FakeTablePlugin& plugin, const std::string& feature, const pwr::OptionPairs& options) {
    std::vector<pwr::InputMsg*> messages;
    std::vector<pwr::Metadata*> metadata;
    return plugin.initializeCollection(messages, metadata, feature, options, pwr::SystemMetadata());
}

TEST(FeatureTablePluginTest, EveryRowBecomesACapabilityWithItsGroupsAndHiddenFlag) {
    FakeTablePlugin plugin;
    std::vector<pwr::PluginCapability*> capabilities;
    plugin.getAllCapabilities(capabilities);
    ASSERT_EQ(capabilities.size(), 2u);
    // The casts give null for another capability type, and the assertions below stop the test
    // before such a pointer is used.
    auto* one = dynamic_cast<pwr::MetricPluginCapability*>(capabilities[0]);
    auto* two = dynamic_cast<pwr::MetricPluginCapability*>(capabilities[1]);
    ASSERT_NE(one, nullptr);
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(one->getName(), "one");
    EXPECT_EQ(one->getConfigFilePrefix(), "PMT-ONE");
    EXPECT_EQ(one->getMetricID(), 0);
    EXPECT_TRUE(one->equals("grp")) << "group names are trimmed";
    EXPECT_TRUE(one->equals("other"));
    EXPECT_FALSE(one->isHidden());
    EXPECT_EQ(two->getMetricID(), 1);
    EXPECT_TRUE(two->getGroupNames().empty());
    EXPECT_TRUE(two->isHidden());
}

TEST(FeatureTablePluginTest, InitializationMakesOrDropsTheFeaturesInstance) {
    pwr::test::ScopedEnvironment environment(PW_LOG_LEVEL_DEBUG);
    FakeTablePlugin plugin;
    // "three" is not in the table, so the call fails by name before any worker exists.
    EXPECT_EQ(initialize(plugin, "three", kOptions), 1);
    EXPECT_EQ(environment.errors().text(),
              "ERROR: three: its plug-in has no such feature to set up\n");
    EXPECT_EQ(plugin.featureInstance(0), nullptr);

    // An instance that fails its initialisation is dropped; metadata later makes a fresh one.
    EXPECT_EQ(initialize(plugin, "one", {}), 1);
    EXPECT_EQ(plugin.featureInstance(0), nullptr);
    pwr::MetricMetadata record(0, 0);
    EXPECT_EQ(plugin.processMetadata(&record), 0);
    ASSERT_NE(plugin.featureInstance(0), nullptr);
    // The count is 1 because the same call that created the worker also delivered the record to
    // it.
    EXPECT_EQ(plugin.featureInstance(0)->metadataCalls, 1);
    // A second initialisation keeps that instance.
    FakeInstance* kept = plugin.featureInstance(0);
    EXPECT_EQ(initialize(plugin, "one", kOptions), 0);
    EXPECT_EQ(plugin.featureInstance(0), kept);
}

TEST(FeatureTablePluginTest, MetadataOfAnUnknownIdOrKindIsRefused) {
    pwr::test::ScopedEnvironment environment(PW_LOG_LEVEL_DEBUG);
    FakeTablePlugin plugin;
    pwr::MsgMetadata outside(0, 6, 0);
    EXPECT_EQ(plugin.processMetadata(&outside), 1);
    // An id outside the table is logged twice, first as invalid and then as a failed addition in
    // the metadata step; the order is part of the check.
    EXPECT_EQ(environment.errors().text(), "ERROR: invalid 6\nERROR: own 6\n");
    EXPECT_EQ(plugin.featureInstance(6), nullptr);

    // Cleared so that the next comparison sees only the text for the unsupported metadata kind.
    environment.errors().clear();
    pwr::SystemMetadata system;
    EXPECT_EQ(plugin.processMetadata(&system), 1);
    EXPECT_EQ(environment.errors().text(), "ERROR: Unknown metadata type received\n");
}

TEST(FeatureTablePluginTest, MessagesGoToTheInstanceOfTheirMetricId) {
    pwr::test::ScopedEnvironment environment(PW_LOG_LEVEL_DEBUG);
    FakeTablePlugin plugin;
    const pwr::SystemMetadata system;
    // A null message is accepted with result 0 even though no worker exists yet.
    EXPECT_EQ(plugin.process(system, nullptr), 0);

    // The 1 in the second place of the header selects the metric id, as the debug line below
    // confirms.
    auto message = pwr::test::driverMessage(100, {0, 1, 0, 0}, {1, 2, 3});
    EXPECT_EQ(plugin.process(system, &message->record), 1);
    // A message without a worker returns 1 but leaves only a debug line, and process does not
    // create the missing worker.
    EXPECT_EQ(environment.errors().text(), "");
    EXPECT_EQ(environment.debug().text(), "DEBUG: FakeTable::process: Invalid metric id 1.\n");
    EXPECT_EQ(plugin.featureInstance(1), nullptr);

    ASSERT_EQ(initialize(plugin, "two", kOptions), 0);
    EXPECT_EQ(plugin.process(system, &message->record), 0);
    EXPECT_EQ(plugin.featureInstance(1)->processCalls, 1);
    EXPECT_EQ(plugin.reset(Plugin::RESET_FROM_OTHER_STATE, 100, system), 0);
    // The reset reason reaches the worker as the number 5, exactly once.
    EXPECT_EQ(plugin.featureInstance(1)->resets, std::vector<uint8_t>{5});
}

TEST(FeatureTablePluginTest, EveryInstanceGetsItsReportsEvenAfterOneFailed) {
    pwr::test::ScopedEnvironment environment;
    FakeTablePlugin plugin;
    ASSERT_EQ(initialize(plugin, "one", kOptions), 0);
    ASSERT_EQ(initialize(plugin, "two", kOptions), 0);
    // Worker 0 is made to fail while worker 1 stays good: the combined result is 1, yet worker 1
    // must still have been called.
    plugin.featureInstance(0)->initReportsResult = 1;
    EXPECT_EQ(plugin.initReports(nullptr, pwr::SystemMetadata()), 1);
    EXPECT_EQ(plugin.featureInstance(1)->initReportsCalls, 1);
    EXPECT_EQ(environment.errors().text(), "ERROR: reports 0\n");
    // The failure comes from worker 0 again, because the fake reuses its initReportsResult here.
    EXPECT_EQ(plugin.finalizeReports(), 1);
}

}  // namespace

namespace {

// A new run starts without the workers of the last one: metadata of the next post-processing
// makes a fresh worker instead of feeding the finished one.
TEST(FeatureTablePluginTest, ANewRunStartsWithoutTheLastRunsWorkers) {
    FakeTablePlugin plugin;
    ASSERT_EQ(initialize(plugin, "one", kOptions), 0);
    ASSERT_NE(plugin.featureInstance(0), nullptr);
    plugin.beginRun(pwr::RunPhase::kPostProcessing);
    EXPECT_EQ(plugin.featureInstance(0), nullptr);
    pwr::MetricMetadata record(0, 0);
    ASSERT_EQ(plugin.processMetadata(&record), 0);
    ASSERT_NE(plugin.featureInstance(0), nullptr);
    // A count of 1 shows that the record went to a new worker created after beginRun.
    EXPECT_EQ(plugin.featureInstance(0)->metadataCalls, 1);
}

// A worker's exception stops at the slot: logged with the slot's name, result 1; a worker
// that threw in its set-up is dropped.
TEST(FeatureTablePluginTest, AWorkersExceptionIsAFailedSlot) {
    pwr::test::ScopedEnvironment environment(PW_LOG_LEVEL_DEBUG);
    FakeTablePlugin plugin;
    EXPECT_EQ(initialize(plugin, "one", {{"THROW", "1"}}), 1);
    EXPECT_EQ(plugin.featureInstance(0), nullptr);
    // The slot can be set up again after the exception, since the failed worker was dropped.
    ASSERT_EQ(initialize(plugin, "one", kOptions), 0);
    ASSERT_EQ(initialize(plugin, "two", kOptions), 0);
    plugin.featureInstance(0)->throws = true;
    auto message = pwr::test::driverMessage(100, {0, 0, 0, 0}, {1, 2, 3});
    EXPECT_EQ(plugin.process(pwr::SystemMetadata(), &message->record), 1);
    EXPECT_EQ(plugin.finalizeReports(), 1);
    // Three throws give exactly three lines in call order. Worker 1 does not throw, so
    // finalizeReports contributes a single line.
    EXPECT_EQ(environment.errors().text(),
              "ERROR: FakeTable::initializeCollection: bad configuration\n"
              "ERROR: FakeTable::process: bad sample\n"
              "ERROR: FakeTable::finalizeReports: unknown exception\n");
}

}  // namespace
