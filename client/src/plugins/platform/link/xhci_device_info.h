// One XHCI host controller, or one connected port behind it (a device or a hub), as the USB
// enumeration finds it at set-up and as the USB link-power metric samples and reports it;
// the process-wide list of these records, and the record's XHCI-LIST text form, which
// carries it in the metric metadata to post-processing.
#pragma once
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

// Characters a name, location or speed text holds, besides its terminating NUL.
inline constexpr std::size_t kXhciTextCapacity = 255;
// A timeout or exit latency whose register reads all ones: not read. The fields come from 8
// and 16 bits of their registers, so no reading gives this value.
inline constexpr uint32_t kXhciNotRead = 0xFFFFFFFFu;

struct XhciDeviceInfo {
    uint32_t m_bus = 0;
    uint32_t m_device = 0;
    uint32_t m_function = 0;
    uint32_t m_port = 0;                // on the parent hub, 1-based; 0 for a controller
    uint32_t m_portRegisterOffset = 0;  // PORTSC from the controller's MMIO base
    uint32_t m_capLength = 0;
    uint32_t m_reserved1 = 0;
    uint32_t m_isHuborDevice = 0;
    uint32_t m_isXHCIController = 0;
    uint32_t m_hasSuperSpeedCapability = 0;
    uint32_t m_isSuperSpeedSupported = 0;
    uint32_t m_reserved2 = 0;
    uint32_t m_isLPMSupported = 0;
    uint8_t m_Speed = 0;  // 0 low, 1 full, 2 high, 3 super speed
    uint32_t m_reserved3 = 0;
    uint32_t m_reserved4 = 0;
    uint32_t m_reserved5 = 0;
    uint32_t m_reserved6 = 0;
    uint32_t m_reserved7 = 0;
    uint32_t m_PortU1Timeout = 0;  // kXhciNotRead when its register was not read
    uint32_t m_PortU2Timeout = 0;
    uint32_t m_U1DevExitLat = 0;  // kXhciNotRead when its register was not read
    uint32_t m_U2DevExitLat = 0;
    uint32_t m_reserved8 = 0;
    uint64_t m_mmioBase = 0;
    uint8_t m_reserved9 = 0;
    char m_name[kXhciTextCapacity + 1] = {};
    char m_location[kXhciTextCapacity + 1] = {};
    char m_SpeedString[kXhciTextCapacity + 1] = {};
};

// The bytes of the text that a text field keeps: at most 255, cut before a UTF-8 character
// that would not fit whole.
std::size_t xhciTextLength(const std::string& text);
// Copies the text into a record's text field: at most 255 bytes, cut before a UTF-8
// character that would not fit whole, and NUL-terminated.
void setXhciText(char (&field)[kXhciTextCapacity + 1], const std::string& text);

// "LS", "FS", "HS", "SS" for the speeds 0 to 3, "N/A" for any other.
const char* xhciSpeedString(uint32_t speed);

// The process-wide list: controllers, each followed by its ports in depth-first order.
std::vector<XhciDeviceInfo>& devList();

// Appends the XHCI-LIST form of the record: 27 fields, each a blank and its value.
void writeXhciDeviceInfo(const XhciDeviceInfo& record, std::ostream& out);
// Fills the record from the XHCI-LIST form, starting from a zero record; the fields from the
// first one that cannot be read stay zero (the speed text empty).
void readXhciDeviceInfo(XhciDeviceInfo& record, const std::string& text);
