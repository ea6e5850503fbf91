// The OS topology plug-in: the topology record sent to the collection driver, the topology
// text built from it, and whole builds on machine models through the simulated driver.
#include "plugins/core/results/window_topology_plugin.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "framework/system_metadata.h"
#include "os/device_io.h"
#include "os/error.h"
#include "os/scoped_machine_model.h"
#include "os/service_test_support.h"
#include "support/test_support.h"

namespace {

using Impl = WindowTopologyPlugin::Impl;
using pwr::os::ProcessorRelationRecord;

// Only the group masks are set, each written as {mask, group}: {0x3, 1} means processors 0 and 1
// of group 1.
ProcessorRelationRecord relation(std::vector<pwr::os::GroupAffinity> masks) {
    ProcessorRelationRecord record;
    record.groupMasks = std::move(masks);
    return record;
}

// CPU index i is processor i of group 0.
ProcessorIndexMap identityMap(uint32_t count) {
    std::vector<pwr::os::ProcessorNumber> numbers(count);
    for (uint32_t i = 0; i < count; ++i) {
        // Only the number is set; the group keeps its zero from the vector's value initialization.
        numbers[i].number = static_cast<uint8_t>(i);
    }
    ProcessorIndexMap map;
    // The second argument is the byte size of the driver's answer, 4 bytes per processor number.
    // EXPECT is used because ASSERT cannot return from a function that has a result.
    EXPECT_TRUE(Impl::mapProcessorNumbers(numbers, count * 4, map));
    return map;
}

// One package with two cores of two threads each: CPU indexes 0 and 1 on core 0, 2 and 3
// on core 1.
pv_cpu_topology twoCoresFourThreads() {
    pv_cpu_topology topology;
    // The entries are sized first, one per CPU index, because the assign steps fill existing
    // entries.
    topology.entries.resize(4);
    const ProcessorIndexMap map = identityMap(4);
    // The masks 0x3 and 0xC select processors 0 and 1, then 2 and 3. A core's number is its
    // position in this list. The flags come last because they mark the first CPU of a core or
    // package, which must be known by then.
    EXPECT_TRUE(Impl::assignCores({relation({{0x3, 0}}), relation({{0xC, 0}})}, map, topology));
    EXPECT_TRUE(Impl::assignPackages({relation({{0xF, 0}})}, map, topology));
    Impl::setFlags(topology);
    return topology;
}

TEST(WindowTopologyPluginTest, TheRecordOfTwoCoresWithTwoThreadsEach) {
    const pv_cpu_topology topology = twoCoresFourThreads();
    std::vector<uint32_t> flags;
    for (const pv_cpu_topology_entry& entry : topology.entries) {
        flags.push_back(entry.flags);
    }
    // Bit 0 marks the first CPU of a core, so CPU 2 has 1 and the second threads have 0. CPU 0
    // comes first everywhere and has all four bits.
    EXPECT_EQ(flags, (std::vector<uint32_t>{0xF, 0, 1, 0}));
    const std::vector<uint8_t> bytes = topology.toBytes();
    // The record is a 28-byte header followed by 20 bytes for each CPU, here 108 bytes.
    ASSERT_EQ(bytes.size(), 28u + 20u * 4);
    const uint8_t head[16] = {1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 4, 0, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 16), std::vector<uint8_t>(head, head + 16));
    // Entry 2: core 1, package 0, first of its core.
    const uint8_t entry2[20] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
    // Entry 2 starts at 28 + 2 * 20 = 68. Its last word, at offset 16, is the native model id,
    // still zero before a driver has answered.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 68, bytes.begin() + 88),
              std::vector<uint8_t>(entry2, entry2 + 20));
    // Each CPU gives six fields: CPU index, package, core, native model id and two that are -1
    // here. The id is -1 as well when there is none. The trailing space is part of the text.
    EXPECT_EQ(Impl::topologyText(topology, false),
              "0 0 0 -1 -1 -1 1 0 0 -1 -1 -1 2 0 1 -1 -1 -1 3 0 1 -1 -1 -1 ");
}

