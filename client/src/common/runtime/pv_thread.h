// A worker thread that runs one actor and is driven by numbered commands through a
// request/response channel.
//
// The owner constructs it with an actor (optionally pinned to one processor), calls
// init and start, sends commands with signal (waiting for the actor's result when it
// blocks), and at the end calls kill and join before deleting the thread object and
// then the actor. A worker that can no longer serve requests (its actor ended it, a
// request could not be read, the actor raised an exception) is dead: waits for its
// responses then fail instead of hanging.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "os/sync.h"
#include "os/thread.h"

namespace pwr {

// What runs on a worker thread. Libraries that implement actors include this header.
class PVThreadActor {
  public:
    virtual ~PVThreadActor() = default;
    // Runs one command on the worker thread and writes its result through `result`.
    // Returning 1 ends the thread; any other value keeps it running.
    virtual int action(int command, uint32_t payloadLength, const uint8_t* payload, int* result) = 0;
    // Called on the worker thread when it is told to die; the value answers the request.
    virtual int onDie() { return 0; }
    // Called by PVThread::init on the creating thread; non-zero fails the initialisation.
    virtual int init() { return 0; }
};

enum PVThreadState : int {
    PV_THREAD_CREATED = 0,
    PV_THREAD_INITIALISED = 1,
    PV_THREAD_RUNNING = 2,
    PV_THREAD_DEAD = 3,
};

// The 16-byte header of a message, followed by the payload bytes.
struct PVThreadMessage {
    uint32_t id;             // bits 0-30 the message id; bit 31 a response is wanted
    int32_t kind;            // 0 a command, -1 a die request
    int32_t command;         // in a response: the result
    uint32_t payloadLength;  // 0 in a response
};
static_assert(sizeof(PVThreadMessage) == 16, "the message header is 16 bytes");

class PVThread {
  public:
    static constexpr uint32_t kMaxPayloadLength = 0x100000;
    static constexpr uint32_t kWantResponse = 0x80000000u;
    static constexpr uint32_t kIdMask = 0x7FFFFFFFu;
    static constexpr int32_t kKindCommand = 0;
    static constexpr int32_t kKindDie = -1;

    // The request and response queues: each message travels as a header block followed,
    // when it has a payload, by a payload block. One writer and one reader per direction.
    class Channel {
      public:
        Channel() = default;
        ~Channel() { destroy(); }
        Channel(const Channel&) = delete;
        Channel& operator=(const Channel&) = delete;

        bool init();
        void destroy();

        // `message` is a header followed by exactly its payload.
        bool writeRequestMessage(const std::vector<uint8_t>& message);
        bool readRequestMessage(std::vector<uint8_t>& out);
        bool writeResponseMessage(const std::vector<uint8_t>& message);
        // Gives up (false) when `abandon` is signalled and no response is queued, or
        // after timeoutMs.
        bool readResponseMessage(std::vector<uint8_t>& out, os::Waitable* abandon = nullptr,
                                 uint32_t timeoutMs = os::kInfinite);

      private:
        struct Queue {
            std::unique_ptr<os::Mutex> mutex;
            std::unique_ptr<os::Event> event;
            std::deque<std::vector<uint8_t>> blocks;
        };
        bool write_i(Queue& queue, const uint8_t* bytes, uint32_t length, const char* where);
        bool read_i(Queue& queue, uint8_t* destination, uint32_t length, const char* where,
                    os::Waitable* abandon, uint32_t timeoutMs);
        bool writeMessage_i(Queue& queue, const std::vector<uint8_t>& message, bool response);
        bool readMessage_i(Queue& queue, std::vector<uint8_t>& out, bool response, os::Waitable* abandon,
                           uint32_t timeoutMs);

        Queue m_request;
        Queue m_response;
    };

    PVThread(PVThreadActor& actor, const os::ProcessorNumber* processor, void (*exitCallback)());
    virtual ~PVThread();
    PVThread(const PVThread&) = delete;
    PVThread& operator=(const PVThread&) = delete;

    int init();
    int start();
    static uint32_t run(void* argument);

    int signal(int command, bool wantResponse, bool block);
    int signal(int command, uint32_t payloadLength, const void* payload, bool wantResponse, bool block);
    // The result of the response with this id. Responses to other ids that arrive first
    // are kept for their own readResponse. -1 when the worker ended without answering.
    int readResponse(uint32_t id);
    // Tells a running thread to die and returns its actor's onDie value; waits at most
    // timeoutMs for the answer (-1 on time-out).
    int kill(uint32_t timeoutMs = os::kInfinite);
    int join();
    // Waits at most timeLimitMs (a negative limit waits without one): 0 when the thread
    // ended and its handle was closed, -1 on time-out (a later join can still finish).
    int timedJoin(long timeLimitMs);

    bool isRunning() const { return getState_i() == PV_THREAD_RUNNING; }
    bool isDead() const { return getState_i() == PV_THREAD_DEAD; }

  private:
    // What the worker shares with its owner; the worker keeps it alive until it ends.
    struct Shared {
        explicit Shared(PVThreadActor& a, void (*callback)()) : actor(a), exitCallback(callback) {}
        PVThreadActor& actor;
        void (*exitCallback)();
        std::atomic<int> state{PV_THREAD_CREATED};
        Channel channel;
        os::Event ended{true, false};  // set when the worker's loop is over
    };

    static int run_i(Shared& shared);
    int signal_i(int32_t kind, int command, uint32_t payloadLength, const void* payload, bool wantResponse,
                 bool block);
    int readResponse_i(uint32_t id, uint32_t timeoutMs);
    int getState_i() const { return m_shared->state.load(std::memory_order_acquire); }
    void destroy_i();

    std::shared_ptr<Shared> m_shared;
    os::ThreadHandle m_thread = nullptr;
    const os::ProcessorNumber* m_processor;
    std::mutex m_keptLock;
    std::deque<std::pair<uint32_t, int>> m_keptResponses;  // (id, result) read while waiting for another id
};

}  // namespace pwr
