/*
 * Turns the operating system's power events into per-device D-state and per-component F-state
 * residency tables. The rundown events create or complete the device records, power requests and
 * completions change them, and before such a change the state that just ended is pushed through
 * setDeviceState. Sleep, wake and the end of the run push a state for the reported devices without
 * changing the records. The tables must exist before process does any work, so initReports comes
 * first, and finalizeReports closes them after the null message that ends the event stream.
 */
#include "plugins/core/os_traced/acpi_d_state.h"

#include <algorithm>
#include <cstdio>

#include "framework/metadata.h"
#include "framework/plugin_capability.h"
#include "framework/plugin_environment.h"
#include "framework/system_metadata.h"
#include "framework/writer_stream.h"
#include "metrics/data_element.h"
#include "metrics/metric.h"
#include "plugins/core/os_traced/kernel_event.h"
#include "runtime/data.h"
#include "runtime/data_handle.h"
#include "runtime/descriptions.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"
#include "runtime/system_info.h"
#include "runtime/writer_message.h"

namespace {

constexpr const char* kAcpiDStateUUID = "9961be20-f3c7-11e6-9598-0800200c9a66";
constexpr const char* kLogTag = "acpi-dstate";
constexpr const char* kNoDeviceFilter = "no-device-filter";
constexpr const pwr::os::Guid kKernelAcpi = {
    0xc514638f, 0x7723, 0x485b, {0xbc, 0xfc, 0x96, 0x56, 0x5d, 0x73, 0x5d, 0x4a}};

constexpr uint32_t kD3Hot = 3;
constexpr uint32_t kD3Cold = 4;
constexpr uint32_t kD3Unknown = 5;
// The D-state constants double as keys of m_dStateDescriptors and as indexes into kDStateNames, so
// 5 and 6 are reporting values that follow the five real states 0 to 4.
constexpr uint32_t kDUnknown = 6;
constexpr uint32_t kFUnknown = 2;
// Upper bound for a state in a device rundown and for a D value in setDeviceState. The 255 of a
// record with no known state lies above it and is therefore never pushed.
constexpr uint32_t kMaxState = 6;
// Stands for "no reset pending" and must differ from 1 and 2, the reasons for which process holds
// back samples.
constexpr uint8_t kNoReset = 5;

// These ids are looked up only after the events of kKernelAcpi have been handled, because ids are
// unique only within one provider: 7 is kIrpStart here and a method event there.
enum EventId : uint16_t {
    kIrpStart = 7,
    kIrpStop = 8,
    kIrpDispatch = 20,
    kIrpReturn = 21,
    kWakeDevicesPhaseStart = 37,
    kPresleepNotification = 42,
    kDeviceRundown = 136,
    kComponentCount = 304,
    kComponentRundown = 311,
    kFStateChange = 313,
};

// Position equals state number: initReports names state 3 from entry 3. A new name must go in at
// its own number, and the loop there reads up to entry 6 when a sleep was recorded.
constexpr const char* kDStateNames[] = {"D0", "D1", "D2", "D3Hot", "D3Cold", "D3Unknown", "Unknown"};

// Whether the state events hold a sleep: then the walks at the return push "Unknown".
bool sleepRecorded() {
    if (g_pluginEnvironment == nullptr) {
        return false;
    }
    if (g_pluginEnvironment->checkResetOccurred()) {
        return true;
    }
    for (const auto& [timestamp, state] : g_pluginEnvironment->getSystemStateEvents()) {
        if (state != 1) {
            return true;
        }
    }
    return false;
}

}  // namespace

// The D-state a device's time up to now is reported in: D3 whose power status no event told
// (the state of a rundown before the run) is D3Unknown.
static int reportedDState(const AcpiDeviceRecord& record) {
    if (record.m_currentPowerStatus == 0 && record.m_currentDState == kD3Hot) {
        return kD3Unknown;
    }
    return record.m_currentDState;
}

std::string deviceKeyName(uint64_t deviceKey) {
    // Ten characters and the terminator are the longest result, so 16 bytes suffice. The key
    // 0xffff8a0212345678, for example, becomes "0x12345678".
    char text[16];
    std::snprintf(text, sizeof(text), "0x%x", static_cast<uint32_t>(deviceKey));
    return text;
}

