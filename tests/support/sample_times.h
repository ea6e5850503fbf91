// When a run's samples were taken, from the event files it wrote, and when its simulated
// machine booted: the times the machine model's counters and steps are read at.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace pwr::test {

// The time a batch of samples of the collection driver was taken, from one line of an event
// file's dump (pvtrace-dump): the batch's first 8 bytes, the high, then the low 32 bits of the
// performance counter. False for any other record.
bool batchTime(const std::string& line, uint64_t& taken);

// When the collection driver took each batch of samples an event file (a run's hardware
// session) holds: the performance-counter times, each once, in order. The driver reads every
// register of a batch at that time. Empty when the file holds none.
std::vector<uint64_t> sampleBatchTimes(const std::string& eventFile);
// The same, and those of the batches taken at its polls only, not at the collection's begin or
// end: a message read at the polls only is first read at the first of them, and last at the last.
struct SampleBatches {
    std::vector<uint64_t> all;
    std::vector<uint64_t> polls;
};
SampleBatches sampleBatchesOf(const std::string& eventFile);

// The sleeps an event file of a run's OS session recorded: the performance-counter times the
// machine went to sleep and resumed, in order. A sleep the file holds no resume of ends at the
// largest time.
std::vector<std::pair<uint64_t, uint64_t>> recordedSleeps(const std::string& eventFile);

// The performance-counter time at which the simulated machine of a state directory booted
// (its boot file), from which the model's counters count and its steps step; 0 when the file
// cannot be read.
uint64_t machineBootTicks(const std::string& stateDirectory);

}  // namespace pwr::test
