// The USB enumeration: the XHCI host controllers found through their device interface, and
// the walk of each controller's root hub and every hub below it through the hub requests.
// For each controller and each connected port one XhciDeviceInfo record is appended to
// devList; names come from the device tree, found by driver key.
#pragma once
#include <cstdint>
#include <string>

#include "os/device_io.h"
#include "plugins/platform/link/link_state_common.h"
#include "plugins/platform/link/xhci_device_info.h"

// What the connection requests report of one port.
struct UsbPortConnection {
    uint32_t connectionIndex = 0;   // the port number
    uint32_t connectionStatus = 0;  // 1: a device is connected
    bool deviceIsHub = false;
    uint8_t speed = 0;  // 0 low, 1 full, 2 high, 3 super
};

// What a device's BOS descriptor announces; all zero without a readable one.
struct UsbBosCapabilities {
    bool lpmSupported = false;          // USB 2.0 Extension, bmAttributes bit 1
    bool superSpeedCapability = false;  // a SuperSpeed USB device capability is present
    bool superSpeedSupported = false;   // it lists 5 Gbit/s (wSpeedsSupported bit 3)
    uint8_t u1ExitLatency = 0;
    uint16_t u2ExitLatency = 0;
};

// One hub while it is walked.
class UsbHubNode : public LinkStateCommon {
  public:
    UsbHubNode(std::string name, std::string hubDescription, std::string key)
        : hubName(std::move(name)), description(std::move(hubDescription)), driverKey(std::move(key)) {}

    // Walks the hub's ports and the hubs below them, appending a record per connected port.
    // rootPort is the root-hub port the hub hangs from (0 for the root hub itself): the port
    // whose registers the controller keeps for every device of the chain. 0 when every hub
    // was walked, 1 when this hub or one below it could not be.
    int enumerateHub(uint32_t bus, uint32_t device, uint32_t function, uint32_t rootPort = 0);

    std::string hubName;
    std::string description;
    std::string driverKey;
};

// The USB requests; each gives an empty text (or false) when the request fails.
std::string getRootHubName(pwr::os::DeviceHandle controller);
std::string getHcdDriverKeyName(pwr::os::DeviceHandle controller);
bool getNodeConnectionInfo(pwr::os::DeviceHandle hub, uint32_t port, UsbPortConnection& connection);
std::string getNodeConnectionDriverKeyName(pwr::os::DeviceHandle hub, uint32_t port);
std::string getNodeConnectionName(pwr::os::DeviceHandle hub, uint32_t port);
UsbBosCapabilities getBosCapabilities(pwr::os::DeviceHandle hub, uint32_t port);
// The capabilities of a BOS descriptor of `size` bytes (its header included).
UsbBosCapabilities parseBosDescriptor(const uint8_t* bytes, uint32_t size);

// Lookups in the device tree by driver key.
std::string getDeviceDescription(const std::string& driverKey);
std::string getUSBHubDriverKey(const std::string& controllerDriverKey);
std::string getChildDeviceDescription(const std::string& parentDriverKey, uint32_t port);

// Which word of a controller register read was not read: a word that reads all ones (the
// controller is gone or powered down) is no reading of a BAR dword, of the capability word
// (its CAPLENGTH is never 0xFF) or of the registers read here (their reserved bits read 0).
enum class XhciUnread {
    kNone,        // the register was read
    kBase,        // BAR0 or BAR1 reads all ones: the controller has no register base
    kCapability,  // the capability word at the base reads all ones: the controller does not answer
    kRegister,    // the register itself reads all ones
};

// The address bits of an XHCI controller's register base (BAR0 and BAR1).
inline constexpr uint64_t kXhciBaseMask = 0xFFFFFFFFFFFFFC00ull;

// The controller's register base from BAR0 and BAR1; false when either dword reads all ones.
bool readXhciBase(uint32_t bus, uint32_t device, uint32_t function, uint64_t& base);
// A 32-bit register of the controller at the offset from its register base; `value` is set
// only when the result is kNone.
XhciUnread readXhciRegister(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset, uint32_t& value);

// Both add nothing for a controller whose capability word cannot be read; a register that
// cannot be read leaves its fields kXhciNotRead. Each word found unread is said once per
// enumeration.
void addXhciControllerRecord(uint32_t bus, uint32_t device, uint32_t function, const std::string& name);
// registerPort: the root-hub port whose registers hold the port's timeouts and state.
void addXhciPortRecord(uint32_t bus, uint32_t device, uint32_t function, const UsbPortConnection& connection,
                       const UsbBosCapabilities& bos, const std::string& name, uint32_t port,
                       uint32_t registerPort);
// Whether the controller's register space answers: its base and capability word are read.
// One that does not is said once ("the controller and its ports are left out").
bool xhciControllerAnswers(uint32_t bus, uint32_t device, uint32_t function);
