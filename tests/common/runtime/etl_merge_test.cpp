/*
 * Checks that the trace files of several sessions are merged into one capture file in timestamp
 * order, and that each way of failing leaves its message and code. Session suffixes are queued
 * with addMergeFile, mergeLogs starts the merge on a thread of its own, and waitForMergeComplete
 * must return before the log or the output is read. Tests that need the result code or an exact
 * log call mergeThread directly instead. The queue is shared by the whole process, and the merge
 * library is looked for in the Pavrit directory, which some tests redirect.
 */
#include "runtime/etl_merge.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>

#include "os/clock.h"
#include "os/error.h"
#include "os/trace_file.h"
#include "os/trace_test_support.h"
#include "runtime/etw_provider.h"
#include "runtime/etw_session.h"
#include "support/test_support.h"

namespace {

namespace os = pwr::os;

const os::Guid kProvider = {0x0badcafe, 0x0001, 0x0002, {1, 2, 3, 4, 5, 6, 7, 9}};

// The two vectors run in parallel, with one entry per event in file order. Both stay empty when
// the file cannot be opened and status is not 0.
struct Merged {
    uint32_t status = 0;
    std::vector<uint64_t> times;
    std::vector<std::string> data;
};

Merged readMerged(const std::string& path) {
    Merged out;
    os::TraceFileReader reader;
    out.status = reader.open(path);
    os::EventRecord r;
    while (out.status == 0 && reader.next(r)) {
        out.times.push_back(r.eventHeader.timeStamp);
        // Copied at once, because r is filled anew by the next read.
        out.data.emplace_back(static_cast<const char*>(r.userData), r.userDataLength);
    }
    return out;
}

class EtlMergeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        EtwSession::waitForMergeComplete();  // no queue left from another test
        m_env.env().setPavritDirectory(pwr::test::binDir() + "/");
        std::filesystem::create_directories(m_dir);
        m_etl = m_dir + "/run.etl";
    }
    // The fixture's members are destroyed after this, so a merge still running would lose the log
    // and the directory it works with.
    void TearDown() override { EtwSession::waitForMergeComplete(); }

    pwr::test::ScopedEnvironment m_env{PW_LOG_LEVEL_WARNING};
    // Has to be declared before m_dir, whose initializer reads its path.
    const pwr::test::ScopedTempDir m_scratch{"etl-merge"};
    // A directory whose name holds ".etl" and characters beyond ASCII.
    const std::string m_dir = m_scratch.path() + "/r\xC3\xA9sultats.etl.d";
    std::string m_etl;
};

TEST_F(EtlMergeTest, SessionFilesMergeIntoTheCaptureFileInTimestampOrder) {
    const char* suffixes[] = {"_infoSession", "_hwSession", "_osSession"};
    std::vector<std::unique_ptr<EtwSession>> sessions;
    for (const char* suffix : suffixes) {
        sessions.push_back(
            std::make_unique<EtwSession>(m_etl, suffix, std::string("merge") + suffix, suffix));
    }
    // Each session records the provider in turn: the merge must interleave them again.
    EtwProvider provider(kProvider);
    for (int i = 0; i < 9; ++i) {
        // Events 0, 3 and 6 go to the first session, 1, 4 and 7 to the second, 2, 5 and 8 to the
        // third. Appending one file after another would thus give the wrong order.
        EtwSession& session = *sessions[i % 3];
        if (i < 3) {
            session.addProvider(kProvider, 0);
            ASSERT_TRUE(session.begin());
        }
        for (auto& other : sessions) {
            // A session that has not begun yet has no properties, and so no trace on which to
            // disable the provider.
            if (other.get() != &session && other->getProperties() != nullptr) {
                os::enableTrace(other->getTraceHandle(), kProvider, os::kEventControlDisableProvider, 0, 0, 0,
                                0);
            }
        }
        os::enableTrace(session.getTraceHandle(), kProvider, os::kEventControlEnableProvider, 4, 0, 0, 0);
        // Spins until the counter moves, since events with equal timestamps would have no defined
        // order in the merged file.
        const uint64_t now = os::queryPerformanceCounter();
        while (os::queryPerformanceCounter() == now) {
        }  // a timestamp of its own for each event
        ASSERT_TRUE(provider.WriteIntEvent(os::EventDescriptor{}, static_cast<uint64_t>(i)));
    }
    // All sessions end before the merge, so that their files are complete.
    for (auto& session : sessions) {
        ASSERT_TRUE(session->end());
    }
    for (const char* suffix : suffixes) {
        EtwSession::addMergeFile(suffix);
    }
    EtwSession::addMergeFile("_hwSession");  // queued twice, merged once
    ASSERT_TRUE(EtwSession::isMergeRequired());
    ASSERT_TRUE(EtwSession::mergeLogs(m_etl));
    EtwSession::waitForMergeComplete();
    // The two lines come from two threads, in either order.
    const std::string& text = m_env.debug().text();
    EXPECT_NE(text.find("Merging ETW files to \"" + m_dir + "/run_Capture.etl\" started.\n"),
              std::string::npos);
    EXPECT_NE(text.find("Waiting for merge to complete.\n"), std::string::npos);
    // The first line has 49 characters besides the directory and the second has 31. Comparing
    // lengths shows that nothing else was logged, whichever line came first.
    EXPECT_EQ(text.size(), 49 + m_dir.size() + 31);  // and nothing else
    EXPECT_FALSE(EtwSession::isMergeRequired());

    const Merged merged = readMerged(m_dir + "/run_Capture.etl");
    ASSERT_EQ(merged.status, 0u);
    // Nine and not twelve: the three events of the suffix queued twice appear once.
    ASSERT_EQ(merged.data.size(), 9u);
    for (std::size_t i = 0; i < 9; ++i) {
        uint64_t value = 0;
        // Copied out because a string's bytes need not be aligned for a 64-bit read.
        std::memcpy(&value, merged.data[i].data(), 8);
        EXPECT_EQ(value, i);
        EXPECT_TRUE(i == 0 || merged.times[i] >= merged.times[i - 1]);
    }
    for (const char* suffix : suffixes) {
        EXPECT_TRUE(std::filesystem::exists(m_dir + "/run" + suffix + ".etl")) << suffix;  // left in place
    }
}

