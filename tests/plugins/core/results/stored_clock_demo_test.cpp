// A stored result whose clock frequency no machine has: every time of the result counts in
// that clock, so the result is refused with the reason instead of giving package power 0 mW
// and C-states of 0 or 100 %.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "plugins/demo_machine_run.h"

namespace {

using StoredClockDemoTest = pwr::test::DemoMachineTest;

std::string floatBytes(float value) {
    std::string bytes(sizeof(value), '\0');
    std::memcpy(bytes.data(), &value, sizeof(value));
    return bytes;
}

TEST_F(StoredClockDemoTest, AResultWhoseClockFrequencyNoMachineHasIsRefusedWithTheReason) {
    ASSERT_EQ(pavrit("-f pkg-pwr -t 2 -o out/x"), 0) << file("run.err");
    const std::string info = file("out/x_infoSession.etl");
    // The performance counter's 10 MHz, stored once as the result's clock.
    const std::string stored = floatBytes(10.0f);
    const std::size_t at = info.find(stored);
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(info.find(stored, at + 1), std::string::npos) << "the clock is the only 10.0 of the record";
    uint32_t bits = 0;
    const float ten = 10.0f;
    std::memcpy(&bits, &ten, sizeof(bits));
    bits ^= 1u << 30;
    float flipped = 0;
    std::memcpy(&flipped, &bits, sizeof(bits));
    const struct {
        const char* name;
        float megahertz;
    } cases[] = {{"zero", 0.0f}, {"nan", std::nanf("")}, {"flipped", flipped}};
    for (const auto& c : cases) {
        std::string damaged = info;
        damaged.replace(at, stored.size(), floatBytes(c.megahertz));
        std::ofstream(m_dir + "/out/" + c.name + "_infoSession.etl", std::ios::binary) << damaged;
        for (const char* session : {"_extraSession.etl", "_hwSession.etl"}) {
            std::filesystem::copy_file(m_dir + "/out/x" + session, m_dir + "/out/" + c.name + session);
        }
        EXPECT_NE(pavrit(std::string("-i out/") + c.name + ".etl -o out/r" + c.name), 0) << c.name;
        const std::string console = file("run.out") + file("run.err");
        EXPECT_NE(console.find(std::string("ERROR: The clock frequency of the result out/") + c.name +
                               ".etl"),
                  std::string::npos)
            << c.name << "\n" << console;
        EXPECT_NE(console.find("is not one a machine has (1 to 20000 MHz)"), std::string::npos) << console;
        EXPECT_EQ(file(std::string("out/r") + c.name + ".csv").find("Package Power Summary"), std::string::npos);
    }
    // The undamaged result still reads.
    ASSERT_EQ(pavrit("-i out/x.etl -o out/again"), 0) << file("run.err");
    EXPECT_NE(file("out/again.csv").find("Package Power Summary"), std::string::npos);
}

}  // namespace
