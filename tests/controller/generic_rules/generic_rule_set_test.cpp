// The rule set at post-processing: learning the messages' operations, building the
// elements and groups, and taking messages apart into the values the rules read.
#include "controller/generic_rules/generic_rule_set.h"

#include <gtest/gtest.h>

#include "controller/generic_rules/rule_set_test_support.h"

namespace pwr::test {
namespace {

using RuleSetPostProcessingTest = RuleSetTest;

// The name is split at its underscores, so P_ok_MSR gives the value ok, while cpu_temp has two
// parts and no place for an operation. The message is then reported as failed with 1.
TEST_F(RuleSetPostProcessingTest, OperationNamesMustHaveThreeParts) {
    // The good operation stands first on purpose: the bad one after it must not undo what has been
    // learned.
    EXPECT_EQ(addMessage(0, 0, {{"P_ok_MSR", "MSR", 8}, {"cpu_temp", "MSR", 8}}), 1);
    EXPECT_EQ(warnings(),
              "WARNING: invalid operation name cpu_temp: MUST be of form: "
              "<PREFIX>UNDERSCORE<NAME>UNDERSCORE<OPERATION>!\n");
    // The operation before it keeps its effect.
    EXPECT_TRUE(rules->getTables().isKey("ok"));
    // A message without operations could never give a value, so it fails as well.
    EXPECT_EQ(addMessage(0, 1, {}), 1);
    EXPECT_NE(errors().find("message MSG0_1 has no operations?!"), std::string::npos);
    // Null metadata gives -1, apart from the 1 for metadata that was read and refused.
    EXPECT_EQ(rules->processMetadata(nullptr), -1);
}

TEST_F(RuleSetPostProcessingTest, MetricMetadataIsBufferedByItsKind) {
    // Raised before the record is processed, since the line announcing each buffered pair is
    // expected in the log below.
    environment->env().setVerbosity(PW_LOG_LEVEL_DEBUG);
    // The second argument is the metric id, which tells the rule set what kind of record this is:
    // elements, groups or constants.
    pwr::MetricMetadata init(1, GenericRuleSet::INIT_RECORD);
    init.addValue("tscfreq,CONST", "24");
    ASSERT_EQ(rules->processMetadata(&init), 0);
    // The pair is kept as it came, with name and token still joined by the comma. Keys are taken
    // apart only when the reports are initialized, so a malformed one passes this stage.
    EXPECT_EQ(rules->getBufferedInitValues(), (Pairs{{"tscfreq,CONST", "24"}}));
    EXPECT_NE(warnings().find("METRIC-META: REPORT- [tscfreq,CONST] ==> 24"), std::string::npos);
    // An id that is none of the three record kinds is refused with 1 and an error, not silently
    // dropped.
    pwr::MetricMetadata other(1, 3);
    other.addValue("a,b", "c");
    EXPECT_EQ(rules->processMetadata(&other), 1);
    EXPECT_NE(errors().find("unsupported metric metadata type 3"), std::string::npos);
}

// The operations cut the payload in the order in which they were announced, each taking its own
// size. Here x takes the first 4 bytes and gets 1, and y takes the next 8 and gets 2.
TEST_F(RuleSetPostProcessingTest, EachOperationValueIsBoundUnderItsName) {
    ASSERT_EQ(addMessage(2, 3, {{"P_x_MMIO", "MMIO", 4}, {"P_y_MMIO", "MMIO", 8}}), 0);
    ASSERT_EQ(collect({}), 0);
    // This comes after the messages and rules are known and before the first send; the other tests
    // that send messages keep the same order.
    ASSERT_EQ(initReports(), 0);
    EXPECT_EQ(send(2, 3, 100, {1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}), 0);
    EXPECT_EQ(boundValue("x"), 1);
    EXPECT_EQ(boundValue("y"), 2);
    // A message that no metadata announced changes nothing.
    EXPECT_EQ(send(2, 4, 200, {9, 9, 9, 9}), 0);
    // Still 1 and not made of the 9s: the unannounced message was accepted with 0, but none of its
    // bytes were bound.
    EXPECT_EQ(boundValue("x"), 1);
}

// The payload has 6 bytes. x takes 4 of them, which leaves 2 where y needs 8, so the send fails
// and names y.
TEST_F(RuleSetPostProcessingTest, APayloadShorterThanItsOperationsIsRefused) {
    ASSERT_EQ(addMessage(0, 0, {{"P_x_MMIO", "MMIO", 4}, {"P_y_MMIO", "MMIO", 8}}), 0);
    ASSERT_EQ(collect({}), 0);
    ASSERT_EQ(initReports(), 0);
    EXPECT_EQ(send(0, 0, 100, {1, 0, 0, 0, 2, 0}), 1);
    EXPECT_NE(warnings().find("WARNING: couldn't extract payload for generic plugin operation y\n"),
              std::string::npos);
    // Values are bound one by one, and a later failure does not take back the earlier ones: x
    // holds its new value although the message was refused.
    EXPECT_EQ(boundValue("x"), 1);
}

// A telemetry value of all ones marks a missing reading. The message is ignored with a warning,
// but the send still returns 0, because this is no error of the format.
TEST_F(RuleSetPostProcessingTest, AnInvalidTelemetryValueDropsTheMessage) {
    ASSERT_EQ(addMessage(0, 0, {{"A_temp_T", "TELEM", 8}}), 0);
    ASSERT_EQ(collect({{"C_t_CALC-SCALE", "@temp / 1000"},
                       {"G_g_REPORT-GROUP", "t"},
                       {"G_g_REPORT-SEMANTIC", "VALUE"},
                       {"G_g_REPORT-TABLE-NAME", "Temperature"}}),
              0);
    ASSERT_EQ(initReports(), 0);
    // The sources of an element are the message values its rule reads; the divisor 1000 adds
    // nothing to them.
    EXPECT_EQ(rules->findElement("t")->getSources(), (std::set<std::string>{"temp"}));
    // Telemetry counters are rolling counters that start again at the collection's start.
    EXPECT_EQ(rules->findElement("t")->getTokens().at("COUNTER-START"), "RESET-AT-START");
    EXPECT_EQ(rules->findElement("t")->getTokens().at("COUNTER-READ"), "ROLLING");
    EXPECT_EQ(send(0, 0, 100, u64({~uint64_t{0}})), 0);
    EXPECT_NE(warnings().find("WARNING: invalid TELEM value received at TSC 100, ignoring message!\n"),
              std::string::npos);
    // An empty text means that the group has no value at all, which differs from a reported zero.
    EXPECT_EQ(valueOf("g", "t"), "");
    EXPECT_EQ(send(0, 0, 200, u64({41500})), 0);
    // 41500 / 1000 is 41.5. The reading after the ignored one is processed as usual.
    EXPECT_EQ(valueOf("g", "t"), "41.5");
}

// A whole 64-bit register reading all ones was not read: the message gives the groups
// nothing, said once per register naming the feature; the next message read counts.
TEST_F(RuleSetPostProcessingTest, ARegisterReadingAllOnesDropsTheMessage) {
    // Both registers travel in one message, so that a good c1 arrives together with a bad c6.
    ASSERT_EQ(addMessage(0, 0, {{"A_c1_MSR", "MSR", 8}, {"A_c6_MSR", "MSR", 8}}), 0);
    ASSERT_EQ(collect({{"C_t_CALC-SCALE", "@c1 + @c6"},
                       {"G_g_REPORT-GROUP", "t"},
                       {"G_g_REPORT-SEMANTIC", "VALUE"},
                       {"G_g_REPORT-TABLE-NAME", "Counters"}}),
              0);
    ASSERT_EQ(initReports(), 0);
    // c1 reads a valid 5 here, but one register of all ones is enough to keep the whole message
    // from the groups. The send itself succeeds.
    EXPECT_EQ(send(0, 0, 100, u64({5, ~uint64_t{0}})), 0);
    // A second bad sample of the same register, needed to show below that the error is not
    // repeated.
    EXPECT_EQ(send(0, 0, 200, u64({6, ~uint64_t{0}})), 0);
    EXPECT_EQ(valueOf("g", "t"), "");
    EXPECT_EQ(send(0, 0, 300, u64({7, 9})), 0);
    // 7 + 9, from the third message alone; the 5 and 6 of the dropped messages leave no trace in
    // the sum.
    EXPECT_EQ(valueOf("g", "t"), "16.0");
    const std::string line =
        "ERROR: feat: The register c6 reads all ones (no reading); its samples that read so are left out\n";
    // An assertion, because the next check needs a hit: without one, npos + 1 wraps to 0, and the
    // second search would pass while proving nothing.
    ASSERT_NE(errors().find(line), std::string::npos) << errors();
    // The search starts one character after the first hit, so finding nothing means that the line
    // was written exactly once.
    EXPECT_EQ(errors().find(line, errors().find(line) + 1), std::string::npos) << errors();
}

// The combination is accepted while the metadata is learned and refused only when such a message
// arrives, so the failure shows at the send and not at addMessage.
TEST_F(RuleSetPostProcessingTest, AFileOperationMustBeAloneInItsMessage) {
    // A file operation has size 0 here; the length of its text is known only from the message
    // itself.
    ASSERT_EQ(addMessage(0, 0, {{"P_f_FILE", "FILE", 0}, {"P_x_MSR", "MSR", 8}}), 0);
    ASSERT_EQ(collect({}), 0);
    ASSERT_EQ(initReports(), 0);
    EXPECT_EQ(send(0, 0, 100, u64({1})), 1);
    EXPECT_EQ(warnings(), "WARNING: too many file operations -- only one allowed in each message!\n");
}

TEST_F(RuleSetPostProcessingTest, AFileValueIsReadFromItsPathValuePair) {
    ASSERT_EQ(addMessage(0, 0, {{"P_temp_FILE", "FILE", 0}}), 0);
    ASSERT_EQ(collect({}), 0);
    ASSERT_EQ(initReports(), 0);
    // The value travels as text after its name, and the text 41500 is bound as the number 41500.
    EXPECT_EQ(send(0, 0, 100, {1, 0, 5, 0, 't', 'e', 'm', 'p', 0, 6, 0, '4', '1', '5', '0', '0', 0}), 0);
    EXPECT_EQ(boundValue("temp"), 41500);
    // No pair: no value.
    EXPECT_EQ(send(0, 0, 200, {0, 0}), 1);
    // The failed message leaves the earlier value in place; it is neither cleared nor set to zero.
    EXPECT_EQ(boundValue("temp"), 41500);
}

// A message of configured constants (a clock recorded when the collection begins) carries
// no reading: it is taken as it is, and the values read from the hardware stay as they were.
TEST_F(RuleSetPostProcessingTest, AMessageOfConstantsIsTakenWithoutAReading) {
    ASSERT_EQ(addMessage(0, 0, {{"P_x_MMIO", "MMIO", 4}}), 0);
    // The constant is alone in a message of its own, apart from the one that carries x. Its name
    // holds a dash and no second underscore inside, so the operation name still splits into three
    // parts.
    ASSERT_EQ(addMessage(0, 9, {{"P_CLOCK-MHZ_CONSTANT", "CONSTANT", 0}}), 0);
    ASSERT_EQ(collect({}), 0);
    ASSERT_EQ(initReports(), 0);
    EXPECT_EQ(send(0, 0, 100, {7, 0, 0, 0}), 0);
    const std::vector<uint8_t> pairs = {1, 0, 10, 0, 'C', 'L', 'O', 'C', 'K', '-', 'M', 'H', 'Z', 0, 4, 0, '1', '0',
                                        '0', 0};
    // The send must return 0, and the empty warnings below show that the message was not mistaken
    // for an unreadable one.
    EXPECT_EQ(send(0, 9, 200, pairs), 0);
    EXPECT_EQ(warnings(), "");
    EXPECT_EQ(boundValue("x"), 7);
}

// A computed value looks up its mapping by its text, not by comparing floating-point numbers. The
// result for x = 1 is 1.0000001, which still has to find MAP-1 and become 100.
TEST_F(RuleSetPostProcessingTest, MappingsReplaceComputedValuesWrittenAsShortestText) {
    ASSERT_EQ(addMessage(0, 0, {{"P_x_MSR", "MSR", 8}}), 0);
    // The tiny addend keeps the results from being whole numbers. It vanishes at six decimals, the
    // form in which the warning further down prints its key.
    ASSERT_EQ(collect({{"C_m_CALC-SCALE", "@x + 0.0000001"},
                       {"C_m_CALC-MAP-1", "100"},
                       {"C_m_CALC-MAP-2", "200"},
                       {"G_g_REPORT-GROUP", "m"},
                       {"G_g_REPORT-SEMANTIC", "VALUE"},
                       {"G_g_REPORT-TABLE-NAME", "Mapped"}}),
              0);
    ASSERT_EQ(initReports(), 0);
    ASSERT_EQ(send(0, 0, 100, u64({1})), 0);
    EXPECT_EQ(valueOf("g", "m"), "100.0");
    ASSERT_EQ(send(0, 0, 200, u64({2})), 0);
    EXPECT_EQ(valueOf("g", "m"), "200.0");
    // Cleared so that the exact comparison of the warnings sees only what the unmapped value
    // causes.
    environment->debug().clear();
    ASSERT_EQ(send(0, 0, 300, u64({3})), 0);
    // Without a mapping the computed value itself is reported; the sample is not lost, only warned
    // about.
    EXPECT_EQ(valueOf("g", "m"), "3.0");
    EXPECT_EQ(warnings(), "WARNING: generic metric plugin has no mapping for key: 3.000000\n");
}

// Rules collected in two calls end up in the same rule set. Groups are found by name, so the
// second g adds its element y to the first instead of making a new group.
TEST_F(RuleSetPostProcessingTest, TheRulesOfTwoFeaturesMeetInOneRuleSetWhereANameIsOneGroup) {
    ASSERT_EQ(collect({{"C_x_CALC-SCALE", "@a"},
                       {"G_g_REPORT-GROUP", "x"},
                       {"G_g_REPORT-SEMANTIC", "COUNTER"},
                       {"G_g_REPORT-TABLE-NAME", "Shared"}}),
              0);
    // The different semantic does not fail this call. The clash shows only when the tokens of both
    // features are applied to the one group.
    ASSERT_EQ(
        collect({{"C_y_CALC-SCALE", "@a * 2"},
                 {"G_g_REPORT-GROUP", "y"},
                 {"G_g_REPORT-SEMANTIC", "VALUE"},
                 {"G_g_REPORT-TABLE-NAME", "Shared"}}),
        0);
    ASSERT_EQ(addMessage(0, 0, {{"P_a_MSR", "MSR", 8}}), 0);
    ASSERT_EQ(initReports(), 0);
    EXPECT_EQ(rules->getGroups().size(), 1u);
    EXPECT_EQ(group("g").getElementNames(), (std::set<std::string>{"x", "y"}));
    // The first value given stays, and the second is reported and skipped. Swapping the two
    // collect calls would therefore change the group's semantic.
    EXPECT_EQ(group("g").getTokenValue("SEMANTIC"), "COUNTER");
    EXPECT_NE(
        errors().find("cannot set SEMANTIC value twice: previous value = COUNTER, requested value = VALUE"),
        std::string::npos);
}

// Collecting accepts a group whose element has no rules, because another feature may still bring
// them. Whether the element exists is settled when the reports are made, and then only this group
// is dropped.
TEST_F(RuleSetPostProcessingTest, AGroupNamingAnElementWithoutRulesLosesItsReportOnly) {
    ASSERT_EQ(collect({{"G_g_REPORT-GROUP", "ghost"},
                       {"G_g_REPORT-SEMANTIC", "COUNTER"},
                       {"G_g_REPORT-TABLE-NAME", "Ghost"}}),
              0);
    // A report that is left out is no failure of the whole: the return value stays 0 and the error
    // log tells what is missing.
    EXPECT_EQ(initReports(), 0);
    EXPECT_TRUE(rules->getGroups().empty());
    EXPECT_EQ(errors(),
              "FATAL: Element name ghost doesn't have a corresponding element?!\n"
              "ERROR: the report of the group g could not be made -- its report is left out!\n");
}

TEST_F(RuleSetPostProcessingTest, AnElementNamedLikeAValueIsRefused) {
    // One name of each sort that a rule can already read: a message value, the clock and a
    // constant.
    for (const char* name : {"x", "TSC", "xtal"}) {
        // A new rule set for each name, since the message and the rules of the round before would
        // otherwise still be in it.
        rules = std::make_unique<GenericRuleSet>();
        ASSERT_EQ(addMessage(0, 0, {{"P_x_MSR", "MSR", 8}}), 0);
        environment->debug().clear();
        environment->errors().clear();
        // The element has only a description and no expression, so the refusal can come from
        // nothing but its name.
        ASSERT_EQ(
            collect({{"T_xtal_MHZ", "100"}, {std::string("C_") + name + "_CALC-DESCRIPTION", "a value"}}), 0);
        EXPECT_EQ(initReports(), 0) << name;
        EXPECT_NE(
            warnings().find(std::string("WARNING: element ") + name +
                            " has the name of a message value, a constant or \"TSC\" -- rule refused!\n"),
            std::string::npos)
            << name << ": " << warnings();
        EXPECT_NE(errors().find(std::string("ERROR: the element ") + name +
                                " of the feature (unnamed) could not be built -- its reports are left out!\n"),
                  std::string::npos)
            << name << ": " << errors();
    }
}

// The records go straight into the rule set, past the checks of collect, which would refuse them.
// a reads b and b reads a, so neither can be built first, and the group that lists a goes with
// them.
TEST_F(RuleSetPostProcessingTest, ARuleThatReachesItselfLosesTheReportsOfItsFeature) {
    ASSERT_EQ(addMessage(0, 0, {{"P_x_MSR", "MSR", 8}}), 0);
    // Such rules are refused at collection start; a stored result may still carry them.
    pwr::MetricMetadata calc(0, GenericRuleSet::CALC_RECORD);
    // The mapping comes before the SCALE rule of the same element, so a is already known by name
    // when b refers to it.
    calc.addValue("a,MAP-1", "1");
    calc.addValue("b,SCALE", "@a + @x");
    calc.addValue("a,SCALE", "@b * 2");
    pwr::MetricMetadata groups(0, GenericRuleSet::GROUP_RECORD);
    groups.addValue("g,GROUP", "a");
    groups.addValue("g,SEMANTIC", "COUNTER");
    groups.addValue("g,TABLE-NAME", "Loop");
    ASSERT_EQ(rules->processMetadata(&calc), 0);
    ASSERT_EQ(rules->processMetadata(&groups), 0);
    EXPECT_EQ(initReports(), 0);
    EXPECT_TRUE(rules->getGroups().empty());
    EXPECT_NE(errors().find("could not be built -- its reports are left out!"), std::string::npos) << errors();
}

// The records of each feature as a result file holds them: its element, group and constant
// records, then its messages.
class RuleFeatureRecordsTest : public RuleSetTest {
  protected:
    // Feeds one feature into the rule set in the order of a stored result. The message comes last
    // and carries the feature's name, by which the errors later name the feature. A failing
    // assertion in here leaves only this helper; the calling test goes on.
    void addFeature(const std::string& feature, int metric, const Pairs& calc, const Pairs& groups,
                    const Pairs& constants = {}) {
        auto* elements = new pwr::MetricMetadata(0, GenericRuleSet::CALC_RECORD);
        auto* reports = new pwr::MetricMetadata(0, GenericRuleSet::GROUP_RECORD);
        for (const auto& [key, value] : calc) {
            elements->addValue(key, value);
        }
        for (const auto& [key, value] : groups) {
            reports->addValue(key, value);
        }
        // Handed to records before the first assertion, which might leave the function while the
        // pointers are held nowhere else.
        records.push_back(elements);
        records.push_back(reports);
        ASSERT_EQ(rules->processMetadata(elements), 0);
        ASSERT_EQ(rules->processMetadata(reports), 0);
        // The constants record is made only when there are constants, as collect does too.
        if (!constants.empty()) {
            auto* init = new pwr::MetricMetadata(0, GenericRuleSet::INIT_RECORD);
            for (const auto& [key, value] : constants) {
                init->addValue(key, value);
            }
            records.push_back(init);
            ASSERT_EQ(rules->processMetadata(init), 0);
        }
        auto* message = new pwr::MsgMetadata(1, metric, 0);
        message->setCapName(feature);
        message->setMsgName(feature + "_M");
        // The metric number is part of the value's name: feature fa with metric 1 gives fa_X1_MSR
        // and so the value X1. Features with different numbers share no value, and a feature name
        // must hold no underscore, or the name would have more than three parts.
        message->addMetaValue(new pwr::OperationMetadata(feature + "_X" + std::to_string(metric) + "_MSR", "MSR", 8));
        records.push_back(message);
        ASSERT_EQ(rules->processMetadata(message), 0);
    }
    // These keys already have the form of a record, "ga,GROUP", without the leading letter and the
    // REPORT- that the pairs given to collect carry.
    static Pairs groupOf(const std::string& group, const std::string& elements, const std::string& table) {
        return {{group + ",GROUP", elements}, {group + ",SEMANTIC", "VALUE"}, {group + ",TABLE-NAME", table}};
    }
};

// An element may be read by a rule before the line that defines it: the rules are built in the
// order of what they read. The records here are those a result stored before held.
TEST_F(RuleFeatureRecordsTest, ElementsResolveInTheOrderOfWhatTheyRead) {
    // aa reads bb and bb reads cc, each defined only later. With X1 = 5, cc is 5, bb is 5 + 1 = 6
    // and aa is 6 * 2 = 12.
    addFeature("fa", 1, {{"aa,SCALE", "@bb * 2"}, {"aa,DESCRIPTION", "twice bb"}, {"bb,SCALE", "@cc + 1"},
                         {"cc,SCALE", "@X1"}},
               groupOf("ga", "aa,bb", "Forward"));
    addFeature("fb", 2, {{"dd,SCALE", "@ee - 1"}, {"ee,SCALE", "@X2"}}, groupOf("gb", "dd", "Other"));
    ASSERT_EQ(initReports(), 0);
    EXPECT_EQ(errors(), "");
    ASSERT_EQ(send(1, 0, 100, u64({5})), 0) << errors();
    ASSERT_EQ(send(2, 0, 100, u64({20})), 0);
    EXPECT_EQ(valueOf("ga", "aa"), "12.0");
    EXPECT_EQ(valueOf("ga", "bb"), "6.0");
    EXPECT_EQ(valueOf("gb", "dd"), "19.0");
    // The description stands between the rules in the record and must stay with aa although the
    // elements are built in another order.
    EXPECT_EQ(rules->findElement("aa")->getDescription(), "twice bb");
}

// A feature whose rules cannot be built (a result stored by a version that did not refuse
// them) loses its own reports, never another feature's.
TEST_F(RuleFeatureRecordsTest, AFeatureWhoseRulesCannotBeBuiltLeavesTheOthersTheirReports) {
    // Each row breaks fb in another way: in an expression, through a cycle, or by a key without
    // its comma. In the two rows with a bad constant or group key, the SCALE rule itself is sound,
    // yet one malformed key costs the feature its reports.
    struct Row {
        const char* what;
        Pairs calc;
        Pairs groups;
        Pairs constants;
        const char* error;
    };
    const Row rows[] = {
        {"syntax", {{"bad,SCALE", "@X2 * * 2"}}, groupOf("gb", "bad", "Bad"), {}, "the element bad of the feature fb"},
        {"cycle", {{"p,SCALE", "@q"}, {"q,SCALE", "@p + @X2"}}, groupOf("gb", "p", "Bad"), {},
         "of the feature fb could not be built"},
        {"record key", {{"nocomma", "1"}}, groupOf("gb", "good", "Bad"), {}, "the rule nocomma of the feature fb"},
        {"constant key", {{"b2,SCALE", "@X2"}}, groupOf("gb", "b2", "Bad"), {{"k", "1"}},
         "the constant k of the feature fb"},
        {"group key", {{"b2,SCALE", "@X2"}}, {{"g", "b2"}}, {}, "the group rule g of the feature fb"},
        // An element that reads the broken one cannot report either.
        {"reader", {{"bad,SCALE", "@X2 +"}, {"reader,SCALE", "@bad"}}, groupOf("gb", "reader", "Bad"), {},
         "the element bad of the feature fb"},
    };
    // The broken fb is placed between fa and fc, so the rows cover a feature read before it and
    // one read after it.
    for (const Row& row : rows) {
        rules = std::make_unique<GenericRuleSet>();
        environment->errors().clear();
        addFeature("fa", 1, {{"good,SCALE", "@X1 * 3"}}, groupOf("ga", "good", "Good"));
        addFeature("fb", 2, row.calc, row.groups, row.constants);
        addFeature("fc", 3, {{"other,SCALE", "@X3"}}, groupOf("gc", "other", "Other"));
        ASSERT_EQ(initReports(), 0) << row.what;
        // In the row "group key" no group gb is ever given, so there the error text below is what
        // proves the refusal.
        EXPECT_EQ(rules->getGroups().count("gb"), 0u) << row.what;
        EXPECT_NE(errors().find(row.error), std::string::npos) << row.what << ": " << errors();
        // Assertions, since the values of both groups are read further down.
        ASSERT_EQ(rules->getGroups().count("ga"), 1u) << row.what;
        ASSERT_EQ(rules->getGroups().count("gc"), 1u) << row.what;
        ASSERT_EQ(send(1, 0, 100, u64({2})), 0);
        ASSERT_EQ(send(3, 0, 100, u64({7})), 0);
        // 2 * 3 from fa and the plain 7 from fc: both features do not just keep their groups, they
        // still compute.
        EXPECT_EQ(valueOf("ga", "good"), "6.0") << row.what;
        EXPECT_EQ(valueOf("gc", "other"), "7.0") << row.what;
    }
}

// A group of another feature that lists an element reading the broken one is left out too,
// naming both; the features that read nothing of it keep their reports.
TEST_F(RuleFeatureRecordsTest, AGroupReadingABrokenElementOfAnotherFeatureIsLeftOut) {
    addFeature("fa", 1, {{"good,SCALE", "@X1 * 3"}}, groupOf("ga", "good", "Good"));
    addFeature("fb", 2, {{"bad,SCALE", "@X2 +"}}, groupOf("gb", "bad", "Bad"));
    // The fault travels along a chain: gc lists reader, reader reads relay, and relay reads bad of
    // feature fb. The rules of fc are well formed, but reader cannot be computed.
    addFeature("fc", 3, {{"reader,SCALE", "@X3 + @relay"}, {"relay,SCALE", "@bad * 2"}},
               groupOf("gc", "reader", "Reader"));
    ASSERT_EQ(initReports(), 0);
    EXPECT_EQ(rules->getGroups().count("gb"), 0u);
    EXPECT_EQ(rules->getGroups().count("gc"), 0u);
    EXPECT_NE(errors().find("ERROR: the group gc lists the element reader, whose rules could not be built -- its "
                            "report is left out!\n"),
              std::string::npos)
        << errors();
    ASSERT_EQ(send(1, 0, 100, u64({2})), 0);
    // fa reads nothing of the chain, so its group reports 2 * 3 as usual.
    EXPECT_EQ(valueOf("ga", "good"), "6.0");
}

}  // namespace
}  // namespace pwr::test
