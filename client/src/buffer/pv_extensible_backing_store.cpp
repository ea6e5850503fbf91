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
    m_window.assign(1, 0);
}

PVExtensibleBackingStore::~PVExtensibleBackingStore() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

bool PVExtensibleBackingStore::openTempFile() {
    if (m_fd >= 0) {
        return true;
    }
    if (m_memoryOnly) {
        return false;
    }
    std::string reason;
    m_fd = os::openSpillFile("_" + std::to_string(::getpid()) + "_", m_fileName, reason);
    if (m_fd >= 0) {
        return true;
    }
    const int errnum = errno;
    // Nothing is lost for it: the store keeps its bytes in memory from now on.
    m_memoryOnly = true;
    logStreamWarning("open error", errnum);
    PW_ERROR("ERROR: Failed to initialize temporary file _%d_*: errnum=%d: %s (%s); the data stays in memory\n",
             static_cast<int>(::getpid()), errnum, pwr::pw_strerrorText(errnum).c_str(), reason.c_str());
    errno = errnum;
    return false;
}

uint64_t PVExtensibleBackingStore::windowEnd() const {
    return std::min(m_writePosition, m_windowStart + m_window.size());
}

bool PVExtensibleBackingStore::flushToDisk() {
    if (!m_dirty) {
        return true;
    }
    // The file is made when the window first spills: a store whose bytes fit in its window
    // holds no file open.
    if (!openTempFile()) {
        return false;
    }
    if (!transferAllAt(m_fd, m_window.data(), m_writePosition - m_windowStart, m_windowStart, true)) {
        logStreamWarning("write error while flushing to disk!\n", errno);
        return false;
    }
    m_windowStart = m_writePosition;
    m_dirty = false;
    return true;
}

bool PVExtensibleBackingStore::loadWindow(uint64_t position) {
    if (m_fd < 0) {
        // Never spilled (or kept in memory): the window holds every byte from the start.
        return position <= m_writePosition;
    }
    if (!flushToDisk()) {
        std::fputs("ERROR flushing dirty buffer while rewinding!\n", stderr);
        return false;
    }
    const uint64_t count =
        position < m_writePosition ? std::min<uint64_t>(m_window.size(), m_writePosition - position) : 0;
    if (!transferAllAt(m_fd, m_window.data(), count, position, false)) {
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
    if (m_writePosition >= m_windowStart &&
        length <= m_window.size() - std::min<uint64_t>(offset, m_window.size())) {
        copyRecordBytes(m_window.data() + offset, bytes, length);
        m_writePosition += length;
        m_dirty = true;
        return static_cast<int>(length);
    }
    uint64_t placed = 0;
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
        if (m_window.size() < m_windowLimit || m_memoryOnly) {
            m_window.resize(m_memoryOnly ? m_window.size() * 2 : std::min<uint64_t>(m_windowLimit, m_window.size() * 2));
            continue;
        }
        if (!flushToDisk()) {
            if (m_memoryOnly) {
                continue;  // the file could not be made: the window grows instead
            }
            return -1;
        }
        // Also after reading moved the window away: writing goes on at the write position.
        m_windowStart = m_writePosition;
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
    if ((m_fd < 0 || !m_dirty) && m_windowStart == 0) {
        return;  // the window holds the start already (a store never spilled holds all of it)
    }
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
