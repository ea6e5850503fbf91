/*
 * Exercises the plug-in base classes by deriving small test plug-ins from them and checking what
 * the framework does around their hooks. Capabilities are searched by name, group and suitability;
 * driver messages pass through the reset check before they reach process; run state is dropped at
 * the edges of a run. The writer tests read titles and cells from a real table, and the last tests
 * pin down who deletes plug-ins and operations and in which order. Most tests open a
 * ScopedEnvironment first, because the reset records, the unread hole and the captured log all
 * live in the environment in force.
 */
#include "framework/plugin.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "common/framework/framework_test_access.h"
#include "common/framework/recording_writer.h"
#include "common/framework/test_plugins.h"
#include "common/runtime/allocation_counter.h"
#include "common/runtime/data_model_test_support.h"
#include "config/operation.h"
#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "framework/plugin_capability.h"
#include "framework/system_metadata.h"
#include "runtime/data_handle.h"
#include "runtime/table_message.h"
#include "support/test_support.h"

namespace {

using pwr::test::capabilityNames;
using pwr::test::ResettingMetricPlugin;
using pwr::test::ScopedEnvironment;
using pwr::test::TestMetricPlugin;
using Access = PluginFrameworkTestAccess;

// A requirement whose answer the test chooses.
class FixedRequirement : public pwr::PluginRequirement {
  public:
    explicit FixedRequirement(bool holds) : PluginRequirement("FIXED", false), m_holds(holds) {}

  protected:
    // Ignores both the system and the options, so suitability depends on nothing but the
    // constructor's argument.
    bool isPluginRequirementSatisfied_i(const pwr::SystemMetadata&, const pwr::OptionPairs&) const override {
        return m_holds;
    }

