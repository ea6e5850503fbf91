/*
 * Exercises the device tree, the device interfaces and the drive requests that pwr::os answers
 * from a machine model. A test puts a model in force with ScopedMachineModel, takes an instance id
 * from a list or an interface path, turns it into a node with locateDevNode and reads the node's
 * properties. The same interface path opens the device for deviceIoControl. The models are the
 * demo machine or edited copies of it. Where a call must fail, the last error tells the cases
 * apart: 2 for not found, 87 for a wrong argument, 122 for a buffer that is too small.
 */
#include "os/pnp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>

#include "os/device_io.h"
#include "os/error.h"
#include "os/storage_io.h"
#include "os/scoped_machine_model.h"

namespace {

using pwr::os::DevNodeProperty;

// The fixed indexes and counts follow the order of the demo model's PCI functions, so adding or
// moving one there changes what is expected here. The bus name is matched without regard to case:
// "pci" here, "PCI" in later tests.
TEST(OsPnpTest, TheDemoMachinesPciDevicesAreListedWithTheirProperties) {
    pwr::test::ScopedMachineModel machine(pwr::test::demoMachine());
    ASSERT_TRUE(machine.loaded()) << pwr::os::machineModelError();
    std::vector<std::string> ids;
    ASSERT_TRUE(pwr::os::getDeviceIdList("pci", ids));
    ASSERT_EQ(ids.size(), 14u);
    EXPECT_EQ(ids[1], "PCI\\VEN_1AB2&DEV_9A49&SUBSYS_00000000&REV_01\\3&11583659&0&10");

    pwr::os::DevNode node = 0;
    ASSERT_TRUE(pwr::os::locateDevNode(ids[4], node));
    uint32_t number = 0;
    ASSERT_TRUE(pwr::os::getDevNodeNumberProperty(node, DevNodeProperty::Address, number));
    // The address holds the device number in the high 16 bits and the function in the low ones, so
    // 31.0 reads as 31 << 16.
    EXPECT_EQ(number, 31u << 16);
    ASSERT_TRUE(pwr::os::getDevNodeNumberProperty(node, DevNodeProperty::BusNumber, number));
    EXPECT_EQ(number, 0u);
    std::vector<std::string> texts;
    ASSERT_TRUE(pwr::os::getDevNodeTextProperty(node, DevNodeProperty::DeviceDescription, texts));
    EXPECT_EQ(texts, std::vector<std::string>{"LPC Controller"});
    ASSERT_TRUE(pwr::os::getDevNodeTextProperty(node, DevNodeProperty::HardwareIds, texts));
    EXPECT_EQ(texts, std::vector<std::string>{"PCI\\VEN_1AB2&DEV_A082&SUBSYS_00000000&REV_10"});
    // The bus number is a number, so asking for it as text is a wrong argument (87), not a missing
    // property (2).
    EXPECT_FALSE(pwr::os::getDevNodeTextProperty(node, DevNodeProperty::BusNumber, texts));
    EXPECT_EQ(pwr::os::getLastError(), 87u);

    // The configuration header carries the ids when the model gives no bytes (the NVMe
    // controller's registers beyond 0x100 give it 4 KiB).
    const auto& nvme = pwr::os::activeMachineModel()->pciDevices()[5];
    ASSERT_EQ(nvme.configSpace.size(), 4096u);
    // Header fields are stored low byte first: B3 1A is vendor 0x1AB3.
    EXPECT_EQ(nvme.configSpace[0], 0xB3);
    EXPECT_EQ(nvme.configSpace[1], 0x1A);
    EXPECT_EQ(nvme.configSpace[0x0B], 0x01);  // class: mass storage
    EXPECT_EQ(nvme.configSpace[0x2E], 0x01);  // subsystem id

    // The XHCI controller's root hub and the four devices of its "usb" section.
    EXPECT_TRUE(pwr::os::getDeviceIdList("USB", ids));
    // One hub and four devices make five. The list is replaced and not added to, since it held the
    // 14 PCI ids before.
    EXPECT_EQ(ids.size(), 5u);
}

// A model made from the demo with its "storage" section replaced.
std::string storageMachine(const std::string& name, const char* drives) {
    nlohmann::json model;
    std::ifstream(pwr::test::demoMachine()) >> model;
    // Only the drives change. The demo's PCI functions stay, so a drive can still name one of them
    // as its parent, such as "0:23.0".
    model["storage"]["drives"] = nlohmann::json::parse(drives);
    const std::string path = pwr::test::makeTempDir(name) + "/machine.json";
    std::ofstream(path) << model.dump();
    return path;
}

// A failed read becomes "(none)", so a comparison in a test fails with a readable text instead of
// needing its own check of the result.
std::string textOf(pwr::os::DevNode node, DevNodeProperty property) {
    std::string text;
    return pwr::os::getDevNodeTextProperty(node, property, 4096, text) ? text : "(none)";
}

// Goes from the disk up to its controller and back down, then over the root's children, so that
// the parent, child and sibling links are shown to agree.
TEST(OsPnpTest, TheDemoDiskHangsOnItsControllerInTheTree) {
    pwr::test::ScopedMachineModel machine(pwr::test::demoMachine());
    ASSERT_TRUE(machine.loaded()) << pwr::os::machineModelError();
    std::vector<std::string> ids;
    ASSERT_TRUE(pwr::os::getDeviceIdList("SCSI", ids));
    ASSERT_EQ(ids, std::vector<std::string>{"SCSI\\Disk&Ven_&Prod_PV_Demo_SSD\\4&2c6a1b9e&0&000000"});
    pwr::os::DevNode disk = 0;
    ASSERT_TRUE(pwr::os::locateDevNode(ids[0], disk));
    EXPECT_TRUE(pwr::os::getDevNodeStatus(disk));
    // Starts at a value other than the expected 0, so the check shows that the call wrote it.
    uint32_t number = 99;
    ASSERT_TRUE(pwr::os::getDevNodeNumberProperty(disk, DevNodeProperty::Address, number));
    EXPECT_EQ(number, 0u);
    EXPECT_EQ(textOf(disk, DevNodeProperty::LocationInformation), "Channel 0, Target 0, Lun 0");

    pwr::os::DevNode controller = 0;
    ASSERT_TRUE(pwr::os::getParentDevNode(disk, controller));
    pwr::os::Guid busType;
    ASSERT_TRUE(pwr::os::getDevNodeGuidProperty(controller, DevNodeProperty::BusTypeGuid, busType));
    EXPECT_EQ(busType, pwr::os::kPciBusType);
    EXPECT_EQ(textOf(controller, DevNodeProperty::DeviceDescription), "SATA AHCI Controller");
    EXPECT_EQ(textOf(controller, DevNodeProperty::Service), "msahci");
    EXPECT_EQ(textOf(controller, DevNodeProperty::Driver), "{4d36e96a-e325-11ce-bfc1-08002be10318}\\0001");
    ASSERT_TRUE(pwr::os::getDevNodeNumberProperty(controller, DevNodeProperty::Address, number));
    EXPECT_EQ(number, 23u << 16);
    pwr::os::DevNode child = 0;
    ASSERT_TRUE(pwr::os::getChildDevNode(controller, child));
    EXPECT_EQ(child, disk);
    // The disk is the controller's only child. Running out of siblings is reported as not found,
    // which is also how the walk below ends.
    EXPECT_FALSE(pwr::os::getSiblingDevNode(disk, child));
    EXPECT_EQ(pwr::os::getLastError(), 2u);
    // The disk's node has no bus type of its own; the controller's, read above, is not passed down
    // to it.
    EXPECT_FALSE(pwr::os::getDevNodeGuidProperty(disk, DevNodeProperty::BusTypeGuid, busType));
    EXPECT_EQ(pwr::os::getLastError(), 2u);

    // The root's children are the PCI functions in model order; the present list starts
    // at the root and holds every node.
    pwr::os::DevNode root = 0;
    ASSERT_TRUE(pwr::os::locateRootDevNode(root));
    EXPECT_FALSE(pwr::os::getParentDevNode(root, child));
    std::vector<std::string> walked;
    // The same variable is the node asked about and the one filled in, so each step moves on from
    // the last child until no sibling is left.
    for (bool more = pwr::os::getChildDevNode(root, child); more; more = pwr::os::getSiblingDevNode(child, child)) {
        std::string id;
        ASSERT_TRUE(pwr::os::getDevNodeId(child, 402, id));
        walked.push_back(id);
    }
    std::vector<std::string> pci;
    ASSERT_TRUE(pwr::os::getDeviceIdList("PCI", pci));
    EXPECT_EQ(walked, pci);
    std::vector<std::string> present;
    ASSERT_TRUE(pwr::os::getPresentDeviceIdList(present));
    EXPECT_EQ(present.front(), "HTREE\\ROOT\\0");
    // The first and last PCI function and the disk stand for the rest: the list reaches below the
    // root's children.
    for (const auto& expected : {pci.front(), pci.back(), ids[0]}) {
        EXPECT_NE(std::find(present.begin(), present.end(), expected), present.end()) << expected;
    }
}

TEST(OsPnpTest, InterfacesListTheirPathsAndInstanceIdsWithinTheCallersBuffer) {
    pwr::test::ScopedMachineModel machine(pwr::test::demoMachine());
    ASSERT_TRUE(machine.loaded()) << pwr::os::machineModelError();
    std::vector<std::string> paths;
    ASSERT_TRUE(pwr::os::getDeviceInterfaceList(pwr::os::kDiskInterfaceClass, true, paths));
    // The path is the instance id with "\" turned into "#", set between the "\\?\" prefix and the
    // GUID of the interface class.
    ASSERT_EQ(paths, std::vector<std::string>{"\\\\?\\SCSI#Disk&Ven_&Prod_PV_Demo_SSD#4&2c6a1b9e&0&000000#"
                                              "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}"});
    std::string instanceId;
    uint32_t type = 0;
    const std::string id = "SCSI\\Disk&Ven_&Prod_PV_Demo_SSD\\4&2c6a1b9e&0&000000";
    // Sizes count bytes of UTF-16 text with its terminator: 51 characters need (51 + 1) * 2 = 104.
    const uint32_t needed = static_cast<uint32_t>((id.size() + 1) * 2);
    ASSERT_TRUE(pwr::os::getDeviceInterfaceInstanceId(paths[0], needed, instanceId, type));
    EXPECT_EQ(instanceId, id);
    EXPECT_EQ(type, pwr::os::kDevicePropertyTypeString);
    // One character less, 102 bytes, is refused whole with 122 and not cut short.
    EXPECT_FALSE(pwr::os::getDeviceInterfaceInstanceId(paths[0], needed - 2, instanceId, type));
    EXPECT_EQ(pwr::os::getLastError(), 122u);
    EXPECT_FALSE(pwr::os::getDeviceInterfaceInstanceId("\\\\?\\nothing", 400, instanceId, type));
    EXPECT_EQ(pwr::os::getLastError(), 2u);

    // A class without devices is no error: the call succeeds and empties the list, which still
    // held the disk's path.
    ASSERT_TRUE(pwr::os::getDeviceInterfaceList(pwr::os::kCdromInterfaceClass, false, paths));
    EXPECT_TRUE(paths.empty());
    ASSERT_TRUE(pwr::os::getDeviceInterfaceList(pwr::os::kUsbHostControllerInterfaceClass, false, paths));
    ASSERT_EQ(paths.size(), 1u);
    ASSERT_TRUE(pwr::os::getDeviceInterfaceInstanceId(paths[0], 400, instanceId, type));
    // rfind with position 0 can match only at the start, so this checks the prefix.
    EXPECT_EQ(instanceId.rfind("PCI\\VEN_1AB2&", 0), 0u);
    // The id ends with device * 8 + function in hex: 13 * 8 + 0 = 104 = 0x68.
    EXPECT_EQ(instanceId.substr(instanceId.size() - 3), "&68");  // 0:13.0

    // A size request, then a text that fits exactly.
    pwr::os::DevNode node = 0;
    ASSERT_TRUE(pwr::os::locateDevNode(instanceId, node));
    std::string text;
    uint32_t required = 0;
    // With no room for the text the call fails but still reports the size it needs: 34 characters
    // and the terminator make 70 bytes. Passing that number back must succeed, as it does below.
    EXPECT_FALSE(pwr::os::getDevNodeTextProperty(node, DevNodeProperty::DeviceDescription, 0, text, &required));
    EXPECT_EQ(pwr::os::getLastError(), 122u);
    EXPECT_EQ(required, (std::string("USB 3.2 eXtensible Host Controller").size() + 1) * 2);
    ASSERT_TRUE(pwr::os::getDevNodeTextProperty(node, DevNodeProperty::DeviceDescription, required, text));
    EXPECT_EQ(text, "USB 3.2 eXtensible Host Controller");
    EXPECT_FALSE(pwr::os::getDevNodeId(node, 10, text));
    EXPECT_EQ(pwr::os::getLastError(), 122u);
}

// The 560-byte pass-through buffer of an IDENTIFY command.
std::vector<uint8_t> passThroughRequest(uint8_t command) {
    // The buffer serves as header and data area in one: 48 bytes of header, then 512 for the
    // answer. It starts as zeros, so setting single bytes is enough to fill the wider header
    // fields, which are stored low byte first.
    std::vector<uint8_t> buffer(pwr::os::kAtaPassThroughHeaderBytes + 512, 0);
    buffer[pwr::os::kAtaLengthOffset] = 48;
    buffer[pwr::os::kAtaFlagsOffset] = pwr::os::kAtaFlagsDataIn;
    // The second byte of the length counts 256s, so 2 here means 512.
    buffer[pwr::os::kAtaDataTransferLengthOffset + 1] = 2;  // 512
    buffer[pwr::os::kAtaTimeOutOffset] = 2;
    // The data starts right behind the header, which is why the test looks for the answer from
    // byte 48 on.
    buffer[pwr::os::kAtaDataBufferOffsetOffset] = 48;
    buffer[pwr::os::kAtaCommandOffset] = command;
    return buffer;
}

// Opens each present drive by its interface path and sends it IDENTIFY and geometry requests, with
// good buffers and with ones that must be refused.
TEST(OsPnpTest, ADriveOpenedByItsInterfacePathAnswersIdentifyAndGeometry) {
    // The four drives differ on purpose: a disk with a full answer, an optical drive that answers
    // only 100 bytes and has a geometry, an optical drive with no identify data, a geometry error
    // and no address, and a disk that is not present.
    const std::string path = storageMachine("pnp-drives", R"([
        {"interface": "disk", "instanceId": "SCSI\\Disk\\1", "parent": "0:23.0",
         "identify": {"model": "Disk One", "words": {"217": 1}}},
        {"interface": "cdrom", "instanceId": "SCSI\\CdRom\\2", "parent": "0:23.0", "address": 1,
         "identify": {"model": "Optical", "bytes": 100},
         "geometry": {"cylinders": 10, "tracksPerCylinder": 2, "sectorsPerTrack": 3, "bytesPerSector": 2048}},
        {"interface": "cdrom", "instanceId": "SCSI\\CdRom\\3", "geometryError": 1117, "missing": ["address"]},
        {"interface": "disk", "instanceId": "SCSI\\Disk\\4", "present": false}])");
    pwr::test::ScopedMachineModel machine(path);
    ASSERT_TRUE(machine.loaded()) << pwr::os::machineModelError();
    std::vector<std::string> disks;
    std::vector<std::string> allDisks;
    std::vector<std::string> optical;
    ASSERT_TRUE(pwr::os::getDeviceInterfaceList(pwr::os::kDiskInterfaceClass, true, disks));
    ASSERT_TRUE(pwr::os::getDeviceInterfaceList(pwr::os::kDiskInterfaceClass, false, allDisks));
    ASSERT_TRUE(pwr::os::getDeviceInterfaceList(pwr::os::kCdromInterfaceClass, true, optical));
    ASSERT_EQ(disks.size(), 1u);
    // Asking for present devices only leaves out the fourth drive; with false it is listed too, as
    // the second disk.
    ASSERT_EQ(allDisks.size(), 2u);
    ASSERT_EQ(optical.size(), 2u);

