/*
 * Turns the kernel's timer events into two tables: the resolution granted to the system over time,
 * and the one each requester, the kernel or a process, asked for. A value is written when it ends,
 * with the time it was held, so the handlers write the old value before they store the new one and
 * its timestamp. m_currentResolution and m_lastGrantedChange describe the granted interval still
 * open, and m_resolutionRequests holds the open requests. process() sends each event to its
 * handler, and finalizeReports closes at the stop whatever is still open.
 */
#include "plugins/core/os_traced/timer_resolution.h"

#include <algorithm>

#include "framework/plugin_capability.h"
#include "framework/pmt_helpers.h"
#include "framework/system_metadata.h"
#include "metrics/data_element.h"
#include "metrics/metric.h"
#include "os/guid.h"
#include "plugins/core/os_traced/kernel_event.h"
#include "runtime/data_handle.h"
#include "runtime/descriptions.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"
#include "runtime/system_info.h"

namespace {

constexpr const char* kTimerResolutionUUID = "1711FFBB-AD49-4D5B-821C-0A7979283958";
constexpr const char* kFeature = "timer-resolution";
// First part of the kernel's key among the requesters. Its second part is empty, so the name is
// shown without brackets.
constexpr const char* kKernel = "<KERNEL>";
// Stands for a message that follows no reset. It has to differ from 0, the reason that
// kernelRequest tests for.
constexpr uint8_t kNoReset = 5;
// Events of this provider carry ids of their own meaning: they are not timer events.
constexpr pwr::os::Guid kIgnoredProvider = {
    0xa6bf0deb, 0x3659, 0x40ad, {0x9f, 0x81, 0xe2, 0x5a, 0xf6, 0x2c, 0xe3, 0xc7}};

// Values compared with KernelEvent::eventId. The two initial events and the two process requests
// are not adjacent, so the ids are listed in number order rather than by use.
enum EventId : uint16_t {
    kProcessRequest = 63,
    kGrantedChange = 95,
    kInitialGranted = 96,
    kInitialProcessRequest = 97,
    kKernelRequest = 98,
    kOverrideStart = 118,
    kOverrideEnd = 119,
};

}  // namespace

TimerResolution::TimerResolution() : MetricPlugin(kTimerResolutionUUID) {
    auto* capability =
        new pwr::MetricPluginCapability(kFeature, "System timer resolution changes", "TIMER-RESOLUTION", 20, "sys");
    capability->addGroupName("cpu-os");
    capability->addGroupName("cpu");
    // The OS trace session it reads is not kept in a continuous collection.
    capability->setOrResetContinuousCollectionSupport(false);
    addCapability(capability);
}

TimerResolution::~TimerResolution() = default;

// Sets the marks the other methods test: all ones in m_lastGrantedChange means no change seen, all
// ones in m_currentResolution means an unknown resolution, and -1 in a saved field means nothing
// to restore.
void TimerResolution::beginRun_i(pwr::RunPhase) {
    m_resetTimestamp = 0;
    m_resetReason = 0;
    m_lastGrantedChange = UINT64_MAX;
    m_currentResolution = UINT32_MAX;
    m_savedOverrideResolution = -1;
    m_savedKernelResolution = -1;
    m_initialResolutionSeen = false;
    m_system = nullptr;
    m_grantedEntity = nullptr;
    m_grantedContainer.reset();
    m_grantedElement.reset();
    m_requestedContainer.reset();
    m_requestedElement.reset();
    m_grantedLabels.clear();
    m_requestedLabels.clear();
    m_requesterEntities.clear();
    m_resolutionRequests.clear();
    m_skipped.clear();
}

// Resolutions come in units of 100 ns, 10000 to a millisecond: 156250 is 15.625 ms and reads
// "15.6ms". Resolutions that differ past the first decimal can share a label, and with it a
// descriptor.
std::string TimerResolution::label(uint32_t resolution) {
    return pwr::doubleToString(resolution / 10000.0, 1) + "ms";
}

// Just notes the reset; process() attaches the reason to a message with this very timestamp.
Plugin::ResetReturnCode TimerResolution::reset(ResetReason reason, uint64_t timestamp, const pwr::SystemMetadata&) {
    m_resetTimestamp = timestamp;
    m_resetReason = static_cast<uint8_t>(reason);
    return 0;
}

int TimerResolution::processMetadata(const pwr::Metadata*) {
    return 0;
}

int TimerResolution::initializeCollection(std::vector<pwr::InputMsg*>&, std::vector<pwr::Metadata*>&,
                                          const std::string&, const pwr::OptionPairs&, const pwr::SystemMetadata&) {
    return 0;
}

