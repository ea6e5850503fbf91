#include "controller/generic_rules/payload_extraction.h"

#include <cinttypes>
#include <cstdlib>

#include "framework/path_value_pairs.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"

std::string OperationValue::text() const {
    return m_fromFile ? m_fileText : std::to_string(m_integer);
}

void OperationValue::setInteger(uint64_t value) {
    m_integer = value;
    m_number = static_cast<double>(value);
    m_fromFile = false;
}

void OperationValue::setFileText(const std::string& text) {
    m_fileText = text;
    m_number = std::strtod(m_fileText.c_str(), nullptr);
    m_integer = 0;
    m_fromFile = true;
}

namespace {

uint64_t readLittleEndian(const uint8_t* bytes, std::size_t count) {
    uint64_t value = 0;
    for (std::size_t i = count; i > 0; --i) {
        value = (value << 8) | bytes[i - 1];
    }
    return value;
}

}  // namespace

bool extractOperationValue(const uint8_t* position, std::size_t available, const OperationRecord& record,
                           OperationValue& value) {
    if (record.keyword == "FILE") {
        return extractFileValue(position, available, value);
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
            return false;
        default:
            PW_LOG_STREAM(PW_LOG_LEVEL_ERROR)
                << "generic plugin handler has unsupported uData size " << record.size << std::endl;
            return false;
    }
    if (position == nullptr || available < record.size) {
        PW_WARNING("WARNING: payload of op %s ends before its %" PRIu64 " bytes!\n", record.valueName.c_str(),
                   record.size);
        return false;
    }
    value.setInteger(record.size == 16 ? readLittleEndian(position + 8, 8)
                                       : readLittleEndian(position, static_cast<std::size_t>(record.size)));
    return true;
}

bool extractFileValue(const uint8_t* payload, std::size_t length, OperationValue& value) {
    std::map<std::string, std::string> pairs;
    if (pwr::parsePathValuePairs(payload, length, pairs) != 0) {
        PW_WARNING("WARNING: couldn't extract file payload!\n");
        return false;
    }
    if (pairs.empty()) {
        PW_WARNING("WARNING: file payload holds no path/value pair!\n");
        return false;
    }
    if (pairs.size() > 1) {
        PW_WARNING(
            "WARNING: too many values retrieved from file operation -- only one allowed per message!\n");
        return false;
    }
    const std::string& text = pairs.begin()->second;
    if (!pwr::isNumber(text)) {
        PW_WARNING("WARNING: file contents are not numeric!\n");
        return false;
    }
    value.setFileText(text);
    return true;
}

bool isValidTelemetryValue(uint64_t value) {
    return value != 0xF00DF00DF00DF00DULL && value < 0xFFFFFFFF00000000ULL;
}
