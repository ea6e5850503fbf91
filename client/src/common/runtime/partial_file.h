// A file written whole or not at all: it is written under a name of its own beside its final
// name, and moved over the final name only when every byte of it is written. A run killed
// meanwhile, or a disk that fills, leaves what the final name held before (or nothing) and
// never a part of the file under that name; a reader that holds the former file open keeps
// reading it.
#pragma once
#include <cerrno>
#include <cstdio>
#include <string>

#include "os/files.h"

namespace pwr {

// The name a file is written under until it is whole.
inline std::string partialNameOf(const std::string& path) { return path + ".part"; }

// Moves the whole file written under partialNameOf(path) over path: true; or false with errno
// telling why, the partial file removed.
inline bool replaceWithPartial(const std::string& path) {
    errno = 0;
    if (pwr::os::renameFile(partialNameOf(path), path, true)) {
        return true;
    }
    // (A target that is a folder or read-only is refused before any system call.)
    const int errnum = errno != 0 ? errno : EACCES;
    std::remove(partialNameOf(path).c_str());
    errno = errnum;
    return false;
}

// Removes what was written of a file that is not whole, keeping errno.
inline void dropPartial(const std::string& path) {
    const int errnum = errno;
    std::remove(partialNameOf(path).c_str());
    errno = errnum;
}

}  // namespace pwr
