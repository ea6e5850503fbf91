// The LPM requirement-block decoder: its configuration entries, the split of the raw block
// into tables, the decoded components and the report tables, and the decoding worker's
// handling of refused and malformed records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/metrics/metric_test_support.h"
#include "framework/metadata.h"
#include "framework/pmt_helpers.h"
#include "plugins/platform/pmc/s0ix_lpm.h"
#include "plugins/platform/pmc/s0ix_requirements_layout.h"
#include "plugins/driver_message.h"
#include "plugins/platform/pmc/s0ix_substate_req.h"
#include "plugins/platform/pmc/s0ix_substate_req_instance.h"
#include "runtime/unique_id.h"

namespace {

using pwr::test::RequirementBlock;
using Rows = std::vector<std::vector<std::string>>;

// Feeds hand-built requirement blocks to the decoder and checks the resulting components, table
// rows and log texts. A test fills a RequirementBlock, turns it into key/value pairs with
// record(), passes them through decode() to the instance, and reads the outcome from the dies,
// from errors() and logged(), or from the recorded stream through report(). The instance, the
// environment and the stream are shared by these steps, so a test that loops over cases renews the
// instance and, where it compares texts or tables, the other two as well. The later tests drive
// the decoder's entries directly, the plug-in around the instance, and the number reader.
class S0ixLpmTest : public pwr::test::MetricTest {
  protected:
    // The stream has to be told to record static tables before the first report is written,
    // because report() gets its rows back from the stream and not from the decoder.
    void SetUp() override {
        MetricTest::SetUp();
        pwr::UniqueIdRegistry::getInstance();
        stream.recordStaticTables = true;
        renew();
    }
    // An instance that has decoded a record does not decode another one, so each further block
    // needs a new instance. Pointers and references into the old dies end here.
    void renew() {
        instance = std::make_unique<S0ixSubstateReqInstance>(1, 0, "s0ix-subs-req",
                                                             "S0ix Substate Requirements per B/D/F", "S0IX-SUBS-REQ");
    }
    // A plain assignment would build the new environment before destroying the old one, whose
    // destructor would then undo the new settings; hence the reset. The writer stream has to be
    // attached again because it is set on the environment just replaced. Captured errors are read
    // from the new environment afterwards, which lets a case compare the whole text.
    void verbosity(PWLogLevel level) {
        environment.reset();  // restores the one before it first
        environment = std::make_unique<pwr::test::ScopedEnvironment>(level);
        environment->env().setWriterStream(stream.stream());
    }
    std::string errors() const { return environment->errors().text(); }
    // The pairs are added in their given order, under the same ids (1, 0) the instance was built
    // with. A result of 0 does not mean that every die was decoded: a die can be left out while
    // the record as a whole succeeds, so tests look at dies() as well.
    int decode(const pwr::MetadataValues& values) {
        pwr::MetricMetadata record(1, 0);
        for (const auto& [key, value] : values) {
            record.addValue(key, value);
        }
        return instance->processMetadata(&record);
    }
    // Throws when the die was left out, so a test that expects a missing die asks dies().count()
    // instead.
    S0ixLPM& die(const std::string& name = "PCH") { return instance->dies().at(name); }
    // Writes the die's tables; the rows of the requirement's table.
    Rows report(const std::string& requirement, const std::string& dieName = "PCH") {
        // The die's m_reportMetric is filled in by initReports, so it has to run before the metric
        // is handed to generateStaticTables. The rows are looked up only after finalize().
        EXPECT_EQ(instance->initReports(nullptr, metadata), 0);
        die(dieName).generateStaticTables(die(dieName).m_reportMetric);
        die(dieName).m_reportMetric->finalize();
        const auto tables = stream.tablesTitled("S0ix Substate " + requirement + " Requirements");
        // The marker row keeps a table that was not written apart from one written without rows.
        // Only the first match is returned, so a loop that reports the same requirement again must
        // clear the stream, or it reads the table of an earlier case.
        return tables.empty() ? Rows{{"<no table>"}} : tables.front()->rows;
    }
    // A requirement or DWORD that does not exist throws through at(); only an unknown component
    // name gives null. The pointer refers into the current instance and ends with the next
    // renew().
    const LPMComponent* component(const std::string& requirement, std::size_t dword, const std::string& name) {
        for (const LPMComponent& c : die().m_components.at(requirement).at(dword)) {
            if (c.name == name) {
                return &c;
            }
        }
        // Null covers a name found in a different DWORD of the same requirement too, since only
        // the one asked for is searched.
        return nullptr;
    }

