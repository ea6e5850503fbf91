// The ACPI D-state plug-in: per device, how long it stayed in each device power state (D0 to
// D3Cold, and D3Unknown when a device in D3 cannot be told hot or cold), and per functional
// component of multi-component devices, how long it stayed in each F-state. It works from the
// operating system's power events: device power requests and their completion, device and
// component rundowns, sleep and wake notifications and the ACPI power-resource methods
// (acpi_power_resources.cpp). The device classes come from the management instrumentation
// at collection time (device_classes.cpp).
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "framework/plugin.h"
#include "plugins/core/os_traced/skipped_records.h"

namespace pwr {
class Attribute;
class DataDescriptor;
class DataElement;
class EntityHandle;
class Metric;
}  // namespace pwr
namespace os_traced {
class KernelEvent;
}

struct DeviceComponent {
    const pwr::EntityHandle* m_entity = nullptr;
    int m_currentFState = -1;
};

struct AcpiDeviceRecord {
    static constexpr uint8_t kUnknownState = 255;

    // A device in D0 to D4 takes the new state; one asked for D3 while its power resources
    // are off is in D3Cold. A device whose state is not known yet keeps it.
    void updateDeviceResidency(uint8_t newState);

    const pwr::EntityHandle* m_entity = nullptr;
    std::string m_deviceId;
    std::string m_friendlyName;
    std::string m_deviceClass;
    uint8_t m_currentDState = kUnknownState;
    uint32_t m_componentCount = 0;
    uint8_t m_currentPowerStatus = 0;  // 0 not known, 1 on, 2 off
    std::map<uint32_t, DeviceComponent> m_components;
    std::set<uint32_t> m_knownComponents;
};

// "0x" and the low 32 bits of a device key in lower-case hexadecimal: how devices are named.
std::string deviceKeyName(uint64_t deviceKey);

// Fills the map of device id to device class from the signed drivers; 0, or 1 when the
// query fails (the map may be partly filled).
int getDeviceNames(std::map<std::string, std::string>& deviceClasses);

class ACPIDstate : public MetricPlugin {
  public:
    static constexpr int kDState = 0;
    static constexpr int kFState = 1;

    ACPIDstate();
    ~ACPIDstate() override;

    void handleBroadcastOption(const std::string& option) override;
    ResetReturnCode reset(ResetReason reason, uint64_t timestamp, const pwr::SystemMetadata& system) override;
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int finalizeReports() override;
    int process(const pwr::SystemMetadata& system, const pv_driver_msg* message) override;
    int processMetadata(const pwr::Metadata* metadata) override;
    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const std::string& featureName, const pwr::OptionPairs& options,
                             const pwr::SystemMetadata& system) override;

    // Pushes the state (kind 0 D, kind 1 F) that ends at the timestamp for the entity; 0, or
    // 1 with a warning. No entity, or a value without descriptor, pushes nothing.
    int setDeviceState(int kind, const pwr::EntityHandle* entity, int value, uint64_t timestamp);
    int finalizeResidency(uint64_t timestamp);
    bool isDeviceOfInterest(uint64_t deviceKey) const;
    // The ACPI provider's method event: true on a failed push.
    bool handleAmlMethodTraceEvent(const os_traced::KernelEvent& event, uint16_t processor, uint64_t timestamp,
                                   bool produce);

    // For tests.
    const std::map<uint64_t, AcpiDeviceRecord>& devices() const { return m_devices; }
    const std::map<std::u16string, std::vector<uint64_t>>& powerResourceDevices() const {
        return m_powerResourceDevices;
    }
    const std::map<std::string, std::string>& deviceClasses() const { return m_deviceClasses; }

  protected:
    void beginRun_i(pwr::RunPhase phase) override;

  private:
    struct PendingIrp {
        uint64_t irp = 0;
        uint64_t deviceKey = 0;
        uint8_t requestedState = 0;
    };

    int irpStart(const os_traced::KernelEvent& event, uint64_t tsc, bool produce);
    int irpStop(const os_traced::KernelEvent& event, uint64_t tsc, bool produce);
    void deviceRundown(const os_traced::KernelEvent& event, uint64_t tsc, bool produce);
    int walkDevices(uint64_t tsc, bool presleep);
    void irpDispatch(const os_traced::KernelEvent& event);
    void irpReturn(const os_traced::KernelEvent& event);
    void componentCount(const os_traced::KernelEvent& event);
    void componentRundown(const os_traced::KernelEvent& event, uint64_t tsc);
    int fStateChange(const os_traced::KernelEvent& event, uint64_t tsc, bool produce);
    PendingIrp* pendingIrp(uint64_t irp);
    void addFStateDescriptor(uint32_t value);

    std::map<uint32_t, const pwr::DataDescriptor*> m_dStateDescriptors;
    std::map<uint32_t, const pwr::DataDescriptor*> m_fStateDescriptors;
    std::map<uint64_t, AcpiDeviceRecord> m_devices;
    std::map<std::string, std::string> m_deviceClasses;
    std::map<uint32_t, std::set<uint64_t>> m_acpiIrpsByProcessor;
    std::vector<PendingIrp> m_pendingPowerIrps;  // sorted by IRP key
    std::map<std::u16string, std::vector<uint64_t>> m_powerResourceDevices;
    std::unique_ptr<pwr::Metric> m_dStateMetric;
    std::unique_ptr<pwr::Metric> m_fStateMetric;
    const pwr::SystemMetadata* m_systemMetadata = nullptr;
    const pwr::Attribute* m_deviceClassAttr = nullptr;
    const pwr::Attribute* m_friendlyNameAttr = nullptr;
    const pwr::Attribute* m_instanceNameAttr = nullptr;
    std::unique_ptr<pwr::DataElement> m_dataElement;
    std::set<uint64_t> m_rundownDevices;
    uint64_t m_resetTsc = 0;
    uint8_t m_resetReason = 5;
    bool m_noDeviceFilter = false;
    bool m_presleepSeen = false;
    bool m_asleep = false;  // between a sleep and its resume
    bool m_missingReportsWarned = false;
    SkippedRecords m_skipped;
    // Where the reports go (set up in initReports), for the note that no rundown was recorded.
    WriterStream* m_reportStream = nullptr;
};
