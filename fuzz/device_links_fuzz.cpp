// The connectivity block (CNV), LPSS latency and PCIe link plug-ins over metadata and samples
// of any content. Each input is one post-processing run of the three: metadata records, then
// initReports, then resets and samples, then finalizeReports. Whatever the bytes, nothing reads
// outside a payload, no element is used that was not made, and failures are results, not
// crashes.
//
// Input: a count byte of metadata records, each
//   kind (bit 0: message or metric metadata), metric id (0-5, 9 for 6 and 7), an item count,
//   then per item (message metadata) an operation name: a fragment index and a text of a
//   length byte and its bytes; (metric metadata) a key and a value, each a fragment index and
//   a text (the PCIe device records' text form among the fragments);
// then events until the input ends: a control byte (bit 7: a reset of reason control % 8 at
// the next timestamp; bit 6: a metadata record as above; bits 0-1: metric id 0, 1, 9 or 11;
// bits 2-3: message id), a timestamp step, and a payload of a length byte (0-63) and its bytes.
#include <cstdint>
#include <cstring>
#include <deque>
#include <iterator>
#include <memory>
#include <string>

#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "framework/system_metadata.h"
#include "metric_fuzz_support.h"
#include "os/device_io.h"
#include "pci_devices/pci_device_list.h"
#include "pci_devices/pci_enumeration.h"
#include "plugins/platform/link/cnv.h"
#include "plugins/platform/link/lpss_ltr.h"
#include "plugins/platform/link/pcie.h"
#include "runtime/unique_id.h"

// The fuzz target runs without a machine or a driver. The replay program links the whole
// product, whose own services serve instead (and find no machine there either).
#ifndef PAVRIT_FUZZ_REPLAY
// The device list is only read at collection set-up, which no input reaches: stand-ins for the
// device manager's enumeration.
int enumeratePCIDevices(std::deque<PCIDeviceNode>&) {
    return 1;
}
std::string PCIDeviceNode::getShortName() const {
    return deviceName;
}
std::string PCIDeviceNode::getName() const {
    return deviceName;
}
void PCIDeviceNode::getBDFAndShortName(std::string& key, std::string& name) const {
    key = formatBDF(busNumber, deviceNumber, functionNumber);
    name = deviceName;
}
// No driver to ask for the GBE sampling interval.
bool pwr::os::deviceIoControl(pwr::os::DeviceHandle, uint32_t, const void*, uint32_t, void*, uint32_t,
                              uint32_t*) {
    return false;
}
#endif  // PAVRIT_FUZZ_REPLAY

namespace {

const char* const kOperations[] = {
    "CNV-ACT_WIFI_MMIO", "CNV-ACT_BT_MMIO", "CNV-LTR_CUR-PLT_MMIO", "NONAME", "_", ""};
const char* const kKeys[] = {"CNV-ACT_SCALE_CALC-SCALE",
                             "CNV-ACT_SCALE_CALC-MASK",
                             "REPORT-ENABLED",
                             "LTR-MODE",
                             "SW-LTR",
                             "HW-LTR",
                             "I2C Host Controller",
                             "UART Host Controller",
                             "DEV-LIST",
                             "GBE-LIST",
                             "TOTAL-READS-LPM",
                             "TOTAL-READS-LTR",
                             "MAX-CLKREQ",
                             "DMI-CAP-VAL",
                             "DMI-CAP-START-BIT",
                             "0:28:0",
                             "DRCRM1",
                             "GDRCREM",
                             ""};
// A root port with a cycle router and a VMD-remapped one in the record text form.
const char* const kValues[] = {"0.032768",
                               "0xFFFF",
                               "1",
                               "0",
                               "0:21:0",
                               "0x300",
                               "-1",
                               "1e40",
                               "nan",
                               "9",
                               "16",
                               "28",
                               " 0 28 0 64 808 19 0 228 3222142976 1 1 1 1 0 1 1 0 1 0 0 0 0 0 0 0 0 0 1 0 0 "
                               "0 64 0 2 8 1 0 0 0 0 0 0 0 0 0 0 "
                               "0 0 0 0 0 0 0 0 0 0 0 1 0 0 0 0 0 0 0 0 0 0 2 4660 9 0 0 0 0 0",
                               " 0 14 0 64 808 19 0 228 3222142976 1 1 1 1 0 1 1 0 1 0 0 0 0 0 0 0 0 0 1 0 0 "
                               "0 64 0 2 8 1 0 0 0 0 0 0 0 0 0 0 "
                               "0 0 0 0 0 0 0 0 0 0 0 1 0 0 1 0 1 0 1027 0 0 0 0 0 0 0 1 0 64 3221684224",
                               ""};
constexpr uint8_t kMetricIds[] = {0, 1, 9, 11};
constexpr int kMetadataIds[] = {0, 1, 2, 3, 4, 5, 9, 9};

// What the metadata records are drawn from.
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
        CNV cnv;
        cnv.setSID(1);
        LPSSLTR lpss;
        lpss.setSID(2);
        PCIe pcie;
        pcie.setSID(3);
        cnv.beginRun(pwr::RunPhase::kPostProcessing);
        lpss.beginRun(pwr::RunPhase::kPostProcessing);
        pcie.beginRun(pwr::RunPhase::kPostProcessing);
        const int records = in.byte() % 8;
        for (int i = 0; i < records; ++i) {
            std::unique_ptr<pwr::Metadata> record = fuzz::readMetadata(in, kWords, 1);
            cnv.processMetadata(record.get());
            lpss.processMetadata(record.get());
            pcie.processMetadata(record.get());
        }
        cnv.initReports(process.stream, system);
        lpss.initReports(process.stream, system);
        pcie.initReports(process.stream, system);
        pv_driver_msg message{};
        uint64_t tsc = 1000;
        std::unique_ptr<uint8_t[]> payload;
        const std::vector<MetricPlugin*> plugins = {&cnv, &lpss, &pcie};
        while (!in.empty()) {
            const uint8_t control = fuzz::readEvent(in, plugins, kWords, system, tsc, message, payload);
            message.metric_id = kMetricIds[control & 0x3];
            cnv.process(system, &message);
            lpss.process(system, &message);
            pcie.process(system, &message);
        }
        cnv.process(system, nullptr);
        lpss.process(system, nullptr);
        pcie.process(system, nullptr);
        cnv.finalizeReports();
        lpss.finalizeReports();
        pcie.finalizeReports();
    }
    pwr::UniqueId::destroy();
    return 0;
}
