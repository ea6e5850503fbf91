// The records a collector gathers in a continuous collection between two hand-overs, and
// the interval they cover. The collector's thread appends them (at its ticks and at its
// end); getContinuousResult hands them over whole: the stores change hands, nothing is
// copied. The records carry default-clock timestamps.
#pragma once
#include <cstdint>

#include "framework/driver_interface.h"

namespace pwr {
class PVBuffer;
}
class CollectionData;

class ContinuousRecords {
  public:
    ContinuousRecords() = default;
    ~ContinuousRecords();
    ContinuousRecords(const ContinuousRecords&) = delete;
    ContinuousRecords& operator=(const ContinuousRecords&) = delete;

    // Forgets every pending record; the next interval starts at the timestamp and time.
    void restart(uint64_t timestamp, uint64_t timeNs);
    // Appends one record: a header with payload_len payload bytes behind it, or a header
    // and its payload apart. 0, or -1 when its store cannot be made or written; the
    // failure is kept for the next hand-over.
    int append(const pv_driver_msg_wire* record);
    int append(const pv_driver_msg_wire& header, const uint8_t* payload);
    // The end of the interval whose records are pending.
    void markIntervalEnd(uint64_t timestamp, uint64_t timeNs);
    // Moves the pending records into the buffer and describes their interval; the next
    // interval starts where this one ended. False when a record could not be kept since
    // the last hand-over: the interval's records are then dropped.
    bool handOver(pwr::PVBuffer& buffer, CollectionData& data);
    // Drops the pending records, with their store file: nobody asks for them any more.
    void discard();

  private:
    // The buffer of the pending records, made at the first record of an interval.
    pwr::PVBuffer* pending();

    pwr::PVBuffer* m_pending = nullptr;
    bool m_failed = false;
    uint64_t m_startTimestamp = 0;
    uint64_t m_stopTimestamp = 0;
    uint64_t m_startTimeNs = 0;
    uint64_t m_stopTimeNs = 0;
};
