// What the connected-standby timeline is made of: the kinds of events it shows, with the
// texts that name them, and the record of one connected-standby session (or of the time
// between two sessions).
#pragma once
#include <cstdint>
#include <utility>
#include <vector>

#include "os/guid.h"

// The provider of the operating system's connected-standby session events (62-65, 67, 86);
// the idle-resiliency events (118, 119) are Kernel-Power's.
inline constexpr pwr::os::Guid kSessionProviderGuid = {
    0xA6BF0DEB, 0x3659, 0x40AD, {0x9F, 0x81, 0xE2, 0x5A, 0xF6, 0x2C, 0xE3, 0xC7}};

enum CsEventKind : int {
    kCsEntryBegin = 0,
    kCsEntryComplete = 1,
    kCsCancel = 2,
    kCsExitBegin = 3,
    kCsExitComplete = 4,
    kIrSessionStart = 5,
    kIrSessionEnd = 6,
    kDeviceWakeup = 7,
    kDeviceSleep = 8,
    kDisplayOff = 9,
    kDisplayOn = 10,
    kIrMomentEnter = 11,
    kIrMomentExit = 12,
    kIrMomentCancel = 13,
    kCsNone = 14,
};

// The text of a kind; "NONE" for any value outside the table.
const char* csEventName(int kind);

struct CsSession {
    uint64_t outside = 0;  // 0 a connected-standby session, 1 the time outside one
    uint64_t start = 0;
    uint64_t entryComplete = 0;
    uint64_t exitBegin = 0;
    uint64_t exitComplete = 0;
    uint64_t cancel = 0;
    // Idle-resiliency periods (start, end); end 0 while open.
    std::vector<std::pair<uint64_t, uint64_t>> periods;

    // Exit complete, else exit begin, else cancel, else entry complete, else start.
    uint64_t latestTime() const;
};
