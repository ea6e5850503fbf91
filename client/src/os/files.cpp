/*
 * Wraps the POSIX file calls: queries, directories, rename and copy, listings and globbing,
 * temporary files, locks and the open-file limit. Failure shows in the result; many functions also
 * store a translated errno through setLastError, while openRegularFile and openSpillFile leave
 * errno and a text instead. Later calls can overwrite errno, so it is saved or translated before
 * any cleanup. renameFile and copyFile share the target check in mayReplace, and copyFile builds
 * on createTempFile. The one global variable is the glob override, an atomic pointer.
 */
#include "os/files.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "os/env.h"
#include "os/error.h"

namespace pwr::os {

// Whatever stat reaches that is no directory counts, a pipe or a device too; symbolic links are
// followed.
bool fileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool createDirectory(const std::string& path) {
    if (::mkdir(path.c_str(), 0777) == 0) {
        return true;
    }
    // Saved first, because the stat inside isDirectory may change errno. As mkdir is tried before
    // looking, a directory that another process makes meanwhile still counts as success; a plain
    // file of that name gives 183.
    const int err = errno;
    if (err == EEXIST && isDirectory(path)) {
        return true;
    }
    setLastError(errorFromErrno(err));
    return false;
}

bool removeFile(const std::string& path) {
    if (::unlink(path.c_str()) == 0) {
        return true;
    }
    setLastError(errorFromErrno(errno));
    return false;
}

namespace {

// Null means that the host's file system is asked.
std::atomic<GlobOverride> g_globOverride{nullptr};

constexpr mode_t kAnyWriteBits = S_IWUSR | S_IWGRP | S_IWOTH;

bool isReadOnly(const struct stat& st) {
    return (st.st_mode & kAnyWriteBits) == 0;
}

// Checks an existing target before it is replaced: false with the error to report.
bool mayReplace(const std::string& target, bool replaceExisting, uint32_t existsError) {
    struct stat st {};
    // A target that stat cannot reach passes; the rename or copy that follows reports its own
    // error.
    if (::stat(target.c_str(), &st) != 0) {
        return true;
    }
    if (!replaceExisting) {
        setLastError(existsError);
        return false;
    }
    // rename asks for write permission on the folder, not on the file it replaces, so a read-only
    // target has to be refused here.
    if (S_ISDIR(st.st_mode) || isReadOnly(st)) {
        setLastError(kErrorAccessDenied);
        return false;
    }
    return true;
}

}  // namespace

bool renameFile(const std::string& from, const std::string& to, bool replaceExisting) {
    if (!mayReplace(to, replaceExisting, kErrorAlreadyExists)) {
        return false;
    }
    if (::rename(from.c_str(), to.c_str()) == 0) {
        return true;
    }
    setLastError(errorFromErrno(errno));
    return false;
}

bool copyFile(const std::string& from, const std::string& to, bool failIfExists) {
    if (!mayReplace(to, !failIfExists, kErrorFileExists)) {
        return false;
    }
    // rename cannot cross file systems, which is why the temporary is not simply made in /tmp.
    const std::size_t slash = to.find_last_of(kPathSeparator);
    const std::string temporary =
        createTempFile(slash == std::string::npos ? std::string(".") : to.substr(0, slash), ".copy-");
    // createTempFile has already set the last error.
    if (temporary.empty()) {
        return false;
    }
    std::error_code ec;
    std::filesystem::copy_file(from, temporary, std::filesystem::copy_options::overwrite_existing, ec);
    if (!ec) {
        // mkstemp creates files with mode 0600, so the source's permissions are applied before the
        // copy appears under its final name.
        std::filesystem::permissions(temporary, std::filesystem::status(from, ec).permissions(), ec);
    }
    if (ec || ::rename(temporary.c_str(), to.c_str()) != 0) {
        // Taken before unlink, which may change errno. When ec is set, the rename was not tried
        // and errno says nothing about the failure.
        const int err = ec ? ec.value() : errno;
        ::unlink(temporary.c_str());
        setLastError(errorFromErrno(err));
        return false;
    }
    return true;
}

int64_t fileSize(const std::string& path) {
    struct stat st {};
    // Any failure of stat gives -1, and the last error is not set.
    if (::stat(path.c_str(), &st) != 0) {
        return -1;
    }
    return static_cast<int64_t>(st.st_size);
}

std::vector<std::string> listFilesRecursive(const std::string& dir, const std::string& suffix) {
    std::vector<std::string> out;
    std::error_code ec;
    // Links to directories are not followed, so a cycle of links cannot trap the walk.
    std::filesystem::recursive_directory_iterator it(dir, std::filesystem::directory_options::skip_permission_denied,
                                                     ec);
    if (ec) {
        setLastError(errorFromErrno(ec.value()));
        return out;
    }
    for (; it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) {
            break;
        }
        const auto& entry = *it;
        if (!entry.is_regular_file(ec)) {
            continue;
        }
        const std::string name = entry.path().string();
        // The length test keeps the subtraction from wrapping. For "a/x.log" and ".log" the
        // comparison starts at 7 - 4 = 3.
        if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            out.push_back(name);
        }
    }
    // The iterator gives entries in no specified order.
    std::sort(out.begin(), out.end());
    return out;
}

void setGlobOverride(GlobOverride fn) {
    g_globOverride.store(fn, std::memory_order_release);
}

