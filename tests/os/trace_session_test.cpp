/*
 * Runs trace sessions end to end: a session is started on a file in a scratch directory, a
 * provider is enabled for it and registered, events are written, and after the stop the file is
 * replayed and compared with what was written. Events collect in buffers first, so a test sees
 * them in the file only after a stop, a flush, the timed handover or a buffer filling up. Sessions
 * share one set of names, which is why the tests give theirs different ones. Other tests cover
 * refused starts, loss counts when the pool or file is full, the system flag words, and the lookup
 * and enumeration of provider names.
 */
#include "os/trace_session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include "os/clock.h"
#include "os/error.h"
#include "os/trace_order.h"
#include "os/trace_provider.h"
#include "support/test_support.h"
#include "trace_test_support.h"

namespace {

using pwr::test::kProviderA;
using pwr::test::kProviderB;
using pwr::test::PropertiesBlock;
using pwr::test::readBytes;
using pwr::test::readFile;
using pwr::test::TestProvider;
using pwr::test::TestSession;
namespace os = pwr::os;

TEST(TraceSessionTest, RecordedEventsReplayIdentically) {
    const pwr::test::ScopedTempDir scratch("trace-replay");
    const std::string file = scratch.path() + "/a.etl";
    // The 1024 KB buffers matter here: an event must fit into a single buffer, and one payload
    // below is 65535 bytes long.
    TestSession session("replay-session", file, /*bufferKb=*/1024, 4);
    ASSERT_EQ(session.status(), 0u);
    ASSERT_EQ(session.enable(kProviderA), 0u);
    TestProvider provider(kProviderA);
    // Pieces of user data are stored back to back, bytes of every value included.
    std::string binary(300, '\0');
    for (std::size_t i = 0; i < binary.size(); ++i) {
        // 7 and 256 share no factor, so i * 7 taken modulo 256 runs through all 256 byte values in
        // the first 256 steps; the remaining 44 bytes repeat the start of that sequence.
        binary[i] = static_cast<char>(i * 7);
    }
    // Covers the edges of the length range: an empty payload, zero bytes inside the data, and
    // 65535 bytes, the longest that is accepted (65536 is refused with an overflow error in
    // EventsTooLargeAreRefused). "last" shows that the events after the longest one are still
    // found at the right place.
    const std::vector<std::string> payloads = {"first", "", binary, std::string(65535, 'z'), "last"};
    // The counter is read before the first write and after the last, so every recorded time stamp
    // must fall between the two readings. This works because the session stamps its events with
    // this same counter.
    const uint64_t before = os::queryPerformanceCounter();
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        // The id and the opcode both derive from the index, so a record that was swapped, dropped
        // or doubled shows up in more than its data: payload 2, for instance, comes back with id
        // 102 and opcode 2.
        ASSERT_EQ(provider.write(static_cast<uint16_t>(100 + i), payloads[i], 4, 0, static_cast<uint8_t>(i)),
                  0u);
    }
    const uint64_t after = os::queryPerformanceCounter();
    ASSERT_EQ(session.stop(), 0u);

    const auto back = readFile(file);
    ASSERT_EQ(back.status, 0u) << back.detail;
    EXPECT_EQ(back.info.pointerSize, 8u);
    EXPECT_EQ(back.info.perfFrequency, os::queryPerformanceFrequency());
    EXPECT_EQ(back.info.eventsLost, 0u);
    // Has to be fatal: the loop below indexes the records by payload number.
    ASSERT_EQ(back.records.size(), payloads.size());
    uint64_t previous = 0;
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        const auto& r = back.records[i];
        EXPECT_EQ(r.data, payloads[i]) << i;
        EXPECT_EQ(r.image.userDataLength, payloads[i].size());
        EXPECT_EQ(r.image.eventHeader.providerId, kProviderA);
        EXPECT_EQ(r.image.eventHeader.eventDescriptor.id, 100 + i);
        EXPECT_EQ(r.image.eventHeader.eventDescriptor.opcode, i);
        EXPECT_EQ(r.image.eventHeader.processId, static_cast<uint32_t>(::getpid()));
        EXPECT_LT(r.image.bufferContext.processorIndex, std::thread::hardware_concurrency());
        // For the first record the lower bound is the reading taken before the writes; from then
        // on it is the preceding stamp, so times may repeat but not go back.
        EXPECT_GE(r.image.eventHeader.timeStamp, std::max(before, previous));
        EXPECT_LE(r.image.eventHeader.timeStamp, after);
        previous = r.image.eventHeader.timeStamp;
    }
}

