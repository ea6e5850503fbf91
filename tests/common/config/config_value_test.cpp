/*
 * Tests the checks that stand between configuration text and the plug-ins that decode it. The
 * first half goes from a single text and its kind through checkConfigValue, then from a key to its
 * kind and maximum. The middle hands lists of constants to checkFeatureConstants and
 * checkArchitectureConstants, where keys are also judged against one another, and compares the
 * ERROR lines captured by a ScopedEnvironment. The last part runs the shipped configuration
 * through the same check, next to junk variants of its values, and compares the readers' results
 * with the plug-ins' own conversions. The tests share only constant tables and one helper, so they
 * can run in any order.
 */
#include "config/config_value.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "config_table/config_junk.h"
#include "support/test_support.h"

namespace pwr {

namespace {

// One row of the table below. The rows are brace-initialised by position, so a new field belongs
// at the end, or each row has to change with it. The texts are string literals, which live as long
// as the program, so holding bare pointers is enough.
struct ValueCase {
    ConfigValueKind kind;
    const char* text;
    bool accepted;
    // Accepted rows put "" here, and the test does not look at it. A refused row needs real text:
    // find("") returns 0, so an empty part would match whatever reason came back and the row would
    // no longer tell why the value was refused.
    const char* why;  // a part of the reason when refused
};

// The instantiation passes no name generator, so GoogleTest numbers the cases by their place in
// the table. A new row in the middle renumbers those after it; the failure messages print the text
// itself to make the row findable.
class ConfigValueReadTest : public ::testing::TestWithParam<ValueCase> {};

TEST_P(ConfigValueReadTest, ReadsTheWholeTextWithinTheKindsRange) {
    const ValueCase& c = GetParam();
    std::string why;
    // Called without a maximum, so a refusal here comes from the kind's own rules and not from a
    // limit tied to a key. The message after << is built only when the comparison fails, which is
    // after the call, so it shows the reason that the call has just written.
    EXPECT_EQ(checkConfigValue(c.kind, c.text, why), c.accepted) << c.text << ": " << why;
    // The reason is matched by a part, not in full, so the wording around it can change without
    // touching the table. It is matched at all because a value can be refused for the wrong cause:
    // "64:0" and "0:7" are both bad bit ranges, but one is past the register and the other is
    // reversed.
    if (!c.accepted) {
        EXPECT_NE(why.find(c.why), std::string::npos) << c.text << ": " << why;
    }
}

// Many rows sit in pairs around a limit: 18446744073709551615 is 2^64 - 1 and is read, one more is
// out of range; bit 63 is accepted and 64 refused, with 31 and 32 for Bit32. Others catch a value
// that would seem fine if read carelessly: 4294967302 is 2^32 + 6, so cut to 32 bits it would pass
// as state 6, and "0x1950junk" would pass if reading stopped at the first bad character. Widths
// are sums: U60.8 has 60 + 8 = 68 bits, more than 64.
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
        ValueCase{ConfigValueKind::BitModulo32, "37", true, ""},
        ValueCase{ConfigValueKind::BitModulo32, "4294967295", true, ""},
        ValueCase{ConfigValueKind::BitModulo32, "4294967296", false, "out of range"},
        ValueCase{ConfigValueKind::BitModulo32, "5x", false, "trailing 'x'"},
        ValueCase{ConfigValueKind::StateMap, "0-RC0,6-RC6", true, ""},
        ValueCase{ConfigValueKind::StateMap, "0x6-RC6, 7-RC7,", true, ""},
        ValueCase{ConfigValueKind::StateMap, "0-RC0,x-RC6", false, "'x-RC6', whose value is not a number"},
        ValueCase{ConfigValueKind::StateMap, "4294967302-RC6", false, "whose value is out of range"},
        ValueCase{ConfigValueKind::StateMap, "", false, "is empty"},
        ValueCase{ConfigValueKind::StateMap, "0-RC0,,6-RC6", false, "empty item"},
        ValueCase{ConfigValueKind::StateMap, "0-RC0,RC6", false, "'RC6', which is no <value>-<name>"},
        ValueCase{ConfigValueKind::StateMap, "0-RC-0", false, "which is no <value>-<name>"},
        ValueCase{ConfigValueKind::NameList, "C0,C2,Not-C0,C6", true, ""},
        ValueCase{ConfigValueKind::NameList, "Pkg", true, ""},
        ValueCase{ConfigValueKind::NameList, "RC0,RC1,", true, ""},
        ValueCase{ConfigValueKind::NameList, "", false, "is empty"},
        ValueCase{ConfigValueKind::NameList, " ", false, "is empty"},
        ValueCase{ConfigValueKind::NameList, "RC0,,RC2", false, "empty name at place 2"},
        ValueCase{ConfigValueKind::StateList, "Pkg,Gt", true, ""},
        ValueCase{ConfigValueKind::StateList, "Pkg", false, "names one list"},
        ValueCase{ConfigValueKind::StateList, "Pkg,,Gt", false, "empty name at place 2"},
        ValueCase{ConfigValueKind::NumberList16, "0,1,3,7", true, ""},
        ValueCase{ConfigValueKind::NumberList16, "0x0, 65535", true, ""},
        ValueCase{ConfigValueKind::NumberList16, "0,1,x,7", false, "'x' at place 3, which is not a number"},
        ValueCase{ConfigValueKind::NumberList16, "0,65536", false, "out of range"},
        ValueCase{ConfigValueKind::NumberList16, "0,,7", false, "at place 2, which is empty"},
        // The mask is hexadecimal after 0x or when a character is no decimal digit; the C-state
        // number is decimal unless 0x; the name is optional.
        ValueCase{ConfigValueKind::MwaitHint, "0xF0:6", true, ""},
        ValueCase{ConfigValueKind::MwaitHint, "F0:6", true, ""},
        ValueCase{ConfigValueKind::MwaitHint, "240:0x6", true, ""},
        ValueCase{ConfigValueKind::MwaitHint, "0xF0:1:C1E", true, ""},
        ValueCase{ConfigValueKind::MwaitHint, "0xF0:6x", false, "C-state that is not a number (trailing 'x')"},
        ValueCase{ConfigValueKind::MwaitHint, "0xF0", false, "is not <mask>:<C-state>"},
        ValueCase{ConfigValueKind::MwaitHint, "0xF0:1:C1E:x", false, "is not <mask>:<C-state>"},
        ValueCase{ConfigValueKind::MwaitHint, "G0:6", false, "mask that"},
        ValueCase{ConfigValueKind::MwaitHint, "0xF0:6:", false, "empty C-state name"},
        ValueCase{ConfigValueKind::DeviceAddress, "0:21:0", true, ""},
        ValueCase{ConfigValueKind::DeviceAddress, "0x0:0x15:0x7", true, ""},
        ValueCase{ConfigValueKind::DeviceAddress, "255:31:7", true, ""},
        ValueCase{ConfigValueKind::DeviceAddress, "0:21x:0", false, "device that is not a number (trailing 'x')"},
        ValueCase{ConfigValueKind::DeviceAddress, "256:0:0", false, "bus that is out of range"},
        ValueCase{ConfigValueKind::DeviceAddress, "0:32:0", false, "device that is out of range"},
        ValueCase{ConfigValueKind::DeviceAddress, "0:21:8", false, "function that is out of range"},
        ValueCase{ConfigValueKind::DeviceAddress, "0:21", false, "<bus>:<device>:<function>"},
        // An offset, optionally followed by ':' msb ':' lsb.
        ValueCase{ConfigValueKind::CounterField, "0x20", true, ""},
        ValueCase{ConfigValueKind::CounterField, "16:7:4", true, ""},
        ValueCase{ConfigValueKind::CounterField, "0x10:15:8", true, ""},
        ValueCase{ConfigValueKind::CounterField, "0x0:15:0", true, ""},
        ValueCase{ConfigValueKind::CounterField, "0x0:31:0", true, ""},
        ValueCase{ConfigValueKind::CounterField, "0x0:32:0", false, "within 31 to 0"},
        ValueCase{ConfigValueKind::CounterField, "0x0:0:15", false, "msb is below its lsb"},
        ValueCase{ConfigValueKind::CounterField, "0x0:15", false, "no bits <msb>:<lsb>"},
        ValueCase{ConfigValueKind::CounterField, "0x0x", false, "offset that is not a number"},
        ValueCase{ConfigValueKind::CounterBits, "31:0", true, ""}, ValueCase{ConfigValueKind::CounterBits, "63:32", true, ""},
        ValueCase{ConfigValueKind::CounterBits, "63:0", true, ""},
        ValueCase{ConfigValueKind::CounterBits, "15:0", false, "a counter of 16 bits"},
        ValueCase{ConfigValueKind::CounterBits, "5", false, "a counter of 1 bits"},
        // A mask of no bits selects nothing.
        ValueCase{ConfigValueKind::Mask, "0xFF", true, ""}, ValueCase{ConfigValueKind::Mask, "0", false, "is 0"},
        ValueCase{ConfigValueKind::Mask, "0x0", false, "is 0"},
        ValueCase{ConfigValueKind::AccessSize, "4", true, ""}, ValueCase{ConfigValueKind::AccessSize, "8", true, ""},
        ValueCase{ConfigValueKind::AccessSize, "3", false, "no access size"},
        ValueCase{ConfigValueKind::AccessSize, "16", false, "out of range"},
        ValueCase{ConfigValueKind::InferredStates, "CC1,PC0", true, ""},
        ValueCase{ConfigValueKind::InferredStates, "CC0,MC1,PC10,DC0", true, ""},
        ValueCase{ConfigValueKind::InferredStates, "CC1,PCX", false, "the state 'PCX'"},
        ValueCase{ConfigValueKind::InferredStates, "CC1,PC0x1", false, "the state 'PC0x1'"},
        ValueCase{ConfigValueKind::InferredStates, "CC1,XC0", false, "the state 'XC0'"},
        ValueCase{ConfigValueKind::InferredStates, "CC0,CC1", false, "two states of the level CC"},
        ValueCase{ConfigValueKind::Text, "anything at all", true, ""}));

