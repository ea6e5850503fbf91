/*
 * Implements the value objects that name a column, state or event, and the text keys that events
 * and data descriptors are looked up by. Both getKey forms of the two classes with keys end in
 * buildKey, so their keys follow one format. Copies and moves pass through
 * keepExpectedAttributesOf, which carries a field's expected attributes into a plain Description
 * that would otherwise lose them by slicing.
 */
#include "runtime/descriptions.h"

#include <charconv>
#include <utility>

#include "runtime/data_handle.h"

namespace pwr {

namespace {

// Overwrites key, so nothing needs clearing between calls. Name "A", short name "B" and one value
// "x" of an attribute with id 7 give "A-B-7-x"; the order of the values is part of the key.
void buildKey(const Description& description, const AttributeValueManager& values, std::string& key,
              std::string& scratch) {
    key.assign(description.getName());
    key += '-';
    key += description.getShortName();
    char number[24];
    for (const auto& [attribute, value] : values) {
        const auto written = std::to_chars(number, number + sizeof(number), attribute->getId());
        key += '-';
        // to_chars writes no terminating zero, so the end pointer it returns bounds the digits.
        key.append(number, written.ptr);
        key += '-';
        value.toFormattedString(scratch);
        key += scratch;
    }
}

std::string keyOf(const Description& description, const AttributeValueManager& values) {
    std::string key;
    std::string scratch;
    buildKey(description, values, key, scratch);
    return key;
}

}  // namespace

Description::Description(const Description& other)
    : m_name(other.m_name),
      m_fieldName(other.m_fieldName),
      m_shortName(other.m_shortName),
      m_description(other.m_description),
      m_header(other.m_header),
      m_type(other.m_type) {
    keepExpectedAttributesOf(other);
}

Description::Description(Description&& other)
    : m_name(std::move(other.m_name)),
      m_fieldName(std::move(other.m_fieldName)),
      m_shortName(std::move(other.m_shortName)),
      m_description(std::move(other.m_description)),
      m_header(std::move(other.m_header)),
      m_type(other.m_type) {
    // When a whole FieldDescription is moved, its own list is still in place here: Description is
    // its first base, so this runs before the manager's part is moved.
    keepExpectedAttributesOf(std::move(other));
}

Description& Description::operator=(const Description& other) {
    // The copy is made in full before any member changes, so a copy that throws leaves this object
    // as it was.
    if (this != &other) {
        *this = Description(other);
    }
    return *this;
}

Description& Description::operator=(Description&& other) {
    if (this != &other) {
        m_name = std::move(other.m_name);
        m_fieldName = std::move(other.m_fieldName);
        m_shortName = std::move(other.m_shortName);
        m_description = std::move(other.m_description);
        m_header = std::move(other.m_header);
        m_type = other.m_type;
        keepExpectedAttributesOf(std::move(other));
    }
    return *this;
}

void Description::keepExpectedAttributesOf(Description&& other) {
    if (dynamic_cast<const FieldDescription*>(&other) != nullptr) {
        // A field's list belongs to its ExpectedAttributeManager, so it is copied and the source
        // keeps it.
        keepExpectedAttributesOf(static_cast<const Description&>(other));
    } else {
        m_copiedExpectedAttributes = std::move(other.m_copiedExpectedAttributes);
    }
}

void Description::keepExpectedAttributesOf(const Description& other) {
    // The dynamic type decides, not m_type: a plain Description copied from a field also has the
    // type Field, but its list is in m_copiedExpectedAttributes.
    if (const auto* field = dynamic_cast<const FieldDescription*>(&other)) {
        m_copiedExpectedAttributes.assign(field->begin(), field->end());
    } else {
        m_copiedExpectedAttributes = other.m_copiedExpectedAttributes;
    }
}

Description::Description(const std::string& name, const std::string& shortName)
    : m_name(name),
      m_fieldName(name),
      m_shortName(shortName.empty() ? name : shortName),
      m_type(DescriptionType::Description) {}

Description::Description(DescriptionType type, const std::string& name, const std::string& shortName)
    : m_name(name), m_fieldName(name), m_shortName(shortName), m_type(type) {}

FieldDescription::FieldDescription(const std::string& name, const std::string& shortName)
    : Description(DescriptionType::Field, name, shortName) {}

int FieldDescription::addAttribute(const Attribute* attribute) {
    m_attributes.push_back(attribute);
    return 0;
}

StateDescription::StateDescription(const std::string& name, const std::string& shortName)
    : Description(DescriptionType::State, name, shortName) {}

int StateDescription::addAttributeValue(const Attribute* attribute, const Data& value, bool useAsFieldName) {
    if (AttributeValueManager::addAttributeValue(attribute, value) != 0) {
        return 1;
    }
    // Reached once the value has been accepted, so a refused one leaves the field name alone. A
    // later value added with the flag replaces an earlier one's text.
    if (useAsFieldName) {
        std::string text;
        value.toFormattedString(text);
        setFieldName(text);
    }
    return 0;
}

EventDescription::EventDescription(const std::string& name, const std::string& shortName)
    : Description(DescriptionType::Event, name, shortName) {}

std::string EventDescription::getKey() const {
    // The object is passed twice, first as the Description with the names and then as the manager
    // that yields the values.
    return keyOf(*this, *this);
}

void EventDescription::getKey(std::string& key, std::string& scratch) const {
    buildKey(*this, *this, key, scratch);
}

DataDescriptorBuilder::DataDescriptorBuilder(const std::string& name, const std::string& shortName)
    : Description(DescriptionType::DataDescriptor, name, shortName) {}

std::string DataDescriptorBuilder::getKey() const {
    return keyOf(*this, *this);
}

void DataDescriptorBuilder::getKey(std::string& key, std::string& scratch) const {
    buildKey(*this, *this, key, scratch);
}

}  // namespace pwr
