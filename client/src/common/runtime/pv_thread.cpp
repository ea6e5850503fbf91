/*
 * Runs an actor on a worker thread and passes it commands through a channel of two queues, one for
 * requests and one for responses. The calls go in order: init prepares the channel and the actor,
 * start creates the worker, signal queues commands, kill asks the worker to stop and join waits
 * for its end. The worker takes requests one by one, hands them to the actor and answers those
 * that asked for a response, matched by message id. Channel, state, actor and end event live in a
 * shared block owned by both sides, so the worker can outlive the PVThread object.
 */
#include "runtime/pv_thread.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <limits>

#include "os/error.h"
#include "runtime/logging.h"

namespace pwr {

namespace {

constexpr const char* kPvThreadTag = "pvthread";
constexpr std::size_t kHeaderSize = sizeof(PVThreadMessage);

// One counter for every message of every thread of the process; ids are 31 bits.
std::atomic<uint32_t> g_nextMessageId{0};

// The header is copied out instead of cast in place, since the bytes of a vector need not be
// treated as a live header object. The message must hold at least kHeaderSize bytes; callers make
// sure of that.
PVThreadMessage headerOf(const std::vector<uint8_t>& message) {
    PVThreadMessage header{};
    std::memcpy(&header, message.data(), kHeaderSize);
    return header;
}

std::string systemErrorText(int err) {
    char buffer[256] = {0};
    // This is the form of strerror_r that returns the text, which may be a static string and not
    // the buffer, so the returned pointer is what counts.
    const char* text = ::strerror_r(err, buffer, sizeof(buffer));
    return text != nullptr ? text : "";
}

}  // namespace

// --- Channel ----------------------------------------------------------------------------

bool PVThread::Channel::init() {
    // Both queues get a new mutex and event and start empty. Until this has run, and again after
    // destroy, the null pointers make each read and write return false.
    for (Queue* queue : {&m_request, &m_response}) {
        queue->mutex = std::make_unique<os::Mutex>();
        queue->event = std::make_unique<os::Event>(false, false);
        queue->blocks.clear();
    }
    return true;
}

void PVThread::Channel::destroy() {
    for (Queue* queue : {&m_request, &m_response}) {
        queue->blocks.clear();
        queue->event.reset();
        queue->mutex.reset();
    }
}

bool PVThread::Channel::write_i(Queue& queue, const uint8_t* bytes, uint32_t length, const char* where) {
    if (!queue.mutex || !queue.event) {
        return false;
    }
    // The bytes are copied before the mutex is taken, which keeps the locked part short and leaves
    // the caller free to reuse its buffer.
    std::vector<uint8_t> block(bytes, bytes + length);
    os::waitForSingle(*queue.mutex, os::kInfinite);
    queue.blocks.push_back(std::move(block));
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kPvThreadTag, "INFO: Inside %s, new socket pair size is %zu\n", where,
               queue.blocks.size());
    queue.event->set();
    queue.mutex->release();
    return true;
}

bool PVThread::Channel::read_i(Queue& queue, uint8_t* destination, uint32_t length, const char* where,
                               os::Waitable* abandon, uint32_t timeoutMs) {
    if (!queue.mutex || !queue.event) {
        return false;
    }
    // The queue size is looked up only when the line will be shown. The mutex is released again
    // before the wait below, because a writer needs it to add the block that this read waits for.
    if (isLogEnabled(PW_LOG_LEVEL_INFO, kPvThreadTag)) {
        os::waitForSingle(*queue.mutex, os::kInfinite);
        const std::size_t queued = queue.blocks.size();
        queue.mutex->release();
        logFormatted(PW_LOG_LEVEL_INFO, "INFO: Inside %s, socket pair size is %zu\n", where, queued);
    }
    // Position 0 is the queue's event and position 1 is `abandon`, which is left out of the count
    // when null. A timeout or a failed wait matches neither and ends the read.
    os::Waitable* objects[] = {queue.event.get(), abandon};
    const uint32_t woke = os::waitForAny(objects, abandon != nullptr ? 2 : 1, timeoutMs);
    if (woke != os::kWaitObject0 && woke != os::kWaitObject0 + 1) {
        return false;
    }
    os::waitForSingle(*queue.mutex, os::kInfinite);
    // Woken by `abandon`: read only what is already queued.
    if (queue.blocks.empty() || queue.blocks.front().size() != length) {
        queue.mutex->release();
        return false;
    }
    if (length != 0) {
        std::memcpy(destination, queue.blocks.front().data(), length);
    }
    queue.blocks.pop_front();
    if (!queue.blocks.empty()) {
        queue.event->set();  // the next read must not wait
    }
    queue.mutex->release();
    return true;
}