// The driver's native model ids count only on a hybrid platform, per core, the first
// non-zero one of the core's processors.
TEST(WindowTopologyPluginTest, NativeModelIdsComeFromTheDriverOnHybridPlatforms) {
    struct Case {
        std::vector<uint32_t> driverWords;
        bool hybrid;
        const char* text;
        const char* warning;
    };
    // In the last case CPU 0 reports zero, so core 0 takes 0x20000001 (536870913) from CPU 1
    // without a warning. Core 1 has two different non-zero ids: it keeps 0x40000001 (1073741825)
    // from CPU 2 and the difference is warned about.
    const Case cases[] = {
        {{0x40000001, 0x40000001, 0x40000001, 0x40000001},
         true,
         "0 0 0 1073741825 -1 -1 1 0 0 1073741825 -1 -1 2 0 1 1073741825 -1 -1 3 0 1 1073741825 -1 -1 ",
         ""},
        {{0, 0, 0, 0}, true, "0 0 0 -1 -1 -1 1 0 0 -1 -1 -1 2 0 1 -1 -1 -1 3 0 1 -1 -1 -1 ", ""},
        {{0x40000001, 0x40000001, 0x40000001, 0x40000001},
         false,
         "0 0 0 -1 -1 -1 1 0 0 -1 -1 -1 2 0 1 -1 -1 -1 3 0 1 -1 -1 -1 ",
         ""},
        {{0, 0x20000001, 0x40000001, 0x20000001},
         true,
         "0 0 0 536870913 -1 -1 1 0 0 536870913 -1 -1 2 0 1 1073741825 -1 -1 3 0 1 1073741825 -1 -1 ",
         "WARNING: CPU Native Model info for Core1 is inconsistent. (0x40000001 != 0x20000001)"},
    };
    for (const Case& c : cases) {
        // A new environment for each case keeps a warning of one case out of the text compared in
        // the next.
        pwr::test::ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
        pv_cpu_topology topology = twoCoresFourThreads();
        std::vector<uint8_t> answer = topology.toBytes();
        for (std::size_t i = 0; i < c.driverWords.size(); ++i) {
            // The answer is the sent record with only the id word of each entry replaced; for CPU
            // 1 that word is at 28 + 20 + 16 = 64.
            std::memcpy(answer.data() + 28 + 20 * i + 16, &c.driverWords[i], 4);
        }
        topology.readNativeModelIds(answer);
        // The ids are read the same way on every platform; the hybrid argument decides here
        // whether they reach the text. That is why the third case gives -1 for the same words as
        // the first.
        EXPECT_EQ(Impl::topologyText(topology, c.hybrid), c.text);
        EXPECT_EQ(env.debug().text(), c.warning);
    }
}

// Processors of a second group map through the driver's (group, number) pairs, and the
// package the operating system lists first is package 0.
TEST(WindowTopologyPluginTest, TwoPackagesInTwoGroups) {
    // The position in this list is the CPU index: CPUs 0 and 1 are in group 0, CPUs 2 and 3 in
    // group 1.
    const std::vector<pwr::os::ProcessorNumber> numbers = {{0, 0, 0}, {0, 1, 0}, {1, 0, 0}, {1, 1, 0}};
    ProcessorIndexMap map;
    ASSERT_TRUE(Impl::mapProcessorNumbers(numbers, 16, map));
    pv_cpu_topology topology;
    topology.entries.resize(4);
    // Group 1 is listed first, so CPUs 2 and 3 get core 0 and package 0 although their indexes are
    // higher.
    ASSERT_TRUE(Impl::assignCores({relation({{0x3, 1}}), relation({{0x3, 0}})}, map, topology));
    ASSERT_TRUE(Impl::assignPackages({relation({{0x3, 1}}), relation({{0x3, 0}})}, map, topology));
    Impl::setFlags(topology);
    EXPECT_EQ(topology.numPackages, 2u);
    EXPECT_EQ(topology.numCores, 2u);
    EXPECT_EQ(Impl::topologyText(topology, false),
              "0 1 1 -1 -1 -1 1 1 1 -1 -1 -1 2 0 0 -1 -1 -1 3 0 0 -1 -1 -1 ");
    EXPECT_EQ(topology.entries[0].flags, 0xFu);
    // 0x5 is bit 0, first of its core, with bit 2, first of its package. CPU 0 alone also has the
    // other two bits, even though it is in package 1.
    EXPECT_EQ(topology.entries[2].flags, 0x5u);
}

// The processor numbers must be one per processor, and every processor of the operating
// system's enumeration must be one of them and belong to a core and a package.
TEST(WindowTopologyPluginTest, ProcessorsTheDriverOmitsFailTheBuild) {
    pwr::test::ScopedEnvironment env;
    ProcessorIndexMap map;
    // Four numbers need 16 bytes; 12 bytes hold only three of them.
    EXPECT_FALSE(Impl::mapProcessorNumbers(std::vector<pwr::os::ProcessorNumber>(4), 12, map));
    EXPECT_EQ(env.errors().text(), "0FATAL: IOCTL_PROCESSOR_GROUP_TOPOLOGY failed.\n");

    struct Case {
        std::vector<ProcessorRelationRecord> cores;
        const char* error;
    };
    // 0x1C selects processors 2, 3 and 4, and the identity map ends at 3. In the second case 0x4
    // selects processor 2 alone, which leaves CPU 3 without a core.
    const Case cases[] = {
        {{relation({{0x3, 0}}), relation({{0x1C, 0}})},
         "ERROR: processor 4 of group 0 is not among the driver's processor numbers\n"},
        {{relation({{0x3, 0}}), relation({{0x4, 0}})},
         "ERROR: CPU index 3 belongs to no core of the operating system\n"},
    };
    for (const Case& c : cases) {
        // The environment is shared by the cases and already holds the message of the size check
        // above.
        env.errors().clear();
        pv_cpu_topology topology;
        topology.entries.resize(4);
        EXPECT_FALSE(Impl::assignCores(c.cores, identityMap(4), topology));
        EXPECT_EQ(env.errors().text(), c.error);
    }
}

