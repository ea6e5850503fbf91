// The collection set-up of the PCIe plug-in: device discovery once per collection, the
// register reads of each feature (with the writes some devices need first), the GBE sampling
// interval, and the metadata post-processing reads back.
#include <cstdio>
#include <memory>
#include <sstream>

#include "config/input_msg.h"
#include "runtime/pw_utils.h"
#include "framework/plugin_environment.h"
#include "framework/pmt_helpers.h"
#include "hw_operations/register_operations.h"
#include "os/device_io.h"
#include "pci_devices/pci_device_list.h"
#include "pci_devices/pci_enumeration.h"
#include "plugins/platform/link/link_messages.h"
#include "plugins/platform/link/pci_access.h"
#include "plugins/platform/link/pcie.h"
#include "plugins/platform/link/pcie_lpm_report.h"
#include "plugins/platform/link/pcie_ltr_report.h"
#include "plugins/platform/link/pcie_report_common.h"
#include "plugins/platform/link/user_notice.h"
#include "runtime/base_address.h"
#include "runtime/logging.h"

namespace {

constexpr const char* kPcieCollectionTag = "link-state-common";
constexpr uint32_t kGbeIntervalControl = 0x9C402440;
// Stands in for an interval of 0 (none set) and is the limit below which buildGbeMessage gives its
// notice.
constexpr uint16_t kRecommendedGbeIntervalMs = 1000;


// The register name of a link-power key: after the first "PCIE-LPM_" (or from the start when
// the key has none) up to the first `end` (or the key's end).
std::string registerName(const std::string& key, const char* end) {
    static const std::string kPrefix = "PCIE-LPM_";
    // With `end` "_MMIO", the key "PCIE-LPM_DRCRM1_MMIO" gives "DRCRM1". The "-PORT" and "-GBE"
    // keys of a register must give the same name, because the CLKREQ table joins the three maps by
    // it.
    const std::size_t prefix = key.find(kPrefix);
    const std::size_t from = prefix == std::string::npos ? 0 : prefix + kPrefix.size();
    const std::size_t to = key.find(end, from);
    return key.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// True when setting the value or the immediate write failed.
bool addMmioWrite(pwr::InputMsg& message, uint64_t address, uint64_t value, uint64_t mask, bool gbe) {
    // The operation is handed to the message before the write is tried, so it is not deleted here,
    // and it stays in the message when the write fails.
    auto* write = new MMIOOperation(address);
    write->setSize(4);
    message.addOperation(write);
    write->set("VALUE-MASK", std::to_string(mask));
    if (gbe) {
        write->set("GBE", "1");
    }
    const bool failed = write->set("VALUE", std::to_string(value)) != 0 || write->write("ANY") != 0;
    if (failed) {
        PW_WARNING("WARNING: MMIO write value failed for offset = %llu and writeval = %llu\n",
                   static_cast<unsigned long long>(address), static_cast<unsigned long long>(value));
    }
    return failed;
}

void addHostBridgeBarRead(pwr::InputMsg& message, uint32_t barOffset, uint64_t addressMask, uint32_t addressOffset) {
    // The address is not known here: the operation gets the host bridge at 0:0:0 with a BAR
    // offset, a mask and an added offset in place of an address.
    auto* read = new MMIOOperation();
    read->setSize(4);
    read->set("BUS", "0");
    read->set("DEVICE", "0");
    read->set("FUNCTION", "0");
    read->set("BAR-OFFSET", std::to_string(barOffset));
    read->set("ADDR-MASK", std::to_string(addressMask));
    read->set("ADDR-OFFSET", std::to_string(addressOffset));
    message.addOperation(read);
}

pwr::MetricMetadata* reportEnabledRecord(int sid, const char* metricId) {
    auto* record = new pwr::MetricMetadata(sid, kPcieReportEnabled);
    record->addValue("REPORT-ENABLED", metricId);
    return record;
}

std::string recordText(const PCIeDeviceRecord& record) {
    std::ostringstream text;
    writePCIeDeviceRecord(record, text);
    return text.str();
}

}  // namespace

bool PCIe::enableVmdController(const std::string& bus, const std::string& device, const std::string& function,
                               std::vector<pwr::InputMsg*>& messages) {
    // One operation object does all the work: it reads the register, writes it and then, loaded
    // with the old value, becomes the restore. `owner` frees it on every return before it is
    // handed to the restore message.
    auto* command = new PCIOperation();
    std::unique_ptr<PCIOperation> owner(command);
    command->setBus(static_cast<int>(pwr::stringToNumber<uint32_t>(bus)));
    command->setDevice(static_cast<int>(pwr::stringToNumber<uint32_t>(device)));
    command->setFunction(static_cast<int>(pwr::stringToNumber<uint32_t>(function)));
    command->setOffset(4);
    uint32_t old = 0;
    if (command->immediateRead(old) != 0) {
        PW_WARNING("WARNING: Could not read Bus Master Enable register.\n");
        return false;
    }
    // Offset 4 holds the command register, whose bits 1 and 2 are Memory Space Enable and Bus
    // Master Enable. 0x0400 becomes 0x0406; 0x0407 has both bits already, so nothing is written
    // and no restore is needed.
    const uint32_t enabled = old | 0x6;
    if (enabled == old) {
        return true;
    }
    // The 32-bit word also holds the status register in its upper half. The mask names just the
    // two bits being changed, and it stays set for the restore below.
    command->set("VALUE-MASK", "6");
    if (command->set("VALUE", std::to_string(enabled)) != 0 || command->write("ANY") != 0) {
        PW_WARNING("WARNING: Could not write to Bus Master Enable register.\n");
        return false;
    }
    command->set("VALUE", std::to_string(old));
    auto restore = std::make_unique<pwr::InputMsg>("pcieLPMBusMasterEnableRestore");
    restore->setPluginID(getSID());
    restore->setMetricID(kLpmMetricId);
    restore->addWriteTrigger("FINI");
    restore->setCPUString("ANY");
    restore->addOperation(owner.release());
    messages.push_back(restore.release());
    return true;
}

void PCIe::addDeviceNames(std::vector<pwr::Metadata*>& metadata) {
    // Takes the global device list as it stands, so it must run after the enumeration in
    // discoverDevices.
    auto* names = new pwr::MetricMetadata(getSID(), kPcieDeviceNames);
    for (const PCIDeviceNode& node : getPCIDeviceList()) {
        std::string key;
        std::string name;
        node.getBDFAndShortName(key, name);
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kPcieCollectionTag, "INFO: PCIe Device BDF to Names Map: Key : %s, Value : %s, getName : %s \n",
                   key.c_str(), name.c_str(), node.getName().c_str());
        names->addValue(key, name);
    }
    metadata.push_back(names);
}

