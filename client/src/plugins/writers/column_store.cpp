/*
 * Gathers a text table row by row and prints it once the width of every column is known. setCell
 * fills the pending row, endRow encodes it as records, and storeRecords keeps those in memory or
 * moves them to the spill store. writeTable reads the records back in order through a RecordReader
 * and pads each cell to the widest text seen in its column. A row that could not be stored is
 * remembered, so that the final write reports failure even if the printing itself succeeds.
 */
#include "plugins/writers/column_store.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "buffer/pv_extensible_backing_store.h"
#include "plugins/writers/record_reader.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"

namespace {

const char* const kColumnStoreTag = "text-writer-plugin";
const char kRowToken = '\n';

}  // namespace

// Text bound for the output, written in large pieces.
class ColumnStore::Output {
  public:
    // Text passes kFlushSize before append flushes it, so twice that size is reserved to avoid
    // most reallocations.
    explicit Output(FILE* out) : m_out(out) { m_text.reserve(kFlushSize * 2); }
    ~Output() { flush(); }
    void append(std::string_view text) {
        m_text.append(text.data(), text.size());
        if (m_text.size() >= kFlushSize) {
            flush();
        }
    }
    // Neither spaces nor put flushes; what they add waits for the next append or an explicit
    // flush.
    void spaces(std::size_t count) { m_text.append(count, ' '); }
    void put(char c) { m_text.push_back(c); }
    void flush() {
        if (!m_text.empty()) {
            // Cleared so that a value left by an earlier call is not taken for this failure; EIO
            // stands in when fwrite sets none.
            errno = 0;
            if (std::fwrite(m_text.data(), 1, m_text.size(), m_out) != m_text.size() && m_error == 0) {
                m_error = errno != 0 ? errno : EIO;
            }
            // The text is dropped even after a failed write, which keeps memory bounded; m_error
            // still holds the first failure.
            m_text.clear();
        }
    }
    // The error of the first write that failed; 0 when none did.
    int error() const { return m_error; }

  private:
    static constexpr std::size_t kFlushSize = 64 * 1024;
    FILE* m_out;
    std::string m_text;
    int m_error = 0;
};

ColumnStore::ColumnStore(const std::string& title, const std::string& defaultText)
    : m_title(title), m_defaultText(defaultText) {}

// Defined here because the header only forward-declares the store, and unique_ptr needs the
// complete type to delete it.
ColumnStore::~ColumnStore() = default;

int ColumnStore::addColumn(const std::string& title) {
    // At this limit the indices run from 0 to 65535, exactly what setCell's uint16_t column can
    // name.
    if (m_titles.size() >= kMaxColumns) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kColumnStoreTag,
                   "WARNING: Table %s already has %zu columns; column %s is not added\n", m_title.c_str(),
                   m_titles.size(), title.c_str());
        return -1;
    }
    // The four vectors grow together, so an index checked against m_titles is valid in all of
    // them. The width starts at the length of the title as printed, quotes included.
    m_titles.push_back(pwr::csvCell(title));
    m_widths.push_back(m_titles.back().size());
    m_pending.emplace_back();
    m_pendingSet.push_back(0);
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kColumnStoreTag, "INFO: Column#%zu width=%zu\n", m_titles.size(), title.size());
    return static_cast<int>(m_titles.size() - 1);
}

int ColumnStore::setCell(std::string_view text, uint16_t column) {
    if (column >= m_titles.size()) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kColumnStoreTag,
                   "WARNING: Trying to set data for a column %u before adding it to the store.Columns added=%zu\n",
                   static_cast<unsigned>(column), m_titles.size());
        return 1;
    }
    // The width must count the quotes, so quoting comes first. The quoted text lives in a member
    // because the view has to stay valid until it is copied below.
    if (pwr::csvCellNeedsQuotes(text)) {
        m_quoted = pwr::csvCell(text);
        text = m_quoted;
    }
    m_widths[column] = std::max<uint64_t>(m_widths[column], text.size());
    m_pending[column].assign(text.data(), text.size());
    m_pendingSet[column] = 1;
    return 0;
}

void ColumnStore::dropRow() {
    // Only the flags are reset: the strings keep their allocations, and endRow ignores a string
    // whose flag is 0.
    std::fill(m_pendingSet.begin(), m_pendingSet.end(), 0);
}

int ColumnStore::endRow() {
    const bool info = pwr::isLogEnabled(PW_LOG_LEVEL_INFO, kColumnStoreTag);
    m_row.clear();
    for (std::size_t i = 0; i < m_titles.size(); ++i) {
        // An unset cell is stored as the default text, so a row has one record for each column
        // that exists at this moment.
        const std::string& text = m_pendingSet[i] != 0 ? m_pending[i] : m_defaultText;
        RecordReader::appendRecord(m_row, text.data(), text.size());
        if (info) {
            pwr::logFormatted(PW_LOG_LEVEL_INFO, "INFO: Wrote %d\n", static_cast<int>(text.size()));
            pwr::logFormatted(PW_LOG_LEVEL_INFO, "INFO: Wrote %s\n", text.c_str());
        }
    }
    // Reset before the row is stored, so that a failed store cannot leak these cells into the next
    // row.
    dropRow();
    RecordReader::appendRecord(m_row, &kRowToken, 1);
    if (info) {
        pwr::logFormatted(PW_LOG_LEVEL_INFO, "INFO: Wrote the row complete token\n");
    }
    if (!storeRecords(m_row)) {
        if (!m_rowLost) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kColumnStoreTag, "WARNING: Could not store a row of table %s\n", m_title.c_str());
        }
        m_rowLost = true;
        return 1;
    }
    ++m_rows;
    return 0;
}