// A whole number is held to the width or range its plug-in decodes it into.
TEST(ConfigValueKindTest, NumbersAreHeldToTheFieldsTheyAreDecodedInto) {
    // Each row gives a key, a value at or under its limit and one beyond it. Where the two are
    // neighbours, as 4096 and 4097, the row pins the limit exactly. Where they are far apart, as
    // 16384 and 1000000, a limit could move between them without failing this test.
    const struct {
        const char* key;
        const char* good;
        const char* past;
    } cases[] = {
        {"PCH-IP-ACTIVE_INTERVAL_INTERVAL-MILLISECONDS", "65535", "70000"},
        {"PCH-IP-ACTIVE_USB2-AFE_AGGREGATED-LANES-METADATA", "4294967295", "4294967296"},
        {"PCH-IP-ACTIVE_MODPHY_MAX-LANE-NUMBER", "65535", "1000000"},
        {"S0IX-SUBS-REQ_PCH_:SIZE-DWORDS", "16384", "1000000"},
        {"NC-DSTATE_MAXD0ix_VALUE", "4096", "4097"},
        {"NC-DSTATE_MAXSS_VALUE", "4096", "4097"},
    };
    for (const auto& c : cases) {
        // Kind and maximum come from two separate lookups on the same key, and both have to reach
        // checkConfigValue. The kind decides how the text is read, the maximum how large the
        // result may be. The values past the limit all fit in 64 bits, so a read that only guarded
        // against 64-bit overflow would let them through.
        const ConfigValueKind kind = configValueKindOf(c.key);
        const uint64_t max = configValueMaximumOf(c.key);
        // Declared inside the loop so that a reason left by one key cannot satisfy the "out of
        // range" search for the next.
        std::string why;
        EXPECT_TRUE(checkConfigValue(kind, c.good, why, max)) << c.key << "=" << c.good << " " << why;
        EXPECT_FALSE(checkConfigValue(kind, c.past, why, max)) << c.key << "=" << c.past;
        // Being refused is not enough: a key that fell to a kind unable to read the number would
        // also be refused, but for another reason.
        EXPECT_NE(why.find("out of range"), std::string::npos) << why;
    }
    // A key with no narrower limit answers with the largest 64-bit value, so callers can pass the
    // result on as it is and need no special case for "no limit".
    EXPECT_EQ(configValueMaximumOf("PCH-IP-ACTIVE_XHCI_PWRM-MMIO_OFFSET"), UINT64_MAX);
}

