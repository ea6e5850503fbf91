// Display refresh rate: link-rate decoding, the refresh-rate arithmetic, the display record and
// LRR tracker, the collection set-up, the samples and the report's note.
#include "plugins/platform/display/display_rr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "common/metrics/metric_test_support.h"
#include "config/input_msg.h"
#include "config/operation.h"
#include "framework/metadata.h"
#include "plugins/driver_message.h"
#include "plugins/platform/display/display_info.h"
#include "plugins/platform/display/dpll_config.h"

namespace {

// Covers the path from display registers to the refresh-rate report, from the inside out. The
// first tests take the parts alone: decoding the DPLL words into a link rate, keeping the panel's
// timings, and counting the changes that tell the LRR versions. The fixture then runs the whole
// plug-in, where metadata describes the panel, samples bring link and total registers, and each
// rate is credited with the time since the sample before it. Much of the rest is about time that
// must not be credited: registers that were not read, odd payload lengths and sleep. The
// collection set-up, which writes that metadata, comes last.
TEST(DpllConfigTest, TheFirstMatchingRowGivesTheLinkRate) {
    struct Case {
        const char* name;
        uint32_t cfgcr0, cfgcr1;
        uint32_t linkRate;
        const char* clock;
    };
    // The first word holds an integer in its low ten bits and a fraction above them, which is why
    // the fraction is shifted by 10. The second has small fields at bits 2, 6 and 10; 0x48 is 2 <<
    // 2 | 1 << 6. The two qDiv rows differ only in the field at bit 10, which alone moves the rate
    // from 4320 to 2160. Words that match no row give a rate of 0, which the set-up takes as a
    // failure.
    const Case cases[] = {
        {"24 MHz, 5400", 0x151 | 0x4000u << 10, 0x48, 5400, "24 MHz"},
        {"qDiv 2 takes the 2160 row", 0x168, 1u << 2 | 2u << 6 | 2u << 10, 2160, "24 MHz"},
        {"qDiv 0 the 4320 row", 0x168, 1u << 2 | 2u << 6, 4320, "24 MHz"},
        {"the demo's words", 0x01C001A5, 0x48, 5400, "19.2/38.4 MHz"},
        {"38.4 MHz, 6480", 0x1FA | 0x1000u << 10, 2u << 2 | 1u << 6, 6480, "38.4 MHz"},
        {"no row", 0x100, 0x48, 0, "unknown"},
    };
    for (const Case& c : cases) {
        const DpllConfig config(c.cfgcr0, c.cfgcr1);
        EXPECT_EQ(config.m_linkRate, c.linkRate) << c.name;
        EXPECT_EQ(config.m_refClockMHz, c.clock) << c.name;
    }
    EXPECT_EQ(DpllConfig::s_dpllTables.at("38.4 MHz").size(), 6u);
    // 0x01C001A5 shifted right by ten bits is 0x7000; the 0x1A5 below is the integer part.
    EXPECT_EQ(DpllConfig(0x01C001A5, 0x48).m_dcoFraction, 0x7000u);
}

TEST(DpllConfigTest, ControlCodes) {
    const struct {
        uint32_t ctrl1;
        uint32_t rate;
    } cases[] = {{0x0A, 2160}, {0x0E, 0}, {0x00, 2700}, {0x02, 1350}, {0xF9, 1080}};
    // The rate code sits in bits 3:1. 0x0A holds code 5, for 2160; 0xF9 holds code 4, for 1080,
    // with bit 0 and the bits above 3 set to no effect. 0x0E holds code 7, which has no rate and
    // gives 0.
    for (const auto& c : cases) {
        EXPECT_EQ(linkRateFromCtrl1(c.ctrl1), c.rate) << c.ctrl1;
    }
}

TEST(DisplayInfoTest, TimingsAndResolution) {
    DisplayInfo info;
    // Timing fields hold one less than the count, so 0x3FFF becomes 16384. Zero is the exception:
    // it stays 0 and stands for a timing that is not known, not for a count of 1.
    EXPECT_EQ(info.setTiming(HTotal, 0), 0u);
    EXPECT_EQ(info.setTiming(HTotal, 0x3FFF), 16384u);
    info.setTiming(HActive, 1919);
    // Both active sizes are needed; with the width alone there is no resolution yet.
    EXPECT_EQ(info.getResolution(), "unavailable");
    info.setTiming(VActive, 1079);
    EXPECT_EQ(info.getResolution(), "1920 x 1080");
}

TEST(LRRTrackerTest, VersionsFollowTheChangeCounts) {
    struct Sample {
        uint32_t m, hTotal, vTotal, vrrMin, vrrMax;
    };
    struct Case {
        const char* name;
        uint32_t initialH;
        std::vector<Sample> samples;
        std::string versions;
    };
    // In the first case the link M goes from 0x100 to 0x80, which gives 1.0, and the vertical
    // total from 1125 to 1406, which gives 2.5. Limits are pinned when minimum and maximum are
    // equal and not zero, and ten such samples give 2.0. In the last case the only sample differs
    // from the initial values, but without an initial horizontal total it becomes the baseline and
    // counts as no change.
    const Case cases[] = {
        {"link M and vertical total changes", 2200, {{0x100, 2200, 1125, 0, 0}, {0x80, 2200, 1406, 0, 0}}, " 1.0 2.5"},
        {"a zero link M counts nothing", 2200, {{0, 2200, 1125, 0, 0}}, ""},
        {"pinned VRR limits", 2200, std::vector<Sample>(10, {0x100, 2200, 1125, 900, 900}), " 2.0"},
        {"no initial horizontal total", 0, {{0x80, 2200, 1406, 0, 0}}, ""},
    };
    for (const Case& c : cases) {
        LRRTracker tracker;
        tracker.setInitial(0x100, 40, c.initialH, 1125);
        for (const Sample& s : c.samples) {
            tracker.update(s.m, 40, s.hTotal, s.vTotal, s.vrrMin, s.vrrMax);
        }
        EXPECT_EQ(tracker.getVersions(), c.versions) << c.name;
    }
    LRRTracker tracker;
    tracker.setInitial(0x100, 40, 2200, 1125);
    // Each sample is compared with the one before it, not with the initial value: 0x100 to 0x80
    // and back again makes two changes.
    for (uint32_t m : {0x100u, 0x80u, 0x100u}) {
        tracker.update(m, 40, 2200, 1125, 0, 0);
    }
    EXPECT_EQ(tracker.changeCount(LRRTracker::kLinkM), 2);
    // Pinned limits are counted per sample, even though nothing changes from one of these to the
    // next.
    for (int i = 0; i < 10; ++i) {
        tracker.update(0x100, 40, 2200, 1125, 900, 900);
    }
    EXPECT_EQ(tracker.changeCount(LRRTracker::kVLimits), 10);
}

// Holds one plug-in and the helpers for its usual course: post() describes the panel and opens the
// report, sample() sends registers at a time, and delivered() ends the report and lists what came
// out as name=rate@ticks. The first sample is credited with the time from 0, so one at 100 gives
// "@100".
class DisplayRRTest : public pwr::test::MetricTest {
  protected:
    // The run's containers go before the data model they were made in.
    void TearDown() override {
        plugin.beginRun(pwr::RunPhase::kPostProcessing);
        MetricTest::TearDown();
    }
    // A fresh run of the plug-in on a fresh data model, for the next case of a table.
    void renew() {
        TearDown();
        SetUp();
        // The recorded stream outlives the case, so what the last one delivered has to be dropped
        // by hand.
        stream.clear();
    }
    // The demo panel: 1920 x 1080, totals 2200 x 1125, M/N 11/40, a 5,400 MHz link divided by 10.
    static pwr::MetadataValues demoMetadata() {
        // Totals are in the high half and active sizes in the low half, each one less than the
        // count: 0x0897 is 2199, for 2200, and 0x077F is 1919, for 1920. The rate follows as 5400
        // MHz x 0.1 x 11 / 40 = 148.5 MHz, over 2200 x 1125 = 60 Hz. Tests replace entries by
        // their index (1 is the vertical total, 6 the VRR status), so the order must be kept.
        return {{"DISPLAY-RR_HTOTAL-EDP-VALUE_MMIO", "0x0897077F"},
                {"DISPLAY-RR_VTOTAL-EDP-VALUE_MMIO", "0x04640437"},
                {"DISPLAY-RR_LINKM1-EDP-VALUE_MMIO", "11"},
                {"DISPLAY-RR_LINKN1-EDP-VALUE_MMIO", "40"},
                {"DISPLAY-RR_VMIN-EDP-VALUE_MMIO", "0x464"},
                {"DISPLAY-RR_VMAX-EDP-VALUE_MMIO", "0x57D"},
                {"DISPLAY-RR_VRR-STATUS-EDP-VALUE_MMIO", "0x08000000"},
                {"DISPLAY-RR_VERSION_VALUE", "DE-1"},
                {"DDI-CLK-RAW-VALUE", "0"},
                {"DPLL-DIV", "0.1"},
                {"DPLL0-CFGCR0", "29360549"},
                {"DPLL0-CFGCR1", "72"},
                {"LINK-RATE", "5400"}};
    }
    void post(const pwr::MetadataValues& values = demoMetadata()) {
        pwr::MetricMetadata record(1, 0);
        for (const auto& [key, value] : values) {
            record.addValue(key, value);
        }
        // The panel has to be known before the reports start. A failing ASSERT here leaves only
        // this helper, and the calling test goes on.
        ASSERT_EQ(plugin.processMetadata(&record), 0);
        ASSERT_EQ(plugin.initReports(stream.stream(), metadata), 0);
    }
    int sample(uint64_t tsc, const std::vector<uint8_t>& payload, uint16_t cpu = 0) {
        auto message = pwr::test::driverMessage(tsc, {1, 0, 0, cpu}, payload);
        return plugin.process(metadata, &message->record);
    }
    // The registers of a sample: M, N, horizontal and vertical total fields in the high halves.
    static std::vector<uint8_t> registers(uint32_t m, uint32_t n, uint32_t hField, uint32_t vField,
                                          std::vector<uint32_t> more = {}) {
        // Callers pass the total fields as the register has them, one less than the count: 2199
        // with 1124 gives 60 Hz, 2199 with 1405 gives 48 Hz. Extra words follow the four basic
        // ones; the first two of them are the VRR minimum and maximum totals.
        std::vector<uint32_t> words = {m, n, hField << 16 | 1919, vField << 16 | 1079};
        words.insert(words.end(), more.begin(), more.end());
        return pwr::test::wordBytes(words);
    }
    std::vector<std::string> delivered() {
        // The report is ended first, so the list also holds what comes out only at the end. A test
        // can therefore send no more samples after this without renew().
        plugin.finalizeReports();
        return stream.elementsStartingWith("");
    }

