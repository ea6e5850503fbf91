// The USB enumeration: host controllers by device interface, their root hubs and every hub
// below, through the hub requests; names from the device tree by driver key.
#include "plugins/platform/link/usb_enumeration.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "os/error.h"
#include "os/pnp.h"
#include "pci_devices/pci_enumeration.h"
#include "plugins/platform/link/pci_access.h"
#include "runtime/base_address.h"
#include "runtime/logging.h"
#include "runtime/system_info.h"
#include "runtime/unread_words.h"

namespace {

// Finds the USB host controllers, keeps those whose class code is XHCI, and appends records of the
// controllers and of the devices and hubs connected to them to devList(). enumerateHostControllers
// hands each interface path to enumerateController, which adds the controller record and then lets
// UsbHubNode::enumerateHub walk the hubs recursively. Hub requests give the link facts, the device
// tree gives names by driver key, and PCI and MMIO reads give latencies and timeouts. Register
// words that could not be read go to one shared tracker, cleared at the start of a run.
constexpr const char* kUsbEnumerationTag = "xhci-lpm";
// Compared with the class dword at configuration offset 8 after a shift right by 8, which drops
// the revision byte: 0x0C033001 gives 0x0C0330.
constexpr uint32_t kXhciClassCode = 0x0C0330;

// The same code as kGetNodeInformation: the handle it is sent to decides the meaning, a host
// controller here and a hub there. The two answers have different layouts, so the handles must not
// be mixed up.
constexpr uint32_t kGetRootHubName = 0x220408;
constexpr uint32_t kGetNodeInformation = 0x220408;
constexpr uint32_t kGetNodeConnectionInformation = 0x22040C;
constexpr uint32_t kGetDescriptorFromNodeConnection = 0x220410;
constexpr uint32_t kGetNodeConnectionName = 0x220414;
constexpr uint32_t kGetNodeConnectionDriverKeyName = 0x220420;
constexpr uint32_t kGetHcdDriverKeyName = 0x220424;
constexpr uint32_t kGetNodeConnectionInformationEx = 0x220448;
constexpr uint32_t kGetNodeConnectionInformationExV2 = 0x22045C;

// Copies bytes instead of casting the pointer, because fields here sit at unaligned offsets such
// as 31. The caller must have checked that four bytes are there.
uint32_t u32At(const uint8_t* at) {
    uint32_t value = 0;
    std::memcpy(&value, at, sizeof(value));
    return value;
}

void putU32(uint8_t* at, uint32_t value) {
    std::memcpy(at, &value, sizeof(value));
}

// The UTF-16 text of `size` bytes at `bytes`, up to its first NUL, as UTF-8.
std::string utf16Text(const uint8_t* bytes, uint32_t size) {
    // Bytes are combined low byte first. An odd last byte is ignored: a size of 5 reads the units
    // at 0 and 2 and stops. Text without a NUL ends where the bytes end.
    std::u16string units;
    for (uint32_t at = 0; at + 1 < size; at += 2) {
        const auto unit = static_cast<char16_t>(bytes[at] | (bytes[at + 1] << 8));
        if (unit == u'\0') {
            break;
        }
        units.push_back(unit);
    }
    return pwr::u16StringToString(units);
}

// Trailing tab, form feed, vertical tab, line feed and carriage return removed; blanks stay.
std::string trimmed(std::string text) {
    while (!text.empty() && std::strchr("\t\f\v\n\r", text.back()) != nullptr) {
        text.pop_back();
    }
    return text;
}

// One buffer serves as request and answer, so a call may overwrite the request fields; a caller
// that tries again must fill them in anew. The returned count is zeroed first so that the length
// checks do not see an older one.
bool ioControl(pwr::os::DeviceHandle device, uint32_t code, std::vector<uint8_t>& buffer, uint32_t& returned) {
    returned = 0;
    return pwr::os::deviceIoControl(device, code, buffer.data(), static_cast<uint32_t>(buffer.size()), buffer.data(),
                                    static_cast<uint32_t>(buffer.size()), &returned);
}

// A name request in two steps: the length first (a buffer of `nameAt` + 2 bytes), then the
// whole answer of that length. The name is read within both the answer and the buffer.
// `lengthFailure` receives which step failed (1 or 2; 0 on success).
std::string twoStepName(pwr::os::DeviceHandle device, uint32_t code, uint32_t port, uint32_t lengthAt,
                        uint32_t nameAt, uint32_t minimumLength, int& failure) {
    // The outcome is 1 when the length could not be read, 3 when it was read but is out of range,
    // and 2 when the second request failed. An empty name is returned in each of these cases.
    failure = 0;
    std::vector<uint8_t> probe(nameAt + 2, 0);
    // nameAt tells the two layouts apart: at 8 the structure opens with the port number, followed
    // by the length and the name; at 4 the length comes first and no port is sent.
    if (nameAt == 8) {
        putU32(probe.data(), port);
    }
    uint32_t returned = 0;
    if (!ioControl(device, code, probe, returned) || returned < lengthAt + 4) {
        failure = 1;
        return std::string();
    }
    const uint32_t length = u32At(probe.data() + lengthAt);
    // With the callers' values, the lower limit makes sure that the header fits the second buffer
    // and that something follows it; the upper one bounds the allocation. With the limit of 6 used
    // for the controller's driver key, 4 header bytes and a lone NUL are refused.
    if (length <= minimumLength || length > 0x10000) {
        failure = 3;
        return std::string();
    }
    std::vector<uint8_t> answer(length, 0);
    if (nameAt == 8) {
        putU32(answer.data(), port);
    }
    if (!ioControl(device, code, answer, returned) || returned <= nameAt) {
        failure = 2;
        return std::string();
    }
    return utf16Text(answer.data() + nameAt, returned - nameAt);
}

// Opens a device by path; the invalid handle on failure.
pwr::os::DeviceHandle openPath(const std::string& path) {
    return pwr::os::openDevice(path);
}

}  // namespace

