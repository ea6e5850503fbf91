// A preloaded library that watches the file operations a program makes on the files of one
// folder, from a given moment on, and can stop it at one of them: the fault-injection table of
// the end of a collection is built with it.
//
// Environment:
//   ENDINGS_FOLDER  the folder watched (an absolute path, without a trailing '/'); the files of
//                   the folder are those opened or renamed under a path inside it
//   ENDINGS_FROM    a number n: the operations are counted from the n-th positioned write at
//                   offset 0 on, that one included (an event log's header written again when its
//                   session stops: the first is the info log's at the start, the second the first
//                   session's stop at the end of a collection); 0: from the program's start
//   ENDINGS_RECORD  a file the operations counted are appended to, one a line (below)
//   ENDINGS_AT      one such line: the operation that line names is not made; instead
//   ENDINGS_FAULT   "kill": the process kills itself (SIGKILL) there;
//                   "nospace": that operation and every later write, creating open and rename
//                   in the folder fail with ENOSPC, as on a disk that filled there
//   ENDINGS_FREE_MS with "nospace", a number n > 0: the disk frees space again n milliseconds
//                   after it filled; the operations from then on are made
//   ENDINGS_TORN    with "nospace", "1": a write where the disk fills writes the first half of
//                   its bytes and says so (a short write), as a disk whose last block fills;
//                   the next write fails. The line "torn <file name> <offset>" is appended to
//                   the record, the offset being where the bytes written end (again when the
//                   program cuts the file back before it: the last such line holds)
//
// Streams (fopen) of the folder's files opened for writing are streams of the library's own
// over the file's descriptor, so that their writes, made when a stream's buffer is written
// out, are seen like any other (fileno gives that descriptor).
//
// A line is "<operation> <file name> <n>": the operation (open, write, header, rename, close,
// truncate; "header" is a positioned write at offset 0, an event log's header written again
// when its session stops, told apart from the writes of its records, which a session makes at
// its stop only when records were left to write), the file's name within the folder (a rename names its target) with the process's
// id written as "PID", and n, the how-manieth such operation on that name since counting
// began: lines of one run match those of another however its threads interleave.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

constexpr int kMaxFd = 4096;

struct State {
    std::string folder;
    long from = 0;
    long headers = 0;
    std::string record;
    std::string at;
    bool kill = false;
    bool active = false;
    bool counting = false;
    bool full = false;
    long freeMs = 0;
    std::chrono::steady_clock::time_point filledAt;
    bool torn = false;
    bool tearing = false;  // the write that filled the disk writes half of its bytes
    std::string tornName;  // the file it tore, and where its bytes end
    off_t tornEnd = 0;
    std::string pid;
    std::string names[kMaxFd];
    std::map<std::string, unsigned> counts;
};

std::recursive_mutex& lock() {
    static std::recursive_mutex mutex;
    return mutex;
}

State& state() {
    static State* made = [] {
        auto* s = new State();
        const char* folder = std::getenv("ENDINGS_FOLDER");
        const char* from = std::getenv("ENDINGS_FROM");
        if (folder != nullptr && from != nullptr) {
            s->active = true;
            s->folder = folder;
            s->from = std::atol(from);
            const char* record = std::getenv("ENDINGS_RECORD");
            s->record = record != nullptr ? record : "";
            const char* at = std::getenv("ENDINGS_AT");
            s->at = at != nullptr ? at : "";
            const char* fault = std::getenv("ENDINGS_FAULT");
            s->kill = fault != nullptr && std::strcmp(fault, "kill") == 0;
            const char* freeMs = std::getenv("ENDINGS_FREE_MS");
            s->freeMs = freeMs != nullptr ? std::atol(freeMs) : 0;
            const char* torn = std::getenv("ENDINGS_TORN");
            s->torn = torn != nullptr && std::strcmp(torn, "1") == 0;
            s->pid = std::to_string(::getpid());
        }
        return s;
    }();
    return *made;
}

template <typename F>
F real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// The name within the watched folder of a path, or "" for a path outside it.
std::string nameIn(const State& s, const char* path) {
    if (path == nullptr) {
        return "";
    }
    std::string full = path;
    if (full.empty() || full[0] != '/') {
        char cwd[4096];
        if (::getcwd(cwd, sizeof(cwd)) == nullptr) {
            return "";
        }
        full = std::string(cwd) + "/" + full;
    }
    while (full.find("/./") != std::string::npos) {
        full.erase(full.find("/./"), 2);
    }
    if (full.size() <= s.folder.size() + 1 || full.compare(0, s.folder.size(), s.folder) != 0 ||
        full[s.folder.size()] != '/' || full.find('/', s.folder.size() + 1) != std::string::npos) {
        return "";
    }
    std::string name = full.substr(s.folder.size() + 1);
    for (std::size_t at = name.find(s.pid); at != std::string::npos; at = name.find(s.pid, at + 3)) {
        name.replace(at, s.pid.size(), "PID");
    }
    return name;
}

