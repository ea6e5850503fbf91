// What the framework knows of the collection driver's side: the driver-access interface
// that the kernel-driver collector implements, and the driver-message record in which
// every sample travels from the collectors to the metric plug-ins.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Access to the collection driver. Requirements keep a pointer to one to ask for the
// driver's version; the collector behind it connects to the driver when it must.
struct DriverInterface {
    virtual ~DriverInterface() = default;
    // One device I/O control request; 0 on success, non-zero on failure.
    virtual int sendIoctl(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize) = 0;
    // The collection driver's version; 0 when none is known.
    virtual uint64_t getDriverVersion() = 0;
    // The UUID text of the clock that the collector stamps samples with; false (out
    // untouched) while it has none.
    virtual bool getClockUuid(std::string& out) = 0;
};

#pragma pack(push, 1)
// One driver message in memory: the 15-byte header as stored, then a pointer to the
// payload_len payload bytes held elsewhere by whoever built the record.
struct pv_driver_msg {
    uint64_t tsc;          // timestamp, in ticks of the clock that took the sample
    uint16_t cpuidx;       // the CPU the sample belongs to
    uint8_t plugin_id;     // the metric plug-in that asked for the message
    uint8_t metric_id;     // the metric within that plug-in
    uint8_t msg_id;        // the message within that metric
    uint16_t payload_len;  // payload bytes, 0 to 65535
    uint8_t* payload;
};
// The same record as stores, section files and the driver's continuous data hold it: the
// 15 header bytes immediately followed by the payload_len payload bytes, no pointer.
struct pv_driver_msg_wire {
    uint64_t tsc;
    uint16_t cpuidx;
    uint8_t plugin_id;
    uint8_t metric_id;
    uint8_t msg_id;
    uint16_t payload_len;
    // payload_len bytes follow
};
#pragma pack(pop)
static_assert(sizeof(pv_driver_msg) == 23, "a driver message in memory is 23 bytes");
static_assert(sizeof(pv_driver_msg_wire) == 15, "a driver message header is 15 bytes");

namespace pwr {
// Header bytes of a driver message, in both forms.
inline constexpr std::size_t kDriverMsgHeaderSize = sizeof(pv_driver_msg_wire);
// The largest wire-form record: header and a 65535-byte payload.
inline constexpr std::size_t kDriverMsgMaxWireSize = kDriverMsgHeaderSize + 0xFFFF;
// A timestamp that no record carries: a store whose head has it is exhausted.
inline constexpr uint64_t kExhaustedTsc = ~uint64_t{0};
}  // namespace pwr
