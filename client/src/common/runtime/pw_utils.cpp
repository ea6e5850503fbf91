/*
 * Helpers for bounded C strings, number and token parsing, CSV cells, paths, file opening and
 * environment lookups. Text to integer conversion meets in parseNumber, on which extract_number_i
 * and readIntervalOptionMs build. Opening a file for writing runs from openFileHandle through
 * mkpath, which creates the parent directories, to fopen. Open failures are logged through
 * warnOpenFailed and pw_strerror, and the two stream openers save errno before logging and put it
 * back for their caller. Apart from the counters in getUniqueIDFor, which a mutex guards, no
 * function here keeps state between calls.
 */
#include "runtime/pw_utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>

#include "os/cpuid.h"
#include "os/env.h"
#include "os/error.h"
#include "os/files.h"
#include "runtime/logging.h"
#include "runtime/tokenizer.h"

// Returns the length the full text needs, so a result of size or more means the text was cut:
// "abcdef" with size 4 stores "abc" and returns 6. Unlike vsnprintf, a null buffer does not
// measure the text; it yields 0 for size 0 and -1 otherwise.
extern "C" int pw_vsnprintf(char* buffer, size_t size, const char* format, va_list args) {
    if (buffer == nullptr) {
        return size == 0 ? 0 : -1;
    }
    if (format == nullptr) {
        if (size > 0) {
            buffer[0] = '\0';
        }
        return -1;
    }
    const int needed = std::vsnprintf(buffer, size, format, args);
    // A failed conversion may leave partial text behind, so the buffer is emptied for callers that
    // ignore the result.
    if (needed < 0 && size > 0) {
        buffer[0] = '\0';
    }
    return needed;
}

extern "C" int pw_snprintf(char* buffer, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int needed = pw_vsnprintf(buffer, size, format, args);
    va_end(args);
    return needed;
}

// Unlike strncpy, this terminates the copy whenever size is at least 1 and does not pad the rest
// with zeros. A null source gives an empty string.
extern "C" char* pw_strncpy(char* destination, const char* source, size_t size) {
    if (destination == nullptr || size == 0) {
        return destination;
    }
    size_t n = 0;
    if (source != nullptr) {
        // Testing n + 1 keeps one byte free for the terminator: with size 4 the loop stops at n =
        // 3, after three characters.
        while (n + 1 < size && source[n] != '\0') {
            destination[n] = source[n];
            ++n;
        }
    }
    destination[n] = '\0';
    return destination;
}

