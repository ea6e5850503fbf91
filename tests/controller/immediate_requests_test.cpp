// Immediate reads and writes: the request syntax, the collector manager's one-operation
// message, and the front that prints the results and reports failures.
#include <gtest/gtest.h>

#include "controller/engine_test_support.h"
#include "controller/immediate_requests.h"

namespace {

using pwr::test::EngineTest;
using pwr::test::TestOpCollector;
using Params = std::map<std::string, std::string>;

// A bare operation name is a full request, but a colon demands at least one KEY=VALUE pair, with
// neither side empty. The first equals sign splits a pair, so "a=b=c" gives a the value "b=c", and
// a repeated key keeps its last value.
TEST(ImmediateRequestTest, Syntax) {
    struct Case {
        const char* request;
        bool valid;
        const char* operation;
        Params params;
    } cases[] = {
        {"", false, "", {}},
        {"TESTOP", true, "TESTOP", {}},
        {"TESTOP:", false, "TESTOP", {}},
        {"TESTOP:a=1,a=2", true, "TESTOP", {{"a", "2"}}},
        {"MSR:ADDRESS=0xCE,TYPE=PACKAGE", true, "MSR", {{"ADDRESS", "0xCE"}, {"TYPE", "PACKAGE"}}},
        {"TESTOP:a=1,", false, "TESTOP", {{"a", "1"}}},
        {"TESTOP:=1", false, "TESTOP", {}},
        {"TESTOP:a=", false, "TESTOP", {}},
        {"TESTOP:a", false, "TESTOP", {}},
        {"TESTOP:a=b=c", true, "TESTOP", {{"a", "b=c"}}},
    };
    for (const Case& c : cases) {
        std::string operation;
        Params params;
        EXPECT_EQ(parseImmediateRequest(c.request, operation, params), c.valid) << c.request;
        // The outputs count only on success; the operation and parameters listed for invalid rows
        // are not compared.
        if (c.valid) {
            EXPECT_EQ(operation, c.operation) << c.request;
            EXPECT_EQ(params, c.params) << c.request;
        }
    }
}

class ImmediateOperationTest : public EngineTest {
  protected:
    ImmediateOperationTest() : EngineTest(PW_LOG_LEVEL_WARNING), m_collector(addCollector()) {}
    TestOpCollector& m_collector;
};

TEST_F(ImmediateOperationTest, TheCollectorGetsOneOperation) {
    // Offering the capability gets TESTOP3 past the collector lookup, so its row fails later and
    // with another message than NOPE, which no collector offers.
    m_collector.offerCapability("TESTOP3");
    struct Case {
        const char* keyword;
        Params settings;
        // Zero means done, 1 the refusal of ALL, and -1 the other failures in this table. The
        // BOGUS row also asks for ALL yet expects -1, so an unknown setting takes precedence.
        int result;
        const char* call;     // what the collector was asked, or null
        const char* warning;  // or null
    } cases[] = {
        {"TESTOP", {{"ADDRESS", "0x10"}}, 0, "read CPU=ANY ADDRESS=0x10", nullptr},
        {"TESTOP", {{"ADDRESS", "0x10"}, {"CPU", "3"}}, 0, "read CPU=3 ADDRESS=0x10", nullptr},
        {"TESTOP", {{"ADDRESS", "0x10"}, {"CPU", "ALL"}}, 1, nullptr,
         "WARNING: cannot perform immediate I/O on ALL cpus!\n"},
        {"TESTOP", {{"BOGUS", "1"}, {"CPU", "ALL"}}, -1, nullptr, "WARNING: couldn't set BOGUS to 1 in op TESTOP!\n"},
        // A CPU that is no number, or a value that is none, would act on CPU 0 or write 0.
        {"TESTOP", {{"ADDRESS", "0x10"}, {"CPU", "x"}}, -1, nullptr,
         "ERROR: cannot perform immediate I/O on cpu x: the cpu must be ANY or a cpu number!\n"},
        {"TESTOP", {{"ADDRESS", "0x10"}, {"CPU", "-1"}}, -1, nullptr,
         "ERROR: cannot perform immediate I/O on cpu -1: the cpu must be ANY or a cpu number!\n"},
        {"TESTOP", {{"VALUE", "zz"}}, -1, nullptr, "ERROR: couldn't set VALUE to zz in op TESTOP: not a whole number!\n"},
        {"TESTOP", {{"VALUE-MASK", "1.5"}}, -1, nullptr,
         "ERROR: couldn't set VALUE-MASK to 1.5 in op TESTOP: not a whole number!\n"},
        {"NOPE", {}, -1, nullptr, "WARNING: No collector found to perform immediate NOPE operations!\n"},
        {"TESTOP3", {}, -1, nullptr, "WARNING: couldn't satisfy op request for TESTOP3!\n"},
    };
    for (const Case& c : cases) {
        // The log starts empty for each row, so a message found below is that row's own. The
        // collector's call list keeps growing, hence the comparison with the count taken before.
        m_env.debug().clear();
        const std::size_t before = m_collector.calls().size();
        CollectorManager::ImmediateResults results;
        EXPECT_EQ(m_manager->doImmediateRead(results, c.keyword, c.settings, m_metadata), c.result) << c.keyword;
        const auto calls = m_collector.calls();
        if (c.call != nullptr) {
            // This must stop the test on a mismatch, because back() on an empty list is undefined.
            // Without a CPU setting the collector is asked for CPU=ANY, placed ahead of the
            // address.
            ASSERT_EQ(calls.size(), before + 1) << c.keyword;
            EXPECT_EQ(calls.back().name, c.call);
            EXPECT_EQ(results, (CollectorManager::ImmediateResults{{"value", "255"}}));
        } else {
            // A rejected request must not reach the collector at all.
            EXPECT_EQ(calls.size(), before) << c.keyword;
        }
        if (c.warning != nullptr) {
            EXPECT_NE(logged().find(c.warning), std::string::npos) << c.keyword << logged();
        }
    }
    // Of these three writes only the first may arrive: the bad value and the bad CPU are refused
    // before the collector is asked, which the single recorded entry proves.
    EXPECT_EQ(m_manager->doImmediateWrite("TESTOP", {{"ADDRESS", "0x38D"}, {"VALUE", "5"}}, m_metadata), 0);
    EXPECT_EQ(m_manager->doImmediateWrite("TESTOP", {{"ADDRESS", "0x38D"}, {"VALUE", "zz"}}, m_metadata), -1);
    EXPECT_EQ(m_manager->doImmediateWrite("TESTOP", {{"ADDRESS", "0x38D"}, {"CPU", "x"}, {"VALUE", "5"}}, m_metadata),
              -1);
    EXPECT_EQ(m_collector.writes, std::vector<std::string>{"CPU=ANY ADDRESS=0x38D VALUE=5"});
    EXPECT_EQ(m_manager->doImmediateWrite("NOPE", {}, m_metadata), -1);
    EXPECT_NE(logged().find("WARNING: WARNING: no collector found to perform immediate NOPE operations!\n"),
              std::string::npos);
}

// Every request runs; the results go to standard error; a failed one is reported and
// fails the action.
TEST_F(ImmediateOperationTest, TheFrontRunsEveryRequest) {
    m_env.env().setVerbosity(PW_LOG_LEVEL_ERROR);
    testing::internal::CaptureStderr();
    // The valid request comes after two failing ones, so its printed value shows that a failure
    // does not end the run, while the result is still -1. The value 255 is printed in decimal and
    // as 16 hexadecimal digits.
    const int result = runImmediateReads(*m_manager, {"TESTOP:", "NOPE:ADDRESS=1", "TESTOP:ADDRESS=0x10"}, m_metadata);
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(printed, "value ==> 255 (0x00000000000000ff)\n");
    EXPECT_NE(errors().find("ERROR: invalid syntax for immediate read operation TESTOP:!\n"), std::string::npos);
    EXPECT_NE(errors().find("ERROR: couldn't perform immediate read operation NOPE:ADDRESS=1!\n"), std::string::npos);
    // An earlier failure does not carry over into a later run.
    EXPECT_EQ(runImmediateReads(*m_manager, {"TESTOP:ADDRESS=1"}, m_metadata), 0);

    // The valid write is carried out although its neighbour has no equals sign and fails the
    // syntax check.
    EXPECT_EQ(runImmediateWrites(*m_manager, {"TESTOP:ADDRESS=0x38D,VALUE=1", "TESTOP:ADDRESS"}, m_metadata), -1);
    EXPECT_EQ(m_collector.writes, std::vector<std::string>{"CPU=ANY ADDRESS=0x38D VALUE=1"});
    EXPECT_NE(errors().find("ERROR: invalid syntax for immediate write operation TESTOP:ADDRESS!\n"),
              std::string::npos);
    EXPECT_EQ(runImmediateWrites(*m_manager, {"TESTOP:VALUE=2"}, m_metadata), 0);
}

}  // namespace