std::string getRootHubName(pwr::os::DeviceHandle controller) {
    int failure = 0;
    const std::string name = twoStepName(controller, kGetRootHubName, 0, 0, 4, 4, failure);
    if (failure == 1 || failure == 3) {
        PW_WARNING("WARNING: Failed to get root hub name length\n");
    } else if (failure == 2) {
        PW_WARNING("WARNING: Failed to get root hub device name. error %lu\n",
                   static_cast<unsigned long>(pwr::os::getLastError()));
    }
    return trimmed(name);
}

std::string getHcdDriverKeyName(pwr::os::DeviceHandle controller) {
    int failure = 0;
    const std::string key = twoStepName(controller, kGetHcdDriverKeyName, 0, 0, 4, 6, failure);
    if (failure == 1) {
        PW_WARNING("WARNING: Failed to get driver key name length.\n");
    } else if (failure == 3) {
        PW_WARNING("WARNING: Driver key name length is wrong.\n");
    } else if (failure == 2) {
        PW_WARNING("WARNING: Failed to get driver key name. error %lu\n",
                   static_cast<unsigned long>(pwr::os::getLastError()));
    }
    return key;
}

std::string getNodeConnectionDriverKeyName(pwr::os::DeviceHandle hub, uint32_t port) {
    int failure = 0;
    // The port is at 0, the length at 4 and the name at 8. An empty result is a case the caller
    // plans for: enumerateHub then looks a device up through the hub's own key and the port.
    const std::string key = twoStepName(hub, kGetNodeConnectionDriverKeyName, port, 4, 8, 8, failure);
    if (failure == 1 || failure == 3) {
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kUsbEnumerationTag, "DEBUG: Failed to get node connection driver key length from xHCI Driver.\n");
    } else if (failure == 2) {
        PW_WARNING("WARNING: Failed to get node connection driver key. error %lu\n",
                   static_cast<unsigned long>(pwr::os::getLastError()));
    }
    return key;
}

std::string getNodeConnectionName(pwr::os::DeviceHandle hub, uint32_t port) {
    std::vector<uint8_t> buffer(512, 0);
    putU32(buffer.data(), port);
    uint32_t returned = 0;
    if (!ioControl(hub, kGetNodeConnectionName, buffer, returned) || returned <= 8) {
        PW_WARNING("WARNING: Failed to get node connection name. error %lu\n",
                   static_cast<unsigned long>(pwr::os::getLastError()));
        return std::string();
    }
    return trimmed(utf16Text(buffer.data() + 8, returned - 8));
}

bool getNodeConnectionInfo(pwr::os::DeviceHandle hub, uint32_t port, UsbPortConnection& connection) {
    constexpr uint32_t kSize = 365;
    std::vector<uint8_t> buffer(kSize, 0);
    putU32(buffer.data(), port);
    uint32_t returned = 0;
    bool extended = true;
    // The last field read below is the status dword at bytes 31 to 34, so fewer than 35 bytes
    // count as failure.
    if (!ioControl(hub, kGetNodeConnectionInformationEx, buffer, returned) || returned < 35) {
        extended = false;
        // The failed call may have written into the buffer, so it is cleared and the port put back
        // before the plain request is tried.
        std::fill(buffer.begin(), buffer.end(), 0);
        putU32(buffer.data(), port);
        if (!ioControl(hub, kGetNodeConnectionInformation, buffer, returned) || returned < 35) {
            PW_WARNING("WARNING: Failed to get node connection information. error %lu\n",
                       static_cast<unsigned long>(pwr::os::getLastError()));
            return false;
        }
    }
    connection.connectionIndex = u32At(buffer.data());
    connection.connectionStatus = u32At(buffer.data() + 31);
    connection.deviceIsHub = buffer[24] != 0;
    // The extended answer carries the speed code itself. The plain one carries a flag for low
    // speed, turned into 0 when set and 1 when clear, so speeds 2 and 3 can come from the extended
    // path alone.
    connection.speed = extended ? buffer[23] : (buffer[23] != 0 ? 0 : 1);
    // A speed of 2 is checked with a further request, whose flag bit 0 raises it to 3. If that
    // request fails, the speed stays 2 and the port still counts as read.
    if (connection.speed == 2) {
        std::vector<uint8_t> v2(16, 0);
        putU32(v2.data(), port);
        putU32(v2.data() + 4, 16);
        putU32(v2.data() + 8, 4);  // USB 3.0 only
        if (ioControl(hub, kGetNodeConnectionInformationExV2, v2, returned) && returned >= 16) {
            if ((u32At(v2.data() + 12) & 1u) != 0) {
                connection.speed = 3;
            }
        } else {
            PW_WARNING("WARNING: Failed to get node connection information. error %lu\n",
                       static_cast<unsigned long>(pwr::os::getLastError()));
        }
    }
    return true;
}

