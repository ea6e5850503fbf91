// The command-line reader of pavrit: walks the argument vector and hands back one option
// of the option table at a time, with its argument.
//
// An option word is a dash and one letter (-t) or two dashes and a long name (--time);
// names match exactly. A required argument is the next word, which must not begin with
// "-"; an optional argument is the next word when that does not begin with "-". Nothing
// is ever split: no "--name=value", no "-t5", no grouped short options.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

enum ArgumentKind : int {
    NoArgument = 0,
    OptionalArgument = 1,
    RequiredArgument = 2,
};

// One option: a row of the option table, and what the parser hands back.
struct ArgvOption {
    ArgvOption() = default;
    ArgvOption(char shortName, std::string longName, ArgumentKind argumentKind, int value);

    // "-t, --time"; either half alone when the other name is missing.
    std::string toString() const;

    char shortName = 0;  // 0: none
    std::string longName;
    ArgumentKind argumentKind = NoArgument;
    int value = 0;  // how the caller recognises the option
    std::string argument;
};

class ArgvParser {
  public:
    // The class of one word of the command line (nested: the rule expressions have a
    // TokenKind of their own).
    enum TokenKind : int {
        EndOfArguments = 0,  // no word left
        Value = 1,           // no leading "-"
        ShortOption = 2,     // "-" and exactly one more character
        LongOption = 3,      // "--" and at least one more character, not a third "-"
        Invalid = 4,         // dashes only, "-" with several characters, three or more dashes, or empty
    };

    // Copies argv[1] to argv[argc - 1] and the option table.
    ArgvParser(int argc, const char* const* argv, const std::vector<ArgvOption>& table);

    // 1 with the next option (and its argument) in out; 0 when no word is left; -1 after
    // a malformed command line, whose reason has been logged at ERROR. A word that follows
    // an option and is not taken as its argument stays for the next call.
    int getNextOption(ArgvOption& out);
    // The table row whose short name (ShortOption) or long name (LongOption) is name.
    bool findOption(ArgvOption& out, const std::string& name, TokenKind kind) const;
    // Appends the words that getNextOption has not consumed, in order.
    void getRemainingArguments(std::vector<std::string>& out) const;

  private:
    // The class of the word at the index; name gets it without its leading dashes.
    TokenKind classify(uint64_t index, std::string& name) const;
    // The error for a word that is not a valid option (or is empty); returns -1.
    int refuse(uint64_t index) const;
    // The word at index is a negative number ("-5", "-.5"), which reads like an option.
    bool isNegativeNumber(uint64_t index) const;

    uint64_t cursor = 0;
    std::vector<std::string> arguments;
    std::vector<ArgvOption> options;
};
