// PCH IP latency limit: the option lat-limit-ip across runs, the IP list's checks, the control
// register's value, the residencies from the counters and the reset rules.
#include "plugins/platform/pmc/latency_limit.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/metrics/metric_test_support.h"
#include "framework/metadata.h"
#include "plugins/driver_message.h"
#include "plugins/platform/link/link_test_support.h"

namespace {

using pwr::test::driverMessage;
using pwr::test::valuesRecord;
using pwr::test::wordPayload;
using Names = std::vector<std::string>;
using Values = std::vector<std::pair<std::string, std::string>>;

// Drives one LatencyLimit plug-in through its collection set-up and its reports, and checks the
// log, the error text and the report stream. Most collection tests hand over an option, call
// setUpCollection and read the IP list or the control value from the implementation object. The
// report tests call setUpReports first, since it supplies the constants and the IP order by which
// the counters are read. They then feed samples in time order and call finalizeReports before they
// look at the elements.
constexpr int kLatencyLimitTestSid = 25;
// A CTL-DEV key carries the code of an IP, a STARTING-BIT key the bit at which a slot of the
// register begins. Slots at bits 0, 8 and 16 leave room for three IPs, although four have codes.
const pwr::OptionPairs kCodes = {{"LAT-LIM-RES_CTL-DEV_SPA", "1"},
                                 {"LAT-LIM-RES_CTL-DEV_SPB", "2"},
                                 {"LAT-LIM-RES_CTL-DEV_SPC", "3"},
                                 {"LAT-LIM-RES_CTL-DEV_XHCI", "4"},
                                 {"LAT-LIM-RES_LAT-LIM-CTL-IP0_STARTING-BIT", "0"},
                                 {"LAT-LIM-RES_LAT-LIM-CTL-IP1_STARTING-BIT", "8"},
                                 {"LAT-LIM-RES_LAT-LIM-CTL-IP2_STARTING-BIT", "16"}};

class LatencyLimitTest : public pwr::test::MetricTest {
  protected:
    void SetUp() override {
        MetricTest::SetUp();
        plugin.setSID(kLatencyLimitTestSid);
        plugin.beginRun(pwr::RunPhase::kCollection);
    }
    // The set-up of a run with the INIT pairs; the machine has no collector, so a list that
    // passes its checks ends in the failed register write.
    int setUpCollection(const pwr::OptionPairs& pairs = kCodes) {
        std::vector<pwr::InputMsg*> messages;
        // The fixture owns the raw records in the list, and a test may set up several runs, so
        // those of the run before are deleted first.
        for (pwr::Metadata* record : added) {
            delete record;
        }
        // Without this the list would keep dangling pointers, and TearDown would delete them a
        // second time.
        added.clear();
        return plugin.initializeCollection(messages, added, "pch-ip-lat-limit", pairs, metadata);
    }
    std::string errors() const { return environment->errors().text(); }
    // The pointer is dereferenced without a check, so the tests call setUpCollection before they
    // use this.
    LatencyLimit::Impl& impl() { return *static_cast<LatencyLimit::Impl*>(plugin.implementation()); }
    void TearDown() override {
        for (pwr::Metadata* record : added) {
            delete record;
        }
        MetricTest::TearDown();
    }

    // Post-processing with the IP names and constants.
    void setUpReports(const Values& constants) {
        plugin.beginRun(pwr::RunPhase::kPostProcessing);
        ASSERT_EQ(plugin.processMetadata(valuesRecord(kLatencyLimitTestSid, 0, constants).get()), 0);
        // The position in the entity list fixes the counter an IP gets: counter 0 is XHCI, 1 is
        // SPA and 2 is SPB. The samples below are written in that order.
        ASSERT_EQ(plugin.processMetadata(
                      valuesRecord(kLatencyLimitTestSid, -1, {{"ENTITY-LIST_0", "XHCI"}, {"ENTITY-LIST_1", "SPA"}, {"ENTITY-LIST_2", "SPB"}})
                          .get()),
                  0);
        ASSERT_EQ(plugin.initReports(nullptr, metadata), 0);
    }
    // A reason of -1 sends no reset. With 0 or more, the reset goes out just before the sample and
    // with the same TSC, so it applies to this sample.
    int sample(uint64_t tsc, const std::vector<uint32_t>& counters, int reason = -1, uint8_t metricId = 0) {
        if (reason >= 0) {
            plugin.reset(static_cast<Plugin::ResetReason>(reason), tsc, metadata);
        }
        auto message = driverMessage(tsc, {kLatencyLimitTestSid, metricId, 0, 0}, wordPayload(counters));
        return plugin.process(metadata, &message->record);
    }

