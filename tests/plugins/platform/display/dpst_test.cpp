// DPST: the collection set-up from the configuration and the displays, the duty cycle of
// each south backlight from the samples, and the report's note.
#include "plugins/platform/display/dpst.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/metrics/metric_test_support.h"
#include "config/input_msg.h"
#include "config/operation.h"
#include "framework/metadata.h"
#include "os/scoped_machine_model.h"
#include "plugins/driver_message.h"
#include "plugins/platform/display/dpst_impl.h"

namespace {

// The two entries mix decimal and hex on purpose of the reader of options: 412316860420 is
// 0x6000000004, and the mask clears its low 12 bits, so the base the tests expect is 0x6000000000.
const pwr::OptionPairs kBase = {{"DPST_MMIO-BASEADDR_PCI", "412316860420"},
                                {"DPST_BASEADDR-MASK_VALUE", "0xFFFFFFFFFFFFF000"}};
// A working first backlight: bit 31 is set in both control words, the frequency is not 0 and the
// duty offset is not 0. The set-up cases break one of these at a time by appending a replacement
// entry.
const pwr::OptionPairs kBacklight1 = {{"DPST_DPST-CTL-A_MMIO", "0x80000000"},
                                      {"DPST_SBLC-PWM-CTL1-VALUE_MMIO", "0x80000000"},
                                      {"DPST_SBLC-PWM-FREQ-VALUE_MMIO", "1000"},
                                      {"DPST_SBLC-PWM-DUTY-OFFSET_VALUE", "0xC8258"}};

// Concatenates the parts in the order given and keeps duplicate keys. The tables depend on that
// order: an override is passed last, and the plug-in is expected to let the later entry for a key
// replace the earlier one.
pwr::OptionPairs joined(std::initializer_list<pwr::OptionPairs> parts) {
    pwr::OptionPairs options;
    for (const pwr::OptionPairs& part : parts) {
        options.insert(options.end(), part.begin(), part.end());
    }
    return options;
}

// Drives one plug-in object through either half of its work: setUp() for the collection side, or
// post(), then sample(), then delivered() for the report side. A table test calls renew() between
// cases, because the containers and the note belong to one run.
class DpstTest : public pwr::test::MetricTest {
  protected:
    // The run's containers go before the data model they were made in.
    void TearDown() override {
        plugin.beginRun(pwr::RunPhase::kPostProcessing);
        MetricTest::TearDown();
    }
    // A fresh run of the plug-in on a fresh data model, for the next case of a table.
    void renew() {
        // Ends the current run before starting another, so every SetUp() is paired with one
        // TearDown(); the framework's own TearDown() then closes the last case. The plug-in object
        // is not replaced, so what it carries between cases is only what beginRun() leaves.
        TearDown();
        SetUp();
        stream.clear();
    }
    // What the collection side produced: the return code, the address of each read in message
    // order, and the metadata pairs in the order they were recorded, which the comparisons check
    // too.
    struct SetUpResult {
        int result;
        std::vector<std::string> addresses;
        pwr::MetadataValues metadata;
    };
    // Runs the collection set-up and flattens its output into plain values that a table can
    // compare. It differs from the framework's SetUp() only in the case of its first letter.
    SetUpResult setUp(const pwr::OptionPairs& options) {
        std::vector<pwr::InputMsg*> messages;
        std::vector<pwr::Metadata*> records;
        // The call is the first initializer, so both lists are filled before the loops below read
        // them.
        SetUpResult out{plugin.initializeCollection(messages, records, "dpst", options, metadata), {}, {}};
        for (pwr::InputMsg* message : messages) {
            EXPECT_EQ(message->getName(), "DPST");
            for (const pwr::Operation* operation : *message) {
                std::string address;
                operation->getSetting("ADDRESS", address);
                out.addresses.push_back(address);
            }
            // The messages and records are handed over as raw pointers and this helper owns them,
            // so each is deleted once its values are copied out.
            delete message;
        }
        for (pwr::Metadata* record : records) {
            // The cast is unchecked and holds only while the feature records nothing but metric
            // metadata. With several records, the values of the last one would be kept.
            out.metadata = static_cast<pwr::MetricMetadata*>(record)->getValues();
            delete record;
        }
        return out;
    }
    // Starts post-processing as a report run does: the metadata first, then the reports that are
    // built from it. The reports are started even when the metadata was refused, so a failing case
    // can still compare its note; the returned code is that of the metadata alone.
    int post(const pwr::MetadataValues& values) {
        pwr::MetricMetadata record(1, 0);
        for (const auto& [key, value] : values) {
            record.addValue(key, value);
        }
        const int result = plugin.processMetadata(&record);
        EXPECT_EQ(plugin.initReports(stream.stream(), metadata), 0);
        return result;
    }
    // Feeds one driver message made of 32-bit words, one per backlight in backlight order, or a
    // single word in the legacy form. The time stamp also sets the duration, since each sample is
    // credited with the ticks since the one before.
    int sample(uint64_t tsc, const std::vector<uint32_t>& words) {
        auto message = pwr::test::driverMessage(tsc, {1, 0, 0, 0}, pwr::test::wordBytes(words));
        return plugin.process(metadata, &message->record);
    }
    // Finalizes the reports as a side effect, so it must come after the last sample of a run and
    // be called once per run.
    std::vector<std::string> delivered() {
        plugin.finalizeReports();
        return stream.elementsStartingWith("");
    }
    std::string note() const { return plugin.implementation()->preMetricText(); }