// A build on a machine model through the simulated collection driver.
class TopologyBuildTest : public ::testing::Test {
  protected:
    // The state directory variable is initialized from m_dir, so m_dir must stay declared before
    // m_state.
    TopologyBuildTest() : m_dir(pwr::test::makeTempDir("topology")), m_state("PAVRIT_STATE_DIR", m_dir) {}
    ~TopologyBuildTest() override { stopDriver(); }

    // Makes the machine active and opens its collection driver.
    void useMachine(const std::string& path) {
        // Undoes the previous machine, so a test can call this once per case. A failed ASSERT
        // below leaves only this method, not the test that called it.
        stopDriver();
        m_machine.emplace(path);
        ASSERT_TRUE(m_machine->loaded()) << pwr::os::machineModelError();
        ASSERT_TRUE(pwr::test::installService("pavritdrv", pwr::os::ServiceStartType::Demand,
                                              pwr::test::driverFile("pavritdrv")));
        m_device = pwr::os::openDevice("\\\\.\\pavritdrv");
        ASSERT_NE(m_device, pwr::os::kInvalidDeviceHandle);
        // buildTopology has no handle parameter; the plug-in reaches the driver through the
        // environment.
        m_env.env().setPavritDrvHandle(m_device);
    }
    // The demo machine with a change.
    std::string demoVariant(const std::function<void(nlohmann::json&)>& change) {
        nlohmann::json model;
        std::ifstream(pwr::test::demoMachine()) >> model;
        change(model);
        // The counter gives each variant its own file, so a new one does not overwrite the model
        // of a machine still in use.
        const std::string path = m_dir + "/machine" + std::to_string(++m_variants) + ".json";
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before its path is returned.
        std::ofstream(path) << model.dump();
        return path;
    }
    // Takes down in the reverse order of useMachine: handle, service, machine. It also runs before
    // the first machine and again in the destructor, so it must work when nothing is open;
    // resetting the handle prevents a second close.
    void stopDriver() {
        if (m_device != pwr::os::kInvalidDeviceHandle) {
            pwr::os::closeDevice(m_device);
            m_device = pwr::os::kInvalidDeviceHandle;
        }
        pwr::test::removeService("pavritdrv");
        m_machine.reset();
    }

    pwr::test::ScopedEnvironment m_env;
    std::string m_dir;
    pwr::test::ScopedEnvVar m_state;
    int m_variants = 0;
    std::optional<pwr::test::ScopedMachineModel> m_machine;
    pwr::os::DeviceHandle m_device = pwr::os::kInvalidDeviceHandle;
    WindowTopologyPlugin m_plugin;
};

TEST_F(TopologyBuildTest, MachineModelsGiveTheirTopology) {
    struct Case {
        std::string machine;
        uint64_t coresPerModule;
        uint64_t packages, modules, cores, threads;
        std::vector<int> coreValues;  // of the cores in order
        std::map<uint16_t, uint16_t> feedback;
    };
    // With 0 cores per module no modules are built; with 2 the demo machine's four cores make two.
    // On the hybrid machine CPUs 0 and 1 share feedback value 0 and CPUs 2 and 3 share 1, while
    // CPUs 4 to 7 have one each.
    const Case cases[] = {
        {pwr::test::demoMachine(), 0, 1, 0, 4, 8, {-1, -1, -1, -1}, {}},
        {pwr::test::demoMachine(), 2, 1, 2, 4, 8, {-1, -1, -1, -1}, {}},
        {pwr::test::fixtureMachine("hybrid.json"),
         0,
         1,
         0,
         6,
         8,
         {0x40000001, 0x40000001, 0x20000001, 0x20000001, 0x20000001, 0x20000001},
         {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 2}, {5, 3}, {6, 4}, {7, 5}}},
    };
    for (const Case& c : cases) {
        useMachine(c.machine);
        pwr::SystemMetadata metadata;
        ASSERT_EQ(m_plugin.buildTopology(metadata, c.coresPerModule), 0) << m_env.errors().text();
        const pwr::TopTree& tree = metadata.getCPUTopology();
        EXPECT_EQ(tree.getNumPackages(), c.packages) << c.machine;
        EXPECT_EQ(tree.getNumModules(), c.modules) << c.machine;
        EXPECT_EQ(tree.getNumCores(), c.cores) << c.machine;
        EXPECT_EQ(tree.getNumThreads(), c.threads) << c.machine;
        std::vector<const pwr::TNode*> cores;
        tree.getAllCores(cores);
        std::vector<int> values;
        for (const pwr::TNode* core : cores) {
            // The tree hands out cores as base nodes, and the model value is in the derived type.
            // The cast holds because getAllCores returns only cores.
            values.push_back(static_cast<const pwr::TNodeCore*>(core)->getCoreModelIDAndType());
        }
        EXPECT_EQ(values, c.coreValues) << c.machine;
        EXPECT_EQ(tree.getHGSMapping(), c.feedback) << c.machine;
        EXPECT_EQ(m_env.errors().text(), "");
    }
}