// Appends a line to the record.
void note(const State& s, const std::string& line) {
    if (s.record.empty()) {
        return;
    }
    const int fd =
        real<int (*)(const char*, int, ...)>("open")(s.record.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        const std::string text = line + "\n";
        (void)!real<ssize_t (*)(int, const void*, size_t)>("write")(fd, text.data(), text.size());
        real<int (*)(int)>("close")(fd);
    }
}

// Counts an operation on a file of the folder; true when it is not to be made (the fault
// then is ENOSPC, or the process is gone).
bool faulted(State& s, const char* operation, const std::string& name, bool writes, bool header = false) {
    if (!s.active || name.empty()) {
        return false;
    }
    if (!s.counting && (s.from == 0 || (header && ++s.headers >= s.from))) {
        s.counting = true;
    }
    if (!s.counting) {
        return false;
    }
    std::string line = std::string(operation) + " " + name;
    line += " " + std::to_string(++s.counts[line]);
    note(s, line);
    if (line == s.at) {
        if (s.kill) {
            ::kill(::getpid(), SIGKILL);
        }
        s.full = true;
        s.filledAt = std::chrono::steady_clock::now();
        s.tearing = s.torn && std::strcmp(operation, "write") == 0;
        return true;
    }
    if (s.full && s.freeMs > 0 &&
        std::chrono::steady_clock::now() - s.filledAt >= std::chrono::milliseconds(s.freeMs)) {
        s.full = false;  // space is free again
    }
    return s.full && writes;
}

std::string fdName(State& s, int fd) {
    return fd >= 0 && fd < kMaxFd ? s.names[fd] : std::string();
}

