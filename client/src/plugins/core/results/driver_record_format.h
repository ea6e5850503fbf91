// How a walk over the driver-message records of a result's collector sections (os/record_walk.h)
// tells a record from damaged bytes: shared by the result reader and the tools that print a
// result, so that both read the same records and pass over the same damage.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "os/record_walk.h"

namespace pwr::results {

// The message ids a result's records carry by its message metadata (any, for records read
// without it), and which of them are traced events: what a record lost or left out may have been.
class KnownIds {
  public:
    KnownIds() = default;
    explicit KnownIds(const std::vector<pwr::Metadata*>& metadata) {
        std::vector<std::pair<uint8_t, uint8_t>> metrics;
        for (const pwr::Metadata* record : metadata) {
            // A metric the metadata describes (the trace driver's records among them) may carry
            // any message.
            if (const auto* metric = dynamic_cast<const pwr::MetricMetadata*>(record)) {
                metrics.emplace_back(static_cast<uint8_t>(metric->getPluginID()),
                                     static_cast<uint8_t>(metric->getMetricID()));
            }
            if (record == nullptr || record->getType() != pwr::Metadata::MSG_METADATA) {
                continue;
            }
            const auto& message = static_cast<const pwr::MsgMetadata&>(*record);
            const uint32_t word = wordOf(static_cast<uint8_t>(message.getPluginID()),
                                         static_cast<uint8_t>(message.getMetricID()),
                                         static_cast<uint8_t>(message.getMsgID()));
            mark(word, false);
            const auto& operations = message.getMetaValues();
            if (std::any_of(operations.begin(), operations.end(), [](const pwr::OperationMetadata* operation) {
                    return operation != nullptr && operation->getOperation() == "ETW";
                })) {
                mark(word, true);
            }
        }
        if (!m_pluginSlots.empty()) {  // without messages, any id is known already
            for (const auto& [plugin, metric] : metrics) {
                markMetric(plugin, metric);
            }
        }
    }
    static uint32_t wordOf(uint8_t plugin, uint8_t metric, uint8_t message) {
        return uint32_t{plugin} | uint32_t{metric} << 8 | uint32_t{message} << 16;
    }
    // Whether the metadata names the message (or its metric).
    bool has(uint32_t word) const { return m_pluginSlots.empty() || bit(word, false); }
    // Whether the metadata names the message as one of traced events, whose payload is an event
    // record followed by its data.
    bool isEvent(uint32_t word) const { return !m_pluginSlots.empty() && bit(word, true); }
    // has() over plain pointers, for a walk that asks it of every record: held in its own
    // variables, they need no reading again after whatever else the walk writes.
    struct View {
        const int32_t* slots;  // null: any message
        const uint64_t* pairs;
        bool has(uint32_t word) const {
            if (slots == nullptr) {
                return true;
            }
            const int32_t slot = slots[word & 0xFF];
            const uint32_t pair = word >> 8;
            return slot >= 0 && ((pairs[static_cast<std::size_t>(slot) * 2 * kPairWords + pair / 64] >> (pair % 64)) & 1) != 0;
        }
    };
    View view() const { return View{m_pluginSlots.empty() ? nullptr : m_pluginSlots.data(), m_pairs.data()}; }
    // Whether a record of the message may be a traced event: one of an event message, or of a
    // message not known.
    bool mayBeEvent(uint32_t word) const { return m_pluginSlots.empty() || !bit(word, false) || bit(word, true); }