    DisplayRR plugin;
};

TEST_F(DisplayRRTest, LinkClockAndRefreshRate) {
    // For GEN13 the clock is the last argument, in kHz. 4294968 x 1000 is just above 2^32
    // (4294967296), so this value shows that the product is not taken in 32 bits.
    EXPECT_EQ(DisplayRR::linkClockHz("GEN13", 5400, 0.1, 4294968), 4294968000.0);
    EXPECT_EQ(DisplayRR::linkClockHz("GEN13", 5400, 0.1, 270000), 270000000.0);
    // Other versions multiply the link rate in MHz by the divider factor: 5400 x 0.1 = 540 MHz.
    // The version is compared with its case, so "gen13" takes this way too and its clock of 270000
    // is not used.
    EXPECT_DOUBLE_EQ(DisplayRR::linkClockHz("DE-1", 5400, 0.1, 0), 540000000.0);
    EXPECT_EQ(DisplayRR::linkClockHz("gen13", 0, 0.0, 270000), 0.0);

    post({{"LINK-RATE", "2700"}, {"DPLL-DIV", "1"}, {"VERSION", "DE-1"}});
    EXPECT_DOUBLE_EQ(plugin.linkClock(), 2.7e9);
    // 2.7 GHz x 11 / 200 = 148.5 MHz, and over 2200 x 1125 that is 60 Hz.
    EXPECT_EQ(plugin.computeRefreshRate(11, 200, 2200, 1125), 60.0);
    // The log is compared as a whole, so it is emptied before the one call that should warn.
    environment->debug().clear();
    environment->env().setVerbosity(PW_LOG_LEVEL_WARNING);
    // A total of 0 would be a division by zero; the function warns and returns 0, which callers
    // take as no rate.
    EXPECT_EQ(plugin.computeRefreshRate(11, 200, 2200, 0), 0.0);
    EXPECT_EQ(logged(), "WARNING: Warning: Invalid refresh rate calculated.  At least one parameter was 0.");
}

TEST_F(DisplayRRTest, AClockThatIsNotFiniteGivesNoRate) {
    // 2700 MHz times 1e308 is beyond the range of a double, so the clock becomes infinite. The
    // rate must then be 0 and not infinite as well.
    post({{"LINK-RATE", "2700"}, {"DPLL-DIV", "1e308"}, {"VERSION", "DE-1"}});
    EXPECT_FALSE(std::isfinite(plugin.linkClock())) << plugin.linkClock();
    EXPECT_EQ(plugin.computeRefreshRate(11, 200, 2200, 1125), 0.0);
}

TEST_F(DisplayRRTest, MetadataDescribesThePanel) {
    post();
    const DisplayInfo* info = plugin.display();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->displayType, 0);
    EXPECT_EQ(info->getResolution(), "1920 x 1080");
    EXPECT_EQ(info->timings[HTotal], 2200u);
    EXPECT_EQ(info->timings[VTotal], 1125u);
    EXPECT_TRUE(info->vrrEnabled);
    // The limits cross over, since a longer frame is a slower one: the minimum rate comes from
    // VMAX, 148.5 MHz / (2200 x 1406) = 48.0 after rounding, and the maximum from VMIN, 148.5 MHz
    // / (2200 x 1125) = 60.
    EXPECT_EQ(info->minRefresh, 48.0);
    EXPECT_EQ(info->maxRefresh, 60.0);
    EXPECT_DOUBLE_EQ(info->pixelClockMHz, 148.5);
}

