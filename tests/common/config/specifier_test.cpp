/*
 * Checks how a configured platform specifier grades a type and value reported by the system, with
 * 0 for no match, 1 for a partial and 2 for an exact one, and which values the constructors
 * refuse. Small factories wrap each constructor call in a function, the case tables hold these
 * functions, and the parameterized tests call them. The cases share no state, so their order does
 * not matter.
 */
#include "config/specifier.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "support/test_support.h"

namespace {

using pwr::Specifier;
using MakeSpecifier = std::function<std::unique_ptr<Specifier>()>;

// Construction is put off until the returned function is called. The tables are built while tests
// are being registered, and an exception thrown there would not belong to any test. The lambda
// keeps only the pointer, so the text must outlive it, as string literals do.
MakeSpecifier fms(const char* text) {
    return [text] { return std::make_unique<pwr::FMSSpecifier>(text); };
}
MakeSpecifier value(const char* type, const char* text) {
    return [type, text] { return std::make_unique<pwr::ValueSpecifier>(type, text); };
}
MakeSpecifier range(const char* type, uint32_t first, uint32_t second) {
    return [type, first, second] { return std::make_unique<pwr::RangeSpecifier>(type, first, second); };
}
MakeSpecifier pci(uint32_t vendor, uint32_t device) {
    return [vendor, device] { return std::make_unique<pwr::PCISpecifier>(vendor, device); };
}
MakeSpecifier pmt(uint32_t guid) {
    return [guid] { return std::make_unique<pwr::PMTSpecifier>(guid); };
}

struct GradeCase {
    const char* what;
    MakeSpecifier make;
    const char* type;
    const char* value;
    int grade;
};

// GoogleTest finds this overload through the namespace of GradeCase, so both must stay in the same
// one. Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const GradeCase& c, std::ostream* os) {
    *os << c.what;
}

class SpecifierGradeTest : public ::testing::TestWithParam<GradeCase> {};

TEST_P(SpecifierGradeTest, GradesThePair) {
    const GradeCase& c = GetParam();
    EXPECT_EQ(c.make()->is_match(c.type, c.value), c.grade);
}

// Several values are chosen so that cutting them to fewer bits would give a false match: family
// 262 is 256 + 6, 4294967312 is 2^32 + 16, and 0x10000000a is 2^32 + 10, which would fall into 10
// to 20. A leading zero means hexadecimal, so 010 equals 16 and not 10. As 32 bits, -1 is
// 0xFFFFFFFF, while -2 is 4294967294 and misses 4294967295. Texts 1.3 and 1.2 would be equal if
// only their leading number were read. Bounds in reverse order are not swapped, so 20 to 10 does
// not hold 15.
INSTANTIATE_TEST_SUITE_P(
    Pairs, SpecifierGradeTest,
    ::testing::Values(GradeCase{"type differs in case", fms("6.142"), "fms", "6.142", 0},
                      GradeCase{"both steppings 0", fms("6.142"), "FMS", "6.142.0", 2},
                      GradeCase{"any configured stepping", fms("6.142"), "FMS", "6.142.10", 1},
                      GradeCase{"exact stepping", fms("6.142.10"), "FMS", "6.142.10", 2},
                      GradeCase{"other stepping", fms("6.142.9"), "FMS", "6.142.10", 0},
                      GradeCase{"system without stepping", fms("6.142.9"), "FMS", "6.142", 1},
                      GradeCase{"other model", fms("6.142"), "FMS", "6.143", 0},
                      GradeCase{"system family above 8 bits", fms("6.142"), "FMS", "262.142", 0},
                      GradeCase{"unreadable system value", fms("6.142"), "FMS", "6", 0},
                      GradeCase{"numbers in two bases", value("CHIP", "16"), "CHIP", "0x10", 2},
                      GradeCase{"leading zero is hexadecimal", value("CHIP", "010"), "CHIP", "16", 2},
                      GradeCase{"leading zero is not decimal", value("CHIP", "010"), "CHIP", "10", 0},
                      GradeCase{"negative value", value("CHIP", "-1"), "CHIP", "-1", 2},
                      GradeCase{"negative value in 32 bits", value("CHIP", "-1"), "CHIP", "0xFFFFFFFF", 2},
                      GradeCase{"other negative value", value("CHIP", "-2"), "CHIP", "4294967295", 0},
                      GradeCase{"value beyond 32 bits is no number", value("CHIP", "4294967312"), "CHIP",
                                "16", 0},
                      GradeCase{"system value with leading zero", range("CHIP", 16, 16), "CHIP", "010", 2},
                      GradeCase{"text against a number", value("CHIP", "ABC"), "CHIP", "0", 0},
                      GradeCase{"same text", value("CHIP", "ABC"), "CHIP", "ABC", 2},
                      GradeCase{"text case matters", value("CHIP", "ABC"), "CHIP", "abc", 0},
                      GradeCase{"version-like texts compare as text", value("CHIP", "1.3"), "CHIP", "1.2", 0},
                      GradeCase{"range low bound", range("CHIP", 10, 20), "CHIP", "10", 2},
                      GradeCase{"range high bound", range("CHIP", 10, 20), "CHIP", "20", 2},
                      GradeCase{"above the range", range("CHIP", 10, 20), "CHIP", "21", 0},
                      GradeCase{"reversed range", range("CHIP", 20, 10), "CHIP", "15", 0},
                      GradeCase{"range beyond 32 bits", range("CHIP", 10, 20), "CHIP", "0x10000000a", 0},
                      GradeCase{"pci", pci(0x1ab, 0x2c), "PCI", "VENDOR=0x1ab,DEVICE=0x2c", 2},
                      GradeCase{"pci with trailing text", pci(0x1ab, 0x2c), "PCI",
                                "VENDOR=0x1AB,DEVICE=0x2C;x", 2},
                      GradeCase{"pci in lower case", pci(0x1ab, 0x2c), "PCI", "vendor=0x1ab,device=0x2c", 0},
                      GradeCase{"other pci device", pci(0x1ab, 0x2c), "PCI", "VENDOR=0x1ab,DEVICE=0x2d", 0},
                      GradeCase{"pmt", pmt(0x1a2b), "PMT", "GUID=0x1A2B", 2},
                      GradeCase{"other pmt", pmt(0x1a2b), "PMT", "GUID=0x1a2c", 0}));