UsbBosCapabilities parseBosDescriptor(const uint8_t* bytes, uint32_t size) {
    UsbBosCapabilities capabilities;
    // Bytes too short for the 5-byte header, or of another descriptor type, give the default
    // capabilities, the same result as a descriptor that lists none known here.
    if (bytes == nullptr || size < 5 || bytes[1] != 15) {
        return capabilities;
    }
    const uint32_t headerLength = bytes[0];
    const uint32_t totalLength = static_cast<uint32_t>(bytes[2] | (bytes[3] << 8));
    uint32_t capabilitiesLeft = bytes[4];
    // Never past the bytes there are, whatever the descriptor claims.
    const uint32_t end = totalLength < size ? totalLength : size;
    // Example with a 5-byte header, total length 22 and two capabilities: a 7-byte one at 5, then
    // a 10-byte one at 12, and the walk ends at 22. A claimed header length of 0 stops at once, as
    // byte 1 is 15 and not 16.
    uint32_t at = headerLength;
    // The bounds test has to come before the type test, since the loop reads the length, the
    // descriptor type and the capability type from those three bytes.
    while (capabilitiesLeft > 0 && at + 3 <= end && bytes[at + 1] == 16) {
        const uint32_t length = bytes[at];
        // A length below 3 cannot cover those three bytes, and 0 would keep the walk on the same
        // spot; a length past the end would let the fields below be read outside the descriptor.
        // Capabilities found so far are kept.
        if (length < 3 || at + length > end) {
            break;
        }
        const uint8_t type = bytes[at + 2];
        // The minimum length covers the highest byte read: for type 3 that is byte 9, hence 10.
        // Shorter entries are passed over and the walk continues.
        if (type == 2 && length >= 7) {
            capabilities.lpmSupported = capabilities.lpmSupported || (bytes[at + 3] & 0x2) != 0;
        } else if (type == 3 && length >= 10) {
            capabilities.superSpeedCapability = true;
            const uint16_t speeds = static_cast<uint16_t>(bytes[at + 4] | (bytes[at + 5] << 8));
            capabilities.superSpeedSupported = capabilities.superSpeedSupported || (speeds & 0x8) != 0;
            // U1 takes one byte and U2 two, low byte first: 0xFF, 0x07 gives 2047. If several such
            // entries occur, the flags accumulate while the latencies are those of the last one.
            capabilities.u1ExitLatency = bytes[at + 7];
            capabilities.u2ExitLatency = static_cast<uint16_t>(bytes[at + 8] | (bytes[at + 9] << 8));
        }
        at += length;
        --capabilitiesLeft;
    }
    return capabilities;
}

UsbBosCapabilities getBosCapabilities(pwr::os::DeviceHandle hub, uint32_t port) {
    constexpr uint32_t kHeader = 12;
    const auto request = [hub, port](uint16_t length, std::vector<uint8_t>& buffer) {
        // The buffer is rebuilt for the second call too, since the first answer has replaced the
        // request. Bytes 8 and 9 stay 0; the length goes low byte first, so 22 becomes 0x16, 0x00.
        buffer.assign(kHeader + length, 0);
        putU32(buffer.data(), port);
        buffer[4] = 0x80;  // device to host
        buffer[5] = 6;     // GET_DESCRIPTOR
        buffer[6] = 0x00;  // BOS, index 0
        buffer[7] = 0x0F;
        buffer[10] = static_cast<uint8_t>(length & 0xFF);
        buffer[11] = static_cast<uint8_t>(length >> 8);
        uint32_t returned = 0;
        return ioControl(hub, kGetDescriptorFromNodeConnection, buffer, returned) && returned == kHeader + length;
    };
    std::vector<uint8_t> buffer;
    if (!request(5, buffer)) {
        return UsbBosCapabilities{};
    }
    // The first answer is just the 5-byte header, wanted for its total length in bytes 2 and 3;
    // the second request then fetches that many bytes. A total below 5 could not even hold the
    // header, so default capabilities are returned.
    const uint16_t totalLength = static_cast<uint16_t>(buffer[kHeader + 2] | (buffer[kHeader + 3] << 8));
    if (totalLength < 5 || !request(totalLength, buffer)) {
        return UsbBosCapabilities{};
    }
    return parseBosDescriptor(buffer.data() + kHeader, totalLength);
}

// Device tree lookups: a depth-first pre-order walk from the root for the node whose driver
// key is the one asked for.
namespace {

// Buffer sizes of the property reads, in bytes.
constexpr uint32_t kWideDriverKeyBytes = 400;
// getDeviceDescription searches with the 400-byte size, the hub and child lookups with this one. A
// key that does not fit makes nodeText fail, and the node is passed over as if its key were
// different.
constexpr uint32_t kDriverKeyBytes = 200;
constexpr uint32_t kDescriptionBytes = 400;

// A text property of a node read into a buffer of that many bytes; false when it cannot be
// read or does not fit.
bool nodeText(pwr::os::DevNode node, pwr::os::DevNodeProperty property, uint32_t bufferBytes, std::string& text) {
    return pwr::os::getDevNodeTextProperty(node, property, bufferBytes, text);
}

// The next node of the pre-order walk, or 0 at its end.
pwr::os::DevNode nextInWalk(pwr::os::DevNode node, pwr::os::DevNode root) {
    // Child first, else the next sibling, else the nearest ancestor's sibling. For a root with
    // children A and B, where A has A1 and A2, the order is root, A, A1, A2, B, then 0. The climb
    // ends at the root, so the root's own siblings are not visited.
    pwr::os::DevNode next = 0;
    if (pwr::os::getChildDevNode(node, next)) {
        return next;
    }
    while (node != root) {
        if (pwr::os::getSiblingDevNode(node, next)) {
            return next;
        }
        if (!pwr::os::getParentDevNode(node, node)) {
            return 0;
        }
    }
    return 0;
}

// The first node whose driver key is `driverKey`: 0 when none (`rootFound` false when the
// root could not be located).
pwr::os::DevNode findByDriverKey(const std::string& driverKey, uint32_t keyBytes, bool& rootFound) {
    pwr::os::DevNode root = 0;
    rootFound = pwr::os::locateRootDevNode(root);
    if (!rootFound) {
        return 0;
    }
    for (pwr::os::DevNode node = root; node != 0; node = nextInWalk(node, root)) {
        std::string key;
        // Nodes without a readable driver key are passed over, so one such node does not end the
        // search. When keys repeat, the first in walk order is returned.
        if (nodeText(node, pwr::os::DevNodeProperty::Driver, keyBytes, key) && key == driverKey) {
            return node;
        }
    }
    return 0;
}

}  // namespace