TEST_F(DisplayRRTest, VrrOffLeavesTheLimitsAtZero) {
    pwr::MetadataValues values = demoMetadata();
    // Entry 6 is the VRR status. The VMIN and VMAX totals are still given, but without the status
    // they are not turned into rates.
    values[6].second = "0";
    post(values);
    EXPECT_EQ(plugin.display()->minRefresh, 0.0);
    EXPECT_EQ(plugin.display()->maxRefresh, 0.0);
}

TEST_F(DisplayRRTest, PayloadLengths) {
    struct Case {
        const char* name;
        std::vector<uint8_t> payload;
        std::vector<std::string> elements;
    };
    const std::vector<uint8_t> shortForm = registers(11, 40, 2199, 1124);
    std::vector<uint8_t> twenty = shortForm;
    // resize() fills up with zero bytes, so the 20 and 28 byte payloads start with valid registers
    // and it is their length alone that rules them out.
    twenty.resize(20);
    std::vector<uint8_t> twentyFour = registers(11, 40, 2199, 1124, {0x464, 0x464});
    std::vector<uint8_t> twentyEight = twentyFour;
    twentyEight.resize(28);
    const std::string sixty = "eDP/Refresh Rate (Hz)=60.0@100";
    // 16 and 24 bytes are read as the four basic registers and 32 bytes with the VRR limits as
    // well. With both limits at 0x464 the panel is held at 1125 lines, so the rate is 60 Hz
    // although the vertical total register says 1406; with limits that differ, the register counts
    // and gives 48 Hz. The other lengths and a zero link N give no element, yet the call still
    // returns 0, as a bad sample is no failure of the run.
    const Case cases[] = {
        {"16 bytes", shortForm, {sixty}},
        {"24 bytes are the short form", twentyFour, {sixty}},
        {"32 bytes with pinned limits: the vertical total is the VRR minimum's",
         registers(11, 40, 2199, 1405, {0x464, 0x464, 0, 0}),
         {sixty}},
        {"32 bytes with free limits", registers(11, 40, 2199, 1405, {0x464, 0x57D, 0, 0}),
         {"eDP/Refresh Rate (Hz)=48.0@100"}},
        {"0 bytes", {}, {}},
        {"3 bytes", {1, 2, 3}, {}},
        {"20 bytes", twenty, {}},
        {"28 bytes", twentyEight, {}},
        {"a zero link N", registers(11, 0, 2199, 1124), {}},
    };
    for (const Case& c : cases) {
        renew();
        post();
        EXPECT_EQ(sample(100, c.payload), 0) << c.name;
        EXPECT_EQ(delivered(), c.elements) << c.name;
    }
}

