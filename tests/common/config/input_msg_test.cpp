/*
 * Pins down how InputMsg and the free trigger helpers behave, from parsing names to running a
 * message. The first tests check the helpers that turn trigger and CPU text into numbers; the next
 * build messages by hand and check names, trigger rules, copying and metadata, reaching the
 * parser's entry points through Access. The last group registers a lookup that leads to a test
 * collector, so that execute() goes from the message to the collector and back into a result list.
 * That lookup outlives a single test, so the fixture sets it before each one and withdraws it
 * afterwards.
 */
#include "config/input_msg.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/framework/framework_test_access.h"
#include "common/framework/test_plugins.h"
#include "framework/metadata.h"
#include "support/test_support.h"

namespace {

using pwr::CONSTANTOperation;
using pwr::InputMsg;
using pwr::PWSet;
using pwr::test::ScopedEnvironment;
using Access = PluginFrameworkTestAccess;

const std::string kExclusiveRefused =
    "1ERROR: Trying to add Trigger INIT to message M which already has other triggers; \"INIT\", \"FINI\" "
    "and "
    "\"REQUIREMENTS\" messages CANNOT be mixed with other messages!\n";
const std::string kOtherRefused =
    "1ERROR: Trying to add Trigger POLL to message M which already has an \"INIT\" or \"REQUIREMENTS\" "
    "Trigger; "
    "\"INIT\" and \"REQUIREMENTS\" messages cannot be mixed with other messages!\n";

TEST(TriggerTest, TriggerNamesMapToTheirKinds) {
    // Matching is exact: a lower-case name, a trailing space or an empty string falls through to
    // END, and so do INIT and FINI, which have no kind of their own.
    struct Case {
        const char* name;
        int kind;
    } cases[] = {{"BEGIN", BEGIN},    {"POLL", POLL}, {"NOTIFIER", NOTIFIER}, {"TRACEPOINT", TRACEPOINT},
                 {"END", END},        {"begin", END}, {"poll", END},          {"notifier", END},
                 {"tracepoint", END}, {"INIT", END},  {"FINI", END},          {"", END},
                 {"BEGIN ", END}};
    for (const Case& c : cases) {
        EXPECT_EQ(pwr::getWhenTypeForTrigger(c.name), c.kind) << '"' << c.name << '"';
    }
}

TEST(TriggerTest, TheMaskHasOneBitPerKind) {
    // Each trigger sets the bit numbered by its kind: BEGIN and POLL give 0x01 | 0x02 = 0x03.
    // INIT, FINI and REQUIREMENTS count as END, so REQUIREMENTS with FINI sets 0x10 once, and an
    // empty set gives 0.
    struct Case {
        PWSet<std::string> triggers;
        uint8_t mask;
    } cases[] = {{{"BEGIN", "POLL"}, 0x03},
                 {{"END"}, 0x10},
                 {{}, 0x00},
                 {{"INIT"}, 0x10},
                 {{"NOTIFIER", "TRACEPOINT", "END", "BEGIN", "POLL"}, 0x1F},
                 {{"REQUIREMENTS", "FINI"}, 0x10}};
    for (const Case& c : cases) {
        EXPECT_EQ(pwr::getTriggerMask(c.triggers), c.mask);
    }
}

TEST(TriggerTest, CPUSelectionValues) {
    // The value is -2 for ALL, -1 for ANY and -3 for text that is neither a keyword nor a number.
    // 0xFFFFFFFF becomes -1 as a 32-bit int and so reads the same as ANY, while 010 is decimal 10,
    // not octal 8.
    struct Case {
        const char* text;
        int value;
    } cases[] = {{"ALL", -2}, {"ANY", -1}, {"3", 3}, {"0x10", 16}, {"0xFFFFFFFF", -1},
                 {"all", -3}, {"any", -3}, {"", -3}, {"CPU3", -3}, {"010", 10}};
    for (const Case& c : cases) {
        EXPECT_EQ(pwr::getCPUMaskFromString(c.text), c.value) << '"' << c.text << '"';
    }
}

TEST(InputMsgTest, TheCPUStringAcceptsAllAnyOrANumber) {
    InputMsg message("M");
    EXPECT_EQ(message.getCPUString(), "ANY");
    // A refused value returns -1 and leaves the earlier selection, here the default ANY, in place.
    EXPECT_EQ(message.setCPUString("all"), -1);
    EXPECT_EQ(message.getCPUString(), "ANY");
    EXPECT_EQ(message.setCPUString("ALL"), 0);
    EXPECT_EQ(message.setCPUString("7"), 0);
    EXPECT_EQ(message.getCPUString(), "7");
    EXPECT_EQ(message.setCPUString("0x10"), 0);
    EXPECT_EQ(message.setCPUString("2147483647"), 0);
    // Numbers that do not name one CPU are refused, not read as another.
    for (const char* refused : {"1.5", "99999999999999999999", "2147483648", "-1", " 3", "."}) {
        EXPECT_EQ(message.setCPUString(refused), -1) << refused;
    }
    EXPECT_EQ(message.getCPUString(), "2147483647");
}

TEST(InputMsgTest, NamesComeFromTheNameAndThePlatformPrefix) {
    InputMsg message("X");
    EXPECT_EQ(message.getFullName(), "_X");
    EXPECT_EQ(message.getPlatformName(), "");
    EXPECT_EQ(message.getConfigfilePrefix(), "<N/A>");
    message.setPlatformPrefix("P_C");
    EXPECT_EQ(message.getFullName(), "P_C_X");
    EXPECT_EQ(message.getPlatformName(), "P");
    EXPECT_EQ(message.getConfigfilePrefix(), "C");
    // A prefix without an underscore puts the config file prefix back to its placeholder but keeps
    // the platform name from the previous call.
    message.setPlatformPrefix("Q");
    EXPECT_EQ(message.getFullName(), "Q_X");
    EXPECT_EQ(message.getPlatformName(), "P");
    EXPECT_EQ(message.getConfigfilePrefix(), "<N/A>");
    // Renaming does not rebuild the full name, which still shows the X it was put together with
    // when the prefix was set.
    message.setName("Y");
    EXPECT_EQ(message.getFullName(), "Q_X");

    InputMsg parsed("TAG", "ZETA_FOO");
    EXPECT_EQ(parsed.getFullName(), "ZETA_FOO_TAG");
    EXPECT_EQ(parsed.getPlatformName(), "ZETA");
}

TEST(InputMsgTest, AnEntityIsSetOnce) {
    InputMsg message("M");
    const auto* first = reinterpret_cast<const pwr::EntityHandle*>(0x1000);
    const auto* second = reinterpret_cast<const pwr::EntityHandle*>(0x2000);
    EXPECT_EQ(message.setEntityHandle(first), 0);
    EXPECT_EQ(message.setEntityHandle(second), -1);
    EXPECT_EQ(message.getEntityHandle(), first);
}

TEST(InputMsgTest, InitFiniAndRequirementsStandAlone) {
    ScopedEnvironment scope;
    InputMsg message("M");
    EXPECT_EQ(message.addReadTrigger("BEGIN"), 0);
    EXPECT_EQ(message.addReadTrigger("POLL"), 0);
    EXPECT_EQ(message.addReadTrigger("INIT"), -1);
    EXPECT_EQ(scope.errors().text(), kExclusiveRefused);
    EXPECT_EQ(message.getTriggers(), (PWSet<std::string>{"BEGIN", "POLL"}));

    scope.errors().clear();
    InputMsg fini("M");
    EXPECT_EQ(fini.addReadTrigger("FINI"), 0);
    EXPECT_EQ(fini.addReadTrigger("POLL"), -1);
    EXPECT_EQ(scope.errors().text(), kOtherRefused);

    InputMsg init("M");
    // Repeating the same exclusive trigger is no conflict: both calls succeed and the set still
    // holds one INIT.
    EXPECT_EQ(init.addReadTrigger("INIT"), 0);
    EXPECT_EQ(init.addReadTrigger("INIT"), 0);
    EXPECT_EQ(init.getTriggers(), PWSet<std::string>{"INIT"});

    InputMsg open("M");  // an empty name may open a set that others then join
    EXPECT_EQ(open.addReadTrigger(""), 0);
    EXPECT_EQ(open.addReadTrigger("END"), 0);
    EXPECT_EQ(open.addReadTrigger(""), 0);
    // Order matters for the empty name: after END alone it is refused, while in the message above
    // it was there first and could be added again.
    InputMsg closed("M");
    EXPECT_EQ(closed.addReadTrigger("END"), 0);
    EXPECT_EQ(closed.addReadTrigger(""), -1);
}

TEST(InputMsgTest, AMessageHasOneCommandThatItsOperationsAccept) {
    ScopedEnvironment scope;
    InputMsg message("M");
    EXPECT_EQ(message.getCommand(), pwr::PV_OP_NONE);
    EXPECT_EQ(message.addReadTrigger("BEGIN"), 0);
    EXPECT_EQ(message.getCommand(), pwr::PV_OP_READ);
    EXPECT_EQ(message.addWriteTrigger("END"), -1);
    EXPECT_EQ(scope.errors().text(), "");  // the public form says nothing

    // This form prints the conflict to stderr, hence the gtest capture. The target is the
    // maximum-detail group, but the command belongs to the message as a whole, so the earlier read
    // trigger still blocks a write one.
    testing::internal::CaptureStderr();
    EXPECT_EQ(Access::addTrigger(message, pwr::PV_OP_WRITE, "END", true), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Commands are not compatible!\n");

    InputMsg write("W");  // CONSTANT keeps the base rule: reads only
    EXPECT_EQ(write.addWriteTrigger("BEGIN"), 0);
    // Clearing the command leaves the operation's own rule to refuse the next write trigger; with
    // write still set, the read trigger after it would clash with the command instead.
    write.setCommand(pwr::PV_OP_NONE);
    write.addOperation(new CONSTANTOperation("C"));
    EXPECT_EQ(write.addWriteTrigger("END"), -1);
    EXPECT_EQ(write.addReadTrigger("END"), 0);
}

TEST(InputMsgTest, TheParserFillsEachGroupAndChoosesTheActiveOne) {
    InputMsg message("M");
    // The last argument picks the group: false fills the normal one, true the maximum-detail one,
    // which is still empty on the next line.
    EXPECT_EQ(Access::addTrigger(message, pwr::PV_OP_READ, "POLL", false), 0);
    EXPECT_TRUE(Access::getTriggers(message, true).empty());

    Access::setTrigger(message, true, true);  // no maximum-detail triggers: the normal group stays
    EXPECT_EQ(message.getTriggers(), PWSet<std::string>{"POLL"});
    Access::setTrigger(message, true, false);
    EXPECT_TRUE(message.getTriggers().empty());
    // The name lands in the active group, now maximum detail, which is why it is gone once the
    // normal group is active again.
    message.addTracepointName("sched_switch");
    EXPECT_EQ(message.getTracepointNames(), PWSet<std::string>{"sched_switch"});

    EXPECT_EQ(Access::addTrigger(message, pwr::PV_OP_READ, "BEGIN", true), 0);
    Access::setTrigger(message, false, false);
    EXPECT_EQ(message.getTriggers(), PWSet<std::string>{"POLL"});
    EXPECT_TRUE(message.getTracepointNames().empty());
}

TEST(InputMsgTest, ACopyOwnsClonesOfTheOperationsAndKeepsItsActiveGroupKind) {
    InputMsg source("M", 1, 2, 3);
    auto* constants = new CONSTANTOperation("C");
    constants->set("K", "V");
    source.addOperation(constants);
    Access::addTrigger(source, pwr::PV_OP_READ, "BEGIN", true);
    // The maximum-detail group is made active so that the copy has to carry over which group is in
    // use as well as the triggers themselves.
    Access::setTrigger(source, true, false);

    InputMsg copy(source);
    ASSERT_EQ(copy.getOperationCount(), 1u);
    EXPECT_NE(copy.getOperations()[0], constants);
    EXPECT_EQ(copy.getTriggers(), PWSet<std::string>{"BEGIN"});
    EXPECT_EQ(copy.getMsgID(), 3);

    // The target starts with an operation of its own to show that assignment replaces the list:
    // one operation remains, named C, not two.
    InputMsg assigned("other");
    assigned.addOperation(new CONSTANTOperation("old"));
    assigned = source;
    ASSERT_EQ(assigned.getOperationCount(), 1u);
    EXPECT_EQ(assigned.getOperations()[0]->getName(), "C");
    EXPECT_EQ(assigned.getName(), "M");
}

TEST(InputMsgTest, TheMetadataDescribesIdsNameAndOperations) {
    InputMsg message("LIMITS", 4, 5, 6);
    message.addOperation(new CONSTANTOperation("PL1"));
    message.addOperation(new CONSTANTOperation("PL2"));
    message.addReadTrigger("BEGIN");
    std::unique_ptr<pwr::MsgMetadata> metadata(message.getMetadata());
    EXPECT_EQ(metadata->getPluginID(), 4);
    EXPECT_EQ(metadata->getMetricID(), 5);
    EXPECT_EQ(metadata->getMsgID(), 6);
    EXPECT_EQ(metadata->getMsgName(), "LIMITS");
    ASSERT_EQ(metadata->getMetaValues().size(), 2u);
    EXPECT_EQ(metadata->getMetaValues()[1]->getName(), "PL2");
    EXPECT_TRUE(metadata->getTriggers().empty());  // left for the caller
}

// Immediate execution against a parsed configuration in which the test collector
// provides "CONSTANT".
class ExecuteTest : public ::testing::Test {
  protected:
    // A static function has no fixture object to refer to, so it reaches the collector through a
    // static member. Any keyword but CONSTANT finds nothing.
    static CollectorPlugin* lookup(const std::string& keyword) {
        return keyword == "CONSTANT" ? s_collector : nullptr;
    }
    void SetUp() override {
        s_collector = &collector;
        pwr::setCollectorLookup(&lookup);
    }
    // The collector dies with the fixture, so the lookup must be withdrawn first or later tests
    // could reach a destroyed object.
    void TearDown() override {
        pwr::setCollectorLookup(nullptr);
        s_collector = nullptr;
    }

    static inline pwr::test::TestCollectorPlugin* s_collector = nullptr;
    pwr::test::TestCollectorPlugin collector;
};

TEST_F(ExecuteTest, AMessageOfConstantsRunsAtOnceAndYieldsTheirValues) {
    ScopedEnvironment scope(PW_LOG_LEVEL_INFO);
    InputMsg message("RULES");
    auto* first = new CONSTANTOperation("ELEMENTS");
    first->set("E1", "CPU0");
    first->set("E2", "CPU1");
    auto* second = new CONSTANTOperation("GROUPS");
    second->set("G1", "E1+E2");
    message.addOperation(first);
    message.addOperation(second);

    InputMsg::Results results;
    EXPECT_EQ(message.execute(results), 0);  // the command is still none: a read
    // The pairs of both operations come back as one flat list in operation order, although the
    // collector is called once for the whole message.
    EXPECT_EQ(results, (InputMsg::Results{{"E1", "CPU0"}, {"E2", "CPU1"}, {"G1", "E1+E2"}}));
    EXPECT_EQ(collector.calls, std::vector<std::string>{"read message RULES"});
    EXPECT_NE(scope.debug().text().find("INFO: OK, found collector for operation ELEMENTS; now dispatching!\n"
                                        "INFO: doing a READ (cmd = 2)\n"),
              std::string::npos);
}

TEST_F(ExecuteTest, AWriteMessageIsWritten) {
    InputMsg message("SET");
    message.addOperation(new CONSTANTOperation("C"));
    message.setCommand(pwr::PV_OP_WRITE);
    InputMsg::Results results;
    EXPECT_EQ(message.execute(results), 0);
    EXPECT_EQ(collector.calls, std::vector<std::string>{"write message SET"});
    EXPECT_TRUE(results.empty());
}

TEST_F(ExecuteTest, AMessageThatCannotBeDispatchedFails) {
    ScopedEnvironment scope(PW_LOG_LEVEL_WARNING);
    InputMsg empty("EMPTY");
    InputMsg::Results results;
    EXPECT_EQ(empty.execute(results), -1);
    EXPECT_EQ(scope.debug().text(), "WARNING: Message EMPTY has no operations defined!\n");

    pwr::setCollectorLookup(nullptr);
    InputMsg message("M");
    message.addOperation(new CONSTANTOperation("C"));
    EXPECT_EQ(message.execute(results), -1);
    EXPECT_EQ(scope.errors().text(),
              "1ERROR: Trying to do immediate read/write of operation C without a valid parser?!\n");
    EXPECT_TRUE(collector.calls.empty());
}

}  // namespace
