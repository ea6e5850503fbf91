// The collector of CONSTANT operations: fixed (key, value) texts from the configuration.
// Each input message is encoded once, at configuration, into a driver-message record whose
// payload holds its pairs:
//
//   uint16 pair count, then per pair: uint16 key length (with its NUL), the key and a NUL,
//   uint16 value length (with its NUL), the value and a NUL      (little-endian, packed)
//
// A copy of the record goes into the temporary section "PVConstantCollector_tmp" (sorted
// globally) at each pass of the message's read triggers, BEGIN, POLL or END, stamped with
// the pass's timestamp. NOTIFIER and TRACEPOINT triggers are refused. In a continuous
// collection a tick is the POLL pass, and the records go to the engine at each hand-over
// instead of into a section. Immediate reads return the pairs themselves.
#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "framework/plugin.h"
#include "plugins/core/collection/continuous_records.h"
#include "plugins/core/collection/tmp_section_file.h"

namespace pwr {
class InputMsg;
}

// What one configured collection of the constant collector holds.
struct ConstantCollectorState {
    static constexpr int kTriggerKinds = 5;

    // Every encoded record, in the order the messages were encoded.
    std::deque<std::vector<uint8_t>> records;
    // The records to write per trigger kind (BEGIN 0, POLL 1, END 4; 2 and 3 stay empty).
    std::array<std::vector<std::vector<uint8_t>*>, kTriggerKinds> triggerRecords;
    TmpSectionFile section;
    // In a continuous collection: the records kept for the next hand-over, no section.
    bool continuous = false;
    ContinuousRecords pending;
    uint64_t beginTimestamp = 0;
    uint64_t endTimestamp = 0;
    uint64_t beginTimeNs = 0;
    uint64_t endTimeNs = 0;
    // The time between two passes of the triggers (the polling interval).
    uint32_t passIntervalMs = 0;
};

class CONSTANTCollector : public CollectorPlugin {
  public:
    CONSTANTCollector();
    // Deletes the state; a section file still open is closed and deleted.
    ~CONSTANTCollector() override;

    // 1 when records were encoded and the section is open, 0 with nothing to collect (and
    // in a dry run), -1 on failure. A state of an earlier call, with its open section, is
    // discarded first.
    int configureCollector(const std::vector<pwr::InputMsg*>& messages, const pwr::SystemMetadata& system,
                           std::vector<pwr::Metadata*>& metadata, const std::string& workingDirectory,
                           const std::string& outputPath, bool lowOverhead,
                           const std::vector<pwr::PVClockSource*>& clocks, const DryRunMap& dryRun,
                           uint32_t pollingIntervalMs) override;
    int beginCollection() override;
    int endCollection() override;
    int pollCollection() override;
    int continuousCollectionTick() override;
    bool getContinuousResult(pwr::PVBuffer& buffer, CollectionData& data) override;
    int finalizeCollector(CollectionData& data) override;
    int doImmediateRead(const pwr::InputMsg* message,
                        std::vector<std::pair<std::string, std::string>>& results) override;
    int doImmediateRead(pwr::Operation* operation, const std::string& cpu) override;

  private:
    ConstantCollectorState* m_state = nullptr;
};

// Appends the pairs of the message's operations, in order: 0, or -1 at the first operation
// that is not a constant one (pairs of earlier operations stay appended).
int collectConstantPairs(const pwr::InputMsg* message, std::vector<std::pair<std::string, std::string>>& pairs);
// Encodes one message: 1 encoded, 0 without pairs, -1 refused (an operation that is not a
// constant one, a NOTIFIER or TRACEPOINT trigger, or pairs beyond the 16-bit fields).
int encodeConstantMessage(ConstantCollectorState& state, const pwr::InputMsg* message);
// Writes the records of one trigger kind with one fresh timestamp, into the section or, in
// a continuous collection, to the pending records: 0, or -1 (the section is then deleted).
int writeConstantMessages(ConstantCollectorState& state, int kind);
// Appends the 16-bit length and then length bytes of the text.
void appendLengthPrefixedString(std::vector<uint8_t>& payload, const char* text, uint16_t length);
