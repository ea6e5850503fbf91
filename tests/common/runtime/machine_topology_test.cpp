// Reads a machine model's processor topology the way the topology code does: the
// processor count, one worker pinned to each processor asking CPUID for its own view
// (x2APIC id and levels, core type, feedback row), and the operating system's cores and
// packages.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

#include "os/cpuid.h"
#include "os/scoped_machine_model.h"
#include "os/system.h"
#include "runtime/pv_thread.h"

namespace {

// Each worker fills one slot, and the test thread reads the slots only after joining the workers,
// so no lock guards them. The defaults show up in a failed check if a field was never written.
struct ProcessorView {
    uint32_t x2apicId = 0xFFFFFFFF;
    uint32_t smtShift = 0;
    uint32_t packageShift = 0;
    uint32_t nativeModelAndCoreType = 0xFFFFFFFF;
    int hfiIndex = -1;
};

// Runs on a worker pinned to one processor, because CPUID answers for the processor that executes
// it. The topology leaf and the hybrid flag are chosen by the test beforehand, so the worker asks
// for leaf 0x1A only where it applies.
class CpuidActor : public pwr::PVThreadActor {
  public:
    CpuidActor(std::vector<ProcessorView>& views, uint32_t topologyLeaf, bool hybrid)
        : m_views(views), m_leaf(topologyLeaf), m_hybrid(hybrid) {}

    int action(int command, uint32_t, const uint8_t*, int* result) override {
        // The command number doubles as the processor index. It is not checked here, so it must
        // stay below the size of the vector.
        ProcessorView& view = m_views[static_cast<std::size_t>(command)];
        view.x2apicId = pwr::os::cpuid(m_leaf, 0).edx;
        // Levels come from the innermost outwards and a level of type 0 ends the list.
        // packageShift is overwritten at each level, so the outermost shift remains: shifts of 1
        // and then 4 leave smtShift 1 and packageShift 4.
        for (uint32_t sub = 0; sub < 8; ++sub) {
            const auto level = pwr::os::cpuid(m_leaf, sub);
            const uint32_t type = (level.ecx >> 8) & 0xFF;
            if (type == 0) {
                break;
            }
            if (type == 1) {
                view.smtShift = level.eax & 0x1F;
            }
            view.packageShift = level.eax & 0x1F;
        }
        if (m_hybrid) {
            view.nativeModelAndCoreType = pwr::os::cpuid(0x1A, 0).eax;
        }
        const auto power = pwr::os::cpuid(6, 0);
        // Bit 19 of EAX tells whether the processor has a feedback table. Only then do the upper
        // 16 bits of EDX hold its row, so EDX 0x00030000 gives row 3; otherwise -1 stands for no
        // row.
        view.hfiIndex = (power.eax & (1u << 19)) != 0 ? static_cast<int>(power.edx >> 16) : -1;
        *result = 0;
        return 1;  // one command per worker
    }

