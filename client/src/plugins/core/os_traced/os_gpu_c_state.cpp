/*
 * Turns the start and stop events of graphics DMA packets into a timeline of active and idle time,
 * with a count and a rate of wakeups. process() reads a packet's key from each event and hands it
 * to packetStart or packetStop, which share a sorted list of pending keys and a count of them.
 * When the first packet starts or the last one stops, the interval that just ended is pushed into
 * the container. A run goes from beginRun_i through initReports to the events; a null message then
 * closes the last interval, and finalizeReports has to come after it.
 */
#include "plugins/core/os_traced/os_gpu_c_state.h"

#include <algorithm>
#include <sstream>

#include "framework/plugin_capability.h"
#include "framework/plugin_environment.h"
#include "framework/records_before_slice.h"
#include "framework/system_metadata.h"
#include "metrics/data_element.h"
#include "metrics/metric.h"
#include "plugins/core/os_traced/kernel_event.h"
#include "runtime/data_handle.h"
#include "runtime/descriptions.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"

namespace {

constexpr const char* kOsGpuCStateUUID = "eba108e0-fed4-11e6-9598-0800200c9a66";
// These two numbers are the keys of m_gfxStateDescriptors and the states that setGfxState takes.
constexpr int kActive = 0;
constexpr int kIdle = 1;
constexpr uint16_t kDmaPacketStart = 175;
constexpr uint16_t kDmaPacketStop = 176;
constexpr uint16_t kDmaPacketStopV1 = 177;
// Byte offsets of the 8-byte packet key in an event's user data. A start event has it at 12 in
// version 0 and at 20 in version 1; a stop event has it at 12 in each version accepted.
constexpr std::size_t kKeyOffsetV0 = 12;
constexpr std::size_t kKeyOffsetV1 = 20;

}  // namespace

OSGPUCState::OSGPUCState() : MetricPlugin(kOsGpuCStateUUID) {
    auto* capability = new pwr::MetricPluginCapability(
        "os-gfx-cstate", "Graphics C-state residency (OS requested)", "OS-GFX-CSTATE", 0, "gfx-cstate");
    capability->addGroupName("gfx-os");
    capability->addGroupName("gfx");
    // The OS trace session it reads is not kept in a continuous collection.
    capability->setOrResetContinuousCollectionSupport(false);
    addCapability(capability);
    // Without any graphics packet the whole collection was idle, with no wakeup.
    setReportsWithoutMessages(true);
}

OSGPUCState::~OSGPUCState() = default;

// Brings the plug-in back to its first state, as one object may serve several runs. Without a
// container, process() ignores events until initReports has succeeded.
void OSGPUCState::beginRun_i(pwr::RunPhase) {
    m_gfxStateDescriptors.clear();
    m_pendingPackets.clear();
    m_metric.reset();
    m_dataElement.reset();
    m_gfxActive = false;
    m_outstandingPackets = 0;
    m_wakeupCount = 0;
    m_collectionDurationSec = 0;
    m_startTsc = 0;
    m_stopTsc = 0;
    m_clockMHz = 0;
    m_missingReportsWarned = false;
}

int OSGPUCState::initializeCollection(std::vector<pwr::InputMsg*>&, std::vector<pwr::Metadata*>&,
                                      const std::string&, const pwr::OptionPairs&, const pwr::SystemMetadata&) {
    return 0;
}

Plugin::ResetReturnCode OSGPUCState::reset(ResetReason, uint64_t, const pwr::SystemMetadata&) {
    return 0;
}

int OSGPUCState::processMetadata(const pwr::Metadata* metadata) {
    return metadata == nullptr ? 1 : 0;
}

