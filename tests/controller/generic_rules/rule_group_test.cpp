// Groups: their tokens, the layout of their elements, their metric container with its
// quantity, columns, legend and finite set, and their finalisation.
#include "controller/generic_rules/rule_group.h"

#include <gtest/gtest.h>

#include "controller/generic_rules/rule_set_test_support.h"
#include "runtime/quantity.h"
#include "runtime/table_message.h"

namespace pwr::test {
namespace {

// Drives groups directly, without configuration records or messages: each test sets tokens on a
// group, adds elements to it and builds the metric container from both. Tokens come first because
// the semantic already decides how an element is laid out and whether an inferred one is accepted
// when it is added. The groups work on the tables of the fixture's rule set, and refusals show up
// as return codes together with text in the captured debug log. The last steps covered are the
// legend and finite set the container carries and the finalisation of a group that received no
// data.
class GroupTest : public RuleSetTest {
  protected:
    RuleTables& tables() { return rules->getTables(); }
    // Tokens are applied in the order given, which matters because one token can set or block
    // another. The results of setToken are dropped here, so a refused token goes unnoticed; tests
    // of a refusal call setToken themselves. The fixed name g is the one the expected messages and
    // descriptors contain.
    std::unique_ptr<Group> makeGroup(const Pairs& tokens) {
        auto made = std::make_unique<Group>("g", tables());
        for (const auto& [key, value] : tokens) {
            made->setToken(key, value);
        }
        return made;
    }
    // A metric without text info gives the same result as one whose text info has no notes, so
    // callers can't tell the two apart.
    std::vector<std::string> preNotes(const pwr::Metric& metric) const {
        std::vector<std::string> notes;
        if (metric.getTextInfo() != nullptr) {
            metric.getTextInfo()->getPreTableNotes(notes);
        }
        return notes;
    }
};

// The lookup is case-sensitive: TIME gives 1, but time gives 0, the result for a name that isn't
// known.
TEST(QuantityTypeForNameTest, NamesMapToTheirQuantityTypes) {
    const std::pair<const char*, int> cases[] = {
        {"TIME", 1},     {"FREQUENCY", 2},   {"DATA", 3},        {"BANDWIDTH", 4}, {"POWER", 5},
        {"ENERGY", 6},   {"TEMPERATURE", 7}, {"COUNT", 8},       {"RATE", 9},      {"VOLTAGE", 10},
        {"CURRENT", 11}, {"OPERATIONS", 12}, {"THROUGHPUT", 13}, {"time", 0},      {"", 0}};
    for (const auto& [name, type] : cases) {
        EXPECT_EQ(quantityTypeForName(name), type) << name;
    }
}

// A return of 1 doesn't mean that the token was dropped. The semantic is stored in spite of the
// conflict, so the group counts as a residency group while its quantity type is still POWER.
TEST_F(GroupTest, ResidencyAfterAnotherQuantityIsRefusedButKeptAndTheQuantityStays) {
    auto made = makeGroup({{"QUANTITY-TYPE", "POWER"}});
    EXPECT_EQ(made->setToken("SEMANTIC", "RESIDENCY"), 1);
    EXPECT_EQ(errors(),
              "1ERROR: \"RESIDENCY\" semantic specified, but \"QUANTITY-TYPE\" set to \"POWER\"?!\n"
              "1ERROR: \"RESIDENCY\" semantic MUST have \"TIME\" quantity!\n");
    EXPECT_EQ(made->getTokenValue("SEMANTIC"), "RESIDENCY");
    EXPECT_EQ(made->getTokenValue("QUANTITY-TYPE"), "POWER");
    EXPECT_TRUE(made->isResidency());
}

TEST_F(GroupTest, TokensThatCanBeGivenOnlyOnceRefuseAnotherValue) {
    // The RESIDENCY semantic sets the quantity type to TIME by itself, which is why POWER is
    // refused below although no quantity type was given.
    auto residency = makeGroup({{"SEMANTIC", "RESIDENCY"}});
    EXPECT_EQ(residency->setToken("QUANTITY-TYPE", "POWER"), 1);
    EXPECT_NE(
        errors().find("GROUP token \"QUANTITY-TYPE\" already has value of \"TIME\"; CANNOT set to new value "
                      "\"POWER\"!"),
        std::string::npos);
    // Giving the quantity type the value it already has is accepted, whereas a second SEMANTIC is
    // refused even when it repeats the first.
    EXPECT_EQ(residency->setToken("QUANTITY-TYPE", "TIME"), 0);
    EXPECT_EQ(residency->setToken("SEMANTIC", "RESIDENCY"), 1);
    EXPECT_EQ(residency->setToken("LEGEND", "MAYBE"), 1);
    EXPECT_EQ(residency->getHandlerKind(), Handler::DIFF);
    EXPECT_EQ(makeGroup({{"SEMANTIC", "UVALUE"}})->getHandlerKind(), Handler::INSTANCE);
    EXPECT_EQ(makeGroup({})->getHandlerKind(), 3);
}

TEST_F(GroupTest, GroupTokensAddTheirNames) {
    // A GROUP value is split at its commas and a later GROUP token adds to the earlier names
    // instead of replacing them.
    auto made = makeGroup({{"GROUP", "a,b"}, {"GROUP", "c"}});
    EXPECT_EQ(made->getElementNames(), (std::set<std::string>{"a", "b", "c"}));
    EXPECT_EQ(made->getTokenValue("GROUP"), "");
}

TEST_F(GroupTest, TheContainerCarriesTheQuantityOfItsType) {
    auto wakes = makeGroup({{"SEMANTIC", "COUNTER"},
                            {"TABLE-NAME", "Wakes"},
                            {"QUANTITY-TYPE", "COUNT"},
                            {"QUANTITY-NAME", "Wakes"},
                            {"QUANTITY-UNIT", "NONE"}});
    Element element("x", tables());
    ASSERT_EQ(wakes->addElement(&element, 1), 0);
    ASSERT_TRUE(wakes->createMetric(metadata, "feat"));
    const pwr::Quantity* quantity = wakes->getMetric()->getQuantity();
    ASSERT_NE(quantity, nullptr);
    EXPECT_EQ(static_cast<int>(quantity->toQuantity()), 8);
    EXPECT_EQ(quantity->toQuantityString(), "Wakes");
    EXPECT_EQ(quantity->toUnitsString(), "");
    EXPECT_EQ(wakes->getMetric()->getMetricType(), pwr::Metric::SampledDelta);
    // The tag is the feature name in upper case: feat was passed in.
    EXPECT_EQ(wakes->getMetric()->getFeatureSwitchTag(), "FEAT");

    auto bandwidth =
        makeGroup({{"SEMANTIC", "VALUE"}, {"TABLE-NAME", "Bytes"}, {"QUANTITY-TYPE", "BANDWIDTH"}});
    ASSERT_EQ(bandwidth->addElement(&element, 1), 0);
    ASSERT_TRUE(bandwidth->createMetric(metadata, ""));
    // This compares pointers, so the container has to hold the very object that Quantity::data()
    // returns; an equal copy would fail.
    EXPECT_EQ(bandwidth->getMetric()->getQuantity(), pwr::Quantity::data());
    EXPECT_EQ(bandwidth->getMetric()->getMetricType(), pwr::Metric::SampledValue);
}

// Both halves of the condition are tried: an element without a table name, then a table name
// without an element.
TEST_F(GroupTest, WithoutATableNameOrAnElementThereIsNoContainer) {
    Element element("x", tables());
    auto unnamed = makeGroup({{"SEMANTIC", "COUNTER"}});
    ASSERT_EQ(unnamed->addElement(&element, 1), 0);
    EXPECT_FALSE(unnamed->createMetric(metadata, ""));
    EXPECT_FALSE(makeGroup({{"TABLE-NAME", "T"}})->createMetric(metadata, ""));
    EXPECT_NE(
        errors().find("MUST have both table name and at least one element to create a generic metric output "
                      "table!"),
        std::string::npos);
    EXPECT_EQ(unnamed->getMetric(), nullptr);
    // Finalising a group that never got its container still succeeds, so callers need no check of
    // their own first.
    EXPECT_TRUE(unnamed->finalize());
}

TEST_F(GroupTest, AnInferredElementOutsideResidencyIsRefusedButItsKeyCounts) {
    Element element("idle", tables());
    auto counter = makeGroup({{"SEMANTIC", "COUNTER"}, {"TABLE-NAME", "T"}});
    EXPECT_EQ(counter->addElement(&element, Group::kInferredKey), -1);
    EXPECT_NE(errors().find("found inferred element idle for generic report g but group semantic and/or "
                            "tsc-scaling-factor not set!"),
              std::string::npos);
    EXPECT_EQ(counter->getInferredElement(), nullptr);
    // The container is made although the only element was refused: its key was counted before the
    // refusal, and that is enough for the requirement of at least one element.
    EXPECT_TRUE(counter->createMetric(metadata, ""));
}

// A counter element keeps its own entity and shares one descriptor named after the group, while a
// residency element takes the group's entity and has a descriptor of its own. A counter's data is
// thus x under g, a residency's g under x. A value element starts with no descriptor.
TEST_F(GroupTest, TheLayoutFollowsTheSemantic) {
    Element x("x", tables());
    Element y("y", tables());
    auto counter = makeGroup({{"SEMANTIC", "COUNTER"}});
    ASSERT_EQ(counter->addElement(&x, 1), 0);
    ASSERT_EQ(counter->addElement(&y, 1), 0);
    ASSERT_EQ(counter->addElement(&x, 1), 0);  // once only
    EXPECT_EQ(counter->getDataElement("x")->getEntity(), x.getEntity());
    EXPECT_EQ(counter->getDataElement("y")->getEntity(), y.getEntity());
    ASSERT_NE(counter->getDataElement("x")->getDescriptor(), nullptr);
    EXPECT_EQ(counter->getDataElement("x")->getDescriptor()->getName(), "g");
    EXPECT_EQ(counter->getDataElement("y")->getDescriptor(), counter->getDataElement("x")->getDescriptor());

    auto residency = makeGroup({{"SEMANTIC", "RESIDENCY"}});
    ASSERT_EQ(residency->addElement(&x, 1), 0);
    ASSERT_EQ(residency->addElement(&y, Group::kInferredKey), 0);
    EXPECT_EQ(residency->getInferredElement(), &y);
    EXPECT_EQ(residency->getDataElement("x")->getEntity(), residency->getEntity());
    EXPECT_EQ(residency->getDataElement("x")->getDescriptor()->getName(), "x");
    EXPECT_EQ(residency->getDataElement("y")->getDescriptor()->getName(), "y");
    // The inferred key counts like a message key: x brings key 1 and y the inferred one, which
    // makes 2.
    EXPECT_EQ(residency->getKeyCount(), 2u);

    auto value = makeGroup({{"SEMANTIC", "VALUE"}});
    ASSERT_EQ(value->addElement(&x, 1), 0);
    EXPECT_EQ(value->getDataElement("x")->getEntity(), x.getEntity());
    EXPECT_EQ(value->getDataElement("x")->getDescriptor(), nullptr);
    // Each group keeps data of its own for an element they share.
    EXPECT_NE(value->getDataElement("x"), counter->getDataElement("x"));
}

TEST_F(GroupTest, TheLegendListsTheDescribedElementsInNameOrderAndNoLegendSuppressesIt) {
    Element c1("C1", tables());
    Element c0("C0", tables());
    Element quiet("Q", tables());
    c1.setDescription("core in C1");
    c0.setDescription("core active");
    auto residency = makeGroup({{"SEMANTIC", "RESIDENCY"}, {"TABLE-NAME", "T"}});
    // The elements go in as C1, Q, C0 so that the expected order can only come from sorting by
    // name. Q has no description and gets no legend line.
    residency->addElement(&c1, 1);
    residency->addElement(&quiet, 1);
    residency->addElement(&c0, Group::kInferredKey);
    ASSERT_TRUE(residency->createMetric(metadata, ""));
    EXPECT_EQ(preNotes(*residency->getMetric()),
              (std::vector<std::string>{"Legend:\n\tC0 = core active\n\tC1 = core in C1\n"}));

    auto bare = makeGroup({{"SEMANTIC", "COUNTER"}, {"TABLE-NAME", "T"}});
    bare->addElement(&quiet, 1);
    ASSERT_TRUE(bare->createMetric(metadata, ""));
    // With no described element the heading is still written; only LEGEND set to NO removes it.
    EXPECT_EQ(preNotes(*bare->getMetric()), (std::vector<std::string>{"Legend:\n"}));

    auto none = makeGroup({{"SEMANTIC", "COUNTER"}, {"TABLE-NAME", "T"}, {"LEGEND", "NO"}});
    none->addElement(&c1, 1);
    ASSERT_TRUE(none->createMetric(metadata, ""));
    EXPECT_TRUE(preNotes(*none->getMetric()).empty());
}

TEST_F(GroupTest, AFiniteSetIsReadInValueOrderAndStopsAtAMalformedEntry) {
    Element x("x", tables());
    struct Case {
        const char* mapping;
        std::vector<std::string> names;
        const char* warning;
    };
    // Entries are ordered by number, not by position, so 1:ON,0:OFF yields OFF first. Reading ends
    // at the first entry without a colon: in 0:OFF,1,2:TWO the entry 1 stops it, OFF is kept and
    // the well-formed 2:TWO is never reached.
    const Case cases[] = {
        {"1:ON,0:OFF", {"OFF", "ON"}, ""},
        {"0:OFF,1", {"OFF"}, "WARNING: generic metric plugin has an invalid finite set format\n"},
        {"0:OFF,1,2:TWO", {"OFF"}, "WARNING: generic metric plugin has an invalid finite set format\n"},
        {"", {}, "WARNING: generic metric plugin has an empty finite set\n"},
    };
    for (const Case& c : cases) {
        // The warnings are compared as a whole, so text left by the previous case would make this
        // one fail.
        environment->debug().clear();
        auto value =
            makeGroup({{"SEMANTIC", "VALUE"}, {"TABLE-NAME", "T"}, {"FINITE-SET-VALUE-MAPPING", c.mapping}});
        value->addElement(&x, 1);
        // A malformed mapping costs only a warning; the container is still made with the values
        // read up to that point.
        ASSERT_TRUE(value->createMetric(metadata, ""));
        std::vector<std::string> names;
        for (const auto& [number, descriptor] : value->getFiniteSet()) {
            names.push_back(descriptor->getName());
        }
        EXPECT_EQ(names, c.names) << c.mapping;
        EXPECT_EQ(value->getMetric()->getFiniteSetValues().size(), c.names.size()) << c.mapping;
        EXPECT_EQ(warnings(), c.warning) << c.mapping;
    }
}

// Having received no data is not a failure: finalize returns true and only leaves a note, which
// names the feature in upper case.
TEST_F(GroupTest, AGroupWithoutDataNotesItInTheDebugLog) {
    Element x("x", tables());
    auto counter = makeGroup({{"SEMANTIC", "COUNTER"}, {"TABLE-NAME", "T"}});
    counter->addElement(&x, 1);
    ASSERT_TRUE(counter->createMetric(metadata, "core-cstates"));
    EXPECT_TRUE(counter->finalize());
    EXPECT_EQ(warnings(),
              "Note: no valid data received for group \"g\" in feature switch \"-f CORE-CSTATES\" -- output "
              "reports "
              "will be empty!\n");
}

}  // namespace
}  // namespace pwr::test