// Works in a fixed order: read the location keys, set up the records, drop the invalid ones,
// enable the VMD controller if needed, enumerate the PCI devices, then set the ready flag. A
// failure on the way returns false with the flag still unset, so the next initializeCollection
// call starts discovery over.
bool PCIe::discoverDevices(const pwr::OptionPairs& options, std::vector<pwr::InputMsg*>& messages,
                           std::vector<pwr::Metadata*>& metadata) {
    uint32_t gbeBus = 0, gbeDevice = 0, gbeFunction = 0, pegLinkStateBit = 0;
    uint64_t pegLpmStateOffset = 0;
    std::vector<std::string> pegList;
    std::string vmdBus, vmdDevice, vmdFunction;
    for (const auto& [key, value] : options) {
        PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << "Key: " << key << ", VALUE: " << value << std::endl;
        // Keys are matched by the part they contain, so a prefix does not matter. PEG-DEVICE may
        // come several times and each value is kept; for the others the last one wins.
        if (pwr::StringOps::contains(key, "GBE-BUS")) {
            gbeBus = pwr::stringToNumber<uint32_t>(value);
        } else if (pwr::StringOps::contains(key, "GBE-DEV")) {
            gbeDevice = pwr::stringToNumber<uint32_t>(value);
        } else if (pwr::StringOps::contains(key, "GBE-FUNC")) {
            gbeFunction = pwr::stringToNumber<uint32_t>(value);
        } else if (pwr::StringOps::contains(key, "PEG-DEVICE")) {
            pegList.push_back(value);
        } else if (pwr::StringOps::contains(key, "PEG-LPM-STATE-OFFSET")) {
            pegLpmStateOffset = pwr::stringToNumber<uint32_t>(value);
        } else if (pwr::StringOps::contains(key, "PEG-LINK-STATE-BIT")) {
            pegLinkStateBit = pwr::stringToNumber<uint32_t>(value);
        } else if (pwr::StringOps::contains(key, "VMD-BUS")) {
            vmdBus = value;
        } else if (pwr::StringOps::contains(key, "VMD-DEV")) {
            vmdDevice = value;
        } else if (pwr::StringOps::contains(key, "VMD-FUNC")) {
            vmdFunction = value;
        }
    }
    // Bus "0", device "14" and function "0" give "0:14:0". Without a VMD bus the text stays empty,
    // whatever the other two hold.
    const std::string vmdControllerBDF = vmdBus.empty() ? std::string() : vmdBus + ":" + vmdDevice + ":" + vmdFunction;
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kPcieCollectionTag, "INFO: vmdControllerBDF : %s \n", vmdControllerBDF.c_str());
    // An earlier failed attempt may have left records behind.
    m_Devices.clear();
    m_GbeDevices.clear();
    m_RemappedDevices.clear();
    PW_LOG_STREAM_TAG(PW_LOG_LEVEL_INFO, kPcieCollectionTag) << "List size before setup : " << m_Devices.size() << std::endl;
    if (!setupPCIeDevices(gbeBus, gbeDevice, gbeFunction, &pegList, pegLpmStateOffset, pegLinkStateBit,
                          vmdControllerBDF)) {
        PW_WARNING("WARNING: Unable to setup PCIe devices\n");
        return false;
    }
    PW_LOG_STREAM_TAG(PW_LOG_LEVEL_INFO, kPcieCollectionTag) << "List size after setup : " << m_Devices.size() << std::endl;
    bool vmdPresent = false;
    for (auto it = m_Devices.begin(); it != m_Devices.end();) {
        const PCIeDeviceRecord& r = *it;
        // The log line comes before the erase because `r` refers to the element that erase
        // destroys. erase returns the next record, hence no increment on this path.
        if (r.m_Invalid) {
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kPcieCollectionTag, "INFO: Removing Invalid PCIe Device BDF = %u:%u:%u \n", r.m_RpBus,
                       r.m_RpDevice, r.m_RpFunction);
            it = m_Devices.erase(it);
            continue;
        }
        // A cycle router alone gets the log line but does not count as VMD; only a remapped device
        // makes the controller necessary.
        if (r.m_VmdRemapped || r.m_CycleRouter != 0) {
            vmdPresent = vmdPresent || r.m_VmdRemapped;
            PW_LOG_TAG(
                PW_LOG_LEVEL_INFO, kPcieCollectionTag,
                "INFO: VMD or NVMe remapped Device Found: B:D:F = %u:%u:%u,                    m_RpCapStructOffset : "
                "0x%llx, m_RpPciConfigAddr : 0x%llx, m_RpLinkStateBit : 0x%x,                    m_LinkStateEnc : "
                "0x%x, m_RpPCIeLpmStateRegOffset : 0x%llx,                    m_RpCapL0s : 0x%x, m_RpCapL1 : 0x%x, "
                "m_RpL0sEnabled : 0x%x, m_RpL1Enabled : 0x%x,                     End Point B:D:F = %u:%u:%u, "
                "m_EpPciCfgSpace : 0x%llx, m_EpCapStructOffset : 0x%x,                    m_EpCapL0s : 0x%x, "
                "m_EpCapL1 : 0x%x, m_EpL0Enabled : 0x%x, m_EpL1Enabled : 0x%x\n",
                r.m_RpBus, r.m_RpDevice, r.m_RpFunction, static_cast<unsigned long long>(r.m_RpCapStructOffset),
                static_cast<unsigned long long>(r.m_RpPciConfigAddr), r.m_RpLinkStateBit, r.m_LinkStateEnc,
                static_cast<unsigned long long>(r.m_RpPCIeLpmStateRegOffset), r.m_RpCapL0s, r.m_RpCapL1,
                r.m_RpL0sEnabled, r.m_RpL1Enabled, r.m_EpBus, r.m_EpDevice, r.m_EpFunction,
                static_cast<unsigned long long>(r.m_EpPciCfgSpace), r.m_EpCapStructOffset, r.m_EpCapL0s,
                r.m_EpCapL1, r.m_EpL0Enabled, r.m_EpL1Enabled);
        }
        ++it;
    }
    PW_LOG_STREAM_TAG(PW_LOG_LEVEL_INFO, kPcieCollectionTag)
        << "List size after removing invalid devices : " << m_Devices.size() << std::endl;
    if (m_Devices.empty()) {
        m_Notices.give("WARNING: No pcie devices found on this system");
        return false;
    }
    // Decided after the invalid records are gone, so a remapped device that was dropped does not
    // switch the controller on. The restore message made here lands in `messages` ahead of the
    // read messages.
    if (vmdPresent && !enableVmdController(vmdBus, vmdDevice, vmdFunction, messages)) {
        return false;
    }
    std::deque<PCIDeviceNode>& devices = getPCIDeviceList();
    if (devices.empty() && enumeratePCIDevices(devices) != 0) {
        PW_ERROR("ERROR: couldn't enumerate PCI devices!\n");
        return false;
    }
    PW_LOG_STREAM_TAG(PW_LOG_LEVEL_INFO, kPcieCollectionTag) << "Alternate List size at enumeration : " << devices.size()
                                               << std::endl;
    g_pcieDevicesReady = true;
    addDeviceNames(metadata);
    return true;
}

