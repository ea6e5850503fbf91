// The processors' own view of the topology: for every active logical processor, its x2APIC
// id with the level structure of CPUID leaf 0x1F, its hybrid core type and native model id
// (leaf 0x1A) and its row of the hardware feedback table (leaf 6). CPUID answers for the
// processor that runs it, so one worker thread pinned to each processor reads one record.
// The records give a topology text in the six-number form of the topology tree (logged
// for diagnosis) and the feedback mapping text (CPU index, row).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "os/thread.h"
#include "runtime/pv_thread.h"

// What one logical processor reports about itself. Level types are those of leaf 0x1F:
// 0 invalid, 1 SMT, 2 core, 3 module, 4 tile, 5 die.
struct CpuidTopologyRecord {
    static constexpr int kLevelTypes = 6;
    static constexpr uint8_t kNoLevel = 255;

    uint32_t index = 0xFFFFFFFF;     // CPU index
    uint32_t x2apicId = 0xFFFFFFFF;  // leaf 0x1F sub-leaf 0 EDX
    uint8_t lastLevelType = kNoLevel;
    uint32_t nativeModelAndCoreType = 0xFFFFFFFF;  // leaf 0x1A EAX on hybrid platforms
    // Bits to shift the x2APIC id right to reach the next level; kNoLevel: not enumerated.
    uint8_t levelShift[kLevelTypes] = {kNoLevel, kNoLevel, kNoLevel, kNoLevel, kNoLevel, kNoLevel};
    uint32_t levelMask[kLevelTypes] = {};  // the x2APIC id bits of each level
    uint32_t packageMask = 0;              // the x2APIC id bits above the last level
    int32_t hfiIndex = -1;                 // hardware feedback row; -1 none
};

class CPUIDTopology : public pwr::PVThreadActor {
  public:
    CPUIDTopology() = default;
    ~CPUIDTopology() override = default;
    CPUIDTopology(const CPUIDTopology&) = delete;
    CPUIDTopology& operator=(const CPUIDTopology&) = delete;

    // Entry i of numbers is the processor group and number of CPU index i. 0 with both
    // texts built; -1 with both empty when the processors lack leaf 0x1F, a worker cannot
    // be run, or numbers does not cover every active processor.
    int getCpuidTopology(const std::vector<pwr::os::ProcessorNumber>& numbers, std::string& topologyText,
                         std::string& hgsText);

    // Runs on a worker pinned to the processor: fills records[command] and ends the worker.
    int action(int command, uint32_t payloadLength, const uint8_t* payload, int* result) override;

    // The texts of a set of records, in CPU-index order.
    static std::string topologyTextOf(const std::vector<CpuidTopologyRecord>& records);
    // Empty when any record has no feedback row.
    static std::string feedbackTextOf(const std::vector<CpuidTopologyRecord>& records);

  private:
    // Runs one pinned worker per processor and waits for all of them; false when one
    // cannot be run or joined.
    bool readAllProcessors_i(const std::vector<pwr::os::ProcessorNumber>& numbers, uint32_t count);

    std::vector<CpuidTopologyRecord> records;
    bool hybrid = false;
};
