// The one process-wide connection of this library to the collection driver: the device
// handle and version that the front end published in the plug-in environment, the driver's
// name-to-ID tables, and the I/O control codes of the driver. It connects on the first
// request: copies handle and version, loads the name tables, lists the collector table and
// discovers the telemetry aggregators. The device is never opened or closed here.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "runtime/pw_set.h"

// The collection driver's I/O control codes: device type 0x9C40, buffered, any access,
// function numbers from 0x900.
namespace ioctl {
inline constexpr uint32_t kConfig = 0x9C402400;
inline constexpr uint32_t kStart = 0x9C402404;
inline constexpr uint32_t kStop = 0x9C402408;
inline constexpr uint32_t kGetNameIdMappings = 0x9C402420;
inline constexpr uint32_t kImmediate = 0x9C402424;
inline constexpr uint32_t kTraceMetadata = 0x9C40243C;
inline constexpr uint32_t kPollingModeOn = 0x9C402444;
inline constexpr uint32_t kPollingModeOff = 0x9C402448;
inline constexpr uint32_t kConfigContinuous = 0x9C402450;
inline constexpr uint32_t kReadContinuous = 0x9C402454;
inline constexpr uint32_t kGetAggregatorBar = 0x9C402460;
inline constexpr uint32_t kGetAggregatorSize = 0x9C402464;
inline constexpr uint32_t kPoll = 0x9C402480;
}  // namespace ioctl

// The driver's tables: Tracepoint (five fixed names), Notifier (empty), Collector (the
// driver's reply).
enum NameIdKind : int {
    Tracepoint = 0,
    Notifier = 1,
    Collector = 2,
};

inline constexpr uint16_t kInvalidNameId = 0xFFFF;
// The size of the name table reply buffer.
inline constexpr uint32_t kNameIdReplySize = 65536;

// How this library reaches a device: the system's device I/O by default; tests put a
// driver of their own in its place.
class DeviceControl {
  public:
    virtual ~DeviceControl() = default;
    // One synchronous request: true on success; false with the last error set (os/error.h).
    virtual bool control(void* handle, uint32_t code, const void* in, uint32_t inSize, void* out,
                         uint32_t outSize) = 0;
};
// Installs a device control (not owned); null restores the system's.
void setDeviceControl(DeviceControl* control);
// One request through the installed device control.
bool sendDeviceControl(void* handle, uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize);

// Why a driver refused a request the run cannot go on without: on the console, since the run
// fails for it ("<driver> refused to <what>: <cause>"). status is the request's error code, or
// -1 when the driver could not be reached.
void reportDriverRefusal(const char* driver, const char* what, int64_t status);

class DriverConnection {
  public:
    static DriverConnection& instance();

    // 0 on success; the error code of a failed request; -1 when no connection could be made.
    int sendIoctl(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize);
    // The driver version copied at connect time (0 when the environment had none).
    uint64_t getDriverVersion();
    // 0, or -1 when the name tables could not be loaded (the connection counts as made).
    int connect(bool reportTableFailure);
    // Asks the driver for its collector table: 0, or -1.
    int loadNameIdTables();
    // The ID of the name in the table, or 0xFFFF (with a warning).
    uint16_t getIdForName(const std::string& name, NameIdKind kind);
    const std::map<std::string, uint16_t>& getTable(NameIdKind kind) const { return nameIdTables[kind]; }
    bool isConnected() const;
    // Forgets the connection and the tables: the next request connects again.
    void forget();

  private:
    DriverConnection();
    void logCollectorTable() const;

    // Atomic: the end checkpoint's thread sends its reads beside the collector's thread.
    std::atomic<void*> deviceHandle;
    uint64_t driverVersion = 0;
    std::map<std::string, uint16_t> nameIdTables[3];
    bool connecting = false;
};

// Bit (ID) set for every name with an ID below 64; a name without an ID, or with an ID of
// 64 or more (which has no bit of its own), is left out with a warning.
uint64_t getIdMask(const pwr::PWSet<std::string>& names, NameIdKind kind);
