/*
 * Checks a tokenizer that can return all tokens as a list or hand them out one by one from a
 * cursor. The list form leaves the cursor alone, so the two can be mixed, and either can be given
 * other delimiters for a single call.
 */
#include "runtime/tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Tokens = std::vector<std::string>;

struct SplitCase {
    const char* text;
    const char* delimiters;
    Tokens tokens;
};

class TokenizerSplitTest : public ::testing::TestWithParam<SplitCase> {};

// The stored list and the one-by-one form must agree on every text.
TEST_P(TokenizerSplitTest, AllTokensAndNextTokenAgree) {
    const SplitCase& c = GetParam();
    pwr::Tokenizer tokenizer(c.text, c.delimiters);
    // The list is taken first on purpose: had it moved the cursor, the loop below would miss
    // tokens.
    EXPECT_EQ(tokenizer.get_all_tokens(), c.tokens);
    Tokens oneByOne;
    while (const char* token = tokenizer.get_next_token()) {
        oneByOne.emplace_back(token);
    }
    EXPECT_EQ(oneByOne, c.tokens);
    EXPECT_EQ(tokenizer.get_next_token(), nullptr) << "stays exhausted";
    EXPECT_EQ(tokenizer.str_get_next_token(), "");
}

// Runs of delimiters yield no empty tokens, so ",a,,b," gives just a and b. Null delimiters give
// no tokens, while an empty set leaves the text whole.
INSTANTIATE_TEST_SUITE_P(Cases, TokenizerSplitTest,
                         ::testing::Values(SplitCase{",a,,b,", ",", {"a", "b"}}, SplitCase{",,,", ",", {}},
                                           SplitCase{"", ",", {}}, SplitCase{"abc", ",", {"abc"}},
                                           SplitCase{"a b\tc", " \t", {"a", "b", "c"}},
                                           SplitCase{"KEY=VAL;X", "=;", {"KEY", "VAL", "X"}},
                                           SplitCase{"a,b", nullptr, {}}, SplitCase{"a,b", "", {"a,b"}}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(TokenizerTest, NextTokenMayChangeDelimitersBetweenCalls) {
    static const char kComma[] = ",";
    pwr::Tokenizer tokenizer("cpu=0,1 = x", kComma);
    EXPECT_STREQ(tokenizer.get_next_token("="), "cpu");
    EXPECT_STREQ(tokenizer.get_next_token(","), "0");
    EXPECT_STREQ(tokenizer.get_next_token(" ="), "1");
    // Each call consumes the one delimiter that ended its token, which leaves "= x" here. With no
    // argument the constructor's comma applies again; the previous " =" would have given "x".
    EXPECT_EQ(tokenizer.str_get_next_token(), "= x");
    EXPECT_EQ(tokenizer.get_next_token(nullptr), nullptr);
}

TEST(TokenizerTest, AllTokensWithOtherDelimitersLeavesStateAlone) {
    static const char kComma[] = ",";
    pwr::Tokenizer tokenizer("a=1,b=2", kComma);
    EXPECT_EQ(tokenizer.get_all_tokens("=,"), (Tokens{"a", "1", "b", "2"}));
    EXPECT_EQ(tokenizer.get_all_tokens(kComma), (Tokens{"a=1", "b=2"}));
    EXPECT_EQ(tokenizer.get_all_tokens(nullptr), Tokens{});
    EXPECT_EQ(tokenizer.get_all_tokens(), (Tokens{"a=1", "b=2"}));
    // After four list calls the cursor is still at the start.
    EXPECT_EQ(tokenizer.str_get_next_token(), "a=1");
}

TEST(TokenizerTest, CopyDoesNotShareTheHandedOutToken) {
    static const char kComma[] = ",";
    pwr::Tokenizer source("a,b,c", kComma);
    const char* first = source.get_next_token();
    pwr::Tokenizer copy(source);
    EXPECT_STREQ(copy.get_next_token(), "b") << "the copy continues from the same cursor";
    // A returned token points into storage of its tokenizer, so the copy needs storage of its own.
    EXPECT_STREQ(first, "a") << "the source's token survives the copy's call";
    pwr::Tokenizer assigned("x", kComma);
    assigned = source;
    // Assignment takes over the text and the cursor, so "x" is gone and reading goes on at "b".
    EXPECT_STREQ(assigned.get_next_token(), "b");
    EXPECT_STREQ(first, "a");
    EXPECT_STREQ(source.get_next_token(), "b");
}

}  // namespace
