/*
 * Fills and searches the attribute stores. Fixed values are found by the attribute's address,
 * through a map of positions into a list, and run-time values by its id. Getters return pointers
 * into the store itself, or null when it holds nothing for the attribute.
 */
#include "runtime/attribute_managers.h"

#include "runtime/data_handle.h"
#include "runtime/descriptions.h"
#include "runtime/logging.h"

namespace pwr {

namespace {

void warnNullAttribute() {
    PW_WARNING("WARNING: Please provide a valid non-null attribute to set.\n");
}

}  // namespace

ExpectedAttributeManager::ExpectedAttributeManager(const Description& description) {
    if (description.getType() != DescriptionType::Field) {
        return;
    }
    // A field description, or a plain Description copied from one.
    if (const auto* field = dynamic_cast<const FieldDescription*>(&description)) {
        m_attributes.assign(field->begin(), field->end());
    } else {
        // The cast fails on a plain Description although its type still says Field, so the list it
        // took along when copied is used.
        m_attributes = description.m_copiedExpectedAttributes;
    }
}

int AttributeValueManager::addAttributeValue(const Attribute* attribute, const Data& value) {
    if (attribute == nullptr) {
        warnNullAttribute();
        return 1;
    }
    // The size is read before the append, so it is the index the new pair will get: the third
    // attribute maps to 2. For a known attribute, emplace keeps the old index.
    const auto [position, inserted] = m_lookup.emplace(attribute, m_list.size());
    if (inserted) {
        m_list.emplace_back(attribute, value);
    } else {
        m_list[position->second].second = value;
    }
    return 0;
}

const Data* AttributeValueManager::getAttributeValue(const Attribute* attribute) const {
    if (attribute == nullptr) {
        warnNullAttribute();
        return nullptr;
    }
    const auto found = m_lookup.find(attribute);
    // This points into a vector: adding another attribute later can invalidate it.
    return found != m_lookup.end() ? &m_list[found->second].second : nullptr;
}

uint64_t AttributeValueManager::getAttributeCount() const {
    return m_list.size();
}

int DynamicAttributeValueManager::setAttributeValue(const Attribute* attribute, const Data& value) {
    if (attribute == nullptr) {
        warnNullAttribute();
        return 1;
    }
    // Attribute objects with equal ids share one value here.
    m_values[attribute->getId()] = value;
    return 0;
}

const Data* DynamicAttributeValueManager::getAttributeValue(const Attribute* attribute) const {
    if (attribute == nullptr) {
        warnNullAttribute();
        return nullptr;
    }
    const auto found = m_values.find(attribute->getId());
    return found != m_values.end() ? &found->second : nullptr;
}

}  // namespace pwr
