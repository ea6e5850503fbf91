// Entry counters that fill their words, held at all ones across a sleep or at the run's end, in
// every plug-in that counts them beside a neighbour: the display's DC-state entries, the
// package C-state debug counts over the PMC and over telemetry. Each part of a counter's advance
// across its top (its climb to the top, 0 while it stays there, its advance from the top) is
// given in the interval it was measured in, in the order of the samples, the neighbour's counts
// beside it; a part that lies in a sleep, or in the interval that holds it, counts nowhere.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/metrics/metric_test_support.h"
#include "framework/metadata.h"
#include "plugins/driver_message.h"
#include "plugins/platform/display/display_state_occ.h"
#include "plugins/platform/display/display_state_occ_impl.h"
#include "plugins/platform/link/link_test_support.h"
#include "plugins/platform/pmc/cpu_pkgc_dbg.h"
#include "plugins/platform/telemetry/aggr_telem_pkgc_dbg.h"
#include "plugins/platform/telemetry_payload.h"
#include "runtime/data_handle.h"
#include "runtime/held_sample_feeds.h"
#include "runtime/unique_id.h"

namespace {

constexpr uint64_t kTop = 0xFFFFFFFFull;

// One plug-in with two 32-bit entry counters: `held` (the one that reaches its top) and its
// neighbour, which counts 1 a sample. Element texts begin with the counter's prefix.
class EntryCounters {
  public:
    virtual ~EntryCounters() = default;
    virtual void setUp(pwr::test::MetricTest& test, pwr::SystemMetadata& metadata, WriterStream* stream) = 0;
    virtual int sample(pwr::SystemMetadata& metadata, uint64_t tsc, uint64_t held, uint64_t neighbour) = 0;
    virtual MetricPlugin& plugin() = 0;
    virtual const char* heldPrefix() const = 0;
    virtual const char* neighbourPrefix() const = 0;
};

class DisplayEntries : public EntryCounters {
  public:
    void setUp(pwr::test::MetricTest&, pwr::SystemMetadata& metadata, WriterStream* stream) override {
        m_plugin.beginRun(pwr::RunPhase::kPostProcessing);
        pwr::MetricMetadata record(1, -1);
        record.addValue("DISPLAY_CAP", "1073741824");
        record.addValue("DISPLAY_COUNTERS", "DC5");
        record.addValue("DISPLAY_COUNTERS", "DC6");
        ASSERT_EQ(m_plugin.processMetadata(&record), 0);
        ASSERT_EQ(m_plugin.initReports(stream, metadata), 0);
    }
    int sample(pwr::SystemMetadata& metadata, uint64_t tsc, uint64_t held, uint64_t neighbour) override {
        auto message = pwr::test::driverMessage(
            tsc, {1, 0, 10, 0},
            pwr::test::wordBytes(std::vector<uint32_t>{static_cast<uint32_t>(neighbour), static_cast<uint32_t>(held)}));
        return m_plugin.process(metadata, &message->record);
    }
    MetricPlugin& plugin() override { return m_plugin; }
    const char* heldPrefix() const override { return "Display/DC6="; }
    const char* neighbourPrefix() const override { return "Display/DC5="; }

  private:
    DisplayStateOcc m_plugin;
};

class PmcPkgCDebugCounts : public EntryCounters {
  public:
    void setUp(pwr::test::MetricTest&, pwr::SystemMetadata& metadata, WriterStream* stream) override {
        m_plugin.setSID(kSid);
        m_plugin.beginRun(pwr::RunPhase::kPostProcessing);
        ASSERT_EQ(m_plugin.processMetadata(
                      pwr::test::valuesRecord(kSid, 0, {{"CPU-PKGC-DBG_TABLE:BLK:PkgC10-Blockers_IDS", "1,2"}}).get()),
                  0);
        pwr::MsgMetadata message(kSid, 0, 3);
        message.setMsgName("BLK");
        for (const char* name : {"CPU-PKGC-DBG_BLK:1:PCIE-LTR_MMIO", "CPU-PKGC-DBG_BLK:2:DMI_MMIO"}) {
            message.addMetaValue(new pwr::OperationMetadata(name, "MMIO", 4));
        }
        ASSERT_EQ(m_plugin.processMetadata(&message), 0);
        ASSERT_EQ(m_plugin.initReports(stream, metadata), 0);
    }
    int sample(pwr::SystemMetadata& metadata, uint64_t tsc, uint64_t held, uint64_t neighbour) override {
        auto message = pwr::test::driverMessage(tsc, {kSid, 0, 3, 0},
                                                pwr::test::wordPayload(std::vector<uint32_t>{
                                                    static_cast<uint32_t>(held), static_cast<uint32_t>(neighbour)}));
        return m_plugin.process(metadata, &message->record);
    }
    MetricPlugin& plugin() override { return m_plugin; }
    const char* heldPrefix() const override { return "/PCIE-LTR="; }
    const char* neighbourPrefix() const override { return "/DMI="; }