    // Shared by all cases of a test; renew() resets its run but does not construct it again.
    DPST plugin;
};

TEST_F(DpstTest, SetUp) {
    // The read address is the masked base plus the duty offset, written in decimal: 0x6000000000 +
    // 0xC8258 is 412317680216.
    const std::string duty1 = std::to_string(0x6000000000 + 0xC8258);
    // A result of 0 means the feature is collected and 1 that it is left out, in which case
    // neither reads nor metadata are expected.
    struct Case {
        const char* name;
        pwr::OptionPairs options;
        int result;
        std::vector<std::string> addresses;
        pwr::MetadataValues metadata;
        const char* logged;
    };
    // Most rows are the good configuration with one entry replaced or added. The control value
    // 0x7FFFFFFF has every bit set but bit 31, which shows that this bit alone turns a backlight
    // on. The legacy row records no frequency, because its register carries the frequency along
    // with the duty cycle.
    const Case cases[] = {
        {"backlight 1", joined({kBase, kBacklight1}), 0, {duty1}, {{"SBLC-PWM-FREQ1", "1000"}, {"DPST_ENABLED", "1"}}, ""},
        {"DPST control all ones", joined({kBase, kBacklight1, {{"DPST_DPST-CTL-A_MMIO", "0xFFFFFFFF"}}}), 1, {}, {},
         ""},
        {"backlights 1 and 2",
         joined({kBase, kBacklight1,
                 {{"SBLC-PWM-CTL1_2_VALUE", "0x80000000"},
                  {"SBLC-PWM-FREQ_2_VALUE", "2000"},
                  {"SBLC-PWM-DUTY_2_OFFSET", "0xC8358"}}}),
         0,
         {duty1, std::to_string(0x6000000000 + 0xC8358)},
         {{"SBLC-PWM-FREQ1", "1000"}, {"SBLC-PWM-FREQ2", "2000"}, {"DPST_ENABLED", "1"}},
         ""},
        {"backlight control off", joined({kBase, kBacklight1, {{"DPST_SBLC-PWM-CTL1-VALUE_MMIO", "0x7FFFFFFF"}}}), 1,
         {}, {}, "No active south backlights detected on this system\n"},
        {"no duty offset", joined({kBase, kBacklight1, {{"DPST_SBLC-PWM-DUTY-OFFSET_VALUE", "0"}}}), 1, {}, {},
         "No active south backlights detected on this system\n"},
        {"frequency all ones", joined({kBase, kBacklight1, {{"DPST_SBLC-PWM-FREQ-VALUE_MMIO", "0xFFFFFFFF"}}}), 1, {},
         {}, "No active south backlights detected on this system\n"},
        {"legacy register", joined({kBase, {{"DPST_DPST-CTL-A_MMIO", "0x80000000"}, {"SBLC-PWM-CTL2", "0xC8254"}}}), 0,
         {std::to_string(0x6000000000 + 0xC8254)}, {{"DPST_ENABLED", "1"}}, ""},
        {"a duty key without OFFSET", joined({kBase, kBacklight1, {{"DPST_SBLC-PWM-DUTY_X", "1"}}}), 0, {duty1},
         {{"SBLC-PWM-FREQ1", "1000"}, {"DPST_ENABLED", "1"}},
         "WARNING: dpst: the configuration entry DPST_SBLC-PWM-DUTY_X=1 (backlight 1) is none the feature knows; it "
         "is ignored\n"},
        {"no base address", kBacklight1, 1, {}, {}, ""},
    };
    for (const Case& c : cases) {
        renew();
        const SetUpResult out = setUp(c.options);
        EXPECT_EQ(out.result, c.result) << c.name;
        EXPECT_EQ(out.addresses, c.addresses) << c.name;
        EXPECT_EQ(out.metadata, c.metadata) << c.name;
        EXPECT_NE(logged().find(c.logged), std::string::npos) << c.name << ": " << logged();
    }
    // Belongs to the row without a base address, which checks only the result inside the loop.
    EXPECT_NE(environment->errors().text().find("The MMIO base address of the display registers is 0"),
              std::string::npos);
}

// A word read at the start that reads all ones was not read: DPST's control word leaves the
// feature out, a backlight's control or frequency word that backlight; each is said once.
TEST_F(DpstTest, ASetUpWordReadingAllOnesLeavesOutWhatItDescribes) {
    // Losing the DPST control word costs the whole feature, so no read is left. Losing a word of
    // backlight 2 costs only that backlight: the result stays 0 and the one read of backlight 1
    // remains.
    const struct {
        const char* name;
        pwr::OptionPairs word;
        int result;
        std::size_t reads;
        // The middle of the message; the comparison adds the common prefix and the line end.
        std::string said;
    } cases[] = {
        {"DPST control", {{"DPST_DPST-CTL-A_MMIO", "0xFFFFFFFF"}}, 1, 0,
         "DPST control register reads all ones (no reading); dpst is left out"},
        {"backlight 2 control", {{"SBLC-PWM-CTL1_2_VALUE", "0xFFFFFFFF"}}, 0, 1,
         "backlight control register of SBL 2 reads all ones (no reading); the backlight is left out of the report"},
        {"backlight 2 frequency", {{"SBLC-PWM-FREQ_2_VALUE", "0xFFFFFFFF"}}, 0, 1,
         "backlight frequency register of SBL 2 reads all ones (no reading); the backlight is left out of the "
         "report"},
    };
    const pwr::OptionPairs backlight2 = {{"SBLC-PWM-CTL1_2_VALUE", "0x80000000"},
                                         {"SBLC-PWM-FREQ_2_VALUE", "2000"},
                                         {"SBLC-PWM-DUTY_2_OFFSET", "0xC8358"}};
    for (const auto& c : cases) {
        renew();
        // The comparison below is exact, so text left by an earlier case would make it fail.
        environment->errors().clear();
        // The damaged word comes last: it replaces the backlight's good one.
        const SetUpResult out = setUp(joined({kBase, kBacklight1, backlight2, c.word}));
        EXPECT_EQ(out.result, c.result) << c.name;
        EXPECT_EQ(out.addresses.size(), c.reads) << c.name;
        // Equality, not a search, is what proves that the loss is said once and that nothing else
        // is reported.
        EXPECT_EQ(environment->errors().text(), "ERROR: dpst: The " + c.said + "\n") << c.name;
    }
}

// Checks the DISPLAY-INFO entry, whose fields are adapter, panel, power savings mode and
// aggressiveness level, separated by colons. A colon inside a name would add a field, so "Vexel:
// UHD" has to be stored as "Vexel- UHD".
TEST_F(DpstTest, DisplaysGiveTheirSettings) {
    const std::string dir = pwr::test::makeTempDir("dpst-displays");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the loop loads it.
    std::ofstream(dir + "/colon.json")
        << R"({"base": ")" << pwr::test::sourceDir()
        << R"(/sim/machines/demo.json", "patch": [{"op": "replace", "path": "/displays/0/deviceString", "value": "Vexel: UHD"}]})";
    struct Case {
        std::string model;
        std::string info;
    };
    const Case cases[] = {
        {pwr::test::sourceDir() + "/sim/machines/demo.json", "Integrated Graphics Adapter:Built-in Panel:false\n:2"},
        {dir + "/colon.json", "Vexel- UHD:Built-in Panel:false\n:2"},
    };
    for (const Case& c : cases) {
        // Has to stay in scope during setUp(), which reads the displays from the model in force.
        pwr::test::ScopedMachineModel model(c.model);
        ASSERT_TRUE(model.loaded()) << c.model;
        const SetUpResult out = setUp(joined({kBase, kBacklight1}));
        ASSERT_EQ(out.result, 0);
        // Guards the index below: the frequency and the enabled flag come first, and the display
        // is the third entry.
        ASSERT_EQ(out.metadata.size(), 3u);
        EXPECT_EQ(out.metadata[2], (std::pair<std::string, std::string>{"DISPLAY-INFO0", c.info})) << c.model;
    }
}

