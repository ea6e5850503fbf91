/*
 * Keeps the process-wide list of XHCI records and converts a record to and from one line of
 * blank-separated text. The writer and the reader share no field table, so both must list the
 * fields in the same order. Name and location are not part of the text, so a record read back has
 * them empty.
 */
#include "plugins/platform/link/xhci_device_info.h"

#include <cstring>
#include <istream>
#include <ostream>
#include <sstream>

std::size_t xhciTextLength(const std::string& text) {
    std::size_t length = text.size() < kXhciTextCapacity ? text.size() : kXhciTextCapacity;
    // With 254 ASCII bytes and then a three-byte character, the size is 257 and the cut starts at
    // 255; text[255] is a continuation byte, text[254] is the lead byte, so 254 bytes are kept.
    if (length < text.size()) {
        // Step back over continuation bytes to the start of the character that was cut.
        while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) {
            --length;
        }
    }
    return length;
}

void setXhciText(char (&field)[kXhciTextCapacity + 1], const std::string& text) {
    const std::size_t length = xhciTextLength(text);
    std::memcpy(field, text.data(), length);
    // The length is at most 255, so the NUL always fits; bytes after it keep their old content.
    field[length] = '\0';
}

const char* xhciSpeedString(uint32_t speed) {
    static constexpr const char* kNames[] = {"LS", "FS", "HS", "SS"};
    return speed < 4 ? kNames[speed] : "N/A";
}

std::vector<XhciDeviceInfo>& devList() {
    // Built on the first call. Appending can reallocate the vector, so references to its records
    // do not outlive a later append.
    static std::vector<XhciDeviceInfo> list;
    return list;
}

void writeXhciDeviceInfo(const XhciDeviceInfo& r, std::ostream& out) {
    const uint32_t words[] = {r.m_bus,
                              r.m_device,
                              r.m_function,
                              r.m_port,
                              r.m_portRegisterOffset,
                              r.m_capLength,
                              r.m_reserved1,
                              r.m_isHuborDevice,
                              r.m_isXHCIController,
                              r.m_hasSuperSpeedCapability,
                              r.m_isSuperSpeedSupported,
                              r.m_reserved2,
                              r.m_isLPMSupported,
                              r.m_Speed,
                              r.m_reserved3,
                              r.m_reserved4,
                              r.m_reserved5,
                              r.m_reserved6,
                              r.m_reserved7,
                              r.m_PortU1Timeout,
                              r.m_PortU2Timeout,
                              r.m_U1DevExitLat,
                              r.m_U2DevExitLat,
                              r.m_reserved8};
    for (uint32_t word : words) {
        out << ' ' << word;
    }
    // The cast makes the 8-bit field print as a number; a uint8_t would go out as a character. The
    // speed text comes last, so an empty one shifts no other field.
    out << ' ' << r.m_mmioBase << ' ' << static_cast<uint32_t>(r.m_reserved9) << ' ' << r.m_SpeedString;
}

void readXhciDeviceInfo(XhciDeviceInfo& record, const std::string& text) {
    record = XhciDeviceInfo{};
    std::istringstream in(text);
    // Read at 32 bits because extracting into a uint8_t would take one character: "3" would give
    // 51.
    uint32_t speed = 0;
    uint32_t reserved9 = 0;
    uint32_t* const head[] = {&record.m_bus,
                              &record.m_device,
                              &record.m_function,
                              &record.m_port,
                              &record.m_portRegisterOffset,
                              &record.m_capLength,
                              &record.m_reserved1,
                              &record.m_isHuborDevice,
                              &record.m_isXHCIController,
                              &record.m_hasSuperSpeedCapability,
                              &record.m_isSuperSpeedSupported,
                              &record.m_reserved2,
                              &record.m_isLPMSupported,
                              &speed};
    uint32_t* const tail[] = {&record.m_reserved3,     &record.m_reserved4,     &record.m_reserved5,
                              &record.m_reserved6,     &record.m_reserved7,     &record.m_PortU1Timeout,
                              &record.m_PortU2Timeout, &record.m_U1DevExitLat,  &record.m_U2DevExitLat,
                              &record.m_reserved8};
    // A field that cannot be read stops the extraction and stays 0.
    const auto readWord = [&in](uint32_t* field) {
        // A failed extraction still writes its target: 4294967296 would store 0xFFFFFFFF, which
        // equals kXhciNotRead. The local value keeps that out of the record.
        uint32_t value = 0;
        if (!(in >> value)) {
            return false;
        }
        *field = value;
        return true;
    };
    for (uint32_t* field : head) {
        if (!readWord(field)) {
            return;
        }
    }
    record.m_Speed = static_cast<uint8_t>(speed);
    for (uint32_t* field : tail) {
        if (!readWord(field)) {
            return;
        }
    }
    uint64_t base = 0;
    if (!(in >> base)) {
        return;
    }
    record.m_mmioBase = base;
    if (!readWord(&reserved9)) {
        return;
    }
    record.m_reserved9 = static_cast<uint8_t>(reserved9);
    std::string word;
    // Extraction stops at whitespace, so only the first word of a speed text is restored.
    if (in >> word) {
        setXhciText(record.m_SpeedString, word);
    }
}
