// Decoding a file payload into path/value pairs, bounded by the payload's length.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "framework/path_value_pairs.h"
#include "support/test_support.h"

namespace {

// Writes the low byte first whatever the host's byte order, so 0x0102 becomes 02 01.
void putLength(std::vector<uint8_t>& bytes, uint16_t length) {
    bytes.push_back(static_cast<uint8_t>(length & 0xFF));
    bytes.push_back(static_cast<uint8_t>(length >> 8));
}

// A field of the given length holding the text (cut or padded to length - 1) and a NUL.
void putField(std::vector<uint8_t>& bytes, const std::string& text, uint16_t length) {
    putLength(bytes, length);
    // The sum i + 1 is an int, so a length of 0 writes no text. Length 3 with "/t" copies two
    // characters, and the NUL follows below.
    for (uint16_t i = 0; i + 1 < length; ++i) {
        bytes.push_back(i < text.size() ? static_cast<uint8_t>(text[i]) : 0);
    }
    if (length > 0) {
        bytes.push_back(0);
    }
}

// The count is written as given, not taken from the pairs, so a case can announce 3 pairs and
// carry one.
std::vector<uint8_t> payload(uint16_t count, const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::vector<uint8_t> bytes;
    putLength(bytes, count);
    for (const auto& [path, value] : pairs) {
        putField(bytes, path, static_cast<uint16_t>(path.size() + 1));
        putField(bytes, value, static_cast<uint16_t>(value.size() + 1));
    }
    return bytes;
}

struct PairsCase {
    const char* name;
    std::vector<uint8_t> bytes;
    // Shrinks the size handed to the parser; the bytes stay in the vector. With 1 cut, the NUL of
    // "22" lies past the length and that pair is not stored.
    std::size_t cut;  // bytes taken away from the end
    int result;
    std::map<std::string, std::string> pairs;
};

class PathValuePairsTest : public ::testing::TestWithParam<PairsCase> {};

TEST_P(PathValuePairsTest, Decodes) {
    const PairsCase& c = GetParam();
    pwr::test::ScopedEnvironment env;
    std::map<std::string, std::string> pairs;
    EXPECT_EQ(pwr::parsePathValuePairs(c.bytes.data(), c.bytes.size() - c.cut, pairs), c.result);
    // Compared after a failure too: pairs decoded before it stay in the map.
    EXPECT_EQ(pairs, c.pairs);
}

// The path of length 0 still has a value, "7", which must be consumed to reach "/t". The last
// value's length of 1 covers just its NUL.
std::vector<uint8_t> emptyPathPair() {
    std::vector<uint8_t> bytes;
    putLength(bytes, 2);
    putLength(bytes, 0);
    putField(bytes, "7", 2);
    putField(bytes, "/t", 3);
    putField(bytes, "", 1);
    return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Payloads, PathValuePairsTest,
    ::testing::Values(
        PairsCase{"TwoPairs", payload(2, {{"/a", "42"}, {"/b", "x"}}), 0, 0, {{"/a", "42"}, {"/b", "x"}}},
        PairsCase{"LaterPairReplaces", payload(2, {{"/a", "1"}, {"/a", "2"}}), 0, 0, {{"/a", "2"}}},
        PairsCase{"EmptyPathSkippedValueOfOneByteIsEmpty", emptyPathPair(), 0, 0, {{"/t", ""}}},
        PairsCase{"CountBeyondThePairs", payload(3, {{"/a", "1"}}), 0, -1, {{"/a", "1"}}},
        PairsCase{"ValueCutByTheLength", payload(2, {{"/a", "1"}, {"/b", "22"}}), 1, -1, {{"/a", "1"}}},
        PairsCase{"NoRoomForTheCount", payload(0, {}), 1, -1, {}}),
    [](const ::testing::TestParamInfo<PairsCase>& info) { return std::string(info.param.name); });

// The length of 10 leaves room for a count, so the null pointer alone accounts for the failure.
TEST(PathValuePairsNullTest, NullPayloadFails) {
    std::map<std::string, std::string> pairs;
    EXPECT_EQ(pwr::parsePathValuePairs(nullptr, 10, pairs), -1);
}

}  // namespace