// The percentage is the duty word times 100 over the frequency from the metadata: 250 of 1000
// gives 25.0. Each case takes a single sample at 100, so its duration of 100 is counted from 0.
TEST_F(DpstTest, DutyCyclePercent) {
    struct Case {
        const char* name;
        pwr::MetadataValues metadata;
        std::vector<uint32_t> words;
        int result;
        std::vector<std::string> elements;
        const char* note;
    };
    // The legacy word holds the duty in its low 16 bits and the frequency in its high 16, so 50
    // and 100 give 50.0. A frequency of 0 yields 0.0 instead of a division, and 300 of 200 is
    // capped at 100.0; both are counted in the note. A message too short for its backlights is
    // refused with 1 and delivers nothing, while a disabled feature accepts the sample and
    // delivers nothing.
    const Case cases[] = {
        {"legacy halves", {{"DPST_ENABLED", "1"}}, {50 | 100u << 16}, 0, {"SBL 1/-=50.0@100"},
         "South Backlight 1 (SBL 1) PWM Frequency (Hz): 100\n"},
        {"frequency 0 of backlight 2",
         {{"SBLC-PWM-FREQ1", "1000"}, {"SBLC-PWM-FREQ2", "0"}, {"DPST_ENABLED", "1"}},
         {250, 7},
         0,
         {"SBL 1/-=25.0@100", "SBL 2/-=0.0@100"},
         "Invalid Backlight PWM Frequency : 0. (1 occurrences)\n\n"},
        {"a duty above the frequency", {{"SBLC-PWM-FREQ1", "200"}, {"DPST_ENABLED", "1"}}, {300}, 0,
         {"SBL 1/-=100.0@100"},
         "Invalid Backlight PWM Duty Cycle samples (% > 100) - histogram may be inaccurate. (1 occurrences)\n\n"},
        {"20.7 %", {{"SBLC-PWM-FREQ1", "1000"}, {"DPST_ENABLED", "1"}}, {207}, 0, {"SBL 1/-=20.7@100"}, ""},
        {"4 bytes for two backlights",
         {{"SBLC-PWM-FREQ1", "1000"}, {"SBLC-PWM-FREQ2", "1000"}, {"DPST_ENABLED", "1"}},
         {250},
         1,
         {},
         ""},
        {"DPST off", {{"SBLC-PWM-FREQ1", "1000"}, {"DPST_ENABLED", "0"}}, {250}, 0, {}, "Enabled: false\n"},
    };
    for (const Case& c : cases) {
        renew();
        ASSERT_EQ(post(c.metadata), 0) << c.name;
        EXPECT_EQ(sample(100, c.words), c.result) << c.name;
        EXPECT_NE(note().find(c.note), std::string::npos) << c.name << ": " << note();
        EXPECT_EQ(delivered(), c.elements) << c.name;
    }
}