void PCIe::readLinkPowerKeys(const pwr::OptionPairs& options) {
    for (const auto& [key, value] : options) {
        PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG) << "Key: " << key << ", VALUE: " << value << std::endl;
        // The order of the tests matters. The two DMI value keys contain "MMIO" too and would
        // otherwise land in m_MmioRegisters.
        if (pwr::StringOps::contains(key, "DMI-CAP_MMIO")) {
            m_DmiCapValue = pwr::stringToNumber<uint64_t>(value);
        } else if (pwr::StringOps::contains(key, "DMI-STS_MMIO")) {
            m_DmiStsValue = pwr::stringToNumber<uint64_t>(value);
        } else if (pwr::StringOps::contains(key, "DMI-CAP-START-BIT")) {
            m_DmiCapStartBit = pwr::stringToNumber<int32_t>(value);
        } else if (pwr::StringOps::contains(key, "DMI-STS-START-BIT")) {
            m_DmiStsStartBit = pwr::stringToNumber<int32_t>(value);
        } else if (pwr::StringOps::contains(key, "MMIO")) {
            m_MmioRegisters[registerName(key, "_MMIO")] = pwr::stringToNumber<uint64_t>(value);
        } else if (pwr::StringOps::contains(key, "PORT")) {
            // Appended, not replaced: a register can serve several ports, and the order in which
            // its keys arrive is the order in which the CLKREQ table numbers them.
            m_PortBitMap[registerName(key, "-PORT")].push_back(pwr::stringToNumber<uint64_t>(value));
        } else if (pwr::StringOps::contains(key, "DRCRM3-GBE") || pwr::StringOps::contains(key, "GDRCREM")) {
            // The value is a bit position, not a register's content. A key such as "GDRCREM_MMIO"
            // does not get here, as the MMIO test above takes it.
            m_GbeBitMap[registerName(key, "-GBE")] = pwr::stringToNumber<uint64_t>(value);
        } else if (pwr::StringOps::contains(key, "BIT-SHIFT")) {
            m_BitShift = pwr::stringToNumber<uint32_t>(value);
        } else if (pwr::StringOps::contains(key, "MAX-CLKREQ")) {
            m_MaxClkreq = pwr::stringToNumber<uint32_t>(value);
        } else if (pwr::StringOps::contains(key, "IGNORE")) {
            m_IgnorePort = pwr::stringToNumber<uint32_t>(value);
        } else if (pwr::StringOps::contains(key, "GBE-CLKREQ-ENA")) {
            m_GbeClkreqEnable = pwr::stringToNumber<uint32_t>(value);
        }
    }
}

