// LTR decoding, the type names and the minimum and maximum table.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "common/metrics/metric_test_support.h"
#include "plugins/platform/link/ltr_decoding.h"
#include "plugins/platform/link/ltr_min_max_table.h"

namespace {

// Checks how LTR fields and whole registers become nanoseconds, how a type is named or found from
// a metric name, and how a table keeps the extremes per device and type. The decoding tests pass
// literal words to free functions and need no fixture, while the others build on MetricTest. Two
// special values link the parts: the decoder returns kNoLtrRequirement and kLtrNotRead, and the
// table ranks the first but skips the second.
TEST(LtrDecodingTest, LatencyFields) {
    // Bits 0 to 9 hold a value, bits 10 to 12 a scale (a power of 32), and bit 15 marks a
    // requirement. 0x9003 is value 3 at scale 4: 3 * 1048576 = 3145728. Scales 6 and 7 give 0.
    const struct {
        uint16_t field;
        uint64_t ns;
    } cases[] = {{0x8000, 0},          {0x83FF, 1023},     {0x8802, 2048},     {0x8C01, 32768},
                 {0x9003, 3145728},    {0x9401, 33554432}, {0x97FF, 1023ull * 33554432},
                 {0x9801, 0},          {0x9C01, 0},        {0x7FFF, kNoLtrRequirement},
                 {0x0C01, kNoLtrRequirement}};
    for (const auto& c : cases) {
        EXPECT_EQ(decodeLtrValue(c.field), c.ns) << std::hex << c.field;
    }
}

TEST(LtrDecodingTest, RegistersByKind) {
    // Marks the positions the decoder must leave alone; no case expects 77 as a latency.
    const uint64_t untouched = 77;
    // Plain registers give the low half first. CUR-PLT packs 9-bit codes: 0x07FC0602 holds 2, 3
    // and 511 from the lowest bits up. Code 3 gives (3 - 1) * 2000 = 4000 at position 0, code 2
    // gives 2000 at position 1, and 511 takes the third value from the second register: 0x12345678
    // >> 8 = 1193046. Kinds are case-sensitive, so cur-plt decodes as two halves.
    const struct {
        const char* kind;
        uint32_t reg;
        uint32_t reg2;
        int count;
        uint64_t out[3];
    } cases[] = {
        {"", 0x88018802, 0, 2, {2048, 1024, untouched}},
        {"WIFI", 0x0000845D, 0, 2, {2976, kNoLtrRequirement, untouched}},
        {"CUR-PLT", 0x07FC0602, 0x12345678, 3, {4000, 2000, 1193046}},
        {"AGGREGATE-SUBSYSTEM", 0, 0, 3, {0, 0, 0}},
        {"AGGREGATE-SUBSYSTEM", 1u | (1u << 9) | (1u << 18), 0, 3, {0, 0, 0}},
        {"AGGREGATE-SUBSYSTEM", 510u | (510u << 9) | (510u << 18), 0, 3, {1018000, 1018000, 1018000}},
        {"cur-plt", 0x07FC0602, 0x12345678, 2, {kNoLtrRequirement, kNoLtrRequirement, untouched}},
        {"VR-CURRENT-CFG", 0x88018802, 0, 0, {untouched, untouched, untouched}},
        {"CPPM-MISC-CFG", 0x88018802, 0, 0, {untouched, untouched, untouched}},
        // A register that reads all ones was not read: no latency, not 0 ns (scale 7) nor
        // code 511's second register.
        {"", 0xFFFFFFFF, 0, 2, {kLtrNotRead, kLtrNotRead, untouched}},
        {"CUR-PLT", 0xFFFFFFFF, 0x12345678, 3, {kLtrNotRead, kLtrNotRead, kLtrNotRead}},
        // Code 511 whose second register reads all ones; the other codes are read.
        {"CUR-PLT", 0x07FC0602, 0xFFFFFFFF, 3, {4000, 2000, kLtrNotRead}},
        {"VR-CURRENT-CFG", 0xFFFFFFFF, 0, 0, {untouched, untouched, untouched}},
    };
    for (const auto& c : cases) {
        uint64_t out[3] = {untouched, untouched, untouched};
        EXPECT_EQ(decodeLtrRegister(c.kind, c.reg, c.reg2, out), c.count) << c.kind;
        // All three positions are compared whatever the count, so a write past the returned count
        // fails.
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(out[i], c.out[i]) << c.kind << " position " << i;
        }
    }
}

