// S0i3 debug: reason fields in the status words, the groups the keys and messages make, the
// counts between words, counter resets, payload sizes, the reset rules and the run-state hook.
#include "plugins/platform/pmc/s0i3_dbg.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/metrics/metric_test_support.h"
#include "plugins/driver_message.h"
#include "plugins/platform/link/link_test_support.h"

namespace {

using pwr::test::driverMessage;
using pwr::test::valuesRecord;
using pwr::test::wordPayload;
using Elements = std::vector<std::string>;
using Values = std::vector<std::pair<std::string, std::string>>;

constexpr int kS0i3DbgTestSid = 35;

TEST(S0i3DbgReasonTest, FieldValueCutsTheMaskAndWrapsTheStartingBit) {
    const struct {
        uint32_t startingBit;
        uint64_t mask;
        uint64_t word;
        uint32_t value;
    } cases[] = {
        {8, 0xFF, 0x0900, 9},
        {70, 0xFF, 0x0240, 9},                       // bit 70 of a 64-bit word is bit 6
        {0, 0x1FFFFFFFFull, 0x1FFFFFFFFull, 0xFFFFFFFFu},  // only the mask's low 32 bits apply
    };
    for (const auto& c : cases) {
        S0i3DbgReason reason;
        reason.startingBit = c.startingBit;
        reason.mask = c.mask;
        EXPECT_EQ(reason.fieldValue(c.word), c.value) << c.startingBit;
    }
}

class S0i3DbgTest : public pwr::test::MetricTest {
  protected:
    void SetUp() override {
        MetricTest::SetUp();
        plugin.setSID(kS0i3DbgTestSid);
        plugin.beginRun(pwr::RunPhase::kPostProcessing);
    }
    // Message 2 reads the BLK word, message 3 the WAK word.
    void setUp(const Values& keys) {
        for (const auto& [id, name] : std::vector<std::pair<int, const char*>>{{2, "BLK"}, {3, "WAK"}}) {
            pwr::MsgMetadata message(kS0i3DbgTestSid, 0, id);
            message.setMsgName(name);
            ASSERT_EQ(plugin.processMetadata(&message), 0);
        }
        ASSERT_EQ(plugin.processMetadata(valuesRecord(kS0i3DbgTestSid, 0, keys).get()), 0);
        ASSERT_EQ(plugin.initReports(nullptr, metadata), 0);
    }
    int sample(uint64_t tsc, uint64_t word, int reason = -1, uint8_t msgId = 2) {
        if (reason >= 0) {
            plugin.reset(static_cast<Plugin::ResetReason>(reason), tsc, metadata);
        }
        auto message = driverMessage(tsc, {kS0i3DbgTestSid, 0, msgId, 0}, wordPayload(std::vector<uint64_t>{word}));
        return plugin.process(metadata, &message->record);
    }
    Elements elements() {
        EXPECT_EQ(plugin.finalizeReports(), 0);
        return stream.elementsStartingWith("");
    }

    S0i3Dbg plugin;
};

const Values kPcie = {{"X_BLK:PCIE_STARTING-BIT", "8"}, {"X_BLK:PCIE_MASK", "0xFF"}};

TEST_F(S0i3DbgTest, CountsBetweenWordsAndCounterResets) {
    setUp(kPcie);
    ASSERT_EQ(sample(100, 0x0500), 0);  // the baseline
    ASSERT_EQ(sample(200, 0x0900), 0);  // 4
    ASSERT_EQ(sample(300, 0x0500), 0);  // went down: a counter reset, only the new baseline
    ASSERT_EQ(sample(400, 0x0700), 0);  // 2, over the 100 ticks since the reset
    // The reset's interval is not measured, never merged into the next one's.
    EXPECT_EQ(elements(), (Elements{"/PCIE=4@200", "/PCIE=2@100"}));
    EXPECT_NE(environment->errors().text().find(
                  "ERROR: s0i3-sstate-dbg: The counter of reason PCIE in status word BLK went from 9 to 5"),
              std::string::npos)
        << environment->errors().text();
}

TEST_F(S0i3DbgTest, ReasonsOfAGroupInNameOrderUnderOneEntity) {
    setUp({{"X_WAK:USB_STARTING-BIT", "0"}, {"X_WAK:USB_MASK", "0xFF"}, {"X_WAK:TIMER_MASK", "0xFF"}});
    ASSERT_EQ(sample(100, 1, -1, 3), 0);
    ASSERT_EQ(sample(200, 4, -1, 3), 0);
    EXPECT_EQ(elements(), (Elements{"/TIMER=3@200", "/USB=3@200"}));
}

TEST_F(S0i3DbgTest, BadKeysAndUnknownMessagesMakeNothing) {
    environment->env().setVerbosity(PW_LOG_LEVEL_DEBUG);
    setUp({{"X_BLK_MASK", "1"}, {"X_BLK:PCIE_MASK_2", "1"}, {"X_BLK:PCIE_OTHER", "1"}});
    EXPECT_NE(logged().find("bad syntax of metric metadata from configuration: X_BLK_MASK=1"), std::string::npos);
    EXPECT_NE(logged().find("bad syntax of metric metadata from configuration: X_BLK:PCIE_MASK_2=1"),
              std::string::npos);
    // Only the key with three parts and a ":" made its group, without a reason.
    ASSERT_NE(plugin.group("BLK"), nullptr);
    EXPECT_EQ(plugin.group("X"), nullptr);
    EXPECT_EQ(sample(100, 0x0500, -1, 3), 1);  // WAK: a message name without keys
    EXPECT_EQ(sample(100, 0x0500, -1, 7), 1);  // no message metadata
    EXPECT_NE(logged().find("cannot locate s0i3Dbg instances"), std::string::npos);
    auto shortMessage = driverMessage(200, {kS0i3DbgTestSid, 0, 2, 0}, {1, 2, 3, 4});
    EXPECT_EQ(plugin.process(metadata, &shortMessage->record), 1);
    EXPECT_NE(logged().find("holds 4 bytes, 8 expected"), std::string::npos);
}

TEST_F(S0i3DbgTest, ResetRules) {
    setUp(kPcie);
    ASSERT_EQ(sample(100, 0x0100), 0);
    ASSERT_EQ(sample(200, 0x0300, 1), 0);  // reason 1: ignored altogether
    ASSERT_EQ(sample(300, 0x0400), 0);     // 3 since the word at 100
    ASSERT_EQ(sample(400, 0x0600, 0), 0);  // reason 0: the baseline, nothing counted
    ASSERT_EQ(sample(450, 0x0700), 0);     // 1 over the 50 ticks since the reset
    EXPECT_EQ(elements(), (Elements{"/PCIE=3@300", "/PCIE=1@50"}));
}

TEST_F(S0i3DbgTest, EachRunStartsWithoutGroups) {
    setUp(kPcie);
    plugin.beginRun(pwr::RunPhase::kPostProcessing);
    EXPECT_EQ(plugin.group("BLK"), nullptr);
    EXPECT_EQ(sample(100, 0x0500), 1);
}

}  // namespace
