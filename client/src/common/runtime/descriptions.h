// Descriptions: small value objects that callers fill on the stack and hand to a handle's
// create function. They carry the texts a report needs (name, field name, short name,
// description text, header) and, by kind, the attributes a column expects or the
// attribute values that tell one state, event or measured meaning from another.
#pragma once
#include <string>
#include <vector>

#include "runtime/attribute_managers.h"

namespace pwr {

enum class DescriptionType : int {
    Description = 0,
    State = 1,
    Event = 2,
    Field = 3,
    DataDescriptor = 5,
};

class Description {
  public:
    // A plain description: the short name falls back to the name when it is empty.
    Description(const std::string& name, const std::string& shortName);
    // Copies keep every member, the type included. A plain Description copied from a
    // field description also keeps its expected attributes, so that a field made from the
    // copy expects what one made from the original does.
    Description(const Description& other);
    Description(Description&& other);
    Description& operator=(const Description& other);
    Description& operator=(Description&& other);
    virtual ~Description() = default;

    const std::string& getName() const { return m_name; }
    const std::string& getFieldName() const { return m_fieldName; }
    const std::string& getShortName() const { return m_shortName; }
    const std::string& getDescription() const { return m_description; }
    const std::string& getHeader() const { return m_header; }
    DescriptionType getType() const { return m_type; }

    void setFieldName(const std::string& fieldName) { m_fieldName = fieldName; }
    void setDescription(const std::string& description) { m_description = description; }
    void setHeader(const std::string& header) { m_header = header; }

  protected:
    // For the subclasses: the short name is taken as given, empty or not.
    Description(DescriptionType type, const std::string& name, const std::string& shortName);

  private:
    friend class ExpectedAttributeManager;

    // The expected attributes of the field description this one was copied from, for a
    // plain Description; a FieldDescription keeps its own in its ExpectedAttributeManager.
    void keepExpectedAttributesOf(const Description& other);
    void keepExpectedAttributesOf(Description&& other);

    std::string m_name;
    std::string m_fieldName;
    std::string m_shortName;
    std::string m_description;
    std::string m_header;
    DescriptionType m_type;
    std::vector<const Attribute*> m_copiedExpectedAttributes;
};

// A column: the attributes that every value of it carries.
class FieldDescription : public Description, public ExpectedAttributeManager {
  public:
    FieldDescription(const std::string& name, const std::string& shortName);

    int addAttribute(const Attribute* attribute);
};

class StateDescription : public Description, public AttributeValueManager {
  public:
    StateDescription(const std::string& name, const std::string& shortName);

    // Adds the value; with `useAsFieldName` the value's formatted text becomes the field name.
    int addAttributeValue(const Attribute* attribute, const Data& value, bool useAsFieldName = false);
};

// Events and data descriptors are looked up by key: name, "-", short name, then for each
// attribute value in order "-", the attribute's unique id, "-" and the value's formatted
// text. getKey(key, scratch) writes the same key into `key`, with `scratch` taking each
// value's text on the way; both keep their capacity, so reusing them builds keys
// without allocating.
class EventDescription : public Description, public AttributeValueManager {
  public:
    EventDescription(const std::string& name, const std::string& shortName);

    std::string getKey() const;
    void getKey(std::string& key, std::string& scratch) const;
};

class DataDescriptorBuilder : public Description, public AttributeValueManager {
  public:
    DataDescriptorBuilder(const std::string& name, const std::string& shortName);

    std::string getKey() const;
    void getKey(std::string& key, std::string& scratch) const;
};

}  // namespace pwr