    // The phantom drive: found by a phantom locate only, not in the tree, cannot be opened.
    pwr::os::DevNode node = 0;
    EXPECT_FALSE(pwr::os::locateDevNode("SCSI\\Disk\\4", node));
    ASSERT_TRUE(pwr::os::locateDevNode("SCSI\\Disk\\4", node, true));
    EXPECT_FALSE(pwr::os::getDevNodeStatus(node));
    EXPECT_EQ(pwr::os::openDevice(allDisks[1]), pwr::os::kInvalidDeviceHandle);
    EXPECT_EQ(pwr::os::getLastError(), 2u);
    uint32_t number = 0;
    ASSERT_TRUE(pwr::os::locateDevNode("SCSI\\CdRom\\3", node));
    // The model lists this drive's address as missing, so the node exists but the property does
    // not.
    EXPECT_FALSE(pwr::os::getDevNodeNumberProperty(node, DevNodeProperty::Address, number));

    struct Case {
        // An index into the drives list below, which holds the present drives only.
        std::size_t drive;
        uint8_t command;
        uint32_t error;           // 0: answered
        uint32_t answeredBytes;   // IDENTIFY bytes
    };
    const std::vector<std::string> drives = {disks[0], optical[0], optical[1]};
    // 0xEC is the IDENTIFY of a disk and 0xA1 that of an optical drive. A drive sent the other
    // kind's command fails with 1117, and so does the third drive even for its own kind, as it has
    // no identify data.
    const Case cases[] = {{0, 0xEC, 0, 512}, {0, 0xA1, 1117, 0}, {1, 0xA1, 0, 100}, {1, 0xEC, 1117, 0},
                          {2, 0xA1, 1117, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.drive) + " " + std::to_string(c.command));
        pwr::os::DeviceHandle handle = pwr::os::openDevice(drives[c.drive]);
        ASSERT_NE(handle, pwr::os::kInvalidDeviceHandle);
        std::vector<uint8_t> input = passThroughRequest(c.command);
        // Filled with 0xAA so that a byte the call leaves alone cannot pass for a zero it wrote.
        std::vector<uint8_t> output(input.size(), 0xAA);
        uint32_t returned = 0;
        const bool ok = pwr::os::deviceIoControl(handle, pwr::os::kIoctlAtaPassThrough, input.data(),
                                                 static_cast<uint32_t>(input.size()), output.data(),
                                                 static_cast<uint32_t>(output.size()), &returned);
        EXPECT_EQ(ok, c.error == 0);
        if (ok) {
            // Counts the header and the bytes answered: 560 for the disk, 148 for the optical
            // drive.
            EXPECT_EQ(returned, 48 + c.answeredBytes);
            // Model number words 27-46 carry their characters high byte first; what the
            // drive did not answer reads zero.
            EXPECT_EQ(output[48 + 54], c.drive == 0 ? 'i' : 'p');
            // Word 27 is at bytes 54 and 55 of the data. "Disk One" puts 'i' in the first and 'D'
            // in the second; "Optical" puts 'p' and 'O'.
            EXPECT_EQ(output[48 + 55], c.drive == 0 ? 'D' : 'O');
            // Word 217 starts at byte 434. The disk's model sets it to 1; the optical drive's
            // answer ends at byte 100, so the 0xAA there must have been cleared to 0.
            EXPECT_EQ(output[48 + 2 * 217], c.drive == 0 ? 1 : 0);
        } else {
            EXPECT_EQ(pwr::os::getLastError(), c.error);
        }
        // An output that cannot hold the data is refused, also for an offset far past it.
        EXPECT_FALSE(pwr::os::deviceIoControl(handle, pwr::os::kIoctlAtaPassThrough, input.data(),
                                              static_cast<uint32_t>(input.size()), output.data(), 100, &returned));
        // Also expected for the commands that failed with 1117 above, so the buffer sizes are
        // checked before the command is looked at.
        EXPECT_EQ(pwr::os::getLastError(), 122u);
        std::vector<uint8_t> farOffset = input;
        // Sets all eight bytes of the offset, giving the largest 64-bit value. Adding the length
        // of 512 would wrap round to 511 and seem to fit, so the bounds check must not rest on
        // that sum.
        std::fill(farOffset.begin() + pwr::os::kAtaDataBufferOffsetOffset,
                  farOffset.begin() + pwr::os::kAtaDataBufferOffsetOffset + 8, 0xFF);
        EXPECT_FALSE(pwr::os::deviceIoControl(handle, pwr::os::kIoctlAtaPassThrough, farOffset.data(),
                                              static_cast<uint32_t>(farOffset.size()), output.data(),
                                              static_cast<uint32_t>(output.size()), &returned));
        EXPECT_EQ(pwr::os::getLastError(), 122u);
        // An opened drive answers control requests, not plain reads.
        EXPECT_FALSE(pwr::os::readDevice(handle, output.data(), 4, &returned));
        EXPECT_TRUE(pwr::os::closeDevice(handle));
    }

    struct GeometryCase {
        std::size_t drive;
        uint32_t error;
    };
    // The disk does not know the optical drives' geometry request and fails with 1, the second
    // drive answers, and the third gives the geometryError of its model.
    for (const auto& c : {GeometryCase{0, 1}, GeometryCase{1, 0}, GeometryCase{2, 1117}}) {
        pwr::os::DeviceHandle handle = pwr::os::openDevice(drives[c.drive]);
        ASSERT_NE(handle, pwr::os::kInvalidDeviceHandle);
        uint8_t geometry[pwr::os::kDiskGeometryExBytes] = {};
        uint32_t returned = 0;
        const bool ok = pwr::os::deviceIoControl(handle, pwr::os::kIoctlCdromGetDriveGeometryEx, nullptr, 0,
                                                 geometry, sizeof(geometry), &returned);
        EXPECT_EQ(ok, c.error == 0) << c.drive;
        if (ok) {
            EXPECT_EQ(geometry[pwr::os::kGeometryCylindersOffset], 10);
            // 2048 is 0x0800, stored low byte first, so the second byte is 8.
            EXPECT_EQ(geometry[pwr::os::kGeometryBytesPerSectorOffset + 1], 8);  // 2048
            // The same request that just succeeded is refused when the output is said to be 31
            // bytes long.
            EXPECT_FALSE(pwr::os::deviceIoControl(handle, pwr::os::kIoctlCdromGetDriveGeometryEx, nullptr, 0,
                                                  geometry, 31, &returned));
            EXPECT_EQ(pwr::os::getLastError(), 122u);
        } else {
            EXPECT_EQ(pwr::os::getLastError(), c.error);
        }
        pwr::os::closeDevice(handle);
    }
}