  private:
    bool m_holds;
};

// Builds a capability with a single requirement, so holds alone decides whether the suitability
// queries return it. The name and the group are both keys a search can match.
pwr::MetricPluginCapability* feature(const std::string& name, const std::string& group, bool holds = true) {
    auto* capability = new pwr::MetricPluginCapability(name, name + " help", "PREFIX", 1, group);
    capability->addPluginRequirement(new FixedRequirement(holds));
    return capability;
}

TEST(PluginTest, CapabilitiesAreFoundByNameOrGroupAndOnlyWhenSuitable) {
    ScopedEnvironment scope(PW_LOG_LEVEL_INFO);
    TestMetricPlugin plugin("uuid-1");
    plugin.add(feature("cpu-c-state", "cpu"));
    plugin.add(feature("cpu-p-state", "cpu", false));
    plugin.add(feature("gfx-state", "gfx"));
    const pwr::SystemMetadata system;

    std::vector<pwr::PluginCapability*> found;
    plugin.getAllCapabilities(found);
    EXPECT_EQ(capabilityNames(found), (std::vector<std::string>{"cpu-c-state", "cpu-p-state", "gfx-state"}));
    // Adding a capability also sets its owner, which lets a caller get from a found capability
    // back to its plug-in.
    EXPECT_EQ(found[0]->getOwner(), &plugin);

    found.clear();
    plugin.getAllCapabilities(found, "cpu");  // no suitability check
    EXPECT_EQ(capabilityNames(found), (std::vector<std::string>{"cpu-c-state", "cpu-p-state"}));

    // The queries append, so the list is cleared between them. The log is cleared too, so that the
    // line checked below can only come from the next query.
    found.clear();
    scope.debug().clear();
    // Group cpu matches two capabilities, but cpu-p-state has a requirement that fails, so just
    // cpu-c-state comes back. The log line names the text searched for, not the capability that
    // was found.
    plugin.getCapabilitiesFor(found, "cpu", system);
    EXPECT_EQ(capabilityNames(found), std::vector<std::string>{"cpu-c-state"});
    EXPECT_NE(scope.debug().text().find("INFO: uuid-1 is reporting a suitable capability for cpu!\n"),
              std::string::npos);

    found.clear();
    // With a system but no name, suitability is the sole filter, so cpu-p-state is again the one
    // dropped.
    plugin.getAllCapabilities(found, system);
    EXPECT_EQ(capabilityNames(found), (std::vector<std::string>{"cpu-c-state", "gfx-state"}));
}

TEST(PluginTest, SettingTheParametersNotifiesThePlugin) {
    struct Notified : TestMetricPlugin {
        // Reads the parameters back inside the hook, which shows that the new value is stored
        // before the plug-in is notified.
        void notifyCommandlineParamsSet_i() override { seen.push_back(getCommandlineParams()); }
        std::vector<std::string> seen;
    } plugin;
    EXPECT_EQ(plugin.getSID(), -1);
    plugin.setCommandlineParams("--level=2");
    // Setting the value already held still notifies, so a plug-in cannot take a notification as
    // proof of a change.
    plugin.setCommandlineParams(plugin.getCommandlineParams());
    EXPECT_EQ(plugin.seen, (std::vector<std::string>{"--level=2", "--level=2"}));
}

// The environment records a reset of the given system state for the message's ids at tsc.
void recordReset(PluginEnvironment& env, const pv_driver_msg& message, uint32_t state) {
    // A reset is recorded per id triple, so the id must be built from the same message that is
    // processed later; otherwise the lookup would find nothing.
    const id_config_t id{message.plugin_id, message.metric_id, message.msg_id};
    // The first check only gives the id an earlier timestamp to compare with. For a message at
    // 1000 that is 990, the state event follows at 995, and the check at 1000 then finds an event
    // between the two and records a reset.
    env.checkAndRecordReset(id, message.tsc - 10);
    env.addSystemStateEvent(message.tsc - 5, state);
    // An ASSERT returns from this helper alone, so the calling test carries on after a failure
    // here.
    ASSERT_TRUE(env.checkAndRecordReset(id, message.tsc));
}

TEST(MetricPluginTest, AResetIsHandedToResetWithTheReasonOfItsSystemState) {
    // States 1, 4 and 5 have a reason of their own. State 3 stands for the rest, which share
    // RESET_FROM_OTHER_STATE.
    struct Case {
        uint32_t state;
        Plugin::ResetReason reason;
    } cases[] = {{1, Plugin::RESET_FROM_STATE_1},
                 {4, Plugin::RESET_FROM_STATE_4},
                 {5, Plugin::RESET_FROM_STATE_5},
                 {3, Plugin::RESET_FROM_OTHER_STATE}};
    for (const Case& c : cases) {
        // A fresh environment for each state keeps the reset recorded by one round from being
        // found in the next.
        ScopedEnvironment scope(PW_LOG_LEVEL_INFO);
        ResettingMetricPlugin plugin;
        pv_driver_msg message{1000, 0, 2, 3, 4, 0, nullptr};
        recordReset(scope.env(), message, c.state);
        // This plug-in's reset returns zero, so the message goes on to process as a normal one and
        // the result is DONE. Both the reset and process see the timestamp 1000.
        EXPECT_EQ(Access::processMessage(plugin, pwr::SystemMetadata(), &message),
                  MetricPlugin::PROCESS_MESSAGE_DONE);
        ASSERT_EQ(plugin.resets.size(), 1u) << c.state;
        EXPECT_EQ(plugin.resets[0].first, c.reason) << c.state;
        EXPECT_EQ(plugin.resets[0].second, 1000u);
        EXPECT_EQ(plugin.processed, std::vector<uint64_t>{1000});
        EXPECT_NE(scope.debug().text().find("INFO: 1000 is a reset TSC (" + std::to_string(c.state) + ")!\n"),
                  std::string::npos);
    }
}

// A message the default reset consumes still reaches process, as a new baseline only: the
// environment's unread hole lies just before it meanwhile, so that the plug-in's containers count
// nothing of it, and the plug-in re-bases on it, the interval after it being measured.
TEST(MetricPluginTest, TheDefaultResetConsumesTheMessageAsABaselineAndAResetReturningZeroLetsItThrough) {
    ScopedEnvironment scope;
    pv_driver_msg message{2000, 0, 1, 1, 1, 0, nullptr};
    recordReset(scope.env(), message, 4);

    struct HoleSeeing : TestMetricPlugin {
        int process(const pwr::SystemMetadata& system, const pv_driver_msg* message) override {
            // The hole is raised only while process runs, so it has to be sampled from inside the
            // call; afterwards it is already back at its former value.
            holes.push_back(g_pluginEnvironment->getUnreadHole());
            return TestMetricPlugin::process(system, message);
        }
        std::vector<uint64_t> holes;
    } plain;  // keeps the default reset
    plain.processResult = 3;  // a failure of the baseline's processing does not change the code
    EXPECT_EQ(Access::processMessage(plain, pwr::SystemMetadata(), &message),
              MetricPlugin::PROCESS_MESSAGE_CONSUMED_BY_RESET);
    // The message at 2000 reaches process although the reset consumed it, and the hole seen there
    // is 2000 - 1 = 1999. The result code speaks of the reset and hides the 3 that process
    // returned.
    EXPECT_EQ(plain.processed, std::vector<uint64_t>{2000});
    EXPECT_EQ(plain.holes, std::vector<uint64_t>{1999});
    EXPECT_EQ(scope.env().getUnreadHole(), 0u);
    plain.processResult = 0;
    pv_driver_msg next{2100, 0, 1, 1, 1, 0, nullptr};  // no reset before it
    EXPECT_EQ(Access::processMessage(plain, pwr::SystemMetadata(), &next),
              MetricPlugin::PROCESS_MESSAGE_DONE);
    EXPECT_EQ(plain.processed, (std::vector<uint64_t>{2000, 2100}));
    // The message at 2100 has no reset recorded, so process sees a hole of 0 and its own result
    // decides the code again.
    EXPECT_EQ(plain.holes, (std::vector<uint64_t>{1999, 0}));

    // Within a hole of a sample left out before it, the later of the two holds.
    scope.env().setUnreadHole(1500);
    plain.holes.clear();
    // Processing the same message again finds its reset again: looking a recorded reset up does
    // not use it up. The hole in process is the later of 1500 and 1999, and the earlier value 1500
    // is put back afterwards rather than 0.
    EXPECT_EQ(Access::processMessage(plain, pwr::SystemMetadata(), &message),
              MetricPlugin::PROCESS_MESSAGE_CONSUMED_BY_RESET);
    EXPECT_EQ(plain.holes, std::vector<uint64_t>{1999});
    EXPECT_EQ(scope.env().getUnreadHole(), 1500u);
    // The environment is shared by the plug-ins that follow, so the hole set by hand is removed
    // first.
    scope.env().setUnreadHole(0);

    ResettingMetricPlugin passing;
    EXPECT_EQ(Access::processMessage(passing, pwr::SystemMetadata(), &message),
              MetricPlugin::PROCESS_MESSAGE_DONE);
    EXPECT_EQ(passing.processed, std::vector<uint64_t>{2000});

    // With a reset that returns zero, the result of process counts: 7 turns into FAILED, unlike
    // the failure during the default reset's baseline above. A null message gives the same code
    // before any reset is looked up.
    ResettingMetricPlugin failing;
    failing.processResult = 7;
    EXPECT_EQ(Access::processMessage(failing, pwr::SystemMetadata(), &message),
              MetricPlugin::PROCESS_MESSAGE_FAILED);
    EXPECT_EQ(Access::processMessage(failing, pwr::SystemMetadata(), nullptr),
              MetricPlugin::PROCESS_MESSAGE_FAILED);
    EXPECT_EQ(failing.resets.size(), 1u);  // no reset is looked for without a message
}

TEST(MetricPluginTest, TheDefaultMetadataHandlerTakesMessageAndMetricRecordsOnly) {
    ScopedEnvironment scope(PW_LOG_LEVEL_DEBUG);
    TestMetricPlugin plugin;
    // The number set here is the one the log lines below print as the plug-in's identity.
    plugin.setSID(3);

    pwr::MsgMetadata message(3, 1, 2);
    // The handler has to step over a null entry and still print the operation after it.
    message.addMetaValue(nullptr);  // what a stored operation record that could not be read leaves
    message.addMetaValue(new pwr::OperationMetadata("RESIDENCY", "MSR", 8));
    EXPECT_EQ(plugin.processMetadata(&message), 0);
    EXPECT_NE(scope.debug().text().find("3DEBUG: Metric plugin 3 received a metadata msg of type MSG\n"),
              std::string::npos);
    EXPECT_NE(scope.debug().text().find("3DEBUG: \tValue: "), std::string::npos);

    scope.debug().clear();
    pwr::MetricMetadata metric(3, 1);
    metric.addValue("unit", "MHz");
    EXPECT_EQ(plugin.processMetadata(&metric), 0);
    EXPECT_EQ(scope.debug().text(),
              "3DEBUG: Metric plugin 3 received a metadata msg of type METRIC\n"
              "3DEBUG: \tValue: unit=MHz\n");

    scope.debug().clear();
    // System metadata is neither of the two accepted kinds, so the handler warns with the numeric
    // type and returns -1 instead of ignoring the record.
    pwr::SystemMetadata system;
    EXPECT_EQ(plugin.processMetadata(&system), -1);
    EXPECT_NE(scope.debug().text().find(
                  "WARNING: ERROR: unsupported metadata type 2 received in metric plugin 3!\n"),
              std::string::npos);
}

TEST(MetricPluginTest, TheHelpDisplayTypeGradesTheCollectionSetUp) {
    // A failed set-up outranks the messages it added: 2 messages with result -1 give ERROR, not
    // SHOW. Without a failure, one message is enough for SHOW.
    struct Case {
        int messages;
        int result;
        PVDynamicHelpType expected;
    } cases[] = {
        {2, -1, PV_DYNAMIC_HELP_ERROR},
        {0, 0, PV_DYNAMIC_HELP_NO_MESSAGES},
        {1, 0, PV_DYNAMIC_HELP_SHOW},
        {-1, 0, PV_DYNAMIC_HELP_NO_MESSAGES},  // the base's set-up adds nothing
    };
    const pwr::SystemMetadata system;
    for (const Case& c : cases) {
        TestMetricPlugin plugin;
        plugin.messagesToOffer = c.messages;
        plugin.initResult = c.result;
        // Counted after the plug-in exists and its fields are set, so the comparison below covers
        // just what the call itself allocates and must free.
        const std::size_t live = pwr::test::liveAllocationCount();
        EXPECT_EQ(plugin.getDynamicHelpDisplayType("feature", {{"k", "v"}}, system), c.expected)
            << c.messages << " " << c.result;
        if (c.messages >= 0) {
            // What the set-up appended is freed with the lists.
            EXPECT_EQ(pwr::test::liveAllocationCount(), live) << c.messages << " " << c.result;
        }
    }
}

// A plug-in that keeps a run's state in the framework's run slot and renews nothing itself: the
// state its collection's set-up made is gone when the run's processing begins, and what that
// processing made is gone when the run ends, so that no run finds what one before it made.
class RunSlotPlugin : public TestMetricPlugin {
  public:
    // The static counter tracks how many states exist across all plug-ins, so a slot that was
    // emptied without deleting its object would show up as a count above zero.
    struct Held : pwr::RunState {
        Held() { ++live; }
        ~Held() override { --live; }
        int samples = 0;
        static inline int live = 0;
    };
    // Asking through runState makes the state on first use, whereas madeRunState in holdsRun only
    // looks. A test that checked the slot with samples() would fill it by looking.
    int& samples() { return runState<Held>().samples; }
    bool holdsRun() const { return madeRunState<Held>() != nullptr; }
    std::vector<pwr::RunPhase> renewals;

