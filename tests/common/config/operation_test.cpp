/*
 * Checks the base rules of an operation, the constant operation and immediate dispatch to a
 * collector. RegisterOperation and TrackedRequirement are minimal subclasses that make the
 * protected hooks and the deletion of requirements observable. The dispatch tests install a lookup
 * from keyword to collector, send an operation through the static dispatch functions and read the
 * outcome from the return value, the collector's call list and the captured log. The lookup
 * outlasts a single test, so the fixture clears it after each one.
 */
#include "config/operation.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/framework/test_plugins.h"
#include "framework/metadata.h"
#include "framework/plugin_capability.h"
#include "framework/system_metadata.h"
#include "support/test_support.h"

namespace {

using pwr::CONSTANTOperation;
using pwr::Operation;
using pwr::test::ScopedEnvironment;
using pwr::test::TestCollectorPlugin;

// An operation kind with the categories SIZE and ADDRESS, where ADDRESS may not be set.
class RegisterOperation : public Operation {
  public:
    // The keyword also serves as the name until setName() is called, so a default instance is
    // named MSR.
    explicit RegisterOperation(const std::string& keyword = "MSR") : Operation(keyword) {
        addCategory("SIZE");
        addCategory("ADDRESS");
    }
    int set(const std::string&, const std::string&) override { return 0; }
    pwr::OperationMetadata* getOperationMetadata() const override {
        return new pwr::OperationMetadata(getName(), getOperation(), 8);
    }
    Operation* clone() const override { return new RegisterOperation(*this); }

  protected:
    bool canSetCategory(const std::string& key) const override { return key != "ADDRESS"; }
};

// A requirement with a chosen test result that counts its own deletions.
class TrackedRequirement : public pwr::PluginRequirement {
  public:
    TrackedRequirement(bool holds, bool negative, int* deleted = nullptr)
        : PluginRequirement("TRACKED", negative), m_holds(holds), m_deleted(deleted) {}
    // Counts through a pointer to the test's own variable, which can still be read once the object
    // is gone; null turns counting off.
    ~TrackedRequirement() override {
        if (m_deleted != nullptr) {
            ++*m_deleted;
        }
    }

  protected:
    bool isPluginRequirementSatisfied_i(const pwr::SystemMetadata&, const pwr::OptionPairs&) const override {
        return m_holds;
    }

