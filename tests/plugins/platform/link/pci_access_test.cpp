// Configuration reads by location (unaligned, 64-bit, refused), MMIO reads and writes, and the
// capability walks.
#include <gtest/gtest.h>

#include "plugins/platform/link/pci_access.h"
#include "plugins/platform/link/pci_test_hardware.h"
#include "support/test_support.h"

namespace {

using pwr::test::PciTestHardware;

// Checks the PCI access functions against a simulated machine instead of real hardware. The
// fixture's hardware object registers itself as the collector for PCI and MMIO operations, so a
// call such as readPCIeAddress() ends in its dword map, and the tests compare the result with its
// logs of reads and writes. Both kinds of access share one address space there, so a dword set by
// location can be read by address. The object must exist before the first access; gtest builds a
// fresh one for each test.
class PciAccessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Setting dword 0 makes the function exist; without it, unset dwords of the function would
        // read all ones instead of 0.
        hw.setConfig(0, 28, 0, 0x00, 0x7A381AB2);
        hw.setConfig(0, 28, 0, 0x04, 0x00100407);
        hw.setConfig(0, 28, 0, 0x08, 0x06040000);
        hw.setConfig(0, 28, 0, 0x0C, 0x00810000);
        hw.setConfig(0, 28, 0, 0x100, 0x12345678);
    }
    PciTestHardware hw;
};

TEST_F(PciAccessTest, ConfigurationReadsTakeTheBytesFromTheOffset) {
    struct Case {
        uint32_t offset;
        // Codes 0 and 1 both give 32 bits, code 2 gives 64.
        uint8_t width;
        uint64_t value;
        // Bytes of each successful read, in order: an unaligned offset costs a second read.
        std::vector<uint32_t> sizes;
    };
    const Case cases[] = {
        {0, 1, 0x7A381AB2, {4}},
        {0, 0, 0x7A381AB2, {4}},
        {2, 1, 0x04077A38, {4, 4}},  // bytes 2..5
        {0x0E, 1, 0x0081, {4, 4}},   // the header type in bits 7..0
        {0, 2, 0x001004077A381AB2ull, {8}},
        {8, 2, 0x0081000006040000ull, {8}},
        {1, 2, 0x00001004077A381Aull, {8, 4}},
        {256, 1, 0x12345678, {4}},  // accepted
    };
    for (const Case& c : cases) {
        hw.sizes.clear();
        EXPECT_EQ(readPCIeAddress(0, 28, 0, c.offset, c.width), c.value) << c.offset << " " << int{c.width};
        EXPECT_EQ(hw.sizes, c.sizes) << c.offset;
    }
}

TEST_F(PciAccessTest, AnOffsetBeyond256OrAnUnknownWidthIsRefusedUnread) {
    pwr::test::ScopedEnvironment env(PW_LOG_LEVEL_ERROR);
    EXPECT_EQ(readPCIeAddress(0, 28, 0, 257, 1), ~0ull);
    EXPECT_EQ(readPCIeAddress(0, 28, 0, 0, 3), ~0ull);
    EXPECT_TRUE(hw.sizes.empty());
    const std::string log = env.errors().text() + env.debug().text();
    EXPECT_NE(
        log.find("ERROR: readPCIeAddress() called with offset > 256. Requires PCIe ECAM support to access\n"),
        std::string::npos);
    EXPECT_NE(log.find("ERROR: readPCIeAddress() called with unsupported data type\n"), std::string::npos);
}

// A failed configuration read gives 0 for its half only; a failed MMIO read is all ones, no
// reading, as the hardware answers for a word that is gone (0 would read as a value).
TEST_F(PciAccessTest, AFailedReadGivesZeroForItsHalfOnlyAndAFailedMmioReadAllOnes) {
    hw.failingReads.insert(PciTestHardware::config(0, 28, 0) + 4);
    EXPECT_EQ(readPCIeAddress(0, 28, 0, 4, 1), 0u);
    // Bytes 2 and 3 come from the good dword, 0x7A381AB2 >> 16 = 0x7A38; the failed one leaves the
    // upper half 0.
    EXPECT_EQ(readPCIeAddress(0, 28, 0, 2, 1), 0x7A38u);
    EXPECT_EQ(readMMIOValue(PciTestHardware::config(0, 28, 0) + 4), 0xFFFFFFFFu);
    EXPECT_EQ(readMMIOValue(PciTestHardware::config(0, 28, 0)), 0x7A381AB2u);
}

