// The S0ix substate requirements set-up against the simulated collection driver on the demo
// machine: the block read word by word into the metadata record, the dies in name order, the
// SSRAM enable and its restore, and the set-ups that are refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "config/input_msg.h"
#include "framework/metadata.h"
#include "framework/system_metadata.h"
#include "plugins/platform/pmc/s0ix_lpm.h"
#include "plugins/platform/pmc/s0ix_requirements_layout.h"
#include "plugins/platform/pmc/s0ix_substate_req_instance.h"
#include "plugins/sim_collector_test.h"

namespace {

using pwr::test::RequirementBlock;

// Drives the requirements set-up through initializeCollection and checks the return code, the
// metadata record, the queued messages, the error text and the register writes the simulated
// driver saw. Tests build their configuration from these enable pairs, which target PCI 0:20:2
// offset 4 with value 0x6, followed by the pairs of one or more dies' blocks. On success the
// restore waits in the message list; on refusal it is written at once and both lists stay empty.
// The last test calls the raw reader directly, without the set-up around it.
const pwr::OptionPairs kEnable = {{"S0IX-SUBS-REQ_MSE-BME-ENABLE_BUS", "0"},
                                  {"S0IX-SUBS-REQ_MSE-BME-ENABLE_DEVICE", "20"},
                                  {"S0IX-SUBS-REQ_MSE-BME-ENABLE_FUNCTION", "2"},
                                  {"S0IX-SUBS-REQ_MSE-BME-ENABLE_OFFSET", "4"},
                                  {"S0IX-SUBS-REQ_MSE-BME-ENABLE_MASK", "0x6"}};

// The configuration's pairs of one die's block: its header read, where the block lies, then
// its layout.
pwr::OptionPairs blockPairs(const RequirementBlock& block, const std::string& offset = "0x400",
                            const std::string& size = "16") {
    // The layout must not be empty: its first entry goes ahead of the location pairs and the rest
    // behind them. With the defaults the block starts at 0xfe010000 + 0x400 = 0xfe010400 and spans
    // 16 DWORDs.
    const pwr::MetadataValues layout = block.layout();
    const std::string p = "S0IX-SUBS-REQ_" + block.die + "_:";
    pwr::OptionPairs pairs = {layout.front(),
                              {p + "BASE-ADDRESS", "0xfe010000"},
                              {p + "BASE-ADDRESS-MASK", "0xfffffffffffff000"},
                              {p + "BASE-OFFSET", offset},
                              {p + "SIZE-DWORDS", size}};
    pairs.insert(pairs.end(), layout.begin() + 1, layout.end());
    return pairs;
}

class S0ixSubstateReqSetUpTest : public pwr::test::SimCollectorTest {
  protected:
    int setUp(const pwr::OptionPairs& pairs) {
        return m_instance.initializeCollection(m_messages, m_metadata, "s0ix-subs-req", pairs, m_system);
    }
    // Call only after a set-up that succeeded: entry 0 must exist, and the static_cast does not
    // check that it really is a MetricMetadata.
    const pwr::MetadataValues& record() const {
        return static_cast<const pwr::MetricMetadata*>(m_metadata.at(0))->getValues();
    }

