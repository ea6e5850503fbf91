/*
 * Checks how UnreadWords reports words that read as all ones. A caller passes a key and a name to
 * say, which logs one error line under the prefix given to the constructor and remembers the key,
 * so a repeat returns false and logs nothing. The log is captured by ScopedEnvironment, made first
 * in the tests that compare text.
 */
#include "runtime/unread_words.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

using pwr::test::ScopedEnvironment;

TEST(UnreadWordsTest, EachWordIsSaidOnceAtTheDefaultVerbosity) {
    ScopedEnvironment scope(PW_LOG_LEVEL_ERROR);
    pwr::UnreadWords words("pch-ps-on");
    EXPECT_TRUE(words.say(7, "PS_ON# counter"));
    EXPECT_FALSE(words.say(7, "PS_ON# counter"));
    // A key of bit 40 would become 0 if it were cut to 32 bits. The third argument takes the place
    // of the default ending about samples left out.
    EXPECT_TRUE(words.say(uint64_t{1} << 40, std::string("register SLP_S0_CFG"), "its table is left out"));
    EXPECT_FALSE(words.say(uint64_t{1} << 40, "register SLP_S0_CFG", "its table is left out"));
    EXPECT_TRUE(words.said(7));
    EXPECT_FALSE(words.said(8));
    EXPECT_EQ(words.count(), 2u);
    EXPECT_EQ(scope.errors().text(),
              "ERROR: pch-ps-on: The PS_ON# counter reads all ones (no reading); the samples that read so are left "
              "out of the report\n"
              "ERROR: pch-ps-on: The register SLP_S0_CFG reads all ones (no reading); its table is left out\n");
}

TEST(UnreadWordsTest, AMarkedWordIsNotSaidAgainAndAClearedOneIsSaidAnew) {
    ScopedEnvironment scope(PW_LOG_LEVEL_ERROR);
    pwr::UnreadWords words("dpst");
    // mark records the key without logging, so the say that follows returns false and the log
    // stays empty until clear forgets the key.
    EXPECT_TRUE(words.mark(3));
    EXPECT_FALSE(words.say(3, "duty word"));
    EXPECT_EQ(scope.errors().text(), "");
    words.clear();
    EXPECT_TRUE(words.say(3, "duty word"));
    EXPECT_NE(scope.errors().text().find("ERROR: dpst: The duty word reads all ones"), std::string::npos);
}

// The samples after the first that read a word so build no text: the name is made once.
TEST(UnreadWordsTest, ANamedWordIsNamedOnlyTheFirstTime) {
    ScopedEnvironment scope(PW_LOG_LEVEL_ERROR);
    pwr::UnreadWords words("ddr-bw");
    int named = 0;
    const std::string counter = "RD_CAS";
    for (int sample = 0; sample < 3; ++sample) {
        words.say(4, [&] {
            ++named;
            return "counter " + counter;
        });
    }
    EXPECT_EQ(named, 1);
    EXPECT_EQ(scope.errors().text(),
              "ERROR: ddr-bw: The counter RD_CAS reads all ones (no reading); the samples that read so are left out "
              "of the report\n");
}

TEST(UnreadWordsTest, AllOnesIsTheWordsOwnWidth) {
    EXPECT_TRUE(pwr::readsAllOnes(uint32_t{0xFFFFFFFFu}));
    EXPECT_FALSE(pwr::readsAllOnes(uint32_t{0xFFFF0000u}));
    // The same low 32 bits as the first check, but the upper half of the 64-bit word is 0, so this
    // is a reading.
    EXPECT_FALSE(pwr::readsAllOnes(uint64_t{0xFFFFFFFFu}));
    EXPECT_TRUE(pwr::readsAllOnes(~uint64_t{0}));
}

}  // namespace
