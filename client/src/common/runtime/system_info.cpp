/*
 * Converts text between UTF-8, wide and UTF-16 strings, and reads facts about the system through
 * the os layer: firmware tables, OS version, file versions, displays and registry numbers. The
 * conversions share one decoder and one encoder, which replace malformed input instead of failing.
 * GetOsInfo() takes the build revision from Registry::RegReadDword(), and the firmware and file
 * version readers pass the last error code through formatErrorMessage() into their log lines. That
 * code is fetched right after the failing call, before other calls can change it.
 */
#include "runtime/system_info.h"

#include <cstdio>
#include <cstdlib>
#include <iomanip>
#include <new>
#include <sstream>

#include "os/error.h"
#include "os/file_version.h"
#include "os/registry.h"
#include "runtime/logging.h"

namespace pwr {

namespace {

// Stands in for input that has no valid code point, so a conversion goes on to the end of the
// text.
constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at text[i], advancing i; invalid sequences give U+FFFD and
// consume one byte.
char32_t decodeUtf8(const std::string& text, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    // The caller guarantees i < text.size(); the conversion loops check it before each call.
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int length = 0;
    char32_t cp = 0;
    char32_t minimum = 0;
    if ((b0 & 0xE0) == 0xC0) {
        length = 2;
        cp = b0 & 0x1F;
        // The smallest code point that needs this many bytes. It exposes overlong forms: C0 80
        // decodes to 0, which is below 0x80 and is rejected further down.
        minimum = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        length = 3;
        cp = b0 & 0x0F;
        minimum = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        length = 4;
        cp = b0 & 0x07;
        minimum = 0x10000;
    } else {
        // A stray continuation byte (80 to BF) or a lead byte from F8 up ends here.
        ++i;
        return kReplacement;
    }
    // A sequence cut off by the end of the text must be caught before the loop reads its remaining
    // bytes.
    if (i + static_cast<std::size_t>(length) > text.size()) {
        ++i;
        return kReplacement;
    }
    for (int k = 1; k < length; ++k) {
        const unsigned char b = byte(i + static_cast<std::size_t>(k));
        // Stepping over the lead byte alone keeps what follows: E2 41 42 gives U+FFFD, then "A"
        // and "B".
        if ((b & 0xC0) != 0x80) {
            ++i;
            return kReplacement;
        }
        // Each continuation byte adds six bits: E2 82 AC runs through 0x02 and 0x82 to 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return kReplacement;
    }
    i += static_cast<std::size_t>(length);
    return cp;
}

// Appends the UTF-8 form of cp to out, choosing one to four bytes by the size of the value.
// Surrogates are replaced first, since they would otherwise take the three-byte branch.
void encodeUtf8(char32_t cp, std::string& out) {
    if (cp >= 0xD800 && cp <= 0xDFFF) {
        cp = kReplacement;  // a lone surrogate has no UTF-8 form
    }
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp <= 0x10FFFF) {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        // This recursion ends after one step, because U+FFFD is encoded by the three-byte branch.
        encodeUtf8(kReplacement, out);
    }
}

}  // namespace

// Gives one wchar_t per code point, which needs a 32-bit wchar_t for values above U+FFFF. The byte
// count is enough to reserve, as each decoding step consumes at least one byte.
std::wstring stringToWstring(const std::string& text) {
    std::wstring out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        out.push_back(static_cast<wchar_t>(decodeUtf8(text, i)));
    }
    return out;
}

// Takes each wchar_t as a whole code point; surrogate halves are not joined here, so each becomes
// U+FFFD.
std::string wStringToString(const std::wstring& text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t c : text) {
        encodeUtf8(static_cast<char32_t>(c), out);
    }
    return out;
}

std::u16string stringToU16string(const std::string& text) {
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const char32_t cp = decodeUtf8(text, i);
        if (cp >= 0x10000) {
            // Above U+FFFF the value is split into a surrogate pair: for U+1F600, v is 0xF600, its
            // upper bits 0x3D give D83D and its lower ten bits 0x200 give DE00.
            const char32_t v = cp - 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string u16StringToString(const std::u16string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        // Joins a high surrogate with the low one after it: D83D DE00 becomes 0x10000 + 0xF400 +
        // 0x200 = U+1F600. The length test keeps text[i + 1] inside the string; an unpaired half
        // goes on to encodeUtf8(), which replaces it.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            // The low half is already used, so the loop must not visit it again.
            ++i;
        }
        encodeUtf8(cp, out);
    }
    return out;
}

