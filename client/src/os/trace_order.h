// Replay order of event files: every record of one or more files, in timestamp order.
//
// A session stores each producer thread's events in the order they were stamped, but the
// buffers of different threads follow each other in the file as they fill, so a file is
// not in time order as a whole. The reader therefore goes through each file twice. The
// first pass (addInput) indexes the file into chains, each a series of records already
// in time order: the head of the file for as long as it is in order, then the records of
// each producer thread (a thread whose time steps back starts a new chain). A chain keeps
// only the file ranges of its records. The second pass (next) merges the chains of all
// inputs through a heap, reading each chain through a window of its own. In an input whose
// threads keep their records in stamp order, a record out of order with both the records of
// its thread around it has a damaged stamp: the first pass leaves it out, and counts it.
//
// Records of equal time come in write order: by input, and within an input by their
// place in the file.
//
// Memory: the index holds one range (16 bytes) per stretch of consecutive records of a
// chain, which is one per session buffer for a file that a session wrote, and one for the
// whole of a file that is in order already. The windows share kWindowBudget bytes; each is
// at least kMinimumWindow and at most kMaximumWindow bytes, and never larger than its
// chain. A record larger than its window is read on its own into one buffer shared by all
// chains. Files given in memory are read in place, without windows.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "os/trace_event.h"
#include "os/trace_file.h"

namespace pwr::os {

class OrderedTraceReader {
  public:
    static constexpr std::size_t kWindowBudget = 16u << 20;
    static constexpr std::size_t kMinimumWindow = 4u << 10;
    static constexpr std::size_t kMaximumWindow = 1u << 20;

    OrderedTraceReader();
    ~OrderedTraceReader();
    OrderedTraceReader(const OrderedTraceReader&) = delete;
    OrderedTraceReader& operator=(const OrderedTraceReader&) = delete;

    // Indexes an opened reader, reading it to its end (or to its fault, which the reader's
    // status() and detail() then report: the records before it are replayed). The reader
    // is read again by next() and must stay open until the replay ends. Inputs added first
    // come first among records of equal time. Returns the input's index.
    // leaveOutStrays: the input's producer threads keep their records in the order they were
    // stamped, so that a record out of order with both the records of its thread around it has a
    // damaged stamp: it is left out, and counted (strayRecords).
    // recordStream: a record's stream and stamp (trace_event.h), for an input whose streams are
    // other than its threads; null: its thread and its event stamp.
    std::size_t addInput(TraceFileReader& reader, bool leaveOutStrays = false, RecordStreamFn recordStream = nullptr);

    // The next record in order and the index of its input. Its userData stays valid until
    // the next call; extendedData and userContext are null. False at the end.
    bool next(EventRecord& record, std::size_t& input);

    // 0, or what the second pass met in the input: a read error, or a record that is no
    // longer what the first pass read (the file changed). That input's later records are
    // not replayed. detail() says what happened.
    uint32_t status(std::size_t input) const { return m_inputs[input].status; }
    const std::string& detail(std::size_t input) const { return m_inputs[input].detail; }

    // The records of the input left out because their stamp lies out of order with both the
    // records of their thread around them (a damaged stamp).
    uint64_t strayRecords(std::size_t input) const { return m_inputs[input].strays; }
    // What the index holds, for tests and measurements.
    std::size_t chainCount() const { return m_chains.size(); }
    std::size_t rangeCount() const;

  private:
    struct Input {
        TraceFileReader* reader = nullptr;
        uint32_t status = 0;
        std::string detail;
        uint64_t strays = 0;
        std::vector<uint64_t> leftOut;  // the offsets of the records left out, in file order
    };
    struct Chain;

    void start();
    std::size_t newChain(std::size_t input);
    void append(Chain& chain, uint64_t begin, uint64_t end, uint64_t time);
    bool load(Chain& chain);
    bool refill(Chain& chain, uint64_t at, std::size_t need);
    const uint8_t* userDataOf(Chain& chain);
    void fail(Chain& chain, uint32_t status, const std::string& what);

    std::vector<Input> m_inputs;
    std::vector<std::unique_ptr<Chain>> m_chains;
    std::vector<Chain*> m_heap;  // loaded chains, the earliest record on top
    Chain* m_delivered = nullptr;  // whose record next() handed out last
    std::unique_ptr<uint8_t[]> m_large;  // a record larger than its chain's window
    bool m_started = false;
};

}  // namespace pwr::os
