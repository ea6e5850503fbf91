// Damaged results given to the CNV and LPSS plug-ins: truncated and oversized payloads,
// samples without what they need, and metadata of unknown ids, keys and names. Each is refused
// with a warning and a failure status, and nothing is read outside a payload (the payloads lie
// in storage of exactly their size, for the sanitizers).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/metrics/metric_test_support.h"
#include "plugins/driver_message.h"
#include "plugins/platform/link/cnv.h"
#include "plugins/platform/link/link_test_support.h"
#include "plugins/platform/link/lpss_ltr.h"

namespace {

using pwr::test::driverMessage;
using pwr::test::operationsMessage;
using pwr::test::valuesRecord;
using pwr::test::wordPayload;

// Given to both plug-ins by their set-up helpers and put in each message, so what a case gets
// refused for is its damage and not a differing id.
constexpr int kDamagedInputsTestSid = 5;

// Holds one plug-in of each kind and the helpers that bring it to a working state before a case
// damages something. The members are public because the steps are lambdas that get the fixture as
// a reference to this class; from the class that TEST_F derives, protected members could not be
// reached that way.
class DamagedInputsTest : public pwr::test::MetricTest {
  public:
    const pwr::SystemMetadata& system() const { return metadata; }
    // CNV with WIFI and BT in both parts, reports set up.
    void setUpCnv() {
        // Metric 0 is cnv-active and metric 1 cnv-ltr. The names go in before initReports, and two
        // per metric is where the "2 expected" of the cases comes from. Statuses are dropped here,
        // so a failed set-up shows up only as another warning in the case.
        cnv.setSID(kDamagedInputsTestSid);
        cnv.processMetadata(operationsMessage(kDamagedInputsTestSid, 0, 0, {"CNV-ACT_WIFI_MMIO", "CNV-ACT_BT_MMIO"}).get());
        cnv.processMetadata(operationsMessage(kDamagedInputsTestSid, 1, 1, {"CNV-LTR_WIFI_MMIO", "CNV-LTR_BT_MMIO"}).get());
        cnv.initReports(nullptr, metadata);
    }
    // LPSS with devices B (position 0) and A (position 1), three registers, reports on.
    void setUpLpss() {
        // Record 1 names the registers, record 0 the devices and record 2 switches the reports on.
        // Three registers for each of two devices make the 6 words a full sample holds.
        lpss.setSID(kDamagedInputsTestSid);
        lpss.processMetadata(valuesRecord(kDamagedInputsTestSid, 1, {{"LTR-MODE", "0x300"}, {"SW-LTR", "0x304"}, {"HW-LTR", "0x308"}}).get());
        lpss.processMetadata(valuesRecord(kDamagedInputsTestSid, 0, {{"B", "0:30:0"}, {"A", "0:21:0"}}).get());
        lpss.processMetadata(valuesRecord(kDamagedInputsTestSid, 2, {{"REPORT-ENABLED", "1"}}).get());
        lpss.initReports(nullptr, metadata);
    }
    // Works for both plug-ins, as each has a process taking the metadata and a record. The message
    // stays in a local because the record passed on is part of it. Each sample carries the same
    // timestamp, 1000.
    template <class Plugin>
    int sample(Plugin& plugin, int metricId, int msgId, std::vector<uint8_t> bytes) {
        auto message = driverMessage(1000, {kDamagedInputsTestSid, static_cast<uint8_t>(metricId), static_cast<uint8_t>(msgId), 0},
                                     std::move(bytes));
        return plugin.process(metadata, &message->record);
    }

