// Small text, number, path and file helpers used by every library: bounded formatting
// and copying, token and number handling, unique names, directory creation, file
// opening with uniform warnings, and thin wrappers over the C runtime.
//
// Paths use the native separator (pwr::os::kPathSeparator). Configuration text may
// write either separator; normalizePathSeparator/getDosPath turn "\" into the native one.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/fms.h"

// Bounded formatting: write at most size - 1 characters and always terminate the buffer.
// The result is the length the whole text needs (size or more means it was cut), or -1
// when the format cannot be processed. A null buffer with size 0 writes nothing and
// gives 0.
extern "C" int pw_vsnprintf(char* buffer, size_t size, const char* format, va_list args);
extern "C" int pw_snprintf(char* buffer, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Copies at most size - 1 characters of source and always terminates destination.
extern "C" char* pw_strncpy(char* destination, const char* source, size_t size);

namespace pwr {

// A malloc'ed copy of at most n characters plus a terminator; null for a null text or
// when memory runs out. Release it with free().
char* pv_strndup(const char* text, size_t n);

// True only when the variable exists and is exactly "Y" or "y".
bool check_env(const char* name);

// The token with number tokNum (counted from 1) of text split at delimiters (null means
// " "), provided the text has exactly expectedCount tokens; otherwise a warning and "".
std::string get_required_token(const std::string& text, int tokNum, int expectedCount,
                               const char* delimiters);

// Splits rest at its first (fromEnd: last) separator: token gets the part before it and
// rest the part after it; without a separator token takes all of rest. -1 for an empty
// rest (nothing changes), else 0.
int getNextToken(std::string& token, std::string& rest, char separator, bool fromEnd);

// An optionally "-"-signed decimal number, or hexadecimal digits after "0x"/"0X"; "."
// characters are skipped anywhere, but at least one digit is required.
bool isNumber(const std::string& text);

// Reads an unsigned number: hexadecimal after "0x"/"0X", decimal otherwise ("010" is ten).
// Blanks around the number are allowed; anything else after it, an empty text or a value
// beyond 64 bits is a failure. One leading "-" negates modulo 2^64 as strtoul does.
// Returns false and leaves out untouched on failure.
bool parseNumber(const std::string& text, uint64_t& out);
// parseNumber, giving 0 when the text is no number.
unsigned long extract_number_i(const std::string& text);
// The value of an interval sub-option ("--option <name>=<value>"): milliseconds from 1 to
// 65535. False, after an ERROR line that says why (negative, no number, out of range) and
// that the default interval is kept, for any other value.
bool readIntervalOptionMs(const std::string& name, const std::string& value, uint16_t& milliseconds);

// A per-name counter, process-wide: 0 on the first call with a name, then 1, 2, ...
uint64_t getUniqueIDFor(const std::string& name);
// name + "-" + getUniqueIDFor(name): "cpu-0", "cpu-1", ...
std::string getUniqueName(const std::string& name);

std::string getUpperCaseString(const std::string& text);
// A cell of a comma-separated file: a text holding a comma, a double quote or a line break
// in double quotes, each double quote doubled; any other text as it is.
bool csvCellNeedsQuotes(std::string_view text);
std::string csvCell(std::string_view text);
// A block of one-cell rows (a table's title and its units line, a title that is lines of
// text): each line as a cell of its own, the lines joined by "\n" again.
std::string csvCellLines(std::string_view text);
// Upper case, blanks turned into hyphens: "cpu c state" -> "CPU-C-STATE".
std::string getMetricTag(std::string text);

// CPUID of leaf, sub-leaf 0; null out-pointers are skipped.
void getCpuid(uint32_t leaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx);
// The address word the collection driver takes for a PCI access.
uint32_t getPCIAddress(uint32_t a, uint32_t b);
// Family and model equal, and the steppings equal unless one of them is 0.
bool fmsMatches(const FMS& a, const FMS& b);

// A copy with every foreign separator turned into the native one.
std::string getDosPath(const std::string& path);
// Creates every directory before a separator of path; the text after the last separator
// is a file name and is not created. 0 on success, -1 on failure (with a warning).
int mkpath(const std::string& path);
bool isDir(const std::string& path);
// Opens path with a C mode. "w..." and "a..." create the parent directories first, "r..."
// does not, any other mode fails at once. On failure *out is null, errno tells why and a
// warning has been logged.
bool openFileHandle(FILE** out, const char* path, const char* mode);
// Opens a regular file for binary reading without waiting on it: a named pipe or a device
// is refused with an ERROR line. On failure *out is null and reason tells why ("not a
// regular file" or the system's text); an open that fails logs openFileHandle's warning.
bool openRegularFileHandle(FILE** out, const std::string& path, std::string& reason);
// Appends path, without its double quotes, to out. A path with wildcard characters is
// expanded (matches appended in sorted order; none is fine). False for an empty path or
// when the pattern cannot be expanded.
bool doGlob(const std::string& path, std::deque<std::string>& out);
// Splits at the last "/": ("a/b/c.txt") -> "a/b/", "c.txt"; ("c.txt") -> "./", "c.txt";
// ("a/") -> "a/", "".
void extract_dir_and_file_from_path(const std::string& path, std::string& directory, std::string& file);

// Opens a descriptor with flags (a created file is readable and writable). 0 on success,
// else a warning and 1.
int pw_open(int& descriptor, const char* path, int flags);
// The system's text for errnum into buffer (always terminated).
void pw_strerror(int errnum, char* buffer, size_t size);
// The same text as a string.
std::string pw_strerrorText(int errnum);
// A 64-bit count as the type printf's %llu takes.
inline unsigned long long asULL(uint64_t value) {
    return static_cast<unsigned long long>(value);
}
bool pw_fileExists(const char* path);
// The value of an environment variable into buffer. *neededSize is its length plus the
// terminator, 0 when it is not set. A null buffer with size 0 only reports the size.
// Returns 0, or ERANGE when the buffer is too small (buffer then holds "").
int pw_getenv(size_t* neededSize, char* buffer, size_t size, const char* name);
// Reopens stream on path; 0 with *out set on success, else the error number.
int pw_freopen(FILE** out, const char* path, const char* mode, FILE* stream);
// Makes to's descriptor a duplicate of from's. 0 on success, -1 otherwise.
int pw_dup2(FILE* from, FILE* to);

class StringOps {
  public:
    // Replaces, in place, every character listed in chars by replacement[0] (nothing
    // happens for a null or empty replacement); returns text.
    static std::string& replaceChars(std::string& text, const std::vector<char>& chars,
                                     const char* replacement);
    // The tail of text from the first occurrence of part on; all of text without one.
    static std::string getSubString(const std::string& text, const std::string& part);
    // True when any of list occurs in text (an empty entry always does).
    static bool containsAny(const std::string& text, const std::vector<std::string>& list);
    // True when part occurs in text (an empty part always does).
    static bool contains(const std::string& text, std::string_view part) {
        return text.find(part) != std::string::npos;
    }
};

class PathOps {
  public:
    static std::string normalizePathSeparator(const std::string& path);
    // The part after the last separator of the normalised path; all of it without one.
    static std::string getFilenameFromPath(const std::string& path);
    static std::string getPathSeparator();
};

}  // namespace pwr
