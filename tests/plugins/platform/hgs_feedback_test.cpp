// Hardware feedback for hybrid scheduling: the class count and the table reads from the
// configuration and CPUID, the requirement, and the per-class values of each logical
// processor taken from the table's rows.
#include "plugins/platform/cpu/hgs_feedback.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/metrics/metric_test_support.h"
#include "config/input_msg.h"
#include "framework/metadata.h"
#include "hw_operations/hw_operation.h"
#include "os/cpuid.h"
#include "plugins/driver_message.h"
#include "runtime/data_handle.h"
#include "runtime/unique_id.h"

namespace {

// Feature bits of the pretended processor. Bit 23 is the one the requirement test takes as HGS+
// support, with start bit 23 and mask 1.
uint32_t g_leaf6Eax = 1u << 23;
// Class count in bits 15:8, as kInitValues describes it with start bit 8 and mask 255: (0x400 >>
// 8) & 255 = 4.
uint32_t g_leaf6Ecx = 0x400;
// Bits 11:8 hold the table's size in 4 KB pages less one, so 0 means one page.
uint32_t g_leaf6Edx = 0;

// Stands in for the CPUID instruction. Leaf 6 gives the three globals, any other leaf gives zeros,
// and the subleaf is ignored, so a test sets the processor up by assigning the globals before the
// call that reads CPUID.
bool fakeCpuid(uint32_t leaf, uint32_t, pwr::os::CpuidResult& out) {
    out = {};
    if (leaf == 6) {
        out.eax = g_leaf6Eax;
        out.ecx = g_leaf6Ecx;
        out.edx = g_leaf6Edx;
    }
    return true;
}

// The smallest set of options that collection needs. The order matters to the tests:
// APointerWithoutAnAddressLocatesNoTable replaces the pointer by its index, 2. The mask clears the
// low 12 bits of the pointer, the valid bit among them, so 0xFE0F0001 gives the table address
// 0xFE0F0000.
const pwr::OptionPairs kInitValues = {
    {"HGS-FEEDBACK_HGS-PLUS-NUM-CLASSES_STARTBIT", "8"},
    {"HGS-FEEDBACK_HGS-PLUS-NUM-CLASSES_MASK", "255"},
    {"HGS-FEEDBACK_HW-FBK-INTERFACE-PTR-INIT_MSR", "4262395905"},  // 0xFE0F0001
    {"HGS-FEEDBACK_HW-FBK-PTR-PHYADDR_MASK", "0xFFFFFFFFFFFFF000"},
};

// Runs the feature against a pretended processor and a recorded output stream. Collection tests
// call initializeCollection on a state of their own. Processing tests call topology() first, then
// reportingState(), then send(), because initReports looks up each logical processor's row in the
// mapping that topology() puts into `metadata`.
class HGSFeedbackTest : public pwr::test::MetricTest {
  protected:
    void SetUp() override {
        MetricTest::SetUp();
        // The state's initReports takes no stream, so its output reaches `stream` through the
        // environment.
        environment->env().setWriterStream(stream.stream());
        pwr::UniqueIdRegistry::getInstance();
        pwr::os::setCpuidOverride(&fakeCpuid);
        // Tests overwrite these globals, so each test starts again from four classes, support
        // present and one page.
        g_leaf6Eax = 1u << 23;
        g_leaf6Ecx = 0x400;
        g_leaf6Edx = 0;
    }
    void TearDown() override {
        // The override outlives the fixture object, so it is taken off here. Otherwise later tests
        // in the same program would still get the pretended leaf 6.
        pwr::os::setCpuidOverride(nullptr);
        MetricTest::TearDown();
    }
    // Four threads (ids 0-3) on two cores; the feedback rows of the mapping.
    void topology(const std::string& mapping) {
        // Six numbers for each thread: the first is its id, the third its core (0, 0, 1, 1).
        metadata.buildTopology("0 0 0 0 -1 -1 1 0 0 0 -1 -1 2 0 1 0 -1 -1 3 0 1 0 -1 -1", 0);
        // The mapping is a list of pairs, logical processor then table row: "0 1 1 1 2 0" puts
        // processors 0 and 1 on row 1 and processor 2 on row 0.
        metadata.buildHGSFeedbackMapping(mapping);
        ASSERT_EQ(pwr::DataHandleProvider::initTopology(metadata), 0);
    }
    // A state with `classes` classes, ready for samples.
    std::unique_ptr<HGSFeedbackState> reportingState(uint32_t classes) {
        // Skips collection by handing the state the record that initializeCollection would have
        // written, under the same key. The class count has to be known before samples come, since
        // it sets the row size: 2 bytes a class. The checks are EXPECT because ASSERT cannot be
        // used in a function that returns a value.
        auto state = std::make_unique<HGSFeedbackState>(1);
        pwr::MetricMetadata record(1, 0);
        record.addValue("HGS-PLUS-NUM-CLASSES-VALUE", std::to_string(classes));
        EXPECT_EQ(state->processMetadata(&record), 0);
        EXPECT_EQ(state->initReports(metadata), 0);
        return state;
    }
    // Wraps raw table bytes as one driver message and returns what process() returns. The 10 is
    // the message ID that initializeCollection gives its reads.
    int send(HGSFeedbackState& state, uint64_t tsc, std::vector<uint8_t> table) {
        auto message = pwr::test::driverMessage(tsc, {1, 0, 10, 0}, std::move(table));
        return state.process(metadata, &message->record);
    }
};

TEST_F(HGSFeedbackTest, ClassCountAndTableReadsAtCollectionSetUp) {
    topology("0 0 1 0 2 1 3 2");
    HGSFeedbackState state(1);
    pwr::OptionPairs options = kInitValues;
    options.push_back({"HGS-FEEDBACK_HGS-PLUS-NUM-CLASSES_VALUE", "7"});  // neither STARTBIT nor MASK
    options.push_back({"HGS-FEEDBACK_OTHER_VALUE", "x"});
    std::vector<pwr::InputMsg*> messages;
    std::vector<pwr::Metadata*> records;
    ASSERT_EQ(state.initializeCollection(messages, records, "hgs-feedback", options, metadata), 0);
    // The count comes from CPUID, not from the "7" in the options.
    EXPECT_EQ(state.getClassCount(), 4u);
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const pwr::Metadata* record : records) {
        for (const auto& pair : static_cast<const pwr::MetricMetadata*>(record)->getValues()) {
            pairs.push_back(pair);
        }
    }
    // The options that describe the class count and the pointer are used up during set-up and do
    // not reach the records. An option the feature does not know passes through, and the count
    // that was found is added under the key processMetadata reads.
    EXPECT_EQ(pairs, (std::vector<std::pair<std::string, std::string>>{{"HGS-FEEDBACK_OTHER_VALUE", "x"},
                                                                       {"HGS-PLUS-NUM-CLASSES-VALUE", "4"}}));
    ASSERT_EQ(messages.size(), 1u);
    const pwr::InputMsg& message = *messages.front();
    EXPECT_EQ(message.getMsgID(), 10);
    EXPECT_EQ(message.getCPUString(), "ANY");
    // Header, class header and rows 0-2, each 8 bytes, from the table's address.
    const uint64_t expected[] = {0xFE0F0000, 0xFE0F0008, 0xFE0F0010, 0xFE0F0018, 0xFE0F0020};
    // The highest row in the mapping is 2, so rows 0 to 2 are read, once each, although processors
    // 0 and 1 share row 0. With four classes a row takes 4 * 2 = 8 bytes, so row 2 lies at 8 + 8 +
    // 2 * 8 = 0x20.
    ASSERT_EQ(message.getOperations().size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const auto* operation = dynamic_cast<const HWOperation*>(message.getOperations()[i]);
        ASSERT_NE(operation, nullptr);
        EXPECT_EQ(operation->getAddress(), expected[i]) << i;
        EXPECT_EQ(operation->getSize(), 8u) << i;
    }
    // initializeCollection leaves the messages and records to its caller, so the test deletes
    // them.
    for (pwr::InputMsg* m : messages) {
        delete m;
    }
    for (pwr::Metadata* r : records) {
        delete r;
    }
    // One mapping entry reads the header, the class header and one row.
    pwr::SystemMetadata oneRow;
    // No topology is built here: the mapping alone decides which rows are read.
    oneRow.buildHGSFeedbackMapping("0 0");
    HGSFeedbackState single(1);
    std::vector<pwr::InputMsg*> one;
    std::vector<pwr::Metadata*> oneRecords;
    ASSERT_EQ(single.initializeCollection(one, oneRecords, "hgs-feedback", kInitValues, oneRow), 0);
    EXPECT_EQ(one.front()->getOperations().size(), 3u);
    delete one.front();
    for (pwr::Metadata* r : oneRecords) {
        delete r;
    }
}