    CNV cnv;
    LPSSLTR lpss;
};

TEST_F(DamagedInputsTest, EachIsRefusedWithAWarning) {
    using Step = std::function<int(DamagedInputsTest&)>;
    // A step returns the status of its last call, the one that must be refused; the warning is a
    // part of the log text, not all of it.
    const struct {
        const char* name;
        Step step;
        const char* warning;
    } cases[] = {
        {"cnv-ltr payload shorter than its positions",
         [](DamagedInputsTest& t) {
             t.setUpCnv();
             return t.sample(t.cnv, 1, 1, wordPayload(std::vector<uint32_t>{0x88018802}));
         },
         "holds 1 registers, 2 expected"},
        {"cnv-active counters beyond its components",
         [](DamagedInputsTest& t) {
             t.setUpCnv();
             return t.sample(t.cnv, 0, 0, wordPayload(std::vector<uint64_t>{1, 2, 3}));
         },
         "holds 3 counters, 2 expected"},
        {"cnv-active counters unlike the first sample's",
         [](DamagedInputsTest& t) {
             // The first sample is well formed, so the refusal falls on the second: 12 bytes hold
             // one whole 8-byte counter and 4 bytes over, reported as 1 counter.
             t.setUpCnv();
             t.sample(t.cnv, 0, 0, wordPayload(std::vector<uint64_t>{1, 2}));
             return t.sample(t.cnv, 0, 0, std::vector<uint8_t>(12, 0));  // one counter, four stray bytes
         },
         "holds 1 counters, 2 expected"},
        {"cnv-active sample without its container",
         [](DamagedInputsTest& t) { return t.sample(t.cnv, 0, 0, wordPayload(std::vector<uint64_t>{1, 2})); },
         "without its container"},
        {"cnv-ltr sample before its reports",
         [](DamagedInputsTest& t) { return t.sample(t.cnv, 1, 1, wordPayload(std::vector<uint32_t>{1, 2})); },
         "before its reports were set up"},
        {"cnv operation name without a component",
         [](DamagedInputsTest& t) { return t.cnv.processMetadata(operationsMessage(kDamagedInputsTestSid, 0, 0, {"WIFI"}).get()); },
         "has no component name"},
        {"lpss payload shorter than its devices' words",
         [](DamagedInputsTest& t) {
             t.setUpLpss();
             return t.sample(t.lpss, 1, 0, wordPayload(std::vector<uint32_t>{0, 0, 0, 0, 0}));
         },
         "holds 5 registers, 6 expected"},
        {"lpss requests read again after the reports, fewer of them",
         [](DamagedInputsTest& t) {
             // The new record names one register, so two words would suit two devices. The sample
             // is still measured against the 6 words of the set-up, since initReports has already
             // run.
             t.setUpLpss();
             t.lpss.processMetadata(valuesRecord(kDamagedInputsTestSid, 1, {{"SW-LTR", "0x304"}}).get());
             return t.sample(t.lpss, 1, 0, wordPayload(std::vector<uint32_t>{0, 0}));
         },
         "holds 2 registers, 6 expected"},
        {"lpss sample of the reports while they are off",
         [](DamagedInputsTest& t) {
             // No REPORT-ENABLED is given, so initReports alone does not make the sample
             // acceptable.
             t.lpss.processMetadata(valuesRecord(kDamagedInputsTestSid, 0, {{"A", "0:21:0"}}).get());
             t.lpss.initReports(nullptr, t.system());
             return t.sample(t.lpss, 1, 0, wordPayload(std::vector<uint32_t>{0, 0, 0}));
         },
         "without its reports"},
        {"lpss metadata of an unknown id",
         [](DamagedInputsTest& t) { return t.lpss.processMetadata(valuesRecord(kDamagedInputsTestSid, 3, {}).get()); },
         "WARNING: invalid metric ID 3 received in LPSS LTR::LPSSLTR::Impl::processMetadata"},
        {"lpss metadata of an unknown key",
         [](DamagedInputsTest& t) {
             // The known key comes first, yet the unknown one after it still makes the whole call
             // return 1.
             return t.lpss.processMetadata(valuesRecord(kDamagedInputsTestSid, 2, {{"REPORT-ENABLED", "1"}, {"OTHER", "1"}}).get());
         },
         "WARNING: invalid key OTHER received in LPSSLTR::LPSSLTR::Impl::processMetadata"},
    };
    // The cases share the two plug-ins of a single test, so beginRun has to come before each step;
    // otherwise names and reports set up by one case would reach the next, and those that expect
    // none would fail.
    for (const auto& c : cases) {
        // Each case on plug-ins of a fresh post-processing.
        cnv.beginRun(pwr::RunPhase::kPostProcessing);
        lpss.beginRun(pwr::RunPhase::kPostProcessing);
        // Emptied for each case so that a warning logged by an earlier one cannot satisfy the
        // search below.
        environment->debug().clear();
        EXPECT_EQ(c.step(*this), 1) << c.name;
        EXPECT_NE(logged().find(c.warning), std::string::npos) << c.name << ":\n" << logged();
    }
}

}  // namespace