// Sends a message as one block for the header and, when there is a payload, a second block for it.
// readMessage_i reads in the same two steps and learns from the header whether a second block
// follows, so both must change together.
bool PVThread::Channel::writeMessage_i(Queue& queue, const std::vector<uint8_t>& message, bool response) {
    const char* side = response ? "response" : "request";
    const char* where =
        response ? "pwr::PVThread::Channel::writeResponse_i" : "pwr::PVThread::Channel::writeRequest_i";
    // The size is tested first, because headerOf reads a full header. A payloadLength that differs
    // from the bytes present would make the reader ask for a block of the wrong length.
    if (message.size() < kHeaderSize || headerOf(message).payloadLength != message.size() - kHeaderSize) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kPvThreadTag, "WARNING: couldn't write %s message header!\n", side);
        return false;
    }
    if (!write_i(queue, message.data(), kHeaderSize, where)) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kPvThreadTag, "WARNING: couldn't write %s message header!\n", side);
        return false;
    }
    if (response) {
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kPvThreadTag, "INFO: OK, wrote response header\n");
    }
    const auto payloadLength = static_cast<uint32_t>(message.size() - kHeaderSize);
    if (payloadLength != 0 && !write_i(queue, message.data() + kHeaderSize, payloadLength, where)) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kPvThreadTag, "WARNING: couldn't write %s message payload!\n", side);
        return false;
    }
    return true;
}

bool PVThread::Channel::readMessage_i(Queue& queue, std::vector<uint8_t>& out, bool response,
                                      os::Waitable* abandon, uint32_t timeoutMs) {
    const char* side = response ? "response" : "request";
    const char* where =
        response ? "pwr::PVThread::Channel::readResponse_i" : "pwr::PVThread::Channel::readRequest_i";
    uint8_t header[kHeaderSize];
    if (!read_i(queue, header, kHeaderSize, where, abandon, timeoutMs)) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kPvThreadTag, "WARNING: couldn't read %s message header!\n", side);
        return false;
    }
    PVThreadMessage fields{};
    std::memcpy(&fields, header, kHeaderSize);
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kPvThreadTag, "INFO: OK, read payload size = %u\n", fields.payloadLength);
    // The length is checked before it sizes the buffer, so a bad header cannot cause a huge
    // allocation.
    if (fields.payloadLength > kMaxPayloadLength) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kPvThreadTag, "WARNING: invalid payload size %u received!\n",
                   fields.payloadLength);
        return false;
    }
    // The result is laid out as it was sent, header first and payload right behind it, so headerOf
    // and the payload offset in run_i work on it directly.
    out.resize(kHeaderSize + fields.payloadLength);
    std::memcpy(out.data(), header, kHeaderSize);
    if (fields.payloadLength != 0 &&
        !read_i(queue, out.data() + kHeaderSize, fields.payloadLength, where, abandon, timeoutMs)) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kPvThreadTag, "WARNING: couldn't read %s message payload!\n", side);
        return false;
    }
    return true;
}

bool PVThread::Channel::writeRequestMessage(const std::vector<uint8_t>& message) {
    return writeMessage_i(m_request, message, false);
}

bool PVThread::Channel::readRequestMessage(std::vector<uint8_t>& out) {
    // The worker waits here without a limit and with nothing to abandon the wait, so an idle
    // worker has to be woken by a message, such as the one kill sends.
    return readMessage_i(m_request, out, false, nullptr, os::kInfinite);
}

bool PVThread::Channel::writeResponseMessage(const std::vector<uint8_t>& message) {
    return writeMessage_i(m_response, message, true);
}

bool PVThread::Channel::readResponseMessage(std::vector<uint8_t>& out, os::Waitable* abandon,
                                            uint32_t timeoutMs) {
    return readMessage_i(m_response, out, true, abandon, timeoutMs);
}

// --- PVThread ---------------------------------------------------------------------------

PVThread::PVThread(PVThreadActor& actor, const os::ProcessorNumber* processor, void (*exitCallback)())
    : m_shared(std::make_shared<Shared>(actor, exitCallback)), m_processor(processor) {}

PVThread::~PVThread() {
    destroy_i();
}

