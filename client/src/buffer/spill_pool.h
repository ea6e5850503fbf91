// The files that spill-to-disk stores keep their spilled bytes in. The stores of a binary
// share them: each spilled window is a piece of the pool's current file, so that a
// post-processing holds one spill file open however many CPUs, tables and stores it has.
//
// The file is made in the first folder of os::spillFolders that can hold it, and its name is
// removed at once. A write that fails (a full disk, a file-size limit, an I/O error) moves the
// pool on to the next folder, said once with the reason; the pieces already written stay
// readable where they are, in the old file, which stays open while a piece of it lives and
// gives the disk the room of every other piece back (of those released later too). When
// no folder can take a piece the caller keeps its bytes in memory: the pool says so once
// (until a write works again). Once no piece lives the files are closed, and the next spill
// starts again from the first folder (a full disk may have room again, and a later run may
// have another current folder).
//
// The room of a released piece is used again by a later piece of the same size class, so
// that a file holds no more than the pieces that live at its peak (rounded up to powers of
// two). Thread-safe: the placing of pieces is locked, their reading and writing is not.
#pragma once
#include <cstddef>
#include <cstdint>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace pwr {

class SpillPool {
  public:
    struct File;
    // Where a piece lies: its file and its offset there.
    struct Piece {
        File* file = nullptr;
        uint64_t offset = 0;
    };

    // The pool of this binary. It lasts while anything spilled lives in it: a store may
    // outlive static objects.
    static SpillPool& instance();

    // Writes count bytes into a new piece. False, with errno, when no folder could take them.
    bool write(const uint8_t* bytes, uint64_t count, Piece& piece);
    // Reads count bytes of a piece from `from` on: false with errno on failure.
    bool read(const Piece& piece, uint64_t from, uint8_t* bytes, uint64_t count) const;
    // Gives a piece of count bytes back.
    void release(const Piece& piece, uint64_t count);
    // The name the piece's file was made under, for messages.
    static const std::string& nameOf(const Piece& piece);
    // The files open now.
    std::size_t openFiles() const;

  private:
    // Ends an idle pool when the binary holding it is unloaded or ends.
    struct Unload {
        ~Unload();
    };
    static Unload s_unload;
    static std::atomic<SpillPool*> s_pool;

    SpillPool() = default;
    // The file new pieces go to, made in the current folder or a later one; null (errno set,
    // the reasons in `reasons`) when no folder can hold it.
    File* current(std::string& reasons);
    // The current file failed with errnum: it takes no more pieces, and the pool moves on.
    void retire(File* file, int errnum);
    // Closes a failed file that holds no live piece any more.
    void closeIfDone(File* file);
    void close(File* file);

    mutable std::mutex m_mutex;
    File* m_current = nullptr;
    std::vector<File*> m_retired;  // failed files that still hold live pieces
    std::size_t m_folder = 0;      // the index of the folder the next file is made in
    uint64_t m_livePieces = 0;
    bool m_toldMemory = false;  // said that the data stays in memory: quiet until a write works
};

}  // namespace pwr
