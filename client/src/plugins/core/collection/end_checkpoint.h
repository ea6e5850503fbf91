// The end checkpoint of a timed collection. The collection driver reads some messages only
// when the collection begins and when it ends: counters whose difference is the result. A
// collection that is killed has no end reading of them, and the whole feature would be lost.
// The messages whose plug-in allows it (reads that leave the hardware as it was) are therefore
// read again while collecting, each at most once per its period, and the latest record of each
// is kept on the disk in the temporary section "PVKernelCollector_tmp" (records in timestamp
// order, in the driver-message form of the sections). The reader of a killed result takes
// those records as the messages' last samples.
//
// A collection that ends has its real END samples: the file is deleted when the collection
// stops and never joins the result, so a finished result is the same with or without it.
// Only when the END samples could not be written (a full disk) is the file kept, finished as
// the kernel collector's section of the result, its records standing for them.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plugins/core/collection/config_blob.h"
#include "plugins/core/collection/tmp_section_file.h"

class EndCheckpoint {
  public:
    EndCheckpoint() = default;
    ~EndCheckpoint() { stop(); }
    EndCheckpoint(const EndCheckpoint&) = delete;
    EndCheckpoint& operator=(const EndCheckpoint&) = delete;

    // Reads one descriptor on the CPU of the text ("ANY" or a number) into out: 0 or -1.
    using ReadDescriptor = std::function<int(const std::string& cpu, const IODescriptor& descriptor, void* out,
                                             std::size_t length)>;

    // Whether a message record may be checkpointed: its plug-in gave a period, it is read at
    // END and not at POLL (whose samples reach the disk anyway), by no tracepoint or notifier,
    // on any one CPU or on a given one, with reads only.
    static bool isEligible(const MessageRecord& record);

    // Takes the eligible record in; false (and nothing kept) for one that is not eligible.
    bool add(const MessageRecord& record);
    bool empty() const { return m_entries.empty(); }
    std::size_t size() const { return m_entries.size(); }

    // Creates the section file in the working directory: 0 or -1 (with the warning of the
    // failing step; the collection goes on without checkpoints).
    int open(const std::string& workingDirectory);
    // Starts the thread that takes the readings while the collection runs: each message is
    // read one period after the start and then once per period, and the latest records go on
    // the disk after each round. The driver's own timer samples a low-overhead collection,
    // which has no polls, so the readings keep their own time. A message whose reading fails
    // keeps its earlier record and is not read again. 0, or -1 when the thread cannot start.
    int start(ReadDescriptor read);
    // Stops the thread and waits for a reading under way to end.
    void stop();
    // Reads the messages that are due at `nowNs` (monotonic) and writes the file when one was
    // read: 0, or -1 when the file could not be written (said once). The time until the next
    // message is due, in nanoseconds, in `waitNs`.
    int takeDue(uint64_t nowNs, uint64_t& waitNs);
    // Stops the thread, deletes the file and forgets the messages.
    void clear();
    // For a collection whose END samples did not reach the disk: stops the thread and
    // finishes the file as a section of the result, whose records stand for the END samples;
    // 0 and its path, or -1 (the file deleted) when it holds no record written whole or
    // cannot be finished (said). The messages are forgotten either way.
    int keep(std::string& path);

    const std::string& path() const { return m_file.path(); }

  private:
    struct Entry {
        std::string cpu;
        uint16_t cpuIndex = 0;
        uint8_t pluginId = 0;
        uint8_t metricId = 0;
        uint8_t msgId = 0;
        std::vector<IODescriptor> descriptors;
        uint32_t payloadBytes = 0;
        uint64_t periodNs = 0;
        uint64_t dueNs = 0;
        bool failed = false;
        // The latest record: the driver-message header and the payload.
        std::vector<uint8_t> record;
    };

    int takeEntry(Entry& entry, std::vector<uint8_t>& scratch) const;
    int writeFile();
    void run();

    std::vector<Entry> m_entries;
    TmpSectionFile m_file;
    ReadDescriptor m_read;
    std::thread m_thread;
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::vector<uint8_t> m_scratch;
    std::vector<uint8_t> m_body;
    // A failed write is said once.
    bool m_writeFailed = false;
    // The records on the disk are the latest ones, written whole.
    bool m_fileWhole = false;
};
