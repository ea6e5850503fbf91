// Builds the trace driver's configuration blob in user mode, byte for byte, for the tools
// and tests that drive the driver without the collector: sections of registers with their
// names, each register a 58-byte descriptor of its kind.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace pvtrace::blob {

using Bytes = std::vector<uint8_t>;

template <typename T>
void PutAt(Bytes& bytes, std::size_t offset, T value) {
    if (bytes.size() < offset + sizeof(T)) {
        bytes.resize(offset + sizeof(T));
    }
    std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

inline Bytes Descriptor(uint16_t kind) {
    Bytes d(58, 0);
    PutAt<uint16_t>(d, 0, kind);
    return d;
}
inline Bytes Msr(uint32_t index) {
    Bytes d = Descriptor(0);
    PutAt<uint16_t>(d, 4, 8);
    PutAt<uint32_t>(d, 6, index);
    return d;
}
inline Bytes Mmio(uint64_t address) {
    Bytes d = Descriptor(2);
    PutAt<uint16_t>(d, 4, 4);
    PutAt<uint64_t>(d, 10, address);
    return d;
}
inline Bytes Pci(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset) {
    Bytes d = Descriptor(3);
    PutAt<uint32_t>(d, 6, bus);
    PutAt<uint32_t>(d, 10, device);
    PutAt<uint32_t>(d, 14, function);
    PutAt<uint32_t>(d, 18, offset);
    return d;
}
inline Bytes MessageBus(uint32_t command) {
    Bytes d = Descriptor(4);
    PutAt<uint32_t>(d, 6, command);
    return d;
}

struct Register {
    Bytes descriptor;
    std::string name;
};

struct Section {
    uint64_t triggers = 1u << 1;
    uint16_t pluginId = 1;
    uint16_t metricId = 2;
    uint16_t messageId = 3;
    std::vector<Register> registers;
};

// 29-byte head, the descriptors, the name area (its length counting its own 4 bytes).
inline Bytes SectionBytes(const Section& section) {
    Bytes s(29, 0);
    PutAt<uint64_t>(s, 0, section.triggers);
    PutAt<uint16_t>(s, 18, section.pluginId);
    PutAt<uint16_t>(s, 20, section.metricId);
    PutAt<uint16_t>(s, 22, section.messageId);
    PutAt<uint16_t>(s, 24, static_cast<uint16_t>(section.registers.size()));
    for (const Register& r : section.registers) {
        s.insert(s.end(), r.descriptor.begin(), r.descriptor.end());
    }
    uint32_t names = 4;
    for (const Register& r : section.registers) {
        names += static_cast<uint32_t>(r.name.size() + 1);
    }
    PutAt<uint32_t>(s, s.size(), names);
    for (const Register& r : section.registers) {
        s.insert(s.end(), r.name.begin(), r.name.end());
        s.push_back(0);
    }
    return s;
}

// u16 section count, u16 interval word, the sections.
inline Bytes Blob(const std::vector<Section>& sections, uint16_t intervalWord = 100) {
    Bytes b(4, 0);
    PutAt<uint16_t>(b, 0, static_cast<uint16_t>(sections.size()));
    PutAt<uint16_t>(b, 2, intervalWord);
    for (const Section& section : sections) {
        const Bytes s = SectionBytes(section);
        b.insert(b.end(), s.begin(), s.end());
    }
    return b;
}

}  // namespace pvtrace::blob
