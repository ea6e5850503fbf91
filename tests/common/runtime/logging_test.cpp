/*
 * Checks which logger a message reaches, and with what text, for the formatted, tagged and stream
 * macros, and then the loggers themselves. The macros consult the plugin environment in use, so
 * the macro tests first set up a ScopedEnvironment with a verbosity, log, and read the text back
 * from its error and debug loggers. Other tests cover the capture of hidden warnings, buffering of
 * stream text, writing from several threads, and loggers backed by files.
 */
#include "runtime/logging.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace {

using pwr::test::ScopedEnvironment;

// One routing case: verbosity is the threshold set in the environment, level belongs to the
// message. With both flags false the message must be dropped.
struct SiteCase {
    PWLogLevel verbosity;
    PWLogLevel level;
    bool toErrors;  // expected in the error logger
    bool toDebug;   // expected in the debug logger
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// SiteCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const SiteCase& c, std::ostream* os) {
    *os << "verbosity" << c.verbosity << "_level" << c.level;
}

class LogSiteTest : public ::testing::TestWithParam<SiteCase> {};

// Both loggers are checked in each case, so a message that lands in the wrong one, or in both,
// fails too.
TEST_P(LogSiteTest, RoutesByVerbosityAndLevel) {
    const SiteCase c = GetParam();
    ScopedEnvironment scope(c.verbosity);
    PW_LOG(c.level, "%s: message %d\n", PluginEnvironment::getLoggerPrefix(c.level), 7);
    const std::string expected = std::string(PluginEnvironment::getLoggerPrefix(c.level)) + ": message 7\n";
    EXPECT_EQ(scope.errors().text(), c.toErrors ? expected : "");
    EXPECT_EQ(scope.debug().text(), c.toDebug ? expected : "");
}

// ERROR and FATAL go to the error logger, the other levels to the debug logger. DEBUG ranks as
// more severe than INFO here: verbosity INFO shows DEBUG messages, but verbosity DEBUG hides INFO
// ones.
INSTANTIATE_TEST_SUITE_P(Levels, LogSiteTest,
                         ::testing::Values(SiteCase{PW_LOG_LEVEL_ERROR, PW_LOG_LEVEL_WARNING, false, false},
                                           SiteCase{PW_LOG_LEVEL_ERROR, PW_LOG_LEVEL_ERROR, true, false},
                                           SiteCase{PW_LOG_LEVEL_ERROR, PW_LOG_LEVEL_FATAL, true, false},
                                           SiteCase{PW_LOG_LEVEL_FATAL, PW_LOG_LEVEL_FATAL, true, false},
                                           SiteCase{PW_LOG_LEVEL_FATAL, PW_LOG_LEVEL_ERROR, false, false},
                                           SiteCase{PW_LOG_LEVEL_INFO, PW_LOG_LEVEL_WARNING, false, true},
                                           SiteCase{PW_LOG_LEVEL_INFO, PW_LOG_LEVEL_DEBUG, false, true},
                                           SiteCase{PW_LOG_LEVEL_INFO, PW_LOG_LEVEL_INFO, false, true},
                                           SiteCase{PW_LOG_LEVEL_DEBUG, PW_LOG_LEVEL_INFO, false, false}));

// Verbosity ERROR would hide these INFO messages. The registered tag lets its own message through,
// while another tag and an untagged message stay hidden.
TEST(LoggingTest, TagSwitchesOnOneComponentOnly) {
    ScopedEnvironment scope(PW_LOG_LEVEL_ERROR);
    scope.env().addCondLogTagForDebugLogging("pvthread");
    // Registering the tag twice must not make its message appear twice.
    scope.env().addCondLogTagForDebugLogging("pvthread");
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, "pvthread", "INFO: worker %d\n", 1);
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, "config-parser", "INFO: parser\n");
    PW_INFO("INFO: untagged\n");
    EXPECT_EQ(scope.debug().text(), "INFO: worker 1\n");
}

