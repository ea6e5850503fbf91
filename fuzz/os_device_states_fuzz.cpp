// The ACPI D-state and timer resolution plug-ins over replayed events of any content. Each
// input is one post-processing run of both: a reset point, then events until the input
// ends, then the end of the data and finalizeReports. Whatever the bytes, nothing reads
// outside a payload, and every text is bounded by the event's user data.
//
// Input: a flag byte (bit 0: no device filter; bits 1-2: a reset reason), then per event:
// a provider index, an event id (or an index into the ids the plug-ins read), a processor,
// a timestamp step (two bytes), a declared-length adjustment, a user-data length and the
// user data.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "framework/driver_interface.h"
#include "framework/plugin.h"
#include "framework/system_metadata.h"
#include "framework/writer_stream.h"
#include "metric_fuzz_support.h"
#include "os/trace_event.h"
#include "plugins/core/os_traced/acpi_d_state.h"
#include "plugins/core/os_traced/timer_resolution.h"
#include "runtime/data_handle.h"
#include "runtime/entity_handle.h"
#include "runtime/unique_id.h"

namespace {

const pwr::os::Guid kProviders[] = {
    {0x331c3b3a, 0x2005, 0x44c2, {0xac, 0x5e, 0x77, 0x22, 0x0c, 0x37, 0xd6, 0xb4}},
    {0xc514638f, 0x7723, 0x485b, {0xbc, 0xfc, 0x96, 0x56, 0x5d, 0x73, 0x5d, 0x4a}},
    {0xa6bf0deb, 0x3659, 0x40ad, {0x9f, 0x81, 0xe2, 0x5a, 0xf6, 0x2c, 0xe3, 0xc7}},
};
const uint16_t kIds[] = {7, 8, 20, 21, 37, 42, 136, 304, 311, 313, 63, 95, 96, 97, 98, 118, 119};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::MetricProcess process(PW_LOG_LEVEL_ERROR);
    pwr::UniqueId::initialize();
    fuzz::Input in(data, size);
    pwr::SystemMetadata system;
    system.cpuTopology.addNode(0, 0, -1, 0);
    system.pvaClockFreqMHz = 10.0f;
    system.startTSC = 100;
    system.stopTSC = 10000000;
    pwr::DataHandleProvider::initTopology(system);
    {
        ACPIDstate devices;
        TimerResolution timer;
        const uint8_t flags = in.byte();
        if ((flags & 1) != 0) {
            devices.handleBroadcastOption("no-device-filter");
        }
        devices.beginRun(pwr::RunPhase::kPostProcessing);
        timer.beginRun(pwr::RunPhase::kPostProcessing);
        devices.initReports(process.stream, system);
        timer.initReports(process.stream, system);
        pv_driver_msg message{};
        uint64_t tsc = 1000;
        bool first = true;
        while (!in.empty()) {
            const uint8_t provider = in.byte();
            const uint8_t id = in.byte();
            const uint8_t cpu = in.byte();
            tsc += uint64_t{in.byte()} | (uint64_t{in.byte()} << 8);
            const uint8_t declared = in.byte();
            const std::vector<uint8_t> user = in.bytes(in.byte());
            pwr::os::EventRecord record;
            record.eventHeader.timeStamp = tsc;
            record.eventHeader.providerId = kProviders[provider % std::size(kProviders)];
            record.eventHeader.eventDescriptor.id = (id & 0x80) != 0 ? id : kIds[id % std::size(kIds)];
            record.bufferContext.processorIndex = cpu;
            record.userDataLength = static_cast<uint16_t>(user.size() + declared % 4 - (declared & 4));
            record.userData = nullptr;
            // The whole record, or a truncated one; in a buffer of exactly its length.
            const size_t recordBytes = (provider & 0x80) != 0 ? provider % 112 : sizeof(record);
            const size_t length = recordBytes + user.size();
            std::unique_ptr<uint8_t[]> exact(length == 0 ? nullptr : new uint8_t[length]);
            if (length != 0) {
                std::memcpy(exact.get(), &record, recordBytes);
                if (!user.empty()) {
                    std::memcpy(exact.get() + recordBytes, user.data(), user.size());
                }
            }
            message.tsc = tsc;
            message.cpuidx = cpu;
            message.payload = exact.get();
            message.payload_len = static_cast<uint16_t>(length);
            if (first && (flags & 6) != 0) {
                const auto reason = static_cast<Plugin::ResetReason>((flags >> 1) & 3);
                devices.reset(reason, tsc, system);
                timer.reset(reason, tsc, system);
            }
            first = false;
            devices.process(system, &message);
            timer.process(system, &message);
        }
        devices.process(system, nullptr);
        devices.finalizeReports();
        timer.process(system, nullptr);
        timer.finalizeReports();
    }
    pwr::resetCPUEntityMap();
    pwr::UniqueId::destroy();
    return 0;
}