std::unique_ptr<pwr::InputMsg> PCIe::newRestoreMessage(uint8_t metricId) const {
    // The caller keeps the pointer and pushes the message only if it got an operation; an unused
    // one is freed with the pointer.
    auto restore = std::make_unique<pwr::InputMsg>("pcieRegisterRestore");
    restore->setPluginID(getSID());
    restore->setMetricID(metricId);
    restore->addWriteTrigger("FINI");
    restore->setCPUString("ANY");
    return restore;
}

bool PCIe::addRestoredMmioWrite(pwr::InputMsg& message, pwr::InputMsg& restore, uint64_t address, uint64_t value,
                                uint64_t mask) {
    // insert tells whether the address is new, so the register is read here just once per
    // collection, before its first write. Both features share the set: a register first written
    // for LPM is restored by the LPM side's message, and the LTR build adds no second restore,
    // which would save an already changed value.
    if (m_SavedRegisters.insert(address).second) {
        auto saved = std::make_unique<MMIOOperation>(address);
        saved->setSize(4);
        uint32_t old = 0;
        if (saved->immediateRead(old) != 0) {
            // Read-modify-written by the driver, it could not be put back: it is not written.
            PW_WARNING("WARNING: the register at 0x%llx cannot be read: it is not written\n",
                       static_cast<unsigned long long>(address));
            m_UnreadRegisters.insert(address);
        } else {
            // Saved even when this write leaves it as it is: a later write may not (each device
            // behind a cycle router chooses its own).
            saved->set("VALUE-MASK", std::to_string(mask));
            // The saved mask is that of the first write, so callers must use one mask per address:
            // bits that only a later, wider mask covers would not be put back.
            saved->set("VALUE", std::to_string(old));
            restore.addOperation(saved.release());
        }
    }
    // Also catches later calls for the address, which skip the block above because it is already
    // in m_SavedRegisters.
    if (m_UnreadRegisters.count(address) != 0) {
        return true;
    }
    return addMmioWrite(message, address, value, mask, false);
}

