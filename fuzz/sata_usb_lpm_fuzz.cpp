// The SATA and USB link-power plug-ins over metadata and samples of any content. Each input is
// one post-processing run: metadata records, then initReports, then resets and samples, then
// finalizeReports. Whatever the bytes, nothing reads outside a payload, no element is used
// that was not made, and failures are results, not crashes.
//
// Input: a count byte of metadata records, each
//   kind (bit 0: message or metric metadata), metric id (0-3), an item count, then per item
//   (message metadata) an operation name, (metric metadata) a key and a value, each a fragment
//   index and a text of a length byte and its bytes (the port and disk record texts among the
//   fragments);
// then events until the input ends: a control byte (bit 7: a reset of reason control % 8 at
// the next timestamp; bit 6: a metadata record as above; bits 2-3: message id), a timestamp
// step, and a payload of a length byte (0-63) and its bytes.
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "framework/system_metadata.h"
#include "metric_fuzz_support.h"
#include "os/device_io.h"
#include "os/pnp.h"
#include "pci_devices/pci_enumeration.h"
#include "plugins/platform/link/sata_lpm.h"
#include "plugins/platform/link/xhci_lpm.h"
#include "runtime/system_info.h"
#include "runtime/unique_id.h"

// The fuzz target runs without a machine or a driver. The replay program links the whole
// product, whose own services serve instead (and find no machine there either).
#ifndef PAVRIT_FUZZ_REPLAY
// The collection set-up, which no input reaches, is the only user of the device tree and of
// device I/O: stand-ins that find nothing.
namespace pwr::os {
bool getDeviceIdList(const std::string&, std::vector<std::string>&) {
    return false;
}
bool getPresentDeviceIdList(std::vector<std::string>&) {
    return false;
}
bool locateDevNode(const std::string&, DevNode&, bool) {
    return false;
}
bool locateRootDevNode(DevNode&) {
    return false;
}
bool getParentDevNode(DevNode, DevNode&) {
    return false;
}
bool getChildDevNode(DevNode, DevNode&) {
    return false;
}
bool getSiblingDevNode(DevNode, DevNode&) {
    return false;
}
bool getDevNodeStatus(DevNode) {
    return false;
}
bool getDevNodeId(DevNode, uint32_t, std::string&) {
    return false;
}
bool getDevNodeTextProperty(DevNode, DevNodeProperty, uint32_t, std::string&, uint32_t*) {
    return false;
}
bool getDevNodeNumberProperty(DevNode, DevNodeProperty, uint32_t&) {
    return false;
}
bool getDevNodeGuidProperty(DevNode, DevNodeProperty, Guid&) {
    return false;
}
bool getDeviceInterfaceList(const Guid&, bool, std::vector<std::string>&) {
    return false;
}
bool getDeviceInterfaceInstanceId(const std::string&, uint32_t, std::string&, uint32_t&) {
    return false;
}
DeviceHandle openDevice(const std::string&) {
    return kInvalidDeviceHandle;
}
bool deviceIoControl(DeviceHandle, uint32_t, const void*, uint32_t, void*, uint32_t, uint32_t*) {
    return false;
}
bool closeDevice(DeviceHandle) {
    return false;
}
}  // namespace pwr::os
// The USB walk's address and name conversions, equally unreached.
int getDevNodeAddress(pwr::os::DevNode, uint32_t*) {
    return 1;
}
std::string pwr::u16StringToString(const std::u16string&) {
    return std::string();
}
#endif  // PAVRIT_FUZZ_REPLAY

namespace {

const char* const kKeys[] = {"DEV-LIST",
                             "TOTAL-READS",
                             "REPORT-ENABLED",
                             "PV Demo SSD:SATA AHCI Controller",
                             "Model: 2:Box",
                             ":",
                             "Unknown Disk Name:Unknown Controller Name",
                             "XHCI-LIST",
                             "XHCI-LPM_DESC1_STRING",
                             "XHCI-LPM_DESC11_STRING",
                             "XHCI-LPM_DESC15_STRING",
                             "XHCI-LPM_CCOL3_STRING",
                             "XHCI-LPM_METRIC-CONTAINER_STRING",
                             "XHCI-LPM_CTAB_STRING",
                             "CAP-TABLE",
                             "1",
                             ""};
const char* const kValues[] = {" 0 23 0 4261740544 0 1 1 1 0 1 1 1 1 2 0 0 0",
                               " 0 23 0 4261740544 1 1 1 1 0 0 1 0 0 0 0 0 0",
                               " 0 14 0 0 5 1 1 1 0 0 0 1 0 0 0 2684354560 1",
                               " 0 23 0 0 61 1",
                               " 0 14 0 5 0 1",
                               "2",
                               "1",
                               "0",
                               "0x10",
                               "-1",
                               "99999999999999999999",
                               " 0 13 0 0 0 0 0 0 1 0 0 0 0 0 0 0 0 0 0 0 0 10 512 0 0 0",
                               " 0 13 0 1 1136 128 0 1 0 1 1 0 1 3 0 0 0 0 0 255 2 10 2047 0 0 0 SS",
                               " 0 13 0 2 1152 128 0 1 0 0 0 0 0 1 0 0 0 0 0 0 0 0 0 0 0 0 FS",
                               "U0",
                               ""};
constexpr int kMetadataIds[] = {0, 1, 2, 3};

const char* const kOperations[] = {"SATA_LPM_READ", "XHCI_LPM_READ", ""};

const fuzz::MetadataVocabulary kWords{
    {std::begin(kOperations), std::end(kOperations)},
    {std::begin(kKeys), std::end(kKeys)},
    {std::begin(kValues), std::end(kValues)},
    "MMIO",
    4,
    16,
    {std::begin(kMetadataIds), std::end(kMetadataIds)},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::MetricProcess process;
    pwr::UniqueId::initialize();
    fuzz::Input in(data, size);
    pwr::SystemMetadata system;
    system.pvaClockFreqMHz = 10.0f;
    system.startTSC = 100;
    {
        SataLPM sata;
        XHCILPM xhci;
        // Each plug-in with the metric id its samples carry.
        const std::vector<MetricPlugin*> plugins = {&sata, &xhci};
        const uint8_t metricIds[] = {SataLPM::kMetricId, 1};
        fuzz::startRun(plugins, in, kWords, process.stream, system);
        pv_driver_msg message{};
        uint64_t tsc = 1000;
        std::unique_ptr<uint8_t[]> payload;
        while (!in.empty()) {
            fuzz::readEvent(in, plugins, kWords, system, tsc, message, payload);
            for (std::size_t i = 0; i < plugins.size(); ++i) {
                message.metric_id = metricIds[i];
                plugins[i]->process(system, &message);
            }
        }
        for (MetricPlugin* plugin : plugins) {
            plugin->process(system, nullptr);
            plugin->finalizeReports();
        }
    }
    pwr::UniqueId::destroy();
    return 0;
}
