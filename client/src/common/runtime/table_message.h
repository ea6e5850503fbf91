// The table message: one table of results for the writers. A title, an optional quantity
// and notes, columns (fields, shared or per entity) and rows (entities), and one typed
// value per cell. Senders build a table once, fill it and push it; after each delivery
// the writer stream calls resetData, which keeps the structure and makes every cell
// invalid, so the same table can be filled and pushed again.
//
// Field ids number the fields in the order added, shared and per-entity together; the
// setters address cells by field id. A handle is a column as writers show it: each
// field followed by the expected attributes of its Field (an attribute that several fields
// expect is a column of each, each with its own handle). Entities are rows, ordered by
// unique id. The cells live in one flat vector: the shared cells first, then per row one
// cell per per-entity field; they are allocated once, by createTable.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "runtime/data.h"
#include "runtime/data_handle.h"
#include "runtime/formatter.h"
#include "runtime/writer_message.h"

namespace pwr {

class Quantity;
class TableData;

// The class of a table, for writers that accept only some; every table message is 0.
using TableClass = int;
// 0 while no cell has been fetched for setting; 1 once one has, and after every reset.
using TableMessageType = uint8_t;

struct EntityIdOrder {
    bool operator()(const EntityHandle* a, const EntityHandle* b) const { return a->getId() < b->getId(); }
};

class TableMessage : public WriterMessage {
  public:
    using HandleList = std::vector<const DataHandle*>;
    using HandleIterator = HandleList::const_iterator;
    using EntitySet = std::set<const EntityHandle*, EntityIdOrder>;
    using EntityIterator = EntitySet::const_iterator;
    // (entity, field) of a cell set through the entity setters since the last reset.
    using ValidValue = std::pair<const EntityHandle*, const DataHandle*>;
    using ValidList = std::vector<ValidValue>;
    using ValidIterator = ValidList::const_iterator;

    TableMessage(const std::string& title, const Quantity* quantity);
    // Copies read the source's cells without owning them, like a view.
    TableMessage(const TableMessage& other);
    TableMessage& operator=(const TableMessage& other);
    ~TableMessage() override;

    MessageType getMessageType() const override { return MessageType::Table; }
    virtual TableClass getTableClass() const { return 0; }
    virtual HandleIterator sharedFieldBegin() const;
    virtual HandleIterator sharedFieldEnd() const;
    virtual HandleIterator fieldBegin() const;
    virtual HandleIterator fieldEnd() const;
    virtual HandleIterator sharedHandleBegin() const;
    virtual HandleIterator sharedHandleEnd() const;
    virtual HandleIterator handleBegin() const;
    virtual HandleIterator handleEnd() const;
    virtual EntityIterator entityBegin() const;
    virtual EntityIterator entityEnd() const;
    virtual ValidIterator validBegin() const;
    virtual ValidIterator validEnd() const;

    // Building, before createTable; each returns 0, or 1 with a warning. A null entity
    // returns 1 silently; adding an entity twice changes nothing.
    int addEntity(const EntityHandle* entity);
    // By name: a new Field of that name. By description: a new State for a state
    // description, else a new Field. By Field: that field, once per table. The table
    // keeps a clone of the formatter.
    int addField(const std::string& name, DataType type, bool shared);
    int addField(const std::string& name, DataType type, const Formatter& formatter, bool shared);
    int addField(const Description& description, DataType type, bool shared);
    int addField(const Description& description, DataType type, const Formatter& formatter, bool shared);
    int addField(const Field* field, DataType type, bool shared);
    int addField(const Field* field, DataType type, const Formatter& formatter, bool shared);
    // Allocates the cells, once. A table without entities gets one row, reachable only
    // through the field-id setters.
    int createTable();

    // Sets the cell of the field in row 0 (a shared field's only cell); 1 when there is no
    // such cell or the value is refused. Does not record the cell as valid.
    template <class T>
    int setFieldValue(uint32_t fieldId, const T& value) {
        Data* cell = getDataToSet_i(fieldId);
        return (cell == nullptr || cell->setValue(value) != 0) ? 1 : 0;
    }
    // Sets the cell of the field in row 0 to "N/A", for a value that does not apply; as
    // setFieldValue.
    int setData(uint32_t fieldId) { return setFieldValue(fieldId, std::string("N/A")); }
    // Sets the cell of (entity, field) and records it as valid; 1 on any failure.
    template <class T>
    int setFieldValue(const EntityHandle* entity, uint32_t fieldId, const T& value) {
        const DataHandle* field = nullptr;
        uint32_t validSlot = 0;
        Data* cell = entityCellToSet_i(entity, fieldId, field, validSlot);
        if (cell == nullptr || cell->setValue(value) != 0) {
            return 1;
        }
        addValidValue_i(entity, field, validSlot);
        return 0;
    }
    int setTextNotes(const TextNotes* notes) {
        m_notes = notes;
        return 0;
    }

    // Makes every cell invalid (values and set flags stay) and empties the valid list.
    // Does nothing on a view; 1 before createTable.
    int resetData();