int PVThread::init() {
    if (getState_i() != PV_THREAD_CREATED) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kPvThreadTag, "WARNING: invalid thread state %u!\n", getState_i());
        return -1;
    }
    // The channel is made before the actor's init runs. If that init fails or throws, the channel
    // is taken down again and the state stays PV_THREAD_CREATED, so init may be called again.
    m_shared->channel.init();
    int status = -1;
    try {
        status = m_shared->actor.init();
    } catch (const std::exception& e) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kPvThreadTag, "WARNING: PVThread actor raised an exception: %s\n", e.what());
    } catch (...) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kPvThreadTag, "WARNING: PVThread actor raised an exception: %s\n",
                   "unknown");
    }
    if (status != 0) {
        m_shared->channel.destroy();
        if (m_thread != nullptr) {
            os::closeThreadHandle(m_thread);
            m_thread = nullptr;
        }
        return -1;
    }
    m_shared->state.store(PV_THREAD_INITIALISED, std::memory_order_release);
    return 0;
}

int PVThread::start() {
    const int state = getState_i();
    if (state != PV_THREAD_INITIALISED) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kPvThreadTag, "WARNING: invalid thread state %u!\n", state);
        return -1;
    }
    // The state must be RUNNING before the thread exists: run_i loops only while it reads RUNNING,
    // and a worker that got ahead of this store would end at once.
    m_shared->state.store(PV_THREAD_RUNNING, std::memory_order_release);
    // The worker gets its own reference to the shared block, on the heap because the thread
    // function takes a plain pointer. run takes ownership of it; if no thread is created, it is
    // deleted here.
    auto* argument = new std::shared_ptr<Shared>(m_shared);
    m_thread = os::createThread(&PVThread::run, argument);
    if (m_thread == nullptr) {
        // errno is saved at once, since the delete and the logging that follow may change it.
        const int err = errno;
        delete argument;
        PW_LOG_STREAM_TAG(PW_LOG_LEVEL_WARNING, kPvThreadTag)
            << "Thread creation failed.\n"
            << ": errnum=" << err << ": " << systemErrorText(err) << std::endl;
        m_shared->state.store(PV_THREAD_INITIALISED, std::memory_order_release);
        return -1;
    }
    if (m_processor == nullptr) {
        return 0;
    }
    // The mask has one bit for the processor within its group: number 5 gives 1 << 5 = 32. The &
    // 63 keeps the shift inside the 64 bits.
    const os::GroupAffinity wanted{uint64_t{1} << (m_processor->number & 63), m_processor->group};
    if (!os::setThreadGroupAffinity(m_thread, wanted)) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kPvThreadTag, "WARNING: Thread affinity attempt failed. Error: %u!\n",
                   os::getLastError());
        return -1;
    }
    os::GroupAffinity actual;
    if (!os::getThreadGroupAffinity(m_thread, actual)) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kPvThreadTag,
                   "WARNING: Retrieving thread affinity info failed. Error: %u!\n", os::getLastError());
        return -1;
    }
    return 0;
}

uint32_t PVThread::run(void* argument) {
    // The holder keeps the shared block alive until this function returns, even if the PVThread
    // object is destroyed meanwhile.
    std::unique_ptr<std::shared_ptr<Shared>> holder(static_cast<std::shared_ptr<Shared>*>(argument));
    Shared& shared = **holder;
    const int status = run_i(shared);
    // Set after run_i has written its last response. A reader woken by this event therefore finds
    // any response still queued, and otherwise knows that none will come.
    shared.ended.set();
    return static_cast<uint32_t>(status);
}

