// One over-time table of the text writers: a title, column titles and rows of text cells
// that arrive one row at a time. Completed rows are encoded as length-prefixed records
// (one per column, then the row token "\n"), first in memory and, once the table outgrows
// kMemoryLimit, in a spill-to-disk store whose window is no larger: a table holds about
// kMemoryLimit in memory whatever the length of the recording, and small tables hold no
// file. Columns may be added after rows were stored; older rows are completed with the
// default cell text when the table is written out, every cell right-aligned to its
// column's width, so no row can be written before the last one has arrived. A title or
// cell holding a comma or a double quote is kept quoted, as a comma-separated file needs.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pwr {
class PVExtensibleBackingStore;
}

class ColumnStore {
  public:
    static constexpr std::size_t kMaxColumns = 65536;
    static constexpr std::size_t kMemoryLimit = 64 * 1024;

    ColumnStore(const std::string& title, const std::string& defaultText);
    ~ColumnStore();
    ColumnStore(const ColumnStore&) = delete;
    ColumnStore& operator=(const ColumnStore&) = delete;

    // The new column's index; -1, with a warning, when the table already has kMaxColumns.
    int addColumn(const std::string& title);
    // Sets the cell of the row being built; 1, with a warning, for a column not added yet.
    int setCell(std::string_view text, uint16_t column);
    // Completes the row being built; 1 when it could not be stored (then the table's
    // writeTable fails too).
    int endRow();
    // Forgets the cells of the row being built.
    void dropRow();
    // Writes the title (each of its lines a CSV cell), the header line, every row and an
    // empty line; 0, or 1 when out is null, the rows could not be read back whole, a row was
    // lost or a write failed (errno then tells why the write failed).
    int writeTable(FILE* out, const std::string& separator, bool leadingBlankLine);

    std::size_t columnCount() const { return m_titles.size(); }
    const std::string& getTitle() const { return m_title; }
    // Whether the rows went on to a spill-to-disk store.
    bool isSpilled() const { return m_store != nullptr; }

  private:
    // The text bound for the output file, written in large pieces.
    class Output;

    bool storeRecords(const std::string& bytes);
    void writeAligned(Output& out, std::string_view text, std::size_t column) const;

    std::string m_title;
    std::string m_defaultText;
    std::vector<std::string> m_titles;
    std::vector<uint64_t> m_widths;
    std::vector<std::string> m_pending;
    std::vector<uint8_t> m_pendingSet;
    std::string m_row;     // the encoded row, reused
    std::string m_quoted;  // a quoted cell, reused
    std::string m_memory;  // rows not in the store
    std::unique_ptr<pwr::PVExtensibleBackingStore> m_store;
    bool m_storeRefused = false;
    bool m_rowLost = false;
    uint64_t m_rows = 0;
};