// `total` grows by 4 for the cycle router's write and by 8 for the two VMD writes, and the caller
// adds 8 for the device's reads: a remapped device behind a cycle router adds 20 bytes to the
// sample.
bool PCIe::addDeviceWrites(pwr::InputMsg& message, pwr::InputMsg& restore, const PCIeDeviceRecord& record,
                           int32_t& total) {
    if (record.m_CycleRouter != 0) {
        total += 4;
        // m_CycleRouter counts from 1, with 0 for none, while the register's two low bits count
        // from 0: router 3 writes 2.
        if (addRestoredMmioWrite(message, restore, record.m_RpPciConfigAddr + 0xEC0, record.m_CycleRouter - 1u, 3)) {
            PW_WARNING("WARNING: MMIO write failed while writing to the cycle router \n");
            return false;
        }
    }
    if (record.m_VmdRemapped) {
        // In the PCI power-management capability the control and status register lies 4 bytes in,
        // and its two low bits are the power state, 0 being D0. A capability at 0x80 gives offset
        // 0x84.
        const uint64_t powerControl = record.m_VmdCtlPciConfigAddr + record.m_PmCapOffset + 4;
        // The controller's power state is forced to D0 for the reads and put back afterwards; its
        // command register has its restore from enableVmdController.
        addRestoredMmioWrite(message, restore, powerControl, 0, 3);
        // Sets the same two command bits as enableVmdController, now through the controller's
        // memory-mapped configuration space.
        addMmioWrite(message, record.m_VmdCtlPciConfigAddr + 4, 6, 6, false);
        total += 8;
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kPcieCollectionTag, "INFO: Writing D0 to Address : 0x%llx \n",
                   static_cast<unsigned long long>(powerControl));
    }
    return true;
}

