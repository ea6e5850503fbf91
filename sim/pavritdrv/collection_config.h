// What the collection driver is told to collect: the configuration blob of the collector
// (a 4-byte head and one record per message, each with its I/O descriptors), and the
// one-descriptor request of an immediate read or write. Everything little-endian and
// packed:
//
//   blob:       u16 record count, u16 interval word (bits 0-14 ms, bit 15 low overhead),
//               the records back to back
//   record:     u64 tracepoint mask, u64 notifier mask, i16 CPU (-2 every CPU, -1 any),
//               u16 plug-in id, u16 metric id, u16 message id, u16 N, u8 triggers,
//               u16 interval ms, N descriptors of 58 bytes (29 + 58 N bytes)
//   descriptor: u16 collector id, u16 access (0 read, 1 write), u16 size, 36 bytes of the
//               collector's own fields, u64 value, u64 value mask
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace pwr::sim {

inline constexpr uint32_t kDescriptorBytes = 58;
inline constexpr uint32_t kRecordHeadBytes = 29;
inline constexpr uint32_t kBlobHeadBytes = 4;
inline constexpr uint32_t kImmediateRequestBytes = kRecordHeadBytes + kDescriptorBytes;
// The largest blob the driver takes.
inline constexpr uint32_t kMaxBlobBytes = 4u << 20;
// A telemetry sample read whole: {u32 GUID, u16 PCI location, u16 endpoint id, u64 value}.
inline constexpr uint32_t kPmtSampleRecordBytes = 16;

// Triggers of a record.
inline constexpr uint8_t kTriggerBegin = 0x01;
inline constexpr uint8_t kTriggerPoll = 0x02;
inline constexpr uint8_t kTriggerNotifier = 0x04;
inline constexpr uint8_t kTriggerTracepoint = 0x08;
inline constexpr uint8_t kTriggerEnd = 0x10;

// CPU selectors.
inline constexpr int16_t kEveryCpu = -2;
inline constexpr int16_t kAnyCpu = -1;

// The driver's collectors, by the ids of its name table, which the trace driver's
// descriptor kinds share (0 MSR, 2 MMIO, 3 PCI, 4 message bus); PMT also answers the
// descriptors whose collector id is the PMT collection type of an aggregator.
enum class Collector : uint16_t {
    Msr = 0,
    Ipc = 1,
    Mmio = 2,
    Pci = 3,
    ConfigDb = 4,
    Nivmor = 7,
    Wakelock = 8,
    Wakeup = 9,
    ProcName = 10,
    Telem = 11,
    PchMailbox = 12,
    Mailbox = 13,
    Pmt = 14,
};

struct CollectorName {
    Collector id;
    const char* name;
};
inline constexpr CollectorName kCollectorNames[] = {
    {Collector::Msr, "MSR"},
    {Collector::Ipc, "IPC"},
    {Collector::Mmio, "MMIO"},
    {Collector::Pci, "PCI"},
    {Collector::ConfigDb, "CONFIGDB"},
    {Collector::Nivmor, "NIVMOR"},
    {Collector::Wakelock, "WAKELOCK"},
    {Collector::Wakeup, "WAKEUP"},
    {Collector::ProcName, "PROC-NAME"},
    {Collector::Telem, "TELEM"},
    {Collector::PchMailbox, "PCH-MAILBOX"},
    {Collector::Mailbox, "MAILBOX"},
    {Collector::Pmt, "PMT"},
};

// The driver's own name of a collector, as its log lines give it.
inline const char* collectorName(Collector id) {
    for (const auto& c : kCollectorNames) {
        if (c.id == id) {
            return c.name;
        }
    }
    return "?";
}

// The name table the driver reports, and what its ids stand for: an id is the collector
// whose name its (last) entry of kind 2 gives; an id without an entry that is the PMT
// collection type 14 is PMT. The driver's own table is kCollectorNames; a machine model may
// give another (to try what a collector makes of odd tables).
struct CollectorEntry {
    uint16_t id = 0;
    uint16_t kind = 2;
    std::string name;
};

class CollectorTable {
  public:
    CollectorTable();
    explicit CollectorTable(std::vector<CollectorEntry> entries) : m_entries(std::move(entries)) {}
    const std::vector<CollectorEntry>& entries() const { return m_entries; }
    bool resolve(uint16_t id, Collector& out) const;

  private:
    std::vector<CollectorEntry> m_entries;
};

// One I/O descriptor, with the raw bytes for the collector's own fields.
struct Descriptor {
    Collector kind = Collector::Msr;  // what its collector id stands for (checkDescriptor)
    uint16_t collector = 0;
    uint16_t access = 0;
    uint16_t size = 0;
    uint8_t bytes[kDescriptorBytes] = {};

    template <typename T>
    T field(uint32_t offset) const {
        T value;
        std::memcpy(&value, bytes + offset, sizeof(T));
        return value;
    }
    uint64_t value() const { return field<uint64_t>(42); }
    uint64_t valueMask() const { return field<uint64_t>(50); }
    bool isWrite() const { return access == 1; }
};

struct CollectionRecord {
    uint64_t tracepointMask = 0;
    uint64_t notifierMask = 0;
    int16_t cpu = 0;
    uint16_t pluginId = 0;
    uint16_t metricId = 0;
    uint16_t msgId = 0;
    uint8_t triggers = 0;
    uint16_t interval = 0;
    std::vector<Descriptor> descriptors;
    uint32_t readBytes = 0;  // the bytes of one sample: every descriptor's, writes included

    bool selects(uint32_t processor) const {
        return cpu == kEveryCpu || (cpu == kAnyCpu && processor == 0) ||
               (cpu >= 0 && static_cast<uint32_t>(cpu) == processor);
    }
};

struct CollectionConfig {
    uint16_t intervalWord = 0;
    std::vector<CollectionRecord> records;

    bool lowOverhead() const { return (intervalWord & 0x8000) != 0; }
    uint32_t intervalMs() const { return intervalWord & 0x7FFF; }
};

// Checks a descriptor and resolves its collector: a collector of the table, a read or a
// write of a collector that writes, a size of 1 to 8 bytes for a register (or the 16 of a
// telemetry sample record), a known scaling operator. 0 or 87.
uint32_t checkDescriptor(Descriptor& descriptor, const CollectorTable& collectors);

// Reads a descriptor from 58 bytes.
Descriptor readDescriptor(const uint8_t* bytes);

// Parses and checks a whole blob of `size` bytes for a machine of `processors` CPUs: 0,
// or 87 for a blob that is cut short, longer than its records, or holds a record or a
// descriptor that is not what the driver takes. A blob of 0 bytes is a configuration
// without records.
uint32_t parseCollectionConfig(const uint8_t* data, uint32_t size, uint32_t processors,
                               const CollectorTable& collectors, CollectionConfig& out);

}  // namespace pwr::sim
