// Core nodes in traced mode: C-state samples read at trace points are laid out as the idle
// periods of the core, and the end of each idle period is attributed to the wakeup event
// that arrived meanwhile, or counted as an abort when the sample shows no idle time.
// Core nodes also receive the wakeup, process fork and exit events and the name payloads.
#include <cstring>
#include <limits>
#include <string>

#include "framework/driver_interface.h"
#include "metrics/data_element.h"
#include "metrics/metric.h"
#include "plugins/core/cpu/cpu_node.h"
#include "runtime/data.h"
#include "runtime/data_handle.h"
#include "runtime/descriptions.h"
#include "runtime/entity_handle.h"
#include "runtime/logging.h"
#include "runtime/process_manager.h"

namespace {

// Indices into the wakeup message ids.
constexpr std::size_t kIrqMsg = 0;
constexpr std::size_t kHrTimerMsg = 1;
constexpr std::size_t kTimerMsg = 2;
constexpr std::size_t kSchedMsg = 3;
constexpr std::size_t kIpiMsg = 4;
constexpr std::size_t kWorkQueueMsg = 5;
// Fork and exit share the id table with the wakeups, but processMessage takes them out before
// recordWakeupEvent, so they do not become the cause of a wakeup.
constexpr std::size_t kForkMsg = 8;
constexpr std::size_t kExitMsg = 9;

// These values index wakeupCategoryNames and form part of the cache key of a descriptor, so they
// cannot be renumbered alone.
constexpr int kWakeupIrq = 0;
constexpr int kWakeupTimer = 2;
constexpr int kWakeupScheduler = 3;
constexpr int kWakeupIpi = 4;
constexpr int kWakeupWorkQueue = 5;
constexpr int kWakeupAbort = 6;
// Also stands for "no event held": recordWakeupEvent stores a new event only while the type is
// this one, and attributeWakeup puts it back after publishing.
constexpr int kWakeupUnknown = 7;

// The int32 value at index i of the payload; -1 when the payload does not hold it.
int32_t payloadInt(const pv_driver_msg* message, std::size_t i) {
    int32_t value = -1;
    // For i = 1 the payload must hold 8 bytes. The value is copied out with memcpy because the
    // payload bytes need not be aligned for an int32.
    if (message->payload != nullptr && (i + 1) * sizeof(int32_t) <= message->payload_len) {
        std::memcpy(&value, message->payload + i * sizeof(int32_t), sizeof(value));
    }
    return value;
}

bool isMessage(const std::vector<int>& ids, std::size_t index, const pv_driver_msg* message) {
    return index < ids.size() && ids[index] == static_cast<int>(message->msg_id);
}

pwr::Metric* levelMetric(const std::vector<pwr::Metric*>& metrics, int level) {
    return level >= 0 && static_cast<std::size_t>(level) < metrics.size() ? metrics[level] : nullptr;
}

const char* wakeupName(int type) {
    return type >= 0 && type < 9 ? wakeupCategoryNames[type] : "";
}

// The names of causes without one of their own.
const std::string kUnknownIrq = "unknown";
const std::string kNoName;

}  // namespace

// Metric id 0 carries name payloads as well as C-state samples, so the name ids are tested first;
// a listing would otherwise be read as counters. A message with another metric id is taken as a
// fork, an exit or a wakeup.
int CPUCoreNode::processMessage(const pv_driver_msg* message, bool afterReset) {
    if (message->metric_id == 0) {
        if (isMessage(m_nameMsgIds, 0, message)) {
            CPUCP_SAMPLE_LOG(PW_LOG_LEVEL_DEBUG,
                             "DEBUG: PROC/IRQ NAME: TSC = %llu, Msg id = %d, proc id = %d, irq id = %d",
                             static_cast<unsigned long long>(message->tsc), message->msg_id, m_nameMsgIds[0],
                             m_nameMsgIds.size() > 1 ? m_nameMsgIds[1] : -1);
            return processProcessNames(message);
        }
        if (isMessage(m_nameMsgIds, 1, message)) {
            return processIrqNames(message);
        }
        if (CPUCPStateConfig::instance().traced) {
            return processTracedCStateSample(message, afterReset);
        }
        return processCStateSample(message, afterReset);
    }
    if (isMessage(m_wakeupMsgIds, kForkMsg, message)) {
        return processForkEvent(message);
    }
    if (isMessage(m_wakeupMsgIds, kExitMsg, message)) {
        return processExitEvent(message);
    }
    return recordWakeupEvent(message, afterReset);
}

