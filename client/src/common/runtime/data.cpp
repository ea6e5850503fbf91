/*
 * Implements a value whose type is chosen at run time: an integer, a real, a range, a handle id or
 * a string, with flags for set and valid beside it. Typed setters check the type before storing,
 * and typed readers check type and flags before handing anything out, so a mismatch ends in a
 * warning and a nonzero return. Arithmetic, limits and comparisons go through a helper picked by
 * type number; the numeric helpers read their operands with the Data readers and store results
 * with setValue. A Data owns a clone of its custom formatter but only points at its helper.
 */
#include "runtime/data.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>

#include "runtime/data_handle.h"
#include "runtime/data_helper.h"
#include "runtime/logging.h"

namespace pwr {

namespace {

// Data objects point at these shared helpers and never delete them. They are defined ahead of
// kHelpers, which takes their addresses by type number, so a new type needs an entry at its own
// position there and a wider bound in readAsRealRange.
const VoidHelper kVoidHelper{};
const IntHelper kIntHelper{};
const UIntHelper kUIntHelper{};
const RealHelper kRealHelper{};
const IntRangeHelper kIntRangeHelper{};
const UIntRangeHelper kUIntRangeHelper{};
const RealRangeHelper kRealRangeHelper{};
const HandleHelper kHandleHelper{};
const StringHelper kStringHelper{};

// Indexed by DataType number.
const DataHelper* const kHelpers[] = {&kVoidHelper,      &kIntHelper,      &kUIntHelper,
                                      &kRealHelper,      &kIntRangeHelper, &kUIntRangeHelper,
                                      &kRealRangeHelper, &kHandleHelper,   &kStringHelper};

// Both flags count: acceptExact_i marks the object set even when it refuses the type, which leaves
// it set but not valid.
bool holdsValue(const Data& data) {
    return data.isSet() && data.isValid();
}

// The stored number of a value of the reader's type, or zero when it holds none.
int64_t intOrZero(const Data& data) {
    // The starting zero is the answer when the read fails, since toIntOther_i writes its output
    // only on success; that is why the return code is not looked at here or in the readers below.
    int64_t value = 0;
    data.toInt(value);
    return value;
}
uint64_t uintOrZero(const Data& data) {
    uint64_t value = 0;
    data.toUInt(value);
    return value;
}
double realOrZero(const Data& data) {
    double value = 0.0;
    data.toReal(value);
    return value;
}
Data::IntRange intRangeOrZero(const Data& data) {
    Data::IntRange value{0, 0};
    data.toIntRange(value);
    return value;
}
Data::UIntRange uintRangeOrZero(const Data& data) {
    Data::UIntRange value{0, 0};
    data.toUIntRange(value);
    return value;
}
Data::RealRange realRangeOrZero(const Data& data) {
    Data::RealRange value{0.0, 0.0};
    data.toRealRange(value);
    return value;
}

// Sums that wrap on overflow.
int64_t wrappingAdd(int64_t a, int64_t b) {
    // Signed overflow is undefined in C++, so the sum is formed unsigned: the largest int64_t plus
    // 1 comes back as the smallest.
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// Rounds half away from zero and saturates at the limits of the integer type.
int64_t roundToInt64(double value) {
    // std::round takes 2.5 to 3 and -2.5 to -3, whatever the current rounding mode.
    const double rounded = std::round(value);
    // NaN compares false with both limits below and would reach the cast, so it is caught first.
    if (std::isnan(rounded)) {
        return 0;
    }
    if (rounded <= -9223372036854775808.0) {
        return std::numeric_limits<int64_t>::min();
    }
    // 2^63 is exact as a double but one more than int64_t can hold, so equality saturates too;
    // casting a double outside the range would be undefined.
    if (rounded >= 9223372036854775808.0) {
        return std::numeric_limits<int64_t>::max();
    }
    return static_cast<int64_t>(rounded);
}

uint64_t roundToUInt64(double value) {
    const double rounded = std::round(value);
    // Negative results clamp to zero: a UINT of 5 times -2.0 gives -10.0 and is stored as 0.
    if (std::isnan(rounded) || rounded <= 0.0) {
        return 0;
    }
    // The literal is 2^64, one past the largest uint64_t, hence the test with equality.
    if (rounded >= 18446744073709551616.0) {
        return std::numeric_limits<uint64_t>::max();
    }
    return static_cast<uint64_t>(rounded);
}

// A numeric input as a pair of reals: a scalar on both bounds, a range bound by bound.
// Returns false for a type outside `accepted` (a bit per DataType number).
bool readAsRealRange(const Data& input, unsigned accepted, Data::RealRange& out) {
    const DataType type = input.getType();
    // The bound is tested first because shifting 1u by 32 or more is undefined. With only REAL
    // accepted (number 3, mask 8), an INT (number 1, bit 2) masks to 0 and is refused with `out`
    // untouched.
    if (static_cast<unsigned>(type) > 8 || (accepted & (1u << static_cast<unsigned>(type))) == 0) {
        return false;
    }
    // An accepted input that holds no value still returns true, with zeros, so accumulating it
    // adds nothing. Integers beyond 2^53 are rounded to the nearest double.
    switch (type) {
        case DataType::INT:
            out.first = out.second = static_cast<double>(intOrZero(input));
            return true;
        case DataType::UINT:
            out.first = out.second = static_cast<double>(uintOrZero(input));
            return true;
        case DataType::REAL:
            out.first = out.second = realOrZero(input);
            return true;
        case DataType::INT_RANGE: {
            const Data::IntRange range = intRangeOrZero(input);
            out = {static_cast<double>(range.first), static_cast<double>(range.second)};
            return true;
        }
        case DataType::UINT_RANGE: {
            const Data::UIntRange range = uintRangeOrZero(input);
            out = {static_cast<double>(range.first), static_cast<double>(range.second)};
            return true;
        }
        case DataType::REAL_RANGE:
            out = realRangeOrZero(input);
            return true;
        // NONE, HANDLE and STRING have no numeric reading, so they are refused even if their bit
        // is in the mask.
        default:
            return false;
    }
}

// Turns a type number into its mask bit for readAsRealRange: REAL, number 3, gives 8.
constexpr unsigned bit(DataType type) {
    return 1u << static_cast<unsigned>(type);
}

// 0 no value, 1 set but invalidated, 2 holding a value.
int rank(const Data& data) {
    return !data.isSet() ? 0 : (!data.isValid() ? 1 : 2);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Data

Data::Data() : m_value{}, m_helper(&kVoidHelper), m_type(DataType::NONE) {}

// Members get a complete NONE state first, then init_i switches to the requested type; the object
// has a type but no value yet.
Data::Data(DataType type) : m_value{}, m_helper(&kVoidHelper), m_type(DataType::NONE) {
    init_i(type);
}

// The delegated constructor fixes the type first, so the type check inside setValue passes. The
// value constructors below work the same way.
Data::Data(int64_t value) : Data(DataType::INT) {
    setValue(value);
}
Data::Data(uint64_t value) : Data(DataType::UINT) {
    setValue(value);
}
Data::Data(double value) : Data(DataType::REAL) {
    setValue(value);
}
Data::Data(const std::string& value) : Data(DataType::STRING) {
    setValue(value);
}
Data::Data(const DataHandle& handle) : Data(DataType::HANDLE) {
    setValue(handle);
}
Data::Data(int64_t low, int64_t high) : Data(DataType::INT_RANGE) {
    setValue(IntRange{low, high});
}
Data::Data(uint64_t low, uint64_t high) : Data(DataType::UINT_RANGE) {
    setValue(UIntRange{low, high});
}
Data::Data(double low, double high) : Data(DataType::REAL_RANGE) {
    setValue(RealRange{low, high});
}
Data::Data(const IntRange& range) : Data(DataType::INT_RANGE) {
    setValue(range);
}
Data::Data(const UIntRange& range) : Data(DataType::UINT_RANGE) {
    setValue(range);
}
Data::Data(const RealRange& range) : Data(DataType::REAL_RANGE) {
    setValue(range);
}

// The formatter is cloned rather than shared, because each Data deletes its own in the destructor.
Data::Data(const Data& other)
    : m_value(other.m_value),
      m_helper(other.m_helper),
      m_formatter(other.m_formatter != nullptr ? other.m_formatter->clone() : nullptr),
      m_text(other.m_text),
      m_type(other.m_type),
      m_valid(other.m_valid),
      m_set(other.m_set) {}

Data::Data(Data&& other) noexcept
    : m_value(other.m_value),
      m_helper(other.m_helper),
      m_formatter(other.m_formatter),
      m_text(std::move(other.m_text)),
      m_type(other.m_type),
      m_valid(other.m_valid),
      m_set(other.m_set) {
    // Ownership has moved here; without this the source's destructor would delete the same
    // formatter a second time.
    other.m_formatter = nullptr;
}

Data& Data::assign_i(const Data& other) {
    if (this == &other) {
        return *this;
    }
    // Values are copied once per sample: the formatter and the text are touched only when
    // there is one to copy or to drop.
    if (m_formatter != nullptr || other.m_formatter != nullptr) {
        // The clone is made before the old formatter is released, so if cloning throws, this
        // object still has its old one. When the source has none, the old one is simply dropped.
        Formatter* formatter = other.m_formatter != nullptr ? other.m_formatter->clone() : nullptr;
        releaseFormatter_i();
        m_formatter = formatter;
    }
    m_value = other.m_value;
    m_helper = other.m_helper;
    if (!m_text.empty() || !other.m_text.empty()) {
        m_text = other.m_text;
    }
    m_type = other.m_type;
    m_valid = other.m_valid;
    m_set = other.m_set;
    return *this;
}

Data& Data::operator=(Data&& other) noexcept {
    // Moving onto itself would otherwise delete the formatter and leave none.
    if (this == &other) {
        return *this;
    }
    releaseFormatter_i();
    m_formatter = other.m_formatter;
    other.m_formatter = nullptr;
    m_value = other.m_value;
    m_helper = other.m_helper;
    m_text = std::move(other.m_text);
    m_type = other.m_type;
    m_valid = other.m_valid;
    m_set = other.m_set;
    return *this;
}

Data::~Data() {
    releaseFormatter_i();
}

// Resets the pointer after the delete, so a repeated release does nothing.
void Data::releaseFormatter_i() {
    delete m_formatter;
    m_formatter = nullptr;
}

// Returns the object to the empty state of `type`, dropping any value and custom formatter. It
// deletes m_formatter first, so that pointer must be null or owned when this runs. m_text is not
// cleared, but readable_i keeps it from being read while the flags are down.
void Data::init_i(DataType type) {
    releaseFormatter_i();
    m_type = type;
    m_set = false;
    m_valid = false;
    m_value = Value{};
    // A number outside the table gets the INT helper, so m_helper is never null; m_type still
    // keeps the number it was given.
    m_helper = &DataHelper::of(type);
    if (static_cast<unsigned>(type) > static_cast<unsigned>(DataType::STRING)) {
        PW_WARNING("WARNING: Unhandled type %u\n", static_cast<unsigned>(type));
    }
}

// Checks a value's type against the object's own, with no conversion. A mismatch also invalidates
// what was held: an INT of 5 offered a real through setRealOther_i keeps its bits but can no
// longer be read.
bool Data::accept_i(DataType type) {
    if (m_type == type) {
        return true;
    }
    PW_WARNING("WARNING: Invalid attempt to initialize data of the wrong type (%d != %d)\n",
               static_cast<int>(m_type), static_cast<int>(type));
    m_valid = false;
    return false;
}

// Used by the scalar and string setters: an object still of type NONE takes the type of its first
// value. From then on the type is fixed and other types are refused.
bool Data::acceptScalar_i(DataType type) {
    if (m_type == DataType::NONE) {
        init_i(type);
    }
    return accept_i(type);
}

// Used by the range and handle setters. NONE is not adopted here, so the object must have been
// created with the matching type. It counts as set even on refusal, which gives it rank 1 (set but
// invalidated) in comparisons.
bool Data::acceptExact_i(DataType type) {
    m_set = true;
    return accept_i(type);
}

// Signed and unsigned are separate types: a UINT object refuses any value arriving here, even one
// that would fit.
int Data::setIntOther_i(int64_t value) {
    if (!acceptScalar_i(DataType::INT)) {
        return 1;
    }
    m_value.i[0] = value;
    return stored_i();
}

int Data::setUIntOther_i(uint64_t value) {
    if (!acceptScalar_i(DataType::UINT)) {
        return 1;
    }
    m_value.u[0] = value;
    return stored_i();
}

int Data::setRealOther_i(double value) {
    if (!acceptScalar_i(DataType::REAL)) {
        return 1;
    }
    m_value.r[0] = value;
    return stored_i();
}

int Data::setValue(const std::string& value) {
    if (!acceptScalar_i(DataType::STRING)) {
        return 1;
    }
    // Strings live in m_text, not in m_value, which is why copies and moves carry both.
    m_text = value;
    return stored_i();
}

int Data::setValue(const DataHandle& handle) {
    if (!acceptExact_i(DataType::HANDLE)) {
        return 1;
    }
    // Only the id is kept, not the handle object; toHandle looks the handle up again by that id.
    return setHeldHandleId_i(handle.getId());
}

int Data::setValue(const IntRange& range) {
    if (!acceptExact_i(DataType::INT_RANGE)) {
        return 1;
    }
    // The bounds are stored as given, with no check that the first is the lower one.
    m_value.i[0] = range.first;
    m_value.i[1] = range.second;
    return stored_i();
}

int Data::setValue(const UIntRange& range) {
    if (!acceptExact_i(DataType::UINT_RANGE)) {
        return 1;
    }
    m_value.u[0] = range.first;
    m_value.u[1] = range.second;
    return stored_i();
}

int Data::setValue(const RealRange& range) {
    if (!acceptExact_i(DataType::REAL_RANGE)) {
        return 1;
    }
    m_value.r[0] = range.first;
    m_value.r[1] = range.second;
    return stored_i();
}

// The types must match exactly, and NONE is not adopted as in the scalar setters: a NONE object
// accepts only another NONE.
int Data::setValue(const Data& other) {
    if (!accept_i(other.m_type)) {
        return 1;
    }
    *this = other;
    return 0;
}

int Data::setCustomFormatter(const Formatter& formatter) {
    // Cloning before the release means the argument may be this object's current formatter.
    Formatter* copy = formatter.clone();
    releaseFormatter_i();
    m_formatter = copy;
    return 0;
}

// Gate for the typed readers. A wrong type is logged, while a right type without a value fails
// silently; either way the reader returns 1 and leaves its output unchanged.
bool Data::readable_i(DataType type, const char* typeWarning) const {
    if (m_type != type) {
        // The text goes through "%s" so that it is never interpreted as a format string itself.
        PW_WARNING("%s", typeWarning);
        return false;
    }
    return holdsValue(*this);
}

int Data::toIntOther_i(int64_t& out) const {
    if (!readable_i(DataType::INT, "WARNING: Attempt to retrieve a signed value from a non-signed type\n")) {
        return 1;
    }
    out = m_value.i[0];
    return 0;
}

int Data::toUIntOther_i(uint64_t& out) const {
    if (!readable_i(DataType::UINT,
                    "WARNING: Attempt to retrieve an unsigned value from a non-unsigned type\n")) {
        return 1;
    }
    out = m_value.u[0];
    return 0;
}

int Data::toRealOther_i(double& out) const {
    if (!readable_i(DataType::REAL, "WARNING: Attempt to retrieve a real value from a non-real type\n")) {
        return 1;
    }
    out = m_value.r[0];
    return 0;
}

int Data::toIntRange(IntRange& out) const {
    if (!readable_i(DataType::INT_RANGE,
                    "WARNING: Attempt to retrieve a non int range value from a int range type\n")) {
        return 1;
    }
    out = {m_value.i[0], m_value.i[1]};
    return 0;
}

int Data::toUIntRange(UIntRange& out) const {
    if (!readable_i(
            DataType::UINT_RANGE,
            "WARNING: Attempt to retrieve a non unsigned range value from an unsigned range type\n")) {
        return 1;
    }
    out = {m_value.u[0], m_value.u[1]};
    return 0;
}

int Data::toRealRange(RealRange& out) const {
    if (!readable_i(DataType::REAL_RANGE,
                    "WARNING: Attempt to retrieve a not double range value from a double range type\n")) {
        return 1;
    }
    out = {m_value.r[0], m_value.r[1]};
    return 0;
}

int Data::toString(std::string& out) const {
    if (!readable_i(DataType::STRING, "WARNING: Attempt to retrieve a string from a non-string type\n")) {
        return 1;
    }
    out = m_text;
    return 0;
}

int Data::toHandle(const DataHandle*& out) const {
    if (!readable_i(DataType::HANDLE,
                    "WARNING: Attempt to retrieve handle value from a non-unsigned type\n")) {
        return 1;
    }
    // The lookup has its own result, so a readable id can still give a failure code here.
    return DataHandle::get(m_value.u[0], out);
}

int Data::toFormattedString(std::string& out) const {
    // A custom formatter takes precedence over the default one of the type. For NONE, asking for
    // the default also logs a warning.
    const Formatter& formatter = m_formatter != nullptr ? *m_formatter : m_helper->defaultFormatter();
    return formatter.format(out, *this);
}

// Relies on the numeric types being numbered without gaps from INT to REAL_RANGE; a numeric type
// added outside that span would not be recognized.
bool Data::isNumeric() const {
    const auto type = static_cast<unsigned>(m_type);
    return type >= static_cast<unsigned>(DataType::INT) &&
           type <= static_cast<unsigned>(DataType::REAL_RANGE);
}

int Data::initZero() {
    return m_helper->setZero(*this);
}
// Prepares a running minimum, so it stores the highest value of the type: an INT starts at
// 9223372036854775807 and any smaller sample replaces it. A helper that keeps the base version
// returns 1 and changes nothing.
int Data::initMin() {
    return m_helper->setHighest(*this);
}
// The mirror case: a running maximum starts at the lowest value, 0 for UINT and -DBL_MAX for REAL.
int Data::initMax() {
    return m_helper->setLowest(*this);
}
// The accumulator's type picks the helper and with it the input types allowed; the accumulator
// does not change type to suit the input. An accumulator without a value counts as zero, so an
// unset INT plus 5 holds 5.
int Data::addValue(const Data& input) {
    return m_helper->accumulate(*this, input);
}
int Data::multiplyValue(double factor) {
    return m_helper->multiply(*this, factor);
}

// Scalars become REAL and integer ranges become REAL_RANGE. A converted integer comes back holding
// a value even if the source had none (an unset INT gives 0.0), while real inputs are copied with
// their flags as they are.
Data Data::convertToReal(const Data* data) {
    if (data == nullptr) {
        PW_WARNING("WARNING: Cannot convert data object to real type\n");
        // A null pointer yields an empty object of type NONE.
        return Data();
    }
    switch (data->m_type) {
        case DataType::INT:
            return Data(static_cast<double>(intOrZero(*data)));
        case DataType::UINT:
            return Data(static_cast<double>(uintOrZero(*data)));
        case DataType::INT_RANGE: {
            const IntRange range = intRangeOrZero(*data);
            return Data(static_cast<double>(range.first), static_cast<double>(range.second));
        }
        case DataType::UINT_RANGE: {
            const UIntRange range = uintRangeOrZero(*data);
            return Data(static_cast<double>(range.first), static_cast<double>(range.second));
        }
        case DataType::REAL:
        case DataType::REAL_RANGE:
            return *data;
        default:
            PW_WARNING("WARNING: Cannot convert data object to real type\n");
            // Handles, strings and NONE come back as unchanged copies, so a caller that needs a
            // real must look at the type of the result.
            return *data;
    }
}

bool Data::equalOther_i(const Data& a, const Data& b) {
    if (a.m_type != b.m_type) {
        return false;
    }
    const int ra = rank(a);
    if (ra != rank(b)) {
        return false;
    }
    // Below rank 2 there is no value to compare, so two unset or two invalidated objects of one
    // type are equal. Types are never converted: INT 1 and REAL 1.0 differ.
    return ra < 2 || a.m_helper->equal(a, b);
}

// Orders by type number, then by rank, then by value, so within a type unset objects come first
// and invalidated ones next. The helper is asked only when both sides hold a value of the same
// type.
bool operator<(const Data& a, const Data& b) {
    if (a.m_type != b.m_type) {
        return a.m_type < b.m_type;
    }
    const int ra = rank(a);
    const int rb = rank(b);
    if (ra != rb) {
        return ra < rb;
    }
    return ra == 2 && a.m_helper->less(a, b);
}

// ---------------------------------------------------------------------------------------
// Helpers

const DataHelper& DataHelper::of(DataType type) {
    const auto index = static_cast<unsigned>(type);
    // The table has nine entries, 0 to 8; a type numbered 9 or more falls back to the INT helper
    // instead of reading past the end.
    return index < sizeof(kHelpers) / sizeof(kHelpers[0]) ? *kHelpers[index] : kIntHelper;
}

// The base versions of these three refuse without a warning, so a type with no zero or limits
// reports 1 and its value stays as it was.
int DataHelper::setZero(Data&) const {
    return 1;
}
int DataHelper::setLowest(Data&) const {
    return 1;
}
int DataHelper::setHighest(Data&) const {
    return 1;
}

int DataHelper::accumulate(Data&, const Data&) const {
    PW_WARNING("WARNING: Attempt to accumulate on unsupported type\n");
    return 1;
}

int DataHelper::multiply(Data&, double) const {
    PW_WARNING("WARNING: Multiply only supported for numeric types\n");
    return 1;
}

// NONE

bool VoidHelper::less(const Data&, const Data&) const {
    PW_WARNING("WARNING: Cannot use data object with type pwr::DataType::NONE\n");
    return false;
}

bool VoidHelper::equal(const Data&, const Data&) const {
    PW_WARNING("WARNING: Cannot use data object with type pwr::DataType::NONE\n");
    // Together with less returning false, this makes all NONE objects equivalent to one another.
    return true;
}

const Formatter& VoidHelper::defaultFormatter() const {
    PW_WARNING("WARNING: Cannot use data object with type pwr::DataType::NONE\n");
    return m_formatter;
}

// INT

int IntHelper::setZero(Data& value) const {
    return value.setValue(int64_t{0});
}
int IntHelper::setLowest(Data& value) const {
    return value.setValue(std::numeric_limits<int64_t>::min());
}
int IntHelper::setHighest(Data& value) const {
    return value.setValue(std::numeric_limits<int64_t>::max());
}

int IntHelper::accumulate(Data& accumulator, const Data& input) const {
    if (input.getType() != DataType::INT) {
        PW_WARNING("WARNING: Accumulator must have INT type as input\n");
        return 1;
    }
    // The sum goes back through setValue, which repeats the type check and marks the accumulator
    // as holding a value. Overflow wraps instead of saturating.
    return accumulator.setValue(wrappingAdd(intOrZero(accumulator), intOrZero(input)));
}

int IntHelper::multiply(Data& value, double factor) const {
    // The product is computed as a double and rounded: 5 times 0.5 is 2.5 and stores 3. Values
    // beyond 2^53 lose their low digits even with a factor of 1.0, and results out of range
    // saturate.
    return value.setValue(roundToInt64(static_cast<double>(intOrZero(value)) * factor));
}

bool IntHelper::less(const Data& a, const Data& b) const {
    return intOrZero(a) < intOrZero(b);
}
bool IntHelper::equal(const Data& a, const Data& b) const {
    return intOrZero(a) == intOrZero(b);
}

// UINT

int UIntHelper::setZero(Data& value) const {
    return value.setValue(uint64_t{0});
}
int UIntHelper::setLowest(Data& value) const {
    // The lowest unsigned value is zero, so initMax and initZero leave a UINT in the same state.
    return value.setValue(uint64_t{0});
}
int UIntHelper::setHighest(Data& value) const {
    return value.setValue(std::numeric_limits<uint64_t>::max());
}

int UIntHelper::accumulate(Data& accumulator, const Data& input) const {
    if (input.getType() != DataType::UINT) {
        PW_WARNING("WARNING: Accumulator must have UINT type as input\n");
        return 1;
    }
    // Unsigned addition wraps modulo 2^64 by definition, so no helper like wrappingAdd is needed.
    return accumulator.setValue(uintOrZero(accumulator) + uintOrZero(input));
}

int UIntHelper::multiply(Data& value, double factor) const {
    return value.setValue(roundToUInt64(static_cast<double>(uintOrZero(value)) * factor));
}

bool UIntHelper::less(const Data& a, const Data& b) const {
    return uintOrZero(a) < uintOrZero(b);
}
bool UIntHelper::equal(const Data& a, const Data& b) const {
    return uintOrZero(a) == uintOrZero(b);
}

// REAL

int RealHelper::setZero(Data& value) const {
    return value.setValue(0.0);
}
int RealHelper::setLowest(Data& value) const {
    // DBL_MIN would be the smallest positive normal number, not the most negative one, hence the
    // negated DBL_MAX.
    return value.setValue(-DBL_MAX);
}
int RealHelper::setHighest(Data& value) const {
    return value.setValue(DBL_MAX);
}

int RealHelper::accumulate(Data& accumulator, const Data& input) const {
    Data::RealRange in{0.0, 0.0};
    // INT_RANGE and UINT_RANGE are left out of the mask, so a REAL accumulator refuses them while
    // a REAL_RANGE one takes them.
    if (!readAsRealRange(
            input, bit(DataType::REAL) | bit(DataType::INT) | bit(DataType::UINT) | bit(DataType::REAL_RANGE),
            in)) {
        PW_WARNING("WARNING: Accumulator must have REAL, INT, UINT or REAL_RANGE type as input\n");
        return 1;
    }
    // A range contributes the sum of its bounds, a scalar itself.
    const double addend = input.getType() == DataType::REAL_RANGE ? in.first + in.second : in.first;
    // An accumulator of 1.0 given the range (2.0, 3.5) ends at 6.5; given the INT 4, it ends at
    // 5.0.
    return accumulator.setValue(realOrZero(accumulator) + addend);
}

int RealHelper::multiply(Data& value, double factor) const {
    return value.setValue(realOrZero(value) * factor);
}

bool RealHelper::less(const Data& a, const Data& b) const {
    return realOrZero(a) < realOrZero(b);
}
bool RealHelper::equal(const Data& a, const Data& b) const {
    return realOrZero(a) == realOrZero(b);
}

// INT_RANGE

int IntRangeHelper::setZero(Data& value) const {
    return value.setValue(Data::IntRange{0, 0});
}

int IntRangeHelper::accumulate(Data& accumulator, const Data& input) const {
    Data::IntRange in{0, 0};
    if (input.getType() == DataType::INT) {
        // A scalar shifts both bounds alike: (1, 10) plus 3 becomes (4, 13), while (1, 10) plus
        // the range (2, 5) becomes (3, 15).
        in.first = in.second = intOrZero(input);
    } else if (input.getType() == DataType::INT_RANGE) {
        in = intRangeOrZero(input);
    } else {
        PW_WARNING("WARNING: IntRange accumulate expects INT type\n");
        return 1;
    }
    const Data::IntRange current = intRangeOrZero(accumulator);
    return accumulator.setValue(
        Data::IntRange{wrappingAdd(current.first, in.first), wrappingAdd(current.second, in.second)});
}

int IntRangeHelper::multiply(Data& value, double factor) const {
    const Data::IntRange current = intRangeOrZero(value);
    // Each bound is rounded and saturated on its own. The bounds are not swapped for a negative
    // factor: (1, 3) times -1.0 stores (-1, -3).
    return value.setValue(Data::IntRange{roundToInt64(static_cast<double>(current.first) * factor),
                                         roundToInt64(static_cast<double>(current.second) * factor)});
}

bool IntRangeHelper::less(const Data& a, const Data& b) const {
    return intRangeOrZero(a) < intRangeOrZero(b);
}
bool IntRangeHelper::equal(const Data& a, const Data& b) const {
    return intRangeOrZero(a) == intRangeOrZero(b);
}

// UINT_RANGE

int UIntRangeHelper::setZero(Data& value) const {
    return value.setValue(Data::UIntRange{0, 0});
}

int UIntRangeHelper::accumulate(Data& accumulator, const Data& input) const {
    Data::UIntRange in{0, 0};
    if (input.getType() == DataType::UINT) {
        in.first = in.second = uintOrZero(input);
    } else if (input.getType() == DataType::UINT_RANGE) {
        in = uintRangeOrZero(input);
    } else {
        PW_WARNING("WARNING: UIntRange accumulate expects UINT type\n");
        return 1;
    }
    const Data::UIntRange current = uintRangeOrZero(accumulator);
    // Each bound wraps separately on overflow, so one bound can wrap while the other does not.
    return accumulator.setValue(Data::UIntRange{current.first + in.first, current.second + in.second});
}

int UIntRangeHelper::multiply(Data& value, double factor) const {
    const Data::UIntRange current = uintRangeOrZero(value);
    // A negative factor takes both bounds to 0, because roundToUInt64 clamps anything below zero.
    return value.setValue(Data::UIntRange{roundToUInt64(static_cast<double>(current.first) * factor),
                                          roundToUInt64(static_cast<double>(current.second) * factor)});
}

bool UIntRangeHelper::less(const Data& a, const Data& b) const {
    return uintRangeOrZero(a) < uintRangeOrZero(b);
}
bool UIntRangeHelper::equal(const Data& a, const Data& b) const {
    return uintRangeOrZero(a) == uintRangeOrZero(b);
}

// REAL_RANGE

int RealRangeHelper::setZero(Data& value) const {
    return value.setValue(Data::RealRange{0.0, 0.0});
}

int RealRangeHelper::accumulate(Data& accumulator, const Data& input) const {
    Data::RealRange in{0.0, 0.0};
    // Takes all six numeric types, and readAsRealRange has already spread a scalar over both
    // bounds, so one addition per bound covers each case: (1.0, 2.0) plus the INT 3 gives (4.0,
    // 5.0).
    if (!readAsRealRange(input,
                         bit(DataType::INT) | bit(DataType::UINT) | bit(DataType::REAL) |
                             bit(DataType::INT_RANGE) | bit(DataType::UINT_RANGE) | bit(DataType::REAL_RANGE),
                         in)) {
        PW_WARNING("WARNING: Accumulator must have REAL, INT, or UINT type as input\n");
        return 1;
    }
    const Data::RealRange current = realRangeOrZero(accumulator);
    return accumulator.setValue(Data::RealRange{current.first + in.first, current.second + in.second});
}

int RealRangeHelper::multiply(Data& value, double factor) const {
    const Data::RealRange current = realRangeOrZero(value);
    // No rounding or clamping is applied, unlike in the integer ranges.
    return value.setValue(Data::RealRange{current.first * factor, current.second * factor});
}

bool RealRangeHelper::less(const Data& a, const Data& b) const {
    return realRangeOrZero(a) < realRangeOrZero(b);
}
bool RealRangeHelper::equal(const Data& a, const Data& b) const {
    return realRangeOrZero(a) == realRangeOrZero(b);
}

// HANDLE: a stored id names exactly one registered handle, so ids decide.

bool HandleHelper::less(const Data& a, const Data& b) const {
    // Reads the stored id without checking type or flags. operator< and equalOther_i have done so
    // before they call a helper; a direct caller has to do the same.
    return a.m_value.u[0] < b.m_value.u[0];
}
bool HandleHelper::equal(const Data& a, const Data& b) const {
    return a.m_value.u[0] == b.m_value.u[0];
}

// STRING

bool StringHelper::less(const Data& a, const Data& b) const {
    // Compares the stored text character by character, not its formatted form, so a custom
    // formatter has no effect on the order.
    return a.m_text < b.m_text;
}
bool StringHelper::equal(const Data& a, const Data& b) const {
    return a.m_text == b.m_text;
}

}  // namespace pwr