void PCIe::sendGbeInterval(uint16_t intervalMs) {
    // Plug-in id, metric id and message id, then the interval with its low byte first: 1000 ms is
    // 0x03E8 and goes out as 0xE8, 0x03.
    uint8_t request[5] = {static_cast<uint8_t>(getSID() & 0xFF), kLpmMetricId, kPcieGbeMessageId,
                          static_cast<uint8_t>(intervalMs & 0xFF), static_cast<uint8_t>(intervalMs >> 8)};
    void* handle = g_pluginEnvironment != nullptr ? g_pluginEnvironment->getPavritDrvHandle() : nullptr;
    if (!pwr::os::deviceIoControl(handle, kGbeIntervalControl, request, sizeof(request), nullptr, 0, nullptr)) {
        PW_WARNING("WARNING: Setup GBE interval failed.\n");
    }
}

bool PCIe::buildGbeMessage(pwr::InputMsg& message) {
    // An unset interval becomes 1000 ms. A shorter one, such as 500, draws the notice but is still
    // used as asked.
    uint16_t interval = lpmReport().getGbeIntervalMs();
    if (interval == 0) {
        interval = kRecommendedGbeIntervalMs;
    } else if (interval < kRecommendedGbeIntervalMs) {
        m_Notices.give("WARNING: Requested interval " + std::to_string(interval) +
                       " ms for GBE data collection is less than the recommended interval " +
                       std::to_string(kRecommendedGbeIntervalMs) +
                       " ms which may impact time in Package C-States.");
    }
    sendGbeInterval(interval);
    // A controller whose BAR gives no base (it reads all ones or 0: the function is gone or in
    // D3, or the read failed) has no register to write: it is left out, and said. No write goes
    // to an address computed from a BAR that was not read.
    for (auto it = m_GbeDevices.begin(); it != m_GbeDevices.end();) {
        const PCIeDeviceRecord& record = *it;
        const uint32_t bar = static_cast<uint32_t>(
            readPCIeAddress(record.m_RpBus, record.m_RpDevice, record.m_RpFunction, 0x10, PCI_READ_32));
        if (!pwr::baseLocates(bar, pwr::kBarAddressMask)) {
            const std::string feature = m_LinkFeature.empty() ? std::string("pcie-lpm") : m_LinkFeature;
            if (m_DiscoveryUnread.mark(locationKey(record.m_RpBus, record.m_RpDevice, record.m_RpFunction, 0x10))) {
                char where[48];
                std::snprintf(where, sizeof where, "PCI %u:%u.%u offset 0x10",
                              static_cast<unsigned>(record.m_RpBus), static_cast<unsigned>(record.m_RpDevice),
                              static_cast<unsigned>(record.m_RpFunction));
                PW_ERROR("ERROR: %s\n",
                         pwr::baseLocatesNothingLine(feature, "address register BAR0 of the GbE controller", where,
                                                     !pwr::readsAllOnes(bar), bar, true,
                                                     "its link power states are left out")
                             .c_str());
            }
            // Taken out of the list itself, so that writeSetupMetadata, which runs later, does not
            // write it into GBE-LIST.
            it = m_GbeDevices.erase(it);
            continue;
        }
        // The register lies at 0x34 from the BAR's address: its low four bits say its type.
        if (addMmioWrite(message, (uint64_t{bar} & pwr::kBarAddressMask) + 0x34, 0x250000, 0xFFFFFF, true)) {
            PW_WARNING("WARNING: MMIO write failed while writing to the GBE MMIO address \n");
            return false;
        }
        ++it;
    }
    return true;
}