int openCommon(const char* function, int dirfd, const char* path, int flags, mode_t mode) {
    std::lock_guard<std::recursive_mutex> guard(lock());
    State& s = state();
    const std::string name = dirfd == AT_FDCWD || (path != nullptr && path[0] == '/') ? nameIn(s, path) : "";
    const bool writes = (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0;
    if (writes && faulted(s, "open", name, true)) {
        errno = ENOSPC;
        return -1;
    }
    int fd = -1;
    if (dirfd == AT_FDCWD && std::strcmp(function, "open") == 0) {
        fd = real<int (*)(const char*, int, ...)>("open")(path, flags, mode);
    } else if (std::strcmp(function, "open64") == 0) {
        fd = real<int (*)(const char*, int, ...)>("open64")(path, flags, mode);
    } else if (std::strcmp(function, "openat64") == 0) {
        fd = real<int (*)(int, const char*, int, ...)>("openat64")(dirfd, path, flags, mode);
    } else {
        fd = real<int (*)(int, const char*, int, ...)>("openat")(dirfd, path, flags, mode);
    }
    if (fd >= 0 && fd < kMaxFd) {
        s.names[fd] = writes ? name : std::string();
    }
    return fd;
}

// The streams of the library's own: their descriptors, by stream.
std::map<FILE*, int>& streams() {
    static std::map<FILE*, int>* made = new std::map<FILE*, int>();
    return *made;
}

ssize_t streamRead(void* cookie, char* data, size_t size) {
    return ::read(static_cast<int>(reinterpret_cast<intptr_t>(cookie)), data, size);
}

ssize_t streamWrite(void* cookie, const char* data, size_t size) {
    const ssize_t written = ::write(static_cast<int>(reinterpret_cast<intptr_t>(cookie)), data, size);
    return written < 0 ? 0 : written;
}

int streamSeek(void* cookie, off64_t* position, int whence) {
    const off64_t at = ::lseek64(static_cast<int>(reinterpret_cast<intptr_t>(cookie)), *position, whence);
    if (at < 0) {
        return -1;
    }
    *position = at;
    return 0;
}

int streamClose(void* cookie) { return ::close(static_cast<int>(reinterpret_cast<intptr_t>(cookie))); }

FILE* openStream(const char* function, const char* path, const char* mode) {
    using Open = FILE* (*)(const char*, const char*);
    {
        std::lock_guard<std::recursive_mutex> guard(lock());
        State& s = state();
        if (!s.active || mode == nullptr || nameIn(s, path).empty() ||
            (mode[0] == 'r' && std::strchr(mode, '+') == nullptr)) {
            return real<Open>(function)(path, mode);
        }
    }
    int flags = std::strchr(mode, '+') != nullptr ? O_RDWR : O_WRONLY;
    flags |= mode[0] == 'w' ? O_CREAT | O_TRUNC : mode[0] == 'a' ? O_CREAT | O_APPEND : 0;
    flags |= std::strchr(mode, 'x') != nullptr ? O_EXCL : 0;
    flags |= std::strchr(mode, 'e') != nullptr ? O_CLOEXEC : 0;
    const int fd = ::open(path, flags, 0666);
    if (fd < 0) {
        return nullptr;
    }
    FILE* stream = fopencookie(reinterpret_cast<void*>(static_cast<intptr_t>(fd)), mode,
                               cookie_io_functions_t{streamRead, streamWrite, streamSeek, streamClose});
    if (stream == nullptr) {
        ::close(fd);
        return nullptr;
    }
    std::lock_guard<std::recursive_mutex> guard(lock());
    streams()[stream] = fd;
    return stream;
}

mode_t modeOf(int flags, va_list args) {
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

bool writeFaulted(int fd, bool header = false) {
    std::lock_guard<std::recursive_mutex> guard(lock());
    State& s = state();
    return faulted(s, header ? "header" : "write", fdName(s, fd), true, header);
}

}  // namespace

extern "C" {

FILE* fopen(const char* path, const char* mode) { return openStream("fopen", path, mode); }

FILE* fopen64(const char* path, const char* mode) { return openStream("fopen64", path, mode); }

int fileno(FILE* stream) {
    {
        std::lock_guard<std::recursive_mutex> guard(lock());
        const auto found = streams().find(stream);
        if (found != streams().end()) {
            return found->second;
        }
    }
    return real<int (*)(FILE*)>("fileno")(stream);
}

int fclose(FILE* stream) {
    {
        std::lock_guard<std::recursive_mutex> guard(lock());
        streams().erase(stream);
    }
    return real<int (*)(FILE*)>("fclose")(stream);
}

int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    return openCommon("open", AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    return openCommon("open64", AT_FDCWD, path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    return openCommon("openat", dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    return openCommon("openat64", dirfd, path, flags, mode);
}

int creat(const char* path, mode_t mode) { return openCommon("open", AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode); }

int creat64(const char* path, mode_t mode) {
    return openCommon("open64", AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

ssize_t write(int fd, const void* data, size_t size) {
    using Write = ssize_t (*)(int, const void*, size_t);
    std::string torn;
    {
        std::lock_guard<std::recursive_mutex> guard(lock());
        State& s = state();
        if (writeFaulted(fd)) {
            const bool tear = s.tearing && size > 1;
            s.tearing = false;
            if (!tear) {
                errno = ENOSPC;
                return -1;
            }
            torn = fdName(s, fd);
        }
    }
    if (!torn.empty()) {
        // The disk fills within this write: its first half is written.
        const off_t at = ::lseek(fd, 0, SEEK_CUR);
        const ssize_t written = real<Write>("write")(fd, data, size / 2);
        std::lock_guard<std::recursive_mutex> guard(lock());
        State& s = state();
        s.tornName = torn;
        s.tornEnd = at + (written > 0 ? written : 0);
        note(s, "torn " + torn + " " + std::to_string(s.tornEnd));
        return written;
    }
    return real<Write>("write")(fd, data, size);
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
    if (writeFaulted(fd, offset == 0)) {
        errno = ENOSPC;
        return -1;
    }
    return real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite")(fd, data, size, offset);
}

ssize_t pwrite64(int fd, const void* data, size_t size, off64_t offset) {
    if (writeFaulted(fd, offset == 0)) {
        errno = ENOSPC;
        return -1;
    }
    return real<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64")(fd, data, size, offset);
}

ssize_t writev(int fd, const struct iovec* vector, int count) {
    if (writeFaulted(fd)) {
        errno = ENOSPC;
        return -1;
    }
    return real<ssize_t (*)(int, const struct iovec*, int)>("writev")(fd, vector, count);
}

int ftruncate(int fd, off_t length) {
    {
        std::lock_guard<std::recursive_mutex> guard(lock());
        State& s = state();
        // A full disk refuses a truncate that grows the file, never one that cuts it back.
        struct stat status {};
        const bool grows = length > 0 && (::fstat(fd, &status) != 0 || length > status.st_size);
        if (faulted(s, "truncate", fdName(s, fd), grows)) {
            errno = ENOSPC;
            return -1;
        }
        const int done = real<int (*)(int, off_t)>("ftruncate")(fd, length);
        // A file cut back into its torn write: the bytes written after it begin there.
        if (done == 0 && !s.tornName.empty() && fdName(s, fd) == s.tornName && length < s.tornEnd) {
            s.tornEnd = length;
            note(s, "torn " + s.tornName + " " + std::to_string(length));
        }
        return done;
    }
}

int close(int fd) {
    {
        std::lock_guard<std::recursive_mutex> guard(lock());
        State& s = state();
        const std::string name = fdName(s, fd);
        if (fd >= 0 && fd < kMaxFd) {
            s.names[fd].clear();
        }
        // A close that fails still closes: the file's last bytes were not written.
        if (faulted(s, "close", name, true)) {
            real<int (*)(int)>("close")(fd);
            errno = ENOSPC;
            return -1;
        }
    }
    return real<int (*)(int)>("close")(fd);
}

int rename(const char* from, const char* to) {
    {
        std::lock_guard<std::recursive_mutex> guard(lock());
        State& s = state();
        if (faulted(s, "rename", nameIn(s, to), true)) {
            errno = ENOSPC;
            return -1;
        }
    }
    return real<int (*)(const char*, const char*)>("rename")(from, to);
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
    {
        std::lock_guard<std::recursive_mutex> guard(lock());
        State& s = state();
        if (toDir == AT_FDCWD && faulted(s, "rename", nameIn(s, to), true)) {
            errno = ENOSPC;
            return -1;
        }
    }
    return real<int (*)(int, const char*, int, const char*)>("renameat")(fromDir, from, toDir, to);
}

}  // extern "C"
