// The one value type of the data model: a small tagged value that holds a signed,
// unsigned or real number, a range of two such numbers, the unique id of a handle, or a
// text. What arithmetic, comparison and printing mean for a type lives in one shared
// helper per type (data_helper.h), so a value carries no virtual table of its own,
// stores numbers inline and copies like a plain value.
#pragma once
#include <cstdint>
#include <string>
#include <utility>

namespace pwr {

class DataHandle;
class DataHelper;
class Formatter;
class HandleHelper;
class StringHelper;

enum class DataType : uint8_t {
    NONE = 0,
    INT = 1,
    UINT = 2,
    REAL = 3,
    INT_RANGE = 4,
    UINT_RANGE = 5,
    REAL_RANGE = 6,
    HANDLE = 7,
    STRING = 8,
};

class Data {
  public:
    using IntRange = std::pair<int64_t, int64_t>;
    using UIntRange = std::pair<uint64_t, uint64_t>;
    using RealRange = std::pair<double, double>;

    // Without a value: both the set and the valid flag are clear.
    Data();
    explicit Data(DataType type);
    // With the value set.
    explicit Data(int64_t value);
    explicit Data(uint64_t value);
    explicit Data(double value);
    explicit Data(const std::string& value);
    explicit Data(const DataHandle& handle);
    Data(int64_t low, int64_t high);
    Data(uint64_t low, uint64_t high);
    Data(double low, double high);
    explicit Data(const IntRange& range);
    explicit Data(const UIntRange& range);
    explicit Data(const RealRange& range);

    // Copies own a clone of the source's custom formatter.
    Data(const Data& other);
    Data(Data&& other) noexcept;
    // Plain numbers (no text, no formatter on either side) copy inline.
    Data& operator=(const Data& other) {
        if (m_formatter == nullptr && other.m_formatter == nullptr && m_text.empty() &&
            other.m_text.empty()) {
            m_value = other.m_value;
            m_helper = other.m_helper;
            m_type = other.m_type;
            m_valid = other.m_valid;
            m_set = other.m_set;
            return *this;
        }
        return assign_i(other);
    }
    Data& operator=(Data&& other) noexcept;
    ~Data();

    // Setters return 0, or 1 (with one warning) for a value of another type; a refused
    // value leaves the value set but not valid. A NONE value takes the type of the first
    // scalar or text it is given; handles and ranges are never adopted.
    // A number of the value's own type is stored inline; the rest goes out of line.
    int setValue(int64_t value) {
        if (m_type == DataType::INT) {
            m_value.i[0] = value;
            return stored_i();
        }
        return setIntOther_i(value);
    }
    int setValue(uint64_t value) {
        if (m_type == DataType::UINT) {
            m_value.u[0] = value;
            return stored_i();
        }
        return setUIntOther_i(value);
    }
    int setValue(double value) {
        if (m_type == DataType::REAL) {
            m_value.r[0] = value;
            return stored_i();
        }
        return setRealOther_i(value);
    }
    int setValue(const std::string& value);
    int setValue(const DataHandle& handle);
    // What setValue(handle) does to a value that already has the handle type, for callers
    // that know the handle: stores its unique id.
    int setHeldHandleId_i(uint64_t id) {
        m_value.u[0] = id;
        return stored_i();
    }
    int setValue(const IntRange& range);
    int setValue(const UIntRange& range);
    int setValue(const RealRange& range);
    // Same type: a copy of the other value (0); another type: refused (1).
    int setValue(const Data& other);
    int setCustomFormatter(const Formatter& formatter);
    // The value no longer counts as holding one; the set flag stays.
    void invalidate() { m_valid = false; }

