// The writer plug-in base: message defaults and the column and cell texts that writers
// build their tables from.
#include "framework/plugin.h"
#include "framework/plugin_capability.h"
#include "runtime/data_handle.h"
#include "runtime/logging.h"
#include "runtime/quantity.h"
#include "runtime/table_message.h"

namespace {

// Marks a cell that could not be looked up; a cell that was found but holds no valid value shows
// as empty text instead.
const char* const kInvalidText = "Invalid";

// The text of a handle's cell in the table's shared row: "Invalid" for a null handle or
// a cell that cannot be read, empty for an invalid cell, else the formatted value.
std::string sharedCellText(const pwr::TableMessage& table, const pwr::DataHandle* handle) {
    if (handle == nullptr) {
        return kInvalidText;
    }
    const pwr::Data* value = nullptr;
    bool valid = false;
    if (table.getFieldValue(handle, value, valid) != 0) {
        return kInvalidText;
    }
    std::string text;
    // Both tests are needed: a successful lookup can still report the cell as not valid, and the
    // pointer starts out null.
    if (valid && value != nullptr) {
        value->toFormattedString(text);
    }
    return text;
}

// A null handle gives an empty title rather than no title, so its column still takes up a place.
std::string handleName(const pwr::DataHandle* handle) {
    return handle != nullptr ? handle->getName() : std::string();
}

}  // namespace

WriterPlugin::WriterPlugin(const std::string& uuid) : Plugin(uuid) {}

// A writer holds at most one capability: the first one registered stays, and a later one is
// dropped with a warning.
void WriterPlugin::addCapability(pwr::PluginCapability* capability) {
    std::vector<pwr::PluginCapability*> existing;
    getAllCapabilities(existing);
    if (!existing.empty()) {
        PW_WARNING(
            "WARNING: Illegal attempt to register a second capabliity for a writer plugin...ignored\n");
        return;
    }
    Plugin::addCapability(capability);
}

bool WriterPlugin::flushContinuousResults(const pwr::SystemMetadata&) {
    return false;
}

int WriterPlugin::writeMessage(const pwr::MetricContainerInfoMessage&) {
    return 0;
}

// Must be 0 for a writer that takes no data points, because WriterStream::pushMessage counts any
// other result as a refusal and warns about it.
int WriterPlugin::writeMessage(const pwr::Metric&) {
    return 0;
}

int WriterPlugin::writeMessage(const pwr::IdMessage&) {
    return 0;
}

int WriterPlugin::writeMessage(const pwr::SystemMessage&) {
    return 0;
}

int WriterPlugin::writeMessage(const pwr::TextMessage&) {
    return 0;
}

int WriterPlugin::writeMessage(const pwr::TableMessage&) {
    return 0;
}

// With a single handle the entity's name alone tells the columns apart, so it becomes the title.
// Otherwise the title is the handle's name, with the units added when the entity is an attribute
// that has a usable quantity.
std::string WriterPlugin::getFieldNameFromHandle(const pwr::TableMessage& table,
                                                 const pwr::EntityHandle* entity,
                                                 const pwr::DataHandle* handle) const {
    if (table.getHandleCount() == 1 && entity != nullptr) {
        return entity->getName();
    }
    std::string title = handleName(handle);
    if (entity == nullptr) {
        return title;
    }
    const pwr::DataHandle* entityHandle = entity;
    if (entityHandle->getHandleType() == pwr::DataHandleType::Attribute) {
        const auto* attribute = dynamic_cast<const pwr::Attribute*>(entityHandle);
        // The units text is appended as it comes, with no separator added here; an attribute
        // without a quantity, or with the ERROR quantity, leaves the bare handle name.
        if (attribute != nullptr && attribute->getQuantity() != nullptr &&
            attribute->getQuantity()->toQuantity() != pwr::QuantityType::ERROR) {
            title += attribute->getQuantity()->toUnitsString();
        }
    }
    return title;
}

// An entity cell that is found but not valid gives empty text at once. Only a failed lookup, or a
// null entity, falls through to the shared row, which may in turn answer "Invalid".
std::string WriterPlugin::getFieldValueFromHandle(const pwr::TableMessage& table,
                                                  const pwr::EntityHandle* entity,
                                                  const pwr::DataHandle* handle) const {
    if (entity != nullptr) {
        std::string text;
        bool valid = false;
        if (table.getFieldAsString(entity, handle, text, valid) == 0) {
            return valid ? text : std::string();
        }
    }
    return sharedCellText(table, handle);
}

// Titles are appended in the order getRowValues appends its values; a change to the loops here has
// to be made there too, or values end up under the wrong titles. One shared handle, two entities
// and three handles give 1 + 2 * 3 = 7 titles.
void WriterPlugin::getColumnTitles(const pwr::TableMessage& table, std::deque<std::string>& titles) const {
    for (auto it = table.sharedHandleBegin(); it != table.sharedHandleEnd(); ++it) {
        titles.push_back(handleName(*it));
    }
    if (table.getEntityCount() != 0) {
        // Entities form the outer loop, so all columns of one entity stand next to each other.
        for (auto entity = table.entityBegin(); entity != table.entityEnd(); ++entity) {
            for (auto it = table.handleBegin(); it != table.handleEnd(); ++it) {
                titles.push_back(getFieldNameFromHandle(table, *entity, *it));
            }
        }
        return;
    }
    for (auto it = table.handleBegin(); it != table.handleEnd(); ++it) {
        titles.push_back(handleName(*it));
    }
}

// Flattens the whole table into one row, a text for each title of getColumnTitles. Unreadable
// cells still add a text, which keeps the later values in their columns.
void WriterPlugin::getRowValues(const pwr::TableMessage& table, std::deque<std::string>& values) const {
    for (auto it = table.sharedHandleBegin(); it != table.sharedHandleEnd(); ++it) {
        values.push_back(sharedCellText(table, *it));
    }
    if (table.getEntityCount() != 0) {
        for (auto entity = table.entityBegin(); entity != table.entityEnd(); ++entity) {
            for (auto it = table.handleBegin(); it != table.handleEnd(); ++it) {
                values.push_back(getFieldValueFromHandle(table, *entity, *it));
            }
        }
        return;
    }
    // Without entities the handles' cells are looked up in the shared row, matching the plain
    // handle names used as titles.
    for (auto it = table.handleBegin(); it != table.handleEnd(); ++it) {
        values.push_back(sharedCellText(table, *it));
    }
}