    const std::string& getTitle() const;
    const Quantity* getQuantity() const;
    const TextNotes* getTextNotes() const { return m_notes; }
    TableMessageType getTableMessageType() const;
    bool hasFieldHeaders() const;
    uint32_t getEntityCount() const;
    uint32_t getFieldCount() const;  // per-entity fields
    int32_t getSharedFieldCount() const;
    int32_t getHandleCount() const;  // per-entity handles
    int32_t getSharedHandleCount() const;

    // Reads row 0 (shared fields). value: the cell, or for an attribute column the
    // attribute's value of the handle in the field's cell; valid: whether it holds a
    // value. 1 with a warning when the cell cannot be read.
    int getFieldValue(const DataHandle* handle, const Data*& value, bool& valid) const;
    // The formatted value; the text is empty whenever the value is not valid.
    int getFieldAsString(const DataHandle* handle, std::string& out, bool& valid) const;
    // Read the entity's row.
    int getFieldValue(const EntityHandle* entity, const DataHandle* handle, const Data*& value,
                      bool& valid) const;
    int getFieldAsString(const EntityHandle* entity, const DataHandle* handle, std::string& out,
                         bool& valid) const;

    // prefix + the quantity's units + suffix; false with an empty text without a quantity.
    static bool quantityToUnits(const Quantity* quantity, std::string& out, const std::string& prefix,
                                const std::string& suffix);

  protected:
    // A view over the source's cells: reads them, owns nothing, cannot change them; its
    // parent is the source message.
    explicit TableMessage(const TableMessage* source);

    // The cell of the field in row 0, marking the table as carrying data; null with a
    // warning when there is none.
    Data* getDataToSet_i(uint32_t fieldId);
    // The cell of the field in the entity's row, with the field's handle.
    Data* getDataToSet_i(const EntityHandle* entity, uint32_t fieldId, const DataHandle*& field);

  private:
    Data* entityCellToSet_i(const EntityHandle* entity, uint32_t fieldId, const DataHandle*& field,
                            uint32_t& validSlot);
    Data* cellToSet_i(uint32_t row, uint32_t fieldId);
    void addValidValue_i(const EntityHandle* entity, const DataHandle* field, uint32_t validSlot);
    int addField_i(const DataHandle* field, DataType type, const Formatter* formatter, bool shared);
    int addDescribedField_i(const Description& description, DataType type, const Formatter* formatter,
                            bool shared);
    bool refuseBuilding_i(const char* what) const;
    bool refuseField_i() const;
    int findRow_i(const EntityHandle* entity, uint32_t& row) const;
    int readCell_i(uint32_t row, const DataHandle* handle, const Data*& value, bool& valid) const;
    int formatCell_i(uint32_t row, const DataHandle* handle, std::string& out, bool& valid) const;

    TableData* m_ownedStorage;
    TableData* m_storage;
    const TextNotes* m_notes = nullptr;
};

// The storage of one table's structure and cells, owned by the message that created it.
class TableData {
  public:
    TableData(const TableMessage* owner, const std::string& title, const Quantity* quantity);
    TableData(const TableData&) = delete;
    TableData& operator=(const TableData&) = delete;
    ~TableData();

  private:
    friend class TableMessage;

    // One field, by field id.
    struct FieldSlot {
        const DataHandle* field;
        DataType type;
        bool shared;
        uint32_t column;                       // within the shared or the per-entity fields
        std::unique_ptr<Formatter> formatter;  // null: the type's default formatter
    };

    uint32_t fieldCount() const { return static_cast<uint32_t>(m_fieldsById.size()); }
    uint32_t cellIndex(uint32_t row, const FieldSlot& slot) const {
        return slot.shared ? slot.column
                           : row * static_cast<uint32_t>(m_fields.size()) +
                                 static_cast<uint32_t>(m_sharedFields.size()) + slot.column;
    }

    const TableMessage* m_owner;
    std::vector<Data> m_cells;
    const Quantity* m_quantity;
    TableMessageType m_tableMessageType = 0;
    bool m_hasFieldHeaders = false;
    std::string m_title;
    std::map<const EntityHandle*, uint32_t> m_rowNumbers;
    TableMessage::EntitySet m_entities;
    std::vector<FieldSlot> m_fieldsById;
    TableMessage::HandleList m_fields;
    TableMessage::HandleList m_sharedFields;
    TableMessage::HandleList m_handles;
    TableMessage::HandleList m_sharedHandles;
    std::map<const DataHandle*, uint32_t> m_fieldIdOfHandle;  // every handle to its field's id
    // Columns of an attribute that an earlier field expects too: copies of the attribute
    // (same id and names), each mapped to its own field and to the registered attribute.
    std::vector<std::unique_ptr<Attribute>> m_attributeCopies;
    std::map<const DataHandle*, const Attribute*> m_attributeOfCopy;
    TableMessage::ValidList m_validValues;
    std::vector<uint8_t> m_validFlags;  // per (row, field id): in m_validValues
    bool m_created = false;
};

}  // namespace pwr
