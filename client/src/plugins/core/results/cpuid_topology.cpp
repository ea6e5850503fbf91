/*
 * Reads each active processor's place in the topology through CPUID and renders the results as two
 * texts. getCpuidTopology checks that the needed leaf exists, sizes the record list and starts one
 * pinned worker per processor. Each worker runs action, which fills the list entry of its own
 * index. Once the workers are joined, idsOf turns the raw shifts and masks into level ids for the
 * log and the topology text. The record list and the hybrid flag are shared with the workers, so
 * both must be set before the first one starts.
 */
#include "plugins/core/results/cpuid_topology.h"

#include <memory>

#include "os/cpuid.h"
#include "os/system.h"
#include "plugins/core/core_log_tags.h"
#include "runtime/logging.h"

namespace {

constexpr uint32_t kTopologyLeaf = 0x1F;
constexpr uint32_t kHybridLeaf = 0x1A;
constexpr uint32_t kPowerLeaf = 6;
constexpr uint32_t kFeatureLeaf = 7;
constexpr uint32_t kHybridBit = 1u << 15;    // leaf 7 EDX
constexpr uint32_t kFeedbackBit = 1u << 19;  // leaf 6 EAX
// Leaf 0x1F ends with a level of type 0; a processor that never says so is not believed
// beyond this many sub-leaves.
constexpr uint32_t kMaxSubleaves = 64;

// The values are those the CPUID leaf reports, and they index the shift and mask arrays of a
// record directly.
enum LevelType : int { kSmt = 1, kCore = 2, kModule = 3, kTile = 4, kDie = 5 };

// The ids of a record's levels (index = level type; -1 above its last level) and its package.
struct LevelIds {
    int64_t id[CpuidTopologyRecord::kLevelTypes] = {-1, -1, -1, -1, -1, -1};
    int64_t package = 0;
};

// Cuts the x2APIC id into level ids. With an SMT shift of 1 and a core shift of 4, id 27 (binary
// 11011) has core bits 1010, which shifted right by 1 give core 5, and 27 >> 4 gives package 1.
// The SMT entry holds the CPU index, not id bits. A record without levels keeps -1 for the others
// and package 0.
LevelIds idsOf(const CpuidTopologyRecord& record) {
    LevelIds ids;
    ids.id[kSmt] = record.index;
    if (record.lastLevelType == CpuidTopologyRecord::kNoLevel) {
        return ids;
    }
    // A level skipped below the last one has an empty mask and so gets id 0; levels above the last
    // stay -1.
    for (int type = kCore; type <= record.lastLevelType; ++type) {
        uint8_t shift = 0;  // of the highest enumerated level below this one
        // The level just below may not be enumerated, so the search goes down to the nearest one
        // that is. If there is none, the shift stays 0.
        for (int below = type - 1; below >= kSmt; --below) {
            if (record.levelShift[below] != CpuidTopologyRecord::kNoLevel) {
                shift = record.levelShift[below];
                break;
            }
        }
        ids.id[type] = (record.x2apicId & record.levelMask[type]) >> shift;
    }
    ids.package = record.x2apicId >> record.levelShift[record.lastLevelType];
    return ids;
}

}  // namespace

// Writes six numbers per processor: index, package, core, native model and core type, die, module.
// CPU 3 in package 1, core 5, on a non-hybrid platform with only SMT and core levels gives "3 1 5
// -1 0 -1 ".
std::string CPUIDTopology::topologyTextOf(const std::vector<CpuidTopologyRecord>& records) {
    std::string text;
    for (const CpuidTopologyRecord& record : records) {
        const LevelIds ids = idsOf(record);
        // A missing die is written as 0, while a missing module stays -1.
        const int64_t die = ids.id[kDie] == -1 ? 0 : ids.id[kDie];
        // The casts through int32_t make an unset 0xFFFFFFFF print as -1 instead of 4294967295.
        for (const int64_t number :
             {static_cast<int64_t>(static_cast<int32_t>(record.index)), ids.package, ids.id[kCore],
              static_cast<int64_t>(static_cast<int32_t>(record.nativeModelAndCoreType)), die,
              ids.id[kModule]}) {
            text += std::to_string(number) + " ";
        }
    }
    return text;
}