  private:
    static constexpr int kSid = 8;
    CPUPkgCDbg m_plugin;
};

class TelemetryPkgCDebugCounts : public EntryCounters {
  public:
    void setUp(pwr::test::MetricTest&, pwr::SystemMetadata& metadata, WriterStream* stream) override {
        pwr::UniqueIdRegistry::getInstance();
        metadata.buildTopology("0 0 0 0 -1 -1", 0);
        ASSERT_EQ(pwr::DataHandleProvider::initTopology(metadata), 0);
        ASSERT_EQ(m_plugin.processMetadata(pwr::test::counterOrder(2, {"COUNTER0", "COUNTER1"}).get()), 0);
        pwr::MetricMetadata settings(1, 2);
        settings.addValue("X_PKG-BLOCK-CAUSE-GT-COUNTER0_Y", "31:0");
        settings.addValue("X_PKG-BLOCK-CAUSE-DISPLAY-COUNTER1_Y", "31:0");
        ASSERT_EQ(m_plugin.processMetadata(&settings), 0);
        ASSERT_EQ(m_plugin.initReports(stream, metadata), 0);
    }
    int sample(pwr::SystemMetadata& metadata, uint64_t tsc, uint64_t held, uint64_t neighbour) override {
        auto message = pwr::test::driverMessage(
            tsc, {1, 2, 0, 0},
            pwr::test::telemetryPayload({{pwr::test::kSocGuid, 0, held}, {pwr::test::kSocGuid, 0, neighbour}}));
        return m_plugin.process(metadata, &message->record);
    }
    MetricPlugin& plugin() override { return m_plugin; }
    const char* heldPrefix() const override { return "/GT="; }
    const char* neighbourPrefix() const override { return "/DISPLAY="; }

