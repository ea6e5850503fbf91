#include "os/pnp.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "os/error.h"
#include "os/scoped_machine_model.h"

namespace {

using pwr::os::DevNodeProperty;

TEST(OsPnpTest, TheDemoMachinesPciDevicesAreListedWithTheirProperties) {
    pwr::test::ScopedMachineModel machine(pwr::test::demoMachine());
    ASSERT_TRUE(machine.loaded()) << pwr::os::machineModelError();
    std::vector<std::string> ids;
    ASSERT_TRUE(pwr::os::getDeviceIdList("pci", ids));
    ASSERT_EQ(ids.size(), 13u);
    EXPECT_EQ(ids[1], "PCI\\VEN_1AB2&DEV_9A49&SUBSYS_00000000&REV_01\\3&11583659&0&10");

    pwr::os::DevNode node = 0;
    ASSERT_TRUE(pwr::os::locateDevNode(ids[4], node));
    uint32_t number = 0;
    ASSERT_TRUE(pwr::os::getDevNodeNumberProperty(node, DevNodeProperty::Address, number));
    EXPECT_EQ(number, 31u << 16);
    ASSERT_TRUE(pwr::os::getDevNodeNumberProperty(node, DevNodeProperty::BusNumber, number));
    EXPECT_EQ(number, 0u);
    std::vector<std::string> texts;
    ASSERT_TRUE(pwr::os::getDevNodeTextProperty(node, DevNodeProperty::DeviceDescription, texts));
    EXPECT_EQ(texts, std::vector<std::string>{"LPC Controller"});
    ASSERT_TRUE(pwr::os::getDevNodeTextProperty(node, DevNodeProperty::HardwareIds, texts));
    EXPECT_EQ(texts, std::vector<std::string>{"PCI\\VEN_1AB2&DEV_A082&SUBSYS_00000000&REV_10"});
    EXPECT_FALSE(pwr::os::getDevNodeTextProperty(node, DevNodeProperty::BusNumber, texts));
    EXPECT_EQ(pwr::os::getLastError(), 87u);

    // The configuration header carries the ids when the model gives no bytes (the NVMe
    // controller's registers beyond 0x100 give it 4 KiB).
    const auto& nvme = pwr::os::activeMachineModel()->pciDevices()[5];
    ASSERT_EQ(nvme.configSpace.size(), 4096u);
    EXPECT_EQ(nvme.configSpace[0], 0x0F);
    EXPECT_EQ(nvme.configSpace[1], 0x1E);
    EXPECT_EQ(nvme.configSpace[0x0B], 0x01);  // class: mass storage
    EXPECT_EQ(nvme.configSpace[0x2E], 0x01);  // subsystem id

    EXPECT_TRUE(pwr::os::getDeviceIdList("USB", ids));
    EXPECT_TRUE(ids.empty());
}

TEST(OsPnpTest, MissingPropertiesAndAMissingListAreNotFound) {
    const std::string dir = pwr::test::makeTempDir("pnp-missing");
    nlohmann::json model;
    std::ifstream(pwr::test::demoMachine()) >> model;
    model["pciDevices"] = nlohmann::json::parse(R"([
        {"bus": 0, "device": 1, "function": 0, "vendorId": 1, "deviceId": 2, "description": "No node",
         "missing": ["devNode"]},
        {"bus": 0, "device": 2, "function": 0, "vendorId": 1, "deviceId": 3, "description": "Bare",
         "missing": ["address", "busNumber", "description", "hardwareId"]}])");
    const std::string path = dir + "/machine.json";
    std::ofstream(path) << model.dump();
    {
        pwr::test::ScopedMachineModel machine(path);
        ASSERT_TRUE(machine.loaded()) << pwr::os::machineModelError();
        std::vector<std::string> ids;
        ASSERT_TRUE(pwr::os::getDeviceIdList("PCI", ids));
        ASSERT_EQ(ids.size(), 2u);
        pwr::os::DevNode node = 0;
        EXPECT_FALSE(pwr::os::locateDevNode(ids[0], node));
        EXPECT_EQ(pwr::os::getLastError(), 2u);
        ASSERT_TRUE(pwr::os::locateDevNode(ids[1], node));
        uint32_t number = 0;
        std::vector<std::string> texts;
        for (const auto property : {DevNodeProperty::Address, DevNodeProperty::BusNumber}) {
            EXPECT_FALSE(pwr::os::getDevNodeNumberProperty(node, property, number));
            EXPECT_EQ(pwr::os::getLastError(), 2u);
        }
        for (const auto property : {DevNodeProperty::DeviceDescription, DevNodeProperty::HardwareIds}) {
            EXPECT_FALSE(pwr::os::getDevNodeTextProperty(node, property, texts));
            EXPECT_EQ(pwr::os::getLastError(), 2u);
        }
        EXPECT_FALSE(pwr::os::getDevNodeNumberProperty(99, DevNodeProperty::Address, number));
        EXPECT_EQ(pwr::os::getLastError(), 87u);
    }
    pwr::test::ScopedMachineModel none("");
    std::vector<std::string> ids;
    EXPECT_FALSE(pwr::os::getDeviceIdList("PCI", ids));
    EXPECT_EQ(pwr::os::getLastError(), 2u);
}

}  // namespace