// Memory is read in 4- or 8-byte words: rows of 4 or 8 bytes one by one, rows of other sizes
// as one run of words from the class header on, the payload keeping the table's layout. A
// row past what the table (one 4 KB page per CPUID leaf 6 EDX bits 11:8, plus one) holds
// refuses the feature.
TEST_F(HGSFeedbackTest, TableReadsInWordsAndRowsBoundedByTheTable) {
    using Reads = std::vector<std::pair<uint64_t, uint32_t>>;  // offset from the table, size
    // The class header and each row take 2 bytes a class. Three classes with rows 0-2 need 6 + 3 *
    // 6 = 24 bytes after the 8-byte header, which makes three 8-byte words. Five classes with rows
    // 0-1 need 10 + 2 * 10 = 30 bytes, and the last word is rounded up to 8. With four classes,
    // row 509 ends at 16 + 510 * 8 = 4096, exactly one page, while row 510 ends at 4104 and needs
    // EDX 0x100, which means two pages.
    const struct {
        const char* name;
        uint32_t ecx, edx;
        const char* mapping;
        std::size_t count;  // reads; 0: refused
        Reads reads;        // when given
    } cases[] = {
        {"two classes: 4-byte rows", 0x200, 0, "0 0 1 2", 5, {{0, 8}, {8, 4}, {12, 4}, {16, 4}, {20, 4}}},
        {"one class, rows 0-2: one word", 0x100, 0, "0 0 1 2", 2, {{0, 8}, {8, 8}}},
        {"one class, rows 0-3: a 4-byte word last", 0x100, 0, "0 0 1 3", 3, {{0, 8}, {8, 8}, {16, 4}}},
        {"three classes", 0x300, 0, "0 0 1 2", 4, {{0, 8}, {8, 8}, {16, 8}, {24, 8}}},
        {"five classes", 0x500, 0, "0 0 1 1", 5, {{0, 8}, {8, 8}, {16, 8}, {24, 8}, {32, 8}}},
        {"four classes, row 509: the last of one page", 0x400, 0, "0 509", 3 + 509, {}},
        {"four classes, row 510: past one page", 0x400, 0, "0 510", 0, {}},
        {"four classes, row 510 in two pages", 0x400, 0x100, "0 510", 3 + 510, {}},
        {"four classes, row 65535 in sixteen pages", 0x400, 0xF00, "0 65535", 0, {}},
        {"one class, row 2041: the last of one page", 0x100, 0, "0 2041", 512, {}},
        {"one class, row 2042", 0x100, 0, "0 2042", 0, {}},
    };
    for (const auto& c : cases) {
        // Set before initializeCollection, which reads the class count and the table size from
        // leaf 6.
        g_leaf6Ecx = c.ecx;
        g_leaf6Edx = c.edx;
        pwr::SystemMetadata system;
        system.buildHGSFeedbackMapping(c.mapping);
        HGSFeedbackState state(1);
        std::vector<pwr::InputMsg*> messages;
        std::vector<pwr::Metadata*> records;
        // Emptied for each case, so that a refusal found below was written by this case.
        environment->errors().clear();
        const int result = state.initializeCollection(messages, records, "hgs-feedback", kInitValues, system);
        // A refusal returns 1 and leaves no message behind, so no partial table is read.
        if (c.count == 0) {
            EXPECT_EQ(result, 1) << c.name;
            EXPECT_TRUE(messages.empty()) << c.name;
            const std::string said = environment->errors().text();
            EXPECT_NE(said.find("ERROR: hgs-feedback: feedback row"), std::string::npos) << c.name << said;
            EXPECT_NE(said.find("the feature is not collected"), std::string::npos) << c.name;
        } else {
            ASSERT_EQ(result, 0) << c.name << logged();
            Reads reads;
            for (const pwr::Operation* operation : messages.front()->getOperations()) {
                const auto* read = dynamic_cast<const HWOperation*>(operation);
                ASSERT_NE(read, nullptr);
                // Offsets from the table's address, to compare with the layout given in the case.
                reads.push_back({read->getAddress() - 0xFE0F0000, read->getSize()});
            }
            EXPECT_EQ(reads.size(), c.count) << c.name;
            // The cases with hundreds of reads give only their number: row 509 of four classes
            // makes 3 + 509 = 512 reads of 8 bytes, one full page.
            if (!c.reads.empty()) {
                EXPECT_EQ(reads, c.reads) << c.name;
            }
        }
        for (pwr::InputMsg* m : messages) {
            delete m;
        }
        for (pwr::Metadata* r : records) {
            delete r;
        }
    }
}