// The metadata is kept by address for the start and stop times, so it has to outlive
// finalizeReports. One data element per table is made here and refilled for each interval.
int TimerResolution::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    m_system = &system;
    const std::string featureTag = pwr::getUpperCaseString(kFeature);
    m_grantedContainer = std::make_unique<pwr::Metric>("Timer Resolution (OS)", pwr::Metric::TracedValueTransition,
                                                       "TRACED-TIMER-RESOLUTION-RESIDENCY", featureTag, system,
                                                       nullptr);
    m_grantedContainer->setValueGroupInfo(pwr::FieldDescription("Granted Resolution", ""));
    m_grantedContainer->setPreMetricTextInfo(
        "Note: When running Windows AppStore applications timer resolution changes can occur that do not appear "
        "in this report because they are not recorded in the Win8 event trace log.");
    m_grantedElement = std::make_unique<pwr::DataElement>(pwr::EntityHandle::getSystemHandle(), nullptr);
    // beginRun_i sets the entity to null, so this makes one per run even if the reports are set up
    // again within it.
    if (m_grantedEntity == nullptr) {
        m_grantedEntity = pwr::EntityHandle::create("", pwr::EntityHandle::getSystemHandle());
    }
    m_requestedContainer = std::make_unique<pwr::Metric>(
        "Timer Resolution Requests (OS)", pwr::Metric::TracedValueTransition,
        "TRACED-KERNEL/APPLICATION-TIMER-RESOLUTION-RESIDENCY", featureTag, system, nullptr);
    m_requestedContainer->setEntityGroupInfo(pwr::FieldDescription("Kernel/Application", ""));
    m_requestedContainer->setValueGroupInfo(pwr::FieldDescription("Requested Resolution", ""));
    m_requestedElement = std::make_unique<pwr::DataElement>(pwr::EntityHandle::getSystemHandle(), nullptr);
    return 0;
}

const pwr::DataDescriptor* TimerResolution::descriptorOf(std::map<std::string, const pwr::DataDescriptor*>& labels,
                                                         const std::string& label) {
    // A reference into the map: a label seen for the first time gets a null slot, which is filled
    // below, and later calls return the same descriptor.
    const pwr::DataDescriptor*& descriptor = labels[label];
    if (descriptor == nullptr) {
        descriptor = pwr::DataDescriptor::create(pwr::DataDescriptorBuilder(label, ""));
    }
    return descriptor;
}

// t is the end of the interval and duration reaches back from it. Before initReports has made the
// container, the value is dropped.
void TimerResolution::setGrantedValue(uint64_t t, const std::string& label, uint64_t duration) {
    if (m_grantedContainer == nullptr) {
        return;
    }
    m_grantedElement->setEntity(m_grantedEntity);
    if (m_grantedElement->setValue(*descriptorOf(m_grantedLabels, label)) != 0) {
        PW_WARNING("WARNING:  timer-resolution metric plugin couldn't set value for Timer Resolution (Granted) "
                   "container at QPC %llu!\n",
                   static_cast<unsigned long long>(t));
        return;
    }
    if (m_grantedContainer->setData(t, *m_grantedElement, duration) != 0) {
        PW_WARNING("WARNING:  timer-resolution metric plugin couldn't set data for Timer Resolution (Granted) "
                   "container at QPC %llu!\n",
                   static_cast<unsigned long long>(t));
    }
}

std::string TimerResolution::grantedLabel() const {
    // All ones until an initial resolution or a change is seen, and again after an override
    // or a kernel request that began before then ends.
    return m_currentResolution == UINT32_MAX ? std::string("Unknown") : label(m_currentResolution);
}

void TimerResolution::setGrantedInterval(uint64_t t) {
    setGrantedInterval(t, grantedLabel());
}

// Writes the interval that ends at t but does not move m_lastGrantedChange. The caller has to do
// that, or the next interval would cover this time again.
void TimerResolution::setGrantedInterval(uint64_t t, const std::string& label) {
    uint64_t since = m_lastGrantedChange;
    // No change seen yet: the resolution counts as held from the start of the collection. Without
    // metadata the interval has no length.
    if (since == UINT64_MAX) {
        since = m_system != nullptr ? m_system->startTSC : t;
    }
    setGrantedValue(t, label, heldSince(t, since));
}

// With a slice that starts at 1000, a value held since 400 and ending at 1500 gives 500 ticks, not
// 1100. One ending at 800, before the slice, gives 0. The last comparison keeps the unsigned
// difference from wrapping.
uint64_t TimerResolution::heldSince(uint64_t t, uint64_t since) const {
    // A slice of a result begins at its start: a resolution granted or requested before it
    // (learnt from the records before the slice) is held there from the start on, also when
    // it is first handed over within the slice or at its stop.
    if (m_system != nullptr && m_system->sliceStartsLater) {
        since = std::max(since, std::min(t, m_system->startTSC));
    }
    return t > since ? t - since : 0;
}

