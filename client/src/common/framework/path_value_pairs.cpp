/*
 * Walks the payload with one cursor that advances only after the bytes left are checked, so a
 * length that claims too much ends the parse before anything past the end is read.
 */
#include "framework/path_value_pairs.h"

#include "runtime/logging.h"

namespace pwr {

namespace {

// Reads a uint16 at the position; false when fewer than 2 bytes are left.
bool readLength(const uint8_t*& at, const uint8_t* end, uint16_t& value) {
    if (end - at < 2) {
        return false;
    }
    // Built from single bytes, so alignment and host byte order do not matter: 0x05 0x01 gives
    // 261.
    value = static_cast<uint16_t>(at[0] | (at[1] << 8));
    at += 2;
    return true;
}

// The text of a field: its bytes without the last one (its terminating zero).
std::string fieldText(const uint8_t* field, uint16_t length) {
    // Length 0 is handled apart because length - 1u would wrap to a huge count.
    return length == 0 ? std::string() : std::string(reinterpret_cast<const char*>(field), length - 1u);
}

}  // namespace

int parsePathValuePairs(const uint8_t* payload, std::size_t length,
                        std::map<std::string, std::string>& pairs) {
    if (payload == nullptr) {
        return -1;
    }
    const uint8_t* at = payload;
    const uint8_t* const end = payload + length;
    uint16_t count = 0;
    if (!readLength(at, end, count)) {
        return -1;
    }
    for (uint16_t i = 0; i < count; ++i) {
        uint16_t pathLength = 0;
        if (!readLength(at, end, pathLength) || end - at < pathLength) {
            return -1;
        }
        const uint8_t* path = at;
        at += pathLength;
        uint16_t valueLength = 0;
        if (!readLength(at, end, valueLength) || end - at < valueLength) {
            return -1;
        }
        const uint8_t* value = at;
        at += valueLength;
        // Tested after the value is consumed, so skipping leaves the cursor at the next pair. A
        // path of length 1 passes and is stored under an empty key.
        if (pathLength == 0) {
            PW_LOG_STREAM(PW_LOG_LEVEL_WARNING)
                << "Received a pathValuePair with path of zero length...Ignoring!" << std::endl;
            continue;
        }
        pairs[fieldText(path, pathLength)] = fieldText(value, valueLength);
    }
    return 0;
}

}  // namespace pwr
