// The processor power-management checker of the simulated machine: a library the OS C-state
// plug-in loads from the program directory and asks, through its one export, which ACPI
// idle states the machine's firmware offers. The answer comes from the machine model's
// "power" section ("idleStates"); without a model or without the field it is no state.
#include <cstdint>
#include <cstring>

#include "os/machine_model.h"

namespace {

// The caller's buffer: a 32-bit count, then up to 64 entries of six 32-bit words.
constexpr std::size_t kMaxEntries = 64;
constexpr std::size_t kWordsPerEntry = 6;

void putWord(uint8_t* buffer, std::size_t offset, uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) {
        buffer[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

}  // namespace

// Fills the 1,540-byte buffer: count at 0, entry i at 4 + 24 * i (ACPI state, MWAIT hint, two
// zero words, latency in microseconds, power in milliwatts). Always 0.
extern "C" __attribute__((visibility("default"))) uint32_t GetCStateInfo(void* buffer) {
    if (buffer == nullptr) {
        return 0;
    }
    auto* bytes = static_cast<uint8_t*>(buffer);
    uint32_t count = 0;
    if (const pwr::os::MachineModel* model = pwr::os::activeMachineModel()) {
        for (const pwr::os::ModelIdleState& state : model->idleStates()) {
            if (count == kMaxEntries) {
                break;
            }
            const std::size_t base = 4 + 4 * kWordsPerEntry * count;
            const uint32_t words[kWordsPerEntry] = {state.acpiState, state.mwaitHint, 0, 0, state.latencyUs,
                                                    state.powerMw};
            for (std::size_t w = 0; w < kWordsPerEntry; ++w) {
                putWord(bytes, base + 4 * w, words[w]);
            }
            ++count;
        }
    }
    putWord(bytes, 0, count);
    return 0;
}