TEST(ConfigValueKindTest, KeysOfTheIssuesValuesHaveTheirKinds) {
    // The kind depends on more than the last part of a key. Keys ending in _VALUE turn up below as
    // Positive, Mask, AccessSize, InferredStates, NumberList16 and NameList, so a rule added for a
    // suffix alone would catch keys that belong to other kinds.
    EXPECT_EQ(configValueKindOf("PMT-CORE-UTIL_SCALE_CORE0-SCALE-FACTOR"), ConfigValueKind::Positive);
    EXPECT_EQ(configValueKindOf("PMT-CORE-UTIL_FORMAT_CORE0-DATA-FORMAT"), ConfigValueKind::QFormat);
    EXPECT_EQ(configValueKindOf("PCH-IP-ACTIVE_XHCI_METHOD-METADATA"), ConfigValueKind::Method);
    EXPECT_EQ(configValueKindOf("PCH-IP-ACTIVE_XHCI_PWRM-MMIO_OFFSET"), ConfigValueKind::Number);
    EXPECT_EQ(configValueKindOf("PCH-IP-ACTIVE_USB2-AFE_AGGREGATED-LANES-METADATA"), ConfigValueKind::Count);
    // The SLP_S0 enablers and disqualifiers count their bit number modulo 32.
    EXPECT_EQ(configValueKindOf("SLPS0-CONFIG_ENABLE-CPPMVRIC1_USB2PHY"), ConfigValueKind::BitModulo32);
    // BitModulo32 differs from Bit32 in its range: the table above accepts 37 for it, which modulo
    // 32 is bit 5, while Bit32 refuses 32 as past the register. Giving these keys the stricter
    // kind would refuse values that have a meaning here.
    EXPECT_EQ(configValueKindOf("SLPS0-CONFIG_DISQUALIFIERS-CPPMVRIC1_GBE"), ConfigValueKind::BitModulo32);
    EXPECT_EQ(configValueKindOf("PMT-DGFX-CSTATE-STATUS_FIELD_STATE-MAP"), ConfigValueKind::StateMap);
    EXPECT_EQ(configValueKindOf("PMT-DGFX-PKG-CSTATE-STATUS_LISTS_GT-STATES"), ConfigValueKind::NameList);
    EXPECT_EQ(configValueKindOf("PMT-DGFX-PKG-CSTATE-STATUS_LISTS_CSTATES-LIST"), ConfigValueKind::StateList);
    EXPECT_EQ(configValueKindOf("SLPS0-CONFIG_REGS_CPPMVRIC1:OFFSET"), ConfigValueKind::Number);
    EXPECT_EQ(configValueKindOf("PMT-DGFX-PKG-CSTATE-STATUS_LISTS_PKG-LSB"), ConfigValueKind::Bit);
    EXPECT_EQ(configValueKindOf("HWP_PERFORMANCE-UNIT_VALUE"), ConfigValueKind::Positive);
    // The word MASK may stand in the middle part of the key, as here, or be its last part, as in
    // C1-Auto-Demotion_MASK. It is no sure sign, though: PKG-PWR_PL1-LIMIT-MASK-LOW_VALUE is
    // accepted further down with the value 0, which the Mask kind would refuse, because it gives a
    // bit position.
    EXPECT_EQ(configValueKindOf("PCH-SLPS0-DBG_SSRAMBAR-MASK_VALUE"), ConfigValueKind::Mask);
    EXPECT_EQ(configValueKindOf("HWP_PERFORMANCE-MASK_VALUE"), ConfigValueKind::Mask);
    EXPECT_EQ(configValueKindOf("CPU-PKGC-CFG_C1-Auto-Demotion_MASK"), ConfigValueKind::Mask);
    EXPECT_EQ(configValueKindOf("HW-CPU-CSTATE_IA32-FIXED-CTR-MASK_VALUE"), ConfigValueKind::Mask);
    EXPECT_EQ(configValueKindOf("HW-IGFX-CSTATE_MMIO-PKT-SIZE_VALUE"), ConfigValueKind::AccessSize);
    EXPECT_EQ(configValueKindOf("HW-CPU-CSTATE_INFERRED-STATES_VALUE"), ConfigValueKind::InferredStates);
    // Text is the kind without a rule of its own: the table above accepts "anything at all" for
    // it. A key that matches no pattern therefore goes unchecked, which makes a mistyped pattern
    // in the lookup easy to miss unless the key is listed in this test.
    EXPECT_EQ(configValueKindOf("PMT-CORE-UTIL_ENTITY_TOP-LEVEL-ENTITY"), ConfigValueKind::Text);
    // A key without underscores has no parts to tell apart. The lookup has to cope with that and
    // give Text.
    EXPECT_EQ(configValueKindOf("NO-UNDERSCORES"), ConfigValueKind::Text);
    EXPECT_EQ(configValueKindOf("HW-IGFX-CSTATE_SLICE-CONCURRENCY-BITS_VALUE"), ConfigValueKind::NumberList16);
    EXPECT_EQ(configValueKindOf("HW-IGFX-CSTATE_IP-STRING-NAMES_VALUE"), ConfigValueKind::NameList);
    EXPECT_EQ(configValueKindOf("OS-CPU-CSTATE_MWAIT_MWAIT-HINT_0x20"), ConfigValueKind::MwaitHint);
    EXPECT_EQ(configValueKindOf("LPSS-LTR_LPSS-LTR_DEV1"), ConfigValueKind::DeviceAddress);
    // Colons and mixed case belong to the key and do not split it. Only the underscores separate
    // its parts, so the kind is found from S0IX-SUBS-DBG, the Block part and the ending COUNTER.
    EXPECT_EQ(configValueKindOf("S0IX-SUBS-DBG_Block:PMC:IP-Not-Ready_COUNTER"), ConfigValueKind::CounterField);
    EXPECT_EQ(configValueKindOf("PMT-CPU-PKGC-DBG_PKG-BLOCK-CAUSE-GT-COUNTER0_BITS"), ConfigValueKind::CounterBits);
    EXPECT_EQ(configValueKindOf("ARCH-DETAILS_IDS_CORES-PER-MODULE"), ConfigValueKind::Count);
    // The last part, MSR, belongs to the name FSB-FREQ_MSR and does not make the value a register
    // address. It is a count, so 0 is refused.
    EXPECT_EQ(configValueKindOf("ARCH-DETAILS_BUS_FSB-FREQ_MSR"), ConfigValueKind::Count);
}

