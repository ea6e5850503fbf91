#include "os/trace_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "os/error.h"
#include "os/files.h"

namespace pwr::os {

namespace {

constexpr std::size_t kReadBufferSize = 4u << 20;  // holds the largest record many times over
constexpr std::size_t kWriteBufferSize = 1u << 20;

template <typename T>
void put(uint8_t* out, std::size_t offset, T value) {
    std::memcpy(out + offset, &value, sizeof(T));
}

template <typename T>
T get(const uint8_t* in, std::size_t offset) {
    T value;
    std::memcpy(&value, in + offset, sizeof(T));
    return value;
}

std::string format(const char* fmt, unsigned long long a, unsigned long long b = 0,
                   unsigned long long c = 0) {
    char text[200];
    std::snprintf(text, sizeof(text), fmt, a, b, c);
    return text;
}

}  // namespace

void encodeTraceFileHeader(const TraceFileInfo& info, uint8_t* out) {
    std::memset(out, 0, kTraceFileHeaderSize);
    std::memcpy(out, kTraceFileMagic, sizeof(kTraceFileMagic));
    put<uint32_t>(out, 8, info.version);
    put<uint32_t>(out, 12, kTraceFileHeaderSize);
    put<uint32_t>(out, 16, info.pointerSize);
    put<uint64_t>(out, 24, info.perfFrequency);
    put<uint64_t>(out, 32, info.startTimeNs);
    put<uint64_t>(out, 40, info.startCounter);
    put<uint64_t>(out, 48, info.eventsLost);
    put<uint64_t>(out, 56, info.recordBytes);
}

uint32_t decodeTraceFileHeader(const uint8_t* data, std::size_t size, TraceFileInfo& info,
                               std::string& detail) {
    if (size < kTraceFileHeaderSize) {
        detail = format("not an event file: %llu bytes are too few for its header", size);
        return kErrorInvalidData;
    }
    if (std::memcmp(data, kTraceFileMagic, sizeof(kTraceFileMagic)) != 0) {
        detail = "not an event file: it does not begin with \"PVEVENTS\"";
        return kErrorInvalidData;
    }
    TraceFileInfo read;
    read.version = get<uint32_t>(data, 8);
    read.headerSize = get<uint32_t>(data, 12);
    read.pointerSize = get<uint32_t>(data, 16);
    read.perfFrequency = get<uint64_t>(data, 24);
    read.startTimeNs = get<uint64_t>(data, 32);
    read.startCounter = get<uint64_t>(data, 40);
    read.eventsLost = get<uint64_t>(data, 48);
    read.recordBytes = get<uint64_t>(data, 56);
    if (read.version != kTraceFileVersion) {
        detail = format("event file version %llu is not supported (this program reads version %llu)",
                        read.version, kTraceFileVersion);
        return kErrorInvalidData;
    }
    if (read.headerSize < kTraceFileHeaderSize || read.headerSize > kTraceFileMaxHeaderSize) {
        detail = format("bad event file header: header size %llu", read.headerSize);
        return kErrorInvalidData;
    }
    if (read.pointerSize != 4 && read.pointerSize != 8) {
        detail = format("bad event file header: pointer size %llu", read.pointerSize);
        return kErrorInvalidData;
    }
    if (read.perfFrequency == 0) {
        detail = "bad event file header: performance-counter frequency 0";
        return kErrorInvalidData;
    }
    info = read;
    return kSuccess;
}

// --- TraceFileReader -----------------------------------------------------------------

TraceFileReader::TraceFileReader() = default;

TraceFileReader::~TraceFileReader() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

uint32_t TraceFileReader::open(const std::string& path) {
    std::string reason;
    m_fd = openRegularFile(path, reason);
    if (m_fd < 0) {
        const int err = errno;
        m_detail = "cannot open " + path + ": " + reason;
        m_status = errorFromErrno(err);
        m_done = true;
        return m_status;
    }
    m_buffer = std::make_unique<uint8_t[]>(kReadBufferSize);
    m_data = m_buffer.get();
    return start();
}

uint32_t TraceFileReader::openMemory(const uint8_t* data, std::size_t size) {
    m_memory = data;
    m_memorySize = size;
    m_data = data;
    m_end = size;
    m_eof = true;
    return start();
}

uint32_t TraceFileReader::start() {
    const std::size_t available = fill(kTraceFileHeaderSize);
    if (m_status != kSuccess) {
        return m_status;
    }
    std::string detail;
    const uint32_t status = decodeTraceFileHeader(m_data + m_pos, available, m_info, detail);
    if (status != kSuccess) {
        fail(status, detail);
        return status;
    }
    if (fill(m_info.headerSize) < m_info.headerSize) {
        fail(kErrorInvalidData,
             format("not an event file: it ends inside its %llu-byte header", m_info.headerSize));
        return m_status;
    }
    m_pos += m_info.headerSize;
    m_fileOffset = m_info.headerSize;
    return kSuccess;
}

std::size_t TraceFileReader::fill(std::size_t need) {
    if (m_end - m_pos >= need || m_eof) {
        return std::min(need, m_end - m_pos);
    }
    // Move the unread tail to the front and read behind it.
    const std::size_t tail = m_end - m_pos;
    std::memmove(m_buffer.get(), m_buffer.get() + m_pos, tail);
    m_pos = 0;
    m_end = tail;
    while (m_end < need && !m_eof) {
        const ssize_t n = ::read(m_fd, m_buffer.get() + m_end, kReadBufferSize - m_end);
        if (n > 0) {
            m_end += static_cast<std::size_t>(n);
        } else if (n == 0) {
            m_eof = true;
        } else if (errno != EINTR) {
            const int err = errno;
            fail(errorFromErrno(err), std::string("read error: ") + std::strerror(err));
            m_eof = true;
        }
    }
    return std::min(need, m_end - m_pos);
}

void TraceFileReader::fail(uint32_t status, std::string detail) {
    m_status = status;
    m_detail = std::move(detail);
    m_done = true;
}

std::size_t EventRecordFormat::lengthOf(const uint8_t* header) const {
    return kEventRecordSize + get<uint16_t>(header, offsetof(EventRecord, userDataLength));
}

std::size_t EventRecordFormat::recordBytes(const uint8_t* header) const {
    if (get<uint16_t>(header, 0) != kEventRecordSize || get<uint64_t>(header, offsetof(EventRecord, extendedData)) != 0 ||
        get<uint64_t>(header, offsetof(EventRecord, userData)) != 0 ||
        get<uint64_t>(header, offsetof(EventRecord, userContext)) != 0) {
        return 0;
    }
    return lengthOf(header);
}

namespace {
// The bytes the walk looks at from a record on.
constexpr std::size_t kWalkBytes = RecordWalk<EventRecordFormat>::windowBytes(kEventRecordSize + kMaxUserDataLength);
static_assert(kWalkBytes < kReadBufferSize);
}  // namespace

bool TraceFileReader::next(EventRecord& record) {
    if (m_done) {
        return false;
    }
    for (;;) {
        // The walk looks no further than kWalkBytes from a record on: it asks for more only
        // of bytes the input does not hold.
        const std::size_t available = fill(kWalkBytes);
        if (m_status != kSuccess) {
            return false;
        }
        const bool more = available < m_end - m_pos || !m_eof;
        // The records end where the input does: the count a finished file's header gives does not
        // bound them, since a writer whose write failed partway and then went on counted less
        // than it wrote. Every whole record on disk is read. A file that holds all the bytes its
        // header counts was not cut: a record running past its end has a damaged length.
        uint64_t end = UINT64_MAX;
        if (!more && m_info.recordBytes != 0 &&
            m_fileOffset + available >= uint64_t{m_info.headerSize} + m_info.recordBytes) {
            end = available;
        }
        WalkResult step = m_walk.step(m_data + m_pos, 0, available, end, more);
        if (step.step == WalkStep::kMore) {
            // Met only past a run of damaged records longer than the window holds: what is held
            // is judged as it stands.
            step = m_walk.step(m_data + m_pos, 0, available, end, false);
        }
        if (step.step == WalkStep::kEnd) {
            break;  // the end of the input, after a whole record
        }
        if (step.step == WalkStep::kLost) {
            startLosing();
            m_lostBytes += step.length;
            m_pos += step.length;
            m_fileOffset += step.length;
            continue;
        }
        if (step.step != WalkStep::kRecord) {
            break;  // the end of the input, inside a record or not
        }
        std::memcpy(&record, m_data + m_pos, kEventRecordSize);
        placeLostBytes(record.eventHeader.timeStamp);
        m_losing = false;
        m_stampBeforeLast = m_lastStamp;
        m_lastStamp = record.eventHeader.timeStamp;
        const uint8_t* at = m_data + m_pos;
        record.userData = record.userDataLength != 0 ? const_cast<uint8_t*>(at + kEventRecordSize) : nullptr;
        record.extendedData = nullptr;
        record.extendedDataCount = 0;
        record.userContext = nullptr;
        m_pos += step.length;
        m_fileOffset += step.length;
        m_lastRecordEnd = m_fileOffset;
        ++m_records;
        return true;
    }
    noteLostEnd();
    if (m_end - m_pos != 0) {
        cut();
        sayLostBytes();
        return false;
    }
    const uint64_t read = m_fileOffset - m_info.headerSize;
    if (m_info.recordBytes > read) {
        // Its writer finished it with more: cut where a record ended.
        fail(kErrorHandleEof, format("the file ends %llu bytes before the end of the records its header "
                                     "counts (%llu bytes), after %llu whole events",
                                     m_info.recordBytes - read, m_info.recordBytes, m_records));
    } else {
        m_done = true;  // a clean end
    }
    sayLostBytes();
    return false;
}

void TraceFileReader::placeLostBytes(uint64_t stamp) {
    if (m_widening) {
        // The record after the one that closed an out-of-order span.
        m_lostSpans.back().before = std::max(m_lostSpans.back().before, stamp);
        m_widening = false;
    }
    if (!m_losing) {
        return;
    }
    if (m_lastStamp <= stamp) {
        m_lostSpans.push_back({m_lastStamp, stamp});
        return;
    }
    // The records around the lost bytes are stamped out of order: one of the two stamps is wrong
    // (damaged, or another producer thread's), and which is not known. The span runs from the
    // earliest to the latest stamp of the two records on each side, so that it holds the lost
    // records' time whichever of the two it is.
    m_lostSpans.push_back({std::min(m_stampBeforeLast, stamp), m_lastStamp});
    m_widening = true;
}

void TraceFileReader::startLosing() {
    if (!m_losing) {
        m_firstLostOffset = m_lostBytes == 0 ? m_fileOffset : m_firstLostOffset;
        m_runOffset = m_fileOffset;
    }
    m_losing = true;
}

void TraceFileReader::noteLostEnd() {
    // Bytes after the records a finished file's header counts, where the last record read ends
    // just there, are not records: passing over them loses none. Any other run of lost bytes at
    // the end (among the counted records, past a count that records were read beyond, or in a
    // file whose records are not counted) holds the end of its records.
    const uint64_t recordsEnd = m_info.headerSize + m_info.recordBytes;
    const bool afterCounted = m_info.recordBytes != 0 && m_runOffset == recordsEnd && m_lastRecordEnd == recordsEnd;
    m_lostEnd = m_losing && !afterCounted;
}

void TraceFileReader::sayLostBytes() {
    if (m_lostBytes == 0) {
        return;
    }
    std::string detail = format("the bytes at offset %llu are not an event record: %llu bytes could not be read "
                                "(no event record begins there)",
                                m_firstLostOffset, m_lostBytes);
    detail += format(", and the %llu whole events around them were read", m_records);
    if (m_status != kSuccess) {
        detail += "; " + m_detail;
    }
    fail(kErrorFileCorrupt, detail);
}

bool TraceFileReader::readOn() {
    if (m_fd < 0 || (m_status != kSuccess && m_status != kErrorHandleEof)) {
        return false;
    }
    // A cut leaves the reading at the start of the record it cut: that record is read
    // again whole, from the bytes kept and those written since.
    m_status = kSuccess;
    m_detail.clear();
    m_truncatedBytes = 0;
    m_lostEnd = false;
    m_done = false;
    m_eof = false;
    return true;
}

const uint8_t* TraceFileReader::readAt(uint64_t offset, std::size_t& length, uint8_t* scratch,
                                       uint32_t& error) const {
    if (m_fd < 0) {
        if (m_memory == nullptr || offset >= m_memorySize) {
            error = kErrorHandleEof;
            return nullptr;
        }
        length = static_cast<std::size_t>(std::min<uint64_t>(length, m_memorySize - offset));
        return m_memory + offset;
    }
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = ::pread(m_fd, scratch + done, length - done, static_cast<off_t>(offset + done));
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0) {
            break;  // the end of the file
        } else if (errno != EINTR) {
            error = errorFromErrno(errno);
            return nullptr;
        }
    }
    if (done == 0 && length != 0) {
        error = kErrorHandleEof;
        return nullptr;
    }
    length = done;
    return scratch;
}

