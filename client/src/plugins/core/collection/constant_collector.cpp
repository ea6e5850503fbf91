/*
 * Turns fixed key and value texts into driver-message records once, at configuration, then writes
 * the same records again at each pass of their triggers with only the timestamp changed.
 * Configuration fills a deque of records and, per trigger kind, a list of pointers into it; begin,
 * poll or tick, and end each walk their own list. A pass sends its records to an open section file
 * or, in a continuous collection, to the pending records that the engine fetches. Configuration
 * comes first, then begin, the polls, end and finalize, because each step uses the state the
 * earlier ones left.
 */
#include "plugins/core/collection/constant_collector.h"

#include <cerrno>
#include <cstring>

#include "config/input_msg.h"
#include "config/operation.h"
#include "framework/driver_interface.h"
#include "framework/system_metadata.h"
#include "framework/plugin_capability.h"
#include "plugins/core/collection/section_descriptor.h"
#include "plugins/core/collection/wall_clock.h"
#include "runtime/clock_source.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"

namespace {

constexpr const char* kConstantCollectorUUID = "60951310-9822-11e4-bd06-0800200c9a66";
constexpr const char* kConstantCollectorSectionName = "PVConstantCollector_tmp";
constexpr std::size_t kErrorTextBytes = 256;
constexpr std::size_t kMaxField = 0xFFFF;

void logStreamWarning(const char* what, int errnum) {
    char text[kErrorTextBytes];
    pwr::pw_strerror(errnum, text, sizeof(text));
    PW_LOG_STREAM(PW_LOG_LEVEL_WARNING) << what << ": errnum=" << errnum << ": " << text << std::endl;
}

}  // namespace

// Writes the length low byte first: 300 (0x012C) becomes 2C 01. The length includes the NUL, so
// the text must have that many readable bytes; c_str() of a string provides the extra one.
void appendLengthPrefixedString(std::vector<uint8_t>& payload, const char* text, uint16_t length) {
    payload.push_back(static_cast<uint8_t>(length & 0xFF));
    payload.push_back(static_cast<uint8_t>(length >> 8));
    payload.insert(payload.end(), text, text + length);
}

int collectConstantPairs(const pwr::InputMsg* message, std::vector<std::pair<std::string, std::string>>& pairs) {
    if (message == nullptr) {
        return -1;
    }
    for (const pwr::Operation* operation : message->getOperations()) {
        const auto* constant = dynamic_cast<const pwr::CONSTANTOperation*>(operation);
        if (constant == nullptr) {
            return -1;
        }
        pairs.insert(pairs.end(), constant->begin(), constant->end());
    }
    return 0;
}