  private:
    void markMetric(uint8_t plugin, uint8_t metric) {
        for (uint32_t message = 0; message < 256; ++message) {
            mark(wordOf(plugin, metric, static_cast<uint8_t>(message)), false);
        }
    }
    // Per plug-in id with messages, two sets of its (metric, message) pairs: every message, and
    // those of traced events.
    static constexpr std::size_t kPairWords = 65536 / 64;
    void mark(uint32_t word, bool event) {
        if (m_pluginSlots.empty()) {
            m_pluginSlots.assign(256, -1);
        }
        int32_t& slot = m_pluginSlots[word & 0xFF];
        if (slot < 0) {
            slot = static_cast<int32_t>(m_pairs.size() / (2 * kPairWords));
            m_pairs.resize(m_pairs.size() + 2 * kPairWords, 0);
        }
        const uint32_t pair = word >> 8;
        m_pairs[static_cast<std::size_t>(slot) * 2 * kPairWords + (event ? kPairWords : 0) + pair / 64] |=
            uint64_t{1} << (pair % 64);
    }
    bool bit(uint32_t word, bool event) const {
        const int32_t slot = m_pluginSlots[word & 0xFF];
        if (slot < 0) {
            return false;
        }
        const uint32_t pair = word >> 8;
        return ((m_pairs[static_cast<std::size_t>(slot) * 2 * kPairWords + (event ? kPairWords : 0) + pair / 64] >>
                 (pair % 64)) &
                1) != 0;
    }

    std::vector<int32_t> m_pluginSlots;  // empty: any message
    std::vector<uint64_t> m_pairs;
};

// The driver-message records of a collector section, as the walk over them sees them: a
// header it can place names a CPU a buffer can hold, and either a message of the result or a
// stamp in order with the records placed before it. A record is judged by what it is (its
// length leading to the next header, its stamp in order with its neighbours), not refused for a
// message the result's metadata does not name: the program writes records of its own (the trace
// driver's events among them) that no message metadata describes. A message the metadata names
// lets a record whose stamp alone is damaged be told apart from bytes that hold no record.
struct DriverRecordFormat {
    static constexpr std::size_t kHeaderBytes = pwr::kDriverMsgHeaderSize;
    // Few of its bytes are fixed: other bytes pass for a header too often.
    static constexpr bool kFoundPastDamage = false;
    const KnownIds& ids;
    uint64_t cpuLimit;
    // The stamp of the last record placed, by CPU for a section sorted per CPU.
    std::vector<uint64_t>& lastPlaced;
    bool perCpu;
    // The stamps the collection began and stopped at (0: not known). A record found after lost
    // bytes, or inside a record whose length is in doubt, is stamped no further outside them than
    // the collection lasted: bytes of a payload that pass for a header carry no such stamp.
    uint64_t collectionStart = 0;
    uint64_t collectionStop = 0;
    // The earliest and the latest stamp of the records placed (0 before any).
    mutable uint64_t firstStamp = 0;
    mutable uint64_t latestStamp = 0;