// Fixed notation with exactly the given number of decimals: 2.5 with 2 gives "2.50".
std::string doubleToString(double value, int decimals) {
    std::ostringstream out;
    out << std::fixed << std::setprecision(decimals) << value;
    return out.str();
}

// Callers need no null check, since failure is thrown as std::bad_alloc. The block comes from
// malloc(), so release it with free().
void* safeMalloc(uint32_t size) {
    void* block = std::malloc(size);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}

// --- Firmware tables ---------------------------------------------------------------------

namespace {

struct FirmwareName {
    uint32_t value;
    const char* text;
};
constexpr FirmwareName kProviderNames[] = {
    {SysFirmwareTable::ACPI, "ACPI"}, {SysFirmwareTable::FIRM, "FIRM"}, {SysFirmwareTable::RSMB, "RSMB"}};
constexpr FirmwareName kTableNames[] = {{SysFirmwareTable::LPIT, "LPIT"}, {SysFirmwareTable::SDEV, "SDEV"}};

// Linear search through a small table whose length is deduced from the array; a value without an
// entry gives an empty string.
template <std::size_t N>
std::string firmwareName(const FirmwareName (&names)[N], uint32_t value) {
    for (const auto& name : names) {
        if (name.value == value) {
            return name.text;
        }
    }
    return {};
}

}  // namespace

std::string SysFirmwareTable::getTableProviderString(Provider provider) {
    return firmwareName(kProviderNames, provider);
}

std::string SysFirmwareTable::getTableIDString(ID id) {
    return firmwareName(kTableNames, id);
}

uint32_t SysFirmwareTable::Size(Provider provider, ID id) {
    // A null buffer of size 0 asks for the number of bytes needed; 0 means the table could not be
    // had, which is logged at INFO.
    const uint32_t size = os::getSystemFirmwareTable(provider, id, nullptr, 0);
    if (size == 0) {
        const uint32_t code = os::getLastError();
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, "pvw-sys",
                   "INFO: Could not get size for %s table %s. Error code 0x%x: %s\n",
                   getTableProviderString(provider).c_str(), getTableIDString(id).c_str(), code,
                   formatErrorMessage(code).c_str());
    }
    return size;
}

// Asks for the size, then fetches the table into a buffer of exactly that size. On failure out is
// left empty, whatever it held before.
bool SysFirmwareTable::Get(Provider provider, ID id, std::vector<uint8_t>& out) {
    out.clear();
    const uint32_t size = Size(provider, id);
    if (size == 0) {
        return false;
    }
    out.resize(size);
    // Any other count, 0 included, means the buffer does not hold the whole table as measured, so
    // the partial content is dropped.
    if (os::getSystemFirmwareTable(provider, id, out.data(), size) != size) {
        out.clear();
        return false;
    }
    return true;
}

// --- OS version and error texts -------------------------------------------------------------

namespace {

// Product type 1 selects the workstation name and any other type the server name. For major
// version 10 the minor version is not looked at; a pair that is not listed gives "Windows
// Unsupported".
const char* osName(uint32_t major, uint32_t minor, uint8_t productType) {
    const bool workstation = productType == 1;
    if (major == 10) {
        return workstation ? "Windows 10" : "Windows Server 2016 Technical Preview";
    }
    if (major == 6) {
        switch (minor) {
            case 0:
                return workstation ? "Windows Vista" : "Windows Server 2008";
            case 1:
                return workstation ? "Windows 7" : "Windows Server 2008 R2";
            case 2:
                return workstation ? "Windows 8" : "Windows Server 2012";
            case 3:
                return workstation ? "Windows 8.1" : "Windows Server 2012 R2";
            default:
                break;
        }
    }
    return "Windows Unsupported";
}

}  // namespace

