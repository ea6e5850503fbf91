// Registers that several features' set-ups change are put back when the collection ends, each
// to the value it had before the first of them: the Type-C telemetry configuration register,
// which two features write in turn, and the S0ix blocker enable, whose restore needs the SSRAM
// that another feature's set-up switched on.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "plugins/demo_machine_run.h"

namespace {

class RegisterRestoreDemoTest : public pwr::test::DemoMachineTest {};

TEST_F(RegisterRestoreDemoTest, EveryRegisterEndsAsTheFirstSetUpFoundIt) {
    ASSERT_EQ(pavrit("-f tcss-state -f tcss-pm-dbg -f s0ix-subs-dbg -f pch-ps-on -t 1 -o out/x"), 0)
        << file("run.err");
    const std::vector<pwr::test::DriverWrite> writes = pwr::test::driverWritesOf(file("state/pavritdrv.requests.log"));
    std::map<std::string, std::string> first;
    std::map<std::string, std::string> last;
    std::size_t ssramOff = 0;
    std::size_t blockerBack = 0;
    for (std::size_t i = 0; i < writes.size(); ++i) {
        first.emplace(writes[i].target, writes[i].previous);
        last[writes[i].target] = writes[i].value;
        if (writes[i].target == "PCI 0:20:2+0x4" && writes[i].value == "0x0") {
            ssramOff = i;
        }
        if (writes[i].target == "MMIO 0xFE012050" && writes[i].value == "0x1") {
            blockerBack = i;
        }
    }
    ASSERT_EQ(first.count("MMIO 0xFCC10100"), 1u) << file("state/pavritdrv.requests.log");
    ASSERT_EQ(first.count("MMIO 0xFE012050"), 1u) << file("state/pavritdrv.requests.log");
    for (const auto& [target, value] : first) {
        EXPECT_EQ(last[target], value) << target << "\n" << file("state/pavritdrv.requests.log");
    }
    // The blocker enable is put back while the SSRAM is still switched on.
    EXPECT_LT(blockerBack, ssramOff) << file("state/pavritdrv.requests.log");
}

}  // namespace