  private:
    bool m_holds;
    int* m_deleted;
};

TEST(OperationTest, OnlyRegisteredCategoriesThatMayBeSetAreValid) {
    RegisterOperation operation;
    EXPECT_TRUE(operation.isValidCategory("SIZE"));
    EXPECT_FALSE(operation.isValidCategory("ADDRESS"));  // registered, refused by the kind
    EXPECT_FALSE(operation.isValidCategory("VALUE"));    // never registered
    CONSTANTOperation constants("C");
    EXPECT_FALSE(constants.isValidCategory("SIZE"));
    EXPECT_FALSE(constants.isValidCategory(""));
}

TEST(OperationTest, TheBaseAcceptsReadsOnly) {
    RegisterOperation operation;
    EXPECT_TRUE(operation.isValidCommand(pwr::PV_OP_READ));
    EXPECT_FALSE(operation.isValidCommand(pwr::PV_OP_WRITE));
    EXPECT_FALSE(operation.isValidCommand(pwr::PV_OP_NONE));
    EXPECT_EQ(operation.getName(), "MSR");
}

TEST(OperationTest, SuitabilityFollowsTheRequirementsInOrder) {
    // A requirement is met when its test result differs from its negative flag: (false, true) is
    // met, (true, true) is not. One unmet requirement makes the whole operation unsuitable, and an
    // empty list has a result of its own.
    struct Case {
        std::vector<std::pair<bool, bool>> requirements;  // (test result, negative)
        pwr::PluginRequirementResult expected;
    } cases[] = {
        {{}, pwr::PLUGIN_REQUIREMENT_NO_REQUIREMENTS},
        {{{false, true}}, pwr::PLUGIN_REQUIREMENT_ALL_MET},
        {{{true, false}, {true, true}}, pwr::PLUGIN_REQUIREMENT_NOT_SUITABLE},
        {{{true, false}, {false, true}}, pwr::PLUGIN_REQUIREMENT_ALL_MET},
    };
    for (const Case& c : cases) {
        // The operation keeps plain pointers and owns none of them, so this vector holds the
        // requirements. Declared first, it is destroyed after the operation.
        std::vector<std::unique_ptr<TrackedRequirement>> requirements;
        RegisterOperation operation;
        for (const auto& [holds, negative] : c.requirements) {
            requirements.push_back(std::make_unique<TrackedRequirement>(holds, negative));
            operation.addRequirement(requirements.back().get());
        }
        EXPECT_EQ(operation.isOperationSuitableFor(pwr::SystemMetadata()), c.expected);
    }
}

// Whoever made a requirement owns it: the operations that name it, and their copies, never
// delete it, be it held by a capability or a static object.
TEST(OperationTest, RequirementsBelongToWhoeverMadeThem) {
    // An object with static storage must not be deleted, so an operation that deleted its
    // requirements would already go wrong on this one.
    static TrackedRequirement always(true, false);
    int deleted = 0;
    {
        pwr::MetricPluginCapability capability("foo", "Foo", "FOO", 1);
        auto* owned = new TrackedRequirement(false, false, &deleted);
        capability.addPluginRequirement(owned);
        auto prototype = std::make_unique<RegisterOperation>();
        prototype->addRequirement(&always);
        prototype->addRequirement(owned);
        // The clone points to the same two requirements and still needs them after the prototype
        // is gone. Destroying either operation must not delete them, so the count stays 0 until
        // the capability leaves its scope and raises it to 1.
        std::unique_ptr<Operation> configured(prototype->clone());
        prototype.reset();
        EXPECT_EQ(configured->isOperationSuitableFor(pwr::SystemMetadata()),
                  pwr::PLUGIN_REQUIREMENT_NOT_SUITABLE);
        configured.reset();
        EXPECT_EQ(deleted, 0);
    }
    EXPECT_EQ(deleted, 1);  // by the capability, once
}

TEST(CONSTANTOperationTest, AKeyIsSetOnce) {
    ScopedEnvironment scope;
    CONSTANTOperation operation("LIMITS");
    EXPECT_EQ(operation.getOperation(), "CONSTANT");
    EXPECT_EQ(operation.set("A", "1"), 0);
    EXPECT_EQ(operation.set("a", "3"), 0);  // keys differ by case
    // A repeated key is refused and the first value stays: A is still 1 in the pairs compared
    // below.
    EXPECT_EQ(operation.set("A", "2"), -1);
    EXPECT_EQ(scope.errors().text(), "ERROR: key A already set!");
    EXPECT_EQ(std::vector<CONSTANTOperation::Values::value_type>(operation.begin(), operation.end()),
              (CONSTANTOperation::Values{{"A", "1"}, {"a", "3"}}));
}

TEST(CONSTANTOperationTest, CloneAndMetadataCarryThePairs) {
    CONSTANTOperation operation("LIMITS");
    operation.set("PL1", "15");
    operation.set("PL2", "28");
    std::unique_ptr<Operation> copy(operation.clone());
    // The cast shows that cloning through the base pointer keeps the concrete type, which a copy
    // sliced to the base would lose.
    const auto* constants = dynamic_cast<const CONSTANTOperation*>(copy.get());
    ASSERT_NE(constants, nullptr);
    EXPECT_EQ(constants->getName(), "LIMITS");
    EXPECT_EQ(std::distance(constants->begin(), constants->end()), 2);

    std::unique_ptr<pwr::OperationMetadata> metadata(operation.getOperationMetadata());
    EXPECT_EQ(metadata->getType(), pwr::Metadata::OPERATION_METADATA);
    EXPECT_EQ(metadata->getName(), "LIMITS");
    EXPECT_EQ(metadata->getOperation(), "CONSTANT");
    EXPECT_EQ(metadata->getSize(), 0u);
    EXPECT_EQ(metadata->getOrgMsgTag(), "");
    const auto* typed = dynamic_cast<const pwr::CONSTANTOperationMetadata*>(metadata.get());
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(CONSTANTOperation::Values(typed->begin(), typed->end()),
              (CONSTANTOperation::Values{{"PL1", "15"}, {"PL2", "28"}}));
}

// Immediate dispatch against a parsed configuration in which TestCollectorPlugin provides
// the keyword "MSR".
class DispatchTest : public ::testing::Test {
  protected:
    // Only the keyword MSR leads to the collector. The function is static, so it finds the current
    // fixture's collector through s_collector.
    static CollectorPlugin* lookup(const std::string& keyword) {
        return keyword == "MSR" ? s_collector : nullptr;
    }

