// A stream of records that its writer stamped in order (a processor's sample batches, a CPU's
// records of a result, a writing thread's events), taken one behind so that a record with a
// damaged stamp costs itself and not the records after it.
//
// Each record is held until the next record of its stream is seen. A record stamped after the
// one that follows it, where that one follows the record put before, or stamped before the
// record put before, where the one that follows does not, is out of order with both its
// neighbours: it is the one left out, and the records around it are kept. A record held at the
// stream's end has no neighbour after it and is kept. Records of equal stamps are in order.
//
// The stream keeps only stamps: the record itself (its bytes, or its place in a file) is the
// caller's, who puts it, or counts and says it left out, as the verdict tells.
#pragma once
#include <algorithm>
#include <cstdint>

namespace pwr::os {

class OneBehindStream {
  public:
    enum class Verdict : uint8_t {
        kNone,     // no record was held
        kPut,      // the held record is in order: put it
        kLeftOut,  // the held record is out of order with both its neighbours
    };

    // The stream holds the record stamped `stamp`; the caller settles the one held before first.
    void hold(uint64_t stamp) {
        m_stamp = stamp;
        m_held = true;
    }

    // Settles the held record against the stamp of the record that follows it.
    Verdict settleBefore(uint64_t next) { return settle(true, next); }
    // Settles the held record at the stream's end.
    Verdict settleAtEnd() { return settle(false, 0); }

    bool holds() const { return m_held; }
    // The stamp of the record held, or of the one settled last.
    uint64_t stamp() const { return m_stamp; }
    // The latest stamp of the records put (0 before any).
    uint64_t lastPut() const { return m_lastPut; }

  private:
    Verdict settle(bool followed, uint64_t next) {
        if (!m_held) {
            return Verdict::kNone;
        }
        m_held = false;
        const bool nextFits = followed && next >= m_lastPut;
        if (nextFits && (m_stamp > next || m_stamp < m_lastPut)) {
            return Verdict::kLeftOut;
        }
        m_lastPut = std::max(m_lastPut, m_stamp);
        return Verdict::kPut;
    }

    uint64_t m_stamp = 0;
    uint64_t m_lastPut = 0;
    bool m_held = false;
};

}  // namespace pwr::os