std::string CPUIDTopology::feedbackTextOf(const std::vector<CpuidTopologyRecord>& records) {
    std::string text;
    for (const CpuidTopologyRecord& record : records) {
        if (record.hfiIndex < 0) {
            // One processor without a row discards the pairs already built, so the mapping is
            // either complete or empty.
            return "";
        }
        text += std::to_string(record.index) + " " + std::to_string(record.hfiIndex) + " ";
    }
    return text;
}

int CPUIDTopology::getCpuidTopology(const std::vector<pwr::os::ProcessorNumber>& numbers,
                                    std::string& topologyText, std::string& hgsText) {
    // Cleared first, so that the failure returns below leave both texts empty.
    topologyText.clear();
    hgsText.clear();
    const uint32_t maxLeaf = pwr::os::cpuid(0, 0).eax;
    PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kCpuidTopologyLogTag, "DEBUG: Max CPUID leaf supported: 0x%x.\n", maxLeaf);
    const uint32_t count = pwr::os::activeProcessorCount();
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kCpuidTopologyLogTag, "INFO: This system has %d processors active.\n",
               static_cast<int>(count));
    if (maxLeaf < kTopologyLeaf) {
        return -1;
    }
    // Must be settled before the workers start, because action reads the flag to decide whether to
    // query the hybrid leaf.
    if ((pwr::os::cpuid(kFeatureLeaf, 0).edx & kHybridBit) != 0) {
        hybrid = true;
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kCpuidTopologyLogTag, "DEBUG: platform is hybrid!\n");
    }
    // The worker loop takes numbers[i] for every index below count, so a shorter list would be
    // read past its end.
    if (numbers.size() < count) {
        PW_LOG_TAG(PW_LOG_LEVEL_ERROR, kCpuidTopologyLogTag,
                   "ERROR: %u processors are active but only %zu processor numbers are known\n", count,
                   numbers.size());
        return -1;
    }
    // Sized once before any worker runs. The workers then write to different elements and the
    // vector does not move, so no lock is needed.
    records.assign(count, CpuidTopologyRecord());
    if (!readAllProcessors_i(numbers, count)) {
        return -1;
    }

    for (const CpuidTopologyRecord& record : records) {
        // Checked here so that the ids are not worked out when nothing would be logged.
        if (!pwr::isLogEnabled(PW_LOG_LEVEL_INFO, kCpuidTopologyLogTag)) {
            break;
        }
        const LevelIds ids = idsOf(record);
        const int index = static_cast<int>(record.index);
        pwr::logFormatted(PW_LOG_LEVEL_INFO, "INFO: Logical Proc id: %d -> %d HFI Index\n", index,
                          record.hfiIndex);
        pwr::logFormatted(PW_LOG_LEVEL_INFO, "INFO: logical proc id: %d\n", index);
        pwr::logFormatted(PW_LOG_LEVEL_INFO, "INFO:   x2APIC ID: %d\n", static_cast<int>(record.x2apicId));
        pwr::logFormatted(PW_LOG_LEVEL_INFO, "INFO:   core id:  %d\n", static_cast<int>(ids.id[kCore]));
        pwr::logFormatted(PW_LOG_LEVEL_INFO, "INFO:   module id:  %d\n", static_cast<int>(ids.id[kModule]));
        pwr::logFormatted(PW_LOG_LEVEL_INFO, "INFO:   tile id:  %d\n", static_cast<int>(ids.id[kTile]));
        pwr::logFormatted(PW_LOG_LEVEL_INFO, "INFO:   die id:  %d\n", static_cast<int>(ids.id[kDie]));
        pwr::logFormatted(PW_LOG_LEVEL_INFO, "INFO:   package id: %d\n", static_cast<int>(ids.package));
        pwr::logFormatted(PW_LOG_LEVEL_INFO, "INFO:   Native Model ID & Core Type: 0x%x\n",
                          record.nativeModelAndCoreType);
        pwr::logFormatted(PW_LOG_LEVEL_INFO, "INFO:   Last valid topology level: %d\n",
                          static_cast<int>(record.lastLevelType));
    }
    topologyText = topologyTextOf(records);
    hgsText = feedbackTextOf(records);
    return 0;
}

