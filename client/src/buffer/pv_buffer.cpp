/*
 * Appends driver messages as byte records to a set of stores and drains them as one stream ordered
 * by timestamp. put_msg picks a store by CPU index; nextMerged keeps one head per store, refills
 * the head it gave out last, and lets a tournament tree choose the next. Reading prefers the
 * memory a store exposes through view, so the store's own position lags behind m_shown until
 * settle catches it up, which has to happen before that store is read or written directly.
 * m_primed and m_currentStore carry the drain from call to call, and reset starts it afresh.
 */
#include "buffer/pv_buffer.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "buffer/pv_buffer_provider.h"
#include "buffer/pv_extensible_backing_store.h"
#include "buffer/pv_file_region_store.h"
#include "runtime/logging.h"

namespace pwr {

PVBuffer::PVBuffer(PVBufferProvider* prototype, uint64_t count) {
    if (prototype == nullptr || count == 0) {
        // Ownership passes even when no store is wanted, so a prototype given with count 0 is
        // deleted here rather than left to the caller.
        delete prototype;
        return;
    }
    m_stores.push_back(prototype);
    for (uint64_t i = 1; i < count; ++i) {
        PVBufferProvider* store = prototype->create(m_storeWindow);
        if (store == nullptr) {
            break;
        }
        m_stores.push_back(store);
    }
    m_growthLimit = std::max<std::size_t>(kMaxGrownStores, m_stores.size());
    m_madeWith = m_stores.size();
}

PVBuffer::~PVBuffer() {
    for (auto it = m_stores.rbegin(); it != m_stores.rend(); ++it) {
        delete *it;
    }
}

bool PVBuffer::canTake(const void* message) const {
    if (message == nullptr) {
        std::fputs("trying to buffer a NULL message?!\n", stderr);
        return false;
    }
    if (m_stores.empty()) {
        std::fputs("trying to add a message to an uninitialized buffer?!\n", stderr);
        return false;
    }
    return true;
}

// A buffer with one store sends every CPU index there and so never grows. With 4 stores, CPU 6
// creates stores 4, 5 and 6 and returns the last; with a growth limit of 1024, CPU 1023 is the
// highest index accepted. Stores added before a failed create stay in the list.
PVBufferProvider* PVBuffer::storeFor(uint16_t cpu, int& result) {
    if (m_stores.size() == 1) {
        return m_stores.front();
    }
    if (cpu < m_stores.size()) {
        return m_stores[cpu];
    }
    if (cpu >= m_growthLimit) {
        PW_WARNING("WARNING: record of cpu %u dropped: a buffer grows to at most %zu stores!\n",
                   static_cast<unsigned>(cpu), m_growthLimit);
        result = 1;
        return nullptr;
    }
    PW_WARNING("WARNING: invalid cpu %u passed to put_msg(); max of %zu stores available!\n",
               static_cast<unsigned>(cpu), m_stores.size());
    while (m_stores.size() <= cpu) {
        PVBufferProvider* store = m_stores.front()->create(m_storeWindow);
        if (store == nullptr) {
            result = -1;
            return nullptr;
        }
        m_stores.push_back(store);
    }
    return m_stores[cpu];
}

// Brings the store's read position up to what was consumed directly from its memory: after two
// records of 20 bytes, skip(40). The emptied window makes the next takeShown fail, so readMessage
// has to ask the store for a new view.
void PVBuffer::settle(std::size_t index) {
    Shown& shown = m_shown[index];
    if (shown.next != shown.start) {
        m_stores[index]->skip(static_cast<uint64_t>(shown.next - shown.start));
    }
    shown = Shown{};
}

void PVBuffer::settleAll() {
    for (std::size_t index = 0; index < m_shown.size(); ++index) {
        settle(index);
    }
}

int PVBuffer::put_msg(const pv_driver_msg* message, uint16_t cpu) {
    if (!canTake(message)) {
        return -1;
    }
    // Sends the next nextMessage through nextMerged, because the window that its short path reads
    // from is about to be dropped.
    m_soleStoreShown = false;
    if (!m_shown.empty()) {
        // Writing may move what a store showed.
        keepHeadPayloads();
        settleAll();
    }
    const uint16_t length = message->payload_len;
    const uint8_t* payload = message->payload;
    if (length > 0 && payload == nullptr) {
        std::fputs("trying to buffer a message without its payload?!\n", stderr);
        return -1;
    }
    int result = 0;
    PVBufferProvider* store = storeFor(cpu, result);
    if (store == nullptr) {
        return result;
    }
    // In memory form the payload lies apart from the header, so the record takes two writes; back
    // to back in the store they form the same layout as the wire form.
    if (store->write(message, kDriverMsgHeaderSize) != static_cast<int>(kDriverMsgHeaderSize)) {
        return -1;
    }
    if (length > 0 && store->write(payload, length) != static_cast<int>(length)) {
        return -1;
    }
    return 0;
}

int PVBuffer::put_msg(const pv_driver_msg_wire* message, uint16_t cpu) {
    if (!canTake(message)) {
        return -1;
    }
    m_soleStoreShown = false;
    if (!m_shown.empty()) {
        // Payloads are copied out before the stores are touched, so a record already handed out
        // keeps its contents across a put in the middle of a drain.
        keepHeadPayloads();
        settleAll();
    }
    int result = 0;
    PVBufferProvider* store = storeFor(cpu, result);
    if (store == nullptr) {
        return result;
    }
    const uint64_t size = kDriverMsgHeaderSize + uint64_t{message->payload_len};
    return store->write(message, size) == static_cast<int>(size) ? 0 : -1;
}

// The sentinel goes into both copies of the timestamp: nextMessage tests the one in the message,
// the merge compares the one in m_headTsc. They must stay equal.
void PVBuffer::setExhausted(std::size_t index) {
    pv_driver_msg& message = m_heads[index].message;
    message.tsc = kExhaustedTsc;
    message.payload_len = 0;
    message.payload = nullptr;
    m_headTsc[index] = kExhaustedTsc;
}

// Tries the current window, then a fresh one if the current is used up, then a copying read. The
// size returned is that of the memory form plus payload, not the bytes consumed from the store;
// advance looks only at its sign.
int PVBuffer::readMessage(std::size_t index) {
    // The common case: the whole record lies in what the store showed of its memory.
    if (takeShown(index)) {
        return static_cast<int>(sizeof(pv_driver_msg) + m_heads[index].message.payload_len);
    }
    PVBufferProvider* store = m_stores[index];
    Shown& shown = m_shown[index];
    // A new view is requested only when the window is fully consumed. If a partial record is left
    // at its end, the copying read below takes that record whole, and the call after it finds an
    // empty window and asks for a view again.
    if (shown.next == shown.end) {
        settle(index);
        uint64_t shownCount = 0;
        const uint8_t* shownBytes = store->view(shownCount);
        shown = Shown{shownBytes, shownBytes, shownBytes + shownCount};
        if (takeShown(index)) {
            return static_cast<int>(sizeof(pv_driver_msg) + m_heads[index].message.payload_len);
        }
    }
    // A record across the end of what the store showed: read with a copy.
    settle(index);
    Head& head = m_heads[index];
    pv_driver_msg& message = head.message;
    const int got = store->read(&message, kDriverMsgHeaderSize);
    // No bytes at a record boundary is the normal end of the store; 1 to 14 bytes, or a negative
    // result, means a damaged record.
    if (got == 0) {
        return 0;
    }
    if (got != static_cast<int>(kDriverMsgHeaderSize)) {
        PW_WARNING("WARNING: told to read %zu, but could only read %zu\n", kDriverMsgHeaderSize,
                   static_cast<std::size_t>(std::max(got, 0)));
        return -1;
    }
    const uint16_t length = message.payload_len;
    message.payload = nullptr;
    if (length > 0) {
        // The buffer is reused between records and may be longer than the current payload, so
        // payload_len, not the vector's size, gives the valid length.
        if (head.payload.size() < length) {
            head.payload.resize(length);
        }
        const int read = store->read(head.payload.data(), length);
        if (read != static_cast<int>(length)) {
            PW_WARNING("WARNING: told to read a payload of %zu bytes, but could only read %zu bytes!\n",
                       static_cast<std::size_t>(length), static_cast<std::size_t>(std::max(read, 0)));
            return -1;
        }
        message.payload = head.payload.data();
    }
    m_headTsc[index] = message.tsc;
    return static_cast<int>(sizeof(pv_driver_msg) + length);
}

void PVBuffer::keepHeadPayloads() {
    // Heads from m_primed on have not been read since the last reset and may still point to memory
    // from an earlier drain, so they are left alone.
    for (std::size_t index = 0; index < m_primed && index < m_heads.size(); ++index) {
        Head& head = m_heads[index];
        pv_driver_msg& message = head.message;
        if (message.payload == nullptr || message.payload == head.payload.data()) {
            continue;
        }
        if (head.payload.size() < message.payload_len) {
            head.payload.resize(message.payload_len);
        }
        std::memcpy(head.payload.data(), message.payload, message.payload_len);
        message.payload = head.payload.data();
    }
}

void PVBuffer::retire(std::size_t index, bool initial) {
    if (initial) {
        PW_WARNING("WARNING: during initial population of messages from store %u!\n", static_cast<unsigned>(index));
    } else {
        PW_WARNING("WARNING: repopulating last store message!\n");
    }
    setExhausted(index);
    m_damaged = true;
}

void PVBuffer::advance(std::size_t index, bool initial) {
    const int result = readMessage(index);
    if (result < 0) {
        retire(index, initial);
    } else if (result == 0) {
        setExhausted(index);
    }
}

// Rounds the leaves up to a power of two and plays all matches from the bottom up. With three
// stores at 30, 10 and 20 there are 4 leaves, nodes 4 to 7: node 2 gets store 1, node 3 store 2,
// node 1 store 1. With one store, node 1 is itself the leaf and no match is played.
void PVBuffer::buildTournament() {
    m_leaves = 1;
    while (m_leaves < m_stores.size()) {
        m_leaves *= 2;
    }
    if (m_headTsc.size() < m_leaves) {
        m_headTsc.resize(m_leaves);
    }
    // Covers the padding leaves and also overwrites timestamps left over from a time when the
    // buffer had more stores.
    std::fill(m_headTsc.begin() + static_cast<std::ptrdiff_t>(m_stores.size()), m_headTsc.end(), kExhaustedTsc);
    m_tournament.assign(2 * m_leaves, 0);
    for (std::size_t i = 0; i < m_leaves; ++i) {
        m_tournament[m_leaves + i] = static_cast<uint32_t>(i);
    }
    for (std::size_t node = m_leaves - 1; node >= 1; --node) {
        m_tournament[node] = firstOf(m_tournament[2 * node], m_tournament[2 * node + 1]);
    }
}

// Correct only if no other head changed since the tree was last brought up to date. If store 1 in
// the example of buildTournament moves from 10 to 40, leaf 5 meets node 4 and store 0 (30) takes
// node 2; that meets node 3, and store 2 (20) takes node 1.
void PVBuffer::replay(std::size_t index) {
    // Only the store's own matches change: on its way up its winner so far meets the winner of
    // the other child of each node, the smaller timestamp winning and the lower index on a tie
    // (as firstOf, in which the order of the two does not matter).
    auto winner = static_cast<uint32_t>(index);
    uint64_t winnerTsc = m_headTsc[index];
    for (std::size_t node = m_leaves + index; node > 1; node /= 2) {
        const uint32_t other = m_tournament[node ^ 1];
        const uint64_t otherTsc = m_headTsc[other];
        if (otherTsc < winnerTsc || (otherTsc == winnerTsc && other < winner)) {
            winner = other;
            winnerTsc = otherTsc;
        }
        m_tournament[node / 2] = winner;
    }
}

// The head given out last is refilled here, at the following call, and not when it is returned;
// that keeps the returned record valid in between. m_currentStore names that head, or is -1 when
// none was given out since the reset.
const pv_driver_msg* PVBuffer::nextMerged() {
    // The common case: every store primed, and the record after the last one returned lies
    // whole in what its store showed.
    if (m_currentStore >= 0 && m_primed == m_stores.size()) {
        const auto index = static_cast<std::size_t>(m_currentStore);
        if (!takeShown(index)) {
            advance(index, false);
        }
        replay(index);
        const uint32_t chosen = m_tournament[1];
        // The winner has the smallest timestamp, so if it is exhausted, every store is.
        if (m_headTsc[chosen] == kExhaustedTsc) {
            return nullptr;
        }
        m_currentStore = static_cast<int>(chosen);
        return &m_heads[chosen].message;
    }
    if (m_stores.empty()) {
        return nullptr;
    }
    if (m_currentStore >= 0) {
        const auto index = static_cast<std::size_t>(m_currentStore);
        if (index >= m_stores.size()) {
            return nullptr;
        }
        advance(index, false);
    }
    // The first call after a reset reads one record per store, as does the first call after
    // stores were added.
    if (m_primed < m_stores.size()) {
        if (m_shown.size() < m_stores.size()) {
            m_shown.resize(m_stores.size());
        }
        if (m_heads.size() < m_stores.size()) {
            m_heads.resize(m_stores.size());
            m_headTsc.resize(std::max(m_headTsc.size(), m_stores.size()), kExhaustedTsc);
        }
        for (; m_primed < m_stores.size(); ++m_primed) {
            advance(m_primed, true);
        }
        // More stores can mean more leaves, so the tree is built anew. That also takes in the
        // refilled head of the current store, which then needs no replay.
        buildTournament();
    } else if (m_currentStore >= 0) {
        replay(static_cast<std::size_t>(m_currentStore));
    }
    const uint32_t chosen = m_tournament[1];
    if (m_headTsc[chosen] == kExhaustedTsc) {
        return nullptr;
    }
    m_currentStore = static_cast<int>(chosen);
    m_soleStoreShown = m_stores.size() == 1;
    return &m_heads[chosen].message;
}

void PVBuffer::reset() {
    m_soleStoreShown = false;
    m_shown.clear();  // rewinding forgets what was shown
    for (PVBufferProvider* store : m_stores) {
        store->rewind();
    }
    // Makes the next nextMerged read a first record from every store again; the heads stay
    // allocated so that their payload buffers are reused.
    m_primed = 0;
    m_currentStore = -1;
    m_damaged = false;
}

// Ownership of the stores moves, so the other list is cleared to keep its destructor from deleting
// them. Taken stores go behind the existing ones, where their index no longer matches their CPU;
// the merge uses the index only to break ties. Passing the buffer itself just resets it.
void PVBuffer::takeStores(PVBuffer& other) {
    if (&other != this) {
        for (PVBufferProvider* store : other.m_stores) {
            m_stores.push_back(store);
        }
        other.m_stores.clear();
        other.m_soleStoreShown = false;
        other.m_shown.clear();
        other.m_primed = 0;
        other.m_currentStore = -1;
        m_growthLimit = std::max(m_growthLimit, m_stores.size());
    }
    reset();
}

void PVBuffer::renewStores() {
    if (m_stores.empty()) {
        return;
    }
    // Taken stores are not renewed: a buffer that receives stores at every interval would
    // otherwise grow by them for good.
    const std::size_t count = std::max<std::size_t>(1, std::min(m_madeWith, m_stores.size()));
    std::vector<PVBufferProvider*> renewed;
    renewed.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        PVBufferProvider* store = m_stores.front()->create(m_storeWindow);
        if (store == nullptr) {
            break;
        }
        renewed.push_back(store);
    }
    // The old stores are deleted only now because the first of them creates the new ones.
    for (auto it = m_stores.rbegin(); it != m_stores.rend(); ++it) {
        delete *it;
    }
    m_stores = std::move(renewed);
    m_soleStoreShown = false;
    m_shown.clear();
    m_primed = 0;
    m_currentStore = -1;
    m_damaged = false;
}

uint64_t PVBuffer::getTotalSize() const {
    uint64_t total = 0;
    for (PVBufferProvider* store : m_stores) {
        total += store->size();
    }
    return total;
}

// Compares device and inode rather than names, so another path or a link to the same file also
// matches. A path that stat cannot resolve, such as a file not yet created, gives false.
bool PVBuffer::readsFile(const std::string& path) const {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return false;
    }
    for (PVBufferProvider* store : m_stores) {
        const auto* region = dynamic_cast<const PVFileRegionStore*>(store);
        if (region != nullptr &&
            region->readsFile(static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino))) {
            return true;
        }
    }
    return false;
}

}  // namespace pwr
