/*
 * Checks the Data value type: how a value takes and keeps its type, which reads and writes it
 * refuses, how copies, comparisons and arithmetic behave, and how numbers widen to real. A Data
 * carries a type and two separate states, set and valid, and a refused write leaves it set but not
 * valid. Most tests run a table of cases and compare the returned status, where 0 is success and 1
 * is refusal, with the resulting value. Where a refusal is logged, the exact text is read from a
 * ScopedEnvironment that has to exist before the call.
 */
#include "runtime/data.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "data_model_test_support.h"
#include "runtime/data_handle.h"
#include "runtime/formatter.h"
#include "support/test_support.h"

namespace {

using pwr::Data;
using pwr::DataType;
using pwr::test::invalidated;
using pwr::test::ScopedEnvironment;

// The first scalar fixes the type for good: after an INT, a real is refused and not converted. The
// warning gives the type numbers, the value's own first and then the offered one, here INT (1) and
// REAL (3).
TEST(DataTest, ANoneValueAdoptsTheTypeOfItsFirstScalarAndRefusesOthers) {
    ScopedEnvironment scope(PW_LOG_LEVEL_WARNING);
    Data value;
    EXPECT_EQ(value.setValue(int64_t{5}), 0);
    EXPECT_EQ(value.getType(), DataType::INT);
    EXPECT_EQ(value.setValue(5.0), 1);
    EXPECT_EQ(scope.debug().text(),
              "WARNING: Invalid attempt to initialize data of the wrong type (1 != 3)\n");
    // The two states part here: the value still counts as set, but the refused write has made it
    // invalid, so the 5 stored before can no longer be read.
    EXPECT_TRUE(value.isSet());
    EXPECT_FALSE(value.isValid());
    int64_t out = -1;
    EXPECT_EQ(value.toInt(out), 1);  // the refused value no longer counts
    // A failed read leaves the caller's variable as it was.
    EXPECT_EQ(out, -1);
}

TEST(DataTest, RangesAndHandlesAreNeverAdopted) {
    ScopedEnvironment scope(PW_LOG_LEVEL_WARNING);
    Data value;
    // Only scalars give their type to a NONE value. The range is refused, the type stays NONE (0
    // in the warning), and the value is nevertheless marked as set.
    EXPECT_EQ(value.setValue(Data::RealRange{1.0, 2.0}), 1);
    EXPECT_EQ(value.getType(), DataType::NONE);
    EXPECT_TRUE(value.isSet());
    EXPECT_FALSE(value.isValid());
    EXPECT_EQ(scope.debug().text(),
              "WARNING: Invalid attempt to initialize data of the wrong type (0 != 6)\n");
}

TEST(DataTest, AnUnhandledTypeNumberIsKeptButTakesNoValue) {
    ScopedEnvironment scope(PW_LOG_LEVEL_WARNING);
    // 9 is no type that Data handles. The constructor warns but keeps the number, and later writes
    // are refused whatever they offer, so the value does not adopt a type as a NONE value would.
    Data value(static_cast<DataType>(9));
    EXPECT_EQ(scope.debug().text(), "WARNING: Unhandled type 9\n");
    EXPECT_EQ(static_cast<int>(value.getType()), 9);
    EXPECT_FALSE(value.isNumeric());
    EXPECT_EQ(value.setValue(int64_t{1}), 1);
    EXPECT_EQ(value.setValue(std::string("x")), 1);
}

struct ReadCase {
    const char* name;
    Data value;
    // A plain function pointer lets one table hold readers whose output types differ.
    int (*read)(const Data&);
    int status;
    const char* warning;  // empty: none
};

// This and the next five functions bring the typed readers to one signature. They drop the value
// read and pass on only the status, which is what the table compares.
int readInt(const Data& d) {
    int64_t out = 0;
    return d.toInt(out);
}
int readUInt(const Data& d) {
    uint64_t out = 0;
    return d.toUInt(out);
}
int readReal(const Data& d) {
    double out = 0;
    return d.toReal(out);
}
int readString(const Data& d) {
    std::string out;
    return d.toString(out);
}
int readIntRange(const Data& d) {
    Data::IntRange out;
    return d.toIntRange(out);
}
int readHandle(const Data& d) {
    const pwr::DataHandle* out = nullptr;
    return d.toHandle(out);
}

TEST(DataTest, ReadersNeedTheExactTypeAndAValue) {
    // Two kinds of failure are told apart. A wrong type is refused with a warning, even where the
    // number would fit, such as the unsigned 3 read as signed. The right type without a valid
    // value also returns 1, but logs nothing.
    const ReadCase cases[] = {
        {"int", Data(int64_t{-3}), readInt, 0, ""},
        {"invalidated int", invalidated(Data(int64_t{-3})), readInt, 1, ""},
        {"unset int", Data(DataType::INT), readInt, 1, ""},
        {"uint as int", Data(uint64_t{3}), readInt, 1,
         "WARNING: Attempt to retrieve a signed value from a non-signed type\n"},
        {"int as uint", Data(int64_t{3}), readUInt, 1,
         "WARNING: Attempt to retrieve an unsigned value from a non-unsigned type\n"},
        {"int as real", Data(int64_t{3}), readReal, 1,
         "WARNING: Attempt to retrieve a real value from a non-real type\n"},
        {"real as string", Data(1.0), readString, 1,
         "WARNING: Attempt to retrieve a string from a non-string type\n"},
        {"uint range as int range", Data(uint64_t{1}, uint64_t{2}), readIntRange, 1,
         "WARNING: Attempt to retrieve a non int range value from a int range type\n"},
        {"string as handle", Data(std::string("x")), readHandle, 1,
         "WARNING: Attempt to retrieve handle value from a non-unsigned type\n"},
        {"string", Data(std::string("x")), readString, 0, ""},
    };
    for (const ReadCase& c : cases) {
        // A new environment for each case keeps the log to that case's warning, so the whole text
        // can be compared and an empty string means that nothing was logged.
        ScopedEnvironment scope(PW_LOG_LEVEL_WARNING);
        EXPECT_EQ(c.read(c.value), c.status) << c.name;
        EXPECT_EQ(scope.debug().text(), c.warning) << c.name;
    }
}

TEST(DataTest, CopiesOwnTheirFormatter) {
    Data source(1.234);
    source.setCustomFormatter(pwr::RealFormatter(0, 2));
    // One copy is made by construction and one by assignment, because each path has to duplicate
    // the formatter. If either shared it with the source, its text would depend on an object
    // released when the source is overwritten below.
    Data copy(source);
    Data assigned;
    assigned = source;
    source = Data(5.0);  // releases the source's formatter
    std::string text;
    EXPECT_EQ(copy.toFormattedString(text), 0);
    EXPECT_EQ(text, "1.23");
    EXPECT_EQ(assigned.toFormattedString(text), 0);
    EXPECT_EQ(text, "1.23");
    // Data(5.0) has no custom formatter, and assignment takes over that absence too instead of
    // keeping the old formatter.
    EXPECT_EQ(source.getCustomFormatter(), nullptr);
}

// Assignment makes the target the source's equal, whatever each held before: a text, a
// number, a custom formatter or none.
TEST(DataTest, AssignmentReplacesTextNumberAndFormatter) {
    const auto formatted = [](double value) {
        Data data(value);
        data.setCustomFormatter(pwr::RealFormatter(0, 1));
        return data;
    };
    // Each of the six values is assigned over each of the six, 36 pairs, so that every change
    // between text, number, formatter and NONE occurs in both directions.
    const std::vector<Data> values = {Data(std::string("busy")), Data(std::string()), Data(uint64_t{7}),
                                      Data(2.5), formatted(3.25), Data()};
    for (std::size_t t = 0; t < values.size(); ++t) {
        for (std::size_t s = 0; s < values.size(); ++s) {
            SCOPED_TRACE(testing::Message() << "target " << t << ", source " << s);
            // The target is a copy, so the table stays unchanged for the pairs that follow.
            Data target(values[t]);
            target = values[s];
            EXPECT_TRUE(target == values[s]);
            EXPECT_EQ(target.getType(), values[s].getType());
            std::string text;
            std::string expected;
            // The status is compared as well as the text, so types that toString refuses must be
            // refused alike on both sides.
            EXPECT_EQ(target.toString(text), values[s].toString(expected));
            EXPECT_EQ(text, expected);
            // Only the presence of a formatter is compared, since the two values do not share one
            // object and the pointers would differ.
            EXPECT_EQ(target.getCustomFormatter() != nullptr, values[s].getCustomFormatter() != nullptr);
        }
    }
}

TEST(DataTest, SetValueOfAnotherValueCopiesOnlyTheSameType) {
    ScopedEnvironment scope(PW_LOG_LEVEL_WARNING);
    // Unlike assignment, setValue with another Data keeps the cell's own type. A UINT cell takes
    // the unsigned 7 but refuses the real 7.0, although the number is the same, and is invalid
    // afterwards.
    Data cell(DataType::UINT);
    EXPECT_EQ(cell.setValue(Data(uint64_t{7})), 0);
    uint64_t out = 0;
    EXPECT_EQ(cell.toUInt(out), 0);
    EXPECT_EQ(out, 7u);
    EXPECT_EQ(cell.setValue(Data(7.0)), 1);
    EXPECT_FALSE(cell.isValid());
    EXPECT_EQ(scope.debug().text(),
              "WARNING: Invalid attempt to initialize data of the wrong type (2 != 3)\n");
}

// ---------------------------------------------------------------------------------------
// Comparison

struct CompareCase {
    const char* name;
    Data a;
    Data b;
    // These two flags determine the results of all six operators; both false means that a is
    // greater than b.
    bool equal;
    bool less;
};

TEST(DataTest, ComparisonsFollowTypeThenStateThenValue) {
    // The type decides first, so the int 100 comes before the real -1.0. Within a type, unset
    // comes before invalidated and invalidated before valid, and the number left in an invalidated
    // value is ignored: 9 and 1 are equal there. Strings compare as unsigned bytes: 0xC3 is 195
    // and sorts after "z", which is 122, whereas signed characters would put it first.
    const CompareCase cases[] = {
        {"unset int before set int", Data(DataType::INT), Data(int64_t{-100}), false, true},
        {"two unset ints are equal", Data(DataType::INT), Data(DataType::INT), true, false},
        {"invalidated before valid", invalidated(Data(int64_t{9})), Data(int64_t{1}), false, true},
        {"two invalidated are equal", invalidated(Data(int64_t{9})), invalidated(Data(int64_t{1})), true,
         false},
        {"invalidated after unset", invalidated(Data(int64_t{9})), Data(DataType::INT), false, false},
        {"any int before any real", Data(int64_t{100}), Data(-1.0), false, true},
        {"signed order", Data(int64_t{-2}), Data(int64_t{1}), false, true},
        {"unsigned order", Data(uint64_t{1}), Data(std::numeric_limits<uint64_t>::max()), false, true},
        {"reals", Data(2.5), Data(2.5), true, false},
        {"ranges by low bound first", Data(int64_t{1}, int64_t{9}), Data(int64_t{2}, int64_t{3}), false,
         true},
        {"ranges then by high bound", Data(int64_t{1}, int64_t{8}), Data(int64_t{1}, int64_t{9}), false,
         true},
        {"unsigned ranges by high bound", Data(uint64_t{1}, uint64_t{9}), Data(uint64_t{1}, uint64_t{8}),
         false, false},
        {"real ranges", Data(0.5, 1.0), Data(0.5, 1.5), false, true},
        {"a proper prefix first", Data(std::string("ab")), Data(std::string("abc")), false, true},
        {"byte-wise order", Data(std::string("\xc3\xa9")), Data(std::string("z")), false, false},
    };
    for (const CompareCase& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << c.name;
        EXPECT_EQ(c.a != c.b, !c.equal) << c.name;
        EXPECT_EQ(c.a < c.b, c.less) << c.name;
        EXPECT_EQ(c.a >= c.b, !c.less) << c.name;
        EXPECT_EQ(c.a > c.b, !c.less && !c.equal) << c.name;
        EXPECT_EQ(c.a <= c.b, c.less || c.equal) << c.name;
    }
}

TEST(DataTest, OrderIsAStrictWeakOrderingOverEveryKindOfValue) {
    const std::vector<Data> values = {
        Data(),
        Data(DataType::INT),
        invalidated(Data(int64_t{0})),
        Data(int64_t{-1}),
        Data(int64_t{0}),
        Data(uint64_t{0}),
        Data(uint64_t{5}),
        invalidated(Data(1.0)),
        Data(0.0),
        Data(int64_t{1}, int64_t{8}),
        Data(int64_t{1}, int64_t{9}),
        Data(uint64_t{1}, uint64_t{9}),
        Data(uint64_t{1}, uint64_t{8}),
        Data(DataType::REAL_RANGE),
        Data(std::string("")),
        Data(std::string("a")),
    };
    // The loops also pair each value with itself, where the first check demands that a < a is
    // false.
    for (const Data& a : values) {
        for (const Data& b : values) {
            EXPECT_FALSE(a < b && b < a);
            EXPECT_EQ(a == b, b == a);
            // Equality must coincide with neither value being less. The ranges 1 to 9 and 1 to 8
            // would break this if the order looked only at the low bound while equality looked at
            // both.
            EXPECT_EQ(a == b, !(a < b) && !(b < a));
        }
    }
}

TEST(DataTest, RangesDifferingInTheHighBoundAreTwoMapKeys) {
    std::map<Data, int> byRange;
    byRange[Data(uint64_t{1}, uint64_t{9})] = 1;
    byRange[Data(uint64_t{1}, uint64_t{8})] = 2;
    // Reaches the entry made first, so 1 + 10 = 11. With the high bound left out of the order, all
    // three lines would hit a single key.
    byRange[Data(uint64_t{1}, uint64_t{9})] += 10;
    ASSERT_EQ(byRange.size(), 2u);
    EXPECT_EQ(byRange.begin()->second, 2);
    EXPECT_EQ(byRange.rbegin()->second, 11);
}

using DataHandleValueTest = pwr::test::DataModelTest;

TEST_F(DataHandleValueTest, HandlesCompareByTheirUniqueIds) {
    const pwr::Field* first = pwr::Field::create(pwr::Description("A", ""));
    const pwr::Field* second = pwr::Field::create(pwr::Description("B", ""));
    // The field created first has the lower id and sorts first.
    EXPECT_TRUE(Data(*first) < Data(*second));
    // A copy of a field keeps its id, so it compares equal although it is another object. The
    // temporary field lives until the end of this statement, long enough for the comparison.
    EXPECT_TRUE(Data(*first) == Data(pwr::Field(*first)));
    const pwr::DataHandle* out = nullptr;
    EXPECT_EQ(Data(*second).toHandle(out), 0);
    // The same address comes back: the value refers to the handle it was given and does not hold a
    // copy of it.
    EXPECT_EQ(out, second);
}

// ---------------------------------------------------------------------------------------
// Arithmetic

struct ArithmeticCase {
    const char* name;
    Data accumulator;
    Data input;
    int status;
    Data expected;
    const char* warning;
};

TEST(DataTest, AccumulateAddsTheInputsEachTypeAccepts) {
    // An accumulator that is unset or invalidated starts again from zero, so an invalidated 3 plus
    // 2 gives 2. A scalar is added to both bounds of a range, (1, 2) + 10 = (11, 12), while a
    // range added to a real contributes both bounds, 1.0 + 1.5 + 2.5 = 5.0. Integer overflow
    // wraps: the largest int64 plus 1 is the smallest. Real accumulators accept integers, but
    // integer ones refuse the other kinds.
    const ArithmeticCase cases[] = {
        {"int into unset int", Data(DataType::INT), Data(int64_t{4}), 0, Data(int64_t{4}), ""},
        {"int wraps", Data(std::numeric_limits<int64_t>::max()), Data(int64_t{1}), 0,
         Data(std::numeric_limits<int64_t>::min()), ""},
        {"uint refused by int", Data(int64_t{1}), Data(uint64_t{1}), 1, Data(int64_t{1}),
         "WARNING: Accumulator must have INT type as input\n"},
        {"unset input counts as zero", Data(uint64_t{3}), Data(DataType::UINT), 0, Data(uint64_t{3}), ""},
        {"invalidated accumulator restarts", invalidated(Data(uint64_t{3})), Data(uint64_t{2}), 0,
         Data(uint64_t{2}), ""},
        {"real range into real adds both bounds", Data(1.0), Data(1.5, 2.5), 0, Data(5.0), ""},
        {"uint into real", Data(0.5), Data(uint64_t{2}), 0, Data(2.5), ""},
        {"int range refused by real", Data(0.5), Data(int64_t{1}, int64_t{2}), 1, Data(0.5),
         "WARNING: Accumulator must have REAL, INT, UINT or REAL_RANGE type as input\n"},
        {"int onto both bounds", Data(int64_t{1}, int64_t{2}), Data(int64_t{10}), 0,
         Data(int64_t{11}, int64_t{12}), ""},
        {"uint range bound by bound", Data(uint64_t{1}, uint64_t{2}), Data(uint64_t{10}, uint64_t{20}), 0,
         Data(uint64_t{11}, uint64_t{22}), ""},
        {"real refused by uint range", Data(uint64_t{1}, uint64_t{2}), Data(1.0), 1,
         Data(uint64_t{1}, uint64_t{2}), "WARNING: UIntRange accumulate expects UINT type\n"},
        {"uint range into real range", Data(0.5, 1.0), Data(uint64_t{1}, uint64_t{2}), 0, Data(1.5, 3.0), ""},
        {"strings do not accumulate", Data(std::string("a")), Data(std::string("b")), 1,
         Data(std::string("a")), "WARNING: Attempt to accumulate on unsupported type\n"},
    };
    for (const ArithmeticCase& c : cases) {
        ScopedEnvironment scope(PW_LOG_LEVEL_WARNING);
        Data accumulator = c.accumulator;
        EXPECT_EQ(accumulator.addValue(c.input), c.status) << c.name;
        // The expected value is compared for accepted inputs only; refusals are checked by status
        // and warning.
        if (c.status == 0) {
            EXPECT_EQ(accumulator, c.expected) << c.name;
        }
        EXPECT_EQ(scope.debug().text(), c.warning) << c.name;
    }
}

struct MultiplyCase {
    const char* name;
    Data value;
    double factor;
    int status;
    Data expected;
};

TEST(DataTest, MultiplyRoundsIntegersHalfAwayFromZero) {
    // Products that end in .5 show the rounding. 3 * 0.5 = 1.5 becomes 2 where truncation would
    // give 1, and -1.5 becomes -2 where rounding half up would give -1. The bound -5 * 0.5 = -2.5
    // becomes -3, which also rules out rounding half to even. Reals keep the exact product, and a
    // refused type keeps its value.
    const MultiplyCase cases[] = {
        {"int 3 by 0.5", Data(int64_t{3}), 0.5, 0, Data(int64_t{2})},
        {"int -3 by 0.5", Data(int64_t{-3}), 0.5, 0, Data(int64_t{-2})},
        {"uint 5 by 0.3", Data(uint64_t{5}), 0.3, 0, Data(uint64_t{2})},
        {"real keeps the product", Data(3.0), 0.5, 0, Data(1.5)},
        {"int range bounds", Data(int64_t{3}, int64_t{-5}), 0.5, 0, Data(int64_t{2}, int64_t{-3})},
        {"real range bounds", Data(1.0, 3.0), 0.25, 0, Data(0.25, 0.75)},
        {"handles refuse", Data(DataType::HANDLE), 2.0, 1, Data(DataType::HANDLE)},
    };
    for (const MultiplyCase& c : cases) {
        Data value = c.value;
        EXPECT_EQ(value.multiplyValue(c.factor), c.status) << c.name;
        EXPECT_EQ(value, c.expected) << c.name;
    }
}

struct ExtremeCase {
    const char* name;
    Data value;
    // A pointer to the member function, so that each row can choose which of the three
    // initializers to run.
    int (Data::*init)();
    int status;
    Data expected;
};

TEST(DataTest, ExtremesPrepareMinimumAndMaximumSearches) {
    // A minimum search starts at the type's largest value, so that no candidate is above the
    // start; a maximum search starts at the lowest. For reals that is -max(), because
    // numeric_limits<double>::min() is the smallest positive normal number. Ranges refuse both
    // searches but can be zeroed, bound by bound, and a refusal leaves the value as it was.
    const ExtremeCase cases[] = {
        {"int min search", Data(DataType::INT), &Data::initMin, 0, Data(std::numeric_limits<int64_t>::max())},
        {"int max search", Data(DataType::INT), &Data::initMax, 0, Data(std::numeric_limits<int64_t>::min())},
        {"uint max search", Data(DataType::UINT), &Data::initMax, 0, Data(uint64_t{0})},
        {"uint min search", Data(DataType::UINT), &Data::initMin, 0,
         Data(std::numeric_limits<uint64_t>::max())},
        {"real max search", Data(DataType::REAL), &Data::initMax, 0,
         Data(-std::numeric_limits<double>::max())},
        {"real zero", Data(7.0), &Data::initZero, 0, Data(0.0)},
        {"range min search refused", Data(int64_t{1}, int64_t{2}), &Data::initMin, 1,
         Data(int64_t{1}, int64_t{2})},
        {"range zero", Data(uint64_t{1}, uint64_t{2}), &Data::initZero, 0, Data(uint64_t{0}, uint64_t{0})},
        {"string zero refused", Data(std::string("a")), &Data::initZero, 1, Data(std::string("a"))},
    };
    for (const ExtremeCase& c : cases) {
        Data value = c.value;
        // The outer parentheses are required, because a call binds more tightly than .* does.
        EXPECT_EQ((value.*c.init)(), c.status) << c.name;
        EXPECT_EQ(value, c.expected) << c.name;
    }
}

struct ConvertCase {
    const char* name;
    Data input;
    Data expected;
    const char* warning;
};

TEST(DataTest, ConvertToRealWidensNumbersAndKeepsEverythingElse) {
    // Unset numbers become 0, and a string comes back as a copy with a warning. The largest uint64
    // has no exact double; its conversion and the literal both round to 2^64, so the two compare
    // equal.
    const ConvertCase cases[] = {
        {"int", Data(int64_t{-4}), Data(-4.0), ""},
        {"unset int is zero", Data(DataType::INT), Data(0.0), ""},
        {"largest uint", Data(std::numeric_limits<uint64_t>::max()), Data(18446744073709551615.0), ""},
        {"int range", Data(int64_t{-1}, int64_t{2}), Data(-1.0, 2.0), ""},
        {"unset uint range", Data(DataType::UINT_RANGE), Data(0.0, 0.0), ""},
        {"real", Data(2.5), Data(2.5), ""},
        {"string", Data(std::string("abc")), Data(std::string("abc")),
         "WARNING: Cannot convert data object to real type\n"},
    };
    for (const ConvertCase& c : cases) {
        ScopedEnvironment scope(PW_LOG_LEVEL_WARNING);
        const Data converted = Data::convertToReal(&c.input);
        EXPECT_EQ(converted, c.expected) << c.name;
        // The result is set and valid in each case, even where the input was unset.
        EXPECT_TRUE(converted.isSet() && converted.isValid()) << c.name;
        EXPECT_EQ(scope.debug().text(), c.warning) << c.name;
    }
}

TEST(DataTest, ConvertToRealCopiesTheFormatterOfARealOnly) {
    Data integer(int64_t{3});
    // An integer formatter is not carried over to the real result, whereas the formatter of a
    // value that is already real is copied and still prints two decimals.
    integer.setCustomFormatter(pwr::IntFormatter(" ms", 0, false));
    EXPECT_EQ(Data::convertToReal(&integer).getCustomFormatter(), nullptr);
    Data real(3.25);
    real.setCustomFormatter(pwr::RealFormatter(0, 2));
    std::string text;
    Data::convertToReal(&real).toFormattedString(text);
    EXPECT_EQ(text, "3.25");
}

}  // namespace
