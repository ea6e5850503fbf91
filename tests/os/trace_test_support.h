// Helpers for the event-tracing tests: properties blocks, sessions, and reading a file back.
#pragma once
#include <gtest/gtest.h>
#include <cstdint>

#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "os/trace_consumer.h"
#include "os/trace_file.h"
#include "os/trace_provider.h"
#include "os/trace_session.h"
#include "support/test_support.h"

namespace pwr::test {

// A fresh directory under the temporary directory, removed with everything in it at
// the end of the scope.
class ScopedTempDir {
  public:
    explicit ScopedTempDir(const std::string& name) : m_path(makeTempDir(name)) {}
    ~ScopedTempDir() {
        // The error_code overload is taken because remove_all would otherwise throw on a failure,
        // and an exception leaving a destructor ends the program. A directory that cannot be
        // removed therefore stays behind without failing the test.
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    // One object owns one directory. A copy would hold the same path, and the first of the two to
    // go out of scope would delete the directory the other still uses.
    ScopedTempDir(const ScopedTempDir&) = delete;
    ScopedTempDir& operator=(const ScopedTempDir&) = delete;
    const std::string& path() const { return m_path; }

  private:
    std::string m_path;
};

// A properties block with the names behind the record, as sessions build it.
class PropertiesBlock {
  public:
    explicit PropertiesBlock(const std::string& logFile, uint32_t bufferKb = 64, uint32_t minimum = 2,
                             uint32_t maximum = 64, const std::string& loggerName = "x") {
        // One allocation holds the record and, behind it, two NUL-terminated names. With the
        // logger name "x" and a log file "a.etl" that is the record's size plus 2 plus 6 bytes.
        const std::size_t size = sizeof(os::TraceProperties) + loggerName.size() + 1 + logFile.size() + 1;
        m_bytes.assign(size, 0);
        os::TraceProperties& p = *props();
        p.wnode.bufferSize = static_cast<uint32_t>(size);
        p.wnode.clientContext = os::kClientContextPerformanceCounter;
        p.wnode.flags = os::kWnodeFlagTracedGuid;
        p.bufferSize = bufferKb;
        p.minimumBuffers = minimum;
        p.maximumBuffers = maximum;
        p.logFileMode = os::kLogFileModeSequential;
        // Only room is kept for the logger name here; its bytes stay zero. The name itself is
        // handed to startTrace as an argument of its own.
        p.loggerNameOffset = sizeof(os::TraceProperties);
        p.logFileNameOffset = static_cast<uint32_t>(sizeof(os::TraceProperties) + loggerName.size() + 1);
        // The extra byte copies the terminating NUL, which the size above has counted.
        std::memcpy(m_bytes.data() + p.logFileNameOffset, logFile.c_str(), logFile.size() + 1);
    }
    // Points into m_bytes, so it holds as long as the block lives. The vector is sized once in the
    // constructor and never grows, which keeps the pointer and the two offsets valid.
    os::TraceProperties* props() { return reinterpret_cast<os::TraceProperties*>(m_bytes.data()); }

  private:
    std::vector<uint8_t> m_bytes;
};

// A running session that records the given providers; stopped at the end of the scope.
class TestSession {
  public:
    TestSession(const std::string& name, const std::string& logFile, uint32_t bufferKb = 64,
                uint32_t maximum = 64)
        : m_block(logFile, bufferKb, 2, maximum, name), m_name(name) {
        // The status is kept instead of asserted, so that a test can also look at a start that is
        // meant to fail.
        m_status = os::startTrace(m_handle, name.c_str(), m_block.props());
    }
    ~TestSession() { stop(); }
    uint32_t status() const { return m_status; }
    os::TraceHandle handle() const { return m_handle; }
    uint32_t enable(const os::Guid& provider, uint8_t level = 0, uint64_t any = 0, uint64_t all = 0) {
        return os::enableTrace(m_handle, provider, os::kEventControlEnableProvider, level, any, all, 0);
    }
    // May be called more than once: a handle of 0, from a start that gave none or from an earlier
    // stop, returns 0 without a call. The destructor relies on this after a test has stopped the
    // session itself.
    uint32_t stop() {
        if (m_handle == 0) {
            return 0;
        }
        const uint32_t status = os::controlTrace(m_handle, nullptr, m_block.props(), os::kTraceControlStop);
        // Cleared whatever the status was, so a failed stop is reported once and not tried again
        // by the destructor.
        m_handle = 0;
        return status;
    }
    os::TraceProperties& properties() { return *m_block.props(); }

