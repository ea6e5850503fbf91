// Clock sources: the clocks that stamp samples, the default clock of the process, and
// the conversion of a clock's timestamps into the default clock's domain through a sync
// record (readings of both clocks taken together).
#pragma once
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace pwr {

struct SystemMetadata;

class PVClockSource {
  public:
    PVClockSource(std::string clockUuid, std::string clockName, std::string clockDescription)
        : uuid(std::move(clockUuid)), name(std::move(clockName)), description(std::move(clockDescription)) {}
    virtual ~PVClockSource() = default;
    virtual float getFrequencyMHz() const = 0;
    virtual uint64_t getTimestamp() const = 0;

    std::string uuid;  // 36 characters, lower-case 8-4-4-4-12 form
    std::string name;
    std::string description;
};

// The performance counter.
class PVQPCClock : public PVClockSource {
  public:
    PVQPCClock();
    float getFrequencyMHz() const override;
    uint64_t getTimestamp() const override;
};

// Wall-clock time in nanoseconds since 1970-01-01 00:00 UTC.
class PVNanoClock : public PVClockSource {
  public:
    PVNanoClock();
    float getFrequencyMHz() const override { return 1000.0f; }
    uint64_t getTimestamp() const override;
};

// The processor's time-stamp counter. The clock cannot measure its frequency: the front
// end writes it into frequencyMHz.
class PVTSCClock : public PVClockSource {
  public:
    PVTSCClock();
    float getFrequencyMHz() const override { return frequencyMHz; }
    uint64_t getTimestamp() const override;

    float frequencyMHz = 0.0f;
};

// Readings of a clock and of the default clock taken together.
struct PVClockSync {
    std::string clockUUID;
    std::string clockName;
    float clockFreqMHz = 0.0f;
    uint64_t clockValue = 0;
    std::string defaultClockUUID;
    std::string defaultClockName;
    float defaultClockFreqMHz = 0.0f;
    uint64_t defaultClockValue = 0;
};

// Appends new QPC, NANO and TSC clocks, in that order; the caller owns them.
void getPVSystemClockSources(const SystemMetadata& metadata, std::vector<PVClockSource*>& clocks);
// Deletes every clock of the list and leaves null entries in its place.
void freePVSystemClockSources(std::vector<PVClockSource*>& clocks);

// The default clock's reading; 0 (with a warning) when no default clock is set.
uint64_t getPVATimestamp();
// The default clock's UUID; empty when no default clock is set.
const std::string& getPVAClockUUID();

// The first record of the queue whose clock UUID is `uuid`, copied into `out`.
bool wasClockSynchronized(const std::string& uuid, const std::deque<PVClockSync>& syncs, PVClockSync& out);

// Maps a timestamp of the record's clock into the default clock's domain: the ticks
// elapsed since the record's clock value (negative when the timestamp lies before it),
// scaled by the ratio of the frequencies, added to the default clock value. Results
// below 0 or beyond the 64-bit range are held at 0 and at the largest value. A record
// whose frequencies are not positive cannot scale anything: the result is then the
// default clock value of the record, and a warning is logged.
uint64_t convertTimestamp(const PVClockSync& sync, uint64_t timestamp);

}  // namespace pwr
