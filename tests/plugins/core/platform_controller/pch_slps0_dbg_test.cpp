// SLP_S0 debug: the configuration pairs and message metadata that give the register bits, the
// bits of each sample turned into IP states, and the ever-observed summaries.
#include "plugins/core/platform_controller/pch_slps0_dbg.h"

#include <gtest/gtest.h>

#include "common/metrics/metric_test_support.h"
#include "plugins/feature_table/static_table_rows.h"
#include "config/input_msg.h"
#include "framework/metadata.h"
#include "framework/plugin_capability.h"
#include "plugins/driver_message.h"
#include "runtime/unique_id.h"

namespace {

using pwr::test::driverMessage;
using pwr::test::wordBytes;

class PchSlpS0DbgTest : public pwr::test::MetricTest {
  protected:
    void SetUp() override {
        MetricTest::SetUp();
        pwr::UniqueIdRegistry::getInstance();
        instance = std::make_unique<PCHSlpS0DbgInstance>(7, 0, "pch-slps0-dbg", "PCH SLP_S0 Debug", "PCH-SLPS0-DBG");
        environment->env().setWriterStream(summaries.stream());
    }
    // The register message: one operation per register name, in this order.
    void registers(const std::vector<std::string>& names) {
        pwr::MsgMetadata record(7, 0, 0);
        for (const std::string& name : names) {
            record.addMetaValue(new pwr::OperationMetadata("PCH-SLPS0-DBG_" + name + "_REG_MMIO", "MMIO", 4));
        }
        ASSERT_EQ(instance->processMetadata(&record), 0);
    }
    int bits(const pwr::MetadataValues& values) {
        pwr::MetricMetadata record(7, 0);
        for (const auto& [key, value] : values) {
            record.addValue(key, value);
        }
        return instance->processMetadata(&record);
    }
    void sample(uint64_t timestamp, const std::vector<uint32_t>& words) {
        auto message = driverMessage(timestamp, {7, 0, 0}, wordBytes(words));
        ASSERT_EQ(instance->process(metadata, &message->record), 0);
    }
    std::vector<std::vector<std::string>> rows(const char* kind) {
        return summaries.staticTables[std::string("PCH SLP_S0 Debug (") + kind + " Reasons) Summary - Sampled: Ever Observed"]
            .rows;
    }
    std::unique_ptr<PCHSlpS0DbgInstance> instance;
    pwr::test::StaticTableRows summaries;
};

TEST_F(PchSlpS0DbgTest, OffersItsThreeFeatures) {
    PCHSlpS0Dbg plugin;
    std::vector<pwr::PluginCapability*> capabilities;
    plugin.getAllCapabilities(capabilities);
    ASSERT_EQ(capabilities.size(), 3u);
    EXPECT_EQ(capabilities[0]->getName(), "pch-slps0-dbg");
    EXPECT_TRUE(capabilities[2]->equals("pch-slps0-dbg") && capabilities[2]->equals("sys"));
    EXPECT_EQ(dynamic_cast<pwr::MetricPluginCapability*>(capabilities[1])->getConfigFilePrefix(), "SOC-PCH-SLPS0-DBG");
}

TEST_F(PchSlpS0DbgTest, BitsOfEverySampleBecomeEverObservedStates) {
    registers({"DBG0", "DBG1", "WAKE1"});
    ASSERT_EQ(bits({{"PCH-SLPS0-DBG_DBG0_XHCI", "3"},
                    {"PCH-SLPS0-DBG_DBG0_USB-2", "5"},
                    {"PCH-SLPS0-DBG_DBG1_AUDIO", "33"},  // bit 33 is bit 1
                    {"PCH-SLPS0-DBG_WAKE1_LAN", "1"},
                    {"PCH-SLPS0-DBG_WAKE1_TIMER", "2"}}),
              0);
    EXPECT_EQ(instance->registerPositions(), (std::map<std::string, uint32_t>{{"DBG0", 0}, {"DBG1", 1}, {"WAKE1", 2}}));
    ASSERT_EQ(instance->initReports(summaries.stream(), metadata), 0);
    sample(10, {0x8, 0x0, 0x0});
    sample(20, {0x0, 0x2, 0x2});
    sample(30, {0x0, 0x0, 0x0});
    ASSERT_EQ(instance->finalizeReports(), 0);
    // Each register's IPs in name order, the first sample's order kept; "USB-2" named with a blank.
    EXPECT_EQ(rows("Blocking"), (std::vector<std::vector<std::string>>{{"USB 2", "N"}, {"XHCI", "Y"}, {"AUDIO", "Y"}}));
    EXPECT_EQ(rows("Wakeup"), (std::vector<std::vector<std::string>>{{"LAN", "Y"}, {"TIMER", "N"}}));
}

// A register of all ones was not read: its IPs are not "observed" from that sample, the other
// registers' IPs keep theirs, and the loss is said once.
TEST_F(PchSlpS0DbgTest, ARegisterReadingAllOnesGivesNoState) {
    registers({"DBG0", "DBG1"});
    ASSERT_EQ(bits({{"PCH-SLPS0-DBG_DBG0_XHCI", "3"}, {"PCH-SLPS0-DBG_DBG1_AUDIO", "1"}}), 0);
    ASSERT_EQ(instance->initReports(summaries.stream(), metadata), 0);
    sample(10, {0x0, 0x0});
    sample(20, {0xFFFFFFFF, 0x2});
    sample(30, {0xFFFFFFFF, 0x0});
    ASSERT_EQ(instance->finalizeReports(), 0);
    EXPECT_EQ(rows("Blocking"), (std::vector<std::vector<std::string>>{{"XHCI", "N"}, {"AUDIO", "Y"}}));
    EXPECT_EQ(environment->errors().text(),
              "ERROR: pch-slps0-dbg: The register DBG0 reads all ones (no reading); the samples that read so are left "
              "out of the report\n");
}

// A configured register that the message does not read, or whose value the sample lacks,
// gives nothing; an IP never sampled has no row.
TEST_F(PchSlpS0DbgTest, RegistersOutsideTheSampleContributeNothing) {
    registers({"DBG1", "WAKE1"});
    ASSERT_EQ(bits({{"PCH-SLPS0-DBG_DBG0_XHCI", "3"},
                    {"PCH-SLPS0-DBG_DBG1_AUDIO", "0"},
                    {"PCH-SLPS0-DBG_WAKE1_LAN", "1"}}),
              0);
    ASSERT_EQ(instance->initReports(summaries.stream(), metadata), 0);
    sample(10, {0x1});  // WAKE1 lies beyond this payload
    sample(20, {0xFFFFFFFF});
    ASSERT_EQ(instance->finalizeReports(), 0);
    EXPECT_EQ(rows("Blocking"), (std::vector<std::vector<std::string>>{{"AUDIO", "Y"}}));
    // The wakeup metric never got data: no table.
    EXPECT_EQ(summaries.staticTables.count("PCH SLP_S0 Debug (Wakeup Reasons) Summary - Sampled: Ever Observed"), 0u);
}

TEST_F(PchSlpS0DbgTest, AKeyOfTooFewPartsStopsTheRecord) {
    EXPECT_EQ(bits({{"PCH-SLPS0-DBG_DBG0_XHCI", "3"}, {"DBG0_LAN", "1"}, {"PCH-SLPS0-DBG_DBG1_AUDIO", "0"}}), 1);
    EXPECT_EQ(instance->bitMaps()[0], (PCHSlpS0DbgInstance::BitMap{{"XHCI", 3}}));
    EXPECT_TRUE(instance->bitMaps()[1].empty());
}

TEST_F(PchSlpS0DbgTest, WithoutAnSsramBaseOnlyTheMetadataIsHandedOut) {
    std::vector<pwr::InputMsg*> messages;
    std::vector<pwr::Metadata*> records;
    for (const char* base : {"", "0"}) {
        pwr::OptionPairs options = {{"PCH-SLPS0-DBG_DBG0_REG:OFFSET", "0x10B0"}, {"PCH-SLPS0-DBG_DBG0_XHCI", "3"}};
        if (*base != '\0') {
            options.emplace_back("PCH-SLPS0-DBG_SSRAMBASE_PCI", base);
        }
        ASSERT_EQ(instance->initializeCollection(messages, records, "pch-slps0-dbg", options, metadata), 0);
        EXPECT_TRUE(messages.empty());
        ASSERT_EQ(records.size(), 1u);
        const auto* record = static_cast<const pwr::MetricMetadata*>(records[0]);
        EXPECT_EQ(record->getValues(), (pwr::MetadataValues{{"PCH-SLPS0-DBG_DBG0_XHCI", "3"}}));
        delete records[0];
        records.clear();
    }
}

}  // namespace
