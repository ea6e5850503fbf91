// Per-thread frequency and P-state residency: each interval between two P-state samples
// of a logical processor is split into active time at the frequency that its APERF and
// MPERF deltas give and idle time.
#include <algorithm>
#include <cmath>

#include "framework/driver_interface.h"
#include "framework/plugin_environment.h"
#include "framework/records_before_slice.h"
#include "framework/system_metadata.h"
#include "metrics/data_element.h"
#include "metrics/metric.h"
#include "plugins/core/cpu/cpu_node.h"
#include "runtime/counter_width.h"
#include "runtime/data_handle.h"
#include "runtime/logging.h"

namespace {

// APERF and MPERF: 64 bits, no wrap in a run.
const pwr::CounterWidth kPerfWidth;

// The part of a counter's advance over an interval of `interval` ticks that its `inRun` ticks
// in the run's time hold, rounded to a whole count; the whole advance for an interval wholly in
// the run.
uint64_t partInRun(uint64_t advance, uint64_t inRun, uint64_t interval) {
    if (inRun >= interval || interval == 0) {
        return advance;
    }
    const unsigned __int128 scaled = static_cast<unsigned __int128>(advance) * inRun;
    return static_cast<uint64_t>((scaled + interval / 2) / interval);
}

// A frequency that an integer can hold: counters that jumped give absurd ratios, and a
// frequency that is not a number is none.
double boundedMHz(double frequency) {
    constexpr double kHighest = 1.0e9;
    return std::isfinite(frequency) ? std::clamp(frequency, 0.0, kHighest) : 0.0;
}

}  // namespace

bool frequencyBinsAscend(const std::vector<int>& frequencies) {
    for (std::size_t i = 2; i + 1 < frequencies.size(); ++i) {
        if (frequencies[i] < frequencies[i - 1]) {
            return false;
        }
    }
    return true;
}

int frequencyBin(const std::vector<int>& frequencies, int f, bool ascending) {
    const int n = static_cast<int>(frequencies.size());
    if (n < 2) {
        return -1;
    }
    if (ascending) {
        // The entries 1 to n - 2 below f are a prefix of them.
        const auto first = frequencies.begin() + 1;
        return 1 + static_cast<int>(std::lower_bound(first, frequencies.begin() + (n - 1), f) - first);
    }
    int k = n - 1;
    while (k > 1 && f <= frequencies[static_cast<std::size_t>(k - 1)]) {
        --k;
    }
    return k;
}

CPUThreadNode::CPUThreadNode(const pwr::TNode* node, CPUNode* parent, const std::vector<CStateEntry>* cStates)
    : CPUNode(node, parent, cStates) {
    const CPUCPStateConfig& config = CPUCPStateConfig::instance();
    m_aperfIndex = config.aperfValueIndex;
    m_mperfIndex = config.mperfValueIndex;
    m_baseFrequencyMHz = config.baseFrequencyMHz;
    m_aperfScale = static_cast<uint32_t>(config.aperfScalingFactor);
    m_mperfScale = static_cast<uint32_t>(config.mperfScalingFactor);
}