bool CPUIDTopology::readAllProcessors_i(const std::vector<pwr::os::ProcessorNumber>& numbers,
                                        uint32_t count) {
    std::vector<std::unique_ptr<pwr::PVThread>> workers;
    bool failed = false;
    // The first failure stops further workers from being started; those already running are still
    // waited for below.
    for (uint32_t i = 0; i < count && !failed; ++i) {
        auto worker = std::make_unique<pwr::PVThread>(*this, &numbers[i], nullptr);
        const bool started = worker->init() == 0 && worker->start() == 0;
        // The command is the CPU index, which action uses as its slot in the record list.
        if (!started || worker->signal(static_cast<int>(i), false, false) != 0) {
            PW_LOG_TAG(PW_LOG_LEVEL_ERROR, kCpuidTopologyLogTag,
                       "ERROR: couldn't spawn a 'cpuid' helper thread!\n");
            // A worker that runs without its command would wait for one forever.
            if (worker->isRunning()) {
                worker->kill();
            }
            failed = true;
        }
        // Kept even after a failure, so that the join loop covers this worker too.
        workers.push_back(std::move(worker));
    }
    for (auto& worker : workers) {
        // The join comes first in the condition so that it runs for every worker, even after a
        // failure. The workers use this object and the caller's numbers, and must be done before
        // the return. Only the first failure is logged.
        if (worker->join() != 0 && !failed) {
            PW_LOG_TAG(PW_LOG_LEVEL_ERROR, kCpuidTopologyLogTag,
                       "ERROR: join error on the 'cpuid' helper thread\n");
            failed = true;
        }
    }
    return !failed;
}

// Builds the record locally and stores it at the end. The CPUID answers describe the processor
// this thread runs on, so the result is right only on a worker pinned to the processor of that
// index.
int CPUIDTopology::action(int command, uint32_t, const uint8_t*, int* result) {
    CpuidTopologyRecord record;
    record.index = static_cast<uint32_t>(command);
    record.x2apicId = pwr::os::cpuid(kTopologyLeaf, 0).edx;
    if (hybrid) {
        record.nativeModelAndCoreType = pwr::os::cpuid(kHybridLeaf, 0).eax;
    }
    const pwr::os::CpuidResult power = pwr::os::cpuid(kPowerLeaf, 0);
    // The row is the upper half of EDX: 0x00030001 gives row 3. Without the feature bit it is -1,
    // which later empties the feedback text.
    record.hfiIndex = (power.eax & kFeedbackBit) != 0 ? static_cast<int32_t>(power.edx >> 16) : -1;
    uint8_t previousShift = 0;
    for (uint32_t subleaf = 0; subleaf < kMaxSubleaves; ++subleaf) {
        const pwr::os::CpuidResult level = pwr::os::cpuid(kTopologyLeaf, subleaf);
        const uint32_t type = (level.ecx >> 8) & 0xFF;
        // Type 0 ends the list. A type of 6 or more also ends it, since the record's arrays have
        // no entry for it.
        if (type == 0 || type >= CpuidTopologyRecord::kLevelTypes) {
            break;
        }
        // Five bits keep the shift at 31 or less, so the 32-bit shifts below stay defined.
        const auto shift = static_cast<uint8_t>(level.eax & 0x1F);
        record.lastLevelType = static_cast<uint8_t>(type);
        record.levelShift[type] = shift;
        // Leaves the id bits between the previous level's shift and this one's. From 1 to 4,
        // 0xFFFFFFFE ^ 0xFFFFFFF0 gives 0xE, which is bits 1 to 3.
        record.levelMask[type] = (0xFFFFFFFFu << previousShift) ^ (0xFFFFFFFFu << shift);
        record.packageMask = 0xFFFFFFFFu << shift;
        previousShift = shift;
    }
    // An index outside the list is dropped without an error; the worker still ends normally.
    if (command >= 0 && static_cast<std::size_t>(command) < records.size()) {
        records[static_cast<std::size_t>(command)] = record;
    }
    *result = 0;
    return 1;
}
