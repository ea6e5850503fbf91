/*
 * Pins down the serializer's byte format and its read and write positions. Tests write through one
 * object, build a second from its buffer and read the values back in the order they were written,
 * as the bytes carry no type marks. A string is a 16-bit length, low byte first, then its
 * characters without a terminator. A read that cannot be met in full returns 0 or false and leaves
 * the target as it was, though a string read may still have used up its length.
 */
#include "runtime/serializer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using pwr::test::ScopedEnvironment;

// 1 byte -> 128; 200 more (201 in all) -> 256; 100 more (301) -> 512.
TEST(SerializerTest, GrowsTo128ThenDoubles) {
    struct Step {
        size_t write;
        size_t extent;  // bytes readable from a reader on the whole buffer
    };
    const Step steps[] = {{1, 128}, {200, 256}, {100, 512}};
    pwr::Serializer s;
    const std::vector<char> data(400, 'a');
    size_t written = 0;
    for (const auto& step : steps) {
        s.write_to(data.data(), step.write);
        written += step.write;
        // The extent is what a copy can read: the whole buffer, zero bytes beyond the
        // write position included.
        pwr::Serializer reader(s);
        std::vector<char> sink(1024);
        EXPECT_EQ(reader.read_from(sink.data(), step.extent), step.extent) << "after " << written;
        EXPECT_EQ(reader.read_from(sink.data(), 1), 0u) << "after " << written;
    }
    EXPECT_EQ(s.get_buffer().size(), 301u);
}

TEST(SerializerTest, GetBufferHoldsExactlyTheWrittenBytes) {
    pwr::Serializer s;
    const uint8_t bytes[3] = {1, 2, 3};
    s.write_to(bytes, 3);
    // A null source adds nothing even with a length of 5, and neither does a zero length.
    s.write_to(nullptr, 5);
    s.write_to(bytes, 0);
    EXPECT_EQ(s.get_buffer(), (Bytes{1, 2, 3}));
}

TEST(SerializerTest, StringBinaryForm) {
    struct Case {
        std::string text;
        Bytes bytes;
    };
    const Case cases[] = {
        {"abc", {0x03, 0x00, 0x61, 0x62, 0x63}},
        {"", {0x00, 0x00}},
    };
    for (const auto& c : cases) {
        pwr::Serializer s;
        EXPECT_TRUE(s.serialize_string(c.text));
        EXPECT_EQ(s.get_buffer(), c.bytes) << c.text;
    }
    pwr::Serializer s;
    // 300 is 0x012C, so the length bytes are 2C then 01, and the total is 2 + 300 = 302.
    EXPECT_TRUE(s.serialize_string(std::string(300, 'x')));
    const Bytes& bytes = s.get_buffer();
    ASSERT_EQ(bytes.size(), 302u);
    EXPECT_EQ(bytes[0], 0x2C);
    EXPECT_EQ(bytes[1], 0x01);
}

TEST(SerializerTest, ReadsBackWhatItWrote) {
    pwr::Serializer w;
    const uint32_t u32 = 0xA1B2C3D4;
    const int64_t i64 = -5;
    const double d = 2.5;
    const uint8_t u8 = 7;
    w.write_to(&u32, sizeof(u32));
    EXPECT_TRUE(w.serialize_string("host"));
    w.write_to(&i64, sizeof(i64));
    EXPECT_TRUE(w.serialize_string(""));
    w.write_to(&d, sizeof(d));
    // 65535 is the largest count and the longest string that 16 bits can hold, so neither is
    // refused or cut here.
    EXPECT_TRUE(w.serialize_count(65535));
    EXPECT_TRUE(w.serialize_string(std::string(65535, 'L')));
    w.write_to(&u8, sizeof(u8));

    pwr::Serializer r(w.get_buffer());
    EXPECT_TRUE(r.empty()) << "a reading serializer has written nothing";
    uint32_t u32r = 0;
    int64_t i64r = 0;
    double dr = 0;
    uint16_t count = 0;
    uint8_t u8r = 0;
    std::string host;
    // Old content has to vanish, because read_string() replaces its target where
    // deserialize_string() appends.
    std::string empty = "stale";
    std::string longText;
    EXPECT_EQ(r.read_from(&u32r, sizeof(u32r)), 4u);
    EXPECT_EQ(r.deserialize_string(host), 4u);
    EXPECT_EQ(r.read_from(&i64r, sizeof(i64r)), 8u);
    EXPECT_TRUE(r.read_string(empty));
    EXPECT_EQ(r.read_from(&dr, sizeof(dr)), 8u);
    EXPECT_EQ(r.read_from(&count, sizeof(count)), 2u);
    EXPECT_TRUE(r.read_string(longText));
    EXPECT_EQ(r.read_from(&u8r, sizeof(u8r)), 1u);
    EXPECT_EQ(r.read_from(&u8r, 1), 0u) << "nothing beyond the written bytes";

    EXPECT_EQ(u32r, u32);
    EXPECT_EQ(host, "host");
    EXPECT_EQ(i64r, i64);
    EXPECT_EQ(empty, "");
    EXPECT_EQ(dr, d);
    EXPECT_EQ(count, 65535);
    EXPECT_EQ(longText, std::string(65535, 'L'));
    EXPECT_EQ(u8r, 7);
}