// An empty string covers three cases: no root node, no node with the key, or no readable
// description. It is up to the caller to put another name in its place.
std::string getDeviceDescription(const std::string& driverKey) {
    bool rootFound = false;
    const pwr::os::DevNode node = findByDriverKey(driverKey, kWideDriverKeyBytes, rootFound);
    if (!rootFound) {
        PW_WARNING("WARNING: Failed to locate root device node.\n");
        return std::string();
    }
    if (node == 0) {
        PW_WARNING("WARNING: Could not find device description.\n");
        return std::string();
    }
    std::string description;
    if (!nodeText(node, pwr::os::DevNodeProperty::DeviceDescription, kDescriptionBytes, description)) {
        PW_WARNING("WARNING: Failed to get device description for driver key.\n");
        return std::string();
    }
    return trimmed(description);
}

std::string getUSBHubDriverKey(const std::string& controllerDriverKey) {
    bool rootFound = false;
    const pwr::os::DevNode node = findByDriverKey(controllerDriverKey, kDriverKeyBytes, rootFound);
    if (!rootFound) {
        PW_WARNING("WARNING: Failed to locate root device node in getUSBHubDriverKey.\n");
        return std::string();
    }
    if (node == 0) {
        PW_WARNING("WARNING: Could not find hub driver key \n");
        return std::string();
    }
    // The first child of the controller's node is taken as its root hub; further children are not
    // looked at.
    pwr::os::DevNode child = 0;
    if (!pwr::os::getChildDevNode(node, child)) {
        PW_WARNING("WARNING: Failed to get the child of device in getUSBHubDriverKey.\n");
        return std::string();
    }
    // The key's size first, then the key in a buffer of that size.
    std::string key;
    uint32_t required = 0;
    pwr::os::getDevNodeTextProperty(child, pwr::os::DevNodeProperty::Driver, 0, key, &required);
    if (required == 0) {
        PW_WARNING("WARNING: Failed to get hub driver key length using parent driver key.\n");
        return std::string();
    }
    if (!nodeText(child, pwr::os::DevNodeProperty::Driver, required, key)) {
        PW_WARNING("WARNING: Failed to get hub driver key using parent driver key.\n");
        return std::string();
    }
    return key;
}

std::string getChildDeviceDescription(const std::string& parentDriverKey, uint32_t port) {
    pwr::os::DevNode root = 0;
    if (!pwr::os::locateRootDevNode(root)) {
        PW_WARNING("WARNING: Failed to locate root device node.\n");
        return std::string();
    }
    // Every node with the key is tried in walk order, until one has a child at the port.
    for (pwr::os::DevNode node = root; node != 0; node = nextInWalk(node, root)) {
        std::string key;
        if (!nodeText(node, pwr::os::DevNodeProperty::Driver, kDriverKeyBytes, key) || key != parentDriverKey) {
            continue;
        }
        pwr::os::DevNode child = 0;
        if (!pwr::os::getChildDevNode(node, child)) {
            PW_WARNING("WARNING: Failed to get the child of device.\n");
            continue;
        }
        // Goes through the node's children by sibling and compares their address property with the
        // port number. A child whose address cannot be read is passed over.
        for (; child != 0;) {
            uint32_t address = 0;
            if (!pwr::os::getDevNodeNumberProperty(child, pwr::os::DevNodeProperty::Address, address)) {
                PW_WARNING("WARNING: Failed to get device address using parent driver key\n");
            } else if (address == port) {
                std::string description;
                // The first child at the port settles the search: without a readable description
                // the answer is empty, and later nodes with the same key are not tried.
                if (!nodeText(child, pwr::os::DevNodeProperty::DeviceDescription, kDescriptionBytes, description)) {
                    PW_WARNING("WARNING: Failed to get child device description using parent driver key.\n");
                    return std::string();
                }
                return trimmed(description);
            }
            pwr::os::DevNode sibling = 0;
            child = pwr::os::getSiblingDevNode(child, sibling) ? sibling : 0;
        }
    }
    PW_WARNING("WARNING: Could not find device description for driver key.\n");
    return std::string();
}

