// When each message of a run was read: whether it is read with the collection's begin and end
// readings (its triggers, as its metadata gives them), its first and its last record, by the
// message's ids (plug-in, metric and message id in one word, as PluginEnvironment::idsWord makes
// it), and the run's first and last record of any sample. The engine notes every record as it
// passes and names the message whose record it is dispatching; a container asks, for the
// message that first gave it an entity, whether that message was read at the collection's begin
// (else, or where its begin reading is missing, its first reading was only a baseline, and the
// time before it was not measured) and at its end (else the time after its last reading was not
// measured). Being told per message, a plug-in whose messages are read at different times needs
// nothing of its own. The engine's pass over a run notes its records a run of one message at a
// time (Runs), and names the record being dispatched by a pointer: its per-record cost is a
// comparison and a store.
#pragma once
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "framework/driver_interface.h"

namespace pwr {

class MessageReadings {
  public:
    // What the message's triggers say (a result without them says nothing).
    enum Triggers : uint8_t { kTriggersKnown = 1, kReadAtBegin = 2, kReadAtEnd = 4 };
    struct Span {
        uint64_t first = 0;  // 0: the message had no record
        uint64_t last = 0;
        uint8_t triggers = 0;  // of Triggers
    };

    // A new pass over a run: nothing known.
    void forget() {
        std::fill(m_entries.begin(), m_entries.end(), Entry{});
        m_count = 0;
        m_lastKey = 0;
        m_runFirst = 0;
        m_runLast = 0;
        m_beginReadings.fill(0);
        m_current = nullptr;
    }

    // The message is read at the collection's begin, at its end (from its metadata's triggers).
    void setTriggers(uint32_t ids, bool atBegin, bool atEnd) {
        Span& span = entryOf(keyOf(ids)).span;
        span.triggers =
            static_cast<uint8_t>(kTriggersKnown | (atBegin ? kReadAtBegin : 0) | (atEnd ? kReadAtEnd : 0));
        noteBeginReading(keyOf(ids), span);
    }

    // One record of the message: allocates only for a message not met before in the run.
    void note(uint32_t ids, uint64_t timestamp) { noteRun(ids, timestamp, timestamp); }
    // Records of the message one after the other, as many notes would note them: `first` the
    // first of their stamps other than 0 (0: none), `last` the last one's. (A message's last
    // record tells only that it had one: a record stamped out of order, which the pass leaves
    // out, may stand there.)
    void noteRun(uint32_t ids, uint64_t first, uint64_t last) {
        if (m_runFirst == 0) {
            m_runFirst = first;
        }
        m_runLast = std::max({m_runLast, first, last});
        const uint32_t key = keyOf(ids);
        Entry* entry = key == m_lastKey ? &m_entries[m_lastSlot] : &entryOf(key);
        if (entry->span.first == 0 && first != 0) {
            entry->span.first = first;
            noteBeginReading(key, entry->span);
        }
        entry->span.last = std::max({entry->span.last, first, last});
    }

    // A pass's records noted a run of one message at a time, each run when it ends: at a record
    // of another message, or at the pass's end (end, which a pass calls before anything asks for a
    // span). Per record it compares the message and keeps the stamp (see take).
    class Runs {
      public:
        // Null: nothing is noted.
        explicit Runs(MessageReadings* readings) : m_readings(readings) {}
        Runs(const Runs&) = delete;
        Runs& operator=(const Runs&) = delete;
        ~Runs() { end(); }
        // A record of the message, stamped `timestamp`: whether it continues the run (and was
        // taken) or begins one, which begin takes. A run whose stamps so far are 0 takes its
        // records by begin too, until one is not.
        bool take(uint32_t ids, uint64_t timestamp) {
            if (ids != m_ids || m_first == 0) [[unlikely]] {
                return false;
            }
            m_last = timestamp;
            return true;
        }
        // The record take did not take; `noted`: whether the records of its message are noted
        // (records of events, which come whenever they happen, are not).
        void begin(uint32_t ids, uint64_t timestamp, bool noted) {
            if (ids != m_ids) {
                end();
                m_ids = ids;
                m_noted = noted && m_readings != nullptr;
            }
            m_first = timestamp;
            m_last = timestamp;
        }
        void end() {
            if (m_noted) {
                m_readings->noteRun(m_ids, m_first, m_last);
            }
            m_ids = kNoIds;
            m_noted = false;
            m_first = 0;
            m_last = 0;
        }

