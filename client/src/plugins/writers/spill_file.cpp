/*
 * Keeps an append-only temporary file in which m_size is both the next write position and the
 * limit for reads. append creates the file on first use and hands back the offset that read and
 * copyTo take later. After one failure no more is appended, but what was stored before can still
 * be read.
 */
#include "plugins/writers/spill_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "buffer/pv_extensible_backing_store.h"
#include "os/files.h"
#include "plugins/writers/output_file.h"
#include "runtime/logging.h"

SpillFile::~SpillFile() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

bool SpillFile::append(const char* bytes, std::size_t length, uint64_t& offset) {
    // A failure is final, which also limits the warnings to one.
    if (m_failed) {
        return false;
    }
    if (m_fd < 0) {
        // In the current directory, or where that cannot hold it, the temporary directory.
        std::string name;
        std::string reason;
        m_fd = pwr::os::openSpillFile("tmp___", name, reason);
        if (m_fd < 0) {
            PW_WARNING("WARNING: Could not create a temporary file for the %s (%s); its data stays in memory\n",
                       m_owner, reason.c_str());
            m_failed = true;
            return false;
        }
    }
    // The last argument selects writing here and reading in read; the cast is needed because both
    // directions share one pointer type.
    if (!pwr::transferAllAt(m_fd, reinterpret_cast<uint8_t*>(const_cast<char*>(bytes)), length, m_size,
                            true)) {
        PW_WARNING("WARNING: Could not write the temporary file of the %s; its data stays in memory\n",
                   m_owner);
        m_failed = true;
        return false;
    }
    // The size grows only after a whole write, so a partial one stays outside the readable range.
    // Appends of 100 and 50 bytes give offsets 0 and 100 and a size of 150.
    offset = m_size;
    m_size += length;
    return true;
}

bool SpillFile::read(uint64_t offset, char* bytes, std::size_t length) const {
    return m_fd >= 0 && offset + length <= m_size &&
           pwr::transferAllAt(m_fd, reinterpret_cast<uint8_t*>(bytes), length, offset, false);
}

bool SpillFile::copyTo(std::FILE* out, uint64_t offset, uint64_t length) const {
    if (m_fd < 0 || offset + length > m_size) {
        return false;
    }
    // Within the kernel where both files allow it; what is left goes through a buffer.
    if (length > 0 && std::fflush(out) == 0) {
        auto from = static_cast<off64_t>(offset);
        while (length > 0) {
            const ssize_t n =
                ::copy_file_range(m_fd, &from, outputFileDescriptor(out), nullptr, static_cast<std::size_t>(length), 0);
            // Zero and an error both lead to the loop below, which goes on from where the kernel
            // stopped.
            if (n <= 0) {
                break;
            }
            length -= static_cast<uint64_t>(n);
        }
        offset = static_cast<uint64_t>(from);
    }
    // At most 1 MiB at a time: 2.5 MiB left over takes two full chunks and one of half a MiB.
    std::vector<char> chunk(static_cast<std::size_t>(length < (1u << 20) ? length : (1u << 20)));
    while (length > 0) {
        const std::size_t n = static_cast<std::size_t>(length < chunk.size() ? length : chunk.size());
        if (!read(offset, chunk.data(), n) || std::fwrite(chunk.data(), 1, n, out) != n) {
            return false;
        }
        offset += n;
        length -= n;
    }
    return true;
}
