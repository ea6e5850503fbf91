// The platform power driver's interface, as a driver that registers with it sees it: the
// interface record that a query of {E693E24E-2E68-4F68-A304-9DD237052945} fills (40
// bytes), the callback table a driver registers, and the query records of its
// SoC-subsystem accounting. The platform power driver is outside the system; here it is
// sim/platformpower/.
#pragma once
#include <cstddef>
#include <cstdint>

#include "kernel/pvk.h"

namespace pvk {

inline constexpr GUID kPlatformPowerInterfaceId = {
    0xE693E24E, 0x2E68, 0x4F68, {0xA3, 0x04, 0x9D, 0xD2, 0x37, 0x05, 0x29, 0x45}};

struct UNICODE_STRING {
    uint16_t Length;         // bytes before the NUL
    uint16_t MaximumLength;  // bytes of Buffer
    uint32_t Reserved;
    char16_t* Buffer;
};
static_assert(sizeof(UNICODE_STRING) == 16);

using DeviceNotificationCallback = void (*)(uint32_t idLength, const char16_t* name, uint32_t type,
                                            uint32_t component, uint32_t targetState, uint8_t complete);
using IntervalNotificationCallback = void (*)(void* context, uint32_t kind);
using SocSubsystemQueryCallback = NTSTATUS (*)(uint32_t code, void* record);

struct PLATFORM_POWER_CALLBACKS {
    DeviceNotificationCallback DeviceNotification;
    IntervalNotificationCallback IntervalNotification;
    SocSubsystemQueryCallback SocSubsystemQuery;  // null with version 1 of the interface
};

struct PLATFORM_POWER_INTERFACE {
    uint16_t Size;
    uint16_t Version;
    uint32_t Reserved;
    void* Context;
    void (*InterfaceReference)(void* context);
    void (*InterfaceDereference)(void* context);
    NTSTATUS (*RegisterCallbacks)(const PLATFORM_POWER_CALLBACKS* callbacks);
};
static_assert(sizeof(PLATFORM_POWER_INTERFACE) == 40);
static_assert(offsetof(PLATFORM_POWER_INTERFACE, RegisterCallbacks) == 32);

// SoC-subsystem query codes and records.
inline constexpr uint32_t kSocQueryCount = 0x24;
inline constexpr uint32_t kSocQueryDescribe = 0x25;
inline constexpr uint32_t kSocQueryReset = 0x26;
inline constexpr uint32_t kSocQueryBlockingTime = 0x27;
inline constexpr uint32_t kSocQueryMetadata = 0x28;

struct SOC_QUERY_COUNT {
    uint32_t Reserved;
    uint32_t SubsystemCount;
};
static_assert(offsetof(SOC_QUERY_COUNT, SubsystemCount) == 4);

struct SOC_QUERY_DESCRIBE {
    uint32_t Reserved;
    uint32_t SubsystemIndex;
    uint64_t SubsystemHandle;
    UNICODE_STRING ParentName;
    UNICODE_STRING SubsystemName;
    uint32_t MetadataCount;
    uint32_t Reserved2;
};
static_assert(offsetof(SOC_QUERY_DESCRIBE, SubsystemHandle) == 8);
static_assert(offsetof(SOC_QUERY_DESCRIBE, ParentName) == 16);
static_assert(offsetof(SOC_QUERY_DESCRIBE, SubsystemName) == 32);
static_assert(offsetof(SOC_QUERY_DESCRIBE, MetadataCount) == 48);

struct SOC_QUERY_BLOCKING_TIME {
    uint64_t Reserved;
    uint64_t SubsystemHandle;
    uint64_t Reserved2;
    uint64_t BlockingTime;
};
static_assert(offsetof(SOC_QUERY_BLOCKING_TIME, SubsystemHandle) == 8);
static_assert(offsetof(SOC_QUERY_BLOCKING_TIME, BlockingTime) == 24);

struct SOC_METADATA_ENTRY {
    UNICODE_STRING Key;
    UNICODE_STRING Value;
};

// The entries' pointers follow the record at offset 32, EntryCount of them.
struct SOC_QUERY_METADATA {
    uint8_t Reserved[28];
    uint32_t EntryCount;
    SOC_METADATA_ENTRY* Entries[1];
};
static_assert(offsetof(SOC_QUERY_METADATA, EntryCount) == 28);
static_assert(offsetof(SOC_QUERY_METADATA, Entries) == 32);

}  // namespace pvk
