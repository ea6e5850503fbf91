// The over-time CSV writer with metadata file: one file per feature tag and one for the
// untagged metrics, wide sampled tables, two-line titles, and the metadata file.
#include "plugins/writers/qdx_text_writer.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "plugins/writers/writer_test_support.h"
#include "runtime/quantity.h"

namespace {

class QdxTextWriterTest : public pwr::test::WriterTest {
  protected:
    QdxTextWriter writer;
};

// The conversion is called on the class, with no writer opened. The prefix "pmt-" is dropped in
// either letter case, but once and only at the very start: "pmt-pmt-x" keeps its second one and
// "my-pmt-x" is unchanged. Characters unfit for a file name become one underscore each, so the
// three in "../" give "___" and no tag can lead out of the output directory.
TEST(QdxTagFileNameTest, TagsBecomeSafeLowerCaseNames) {
    const std::pair<const char*, const char*> cases[] = {
        {"CORE-CSTATE", "core-cstate"}, {"PMT-Socket", "socket"},  {"pmt-pmt-x", "pmt-x"},
        {"my-pmt-x", "my-pmt-x"},       {"../a b/c", "___a_b_c"}, {"tag_1", "tag_1"},
    };
    for (const auto& [tag, name] : cases) {
        EXPECT_EQ(QdxTextWriter::tagFileName(tag), name) << tag;
    }
}

// Three metrics go through one writer: two whose tags differ only in letter case and one without a
// tag. Whole files are compared, so column order, padding and blank lines are all part of what is
// checked.
TEST_F(QdxTextWriterTest, FilesPerFeatureWithWideSampledTablesAndTheMetadata) {
    open({&writer}, path("out"));
    const pwr::EntityHandle* core0 = pwr::EntityHandle::create("Core0", nullptr);
    const pwr::EntityHandle* core1 = pwr::EntityHandle::create("Core1", nullptr);
    const pwr::Attribute* frequency = pwr::Attribute::get(pwr::AttributeType::Frequency);
    std::vector<const pwr::DataDescriptor*> states;
    // The attribute value 100 is what shows in parentheses after the state name in the headings,
    // as in "Core0 C0 (100)".
    for (const char* name : {"C0", "C1", "C6"}) {
        pwr::DataDescriptorBuilder builder(name, "");
        builder.addAttributeValue(frequency, pwr::Data(uint64_t{100}));
        states.push_back(pwr::DataDescriptor::create(builder));
    }
    // Both "PMT-Core" and "pmt-core" become "core", so these two metrics share out_core_qdx.csv.
    auto residency = metric("Core C-State", pwr::Metric::SampledResidency, pwr::Quantity::time(), "PMT-Core");
    auto other = metric("Other C-State", pwr::Metric::SampledResidency, pwr::Quantity::time(), "pmt-core");
    auto untagged = metric("Temperature", pwr::Metric::SampledValue, pwr::Quantity::temperature(), "");
    std::vector<pwr::Metric::EntityDescCombo> combinations;
    // Entity outside, state inside: the headings run through the three states of Core0 before
    // those of Core1.
    for (const pwr::EntityHandle* core : {core0, core1}) {
        for (const pwr::DataDescriptor* state : states) {
            combinations.push_back({core, state});
        }
    }
    // Only this metric is given combinations, which is why it alone has a line in the metadata
    // file.
    residency->setEntityDescriptorCombinations(combinations);
    // With 1 the residency is shown as a percentage: kMs / 4 within a sample of kMs is 25.00. With
    // 2, on the next metric, it is shown as time: kMs / 2 is 500.00 usec.
    residency->setTimelineTableToDisplay(1);
    other->setTimelineTableToDisplay(2);
    // The expected times count from a start at kMs, so t = 2 is written as 1000.00 usec and t = 3
    // as 2000.00.
    for (uint64_t t = 2; t <= 3; ++t) {
        for (const pwr::EntityHandle* core : {core0, core1}) {
            for (const pwr::DataDescriptor* state : states) {
                set(*residency, t * kMs, core, state, uint64_t{kMs / 4}, kMs);
            }
        }
        set(*other, t * kMs, core0, states[0], uint64_t{kMs / 2}, kMs);
        set(*untagged, t * kMs, core1, nullptr, uint64_t{40 + t}, kMs);
    }
    residency->finalize();
    other->finalize();
    untagged->finalize();
    ASSERT_EQ(close(), 0);
    // Both tags name one file; its tables follow in ascending container id.
    EXPECT_EQ(pwr::test::fileText(path("out_core_qdx.csv")),
              "\nCore C-State : Residency Percentage\nUnits: (%)\n"
              "Sample #, Continuous Time (usec), Duration (ms), Core0 C0 (100), Core0 C1 (100), Core0 C6 (100), "
              "Core1 C0 (100), Core1 C1 (100), Core1 C6 (100)\n"
              "       1,                1000.00,          1.00,          25.00,          25.00,          25.00, "
              "         25.00,          25.00,          25.00\n"
              "       2,                2000.00,          1.00,          25.00,          25.00,          25.00, "
              "         25.00,          25.00,          25.00\n"
              "\n"
              "Other C-State : Residency Time\nUnits: (usec)\n"
              "Sample #, Continuous Time (usec), Duration (ms), Core0 C0\n"
              "       1,                1000.00,          1.00,   500.00\n"
              "       2,                2000.00,          1.00,   500.00\n"
              "\n");
    // An empty tag leaves no tag part in the file name. The samples have no descriptor, so the
    // heading is the entity alone, and the values are 40 + t.
    EXPECT_EQ(pwr::test::fileText(path("out_qdx.csv")),
              "\nTemperature\nUnits: (oC)\n"
              "Sample #, Continuous Time (usec), Duration (ms), Core1\n"
              "       1,                1000.00,          1.00,    42\n"
              "       2,                2000.00,          1.00,    43\n"
              "\n");
    // Only the first entity's combinations; a metric without values or descriptors has no line.
    EXPECT_EQ(pwr::test::fileText(path("out_meta_qdx.csv")),
              "\n---------------\nMetric Metadata\n---------------\n"
              "Core C-State,Core0 C0 (100),Core0 C1 (100),Core0 C6 (100),\n");
}

TEST_F(QdxTextWriterTest, AFileThatCannotBeCreatedLeavesTheOthersWritten) {
    open({&writer}, path("out"));
    text("A text");
    std::filesystem::create_directory(path("out_a_qdx.csv"));  // in the way of the first tag's file
    const pwr::EntityHandle* core = pwr::EntityHandle::create("Core0", nullptr);
    auto a = metric("A", pwr::Metric::SampledValue, nullptr, "A");
    auto b = metric("B", pwr::Metric::SampledValue, nullptr, "B");
    set(*a, 2 * kMs, core, nullptr, uint64_t{1}, kMs);
    set(*b, 2 * kMs, core, nullptr, uint64_t{2}, kMs);
    a->finalize();
    b->finalize();
    // One file that could not be created is enough to make the close fail, yet the file of tag B
    // is still complete.
    EXPECT_EQ(close(), 1);
    // The text sent before the metrics stands ahead of the table in this file. Without a quantity
    // the units line is a bare "Units:".
    EXPECT_EQ(pwr::test::fileText(path("out_b_qdx.csv")),
              "\n\nA text\nB\nUnits:\nSample #, Continuous Time (usec), Duration (ms), Core0\n"
              "       1,                1000.00,          1.00,     2\n\n");
    // Both metrics have tags, and the text alone does not bring the untagged file into being.
    EXPECT_FALSE(std::filesystem::exists(path("out_qdx.csv")));
    EXPECT_NE(logged().find("Could not create"), std::string::npos);
}

// A name with a comma or a double quote (a rule's table name, say) is one cell of its title
// line and of its metadata line, as every other cell of the files is.
TEST_F(QdxTextWriterTest, ANameWithACommaOrAQuoteIsOneCellOfItsLine) {
    open({&writer}, path("out"));
    const pwr::EntityHandle* core = pwr::EntityHandle::create("Core0", nullptr);
    const pwr::DataDescriptor* state = descriptor("C0, \"deep\"");
    auto values = metric("Rule \"A\", B", pwr::Metric::SampledValue, nullptr, "");
    // One combination gives a metadata line of the metric name and a single column.
    values->setEntityDescriptorCombinations({{core, state}});
    set(*values, 2 * kMs, core, state, uint64_t{7}, kMs);
    values->finalize();
    ASSERT_EQ(close(), 0);
    const std::vector<std::string> data = pwr::test::textLines(pwr::test::fileText(path("out_qdx.csv")));
    ASSERT_GE(data.size(), 5u);
    // The cells are compared after parsing, so the expected strings are the plain names, without
    // the quoting used in the file.
    EXPECT_EQ(pwr::test::csvCells(data[1]), (std::vector<std::string>{"Rule \"A\", B"})) << data[1];
    EXPECT_EQ(pwr::test::csvCells(data[2]), (std::vector<std::string>{"Units:"})) << data[2];
    EXPECT_EQ(pwr::test::csvCells(data[3]), (std::vector<std::string>{"Sample #", "Continuous Time (usec)",
                                                                      "Duration (ms)", "Core0 C0, \"deep\""}))
        << data[3];
    const std::vector<std::string> meta = pwr::test::textLines(pwr::test::fileText(path("out_meta_qdx.csv")));
    ASSERT_FALSE(meta.empty());
    // The metadata line ends with a comma, which parses as a last, empty cell.
    EXPECT_EQ(pwr::test::csvCells(meta.back()), (std::vector<std::string>{"Rule \"A\", B", "Core0 C0, \"deep\"", ""}))
        << meta.back();
}

}  // namespace