// A duty word reading all ones was not read: no duty cycle (not 100 %) for that backlight
// in that sample, and its time since its last sample is not measured; the word is read whole,
// so its next sample measures its own interval. The other backlight keeps its values, and the
// loss is said once.
TEST_F(DpstTest, ADutyWordReadingAllOnesIsNoDutyCycle) {
    ASSERT_EQ(post({{"SBLC-PWM-FREQ1", "1000"}, {"SBLC-PWM-FREQ2", "1000"}, {"DPST_ENABLED", "1"}}), 0);
    EXPECT_EQ(sample(100, {250, 500}), 0);
    EXPECT_EQ(sample(200, {0xFFFFFFFFu, 500}), 0);
    EXPECT_EQ(sample(300, {300, 0xFFFFFFFFu}), 0);
    EXPECT_EQ(sample(400, {400, 600}), 0);
    EXPECT_EQ(sample(500, {500, 700}), 0);
    // Sample 200 lacks SBL 1 and sample 300 lacks SBL 2. The value that follows each gap still
    // lasts 100 ticks, not 200: SBL 1 at 300 is 30.0@100.
    EXPECT_EQ(delivered(), (std::vector<std::string>{"SBL 1/-=25.0@100", "SBL 2/-=50.0@100", "SBL 2/-=50.0@100",
                                                     "SBL 1/-=30.0@100", "SBL 1/-=40.0@100", "SBL 2/-=60.0@100",
                                                     "SBL 1/-=50.0@100", "SBL 2/-=70.0@100"}));
    // Taken as a number, all ones would be far above the frequency and count as an invalid sample,
    // so it must be dropped before the percentage is computed.
    EXPECT_EQ(note().find("% > 100"), std::string::npos) << note();
    // Once per word, as it is first seen.
    EXPECT_EQ(environment->errors().text(),
              "ERROR: dpst: The backlight duty cycle word of SBL 1 reads all ones (no reading); the samples that read "
              "so are left out of the report\n"
              "ERROR: dpst: The backlight duty cycle word of SBL 2 reads all ones (no reading); the samples that read "
              "so are left out of the report\n");

    // The legacy word holds the duty cycle and the frequency: all ones is neither.
    renew();
    ASSERT_EQ(post({{"DPST_ENABLED", "1"}}), 0);
    // Split into halves, this word would read 65535 of 65535, a believable 100 %, so the whole
    // word has to be tested before it is split. The sample is still accepted with 0.
    EXPECT_EQ(sample(100, {0xFFFFFFFFu}), 0);
    EXPECT_TRUE(delivered().empty());
}