// The container is built in a local and moved to m_metric once its setup has succeeded. After a
// failure m_metric stays null, which process() takes as the sign to ignore the run's events.
int OSGPUCState::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    auto metric = std::make_unique<pwr::Metric>("Graphics Active State (OS)", pwr::Metric::TracedValueTransition,
                                                "TRACED-GT-ACTIVE-TIME-RESIDENCY",
                                                pwr::getUpperCaseString("os-gfx-cstate"), system, nullptr);
    m_gfxStateDescriptors[kActive] = pwr::DataDescriptor::create(pwr::DataDescriptorBuilder("Active", ""));
    m_gfxStateDescriptors[kIdle] = pwr::DataDescriptor::create(pwr::DataDescriptorBuilder("Idle", ""));
    if (metric->setFiniteSetValues({m_gfxStateDescriptors[kActive], m_gfxStateDescriptors[kIdle]}) != 0) {
        PW_WARNING("WARNING:  couldn't populate finite set of OS-GT-Cstate values!\n");
        return -1;
    }
    if (metric->setValueGroupInfo(pwr::FieldDescription("State", "")) != 0) {
        PW_WARNING("WARNING: couldn't set value group info for OS-GT-Cstate metric!\n");
        return 1;
    }
    m_dataElement = std::make_unique<pwr::DataElement>(
        pwr::EntityHandle::create("", pwr::EntityHandle::getSystemHandle()), nullptr);
    m_metric = std::move(metric);
    // Copied because wakeupRate is not handed the metadata.
    m_collectionDurationSec = system.getCollectionDurationSec();
    m_startTsc = system.startTSC;
    m_stopTsc = system.stopTSC;
    m_clockMHz = system.pvaClockFreqMHz;
    // Up to 64 packets can be pending before an insertion has to allocate.
    m_pendingPackets.reserve(64);
    return 0;
}

// Needs the container and the data element that initReports makes; process() checks for the
// container before any path leads here.
int OSGPUCState::setGfxState(int state, uint64_t timestamp) {
    if (m_dataElement->setValue(*m_gfxStateDescriptors[state]) != 0) {
        PW_WARNING("WARNING: OS gfx cstate metric plugin couldn't set value for Data Element at TSC %llu!\n",
                   static_cast<unsigned long long>(timestamp));
        return 1;
    }
    if (m_metric->setData(timestamp, *m_dataElement, 0) != 0) {
        PW_WARNING("WARNING:  OS gfx cstate metric plugin couldn't set data for OS gfx cstate container at TSC "
                   "%llu!\n",
                   static_cast<unsigned long long>(timestamp));
        return 1;
    }
    return 0;
}

// Example: A starts at 100 while idle, which pushes Idle up to 100 and counts a wakeup. B starts
// at 120 and just raises the count to 2. A stops at 150, leaving 1, and B's stop at 200 pushes
// Active up to 200.
int OSGPUCState::packetStart(uint64_t key, uint64_t timestamp, bool inRun) {
    // A key already pending is one packet: the count follows the distinct keys.
    const auto at = std::lower_bound(m_pendingPackets.begin(), m_pendingPackets.end(), key);
    if (at != m_pendingPackets.end() && *at == key) {
        return 0;
    }
    // Inserting at the position found keeps the list sorted, which both binary searches rely on.
    m_pendingPackets.insert(at, key);
    if (!m_gfxActive) {
        // A packet before a slice only tells whether the graphics is active at its start.
        if (inRun) {
            ++m_wakeupCount;
        }
        // Idle, not Active: the value names the interval that ends at this packet.
        if (setGfxState(kIdle, timestamp) != 0) {
            return 1;
        }
        m_gfxActive = true;
    }
    ++m_outstandingPackets;
    return 0;
}

// A stop whose key is not pending, such as one of a packet started before the recording, is
// ignored and leaves the count alone.
int OSGPUCState::packetStop(uint64_t key, uint64_t timestamp) {
    const auto at = std::lower_bound(m_pendingPackets.begin(), m_pendingPackets.end(), key);
    if (at == m_pendingPackets.end() || *at != key) {
        return 0;
    }
    // The comparison includes 0 so that the unsigned count cannot wrap below it.
    if (m_outstandingPackets <= 1) {
        m_outstandingPackets = 0;
        m_gfxActive = false;
        if (setGfxState(kActive, timestamp) != 0) {
            return 1;
        }
    } else {
        --m_outstandingPackets;
    }
    // The iterator is still valid, as nothing since the search has changed the list.
    m_pendingPackets.erase(at);
    return 0;
}

