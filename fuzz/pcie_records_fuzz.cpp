// PCIe device records read from text of any content, then named as the PCIe reports name them.
// Whatever the text, reading stops at its end and fills only what it holds, and a record that
// was read writes a text that reads back to the same record.
//
// Input: the first byte selects the device names known (bit 0: the root port's, bit 1: the end
// point's) and whether the record starts from all ones (bit 2); the rest is the record's text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "pci_devices/pci_device_list.h"
#include "plugins/platform/link/pcie_device_record.h"
#include "plugins/platform/link/pcie_device_registry.h"

namespace {

std::string textOf(const PCIeDeviceRecord& record) {
    std::ostringstream out;
    writePCIeDeviceRecord(record, out);
    return out.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const uint8_t control = data[0];
    PCIeDeviceRecord record;
    if ((control & 4) != 0) {
        std::memset(static_cast<void*>(&record), 0xFF, sizeof(record));
        for (bool* flag : {&record.m_LpmReadConfigured, &record.m_RpLtrRegValid, &record.m_RpL1SubStates,
                           &record.m_EpL1SubStates, &record.m_Invalid, &record.m_NvmeRemapCapable,
                           &record.m_VmdRemapped}) {
            *flag = true;
        }
    }
    readPCIeDeviceRecord(record, std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    const std::string written = textOf(record);
    PCIeDeviceRecord back;
    readPCIeDeviceRecord(back, written);
    if (textOf(back) != written) {
        std::abort();
    }

    PCIeDeviceRegistry& registry = getPCIeDeviceRegistry();
    registry.clear();
    g_pcieDeviceNames.clear();
    if ((control & 1) != 0) {
        g_pcieDeviceNames[formatBDF(record.m_RpBus, record.m_RpDevice, record.m_RpFunction)] = "Root Port";
    }
    if ((control & 2) != 0) {
        g_pcieDeviceNames[formatBDF(record.m_EpBus, record.m_EpDevice, record.m_EpFunction)] = "End Point";
    }
    registry.deviceList.push_back(record);
    const std::string names = registry.getLongName(0, false) + registry.getLongName(0, true) +
                              registry.getRootPortBDFText(0) + registry.getCycleRouterText(0) +
                              registry.getDeviceClassText(0);
    if (names.empty()) {
        std::abort();
    }
    return 0;
}