TEST(ConfigValueKindTest, RefusalNamesTheConfigurationKeyTheValueAndWhy) {
    // One good constant followed by two bad ones. The order matters: the assertions below expect
    // CORE0 to be reported and CORE1 to stay unmentioned, which shows that checking stops, or at
    // least stops reporting, at the first refusal.
    const std::vector<FeatureConstant> constants = {
        {"QRSDFB2", "PMT-CORE-UTIL_FORMAT_CORE0-DATA-FORMAT", "U1.7"},
        {"QRSDFB2", "PMT-CORE-UTIL_SCALE_CORE0-SCALE-FACTOR", "100x"},
        {"QRSDFB2", "PMT-CORE-UTIL_SCALE_CORE1-SCALE-FACTOR", "0"},
    };
    test::ScopedEnvironment scope;
    EXPECT_FALSE(checkFeatureConstants("core-util", constants));
    const std::string& said = scope.errors().text();
    // The message spells the key as the configuration does, not as the constant holds it. The
    // first field goes in front and CONSTANT is put in after the second part:
    // PMT-CORE-UTIL_SCALE_CORE0-SCALE-FACTOR becomes
    // QRSDFB2_PMT-CORE-UTIL_SCALE_CONSTANT_CORE0-SCALE-FACTOR. A user can then search the
    // configuration for exactly the text shown.
    EXPECT_NE(said.find("ERROR: core-util: QRSDFB2_PMT-CORE-UTIL_SCALE_CONSTANT_CORE0-SCALE-FACTOR=100x is "
                              "not a number (trailing 'x'): it must be a number above 0; the feature is not "
                              "collected."),
              std::string::npos)
        << said;
    // The first refused value is said, once.
    EXPECT_EQ(said.find("CORE1"), std::string::npos) << said;
    // The control case: the same feature with only its good constant passes, so the refusal above
    // was due to the values and not to the feature's name or to the format key.
    EXPECT_TRUE(checkFeatureConstants("core-util", {constants[0]}));
}

// Each refusal says its reason once, in plain words.
TEST(ConfigValueKindTest, ARefusalSaysWhyOnce) {
    test::ScopedEnvironment scope;
    EXPECT_FALSE(checkFeatureConstants("mem-state", {{"QRSDFB2", "PMT-MEM-STATE_CFG_MULTIPLIER", "0"}}));
    // Here the number can be read but is not allowed, so the sentence says "is 0" where the test
    // above has "is not a number". The expected text runs to the line's end, so a reason repeated
    // after the closing words would break the match.
    EXPECT_NE(scope.errors().text().find("ERROR: mem-state: QRSDFB2_PMT-MEM-STATE_CFG_CONSTANT_MULTIPLIER=0 is 0: it "
                                         "must be a number above 0; the feature is not collected.\n"),
              std::string::npos)
        << scope.errors().text();
}

// Keys of one feature checked together: each case's constants are accepted, or refused with
// one ERROR line holding the case's text.
struct TogetherCase {
    // Must hold at least one constant, since the helper prints constants.back() on a failure, and
    // back() on an empty vector is undefined. Putting the constant a case is about last makes that
    // message the most useful.
    std::vector<FeatureConstant> constants;
    // This one field carries both the expected verdict and the expected text, so the two cannot
    // disagree within a case.
    const char* said;  // empty when accepted
};

void expectJudgedTogether(const std::vector<TogetherCase>& cases) {
    for (const TogetherCase& c : cases) {
        // A new environment for each case keeps the captured errors apart. With one shared by the
        // loop, the count of ERROR lines below would include those of earlier cases, and a text
        // could be found that an earlier case had written.
        test::ScopedEnvironment scope;
        const bool accepted = checkFeatureConstants("f", c.constants);
        const std::string said = scope.errors().text();
        // Both sides are booleans: the check must accept exactly when the case expects no text. On
        // a mismatch the last constant and the captured output are printed, as the cases have no
        // names of their own.
        EXPECT_EQ(accepted, *c.said == '\0') << c.constants.back().key << "=" << c.constants.back().value << "\n"
                                             << said;
        if (*c.said != '\0') {
            EXPECT_NE(said.find(c.said), std::string::npos) << said;
            // The first and the last place of "ERROR" are the same only when the word occurs at
            // most once. The line above has already made sure that the expected text is there. So
            // two keys that are both wrong still have to give a single line.
            EXPECT_EQ(said.find("ERROR"), said.rfind("ERROR")) << "said more than once:\n" << said;
        }
    }
}

// A bit range given by two keys is checked as one: its high bit not below its low bit, its
// width within what its plug-in reads.
TEST(ConfigValueKindTest, TwoKeysOfABitRangeAreCheckedTogether) {
    // A range's width is high - low + 1, so bits 0 to 30 make 31 bits, the most the PL1 limit
    // takes, and 0 to 63 make 64, which is refused there but accepted for TJMAX. The width rule
    // thus belongs to the pair of keys and not to bit ranges in general. The MASK-HIGH case lists
    // the high bit before the low one, to show that the order of the constants does not decide the
    // outcome.
    expectJudgedTogether({
        {{{"QRLRA", "PMT-DGFX-PKG-CSTATE-STATUS_LISTS_PKG-LSB", "4"},
          {"QRLRA", "PMT-DGFX-PKG-CSTATE-STATUS_LISTS_PKG-MSB", "6"}},
         ""},
        {{{"QRLRA", "PMT-DGFX-PKG-CSTATE-STATUS_LISTS_PKG-LSB", "4"},
          {"QRLRA", "PMT-DGFX-PKG-CSTATE-STATUS_LISTS_PKG-MSB", "3"}},
         "ERROR: f: QRLRA_PMT-DGFX-PKG-CSTATE-STATUS_LISTS_CONSTANT_PKG-MSB=3 is below "
         "QRLRA_PMT-DGFX-PKG-CSTATE-STATUS_LISTS_CONSTANT_PKG-LSB=4: the high bit of a bit range must not be below "
         "its low bit; the feature is not collected.\n"},
        {{{"QRLRA", "PMT-DGFX-CSTATE-STATUS_FIELD_MASK-HIGH", "7"},
          {"QRLRA", "PMT-DGFX-CSTATE-STATUS_FIELD_MASK-LOW", "8"}},
         "FIELD_CONSTANT_MASK-HIGH=7 is below QRLRA_PMT-DGFX-CSTATE-STATUS_FIELD_CONSTANT_MASK-LOW=8"},
        {{{"VESSAMOR", "PKG-PWR_PL1-LIMIT-MASK-LOW_VALUE", "0"}, {"VESSAMOR", "PKG-PWR_PL1-LIMIT-MASK-HIGH_VALUE", "30"}},
         ""},
        {{{"VESSAMOR", "PKG-PWR_PL1-LIMIT-MASK-LOW_VALUE", "0"}, {"VESSAMOR", "PKG-PWR_PL1-LIMIT-MASK-HIGH_VALUE", "63"}},
         "ERROR: f: VESSAMOR_PKG-PWR_PL1-LIMIT-MASK-HIGH_CONSTANT_VALUE=63 with "
         "VESSAMOR_PKG-PWR_PL1-LIMIT-MASK-LOW_CONSTANT_VALUE=0 gives a field of 64 bits: it must be 1 to 31 bits "
         "wide; the feature is not collected.\n"},
        // A 64-bit field where the plug-in reads one.
        {{{"VESSAMOR", "CORE-TEMP_TJMAX-MASK-LOW_VALUE", "0"}, {"VESSAMOR", "CORE-TEMP_TJMAX-MASK-HIGH_VALUE", "63"}},
         ""},
    });
}

