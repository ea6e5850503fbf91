/*
 * Holds a stream of bytes in one memory window, shared by writing and reading, and moves what
 * outgrows it to the spill pool as extents. write doubles the window up to its limit; after that
 * flushToDisk records the unspilled bytes as an extent and the window starts again behind them.
 * copyOut serves peek, and read when the window lacks the bytes, through loadWindow, which flushes
 * first because it overwrites the window. Positions count from the start of the content, not of
 * the window.
 */
#include "buffer/pv_extensible_backing_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os/files.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"

namespace pwr {

namespace {

void logStreamWarning(const char* what, int errnum) {
    PW_LOG_STREAM(PW_LOG_LEVEL_WARNING)
        << what << ": errnum=" << errnum << ": " << pwr::pw_strerrorText(errnum) << std::endl;
}

}  // namespace

// Positional calls leave the descriptor's own offset alone, so stores can share one spill file. A
// short transfer goes on where it stopped: 10 bytes at offset 100, of which 4 move, continue as 6
// at 104.
bool transferAllAt(int fd, uint8_t* bytes, uint64_t count, uint64_t offset, bool toFile) {
    while (count > 0) {
        const ssize_t n = toFile ? ::pwrite(fd, bytes, count, static_cast<off_t>(offset))
                                 : ::pread(fd, bytes, count, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // A count of zero sets no errno, so it is set here; without this exit a file that ends
        // early would keep the loop running.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        bytes += n;
        count -= static_cast<uint64_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

PVExtensibleBackingStore::PVExtensibleBackingStore(uint64_t windowLimit)
    : m_windowLimit(std::max<uint64_t>(windowLimit, 1)) {
    // Growth doubles the size, so the window must never be empty: 0 doubled stays 0 and write
    // would loop without finding room.
    m_window.assign(1, 0);
}

PVExtensibleBackingStore::~PVExtensibleBackingStore() {
    for (const Extent& extent : m_extents) {
        if (extent.piece.file != nullptr) {
            SpillPool::instance().release(extent.piece, extent.length);
        }
    }
}

// The window may be part full: one of 8 bytes that starts at 8 ends at 11 when 11 bytes are
// written.
uint64_t PVExtensibleBackingStore::windowEnd() const {
    return std::min(m_writePosition, m_windowStart + m_window.size());
}

bool PVExtensibleBackingStore::flushToDisk() {
    if (!m_dirty) {
        return true;
    }
    // The window holds the bytes not spilled yet, from m_spilled on.
    const uint64_t from = std::max(m_spilled, m_windowStart);
    // A window loaded for reading can hold spilled bytes before the new ones. With 10 bytes
    // spilled, a window from 8 and 1 byte appended, from is 10 and count 1, so no byte goes into
    // two extents.
    const uint64_t count = m_writePosition - from;
    m_dirty = false;
    // An empty write marks the window dirty without adding a byte; an extent of length 0 would
    // share its start with the next one.
    if (count == 0) {
        return true;
    }
    const uint8_t* bytes = m_window.data() + (from - m_windowStart);
    Extent extent;
    extent.start = from;
    extent.length = count;
    try {
        if (SpillPool::instance().write(bytes, count, extent.piece)) {
            if (m_fileName.empty()) {
                m_fileName = SpillPool::nameOf(extent.piece);
            }
        } else {
            // No folder can take them (the pool said why): they stay in memory.
            m_memoryOnly = true;
            extent.memory.assign(bytes, bytes + count);
        }
        m_extents.push_back(std::move(extent));
    } catch (const std::bad_alloc&) {
        // The destructor releases only recorded extents, so a piece that could not be recorded has
        // to go back here.
        if (extent.piece.file != nullptr) {
            SpillPool::instance().release(extent.piece, count);
        }
        // The bytes are still only in the window: marked dirty again, they are tried at the next
        // flush.
        m_dirty = true;
        logStreamWarning("write error while flushing to disk!\n", ENOMEM);
        errno = ENOMEM;
        return false;
    }
    m_spilled = m_writePosition;
    return true;
}

// Each flush starts where the last one ended, so the extents are sorted and without gaps. The
// search finds the first one that starts after position and steps back: with starts 0, 8 and 16,
// position 10 finds 16, goes back to 8 and begins at its byte 2.
bool PVExtensibleBackingStore::readSpilled(uint64_t position, uint8_t* bytes, uint64_t count) const {
    auto extent = std::upper_bound(m_extents.begin(), m_extents.end(), position,
                                   [](uint64_t at, const Extent& e) { return at < e.start; });
    if (extent == m_extents.begin()) {
        errno = EIO;
        return count == 0;
    }
    --extent;
    while (count > 0) {
        if (extent == m_extents.end() || position < extent->start || position >= extent->start + extent->length) {
            errno = EIO;
            return false;
        }
        const uint64_t at = position - extent->start;
        const uint64_t n = std::min(count, extent->length - at);
        if (extent->piece.file != nullptr) {
            if (!SpillPool::instance().read(extent->piece, at, bytes, n)) {
                return false;
            }
        } else {
            std::memcpy(bytes, extent->memory.data() + at, n);
        }
        bytes += n;
        position += n;
        count -= n;
        ++extent;
    }
    return true;
}

bool PVExtensibleBackingStore::loadWindow(uint64_t position) {
    if (m_extents.empty()) {
        // Never spilled: the window holds every byte from the start.
        return position <= m_writePosition;
    }
    if (!flushToDisk()) {
        std::fputs("ERROR flushing dirty buffer while rewinding!\n", stderr);
        return false;
    }
    const uint64_t count =
        position < m_writePosition ? std::min<uint64_t>(m_window.size(), m_writePosition - position) : 0;
    if (!readSpilled(position, m_window.data(), count)) {
        logStreamWarning("read error", errno);
        return false;
    }
    // Only a window that was read whole is taken as holding the content from position on.
    m_windowStart = position;
    return true;
}

int PVExtensibleBackingStore::write(const void* src, uint64_t length) {
    if (length > static_cast<uint64_t>(INT_MAX)) {
        return -1;
    }
    const auto* bytes = static_cast<const uint8_t*>(src);
    // The common case: the bytes fit in the window as it is.
    const uint64_t offset = m_writePosition - m_windowStart;
    // offset exceeds the window size when reading has moved the window back; cutting it to the
    // size keeps the subtraction from wrapping. An offset of 10 in a window of 8 leaves room for 0
    // bytes.
    if (m_writePosition >= m_windowStart &&
        length <= m_window.size() - std::min<uint64_t>(offset, m_window.size())) {
        copyRecordBytes(m_window.data() + offset, bytes, length);
        m_writePosition += length;
        m_dirty = true;
        return static_cast<int>(length);
    }
    uint64_t placed = 0;
    try {
        while (placed < length) {
            const uint64_t windowStop = m_windowStart + m_window.size();
            const uint64_t room = m_writePosition >= m_windowStart && m_writePosition < windowStop
                                      ? windowStop - m_writePosition
                                      : 0;
            if (room > 0) {
                const uint64_t n = std::min(room, length - placed);
                std::memcpy(m_window.data() + (m_writePosition - m_windowStart), bytes + placed, n);
                m_writePosition += n;
                placed += n;
                m_dirty = true;
                continue;
            }
            // With a limit of 8, the first 5 bytes written at once go in as 1, 1, 2 and 1 at
            // window sizes 1, 2, 4 and 8. Nothing is spilled before the limit is reached, so a
            // growing window starts at 0.
            if (m_window.size() < m_windowLimit) {
                m_window.resize(std::min<uint64_t>(m_windowLimit, m_window.size() * 2));
                continue;
            }
            if (!flushToDisk()) {
                return -1;  // out of memory, with bytes already placed kept
            }
            // Also after reading moved the window away: writing goes on at the write position.
            m_windowStart = m_writePosition;
        }
    } catch (const std::bad_alloc&) {
        logStreamWarning("write error while flushing to disk!\n", ENOMEM);
        errno = ENOMEM;
        return -1;
    }
    return static_cast<int>(length);
}

int PVExtensibleBackingStore::copyOut(void* dst, uint64_t length, bool advance) {
    length = std::min<uint64_t>(length, INT_MAX);
    const uint64_t start = m_readPosition;
    if (m_readPosition < m_windowStart && !loadWindow(m_readPosition)) {
        return -1;
    }
    auto* out = static_cast<uint8_t*>(dst);
    uint64_t copied = 0;
    bool loaded = false;
    while (copied < length && m_readPosition < m_writePosition) {
        if (m_readPosition < m_windowStart || m_readPosition >= windowEnd()) {
            if (!loadWindow(m_readPosition)) {
                if (advance) {
                    return -1;
                }
                break;
            }
            loaded = true;
        }
        const uint64_t n = std::min(length - copied, windowEnd() - m_readPosition);
        std::memcpy(out + copied, m_window.data() + (m_readPosition - m_windowStart), n);
        copied += n;
        m_readPosition += n;
    }
    if (!advance) {
        m_readPosition = start;
        // The copy loop moved the window on, so it is loaded again from the old read position:
        // view and the next read then find their bytes in memory.
        if (loaded) {
            loadWindow(start);
        }
    }
    return static_cast<int>(copied);
}

int PVExtensibleBackingStore::read(void* dst, uint64_t length) {
    // The common case: the bytes lie in the window as it is.
    if (m_readPosition >= m_windowStart && m_readPosition <= windowEnd() &&
        length <= windowEnd() - m_readPosition && length <= static_cast<uint64_t>(INT_MAX)) {
        copyRecordBytes(static_cast<uint8_t*>(dst), m_window.data() + (m_readPosition - m_windowStart), length);
        m_readPosition += length;
        return static_cast<int>(length);
    }
    return copyOut(dst, length, true);
}

int PVExtensibleBackingStore::peek(void* dst, uint64_t length) {
    return copyOut(dst, length, false);
}

void PVExtensibleBackingStore::rewind() {
    m_readPosition = 0;
    // A window loaded from the start with nothing written since holds the start already:
    // a store that changes hands is rewound by each holder without reading it again.
    if ((m_extents.empty() || !m_dirty) && m_windowStart == 0) {
        return;  // the window holds the start already (a store never spilled holds all of it)
    }
    // There is no result to return, so a failed load is only logged. A window that starts past 0
    // makes the next read try the load again.
    if (!loadWindow(0)) {
        PW_WARNING("WARNING: WARNING: couldn't reset buffer for reading!\n");
    }
}

PVBufferProvider* PVExtensibleBackingStore::create(uint64_t windowLimit) {
    auto* store = new PVExtensibleBackingStore(windowLimit);
    if (!store->isOpen()) {
        delete store;
        return nullptr;
    }
    return store;
}

}  // namespace pwr
