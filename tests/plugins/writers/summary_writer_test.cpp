// The summary CSV writer fed through a writer stream: table blocks, their order in the
// file, notes and headers, the console copy, and the close that reports a failed write.
#include "plugins/writers/summary_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/writer_interface_config_file_parser.h"
#include "plugins/writers/writer_test_support.h"
#include "runtime/data.h"
#include "runtime/data_handle.h"
#include "runtime/descriptions.h"
#include "runtime/quantity.h"
#include "runtime/table_message.h"
#include "runtime/writer_message.h"
#include "support/scoped_directory.h"

namespace {

using pwr::TableMessage;

// Drives one summary writer through the inherited stream and compares the CSV it leaves behind. A
// test opens the writer, builds a table message, delivers its head and then its rows, may add
// container information, and closes; the file is read only after that. The same message object is
// pushed again for each row, so the head has to go first. Container information may arrive after
// the tables it describes, because the tests expect its header, notes and ordering tags to shape
// the file that close() completes.
class SummaryWriterTest : public pwr::test::WriterTest {
  protected:
    // A table of one shared "Name" field and one per-entity "Value" field for each entity.
    std::unique_ptr<TableMessage> table(const std::string& title, uint32_t container, const pwr::Quantity* quantity,
                                        const std::vector<const pwr::EntityHandle*>& entities) {
        // Entities and fields are all added before createTable(), and the order of addField()
        // gives the indexes that row() uses: 0 for the shared Name, 1 for Value. With Core0 and
        // Core1 this makes three columns: Name, Core0 Value and Core1 Value.
        auto message = std::make_unique<TableMessage>(title, quantity);
        message->setMetricContainerId(container);
        for (const pwr::EntityHandle* entity : entities) {
            message->addEntity(entity);
        }
        message->addField("Name", pwr::DataType::STRING, true);
        message->addField("Value", pwr::DataType::UINT, false);
        message->createTable();
        return message;
    }
    // Delivers the table's head.
    void head(TableMessage& message) { ASSERT_EQ(stream->pushMessage(message), 0); }
    // Delivers one row: the name and, per entity, a value.
    void row(TableMessage& message, const std::string& name, const std::vector<uint64_t>& values) {
        message.setFieldValue(0, name);
        // Values pair with entities by position. A list shorter than the entities leaves the
        // remaining cells unset, and an empty list leaves them all unset, which the file shows as
        // blanks.
        std::size_t i = 0;
        for (auto entity = message.entityBegin(); entity != message.entityEnd(); ++entity, ++i) {
            if (i < values.size()) {
                message.setFieldValue(*entity, 1, values[i]);
            }
        }
        // A table without entities has a single Value column, so the loop above sets nothing and
        // the value is addressed by field index alone. Only the first value is used.
        if (message.getEntityCount() == 0 && !values.empty()) {
            message.setFieldValue(1, values[0]);
        }
        // Pushing the message again after its head delivers the current field values as one row. A
        // fatal assertion here leaves only this helper, not the test that called it.
        ASSERT_EQ(stream->pushMessage(message), 0);
    }
    // Describes a container, matched to its tables by id. An empty header is not set at all, which
    // is how a test gets a container without a heading; feature and tag are the names that the
    // configured table order refers to.
    void info(uint32_t container, const std::string& header, const pwr::TextNotes* notes,
              const std::string& feature = "", const std::string& tag = "") {
        pwr::MetricContainerInfoMessage message;
        message.setMetricContainerId(container);
        if (!header.empty()) {
            message.setContainerHeader(header);
        }
        message.setTextInfo(notes);
        message.setMetricFeatureTag(feature);
        message.setMetricContainerTag(tag);
        stream->pushMessage(message);
    }
    std::string output() const { return pwr::test::fileText(path("out.csv")); }

