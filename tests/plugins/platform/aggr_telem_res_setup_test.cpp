// The residency worker before its first sample: the time scale derived from the crystal
// clock at collection set-up, and the settings and counter fields read back from metadata.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/metrics/metric_test_support.h"
#include "framework/metadata.h"
#include "plugins/platform/telemetry/aggr_telem_res_instance.h"

namespace {

// Drives a residency worker directly, without the plug-in around it, through the steps that come
// before a sample. The helper runs the collection set-up on a new worker and hands back the pairs
// it wrote, so a case sets an option list against a result, a scale and a log line. The metadata
// test goes the other way: it feeds pairs to a worker and reads the parsed state through the
// accessors. The last test starts the reports and then asks the worker's metric for its tag.
// Workers are local to a call or a loop pass, so no setting carries over between cases.
class ResidencySetupTest : public pwr::test::MetricTest {
  protected:
    // The pairs of the metadata the set-up writes; empty with a result of 1 when it fails.
    int setUp(const pwr::OptionPairs& options, pwr::MetadataValues& written, float clockMHz = 2400.0f) {
        AggrTelemResInstance instance(1, 4, "igfx-busy", "Busy", "");
        std::vector<pwr::InputMsg*> messages;
        std::vector<pwr::Metadata*> records;
        // The scale is this frequency over the crystal clock, both in MHz: 2400 / 24 = 100 and
        // 2400 / 19.2 = 125, the two nonzero scales in the table below.
        metadata.pvaClockFreqMHz = clockMHz;
        const int result = instance.initializeCollection(messages, records, "igfx-busy", options, metadata);
        EXPECT_TRUE(messages.empty());
        EXPECT_LE(records.size(), 1u);
        written.clear();
        for (pwr::Metadata* record : records) {
            // The pairs are taken before the record is deleted; the caller owns the records the
            // set-up hands out.
            written = static_cast<pwr::MetricMetadata*>(record)->getValues();
            delete record;
        }
        return result;
    }
};

TEST_F(ResidencySetupTest, TheTimeScaleComesFromTheCrystalClock) {
    struct Case {
        const char* name;
        pwr::OptionPairs options;
        int result;
        const char* scale;    // the CALC-SCALE written, when the set-up succeeds
        const char* message;  // a line the set-up logs
    };
    // The index bits are a high:low range cut out of the straps, and the result is looked up among
    // the numbered clocks. 0x20 has only bit 5 set, so bits 6:5 give 1 and "1-24" means 24 MHz.
    // 0x3 under 1:0 gives 3, but the clocks end at 2, so the set-up fails. An incomplete set of
    // clock options is a failure too, while no clock option at all succeeds with a scale of 0.
    const Case cases[] = {
        {"straps bits 6:5 pick clock 1, 24 MHz",
         {{"F_CLK_CLOCK-ENCODING", "0-19.2,1-24,2-38.4"},
          {"F_CLK_STRAPS", "0x20"},
          {"F_CLK_CLOCK-INDEX-BITS", "6:5"}},
         0,
         "100",
         "INFO: Adding clock value: 1-24\n"},
        {"index bits 3:0 are bits like any other",
         {{"F_CLK_CLOCK-ENCODING", "0-19.2,1-24"},
          {"F_CLK_STRAPS", "0x1"},
          {"F_CLK_CLOCK-INDEX-BITS", "3:0"}},
         0,
         "100",
         ""},
        {"straps of 0 pick clock 0",
         {{"F_CLK_CLOCK-ENCODING", "0-19.2,1-24"}, {"F_CLK_STRAPS", "0"}, {"F_CLK_CLOCK-INDEX-BITS", "3:0"}},
         0,
         "125",
         ""},
        {"the crystal clock given wins",
         {{"F_CLK_CLOCK-ENCODING", "0-19.2,1-24"}, {"F_CLK_XTAL-CLOCK", "19.2"}},
         0,
         "125",
         ""},
        {"a malformed clock part",
         {{"F_CLK_CLOCK-ENCODING", "0-19.2-1"}},
         1,
         "",
         "ERROR: Malformed clock encoding: 0-19.2-1\n"},
        {"clocks without straps",
         {{"F_CLK_CLOCK-ENCODING", "0-19.2,1-24"}, {"F_CLK_CLOCK-INDEX-BITS", "3:0"}},
         1,
         "",
         "WARNING: Incomplete clock encoding defined in config\n"},
        {"an index past the clocks",
         {{"F_CLK_CLOCK-ENCODING", "0-19.2,1-24,2-38.4"},
          {"F_CLK_STRAPS", "0x3"},
          {"F_CLK_CLOCK-INDEX-BITS", "1:0"}},
         1,
         "",
         "WARNING: Could not extract XTAL clock value from STRAPs\n"},
        {"no clock at all",
         {{"F_A-COUNTER0_X", "7:0"}},
         0,
         "0",
         "DEBUG: Could not find xtalClock information, no time scaling will be done on residency data\n"},
    };
    for (const Case& c : cases) {
        pwr::test::ScopedEnvironment scope(PW_LOG_LEVEL_INFO);
        pwr::MetadataValues written;
        EXPECT_EQ(setUp(c.options, written), c.result) << c.name;
        // Errors go to a stream of their own, so both are joined and a case need not say where its
        // line lands.
        const std::string logged = scope.debug().text() + scope.errors().text();
        EXPECT_NE(logged.find(c.message), std::string::npos) << c.name << "\n" << logged;
        if (c.result != 0) {
            EXPECT_TRUE(written.empty()) << c.name;
            continue;
        }
        // back() on an empty list is undefined, hence an ASSERT, which ends the whole test and not
        // just this case.
        ASSERT_FALSE(written.empty()) << c.name;
        // The scale is the last pair written, after the options that were copied.
        EXPECT_EQ(written.back(), (std::pair<std::string, std::string>{"CALC-SCALE", c.scale})) << c.name;
        for (const auto& [key, value] : written) {
            EXPECT_EQ(key.find("CLOCK"), std::string::npos) << c.name << ": the clock keys are not copied";
        }
    }
}

TEST_F(ResidencySetupTest, MetadataGivesSettingsAndFields) {
    struct Case {
        const char* name;
        pwr::MetadataValues values;
        int result;
        uint8_t position;
    };
    // The position is kept in 8 bits: "LAST" is stored as 255, and 258 becomes 258 - 256 = 2. In
    // the last case the pairs are read in order, so 3 is stored, the key without a third part
    // stops the reading with 1, and the 4 is not reached.
    const Case cases[] = {
        {"LAST", {{"X_CFG_DEFAULT-STATE-POSITION", "LAST"}}, 0, 255},
        {"2", {{"X_CFG_DEFAULT-STATE-POSITION", "2"}}, 0, 2},
        {"258 keeps its low 8 bits", {{"X_CFG_DEFAULT-STATE-POSITION", "258"}}, 0, 2},
        {"a two-part key ends the reading; what came before stays",
         {{"X_CFG_DEFAULT-STATE-POSITION", "3"},
          {"X_A-COUNTER0", "7:0"},
          {"X_CFG_DEFAULT-STATE-POSITION", "4"}},
         1,
         3},
    };
    for (const Case& c : cases) {
        pwr::test::ScopedEnvironment scope(PW_LOG_LEVEL_WARNING);
        AggrTelemResInstance instance(1, 4, "igfx-busy", "Busy", "");
        pwr::MetricMetadata record(1, 4);
        for (const auto& [key, value] : c.values) {
            record.addValue(key, value);
        }
        EXPECT_EQ(instance.processMetadata(&record), c.result) << c.name;
        // Checked after a failure as well: the reading does not roll back what it has already
        // stored.
        EXPECT_EQ(instance.defaultStatePosition(), c.position) << c.name;
        if (c.result != 0) {
            EXPECT_EQ(scope.debug().text(), "WARNING: One or both of counter and IP names not found\n");
        }
    }

    AggrTelemResInstance instance(1, 4, "igfx-busy", "Busy", "");
    pwr::MetricMetadata record(1, 4);
    // The middle part of the key splits at the dash into the name C2:RES and the counter COUNTER0,
    // and the value 7:0 gives the high and low bit. The name splits again at the colon into the
    // group C2 and the state RES.
    record.addValue("PKG_C2:RES-COUNTER0_MASK", "7:0");
    record.addValue("X_CALC-SCALE", "2.5");
    ASSERT_EQ(instance.processMetadata(&record), 0);
    // Has to hold before the next line, since at() throws for a counter that is not there.
    ASSERT_EQ(instance.counterIps().count("COUNTER0"), 1u);
    const pwr::IP& ip = instance.counterIps().at("COUNTER0").front();
    EXPECT_EQ(ip.name, "C2:RES");
    EXPECT_EQ(ip.msb, 7);
    EXPECT_EQ(ip.lsb, 0);
    EXPECT_EQ(instance.attributes(), (std::vector<std::pair<std::string, std::string>>{{"C2:RES", "C2"}}));
    EXPECT_EQ(instance.getStateName("C2:RES"), "RES");
    EXPECT_EQ(instance.calcScale(), 2.5);
}

// The feature switch tag is the name in capitals, "PMT-" before it unless it holds "PMT".
TEST_F(ResidencySetupTest, TheFeatureSwitchTagNamesPmtOnce) {
    for (const auto& [name, tag] : std::vector<std::pair<std::string, std::string>>{
             {"igfx-busy", "PMT-IGFX-BUSY"}, {"pmt-cpu-pkg-cstate", "PMT-CPU-PKG-CSTATE"}}) {
        AggrTelemResInstance instance(1, 4, name, "Title", "");
        // A null report stream is enough here, as the test looks at the metric and not at any
        // output.
        ASSERT_EQ(instance.initReports(nullptr, metadata), 0);
        EXPECT_EQ(instance.metric()->getFeatureSwitchTag(), tag);
    }
}

}  // namespace
