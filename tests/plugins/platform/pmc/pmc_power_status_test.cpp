// PMC power status: the kinds the configuration names, the bits of each word, payloads too
// short for a word, the reset rule and the Ever Observed tables.
#include "plugins/platform/pmc/pmc_power_status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/metrics/metric_test_support.h"
#include "plugins/driver_message.h"
#include "plugins/feature_table/static_table_rows.h"
#include "plugins/platform/link/link_test_support.h"

namespace {

using pwr::test::driverMessage;
using pwr::test::operationsMessage;
using pwr::test::valuesRecord;
using pwr::test::wordPayload;
using Rows = std::vector<std::vector<std::string>>;

// Feeds hand-made samples to the power status plug-in and checks which components its Ever
// Observed tables mark Y or N. A test first calls setUp, which registers the word order, then the
// component bits, and then makes the reports. It delivers payloads with sample, and
// finalizeReports must run before everObserved reads the rows back. A word's place in the payload
// is the place of its operation name, by default power gated, D3, D0i3.
constexpr int kPmcPowerStatusTestSid = 5;

class PMCPowerStatusTest : public pwr::test::MetricTest {
  protected:
    void SetUp() override {
        MetricTest::SetUp();
        environment->env().setWriterStream(summaries.stream());
        plugin.setSID(kPmcPowerStatusTestSid);
        plugin.beginRun(pwr::RunPhase::kPostProcessing);
    }
    // Each pair is a metadata key, which carries kind and component, and a bit number as text:
    // PMC-POWER-STATUS_PMC-D3_XHCI with 3 puts XHCI on bit 3 of the D3 word. The function returns
    // void because ASSERT_EQ requires it.
    void setUp(const std::vector<std::pair<std::string, std::string>>& bits,
               const std::vector<std::string>& words = {"PMC-POWERGATED", "PMC-D3", "PMC-D0i3"}) {
        std::vector<std::string> operations;
        for (const std::string& word : words) {
            operations.push_back("PMC-POWER-STATUS_" + word + "_MMIO");
        }
        ASSERT_EQ(plugin.processMetadata(operationsMessage(kPmcPowerStatusTestSid, 0, 0, operations).get()), 0);
        ASSERT_EQ(plugin.processMetadata(valuesRecord(kPmcPowerStatusTestSid, 0, bits).get()), 0);
        ASSERT_EQ(plugin.initReports(nullptr, metadata), 0);
    }
    // A negative reason means no reset. Otherwise the reset carries the sample's own TSC and comes
    // just before it, which makes this the sample at the reset.
    int sample(uint64_t tsc, const std::vector<uint64_t>& words, int reason = -1) {
        if (reason >= 0) {
            plugin.reset(static_cast<Plugin::ResetReason>(reason), tsc, metadata);
        }
        auto message = driverMessage(tsc, {kPmcPowerStatusTestSid, 0, 0, 0}, wordPayload(words));
        return plugin.process(metadata, &message->record);
    }
    // Looking up an unknown title inserts an empty table, so a missing table and one without rows
    // look alike here. To test for absence, use count before asking for that title.
    Rows everObserved(const std::string& kind) {
        return summaries.staticTables["PMC Status (" + kind + ") Summary - Sampled: Ever Observed"].rows;
    }

