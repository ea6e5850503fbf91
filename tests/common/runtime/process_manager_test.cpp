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

TEST_F(ProcessManagerTest, AnUndescribedThreadHasNoKnownProcess) {
    const Thread* thread = Thread::get(88);
    EXPECT_EQ(thread->getName(), "unknown");
    EXPECT_EQ(thread->getTid(), 88);
    EXPECT_EQ(thread->getPid(), ProcessManager::kUnknownPid);
    EXPECT_NE(thread->getPid(), thread->getTid());
}

TEST_F(ProcessManagerTest, TheFirstDescriptionOfAProcessIsKept) {
    ProcessManager::create(ProcessDescription(10, 500, 4, "first.exe"));
    ProcessManager::create(ProcessDescription(10, 500, 4, "second.exe"));
    const Process* process = Process::get(10);
    EXPECT_EQ(process->getPath(), "first.exe");
    EXPECT_EQ(process->getStartTime(), 500u);
    EXPECT_EQ(process->getParentPid(), 4);
    ProcessManager::create(ThreadDescription(11, 600, 10, "worker"));
    EXPECT_EQ(Thread::get(11)->getPid(), 10);
    EXPECT_EQ(Thread::get(11)->getName(), "worker");
}

TEST_F(ProcessManagerTest, AProcessThatEndedBeforeAnyoneAskedKeepsItsDescription) {
    ProcessManager::create(ProcessDescription(20, 100, 4, "short.exe"));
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
    pwr::DataHandleProvider::addStream(stream.stream());
    EXPECT_EQ(ProcessManager::addProcessEndTime(30, 700), 0);
    EXPECT_EQ(process->getEndTime(), 700u);
    ASSERT_EQ(stream.pushes.size(), 2u);
    EXPECT_EQ(stream.pushes[1].ids, std::vector<uint64_t>{process->getId()});
}

TEST_F(ProcessManagerTest, AReusedPidNamesTheNewerProcess) {
    ProcessManager::create(ProcessDescription(40, 100, 4, "old.exe"));
    const Process* older = Process::get(40);
    EXPECT_EQ(ProcessManager::addProcessEndTime(40, 200), 0);
    ProcessManager::create(ProcessDescription(40, 300, 4, "new.exe"));
    const Process* newer = Process::get(40);
    EXPECT_NE(newer, older);
    EXPECT_EQ(newer->getName(), "new.exe");
    EXPECT_EQ(newer->getStartTime(), 300u);
    // Each end goes to the process that was running at that time.
    EXPECT_EQ(ProcessManager::addProcessEndTime(40, 400), 0);
    EXPECT_EQ(newer->getEndTime(), 400u);
    EXPECT_EQ(older->getEndTime(), 200u);
    EXPECT_EQ(older->getName(), "old.exe");
}

TEST_F(ProcessManagerTest, AnEndOfAnUnknownIdChangesNothing) {
    EXPECT_EQ(ProcessManager::addThreadEndTime(55, 100), 1);
    EXPECT_EQ(ProcessManager::addProcessEndTime(55, 100), 1);
    // A process that starts after the end time did not end then.
    ProcessManager::create(ProcessDescription(56, 500, 4, "late.exe"));
    EXPECT_EQ(ProcessManager::addProcessEndTime(56, 100), 1);
    EXPECT_EQ(Process::get(56)->getEndTime(), 0u);
}

}  // namespace
