// Event files: the format sessions write and replay reads.
//
// A file is one header followed by records. The header (little-endian, kTraceFileHeaderSize
// bytes at least; a later version may make it longer and says so in headerSize):
//
//   offset size  field
//        0    8  magic "PVEVENTS"
//        8    4  version (1)
//       12    4  headerSize: where the first record begins
//       16    4  pointer size of the writer (8)
//       20    4  reserved, 0
//       24    8  performance-counter frequency, ticks per second
//       32    8  start time, nanoseconds since 1970-01-01 UTC
//       40    8  performance counter at the start
//       48    8  events lost by the session that wrote the file
//       56    8  bytes of records the file holds, written when the file is finished (0: not
//                known, a file whose writer did not finish it): a file that ends before them
//                was cut, at a record's boundary or not. Records found past them are read:
//                the count tells where a file was cut, never hides a record written whole
//
// Each record is the 112-byte event record image (trace_event.h) with its pointer fields
// zero, followed by userDataLength bytes of user data. Records follow each other without
// padding. Records of one producer thread keep the order they were written in.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "os/record_walk.h"
#include "os/trace_event.h"

namespace pwr::os {

// The event records of a file as the walk over them sees them: a header the reader can place
// is an event record image (its size 112, its pointer fields zero).
struct EventRecordFormat {
    static constexpr std::size_t kHeaderBytes = kEventRecordSize;
    // Its size field and three pointer fields (26 bytes) are fixed.
    static constexpr bool kFoundPastDamage = true;
    std::size_t lengthOf(const uint8_t* header) const;
    std::size_t recordBytes(const uint8_t* header) const;
    // Records of several producer threads interleave: their stamps are not in one order.
    bool inOrder(const uint8_t*) const { return true; }
    // Its 26 fixed bytes tell a record apart: no stamp is needed besides.
    bool near(const uint8_t*, const uint8_t*) const { return true; }
};

inline constexpr char kTraceFileMagic[8] = {'P', 'V', 'E', 'V', 'E', 'N', 'T', 'S'};
inline constexpr uint32_t kTraceFileVersion = 1;
inline constexpr uint32_t kTraceFileHeaderSize = 64;
inline constexpr uint32_t kTraceFileMaxHeaderSize = 4096;

// What the header of an event file says.
struct TraceFileInfo {
    uint32_t version = kTraceFileVersion;
    uint32_t headerSize = kTraceFileHeaderSize;
    uint32_t pointerSize = 8;
    uint64_t perfFrequency = 0;
    uint64_t startTimeNs = 0;
    uint64_t startCounter = 0;
    uint64_t eventsLost = 0;
    uint64_t recordBytes = 0;
};

// The header's bytes for info (kTraceFileHeaderSize of them).
void encodeTraceFileHeader(const TraceFileInfo& info, uint8_t* out);
// Reads and checks a header. Returns 0, or kErrorInvalidData with a reason in detail.
uint32_t decodeTraceFileHeader(const uint8_t* data, std::size_t size, TraceFileInfo& info,
                               std::string& detail);

// Reads an event file record by record, from a file or from memory, with bounded memory.
// Every read is bounded by what the file holds: a file that ends inside a record gives
// every whole record before it and then reports the cut; bytes that hold no event record
// (a damaged header or length) are passed over up to the next record the reader can place,
// and reported once the file is read. Nothing in the input can make it read or write
// outside its buffer.
class TraceFileReader {
  public:
    TraceFileReader();
    ~TraceFileReader();
    TraceFileReader(const TraceFileReader&) = delete;
    TraceFileReader& operator=(const TraceFileReader&) = delete;

    // Opens the file and reads its header. Returns 0, or an error code (2 not found,
    // kErrorInvalidData for a bad header, ...) with detail() saying why.
    uint32_t open(const std::string& path);
    // The same over bytes in memory, which must stay valid while the reader is used.
    uint32_t openMemory(const uint8_t* data, std::size_t size);

    const TraceFileInfo& info() const { return m_info; }

    // The next record: its image with userData pointing at its user data (valid until
    // the next call), extendedData and userContext null. False at the end of the file or
    // on an error; status() then tells which.
    bool next(EventRecord& record);

    // Reading a file that its session still writes: once next() has returned false at the
    // end of what is written so far (a clean end, or an end inside a record still being
    // written), takes the reading up again there, so that the next calls give the records
    // written since. False (nothing changes) for bytes in memory and after any other error.
    bool readOn();

