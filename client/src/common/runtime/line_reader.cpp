/*
 * Reads text line by line, from a path or from an open stream, and trims or strips strings in
 * place. The path readers split with std::getline and skip empty lines, while the stream readers
 * go through LineReader::getline and keep them. One template per source serves both vector and
 * deque, adding to what the container already holds.
 */
#include "runtime/line_reader.h"

#include <algorithm>
#include <fstream>

#include "runtime/logging.h"

namespace pwr {

namespace {

constexpr const char* kBlanks = " \r\t\n";

template <typename Lines>
void readFileLines(const char* path, Lines& lines, bool complain) {
    if (path == nullptr) {
        return;
    }
    std::ifstream in(path);
    if (!in.is_open()) {
        if (complain) {
            PW_LOG_STREAM(PW_LOG_LEVEL_ERROR) << "could NOT open file " << path << "!" << std::endl;
        }
        return;
    }
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();  // a line written with "\r\n"
        }
        if (!line.empty()) {
            lines.push_back(line);
        }
    }
}

template <typename Lines>
void readStreamLines(FILE* fp, Lines& lines) {
    if (fp == nullptr) {
        return;
    }
    std::string line;
    while (LineReader::getline(fp, line, true) >= 0) {
        lines.push_back(line);
        // getline returns 0, not -1, at the end of the stream, so this test ends the loop. For
        // "a\n" the first call stops at the line feed and the second meets the end, giving "a" and
        // "".
        if (std::feof(fp)) {
            break;
        }
    }
}

}  // namespace

void LineReader::get_all_lines(const char* path, std::vector<std::string>& lines, bool complain) {
    readFileLines(path, lines, complain);
}

void LineReader::get_all_lines(const char* path, std::deque<std::string>& lines, bool complain) {
    readFileLines(path, lines, complain);
}

void LineReader::get_all_lines(FILE* fp, std::vector<std::string>& lines) {
    readStreamLines(fp, lines);
}

void LineReader::get_all_lines(FILE* fp, std::deque<std::string>& lines) {
    readStreamLines(fp, lines);
}

int LineReader::getline(FILE* fp, std::string& line, bool trim) {
    line.clear();
    if (fp == nullptr) {
        PW_WARNING("WARNING: NULL fp in %s:%d!\n", "pwr::LineReader::getline", 200);
        return -1;
    }
    // A line ends at its line feed whatever bytes it holds: a NUL byte is part of the line.
    for (int c = std::getc(fp); c != EOF; c = std::getc(fp)) {
        line.push_back(static_cast<char>(c));
        if (c == '\n') {
            break;
        }
    }
    // getc returns EOF for a read error as well as for the end; the error flag tells them apart.
    if (std::ferror(fp)) {
        return -1;
    }
    if (trim) {
        LineReader::trim(line);
    }
    return static_cast<int>(line.size());
}

void LineReader::trim(std::string& text) {
    const size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string::npos) {
        return;
    }
    const size_t last = text.find_last_not_of(kBlanks);
    // The tail goes first so that first stays valid: "  ab \n" has first 2 and last 3, becomes "
    // ab", then "ab".
    text.erase(last + 1);
    text.erase(0, first);
}

std::string LineReader::trim(const std::string& text) {
    // The in-place trim would leave such a text unchanged.
    if (text.find_first_not_of(kBlanks) == std::string::npos) {
        return {};
    }
    std::string copy(text);
    trim(copy);
    return copy;
}

void LineReader::strip(std::string& text, char c) {
    text.erase(std::remove(text.begin(), text.end(), c), text.end());
}

}  // namespace pwr
