// The three attribute stores shared by descriptions, handles and data elements: the
// attributes a column expects, the fixed attribute values of a state, event, descriptor
// or entity, and values that change at run time.
#pragma once
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "runtime/data.h"

namespace pwr {

class Attribute;
class Description;

// The attributes every value of a column carries, in the order added (duplicates stay).
class ExpectedAttributeManager {
  public:
    using AttributeList = std::vector<const Attribute*>;

    virtual ~ExpectedAttributeManager() = default;
    ExpectedAttributeManager(const ExpectedAttributeManager&) = default;
    ExpectedAttributeManager& operator=(const ExpectedAttributeManager&) = default;

    AttributeList::const_iterator begin() const { return m_attributes.begin(); }
    AttributeList::const_iterator end() const { return m_attributes.end(); }
    std::size_t getAttributeCount() const { return m_attributes.size(); }

  protected:
    ExpectedAttributeManager() = default;
    // A copy of the description's list when it is a field description, else empty.
    explicit ExpectedAttributeManager(const Description& description);

    AttributeList m_attributes;
};

// Fixed attribute values: one value per attribute, kept in the order added.
class AttributeValueManager {
  public:
    using ValueList = std::vector<std::pair<const Attribute*, Data>>;

    virtual ~AttributeValueManager() = default;
    AttributeValueManager(const AttributeValueManager&) = default;
    AttributeValueManager& operator=(const AttributeValueManager&) = default;

    // Sets the value for the attribute; a value given again for an attribute replaces the
    // earlier one in place. A null attribute is refused with a warning (status 1).
    int addAttributeValue(const Attribute* attribute, const Data& value);
    // The attribute's value, or null; a null attribute warns.
    const Data* getAttributeValue(const Attribute* attribute) const;
    uint64_t getAttributeCount() const;

    ValueList::const_iterator begin() const { return m_list.begin(); }
    ValueList::const_iterator end() const { return m_list.end(); }

  protected:
    AttributeValueManager() = default;

  private:
    std::map<const Attribute*, std::size_t> m_lookup;  // attribute to its place in the list
    ValueList m_list;
};

// Values that change at run time, by attribute id.
class DynamicAttributeValueManager {
  public:
    using ValueMap = std::map<uint64_t, Data>;

    DynamicAttributeValueManager() = default;
    DynamicAttributeValueManager(const DynamicAttributeValueManager&) = default;
    DynamicAttributeValueManager& operator=(const DynamicAttributeValueManager&) = default;
    virtual ~DynamicAttributeValueManager() = default;

    // Stores a copy of the value (its type and content) under the attribute's id; a null
    // attribute is refused with a warning (status 1).
    int setAttributeValue(const Attribute* attribute, const Data& value);
    const Data* getAttributeValue(const Attribute* attribute) const;
    std::size_t getAttributeCount() const { return m_values.size(); }

    ValueMap::const_iterator begin() const { return m_values.begin(); }
    ValueMap::const_iterator end() const { return m_values.end(); }

  private:
    ValueMap m_values;
};

}  // namespace pwr