    std::unique_ptr<S0ixSubstateReqInstance> instance;
};

// The decoder's own entries, one operation at a time.
class S0ixLpmEntriesTest : public S0ixLpmTest {
  protected:
    S0ixLPM lpm;
};

// The number ending the key picks the table in the order the table keys were added, and the bit
// range cuts its size out of the header value: in 0x00120034, bits 7:0 give 0x34 and bits 23:16
// give 0x12. Adding the live status key also records its index; the BDF mask index stays kNoTable
// because no such key was added.
TEST_F(S0ixLpmEntriesTest, TableSizesFromTheHeader) {
    lpm.addTableKey("LPM Live Status Mask");
    lpm.addTableKey("Other");
    EXPECT_TRUE(lpm.addTableSize("X_D_:TABLE-SIZE-BITRANGE:0", "7:0", 0x00120034));
    EXPECT_TRUE(lpm.addTableSize("X_D_:TABLE-SIZE-BITRANGE:1", "23:16", 0x00120034));
    EXPECT_EQ(lpm.m_LPMTable[0].sizeDwords, 0x34u);
    EXPECT_EQ(lpm.m_LPMTable[1].sizeDwords, 0x12u);
    EXPECT_EQ(lpm.m_liveStatusMaskIndex, 0u);
    EXPECT_EQ(lpm.m_bdfMaskIndex, S0ixLPM::kNoTable);

    // A refused entry must leave the table as it was, which the size of 0x34 checked below shows.
    // The four refusals are a header value of 0, an index with only two tables present, no index,
    // and an index that is no number.
    EXPECT_FALSE(lpm.addTableSize("X_D_:TABLE-SIZE-BITRANGE:0", "7:0", 0));
    EXPECT_FALSE(lpm.addTableSize("X_D_:TABLE-SIZE-BITRANGE:2", "7:0", 1));
    EXPECT_FALSE(lpm.addTableSize("X_D_:TABLE-SIZE-BITRANGE", "7:0", 1));
    EXPECT_FALSE(lpm.addTableSize("X_D_:TABLE-SIZE-BITRANGE:x", "7:0", 0x00120034));  // not table 0
    EXPECT_EQ(lpm.m_LPMTable[0].sizeDwords, 0x34u);
    // A range with its ends reversed is not reported through the return value but thrown, so
    // callers need to handle both ways of failing.
    EXPECT_THROW(lpm.addTableSize("X_D_:TABLE-SIZE-BITRANGE:0", "0:7", 1), std::out_of_range);
    EXPECT_NE(errors().find("ERROR: S0ixLPM::addTableSize: Invalid header value (0).\n"), std::string::npos);
    EXPECT_NE(errors().find("ERROR: S0ixLPM::addTableSize: m_LPMTable[2] does not exist.\n"), std::string::npos);
    EXPECT_NE(errors().find("ERROR: S0ixLPM::addTableSize: Could not parse m_LPMTable index from config entry.\n"),
              std::string::npos);
}

// The number in brackets is the count of requirement DWORDs: 1[3] gives A three component lists
// and three name tables of 32 bits each. With 2[0], B is known under index 2 but has no DWORD at
// all.
TEST_F(S0ixLpmEntriesTest, RequirementIndices) {
    EXPECT_TRUE(lpm.addIndex("X_D_:REQ-KEY:1[3]", "A"));
    EXPECT_TRUE(lpm.addIndex("X_D_:REQ-KEY:2[0]", "B"));
    EXPECT_EQ(lpm.m_components.at("A").size(), 3u);
    EXPECT_EQ(lpm.m_reqMappingTable.at("A").size(), 3u);
    EXPECT_EQ(lpm.m_reqMappingTable.at("A")[2].size(), 32u);
    EXPECT_TRUE(lpm.m_components.at("B").empty());
    EXPECT_EQ(lpm.getReqMap(), (S0ixLPM::IndexMap{{1, "A"}, {2, "B"}}));

    struct Case {
        const char* index;
        const char* message;
    };
    // The first three indices are malformed: a sign, a count that is no number, and a bracket left
    // open. The last is well formed but already belongs to A, and the first name is kept.
    const Case cases[] = {{"-1", "Index 0 incorrect format."},
                          {"1[x]", "Index 1 incorrect format."},
                          {"1[2", "Index 1 incorrect format."},
                          {"1", "Index 1 already exists in m_indexMap[REQ-KEY]."}};
    for (const Case& c : cases) {
        // Clearing before each case allows an exact comparison, which also proves that one refusal
        // prints one message.
        environment->errors().clear();
        EXPECT_FALSE(lpm.addIndex(std::string("X_D_:REQ-KEY:") + c.index, "C")) << c.index;
        EXPECT_EQ(errors(), std::string("ERROR: S0ixLPM::addIndex: ") + c.message + "\n") << c.index;
    }
    // No layout needs more requirement DWORDs than a block holds.
    EXPECT_FALSE(lpm.addIndex("X_D_:REQ-KEY:5[16382]", "D"));
    // The refusal comes before anything is stored, so no entry for D is left behind for later
    // steps to find.
    EXPECT_EQ(lpm.m_components.count("D"), 0u);
}

TEST_F(S0ixLpmEntriesTest, BitMappings) {
    EXPECT_THROW(lpm.addBitMapping("X_D_:BIT-MAPPING:0:B:1", "N"), std::out_of_range);  // no REQ-KEY yet
    // Character 13 of the key is its index digit, so the four requirements are named R0 to R3.
    // Without brackets each has one DWORD.
    for (const char* key : {"X_D_:REQ-KEY:0", "X_D_:REQ-KEY:1", "X_D_:REQ-KEY:2", "X_D_:REQ-KEY:3"}) {
        ASSERT_TRUE(lpm.addIndex(key, std::string("R") + key[13]));
    }
    // Bit 31 is the highest position of a DWORD and is accepted; the table below has 32, the first
    // one past it.
    EXPECT_TRUE(lpm.addBitMapping("X_D_:BIT-MAPPING:1:B:31", "N"));
    std::string name;
    EXPECT_TRUE(lpm.getComponentName("R1", 0, 31, name));
    EXPECT_EQ(name, "N");

    struct Case {
        const char* key;
        const char* message;
    };
    // The cases fail at different depths. A missing or unreadable bit and a bad or too large index
    // are refused by addBitMapping itself, while bit 32 and DWORD 2 of the one-DWORD R1 get as far
    // as setComponentName.
    const Case cases[] = {
        {"X_D_:BIT-MAPPING:1:B", "ERROR: S0ixLPM::addBitMapping: Invalid bit mapping for X_D_:BIT-MAPPING:1:B, V\n"},
        {"X_D_:BIT-MAPPING:5:B:0",
         "ERROR: S0ixLPM::addBitMapping: Invalid LPM Requirement 5. Max allowed index is 3.\n"},
        {"X_D_:BIT-MAPPING:1:B:32",
         "ERROR: S0ixLPM::setComponentName: Invalid bit position 0:32 requested for m_reqMappingTable[R1]. invalid "
         "vector subscript\n"},
        {"X_D_:BIT-MAPPING:1[2]:B:0", "ERROR: S0ixLPM::setComponentName:  dword R1:2 not found in m_reqMappingTable\n"},
        {"X_D_:BIT-MAPPING:x:B:0", "ERROR: S0ixLPM::addBitMapping: Index 0 incorrect format.\n"},
        // A bit that is no number: not bit 0.
        {"X_D_:BIT-MAPPING:1:B:x",
         "ERROR: S0ixLPM::addBitMapping: Invalid bit mapping for X_D_:BIT-MAPPING:1:B:x, V\n"},
    };
    for (const Case& c : cases) {
        environment->errors().clear();
        EXPECT_FALSE(lpm.addBitMapping(c.key, "V")) << c.key;
        EXPECT_EQ(errors(), c.message) << c.key;
    }
    // Reading is checked like writing: R1 has only DWORD 0, so asking for DWORD 1 returns false
    // with a message.
    EXPECT_FALSE(lpm.getComponentName("R1", 1, 0, name));
    EXPECT_NE(errors().find("ERROR: S0ixLPM::getComponentName: dword R1:1 not found"), std::string::npos);
}

// Index 1 lies between the two that exist, so it is not refused as too large the way index 5 is
// above. The lookup then finds no name for it and throws, which means requirement indices have to
// be contiguous from 0.
TEST_F(S0ixLpmEntriesTest, AGapInTheRequirementIndicesThrows) {
    ASSERT_TRUE(lpm.addIndex("X_D_:REQ-KEY:0", "A"));
    ASSERT_TRUE(lpm.addIndex("X_D_:REQ-KEY:2", "C"));
    EXPECT_THROW(lpm.addBitMapping("X_D_:BIT-MAPPING:1:B:0", "N"), std::out_of_range);
}

// The first value given for a name stays: START-INDEX remains 2, also showing that hexadecimal
// text is read, and the range R remains 7:4.
TEST_F(S0ixLpmEntriesTest, AttributesAndRangesAreNamedOnce) {
    EXPECT_TRUE(lpm.addAttribute("X_D_:SUBSTATE-ATTRIBUTE:START-INDEX", "0x2"));
    EXPECT_EQ(lpm.m_attributes.at("START-INDEX"), 2u);
    EXPECT_FALSE(lpm.addAttribute("X_D_:SUBSTATE-ATTRIBUTE:START-INDEX", "1"));
    EXPECT_EQ(lpm.m_attributes.at("START-INDEX"), 2u);

    EXPECT_TRUE(lpm.addBitRange(lpm.s_bitRanges, "X_D_:SUBSTATE-BITRANGE:R", "7:4"));
    EXPECT_FALSE(lpm.addBitRange(lpm.s_bitRanges, "X_D_:SUBSTATE-BITRANGE:R", "3:0"));
    // The two range maps are independent, so R can be in both with different bits.
    EXPECT_TRUE(lpm.addBitRange(lpm.m_bdfBitRanges, "X_D_:BDF-BITRANGE:R", "3:0"));
    // A reversed range returns false here and is logged as a warning, whereas addTableSize lets
    // the exception out.
    EXPECT_FALSE(lpm.addBitRange(lpm.m_bdfBitRanges, "X_D_:BDF-BITRANGE:Q", "0:3"));
    EXPECT_EQ(lpm.s_bitRanges.at("R").msb, 7u);
    EXPECT_EQ(lpm.m_bdfBitRanges.at("R").msb, 3u);
    EXPECT_EQ(lpm.m_bdfBitRanges.count("Q"), 0u);
    EXPECT_NE(errors().find("ERROR: S0ixLPM::addBitRange: Duplicate bitrange for BDFReqTableEntry::s_bitRanges are "
                            "not allowed."),
              std::string::npos);
    EXPECT_NE(logged().find("WARNING: S0ixLPM::addBitRange: pwr::BitRange. Invalid pwr::BitRange, 0:3. "),
              std::string::npos);
}

// In the mapping word 0x17010D01 each half is one entry, with the device in the upper byte and a
// mask of functions in the lower. 0x0D01 is device 13, function 0, for XHCI; 0x1701 is device 23,
// function 0, for SATA. GBE has no entry and so an empty B/D/F cell.
TEST_F(S0ixLpmTest, TheDemoBlock) {
    ASSERT_EQ(decode(RequirementBlock().record()), 0) << errors() << logged();
    EXPECT_TRUE(instance->ready());
    EXPECT_EQ(report("LPM0"), (Rows{{"XHCI", "M/13/0", "Y", "Y", "Y"},
                                    {"SATA", "M/23/0", "Y", "Y", "N"},
                                    {"GBE", "", "Y", "N", "N"}}));
    EXPECT_EQ(report("LPM1"), (Rows{{"PMC", "", "Y", "Y", "N"}}));
    const auto tables = stream.tablesTitled("S0ix Substate LPM0");
    ASSERT_FALSE(tables.empty());
    EXPECT_EQ(tables.front()->header,
              (std::vector<std::string>{"Component", "B/D/F(dec)", "s0i2.0", "s0i2.1", "s0i3.0"}));
    // Components not live, also RESERVED ones, have no row but are decoded.
    ASSERT_NE(component("LPM0", 0, "RESERVED0"), nullptr);
    EXPECT_FALSE(component("LPM0", 0, "RESERVED0")->hasLiveStatus);
    ASSERT_NE(component("LPM1", 0, "CNVI"), nullptr);
    // Bit 2 is taken by RESERVED0, so GBE keeps position 3 although it is the third row of the
    // table.
    EXPECT_EQ(component("LPM0", 0, "GBE")->bitPosition, 3u);
}

// The live mask 0xF sets bit 2, which is RESERVED0, and the B/D/F mask 0x7 gives it an entry too.
// Its name alone must then keep it out of the table, while the entry is still consumed and
// decoded.
TEST_F(S0ixLpmTest, AReservedComponentHasNoRowEvenWhenLiveWithBdfTexts) {
    RequirementBlock block;
    block.live = {0xF, 0x1};
    block.bdfMask = {0x7, 0x0};
    block.mapping = {0x00010001, 0x17010D01, 0x00000501};  // XHCI, SATA, then RESERVED0 0:5.0
    // The upper half of the mapping header counts the words after it. Three 16-bit entries need
    // two words, so the count goes from 1 to 2.
    block.mapping[0] = 0x00020001;
    ASSERT_EQ(decode(block.record()), 0) << errors() << logged();
    EXPECT_EQ(component("LPM0", 0, "RESERVED0")->bdfTexts, (std::vector<std::string>{"M/5/0"}));
    EXPECT_EQ(report("LPM0"), (Rows{{"XHCI", "M/13/0", "Y", "Y", "Y"},
                                    {"SATA", "M/23/0", "Y", "Y", "N"},
                                    {"GBE", "", "Y", "N", "N"}}));
}

TEST_F(S0ixLpmTest, RequirementsTableWithThreeRequirementDwords) {
    // A has one DWORD, B two: headers at 1, 5 and 9 of 13 DWORDs.
    RequirementBlock block;
    // Each substate block is one header followed by A's DWORD and B's two, four words in all. The
    // key 1[1]:B:4 names bit 4 of B's second DWORD; the live masks follow the same order, one per
    // requirement DWORD.
    block.requirements = {{"0", "A"}, {"1[2]", "B"}};
    block.bits = {{"0:B:0", "A0"}, {"1:B:1", "B1"}, {"1[1]:B:4", "B4"}};
    block.live = {0x1, 0x2, 0x10};
    block.bdfMask = {0, 0, 0};
    block.table = {0xFFFF, 0x20, 0x1, 0x0, 0x10, 0x21, 0x0, 0x2, 0x10, 0x30, 0x1, 0x2, 0x0};
    block.mapping = {0x00000001};
    ASSERT_EQ(decode(block.record()), 0) << errors() << logged();
    // A is the word right after each header: words 2, 6 and 10 hold 1, 0 and 1, so bit 0 is
    // required in s0i2.0 and s0i3.0. The headers 0x20, 0x21 and 0x30 give the substate names.
    EXPECT_EQ(component("A", 0, "A0")->substates,
              (std::map<std::string, bool>{{"s0i2.0", true}, {"s0i2.1", false}, {"s0i3.0", true}}));
    // B's first DWORD is two words after each header: words 3, 7 and 11 hold 0, 2 and 2, and bit 1
    // is set in the last two.
    EXPECT_EQ(component("B", 0, "B1")->substates,
              (std::map<std::string, bool>{{"s0i2.0", false}, {"s0i2.1", true}, {"s0i3.0", true}}));
    // B's second DWORD is words 4, 8 and 12, holding 0x10, 0x10 and 0. Reading one DWORD too early
    // would give the pattern of B1 instead.
    EXPECT_EQ(component("B", 1, "B4")->substates,
              (std::map<std::string, bool>{{"s0i2.0", true}, {"s0i2.1", true}, {"s0i3.0", false}}));

    // One DWORD fewer: refused.
    renew();
    // The mismatch has to be noticed before decoding, since the last requirement DWORD of s0i3.0
    // would otherwise be read past the table's end.
    block.table.pop_back();
    EXPECT_EQ(decode(block.record()), 1);
    EXPECT_NE(logged().find("WARNING: S0ixLPM::parseS0ixRequirementsTableRawData: Invalid S0ix Requirements Table "
                            "raw data\n"),
              std::string::npos);
}

TEST_F(S0ixLpmTest, SeveralHeaderDwordsPerSubstateBlock) {
    // HEADER-SIZE 2: the first header DWORD names the substate, the second is stepped over.
    RequirementBlock block;
    block.headerSize = 2;
    block.substates = 2;
    // After the word before START-INDEX come two blocks of four: header, stepped-over word, LPM0,
    // LPM1. For s0i2.0, LPM0 is 0xB, which sets bits 0, 1 and 3 (XHCI, SATA, GBE); for s0i3.0 it
    // is 1, XHCI only.
    block.table = {0, 0x20, 0xFFFF0000, 0xB, 0x1, 0x30, 0xFFFF0000, 0x1, 0x0};
    ASSERT_EQ(decode(block.record()), 0) << errors() << logged();
    EXPECT_EQ(report("LPM0"), (Rows{{"XHCI", "M/13/0", "Y", "Y"}, {"SATA", "M/23/0", "Y", "N"}, {"GBE", "", "Y", "N"}}));
}

// Only a word the decoding takes leaves its die out when it reads all ones: a word before
// START-INDEX or a stepped-over header DWORD is read by nobody, so the tables stay whole.
TEST_F(S0ixLpmTest, AWordReadingAllOnesCostsTheDieOnlyWhereItIsDecoded) {
    struct Case {
        const char* name;
        std::size_t tableWord;  // in the requirements table
        const char* said;       // empty: the die keeps its tables
    };
    // The requirements table follows the four mask DWORDs of the block at 0xfe010400.
    const Case cases[] = {
        {"a word before START-INDEX", 0, ""},
        {"the stepped-over header DWORD of the first block", 2, ""},
        {"the stepped-over header DWORD of the last block", 6, ""},
        {"the header DWORD naming a substate", 5,
         "ERROR: s0ix-subs-req: The requirement block word at 0xfe010424 of PCH reads all ones (no reading); the "
         "requirement tables of PCH are left out\n"},
        {"a requirement DWORD", 3,
         "ERROR: s0ix-subs-req: The requirement block word at 0xfe01041c of PCH reads all ones (no reading); the "
         "requirement tables of PCH are left out\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        verbosity(PW_LOG_LEVEL_ERROR);
        stream.clear();
        renew();
        RequirementBlock block;
        block.headerSize = 2;
        block.substates = 2;
        block.table = {0, 0x20, 0xFFFF0000, 0xB, 0x1, 0x30, 0xFFFF0000, 0x1, 0x0};
        block.table[c.tableWord] = 0xFFFFFFFF;
        // Losing a die to an unread word is not a failure of the record, so the result is 0 in all
        // the cases; only the message and the missing die tell them apart.
        ASSERT_EQ(decode(block.record()), 0) << errors();
        EXPECT_EQ(errors(), c.said);
        if (*c.said != '\0') {
            EXPECT_EQ(instance->dies().count("PCH"), 0u);
            continue;
        }
        EXPECT_EQ(report("LPM0"),
                  (Rows{{"XHCI", "M/13/0", "Y", "Y"}, {"SATA", "M/23/0", "Y", "N"}, {"GBE", "", "Y", "N"}}));
    }
}

// A block word of all ones was not read: that die's requirement tables are left out (no
// component required for every substate), the other die keeps its tables, and the loss is
// said once, naming the word.
TEST_F(S0ixLpmTest, ABlockWordReadingAllOnesLeavesOutItsDie) {
    RequirementBlock pch;
    RequirementBlock ioe;
    ioe.die = "IOE";
    // With one header DWORD, word 2 is the first requirement DWORD. Taken as data, all ones would
    // mark each component as required for that substate. Its address is 0xfe020400 plus 16 bytes
    // of masks plus 8, 0xfe020418.
    ioe.table[2] = 0xFFFFFFFF;
    // Both dies travel in one record, told apart by the die name in their keys, so a bad word of
    // IOE must not disturb what was collected for PCH.
    pwr::MetadataValues values = pch.record();
    for (const auto& pair : ioe.record(0xfe020400)) {
        values.push_back(pair);
    }
    ASSERT_EQ(decode(values), 0) << errors() << logged();
    EXPECT_EQ(instance->dies().count("IOE"), 0u);
    EXPECT_EQ(report("LPM0"), (Rows{{"XHCI", "M/13/0", "Y", "Y", "Y"},
                                    {"SATA", "M/23/0", "Y", "Y", "N"},
                                    {"GBE", "", "Y", "N", "N"}}));
    EXPECT_EQ(errors(),
              "ERROR: s0ix-subs-req: The requirement block word at 0xfe020418 of IOE reads all ones (no reading); the "
              "requirement tables of IOE are left out\n");
}

TEST_F(S0ixLpmTest, BdfMappingBlocks) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> bits;
        uint32_t bdfMask;
        std::vector<uint32_t> mapping;
        Rows rows;
        const char* logged;  // at INFO
    };
    // Entries are taken low half first and given to the components set in the B/D/F mask. 0x1405
    // is device 20 with function mask 5, so functions 0 and 2, each with its own row. In 0x9405
    // bit 15 is set as well, and the next entry, device 31, stays with A. In 0x1F00 the function
    // mask is 0, so B gets the entry after it, 0x1E01, device 30.
    const Case cases[] = {
        {"entries go to the components in turn",
         {{"0:B:0", "A"}, {"0:B:1", "B"}},
         0x3,
         {0x00010001, 0x1F011405},
         {{"A", "M/20/0"}, {"A", "M/20/2"}, {"B", "M/31/0"}},
         ""},
        {"SAME-REQ keeps the next entry with the component",
         {{"0:B:0", "A"}, {"0:B:1", "B"}},
         0x3,
         {0x00010001, 0x1F019405},
         {{"A", "M/20/0"}, {"A", "M/20/2"}, {"A", "M/31/0"}, {"B", ""}},
         ""},
        {"an entry without functions is skipped",
         {{"0:B:0", "A"}, {"0:B:1", "B"}},
         0x3,
         {0x00020001, 0x1F001405, 0x00001E01},
         {{"A", "M/20/0"}, {"A", "M/20/2"}, {"B", "M/30/0"}},
         ""},
        {"three entries for three components leave the last word",
         {{"0:B:0", "A"}, {"0:B:1", "B"}, {"0:B:2", "C"}},
         0x7,
         {0x00020001, 0x02010101, 0x00000301},
         {{"A", "M/1/0"}, {"B", "M/2/0"}, {"C", "M/3/0"}},
         "INFO: S0ixLPM::parseBDFTable: Done parsing component BDFs for LPM0\n"},
        {"four entries for two components",
         {{"0:B:0", "A"}, {"0:B:1", "B"}},
         0x3,
         {0x00020001, 0x02010101, 0x04010301},
         {{"A", "M/1/0"}, {"B", "M/2/0"}},
         "WARNING: S0ixLPM::parseBDFTable: No more LPM0 components to parse BDFs for. This may indicate something is "
         "wrong if results don't match the expected components list: A B \n"},
    };
    for (const Case& c : cases) {
        renew();
        stream.clear();
        verbosity(PW_LOG_LEVEL_INFO);
        RequirementBlock block;
        block.requirements = {{"0", "LPM0"}};
        block.bits = c.bits;
        // All bits are live and required, so each named component gets a row and the rows differ
        // only by the mapping.
        block.live = {0xFF};
        block.bdfMask = {c.bdfMask};
        block.substates = 1;
        block.table = {0, 0x20, 0xFF};
        block.mapping = c.mapping;
        ASSERT_EQ(decode(block.record()), 0) << c.name << errors() << logged();
        Rows rows;
        // Only the component and its B/D/F are compared. The marker for a short row makes a
        // missing column fail the comparison rather than throw.
        for (const auto& row : report("LPM0")) {
            rows.push_back({row.at(0), row.size() > 1 ? row[1] : "<short row>"});
        }
        EXPECT_EQ(rows, c.rows) << c.name;
        // An empty expected text is found in any log, so those cases place no condition on what
        // was logged.
        EXPECT_NE(logged().find(c.logged), std::string::npos) << c.name;
    }
}