// What two keys say together: a list of names and the count that counts them; a select code
// and the select fields its start bits leave (any IP may be selected into any field).
TEST(ConfigValueKindTest, ACountAndItsNamesAndASelectCodeAndItsFieldAreCheckedTogether) {
    // Used with lists of three, two and one names. A list that is too short is refused just as one
    // that is too long, so the count and the names have to be changed together.
    const FeatureConstant ipCount{"V", "HW-IGFX-CSTATE_IP-COUNTS_VALUE", "2"};
    // A field ends where the next one starts, or at bit 31 for the last. Starts at 8, 12 and 16
    // therefore leave fields of 4, 4 and 16 bits.
    const FeatureConstant ip0{"V", "TCSS-IP-PM-TELEM_IOM-TELEM-CONFIG-IP0_STARTING-BIT", "8"};
    const FeatureConstant ip1{"V", "TCSS-IP-PM-TELEM_IOM-TELEM-CONFIG-IP1_STARTING-BIT", "12"};
    const FeatureConstant ip2{"V", "TCSS-IP-PM-TELEM_IOM-TELEM-CONFIG-IP2_STARTING-BIT", "16"};
    // Because an IP may be selected into any field, the narrowest one sets the limit: with 4 bits
    // a code must be below 16, so 15 passes and 20 does not, although 20 would fit the 16 bits of
    // IP2. Listing the starts backwards still names IP0, so fields are ordered by their start bit
    // and not by their place in the list. With no start bit given, only the 32 bits of the
    // register remain as a limit, and 4294967296, which is 2^32, is one too many.
    expectJudgedTogether({
        {{ipCount, {"V", "HW-IGFX-CSTATE_IP-STRING-NAMES_VALUE", "Render,Media"}}, ""},
        {{ipCount, {"V", "HW-IGFX-CSTATE_IP-STRING-NAMES_VALUE", "Render,Media,Blit"}},
         "ERROR: f: V_HW-IGFX-CSTATE_IP-STRING-NAMES_CONSTANT_VALUE=Render,Media,Blit names 3 but "
         "V_HW-IGFX-CSTATE_IP-COUNTS_CONSTANT_VALUE=2 counts 2; the feature is not collected.\n"},
        {{ipCount, {"V", "HW-IGFX-CSTATE_IP-STRING-NAMES_VALUE", "Render"}}, "IP-STRING-NAMES_CONSTANT_VALUE=Render names 1"},
        {{{"V", "HW-IGFX-CSTATE_CSTATE-COUNTS_VALUE", "3"}, {"V", "HW-IGFX-CSTATE_STRING-NAMES_VALUE", "RC0,RC6"}},
         "STRING-NAMES_CONSTANT_VALUE=RC0,RC6 names 2 but V_HW-IGFX-CSTATE_CSTATE-COUNTS_CONSTANT_VALUE=3"},
        {{ip0, ip1, ip2, {"V", "TCSS-IP-PM-TELEM_TCSS-IP-MAP_DMA0", "15"}}, ""},
        {{ip2, ip1, ip0, {"V", "TCSS-IP-PM-TELEM_TCSS-IP-MAP_DMA0", "20"}},
         "ERROR: f: V_TCSS-IP-PM-TELEM_TCSS-IP-MAP_CONSTANT_DMA0=20 is a select code wider than the 4-bit select field "
         "that V_TCSS-IP-PM-TELEM_IOM-TELEM-CONFIG-IP0_CONSTANT_STARTING-BIT=8 starts: it must be below 16; the "
         "feature is not collected.\n"},
        // One field reaches to the register's end.
        {{ip2, {"V", "TCSS-IP-PM-TELEM_TCSS-IP-MAP_DMA0", "65535"}}, ""},
        {{ip2, {"V", "TCSS-IP-PM-TELEM_TCSS-IP-MAP_DMA0", "65536"}}, "wider than the 16-bit select field"},
        {{{"V", "TCSS-IP-PM-TELEM_TCSS-IP-MAP_DMA0", "4294967296"}}, "select code past the 32 bits of its register"},
    });
}

