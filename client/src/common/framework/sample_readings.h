// Whether a sample's words were read, decided once for every feature before its plug-in decodes
// the sample. The collection driver gives all ones for a register, MMIO word, configuration
// dword or telemetry value it cannot read (the word is missing, the device is gone or in
// D3cold, a card sits behind a sleeping link), as the hardware does; a telemetry record it
// could not read has GUID 0. Such a word is no reading.
//
// The words of a sample are laid out as its message's operations list them: each operation's
// bytes follow the previous one's. Register words (MSR, MMIO, PCI, ConfigDB, mailbox, IPC and
// telemetry items) of 1, 2, 4 or 8 bytes are checked whole, an aggregated telemetry record by
// its GUID and its 64-bit value; anything else (library counters, driver requests, constants,
// traced events) is not a register reading and passes. A message whose length does not match
// its operations is passed as it is: its layout is not known here.
//
// A sample with a word not read is left out for a plug-in that does not decode unread words
// itself: it never sees the sample, the loss is said once per feature and word at the default
// verbosity ("ERROR: <feature>: The <word> reads all ones (no reading); the samples that read
// so are left out of the report"), and the next sample of the same message and CPU is taken by
// the plug-in's containers as a new baseline only (holeBefore), so the time since the last
// sample read is not measured.
#pragma once
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/unread_words.h"

#include "framework/driver_interface.h"

namespace pwr {
class MsgMetadata;
class OperationMetadata;

class SampleReadings {
  public:
    enum class Verdict : uint8_t { kRead, kUnread };

    // Forgets every layout, said word and hole: a new run.
    void clear();
    // Learns the layout of the message's samples from its record.
    void addLayout(const MsgMetadata& message);
    // Whether every word of the sample was read while no sample left out waits for a later
    // one: the common case, decided on the message looked up last when its words are all
    // 64-bit registers' (or it has none to check). False when that does not decide it: check
    // does then. No allocation, no search, no side effect.
    [[gnu::always_inline]] bool readWithNoHoleOpen(const pv_driver_msg& message) const {
        // The ids and the length in one compare: a message with no word to check is matched
        // by its ids alone, whatever its length.
        if ((headerWord(message) & m_recent.mask) != m_recent.header) {
            return false;
        }
        const Word* word = m_recent.words;
        if (word == m_recent.wordsEnd) {
            return true;
        }
        const uint8_t* const payload = message.payload;
        if (payload == nullptr) {
            return false;
        }
        do {
            if (!registerRead(payload + word->offset)) {
                return false;
            }
        } while (++word != m_recent.wordsEnd);
        return true;
    }
    // Whether every word of the sample was read. A sample with a word not read is left out:
    // the word is said (the first time) and a hole opens for its message and CPU. Per sample:
    // no allocation, no search; the layout is found by the message's ids in tables indexed by
    // them.
    Verdict check(const pv_driver_msg& message);
    // The latest sample left out before this one of the same message and CPU, and forgets
    // it; 0 when none.
    uint64_t takeHole(const pv_driver_msg& message) {
        return m_openHoles == 0 ? 0 : takeHole_i(message);
    }
    // Whether a sample left out still waits for the next sample of its message and CPU.
    bool anyHoleOpen() const { return m_openHoles != 0; }
    // The latest sample of the plug-in's messages left out and never followed by one read
    // (the run ended in a gap); 0 when none.
    uint64_t trailingHole(uint8_t plugin) const;
    // Samples left out so far.
    uint64_t leftOut() const { return m_leftOut; }
    // How a line names the operation's word: "MMIO 0xfe001d10 (GROUP_NAME_MMIO)".
    static std::string wordName(const OperationMetadata& operation);

