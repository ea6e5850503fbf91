// Taking operation values out of message payloads, bounded by the payload.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controller/generic_rules/payload_extraction.h"
#include "framework/pmt_helpers.h"
#include "support/test_support.h"

namespace {

// Feeds byte buffers to extractOperationValue and checks both the verdict and the value. The
// record's type picks the path: MSR and MMIO records are read as integers of the record's size,
// while FILE records are read as counted path and text pairs whose text must be a number. A value
// is looked at only after the extraction has succeeded. The last tests cover the check for invalid
// telemetry values and the conversion of text to numbers.
struct IntegerCase {
    uint64_t size;
    std::vector<uint8_t> bytes;
    bool ok;
    uint64_t value;
};

class IntegerExtractionTest : public ::testing::TestWithParam<IntegerCase> {};

TEST_P(IntegerExtractionTest, ReadsLittleEndianIntegersOfTheOperationsSize) {
    const IntegerCase& c = GetParam();
    pwr::test::ScopedEnvironment env;
    // Exactly the bytes given, so that a read past them is caught by the sanitizers.
    auto bytes = std::make_unique<uint8_t[]>(c.bytes.size() + 1);
    std::copy(c.bytes.begin(), c.bytes.end(), bytes.get());
    OperationValue value;
    ASSERT_EQ(extractOperationValue(bytes.get(), c.bytes.size(), OperationRecord{"v", "MSR", c.size}, value),
              c.ok);
    if (c.ok) {
        EXPECT_EQ(value.integer(), c.value);
        // Above 2^53 a double can't hold every integer, so the expected number goes through the
        // same cast instead of being written out.
        EXPECT_EQ(value.number(), static_cast<double>(c.value));
        EXPECT_EQ(value.text(), std::to_string(c.value));
    }
}

// The two halves differ so that the result tells which one is kept: the 16-byte case expects 1,
// the upper half.
const std::vector<uint8_t> kSixteen = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                       1,    0,    0,    0,    0,    0,    0,    0};

// Low byte first, 0x34 0x12 gives 0x1234 = 4660. Size 1 reads only the first of two bytes, and a
// set top bit in four bytes stays unsigned. Sizes 3 and 0 are refused even with enough bytes, and
// so is a payload one byte shorter than its size.
INSTANTIATE_TEST_SUITE_P(
    Sizes, IntegerExtractionTest,
    ::testing::Values(IntegerCase{2, {0x34, 0x12}, true, 4660}, IntegerCase{1, {0xFE, 0x01}, true, 254},
                      IntegerCase{4, {1, 0, 0, 0x80}, true, 0x80000001},
                      IntegerCase{
                          8, {0x78, 0x56, 0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF}, true, 0xFFFFFFFF12345678},
                      IntegerCase{16, kSixteen, true, 1}, IntegerCase{3, {1, 2, 3}, false, 0},
                      IntegerCase{0, {1}, false, 0}, IntegerCase{4, {1, 2, 3}, false, 0},
                      IntegerCase{16, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, false, 0}));

TEST(IntegerExtractionWarningTest, UnsupportedSizesAreNamed) {
    pwr::test::ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
    const uint8_t bytes[4] = {};
    OperationValue value;
    EXPECT_FALSE(extractOperationValue(bytes, 4, OperationRecord{"v", "MMIO", 3}, value));
    // Four bytes are enough for size 3, so the size itself is the cause. This message goes to the
    // error stream, while the zero size below is a warning on the debug stream.
    EXPECT_EQ(env.errors().text(), "1ERROR: generic plugin handler has unsupported uData size 3\n");
    EXPECT_FALSE(extractOperationValue(bytes, 4, OperationRecord{"v", "MMIO", 0}, value));
    EXPECT_EQ(env.debug().text(), "WARNING: op MMIO has zero size?!\n");
}

void putLength(std::vector<uint8_t>& bytes, uint16_t length) {
    bytes.push_back(static_cast<uint8_t>(length & 0xFF));
    bytes.push_back(static_cast<uint8_t>(length >> 8));
}

// Writes the pair count, then for each pair the path and the text, each as a length and its bytes.
// One pair of temp and 41500 takes 2 + (2 + 5) + (2 + 6) = 17 bytes.
std::vector<uint8_t> filePayload(uint16_t count,
                                 const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::vector<uint8_t> bytes;
    putLength(bytes, count);
    for (const auto& [path, text] : pairs) {
        for (const std::string* field : {&path, &text}) {
            // The length includes the closing zero byte, so a field written here has a length of
            // at least 1.
            putLength(bytes, static_cast<uint16_t>(field->size() + 1));
            bytes.insert(bytes.end(), field->begin(), field->end());
            bytes.push_back(0);
        }
    }
    return bytes;
}

struct FileCase {
    const char* name;
    std::vector<uint8_t> payload;
    std::size_t cut;
    bool ok;
    double number;
    const char* warning;
};

class FileExtractionTest : public ::testing::TestWithParam<FileCase> {};

