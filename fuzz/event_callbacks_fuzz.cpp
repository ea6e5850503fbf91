// The four replay callbacks over events of any content: each input is a run of events,
// each given by a header of 9 bytes (callback and provider selector, event id, opcode,
// processor, user-data length) followed by its user data, cut where the input ends.
// Whatever the bytes, no callback reads outside an event's user data, and every record
// it puts fits what a record can hold.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "../tests/support/quiet_environment.h"
#include "buffer/pv_buffer.h"
#include "buffer/pv_extensible_backing_store.h"
#include "framework/metadata.h"
#include "framework/system_metadata.h"
#include "plugins/core/tracing/event_callbacks.h"

namespace {

const pwr::os::Guid kProviders[] = {kCollectionDriverGuid,    kTraceDriverGuid,   kInfoProviderGuid,
                                    kKernelPowerProviderGuid, kPowerEventClass,   kPerfInfoEventClass,
                                    kThreadEventClass,        kProcessEventClass, kImageEventClass};

void (*const kCallbacks[])(pwr::os::EventRecord*) = {hwEventCallback, extraEventCallback, osEventCallback,
                                                     infoEventCallback};

void installRoutes() {
    for (uint32_t id : {5u, 37u, 42u}) {
        addExtraRoute(kKernelPowerProviderGuid, id, {1, 2, 3});
        addExtraRoute(kKernelPowerProviderGuid, id, {4, 5, 6});
    }
    const std::pair<pwr::os::Guid, uint8_t> kernel[] = {
        {kPowerEventClass, 57},  {kPowerEventClass, 58}, {kPowerEventClass, 51},  {kPerfInfoEventClass, 67},
        {kThreadEventClass, 36}, {kThreadEventClass, 3}, {kProcessEventClass, 1}, {kImageEventClass, 3}};
    for (const auto& [cls, opcode] : kernel) {
        addKernelRoute(cls, opcode, {7, 1, 2});
    }
    setTraceDriverRecordIds(9, 4);
    setOsCollectionRange(100, 1u << 20);
    setExtraStopTimestamp(1u << 20);
}

std::unique_ptr<pwr::PVBuffer> oneStore() {
    return std::make_unique<pwr::PVBuffer>(new pwr::PVExtensibleBackingStore(), 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool installed = [] {
        pwr::test::installQuietEnvironment(PW_LOG_LEVEL_WARNING);
        installRoutes();
        return true;
    }();
    (void)installed;
    auto hw = oneStore();
    auto extra = oneStore();
    auto os = oneStore();
    auto rundown = oneStore();
    pwr::SystemMetadata system;
    std::vector<pwr::Metadata*> metadata;
    setHwSessionTarget(hw.get());
    setExtraSessionTarget(extra.get());
    setOsSessionTargets(os.get(), rundown.get());
    setInfoSessionTargets(&system, &metadata, 0);

    std::size_t at = 0;
    uint64_t timestamp = 50;
    while (size - at >= 9) {
        const uint8_t selector = data[at];
        pwr::os::EventRecord record;
        record.eventHeader.providerId =
            kProviders[(selector >> 2) % (sizeof(kProviders) / sizeof(kProviders[0]))];
        uint16_t id;
        std::memcpy(&id, data + at + 1, 2);
        // Mostly ids the callbacks know, so that they are met often; the last choice is the
        // id as it stands.
        const uint16_t known[] = {7001, 7002, 7003, 7004, 7005, 7008, 5005, 5006,
                                  5011, 5012, 42,   37,   5,    3000, 3001, 3002};
        constexpr uint16_t kKnown = sizeof(known) / sizeof(known[0]);
        record.eventHeader.eventDescriptor.id = id % (kKnown + 1) < kKnown ? known[id % (kKnown + 1)] : id;
        record.eventHeader.eventDescriptor.opcode = data[at + 3];
        std::memcpy(&record.bufferContext.processorIndex, data + at + 4, 2);
        record.bufferContext.processorIndex %= 8;
        uint16_t length;
        std::memcpy(&length, data + at + 6, 2);
        timestamp += data[at + 8];
        record.eventHeader.timeStamp = timestamp;
        at += 9;
        length = static_cast<uint16_t>(std::min<std::size_t>(length, size - at));
        // The user data in a block of its own, exactly as long as the event says.
        std::vector<uint8_t> user(data + at, data + at + length);
        record.userDataLength = length;
        record.userData = user.empty() ? nullptr : user.data();
        at += length;
        kCallbacks[selector & 3](&record);
    }
    // Every record put can be drawn back.
    for (pwr::PVBuffer* buffer : {hw.get(), extra.get(), os.get(), rundown.get()}) {
        buffer->reset();
        while (const pv_driver_msg* message = buffer->nextMessage()) {
            (void)message;
        }
    }
    setHwSessionTarget(nullptr);
    setExtraSessionTarget(nullptr);
    setOsSessionTargets(nullptr, nullptr);
    setInfoSessionTargets(nullptr, nullptr, 0);
    for (pwr::Metadata* record : metadata) {
        delete record;
    }
    return 0;
}