void AcpiDeviceRecord::updateDeviceResidency(uint8_t newState) {
    // States above 4 are left alone: 255 waits for the rundown to give a first state, and a
    // rundown value of 5 or 6 stays for the run.
    if (m_currentDState <= kD3Cold) {
        // Asked for 3 with status 2, the record goes to 4; with status 0 or 1 it goes to 3. The
        // status must therefore be up to date before this call, since a later change of it does
        // not alter the state by itself.
        if (newState == kD3Hot && m_currentPowerStatus == 2) {
            newState = kD3Cold;
        }
        m_currentDState = newState;
    }
    PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kLogTag,
               "DEBUG: updateDeviceResidency: m_currentDState = %u, m_currentPowerStatus = %u (on = 1, off = 2)\n\n",
               m_currentDState, m_currentPowerStatus);
}

ACPIDstate::ACPIDstate() : MetricPlugin(kAcpiDStateUUID) {
    auto* capability = new pwr::MetricPluginCapability("acpi-dstate", "Device state (D0-D3) residency",
                                                       "ACPI-DSTATE", 0, "device");
    capability->addGroupName("sys");
    // The OS trace session it reads is not kept in a continuous collection.
    capability->setOrResetContinuousCollectionSupport(false);
    addCapability(capability);
}

ACPIDstate::~ACPIDstate() = default;

// Drops what an earlier run left behind. Afterwards the device classes have to come in again
// through processMetadata, and process ignores events until initReports has built new tables.
void ACPIDstate::beginRun_i(pwr::RunPhase) {
    m_reportStream = nullptr;
    // The broadcast option stays: it is given before the run begins.
    m_dStateDescriptors.clear();
    m_fStateDescriptors.clear();
    m_devices.clear();
    m_deviceClasses.clear();
    m_acpiIrpsByProcessor.clear();
    m_pendingPowerIrps.clear();
    m_powerResourceDevices.clear();
    m_dStateMetric.reset();
    m_fStateMetric.reset();
    m_systemMetadata = nullptr;
    m_dataElement.reset();
    m_rundownDevices.clear();
    m_resetTsc = 0;
    m_resetReason = kNoReset;
    m_presleepSeen = false;
    m_asleep = false;
    m_missingReportsWarned = false;
    m_skipped.clear();
}

// Only the exact text switches the filter off, and nothing switches it on again during the
// object's life. The sleep and wake walks and the final pass then include devices that
// isDeviceOfInterest would turn away.
void ACPIDstate::handleBroadcastOption(const std::string& option) {
    if (option == kNoDeviceFilter) {
        m_noDeviceFilter = true;
    }
}

// Only remembers the reset. process applies it to the message that carries the same TSC, so this
// has to be called before that message arrives.
Plugin::ResetReturnCode ACPIDstate::reset(ResetReason reason, uint64_t timestamp, const pwr::SystemMetadata&) {
    m_resetTsc = timestamp;
    m_resetReason = static_cast<uint8_t>(reason);
    return 0;
}

int ACPIDstate::initializeCollection(std::vector<pwr::InputMsg*>&, std::vector<pwr::Metadata*>& metadata,
                                     const std::string&, const pwr::OptionPairs&, const pwr::SystemMetadata&) {
    m_deviceClasses.clear();
    if (getDeviceNames(m_deviceClasses) != 0) {
        // The classes only label the devices: the feature is collected without them.
        m_deviceClasses.clear();
        PW_ERROR("NOTE: acpi-dstate: the device classes could not be read; devices are shown and filtered by their "
                 "instance path alone.\n");
    }
    // The record is added even when no class could be read, and then holds no values. Its metric
    // ID 0 is the one processMetadata insists on.
    auto* record = new pwr::MetricMetadata(getSID(), 0);
    for (const auto& [id, deviceClass] : m_deviceClasses) {
        record->addValue(id, deviceClass);
    }
    metadata.push_back(record);
    return 0;
}

// Takes back the classes that initializeCollection stored. Metadata of another type is passed over
// with 0, while a null pointer or a foreign metric ID is an error. It must run before the device
// rundowns, which copy the class into each record once.
int ACPIDstate::processMetadata(const pwr::Metadata* metadata) {
    if (metadata == nullptr) {
        return 1;
    }
    const auto* values = dynamic_cast<const pwr::MetricMetadata*>(metadata);
    if (values == nullptr) {
        return 0;
    }
    if (values->getMetricID() != 0) {
        PW_WARNING("WARNING: invalid metric ID %d received in ACPI DState::%s\n", values->getMetricID(),
                   "ACPIDstate::processMetadata");
        return 1;
    }
    // The received map replaces the old one instead of being merged into it. Keys are kept as they
    // come, and deviceRundown looks them up in upper case, so a key with lower-case letters would
    // not match.
    m_deviceClasses.clear();
    for (const auto& [key, value] : values->getValues()) {
        PW_DEBUG("DEBUG: META: [%s] ==> %s\n", key.c_str(), value.c_str());
        m_deviceClasses[key] = value;
    }
    return 0;
}