    // 0 while reading and after a clean end; kErrorHandleEof when the file ends inside a
    // record, kErrorFileCorrupt at the end of a file with bytes that held no event record,
    // or the error of a failed read. detail() describes it.
    uint32_t status() const { return m_status; }
    const std::string& detail() const { return m_detail; }
    uint64_t recordsRead() const { return m_records; }
    uint64_t truncatedBytes() const { return m_truncatedBytes; }
    uint64_t offset() const { return m_fileOffset; }  // of the next record
    // Each run of bytes passed over between two records read: the stamps of the record before
    // it (0 when it lies before the first) and of the record after it. Where those two are
    // stamped out of order (one stamp damaged, or two producer threads meeting there), the span
    // runs from the earliest to the latest stamp of the two records read on each side. A run at
    // the end of the input, with no record after it, has none: it is the lost end of the records
    // (lostEnd).
    struct LostSpan {
        uint64_t after;
        uint64_t before;
    };
    const std::vector<LostSpan>& lostSpans() const { return m_lostSpans; }
    // At the end of the input: whether the records end in bytes passed over, with no record read
    // after them (damaged records at the end, or a cut after them), so that every record written
    // after the last one read is lost. Bytes after the records a finished file counts are not.
    bool lostEnd() const { return m_lostEnd; }

    // Random access for a second pass over records next() has read: up to `length` bytes
    // at `offset` of the input, fewer only where the input ends (`length` then says how
    // many). Bytes in memory are given in place; a file's are read into `scratch`, which
    // must hold `length` bytes. Null, with the error in `error`, when the input has no
    // byte there (38) or the read fails. Leaves next() where it was.
    const uint8_t* readAt(uint64_t offset, std::size_t& length, uint8_t* scratch, uint32_t& error) const;
    // Whether readAt gives bytes in place (no scratch needed).
    bool inMemory() const { return m_fd < 0; }

  private:
    uint32_t start();
    // Makes at least `need` bytes available at m_pos; returns how many are (fewer only
    // at the end of the input).
    std::size_t fill(std::size_t need);
    void fail(uint32_t status, std::string detail);
    bool cut();  // the input ends inside a record
    // At the end of the file: the bytes passed over, when there were any, are its fault.
    void sayLostBytes();
    // A record stamped `stamp` is read: it closes the run of lost bytes before it, if any, and
    // widens the span of one closed out of order just before.
    void placeLostBytes(uint64_t stamp);
    // The bytes at the offset reached are passed over: a run of lost bytes begins or goes on.
    void startLosing();
    // At the end of the input: whether the run of lost bytes there holds the end of the records.
    void noteLostEnd();

    int m_fd = -1;
    const uint8_t* m_memory = nullptr;
    std::size_t m_memorySize = 0;
    std::unique_ptr<uint8_t[]> m_buffer;
    const uint8_t* m_data = nullptr;  // the bytes available: m_data[m_pos, m_end)
    std::size_t m_pos = 0;
    std::size_t m_end = 0;
    bool m_eof = false;
    bool m_done = false;
    TraceFileInfo m_info;
    uint32_t m_status = 0;
    std::string m_detail;
    uint64_t m_records = 0;
    uint64_t m_truncatedBytes = 0;
    uint64_t m_fileOffset = 0;
    uint64_t m_lastRecordEnd = 0;  // the offset where the last record read ends
    EventRecordFormat m_format;
    RecordWalk<EventRecordFormat> m_walk{m_format};
    uint64_t m_lostBytes = 0;
    uint64_t m_firstLostOffset = 0;
    bool m_losing = false;  // inside a run of lost bytes
    uint64_t m_runOffset = 0;  // where that run begins
    bool m_lostEnd = false;
    uint64_t m_lastStamp = 0;  // of the last record read
    uint64_t m_stampBeforeLast = 0;  // of the record read before it
    bool m_widening = false;  // the last span closed out of order: the next record read widens it
    std::vector<LostSpan> m_lostSpans;
};

// Writes an event file: the header, then records (buffered or whole buffers), and at
// the end the header again with the final count of lost events.
class TraceFileWriter {
  public:
    TraceFileWriter() = default;
    ~TraceFileWriter();
    TraceFileWriter(const TraceFileWriter&) = delete;
    TraceFileWriter& operator=(const TraceFileWriter&) = delete;

    // Creates (or truncates) the file and writes the header. Returns 0 or an error code.
    uint32_t create(const std::string& path, const TraceFileInfo& info);
    // Appends one record: its image (pointer fields are written as zero) and user data.
    uint32_t appendRecord(const EventRecord& record, const void* userData);
    // Writes bytes that are already records, unbuffered (whole session buffers).
    uint32_t writeRecords(const void* data, std::size_t size);
    // Writes what is buffered, rewrites the header with eventsLost, closes the file.
    uint32_t finish(uint64_t eventsLost);
    bool isOpen() const { return m_fd >= 0; }

  private:
    uint32_t flushBuffer();
    // Writes bytes that are whole records and counts those that reach the file whole.
    uint32_t writeRecordBytes(const void* data, std::size_t size);
    // Writes every byte, or fails with `written` saying how many reached the file.
    uint32_t writeAll(const void* data, std::size_t size, std::size_t& written);

    int m_fd = -1;
    TraceFileInfo m_info;
    std::vector<uint8_t> m_buffer;
    uint64_t m_recordBytes = 0;  // written so far
    bool m_torn = false;         // a part of a record stays in the file
};

}  // namespace pwr::os