    // Readers return 0 with the value written, or 1 with it untouched: silently for a
    // value of the right type that holds no value, with one warning for another type.
    // A held value of the reader's type is read inline; the rest goes out of line.
    int toInt(int64_t& out) const {
        if (m_type == DataType::INT && m_set && m_valid) {
            out = m_value.i[0];
            return 0;
        }
        return toIntOther_i(out);
    }
    int toUInt(uint64_t& out) const {
        if (m_type == DataType::UINT && m_set && m_valid) {
            out = m_value.u[0];
            return 0;
        }
        return toUIntOther_i(out);
    }
    int toReal(double& out) const {
        if (m_type == DataType::REAL && m_set && m_valid) {
            out = m_value.r[0];
            return 0;
        }
        return toRealOther_i(out);
    }
    int toIntRange(IntRange& out) const;
    int toUIntRange(UIntRange& out) const;
    int toRealRange(RealRange& out) const;
    int toString(std::string& out) const;
    int toHandle(const DataHandle*& out) const;
    // The text of the value through its custom formatter, else its type's default one.
    int toFormattedString(std::string& out) const;

    DataType getType() const { return m_type; }
    bool isSet() const { return m_set; }
    bool isValid() const { return m_valid; }
    bool isNumeric() const;
    // The custom formatter, or null when the type's default formatter serves.
    const Formatter* getCustomFormatter() const { return m_formatter; }

    // Arithmetic through the type's helper; each returns the helper's status.
    int initZero();
    int initMin();  // the highest value, to search a minimum
    int initMax();  // the lowest value, to search a maximum
    int addValue(const Data& input);
    int multiplyValue(double factor);

    // INT and UINT become REAL, the integer ranges REAL_RANGE; reals are copied; any other
    // type is copied unchanged with a warning.
    static Data convertToReal(const Data* data);

    // Order: by type number, then unset before set-but-invalid before valid, then the
    // type's own order. Values of different types are never equal. Two held numbers or
    // handles of one type compare inline.
    friend bool operator==(const Data& a, const Data& b) {
        if (a.m_type != b.m_type) {
            return false;
        }
        if (a.m_set && a.m_valid && b.m_set && b.m_valid) {
            switch (a.m_type) {
                case DataType::INT:
                    return a.m_value.i[0] == b.m_value.i[0];
                case DataType::UINT:
                case DataType::HANDLE:
                    return a.m_value.u[0] == b.m_value.u[0];
                case DataType::REAL:
                    return a.m_value.r[0] == b.m_value.r[0];
                default:
                    break;
            }
        }
        return equalOther_i(a, b);
    }
    friend bool operator!=(const Data& a, const Data& b) { return !(a == b); }
    friend bool operator<(const Data& a, const Data& b);
    friend bool operator>(const Data& a, const Data& b) { return !(a < b) && !(a == b); }
    friend bool operator<=(const Data& a, const Data& b) { return !(a > b); }
    friend bool operator>=(const Data& a, const Data& b) { return !(a < b); }

  protected:
    // Clears the custom formatter and both flags, stores the type and picks its helper.
    void init_i(DataType type);

  private:
    friend class HandleHelper;
    friend class StringHelper;
    friend struct DataHash;

    // Whether a value of `type` may be stored: a refused one warns and clears the valid
    // flag. Scalars and texts let a NONE value adopt their type first; handles and
    // ranges set the set flag first and need the exact type.
    bool accept_i(DataType type);
    bool acceptScalar_i(DataType type);
    bool acceptExact_i(DataType type);
    int stored_i() {
        m_set = true;
        m_valid = true;
        return 0;
    }
    // The out-of-line halves of the inline setters and comparison.
    int setIntOther_i(int64_t value);
    int setUIntOther_i(uint64_t value);
    int setRealOther_i(double value);
    static bool equalOther_i(const Data& a, const Data& b);
    // Whether a reader of `type` may read: the exact type (else the warning) and a value.
    bool readable_i(DataType type, const char* typeWarning) const;
    void releaseFormatter_i();
    // The out-of-line halves of the inline copy and readers above.
    Data& assign_i(const Data& other);
    int toIntOther_i(int64_t& out) const;
    int toUIntOther_i(uint64_t& out) const;
    int toRealOther_i(double& out) const;

    // The value's bytes: one number in the first slot, or (low, high) for a range; the
    // unique id in the first slot for a handle. Read as the member of the value's type.
    union Value {
        int64_t i[2];
        uint64_t u[2];
        double r[2];
    };
    Value m_value;
    const DataHelper* m_helper;
    Formatter* m_formatter = nullptr;
    std::string m_text;
    DataType m_type;
    bool m_valid = false;
    bool m_set = false;
};

}  // namespace pwr