// The messages stay in local pointers and are pushed only at the end, so a failed build adds none
// of them to `messages`; the report-enabled record and the GBE interval may already be out by
// then. Option mode leaves out both that record and the GBE message.
bool PCIe::buildLinkPowerMessages(bool optionMode, std::vector<pwr::InputMsg*>& messages,
                                  std::vector<pwr::Metadata*>& metadata, const pwr::OptionPairs& options) {
    std::unique_ptr<pwr::InputMsg> message =
        optionMode ? newLinkMessage("PCIE_CS_LPM_READ", getSID(), kLpmMetricId, kPcieCsMessageId, true)
                   : newLinkMessage("PCIE_LPM_READ", getSID(), kLpmMetricId, kPcieReadMessageId, false);
    if (!optionMode) {
        metadata.push_back(reportEnabledRecord(getSID(), "9"));
    }
    readLinkPowerKeys(options);
    // The bytes of one sample of the message.
    std::unique_ptr<pwr::InputMsg> restore = newRestoreMessage(kLpmMetricId);
    int32_t total = 0;
    for (PCIeDeviceRecord& record : m_Devices) {
        // The writes go into the message ahead of the device's reads, which depend on the cycle
        // router and power state they select.
        if (!addDeviceWrites(*message, *restore, record, total)) {
            return false;
        }
        // Each device adds two dwords: its link state register and, at 0x10 in the PCI Express
        // capability, Link Control with Link Status in the upper half. DEV-LIST is written in the
        // same device order, which ties a place in the sample to its device.
        addMMIOReadOperation(*message, record.m_RpPciConfigAddr + record.m_RpPCIeLpmStateRegOffset);
        record.m_LpmReadConfigured = true;
        addMMIOReadOperation(*message, record.m_RpPciConfigAddr + record.m_RpCapStructOffset + 0x10);
        total += 8;
    }
    std::unique_ptr<pwr::InputMsg> gbe;
    if (!optionMode) {
        gbe = newLinkMessage("GBE_READ", getSID(), kLpmMetricId, kPcieGbeMessageId, false);
        if (!buildGbeMessage(*gbe)) {
            return false;
        }
    }
    m_TotalReadsLpm = total;
    if (!restore->getOperations().empty()) {
        messages.push_back(restore.release());
    }
    messages.push_back(message.release());
    if (gbe != nullptr) {
        messages.push_back(gbe.release());
    }
    return true;
}

// Pushes its messages only after the last device, as buildLinkPowerMessages does. Registers that
// one already saved get no second restore here, so the restore message is often empty and then
// dropped.
bool PCIe::buildLatencyMessage(bool optionMode, std::vector<pwr::InputMsg*>& messages,
                               std::vector<pwr::Metadata*>& metadata, const pwr::OptionPairs& options) {
    std::unique_ptr<pwr::InputMsg> message =
        optionMode ? newLinkMessage("PCIE_CS_LTR_READ", getSID(), kLtrMetricId, kPcieCsMessageId, true)
                   : newLinkMessage("PCIE_LTR_READ", getSID(), kLtrMetricId, kPcieReadMessageId, false);
    if (!optionMode) {
        metadata.push_back(reportEnabledRecord(getSID(), "1"));
    }
    // Both stay 0 unless the options carry them, and only PEG devices use them.
    uint32_t pegBarOffset = 0;
    uint64_t pegAddressMask = 0;
    for (const auto& [key, value] : options) {
        if (pwr::StringOps::contains(key, "PEG-MMIO-BAR-OFFSET")) {
            pegBarOffset = pwr::stringToNumber<uint32_t>(value);
        } else if (pwr::StringOps::contains(key, "PEG-MMIO-ADDR-MASK")) {
            pegAddressMask = pwr::stringToNumber<uint64_t>(value);
        }
    }
    std::unique_ptr<pwr::InputMsg> restore = newRestoreMessage(kLtrMetricId);
    int32_t total = 0;
    for (const PCIeDeviceRecord& record : m_Devices) {
        // A PEG port's first dword lies behind a host bridge BAR, so it is read by way of 0:0:0
        // and gets none of the device writes. The other ports read theirs at the LTR offset from
        // their own configuration address.
        if (record.m_IsPeg != 0) {
            addHostBridgeBarRead(*message, pegBarOffset, pegAddressMask, record.m_PegMmioOffset);
        } else {
            if (!addDeviceWrites(*message, *restore, record, total)) {
                return false;
            }
            addMMIOReadOperation(*message, record.m_RpPciConfigAddr + record.m_RpLtrRegOffset);
        }
        // Both kinds share this second dword, 4 bytes after the LTR offset, so the reads of each
        // device fill 8 bytes of the sample however the first one was made.
        addMMIOReadOperation(*message, record.m_RpPciConfigAddr + record.m_RpLtrRegOffset + 4);
        total += 8;
    }
    m_TotalReadsLtr = total;
    if (!restore->getOperations().empty()) {
        messages.push_back(restore.release());
    }
    messages.push_back(message.release());
    return true;
}

