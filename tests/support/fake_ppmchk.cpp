// A processor power-management checker that reports more ACPI idle states than its caller's
// buffer holds (100 in a count that allows 64), each entry i holding the words i + 1, 0x20,
// 0, 0, i, 1000 + i in the entries that fit.
#include <cstdint>
#include <cstring>

extern "C" __attribute__((visibility("default"))) uint32_t GetCStateInfo(void* buffer) {
    auto* bytes = static_cast<uint8_t*>(buffer);
    const uint32_t count = 100;
    std::memcpy(bytes, &count, sizeof(count));
    for (uint32_t i = 0; i < 64; ++i) {
        const uint32_t words[6] = {i + 1, 0x20, 0, 0, i, 1000 + i};
        std::memcpy(bytes + 4 + 24 * i, words, sizeof(words));
    }
    return 0;
}
