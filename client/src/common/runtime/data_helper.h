// The per-type behaviour of pwr::Data: one shared, read-only helper per DataType gives
// zero, lowest and highest values, accumulation, multiplication, order and equality, and
// holds the type's default formatter. Values reach their helper through one pointer.
#pragma once
#include "runtime/data.h"
#include "runtime/formatter.h"

namespace pwr {

class DataHelper {
  public:
    virtual ~DataHelper() = default;
    DataHelper(const DataHelper&) = delete;
    DataHelper& operator=(const DataHelper&) = delete;

    // Status returns: 0 success, 1 failure. The base refuses everything, with a warning
    // for accumulate and multiply.
    virtual int setZero(Data& value) const;
    virtual int accumulate(Data& accumulator, const Data& input) const;
    virtual int multiply(Data& value, double factor) const;
    virtual int setLowest(Data& value) const;
    virtual int setHighest(Data& value) const;
    // Called for two values of the helper's type that both hold a value.
    virtual bool less(const Data& a, const Data& b) const = 0;
    virtual bool equal(const Data& a, const Data& b) const = 0;
    virtual const Formatter& defaultFormatter() const = 0;

    // The helper of a type; types above STRING get the INT helper.
    static const DataHelper& of(DataType type);

  protected:
    DataHelper() = default;
};

class VoidHelper final : public DataHelper {
  public:
    bool less(const Data& a, const Data& b) const override;
    bool equal(const Data& a, const Data& b) const override;
    const Formatter& defaultFormatter() const override;

  private:
    VoidFormatter m_formatter;
};

class IntHelper final : public DataHelper {
  public:
    int setZero(Data& value) const override;
    int accumulate(Data& accumulator, const Data& input) const override;
    int multiply(Data& value, double factor) const override;
    int setLowest(Data& value) const override;
    int setHighest(Data& value) const override;
    bool less(const Data& a, const Data& b) const override;
    bool equal(const Data& a, const Data& b) const override;
    const Formatter& defaultFormatter() const override { return m_formatter; }

  private:
    IntFormatter m_formatter;
};

class UIntHelper final : public DataHelper {
  public:
    int setZero(Data& value) const override;
    int accumulate(Data& accumulator, const Data& input) const override;
    int multiply(Data& value, double factor) const override;
    int setLowest(Data& value) const override;
    int setHighest(Data& value) const override;
    bool less(const Data& a, const Data& b) const override;
    bool equal(const Data& a, const Data& b) const override;
    const Formatter& defaultFormatter() const override { return m_formatter; }

  private:
    UIntFormatter m_formatter;
};

class RealHelper final : public DataHelper {
  public:
    int setZero(Data& value) const override;
    int accumulate(Data& accumulator, const Data& input) const override;
    int multiply(Data& value, double factor) const override;
    int setLowest(Data& value) const override;
    int setHighest(Data& value) const override;
    bool less(const Data& a, const Data& b) const override;
    bool equal(const Data& a, const Data& b) const override;
    const Formatter& defaultFormatter() const override { return m_formatter; }

  private:
    RealFormatter m_formatter;
};

// Ranges order by (low, high) and are equal when both bounds are.
class IntRangeHelper final : public DataHelper {
  public:
    int setZero(Data& value) const override;
    int accumulate(Data& accumulator, const Data& input) const override;
    int multiply(Data& value, double factor) const override;
    bool less(const Data& a, const Data& b) const override;
    bool equal(const Data& a, const Data& b) const override;
    const Formatter& defaultFormatter() const override { return m_formatter; }

  private:
    IntFormatter m_formatter;
};

class UIntRangeHelper final : public DataHelper {
  public:
    int setZero(Data& value) const override;
    int accumulate(Data& accumulator, const Data& input) const override;
    int multiply(Data& value, double factor) const override;
    bool less(const Data& a, const Data& b) const override;
    bool equal(const Data& a, const Data& b) const override;
    const Formatter& defaultFormatter() const override { return m_formatter; }

  private:
    UIntFormatter m_formatter;
};

class RealRangeHelper final : public DataHelper {
  public:
    int setZero(Data& value) const override;
    int accumulate(Data& accumulator, const Data& input) const override;
    int multiply(Data& value, double factor) const override;
    bool less(const Data& a, const Data& b) const override;
    bool equal(const Data& a, const Data& b) const override;
    const Formatter& defaultFormatter() const override { return m_formatter; }

  private:
    RealFormatter m_formatter;
};

// Handles compare by their unique ids.
class HandleHelper final : public DataHelper {
  public:
    bool less(const Data& a, const Data& b) const override;
    bool equal(const Data& a, const Data& b) const override;
    const Formatter& defaultFormatter() const override { return m_formatter; }

  private:
    HandleFormatter m_formatter;
};

// Texts compare byte-wise, a proper prefix first.
class StringHelper final : public DataHelper {
  public:
    bool less(const Data& a, const Data& b) const override;
    bool equal(const Data& a, const Data& b) const override;
    const Formatter& defaultFormatter() const override { return m_formatter; }

  private:
    StringFormatter m_formatter;
};

}  // namespace pwr