// A register word of all ones was not read: no rate from that sample (not the rate of a
// total of 8,191 lines), and the loss is said once, naming the register.
TEST_F(DisplayRRTest, ARegisterReadingAllOnesGivesNoRate) {
    post();
    EXPECT_EQ(sample(100, registers(11, 40, 2199, 1124)), 0);
    EXPECT_EQ(sample(200, pwr::test::wordBytes(std::vector<uint32_t>{11, 40, 2199u << 16 | 1919, 0xFFFFFFFFu})), 0);
    // Another register, so it gets a message of its own; the vertical total at 400 has had one and
    // adds none.
    EXPECT_EQ(sample(300, pwr::test::wordBytes(std::vector<uint32_t>{0xFFFFFFFFu, 40, 2199u << 16 | 1919, 1124u << 16 | 1079})), 0);
    EXPECT_EQ(sample(400, pwr::test::wordBytes(std::vector<uint32_t>{11, 40, 2199u << 16 | 1919, 0xFFFFFFFFu})), 0);
    EXPECT_EQ(delivered(), (std::vector<std::string>{"eDP/Refresh Rate (Hz)=60.0@100"}));
    EXPECT_EQ(environment->errors().text(),
              "ERROR: display-rr: The register VTOTAL reads all ones (no reading); the samples that read so are left "
              "out of the report\n"
              "ERROR: display-rr: The register LINKM1 reads all ones (no reading); the samples that read so are left "
              "out of the report\n");
}

// A sample that gives no rate is left out: the time since the last rate is not measured (no
// rate takes it); the next sample reads the registers whole and measures its own interval.
TEST_F(DisplayRRTest, ASampleWithoutARateLeavesItsTimeUnmeasured) {
    std::vector<uint8_t> shortForm = registers(11, 40, 2199, 1124);
    shortForm.resize(20);
    const struct {
        const char* name;
        std::vector<uint8_t> payload;
    } cases[] = {
        {"a total reading all ones", pwr::test::wordBytes(std::vector<uint32_t>{11, 40, 0xFFFFFFFFu, 1124u << 16})},
        {"a VRR limit reading all ones", registers(11, 40, 2199, 1124, {0x464, 0xFFFFFFFFu, 0, 0})},
        {"a zero link N", registers(11, 0, 2199, 1124)},
        {"20 bytes", shortForm},
    };
    for (const auto& c : cases) {
        renew();
        post();
        EXPECT_EQ(sample(100, registers(11, 40, 2199, 1124)), 0) << c.name;
        EXPECT_EQ(sample(200, c.payload), 0) << c.name;
        EXPECT_EQ(sample(300, c.payload), 0) << c.name;
        // This sample is credited with 300 to 400 only. Were its time taken from the last rate, at
        // 100, it would give 48 Hz 300 ticks, 200 of them from samples that measured nothing.
        EXPECT_EQ(sample(400, registers(11, 40, 2199, 1405)), 0) << c.name;
        EXPECT_EQ(sample(500, registers(11, 40, 2199, 1405)), 0) << c.name;
        EXPECT_EQ(delivered(), (std::vector<std::string>{"eDP/Refresh Rate (Hz)=60.0@100", "eDP/Refresh Rate (Hz)=48.0@100",
                                                         "eDP/Refresh Rate (Hz)=48.0@100"}))
            << c.name;
    }
}

