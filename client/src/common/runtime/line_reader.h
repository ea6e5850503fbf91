// Reading text files line by line, and trimming lines.
#pragma once
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

namespace pwr {

class LineReader {
  public:
    // Appends every non-empty line of the file, without its line end ("\n" or "\r\n"),
    // untrimmed. A null path does nothing; a file that cannot be opened appends nothing and,
    // with complain, logs an error.
    static void get_all_lines(const char* path, std::vector<std::string>& lines, bool complain);
    static void get_all_lines(const char* path, std::deque<std::string>& lines, bool complain);

    // Reads the stream to its end and appends every line trimmed, empty ones included (a
    // stream that ends with a line break gives a final empty line). A null stream does nothing.
    static void get_all_lines(FILE* fp, std::vector<std::string>& lines);
    static void get_all_lines(FILE* fp, std::deque<std::string>& lines);

    // Reads one whole line, line break included, into line (trimmed when asked) and returns
    // its length; 0 at the end of the stream. Every byte up to the line feed belongs to the
    // line, NUL bytes included. -1 for a null stream (with a warning) or a read error.
    static int getline(FILE* fp, std::string& line, bool trim);

    // Removes leading and trailing " \r\t\n" in place; a text made only of these is left
    // as it is.
    static void trim(std::string& text);
    // A trimmed copy; a text made only of " \r\t\n" gives "".
    static std::string trim(const std::string& text);
    // Removes every c in place.
    static void strip(std::string& text, char c);
};

}  // namespace pwr
