// The per-CPU message buffer: driver-message records kept in one byte store per CPU (or in
// one store for all CPUs) and handed back merged in timestamp order.
//
// A buffer is filled completely (put_msg, or takeStores) before it is drained: reset after
// the last put and before the first nextMessage. The stores are spill-to-disk stores, so a
// buffer holds far more than memory; it keeps one head record per store in memory.
//
// Records enter a store in the order they are put and leave it in the same order; the
// merge is in timestamp order as long as each store holds its records in that order.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "framework/driver_interface.h"

namespace pwr {

class PVBufferProvider;

class PVBuffer {
  public:
    // The window limit of every store the buffer adds.
    static constexpr uint64_t kStoreWindow = 0x100000;
    // A buffer grows (for records of a CPU index it has no store for) up to this many
    // stores, or up to its initial count when that is larger.
    static constexpr std::size_t kMaxGrownStores = 1024;

    // Without a prototype or with count 0: no stores. Otherwise the prototype (owned from
    // here on) followed by count - 1 stores made by its create; a store that cannot be
    // created ends the list there (getStoreCount tells).
    PVBuffer(PVBufferProvider* prototype, uint64_t count);
    PVBuffer() : PVBuffer(nullptr, 0) {}
    // Deletes the stores, last to first.
    ~PVBuffer();
    PVBuffer(const PVBuffer&) = delete;
    PVBuffer& operator=(const PVBuffer&) = delete;

    // Appends one record: its 15 header bytes, then payload_len bytes from its payload
    // (memory form) or from right behind the header (wire form, which must hold
    // 15 + payload_len bytes). The store is that of the CPU index, or the only one. A CPU
    // index without a store adds stores up to it, with a warning. Returns 0; -1 for a null
    // record, a memory record without its payload, a buffer without stores, a store that
    // cannot be added or a failed write; 1 when the record was dropped, with a warning,
    // because the buffer would grow beyond its limit.
    int put_msg(const pv_driver_msg* message, uint16_t cpu);
    int put_msg(const pv_driver_msg_wire* message, uint16_t cpu);

    // The record with the smallest timestamp over all stores (the lowest store index
    // winning a tie), in memory form; null when every store is exhausted. It stays valid
    // until the next nextMessage, reset, takeStores or the destructor. A store that holds
    // a damaged record is retired with a warning and the merge goes on with the others.
    const pv_driver_msg* nextMessage() {
        // The common case of a buffer with one store: its next record lies whole in what the
        // store showed, and there is nothing to merge.
        if (m_soleStoreShown && takeShown(0)) {
            const pv_driver_msg& message = m_heads.front().message;
            return message.tsc == kExhaustedTsc ? nullptr : &message;
        }
        return nextMerged();
    }
    // Rewinds every store for reading from its first record again.
    void reset();
    // Appends the other buffer's stores to this one's (the other keeps none), then resets.
    void takeStores(PVBuffer& other);
    // Replaces the stores the buffer was made with by as many new, empty stores, each made
    // by the first store's create, and releases every store, taken ones included. A buffer
    // without stores stays without.
    void renewStores();

    // Bytes put into the buffer so far.
    uint64_t getTotalSize() const;
    std::size_t getStoreCount() const { return m_stores.size(); }
    // True when the drain since the last reset retired a damaged store.
    bool hasDamagedStore() const { return m_damaged; }
    // True when a store of the buffer reads its records from the file at path where they
    // lie: writing that file would change them.
    bool readsFile(const std::string& path) const;