void GetOsInfo(os::OsVersionInfo info, std::string& osNameOut, std::string& osVersion, std::string& osType) {
    osVersion = std::to_string(info.majorVersion) + "." + std::to_string(info.minorVersion) + " build " +
                std::to_string(info.buildNumber);
    uint64_t revision = 0;
    // The revision is optional: with it the text reads like "10.0 build 17763.5", without it the
    // text ends after the build number.
    if (Registry::RegReadDword("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "UBR", revision) == 0) {
        osVersion += "." + std::to_string(revision);
        PW_DEBUG(
            "DEBUG: Found registry key for the updated build revision and including in the osVersion.\n");
    } else {
        PW_DEBUG("DEBUG: Did not find the registry key for the updated build revision.\n");
    }
    osNameOut = osName(info.majorVersion, info.minorVersion, info.productType);
    osType = info.productType == 1   ? "NT_WORKTATION"
             : info.productType == 3 ? "NT_SERVER"
                                     : "NT_DOMAIN_CONTROLLER";
}

// The line feed is part of the result, so a log format that ends with this text needs none of its
// own.
std::string formatErrorMessage(uint32_t code) {
    return os::errorText(code) + "\n";
}

std::string formatErrorMessageWithoutLineEnd(uint32_t code) {
    std::string text = formatErrorMessage(code);
    // Loops because the system's text may bring line ends of its own besides the one added above.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

// Fills out only on success; a null path returns false without a warning, an unreadable version
// with one.
bool getFileVersion(const wchar_t* path, pv_driver_version_info& out) {
    if (path == nullptr) {
        return false;
    }
    const std::string file = wStringToString(path);
    os::FileVersion version;
    if (!os::readFileVersion(file, version)) {
        const uint32_t code = os::getLastError();
        PW_WARNING("WARNING: Failed to get file version for %s. Error num %ld: %s", file.c_str(),
                   static_cast<long>(code), formatErrorMessage(code).c_str());
        return false;
    }
    out.major = version.major;
    out.minor = version.minor;
    out.build = version.build;
    return true;
}

}  // namespace pwr

// --- Displays ---------------------------------------------------------------------------------

DisplayVector::DisplayVector() {
    EnumDisplays();
}

// Appends to the vector without clearing it, so a second call would list the same displays again.
// Adapters are numbered from 0, and the first index that fails ends the search.
void DisplayVector::EnumDisplays() {
    pwr::os::DisplayDevice adapter;
    for (uint32_t index = 0; pwr::os::enumDisplayDevice("", index, adapter); ++index) {
        pwr::os::DisplayDevice monitor;
        // Only the first monitor of each adapter is asked for. After a failed call the record is
        // reset, so leftovers cannot pass the state test below.
        if (!pwr::os::enumDisplayDevice(adapter.deviceName, 0, monitor)) {
            monitor = pwr::os::DisplayDevice{};
        }
        if (monitor.stateFlags != 0) {
            emplace_back(adapter, monitor);
        }
    }
}

void DisplayVector::print() const {
    const auto printDevice = [](const pwr::os::DisplayDevice& device) {
        std::printf("    Device ID: %s\n", device.deviceId.c_str());
        std::printf("    Device Key: %s\n", device.deviceKey.c_str());
        std::printf("    Device Name: %s\n", device.deviceName.c_str());
        std::printf("    Device String: %s\n", device.deviceString.c_str());
    };
    for (const auto& [adapter, monitor] : *this) {
        std::printf("Display Adapter properties:\n");
        printDevice(adapter);
        std::printf("Active Display properties:\n");
        printDevice(monitor);
        std::printf("\n");
    }
}

// --- Registry ---------------------------------------------------------------------------------

long Registry::RegReadDword(std::string keyPath, std::string valueName, uint64_t& out) {
    pwr::os::RegistryValue value;
    const uint32_t status = pwr::os::regQueryValue(keyPath, valueName, value);
    if (status != 0) {
        return RegError(static_cast<long>(status));
    }
    // A value wider than four bytes is refused rather than cut, and out stays as it was.
    if (value.data.size() > 4) {
        return RegError(static_cast<long>(pwr::os::kErrorMoreData));
    }
    // Missing upper bytes count as zero: the data 01 02 gives 0x0201, which is 513.
    uint8_t bytes[4] = {0, 0, 0, 0};
    for (std::size_t i = 0; i < value.data.size(); ++i) {
        bytes[i] = value.data[i];
    }
    // Puts the bytes together lowest first: 78 56 34 12 gives 0x12345678. The casts to uint32_t
    // come before the shifts so that a high top byte does not run into the sign bit of an int.
    out =
        static_cast<uint64_t>(static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                              static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24);
    return 0;
}

// Drops whatever stands before the first occurrence of part: "HKLM\SOFTWARE\X" with "SOFTWARE"
// gives "SOFTWARE\X". The search is case-sensitive, and a key without part comes back unchanged.
std::string Registry::NormalizeRegKey(const std::string& key, const std::string& part) {
    const std::size_t at = key.find(part);
    return at == std::string::npos ? key : key.substr(at);
}