int CPUThreadNode::processPStateMessage(const pv_driver_msg* message, bool) {
    const PayloadValues values(message);
    // The counter arrays hold three values: a position outside 0..2, or outside the payload,
    // cannot be read.
    if (m_aperfIndex < 0 || m_aperfIndex > 2 || m_mperfIndex < 0 || m_mperfIndex > 2 ||
        !values.has(m_aperfIndex) || !values.has(m_mperfIndex)) {
        if (!m_indexWarned) {
            m_indexWarned = true;
            PW_WARNING(
                "WARNING: %s: p-state samples with APERF at %d and MPERF at %d among %zu values cannot be "
                "read; "
                "ignoring them!\n",
                name(), m_aperfIndex, m_mperfIndex, values.count());
        }
        return 0;
    }
    const uint64_t aperf = values[m_aperfIndex];
    const uint64_t mperf = values[m_mperfIndex];
    const uint64_t t = message->tsc;
    // A counter that reads all ones was not read (no free-running counter reaches it).
    if (aperf == ~uint64_t{0} || mperf == ~uint64_t{0}) {
        pwr::UnreadWords& said = CPUCPStateConfig::instance().unreadPerfCounters;
        const uint64_t which = aperf == ~uint64_t{0} ? 0 : 1;
        if (!said.said(which)) {
            said.say(which, which == 0 ? "APERF counter" : "MPERF counter", "its samples that read so are left out");
        }
        m_perfUnread = true;
        // The time up to it is not measured: the container takes the next sample read as only
        // a new baseline.
        setEntity_i();
        pwr::Metric* metric = CPUCPStateConfig::instance().pStateMetric;
        if (metric != nullptr && m_entity != nullptr) {
            metric->setNotMeasured(t, m_entity);
        }
        return 0;
    }
    m_perfUnread = false;
    if (m_prevSampleTSC == 0) {
        // The first reading is the counters' baseline.
    } else if (const bool aperfBack = kPerfWidth.isReset(aperf, m_lastPerfValues[m_aperfIndex], 0);
               aperfBack || kPerfWidth.isReset(mperf, m_lastPerfValues[m_mperfIndex], 0)) {
        // APERF and MPERF are 64 bits wide and do not wrap: a reading below the last one was
        // reset. The interval up to it is not measured and it is the counters' new baseline;
        // the run's average keeps what they counted before it.
        resetPerfCounters_i(t, aperfBack, aperf, mperf);
    } else if (t > m_prevSampleTSC) {
        const CPUCPStateConfig& config = CPUCPStateConfig::instance();
        const uint64_t dA = (aperf - m_lastPerfValues[m_aperfIndex]) * m_aperfScale;
        const uint64_t dM = (mperf - m_lastPerfValues[m_mperfIndex]) * m_mperfScale;
        const uint64_t delta = t - m_prevSampleTSC;
        const int n = static_cast<int>(config.availableFrequencies.size());
        const bool slept = g_pluginEnvironment != nullptr && g_pluginEnvironment->getTicksAsleep(m_prevSampleTSC, t) != 0;
        if (config.averageFrequencyEnabled && !slept) {
            // The average takes the part of the interval that lies in the run's time, of the
            // counters' deltas without their scaling factors; an interval that holds a sleep is
            // time not measured, as in the residencies.
            const pwr::RunWindow window =
                config.systemMetadata != nullptr ? pwr::RunWindow(*config.systemMetadata) : pwr::RunWindow();
            const uint64_t inRun = window.clip(m_prevSampleTSC, t);
            m_perfCountedInRun[0] += partInRun(aperf - m_lastPerfValues[m_aperfIndex], inRun, delta);
            m_perfCountedInRun[1] += partInRun(mperf - m_lastPerfValues[m_mperfIndex], inRun, delta);
        }
        uint64_t active = tscDeltaToTicks(dM);
        if (active > delta) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag,
                       "WARNING: Active time = %llu is GREATER than tsc delta = %llu",
                       static_cast<unsigned long long>(active), static_cast<unsigned long long>(delta));
            active = delta;
        }
        double ratio = 0.0;
        double frequency = 0.0;
        if (dM == 0) {
            // No MPERF progress: the processor did not run; the interval is idle time.
            m_lastIntervalIdle = true;
            m_pStateIndex = -1;
            active = 0;
        } else {
            m_lastIntervalIdle = false;
            ratio = static_cast<double>(dA) / static_cast<double>(dM);
            frequency = static_cast<double>(m_baseFrequencyMHz) * ratio;
            const int f = static_cast<int>(static_cast<float>(boundedMHz(frequency)));
            m_pStateIndex = n - frequencyBin(config.availableFrequencies, f, config.frequenciesAscend) - 1;
        }
        CPUCP_SAMPLE_LOG(
            PW_LOG_LEVEL_INFO,
            "INFO: TSC = %llu, ratio = %.2f, TSC freq = %.2f MHz, frequency = %.2f MHz, tscDelta = %llu, "
            "activeTime = %llu, inactiveTime = %llu",
            static_cast<unsigned long long>(t), ratio, static_cast<double>(m_baseFrequencyMHz), frequency,
            static_cast<unsigned long long>(delta), static_cast<unsigned long long>(active),
            static_cast<unsigned long long>(delta - active));
        if (!publishPState(t, m_pStateIndex, active, delta - active)) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag,
                       "WARNING: Thread %d could NOT publish frequency at TSC %llu",
                       m_node != nullptr ? m_node->getID() : -1, static_cast<unsigned long long>(t));
        }
    }
    m_lastPerfValues[m_aperfIndex] = aperf;
    m_lastPerfValues[m_mperfIndex] = mperf;
    m_prevSampleTSC = t;
    return 0;
}

void CPUThreadNode::resetPerfCounters_i(uint64_t timestamp, bool aperfBack, uint64_t aperf, uint64_t mperf) {
    CPUCPStateConfig& config = CPUCPStateConfig::instance();
    const int counter = aperfBack ? m_aperfIndex : m_mperfIndex;
    const double ticksPerMs = config.systemMetadata != nullptr
                                  ? static_cast<double>(config.systemMetadata->pvaClockFreqMHz) * 1000.0
                                  : 0.0;
    config.perfResets.sayReset(
        aperfBack ? 0 : 1, [aperfBack] { return std::string(aperfBack ? "APERF counter" : "MPERF counter"); },
        m_lastPerfValues[counter], aperfBack ? aperf : mperf, timestamp - m_prevSampleTSC, ticksPerMs);
    setEntity_i();
    pwr::Metric* metric = config.pStateMetric;
    const int n = static_cast<int>(config.availableFrequencies.size());
    const pwr::DataDescriptor* idle =
        static_cast<std::size_t>(n) < config.pStateDescriptorByKey.size() ? config.pStateDescriptorByKey[n] : nullptr;
    if (idle == nullptr) {
        const auto found = config.pStateDescriptors.find(n);
        idle = found != config.pStateDescriptors.end() ? found->second : nullptr;
    }
    if (metric != nullptr && m_entity != nullptr && idle != nullptr) {
        m_element->setDescriptor(idle);
        metric->setBaseline(timestamp, *m_element);
    }
}