  protected:
    // The end of a run arrives through this same hook with the phase kEnded, so a plug-in has one
    // place in which to renew its own members.
    void beginRun_i(pwr::RunPhase phase) override { renewals.push_back(phase); }
};

TEST(MetricPluginTest, TheRunSlotIsEmptiedWhenARunBeginsAndWhenItEnds) {
    RunSlotPlugin plugin;
    // The second round starts from what the first one left, which would reveal state carried from
    // one run to the next.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        plugin.beginRun(pwr::RunPhase::kCollection);
        EXPECT_FALSE(plugin.holdsRun());
        plugin.samples() = 5;  // the set-up's
        // A continuous collection's processing begins its run again.
        plugin.beginRun(pwr::RunPhase::kCollection);
        EXPECT_FALSE(plugin.holdsRun());
        // The 5 written before the second beginRun is gone: this access makes a new state that
        // starts at 0.
        EXPECT_EQ(plugin.samples(), 0);
        ++plugin.samples();
        plugin.endRun();
        EXPECT_FALSE(plugin.holdsRun());
        EXPECT_EQ(RunSlotPlugin::Held::live, 0);
    }
    // The plug-in renews the rest itself, once more when the run has ended.
    using P = pwr::RunPhase;
    // Each round adds three entries, two for the calls of beginRun and one for endRun, which makes
    // six after two rounds.
    EXPECT_EQ(plugin.renewals, (std::vector<P>{P::kCollection, P::kCollection, P::kEnded, P::kCollection,
                                               P::kCollection, P::kEnded}));
}

