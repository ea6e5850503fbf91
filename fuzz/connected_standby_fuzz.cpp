// The connected-standby analysis and the ACPI method-call count over replayed records of any
// content. The first byte selects the plug-in that an input runs (one runner per plug-in, in
// the table below); the rest of the input is that runner's. Whatever the bytes, nothing reads
// outside a payload, and every text is bounded by the record's user data.
//
// Connected standby, one post-processing run of ConnectedStandby: its register messages
// (PKGC-CS, PCH-SLPS0-CS and PLATFORM-LTR-CS with 0-7 registers each) and settings,
// initReports, records, then finalizeReports. The records' declared user-data length, the
// moment events' data length, the sample records' value counts and the device names disagree
// with the bytes that are there. Input: a byte of register counts (bits 0-2, 3-5 and 6-7 x 2),
// a settings byte (bit 0: scales "@TSC", else numbers; bits 1-3 the LTR shift; bits 4-7 the
// mapping key), then records until the input ends: a control byte (bits 0-2: the session
// provider, the idle-resiliency provider, the trace driver's moment events, its device event,
// a register sample, an event of another provider; bits 3-7: the event id's choice), a
// timestamp step, a declared user-data length (two bytes) and the user data (a length byte and
// its bytes).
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
#include "framework/metadata.h"
#include "framework/system_metadata.h"
#include "metric_fuzz_support.h"
#include "os/trace_event.h"
#include "plugins/platform/acpi/acpi_calls.h"
#include "plugins/platform/acpi/acpi_method_call.h"
#include "plugins/core/tracing/event_callbacks.h"
#include "plugins/platform/standby/connected_standby.h"
#include "plugins/platform/standby/cs_session.h"
#include "runtime/data_handle.h"
#include "runtime/entity_handle.h"
#include "runtime/logging.h"
#include "runtime/unique_id.h"

namespace {

const char16_t kPathUnits[] = {u'\\', u'.', u'_', u'S',      u'B',      u'G',
                               u'P',  u'E', u'0', u'\u00e9', u'\xd800', 0};
const pwr::os::Guid kOtherProvider = {
    0x331c3b3a, 0x2005, 0x44c2, {0xac, 0x5e, 0x77, 0x22, 0x0c, 0x37, 0xd6, 0xb4}};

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

// The session and idle-resiliency providers, the trace driver (moments, then its device
// event), none (register samples) and another provider (the collection driver).
const pwr::os::Guid kProviders[] = {
    kSessionProviderGuid, kKernelPowerProviderGuid, kTraceDriverGuid, kTraceDriverGuid, {}, kCollectionDriverGuid,
};
constexpr uint16_t kSessionIds[] = {62, 63, 64, 65, 67, 86, 1, 118, 119};
constexpr uint16_t kTraceIds[] = {5006, 5007, 5008, 5009, 5010, 5012, 5011};
const char* const kLtrRegisters[] = {
    "XHCI", "AGGREGATE-SUBSYSTEM", "VR-CURRENT-CFG", "CPPM-MISC-CFG", "CUR-PLT", "SATA", "XHCI"};

std::unique_ptr<pwr::MsgMetadata> registerMessage(int id, const char* name, int count, const char* keyword,
                                                  uint32_t size) {
    auto message = std::make_unique<pwr::MsgMetadata>(2, 0, id);
    message->setMsgName(name);
    for (int r = 0; r < count; ++r) {
        const std::string tag = id == 3 ? kLtrRegisters[r] : "R" + std::to_string(r);
        message->addMetaValue(
            new pwr::OperationMetadata("CONNECTED-STANDBY_" + tag + "_" + keyword, keyword, size));
    }
    return message;
}

void runConnectedStandby(fuzz::Input& in, const fuzz::MetricProcess& process,
                         const pwr::SystemMetadata& system) {
    ConnectedStandby plugin;
    plugin.setSID(2);
    plugin.beginRun(pwr::RunPhase::kPostProcessing);
    const uint8_t counts = in.byte();
    const uint8_t settings = in.byte();
    pwr::MetricMetadata values(2, 0);
    const char* scale = (settings & 1) != 0 ? "@TSC" : "0.5";
    values.addValue("CONNECTED-STANDBY_PKGC-CS-SCALE_VALUE", scale);
    values.addValue("CONNECTED-STANDBY_PCH-SLPS0-CS-SCALE_VALUE", scale);
    values.addValue("CONNECTED-STANDBY_PLAFTORM-LTR-CS-VR-CURRENT-CFG-MASK_VALUE", "0x3");
    values.addValue("CONNECTED-STANDBY_PLAFTORM-LTR-CS-VR-CURRENT-CFG-BIT_VALUE",
                    std::to_string((settings >> 1) & 0x7));
    values.addValue(
        "CONNECTED-STANDBY_PLAFTORM-LTR-CS-VR-CURRENT-CFG-MAPPING_" + std::to_string(settings >> 4), "3000");
    plugin.processMetadata(&values);
    plugin.processMetadata(registerMessage(1, "PKGC-CS", counts & 0x7, "MSR", 8).get());
    plugin.processMetadata(registerMessage(2, "PCH-SLPS0-CS", (counts >> 3) & 0x7, "MMIO", 4).get());
    plugin.processMetadata(registerMessage(3, "PLATFORM-LTR-CS", ((counts >> 6) & 0x3) * 2, "MMIO", 4).get());
    plugin.initReports(process.stream, system);
    pv_driver_msg message{};
    uint64_t tsc = 1000;
    while (!in.empty()) {
        const uint8_t control = in.byte();
        tsc += uint64_t{in.byte()} * 100;
        const uint16_t declared = static_cast<uint16_t>(in.byte() | in.byte() << 8);
        const std::vector<uint8_t> user = in.bytes(in.byte());
        const int source = (control & 0x7) % 6;
        uint16_t id = 0;
        if (source <= 1) {
            id = kSessionIds[(control >> 3) % std::size(kSessionIds)];
        } else if (source == 2) {
            id = kTraceIds[(control >> 3) % 6];
        } else if (source == 3) {
            id = 5011;
        } else {
            id = control >> 3;
        }
        std::vector<uint8_t> bytes;
        if (source == 4) {
            // A register sample: the values alone.
            bytes = user;
            message.msg_id = static_cast<uint8_t>(1 + (control >> 3) % 3);
        } else {
            pwr::os::EventRecord record;
            record.eventHeader.timeStamp = tsc;
            record.eventHeader.providerId = kProviders[source];
            record.eventHeader.eventDescriptor.id = id;
            record.userDataLength = declared;
            bytes.resize(pwr::os::kEventRecordSize);
            std::memcpy(bytes.data(), &record, sizeof(record));
            bytes.insert(bytes.end(), user.begin(), user.end());
            message.msg_id = 0;
        }
        // The payload in a buffer of exactly its length, so that reading past it is caught.
        std::unique_ptr<uint8_t[]> payload(bytes.empty() ? nullptr : new uint8_t[bytes.size()]);
        if (!bytes.empty()) {
            std::memcpy(payload.get(), bytes.data(), bytes.size());
        }
        message.tsc = tsc;
        message.plugin_id = 2;
        message.payload_len = static_cast<uint16_t>(bytes.size());
        message.payload = payload.get();
        plugin.process(system, &message);
    }
    plugin.process(system, nullptr);
    plugin.finalizeReports();
}

using Runner = void (*)(fuzz::Input&, const fuzz::MetricProcess&, const pwr::SystemMetadata&);
const Runner kRunners[] = {&runAcpiCalls, &runConnectedStandby};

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
