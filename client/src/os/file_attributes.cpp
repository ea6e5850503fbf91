// File attributes, apart from the other file services because a device path is answered
// by its driver (device_io.h).
#include <sys/stat.h>

#include <cerrno>

#include "os/device_io.h"
#include "os/error.h"
#include "os/files.h"

namespace pwr::os {

namespace {
// Read-only means that none of these bits is set, whoever asks, so root gets the same answer as
// anyone else.
constexpr mode_t kAnyWrite = S_IWUSR | S_IWGRP | S_IWOTH;
}

uint32_t getFileAttributes(const std::string& path) {
    if (isDevicePath(path)) {
        const uint32_t status = queryDevice(path);
        if (status != kSuccess) {
            setLastError(status);
            return kInvalidFileAttributes;
        }
        return kFileAttributeNormal;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        setLastError(errorFromErrno(errno));
        return kInvalidFileAttributes;
    }
    // Directory and read-only combine, while normal stands alone: a directory with mode 0555 gives
    // 0x11, a file with mode 0644 gives 0x80.
    uint32_t attributes = S_ISDIR(st.st_mode) ? uint32_t{kFileAttributeDirectory} : 0u;
    if ((st.st_mode & kAnyWrite) == 0) {
        attributes |= kFileAttributeReadOnly;
    }
    return attributes == 0 ? kFileAttributeNormal : attributes;
}

bool setFileAttributes(const std::string& path, uint32_t attributes) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        setLastError(errorFromErrno(errno));
        return false;
    }
    // Clearing read-only gives write back to the owner alone: a file with 0666 becomes 0444 and
    // then 0644.
    const mode_t mode =
        (attributes & kFileAttributeReadOnly) != 0 ? (st.st_mode & ~kAnyWrite) : (st.st_mode | S_IWUSR);
    // st_mode also holds the file type, which the mask drops.
    if (::chmod(path.c_str(), mode & 07777) != 0) {
        setLastError(errorFromErrno(errno));
        return false;
    }
    return true;
}

}  // namespace pwr::os