namespace {

// The words found unread in the current enumeration, each said once.
pwr::UnreadWords& enumerationUnreadWords() {
    // Created at first use and kept for the process, so its contents outlive a run;
    // enumerateHostControllers clears it and sets the feature name before it goes through the
    // controllers.
    static pwr::UnreadWords words(kUsbEnumerationTag);
    return words;
}

std::string controllerText(uint32_t bus, uint32_t device, uint32_t function) {
    return "the XHCI controller " + std::to_string(bus) + "/" + std::to_string(device) + "/" +
           std::to_string(function);
}

// The key of a configuration dword among the words said, apart from every MMIO address.
uint64_t configKey(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset) {
    // Bit 63 marks configuration keys; below it lie the bus from bit 24, the device from 19, the
    // function from 16 and the offset in the low bits. Controller 0/20/0 with offset 0x10 gives
    // 0x8000000000A00010.
    return (uint64_t{1} << 63) | (uint64_t{bus} << 24) | (uint64_t{device} << 19) | (uint64_t{function} << 16) |
           offset;
}

// Says the word a controller register read found unread (its base or capability word, or the
// register at `offset`), with what is left out for it.
void sayUnread(XhciUnread unread, uint32_t bus, uint32_t device, uint32_t function, uint32_t offset,
               const char* registerName, const char* consequence) {
    if (unread == XhciUnread::kNone) {
        return;
    }
    if (unread == XhciUnread::kBase) {
        pwr::UnreadWords& said = enumerationUnreadWords();
        // Without a usable base there is no MMIO address to serve as key, so the configuration
        // dword stands for it. Both halves are read again for the message, which tells a base of
        // all ones from a value that locates nothing.
        if (said.mark(configKey(bus, device, function, 0x10))) {
            const uint32_t high = readPCIeDword(bus, device, function, 0x14);
            const uint32_t low = readPCIeDword(bus, device, function, 0x10);
            const uint64_t value = uint64_t{high} << 32 | low;
            char where[48];
            std::snprintf(where, sizeof where, "PCI %u:%u.%u offset 0x10", bus, device, function);
            const bool allOnes = pwr::readsAllOnes(low) || pwr::readsAllOnes(high);
            PW_ERROR("ERROR: %s\n", pwr::baseLocatesNothingLine(said.feature(), "address register (BAR0/BAR1) of " +
                                                                                controllerText(bus, device, function),
                                                                where, !allOnes, value, allOnes, consequence)
                                        .c_str());
        }
        return;
    }
    // An MMIO word is keyed by its address (the base was read just before).
    uint64_t base = 0;
    readXhciBase(bus, device, function, base);
    if (unread == XhciUnread::kCapability) {
        enumerationUnreadWords().say(
            base, [&] { return "capability register of " + controllerText(bus, device, function); },
            consequence);
        return;
    }
    // Keyed by base plus offset, so several devices behind one root port, which share its
    // PORTPMSC, lead to one message.
    enumerationUnreadWords().say(
        base + offset,
        [&] { return std::string(registerName) + " of " + controllerText(bus, device, function); },
        consequence);
}

constexpr const char* kControllerLeftOut = "the controller and its ports are left out";

void sayClassUnread(uint32_t bus, uint32_t device, uint32_t function) {
    // The text says USB host controller and not XHCI, because the class that would tell is the
    // very word that was lost. Offset 0x08 keeps its key apart from the base register's 0x10.
    enumerationUnreadWords().say(
        configKey(bus, device, function, 0x08),
        [&] {
            return "class code register of the USB host controller " + std::to_string(bus) + "/" +
                   std::to_string(device) + "/" + std::to_string(function);
        },
        kControllerLeftOut);
}

}  // namespace

bool readXhciBase(uint32_t bus, uint32_t device, uint32_t function, uint64_t& base) {
    const uint32_t high = readPCIeDword(bus, device, function, 0x14);
    const uint32_t low = readPCIeDword(bus, device, function, 0x10);
    // A BAR dword reading all ones was not read (the function is gone or powered down): its
    // type bits would name no memory BAR, and the upper dword no physical address. A base of 0
    // locates nothing either.
    const uint64_t value = (uint64_t{high} << 32) | low;
    if (pwr::readsAllOnes(high) || !pwr::baseLocates(value, kXhciBaseMask)) {
        return false;
    }
    base = value & kXhciBaseMask;
    return true;
}

XhciUnread readXhciRegister(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset, uint32_t& value) {
    const uint32_t classCode = static_cast<uint32_t>(readPCIeAddress(bus, device, function, 8, PCI_READ_32)) >> 8;
    // A different class is logged and the read goes on; keeping other controllers out is the job
    // of enumerateController.
    if (classCode != kXhciClassCode) {
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kUsbEnumerationTag, "INFO: Controller type is not XHCI\n");
    }
    uint64_t base = 0;
    if (!readXhciBase(bus, device, function, base)) {
        return XhciUnread::kBase;
    }
    // The capability word at the base is tested before the wanted register, so the result tells a
    // controller that no longer answers from a single register that reads all ones. The caller's
    // value is written on kNone alone.
    if (pwr::readsAllOnes(readMMIOValue(base))) {
        return XhciUnread::kCapability;
    }
    const uint32_t word = readMMIOValue(base + offset);
    if (pwr::readsAllOnes(word)) {
        return XhciUnread::kRegister;
    }
    value = word;
    return XhciUnread::kNone;
}

bool xhciControllerAnswers(uint32_t bus, uint32_t device, uint32_t function) {
    uint32_t capabilities = 0;
    const XhciUnread unread = readXhciRegister(bus, device, function, 0, capabilities);
    sayUnread(unread, bus, device, function, 0, "capability register", kControllerLeftOut);
    return unread == XhciUnread::kNone;
}

