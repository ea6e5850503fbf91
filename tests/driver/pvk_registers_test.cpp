// The kernel stand-in's mapped registers: each address of a mapping reads its own register
// of the machine model, however reads through one mapping alternate between them.
#include "driver/trace_driver_support.h"
#include "kernel/pvk.h"

namespace {

using namespace pwr::test;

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
