/*
 * Drives a table message through its life: fields and entities are added, createTable fixes the
 * structure and lays out the cells, setters fill them, and getters read them by entity and field
 * handle. The fixture leaves its table T uncreated, so a test can still extend it or watch calls
 * fail before creation. A status of 0 means success and 1 a refusal, and refusals that log are
 * compared with the exact captured text. Later tests cover resets, attribute columns, copies that
 * share cells, and the allocations made while filling.
 */
#include "runtime/table_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "allocation_counter.h"
#include "data_model_test_support.h"
#include "runtime/quantity.h"
#include "support/test_support.h"

namespace {

using pwr::Data;
using pwr::DataType;
using pwr::EntityHandle;
using pwr::TableMessage;
using pwr::test::ScopedEnvironment;

// Opens the cell fetchers, so tests can see where cells lie.
class CellProbe : public TableMessage {
  public:
    using TableMessage::getDataToSet_i;
    using TableMessage::TableMessage;
};

// The index is a position in the list that begin belongs to, not a field id, and it is not checked
// against the end. Field C, for example, has id 2 but position 1 in the per-entity list, because
// the shared field A is kept in a list of its own.
const pwr::DataHandle* fieldAt(TableMessage::HandleIterator begin, std::size_t index) {
    return *(begin + index);
}

// A shared field A (id 0) and per-entity fields B (id 1) and C (id 2) over entities E1, E2.
class TableMessageTest : public pwr::test::DataModelTest {
  protected:
    // E1 is created before E2 and so gets the lower id, but E2 is added to the table first. A
    // table that kept the order of adding would therefore fail the layout and row order tests.
    void SetUp() override {
        DataModelTest::SetUp();
        e1 = EntityHandle::create("E1", nullptr);
        e2 = EntityHandle::create("E2", nullptr);
        table = std::make_unique<CellProbe>("T", pwr::Quantity::power());
        ASSERT_EQ(table->addField("A", DataType::REAL, true), 0);
        ASSERT_EQ(table->addField("B", DataType::UINT, false), 0);
        // The formatter gives two decimals and the suffix " %", so 1.5 is printed as "1.50 %". The
        // reset test relies on this to see that formatting survives a reset.
        ASSERT_EQ(table->addField("C", DataType::REAL, pwr::RealFormatter(std::string(" %"), 0, 2), false),
                  0);
        ASSERT_EQ(table->addEntity(e2), 0);
        ASSERT_EQ(table->addEntity(e1), 0);
        // addField returns a status and no handle, so the handles that the getters need are read
        // back from the table's own lists.
        a = fieldAt(table->sharedFieldBegin(), 0);
        b = fieldAt(table->fieldBegin(), 0);
        c = fieldAt(table->fieldBegin(), 1);
    }
    void TearDown() override {
        // The member would otherwise be destroyed only after TearDown has returned. Resetting it
        // here ends the table before the base class takes its data model down.
        table.reset();
        DataModelTest::TearDown();
    }