bool TraceFileReader::cut() {
    m_truncatedBytes = m_end - m_pos;
    fail(kErrorHandleEof,
         format("the file ends inside the event record at offset %llu (%llu bytes cut) after %llu "
                "whole events",
                m_fileOffset, m_truncatedBytes, m_records));
    return false;
}

// --- TraceFileWriter -----------------------------------------------------------------

TraceFileWriter::~TraceFileWriter() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

uint32_t TraceFileWriter::create(const std::string& path, const TraceFileInfo& info) {
    m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (m_fd < 0) {
        // Creating a file fails with "not found" only when its directory is missing.
        return errno == ENOENT ? kErrorPathNotFound : errorFromErrno(errno);
    }
    m_info = info;
    m_recordBytes = 0;
    m_torn = false;
    m_info.version = kTraceFileVersion;
    m_info.headerSize = kTraceFileHeaderSize;
    uint8_t header[kTraceFileHeaderSize];
    encodeTraceFileHeader(m_info, header);
    std::size_t written = 0;
    const uint32_t status = writeAll(header, sizeof(header), written);
    if (status != kSuccess) {
        ::close(m_fd);
        m_fd = -1;
    }
    return status;
}

uint32_t TraceFileWriter::appendRecord(const EventRecord& record, const void* userData) {
    const std::size_t length = kEventRecordSize + record.userDataLength;
    if (m_buffer.capacity() < kWriteBufferSize) {
        m_buffer.reserve(kWriteBufferSize);
    }
    if (m_buffer.size() + length > kWriteBufferSize) {
        const uint32_t status = flushBuffer();
        if (status != kSuccess) {
            return status;
        }
    }
    EventRecord image = record;
    image.extendedData = nullptr;
    image.userData = nullptr;
    image.userContext = nullptr;
    const auto* bytes = reinterpret_cast<const uint8_t*>(&image);
    m_buffer.insert(m_buffer.end(), bytes, bytes + kEventRecordSize);
    const auto* data = static_cast<const uint8_t*>(userData);
    m_buffer.insert(m_buffer.end(), data, data + record.userDataLength);
    return kSuccess;
}

