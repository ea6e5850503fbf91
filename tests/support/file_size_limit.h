// Limits the size of files this process writes (RLIMIT_FSIZE) with SIGXFSZ ignored, so that
// writes beyond the limit fail with EFBIG instead of ending the process; restores both. And
// the other limits and settings a test of file failures changes for a while.
#pragma once
#include <dirent.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdint>

namespace pwr::test {

class ScopedFileSizeLimit {
  public:
    explicit ScopedFileSizeLimit(uint64_t bytes) {
        m_previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &m_previous);
        rlimit limit = m_previous;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~ScopedFileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &m_previous);
        std::signal(SIGXFSZ, m_previousHandler);
    }
    ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
    ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

  private:
    rlimit m_previous{};
    void (*m_previousHandler)(int) = SIG_DFL;
};

// Limits the open files of this process (the soft RLIMIT_NOFILE): with 0 no file can be
// opened (EMFILE); restores the limit.
class ScopedOpenFileLimit {
  public:
    explicit ScopedOpenFileLimit(rlim_t files) {
        ::getrlimit(RLIMIT_NOFILE, &m_previous);
        rlimit limit = m_previous;
        limit.rlim_cur = files;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    ~ScopedOpenFileLimit() { ::setrlimit(RLIMIT_NOFILE, &m_previous); }
    ScopedOpenFileLimit(const ScopedOpenFileLimit&) = delete;
    ScopedOpenFileLimit& operator=(const ScopedOpenFileLimit&) = delete;

  private:
    rlimit m_previous{};
};

// The number of descriptors this process holds open.
inline std::size_t openDescriptorCount() {
    std::size_t count = 0;
    if (DIR* listing = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(listing)) {
            count += entry->d_name[0] != '.' ? 1 : 0;
        }
        ::closedir(listing);
    }
    return count;
}

}  // namespace pwr::test