// Keys read by their use: a name or a code given twice, a default or inferred state that a counter
// counts, a key a plug-in cannot do without, the keys of one register location given in part, a
// counter read from another's bits, a scale, width or base its field cannot take.
TEST(ConfigValueKindTest, KeysAreCheckedByWhatTheirPluginMakesOfThem) {
    // Starts at 0, 8 and 16 leave fields of 8, 8 and 16 bits. The code shares its slot with the
    // fixed bits 0x60, so both are judged together: 31 is 0x1F and gives 0x7F, which fits in 8
    // bits, while 300 is 0x12C and is too wide even before the bits are added.
    const FeatureConstant lim0{"Q", "LAT-LIM-RES_LAT-LIM-CTL-IP0_STARTING-BIT", "0"};
    const FeatureConstant lim1{"Q", "LAT-LIM-RES_LAT-LIM-CTL-IP1_STARTING-BIT", "8"};
    const FeatureConstant lim2{"Q", "LAT-LIM-RES_LAT-LIM-CTL-IP2_STARTING-BIT", "16"};
    // A complete set that is accepted as it stands. The refused cases built from it change one key
    // each, so the refusal can only come from that change. BUS, DEVICE, FUNCTION, OFFSET and MASK
    // locate one register together, and RTCCLOCK is a requirement of its own.
    const std::vector<FeatureConstant> enable = {
        {"Q", "PCH-PS-ON_MSE-BME-ENABLE_BUS", "0"},      {"Q", "PCH-PS-ON_MSE-BME-ENABLE_DEVICE", "20"},
        {"Q", "PCH-PS-ON_MSE-BME-ENABLE_FUNCTION", "2"}, {"Q", "PCH-PS-ON_MSE-BME-ENABLE_OFFSET", "4"},
        {"Q", "PCH-PS-ON_MSE-BME-ENABLE_MASK", "0x6"},   {"Q", "PCH-PS-ON_REGS_RTCCLOCK", "8"}};
    // Takes the list by value and returns the changed copy, so the shared lists stay as they were
    // for the cases that follow. The added constant ends up last, which is where the helper looks
    // for the one to print.
    const auto with = [](std::vector<FeatureConstant> constants, const FeatureConstant& added) {
        constants.push_back(added);
        return constants;
    };
    // Drops the constants with exactly this key. A key that matches nothing leaves the list as it
    // was and raises no failure here, so a misspelled one shows up only through the case that uses
    // the result. Nested inside with(), it replaces a value: the old constant has to go first, or
    // the key would be given twice.
    const auto without = [](std::vector<FeatureConstant> constants, const std::string& key) {
        // remove_if only moves the kept elements to the front and returns the new end. Without the
        // erase the vector would keep its old length, with leftover elements at the tail.
        constants.erase(std::remove_if(constants.begin(), constants.end(),
                                       [&key](const FeatureConstant& c) { return c.key == key; }),
                        constants.end());
        return constants;
    };
    // The counted state has to be read out of the key, and it sits in a different place in each of
    // these: PC2 stands before -COUNTER0, C6 follows the colon after CORE0, and TC7 opens its
    // part. Default and inferred states are compared with the names found this way.
    const FeatureConstant pc2{"Q", "CPU-PKG-CSTATE-RES_PC2-COUNTER0_BITS", "63:0"};
    const FeatureConstant core{"Q", "PMT-SOC-CORE-CSTATE-RES_CORE0:C6-COUNTER0_BITS", "63:32"};
    const FeatureConstant tc7{"V", "TCSS-TCX-TELEM_TC7-X-RES_ADDR-OFFSET", "0x110"};
    // With no bits given, the counter takes the whole register at its offset, so a second one at
    // 0x0 in the Block part clashes with it. Splitting the register into 15:0 and 31:16 avoids
    // that. The same offset under Break is accepted, as only counters of one block are compared.
    const FeatureConstant block{"Q", "S0IX-SUBS-DBG_Block:PMC:IP-Not-Ready_COUNTER", "0x0"};
    // Some accepted cases mark where a rule ends. In a state map the codes must differ but names
    // may repeat, so 0-RC0,6-RC0 passes while 0-RC0,0-RC6 does not. @TSC is matched with its case,
    // so @tsc is treated as a bad number. A base must not be 0 or all ones, in 32 or in 64 bits.
    // The start bit 31 passes and 40 does not, which holds that key to a 32-bit register.
    expectJudgedTogether({
        // Each name of a list, and each code of a map, once.
        {{{"V", "HW-IGFX-CSTATE_STRING-NAMES_VALUE", "C0,C0"}}, "STRING-NAMES_CONSTANT_VALUE=C0,C0 names C0 twice"},
        {{{"V", "HW-IGFX-CSTATE_IP-STRING-NAMES_VALUE", "Render,Render"}}, "names Render twice"},
        {{{"Q", "PMT-DGFX-PKG-CSTATE-STATUS_LISTS_PKG-STATES", "C0,C2,C0,C6"}}, "PKG-STATES=C0,C2,C0,C6 names C0 twice"},
        {{{"Q", "PMT-DGFX-PKG-CSTATE-STATUS_LISTS_CSTATES-LIST", "Pkg,Pkg"}}, "names Pkg twice"},
        {{{"Q", "PMT-DGFX-CSTATE-STATUS_FIELD_STATE-MAP", "0-RC0,0-RC6"}}, "STATE-MAP=0-RC0,0-RC6 names the value 0 twice"},
        {{{"Q", "PMT-DGFX-CSTATE-STATUS_FIELD_STATE-MAP", "0-RC0,6-RC0"}}, ""},
        {{{"V", "HW-IGFX-CSTATE_SLICE-CONCURRENCY-BITS_VALUE", "0,1,1,7"}}, "has the item 1 twice"},
        {{{"Q", "PCH-IP-ACTIVE_LEVEL-ORDER_VALUE", "LEVEL1,LEVEL1"}}, "LEVEL-ORDER_CONSTANT_VALUE=LEVEL1,LEVEL1 names LEVEL1 twice"},
        {{{"V", "CPU-PKGC-CFG_PkgC-State-Limit-MAP_C2", "1"}, {"V", "CPU-PKGC-CFG_PkgC-State-Limit-MAP_C3", "1"}},
         "V_CPU-PKGC-CFG_PkgC-State-Limit-MAP_CONSTANT_C3=1 gives the code 1 of "
         "V_CPU-PKGC-CFG_PkgC-State-Limit-MAP_CONSTANT_C2"},
        {{{"V", "CPU-PKGC-CFG_PkgC-State-Limit-MAP_C2", "1"}, {"V", "CPU-PKGC-CFG_PkgC-State-Limit-MAP_C3", "2"}}, ""},
        // A default or inferred state apart from the counted ones and from each other.
        {{pc2, {"Q", "CPU-PKG-CSTATE-RES_CFG_DEFAULT-STATE", "PC0"}}, ""},
        {{pc2, {"Q", "CPU-PKG-CSTATE-RES_CFG_DEFAULT-STATE", "PC2"}},
         "ERROR: f: Q_CPU-PKG-CSTATE-RES_CFG_CONSTANT_DEFAULT-STATE=PC2 names PC2, a state a counter counts"},
        {{core, {"Q", "PMT-SOC-CORE-CSTATE-RES_CFG_DEFAULT-STATE", "C6"}}, "DEFAULT-STATE=C6 names C6, a state"},
        {{tc7, {"V", "TCSS-TCX-TELEM_TCX-METADATA_INFERRED-STATE", "TC7"}}, "INFERRED-STATE=TC7 names TC7, a state"},
        {{tc7, {"V", "TCSS-TCX-TELEM_TCX-METADATA_INFERRED-STATE", "TC0"},
          {"V", "TCSS-TCX-TELEM_TCX-METADATA_TCCOLD-STATE", "TC0"}},
         "TCCOLD-STATE=TC0 names TC0, the state V_TCSS-TCX-TELEM_TCX-METADATA_CONSTANT_INFERRED-STATE names"},
        // A key the plug-in cannot do without; the keys of the register that enables SSRAM reads.
        {enable, ""},
        {without(enable, "PCH-PS-ON_REGS_RTCCLOCK"), "ERROR: f: the configuration gives no RTCCLOCK"},
        {with(without(enable, "PCH-PS-ON_REGS_RTCCLOCK"), {"Q", "PCH-PS-ON_REGS_RTCCLOCK", "99999999999"}),
         "RTCCLOCK=99999999999 is out of range (at most 4294967295)"},
        {without(enable, "PCH-PS-ON_MSE-BME-ENABLE_MASK"),
         "ERROR: f: Q_PCH-PS-ON_MSE-BME-ENABLE_CONSTANT_MASK is not given"},
        {with(enable, {"Q", "PCH-PS-ON_MSE-BME-ENABLE_SIZE", "4"}),
         "MSE-BME-ENABLE_CONSTANT_SIZE=4 is no key of the register that enables SSRAM reads"},
        {with(without(enable, "PCH-PS-ON_MSE-BME-ENABLE_DEVICE"), {"Q", "PCH-PS-ON_MSE-BME-ENABLE_DEVICE", "32"}),
         "DEVICE=32 is out of range (at most 31)"},
        // A counter read from another's bits of its block.
        {{block, {"Q", "S0IX-SUBS-DBG_Block:USB:LTR-Not-Met_COUNTER", "0x0"}},
         "ERROR: f: Q_S0IX-SUBS-DBG_Block:USB:LTR-Not-Met_CONSTANT_COUNTER=0x0 reads the bits "
         "Q_S0IX-SUBS-DBG_Block:PMC:IP-Not-Ready_CONSTANT_COUNTER=0x0 reads"},
        {{{"Q", "S0IX-SUBS-DBG_Block:PMC:IP-Not-Ready_COUNTER", "0x0:15:0"},
          {"Q", "S0IX-SUBS-DBG_Block:USB:LTR-Not-Met_COUNTER", "0x0:31:16"}},
         ""},
        {{block, {"Q", "S0IX-SUBS-DBG_Break:PCIE:Wake_COUNTER", "0x0"}}, ""},
        // An IP code with its fixed bits 0x60 within its 8-bit slot.
        {{lim0, lim1, lim2, {"Q", "LAT-LIM-RES_CTL-DEV_SPA", "31"}}, ""},
        {{lim0, lim1, lim2, {"Q", "LAT-LIM-RES_CTL-DEV_SPA", "300"}},
         "Q_LAT-LIM-RES_CTL-DEV_CONSTANT_SPA=300 is a select code that, with the bits 0x60 set beside it, is wider "
         "than the 8-bit select field"},
        // Scales, widths and bases.
        {{{"V", "CONNECTED-STANDBY_PKGC-CS-SCALE_VALUE", "@TSC"}, {"V", "CONNECTED-STANDBY_PCH-SLPS0-CS-SCALE_VALUE", "2.5"}},
         ""},
        {{{"V", "CONNECTED-STANDBY_PKGC-CS-SCALE_VALUE", "@tsc"}}, "PKGC-CS-SCALE_CONSTANT_VALUE=@tsc is not a number"},
        {{{"V", "CONNECTED-STANDBY_PKGC-CS-SCALE_VALUE", "abc"}}, "it must be @TSC or a number above 0"},
        {{{"V", "CONNECTED-STANDBY_PKGC-CS-SCALE_VALUE", "0"}}, "PKGC-CS-SCALE_CONSTANT_VALUE=0 is 0"},
        {{{"V", "HW-IGFX-PSTATE_FREQ-START-BIT_VALUE", "40"}}, "FREQ-START-BIT_CONSTANT_VALUE=40 is past the register"},
        {{{"V", "HW-IGFX-PSTATE_FREQ-START-BIT_VALUE", "31"}}, ""},
        {{{"V", "CPU-PKGC-CFG_PkgC-State-Limit_MASK", "0x1FFFFFFFF"}}, "MASK=0x1FFFFFFFF is out of range (at most 4294967295)"},
        {{{"Q", "PCH-IP-ACTIVE_XHCI_SCALE-METADATA", "1e300"}}, "SCALE-METADATA=1e300 is out of range (at most 4294967296)"},
        {{{"Q", "PCH-IP-ACTIVE_XHCI_SCALE-METADATA", "100"}}, ""},
        {{{"Q", "PCH-IP-ACTIVE_PWRMBASE_BASE", "0"}}, "PWRMBASE_CONSTANT_BASE=0 locates nothing"},
        {{{"Q", "PCH-IP-ACTIVE_PWRMBASE_BASE", "0xFFFFFFFF"}}, "BASE=0xFFFFFFFF locates nothing"},
        {{{"Q", "S0IX-SUBS-DBG_WIN_SSRAMBASE", "0xffffffffffffffff"}}, "locates nothing"},
        {{{"Q", "PCH-IP-ACTIVE_PWRMBASE_BASE", "0xFE000000"}}, ""},
    });
}