namespace pwr {

namespace {

constexpr char kForeignSeparator = '\\';

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Returns -1 for a character that is no hex digit. Decimal parsing uses it too, so callers must
// compare the value with their base.
int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool hasHexPrefix(std::string_view text) {
    return text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

// Logs the failure of opening path with the error number and its text.
void warnOpenFailed(const char* path, int errnum) {
    // The error text is built only when the warning will be printed.
    if (!isLogEnabled(PW_LOG_LEVEL_WARNING)) {
        return;
    }
    char text[256];
    pw_strerror(errnum, text, sizeof(text));
    PW_WARNING("WARNING: Failed to open file: %s, errnum: %d, error: %s\n", path, errnum, text);
}

}  // namespace

// The copy comes from malloc, so the caller releases it with free. Null is returned for null text
// or when memory runs out.
char* pv_strndup(const char* text, size_t n) {
    if (text == nullptr) {
        return nullptr;
    }
    // strnlen looks at no more than n bytes, so text needs no terminator if it has at least n
    // readable bytes.
    const size_t length = strnlen(text, n);
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy == nullptr) {
        return nullptr;
    }
    std::memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

// Only the exact values "Y" and "y" count as set; "yes", "1" and an unset variable all give false.
bool check_env(const char* name) {
    if (name == nullptr) {
        PW_WARNING("WARNING: NULL name passed to check_env!\n");
        return false;
    }
    const auto value = pwr::os::getEnv(name);
    return value.has_value() && (*value == "Y" || *value == "y");
}

// tokNum counts from 1. The text must split into exactly expectedCount tokens, otherwise the
// result is empty, even if the wanted token exists. Null delimiters mean a single space.
std::string get_required_token(const std::string& text, int tokNum, int expectedCount,
                               const char* delimiters) {
    // Together the two tests also force expectedCount to be at least 1, which makes the later cast
    // to size_t and the index tokNum - 1 valid.
    if (tokNum < 1 || expectedCount < tokNum) {
        PW_WARNING("WARNING: tok_num = %d, max_num_toks = %d\n", tokNum, expectedCount);
        return {};
    }
    Tokenizer tokenizer(text, delimiters != nullptr ? delimiters : " ");
    const std::vector<std::string>& tokens = tokenizer.get_all_tokens();
    if (tokens.size() != static_cast<size_t>(expectedCount)) {
        PW_WARNING("WARNING: invalid # toks = %lu (expected %lu)\n",
                   static_cast<unsigned long>(tokens.size()), static_cast<unsigned long>(expectedCount));
        return {};
    }
    return tokens[static_cast<size_t>(tokNum - 1)];
}

// Splits rest at one separator: the part before it goes to token, the part after it stays in rest.
// Calling it until it returns -1 walks the tokens. With "a,b,c" the first call gives "a" and
// leaves "b,c"; with fromEnd it gives "a,b" and leaves "c". For "a," the call gives "a" and
// empties rest, so no empty last token follows.
int getNextToken(std::string& token, std::string& rest, char separator, bool fromEnd) {
    if (rest.empty()) {
        return -1;
    }
    const size_t at = fromEnd ? rest.rfind(separator) : rest.find(separator);
    if (at == std::string::npos) {
        token = rest;
        rest.clear();
        return 0;
    }
    token = rest.substr(0, at);
    rest.erase(0, at + 1);
    return 0;
}

// Checks the form only and does not trim blanks. It accepts "-12", "0x1F" and "1.5", while "", "-"
// and "." fail because they hold no digit. parseNumber rejects the dot, so a true result here does
// not promise that parseNumber succeeds.
bool isNumber(const std::string& text) {
    std::string_view digits(text);
    if (!digits.empty() && digits[0] == '-') {
        digits.remove_prefix(1);
    }
    // Three characters are required so that a bare "0x" is not taken as hex; its 'x' then fails as
    // a decimal digit.
    const bool hex = digits.size() >= 3 && hasHexPrefix(digits);
    if (hex) {
        digits.remove_prefix(2);
    }
    bool anyDigit = false;
    for (const char c : digits) {
        if (c == '.') {
            continue;
        }
        const bool ok = hex ? hexDigitValue(c) >= 0 : (c >= '0' && c <= '9');
        if (!ok) {
            return false;
        }
        anyDigit = true;
    }
    return anyDigit;
}

// Accepts surrounding blanks, an optional '-' and a decimal or 0x integer. out is written only on
// success, so a caller's default survives a failure.
bool parseNumber(const std::string& text, uint64_t& out) {
    std::string_view digits(text);
    while (!digits.empty() && isBlank(digits.front())) {
        digits.remove_prefix(1);
    }
    while (!digits.empty() && isBlank(digits.back())) {
        digits.remove_suffix(1);
    }
    const bool negative = !digits.empty() && digits[0] == '-';
    if (negative) {
        digits.remove_prefix(1);
    }
    const bool hex = hasHexPrefix(digits);
    if (hex) {
        digits.remove_prefix(2);
    }
    if (digits.empty()) {
        return false;
    }
    const uint64_t base = hex ? 16 : 10;
    uint64_t value = 0;
    for (const char c : digits) {
        const int digit = hexDigitValue(c);
        // hexDigitValue also maps letters, so 'a' gives 10 and is refused here when the base is
        // 10.
        if (digit < 0 || static_cast<uint64_t>(digit) >= base) {
            return false;
        }
        // Tests before multiplying, since the product itself could wrap. For 18446744073709551615
        // the last step has value 1844674407370955161 and digit 5, whose limit is that same
        // number, so it passes; with a last digit of 6 the limit drops by one and the text is
        // refused.
        if (value > (UINT64_MAX - static_cast<uint64_t>(digit)) / base) {
            return false;  // does not fit 64 bits
        }
        value = value * base + static_cast<uint64_t>(digit);
    }
    // A negative number is stored in two's complement form: "-1" becomes UINT64_MAX, and casting
    // to a signed 64-bit type gives -1 back.
    out = negative ? uint64_t{0} - value : value;
    return true;
}

// Returns 0 for text that does not parse, so the caller cannot tell that from a real "0".
unsigned long extract_number_i(const std::string& text) {
    uint64_t value = 0;
    return parseNumber(text, value) ? static_cast<unsigned long>(value) : 0UL;
}

// Leaves milliseconds untouched and logs the reason when the value is refused, so the caller must
// set the default beforehand.
bool readIntervalOptionMs(const std::string& name, const std::string& value, uint16_t& milliseconds) {
    const std::size_t first = value.find_first_not_of(" \t");
    uint64_t number = 0;
    const char* why = nullptr;
    // The sign is checked before parsing because parseNumber wraps negatives:
    // "-18446744073709551615" would come back as 1 and pass the range test.
    if (first != std::string::npos && value[first] == '-') {
        why = "the interval is negative";
    } else if (!parseNumber(value, number)) {
        why = "the interval is no number of milliseconds";
    } else if (number == 0 || number > 65535) {
        why = "the interval must be from 1 to 65535 milliseconds";
    }
    if (why != nullptr) {
        PW_ERROR("ERROR: --option %s=%s: %s; the default interval is kept.\n", name.c_str(), value.c_str(), why);
        return false;
    }
    milliseconds = static_cast<uint16_t>(number);
    return true;
}

// Each name has its own counter. The map creates a missing entry as 0, so the first call for a
// name returns 0 and the next one 1. The lock covers lookup and increment together, so two threads
// cannot get the same number for a name.
uint64_t getUniqueIDFor(const std::string& name) {
    static std::mutex mutex;
    static std::map<std::string, uint64_t> nextIds;
    std::lock_guard<std::mutex> lock(mutex);
    return nextIds[name]++;
}

std::string getUniqueName(const std::string& name) {
    return name + "-" + std::to_string(getUniqueIDFor(name));
}

std::string getUpperCaseString(const std::string& text) {
    std::string upper(text);
    for (char& c : upper) {
        // toupper is defined only for EOF and unsigned char values, so a negative char must be
        // converted first.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return upper;
}

bool csvCellNeedsQuotes(std::string_view text) {
    return text.find_first_of(",\"\r\n") != std::string_view::npos;
}

// Text with a comma, quote or line break is wrapped in quotes and its inner quotes are doubled:
// a"b becomes "a""b". Other text is returned unchanged.
std::string csvCell(std::string_view text) {
    if (!csvCellNeedsQuotes(text)) {
        return std::string(text);
    }
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"') {
            quoted += '"';
        }
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

// Quotes each line as its own cell and keeps the line breaks between them outside the quotes,
// whereas csvCell would put the whole text into one quoted cell.
std::string csvCellLines(std::string_view text) {
    std::string lines;
    for (;;) {
        const std::size_t end = text.find('\n');
        // On the last line end is npos, and substr then takes all that remains.
        lines += csvCell(text.substr(0, end));
        if (end == std::string_view::npos) {
            return lines;
        }
        lines += '\n';
        text.remove_prefix(end + 1);
    }
}

std::string getMetricTag(std::string text) {
    text = getUpperCaseString(text);
    std::replace(text.begin(), text.end(), ' ', '-');
    return text;
}

// Queries subleaf 0 of the leaf. A null pointer skips that register.
void getCpuid(uint32_t leaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx) {
    const pwr::os::CpuidResult r = pwr::os::cpuid(leaf, 0);
    if (eax != nullptr)
        *eax = r.eax;
    if (ebx != nullptr)
        *ebx = r.ebx;
    if (ecx != nullptr)
        *ecx = r.ecx;
    if (edx != nullptr)
        *edx = r.edx;
}

// Only the low 8 bits of each argument are used, a in bits 16-23 and b in bits 8-15: a = 1 and b =
// 2 give 0x100102F0.
uint32_t getPCIAddress(uint32_t a, uint32_t b) {
    return ((a & 0xFF) << 16) | ((b & 0xFF) << 8) | 0x100000F0u;
}

// A stepping of 0 on either side matches any stepping; family and model must be equal.
bool fmsMatches(const FMS& a, const FMS& b) {
    if (a.family != b.family || a.model != b.model) {
        return false;
    }
    return a.stepping == 0 || b.stepping == 0 || a.stepping == b.stepping;
}

std::string getDosPath(const std::string& path) {
    return PathOps::normalizePathSeparator(path);
}

// Creates the directories in front of each separator, not what follows the last one: "out/a/f.csv"
// creates "out" and then "out/a". To create the final directory too, end the path with a
// separator. On failure it returns -1 and leaves the directories already made.
int mkpath(const std::string& path) {
    const std::string normalized = PathOps::normalizePathSeparator(path);
    for (size_t at = normalized.find(pwr::os::kPathSeparator); at != std::string::npos;
         at = normalized.find(pwr::os::kPathSeparator, at + 1)) {
        if (at == 0) {
            continue;  // the root of an absolute path
        }
        if (!pwr::os::createDirectory(normalized.substr(0, at))) {
            const int errnum = errno;  // kept for callers that report it
            PW_WARNING("WARNING: CreateDirectoryA returned error: %d, Last Error: %d\n", 0,
                       static_cast<int>(pwr::os::getLastError()));
            errno = errnum;
            return -1;
        }
    }
    return 0;
}

bool isDir(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (isLogEnabled(PW_LOG_LEVEL_WARNING)) {
            char text[256];
            pw_strerror(errno, text, sizeof(text));
            PW_WARNING("WARNING: stat error in isDir for file %s: %s\n", path.c_str(), text);
        }
        return false;
    }
    return S_ISDIR(st.st_mode);
}

// On failure *out is null and errno holds the cause. Modes starting with 'w' or 'a' first create
// the parent directories; of the others, only those starting with 'r' are accepted.
bool openFileHandle(FILE** out, const char* path, const char* mode) {
    if (out != nullptr) {
        *out = nullptr;
    }
    if (out == nullptr || path == nullptr || mode == nullptr) {
        errno = EINVAL;
        return false;
    }
    const bool writing = mode[0] == 'w' || mode[0] == 'a';
    if (!writing && mode[0] != 'r') {
        errno = EINVAL;
        return false;
    }
    int errnum = 0;
    if (writing && mkpath(path) != 0) {
        errnum = errno;
        PW_WARNING("WARNING: Error creating file: %s!\n", path);
    } else {
        *out = std::fopen(path, mode);
        if (*out != nullptr) {
            return true;
        }
        errnum = errno;
    }
    warnOpenFailed(path, errnum);
    if (errnum == EACCES) {
        PW_ERROR(
            "ERROR: Cannot create output files. Check if you have write permissions to result directory.\n");
    }
    // Logging may have changed errno since the failure, so the saved value is put back.
    errno = errnum;
    return false;
}

bool openRegularFileHandle(FILE** out, const std::string& path, std::string& reason) {
    *out = nullptr;
    const int fd = pwr::os::openRegularFile(path, reason);
    if (fd < 0) {
        const int errnum = errno;
        // EINVAL is logged with the reason text from openRegularFile, other errors with the
        // system's text for the number.
        if (errnum == EINVAL) {
            PW_ERROR("ERROR: cannot read %s: %s\n", path.c_str(), reason.c_str());
        } else {
            warnOpenFailed(path.c_str(), errnum);
        }
        errno = errnum;
        return false;
    }
    *out = ::fdopen(fd, "rb");
    // After a successful fdopen the stream owns the descriptor and fclose releases both. On
    // failure the descriptor is still ours and has to be closed here.
    if (*out == nullptr) {
        const int errnum = errno;
        reason = std::strerror(errnum);
        ::close(fd);
        errno = errnum;
        return false;
    }
    return true;
}

// Appends to out and keeps what it already holds. Double quotes are removed from the path first,
// and a path that is empty after that gives false.
bool doGlob(const std::string& path, std::deque<std::string>& out) {
    std::string pattern(path);
    pattern.erase(std::remove(pattern.begin(), pattern.end(), '"'), pattern.end());
    PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << "Glob: original path = " << path << ", trimmed path = " << pattern
                                     << std::endl;
    if (pattern.empty()) {
        return false;
    }
    // Without a wildcard the path is passed on as it is, with no check that it exists.
    if (pattern.find_first_of("*?[]^") == std::string::npos) {
        out.push_back(pattern);
        return true;
    }
    PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << "Glob is executing command: "
                                     << "ls 2>/dev/null " << pattern << std::endl;
    std::vector<std::string> matches;
    if (!pwr::os::expandGlob(pattern, matches)) {
        return false;
    }
    // Only the new matches are sorted; entries from earlier calls stay in front of them.
    std::sort(matches.begin(), matches.end());
    out.insert(out.end(), matches.begin(), matches.end());
    return true;
}

// The directory keeps its trailing slash, so directory + file can be opened directly: "a/b.txt"
// gives "a/" and "b.txt", and "b.txt" gives "./" and "b.txt". A path ending in '/' gives an empty
// file.
void extract_dir_and_file_from_path(const std::string& path, std::string& directory, std::string& file) {
    const size_t at = path.rfind('/');
    if (at == std::string::npos) {
        directory = "./";
        file = path;
        return;
    }
    directory = path.substr(0, at + 1);
    file = path.substr(at + 1);
}

// Returns 0 on success and 1 on failure, when descriptor is -1. The mode 0666 matters only if
// flags ask for creation, and the umask then reduces it.
int pw_open(int& descriptor, const char* path, int flags) {
    descriptor = path != nullptr ? ::open(path, flags, 0666) : -1;
    if (descriptor >= 0) {
        return 0;
    }
    const int errnum = path != nullptr ? errno : EINVAL;
    warnOpenFailed(path != nullptr ? path : "(null)", errnum);
    return 1;
}

void pw_strerror(int errnum, char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) {
        PW_WARNING("WARNING: strerror_s failed to get description of previous error\n");
        return;
    }
    // The GNU form returns the text, which may or may not live in buffer.
    const char* text = strerror_r(errnum, buffer, size);
    if (text == nullptr) {
        buffer[0] = '\0';
        PW_WARNING("WARNING: strerror_s failed to get description of previous error\n");
        return;
    }
    // When the text lies outside buffer it must be copied in, cut to size if needed, because
    // callers read only buffer.
    if (text != buffer) {
        pw_strncpy(buffer, text, size);
    }
}

std::string pw_strerrorText(int errnum) {
    char text[256];
    pw_strerror(errnum, text, sizeof(text));
    return text;
}

// True only for something that can be opened for reading, so a file without read permission counts
// as missing.
bool pw_fileExists(const char* path) {
    if (path == nullptr) {
        return false;
    }
    FILE* file = std::fopen(path, "r");
    if (file == nullptr) {
        return false;
    }
    struct stat st {};
    // Opening a directory with "r" can succeed on Linux, so the open alone does not prove that
    // this is a file.
    const bool regular = ::fstat(::fileno(file), &st) == 0 && !S_ISDIR(st.st_mode);
    std::fclose(file);
    return regular;
}

// neededSize includes the terminator, so the value "abc" needs 4. Pass a null buffer with size 0
// to ask for the size first. An unset variable returns 0 with neededSize 0, while a set but empty
// one reports 1.
int pw_getenv(size_t* neededSize, char* buffer, size_t size, const char* name) {
    if (neededSize == nullptr || name == nullptr || (buffer == nullptr && size != 0)) {
        return EINVAL;
    }
    if (buffer != nullptr) {
        buffer[0] = '\0';
    }
    const auto value = pwr::os::getEnv(name);
    if (!value.has_value()) {
        *neededSize = 0;
        return 0;
    }
    *neededSize = value->size() + 1;
    if (buffer == nullptr) {
        return 0;
    }
    // A value that does not fit is not cut: the buffer stays empty and neededSize tells how much
    // to provide.
    if (size < *neededSize) {
        return ERANGE;
    }
    std::memcpy(buffer, value->c_str(), *neededSize);
    return 0;
}

// Returns 0 or an error number. freopen closes the old stream even when it fails, so stream must
// not be used after an error.
int pw_freopen(FILE** out, const char* path, const char* mode, FILE* stream) {
    if (out == nullptr || path == nullptr || mode == nullptr || stream == nullptr) {
        return EINVAL;
    }
    *out = std::freopen(path, mode, stream);
    return *out != nullptr ? 0 : errno;
}

int pw_dup2(FILE* from, FILE* to) {
    if (from == nullptr || to == nullptr) {
        return -1;
    }
    // Text still buffered in to must reach its old target before the descriptor is redirected, or
    // it would end up in from's file.
    std::fflush(to);
    return ::dup2(::fileno(from), ::fileno(to)) >= 0 ? 0 : -1;
}

// Changes text in place, one character for one, and returns the same string. Only the first
// character of replacement is used; a null or empty replacement changes nothing.
std::string& StringOps::replaceChars(std::string& text, const std::vector<char>& chars,
                                     const char* replacement) {
    if (replacement == nullptr || replacement[0] == '\0') {
        return text;
    }
    for (char& c : text) {
        if (std::find(chars.begin(), chars.end(), c) != chars.end()) {
            c = replacement[0];
        }
    }
    return text;
}

// Returns the text from the first occurrence of part to the end, part included: "key=1" with "="
// gives "=1". Without a match the whole text comes back.
std::string StringOps::getSubString(const std::string& text, const std::string& part) {
    const size_t at = text.find(part);
    return at == std::string::npos ? text : text.substr(at);
}

// An empty list gives false, while an empty string in the list matches any text.
bool StringOps::containsAny(const std::string& text, const std::vector<std::string>& list) {
    return std::any_of(list.begin(), list.end(),
                       [&](const std::string& part) { return text.find(part) != std::string::npos; });
}

std::string PathOps::normalizePathSeparator(const std::string& path) {
    std::string normalized(path);
    std::replace(normalized.begin(), normalized.end(), kForeignSeparator, pwr::os::kPathSeparator);
    return normalized;
}

// Backslashes are converted first, so they separate names too. A path that ends in a separator
// gives an empty name.
std::string PathOps::getFilenameFromPath(const std::string& path) {
    const std::string normalized = normalizePathSeparator(path);
    const size_t at = normalized.rfind(pwr::os::kPathSeparator);
    return at == std::string::npos ? normalized : normalized.substr(at + 1);
}

std::string PathOps::getPathSeparator() {
    return pwr::os::kPathSeparatorString;
}

}  // namespace pwr
