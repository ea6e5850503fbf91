// Limits the size of files this process writes (RLIMIT_FSIZE) with SIGXFSZ ignored, so that
// writes beyond the limit fail with EFBIG instead of ending the process; restores both.
#pragma once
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

}  // namespace pwr::test