// Registers that cycle through 450 ticks at 60 Hz, 450 reading all ones and 100 at 48 Hz,
// sampled every 50: 60 Hz keeps its 450 ticks, not the time that was not read.
TEST_F(DisplayRRTest, TimeNotReadIsCreditedToNoRate) {
    post();
    const std::vector<uint8_t> unread = pwr::test::wordBytes(std::vector<uint32_t>(4, 0xFFFFFFFFu));
    // Nine samples, 50 to 450, give 60 Hz its 450 ticks; nine, 500 to 900, are not read; the two
    // at 950 and 1000 give 48 Hz 100 ticks. The other 450 appear nowhere in the sum.
    for (uint64_t t = 50; t <= 1000; t += 50) {
        EXPECT_EQ(sample(t, t <= 450 ? registers(11, 40, 2199, 1124) : t <= 900 ? unread : registers(11, 40, 2199, 1405)), 0);
    }
    std::map<std::string, uint64_t> credited;
    for (const std::string& element : delivered()) {
        // The ticks follow the last "@" of an element; what comes before it names the display and
        // the rate.
        const std::size_t at = element.rfind('@');
        credited[element.substr(0, at)] += std::stoull(element.substr(at + 1));
    }
    EXPECT_EQ(credited, (std::map<std::string, uint64_t>{{"eDP/Refresh Rate (Hz)=60.0", 450},
                                                        {"eDP/Refresh Rate (Hz)=48.0", 100}}));
}

TEST_F(DisplayRRTest, OneSamplePerTimestamp) {
    post();
    EXPECT_EQ(sample(100, registers(11, 40, 2199, 1124), 0), 0);
    // The second message has the same time stamp and is dropped whole. Its different vertical
    // total must reach neither the rates nor the tracker.
    EXPECT_EQ(sample(100, registers(11, 40, 2199, 1405), 1), 0) << "another processor's read of the same poll";
    EXPECT_EQ(sample(200, registers(11, 40, 2199, 1405)), 0);
    EXPECT_EQ(delivered(), (std::vector<std::string>{"eDP/Refresh Rate (Hz)=60.0@100", "eDP/Refresh Rate (Hz)=48.0@100"}));
    EXPECT_EQ(plugin.tracker().getVersions(), " 2.5");
}

// The samples taken while the machine slept say nothing; the first one after the resume is its
// rate (no display-off rate of 0 Hz), and only the new baseline: no rate takes the sleep.
TEST_F(DisplayRRTest, ASleepIsCreditedToNoRate) {
    post();
    // The machine enters state 4 at 250 and is back in state 1 at 350, so the sample at 300 falls
    // into the sleep.
    environment->env().addSystemStateEvent(250, 4);
    environment->env().addSystemStateEvent(350, 1);
    EXPECT_EQ(sample(100, registers(11, 40, 2199, 1124)), 0);
    EXPECT_EQ(sample(200, registers(11, 40, 2199, 1124)), 0);
    // Each reset is passed on before the sample with the same time stamp.
    EXPECT_EQ(plugin.reset(Plugin::RESET_FROM_STATE_4, 300, metadata), 0);
    EXPECT_EQ(sample(300, registers(11, 40, 2199, 1124)), 0);
    EXPECT_EQ(plugin.reset(Plugin::RESET_FROM_STATE_1, 400, metadata), 0);
    // The first sample after the resume only sets the baseline: the time from 200 to 400 is
    // credited to nobody, and 48 Hz starts with the interval that ends at 500.
    EXPECT_EQ(sample(400, registers(11, 40, 2199, 1405)), 0);
    EXPECT_EQ(sample(500, registers(11, 40, 2199, 1405)), 0);
    EXPECT_EQ(delivered(), (std::vector<std::string>{"eDP/Refresh Rate (Hz)=60.0@100", "eDP/Refresh Rate (Hz)=60.0@100",
                                                     "eDP/Refresh Rate (Hz)=48.0@100"}));
}

TEST_F(DisplayRRTest, RefreshRateHistogram) {
    // Has to be set before the reports run, or the histogram would not be kept for the checks
    // below.
    stream.recordStaticTables = true;
    post();
    EXPECT_EQ(sample(100, registers(11, 40, 2199, 1124)), 0);
    // The 300 ticks up to this sample go to the rate it reads, 48 Hz. With 100 more at 500 that is
    // 400 of 500, or 80 %, and 60 Hz keeps 100, or 20 %.
    EXPECT_EQ(sample(400, registers(11, 40, 2199, 1405)), 0);
    EXPECT_EQ(sample(500, registers(11, 40, 2199, 1405)), 0);
    ASSERT_EQ(plugin.finalizeReports(), 0);
    const pwr::test::RecordedTable& table = stream.table("Display Refresh Rate Summary - Sampled: Histogram");
    EXPECT_EQ(table.header, (std::vector<std::string>{"Display", "20Hz(%)", "24Hz(%)", "30Hz(%)", "40Hz(%)",
                                                      "48Hz(%)", "50Hz(%)", "60Hz(%)", "75Hz(%)", "90Hz(%)",
                                                      "120Hz(%)"}));
    EXPECT_EQ(table.row("eDP"), (std::vector<std::string>{"eDP", "0.0", "0.0", "0.0", "0.0", "80.0", "0.0", "20.0",
                                                          "0.0", "0.0", "0.0"}));
}