  private:
    // False, with the reason on standard error, for a null record or a buffer without stores.
    bool canTake(const void* message) const;
    // The store for a record of the CPU index: null with result -1 (failure) or 1 (dropped).
    PVBufferProvider* storeFor(uint16_t cpu, int& result);
    // nextMessage in every case.
    const pv_driver_msg* nextMerged();
    // Takes a store's next record into its head when it lies whole in what the store showed:
    // the header copied, the payload left where it lies. False when it does not.
    bool takeShown(std::size_t index) {
        Shown& shown = m_shown[index];
        const uint8_t* bytes = shown.next;
        const auto count = static_cast<uint64_t>(shown.end - bytes);
        if (count < kDriverMsgHeaderSize) {
            return false;
        }
        uint16_t length = 0;
        std::memcpy(&length, bytes + offsetof(pv_driver_msg_wire, payload_len), sizeof(length));
        if (count - kDriverMsgHeaderSize < length) {
            return false;
        }
        pv_driver_msg& message = m_heads[index].message;
        // The header in pieces that do not overlap and that the reader of the record reads
        // back whole, each from one piece written just before: the timestamp, the CPU index,
        // the plug-in and metric ids (read together as a pair), the message id and the payload
        // length.
        uint64_t tsc = 0;
        uint16_t cpu = 0;
        uint16_t ids = 0;
        std::memcpy(&tsc, bytes, sizeof(tsc));
        std::memcpy(&cpu, bytes + offsetof(pv_driver_msg_wire, cpuidx), sizeof(cpu));
        std::memcpy(&ids, bytes + offsetof(pv_driver_msg_wire, plugin_id), sizeof(ids));
        auto* header = reinterpret_cast<uint8_t*>(&message);
        std::memcpy(header + offsetof(pv_driver_msg, tsc), &tsc, sizeof(tsc));
        std::memcpy(header + offsetof(pv_driver_msg, cpuidx), &cpu, sizeof(cpu));
        std::memcpy(header + offsetof(pv_driver_msg, plugin_id), &ids, sizeof(ids));
        message.msg_id = bytes[offsetof(pv_driver_msg_wire, msg_id)];
        std::memcpy(header + offsetof(pv_driver_msg, payload_len), &length, sizeof(length));
        // The store's memory is not changed by reading it; the payload is only read from there.
        message.payload = length > 0 ? const_cast<uint8_t*>(bytes + kDriverMsgHeaderSize) : nullptr;
        m_headTsc[index] = tsc;
        shown.next = bytes + kDriverMsgHeaderSize + length;
        return true;
    }
    // Reads a store's next record into its head: its size, 0 when the store is exhausted,
    // -1 (with a warning) for a damaged record.
    int readMessage(std::size_t index);
    // Copies into the heads the payloads that lie in what the stores showed (writing may
    // move those bytes).
    void keepHeadPayloads();
    // Advances the store over the bytes taken from what it showed, and forgets them.
    void settle(std::size_t index);
    void settleAll();
    void setExhausted(std::size_t index);
    // A store whose record is damaged: its warning, and no more records from it.
    void retire(std::size_t index, bool initial);
    // Reads the store's next record into its head; an exhausted or damaged store is done.
    void advance(std::size_t index, bool initial);
    // The store whose head comes first: the smaller timestamp, the lower index on a tie.
    uint32_t firstOf(uint32_t a, uint32_t b) const {
        return m_headTsc[b] < m_headTsc[a] || (m_headTsc[b] == m_headTsc[a] && b < a) ? b : a;
    }
    // Builds the tournament over every head, after the first record of each store was read.
    void buildTournament();
    // Replays the matches on the way from a store's leaf to the top after its head changed.
    void replay(std::size_t index);

    std::vector<PVBufferProvider*> m_stores;
    // One head per store: its next record in memory form. The payload lies in what the store
    // showed (see m_shown) or, for a record read with a copy, in the head's own bytes, which
    // only grow.
    struct Head {
        pv_driver_msg message{};
        std::vector<uint8_t> payload;
    };
    std::vector<Head> m_heads;
    // Per store, what it showed of its memory (PVBufferProvider::view) while the buffer drains:
    // records are taken from it without a call on the store, and the store is advanced over
    // them before anything else is asked of it.
    struct Shown {
        const uint8_t* start = nullptr;
        const uint8_t* next = nullptr;
        const uint8_t* end = nullptr;
    };
    std::vector<Shown> m_shown;
    // The timestamp of each head, kExhaustedTsc for a store that is done, side by side for the
    // merge to compare.
    std::vector<uint64_t> m_headTsc;
    // The number of stores whose first record has been read since the last reset.
    std::size_t m_primed = 0;
    // A tournament over the heads: node n holds the winner of nodes 2n and 2n + 1, the
    // leaves (from m_leaves on) the store indexes, node 1 the overall winner. Leaves beyond
    // the last store stand for exhausted stores.
    std::vector<uint32_t> m_tournament;
    std::size_t m_leaves = 1;
    int m_currentStore = -1;
    uint64_t m_storeWindow = kStoreWindow;
    std::size_t m_growthLimit = kMaxGrownStores;
    std::size_t m_madeWith = 0;  // the number of stores the constructor made
    bool m_damaged = false;
    // True while a buffer of one store drains after its first record was given: the store's
    // next record is taken from what it showed without the merge (see nextMessage). Anything
    // else done to the buffer clears it.
    bool m_soleStoreShown = false;
};

}  // namespace pwr