    SummaryWriter writer;
};

// Each column is as wide as its widest cell, header included: "long name" makes the first one 9
// wide and "Core0 Value" makes the next 11, so even the header line depends on rows that come
// later. The three tables differ in their quantity: one with units, one whose units are an empty
// string and still prints "(units = )", and one with no quantity and no suffix.
TEST_F(SummaryWriterTest, ATableIsOneBlockOfPaddedRowsWithItsUnitsInTheTitle) {
    open({&writer}, path("out"));
    const pwr::Quantity* mhz = pwr::Quantity::create(pwr::QuantityType::Count, "Clock", "MHz", nullptr, 1.0);
    const pwr::Quantity* none = pwr::Quantity::create(pwr::QuantityType::Count, "Plain", "", nullptr, 1.0);
    const pwr::EntityHandle* core0 = pwr::EntityHandle::create("Core0", nullptr);
    const pwr::EntityHandle* core1 = pwr::EntityHandle::create("Core1", nullptr);
    auto withUnits = table("Frequency", 7, mhz, {core0, core1});
    auto emptyUnits = table("Counts", 7, none, {});
    auto bare = table("Bare", 7, nullptr, {});
    head(*withUnits);
    row(*withUnits, "C0", {12, 3});
    row(*withUnits, "long name", {4, 123456});
    // No values are given here, and the cells come out blank rather than repeating the 4 and
    // 123456 of the row before.
    row(*withUnits, "x", {});
    head(*emptyUnits);
    row(*emptyUnits, "n", {1});
    head(*bare);
    ASSERT_EQ(close(), 0);
    EXPECT_EQ(output(),
              "Frequency (units = MHz)\n"
              "Name     , Core0 Value, Core1 Value\n"
              "----     , -----------, -----------\n"
              "C0       , 12         , 3          \n"
              "long name, 4          , 123456     \n"
              "x        ,            ,            \n"
              "\n"
              "Counts (units = )\n"
              "Name, Value\n"
              "----, -----\n"
              "n   , 1    \n"
              "\n"
              "Bare\n"
              "Name, Value\n"
              "----, -----\n"
              "\n");
}

// Names with a comma or a double quote keep their columns for a program reading the file.
TEST_F(SummaryWriterTest, ACellWithACommaOrAQuoteIsQuoted) {
    // The entity name puts a comma into a column header, and the row name below puts both a comma
    // and quotes into a cell, so header and data cells are covered alike.
    open({&writer}, path("out"));
    const pwr::EntityHandle* device = pwr::EntityHandle::create("Dev, Name", nullptr);
    auto devices = table("Devices", 7, nullptr, {device});
    head(*devices);
    row(*devices, "demo,\"work\"load.exe", {5});
    row(*devices, "plain", {6});
    ASSERT_EQ(close(), 0);
    std::istringstream lines(output());
    std::string line;
    std::vector<std::vector<std::string>> read;
    while (std::getline(lines, line)) {
        // Keeps the header, dash and data lines. The title "Devices" and the closing blank line
        // have no comma and drop out.
        if (line.find(',') != std::string::npos) {
            read.push_back(pwr::test::csvCells(line));
        }
    }
    // Cells are compared after parsing, so padding and quoting do not matter, but the dashes still
    // show the width: "Dev, Name Value" has 15 characters and its two enclosing quotes make 17.
    const std::vector<std::vector<std::string>> expected = {{"Name", "Dev, Name Value"},
                                                            {"----", "-----------------"},
                                                            {"demo,\"work\"load.exe", "5"},
                                                            {"plain", "6"}};
    EXPECT_EQ(read, expected) << output();
}

// A title or a container name with a comma or a double quote (a rule's table name, say) is
// one cell of its line, its units with it.
TEST_F(SummaryWriterTest, ATitleWithACommaOrAQuoteIsOneCellOfItsLine) {
    open({&writer}, path("out"));
    const pwr::Quantity* mhz = pwr::Quantity::create(pwr::QuantityType::Count, "Clock", "MHz", nullptr, 1.0);
    auto values = table("Rule \"A\", B", 7, mhz, {});
    head(*values);
    row(*values, "v", {1});
    // Sent after the table and its row, yet its framed heading is expected above them.
    info(7, "Rule \"A\", B", nullptr);
    ASSERT_EQ(close(), 0);
    std::istringstream lines(output());
    std::vector<std::vector<std::string>> read;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) {
            read.push_back(pwr::test::csvCells(line));
        }
    }
    // The rule above and below the heading is as long as the plain name, 11 characters, without
    // the quotes that the CSV cell adds.
    const std::string rule(std::string("Rule \"A\", B").size(), '=');
    const std::vector<std::vector<std::string>> expected = {{rule},
                                                            {"Rule \"A\", B"},
                                                            {rule},
                                                            {"Rule \"A\", B (units = MHz)"},
                                                            {"Name", "Value"},
                                                            {"----", "-----"},
                                                            {"v", "1"}};
    EXPECT_EQ(read, expected) << output();
}

