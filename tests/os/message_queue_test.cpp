// Thread message queues, the per-thread component runtime and connected standby.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "os/clock.h"
#include "os/com.h"
#include "os/connected_standby.h"
#include "os/connected_standby_model.h"
#include "os/error.h"
#include "os/message_queue.h"
#include "os/scoped_machine_model.h"
#include "os/sync.h"
#include "os/trace_test_support.h"
#include "support/test_support.h"

// The tests live in the os layer's namespace rather than importing it, so that its names
// stay out of the other sources compiled in the same batch.
namespace pwr::os {

namespace {

// The poster sleeps first so that the wait is normally already under way when the message arrives.
// This covers waking a blocked wait, not just noticing a message that was queued earlier.
TEST(MessageQueueTest, APostedMessageEndsOneWait) {
    Event event(true, false);
    Waitable* objects[] = {&event};
    // Taken outside the lambda, because inside it the call would give the poster's own id and the
    // message would go to the wrong queue.
    const uint32_t self = currentThreadId();
    std::thread poster([self] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(postThreadMessage(self, 0x12));
    });
    // A message is reported as the index one past the last object: with one object, that is
    // kWaitObject0 + 1. The event is still unset here, so only the message can end the wait before
    // the timeout.
    EXPECT_EQ(waitForAnyOrMessage(objects, 1, 5000), kWaitObject0 + 1);
    poster.join();
    // The message stays queued, but it ended its wait already.
    EXPECT_EQ(waitForAnyOrMessage(objects, 1, 20), kWaitTimedOut);
    uint32_t message = 0;
    ASSERT_TRUE(takeThreadMessage(message));
    EXPECT_EQ(message, 0x12u);
    // Taking a message removes it, so the second take finds the queue empty.
    EXPECT_FALSE(takeThreadMessage(message));
    // The objects still count, and come first.
    event.set();
    // Now the event and a new message are both ready, and the zero timeout makes the wait a plain
    // poll. The result must be the object's index, 0, not the message's, 1.
    EXPECT_TRUE(postThreadMessage(self, 1));
    EXPECT_EQ(waitForAnyOrMessage(objects, 1, 0), kWaitObject0);
    // Empties the queue, which belongs to the thread and would otherwise carry the message into
    // later tests run on it.
    EXPECT_TRUE(takeThreadMessage(message));
}

TEST(MessageQueueTest, PostingNeedsAThreadOfThisProcessAndHotKeysAreNotOffered) {
    EXPECT_FALSE(postThreadMessage(0, 1));
    EXPECT_EQ(getLastError(), 1444u);
    EXPECT_FALSE(postThreadMessage(0x7FFFFFF0, 1));
    EXPECT_EQ(getLastError(), 1444u);
    EXPECT_FALSE(registerHotKey(1, kModifierAlt, 0x53));
    EXPECT_EQ(getLastError(), static_cast<uint32_t>(kErrorNotSupported));
    // A null entry fails the whole wait at once; it is not skipped or reported as a timeout.
    Waitable* nullEntry[] = {nullptr};
    EXPECT_EQ(waitForAnyOrMessage(nullEntry, 1, 0), kWaitFailed);
}

// Follows one thread's count: the refused mode adds nothing, the two accepted calls bring it to 2,
// and the first uninitialise leaves 1, so the runtime is still up. kSFalse therefore needs its own
// coUninitialize just as kSOk does.
TEST(ComTest, InitialisationNestsPerThread) {
    EXPECT_FALSE(isComInitialized());
    EXPECT_EQ(coInitializeEx(false), kChangedMode);
    EXPECT_EQ(coInitializeEx(true), kSOk);
    EXPECT_EQ(coInitializeEx(true), kSFalse);
    std::thread([] { EXPECT_FALSE(isComInitialized()); }).join();
    coUninitialize();
    EXPECT_TRUE(isComInitialized());
    coUninitialize();
    EXPECT_FALSE(isComInitialized());
    coUninitialize();  // one too many does nothing
    // kSOk rather than kSFalse shows that the count is back at exactly zero, and that the surplus
    // call did not push it below.
    EXPECT_EQ(coInitializeEx(true), kSOk);
    coUninitialize();
}

// m_dir must stay declared before m_state: members are initialised in declaration order, and
// m_state is built from the directory's path.
class ConnectedStandbyTest : public ::testing::Test {
  protected:
    ConnectedStandbyTest() : m_dir(pwr::test::makeTempDir("connected-standby")), m_state("PAVRIT_STATE_DIR", m_dir) {}

