// The power resources and functional components of the ACPI D-state plug-in: which devices
// an ACPI power-resource method switches on or off (learnt from the power requests inside
// the ACPI driver on the method's processor), and the components' F-states.
#include <algorithm>
#include <string>

#include "plugins/core/os_traced/acpi_d_state.h"
#include "plugins/core/os_traced/kernel_event.h"
#include "runtime/data_handle.h"
#include "runtime/descriptions.h"
#include "runtime/logging.h"
#include "runtime/system_info.h"

namespace {

constexpr const char* kAcpiPowerResourcesLogTag = "acpi-dstate";
constexpr uint8_t kD0 = 0;
constexpr uint8_t kAcpiPowerResourcesD3Cold = 4;
constexpr uint8_t kPowerOn = 1;
constexpr uint8_t kPowerOff = 2;
constexpr uint32_t kAcpiPowerResourcesMaxState = 6;
// The driver name of the ACPI driver, its terminating zero included.
const std::u16string kAcpiDriver = u"\\Driver\\ACPI";

}  // namespace

// Returns true only when setDeviceState fails. An event that is malformed, names another method or
// has no linked device gives false, just as a handled one does.
bool ACPIDstate::handleAmlMethodTraceEvent(const os_traced::KernelEvent& event, uint16_t processor,
                                           uint64_t timestamp, bool produce) {
    std::u16string path;
    std::size_t next = 0;
    if (!event.countedText(0, path, next) || path.empty()) {
        return false;
    }
    std::u16string resource;
    uint8_t status = 0;
    // The text before the method name identifies the resource: a path "X.PR0._ON" gives the
    // resource "X.PR0" and status 1, and "X.PR0._OFF" gives the same resource and status 2, so
    // both methods share one list of devices.
    std::size_t at = path.find(u"._ON");
    if (at != std::u16string::npos) {
        resource = path.substr(0, at);
        status = kPowerOn;
    } else if ((at = path.find(u"._OFF")) != std::u16string::npos) {
        resource = path.substr(0, at);
        status = kPowerOff;
    } else {
        return false;
    }
    // A zero in the two bytes after the path makes the event be ignored, before any link is learnt
    // from it.
    if (!event.hasUser(next, 2) || event.user<uint16_t>(next) == 0) {
        return false;
    }
    // The list outlives the event. A method that runs with no ACPI request on its processor still
    // reaches the devices linked by earlier runs.
    std::vector<uint64_t>& linked = m_powerResourceDevices[resource];
    const auto requests = m_acpiIrpsByProcessor.find(processor);
    if (requests != m_acpiIrpsByProcessor.end()) {
        for (const uint64_t irp : requests->second) {
            PendingIrp* pending = pendingIrp(irp);
            const uint64_t deviceKey = pending != nullptr ? pending->deviceKey : 0;
            // A device is linked once, however many methods find its request.
            if (std::find(linked.begin(), linked.end(), deviceKey) == linked.end()) {
                linked.push_back(deviceKey);
            }
        }
    }
    for (const uint64_t deviceKey : linked) {
        const auto device = m_devices.find(deviceKey);
        // find is used instead of operator[] so that a linked key without a record is passed over
        // and no empty device is created.
        if (device == m_devices.end()) {
            continue;
        }
        AcpiDeviceRecord& record = device->second;
        // The old D-state has to be handed over before the record changes below. Without produce
        // only the record is brought up to date. A failure leaves this device and the later ones
        // in the list unchanged, while the earlier ones are already switched.
        if (produce && setDeviceState(kDState, record.m_entity, record.m_currentDState, timestamp) != 0) {
            return true;
        }
        record.m_currentPowerStatus = status;
        // Off forces state 4 whatever the device was in. On lifts only state 4 back to 0: a device
        // in state 3 stays in 3.
        if (status == kPowerOff) {
            record.m_currentDState = kAcpiPowerResourcesD3Cold;
        } else if (record.m_currentDState == kAcpiPowerResourcesD3Cold) {
            record.m_currentDState = kD0;
        }
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kAcpiPowerResourcesLogTag,
                   "DEBUG: ## Set Device(%llu) %s which is connected to PowerResource(%s)\n",
                   static_cast<unsigned long long>(deviceKey), status == kPowerOn ? "ON" : "OFF",
                   pwr::u16StringToString(resource).c_str());
    }
    return false;
}