int ACPIDstate::initReports(WriterStream* stream, const pwr::SystemMetadata& system) {
    // Only the address is kept and finalizeReports reads through it, so the caller's object must
    // live until then.
    m_systemMetadata = &system;
    m_reportStream = stream;
    // Both metrics are built in local pointers and moved to the members at the very end. An early
    // return on an error thus leaves the members null after beginRun_i, and process then warns
    // once and ignores the events instead of filling half-built tables.
    const std::string featureTag = pwr::getUpperCaseString("acpi-dstate");
    auto dMetric = std::make_unique<pwr::Metric>("ACPI D-State (OS)", pwr::Metric::TracedValueTransition,
                                                 "OS-TRACED-ACPI-DSTATE-RESIDENCY", featureTag, system, nullptr);
    dMetric->setPreMetricTextInfo(
        "Note: Incorrect PEP constraints may prevent devices from entering D3. Use Vexel Dorrin to review "
        "constraint issues if device is not entering D3 as expected.");
    dMetric->setPreMetricTextInfo(
        "Note: D3Unknown time occurs when a device has entered D3 prior to starting a Pavrit collection. This "
        "occurs because the collection does not capture the event needed to distinguish D3Cold from D3Hot so this "
        "time is labeled D3Unknown instead.");
    dMetric->setPreMetricTextInfo(
        "Note: Some devices may display D3Hot instead of D3Cold or vice versa. To be certain check the PCIe LPM "
        "Summary table (-f pcie-lpm) if link is in L2/L3/Down state then device is in D3Cold and if link is in "
        "L1.1/L1.2 state then the device is in D3Hot.");
    const bool unknown = sleepRecorded();
    std::vector<const pwr::DataDescriptor*> dValues;
    // Runs to 6 when a sleep was recorded and to 5 otherwise, giving seven or six values. Without
    // descriptor 6 a later push of the unknown state is dropped by setDeviceState with a debug
    // message.
    for (uint32_t state = 0; state <= (unknown ? kDUnknown : kD3Unknown); ++state) {
        m_dStateDescriptors[state] = pwr::DataDescriptor::create(pwr::DataDescriptorBuilder(kDStateNames[state], ""));
        dValues.push_back(m_dStateDescriptors[state]);
    }
    if (dMetric->setFiniteSetValues(dValues) != 0) {
        PW_WARNING("WARNING:  couldn't populate finite set of D-state values!\n");
        return -1;
    }
    if (dMetric->setValueGroupInfo(pwr::FieldDescription("D State", "")) != 0) {
        PW_WARNING("WARNING: couldn't set value group info for D state metric!\n");
        return 1;
    }
    // The same three attribute pointers are attached to the column here and given values on each
    // entity in deviceRundown, which ties a device's values to the table. They must exist before
    // the first rundown is processed.
    m_deviceClassAttr = pwr::Attribute::create("Device Class", nullptr, pwr::AttributeType::Custom);
    m_friendlyNameAttr = pwr::Attribute::create("Friendly Name", nullptr, pwr::AttributeType::Custom);
    m_instanceNameAttr = pwr::Attribute::create("Instance Name", nullptr, pwr::AttributeType::Custom);
    pwr::FieldDescription deviceColumn("Device ID", "");
    deviceColumn.addAttribute(m_deviceClassAttr);
    deviceColumn.addAttribute(m_friendlyNameAttr);
    deviceColumn.addAttribute(m_instanceNameAttr);
    dMetric->setEntityGroupInfo(deviceColumn);

    auto fMetric = std::make_unique<pwr::Metric>("ACPI F-state (OS)", pwr::Metric::TracedValueTransition,
                                                 "OS-TRACED-ACPI-FSTATE-RESIDENCY", featureTag, system, nullptr);
    m_fStateDescriptors[0] = pwr::DataDescriptor::create(pwr::DataDescriptorBuilder("F0", ""));
    m_fStateDescriptors[1] = pwr::DataDescriptor::create(pwr::DataDescriptorBuilder("F1", ""));
    if (unknown) {
        m_fStateDescriptors[kFUnknown] = pwr::DataDescriptor::create(pwr::DataDescriptorBuilder("Unknown", ""));
    }
    std::vector<const pwr::DataDescriptor*> fValues;
    // The map yields its keys in ascending order, so F0 and F1 come first. F-states that
    // addFStateDescriptor entered before this point are included as well.
    for (const auto& [value, descriptor] : m_fStateDescriptors) {
        fValues.push_back(descriptor);
    }
    if (fMetric->setFiniteSetValues(fValues) != 0) {
        PW_WARNING("WARNING:  couldn't populate finite set of F-state values!\n");
        return 1;
    }
    if (fMetric->setValueGroupInfo(pwr::FieldDescription("F State", "")) != 0) {
        PW_WARNING("WARNING: couldn't set value group info for F state!\n");
        return 1;
    }
    fMetric->setEntityGroupInfo(pwr::FieldDescription("Component Name(Device ID)", ""));
    m_dataElement = std::make_unique<pwr::DataElement>(pwr::EntityHandle::getSystemHandle(), nullptr);
    m_dStateMetric = std::move(dMetric);
    m_fStateMetric = std::move(fMetric);
    return 0;
}

