// The wakelock state machine: one record per tracked wakelock, held or released, the
// attributes of its entity, and the values "Acquired" and "Released" that name the state
// that ended at each event.
#include <algorithm>

#include "framework/plugin_environment.h"
#include "metrics/data_element.h"
#include "metrics/metric.h"
#include "plugins/core/os_traced/wakelock.h"
#include "runtime/data.h"
#include "runtime/data_handle.h"
#include "runtime/logging.h"
#include "runtime/process_manager.h"

namespace {

// Serves both as the code attached to an entity and as the index of its label in kMaskNames.
constexpr int kTimeoutMask = 2;
// Added with OR, so the record's own mask is kept: 3 | 4 gives 7.
constexpr int kUnlockAllBit = 4;
constexpr int kWakelockStateMachineKernelKind = 5;

}  // namespace

// Code and label are passed apart, since releaseAllWakelocks uses a label of its own. Without an
// entity or the attribute nothing is attached.
void Wakelock::putMask(pwr::EntityHandle* entity, int code, const char* label) {
    if (entity != nullptr && m_maskAttribute != nullptr) {
        entity->addAttributeValue(m_maskAttribute,
                                  pwr::Data(*pwr::NameValuePair::create(static_cast<uint32_t>(code), "", label)));
    }
}

void Wakelock::putTimeout(pwr::EntityHandle* entity, uint64_t timeout) {
    if (entity != nullptr && m_timeoutAttribute != nullptr) {
        entity->addAttributeValue(
            m_timeoutAttribute,
            pwr::Data(*pwr::NameValuePair::create(static_cast<uint32_t>(timeout), "", "WAKELOCK_TIMEOUT")));
    }
}

// Reports that the given state ended at the timestamp. One data element is shared by the
// wakelocks, so its entity and value must be set right before setData. Returns 1 when a part is
// missing or refused.
int Wakelock::setWakelockValue(int origin, const pwr::EntityHandle* entity, int state, uint64_t timestamp) {
    // A null entity is caught here, so addWakelock can pass on what create returned.
    if (m_wakelockElement == nullptr || entity == nullptr) {
        return 1;
    }
    m_wakelockElement->setEntity(entity);
    if (m_wakelockElement->setValue(*m_stateDescriptors[state]) != 0) {
        PW_WARNING("WARNING: wakelock metric plugin couldn't set value for Data Element at TSC %llu!\n",
                   static_cast<unsigned long long>(timestamp));
        return 1;
    }
    pwr::Metric* container = origin != 0 ? m_userWakelockTraceMsgTable.get() : m_kernelWakelockTraceMsgTable.get();
    if (container->setData(timestamp, *m_wakelockElement, 0) != 0) {
        PW_WARNING(origin != 0 ? "WARNING: wakelock metric plugin couldn't set data for user container at TSC %llu!\n"
                               : "WARNING: wakelock metric plugin couldn't set data for kernel container at TSC %llu!\n",
                   static_cast<unsigned long long>(timestamp));
        return 1;
    }
    return 0;
}

// Starts tracking a wakelock that handleWakelockEvent did not find. The value names the state
// before the event: a first event at 500 that is a release reports Acquired up to 500 and files
// the record in m_released. An acquire without a timeout reports Released and files it in m_held.
int Wakelock::addWakelock(const WakelockEvent& event) {
    // A release of a wakelock not tracked yet: it was held until now.
    const bool releasing = event.action == 1;
    pwr::EntityHandle* entity = nullptr;
    if (event.origin == 1) {
        entity = pwr::EntityHandle::create(event.name, m_userEntity);
        const pwr::Process* holder = pwr::Process::get(event.pid);
        if (holder != nullptr && holder->getPath() == "Unknown") {
            PW_WARNING("WARNING: WARNING : The Wakelock %s with Pid %d has an unknown process name\n",
                       event.name.c_str(), event.pid);
        }
        // A holder that started after the event cannot own it; the call fails before a record
        // exists.
        if (holder != nullptr && holder->getStartTime() > event.timestamp) {
            PW_WARNING("WARNING: ERROR : The Wakelock %s with Pid %d has an invalid process start time\n",
                       event.name.c_str(), event.pid);
            return 1;
        }
        std::string package = "Unknown";
        const auto found = m_uidPackageMap.find(event.uid);
        if (found == m_uidPackageMap.end() || found->second.empty()) {
            PW_WARNING("WARNING: Uid %d does not exist in the list !\n", static_cast<int>(event.uid));
        } else {
            package = found->second.front();
        }
        if (entity != nullptr) {
            entity->addAttributeValue(m_apkAttribute, pwr::Data(*pwr::NameValuePair::create(event.uid, "UID", package)));
            // Keeps the index inside kKindNames. The record below gets the event's own kind,
            // because later events are matched against that.
            const int kind = std::clamp(event.kind, 0, kWakelockStateMachineKernelKind);
            entity->addAttributeValue(
                m_flagAttribute, pwr::Data(*pwr::NameValuePair::create(static_cast<uint32_t>(kind), "", kKindNames[kind])));
            if (holder != nullptr) {
                entity->addAttributeValue(pwr::Attribute::get(pwr::AttributeType::Process), pwr::Data(*holder));
            }
        }
        // m_records owns the record while m_held and m_released keep pointers to it, so the
        // container must never move its elements.
        m_records.push_back({event.name, event.timestamp, event.kind, 1, event.maskCode, entity});
        (releasing ? m_released : m_held).push_back(&m_records.back());
        return setWakelockValue(1, entity, releasing ? kAcquired : kReleased, event.timestamp);
    }
    entity = pwr::EntityHandle::create(event.name, m_kernelEntity);
    // A kernel event brings its process name along, so the process is registered from the event
    // before it is looked up.
    if (pwr::ProcessManager::create(pwr::ProcessDescription(event.pid, event.timestamp, -1, event.processName)) != 0) {
        PW_WARNING("WARNING: ERROR: Could not create Kernel Wakelock ProcessDescription \n");
        return 1;
    }
    const pwr::Process* holder = pwr::Process::get(event.pid);
    PW_INFO("INFO: Kernel Wakelock %s : Pid => Process_Name  = %d => %s \n", event.name.c_str(), event.pid,
            holder != nullptr ? holder->getPath().c_str() : "");
    if (entity != nullptr && holder != nullptr) {
        entity->addAttributeValue(pwr::Attribute::get(pwr::AttributeType::Process), pwr::Data(*holder));
    }
    m_records.push_back({event.name, event.timestamp, kWakelockStateMachineKernelKind, event.origin, event.maskCode, entity});
    WakelockRecord* record = &m_records.back();
    if (event.timeout == 0) {
        (releasing ? m_released : m_held).push_back(record);
        return setWakelockValue(event.origin, entity, releasing ? kAcquired : kReleased, event.timestamp);
    }
    // With a timeout the record is filed as released whatever the action, so a later acquire finds
    // it there and releaseAllWakelocks does not treat it as held.
    m_released.push_back(record);
    putMask(entity, kTimeoutMask, kMaskNames[kTimeoutMask]);
    putTimeout(entity, event.timeout);
    return setWakelockValue(event.origin, entity, kAcquired, event.timestamp);
}

