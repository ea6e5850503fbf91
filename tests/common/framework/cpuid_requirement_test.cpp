/*
 * Checks that a CPUID requirement holds just when the masked register of a leaf equals the wanted
 * value. The CPUID answers come from a scoped demo machine, which has to be loaded before any
 * requirement is evaluated.
 */
#include "framework/cpuid_requirement.h"

#include <gtest/gtest.h>

#include "framework/system_metadata.h"
#include "os/scoped_machine_model.h"

namespace {

// On the demo machine: leaf 6 EAX 0xdff7, ECX 0x9; leaf 7 EDX without the hybrid bit.
TEST(CPUIDRequirementTest, TheMaskedRegisterMustHaveTheValue) {
    pwr::test::ScopedMachineModel machine(pwr::test::demoMachine());
    ASSERT_TRUE(machine.loaded());
    struct Case {
        uint32_t leaf;
        uint32_t registerIndex;
        uint32_t mask;
        uint32_t value;
        bool satisfied;
    };
    // EAX 0xdff7 has bit 0x80 set, so wanting 0 there fails. Register index 4 lies past EDX, index
    // 3, and is refused although mask 0 with value 0 would match any register content.
    const Case cases[] = {
        {6, 0, 0x80, 0x80, true}, {6, 0, 0x80, 0, false},        {6, 2, 0xF, 0x9, true},
        {7, 3, 0x8000, 0, true},  {7, 3, 0x8000, 0x8000, false}, {6, 4, 0, 0, false},
    };
    for (const Case& c : cases) {
        const pwr::CPUIDRequirement requirement(c.leaf, c.registerIndex, c.mask, c.value);
        EXPECT_EQ(requirement.isPluginRequirementSatisfied(pwr::SystemMetadata(), {}), c.satisfied)
            << c.leaf << " " << c.registerIndex << " " << c.mask;
    }
}

}  // namespace