// Makes an F-state beyond those set up in initReports reportable; setDeviceState would otherwise
// drop it. Calling it again for a known value changes nothing. Before the metric exists the
// descriptor is only stored, and initReports picks it up from the map.
void ACPIDstate::addFStateDescriptor(uint32_t value) {
    if (m_fStateDescriptors.count(value) != 0) {
        return;
    }
    const pwr::DataDescriptor* descriptor =
        pwr::DataDescriptor::create(pwr::DataDescriptorBuilder("F" + std::to_string(value), ""));
    m_fStateDescriptors[value] = descriptor;
    // Reported like the others: the table's values grow with it.
    if (m_fStateMetric != nullptr) {
        m_fStateMetric->setFiniteSetValues({descriptor});
    }
}

int ACPIDstate::setDeviceState(int kind, const pwr::EntityHandle* entity, int value, uint64_t timestamp) {
    // Null entities occur when a rundown could not create one. Such a record is still tracked, but
    // it adds no rows and does not count as an error.
    if (entity == nullptr || m_dataElement == nullptr || (kind != kDState && kind != kFState)) {
        return 0;
    }
    const bool d = kind == kDState;
    if (d && (value < 0 || static_cast<uint32_t>(value) > kMaxState)) {
        return 0;
    }
    const auto& descriptors = d ? m_dStateDescriptors : m_fStateDescriptors;
    // The sign is tested before the cast, as -1 would turn into a huge key. A component whose
    // F-state is not yet known holds -1 and so ends here without a sample.
    const auto found = value < 0 ? descriptors.end() : descriptors.find(static_cast<uint32_t>(value));
    if (found == descriptors.end()) {
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kLogTag, "DEBUG: %s-state %d has no descriptor; nothing pushed at TSC %llu\n",
                   d ? "D" : "F", value, static_cast<unsigned long long>(timestamp));
        return 0;
    }
    // One data element serves both tables and is overwritten for each push, so entity and value
    // must both be set before setData.
    m_dataElement->setEntity(entity);
    if (m_dataElement->setValue(*found->second) != 0) {
        PW_WARNING(d ? "WARNING: acpi dstate metric plugin couldn't set value for Data Element at TSC %llu!\n"
                     : "WARNING: acpi dstate metric plugin couldn't set value for F state Data Element at TSC %llu!\n",
                   static_cast<unsigned long long>(timestamp));
        return 1;
    }
    // Dereferencing is allowed because initReports creates the data element and both metrics
    // together, and beginRun_i clears them together: an existing element implies both tables.
    pwr::Metric& metric = d ? *m_dStateMetric : *m_fStateMetric;
    if (metric.setData(timestamp, *m_dataElement, 0) != 0) {
        PW_WARNING(d ? "WARNING:  acpi metric plugin couldn't set data for D state container at TSC %llu!\n"
                     : "WARNING:  acpi metric plugin couldn't set data for F state container at TSC %llu!\n",
                   static_cast<unsigned long long>(timestamp));
        return 1;
    }
    return 0;
}

// Binary search, which relies on the vector being sorted by IRP key. The returned pointer goes
// into the vector and is valid only until the next insert or erase; null means no request with
// this key is open.
ACPIDstate::PendingIrp* ACPIDstate::pendingIrp(uint64_t irp) {
    const auto at = std::lower_bound(m_pendingPowerIrps.begin(), m_pendingPowerIrps.end(), irp,
                                     [](const PendingIrp& p, uint64_t key) { return p.irp < key; });
    return at != m_pendingPowerIrps.end() && at->irp == irp ? &*at : nullptr;
}

