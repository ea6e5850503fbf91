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

// Each once per run.
bool g_toldTooManyFiles = false;
bool g_toldNoSpace = false;
bool g_toldReadOnly = false;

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

TextTableSpool::TextTableSpool(std::size_t columns) : m_widths(columns, 0) {}

void TextTableSpool::resetWarnings() {
    g_toldTooManyFiles = false;
    g_toldNoSpace = false;
    g_toldReadOnly = false;
}

TextTableSpool::~TextTableSpool() {
    if (!m_path.empty()) {
        pwr::os::removeFile(m_path);
    }
}

int TextTableSpool::append(const std::string& text) {
    RecordReader::appendRecord(m_memory, text.data(), text.size());
    if (m_memory.size() >= kMemoryLimit && !m_spillFailed) {
        spill();
    }
    return 0;
}

int TextTableSpool::writeCell(const std::string& text, std::size_t column) {
    if (column < m_widths.size() && text.size() > m_widths[column]) {
        m_widths[column] = text.size();
    }
    return append(text);
}

int TextTableSpool::writeText(const std::string& text) {
    return append(text);
}

bool TextTableSpool::createSpillFile() {
    m_path = pwr::os::createTempFile(".", "tmp___");
    if (!m_path.empty()) {
        return true;
    }
    const int errnum = errno;
    if (errnum == EMFILE || errnum == ENFILE) {
        if (!g_toldTooManyFiles) {
            g_toldTooManyFiles = true;
            PW_ERROR(
                "Warning: Could not post process metric data: Too many open file handles. Results may be "
                "incomplete for some metrics. Try post processing results with only one -r option at a time. "
                "If the problem persists; try collecting fewer metrics.\n");
        }
    } else if (errnum == ENOSPC) {
        if (!g_toldNoSpace) {
            g_toldNoSpace = true;
            PW_ERROR("Warning: Could not generate result files. No space is left on the disk.\n");
        }
    } else if (errnum == EROFS) {
        if (!g_toldReadOnly) {
            g_toldReadOnly = true;
            PW_ERROR("Warning: Could not generate result files. The file system is not writeable.\n");
        }
    } else {
        char text[256];
        pwr::pw_strerror(errnum, text, sizeof(text));
        PW_ERROR("ERROR: Cannot create temp output file: %s. error: errnum=%d: %s\n", "./tmp___XXXXXX",
                 errnum, text);
    }
    return false;
}

bool TextTableSpool::spill() {
    if (m_path.empty() && !createSpillFile()) {
        m_spillFailed = true;
        return false;
    }
    const int fd = ::open(m_path.c_str(), O_WRONLY | O_CLOEXEC);
    bool written = fd >= 0 && pwr::transferAllAt(fd, reinterpret_cast<uint8_t*>(m_memory.data()),
                                                 m_memory.size(), m_spilledBytes, true);
    const int errnum = errno;
    if (fd >= 0 && ::close(fd) != 0) {
        written = false;
    }
    if (!written) {
        // The records stay in memory; what reached the file beyond m_spilledBytes is ignored.
        char text[256];
        pwr::pw_strerror(errnum, text, sizeof(text));
        PW_WARNING("WARNING: Could not write to temp file %s: errnum=%d: %s; the table stays in memory\n",
                   m_path.c_str(), errnum, text);
        m_spillFailed = true;
        return false;
    }
    m_spilledBytes += m_memory.size();
    m_memory.clear();
    return true;
}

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
    int result = 0;
    std::size_t column = 0;
    // The spilled part first, then what is still in memory.
    int fd = -1;
    if (m_spilledBytes > 0) {
        fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kTextTableSpoolTag, "WARNING: Unable to open temp file: %s\n", m_path.c_str());
            result = 1;
        }
    }
    uint64_t fileOffset = 0;
    const uint64_t fileBytes = fd >= 0 ? m_spilledBytes : 0;
    std::size_t memoryOffset = 0;
    const std::string& memory = m_memory;
    RecordReader reader(
        [&](char* buffer, std::size_t capacity) -> int {
            if (fileOffset < fileBytes) {
                const uint64_t n = std::min<uint64_t>(capacity, fileBytes - fileOffset);
                if (!pwr::transferAllAt(fd, reinterpret_cast<uint8_t*>(buffer), n, fileOffset, false)) {
                    return -1;
                }
                fileOffset += n;
                return static_cast<int>(n);
            }
            const std::size_t n = std::min(capacity, memory.size() - memoryOffset);
            std::memcpy(buffer, memory.data() + memoryOffset, n);
            memoryOffset += n;
            return static_cast<int>(n);
        },
        fileBytes + memory.size(), 256);
    std::string_view cell;
    for (;;) {
        const RecordReader::Result read = reader.next(cell);
        if (read == RecordReader::Result::Record) {
            emit(out, separator, cell.data(), cell.size(), column);
            continue;
        }
        if (read == RecordReader::Result::Failed) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kTextTableSpoolTag, "WARNING: Error reading file %s: %d\n", m_path.c_str(),
                       errno);
            result = 1;
        } else if (read == RecordReader::Result::Truncated) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kTextTableSpoolTag,
                       "WARNING: Temp file %s ends inside a record; the rest of its table is lost\n",
                       m_path.empty() ? "(memory)" : m_path.c_str());
            result = 1;
        }
        break;
    }
    if (fd >= 0) {
        ::close(fd);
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