int encodeConstantMessage(ConstantCollectorState& state, const pwr::InputMsg* message) {
    const uint8_t mask = pwr::getTriggerMask(message->getTriggers());
    std::vector<std::pair<std::string, std::string>> pairs;
    if (collectConstantPairs(message, pairs) != 0) {
        return -1;
    }
    if (pairs.empty()) {
        return 0;
    }
    // Every count and length is 16 bits wide: what does not fit is refused, not wrapped.
    std::size_t payloadSize = sizeof(uint16_t);
    for (const auto& [key, value] : pairs) {
        // Two length fields plus both texts with their NULs. The single pair (a, bc) gives 2 + 4 +
        // 2 + 3 = 11 bytes, the first 2 being the pair count.
        payloadSize += 2 * sizeof(uint16_t) + key.size() + 1 + value.size() + 1;
    }
    // A pair takes at least 6 bytes, so the byte limit is met first, at 10922 pairs or fewer. It
    // also ensures that the 16-bit casts of the sizes below lose nothing.
    if (pairs.size() > kMaxField || payloadSize > kMaxField) {
        PW_WARNING("WARNING: constant message %s has %zu pairs in %zu bytes; a record holds at most %zu of each!\n",
                   message->getName().c_str(), pairs.size(), payloadSize, kMaxField);
        return -1;
    }
    pv_driver_msg_wire header{};
    header.cpuidx = 0;
    header.plugin_id = static_cast<uint8_t>(message->getPluginID());
    header.metric_id = static_cast<uint8_t>(message->getMetricID());
    header.msg_id = static_cast<uint8_t>(message->getMsgID());
    header.payload_len = static_cast<uint16_t>(payloadSize);
    // Adding at the end of a deque leaves references to its other elements valid, which the
    // pointers in triggerRecords depend on. A vector of records could move them and leave those
    // pointers dangling.
    std::vector<uint8_t>& record = state.records.emplace_back();
    record.reserve(pwr::kDriverMsgHeaderSize + payloadSize);
    record.resize(pwr::kDriverMsgHeaderSize);
    std::memcpy(record.data(), &header, sizeof(header));
    const auto count = static_cast<uint16_t>(pairs.size());
    record.push_back(static_cast<uint8_t>(count & 0xFF));
    record.push_back(static_cast<uint8_t>(count >> 8));
    for (const auto& [key, value] : pairs) {
        appendLengthPrefixedString(record, key.c_str(), static_cast<uint16_t>(key.size() + 1));
        appendLengthPrefixedString(record, value.c_str(), static_cast<uint16_t>(value.size() + 1));
    }
    for (int kind = 0; kind < ConstantCollectorState::kTriggerKinds; ++kind) {
        PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG) << "i = " << kind << ", MASK = " << (1 << kind) << std::endl;
        // Bit n of the mask stands for trigger kind n: 0x13 has bits 0, 1 and 4, so the record
        // joins the BEGIN, POLL and END lists. With none of the five bits set it joins no list,
        // yet the message still counts as encoded.
        if ((mask & (1u << kind)) == 0) {
            continue;
        }
        if (kind == NOTIFIER || kind == TRACEPOINT) {
            PW_WARNING("WARNING: Invalid trigger %d passed to constant collector!\n", kind);
            return -1;
        }
        state.triggerRecords[static_cast<std::size_t>(kind)].push_back(&record);
    }
    return 1;
}

int writeConstantMessages(ConstantCollectorState& state, int kind) {
    if ((!state.continuous && !state.section.isOpen()) || kind < 0 ||
        kind >= ConstantCollectorState::kTriggerKinds) {
        return -1;
    }
    // One timestamp serves the whole pass, so its records carry equal times and successive passes
    // follow each other in time order, which the SortedGlobally mark set in finalizeCollector
    // relies on.
    const uint64_t timestamp = pwr::getPVATimestamp();
    const auto& records = state.triggerRecords[static_cast<std::size_t>(kind)];
    PW_DEBUG("DEBUG: When = %u, Size = %zu\n", static_cast<unsigned>(kind), records.size());
    for (std::vector<uint8_t>* record : records) {
        // Overwrites the timestamp at the front of the header in place; a record listed under
        // several triggers is one buffer, restamped each time.
        std::memcpy(record->data(), &timestamp, sizeof(timestamp));
        PW_DEBUG("DEBUG: Writing %zu bytes in constant collector\n", record->size());
        if (state.continuous) {
            // No cleanup is needed on failure: the pending records remember it, and the next
            // hand-over drops them and reports false.
            if (state.pending.append(reinterpret_cast<const pv_driver_msg_wire*>(record->data())) != 0) {
                logStreamWarning("write error in constant collector", errno);
                return -1;
            }
            continue;
        }
        if (state.section.append(record->data(), record->size()) != 0) {
            logStreamWarning("fwrite error in constant collector", errno);
            state.section.discard();
            return -1;
        }
    }
    if (!state.continuous) {
        // What this pass wrote reaches the disk within a second (a write-out that fails
        // shows again, with its reason, when the section is finished).
        state.section.flushWhenDue(state.passIntervalMs);
    }
    return 0;
}

CONSTANTCollector::CONSTANTCollector() : CollectorPlugin(kConstantCollectorUUID) {
    addCapability(new pwr::PluginCapability("CONSTANT", "Encode CONSTANT values", true));
    addOperation(new pwr::CONSTANTOperation());
}

CONSTANTCollector::~CONSTANTCollector() {
    delete m_state;
}