// A request moves the device to its new state at once, without waiting for the completion. It is
// also kept as pending, because the completion event is read for its IRP key alone and needs the
// device and state from here.
int ACPIDstate::irpStart(const os_traced::KernelEvent& event, uint64_t tsc, bool produce) {
    const uint64_t irp = event.user<uint64_t>(0);
    const uint32_t kind = event.user<uint32_t>(8);
    std::u16string unused;
    std::size_t next = 0;
    // The fixed fields take 8 + 4 + 1 + 8 = 21 bytes, and a counted text of varying length
    // follows. The requested state is the byte after that text, so its offset is known only once
    // countedText has set next.
    if (!event.hasUser(0, 21) || !event.countedText(21, unused, next) || !event.hasUser(next, 1)) {
        m_skipped.count();
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kLogTag, "DEBUG: device power request at TSC %llu is cut short; ignored\n",
                   static_cast<unsigned long long>(tsc));
        return 0;
    }
    if (kind == 0 || (kind == 1 && event.user<uint8_t>(12) == 3)) {
        return 0;
    }
    const uint64_t deviceKey = event.user<uint64_t>(13);
    const uint8_t requested = event.user<uint8_t>(next);
    const auto device = m_devices.find(deviceKey);
    if (device != m_devices.end()) {
        AcpiDeviceRecord& record = device->second;
        // The push comes before the update because a sample names the state that ends at this TSC.
        // For a device going from 0 to 3 at TSC 5000, state 0 is pushed with 5000 and 3 is
        // recorded afterwards; the other order would credit the past time to 3.
        if (produce && setDeviceState(kDState, record.m_entity, record.m_currentDState, tsc) != 0) {
            return 1;
        }
        record.updateDeviceResidency(requested);
    }
    // The request is stored even when the device is not known yet, so a rundown arriving before
    // the completion can still supply the record. An IRP key seen again overwrites its old entry,
    // which keeps the keys unique.
    if (PendingIrp* pending = pendingIrp(irp)) {
        *pending = PendingIrp{irp, deviceKey, requested};
    } else {
        // Inserting at the lower bound keeps the order that pendingIrp searches by; appending at
        // the end would break later lookups.
        const auto at = std::lower_bound(m_pendingPowerIrps.begin(), m_pendingPowerIrps.end(), irp,
                                         [](const PendingIrp& p, uint64_t key) { return p.irp < key; });
        m_pendingPowerIrps.insert(at, PendingIrp{irp, deviceKey, requested});
    }
    return 0;
}

int ACPIDstate::irpStop(const os_traced::KernelEvent& event, uint64_t tsc, bool produce) {
    if (!event.hasUser(0, 8)) {
        m_skipped.count();
        return 0;
    }
    PendingIrp* pending = pendingIrp(event.user<uint64_t>(0));
    // A completion without a stored request is normal, for instance when the request came before
    // collection or was one that irpStart passes over.
    if (pending == nullptr) {
        return 0;
    }
    const auto device = m_devices.find(pending->deviceKey);
    if (device != m_devices.end()) {
        AcpiDeviceRecord& record = device->second;
        if (produce && setDeviceState(kDState, record.m_entity, record.m_currentDState, tsc) != 0) {
            return 1;
        }
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kLogTag, "DEBUG: IRP_STOP_EVENT_ID for device: %s\n",
                   record.m_friendlyName.c_str());
        // The request is applied a second time because the power status may have changed since the
        // start. A request for 3 made at status 1 recorded 3; if the status is 2 by now, the same
        // request gives 4.
        record.updateDeviceResidency(pending->requestedState);
    } else {
        PW_WARNING("WARNING: Initial state for device %llu is not known. This should not happen",
                   static_cast<unsigned long long>(pending->deviceKey));
    }
    // The pointer difference is the entry's index. It still holds, as nothing was inserted or
    // erased since the lookup.
    m_pendingPowerIrps.erase(m_pendingPowerIrps.begin() + (pending - m_pendingPowerIrps.data()));
    return 0;
}

