/*
 * Builds a table's structure, lays its cells out in one flat vector, and then writes cells by
 * field id and reads them by handle. All messages over one table share a single TableData: the
 * message that created it owns it and may change it, while copies and views only point at it, so
 * the owner must outlive them. Entities and fields come first, then createTable fixes the layout,
 * and only then can cells be set. Reading stays refused until a cell has been fetched for setting
 * or the table has been reset. Failures give a warning and a status of 1 or a null cell, with few
 * silent exceptions.
 */
#include "runtime/table_message.h"

#include <algorithm>

#include "runtime/logging.h"
#include "runtime/quantity.h"

namespace pwr {

namespace {

// Lookups accept whatever pointer the caller passes, so a warning about a failed one may have no
// handle to name.
const char* nameOf(const DataHandle* handle) {
    return handle != nullptr ? handle->getName().c_str() : "NULL";
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Life

TableData::TableData(const TableMessage* owner, const std::string& title, const Quantity* quantity)
    : m_owner(owner), m_quantity(quantity), m_title(title) {}

// Frees the formatter clones and attribute copies; entities and fields are held as plain pointers
// and are not deleted here.
TableData::~TableData() = default;

// m_storage is initialized from m_ownedStorage, which works because the class declares
// m_ownedStorage first.
TableMessage::TableMessage(const std::string& title, const Quantity* quantity)
    : m_ownedStorage(new TableData(this, title, quantity)), m_storage(m_ownedStorage) {}

// The null m_ownedStorage is what makes this a view: refuseBuilding_i tests it, and the destructor
// then has nothing to delete. There is no reference count, so the source's owner has to stay alive
// while the view reads.
TableMessage::TableMessage(const TableMessage* source)
    : m_ownedStorage(nullptr), m_storage(source->m_storage), m_notes(source->m_notes) {
    addParentMessage(source->getMessageId());
}

// Leaves ownership with the original, otherwise two destructors would delete the same storage. A
// copy of a view points straight at the owner's storage, not at the view.
TableMessage::TableMessage(const TableMessage& other)
    : WriterMessage(other), m_ownedStorage(nullptr), m_storage(other.m_storage), m_notes(other.m_notes) {}

// After assigning from a message over another storage, this one no longer owns cells and can't be
// built or filled any more; its former cells are deleted, so no view may still read them.
TableMessage& TableMessage::operator=(const TableMessage& other) {
    if (this == &other) {
        return *this;
    }
    WriterMessage::operator=(other);
    m_notes = other.m_notes;
    // Happens for an owner assigned from its own view or copy: deleting here would leave both
    // messages pointing at freed cells.
    if (m_ownedStorage != nullptr && m_ownedStorage == other.m_storage) {
        return *this;  // other reads this table's own cells: they stay this table's
    }
    delete m_ownedStorage;
    m_ownedStorage = nullptr;
    m_storage = other.m_storage;
    return *this;
}

// Deleting null does nothing, so a view or copy goes away without touching the owner's cells.
TableMessage::~TableMessage() {
    delete m_ownedStorage;
}

// ---------------------------------------------------------------------------------------
// Iteration and counts

TableMessage::HandleIterator TableMessage::sharedFieldBegin() const {
    // The iterators point into the shared storage itself, so adding a field can invalidate them;
    // take them once the table is built.
    return m_storage->m_sharedFields.begin();
}
TableMessage::HandleIterator TableMessage::sharedFieldEnd() const {
    return m_storage->m_sharedFields.end();
}
TableMessage::HandleIterator TableMessage::fieldBegin() const {
    return m_storage->m_fields.begin();
}
TableMessage::HandleIterator TableMessage::fieldEnd() const {
    return m_storage->m_fields.end();
}
TableMessage::HandleIterator TableMessage::sharedHandleBegin() const {
    return m_storage->m_sharedHandles.begin();
}
TableMessage::HandleIterator TableMessage::sharedHandleEnd() const {
    return m_storage->m_sharedHandles.end();
}
TableMessage::HandleIterator TableMessage::handleBegin() const {
    return m_storage->m_handles.begin();
}
TableMessage::HandleIterator TableMessage::handleEnd() const {
    return m_storage->m_handles.end();
}
TableMessage::EntityIterator TableMessage::entityBegin() const {
    return m_storage->m_entities.begin();
}
TableMessage::EntityIterator TableMessage::entityEnd() const {
    return m_storage->m_entities.end();
}
// Entries come in the order the cells were first set since the last reset, not in row or field
// order.
TableMessage::ValidIterator TableMessage::validBegin() const {
    return m_storage->m_validValues.begin();
}
TableMessage::ValidIterator TableMessage::validEnd() const {
    return m_storage->m_validValues.end();
}

const std::string& TableMessage::getTitle() const {
    return m_storage->m_title;
}
const Quantity* TableMessage::getQuantity() const {
    return m_storage->m_quantity;
}
TableMessageType TableMessage::getTableMessageType() const {
    return m_storage->m_tableMessageType;
}
bool TableMessage::hasFieldHeaders() const {
    return m_storage->m_hasFieldHeaders;
}
uint32_t TableMessage::getEntityCount() const {
    return static_cast<uint32_t>(m_storage->m_entities.size());
}
// Not a bound for field ids: with 2 shared and 3 per-entity fields this returns 3, while the ids
// run from 0 to 4.
uint32_t TableMessage::getFieldCount() const {
    return static_cast<uint32_t>(m_storage->m_fields.size());
}
int32_t TableMessage::getSharedFieldCount() const {
    return static_cast<int32_t>(m_storage->m_sharedFields.size());
}
int32_t TableMessage::getHandleCount() const {
    return static_cast<int32_t>(m_storage->m_handles.size());
}
int32_t TableMessage::getSharedHandleCount() const {
    return static_cast<int32_t>(m_storage->m_sharedHandles.size());
}

// ---------------------------------------------------------------------------------------
// Building

bool TableMessage::refuseBuilding_i(const char* what) const {
    // True means refused, with the warning already given, so callers just return. Every change to
    // structure or cells passes this test, except resetData, which does its own.
    if (m_ownedStorage != nullptr) {
        return false;
    }
    PW_WARNING("WARNING: Can't %s through a view of table %s\n", what, m_storage->m_title.c_str());
    return true;
}

// A field added after createTable would have no cell, and the changed field counts would shift the
// index of the existing ones.
bool TableMessage::refuseField_i() const {
    if (refuseBuilding_i("add a field")) {
        return true;
    }
    if (m_storage->m_created) {
        PW_WARNING("WARNING: May not add field once table %s is created\n", m_storage->m_title.c_str());
        return true;
    }
    return false;
}

// Null is tested first, which is why it fails without a warning.
int TableMessage::addEntity(const EntityHandle* entity) {
    if (entity == nullptr || refuseBuilding_i("add an entity")) {
        return 1;
    }
    if (m_storage->m_created) {
        PW_WARNING("WARNING: Can't add new EntityHandle to table after table is created\n");
        return 1;
    }
    // The set compares ids, so a second handle with an id already present is dropped and 0 is
    // still returned. Rows are later found by pointer, so only the handle added first reaches the
    // row.
    m_storage->m_entities.insert(entity);
    return 0;
}

// All overloads end in addField_i; those without a formatter pass null, which leaves the cells
// with their type's default.
int TableMessage::addField(const std::string& name, DataType type, bool shared) {
    return addDescribedField_i(Description(name, ""), type, nullptr, shared);
}

int TableMessage::addField(const std::string& name, DataType type, const Formatter& formatter, bool shared) {
    return addDescribedField_i(Description(name, ""), type, &formatter, shared);
}

int TableMessage::addField(const Description& description, DataType type, bool shared) {
    return addDescribedField_i(description, type, nullptr, shared);
}

int TableMessage::addField(const Description& description, DataType type, const Formatter& formatter,
                           bool shared) {
    return addDescribedField_i(description, type, &formatter, shared);
}

// Keeps the given pointer instead of creating a handle, so the field must live as long as the
// table is used.
int TableMessage::addField(const Field* field, DataType type, bool shared) {
    return addField_i(field, type, nullptr, shared);
}

int TableMessage::addField(const Field* field, DataType type, const Formatter& formatter, bool shared) {
    return addField_i(field, type, &formatter, shared);
}

int TableMessage::addDescribedField_i(const Description& description, DataType type,
                                      const Formatter* formatter, bool shared) {
    if (refuseField_i()) {
        return 1;  // before a handle is made for nothing
    }
    // The type tag picks the branch and the cast confirms it: a description tagged as a state but
    // of another class is refused instead of becoming a plain Field.
    if (description.getType() == DescriptionType::State) {
        const auto* state = dynamic_cast<const StateDescription*>(&description);
        if (state == nullptr) {
            PW_WARNING("WARNING: Could not get state description\n");
            return 1;
        }
        return addField_i(State::create(*state), type, formatter, shared);
    }
    return addField_i(Field::create(description), type, formatter, shared);
}

int TableMessage::addField_i(const DataHandle* field, DataType type, const Formatter* formatter,
                             bool shared) {
    // Checked again because the overloads taking a Field come here directly.
    if (refuseField_i()) {
        return 1;
    }
    TableData& table = *m_storage;
    if (field == nullptr) {
        PW_WARNING("WARNING: May not add a null field to table %s\n", table.m_title.c_str());
        return 1;
    }
    // The map gives each handle one field id, so a handle can't stand for two columns.
    if (table.m_fieldIdOfHandle.count(field) != 0) {
        PW_WARNING("WARNING: Field %s is already in table %s\n", field->getName().c_str(),
                   table.m_title.c_str());
        return 1;
    }
    // Taken before the slot is appended, so it equals the slot's index. Adding shared A,
    // per-entity B and shared C gives ids 0, 1, 2 but columns 0, 0, 1, as columns count within
    // their own list.
    const uint32_t id = table.fieldCount();
    // One field with a header is enough to turn the flag on for the whole table.
    if (!field->getHeader().empty()) {
        table.m_hasFieldHeaders = true;
    }
    HandleList& fields = shared ? table.m_sharedFields : table.m_fields;
    HandleList& handles = shared ? table.m_sharedHandles : table.m_handles;
    const auto column = static_cast<uint32_t>(fields.size());
    fields.push_back(field);
    handles.push_back(field);
    // The formatter is cloned so that the caller's may go away before createTable uses it.
    table.m_fieldsById.push_back(TableData::FieldSlot{
        field, type, shared, column,
        std::unique_ptr<Formatter>(formatter != nullptr ? formatter->clone() : nullptr)});
    table.m_fieldIdOfHandle.emplace(field, id);
    // A Field's expected attributes follow it as columns that read the handle in its cells.
    // An attribute that is a column already (another field expects it too) gets a copy of
    // its own: a handle names one column, so each column reads its own field's cell.
    if (const auto* expecting = dynamic_cast<const Field*>(field)) {
        for (const Attribute* attribute : *expecting) {
            const DataHandle* column = attribute;
            // If fields F1 and F2, with ids 0 and 1, both expect attribute A, the handles become
            // F1, A, F2, A2. The copy A2 maps to id 1 and, through m_attributeOfCopy, back to A.
            // Copies are held by unique_ptr, so their addresses stay valid as the vector grows.
            if (attribute != nullptr && table.m_fieldIdOfHandle.count(attribute) != 0) {
                table.m_attributeCopies.push_back(std::make_unique<Attribute>(*attribute));
                column = table.m_attributeCopies.back().get();
                table.m_attributeOfCopy.emplace(column, attribute);
            }
            handles.push_back(column);
            // An attribute gets no cell of its own; it shares the id of its field, and readCell_i
            // uses that to find the cell holding the handle.
            table.m_fieldIdOfHandle.emplace(column, id);
        }
    }
    return 0;
}

int TableMessage::createTable() {
    if (refuseBuilding_i("create the cells")) {
        return 1;
    }
    TableData& table = *m_storage;
    if (table.m_created) {
        PW_WARNING("WARNING: Table %s is already created\n", table.m_title.c_str());
        return 1;
    }
    if (table.m_fieldsById.empty()) {
        PW_WARNING("WARNING: Can't create empty table %s\n", table.m_title.c_str());
        return 1;
    }
    // Rows follow the set's id order, not the order of adding: entities with ids 7 and 3 get rows
    // 1 and 0.
    uint32_t row = 0;
    for (const EntityHandle* entity : table.m_entities) {
        table.m_rowNumbers.emplace(entity, row++);
    }
    const uint32_t rowCount = std::max<uint32_t>(row, 1);
    // Reserves the exact final size, for example 2 shared fields, 3 per-entity fields and 4 rows
    // give 2 + 4 * 3 = 14 cells. The vector doesn't grow afterwards, so cell pointers handed out
    // stay good.
    table.m_cells.reserve(table.m_sharedFields.size() +
                          static_cast<std::size_t>(rowCount) * table.m_fields.size());
    auto addCell = [&table](const TableData::FieldSlot& slot) {
        Data& cell = table.m_cells.emplace_back(slot.type);
        if (slot.formatter != nullptr) {
            cell.setCustomFormatter(*slot.formatter);
        }
    };
    // This order has to match cellIndex: shared cells first, then row by row. Walking by field id
    // works because columns were numbered in that same order.
    for (const TableData::FieldSlot& slot : table.m_fieldsById) {
        if (slot.shared) {
            addCell(slot);
        }
    }
    // With 2 shared and 3 per-entity fields, row 2, column 1 lands at 2 * 3 + 2 + 1 = 9, as
    // cellIndex computes.
    for (uint32_t r = 0; r < rowCount; ++r) {
        for (const TableData::FieldSlot& slot : table.m_fieldsById) {
            if (!slot.shared) {
                addCell(slot);
            }
        }
    }
    // Indexed by row and field id, so unlike the cells it has an entry for shared fields in each
    // row.
    table.m_validFlags.assign(static_cast<std::size_t>(rowCount) * table.fieldCount(), 0);
    // The flags admit each pair of row and field once, so this is the longest the list can get and
    // appending won't reallocate it.
    table.m_validValues.reserve(table.m_entities.size() * table.fieldCount());
    table.m_created = true;
    return 0;
}

// ---------------------------------------------------------------------------------------
// Setting

Data* TableMessage::cellToSet_i(uint32_t row, uint32_t fieldId) {
    TableData& table = *m_storage;
    // Only the field id is checked here; the caller must pass a row that exists.
    if (fieldId >= table.fieldCount()) {
        PW_WARNING("WARNING: Could not find field %u in table %s\n", fieldId, table.m_title.c_str());
        return nullptr;
    }
    // Set when the cell is fetched, before any value is accepted, so the table counts as carrying
    // data even if the value is then refused.
    table.m_tableMessageType = 1;
    return &table.m_cells[table.cellIndex(row, table.m_fieldsById[fieldId])];
}

Data* TableMessage::getDataToSet_i(uint32_t fieldId) {
    if (refuseBuilding_i("set a cell")) {
        return nullptr;
    }
    // Field ids exist before the cells do, so without this test a valid id would index an empty
    // vector.
    if (!m_storage->m_created) {
        PW_WARNING("WARNING: Can't set table field before table is created\n");
        return nullptr;
    }
    // For a per-entity field in a table with entities, row 0 is the row of the entity with the
    // lowest id.
    return cellToSet_i(0, fieldId);
}

// Drops the valid slot, so a cell fetched this way isn't entered in the valid list.
Data* TableMessage::getDataToSet_i(const EntityHandle* entity, uint32_t fieldId, const DataHandle*& field) {
    uint32_t validSlot = 0;
    return entityCellToSet_i(entity, fieldId, field, validSlot);
}

Data* TableMessage::entityCellToSet_i(const EntityHandle* entity, uint32_t fieldId, const DataHandle*& field,
                                      uint32_t& validSlot) {
    if (refuseBuilding_i("set a cell")) {
        return nullptr;
    }
    TableData& table = *m_storage;
    // Needs no separate test for an uncreated table: row numbers are assigned by createTable, so
    // before it the entity is simply not found.
    const auto found = table.m_rowNumbers.find(entity);
    if (found == table.m_rowNumbers.end()) {
        PW_WARNING("WARNING: No such entity %s found in table %s\n", nameOf(entity), table.m_title.c_str());
        return nullptr;
    }
    Data* cell = cellToSet_i(found->second, fieldId);
    if (cell != nullptr) {
        field = table.m_fieldsById[fieldId].field;
        // With 5 fields, row 2 and field id 3 give slot 2 * 5 + 3 = 13. A shared field resolves to
        // the same cell for each entity but has a separate slot per row. Both outputs are written
        // only when there is a cell.
        validSlot = found->second * table.fieldCount() + fieldId;
    }
    return cell;
}

void TableMessage::addValidValue_i(const EntityHandle* entity, const DataHandle* field, uint32_t validSlot) {
    TableData& table = *m_storage;
    // The setter calls this only after the value was accepted. The flag avoids searching the list,
    // so setting a cell twice leaves one entry.
    if (table.m_validFlags[validSlot] == 0) {
        table.m_validFlags[validSlot] = 1;
        table.m_validValues.emplace_back(entity, field);
    }
}

int TableMessage::resetData() {
    // Tests ownership directly instead of through refuseBuilding_i, so resetting a view succeeds
    // without a warning and leaves the owner's cells alone.
    if (m_ownedStorage == nullptr) {
        return 0;
    }
    TableData& table = *m_storage;
    if (!table.m_created) {
        PW_WARNING("WARNING: Can't reset table data before table is created\n");
        return 1;
    }
    for (Data& cell : table.m_cells) {
        cell.invalidate();
    }
    table.m_validValues.clear();
    // Has to go with clearing the list: a flag left at 1 would keep its cell out of the list when
    // it is set again.
    std::fill(table.m_validFlags.begin(), table.m_validFlags.end(), 0);
    // After a reset, reading succeeds and reports invalid cells, instead of failing as a table
    // without data.
    table.m_tableMessageType = 1;
    return 0;
}

// ---------------------------------------------------------------------------------------
// Reading

int TableMessage::findRow_i(const EntityHandle* entity, uint32_t& row) const {
    const TableData& table = *m_storage;
    // A table without entities does have a row 0, but it is reached through the overloads that
    // take no entity.
    if (table.m_entities.empty()) {
        PW_WARNING("WARNING: Entity specified in request for field where not relevant %s\n",
                   table.m_title.c_str());
        return 1;
    }
    const auto found = table.m_rowNumbers.find(entity);
    if (found == table.m_rowNumbers.end()) {
        PW_WARNING("WARNING: Entity %s not found in table %s\n", nameOf(entity), table.m_title.c_str());
        return 1;
    }
    row = found->second;
    return 0;
}

// Returns 1 when the cell can't be read, and 0 with valid false when it can but holds no value;
// callers need to test both.
int TableMessage::readCell_i(uint32_t row, const DataHandle* handle, const Data*& value, bool& valid) const {
    value = nullptr;
    valid = false;
    const TableData& table = *m_storage;
    if (!table.m_created) {
        PW_WARNING("WARNING: Attempt to retrieve value from uncreated table %s\n", table.m_title.c_str());
        return 1;
    }
    if (table.m_tableMessageType == 0) {
        PW_WARNING("WARNING: No data in table yet %s\n", table.m_title.c_str());
        return 1;
    }
    // For an attribute column this finds the field it follows, so the cell below is that field's.
    const auto found = table.m_fieldIdOfHandle.find(handle);
    if (found == table.m_fieldIdOfHandle.end()) {
        PW_WARNING("WARNING: Unknown field %s in table %s\n", nameOf(handle), table.m_title.c_str());
        return 1;
    }
    const TableData::FieldSlot& slot = table.m_fieldsById[found->second];
    const Data& cell = table.m_cells[table.cellIndex(row, slot)];
    // The cell is handed out even when it is invalid, so a non-null value alone doesn't mean there
    // is data.
    if (handle == slot.field) {
        value = &cell;
        valid = cell.isValid();
        return 0;
    }

    // An attribute column: the attribute's value of the handle held in the field's cell.
    if (cell.getType() != DataType::HANDLE) {
        PW_WARNING("WARNING: Attempt to retrieve an attribute from a simple type in %s\n",
                   table.m_title.c_str());
        return 1;
    }
    // Both tests matter: a reset makes the cell invalid but leaves its set flag and its old handle
    // in place.
    if (!cell.isSet() || !cell.isValid()) {
        return 0;  // no handle in the cell: nothing to read, as for the field itself
    }
    const DataHandle* held = nullptr;
    if (cell.toHandle(held) != 0 || held == nullptr) {
        PW_WARNING("WARNING: Could not convert to handle type in %s\n", table.m_title.c_str());
        return 1;
    }
    const auto* attribute = dynamic_cast<const Attribute*>(handle);
    if (!table.m_attributeOfCopy.empty()) {
        const auto copy = table.m_attributeOfCopy.find(handle);
        if (copy != table.m_attributeOfCopy.end()) {
            attribute = copy->second;  // values are kept under the registered attribute
        }
    }
    // The held handle's class isn't known here, so each kind that carries attribute values is
    // tried; the first match supplies them.
    const auto* state = dynamic_cast<const State*>(held);
    const auto* event = dynamic_cast<const Event*>(held);
    const auto* entity = dynamic_cast<const EntityHandle*>(held);
    const auto* descriptor = dynamic_cast<const DataDescriptor*>(held);
    const AttributeValueManager* values = nullptr;
    if (state != nullptr) {
        values = state;
    } else if (event != nullptr) {
        values = event;
    } else if (entity != nullptr) {
        values = entity;
    } else if (descriptor != nullptr) {
        values = descriptor;
    }
    if (attribute == nullptr || values == nullptr) {
        PW_WARNING(
            "WARNING: Error getting state/event/entity/dataDescriptor and attribute (%p %p %p %p %p) from "
            "table %s\n",
            static_cast<const void*>(state), static_cast<const void*>(event),
            static_cast<const void*>(entity), static_cast<const void*>(descriptor),
            static_cast<const void*>(attribute), table.m_title.c_str());
        return 1;
    }
    // An attribute without a value on this handle is no error: the status is 0 and valid is false.
    value = values->getAttributeValue(attribute);
    valid = value != nullptr;
    return 0;
}

int TableMessage::getFieldValue(const DataHandle* handle, const Data*& value, bool& valid) const {
    return readCell_i(0, handle, value, valid);
}

int TableMessage::formatCell_i(uint32_t row, const DataHandle* handle, std::string& out, bool& valid) const {
    const Data* value = nullptr;
    const int status = readCell_i(row, handle, value, valid);
    // Leaves the text alone, so callers clear it beforehand. Past this point value can't be null,
    // because readCell_i reports valid only together with a value.
    if (status != 0 || !valid) {
        return status;  // the text stays empty
    }
    return value->toFormattedString(out);
}

int TableMessage::getFieldAsString(const DataHandle* handle, std::string& out, bool& valid) const {
    out.clear();
    return formatCell_i(0, handle, out, valid);
}

int TableMessage::getFieldValue(const EntityHandle* entity, const DataHandle* handle, const Data*& value,
                                bool& valid) const {
    // Cleared here as well because a failed row lookup returns before readCell_i could do it.
    value = nullptr;
    valid = false;
    uint32_t row = 0;
    if (findRow_i(entity, row) != 0) {
        return 1;
    }
    return readCell_i(row, handle, value, valid);
}

int TableMessage::getFieldAsString(const EntityHandle* entity, const DataHandle* handle, std::string& out,
                                   bool& valid) const {
    // Clearing first keeps an earlier text from being taken for this cell's when the lookup fails.
    out.clear();
    valid = false;
    uint32_t row = 0;
    if (findRow_i(entity, row) != 0) {
        return 1;
    }
    return formatCell_i(row, handle, out, valid);
}

bool TableMessage::quantityToUnits(const Quantity* quantity, std::string& out, const std::string& prefix,
                                   const std::string& suffix) {
    // Cleared before prefix and suffix are read, so out must not be the same string as either.
    // With prefix "[", units "W" and suffix "]" the result is "[W]".
    out.clear();
    if (quantity == nullptr) {
        return false;
    }
    out = prefix;
    out += quantity->toUnitsString();
    out += suffix;
    return true;
}

}  // namespace pwr