// With no model in force the tree calls fail as not found instead of giving empty lists, so a
// caller can tell "no tree" from "no such devices".
TEST(OsPnpTest, WithoutAMachineModelTheTreeAndItsInterfacesAreNotFound) {
    pwr::test::ScopedMachineModel none("");
    std::vector<std::string> list;
    pwr::os::DevNode node = 0;
    std::string text;
    uint32_t type = 0;
    // The calls in a braced list run from left to right, and the index printed on a failure tells
    // which one it was. The last error checked after the loop is what remains once all of them
    // have run.
    const std::vector<bool> answers = {
        pwr::os::getPresentDeviceIdList(list),
        pwr::os::getDeviceInterfaceList(pwr::os::kDiskInterfaceClass, true, list),
        pwr::os::getDeviceInterfaceInstanceId("\\\\?\\x", 400, text, type),
        pwr::os::locateRootDevNode(node),
        pwr::os::getChildDevNode(1, node),
        pwr::os::getDevNodeStatus(1),
    };
    for (std::size_t i = 0; i < answers.size(); ++i) {
        EXPECT_FALSE(answers[i]) << i;
    }
    EXPECT_EQ(pwr::os::getLastError(), 2u);
    // The path is well formed, so the failure comes from there being no device behind it.
    EXPECT_EQ(pwr::os::openDevice("\\\\?\\SCSI#Disk#1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}"),
              pwr::os::kInvalidDeviceHandle);
    EXPECT_EQ(pwr::os::getLastError(), 2u);
}

