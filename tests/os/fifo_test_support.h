// Test helpers for named pipes: a reader that opens one without a writer waits for one.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>

namespace pwr::test {

inline std::string makeFifo(const std::string& path) {
    ::mkfifo(path.c_str(), 0644);
    return path;
}

// Runs `body` on a thread of its own: true when it returns within seconds. When it does
// not, a writer opens the pipe once so that a reader stuck in open goes on, and false.
inline bool returnsWithoutWaiting(const std::string& fifo, const std::function<void()>& body) {
    auto done = std::async(std::launch::async, body);
    if (done.wait_for(std::chrono::seconds(5)) == std::future_status::ready) {
        return true;
    }
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) {
        ::close(writer);
    }
    done.wait();
    return false;
}

}  // namespace pwr::test