TEST(SerializerTest, EmptyStringReadsBackAsEmptyNotAsFailure) {
    pwr::Serializer w;
    w.serialize_string("");
    w.serialize_string("next");
    pwr::Serializer r(w.get_buffer());
    std::string out = "kept";
    // Zero here is also what a truncated string returns; callers that must tell the two apart need
    // read_string(), which gives true for an empty string and false for a truncated one.
    EXPECT_EQ(r.deserialize_string(out), 0u);
    EXPECT_EQ(out, "kept") << "deserialize_string appends";
    EXPECT_EQ(r.deserialize_string(out), 4u) << "the empty string was consumed";
    EXPECT_EQ(out, "keptnext");
}

// A string beyond the 16-bit length keeps its first 65535 bytes; a count beyond it is refused.
TEST(SerializerTest, TooLongStringIsCutAndTooLongCountRefused) {
    ScopedEnvironment scope(PW_LOG_LEVEL_WARNING);
    // 65536 is the first length that no longer fits, and its low 16 bits are 0; for 70000 they are
    // 4464. A writer that stored the plain low bits would announce those lengths instead of 65535.
    for (const size_t length : {size_t{65536}, size_t{70000}}) {
        std::string text(length, 'x');
        text[65534] = 'l';  // the last byte kept
        text[65535] = 'c';  // the first byte cut
        pwr::Serializer w;
        const uint8_t after = 0xAB;
        EXPECT_TRUE(w.serialize_string(text));
        w.write_to(&after, 1);
        EXPECT_EQ(scope.debug().text(), "WARNING: string of " + std::to_string(length) +
                                            " bytes is too long to serialize -- writing its first 65535 "
                                            "bytes!\n");
        scope.debug().clear();
        pwr::Serializer r(w.get_buffer());
        std::string back;
        EXPECT_EQ(r.deserialize_string(back), 65535u);
        EXPECT_EQ(back, text.substr(0, 65535));
        uint8_t next = 0;
        EXPECT_EQ(r.read_from(&next, 1), 1u);
        EXPECT_EQ(next, after) << "the stream goes on right after the cut string";
    }
    pwr::Serializer s;
    // A refused count must leave no bytes behind, otherwise the later count of 3 would not be the
    // only content, 03 00.
    EXPECT_FALSE(s.serialize_count(65536));
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(scope.debug().text(),
              "WARNING: list of 65536 entries is too long to serialize (at most 65535)!\n");
    EXPECT_TRUE(s.serialize_count(3));
    EXPECT_EQ(s.get_buffer(), (Bytes{3, 0}));
}