TEST_F(S0ixLpmTest, RefusedBlocks) {
    struct Case {
        const char* name;
        pwr::MetadataValues (*values)();
        const char* logged;
    };
    // Captureless lambdas convert to plain function pointers, so each case builds its own block
    // when it is called. LPM ids count from 1: the low half of 0x00010000 is id 0, and subtracting
    // 1 wraps it to 65535 in 16 bits. The last case renames the live status table, relying on its
    // name being the second pair of the record.
    const Case cases[] = {
        {"sizes one DWORD short",
         [] {
             RequirementBlock b;
             b.sizeAdjust = -1;
             return b.record();
         },
         "WARNING: S0ixLPM::validateRawDataSizeInformation: Telemetry block size mismatch\n"},
        {"LPM id 0",
         [] {
             RequirementBlock b;
             b.mapping = {0x00010000, 0x17010D01};
             return b.record();
         },
         "WARNING: S0ixLPM::parseBDFTable: Error parsing BDF to LPM Requirement Mapping: Invalid LPM Requirement "
         "index 65535 (max index = 1). Expected LPMs: LPM0 LPM1 \n"},
        {"no live status table",
         [] {
             pwr::MetadataValues values = RequirementBlock().record();
             values[1].second = "Something Else";
             return values;
         },
         "WARNING: S0ixLPM::parseLPMLiveStatusMaskTableRawData: Invalid m_LPMTable index, "},
    };
    for (const Case& c : cases) {
        renew();
        verbosity(PW_LOG_LEVEL_WARNING);
        // Unlike a die left out for an unread word, a block that does not fit its layout fails the
        // whole record and leaves the instance not ready.
        EXPECT_EQ(decode(c.values()), 1) << c.name;
        EXPECT_FALSE(instance->ready()) << c.name;
        EXPECT_NE(logged().find(c.logged), std::string::npos) << c.name << "\n" << logged();
        EXPECT_NE(errors().find("ERROR: Failed to parse s0ix LPM Requirements from raw data. Check that the SSRAM is "
                                "populated correctly on your platform.\n"),
                  std::string::npos)
            << c.name;
    }
}