// While a capture is open, formatted WARNING lines that the verbosity hides are kept instead
// of dropped (the last one), stream lines stay dropped, and lines the verbosity shows are
// written as always; an ERROR line written meanwhile is noted.
TEST(LoggingTest, ACaptureKeepsTheHiddenWarningsOfItsThread) {
    ScopedEnvironment scope(PW_LOG_LEVEL_ERROR);
    {
        // The capture lasts until the end of this block, which is what makes the warning after it
        // get dropped again.
        pwr::HiddenWarningCapture capture;
        PW_WARNING("WARNING: first %d\n", 1);
        // Sits between the two formatted warnings and must leave no trace in the debug logger,
        // even with a capture open.
        PW_LOG_STREAM(PW_LOG_LEVEL_WARNING) << "from a stream" << std::endl;
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, "some-tag", "WARNING: second %d\n", 2);
        PW_DEBUG("DEBUG: never\n");
        // The second warning has replaced the first, and the kept line comes without its line
        // feed.
        EXPECT_EQ(capture.lastLine(), "WARNING: second 2");
        EXPECT_FALSE(capture.sawErrorLine());
        EXPECT_EQ(scope.debug().text(), "");
        // Verbosity ERROR shows this line, so it reaches the error logger as usual, and the
        // capture just records that it happened.
        PW_ERROR("ERROR: said\n");
        EXPECT_TRUE(capture.sawErrorLine());
    }
    PW_WARNING("WARNING: hidden again\n");
    EXPECT_EQ(scope.errors().text(), "ERROR: said\n");
    EXPECT_EQ(scope.debug().text(), "");

    scope.env().setVerbosity(PW_LOG_LEVEL_WARNING);
    // At verbosity WARNING the message is no longer hidden, so it goes to the debug logger and the
    // capture stays empty.
    pwr::HiddenWarningCapture visible;
    PW_WARNING("WARNING: shown\n");
    EXPECT_EQ(visible.lastLine(), "");
    EXPECT_EQ(scope.debug().text(), "WARNING: shown\n");
}

// Sites follow the environment in use as its verbosity goes up and down, and as another
// environment, a copy of a verbose one, takes its place.
TEST(LoggingTest, SitesFollowTheVerbosityOfTheEnvironmentInUse) {
    // The verbosity goes from ERROR to INFO and back down to WARNING. A site that remembered an
    // earlier setting would lose message 2 or let message 3 through.
    ScopedEnvironment scope(PW_LOG_LEVEL_ERROR);
    PW_DEBUG("DEBUG: quiet %d\n", 1);
    scope.env().setVerbosity(PW_LOG_LEVEL_INFO);
    PW_INFO("INFO: loud %d\n", 2);
    scope.env().setVerbosity(PW_LOG_LEVEL_WARNING);
    PW_DEBUG("DEBUG: quiet %d\n", 3);
    PW_WARNING("WARNING: loud %d\n", 4);
    EXPECT_EQ(scope.debug().text(), "INFO: loud 2\nWARNING: loud 4\n");

    // The copy writes to the same debug logger as the original, which is why message 5 shows up in
    // the scope's text.
    PluginEnvironment copy = scope.env();
    copy.setVerbosity(PW_LOG_LEVEL_DEBUG);
    PluginEnvironment* const previous = g_pluginEnvironment;
    g_pluginEnvironment = &copy;
    PW_DEBUG("DEBUG: loud %d\n", 5);
    // The global points at a local object, so it has to be put back before the copy goes out of
    // scope. Message 6 then meets verbosity WARNING again and is hidden.
    g_pluginEnvironment = previous;
    PW_DEBUG("DEBUG: quiet %d\n", 6);
    EXPECT_EQ(scope.debug().text(), "INFO: loud 2\nWARNING: loud 4\nDEBUG: loud 5\n");
}

// Arguments of a hidden message are not run, in the formatted and in the stream form alike. Code
// must therefore not rely on side effects inside a log statement.
TEST(LoggingTest, SuppressedSiteDoesNotEvaluateArguments) {
    ScopedEnvironment scope(PW_LOG_LEVEL_ERROR);
    int evaluated = 0;
    auto expensive = [&] {
        ++evaluated;
        return 1;
    };
    PW_WARNING("WARNING: %d\n", expensive());
    PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG) << expensive();
    EXPECT_EQ(evaluated, 0);
}

// The stream form adds the level digit and the prefix by itself, giving "2WARNING: " or "1ERROR:
// ". The formatted macros print their text as given, so their callers write the prefix.
TEST(LoggingTest, StreamFormWarningBeginsWithLevelDigit) {
    ScopedEnvironment scope(PW_LOG_LEVEL_WARNING);
    PW_LOG_STREAM(PW_LOG_LEVEL_WARNING) << "value " << 42 << std::endl;
    EXPECT_EQ(scope.debug().text(), "2WARNING: value 42\n");
    PW_LOG_STREAM(PW_LOG_LEVEL_ERROR) << "could NOT open file "
                                      << "x"
                                      << "!" << std::endl;
    EXPECT_EQ(scope.errors().text(), "1ERROR: could NOT open file x!\n");
}

// A level outside the enumeration falls back to the INFO prefix and the debug logger rather than
// failing.
TEST(LoggingTest, PrefixAndLoggerForOutOfRangeLevel) {
    ScopedEnvironment scope;
    EXPECT_STREQ(PluginEnvironment::getLoggerPrefix(static_cast<PWLogLevel>(9)), "INFO");
    EXPECT_EQ(scope.env().getLogger(static_cast<PWLogLevel>(9)), &scope.debug());
    EXPECT_EQ(scope.env().getLogger(PW_LOG_LEVEL_FATAL), &scope.errors());
}

