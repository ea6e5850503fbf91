/*
 * Copies the topology flags, clock and trace bounds out of the system metadata at the start and
 * hands them to the shared WakeupAnalysis when the container ends, so initialize must run before
 * finalize, which would otherwise work from the zero defaults of the members.
 */
#include "plugins/core/os_traced/wakeup_event_accumulator.h"

#include "framework/system_metadata.h"
#include "framework/top_tree.h"
#include "plugins/core/os_traced/wakeup_analysis.h"
#include "runtime/logging.h"

int WakeupEventAccumulator::initialize(const pwr::Metric*, const pwr::SystemMetadata& metadata) {
    const pwr::TopTree& topology = metadata.getCPUTopology();
    m_levelPresent[pwr::TOP_NODE_PACKAGE] = topology.getNumPackages() != 0;
    m_levelPresent[pwr::TOP_NODE_MODULE] = topology.getNumModules() != 0;
    m_levelPresent[pwr::TOP_NODE_CORE] = topology.getNumCores() != 0;
    m_levelPresent[pwr::TOP_NODE_THREAD] = topology.getNumThreads() != 0;
    m_clockMHz = metadata.pvaClockFreqMHz;
    m_threadCount = static_cast<uint32_t>(topology.getNumThreads());
    m_startTsc = metadata.startTSC;
    m_stopTsc = metadata.stopTSC;
    return 0;
}

int WakeupEventAccumulator::finalize(const pwr::Metric* metric) {
    WakeupAnalysis& analysis = WakeupAnalysis::instance();
    for (uint8_t kind = 1; kind <= 6; ++kind) {
        // A table that cannot be written only gives a warning: the remaining kinds are still
        // tried, and finalize returns 0 even when all of them fail.
        if (analysis.writeStatisticsTable(kind, m_levelPresent, m_clockMHz) != 0) {
            PW_WARNING("WARNING: os cpu c-state metric plugin failed to create wakeup summary table!\n");
        }
    }
    if (analysis.writeUtilizationTables(metric, m_threadCount, m_startTsc, m_stopTsc, m_clockMHz) != 0) {
        PW_WARNING("WARNING: os cpu c-state metric plugin failed to create utilization summary table!\n");
    }
    return 0;
}