// Exceptions of the decoder fail the record's decoding with a message; none leaves the worker.
TEST_F(S0ixLpmTest, ExceptionsWhileDecodingFailTheRecord) {
    struct Case {
        const char* name;
        void (*change)(pwr::MetadataValues&);
        const char* what;
    };
    // Each change breaks something the decoder looks up without asking first. Renaming index 1 to
    // 2 leaves the bit mappings of index 1 without a requirement, and 40:32 is a range in the
    // right order that lies outside a 32-bit header.
    const Case cases[] = {
        {"no REQ-KEY",
         [](pwr::MetadataValues& v) {
             std::erase_if(v, [](const auto& p) { return p.first.find("REQ-KEY") != std::string::npos; });
         },
         "S0ixLPM::getReqMap Invalid m_indexMap key, REQ-KEY"},
        {"a gap in the requirement indices",
         [](pwr::MetadataValues& v) {
             for (auto& p : v) {
                 if (p.first.find("REQ-KEY:1") != std::string::npos) {
                     p.first.replace(p.first.find("REQ-KEY:1"), 9, "REQ-KEY:2");
                 }
             }
         },
         "invalid map<K, T> key"},
        {"a size range beyond the header's 32 bits",
         [](pwr::MetadataValues& v) {
             for (auto& p : v) {
                 if (p.first.find("TABLE-SIZE-BITRANGE:2") != std::string::npos) {
                     p.second = "40:32";
                 }
             }
         },
         "Invalid pwr::BitRange, 40:32. "},
        {"no DEVICE range",
         [](pwr::MetadataValues& v) {
             std::erase_if(v, [](const auto& p) { return p.first.find("BDF-BITRANGE:DEVICE") != std::string::npos; });
         },
         "invalid map<K, T> key"},
    };
    for (const Case& c : cases) {
        renew();
        verbosity(PW_LOG_LEVEL_WARNING);
        pwr::MetadataValues values = RequirementBlock().record();
        c.change(values);
        EXPECT_EQ(decode(values), 1) << c.name;
        EXPECT_FALSE(instance->ready()) << c.name;
        EXPECT_NE(errors().find(std::string("ERROR: S0ixSubstateReqInstance::generateAndValidateTable: Unhandled "
                                            "exception ") +
                                c.what),
                  std::string::npos)
            << c.name << "\n"
            << errors();
    }
}