void TimerResolution::setRequestedValue(uint64_t t, const RequesterKey& requester, const std::string& label,
                                        uint64_t duration) {
    if (m_requestedContainer == nullptr) {
        return;
    }
    // The entity is made once for each key and kept. The key has the full path, so programs of the
    // same file name in different folders stay apart even though they are shown alike.
    const pwr::EntityHandle*& entity = m_requesterEntities[requester];
    if (entity == nullptr) {
        const std::string& name = requester.first;
        const std::size_t slash = name.rfind('\\');
        // The path is cut after its last backslash: C:\dir\app.exe with a second key part of 42 is
        // shown as "app.exe(42)".
        std::string display = slash == std::string::npos ? name : name.substr(slash + 1);
        if (!requester.second.empty()) {
            display += "(" + requester.second + ")";
        }
        entity = pwr::EntityHandle::create(display, pwr::EntityHandle::getSystemHandle());
    }
    m_requestedElement->setEntity(entity);
    if (m_requestedElement->setValue(*descriptorOf(m_requestedLabels, label)) != 0) {
        PW_DEBUG("DEBUG:  timer-resolution metric plugin couldn't set value for Timer Resolution (Requested) "
                 "container at QPC %llu!\n",
                 static_cast<unsigned long long>(t));
        return;
    }
    if (m_requestedContainer->setData(t, *m_requestedElement, duration) != 0) {
        PW_DEBUG("DEBUG:  timer-resolution metric plugin couldn't set data for Timer Resolution (Requested) "
                 "container at QPC %llu!\n",
                 static_cast<unsigned long long>(t));
    }
}

// A kernel request changes the granted resolution too, so both tables are served here. Example:
// 156250 is granted and the kernel asks for 10000 at 100, which ends the 15.6 ms interval and
// saves 156250. Its release at 300 ends a granted interval of 200 ticks, writes the request with
// the same length and brings 156250 back.
void TimerResolution::kernelRequest(uint64_t t, uint32_t resolution, uint8_t reason) {
    const RequesterKey key{kKernel, ""};
    // The granted resolution since its last change holds up to now: the container gives the
    // part of that time the machine slept to "Unknown".
    const std::string granted = grantedLabel();
    setGrantedInterval(t, granted);
    // Zero is a release; any other value is a new request.
    if (resolution != 0) {
        // The entry keeps the kernel's own request, which is what it holds until its release.
        m_resolutionRequests[key] = Request{t, resolution};
        m_savedKernelResolution = m_currentResolution;
        m_lastGrantedChange = t;
        m_currentResolution = resolution;
        return;
    }
    // Finds the open request, or makes one held since the start of the collection if none was
    // seen. process() has set m_system by now.
    const auto [found, unseen] =
        m_resolutionRequests.try_emplace(key, Request{m_system->startTSC, m_currentResolution});
    // A release just after a sleep of a request not seen was made in the sleep, at a
    // resolution not known.
    setRequestedValue(t, key, reason == 0 && unseen ? std::string("Unknown") : granted,
                      heldSince(t, found->second.timestamp));
    // Erased after its timestamp has been used above.
    m_resolutionRequests.erase(found);
    m_lastGrantedChange = t;
    // With nothing saved, the current resolution stays. The saved value is cleared afterwards, so
    // a second release cannot bring back an old one.
    if (m_savedKernelResolution != -1) {
        m_currentResolution = static_cast<uint32_t>(m_savedKernelResolution);
    }
    m_savedKernelResolution = -1;
}

// Touches the requested table alone; the granted one follows its own events. Example: 10000 asked
// at 100, 5000 at 250 and a release at 400 give 1 ms for 150 ticks and 0.5 ms for another 150.
void TimerResolution::processRequest(uint64_t t, uint32_t resolution, const RequesterKey& key) {
    const auto found = m_resolutionRequests.find(key);
    if (resolution != 0) {
        if (found == m_resolutionRequests.end()) {
            m_resolutionRequests[key] = Request{t, resolution};
        } else if (found->second.timestamp < t) {
            // The request it replaces was held until now.
            setRequestedValue(t, key, label(found->second.resolution), heldSince(t, found->second.timestamp));
            found->second = Request{t, resolution};
        }
        return;
    }
    if (found == m_resolutionRequests.end()) {
        // A release of a request never seen (made before the recording, or in a sleep): held
        // since timestamp 0, which the container refuses. A slice does not make it its own
        // from its start: a run over the slice's time has no such request either.
        setRequestedValue(t, key, label(0), t);
        return;
    }
    setRequestedValue(t, key, label(found->second.resolution), heldSince(t, found->second.timestamp));
    m_resolutionRequests.erase(found);
}

