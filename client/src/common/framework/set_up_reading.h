// A value read when a collection is set up (a register, MMIO word or configuration dword of an
// INIT message), with whether it was read. A set-up value passes the checks a sampled word
// passes: a read that failed (the register is missing, the operating system denies it) or that
// gave all ones where all ones is no value of the word is no reading, and so is a 0 where 0
// cannot be right (a temperature limit). A reading gives its number only through get(), which
// tells the caller whether there is one: there is no conversion to the integer, so a plug-in
// cannot decode a value that was not read without deciding what it does without it.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "config/config_value.h"
#include "framework/plugin_requirement.h"

namespace pwr {

class SetUpReading {
  public:
    enum class Verdict : uint8_t {
        Read,     // a value
        NotRead,  // the read failed (the register is missing), or the set-up gave no such value
        AllOnes,  // all ones for the word's width: no device answered
        Zero,     // 0 where the word cannot hold 0
        TooHigh,  // more than the value can be (a temperature limit beyond its field)
        Denied,   // the operating system refused the read (access denied)
    };

    // No reading: a value the set-up never gave.
    SetUpReading() = default;
    static SetUpReading of(uint64_t value) { return SetUpReading(value, Verdict::Read); }
    static SetUpReading none(Verdict why) { return SetUpReading(0, why == Verdict::Read ? Verdict::NotRead : why); }
    // The value a set-up pair (or a stored record of one) holds as text: not read when the text
    // is not a number.
    static SetUpReading ofText(const std::string& text);

    bool wasRead() const { return m_verdict == Verdict::Read; }
    Verdict verdict() const { return m_verdict; }
    // True and the value when it was read; false and `value` unchanged when it was not.
    [[nodiscard]] bool get(uint64_t& value) const {
        if (m_verdict != Verdict::Read) {
            return false;
        }
        value = m_value;
        return true;
    }
    [[nodiscard]] bool get(uint32_t& value) const {
        uint64_t wide = 0;
        if (!get(wide)) {
            return false;
        }
        value = static_cast<uint32_t>(wide);
        return true;
    }

    // The same reading, no reading when it is all ones for `widthBits` (1-64): for a word
    // whose every bit set is no value of it.
    SetUpReading allOnesIsNoReading(unsigned widthBits) const;
    // The same reading, no reading when it is 0: for a value that cannot be 0.
    SetUpReading zeroIsNoReading() const {
        return m_verdict == Verdict::Read && m_value == 0 ? none(Verdict::Zero) : *this;
    }
    // The same reading, no reading when it is more than `highest`: for a value with a range.
    SetUpReading atMost(uint64_t highest) const {
        return m_verdict == Verdict::Read && m_value > highest ? none(Verdict::TooHigh) : *this;
    }
    // Bits `low` to `high` (0-63, low <= high) of the reading; no reading stays no reading.
    SetUpReading bits(unsigned low, unsigned high) const;

    // How the value failed, for a line naming it: "cannot be read", "reads all ones (no
    // reading)", "reads 0, which it cannot hold", "reads more than it can hold", "cannot be read
    // (access denied)"; empty for a reading.
    const char* why() const;

  private:
    SetUpReading(uint64_t value, Verdict verdict) : m_value(value), m_verdict(verdict) {}

    uint64_t m_value = 0;
    Verdict m_verdict = Verdict::NotRead;
};

// The set-up values of a feature that gave no reading, by the name of the message that reads
// each (the key part a plug-in looks them up by), with how each failed.
using UnreadSetUpValues = std::map<std::string, SetUpReading::Verdict, std::less<>>;

// The set-up value whose key holds `name` among `values` (the first such pair); when there is
// none, no reading, with the verdict that `unread` gives the message of that name.
SetUpReading findSetUpReading(const OptionPairs& values, std::string_view name,
                              const UnreadSetUpValues* unread = nullptr);

// A value a result keeps from its collection's set-up, read back when the result is processed
// again, is checked as the collection checked it: a register value through the checks of its
// register (`stored`: its text read with SetUpReading::ofText, then all ones, 0 or the width of
// its field refused as the set-up refused them), a configuration value by its kind as the
// configuration check does. A value that fails gives nothing to decode and, in `why` when that is
// still empty, names the key, the text the result holds and how it fails:
//   the <key> the result holds ("<text>") is not a number
// which the plug-in says once with what is lost without the value.
std::string storedValueFault(const std::string& key, const std::string& text, const std::string& how);
// True and the value when the stored register value passes `stored`; otherwise false and 0.
bool readStoredValue(const std::string& key, const std::string& text, const SetUpReading& stored,
                     uint64_t& value, std::string& why);
// True when the stored configuration value is one of `kind` (a whole number at most `max`).
bool readStoredConstant(const std::string& key, const std::string& text, ConfigValueKind kind,
                        std::string& why, uint64_t max = UINT64_MAX);
// The same for a constant kept under its own key ("<prefix>_<tag>_<key>"): of the kind and
// range the configuration check gives that key.
bool readStoredConstant(const std::string& key, const std::string& text, std::string& why);

}  // namespace pwr