// A register operation's name that its plug-in reads a state's name from.
TEST(ConfigValueKindTest, AnIvrStateIsNamedWithIvr) {
    // One environment covers all the calls here. The two accepted ones must write nothing, and
    // that is checked before the refusal, so the exact comparison at the end sees the text of the
    // last call alone.
    test::ScopedEnvironment scope;
    EXPECT_TRUE(checkFeatureOperationNames("pch-ivr-state", "Q", {"PCH-IVR-STATE_IVR1_MMIO", "PCH-IVR-STATE_IVR2_MMIO"}));
    // STATE1 has no "IVR" in it and is still accepted, because the naming rule is tied to the
    // feature pch-ivr-state and must not spread to others.
    EXPECT_TRUE(checkFeatureOperationNames("other", "Q", {"OTHER_STATE1_MMIO"}));
    EXPECT_EQ(scope.errors().text(), "");
    // One wrong name among good ones is enough to refuse the whole feature, and the message names
    // only the wrong one.
    EXPECT_FALSE(checkFeatureOperationNames("pch-ivr-state", "Q", {"PCH-IVR-STATE_IVR1_MMIO", "PCH-IVR-STATE_STATE2_MMIO"}));
    EXPECT_EQ(scope.errors().text(), "ERROR: pch-ivr-state: Q_PCH-IVR-STATE_STATE2_MMIO names an IVR state without "
                                     "\"IVR\" in its name STATE2; the feature is not collected.\n");
}