// Moves a record between m_held and m_released. A release searches m_held and an acquire
// m_released; without a match addWakelock makes a new record, so a second acquire with no released
// match gets a record of its own.
int Wakelock::handleWakelockEvent(const WakelockEvent& event) {
    // An event after the run's stop (a record that closes a slice's intervals, a log line
    // stamped later than it was read) changes no state within the run.
    if (event.timestamp > m_runLast) {
        return 0;
    }
    const bool user = event.origin != 0;
    // User wakelocks match by name and kind, kernel ones by name alone. find_if takes the first
    // match, the one filed longest ago.
    const auto matches = [&](const WakelockRecord* record) {
        return record->name == event.name && (!user || record->kind == event.kind);
    };
    if (event.action == 1) {
        const auto found = std::find_if(m_held.begin(), m_held.end(), matches);
        if (found == m_held.end()) {
            return addWakelock(event);
        }
        WakelockRecord* record = *found;
        if (event.timestamp == record->start) {
            // A hold of zero length, user or kernel: the record is dropped, nothing reported.
            m_held.erase(found);
            // The pointer has left m_held before the record is destroyed. The comparison goes by
            // address, since several records may share a name.
            m_records.remove_if([record](const WakelockRecord& r) { return &r == record; });
            return 0;
        }
        // Attaches the mask stored with the hold that ends now. The clamp applies to the label
        // only; the code goes out as stored.
        putMask(record->entity, record->maskCode, kMaskNames[std::clamp(record->maskCode, 0, 4)]);
        // The value is reported before the lists change, so after a failure the record is still
        // held.
        if (setWakelockValue(event.origin, record->entity, kAcquired, event.timestamp) != 0) {
            return 1;
        }
        m_held.erase(found);
        m_released.push_back(record);
        return 0;
    }
    const auto found = std::find_if(m_released.begin(), m_released.end(), matches);
    if (found == m_released.end()) {
        return addWakelock(event);
    }
    WakelockRecord* record = *found;
    // The start is what a later release is compared with to find a hold of zero length.
    if (event.action == 0) {
        record->start = event.timestamp;
    }
    record->maskCode = event.maskCode;
    // User events and kernel events without a timeout become held. A kernel event with a timeout
    // stays in m_released and only gets its mask and timeout, with no value reported.
    if (user || event.timeout == 0) {
        m_released.erase(found);
        m_held.push_back(record);
        return setWakelockValue(event.origin, record->entity, kReleased, event.timestamp) != 0 ? 1 : 0;
    }
    putMask(record->entity, kTimeoutMask, kMaskNames[kTimeoutMask]);
    putTimeout(record->entity, event.timeout);
    return 0;
}

// Closes the last interval of the tracked wakelocks at the stop. The lists stay as they are, and
// the first failure ends the call.
int Wakelock::releaseAllWakelocks(uint64_t stop) {
    for (WakelockRecord* record : m_held) {
        putMask(record->entity, record->maskCode | kUnlockAllBit, "WAKE_UNLOCK_ALL");
        if (setWakelockValue(record->origin, record->entity, kAcquired, stop) != 0) {
            return 1;
        }
    }
    // Released records need a closing value too: a value names the state that ended, so the time
    // since their last release would otherwise have no state.
    for (WakelockRecord* record : m_released) {
        if (setWakelockValue(record->origin, record->entity, kReleased, stop) != 0) {
            return 1;
        }
    }
    return 0;
}
