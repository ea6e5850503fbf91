// Small system helpers shared by every library: text conversion between 8-bit and wide
// text, fixed-decimal number text, and an allocation that fails loudly. Further system
// information helpers (firmware tables, OS version, registry, displays, file versions)
// live here too.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "os/system.h"

namespace pwr {

// UTF-8 to wide text and back. Invalid UTF-8 bytes become U+FFFD; nothing is lost for
// valid text, so file names survive the round trip.
std::wstring stringToWstring(const std::string& text);
std::string wStringToString(const std::wstring& text);

// UTF-8 to UTF-16 and back, for texts carried in binary payloads (event user data).
std::u16string stringToU16string(const std::string& text);
std::string u16StringToString(const std::u16string& text);

// The value in fixed notation with exactly `decimals` digits after the point.
std::string doubleToString(double value, int decimals);

// malloc that throws std::bad_alloc instead of returning null.
void* safeMalloc(uint32_t size);

// System firmware tables (ACPI tables, SMBIOS).
class SysFirmwareTable {
  public:
    // A provider is its four characters read as a big-endian number.
    enum Provider : uint32_t {
        ACPI = 0x41435049,
        FIRM = 0x4649524D,
        RSMB = 0x52534D42,
    };
    // A table id is the table's signature read as a little-endian number.
    enum ID : uint32_t {
        LPIT = 0x5449504C,
        SDEV = 0x56454453,
    };

    static std::string getTableProviderString(Provider provider);
    static std::string getTableIDString(ID id);
    // The table's size in bytes, 0 when the system has no such table.
    static uint32_t Size(Provider provider, ID id);
    // The table's bytes; false (and `out` empty) when the system has no such table.
    static bool Get(Provider provider, ID id, std::vector<uint8_t>& out);
};

// The operating system's name ("Windows 10", ...), version text ("10.0 build 19045.3803",
// with the update build revision when the registry has it) and type ("NT_WORKTATION",
// ...) from its version record. The three outputs are overwritten.
void GetOsInfo(os::OsVersionInfo info, std::string& osName, std::string& osVersion, std::string& osType);

// The system's text for a Windows error code, ending with a line end.
std::string formatErrorMessage(uint32_t code);
// The same text without its line end, for messages that go on with more text or end their
// lines themselves.
std::string formatErrorMessageWithoutLineEnd(uint32_t code);

}  // namespace pwr

// A file's version: the first three parts of its four-part version.
struct pv_driver_version_info {
    uint16_t major = 0;
    uint16_t minor = 0;
    uint16_t build = 0;
};

namespace pwr {
// Reads the version of the file; false (and `out` unchanged) when it has none.
bool getFileVersion(const wchar_t* path, pv_driver_version_info& out);
}  // namespace pwr

// The display adapters that drive a monitor: pairs of (adapter, its first monitor),
// filled at construction in adapter order.
class DisplayVector : public std::vector<std::pair<pwr::os::DisplayDevice, pwr::os::DisplayDevice>> {
  public:
    DisplayVector();
    DisplayVector(const DisplayVector&) = default;
    DisplayVector& operator=(const DisplayVector&) = default;
    virtual ~DisplayVector() = default;

    // Writes every pair to standard output.
    void print() const;

  private:
    void EnumDisplays();
};

// Values of the registry below the machine hive.
class Registry {
  public:
    // Reads a value of at most 4 bytes as an unsigned 32-bit number into `out`; returns
    // 0, or the Windows status (2 when the key or value does not exist, 234 when the
    // value is longer than 4 bytes). `out` is written only on success.
    static long RegReadDword(std::string keyPath, std::string valueName, uint64_t& out);
    // The tail of the key from the first occurrence of part on, or the whole key.
    static std::string NormalizeRegKey(const std::string& key, const std::string& part);

  private:
    static long RegError(const long& status) { return status; }
};