      private:
        static constexpr uint32_t kNoIds = ~uint32_t{0};  // no message has it
        MessageReadings* m_readings;
        uint32_t m_ids = kNoIds;
        bool m_noted = false;
        uint64_t m_first = 0;  // the run's first stamp other than 0 (0: none yet)
        uint64_t m_last = 0;   // its last record's
    };

    // The record being dispatched, whose message first gives the containers' new entities data
    // (null: none, and a container then asks nothing). It stays valid while it is dispatched;
    // the engine names each record before dispatching it and clears the name after the pass.
    void setCurrentRecord(const pv_driver_msg* record) { m_current = record; }
    void clearCurrent() { m_current = nullptr; }
    // The current record's message as a key for spanOf: 0 when none.
    uint32_t current() const {
        return m_current == nullptr ? 0
                                    : keyOf(uint32_t{m_current->plugin_id} | uint32_t{m_current->metric_id} << 8 |
                                            uint32_t{m_current->msg_id} << 16);
    }

    // The records of the message of the key (see current); both 0 when it had none.
    Span spanOf(uint32_t key) const {
        if (key == 0 || m_entries.empty()) {
            return Span{};
        }
        for (std::size_t slot = slotOf(key);; slot = (slot + 1) & (m_entries.size() - 1)) {
            if (m_entries[slot].key == key) {
                return m_entries[slot].span;
            }
            if (m_entries[slot].key == 0) {
                return Span{};
            }
        }
    }

    uint64_t runFirst() const { return m_runFirst; }
    uint64_t runLast() const { return m_runLast; }
    // When the begin readings of the plug-in of the message of the key were taken: the earliest
    // first record of its messages read at the begin and at the end, which its collector samples
    // (0: none known). Each collector takes its begin readings when it starts, a few ms apart;
    // a message read at the begin only is a set-up value, which may be read well before. A
    // message read at the begin whose first record comes a poll later than its plug-in's begin
    // readings had its begin reading fail or left out.
    uint64_t beginReadingsOf(uint32_t key) const { return key == 0 ? 0 : m_beginReadings[pluginOf(key)]; }

  private:
    struct Entry {
        uint32_t key = 0;  // the ids plus one; 0: a free slot
        Span span;
    };

    static uint32_t keyOf(uint32_t ids) { return ids + 1; }
    static std::size_t pluginOf(uint32_t key) { return (key - 1) & 0xFF; }

    void noteBeginReading(uint32_t key, const Span& span) {
        constexpr uint8_t kSampled = kReadAtBegin | kReadAtEnd;
        uint64_t& readings = m_beginReadings[pluginOf(key)];
        if (span.first != 0 && (span.triggers & kSampled) == kSampled && (readings == 0 || span.first < readings)) {
            readings = span.first;
        }
    }

    // Message and metric ids are mostly small: folding the plug-in id and the metric id onto
    // the message id spreads them over the low bits.
    std::size_t slotOf(uint32_t key) const {
        return static_cast<std::size_t>(key ^ (key >> 5) ^ (key >> 11)) & (m_entries.size() - 1);
    }

    Entry& entryOf(uint32_t key) {
        if (2 * (m_count + 1) > m_entries.size()) {
            grow();
        }
        std::size_t slot = slotOf(key);
        while (m_entries[slot].key != key && m_entries[slot].key != 0) {
            slot = (slot + 1) & (m_entries.size() - 1);
        }
        if (m_entries[slot].key == 0) {
            m_entries[slot].key = key;
            ++m_count;
        }
        m_lastKey = key;
        m_lastSlot = slot;
        return m_entries[slot];
    }

    // Twice the slots (at least 32), each entry moved to its slot there.
    void grow() {
        std::vector<Entry> old(std::max<std::size_t>(32, 2 * m_entries.size()));
        old.swap(m_entries);
        m_lastKey = 0;
        for (const Entry& entry : old) {
            if (entry.key == 0) {
                continue;
            }
            std::size_t slot = slotOf(entry.key);
            while (m_entries[slot].key != 0) {
                slot = (slot + 1) & (m_entries.size() - 1);
            }
            m_entries[slot] = entry;
        }
    }

    std::vector<Entry> m_entries;  // open addressing, a power of two long, at most half full
    std::size_t m_count = 0;
    uint32_t m_lastKey = 0;  // the key note found last (0: none) and its slot
    std::size_t m_lastSlot = 0;
    uint64_t m_runFirst = 0;
    uint64_t m_runLast = 0;
    std::array<uint64_t, 256> m_beginReadings{};  // by plug-in id
    const pv_driver_msg* m_current = nullptr;
};

}  // namespace pwr
