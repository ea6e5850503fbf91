// The machine model's USB section and the hub and controller requests answered from it.
#include "os/usb_requests.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "os/error.h"
#include "os/machine_model.h"
#include "os/scoped_machine_model.h"
#include "os/usb_model_reader.h"

namespace {

using pwr::os::UsbModel;
using pwr::os::UsbRequestResult;

// Read beside two host controller functions, 0:1.0 and 0:13.0.
UsbModel readSection(const char* text) {
    std::vector<pwr::os::ModelPciDevice> controllers(2);
    controllers[0].device = 1;
    controllers[1].device = 13;
    for (pwr::os::ModelPciDevice& controller : controllers) {
        // The PCI class code of an xHCI controller: serial bus 0C, USB 03, interface 30. The bus
        // and function numbers keep their defaults.
        controller.classCode = 0x0C0330;
    }
    // A section that breaks a rule comes out as a FieldError, which the tests of damaged sections
    // catch. The text must be valid JSON, or the parser throws an error of its own type first.
    return pwr::os::model::readUsb(nlohmann::json::parse(text), "usb", controllers);
}

uint32_t u32(const std::vector<uint8_t>& bytes, std::size_t at) {
    uint32_t value = 0;
    // Copied instead of read through a cast pointer, because some fields lie at odd offsets, such
    // as 31 in the connection answer. The caller makes sure that four bytes are there.
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
}

// Reads two-byte characters until a zero one or until fewer than two bytes are left before the end
// given. Only the low byte of each is kept, which is enough for the ASCII names used here. From 4
// to 12 it takes the four characters of "ROOT" at 4, 6, 8 and 10.
std::string utf16At(const std::vector<uint8_t>& bytes, std::size_t from, std::size_t to) {
    std::string text;
    for (std::size_t at = from; at + 1 < to && (bytes[at] | bytes[at + 1]) != 0; at += 2) {
        text.push_back(static_cast<char>(bytes[at]));
    }
    return text;
}

// The root hub has four ports with 1 and 3 in use; port 3 carries a second hub with one low-speed
// device at its port 2. That hub gives no port count, and the device's driver key is marked as
// having no terminator, for the tests below. The text is a raw string, so the doubled backslash is
// JSON's escape for one.
constexpr const char* kSection = R"({"controllers": [{"bus": 0, "device": 13, "function": 0,
    "rootHub": {"name": "ROOT", "driverKey": "K\\1", "portCount": 4, "ports": [
      {"port": 1, "speed": 2, "superSpeed": true, "driverKey": "K\\2", "description": "Disk",
       "bos": "05 0f 0c 00 01 07 10 02 02 00 00 00"},
      {"port": 3, "speed": 2, "driverKey": "K\\3", "hub": {"name": "HUB", "ports": [
        {"port": 2, "speed": 0, "driverKey": "KEY", "driverKeyTerminated": false}]}}]}}]})";

// Each case breaks one rule: a device number above 31, a port above the port count, ports out of
// order, an unknown speed, a hub name used twice, a driver key given in a nested hub, and a
// controller listed twice.
TEST(OsUsbModelTest, DamagedSectionsAreRefusedNamingTheField) {
    const struct {
        const char* text;
        const char* field;
    } cases[] = {
        {R"({"controllers": [{"bus": 0, "device": 32, "function": 0, "rootHub": {}}]})", "usb.controllers[0].device"},
        {R"({"controllers": [{"bus": 0, "device": 1, "function": 0, "rootHub": {"portCount": 2,
            "ports": [{"port": 3, "speed": 1}]}}]})",
         "usb.controllers[0].rootHub.ports[0].port"},
        {R"({"controllers": [{"bus": 0, "device": 1, "function": 0, "rootHub": {"ports": [
            {"port": 2, "speed": 1}, {"port": 1, "speed": 1}]}}]})",
         "usb.controllers[0].rootHub.ports[1].port"},
        {R"({"controllers": [{"bus": 0, "device": 1, "function": 0, "rootHub": {"ports": [
            {"port": 1, "speed": 4}]}}]})",
         "usb.controllers[0].rootHub.ports[0].speed"},
        {R"({"controllers": [{"bus": 0, "device": 1, "function": 0, "rootHub": {"name": "A", "ports": [
            {"port": 1, "speed": 2, "hub": {"name": "A"}}]}}]})",
         "usb.controllers[0].rootHub.ports[0].hub.name"},
        {R"({"controllers": [{"bus": 0, "device": 1, "function": 0, "rootHub": {"ports": [
            {"port": 1, "speed": 2, "hub": {"driverKey": "x"}}]}}]})",
         "usb.controllers[0].rootHub.ports[0].hub.driverKey"},
        {R"({"controllers": [{"bus": 0, "device": 1, "function": 0, "rootHub": {}},
                             {"bus": 0, "device": 1, "function": 0, "rootHub": {}}]})",
         "usb.controllers[1]"},
    };
    for (const auto& c : cases) {
        try {
            readSection(c.text);
            // Reached only if nothing was thrown. An exception of another type is not caught here
            // and fails the test as well.
            ADD_FAILURE() << c.text;
        } catch (const pwr::os::model::FieldError& error) {
            // A search from the end limited to position 0 tests for a prefix. The colon makes the
            // field match whole: "usb.controllers[1]" would not accept an error about
            // "usb.controllers[1].device".
            EXPECT_EQ(std::string(error.what()).rfind(std::string(c.field) + ":", 0), 0u) << error.what();
        }
    }
}