    // Only the pointer is set here; each test installs the lookup itself, because one of them
    // first needs dispatch to run without it.
    void SetUp() override { s_collector = &collector; }
    void TearDown() override {
        pwr::setCollectorLookup(nullptr);
        s_collector = nullptr;
    }

    static inline TestCollectorPlugin* s_collector = nullptr;
    TestCollectorPlugin collector;
};

TEST_F(DispatchTest, NothingIsDispatchedWithoutKeywordParsedConfigurationOrCollector) {
    ScopedEnvironment scope;
    RegisterOperation noKeyword("");
    // The keyword is empty, so a name must be set for the error text to show which operation it
    // was.
    noKeyword.setName("X");
    RegisterOperation unknown("PCI");

    EXPECT_EQ(Operation::dispatchRead(&noKeyword, "ANY"), -1);
    EXPECT_EQ(Operation::dispatchRead(&unknown, "ANY"), -1);
    // The keyword is checked before the lookup: the operation without one fails alike before and
    // after this line, while PCI moves from a missing parser to an invalid type.
    pwr::setCollectorLookup(&lookup);
    EXPECT_EQ(Operation::dispatchWrite(&noKeyword, "ANY"), -1);
    EXPECT_EQ(Operation::dispatchRead(&unknown, "0"), -1);
    EXPECT_EQ(scope.errors().text(),
              "1ERROR: Trying to do immediate read of operation X without a valid packet?!\n"
              "1ERROR: Trying to do immediate read of operation PCI without a valid parser?!\n"
              "1ERROR: Trying to do immediate write of operation X without a valid packet?!\n"
              "1ERROR: Trying to do immediate read of operation PCI with invalid type PCI?!\n");
    EXPECT_TRUE(collector.calls.empty());
}

TEST_F(DispatchTest, TheCollectorOfTheKeywordRunsTheOperation) {
    pwr::setCollectorLookup(&lookup);
    RegisterOperation operation;
    operation.setName("PKG_ENERGY");
    // A value other than 0 and -1 shows that dispatch hands back the collector's own result
    // unchanged.
    collector.operationResult = 5;
    EXPECT_EQ(Operation::dispatchRead(&operation, "ALL"), 5);
    EXPECT_EQ(Operation::dispatchWrite(&operation, "3"), 5);
    EXPECT_EQ(collector.calls, (std::vector<std::string>{"read PKG_ENERGY on ALL", "write PKG_ENERGY on 3"}));
}

TEST_F(DispatchTest, EntityAddressedAccessFailsWithAWarningAndReachesNoCollector) {
    ScopedEnvironment scope(PW_LOG_LEVEL_WARNING);
    pwr::setCollectorLookup(&lookup);
    RegisterOperation operation;
    int status = 0;
    // The cast selects the overload that takes an entity handle. The status is assigned inside the
    // macro so that the call is checked for exceptions and its result is kept.
    ASSERT_NO_THROW(status =
                        Operation::dispatchRead(&operation, static_cast<const pwr::EntityHandle*>(nullptr)));
    EXPECT_EQ(status, -1);
    EXPECT_EQ(Operation::dispatchWrite(&operation, static_cast<const pwr::EntityHandle*>(nullptr)), -1);
    EXPECT_EQ(scope.debug().text(),
              "WARNING: pwr::Operation::dispatchRead functionality is TODO!"
              "WARNING: pwr::Operation::dispatchWrite functionality is TODO!");
    EXPECT_TRUE(collector.calls.empty());
}

}  // namespace
