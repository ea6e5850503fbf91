#include "plugins/writers/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "os/files.h"
#include "runtime/logging.h"
#include "runtime/partial_file.h"
#include "runtime/pw_utils.h"

namespace {

// The descriptor under an output file's stream, with the error of its first write that
// failed: a stream that failed no longer tells why, and a writer may learn of the failure
// only at the close.
struct Sink {
    int fd = -1;
    int writeError = 0;
};

ssize_t sinkRead(void* cookie, char* data, size_t size) {
    return ::read(static_cast<Sink*>(cookie)->fd, data, size);
}

ssize_t sinkWrite(void* cookie, const char* data, size_t size) {
    auto* sink = static_cast<Sink*>(cookie);
    size_t done = 0;
    while (done < size) {
        const ssize_t written = ::write(sink->fd, data + done, size - done);
        if (written > 0) {
            done += static_cast<size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR) {
            continue;
        }
        const int errnum = written < 0 ? errno : ENOSPC;  // a write that takes nothing: no room
        if (sink->writeError == 0) {
            sink->writeError = errnum;
        }
        errno = errnum;
        break;
    }
    return static_cast<ssize_t>(done);
}

int sinkSeek(void* cookie, off64_t* position, int whence) {
    const off64_t at = ::lseek64(static_cast<Sink*>(cookie)->fd, *position, whence);
    if (at < 0) {
        return -1;
    }
    *position = at;
    return 0;
}

int sinkClose(void* cookie) {
    auto* sink = static_cast<Sink*>(cookie);
    const int closed = ::close(sink->fd);
    sink->fd = -1;
    return closed == 0 ? 0 : -1;
}

// What becomes of an output file once it is closed or abandoned.
enum class Outcome {
    kNamed,    // written whole (as far as the stream knows) and under its name
    kInPlace,  // written under its own name (a device, a pipe): what was written stays
    kRemoved,  // not whole: what was written of it is removed, the name keeps what it held
};

// An open output file: its final name, whether it is written under that name, and its sink.
struct OpenOutput {
    std::string path;
    bool inPlace = false;
    Sink* sink = nullptr;
};

std::mutex& outputsLock() {
    static std::mutex mutex;
    return mutex;
}

std::map<std::FILE*, OpenOutput>& openOutputs() {
    static auto* open = new std::map<std::FILE*, OpenOutput>();
    return *open;
}

// The outcome of each output file closed, by its final name, until a failure is said of it.
std::map<std::string, Outcome>& outcomes() {
    static auto* kept = new std::map<std::string, Outcome>();
    return *kept;
}

// Takes the record of an open output file (a stream not made here gives an empty one).
OpenOutput takeOutput(std::FILE* file) {
    const std::lock_guard<std::mutex> guard(outputsLock());
    const auto found = openOutputs().find(file);
    if (found == openOutputs().end()) {
        return {};
    }
    OpenOutput output = std::move(found->second);
    openOutputs().erase(found);
    return output;
}

// A writer says its failure right after the close, so only the latest outcomes are kept: a
// continuous run that writes file after file does not grow the record.
constexpr std::size_t kOutcomesKept = 64;

void noteOutcome(const std::string& path, Outcome outcome) {
    if (!path.empty()) {
        const std::lock_guard<std::mutex> guard(outputsLock());
        if (outcomes().size() >= kOutcomesKept && outcomes().count(path) == 0) {
            outcomes().clear();
        }
        outcomes()[path] = outcome;
    }
}

// Whether path names something that is not a regular file (a device, a pipe, a folder): an
// output there is written in place, as nothing can be put in its stead.
bool namesOtherThanAFile(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode);
}

// Opens the file written for path as a stream over a sink of its own; null with errno set.
std::FILE* openSink(const std::string& written, Sink*& made) {
    if (pwr::mkpath(written) != 0) {
        return nullptr;
    }
    int fd = -1;
    if (pwr::pw_open(fd, written.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC) != 0) {
        if (errno == EACCES) {
            const int errnum = errno;
            PW_ERROR(
                "ERROR: Cannot create output files. Check if you have write permissions to result "
                "directory.\n");
            errno = errnum;
        }
        return nullptr;
    }
    auto* sink = new Sink{fd, 0};
    std::FILE* file =
        ::fopencookie(sink, "wb", cookie_io_functions_t{sinkRead, sinkWrite, sinkSeek, sinkClose});
    if (file == nullptr) {
        const int errnum = errno;
        ::close(fd);
        delete sink;
        errno = errnum;
        return nullptr;
    }
    made = sink;
    return file;
}

}  // namespace

bool createOutputFile(std::FILE*& out, const std::string& path) {
    if (out != nullptr) {
        abandonOutputFile(out);
        out = nullptr;
    }
    const bool inPlace = namesOtherThanAFile(path);
    const std::string written = inPlace ? path : pwr::partialNameOf(path);
    Sink* sink = nullptr;
    out = openSink(written, sink);
    if (out == nullptr) {
        PW_ERROR("ERROR: Could not create %s: %s\n", path.c_str(), pwr::pw_strerrorText(errno).c_str());
        return false;
    }
    const std::lock_guard<std::mutex> guard(outputsLock());
    openOutputs()[out] = OpenOutput{path, inPlace, sink};
    outcomes().erase(path);
    return true;
}

