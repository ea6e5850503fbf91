// One table (or one block of texts) of the summary file, kept until the file is assembled
// at the end of the run: the cell texts in length-prefixed records, the width of each
// column, and a title. The records are kept in a spill-to-disk store: small tables stay in
// memory; once a table holds more than kMemoryLimit bytes its records go on to the spill
// file that every store shares (made with its name removed, so that nothing is left behind
// however the run ends; where no folder can hold it, the records stay in memory), so the
// number of open descriptors does not grow with the number of tables.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "buffer/pv_extensible_backing_store.h"

class TextTableSpool {
  public:
    static constexpr std::size_t kMemoryLimit = 64 * 1024;

    explicit TextTableSpool(std::size_t columns);
    ~TextTableSpool();
    TextTableSpool(const TextTableSpool&) = delete;
    TextTableSpool& operator=(const TextTableSpool&) = delete;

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
    // The name the spill file was made under once the table spilled; empty while the table
    // is held in memory.
    const std::string& getPath() const { return m_store.getFileName(); }

  private:
    int append(const std::string& text);
    void emit(FILE* out, const std::string& separator, const char* text, std::size_t length,
              std::size_t& column);

    std::string m_title;
    std::vector<std::size_t> m_widths;
    bool m_console = false;
    pwr::PVExtensibleBackingStore m_store;
    bool m_storeFailed = false;  // a record could not be kept (out of memory)
};
