/*
 * Keeps one message queue per kernel thread id in a process-wide map, each paired with an event so
 * that a post can end a wait on other objects as well. A post appends the message under the
 * queue's own lock and then sets the event; the owning thread takes messages oldest first. Two
 * posts before a wait share one setting of the event, so a woken thread has to take messages until
 * none is left.
 */
#include "os/message_queue.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "os/error.h"

namespace pwr::os {

namespace {

constexpr uint32_t kErrorInvalidThreadId = 1444;

// A thread's queue. Its event is set by each post and taken by the wait that it ends, so a
// message ends one wait; the messages stay until they are taken.
struct MessageQueue {
    Event arrived{false, false};
    std::mutex lock;
    std::deque<uint32_t> messages;
};

std::mutex g_queuesLock;
std::map<uint32_t, std::shared_ptr<MessageQueue>> g_queues;

// g_queuesLock covers only the lookup or creation; the shared pointer lets the caller lock the
// queue itself after the map is free again.
std::shared_ptr<MessageQueue> queueOf(uint32_t threadId) {
    std::lock_guard<std::mutex> lock(g_queuesLock);
    std::shared_ptr<MessageQueue>& queue = g_queues[threadId];
    if (queue == nullptr) {
        queue = std::make_shared<MessageQueue>();
    }
    return queue;
}

bool isThreadOfThisProcess(uint32_t threadId) {
    // Signal 0 delivers nothing: tgkill then only checks that the thread id belongs to this
    // process.
    return threadId != 0 &&
           ::syscall(SYS_tgkill, static_cast<pid_t>(::getpid()), static_cast<pid_t>(threadId), 0) == 0;
}

}  // namespace

uint32_t currentThreadId() {
    return static_cast<uint32_t>(::syscall(SYS_gettid));
}

bool postThreadMessage(uint32_t threadId, uint32_t message) {
    if (!isThreadOfThisProcess(threadId)) {
        setLastError(kErrorInvalidThreadId);
        return false;
    }
    std::shared_ptr<MessageQueue> queue = queueOf(threadId);
    {
        std::lock_guard<std::mutex> lock(queue->lock);
        queue->messages.push_back(message);
    }
    // Set after the push, so a thread woken by the event finds the message already queued.
    queue->arrived.set();
    return true;
}

bool takeThreadMessage(uint32_t& message) {
    std::shared_ptr<MessageQueue> queue = queueOf(currentThreadId());
    std::lock_guard<std::mutex> lock(queue->lock);
    if (queue->messages.empty()) {
        return false;
    }
    message = queue->messages.front();
    queue->messages.pop_front();
    return true;
}

uint32_t waitForAnyOrMessage(Waitable* const* objects, uint32_t count, uint32_t timeoutMs) {
    std::shared_ptr<MessageQueue> queue = queueOf(currentThreadId());
    std::vector<Waitable*> all(objects, objects + count);
    // Goes last to keep the callers' indexes: with 2 objects, a message is index 2.
    all.push_back(&queue->arrived);
    return waitForAny(all.data(), static_cast<uint32_t>(all.size()), timeoutMs);
}

bool registerHotKey(int, uint32_t, uint32_t) {
    setLastError(kErrorNotSupported);
    return false;
}

}  // namespace pwr::os
