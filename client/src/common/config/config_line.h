// The statement form that the collection and the output configuration files share:
// one statement per line, "#" starts a comment, and every statement is six tokens
// T0_T1_T2_T3_T4=V. Each parser brings its own grammar rules; reading a file, cutting
// comments, trimming, splitting and reporting a failed file are the same for both.
#pragma once
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace pwr {

// Removes blanks, tabs, carriage returns and line feeds from both ends, in place; a text
// of such characters only becomes empty.
void trimConfigLine(std::string& text);

// Splits a statement into six tokens: four each ending at the next "_", a fifth ending at
// the next "=", and the rest of the line. The separators are consumed; the tokens are not
// trimmed; line loses each token as it is cut. -1 when the line holds no "=" or a
// separator is missing (tokens untouched when there is no "="), else 0.
int splitConfigLine(std::vector<std::string>& tokens, std::string& line);

// The grammar of one parser: applied to the six tokens of a statement, 0 when the
// statement is accepted. It may throw a std::string, which fails the file.
using ConfigStatementRules = std::function<int(std::vector<std::string>& tokens)>;

// The longest line a configuration file may have, line feed included.
inline constexpr std::size_t kMaxConfigLineLength = 65536;

// The statement loop over an open stream: reads it line by line (a line ends at its line
// feed), skips a UTF-8 byte-order mark that starts the first line, cuts comments, trims,
// skips empty lines and hands each statement to the rules. 0 at the end of the input; -1
// after "ERROR parsing line <line>" (ERROR) at the first statement that the rules refuse,
// after "ERROR parsing line <number>: it is longer than 65536 bytes" (ERROR) at the first
// line longer than kMaxConfigLineLength, after "ERROR parsing line <number>: it holds a NUL
// byte" (ERROR) at the first line holding one, and after "ERROR reading line <number>"
// (ERROR) when the stream cannot be read. A statement that cannot be split throws the text
// "ERROR parsing line <line>"; texts thrown by the rules pass through.
int parseConfigStatements(FILE* fp, const ConfigStatementRules& rules);

// Reads one configuration file statement by statement and hands each to the rules.
// Stops at the first statement that cannot be split or that the rules refuse; what the
// rules stored before stays. 0 when every statement was accepted, else -1, after:
// - "Error opening config file <path>" on standard error when the file cannot be opened
//   or is no regular file (a directory, a named pipe or a device, which is said first as
//   "ERROR: cannot read the config file <path>: not a regular file");
// - the ERROR line of the statement loop and "ERROR parsing config file <path>" on
//   standard error when the rules refuse a statement or a line cannot be read or holds a
//   NUL byte;
// - "EXCEPTION CAUGHT: ERROR parsing line <line>" (ERROR) when a statement cannot be split,
//   and "EXCEPTION CAUGHT: <text>" when the rules throw a text.
int readConfigStatements(const std::string& path, const ConfigStatementRules& rules);

}  // namespace pwr