TEST(LtrDecodingTest, TypeNames) {
    EXPECT_STREQ(getLtrTypeName(0, 2), "Snoop");
    EXPECT_STREQ(getLtrTypeName(1, 2), "No-Snoop");
    EXPECT_STREQ(getLtrTypeName(0, 3), "Fast Snp");
    EXPECT_STREQ(getLtrTypeName(2, 3), "No Snp");
    EXPECT_STREQ(getLtrTypeName(0, 1), "LTR");
    EXPECT_STREQ(getLtrTypeName(0, 0), "LTR");
    // An index outside the count yields null, not a fallback name.
    EXPECT_EQ(getLtrTypeName(2, 2), nullptr);
    EXPECT_EQ(getLtrTypeName(-1, 3), nullptr);
}

class LtrTypeIndexTest : public pwr::test::MetricTest {};

TEST_F(LtrTypeIndexTest, TypeFromTheMetricName) {
    // No-Snoop must win over LTR, as the first name contains both. Matching is case-sensitive, and
    // 2 means neither was found.
    const struct {
        const char* name;
        int type;
    } cases[] = {{"CNV LTR No-Snoop", 1}, {"LPSS LTR Snoop", 0}, {"Type-C LTR", 0},
                 {"Refresh rate", 2},     {"ltr snoop", 2},      {"No-Snoop only", 1}};
    for (const auto& c : cases) {
        pwr::Metric metric(c.name, pwr::Metric::SampledValue, "T", "F", metadata, nullptr);
        EXPECT_EQ(getLtrTypeIndex(metric), c.type) << c.name;
    }
}

class LtrMinMaxTableTest : public pwr::test::MetricTest {};

TEST_F(LtrMinMaxTableTest, ExtremesAsTexts) {
    // No requirement ranks above every latency: it is the maximum once seen, in either order, but
    // the minimum only when nothing else was reported.
    const struct {
        std::vector<uint64_t> updates;
        const char* minimum;
        const char* maximum;
    } cases[] = {
        {{5000, 2000, 9000}, "2000", "9000"},
        {{kNoLtrRequirement, kNoLtrRequirement}, "No LTR", "No LTR"},
        {{kNoLtrRequirement, 4000}, "4000", "No LTR"},
        {{4000, kNoLtrRequirement}, "4000", "No LTR"},
        {{0}, "0", "0"},
        // A value not read is no extreme.
        {{kLtrNotRead, 3000, kLtrNotRead}, "3000", "3000"},
    };
    for (const auto& c : cases) {
        LtrMinMaxTable table;
        for (const uint64_t value : c.updates) {
            table.update(value, 3, 0);
        }
        EXPECT_EQ(table.getMinText(3, 0), c.minimum);
        EXPECT_EQ(table.getMaxText(3, 0), c.maximum);
    }
    EXPECT_EQ(logged().find("has not reported"), std::string::npos) << logged();
}

TEST_F(LtrMinMaxTableTest, ADeviceOrTypeNeverReportedReadsUnknownWithAWarning) {
    LtrMinMaxTable table;
    // Only device 3, type 0 has a value, so the first read below misses by type and the second by
    // device.
    table.update(2000, 3, 0);
    EXPECT_EQ(table.getMinText(3, 1), "Unknown");
    EXPECT_EQ(table.getMaxText(4, 0), "Unknown");
    EXPECT_NE(logged().find("WARNING: Attempted to read Min LTR for a device at index : 3 for type: 1 which has "
                            "not reported any LTR.\n"),
              std::string::npos)
        << logged();
    EXPECT_NE(logged().find("WARNING: Attempted to read Max LTR for a device at index :4 for type: 0 which has not "
                            "reported any LTR.\n"),
              std::string::npos)
        << logged();
    // The reads leave empty records, which change nothing.
    table.update(7000, 4, 0);
    // The first real update must set both extremes; a zero left by the earlier read would show up
    // as the minimum.
    EXPECT_EQ(table.getMinText(4, 0), "7000");
    EXPECT_EQ(table.getMaxText(4, 0), "7000");
}

}  // namespace