// Each write call is made once and must reach both files. Comparing time stamp and processor index
// as well as data shows that both sessions receive the same event, not two events stamped
// separately.
TEST(TraceSessionTest, TwoSessionsOfOneProviderEachGetEveryEventAlike) {
    const pwr::test::ScopedTempDir scratch("trace-two");
    const std::string dir = scratch.path();
    TestSession first("two-first", dir + "/1.etl");
    TestSession second("two-second", dir + "/2.etl");
    ASSERT_EQ(first.enable(kProviderA), 0u);
    ASSERT_EQ(second.enable(kProviderA), 0u);
    TestProvider provider(kProviderA);
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(provider.write(7, "event " + std::to_string(i)), 0u);
    }
    // Both sessions are stopped before either file is read, because the last events may still sit
    // in buffers that are not full.
    first.stop();
    second.stop();
    const auto a = readFile(dir + "/1.etl");
    const auto b = readFile(dir + "/2.etl");
    ASSERT_EQ(a.records.size(), 1000u);
    ASSERT_EQ(b.records.size(), 1000u);
    for (std::size_t i = 0; i < 1000; ++i) {
        EXPECT_EQ(a.records[i].data, "event " + std::to_string(i));
        EXPECT_EQ(a.records[i].data, b.records[i].data);
        EXPECT_EQ(a.records[i].image.eventHeader.timeStamp, b.records[i].image.eventHeader.timeStamp);
        EXPECT_EQ(a.records[i].image.bufferContext.processorIndex,
                  b.records[i].image.bufferContext.processorIndex);
    }
}

// Writing succeeds whether or not a session listens: each write here returns 0, and only the file
// tells that a single event was kept. A caller therefore can't learn from the status that its
// event was recorded.
TEST(TraceSessionTest, ProvidersNotEnabledReachNoFile) {
    const pwr::test::ScopedTempDir scratch("trace-disabled");
    const std::string file = scratch.path() + "/a.etl";
    TestSession session("disabled-session", file);
    ASSERT_EQ(session.enable(kProviderA), 0u);
    TestProvider a(kProviderA);
    TestProvider b(kProviderB);  // never enabled
    EXPECT_EQ(a.write(1, "a-enabled"), 0u);
    EXPECT_EQ(b.write(2, "b-never"), 0u);
    // The disable acts on the provider's id, not on one registration: it silences the registered a
    // and also late, which registers with the same id afterwards.
    ASSERT_EQ(os::enableTrace(session.handle(), kProviderA, os::kEventControlDisableProvider, 0, 0, 0, 0),
              0u);
    EXPECT_EQ(a.write(3, "a-disabled"), 0u);
    TestProvider late(kProviderA);  // registered after the disable
    EXPECT_EQ(late.write(4, "late"), 0u);
    session.stop();
    EXPECT_EQ(a.write(5, "after-stop"), 0u);
    const auto back = readFile(file);
    ASSERT_EQ(back.records.size(), 1u);
    EXPECT_EQ(back.records[0].data, "a-enabled");
}

// The enable is remembered for an id nobody has registered yet and applied when the provider
// appears. The other tests depend on this too, since they enable first and register afterwards.
TEST(TraceSessionTest, ProviderRegisteredAfterTheEnableIsRecorded) {
    const pwr::test::ScopedTempDir scratch("trace-late");
    const std::string file = scratch.path() + "/a.etl";
    TestSession session("late-session", file);
    ASSERT_EQ(session.enable(kProviderA), 0u);
    TestProvider provider(kProviderA);
    EXPECT_EQ(provider.write(1, "late provider"), 0u);
    session.stop();
    ASSERT_EQ(readFile(file).records.size(), 1u);
}

// One row of settings and one event to try against them. The name becomes part of the session name
// and the suffix of the test's name, so it must be unique and consist of letters, digits and
// underscores.
struct FilterCase {
    const char* name;
    uint8_t enabledLevel;
    uint64_t any;
    uint64_t all;
    uint8_t eventLevel;
    uint64_t keyword;
    bool recorded;
};

class TraceFilterTest : public ::testing::TestWithParam<FilterCase> {};

// The status of the write is left aside, as an event that is filtered out is not an error; the
// number of records in the file decides.
TEST_P(TraceFilterTest, LevelAndKeywordsDecide) {
    const FilterCase& c = GetParam();
    const pwr::test::ScopedTempDir scratch("trace-filter");
    const std::string file = scratch.path() + "/a.etl";
    TestSession session(std::string("filter-") + c.name, file);
    ASSERT_EQ(session.enable(kProviderA, c.enabledLevel, c.any, c.all), 0u);
    TestProvider provider(kProviderA);
    provider.write(1, "x", c.eventLevel, c.keyword);
    session.stop();
    EXPECT_EQ(readFile(file).records.size(), c.recorded ? 1u : 0u);
}

