/*
 * Turns set-up values, given as numbers or text, into readings whose verdict says whether there is
 * a number and, if not, how it failed. Each check passes a failed reading on unchanged, so in a
 * chain of checks the first failure is the one reported. The stored-value readers word such a
 * failure as a message. The reasons for unread requirements sit apart, in one map shared by the
 * whole process, which an UnreadRequirementValues object fills and empties.
 */
#include "framework/set_up_reading.h"

#include "framework/unread_requirement_values.h"

#include "framework/pmt_helpers.h"

namespace pwr {

SetUpReading SetUpReading::ofText(const std::string& text) {
    uint64_t value = 0;
    return tryStringToNumber(text, value) ? of(value) : SetUpReading();
}

SetUpReading SetUpReading::allOnesIsNoReading(unsigned widthBits) const {
    if (m_verdict != Verdict::Read || widthBits == 0) {
        return *this;
    }
    // Shifting a 64-bit value by 64 is undefined, so that width gets its mask directly. Bits above
    // the width are ignored: for 16 bits the mask is 0xFFFF, and 0x1FFFF counts as all ones too.
    const uint64_t ones = widthBits >= 64 ? ~uint64_t{0} : (uint64_t{1} << widthBits) - 1;
    return (m_value & ones) == ones ? none(Verdict::AllOnes) : *this;
}

SetUpReading SetUpReading::bits(unsigned low, unsigned high) const {
    // A failed reading keeps its own verdict; a bad bit range turns a good one into NotRead.
    if (m_verdict != Verdict::Read || low > high || high > 63) {
        return m_verdict != Verdict::Read ? *this : none(Verdict::NotRead);
    }
    const unsigned width = high - low + 1;
    const uint64_t mask = width >= 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
    // Bits 8 to 15 of 0x1234: width 8, mask 0xFF, result 0x12.
    return of((m_value >> low) & mask);
}

const char* SetUpReading::why() const {
    switch (m_verdict) {
        case Verdict::Read:
            return "";
        case Verdict::NotRead:
            return "cannot be read";
        case Verdict::AllOnes:
            return "reads all ones (no reading)";
        case Verdict::Zero:
            return "reads 0, which it cannot hold";
        case Verdict::TooHigh:
            return "reads more than it can hold";
        case Verdict::Denied:
            return "cannot be read (access denied)";
    }
    return "";
}

SetUpReading findSetUpReading(const OptionPairs& values, std::string_view name, const UnreadSetUpValues* unread) {
    for (const auto& [key, value] : values) {
        // The first matching key decides, even if its text is no number; `unread` is then not
        // consulted.
        if (key.find(name) != std::string::npos) {
            return SetUpReading::ofText(value);
        }
    }
    if (unread != nullptr) {
        for (const auto& [message, verdict] : *unread) {
            if (message.find(name) != std::string::npos) {
                return SetUpReading::none(verdict);
            }
        }
    }
    return SetUpReading();
}

std::string storedValueFault(const std::string& key, const std::string& text, const std::string& how) {
    return "the " + key + " the result holds (\"" + text + "\") " + how;
}

bool readStoredValue(const std::string& key, const std::string& text, const SetUpReading& stored,
                     uint64_t& value, std::string& why) {
    if (stored.get(value)) {
        return true;
    }
    // A failed get() leaves `value` as it was, so it is cleared here.
    value = 0;
    // A caller can pass one `why` through several reads and keep the first fault.
    if (why.empty()) {
        using Verdict = SetUpReading::Verdict;
        why = storedValueFault(key, text,
                               stored.verdict() == Verdict::NotRead ? "is not a number"
                               : stored.verdict() == Verdict::TooHigh
                                   ? "is more than its register field can hold"
                                   : stored.why());
    }
    return false;
}

bool readStoredConstant(const std::string& key, const std::string& text, ConfigValueKind kind,
                        std::string& why, uint64_t max) {
    std::string how;
    if (checkConfigValue(kind, text, how, max)) {
        return true;
    }
    if (why.empty()) {
        why = storedValueFault(key, text, how);
    }
    return false;
}

bool readStoredConstant(const std::string& key, const std::string& text, std::string& why) {
    return readStoredConstant(key, text, configValueKindOf(key), why, configValueMaximumOf(key));
}

namespace {
// The reasons of the requirement check running (one at a time, on the thread that resolves the
// features).
std::map<std::string, std::string, std::less<>> g_unreadRequirementReasons;
}  // namespace

UnreadRequirementValues::UnreadRequirementValues(std::map<std::string, std::string, std::less<>> reasons) {
    // Replaces the whole map, so a second object alive at the same time would displace the first
    // one's reasons.
    g_unreadRequirementReasons = std::move(reasons);
}

UnreadRequirementValues::~UnreadRequirementValues() {
    g_unreadRequirementReasons.clear();
}

std::string UnreadRequirementValues::reasonOf(std::string_view name) {
    // The map is sorted, so among several messages containing `name` the alphabetically first
    // wins.
    for (const auto& [message, reason] : g_unreadRequirementReasons) {
        if (message.find(name) != std::string::npos) {
            return reason;
        }
    }
    return std::string();
}

}  // namespace pwr