    static pv_driver_msg_wire headerAt(const uint8_t* bytes) {
        pv_driver_msg_wire header;
        std::memcpy(&header, bytes, sizeof(header));
        return header;
    }
    bool placeable(const pv_driver_msg_wire& header) const {
        if (header.cpuidx >= cpuLimit) {
            return false;
        }
        if (ids.has(KnownIds::wordOf(header.plugin_id, header.metric_id, header.msg_id))) {
            return true;
        }
        // A stamp in order with its CPU's records, within the stamps of the records placed: no
        // further past the latest than the records so far span (or than a short while).
        constexpr uint64_t kShortWhile = uint64_t{1} << 24;
        const uint64_t reach = std::max(latestStamp - firstStamp, kShortWhile);
        return header.tsc >= lastOf(header.cpuidx) && header.tsc >= firstStamp &&
               !(header.tsc > latestStamp && header.tsc - latestStamp > reach);
    }
    std::size_t recordBytes(const uint8_t* bytes) const {
        const pv_driver_msg_wire header = headerAt(bytes);
        return placeable(header) ? kHeaderBytes + header.payload_len : 0;
    }
    std::size_t lengthOf(const uint8_t* bytes) const { return kHeaderBytes + headerAt(bytes).payload_len; }
    uint64_t& lastOf(uint16_t cpu) const {
        const std::size_t index = perCpu ? cpu : 0;
        if (index >= lastPlaced.size()) {
            lastPlaced.resize(index + 1, 0);
        }
        return lastPlaced[index];
    }
    bool inOrder(const uint8_t* bytes) const {
        const pv_driver_msg_wire header = headerAt(bytes);
        return header.tsc >= lastOf(header.cpuidx) && withinCollection(header.tsc);
    }
    // Whether a stamp lies within the collection, or no further outside it than the collection
    // lasted (or than a short while): records of its begin and end are taken around it.
    // A record a damaged length swallowed was stamped near the one whose length it is: no further
    // from it than the collection lasts, or the records placed span (or than a short while).
    bool near(const uint8_t* outer, const uint8_t* inner) const {
        constexpr uint64_t kShortWhile = uint64_t{1} << 24;
        const uint64_t from = headerAt(outer).tsc;
        const uint64_t to = headerAt(inner).tsc;
        if (to == 0) {
            return false;  // no record is stamped 0
        }
        const uint64_t span = collectionStop > collectionStart ? collectionStop - collectionStart : 0;
        const uint64_t reach = std::max({span, latestStamp - firstStamp, kShortWhile});
        return (from > to ? from - to : to - from) <= reach;
    }
    bool withinCollection(uint64_t tsc) const {
        constexpr uint64_t kShortWhile = uint64_t{1} << 24;
        if (collectionStart == 0) {
            return true;  // nothing to judge by
        }
        if (tsc == 0) {
            return false;
        }
        const bool stopKnown = collectionStop > collectionStart;
        const uint64_t reach = std::max(stopKnown ? collectionStop - collectionStart : 0, kShortWhile);
        if (tsc < collectionStart - std::min(reach, collectionStart)) {
            return false;
        }
        return !stopKnown || tsc <= collectionStop || tsc - collectionStop <= reach;
    }
    void placed(const uint8_t* bytes) const {
        const pv_driver_msg_wire header = headerAt(bytes);
        firstStamp = firstStamp == 0 ? header.tsc : std::min(firstStamp, header.tsc);
        latestStamp = std::max(latestStamp, header.tsc);
        uint64_t& last = lastOf(header.cpuidx);
        last = std::max(last, header.tsc);
    }
    // Why a record the walk placed is still left out: its ids are none the result's metadata names
    // (a damaged id byte), or it, or the event it carries, is stamped outside the collection (a
    // damaged stamp, which would reach a table as a time far from the run).
    enum class LeftOut : uint8_t { kNo, kUnknownIds, kStampOutside };
    LeftOut leftOut(const uint8_t* bytes) const {
        const pv_driver_msg_wire header = headerAt(bytes);
        const uint32_t word = KnownIds::wordOf(header.plugin_id, header.metric_id, header.msg_id);
        if (!ids.has(word)) {
            return LeftOut::kUnknownIds;
        }
        if (!withinCollection(header.tsc)) {
            return LeftOut::kStampOutside;
        }
        constexpr std::size_t kEventRecordBytes = 112;
        constexpr std::size_t kEventStampAt = 16;
        if (ids.isEvent(word) && header.payload_len >= kEventRecordBytes) {
            uint64_t stamp = 0;
            std::memcpy(&stamp, bytes + kHeaderBytes + kEventStampAt, sizeof(stamp));
            if (!withinCollection(stamp)) {
                return LeftOut::kStampOutside;
            }
        }
        return LeftOut::kNo;
    }
    // What placed() keeps after the records of a section read in merge order (not per CPU),
    // each no earlier than the one before it: `first`, the first of their stamps other than 0,
    // and `latest`, the last one's (both 0 before any).
    void placedInOrder(uint64_t first, uint64_t latest) const {
        firstStamp = first;
        latestStamp = latest;
        lastOf(0) = latest;
    }
};
using DriverRecordWalk = pwr::os::RecordWalk<DriverRecordFormat>;

}  // namespace pwr::results