void addXhciControllerRecord(uint32_t bus, uint32_t device, uint32_t function, const std::string& name) {
    XhciDeviceInfo record;
    record.m_bus = bus;
    record.m_device = device;
    record.m_function = function;
    setXhciText(record.m_name, name);
    setXhciText(record.m_location,
                std::to_string(bus) + "/" + std::to_string(device) + "/" + std::to_string(function));
    record.m_isXHCIController = 1;
    uint32_t parameters = 0;
    const XhciUnread unread = readXhciRegister(bus, device, function, 0x0C, parameters);
    if (unread == XhciUnread::kNone) {
        // Bits 0 to 7 are the U1 latency and bits 16 to 31 the U2 latency: 0x00C8000A gives 10 and
        // 200.
        record.m_U1DevExitLat = parameters & 0xFF;
        record.m_U2DevExitLat = parameters >> 16;
    } else if (unread == XhciUnread::kRegister) {
        // The controller still answers, so its record is kept, with kXhciNotRead marking the
        // latencies as unread rather than zero.
        record.m_U1DevExitLat = kXhciNotRead;
        record.m_U2DevExitLat = kXhciNotRead;
        sayUnread(unread, bus, device, function, 0x0C, "exit latency register (HCSPARAMS3)",
                  "its U1 and U2 exit latencies are left out");
    } else {
        sayUnread(unread, bus, device, function, 0x0C, "", kControllerLeftOut);
        return;
    }
    devList().push_back(record);
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kUsbEnumerationTag,
               "INFO: XHCI host controller capabilties bus is = %d, dev = %d, func = %d, port = %d, name = %s, "
               "location = %s, m_isHuborDevice = %d, m_isXHCIController = %d, m_U1DevExitLat = %d, "
               "m_U2DevExitLat = %d\n",
               record.m_bus, record.m_device, record.m_function, record.m_port, record.m_name, record.m_location,
               record.m_isHuborDevice, record.m_isXHCIController, record.m_U1DevExitLat, record.m_U2DevExitLat);
}

void addXhciPortRecord(uint32_t bus, uint32_t device, uint32_t function, const UsbPortConnection& connection,
                       const UsbBosCapabilities& bos, const std::string& name, uint32_t port,
                       uint32_t registerPort) {
    XhciDeviceInfo record;
    record.m_bus = bus;
    record.m_device = device;
    record.m_function = function;
    // This is the port number on the hub the device is plugged into; registerPort is the root-hub
    // port that selects the registers below. The two can differ for devices behind a further hub.
    record.m_port = port;
    setXhciText(record.m_name, name);
    record.m_isHuborDevice = 1;
    record.m_hasSuperSpeedCapability = bos.superSpeedCapability ? 1 : 0;
    record.m_isSuperSpeedSupported = bos.superSpeedCapability && bos.superSpeedSupported ? 1 : 0;
    record.m_isLPMSupported = bos.lpmSupported ? 1 : 0;
    record.m_U1DevExitLat = bos.u1ExitLatency;
    record.m_U2DevExitLat = bos.u2ExitLatency;
    record.m_Speed = connection.speed;
    setXhciText(record.m_SpeedString, xhciSpeedString(connection.speed));

    // Without the capability word the port's registers cannot be located: the port is left
    // out (its controller stopped answering after it was found).
    uint32_t capabilities = 0;
    const XhciUnread capabilityRead = readXhciRegister(bus, device, function, 0, capabilities);
    if (capabilityRead != XhciUnread::kNone) {
        sayUnread(capabilityRead, bus, device, function, 0, "capability register",
                  "the ports read after it are left out");
        return;
    }
    // The low byte of the capability word is the length of the capability registers. The port
    // registers start 0x400 after it with 16 bytes per port, numbered from 1, hence 0x3F0 + 16 *
    // port: length 0x80 and port 1 give 0x480, and PORTPMSC follows at 0x484.
    record.m_capLength = capabilities & 0xFF;
    record.m_portRegisterOffset = record.m_capLength + 0x3F0 + 16 * registerPort;
    PW_INFO("INFO: XHCI hub/dev port offset %x, registerCapabilities %lx and hostControllerPort %x\n",
            record.m_portRegisterOffset, static_cast<unsigned long>(capabilities), registerPort);
    // Both timeouts come from one reading of PORTPMSC.
    const uint32_t pmscOffset = record.m_capLength + 0x3F4 + 16 * registerPort;
    uint32_t pmsc = 0;
    const XhciUnread pmscRead = readXhciRegister(bus, device, function, pmscOffset, pmsc);
    if (pmscRead == XhciUnread::kNone) {
        record.m_PortU1Timeout = pmsc & 0xFF;
        record.m_PortU2Timeout = (pmsc >> 8) & 0xFF;
    } else {
        record.m_PortU1Timeout = kXhciNotRead;
        record.m_PortU2Timeout = kXhciNotRead;
        // Only a SuperSpeed link has U1 and U2 timeouts to report (the register of a USB 2
        // port holds other fields): the loss is said for such a device only.
        if (connection.speed == 3) {
            const std::string what = "port power management register (PORTPMSC) of root port " +
                                     std::to_string(registerPort);
            sayUnread(pmscRead, bus, device, function, pmscOffset, what.c_str(),
                      "the U1 and U2 timeouts of its devices are left out");
        }
    }
    devList().push_back(record);
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kUsbEnumerationTag,
               "INFO: XHCI hub/dev capabilties port = %d, name = %s, m_isHuborDevice = %d, m_isXHCIController = %d, "
               "m_Speed = %d, m_SpeedString = %s,  m_isLPMSupported = %d, m_PortU1Timeout = %d, m_PortU2Timeout = "
               "%d, m_U1DevExitLat = %d, m_U2DevExitLat = %d, m_isSuperSpeedSupported = %d\n",
               record.m_port, record.m_name, record.m_isHuborDevice, record.m_isXHCIController, record.m_Speed,
               record.m_SpeedString, record.m_isLPMSupported, record.m_PortU1Timeout, record.m_PortU2Timeout,
               record.m_U1DevExitLat, record.m_U2DevExitLat, record.m_isSuperSpeedSupported);
}

