// The simulated machine: a model file (JSON, format in sim/README.md) that answers the
// services Linux has no equivalent for, and stands in for the processor's CPUID and TSC.
//
// The model named by PAVRIT_MACHINE is read once, when libPVOS is loaded. While a model
// is active it answers every CPUID and TSC read (the overrides of os/cpuid.h and
// os/clock.h are installed), the processor services use its processors, and firmware
// tables, the OS version, registry values, displays and file versions come from it.
// A file that is missing or malformed leaves no model active; machineModelError() then
// tells which file and which field, and the text is written once to standard error.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "os/connected_standby.h"
#include "os/cpuid.h"
#include "os/device_tree.h"
#include "os/file_version.h"
#include "os/model_registers.h"
#include "os/os_activity.h"
#include "os/storage_model.h"
#include "os/wmi.h"
#include "os/power.h"
#include "os/readable_file.h"
#include "os/registry.h"
#include "os/symbols.h"
#include "os/system.h"
#include "os/usb_model.h"

namespace pwr::os {

// One logical processor of the model.
struct ModelProcessor {
    uint32_t package = 0;
    int32_t die = -1;     // -1 when the machine has no die level
    int32_t module = -1;  // -1 when the machine has no module level
    uint32_t core = 0;
    uint32_t apicId = 0;               // x2APIC id
    std::optional<uint8_t> coreType;   // hybrid core type (leaf 0x1A EAX bits 31-24)
    uint32_t nativeModelId = 0;        // leaf 0x1A EAX bits 23-0
    std::optional<uint16_t> hfiIndex;  // hardware feedback row (leaf 6 EDX bits 31-16)
};

// One level of the extended topology leaves (0xB, 0x1F).
struct ModelTopologyLevel {
    uint8_t type = 0;   // 1 SMT, 2 core, 3 module, 4 tile, 5 die
    uint8_t shift = 0;  // x2APIC id bits below the next level
};

struct ModelFirmwareTable {
    uint32_t provider = 0;
    uint32_t id = 0;
    std::vector<uint8_t> bytes;
};

struct ModelDisplayAdapter {
    DisplayDevice adapter;
    std::vector<DisplayDevice> monitors;
};

// One PCI function of the machine, as device enumeration and configuration reads see it.
struct ModelPciDevice {
    uint16_t vendorId = 0;
    uint16_t deviceId = 0;
    uint32_t classCode = 0;    // class << 16 | subclass << 8 | programming interface
    uint32_t subsystemId = 0;  // subsystem id << 16 | subsystem vendor id
    uint8_t revisionId = 0;
    uint8_t bus = 0;
    uint8_t device = 0;    // 0-31
    uint8_t function = 0;  // 0-7
    std::string description;
    std::string hardwareId;  // the first hardware id of the device node
    std::string instanceId;  // the device id the enumeration lists
    std::vector<uint8_t> configSpace;
    // Configuration dwords that behave as registers, by offset; one at 0x100 or above gives
    // the function 4 KiB of configuration space.
    std::map<uint32_t, ModelPciRegister> registers;
    std::string service;    // the device node's driver service (empty: none)
    std::string driverKey;  // the device node's driver key (empty: none)
    // Properties the device node lacks (a device the enumeration cannot place).
    bool hasNode = true;
    bool hasDescription = true;
    bool hasHardwareId = true;
    bool hasBusNumber = true;
    bool hasAddress = true;
};

// One telemetry aggregator, with the fields the collection driver reports for it.
struct ModelTelemetryAggregator {
    uint32_t guid = 0;
    uint16_t endpointId = 0;
    uint16_t pciId = 0;  // device id of the PCI device that carries it
    uint64_t startAddress = 0;
    uint32_t size = 0;
    uint16_t collectionType = 0;
};

// The three telemetry register areas the collection driver expects to be told.
struct ModelTelemetryBars {
    uint64_t mchBar = 0;
    uint64_t ipc1Bar = 0;
    uint64_t ssramBar = 0;
};

// One entry of the name table a simulated collection driver reports.
struct ModelDriverName {
    uint16_t id = 0;
    uint16_t kind = 2;
    std::string name;
};

// What a simulated driver answers on this machine.
// One ACPI idle state the machine's firmware offers the OS (the "power" section's
// "idleStates"), as the processor power-management checker reports it.
struct ModelIdleState {
    uint32_t acpiState = 0;  // 1 for ACPI C1, ...
    uint32_t mwaitHint = 0;
    uint32_t latencyUs = 0;  // worst-case enter/exit latency
    uint32_t powerMw = 0;    // average power in the state
};

struct ModelDriver {
    std::string buildDate;                  // empty: the driver's own
    std::vector<uint32_t> refusedRequests;  // I/O control codes it refuses
    // Replaces the driver's own table of collector names when given.
    std::optional<std::vector<ModelDriverName>> collectors;
};

class MachineModel {
  public:
    // Reads and checks a model file. Null with a message naming the file and the field
    // when the file cannot be used.
    static std::unique_ptr<MachineModel> load(const std::string& path, std::string& error);

    const std::string& path() const { return m_path; }
    const std::string& name() const { return m_name; }

    // CPUID as processor `processor` of the model answers it.
    CpuidResult cpuid(uint32_t processor, uint32_t leaf, uint32_t subleaf) const;
    uint32_t processorCount() const { return static_cast<uint32_t>(m_processors.size()); }
    const std::vector<ModelProcessor>& processors() const { return m_processors; }
    uint64_t tscFrequencyHz() const { return m_tscFrequencyHz; }

