// Thread message queues, the per-thread component runtime and connected standby.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "os/com.h"
#include "os/connected_standby.h"
#include "os/error.h"
#include "os/message_queue.h"
#include "os/scoped_machine_model.h"
#include "os/sync.h"
#include "support/test_support.h"

namespace {

using namespace pwr::os;

TEST(MessageQueueTest, APostedMessageEndsOneWait) {
    Event event(true, false);
    Waitable* objects[] = {&event};
    const uint32_t self = currentThreadId();
    std::thread poster([self] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(postThreadMessage(self, 0x12));
    });
    EXPECT_EQ(waitForAnyOrMessage(objects, 1, 5000), kWaitObject0 + 1);
    poster.join();
    // The message stays queued, but it ended its wait already.
    EXPECT_EQ(waitForAnyOrMessage(objects, 1, 20), kWaitTimedOut);
    uint32_t message = 0;
    ASSERT_TRUE(takeThreadMessage(message));
    EXPECT_EQ(message, 0x12u);
    EXPECT_FALSE(takeThreadMessage(message));
    // The objects still count, and come first.
    event.set();
    EXPECT_TRUE(postThreadMessage(self, 1));
    EXPECT_EQ(waitForAnyOrMessage(objects, 1, 0), kWaitObject0);
    EXPECT_TRUE(takeThreadMessage(message));
}

TEST(MessageQueueTest, PostingNeedsAThreadOfThisProcessAndHotKeysAreNotOffered) {
    EXPECT_FALSE(postThreadMessage(0, 1));
    EXPECT_EQ(getLastError(), 1444u);
    EXPECT_FALSE(postThreadMessage(0x7FFFFFF0, 1));
    EXPECT_EQ(getLastError(), 1444u);
    EXPECT_FALSE(registerHotKey(1, kModifierAlt, 0x53));
    EXPECT_EQ(getLastError(), static_cast<uint32_t>(kErrorNotSupported));
    Waitable* nullEntry[] = {nullptr};
    EXPECT_EQ(waitForAnyOrMessage(nullEntry, 1, 0), kWaitFailed);
}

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
    EXPECT_EQ(coInitializeEx(true), kSOk);
    coUninitialize();
}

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
        std::remove((m_dir + "/connected_standby.log").c_str());
        const std::string path = !c.model ? "" : modelWith(c.section);
        pwr::test::ScopedMachineModel machine(path);
        ASSERT_EQ(machine.loaded() || !c.model, true) << c.name << machineModelError();
        ASSERT_EQ(coInitializeEx(true), kSOk);
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_EQ(requestConnectedStandby(30000), c.expected) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2)) << c.name;
        coUninitialize();
        EXPECT_EQ(log(), c.logLine) << c.name;
    }
}

TEST_F(ConnectedStandbyTest, NeedsTheComponentRuntimeAndAReadableSection) {
    EXPECT_EQ(requestConnectedStandby(1000), kNotInitialized);
    pwr::test::ScopedMachineModel machine(modelWith({{"maxSleepMs", "many"}}));
    EXPECT_FALSE(machine.loaded());
    EXPECT_NE(machineModelError().find("connectedStandby.maxSleepMs"), std::string::npos) << machineModelError();
}

}  // namespace