// Each duty cycle counts in the first bucket whose limit is not below its whole part.
TEST_F(DpstTest, DutyCycleHistogram) {
    // Switched on before the run starts, so that the summary tables are kept for the lookup below.
    stream.recordStaticTables = true;
    ASSERT_EQ(post({{"SBLC-PWM-FREQ1", "1000"}, {"DPST_ENABLED", "1"}}), 0);
    EXPECT_EQ(sample(100, {207}), 0);  // 20.7 %: <=20
    EXPECT_EQ(sample(200, {500}), 0);  // 50 %: <=60
    EXPECT_EQ(sample(400, {1000}), 0);  // 100 %: <=100
    ASSERT_EQ(plugin.finalizeReports(), 0);
    const pwr::test::RecordedTable& table =
        stream.table("DPST - Backlight PWM Duty Cycle Percent Summary - Sampled: Histogram");
    EXPECT_EQ(table.header,
              (std::vector<std::string>{"Backlight", "<=20(%)", "<=40(%)", "<=60(%)", "<=80(%)", "<=100(%)"}));
    // The shares are of time, not of samples: the intervals are 100, 100 and 200 of 400 ticks,
    // hence 25, 25 and 50 %.
    EXPECT_EQ(table.row("SBL 1"), (std::vector<std::string>{"SBL 1", "25.0", "0.0", "25.0", "0.0", "50.0"}));
}

