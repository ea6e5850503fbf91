// Which features of a processed result gave no report, and the reason given for each.
#include <gtest/gtest.h>

#include <bitset>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "controller/feature_outcomes.h"
#include "framework/metadata.h"
#include "runtime/pw_utils.h"
#include "support/test_support.h"

namespace {

// A result's message metadata: each feature with its (plug-in id, metric id) keys.
struct FeatureKeys {
    std::string name;
    std::vector<std::pair<int, int>> keys;
};

class FeatureOutcomesTest : public ::testing::Test {
  protected:
    FeatureOutcomes outcomesOf(const std::vector<FeatureKeys>& features) {
        m_records.clear();
        std::vector<pwr::Metadata*> metadata;
        for (const FeatureKeys& feature : features) {
            for (const auto& [sid, metric] : feature.keys) {
                auto record = std::make_unique<pwr::MsgMetadata>(sid, metric, 0);
                record->setCapName(feature.name);
                metadata.push_back(record.get());
                m_records.push_back(std::move(record));
            }
        }
        metadata.push_back(nullptr);
        return FeatureOutcomes(metadata);
    }

    std::vector<std::unique_ptr<pwr::MsgMetadata>> m_records;
};

// A message of a feature, with its keys and the operation it reads ("CONSTANT": a message of
// configured constants only).
struct MessageRow {
    const char* feature;
    int sid;
    int metric;
    int msg;
    const char* operation;
};

// The records of the messages, kept in owned, and every record owned as metadata.
std::vector<pwr::Metadata*> withMessages(std::vector<std::unique_ptr<pwr::Metadata>>& owned,
                                         const std::vector<MessageRow>& messages) {
    for (const MessageRow& row : messages) {
        auto message = std::make_unique<pwr::MsgMetadata>(row.sid, row.metric, row.msg);
        message->setCapName(row.feature);
        message->addMetaValue(new pwr::OperationMetadata(std::string("P_v_") + row.operation, row.operation, 0));
        owned.push_back(std::move(message));
    }
    std::vector<pwr::Metadata*> metadata;
    for (const auto& entry : owned) {
        metadata.push_back(entry.get());
    }
    return metadata;
}

TEST_F(FeatureOutcomesTest, EachFeatureWithoutAReportIsNamedWithItsReason) {
    // feature a and b share plug-in 5 (metric 0 and 1); c is collected through its own
    // plug-in 7 and plug-in 5; d's plug-in 9 reports without messages; hibernation is implicit.
    const std::vector<FeatureKeys> features = {{"a", {{5, 0}}},
                                               {"b", {{5, 1}}},
                                               {"c", {{7, 0}, {5, 2}}},
                                               {"d", {{9, 0}}},
                                               {"hibernation", {{11, 0}}}};
    struct Step {
        enum Kind { Arrived, Accepted, Refused, Reset, NotPrepared, Delivered } kind;
        int sid;
        int metric;
    };
    const struct {
        const char* name;
        std::vector<Step> steps;
        std::map<std::string, std::string> missing;
    } cases[] = {
        {"nothing arrived",
         {},
         {{"a", "no data was collected for it during the run"},
          {"b", "no data was collected for it during the run"},
          {"c", "no data was collected for it during the run"},
          {"d", "no data was collected for it during the run"}}},
        {"a shared plug-in's tables count for the features whose messages arrived",
         {{Step::Arrived, 5, 0}, {Step::Accepted, 5, 0}, {Step::Delivered, 5, 0}, {Step::Delivered, 9, 0}},
         {{"b", "no data was collected for it during the run"},
          {"c", "no data was collected for it during the run"}}},
        {"a feature of several plug-ins is judged by its own",
         {{Step::Arrived, 5, 2}, {Step::Accepted, 5, 2}, {Step::Delivered, 5, 0}, {Step::Arrived, 5, 0},
          {Step::Accepted, 5, 0}, {Step::Arrived, 7, 0}, {Step::Accepted, 7, 0}, {Step::Delivered, 9, 0}},
         {{"b", "no data was collected for it during the run"}, {"c", "its samples gave no table"}}},
        {"every sample refused",
         {{Step::Arrived, 5, 0}, {Step::Refused, 5, 0}, {Step::Arrived, 5, 1}, {Step::Accepted, 5, 1},
          {Step::Arrived, 7, 0}, {Step::Accepted, 7, 0}, {Step::Delivered, 7, 0}, {Step::Delivered, 9, 0}},
         {{"a", "every sample collected for it was refused"}, {"b", "its samples gave no table"}}},
        {"discarded around a reset",
         {{Step::Arrived, 5, 0}, {Step::Accepted, 5, 0}, {Step::Reset, 5, 0}, {Step::Arrived, 5, 1},
          {Step::Accepted, 5, 1}, {Step::Arrived, 7, 0}, {Step::Accepted, 7, 0}, {Step::Delivered, 7, 0},
          {Step::Delivered, 9, 0}},
         {{"a",
           "its samples were discarded around a reset during the run (a sleep, a resume or a counter restart)"},
          {"b",
           "its samples were discarded around a reset during the run (a sleep, a resume or a counter "
           "restart)"}}},
        {"reports not prepared",
         {{Step::Arrived, 5, 0}, {Step::Arrived, 5, 1}, {Step::NotPrepared, 5, 0}, {Step::Arrived, 7, 0},
          {Step::Accepted, 7, 0}, {Step::Delivered, 7, 0}, {Step::Delivered, 9, 0}},
         {{"a", "its plug-in could not prepare its reports"}, {"b", "its plug-in could not prepare its reports"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FeatureOutcomes outcomes = outcomesOf(features);
        std::bitset<256> delivered;
        for (const Step& step : c.steps) {
            const auto sid = static_cast<uint8_t>(step.sid);
            const auto metric = static_cast<uint8_t>(step.metric);
            switch (step.kind) {
                case Step::Arrived:
                    outcomes.messageArrived(sid, metric, 0);
                    break;
                case Step::Accepted:
                    outcomes.messageHandled(sid, metric, 0, true);
                    break;
                case Step::Refused:
                    outcomes.messageHandled(sid, metric, 0, false);
                    break;
                case Step::Reset:
                    outcomes.resetSeen(sid);
                    break;
                case Step::NotPrepared:
                    outcomes.reportsNotPrepared(sid);
                    break;
                case Step::Delivered:
                    delivered.set(sid);
                    break;
            }
        }
        outcomes.setDeliveredPlugins(delivered);
        EXPECT_EQ(outcomes.missingReports(), c.missing);
    }
}

// A feature whose samples all arrived and were taken, yet measured no interval, names time not
// measured as its cause: samples left out before its plug-in, words its plug-in found reading
// all ones, or resets in a run that slept. A reset in a run without a sleep keeps its own reason.
TEST_F(FeatureOutcomesTest, SamplesThatMeasuredNoIntervalNameTimeNotMeasured) {
    const std::string notMeasured =
        "every sample collected for it fell in time not measured (a sleep, or samples left out)";
    const struct {
        const char* name;
        bool leftOut;      // a sample of it was left out before its plug-in saw it
        bool wordSaid;     // its plug-in said a word of its samples unread
        bool reset;        // its plug-in saw a reset
        bool runSlept;     // the run's time holds a sleep
        const char* reason;
    } cases[] = {
        {"a sample left out", true, false, false, false, notMeasured.c_str()},
        {"a word its plug-in found unread", false, true, false, false, notMeasured.c_str()},
        {"resets in a run that slept", false, false, true, true, notMeasured.c_str()},
        {"resets in a run without a sleep", false, false, true, false,
         "its samples were discarded around a reset during the run (a sleep, a resume or a counter restart)"},
        {"nothing of the kind", false, false, false, true, "its samples gave no table"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FeatureOutcomes outcomes = outcomesOf({{"ddr-bw", {{5, 0}}}, {"pkg-pwr", {{6, 0}}}});
        for (const uint8_t sid : {5, 6}) {
            outcomes.messageArrived(sid, 0, 0);
            outcomes.messageHandled(sid, 0, 0, true);
        }
        if (c.leftOut) {
            outcomes.messageLeftOut(5, 0, 0);
        }
        if (c.reset) {
            outcomes.resetSeen(5);
        }
        outcomes.setUnreadSampleWords(c.wordSaid ? std::set<std::string>{"ddr-bw"} : std::set<std::string>{});
        outcomes.setRunSlept(c.runSlept);
        outcomes.setDeliveredPlugins(std::bitset<256>().set(6));
        EXPECT_EQ(outcomes.missingReports(), (std::map<std::string, std::string>{{"ddr-bw", c.reason}}));
    }
}

// A feature whose values go to the log has no report to miss; each missing one is said once.
TEST_F(FeatureOutcomesTest, TheLineIsSaidOnceAtTheDefaultVerbosity) {
    pwr::test::ScopedEnvironment environment(PW_LOG_LEVEL_ERROR);
    FeatureOutcomes outcomes = outcomesOf({{"dump-it", {{3, 0}}}, {"quiet", {{4, 0}}}});
    outcomes.featureReportsInLog("dump-it");
    outcomes.messageArrived(3, 0, 0);
    outcomes.messageHandled(3, 0, 0, true);
    EXPECT_EQ(outcomes.sayMissingReports(), 1u);
    EXPECT_EQ(environment.errors().text(),
              "ERROR: Feature quiet gave no report: no data was collected for it during the run.\n");
}

// Features that share a plug-in are judged by the tables of their own tags; a tag that no
// feature of the result owns counts for the plug-ins reporting when it was delivered.
TEST_F(FeatureOutcomesTest, TablesCountForTheFeatureWhoseTagTheyCarry) {
    // tcss-state and tcss-pm-dbg share plug-in 5; core-temp (plug-in 7) reports under TEMP;
    // pch-ip-active and pch-ip-active-all (plug-in 9) share the prefix PCH-IP-ACTIVE.
    const std::vector<FeatureKeys> features = {{"tcss-state", {{5, 1}}},
                                               {"tcss-pm-dbg", {{5, 2}}},
                                               {"core-temp", {{7, 0}}},
                                               {"pch-ip-active", {{9, 0}}},
                                               {"pch-ip-active-all", {{9, 1}}}};
    using Tags = std::map<std::string, std::bitset<256>>;
    const auto plugin = [](int sid) { return std::bitset<256>().set(static_cast<std::size_t>(sid)); };
    const struct {
        const char* name;
        Tags delivered;
        std::map<std::string, std::string> missing;
    } cases[] = {
        {"a feature's tables do not count for the other feature of its plug-in",
         {{"tcss-state", plugin(5)}, {"TEMP", plugin(7)}, {"PCH-IP-ACTIVE", plugin(9)}},
         {{"tcss-pm-dbg", "its samples gave no table"}}},
        {"a tag owned through the prefix counts for every feature with it",
         {{"TCSS-STATE", plugin(5)}, {"TCSS-PM-DBG", {}}, {"TEMP", plugin(7)}, {"pch-ip-active", plugin(9)}},
         {}},
        {"a tag no feature owns counts for its plug-in only",
         {{"TEMP", plugin(5)}},
         {{"core-temp", "its samples gave no table"},
          {"pch-ip-active", "its samples gave no table"},
          {"pch-ip-active-all", "its samples gave no table"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FeatureOutcomes outcomes = outcomesOf(features);
        outcomes.addFeatureTag("tcss-state", "TCSS-TCX-TELEM");
        outcomes.addFeatureTag("pch-ip-active", "PCH-IP-ACTIVE");
        outcomes.addFeatureTag("pch-ip-active-all", "PCH-IP-ACTIVE");
        outcomes.addFeatureTag("core-temp", "CORE-TEMP");
        for (const auto& [sid, metric] : {std::pair{5, 1}, {5, 2}, {7, 0}, {9, 0}, {9, 1}}) {
            outcomes.messageArrived(static_cast<uint8_t>(sid), static_cast<uint8_t>(metric), 0);
            outcomes.messageHandled(static_cast<uint8_t>(sid), static_cast<uint8_t>(metric), 0, true);
        }
        outcomes.setDeliveredTags(c.delivered);
        EXPECT_EQ(outcomes.missingReports(), c.missing);
    }
}

// A container whose samples all fell in time not measured delivers no table: its feature gave
// no report for that reason, whatever else its plug-in delivered, and a run in which every
// feature's samples did reported nothing.
TEST_F(FeatureOutcomesTest, AFeatureWithNoMeasuredTimeIsNamedWithThatCause) {
    // nc-dstate and comp-max-temp share plug-in 7; soc-pwr (plug-in 5) reports under a tag no
    // feature owns.
    const std::vector<FeatureKeys> features = {
        {"nc-dstate", {{7, 0}}}, {"comp-max-temp", {{7, 1}}}, {"soc-pwr", {{5, 0}}}};
    using Tags = std::map<std::string, std::bitset<256>>;
    const auto plugin = [](int sid) { return std::bitset<256>().set(static_cast<std::size_t>(sid)); };
    const std::string notMeasured =
        "every sample collected for it fell in time not measured (a sleep, or samples left out)";
    const struct {
        const char* name;
        Tags delivered;
        std::bitset<256> untagged;
        Tags notMeasured;
        std::map<std::string, std::string> missing;
        bool noneReported;
    } cases[] = {
        {"its plug-in's other tables do not count for it",
         {{"COMP-MAX-TEMP", plugin(7)}, {"SOC-ENERGY", plugin(5)}},
         plugin(7),
         {{"nc-dstate", plugin(7)}},
         {{"nc-dstate", notMeasured}},
         false},
        {"a tag no feature owns names the features of its plug-in",
         {{"NC-DSTATE", plugin(7)}, {"COMP-MAX-TEMP", plugin(7)}},
         {},
         {{"SOC-ENERGY", plugin(5)}},
         {{"soc-pwr", notMeasured}},
         false},
        {"a table of its own still counts",
         {{"NC-DSTATE", plugin(7)}, {"COMP-MAX-TEMP", plugin(7)}, {"SOC-ENERGY", plugin(5)}},
         {},
         {{"NC-DSTATE", plugin(7)}},
         {},
         false},
        {"nothing measured anywhere",
         {},
         {},
         {{"nc-dstate", plugin(7)}, {"comp-max-temp", plugin(7)}, {"SOC-ENERGY", plugin(5)}},
         {{"nc-dstate", notMeasured}, {"comp-max-temp", notMeasured}, {"soc-pwr", notMeasured}},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FeatureOutcomes outcomes = outcomesOf(features);
        for (const auto& [sid, metric] : {std::pair{7, 0}, {7, 1}, {5, 0}}) {
            outcomes.messageArrived(static_cast<uint8_t>(sid), static_cast<uint8_t>(metric), 0);
            outcomes.messageHandled(static_cast<uint8_t>(sid), static_cast<uint8_t>(metric), 0, true);
        }
        // The sleep was a reset of each plug-in.
        outcomes.resetSeen(5);
        outcomes.resetSeen(7);
        outcomes.setDeliveredPlugins(c.untagged);
        outcomes.setDeliveredTags(c.delivered);
        outcomes.setNotMeasuredTags(c.notMeasured);
        EXPECT_EQ(outcomes.missingReports(), c.missing);
        EXPECT_EQ(outcomes.noneReported(), c.noneReported);
    }
}

// A container that measured no time only because the result slice holds none of its readings
// (no sleep, no sample left out) says so, as a feature's cause and as a table it left out; a
// container that lost its time keeps the cause of time not measured.
TEST_F(FeatureOutcomesTest, ASliceThatHoldsNoReadingSaysSo) {
    // soc-pwr (plug-in 5) measures under a tag no feature owns.
    const std::vector<FeatureKeys> features = {
        {"nc-dstate", {{7, 0}}}, {"comp-max-temp", {{7, 1}}}, {"pcie-lpm", {{6, 0}}}, {"soc-pwr", {{5, 0}}}};
    const auto plugin = [](int sid) { return std::bitset<256>().set(static_cast<std::size_t>(sid)); };
    FeatureOutcomes outcomes = outcomesOf(features);
    for (const auto& [sid, metric] : {std::pair{7, 0}, {7, 1}, {6, 0}, {5, 0}}) {
        outcomes.messageArrived(static_cast<uint8_t>(sid), static_cast<uint8_t>(metric), 0);
        outcomes.messageHandled(static_cast<uint8_t>(sid), static_cast<uint8_t>(metric), 0, true);
    }
    outcomes.setDeliveredTags({{"PCIE-LPM", plugin(6)}});
    outcomes.setNotMeasuredTags({{"NC-DSTATE", plugin(7)},
                                 {"COMP-MAX-TEMP", plugin(7)},
                                 {"PCIE-LPM", plugin(6)},
                                 {"SOC-ENERGY", plugin(5)}});
    outcomes.setTablesLeftOut({{"PCIE-LPM", {"PCIe LTR"}}});
    outcomes.setNoReadingInWindowTags({"nc-dstate", "pcie-lpm", "soc-energy"});
    const std::map<std::string, std::string> missing = {
        {"nc-dstate", "the result slice holds no reading of it (its readings lie before and after the slice)"},
        {"soc-pwr", "the result slice holds no reading of it (its readings lie before and after the slice)"},
        {"comp-max-temp", "every sample collected for it fell in time not measured (a sleep, or samples left out)"}};
    EXPECT_EQ(outcomes.missingReports(), missing);
    const std::map<std::string, std::string> partial = {
        {"pcie-lpm",
         "gave no report of PCIe LTR: the result slice holds no reading of it (its readings lie before and after the "
         "slice)"}};
    EXPECT_EQ(outcomes.partialReports(), partial);
}

// A feature that reported (a table kept apart from its samples, a residency showing the time
// as Unknown) yet fed a container that measured no time says which of its tables it could not
// give, and why, on its one line; it still counts as reported. A feature that gave no report
// at all says only that.
TEST_F(FeatureOutcomesTest, ATableLeftOutForNoMeasuredTimeIsNamedByItsFeature) {
    const std::vector<FeatureKeys> features = {{"tcss-state", {{5, 0}}}, {"pcie-lpm", {{6, 0}}}, {"core-util", {{7, 0}}}};
    using Tags = std::map<std::string, std::bitset<256>>;
    using Containers = std::map<std::string, std::set<std::string>>;
    const auto plugin = [](int sid) { return std::bitset<256>().set(static_cast<std::size_t>(sid)); };
    const struct {
        const char* name;
        Tags delivered;
        Containers notMeasured;
        std::string lines;
        bool noneReported;
    } cases[] = {
        {"one container of a feature that reported",
         {{"TCSS-STATE", plugin(5)}, {"PCIE-LPM", plugin(6)}, {"CORE-UTIL", plugin(7)}},
         {{"tcss-state", {"TypeC Entry"}}},
         "ERROR: Feature tcss-state gave no report of TypeC Entry: every sample collected for it fell in time not "
         "measured (a sleep, or samples left out).\n",
         false},
        {"two containers, under the feature's prefix",
         {{"TCSS-STATE", plugin(5)}, {"PCIE-LPM", plugin(6)}, {"CORE-UTIL", plugin(7)}},
         {{"PCIE-LINK", {"PCIe Link Active", "PCIe LPM"}}},
         "ERROR: Feature pcie-lpm gave no report of PCIe LPM, PCIe Link Active: every sample collected for them "
         "fell in time not measured (a sleep, or samples left out).\n",
         false},
        {"a feature with no report says that alone",
         {{"TCSS-STATE", plugin(5)}, {"PCIE-LPM", plugin(6)}},
         {{"CORE-UTIL", {"Core Utilization"}}},
         "ERROR: Feature core-util gave no report: every sample collected for it fell in time not measured (a "
         "sleep, or samples left out).\n",
         false},
        {"every feature measured nothing",
         {},
         {{"TCSS-STATE", {"TypeC Entry"}}, {"PCIE-LPM", {"PCIe LPM"}}, {"CORE-UTIL", {"Core Utilization"}}},
         "ERROR: Feature core-util gave no report: every sample collected for it fell in time not measured (a "
         "sleep, or samples left out).\n"
         "ERROR: Feature pcie-lpm gave no report: every sample collected for it fell in time not measured (a "
         "sleep, or samples left out).\n"
         "ERROR: Feature tcss-state gave no report: every sample collected for it fell in time not measured (a "
         "sleep, or samples left out).\n",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pwr::test::ScopedEnvironment environment(PW_LOG_LEVEL_ERROR);
        FeatureOutcomes outcomes = outcomesOf(features);
        outcomes.addFeatureTag("pcie-lpm", "PCIE-LINK");
        for (const int sid : {5, 6, 7}) {
            outcomes.messageArrived(static_cast<uint8_t>(sid), 0, 0);
            outcomes.messageHandled(static_cast<uint8_t>(sid), 0, 0, true);
        }
        outcomes.setDeliveredTags(c.delivered);
        Tags notMeasuredTags;
        for (const auto& [tag, containers] : c.notMeasured) {
            notMeasuredTags[tag] = std::bitset<256>();
        }
        outcomes.setNotMeasuredTags(notMeasuredTags);
        outcomes.setTablesLeftOut(c.notMeasured);
        outcomes.sayMissingReports();
        EXPECT_EQ(environment.errors().text(), c.lines);
        EXPECT_EQ(outcomes.noneReported(), c.noneReported);
    }
}

// Set-up values and rows without a reading are no measurement of the run: a feature whose
// containers measured no time and delivered no data point gave no report of measured time,
// whatever set-up tables it wrote, and a run of such features fails. A feature without any
// container that measured no time (its set-up values are its report) still reports.
TEST_F(FeatureOutcomesTest, SetUpTablesBesideContainersThatMeasuredNoTimeAreNoReport) {
    using Tags = std::map<std::string, std::bitset<256>>;
    using Containers = std::map<std::string, std::set<std::string>>;
    const auto plugin = [](int sid) { return std::bitset<256>().set(static_cast<std::size_t>(sid)); };
    const std::string pmLine =
        "ERROR: Feature tcss-cfg-status gave no report of TypeC PM Status: the result slice holds no reading of it "
        "(its readings lie before and after the slice).\n";
    const std::string irtLine =
        "ERROR: Feature cpu-pkgc-cfg gave no report of measured time: every sample collected for it fell in time "
        "not measured (a sleep, or samples left out).\n";
    const struct {
        const char* name;
        std::vector<FeatureKeys> features;
        Tags notMeasured;
        Containers leftOut;
        std::set<std::string> noReading;
        Tags measuredPoints;
        std::string lines;
        bool noneReported;
    } cases[] = {
        {"a slice between two readings, its firmware notes written",
         {{"tcss-cfg-status", {{5, 1}}}},
         {{"TCSS-CFG-STATUS", plugin(5)}},
         {{"TCSS-CFG-STATUS", {"TypeC PM Status"}}},
         {"TCSS-CFG-STATUS"},
         {},
         pmLine,
         true},
        {"a container with no table to leave out, its configuration written",
         {{"cpu-pkgc-cfg", {{6, 0}}}},
         {{"CPU-PKGC-CFG", plugin(6)}},
         {},
         {},
         {},
         irtLine,
         true},
        {"beside a feature whose set-up values are its report",
         {{"cpu-pkgc-cfg", {{6, 0}}}, {"pwr-limits", {{7, 0}}}},
         {{"CPU-PKGC-CFG", plugin(6)}},
         {},
         {},
         {},
         irtLine,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pwr::test::ScopedEnvironment environment(PW_LOG_LEVEL_ERROR);
        FeatureOutcomes outcomes = outcomesOf(c.features);
        Tags delivered;
        for (const FeatureKeys& feature : c.features) {
            for (const auto& [sid, metric] : feature.keys) {
                outcomes.messageArrived(static_cast<uint8_t>(sid), static_cast<uint8_t>(metric), 0);
                outcomes.messageHandled(static_cast<uint8_t>(sid), static_cast<uint8_t>(metric), 0, true);
                // Its set-up tables, under its name.
                delivered[pwr::getUpperCaseString(feature.name)] |= plugin(sid);
            }
        }
        outcomes.setDeliveredTags(delivered);
        outcomes.setNotMeasuredTags(c.notMeasured);
        outcomes.setTablesLeftOut(c.leftOut);
        outcomes.setNoReadingInWindowTags(c.noReading);
        outcomes.setUnknownOnlyTags({}, c.measuredPoints);
        outcomes.sayMissingReports();
        EXPECT_EQ(environment.errors().text(), c.lines);
        EXPECT_EQ(outcomes.noneReported(), c.noneReported);
    }
}

// A residency that measured no time names its feature, also where the feature owns no tag of
// its own (pch-ip-active-all collects through pch-ip-active's configuration, under its tag): a
// container under a tag no feature of the result owns counts for the features of its plug-in.
// Its plug-in's other tables (the lanes it reads at set-up) are no measured time.
TEST_F(FeatureOutcomesTest, AResidencyThatMeasuredNoTimeNamesAFeatureWithoutATagOfItsOwn) {
    using Tags = std::map<std::string, std::bitset<256>>;
    const auto plugin = [](int sid) { return std::bitset<256>().set(static_cast<std::size_t>(sid)); };
    const std::string line =
        "ERROR: Feature pch-ip-active-all gave no report of measured time: every sample collected for it fell in "
        "time not measured (a sleep, or samples left out); its tables show that time as Unknown.\n";
    const struct {
        const char* name;
        std::vector<FeatureKeys> features;
        Tags points;
        std::string lines;
        bool noneReported;
    } cases[] = {
        {"alone", {{"pch-ip-active-all", {{9, 1}}}}, {}, line, true},
        {"beside a feature that measured", {{"pch-ip-active-all", {{9, 1}}}, {"core-temp", {{7, 0}}}},
         {{"CORE-TEMP", plugin(7)}}, line, false},
        {"its plug-in delivered points under the tag", {{"pch-ip-active-all", {{9, 1}}}},
         {{"PCH-IP-ACTIVE", plugin(9)}}, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pwr::test::ScopedEnvironment environment(PW_LOG_LEVEL_ERROR);
        FeatureOutcomes outcomes = outcomesOf(c.features);
        for (const FeatureKeys& feature : c.features) {
            for (const auto& [sid, metric] : feature.keys) {
                outcomes.messageArrived(static_cast<uint8_t>(sid), static_cast<uint8_t>(metric), 0);
                outcomes.messageHandled(static_cast<uint8_t>(sid), static_cast<uint8_t>(metric), 0, true);
            }
        }
        Tags delivered = {{"PCH-IP-ACTIVE", plugin(9)}};
        delivered.insert(c.points.begin(), c.points.end());
        outcomes.setDeliveredTags(delivered);
        outcomes.setUnknownOnlyTags({{"PCH-IP-ACTIVE", plugin(9)}}, c.points);
        outcomes.sayMissingReports();
        EXPECT_EQ(environment.errors().text(), c.lines);
        EXPECT_EQ(outcomes.noneReported(), c.noneReported);
    }
}

// The verdict comes from what the tables hold: a table that counts readings of the run (the
// observed port values, events) is a report beside a residency whose time is all Unknown,
// which the line names; a feature collected through another's messages that measured nothing
// says so too; values logged at the collection's ends are none of a slice between them.
TEST_F(FeatureOutcomesTest, TablesThatHoldACountOrMeasuredTimeAreTheReport) {
    using Tags = std::map<std::string, std::bitset<256>>;
    using Containers = std::map<std::string, std::set<std::string>>;
    const auto plugin = [](int sid) { return std::bitset<256>().set(static_cast<std::size_t>(sid)); };
    const std::string unknownLine =
        "gave no report of measured time: every sample collected for it fell in time not measured (a sleep, or "
        "samples left out); its tables show that time as Unknown.\n";
    const struct {
        const char* name;
        std::vector<FeatureKeys> features;
        pwr::MetadataValues recorded;  // the features record; none when empty
        Tags unknownOnly;
        Containers unknownOnlyContainers;
        Tags counted;
        bool windowWithoutEnds;
        std::string lines;
        bool noneReported;
    } cases[] = {
        {"port values counted beside a residency of Unknown only",
         {{"tcss-cfg-status", {{5, 1}}}},
         {},
         {{"TCSS-CFG-STATUS", plugin(5)}},
         {{"TCSS-CFG-STATUS", {"TypeC Subsystem PM Status"}}},
         {{"TCSS-CFG-STATUS", plugin(5)}},
         false,
         "ERROR: Feature tcss-cfg-status gave no report of TypeC Subsystem PM Status: every sample collected for it "
         "fell in time not measured (a sleep, or samples left out).\n",
         false},
        {"the residency of Unknown alone",
         {{"tcss-cfg-status", {{5, 1}}}},
         {},
         {{"TCSS-CFG-STATUS", plugin(5)}},
         {{"TCSS-CFG-STATUS", {"TypeC Subsystem PM Status"}}},
         {},
         false,
         "ERROR: Feature tcss-cfg-status " + unknownLine,
         true},
        {"a feature collected through one that measured nothing",
         {{"pch-ip-active-all", {{9, 1}}}},
         {{"pch-ip-active-all", ""}, {"pch-ip-active", "pch-ip-active-all"}},
         {{"PCH-IP-ACTIVE-ALL", plugin(9)}},
         {},
         {},
         false,
         "ERROR: Feature pch-ip-active " + unknownLine + "ERROR: Feature pch-ip-active-all " + unknownLine,
         true},
        {"values logged at the collection's ends, in a slice between them",
         {{"dump-msr", {{3, 0}}}},
         {},
         {},
         {},
         {},
         true,
         "ERROR: Feature dump-msr gave no report: the result slice holds no reading of it (its values are read at "
         "the collection's begin and end).\n",
         true},
        {"values logged at the collection's ends, in a slice that holds one", {{"dump-msr", {{3, 0}}}}, {}, {}, {},
         {}, false, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pwr::test::ScopedEnvironment environment(PW_LOG_LEVEL_ERROR);
        std::vector<std::unique_ptr<pwr::Metadata>> owned;
        std::vector<MessageRow> messages;
        for (const FeatureKeys& feature : c.features) {
            for (const auto& [sid, metric] : feature.keys) {
                messages.push_back({feature.name.c_str(), sid, metric, 0, "MSR"});
            }
        }
        std::vector<pwr::Metadata*> metadata = withMessages(owned, messages);
        if (!c.recorded.empty()) {
            auto record = std::make_unique<pwr::CollectorMetadata>(pwr::kFeaturesRecordName);
            for (const auto& [key, value] : c.recorded) {
                record->addValue(key, value);
            }
            metadata.push_back(record.get());
            owned.push_back(std::move(record));
        }
        FeatureOutcomes outcomes(metadata);
        Tags delivered;
        for (const FeatureKeys& feature : c.features) {
            if (feature.name == "dump-msr") {
                outcomes.featureReportsInLog(feature.name);
            }
            for (const auto& [sid, metric] : feature.keys) {
                outcomes.messageArrived(static_cast<uint8_t>(sid), static_cast<uint8_t>(metric), 0);
                outcomes.messageHandled(static_cast<uint8_t>(sid), static_cast<uint8_t>(metric), 0, true);
            }
        }
        for (const auto& [tag, plugins] : c.unknownOnly) {
            delivered[tag] |= plugins;
        }
        outcomes.setDeliveredTags(delivered);
        outcomes.setUnknownOnlyTags(c.unknownOnly, {});
        outcomes.setUnknownOnlyContainers(c.unknownOnlyContainers);
        outcomes.setCountedTags(c.counted);
        outcomes.setWindowHoldsNoBeginOrEnd(c.windowWithoutEnds);
        outcomes.sayMissingReports();
        EXPECT_EQ(environment.errors().text(), c.lines);
        EXPECT_EQ(outcomes.noneReported(), c.noneReported);
    }
}

// Data only outside the slice, a feature that tells what it needs, and a damaged name.
TEST_F(FeatureOutcomesTest, TheReasonSaysWhatHappened) {
    pwr::test::ScopedEnvironment environment(PW_LOG_LEVEL_ERROR);
    FeatureOutcomes outcomes =
        outcomesOf({{"sliced", {{3, 0}}}, {"connected-standby", {{4, 0}}}, {std::string("pch-ivr-st\x1e" "te"), {{6, 0}}}});
    outcomes.messageOutsideSlice(3, 0, 0);
    outcomes.setNoDataHint("connected-standby", "enter it with -z");
    EXPECT_EQ(outcomes.sayMissingReports(), 3u);
    EXPECT_EQ(environment.errors().text(),
              "ERROR: Feature connected-standby gave no report: no data was collected for it during the run: enter "
              "it with -z.\n"
              "ERROR: Feature pch-ivr-st\\x1ete gave no report: no data was collected for it during the run.\n"
              "ERROR: Feature sliced gave no report: its data lies outside the result slice.\n");
}

// What the result records beside the messages' metadata: the features collected through
// another's messages, the metadata cut short, the messages left out; and a message of
// configured constants, which is no sample.
TEST_F(FeatureOutcomesTest, TheResultsRecordsGiveTheReason) {
    // a's messages (plug-in 5, metric 0) and b's (5, 1); b's message 9 holds constants only.
    const auto record = [](const std::string& name, const pwr::MetadataValues& values) {
        auto collector = std::make_unique<pwr::CollectorMetadata>(name);
        for (const auto& [key, value] : values) {
            collector->addValue(key, value);
        }
        return collector;
    };
    const std::string noData = "no data was collected for it during the run";
    const std::string cut = "the result's metadata was cut short (r_infoSession.etl is incomplete)";
    const struct {
        const char* name;
        pwr::MetadataValues features;  // the features record; none when empty
        pwr::MetadataValues dataFile;  // data-file entries
        bool aReported;                // a's tables were delivered
        bool bConstantsOnly;           // only b's message of constants arrived (and was taken)
        std::map<std::string, std::string> missing;
        pwr::MetadataValues refused = {};  // the record of refusals; none when empty
    } cases[] = {
        {"a feature left to another reports with it", {{"a", ""}, {"b", ""}, {"left", "a"}}, {}, true, false,
         {{"b", noData}}},
        {"and is named with it, with its reason", {{"a", ""}, {"b", ""}, {"left", "a"}}, {}, false, false,
         {{"a", "its samples gave no table"}, {"b", noData}, {"left", "its samples gave no table"}}},
        {"a cut result names the features whose metadata it lost",
         {{"a", ""}, {"b", ""}, {"lost", ""}, {"lost-too", "gone"}}, {{pwr::kMetadataCutKey, "r_infoSession.etl"}},
         true, false, {{"b", cut}, {"lost", cut}, {"lost-too", cut}}},
        {"a message left out says why nothing was collected", {}, {{pwr::kNotCollectedKey, "b: message X is read on "
                                                                                         "CPU 8"}},
         true, false, {{"b", noData + ": message X is read on CPU 8"}}},
        {"a message of constants is no sample", {}, {}, true, true, {{"b", noData}}},
        // A disk that filled, or a kill: what the result lacks may have held b's data.
        {"a result read in part says its data is not in what was read", {},
         {{pwr::kResultLossKey, "r_sections.pv2 was not written"}}, true, false,
         {{"b", "none of its data is in what could be read of the result, which is incomplete (its losses are "
                "named above)"}}},
        {"a message left out says so in a result read in part too", {},
         {{pwr::kResultLossKey, "r_sections.pv2 was not written"}, {pwr::kNotCollectedKey, "b: message X is read on "
                                                                                            "CPU 8"}},
         true, false, {{"b", noData + ": message X is read on CPU 8"}}},
        // acpi-sstate beside hibernation, which took the ids of their messages first.
        {"a feature whose messages the implicit feature collects is judged by them",
         {{"a", ""}, {"b", ""}, {"sleep", "hibernation"}}, {}, true, false, {{"b", noData}, {"sleep", noData}}},
        // Refused features keep their place in the features record, and their reasons; one
        // collected through a refused one has that reason.
        {"a refusal at set-up is said with its stored reason",
         {{"a", ""}, {"b", ""}, {"gone", ""}, {"through", "gone"}}, {}, true, false,
         {{"b", noData},
          {"gone", "it could not be collected: MSR 0x611 cannot be read on this system"},
          {"through", "it could not be collected: MSR 0x611 cannot be read on this system"}},
         {{"gone", "MSR 0x611 cannot be read on this system"}}},
        {"a refusal without a stored reason", {{"a", ""}, {"b", ""}, {"gone", ""}}, {}, true, false,
         {{"b", noData}, {"gone", "it could not be collected: it was refused when the collection was set up"}},
         {{"gone", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<pwr::Metadata>> owned;
        owned.push_back(record(pwr::kFeaturesRecordName, c.features));
        owned.push_back(record("DATA-FILE", c.dataFile));
        if (!c.refused.empty()) {
            owned.push_back(record(pwr::kRefusedRecordName, c.refused));
        }
        FeatureOutcomes outcomes(withMessages(owned, {{"a", 5, 0, 0, "MSR"},
                                                      {"b", 5, 1, 0, "MSR"},
                                                      {"b", 5, 1, 9, "CONSTANT"},
                                                      {"hibernation", 5, 2, 0, "MSR"}}));
        outcomes.messageArrived(5, 0, 0);
        outcomes.messageHandled(5, 0, 0, true);
        if (c.bConstantsOnly) {
            outcomes.messageArrived(5, 1, 9);
            outcomes.messageHandled(5, 1, 9, true);
        }
        if (c.aReported) {
            outcomes.setDeliveredTags({{"A", std::bitset<256>().set(5)}});
        }
        EXPECT_EQ(outcomes.missingReports(), c.missing);
    }
}

// A result cut before even its features record names the features its stored command line
// asked for (in each way the option is written), except those the metadata kept.
TEST_F(FeatureOutcomesTest, ACutBeforeTheFeaturesRecordNamesTheRequestedFeatures) {
    const std::string cut = "the result's metadata was cut short (r_infoSession.etl is incomplete)";
    pwr::CollectorMetadata dataFile("DATA-FILE");
    dataFile.addValue(pwr::kMetadataCutKey, "r_infoSession.etl");
    pwr::MsgMetadata kept(5, 0, 0);
    kept.setCapName("kept");
    const std::vector<std::string> commandLine = {"-f", "pch-ps-on", "--feature=pkg-pwr", "-fcore-temp", "--feature",
                                                  "kept", "-t", "2", "-o", "out/run"};
    FeatureOutcomes outcomes({&dataFile, &kept});
    outcomes.setCommandLine(commandLine);
    outcomes.messageArrived(5, 0, 0);
    outcomes.messageHandled(5, 0, 0, true);
    outcomes.setDeliveredTags({{"KEPT", std::bitset<256>().set(5)}});
    EXPECT_EQ(outcomes.missingReports(),
              (std::map<std::string, std::string>{{"core-temp", cut}, {"pch-ps-on", cut}, {"pkg-pwr", cut}}));
    EXPECT_FALSE(outcomes.noneReported());
    // A whole result names only what it recorded.
    pwr::CollectorMetadata whole("DATA-FILE");
    FeatureOutcomes wholeOutcomes({&whole, &kept});
    wholeOutcomes.setCommandLine(commandLine);
    EXPECT_EQ(wholeOutcomes.missingReports(),
              (std::map<std::string, std::string>{{"kept", "no data was collected for it during the run"}}));
}

// The logs of traced events are named last of a result's records: a cut that lost their names
// leaves nothing from which an absence of events could be told, nor does a result read in part,
// unless its reader found every traced event up to its stop (a killed run's logs, cut at the
// kill, whose stop is the last record read).
TEST_F(FeatureOutcomesTest, AnAbsenceOfEventsIsToldOnlyOfEventsReadWhole) {
    const struct {
        const char* name;
        pwr::MetadataValues dataFile;
        bool lost;
    } cases[] = {
        {"a whole result", {{"ETL", "_hwSession"}, {"ETL", "_extraSession"}}, false},
        {"a whole result without traced events", {{"ETL", "_hwSession"}}, false},
        {"cut before every log's name", {{pwr::kMetadataCutKey, "r_infoSession.etl"}}, true},
        {"cut after the hardware log's name only",
         {{"ETL", "_hwSession"}, {pwr::kMetadataCutKey, "r_infoSession.etl"}}, true},
        {"cut after the extra log's name",
         {{"ETL", "_hwSession"}, {"ETL", "_extraSession"}, {pwr::kMetadataCutKey, "r_infoSession.etl"}}, false},
        {"cut after the OS log's name", {{"ETL", "_osSession"}, {pwr::kMetadataCutKey, "r_infoSession.etl"}}, false},
        {"read in part", {{"ETL", "_extraSession"}, {pwr::kResultLossKey, "r_infoSession.etl has no end record"}},
         true},
        {"read in part, its traced events whole up to its stop",
         {{"ETL", "_extraSession"},
          {pwr::kResultLossKey, "r_infoSession.etl has no end record"},
          {pwr::kEventsWholeKey, "1"}},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pwr::CollectorMetadata dataFile("DATA-FILE");
        for (const auto& [key, value] : c.dataFile) {
            dataFile.addValue(key, value);
        }
        EXPECT_EQ(FeatureOutcomes({&dataFile}).absenceOfEventsUnknown(), c.lost);
    }
}

// A result none of whose features reported fails; refusals said at set-up are not said
// again by the collection that made them, and still count as giving no report.
TEST_F(FeatureOutcomesTest, NoneReportedCountsRefusalsSaidAtSetUp) {
    pwr::test::ScopedEnvironment environment(PW_LOG_LEVEL_ERROR);
    auto features = std::make_unique<pwr::CollectorMetadata>(pwr::kFeaturesRecordName);
    auto refusals = std::make_unique<pwr::CollectorMetadata>(pwr::kRefusedRecordName);
    features->addValue("kept", "");
    features->addValue("gone", "");
    refusals->addValue("gone", "MSR 0x19C cannot be read on this system");
    auto message = std::make_unique<pwr::MsgMetadata>(4, 0, 0);
    message->setCapName("kept");
    const std::vector<pwr::Metadata*> metadata = {features.get(), refusals.get(), message.get()};
    for (const bool keptReports : {false, true}) {
        SCOPED_TRACE(keptReports ? "kept reports" : "nothing reports");
        environment.errors().clear();
        FeatureOutcomes outcomes(metadata);
        outcomes.setSaidAtSetUp({"gone"});
        if (keptReports) {
            outcomes.messageArrived(4, 0, 0);
            outcomes.messageHandled(4, 0, 0, true);
            outcomes.setDeliveredTags({{"KEPT", std::bitset<256>().set(4)}});
        }
        EXPECT_EQ(outcomes.noneReported(), !keptReports);
        EXPECT_EQ(outcomes.sayMissingReports(), keptReports ? 0u : 1u);
        EXPECT_EQ(environment.errors().text(),
                  keptReports ? "" : "ERROR: Feature kept gave no report: no data was collected for it during the run.\n");
    }
    // Processed again, the refusal is said with its reason.
    FeatureOutcomes again(metadata);
    EXPECT_EQ(again.missingReports().at("gone"), "it could not be collected: MSR 0x19C cannot be read on this system");
    EXPECT_TRUE(again.noneReported());
    // A result of no feature has nothing to fail.
    EXPECT_FALSE(outcomesOf({}).noneReported());
}

// Messages come in runs of one metric, some of them a message of constants only: what each
// feature is said to miss is what the same messages say when every one of them is looked at
// alone (a message of another plug-in between any two).
TEST_F(FeatureOutcomesTest, MessagesInRunsAreJudgedAsEachAlone) {
    std::vector<std::unique_ptr<pwr::Metadata>> owned;
    // a: (5, 0); b: (5, 1), whose message 9 holds constants only; c: (6, 0).
    const std::vector<MessageRow> messages = {
        {"a", 5, 0, 0, "MSR"}, {"b", 5, 1, 0, "MSR"}, {"b", 5, 1, 9, "CONSTANT"}, {"c", 6, 0, 0, "MSR"}};
    const std::vector<pwr::Metadata*> metadata = withMessages(owned, messages);
    std::srand(9303);
    std::set<std::map<std::string, std::string>> seen;
    for (int round = 0; round < 400; ++round) {
        FeatureOutcomes inRuns(metadata);
        FeatureOutcomes alone(metadata);
        // The same runs told by the messages' headers, as the metric manager tells them.
        FeatureOutcomes byHeader(metadata);
        std::size_t current = static_cast<std::size_t>(std::rand()) % messages.size();
        for (int i = std::rand() % 12; i > 0; --i) {
            if (std::rand() % 3 == 0) {
                current = static_cast<std::size_t>(std::rand()) % messages.size();
            }
            const auto sid = static_cast<uint8_t>(messages[current].sid);
            const auto metric = static_cast<uint8_t>(messages[current].metric);
            const auto msg = static_cast<uint8_t>(messages[current].msg);
            const bool accepted = std::rand() % 4 != 0;
            const bool checkingPass = std::rand() % 2 == 0;
            for (FeatureOutcomes* outcomes : {&inRuns, &alone}) {
                if (checkingPass) {
                    outcomes->messageArrived(sid, metric, msg);
                } else {
                    outcomes->messageHandled(sid, metric, msg, accepted);
                }
            }
            pv_driver_msg header{};
            header.tsc = static_cast<uint64_t>(std::rand());
            header.cpuidx = static_cast<uint16_t>(std::rand());
            header.plugin_id = sid;
            header.metric_id = metric;
            header.msg_id = msg;
            header.payload_len = static_cast<uint16_t>(std::rand());
            if (checkingPass) {
                byHeader.messageArrived(header);
            } else {
                byHeader.messageHandled(header, accepted);
            }
            alone.messageArrived(200, 0, 0);
            alone.messageHandled(200, 0, 0, true);
        }
        if (std::rand() % 2 == 0) {
            for (FeatureOutcomes* outcomes : {&inRuns, &alone, &byHeader}) {
                outcomes->setDeliveredTags({{"A", std::bitset<256>().set(5)}});
            }
        }
        const auto missing = alone.missingReports();
        ASSERT_EQ(inRuns.missingReports(), missing) << "round " << round;
        ASSERT_EQ(inRuns.noneReported(), alone.noneReported()) << "round " << round;
        ASSERT_EQ(byHeader.missingReports(), missing) << "round " << round;
        ASSERT_EQ(byHeader.noneReported(), alone.noneReported()) << "round " << round;
        seen.insert(missing);
    }
    // The rounds met features judged in several ways.
    EXPECT_GE(seen.size(), 4u);
}

}  // namespace
