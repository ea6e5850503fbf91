// The four sessions of a collection: their log files, the kernel logger's group masks,
// and what begin and end report.
#include <gtest/gtest.h>

#include <filesystem>

#include "framework/metadata.h"
#include "os/trace_provider.h"
#include "os/trace_session.h"
#include "plugins/core/tracing/event_callbacks.h"
#include "plugins/core/tracing/extra_session.h"
#include "plugins/core/tracing/hw_session.h"
#include "plugins/core/tracing/info_session.h"
#include "plugins/core/tracing/os_session.h"
#include "support/scoped_directory.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

// The log name is the result path with ".etl" replaced by the session's suffix and ".etl",
// directory included. Nothing is started here, so "dir" need not exist.
TEST(EtwSessions, EachSessionLogsNextToTheResult) {
    HwSession hw("dir/out.etl", nullptr);
    InfoSession info("dir/out.etl", nullptr, nullptr, 0);
    ExtraSession extra("dir/out.etl", nullptr);
    OsSession os("dir/out.etl", nullptr, nullptr, 0);
    EXPECT_EQ(hw.getLogFileName(), "dir/out_hwSession.etl");
    EXPECT_EQ(info.getLogFileName(), "dir/out_infoSession.etl");
    EXPECT_EQ(extra.getLogFileName(), "dir/out_extraSession.etl");
    EXPECT_EQ(os.getLogFileName(), "dir/out_osSession.etl");
    // Windows reserves this logger name for the kernel logger, so it is fixed, unlike the names of
    // the product's own sessions.
    EXPECT_EQ(os.getLoggerName(), "NT Kernel Logger");
    EXPECT_EQ(info.getLoggerName(), "Pavrit InfoSession");
    // A result path that does not end in ".etl" is refused by the constructor, before any session
    // could start.
    EXPECT_THROW(ExtraSession("out.pv2", nullptr), std::runtime_error);
}

TEST(EtwSessions, KernelKeywordsSelectTheGroupMasks) {
    struct Case {
        std::set<uint32_t> keywords;
        uint32_t word0, word2, word4;
    };
    // Every set starts from 0x7 in word 0, and keywords 0 and 3 add nothing to it. Keyword 1 adds
    // 0x870, which makes 0x877. Keyword 4 already contains all bits of 1 and 2, so {1, 2, 4} ends
    // in the same three words as {4}.
    const std::vector<Case> cases = {
        {{}, 0x7, 0, 0},
        {{0}, 0x7, 0, 0},
        {{3}, 0x7, 0, 0},
        {{1}, 0x877, 0x00468000, 0},
        {{2}, 0x7, 0x8000, 0x8000},
        {{4}, 0x06020F7F, 0x00468000, 0x03028000},
        {{1, 2, 4}, 0x06020F7F | 0x877, 0x00468000 | 0x8000, 0x03028000 | 0x8000},
    };
    for (const Case& c : cases) {
        // Words 0, 2 and 4 start at zero, so they end up with exactly the bits that were set; the
        // others start at distinct values, so that a stray write to any of them is noticed.
        uint32_t words[8] = {0, 11, 0, 33, 0, 55, 66, 77};
        OsSession::applyKernelKeywords(c.keywords, words);
        EXPECT_EQ(words[0], c.word0);
        EXPECT_EQ(words[2], c.word2);
        EXPECT_EQ(words[4], c.word4);
        // The other words keep what the logger had.
        EXPECT_EQ(words[1], 11u);
        EXPECT_EQ(words[3], 33u);
        EXPECT_EQ(words[5], 55u);
        EXPECT_EQ(words[6], 66u);
        EXPECT_EQ(words[7], 77u);
    }
}

