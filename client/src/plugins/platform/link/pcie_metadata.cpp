// Post-processing reads back what the set-up saved: the device names, the device lists and
// settings, the report switches and the register and bit maps, into the plug-in and the
// process-wide registry.
#include "framework/pmt_helpers.h"
#include "plugins/platform/link/pcie.h"
#include "plugins/platform/link/pcie_device_registry.h"
#include "plugins/platform/link/pcie_lpm_report.h"
#include "plugins/platform/link/pcie_ltr_report.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"

namespace {

constexpr const char* kFunction = "PCIe::processMetadata";

}  // namespace

// Both copies of the device lists are emptied first, so a second record replaces the devices
// instead of adding to them. The settings go to their fields as each key is met, so a record that
// fails on an unknown key keeps what was read before it, while the registry's two lists stay
// empty.
int PCIe::readDeviceLists(const pwr::MetricMetadata& record) {
    PCIeDeviceRegistry& registry = getPCIeDeviceRegistry();
    m_Devices.clear();
    m_GbeDevices.clear();
    registry.deviceList.clear();
    registry.gbeList.clear();
    for (const auto& [key, value] : record.getValues()) {
        // Each entry under these keys carries one device, appended in the order met. The continue
        // keeps its record text away from the number conversion below, which is meant for the
        // settings.
        if (key == "DEV-LIST" || key == "GBE-LIST") {
            const bool gbe = key == "GBE-LIST";
            PCIeDeviceRecord device;
            readPCIeDeviceRecord(device, value);
            PW_DEBUG(gbe ? "DEBUG: retrieved GBE B/D/F = %u.%u.%u\n" : "DEBUG: retrieved B/D/F = %u.%u.%u\n",
                     device.m_RpBus, device.m_RpDevice, device.m_RpFunction);
            (gbe ? m_GbeDevices : m_Devices).push_back(device);
            continue;
        }
        // Converted before the key is known. The signed settings convert the text again as
        // int32_t, so for them this unsigned number serves at most the debug line.
        const uint32_t number = pwr::stringToNumber<uint32_t>(value);
        if (key == "BIT-SHIFT") {
            m_BitShift = registry.bitShift = number;
            PW_DEBUG("DEBUG: bit shift %x\n", number);
        } else if (key == "MAX-CLKREQ") {
            m_MaxClkreq = registry.maxClkreq = number;
            PW_DEBUG("DEBUG: MAX CLKREQ %x\n", number);
        } else if (key == "IGNORE-PORT") {
            m_IgnorePort = registry.ignorePort = number;
            PW_DEBUG("DEBUG: IGNORE PORT %x\n", number);
        } else if (key == "GBE-CLKREQ-ENA") {
            m_GbeClkreqEnable = registry.gbeClkreqEnable = number;
            PW_DEBUG("DEBUG: GBE-CLKREQ-ENA %x\n", number);
        } else if (key == "DMI-CAP-VAL") {
            m_DmiCapValue = registry.dmiCapValue = number;
            PW_DEBUG("DEBUG: DMI Cap Value %x\n", number);
        } else if (key == "DMI-STS-VAL") {
            m_DmiStsValue = registry.dmiStsValue = number;
            PW_DEBUG("DEBUG: DMI Status Value %x\n", number);
        } else if (key == "DMI-CAP-START-BIT") {
            m_DmiCapStartBit = registry.dmiCapStartBit = pwr::stringToNumber<int32_t>(value);
            PW_DEBUG("DEBUG: DMI Capabilty Start Bit %x\n", number);
        } else if (key == "DMI-STS-START-BIT") {
            m_DmiStsStartBit = registry.dmiStsStartBit = pwr::stringToNumber<int32_t>(value);
            PW_DEBUG("DEBUG: DMI Status Start Bit %x\n", number);
        } else if (key == "TOTAL-READS-LPM") {
            // The two read totals stay in the plug-in alone; the settings above are also written
            // to the registry.
            m_TotalReadsLpm = pwr::stringToNumber<int32_t>(value);
            PW_DEBUG("DEBUG: TOTAL READS LPM %x\n", number);
        } else if (key == "TOTAL-READS-LTR") {
            m_TotalReadsLtr = pwr::stringToNumber<int32_t>(value);
        } else {
            // An unknown key ends the reading at once: the entries after it are not looked at and
            // the lists are not handed to the registry.
            PW_WARNING("WARNING: invalid key %s received in PCIeLPM::%s\n", key.c_str(), kFunction);
            return 1;
        }
    }
    // Copied only after the whole record is parsed. The copies keep the order of m_Devices, which
    // matters because code such as createPCIeDeviceEntities addresses a port by its position in
    // the registry's list.
    registry.deviceList = m_Devices;
    registry.gbeList = m_GbeDevices;
    return 0;
}

