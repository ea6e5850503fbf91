/*
 * Reads a configuration file and hands its statements, one at a time, to the caller's rules as six
 * tokens. readConfigStatements opens the file and owns the stream; parseConfigStatements pulls
 * bounded lines from it, cleans and splits them, reusing one line buffer and one token vector
 * throughout. Failures travel two ways: a return of -1 after a logged error, or a thrown text,
 * which readConfigStatements turns into -1 but a direct caller of parseConfigStatements must catch
 * itself.
 */
#include "config/config_line.h"

#include <cstdint>
#include <cstdio>
#include <exception>
#include <utility>

#include <cerrno>

#include <unistd.h>

#include "os/files.h"
#include "runtime/line_reader.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"

namespace pwr {

namespace {

// Closes the file on every way out of the reader.
struct FileCloser {
    FILE* fp;
    ~FileCloser() {
        if (fp != nullptr) {
            std::fclose(fp);
        }
    }
};

void reportException(const std::string& text) {
    PW_LOG_STREAM(PW_LOG_LEVEL_ERROR) << "EXCEPTION CAUGHT: " << text << std::endl;
}

}  // namespace

void trimConfigLine(std::string& text) {
    text = LineReader::trim(std::as_const(text));
}

int splitConfigLine(std::vector<std::string>& tokens, std::string& line) {
    if (line.find('=') == std::string::npos) {
        return -1;
    }
    tokens.clear();
    // Only the first four underscores separate, so the fifth token may hold more: "A_B_C_D_E_F=1"
    // gives A, B, C, D, "E_F" and "1".
    for (int i = 0; i < 4; ++i) {
        const std::size_t separator = line.find('_');
        if (separator == std::string::npos) {
            return -1;
        }
        tokens.push_back(line.substr(0, separator));
        line.erase(0, separator + 1);
    }
    const std::size_t equals = line.find('=');
    // The check at the top does not cover this: in "A=1_B_C_D_E" the "=" leaves with the first
    // token, and none remains here.
    if (equals == std::string::npos) {
        return -1;
    }
    tokens.push_back(line.substr(0, equals));
    line.erase(0, equals + 1);
    tokens.push_back(line);
    return 0;
}

namespace {

// Reads one line, its line feed included, of at most kMaxConfigLineLength bytes: 1 for a
// line, 0 at the end of the stream, -1 for a read error, -2 for a longer line (whose start
// is in line).
int readBoundedLine(FILE* fp, std::string& line) {
    line.clear();
    for (int c = std::getc(fp); c != EOF; c = std::getc(fp)) {
        // Tested before the byte is added, so a line of exactly the limit passes. The rest of a
        // longer line stays unread in the stream, so the caller has to stop rather than read on.
        if (line.size() == kMaxConfigLineLength) {
            return -2;
        }
        line.push_back(static_cast<char>(c));
        if (c == '\n') {
            break;
        }
    }
    // An error outranks bytes already read, so a half-read line is not parsed. A last line without
    // a line feed still counts as a line.
    if (std::ferror(fp)) {
        return -1;
    }
    return line.empty() ? 0 : 1;
}

}  // namespace

int parseConfigStatements(FILE* fp, const ConfigStatementRules& rules) {
    if (fp == nullptr) {
        return -1;
    }
    std::string line;
    std::vector<std::string> tokens;
    uint64_t number = 0;
    for (int read = readBoundedLine(fp, line); read != 0; read = readBoundedLine(fp, line)) {
        ++number;
        if (read == -1) {
            PW_LOG_STREAM(PW_LOG_LEVEL_ERROR) << "ERROR reading line " << number << std::endl;
            return -1;
        }
        if (read == -2) {
            PW_LOG_STREAM(PW_LOG_LEVEL_ERROR) << "ERROR parsing line " << number << ": it is longer than "
                                              << kMaxConfigLineLength << " bytes" << std::endl;
            return -1;
        }
        // An editor may start the file with a UTF-8 byte-order mark: it is no part of the text.
        if (number == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) {
            line.erase(0, 3);
        }
        // Runs before the comment is cut, so a NUL byte inside a comment fails the file too.
        if (line.find('\0') != std::string::npos) {
            PW_LOG_STREAM(PW_LOG_LEVEL_ERROR) << "ERROR parsing line " << number << ": it holds a NUL byte"
                                              << std::endl;
            return -1;
        }
        const std::size_t comment = line.find('#');
        if (comment != std::string::npos) {
            line.erase(comment);
        }
        trimConfigLine(line);
        if (line.empty()) {
            continue;
        }
        // splitConfigLine consumes line, so the messages below need this copy to show the whole
        // statement.
        const std::string statement = line;
        if (splitConfigLine(tokens, line) != 0) {
            throw "ERROR parsing line " + statement;
        }
        if (rules(tokens) != 0) {
            PW_LOG_STREAM(PW_LOG_LEVEL_ERROR) << "ERROR parsing line " << statement << std::endl;
            return -1;
        }
    }
    return 0;
}

int readConfigStatements(const std::string& path, const ConfigStatementRules& rules) {
    // A named pipe or a device is refused before anything could wait on it or read it
    // without end.
    std::string reason;
    const int descriptor = os::openRegularFile(path, reason);
    FileCloser file{descriptor >= 0 ? ::fdopen(descriptor, "r") : nullptr};
    if (file.fp == nullptr) {
        // Once fdopen succeeds, fclose also closes the descriptor; when it fails, the descriptor
        // is still open and is closed here.
        if (descriptor >= 0) {
            ::close(descriptor);
        } else if (errno == EINVAL) {
            PW_ERROR("ERROR: cannot read the config file %s: %s\n", path.c_str(), reason.c_str());
        }
        std::fprintf(stderr, "Error opening config file %s\n", path.c_str());
        return -1;
    }
    try {
        if (parseConfigStatements(file.fp, rules) == 0) {
            return 0;
        }
        std::fprintf(stderr, "ERROR parsing config file %s\n", path.c_str());
    } catch (const std::string& text) {
        reportException(text);
    } catch (const std::exception& error) {
        reportException(error.what());
    }
    return -1;
}

}  // namespace pwr