bool ColumnStore::storeRecords(const std::string& bytes) {
    if (m_store != nullptr) {
        return m_store->write(bytes.data(), bytes.size()) == static_cast<int>(bytes.size());
    }
    m_memory += bytes;
    // Tested after appending: with 65,500 bytes held, a row of 100 makes 65,600, which passes
    // 65,536, and that row spills together with the older ones.
    if (m_memory.size() < kMemoryLimit || m_storeRefused) {
        return true;
    }
    auto store =
        std::make_unique<pwr::PVExtensibleBackingStore>(pwr::PVExtensibleBackingStore::kTableWindowLimit);
    if (!store->isOpen()) {
        // The table stays in memory.
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kColumnStoreTag, "WARNING: Failed to initialize buffer.\n");
        m_storeRefused = true;
        return true;
    }
    // m_memory stays untouched until the whole copy has succeeded, so a failed spill loses no row;
    // m_storeRefused then stops a new attempt at every later row.
    if (store->write(m_memory.data(), m_memory.size()) != static_cast<int>(m_memory.size())) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kColumnStoreTag, "WARNING: Failed to initialize buffer.\n");
        m_storeRefused = true;
        return true;
    }
    m_store = std::move(store);
    // Swapping with a temporary releases the allocation, which clear() need not do.
    std::string().swap(m_memory);
    return true;
}

void ColumnStore::writeAligned(Output& out, std::string_view text, std::size_t column) const {
    const uint64_t width = column < m_widths.size() ? m_widths[column] : 0;
    // With a width of 5, "12" gets three spaces. The test also keeps the unsigned subtraction from
    // wrapping when the text is longer, which is then written whole.
    if (width > text.size()) {
        out.spaces(static_cast<std::size_t>(width - text.size()));
    }
    out.append(text);
}

int ColumnStore::writeTable(FILE* out, const std::string& separator, bool leadingBlankLine) {
    if (out == nullptr) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kColumnStoreTag, "WARNING: Please provide a valid output file to write\n");
        return 1;
    }
    Output buffer(out);
    if (leadingBlankLine) {
        buffer.put('\n');
    }
    // Each line of the title is a row of one cell: a name with a comma or a quote keeps its
    // line together.
    buffer.append(pwr::csvCellLines(m_title));
    buffer.put('\n');
    for (std::size_t i = 0; i < m_titles.size(); ++i) {
        if (i > 0) {
            buffer.append(separator);
            buffer.put(' ');
        }
        writeAligned(buffer, m_titles[i], i);
    }
    buffer.put('\n');
    const bool info = pwr::isLogEnabled(PW_LOG_LEVEL_INFO, kColumnStoreTag);
    if (info) {
        for (uint64_t width : m_widths) {
            pwr::logFormatted(PW_LOG_LEVEL_INFO, "INFO: Column width=%llu\n", static_cast<unsigned long long>(width));
        }
    }
    int result = m_rowLost ? 1 : 0;
    uint64_t total = m_memory.size();
    std::size_t memoryOffset = 0;
    if (m_store != nullptr) {
        m_store->rewind();
        total = m_store->size();
    }
    // The reader's buffer follows the table size within bounds: 100 bytes of rows give 4096,
    // 3,000,000 give 1,048,576. Inside the lambda, buffer is the reader's memory and hides the
    // Output of that name.
    RecordReader reader(
        [&](char* buffer, std::size_t capacity) -> int {
            if (m_store != nullptr) {
                return m_store->read(buffer, capacity);
            }
            const std::size_t n = std::min(capacity, m_memory.size() - memoryOffset);
            std::memcpy(buffer, m_memory.data() + memoryOffset, n);
            memoryOffset += n;
            return static_cast<int>(n);
        },
        total, static_cast<std::size_t>(std::clamp<uint64_t>(total, 4096, 0x100000)));
    std::size_t column = 0;
    std::string_view cell;
    for (;;) {
        const RecordReader::Result read = reader.next(cell);
        if (read != RecordReader::Result::Record) {
            if (read != RecordReader::Result::End) {
                PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kColumnStoreTag,
                           "WARNING: The rows of table %s end inside a record; the rest of the table is lost\n",
                           m_title.c_str());
                result = 1;
                if (column != 0) {
                    buffer.put('\n');
                }
            }
            break;
        }
        if (info) {
            pwr::logFormatted(PW_LOG_LEVEL_INFO, "INFO: Read %.*s\n", static_cast<int>(cell.size()), cell.data());
        }
        // The token ends a row. If the row was stored with two cells and the table now has four
        // columns, column is 2 here and the loop adds default cells for 2 and 3.
        if (cell.size() == 1 && cell[0] == kRowToken) {
            for (; column < m_titles.size(); ++column) {
                if (column > 0) {
                    buffer.append(separator);
                    buffer.put(' ');
                }
                writeAligned(buffer, m_defaultText, column);
            }
            buffer.put('\n');
            column = 0;
            continue;
        }
        if (column > 0) {
            buffer.append(separator);
            buffer.put(' ');
        }
        writeAligned(buffer, cell, column);
        ++column;
    }
    buffer.put('\n');
    // Flushed explicitly because the destructor would write the tail only after the error check
    // below.
    buffer.flush();
    if (buffer.error() != 0 || std::ferror(out) != 0) {
        errno = buffer.error() != 0 ? buffer.error() : EIO;
        result = 1;
    }
    return result;
}