int CPUCoreNode::processForkEvent(const pv_driver_msg* message) {
    const int pid = payloadInt(message, 0);
    const int tid = payloadInt(message, 1);
    if (message->payload == nullptr || message->payload_len < 2 * sizeof(int32_t)) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag,
                   "WARNING: process fork event at tsc = %llu is too short (%u bytes)",
                   static_cast<unsigned long long>(message->tsc),
                   static_cast<unsigned>(message->payload_len));
        return -1;
    }
    // The name runs from byte 8 to its terminating zero or the end of the payload.
    const char* text = reinterpret_cast<const char*>(message->payload) + 2 * sizeof(int32_t);
    // The length test above keeps this unsigned difference from wrapping. A payload of 24 bytes
    // leaves 16 for the name; one of exactly 8 leaves none and gives an empty name.
    const std::size_t room = message->payload_len - 2 * sizeof(int32_t);
    const std::string name(text, strnlen(text, room));
    CPUCP_SAMPLE_LOG(PW_LOG_LEVEL_DEBUG, "DEBUG: PROCESS FORK: tsc = %llu, pid = %d, tid = %d, name = %s",
                     static_cast<unsigned long long>(message->tsc), pid, tid, name.c_str());
    return createProcessAndThread(message->tsc, pid, tid, name) != 0 ? -1 : 0;
}

int CPUCoreNode::processExitEvent(const pv_driver_msg* message) {
    const int pid = payloadInt(message, 0);
    const int tid = payloadInt(message, 1);
    CPUCP_SAMPLE_LOG(PW_LOG_LEVEL_DEBUG, "DEBUG: PROCESS EXIT: tsc = %llu, pid = %d, tid = %d",
                     static_cast<unsigned long long>(message->tsc), pid, tid);
    return pwr::ProcessManager::addThreadEndTime(tid, message->tsc) != 0 ? -1 : 0;
}

// Holds the first event since the last attribution: the earliest one is taken as what ended the
// idle period, and later ones are only logged until attributeWakeup clears it. After a reset the
// held event is dropped, and the arriving one is not stored either.
int CPUCoreNode::recordWakeupEvent(const pv_driver_msg* message, bool afterReset) {
    if (afterReset) {
        m_lastWakeup = WakeupInfo{kWakeupUnknown, -1, m_lastWakeup.secondValue};
    } else if (m_lastWakeup.type != kWakeupUnknown) {
        CPUCP_SAMPLE_LOG(
            PW_LOG_LEVEL_DEBUG,
            "DEBUG: Multiple wakeups seen for %s?! Last wakeup type = %s, Current wakeup msg ID = %d", name(),
            wakeupName(m_lastWakeup.type), message->msg_id);
        return 0;
    } else if (isMessage(m_wakeupMsgIds, kIrqMsg, message)) {
        m_lastWakeup.type = kWakeupIrq;
        m_lastWakeup.value = payloadInt(message, 0);
    } else if (isMessage(m_wakeupMsgIds, kHrTimerMsg, message) ||
               isMessage(m_wakeupMsgIds, kTimerMsg, message)) {
        // The payload holds the pid first and the tid second, but the tid goes into value and the
        // pid into secondValue; attributeWakeup looks them up that way round.
        m_lastWakeup.type = kWakeupTimer;
        m_lastWakeup.value = payloadInt(message, 1);
        m_lastWakeup.secondValue = payloadInt(message, 0);
    } else if (isMessage(m_wakeupMsgIds, kSchedMsg, message)) {
        // value is the core that did the waking, from which attributeWakeup finds the source;
        // secondValue is the CPU that is woken.
        m_lastWakeup.type = kWakeupScheduler;
        m_lastWakeup.value = payloadInt(message, 0);
        m_lastWakeup.secondValue = payloadInt(message, 1);
    } else if (isMessage(m_wakeupMsgIds, kIpiMsg, message)) {
        m_lastWakeup.type = kWakeupIpi;
        m_lastWakeup.value = -1;
    } else if (isMessage(m_wakeupMsgIds, kWorkQueueMsg, message)) {
        m_lastWakeup.type = kWakeupWorkQueue;
        m_lastWakeup.value = -1;
    } else {
        m_lastWakeup.type = kWakeupUnknown;
        m_lastWakeup.value = -1;
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag,
                   "WARNING: Unknown wakeup type %d at tsc = %llu on Core %d", message->msg_id,
                   static_cast<unsigned long long>(message->tsc), m_node != nullptr ? m_node->getID() : -1);
    }
    CPUCP_SAMPLE_LOG(
        PW_LOG_LEVEL_DEBUG,
        "DEBUG: m_lastWakeup: type = %s, irq = %d, pid = %d, tid = %d, source_cpu = %d, target_cpu = %d",
        wakeupName(m_lastWakeup.type), m_lastWakeup.value, m_lastWakeup.secondValue, m_lastWakeup.value,
        m_lastWakeup.value, m_lastWakeup.secondValue);
    return 0;
}

