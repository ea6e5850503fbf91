// Groups handling messages: what each semantic stores and pushes, and the cycles of
// residency groups with an inferred element.
#include <gtest/gtest.h>

#include "controller/generic_rules/rule_set_test_support.h"

namespace pwr::test {
namespace {

class GroupMessageTest : public RuleSetTest {
  protected:
    // The rules, and message (0, 0) with a and b and message (0, 1) with c, all 8-byte MSR
    // values.
    void prepare(const Pairs& pairs) {
        ASSERT_EQ(collect(pairs), 0);
        ASSERT_EQ(addMessage(0, 0, {{"P_a_MSR", "MSR", 8}, {"P_b_MSR", "MSR", 8}}), 0);
        ASSERT_EQ(addMessage(0, 1, {{"P_c_MSR", "MSR", 8}}), 0);
    }
    void build(const Pairs& pairs) {
        prepare(pairs);
        ASSERT_EQ(initReports(), 0) << errors() << warnings();
        environment->debug().clear();
    }
    // A rule set of its own for the next case of a table.
    void renew() {
        rules = std::make_unique<GenericRuleSet>();
        checker = std::make_unique<GenericRuleSet>();
        stream.clear();
    }
    int sendAB(uint64_t tsc, uint64_t a, uint64_t b = 0) { return send(0, 0, tsc, u64({a, b})); }
    int sendC(uint64_t tsc, uint64_t c) { return send(0, 1, tsc, u64({c})); }
    // The data points delivered so far, each "timestamp: element element ...".
    std::vector<std::string> points() const {
        std::vector<std::string> lines;
        for (const RecordedPoint& point : stream.points) {
            std::string line = std::to_string(point.timestamp) + ":";
            for (const std::string& element : point.elements) {
                line += " " + element;
            }
            lines.push_back(line);
        }
        return lines;
    }
};

TEST_F(GroupMessageTest, ACounterGroupPushesTheDifferencesOfItsElementsInOrder) {
    build({{"C_x_CALC-SCALE", "@a"},
           {"C_y_CALC-SCALE", "@b * 2"},
           {"G_g_REPORT-GROUP", "y,x"},
           {"G_g_REPORT-SEMANTIC", "COUNTER"},
           {"G_g_REPORT-TABLE-NAME", "Counts"}});
    ASSERT_EQ(sendAB(100, 10, 1), 0);
    ASSERT_EQ(sendAB(200, 15, 4), 0);
    ASSERT_EQ(sendAB(300, 15, 5), 0);
    ASSERT_TRUE(group("g").finalize());
    // The first message only sets the baseline: the first difference covers the time since
    // it, not since the collection's start.
    EXPECT_EQ(points(),
              (std::vector<std::string>{"200: x/g=5.0@100 y/g=6.0@100", "300: x/g=0.0@100 y/g=2.0@100"}));
}

TEST_F(GroupMessageTest, TheFirstDifferenceCoversTheTimeSinceTheBaselineReading) {
    build({{"C_x_CALC-SCALE", "@a"},
           {"G_g_REPORT-GROUP", "x"},
           {"G_g_REPORT-SEMANTIC", "COUNTER"},
           {"G_g_REPORT-TABLE-NAME", "Counts"}});
    // The first reading comes long after the start; a counter that only reads 0 still
    // reports its differences.
    ASSERT_EQ(sendAB(5000, 7), 0);
    ASSERT_EQ(sendAB(5400, 7), 0);
    ASSERT_EQ(sendAB(5500, 9), 0);
    ASSERT_TRUE(group("g").finalize());
    EXPECT_EQ(points(), (std::vector<std::string>{"5400: x/g=0.0@400", "5500: x/g=2.0@100"}));
}

TEST_F(GroupMessageTest, AValueGroupStoresTheFiniteSetDescriptorAndAddsAnUnknownValueOnce) {
    build({{"C_x_CALC-SCALE", "@a"},
           {"G_g_REPORT-GROUP", "x"},
           {"G_g_REPORT-SEMANTIC", "VALUE"},
           {"G_g_REPORT-TABLE-NAME", "Power state"},
           {"G_g_REPORT-FINITE-SET-VALUE-MAPPING", "0:OFF,1:ON"}});
    ASSERT_EQ(sendAB(100, 1), 0);
    EXPECT_EQ(valueOf("g", "x"), "ON");
    EXPECT_EQ(warnings(), "");
    ASSERT_EQ(sendAB(200, 2), 0);
    EXPECT_EQ(valueOf("g", "x"), "2");
    EXPECT_EQ(warnings(), "WARNING: result value not present in the finite set\n");
    ASSERT_EQ(sendAB(300, 2), 0);
    EXPECT_EQ(warnings(), "WARNING: result value not present in the finite set\n");
    EXPECT_EQ(group("g").getFiniteSet().size(), 3u);
}

TEST_F(GroupMessageTest, AnUnsignedValueIsTruncatedAndANegativeOneBecomesZeroWithAWarning) {
    build({{"C_x_CALC-SCALE", "@a / 10 - 1"},
           {"G_g_REPORT-GROUP", "x"},
           {"G_g_REPORT-SEMANTIC", "UVALUE"},
           {"G_g_REPORT-TABLE-NAME", "Level"}});
    ASSERT_EQ(sendAB(100, 47), 0);
    EXPECT_EQ(valueOf("g", "x"), "3");
    ASSERT_EQ(sendAB(200, 0), 0);
    EXPECT_EQ(valueOf("g", "x"), "0");
    EXPECT_EQ(warnings(),
              "WARNING: element x of group g has the value -1.000000, which is not a count; 0 is stored\n");
}

TEST_F(GroupMessageTest, AnElementWithoutAValueIsSkippedAndTheOthersAreHandled) {
    build({{"C_x_CALC-SCALE", "if @a > 5 then @a"},
           {"C_y_CALC-SCALE", "@b"},
           {"G_g_REPORT-GROUP", "x,y"},
           {"G_g_REPORT-SEMANTIC", "VALUE"},
           {"G_g_REPORT-TABLE-NAME", "Values"}});
    ASSERT_EQ(sendAB(100, 7, 1), 0);
    ASSERT_EQ(sendAB(200, 3, 2), 0);
    EXPECT_EQ(valueOf("g", "x"), "7.0");
    EXPECT_EQ(valueOf("g", "y"), "2.0");
}

TEST_F(GroupMessageTest, AnElementThatFailsStopsTheMessageForTheGroup) {
    build({{"C_x_CALC-SCALE", "nop + @a"},
           {"G_g_REPORT-GROUP", "x"},
           {"G_g_REPORT-SEMANTIC", "VALUE"},
           {"G_g_REPORT-TABLE-NAME", "Values"}});
    EXPECT_EQ(sendAB(100, 7), 1);
    EXPECT_NE(
        errors().find("1ERROR: element x couldn't handle message successfully\n"
                      "1ERROR: group g couldn't handle msg with TSC = 100, metric ID = 0, msg ID = 0\n"),
        std::string::npos)
        << errors();
}

TEST_F(GroupMessageTest, EachGroupOfASharedElementHasItsOwnDifference) {
    build({{"C_x_CALC-SCALE", "@a"},
           {"G_g_REPORT-GROUP", "x"},
           {"G_g_REPORT-SEMANTIC", "COUNTER"},
           {"G_g_REPORT-TABLE-NAME", "First"},
           {"G_h_REPORT-GROUP", "x"},
           {"G_h_REPORT-SEMANTIC", "COUNTER"},
           {"G_h_REPORT-TABLE-NAME", "Second"}});
    ASSERT_EQ(sendAB(100, 10), 0);
    ASSERT_EQ(sendAB(200, 15), 0);
    EXPECT_EQ(valueOf("g", "x"), "5.0");
    EXPECT_EQ(valueOf("h", "x"), "5.0");
}

// Residency states a (message 0) and c (message 1), and the inferred state idle.
class ResidencyCycleTest : public GroupMessageTest {
  protected:
    void SetUp() override {
        GroupMessageTest::SetUp();
        build({{"C_A_CALC-SCALE", "@a"},
               {"C_C_CALC-SCALE", "@c"},
               {"C_idle_CALC-DESCRIPTION", "inferred"},
               {"G_g_REPORT-GROUP", "A,C,idle"},
               {"G_g_REPORT-SEMANTIC", "RESIDENCY"},
               {"G_g_REPORT-TABLE-NAME", "States"}});
    }
};

TEST_F(ResidencyCycleTest, ACycleHoldsTheReadingsOfOnePollAndTheInferredStateTakesWhatIsLeft) {
    ASSERT_EQ(group("g").getKeyCount(), 3u);
    // Each poll sends message 0 (a) and then message 1 (c). The first poll only gives the
    // counters' baselines: c's first reading is no residency of 0.
    ASSERT_EQ(sendAB(1000, 500), 0);
    ASSERT_EQ(sendC(1100, 7000), 0);
    ASSERT_EQ(sendAB(2000, 800), 0);   // A 300
    ASSERT_EQ(sendC(2100, 7200), 0);   // C 200: the cycle of the second poll
    ASSERT_EQ(sendAB(3000, 1000), 0);  // A 200
    ASSERT_EQ(sendC(3100, 7300), 0);   // C 100
    ASSERT_TRUE(group("g").finalize());
    EXPECT_EQ(points(), (std::vector<std::string>{"2100: g/A=300@1000 g/C=200@1000 g/idle=500@1000",
                                                  "3100: g/A=200@1000 g/C=100@1000 g/idle=700@1000"}));
    const RecordedTable& table = stream.table("States Summary: Residency (Percentage and Time)");
    EXPECT_EQ(table.cell("A", "g Residency (%)"), "25.00");
    EXPECT_EQ(table.cell("C", "g Residency (%)"), "15.00");
    EXPECT_EQ(table.cell("idle", "g Residency (%)"), "60.00");
    EXPECT_EQ(warnings(), "");
}

TEST_F(ResidencyCycleTest, AKeyReportingTwiceBeforeTheOthersDropsTheCycleAndTakesBaselinesAgain) {
    ASSERT_EQ(sendAB(1000, 0), 0);
    ASSERT_EQ(sendC(1100, 0), 0);
    ASSERT_EQ(sendAB(2000, 100), 0);
    ASSERT_EQ(sendAB(3000, 300), 0);  // the poll's message 1 was lost
    const std::string said =
        "a key of the residency group g was read again before its other keys reported (the messages of its keys "
        "are read at different instants -- their READ-WHEN or READ-WHICH-CPU differ -- or one was lost); the "
        "readings of each cycle broken so are left out of the report\n";
    EXPECT_NE(errors().find(said), std::string::npos) << errors();
    ASSERT_EQ(sendC(3100, 50), 0);
    ASSERT_EQ(sendAB(4000, 400), 0);
    ASSERT_EQ(sendC(4100, 80), 0);
    // Broken again: not said again.
    ASSERT_EQ(sendAB(5000, 500), 0);
    ASSERT_EQ(sendAB(6000, 600), 0);
    ASSERT_EQ(sendC(6100, 90), 0);
    ASSERT_EQ(sendAB(7000, 700), 0);
    ASSERT_EQ(sendC(7100, 95), 0);
    ASSERT_TRUE(group("g").finalize());
    EXPECT_EQ(points(), (std::vector<std::string>{"4100: g/A=100@1000 g/C=30@1000 g/idle=870@1000",
                                                  "7100: g/A=100@1000 g/C=5@1000 g/idle=895@1000"}));
    EXPECT_EQ(errors().find(said), errors().rfind(said)) << errors();
    EXPECT_EQ(warnings(), "");
}

// A poll whose message 0 reads all ones: its cycle is not reported, and neither is the next,
// whose A spans two polls and C one; the time from the last cycle reported to that next one
// is Unknown. It makes no difference whether the message left out comes first in its poll.
TEST_F(ResidencyCycleTest, AMessageLeftOutMakesTheNextCycleOnlyABaselineOfEveryState) {
    const uint64_t unread = ~uint64_t{0};
    for (const bool leftOutFirst : {true, false}) {
        SCOPED_TRACE(leftOutFirst);
        renew();
        build({{"C_A_CALC-SCALE", "@a"},
               {"C_C_CALC-SCALE", "@c"},
               {"C_idle_CALC-DESCRIPTION", "inferred"},
               {"G_g_REPORT-GROUP", "A,C,idle"},
               {"G_g_REPORT-SEMANTIC", "RESIDENCY"},
               {"G_g_REPORT-TABLE-NAME", "States"}});
        ASSERT_EQ(sendAB(1000, 0), 0);
        ASSERT_EQ(sendC(1000, 0), 0);
        ASSERT_EQ(sendAB(2000, 250), 0);
        ASSERT_EQ(sendC(2000, 100), 0);
        if (leftOutFirst) {
            ASSERT_EQ(sendAB(3000, unread), 0);
            ASSERT_EQ(sendC(3000, 200), 0);
        } else {
            ASSERT_EQ(sendC(3000, 200), 0);
            ASSERT_EQ(sendAB(3000, unread), 0);
        }
        for (uint64_t poll = 4; poll <= 5; ++poll) {
            ASSERT_EQ(sendAB(poll * 1000, 250 * (poll - 1)), 0);
            ASSERT_EQ(sendC(poll * 1000, 100 * (poll - 1)), 0);
        }
        ASSERT_TRUE(group("g").finalize());
        EXPECT_EQ(points(), (std::vector<std::string>{"2000: g/A=250@1000 g/C=100@1000 g/idle=650@1000",
                                                      "5000: g/A=250@1000 g/C=100@1000 g/idle=650@1000"}));
        const RecordedTable& table = stream.table("States Summary: Residency (Time)");
        EXPECT_EQ(table.cell("Unknown", "g Residency (msec)"), "0.20") << stream.render();
        EXPECT_EQ(table.cell("A", "g Residency (msec)"), "0.05");
        EXPECT_EQ(warnings().find("GREATER"), std::string::npos) << warnings();
    }
}

TEST_F(ResidencyCycleTest, AResidencyLongerThanTheTimeSinceItsKeysLastMessageIsClamped) {
    ASSERT_EQ(sendAB(1000, 0), 0);
    ASSERT_EQ(sendC(1050, 0), 0);
    ASSERT_EQ(sendAB(1100, 150), 0);
    EXPECT_EQ(warnings(),
              "WARNING: residency from element A was 150.000000 ticks, which is GREATER than duration (100 "
              "ticks)\n");
    ASSERT_EQ(sendC(1150, 0), 0);
    EXPECT_EQ(valueOf("g", "A"), "100");
    EXPECT_EQ(valueOf("g", "idle"), "0");
}

// A counter's message left out: the time up to it is not measured and the next difference,
// which spans it, is only a new baseline. Before any difference was handed over, the next
// reading is the first again.
TEST_F(GroupMessageTest, ACounterMessageLeftOutMakesItsNextReadingOnlyABaseline) {
    const uint64_t unread = ~uint64_t{0};
    struct Case {
        const char* name;
        std::vector<std::pair<uint64_t, uint64_t>> readings;  // (tsc, a)
        std::vector<std::string> points;
    };
    const Case cases[] = {
        {"after a difference", {{100, 10}, {200, 15}, {300, unread}, {400, 40}, {500, 41}},
         {"200: x/g=5.0@100", "500: x/g=1.0@100"}},
        {"right after the first reading", {{100, 10}, {200, unread}, {300, 30}, {400, 32}},
         {"400: x/g=2.0@100"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        renew();
        build({{"C_x_CALC-SCALE", "@a"},
               {"G_g_REPORT-GROUP", "x"},
               {"G_g_REPORT-SEMANTIC", "COUNTER"},
               {"G_g_REPORT-TABLE-NAME", "Counts"}});
        for (const auto& [tsc, a] : c.readings) {
            ASSERT_EQ(sendAB(tsc, a), 0);
        }
        ASSERT_TRUE(group("g").finalize());
        EXPECT_EQ(points(), c.points);
    }
}

// A counter below its previous reading wrapped or was reset, and a rule does not know its
// width: the interval it went back in is not measured (no difference of 0 is pushed, the
// reading is the next one's baseline), said once per element at the default verbosity.
TEST_F(GroupMessageTest, ACounterThatGoesBackLeavesItsIntervalOutAndSaysSoOnce) {
    build({{"C_x_CALC-SCALE", "@a"},
           {"G_g_REPORT-GROUP", "x"},
           {"G_g_REPORT-SEMANTIC", "COUNTER"},
           {"G_g_REPORT-TABLE-NAME", "Counts"}});
    for (const auto& [tsc, a] : std::vector<std::pair<uint64_t, uint64_t>>{
             {100, 10}, {200, 15}, {300, 3}, {400, 8}, {500, 2}, {600, 4}}) {
        ASSERT_EQ(sendAB(tsc, a), 0);
    }
    ASSERT_TRUE(group("g").finalize());
    EXPECT_EQ(points(), (std::vector<std::string>{"200: x/g=5.0@100", "400: x/g=5.0@100", "600: x/g=2.0@100"}));
    const std::string said = "The counter x of the group g went back";
    EXPECT_NE(errors().find(said), std::string::npos) << errors();
    EXPECT_EQ(errors().find(said), errors().rfind(said)) << errors();
}

// In a residency cycle a state whose counter went back gives the cycle's interval to no
// state: it is Unknown, not the inferred state's, and the next cycle counts from its readings.
TEST_F(ResidencyCycleTest, AStateWhoseCounterGoesBackMakesItsCycleUnknown) {
    ASSERT_EQ(sendAB(1000, 0), 0);
    ASSERT_EQ(sendC(1000, 0), 0);
    ASSERT_EQ(sendAB(2000, 250), 0);
    ASSERT_EQ(sendC(2000, 100), 0);
    ASSERT_EQ(sendAB(3000, 20), 0);  // a wrap: A's interval is not known
    ASSERT_EQ(sendC(3000, 200), 0);
    ASSERT_EQ(sendAB(4000, 270), 0);
    ASSERT_EQ(sendC(4000, 300), 0);
    ASSERT_TRUE(group("g").finalize());
    EXPECT_EQ(points(), (std::vector<std::string>{"2000: g/A=250@1000 g/C=100@1000 g/idle=650@1000",
                                                  "4000: g/A=250@1000 g/C=100@1000 g/idle=650@1000"}));
    const RecordedTable& table = stream.table("States Summary: Residency (Time)");
    EXPECT_EQ(table.cell("Unknown", "g Residency (msec)"), "0.10") << stream.render();
    EXPECT_EQ(table.cell("idle", "g Residency (msec)"), "0.13") << stream.render();
    EXPECT_NE(errors().find("The counter A of the group g went back"), std::string::npos) << errors();
}

TEST_F(GroupMessageTest, EachResidencyGroupScalesByItsOwnFactor) {
    build({{"T_xtal_MHZ", "100"},
           {"C_A_CALC-SCALE", "@a"},
           {"C_B_CALC-SCALE", "@a"},
           {"C_rest_CALC-DESCRIPTION", "rest"},
           {"G_fast_REPORT-GROUP", "A,rest"},
           {"G_fast_REPORT-SEMANTIC", "RESIDENCY"},
           {"G_fast_REPORT-TABLE-NAME", "Fast"},
           {"G_fast_REPORT-TSC-SCALING-FACTOR", "@TSC / @xtal"},
           {"G_slow_REPORT-GROUP", "B,rest"},
           {"G_slow_REPORT-SEMANTIC", "RESIDENCY"},
           {"G_slow_REPORT-TABLE-NAME", "Slow"}});
    ASSERT_EQ(sendAB(1000, 0), 0);
    ASSERT_EQ(sendAB(2000, 500), 0);
    // 500 counts at 100 MHz are 50 ticks of the 10 MHz clock; without a factor they are ticks.
    EXPECT_EQ(valueOf("fast", "A"), "50");
    EXPECT_EQ(valueOf("fast", "rest"), "950");
    EXPECT_EQ(valueOf("slow", "B"), "500");
    EXPECT_EQ(valueOf("slow", "rest"), "500");
}

// A result stored before a group without a table name was refused at configuration: the
// group is left out, its messages reach no group, and the other reports are made.
TEST_F(GroupMessageTest, AGroupWithoutAContainerIsLeftOutAlone) {
    pwr::MetricMetadata calc(0, GenericRuleSet::CALC_RECORD);
    calc.addValue("x,SCALE", "@a");
    calc.addValue("y,SCALE", "@b");
    pwr::MetricMetadata groups(0, GenericRuleSet::GROUP_RECORD);
    groups.addValue("g,GROUP", "x");
    groups.addValue("g,SEMANTIC", "COUNTER");
    groups.addValue("h,GROUP", "y");
    groups.addValue("h,SEMANTIC", "COUNTER");
    groups.addValue("h,TABLE-NAME", "Kept");
    ASSERT_EQ(rules->processMetadata(&calc), 0);
    ASSERT_EQ(rules->processMetadata(&groups), 0);
    ASSERT_EQ(addMessage(0, 0, {{"P_a_MSR", "MSR", 8}, {"P_b_MSR", "MSR", 8}}), 0);
    EXPECT_EQ(initReports(), 0);
    EXPECT_NE(errors().find("generic metric plugin couldn't create metric table for group g"),
              std::string::npos);
    EXPECT_NE(errors().find("ERROR: the report of the group g could not be made -- its report is left out!"),
              std::string::npos);
    EXPECT_EQ(rules->getGroups().count("g"), 0u);
    environment->debug().clear();
    EXPECT_EQ(sendAB(100, 1, 1), 0);
    EXPECT_EQ(sendAB(200, 3, 3), 0);
    EXPECT_EQ(warnings(), "");
    EXPECT_EQ(valueOf("h", "y"), "2.0");
}

}  // namespace
}  // namespace pwr::test
