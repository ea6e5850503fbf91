// The connected-standby analysis over whole event records of any content. Each input is one
// post-processing run of ConnectedStandby: its register messages (PKGC-CS, PCH-SLPS0-CS and
// PLATFORM-LTR-CS with 0-7 registers each) and settings, initReports, records, then
// finalizeReports. The records' declared user-data length, the moment events' data length,
// the sample records' value counts and the device names disagree with the bytes that are
// there; nothing is read outside a payload and every failure is a result.
//
// Input: a byte of register counts (bits 0-2, 3-5 and 6-7 x 2), a settings byte (bit 0:
// scales "@TSC", else numbers; bits 1-3 the LTR shift; bits 4-7 the mapping key), then records
// until the input ends: a control byte (bits 0-2: the session provider, the idle-resiliency
// provider, the trace driver's moment events, its device event, a register sample, an event
// of another provider; bits 3-7: the event id's choice), a timestamp step, a declared
// user-data length (two bytes) and the user data (a length byte and its bytes).
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "framework/system_metadata.h"
#include "metric_fuzz_support.h"
#include "os/trace_event.h"
#include "plugins/platform/standby/connected_standby.h"
#include "runtime/unique_id.h"

namespace {

constexpr pwr::os::Guid kProviders[] = {
    {0xA6BF0DEB, 0x3659, 0x40AD, {0x9F, 0x81, 0xE2, 0x5A, 0xF6, 0x2C, 0xE3, 0xC7}},
    {0x331C3B3A, 0x2005, 0x44C2, {0xAC, 0x5E, 0x77, 0x22, 0x0C, 0x37, 0xD6, 0xB4}},
    {0x83E4E697, 0x5B98, 0x48FF, {0xA2, 0x43, 0x03, 0x36, 0x9B, 0xE1, 0xB3, 0x47}},
    {0x83E4E697, 0x5B98, 0x48FF, {0xA2, 0x43, 0x03, 0x36, 0x9B, 0xE1, 0xB3, 0x47}},
    {},
    {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44}},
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::MetricProcess process;
    pwr::UniqueId::initialize();
    fuzz::Input in(data, size);
    pwr::SystemMetadata system;
    system.pvaClockFreqMHz = 10.0f;
    system.startTSC = 100;
    system.stopTSC = 1000000;
    {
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
            "CONNECTED-STANDBY_PLAFTORM-LTR-CS-VR-CURRENT-CFG-MAPPING_" + std::to_string(settings >> 4),
            "3000");
        plugin.processMetadata(&values);
        plugin.processMetadata(registerMessage(1, "PKGC-CS", counts & 0x7, "MSR", 8).get());
        plugin.processMetadata(registerMessage(2, "PCH-SLPS0-CS", (counts >> 3) & 0x7, "MMIO", 4).get());
        plugin.processMetadata(
            registerMessage(3, "PLATFORM-LTR-CS", ((counts >> 6) & 0x3) * 2, "MMIO", 4).get());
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
    pwr::UniqueId::destroy();
    return 0;
}
