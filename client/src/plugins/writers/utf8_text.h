// Texts that go into JSON files must be valid UTF-8, or no reader can parse the file. Names
// come from configuration files and machine data as bytes, so a text is checked before it
// is written and every byte sequence that is not UTF-8 becomes U+FFFD.
#pragma once
#include <string>
#include <string_view>

namespace utf8 {

// True when the text is well-formed UTF-8: no stray continuation bytes, no overlong forms,
// no surrogates, nothing above U+10FFFF, no sequence cut short.
bool isValid(std::string_view text);

// The text with each ill-formed sequence (its longest ill-formed prefix, as Unicode
// recommends) replaced by U+FFFD; valid text is copied unchanged.
void replaceInvalid(std::string_view text, std::string& out);

}  // namespace utf8
