/*
 * Checks a trace session over its whole life, from the log file name to the replay. Providers are
 * added, begin() fills the properties block and starts the trace, an EtwProvider writes events,
 * and end() flushes and stops. A second session object with the same file name and suffix then
 * replays the file through a callback into g_replayed, which the recording fixture empties before
 * each test. Further cases cover failed starts, flushes and reads with their messages, the lookup
 * of providers by name, and the size checks on struct payloads.
 */
#include "runtime/etw_session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "os/error.h"
#include "os/trace_file.h"
#include "os/trace_provider.h"
#include "os/trace_test_support.h"
#include "runtime/etw_provider.h"
#include "runtime/system_info.h"
#include "support/test_support.h"

namespace {

namespace os = pwr::os;

// This guid resolves to a provider name in the start message, while kUnknown leads to the message
// for providers without one.
const os::Guid kPowerData = {0xe4383c64, 0x17ab, 0x455d, {0x81, 0x26, 0x63, 0xa0, 0xd2, 0x8e, 0x9f, 0xa3}};
const os::Guid kUnknown = {0x0badf00d, 0x0001, 0x0002, {1, 2, 3, 4, 5, 6, 7, 8}};

// --- file names ------------------------------------------------------------------------

struct NameCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores and
    // must be unique in the list.
    const char* name;
    const char* etlFileName;
    const char* suffix;
    const char* expected;  // null: the name is refused
};

class EtwSessionNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(EtwSessionNameTest, SuffixGoesBeforeTheFileNamesExtension) {
    const NameCase& c = GetParam();
    if (c.expected == nullptr) {
        try {
            // The name is checked in the constructor, so a refused name never yields a session
            // object.
            EtwSession session(c.etlFileName, c.suffix, "n", "d");
            FAIL() << "accepted " << c.etlFileName;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Issue with result file name");
        }
        return;
    }
    EtwSession session(c.etlFileName, c.suffix, "n", "d");
    EXPECT_EQ(session.getLogFileName(), c.expected);
    std::string out;
    // The static function applies the same rule without a session.
    EXPECT_TRUE(EtwSession::sessionFileName(c.etlFileName, c.suffix, out));
    EXPECT_EQ(out, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EtwSessionNameTest,
    ::testing::Values(NameCase{"plain", "run.etl", "_hwSession", "run_hwSession.etl"},
                      NameCase{"dotted_directory", "a.b/run.etl", "_x", "a.b/run_x.etl"},
                      NameCase{"etl_directory", "/r/x.etl.d/run.etl", "_x", "/r/x.etl.d/run_x.etl"},
                      NameCase{"two_extensions", "/r/run.etl.etl", "_x", "/r/run.etl_x.etl"},
                      NameCase{"etlx", "run.etlx", "_x", "run_x.etlx"},
                      NameCase{"upper_case", "run.ETL", "_x", nullptr},
                      NameCase{"no_extension", "run", "_x", nullptr},
                      NameCase{"other_last_extension", "run.etl.bak", "_x", nullptr},
                      NameCase{"only_directory_has_etl", "/r/x.etl/run", "_x", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EtwSessionTest, ProviderAddedTwiceIsListedOnceWithBothMasks) {
    EtwSession session("run.etl", "_s", "n", "d");
    EXPECT_FALSE(session.hasAnyProvider());
    session.addProvider(kPowerData, 0x1);
    session.addProvider(kUnknown, 0x2);
    session.addProvider(kPowerData, 0x4);
    ASSERT_EQ(session.getProviders().size(), 2u);
    EXPECT_EQ(session.getProviders()[0], kPowerData);
    // The second add of the same provider joins its mask to the first: 0x1 and 0x4 give 0x5. The
    // provider keeps its first position.
    EXPECT_EQ(session.getKeywordMasks()[0], 0x5u);
    EXPECT_TRUE(session.hasAnyProvider());
}

TEST(EtwSessionTest, PropertiesBlockCarriesTheDefaultsAndTheFileName) {
    EtwSession session("/r/run.etl", "_hwSession", "HwSession", "HW data Session");
    session.addProvider(kPowerData, 0);
    // Fills the block without starting a trace, so the test needs neither a running session nor
    // the directory /r.
    ASSERT_TRUE(session.setEventTraceProperties());
    const os::TraceProperties& p = *session.getProperties();
    // The fixed part takes 120 bytes, HwSession with its zero 10, and /r/run_hwSession.etl with
    // its zero 21. The two offsets checked below, 120 and 130, follow from this.
    EXPECT_EQ(p.wnode.bufferSize, 120u + 10 + 21);
    EXPECT_EQ(p.wnode.flags, 0x20000u);
    EXPECT_EQ(p.wnode.clientContext, 1u);
    EXPECT_EQ(p.wnode.guid, kPowerData);
    EXPECT_EQ(p.logFileMode, 1u);
    EXPECT_EQ(p.bufferSize, 1024u);
    EXPECT_EQ(p.maximumBuffers, 400u);
    EXPECT_EQ(p.minimumBuffers, 2u);
    EXPECT_EQ(p.loggerNameOffset, 120u);
    EXPECT_EQ(p.logFileNameOffset, 130u);
    // The names lie behind the structure in the same block, so they are reached by offset and not
    // through a pointer.
    EXPECT_STREQ(reinterpret_cast<const char*>(&p) + 130, "/r/run_hwSession.etl");
}

// --- recording and replay --------------------------------------------------------------

struct Replayed {
    // Entry i of both vectors belongs to the same event. The userData pointer in a stored record
    // is stale once the callback returns; the bytes live on in data.
    std::vector<os::EventRecord> records;
    std::vector<std::string> data;
};
// The record callback is a plain function without access to the session, so its results are
// collected in a global.
Replayed g_replayed;

void collect(os::EventRecord* record) {
    g_replayed.records.push_back(*record);
    g_replayed.data.emplace_back(static_cast<const char*>(record->userData), record->userDataLength);
}

// A session that replays into g_replayed, as the collection's sessions replay into theirs.
class CollectingSession : public EtwSession {
  public:
    using EtwSession::EtwSession;
    // Takes the base class's settings, including which file to open, and replaces only the record
    // callback.
    os::TraceLogFile setLogfileCallback() override {
        os::TraceLogFile log = EtwSession::setLogfileCallback();
        log.eventRecordCallback = collect;
        return log;
    }
};

// Only the id varies between the test events, so it is what tells them apart in a replay.
os::EventDescriptor descriptor(uint16_t id) {
    os::EventDescriptor d;
    d.id = id;
    d.version = 2;
    d.keyword = 0x8000000000000000;
    return d;
}

class EtwSessionRecordingTest : public ::testing::Test {
  protected:
    // g_replayed outlives each test, and records left from an earlier one would spoil the counts.
    void SetUp() override { g_replayed = {}; }
    const pwr::test::ScopedTempDir m_scratch{"etw-session"};
    const std::string m_dir = m_scratch.path();
};

TEST_F(EtwSessionRecordingTest, WritesOfEveryKindReplayByteForByte) {
    // The start messages checked below are logged at info level.
    pwr::test::ScopedEnvironment env(PW_LOG_LEVEL_INFO);
    const std::string etl = m_dir + "/run.etl";
    EtwSession recorder(etl, "_infoSession", "etw-test-info", "Info (metadata) Session");
    recorder.addProvider(kPowerData, 0);
    recorder.addProvider(kUnknown, 0);
    ASSERT_TRUE(recorder.begin());
    EXPECT_NE(env.debug().text().find("INFO: Starting trace for provider VexelPowerDataProvider "
                                      "(e4383c64-17ab-455d-8126-63a0d28e9fa3).\n"),
              std::string::npos)
        << env.debug().text();
    EXPECT_NE(
        env.debug().text().find("INFO: Starting trace for unknown provider (0badf00d-0001-0002-0102-"
                                "030405060708). Use \"xperf -providers I\" to look up the provider name from "
                                "the guid.\n"),
        std::string::npos);
    // A running session without losses reports 0; one that is not running reports 0xFFFFFFFF
    // instead.
    EXPECT_EQ(recorder.queryLostEvents(), 0u);

    EtwProvider provider(kPowerData);
    const char bytes[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // The value has its highest bit set, so a loss in the upper 32 bits would show in the replay.
    ASSERT_TRUE(provider.WriteIntEvent(descriptor(3000), 0x8000000000000005));
    ASSERT_TRUE(provider.WriteStructEvent(descriptor(3001), bytes, 12));
    ASSERT_TRUE(provider.WriteOrderedStructEvent(descriptor(3002), bytes, 5, 7));
    ASSERT_TRUE(provider.WriteIntStringPairEvent(descriptor(3003), 9, "r\xC3\xA9sum\xC3\xA9"));
    os::EventDescriptor listType = descriptor(3004);
    // The event keeps the pointer to its descriptor, so listType must stay alive until the event
    // is written.
    EtwEvent event(&listType);
    event.addUInt64(1);
    event.addUInt32(2);
    event.addSecondUInt64(3);
    event.addString(u"ab");
    ASSERT_TRUE(provider.WriteEvent(event));
    // A negative size is refused and nothing is written, which is why five records come back and
    // not six.
    EXPECT_FALSE(provider.WriteStructEvent(descriptor(3005), bytes, -1));
    ASSERT_TRUE(recorder.end());
    EXPECT_EQ(recorder.getProperties(), nullptr);

    // The file is found again through the same name and suffix. The other two arguments do not
    // affect the path.
    CollectingSession replay(etl, "_infoSession", "etw-test-info", "Info (metadata) Session");
    ASSERT_TRUE(replay.postProcessLog());
    EXPECT_NE(env.debug().text().find(" Processing ETW data for Info (metadata) Session.\n"),
              std::string::npos);
    // Has to stop the test on a mismatch, since the code below indexes five entries.
    ASSERT_EQ(g_replayed.records.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {  // the replayed user data were valid during the callback only
        g_replayed.records[i].userData = g_replayed.data[i].data();
    }
    const uint64_t marker = 0x8000000000000005;
    EXPECT_EQ(g_replayed.data[0], std::string(reinterpret_cast<const char*>(&marker), 8));
    // The struct event: its size word, then its bytes.
    EXPECT_EQ(g_replayed.data[1].size(), 16u);
    uint32_t size = 0;
    // Returns a pointer to the bytes behind the size word: 16 bytes of user data hold 4 for the
    // size and 12 of struct.
    const uint8_t* payload = EtwProvider::ReadStructEvent(&g_replayed.records[1], &size);
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(size, 12u);
    EXPECT_EQ(std::memcmp(payload, bytes, 12), 0);
    int32_t order = 0;
    // An order word comes before the size word here. The event was written with 5 bytes and order
    // 7.
    payload = EtwProvider::ReadOrderedStructEvent(&g_replayed.records[2], &size, &order);
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(order, 7);
    EXPECT_EQ(size, 5u);
    // The text pair: the value, then UTF-16 with its zero, faithful beyond ASCII.
    const std::u16string wide = pwr::stringToU16string("r\xC3\xA9sum\xC3\xA9");
    // The value 9 takes 4 bytes. The text has six UTF-16 units, so 12 bytes, and the closing zero
    // takes 2, which makes 18. In UTF-8 the same text would be 8 bytes long.
    ASSERT_EQ(g_replayed.data[3].size(), 4 + wide.size() * 2 + 2);
    std::u16string back(wide.size(), u'\0');
    std::memcpy(back.data(), g_replayed.data[3].data() + 4, wide.size() * 2);
    EXPECT_EQ(pwr::u16StringToString(back), "r\xC3\xA9sum\xC3\xA9");
    // The four values lie end to end without padding: 8, 4 and 8 bytes for the numbers and 6 for
    // "ab" with its zero, 26 in all.
    EXPECT_EQ(g_replayed.data[4].size(), 8u + 4 + 8 + 6);
    for (std::size_t i = 0; i < 5; ++i) {
        // The ids run from 3000 to 3004, so the replay keeps the order of the writes.
        EXPECT_EQ(g_replayed.records[i].eventHeader.eventDescriptor.id, 3000 + i);
        EXPECT_EQ(g_replayed.records[i].eventHeader.providerId, kPowerData);
    }
}

// A session with small buffers.
class SmallSession : public EtwSession {
  public:
    using EtwSession::EtwSession;
    // Differs from the defaults of 1024, 400 and 2, so that the replacement test can tell whose
    // settings are in force.
    bool setEventTraceProperties() override { return EtwSession::setEventTraceProperties(64, 8, 4); }
};

// begin() finds the name taken, stops the session that holds it and starts again. The old object
// is not told; it learns of this only when its own calls fail.
TEST_F(EtwSessionRecordingTest, SessionHoldingTheNameIsStoppedAndReplaced) {
    pwr::test::ScopedEnvironment env;
    SmallSession old(m_dir + "/old.etl", "_s", "etw-test-replace", "Old");
    old.addProvider(kPowerData, 0);
    ASSERT_TRUE(old.begin());
    EtwSession session(m_dir + "/new.etl", "_s", "etw-test-replace", "New");
    session.addProvider(kPowerData, 0);
    ASSERT_TRUE(session.begin());
    // The new session runs with its own settings and file, not the old one's.
    os::TraceProperties query = *session.getProperties();
    // The copy has only the fixed part and none of the names behind it. With the original, larger
    // size the query could write past its end.
    query.wnode.bufferSize = sizeof(query);
    // Handle 0 means that the session is looked up by name, so this reaches whichever session
    // holds the name now.
    ASSERT_EQ(os::controlTrace(0, "etw-test-replace", &query, os::kTraceControlQuery), 0u);
    EXPECT_EQ(query.numberOfBuffers, 2u);  // the two 1 MB buffers it asked for at least
    EXPECT_EQ(session.getProperties()->bufferSize, 1024u);
    EXPECT_EQ(session.getProperties()->maximumBuffers, 400u);
    EXPECT_TRUE(std::filesystem::exists(m_dir + "/new_s.etl"));
    // Asks through the old handle, which must no longer lead to a session even though the name is
    // in use.
    EXPECT_EQ(os::controlTrace(old.getTraceHandle(), nullptr, nullptr, os::kTraceControlQuery),
              os::kErrorWmiInstanceNotFound);
    EXPECT_FALSE(old.end());  // already stopped by the new session
    EXPECT_TRUE(session.end());
    // The first attempt fails on the taken name, but since the retry works, no failure is logged.
    EXPECT_TRUE(env.debug().text().find("Cannot start") == std::string::npos);
}

TEST_F(EtwSessionRecordingTest, SecondFailedStartGivesTheMessageAndLeavesNothingRunning) {
    pwr::test::ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
    EtwSession old(m_dir + "/old.etl", "_s", "etw-test-second", "Old");
    old.addProvider(kPowerData, 0);
    ASSERT_TRUE(old.begin());
    // The retry after stopping the old session fails on the missing directory.
    EtwSession session(m_dir + "/missing/run.etl", "_s", "etw-test-second", "New");
    session.addProvider(kPowerData, 0);
    // Two attempts fail here for different reasons: first the name is taken, then, with the old
    // session stopped, the directory is missing. Only the second reason is logged.
    EXPECT_FALSE(session.begin());
    EXPECT_EQ(env.debug().text(), "WARNING: Cannot start the trace " + m_dir +
                                      "/missing/run_s.etl. The system cannot find the path specified.\n");
    EXPECT_EQ(session.getProperties(), nullptr);
    // The name is free again, so the failed start has still cost the old session its life and put
    // nothing in its place.
    EXPECT_EQ(os::controlTrace(0, "etw-test-second", nullptr, os::kTraceControlQuery),
              os::kErrorWmiInstanceNotFound);
    EXPECT_FALSE(session.end());
}

// A session asking for more memory than the machine has.
class GreedySession : public EtwSession {
  public:
    using EtwSession::EtwSession;
    bool setEventTraceProperties() override {
        // A buffer size of 16384 KB is 16 MB, and 4000000 such buffers come to 64 million MB.
        return EtwSession::setEventTraceProperties(16384, 4000001, 4000000);
    }
};

TEST_F(EtwSessionRecordingTest, StartFailuresCarryTheirHints) {
    pwr::test::ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
    // Writes to /dev/full fail with a full disk on Linux. The link bears the name the session will
    // form from full.etl and _s, so its log lands there.
    std::filesystem::create_symlink("/dev/full", m_dir + "/full_s.etl");
    EtwSession full(m_dir + "/full.etl", "_s", "etw-test-full", "Full");
    full.addProvider(kPowerData, 0);
    EXPECT_FALSE(full.begin());
    GreedySession greedy(m_dir + "/greedy.etl", "_s", "etw-test-greedy", "Greedy");
    greedy.addProvider(kPowerData, 0);
    EXPECT_FALSE(greedy.begin());
    // Each system error has its own hint appended: disk space for the first, the buffer options
    // for the second.
    EXPECT_EQ(
        env.debug().text(),
        "WARNING: Cannot start the trace " + m_dir +
            "/full_s.etl. There is not enough space on the disk. ETW requires at least 200MB disk space to "
            "start a trace.\n"
            "WARNING: Cannot start the trace " +
            m_dir +
            "/greedy_s.etl. Not enough memory resources are available to process this command. Try to use "
            "smaller buffer size using --etw-user[kernel]-buffers [size] [min] [max] option.\n");
}

// A session whose flush fails.
class UnflushableSession : public EtwSession {
  public:
    using EtwSession::EtwSession;
    // end() calls flush() through the virtual function, so this override makes that one step fail
    // while the rest runs as usual.
    bool flush() override { return false; }
};

TEST_F(EtwSessionRecordingTest, EndStopsTheSessionEvenWhenTheFlushFails) {
    pwr::test::ScopedEnvironment env;
    const std::string etl = m_dir + "/run.etl";
    UnflushableSession session(etl, "_s", "etw-test-unflushable", "Unflushable");
    session.addProvider(kPowerData, 0);
    ASSERT_TRUE(session.begin());
    EtwProvider provider(kPowerData);
    ASSERT_TRUE(provider.WriteIntEvent(descriptor(1), 1));
    EXPECT_FALSE(session.end());  // the failure is reported...
    // ...but the providers are disabled and the session is stopped.
    EXPECT_EQ(os::controlTrace(0, "etw-test-unflushable", nullptr, os::kTraceControlQuery),
              os::kErrorWmiInstanceNotFound);
    EXPECT_EQ(session.getProperties(), nullptr);
    // All bits set means that no running session could be asked; 0 would claim that no event was
    // lost.
    EXPECT_EQ(session.queryLostEvents(), 0xFFFFFFFFu);
    CollectingSession replay(etl, "_s", "etw-test-unflushable", "Unflushable");
    ASSERT_TRUE(replay.postProcessLog());
    // The event reached the file although flush() failed, because stopping the session still
    // writes out what is buffered.
    EXPECT_EQ(g_replayed.records.size(), 1u);
}

TEST_F(EtwSessionRecordingTest, EndWithoutBeginReturnsFalse) {
    EtwSession session(m_dir + "/run.etl", "_s", "etw-test-never", "Never");
    EXPECT_FALSE(session.end());
    EXPECT_EQ(session.queryLostEvents(), 0xFFFFFFFFu);
}

TEST_F(EtwSessionRecordingTest, FlushFailureIsReportedByName) {
    pwr::test::ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
    EtwSession session(m_dir + "/run.etl", "_s", "etw-test-not-running", "Idle Session");
    EXPECT_FALSE(session.flush());
    // The message names the session by its description, the last constructor argument, and not by
    // the name it is registered under.
    EXPECT_EQ(env.debug().text(), "WARNING: Unable verify that Idle Session is buffering events properly.\n");
}

// --- replay failures -------------------------------------------------------------------

// Writes run_s.etl with two events and the header fields given.
std::string writeLog(const std::string& dir, uint64_t lost, uint32_t pointerSize) {
    os::TraceFileInfo info;
    info.perfFrequency = 10'000'000;
    os::TraceFileWriter writer;
    const std::string path = dir + "/run_s.etl";
    EXPECT_EQ(writer.create(path, info), 0u);
    // Timestamps 1 and 2 and equal payloads of 4 bytes, so both records take the same space in the
    // file.
    for (uint64_t t = 1; t <= 2; ++t) {
        os::EventRecord r;
        r.eventHeader.size = os::kEventRecordSize;
        r.eventHeader.timeStamp = t;
        r.userDataLength = 4;
        EXPECT_EQ(writer.appendRecord(r, "abcd"), 0u);
    }
    // The lost-event count is handed over only when the file is finished.
    EXPECT_EQ(writer.finish(lost), 0u);
    if (pointerSize != 8) {
        // Patches the pointer size at byte 16 of the finished file. Opening for both reading and
        // writing keeps the contents, which an output stream alone would truncate.
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(16);
        f.write(reinterpret_cast<const char*>(&pointerSize), 4);
    }
    return path;
}

TEST_F(EtwSessionRecordingTest, LostEventsInTheFileAreReported) {
    pwr::test::ScopedEnvironment env;
    const std::string path = writeLog(m_dir, 17, 8);
    CollectingSession replay(m_dir + "/run.etl", "_s", "n", "HW data Session");
    // Lost events do not stop the replay: it succeeds, delivers both records and adds a warning to
    // the error stream.
    EXPECT_TRUE(replay.postProcessLog());
    EXPECT_EQ(g_replayed.records.size(), 2u);
    EXPECT_EQ(env.errors().text(), "WARNING: Lost events detected (17) in " + path + ".\n");
}

TEST_F(EtwSessionRecordingTest, LogOfA32BitWriterIsNotReplayed) {
    pwr::test::ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
    writeLog(m_dir, 0, 4);
    CollectingSession replay(m_dir + "/run.etl", "_s", "n", "HW data Session");
    // The pointer size is checked before any record is delivered, so the collection below stays
    // empty.
    EXPECT_FALSE(replay.postProcessLog());
    EXPECT_TRUE(g_replayed.records.empty());
    EXPECT_NE(
        env.debug().text().find("WARNING: Using -i option on a 64-bit version for logs collected using a "
                                "32-bit version might result in unpredictable behavior.\n"),
        std::string::npos);
}

TEST_F(EtwSessionRecordingTest, UnreadableLogsAreRefusedWithTheReason) {
    pwr::test::ScopedEnvironment env;
    CollectingSession missing(m_dir + "/run.etl", "_s", "n", "OS data Session");
    EXPECT_FALSE(missing.postProcessLog());
    // The temporary stream closes at the end of this statement, so the file is complete on disk
    // before the replay opens it.
    std::ofstream(m_dir + "/run_s.etl") << std::string(100, 'x');
    CollectingSession notAnEventFile(m_dir + "/run.etl", "_s", "n", "OS data Session");
    EXPECT_FALSE(notAnEventFile.postProcessLog());
    // Both messages have the same form: the session's description, the path, the system's error
    // text and then the reader's own reason in parentheses.
    EXPECT_EQ(
        env.errors().text(),
        "FATAL: Cannot open the ETW data file for OS data Session: " + m_dir +
            "/run_s.etl. The system cannot find the file specified. (cannot open " + m_dir +
            "/run_s.etl: No such file or directory)\n"
            "FATAL: Cannot open the ETW data file for OS data Session: " +
            m_dir +
            "/run_s.etl. The data is invalid. (not an event file: it does not begin with \"PVEVENTS\")\n");
}

// A log cut inside a record: its whole records are replayed, and the replay says what was
// lost for the reader to report.
TEST_F(EtwSessionRecordingTest, TruncatedLogReplaysItsWholeRecordsAndSaysWhatWasLost) {
    pwr::test::ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
    const std::string path = writeLog(m_dir, 0, 8);
    // One missing byte spoils the second record: it starts at offset 180 and 115 of its 116 bytes
    // are left.
    std::filesystem::resize_file(path, std::filesystem::file_size(path) - 1);
    CollectingSession replay(m_dir + "/run.etl", "_s", "n", "HW data Session");
    EXPECT_TRUE(replay.postProcessLog());
    EXPECT_EQ(g_replayed.records.size(), 1u);
    EXPECT_EQ(replay.replayLoss(),
              path + ": the file ends inside the event record at offset 180 (115 bytes cut) after 1 whole events");
    // The replay itself gives no warning. Its caller has to ask replayLoss(), or the cut goes
    // unnoticed, since the return value is true.
    EXPECT_EQ(env.debug().text().find("WARNING"), std::string::npos) << env.debug().text();
}

// --- provider names --------------------------------------------------------------------

struct LookupCase {
    const char* label;
    std::u16string name;
    bool found;
    // Compared only when the name is found; the other cases leave it empty.
    const char* guid;
};

class EtwProviderLookupTest : public ::testing::TestWithParam<LookupCase> {};

TEST_P(EtwProviderLookupTest, MatchesExactNamesOnly) {
    const LookupCase& c = GetParam();
    os::Guid guid;
    // The result tells whether guid may be used; after a miss the test does not look at it.
    EXPECT_EQ(EtwSession::getGuidForProvider(c.name, guid), c.found);
    if (c.found) {
        EXPECT_EQ(guid.toString(), c.guid);
    }
}

// The misses differ from a known name by as little as possible: letter case, one character fewer
// and one more. A kernel event class such as PerfInfo is found by its name too.
INSTANTIATE_TEST_SUITE_P(
    Cases, EtwProviderLookupTest,
    ::testing::Values(LookupCase{"kernel_power", u"Microsoft-Windows-Kernel-Power", true,
                                 "331c3b3a-2005-44c2-ac5e-77220c37d6b4"},
                      LookupCase{"metadata", u"VexelPowerCollectionMetadataProvider", true,
                                 "50288369-5da7-4789-950f-32842b910422"},
                      LookupCase{"kernel_class", u"PerfInfo", true, "ce1dbfb4-137e-4da6-87b0-3f59aa102cbc"},
                      LookupCase{"other_case", u"microsoft-windows-kernel-power", false, ""},
                      LookupCase{"prefix", u"Microsoft-Windows-Kernel-Powe", false, ""},
                      LookupCase{"longer", u"Microsoft-Windows-Kernel-PowerX", false, ""},
                      LookupCase{"empty", u"", false, ""}),
    [](const auto& info) { return std::string(info.param.label); });

// --- struct payloads -------------------------------------------------------------------

struct PayloadCase {
    const char* name;
    std::vector<uint32_t> words;  // the user data
    uint32_t length;              // user-data length (bytes), may cut the last word
    bool ordered;
    bool valid;
    // Expected size when valid is true; ignored otherwise.
    uint32_t size;
};

class EtwStructPayloadTest : public ::testing::TestWithParam<PayloadCase> {};

TEST_P(EtwStructPayloadTest, SizeWordMustFitTheUserData) {
    const PayloadCase& c = GetParam();
    os::EventRecord record;
    std::vector<uint32_t> words = c.words;
    // An event without user data has a null pointer, which the readers must accept.
    record.userData = words.empty() ? nullptr : words.data();
    record.userDataLength = static_cast<uint16_t>(c.length);
    // No case expects 999, so a reader that returns bytes without setting the size is caught, even
    // for the empty struct of size 0.
    uint32_t size = 999;
    const uint8_t* bytes = c.ordered ? EtwProvider::ReadOrderedStructEvent(&record, &size)
                                     : EtwProvider::ReadStructEvent(&record, &size);
    EXPECT_EQ(bytes != nullptr, c.valid);
    if (c.valid) {
        EXPECT_EQ(size, c.size);
        // The result points into the record's own data and is not a copy. It starts behind the
        // size word, or 8 bytes in when an order word comes first.
        EXPECT_EQ(bytes, reinterpret_cast<const uint8_t*>(words.data()) + (c.ordered ? 8 : 4));
    }
}

// The size may be at most what follows the leading words: 16 bytes less 4 leave 12, so 12 fits and
// 13 does not. For ordered events, 12 less 8 leave 4. The huge size guards against wrap-around:
// 0xFFFFFFFF plus 4 is 3 in 32 bits and would seem to fit into 8 bytes.
INSTANTIATE_TEST_SUITE_P(Cases, EtwStructPayloadTest,
                         ::testing::Values(PayloadCase{"fits", {12, 0, 0, 0}, 16, false, true, 12},
                                           PayloadCase{"size_past_end", {13, 0, 0, 0}, 16, false, false, 0},
                                           PayloadCase{"huge_size", {0xFFFFFFFF, 0}, 8, false, false, 0},
                                           PayloadCase{"empty_struct", {0}, 4, false, true, 0},
                                           PayloadCase{"no_size_word", {0}, 3, false, false, 0},
                                           PayloadCase{"no_user_data", {}, 0, false, false, 0},
                                           PayloadCase{"ordered_fits", {7, 4, 0}, 12, true, true, 4},
                                           PayloadCase{"ordered_past_end", {7, 5, 0}, 12, true, false, 0},
                                           PayloadCase{"ordered_too_short", {7, 0}, 7, true, false, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EtwEventTest, PackPointsAtEveryValueInListOrder) {
    const os::EventDescriptor type = descriptor(5);
    EtwEvent event(&type);
    // The values are added in a different order from the one they are packed in, so the checks
    // below show that the calls' order does not decide the layout across kinds.
    event.addString(u"xyz");
    event.addSecondUInt64(3);
    event.addUInt32(2);
    event.addUInt64(1);
    event.addUInt64(11);
    // The string takes 8 bytes, three UTF-16 units and the zero, which gives 36 in total.
    EXPECT_EQ(event.PackEvent(), 8u + 8 + 4 + 8 + 8);
    ASSERT_EQ(event.Count(), 5u);
    EXPECT_EQ(event.Size(), 36u);
    EXPECT_EQ(event.Type(), &type);
    const uint32_t sizes[5] = {8, 8, 4, 8, 8};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(event.Descriptor()[i].size, sizes[i]);
        EXPECT_EQ(event.Descriptor()[i].reserved, 0u);
    }
    // The 64-bit values come first and keep their own order, so 11, added last of all, is second.
    // The 32-bit value follows at index 2, and the string, added first, comes last.
    EXPECT_EQ(*reinterpret_cast<const uint64_t*>(event.Descriptor()[1].ptr), 11u);
    EXPECT_EQ(*reinterpret_cast<const uint32_t*>(event.Descriptor()[2].ptr), 2u);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(event.Descriptor()[4].ptr)), u"xyz");
}

}  // namespace