TEST_F(SummaryWriterTest, TablesFollowTheirMessageIdsAndTheConfiguredFeatureOrder) {
    // Puts feature B before A and names one table tag for each. The configuration is parsed before
    // the writer is opened, and the parser is reached through a shared instance rather than passed
    // to the writer.
    const std::string config = path("order.txt");
    std::ofstream(config) << "ALL_OUTPUT-ORDER_TAG_FEATURE_ORDER=B,A\nALL_A_TAG_TABLE_ORDER=ONE\nALL_B_TAG_TABLE_ORDER=TWO\n";
    ASSERT_EQ(pwr::WriterInterfaceConfigFileParser::instance()->parse({config}, metadata), 0);
    open({&writer}, path("out"));
    // The tables are created and their heads delivered in an order that differs from the expected
    // one: container 3 goes first but gets no information message, so it has no feature and must
    // end up last.
    auto unlisted = table("Unlisted", 3, nullptr, {});
    auto first = table("A first", 1, nullptr, {});
    auto second = table("A second", 1, nullptr, {});
    auto other = table("B only", 2, nullptr, {});
    head(*unlisted);
    head(*first);
    head(*second);
    head(*other);
    // Rows arrive for the second table before the first, which must not swap the two tables of
    // container 1.
    row(*second, "s", {2});
    row(*first, "f", {1});
    info(1, "", nullptr, "A", "ONE");
    info(2, "", nullptr, "B", "TWO");
    // Container 4 has a header but no table, so nothing of it may reach the file.
    info(4, "Only info", nullptr, "A", "THREE");
    ASSERT_EQ(close(), 0);
    const std::string text = output();
    // Finds the byte offset of a title that ends its line, so comparing two offsets compares the
    // places of two tables in the file.
    const auto at = [&](const char* title) { return text.find(std::string(title) + "\n"); };
    ASSERT_NE(at("B only"), std::string::npos) << text;
    EXPECT_LT(at("B only"), at("A first"));
    EXPECT_LT(at("A first"), at("A second"));
    EXPECT_LT(at("A second"), at("Unlisted"));
    EXPECT_EQ(text.find("Only info"), std::string::npos);
}