  private:
    std::vector<ProcessorView>& m_views;
    uint32_t m_leaf;
    bool m_hybrid;
};

// An empty coreTypes marks a machine that is not hybrid. Core ids may have gaps, as in 0, 4, 8, 9,
// 10, 11, so the number of cores is given separately.
struct Expected {
    std::string machine;
    uint32_t processors;
    uint32_t cores;
    std::vector<uint32_t> coreOf;  // core id of each processor
    std::vector<uint32_t> coreTypes;
    std::vector<int> hfiRows;
};

TEST(MachineTopologyTest, ModelTopologyThroughTheTopologyCalls) {
    const Expected cases[] = {
        {pwr::test::demoMachine(), 8, 4, {0, 0, 1, 1, 2, 2, 3, 3}, {}, {-1, -1, -1, -1, -1, -1, -1, -1}},
        {pwr::test::fixtureMachine("hybrid.json"),
         8,
         6,
         {0, 0, 4, 4, 8, 9, 10, 11},
         {0x40, 0x40, 0x40, 0x40, 0x20, 0x20, 0x20, 0x20},
         {0, 0, 1, 1, 2, 3, 4, 5}},
    };
    for (const auto& expected : cases) {
        pwr::test::ScopedMachineModel machine(expected.machine);
        ASSERT_TRUE(machine.loaded()) << pwr::os::machineModelError();
        const uint32_t count = pwr::os::activeProcessorCount();
        ASSERT_EQ(count, expected.processors);
        const uint32_t maxLeaf = pwr::os::cpuid(0).eax;
        // Leaf 0x1F can describe more levels than 0xB and is preferred when the highest supported
        // leaf reaches it.
        const uint32_t leaf = maxLeaf >= 0x1F ? 0x1F : 0xB;
        const bool hybrid = (pwr::os::cpuid(7, 0).edx & (1u << 15)) != 0;
        EXPECT_EQ(hybrid, !expected.coreTypes.empty());

        std::vector<ProcessorView> views(count);
        CpuidActor actor(views, leaf, hybrid);
        std::vector<pwr::os::ProcessorNumber> numbers(count);
        // The workers run one after another, each joined before the next starts. A group holds 64
        // processors, so index 70 would become group 1, number 6.
        for (uint32_t i = 0; i < count; ++i) {
            numbers[i] =
                pwr::os::ProcessorNumber{static_cast<uint16_t>(i / 64), static_cast<uint8_t>(i % 64), 0};
            pwr::PVThread worker(actor, &numbers[i], nullptr);
            ASSERT_EQ(worker.init(), 0);
            ASSERT_EQ(worker.start(), 0);
            // No answer is requested. The join is enough, since the actor's return value of 1 ends
            // the worker after this command.
            ASSERT_EQ(worker.signal(static_cast<int>(i), false, false), 0);
            ASSERT_EQ(worker.join(), 0);
        }

        std::set<uint32_t> packages;
        std::map<uint32_t, std::set<uint32_t>> threadsOfCore;
        for (uint32_t i = 0; i < count; ++i) {
            const ProcessorView& view = views[i];
            // Dropping the thread bits and masking off the package bits leaves the core id within
            // its package. With id 9, smtShift 1 and packageShift 4 this is (9 >> 1) & 7 = 4.
            const uint32_t core =
                (view.x2apicId >> view.smtShift) & ((1u << (view.packageShift - view.smtShift)) - 1);
            EXPECT_EQ(core, expected.coreOf[i]) << expected.machine << " processor " << i;
            packages.insert(view.x2apicId >> view.packageShift);
            threadsOfCore[core].insert(i);
            if (hybrid) {
                // The top byte of leaf 0x1A's EAX is the core type and the lower 24 bits are the
                // native model id.
                EXPECT_EQ(view.nativeModelAndCoreType >> 24, expected.coreTypes[i]) << i;
                EXPECT_EQ(view.nativeModelAndCoreType & 0xFFFFFF, 1u) << i;
            }
            EXPECT_EQ(view.hfiIndex, expected.hfiRows[i]) << expected.machine << " processor " << i;
        }
        EXPECT_EQ(packages.size(), 1u);
        EXPECT_EQ(threadsOfCore.size(), expected.cores);

        // The operating system's view agrees: the same processors share a core.
        std::vector<pwr::os::ProcessorRelationRecord> cores;
        ASSERT_TRUE(pwr::os::getProcessorRelations(pwr::os::ProcessorRelation::Core, cores));
        ASSERT_EQ(cores.size(), expected.cores);
        for (const auto& record : cores) {
            std::set<uint32_t> members;
            for (uint32_t bit = 0; bit < 64; ++bit) {
                // A bit position equals a processor index only within group 0, which is enough for
                // these machines of 8 processors.
                if ((record.groupMasks.at(0).mask >> bit & 1) != 0) {
                    members.insert(bit);
                }
            }
            // Any member would lead to the same core, so the lowest one looks up the expected id.
            // The mask must therefore have at least one bit set.
            EXPECT_EQ(members, threadsOfCore[expected.coreOf[*members.begin()]]);
        }
    }
}

}  // namespace
