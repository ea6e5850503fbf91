// The OS activity of a machine model: what its section refuses, and the kernel events it
// gives: cycles of idle, wake cause and thread per processor, the one-off events, the
// sleep, the user data the readers of the events expect, and the rundown.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "os/kernel_event_generator.h"
#include "os/machine_model.h"
#include "os/scoped_machine_model.h"
#include "os/trace_test_support.h"

namespace {

using nlohmann::json;
using pwr::os::KernelEvent;
using pwr::os::KernelEventGenerator;

// One tick is 100 ns, so 10 ticks are 1 us. The start is above zero so that a test can also ask
// for events before it.
constexpr uint64_t kStart = 1'000'000;  // the counter at the start of the recording

json fixture() {
    return json::parse(pwr::test::fileText(pwr::test::fixtureMachine("os_activity.json")));
}

std::unique_ptr<pwr::os::MachineModel> loadFixture() {
    std::string error;
    auto model = pwr::os::MachineModel::load(pwr::test::fixtureMachine("os_activity.json"), error);
    EXPECT_NE(model, nullptr) << error;
    return model;
}

// Reads a field of the user data by its byte offset. The copy through memcpy allows unaligned
// fields, such as the 16-bit one at offset 17. A field that reaches past the end of the data fails
// the test and gives zero, and nothing beyond the buffer is read.
template <typename T>
T at(const KernelEvent& event, std::size_t offset) {
    T value{};
    EXPECT_LE(offset + sizeof(T), event.length);
    if (offset + sizeof(T) <= event.length) {
        std::memcpy(&value, event.data + offset, sizeof(T));
    }
    return value;
}

// Every event up to `until` ticks after the start, its data copied.
struct Taken {
    KernelEvent event;
    std::vector<uint8_t> data;
};
// Drains the generator up to and including the given tick. The bytes are copied before the next
// call, so the result does not depend on how long the generator keeps its buffer. The data
// pointers are set in a second pass, once the list no longer grows. A Taken copied later would
// still point into the bytes of the one it was copied from.
std::vector<Taken> take(KernelEventGenerator& generator, uint64_t untilTicks) {
    std::vector<Taken> out;
    for (KernelEvent event; generator.next(kStart + untilTicks, event);) {
        Taken t{event, std::vector<uint8_t>(event.data, event.data + event.length)};
        t.event.data = nullptr;
        out.push_back(std::move(t));
    }
    for (Taken& t : out) {
        t.event.data = t.data.data();
    }
    return out;
}

// Tells the events that repeat with every busy period from the one-off ones. Opcode 51 of the
// power class is left out because it is the frequency change, which happens at a time of its own.
// Of the thread class only the switch, opcode 36, belongs to a cycle; thread starts and ends do
// not.
bool isCycleEvent(const KernelEvent& e) {
    return (*e.source == pwr::os::kKernelPowerClassGuid && e.opcode != 51) ||
           *e.source == pwr::os::kPerfInfoClassGuid ||
           (*e.source == pwr::os::kThreadClassGuid && e.opcode == 36);
}

TEST(KernelEventGeneratorTest, MalformedActivityIsRefusedNamingTheField) {
    struct Case {
        const char* name;
        const char* pointer;  // JSON pointer into the fixture's section
        json value;
        const char* field;
        const char* problem;
    };
    // Each case makes one change to the fixture. The overlapping sleep is worked out from the
    // fixture's first one, which runs from 5000 us to 10000 us: a second sleep at 9000 us would
    // begin inside it. The wake cause of 200 us is as long as the whole busy time of processor 0,
    // so the complaint names the cause and not its duration field.
    const Case cases[] = {
        {"busy-not-below-period", "/osActivity/processors/0/busyUs", 1000, "osActivity.processors[0].busyUs",
         "below the period"},
        {"cpu-beyond", "/osActivity/processors/1/cpu", 2, "osActivity.processors[1].cpu", "above 1"},
        {"same-cpu", "/osActivity/processors/1/cpu", 0, "osActivity.processors[1].cpu", "same processor"},
        {"unknown-thread", "/osActivity/processors/0/threads/0", 77, "osActivity.processors[0].threads[0]",
         "not a thread"},
        {"cause-too-long", "/osActivity/processors/0/wakeCauses/1/durationUs", 200,
         "osActivity.processors[0].wakeCauses[1]", "too short"},
        {"field-of-another-kind", "/osActivity/processors/1/wakeCauses/0/vector", 3,
         "osActivity.processors[1].wakeCauses[0].vector", "not a field of this kind"},
        {"kind", "/osActivity/processors/1/wakeCauses/0/kind", "nmi",
         "osActivity.processors[1].wakeCauses[0].kind", "expected \"ipi\""},
        {"idle-thread", "/osActivity/threads/0/tid", 0, "osActivity.threads[0].tid", "idle thread"},
        {"end-before-start", "/osActivity/processes/2/endUs", 100, "osActivity.processes[2].endUs",
         "after the start"},
        {"image-without-size", "/osActivity/images/0/path", "\\other.sys", "osActivity.images[0].size",
         "above 0"},
        {"sleeps-overlap",
         "/osActivity/sleeps/1",
         {{"atUs", 9000}, {"durationUs", 10}},
         "osActivity.sleeps[1].atUs",
         "in time order"},
        {"sleep-state", "/osActivity/sleeps/0/state", 1, "osActivity.sleeps[0].state", "a sleep state"},
        {"unknown-field", "/osActivity/idle", 1, "osActivity.idle", "unknown field"},
    };
    const std::string dir = pwr::test::makeTempDir("os-activity");
    for (const Case& c : cases) {
        json model = fixture();
        // Writing through a JSON pointer creates what is not there yet, so the same line changes a
        // value, adds an unknown field, or appends a second sleep to the array.
        model[json::json_pointer(c.pointer)] = c.value;
        const std::string path = dir + "/" + c.name + ".json";
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the model is loaded from it.
        std::ofstream(path) << model.dump();
        std::string error;
        EXPECT_EQ(pwr::os::MachineModel::load(path, error), nullptr) << c.name;
        // The colon after the field makes the match end there: an error about
        // wakeCauses[1].durationUs would not pass for one about wakeCauses[1].
        EXPECT_NE(error.find(std::string(c.field) + ": "), std::string::npos) << c.name << ": " << error;
        EXPECT_NE(error.find(c.problem), std::string::npos) << c.name << ": " << error;
    }
}

TEST(KernelEventGeneratorTest, EachCycleLeavesIdleHandlesItsCauseRunsItsThreadAndEntersIdle) {
    auto model = loadFixture();
    ASSERT_TRUE(model && model->osActivity());
    KernelEventGenerator generator(*model->osActivity(), kStart);
    // Processor 0: a clock interrupt with one expired timer, then an interrupt routine of
    // 5 us, then a DPC of 10 us; one cycle per 1000 us, busy for 200 us.
    std::vector<std::pair<int, uint64_t>> seen;  // opcode, ticks after the start
    // The limit is inclusive, and the last expected event, the idle entry of the third cycle,
    // falls exactly on it.
    for (const Taken& t : take(generator, 22'000)) {
        if (t.event.processor == 0 && isCycleEvent(t.event)) {
            seen.emplace_back(t.event.opcode, t.event.timestamp - kStart);
        }
    }
    // Cycles begin 10000 ticks apart and last 2000. Each leaves idle (58), reports its cause,
    // switches to its thread (36), switches back one tick before the end and enters idle (57). A
    // routine is reported when it ends, so the 5 us interrupt routine puts opcode 67 at 10000 + 50
    // and the switch one tick later; the 10 us DPC puts opcode 68 at 20000 + 100. The clock
    // interrupt and its timer take one tick each.
    const std::vector<std::pair<int, uint64_t>> expected = {
        {58, 0},     {79, 1},     {81, 2},     {36, 3},     {36, 1999},  {57, 2000},  // clock
        {58, 10000}, {67, 10050}, {36, 10051}, {36, 11999}, {57, 12000},              // isr
        {58, 20000}, {68, 20100}, {36, 20101}, {36, 21999}, {57, 22000},              // dpc
    };
    EXPECT_EQ(seen, expected);
}

TEST(KernelEventGeneratorTest, EventsComeInTimeOrderAndTheMachineSleepsQuietly) {
    auto model = loadFixture();
    ASSERT_TRUE(model && model->osActivity());
    KernelEventGenerator generator(*model->osActivity(), kStart);
    const std::vector<Taken> events = take(generator, 200'000);
    uint64_t last = 0;
    uint64_t sleep = 0;
    uint64_t resume = 0;
    std::size_t afterResume = 0;
    for (const Taken& t : events) {
        EXPECT_GE(t.event.timestamp, last);
        last = t.event.timestamp;
        const uint64_t ticks = t.event.timestamp - kStart;
        if (t.event.providerEvent) {
            // The sleep and the resume come from the power provider and carry an event id. Id 42
            // is the sleep, and the other one is taken as the resume.
            EXPECT_EQ(*t.event.source, pwr::os::kKernelPowerProviderGuid);
            (t.event.id == 42 ? sleep : resume) = ticks;
            if (t.event.id == 42) {
                EXPECT_EQ(at<uint32_t>(t.event, 0), 4u);  // S3
            }
        } else if (isCycleEvent(t.event)) {
            // Both ends of the sleep belong to the quiet time. Cycles of processor 0 begin every
            // 10000 ticks, so one would be due exactly at 50000 and another at 100000, and neither
            // may appear.
            EXPECT_FALSE(ticks >= 50'000 && ticks <= 100'000)
                << "opcode " << int(t.event.opcode) << " at " << ticks;
            afterResume += ticks > 100'000 ? 1 : 0;
        }
    }
    EXPECT_EQ(sleep, 50'000u);
    EXPECT_EQ(resume, 100'000u);
    // Without this the test would also pass for a generator that falls silent for good once the
    // machine has slept.
    EXPECT_GT(afterResume, 0u);
    // Nothing is due before the start, and nothing more up to where it stopped.
    KernelEvent event;
    // The generator has already been drained up to this limit, so asking again with the same limit
    // must not repeat an event.
    EXPECT_FALSE(generator.next(kStart + 200'000, event));
    KernelEventGenerator fresh(*model->osActivity(), kStart);
    // The first cycle begins at tick 0, so a limit one tick earlier is the closest that must still
    // give nothing.
    EXPECT_FALSE(fresh.next(kStart - 1, event));
}

TEST(KernelEventGeneratorTest, UserDataHoldWhatTheReadersOfTheEventsRead) {
    auto model = loadFixture();
    ASSERT_TRUE(model && model->osActivity());
    KernelEventGenerator generator(*model->osActivity(), kStart);
    // Counts the checks of the events that are looked for by their identity, so that the test does
    // not pass merely because none of them came.
    int checked = 0;
    for (const Taken& t : take(generator, 40'000)) {
        const KernelEvent& e = t.event;
        const pwr::os::Guid& source = *e.source;
        // The frequency change has to be tested first: the next branch takes any other power class
        // event of processor 0 and reads an idle state from it.
        if (source == pwr::os::kKernelPowerClassGuid && e.opcode == 51) {
            EXPECT_EQ(e.timestamp - kStart, 30'000u);
            EXPECT_EQ(at<uint32_t>(e, 4), 1600u);  // the new frequency
            EXPECT_EQ(at<uint32_t>(e, 8), 2800u);  // the one before
            ++checked;
        } else if (source == pwr::os::kKernelPowerClassGuid && e.processor == 0) {
            EXPECT_EQ(at<uint32_t>(e, 0), 1u);  // the idle state of processor 0
        } else if (source == pwr::os::kProcessClassGuid && at<uint32_t>(e, 8) == 400) {
            EXPECT_EQ(e.opcode, 1);
            EXPECT_EQ(at<uint32_t>(e, 12), 4u);
            // The user's SID begins at offset 52, and its second byte is the number of
            // sub-authorities. A SID has 8 fixed bytes and 4 for each sub-authority, so the image
            // name follows at 52 + 8 + 4 * n; with one sub-authority that is 64.
            const uint8_t subAuthorities = at<uint8_t>(e, 53);
            const std::size_t name = 60 + 4 * subAuthorities;
            ASSERT_LT(name, e.length);
            EXPECT_STREQ(reinterpret_cast<const char*>(e.data + name), "app.exe");
            std::u16string command;
            // The name is single-byte text, and "app.exe" with its terminator takes 8 bytes, so
            // the UTF-16 command line begins 8 bytes after it. The loop stops at the terminator,
            // or at the end of the data if there is none.
            for (std::size_t i = name + 8; i + 1 < e.length && at<uint16_t>(e, i) != 0; i += 2) {
                command.push_back(at<uint16_t>(e, i));
            }
            EXPECT_EQ(command, u"app.exe --run");
            ++checked;
        } else if (source == pwr::os::kImageClassGuid && e.opcode == 10 && at<uint32_t>(e, 16) == 400) {
            EXPECT_EQ(at<uint64_t>(e, 0), 0x7ff600000000u);
            EXPECT_EQ(at<uint64_t>(e, 8), 0x10000u);
            std::u16string path;
            for (std::size_t i = 56; i + 1 < e.length && at<uint16_t>(e, i) != 0; i += 2) {
                path.push_back(at<uint16_t>(e, i));
            }
            EXPECT_EQ(path, u"\\Device\\HarddiskVolume3\\app.exe");
            ++checked;
        } else if (source == pwr::os::kThreadClassGuid && e.opcode == 1 && at<uint32_t>(e, 4) == 1004) {
            EXPECT_EQ(at<uint32_t>(e, 0), 400u);
            // The address lies 0x1000 bytes into app.exe, whose image is loaded at 0x7ff600000000
            // with a size of 0x10000.
            EXPECT_EQ(at<uint64_t>(e, 48), 0x7ff600001000u);
            ++checked;
        } else if (source == pwr::os::kPerfInfoClassGuid && e.opcode == 67) {
            // The first field is a counter value, not a duration: the event is stamped when the
            // routine ends, and the field holds when it began.
            EXPECT_EQ(at<uint64_t>(e, 0), e.timestamp - 50);  // the routine ran 5 us
            EXPECT_EQ(at<uint64_t>(e, 8), 0xfffff80000101000u);
            EXPECT_EQ(at<uint8_t>(e, 16), 1u);
            EXPECT_EQ(at<uint16_t>(e, 17), 33u);
            ++checked;
        } else if (source == pwr::os::kPerfInfoClassGuid && e.opcode == 79) {
            EXPECT_EQ(at<uint16_t>(e, 8), 9u);
        } else if (source == pwr::os::kPerfInfoClassGuid && e.opcode == 81) {
            EXPECT_EQ(at<uint64_t>(e, 16), 0xfffff80000101200u);
        } else if (source == pwr::os::kThreadClassGuid && e.opcode == 36 && at<uint32_t>(e, 0) == 1004) {
            EXPECT_EQ(at<uint32_t>(e, 4), 0u);  // from the idle thread
            EXPECT_EQ(at<uint8_t>(e, 8), 9u);   // the thread's priority
        }
    }
    EXPECT_GE(checked, 5);
}

TEST(KernelEventGeneratorTest, TheRundownListsWhatLivesAtItsTime) {
    auto model = loadFixture();
    ASSERT_TRUE(model && model->osActivity());
    struct Case {
        uint64_t ticks;
        std::vector<std::pair<std::string, uint64_t>> expected;  // class, process/thread id or image base
    };
    // The lists are compared in order: processes first, then threads, then images. At tick 0 only
    // what lives from the beginning is listed. At 2000 the two programs have started, and at 45000
    // helper.exe (500) is gone together with its thread 1006 and its library.
    const std::vector<Case> cases = {
        {0, {{"Process", 4}, {"Thread", 1005}, {"Image", 0xfffff80000100000}}},
        {2'000,
         {{"Process", 4},
          {"Process", 400},
          {"Process", 500},
          {"Thread", 1004},
          {"Thread", 1005},
          {"Thread", 1006},
          {"Image", 0xfffff80000100000},
          {"Image", 0x7ff600000000},
          {"Image", 0x7ff700000000}}},
        {45'000,  // helper.exe, its thread and its library have ended
         {{"Process", 4},
          {"Process", 400},
          {"Thread", 1004},
          {"Thread", 1005},
          {"Image", 0xfffff80000100000},
          {"Image", 0x7ff600000000}}},
    };
    for (const Case& c : cases) {
        // Each case takes a new generator on which next() has not been called, so the rundown has
        // to work out what lives at its time without the earlier events having been taken.
        KernelEventGenerator generator(*model->osActivity(), kStart);
        generator.startRundown(kStart + c.ticks);
        std::vector<std::pair<std::string, uint64_t>> seen;
        for (KernelEvent e; generator.nextRundown(e);) {
            // Opcode 3 sets the rundown apart from starts (1) and ends (2). Its events all carry
            // the time of the rundown, not the time at which the thing began.
            EXPECT_EQ(e.opcode, 3);
            EXPECT_EQ(e.timestamp, kStart + c.ticks);
            if (*e.source == pwr::os::kProcessClassGuid) {
                seen.emplace_back("Process", at<uint32_t>(e, 8));
            } else if (*e.source == pwr::os::kThreadClassGuid) {
                seen.emplace_back("Thread", at<uint32_t>(e, 4));
            } else {
                seen.emplace_back("Image", at<uint64_t>(e, 0));
            }
        }
        EXPECT_EQ(seen, c.expected) << c.ticks;
    }
}

// A kernel logger on the model: its flag words, set a while after its start, still select
// the events from the start on; the rundown closes the file.
TEST(KernelEventGeneratorTest, AKernelLoggerRecordsTheActivityFromItsStartWithTheWordsSetLater) {
    pwr::test::ScopedMachineModel model(pwr::test::fixtureMachine("os_activity.json"));
    ASSERT_TRUE(model.loaded()) << pwr::os::machineModelError();
    pwr::test::ScopedTempDir dir("kernel-activity-session");
    const std::string file = dir.path() + "/kernel.etl";
    pwr::test::TestSession session(pwr::os::kKernelLoggerName, file);
    ASSERT_EQ(session.status(), 0u);
    // By the end of this pause the frequency change at 3 ms and the end of helper.exe, gone by 4.5
    // ms, are already past, while no flag word has been set yet. They can only reach the file if
    // the words count from the start.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    uint32_t words[pwr::os::kSystemTraceFlagWords] = {};
    words[4] = pwr::os::kPowerGroup.mask;  // the power class alone
    words[0] = pwr::os::kProcessGroup.mask;
    ASSERT_EQ(pwr::os::setSystemTraceFlags(session.handle(), words, sizeof(words)), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(session.stop(), 0u);

    pwr::os::TraceFileReader reader;
    ASSERT_EQ(reader.open(file), 0u);
    const uint64_t start = reader.info().startCounter;
    std::set<std::pair<std::string, int>> kinds;
    // Starts at the largest value, so that a file without an idle exit of processor 0 fails the
    // comparison with the start at the end.
    uint64_t firstIdleExit = UINT64_MAX;
    for (pwr::os::EventRecord record; reader.next(record);) {
        const pwr::os::Guid& source = record.eventHeader.providerId;
        const int opcode = record.eventHeader.eventDescriptor.opcode;
        kinds.emplace(source == pwr::os::kKernelPowerClassGuid ? "Power"
                      : source == pwr::os::kProcessClassGuid   ? "Process"
                                                               : "other",
                      opcode);
        if (source == pwr::os::kKernelPowerClassGuid && opcode == 58 &&
            record.bufferContext.processorIndex == 0) {
            firstIdleExit = std::min(firstIdleExit, record.eventHeader.timeStamp);
        }
    }
    EXPECT_EQ(reader.status(), 0u);
    // Power 51 and Process 2 happened before the words were set, and Process 3 is the rundown
    // written at the stop. An event of a class that was not selected would appear as "other" and
    // break the equality.
    EXPECT_EQ(
        kinds,
        (std::set<std::pair<std::string, int>>{
            {"Power", 51}, {"Power", 57}, {"Power", 58}, {"Process", 1}, {"Process", 2}, {"Process", 3}}));
    EXPECT_EQ(firstIdleExit, start);  // processor 0's first cycle begins with the recording
}

}  // namespace
