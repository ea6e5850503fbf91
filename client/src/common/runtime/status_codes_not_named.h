// The codes of a status field that its list or map does not name. Such a code is no reading of
// the field's state: the plug-in leaves its time out of what the field feeds, and says each code
// once per field at the default verbosity:
//
//   ERROR: <feature>: The <field> field reads <code>, a code its <list or map> does not name
//   (<code>=<name>,...); <consequence>
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <utility>

#include "runtime/logging.h"
#include "runtime/unread_words.h"

namespace pwr {

class StatusCodesNotNamed {
  public:
    explicit StatusCodesNotNamed(std::string feature) : m_said(std::move(feature)) {}
    // `field`: the caller's key of the field (a list's position); `names`: a callable giving the
    // codes the list or map names, called the first time only.
    template <typename Names>
    void say(uint64_t field, uint64_t code, const std::string& fieldName, const char* namedBy,
             const char* consequence, Names&& names) {
        if (m_said.mark(code ^ (field << 56)) && isLogEnabled(PW_LOG_LEVEL_ERROR)) {
            sayLine_i(fieldName, code, namedBy, consequence, names());
        }
    }
    // Forgets the codes said (a new run).
    void clear() { m_said.clear(); }

  private:
    [[gnu::cold]] void sayLine_i(const std::string& fieldName, uint64_t code, const char* namedBy,
                                 const char* consequence, const std::string& names) const;
    UnreadWords m_said;
};

// The codes a list or map names, as "0=RC0,1=RC1,..." in code order, for the line above:
// `pairs` holds (code, name) pairs, or (name, code) pairs.
template <typename Pairs>
std::string namedCodes(const Pairs& pairs) {
    std::map<uint64_t, std::string> ordered;
    for (const auto& [first, second] : pairs) {
        if constexpr (std::is_convertible_v<decltype(first), std::string>) {
            ordered.emplace(static_cast<uint64_t>(second), first);
        } else {
            ordered.emplace(static_cast<uint64_t>(first), second);
        }
    }
    std::string text;
    for (const auto& [code, name] : ordered) {
        text += (text.empty() ? "" : ",") + std::to_string(code) + "=" + name;
    }
    return text;
}

}  // namespace pwr
