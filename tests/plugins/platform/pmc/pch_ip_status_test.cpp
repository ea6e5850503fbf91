// PCH IP power-gating status: the blocks of the three registers, the CSME from its blocks or
// its agents (and not at all when nothing of it is configured), the acknowledge registers,
// short payloads, late blocks and the reset rule.
#include "plugins/platform/pmc/pch_ip_status.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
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
using Values = std::vector<std::pair<std::string, std::string>>;

constexpr int kPchIpStatusTestSid = 6;
const char* kGated = "PCH IP Status (Power Gated) Summary - Sampled: Ever Observed";

class PCHIPStatusTest : public pwr::test::MetricTest {
  protected:
    void SetUp() override {
        MetricTest::SetUp();
        environment->env().setWriterStream(summaries.stream());
        plugin.setSID(kPchIpStatusTestSid);
        plugin.beginRun(pwr::RunPhase::kPostProcessing);
    }
    void setUp(const Values& bits) {
        std::vector<std::string> operations;
        for (const char* reg : {"REG0-PG0", "REG1-PG1", "REG2-PG2", "REG0-P-ACK0", "REG1-P-ACK1", "REG2-P-ACK2"}) {
            operations.push_back(std::string("PCH-IP-STATUS_") + reg + "_MMIO");
        }
        ASSERT_EQ(plugin.processMetadata(operationsMessage(kPchIpStatusTestSid, 0, 0, operations).get()), 0);
        ASSERT_EQ(plugin.processMetadata(valuesRecord(kPchIpStatusTestSid, 0, bits).get()), 0);
        ASSERT_EQ(plugin.initReports(nullptr, metadata), 0);
    }
    int sample(uint64_t tsc, const std::vector<uint32_t>& words, int reason = -1) {
        if (reason >= 0) {
            plugin.reset(static_cast<Plugin::ResetReason>(reason), tsc, metadata);
        }
        auto message = driverMessage(tsc, {kPchIpStatusTestSid, 0, 0, 0}, wordPayload(words));
        return plugin.process(metadata, &message->record);
    }
    Rows gated() {
        EXPECT_EQ(plugin.finalizeReports(), 0);
        return summaries.staticTables[kGated].rows;
    }

    pwr::test::StaticTableRows summaries;
    PCHIPStatus plugin;
};

const Values kDemoBlocks = {{"MAP-REG0-PG0_SATA", "2"},
                            {"MAP-REG0-PG0_XHCI", "37"},  // bit 37 of a 32-bit word is bit 5
                            {"MAP-REG1-PG1_GBE", "0"},
                            {"MAP-REG1-PG1_CSME-ROM", "7"}};

TEST_F(PCHIPStatusTest, BlocksAndTheCsmeFromItsBlocks) {
    setUp(kDemoBlocks);
    ASSERT_EQ(sample(1000, {0x24, 0x80, 0, 0x11, 0x22, 0x1}), 0);
    ASSERT_EQ(sample(2000, {0x04, 0x80, 0, 0x11, 0x22, 0x3}), 0);
    EXPECT_EQ(gated(), (Rows{{"SATA", "Y"}, {"XHCI", "Y"}, {"GBE", "N"}, {"CSME", "Y"}}));
    const std::vector<std::string> acks = stream.elementsStartingWith("PPASR");
    EXPECT_EQ(acks.size(), 0u);  // the acknowledge values go to their own container
}

TEST_F(PCHIPStatusTest, TheCsmeIsReportedOnlyWhenConfigured) {
    setUp({{"MAP-REG0-PG0_SATA", "2"}});
    ASSERT_EQ(sample(1000, {0x4, 0, 0}), 0);
    EXPECT_EQ(gated(), (Rows{{"SATA", "Y"}}));
}