TEST(WriterPluginTest, ASecondCapabilityIsRefused) {
    ScopedEnvironment scope(PW_LOG_LEVEL_WARNING);
    // The using declaration makes the inherited member callable from the test; it changes access
    // and nothing else. The other writer and probe types here use the same means.
    struct Writer : pwr::test::RecordingWriter {
        using RecordingWriter::addCapability;
    } writer;
    writer.addCapability(new pwr::WriterPluginCapability({0}, "csv", "CSV", ".csv", false));
    // The pointer is kept because a refused capability stays with the caller. The first one
    // belongs to the writer, so deleting that here would free it twice.
    auto* second = new pwr::WriterPluginCapability({0}, "json", "JSON", ".json", false);
    writer.addCapability(second);
    std::vector<pwr::PluginCapability*> held;
    writer.getAllCapabilities(held);
    EXPECT_EQ(capabilityNames(held), std::vector<std::string>{"csv"});
    EXPECT_EQ(scope.debug().text(),
              "WARNING: Illegal attempt to register a second capabliity for a writer plugin...ignored\n");
    delete second;
}

// A table of two shared fields S1 and S2, one per-entity field F and three entities.
class WriterColumnsTest : public pwr::test::DataModelTest {
  protected:
    // Opens the two calls that turn a table into its header line and into a row of text.
    struct Writer : pwr::test::RecordingWriter {
        using RecordingWriter::getColumnTitles;
        using RecordingWriter::getRowValues;
    };

