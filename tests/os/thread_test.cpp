/*
 * Checks thread creation, waiting, exit codes and pinning, on the host's processors and on those
 * of the machine model. A test starts reportProcessor with a Probe, pins the thread while it waits
 * on the probe's event, then sets the event and reads back where the thread found itself.
 */
#include "os/thread.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>

#include "os/cpuid.h"
#include "os/error.h"
#include "os/scoped_machine_model.h"

namespace {

// Shared by a test and its thread, so it must outlive the thread. 0xFFFFFFFF stands for "nothing
// reported yet".
struct Probe {
    pwr::os::Event go{true, false};
    std::atomic<uint32_t> processor{0xFFFFFFFF};
    std::atomic<uint32_t> apicId{0xFFFFFFFF};
};

uint32_t reportProcessor(void* argument) {
    auto* probe = static_cast<Probe*>(argument);
    // Holds the thread until its affinity has been set; otherwise it could read the processor
    // before being pinned.
    pwr::os::waitForSingle(probe->go, pwr::os::kInfinite);
    probe->processor = pwr::os::currentProcessor();
    // CPUID leaf 1 gives the initial APIC id in the top 8 bits of EBX.
    probe->apicId = pwr::os::cpuid(1).ebx >> 24;
    return 42;
}

// Runs a thread pinned to the processor and returns what it saw.
bool runPinned(uint32_t processor, Probe& probe) {
    pwr::os::ThreadHandle thread = pwr::os::createThread(reportProcessor, &probe);
    if (thread == nullptr) {
        return false;
    }
    // A group holds 64 processors: processor 70 would be bit 6 of group 1.
    const pwr::os::GroupAffinity affinity{uint64_t{1} << (processor % 64),
                                          static_cast<uint16_t>(processor / 64)};
    const bool pinned = pwr::os::setThreadGroupAffinity(thread, affinity);
    // Set even when pinning failed, as the thread would otherwise wait forever on a probe that is
    // about to go.
    probe.go.set();
    EXPECT_EQ(pwr::os::waitForThread(thread, 10000), pwr::os::kWaitObject0);
    uint32_t code = 0;
    EXPECT_TRUE(pwr::os::getThreadExitCode(thread, code));
    EXPECT_EQ(code, 42u);
    pwr::os::closeThreadHandle(thread);
    return pinned;
}

TEST(OsThreadTest, WaitTimesOutWhileTheThreadRunsAndEndsWithItsExitCode) {
    Probe probe;
    pwr::os::ThreadHandle thread = pwr::os::createThread(reportProcessor, &probe);
    ASSERT_NE(thread, nullptr);
    // The event is not set yet, so the thread cannot have ended, and it has no exit code to give.
    EXPECT_EQ(pwr::os::waitForThread(thread, 20), pwr::os::kWaitTimedOut);
    uint32_t code = 0;
    EXPECT_FALSE(pwr::os::getThreadExitCode(thread, code));
    probe.go.set();
    EXPECT_EQ(pwr::os::waitForThread(thread, pwr::os::kInfinite), pwr::os::kWaitObject0);
    EXPECT_TRUE(pwr::os::getThreadExitCode(thread, code));
    EXPECT_EQ(code, 42u);
    EXPECT_TRUE(pwr::os::closeThreadHandle(thread));
}

TEST(OsThreadTest, APinnedThreadRunsOnItsProcessor) {
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    int checked = 0;
    // Up to four allowed processors are tried, which keeps the test short on large hosts.
    for (uint32_t cpu = 0; cpu < 64 && checked < 4; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) {
            continue;
        }
        Probe probe;
        ASSERT_TRUE(runPinned(cpu, probe)) << "cpu " << cpu;
        EXPECT_EQ(probe.processor, cpu);
        ++checked;
    }
    EXPECT_GT(checked, 0);
    // A processor the process may not use is refused.
    for (uint32_t cpu = 63; cpu > 0; --cpu) {
        if (!CPU_ISSET(cpu, &allowed)) {
            Probe probe;
            EXPECT_FALSE(runPinned(cpu, probe));
            // Read after runPinned has waited for the thread and closed it, so those calls must
            // leave the pinning error, 87, in place.
            EXPECT_EQ(pwr::os::getLastError(), 87u);
            break;
        }
    }
}

TEST(OsThreadTest, OnTheMachineModelAPinnedThreadIsTheModelsProcessor) {
    pwr::test::ScopedMachineModel machine(pwr::test::demoMachine());
    ASSERT_TRUE(machine.loaded()) << pwr::os::machineModelError();
    for (uint32_t cpu : {0u, 5u, 7u}) {
        Probe probe;
        ASSERT_TRUE(runPinned(cpu, probe));
        EXPECT_EQ(probe.processor, cpu);
        EXPECT_EQ(probe.apicId, cpu);  // the demo's x2APIC ids equal the processor numbers
    }
    Probe probe;
    // Valid numbers are 0 to 7, so 8 is the first one out of range.
    EXPECT_FALSE(runPinned(8, probe));  // the demo has 8 processors
    EXPECT_EQ(pwr::os::getLastError(), 87u);
    EXPECT_EQ(pwr::os::currentProcessor(), 0u);  // a thread that is not pinned
}

}  // namespace