// With three classes the rows (6 bytes) arrive as the table holds them: row 1's class 2 pair
// lies at 8 + 6 + 6 + 4.
TEST_F(HGSFeedbackTest, RowsOfThreeClassesAreReadFromTheTablesLayout) {
    topology("0 0 1 1 2 1 3 1");
    auto state = reportingState(3);
    // Header, then class header, row 0 and row 1 at 6 bytes each, then 2 bytes of padding: the 18
    // bytes after the header are read as words of 8, 8 and 4 bytes, so 28 bytes arrive in all.
    std::vector<uint8_t> table(8 + 6 * 3 + 2, 0);
    table[8 + 6 + 6 + 4] = 0x11;      // row 1, class 2: EE
    table[8 + 6 + 6 + 4 + 1] = 0x22;  // PERF
    EXPECT_EQ(send(*state, 100, table), 0) << logged();
    ASSERT_EQ(state->finalizeReports(), 0);
    // The empty prefix matches every element, as the full text before "Thread_1" does not matter
    // here.
    const std::vector<std::string> elements = stream.elementsStartingWith("");
    bool found = false;
    for (const std::string& element : elements) {
        found = found || element.find("Thread_1/CLASS 2 PERF=34") != std::string::npos;
    }
    EXPECT_TRUE(found) << stream.render();
}