    // Declared before the plug-in, so it is destroyed after it.
    pwr::test::StaticTableRows summaries;
    PMCPowerStatus plugin;
};

TEST_F(PMCPowerStatusTest, EachKindReportsItsComponentsBits) {
    setUp({{"PMC-POWER-STATUS_PMC-POWERGATED_ISH", "40"},
           {"PMC-POWER-STATUS_PMC-D3_XHCI", "3"},
           {"PMC-POWER-STATUS_PMC-D3_AUDIO", "4"},
           {"PMC-POWER-STATUS_PMC-D3_NVME", "2"},
           {"PMC-POWER-STATUS_PMC-D0i3_I2C0", "70"}});  // bit 70 of a 64-bit word is bit 6
    // 0x18 sets bits 3 and 4: XHCI and AUDIO are seen in D3, NVME on bit 2 is not. Bit 40 is lost
    // if the word is read as 32 bits.
    ASSERT_EQ(sample(1000, {uint64_t{1} << 40, 0x18, 0}), 0);
    // ISH, XHCI and AUDIO are clear again here and still end as Y, since one sighting is enough.
    ASSERT_EQ(sample(2000, {0, 0, 0x40}), 0);
    ASSERT_EQ(plugin.finalizeReports(), 0);
    EXPECT_EQ(everObserved("Power Gated"), (Rows{{"ISH", "Y"}}));
    // Rows come in name order, not in the order of the configuration.
    EXPECT_EQ(everObserved("D3"), (Rows{{"AUDIO", "Y"}, {"NVME", "N"}, {"XHCI", "Y"}}));
    EXPECT_EQ(everObserved("D0i3"), (Rows{{"I2C0", "Y"}}));
}

TEST_F(PMCPowerStatusTest, OnlyKindsWithComponentsHaveContainers) {
    // No power-gated component: the element stands on the first D0i3 one.
    setUp({{"PMC-POWER-STATUS_PMC-D0i3_I2C0", "6"}, {"X_PMC-POWERGATED_PMC-D3_GBE", "1"}});
    // Bit 1 is set in the first two words, but GBE is looked up in the power-gated word alone.
    ASSERT_EQ(sample(1000, {0x2, 0x2, 0x40}), 0);
    ASSERT_EQ(plugin.finalizeReports(), 0);
    // A key naming two kinds belongs to the first.
    EXPECT_EQ(everObserved("Power Gated"), (Rows{{"GBE", "Y"}}));
    EXPECT_TRUE(summaries.staticTables.count("PMC Status (D3) Summary - Sampled: Ever Observed") == 0);
    EXPECT_EQ(everObserved("D0i3"), (Rows{{"I2C0", "Y"}}));
}

TEST_F(PMCPowerStatusTest, AKindBeyondThePayloadIsSkipped) {
    setUp({{"PMC-D3_XHCI", "3"}, {"PMC-D0i3_I2C0", "6"}});
    ASSERT_EQ(sample(1000, {0, 0x8}), 0);  // 16 bytes: two words, D0i3 at position 2 absent
    // Seven bytes do not fill one 64-bit word. The call still succeeds, and what the first sample
    // showed stands.
    auto odd = driverMessage(2000, {kPmcPowerStatusTestSid, 0, 0, 0}, std::vector<uint8_t>(7, 0xFF));
    ASSERT_EQ(plugin.process(metadata, &odd->record), 0);
    ASSERT_EQ(plugin.finalizeReports(), 0);
    EXPECT_EQ(everObserved("D3"), (Rows{{"XHCI", "Y"}}));
    EXPECT_TRUE(everObserved("D0i3").empty());
}

// A status word of all ones was not read: no component of its kind is "ever in state" from
// it, the other kinds keep theirs, and the loss is said once.
TEST_F(PMCPowerStatusTest, AStatusWordReadingAllOnesGivesNoStateAndIsSaidOnce) {
    setUp({{"PMC-POWER-STATUS_PMC-POWERGATED_ISH", "40"},
           {"PMC-POWER-STATUS_PMC-D3_XHCI", "3"},
           {"PMC-POWER-STATUS_PMC-D3_NVME", "2"}});
    constexpr uint64_t kOnes = ~uint64_t{0};
    // All ones includes bit 2, so counting this word would turn NVME into Y. XHCI gets its Y from
    // the 0x8 at TSC 2000.
    ASSERT_EQ(sample(1000, {uint64_t{1} << 40, kOnes, 0}), 0);
    ASSERT_EQ(sample(2000, {0, 0x8, 0}), 0);
    ASSERT_EQ(sample(3000, {0, kOnes, 0}), 0);
    ASSERT_EQ(plugin.finalizeReports(), 0);
    EXPECT_EQ(everObserved("Power Gated"), (Rows{{"ISH", "Y"}}));
    EXPECT_EQ(everObserved("D3"), (Rows{{"NVME", "N"}, {"XHCI", "Y"}}));
    EXPECT_EQ(environment->errors().text(),
              "ERROR: pmc-ip-status: The D3 status word reads all ones (no reading); the samples that read so are "
              "left out of the report\n");
}

TEST_F(PMCPowerStatusTest, ASampleAtAResetOfReasonOneOrTwoRecordsNothing) {
    setUp({{"PMC-D3_XHCI", "3"}});
    ASSERT_EQ(sample(1000, {0, 0}), 0);
    // This is the one sample with bit 3 set, so a Y for XHCI could come only from recording it.
    ASSERT_EQ(sample(2000, {0, 0x8}, 2), 0);
    ASSERT_EQ(sample(3000, {0, 0}), 0);
    ASSERT_EQ(plugin.finalizeReports(), 0);
    EXPECT_EQ(everObserved("D3"), (Rows{{"XHCI", "N"}}));
}

}  // namespace
