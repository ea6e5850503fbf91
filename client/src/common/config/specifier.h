// Platform specifiers: one condition of a platform description on one identity value of the
// running system. The front end reads each identity value as a (type, value) pair of texts;
// every specifier of a platform grades the pair: 0 no match, 1 partial match (FMS only: a
// stepping of 0 on either side), 2 exact match.
//
// Configured values are checked when a specifier is made: a constructor that is given a
// value it cannot hold (a text where a number is needed, a number beyond the field's width,
// a zero identifier) throws a std::string that names the value, and no specifier exists.
// A value specifier holds any text.
#pragma once
#include <cstdint>
#include <string>
#include <utility>

namespace pwr {

// The component tag of the collection configuration parser's messages.
inline constexpr const char* kConfigParserTag = "config-parser";

// Reads a number as configuration files write it: hexadecimal when it begins with "0"
// ("0x10", "010" and "10" read 16, 16 and 10), decimal otherwise; blanks around it
// allowed, no sign, nothing after the digits, at most max. False, value untouched,
// otherwise.
bool readConfigNumber(const std::string& text, uint64_t max, uint64_t& value);

struct Specifier {
    explicit Specifier(std::string name) : m_name(std::move(name)) {}
    virtual ~Specifier() = default;

    // Grades a (type, value) pair: 0 when the type is not this specifier's (case matters),
    // else what is_match_i gives for the value.
    virtual int is_match(const std::string& name, const std::string& value) const;
    // The text form used in messages, "<type>=<condition>".
    virtual std::string toString() const = 0;
    // Grades a value text of the system against this specifier's condition.
    virtual int is_match_i(const std::string& value) const = 0;

    std::string m_name;
};

// Family.model[.stepping] of the CPU; a stepping of 0 means any stepping.
struct FMSSpecifier : Specifier {
    // Throws "ERROR: <text> is NOT a valid FMS specifier!" for a text that extract_fms_i refuses.
    explicit FMSSpecifier(const std::string& text);
    ~FMSSpecifier() override = default;

    std::string toString() const override;
    int is_match_i(const std::string& value) const override;

    // Decomposes family.model[.stepping]; each part a number of 0 to 255. 0, or -1 with the
    // outputs untouched.
    static int extract_fms_i(uint8_t& family, uint8_t& model, uint8_t& stepping, const std::string& text);

    uint8_t m_family = 0;
    uint8_t m_model = 0;
    uint8_t m_stepping = 0;
};

// A PCI device by vendor and device id; the system value reads "VENDOR=0x%x,DEVICE=0x%x".
struct PCISpecifier : Specifier {
    // Throws "Invalid version and/or device passed to PCI specifier" when either id is 0.
    PCISpecifier(uint32_t vendor, uint32_t device);
    ~PCISpecifier() override = default;

    std::string toString() const override;
    int is_match_i(const std::string& value) const override;

    // Reads "VENDOR=0x<hex>,DEVICE=0x<hex>" (text after it ignored); false when it does not.
    static bool scan(const std::string& text, uint32_t& vendor, uint32_t& device);

    uint32_t m_vendor = 0;
    uint32_t m_device = 0;
};

// A telemetry endpoint by GUID; the system value reads "GUID=0x%x".
struct PMTSpecifier : Specifier {
    // Throws "Invalid version and/or device passed to PMT specifier" when the GUID is 0.
    explicit PMTSpecifier(uint32_t guid);
    ~PMTSpecifier() override = default;

    std::string toString() const override;
    int is_match_i(const std::string& value) const override;

    // Reads "GUID=0x<hex>" (text after it ignored); false when it does not.
    static bool scan(const std::string& text, uint32_t& guid);

    uint32_t m_guid = 0;
};

// One value of a named type, kept as written. Two numbers that readConfigNumber reads
// within 32 bits, each perhaps negated by a leading "-" (modulo 2^32, so -1 equals
// 4294967295), compare as numbers (16 equals 0x10 and 010); anything else compares as
// text, byte for byte, so a configured 4294967312 matches no number.
struct ValueSpecifier : Specifier {
    ValueSpecifier(const std::string& name, const std::string& value);
    ~ValueSpecifier() override = default;

    std::string toString() const override;
    int is_match_i(const std::string& value) const override;

    std::string m_valueStr;
};

// An inclusive range of 32-bit numbers of a named type; a first bound above the second
// matches nothing.
struct RangeSpecifier : Specifier {
    RangeSpecifier(const std::string& name, uint32_t first, uint32_t second)
        : Specifier(name), m_range(first, second) {}
    ~RangeSpecifier() override = default;

    std::string toString() const override;
    int is_match_i(const std::string& value) const override;

    std::pair<uint32_t, uint32_t> m_range;
};

}  // namespace pwr
