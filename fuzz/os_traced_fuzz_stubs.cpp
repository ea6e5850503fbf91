// What the OS-traced plug-ins' fuzz targets take in place of the system information, which
// would bring the firmware tables and the management instrumentation: the two text helpers
// the plug-ins use, and the device classes, only asked for at collection time, which no fuzz
// input reaches.
#include <iomanip>
#include <sstream>

#include "plugins/core/os_traced/acpi_d_state.h"
#include "runtime/system_info.h"

int getDeviceNames(std::map<std::string, std::string>&) {
    return 1;
}

namespace pwr {

std::string u16StringToString(const std::u16string& text) {
    std::string out;
    for (const char16_t unit : text) {
        if (unit < 0x80) {
            out += static_cast<char>(unit);
        } else if (unit < 0x800) {
            out += static_cast<char>(0xC0 | (unit >> 6));
            out += static_cast<char>(0x80 | (unit & 0x3F));
        } else {
            const char16_t code = unit >= 0xD800 && unit <= 0xDFFF ? 0xFFFD : unit;
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    return out;
}

std::string doubleToString(double value, int decimals) {
    std::ostringstream out;
    out << std::fixed << std::setprecision(decimals) << value;
    return out.str();
}

}  // namespace pwr
