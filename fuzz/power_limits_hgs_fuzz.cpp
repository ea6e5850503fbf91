// The power-limit model and the hardware feedback state over metadata and samples of any
// content. Each input is one post-processing run of one of them. Whatever the bytes, nothing
// reads outside a payload, no entity reaches a converter without its fields, and no element
// is indexed outside its table.
//
// Input: a flags byte (bit 0: the feedback state, else the power-limit model).
// Power limits: a pair count and per pair a kind byte and its parts (entity key tokens from
// small lists that hold invalid ones too, unit range, unit constant and enable keys, or free
// texts), a value (a bit range of two bytes, one byte, or a free text); the register order of
// messages 0 and 1; then messages until the input ends: a timestamp step, a reset byte (a
// reason below 6 goes to reset first), a message id byte, a length byte and that many
// payload bytes.
// Feedback: a class count byte, a thread count and per thread its row (or none), then
// samples until the input ends: a timestamp step, a reset byte, a length byte and that many
// payload bytes.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "framework/system_metadata.h"
#include "metric_fuzz_support.h"
#include "plugins/platform/cpu/hgs_feedback.h"
#include "plugins/platform/power/power_limits_impl.h"
#include "runtime/data_handle.h"
#include "runtime/entity_handle.h"
#include "runtime/unique_id.h"

namespace {

const char* const kLabels[] = {"PL1", "PL2", "TCC", ""};
const char* const kMetricKeys[] = {"VAL", "TAU", "OFFSET", "val", ""};
const char* const kSources[] = {"MSR", "MMIO", "PCI", ""};
const char* const kRegisters[] = {"LIMIT", "TEMP", "MMIOLIMIT", ""};
const char* const kBitIds[] = {"BITS", "BITS-Y", "BITS-X", "BITS-ENABLE", ""};
const char* const kUnitKeys[] = {"VAL-MSR", "TAU-MSR", "OFFSET-MSR", "VAL-MMIO", "TAU-MMIO", "OFFSET-MMIO"};

template <std::size_t N>
const char* pick(const char* const (&list)[N], uint8_t byte) {
    return list[byte % N];
}

// A payload in storage of exactly its length, so that reading past it is caught.
struct ExactPayload {
    std::unique_ptr<uint8_t[]> bytes;
    uint16_t length = 0;

    explicit ExactPayload(const std::vector<uint8_t>& from) : length(static_cast<uint16_t>(from.size())) {
        if (!from.empty()) {
            bytes.reset(new uint8_t[from.size()]);
            std::memcpy(bytes.get(), from.data(), from.size());
        }
    }
};

std::string rangeText(fuzz::Input& in) {
    const uint8_t form = in.byte();
    if (form % 3 == 0) {
        const std::string high = std::to_string(in.byte());
        return high + ":" + std::to_string(in.byte());
    }
    if (form % 3 == 1) {
        return std::to_string(in.byte() % 80);
    }
    return in.text(12);
}

void runPowerLimits(fuzz::Input& in, const pwr::SystemMetadata& system) {
    PowerLimitsImpl impl(1);
    pwr::MetricMetadata record(1, 0);
    const int pairs = in.byte() % 24;
    for (int p = 0; p < pairs; ++p) {
        const uint8_t kind = in.byte();
        switch (kind % 5) {
            case 0: {
                std::string key = std::string("PWR-LIMITS_") + pick(kLabels, in.byte());
                key += std::string(":") + pick(kMetricKeys, in.byte());
                key += std::string(":") + pick(kSources, in.byte());
                key += std::string(":") + pick(kRegisters, in.byte());
                key += std::string(":") + pick(kBitIds, in.byte()) + "_RANGE";
                record.addValue(key, rangeText(in));
                break;
            }
            case 1:
                record.addValue(
                    std::string("PWR-LIMITS_PKG-UNITS-") + pick(kUnitKeys, in.byte()) + "-BITS_RANGE",
                    rangeText(in));
                break;
            case 2: {
                const char* key =
                    (in.byte() & 1) != 0 ? "PWR-LIMITS_PKG-UNITS-MSR_MSR" : "PWR-LIMITS_PKG-UNITS_X";
                const uint32_t low = in.byte();
                const uint32_t high = in.byte();
                record.addValue(key, std::to_string(low | high << 16));
            } break;
            case 3:
                record.addValue(std::string("PWR-LIMITS_") + pick(kRegisters, in.byte()) + ":ENABLE_MSR",
                                (in.byte() & 1) != 0 ? "0x8000" : in.text(8));
                break;
            default:
                record.addValue(in.text(32), in.text(16));
                break;
        }
    }
    for (uint8_t id : {0, 1}) {
        pwr::MsgMetadata order(1, 0, id);
        const int registers = in.byte() % 4;
        for (int r = 0; r < registers; ++r) {
            order.addMetaValue(new pwr::OperationMetadata(
                std::string("PWR-LIMITS_") + pick(kRegisters, in.byte()) + "_MSR", "MSR", 8));
        }
        impl.processMetadata(&order);
    }
    impl.processMetadata(&record);
    impl.processMetadata(nullptr);
    impl.initReports(system);
    uint64_t tsc = 1000;
    while (!in.empty()) {
        tsc += in.byte();
        const uint8_t reset = in.byte();
        if (reset < 6 && impl.reset(reset, tsc)) {
            continue;
        }
        pv_driver_msg message{};
        message.tsc = tsc;
        message.msg_id = in.byte() % 3;
        ExactPayload payload(in.bytes(in.byte() % 40));
        message.payload = payload.bytes.get();
        message.payload_len = payload.length;
        impl.process(&message);
    }
    impl.process(nullptr);
    impl.finalizeReports();
}

void runFeedback(fuzz::Input& in, pwr::SystemMetadata& system) {
    HGSFeedbackState state(1);
    pwr::MetricMetadata classes(1, 0);
    const uint8_t count = in.byte();
    classes.addValue("HGS-PLUS-NUM-CLASSES-VALUE",
                     std::to_string(count < 0xF0 ? count % 9 : count * 100000u));
    state.processMetadata(&classes);
    state.initReports(system);
    uint64_t tsc = 1000;
    while (!in.empty()) {
        tsc += in.byte();
        const uint8_t reset = in.byte();
        if (reset < 6) {
            state.reset(reset, tsc);
        }
        pv_driver_msg message{};
        message.tsc = tsc;
        ExactPayload payload(in.bytes(in.byte()));
        message.payload = payload.bytes.get();
        message.payload_len = payload.length;
        state.process(system, &message);
    }
    state.process(system, nullptr);
    state.finalizeReports();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::MetricProcess process;
    pwr::UniqueId::initialize();
    fuzz::Input in(data, size);
    pwr::SystemMetadata system;
    system.pvaClockFreqMHz = 10.0f;
    system.startTSC = 1;
    const uint8_t flags = in.byte();
    if ((flags & 1) == 0) {
        runPowerLimits(in, system);
    } else {
        // Up to 8 threads, two to a core, each on a row up to 9 or without one.
        const int threads = 1 + in.byte() % 8;
        std::string mapping;
        for (int t = 0; t < threads; ++t) {
            system.cpuTopology.addNode(t, t / 2, -1, 0);
            const uint8_t row = in.byte();
            if (row < 0xF0) {
                mapping += std::to_string(t) + " " + std::to_string(row % 10) + " ";
            }
        }
        system.buildHGSFeedbackMapping(mapping);
        pwr::DataHandleProvider::initTopology(system);
        runFeedback(in, system);
    }
    pwr::resetCPUEntityMap();
    pwr::UniqueId::destroy();
    return 0;
}