// Sorts by metadata type first and by metric id second. A null pointer, an id it does not know or
// a bad key gives 1; metadata of a type other than these two is passed over with 0.
int PCIe::processMetadata(const pwr::Metadata* metadata) {
    if (metadata == nullptr) {
        return 1;
    }
    // The type is tested before each downcast because static_cast does not check what the object
    // really is.
    if (metadata->getType() == pwr::Metadata::MSG_METADATA) {
        const auto& message = static_cast<const pwr::MsgMetadata&>(*metadata);
        PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << ": dumping PCIe METADATA values: msgID = " << message.getMsgID()
                                         << ", metricID = " << message.getMetricID() << std::endl;
        if (message.getMetricID() == kLpmMetricId) {
            // Called for its effect alone; nothing from the message is handed to the report.
            lpmReport();
            return 0;
        }
        if (message.getMetricID() == kLtrMetricId) {
            ltrReport();
            return 0;
        }
        PW_DEBUG("DEBUG: Unknown metric ID %d received by PCIeLPM metric plugin!\n", message.getMetricID());
        return 1;
    }
    if (metadata->getType() != pwr::Metadata::METRIC_METADATA) {
        return 0;
    }
    const auto& record = static_cast<const pwr::MetricMetadata&>(*metadata);
    const pwr::MetadataValues& values = record.getValues();
    PCIeDeviceRegistry& registry = getPCIeDeviceRegistry();
    switch (record.getMetricID()) {
        case kPcieDeviceNames:
            for (const auto& [key, value] : values) {
                PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG) << "META: [" << key << "] ==> " << value << std::endl;
                // The names go straight into the process-wide table, which is not cleared: a name
                // under a known key is overwritten, the others stay.
                g_pcieDeviceNames[key] = value;
            }
            return 0;
        case kPcieDeviceLists:
            return readDeviceLists(record);
        case kPcieReportEnabled:
            for (const auto& [key, value] : values) {
                // A foreign key fails the record, but switches set by entries before it stay set.
                if (key != "REPORT-ENABLED") {
                    PW_WARNING("WARNING: invalid key %s received in PCIeLPM::%s\n", key.c_str(), kFunction);
                    return 1;
                }
                const uint32_t metricId = pwr::stringToNumber<uint32_t>(value);
                // The value is the metric id of a report that was on. The flags are only raised
                // here, never lowered, and an id of neither report is ignored.
                if (metricId == kLpmMetricId) {
                    m_LpmReportEnabled = true;
                    PW_DEBUG("DEBUG: PCIe LPM report enabled = %s\n", "true");
                } else if (metricId == kLtrMetricId) {
                    m_LtrReportEnabled = true;
                    PW_DEBUG("DEBUG: PCIe LTR report enabled = %s\n", "true");
                }
            }
            return 0;
        case kPcieMmioRegisters:
            m_MmioRegisters.clear();
            for (const auto& [key, value] : values) {
                PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG) << "RAW META: [" << key << "] ==> " << value << std::endl;
                m_MmioRegisters[key] = pwr::extract_number_i(value);
            }
            // The plug-in's own map was emptied and refilled above, whereas the registry's is
            // added to without being cleared.
            registry.mmioRegisters.insert(m_MmioRegisters.begin(), m_MmioRegisters.end());
            return 0;
        case kPciePortBitMap:
            m_PortBitMap.clear();
            for (const auto& [key, value] : values) {
                PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG) << "BIT MAPPING META: [" << key << "] ==> " << value << std::endl;
                // One key may map to several numbers, so each value is appended to the key's list
                // in the order the record yields them.
                m_PortBitMap[key].push_back(pwr::extract_number_i(value));
            }
            registry.portBitMap.insert(m_PortBitMap.begin(), m_PortBitMap.end());
            return 0;
        case kPcieGbeBitMap:
            m_GbeBitMap.clear();
            for (const auto& [key, value] : values) {
                PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG)
                    << "GBE BIT MAPPING META: [" << key << "] ==> " << value << std::endl;
                // Here a key holds a single number, so of repeated keys the last one read counts.
                m_GbeBitMap[key] = pwr::extract_number_i(value);
            }
            registry.gbeBitMap.insert(m_GbeBitMap.begin(), m_GbeBitMap.end());
            return 0;
        default:
            PW_WARNING("WARNING: invalid metric ID %d received in PCIeLPM::%s\n", record.getMetricID(), kFunction);
            return 1;
    }
}