// A value the result holds that the collection would not have taken (a header register that is
// no 32-bit number, all ones or 0; a layout value the configuration check refuses) leaves the
// feature undecoded: no die, and the reason names the key and the text.
TEST_F(S0ixLpmTest, AStoredValueTheCollectionWouldNotHaveTakenLeavesNoDie) {
    const std::string header = "the S0IX-SUBS-REQ_PCH:HEADER_MMIO the result holds ";
    const std::string undecoded = "; the feature cannot be decoded without it";
    const struct {
        const char* key;  // a piece of the key
        const char* value;
        std::string reason;  // the start of the reason, then `undecoded`
    } cases[] = {
        {":HEADER_", "12x", header + "(\"12x\") is not a number"},
        {":HEADER_", "4294967295", header + "(\"4294967295\") reads all ones (no reading)"},
        {":HEADER_", "0", header + "(\"0\") reads 0, which it cannot hold"},
        {":HEADER_", "4294967296", header + "(\"4294967296\") is more than its register field can hold"},
        {"TABLE-SIZE-BITRANGE:2", "16:23", "the S0IX-SUBS-REQ_PCH_:TABLE-SIZE-BITRANGE:2 the result holds (\"16:23\")"},
        {"SUBSTATE-ATTRIBUTE:HEADER-SIZE", "4294967296",
         "the S0IX-SUBS-REQ_PCH_:SUBSTATE-ATTRIBUTE:HEADER-SIZE the result holds (\"4294967296\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        renew();
        verbosity(PW_LOG_LEVEL_WARNING);
        pwr::MetadataValues values = RequirementBlock().record();
        for (auto& [key, value] : values) {
            if (key.find(c.key) != std::string::npos) {
                value = c.value;
            }
        }
        // The record counts as handled and the instance as ready, so the state to look for is an
        // empty dies(). Nothing is printed at this point; the reason is kept for whoever reports
        // the missing tables.
        EXPECT_EQ(decode(values), 0) << errors();
        EXPECT_TRUE(instance->ready());
        EXPECT_TRUE(instance->dies().empty());
        const std::string& reason = instance->reasonNoDieLeft();
        EXPECT_EQ(reason.rfind(c.reason, 0), 0u) << reason;
        // The min keeps substr within the text when the reason is shorter than the expected
        // ending, so the check fails with the reason shown instead of throwing.
        EXPECT_EQ(reason.substr(reason.size() - std::min(reason.size(), undecoded.size())), undecoded) << reason;
        EXPECT_EQ(errors(), "");
    }
}

// A block word the result holds no 32-bit number of was not read, as one that read all ones:
// its die's tables are left out, said once with the key and the text; the other die keeps its
// tables. With no die left, the reason of the missing report says it instead.
TEST_F(S0ixLpmTest, ABlockWordTheResultHoldsNoNumberOfLeavesOutItsDie) {
    const struct {
        const char* text;
        const char* how;
    } cases[] = {{"12x", "is not a number"}, {"4294967296", "is more than its register field can hold"}};
    for (const auto& [text, how] : cases) {
        SCOPED_TRACE(text);
        // The raw words are the last pairs of the record, so size minus dwords().size() is the
        // first of them. Stepping over both masks and two more words reaches the damaged one,
        // which for IOE is the word at fe020418. The init-capture gives the lambda its own copy of
        // the structured binding.
        const auto damaged = [text = text](const std::string& die, uint64_t address) {
            RequirementBlock block;
            block.die = die;
            pwr::MetadataValues values = block.record(address);
            // The requirements table's third word, which the decoding takes.
            values[values.size() - block.dwords().size() + block.live.size() + block.bdfMask.size() + 2].second =
                text;
            return values;
        };
        const std::string said =
            std::string("the S0IX-SUBS-REQ_IOE:RAW-DATA:fe020418 the result holds (\"") + text + "\") " + how;
        renew();
        verbosity(PW_LOG_LEVEL_WARNING);
        pwr::MetadataValues values = RequirementBlock().record();
        for (const auto& pair : damaged("IOE", 0xfe020400)) {
            values.push_back(pair);
        }
        ASSERT_EQ(decode(values), 0) << errors() << logged();
        EXPECT_EQ(instance->dies().count("IOE"), 0u);
        EXPECT_EQ(report("LPM0"), (Rows{{"XHCI", "M/13/0", "Y", "Y", "Y"},
                                        {"SATA", "M/23/0", "Y", "Y", "N"},
                                        {"GBE", "", "Y", "N", "N"}}));
        EXPECT_EQ(errors(), "ERROR: s0ix-subs-req: " + said + "; the requirement tables of IOE are left out\n");

        renew();
        verbosity(PW_LOG_LEVEL_WARNING);
        // The same damage without a second die: the identical wording moves from the error output
        // to reasonNoDieLeft(), so it is not said twice.
        ASSERT_EQ(decode(damaged("IOE", 0xfe020400)), 0) << errors();
        EXPECT_TRUE(instance->dies().empty());
        EXPECT_EQ(instance->reasonNoDieLeft(), said + "; the requirement tables of IOE are left out");
        EXPECT_EQ(errors(), "");
    }
}

TEST_F(S0ixLpmTest, ARequirementWithoutTableIsSkippedAndTheOthersWritten) {
    RequirementBlock block;
    // EMPTY holds index 1 but no DWORD, so LPM1 moves to index 2 and its bit keys with it. The two
    // masks and the requirement words need no change, because a requirement without DWORDs takes
    // no room in them.
    block.requirements = {{"0", "LPM0"}, {"1[0]", "EMPTY"}, {"2", "LPM1"}};
    block.bits = {{"0:B:0", "XHCI"}, {"0:B:1", "SATA"}, {"0:B:2", "RESERVED0"}, {"0:B:3", "GBE"},
                  {"2:B:0", "PMC"},  {"2:B:1", "CNVI"}};
    block.mapping = {0x00010001, 0x17010D01};
    ASSERT_EQ(decode(block.record()), 0) << errors() << logged();
    EXPECT_EQ(report("LPM1"), (Rows{{"PMC", "", "Y", "Y", "N"}}));
    EXPECT_TRUE(stream.tablesTitled("S0ix Substate EMPTY").empty());
    EXPECT_EQ(stream.tablesTitled("S0ix Substate LPM0").size(), 1u);
    EXPECT_NE(logged().find("WARNING: S0ixLPM::generateStaticTables: No table for requirement EMPTY: invalid vector "
                            "subscript\n"),
              std::string::npos);
}

// A foreign record is accepted with 0 and changes nothing, a null one gives 1, and neither
// prevents the instance from decoding its own record afterwards.
TEST_F(S0ixLpmTest, RecordsAfterTheFirstDecodedOne) {
    const RequirementBlock block;
    // Another kind of record leaves the instance waiting for its own.
    pwr::MsgMetadata message;
    EXPECT_EQ(instance->processMetadata(&message), 0);
    EXPECT_FALSE(instance->ready());
    EXPECT_EQ(instance->processMetadata(nullptr), 1);
    EXPECT_NE(logged().find("WARNING: S0ixSubstateReqInstance::generateAndValidateTable: metadata is NULL\n"),
              std::string::npos);
    ASSERT_EQ(decode(block.record()), 0);
    // The same record again is not decoded a second time.
    EXPECT_EQ(decode(block.record()), 0);
    // Four is the table count of a single block; reading the keys again into the same die would
    // have added to it.
    EXPECT_EQ(die().m_LPMTable.size(), 4u);
    EXPECT_EQ(report("LPM1"), (Rows{{"PMC", "", "Y", "Y", "N"}}));
}

TEST_F(S0ixLpmTest, AnUnexpectedKeyFailsTheRecord) {
    verbosity(PW_LOG_LEVEL_INFO);
    pwr::MetadataValues values = RequirementBlock().record();
    values.emplace(values.begin() + 3, "S0IX-SUBS-REQ_PCH_:SOMETHING", "1");
    EXPECT_EQ(decode(values), 1);
    EXPECT_FALSE(instance->ready());
    EXPECT_NE(logged().find("INFO: S0ixSubstateReqInstance::generateAndValidateTable: Unexpected metadata key = "
                            "S0IX-SUBS-REQ_PCH_:SOMETHING, value = 1\n"),
              std::string::npos);
    // Report set-up still succeeds after a failed record. The die exists, since keys before the
    // unexpected one were taken, but it gets no report metric, so code using it has to expect
    // null.
    EXPECT_EQ(instance->initReports(nullptr, metadata), 0);
    EXPECT_EQ(die().m_reportMetric, nullptr);
}

// The plug-in: tables at finalisation, and each run starting without the last one's worker, so
// that a post-processing decodes its record afresh.
TEST_F(S0ixLpmTest, ThePluginWritesTheTablesAndEachRunDecodesAfresh) {
    S0ixSubstateReq plugin;
    // The id must match the one in the record and in the driver message below.
    plugin.setSID(1);
    for (int run = 0; run < 2; ++run) {
        stream.clear();
        plugin.beginRun(pwr::RunPhase::kPostProcessing);
        // The worker is created only when metadata arrives. In the second pass this shows that
        // beginRun dropped the first one; a kept worker would ignore the new record and repeat the
        // old tables.
        EXPECT_EQ(plugin.featureInstance(0), nullptr);
        pwr::MetricMetadata record(1, 0);
        RequirementBlock block;
        if (run == 1) {
            // 0x3 sets bits 0 and 1 only, so bit 3, GBE, is cleared for s0i2.0 and its cell
            // changes from Y to N. Stale tables would still show Y.
            block.table[2] = 0x3;  // GBE is no requirement of s0i2.0 in the second run's block
        }
        for (const auto& [key, value] : block.record()) {
            record.addValue(key, value);
        }
        ASSERT_EQ(plugin.processMetadata(&record), 0);
        ASSERT_EQ(plugin.initReports(stream.stream(), metadata), 0);
        auto message = pwr::test::driverMessage(1000, {1, 0, 0, 0}, {});
        // A sample is accepted without effect on the tables, which come from the metadata record
        // alone.
        EXPECT_EQ(plugin.process(metadata, &message->record), 0);
        EXPECT_EQ(plugin.finalizeReports(), 0);
        const auto tables = stream.tablesTitled("S0ix Substate LPM0 Requirements");
        ASSERT_EQ(tables.size(), 1u) << run;
        EXPECT_EQ(tables.front()->rows.back(),
                  (std::vector<std::string>{"GBE", "", run == 0 ? "Y" : "N", "N", "N"}))
            << run;
    }
}

// The die is the part between the feature name and the colon, without the underscores around it,
// so _SOC_ gives SOC. A key with no such part gives an empty name instead of an error.
TEST(S0ixSubstateReqInstanceTest, DieNames) {
    EXPECT_EQ(S0ixSubstateReqInstance::dieNameOf("S0IX-SUBS-REQ_PCH:RAW-DATA:fe010400"), "PCH");
    EXPECT_EQ(S0ixSubstateReqInstance::dieNameOf("S0IX-SUBS-REQ__SOC_:TABLE-KEY:0"), "SOC");
    EXPECT_EQ(S0ixSubstateReqInstance::dieNameOf("S0IX-SUBS-REQ"), "");
}

}  // namespace

