#include "plugins/core/collection/tmp_section_file.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "os/clock.h"
#include "os/files.h"
#include "plugins/core/collection/section_descriptor.h"
#include "runtime/logging.h"
#include "runtime/output_write_failure.h"
#include "runtime/pw_utils.h"
#include "runtime/run_losses.h"

namespace {
constexpr std::size_t kTmpSectionFileErrorTextBytes = 256;
// Names already taken (by a file a process of the same id left) are skipped; after this
// many the creation fails.
constexpr int kNameAttempts = 100;
std::atomic<uint64_t> g_sectionFileNumber{0};
// Records reach the disk at least this often.
constexpr uint64_t kFlushPeriodNs = 1'000'000'000;

// The files open now, in the order they were made: the sections of the collection under way.
std::mutex g_openPathsMutex;
std::vector<std::string>& openPathList() {
    static std::vector<std::string> paths;
    return paths;
}

void noteOpened(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_openPathsMutex);
    openPathList().push_back(path);
}

void noteClosed(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_openPathsMutex);
    std::vector<std::string>& paths = openPathList();
    const auto found = std::find(paths.begin(), paths.end(), path);
    if (found != paths.end()) {
        paths.erase(found);
    }
}
}  // namespace

std::vector<std::string> TmpSectionFile::openPaths() {
    std::lock_guard<std::mutex> lock(g_openPathsMutex);
    return openPathList();
}

int TmpSectionFile::open(const std::string& workingDirectory, const char* fileName) {
    discard();
    m_bytesWritten = 0;
    m_bytesOnDisk = 0;
    m_flushed = false;
    char text[kTmpSectionFileErrorTextBytes];
    // The name carries the process id and a number of the process, and the file is created
    // new: collections started from one folder at the same time each keep their own file.
    const std::string stem = workingDirectory + fileName + "_" + std::to_string(::getpid()) + "_";
    bool opened = false;
    for (int attempt = 0; attempt < kNameAttempts && !opened; ++attempt) {
        m_path = stem + std::to_string(g_sectionFileNumber.fetch_add(1));
        opened = pwr::openFileHandle(&m_file, m_path.c_str(), "wbx");
        if (!opened && errno != EEXIST) {
            break;
        }
    }
    if (!opened) {
        const int errnum = errno;
        pwr::pw_strerror(errnum, text, sizeof(text));
        pwr::noteOutputWriteFailure(m_path, text);
        if (errnum == EROFS) {
            PW_ERROR("ERROR: Cannot create output files because the file system is not writable. \n");
        } else {
            PW_WARNING("WARNING: Error creating temp output file %s: errnum=%d: %s\n", m_path.c_str(), errnum, text);
        }
        m_file = nullptr;
        return -1;
    }
    noteOpened(m_path);
    if (std::fseek(m_file, static_cast<long>(kSectionDescriptorSize), SEEK_SET) != 0) {
        const int errnum = errno;
        pwr::pw_strerror(errnum, text, sizeof(text));
        PW_WARNING("WARNING: Error leaving space for section descriptor in output file %s: errnum=%d: %s\n",
                   m_path.c_str(), errnum, text);
        discard();
        return -1;
    }
    return 0;
}

int TmpSectionFile::append(const void* bytes, std::size_t count) {
    if (m_file == nullptr) {
        errno = EBADF;
        return -1;
    }
    if (std::fwrite(bytes, 1, count, m_file) != count) {
        return -1;
    }
    m_bytesWritten += count;
    return 0;
}

int TmpSectionFile::flushWhenDue(uint32_t passIntervalMs) {
    if (m_file == nullptr || m_bytesOnDisk == m_bytesWritten) {
        return 0;
    }
    const uint64_t now = pwr::os::monotonicTimeNs();
    if (m_flushed && now + uint64_t{passIntervalMs} * 1'000'000 < m_lastFlushNs + kFlushPeriodNs) {
        return 0;
    }
    if (std::fflush(m_file) != 0) {
        return -1;
    }
    m_flushed = true;
    m_lastFlushNs = now;
    m_bytesOnDisk = m_bytesWritten;
    return 0;
}

int TmpSectionFile::replaceRecords(const void* bytes, std::size_t count) {
    if (m_file == nullptr) {
        errno = EBADF;
        return -1;
    }
    if (std::fseek(m_file, static_cast<long>(kSectionDescriptorSize), SEEK_SET) != 0 ||
        (count != 0 && std::fwrite(bytes, 1, count, m_file) != count) || std::fflush(m_file) != 0) {
        return -1;
    }
    // Fewer bytes than before: what lies past them is no record any more.
    if (count < m_bytesWritten &&
        ::ftruncate(::fileno(m_file), static_cast<off_t>(kSectionDescriptorSize + count)) != 0) {
        return -1;
    }
    m_bytesWritten = count;
    m_bytesOnDisk = count;
    m_flushed = true;
    m_lastFlushNs = pwr::os::monotonicTimeNs();
    return 0;
}

int TmpSectionFile::finish(uint16_t sorting, const std::string& clockUuid) {
    if (m_file == nullptr) {
        errno = EBADF;
        return 2;
    }
    int result = 0;
    if (std::fseek(m_file, 0, SEEK_SET) != 0) {
        result = 1;
    } else {
        const SectionDescriptor descriptor = makeSectionDescriptor(m_bytesWritten, sorting, clockUuid);
        if (std::fwrite(&descriptor, 1, sizeof(descriptor), m_file) != sizeof(descriptor)) {
            result = 2;
        } else {
            // Buffered records reach the file only now: a failed close is a failed write.
            FILE* file = m_file;
            m_file = nullptr;
            noteClosed(m_path);
            if (std::fclose(file) != 0) {
                result = 2;
            }
        }
    }
    if (result != 0 && m_file != nullptr) {
        // Closed as it is, not removed (a discard after this finds nothing to do).
        const int errnum = errno;
        std::fclose(m_file);
        m_file = nullptr;
        noteClosed(m_path);
        errno = errnum;
    }
    if (result != 0) {
        // The collector's records not yet in the file are lost (a full disk, most often): said
        // at the default verbosity, naming the file and the reason. The file stays, unfinished:
        // the records it holds are read as those of a run that did not end.
        const int errnum = errno;
        char text[kTmpSectionFileErrorTextBytes];
        pwr::pw_strerror(errnum, text, sizeof(text));
        PW_ERROR("ERROR: cannot write %s: %s; the records collected into it that it does not hold yet are lost\n",
                 m_path.c_str(), text);
        pwr::noteRunLoss("cannot write " + m_path + ": " + text);
        errno = errnum;
    }
    return result;
}

void TmpSectionFile::discard() {
    if (m_file == nullptr) {
        return;
    }
    std::fclose(m_file);
    m_file = nullptr;
    noteClosed(m_path);
    pwr::os::removeFile(m_path);
}