TEST(SerializerTest, TruncatedStringConsumesOnlyItsLength) {
    struct Case {
        Bytes bytes;
        size_t leftAfter;  // bytes still readable after the failed string
    };
    const Case cases[] = {
        {{0x05, 0x00, 0x61, 0x62}, 2},  // length consumed, bytes missing
        {{0x05}, 1},                    // no whole length: nothing consumed
        {{}, 0},
    };
    for (const auto& c : cases) {
        pwr::Serializer r(c.bytes);
        std::string out = "untouched";
        EXPECT_EQ(r.deserialize_string(out), 0u);
        EXPECT_EQ(out, "untouched");
        // Each function gets its own reader, since a failed string read can move the position: in
        // the first case the length 5 is used up and two bytes stay readable.
        pwr::Serializer again(c.bytes);
        EXPECT_FALSE(again.read_string(out));
        EXPECT_EQ(out, "untouched");
        std::vector<uint8_t> rest(8);
        if (c.leftAfter > 0) {
            EXPECT_EQ(r.read_from(rest.data(), c.leftAfter), c.leftAfter);
            EXPECT_EQ(again.read_from(rest.data(), c.leftAfter), c.leftAfter);
        }
        EXPECT_EQ(r.read_from(rest.data(), 1), 0u);
    }
}

TEST(SerializerTest, ShortReadConsumesNothing) {
    const Bytes bytes{1, 2, 3, 4, 5, 6, 7};
    pwr::Serializer r(bytes);
    uint8_t out[8] = {};
    // Eight bytes are asked of seven; nothing may be copied or skipped, so the full seven can
    // still be read afterwards.
    EXPECT_EQ(r.read_from(out, 8), 0u);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(r.read_from(out, 7), 7u);
    EXPECT_EQ(std::memcmp(out, bytes.data(), 7), 0);
}

TEST(SerializerTest, RewindIsBoundedByWhatWasRead) {
    ScopedEnvironment scope(PW_LOG_LEVEL_WARNING);
    pwr::Serializer r(Bytes{10, 11, 12, 13, 14});
    uint8_t out[3] = {};
    ASSERT_EQ(r.read_from(out, 3), 3u);
    // Too large a rewind is ignored as a whole rather than cut to 3, so the next byte is 13 and
    // not 10.
    r.rewind_read(4);
    EXPECT_EQ(scope.debug().text(), "WARNING: trying to rewind 4 bytes, but only 3 bytes actually read!\n");
    uint8_t next = 0;
    EXPECT_EQ(r.read_from(&next, 1), 1u);
    EXPECT_EQ(next, 13) << "position stayed at 3";
    r.rewind_read(2);
    EXPECT_EQ(r.read_from(&next, 1), 1u);
    EXPECT_EQ(next, 12);
}

TEST(SerializerTest, CuttingAReaderNeverLetsAReadPassTheEnd) {
    pwr::Serializer r(Bytes{1, 2, 3, 4});
    uint8_t out[2] = {};
    ASSERT_EQ(r.read_from(out, 2), 2u);
    // Asking for the buffer cuts it to the written size, here 0, while the read position is
    // already 2. Later reads must cope with a position past the end; an unsigned 0 - 2 would look
    // like a huge remainder.
    EXPECT_TRUE(r.get_buffer().empty()) << "nothing was written through this serializer";
    EXPECT_EQ(r.read_from(out, 1), 0u);
    std::string text;
    EXPECT_FALSE(r.read_string(text));
}

TEST(SerializerTest, CopyAndMoveKeepPositions) {
    pwr::Serializer w;
    w.serialize_string("ab");
    w.serialize_string("cd");
    pwr::Serializer r(w.get_buffer());
    std::string out;
    ASSERT_TRUE(r.read_string(out));
    pwr::Serializer copy(r);
    pwr::Serializer moved(std::move(r));
    ASSERT_TRUE(copy.read_string(out));
    EXPECT_EQ(out, "cd");
    // Cleared so that the second cd has to come from moved and not from the copy.
    out.clear();
    ASSERT_TRUE(moved.read_string(out));
    EXPECT_EQ(out, "cd");
}

TEST(SerializerTest, StaticReadStringTerminatesACopy) {
    // The result is a new array with a terminator after the 3 copied characters; it belongs to the
    // caller, who frees it with delete[].
    char* copy = pwr::Serializer::read_string("abcdef", 3);
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "abc");
    delete[] copy;
    EXPECT_EQ(pwr::Serializer::read_string(nullptr, 3), nullptr);
}

}  // namespace
