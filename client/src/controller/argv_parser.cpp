/*
 * Turns a command line into options, one per call, by moving a cursor over words copied when the
 * parser is built. Each word is classed by its leading dashes, the option is looked up in the
 * table, and the word after it is classed too, to decide whether it is the option's argument. The
 * cursor is the only state that changes between calls, so getRemainingArguments can hand over
 * whatever it has not passed.
 */
#include "controller/argv_parser.h"

#include <cctype>

#include "runtime/logging.h"

ArgvOption::ArgvOption(char shortName, std::string longName, ArgumentKind argumentKind, int value)
    : shortName(shortName), longName(std::move(longName)), argumentKind(argumentKind), value(value) {}

std::string ArgvOption::toString() const {
    std::string text;
    if (shortName != 0) {
        text += '-';
        text += shortName;
    }
    if (shortName != 0 && !longName.empty()) {
        text += ", ";
    }
    if (!longName.empty()) {
        text += "--" + longName;
    }
    return text;
}

ArgvParser::ArgvParser(int argc, const char* const* argv, const std::vector<ArgvOption>& table)
    : options(table) {
    // Starts at 1 because argv[0] is the program's name. A null entry becomes an empty word, which
    // classify later refuses.
    for (int i = 1; i < argc; ++i) {
        arguments.emplace_back(argv[i] != nullptr ? argv[i] : "");
    }
}

ArgvParser::TokenKind ArgvParser::classify(uint64_t index, std::string& name) const {
    name.clear();
    if (index >= arguments.size()) {
        return EndOfArguments;
    }
    const std::string& word = arguments[index];
    if (word.empty()) {
        // An empty word is refused rather than taken for the end of the command line,
        // which would silently drop every word after it.
        return Invalid;
    }
    std::size_t dashes = 0;
    while (dashes < word.size() && word[dashes] == '-') {
        ++dashes;
    }
    if (dashes == 0) {
        name = word;
        return Value;
    }
    if (dashes == word.size()) {
        return Invalid;
    }
    if (dashes == 1) {
        // "-t" has two characters and passes; "-t5" has three and is refused here, not split.
        if (word.size() != 2) {
            return Invalid;
        }
        name = word.substr(1);
        return ShortOption;
    }
    if (dashes == 2) {
        name = word.substr(2);
        return LongOption;
    }
    return Invalid;
}

bool ArgvParser::isNegativeNumber(uint64_t index) const {
    if (index >= arguments.size()) {
        return false;
    }
    const std::string& word = arguments[index];
    // The cast matters: isdigit is undefined for a negative char.
    return word.size() > 1 && word[0] == '-' &&
           (std::isdigit(static_cast<unsigned char>(word[1])) != 0 || word[1] == '.');
}

int ArgvParser::refuse(uint64_t index) const {
    const std::string& word = arguments[index];
    if (word.empty()) {
        PW_ERROR("ERROR: argument %llu is empty; an empty argument is not a valid option or value\n",
                 static_cast<unsigned long long>(index + 1));
    } else {
        PW_ERROR("ERROR: \"%s\" is not a valid option\n", word.c_str());
    }
    return -1;
}

bool ArgvParser::findOption(ArgvOption& out, const std::string& name, TokenKind kind) const {
    for (const ArgvOption& row : options) {
        const bool match =
            (kind == ShortOption && row.shortName != 0 && !name.empty() && row.shortName == name[0]) ||
            (kind == LongOption && !row.longName.empty() && row.longName == name);
        if (match) {
            // Copies the whole row, so the first match in table order wins and the previous
            // contents of out are lost.
            out = row;
            return true;
        }
    }
    return false;
}

int ArgvParser::getNextOption(ArgvOption& out) {
    std::string name;
    const TokenKind kind = classify(cursor, name);
    if (kind == EndOfArguments) {
        return 0;
    }
    if (kind == Invalid) {
        // The cursor stays on the refused word, so calling again reports the same word.
        return refuse(cursor);
    }
    ++cursor;
    // A plain word in option position also ends here: its kind is Value, which findOption matches
    // against neither name.
    if (!findOption(out, name, kind)) {
        PW_ERROR("ERROR: \"%s\" is not a valid option\n", name.c_str());
        return -1;
    }
    out.argument.clear();

    std::string next;
    const TokenKind following = classify(cursor, next);
    // Tested before the class of the word: "-5" is classed as a short option and "-5.5" as
    // invalid, and both should get this message.
    if (out.argumentKind == RequiredArgument && isNegativeNumber(cursor)) {
        // "-5" reads like an option, but the user gave a value: say what is wrong with it.
        PW_ERROR("ERROR: option \"%s\" was given the negative value %s, which it does not take!\n",
                 out.toString().c_str(), arguments[cursor].c_str());
        return -1;
    }
    if (following == Invalid) {
        return refuse(cursor);
    }
    switch (out.argumentKind) {
        case NoArgument:
            if (following == Value) {
                PW_ERROR(
                    "ERROR: option \"%s\" does NOT take any arguments, but argument \"%s\" was specified!\n",
                    out.toString().c_str(), next.c_str());
                return -1;
            }
            return 1;
        case OptionalArgument:
            // Any other word stays for the next call. An empty argument then means that none was
            // given, since an empty word has already been refused.
            if (following == Value) {
                out.argument = next;
                ++cursor;
            }
            return 1;
        case RequiredArgument:
            if (following != Value) {
                PW_ERROR("ERROR: option \"%s\" requires an argument, but none provided!\n",
                         out.toString().c_str());
                return -1;
            }
            out.argument = next;
            ++cursor;
            return 1;
    }
    return 1;
}

void ArgvParser::getRemainingArguments(std::vector<std::string>& out) const {
    // Reads from the cursor without moving it, so a second call appends the same words again.
    for (uint64_t i = cursor; i < arguments.size(); ++i) {
        out.push_back(arguments[i]);
    }
}