bool CPUThreadNode::publishPState(uint64_t timestamp, int bin, uint64_t active, uint64_t inactive) {
    CPUCPStateConfig& config = CPUCPStateConfig::instance();
    pwr::Metric* metric = config.pStateMetric;
    const uint64_t duration = active + inactive;
    const int n = static_cast<int>(config.availableFrequencies.size());
    setEntity_i();
    if (metric == nullptr || m_entity == nullptr) {
        return false;
    }
    const auto lookup = [&config](int key) -> const pwr::DataDescriptor* {
        if (key >= 0 && static_cast<std::size_t>(key) < config.pStateDescriptorByKey.size()) {
            return config.pStateDescriptorByKey[static_cast<std::size_t>(key)];
        }
        const auto found = config.pStateDescriptors.find(key);
        return found != config.pStateDescriptors.end() ? found->second : nullptr;
    };
    const pwr::DataDescriptor* idle = lookup(n);
    // An interval that holds a sleep is only a new baseline: the container gives its time to
    // "Unknown".
    if (g_pluginEnvironment != nullptr && g_pluginEnvironment->checkResetOccurred()) {
        addUnknownNote_i(metric);
    }
    // An interval without MPERF progress has no frequency: all of it is idle.
    const pwr::DataDescriptor* state = bin < 0 ? idle : lookup(n - bin - 1);
    if (state == nullptr || idle == nullptr) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag,
                   "WARNING: cpu p-state metric plugin didn't have valid data descriptor(s)!");
        return false;
    }
    if (state != idle && publishPolled_i(metric, timestamp, state, active, duration) != 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag,
                   "WARNING: cpu p-state metric couldn't set active P-state value at TSC %llu",
                   static_cast<unsigned long long>(timestamp));
    }
    if (publishPolled_i(metric, timestamp, idle, state != idle ? inactive : duration, duration) != 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag,
                   "WARNING: cpu p-state metric couldn't set inactive P-state value at TSC %llu",
                   static_cast<unsigned long long>(timestamp));
    }
    CPUCP_SAMPLE_LOG(PW_LOG_LEVEL_INFO, "INFO: ID = %d, TSC = %llu, duration = %llu",
                     m_node != nullptr ? m_node->getID() : -1, static_cast<unsigned long long>(timestamp),
                     static_cast<unsigned long long>(duration));
    return true;
}

void CPUThreadNode::publishFrequency(const uint64_t*, const uint64_t* lastTSC) {
    const uint64_t last = *lastTSC;
    if (m_prevSampleTSC == 0 || m_prevSampleTSC > last) {
        return;
    }
    // The time since counters last read is unknown when they read all ones since.
    if (last > m_prevSampleTSC && !m_perfUnread) {
        const uint64_t tail = last - m_prevSampleTSC;
        const bool published = m_lastIntervalIdle ? publishPState(last, -1, 0, tail)
                                                  : publishPState(last, m_pStateIndex, tail, 0);
        if (!published) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag,
                       "WARNING: Thread %d could NOT publish frequency at TSC %llu",
                       m_node != nullptr ? m_node->getID() : -1, static_cast<unsigned long long>(last));
        }
    }
    CPUCPStateConfig& config = CPUCPStateConfig::instance();
    if (!config.averageFrequencyEnabled || m_node == nullptr) {
        return;
    }
    const uint64_t dA = m_perfCountedInRun[0];
    const uint64_t dM = m_perfCountedInRun[1];
    if (dM == 0) {
        // No active time in the run's time: the average stays unknown ("N/A").
        return;
    }
    const double ratio = static_cast<double>(dA) / static_cast<double>(dM);
    const auto frequency = static_cast<uint32_t>(boundedMHz(static_cast<double>(m_baseFrequencyMHz) * ratio));
    config.averageFrequencies[m_node->getID()] = frequency;
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kCpuCPStateLogTag,
               "INFO: Thread %d has delta APERF = %llu, delta MPERF = %llu, ratio = %.2f, freq = %u",
               m_node->getID(), static_cast<unsigned long long>(dA), static_cast<unsigned long long>(dM),
               ratio, frequency);
}