TEST(EtwSessions, TheKernelLoggerRunsWithTheMasksAndReplacesOneLeftRunning) {
    pwr::test::ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
    // The session names below are relative, so their logs land in this directory.
    pwr::test::ScopedWorkingDirectory dir("os-session");
    OsSession first("first.etl", nullptr, nullptr, 0);
    ASSERT_TRUE(first.begin()) << env.debug().text();
    OsSession second("second.etl", nullptr, nullptr, 0);
    // The keywords must be set before begin, which is where they are turned into group masks.
    second.kernelKeywords = {1, 2, 4};
    // Both sessions use the one kernel logger name, so the second can start only by stopping the
    // first.
    ASSERT_TRUE(second.begin()) << env.debug().text();
    uint32_t words[8] = {};
    uint32_t size = 0;
    ASSERT_EQ(pwr::os::querySystemTraceFlags(second.getTraceHandle(), words, sizeof(words), &size), 0u);
    // Eight words of four bytes each, so the query filled the whole array.
    EXPECT_EQ(size, 32u);
    EXPECT_EQ(words[0], 0x06020F7Fu | 0x877u);
    EXPECT_EQ(words[2], 0x00468000u | 0x8000u);
    EXPECT_EQ(words[4], 0x03028000u | 0x8000u);
    const pwr::os::TraceProperties* properties = second.getProperties();
    ASSERT_NE(properties, nullptr);
    EXPECT_EQ(properties->maximumBuffers, 2048u);
    EXPECT_EQ(properties->logFileMode, 0x2000001u);
    // ETW expects this GUID in the properties of the kernel logger.
    EXPECT_EQ(properties->wnode.guid, pwr::os::kSystemTraceControlGuid);
    // A kernel event of a selected group reaches the log.
    pwr::os::EventDescriptor descriptor;
    descriptor.opcode = 3;
    EXPECT_EQ(pwr::os::writeKernelEvent(kThreadEventClass, 0, 0x1, descriptor, 0, nullptr), 0u);
    EXPECT_TRUE(second.end());
    EXPECT_FALSE(second.end());  // no longer running
    // The first object still believes it is running, and learns of the replacement only when the
    // stop fails. That gives false and a warning, not an exception.
    EXPECT_FALSE(first.end());   // replaced: stopping it fails
    EXPECT_NE(env.debug().text().find("WARNING: Cannot stop the trace. "), std::string::npos);
    EXPECT_GT(fs::file_size("second_osSession.etl"), 64u);
}

TEST(EtwSessions, AKernelLoggerThatCannotStartIsReported) {
    pwr::test::ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
    OsSession os("/nonexistent-dir/run.etl", nullptr, nullptr, 0);
    // A failed start is reported by the return value and a warning naming the log file. The
    // session then counts as not running, so end returns false too.
    EXPECT_FALSE(os.begin());
    EXPECT_NE(env.debug().text().find("WARNING: Cannot start the trace /nonexistent-dir/run_osSession.etl. "),
              std::string::npos);
    EXPECT_FALSE(os.end());
}

TEST(EtwSessions, PvtraceMetadataGivesTheIdsOfWholeTraceDriverRecords) {
    pwr::CollectorMetadata pvtrace("PVTRACE");
    pvtrace.addValue("PLUGIN_ID", "300");  // kept in its low 8 bits
    pvtrace.addValue("METRIC_ID", "4");
    pwr::CollectorMetadata other("OTHER");
    other.addValue("PLUGIN_ID", "9");
    // The constructor itself publishes the ids, without begin. It goes by the record's name: OTHER
    // comes first and has a PLUGIN_ID as well, but is passed over. 300 - 256 leaves 44, and the
    // msg is 0.
    HwSession hw("out.etl", nullptr, {&other, &pvtrace});
    EXPECT_EQ(getTraceDriverRecordIds(), (RouteIds{44, 4, 0}));
    // The ids are shared by the whole process and would otherwise leak into later tests.
    setTraceDriverRecordIds(0, 0);
}

}  // namespace

namespace {

TEST(EtwSessions, TheOsSessionTagShowsTheFlagWordsAtAnyVerbosity) {
    pwr::test::ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
    // The environment is set to warnings, so without this tag none of the DEBUG lines checked
    // below would appear.
    env.env().addCondLogTagForDebugLogging("os-session");
    pwr::test::ScopedWorkingDirectory dir("os-session-tag");
    OsSession os("tag.etl", nullptr, nullptr, 0);
    // Keyword 0 adds no group of its own, which leaves the base value 0x7 expected in word 0.
    os.kernelKeywords = {0};
    ASSERT_TRUE(os.begin());
    EXPECT_TRUE(os.end());
    const std::string& text = env.debug().text();
    EXPECT_NE(text.find("DEBUG: ## Existing SystemTraceFlags[0]=0x0.\n"), std::string::npos) << text;
    EXPECT_NE(text.find("DEBUG: Changing SystemTRaceFlags[0]=0x7.\n"), std::string::npos) << text;
    // Word 7 gets no bits from the keywords, yet it is logged as well.
    EXPECT_NE(text.find("DEBUG: Changing SystemTRaceFlags[7]=0x0.\n"), std::string::npos) << text;
}

}  // namespace
