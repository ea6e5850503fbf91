/*
 * Decodes the collection blob into records and rejects it as a whole if one part does not hold.
 * parseCollectionConfig walks the bytes with a single offset, reads each descriptor with
 * readDescriptor and passes it to checkDescriptor, which uses the CollectorTable to turn its id
 * into the collector that later code switches on. Sizes are compared with the remaining bytes
 * before each read, so a truncated blob ends in 87.
 */
#include "pavritdrv/collection_config.h"

namespace pwr::sim {

namespace {

constexpr uint32_t kInvalidParameter = 87;

bool canWrite(Collector c) {
    return c == Collector::Msr || c == Collector::Mmio || c == Collector::Pci || c == Collector::Mailbox;
}

bool isTracepoint(Collector c) {
    return c == Collector::Wakeup || c == Collector::ProcName || c == Collector::Wakelock;
}

// The fields are packed and may be unaligned, so they are copied out and not read through a cast
// pointer.
template <typename T>
T readAt(const uint8_t* data, uint32_t offset) {
    T value;
    std::memcpy(&value, data + offset, sizeof(T));
    return value;
}

}  // namespace

CollectorTable::CollectorTable() {
    for (const auto& c : kCollectorNames) {
        m_entries.push_back(CollectorEntry{static_cast<uint16_t>(c.id), 2, c.name});
    }
}

bool CollectorTable::resolve(uint16_t id, Collector& out) const {
    const CollectorEntry* found = nullptr;
    for (const auto& entry : m_entries) {
        if (entry.id == id && entry.kind == 2) {
            // No early exit: a later entry with the same id replaces the earlier match.
            found = &entry;
        }
    }
    // The PMT fallback applies only when the id has no entry of kind 2. An entry for 14 with an
    // unknown name fails below instead.
    if (found == nullptr) {
        out = Collector::Pmt;
        return id == static_cast<uint16_t>(Collector::Pmt);
    }
    for (const auto& c : kCollectorNames) {
        if (found->name == c.name) {
            out = c.id;
            return true;
        }
    }
    return false;
}

// The caller must supply all 58 bytes. The kind keeps its default until checkDescriptor resolves
// it.
Descriptor readDescriptor(const uint8_t* bytes) {
    Descriptor d;
    std::memcpy(d.bytes, bytes, kDescriptorBytes);
    d.collector = readAt<uint16_t>(bytes, 0);
    d.access = readAt<uint16_t>(bytes, 2);
    d.size = readAt<uint16_t>(bytes, 4);
    return d;
}

uint32_t checkDescriptor(Descriptor& d, const CollectorTable& collectors) {
    if (!collectors.resolve(d.collector, d.kind) || d.access > 1) {
        return kInvalidParameter;
    }
    const Collector collector = d.kind;
    if (d.isWrite() && !canWrite(collector)) {
        return kInvalidParameter;
    }
    // The 16-byte size is accepted for PMT alone; the tracepoint collectors skip the size check
    // entirely, so even 0 passes for them.
    const bool sampleRecord = collector == Collector::Pmt && d.size == kPmtSampleRecordBytes;
    if (!isTracepoint(collector) && !sampleRecord && (d.size == 0 || d.size > 8)) {
        return kInvalidParameter;
    }
    if (collector == Collector::Telem) {
        const uint8_t op = d.field<uint8_t>(9);
        if (op != 'X' && op != '%' && op != '*' && op != '+' && op != '/') {
            return kInvalidParameter;
        }
    }
    return 0;
}

uint32_t parseCollectionConfig(const uint8_t* data, uint32_t size, uint32_t processors,
                               const CollectorTable& collectors, CollectionConfig& out) {
    out = CollectionConfig{};
    // Returns before data is touched, so the pointer does not matter for an empty blob.
    if (size == 0) {
        return 0;
    }
    if (size < kBlobHeadBytes || size > kMaxBlobBytes) {
        return kInvalidParameter;
    }
    const uint16_t count = readAt<uint16_t>(data, 0);
    out.intervalWord = readAt<uint16_t>(data, 2);
    uint32_t offset = kBlobHeadBytes;
    out.records.reserve(count);
    for (uint32_t r = 0; r < count; ++r) {
        // The offset never passes size, because each advance is checked first, so this unsigned
        // subtraction cannot wrap.
        if (size - offset < kRecordHeadBytes) {
            return kInvalidParameter;
        }
        const uint8_t* head = data + offset;
        CollectionRecord record;
        record.tracepointMask = readAt<uint64_t>(head, 0);
        record.notifierMask = readAt<uint64_t>(head, 8);
        record.cpu = readAt<int16_t>(head, 16);
        record.pluginId = readAt<uint16_t>(head, 18);
        record.metricId = readAt<uint16_t>(head, 20);
        record.msgId = readAt<uint16_t>(head, 22);
        const uint16_t n = readAt<uint16_t>(head, 24);
        record.triggers = readAt<uint8_t>(head, 26);
        record.interval = readAt<uint16_t>(head, 27);
        offset += kRecordHeadBytes;
        // On a machine with 8 CPUs, -2, -1 and 0 to 7 pass, while -3 and 8 are refused.
        const bool cpuValid = record.cpu == kEveryCpu || record.cpu == kAnyCpu ||
                              (record.cpu >= 0 && static_cast<uint32_t>(record.cpu) < processors);
        if (!cpuValid || (record.triggers & ~0x1F) != 0) {
            return kInvalidParameter;
        }
        // Counts whole descriptors left: 115 remaining bytes hold only one, so n = 2 fails.
        // Checking here also keeps the reserve below within what the blob can back.
        if ((size - offset) / kDescriptorBytes < n) {
            return kInvalidParameter;
        }
        record.descriptors.reserve(n);
        for (uint32_t i = 0; i < n; ++i) {
            Descriptor d = readDescriptor(data + offset);
            offset += kDescriptorBytes;
            if (checkDescriptor(d, collectors) != 0) {
                return kInvalidParameter;
            }
            // Every operation yields its bytes, a write those of the register read after it.
            record.readBytes += d.size;
            record.descriptors.push_back(d);
        }
        out.records.push_back(std::move(record));
    }
    // Trailing bytes are an error: one record with two descriptors must be exactly 4 + 29 + 116 =
    // 149 bytes. On failure the output may already hold earlier records, so callers must discard
    // it.
    if (offset != size) {
        return kInvalidParameter;
    }
    return 0;
}

}  // namespace pwr::sim
