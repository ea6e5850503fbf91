#include "os/trace_order.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>

#include "os/error.h"
#include "os/one_behind.h"

namespace pwr::os {

// A series of records in time order, and where the second pass is in it.
struct OrderedTraceReader::Chain {
    std::size_t input = 0;
    // File ranges of the chain's records, in file order; records lie back to back in each.
    struct Range {
        uint64_t begin;
        uint64_t end;
    };
    std::vector<Range> ranges;
    uint64_t lastTime = 0;  // while indexing
    uint64_t bytes = 0;

    // The second pass.
    std::size_t range = 0;
    uint64_t position = 0;  // of the next record to load
    std::unique_ptr<uint8_t[]> buffer;
    std::size_t capacity = 0;  // of buffer; 0 for an input in memory
    const uint8_t* window = nullptr;
    uint64_t windowBegin = 0;
    std::size_t windowLength = 0;
    EventRecord head;  // the loaded record
    uint64_t headOffset = 0;
};

namespace {

// Whether a's record comes after b's: later time, or at equal time a later input or a
// later place in the file.
bool later(uint64_t timeA, std::size_t inputA, uint64_t offsetA, uint64_t timeB, std::size_t inputB,
           uint64_t offsetB) {
    if (timeA != timeB) {
        return timeA > timeB;
    }
    if (inputA != inputB) {
        return inputA > inputB;
    }
    return offsetA > offsetB;
}

}  // namespace

OrderedTraceReader::OrderedTraceReader() = default;
OrderedTraceReader::~OrderedTraceReader() = default;

std::size_t OrderedTraceReader::rangeCount() const {
    std::size_t count = 0;
    for (const auto& chain : m_chains) {
        count += chain->ranges.size();
    }
    return count;
}

std::size_t OrderedTraceReader::newChain(std::size_t input) {
    m_chains.push_back(std::make_unique<Chain>());
    m_chains.back()->input = input;
    return m_chains.size() - 1;
}

void OrderedTraceReader::append(Chain& chain, uint64_t begin, uint64_t end, uint64_t time) {
    if (!chain.ranges.empty() && chain.ranges.back().end == begin) {
        chain.ranges.back().end = end;
    } else {
        chain.ranges.push_back({begin, end});
    }
    chain.lastTime = time;
    chain.bytes += end - begin;
}

std::size_t OrderedTraceReader::addInput(TraceFileReader& reader, bool leaveOutStrays, RecordStreamFn recordStream) {
    const std::size_t input = m_inputs.size();
    m_inputs.push_back(Input{&reader, 0, {}, 0, {}});
    // The head of the file, for as long as it is in time order; then one chain per
    // producer thread, and a new one whenever a thread's time steps back.
    const std::size_t head = newChain(input);
    bool inOrder = true;
    std::unordered_map<uint64_t, std::size_t> threadChains;
    uint64_t lastKey = 0;
    std::size_t lastChain = SIZE_MAX;
    const auto place = [&](uint64_t key, uint64_t begin, uint64_t end, uint64_t time) {
        if (inOrder && time >= m_chains[head]->lastTime) {
            append(*m_chains[head], begin, end, time);
            return;
        }
        inOrder = false;
        std::size_t chain = lastChain;
        if (chain == SIZE_MAX || key != lastKey) {
            const auto found = threadChains.find(key);
            chain = found != threadChains.end() ? found->second : SIZE_MAX;
        }
        if (chain == SIZE_MAX || time < m_chains[chain]->lastTime) {
            chain = newChain(input);
            threadChains[key] = chain;
        }
        append(*m_chains[chain], begin, end, time);
        lastKey = key;
        lastChain = chain;
    };
    // With leaveOutStrays, each stream's records (a thread's, or those recordStream tells) are
    // judged one behind in the file's order, so that a record out of order with both its
    // neighbours (a damaged stamp) is left out, and the records around it are kept. Every record
    // is placed where it lies; the second pass passes over those left out.
    struct Held {
        uint64_t begin = 0;
        OneBehindStream order;
    };
    std::unordered_map<uint64_t, Held> held;
    std::vector<uint64_t>& leftOut = m_inputs[input].leftOut;
    const auto settle = [&](const Held& record, OneBehindStream::Verdict verdict) {
        if (verdict == OneBehindStream::Verdict::kLeftOut) {
            ++m_inputs[input].strays;
            leftOut.push_back(record.begin);
        }
    };
    uint64_t heldKey = 0;
    Held* heldOfKey = nullptr;
    EventRecord record;
    while (reader.next(record)) {
        // The record's own bytes: the reader may have passed over bytes that held none.
        const uint64_t end = reader.offset();
        const uint64_t begin = end - (kEventRecordSize + record.userDataLength);
        const uint64_t time = record.eventHeader.timeStamp;
        const uint64_t key = (static_cast<uint64_t>(record.eventHeader.processId) << 32) |
                             record.eventHeader.threadId;
        place(key, begin, end, time);
        uint64_t stream = key;
        uint64_t stamp = time;
        if (!leaveOutStrays || (recordStream != nullptr && !recordStream(record, stream, stamp))) {
            continue;
        }
        if (heldOfKey == nullptr || stream != heldKey) {
            heldOfKey = &held[stream];
            heldKey = stream;
        }
        settle(*heldOfKey, heldOfKey->order.settleBefore(stamp));
        heldOfKey->begin = begin;
        heldOfKey->order.hold(stamp);
    }
    for (auto& [stream, record] : held) {
        settle(record, record.order.settleAtEnd());
    }
    std::sort(leftOut.begin(), leftOut.end());
    if (m_chains[head]->ranges.empty()) {
        m_chains.erase(m_chains.begin() + static_cast<std::ptrdiff_t>(head));  // an empty file
    }
    return input;
}

void OrderedTraceReader::fail(Chain& chain, uint32_t status, const std::string& what) {
    Input& input = m_inputs[chain.input];
    if (input.status == kSuccess) {
        input.status = status;
        input.detail = what;
    }
    chain.range = chain.ranges.size();  // nothing more of this chain
}

// Reads the chain's window from `at` on, as far as the window and the range reach; true
// when it then holds the `need` bytes at `at`.
bool OrderedTraceReader::refill(Chain& chain, uint64_t at, std::size_t need) {
    const uint64_t rangeEnd = chain.ranges[chain.range].end;
    std::size_t length = static_cast<std::size_t>(
        chain.capacity == 0 ? rangeEnd - at : std::min<uint64_t>(chain.capacity, rangeEnd - at));
    uint32_t error = kSuccess;
    const uint8_t* bytes = m_inputs[chain.input].reader->readAt(at, length, chain.buffer.get(), error);
    if (bytes == nullptr && error != kErrorHandleEof) {
        fail(chain, error, "cannot read the records at offset " + std::to_string(at) + " again: " + errorText(error));
        return false;
    }
    chain.window = bytes;
    chain.windowBegin = at;
    chain.windowLength = bytes != nullptr ? length : 0;
    if (chain.windowLength < need) {
        fail(chain, kErrorHandleEof,
             "the file now ends inside the event record at offset " + std::to_string(at) +
                 ", which it held when it was first read");
        return false;
    }
    return true;
}

// Loads the chain's next record into its head; false at the chain's end or on a fault.
bool OrderedTraceReader::load(Chain& chain) {
    const std::vector<uint64_t>& leftOut = m_inputs[chain.input].leftOut;
    for (;;) {
        if (chain.range < chain.ranges.size() && chain.position == chain.ranges[chain.range].end) {
            if (++chain.range < chain.ranges.size()) {
                chain.position = chain.ranges[chain.range].begin;
            }
        }
        if (chain.range >= chain.ranges.size()) {
            return false;
        }
        const uint64_t at = chain.position;
        if (at < chain.windowBegin || at + kEventRecordSize > chain.windowBegin + chain.windowLength) {
            // A window holds at least one record image: the chain's ranges hold whole records.
            if (!refill(chain, at, kEventRecordSize)) {
                return false;
            }
        }
        std::memcpy(&chain.head, chain.window + (at - chain.windowBegin), kEventRecordSize);
        const uint64_t end = at + kEventRecordSize + chain.head.userDataLength;
        if (chain.head.eventHeader.size != kEventRecordSize || end > chain.ranges[chain.range].end) {
            fail(chain, kErrorFileCorrupt,
                 "the event record at offset " + std::to_string(at) + " changed since the file was first read");
            return false;
        }
        chain.headOffset = at;
        chain.position = end;
        // A record left out for its stamp is passed over.
        if (leftOut.empty() || !std::binary_search(leftOut.begin(), leftOut.end(), at)) {
            return true;
        }
    }
}

// The user data of the chain's head record; null without any, or on a fault.
const uint8_t* OrderedTraceReader::userDataOf(Chain& chain) {
    const uint32_t length = chain.head.userDataLength;
    if (length == 0) {
        return nullptr;
    }
    const uint64_t at = chain.headOffset + kEventRecordSize;
    if (at + length <= chain.windowBegin + chain.windowLength) {
        return chain.window + (at - chain.windowBegin);
    }
    if (chain.capacity == 0 || kEventRecordSize + length <= chain.capacity) {
        return refill(chain, chain.headOffset, kEventRecordSize + length) ? chain.window + kEventRecordSize
                                                                         : nullptr;
    }
    // Larger than the chain's window: on its own, into the shared buffer.
    if (!m_large) {
        m_large = std::make_unique_for_overwrite<uint8_t[]>(kMaxUserDataLength);
    }
    std::size_t got = length;
    uint32_t error = kSuccess;
    const uint8_t* bytes = m_inputs[chain.input].reader->readAt(at, got, m_large.get(), error);
    if (bytes == nullptr || got < length) {
        fail(chain, bytes == nullptr ? error : kErrorHandleEof,
             "cannot read the event record at offset " + std::to_string(chain.headOffset) + " again: " +
                 errorText(bytes == nullptr ? error : kErrorHandleEof));
        return nullptr;
    }
    return bytes;
}

namespace {

struct HeapOrder {
    template <class C>
    bool operator()(const C* a, const C* b) const {
        // std::push_heap keeps the greatest on top: the greatest here is the earliest.
        return later(a->head.eventHeader.timeStamp, a->input, a->headOffset, b->head.eventHeader.timeStamp,
                     b->input, b->headOffset);
    }
};

}  // namespace

void OrderedTraceReader::start() {
    m_started = true;
    // The windows share the budget; none is larger than its chain.
    const std::size_t share =
        std::clamp(kWindowBudget / std::max<std::size_t>(m_chains.size(), 1), kMinimumWindow, kMaximumWindow);
    for (const auto& owned : m_chains) {
        Chain& chain = *owned;
        if (!m_inputs[chain.input].reader->inMemory()) {
            chain.capacity = static_cast<std::size_t>(std::min<uint64_t>(share, chain.bytes));
            chain.buffer = std::make_unique_for_overwrite<uint8_t[]>(chain.capacity);
        }
        chain.position = chain.ranges.front().begin;
        if (load(chain)) {
            m_heap.push_back(&chain);
            std::push_heap(m_heap.begin(), m_heap.end(), HeapOrder{});
        }
    }
}

bool OrderedTraceReader::next(EventRecord& record, std::size_t& input) {
    if (!m_started) {
        start();
    } else if (m_delivered != nullptr && load(*m_delivered)) {
        m_heap.push_back(m_delivered);
        std::push_heap(m_heap.begin(), m_heap.end(), HeapOrder{});
    }
    m_delivered = nullptr;
    while (!m_heap.empty()) {
        std::pop_heap(m_heap.begin(), m_heap.end(), HeapOrder{});
        Chain& chain = *m_heap.back();
        m_heap.pop_back();
        const uint8_t* data = userDataOf(chain);
        if (data == nullptr && chain.head.userDataLength != 0) {
            continue;  // the input's fault is recorded; its chain ends here
        }
        record = chain.head;
        record.userData = const_cast<uint8_t*>(data);
        record.extendedData = nullptr;
        record.extendedDataCount = 0;
        record.userContext = nullptr;
        input = chain.input;
        m_delivered = &chain;
        return true;
    }
    return false;
}

}  // namespace pwr::os