// Gives a device its names, entity and first state. No sample is pushed, since the time before the
// rundown has no known state; the state set here is pushed when it ends.
void ACPIDstate::deviceRundown(const os_traced::KernelEvent& event, uint64_t tsc, bool produce) {
    std::u16string instancePath;
    std::u16string friendlyName;
    std::size_t next = 0;
    if (!event.hasUser(0, 9) || !event.countedText(9, instancePath, next) ||
        !event.countedText(next, friendlyName, next)) {
        m_skipped.count();
        PW_WARNING("WARNING: device rundown at TSC %llu is cut short; ignored\n", static_cast<unsigned long long>(tsc));
        return;
    }
    const uint64_t deviceKey = event.user<uint64_t>(0);
    const uint8_t state = event.user<uint8_t>(8);
    // The first usable rundown of a device wins. The range test stands before the insert, so a
    // rundown with state 7 does not mark the device as seen and a later one with a valid state is
    // still taken.
    if (state > kMaxState || !m_rundownDevices.insert(deviceKey).second) {
        return;
    }
    AcpiDeviceRecord& record = m_devices[deviceKey];
    if (!instancePath.empty()) {
        record.m_deviceId = pwr::u16StringToString(instancePath);
        const auto found = m_deviceClasses.find(pwr::getUpperCaseString(record.m_deviceId));
        record.m_deviceClass = found != m_deviceClasses.end() ? found->second : std::string();
    }
    record.m_friendlyName = pwr::u16StringToString(friendlyName);
    pwr::EntityHandle* entity = pwr::EntityHandle::create(deviceKeyName(deviceKey), pwr::EntityHandle::getSystemHandle());
    if (entity != nullptr) {
        entity->addAttributeValue(m_deviceClassAttr, pwr::Data(record.m_deviceClass));
        entity->addAttributeValue(m_friendlyNameAttr, pwr::Data(record.m_friendlyName));
        entity->addAttributeValue(m_instanceNameAttr, pwr::Data(pwr::getUpperCaseString(record.m_deviceId)));
    }
    record.m_entity = entity;
    PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kLogTag,
               "DEBUG: Rundown timestamp: %llu device ID: %s, friendly name: %s and power state: %lu and power "
               "status: %lu produceSample %d\n",
               static_cast<unsigned long long>(tsc), deviceKeyName(deviceKey).c_str(), record.m_friendlyName.c_str(),
               static_cast<unsigned long>(state), static_cast<unsigned long>(record.m_currentPowerStatus),
               produce ? 1 : 0);
    // A record that already has a state keeps it, and a differing rundown only causes a warning,
    // apart from the correction for state 0 below.
    if (record.m_currentDState == AcpiDeviceRecord::kUnknownState) {
        record.m_currentDState = state;
    } else if (record.m_currentDState != state) {
        PW_WARNING("WARNING: Current State for the device %llu\n does not match with the new State",
                   static_cast<unsigned long long>(deviceKey));
    }
    // A device in state 0 must have power, so its status becomes 1 and a recorded 4 is put back to
    // 0. For other states the status stays as it was: a new record in state 3 keeps 0 and is
    // reported as D3Unknown.
    if (state == 0) {
        record.m_currentPowerStatus = 1;
        if (record.m_currentDState == kD3Cold) {
            record.m_currentDState = 0;
        }
    }
}

// Closes the running state at a sleep and the sleep itself at the wake. A device in D0 with a
// sleep at TSC 1000 and a wake at 5000 gets D0 up to 1000 and Unknown up to 5000. The records are
// left as they are, so D0 carries on from 5000.
int ACPIDstate::walkDevices(uint64_t tsc, bool presleep) {
    // A wake with no sleep notification before it in the run pushes the recorded states, as
    // nothing shows where the unknown time would begin.
    const bool unknown = !presleep && m_presleepSeen;
    const char* event = presleep ? "PRESLEEP_NOTIFICATION_EVENT_ID" : "WAKEDEVICES_PHASESTART_EVENT_ID";
    if (!presleep) {
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kLogTag,
                   unknown ? "DEBUG: PRESLEEP_NOTIFICATION_EVENT is detected in acpi-dstate"
                           : "DEBUG: PRESLEEP_NOTIFICATION_EVENT not detected in acpi-dstate");
    }
    for (const auto& [key, record] : m_devices) {
        // The devices the end of the run reports, no others: a device the filter leaves out
        // would otherwise show up only in runs with a sleep, with its time cut short.
        if (!m_noDeviceFilter && !isDeviceOfInterest(key)) {
            continue;
        }
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kLogTag,
                   "DEBUG: %s timestamp: %llu device name: %s power state: %u produceSample %d\n", event,
                   static_cast<unsigned long long>(tsc), record.m_deviceClass.c_str(), record.m_currentDState, 1);
        if (setDeviceState(kDState, record.m_entity, unknown ? static_cast<int>(kDUnknown) : reportedDState(record),
                           tsc) != 0) {
            PW_WARNING("WARNING: metric plugin couldn't finalizeResidency for D-state at TSC %llu!\n",
                       static_cast<unsigned long long>(tsc));
            return 1;
        }
        // Devices with at most one component get no F-state rows; finalizeResidency applies the
        // same test, and the two must agree.
        if (record.m_componentCount <= 1) {
            continue;
        }
        for (const auto& [index, component] : record.m_components) {
            if (setDeviceState(kFState, component.m_entity, unknown ? static_cast<int>(kFUnknown) : component.m_currentFState,
                               tsc) != 0) {
                PW_WARNING("WARNING: metric plugin couldn't finalizeResidency for F-state at TSC %llu!\n",
                           static_cast<unsigned long long>(tsc));
                return 1;
            }
        }
    }
    return 0;
}

