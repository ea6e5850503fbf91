#include "buffer/spill_pool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "buffer/pv_extensible_backing_store.h"
#include "os/files.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"

namespace pwr {

namespace {

// Pieces are placed in rooms of a power of two bytes, at least this many, so that the room
// of a released piece serves a later one.
constexpr uint64_t kSmallestRoom = 4096;

uint64_t roomFor(uint64_t count) {
    uint64_t room = kSmallestRoom;
    while (room < count) {
        room *= 2;
    }
    return room;
}

// Gives the disk room under a range of a file back (the file keeps its size): a file that
// takes no more pieces holds only those that live. Where the file system cannot, the room
// comes back when the file is closed.
void giveBackRoom(int fd, uint64_t offset, uint64_t length) {
    (void)::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                      static_cast<off_t>(length));
}

}  // namespace

struct SpillPool::File {
    int fd = -1;
    std::string name;
    uint64_t end = 0;    // the end of the rooms given out
    uint64_t pieces = 0;  // the pieces that live in it
    bool failed = false;
    std::map<uint64_t, std::vector<uint64_t>> freeRooms;  // by room size, their offsets
};

std::atomic<SpillPool*> SpillPool::s_pool{nullptr};

SpillPool& SpillPool::instance() {
    SpillPool* pool = s_pool.load(std::memory_order_acquire);
    if (pool == nullptr) {
        SpillPool* made = new SpillPool();
        if (s_pool.compare_exchange_strong(pool, made, std::memory_order_acq_rel)) {
            pool = made;
        } else {
            delete made;  // another thread made it first
        }
    }
    return *pool;
}

// A plug-in library unloaded at the end of a run takes its copy of the pool's address with it:
// the pool goes with the library when nothing spilled lives in it. A store that outlives this
// (a static object holding spilled pieces) keeps the pool, which then lasts to the process end;
// a store that spills after it makes a new one.
SpillPool::Unload::~Unload() {
    SpillPool* pool = s_pool.load(std::memory_order_acquire);
    if (pool == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(pool->m_mutex);
        if (pool->m_livePieces != 0) {
            return;
        }
    }
    s_pool.store(nullptr, std::memory_order_release);
    delete pool;  // holds no file: release closes every file when the last piece goes
}

SpillPool::Unload SpillPool::s_unload;

SpillPool::File* SpillPool::current(std::string& reasons) {
    if (m_current != nullptr) {
        return m_current;
    }
    const std::vector<std::string> folders = os::spillFolders();
    int firstError = 0;
    for (; m_folder < folders.size(); ++m_folder) {
        std::string name;
        const int fd = os::openSpillFileIn(folders[m_folder], "_" + std::to_string(::getpid()) + "_", name);
        if (fd >= 0) {
            m_current = new File();
            m_current->fd = fd;
            m_current->name = name;
            return m_current;
        }
        const int errnum = errno;
        firstError = firstError == 0 ? errnum : firstError;
        reasons += (reasons.empty() ? "" : "; ") + folders[m_folder] + ": " + pw_strerrorText(errnum);
        // Out of descriptors, every folder fails alike.
        if (errnum == EMFILE || errnum == ENFILE) {
            m_folder = folders.size();
            break;
        }
    }
    errno = firstError;  // 0 when no folder was left to try
    return nullptr;
}

void SpillPool::close(File* file) {
    ::close(file->fd);
    delete file;
}

void SpillPool::closeIfDone(File* file) {
    if (!file->failed || file->pieces != 0) {
        return;
    }
    for (auto it = m_retired.begin(); it != m_retired.end(); ++it) {
        if (*it == file) {
            m_retired.erase(it);
            break;
        }
    }
    close(file);
}

