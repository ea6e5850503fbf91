// The processors' own view of the topology, read by one pinned worker per processor of a
// machine model.
#include "plugins/core/results/cpuid_topology.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "os/scoped_machine_model.h"
#include "os/system.h"
#include "support/test_support.h"

namespace {

// A one-package machine with leaf 0x1F, the levels and processors given, and the feedback
// interface announced in leaf 6.
std::string writeMachine(const std::string& dir, const nlohmann::json& levels,
                         const nlohmann::json& processors) {
    // maxLeaf has to reach 0x1f: a model that stops lower, like the demo machine at 0x1B, makes
    // getCpuidTopology return -1. Each shift in the levels counts from bit 0 of the APIC id, not
    // from the level below.
    const nlohmann::json model = {
        {"format", 1},
        {"cpu",
         {{"vendor", "PavritSimCPU"},
          {"maxLeaf", "0x1f"},
          {"family", 6},
          {"model", "0x8c"},
          {"stepping", 1},
          {"leaves", {{"0x6", {"0x80000", "0x0", "0x0", "0x0"}}}},
          {"topologyLevels", levels},
          {"processors", processors}}},
        {"tsc", {{"frequencyHz", 1000000000}}},
    };
    // The counter gives each call its own file, cpuid1.json and then cpuid2.json, because the case
    // table writes its models into one directory before the first is loaded.
    static int count = 0;
    const std::string path = dir + "/cpuid" + std::to_string(++count) + ".json";
    // The temporary stream closes at the end of this statement, so the model is flushed before the
    // path is returned.
    std::ofstream(path) << model.dump();
    return path;
}

// Processor numbers in groups of 64: index 70 would become group 1, number 6.
std::vector<pwr::os::ProcessorNumber> numbersOf(uint32_t count) {
    std::vector<pwr::os::ProcessorNumber> numbers(count);
    for (uint32_t i = 0; i < count; ++i) {
        numbers[i] = {static_cast<uint16_t>(i / 64), static_cast<uint8_t>(i % 64), 0};
    }
    return numbers;
}

TEST(CPUIDTopologyTest, EachProcessorReportsItsPlace) {
    const std::string dir = pwr::test::makeTempDir("cpuid-topology");
    struct Case {
        const char* what;
        std::string machine;
        const char* topology;
        const char* feedback;
    };
    // The topology text has six values per processor, the feedback text pairs of index and
    // hfiIndex; every value is followed by a space. APIC ids 2 and 3 differ only in bit 0, below
    // the smt shift of 1, so both threads report core 1. 0x142 splits into package 1 (above bit
    // 8), die 1 (bits 6-7), core 1 (bits 1-5) and thread 0.
    const Case cases[] = {
        {"two threads of one core",
         writeMachine(dir, {{{"type", "smt"}, {"shift", 1}}, {{"type", "core"}, {"shift", 4}}},
                      {{{"package", 0}, {"core", 1}, {"apicId", 2}, {"hfiIndex", 0}},
                       {{"package", 0}, {"core", 1}, {"apicId", 3}, {"hfiIndex", 1}}}),
         "0 0 1 -1 0 -1 1 0 1 -1 0 -1 ", "0 0 1 1 "},
        {"a die level without module and tile",
         writeMachine(dir,
                      {{{"type", "smt"}, {"shift", 1}},
                       {{"type", "core"}, {"shift", 6}},
                       {{"type", "die"}, {"shift", 8}}},
                      {{{"package", 1}, {"die", 1}, {"core", 1}, {"apicId", "0x142"}, {"hfiIndex", 3}}}),
         "0 1 1 -1 1 0 ", "0 3 "},
        {"hybrid", pwr::test::fixtureMachine("hybrid.json"),
         "0 0 0 1073741825 0 -1 1 0 0 1073741825 0 -1 2 0 4 1073741825 0 -1 3 0 4 1073741825 0 -1 "
         "4 0 8 536870913 0 -1 5 0 9 536870913 0 -1 6 0 10 536870913 0 -1 7 0 11 536870913 0 -1 ",
         "0 0 1 0 2 1 3 1 4 2 5 3 6 4 7 5 "},
    };
    for (const Case& c : cases) {
        pwr::test::ScopedMachineModel machine(c.machine);
        ASSERT_TRUE(machine.loaded()) << pwr::os::machineModelError();
        CPUIDTopology topology;
        // Both texts start non-empty to show that the call replaces them rather than appending.
        std::string text = "old";
        std::string feedback = "old";
        // The model has to be loaded by now, as the processor count is meant to be the model's.
        EXPECT_EQ(topology.getCpuidTopology(numbersOf(pwr::os::activeProcessorCount()), text, feedback), 0)
            << c.what;
        EXPECT_EQ(text, c.topology) << c.what;
        EXPECT_EQ(feedback, c.feedback) << c.what;
    }
}

// Without leaf 0x1F (the demo machine stops at 0x1B), or with fewer processor numbers than
// processors, nothing is read.
TEST(CPUIDTopologyTest, NothingIsReadWithoutTheTopologyLeafOrTheProcessorNumbers) {
    pwr::test::ScopedEnvironment env;
    struct Case {
        std::string machine;
        uint32_t numbers;
    };
    // hybrid.json has eight processors and is read in full above, so seven numbers, one too few,
    // are what stops it here.
    const Case cases[] = {{pwr::test::demoMachine(), 8}, {pwr::test::fixtureMachine("hybrid.json"), 7}};
    for (const Case& c : cases) {
        pwr::test::ScopedMachineModel machine(c.machine);
        ASSERT_TRUE(machine.loaded());
        CPUIDTopology topology;
        std::string text = "old";
        std::string feedback = "old";
        EXPECT_EQ(topology.getCpuidTopology(numbersOf(c.numbers), text, feedback), -1) << c.machine;
        // A failed call clears both texts; the old contents do not survive.
        EXPECT_EQ(text, "");
        EXPECT_EQ(feedback, "");
    }
}

// One processor without a feedback row empties the whole mapping; a processor without a
// valid level has no ids but its index, die 0 and package 0.
TEST(CPUIDTopologyTest, TextsOfIncompleteRecords) {
    CpuidTopologyRecord first;
    first.index = 0;
    first.x2apicId = 0;
    first.hfiIndex = 2;
    // Only the index is set, so the other fields keep their defaults.
    CpuidTopologyRecord second;
    second.index = 1;
    EXPECT_EQ(CPUIDTopology::feedbackTextOf({first}), "0 2 ");
    EXPECT_EQ(CPUIDTopology::feedbackTextOf({first, second}), "");
    // The zeros in the second and fifth places are the package and die defaults; the unknown ids
    // print as -1.
    EXPECT_EQ(CPUIDTopology::topologyTextOf({second}), "1 0 -1 -1 0 -1 ");
}

}  // namespace