TEST_F(SummaryWriterTest, TextsHeadersAndNotesFrameTheTables) {
    open({&writer}, path("out"));
    header("Version header");
    header("Collection header");
    text("A plug-in's note");
    pwr::TextNotes containerNotes;
    containerNotes.addPreTableNote("container pre");
    containerNotes.addPostTableNote("container post");
    pwr::TextNotes tableNotes;
    tableNotes.addPreTableNote("table pre");
    tableNotes.addPostTableNote("table post");
    auto withHeader = table("Values", 5, nullptr, {});
    withHeader->setTextNotes(&tableNotes);
    head(*withHeader);
    row(*withHeader, "v", {1});
    auto headless = table("Headless", 6, nullptr, {});
    head(*headless);
    info(5, "Container", &containerNotes);
    // Container 6 shares the notes of container 5 but has no header. The expected text then has
    // its post-table note and not its pre-table note, so the latter appears only together with a
    // heading.
    info(6, "", &containerNotes);
    ASSERT_EQ(close(), 0);
    // The notes nest around the table: container pre, table pre, the table, table post, container
    // post. The two version and collection headers share one block, while the plug-in text gets
    // its own.
    EXPECT_EQ(output(),
              "\nVersion header\nCollection header\n\n"
              "\nA plug-in's note\n\n"
              "=========\nContainer\n=========\n\n"
              "container pre\n\n"
              "table pre\n\n"
              "Values\nName, Value\n----, -----\nv   , 1    \n\n"
              "table post\n\n"
              "container post\n\n"
              "Headless\nName, Value\n----, -----\n\n"
              "container post\n\n");
}

// Columns are grouped by field and then by entity: A F, B F, A G, B G. A field's header is
// therefore repeated for each entity, h1 over the first two columns and h2 over the last two. No
// row is delivered, and the table is still written with its head alone.
TEST_F(SummaryWriterTest, FieldHeadersStandAboveTheirOwnColumns) {
    open({&writer}, path("out"));
    const pwr::EntityHandle* a = pwr::EntityHandle::create("A", nullptr);
    const pwr::EntityHandle* b = pwr::EntityHandle::create("B", nullptr);
    TableMessage message("Headed", nullptr);
    message.setMetricContainerId(9);
    message.addEntity(a);
    message.addEntity(b);
    pwr::Description first("F", "");
    first.setHeader("h1");
    pwr::Description second("G", "");
    second.setHeader("h2");
    message.addField(first, pwr::DataType::UINT, false);
    message.addField(second, pwr::DataType::UINT, false);
    message.createTable();
    head(message);
    ASSERT_EQ(close(), 0);
    EXPECT_EQ(output(),
              "Headed\nh1 , h1 , h2 , h2 \nA F, B F, A G, B G\n---, ---, ---, ---\n\n");
}

TEST_F(SummaryWriterTest, AttributesAFieldExpectsAreColumnsOfTheHeldDescriptor) {
    open({&writer}, path("out"));
    const pwr::Attribute* irq = pwr::Attribute::create("Vector", nullptr, pwr::AttributeType::Custom);
    const pwr::Attribute* name = pwr::Attribute::create("Label", nullptr, pwr::AttributeType::Custom);
    // The field lists the attributes it expects, and each becomes a column after the field's own,
    // in the order added: Cause, Vector, Label. The cells are filled from the descriptor that the
    // row holds.
    pwr::FieldDescription category("Cause", "");
    category.addAttribute(irq);
    category.addAttribute(name);
    pwr::DataDescriptorBuilder named("IRQ", "");
    named.addAttributeValue(irq, pwr::Data(std::string("9")));
    named.addAttributeValue(name, pwr::Data(std::string("acpi")));
    const pwr::DataDescriptor* interrupt = pwr::DataDescriptor::create(named);
    // Carries neither attribute, so its Vector and Label cells stay blank while the columns
    // remain.
    const pwr::DataDescriptor* bare = pwr::DataDescriptor::create(pwr::DataDescriptorBuilder("IPI", ""));
    const pwr::EntityHandle* a = pwr::EntityHandle::create("A", nullptr);

    // Without entities (a value column per attribute), and per entity.
    TableMessage top("Top", nullptr);
    top.setMetricContainerId(9);
    top.addField(pwr::Field::create(category), pwr::DataType::HANDLE, false);
    top.addField("Count", pwr::DataType::UINT, false);
    top.createTable();
    head(top);
    for (const auto& [cause, count] : {std::pair{interrupt, uint64_t{10}}, std::pair{bare, uint64_t{2}}}) {
        top.setFieldValue(0, *cause);
        top.setFieldValue(1, count);
        ASSERT_EQ(stream->pushMessage(top), 0);
    }
    TableMessage shared("Shared", nullptr);
    shared.setMetricContainerId(9);
    shared.addEntity(a);
    // Marked as shared, the field and its attribute columns appear once and without an entity
    // name; only Count is per entity and becomes "A Count".
    shared.addField(pwr::Field::create(category), pwr::DataType::HANDLE, true);
    shared.addField("Count", pwr::DataType::UINT, false);
    shared.createTable();
    head(shared);
    shared.setFieldValue(0, *interrupt);
    shared.setFieldValue(a, 1, uint64_t{3});
    ASSERT_EQ(stream->pushMessage(shared), 0);
    ASSERT_EQ(close(), 0);
    EXPECT_EQ(output(),
              "Top\n"
              "Cause, Vector, Label, Count\n"
              "-----, ------, -----, -----\n"
              "IRQ  , 9     , acpi , 10   \n"
              "IPI  ,       ,      , 2    \n"
              "\n"
              "Shared\n"
              "Cause, Vector, Label, A Count\n"
              "-----, ------, -----, -------\n"
              "IRQ  , 9     , acpi , 3      \n"
              "\n");
}