int PVThread::run_i(Shared& shared) {
    int result = 0;  // keeps the last result from one command to the next
    std::vector<uint8_t> message;
    // The state is read once per round, so a command that sets it to DEAD still gets its response
    // below before the loop ends.
    while (shared.state.load(std::memory_order_acquire) == PV_THREAD_RUNNING) {
        if (!shared.channel.readRequestMessage(message)) {
            // Nobody can be served any more: say so, so that waits for responses fail.
            shared.state.store(PV_THREAD_DEAD, std::memory_order_release);
            return -1;
        }
        PVThreadMessage header = headerOf(message);
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kPvThreadTag, "INFO: received command = %d\n", header.command);
        bool raised = false;
        try {
            if (header.kind == kKindDie) {
                PW_LOG_TAG(PW_LOG_LEVEL_INFO, kPvThreadTag, "INFO: OK, told to die\n");
                shared.state.store(PV_THREAD_DEAD, std::memory_order_release);
                // The value of onDie travels back in the command field, as the result of an action
                // does, and is what kill returns.
                header.command = shared.actor.onDie();
            } else {
                const uint8_t* payload = header.payloadLength != 0 ? message.data() + kHeaderSize : nullptr;
                // The actor gives its answer through `result`; the return value only says whether
                // to go on, with 1 ending the worker. An action that leaves `result` alone answers
                // with the value of an earlier command, or 0 at first.
                const int rv = shared.actor.action(header.command, header.payloadLength, payload, &result);
                header.command = result;
                // A response is a header alone. Without this reset writeMessage_i would refuse it
                // after a command with a payload, because the length would not match the bytes.
                header.payloadLength = 0;
                if (rv == 1) {
                    shared.state.store(PV_THREAD_DEAD, std::memory_order_release);
                    if (shared.exitCallback != nullptr) {
                        shared.exitCallback();
                    }
                    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kPvThreadTag, "INFO: OK, thread exiting\n");
                }
            }
        } catch (const std::exception& e) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kPvThreadTag, "WARNING: PVThread actor raised an exception: %s\n",
                       e.what());
            raised = true;
        } catch (...) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kPvThreadTag, "WARNING: PVThread actor raised an exception: %s\n",
                       "unknown");
            raised = true;
        }
        if (raised) {
            // A raised exception is answered with -1, so a caller blocked on this message gets a
            // reply and does not wait on.
            header.command = -1;
            header.payloadLength = 0;
            // The exchange tells whether the worker was still running. If a die message or a
            // return value of 1 had set DEAD before the exception, the exit callback is not called
            // from here.
            if (shared.state.exchange(PV_THREAD_DEAD, std::memory_order_acq_rel) == PV_THREAD_RUNNING &&
                shared.exitCallback != nullptr) {
                shared.exitCallback();
            }
        }
        // The header still carries the id of the request, flag included, which is how the reader
        // matches the answer to its call.
        if ((header.id & kWantResponse) != 0) {
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kPvThreadTag, "INFO: SYNC!\n");
            std::vector<uint8_t> response(kHeaderSize);
            std::memcpy(response.data(), &header, kHeaderSize);
            if (!shared.channel.writeResponseMessage(response)) {
                PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kPvThreadTag, "WARNING: couldn't write response in run_i!\n");
            }
        }
    }
    return 0;
}

int PVThread::signal(int command, bool wantResponse, bool block) {
    return signal_i(kKindCommand, command, 0, nullptr, wantResponse, block);
}

int PVThread::signal(int command, uint32_t payloadLength, const void* payload, bool wantResponse,
                     bool block) {
    return signal_i(kKindCommand, command, payloadLength, payload, wantResponse, block);
}

// Builds and queues one message. Returns -1 on failure, the actor's result when blocking, the
// message id when a response is wanted but not awaited, and otherwise 0. The thread state is not
// tested: a message sent between init and start waits in the queue until the worker runs.
int PVThread::signal_i(int32_t kind, int command, uint32_t payloadLength, const void* payload,
                       bool wantResponse, bool block) {
    if (payloadLength != 0 && payload == nullptr) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kPvThreadTag, "WARNING: write error\n");
        return -1;
    }
    if (block && !wantResponse) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kPvThreadTag, "WARNING: cannot block if you don't require a response!\n");
        block = false;
    }
    PVThreadMessage header{0, kind, command, payloadLength};
    uint32_t id = 0;
    if (wantResponse) {
        // The mask leaves the top bit free for kWantResponse and keeps the id non-negative as an
        // int, apart from the -1 for failure. Ids start again at 0 after 2^31 messages.
        id = g_nextMessageId.fetch_add(1, std::memory_order_relaxed) & kIdMask;
        header.id = id | kWantResponse;
    }
    std::vector<uint8_t> message(kHeaderSize + payloadLength);
    std::memcpy(message.data(), &header, kHeaderSize);
    if (payloadLength != 0) {
        std::memcpy(message.data() + kHeaderSize, payload, payloadLength);
    }
    if (!m_shared->channel.writeRequestMessage(message)) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kPvThreadTag, "WARNING: write error\n");
        return -1;
    }
    if (block) {
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kPvThreadTag, "INFO: waiting for response!\n");
        return readResponse(id);
    }
    return wantResponse ? static_cast<int>(id) : 0;
}

int PVThread::readResponse(uint32_t id) {
    return readResponse_i(id, os::kInfinite);
}

