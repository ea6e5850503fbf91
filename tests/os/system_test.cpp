/*
 * Checks what the system queries answer with a machine model active and without one.
 * ScopedMachineModel switches the model for one test or one loop pass and reloads the earlier
 * setting afterwards, so expected values hold only within its scope. With the demo model the
 * firmware table, version, displays and processors are fixed numbers; without a model the
 * processor figures are compared with what the host itself reports.
 */
#include "os/system.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <numeric>

#include "os/error.h"
#include "os/scoped_machine_model.h"

namespace {

// The provider signature has its first letter in the highest byte (0x41 is 'A'), whereas the table
// signatures below have theirs in the lowest (0x4C is 'L'), matching the order of the bytes in the
// table.
constexpr uint32_t kAcpi = 0x41435049;
constexpr uint32_t kLpit = 0x5449504C;
constexpr uint32_t kSdev = 0x56454453;

// Reads a little-endian value; at + 3 must lie inside the vector. The top byte is cast first
// because it would otherwise be shifted as a signed int, where a value of 0x80 or more does not
// fit.
uint32_t u32At(const std::vector<uint8_t>& b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// Adds up the set bits over all groups of all records. The sum equals the number of processors
// only if no processor appears in two records.
uint32_t processorsIn(const std::vector<pwr::os::ProcessorRelationRecord>& records) {
    uint32_t count = 0;
    for (const auto& record : records) {
        for (const auto& mask : record.groupMasks) {
            count += static_cast<uint32_t>(__builtin_popcountll(mask.mask));
        }
    }
    return count;
}

TEST(OsSystemTest, DemoMachineHasAWellFormedLpitWithTwoStates) {
    pwr::test::ScopedMachineModel machine(pwr::test::demoMachine());
    ASSERT_TRUE(machine.loaded()) << pwr::os::machineModelError();
    // With no buffer the call returns the size needed: a 36-byte header and two descriptors of 56
    // bytes make 148.
    const uint32_t size = pwr::os::getSystemFirmwareTable(kAcpi, kLpit, nullptr, 0);
    ASSERT_EQ(size, 148u);
    // The filler 0xEE differs from the table's first byte 'L', so a partial copy into a short
    // buffer would show.
    std::vector<uint8_t> table(size, 0xEE);
    EXPECT_EQ(pwr::os::getSystemFirmwareTable(kAcpi, kLpit, table.data(), 10),
              size);  // too small: nothing copied
    EXPECT_EQ(table[0], 0xEE);
    ASSERT_EQ(pwr::os::getSystemFirmwareTable(kAcpi, kLpit, table.data(), size), size);
    EXPECT_EQ(std::string(table.begin(), table.begin() + 4), "LPIT");
    EXPECT_EQ(u32At(table, 4), size);                                       // length field
    // An ACPI table's bytes, its checksum byte included, add up to 0 modulo 256.
    EXPECT_EQ(std::accumulate(table.begin(), table.end(), 0u) & 0xFF, 0u);  // checksum
    const std::size_t descriptors = (size - 36) / 56;
    ASSERT_EQ(descriptors, 2u);
    for (std::size_t i = 0; i < descriptors; ++i) {
        // The descriptors follow the header directly, at offsets 36 and 92.
        const std::size_t at = 36 + 56 * i;
        EXPECT_EQ(u32At(table, at), 0u);       // native C-state descriptor
        EXPECT_EQ(u32At(table, at + 4), 56u);  // its length
        EXPECT_EQ(table[at + 8], i);           // unique id
    }
    // A table the model does not have gives size 0, with 2 (not found) as the reason.
    EXPECT_EQ(pwr::os::getSystemFirmwareTable(kAcpi, kSdev, nullptr, 0), 0u);
    EXPECT_EQ(pwr::os::getLastError(), 2u);
}

TEST(OsSystemTest, DemoMachineOsVersionAndDisplays) {
    pwr::test::ScopedMachineModel machine(pwr::test::demoMachine());
    ASSERT_TRUE(machine.loaded()) << pwr::os::machineModelError();
    pwr::os::OsVersionInfo info;
    ASSERT_TRUE(pwr::os::getVersionInfo(info));
    EXPECT_EQ(info.majorVersion, 10u);
    EXPECT_EQ(info.minorVersion, 0u);
    EXPECT_EQ(info.buildNumber, 19045u);
    EXPECT_EQ(info.productType, 1u);

    pwr::os::DisplayDevice adapter;
    // An empty name lists the adapters; an adapter's name lists its monitors. The index counts
    // from 0, and the first index past the end returns false.
    ASSERT_TRUE(pwr::os::enumDisplayDevice("", 0, adapter));
    EXPECT_EQ(adapter.deviceName, "\\\\.\\DISPLAY1");
    pwr::os::DisplayDevice monitor;
    ASSERT_TRUE(pwr::os::enumDisplayDevice(adapter.deviceName, 0, monitor));
    EXPECT_EQ(monitor.stateFlags, 3u);
    EXPECT_FALSE(pwr::os::enumDisplayDevice(adapter.deviceName, 1, monitor));
    ASSERT_TRUE(pwr::os::enumDisplayDevice("", 1, adapter));
    EXPECT_FALSE(pwr::os::enumDisplayDevice(adapter.deviceName, 0, monitor));  // an adapter without a monitor
    EXPECT_FALSE(pwr::os::enumDisplayDevice("", 2, adapter));
    // 259, no more items, is how the end of the list is told from a real failure.
    EXPECT_EQ(pwr::os::getLastError(), 259u);
}

TEST(OsSystemTest, ModelProcessorsFormCoresAndPackages) {
    struct Case {
        std::string machine;
        uint32_t processors;
        std::vector<uint64_t> coreMasks;
        std::vector<uint8_t> coreFlags;
    };
    // Each mask has one bit per processor: 0x0C is processors 2 and 3 sharing a core. Flag 1 goes
    // with the cores of two processors and 0 with the single ones, so the hybrid machine has 2 * 2
    // + 4 = 8 processors in six cores.
    const Case cases[] = {
        {pwr::test::demoMachine(), 8, {0x03, 0x0C, 0x30, 0xC0}, {1, 1, 1, 1}},
        {pwr::test::fixtureMachine("hybrid.json"),
         8,
         {0x03, 0x0C, 0x10, 0x20, 0x40, 0x80},
         {1, 1, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        pwr::test::ScopedMachineModel machine(c.machine);
        ASSERT_TRUE(machine.loaded()) << pwr::os::machineModelError();
        EXPECT_EQ(pwr::os::activeProcessorCount(), c.processors);
        std::vector<pwr::os::ProcessorRelationRecord> cores;
        ASSERT_TRUE(pwr::os::getProcessorRelations(pwr::os::ProcessorRelation::Core, cores));
        ASSERT_EQ(cores.size(), c.coreMasks.size()) << c.machine;
        for (std::size_t i = 0; i < cores.size(); ++i) {
            ASSERT_EQ(cores[i].groupMasks.size(), 1u);
            EXPECT_EQ(cores[i].groupMasks[0].mask, c.coreMasks[i]) << c.machine << " core " << i;
            EXPECT_EQ(cores[i].flags, c.coreFlags[i]) << c.machine << " core " << i;
        }
        std::vector<pwr::os::ProcessorRelationRecord> packages;
        ASSERT_TRUE(pwr::os::getProcessorRelations(pwr::os::ProcessorRelation::Package, packages));
        ASSERT_EQ(packages.size(), 1u);
        // Eight low bits: the one package holds all the processors.
        EXPECT_EQ(packages[0].groupMasks[0].mask, 0xFFu);
    }
}

TEST(OsSystemTest, WithoutAModelWindowsOnlyServicesAreAbsentAndProcessorsAreTheHosts) {
    pwr::test::ScopedMachineModel machine("");
    EXPECT_EQ(pwr::os::getSystemFirmwareTable(kAcpi, kLpit, nullptr, 0), 0u);
    EXPECT_EQ(pwr::os::getLastError(), 2u);
    pwr::os::OsVersionInfo info;
    // Set to a value beforehand to show that the failing call clears the structure instead of
    // leaving old contents.
    info.majorVersion = 7;
    EXPECT_FALSE(pwr::os::getVersionInfo(info));
    EXPECT_EQ(info.majorVersion, 0u);
    pwr::os::DisplayDevice adapter;
    EXPECT_FALSE(pwr::os::enumDisplayDevice("", 0, adapter));

    const auto online = static_cast<uint32_t>(sysconf(_SC_NPROCESSORS_ONLN));
    EXPECT_EQ(pwr::os::activeProcessorCount(), online);
    std::vector<pwr::os::ProcessorRelationRecord> cores;
    // The host may not offer its topology, so these checks run only if the query succeeds. Cores
    // and packages must each cover every online processor once.
    if (pwr::os::getProcessorRelations(pwr::os::ProcessorRelation::Core, cores)) {
        EXPECT_EQ(processorsIn(cores), online);
        std::vector<pwr::os::ProcessorRelationRecord> packages;
        ASSERT_TRUE(pwr::os::getProcessorRelations(pwr::os::ProcessorRelation::Package, packages));
        EXPECT_EQ(processorsIn(packages), online);
        EXPECT_LE(packages.size(), cores.size());
    }
}

}  // namespace