int ACPIDstate::process(const pwr::SystemMetadata& system, const pv_driver_msg* message) {
    if (m_dStateMetric == nullptr || m_fStateMetric == nullptr || m_dataElement == nullptr) {
        if (!m_missingReportsWarned) {
            PW_WARNING("WARNING: acpi dstate has no tables: its events are ignored\n");
            m_missingReportsWarned = true;
        }
        return 0;
    }
    // A null message marks the end of the events. The states still in force are then pushed with
    // the stop time.
    if (message == nullptr) {
        PW_INFO("INFO: ACPI DSTATE: FINALIZE received!\n");
        finalizeResidency(system.stopTSC);
        return 0;
    }
    const os_traced::KernelEvent event(*message);
    const uint16_t id = event.eventId();
    const uint64_t tsc = message->tsc;
    PW_INFO("INFO: INFO: ACPI-DSTATE process msg TSC = %llu, cpuidx = %d, SID = %d, plugin ID = %d, metric ID = %d, "
            "msg ID = %d\n",
            static_cast<unsigned long long>(tsc), message->cpuidx, getSID(), message->plugin_id, message->metric_id,
            message->msg_id);
    PW_INFO("INFO: ACPIDstate : Event %d \n", id);
    bool produce = true;
    // The reset applies to this one message. Reasons 1 and 2 suppress its sample, but the handlers
    // still update the records, so later samples start from the right state. The fields are
    // cleared at once; a message with TSC 0 then matches the cleared value, but kNoReset leaves
    // produce true.
    if (tsc == m_resetTsc) {
        produce = m_resetReason != 1 && m_resetReason != 2;
        m_resetTsc = 0;
        m_resetReason = kNoReset;
    }
    if (!event.hasRecord()) {
        return 0;
    }
    if (event.provider() == kKernelAcpi) {
        if (id == 7 && handleAmlMethodTraceEvent(event, event.processor(), tsc, produce)) {
            PW_WARNING("WARNING: Encountered error in handleAmlMethodTraceEvent \n");
            return 1;
        }
        return 0;
    }
    // A request before a slice's start sets the state in force in it: its containers count
    // only the time in the slice. One after the run's stop sets nothing the run reports.
    const uint64_t stamp = event.timestamp();
    // With a run from 1000 to 9000, an event stamped 800 counts only when sliceStartsLater is set,
    // and one stamped 9500 never does. Both ends are inclusive. Rundowns, component counts and the
    // sleep and wake events are not held to this window.
    const bool inCollection =
        stamp <= system.stopTSC && (system.sliceStartsLater || stamp >= system.startTSC);
    switch (id) {
        case kIrpStart:
            return inCollection ? irpStart(event, tsc, produce) : 0;
        case kIrpStop:
            return inCollection ? irpStop(event, tsc, produce) : 0;
        case kDeviceRundown:
            deviceRundown(event, tsc, produce);
            return 0;
        case kPresleepNotification:
            // m_presleepSeen stays set for the rest of the run, whereas m_asleep is cleared by the
            // next wake. The first tells a wake that a sleep came before it, the second tells
            // finalizeResidency that the run ended during one.
            m_presleepSeen = true;
            m_asleep = true;
            return walkDevices(tsc, true);
        case kWakeDevicesPhaseStart:
            m_asleep = false;
            return walkDevices(tsc, false);
        case kIrpDispatch:
            if (inCollection) {
                irpDispatch(event);
            }
            return 0;
        case kIrpReturn:
            if (inCollection) {
                irpReturn(event);
            }
            return 0;
        case kComponentCount:
            componentCount(event);
            return 0;
        case kComponentRundown:
            componentRundown(event, tsc);
            return 0;
        case kFStateChange:
            return inCollection ? fStateChange(event, tsc, produce) : 0;
        default:
            return 0;
    }
}

