// The record of a run's system state events (its sleeps and resumes) kept with its result.
// A collection learns them from the operating system's power events, which only its event
// logs carry; a result written from the records that a post-processing read (a ".pv2" copy)
// keeps them as a collector metadata record of their own, so that every later processing of
// that result leaves the same time not measured. A result without the record (one stored
// before it was kept, or one whose run never slept) gives no events.
#pragma once
#include <cstdint>
#include <map>
#include <vector>

namespace pwr {

class Metadata;

// The name of the record (a CollectorMetadata): one value per event, keyed by its timestamp
// in default-clock ticks, its value the state entered (1 working, 4 sleep, 5 hibernation),
// both in decimal.
inline constexpr const char* kSystemStatesRecordName = "SYSTEM-STATES";

class SystemStateRecord {
  public:
    // Puts records of the events in place of any the list holds (none for no events; one
    // for each 65,535 events, the most a stored list holds); the list owns what it holds.
    static void store(const std::map<uint64_t, uint32_t>& events, std::vector<Metadata*>& metadata);
    // The events of the list's records, added to events; an entry that is not two decimal
    // numbers is skipped. The number of entries skipped.
    static std::size_t read(const std::vector<Metadata*>& metadata, std::map<uint64_t, uint32_t>& events);
};

}  // namespace pwr
