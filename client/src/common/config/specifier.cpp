/*
 * Grades identity texts of the running system against configured conditions. Control enters
 * through Specifier::is_match, which compares the type name and hands the value text to the
 * subclass's is_match_i; that parses the text and returns the grade. Plain numbers go through
 * readConfigNumber, PCI and GUID texts through scanHexField. A text that cannot be parsed grades
 * 0, except in ValueSpecifier, which then compares texts. The parsers write their outputs after
 * all checks have passed, so a failed call leaves them alone.
 */
#include "config/specifier.h"

#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "runtime/logging.h"

namespace pwr {

namespace {

constexpr const char* kBlanks = " \t\r\n";
constexpr uint64_t kMaxField = 0xFF;
constexpr uint64_t kMaxValue = 0xFFFFFFFF;

// Reads prefix followed by hexadecimal digits (a number of at most 32 bits) at position at
// of text, and moves at past them. False otherwise.
bool scanHexField(const std::string& text, std::size_t& at, const char* prefix, uint32_t& value) {
    const std::size_t prefixLength = std::strlen(prefix);
    // A text that ends inside the prefix compares unequal and is not overrun. at may equal the
    // text's size but not exceed it, or compare throws std::out_of_range.
    if (text.compare(at, prefixLength, prefix) != 0) {
        return false;
    }
    const char* first = text.data() + at + prefixLength;
    const char* last = text.data() + text.size();
    uint32_t number = 0;
    // from_chars accepts no sign or blanks and stops at the first character that is no hex digit,
    // so what follows the number is left for the next read. No digits, or more than 32 bits, gives
    // an error.
    const auto [end, error] = std::from_chars(first, last, number, 16);
    if (error != std::errc()) {
        return false;
    }
    value = number;
    at = static_cast<std::size_t>(end - text.data());
    return true;
}

// A number of a value specifier or of the system's value text: as readConfigNumber reads it
// within 32 bits, and one leading "-" negating it modulo 2^32 ("-1" is 4294967295).
bool readValueNumber(const std::string& text, uint32_t& value) {
    // The sign must be the very first character: " -1" and "--1" are refused, because
    // readConfigNumber takes no sign.
    const bool negative = !text.empty() && text[0] == '-';
    uint64_t number = 0;
    if (!readConfigNumber(negative ? text.substr(1) : text, kMaxValue, number)) {
        return false;
    }
    // The subtraction wraps in 64 bits and the cast keeps the low 32: for "-1", 0 - 1 is 2^64 - 1,
    // which becomes 4294967295.
    value = static_cast<uint32_t>(negative ? 0 - number : number);
    return true;
}

}  // namespace

bool readConfigNumber(const std::string& text, uint64_t max, uint64_t& value) {
    std::string_view digits(text);
    const std::size_t first = digits.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) {
        return false;
    }
    digits = digits.substr(first, digits.find_last_not_of(kBlanks) + 1 - first);
    // Three characters are required so that removing "0x" leaves something to read; a bare "0x"
    // fails the digit test below.
    const bool hexPrefix = digits.size() >= 3 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X');
    if (hexPrefix) {
        digits.remove_prefix(2);
    } else if (digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return false;
    }
    // Without "0x" the text is known to hold decimal digits alone, so "01F" has been refused,
    // while "010" is read in base 16 as 16.
    const int base = (hexPrefix || digits[0] == '0') ? 16 : 10;
    uint64_t number = 0;
    const char* last = digits.data() + digits.size();
    const auto [end, error] = std::from_chars(digits.data(), last, number, base);
    // Overflow of 64 bits shows as error, leftovers such as the "g" of "0x1g" as end != last, and
    // a number too large for the caller's field as number > max.
    if (error != std::errc() || end != last || number > max) {
        return false;
    }
    value = number;
    return true;
}

int Specifier::is_match(const std::string& name, const std::string& value) const {
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kConfigParserTag, "INFO: Specifier::is_match(): m_name:%s, name:%s\n",
               m_name.c_str(), name.c_str());
    if (name != m_name) {
        return 0;
    }
    return is_match_i(value);
}

FMSSpecifier::FMSSpecifier(const std::string& text) : Specifier("FMS") {
    if (extract_fms_i(m_family, m_model, m_stepping, text) != 0) {
        throw "ERROR: " + text + " is NOT a valid FMS specifier!";
    }
}

int FMSSpecifier::extract_fms_i(uint8_t& family, uint8_t& model, uint8_t& stepping, const std::string& text) {
    const std::size_t firstDot = text.find('.');
    if (firstDot == std::string::npos) {
        return -1;
    }
    const std::string familyText = text.substr(0, firstDot);
    std::string rest = text.substr(firstDot + 1);
    std::string modelText;
    const std::size_t secondDot = rest.find('.');
    if (secondDot != std::string::npos) {
        modelText = rest.substr(0, secondDot);
        rest.erase(0, secondDot + 1);
    } else {
        modelText = rest;
        rest.clear();
    }
    PW_DEBUG("DEBUG: FMSSpecifier::extract_fms_i:family:%s, model:%s, stepping:%s\n", familyText.c_str(),
             modelText.c_str(), rest.c_str());
    uint64_t familyValue = 0;
    uint64_t modelValue = 0;
    uint64_t steppingValue = 0;
    // An empty stepping text keeps the 0, so "6.154" and "6.154." both read as 6, 154, 0; an empty
    // family or model is refused.
    if (!readConfigNumber(familyText, kMaxField, familyValue) ||
        !readConfigNumber(modelText, kMaxField, modelValue) ||
        (!rest.empty() && !readConfigNumber(rest, kMaxField, steppingValue))) {
        return -1;
    }
    family = static_cast<uint8_t>(familyValue);
    model = static_cast<uint8_t>(modelValue);
    stepping = static_cast<uint8_t>(steppingValue);
    return 0;
}

