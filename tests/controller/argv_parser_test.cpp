// The argument-vector parser: option words, arguments, and the three errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controller/argv_parser.h"
#include "controller/run_options.h"
#include "support/test_support.h"

namespace {

// Everything one walk over a command line leaves behind, gathered so that a test can compare it
// after the parser and its environment are gone.
struct Parsed {
    std::vector<std::string> options;  // "<toString>=<argument>" per option returned
    int last = 0;                      // the result that ended the walk (0 or -1)
    std::string errors;
    std::vector<std::string> remaining;
};

// Feeds the words to a parser as a command line and collects the options until the walk ends,
// fails or reaches the program option.
Parsed parse(const std::vector<std::string>& words) {
    pwr::test::ScopedEnvironment env;
    // The program name takes position 0, so the positions in error messages count the given words
    // from 1: in "-h", "", "-v" the empty word is argument 2.
    std::vector<const char*> argv = {"pavrit"};
    for (const std::string& word : words) {
        // Just the pointers are stored; the characters belong to words, which must stay unchanged
        // while the parser runs.
        argv.push_back(word.c_str());
    }
    ArgvParser parser(static_cast<int>(argv.size()), argv.data(), getOptionTable());
    Parsed parsed;
    ArgvOption option;
    // A result of 1 means that an option was filled in. On 0 or -1 the loop ends before anything
    // is stored, so an option that fails does not appear in the list.
    while ((parsed.last = parser.getNextOption(option)) == 1) {
        parsed.options.push_back(option.toString() + "=" + option.argument);
        // What follows the program belongs to that program, so asking for another option would
        // read its arguments as our own. Here last stays 1.
        if (option.value == 'p') {
            break;
        }
    }
    parser.getRemainingArguments(parsed.remaining);
    // The text has to be copied out before env ends with this function.
    parsed.errors = env.errors().text();
    return parsed;
}

// One command line with the options, final result and exact error text it must give.
struct Case {
    const char* name;
    std::vector<std::string> words;
    std::vector<std::string> options;
    int last;
    const char* error;
};

TEST(ArgvParserTest, WalksTheWordsOneOptionAtATime) {
    // Several rows work in pairs. After -t, the word -5 is reported as a negative value, while -m
    // counts as an option and leaves the argument missing; -.5 is also taken for a number. In the
    // row with an empty word after -h, the expected list is empty: the refusal comes before -h is
    // handed out.
    const Case cases[] = {
        {"time and interval", {"-t", "10", "-n", "100"}, {"-t, --time=10", "-n, --interval=100"}, 0, ""},
        {"long names", {"--time", "5", "--max-detail"}, {"-t, --time=5", "-m, --max-detail="}, 0, ""},
        {"required argument missing at the end",
         {"--time"},
         {},
         -1,
         "ERROR: option \"-t, --time\" requires an argument, but none provided!\n"},
        {"a value after an option without argument",
         {"--max-detail", "5"},
         {},
         -1,
         "ERROR: option \"-m, --max-detail\" does NOT take any arguments, but argument \"5\" was "
         "specified!\n"},
        {"optional argument left out before an option",
         {"--list-plugins", "-h"},
         {"--list-plugins=", "-h, --help="},
         0,
         ""},
        {"optional argument taken", {"--list-plugins", "all"}, {"--list-plugins=all"}, 0, ""},
        {"a negative value is said to be negative",
         {"-t", "-5"},
         {},
         -1,
         "ERROR: option \"-t, --time\" was given the negative value -5, which it does not take!\n"},
        {"a negative number of several digits is said to be negative",
         {"-n", "-500"},
         {},
         -1,
         "ERROR: option \"-n, --interval\" was given the negative value -500, which it does not take!\n"},
        {"a negative interval is said to be negative",
         {"--interval", "-.5"},
         {},
         -1,
         "ERROR: option \"-n, --interval\" was given the negative value -.5, which it does not take!\n"},
        {"an option where a value belongs is no value",
         {"-t", "-m"},
         {},
         -1,
         "ERROR: option \"-t, --time\" requires an argument, but none provided!\n"},
        {"three dashes", {"---time"}, {}, -1, "ERROR: \"---time\" is not a valid option\n"},
        {"a lone dash", {"-"}, {}, -1, "ERROR: \"-\" is not a valid option\n"},
        {"two dashes alone", {"--"}, {}, -1, "ERROR: \"--\" is not a valid option\n"},
        {"grouped short options", {"-mz"}, {}, -1, "ERROR: \"-mz\" is not a valid option\n"},
        {"unknown long name", {"--foo"}, {}, -1, "ERROR: \"foo\" is not a valid option\n"},
        {"a value where an option belongs", {"foo"}, {}, -1, "ERROR: \"foo\" is not a valid option\n"},
        {"names are case-sensitive", {"--Help"}, {}, -1, "ERROR: \"Help\" is not a valid option\n"},
        {"no equals form",
         {"--list-plugins=metric"},
         {},
         -1,
         "ERROR: \"list-plugins=metric\" is not a valid option\n"},
        // An empty word used to end the walk as if the command line ended there, dropping
        // every word after it; it is refused instead.
        {"an empty word between options",
         {"-h", "", "-v"},
         {},
         -1,
         "ERROR: argument 2 is empty; an empty argument is not a valid option or value\n"},
        {"an empty word first",
         {"", "-t", "abc"},
         {},
         -1,
         "ERROR: argument 1 is empty; an empty argument is not a valid option or value\n"},
        {"an empty required argument",
         {"-o", ""},
         {},
         -1,
         "ERROR: argument 2 is empty; an empty argument is not a valid option or value\n"},
    };
    // Each row gets its own parser and environment through parse, so neither errors nor position
    // carry over.
    for (const Case& c : cases) {
        const Parsed parsed = parse(c.words);
        EXPECT_EQ(parsed.options, c.options) << c.name;
        EXPECT_EQ(parsed.last, c.last) << c.name;
        EXPECT_EQ(parsed.errors, c.error) << c.name;
    }
}

// The rules for words stop at the program's name: the unknown-looking options and even the empty
// word come back unchanged and in order, without an error.
TEST(ArgvParserTest, WordsAfterTheProgramAreLeftUntouched) {
    const Parsed parsed = parse({"-p", "prog.exe", "-x", "--y", ""});
    EXPECT_EQ(parsed.options, (std::vector<std::string>{"-p, --program=prog.exe"}));
    EXPECT_EQ(parsed.remaining, (std::vector<std::string>{"-x", "--y", ""}));
    EXPECT_EQ(parsed.errors, "");
}

// A short letter of 0 stands for an option that has just its long name, so no "-" form is shown
// for it.
TEST(ArgvParserTest, DisplayNamesShowTheFormsAnOptionHas) {
    EXPECT_EQ(ArgvOption('h', "help", NoArgument, 'h').toString(), "-h, --help");
    EXPECT_EQ(ArgvOption('t', "", RequiredArgument, 't').toString(), "-t");
    EXPECT_EQ(ArgvOption(0, "dry-run", NoArgument, 1001).toString(), "--dry-run");
}

}  // namespace
