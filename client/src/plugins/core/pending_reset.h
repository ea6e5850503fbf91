// A reset announced by the framework before the message it concerns. `reset` only records it;
// the first `process` call whose message carries the same timestamp takes it, after which no
// reset is pending again.
#pragma once

#include <cstdint>

struct PendingReset {
    static constexpr uint8_t kNone = 5;  // no reset pending (the framework's "other state")

    uint64_t timestamp = 0;
    uint8_t reason = kNone;

    void record(uint8_t resetReason, uint64_t resetTimestamp) {
        reason = resetReason;
        timestamp = resetTimestamp;
    }

    // The reset reason of a message stamped `messageTimestamp`: the recorded reason when the
    // stamps match (the record is then used up), else kNone.
    uint8_t take(uint64_t messageTimestamp) {
        if (timestamp == 0 || messageTimestamp != timestamp) {
            return kNone;
        }
        const uint8_t taken = reason;
        clear();
        return taken;
    }

    void clear() {
        timestamp = 0;
        reason = kNone;
    }
};