// Closes each reported device's last stretch. Samples are otherwise pushed when a state changes or
// a sleep begins or ends, so a device that stayed in D0 throughout would have no time at all
// without this pass.
int ACPIDstate::finalizeResidency(uint64_t timestamp) {
    for (const auto& [key, record] : m_devices) {
        if (!m_noDeviceFilter && !isDeviceOfInterest(key)) {
            continue;
        }
        // A sleep that lasts past the stop leaves the devices' states unknown up to it, as a
        // resume does.
        const int value = m_asleep ? static_cast<int>(kDUnknown) : reportedDState(record);
        if (setDeviceState(kDState, record.m_entity, value, timestamp) != 0) {
            PW_WARNING("WARNING:  metric plugin couldn't finalizeResidency for D-state at TSC %llu!\n",
                       static_cast<unsigned long long>(timestamp));
            return 1;
        }
        if (record.m_componentCount <= 1) {
            continue;
        }
        for (const auto& [index, component] : record.m_components) {
            const int fState = m_asleep ? static_cast<int>(kFUnknown) : component.m_currentFState;
            if (setDeviceState(kFState, component.m_entity, fState, timestamp) != 0) {
                PW_WARNING("WARNING:  metric plugin couldn't finalizeResidency for F-state at TSC %llu!\n",
                           static_cast<unsigned long long>(timestamp));
                return 1;
            }
        }
    }
    return 0;
}

bool ACPIDstate::isDeviceOfInterest(uint64_t deviceKey) const {
    const auto found = m_devices.find(deviceKey);
    if (found == m_devices.end()) {
        return false;
    }
    const AcpiDeviceRecord& record = found->second;
    // The class is tested before the key, so a disk or media device is accepted whatever its
    // enumerator is, even with key 0.
    if (record.m_deviceClass == "DISKDRIVE" || record.m_deviceClass == "MEDIA") {
        return true;
    }
    if (deviceKey == 0) {
        return false;
    }
    // Takes the instance path up to the first backslash, or all of it when there is none. The
    // comparison is exact: "USB\ROOT_HUB30\4" gives "USB" and is accepted, while "USBSTOR\DISK\1"
    // gives "USBSTOR" and can pass only through its class.
    const std::string enumerator = record.m_deviceId.substr(0, record.m_deviceId.find('\\'));
    for (const char* accepted : {"USB", "PCI", "DISPLAY", "ACPI", "SD"}) {
        if (enumerator == accepted) {
            return true;
        }
    }
    return false;
}

int ACPIDstate::finalizeReports() {
    m_skipped.sayOnce("acpi dstate metric plugin", "device power events", "its D-state and F-state tables");
    // Both conditions are needed: an empty table after a rundown has other causes, which this
    // reason would misstate. When initReports failed there is no metric, and nothing is said here.
    if (m_rundownDevices.empty() && m_dStateMetric != nullptr && m_dStateMetric->isEmpty()) {
        // The devices and their states come from the rundown alone: without it nothing is
        // known (a recording that began during a sleep has none, and a slice of a result that
        // starts later leaves it out). Said in the report, and on the feature's line when it
        // has no table at all (else here, at the default verbosity), rather than left to the
        // general reasons, which would blame whatever else happened in the run.
        const bool sliced = m_systemMetadata != nullptr && m_systemMetadata->sliceStartsLater;
        const std::string why = sliced ? "its device rundown, recorded when the collection began, lies outside the "
                                         "result slice"
                                       : "no device rundown was recorded";
        const std::string reason = why + ", so no device's power state is known and there is no D-state table";
        if (m_fStateMetric == nullptr || m_fStateMetric->isEmpty()) {
            setNoTableReason("acpi-dstate", reason);
        } else {
            PW_ERROR("WARNING: acpi-dstate: %s.\n", reason.c_str());
        }
        if (m_reportStream != nullptr) {
            m_reportStream->pushTextMessage(
                sliced ? "Note: The device rundown, recorded when the collection began, lies outside the result "
                         "slice, so no device's power state is known: there is no ACPI D-State (OS) table."
                       : "Note: No device rundown was recorded, so no device's power state is known: there is no "
                         "ACPI D-State (OS) table.");
        }
    }
    // Comes after the emptiness checks above, which need the tables as the events left them. A
    // failure here returns before the F-state table is finalized.
    if (m_dStateMetric != nullptr && m_dStateMetric->finalizeUnlessEmpty() != 0) {
        PW_WARNING("WARNING: acpi dstate metric plugin could not finalize D state Container\n");
        return 1;
    }
    if (m_fStateMetric != nullptr && m_fStateMetric->finalizeUnlessEmpty() != 0) {
        PW_WARNING("WARNING: acpi dstate metric plugin could not finalize F state Container\n");
        return 1;
    }
    return 0;
}