// Duty words that cycle through 450 ticks at 15 %, 450 reading all ones and 100 at 90 %,
// sampled every 50: 15 % keeps its 450 ticks, not the time that was not read, and 90 % its 100
// (a duty word is read whole: the first sample read after those left out measures its own
// interval). A message of another length leaves every backlight out in the same way.
TEST_F(DpstTest, TimeNotReadIsCreditedToNoDutyCycle) {
    // The second row sends two words where one backlight expects one; 150 would be a valid duty if
    // the length were not checked.
    const struct {
        const char* name;
        std::vector<uint32_t> notRead;
    } cases[] = {{"all ones", {0xFFFFFFFFu}}, {"another length", {150, 150}}};
    for (const auto& c : cases) {
        renew();
        ASSERT_EQ(post({{"SBLC-PWM-FREQ1", "1000"}, {"DPST_ENABLED", "1"}}), 0);
        for (uint64_t t = 50; t <= 1000; t += 50) {
            // The result is deliberately left unchecked, since a message of the wrong length may
            // be refused. Samples 50 to 450 are nine at 15 %, 500 to 900 are nine not read, and
            // 950 and 1000 are two at 90 %.
            sample(t, t <= 450 ? std::vector<uint32_t>{150} : t <= 900 ? c.notRead : std::vector<uint32_t>{900});
        }
        std::map<std::string, uint64_t> credited;
        for (const std::string& element : delivered()) {
            const std::size_t at = element.rfind('@');
            // Sums the ticks per value: "SBL 1/-=15.0@50" adds 50 under "SBL 1/-=15.0".
            credited[element.substr(0, at)] += std::stoull(element.substr(at + 1));
        }
        // Were the gap credited to the sample after it, 90 % would get 550 ticks instead of 100.
        EXPECT_EQ(credited, (std::map<std::string, uint64_t>{{"SBL 1/-=15.0", 450}, {"SBL 1/-=90.0", 100}})) << c.name;
    }
}

// The time a duty word did not read shows in the histogram as "Unknown(%)", not in a duty-cycle
// bucket; the sample after it measures its own interval.
TEST_F(DpstTest, TheHistogramShowsTimeNotReadAsUnknown) {
    stream.recordStaticTables = true;
    ASSERT_EQ(post({{"SBLC-PWM-FREQ1", "1000"}, {"DPST_ENABLED", "1"}}), 0);
    EXPECT_EQ(sample(100, {150}), 0);
    EXPECT_EQ(sample(200, {0xFFFFFFFFu}), 0);
    EXPECT_EQ(sample(300, {900}), 0);
    EXPECT_EQ(sample(400, {900}), 0);
    ASSERT_EQ(plugin.finalizeReports(), 0);
    const pwr::test::RecordedTable& table =
        stream.table("DPST - Backlight PWM Duty Cycle Percent Summary - Sampled: Histogram");
    // The extra column appears when there is time not read; the histogram test above, with every
    // sample read, has none.
    EXPECT_EQ(table.header, (std::vector<std::string>{"Backlight", "<=20(%)", "<=40(%)", "<=60(%)", "<=80(%)",
                                                      "<=100(%)", "Unknown(%)"}));
    // Of 400 ticks, 100 are at 15 %, 200 at 90 % and 100 not read. The unread time stays in the
    // total, so the row still adds up to 100.
    EXPECT_EQ(table.row("SBL 1"), (std::vector<std::string>{"SBL 1", "25.0", "0.0", "0.0", "0.0", "50.0", "25.0"}));
}

