// The connected-standby analysis and the ACPI method-call count over replayed records of any
// content. The first byte selects the plug-in that an input runs (one runner per plug-in, in
// the table below); the rest of the input is that runner's. Whatever the bytes, nothing reads
// outside a payload, and every text is bounded by the record's user data.
//
// ACPI method calls, one post-processing run of ACPICalls: a flag byte (bit 0: INFO verbosity,
// every log line formatted), then per record: a process selector (0, 4, 8 or four bytes of
// id), a provider and event selector, a path length (up to 31 units) and the path's units,
// each a byte drawn from backslash, dot, a few letters, a non-ASCII letter and a lone
// surrogate; then the lengths that disagree with the contents: a count adjustment (the count
// the record gives is the path's length plus -4..+11), a user-data length adjustment (the
// length the record gives is the data's own plus -4..+3) and a cut byte (bit 7: the record is
// cut inside its 112 bytes). Each payload lies in a buffer of exactly its length.
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "framework/driver_interface.h"
#include "framework/system_metadata.h"
#include "metric_fuzz_support.h"
#include "os/trace_event.h"
#include "plugins/platform/acpi/acpi_calls.h"
#include "plugins/platform/acpi/acpi_method_call.h"
#include "runtime/data_handle.h"
#include "runtime/entity_handle.h"
#include "runtime/logging.h"
#include "runtime/unique_id.h"

namespace {

const char16_t kPathUnits[] = {u'\\', u'.', u'_', u'S', u'B', u'G', u'P', u'E', u'0', u'\u00e9', u'\xd800', 0};
const pwr::os::Guid kOtherProvider = {0x331c3b3a, 0x2005, 0x44c2, {0xac, 0x5e, 0x77, 0x22, 0x0c, 0x37, 0xd6, 0xb4}};

// A payload in a buffer of exactly its length.
struct ExactPayload {
    std::unique_ptr<uint8_t[]> bytes;
    uint16_t length = 0;
};

ExactPayload acpiCallPayload(fuzz::Input& in, uint64_t tsc) {
    pwr::os::EventRecord record;
    const uint8_t process = in.byte();
    switch (process % 4) {
        case 0:
            record.eventHeader.processId = 0;
            break;
        case 1:
            record.eventHeader.processId = 4;
            break;
        case 2:
            record.eventHeader.processId = 8;
            break;
        default:
            for (int i = 0; i < 4; ++i) {
                record.eventHeader.processId = record.eventHeader.processId << 8 | in.byte();
            }
            break;
    }
    const uint8_t kind = in.byte();
    record.eventHeader.providerId = (kind & 1) == 0 ? acpi::kKernelAcpiProvider : kOtherProvider;
    record.eventHeader.eventDescriptor.id = (kind & 2) == 0 ? acpi::kMethodCallEventId : kind;
    record.eventHeader.timeStamp = tsc;
    std::u16string path(in.byte() % 32, u'\0');
    for (char16_t& unit : path) {
        unit = kPathUnits[in.byte() % std::size(kPathUnits)];
    }
    const auto count = static_cast<uint16_t>(path.size() + in.byte() % 16 - 4);
    const size_t userLength = 2 + path.size() * 2;
    record.userDataLength = static_cast<uint16_t>(userLength + in.byte() % 8 - 4);
    const uint8_t cut = in.byte();
    const size_t recordBytes = (cut & 0x80) != 0 ? cut % sizeof(record) : sizeof(record);
    ExactPayload payload;
    payload.length = static_cast<uint16_t>(recordBytes + ((cut & 0x80) != 0 ? 0 : userLength));
    payload.bytes.reset(payload.length == 0 ? nullptr : new uint8_t[payload.length]);
    if (payload.length != 0) {
        std::memcpy(payload.bytes.get(), &record, recordBytes);
    }
    if ((cut & 0x80) == 0) {
        std::memcpy(payload.bytes.get() + recordBytes, &count, 2);
        if (!path.empty()) {
            std::memcpy(payload.bytes.get() + recordBytes + 2, path.data(), path.size() * 2);
        }
    }
    return payload;
}

void runAcpiCalls(fuzz::Input& in, const fuzz::MetricProcess& process, const pwr::SystemMetadata& system) {
    const uint8_t flags = in.byte();
    g_pluginEnvironment->setVerbosity((flags & 1) != 0 ? PW_LOG_LEVEL_INFO : PW_LOG_LEVEL_WARNING);
    ACPICalls plugin;
    plugin.setSID(1);
    plugin.beginRun(pwr::RunPhase::kPostProcessing);
    plugin.initReports(process.stream, system);
    pv_driver_msg message{};
    uint64_t tsc = 1000;
    while (!in.empty()) {
        tsc += in.byte();
        const ExactPayload payload = acpiCallPayload(in, tsc);
        message.tsc = tsc;
        message.payload = payload.bytes.get();
        message.payload_len = payload.length;
        plugin.process(system, &message);
    }
    plugin.process(system, nullptr);
    plugin.finalizeReports();
}

using Runner = void (*)(fuzz::Input&, const fuzz::MetricProcess&, const pwr::SystemMetadata&);
const Runner kRunners[] = {&runAcpiCalls};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::MetricProcess process(PW_LOG_LEVEL_WARNING);
    pwr::UniqueId::initialize();
    fuzz::Input in(data, size);
    pwr::SystemMetadata system;
    system.cpuTopology.addNode(0, 0, -1, 0);
    system.pvaClockFreqMHz = 10.0f;
    system.startTSC = 100;
    system.stopTSC = 10000000;
    pwr::DataHandleProvider::initTopology(system);
    kRunners[in.byte() % std::size(kRunners)](in, process, system);
    pwr::resetCPUEntityMap();
    pwr::UniqueId::destroy();
    return 0;
}