  private:
    AggrTelemPkgCDbg m_plugin;
};

struct PluginCase {
    const char* name;
    std::unique_ptr<EntryCounters> (*make)();
};

const PluginCase kPlugins[] = {
    {"DisplayStates", [] { return std::unique_ptr<EntryCounters>(new DisplayEntries); }},
    {"PmcPkgCDebug", [] { return std::unique_ptr<EntryCounters>(new PmcPkgCDebugCounts); }},
    {"TelemetryPkgCDebug", [] { return std::unique_ptr<EntryCounters>(new TelemetryPkgCDebugCounts); }},
};

// Samples at 1000, 2000, ...; with a sleep, the machine sleeps from 2500 to 3500: the sample at
// 3000 is the sleep's, the one at 4000 the first after the resume.
struct HoldCase {
    const char* name;
    std::vector<uint64_t> held;
    bool sleeps;
    // The held counter's count at each sample that gives it one, "timestamp:count".
    std::vector<std::string> counts;
};

const HoldCase kHolds[] = {
    // The climb (2) is given where the top was first read, 0 while it stays there, the advance
    // from the top (2) and on (3) where they were read.
    {"PartsInTheirOwnIntervals", {kTop - 2, kTop, kTop, 1, 4}, false, {"2000:2", "3000:0", "4000:2", "5000:3"}},
    // The run ends at the first sample after the resume: the climb before the sleep was measured
    // and counts, though no measured interval follows; the advance across the sleep does not.
    {"ClimbBeforeASleepThatEndsTheRun", {kTop - 2, kTop, kTop, 1}, true, {"2000:2"}},
    // Still at the top in the first sample after the resume, which is every counter's new
    // baseline behind the samples that wait: the climb counts before the sleep, the advance from
    // the top (2) in the first interval after the resume, then 3 more.
    {"HeldAtTheResume", {kTop - 2, kTop, kTop, kTop, 1, 4}, true, {"2000:2", "5000:2", "6000:3"}},
};

void PrintTo(const PluginCase& c, std::ostream* out) {
    *out << c.name;
}

void PrintTo(const HoldCase& c, std::ostream* out) {
    *out << c.name;
}

class HeldEntryCountersTest : public pwr::test::MetricTest,
                              public ::testing::WithParamInterface<std::tuple<PluginCase, HoldCase>> {};

TEST_P(HeldEntryCountersTest, EachPartIsGivenInTheIntervalItWasMeasuredIn) {
    const PluginCase& pluginCase = std::get<0>(GetParam());
    const HoldCase& hold = std::get<1>(GetParam());
    std::unique_ptr<EntryCounters> counters = pluginCase.make();
    counters->setUp(*this, metadata, stream.stream());
    if (hold.sleeps) {
        environment->env().addSystemStateEvent(2500, 4);
        environment->env().addSystemStateEvent(3500, 1);
    }
    for (std::size_t n = 0; n < hold.held.size(); ++n) {
        const uint64_t tsc = 1000 * (n + 1);
        if (hold.sleeps && tsc == 3000) {
            counters->plugin().reset(Plugin::RESET_FROM_STATE_4, tsc, metadata);
        } else if (hold.sleeps && tsc == 4000) {
            counters->plugin().reset(Plugin::RESET_FROM_STATE_1, tsc, metadata);
        }
        EXPECT_EQ(counters->sample(metadata, tsc, hold.held[n], 100 + n), 0) << tsc;
    }
    EXPECT_EQ(counters->plugin().finalizeReports(), 0);
    // The held counter's parts, and the neighbour's count in every measured interval, in the
    // order of the samples.
    std::vector<std::string> counts;
    std::vector<uint64_t> neighbourAt;
    uint64_t lastPoint = 0;
    for (const auto& point : stream.points) {
        EXPECT_GE(point.timestamp, lastPoint) << "points in the order of the samples";
        lastPoint = point.timestamp;
        for (const std::string& element : point.elements) {
            const std::string count = element.substr(0, element.find('@'));
            if (count.rfind(counters->heldPrefix(), 0) == 0) {
                counts.push_back(std::to_string(point.timestamp) + ":" +
                                 count.substr(std::string(counters->heldPrefix()).size()));
            } else if (count.rfind(counters->neighbourPrefix(), 0) == 0) {
                EXPECT_EQ(count.substr(std::string(counters->neighbourPrefix()).size()), "1") << point.timestamp;
                neighbourAt.push_back(point.timestamp);
            }
        }
    }
    EXPECT_EQ(counts, hold.counts) << stream.render();
    std::vector<uint64_t> measured;
    for (std::size_t n = 1; n < hold.held.size(); ++n) {
        const uint64_t tsc = 1000 * (n + 1);
        if (!hold.sleeps || (tsc != 3000 && tsc != 4000)) {
            measured.push_back(tsc);
        }
    }
    EXPECT_EQ(neighbourAt, measured) << stream.render();
    EXPECT_EQ(environment->errors().text(), "");
}

INSTANTIATE_TEST_SUITE_P(Plugins, HeldEntryCountersTest,
                         ::testing::Combine(::testing::ValuesIn(kPlugins), ::testing::ValuesIn(kHolds)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

}  // namespace

namespace {

class LongHoldTest : public pwr::test::MetricTest, public ::testing::WithParamInterface<PluginCase> {};

// A counter that stays at all ones for longer than the samples may wait is taken as not read,
// said once: the samples that waited give the neighbour's counts, and the held counter counts
// again only from its next reading after a value read, as any counter that was not read.
TEST_P(LongHoldTest, AHoldLongerThanTheSamplesMayWaitIsNoReading) {
    constexpr uint64_t kHeldSamples = pwr::HeldSampleFeeds::kLongestWait + 4;
    std::unique_ptr<EntryCounters> counters = GetParam().make();
    counters->setUp(*this, metadata, stream.stream());
    std::vector<uint64_t> held = {kTop - 2};
    held.insert(held.end(), kHeldSamples, kTop);
    held.insert(held.end(), {1, 4});
    for (std::size_t n = 0; n < held.size(); ++n) {
        counters->sample(metadata, 1000 * (n + 1), held[n], 100 + n);
    }
    EXPECT_EQ(counters->plugin().finalizeReports(), 0);
    uint64_t heldTotal = 0;
    uint64_t neighbourTotal = 0;
    for (const auto& point : stream.points) {
        for (const std::string& element : point.elements) {
            const std::string count = element.substr(0, element.find('@'));
            for (auto [prefix, total] : {std::pair{counters->heldPrefix(), &heldTotal},
                                         std::pair{counters->neighbourPrefix(), &neighbourTotal}}) {
                if (count.rfind(prefix, 0) == 0) {
                    *total += std::stoull(count.substr(std::string(prefix).size()));
                }
            }
        }
    }
    EXPECT_EQ(heldTotal, 3u);
    EXPECT_EQ(neighbourTotal, held.size() - 1);
    const std::string errors = environment->errors().text();
    const std::size_t said = errors.find("reads all ones");
    EXPECT_NE(said, std::string::npos) << errors;
    EXPECT_EQ(errors.find("reads all ones", said + 1), std::string::npos) << errors;
}

INSTANTIATE_TEST_SUITE_P(Plugins, LongHoldTest, ::testing::ValuesIn(kPlugins),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