    S0ixSubstateReqInstance m_instance{7, 0, "s0ix-subs-req", "S0ix Substate Requirements per B/D/F",
                                       "S0IX-SUBS-REQ"};
    pwr::SystemMetadata m_system;
};

TEST_F(S0ixSubstateReqSetUpTest, TheDemoBlockIsReadIntoTheRecord) {
    pwr::OptionPairs pairs = kEnable;
    const pwr::OptionPairs block = blockPairs(RequirementBlock());
    pairs.insert(pairs.end(), block.begin(), block.end());
    ASSERT_EQ(setUp(pairs), 0) << m_env.errors().text() << m_env.debug().text();
    EXPECT_TRUE(m_instance.ready());
    // The layout entries unchanged, then the raw data: the record post-processing decodes.
    EXPECT_EQ(record(), RequirementBlock().record());
    // The single message is the deferred restore, so the driver has seen just the enable write at
    // this point. The ASSERTs on size also guard the indexing that follows.
    ASSERT_EQ(m_messages.size(), 1u);
    EXPECT_EQ(m_messages[0]->getName(), "SSRAMReadRegRestore");
    const std::vector<std::string> written = writes();
    ASSERT_EQ(written.size(), 1u);
    // rfind with position 0 can match only at the start, which makes this a prefix test; the rest
    // of the logged line is left open.
    EXPECT_EQ(written[0].rfind("write PCI 0:20:2+0x4 cpu=0 value=0x6 ", 0), 0u) << written[0];
}

TEST_F(S0ixSubstateReqSetUpTest, DiesAreReadInNameOrder) {
    RequirementBlock second;
    second.die = "AAA";
    // PCH is configured before AAA, the reverse of name order, so a set-up that kept the
    // configuration's order would fail the check below.
    pwr::OptionPairs pairs = blockPairs(RequirementBlock());
    const pwr::OptionPairs more = blockPairs(second);
    pairs.insert(pairs.end(), more.begin(), more.end());
    ASSERT_EQ(setUp(pairs), 0) << m_env.errors().text() << m_env.debug().text();
    std::vector<std::string> rawDies;
    for (const auto& [key, value] : record()) {
        if (key.find("RAW-DATA") != std::string::npos) {
            // A run of keys from one die is collapsed into one entry. If the words of two dies
            // were interleaved, a name would show up again and the comparison with {AAA, PCH}
            // would fail.
            if (rawDies.empty() || rawDies.back() != S0ixSubstateReqInstance::dieNameOf(key)) {
                rawDies.push_back(S0ixSubstateReqInstance::dieNameOf(key));
            }
        } else {
            EXPECT_TRUE(rawDies.empty()) << key << " after the raw data";
        }
    }
    EXPECT_EQ(rawDies, (std::vector<std::string>{"AAA", "PCH"}));
    EXPECT_EQ(m_instance.dies().size(), 2u);
    // Without enable entries nothing is written and nothing is left to restore.
    EXPECT_TRUE(writes().empty());
    EXPECT_TRUE(m_messages.empty());
}

TEST_F(S0ixSubstateReqSetUpTest, RefusedBlocksPutTheSsramEnableBackAtOnce) {
    struct Case {
        const char* offset;
        const char* size;
        const char* error;
    };
    // The cases fail at different points: an offset of 0, a size one above the 16384 limit, and 15
    // DWORDs, one fewer than the size that parses in the first test, which is refused only when
    // the raw data is parsed.
    const Case cases[] = {
        {"0", "16",
         "ERROR: TelemetryBlockInfo::validateTelemetryBlockInformation: Invalid requirements offset (0) for "
         "PCH:TELEM0\n"},
        {"0x400", "16385",
         "ERROR: s0ix-subs-req: Requirements block of 16385 DWORDs for "
         "PCH:TELEM0 "
         "exceeds the limit of 16384 DWORDs\n"},
        {"0x400", "15", "ERROR: Failed to parse s0ix LPM Requirements from raw data."},
    };
    for (const Case& c : cases) {
        // Without clearing, a message left by an earlier case could satisfy the search below.
        m_env.errors().clear();
        pwr::OptionPairs pairs = kEnable;
        const pwr::OptionPairs block = blockPairs(RequirementBlock(), c.offset, c.size);
        pairs.insert(pairs.end(), block.begin(), block.end());
        // A new instance per case keeps state of one refused set-up out of the next; the message
        // and metadata lists are shared, so they must come back empty each time.
        S0ixSubstateReqInstance instance(7, 0, "s0ix-subs-req", "T", "S0IX-SUBS-REQ");
        EXPECT_EQ(instance.initializeCollection(m_messages, m_metadata, "s0ix-subs-req", pairs, m_system), 1)
            << c.size;
        EXPECT_NE(m_env.errors().text().find(c.error), std::string::npos) << m_env.errors().text();
        EXPECT_TRUE(m_messages.empty()) << c.size;
        EXPECT_TRUE(m_metadata.empty()) << c.size;
    }
    const std::vector<std::string> written = writes();
    ASSERT_EQ(written.size(), 6u);
    // Three cases give two writes each: even entries are the enable, odd ones the restore to 0x0.
    // The size check above keeps i + 1 in range.
    for (std::size_t i = 0; i < written.size(); i += 2) {
        EXPECT_EQ(written[i].rfind("write PCI 0:20:2+0x4 cpu=0 value=0x6 ", 0), 0u) << written[i];
        EXPECT_EQ(written[i + 1].rfind("write PCI 0:20:2+0x4 cpu=0 value=0x0 ", 0), 0u) << written[i + 1];
    }
}

TEST_F(S0ixSubstateReqSetUpTest, ABlockTooLargeForTheResultFileIsRefused) {
    useDemoVariant([](nlohmann::json& model) {
        // Every word from 0xfe010400 up to, but not including, 0xfe012340 gets a value, so all
        // 2000 reads can succeed. As 2000 is also well below the 16384 limit, what remains to
        // refuse is the room the blocks take.
        for (uint64_t address = 0xfe010400; address < 0xfe010400 + 4 * 2000; address += 4) {
            char key[24];
            std::snprintf(key, sizeof(key), "0x%llx", static_cast<unsigned long long>(address));
            model["mmio"][key] = {{"value", "0x12345678"}};
        }
    });
    reconnect();
    pwr::OptionPairs pairs = kEnable;
    const pwr::OptionPairs block = blockPairs(RequirementBlock(), "0x400", "2000");
    pairs.insert(pairs.end(), block.begin(), block.end());
    EXPECT_EQ(setUp(pairs), 1);
    EXPECT_NE(
        m_env.errors().text().find("ERROR: s0ix-subs-req: the requirement "
                                   "blocks take "),
        std::string::npos)
        << m_env.errors().text();
    EXPECT_TRUE(m_messages.empty());
    EXPECT_TRUE(m_metadata.empty());
    EXPECT_EQ(writes().size(), 2u);  // the enable and its restore
}

TEST_F(S0ixSubstateReqSetUpTest, RawDataKeysAndAShortRead) {
    useDemoVariant([](nlohmann::json& model) {
        model["mmio"]["0x1000"] = {{"value", "0x7"}};
        model["mmio"]["0x1004"] = {{"value", "0xffffffff"}};
        model["mmio"]["0x1008"] = {{"value", "0x0"}};
    });
    reconnect();
    S0ixLPM lpm;
    pwr::MetricMetadata record(7, 0);
    // Reading zero words counts as success and adds nothing to the record.
    EXPECT_TRUE(lpm.readRawData("D", 0x1000, 0, &record));
    EXPECT_TRUE(record.getValues().empty());
    EXPECT_TRUE(lpm.readRawData("D", 0x1000, 3, &record));
    // Keys carry the address in hex without a prefix, while values are unsigned decimal:
    // 0xffffffff becomes 4294967295, not -1, and is kept as ordinary data.
    EXPECT_EQ(record.getValues(), (pwr::MetadataValues{{"S0IX-SUBS-REQ_D:RAW-DATA:1000", "7"},
                                                       {"S0IX-SUBS-REQ_D:RAW-DATA:1004", "4294967295"},
                                                       {"S0IX-SUBS-REQ_D:RAW-DATA:1008", "0"}}));
    EXPECT_TRUE(lpm.m_rawData.empty());

    // Nothing answers at 0x100C: the read ends there, with a warning naming the die and address.
    pwr::MetricMetadata shortRecord(7, 0);
    EXPECT_FALSE(lpm.readRawData("D", 0x1008, 3, &shortRecord));
    // The word at 0x1008 was read before the failure and stays in the record, so a false return
    // can leave a partly filled record behind.
    EXPECT_EQ(shortRecord.getValues().size(), 1u);
    EXPECT_NE(
        m_env.debug().text().find("WARNING: S0ixLPM::readRawData: MMIO read failed for die D at 0x100c\n"),
        std::string::npos)
        << m_env.debug().text();
}

}  // namespace
