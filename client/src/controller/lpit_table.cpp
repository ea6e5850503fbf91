/*
 * Turns the raw bytes of an ACPI table into report text. formatLpitTable owns the bounds checks
 * and steps through the descriptors behind the 36-byte header; appendDescriptor and appendHeader
 * then print fields at fixed offsets through the small read helpers. Those helpers test nothing
 * themselves, so a new read has to stay within what the walk has already checked. The text grows
 * in a single string, descriptors first and header last, and nothing is kept between calls.
 */
#include "controller/lpit_table.h"

#include <cstdarg>
#include <cstdio>

namespace {

constexpr const char* kLpitTableRule = "-------------------------------------------------------\n";
constexpr const char* kMalformed = "Could not retrieve LPIT descriptor data.";
constexpr uint32_t kNativeCStateType = 0;
constexpr uint32_t kDescriptorHeadBytes = 8;  // type and length

void appendFormat(std::string& text, const char* format, ...) __attribute__((format(printf, 2, 3)));
void appendFormat(std::string& text, const char* format, ...) {
    // vsnprintf cuts a longer line at 159 characters instead of overrunning; the lines built here
    // stay well below that, as the widest text field is 8 bytes.
    char line[160];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    text += line;
}

// Little-endian reads; the callers have checked that the bytes lie within the table.
uint64_t readLE(const std::vector<uint8_t>& bytes, std::size_t offset, std::size_t width) {
    uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        // Widened to 64 bits before the shift, since the upper bytes of an 8-byte field move by 32
        // to 56 bits, too far for an int. The bytes 38 00 00 00 give 0x38, which is 56.
        value |= uint64_t{bytes[offset + i]} << (8 * i);
    }
    return value;
}
unsigned u8(const std::vector<uint8_t>& bytes, std::size_t offset) {
    return bytes[offset];
}
unsigned u16(const std::vector<uint8_t>& bytes, std::size_t offset) {
    return static_cast<unsigned>(readLE(bytes, offset, 2));
}
unsigned u32(const std::vector<uint8_t>& bytes, std::size_t offset) {
    return static_cast<unsigned>(readLE(bytes, offset, 4));
}
unsigned long long u64(const std::vector<uint8_t>& bytes, std::size_t offset) {
    return readLE(bytes, offset, 8);
}

// A fixed-width character field: its bytes up to the first NUL, never past its width.
std::string charField(const std::vector<uint8_t>& bytes, std::size_t offset, std::size_t width) {
    std::string text(reinterpret_cast<const char*>(bytes.data() + offset), width);
    // Without a NUL, find returns npos and substr keeps the full width, so a field that fills its
    // width needs no terminator.
    return text.substr(0, text.find('\0'));
}

// A generic address structure: space id, bit width, bit offset, access size, address.
void appendAddress(std::string& text, const char* label, const std::vector<uint8_t>& bytes,
                   std::size_t offset) {
    appendFormat(text, "%s : {0x%x, %u, %u, 0x%x, 0x%llx}\n", label, u8(bytes, offset), u8(bytes, offset + 1),
                 u8(bytes, offset + 2), u8(bytes, offset + 3), u64(bytes, offset + 4));
}

// The last read covers bytes 48 to 55, so start must have 56 bytes behind it; formatLpitTable
// ensures this before the call.
void appendDescriptor(std::string& text, const std::vector<uint8_t>& table, std::size_t start) {
    text += kLpitTableRule;
    appendFormat(text, "LPI Descriptor %x\n", u16(table, start + 8));
    text += kLpitTableRule;
    appendFormat(text, "Flags : 0x%x\n", u32(table, start + 12));
    appendAddress(text, "Entry Trigger", table, start + 16);
    appendFormat(text, "Residency (ms) : %u\n", u32(table, start + 28));
    appendFormat(text, "Latency (ms) : %u\n", u32(table, start + 32));
    appendAddress(text, "Residency Counter", table, start + 36);
    appendFormat(text, "Counter Frequency : %llu\n", u64(table, start + 48));
}

void appendHeader(std::string& text, const std::vector<uint8_t>& table) {
    // Ends a failure line, which carries no line end of its own; after a complete descriptor it
    // gives an empty line.
    text += "\n";
    text += kLpitTableRule;
    text += "LPIT Header\n";
    text += kLpitTableRule;
    appendFormat(text, "Signature : %s\n", charField(table, 0, 4).c_str());
    appendFormat(text, "Length (bytes) : %u\n", u32(table, 4));
    appendFormat(text, "Revision : %u\n", u8(table, 8));
    appendFormat(text, "Checksum : 0x%x\n", u8(table, 9));
    appendFormat(text, "OEM Id : %s\n", charField(table, 10, 6).c_str());
    appendFormat(text, "OEM Table Id : %s\n", charField(table, 16, 8).c_str());
    appendFormat(text, "OEM Revision : %x\n", u32(table, 24));
    appendFormat(text, "Creator Id : %s\n", charField(table, 28, 4).c_str());
    appendFormat(text, "Creator Revision : 0x%x", u32(table, 32));
}

}  // namespace

std::string formatLpitTable(const std::vector<uint8_t>& table) {
    std::string text;
    // appendHeader reads up to byte 35, so a shorter table yields the failure text alone.
    if (table.size() < kLpitHeaderBytes) {
        return kMalformed;
    }
    // A descriptor that cannot be read ends the descriptors with the failure line; the header,
    // which is whole, still follows.
    std::size_t offset = kLpitHeaderBytes;
    while (offset < table.size()) {
        const std::size_t remaining = table.size() - offset;
        if (remaining < kDescriptorHeadBytes) {
            text += kMalformed;
            break;
        }
        const uint32_t type = u32(table, offset);
        const uint32_t length = u32(table, offset + 4);
        // The minimum of 8 for other types also keeps the walk moving: a length of 0 would
        // otherwise leave offset where it is and loop forever.
        const uint32_t needed = type == kNativeCStateType ? kLpitDescriptorBytes : kDescriptorHeadBytes;
        // Compared with the bytes left rather than as offset + length, so a huge length cannot
        // wrap around and pass.
        if (length < needed || length > remaining) {
            text += kMalformed;
            break;
        }
        if (type == kNativeCStateType) {
            appendDescriptor(text, table, offset);
        } else {
            appendFormat(text, "LPI Descriptor of unknown type %u (%u bytes) skipped\n", type, length);
        }
        // Steps by the stated length, not by 56, so a longer descriptor is passed whole. A
        // 148-byte table with two 56-byte descriptors visits offsets 36 and 92 and ends at 148.
        offset += length;
    }
    appendHeader(text, table);
    return text;
}
