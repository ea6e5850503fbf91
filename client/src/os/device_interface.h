// Device interfaces: a driver publishes an interface of a class under a link name and
// answers queries for the interfaces behind that link; another driver asks to be told of
// the interfaces of a class (those that exist already at once, then each arrival and
// removal) and queries one by its link.
//
// The platform power driver (sim/platformpower/, platformpower.sys beside libPVOS) is
// loaded the first time a driver asks to be told of its class {00F11CE2-94D9-44A7-B858-
// 9D894044FF43} on a machine model whose "power" section has "aoac": 1.
#pragma once
#include <cstdint>

#include "os/guid.h"

namespace pwr::os {

// Fills `record` (`size` bytes) with the interface `interfaceId` of `version`: 0, or a
// Windows-numbered error (50 for an interface or version not offered, 87 for a size that
// does not fit it).
using InterfaceQueryFunction = uint32_t (*)(void* context, const Guid& interfaceId, uint16_t version,
                                            void* record, uint16_t size);
// Tells of an interface of the class: its arrival, or its removal.
using InterfaceNotificationFunction = void (*)(void* context, const Guid& classId, const char* link,
                                               bool arrival);

// Publishes an interface under a link name (at most 255 characters); 0, or 183 when the
// link exists. Every registered notification of the class is told.
uint32_t publishDeviceInterface(const Guid& classId, const char* link, InterfaceQueryFunction query,
                                void* context);
// Takes an interface away; the notifications of its class are told. No query reaches it
// once this returns.
void withdrawDeviceInterface(const char* link);

// Queries the interface behind a link: 0, 2 for a link that no one published, or the
// publisher's answer.
uint32_t queryDeviceInterface(const char* link, const Guid& interfaceId, uint16_t version, void* record,
                              uint16_t size);

using InterfaceNotificationHandle = uint64_t;
// Asks to be told of the interfaces of a class; those that exist are reported before it
// returns. 0 or 8.
uint32_t registerInterfaceNotification(const Guid& classId, InterfaceNotificationFunction notify, void* context,
                                       InterfaceNotificationHandle& handle);
// No notification reaches the registration once this returns.
void unregisterInterfaceNotification(InterfaceNotificationHandle handle);

// The class of the platform power driver's interface.
inline constexpr Guid kPlatformPowerInterfaceClass = {
    0x00F11CE2, 0x94D9, 0x44A7, {0xB8, 0x58, 0x9D, 0x89, 0x40, 0x44, 0xFF, 0x43}};

}  // namespace pwr::os
