/*
 * Exercises the handler that gathers temperatures of several entities into one shared metric.
 * Plug-ins register through getInstance and give up a registration with release; in between they
 * add entities and set temperatures, and samples of one sweep are held back until a later sample
 * or the final release sends them on as one data point. The tests read the results from the
 * fixture's stream, where an element is written as entity, descriptor, value and, after the @,
 * duration. Entities have to be added before they get a temperature.
 */
#include "metrics/thermal_sample_handler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "metric_test_support.h"

class MetricPlugin;

namespace {

using pwr::EntityHandle;
using pwr::ThermalSampleHandler;
using Row = std::vector<std::string>;

// The handler only compares plug-in addresses.
const MetricPlugin* plugin(const int& identity) {
    // The result must not be dereferenced, as no plug-in object stands behind it. The argument has
    // to be an object that outlives the registration, because its address is the identity.
    return reinterpret_cast<const MetricPlugin*>(&identity);
}

// Two plug-ins, told apart by address.
const int kPlugins[2] = {0, 0};
// Both elements hold 0; being separate elements of one array is what gives them different
// addresses.
const int& kCorePlugin = kPlugins[0];
const int& kSkinPlugin = kPlugins[1];

class ThermalSampleHandlerTest : public pwr::test::MetricTest {
  protected:
    void SetUp() override {
        MetricTest::SetUp();
        core0 = EntityHandle::create("Core0", nullptr);
        core1 = EntityHandle::create("Core1", nullptr);
    }
    void TearDown() override {
        // The handler is shared by the whole process and several tests end without releasing it,
        // so it is dropped here to keep its entities and registrations out of the next test.
        ThermalSampleHandler::freeInstance();
        MetricTest::TearDown();
    }
    ThermalSampleHandler* twoCores() {
        // Takes one registration for the core plug-in, which needs one matching release. Metadata
        // that a test wants to change must be set before this call.
        ThermalSampleHandler* handler = ThermalSampleHandler::getInstance(metadata, plugin(kCorePlugin));
        EXPECT_EQ(handler->addEntity(core0), 0);
        EXPECT_EQ(handler->addEntity(core1), 0);
        return handler;
    }