int UsbHubNode::enumerateHub(uint32_t bus, uint32_t device, uint32_t function, uint32_t rootPort) {
    // Walks one hub's ports and recurses into the hubs on them. A rootPort of 0 means this is the
    // root hub, whose own port numbers then select the registers. The handle stays open during the
    // recursion, so each return after a successful open must close it.
    const pwr::os::DeviceHandle hub = openPath("\\\\.\\" + hubName);
    if (hub == pwr::os::kInvalidDeviceHandle) {
        PW_WARNING("WARNING: Failed to obtain handle to hub device. error %lu\n",
                   static_cast<unsigned long>(pwr::os::getLastError()));
        return 1;
    }
    std::vector<uint8_t> information(76, 0);
    uint32_t returned = 0;
    if (!ioControl(hub, kGetNodeInformation, information, returned) || returned < 7) {
        PW_WARNING("WARNING: Failed to get node information for hub. error %lu\n",
                   static_cast<unsigned long>(pwr::os::getLastError()));
        pwr::os::closeDevice(hub);
        return 1;
    }
    const uint32_t portCount = information[6];
    for (uint32_t port = 1; port <= portCount; ++port) {
        UsbPortConnection connection;
        // A status of 1 is a connected device. Empty ports and ports that cannot be read are
        // skipped, and the loop goes on with the next.
        if (!getNodeConnectionInfo(hub, port, connection) || connection.connectionStatus != 1) {
            continue;
        }
        PW_DEBUG("DEBUG: device is connected at port %d\n", port);
        const UsbBosCapabilities bos = getBosCapabilities(hub, port);
        // Every device of a hub chain has its link on the root-hub port the chain hangs from.
        const uint32_t registerPort = rootPort != 0 ? rootPort : port;
        // Example: a hub on root port 3 with a device on its port 2. The device's record has port
        // 2, while its registers are read for root port 3.
        if (connection.deviceIsHub) {
            const std::string key = getNodeConnectionDriverKeyName(hub, port);
            std::string name = getDeviceDescription(key);
            if (name.empty()) {
                name = "Generic USB Hub";
            }
            UsbHubNode child(getNodeConnectionName(hub, port), name, key);
            // Added before the recursion, so a hub's record comes ahead of the records of its
            // devices in devList().
            addXhciPortRecord(bus, device, function, connection, bos, name, port, registerPort);
            // A hub below that fails ends this level too, and so on up to the root hub: the
            // remaining ports are not listed, but records already added stay.
            if (child.enumerateHub(bus, device, function, registerPort) != 0) {
                PW_WARNING("WARNING: Failed to enumerate the HUB\n");
                pwr::os::closeDevice(hub);
                return 1;
            }
            continue;
        }
        const std::string key = getNodeConnectionDriverKeyName(hub, port);
        std::string name;
        // Without a driver key of its own, the device is sought as the child of this hub's node
        // whose address is the port, using the hub's driverKey.
        if (!key.empty()) {
            name = getDeviceDescription(key);
        } else {
            name = getChildDeviceDescription(driverKey, port);
            if (name.empty()) {
                name = "Unknown Device";
            }
        }
        addXhciPortRecord(bus, device, function, connection, bos, name, port, registerPort);
    }
    pwr::os::closeDevice(hub);
    return 0;
}