bool expandGlob(const std::string& pattern, std::vector<std::string>& out) {
    // Loaded once, so that the pointer tested is the pointer called even if another thread resets
    // it in between.
    const GlobOverride answer = g_globOverride.load(std::memory_order_acquire);
    if (answer != nullptr && answer(pattern, out)) {
        return true;
    }
    glob_t g{};
    const int rc = ::glob(pattern.c_str(), 0, nullptr, &g);
    if (rc == GLOB_NOMATCH) {
        ::globfree(&g);
        return true;
    }
    if (rc != 0) {
        ::globfree(&g);
        setLastError(rc == GLOB_NOSPACE ? kErrorNotEnoughMemory : kErrorAccessDenied);
        return false;
    }
    // Matches are appended; what out already holds is kept.
    for (size_t i = 0; i < g.gl_pathc; ++i) {
        out.emplace_back(g.gl_pathv[i]);
    }
    ::globfree(&g);
    return true;
}

int openRegularFile(const std::string& path, std::string& reason) {
    // Without waiting: the open of a named pipe would block until a writer comes.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        reason = std::strerror(errno);
        return -1;
    }
    struct stat st {};
    int err = 0;
    if (::fstat(fd, &st) != 0) {
        err = errno;
        reason = std::strerror(err);
    } else if (!S_ISREG(st.st_mode)) {
        err = EINVAL;
        reason = "not a regular file";
    }
    // errno is set again after close, so that it still agrees with the reason.
    if (err != 0) {
        ::close(fd);
        errno = err;
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// The empty file stays on disk and so reserves the name; the caller has to rename or remove it.
std::string createTempFile(const std::string& dir, const std::string& prefix) {
    std::string templ = (dir.empty() ? std::string(".") : dir);
    // back() needs a non-empty string, which holds because an empty dir has become ".".
    if (templ.back() != '/') {
        templ += '/';
    }
    templ += prefix + "XXXXXX";
    // mkstemp writes the chosen characters over the six X, so it needs a writable, zero-terminated
    // buffer, from which the name is read back.
    std::vector<char> buffer(templ.begin(), templ.end());
    buffer.push_back('\0');
    const int fd = ::mkstemp(buffer.data());
    if (fd < 0) {
        setLastError(errorFromErrno(errno));
        return {};
    }
    ::close(fd);
    return buffer.data();
}

std::vector<std::string> spillFolders() {
    const char* tmpdir = std::getenv("TMPDIR");
    std::vector<std::string> folders{"."};
    // With TMPDIR unset or empty the list is "." and "/tmp"; with /var/tmp it is ".", "/var/tmp"
    // and "/tmp".
    folders.emplace_back(tmpdir != nullptr && tmpdir[0] != '\0' ? tmpdir : "/tmp");
    if (folders.back() != "/tmp") {
        folders.emplace_back("/tmp");
    }
    return folders;
}

int openSpillFileIn(const std::string& folder, const std::string& prefix, std::string& name) {
    std::string templ = folder + "/" + prefix + "XXXXXX";
    std::vector<char> buffer(templ.begin(), templ.end());
    buffer.push_back('\0');
    const int fd = ::mkostemp(buffer.data(), O_CLOEXEC);
    // The errno of mkostemp is left for openSpillFile to read.
    if (fd < 0) {
        return -1;
    }
    // After the unlink the data lives on through the descriptor alone; the name no longer leads to
    // it.
    name = buffer.data();
    ::unlink(buffer.data());
    return fd;
}

int openSpillFile(const std::string& prefix, std::string& name, std::string& reason) {
    int firstError = 0;
    reason.clear();
    for (const std::string& folder : spillFolders()) {
        const int fd = openSpillFileIn(folder, prefix, name);
        if (fd >= 0) {
            return fd;
        }
        // Read at once, as building the text below may change errno; for the same reason the first
        // error is put back only after the loop.
        const int errnum = errno;
        if (firstError == 0) {
            firstError = errnum;
        }
        reason += (reason.empty() ? "" : "; ") + folder + ": " + std::strerror(errnum);
        // Out of descriptors, every folder fails alike.
        if (errnum == EMFILE || errnum == ENFILE) {
            break;
        }
    }
    errno = firstError;
    return -1;
}

ExclusiveFileLock::ExclusiveFileLock(int fd) {
    // A duplicate refers to the same open file description, and flock ties the lock to that, not
    // to the descriptor number.
    m_fd = fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    if (m_fd < 0) {
        return;
    }
    // m_fd stays open when locking fails, so descriptor() can be valid while held() is false.
    m_held = lockExclusively(m_fd);
}

bool lockExclusively(int fd) {
    int result = 0;
    do {
        // A signal handler can interrupt the wait with EINTR; any other error ends the loop as a
        // failure.
        result = ::flock(fd, LOCK_EX);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

ExclusiveFileLock::~ExclusiveFileLock() {
    if (m_fd >= 0) {
        ::close(m_fd);  // the last descriptor of the open file: the lock goes with it
    }
}

bool raiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return false;
    }
    if (limit.rlim_cur == limit.rlim_max) {
        return true;
    }
    // A process may raise its soft limit up to the hard one without privileges: 1024 with a hard
    // limit of 4096 becomes 4096.
    limit.rlim_cur = limit.rlim_max;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

}  // namespace pwr::os