// The histogram shows the sleep (and the interval around it that no sample measured) as
// "Unknown(%)": the display is off then, and no rate is counted for it.
TEST_F(DisplayRRTest, TheHistogramShowsASleepAsUnknown) {
    stream.recordStaticTables = true;
    post();
    // No reset is passed to the plug-in here; the recorded state events alone must be enough to
    // find the sleep.
    environment->env().addSystemStateEvent(250, 4);
    environment->env().addSystemStateEvent(350, 1);
    EXPECT_EQ(sample(100, registers(11, 40, 2199, 1124)), 0);
    EXPECT_EQ(sample(200, registers(11, 40, 2199, 1124)), 0);
    EXPECT_EQ(sample(400, registers(11, 40, 2199, 1405)), 0);
    EXPECT_EQ(sample(500, registers(11, 40, 2199, 1405)), 0);
    ASSERT_EQ(plugin.finalizeReports(), 0);
    const pwr::test::RecordedTable& table = stream.table("Display Refresh Rate Summary - Sampled: Histogram");
    EXPECT_EQ(table.header.back(), "Unknown(%)");
    // Of 500 ticks, 60 Hz has the 200 up to the last sample before the sleep, 48 Hz the 100 up to
    // the last sample, and the 200 from 200 to 400 are unknown: 40, 20 and 40 %.
    EXPECT_EQ(table.row("eDP"), (std::vector<std::string>{"eDP", "0.0", "0.0", "0.0", "0.0", "20.0", "0.0", "40.0",
                                                          "0.0", "0.0", "0.0", "40.0"}));
}

TEST_F(DisplayRRTest, ASampleBeforeAnyDisplayRecordIsIgnored) {
    // The reports are started without any metadata, so there is no panel whose timings a sample
    // could use. The sample is accepted with 0 all the same, and nothing comes out.
    ASSERT_EQ(plugin.initReports(stream.stream(), metadata), 0);
    EXPECT_EQ(sample(100, registers(11, 40, 2199, 1124)), 0);
    EXPECT_TRUE(delivered().empty());
}

TEST_F(DisplayRRTest, ReportNote) {
    post();
    EXPECT_EQ(sample(100, registers(11, 40, 2199, 1124)), 0);
    // The vertical total goes from 1125 to 1406 here, which is what puts LRR 2.5 into the note.
    EXPECT_EQ(sample(200, registers(11, 40, 2199, 1405)), 0);
    EXPECT_EQ(plugin.preMetricText(),
              "eDP\n  Resolution: 1920 x 1080\n  Link rate: 5400 MHz\n  LRR Version(s): 2.5\n  VRR Enabled \n"
              "    VRR minimum refresh rate: 48 Hz\n    VRR maximum refresh rate: 60 Hz\n");
    // A sleep between two messages of one id records a system reset.
    const id_config_t id{9, 0, 0};
    environment->env().addSystemStateEvent(150, 4);
    environment->env().addSystemStateEvent(160, 1);
    // The two calls lie on either side of the sleep from 150 to 160; the second one finds it and
    // records the reset.
    for (uint64_t t : {100u, 200u}) {
        environment->env().checkAndRecordReset(id, t);
    }
    ASSERT_TRUE(environment->env().checkResetOccurred());
    // The search text begins with the end of the panel lines, so it also holds the note to its
    // place after them.
    EXPECT_NE(plugin.preMetricText().find(
                  "60 Hz\n\nNote: Display Refresh Rate Histogram shows the time the system slept or hibernated as Unknown"),
              std::string::npos);
}