    void SetUp() override {
        DataModelTest::SetUp();
        // Fields and entities are added before createTable, which lays out the cells for them. The
        // order of addField also fixes the indices used below: S1 is 0, S2 is 1 and F is 2.
        table = std::make_unique<pwr::TableMessage>("T", nullptr);
        table->addField("S1", pwr::DataType::UINT, true);
        table->addField("S2", pwr::DataType::REAL, true);
        table->addField("F", pwr::DataType::UINT, false);
        for (const char* name : {"CPU0", "CPU1", "CPU2"}) {
            entities.push_back(pwr::EntityHandle::create(name, nullptr));
            table->addEntity(entities.back());
        }
        ASSERT_EQ(table->createTable(), 0);
    }
    void TearDown() override {
        // The table is released before the base class takes down the data model that the table was
        // built on.
        table.reset();
        DataModelTest::TearDown();
    }

    std::unique_ptr<pwr::TableMessage> table;
    std::vector<const pwr::EntityHandle*> entities;
    Writer writer;
};

TEST_F(WriterColumnsTest, TitlesAndValuesCorrespondOneToOne) {
    table->setFieldValue(0, uint64_t{7});  // S1; S2 stays unset
    // Field F has one cell per entity. CPU1 is left without a value so that a gap appears in the
    // middle of the row as well as at S2.
    table->setFieldValue(entities[0], 2, uint64_t{10});
    table->setFieldValue(entities[2], 2, uint64_t{30});

    std::deque<std::string> titles;
    writer.getColumnTitles(*table, titles);
    // Shared fields take one column each under their own name, while F is spread over the entities
    // and titled with theirs, so 2 + 3 = 5 columns result. An unset cell gives an empty text
    // instead of being left out, otherwise later values would slide under the wrong title.
    EXPECT_EQ(titles, (std::deque<std::string>{"S1", "S2", "CPU0", "CPU1", "CPU2"}));
    std::deque<std::string> values;
    writer.getRowValues(*table, values);
    EXPECT_EQ(values, (std::deque<std::string>{"7", "", "10", "", "30"}));
}