TEST_F(HGSFeedbackTest, EachProcessorTakesItsRowsBytesPerClass) {
    // Threads 0 and 1 on row 1, thread 2 on row 0; thread 3 has no row.
    topology("0 1 1 1 2 0");
    auto state = reportingState(2);
    // Written by initReports inside reportingState. A processor without a row is a warning and not
    // a failure, and it gets no lines in the summary below.
    EXPECT_NE(logged().find("logical processor 3 has no row"), std::string::npos) << logged();
    // Header, class header (4 bytes), row 0 (EE 0x10, PERF 0x20; EE 1, PERF 2), row 1.
    const std::vector<uint8_t> table = {0, 0, 0,    0,    0, 0, 0,    0,    0, 0,
                                        0, 0, 0x10, 0x20, 1, 2, 0x30, 0x40, 3, 4};
    // Two equal samples, so minimum, maximum and average agree and one column is enough to check.
    ASSERT_EQ(send(*state, 100, table), 0);
    ASSERT_EQ(send(*state, 200, table), 0);
    ASSERT_EQ(state->finalizeReports(), 0);
    const pwr::test::RecordedTable& summary =
        stream.table("Hardware Guided Scheduling (HGS) Feedback  Summary - Sampled: Min/Max/Avg");
    std::vector<std::string> cells;
    for (const std::vector<std::string>& row : summary.rows) {
        // Keeps only the thread's name from the path in the first column. If there were no slash,
        // rfind would give npos, and npos + 1 wraps to 0, which keeps the whole text.
        cells.push_back(row.at(0).substr(row.at(0).rfind('/') + 1) + " " + row.at(1) + " " + row.at(2));
    }
    // Each class is a pair of bytes, EE first, though the summary lists PERF first. Row 1 starts
    // at 8 + 4 + 4 = 16, so threads 0 and 1 get EE 0x30 = 48 and PERF 0x40 = 64 for class 0.
    EXPECT_EQ(cells, (std::vector<std::string>{
                         "Thread_0 CLASS 0 PERF 64", "Thread_0 CLASS 0 EE 48", "Thread_0 CLASS 1 PERF 4",
                         "Thread_0 CLASS 1 EE 3", "Thread_1 CLASS 0 PERF 64", "Thread_1 CLASS 0 EE 48",
                         "Thread_1 CLASS 1 PERF 4", "Thread_1 CLASS 1 EE 3", "Thread_2 CLASS 0 PERF 32",
                         "Thread_2 CLASS 0 EE 16", "Thread_2 CLASS 1 PERF 2", "Thread_2 CLASS 1 EE 1"}));
}