uint32_t TraceFileWriter::writeRecords(const void* data, std::size_t size) {
    const uint32_t status = flushBuffer();
    return status == kSuccess ? writeRecordBytes(data, size) : status;
}

uint32_t TraceFileWriter::flushBuffer() {
    if (m_buffer.empty()) {
        return kSuccess;
    }
    const uint32_t status = writeRecordBytes(m_buffer.data(), m_buffer.size());
    m_buffer.clear();
    return status;
}

uint32_t TraceFileWriter::writeRecordBytes(const void* data, std::size_t size) {
    std::size_t written = 0;
    const uint32_t status = writeAll(data, size, written);
    if (status == kSuccess || written == 0) {
        m_recordBytes += written;
        return status;
    }
    // The write failed partway (a disk that filled): the file ends inside a record. The whole
    // records written stay, the part of the next is cut off, and the records written later (the
    // disk freed space) follow them as if nothing had come between, the count staying the file's.
    // Where the file cannot be cut back, its part of a record stays, and the count is left unset
    // when the file is finished: its reader then reads every record it holds, passing over that
    // part, instead of stopping at a count that ends among them.
    const auto* bytes = static_cast<const uint8_t*>(data);
    std::size_t whole = 0;
    while (whole + kEventRecordSize <= written) {
        uint16_t length = 0;
        std::memcpy(&length, bytes + whole + offsetof(EventRecord, userDataLength), sizeof(length));
        if (whole + kEventRecordSize + length > written) {
            break;
        }
        whole += kEventRecordSize + length;
    }
    const off_t end = ::lseek(m_fd, 0, SEEK_CUR);
    const off_t kept = end - static_cast<off_t>(written - whole);
    if (end >= 0 && ::ftruncate(m_fd, kept) == 0 && ::lseek(m_fd, kept, SEEK_SET) == kept) {
        m_recordBytes += whole;
    } else {
        m_torn = true;
    }
    return status;
}

