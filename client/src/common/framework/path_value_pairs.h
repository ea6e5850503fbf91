// The payload of a file read: a uint16 count N, then N pairs of a path field and a value
// field, each a uint16 length (counting the field's terminating zero byte) followed by the
// field's bytes. Integers are little-endian.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace pwr {

// Fills pairs with the path/value pairs of the payload (a later pair of the same path
// replaces the value; a pair with an empty path field is skipped with a warning). 0, or -1
// for a null payload or one that ends before its pairs do (pairs read so far stay).
int parsePathValuePairs(const uint8_t* payload, std::size_t length,
                        std::map<std::string, std::string>& pairs);

}  // namespace pwr
