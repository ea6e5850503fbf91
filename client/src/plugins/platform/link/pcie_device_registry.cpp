/*
 * Owns the device name map and the single registry that the reports share, and turns registry
 * records into display text. The text methods look a record up by its position in deviceList
 * without a range check, so the list must be filled first and the index must lie inside it. They
 * change neither the registry nor the name map.
 */
#include "plugins/platform/link/pcie_device_registry.h"

#include <sstream>

#include "pci_devices/pci_device_list.h"

std::map<std::string, std::string> g_pcieDeviceNames;

namespace {

std::string nameOr(const std::string& bdf, const char* fallback) {
    // Uses find because operator[] would add an empty name to the shared map for each unknown
    // location.
    const auto found = g_pcieDeviceNames.find(bdf);
    return found != g_pcieDeviceNames.end() ? found->second : fallback;
}

}  // namespace

PCIeDeviceRegistry& getPCIeDeviceRegistry() {
    // Built on the first call and the same object for each caller; clear() assigns in place, so
    // references already held stay valid.
    static PCIeDeviceRegistry registry;
    return registry;
}

std::string yesNoText(bool value) {
    return value ? "Yes" : "No";
}

std::string PCIeDeviceRegistry::getLongName(uint32_t index, bool endPointBdfForVmd) const {
    const PCIeDeviceRecord& r = deviceList[index];
    const std::string rpBdf = formatBDF(r.m_RpBus, r.m_RpDevice, r.m_RpFunction);
    const std::string epBdf = formatBDF(r.m_EpBus, r.m_EpDevice, r.m_EpFunction);
    if (r.m_VmdRemapped) {
        return "Vexel VMD managed NVMe Controller(" + (endPointBdfForVmd ? epBdf : rpBdf) + ")";
    }
    // Location 0/0/0 stands for a record without an end point; the name then ends after the root
    // port.
    const bool noEndPoint = r.m_EpBus == 0 && r.m_EpDevice == 0 && r.m_EpFunction == 0;
    const bool endPointIsPort =
        r.m_EpBus == r.m_RpBus && r.m_EpDevice == r.m_RpDevice && r.m_EpFunction == r.m_RpFunction;
    std::string name = nameOr(rpBdf, "Unknown device name");
    if (r.m_CycleRouter != 0) {
        std::ostringstream label;
        // Behind a cycle router the device id takes the place of the location: 0xABC gives
        // "(0xabc)".
        label << "(0x" << std::hex << r.m_RemappedDeviceId << ")";
        name += label.str();
    } else {
        name += "(" + rpBdf + ")";
    }
    if (noEndPoint || endPointIsPort) {
        return name;
    }
    return name + " - " + nameOr(epBdf, "Unknown End Point name") + "(" + epBdf + ")";
}

std::string PCIeDeviceRegistry::getRootPortBDFText(uint32_t index) const {
    const PCIeDeviceRecord& r = deviceList[index];
    std::string text =
        std::to_string(r.m_RpBus) + "/" + std::to_string(r.m_RpDevice) + "/" + std::to_string(r.m_RpFunction);
    // PEG is tested first, so a record with both marks shows "(PEG)".
    if (r.m_IsPeg != 0) {
        text += "(PEG)";
    } else if (r.m_CycleRouter != 0) {
        text += "(NVME)";
    }
    return text;
}

std::string PCIeDeviceRegistry::getCycleRouterText(uint32_t index) const {
    const PCIeDeviceRecord& r = deviceList[index];
    // Both numbers must be non-zero: router 1 with root port 9 gives "1:9", router 1 with root
    // port 0 gives "N/A".
    if (r.m_CycleRouter == 0 || r.m_RemapRootPort == 0) {
        return "N/A";
    }
    return std::to_string(r.m_CycleRouter) + ":" + std::to_string(r.m_RemapRootPort);
}

std::string PCIeDeviceRegistry::getDeviceClassText(uint32_t index) const {
    const PCIeDeviceRecord& r = deviceList[index];
    // A class code that could not be read is kept as 0xFFFF, which no byte holds; a class
    // dword that read all ones (an absent end point, whose every word reads so) is no class
    // either.
    if (r.m_EpBaseClass > 0xFF || r.m_EpSubClass > 0xFF || r.m_EpProgIf > 0xFF) {
        return "N/A";
    }
    if (r.m_EpBaseClass == 0xFF && r.m_EpSubClass == 0xFF && r.m_EpProgIf == 0xFF && r.m_EpRevisionId == 0xFF) {
        return "N/A";
    }
    std::ostringstream text;
    // The bytes are not padded: 0x01, 0x08 and 0x02 give "1/8/2".
    text << std::hex << r.m_EpBaseClass << "/" << r.m_EpSubClass << "/" << r.m_EpProgIf;
    return text.str();
}