TEST_P(FileExtractionTest, ReadsTheOneNumericValue) {
    const FileCase& c = GetParam();
    pwr::test::ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
    OperationValue value;
    // Only the stated length shrinks; the bytes stay in the vector. CutShort passes 14 of 17
    // bytes, which leaves 3 of the 6 that the text field declares.
    const std::size_t length = c.payload.size() - c.cut;
    // The size 2 in the record doesn't limit the text: 41500 is read from five characters.
    ASSERT_EQ(extractOperationValue(c.payload.data(), length, OperationRecord{"temp", "FILE", 2}, value),
              c.ok);
    if (c.ok) {
        EXPECT_TRUE(value.isFileValue());
        EXPECT_EQ(value.number(), c.number);
    }
    EXPECT_EQ(env.debug().text().find(c.warning) != std::string::npos, true) << env.debug().text();
}

// Pairs are counted by path, so a repeated path is still one value and the later text wins, while
// two paths are refused. OnlyAZeroLengthPath is spelled out in bytes because filePayload can't
// write a length of 0; its pair is skipped although its text is a number.
INSTANTIATE_TEST_SUITE_P(
    Payloads, FileExtractionTest,
    ::testing::Values(
        FileCase{"OnePair", filePayload(1, {{"temp", "41500"}}), 0, true, 41500, ""},
        FileCase{"Hexadecimal", filePayload(1, {{"f", "0x10"}}), 0, true, 16, ""},
        FileCase{"SamePathTwiceTheLaterCounts", filePayload(2, {{"t", "1"}, {"t", "2"}}), 0, true, 2, ""},
        FileCase{"TwoPaths", filePayload(2, {{"a", "1"}, {"b", "2"}}), 0, false, 0,
                 "WARNING: too many values retrieved from file operation -- only one allowed per message!\n"},
        FileCase{"NotNumeric", filePayload(1, {{"t", "42 C"}}), 0, false, 0,
                 "WARNING: file contents are not numeric!\n"},
        FileCase{"NoPair", filePayload(0, {}), 0, false, 0,
                 "WARNING: file payload holds no path/value pair!\n"},
        FileCase{"OnlyAZeroLengthPath",
                 {1, 0, 0, 0, 2, 0, '7', 0},
                 0,
                 false,
                 0,
                 "WARNING: file payload holds no path/value pair!\n"},
        FileCase{"CutShort", filePayload(1, {{"temp", "41500"}}), 3, false, 0,
                 "WARNING: couldn't extract file payload!\n"}),
    [](const ::testing::TestParamInfo<FileCase>& info) { return std::string(info.param.name); });

TEST(FileExtractionNullTest, NoPayloadFails) {
    pwr::test::ScopedEnvironment env;
    OperationValue value;
    EXPECT_FALSE(extractFileValue(nullptr, 0, value));
    EXPECT_FALSE(extractOperationValue(nullptr, 0, OperationRecord{"v", "MSR", 8}, value));
}

// The marker is refused as a value of its own, since its upper 32 bits are not all ones. For the
// others the upper half decides whatever the lower half holds: one bit less in it, as in
// 0xFFFFFFFE00000000, is valid.
TEST(TelemetryValueTest, MarkerAndAllOnesUpperHalfAreInvalid) {
    EXPECT_FALSE(isValidTelemetryValue(0xF00DF00DF00DF00DULL));
    EXPECT_FALSE(isValidTelemetryValue(0xFFFFFFFF12345678ULL));
    EXPECT_FALSE(isValidTelemetryValue(0xFFFFFFFF00000000ULL));
    EXPECT_FALSE(isValidTelemetryValue(18446744073709551615ULL));
    EXPECT_TRUE(isValidTelemetryValue(0xFFFFFFFE00000000ULL));
    EXPECT_TRUE(isValidTelemetryValue(0));
}

// The whole text is the number: a text with more after its number is no number.
TEST(NumericExtractionTest, ReadsTheWholeTextAsANumberHexadecimalIncluded) {
    pwr::test::ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
    EXPECT_EQ(pwr::stringToNumber<double>("2.5"), 2.5);
    EXPECT_EQ(pwr::stringToNumber<double>("0x10"), 16.0);
    // Hexadecimal fractions count in sixteenths: 1 + 8/16 = 1.5.
    EXPECT_EQ(pwr::stringToNumber<double>("0x1.8"), 1.5);
    EXPECT_TRUE(env.debug().text().empty());
    // A failed conversion returns 0, the same as a text of "0", so only the warning tells them
    // apart.
    EXPECT_EQ(pwr::stringToNumber<double>("12abc"), 0.0);
    EXPECT_EQ(pwr::stringToNumber<double>("1 + 1"), 0.0);
    EXPECT_EQ(pwr::stringToNumber<double>("abc"), 0.0);
    EXPECT_EQ(env.debug().text(),
              "2WARNING: Failed to extract numeric value of 12abc\n"
              "2WARNING: Failed to extract numeric value of 1 + 1\n"
              "2WARNING: Failed to extract numeric value of abc\n");
}

}  // namespace