// Separates three failures: a function without a node, a node without properties, and no model at
// all.
TEST(OsPnpTest, MissingPropertiesAndAMissingListAreNotFound) {
    const std::string dir = pwr::test::makeTempDir("pnp-missing");
    nlohmann::json model;
    std::ifstream(pwr::test::demoMachine()) >> model;
    // The drive and the USB controller hang on the demo's PCI functions.
    model.erase("storage");
    // Both sections go because their devices name parents among the PCI functions, which are
    // replaced next.
    model.erase("usb");
    // The first function has no node; the second has one but lacks every property read below.
    model["pciDevices"] = nlohmann::json::parse(R"([
        {"bus": 0, "device": 1, "function": 0, "vendorId": 1, "deviceId": 2, "description": "No node",
         "missing": ["devNode"]},
        {"bus": 0, "device": 2, "function": 0, "vendorId": 1, "deviceId": 3, "description": "Bare",
         "missing": ["address", "busNumber", "description", "hardwareId"]}])");
    const std::string path = dir + "/machine.json";
    std::ofstream(path) << model.dump();
    {
        // The inner block ends this model's scope before the one without a model is set up further
        // down.
        pwr::test::ScopedMachineModel machine(path);
        ASSERT_TRUE(machine.loaded()) << pwr::os::machineModelError();
        std::vector<std::string> ids;
        ASSERT_TRUE(pwr::os::getDeviceIdList("PCI", ids));
        ASSERT_EQ(ids.size(), 2u);
        pwr::os::DevNode node = 0;
        // A listed id does not promise a node: both functions are in the list, but only the second
        // can be located.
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
        // No node has the number 99, which is a wrong argument (87); a property missing from a
        // real node gave 2 above.
        EXPECT_FALSE(pwr::os::getDevNodeNumberProperty(99, DevNodeProperty::Address, number));
        EXPECT_EQ(pwr::os::getLastError(), 87u);
    }
    pwr::test::ScopedMachineModel none("");
    std::vector<std::string> ids;
    // Without a model even the list call fails, unlike the demo's optical drive class, which gives
    // an empty list and succeeds.
    EXPECT_FALSE(pwr::os::getDeviceIdList("PCI", ids));
    EXPECT_EQ(pwr::os::getLastError(), 2u);
}

}  // namespace
