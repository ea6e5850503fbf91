/*
 * Turns the bytes of one operation, or the path/value pairs of a file payload, into an
 * OperationValue that rules can read as a number. extractOperationValue checks the keyword, the
 * size and the bytes left, in that order, and hands file operations to extractFileValue. On
 * failure both functions log a message, fill the optional cause and leave the value as it was, so
 * a reused value still holds the previous result and the return value must be checked first.
 */
#include "controller/generic_rules/payload_extraction.h"

#include <cinttypes>
#include <cstdlib>

#include "framework/path_value_pairs.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"

// Uses the integer and not m_number, so all digits of a large count are kept.
std::string OperationValue::text() const {
    return m_fromFile ? m_fileText : std::to_string(m_integer);
}

// The double is exact only up to 2^53: 9007199254740993 is read by rules as 9007199254740992,
// while integer() keeps it. An older file text stays in m_fileText, hidden by m_fromFile.
void OperationValue::setInteger(uint64_t value) {
    m_integer = value;
    m_number = static_cast<double>(value);
    m_fromFile = false;
}

// strtod stops at the first character that does not belong to the number, so "42\n" gives 42.
void OperationValue::setFileText(const std::string& text) {
    m_fileText = text;
    m_number = std::strtod(m_fileText.c_str(), nullptr);
    m_integer = 0;
    m_fromFile = true;
}

namespace {

// Starts at the highest byte, so bytes 34 12 give 0x12 and then 0x1234, whatever the byte order of
// the host. The count must be at most 8, or the upper bytes are shifted out.
uint64_t readLittleEndian(const uint8_t* bytes, std::size_t count) {
    uint64_t value = 0;
    for (std::size_t i = count; i > 0; --i) {
        value = (value << 8) | bytes[i - 1];
    }
    return value;
}

}  // namespace

bool extractOperationValue(const uint8_t* position, std::size_t available, const OperationRecord& record,
                           OperationValue& value, std::string* cause) {
    // Tested before the size, because a file operation's record size is not used.
    if (record.keyword == "FILE") {
        return extractFileValue(position, available, value, cause);
    }
    switch (record.size) {
        case 1:
        case 2:
        case 4:
        case 8:
        case 16:
            break;
        case 0:
            PW_WARNING("WARNING: op %s has zero size?!\n", record.keyword.c_str());
            if (cause != nullptr) {
                *cause = "its value " + record.valueName + " has no size";
            }
            return false;
        default:
            PW_LOG_STREAM(PW_LOG_LEVEL_ERROR)
                << "generic plugin handler has unsupported uData size " << record.size << std::endl;
            if (cause != nullptr) {
                *cause = "its value " + record.valueName + " has a size of " + std::to_string(record.size) +
                         " bytes, which is not read (1, 2, 4, 8 or 16 are)";
            }
            return false;
    }
    if (position == nullptr || available < record.size) {
        PW_WARNING("WARNING: payload of op %s ends before its %" PRIu64 " bytes!\n", record.valueName.c_str(),
                   record.size);
        if (cause != nullptr) {
            *cause = "the sample ends before the " + std::to_string(record.size) + " bytes of its value " +
                     record.valueName;
        }
        return false;
    }
    // With size 16, bytes 0 to 7 are skipped and bytes 8 to 15 are read; the check above has made
    // sure that all 16 are there.
    value.setInteger(record.size == 16 ? readLittleEndian(position + 8, 8)
                                       : readLittleEndian(position, static_cast<std::size_t>(record.size)));
    return true;
}

bool extractFileValue(const uint8_t* payload, std::size_t length, OperationValue& value, std::string* cause) {
    std::map<std::string, std::string> pairs;
    if (pwr::parsePathValuePairs(payload, length, pairs) != 0) {
        PW_WARNING("WARNING: couldn't extract file payload!\n");
        if (cause != nullptr) {
            *cause = "the file sample cannot be read (it is damaged)";
        }
        return false;
    }
    if (pairs.empty()) {
        PW_WARNING("WARNING: file payload holds no path/value pair!\n");
        if (cause != nullptr) {
            *cause = "its file path matched no file";
        }
        return false;
    }
    // The map is keyed by path, so this counts distinct paths.
    if (pairs.size() > 1) {
        PW_WARNING(
            "WARNING: too many values retrieved from file operation -- only one allowed per message!\n");
        if (cause != nullptr) {
            *cause = "its file path matched " + std::to_string(pairs.size()) + " files (";
            for (auto pair = pairs.begin(); pair != pairs.end(); ++pair) {
                *cause += (pair == pairs.begin() ? "" : ", ") + pair->first;
            }
            *cause += "), where a rule reads one";
        }
        return false;
    }
    const std::string& text = pairs.begin()->second;
    if (!pwr::isNumber(text)) {
        PW_WARNING("WARNING: file contents are not numeric!\n");
        if (cause != nullptr) {
            // Trimmed in a copy, since text is a reference into the pairs.
            std::string shown = text;
            while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r' || shown.back() == ' ')) {
                shown.pop_back();
            }
            if (shown.size() > 40) {
                shown = shown.substr(0, 40) + "...";
            }
            *cause = "the file " + pairs.begin()->first + " holds \"" + shown + "\", which is no number";
        }
        return false;
    }
    value.setFileText(text);
    return true;
}

// The marker lies below the range limit, so it needs its own test. 0xFFFFFFFEFFFFFFFF is accepted,
// 0xFFFFFFFF00000000 is not. extractOperationValue does not apply this test.
bool isValidTelemetryValue(uint64_t value) {
    return value != 0xF00DF00DF00DF00DULL && value < 0xFFFFFFFF00000000ULL;
}