TEST_F(PCHIPStatusTest, CsmeAgentsDecideTheCsmeValue) {
    const struct {
        uint32_t reg0;
        uint32_t reg1;
        const char* csme;
    } cases[] = {
        {0xF8000000u, 0x4007 | (0xFu << 20), "Y"},  // agents 27-31, 32-34 (bits 0-2), 46 (bit 14), CSME 20-23
        {0x78000000u, 0x4007 | (0xFu << 20), "N"},  // bit 31 clear
        {0xF8000000u, 0x0007 | (0xFu << 20), "N"},  // agent 46 clear
        {0xF8000000u, 0x4007 | (0x7u << 20), "N"},  // one CSME bit clear
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.csme);
        plugin.beginRun(pwr::RunPhase::kPostProcessing);
        summaries.staticTables.clear();
        // The CSME block's own bit does not count beside the agents.
        setUp({{"MAP-REG1-PG1_CSME-ROM", "30"},
               {"CSME-AGENT_@Agent-27-31", "27"},
               {"CSME-AGENT_@Agent-32-34", "32"},
               {"CSME-AGENT_@Agent-46", "46"},
               {"CSME-AGENT_CSME", "20"}});
        ASSERT_EQ(sample(1000, {c.reg0, c.reg1}), 0);
        EXPECT_EQ(gated(), (Rows{{"CSME", c.csme}}));
    }
}

TEST_F(PCHIPStatusTest, RegistersBeyondThePayloadAreSkipped) {
    setUp(kDemoBlocks);
    ASSERT_EQ(sample(1000, {0x4, 0x1}), 0);  // 8 bytes: REG2-PG2 and the acknowledges absent
    auto odd = driverMessage(2000, {kPchIpStatusTestSid, 0, 0, 0}, std::vector<uint8_t>(3, 0xFF));
    ASSERT_EQ(plugin.process(metadata, &odd->record), 0);
    EXPECT_EQ(gated(), (Rows{{"SATA", "Y"}, {"XHCI", "N"}, {"GBE", "Y"}, {"CSME", "N"}}));
}

// A register reading all ones was not read: its blocks get no state from that sample (not
// "gated"), the other registers' blocks keep theirs, and the loss is said once, when first
// seen.
TEST_F(PCHIPStatusTest, ARegisterReadingAllOnesGivesNoStateAndIsSaidOnce) {
    setUp(kDemoBlocks);
    ASSERT_EQ(sample(1000, {0x0, 0xFFFFFFFFu, 0, 0x11, 0x22, 0x1}), 0);
    ASSERT_EQ(sample(2000, {0xFFFFFFFFu, 0x0, 0, 0x11, 0x22, 0x1}), 0);
    ASSERT_EQ(sample(3000, {0x4, 0xFFFFFFFFu, 0, 0x11, 0x22, 0x1}), 0);
    EXPECT_EQ(gated(), (Rows{{"SATA", "Y"}, {"XHCI", "N"}, {"GBE", "N"}, {"CSME", "N"}}));
    EXPECT_EQ(environment->errors().text(),
              "ERROR: pch-ip-status: The register REG1-PG1 reads all ones (no reading); the samples that read so are "
              "left out of the report\n"
              "ERROR: pch-ip-status: The register REG0-PG0 reads all ones (no reading); the samples that read so are "
              "left out of the report\n");
}

TEST_F(PCHIPStatusTest, ABlockNamedAfterTheReportSetUpStopsTheSample) {
    setUp({{"MAP-REG0-PG0_SATA", "2"}});
    ASSERT_EQ(plugin.processMetadata(valuesRecord(kPchIpStatusTestSid, 0, {{"MAP-REG0-PG0_LATE", "3"}}).get()), 0);
    EXPECT_EQ(sample(1000, {0xC}), 1);
    EXPECT_NE(logged().find("WARNING: Unmapped pch status IP: LATE!\n"), std::string::npos) << logged();
}

TEST_F(PCHIPStatusTest, ResetRules) {
    setUp({{"MAP-REG0-PG0_SATA", "2"}});
    ASSERT_EQ(sample(1000, {0x4}, 1), 0);  // dropped
    ASSERT_EQ(sample(2000, {0x4}, 2), 0);  // dropped
    ASSERT_EQ(sample(3000, {0x0}, 0), 0);
    EXPECT_EQ(gated(), (Rows{{"SATA", "N"}}));
}

}  // namespace