TEST_F(HGSFeedbackTest, ResetsAndShortPayloads) {
    topology("0 0 1 0 2 0 3 1");
    auto state = reportingState(1);
    // With one class the class header and each row take 2 bytes: row 0 (5, 6) starts at byte 10
    // and row 1 (7, 8) at byte 12.
    const std::vector<uint8_t> table = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 6, 7, 8};
    // A reset of reason 1 makes the sample with its timestamp count for nothing, though process()
    // still returns 0. The reset of reason 0 below leaves its sample counted.
    state->reset(1, 100);
    EXPECT_EQ(send(*state, 100, table), 0);
    state->reset(0, 200);
    EXPECT_EQ(send(*state, 200, table), 0);
    // Row 1 cut off: the rows that arrived are still reported.
    EXPECT_EQ(send(*state, 300, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 6, 7}), 1);
    EXPECT_NE(logged().find("too few for row 1"), std::string::npos) << logged();
    // A payload with no bytes fails as well, but unlike the cut one it has no row to report and
    // adds no sample.
    EXPECT_EQ(send(*state, 400, {}), 1);
    ASSERT_EQ(state->finalizeReports(), 0);
    // Samples at 200 and 300 (the one at 100 carried a reset of reason 1).
    const pwr::test::RecordedTable& counts =
        stream.table("Hardware Guided Scheduling (HGS) Feedback  Summary - Sampled: Total Samples Received");
    ASSERT_FALSE(counts.rows.empty());
    EXPECT_EQ(counts.rows.front().at(1), "2") << stream.render();
}

TEST_F(HGSFeedbackTest, RequirementNeedsSupportThenEnableThenAValidPointer) {
    // The requirement reads support from CPUID, and the enable bit and the valid bit from the
    // option values, each by its start bit and mask. Config value 3 has bit 1 set, so (3 >> 1) & 1
    // = 1, and the pointer 0xFE0F0001 has bit 0 set.
    const HGSFeedbackValidRequirement requirement("HGSFeedbackCPUIDRequirement", false);
    const pwr::OptionPairs values = {
        {"HGS-FEEDBACK_HGS-PLUS-SUPPORTED_STARTBIT", "23"},
        {"HGS-FEEDBACK_HGS-PLUS-SUPPORTED_MASK", "1"},
        {"HGS-FEEDBACK_HW-FBK-HGSPLUS-ENABLE_STARTBIT", "1"},
        {"HGS-FEEDBACK_HW-FBK-HGSPLUS-ENABLE_MASK", "1"},
        {"HGS-FEEDBACK_HW-FBK-PTR-VALID_STARTBIT", "0"},
        {"HGS-FEEDBACK_HW-FBK-PTR-VALID_MASK", "1"},
        {"HGS-FEEDBACK_HW-FBK-CONFIG_MSR", "3"},
        {"HGS-FEEDBACK_HW-FBK-INTERFACE-PTR_MSR", "4262395905"},
    };
    EXPECT_TRUE(requirement.isPluginRequirementSatisfied(metadata, values));
    g_leaf6Eax = 0;
    EXPECT_FALSE(requirement.isPluginRequirementSatisfied(metadata, values));
    EXPECT_NE(logged().find("NOTE: Hardware Guided Scheduling Plus (HGS+) is not supported."),
              std::string::npos);
    EXPECT_EQ(logged().find("is not enabled"), std::string::npos);
    // Support is put back, so that the next refusal can only come from the enable bit.
    g_leaf6Eax = 1u << 23;
    pwr::OptionPairs disabled = values;
    // Index 6 is the config value: 1 leaves bit 1 clear. Index 7 below is the pointer, and
    // 4262395904 is 0xFE0F0000, a good address without its valid bit. New entries in `values` must
    // go after these two.
    disabled[6].second = "1";
    EXPECT_FALSE(requirement.isPluginRequirementSatisfied(metadata, disabled));
    EXPECT_NE(logged().find("NOTE: Hardware Guided Scheduling Plus (HGS+) is not enabled."),
              std::string::npos);
    pwr::OptionPairs invalid = values;
    invalid[7].second = "4262395904";
    EXPECT_FALSE(requirement.isPluginRequirementSatisfied(metadata, invalid));
}

