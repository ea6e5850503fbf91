// Numbers given as text, as the front end and the controller read them: hexadecimal after
// "0x" or "0X", decimal otherwise. Leading blanks are skipped and reading stops at the first
// character that does not belong to the number.
#pragma once
#include <sstream>
#include <string>

#include "runtime/logging.h"

namespace pwr {

// The number at the head of the text; 0, with a WARNING, when no number of type T can be
// read there (no digit, or a value that does not fit T).
template <typename T>
T stringToNumber(const std::string& text) {
    std::istringstream in(text);
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        in >> std::hex;
    }
    T value{};
    in >> value;
    if (in.fail()) {
        PW_LOG_STREAM(PW_LOG_LEVEL_WARNING) << "Failed to extract numeric value of " << text << std::endl;
        return T{};
    }
    return value;
}

inline std::string toString(unsigned long value) {
    return std::to_string(value);
}

}  // namespace pwr
