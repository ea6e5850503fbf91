// The first record of each message of each processor among the records a pass meets.
#pragma once
#include <cstdint>
#include <unordered_set>
#include <vector>

// Records of one processor come in runs of one message: the message each processor met last
// is kept beside it, so that the rest of a run takes one compare; the other records look up
// the set of every (processor, message) met. Nothing is allocated for a record of a
// processor and message met before.
class FirstRecords {
  public:
    // Whether no record of `cpu` with these ids (the plug-in, metric and message ids in their
    // 24 bits) was met before; notes it as met.
    bool isFirst(uint16_t cpu, uint32_t ids) {
        if (cpu < m_lastOfCpu.size() && m_lastOfCpu[cpu] == ids) [[likely]] {
            return false;
        }
        return noteOther(cpu, ids);
    }
    // Forgets every record met.
    void clear() {
        m_lastOfCpu.clear();
        m_met.clear();
    }

  private:
    bool noteOther(uint16_t cpu, uint32_t ids);

    // Ids no message has (they have 24 bits).
    static constexpr uint32_t kNone = ~uint32_t{0};
    // Per processor, the ids of its message met last (kNone: none met).
    std::vector<uint32_t> m_lastOfCpu;
    // Every processor and ids met, as (processor << 32) | ids.
    std::unordered_set<uint64_t> m_met;
};
