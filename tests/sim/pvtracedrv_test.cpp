// The trace driver's stand-in takes the collector's frequency, configuration, start and
// stop, and logs them.
#include <gtest/gtest.h>

#include "sim/sim_driver_support.h"

namespace {

class TraceDriverTest : public pwr::test::SimDriverTest {
  protected:
    TraceDriverTest() : SimDriverTest("pvtracedrv") {}
    void SetUp() override {
        ASSERT_TRUE(m_machine->loaded()) << pwr::os::machineModelError();
        ASSERT_TRUE(pwr::test::installService(m_driver, pwr::os::ServiceStartType::Demand,
                                              pwr::test::driverFile(m_driver)));
        m_device = pwr::os::openDevice("\\\\.\\pvtracedrv\\pavrit");
        ASSERT_NE(m_device, pwr::os::kInvalidDeviceHandle);
    }
};

// Refused requests are expected in the log as well, so each case yields one line whatever its
// status.
TEST_F(TraceDriverTest, CollectorRequestsAreTakenAndLogged) {
    const float megahertz = 2800.0f;
    const std::vector<uint8_t> record(156, 1);
    struct Case {
        const char* name;
        uint32_t code;
        const void* input;
        uint32_t size;
        uint32_t status;
    };
    const Case cases[] = {
        {"base frequency", 0x9C40243C, &megahertz, 4, 0},
        {"base frequency cut short", 0x9C40243C, &megahertz, 3, 87},
        {"configuration", 0x9C402400, record.data(), 156, 0},
        {"empty configuration", 0x9C402400, nullptr, 0, 0},
        {"start", 0x9C402404, nullptr, 0, 0},
        {"stop", 0x9C402408, nullptr, 0, 0},
        {"poll is the collection driver's", 0x9C402480, nullptr, 0, 1},
    };
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        EXPECT_EQ(send(c.code, c.input, c.size), c.status) << c.name;
        char line[64];
        // Rebuilds the log line from the case itself, so a new case needs no separate expected
        // text.
        std::snprintf(line, sizeof(line), "request 0x%08X in=%u out=0 status=%u", c.code, c.size, c.status);
        expected.push_back(line);
    }
    std::vector<std::string> logged;
    for (const auto& line : pwr::test::linesStartingWith(log(), "request ")) {
        // Drops the part from " returned=" on, which the cases do not predict.
        logged.push_back(line.substr(0, line.find(" returned=")));
    }
    EXPECT_EQ(logged, expected);
    // 2800.0f is 0x452F0000, logged in memory order as 00002f45.
    EXPECT_NE(pwr::test::linesStartingWith(log(), "request 0x9C40243C in=4")[0].find("input=00002f45"),
              std::string::npos);
}

}  // namespace
