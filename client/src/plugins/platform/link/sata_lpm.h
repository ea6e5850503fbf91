// SATA link power management: how long the link of each AHCI port spends in each interface
// power state (sata-lpm), with the link-power capabilities of its disk, port and controller.
// The plug-in finds its controllers, ports and disks itself at set-up, samples each port's
// PxSSTS register, and saves what post-processing needs as its metadata; the hidden
// connected-standby capabilities read the same registers at the connected-standby
// tracepoint and note every port found Active.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "framework/metadata.h"
#include "framework/plugin.h"
#include "plugins/platform/link/link_state_common.h"
#include "plugins/platform/link/sata_disk_enumerator.h"

namespace pwr {
class DataDescriptor;
class DataElement;
class EntityHandle;
class InputMsg;
class Metric;
class TableMessage;
}  // namespace pwr

inline constexpr const char* kSataLpmUuid = "786bd360-3068-4844-8d83-2d0f15e2f924";

// One implemented port of an AHCI controller.
struct SataPortInfo {
    uint8_t bus = 0;  // behind VMD: the VMD controller's location
    uint8_t device = 0;
    uint8_t function = 0;
    uint32_t abar = 0;  // AHCI base: BAR5 without its low four bits
    uint32_t port = 0;  // 0-31
    uint8_t capSlumber = 0;
    uint8_t capPartial = 0;
    uint8_t capSalp = 0;
    uint8_t capEsp = 0;
    uint8_t capHpcp = 0;
    uint8_t capSds = 0;
    uint8_t alpe = 0;
    uint8_t asp = 0;
    uint64_t pxDevSlp = 0;
    uint8_t remapped = 0;
    uint64_t vmdCfgAddress = 0;  // the controller's configuration space in the VMD window
    bool underVmd = false;
};

// The disk facts a port's report rows and entity need.
struct SataDiskSummary {
    int32_t bus = 0;
    int32_t device = 0;
    int32_t function = 0;
    int32_t port = 0;
    std::string controllerName;
    std::string diskName;
    uint8_t hipm = 0;
    uint8_t dipm = 0;
    uint8_t dipmEnabled = 0;
    uint8_t mediaPresent = 0;
    uint8_t devSlpCapable = 0;
    uint8_t devSlpEnabled = 0;
};

// The platform maker's RAID-mode SATA controllers whose ports are remapped: rows of 32
// consecutive device ids (given by the lowest) or one device id, in two groups that place
// the remapped base differently.
struct RaidRemapControllerRow {
    char group;  // 'A' or 'B'
    uint16_t deviceId;
    bool range;
};
extern const RaidRemapControllerRow raidRemapControllerIds[7];

// No discovery has succeeded in this collection yet.
extern bool g_sataSetupPending;

// Appends the DEV-LIST text of a port: its 17 fields, each a decimal number after a blank.
void writeSataPortInfo(std::ostream& out, const SataPortInfo& port);

class SataLPM : public MetricPlugin, public LinkStateCommon {
  public:
    static constexpr uint8_t kMetricId = 10;
    static constexpr uint8_t kStateMessage = 0;
    static constexpr uint8_t kConnectedStandbyMessage = 1;

    SataLPM();
    ~SataLPM() override;

    // 0: every message is processed; the metric takes the sample after a sleep as a new
    // baseline only, and shows the time across the sleep as Unknown.
    ResetReturnCode reset(ResetReason reason, uint64_t timestamp, const pwr::SystemMetadata& system) override;
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int finalizeReports() override;
    int process(const pwr::SystemMetadata& system, const pv_driver_msg* message) override;
    int processMetadata(const pwr::Metadata* metadata) override;
    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const std::string& featureName, const pwr::OptionPairs& options,
                             const pwr::SystemMetadata& system) override;

    // Discovery (sata_discovery.cpp): appends every implemented port of the AHCI and RAID
    // controllers on bus 0 and, for the VMD controller at the configured place, in its window.
    bool initSata(uint32_t vmdBus, uint32_t vmdDevice, uint32_t vmdFunction);
    bool setupVMD(uint32_t bus, uint32_t device, uint32_t function);
    bool addAHCIPorts(uint32_t bus, uint32_t device, uint32_t function, uint64_t vmdCfgAddress);

    // What set-up found or post-processing restored, for tests.
    const std::vector<SataPortInfo>& ports() const { return m_Ports; }
    const std::vector<SataDiskInfo>& disks() const { return m_Disks; }
    uint32_t totalReads() const { return m_TotalReads; }

  protected:
    // A collection starts with discovery pending and no ports; a post-processing without the
    // reports, disks and connected-standby notes of an earlier one.
    void beginRun_i(pwr::RunPhase phase) override;

  private:
    // Set-up (sata_lpm.cpp).
    bool discover(const pwr::OptionPairs& options, std::vector<pwr::Metadata*>& metadata);
    int readDiskRecord(const pwr::MetricMetadata& record);
    int readPortRecord(const pwr::MetricMetadata& record);
    int readReportRecord(const pwr::MetricMetadata& record);

    // Reports (sata_lpm_reports.cpp).
    bool initializeSATALPMTable(const pwr::SystemMetadata& system);
    void buildCapabilityTable();
    // The first disk on the controller (and on the port, unless byLocationOnly or underVmd).
    std::unique_ptr<SataDiskSummary> findDiskSummary(uint32_t bus, uint32_t device, uint32_t function,
                                                     uint32_t port, bool byLocationOnly, bool underVmd) const;
    void setYesNoCell(uint32_t& column, bool flag);
    std::string getControllerBDF(std::size_t portIndex) const;
    void dropReports();

    uint32_t m_ReportEnabled = 0;
    uint32_t m_TotalReads = 0;
    pwr::Metric* m_Metric = nullptr;
    std::map<uint8_t, const pwr::DataDescriptor*> m_StateDescriptors;
    pwr::DataElement* m_DataElement = nullptr;
    pwr::TableMessage* m_CapabilityTable = nullptr;
    std::vector<const pwr::EntityHandle*> m_DiskEntities;
    std::vector<SataPortInfo> m_Ports;
    std::vector<SataDiskInfo> m_Disks;
    std::vector<uint32_t> m_Values;  // the sample's port status words
    // The ports whose status word read all ones (keyed by port index), each said once.
    pwr::UnreadWords m_Unread{"sata-lpm"};
};
