/*
 * Checks how formatters turn a Data value, range or handle into text, by comparing the returned
 * status (0 on success, 1 on failure), the text and, for table rows, the warnings logged. Table
 * rows run through one parameterized test that uses the row's formatter or, when it has none, the
 * value's own default. Separate tests cover a formatter attached to a value, padding and cloning.
 * The handle tests use a data model fixture: they first create processes, threads, fields and
 * entities, then wrap them in Data and print them.
 */
#include "runtime/formatter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string>

#include "data_model_test_support.h"
#include "runtime/data.h"
#include "runtime/data_handle.h"
#include "runtime/process_manager.h"
#include "support/test_support.h"

namespace {

using pwr::Data;
using pwr::DataType;
using pwr::test::invalidated;
using pwr::test::ScopedEnvironment;

// One row of the table. The text and warnings are borrowed pointers, so they must refer to string
// literals or to strings that live as long as the test program, such as the two constants below.
struct FormatCase {
    const char* name;
    Data value;
    std::shared_ptr<const pwr::Formatter> formatter;  // null: the value's default formatter
    int status;
    const char* text;
    const char* warnings;
};

// Builds a formatter for a row. Shared ownership lets copies of the row refer to one formatter,
// and the const type fits a formatter that is only used to print.
template <class F, class... Args>
std::shared_ptr<const pwr::Formatter> make(Args... args) {
    return std::make_shared<const F>(args...);
}

class FormatterTest : public ::testing::TestWithParam<FormatCase> {};

// A precision beyond the 1074 decimals that hold any double exactly prints 1074 of them.
const std::string kOneAndAHalfToTheLastDecimal = "1.5" + std::string(1073, '0');
// Both ends are padded to 1074 decimals: -0.25 already has two, so 1072 zeros follow, and 2.5 has
// one, so 1073 follow. The suffix comes once, after the upper end.
const std::string kRangeToTheLastDecimal =
    "-0.25" + std::string(1072, '0') + " -- 2.5" + std::string(1073, '0') + " W";

// The string starts out filled so that a formatter that appends, or that returns early on failure
// without clearing it, is caught: rows with status 1 still expect their exact text.
TEST_P(FormatterTest, PrintsTheValue) {
    const FormatCase& c = GetParam();
    // Must be in place before the formatting call, as the warnings compared below are read back
    // from its debug logger.
    ScopedEnvironment scope(PW_LOG_LEVEL_WARNING);
    std::string text = "previous cell";
    const int status = c.formatter ? c.formatter->format(text, c.value) : c.value.toFormattedString(text);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(text, c.text);
    // Rows with an empty warnings field thereby also prove that nothing was logged at this
    // verbosity.
    EXPECT_EQ(scope.debug().text(), c.warnings);
}

// The suffix is added before the width is applied: "-42 MB" has 6 characters, so width 8 puts two
// spaces in front. Zero in hex has no 0x prefix, and -1 prints as its 64-bit pattern. Reals
// default to one decimal, so 2.26 gives 2.3. A negative precision acts as 0, and 2.5 then gives 2
// because the tie goes to the even digit. Width never cuts: 8 characters stay 8 at width 6. An
// invalidated value and an unresolved handle fail silently, while a wrong type or NONE also warns.
INSTANTIATE_TEST_SUITE_P(
    Forms, FormatterTest,
    ::testing::Values(
        FormatCase{"IntDefault", Data(int64_t{-42}), nullptr, 0, "-42", ""},
        FormatCase{"IntSuffixThenWidth", Data(int64_t{-42}),
                   make<pwr::IntFormatter>(std::string(" MB"), 8, false), 0, "  -42 MB", ""},
        FormatCase{"IntHex", Data(int64_t{255}), make<pwr::IntFormatter>(0, true), 0, "0xff", ""},
        FormatCase{"IntHexZero", Data(int64_t{0}), make<pwr::IntFormatter>(0, true), 0, "0", ""},
        FormatCase{"IntHexNegative", Data(int64_t{-1}), make<pwr::IntFormatter>(0, true), 0,
                   "0xffffffffffffffff", ""},
        FormatCase{"UIntLargest", Data(UINT64_C(18446744073709551615)), nullptr, 0, "18446744073709551615",
                   ""},
        FormatCase{"RealOneDecimal", Data(2.26), nullptr, 0, "2.3", ""},
        FormatCase{"RealNoDecimals", Data(3.0), make<pwr::RealFormatter>(0, 0), 0, "3", ""},
        FormatCase{"RealSuffix", Data(1.5), make<pwr::RealFormatter>(std::string("%"), 0, 2), 0, "1.50%", ""},
        FormatCase{"RealPrecisionBeyondADouble", Data(1.5), make<pwr::RealFormatter>(0, INT_MAX), 0,
                   kOneAndAHalfToTheLastDecimal.c_str(), ""},
        FormatCase{"RealRangePrecisionBeyondADouble", Data(-0.25, 2.5),
                   make<pwr::RealFormatter>(std::string(" W"), 0, INT_MAX - 1), 0, kRangeToTheLastDecimal.c_str(),
                   ""},
        FormatCase{"RealNegativePrecision", Data(2.5), make<pwr::RealFormatter>(0, -3), 0, "2", ""},
        FormatCase{"UIntRangeSuffixOnce", Data(uint64_t{1}, uint64_t{5}),
                   make<pwr::UIntFormatter>(std::string(" ms"), 0, false), 0, "1 -- 5 ms", ""},
        FormatCase{"UIntRangeDefault", Data(uint64_t{1}, uint64_t{5}), nullptr, 0, "1 -- 5", ""},
        FormatCase{"IntRangeHex", Data(int64_t{16}, int64_t{255}), make<pwr::IntFormatter>(0, true), 0,
                   "0x10 -- 0xff", ""},
        FormatCase{"RealRangeDefault", Data(0.5, 1.24), nullptr, 0, "0.5 -- 1.2", ""},
        FormatCase{"StringWidened", Data(std::string("abc")), make<pwr::StringFormatter>(6), 0, "   abc", ""},
        FormatCase{"StringNotCut", Data(std::string("abcdefgh")), make<pwr::StringFormatter>(6), 0,
                   "abcdefgh", ""},
        FormatCase{"WrongTypeIsEmpty", Data(uint64_t{3}), make<pwr::IntFormatter>(), 1, "",
                   "WARNING: Attempt to retrieve a signed value from a non-signed type\n"},
        FormatCase{"InvalidatedIsEmptyAndSilent", invalidated(Data(int64_t{3})), nullptr, 1, "", ""},
        FormatCase{"NoneIsInvalid", Data(), nullptr, 1, "INVALID",
                   "WARNING: Cannot use data object with type pwr::DataType::NONE\n"
                   "WARNING: Data of type pwr::DataType::NONE can't be formatted\n"},
        FormatCase{"UnresolvedHandleIsEmpty", Data(DataType::HANDLE), nullptr, 1, "", ""}),
    [](const ::testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.name); });