// Runs at the end of each successful initializeCollection call and writes the totals known so far.
// With pcie-lpm first, its record has TOTAL-READS-LTR 0, and the one from a following pcie-ltr
// call has both.
void PCIe::writeSetupMetadata(std::vector<pwr::Metadata*>& metadata) const {
    auto* lists = new pwr::MetricMetadata(getSID(), kPcieDeviceLists);
    for (const PCIeDeviceRecord& record : m_Devices) {
        lists->addValue("DEV-LIST", recordText(record));
    }
    lists->addValue("TOTAL-READS-LPM", std::to_string(m_TotalReadsLpm));
    lists->addValue("TOTAL-READS-LTR", std::to_string(m_TotalReadsLtr));
    for (const PCIeDeviceRecord& record : m_GbeDevices) {
        lists->addValue("GBE-LIST", recordText(record));
    }
    const std::pair<const char*, uint64_t> scalars[] = {
        {"BIT-SHIFT", m_BitShift},        {"MAX-CLKREQ", m_MaxClkreq},     {"IGNORE-PORT", m_IgnorePort},
        {"GBE-CLKREQ-ENA", m_GbeClkreqEnable}, {"DMI-CAP-VAL", m_DmiCapValue}, {"DMI-STS-VAL", m_DmiStsValue},
    };
    for (const auto& [key, value] : scalars) {
        // Zero is left out because it is what clearRunState sets, so a missing key and a zero mean
        // the same.
        if (value != 0) {
            lists->addValue(key, std::to_string(value));
        }
    }
    // Here 0 is a real bit position, so -1 marks the unset case.
    if (m_DmiCapStartBit != -1) {
        lists->addValue("DMI-CAP-START-BIT", std::to_string(m_DmiCapStartBit));
    }
    if (m_DmiStsStartBit != -1) {
        lists->addValue("DMI-STS-START-BIT", std::to_string(m_DmiStsStartBit));
    }
    metadata.push_back(lists);
    auto* registers = new pwr::MetricMetadata(getSID(), kPcieMmioRegisters);
    for (const auto& [name, value] : m_MmioRegisters) {
        registers->addValue(name, std::to_string(value));
    }
    metadata.push_back(registers);
    auto* portBits = new pwr::MetricMetadata(getSID(), kPciePortBitMap);
    for (const auto& [name, bits] : m_PortBitMap) {
        // One entry per bit under a repeated name, in stored order, which the port numbering
        // depends on.
        for (const uint64_t bit : bits) {
            portBits->addValue(name, std::to_string(bit));
        }
    }
    metadata.push_back(portBits);
    auto* gbeBits = new pwr::MetricMetadata(getSID(), kPcieGbeBitMap);
    for (const auto& [name, bit] : m_GbeBitMap) {
        gbeBits->addValue(name, std::to_string(bit));
    }
    metadata.push_back(gbeBits);
}

// Called for one feature or option at a time. The first successful discovery serves the later
// calls too. Returns 0 on success, 1 for a failed feature and 2 for a failed or repeated option. A
// name other than the four known here still runs discovery and writes the metadata, but builds no
// message.
int PCIe::initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                               const std::string& featureName, const pwr::OptionPairs& options,
                               const pwr::SystemMetadata&) {
    const bool optionMode = featureName == "connected-standby" || featureName == "enable-pvtrace";
    const int failure = optionMode ? 2 : 1;
    m_LinkFeature = featureName;
    if (!g_pcieDevicesReady && !discoverDevices(options, messages, metadata)) {
        return failure;
    }
    if (optionMode) {
        // Both option capabilities (and both options) share one pair of messages.
        if (m_OptionMessagesBuilt) {
            return 2;
        }
        // Set before the build, so a failed build is not tried again in this collection.
        m_OptionMessagesBuilt = true;
    }
    if (featureName == "pcie-lpm" || optionMode) {
        lpmReport();
        if (!buildLinkPowerMessages(optionMode, messages, metadata, options)) {
            return failure;
        }
    }
    // A separate test, not an else: an option call builds both messages.
    if (featureName == "pcie-ltr" || optionMode) {
        ltrReport();
        if (!buildLatencyMessage(optionMode, messages, metadata, options)) {
            return failure;
        }
    }
    writeSetupMetadata(metadata);
    return 0;
}