bool closeOutputFile(std::FILE* file) {
    const OpenOutput output = takeOutput(file);
    // The error of the first failing step stays in errno: the sink keeps the cause of a write
    // that failed while the writer went on.
    int errnum = 0;
    errno = 0;
    if (std::fflush(file) != 0 || std::ferror(file) != 0) {
        errnum = output.sink != nullptr && output.sink->writeError != 0 ? output.sink->writeError
                 : errno != 0                                           ? errno
                                                                        : EIO;
    }
    errno = 0;
    if (std::fclose(file) != 0 && errnum == 0) {
        errnum = errno != 0 ? errno : EIO;
    }
    delete output.sink;
    // A whole file takes its name; a part of one goes.
    if (!output.path.empty() && !output.inPlace) {
        if (errnum == 0 && !pwr::replaceWithPartial(output.path)) {
            errnum = errno;
        } else if (errnum != 0) {
            pwr::dropPartial(output.path);
        }
    }
    noteOutcome(output.path, output.inPlace ? Outcome::kInPlace
                             : errnum == 0  ? Outcome::kNamed
                                            : Outcome::kRemoved);
    errno = errnum;
    return errnum == 0;
}

void abandonOutputFile(std::FILE* file) {
    const OpenOutput output = takeOutput(file);
    std::fclose(file);
    delete output.sink;
    if (!output.path.empty() && !output.inPlace) {
        pwr::dropPartial(output.path);
    }
    noteOutcome(output.path, output.inPlace ? Outcome::kInPlace : Outcome::kRemoved);
}

int outputFileDescriptor(std::FILE* file) {
    {
        const std::lock_guard<std::mutex> guard(outputsLock());
        const auto found = openOutputs().find(file);
        if (found != openOutputs().end() && found->second.sink != nullptr) {
            return found->second.sink->fd;
        }
    }
    return ::fileno(file);
}

int outputWriteError(std::FILE* file) {
    const std::lock_guard<std::mutex> guard(outputsLock());
    const auto found = openOutputs().find(file);
    return found != openOutputs().end() && found->second.sink != nullptr ? found->second.sink->writeError : 0;
}

void sayOutputIncomplete(const std::string& path, const std::string& cause) {
    Outcome outcome = Outcome::kInPlace;
    {
        const std::lock_guard<std::mutex> guard(outputsLock());
        const auto found = outcomes().find(path);
        if (found != outcomes().end()) {
            outcome = found->second;
            outcomes().erase(found);
        }
    }
    // A file that took its name though its writer failed is cut: it goes, so that the name
    // holds the new file whole or nothing of it.
    if (outcome == Outcome::kNamed) {
        std::remove(path.c_str());
    }
    pwr::sayNotWrittenWhole(path, cause, outcome == Outcome::kInPlace);
}

void sayOutputIncomplete(const std::string& path, int errnum) {
    sayOutputIncomplete(path, errnum != 0 ? pwr::pw_strerrorText(errnum) : std::string("the write failed"));
}

bool finishOutputFile(std::FILE* file, const std::string& path, int earlierError) {
    if (earlierError != 0) {
        // The stream's own record of the failure names its cause where the writer could not.
        const int recorded = outputWriteError(file);
        abandonOutputFile(file);
        sayOutputIncomplete(path, recorded != 0 ? recorded : earlierError);
        return false;
    }
    if (closeOutputFile(file)) {
        return true;
    }
    sayOutputIncomplete(path, errno);
    return false;
}

int appendOutputFile(const std::string& path, const std::string& text) {
    return appendOutputFile(path, [&text] { return text; });
}

int appendOutputFile(const std::string& path, const std::function<std::string()>& compose) {
    struct stat before {};
    const bool existed = ::stat(path.c_str(), &before) == 0;
    std::FILE* out = nullptr;
    // One run at a time appends, and cuts back what it appended: the length measured below is
    // the file's until the lock goes, so a cut-back never takes a line another run wrote. A
    // file removed while this run waited for it (one that a failed run had made) is opened
    // again under its name.
    std::optional<pwr::os::ExclusiveFileLock> lock;
    int fd = -1;
    struct stat status {};
    bool regular = false;
    for (int attempt = 0;; ++attempt) {
        if (!pwr::openFileHandle(&out, path.c_str(), "ab")) {
            return kAppendNotOpened;
        }
        // Written straight to the descriptor, whole, bypassing the stream's buffer.
        fd = ::fileno(out);
        lock.emplace(fd);
        regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
        struct stat named {};
        if (!regular || attempt == 3 ||
            (::stat(path.c_str(), &named) == 0 && named.st_ino == status.st_ino && named.st_dev == status.st_dev)) {
            break;
        }
        lock.reset();
        std::fclose(out);
    }
    const off_t length = regular ? status.st_size : 0;
    const std::string text = compose();
    int errnum = 0;
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
        if (written > 0) {
            done += static_cast<std::size_t>(written);
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else {
            errnum = written < 0 ? errno : ENOSPC;
            break;
        }
    }
    // What was appended of a text that did not fit is taken back: the file is as it was.
    bool restored = !regular;
    if (errnum != 0 && regular) {
        restored = ::ftruncate(fd, length) == 0;
    }
    errno = 0;
    if (std::fclose(out) != 0 && errnum == 0) {
        errnum = errno != 0 ? errno : EIO;
        // Still under the lock, on its own descriptor of the file.
        restored = regular && lock->descriptor() >= 0 && ::ftruncate(lock->descriptor(), length) == 0;
    }
    if (errnum == 0) {
        return kAppended;
    }
    if (restored && regular && !existed && length == 0) {
        std::remove(path.c_str());
    }
    pwr::sayNotWrittenWhole(path, pwr::pw_strerrorText(errnum), !restored || !regular);
    errno = errnum;
    return kAppendFailed;
}
