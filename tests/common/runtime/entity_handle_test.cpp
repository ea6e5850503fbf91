/*
 * Checks the tree of CPU entities built from system metadata and the lookups from a logical CPU
 * number to its thread, core, module and package. Topology text goes through buildTopology into
 * the metadata, initTopology turns that into entities, and static EntityHandle functions then
 * answer from one map shared by the whole process. A repeated init creates nothing, resetTopology
 * builds new entities, and UniqueId::destroy drops the map. A test that wants another machine
 * therefore has to destroy, reset or read metadata first.
 */
#include "runtime/entity_handle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data_model_test_support.h"
#include "framework/system_metadata.h"
#include "runtime/serializer.h"
#include "support/test_support.h"

namespace {

using pwr::DataHandleProvider;
using pwr::EntityHandle;
using pwr::test::ScopedEnvironment;

// Supplies the sample machine but does not initialize the entities, so that each test decides when
// the map comes into being.
class EntityHandleTest : public pwr::test::DataModelTest {
  protected:
    // One package with two cores of two threads each: CPUs 0 and 1 on core 0, 2 and 3 on
    // core 1; with coresPerModule 1 each core has a module of its own.
    static pwr::SystemMetadata twoCoreMachine(uint64_t coresPerModule = 0) {
        pwr::SystemMetadata md;
        // Six numbers describe one logical CPU, the first three being CPU, package and core: the
        // group that starts 2 0 1 puts CPU 2 on core 1 of package 0.
        md.buildTopology("0 0 0 0 -1 -1 1 0 0 0 -1 -1 2 0 1 0 -1 -1 3 0 1 0 -1 -1", coresPerModule);
        return md;
    }