// The samples taken while the machine slept say nothing; the first one after the resume is its
// duty cycle (no backlight-off 0 %), and only the new baseline: no duty cycle takes the sleep.
TEST_F(DpstTest, ASleepIsCreditedToNoDutyCycle) {
    ASSERT_EQ(post({{"SBLC-PWM-FREQ1", "1000"}, {"DPST_ENABLED", "1"}}), 0);
    // The machine sleeps from 250 to 350. The events are in place before the first sample, as they
    // would be in a finished recording.
    environment->env().addSystemStateEvent(250, 4);
    environment->env().addSystemStateEvent(350, 1);
    EXPECT_EQ(sample(100, {500}), 0);
    EXPECT_EQ(sample(200, {500}), 0);
    // Each reset comes just before the sample it announces. Its result of 0 leaves the sample to
    // be processed, so the plug-in itself has to keep the sleep out of the durations.
    EXPECT_EQ(plugin.reset(Plugin::RESET_FROM_STATE_4, 300, metadata), 0);
    EXPECT_EQ(sample(300, {900}), 0);
    EXPECT_EQ(plugin.reset(Plugin::RESET_FROM_STATE_1, 400, metadata), 0);
    EXPECT_EQ(sample(400, {150}), 0);
    EXPECT_EQ(sample(500, {150}), 0);
    // The 90 % read at 300 and the first 15 % at 400 are missing; only the sample at 500 measures
    // again, for its own 100 ticks.
    EXPECT_EQ(delivered(), (std::vector<std::string>{"SBL 1/-=50.0@100", "SBL 1/-=50.0@100", "SBL 1/-=15.0@100"}));
}

TEST_F(DpstTest, DisplayInfoInTheNote) {
    struct Case {
        const char* name;
        pwr::MetadataValues metadata;
        int result;
        std::string text;
    };
    // The line end stored after "false" is carried into the note, which is why a blank line
    // precedes the level there. With two displays only the last one's settings are shown. The row
    // with three fields fails at its first entry, so the frequency after it never reaches the
    // note, which keeps just its opening line.
    const Case cases[] = {
        {"the demo's display",
         {{"SBLC-PWM-FREQ1", "1000"}, {"DPST_ENABLED", "1"},
          {"DISPLAY-INFO0", "Integrated Graphics Adapter:Built-in Panel:false\n:2"}},
         0,
         "Display Power Saving Technology (DPST) Enabled: true\nSouth Backlight 1 (SBL 1) PWM Frequency (Hz): 1000\n"
         "\nIntegrated Graphics Adapter, Built-in Panel\n  Enhanced Power Savings Mode (EPSM) Enabled: false\n\n"
         "  DPST Aggressiveness Level: 2\n"},
        {"the last display's settings",
         {{"SBLC-PWM-FREQ1", "1000"}, {"DPST_ENABLED", "1"}, {"DISPLAY-INFO0", "A:B:true\n:1"},
          {"DISPLAY-INFO1", "Display Adapter:Panel:N/A:N/A"}},
         0,
         "Display Power Saving Technology (DPST) Enabled: true\nSouth Backlight 1 (SBL 1) PWM Frequency (Hz): 1000\n"
         "\nDisplay Adapter, Panel\n  Enhanced Power Savings Mode (EPSM) Enabled: N/A\n"
         "  DPST Aggressiveness Level: N/A\n"},
        {"three tokens",
         {{"DISPLAY-INFO0", "A:B:true"}, {"SBLC-PWM-FREQ1", "1000"}},
         1,
         "Display Power Saving Technology (DPST) Enabled: false\n"},
    };
    for (const Case& c : cases) {
        renew();
        // Not an ASSERT, because one row is meant to return 1 and its note is compared all the
        // same.
        EXPECT_EQ(post(c.metadata), c.result) << c.name;
        EXPECT_EQ(note(), c.text) << c.name;
    }
    // One search string spans both lines, so it also checks their order: the parser reports the
    // wrong field count first, then its caller names the entry that failed.
    EXPECT_NE(environment->errors().text().find(
                  "ERROR: DPST::Impl::addActiveDisplayInfoToPreMetricText: Invalid number of ':' delimited tokens in "
                  "DISPLAY-INFO. Expected 4\nERROR: DPST::Impl::processMetadata: Failed to process message metadata "
                  "for DISPLAY-INFO0\n"),
              std::string::npos)
        << environment->errors().text();
}

}  // namespace