// An event passes the level check if its level is 0, the enabled level is 0, or its level is not
// above the enabled one. Its keyword passes if it is 0, or if it shares a bit with a nonzero any
// mask and holds all bits of the all mask. With both masks 0x6, keyword 0x2 meets any (0x2 & 0x6
// is 0x2) but lacks bit 0x4 of all, so it is dropped, while 0x6 passes.
INSTANTIATE_TEST_SUITE_P(Cases, TraceFilterTest,
                         ::testing::Values(FilterCase{"mask0_all", 4, 0, 0, 4, 0x8000000000000000, true},
                                           FilterCase{"level_above", 4, 0, 0, 5, 0, false},
                                           FilterCase{"level0_event_passes", 1, 0, 0, 0, 0, true},
                                           FilterCase{"level0_enable_all", 0, 0, 0, 5, 0, true},
                                           FilterCase{"keyword_in_any", 4, 0x6, 0, 4, 0x2, true},
                                           FilterCase{"keyword_outside_any", 4, 0x6, 0, 4, 0x1, false},
                                           FilterCase{"keyword0_passes", 4, 0x6, 0, 4, 0, true},
                                           FilterCase{"all_missing_bit", 4, 0x6, 0x6, 4, 0x2, false},
                                           FilterCase{"all_present", 4, 0x6, 0x6, 4, 0x6, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TraceSessionTest, NamesAreUniqueAndControlFindsByName) {
    const pwr::test::ScopedTempDir scratch("trace-names");
    const std::string dir = scratch.path();
    TestSession first("name-in-use", dir + "/1.etl");
    ASSERT_EQ(first.status(), 0u);
    // The name alone causes the refusal; the log file is a different one. The first session must
    // survive the failed start, as the query by name below still finds it.
    TestSession second("name-in-use", dir + "/2.etl");
    EXPECT_EQ(second.status(), os::kErrorAlreadyExists);
    PropertiesBlock query(dir + "/q.etl");
    // Handle 0 makes the name select the session; further down, a null name makes the handle
    // select it.
    EXPECT_EQ(os::controlTrace(0, "name-in-use", query.props(), os::kTraceControlQuery), 0u);
    EXPECT_GE(query.props()->numberOfBuffers, 2u);
    EXPECT_EQ(query.props()->bufferSize, 64u);  // settings are left alone
    // Stopping frees the name, so a second stop finds nothing. The handle goes stale at the same
    // moment, and the two calls report that differently: controlTrace says that no such instance
    // was found, enableTrace that the handle is invalid.
    EXPECT_EQ(os::controlTrace(0, "name-in-use", nullptr, os::kTraceControlStop), 0u);
    EXPECT_EQ(os::controlTrace(0, "name-in-use", nullptr, os::kTraceControlStop),
              os::kErrorWmiInstanceNotFound);
    EXPECT_EQ(os::controlTrace(first.handle(), nullptr, nullptr, os::kTraceControlQuery),
              os::kErrorWmiInstanceNotFound);
    EXPECT_EQ(os::enableTrace(first.handle(), kProviderA, os::kEventControlEnableProvider, 4, 0, 0, 0),
              os::kErrorInvalidHandle);
}

TEST(TraceSessionTest, StartCopiesTheLoggerNameIntoTheBlock) {
    const pwr::test::ScopedTempDir scratch("trace-logger-name");
    const std::string dir = scratch.path();
    TestSession session("named-logger", dir + "/a.etl");
    ASSERT_EQ(session.status(), 0u);
    // Has to be a reference to the session's own block: the offset counts bytes from the block's
    // start, and a copy of the struct alone would not bring the name behind it along.
    const auto& p = session.properties();
    EXPECT_STREQ(reinterpret_cast<const char*>(&p) + p.loggerNameOffset, "named-logger");
}

// One start that must fail, with the error it must report. The name doubles as session name and
// test name suffix, and minimum is the number of buffers the pool starts with.
struct StartFailure {
    const char* name;
    std::string logFile;  // relative to the test directory unless absolute
    uint32_t bufferKb;
    uint32_t minimum;
    uint32_t clientContext;
    uint32_t expected;
};

class TraceStartFailureTest : public ::testing::TestWithParam<StartFailure> {};

TEST_P(TraceStartFailureTest, ReportsTheCause) {
    const StartFailure& c = GetParam();
    const pwr::test::ScopedTempDir scratch("trace-start-failure");
    const std::string dir = scratch.path();
    // An empty name stays empty so that the block really carries none, and an absolute path such
    // as /dev/full is used as it is; "missing/a.etl" ends up below the scratch directory, in a
    // subdirectory that doesn't exist.
    const std::string file = c.logFile.empty() || c.logFile[0] == '/' ? c.logFile : dir + "/" + c.logFile;
    PropertiesBlock block(file, c.bufferKb, c.minimum, c.minimum + 1, c.name);
    block.props()->wnode.clientContext = c.clientContext;
    os::TraceHandle handle = 0;
    EXPECT_EQ(os::startTrace(handle, c.name, block.props()), c.expected);
    // A start that fails must leave nothing behind: if the name were still taken, a later attempt
    // with it would be refused as already existing.
    EXPECT_EQ(os::controlTrace(0, c.name, nullptr, os::kTraceControlQuery), os::kErrorWmiInstanceNotFound);
}

// Every row but the first differs from a working setup in a single respect. For too_much_memory,
// 4,000,000 buffers of 16384 KB come to about 61 TiB, which has to be refused. /dev/full can be
// opened but fails each write for lack of space, so the disk_full row expects the start itself to
// write to the file and to report the failure.
INSTANTIATE_TEST_SUITE_P(
    Cases, TraceStartFailureTest,
    ::testing::Values(StartFailure{"no_file_name", "", 64, 2, 1, os::kErrorInvalidParameter},
                      StartFailure{"missing_directory", "missing/a.etl", 64, 2, 1, os::kErrorPathNotFound},
                      StartFailure{"other_clock", "a.etl", 64, 2, 2, os::kErrorNotSupported},
                      StartFailure{"too_much_memory", "a.etl", 16384, 4000000, 1, os::kErrorNotEnoughMemory},
                      StartFailure{"disk_full", "/dev/full", 64, 2, 1, os::kErrorDiskFull}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TraceSessionTest, BlockWithNamesOutsideItIsRefused) {
    PropertiesBlock block("/tmp/x.etl");
    // The total size of the block is also the offset of the first byte after it, so this is the
    // smallest offset that lies outside.
    block.props()->logFileNameOffset = block.props()->wnode.bufferSize;  // past the end
    os::TraceHandle handle = 0;
    EXPECT_EQ(os::startTrace(handle, "outside", block.props()), os::kErrorInvalidParameter);
    block.props()->wnode.bufferSize = 100;  // smaller than the record itself
    EXPECT_EQ(os::startTrace(handle, "outside", block.props()), os::kErrorInvalidParameter);
}

TEST(TraceSessionTest, EventsTooLargeAreRefused) {
    const pwr::test::ScopedTempDir scratch("trace-large");
    const std::string file = scratch.path() + "/a.etl";
    TestSession session("large-session", file, /*bufferKb=*/1, 4);
    ASSERT_EQ(session.enable(kProviderA), 0u);
    TestProvider provider(kProviderA);
    // The length of the user data no longer fits 16 bits. This is refused before any session is
    // concerned, so it does not add to the lost events: the query below counts 1, not 2.
    EXPECT_EQ(provider.write(1, std::string(65536, 'x')), os::kErrorArithmeticOverflow);
    EXPECT_EQ(provider.write(2, std::string(2000, 'x')), os::kErrorMoreData);  // above the 1 KB buffers
    // Going by the 212 bytes that the tests below count for an event with 100 bytes of data, an
    // event takes 112 bytes besides its data. 800 + 112 is 912 and fits a 1024-byte buffer; 1000 +
    // 112 is 1112 and does not.
    EXPECT_EQ(provider.write(3, std::string(800, 'x')), 0u);
    // The event no buffer could hold is lost in the session, and counted as such.
    os::TraceProperties query = session.properties();
    ASSERT_EQ(os::controlTrace(session.handle(), nullptr, &query, os::kTraceControlQuery), 0u);
    EXPECT_EQ(query.eventsLost, 1u);
    EXPECT_EQ(provider.write(4, std::string(1000, 'x')), os::kErrorMoreData);
    session.stop();
    // The stop updates the session's block, and the replayed file carries the same total, so a
    // reader of the file can tell that events are missing without access to the session.
    EXPECT_EQ(session.properties().eventsLost, 2u);
    const auto back = readFile(file);
    EXPECT_EQ(back.info.eventsLost, 2u);
    ASSERT_EQ(back.records.size(), 1u);
    EXPECT_EQ(back.records[0].image.eventHeader.eventDescriptor.id, 3u);
}

// Each of `threads` threads writes `events` events whose user data are its number and the
// event's; returns when the threads have ended (each hands its last buffer over then).
void writeNumberedEvents(const TestProvider& provider, int threads, int events) {
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        // t is captured by value because the loop changes it while earlier threads are already
        // running. The other captures are references, which stay valid since every thread is
        // joined before the function returns.
        writers.emplace_back([&, t] {
            for (int i = 0; i < events; ++i) {
                const uint32_t words[2] = {static_cast<uint32_t>(t), static_cast<uint32_t>(i)};
                // The descriptor holds the address of words as an integer and doesn't own the
                // data, so the array has to live until writeEvent returns.
                os::EventDataDescriptor piece{reinterpret_cast<uint64_t>(words), sizeof(words), 0};
                os::EventDescriptor d;
                d.id = 9;
                // A fatal failure inside the lambda ends only this thread's writing; the other
                // threads go on, and the tests then also see too few records.
                ASSERT_EQ(os::writeEvent(provider.handle(), d, 1, &piece), 0u);
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
}

// Each of several threads writes numbered events; every event arrives, and each thread's
// events keep their order.
TEST(TraceSessionTest, ConcurrentWritersLoseNothingAndKeepTheirOrder) {
    const pwr::test::ScopedTempDir scratch("trace-threads");
    const std::string file = scratch.path() + "/a.etl";
    constexpr int kThreads = 4;
    // 4 x 20000 events with 8 bytes of data take about 120 bytes each, 9.6 MB in all, which stays
    // below the 16 MB of 256 buffers of 64 KB even if nothing reached the file meanwhile. Raising
    // either constant may need a larger pool.
    constexpr int kEvents = 20000;
    // Room for everything in the pool: nothing can be lost.
    TestSession session("threads-session", file, 64, 256);
    ASSERT_EQ(session.enable(kProviderA), 0u);
    TestProvider provider(kProviderA);
    writeNumberedEvents(provider, kThreads, kEvents);
    ASSERT_EQ(session.stop(), 0u);
    EXPECT_EQ(session.properties().eventsLost, 0u);
    const auto back = readFile(file);
    ASSERT_EQ(back.status, 0u);
    ASSERT_EQ(back.records.size(), static_cast<std::size_t>(kThreads * kEvents));
    // expected holds, for each thread, the number its next event must carry. A lost, doubled or
    // reordered event breaks the sequence of its own thread without disturbing the others.
    std::vector<int> expected(kThreads, 0);
    std::vector<uint64_t> lastTime(kThreads, 0);
    for (const auto& r : back.records) {
        uint32_t words[2];
        std::memcpy(words, r.data.data(), sizeof(words));
        // Fatal because words[0] is used as an index in the next lines.
        ASSERT_LT(words[0], static_cast<uint32_t>(kThreads));
        EXPECT_EQ(words[1], static_cast<uint32_t>(expected[words[0]]++));
        // Times are compared within one thread only; how the events of different threads follow
        // each other is the subject of the next test.
        EXPECT_GE(r.image.eventHeader.timeStamp, lastTime[words[0]]);
        lastTime[words[0]] = r.image.eventHeader.timeStamp;
    }
}

// Eight threads write into small buffers, which reach the file interleaved: the replay
// delivers every event in time order, each thread's in the order written, and indexes the
// file with about one range per buffer.
TEST(TraceSessionTest, FileOfEightThreadsReplaysInTimeOrder) {
    const pwr::test::ScopedTempDir scratch("trace-eight");
    const std::string file = scratch.path() + "/a.etl";
    constexpr int kThreads = 8;
    // 160,000 events of about 120 bytes make 19.2 MB, against a pool of 1024 x 32 KB, or 32 MB.
    constexpr int kEvents = 20000;
    // Room for everything in the pool: nothing can be lost.
    TestSession session("eight-session", file, /*bufferKb=*/32, 1024);
    ASSERT_EQ(session.enable(kProviderA), 0u);
    TestProvider provider(kProviderA);
    writeNumberedEvents(provider, kThreads, kEvents);
    ASSERT_EQ(session.stop(), 0u);
    ASSERT_EQ(session.properties().eventsLost, 0u);

    // The reader is opened before it is added as input and is asked for its status after the
    // replay, so it is declared ahead of the ordering that draws on it.
    os::TraceFileReader reader;
    ASSERT_EQ(reader.open(file), 0u);
    os::OrderedTraceReader order;
    order.addInput(reader);
    // Full buffers, plus each thread's last one, handed over part-filled when it ended.
    const uint64_t buffers = std::filesystem::file_size(file) / (32 * 1024) + 1 + kThreads;
    // Shows that the index works by buffer and not by event. 19.2 MB of events fill about 585
    // buffers of 32 KB, so the limit comes to roughly 600 ranges, where one range per event would
    // be 160,000. The added kThreads + 1 leaves some room.
    EXPECT_LE(order.rangeCount(), buffers + kThreads + 1);
    std::size_t count = 0;
    uint64_t backwardSteps = 0;
    uint64_t lastTime = 0;
    std::vector<int> expected(kThreads, 0);
    os::EventRecord record;
    std::size_t input = 0;
    while (order.next(record, input)) {
        // Steps back in time are counted and checked once after the loop, so a wrong order gives
        // one failure with its extent instead of thousands of messages.
        backwardSteps += record.eventHeader.timeStamp < lastTime ? 1 : 0;
        lastTime = record.eventHeader.timeStamp;
        uint32_t words[2];
        // Checked before the copy, which reads a fixed 8 bytes from the record's data.
        ASSERT_EQ(record.userDataLength, sizeof(words));
        std::memcpy(words, record.userData, sizeof(words));
        ASSERT_LT(words[0], static_cast<uint32_t>(kThreads));
        EXPECT_EQ(words[1], static_cast<uint32_t>(expected[words[0]]++));
        ++count;
    }
    // The end of the loop only says that no further event came; the status tells a complete replay
    // from one cut short by an error.
    EXPECT_EQ(reader.status(), 0u);
    EXPECT_EQ(backwardSteps, 0u);
    EXPECT_EQ(count, static_cast<std::size_t>(kThreads * kEvents));
}

// Reads the file three times, twice while the session is still running: it can be replayed at any
// of these points, and holds just the events handed over so far. The flush must not end the
// session, as the third event still has to arrive.
TEST(TraceSessionTest, FlushPutsPartlyFilledBuffersIntoTheFile) {
    const pwr::test::ScopedTempDir scratch("trace-flush");
    const std::string file = scratch.path() + "/a.etl";
    TestSession session("flush-session", file);
    ASSERT_EQ(session.enable(kProviderA), 0u);
    TestProvider provider(kProviderA);
    provider.write(1, "one");
    provider.write(2, "two");
    // Two short events are far from filling a buffer. This read has to come soon after the writes,
    // because buffers being filled are also handed over every second without a flush.
    EXPECT_EQ(readFile(file).records.size(), 0u);  // still in this thread's buffer
    ASSERT_EQ(os::controlTrace(session.handle(), nullptr, nullptr, os::kTraceControlFlush), 0u);
    EXPECT_EQ(readFile(file).records.size(), 2u);
    provider.write(3, "three");
    session.stop();
    EXPECT_EQ(readFile(file).records.size(), 3u);
}

// Without a flush, the buffers being filled reach the file within a second: a process
// that is killed keeps what its threads wrote before its last second.
TEST(TraceSessionTest, BuffersBeingFilledReachTheFileEverySecond) {
    const pwr::test::ScopedTempDir scratch("trace-flush-timer");
    const std::string file = scratch.path() + "/a.etl";
    TestSession session("flush-timer-session", file);
    ASSERT_EQ(session.enable(kProviderA), 0u);
    TestProvider provider(kProviderA);
    provider.write(1, "one");
    provider.write(2, "two");
    std::size_t seen = 0;
    // Polls every 100 ms and stops as soon as both events are there, so it normally takes about a
    // second; the limit of 30 rounds, 3 seconds, leaves room on a busy machine.
    for (int i = 0; i < 30 && seen < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        seen = readFile(file).records.size();
    }
    EXPECT_EQ(seen, 2u);
}

// A session whose file cannot take the data: once its buffers are full, events are lost
// and counted, memory stays within the pool, and what was kept plus what was lost is
// what was written.
TEST(TraceSessionTest, SessionThatCannotKeepUpCountsLostEvents) {
    const pwr::test::ScopedTempDir scratch("trace-lost");
    const std::string dir = scratch.path();
    const std::string fifo = dir + "/blocked.etl";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A reading end must exist before the session starts, since opening a pipe for writing
    // otherwise waits for one. O_NONBLOCK keeps this open from waiting for a writer in turn.
    // Nothing is read until later, so the pipe fills up and the session can't get rid of its
    // buffers.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    constexpr uint32_t kMaximumBuffers = 4;
    TestSession session("lost-session", fifo, /*bufferKb=*/1, kMaximumBuffers);
    ASSERT_EQ(session.status(), 0u);
    ASSERT_EQ(session.enable(kProviderA), 0u);
    TestProvider provider(kProviderA);
    // That is 424,000 bytes against a pool of 4 KB, where each buffer takes four events (848
    // bytes; a fifth would need 1060).
    constexpr int kEvents = 2000;  // 2000 x 212 bytes: far more than the pipe and the pool hold
    int refused = 0;
    for (int i = 0; i < kEvents; ++i) {
        std::string text(100, 'a');
        // The event's number replaces the first four bytes of the text, so the replay can tell
        // which events were kept.
        std::memcpy(text.data(), &i, sizeof(i));
        const uint32_t status = provider.write(1, text);
        ASSERT_TRUE(status == 0 || status == os::kErrorNotEnoughMemory) << status;
        refused += status != 0 ? 1 : 0;
    }
    os::TraceProperties& p = session.properties();
    ASSERT_EQ(os::controlTrace(session.handle(), nullptr, &p, os::kTraceControlQuery), 0u);
    EXPECT_LE(p.numberOfBuffers, kMaximumBuffers);
    EXPECT_GT(p.eventsLost, 0u);
    // There is just one writer, so the refusals it saw must match the session's count exactly.
    EXPECT_EQ(p.eventsLost, static_cast<uint32_t>(refused));

    ::fcntl(reader, F_SETFL, 0);  // blocking from here on
    std::string bytes;
    // The stop has to write out the buffers still held, which can only proceed while someone
    // empties the pipe; hence a thread of its own, started before the stop.
    std::thread drain([&] {
        char chunk[65536];
        ssize_t n;
        // Ends when read returns 0, that is, once the session has closed its end and the pipe is
        // empty. In non-blocking mode a pipe that is empty for a moment would give -1 and cut the
        // data short.
        while ((n = ::read(reader, chunk, sizeof(chunk))) > 0) {
            bytes.append(chunk, static_cast<std::size_t>(n));
        }
    });
    ASSERT_EQ(session.stop(), 0u);
    // bytes belongs to the drain thread until this join; only then may it be parsed.
    drain.join();
    ::close(reader);
    const auto back = readBytes(bytes);
    ASSERT_EQ(back.status, 0u) << back.detail;
    EXPECT_EQ(back.records.size() + refused, static_cast<std::size_t>(kEvents));
    int previous = -1;
    for (const auto& r : back.records) {
        int i = 0;
        std::memcpy(&i, r.data.data(), sizeof(i));
        // Numbers may be skipped where events were lost, but must keep rising, so a doubled or
        // misplaced event fails.
        EXPECT_GT(i, previous);
        previous = i;
    }
}

TEST(TraceSessionTest, FileSizeLimitLosesTheEventsBeyondIt) {
    const pwr::test::ScopedTempDir scratch("trace-size");
    const std::string file = scratch.path() + "/a.etl";
    // 64 buffers of 64 KB make 4 MB, more than the 2.12 MB written, so the events lost here are
    // lost to the file limit and not to a full pool.
    PropertiesBlock block(file, 64, 2, 64, "size-limited");  // the pool holds all
    block.props()->maximumFileSize = 1;                      // MB
    os::TraceHandle handle = 0;
    ASSERT_EQ(os::startTrace(handle, "size-limited", block.props()), 0u);
    ASSERT_EQ(os::enableTrace(handle, kProviderA, os::kEventControlEnableProvider, 0, 0, 0, 0), 0u);
    TestProvider provider(kProviderA);
    constexpr int kEvents = 10000;  // 10000 x 212 bytes: about 2 MB
    for (int i = 0; i < kEvents; ++i) {
        provider.write(1, std::string(100, 'b'));
    }
    // The stop reports the full file as its result but still ends the session and fills in the
    // block, whose count of lost events is used below.
    EXPECT_EQ(os::controlTrace(handle, nullptr, block.props(), os::kTraceControlStop), os::kErrorDiskFull);
    const auto back = readFile(file);
    // The limit covers the file header too: 1,048,576 / 212 allows at most 4946 events, fewer by
    // what the header takes.
    EXPECT_LE(pwr::os::kTraceFileHeaderSize + back.records.size() * 212, 1u << 20);
    EXPECT_EQ(back.records.size() + back.info.eventsLost, static_cast<std::size_t>(kEvents));
    EXPECT_EQ(back.info.eventsLost, block.props()->eventsLost);
}

TEST(TraceSessionTest, KernelEventsFollowTheSystemFlagWords) {
    const pwr::test::ScopedTempDir scratch("trace-kernel");
    const std::string dir = scratch.path();
    PropertiesBlock block(dir + "/os.etl", 64, 2, 8, os::kKernelLoggerName);
    block.props()->logFileMode = os::kLogFileModeSequential | os::kLogFileModeSystemLogger;
    // These flags become word 0 of the system flag words, as the query below shows.
    block.props()->enableFlags = 0x7;
    os::TraceHandle kernel = 0;
    ASSERT_EQ(os::startTrace(kernel, os::kKernelLoggerName, block.props()), 0u);
    TestSession ordinary("not-a-kernel-logger", dir + "/other.etl");
    uint32_t flags[8] = {};
    uint32_t size = 0;
    ASSERT_EQ(os::querySystemTraceFlags(kernel, flags, sizeof(flags), &size), 0u);
    // The size comes back in bytes: eight words of 4.
    EXPECT_EQ(size, 32u);
    EXPECT_EQ(flags[0], 0x7u);
    EXPECT_EQ(os::querySystemTraceFlags(ordinary.handle(), flags, sizeof(flags), &size),
              os::kErrorInvalidParameter);
    // All eight words are written back, so the new bit is added to those just queried; starting
    // from an empty array would clear the 0x7 in word 0.
    flags[2] |= 0x8000;
    ASSERT_EQ(os::setSystemTraceFlags(kernel, flags, sizeof(flags)), 0u);

    const os::Guid thread = {0x3d6fa8d1, 0xfe05, 0x11d0, {0x9d, 0xda, 0x00, 0xc0, 0x4f, 0xd7, 0xba, 0x7c}};
    const uint32_t data = 42;
    os::EventDataDescriptor piece{reinterpret_cast<uint64_t>(&data), 4, 0};
    os::EventDescriptor d;
    d.opcode = 36;
    // The second and third arguments pick a flag word and a mask in it; the event is recorded if
    // the session has that bit set.
    EXPECT_EQ(os::writeKernelEvent(thread, 2, 0x8000, d, 1, &piece), 0u);  // selected
    d.opcode = 1;
    // An event that isn't selected still returns 0, like a write to a provider nobody enabled.
    // Only a word index past the eight words, 8 in the next call, is an error.
    EXPECT_EQ(os::writeKernelEvent(thread, 4, 0x8000, d, 1, &piece), 0u);  // word 4 is 0
    EXPECT_EQ(os::writeKernelEvent(thread, 8, 0x1, d, 1, &piece), os::kErrorInvalidParameter);
    ASSERT_EQ(os::controlTrace(kernel, nullptr, nullptr, os::kTraceControlStop), 0u);
    ordinary.stop();
    const auto back = readFile(dir + "/os.etl");
    // Only the event with opcode 36 may be here. The ordinary session ran during the same writes
    // and must have none, as kernel events go to the system logger alone.
    ASSERT_EQ(back.records.size(), 1u);
    EXPECT_EQ(back.records[0].image.eventHeader.providerId, thread);
    EXPECT_EQ(back.records[0].image.eventHeader.eventDescriptor.opcode, 36u);
    EXPECT_EQ(readFile(dir + "/other.etl").records.size(), 0u);
}

TEST(TraceProviderNamesTest, EnumerationGrowsTheBufferAndNamesEveryPlatformProvider) {
    uint32_t size = 0;
    // The first call passes no buffer and serves to learn the size needed, which is returned
    // together with the error.
    ASSERT_EQ(os::enumerateProviders(nullptr, &size), os::kErrorInsufficientBuffer);
    std::vector<uint8_t> buffer(size);
    // A separate variable, so that size keeps the full value for the call that must succeed. One
    // byte too few has to be refused, not answered with a cut list.
    uint32_t smaller = size - 1;
    EXPECT_EQ(os::enumerateProviders(buffer.data(), &smaller), os::kErrorInsufficientBuffer);
    ASSERT_EQ(os::enumerateProviders(buffer.data(), &size), 0u);
    os::ProviderEnumerationInfo head;
    std::memcpy(&head, buffer.data(), sizeof(head));
    std::set<std::string> names;
    int known = 0;
    for (uint32_t i = 0; i < head.numberOfProviders; ++i) {
        os::TraceProviderInfo info;
        // The fixed-size entries follow the head directly, and each gives the place of its name as
        // a byte offset from the start of the buffer. memcpy is used because a byte buffer
        // promises no alignment for these types.
        std::memcpy(&info, buffer.data() + sizeof(head) + i * sizeof(info), sizeof(info));
        std::string name;
        // Names are stored as 16-bit units ending in a zero unit, hence the step of 2 bytes.
        for (uint32_t at = info.providerNameOffset;; at += 2) {
            char16_t unit;
            std::memcpy(&unit, buffer.data() + at, 2);
            if (unit == 0) {
                break;
            }
            // Keeps the low byte of each unit, which is enough for names in plain ASCII.
            name.push_back(static_cast<char>(unit));
        }
        EXPECT_STREQ(os::platformProviderName(info.providerGuid), name.c_str());
        known += os::knownProviderName(info.providerGuid) != nullptr ? 1 : 0;
        names.insert(name);
    }
    for (const char* expected : {"Microsoft-Windows-Kernel-Power", "VexelPowerDataProvider", "PerfInfo",
                                 "Thread", "Process", "Image", "Power", "Microsoft-Windows-Battery"}) {
        EXPECT_EQ(names.count(expected), 1u) << expected;
    }
    EXPECT_EQ(known, 11);  // the providers this system records; no kernel event class
    EXPECT_EQ(os::platformProviderName(kProviderA), nullptr);
}

// The providers sessions name are the eleven this system records; the kernel event classes
// have platform names but are not among them.
TEST(TraceProviderNamesTest, KnownProvidersAreTheElevenRecordedOnes) {
    // A null name means that the lookup must find nothing. known is the answer expected from
    // knownProviderName, platform that from platformProviderName.
    struct Case {
        os::Guid guid;
        const char* known;
        const char* platform;
    };
    // Three kinds of row: recorded providers, which both lookups name alike; kernel event classes
    // such as Thread, which only the platform lookup names; and the tests' own provider, which
    // neither knows.
    const Case cases[] = {
        {{0xe4383c64, 0x17ab, 0x455d, {0x81, 0x26, 0x63, 0xa0, 0xd2, 0x8e, 0x9f, 0xa3}}, "VexelPowerDataProvider",
         "VexelPowerDataProvider"},
        {{0x59819d0a, 0xadaf, 0x46b2, {0x8d, 0x7c, 0x99, 0x0b, 0xc3, 0x9c, 0x7c, 0x15}}, "Microsoft-Windows-Battery",
         "Microsoft-Windows-Battery"},
        {{0xce1dbfb4, 0x137e, 0x4da6, {0x87, 0xb0, 0x3f, 0x59, 0xaa, 0x10, 0x2c, 0xbc}}, nullptr, "PerfInfo"},
        {{0x3d6fa8d1, 0xfe05, 0x11d0, {0x9d, 0xda, 0x00, 0xc0, 0x4f, 0xd7, 0xba, 0x7c}}, nullptr, "Thread"},
        {{0x802ec45a, 0x1e99, 0x4b83, {0x99, 0x20, 0x87, 0xc9, 0x82, 0x77, 0xba, 0x9d}}, "Microsoft-Windows-DxgKrnl",
         "Microsoft-Windows-DxgKrnl"},
        {kProviderA, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        const char* known = os::knownProviderName(c.guid);
        const char* platform = os::platformProviderName(c.guid);
        // A null result is turned into "(none)" first, since a std::string can't be built from a
        // null pointer. Comparing strings also checks the text and not the addresses.
        EXPECT_EQ(known == nullptr ? std::string("(none)") : std::string(known),
                  c.known == nullptr ? std::string("(none)") : std::string(c.known));
        EXPECT_EQ(platform == nullptr ? std::string("(none)") : std::string(platform),
                  c.platform == nullptr ? std::string("(none)") : std::string(c.platform));
    }
}

}  // namespace