    // The node comes from md's own topology, so md has to be kept while the node is in use. An
    // index past the last core throws from at().
    static const pwr::TNode* coreNode(const pwr::SystemMetadata& md, size_t index) {
        std::vector<const pwr::TNode*> cores;
        md.getCPUTopology().getAllCores(cores);
        return cores.at(index);
    }
};

TEST_F(EntityHandleTest, LogicalCpusMapToTheirEntities) {
    const pwr::SystemMetadata md = twoCoreMachine();
    ASSERT_EQ(DataHandleProvider::initTopology(md), 0);
    const EntityHandle* firstCore = EntityHandle::getCPUEntityHandle(coreNode(md, 0));
    const EntityHandle* secondCore = EntityHandle::getCPUEntityHandle(coreNode(md, 1));
    ASSERT_NE(firstCore, nullptr);
    ASSERT_NE(secondCore, nullptr);
    EXPECT_EQ(EntityHandle::getCPUCoreHandle(0), firstCore);
    EXPECT_EQ(EntityHandle::getCPUCoreHandle(1), firstCore);
    EXPECT_EQ(EntityHandle::getCPUCoreHandle(2), secondCore);
    EXPECT_EQ(secondCore->getName(), "Core_1");
    EXPECT_EQ(EntityHandle::getCPUPackageHandle(3)->getName(), "Package_0");
    EXPECT_EQ(EntityHandle::getCPUThreadHandle(3)->getName(), "Thread_3");
    // The machine was built with 0 cores per module, so it has no module level to return.
    EXPECT_EQ(EntityHandle::getCPUModuleHandle(3), nullptr);
    // The path starts at CPU; the SYSTEM entity above it is left out of qualified names.
    EXPECT_EQ(EntityHandle::getCPUThreadHandle(3)->getQualifiedName(), "CPU/Package_0/Core_1/Thread_3");
}

// Each count is the number of distinct entities of its level, not of logical CPUs.
TEST_F(EntityHandleTest, CountsAreDistinctEntities) {
    struct Case {
        uint64_t coresPerModule;
        int modules;
    };
    // With two cores, 0 cores per module means no modules, 1 gives two modules and 2 gives one.
    for (const Case c : {Case{0, 0}, Case{1, 2}, Case{2, 1}}) {
        // Init does nothing when the entities already exist, so the map of the previous case has
        // to go before the next machine is loaded.
        pwr::UniqueId::destroy();
        DataHandleProvider::initTopology(twoCoreMachine(c.coresPerModule));
        EXPECT_EQ(EntityHandle::getCPUThreadCount(), 4);
        EXPECT_EQ(EntityHandle::getCPUCoreCount(), 2);
        EXPECT_EQ(EntityHandle::getCPUPackageCount(), 1);
        EXPECT_EQ(EntityHandle::getCPUModuleCount(), c.modules) << "cores per module " << c.coresPerModule;
    }
}

TEST_F(EntityHandleTest, UnknownCpuGivesNullWithoutWarning) {
    DataHandleProvider::initTopology(twoCoreMachine());
    ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
    // CPU 99 is not on the four-CPU machine. Because the map exists, this is an ordinary miss and
    // stays silent, unlike a lookup before initialization.
    EXPECT_EQ(EntityHandle::getCPUThreadHandle(99), nullptr);
    EXPECT_EQ(env.debug().text(), "");
}

TEST_F(EntityHandleTest, BeforeInitialization) {
    ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
    EXPECT_EQ(EntityHandle::getCPUCoreHandle(0), nullptr);
    // The count is -1 before initialization, which keeps it apart from the real count of 0 that a
    // machine without modules gives.
    EXPECT_EQ(EntityHandle::getCPUCoreCount(), -1);
    EXPECT_EQ(EntityHandle::getSystemHandle(), nullptr);
    EXPECT_EQ(env.debug().text(),
              "WARNING: Cannot retrieve a CPU Entity handle until it has been initialized\n"
              "WARNING: Cannot retrieve a CPU Entity count until it has been initialized\n"
              "WARNING: Cannot retrieve a CPU Entity handle until it has been initialized\n");
    // A device entity of a plug-in can be named before the CPU entities exist.
    const EntityHandle* root = EntityHandle::create("Root", nullptr);
    // A parent with an ordinary name does appear in the path, even when it has no parent itself.
    EXPECT_EQ(EntityHandle::create("Dev", root)->getQualifiedName(), "Root/Dev");
}

TEST_F(EntityHandleTest, SystemAndCpuEntities) {
    ScopedEnvironment env;
    DataHandleProvider::initTopology(twoCoreMachine());
    const EntityHandle* system = EntityHandle::getSystemHandle();
    ASSERT_NE(system, nullptr);
    EXPECT_EQ(system->getName(), "SYSTEM");
    EXPECT_EQ(system->getParent(), nullptr);
    EXPECT_EQ(system->getQualifiedName(), "SYSTEM");
    // A null node stands for the root of the CPU entities.
    const EntityHandle* cpu = EntityHandle::getCPUEntityHandle(nullptr);
    ASSERT_NE(cpu, nullptr);
    EXPECT_EQ(cpu->getName(), "CPU");
    EXPECT_EQ(cpu->getParent(), system);
    EXPECT_EQ(cpu->getQualifiedName(), "CPU");
    EXPECT_EQ(EntityHandle::create("GPU", system)->getQualifiedName(), "GPU");
    const EntityHandle* nameless = EntityHandle::create("", system);
    // A nameless parent adds neither a name nor a slash to the path.
    EXPECT_EQ(EntityHandle::create("Tile_0", nameless)->getQualifiedName(), "Tile_0");
    EXPECT_EQ(env.env().getTopologyManager(), pwr::getCPUEntityMap());
}

TEST_F(EntityHandleTest, InitTwiceCreatesNothingResetCreatesAnew) {
    const pwr::SystemMetadata md = twoCoreMachine();
    DataHandleProvider::initTopology(md);
    const EntityHandle* system = EntityHandle::getSystemHandle();
    // The probe's id shows where the id counter stands. Had the second init made even one entity,
    // the next probe would be more than one higher.
    const uint64_t next = EntityHandle::create("probe", nullptr)->getId();
    DataHandleProvider::initTopology(md);
    EXPECT_EQ(EntityHandle::create("probe", nullptr)->getId(), next + 1) << "no entity created";
    EXPECT_EQ(EntityHandle::getSystemHandle(), system);

    DataHandleProvider::resetTopology(md);
    const EntityHandle* second = EntityHandle::getSystemHandle();
    EXPECT_NE(second, system);
    DataHandleProvider::resetTopology(md);
    const EntityHandle* third = EntityHandle::getSystemHandle();
    EXPECT_NE(third, second);
    // Three steps up from a core: package, CPU, then SYSTEM. There is no module in between on this
    // machine.
    EXPECT_EQ(EntityHandle::getCPUCoreHandle(2)->getParent()->getParent()->getParent(), third);
    EXPECT_EQ(system->getName(), "SYSTEM") << "earlier entities stay valid";
}

// Reading stored system metadata rebuilds the CPU entities for the run being read.
TEST_F(EntityHandleTest, ReadingSystemMetadataRebuildsTheEntities) {
    ScopedEnvironment env;
    // This machine has one package, so the count of 2 further down can only come from the metadata
    // that was read.
    DataHandleProvider::initTopology(twoCoreMachine());
    pwr::SystemMetadata stored;
    stored.buildTopology("0 0 0 0 -1 -1 1 1 0 0 -1 -1", 0);
    pwr::Serializer w;
    ASSERT_EQ(stored.serialize(w), 0);
    pwr::Serializer r(w.get_buffer());
    // The test wants the rebuilt entities and not the returned object, which is deleted at once.
    // The entities do not depend on it.
    delete pwr::Metadata::deserialize(r, 0x07E90100);
    EXPECT_EQ(EntityHandle::getCPUPackageCount(), 2);
    EXPECT_EQ(EntityHandle::getCPUThreadHandle(1)->getQualifiedName(), "CPU/Package_1/Core_0/Thread_1");
}

// A second run in the same process starts without the entities of the first.
TEST_F(EntityHandleTest, DestroyForgetsTheMap) {
    ScopedEnvironment env;
    DataHandleProvider::initTopology(twoCoreMachine());
    // Clears the global map and the environment's pointer to it together, so neither is left
    // pointing at destroyed entities.
    pwr::UniqueId::destroy();
    EXPECT_EQ(pwr::getCPUEntityMap(), nullptr);
    EXPECT_EQ(env.env().getTopologyManager(), nullptr);
    pwr::SystemMetadata single;
    single.buildTopology("0 0 0 0 -1 -1", 0);
    DataHandleProvider::initTopology(single);
    // A count of 4 here would mean that the first machine's map had survived.
    EXPECT_EQ(EntityHandle::getCPUThreadCount(), 1);
}

}  // namespace