TEST_F(SummaryWriterTest, ConsoleModePrintsTheTablesWithoutNotes) {
    // The output name below is relative, so the CSV lands in the current directory; the scoped one
    // keeps it apart.
    pwr::test::ScopedWorkingDirectory directory("summary-console");
    open({&writer}, "console");
    pwr::TextNotes notes;
    notes.addPreTableNote("only in the file");
    auto values = table("Values", 5, nullptr, {});
    values->setTextNotes(&notes);
    head(*values);
    row(*values, "v", {1});
    info(5, "Header", nullptr);
    // Capturing starts only now, after all the messages, and still receives the whole table, so
    // the console copy is printed by close(). The capture is ended before the result is asserted,
    // because a failed assertion would leave the test with stdout still redirected.
    testing::internal::CaptureStdout();
    const int result = close();
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_EQ(result, 0);
    EXPECT_EQ(printed, "Values\nName, Value\n----, -----\nv   , 1    \n\n");
    const std::string file = pwr::test::fileText(directory.path() + "/console.csv");
    EXPECT_NE(file.find("only in the file"), std::string::npos);
    EXPECT_NE(file.find("Header"), std::string::npos);
}

TEST_F(SummaryWriterTest, EveryRunStartsAfresh) {
    open({&writer}, path("first"));
    auto old = table("Old run", 5, nullptr, {});
    head(*old);
    ASSERT_EQ(close(), 0);
    // The same writer object is opened again, with the same container id 5, so a table kept from
    // the first run would show up in this file.
    open({&writer}, path("out"));
    auto fresh = table("New run", 5, nullptr, {});
    head(*fresh);
    ASSERT_EQ(close(), 0);
    EXPECT_EQ(output(), "New run\nName, Value\n----, -----\n\n");
    EXPECT_EQ(writer.closeOutput(), 1);  // a second close finds no output
}

TEST_F(SummaryWriterTest, AFailedWriteFailsTheClose) {
    if (!std::filesystem::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full";
    }
    // On Linux /dev/full can be opened but refuses every write with "no space left". The link
    // carries the .csv name that the writer derives from the base "full", which leads its output
    // there.
    std::filesystem::create_symlink("/dev/full", path("full.csv"));
    open({&writer}, path("full"));
    auto values = table("Values", 5, nullptr, {});
    head(*values);
    row(*values, "v", {1});
    // Delivering the head and the row succeeded, as the helpers assert, so the failure surfaces
    // here. The message is expected to name the path the writer was given, not the device behind
    // the link.
    EXPECT_EQ(close(), 1);
    EXPECT_NE(environment->errors().text().find("ERROR: Could not write " + path("full.csv") +
                                                " (No space left on device); the file is incomplete.\n"),
              std::string::npos)
        << logged();
}

}  // namespace