  private:
    struct Word {
        uint32_t offset;
        uint16_t size;       // a register's 1, 2, 4 or 8 bytes, or kTelemetryRecordSize
        uint16_t operation;  // position in the message's operations
    };
    // An aggregated telemetry record, read by its GUID and its 64-bit value.
    static constexpr uint16_t kTelemetryRecordSize = 16;
    struct Layout {
        std::vector<Word> words;
        std::vector<std::string> names;  // per word: how the line names it
        uint32_t bytes = 0;              // the operations' bytes together
        uint32_t paddedBytes = 0;        // the same, rounded up to whole 32-bit words
        uint32_t key = 0;
        // Every word is 8 bytes and a register's (most samples): readWithNoHoleOpen decides.
        bool allRegisters = false;
        UnreadWords said;
        // Per CPU: the latest sample left out and not yet followed by one read; 0 when none.
        std::vector<uint64_t> holes;
    };
    // A layout's number in m_layouts plus one, per message id; 0 for none.
    using MessageLayouts = std::array<uint32_t, 256>;
    // A message's ids as one key: the plug-in id in the low byte, then the metric id, then the
    // message id, as the three bytes lie in a message (read at once).
    static uint32_t keyOf(uint8_t plugin, uint8_t metric, uint8_t msg) {
        return uint32_t{plugin} | (uint32_t{metric} << 8) | (uint32_t{msg} << 16);
    }
    static uint32_t keyOf(const pv_driver_msg& message) {
        static_assert(offsetof(pv_driver_msg, metric_id) == offsetof(pv_driver_msg, plugin_id) + 1 &&
                      offsetof(pv_driver_msg, msg_id) == offsetof(pv_driver_msg, plugin_id) + 2 &&
                      sizeof(pv_driver_msg) >= offsetof(pv_driver_msg, plugin_id) + 4);
        uint32_t ids = 0;
        std::memcpy(&ids, reinterpret_cast<const uint8_t*>(&message) + offsetof(pv_driver_msg, plugin_id), sizeof(ids));
        if constexpr (std::endian::native == std::endian::little) {
            return ids & 0xFFFFFF;
        } else {
            return keyOf(message.plugin_id, message.metric_id, message.msg_id);
        }
    }
    // The layout of the message's samples when it is known (the words lie where the
    // operations say); null otherwise.
    Layout* layoutOf(const pv_driver_msg& message) {
        const uint32_t key = keyOf(message);
        if (key != m_lastKey) {
            m_last = findLayout_i(key);
            m_lastKey = key;
        }
        return m_last;
    }
    Layout* findLayout_i(uint32_t key);
    Verdict checkLayout_i(Layout* layout, const pv_driver_msg& message);
    // Remembers the message's layout for readWithNoHoleOpen when no hole is open and its
    // words are all 64-bit registers' (or none is checked); forgets the one before otherwise.
    void noteRecent_i(uint32_t key, const Layout* layout);
    void forgetRecent_i() { m_recent = Recent{}; }
    static bool registerRead(const uint8_t* at) {
        uint64_t value = 0;
        std::memcpy(&value, at, sizeof(value));
        return value != UINT64_MAX;
    }
    static bool wordRead(const Word& word, const uint8_t* payload) {
        const uint8_t* at = payload + word.offset;
        // Most words are model-specific registers: 8 bytes.
        if (word.size == 8) {
            uint64_t value = 0;
            std::memcpy(&value, at, sizeof(value));
            return value != UINT64_MAX;
        }
        if (word.size == 4) {
            uint32_t value = 0;
            std::memcpy(&value, at, sizeof(value));
            return value != UINT32_MAX;
        }
        if (word.size == 2) {
            uint16_t value = 0;
            std::memcpy(&value, at, sizeof(value));
            return value != UINT16_MAX;
        }
        if (word.size == kTelemetryRecordSize) {
            return telemetryRecordRead(at);
        }
        return *at != UINT8_MAX;
    }
    static bool telemetryRecordRead(const uint8_t* at);
    // Says the words of the sample not read and opens its hole: kUnread.
    [[gnu::cold]] Verdict leaveOut_i(Layout& layout, const pv_driver_msg& message);
    uint64_t takeHole_i(const pv_driver_msg& message);

    std::vector<Layout> m_layouts;
    // Per plug-in and metric id (metric << 8 | plugin): the number of its block in
    // m_messageLayouts plus one; 0 for none. Empty until a layout is learnt.
    std::vector<uint32_t> m_blocks;
    std::vector<MessageLayouts> m_messageLayouts;
    std::size_t m_openHoles = 0;
    uint64_t m_leftOut = 0;
    // The last layout looked up: samples of one message come in runs.
    uint32_t m_lastKey = UINT32_MAX;
    Layout* m_last = nullptr;
    // What readWithNoHoleOpen decides on: the message checked last, as the masked header word
    // of its samples (the ids, and the length as the driver pads them when a word is checked),
    // and its 64-bit register words; none while a hole is open (a mask that no header word
    // passes).
    struct Recent {
        uint64_t header = 1;
        uint64_t mask = 0;
        const Word* words = nullptr;
        const Word* wordsEnd = nullptr;
    };
    // The masks of a header word: the three ids, and those with the payload length.
    static constexpr uint64_t kIdsMask = 0xFFFFFF;
    static constexpr uint64_t kIdsAndLengthMask = 0xFF'FFFF'FFFF;
    // The plug-in, metric and message ids (bits 0-23) and the payload length (bits 24-39) of a
    // message, as its header holds them side by side (read at once); the bits above are not
    // the header's.
    static uint64_t headerWord(const pv_driver_msg& message) {
        static_assert(offsetof(pv_driver_msg, payload_len) == offsetof(pv_driver_msg, plugin_id) + 3 &&
                      sizeof(pv_driver_msg) >= offsetof(pv_driver_msg, plugin_id) + sizeof(uint64_t));
        if constexpr (std::endian::native == std::endian::little) {
            uint64_t word = 0;
            std::memcpy(&word, reinterpret_cast<const uint8_t*>(&message) + offsetof(pv_driver_msg, plugin_id),
                        sizeof(word));
            return word;
        } else {
            return keyOf(message) | (uint64_t{message.payload_len} << 24);
        }
    }
    Recent m_recent;
};

}  // namespace pwr