    const ModelFirmwareTable* firmwareTable(uint32_t provider, uint32_t id) const;
    const std::optional<OsVersionInfo>& osVersion() const { return m_osVersion; }
    // Key and value name compare without regard to ASCII case.
    const RegistryValue* registryValue(const std::string& keyPath, const std::string& valueName) const;
    const std::vector<ModelDisplayAdapter>& displays() const { return m_displays; }
    // By file name without directory.
    const FileVersion* fileVersion(const std::string& fileName) const;
    // In enumeration order.
    const std::vector<ModelPciDevice>& pciDevices() const { return m_pciDevices; }
    const std::vector<ModelPciWindow>& pciWindows() const { return m_pciWindows; }
    // The "storage" section's drives, in model order.
    const std::vector<ModelStorageDrive>& storageDrives() const { return m_storageDrives; }
    // The device tree of the PCI functions, drives and USB devices.
    const DeviceTree& deviceTree() const { return m_deviceTree; }
    const std::vector<ModelTelemetryAggregator>& telemetryAggregators() const { return m_aggregators; }
    const std::optional<ModelTelemetryBars>& telemetryBars() const { return m_telemetryBars; }
    // By service name (exact); null when the model says nothing about the driver.
    const ModelDriver* driver(const std::string& name) const;
    // Empty when the model has no "power" section.
    const std::optional<SystemPowerCapabilities>& powerCapabilities() const { return m_power; }
    // The "power" section's ACPI idle states, in model order (empty without them).
    const std::vector<ModelIdleState>& idleStates() const { return m_idleStates; }
    // The registers a driver reaches, and which instance of a scope holds each processor.
    const ModelRegisters& registers() const { return m_registers; }
    const RegisterInstances& registerInstances() const { return m_instances; }
    // Empty when the model has no "connectedStandby" section.
    const std::optional<ConnectedStandbyModel>& connectedStandby() const { return m_connectedStandby; }
    // The root directory of the "files" section (empty without one).
    const ModelFileNode& files() const { return m_files; }
    // The "images" section, in model order.
    const std::vector<ModelImage>& images() const { return m_images; }
    // The "osActivity" section: what a kernel-logger session records of the machine.
    const std::optional<OsActivityModel>& osActivity() const { return m_osActivity; }
    // The "signedDrivers" section, in model order; empty without one.
    const std::optional<std::vector<SignedDriver>>& signedDrivers() const { return m_signedDrivers; }

    // The "usb" section: controllers, hubs and the devices on their ports; empty without one.
    const std::optional<UsbModel>& usb() const { return m_usb; }

  private:
    friend struct MachineModelReader;
    static constexpr uint32_t kAnySubleaf = 0xFFFFFFFF;  // a leaf that answers every sub-leaf alike
    MachineModel() = default;
    CpuidResult processorLeaf(const ModelProcessor& cpu, uint32_t leaf, uint32_t subleaf,
                              CpuidResult base) const;
    uint32_t processorsSharing(const ModelProcessor& cpu, uint8_t shift) const;

    std::string m_path;
    std::string m_name;
    uint32_t m_maxLeaf = 0;
    std::map<std::pair<uint32_t, uint32_t>, CpuidResult> m_leaves;  // (leaf, subleaf)
    std::vector<ModelTopologyLevel> m_levels;
    std::vector<ModelProcessor> m_processors;
    uint64_t m_tscFrequencyHz = 0;
    std::vector<ModelFirmwareTable> m_firmwareTables;
    std::optional<OsVersionInfo> m_osVersion;
    std::map<std::string, std::map<std::string, RegistryValue>> m_registry;  // folded names
    std::vector<ModelDisplayAdapter> m_displays;
    std::map<std::string, FileVersion> m_fileVersions;
    std::vector<ModelPciDevice> m_pciDevices;
    std::vector<ModelPciWindow> m_pciWindows;
    std::vector<ModelTelemetryAggregator> m_aggregators;
    std::optional<ModelTelemetryBars> m_telemetryBars;
    std::map<std::string, ModelDriver> m_drivers;
    std::optional<SystemPowerCapabilities> m_power;
    std::vector<ModelIdleState> m_idleStates;
    RegisterInstances m_instances;
    ModelRegisters m_registers;
    std::optional<ConnectedStandbyModel> m_connectedStandby;
    ModelFileNode m_files{true, {}, {}};
    std::vector<ModelImage> m_images;
    std::optional<OsActivityModel> m_osActivity;
    std::optional<std::vector<SignedDriver>> m_signedDrivers;
    std::vector<ModelStorageDrive> m_storageDrives;
    std::optional<UsbModel> m_usb;
    DeviceTree m_deviceTree;
};

// The active model, or null.
const MachineModel* activeMachineModel();
// Reads PAVRIT_MACHINE again and makes its model active (none for an empty or unset
// variable); installs or removes the CPUID and TSC overrides. False when the variable
// names a file that cannot be used. For tests that switch machines.
bool reloadMachineModel();
// Why the last load failed; empty after a successful one.
std::string machineModelError();

namespace detail {
// The model's TSC at a time of the monotonic clock: seconds * hz plus the ticks of the
// nanoseconds, without overflow for every frequency a model may give.
uint64_t tscTicksAt(uint64_t seconds, uint64_t nanoseconds, uint64_t hz);
}  // namespace detail

}  // namespace pwr::os