// The counters tell how long the core slept, not when, so the idle shares are placed right after
// the previous sample and what remains up to this one counts as active. That rest is not published
// yet: it is kept in m_timeSinceLast and comes out before the next idle period. Returns 0 when the
// sample was handled or skipped, 1 when there is no residency to lay out, and 255 when publishing
// a period fails.
int CPUCoreNode::processTracedCStateSample(const pv_driver_msg* message, bool afterReset) {
    CPUCPStateConfig& config = CPUCPStateConfig::instance();
    // The config is shared between the nodes, so the value is zeroed first; an early return would
    // otherwise leave the active time of another sample in it.
    config.coreActiveTime = 0;
    setEntity_i();
    if (m_cStates == nullptr || m_cStates->empty()) {
        return 0;
    }
    const PayloadValues values(message);
    if (!payloadHoldsCounters(values, -1)) {
        return 0;
    }
    pwr::Metric* traced = levelMetric(config.tracedCStateMetrics, level());
    const uint64_t t = message->tsc;
    const uint64_t start = config.collectionStartTSC;
    // For a CPU that came online during the collection, the time before its first sample is
    // published as offline up to the online time, and the trace begins there instead of at the
    // collection start.
    if (m_prevValues.empty() && traced != nullptr && m_onlineTSC != start && m_onlineTSC > start &&
        m_onlineTSC != std::numeric_limits<uint64_t>::max()) {
        publishInitialOffline_i(traced, nullptr);
        m_lastTracedTSC = m_onlineTSC;
    }

    m_shares.clear();
    uint64_t idle = 0;
    bool abort = false;
    // A true result leaves no shares to lay out. A trace that has not begun, marked by 0, begins
    // at this sample.
    if (computeCStateResidency(message, abort, m_shares, idle)) {
        if (m_lastTracedTSC == 0) {
            m_lastTracedTSC = t;
        }
        return 1;
    }

    // Shares that would run past the sample end exactly at it.
    uint64_t end = m_lastTracedTSC + m_timeSinceLast;
    for (std::size_t i = 0; i < m_shares.size(); ++i) {
        // With the trace at 1000, 200 ticks still active and a sample at 2000, the idle time
        // begins at 1200. Shares of 500 and 400 reach 1700 and then 2100, so the second is cut to
        // 300 and those after it are dropped. A share ending just at the sample also takes this
        // branch, with its length unchanged.
        if (end + m_shares[i].ticks >= t) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag,
                       "WARNING: Possible overcounting of C-state MSRs detected at TSC %llu",
                       static_cast<unsigned long long>(t));
            m_shares[i].ticks = end < t ? t - end : 0;
            m_shares.resize(i + 1);
            break;
        }
        end += m_shares[i].ticks;
    }
    // Summed again because the loop above may have shortened or dropped shares.
    idle = 0;
    for (const StateTicks& share : m_shares) {
        idle += share.ticks;
    }
    CPUCP_SAMPLE_LOG(PW_LOG_LEVEL_INFO, "INFO: %s has cpu = %d, TSC = %llu, idleTime = %llu", name(),
                     message->cpuidx, static_cast<unsigned long long>(t),
                     static_cast<unsigned long long>(idle));

    uint64_t e = 0;
    // After a reset the shares are not laid out. The stretch up to t is published as unknown and
    // the trace restarts at t, so the next sample is measured from here.
    if (afterReset) {
        if (traced != nullptr) {
            publishTracedUnknown_i(traced, t);
        }
        e = t;
        m_lastTracedTSC = t;
    } else if (idle == 0) {
        // Without idle time no period is published. The active stretch just grows: the trace stays
        // where it is and m_timeSinceLast is recomputed from it at the end. A trace that has not
        // begun starts at the previous sample.
        if (m_lastTracedTSC == 0) {
            if (traced == nullptr) {
                return 0;
            }
            m_lastTracedTSC = m_prevSampleTSC;
        }
        e = m_lastTracedTSC;
    } else {
        const uint64_t l = m_lastTracedTSC + m_timeSinceLast + idle;
        // Idle time that fills the whole span is lowered by one tick, so coreActiveTime comes out
        // as 1 and not 0. The shares keep their ticks and still end at t.
        if (l == t) {
            --idle;
        } else if (l > t) {
            PW_LOG_TAG(
                PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag,
                "WARNING: At TSC = %llu, prev c-sample tsc was %llu, but idle Time is %llu -- Core C-state "
                "MSRs overcounted?!",
                static_cast<unsigned long long>(t), static_cast<unsigned long long>(m_lastTracedTSC),
                static_cast<unsigned long long>(idle));
            idle -= std::min(idle, l - t);
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag, "WARNING: New idle = %llu, new start = %llu",
                       static_cast<unsigned long long>(idle), static_cast<unsigned long long>(t));
        }
        if (traced == nullptr) {
            return 0;
        }
        // The active time left over from earlier samples goes out first, since periods are
        // published by their end times and have to follow in order. With the trace at 1000 and 200
        // left over, the active period ends at 1200 and the idle ones begin there.
        if (m_timeSinceLast != 0) {
            const uint64_t activeEnd = m_lastTracedTSC + m_timeSinceLast;
            CPUCP_SAMPLE_LOG(PW_LOG_LEVEL_DEBUG, "DEBUG: ACTIVE TSC = %llu",
                             static_cast<unsigned long long>(activeEnd));
            if (publishTraced_i(traced, activeEnd, getStateDescriptor(0)) != 0) {
                PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag,
                           "WARNING: cpu c-state metric plugin couldn't set active traced state at TSC %llu!",
                           static_cast<unsigned long long>(activeEnd));
                return 255;
            }
            m_lastTracedTSC = activeEnd;
            m_timeSinceLast = 0;
        }
        // From 1200 to a sample at 2000 with 500 idle ticks, 300 are active. The inner minimum
        // keeps the unsigned difference from wrapping.
        config.coreActiveTime = t - m_lastTracedTSC - std::min(idle, t - m_lastTracedTSC);
        e = m_lastTracedTSC;
        bool first = true;
        // The shares are placed end to end in the order of m_shares: from 1200, shares of 500 and
        // 300 end at 1700 and 2000. The counters do not tell in which order several states were
        // really entered.
        for (const StateTicks& share : m_shares) {
            const uint64_t last = e;
            e += share.ticks;
            if (first) {
                CPUCP_SAMPLE_LOG(PW_LOG_LEVEL_DEBUG, "DEBUG: IDLE TSC = %llu",
                                 static_cast<unsigned long long>(e));
            } else {
                PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag,
                           "WARNING: multiple IDLE seen at TSC %llu (coreActiveTime was %llu)",
                           static_cast<unsigned long long>(t),
                           static_cast<unsigned long long>(config.coreActiveTime));
                CPUCP_SAMPLE_LOG(PW_LOG_LEVEL_DEBUG,
                                 "DEBUG: OK, multiple idle; last TSC = %llu, idleTime = %llu, new TSC = %llu",
                                 static_cast<unsigned long long>(last),
                                 static_cast<unsigned long long>(share.ticks),
                                 static_cast<unsigned long long>(e));
            }
            first = false;
            if (publishTraced_i(traced, e, getStateDescriptor(share.state)) != 0) {
                PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag,
                           "WARNING: cpu c-state metric plugin couldn't set sleep traced state at TSC %llu!",
                           static_cast<unsigned long long>(e));
                return 255;
            }
        }
        m_lastTracedTSC = e;
    }

    // A wakeup is placed where the idle time ends. An abort is placed at the sample itself,
    // because attributeWakeup uses t for it and not e.
    if (idle != 0) {
        attributeWakeup(message, abort, t, idle, e);
    } else if (abort) {
        attributeWakeup(message, abort, t, idle, m_lastTracedTSC);
    }
    // Active time since the last published end, carried to the next call: a trace at 1700 and a
    // sample at 2000 leave 300.
    m_timeSinceLast = t > m_lastTracedTSC ? t - m_lastTracedTSC : 0;
    CPUCP_SAMPLE_LOG(PW_LOG_LEVEL_DEBUG, "DEBUG: OK, set time since last = %llu at TSC = %llu",
                     static_cast<unsigned long long>(m_timeSinceLast), static_cast<unsigned long long>(t));
    return 0;
}