// Returns the result for one id, whatever order the responses arrive in. With 4 and 5 outstanding,
// a wait for 5 that reads 4 first keeps it, and a later call for 4 finds it in the kept list
// without touching the channel.
int PVThread::readResponse_i(uint32_t id, uint32_t timeoutMs) {
    id &= kIdMask;
    {
        std::lock_guard<std::mutex> lock(m_keptLock);
        for (auto it = m_keptResponses.begin(); it != m_keptResponses.end(); ++it) {
            if (it->first == id) {
                const int result = it->second;
                m_keptResponses.erase(it);
                return result;
            }
        }
    }
    // One deadline covers all rounds of the loop: with a limit of 100 ms, another id's response
    // read after 60 ms leaves 40 ms. It is not used when the wait is infinite.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<uint8_t> message;
    for (;;) {
        uint32_t remaining = os::kInfinite;
        if (timeoutMs != os::kInfinite) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            // A passed deadline gives 0; a negative rest cast to uint32_t would become a very long
            // wait, as -1 turns into 4294967295.
            remaining = left > 0 ? static_cast<uint32_t>(left) : 0;
        }
        if (!m_shared->channel.readResponseMessage(message, &m_shared->ended, remaining)) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kPvThreadTag, "WARNING: couldn't read response!\n");
            return -1;
        }
        const PVThreadMessage header = headerOf(message);
        const uint32_t received = header.id & kIdMask;
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kPvThreadTag, "INFO: received msg id = %d (looking for id = %d) in %s\n",
                   static_cast<int>(received), static_cast<int>(id), "pwr::PVThread::readResponse");
        if (received == id) {
            return header.command;
        }
        // The lock covers only the list and is not held while waiting on the channel, so other
        // callers can still look up their kept responses.
        std::lock_guard<std::mutex> lock(m_keptLock);
        m_keptResponses.emplace_back(received, header.command);
    }
}

int PVThread::kill(uint32_t timeoutMs) {
    if (getState_i() != PV_THREAD_RUNNING) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kPvThreadTag, "WARNING: killing a thread that isn't running?!\n");
        return -1;
    }
    // The die message queues behind commands sent earlier, so the worker handles those first
    // unless one of them ends it. The call asks for the id only, because the blocking form has no
    // time limit.
    const int id = signal_i(kKindDie, 0, 0, nullptr, true, false);
    if (id < 0) {
        return -1;
    }
    // The response arrives before the thread itself has ended; join or timedJoin waits for that
    // and closes the handle.
    return readResponse_i(static_cast<uint32_t>(id), timeoutMs);
}

int PVThread::join() {
    return timedJoin(-1);
}

int PVThread::timedJoin(long timeLimitMs) {
    // Without a handle there is nothing to wait for: the thread was never started or has been
    // joined already, so a second join succeeds.
    if (m_thread == nullptr) {
        return 0;
    }
    // Any negative limit means no limit. A very large one is cut to kInfinite - 1, so that a
    // finite limit is never taken for the infinite one.
    const uint32_t limit = timeLimitMs < 0
                               ? os::kInfinite
                               : static_cast<uint32_t>(std::min<long>(timeLimitMs, os::kInfinite - 1));
    if (os::waitForThread(m_thread, limit) != os::kWaitObject0) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kPvThreadTag, "WARNING: PVThread did not end within %ld ms\n", timeLimitMs);
        // The handle is kept after a timeout, so the caller can join again.
        return -1;
    }
    if (!os::closeThreadHandle(m_thread) && os::getLastError() != os::kErrorInvalidHandle) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kPvThreadTag,
                   "WARNING: failed to join PVThread and close the thread handle, error=%u\n",
                   os::getLastError());
    }
    m_thread = nullptr;
    return 0;
}

void PVThread::destroy_i() {
    if (m_thread != nullptr) {
        // A limit of 0 only asks whether the worker has ended; destruction neither stops it nor
        // waits for it.
        const bool ended = os::waitForThread(m_thread, 0) == os::kWaitObject0;
        os::closeThreadHandle(m_thread);
        m_thread = nullptr;
        if (!ended) {
            return;  // the worker still uses the channel; it goes with the worker
        }
    }
    // Reached only when no worker was left to join or it has ended, so nothing on the worker's
    // side still uses the queues.
    m_shared->channel.destroy();
    std::lock_guard<std::mutex> lock(m_keptLock);
    m_keptResponses.clear();
}

}  // namespace pwr