uint32_t TraceFileWriter::writeAll(const void* data, std::size_t size, std::size_t& written) {
    written = size;
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::write(m_fd, p, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            written = static_cast<std::size_t>(p - static_cast<const uint8_t*>(data));
            return errorFromErrno(errno);
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return kSuccess;
}

uint32_t TraceFileWriter::finish(uint64_t eventsLost) {
    if (m_fd < 0) {
        return kErrorInvalidHandle;
    }
    uint32_t status = flushBuffer();
    m_info.eventsLost = eventsLost;
    // The count is given only when it is the file's: not when the last write failed, nor when a
    // part of a record stays in the file (writeRecordBytes).
    m_info.recordBytes = status == kSuccess && !m_torn ? m_recordBytes : 0;
    uint8_t header[kTraceFileHeaderSize];
    encodeTraceFileHeader(m_info, header);
    // A file that cannot be rewritten in place (a pipe) keeps the header it began with.
    if (::pwrite(m_fd, header, sizeof(header), 0) != static_cast<ssize_t>(sizeof(header)) &&
        errno != ESPIPE && status == kSuccess) {
        status = errorFromErrno(errno);
    }
    if (::close(m_fd) != 0 && status == kSuccess) {
        status = errorFromErrno(errno);
    }
    m_fd = -1;
    return status;
}

}  // namespace pwr::os
