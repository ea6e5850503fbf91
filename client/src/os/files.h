// Files and directories.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace pwr::os {

bool fileExists(const std::string& path);
bool isDirectory(const std::string& path);
// Creates one directory. Succeeds when it already exists as a directory.
// On failure returns false and sets the last error.
bool createDirectory(const std::string& path);
bool removeFile(const std::string& path);
// Moves a file. An existing target is replaced when replaceExisting is set (else error
// 183); a read-only target is never replaced (error 5), as on the system the callers
// were written for.
bool renameFile(const std::string& from, const std::string& to, bool replaceExisting = true);
// Copies a file. An existing target fails with 80 when failIfExists is set, and with 5
// when it is read-only; otherwise it is replaced whole (written beside it, then moved
// over it), so a reader of the old file, or a module loaded from it, never sees a mix.
bool copyFile(const std::string& from, const std::string& to, bool failIfExists);
// The name a file is written under until it is whole; it takes its own name only then.
inline std::string partialNameOf(const std::string& path) { return path + ".part"; }
int64_t fileSize(const std::string& path);  // -1 when it does not exist

// File attributes as callers test them. A file is read-only when nobody may write it.
enum FileAttribute : uint32_t {
    kFileAttributeReadOnly = 0x1,
    kFileAttributeDirectory = 0x10,
    kFileAttributeNormal = 0x80,
};
inline constexpr uint32_t kInvalidFileAttributes = 0xFFFFFFFF;

// The attributes of a file or directory. A device path ("\\.\name", device_io.h) is
// answered by its device: normal when the device opens, else the open's error.
// kInvalidFileAttributes with the last error set on failure.
uint32_t getFileAttributes(const std::string& path);
// Normal makes the file writable by its owner; read-only takes every write permission away.
bool setFileAttributes(const std::string& path, uint32_t attributes);

// Files (not directories) below a directory, recursively, whose names end with suffix;
// sorted by path.
std::vector<std::string> listFilesRecursive(const std::string& dir, const std::string& suffix);

// Expands a wildcard pattern (glob(3)). Returns false on error; no match gives true and nothing.
// While a machine model is active the pattern is matched against the model's files only, as
// those are the files that exist (the model installs the override below).
bool expandGlob(const std::string& pattern, std::vector<std::string>& out);
// Expands a pattern in place of the host; false when it does not answer.
using GlobOverride = bool (*)(const std::string& pattern, std::vector<std::string>& out);
void setGlobOverride(GlobOverride fn);

// Opens a regular file for reading without waiting on it: a named pipe or a device is
// refused ("not a regular file", errno EINVAL) before anything could block on it. The
// descriptor, or -1 with the reason (the system's text when the open itself failed).
int openRegularFile(const std::string& path, std::string& reason);

// A unique temporary file in dir (mkstemp), created and closed; its path, or "" on failure.
std::string createTempFile(const std::string& dir, const std::string& prefix);

// A spill file: a new temporary file, open for reading and writing, whose name is removed at
// once, so that no end of the process leaves it behind. It is made in the current directory
// or, when that cannot hold it (not writable, a read-only or full file system), in the
// system's temporary directory ($TMPDIR, else /tmp). The descriptor and in `name` the name it
// was made under; or -1 with errno of the first failure and in `reason` every folder tried
// with why it failed.
int openSpillFile(const std::string& prefix, std::string& name, std::string& reason);
// The folders a spill file may be made in, in the order they are tried: the current
// directory, $TMPDIR (else /tmp), and /tmp.
std::vector<std::string> spillFolders();
// A spill file in one folder: the descriptor and its name, or -1 with errno.
int openSpillFileIn(const std::string& folder, const std::string& prefix, std::string& name);

// Holds an exclusive advisory lock (flock) on an open file against every other holder of
// such a lock on the same file, in this process or another, for as long as it lives: a file
// that runs share (appended to, and cut back to its length when an append fails) is changed
// by one run at a time. The lock is taken on a descriptor of its own, so that it stays held
// until this is destroyed, also when the caller's descriptor is closed first. Waits for the
// lock; held() is false when it could not be taken (the file is then used without it).
class ExclusiveFileLock {
  public:
    explicit ExclusiveFileLock(int fd);
    ~ExclusiveFileLock();
    ExclusiveFileLock(const ExclusiveFileLock&) = delete;
    ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;

    bool held() const { return m_held; }
    // The descriptor the lock is held on (the same file), or -1.
    int descriptor() const { return m_fd; }

  private:
    int m_fd = -1;
    bool m_held = false;
};

// Takes an exclusive advisory lock (flock) on the open file `fd`, waiting for it (a signal
// does not end the wait). False when it cannot be taken.
bool lockExclusively(int fd);

// Raises the soft limit of open files to the hard limit where the system allows it: a
// post-processing into many formats holds many files open at once. True when the soft limit
// is the hard one afterwards.
bool raiseOpenFileLimit();

}  // namespace pwr::os