TEST_F(PciAccessTest, AnMmioWriteReportsFailureAsTrue) {
    pwr::test::ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
    EXPECT_FALSE(writeMMIOValue(0xFE000FC0, 2));
    EXPECT_EQ(hw.writes, (std::vector<std::pair<uint64_t, uint32_t>>{{0xFE000FC0, 2}}));
    hw.failWrites = true;
    EXPECT_TRUE(writeMMIOValue(0xFE000FC0, 4000000000u));
    EXPECT_NE((env.errors().text() + env.debug().text())
                  .find("WARNING: MMIO write value failed for offset = 4261416896 and writeval = "
                        "4000000000\n"),
              std::string::npos);
}

// The power-management walk by configuration reads, the PCI Express walk by MMIO.
TEST_F(PciAccessTest, StandardCapabilityWalks) {
    struct Case {
        const char* name;
        std::map<uint32_t, uint32_t> dwords;
        uint32_t pm;
        uint32_t pcie;
    };
    // A header's low byte is the capability id and its second byte the next pointer: 0x8010 at
    // 0x40 is id 0x10 leading to 0x80, where 0x9001 is id 0x01. Hence 0x40 for PCI Express and
    // 0x80 for power management.
    const Case cases[] = {
        {"pointer 0x37 starts at 0x34", {{0x34, 0x37}}, 0, 0},
        {"chain", {{0x34, 0x40}, {0x40, 0x8010}, {0x80, 0x9001}, {0x90, 0x0005}}, 0x80, 0x40},
        {"no list", {{0x34, 0}}, 0, 0},
        {"all ones next", {{0x34, 0x40}, {0x40, 0xFFFFFFFF}}, 0, 0},
        {"a loop ends", {{0x34, 0x40}, {0x40, 0x4005}}, 0, 0},
    };
    for (const Case& c : cases) {
        hw.dwords.clear();
        hw.setConfig(0, 3, 0, 0, 0x12341AB2);
        for (const auto& [offset, value] : c.dwords) {
            hw.setConfig(0, 3, 0, offset, value);
        }
        EXPECT_EQ(findPMCapabilityOffset(0, 3, 0), c.pm) << c.name;
        EXPECT_EQ(findPCIeCapabilityOffset(PciTestHardware::config(0, 3, 0)), c.pcie) << c.name;
    }
    EXPECT_EQ(findPMCapabilityOffset(0, 4, 0), 0u);  // absent: all ones
    EXPECT_EQ(findPCIeCapabilityOffset(PciTestHardware::config(0, 4, 0)), 0u);
}

TEST_F(PciAccessTest, ExtendedCapabilityWalk) {
    const uint64_t base = PciTestHardware::config(0, 28, 0);
    EXPECT_EQ(findExtendedCapabilityOffset(0, 0x1E), 0u);
    EXPECT_EQ(findExtendedCapabilityOffset(base, 0x1E), 0u);  // first header 0
    // Bits 15..0 hold the id and bits 31..20 the next offset, so this header leads to 0x200, where
    // 0x3001001E matches id 0x1E.
    hw.setConfig(0, 28, 0, 0x100, 0x20010001);
    hw.setConfig(0, 28, 0, 0x200, 0x3001001E);
    hw.setConfig(0, 28, 0, 0x300, 0x00010018);
    EXPECT_EQ(findExtendedCapabilityOffset(base, 0x1E), 0x200u);
    EXPECT_EQ(findExtendedCapabilityOffset(base, 0x18), 0x300u);
    EXPECT_EQ(findExtendedCapabilityOffset(base, 0x0B), 0u);
    hw.setConfig(0, 28, 0, 0x300, 0x20010018);  // loops back to 0x200
    hw.failedReads = 0;
    hw.sizes.clear();
    EXPECT_EQ(findExtendedCapabilityOffset(base, 0x0B), 0u);
    // The looping walk must end by itself, and this count pins its limit: changing the limit
    // changes the number.
    EXPECT_EQ(hw.sizes.size(), 65u);
}

}  // namespace