void SpillPool::retire(File* file, int errnum) {
    if (!m_toldMemory) {
        PW_ERROR("WARNING: cannot write the temporary file %s: %s; the data goes on in another folder\n",
                 file->name.c_str(), pw_strerrorText(errnum).c_str());
    }
    file->failed = true;
    m_current = nullptr;
    ++m_folder;
    if (file->pieces == 0) {
        close(file);
    } else {
        // Its free rooms are used no more: their room goes back to the disk now, and that of
        // each piece as it is released, so that the files written later (the reports) find it.
        for (const auto& [room, offsets] : file->freeRooms) {
            for (const uint64_t offset : offsets) {
                giveBackRoom(file->fd, offset, room);
            }
        }
        file->freeRooms.clear();
        m_retired.push_back(file);
    }
}

bool SpillPool::write(const uint8_t* bytes, uint64_t count, Piece& piece) {
    const uint64_t room = roomFor(count);
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_current == nullptr && m_folder > 0 && m_livePieces == 0) {
        // Nothing lives in a file: every folder is tried again (a full disk may have room
        // again), once per write; a pool that told of memory stays quiet meanwhile.
        m_folder = 0;
    }
    std::string reasons;
    int lastFailure = ENOSPC;  // the error of the last failed write of this call
    for (;;) {
        File* file = current(reasons);
        if (file == nullptr) {
            const int errnum = errno != 0 ? errno : lastFailure;
            if (!m_toldMemory) {
                m_toldMemory = true;
                PW_ERROR("ERROR: Failed to initialize temporary file _%d_*: errnum=%d: %s (%s); the data stays in "
                         "memory\n",
                         static_cast<int>(::getpid()), errnum, pw_strerrorText(errnum).c_str(), reasons.c_str());
            }
            errno = errnum;
            return false;
        }
        uint64_t offset = file->end;
        auto rooms = file->freeRooms.find(room);
        if (rooms != file->freeRooms.end() && !rooms->second.empty()) {
            offset = rooms->second.back();
            rooms->second.pop_back();
        } else {
            file->end += room;
        }
        ++file->pieces;
        ++m_livePieces;
        lock.unlock();
        const bool written = transferAllAt(file->fd, const_cast<uint8_t*>(bytes), count, offset, true);
        const int errnum = errno;
        lock.lock();
        if (written) {
            piece = Piece{file, offset};
            m_toldMemory = false;  // a later failure is said again
            return true;
        }
        // The room goes back (the part of the piece that was written too), and the pool moves
        // on from the file.
        giveBackRoom(file->fd, offset, room);
        file->freeRooms[room].push_back(offset);
        --file->pieces;
        --m_livePieces;
        reasons += (reasons.empty() ? "" : "; ") + file->name + ": " + pw_strerrorText(errnum);
        lastFailure = errnum;
        if (file == m_current) {
            retire(file, errnum);
        } else {
            closeIfDone(file);  // another writer retired it meanwhile
        }
    }
}

bool SpillPool::read(const Piece& piece, uint64_t from, uint8_t* bytes, uint64_t count) const {
    return transferAllAt(piece.file->fd, bytes, count, piece.offset + from, false);
}

void SpillPool::release(const Piece& piece, uint64_t count) {
    std::lock_guard<std::mutex> lock(m_mutex);
    File* file = piece.file;
    if (file->failed) {
        giveBackRoom(file->fd, piece.offset, roomFor(count));
    } else {
        file->freeRooms[roomFor(count)].push_back(piece.offset);
    }
    --file->pieces;
    --m_livePieces;
    closeIfDone(file);
    if (m_livePieces == 0) {
        // Nothing spilled lives: the next spill starts afresh from the first folder.
        for (File* retired : m_retired) {
            close(retired);
        }
        m_retired.clear();
        if (m_current != nullptr) {
            close(m_current);
            m_current = nullptr;
        }
        m_folder = 0;
        m_toldMemory = false;
    }
}

const std::string& SpillPool::nameOf(const Piece& piece) {
    return piece.file->name;
}

std::size_t SpillPool::openFiles() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_retired.size() + (m_current != nullptr ? 1 : 0);
}

}  // namespace pwr
