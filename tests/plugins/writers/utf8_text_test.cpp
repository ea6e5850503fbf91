/*
 * Runs a table of byte strings through the validity check and the mending function and compares
 * both results with the expected ones. The mended text is then checked again, since it has to be
 * valid whatever went in.
 */
#include "plugins/writers/utf8_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each ill-formed sequence becomes one U+FFFD, the longest ill-formed prefix at a time, and
// well-formed text stays as it is.
TEST(Utf8TextTest, IllFormedSequencesBecomeReplacementCharacters) {
    // U+FFFD in UTF-8. The number of copies shows how far a bad prefix reaches: E2 82 at the end
    // is a correct start cut short and gives one, while in E0 80 AF the 80 may not follow E0, so
    // each of the three bytes gives its own.
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        const char* name;
        std::string text;
        bool valid;
        std::string mended;
    } cases[] = {
        {"ascii", "core0 C6", true, "core0 C6"},
        {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true,
         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"lead without its continuation", "a\xC3(b", false, "a" + r + "(b"},
        {"stray continuation", "\x80x", false, r + "x"},
        {"overlong slash", "\xC0\xAF", false, r + r},
        {"overlong three bytes", "\xE0\x80\xAF", false, r + r + r},
        {"surrogate", "\xED\xA0\x80", false, r + r + r},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false, r + r + r + r},
        {"cut at the end", "ok\xE2\x82", false, "ok" + r},
        {"invalid lead", "\xFF", false, r},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf8::isValid(c.text), c.valid);
        std::string mended;
        utf8::replaceInvalid(c.text, mended);
        EXPECT_EQ(mended, c.mended);
        EXPECT_TRUE(utf8::isValid(mended));
    }
}

}  // namespace
