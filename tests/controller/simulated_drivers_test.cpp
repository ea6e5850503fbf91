// The simulated collection driver answers as strictly as the code that will test against
// it needs: a request is accepted only with the buffers it takes.
#include <gtest/gtest.h>

#include <cstring>

#include "controller/driver_test_support.h"
#include "os/error.h"

namespace {

constexpr uint32_t kTelemetryBars = 0x9C402438;
constexpr uint32_t kBuildDate = 0x9C40244C;

class SimulatedDriverTest : public pwr::test::DriverTest {
  protected:
    // The service has to be installed before its device can be opened. A test also calls this
    // again after it has removed the service.
    void SetUp() override {
        ASSERT_TRUE(pwr::test::installService("pavritdrv", pwr::os::ServiceStartType::Demand,
                                              pwr::test::driverFile("pavritdrv")));
        m_device = pwr::os::openDevice("\\\\.\\pavritdrv");
        ASSERT_NE(m_device, pwr::os::kInvalidDeviceHandle);
    }
    void TearDown() override { pwr::os::closeDevice(m_device); }

    // The driver's answer: 0 or its error.
    uint32_t send(uint32_t code, const void* input, uint32_t inputSize, void* output = nullptr,
                  uint32_t outputSize = 0, uint32_t* returned = nullptr) {
        // The error is fetched directly after the failed request, before another call can replace
        // it.
        return pwr::os::deviceIoControl(m_device, code, input, inputSize, output, outputSize, returned)
                   ? 0
                   : pwr::os::getLastError();
    }

    // Holds a known value until SetUp has opened the device.
    pwr::os::DeviceHandle m_device = pwr::os::kInvalidDeviceHandle;
};

TEST_F(SimulatedDriverTest, TelemetryAreasAreTakenOnlyWholeAndAsTheMachineHasThem) {
    struct Case {
        const char* name;
        uint64_t bars[3];
        uint32_t size;
        uint32_t status;
    };
    // Three 64-bit slots make 24 bytes. The sizes 16 and 25 fail by length; the other refusals
    // have the right length but a wrong address.
    const Case cases[] = {
        {"the machine's", {0xfedc0000, 0xfe000000, 0xfe010000}, 24, 0},
        {"a slot left 0", {0xfedc0000, 0, 0xfe010000}, 24, 87},
        {"another address", {0xfedc0000, 0xfe000000, 0xfe020000}, 24, 87},
        {"two slots only", {0xfedc0000, 0xfe000000, 0}, 16, 87},
        {"too long", {0xfedc0000, 0xfe000000, 0xfe010000}, 25, 87},
    };
    for (const auto& c : cases) {
        // The buffer is longer than the slots, so the request of 25 bytes still reads memory that
        // belongs to it.
        uint8_t input[32] = {};
        std::memcpy(input, c.bars, sizeof(c.bars));
        EXPECT_EQ(send(kTelemetryBars, input, c.size), c.status) << c.name;
    }
    // Without addresses in the model any three non-zero addresses are taken.
    pwr::os::closeDevice(m_device);
    // The old service must go before SetUp installs one of the same name, and the changed machine
    // must be in place by then.
    pwr::test::removeService("pavritdrv");
    useMachine(demoVariant([](nlohmann::json& m) { m["telemetry"].erase("bars"); }));
    SetUp();
    const uint64_t other[3] = {1, 2, 3};
    EXPECT_EQ(send(kTelemetryBars, other, sizeof(other)), 0u);
}

TEST_F(SimulatedDriverTest, UnknownRequestsAndShortBuffersAreRefused) {
    EXPECT_EQ(send(0x9C402490, nullptr, 0), 1u);  // as a driver refuses an invalid device request
    char date[8];
    // 99 is a marker: the refused request has to overwrite it with 0.
    uint32_t returned = 99;
    EXPECT_EQ(send(kBuildDate, nullptr, 0, date, sizeof(date), &returned), 122u);
    EXPECT_EQ(returned, 0u);
    // The date has exactly 20 characters, so this is the smallest buffer that fits. It leaves no
    // room for a terminator, hence the string is built from the returned length.
    char fits[20];
    EXPECT_EQ(send(kBuildDate, nullptr, 0, fits, sizeof(fits), &returned), 0u);
    EXPECT_EQ(std::string(fits, returned), "Mar 14 2024 10:22:01");
    const uint64_t events[3] = {};
    EXPECT_EQ(send(0x9C40242C, events, sizeof(events)), 87u);
    // Refused requests are logged too, in the order sent, so the build date appears twice.
    EXPECT_EQ(pwr::test::requestCodes(log("pavritdrv")),
              (std::vector<std::string>{"0x9C402490", "0x9C40244C", "0x9C40244C", "0x9C40242C"}));
}

}  // namespace