namespace {

// The decimal fast path reads every text as the general number reader does.
TEST(S0ixLpmNumbersTest, ReadUnsignedAgreesWithTheGeneralReader) {
    pwr::test::ScopedEnvironment env(PW_LOG_LEVEL_ERROR);
    // The fixed seed makes a failure repeatable. The engine's sequence is set by the standard and
    // is reduced with % rather than a library distribution, so the texts are the same on each
    // platform.
    std::mt19937 random(20261213);
    const std::string alphabet = "0123456789 -+xX:ab";
    // The letters, signs, blanks and the colon produce texts the fast path cannot take as plain
    // decimals. The fixed texts cover the edges: the largest 32-bit value and the one after it,
    // and ten and eleven digits with leading zeros, where length alone does not tell whether the
    // value fits.
    std::vector<std::string> texts = {"", "0", "4294967295", "4294967296", "0000000001", "00000000001", "0x10",
                                      "12ab", " 7", "-1", "99999999999"};
    for (int i = 0; i < 20000; ++i) {
        std::string text;
        // Lengths run from 0 to 11, one digit more than the largest 32-bit value has, so empty and
        // overflowing texts both occur.
        const int length = static_cast<int>(random() % 12);
        // Half of the texts are digits only; from the mixed alphabet alone, long plain numbers
        // would be rare and the fast path would hardly be tried.
        const bool digitsOnly = random() % 2 == 0;
        for (int c = 0; c < length; ++c) {
            text += digitsOnly ? static_cast<char>('0' + random() % 10) : alphabet[random() % alphabet.size()];
        }
        texts.push_back(text);
    }
    for (const std::string& text : texts) {
        EXPECT_EQ(S0ixLPM::readUnsigned(text), pwr::stringToNumber<uint32_t>(text)) << "'" << text << "'";
    }
}

}  // namespace
