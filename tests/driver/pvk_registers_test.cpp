// The kernel stand-in's mapped registers: each address of a mapping reads its own register
// of the machine model, however reads through one mapping alternate between them.
#include "driver/trace_driver_support.h"
#include "kernel/pvk.h"

// The tests live in pwr::test rather than importing it, so that its names stay out of the
// other sources compiled in the same batch.
namespace pwr::test {

namespace {

TEST(PvkRegistersTest, EachAddressOfAMappingReadsItsOwnRegister) {
    const std::string dir = makeTempDir("pvk-registers");
    ScopedMachineModel machine(writeDemoVariant(dir, [](nlohmann::json& m) {
        m["mmio"]["0xfe0a0000"] = {{"value", "0x1234"}};
        m["mmio"]["0xfe0a0004"] = {{"sequence", {7, 8, 9}}};
        // 0xfe0a0008: no register there.
    }));
    ASSERT_TRUE(machine.loaded()) << pwr::os::machineModelError();
    auto* base = static_cast<volatile uint32_t*>(pvk::MmMapIoSpace(0xfe0a0000, 12));
    ASSERT_NE(base, nullptr);
    std::vector<uint32_t> reads;
    for (int round = 0; round < 3; ++round) {
        for (int word : {0, 1, 2, 1}) {
            reads.push_back(pvk::READ_REGISTER_ULONG(base + word));
        }
    }
    const std::vector<uint32_t> expected = {0x1234, 7, 0xFFFFFFFF, 8, 0x1234, 9, 0xFFFFFFFF, 7,
                                            0x1234, 8, 0xFFFFFFFF, 9};
    EXPECT_EQ(reads, expected);
    pvk::MmUnmapIoSpace(const_cast<uint32_t*>(base), 12);
}

}  // namespace

namespace {

// The configuration window maps PCI functions into memory: a mapped read there reads the
// function's configuration dword, as the collection driver reads it, and an absent function
// reads all ones.
TEST(PvkRegistersTest, TheConfigurationWindowReadsPciFunctions) {
    const std::string dir = makeTempDir("pvk-pci-window");
    ScopedMachineModel machine(writeDemoVariant(dir, [](nlohmann::json&) {}));
    ASSERT_TRUE(machine.loaded()) << pwr::os::machineModelError();
    // 0:28.0, whose LTR word replays two values, and bus 2, which is empty.
    const uint64_t rootPort = 0xC0000000ull + (28u << 15);
    auto* port = static_cast<volatile uint32_t*>(pvk::MmMapIoSpace(rootPort, 0x1000));
    auto* empty = static_cast<volatile uint32_t*>(pvk::MmMapIoSpace(0xC0000000ull + (2u << 20), 0x1000));
    ASSERT_NE(port, nullptr);
    ASSERT_NE(empty, nullptr);
    EXPECT_NE(pvk::READ_REGISTER_ULONG(port), 0xFFFFFFFFu);  // its vendor and device ids
    const uint32_t ltr[2] = {pvk::READ_REGISTER_ULONG(port + 0xE4 / 4), pvk::READ_REGISTER_ULONG(port + 0xE4 / 4)};
    EXPECT_EQ(std::vector<uint32_t>(ltr, ltr + 2), (std::vector<uint32_t>{0x84018402u, 0x8C038C0Fu}));
    EXPECT_EQ(pvk::READ_REGISTER_ULONG(empty), 0xFFFFFFFFu);
    pvk::MmUnmapIoSpace(const_cast<uint32_t*>(port), 0x1000);
    pvk::MmUnmapIoSpace(const_cast<uint32_t*>(empty), 0x1000);
}

}  // namespace

}  // namespace pwr::test
