/*
 * Serves a range of an open file as a byte store, through a window that follows the read position.
 * read copies straight from the window when it holds all the bytes asked for; otherwise read, and
 * peek in every case, go through copyOut, which calls loadWindow for each stretch outside the
 * window. Positions count from the start of the range; its offset is added only when the file is
 * read.
 */
#include "buffer/pv_file_region_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "buffer/pv_extensible_backing_store.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"

namespace pwr {

namespace {

constexpr std::size_t kReadErrorTextBytes = 256;

void logReadError(int errnum) {
    char text[kReadErrorTextBytes];
    pw_strerror(errnum, text, sizeof(text));
    PW_WARNING("WARNING: read error in a result file section: errnum=%d: %s\n", errnum, text);
}

}  // namespace

// A window limit of 0 is raised to 1: empty windows would keep copyOut looping without a byte
// copied.
PVFileRegionStore::PVFileRegionStore(int fd, uint64_t offset, uint64_t length, uint64_t windowLimit)
    : m_offset(offset), m_length(length), m_windowLimit(std::max<uint64_t>(windowLimit, 1)) {
    m_fd = fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    struct stat status {};
    if (m_fd >= 0 && ::fstat(m_fd, &status) == 0) {
        m_device = static_cast<uint64_t>(status.st_dev);
        m_inode = static_cast<uint64_t>(status.st_ino);
    }
    if (m_fd >= 0) {
        // The range is read from start to end, once per pass.
        ::posix_fadvise(m_fd, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_SEQUENTIAL);
    }
}

PVFileRegionStore::~PVFileRegionStore() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

bool PVFileRegionStore::readsFile(uint64_t device, uint64_t inode) const {
    return m_fd >= 0 && m_device == device && m_inode == inode;
}

bool PVFileRegionStore::loadWindow(uint64_t position) {
    const uint64_t count = position < m_length ? std::min(m_windowLimit, m_length - position) : 0;
    // The window never shrinks, so m_windowFill and not its size tells how many bytes count: a
    // range of 10 with a limit of 4 loads 4, 4 and 2.
    if (m_window.size() < count) {
        m_window.resize(count);
    }
    if (!transferAllAt(m_fd, m_window.data(), count, m_offset + position, false)) {
        logReadError(errno);
        // A failed transfer may have overwritten part of the window, so it counts as empty and the
        // next bytes wanted are loaded again.
        m_windowFill = 0;
        return false;
    }
    m_windowStart = position;
    m_windowFill = count;
    return true;
}

int PVFileRegionStore::copyOut(void* dst, uint64_t length, bool advance) {
    if (m_fd < 0) {
        return -1;
    }
    length = std::min<uint64_t>(length, INT_MAX);
    auto* out = static_cast<uint8_t*>(dst);
    // Working on a copy leaves the read position where it was after a failure or a peek, though
    // dst may be partly filled.
    uint64_t position = m_readPosition;
    uint64_t copied = 0;
    while (copied < length && position < m_length) {
        if (position < m_windowStart || position >= m_windowStart + m_windowFill) {
            if (!loadWindow(position)) {
                return -1;
            }
        }
        const uint64_t n = std::min(length - copied, m_windowStart + m_windowFill - position);
        std::memcpy(out + copied, m_window.data() + (position - m_windowStart), n);
        copied += n;
        position += n;
    }
    if (advance) {
        m_readPosition = position;
    }
    return static_cast<int>(copied);
}

int PVFileRegionStore::read(void* dst, uint64_t length) {
    // The common case: the bytes lie in the window as it is.
    const uint64_t offset = m_readPosition - m_windowStart;
    // offset wraps to a huge number when the window starts past the read position; the first test
    // rejects that.
    if (m_readPosition >= m_windowStart && offset <= m_windowFill && length <= m_windowFill - offset &&
        length <= static_cast<uint64_t>(INT_MAX)) {
        copyRecordBytes(static_cast<uint8_t*>(dst), m_window.data() + offset, length);
        m_readPosition += length;
        return static_cast<int>(length);
    }
    return copyOut(dst, length, true);
}

int PVFileRegionStore::write(const void*, uint64_t) {
    return -1;
}

int PVFileRegionStore::peek(void* dst, uint64_t length) {
    return copyOut(dst, length, false);
}

void PVFileRegionStore::rewind() {
    // The window is kept, so a range that fits in it whole can be read again without going to the
    // file.
    m_readPosition = 0;
}

PVBufferProvider* PVFileRegionStore::create(uint64_t windowLimit) {
    auto* store = new PVExtensibleBackingStore(windowLimit);
    if (!store->isOpen()) {
        delete store;
        return nullptr;
    }
    return store;
}

}  // namespace pwr