    // The demo machine with the section (none for null), as a model file of its own.
    std::string modelWith(const nlohmann::json& section) {
        std::ifstream in(pwr::test::demoMachine());
        nlohmann::json model = nlohmann::json::parse(in);
        if (section.is_null()) {
            model.erase("connectedStandby");
        } else {
            model["connectedStandby"] = section;
        }
        const std::string path = m_dir + "/model.json";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before a caller loads it. Each call overwrites the same model.json.
        std::ofstream(path) << model.dump();
        return path;
    }
    std::string log() { return pwr::test::fileText(m_dir + "/connected_standby.log"); }

    std::string m_dir;
    pwr::test::ScopedEnvVar m_state;
};

TEST_F(ConnectedStandbyTest, TheMachineModelAnswers) {
    struct Case {
        const char* name;
        bool model;
        // A nullptr here becomes a JSON null, which modelWith takes as the order to erase the
        // section.
        nlohmann::json section;
        HResult expected;
        const char* logLine;
    } cases[] = {
        {"no model", false, nullptr, kClassNotRegistered, "refused 0x80040154 (wake-up after 30000 ms)\n"},
        {"no section", true, nullptr, kClassNotRegistered, "refused 0x80040154 (wake-up after 30000 ms)\n"},
        {"not supported", true, {{"result", "0x80070032"}}, kStandbyNotSupported,
         "refused 0x80070032 (wake-up after 30000 ms)\n"},
        {"sleeps at most the cap", true, {{"maxSleepMs", 30}}, kSOk, "wake-up after 30000 ms (slept 30 ms)\n"},
    };
    for (const Case& c : cases) {
        // Starts each case without a log, so that the comparison below sees one case's line only.
        // The result is ignored because the first case has no file to remove.
        std::remove((m_dir + "/connected_standby.log").c_str());
        const std::string path = !c.model ? "" : modelWith(c.section);
        pwr::test::ScopedMachineModel machine(path);
        ASSERT_EQ(machine.loaded() || !c.model, true) << c.name << machineModelError();
        ASSERT_EQ(coInitializeEx(true), kSOk);
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_EQ(requestConnectedStandby(30000), c.expected) << c.name;
        // The request asks for 30000 ms, so finishing within two seconds shows that the 30 ms cap,
        // or the refusal, really cut the sleep short.
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2)) << c.name;
        coUninitialize();
        EXPECT_EQ(log(), c.logLine) << c.name;
    }
}

TEST_F(ConnectedStandbyTest, NeedsTheComponentRuntimeAndAReadableSection) {
    // The runtime is checked ahead of the model: without a model but with the runtime up, the test
    // above gets kClassNotRegistered instead.
    EXPECT_EQ(requestConnectedStandby(1000), kNotInitialized);
    // A value of the wrong type in this section makes the whole model fail to load, and the error
    // names the field by its dotted path.
    pwr::test::ScopedMachineModel machine(modelWith({{"maxSleepMs", "many"}}));
    EXPECT_FALSE(machine.loaded());
    EXPECT_NE(machineModelError().find("connectedStandby.maxSleepMs"), std::string::npos) << machineModelError();
}

