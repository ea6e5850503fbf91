// The PCIe topology of the platform: the root ports (and other integrated functions) on bus 0
// with the end point behind each, the configured GbE function, NVMe drives remapped behind a
// RAID-class controller's cycle routers and functions behind a VMD controller. The discovery
// reads configuration space once, before a collection, and fills the lists; the PCIe plug-in
// turns them into its register reads.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "plugins/platform/link/pcie_device_record.h"
#include "plugins/platform/link/user_notice.h"
#include "runtime/unread_words.h"

// The storage query run before a VMD configuration window is scanned, so that the drives
// behind it show there.
inline constexpr const char* kDiskQuery = "powershell -ExecutionPolicy Bypass Get-Disk > NUL 2>&1";

// The device id the platform maker's VMD controller gives its dummy functions.
inline constexpr uint16_t DUMMY_VMD_DEVICE_ID = 0x09AB;

class LinkStateCommon {
  public:
    LinkStateCommon();
    ~LinkStateCommon();

    // Fills m_EcamBase and m_EcamBusCount from the host bridge; false without a usable base.
    bool getRootBridgeInformation();
    // The whole discovery; true when it completed (after false the lists may be partly filled).
    bool setupPCIeDevices(uint32_t gbeBus, uint32_t gbeDevice, uint32_t gbeFunction,
                          const std::vector<std::string>* pegList, uint64_t pegLpmStateRegOffset,
                          uint32_t pegLinkStateBit, std::string vmdControllerBDF);
    // Validates and classifies one record found on bus 0.
    bool pcieAddRootPort(PCIeDeviceRecord& record, const std::vector<std::string>* pegList,
                         uint64_t pegLpmStateRegOffset, uint32_t pegLinkStateBit);
    // Reads the static capabilities of the root port and of the end point behind it; false,
    // said, when the port's link or bus-number words read all ones.
    bool getRootPortCapabilities(PCIeDeviceRecord& record);
    // Appends every XHCI host controller and every connected port behind it to devList
    // (usb_enumeration.cpp): 0 when the controller list was read and walked, else the device
    // manager's error (2 also when the list could not be allocated).
    int enumerateHostControllers();
    // How many words of the last enumeration of host controllers read all ones (each was said).
    static std::size_t hostControllerWordsUnread();

    std::vector<PCIeDeviceRecord> m_Devices;
    std::vector<PCIeDeviceRecord> m_GbeDevices;
    std::vector<PCIeDeviceRecord> m_RemappedDevices;
    std::vector<std::pair<std::string, std::string>> m_StringPairs;
    std::map<std::string, std::string> m_StringMap;
    uint32_t m_Count = 0;
    uint64_t m_EcamBase = 0;
    uint32_t m_EcamBusCount = 0;
    // The notices of the plug-in's collection: the plug-in clears them when a collection begins.
    CollectionNotices m_Notices;
    // The feature whose set-up runs the discovery, named by the lines that say a port is left out.
    std::string m_LinkFeature;
    // The configuration words of the discovery that read all ones, each said once; the plug-in
    // clears them when a collection begins.
    pwr::UnreadWords m_DiscoveryUnread;

    // The key of configuration word `offset` of a function read by location (not by address).
    static uint64_t locationKey(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset);

  private:
    // Says, at the default verbosity, that a port found on the bus is left out because its
    // configuration could not be read (`what` names the word).
    void sayPortUnread(const PCIeDeviceRecord& record, const char* what) const;
    // Says once, at the default verbosity, that a word of the host bridge reads all ones: the
    // ports cannot be found without it.
    void sayHostBridgeUnread(uint32_t offset, const char* word);
    // Says once that the PCIe configuration space base at `offset` of the host bridge locates
    // nothing (it read `value`).
    void sayEcamBaseUnlocated(uint32_t offset, uint64_t value);
    // The address bits of the PCIe configuration space base.
    static constexpr uint64_t kEcamAddressMask = 0xFFC000000ull;
    // Says once, at the default verbosity, that a configuration word (`key`: its address, or
    // locationKey) of the port, or of the end point behind it, reads all ones and what of it
    // is left out.
    void sayWordUnread(uint64_t key, const PCIeDeviceRecord& record, bool endPoint, const char* word,
                       const char* consequence);
    // Reads the L1 PM substates capability at `substates` of the port's or end point's
    // configuration into its fields and says once a word of it, or of the capability list
    // (`listUnread`, its address), that reads all ones.
    void readL1SubstatesOf(PCIeDeviceRecord& record, bool endPoint, uint64_t config, uint32_t substates,
                           uint64_t listUnread);
    // The end point's words once its capability list is known (getRootPortCapabilities).
    void readEndPointCapabilities(PCIeDeviceRecord& record, bool listUnread);
    // Scans the VMD controller's configuration window for the functions behind it.
    void scanVmdWindow(uint32_t vmdBus, uint32_t vmdDevice, uint32_t vmdFunction, uint32_t vmdPmCapOffset,
                       uint64_t vmdEcamAddress);
    // Looks for NVMe drives behind the cycle routers of a RAID-class controller; false when
    // its vendor capability is unreadable or selecting a router failed.
    bool findRemappedNvme(PCIeDeviceRecord& record, uint16_t& deviceId);
    // Selects a cycle router of a RAID-class controller (the register at `address`), keeping the
    // selection found at the first one: true when the write failed.
    bool selectCycleRouter(uint64_t address, uint32_t router);
    // Puts back the selections found, after the set-up has read what it needs.
    void restoreCycleRouters();

    std::map<uint64_t, uint32_t> m_RouterSelectionsFound;
};