    LatencyLimit plugin;
    std::vector<pwr::Metadata*> added;
};

TEST_F(LatencyLimitTest, ControlValueOfTheDefaultListSkipsIpsWithoutCode) {
    EXPECT_EQ(setUpCollection({{"X_CTL-DEV_SPA", "1"},
                               {"X_CTL-DEV_SPB", "2"},
                               {"LAT-LIM-CTL-IP0_STARTING-BIT", "0"},
                               {"LAT-LIM-CTL-IP1_STARTING-BIT", "8"}}),
              1);  // no collector for the write
    // Without an option the list is the default one. SPC stays in it although these pairs give it
    // no code.
    EXPECT_EQ(impl().ipList(), (Names{"SPA", "SPB", "SPC"}));
    // Each slot holds 0x60 together with the IP's code: SPA gives 0x61 at bit 0 and SPB gives 0x62
    // at bit 8, which makes 0x6261. SPC has no code and adds nothing. The warning below prints the
    // same value in decimal, 25185.
    EXPECT_EQ(impl().controlValue(), 0x6261u);
    EXPECT_NE(logged().find("WARNING: MMIO write value failed for offset = 0 and writeval = 25185"), std::string::npos)
        << logged();
    EXPECT_TRUE(added.empty());
}

// The options reach the plug-in at the collection and again at its post-processing: a
// "lat-limit-ip" without value is said once an invocation, and again in the next one.
TEST_F(LatencyLimitTest, AMissingIpListIsSaidOnceAnInvocation) {
    const std::string error = "ERROR: IP list is missing for --option lat-limit-ip.\n";
    for (int invocation = 0; invocation < 2; ++invocation) {
        environment->errors().clear();
        plugin.handleBroadcastOption("lat-limit-ip");
        plugin.beginRun(pwr::RunPhase::kCollection);
        plugin.handleBroadcastOption("lat-limit-ip");
        plugin.beginRun(pwr::RunPhase::kPostProcessing);
        // The comparison is exact, so a second message from the option given again after the run
        // began would fail here.
        EXPECT_EQ(errors(), error) << invocation;
    }
}

TEST_F(LatencyLimitTest, OptionValuesAreCheckedAndCompleted) {
    const struct {
        const char* option;
        // An empty list marks a value that must be refused. Otherwise the named IPs come first, in
        // upper case, and the defaults SPA, SPB and SPC that are not yet named fill the list up to
        // three: XHCI,SPB gains SPA.
        Names list;
        const char* error;
    } cases[] = {
        {"lat-limit-ip=spc", {"SPC", "SPA", "SPB"}, nullptr},
        {"lat-limit-ip=XHCI,SPB", {"XHCI", "SPB", "SPA"}, nullptr},
        {"lat-limit-ip", {"SPA", "SPB", "SPC"}, "ERROR: IP list is missing for --option lat-limit-ip."},
        {"other-option=SPD", {"SPA", "SPB", "SPC"}, nullptr},
        {"lat-limit-ip=SPA,SPB,SPC,SPD", {},
         "ERROR: Too many IP values specified for --option lat-limit-ip. Only 3 values allowed."},
        {"lat-limit-ip=SPA,SPA", {}, "ERROR: Duplicate IP value (SPA) specified for --option lat-limit-ip."},
        {"lat-limit-ip=SATA", {}, "ERROR: Unknown IP value (SATA) specified for --option lat-limit-ip."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        plugin.beginRun(pwr::RunPhase::kCollection);
        environment->debug().clear();
        environment->errors().clear();
        plugin.handleBroadcastOption(c.option);
        // The result is 1 for a refused list and for a good one alike, because the write fails
        // without a collector. Whether the failed write was logged tells the two apart.
        EXPECT_EQ(setUpCollection(), 1);
        if (!c.list.empty()) {
            EXPECT_EQ(impl().ipList(), c.list);
            EXPECT_NE(logged().find("MMIO write value failed"), std::string::npos) << logged();
        } else {
            EXPECT_EQ(logged().find("MMIO write value failed"), std::string::npos) << logged();
        }
        if (c.error != nullptr) {
            EXPECT_NE(errors().find(c.error), std::string::npos) << errors();
        }
    }
}

TEST_F(LatencyLimitTest, ARunTakesItsFirstOptionAndTheNextRunItsOwn) {
    plugin.handleBroadcastOption("lat-limit-ip=XHCI");
    plugin.handleBroadcastOption("lat-limit-ip=SPB");
    // The first option of a run wins; the second neither replaces it nor is appended.
    EXPECT_EQ(plugin.optionList(), (Names{"XHCI"}));
    plugin.beginRun(pwr::RunPhase::kCollection);  // options come before the run-state hook
    setUpCollection();
    EXPECT_EQ(impl().ipList(), (Names{"XHCI", "SPA", "SPB"}));
    // The set-up uses the option up, which lets the next run take its own.
    EXPECT_TRUE(plugin.optionList().empty());
    plugin.handleBroadcastOption("lat-limit-ip=SPC");
    plugin.beginRun(pwr::RunPhase::kCollection);
    setUpCollection();
    EXPECT_EQ(impl().ipList(), (Names{"SPC", "SPA", "SPB"}));
    // A run without an option falls back to the default list, so nothing of SPC is carried over.
    plugin.beginRun(pwr::RunPhase::kCollection);
    setUpCollection();
    EXPECT_EQ(impl().ipList(), (Names{"SPA", "SPB", "SPC"}));
}

TEST_F(LatencyLimitTest, LowerCaseCodeNeverMatchesTheOption) {
    plugin.handleBroadcastOption("lat-limit-ip=spa");
    // The option value is turned to upper case but the key of the pair is not, so SPA finds no
    // code under "spa" and is reported as unknown.
    EXPECT_EQ(setUpCollection({{"X_CTL-DEV_spa", "1"}}), 1);
    EXPECT_NE(errors().find("ERROR: Unknown IP value (SPA)"), std::string::npos) << errors();
}

TEST_F(LatencyLimitTest, ResidenciesFromWrappedAndScaledCounters) {
    // The mask of 255 makes the counters 8 bits wide: from 250 to 4 is (4 - 250) & 255 = 10
    // counts, and 10 * 2.5 gives 25 ticks.
    setUpReports({{"LAT-LIM-RES_SCALE_CALC-SCALE", "2.5"}, {"LAT-LIM-RES_MASK_CALC-MASK", "255"}});
    ASSERT_EQ(sample(1000, {250, 0, 0}), 0);  // the baseline
    ASSERT_EQ(sample(1100, {4, 10, 200}), 0);  // 10, 10 and 200 counts: 25, 25 and 500 > 100 ticks
    EXPECT_NE(logged().find("Residency of latency limit = 500 TSC ticks, but actual sample duration = 100"),
              std::string::npos);
    ASSERT_EQ(sample(1200, {4, 10, 200}, 1), 0);  // reason 1: nothing, but a new baseline
    ASSERT_EQ(sample(1300, {8, 10, 200}), 0);     // 4 counts over the 200 ticks since 1100
    ASSERT_EQ(plugin.finalizeReports(), 0);
    // SPB's 500 ticks are cut to the 100 of the interval. The last three elements span 200 ticks
    // because the sample at 1200 gave none: XHCI has 4 * 2.5 = 10.
    EXPECT_EQ(stream.elementsStartingWith(""),
              (std::vector<std::string>{"XHCI/Limiting LTR=25@100", "SPA/Limiting LTR=25@100",
                                        "SPB/Limiting LTR=100@100", "XHCI/Limiting LTR=10@200",
                                        "SPA/Limiting LTR=0@200", "SPB/Limiting LTR=0@200"}));
}

// A counter that reads all ones was not read: the IP's time up to it, and up to its next
// reading (only a new baseline), is Unknown; the other IPs keep their residencies, and the loss
// is said once.
TEST_F(LatencyLimitTest, ACounterReadingAllOnesLeavesItsIpsTimeUnknown) {
    setUpReports({{"LAT-LIM-RES_SCALE_CALC-SCALE", "1"}});
    constexpr uint32_t kOnes = 0xFFFFFFFFu;
    // Each row holds XHCI, SPA and SPB. XHCI can be measured only from 1000 to 2000 and from 5000
    // to 6000, since 400 at 5000 merely gives it a baseline again.
    const std::vector<std::vector<uint32_t>> samples = {
        {0, 0, 0}, {100, 10, 10}, {kOnes, 20, 20}, {kOnes, 30, 30}, {400, 40, 40}, {500, 50, 50}};
    for (std::size_t i = 0; i < samples.size(); ++i) {
        ASSERT_EQ(sample(1000 * (i + 1), samples[i]), 0);
    }
    ASSERT_EQ(plugin.finalizeReports(), 0);
    EXPECT_EQ(stream.elementsStartingWith("XHCI"),
              (std::vector<std::string>{"XHCI/Limiting LTR=100@1000", "XHCI/Limiting LTR=100@1000"}));
    EXPECT_EQ(stream.elementsStartingWith("SPA").size(), 5u);
    const auto& table = stream.table("PCH IP Latency Limit Summary: Residency (Time)");
    // The three intervals between 2000 and 5000 are lost to XHCI, 3000 ticks or 3.00 msec. SPA was
    // read in all six samples, so it has five intervals and no Unknown time.
    EXPECT_EQ(table.cell("Unknown", "XHCI Residency (msec)"), "3.00") << stream.render();
    EXPECT_EQ(table.cell("Unknown", "SPA Residency (msec)"), "0.00") << stream.render();
    EXPECT_EQ(errors(), "ERROR: pch-ip-lat-limit: The latency limit counter of XHCI reads all ones (no reading); the "
                        "samples that read so are left out of the report\n");
}

TEST_F(LatencyLimitTest, RefusedSamples) {
    setUpReports({});  // without CALC-SCALE every residency is 0
    EXPECT_EQ(sample(1000, {1, 2, 3}, -1, 1), 1);
    EXPECT_NE(logged().find("WARNING: Expected metric ID of 0, got 1!"), std::string::npos);
    EXPECT_EQ(sample(1000, {1, 2}), 1);
    EXPECT_NE(logged().find("holds 2 counters, 3 expected"), std::string::npos);
    ASSERT_EQ(sample(1000, {1, 2, 3}), 0);
    ASSERT_EQ(sample(2000, {5, 6, 7}), 0);
    ASSERT_EQ(plugin.finalizeReports(), 0);
    // One element comes out, for 1000 to 2000, so the two refused samples left no baseline behind.
    // XHCI's 4 counts become 0 for want of a scale.
    EXPECT_EQ(stream.elementsStartingWith("XHCI"), (std::vector<std::string>{"XHCI/Limiting LTR=0@1000"}));
}

TEST_F(LatencyLimitTest, AScaleBeyond64BitsSaturatesAndIsClamped) {
    setUpReports({{"LAT-LIM-RES_SCALE_CALC-SCALE", "1e30"}});
    ASSERT_EQ(sample(1000, {0, 0, 0}), 0);
    // 1000 counts times 1e30 is far beyond the range of a 64-bit integer, and converting such a
    // floating-point value directly is undefined in C++. The product has to saturate first; the
    // limit of the interval then brings it down to 100.
    ASSERT_EQ(sample(1100, {1000, 0, 0}), 0);
    ASSERT_EQ(plugin.finalizeReports(), 0);
    EXPECT_EQ(stream.elementsStartingWith("XHCI"), (std::vector<std::string>{"XHCI/Limiting LTR=100@100"}));
}

}  // namespace