// The simulated driver takes only the sizes of the machine's processor count.
TEST_F(TopologyBuildTest, TheDriverRefusesOtherSizes) {
    useMachine(pwr::test::demoMachine());
    struct Case {
        uint32_t code;
        uint32_t inSize;
        uint32_t outSize;
        bool accepted;
    };
    // The demo machine has 8 processors: 8 * 4 = 32 bytes of processor numbers and 28 + 8 * 20 =
    // 188 bytes of record. The refused sizes are one processor off: 28 and 36 for 7 and 9 numbers,
    // 168 for 7 entries.
    const Case cases[] = {
        {IOCTL_PROCESSOR_GROUP_TOPOLOGY, 0, 32, true},  {IOCTL_PROCESSOR_GROUP_TOPOLOGY, 0, 28, false},
        {IOCTL_PROCESSOR_GROUP_TOPOLOGY, 0, 36, false}, {IOCTL_CPU_TOPOLOGY, 188, 188, true},
        {IOCTL_CPU_TOPOLOGY, 188, 168, false},          {IOCTL_CPU_TOPOLOGY, 168, 188, false},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> input(c.inSize);
        std::vector<uint8_t> output(c.outSize);
        // Starts at a value no case expects, so the check below shows that a refused call sets the
        // count to 0 and does not just leave it alone.
        uint32_t returned = 99;
        EXPECT_EQ(pwr::os::deviceIoControl(m_device, c.code, input.data(), c.inSize, output.data(), c.outSize,
                                           &returned),
                  c.accepted)
            << std::hex << c.code << std::dec << " " << c.inSize << " " << c.outSize;
        EXPECT_EQ(returned, c.accepted ? c.outSize : 0u);
        if (!c.accepted) {
            EXPECT_EQ(pwr::os::getLastError(), 87u);
        }
    }
}

// A refused request fails the build and leaves the topology as it was.
TEST_F(TopologyBuildTest, ARefusedRequestLeavesTheTopologyUntouched) {
    struct Case {
        const char* refused;
        const char* errors;
        const char* warnings;
    };
    // Refusing the first request ends the build before the record is sent, so there is no warning.
    // Refusing the second lets the processor numbers through and fails at the record, which adds
    // the warning.
    const Case cases[] = {
        {"0x9C402418",
         "0FATAL: IOCTL_PROCESSOR_GROUP_TOPOLOGY failed.\nFATAL: ERROR retrieving CPU Topology\n", ""},
        {"0x9C40241C", "FATAL: ERROR retrieving CPU Topology\n", "WARNING: Error sending topology info\n"},
    };
    for (const Case& c : cases) {
        useMachine(demoVariant(
            [&](nlohmann::json& model) { model["drivers"]["pavritdrv"]["refuse"] = {c.refused}; }));
        // The expected warnings appear only at this verbosity. The texts are cleared after the
        // machine is set up, so only the output of the build is compared.
        m_env.env().setVerbosity(PW_LOG_LEVEL_WARNING);
        m_env.errors().clear();
        m_env.debug().clear();
        pwr::SystemMetadata metadata;
        // A topology of one thread is put in place first. The demo machine has 8, so the count
        // below would show a failed build that had replaced it.
        metadata.buildTopology("0 0 0 0 -1 -1 ", 0);
        EXPECT_EQ(m_plugin.buildTopology(metadata, 0), 1);
        EXPECT_EQ(metadata.getCPUTopology().getNumThreads(), 1u);
        EXPECT_EQ(m_env.errors().text(), c.errors);
        EXPECT_EQ(m_env.debug().text(), c.warnings);
    }
}

}  // namespace