// The architecture details' values by their kinds, and the range two of their keys give.
TEST(ConfigValueKindTest, ArchitectureDetailsAreCheckedByKind) {
    // The cases below pick these entries by index, so a new constant goes at the end or the
    // indexes have to follow. The list also shows that zero is judged by key: EDRAM-CAP may be 0,
    // while a CORES-PER-MODULE of 0 is refused below.
    const std::vector<FeatureConstant> shipped = {
        {"V", "ARCH-DETAILS_BUS_FSB-FREQ_MSR", "100"},
        {"V", "ARCH-DETAILS_IDS_CORES-PER-MODULE", "1"},
        {"V", "ARCH-DETAILS_IDS_EDRAM-CAP", "0"},
        {"V", "ARCH-DETAILS_RATIO-FIELDS_LFM-BITMASK-LOW", "40"},
        {"V", "ARCH-DETAILS_RATIO-FIELDS_LFM-BITMASK-HIGH", "47"},
        {"V", "ARCH-DETAILS_TELEMETRY_TELEM-MCHBAR", "0xfedc0000"},
    };
    {
        test::ScopedEnvironment scope;
        EXPECT_TRUE(checkArchitectureConstants(shipped)) << scope.errors().text();
    }
    // Each case replaces one value of the accepted list. Raising the low bit at index 3 from 40 to
    // 48 puts it above the high bit, which stays at 47, so the message starts with the high key
    // although the low one was changed.
    const struct {
        std::size_t index;
        const char* value;
        const char* said;
    } cases[] = {
        {0, "100x", "ERROR: V_ARCH-DETAILS_BUS_CONSTANT_FSB-FREQ_MSR=100x is not a number (trailing 'x'): it must be a "
                    "whole number above 0; the architecture details are refused and nothing is collected.\n"},
        {1, "0", "ERROR: V_ARCH-DETAILS_IDS_CONSTANT_CORES-PER-MODULE=0 is 0"},
        {3, "48", "ERROR: V_ARCH-DETAILS_RATIO-FIELDS_CONSTANT_LFM-BITMASK-HIGH=47 is below"},
        {5, "0xfedcz", "TELEM-MCHBAR=0xfedcz is not a number"},
    };
    for (const auto& c : cases) {
        // A fresh copy each time, so that one case's bad value does not carry over into the next
        // and get reported in its place.
        std::vector<FeatureConstant> constants = shipped;
        constants[c.index].value = c.value;
        test::ScopedEnvironment scope;
        EXPECT_FALSE(checkArchitectureConstants(constants)) << c.value;
        EXPECT_NE(scope.errors().text().find(c.said), std::string::npos) << scope.errors().text();
    }
}

// Every value the shipped configuration holds is accepted, with the meaning its plug-in reads;
// every junk variant of each key's kind is refused.
TEST(ShippedConfigValuesTest, EveryShippedValueIsAcceptedAndEveryJunkVariantRefused) {
    const std::vector<test::ShippedConstant> constants = test::shippedConstants();
    // Guards the loop below: if the configuration were not found or hardly read, there would be
    // little or nothing to check and the test would pass without proving anything. ASSERT ends the
    // test here, since the later counts would only repeat the same failure.
    ASSERT_GT(constants.size(), 500u);
    std::map<ConfigValueKind, int> perKind;
    for (const test::ShippedConstant& constant : constants) {
        std::string why;
        // EXPECT lets the loop go on after a failure, so one run lists all the shipped values that
        // are refused, each with its line and key.
        EXPECT_TRUE(checkConfigValue(constant.kind, constant.value, why, constant.max))
            << "line " << constant.line << ": " << constant.lineKey() << "=" << constant.value << " " << why;
        // The index operator creates a missing entry with 0, so counting needs no setup. The same
        // behaviour below turns a kind that was never met into a failed "greater than 0" and not
        // into a lookup error.
        ++perKind[constant.kind];
        // The variants are built from the shipped value together with its kind and maximum, and
        // are checked against that same maximum. Passing a different one to either call could make
        // a variant that is meant to be too large an acceptable value.
        for (const test::JunkVariant& junk : test::junkVariants(constant.kind, constant.value, constant.max)) {
            EXPECT_FALSE(checkConfigValue(constant.kind, junk.value, why, constant.max))
                << "line " << constant.line << ": " << constant.lineKey() << "=" << junk.value << " (" << junk.name
                << ")";
        }
    }
    // Each kind stands for keys of the shipped configuration.
    for (ConfigValueKind kind : {ConfigValueKind::Number, ConfigValueKind::Positive, ConfigValueKind::Count,
                                 ConfigValueKind::Bit, ConfigValueKind::Bit32, ConfigValueKind::BitRange,
                                 ConfigValueKind::QFormat, ConfigValueKind::Boolean, ConfigValueKind::Method,
                                 ConfigValueKind::BitModulo32, ConfigValueKind::StateMap, ConfigValueKind::NameList,
                                 ConfigValueKind::StateList, ConfigValueKind::NumberList16, ConfigValueKind::MwaitHint,
                                 ConfigValueKind::DeviceAddress, ConfigValueKind::CounterField,
                                 ConfigValueKind::CounterBits, ConfigValueKind::Mask, ConfigValueKind::AccessSize,
                                 ConfigValueKind::InferredStates, ConfigValueKind::TscScale, ConfigValueKind::Base}) {
        // A kind with no shipped key would have had neither its values nor its junk tried above. A
        // new kind has to be added to this list by hand to be covered. Text is left out of it, as
        // it has no format to hold a value to.
        EXPECT_GT(perKind[kind], 0) << test::kindName(kind);
    }
}

// The readers give the plug-ins' meaning of every shipped number: a whole number as
// stringToNumber reads it, a scale as the plug-ins' stringToNumber<double>.
TEST(ShippedConfigValuesTest, ReadersGiveThePluginsMeaning) {
    // Accepting a value is not enough if the check reads it differently from the plug-in that uses
    // it later: a limit would then be applied to another number than the one in use. Kinds without
    // a branch here are passed over.
    for (const test::ShippedConstant& constant : test::shippedConstants()) {
        std::string why;
        if (constant.kind == ConfigValueKind::Number || constant.kind == ConfigValueKind::Count ||
            constant.kind == ConfigValueKind::Mask || constant.kind == ConfigValueKind::AccessSize) {
            uint64_t value = 0;
            // The widest limit is passed on purpose, as the key's own maximum is covered by the
            // test above and only the value read matters here. A failed read has to stop the test,
            // since the comparison after it would be between the starting 0 and a real number.
            ASSERT_TRUE(readConfigWholeNumber(constant.value, UINT64_MAX, value, why)) << constant.lineKey();
            EXPECT_EQ(value, stringToNumber<uint64_t>(constant.value)) << constant.lineKey();
        } else if (constant.kind == ConfigValueKind::Positive) {
            double value = 0.0;
            ASSERT_TRUE(readConfigPositive(constant.value, value, why)) << constant.lineKey();
            // The doubles are compared exactly, without a tolerance. Both readers have to round
            // the same text to the same value, so a different way of parsing that is off in the
            // last digit counts as a failure.
            EXPECT_EQ(value, stringToNumber<double>(constant.value)) << constant.lineKey();
        } else if (constant.kind == ConfigValueKind::QFormat) {
            pv_qformat format;
            ASSERT_TRUE(readConfigQFormat(constant.value, format, why)) << constant.lineKey();
            // The plug-ins' own parser gives the expected format. Comparing the parts one by one
            // shows which of them differs.
            const pv_qformat plugin = retrieveQFormat(constant.value);
            EXPECT_EQ(format.sign, plugin.sign);
            EXPECT_EQ(format.integerBits, plugin.integerBits);
            EXPECT_EQ(format.fractionBits, plugin.fractionBits);
        }
    }
}

}  // namespace

}  // namespace pwr
