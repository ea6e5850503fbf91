#include "config/config_value.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "config_table/config_junk.h"
#include "support/test_support.h"

namespace pwr {

namespace {

struct ValueCase {
    ConfigValueKind kind;
    const char* text;
    bool accepted;
    const char* why;  // a part of the reason when refused
};

class ConfigValueReadTest : public ::testing::TestWithParam<ValueCase> {};

TEST_P(ConfigValueReadTest, ReadsTheWholeTextWithinTheKindsRange) {
    const ValueCase& c = GetParam();
    std::string why;
    EXPECT_EQ(checkConfigValue(c.kind, c.text, why), c.accepted) << c.text << ": " << why;
    if (!c.accepted) {
        EXPECT_NE(why.find(c.why), std::string::npos) << c.text << ": " << why;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ConfigValueReadTest,
    ::testing::Values(
        ValueCase{ConfigValueKind::Number, "0x1950", true, ""}, ValueCase{ConfigValueKind::Number, " 010 ", true, ""},
        ValueCase{ConfigValueKind::Number, "18446744073709551615", true, ""},
        ValueCase{ConfigValueKind::Number, "0x1950junk", false, "trailing 'junk'"},
        ValueCase{ConfigValueKind::Number, "0x18h", false, "trailing 'h'"},
        ValueCase{ConfigValueKind::Number, "0x1B1G", false, "trailing 'G'"},
        ValueCase{ConfigValueKind::Number, "five", false, "is not a number"},
        ValueCase{ConfigValueKind::Number, "-1", false, "negative"},
        ValueCase{ConfigValueKind::Number, "+1", false, "sign"},
        ValueCase{ConfigValueKind::Number, "", false, "empty"},
        ValueCase{ConfigValueKind::Number, "0x", false, "is not a number"},
        ValueCase{ConfigValueKind::Number, "1.5", false, "whole number"},
        ValueCase{ConfigValueKind::Number, "18446744073709551616", false, "out of range"},
        ValueCase{ConfigValueKind::Positive, "0.06103515625", true, ""},
        ValueCase{ConfigValueKind::Positive, "1e3", true, ""}, ValueCase{ConfigValueKind::Positive, "100", true, ""},
        ValueCase{ConfigValueKind::Positive, "100x", false, "trailing 'x'"},
        ValueCase{ConfigValueKind::Positive, "0,06103515625", false, "decimal comma"},
        ValueCase{ConfigValueKind::Positive, "-64", false, "negative"},
        ValueCase{ConfigValueKind::Positive, "0", false, "is 0"},
        ValueCase{ConfigValueKind::Positive, "0.0", false, "is 0"},
        ValueCase{ConfigValueKind::Positive, "1e400", false, "out of range"},
        ValueCase{ConfigValueKind::Positive, "inf", false, "is not a number"},
        ValueCase{ConfigValueKind::Positive, "nan", false, "is not a number"},
        ValueCase{ConfigValueKind::Count, "8", true, ""}, ValueCase{ConfigValueKind::Count, "0", false, "is 0"},
        ValueCase{ConfigValueKind::Count, "8x", false, "trailing 'x'"},
        ValueCase{ConfigValueKind::Count, "2.5", false, "whole number"},
        ValueCase{ConfigValueKind::Bit, "63", true, ""}, ValueCase{ConfigValueKind::Bit, "64", false, "past the register"},
        ValueCase{ConfigValueKind::Bit, "-1", false, "negative"},
        ValueCase{ConfigValueKind::Bit32, "31", true, ""}, ValueCase{ConfigValueKind::Bit32, "32", false, "past the register"},
        ValueCase{ConfigValueKind::Bit32, "five", false, "is not a number"},
        ValueCase{ConfigValueKind::BitRange, "63:0", true, ""}, ValueCase{ConfigValueKind::BitRange, "15", true, ""},
        ValueCase{ConfigValueKind::BitRange, "14:14", true, ""},
        ValueCase{ConfigValueKind::BitRange, "64:0", false, "bit range"},
        ValueCase{ConfigValueKind::BitRange, "0:7", false, "msb is below its lsb"},
        ValueCase{ConfigValueKind::BitRange, "7:0x", false, "bit range"},
        ValueCase{ConfigValueKind::QFormat, "U1.7", true, ""}, ValueCase{ConfigValueKind::QFormat, "S11.3", true, ""},
        ValueCase{ConfigValueKind::QFormat, "U1.7x", false, "not a format UX.Y"},
        ValueCase{ConfigValueKind::QFormat, "U60.8", false, "a format of 68 bits"},
        ValueCase{ConfigValueKind::QFormat, "U0.0", false, "a format of 0 bits"},
        ValueCase{ConfigValueKind::QFormat, "X1.7", false, "UX.Y"},
        ValueCase{ConfigValueKind::QFormat, "U1,7", false, "UX.Y"},
        ValueCase{ConfigValueKind::Boolean, "TRUE", true, ""},
        ValueCase{ConfigValueKind::Boolean, "true", false, "TRUE or FALSE"},
        ValueCase{ConfigValueKind::Method, "WALLTIME-SLP-S0", true, ""},
        ValueCase{ConfigValueKind::Method, "DIF", false, "DIFF, INSTANCE, STATIC, SLP-S0 or WALLTIME-SLP-S0"},
        ValueCase{ConfigValueKind::Text, "anything at all", true, ""}));

TEST(ConfigValueKindTest, KeysOfTheIssuesValuesHaveTheirKinds) {
    EXPECT_EQ(configValueKindOf("PMT-CORE-UTIL_SCALE_CORE0-SCALE-FACTOR"), ConfigValueKind::Positive);
    EXPECT_EQ(configValueKindOf("PMT-CORE-UTIL_FORMAT_CORE0-DATA-FORMAT"), ConfigValueKind::QFormat);
    EXPECT_EQ(configValueKindOf("PCH-IP-ACTIVE_XHCI_METHOD-METADATA"), ConfigValueKind::Method);
    EXPECT_EQ(configValueKindOf("PCH-IP-ACTIVE_XHCI_PWRM-MMIO_OFFSET"), ConfigValueKind::Number);
    EXPECT_EQ(configValueKindOf("PCH-IP-ACTIVE_USB2-AFE_AGGREGATED-LANES-METADATA"), ConfigValueKind::Count);
    EXPECT_EQ(configValueKindOf("SLPS0-CONFIG_ENABLE-CPPMVRIC1_USB2PHY"), ConfigValueKind::Bit32);
    EXPECT_EQ(configValueKindOf("SLPS0-CONFIG_REGS_CPPMVRIC1:OFFSET"), ConfigValueKind::Number);
    EXPECT_EQ(configValueKindOf("PMT-DGFX-PKG-CSTATE-STATUS_LISTS_PKG-LSB"), ConfigValueKind::Bit);
    EXPECT_EQ(configValueKindOf("HWP_PERFORMANCE-UNIT_VALUE"), ConfigValueKind::Positive);
    EXPECT_EQ(configValueKindOf("PCH-SLPS0-DBG_SSRAMBAR-MASK_VALUE"), ConfigValueKind::Number);
    EXPECT_EQ(configValueKindOf("PMT-CORE-UTIL_ENTITY_TOP-LEVEL-ENTITY"), ConfigValueKind::Text);
    EXPECT_EQ(configValueKindOf("NO-UNDERSCORES"), ConfigValueKind::Text);
}

TEST(ConfigValueKindTest, RefusalNamesTheConfigurationKeyTheValueAndWhy) {
    const std::vector<FeatureConstant> constants = {
        {"QRSDFB2", "PMT-CORE-UTIL_FORMAT_CORE0-DATA-FORMAT", "U1.7"},
        {"QRSDFB2", "PMT-CORE-UTIL_SCALE_CORE0-SCALE-FACTOR", "100x"},
        {"QRSDFB2", "PMT-CORE-UTIL_SCALE_CORE1-SCALE-FACTOR", "0"},
    };
    test::ScopedEnvironment scope;
    EXPECT_FALSE(checkFeatureConstants("core-util", constants));
    const std::string& said = scope.errors().text();
    EXPECT_NE(said.find("ERROR: core-util: QRSDFB2_PMT-CORE-UTIL_SCALE_CONSTANT_CORE0-SCALE-FACTOR=100x is "
                              "not a number (trailing 'x'): it must be a number above 0; the feature is not "
                              "collected."),
              std::string::npos)
        << said;
    // The first refused value is said, once.
    EXPECT_EQ(said.find("CORE1"), std::string::npos) << said;
    EXPECT_TRUE(checkFeatureConstants("core-util", {constants[0]}));
}

// Every value the shipped configuration holds is accepted, with the meaning its plug-in reads;
// every junk variant of each key's kind is refused.
TEST(ShippedConfigValuesTest, EveryShippedValueIsAcceptedAndEveryJunkVariantRefused) {
    const std::vector<test::ShippedConstant> constants = test::shippedConstants();
    ASSERT_GT(constants.size(), 500u);
    std::map<ConfigValueKind, int> perKind;
    for (const test::ShippedConstant& constant : constants) {
        std::string why;
        EXPECT_TRUE(checkConfigValue(constant.kind, constant.value, why))
            << "line " << constant.line << ": " << constant.lineKey() << "=" << constant.value << " " << why;
        ++perKind[constant.kind];
        for (const test::JunkVariant& junk : test::junkVariants(constant.kind, constant.value)) {
            EXPECT_FALSE(checkConfigValue(constant.kind, junk.value, why))
                << "line " << constant.line << ": " << constant.lineKey() << "=" << junk.value << " (" << junk.name
                << ")";
        }
    }
    // Each kind stands for keys of the shipped configuration.
    for (ConfigValueKind kind : {ConfigValueKind::Number, ConfigValueKind::Positive, ConfigValueKind::Count,
                                 ConfigValueKind::Bit, ConfigValueKind::Bit32, ConfigValueKind::BitRange,
                                 ConfigValueKind::QFormat, ConfigValueKind::Boolean, ConfigValueKind::Method}) {
        EXPECT_GT(perKind[kind], 0) << test::kindName(kind);
    }
}

// The readers give the plug-ins' meaning of every shipped number: a whole number as
// stringToNumber reads it, a scale as the plug-ins' stringToNumber<double>.
TEST(ShippedConfigValuesTest, ReadersGiveThePluginsMeaning) {
    for (const test::ShippedConstant& constant : test::shippedConstants()) {
        std::string why;
        if (constant.kind == ConfigValueKind::Number || constant.kind == ConfigValueKind::Count) {
            uint64_t value = 0;
            ASSERT_TRUE(readConfigWholeNumber(constant.value, UINT64_MAX, value, why)) << constant.lineKey();
            EXPECT_EQ(value, stringToNumber<uint64_t>(constant.value)) << constant.lineKey();
        } else if (constant.kind == ConfigValueKind::Positive) {
            double value = 0.0;
            ASSERT_TRUE(readConfigPositive(constant.value, value, why)) << constant.lineKey();
            EXPECT_EQ(value, stringToNumber<double>(constant.value)) << constant.lineKey();
        } else if (constant.kind == ConfigValueKind::QFormat) {
            pv_qformat format;
            ASSERT_TRUE(readConfigQFormat(constant.value, format, why)) << constant.lineKey();
            const pv_qformat plugin = retrieveQFormat(constant.value);
            EXPECT_EQ(format.sign, plugin.sign);
            EXPECT_EQ(format.integerBits, plugin.integerBits);
            EXPECT_EQ(format.fractionBits, plugin.fractionBits);
        }
    }
}

}  // namespace

}  // namespace pwr