// A pointer with no address under its mask (its valid bit alone, or all ones) locates no table:
// the set-up is refused, naming the pointer, and no read is made at an offset from it.
TEST_F(HGSFeedbackTest, APointerWithoutAnAddressLocatesNoTable) {
    topology("0 0 1 0 2 1 3 2");
    // Under the mask, 1 and 4095 (0xFFF) both give address 0. All ones gives 0xFFFFFFFFFFFFF000,
    // which is not 0, so a test for a zero address alone would let it through.
    for (const char* pointer : {"1", "18446744073709551615", "4095"}) {
        HGSFeedbackState state(1);
        pwr::OptionPairs options = kInitValues;
        options[2].second = pointer;
        std::vector<pwr::InputMsg*> messages;
        std::vector<pwr::Metadata*> records;
        EXPECT_EQ(state.initializeCollection(messages, records, "hgs-feedback", options, metadata), 1) << pointer;
        EXPECT_TRUE(messages.empty()) << pointer;
        const std::string said = environment->errors().text();
        EXPECT_NE(said.find("ERROR: hgs-feedback: The base HW-FBK-INTERFACE-PTR (the feedback table pointer) reads "
                            "0x"),
                  std::string::npos)
            << said;
        EXPECT_NE(said.find("it locates nothing"), std::string::npos) << said;
        // EXPECT lets the test go on after a failure, so messages made against expectation are
        // still freed.
        for (pwr::InputMsg* message : messages) {
            delete message;
        }
        for (pwr::Metadata* record : records) {
            delete record;
        }
    }
}

TEST_F(HGSFeedbackTest, AClassCountBeyondEightBitsIsRefused) {
    HGSFeedbackState state(1);
    pwr::MetricMetadata record(1, 0);
    // The value fits in 32 bits, so it is refused for its range and not for failing to parse. At 2
    // bytes a class, a row of that size would no longer fit in 32 bits.
    record.addValue("HGS-PLUS-NUM-CLASSES-VALUE", "4000000000");
    EXPECT_EQ(state.processMetadata(&record), 1);
    // A refused record leaves the state's earlier count of 1 in place.
    EXPECT_EQ(state.getClassCount(), 1u);
}

TEST_F(HGSFeedbackTest, PlugInWithoutStateWarns) {
    // Given no metadata, the plug-in holds no state, so both report calls return 1 with a message
    // instead of using a null pointer.
    HGSFeedback plugin;
    EXPECT_EQ(plugin.initReports(nullptr, metadata), 1);
    EXPECT_EQ(plugin.finalizeReports(), 1);
    EXPECT_NE(logged().find("HGSFeedback::initReports Invalid instance"), std::string::npos) << logged();
    EXPECT_EQ(plugin.getState(), nullptr);
}

}  // namespace
