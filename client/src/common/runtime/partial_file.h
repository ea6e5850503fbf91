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
inline std::string partialNameOf(const std::string& path) { return pwr::os::partialNameOf(path); }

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

// Says, at the default verbosity, that the file at path could not be written whole, with the
// cause, and what stands under its name now, so that a user never takes a whole earlier file
// for the cut one, nor a cut file for a whole one:
// - cutInPlace (the file was written under its own name, a device, or a file appended to that
//   could not be put back): "ERROR: Could not write <path> (<cause>); the file is incomplete."
// - otherwise nothing of the new file took the name: the line says that there is no file of
//   that name, or that the file of that name is the one that was there before, left as it was.
void sayNotWrittenWhole(const std::string& path, const std::string& cause, bool cutInPlace);

}  // namespace pwr
