#include "framework/telemetry_fields.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace telemetry_fields_test {

using pwr::test::ScopedEnvironment;

// All ones for the field's own width is no reading, whatever the rest of the value holds; a
// field of one bit, a range the wrong way round and a feature that declares all ones a value
// read as ever.
TEST(TelemetryFieldsTest, AFieldOfAllOnesForItsWidthIsNoReading) {
    struct Case {
        uint64_t raw;
        uint8_t msb;
        uint8_t lsb;
        pwr::AllOnes allOnes;
        bool read;
        uint64_t value;
    };
    const Case cases[] = {
        {0x0000FF00, 15, 8, pwr::AllOnes::IsNoReading, false, 0xFF},
        {0x0000FE00, 15, 8, pwr::AllOnes::IsNoReading, true, 0xFE},
        {0xFFFF00FF, 15, 8, pwr::AllOnes::IsNoReading, true, 0x00},  // its neighbours are all ones
        {0x0FFF0000, 27, 16, pwr::AllOnes::IsNoReading, false, 0xFFF},
        {0xFFFFFFFF00000000, 63, 32, pwr::AllOnes::IsNoReading, false, 0xFFFFFFFF},
        {~uint64_t{0}, 63, 0, pwr::AllOnes::IsNoReading, false, ~uint64_t{0}},
        {~uint64_t{0} - 1, 63, 0, pwr::AllOnes::IsNoReading, true, ~uint64_t{0} - 1},
        {0xFFFFFFFF, 31, 0, pwr::AllOnes::IsAValue, true, 0xFFFFFFFF},  // a counter passing through it
        {0x10, 4, 4, pwr::AllOnes::IsNoReading, true, 1},               // one bit holds its value
        {~uint64_t{0}, 3, 7, pwr::AllOnes::IsNoReading, true, 0},       // read as 0, as ever
    };
    for (const Case& c : cases) {
        uint64_t value = 12345;
        EXPECT_EQ(pwr::readTelemetryField(c.raw, c.msb, c.lsb, value, c.allOnes), c.read)
            << std::hex << c.raw << " " << std::dec << int{c.msb} << ":" << int{c.lsb};
        EXPECT_EQ(value, c.value) << std::hex << c.raw;
        EXPECT_EQ(pwr::telemetryFieldIsRead(c.raw, c.msb, c.lsb, c.allOnes), c.read);
    }
}

// One line per feature, field and endpoint; a record whose whole value reads all ones is one
// line for all its fields.
TEST(TelemetryFieldsTest, EachFieldIsSaidOncePerEndpointAndAWholeRecordOnce) {
    ScopedEnvironment scope(PW_LOG_LEVEL_ERROR);
    pwr::UnreadFields fields("hw-dgfx-pstate");
    for (int sample = 0; sample < 3; ++sample) {
        fields.sayField(0, 0xFFFF, "GT-FREQ_1", "COUNTER0", 0xFDC76194, 4, 15, 0);
        fields.sayField(0, ~uint64_t{0}, "GT-FREQ", "COUNTER0", 0xFDC76194, 3, 15, 0);
        fields.sayField(0, ~uint64_t{0}, "OTHER", "COUNTER0", 0xFDC76194, 3, 31, 16);
    }
    EXPECT_EQ(fields.count(), 2u);
    EXPECT_EQ(scope.errors().text(),
              "ERROR: hw-dgfx-pstate: The telemetry field GT-FREQ_1 (bits 15:0 of counter COUNTER0, GUID 0xfdc76194, "
              "endpoint 4) reads all ones (no reading); the samples that read so are left out of the report\n"
              "ERROR: hw-dgfx-pstate: The telemetry record of counter COUNTER0 (GUID 0xfdc76194, endpoint 3) reads "
              "all ones (no reading); the samples that read so are left out of the report\n");
}

}  // namespace telemetry_fields_test
