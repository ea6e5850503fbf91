/*
 * Checks how descriptions and end times of processes and threads turn into the handles that the
 * data model gives out. A description waits until the first get for its id, which resolves it into
 * a handle that later calls return again. An end time goes to a waiting description first and
 * otherwise to the resolved handle; the call returns 0 when it was taken and 1 when it was not.
 * The order of create, end and get therefore decides each outcome, and the tests vary just that
 * order. Recording streams show when a handle is announced.
 */
#include "runtime/process_manager.h"

#include <gtest/gtest.h>

#include "data_model_test_support.h"

namespace {

using pwr::Process;
using pwr::ProcessDescription;
using pwr::ProcessManager;
using pwr::Thread;
using pwr::ThreadDescription;
using pwr::test::RecordingWriterStream;

using ProcessManagerTest = pwr::test::DataModelTest;

// Asking for an id that was never described still yields a usable handle, with the name "unknown"
// and zeros for the times and the parent. The second get must return the same pointer and push
// nothing more, which the count of two pushes proves.
TEST_F(ProcessManagerTest, AnUndescribedProcessIsUnknownAndResolvedOnce) {
    RecordingWriterStream stream;
    pwr::DataHandleProvider::addStream(stream.stream());
    const Process* process = Process::get(4321);
    EXPECT_EQ(process->getName(), "unknown");
    EXPECT_EQ(process->getPid(), 4321);
    EXPECT_EQ(process->getStartTime(), 0u);
    EXPECT_EQ(process->getEndTime(), 0u);
    EXPECT_EQ(process->getParentPid(), 0);
    EXPECT_EQ(process->getHandleType(), pwr::DataHandleType::Process);
    EXPECT_EQ(Process::get(4321), process);
    ASSERT_EQ(stream.pushes.size(), 2u);  // the attach, then one registration
    EXPECT_EQ(stream.pushes[1].ids, std::vector<uint64_t>{process->getId()});
}

// Without a description there is no owner to report, so the thread id also serves as the process
// id: thread 88 belongs to process 88.
TEST_F(ProcessManagerTest, AnUndescribedThreadIsItsOwnProcess) {
    const Thread* thread = Thread::get(88);
    EXPECT_EQ(thread->getName(), "unknown");
    EXPECT_EQ(thread->getTid(), 88);
    EXPECT_EQ(thread->getPid(), 88);
    EXPECT_EQ(thread->getStartTime(), 0u);
}

// Two descriptions of one id before anyone asks: the first counts, whatever the start
// times say.
TEST_F(ProcessManagerTest, TheFirstDescriptionOfAProcessIsKept) {
    struct Case {
        uint64_t secondStart;
    };
    int pid = 10;
    // The second start time is equal, later and then earlier than the first. Each round takes a
    // new pid, from 10 to 12, because the get resolves the pid and a further description would
    // then meet a handle instead of a waiting description.
    for (const Case c : {Case{500}, Case{900}, Case{100}}) {
        ProcessManager::create(ProcessDescription(pid, 500, 4, "first.exe"));
        ProcessManager::create(ProcessDescription(pid, c.secondStart, 5, "second.exe"));
        const Process* process = Process::get(pid);
        EXPECT_EQ(process->getPath(), "first.exe") << c.secondStart;
        EXPECT_EQ(process->getStartTime(), 500u);
        EXPECT_EQ(process->getParentPid(), 4);
        ++pid;
    }
    // Thread ids are kept apart from process ids: process 11 was resolved in the loop above, yet
    // thread 11 still takes its own first description.
    ProcessManager::create(ThreadDescription(11, 600, 10, "worker"));
    ProcessManager::create(ThreadDescription(11, 700, 12, "other"));
    EXPECT_EQ(Thread::get(11)->getPid(), 10);
    EXPECT_EQ(Thread::get(11)->getName(), "worker");
}

TEST_F(ProcessManagerTest, AProcessThatEndedBeforeAnyoneAskedKeepsItsDescription) {
    ProcessManager::create(ProcessDescription(20, 100, 4, "short.exe"));
    // No handle exists yet, so the waiting description stores the end time and passes it on when
    // the get resolves it.
    EXPECT_EQ(ProcessManager::addProcessEndTime(20, 900), 0);
    const Process* process = Process::get(20);
    EXPECT_EQ(process->getName(), "short.exe");
    EXPECT_EQ(process->getEndTime(), 900u);
    ProcessManager::create(ThreadDescription(21, 100, 20, "t"));
    EXPECT_EQ(ProcessManager::addThreadEndTime(21, 950), 0);
    EXPECT_EQ(Thread::get(21)->getEndTime(), 950u);
}

TEST_F(ProcessManagerTest, TheEndOfAResolvedProcessIsAnnouncedAgain) {
    ProcessManager::create(ProcessDescription(30, 100, 4, "app.exe"));
    const Process* process = Process::get(30);
    RecordingWriterStream stream;
    // The stream is attached after the handle was resolved, so the first push is the attach and
    // the second can only come from the end time. It carries the id of the existing handle, not a
    // new one.
    pwr::DataHandleProvider::addStream(stream.stream());
    EXPECT_EQ(ProcessManager::addProcessEndTime(30, 700), 0);
    EXPECT_EQ(process->getEndTime(), 700u);
    ASSERT_EQ(stream.pushes.size(), 2u);
    EXPECT_EQ(stream.pushes[1].ids, std::vector<uint64_t>{process->getId()});
}

// A pid reused after its process was resolved keeps naming the earlier handle; the new
// description waits, and the next end only concerns it.
TEST_F(ProcessManagerTest, AReusedPidKeepsItsEarlierHandle) {
    ProcessManager::create(ProcessDescription(40, 100, 4, "old.exe"));
    const Process* older = Process::get(40);
    // Nothing waits for pid 40 at this point, so the end time reaches the resolved handle
    // directly.
    EXPECT_EQ(ProcessManager::addProcessEndTime(40, 200), 0);
    EXPECT_EQ(older->getEndTime(), 200u);
    ProcessManager::create(ProcessDescription(40, 300, 4, "new.exe"));
    // A resolved handle wins over a waiting description, so the get neither replaces it nor
    // changes its name or start time.
    EXPECT_EQ(Process::get(40), older);
    EXPECT_EQ(older->getName(), "old.exe");
    EXPECT_EQ(older->getStartTime(), 100u);
    EXPECT_EQ(ProcessManager::addProcessEndTime(40, 400), 0);  // the pending description's end
    EXPECT_EQ(older->getEndTime(), 200u);
    EXPECT_EQ(Process::get(40), older);
    EXPECT_EQ(ProcessManager::addProcessEndTime(40, 500), 0);  // nothing pending: the handle's
    EXPECT_EQ(older->getEndTime(), 500u);
}

// A process described, ended and described again before anyone asked: the id was reused,
// and the later description is the one resolved.
TEST_F(ProcessManagerTest, ADescriptionAfterAnUnaskedEndReplacesTheEndedOne) {
    ProcessManager::create(ProcessDescription(45, 100, 4, "old.exe"));
    EXPECT_EQ(ProcessManager::addProcessEndTime(45, 200), 0);
    // Unlike a second description of a process still running, this one replaces the first, because
    // the waiting one already has an end. The end time 200 goes away with it, so the new handle
    // reports 0.
    ProcessManager::create(ProcessDescription(45, 300, 4, "new.exe"));
    const Process* process = Process::get(45);
    EXPECT_EQ(process->getName(), "new.exe");
    EXPECT_EQ(process->getEndTime(), 0u);
    // An ended description takes no second end.
    ProcessManager::create(ProcessDescription(46, 100, 4, "once.exe"));
    EXPECT_EQ(ProcessManager::addProcessEndTime(46, 200), 0);
    // The waiting description already has its end and there is no handle to fall back on, so the
    // call returns 1 and 200 stays.
    EXPECT_EQ(ProcessManager::addProcessEndTime(46, 300), 1);
    EXPECT_EQ(Process::get(46)->getEndTime(), 200u);
}

// The refused end time is not stored for later either: the handle that the get then makes for 55
// has end time 0.
TEST_F(ProcessManagerTest, AnEndOfAnUnknownIdChangesNothing) {
    EXPECT_EQ(ProcessManager::addThreadEndTime(55, 100), 1);
    EXPECT_EQ(ProcessManager::addProcessEndTime(55, 100), 1);
    EXPECT_EQ(Process::get(55)->getEndTime(), 0u);
}

// An end time before the start is taken as it is, pending or resolved.
TEST_F(ProcessManagerTest, AnEndBeforeTheStartIsStored) {
    // The process takes the early end while its description waits, the thread after its handle was
    // resolved, so both paths are covered. Neither compares 100 with the start time 500.
    ProcessManager::create(ProcessDescription(56, 500, 4, "late.exe"));
    EXPECT_EQ(ProcessManager::addProcessEndTime(56, 100), 0);
    EXPECT_EQ(Process::get(56)->getEndTime(), 100u);
    ProcessManager::create(ThreadDescription(57, 500, 56, "t"));
    const Thread* thread = Thread::get(57);
    EXPECT_EQ(ProcessManager::addThreadEndTime(57, 100), 0);
    EXPECT_EQ(thread->getEndTime(), 100u);
}

}  // namespace