// The type default would print one decimal and no unit. With three decimals and the suffix the
// text is "0.125 W", 7 characters, so width 8 adds one space.
TEST(FormatterTest, CustomFormatterOfAValueWinsOverItsTypeDefault) {
    Data value(0.125);
    value.setCustomFormatter(pwr::RealFormatter(std::string(" W"), 8, 3));
    std::string text;
    EXPECT_EQ(value.toFormattedString(text), 0);
    EXPECT_EQ(text, " 0.125 W");
}

// The width is a minimum for the whole string. Once the text is 4 characters long, the widths 0,
// -3 and 2 are all below its length and must leave it alone.
TEST(FormatterTest, WidenPadsOnTheLeftOnly) {
    std::string text = "ab";
    EXPECT_EQ(pwr::Formatter::widen(text, 4), 0);
    EXPECT_EQ(text, "  ab");
    pwr::Formatter::widen(text, 0);
    pwr::Formatter::widen(text, -3);
    pwr::Formatter::widen(text, 2);
    EXPECT_EQ(text, "  ab");
}

// The expected text depends on each constructor argument: precision 3 gives 1.000, the suffix
// brings it to 8 characters, and width 9 adds one space. A clone that lost one of them would print
// something else.
TEST(FormatterTest, ClonesKeepEveryField) {
    const pwr::RealFormatter original(std::string(" mW"), 9, 3);
    // Held through the base class, so the format call below shows that the clone kept its real
    // type as well as its fields.
    std::unique_ptr<pwr::Formatter> clone(original.clone());
    std::string text;
    clone->format(text, Data(1.0));
    EXPECT_EQ(text, " 1.000 mW");
}

using HandleFormatterTest = pwr::test::DataModelTest;

// Processes and threads print their id, a name-value pair prints its number and last argument ("3
// - Level", not "three"), and a field prints its first description string rather than the second.
TEST_F(HandleFormatterTest, HandlesPrintByTheirKind) {
    // The process and thread have to exist before the table below looks them up by id, since its
    // entries are dereferenced without a null check.
    pwr::ProcessManager::create(pwr::ProcessDescription(1234, 10, 4, "C:\\Windows\\explorer.exe"));
    pwr::ProcessManager::create(pwr::ThreadDescription(77, 10, 1234, "worker"));
    const pwr::EntityHandle* cpu = pwr::EntityHandle::create("CPU", nullptr);
    struct Case {
        const pwr::DataHandle* handle;
        const char* text;
    } cases[] = {
        {pwr::Process::get(1234), "1234"},
        {pwr::Thread::get(77), "77"},
        {pwr::NameValuePair::create(3, "three", "Level"), "3 - Level"},
        {pwr::Field::create(pwr::Description("Residency", "Res")), "Residency"},
        {cpu, "CPU"},
    };
    const pwr::HandleFormatter widened(6);
    for (const Case& c : cases) {
        std::string text;
        EXPECT_EQ(Data(*c.handle).toFormattedString(text), 0);
        EXPECT_EQ(text, c.text);
        // The string still holds the default text from above, so this also shows that format
        // replaces its target instead of appending to it.
        EXPECT_EQ(widened.format(text, Data(*c.handle)), 0);
        // "CPU" grows from 3 to 6 characters, while "3 - Level" already has 9 and keeps them.
        EXPECT_EQ(text.size(), std::max<std::size_t>(6, std::string(c.text).size()));
    }
}

// The value is made while its field can still be found. Resetting the ids afterwards leaves it
// with a handle that no longer resolves, which must give status 1 and clear the old text.
TEST_F(HandleFormatterTest, AHandleThatCannotBeResolvedLeavesNoEarlierText) {
    const pwr::Field* field = pwr::Field::create(pwr::Description("Gone", ""));
    const Data value(*field);
    pwr::UniqueId::destroy();
    pwr::UniqueId::initialize();
    std::string text = "previous cell";
    ScopedEnvironment scope(PW_LOG_LEVEL_WARNING);
    EXPECT_EQ(value.toFormattedString(text), 1);
    EXPECT_EQ(text, "");
}

}  // namespace
