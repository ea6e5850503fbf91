// The 47-byte head of every section of a ".pv2" result file and of every collector's
// temporary section file: the number of body bytes that follow, how the body's records are
// sorted, and the UUID text of the clock whose ticks their timestamps count (all zero when
// the section names no clock). Little-endian, packed.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "runtime/pw_utils.h"

// What the writer of a section promises about the order of its records.
enum SectionSorting : uint16_t {
    Unsorted = 0,        // nothing; readers refuse such a section
    SortedPerCpu = 1,    // the records of each CPU are in timestamp order
    SortedGlobally = 2,  // all records are in timestamp order
};

#pragma pack(push, 1)
struct SectionDescriptor {
    uint64_t size;
    uint16_t sorting;
    char clockUuid[37];
};
#pragma pack(pop)
static_assert(sizeof(SectionDescriptor) == 47, "a section descriptor is 47 bytes");

inline constexpr std::size_t kSectionDescriptorSize = sizeof(SectionDescriptor);

// A descriptor whose clock UUID is cut to 36 characters and terminated (an empty text
// names no clock).
inline SectionDescriptor makeSectionDescriptor(uint64_t size, uint16_t sorting, const std::string& clockUuid) {
    SectionDescriptor descriptor;
    std::memset(&descriptor, 0, sizeof(descriptor));
    descriptor.size = size;
    descriptor.sorting = sorting;
    pw_strncpy(descriptor.clockUuid, clockUuid.c_str(), sizeof(descriptor.clockUuid));
    return descriptor;
}

// The clock UUID of a descriptor read from a file, which need not be terminated.
inline std::string clockUuidOf(const SectionDescriptor& descriptor) {
    return std::string(descriptor.clockUuid, strnlen(descriptor.clockUuid, sizeof(descriptor.clockUuid)));
}