// A word read at the start that reads all ones was not read: what it describes is left out
// of the note (never taken from its bits), the rest stays, and the loss is said once. A total
// or link word not read leaves the first sample as the tracker's baseline, not a change.
TEST_F(DisplayRRTest, ASetUpWordReadingAllOnesLeavesOutWhatItDescribes) {
    struct Case {
        const char* name;
        std::size_t word;  // in demoMetadata()
        std::string note;
        std::string said;
    };
    const std::string panel = "eDP\n  Resolution: 1920 x 1080\n  Link rate: 5400 MHz\n  LRR Version(s): 2.5\n";
    const std::string noResolution = "eDP\n  Link rate: 5400 MHz\n  LRR Version(s): 2.5\n";
    const std::string vrr = "  VRR Enabled \n";
    const std::string lowest = "    VRR minimum refresh rate: 48 Hz\n";
    const std::string highest = "    VRR maximum refresh rate: 60 Hz\n";
    const std::string samples = " and the samples that read so are left out of the report";
    // What is lost shows what each word feeds. The horizontal total is part of the resolution and
    // of both VRR limits. The vertical total is part of the resolution only, as the limits have
    // totals of their own. Link M is part of the pixel clock, so both limits go. Without VMIN the
    // maximum rate goes and without VMAX the minimum. Without the status the whole VRR block is
    // left out.
    const Case cases[] = {
        {"horizontal total", 0, noResolution + vrr, "register HTOTAL reads all ones (no reading); the resolution" + samples},
        {"vertical total", 1, noResolution + vrr + lowest + highest,
         "register VTOTAL reads all ones (no reading); the resolution" + samples},
        {"link M", 2, panel + vrr, "register LINKM1 reads all ones (no reading); the VRR limits" + samples},
        {"VRR minimum total", 4, panel + vrr + lowest,
         "register VRR-VMIN reads all ones (no reading); the VRR maximum refresh rate" + samples},
        {"VRR maximum total", 5, panel + vrr + highest,
         "register VRR-VMAX reads all ones (no reading); the VRR minimum refresh rate" + samples},
        {"VRR status", 6, panel,
         "VRR status register reads all ones (no reading); the VRR lines are left out of the report"},
    };
    for (const Case& c : cases) {
        renew();
        // The error text is compared as a whole, so nothing from an earlier case may be left in
        // it.
        environment->errors().clear();
        pwr::MetadataValues values = demoMetadata();
        values[c.word].second = "0xFFFFFFFF";
        post(values);
        EXPECT_EQ(sample(100, registers(11, 40, 2199, 1124)), 0);
        // The change from 1125 to 1406 lies between the two samples, so the note still has LRR 2.5
        // when a start word was not read and the first sample became the baseline.
        EXPECT_EQ(sample(200, registers(11, 40, 2199, 1405)), 0);
        EXPECT_EQ(plugin.preMetricText(), c.note) << c.name;
        EXPECT_EQ(environment->errors().text(), "ERROR: display-rr: The " + c.said + "\n") << c.name;
    }
}

// A DPLL word of all ones gives no link rate: the feature is left out at the start, said.
TEST_F(DisplayRRTest, ADpllWordReadingAllOnesLeavesTheFeatureOut) {
    // All that the set-up needs apart from the DPLL words, so that these are the only reason left
    // for it to fail. The mask clears the low 12 bits of the base address: 412316860420 is
    // 0x6000000004 and becomes 0x6000000000.
    const pwr::OptionPairs base = {{"DISPLAY-RR_MMIO-BASEADDR_PCI", "412316860420"},
                                   {"DISPLAY-RR_BASEADDR-MASK_VALUE", "0xFFFFFFFFFFFFF000"},
                                   {"DISPLAY-RR_VERSION_VALUE", "DE-1"},
                                   {"DISPLAY-RR_HTOTAL-EDP-VALUE_MMIO", "143067007"}};
    const struct {
        const char* name;
        pwr::OptionPairs words;
        const char* said;
    } cases[] = {
        {"configuration word", {{"DISPLAY-RR_DPLL0-CFGCR0_VALUE", "0xFFFFFFFF"}, {"DISPLAY-RR_DPLL0-CFGCR1_VALUE", "0x48"}},
         "DPLL configuration register"},
        {"control word", {{"DISPLAY-RR_DPLL-CTRL1_VALUE", "0xFFFFFFFF"}}, "DPLL control register"},
    };
    for (const auto& c : cases) {
        renew();
        environment->errors().clear();
        pwr::OptionPairs options = base;
        options.insert(options.end(), c.words.begin(), c.words.end());
        std::vector<pwr::InputMsg*> messages;
        std::vector<pwr::Metadata*> records;
        // A failed set-up must hand out neither messages nor metadata, as the next two lines
        // check.
        EXPECT_EQ(plugin.initializeCollection(messages, records, "display-rr", options, metadata), 1) << c.name;
        EXPECT_TRUE(messages.empty()) << c.name;
        EXPECT_TRUE(records.empty()) << c.name;
        // (The unit's MMIO read of the DDI clock has no driver behind it and says so too.)
        const std::string said = std::string("ERROR: display-rr: The ") + c.said +
                                 " reads all ones (no reading); no refresh rate can be worked out, and display-rr is "
                                 "left out\n";
        const std::string errors = environment->errors().text();
        EXPECT_NE(errors.find(said), std::string::npos) << c.name << "\n" << errors;
        // The first and the last place found are the same, so the text is there exactly once.
        EXPECT_EQ(errors.find("reads all ones"), errors.rfind("reads all ones")) << c.name << "\n" << errors;
    }
}

TEST_F(DisplayRRTest, WithoutAStoredRateNothingIsReported) {
    post();
    // A zero link N gives no rate, so the run ends with nothing stored. The end still returns 0
    // but writes no table, not even an empty one.
    EXPECT_EQ(sample(100, registers(11, 0, 2199, 1124)), 0);
    EXPECT_EQ(plugin.finalizeReports(), 0);
    EXPECT_TRUE(stream.titles().empty());
}

