/*
 * Checks how names, short names and attributes pass from descriptions into the objects made from
 * them. A typical case gets or creates an attribute, adds it to a description or builder, then
 * reads it back there or from the state, field or table column made from it. Three rules run
 * through the cases: attributes keep the order in which they were added, an attribute holds one
 * value at a time, and a copy is independent of its source yet loses nothing.
 */
#include "runtime/descriptions.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "data_model_test_support.h"
#include "runtime/data_handle.h"
#include "runtime/table_message.h"
#include "support/test_support.h"

namespace {

using pwr::Data;
using pwr::test::ScopedEnvironment;

using DescriptionsTest = pwr::test::DataModelTest;

// Both objects get the same arguments, so the differing short names come from the type alone. The
// empty short name of a field description stays empty and is not filled in from the name.
TEST(DescriptionTest, OnlyAPlainDescriptionFallsBackToTheNameForItsShortName) {
    const pwr::Description plain("Residency", "");
    const pwr::FieldDescription field("Residency", "");
    EXPECT_EQ(plain.getShortName(), "Residency");
    EXPECT_EQ(field.getShortName(), "");
    EXPECT_EQ(plain.getFieldName(), "Residency");
    EXPECT_EQ(field.getFieldName(), "Residency");
    EXPECT_EQ(plain.getType(), pwr::DescriptionType::Description);
    EXPECT_EQ(field.getType(), pwr::DescriptionType::Field);
}

TEST_F(DescriptionsTest, KeyIsNameShortNameAndEachAttributeValue) {
    const pwr::Attribute* attribute = pwr::Attribute::create("Core", nullptr, pwr::AttributeType::Custom);
    pwr::DataDescriptorBuilder builder("A", "B");
    EXPECT_EQ(builder.getKey(), "A-B");
    builder.addAttributeValue(attribute, Data(uint64_t{3}));
    builder.setFieldName("Other");  // the field name takes no part in the key
    const std::string id = std::to_string(attribute->getId());
    // An attribute value adds its attribute's id and then the value, so the 3 appears behind the
    // id and not behind the attribute's name.
    EXPECT_EQ(builder.getKey(), "A-B-" + id + "-3");
    // An empty short name keeps its place in the key, which is why two dashes follow the E below.
    pwr::EventDescription event("E", "");
    // The key holds the value's text and not its exact number: 2.26 appears as 2.3.
    event.addAttributeValue(attribute, Data(2.26));
    event.addAttributeValue(pwr::Attribute::get(pwr::AttributeType::IRQ), Data(std::string("timer")));
    EXPECT_EQ(event.getKey(), "E--" + id + "-2.3-" +
                                  std::to_string(pwr::Attribute::get(pwr::AttributeType::IRQ)->getId()) +
                                  "-timer");
}

TEST_F(DescriptionsTest, AttributeValuesHoldOneValuePerAttribute) {
    ScopedEnvironment scope(PW_LOG_LEVEL_WARNING);
    const pwr::Attribute* first = pwr::Attribute::create("First", nullptr, pwr::AttributeType::Custom);
    const pwr::Attribute* second = pwr::Attribute::create("Second", nullptr, pwr::AttributeType::Custom);
    pwr::StateDescription state("C6", "");
    // An attribute without a value gives null silently, while a null attribute gives null with a
    // warning.
    EXPECT_EQ(state.getAttributeValue(first), nullptr);
    EXPECT_EQ(scope.debug().text(), "");
    EXPECT_EQ(state.getAttributeValue(nullptr), nullptr);
    EXPECT_EQ(scope.debug().text(), "WARNING: Please provide a valid non-null attribute to set.\n");
    // The add below logs the same text as the lookup above, so without clearing, the next check
    // could not tell one warning from two.
    scope.debug().clear();
    EXPECT_EQ(state.addAttributeValue(nullptr, Data(uint64_t{1})), 1);
    EXPECT_EQ(scope.debug().text(), "WARNING: Please provide a valid non-null attribute to set.\n");

    state.addAttributeValue(first, Data(uint64_t{1}));
    state.addAttributeValue(second, Data(uint64_t{2}));
    state.addAttributeValue(first, Data(std::string("again")));  // replaces in place
    EXPECT_EQ(state.getAttributeCount(), 2u);
    ASSERT_NE(state.getAttributeValue(first), nullptr);
    EXPECT_EQ(*state.getAttributeValue(first), Data(std::string("again")));
    // The first attribute was set last but still leads the list, so replacing a value, even by one
    // of another type, does not move its entry.
    EXPECT_EQ(state.begin()->first, first);

    // A state copies its description's values; adding to the state replaces them there.
    auto* handle = const_cast<pwr::State*>(pwr::State::create(state));
    // The add needs a non-const state, hence the cast on the pointer that create returned.
    EXPECT_EQ(handle->addAttributeValue(second, Data(5.0)), 0);
    EXPECT_EQ(*handle->getAttributeValue(second), Data(5.0));
    // The description still holds 2 after the state went to 5.0, so the two do not share their
    // values.
    EXPECT_EQ(*state.getAttributeValue(second), Data(uint64_t{2}));
}

TEST_F(DescriptionsTest, DynamicValuesTakeTheLatestValueAndType) {
    const pwr::Attribute* attribute = pwr::Attribute::create("Info", nullptr, pwr::AttributeType::Custom);
    pwr::DynamicAttributeValueManager values;
    EXPECT_EQ(values.setAttributeValue(attribute, Data(uint64_t{1})), 0);
    EXPECT_EQ(values.setAttributeValue(attribute, Data(std::string("text"))), 0);
    EXPECT_EQ(values.getAttributeCount(), 1u);
    EXPECT_EQ(*values.getAttributeValue(attribute), Data(std::string("text")));
    // Entries here are keyed by the attribute's id, whereas a description's entries are keyed by
    // the attribute pointer.
    EXPECT_EQ(values.begin()->first, attribute->getId());
    EXPECT_EQ(values.setAttributeValue(nullptr, Data(1.0)), 1);
}

TEST_F(DescriptionsTest, FieldsCopyTheExpectedAttributesOfAFieldDescriptionOnly) {
    const pwr::Attribute* a = pwr::Attribute::get(pwr::AttributeType::Frequency);
    const pwr::Attribute* b = pwr::Attribute::get(pwr::AttributeType::Thread);
    pwr::FieldDescription described("Column", "C");
    // The second pointer goes in first, so the reads below show that the field keeps the order of
    // the calls.
    described.addAttribute(b);
    described.addAttribute(a);
    const pwr::Field* field = pwr::Field::create(described);
    ASSERT_EQ(field->getAttributeCount(), 2u);
    EXPECT_EQ(*field->begin(), b);
    EXPECT_EQ(*(field->begin() + 1), a);
    // Name and short name are the same as above; only the kind of description differs, and that
    // alone leaves the field without attributes.
    EXPECT_EQ(pwr::Field::create(pwr::StateDescription("Column", "C"))->getAttributeCount(), 0u);
}

// A plain Description copied from a field description keeps its type and its expected
// attributes, however it was copied; a field made from it expects what the original's does.
TEST_F(DescriptionsTest, CopiesOfAFieldDescriptionKeepTheirTypeAndExpectedAttributes) {
    const pwr::Attribute* frequency = pwr::Attribute::get(pwr::AttributeType::Frequency);
    const pwr::Attribute* thread = pwr::Attribute::get(pwr::AttributeType::Thread);
    pwr::FieldDescription described("Col", "c");
    described.addAttribute(frequency);
    described.addAttribute(thread);
    // The target is a plain Description, so anything that only a FieldDescription object could
    // hold would be lost here.
    const pwr::Description copied(described);
    pwr::Description assigned("Other", "");
    assigned = described;
    std::vector<pwr::Description> listed;
    listed.push_back(described);
    listed.emplace_back(pwr::FieldDescription(described));
    // Elements 0 and 1 exist already, so 38 copies are added. The growth also relocates the first
    // two, which puts them through another copy or move.
    listed.resize(40, described);  // moved about as the vector grows
    const pwr::Description copyOfCopy = copied;
    pwr::Description moved(std::move(assigned));
    // One entry for each way of copying: construction, push_back, emplace_back from a temporary,
    // the fill by resize, a copy of a copy, and a move out of an assigned object. The moved-from
    // object is left out.
    const pwr::Description* cases[] = {&copied, &listed.front(), &listed[1], &listed.back(), &copyOfCopy,
                                       &moved};
    for (const pwr::Description* description : cases) {
        EXPECT_EQ(description->getType(), pwr::DescriptionType::Field);
        EXPECT_EQ(description->getName(), "Col");
        const pwr::Field* field = pwr::Field::create(*description);
        ASSERT_EQ(field->getAttributeCount(), 2u);
        EXPECT_EQ(*field->begin(), frequency);
        EXPECT_EQ(*(field->begin() + 1), thread);
    }
    // A table column made from a copy has the attribute columns too.
    pwr::TableMessage table("T", nullptr);
    ASSERT_EQ(table.addField(copied, pwr::DataType::HANDLE, false), 0);
    // Three columns: the field itself and one for each of its two expected attributes, Frequency
    // and Thread.
    EXPECT_EQ(table.getHandleCount(), 3);
    // A plain description of a plain description expects nothing.
    EXPECT_EQ(pwr::Field::create(pwr::Description(pwr::Description("Plain", "")))->getAttributeCount(), 0u);
}

TEST_F(DescriptionsTest, AStateValueCanNameTheField) {
    pwr::StateDescription state("Busy state", "");
    // The last argument, true, makes this value the field name as well. The description's own name
    // stays as it was.
    state.addAttributeValue(pwr::Attribute::get(pwr::AttributeType::Source), Data(std::string("Busy")), true);
    EXPECT_EQ(state.getFieldName(), "Busy");
    EXPECT_EQ(state.getName(), "Busy state");
}

}  // namespace