int CONSTANTCollector::configureCollector(const std::vector<pwr::InputMsg*>& messages,
                                          const pwr::SystemMetadata& system,
                                          std::vector<pwr::Metadata*>&, const std::string& workingDirectory,
                                          const std::string&, bool, const std::vector<pwr::PVClockSource*>&,
                                          const DryRunMap& dryRun, uint32_t pollingIntervalMs) {
    delete m_state;
    m_state = new ConstantCollectorState();
    m_state->passIntervalMs = pollingIntervalMs;
    // A dry run only lists what the hardware collectors would read: constants take no part.
    if (!dryRun.empty()) {
        return 0;
    }
    int encoded = 0;
    for (const pwr::InputMsg* message : messages) {
        // A null entry ends the list: messages behind it are not encoded.
        if (message == nullptr) {
            break;
        }
        const int result = encodeConstantMessage(*m_state, message);
        if (result < 0) {
            return -1;
        }
        encoded += result;
    }
    if (encoded == 0) {
        return 0;
    }
    m_state->continuous = system.continuousQuantum != 0;
    if (m_state->continuous) {
        return 1;
    }
    return m_state->section.open(workingDirectory, kConstantCollectorSectionName) == 0 ? 1 : -1;
}

int CONSTANTCollector::beginCollection() {
    if (m_state == nullptr) {
        return -1;
    }
    m_state->beginTimestamp = pwr::getPVATimestamp();
    m_state->beginTimeNs = getWallClockNanoseconds();
    // Drops records left from an earlier run and starts the first interval, so it has to come
    // before the BEGIN pass adds its own.
    m_state->pending.restart(m_state->beginTimestamp, m_state->beginTimeNs);
    return writeConstantMessages(*m_state, BEGIN);
}

int CONSTANTCollector::pollCollection() {
    return m_state != nullptr ? writeConstantMessages(*m_state, POLL) : -1;
}

int CONSTANTCollector::continuousCollectionTick() {
    if (m_state == nullptr || writeConstantMessages(*m_state, POLL) != 0) {
        return -1;
    }
    // Taken after the pass, so the interval's end is not earlier than the timestamps of the
    // records in it.
    m_state->pending.markIntervalEnd(pwr::getPVATimestamp(), getWallClockNanoseconds());
    return 0;
}

bool CONSTANTCollector::getContinuousResult(pwr::PVBuffer& buffer, CollectionData& data) {
    return m_state != nullptr && m_state->pending.handOver(buffer, data);
}

int CONSTANTCollector::endCollection() {
    if (m_state == nullptr || writeConstantMessages(*m_state, END) != 0) {
        return -1;
    }
    m_state->endTimestamp = pwr::getPVATimestamp();
    m_state->endTimeNs = getWallClockNanoseconds();
    m_state->pending.markIntervalEnd(m_state->endTimestamp, m_state->endTimeNs);
    return 0;
}

int CONSTANTCollector::finalizeCollector(CollectionData& data) {
    // Cleared first, so a failure leaves the caller no data of an earlier collection.
    data.reset();
    if (m_state != nullptr && m_state->continuous) {
        // Records that were never handed over go.
        m_state->pending.discard();
        // Describes the whole collection from begin to end with no file path; the records
        // themselves went out through getContinuousResult, so the last hand-over has to precede
        // this call.
        data = CollectionData(m_state->beginTimestamp, m_state->endTimestamp, m_state->beginTimeNs,
                              m_state->endTimeNs, 0, 0, pwr::getPVAClockUUID(), "");
        return 0;
    }
    if (m_state == nullptr || !m_state->section.isOpen()) {
        PW_WARNING("WARNING: nothing to finalize in CONSTANTCollector!\n");
        return -1;
    }
    // A result of 1 is a failed seek, any other nonzero one a failed descriptor write; errno is
    // read at once for the warning.
    const int result = m_state->section.finish(SortedGlobally, pwr::getPVAClockUUID());
    if (result != 0) {
        logStreamWarning(result == 1 ? "fseek error in CONSTANTCollector"
                                     : "fwrite error while writing descriptor in CONSTANTCollector",
                         errno);
        m_state->section.discard();
        return -1;
    }
    data = CollectionData(m_state->beginTimestamp, m_state->endTimestamp, m_state->beginTimeNs, m_state->endTimeNs,
                          0, 0, pwr::getPVAClockUUID(), m_state->section.path());
    return 0;
}

int CONSTANTCollector::doImmediateRead(const pwr::InputMsg* message,
                                       std::vector<std::pair<std::string, std::string>>& results) {
    return collectConstantPairs(message, results);
}

int CONSTANTCollector::doImmediateRead(pwr::Operation*, const std::string&) {
    // Constants are returned through the message overload; this one ignores its arguments.
    return 0;
}