TEST_F(DisplayRRTest, ADisplayWithoutAResolutionHasNoLines) {
    pwr::MetadataValues values = demoMetadata();
    // The total in the high half stays valid, and only the active height is 0. The resolution is
    // then unavailable and the panel gets no note, but the rates are still worked out and the
    // tables are written.
    values[1].second = "0x04640000";  // no active lines
    post(values);
    EXPECT_EQ(sample(100, registers(11, 40, 2199, 1124)), 0);
    EXPECT_EQ(plugin.preMetricText(), "");
    EXPECT_EQ(plugin.finalizeReports(), 0);
    EXPECT_FALSE(stream.titles().empty());
}

TEST_F(DisplayRRTest, SetUp) {
    struct Case {
        const char* name;
        pwr::OptionPairs options;
        int result;
        std::vector<std::string> metadataKeys;
        // Register reads asked for in all messages together, not the number of messages.
        std::size_t reads;
    };
    // The two OFFSET options are the registers to read in each sample, hence the 2 reads expected
    // below. Entries 4 and 8 are replaced by index for the failing cases, so the order matters.
    const pwr::OptionPairs demo = {{"DISPLAY-RR_MMIO-BASEADDR_PCI", "412316860420"},
                                   {"DISPLAY-RR_BASEADDR-MASK_VALUE", "0xFFFFFFFFFFFFF000"},
                                   {"DISPLAY-RR_LINKM1-EDP-OFFSET_VALUE", "0x70040"},
                                   {"DISPLAY-RR_VTOTAL-EDP-OFFSET_VALUE", "0x7000C"},
                                   {"DISPLAY-RR_DPLL0-CFGCR0_VALUE", "0x01C001A5"},
                                   {"DISPLAY-RR_DPLL0-CFGCR1_VALUE", "0x48"},
                                   {"DISPLAY-RR_DPLL-DIV_VALUE", "10"},
                                   {"DISPLAY-RR_VERSION_VALUE", "DE-1"},
                                   {"DISPLAY-RR_HTOTAL-EDP-VALUE_MMIO", "143067007"},
                                   {"DISPLAY-RR_VRR-STATUS-EDP-VALUE_MMIO", "134217728"}};
    pwr::OptionPairs noPanel = demo;
    // Entry 8 is the horizontal total; a value of 0 means that no eDP panel is running.
    noPanel[8].second = "0";
    pwr::OptionPairs noRow = demo;
    // Entry 4 is the first DPLL word; 0x100 with 0x48 matches no row and gives a link rate of 0.
    noRow[4].second = "0x100";
    // The control word 0x0A would decode to 2160, but GEN13 takes its link clock from the DDI
    // clock, and without one the set-up fails.
    pwr::OptionPairs gen13 = {{"X_VERSION", "GEN13"}, {"X_DPLL-CTRL1", "0x0A"}};
    // The options that the report needs are copied under their own names, in the order given, and
    // the values worked out at set-up follow. Base address, mask and offsets serve only to build
    // the reads and are not among the keys.
    const Case cases[] = {
        {"the demo's options",
         demo,
         0,
         {"DISPLAY-RR_VERSION_VALUE", "DISPLAY-RR_HTOTAL-EDP-VALUE_MMIO", "DISPLAY-RR_VRR-STATUS-EDP-VALUE_MMIO",
          "DDI-CLK-RAW-VALUE", "DPLL-DIV", "DPLL0-CFGCR0", "DPLL0-CFGCR1", "LINK-RATE"},
         2},
        {"no eDP panel", noPanel, 1, {}, 0},
        {"DPLL words of no row", noRow, 1, {}, 0},
        {"GEN13 without a DDI clock", gen13, 1, {}, 0},
    };
    for (const Case& c : cases) {
        std::vector<pwr::InputMsg*> messages;
        std::vector<pwr::Metadata*> records;
        EXPECT_EQ(plugin.initializeCollection(messages, records, "display-rr", c.options, metadata), c.result)
            << c.name;
        std::vector<std::string> keys;
        for (pwr::Metadata* record : records) {
            for (const auto& [key, value] : static_cast<pwr::MetricMetadata*>(record)->getValues()) {
                keys.push_back(key);
                if (key == "DPLL-DIV") {
                    // The option gives a divider of 10 and the metadata holds its reciprocal,
                    // which the link clock is later multiplied by.
                    EXPECT_EQ(value, "0.1");
                }
                if (key == "LINK-RATE") {
                    EXPECT_EQ(value, "5400");
                }
            }
            // The caller owns records and messages alike, and both are deleted once they have been
            // looked at.
            delete record;
        }
        EXPECT_EQ(keys, c.metadataKeys) << c.name;
        std::size_t reads = 0;
        for (pwr::InputMsg* message : messages) {
            EXPECT_EQ(message->getCPUString(), "ALL");
            reads += message->getOperationCount();
            delete message;
        }
        EXPECT_EQ(reads, c.reads) << c.name;
    }
}

}  // namespace