// Returns nonzero just when an interval could not be pushed. Events with other ids, unsupported
// versions or too short a record are passed over with 0.
int OSGPUCState::process(const pwr::SystemMetadata& system, const pv_driver_msg* message) {
    if (m_metric == nullptr) {
        if (!m_missingReportsWarned) {
            PW_WARNING("WARNING: OS gfx cstate has no container: its events are ignored\n");
            m_missingReportsWarned = true;
        }
        return 0;
    }
    if (message == nullptr) {
        PW_INFO("INFO: OS gfx cstate: FINALIZE received!\n");
        // No packet changed the state in the whole run, so an entry is made at its start before
        // the closing one. A run of no length gets no such entry.
        if (m_metric->isEmpty() && system.startTSC < system.stopTSC) {
            setGfxState(kIdle, system.startTSC);
        }
        // Closes the last interval at the stop: packets still outstanding there make it Active.
        setGfxState(m_gfxActive ? kActive : kIdle, system.stopTSC);
        return 0;
    }
    const os_traced::KernelEvent event(*message);
    const uint16_t id = event.eventId();
    PW_INFO("INFO: INFO:OS GFX CSTATE process msg TSC = %llu, cpuidx = %d, SID = %d, plugin ID = %d, metric ID = "
            "%d, msg ID = %d\n",
            static_cast<unsigned long long>(message->tsc), message->cpuidx, getSID(), message->plugin_id,
            message->metric_id, message->msg_id);
    PW_INFO("INFO: OS GFX CSTATE Event %d \n", id);
    const uint8_t version = event.version();
    if (id == kDmaPacketStart) {
        if (version > 1) {
            PW_WARNING("WARNING: Unsupported version( %c ) for DmaPacketStartEvent detected", version);
            return 0;
        }
        const std::size_t offset = version == 0 ? kKeyOffsetV0 : kKeyOffsetV1;
        // The key is read after the record is known to reach 8 bytes past its offset.
        if (!event.hasUser(offset, 8)) {
            return 0;
        }
        return packetStart(event.user<uint64_t>(offset), message->tsc,
                           pwr::RunWindow(system).holdsEntry(message->tsc));
    }
    if (id == kDmaPacketStop || id == kDmaPacketStopV1) {
        // Id 176 is accepted in version 0 alone, id 177 in versions 0 and 1.
        if ((id == kDmaPacketStop && version != 0) || version > 1) {
            PW_WARNING("WARNING: Unsupported version( %c ) for DmaPacketStopEvent detected", version);
            return 0;
        }
        if (!event.hasUser(kKeyOffsetV0, 8)) {
            return 0;
        }
        return packetStop(event.user<uint64_t>(kKeyOffsetV0), message->tsc);
    }
    return 0;
}

// Example at 1000 MHz: a 10 s collection spans 10e9 ticks, its last record lies 1e9 ticks before
// the stop and 2e9 ticks were slept. That is 3e9 ticks or 3 s unmeasured, so 14 wakeups in the
// remaining 7 s give 2 per second.
double OSGPUCState::wakeupRate() const {
    double seconds = m_collectionDurationSec;
    if (g_pluginEnvironment != nullptr && m_clockMHz > 0 && m_stopTsc > m_startTsc) {
        // Neither a sleep nor the time after the last record of a log that ended early counts.
        const uint64_t end = g_pluginEnvironment->getTracedEventsEnd();
        // The clamp keeps the unsigned subtraction below from wrapping. Sleep is counted up to
        // this point alone, so a sleep in the time after it is not subtracted twice.
        const uint64_t measuredTo = end != 0 ? std::clamp(end, m_startTsc, m_stopTsc) : m_stopTsc;
        const uint64_t unmeasured =
            (m_stopTsc - measuredTo) + g_pluginEnvironment->getTicksAsleep(m_startTsc, measuredTo);
        seconds -= static_cast<double>(unmeasured) / m_clockMHz / 1e6;
    }
    // If no measured time is left, the rate is 0 and not a division by zero.
    return seconds > 0 ? static_cast<double>(m_wakeupCount) / seconds : 0;
}

int OSGPUCState::finalizeReports() {
    if (m_metric == nullptr || m_metric->isEmpty()) {
        return 0;
    }
    std::ostringstream text;
    text << "Total wakeups :" << m_wakeupCount << "\nWakeup rate (wakeups/sec):" << wakeupRate();
    // The text has to be set before the container is finalized.
    m_metric->setPostMetricTextInfo(text.str());
    if (m_metric->finalize() != 0) {
        PW_WARNING("WARNING: OS graphics cstate metric plugin could not finalize Container\n");
        return 1;
    }
    return 0;
}