namespace {

constexpr uint32_t kInstanceIdBytes = 400;

// One host controller interface: its PCI function, the controller's records and its hubs.
// Returns the error of reading or locating the interface's instance id, else 0.
uint32_t enumerateController(const std::string& path) {
    std::string instanceId;
    uint32_t propertyType = 0;
    if (!pwr::os::getDeviceInterfaceInstanceId(path, kInstanceIdBytes, instanceId, propertyType)) {
        PW_DEBUG("DEBUG: Failed to read Device Interface Property: InstanceID in enumerateHostControllers function \n");
        return pwr::os::getLastError();
    }
    if (propertyType != pwr::os::kDevicePropertyTypeString) {
        PW_DEBUG("DEBUG: Failed to read Device Interface Property as String in enumerateHostControllers function \n");
        return pwr::os::kErrorInvalidData;
    }
    PW_DEBUG("DEBUG: Host controller device path: %s\n", path.c_str());
    const pwr::os::DeviceHandle controller = openPath(path);
    if (controller == pwr::os::kInvalidDeviceHandle) {
        PW_WARNING("WARNING: Failed to get handle to the device.\n");
        PW_WARNING("WARNING: Failed to get handle to the host controller \n");
        return 0;
    }
    // Every return after this point has to call close, as nothing closes the handle by itself.
    const auto close = [controller] { pwr::os::closeDevice(controller); };
    pwr::os::DevNode node = 0;
    if (!pwr::os::locateDevNode(instanceId, node, true)) {
        // Saved before logging and closing, since these may change the last error.
        const uint32_t error = pwr::os::getLastError();
        PW_DEBUG("DEBUG: Failed to read InstanceID in enumerateHostControllers function \n");
        close();
        return error;
    }
    uint32_t bus = 0;
    if (!pwr::os::getDevNodeNumberProperty(node, pwr::os::DevNodeProperty::BusNumber, bus)) {
        PW_WARNING("WARNING: Failed to retrieve bus number for the device. bus = %u\n", 0u);
        PW_DEBUG("DEBUG: Failed to read bus, device or function no in enumerateHostControllers function \n");
        close();
        return 0;
    }
    uint32_t address = 0;
    if (getDevNodeAddress(node, &address) != 0) {
        PW_DEBUG("DEBUG: Failed to read bus, device or function no in enumerateHostControllers function \n");
        close();
        return 0;
    }
    // The address holds the device in its upper 16 bits and the function in its lower 16:
    // 0x00140000 is device 20, function 0.
    const uint32_t device = address >> 16;
    const uint32_t function = address & 0xFFFF;
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kUsbEnumerationTag, "INFO: XHCI Host Controller PCI B/D/F = %d.%d.%d\n", bus, device, function);
    const uint32_t classDword = readPCIeDword(bus, device, function, 8);
    const uint32_t classCode = classDword >> 8;

    const std::string controllerKey = getHcdDriverKeyName(controller);
    if (controllerKey.empty()) {
        PW_DEBUG("DEBUG: Failed to read hostControllerDriverKey\n");
        close();
        return 0;
    }
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kUsbEnumerationTag, "INFO: XHCI hostControllerDriverKey %s\n", controllerKey.c_str());
    std::string name = getDeviceDescription(controllerKey);
    if (name.empty()) {
        PW_DEBUG("DEBUG: Failed to read hostControllerName\n");
        name = "Unknown Controller";
    }
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kUsbEnumerationTag, "INFO: XHCI hostControllerName %s\n", name.c_str());
    std::string rootHubName = getRootHubName(controller);
    if (rootHubName.empty()) {
        PW_DEBUG("DEBUG: Failed to read rootHubDeviceName\n");
        rootHubName = "Unknown Root Hub";
    }
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kUsbEnumerationTag, "INFO: XHCI rootHubDeviceName %s\n", rootHubName.c_str());
    // This key belongs to the hub's own node, not the controller's; enumerateHub uses it to find
    // devices that have no key.
    const std::string rootHubKey = getUSBHubDriverKey(controllerKey);
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kUsbEnumerationTag, "INFO: XHCI roothubDriverKey %s\n", rootHubKey.c_str());
    if (classCode != kXhciClassCode) {
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kUsbEnumerationTag, "INFO: XHCI Controller type is not XHCI \n");
        // A class dword reading all ones was not read (the function is gone or powered down):
        // the controller may well be XHCI, and its loss is said.
        if (pwr::readsAllOnes(classDword)) {
            sayClassUnread(bus, device, function);
        }
        close();
        return 0;
    }
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kUsbEnumerationTag, "INFO: XHCI controllerType is XHCI \n");
    // A controller whose registers do not answer has no capabilities, timeouts or link
    // states to read: it is left out with its ports.
    if (!xhciControllerAnswers(bus, device, function)) {
        close();
        return 0;
    }
    UsbHubNode rootHub(rootHubName, "Root Hub", rootHubKey);
    // Added before the hub walk, so the controller's record precedes those of its ports. A failed
    // walk is just logged at debug level: the records made so far stay and the result is still 0.
    addXhciControllerRecord(bus, device, function, name);
    if (rootHub.enumerateHub(bus, device, function) != 0) {
        PW_DEBUG("DEBUG: Failed to enumerate the HUB\n");
    }
    close();
    return 0;
}

}  // namespace

std::size_t LinkStateCommon::hostControllerWordsUnread() {
    return enumerationUnreadWords().count();
}

int LinkStateCommon::enumerateHostControllers() {
    // The words said unread are this enumeration's, also when it cannot list the controllers.
    enumerationUnreadWords().clear();
    std::vector<std::string> paths;
    if (!pwr::os::getDeviceInterfaceList(pwr::os::kUsbHostControllerInterfaceClass, false, paths)) {
        const uint32_t error = pwr::os::getLastError();
        PW_DEBUG("DEBUG: Failed to read Device Interface List in enumerateHostControllers function \n");
        PW_DEBUG("DEBUG: Failed to read Device Interface List in  enumerateHostControllers function \n");
        // The fallback of 2 keeps a failed listing from looking like success when the last error
        // is 0.
        return error != 0 ? static_cast<int>(error) : 2;
    }
    // Only the last interface's instance-id failure is reported, as the device manager would.
    enumerationUnreadWords().setFeature(m_LinkFeature.empty() ? std::string(kUsbEnumerationTag) : m_LinkFeature);
    // Stays 0 when no interface is listed. Each controller overwrites it, so an earlier failure is
    // replaced by a later controller's 0.
    uint32_t result = 0;
    for (const std::string& path : paths) {
        result = enumerateController(path);
    }
    return static_cast<int>(result);
}