// The timeline's events are written by the system itself, whether or not a platform power
// driver plays the other steps: each carries its step's planned instant, and a step after
// entry that falls after the wake is left out.
TEST_F(ConnectedStandbyTest, TimelineEventsAreWrittenStampedWithTheirPlannedInstants) {
    const nlohmann::json pep = {{"provider", "Microsoft-Windows-Kernel-Pep"}};
    nlohmann::json withData = pep;
    withData["id"] = 9;
    withData["data"] = {{{"u32", 7}}, {{"utf16z", "A"}}};
    nlohmann::json bare = pep;
    bare["id"] = 10;
    // The steps are listed out of time order on purpose. The 1000 ms request is capped at 100 ms,
    // so the step at 200 ms falls after the wake and is dropped, while the afterWakeMs step comes
    // last, at 100 + 5 ms.
    const nlohmann::json section = {{"maxSleepMs", 100},
                                    {"timeline",
                                     {{{"afterWakeMs", 5}, {"event", bare}},
                                      {{"atMs", 10}, {"event", withData}},
                                      {{"atMs", 200}, {"event", withData}}}}};
    pwr::test::ScopedMachineModel machine(modelWith(section));
    ASSERT_TRUE(machine.loaded()) << machineModelError();
    Guid provider;
    ASSERT_TRUE(knownProviderGuid("Microsoft-Windows-Kernel-Pep", provider));
    const std::string file = m_dir + "/standby.etl";
    {
        pwr::test::TestSession session("standby-events", file);
        ASSERT_EQ(session.status(), 0u);
        ASSERT_EQ(session.enable(provider), 0u);
        ASSERT_EQ(coInitializeEx(true), kSOk);
        // Read before the request, so it can't be later than the entry into standby; that makes
        // before + 10 ms a valid lower bound for the first event.
        const uint64_t before = queryPerformanceCounter();
        EXPECT_EQ(requestConnectedStandby(1000), kSOk);
        coUninitialize();
        // The session is stopped before its file is read back.
        ASSERT_EQ(session.stop(), 0u);
        const pwr::test::ReadBack read = pwr::test::readFile(file);
        ASSERT_EQ(read.records.size(), 2u);
        const EventRecord& first = read.records[0].image;
        const EventRecord& second = read.records[1].image;
        constexpr uint64_t kTicksPerMs = kPerformanceFrequency / 1000;
        EXPECT_EQ(first.eventHeader.providerId, provider);
        EXPECT_EQ(first.eventHeader.eventDescriptor.id, 9);
        EXPECT_GE(first.eventHeader.timeStamp, before + 10 * kTicksPerMs);
        // The explicit length keeps the embedded zero bytes. The first four are 7 as a
        // little-endian u32; the last four are "A" and its terminator at two bytes each.
        EXPECT_EQ(read.records[0].data, std::string("\x07\0\0\0A\0\0\0", 8));
        EXPECT_EQ(first.bufferContext.processorIndex, 0);
        EXPECT_EQ(second.eventHeader.eventDescriptor.id, 10);
        // An exact comparison works because both stamps are planned instants, free of scheduling
        // delay: 105 - 10 = 95 ms.
        EXPECT_EQ(second.eventHeader.timeStamp - first.eventHeader.timeStamp, (100 + 5 - 10) * kTicksPerMs);
        EXPECT_TRUE(read.records[1].data.empty());
    }
}

TEST_F(ConnectedStandbyTest, MalformedTimelineEventsAreRefusedNamingTheField) {
    struct Case {
        const char* name;
        const char* step;
        const char* field;
    } cases[] = {
        {"unknown provider", R"({"atMs": 0, "event": {"provider": "Other", "id": 1}})",
         "connectedStandby.timeline[0].event.provider: not a provider this system records"},
        {"no id", R"({"atMs": 0, "event": {"provider": "Microsoft-Windows-PDC"}})",
         "connectedStandby.timeline[0].event.id"},
        {"unknown field kind",
         R"({"atMs": 0, "event": {"provider": "Microsoft-Windows-PDC", "id": 1, "data": [{"i32": 1}]}})",
         "connectedStandby.timeline[0].event.data[0]: "},
        {"unknown member", R"({"atMs": 0, "event": {"provider": "Microsoft-Windows-PDC", "id": 1, "cpu": 1}})",
         "connectedStandby.timeline[0].event"},
        {"with a query", R"({"atMs": 0, "query": "count", "event": {"provider": "Microsoft-Windows-PDC", "id": 1}})",
         "connectedStandby.timeline[0]: a step has one of"},
    };
    for (const Case& c : cases) {
        // The explicit array call makes sure the single step is wrapped in a list, giving it the
        // index 0 that the expected messages name.
        nlohmann::json section = {{"timeline", nlohmann::json::array({nlohmann::json::parse(c.step)})}};
        pwr::test::ScopedMachineModel machine(modelWith(section));
        EXPECT_FALSE(machine.loaded()) << c.name;
        // Only a part of the message is matched, so each entry pins the path of the field and,
        // where given, the start of the reason.
        EXPECT_NE(machineModelError().find(c.field), std::string::npos) << c.name << ": " << machineModelError();
    }
}

// A device name of the timeline is UTF-8 in the model and UTF-16 in the event: characters
// past ASCII, and past the 16-bit plane, arrive whole.
TEST(StandbyTimelineTest, DeviceNamesKeepTheirCharactersPastAscii) {
    // The name is spelled as UTF-8 bytes, so the test doesn't depend on the source file's
    // encoding. The last character takes four bytes here and becomes a surrogate pair, two UTF-16
    // units, in the result.
    const nlohmann::json section = nlohmann::json::array(
        {{{"atMs", 1u},
          {"device", {{"name", "\\_SB.\xC3\x84\xC3\x96\xE2\x82\xAC\xF0\x9D\x84\x9E"}, {"type", 1u}, {"state", 0u}}}}});
    const std::vector<StandbyTimelineStep> steps = model::readStandbyTimeline(section, "connectedStandby.timeline");
    // Must stop the test on failure, since the next line indexes the first step.
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].step.deviceName, u"\\_SB.\u00C4\u00D6\u20AC\U0001D11E");
}

}  // namespace

}  // namespace pwr::os