// Hubs nest at most seven deep, the root hub counted.
TEST(OsUsbModelTest, HubsNestAtMostSevenDeep) {
    // Builds from the inside out: the innermost hub is an empty object, and each round wraps one
    // more around it. nested(7) is the root hub with six hubs below it. The hubs have no names,
    // which does not count as a repeated name.
    const auto nested = [](int depth) {
        std::string hub = "{}";
        for (int level = 1; level < depth; ++level) {
            hub = R"({"ports": [{"port": 1, "speed": 2, "hub": )" + hub + "}]}";
        }
        return R"({"controllers": [{"bus": 0, "device": 1, "function": 0, "rootHub": )" + hub + "}]}";
    };
    EXPECT_NO_THROW(readSection(nested(7).c_str()));
    EXPECT_THROW(readSection(nested(8).c_str()), pwr::os::model::FieldError);
}

TEST(OsUsbRequestsTest, ControllerRequests) {
    const UsbModel usb = readSection(kSection);
    const pwr::os::UsbModelController* controller = usb.controller(0, 13, 0);
    ASSERT_NE(controller, nullptr);
    // Six bytes take the four-byte length and one character. That is too little for the name but
    // enough for the request to succeed and report the full length, with which a caller can size a
    // second buffer.
    std::vector<uint8_t> out(6, 0);
    UsbRequestResult result = pwr::os::answerUsbControllerRequest(controller, "HCD", pwr::os::kUsbGetHcdDriverKeyName,
                                                                  nullptr, 0, out.data(), 6);
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(u32(out, 0), 4u + 8u);  // "HCD" and its NUL
    // Twelve bytes are the length and the four characters of "ROOT", with no room for a NUL. The
    // end given to utf16At is what stops the reading below.
    out.assign(12, 0);
    result = pwr::os::answerUsbControllerRequest(controller, "HCD", pwr::os::kUsbGetRootHubName, nullptr, 0, out.data(),
                                                 12);
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.returned, 12u);
    EXPECT_EQ(utf16At(out, 4, 12), "ROOT");
    result = pwr::os::answerUsbControllerRequest(controller, "HCD", pwr::os::kUsbGetRootHubName, nullptr, 0, out.data(),
                                                 5);
    EXPECT_FALSE(result.ok);
    // 122 is the Windows code for an insufficient buffer. Five bytes are refused where six were
    // accepted above.
    EXPECT_EQ(result.error, 122u);
    // A missing controller, which the lookup gives as a null pointer, is answered with a failure
    // and not followed.
    result = pwr::os::answerUsbControllerRequest(nullptr, "", pwr::os::kUsbGetRootHubName, nullptr, 0, out.data(), 12);
    EXPECT_FALSE(result.ok);
}