  private:
    PropertiesBlock m_block;
    std::string m_name;
    os::TraceHandle m_handle = 0;
    uint32_t m_status = 0;
};

// A registered provider, unregistered at the end of the scope.
class TestProvider {
  public:
    explicit TestProvider(const os::Guid& guid) : m_guid(guid) { os::registerProvider(guid, m_handle); }
    ~TestProvider() { os::unregisterProvider(m_handle); }
    // Writes an event whose user data are the bytes of text.
    uint32_t write(uint16_t id, const std::string& text, uint8_t level = 0, uint64_t keyword = 0,
                   uint8_t opcode = 0) const {
        os::EventDescriptor d;
        d.id = id;
        d.level = level;
        d.keyword = keyword;
        d.opcode = opcode;
        os::EventDataDescriptor piece;
        // The descriptor refers to the bytes of text where they are, so text must live until
        // writeEvent returns.
        piece.ptr = reinterpret_cast<uint64_t>(text.data());
        piece.size = static_cast<uint32_t>(text.size());
        // An empty text is passed as no piece at all, not as one piece of size 0.
        return os::writeEvent(m_handle, d, text.empty() ? 0 : 1, &piece);
    }
    os::ProviderHandle handle() const { return m_handle; }
    const os::Guid& guid() const { return m_guid; }

  private:
    os::Guid m_guid;
    os::ProviderHandle m_handle = 0;
};

// One record read back: its image and its user data.
struct ReadRecord {
    os::EventRecord image;
    std::string data;
};

// The outcome of reading a whole file. After a failed open only openStatus and detail are filled,
// and the rest keeps its defaults, so a test looks at openStatus first.
struct ReadBack {
    uint32_t openStatus = 0;
    uint32_t status = 0;
    std::string detail;
    os::TraceFileInfo info;
    std::vector<ReadRecord> records;
    uint64_t truncatedBytes = 0;
    std::vector<os::TraceFileReader::LostSpan> lostSpans;
    bool lostEnd = false;
};

// Expects a reader on which an open has just been tried, together with that call's status. This
// lets readFile and readBytes share the loop.
inline ReadBack readBack(os::TraceFileReader& reader, uint32_t openStatus) {
    ReadBack out;
    out.openStatus = openStatus;
    if (openStatus != 0) {
        out.detail = reader.detail();
        return out;
    }
    out.info = reader.info();
    os::EventRecord r;
    while (reader.next(r)) {
        // The user data are copied into a string, because the reader is a local of readFile or
        // readBytes and is gone when the result is looked at.
        ReadRecord rec{r, std::string(static_cast<const char*>(r.userData), r.userDataLength)};
        // The pointer is cleared so that no test follows it past the reader's life; the bytes are
        // in data.
        rec.image.userData = nullptr;
        out.records.push_back(std::move(rec));
    }
    // Asked after the loop, since a false from next() alone does not tell the end of the records
    // from an error.
    out.status = reader.status();
    out.detail = reader.detail();
    out.truncatedBytes = reader.truncatedBytes();
    out.lostSpans = reader.lostSpans();
    out.lostEnd = reader.lostEnd();
    return out;
}

inline ReadBack readFile(const std::string& path) {
    os::TraceFileReader reader;
    const uint32_t status = reader.open(path);
    return readBack(reader, status);
}

inline ReadBack readBytes(const std::string& bytes) {
    os::TraceFileReader reader;
    const uint32_t status = reader.openMemory(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return readBack(reader, status);
}

inline const os::Guid kProviderA = {
    0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x01}};
// Differs from kProviderA in the last byte alone, so a comparison that stops short would take the
// two for the same provider.
inline const os::Guid kProviderB = {
    0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x02}};

struct Event {
    uint64_t timeStamp;
    std::string data;
    uint16_t id = 1;
    uint32_t thread = 0;  // the producer thread
};

// Writes an event file whose records carry the given times and data.
inline void writeEvents(const std::string& path, const std::vector<Event>& events, uint64_t lost = 0,
                        uint64_t startCounter = 1000, const os::Guid& provider = kProviderA) {
    os::TraceFileInfo info;
    // Ten million counts a second make one count 100 ns.
    info.perfFrequency = 10'000'000;
    info.startTimeNs = 1'700'000'000'000'000'000ull + startCounter;
    info.startCounter = startCounter;
    os::TraceFileWriter writer;
    // A failed ASSERT returns from this helper only: the failure is recorded, but the calling test
    // goes on, with a file that is absent or incomplete.
    ASSERT_EQ(writer.create(path, info), 0u);
    for (const Event& e : events) {
        os::EventRecord r;
        r.eventHeader.size = os::kEventRecordSize;
        r.eventHeader.timeStamp = e.timeStamp;
        r.eventHeader.providerId = provider;
        r.eventHeader.eventDescriptor.id = e.id;
        r.eventHeader.threadId = e.thread;
        // The length field has 16 bits, so an event's data must be at most 65535 bytes.
        r.userDataLength = static_cast<uint16_t>(e.data.size());
        ASSERT_EQ(writer.appendRecord(r, e.data.data()), 0u);
    }
    ASSERT_EQ(writer.finish(lost), 0u);
}

}  // namespace pwr::test
