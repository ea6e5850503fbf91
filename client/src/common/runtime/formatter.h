// Formatters turn one typed value into report text: minimum width, decimals of reals,
// hexadecimal integers and a suffix (usually the unit) after the number. Every value
// prints through its own custom formatter or through its type's default formatter.
#pragma once
#include <string>

namespace pwr {

class Data;

class Formatter {
  public:
    explicit Formatter(int width = 0);
    Formatter(const Formatter&) = default;
    Formatter& operator=(const Formatter&) = default;
    virtual ~Formatter() = default;

    // Writes the value's text into out; 0, or 1 when the value cannot be read.
    virtual int format(std::string& out, const Data& data) const = 0;
    // A heap copy of the same class, owned by the caller.
    virtual Formatter* clone() const = 0;

    // Pads the text on the left with blanks to `width` characters; returns 0.
    static int widen(std::string& text, int width);
    // Number forms. A value of the range type goes on to the range form. On a value that
    // cannot be read they return 1 with an empty text.
    static int formatInt(const Formatter& formatter, std::string& out, const Data& data);
    static int formatUInt(const Formatter& formatter, std::string& out, const Data& data);
    static int formatReal(const Formatter& formatter, std::string& out, const Data& data);
    static int formatIntRange(const Formatter& formatter, std::string& out, const Data& data);
    static int formatUIntRange(const Formatter& formatter, std::string& out, const Data& data);
    static int formatRealRange(const Formatter& formatter, std::string& out, const Data& data);
    static int formatString(const Formatter& formatter, std::string& out, const Data& data);
    // Processes print their process id, threads their thread id, name/value pairs
    // "<value> - <name>", every other handle its qualified name.
    static int formatHandle(const Formatter& formatter, std::string& out, const Data& data);

  protected:
    std::string m_suffix;
    bool m_hex = false;
    int m_width = 0;
    int m_precision = 0;
};

// The default formatter of NONE values: prints "INVALID" and reports failure.
class VoidFormatter final : public Formatter {
  public:
    VoidFormatter() = default;
    int format(std::string& out, const Data& data) const override;
    Formatter* clone() const override { return new VoidFormatter(*this); }
};

class IntFormatter : public Formatter {
  public:
    explicit IntFormatter(int width = 0, bool hex = false);
    IntFormatter(const std::string& suffix, int width, bool hex);
    int format(std::string& out, const Data& data) const override { return formatInt(*this, out, data); }
    Formatter* clone() const override { return new IntFormatter(*this); }
};

class UIntFormatter : public Formatter {
  public:
    explicit UIntFormatter(int width = 0, bool hex = false);
    UIntFormatter(const std::string& suffix, int width, bool hex);
    int format(std::string& out, const Data& data) const override { return formatUInt(*this, out, data); }
    Formatter* clone() const override { return new UIntFormatter(*this); }
};

class RealFormatter : public Formatter {
  public:
    explicit RealFormatter(int width = 0, int precision = 1);
    RealFormatter(const std::string& suffix, int width, int precision);
    int format(std::string& out, const Data& data) const override { return formatReal(*this, out, data); }
    Formatter* clone() const override { return new RealFormatter(*this); }
};

class StringFormatter : public Formatter {
  public:
    explicit StringFormatter(int width = 0) : Formatter(width) {}
    int format(std::string& out, const Data& data) const override { return formatString(*this, out, data); }
    Formatter* clone() const override { return new StringFormatter(*this); }
};

class HandleFormatter : public Formatter {
  public:
    explicit HandleFormatter(int width = 0) : Formatter(width) {}
    int format(std::string& out, const Data& data) const override { return formatHandle(*this, out, data); }
    Formatter* clone() const override { return new HandleFormatter(*this); }
};

}  // namespace pwr
