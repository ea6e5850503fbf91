/*
 * Handles the records that isFirst cannot settle with one compare: the set insertion gives the
 * answer.
 */
#include "controller/first_records.h"

bool FirstRecords::noteOther(uint16_t cpu, uint32_t ids) {
    if (cpu >= m_lastOfCpu.size()) {
        m_lastOfCpu.resize(std::size_t{cpu} + 1, kNone);
    }
    m_lastOfCpu[cpu] = ids;
    return m_met.insert(uint64_t{cpu} << 32 | ids).second;
}