TEST_F(WriterColumnsTest, ACellThatCannotBeReadIsInvalid) {
    struct Probe : Writer {
        using RecordingWriter::getFieldNameFromHandle;
        using RecordingWriter::getFieldValueFromHandle;
    } probe;
    // The first handle of this iteration is F, not S1, as the name check below shows.
    const pwr::DataHandle* field = *table->handleBegin();
    EXPECT_EQ(probe.getFieldValueFromHandle(*table, nullptr, nullptr), "Invalid");
    EXPECT_EQ(probe.getFieldValueFromHandle(*table, entities[0], nullptr), "Invalid");
    // The entity decides the title: without one the field's own name is used, with one the
    // entity's name. A missing field gives an empty name, whereas a missing value is reported as
    // Invalid.
    EXPECT_EQ(probe.getFieldNameFromHandle(*table, nullptr, field), "F");
    EXPECT_EQ(probe.getFieldNameFromHandle(*table, nullptr, nullptr), "");
    EXPECT_EQ(probe.getFieldNameFromHandle(*table, entities[1], field), "CPU1");
}

// Counts destructions in order.
struct Counted : TestMetricPlugin {
    Counted(std::vector<int>& log, int id) : m_log(log), m_id(id) {}
    ~Counted() override { m_log.push_back(m_id); }
    // Held by reference and written from the destructor, so the log must outlive the plug-ins that
    // share it.
    std::vector<int>& m_log;
    int m_id;
};

TEST(PluginArrayTest, ReleasingDeletesEveryPluginInIndexOrder) {
    std::vector<int> log;
    // The array takes ownership of the plug-ins; the test keeps no pointer to them and leaves
    // their deletion to deletePluginArray.
    PluginArray* array = pwr::newPluginArray({new Counted(log, 0), new Counted(log, 1), new Counted(log, 2)});
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(array->count, 3);
    pwr::deletePluginArray(array);
    EXPECT_EQ(log, (std::vector<int>{0, 1, 2}));

    auto* bare = new PluginArray;  // a record without an array
    // The count claims two plug-ins, so a release that trusted the count alone would read through
    // an array that is not there.
    bare->count = 2;
    pwr::deletePluginArray(bare);
    pwr::deletePluginArray(nullptr);
}

TEST(CollectorPluginTest, TheCollectorOwnsItsOperationsAndDeletesThemLastToFirst) {
    struct Recorded : pwr::CONSTANTOperation {
        Recorded(std::vector<std::string>& log, const std::string& name)
            : CONSTANTOperation(name), m_log(log) {}
        // The name can still be read here because the base part of the operation is destroyed
        // after this body has run.
        ~Recorded() override { m_log.push_back(getName()); }
        std::vector<std::string>& m_log;
    };
    std::vector<std::string> log;
    {
        // The inner block ends the collector's life before the log is compared. The log is
        // declared outside it because the operations write to it while the collector is being
        // destroyed.
        pwr::test::TestCollectorPlugin collector;
        collector.offer(new Recorded(log, "first"));
        collector.offer(new Recorded(log, "second"));
        ASSERT_EQ(collector.getSupportedOperations().size(), 2u);
    }
    EXPECT_EQ(log, (std::vector<std::string>{"second", "first"}));
}

}  // namespace