    const EntityHandle* e1 = nullptr;
    const EntityHandle* e2 = nullptr;
    std::unique_ptr<CellProbe> table;
    const pwr::DataHandle* a = nullptr;
    const pwr::DataHandle* b = nullptr;
    const pwr::DataHandle* c = nullptr;
};

TEST_F(TableMessageTest, CellsLieFlatSharedFirstThenRowByRow) {
    ASSERT_EQ(table->createTable(), 0);
    EXPECT_EQ(table->getSharedFieldCount(), 1);
    EXPECT_EQ(table->getFieldCount(), 2u);
    EXPECT_EQ(table->getEntityCount(), 2u);
    const pwr::DataHandle* field = nullptr;
    // Cell 0 belongs to the shared field and serves as the origin. The pointer differences below
    // are meaningful only because the cells form one array.
    const Data* first = table->getDataToSet_i(0);
    // The index is the shared cell count, plus the row times the per-entity field count, plus the
    // position in the row. For E2 and field 2 that is 1 + 1 * 2 + 1 = 4.
    struct Case {
        const EntityHandle* entity;
        uint32_t fieldId;
        std::ptrdiff_t index;
        const pwr::DataHandle* field;
    } cases[] = {{e1, 1, 1, b}, {e1, 2, 2, c}, {e2, 1, 3, b}, {e2, 2, 4, c}};
    for (const Case& k : cases) {
        const Data* cell = table->getDataToSet_i(k.entity, k.fieldId, field);
        ASSERT_NE(cell, nullptr);
        EXPECT_EQ(cell - first, k.index) << k.entity->getName() << " " << k.fieldId;
        EXPECT_EQ(field, k.field);
    }
    // The shared field's cell is the same through any row.
    EXPECT_EQ(table->getDataToSet_i(e2, 0, field), first);
    EXPECT_EQ(field, a);
}

TEST_F(TableMessageTest, RowsFollowTheEntitiesUniqueIds) {
    table->createTable();
    // E2 was added first, but E1 has the lower id.
    ASSERT_EQ(*table->entityBegin(), e1);
    EXPECT_EQ(*std::next(table->entityBegin()), e2);
    const pwr::DataHandle* field = nullptr;
    // E1's cell for B directly follows the single shared cell, which puts E1 in the first row. In
    // the second row the distance would be 3.
    EXPECT_EQ(table->getDataToSet_i(e1, 1, field) - table->getDataToSet_i(0), 1);
    EXPECT_EQ(table->addEntity(nullptr), 1);
}

TEST_F(TableMessageTest, TheStructureIsFixedOnceTheCellsExist) {
    ScopedEnvironment scope(PW_LOG_LEVEL_WARNING);
    ASSERT_EQ(table->createTable(), 0);
    EXPECT_EQ(table->addField("D", DataType::REAL, false), 1);
    // The overload that takes a registered field meets the same guard as the one that takes a
    // name, so the same warning appears twice in the log.
    EXPECT_EQ(table->addField(pwr::Field::create(pwr::Description("E", "")), DataType::REAL, true), 1);
    EXPECT_EQ(table->addEntity(EntityHandle::create("E3", nullptr)), 1);
    EXPECT_EQ(table->createTable(), 1);
    EXPECT_EQ(table->getFieldCount(), 2u);
    EXPECT_EQ(table->getSharedFieldCount(), 1);
    EXPECT_EQ(table->getEntityCount(), 2u);
    EXPECT_EQ(scope.debug().text(),
              "WARNING: May not add field once table T is created\n"
              "WARNING: May not add field once table T is created\n"
              "WARNING: Can't add new EntityHandle to table after table is created\n"
              "WARNING: Table T is already created\n");

    scope.debug().clear();
    // Entities are optional, since a table with one field and no entities can be created in the
    // tests below. What stops this one is that it has no field.
    TableMessage empty("Empty", nullptr);
    EXPECT_EQ(empty.createTable(), 1);
    EXPECT_EQ(scope.debug().text(), "WARNING: Can't create empty table Empty\n");
}

TEST_F(TableMessageTest, AFieldIsAddedOnce) {
    ScopedEnvironment scope(PW_LOG_LEVEL_WARNING);
    const pwr::Field* field = pwr::Field::create(pwr::Description("F", ""));
    EXPECT_EQ(table->addField(field, DataType::REAL, false), 0);
    // The field counts as present whether it was added as shared or per entity, so asking for the
    // other kind does not add it again. The per-entity count goes from 2 to 3 and the shared count
    // stays at 1.
    EXPECT_EQ(table->addField(field, DataType::REAL, true), 1);
    // The cast selects the overload that takes a field pointer, which a bare nullptr would not do
    // by itself.
    EXPECT_EQ(table->addField(static_cast<const pwr::Field*>(nullptr), DataType::REAL, true), 1);
    EXPECT_EQ(table->getFieldCount(), 3u);
    EXPECT_EQ(table->getSharedFieldCount(), 1);
}

TEST_F(TableMessageTest, AStateDescriptionThatIsNoStateIsRefused) {
    // A description that claims to be a state without being a StateDescription.
    struct ClaimsToBeAState : pwr::Description {
        ClaimsToBeAState() : Description(pwr::DescriptionType::State, "Fake", "") {}
    };
    ScopedEnvironment scope(PW_LOG_LEVEL_WARNING);
    // The type tag alone is not enough: the object must really be a StateDescription. The refusal
    // comes before anything is added, so the count stays at 2, and the genuine description below
    // lands at position 2.
    EXPECT_EQ(table->addField(ClaimsToBeAState(), DataType::UINT, false), 1);
    EXPECT_EQ(scope.debug().text(), "WARNING: Could not get state description\n");
    EXPECT_EQ(table->getFieldCount(), 2u);

    EXPECT_EQ(table->addField(pwr::StateDescription("C0", ""), DataType::UINT, false), 0);
    EXPECT_EQ(fieldAt(table->fieldBegin(), 2)->getHandleType(), pwr::DataHandleType::State);
}

TEST_F(TableMessageTest, ATableWithoutEntitiesHasOneRowForTheFieldIdSetters) {
    ScopedEnvironment scope(PW_LOG_LEVEL_WARNING);
    TableMessage plain("Plain", nullptr);
    plain.addField("X", DataType::UINT, false);
    ASSERT_EQ(plain.createTable(), 0);
    // X is a per-entity field, yet it can be set by id alone because the table has just one row.
    // The uint64_t literal matches X's UINT type.
    EXPECT_EQ(plain.setFieldValue(0, uint64_t{5}), 0);
    const pwr::DataHandle* x = *plain.fieldBegin();
    std::string text;
    bool valid = false;
    EXPECT_EQ(plain.getFieldAsString(x, text, valid), 0);
    EXPECT_TRUE(valid);
    EXPECT_EQ(text, "5");
    EXPECT_EQ(plain.validBegin(), plain.validEnd());  // the field-id setter records nothing

    // Naming an entity fails in both directions here, but with different warnings: the setter
    // looks for E1's row and finds none, while the getter rejects the entity as not relevant to
    // this table.
    EXPECT_EQ(plain.setFieldValue(e1, 0, uint64_t{6}), 1);
    EXPECT_EQ(plain.getFieldAsString(e1, x, text, valid), 1);
    EXPECT_EQ(scope.debug().text(),
              "WARNING: No such entity E1 found in table Plain\n"
              "WARNING: Entity specified in request for field where not relevant Plain\n");
}

// A value that does not apply shows "N/A"; a column without a cell changes nothing.
TEST_F(TableMessageTest, NotApplicableText) {
    TableMessage plain("Plain", nullptr);
    plain.addField("X", DataType::STRING, false);
    ASSERT_EQ(plain.createTable(), 0);
    // Calling setData with a column and no value marks that cell as not applicable. Column 0 is
    // the only one, so column 3 further down has no cell and returns 1.
    EXPECT_EQ(plain.setData(0), 0);
    const pwr::DataHandle* x = *plain.fieldBegin();
    std::string text;
    bool valid = false;
    EXPECT_EQ(plain.getFieldAsString(x, text, valid), 0);
    EXPECT_EQ(text, "N/A");
    ScopedEnvironment scope(PW_LOG_LEVEL_WARNING);
    EXPECT_EQ(plain.setData(3), 1);
    EXPECT_EQ(plain.getFieldAsString(x, text, valid), 0);
    EXPECT_EQ(text, "N/A");
}

TEST_F(TableMessageTest, SettersNeedACreatedTableAndAKnownField) {
    ScopedEnvironment scope(PW_LOG_LEVEL_WARNING);
    EXPECT_EQ(table->setFieldValue(0, 1.0), 1);
    // E1 was added by the fixture, but entities have no rows until createTable has run, so the
    // lookup reports an unknown entity and not an uncreated table.
    EXPECT_EQ(table->setFieldValue(e1, 1, uint64_t{1}), 1);
    table->createTable();
    // The ids run from 0 to 2 here, so 7 matches no field. The entity is found first, which is why
    // the warning names the field.
    EXPECT_EQ(table->setFieldValue(e1, 7, uint64_t{1}), 1);
    EXPECT_EQ(table->setFieldValue(nullptr, 1, uint64_t{1}), 1);
    EXPECT_EQ(scope.debug().text(),
              "WARNING: Can't set table field before table is created\n"
              "WARNING: No such entity E1 found in table T\n"
              "WARNING: Could not find field 7 in table T\n"
              "WARNING: No such entity NULL found in table T\n");
}

TEST_F(TableMessageTest, NothingIsReadBeforeAValueIsSet) {
    ScopedEnvironment scope(PW_LOG_LEVEL_WARNING);
    const Data* value = nullptr;
    bool valid = true;
    EXPECT_EQ(table->getFieldValue(a, value, valid), 1);
    table->createTable();
    EXPECT_EQ(table->getTableMessageType(), 0);
    // Creating the table does not make it readable. Until a setter has run, the message type is 0
    // and a read returns 1 with valid turned to false.
    EXPECT_EQ(table->getFieldValue(e1, b, value, valid), 1);
    EXPECT_EQ(value, nullptr);
    EXPECT_FALSE(valid);
    EXPECT_EQ(scope.debug().text(),
              "WARNING: Attempt to retrieve value from uncreated table T\n"
              "WARNING: No data in table yet T\n");
}

TEST_F(TableMessageTest, AValueOfTheWrongTypeLeavesTheCellInvalid) {
    table->createTable();
    ScopedEnvironment scope(PW_LOG_LEVEL_WARNING);
    EXPECT_EQ(table->setFieldValue(e1, 1, 2.5), 1);  // B holds UINT
    EXPECT_EQ(scope.debug().text(),
              "WARNING: Invalid attempt to initialize data of the wrong type (2 != 3)\n");
    // Even the failed setter moves the message type from 0 to 1. The read below therefore succeeds
    // with status 0, and only the valid flag tells the caller that the cell holds nothing usable.
    EXPECT_EQ(table->getTableMessageType(), 1);
    EXPECT_EQ(table->validBegin(), table->validEnd());
    const Data* value = nullptr;
    bool valid = true;
    EXPECT_EQ(table->getFieldValue(e1, b, value, valid), 0);
    EXPECT_FALSE(valid);
}

TEST_F(TableMessageTest, ValidCellsAreListedOncePerEntityAndField) {
    table->createTable();
    table->setFieldValue(e2, 2, 1.0);
    table->setFieldValue(e1, 1, uint64_t{4});
    table->setFieldValue(e2, 2, 2.0);
    table->setFieldValue(0, 3.0);
    const std::vector<TableMessage::ValidValue> valid(table->validBegin(), table->validEnd());
    // Entries keep the order in which cells were first set, not row order, so E2 comes before E1.
    // Setting E2's C again adds no second entry, and the shared value set by field id is not
    // listed.
    EXPECT_EQ(valid, (std::vector<TableMessage::ValidValue>{{e2, c}, {e1, b}}));
}

TEST_F(TableMessageTest, AfterResetNoStaleValueCanBeRead) {
    table->createTable();
    table->setFieldValue(0, 10.0);
    table->setFieldValue(e1, 1, uint64_t{4});
    table->setFieldValue(e2, 2, 1.5);
    std::string text;
    bool valid = false;
    ASSERT_EQ(table->getFieldAsString(e2, c, text, valid), 0);
    EXPECT_EQ(text, "1.50 %");

    ASSERT_EQ(table->resetData(), 0);
    EXPECT_EQ(table->validBegin(), table->validEnd());
    // A reset does not return the table to its state before the first setter. The type stays 1, so
    // reads give status 0 and an invalid cell, not the no-data failure.
    EXPECT_EQ(table->getTableMessageType(), 1);
    const struct {
        const EntityHandle* entity;
        const pwr::DataHandle* field;
    } cells[] = {{nullptr, a}, {e1, b}, {e2, c}, {e1, c}};
    for (const auto& cell : cells) {
        const Data* value = nullptr;
        valid = true;
        const int status = cell.entity != nullptr
                               ? table->getFieldValue(cell.entity, cell.field, value, valid)
                               : table->getFieldValue(cell.field, value, valid);
        EXPECT_EQ(status, 0);
        EXPECT_FALSE(valid);
        ASSERT_NE(value, nullptr);
        std::string formatted;
        EXPECT_NE(value->toFormattedString(formatted), 0);
        EXPECT_EQ(formatted, "");
        // Both outputs start with the opposite of what is expected. A getter that left them alone
        // would hand the previous cell's text to the caller and fail here.
        text = "previous cell";
        valid = true;
        EXPECT_EQ(cell.entity != nullptr ? table->getFieldAsString(cell.entity, cell.field, text, valid)
                                         : table->getFieldAsString(cell.field, text, valid),
                  0);
        EXPECT_EQ(text, "");
        EXPECT_FALSE(valid);
    }

    // The structure stays: the table is filled again, with the field's formatter.
    EXPECT_EQ(table->setFieldValue(e2, 2, 2.25), 0);
    EXPECT_EQ(table->getFieldAsString(e2, c, text, valid), 0);
    EXPECT_EQ(text, "2.25 %");
}

TEST_F(TableMessageTest, AttributeColumnsReadTheHandleInTheFieldsCell) {
    const pwr::Attribute* source = pwr::Attribute::get(pwr::AttributeType::Source);
    const pwr::Attribute* target = pwr::Attribute::get(pwr::AttributeType::Target);
    pwr::FieldDescription described("State", "");
    described.addAttribute(source);
    described.addAttribute(target);
    ASSERT_EQ(table->addField(described, DataType::HANDLE, false), 0);
    ASSERT_EQ(table->addField(pwr::Field::create(described), DataType::UINT, false), 0);
    // B and C give 2 columns, and each of the two described fields gives 3: its own and one for
    // each attribute. The shared field is counted separately.
    EXPECT_EQ(table->getHandleCount(), 2 + 3 + 3);
    EXPECT_EQ(table->getSharedHandleCount(), 1);
    ASSERT_EQ(table->createTable(), 0);

    pwr::StateDescription stateDescription("C6", "");
    stateDescription.addAttributeValue(source, Data(std::string("timer")));
    const pwr::State* state = pwr::State::create(stateDescription);
    ASSERT_EQ(table->setFieldValue(e1, 3, *state), 0);

    std::string text;
    bool valid = false;
    // The attribute handle itself names the column. The value is not stored in the table: it is
    // looked up in the state that E1's cell for field 3 refers to.
    EXPECT_EQ(table->getFieldAsString(e1, source, text, valid), 0);
    EXPECT_TRUE(valid);
    EXPECT_EQ(text, "timer");
    EXPECT_EQ(table->getFieldAsString(e1, fieldAt(table->handleBegin(), 2), text, valid), 0);
    EXPECT_EQ(text, "C6");  // the field column prints the state
    const Data* value = nullptr;
    // An attribute that the state lacks is not an error: the status is 0, the value pointer is
    // null and valid is false. Callers must check valid before they use the pointer.
    EXPECT_EQ(table->getFieldValue(e1, target, value, valid), 0);  // the state has no such value
    EXPECT_EQ(value, nullptr);
    EXPECT_FALSE(valid);
    EXPECT_EQ(table->getFieldValue(e2, source, value, valid), 0);  // no state in E2's cell
    EXPECT_FALSE(valid);

    // The attribute column of a field that holds numbers has no handle to read.
    ScopedEnvironment scope(PW_LOG_LEVEL_WARNING);
    TableMessage numbers("N", nullptr);
    numbers.addField(pwr::Field::create(described), DataType::UINT, false);
    numbers.createTable();
    // A value goes in first, so the failure below cannot be the one for a table without data.
    numbers.setFieldValue(0, uint64_t{1});
    EXPECT_EQ(numbers.getFieldValue(source, value, valid), 1);
    EXPECT_EQ(scope.debug().text(), "WARNING: Attempt to retrieve an attribute from a simple type in N\n");
}

// Two fields expect the same attribute: each attribute column reads the handle in its own
// field's cell. The second column is a handle of its own with the attribute's id and names.
TEST_F(TableMessageTest, AnAttributeThatTwoFieldsExpectReadsEachFieldsOwnCell) {
    const pwr::Attribute* frequency = pwr::Attribute::get(pwr::AttributeType::Frequency);
    pwr::FieldDescription described("F1", "");
    described.addAttribute(frequency);
    TableMessage both("Both", nullptr);
    ASSERT_EQ(both.addEntity(e1), 0);
    ASSERT_EQ(both.addField(described, DataType::HANDLE, false), 0);
    pwr::FieldDescription second("F2", "");
    second.addAttribute(frequency);
    ASSERT_EQ(both.addField(second, DataType::HANDLE, false), 0);
    ASSERT_EQ(both.createTable(), 0);
    const auto stateWith = [&](const char* name, uint64_t mhz) {
        pwr::StateDescription state(name, "");
        state.addAttributeValue(frequency, Data(mhz));
        return pwr::State::create(state);
    };
    ASSERT_EQ(both.setFieldValue(e1, 0, *stateWith("a", 100)), 0);
    // Field ids count fields and skip attribute columns. F2 has id 1, although its column is at
    // position 2 in the handle list.
    ASSERT_EQ(both.setFieldValue(e1, 1, *stateWith("b", 200)), 0);

    std::vector<std::string> row;
    for (auto it = both.handleBegin(); it != both.handleEnd(); ++it) {
        std::string text;
        bool valid = false;
        EXPECT_EQ(both.getFieldAsString(e1, *it, text, valid), 0);
        row.push_back(text);
    }
    EXPECT_EQ(row, (std::vector<std::string>{"a", "100", "b", "200"}));
    const pwr::DataHandle* firstColumn = fieldAt(both.handleBegin(), 1);
    const pwr::DataHandle* secondColumn = fieldAt(both.handleBegin(), 3);
    EXPECT_EQ(firstColumn, frequency);
    // The two columns share an id, so an id cannot tell them apart. Code that wants F2's frequency
    // must pass the handle taken from the table's list, since the standard attribute leads to F1's
    // cell.
    EXPECT_NE(secondColumn, frequency);
    EXPECT_EQ(secondColumn->getId(), frequency->getId());
    EXPECT_EQ(secondColumn->getFieldName(), "Frequency (MHz)");
    EXPECT_EQ(secondColumn->getHandleType(), pwr::DataHandleType::Attribute);
}

// A table assigned from its own copy keeps its cells and gives them back when it ends.
TEST_F(TableMessageTest, AssignmentFromItsOwnCopyKeepsTheTablesCells) {
    table->createTable();
    table->setFieldValue(e1, 1, uint64_t{4});
    const pwr::Field* x = pwr::Field::create(pwr::Description("X", ""));  // the registry keeps it
    const std::size_t liveBefore = pwr::test::liveAllocationCount();
    {
        auto assigned = std::make_unique<TableMessage>("Assigned", nullptr);
        assigned->addField(x, DataType::UINT, false);
        assigned->createTable();
        // The copy refers to the cells that assigned owns. An assignment that released its old
        // cells before taking over the source's would leave both objects with freed memory.
        const TableMessage copy(*assigned);
        *assigned = copy;
        EXPECT_EQ(assigned->getTitle(), "Assigned");
        EXPECT_EQ(assigned->setFieldValue(0, uint64_t{7}), 0);  // it still owns its cells
        assigned.reset();
    }
    // The owner ended before the copy did, so an unchanged count means the cells were released and
    // the copy holds nothing back.
    EXPECT_EQ(pwr::test::liveAllocationCount(), liveBefore);
    TableMessage& owner = *table;
    // The temporary is gone at the end of this statement, so the read below works only if the
    // table has kept its own cells.
    owner = TableMessage(owner);
    std::string text;
    bool valid = false;
    EXPECT_EQ(table->getFieldAsString(e1, b, text, valid), 0);
    EXPECT_EQ(text, "4");
}

TEST_F(TableMessageTest, CopiesReadTheSameCellsButCannotChangeThem) {
    table->createTable();
    table->setFieldValue(e1, 1, uint64_t{4});
    const TableMessage copy(*table);
    EXPECT_EQ(copy.getMessageId(), table->getMessageId());
    std::string text;
    bool valid = false;
    EXPECT_EQ(copy.getFieldAsString(e1, b, text, valid), 0);
    EXPECT_EQ(text, "4");

    // This copy is not const, so the setter can be called on it, and it is refused at run time
    // because a copy does not own the cells.
    TableMessage view = copy;
    ScopedEnvironment scope(PW_LOG_LEVEL_WARNING);
    EXPECT_EQ(view.setFieldValue(e1, 1, uint64_t{5}), 1);
    // The status is 0 although nothing is cleared, so it does not tell a caller whether a reset
    // took place. The owner's value is read afterwards to show that it survived.
    EXPECT_EQ(view.resetData(), 0);  // a view resets nothing
    EXPECT_EQ(table->getFieldAsString(e1, b, text, valid), 0);
    EXPECT_TRUE(valid);
    EXPECT_EQ(text, "4");
}

TEST_F(TableMessageTest, QuantityUnitsAndHeaders) {
    std::string units = "old";
    // Without a quantity the old text is cleared and no brackets are written, so a caller can
    // append the result either way.
    EXPECT_FALSE(TableMessage::quantityToUnits(nullptr, units, "(", ")"));
    EXPECT_EQ(units, "");
    EXPECT_TRUE(TableMessage::quantityToUnits(table->getQuantity(), units, " (", ")"));
    EXPECT_EQ(units, " (mW)");

    EXPECT_FALSE(table->hasFieldHeaders());
    pwr::Description withHeader("H", "");
    withHeader.setHeader("Header text");
    table->addField(withHeader, DataType::REAL, false);
    EXPECT_TRUE(table->hasFieldHeaders());
}

TEST_F(TableMessageTest, FillingAndFormattingACreatedTableDoesNotAllocate) {
    table->createTable();
    std::string text;
    // The reserved space keeps growth of the output string out of the count.
    text.reserve(64);
    auto fillAndFormat = [&] {
        table->setFieldValue(0, 1.0);
        for (const EntityHandle* entity : {e1, e2}) {
            table->setFieldValue(entity, 1, uint64_t{123456});
            table->setFieldValue(entity, 2, 98.765);
            for (const pwr::DataHandle* field : {b, c}) {
                bool valid = false;
                table->getFieldAsString(entity, field, text, valid);
            }
        }
        table->resetData();
    };
    // The first pass takes any one-time allocations. The second must then set, format and reset
    // without a single new one.
    fillAndFormat();
    const std::size_t before = pwr::test::allocationCount();
    fillAndFormat();
    EXPECT_EQ(pwr::test::allocationCount() - before, 0u);
}

}  // namespace
