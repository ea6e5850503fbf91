// One table (or one block of texts) of the summary file, kept until the file is assembled
// at the end of the run: the cell texts in length-prefixed records, the width of each
// column, and a title. Small tables stay in memory; once a table holds more than
// kMemoryLimit bytes its records go on to a temporary file of its own, which is opened
// only while a batch is appended or the table is read back, so the number of open
// descriptors does not grow with the number of tables. The file is removed when the
// spool goes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

class TextTableSpool {
  public:
    static constexpr std::size_t kMemoryLimit = 64 * 1024;

    explicit TextTableSpool(std::size_t columns);
    ~TextTableSpool();
    TextTableSpool(const TextTableSpool&) = delete;
    TextTableSpool& operator=(const TextTableSpool&) = delete;

    // The warnings about spill files that cannot be made are given once per run; a new run
    // gives them again.
    static void resetWarnings();

    // Appends a cell of the column and raises the column's width to the text's length.
    int writeCell(const std::string& text, std::size_t column);
    // Appends a text line; the widths stay as they are.
    int writeText(const std::string& text);
    // Copies the table into out: the title line, every row with each cell left-aligned to
    // its column's width and followed by the separator (the last of a row by "\n"), and an
    // empty line. Echoed to standard output with the console flag. 0, or 1 when out is null
    // or the spool could not be read whole.
    int dump(FILE* out, const std::string& separator);

    void setTitle(const std::string& title) { m_title = title; }
    void setConsole(bool console) { m_console = console; }
    std::size_t columnCount() const { return m_widths.size(); }
    std::size_t width(std::size_t column) const { return column < m_widths.size() ? m_widths[column] : 0; }
    // The path of the spill file; empty while the table is held in memory.
    const std::string& getPath() const { return m_path; }

  private:
    int append(const std::string& text);
    // Moves the records held in memory to the spill file; false when that failed (the
    // records then stay in memory).
    bool spill();
    bool createSpillFile();
    void emit(FILE* out, const std::string& separator, const char* text, std::size_t length,
              std::size_t& column);

    std::string m_title;
    std::vector<std::size_t> m_widths;
    bool m_console = false;
    std::string m_memory;  // records not spilled
    std::string m_path;
    uint64_t m_spilledBytes = 0;
    bool m_spillFailed = false;
};