// Files the request under the processor of the event, where handleAmlMethodTraceEvent looks it up,
// until irpReturn removes it.
void ACPIDstate::irpDispatch(const os_traced::KernelEvent& event) {
    if (!event.hasUser(0, 8)) {
        m_skipped.count();
        return;
    }
    std::u16string driver;
    bool terminated = false;
    event.zeroText(16, driver, terminated);
    // A name that runs to the end of the record without its zero may be cut short, so it is not
    // compared.
    if (terminated && driver == kAcpiDriver) {
        m_acpiIrpsByProcessor[event.processor()].insert(event.user<uint64_t>(0));
    }
}

void ACPIDstate::irpReturn(const os_traced::KernelEvent& event) {
    if (!event.hasUser(0, 8)) {
        m_skipped.count();
        return;
    }
    const uint64_t irp = event.user<uint64_t>(0);
    // All processors are searched, not only that of the event, so a request that returns on
    // another processor than it was dispatched on is still found.
    for (auto it = m_acpiIrpsByProcessor.begin(); it != m_acpiIrpsByProcessor.end(); ++it) {
        if (it->second.erase(irp) != 0) {
            if (it->second.empty()) {
                // The erase invalidates the iterator, so the return below must come before the
                // loop could advance it.
                m_acpiIrpsByProcessor.erase(it);
            }
            return;
        }
    }
}

void ACPIDstate::componentCount(const os_traced::KernelEvent& event) {
    std::u16string skipped;
    std::size_t next = 0;
    // The order matters: the text starts after the 21 fixed bytes, and only reading it sets next,
    // where the four bytes of the count lie.
    if (!event.hasUser(0, 21) || !event.countedText(21, skipped, next) || !event.hasUser(next, 4)) {
        m_skipped.count();
        return;
    }
    // An out-of-range state drops the event quietly; it is not added to the skipped count.
    if (event.user<uint8_t>(16) > kAcpiPowerResourcesMaxState) {
        return;
    }
    // Creates the record if the device is new. fStateChange ignores the device until a count above
    // 1 is stored here.
    m_devices[event.user<uint64_t>(0)].m_componentCount = event.user<uint32_t>(next);
}

void ACPIDstate::componentRundown(const os_traced::KernelEvent& event, uint64_t tsc) {
    if (!event.hasUser(0, 20)) {
        m_skipped.count();
        return;
    }
    const uint32_t fState = event.user<uint32_t>(16);
    if ((fState & 0xFF) > kAcpiPowerResourcesMaxState) {
        return;
    }
    const uint64_t deviceKey = event.user<uint64_t>(0);
    const uint32_t index = event.user<uint32_t>(8);
    AcpiDeviceRecord& record = m_devices[deviceKey];
    // Only the first rundown of an index sets up the component. A repeated one must not overwrite
    // the F-state that fStateChange has stored since.
    if (!record.m_knownComponents.insert(index).second) {
        return;
    }
    PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kAcpiPowerResourcesLogTag, "DEBUG: Component rundown timestamp: %llu device class: %s, Component %d\n",
               static_cast<unsigned long long>(tsc), record.m_deviceClass.c_str(), static_cast<int>(index));
    DeviceComponent& component = record.m_components[index];
    component.m_entity = pwr::EntityHandle::create(
        "Component" + std::to_string(index) + " (" + deviceKeyName(deviceKey) + ")", pwr::EntityHandle::getSystemHandle());
    addFStateDescriptor(fState);
    component.m_currentFState = static_cast<int>(fState);
}

// Returns 1 only when the push fails; short records and devices with at most one component give 0.
int ACPIDstate::fStateChange(const os_traced::KernelEvent& event, uint64_t tsc, bool produce) {
    if (!event.hasUser(0, 16)) {
        m_skipped.count();
        return 0;
    }
    AcpiDeviceRecord& record = m_devices[event.user<uint64_t>(0)];
    if (record.m_componentCount <= 1) {
        return 0;
    }
    DeviceComponent& component = record.m_components[event.user<uint32_t>(8)];
    // The F-state being left is pushed first, then replaced by the new one from offset 12. After a
    // failed push the old state stays.
    if (produce && setDeviceState(kFState, component.m_entity, component.m_currentFState, tsc) != 0) {
        return 1;
    }
    component.m_currentFState = static_cast<int>(event.user<uint32_t>(12));
    return 0;
}
