#include "os/trace_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "os/error.h"
#include "os/trace_consumer.h"
#include "os/trace_order.h"
#include "support/test_support.h"
#include "trace_test_support.h"

namespace {

namespace os = pwr::os;
using pwr::test::Event;
using pwr::test::readBytes;
using pwr::test::readFile;
using pwr::test::writeEvents;

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Three records of 122, 112 and 132 bytes behind the 64-byte header.
std::string threeRecordFile() {
    const pwr::test::ScopedTempDir scratch("trace-three");
    const std::string path = scratch.path() + "/a.etl";
    writeEvents(path, {{10, std::string(10, 'a')}, {20, ""}, {30, std::string(20, 'c')}}, 7);
    return fileBytes(path);
}

struct Cut {
    const char* name;
    std::size_t size;
    std::size_t wholeRecords;
    uint32_t status;
    uint64_t bytesCut;
};

class TraceTruncationTest : public ::testing::TestWithParam<Cut> {};

TEST_P(TraceTruncationTest, EveryWholeRecordReplaysAndTheCutIsReported) {
    const Cut& c = GetParam();
    const auto back = readBytes(threeRecordFile().substr(0, c.size));
    ASSERT_EQ(back.openStatus, 0u);
    EXPECT_EQ(back.info.eventsLost, 7u);
    EXPECT_EQ(back.records.size(), c.wholeRecords);
    EXPECT_EQ(back.status, c.status);
    EXPECT_EQ(back.truncatedBytes, c.bytesCut);
    for (std::size_t i = 0; i < back.records.size(); ++i) {
        EXPECT_EQ(back.records[i].image.eventHeader.timeStamp, 10 * (i + 1));
    }
    // A cut where a record ends is told by the count of record bytes the finished file's
    // header gives.
    if (c.status != 0) {
        EXPECT_NE(back.detail.find(c.bytesCut != 0 ? "ends inside the event record"
                                                    : "before the end of the records its header counts (366 bytes)"),
                  std::string::npos)
            << back.detail;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TraceTruncationTest,
    ::testing::Values(Cut{"whole", 64 + 122 + 112 + 132, 3, 0, 0}, Cut{"header_only", 64, 0, os::kErrorHandleEof, 0},
                      Cut{"at_record_boundary", 64 + 122, 1, os::kErrorHandleEof, 0},
                      Cut{"inside_first_image", 64 + 1, 0, os::kErrorHandleEof, 1},
                      Cut{"inside_second_image", 64 + 122 + 50, 1, os::kErrorHandleEof, 50},
                      Cut{"inside_user_data", 64 + 122 + 112 + 117, 2, os::kErrorHandleEof, 117}),
    [](const auto& info) { return std::string(info.param.name); });

// A file still being written: the reader that met its end, or a record cut where the
// writing stands, reads on once more is written, the cut record whole; bytes in memory do
// not grow.
TEST(TraceFileTest, ReaderReadsOnWhereAGrowingFileEnded) {
    const pwr::test::ScopedTempDir scratch("trace-read-on");
    const std::string path = scratch.path() + "/growing.etl";
    const std::string whole = threeRecordFile();
    writeBytes(path, whole.substr(0, 64 + 122 + 50));  // the second record cut inside its image
    os::TraceFileReader reader;
    ASSERT_EQ(reader.open(path), 0u) << reader.detail();
    os::EventRecord record;
    ASSERT_TRUE(reader.next(record));
    EXPECT_FALSE(reader.next(record));
    EXPECT_EQ(reader.status(), os::kErrorHandleEof);

    writeBytes(path, whole);
    ASSERT_TRUE(reader.readOn());
    std::vector<uint64_t> times;
    while (reader.next(record)) {
        times.push_back(record.eventHeader.timeStamp);
        EXPECT_EQ(std::string(static_cast<const char*>(record.userData), record.userDataLength),
                  times.size() == 1 ? "" : std::string(20, 'c'));
    }
    EXPECT_EQ(reader.status(), 0u) << reader.detail();
    EXPECT_EQ(times, (std::vector<uint64_t>{20, 30}));
    EXPECT_EQ(reader.recordsRead(), 3u);
    ASSERT_TRUE(reader.readOn());  // nothing more yet: a clean end again
    EXPECT_FALSE(reader.next(record));
    EXPECT_EQ(reader.status(), 0u);

    os::TraceFileReader memory;
    ASSERT_EQ(memory.openMemory(reinterpret_cast<const uint8_t*>(whole.data()), whole.size()), 0u);
    EXPECT_FALSE(memory.readOn());
}

struct BadHeader {
    const char* name;
    std::size_t offset;  // where to patch the good header; SIZE_MAX: replace the file
    std::string bytes;
    const char* reason;
};

class TraceBadHeaderTest : public ::testing::TestWithParam<BadHeader> {};

TEST_P(TraceBadHeaderTest, IsRefusedWithItsReason) {
    const BadHeader& c = GetParam();
    std::string file = threeRecordFile();
    if (c.offset == SIZE_MAX) {
        file = c.bytes;
    } else {
        file.replace(c.offset, c.bytes.size(), c.bytes);
    }
    const auto back = readBytes(file);
    EXPECT_EQ(back.openStatus, os::kErrorInvalidData);
    EXPECT_NE(back.detail.find(c.reason), std::string::npos) << back.detail;
    EXPECT_TRUE(back.records.empty());
}

std::string u32(uint32_t v) {
    return std::string(reinterpret_cast<const char*>(&v), 4);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TraceBadHeaderTest,
    ::testing::Values(BadHeader{"empty", SIZE_MAX, "", "too few for its header"},
                      BadHeader{"magic_only", SIZE_MAX, "PVEVENTS", "too few for its header"},
                      BadHeader{"other_file", SIZE_MAX, std::string(200, 'x'), "does not begin with"},
                      BadHeader{"newer_version", 8, u32(2), "version 2 is not supported"},
                      BadHeader{"header_size_small", 12, u32(32), "header size 32"},
                      BadHeader{"header_size_past_end", 12, u32(4000), "ends inside its 4000-byte header"},
                      BadHeader{"pointer_size", 16, u32(3), "pointer size 3"},
                      BadHeader{"no_frequency", 24, std::string(8, '\0'), "frequency 0"}),
    [](const auto& info) { return std::string(info.param.name); });

// A record that is not an event record is lost alone: the records after it are read, and the
// reading ends with a report naming where the bytes that could not be read begin.
TEST(TraceFileTest, DamagedRecordIsReportedAndTheRecordsAfterItAreRead) {
    std::string file = threeRecordFile();
    file[64 + 122] = 0;  // the second record's size field
    const auto back = readBytes(file);
    ASSERT_EQ(back.records.size(), 2u);
    EXPECT_EQ(back.records[1].image.eventHeader.timeStamp, 30u);
    EXPECT_EQ(back.status, os::kErrorFileCorrupt);
    EXPECT_NE(back.detail.find("the bytes at offset 186 are not an event record: 112 bytes could not be read"),
              std::string::npos)
        << back.detail;
}

// Each damaged record is placed in time by the records read around it: the stamp of the one
// before (0 before the first) and of the one after; where those two are out of order (one stamp
// damaged, or the buffers of two threads meeting there), by the earliest and the latest stamp of
// the two on each side. The good records between two damaged ones close together are read, and
// so is the one before damaged records back to back. Damage at the end has no record after it and
// no span: it is the lost end.
TEST(TraceFileTest, DamagedRecordsArePlacedBetweenTheRecordsAroundThem) {
    const pwr::test::ScopedTempDir scratch("trace-lost-spans");
    const std::string path = scratch.path() + "/a.etl";
    constexpr std::size_t kRecords = 40;
    using Span = std::pair<uint64_t, uint64_t>;
    struct Case {
        const char* name;
        std::vector<std::size_t> damaged;  // record indexes whose size field is broken
        std::vector<std::pair<std::size_t, uint64_t>> stamps;  // records stamped other than 10 * (index + 1)
        std::vector<Span> spans;
        bool lostEnd;
    };
    const Case cases[] = {
        {"middle", {20}, {}, {{200, 220}}, false},
        {"first", {0}, {}, {{0, 20}}, false},
        {"two apart", {5, 30}, {}, {{50, 70}, {300, 320}}, false},
        {"two with one record between", {20, 22}, {}, {{200, 220}, {220, 240}}, false},
        {"two with two records between", {20, 23}, {}, {{200, 220}, {230, 250}}, false},
        {"two in a row", {20, 21}, {}, {{200, 230}}, false},
        {"three in a row", {20, 21, 22}, {}, {{200, 240}}, false},
        {"two in a row one record after another", {18, 20, 21}, {}, {{180, 200}, {200, 230}}, false},
        {"two in a row before the last", {37, 38}, {}, {{370, 400}}, false},
        {"the one after stamped earlier", {20}, {{21, 150}}, {{150, 230}}, false},
        {"the one before stamped later", {20}, {{19, 500}}, {{190, 500}}, false},
        {"the one after stamped earlier, the last", {kRecords - 2}, {{kRecords - 1, 150}}, {{150, 380}}, false},
        {"last", {kRecords - 1}, {}, {}, true},
        {"last two", {kRecords - 2, kRecords - 1}, {}, {}, true},
        {"middle and last", {20, kRecords - 1}, {}, {{200, 220}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Event> events;
        for (uint64_t i = 0; i < kRecords; ++i) {
            events.push_back({10 * (i + 1), "x"});
        }
        for (const auto& [index, stamp] : c.stamps) {
            events[index].timeStamp = stamp;
        }
        writeEvents(path, events, 0);
        std::string file = fileBytes(path);
        for (const std::size_t index : c.damaged) {
            file[64 + index * 113] = 0;  // each record is 112 bytes and one of data
        }
        const auto back = readBytes(file);
        EXPECT_EQ(back.records.size(), kRecords - c.damaged.size());
        std::vector<Span> spans;
        for (const auto& span : back.lostSpans) {
            spans.emplace_back(span.after, span.before);
        }
        EXPECT_EQ(spans, c.spans);
        EXPECT_EQ(back.lostEnd, c.lostEnd);
        EXPECT_EQ(back.status, os::kErrorFileCorrupt);
    }
}

// How the records of a file end: in damaged records (a lost end, whether the file is cut after
// them or not), at a cut alone, or in junk after the records a finished file counts (nothing
// lost). A file whose writer did not finish it counts no records: junk at its end may be its
// last records, damaged.
TEST(TraceFileTest, AnEndInDamagedRecordsIsALostEnd) {
    const pwr::test::ScopedTempDir scratch("trace-lost-end");
    std::vector<Event> events;
    for (uint64_t i = 0; i < 40; ++i) {
        events.push_back({10 * (i + 1), std::string(100, 'd')});
    }
    writeEvents(scratch.path() + "/a.etl", events, 0);
    const std::string whole = fileBytes(scratch.path() + "/a.etl");
    constexpr std::size_t kRecord = 212;
    const auto record = [](std::size_t index) { return 64 + index * kRecord; };
    const auto unfinished = [](std::string file) { return file.replace(56, 8, std::string(8, '\0')); };
    const auto damaged = [&](std::size_t index) {
        std::string file = whole;
        file[record(index)] = 0;
        return file;
    };
    struct Case {
        const char* name;
        std::string file;
        std::size_t records;
        uint32_t status;
        bool lostEnd;
    };
    const Case cases[] = {
        {"whole", whole, 40, 0, false},
        {"last damaged", damaged(39), 39, os::kErrorFileCorrupt, true},
        {"damaged, then cut inside the last", damaged(38).substr(0, record(39) + 150), 38, os::kErrorFileCorrupt,
         true},
        {"zeros over the last five", whole.substr(0, record(35)) + std::string(5 * kRecord, '\0'), 35,
         os::kErrorFileCorrupt, true},
        {"cut at a record's boundary", whole.substr(0, record(30)), 30, os::kErrorHandleEof, false},
        {"cut inside a record", whole.substr(0, record(30) + 50), 30, os::kErrorHandleEof, false},
        {"junk after a finished file's records", whole + std::string(300, 'J'), 40, os::kErrorFileCorrupt, false},
        {"junk after an unfinished file's records", unfinished(whole) + std::string(300, 'J'), 40,
         os::kErrorFileCorrupt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto back = readBytes(c.file);
        EXPECT_EQ(back.records.size(), c.records);
        EXPECT_EQ(back.status, c.status) << back.detail;
        EXPECT_EQ(back.lostEnd, c.lostEnd);
        EXPECT_TRUE(back.lostSpans.empty());
    }
}

// A writer whose write failed partway (a full disk) and that then went on counts in its header
// fewer record bytes than it wrote: the records on disk are read all the same, and a file ending
// inside a record is cut there, whatever the count. The bytes of the failed write are said, and
// so is the record before them, whose length leads to no record and cannot be trusted.
TEST(TraceFileTest, AHeaderCountingTooFewRecordsHidesNone) {
    const pwr::test::ScopedTempDir scratch("trace-short-count");
    std::vector<Event> events;
    for (uint64_t i = 0; i < 40; ++i) {
        events.push_back({10 * (i + 1), std::string(100, 'd')});
    }
    writeEvents(scratch.path() + "/a.etl", events, 0);
    const std::string whole = fileBytes(scratch.path() + "/a.etl");
    constexpr std::size_t kRecord = 212;
    const auto record = [](std::size_t index) { return 64 + index * kRecord; };
    const auto counting = [](std::string file, uint64_t records) {
        const uint64_t bytes = records * kRecord;
        return file.replace(56, 8, reinterpret_cast<const char*>(&bytes), 8);
    };
    struct Case {
        const char* name;
        std::string file;
        std::size_t records;
        uint32_t status;
        const char* detail;
    };
    const Case cases[] = {
        {"counting half", counting(whole, 20), 40, 0, ""},
        {"a write that failed after 50 bytes, then more",
         counting(whole.substr(0, record(20) + 50) + whole.substr(record(20)), 39), 39, os::kErrorFileCorrupt,
         "the bytes at offset 4092 are not an event record: 262 bytes could not be read"},
        {"torn inside a record past the count", counting(whole.substr(0, record(30) + 60), 30), 30,
         os::kErrorHandleEof, "(60 bytes cut) after 30 whole events"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto back = readBytes(c.file);
        EXPECT_EQ(back.records.size(), c.records);
        EXPECT_EQ(back.status, c.status) << back.detail;
        EXPECT_NE(back.detail.find(c.detail), std::string::npos) << back.detail;
        EXPECT_FALSE(back.lostEnd);
    }
}

// A record whose user-data length cannot be right (it would swallow the 64 KB after it, hold
// nothing, end a byte early, or end exactly where a later record does, passing over the records
// between) costs its own bytes and no other record; junk after the last record is said the same way.
TEST(TraceFileTest, ARecordWhoseLengthCannotBeRightIsTheOneLost) {
    const pwr::test::ScopedTempDir scratch("trace-lengths");
    std::vector<Event> events;
    for (uint64_t i = 0; i < 1000; ++i) {
        events.push_back({10 * (i + 1), std::string(100, static_cast<char>('a' + i % 26))});
    }
    writeEvents(scratch.path() + "/a.etl", events, 0);
    const std::string whole = fileBytes(scratch.path() + "/a.etl");
    constexpr std::size_t kDamaged = 500;
    const std::size_t at = 64 + kDamaged * 212;
    struct Case {
        const char* name;
        uint16_t length;  // written as the damaged record's user-data length
    };
    for (const Case& c : {Case{"0xFFFF", 0xFFFF}, Case{"0", 0}, Case{"one short", 99}, Case{"one long", 101},
                          Case{"over the next record", 100 + 212}, Case{"over 180 records", 100 + 180 * 212}}) {
        SCOPED_TRACE(c.name);
        std::string file = whole;
        file.replace(at + 86, 2, reinterpret_cast<const char*>(&c.length), 2);
        const auto back = readBytes(file);
        ASSERT_EQ(back.records.size(), events.size() - 1);
        for (std::size_t i = 0; i < back.records.size(); ++i) {
            EXPECT_EQ(back.records[i].image.eventHeader.timeStamp, events[i < kDamaged ? i : i + 1].timeStamp);
        }
        EXPECT_EQ(back.status, os::kErrorFileCorrupt);
        EXPECT_NE(back.detail.find("the bytes at offset " + std::to_string(at) +
                                   " are not an event record: 212 bytes could not be read"),
                  std::string::npos)
            << back.detail;
    }
    const auto junk = readBytes(whole + std::string(300, 'J'));
    EXPECT_EQ(junk.records.size(), events.size());
    EXPECT_NE(junk.detail.find("the bytes at offset " + std::to_string(whole.size()) +
                               " are not an event record: 300 bytes could not be read"),
              std::string::npos)
        << junk.detail;
}

// A length that cannot be right may land in the next record's data on bytes that pass for a
// damaged header whose own length leads on to a record: the bytes it passes over hold a record,
// so the length is still the one lost, and the record it would have swallowed is read.
TEST(TraceFileTest, ALengthLeadingOverARecordIsNotTakenForDamagedRecordsBackToBack) {
    const pwr::test::ScopedTempDir scratch("trace-lengths-over");
    std::vector<Event> events;
    for (uint64_t i = 0; i < 6; ++i) {
        events.push_back({10 * (i + 1), std::string(i == 2 ? 400 : 100, 'd')});
    }
    // Record 1's wrong length lands 20 bytes into record 2's data; there, at 86, a length of 480
    // leads past record 3 to record 4.
    const uint16_t leadsToRecord4 = 480;
    events[2].data.replace(20 + 86, 2, reinterpret_cast<const char*>(&leadsToRecord4), 2);
    writeEvents(scratch.path() + "/a.etl", events, 0);
    std::string file = fileBytes(scratch.path() + "/a.etl");
    const std::size_t record1 = 64 + 212;
    const uint16_t intoRecord2 = 100 + 112 + 20;
    file.replace(record1 + 86, 2, reinterpret_cast<const char*>(&intoRecord2), 2);
    const auto back = readBytes(file);
    std::vector<uint64_t> stamps;
    for (const auto& record : back.records) {
        stamps.push_back(record.image.eventHeader.timeStamp);
    }
    EXPECT_EQ(stamps, (std::vector<uint64_t>{10, 30, 40, 50, 60}));
    EXPECT_EQ(back.status, os::kErrorFileCorrupt);
}

TEST(TraceFileTest, HeaderOfA32BitWriterIsRead) {
    std::string file = threeRecordFile();
    file.replace(16, 4, u32(4));
    const auto back = readBytes(file);
    EXPECT_EQ(back.openStatus, 0u);
    EXPECT_EQ(back.info.pointerSize, 4u);
}

// --- replay through the consumer -----------------------------------------------------

// What a replay delivered: each record's time and context.
struct Seen {
    std::vector<std::pair<uint64_t, void*>> records;
};

void collect(os::EventRecord* record) {
    // Every log file of these tests has a Seen as its context.
    static_cast<Seen*>(record->userContext)
        ->records.emplace_back(record->eventHeader.timeStamp, record->userContext);
}

os::TraceLogFile logFileOf(const std::string& path, Seen* seen) {
    os::TraceLogFile log;
    log.logFileName = path;
    log.processTraceMode = os::kProcessTraceModeEventRecord | os::kProcessTraceModeRawTimestamp;
    log.eventRecordCallback = collect;
    log.context = seen;
    return log;
}

// A replay in time order over a file with a record whose length cannot be right gives every
// other record, out of order in the file or not, and reports the bytes it could not read.
TEST(TraceConsumerTest, AReplayPassesOverADamagedRecord) {
    const pwr::test::ScopedTempDir scratch("trace-consumer-damaged");
    const std::string path = scratch.path() + "/a.etl";
    writeEvents(path, {{30, "ccc"}, {10, "aaa"}, {40, "ddd"}, {20, "bbb"}, {50, "eee"}}, 0);
    std::string file = fileBytes(path);
    const uint16_t swallowing = 0xFFFF;
    file.replace(64 + 115 + 86, 2, reinterpret_cast<const char*>(&swallowing), 2);  // the second record's
    writeBytes(path, file);
    Seen seen;
    os::TraceLogFile log = logFileOf(path, &seen);
    const os::TraceHandle handle = os::openTrace(log);
    ASSERT_NE(handle, os::kInvalidProcessTraceHandle);
    EXPECT_EQ(os::processTrace(&handle, 1), os::kErrorFileCorrupt);
    EXPECT_NE(os::traceErrorDetail().find("the bytes at offset 179 are not an event record: 115 bytes could not be read"),
              std::string::npos)
        << os::traceErrorDetail();
    os::closeTrace(handle);
    std::vector<uint64_t> times;
    for (const auto& [time, context] : seen.records) {
        times.push_back(time);
    }
    EXPECT_EQ(times, (std::vector<uint64_t>{20, 30, 40, 50}));
}

TEST(TraceConsumerTest, ReplaysThroughTheCallbackWithTheContext) {
    const pwr::test::ScopedTempDir scratch("trace-consumer");
    const std::string path = scratch.path() + "/a.etl";
    writeEvents(path, {{30, "c"}, {10, "a"}, {20, "b"}}, 3);
    Seen seen;
    os::TraceLogFile log = logFileOf(path, &seen);
    const os::TraceHandle handle = os::openTrace(log);
    ASSERT_NE(handle, os::kInvalidProcessTraceHandle);
    EXPECT_EQ(log.logfileHeader.eventsLost, 3u);
    EXPECT_EQ(log.logfileHeader.pointerSize, 8u);
    EXPECT_EQ(os::processTrace(&handle, 1), 0u);
    EXPECT_EQ(os::closeTrace(handle), 0u);
    EXPECT_EQ(os::closeTrace(handle), os::kErrorInvalidHandle);
    ASSERT_EQ(seen.records.size(), 3u);  // time order, raw times
    EXPECT_EQ(seen.records[0].first, 10u);
    EXPECT_EQ(seen.records[1].first, 20u);
    EXPECT_EQ(seen.records[2].first, 30u);
    EXPECT_EQ(seen.records[2].second, &seen);
}

// --- replay order --------------------------------------------------------------------

// What an ordered replay of the inputs gives: each record's data, in delivery order.
std::vector<std::string> orderedData(const std::vector<std::string>& files) {
    std::vector<std::unique_ptr<os::TraceFileReader>> readers;
    os::OrderedTraceReader order;
    for (const std::string& file : files) {
        readers.push_back(std::make_unique<os::TraceFileReader>());
        EXPECT_EQ(readers.back()->open(file), 0u);
        order.addInput(*readers.back());
    }
    std::vector<std::string> out;
    os::EventRecord record;
    std::size_t input = 0;
    while (order.next(record, input)) {
        out.emplace_back(static_cast<const char*>(record.userData), record.userDataLength);
    }
    return out;
}

struct OrderCase {
    const char* name;
    std::vector<Event> events;  // in file order
    std::vector<std::string> expected;
    std::size_t chains;
    std::size_t ranges;
};

class TraceReplayOrderTest : public ::testing::TestWithParam<OrderCase> {};

// Records come in time order, those of equal time in file order; the index holds a chain
// per thread (after the sorted head) and a range per stretch of one thread's records.
TEST_P(TraceReplayOrderTest, RecordsComeInTimeOrderAndTiesInWriteOrder) {
    const OrderCase& c = GetParam();
    const pwr::test::ScopedTempDir scratch("trace-order");
    const std::string path = scratch.path() + "/a.etl";
    writeEvents(path, c.events);
    EXPECT_EQ(orderedData({path}), c.expected);
    os::TraceFileReader reader;
    ASSERT_EQ(reader.open(path), 0u);
    os::OrderedTraceReader order;
    order.addInput(reader);
    EXPECT_EQ(order.chainCount(), c.chains);
    EXPECT_EQ(order.rangeCount(), c.ranges);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TraceReplayOrderTest,
    ::testing::Values(
        OrderCase{"in_order", {{1, "a", 1, 7}, {2, "b", 1, 8}, {2, "c", 1, 7}, {5, "d", 1, 8}}, {"a", "b", "c", "d"}, 1, 1},
        OrderCase{"empty", {}, {}, 0, 0},
        // Buffers of threads 1 and 2 as a session writes them: each in order, interleaved.
        OrderCase{"thread_buffers",
                  {{10, "1a", 1, 1}, {30, "1b", 1, 1}, {20, "2a", 1, 2}, {40, "2b", 1, 2}, {35, "1c", 1, 1},
                   {50, "1d", 1, 1}, {45, "2c", 1, 2}},
                  {"1a", "2a", "1b", "1c", "2b", "2c", "1d"},
                  3,
                  4},
        // Equal times: the record written first comes first, whichever thread it is.
        OrderCase{"ties",
                  {{5, "1a", 1, 1}, {9, "1b", 1, 1}, {5, "2a", 1, 2}, {9, "2b", 1, 2}, {5, "1c", 1, 1}},
                  {"1a", "2a", "1c", "1b", "2b"},
                  3,
                  3},
        // A thread whose time steps back starts a new chain.
        OrderCase{"thread_steps_back",
                  {{50, "a", 1, 1}, {10, "b", 1, 1}, {40, "c", 1, 1}, {5, "d", 1, 1}, {60, "e", 1, 1}},
                  {"d", "b", "c", "a", "e"},
                  3,
                  3}),
    [](const auto& info) { return std::string(info.param.name); });

// A session's own log, whose threads keep their records in stamp order: a record stamped out
// of order with both the records of its thread around it is the one left out, and counted; the
// records after it are replayed, and other threads' interleaved buffers lose nothing.
TEST(TraceReplayOrderTest, ARecordOutOfOrderWithItsThreadsNeighboursIsLeftOut) {
    struct Case {
        const char* name;
        std::vector<Event> events;  // in file order
        std::vector<std::string> expected;
        uint64_t strays;
    };
    const Case cases[] = {
        {"stamped later", {{10, "a"}, {20, "b"}, {90, "c"}, {40, "d"}, {50, "e"}, {60, "f"}}, {"a", "b", "d", "e", "f"}, 1},
        {"stamped earlier", {{10, "a"}, {20, "b"}, {5, "c"}, {40, "d"}, {50, "e"}}, {"a", "b", "d", "e"}, 1},
        {"the first stamped later", {{90, "a"}, {20, "b"}, {30, "c"}}, {"b", "c"}, 1},
        {"the last stamped earlier is kept", {{10, "a"}, {20, "b"}, {5, "c"}}, {"c", "a", "b"}, 0},
        {"thread buffers",
         {{10, "1a", 1, 1}, {30, "1b", 1, 1}, {20, "2a", 1, 2}, {40, "2b", 1, 2}, {35, "1c", 1, 1}, {50, "1d", 1, 1},
          {45, "2c", 1, 2}},
         {"1a", "2a", "1b", "1c", "2b", "2c", "1d"},
         0},
        {"a thread's record between another's", {{10, "1a", 1, 1}, {99, "2a", 1, 2}, {20, "1b", 1, 1}, {30, "1c", 1, 1}},
         {"1a", "1b", "1c", "2a"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const pwr::test::ScopedTempDir scratch("trace-order-strays");
        const std::string path = scratch.path() + "/a.etl";
        writeEvents(path, c.events);
        os::TraceFileReader reader;
        ASSERT_EQ(reader.open(path), 0u);
        os::OrderedTraceReader order;
        order.addInput(reader, true);
        std::vector<std::string> delivered;
        os::EventRecord record;
        std::size_t input = 0;
        while (order.next(record, input)) {
            delivered.emplace_back(static_cast<const char*>(record.userData), record.userDataLength);
        }
        EXPECT_EQ(delivered, c.expected);
        EXPECT_EQ(order.strayRecords(0), c.strays);
    }
}

// Several inputs: time order across all, and at equal times the earlier input first.
TEST(TraceReplayOrderTest, InputsMergeInTimeOrderAndTiesInInputOrder) {
    const pwr::test::ScopedTempDir scratch("trace-order-inputs");
    const std::string dir = scratch.path();
    writeEvents(dir + "/a.etl", {{20, "a20", 1, 1}, {10, "a10", 1, 2}, {30, "a30", 1, 2}});
    writeEvents(dir + "/b.etl", {{10, "b10", 1, 1}, {30, "b30", 1, 1}, {20, "b20", 1, 3}});
    EXPECT_EQ(orderedData({dir + "/a.etl", dir + "/b.etl"}),
              (std::vector<std::string>{"a10", "b10", "a20", "b20", "a30", "b30"}));
    EXPECT_EQ(orderedData({dir + "/b.etl", dir + "/a.etl"}),
              (std::vector<std::string>{"b10", "a10", "b20", "a20", "b30", "a30"}));
}

// Many producer threads whose times jump about, records of every size: the windows are
// small, records straddle them or exceed them. From a file and from memory, the replay is
// the file's records sorted by time, stably.
TEST(TraceReplayOrderTest, ShuffledRecordsOfEverySizeComeOutStablySorted) {
    const pwr::test::ScopedTempDir scratch("trace-order-shuffled");
    const std::string path = scratch.path() + "/a.etl";
    std::mt19937 random(7);
    std::vector<Event> events;
    for (int i = 0; i < 6000; ++i) {
        const std::size_t size = i % 97 == 0 ? 20000 + random() % 40000 : random() % 3000;
        std::string data = std::to_string(i) + ":";
        data.resize(std::max<std::size_t>(size, data.size()), static_cast<char>('a' + i % 26));
        events.push_back({random() % 500, data, 1, static_cast<uint32_t>(random() % 64)});
    }
    writeEvents(path, events);
    std::vector<Event> sorted = events;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Event& a, const Event& b) { return a.timeStamp < b.timeStamp; });
    std::vector<std::string> expected;
    for (const Event& e : sorted) {
        expected.push_back(e.data);
    }
    EXPECT_EQ(orderedData({path}), expected);

    const std::string bytes = fileBytes(path);
    os::TraceFileReader memory;
    ASSERT_EQ(memory.openMemory(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0u);
    os::OrderedTraceReader order;
    order.addInput(memory);
    EXPECT_GT(order.chainCount(), 1000u);  // small windows for all
    std::vector<std::string> fromMemory;
    os::EventRecord record;
    std::size_t input = 0;
    while (order.next(record, input)) {
        fromMemory.emplace_back(static_cast<const char*>(record.userData), record.userDataLength);
    }
    EXPECT_EQ(fromMemory, expected);
}

// A file that changes between the two passes: what is still as indexed is replayed, the
// change is reported.
TEST(TraceReplayOrderTest, RecordChangedAfterIndexingIsReported) {
    const pwr::test::ScopedTempDir scratch("trace-order-changed");
    const std::string path = scratch.path() + "/a.etl";
    writeEvents(path, {{10, "a"}, {20, "b"}, {30, "c"}});
    os::TraceFileReader reader;
    ASSERT_EQ(reader.open(path), 0u);
    os::OrderedTraceReader order;
    order.addInput(reader);
    std::string bytes = fileBytes(path);
    bytes.resize(64 + 113 + 113);  // the third record is gone
    writeBytes(path, bytes);
    std::vector<std::string> seen;
    os::EventRecord record;
    std::size_t input = 0;
    while (order.next(record, input)) {
        seen.emplace_back(static_cast<const char*>(record.userData), record.userDataLength);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(order.status(0), os::kErrorHandleEof);
    EXPECT_NE(order.detail(0).find("offset 290"), std::string::npos) << order.detail(0);
}

TEST(TraceConsumerTest, SeveralFilesReplayTogetherInTimestampOrder) {
    const pwr::test::ScopedTempDir scratch("trace-consumer-two");
    const std::string dir = scratch.path();
    writeEvents(dir + "/a.etl", {{1, "a"}, {4, "a"}});
    writeEvents(dir + "/b.etl", {{2, "b"}, {3, "b"}, {5, "b"}});
    Seen a;
    Seen b;
    os::TraceLogFile logA = logFileOf(dir + "/a.etl", &a);
    os::TraceLogFile logB = logFileOf(dir + "/b.etl", &b);
    const os::TraceHandle handles[2] = {os::openTrace(logA), os::openTrace(logB)};
    EXPECT_EQ(os::processTrace(handles, 2), 0u);
    os::closeTrace(handles[0]);
    os::closeTrace(handles[1]);
    EXPECT_EQ(a.records, (std::vector<std::pair<uint64_t, void*>>{{1, &a}, {4, &a}}));
    EXPECT_EQ(b.records, (std::vector<std::pair<uint64_t, void*>>{{2, &b}, {3, &b}, {5, &b}}));
}

TEST(TraceConsumerTest, OpenFailuresSetTheLastError) {
    const pwr::test::ScopedTempDir scratch("trace-open");
    const std::string dir = scratch.path();
    os::TraceLogFile log;
    log.logFileName = dir + "/missing.etl";
    log.processTraceMode = os::kProcessTraceModeEventRecord | os::kProcessTraceModeRawTimestamp;
    EXPECT_EQ(os::openTrace(log), os::kInvalidProcessTraceHandle);
    EXPECT_EQ(os::getLastError(), os::kErrorFileNotFound);
    writeBytes(dir + "/text.etl", "this is not an event file at all, but it is long enough for a header....");
    log.logFileName = dir + "/text.etl";
    EXPECT_EQ(os::openTrace(log), os::kInvalidProcessTraceHandle);
    EXPECT_EQ(os::getLastError(), os::kErrorInvalidData);
    EXPECT_NE(os::traceErrorDetail().find("not an event file"), std::string::npos);
    writeEvents(dir + "/good.etl", {{1, "x"}});
    log.logFileName = dir + "/good.etl";
    log.processTraceMode = os::kProcessTraceModeEventRecord;  // without raw timestamps
    EXPECT_EQ(os::openTrace(log), os::kInvalidProcessTraceHandle);
    EXPECT_EQ(os::getLastError(), os::kErrorNotSupported);
}

TEST(TraceConsumerTest, TruncatedFileDeliversItsWholeRecordsAndReportsTheCut) {
    const pwr::test::ScopedTempDir scratch("trace-consumer-cut");
    const std::string path = scratch.path() + "/a.etl";
    writeBytes(path, threeRecordFile().substr(0, 64 + 122 + 112 + 10));
    Seen seen;
    os::TraceLogFile log = logFileOf(path, &seen);
    const os::TraceHandle handle = os::openTrace(log);
    ASSERT_NE(handle, os::kInvalidProcessTraceHandle);
    EXPECT_EQ(os::processTrace(&handle, 1), os::kErrorHandleEof);
    EXPECT_NE(os::traceErrorDetail().find("(10 bytes cut) after 2 whole events"), std::string::npos)
        << os::traceErrorDetail();
    os::closeTrace(handle);
    EXPECT_EQ(seen.records.size(), 2u);
}

// --- merge ---------------------------------------------------------------------------

TEST(TraceMergeTest, ThreeFilesMergeInTimestampOrder) {
    const pwr::test::ScopedTempDir scratch("trace-merge");
    const std::string dir = scratch.path();
    writeEvents(dir + "/a.etl", {{1, "a1"}, {4, "a4"}, {5, "a5"}, {9, "a9"}}, 1, 500);
    writeEvents(dir + "/b.etl", {{2, "b2"}, {5, "b5"}, {8, "b8"}}, 2, 400);
    writeEvents(dir + "/c.etl", {{3, "c3"}, {6, "c6"}}, 0, 600);
    const std::string before = fileBytes(dir + "/b.etl");
    ASSERT_EQ(os::mergeTraceFiles(dir + "/m.etl", {dir + "/a.etl", dir + "/b.etl", dir + "/c.etl"}), 0u);
    const auto merged = readFile(dir + "/m.etl");
    ASSERT_EQ(merged.status, 0u);
    std::vector<std::string> order;
    for (const auto& r : merged.records) {
        order.push_back(r.data);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"a1", "b2", "c3", "a4", "a5", "b5", "c6", "b8", "a9"}));
    EXPECT_EQ(merged.info.eventsLost, 3u);
    EXPECT_EQ(merged.info.startCounter, 400u);
    EXPECT_EQ(fileBytes(dir + "/b.etl"), before);  // inputs stay as they were
}

// Inputs whose threads' buffers interleave merge into one file in time order.
TEST(TraceMergeTest, InputsOutOfOrderMergeInTimeOrder) {
    const pwr::test::ScopedTempDir scratch("trace-merge-order");
    const std::string dir = scratch.path();
    writeEvents(dir + "/a.etl", {{10, "a10", 1, 1}, {40, "a40", 1, 1}, {20, "a20", 1, 2}, {30, "a30", 1, 2}});
    writeEvents(dir + "/b.etl", {{35, "b35", 1, 1}, {15, "b15", 1, 2}});
    ASSERT_EQ(os::mergeTraceFiles(dir + "/m.etl", {dir + "/a.etl", dir + "/b.etl"}), 0u);
    std::vector<std::string> order;
    for (const auto& r : readFile(dir + "/m.etl").records) {
        order.push_back(r.data);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"a10", "b15", "a20", "a30", "b35", "a40"}));
}

TEST(TraceMergeTest, DamagedInputKeepsItsWholeRecordsAndReportsIt) {
    const pwr::test::ScopedTempDir scratch("trace-merge-cut");
    const std::string dir = scratch.path();
    writeEvents(dir + "/a.etl", {{1, "a1"}, {3, "a3"}});
    writeEvents(dir + "/b.etl", {{2, "b2"}, {4, "b4"}});
    const std::string b = fileBytes(dir + "/b.etl");
    writeBytes(dir + "/b.etl", b.substr(0, b.size() - 1));
    EXPECT_EQ(os::mergeTraceFiles(dir + "/m.etl", {dir + "/a.etl", dir + "/b.etl"}), os::kErrorHandleEof);
    EXPECT_NE(os::traceErrorDetail().find(dir + "/b.etl: the file ends inside"), std::string::npos);
    EXPECT_EQ(readFile(dir + "/m.etl").records.size(), 3u);
}

TEST(TraceMergeTest, RefusesMissingInputsAndOverwritingAnInput) {
    const pwr::test::ScopedTempDir scratch("trace-merge-refuse");
    const std::string dir = scratch.path();
    writeEvents(dir + "/a.etl", {{1, "a1"}});
    EXPECT_EQ(os::mergeTraceFiles(dir + "/m.etl", {dir + "/a.etl", dir + "/missing.etl"}),
              os::kErrorFileNotFound);
    EXPECT_FALSE(pwr::test::readFile(dir + "/m.etl").openStatus == 0);
    EXPECT_EQ(os::mergeTraceFiles(dir + "/a.etl", {dir + "/a.etl"}), os::kErrorInvalidParameter);
    EXPECT_EQ(readFile(dir + "/a.etl").records.size(), 1u);
    EXPECT_EQ(os::mergeTraceFiles(dir + "/m.etl", {}), os::kErrorInvalidParameter);
}

}  // namespace