TEST_F(EtlMergeTest, WaitingWithoutAMergeReturnsAtOnce) {
    EtwSession::waitForMergeComplete();
    EtwSession::waitForMergeComplete();
    EXPECT_EQ(m_env.debug().text(), "");
    EXPECT_FALSE(EtwSession::isMergeRequired());
}

TEST_F(EtlMergeTest, MissingLibraryIsReportedAndTheWaitEnds) {
    const pwr::test::ScopedTempDir noLibrary("etl-merge-nolib");
    m_env.env().setPavritDirectory(noLibrary.path() + "/");
    EtwSession::addMergeFile("_hwSession");
    // True means that the merge was started. The missing library is found later, on the merge
    // thread, and shows only in the log.
    ASSERT_TRUE(EtwSession::mergeLogs(m_etl));
    EtwSession::waitForMergeComplete();
    const std::string& text = m_env.debug().text();
    EXPECT_NE(text.find("WARNING: Unable to merge trace files because LoadLibrary() failed.\n"),
              std::string::npos);
    EXPECT_NE(text.find("Waiting for merge to complete.\n"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(m_dir + "/run_Capture.etl"));
    // Called directly, the thread function hands back the code that mergeLogs cannot return.
    EXPECT_EQ(EtwSession::mergeThread(m_etl), os::kErrorFileNotFound);
}

TEST_F(EtlMergeTest, LibraryWithoutTheEntryPointMakesNoCall) {
    const pwr::test::ScopedTempDir scratch("etl-merge-noentry");
    const std::string dir = scratch.path();
    // A real library under the expected name, so that loading succeeds and the search for the
    // entry point is the step that fails.
    std::filesystem::copy_file(pwr::test::binDir() + "/libPVOS.so",
                               dir + "/" + pwr::kTraceControlLibraryName);
    m_env.env().setPavritDirectory(dir + "/");
    EtwSession::addMergeFile("_hwSession");
    // Runs on the test's own thread, so no waiting line is logged and the whole text can be
    // compared.
    EXPECT_EQ(EtwSession::mergeThread(m_etl), os::kErrorProcNotFound);
    EXPECT_EQ(m_env.debug().text(),
              "WARNING: Unable to merge trace files because " + dir +
                  "/libKernelTraceControl.so has no entry point CreateMergedTraceFile.\n");
}

TEST_F(EtlMergeTest, FailedMergeReportsTheCodeAndWhy) {
    EtwSession::addMergeFile("_hwSession");  // never recorded
    // The library and its entry point are found this time, so the start is logged first and the
    // failure comes from the merge itself.
    EXPECT_EQ(EtwSession::mergeThread(m_etl), os::kErrorFileNotFound);
    EXPECT_EQ(m_env.debug().text(), "Merging ETW files to \"" + m_dir + "/run_Capture.etl\" started.\n" +
                                        "WARNING: Trace merge experienced an unknown error. (2: The system "
                                        "cannot find the file specified. "
                                        "(" +
                                        m_dir + "/run_hwSession.etl: cannot open " + m_dir +
                                        "/run_hwSession.etl: No such file or directory))\n");
}

TEST_F(EtlMergeTest, MergeCopiesTheNameItIsGiven) {
    EtwSession::addMergeFile("_hwSession");
    {
        std::string name = m_etl;
        ASSERT_TRUE(EtwSession::mergeLogs(name));
        // Overwrites the text with x's of the same length, and the string is destroyed right
        // after. A thread that kept a reference would not find the real path.
        name.assign(name.size(), 'x');  // the caller's text changes at once
    }
    EtwSession::waitForMergeComplete();
    // The file was never recorded, so the merge fails. The true path in its message shows that the
    // name was copied in time.
    EXPECT_NE(m_env.debug().text().find(m_dir + "/run_hwSession.etl"), std::string::npos)
        << m_env.debug().text();
}

}  // namespace
