/*
 * Keeps the cells of one table as a flat run of records and lays them out once the final column
 * widths are known. writeCell() and writeText() add records through append(); dump() reads them
 * back in the same order and hands each to emit(), which pads it and counts the columns to find
 * the row ends. Rows are not marked in the store, so cells must be written row by row, left to
 * right, with none left out. A failed append is remembered and makes dump() return 1.
 */
#include "plugins/writers/text_table_spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "buffer/pv_extensible_backing_store.h"
#include "os/files.h"
#include "plugins/writers/record_reader.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"

namespace {

const char* const kTextTableSpoolTag = "text-writer-plugin";

// Writes the missing spaces in blocks of at most 64: 150 missing spaces go out as 64, 64 and 22. A
// text as long as the width or longer gets none.
void padTo(FILE* out, std::size_t length, std::size_t width) {
    static const char kSpaces[64] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                                     ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                                     ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                                     ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                                     ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    std::size_t missing = width > length ? width - length : 0;
    while (missing > 0) {
        const std::size_t n = missing < sizeof(kSpaces) ? missing : sizeof(kSpaces);
        std::fwrite(kSpaces, 1, n, out);
        missing -= n;
    }
}

}  // namespace

// With zero columns the spool is a block of lines: emit() then ends the line after each record.
TextTableSpool::TextTableSpool(std::size_t columns) : m_widths(columns, 0), m_store(kMemoryLimit) {}

TextTableSpool::~TextTableSpool() = default;

int TextTableSpool::append(const std::string& text) {
    // A record: its 32-bit little-endian length, then its bytes.
    const auto length = static_cast<uint32_t>(text.size());
    // A text of 300 bytes (0x12C) gets the prefix 2C 01 00 00.
    const uint8_t prefix[4] = {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
                               static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 24)};
    if (m_store.write(prefix, sizeof(prefix)) != static_cast<int>(sizeof(prefix)) ||
        m_store.write(text.data(), text.size()) != static_cast<int>(text.size())) {
        // Logged for the first failure of this spool, so a long table does not repeat the message
        // for each cell.
        if (!m_storeFailed) {
            PW_ERROR("ERROR: a table of the summary could not be kept (%s); it is cut short\n",
                     pwr::pw_strerrorText(errno).c_str());
        }
        m_storeFailed = true;
        return 1;
    }
    return 0;
}

int TextTableSpool::writeCell(const std::string& text, std::size_t column) {
    // Widths count bytes, not characters. A column past the last one widens nothing, yet its text
    // is still stored and takes the next place in the row.
    if (column < m_widths.size() && text.size() > m_widths[column]) {
        m_widths[column] = text.size();
    }
    return append(text);
}

int TextTableSpool::writeText(const std::string& text) {
    // In a spool with columns such a record takes up a cell's place when the table is dumped.
    return append(text);
}

// Writes one cell and moves the column on. With widths 4, 6 and 2, "ab" in column 0 becomes "ab"
// and two spaces plus the separator, and column turns 1; the cell in column 2 ends the line and
// sets it back to 0.
void TextTableSpool::emit(FILE* out, const std::string& separator, const char* text, std::size_t length,
                          std::size_t& column) {
    const std::size_t width = column < m_widths.size() ? m_widths[column] : 0;
    const bool last = m_widths.empty() || column + 1 >= m_widths.size();
    std::fwrite(text, 1, length, out);
    padTo(out, length, width);
    if (last) {
        std::fputc('\n', out);
    } else {
        std::fwrite(separator.data(), 1, separator.size(), out);
    }
    if (m_console) {
        std::fwrite(text, 1, length, stdout);
        padTo(stdout, length, width);
        if (last) {
            std::fputc('\n', stdout);
        } else {
            std::fwrite(separator.data(), 1, separator.size(), stdout);
        }
        std::fflush(stdout);
    }
    column = last ? 0 : column + 1;
}

int TextTableSpool::dump(FILE* out, const std::string& separator) {
    if (out == nullptr) {
        return 1;
    }
    std::fprintf(out, "%s\n", m_title.c_str());
    if (m_console) {
        std::printf("%s\n", m_title.c_str());
    }
    // A spool that lost a record is still written as far as it goes, but reports 1.
    int result = m_storeFailed ? 1 : 0;
    std::size_t column = 0;
    // Reading has to start at the first record, whatever position the store was left at.
    m_store.rewind();
    RecordReader reader([this](char* buffer, std::size_t capacity) { return m_store.read(buffer, capacity); },
                        m_store.size(), 256);
    std::string_view cell;
    for (;;) {
        const RecordReader::Result read = reader.next(cell);
        if (read == RecordReader::Result::Record) {
            emit(out, separator, cell.data(), cell.size(), column);
            continue;
        }
        if (read == RecordReader::Result::Failed) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kTextTableSpoolTag, "WARNING: Error reading file %s: %d\n",
                       getPath().c_str(), errno);
            // The rows copied so far stay in the output; the loop ends, and the closing line
            // breaks below are still written.
            result = 1;
        } else if (read == RecordReader::Result::Truncated) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kTextTableSpoolTag,
                       "WARNING: Temp file %s ends inside a record; the rest of its table is lost\n",
                       getPath().empty() ? "(memory)" : getPath().c_str());
            result = 1;
        }
        break;
    }
    if (column != 0) {
        std::fputc('\n', out);  // a row cut short still ends its line
        if (m_console) {
            std::fputc('\n', stdout);
        }
    }
    std::fputc('\n', out);
    if (m_console) {
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    return result;
}