// Streamed text waits in the line buffer until a write, which puts it out ahead of its own text.
// Even an empty write does so: "head " appears after write(""), and "a1" goes out in front of "b".
// A null pointer adds nothing.
TEST(LoggingTest, StreamTextWithoutEndOfLineGoesOutWithNextWrite) {
    pwr::test::CapturingLogger logger;
    logger << "head ";
    EXPECT_EQ(logger.text(), "");
    logger.write("");
    EXPECT_EQ(logger.text(), "head ");
    EXPECT_TRUE(logger.lineBuffer().empty());
    logger << "a" << 1;
    logger.write("b\n");
    EXPECT_EQ(logger.text(), "head a1b\n");
    logger.write(nullptr);
    EXPECT_EQ(logger.text(), "head a1b\n");
}

// Guards against formatting into a buffer of fixed size: 5000 characters must arrive whole, with
// the prefix and line feed around them.
TEST(LoggingTest, LongMessagesAreNotCut) {
    ScopedEnvironment scope(PW_LOG_LEVEL_ERROR);
    const std::string big(5000, 'x');
    PW_ERROR("ERROR: %s\n", big.c_str());
    EXPECT_EQ(scope.errors().text(), "ERROR: " + big + "\n");
}

// Even lines use the formatted macro and odd ones the stream form, so the two paths compete for
// one logger from four threads.
TEST(LoggingTest, ConcurrentMessagesNeverInterleave) {
    ScopedEnvironment scope(PW_LOG_LEVEL_INFO);
    constexpr int kThreads = 4;
    constexpr int kLines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                if (i % 2 == 0) {
                    PW_INFO("INFO: thread %d line %d ..........................................\n", t, i);
                } else {
                    PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << "thread " << t << " line " << i << std::endl;
                }
            }
        });
    }
    // The text may be read only after each writer has finished; the joins also have to come before
    // the vector is destroyed, as destroying a running std::thread ends the program.
    for (auto& th : threads) {
        th.join();
    }
    std::istringstream lines(scope.debug().text());
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        // The trailing dots take a whole formatted line past 60 characters, so one broken off
        // early fails the size check.
        const bool formatted = line.rfind("INFO: thread ", 0) == 0 && line.size() > 60;
        const bool streamed = line.rfind("4INFO: thread ", 0) == 0;
        EXPECT_TRUE(formatted || streamed) << line;
    }
    // 4 threads with 500 lines each make 2000; a lost line or a stray line break changes the
    // count.
    EXPECT_EQ(count, kThreads * kLines);
}

// Text streamed straight into a logger gets no level digit or prefix, unlike the stream macro. The
// inner block destroys the logger before the file is read back.
TEST(FileLoggerTest, WritesBytesAndReportsOpenFailure) {
    const std::string dir = pwr::test::makeTempDir("filelogger");
    const std::string path = dir + "/out.txt";
    {
        pwr::FileLogger logger(path.c_str());
        EXPECT_TRUE(logger.isOpen());
        logger << "line " << 1 << std::endl;
        logger.write(std::string("bin\0ary", 3).c_str());
    }
    std::ifstream in(path);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "line 1\nbin");

    // The parent directories do not exist and must not be created. The logger remains usable as an
    // object, with isOpen telling the caller that the file could not be opened.
    pwr::FileLogger missing((dir + "/no/such/dir/file.txt").c_str());
    EXPECT_FALSE(missing.isOpen());
    missing.write("nothing");  // swallowed, no exception
    EXPECT_FALSE(std::filesystem::exists(dir + "/no"));
}

// Without an installed handle, each call with a path makes a new logger, even for the same path,
// and the caller has to delete it. A null path gives null.
TEST(FileLoggerTest, EnvironmentFileOutputHandle) {
    ScopedEnvironment scope;
    EXPECT_EQ(scope.env().getFileOutputHandle(nullptr), nullptr);
    const std::string dir = pwr::test::makeTempDir("fileoutput");
    const std::string path = dir + "/a.txt";
    pwr::Logger* first = scope.env().getFileOutputHandle(path.c_str());
    pwr::Logger* second = scope.env().getFileOutputHandle(path.c_str());
    EXPECT_NE(first, nullptr);
    EXPECT_NE(first, second);
    delete first;
    delete second;
    pwr::NullLogger installed;
    // Once a handle is installed it is returned whatever the name. It is a local object here, so
    // unlike the two loggers above it must not be deleted.
    scope.env().setFileOutputHandle(&installed);
    EXPECT_EQ(scope.env().getFileOutputHandle("whatever"), &installed);
}

}  // namespace