    const EntityHandle* core0 = nullptr;
    const EntityHandle* core1 = nullptr;
};

TEST_F(ThermalSampleHandlerTest, SweepsShareTheirFirstTimestamp) {
    ThermalSampleHandler* handler = twoCores();
    EXPECT_EQ(handler->setTemperature(core0, 100, 40, false), 0);
    EXPECT_EQ(handler->setTemperature(core1, 105, 45, false), 0);
    // Core0 already has a value in the sweep that began at 100, so this sample opens a new one and
    // pushes the old one out. The sweep at 200 stays pending, which is why one point is expected.
    EXPECT_EQ(handler->setTemperature(core0, 200, 50, false), 0);
    ASSERT_EQ(stream.points.size(), 1u);
    EXPECT_EQ(stream.points[0].timestamp, 100u);
    // Core1 was sampled at 105 but takes the sweep's timestamp, so its duration is 100 like that
    // of Core0.
    EXPECT_EQ(stream.points[0].elements, (std::vector<std::string>{"Core0/-=40@100", "Core1/-=45@100"}));
    EXPECT_EQ(logged().find("were not set"), std::string::npos);
}

TEST_F(ThermalSampleHandlerTest, IncompleteSweepIsReported) {
    ThermalSampleHandler* handler = twoCores();
    EXPECT_EQ(handler->setTemperature(core0, 100, 40, false), 0);
    // Core0 comes round again while Core1 has no value for the sweep at 100, which closes that
    // sweep with a warning. The sample at 210 then joins the sweep of 200.
    EXPECT_EQ(handler->setTemperature(core0, 200, 41, false), 0);
    EXPECT_EQ(handler->setTemperature(core1, 210, 42, false), 0);
    EXPECT_NE(logged().find("WARNING: Temperature values were not set for all the entities at 100.\n"),
              std::string::npos);
    // The last release also sends the pending sweep, without which there would be one point.
    ASSERT_EQ(ThermalSampleHandler::release(plugin(kCorePlugin)), 0);
    ASSERT_EQ(stream.points.size(), 2u);
    EXPECT_EQ(stream.points[1].timestamp, 200u);
    // Durations run from the entity's own previous sample: 200 - 100 for Core0, but 200 for Core1,
    // which had none before.
    EXPECT_EQ(stream.points[1].elements, (std::vector<std::string>{"Core0/-=41@100", "Core1/-=42@200"}));
}

TEST_F(ThermalSampleHandlerTest, LowOverheadKeepsEveryTimestamp) {
    metadata.lowOverheadMode = 1;
    ThermalSampleHandler* handler = twoCores();
    EXPECT_EQ(handler->setTemperature(core0, 100, 40, false), 0);
    EXPECT_EQ(handler->setTemperature(core1, 105, 45, false), 0);
    EXPECT_EQ(handler->setTemperature(core0, 200, 50, false), 0);
    // The sample at 105 sends the one at 100, and the sample at 200 sends the one at 105; the last
    // is still pending. Points with one entity are normal in this mode and give no warning.
    ASSERT_EQ(stream.points.size(), 2u);
    EXPECT_EQ(stream.points[0].timestamp, 100u);
    EXPECT_EQ(stream.points[1].timestamp, 105u);
    EXPECT_EQ(logged().find("were not set"), std::string::npos);
}

// A reset gives no entity a value: each entity's own next sample counts with no duration,
// and the one after it is timed again.
TEST_F(ThermalSampleHandlerTest, ResetLeavesEachEntityItsOwnValues) {
    ThermalSampleHandler* handler = twoCores();
    EXPECT_EQ(handler->setTemperature(core0, 100, 65, false), 0);
    EXPECT_EQ(handler->setTemperature(core1, 100, 58, false), 0);
    EXPECT_EQ(handler->resetTemperatures({core0, core1}), 0);
    // One unknown entity in the list is enough for the call to return 1.
    const EntityHandle* stranger = EntityHandle::create("Skin", nullptr);
    EXPECT_EQ(handler->resetTemperatures({core0, stranger}), 1);
    EXPECT_NE(logged().find("WARNING: ThermalSampleHandler: cannot set temperature for an entity that has "
                            "not been added yet.\n"),
              std::string::npos);
    EXPECT_EQ(handler->setTemperature(core0, 300, 64, false), 0);
    EXPECT_EQ(handler->setTemperature(core1, 300, 58, false), 0);
    EXPECT_EQ(handler->setTemperature(core0, 400, 63, false), 0);
    EXPECT_EQ(handler->setTemperature(core1, 400, 58, false), 0);
    ASSERT_EQ(ThermalSampleHandler::release(plugin(kCorePlugin)), 0);
    ASSERT_EQ(stream.points.size(), 3u);
    EXPECT_EQ(stream.points[1].timestamp, 300u);
    // Core0 would show 200 here if its time still ran from the sample at 100.
    EXPECT_EQ(stream.points[1].elements, (std::vector<std::string>{"Core0/-=64@0", "Core1/-=58@0"}));
    EXPECT_EQ(stream.points[2].elements, (std::vector<std::string>{"Core0/-=63@100", "Core1/-=58@100"}));
}

TEST_F(ThermalSampleHandlerTest, RefusalsChangeNothing) {
    // Has to run before twoCores, as this warning belongs to the case where no handler exists yet.
    EXPECT_EQ(ThermalSampleHandler::release(plugin(kCorePlugin)), 1);
    EXPECT_NE(
        logged().find("WARNING: Attempt to unregister a plugin from a non-existant ThermalSampleHandler\n"),
        std::string::npos);
    ThermalSampleHandler* handler = twoCores();
    EXPECT_EQ(handler->addEntity(core0), 1);
    EXPECT_NE(logged().find("WARNING: ThermalSampleHandler: Entity Core0 already added\n"),
              std::string::npos);
    EXPECT_EQ(handler->addEntity(nullptr), 1);
    EXPECT_EQ(handler->setTemperature(nullptr, 10, 1, false), 1);
    EXPECT_NE(logged().find(
                  "WARNING: ThermalSampleHandler: Please provide a valid entity when setting temperature.\n"),
              std::string::npos);
    // Now a handler exists but this plug-in holds no registration, which gives a different warning
    // from the first release above.
    EXPECT_EQ(ThermalSampleHandler::release(plugin(kSkinPlugin)), 1);
    EXPECT_NE(logged().find("WARNING: ThermalSampleHandler: Attempt to unregister a plugin that has not been "
                            "registered or it may have already been unregistered.\n"),
              std::string::npos);
}

// The shared metric is finalised when the last registration goes, and the next
// post-processing starts with a new one.
TEST_F(ThermalSampleHandlerTest, LastReleaseFinalisesAndTheNextRunStartsAfresh) {
    ThermalSampleHandler* handler = twoCores();
    // A repeated call by the same plug-in counts as a further registration. With the one from
    // twoCores there are now three, two for the core plug-in and one for the skin plug-in.
    EXPECT_EQ(ThermalSampleHandler::getInstance(metadata, plugin(kCorePlugin)), handler);
    EXPECT_EQ(ThermalSampleHandler::getInstance(metadata, plugin(kSkinPlugin)), handler);
    handler->setTemperature(core0, 100, 40, false);
    handler->setTemperature(core1, 100, 44, false);
    EXPECT_EQ(ThermalSampleHandler::release(plugin(kCorePlugin)), 0);
    EXPECT_EQ(ThermalSampleHandler::release(plugin(kSkinPlugin)), 0);
    // Both plug-ins have released once, yet one core registration is left, so no table may exist
    // before the third release.
    EXPECT_TRUE(stream.tables.empty());
    EXPECT_EQ(ThermalSampleHandler::release(plugin(kCorePlugin)), 0);
    EXPECT_EQ(
        stream.table("Temperature Metrics Summary - Sampled: Min/Max/Avg").rows,
        (std::vector<Row>{{"Core0", "40", "40", "40.00", "40.00"}, {"Core1", "44", "44", "44.00", "44.00"}}));
    EXPECT_EQ(stream.table("Temperature Metrics Summary - Sampled: Min/Max/Avg").header[1], "Min (oC)");

    // The next post-processing: a new data model, new entities, a new container.
    pwr::UniqueId::destroy();
    stream.clear();
    const EntityHandle* skin = EntityHandle::create("Skin", nullptr);
    ThermalSampleHandler* next = ThermalSampleHandler::getInstance(metadata, plugin(kSkinPlugin));
    EXPECT_TRUE(next->getMetric()->isEmpty());
    EXPECT_EQ(next->addEntity(skin), 0);
    EXPECT_EQ(next->setTemperature(skin, 50, 30, false), 0);
    EXPECT_EQ(ThermalSampleHandler::release(plugin(kSkinPlugin)), 0);
    // The single row shows that neither the cores nor their temperatures were carried over.
    EXPECT_EQ(stream.table("Temperature Metrics Summary - Sampled: Min/Max/Avg").rows,
              (std::vector<Row>{{"Skin", "30", "30", "30.00", "30.00"}}));
}

}  // namespace
