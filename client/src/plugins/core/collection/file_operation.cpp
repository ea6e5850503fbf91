/*
 * Fills a FILE request from key and text pairs, and makes metadata that carries its name and path
 * but not its size or recursion level.
 */
#include "plugins/core/collection/file_operation.h"

#include "framework/pmt_helpers.h"

FILEOperation::FILEOperation(const std::string& path) : pwr::Operation("FILE"), m_path(path) {
    addCategory("PATH");
    addCategory("SIZE");
    addCategory("RECURSION-LEVEL");
}

int FILEOperation::set(const std::string& key, const std::string& value) {
    if (key == "PATH") {
        m_path = value;
    } else if (key == "SIZE") {
        m_size = pwr::stringToNumber<int32_t>(value);
    } else if (key == "RECURSION-LEVEL") {
        // A level beyond 254 (or below 0) walks every level.
        const int32_t level = pwr::stringToNumber<int32_t>(value);
        // So "3" gives 3, while "255", "300" and "-1" all give 255.
        m_recursionLevel =
            level >= 0 && level < kNoRecursionLimit ? static_cast<uint8_t>(level) : kNoRecursionLimit;
    } else {
        return -1;
    }
    return 0;
}

pwr::OperationMetadata* FILEOperation::getOperationMetadata() const {
    return new FILEOperationMetadata(getName(), m_path);
}
