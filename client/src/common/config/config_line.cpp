#include "config/config_line.h"

#include <cstdint>
#include <cstdio>
#include <exception>
#include <utility>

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
    for (int i = 0; i < 4; ++i) {
        const std::size_t separator = line.find('_');
        if (separator == std::string::npos) {
            return -1;
        }
        tokens.push_back(line.substr(0, separator));
        line.erase(0, separator + 1);
    }
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) {
        return -1;
    }
    tokens.push_back(line.substr(0, equals));
    line.erase(0, equals + 1);
    tokens.push_back(line);
    return 0;
}

int parseConfigStatements(FILE* fp, const ConfigStatementRules& rules) {
    std::string line;
    std::vector<std::string> tokens;
    uint64_t number = 0;
    for (int length = LineReader::getline(fp, line, false); length != 0;
         length = LineReader::getline(fp, line, false)) {
        ++number;
        if (length < 0) {
            PW_LOG_STREAM(PW_LOG_LEVEL_ERROR) << "ERROR reading line " << number << std::endl;
            return -1;
        }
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
    FileCloser file{std::fopen(path.c_str(), "r")};
    if (file.fp == nullptr || isDir(path)) {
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