// A range cannot fall back to comparing text as a single value does, so a system value that is no
// number gives grade 0 and also a logged error.
TEST(SpecifierTest, RangeReportsASystemValueThatIsNoNumber) {
    pwr::test::ScopedEnvironment scope;
    EXPECT_EQ(pwr::RangeSpecifier("CHIP", 10, 20).is_match("CHIP", "ten"), 0);
    EXPECT_EQ(scope.errors().text(), "1ERROR: ERROR: range specifier MUST be a number!\n");
}

TEST(SpecifierTest, TextForms) {
    EXPECT_EQ(pwr::FMSSpecifier("6.142").toString(), "FMS=6.142");
    EXPECT_EQ(pwr::FMSSpecifier("6.142.10").toString(), "FMS=6.142.10");
    // Each part may be hexadecimal, and 0x8e is 142. The point at the end is accepted as a missing
    // stepping, whereas "6." is refused below because there the model is missing.
    EXPECT_EQ(pwr::FMSSpecifier("0x6.0x8e.").toString(), "FMS=6.142");
    // PCI numbers are printed in decimal, 0x1ab as 427 and 0x2c as 44, while the PMT number on the
    // next line stays hexadecimal, in lower case.
    EXPECT_EQ(pwr::PCISpecifier(0x1ab, 0x2c).toString(), "PCI=427,44");
    EXPECT_EQ(pwr::PMTSpecifier(0x1A2B).toString(), "PMT=0x1a2b");
    EXPECT_EQ(pwr::ValueSpecifier("CHIP", "ABC").toString(), "CHIP=ABC");
    EXPECT_EQ(pwr::RangeSpecifier("CHIP", 16, 31).toString(), "CHIP=16,31");
}

struct RefusedCase {
    const char* what;
    MakeSpecifier make;
    const char* text;
};

void PrintTo(const RefusedCase& c, std::ostream* os) {
    *os << c.what;
}

class SpecifierRefusedTest : public ::testing::TestWithParam<RefusedCase> {};

// The constructors throw a std::string and not a std::exception, so the handler must name that
// type. Any other type passes it and GoogleTest reports the test as failed.
TEST_P(SpecifierRefusedTest, ThrowsATextNamingTheValue) {
    const RefusedCase& c = GetParam();
    try {
        c.make();
        // Reached only when the constructor accepted the value. Without this line such a case
        // would pass with nothing checked.
        ADD_FAILURE() << "no exception";
    } catch (const std::string& text) {
        EXPECT_EQ(text, c.text);
    }
}

// 262 and 256 do not fit in 8 bits and would become 6 and 0 if they were cut, so they must be
// refused and not shortened. The FMS messages quote the text as configured; the PCI and PMT ones
// are fixed.
INSTANTIATE_TEST_SUITE_P(
    Values, SpecifierRefusedTest,
    ::testing::Values(
        RefusedCase{"family above 8 bits", fms("262.17"), "ERROR: 262.17 is NOT a valid FMS specifier!"},
        RefusedCase{"stepping above 8 bits", fms("6.142.256"),
                    "ERROR: 6.142.256 is NOT a valid FMS specifier!"},
        RefusedCase{"no model", fms("6."), "ERROR: 6. is NOT a valid FMS specifier!"},
        RefusedCase{"no point", fms("6"), "ERROR: 6 is NOT a valid FMS specifier!"},
        RefusedCase{"fourth part", fms("6.142.10.5"), "ERROR: 6.142.10.5 is NOT a valid FMS specifier!"},
        RefusedCase{"negative model", fms("6.-1"), "ERROR: 6.-1 is NOT a valid FMS specifier!"},
        RefusedCase{"letters", fms("six.1"), "ERROR: six.1 is NOT a valid FMS specifier!"},
        RefusedCase{"pci vendor 0", pci(0, 2), "Invalid version and/or device passed to PCI specifier"},
        RefusedCase{"pci device 0", pci(1, 0), "Invalid version and/or device passed to PCI specifier"},
        RefusedCase{"pmt guid 0", pmt(0), "Invalid version and/or device passed to PMT specifier"}));

}  // namespace