TEST(OsUsbRequestsTest, HubRequests) {
    const UsbModel usb = readSection(kSection);
    const pwr::os::UsbModelHub* root = usb.hub("ROOT");
    const pwr::os::UsbModelHub* hub = usb.hub("HUB");
    ASSERT_NE(root, nullptr);
    ASSERT_NE(hub, nullptr);
    EXPECT_EQ(hub->portCount, 2u);  // the highest port listed

    // Filled with a value other than the expected one, so that the port count at byte 6 must come
    // from the answer. The request reads from and writes to the same buffer, here and below.
    std::vector<uint8_t> node(76, 0xEE);
    ASSERT_TRUE(pwr::os::answerUsbHubRequest(*root, pwr::os::kUsbGetNodeInformation, node.data(), 76, node.data(), 76).ok);
    EXPECT_EQ(node[6], 4);
    // One byte less than the 76 of the full answer is refused.
    EXPECT_EQ(pwr::os::answerUsbHubRequest(*root, pwr::os::kUsbGetNodeInformation, node.data(), 75, node.data(), 75).error,
              122u);

    // Port 1 connected at high speed, port 2 empty, port 5 beyond the hub.
    std::vector<uint8_t> connection(365, 0);
    // The buffer is not cleared between the rounds, so the answer for the empty port 2 has to
    // overwrite the status 1 and speed 2 left by port 1. An empty port is a success with status 0;
    // a port the hub does not have is a failure.
    for (const auto& [port, ok, status, speed] :
         std::vector<std::tuple<uint32_t, bool, uint32_t, uint8_t>>{{1, true, 1, 2}, {2, true, 0, 0}, {5, false, 0, 0}}) {
        std::memcpy(connection.data(), &port, 4);
        const UsbRequestResult result = pwr::os::answerUsbHubRequest(
            *root, pwr::os::kUsbGetNodeConnectionInformationEx, connection.data(), 365, connection.data(), 365);
        EXPECT_EQ(result.ok, ok) << port;
        if (ok) {
            EXPECT_EQ(u32(connection, 31), status) << port;
            EXPECT_EQ(connection[23], speed) << port;
        }
    }
    // The older request reports a low-speed flag.
    uint32_t port = 2;
    std::memcpy(connection.data(), &port, 4);
    ASSERT_TRUE(pwr::os::answerUsbHubRequest(*hub, pwr::os::kUsbGetNodeConnectionInformation, connection.data(), 365,
                                             connection.data(), 365)
                    .ok);
    // The same byte that holds the speed itself in the newer request. This device has speed 0, and
    // the flag is 1.
    EXPECT_EQ(connection[23], 1);

    std::vector<uint8_t> v2(16, 0);
    port = 1;
    std::memcpy(v2.data(), &port, 4);
    ASSERT_TRUE(
        pwr::os::answerUsbHubRequest(*root, pwr::os::kUsbGetNodeConnectionInformationExV2, v2.data(), 16, v2.data(), 16)
            .ok);
    // Port 1 is the one the section marks as superSpeed.
    EXPECT_EQ(u32(v2, 12), 1u);

    // The BOS descriptor: as many bytes as asked for and there are.
    std::vector<uint8_t> request(12 + 64, 0);
    std::memcpy(request.data(), &port, 4);
    // From byte 4 on lies a USB setup packet: 0x80 for device to host, 6 for GET_DESCRIPTOR, the
    // descriptor type 0x0F in the high byte of the value at 7, and the wanted length of 64 at 10.
    // The answer goes behind these 12 bytes.
    request[4] = 0x80;
    request[5] = 6;
    request[7] = 0x0F;
    request[10] = 64;
    UsbRequestResult result = pwr::os::answerUsbHubRequest(*root, pwr::os::kUsbGetDescriptorFromNodeConnection,
                                                           request.data(), 76, request.data(), 76);
    ASSERT_TRUE(result.ok);
    // The 12 bytes in front and the descriptor's own 12, although 64 were asked for.
    EXPECT_EQ(result.returned, 12u + 12u);
    EXPECT_EQ(request[12 + 1], 0x0F);

    // A driver key without its terminator: the length counts the characters only.
    std::vector<uint8_t> key(10, 0);
    port = 2;
    std::memcpy(key.data(), &port, 4);
    ASSERT_TRUE(pwr::os::answerUsbHubRequest(*hub, pwr::os::kUsbGetNodeConnectionDriverKeyName, key.data(), 10,
                                             key.data(), 10)
                    .ok);
    EXPECT_EQ(u32(key, 4), 8u + 6u);
    // Exactly the 14 bytes reported are enough for the second call.
    key.assign(14, 0);
    std::memcpy(key.data(), &port, 4);
    result = pwr::os::answerUsbHubRequest(*hub, pwr::os::kUsbGetNodeConnectionDriverKeyName, key.data(), 14, key.data(),
                                          14);
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.returned, 14u);
    EXPECT_EQ(utf16At(key, 8, 14), "KEY");

    std::vector<uint8_t> name(512, 0);
    port = 3;
    std::memcpy(name.data(), &port, 4);
    ASSERT_TRUE(
        pwr::os::answerUsbHubRequest(*root, pwr::os::kUsbGetNodeConnectionName, name.data(), 512, name.data(), 512).ok);
    // The buffer was zeroed and is far longer than the name, so the reading stops at the first
    // zero character.
    EXPECT_EQ(utf16At(name, 8, 512), "HUB");
}

TEST(OsUsbModelTest, TheDemoMachineHasAnXhciControllerWithThreeRootPortsInUse) {
    pwr::test::ScopedMachineModel machine(pwr::test::demoMachine());
    ASSERT_TRUE(machine.loaded()) << pwr::os::machineModelError();
    // A reference into the active model, so machine has to stay in scope for the rest of the test.
    const auto& usb = pwr::os::activeMachineModel()->usb();
    ASSERT_TRUE(usb.has_value());
    const pwr::os::UsbModelController* controller = usb->controller(0, 13, 0);
    ASSERT_NE(controller, nullptr);
    EXPECT_EQ(controller->rootHub.portCount, 6u);
    // The list holds only the ports in use, three of six. An index into it is therefore a position
    // in the list, not a port number.
    ASSERT_EQ(controller->rootHub.ports.size(), 3u);
    ASSERT_NE(controller->rootHub.ports[1].hub, nullptr);
    EXPECT_EQ(controller->rootHub.ports[1].hub->ports.at(0).description, "USB Input Device");
}

}  // namespace
