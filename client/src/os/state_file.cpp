/*
 * Guards and writes the small JSON files of the state directory. StateFileLock holds a lock file
 * for as long as the object lives. Both writers first put the full text in a temporary file
 * through writeTemporary; writeStateFile then renames it over the target, while createStateFile
 * links it into place only if the target does not exist.
 */
#include "os/state_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "os/error.h"
#include "os/files.h"

namespace pwr::os {

StateFileLock::StateFileLock(std::mutex& threads, const std::string& lockPath) : m_threads(threads) {
    // The lock file is created when absent and is not removed afterwards. A failed open does not
    // throw; the caller has to ask whether the lock is held.
    m_fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (m_fd < 0) {
        return;
    }
    m_held = lockExclusively(m_fd);
}

StateFileLock::~StateFileLock() {
    if (m_fd >= 0) {
        ::close(m_fd);  // releases the lock
    }
}

namespace {

bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        // One write may take only part of the text: if 4096 of 10000 bytes go out, the next call
        // starts at 4096 with 5904 left.
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                // A write of 0 bytes sets no errno, so one is set here for writeFailure to read as
                // a full disk.
                errno = ENOSPC;
            }
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

uint32_t writeFailure(int err) {
    return err == ENOSPC || err == EFBIG || err == EDQUOT ? kErrorDiskFull : kErrorAccessDenied;
}

// Writes the document's text to a temporary file beside `path`; 0 with its name in
// `temporary`, or the failure with nothing left behind.
uint32_t writeTemporary(const std::string& path, const model::Json& document, std::size_t maxBytes,
                        std::string& temporary) {
    std::string text;
    try {
        // dump throws for a string that is not valid UTF-8.
        text = document.dump(2);
    } catch (const std::exception&) {
        return kErrorInvalidParameter;
    }
    text.push_back('\n');
    // Checked before any file is opened, with the final newline counted.
    if (text.size() > maxBytes) {
        return kErrorNoSystemResources;
    }
    // Placed beside the target because rename and link work only within one file system. The
    // process id keeps processes apart, but threads writing the same path need a lock of the
    // caller's.
    temporary = path + ".tmp" + std::to_string(::getpid());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return writeFailure(errno);
    }
    const bool written = writeAll(fd, text);
    // Kept now because close may overwrite errno.
    const int writeError = errno;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        ::unlink(temporary.c_str());
        return writeFailure(written ? errno : writeError);
    }
    return kSuccess;
}

}  // namespace

uint32_t writeStateFile(const std::string& path, const model::Json& document, std::size_t maxBytes) {
    std::string temporary;
    const uint32_t status = writeTemporary(path, document, maxBytes, temporary);
    if (status != kSuccess) {
        return status;
    }
    // The rename replaces the target in one step, so a reader sees either the old text or the new
    // one, never a part.
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temporary.c_str());
        return writeFailure(err);
    }
    return kSuccess;
}

uint32_t createStateFile(const std::string& path, const model::Json& document, std::size_t maxBytes) {
    std::string temporary;
    const uint32_t status = writeTemporary(path, document, maxBytes, temporary);
    if (status != kSuccess) {
        return status;
    }
    // link fails with EEXIST when the target exists, which makes the test and the creation one
    // step; of two processes creating the file, just one succeeds.
    const int linked = ::link(temporary.c_str(), path.c_str());
    const int err = errno;
    ::unlink(temporary.c_str());
    if (linked != 0) {
        return err == EEXIST ? kErrorAlreadyExists : writeFailure(err);
    }
    return kSuccess;
}

bool createStateDirectory(const std::string& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // A directory that is there counts as success even if creating it reported an error.
    return !ec || std::filesystem::is_directory(dir, ec);
}

}  // namespace pwr::os