// Publishes one mark: ABORT at t, or the held event at e. For an event, the name of the cause is
// resolved first, then the descriptor is taken from the cache or built, and then it is published.
// The held event is cleared afterwards, so the next idle period starts without one.
void CPUCoreNode::attributeWakeup(const pv_driver_msg* message, bool abort, uint64_t t, uint64_t idle,
                                  uint64_t e) {
    (void)idle;
    CPUCPStateConfig& config = CPUCPStateConfig::instance();
    if (abort) {
        m_lastWakeup.type = kWakeupAbort;
        m_lastWakeup.value = -1;
        CPUCP_SAMPLE_LOG(PW_LOG_LEVEL_DEBUG, "DEBUG: [%llu]: %s is setting ABORT at TSC %llu",
                         static_cast<unsigned long long>(message->tsc), name(),
                         static_cast<unsigned long long>(t));
        if (m_abortDescriptor == nullptr) {
            m_abortDescriptor = pwr::DataDescriptor::create(pwr::DataDescriptorBuilder("ABORT", ""));
        }
        if (publishTraced_i(config.abortMetric, t, m_abortDescriptor) != 0) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag,
                       "WARNING: cpu c-state metric plugin couldn't set ABORT at TSC %llu!",
                       static_cast<unsigned long long>(t));
            return;
        }
        m_lastWakeup = WakeupInfo{kWakeupUnknown, -1, m_lastWakeup.secondValue};
        return;
    }
    // What names the cause: the interrupt's or the process's name; the descriptor of a cause
    // is built once per core and name.
    const std::string* causeName = &kNoName;
    const pwr::Process* process = nullptr;
    const pwr::Thread* thread = nullptr;
    const pwr::EntityHandle* source = nullptr;
    // This switch runs for each wakeup, since the name is needed to check the cached descriptor;
    // the second one, which builds the attributes, runs only when that check fails.
    switch (m_lastWakeup.type) {
        case kWakeupIrq: {
            const int irq = m_lastWakeup.value;
            const auto found = config.irqNames.find(irq);
            if (found != config.irqNames.end()) {
                causeName = &found->second;
            } else {
                causeName = &kUnknownIrq;
                PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag,
                           "WARNING: Wakeup caused by unknown IRQ number %d!", irq);
            }
            break;
        }
        case kWakeupTimer:
            process = pwr::Process::get(m_lastWakeup.secondValue);
            thread = pwr::Thread::get(m_lastWakeup.value);
            causeName = &process->getPath();
            break;
        case kWakeupScheduler:
            source = pwr::EntityHandle::getCPUCoreHandle(m_lastWakeup.value);
            // Without a source core there is no attribute to build, so the event is cleared with
            // nothing published.
            if (source == nullptr) {
                PW_LOG_TAG(
                    PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag,
                    "WARNING: cpu c-state metric plugin couldn't find src CPU for SCHED wakeup at TSC %llu",
                    static_cast<unsigned long long>(e));
                m_lastWakeup = WakeupInfo{kWakeupUnknown, -1, m_lastWakeup.secondValue};
                return;
            }
            break;
        case kWakeupUnknown:
            // The note is attached when the first unknown wakeup turns up, and a text already set
            // is kept.
            if (config.wakeupMetric != nullptr && config.wakeupMetric->getTextInfo() == nullptr) {
                config.wakeupMetric->setPreMetricTextInfo(
                    "N.B: \"Unknown\" wakeups mean the CPU wakeup reason could not be attributed to a known "
                    "cause");
            }
            break;
        default:
            break;
    }
    const WakeupKey key{m_lastWakeup.type, m_lastWakeup.value, m_lastWakeup.secondValue};
    auto cached = m_wakeupDescriptors.find(key);
    // The name is compared besides the key because ids are reused: pid 812 may be "bash" and later
    // "make" with the same thread id. The differing name then rebuilds the descriptor, and
    // insert_or_assign replaces the old entry.
    if (cached == m_wakeupDescriptors.end() || cached->second.name != *causeName) {
        pwr::DataDescriptorBuilder builder(wakeupName(m_lastWakeup.type), "");
        switch (m_lastWakeup.type) {
            case kWakeupIrq: {
                const int irq = m_lastWakeup.value;
                const auto pair = m_irqPairs.find(irq);
                if (pair == m_irqPairs.end() || pair->second == nullptr ||
                    pair->second->getInfoName() != *causeName) {
                    m_irqPairs[irq] =
                        pwr::NameValuePair::create(static_cast<uint32_t>(irq), "IRQ number", *causeName);
                }
                builder.addAttributeValue(config.irqAttribute, pwr::Data(std::to_string(irq)));
                builder.addAttributeValue(config.nameAttribute, pwr::Data(*causeName));
                break;
            }
            case kWakeupTimer:
                builder.addAttributeValue(pwr::Attribute::get(pwr::AttributeType::Process),
                                          pwr::Data(*process));
                builder.addAttributeValue(pwr::Attribute::get(pwr::AttributeType::Thread),
                                          pwr::Data(*thread));
                builder.addAttributeValue(config.nameAttribute, pwr::Data(*causeName));
                break;
            case kWakeupScheduler:
                builder.addAttributeValue(pwr::Attribute::get(pwr::AttributeType::Source),
                                          pwr::Data(*source));
                break;
            default:
                break;
        }
        cached = m_wakeupDescriptors
                     .insert_or_assign(key, CachedWakeup{pwr::DataDescriptor::create(builder), *causeName})
                     .first;
    }
    CPUCP_SAMPLE_LOG(PW_LOG_LEVEL_DEBUG, "DEBUG: [%llu]: %s is setting WAKEUP at TSC %llu",
                     static_cast<unsigned long long>(message->tsc), name(),
                     static_cast<unsigned long long>(e));
    if (publishTraced_i(config.wakeupMetric, e, cached->second.descriptor) != 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag,
                   "WARNING: cpu c-state metric plugin couldn't set wakeup data at TSC %llu",
                   static_cast<unsigned long long>(e));
    }
    // Cleared even when publishing failed, so that an old event is not credited to the next idle
    // period.
    m_lastWakeup = WakeupInfo{kWakeupUnknown, -1, m_lastWakeup.secondValue};
}