// A null message does nothing here, as finalizeReports closes the open intervals.
int TimerResolution::process(const pwr::SystemMetadata& system, const pv_driver_msg* message) {
    if (message == nullptr) {
        return 0;
    }
    const os_traced::KernelEvent event(*message);
    const uint16_t id = event.eventId();
    PW_INFO("INFO: INFO: TIMER-RESOLUTION process msg TSC = %llu, cpuidx = %d, SID = %d, plugin ID = %d, metric ID "
            "= %d, msg ID = %d\n",
            static_cast<unsigned long long>(message->tsc), message->cpuidx, getSID(), message->plugin_id,
            message->metric_id, message->msg_id);
    PW_INFO("INFO: TimerResolution : Event %d \n", id);
    // The initial events describe what was in force when the collection began, so they count from
    // its start and not from when they were logged.
    const uint64_t t = id == kInitialGranted || id == kInitialProcessRequest ? system.startTSC : event.timestamp();
    uint8_t reason = kNoReset;
    // A reset belongs to one message. It is used up by the first with its timestamp, also when
    // that message is dropped just below.
    if (message->tsc == m_resetTimestamp) {
        reason = m_resetReason;
        m_resetTimestamp = 0;
        m_resetReason = kNoReset;
    }
    if (!event.hasRecord() || event.provider() == kIgnoredProvider) {
        return 0;
    }
    if (m_system == nullptr) {
        m_system = &system;
    }
    const uint32_t resolution = event.user<uint32_t>(0);
    switch (id) {
        case kGrantedChange:
            // This goes first, since it reads the old resolution and the old timestamp that the
            // next two lines replace.
            setGrantedInterval(t);
            m_lastGrantedChange = t;
            m_currentResolution = resolution;
            break;
        case kInitialGranted:
            // The first initial event sets the resolution; a repeat leaves alone what later events
            // have made of it.
            if (!m_initialResolutionSeen) {
                m_lastGrantedChange = system.startTSC;
                m_currentResolution = resolution;
                m_initialResolutionSeen = true;
            }
            break;
        case kOverrideStart:
            setGrantedInterval(t);
            // Kept so that the end of the override can restore it.
            m_savedOverrideResolution = m_currentResolution;
            m_lastGrantedChange = t;
            // An override gives whole milliseconds: 5 becomes 50000 and is shown as 5 ms.
            m_currentResolution = resolution * 10000u;
            break;
        case kOverrideEnd:
            setGrantedInterval(t);
            m_lastGrantedChange = t;
            // An end without a start seen has nothing to restore, so the current resolution stays
            // in force.
            if (m_savedOverrideResolution != -1) {
                m_currentResolution = static_cast<uint32_t>(m_savedOverrideResolution);
            }
            m_savedOverrideResolution = -1;
            break;
        case kKernelRequest:
            kernelRequest(t, resolution, reason);
            break;
        case kProcessRequest:
        case kInitialProcessRequest: {
            std::u16string name;
            std::size_t next = 0;
            // The first 8 bytes hold the resolution at 0 and the number that becomes the second
            // key part at 4; the name follows at 8. A record that lacks any of it is counted as
            // skipped and changes no request.
            if (!event.hasUser(0, 8) || !event.countedText(8, name, next)) {
                m_skipped.count();
                PW_WARNING("WARNING: timer-resolution request at TSC %llu has no whole requester name; ignored\n",
                           static_cast<unsigned long long>(message->tsc));
                break;
            }
            processRequest(t, resolution, {pwr::u16StringToString(name), pwr::toString(event.user<uint32_t>(4))});
            break;
        }
        default:
            break;
    }
    return 0;
}

// Closes the granted interval and the open requests at the stop, then finalizes both containers.
// The skipped records are told of first, so that this happens even when no metadata was ever set.
int TimerResolution::finalizeReports() {
    m_skipped.sayOnce("timer resolution metric plugin", "resolution requests", "its requested resolution table");
    if (m_system == nullptr) {
        return 0;
    }
    const uint64_t stop = m_system->stopTSC;
    setGrantedInterval(stop);
    // Open requests are closed with the resolution each of them asked for.
    for (const auto& [key, request] : m_resolutionRequests) {
        setRequestedValue(stop, key, label(request.resolution), heldSince(stop, request.timestamp));
    }
    // Emptied so that another call would not write the same requests again.
    m_resolutionRequests.clear();
    if (m_grantedContainer != nullptr && m_grantedContainer->finalizeUnlessEmpty() != 0) {
        PW_DEBUG("DEBUG: timer-resolution metric plugin couldn't finalize the Timer Resolution (Granted) container!\n");
    }
    // A run without requests leaves this container empty, and it is then not finalized.
    if (m_requestedContainer != nullptr && !m_requestedContainer->isEmpty() &&
        m_requestedContainer->finalize() != 0) {
        PW_DEBUG(
            "DEBUG: timer-resolution metric plugin couldn't finalize the Timer Resolution (Requested) container!\n");
    }
    return 0;
}