std::string FMSSpecifier::toString() const {
    std::string text = m_name + "=" + std::to_string(m_family) + "." + std::to_string(m_model);
    if (m_stepping != 0) {
        text += "." + std::to_string(m_stepping);
    }
    return text;
}

int FMSSpecifier::is_match_i(const std::string& value) const {
    PW_DEBUG("DEBUG: FMSSpecifier:: is_match_i:str:%s\n", value.c_str());
    PW_DEBUG("DEBUG: m_family:%d, m_model:%d, m_stepping:%d\n", m_family, m_model, m_stepping);
    uint8_t family = 0;
    uint8_t model = 0;
    uint8_t stepping = 0;
    if (extract_fms_i(family, model, stepping, value) != 0 || family != m_family || model != m_model) {
        return 0;
    }
    // Equality is tested first, so two steppings of 0 grade 2. Against a system 6.154.3, a
    // configured 6.154.0 grades 1 and 6.154.2 grades 0.
    if (stepping == m_stepping) {
        return 2;
    }
    return (stepping == 0 || m_stepping == 0) ? 1 : 0;
}

PCISpecifier::PCISpecifier(uint32_t vendor, uint32_t device)
    : Specifier("PCI"), m_vendor(vendor), m_device(device) {
    if (vendor == 0 || device == 0) {
        throw std::string("Invalid version and/or device passed to PCI specifier");
    }
}

bool PCISpecifier::scan(const std::string& text, uint32_t& vendor, uint32_t& device) {
    std::size_t at = 0;
    // Locals keep the caller's vendor untouched when the device part fails. Both reads share at:
    // in "VENDOR=0x12,DEVICE=0x34" the first leaves it at 11, on the comma.
    uint32_t v = 0;
    uint32_t d = 0;
    if (!scanHexField(text, at, "VENDOR=0x", v) || !scanHexField(text, at, ",DEVICE=0x", d)) {
        return false;
    }
    vendor = v;
    device = d;
    return true;
}

std::string PCISpecifier::toString() const {
    return m_name + "=" + std::to_string(m_vendor) + "," + std::to_string(m_device);
}

int PCISpecifier::is_match_i(const std::string& value) const {
    uint32_t vendor = 0;
    uint32_t device = 0;
    return (scan(value, vendor, device) && vendor == m_vendor && device == m_device) ? 2 : 0;
}

PMTSpecifier::PMTSpecifier(uint32_t guid) : Specifier("PMT"), m_guid(guid) {
    if (guid == 0) {
        throw std::string("Invalid version and/or device passed to PMT specifier");
    }
}

bool PMTSpecifier::scan(const std::string& text, uint32_t& guid) {
    std::size_t at = 0;
    return scanHexField(text, at, "GUID=0x", guid);
}

std::string PMTSpecifier::toString() const {
    // A 32-bit number needs at most eight hex digits and the terminator, so 16 bytes suffice.
    char hex[16];
    std::snprintf(hex, sizeof(hex), "%" PRIx32, m_guid);
    return m_name + "=0x" + hex;
}

int PMTSpecifier::is_match_i(const std::string& value) const {
    uint32_t guid = 0;
    return (scan(value, guid) && guid == m_guid) ? 2 : 0;
}

ValueSpecifier::ValueSpecifier(const std::string& name, const std::string& value)
    : Specifier(name), m_valueStr(value) {}

std::string ValueSpecifier::toString() const {
    return m_name + "=" + m_valueStr;
}

int ValueSpecifier::is_match_i(const std::string& value) const {
    PW_INFO("INFO: ValueSpecifier::is_match_i:m_valueStr:%s, str:%s\n", m_valueStr.c_str(), value.c_str());
    uint32_t system = 0;
    uint32_t configured = 0;
    // Both sides must read as numbers, or the texts decide: "0x10" matches a configured "16", but
    // differs from "0x10z".
    if (readValueNumber(value, system) && readValueNumber(m_valueStr, configured)) {
        PW_DEBUG("DEBUG: Extracted value:%llu, m_valueUL:%llu\n", static_cast<unsigned long long>(system),
                 static_cast<unsigned long long>(configured));
        return system == configured ? 2 : 0;
    }
    return value == m_valueStr ? 2 : 0;
}

std::string RangeSpecifier::toString() const {
    return m_name + "=" + std::to_string(m_range.first) + "," + std::to_string(m_range.second);
}

int RangeSpecifier::is_match_i(const std::string& value) const {
    PW_DEBUG("DEBUG: RangeSpecifier::is_match_i:str:%s\n", value.c_str());
    uint64_t number = 0;
    // Unlike ValueSpecifier, a range takes no leading "-": "-1" logs an error and grades 0.
    if (!readConfigNumber(value, kMaxValue, number)) {
        PW_LOG_STREAM(PW_LOG_LEVEL_ERROR) << "ERROR: range specifier MUST be a number!" << std::endl;
        return 0;
    }
    PW_DEBUG("DEBUG: Extracted value:%llu, m_range.first:%llu, m_range.second:%llu \n",
             static_cast<unsigned long long>(number), static_cast<unsigned long long>(m_range.first),
             static_cast<unsigned long long>(m_range.second));
    return (m_range.first <= number && number <= m_range.second) ? 2 : 0;
}

}  // namespace pwr
