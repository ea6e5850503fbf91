// The throttling-reason plug-in fed directly: reason maps echoed by collection, then raw
// reason-register samples of the CPU, integrated GPU and ring domains on a 1 MHz clock.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/metrics/metric_test_support.h"
#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "framework/plugin_capability.h"
#include "plugins/core/cpu/throt_reason.h"
#include "plugins/driver_message.h"

namespace pwr::test {
namespace {

// Shared by the plug-in, its metadata and its messages, so that all of them name the same sensor.
constexpr int kSid = 4;

// The metric id selects the domain: 0 for the CPU, 1 for the integrated GPU and 2 for the ring.
// The message id stays 0.
std::unique_ptr<DriverMessage> reasonMessage(uint64_t tsc, uint8_t metricId, std::vector<uint8_t> bytes) {
    return driverMessage(tsc, {kSid, metricId, 0}, std::move(bytes));
}

std::vector<uint8_t> word(uint64_t value) {
    return littleEndian(value);
}

// Tests go through begin(), then sample() in time order, then end(), and afterwards read the
// recorded points back with received() and durations(). Metadata has to come first, because the
// reason maps decide which containers initReports() creates.
class ThrotReasonTest : public MetricTest {
  protected:
    void SetUp() override {
        MetricTest::SetUp();
        // The first interval is measured from here, so a first sample at 2000 lasts 1000. The
        // nonzero graphics device id makes the integrated GPU feature available; tests set it to 0
        // to take that away.
        metadata.startTSC = 1000;
        metadata.iGfxDeviceID = 0x9a49;
        plugin.setSID(kSid);
    }
    void TearDown() override {
        // Collection hands out raw pointers through this vector and the fixture owns them, so
        // whatever the last test case left is freed here.
        for (pwr::Metadata* record : records) {
            delete record;
        }
        MetricTest::TearDown();
    }

    // One metadata record per reason-map pair, as collection writes them.
    void begin(const std::vector<std::pair<int, pwr::MetadataValues>>& maps) {
        for (const auto& [metricId, pairs] : maps) {
            for (const auto& [key, value] : pairs) {
                pwr::MetricMetadata record(kSid, metricId);
                record.addValue(key, value);
                // The fatal ASSERT macros can be used here only because begin() returns void. A
                // failure leaves begin() but does not by itself end the calling test.
                ASSERT_EQ(plugin.processMetadata(&record), 0);
            }
        }
        ASSERT_EQ(plugin.initReports(stream.stream(), metadata), 0);
    }
    // Returns what process() returns: 0 for an accepted sample, including one of a domain without
    // a reason map, and 1 for a refused one.
    int sample(uint64_t tsc, uint8_t metricId, uint64_t raw) {
        auto message = reasonMessage(tsc, metricId, word(raw));
        return plugin.process(metadata, &message->record);
    }
    int end() {
        // The null message tells the plug-in that the data has ended, and must come before the
        // reports are finalized.
        plugin.process(metadata, nullptr);
        return plugin.finalizeReports();
    }
    // "reason=value" of every element of the container, in delivery order.
    std::vector<std::string> received(const std::string& container) const {
        std::vector<std::string> out;
        for (const RecordedPoint& point : stream.points) {
            // For a container that was never announced, containerId() gives ~0u, which matches no
            // ordinary point, so the result is empty.
            if (point.metricId != containerId(container)) {
                continue;
            }
            for (const std::string& element : point.elements) {
                const std::string entity = element.substr(0, element.find('/'));
                const std::size_t equals = element.find('=');
                // An element has the form entity/...=value@duration. In "A/x=Reason@1000" the
                // equals sign is at 3 and the at sign at 10, so 10 - 3 - 1 = 6 characters from
                // position 4 give "Reason".
                out.push_back(entity + "=" + element.substr(equals + 1, element.find('@') - equals - 1));
            }
        }
        return out;
    }
    // Walks the same points in the same order as received(), so entry i of both lists describes
    // the same element. Conversion stops at the first character that is not a digit, so text after
    // the number does no harm.
    std::vector<uint64_t> durations(const std::string& container) const {
        std::vector<uint64_t> out;
        for (const RecordedPoint& point : stream.points) {
            if (point.metricId == containerId(container)) {
                for (const std::string& element : point.elements) {
                    out.push_back(std::strtoull(element.substr(element.find('@') + 1).c_str(), nullptr, 10));
                }
            }
        }
        return out;
    }
    uint32_t containerId(const std::string& name) const {
        for (const pwr::MetricContainerInfoMessage& info : stream.infos) {
            // The name must fill a whole header line. Without the line breaks, "CPU Throttling
            // Reasons" would also match the header of "Filtered CPU Throttling Reasons".
            if (info.getContainerHeader().find("\n" + name + "\n") != std::string::npos) {
                return info.getMetricContainerId();
            }
        }
        return ~0u;
    }

    ThrotReason plugin;
    std::vector<pwr::Metadata*> records;
};

// The reason's name is what follows "REASON-MAP_" in the key, and the value is its bit. A raw
// value of 5 (binary 101) therefore sets both A and B, and 4 sets only B.
const pwr::MetadataValues kTwoReasons = {{"IA-THROT_REASON-MAP_A", "0"}, {"IA-THROT_REASON-MAP_B", "2"}};

TEST_F(ThrotReasonTest, EveryNamedBitIsSampledAndTheSetOnesAreFiltered) {
    begin({{0, kTwoReasons}});
    ASSERT_EQ(sample(2000, 0, 5), 0);       // bits 0 and 2
    ASSERT_EQ(sample(3000, 0, 4), 0);       // bit 2
    ASSERT_EQ(sample(4000, 0, 0xFFFA), 0);  // unnamed bits only
    ASSERT_EQ(end(), 0);
    // Three samples times two named bits give six elements. 0xFFFA has bits 0 and 2 clear, so the
    // last sample counts both as "Not Reason" however many other bits are set.
    EXPECT_EQ(received("CPU Throttling Reasons"),
              (std::vector<std::string>{"A=Reason", "B=Reason", "A=Not Reason", "B=Reason", "A=Not Reason",
                                        "B=Not Reason"}))
        << stream.render();
    EXPECT_EQ(received("Filtered CPU Throttling Reasons"),
              (std::vector<std::string>{"A=Reason", "B=Reason", "B=Reason"}));
    // The filtered counts are the active samples of each reason.
    const RecordedTable& counts = stream.table("Filtered CPU Throttling Reasons Summary - Sampled: Counts");
    // A is set only at 2000, B at 2000 and 3000. The sampled table shows the other side: A is not
    // set at 3000 and 4000, hence 2.
    EXPECT_EQ(counts.cell("Reason", "A"), "1") << stream.render();
    EXPECT_EQ(counts.cell("Reason", "B"), "2");
    const RecordedTable& sampled = stream.table("CPU Throttling Reasons Summary - Sampled: Counts");
    EXPECT_EQ(sampled.cell("Not Reason", "A"), "2");
    EXPECT_EQ(sampled.cell("Reason", "B"), "2");
}

TEST_F(ThrotReasonTest, ReasonsGoInBitOrderAndTheLaterNameOfABitWins) {
    // The pairs are deliberately out of bit order. PL1's "0xA" is hexadecimal for 10, the bit OLD
    // already has, so PL1 takes its place. A key with nothing after "REASON-MAP" keeps its whole
    // text as the name.
    begin({{2,
            {{"RING-THROT_REASON-MAP_PL2", "11"},
             {"RING-THROT_REASON-MAP_PROCHOT", "0"},
             {"RING-THROT_REASON-MAP_OLD", "10"},
             {"RING-THROT_REASON-MAP_PL1", "0xA"},
             {"REASON-MAP", "1"}}}});
    // 0xC00 is 0x400 + 0x800, that is bits 10 and 11, so PL1 and PL2 are active while bits 0 and 1
    // are not.
    ASSERT_EQ(sample(2000, 2, 0xC00), 0);
    ASSERT_EQ(end(), 0);
    EXPECT_EQ(received("Ring Throttling Reasons"),
              (std::vector<std::string>{"PROCHOT=Not Reason", "REASON-MAP=Not Reason", "PL1=Reason",
                                        "PL2=Reason"}));
    EXPECT_EQ(received("Filtered Ring Throttling Reasons"),
              (std::vector<std::string>{"PL1=Reason", "PL2=Reason"}));
}

TEST_F(ThrotReasonTest, ADomainWithoutReasonMapGetsNoContainerAndIgnoresItsSamples) {
    begin({{0, kTwoReasons}});
    // The samples of domains without a map are accepted with 0, not refused, and leave no trace in
    // the stream.
    EXPECT_EQ(sample(2000, 1, 0xFFFF), 0);
    EXPECT_EQ(sample(2000, 2, 0xFFFF), 0);
    ASSERT_EQ(end(), 0);
    EXPECT_EQ(containerId("Integrated GPU Throttling Reasons"), ~0u);
    EXPECT_EQ(containerId("Ring Throttling Reasons"), ~0u);
    EXPECT_TRUE(stream.points.empty());
}

// A sample at a resume, or one taken asleep, reaches both containers as a new baseline
// without duration; the interval after it is measured from it.
TEST_F(ThrotReasonTest, EverySampleAtAResetIsANewBaseline) {
    begin({{0, kTwoReasons}});
    ASSERT_EQ(sample(2000, 0, 5), 0);
    // reset() comes before the sample with the same time stamp, since it is what makes that sample
    // a baseline.
    ASSERT_EQ(plugin.reset(Plugin::RESET_FROM_STATE_1, 3000, metadata), 0);
    ASSERT_EQ(sample(3000, 0, 1), 0);
    ASSERT_EQ(plugin.reset(Plugin::RESET_FROM_STATE_4, 4000, metadata), 0);
    ASSERT_EQ(sample(4000, 0, 5), 0);
    ASSERT_EQ(plugin.reset(Plugin::RESET_FROM_STATE_5, 5000, metadata), 0);
    ASSERT_EQ(sample(5000, 0, 5), 0);
    ASSERT_EQ(sample(6000, 0, 4), 0);
    ASSERT_EQ(end(), 0);
    EXPECT_EQ(received("CPU Throttling Reasons"),
              (std::vector<std::string>{"A=Reason", "B=Reason", "A=Reason", "B=Not Reason", "A=Reason", "B=Reason",
                                        "A=Reason", "B=Reason", "A=Not Reason", "B=Reason"}))
        << stream.render();
    // Two elements per sample: 2000 - 1000 = 1000, then zero for the baselines at 3000, 4000 and
    // 5000, then 6000 - 5000 = 1000. The filtered list has the same durations with the inactive
    // elements left out.
    EXPECT_EQ(durations("CPU Throttling Reasons"),
              (std::vector<uint64_t>{1000, 1000, 0, 0, 0, 0, 0, 0, 1000, 1000}));
    EXPECT_EQ(received("Filtered CPU Throttling Reasons"),
              (std::vector<std::string>{"A=Reason", "B=Reason", "A=Reason", "A=Reason", "B=Reason", "A=Reason",
                                        "B=Reason", "B=Reason"}));
    EXPECT_EQ(durations("Filtered CPU Throttling Reasons"),
              (std::vector<uint64_t>{1000, 1000, 0, 0, 0, 0, 0, 1000}));
}

// A filtered element covers its own sample's interval, whenever the reason was last active:
// the filtered container holds exactly the sampled container's "Reason" elements, durations
// included, also around a sleep that the sampled container takes as a new baseline. (A
// reason active now and then would otherwise count the time it was inactive as its own,
// and lose the measured time before a sleep back to its last active sample.)
TEST_F(ThrotReasonTest, TheFilteredTableHoldsTheSampledTablesActiveSamples) {
    begin({{0, kTwoReasons}});
    // The machine is asleep from 6500 to 7500, so the poll due at 7000 cannot happen and the next
    // sample is the one at 8000.
    environment->env().addSystemStateEvent(6500, 4);
    environment->env().addSystemStateEvent(7500, 1);
    // B active at 2000, idle for two samples, active at 5000, idle before the sleep and at the
    // resume (8000), active again after it; A active at the resume only.
    const uint64_t raws[] = {4, 0, 0, 4, 0, 1, 4, 0, 4};
    uint64_t t = 2000;
    for (const uint64_t raw : raws) {
        if (t == 7000) {
            t = 8000;  // the machine slept through this poll
            ASSERT_EQ(plugin.reset(Plugin::RESET_FROM_STATE_1, t, metadata), 0);
        }
        ASSERT_EQ(sample(t, 0, raw), 0);
        t += 1000;
    }
    ASSERT_EQ(end(), 0);
    const std::vector<std::string> sampled = received("CPU Throttling Reasons");
    const std::vector<uint64_t> sampledDurations = durations("CPU Throttling Reasons");
    ASSERT_EQ(sampled.size(), sampledDurations.size());
    std::vector<std::string> active;
    for (std::size_t i = 0; i < sampled.size(); ++i) {
        // The equals sign in the suffix matters: "B=Not Reason" also ends in "Reason" but not in
        // "=Reason". Elements without duration are baselines, which drops A at 8000.
        if (sampled[i].ends_with("=Reason") && sampledDurations[i] != 0) {
            active.push_back(sampled[i] + "@" + std::to_string(sampledDurations[i]));
        }
    }
    EXPECT_EQ(active, (std::vector<std::string>{"B=Reason@1000", "B=Reason@1000", "B=Reason@1000",
                                                "B=Reason@1000"}))
        << stream.render();
    const std::vector<std::string> filtered = received("Filtered CPU Throttling Reasons");
    const std::vector<uint64_t> filteredDurations = durations("Filtered CPU Throttling Reasons");
    ASSERT_EQ(filtered.size(), filteredDurations.size());
    std::vector<std::string> counted;
    for (std::size_t i = 0; i < filtered.size(); ++i) {
        if (filteredDurations[i] != 0) {
            counted.push_back(filtered[i] + "@" + std::to_string(filteredDurations[i]));
        }
    }
    // Compares names, durations and order, so a filtered duration stretched back to the reason's
    // previous active sample, such as 3000 for B at 5000, would fail here.
    EXPECT_EQ(counted, active) << stream.render();
    const RecordedTable& counts = stream.table("Filtered CPU Throttling Reasons Summary - Sampled: Counts");
    EXPECT_EQ(counts.cell("Reason", "B"), "4") << stream.render();
    environment->env().clearSystemStateEvents();
}

// A run that lies wholly in a sleep (a slice inside one): whether the domain's only samples
// were taken asleep or it had none, each container says that it measured no time, so that
// the feature's line says why its tables are missing.
TEST_F(ThrotReasonTest, ARunInsideASleepLeavesEachTableOutWithItsCause) {
    const struct {
        const char* name;
        bool sampledAsleep;
    } cases[] = {{"samples taken asleep", true}, {"no sample", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a plug-in without earlier samples, and the fixture's setSID() call
        // reached only its own plug-in.
        ThrotReason fresh;
        fresh.setSID(kSid);
        // Tables, delivery tags and sleep events of the previous case would otherwise count
        // towards this one.
        stream.clear();
        stream.stream()->clearDeliveries();
        environment->env().clearSystemStateEvents();
        // No wake event follows the one at 1500, so the whole run from 2000 to 4000 lies in the
        // sleep.
        environment->env().addSystemStateEvent(1500, 4);
        environment->env().setRunSpan(2000, 4000);
        pwr::MetricMetadata record(kSid, 0);
        record.addValue("IA-THROT_REASON-MAP_A", "0");
        ASSERT_EQ(fresh.processMetadata(&record), 0);
        ASSERT_EQ(fresh.initReports(stream.stream(), metadata), 0);
        // The two samples lie just outside the run span, one before its start and one after its
        // end, and both are announced as taken asleep.
        for (const uint64_t t : {uint64_t{1900}, uint64_t{4100}}) {
            if (!c.sampledAsleep) {
                break;
            }
            ASSERT_EQ(fresh.reset(Plugin::RESET_FROM_STATE_4, t, metadata), 0);
            auto message = reasonMessage(t, 0, word(1));
            ASSERT_EQ(fresh.process(metadata, &message->record), 0);
        }
        fresh.process(metadata, nullptr);
        EXPECT_EQ(fresh.finalizeReports(), 0);
        EXPECT_TRUE(stream.tables.empty()) << stream.render();
        // The tag must be listed as not measured and, in the next check, must not be listed as
        // delivered.
        EXPECT_EQ(stream.stream()->getNotMeasuredTags().count("IA-THROT-RSN"), 1u) << stream.render();
        EXPECT_EQ(stream.stream()->getDeliveredTags().count("IA-THROT-RSN"), 0u);
    }
    environment->env().clearSystemStateEvents();
    environment->env().setRunSpan(0, 0);
}

TEST_F(ThrotReasonTest, CollectionEchoesEachReasonMapPairOfItsDomain) {
    // A collection request with the graphics device present or absent. The result is 0 when at
    // least one reason-map pair was echoed, and 1 when nothing was, be it for an unknown feature,
    // a missing GPU or no matching pair.
    struct Case {
        const char* feature;
        uint32_t iGpu;
        pwr::OptionPairs values;
        int result;
        std::vector<int> metricIds;  // of the records
        const char* warning;
    };
    // The first case has three pairs but only two reason maps, so two records with metric id 0 are
    // expected. The ring case has no reason map and returns 1 without being an unknown feature.
    const Case cases[] = {
        {"ia-throt-rsn",
         0,
         {{"IA-THROT_REASON-MAP_PL1", "10"},
          {"IA-THROT_OTHER_VALUE", "1"},
          {"IA-THROT_REASON-MAP_PL2", "11"}},
         0,
         {0, 0},
         nullptr},
        {"igfx-throt-rsn", 0x9a49, {{"GT-THROT_REASON-MAP_PL1", "10"}}, 0, {1}, nullptr},
        {"ring-throt-rsn", 0, {{"RING-THROT_OTHER_VALUE", "1"}}, 1, {}, nullptr},
        {"igfx-throt-rsn",
         0,
         {{"GT-THROT_REASON-MAP_PL1", "10"}},
         1,
         {},
         "WARNING: feature igfx-throt-rsn cannot be collected -- verify that the integrated graphics "
         "subsystem is "
         "present and configured correctly!\n"},
        {"throt",
         0,
         {{"IA-THROT_REASON-MAP_PL1", "10"}},
         1,
         {},
         "WARNING: Got unknown switch(throt) for throt reason metric plugin.\n"},
    };
    // ERROR verbosity hides ordinary warnings, which is why the unknown switch leaves the log
    // empty below.
    environment->env().setVerbosity(PW_LOG_LEVEL_ERROR);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.feature);
        environment->debug().clear();
        // The vector is reused, so the records of the previous case must be freed before it is
        // cleared.
        for (pwr::Metadata* record : records) {
            delete record;
        }
        records.clear();
        metadata.iGfxDeviceID = c.iGpu;
        std::vector<pwr::InputMsg*> messages;
        EXPECT_EQ(plugin.initializeCollection(messages, records, c.feature, c.values, metadata), c.result);
        EXPECT_TRUE(messages.empty());
        std::vector<int> metricIds;
        for (const pwr::Metadata* record : records) {
            const auto* metric = dynamic_cast<const pwr::MetricMetadata*>(record);
            ASSERT_NE(metric, nullptr);
            // Each pair gets a record of its own, which is the form begin() feeds back to the
            // plug-in.
            EXPECT_EQ(metric->getValues().size(), 1u);
            metricIds.push_back(metric->getMetricID());
        }
        EXPECT_EQ(metricIds, c.metricIds);
        // Only the missing graphics device is written below WARNING verbosity.
        if (c.iGpu == 0 && std::string(c.feature) == "igfx-throt-rsn") {
            EXPECT_NE(logged().find(c.warning), std::string::npos) << logged();
        } else {
            EXPECT_EQ(logged(), "");
        }
    }
}

TEST_F(ThrotReasonTest, TheGraphicsFeatureNeedsAnIntegratedGpu) {
    std::vector<pwr::PluginCapability*> offered;
    plugin.getCapabilitiesFor(offered, "throt", metadata);
    EXPECT_EQ(offered.size(), 3u);
    metadata.iGfxDeviceID = 0;
    offered.clear();
    plugin.getCapabilitiesFor(offered, "throt", metadata);
    // Fatal on purpose: the two checks after it index into the vector. Without a graphics device
    // only the CPU and ring features remain, in that order.
    ASSERT_EQ(offered.size(), 2u);
    EXPECT_EQ(offered[0]->getName(), "ia-throt-rsn");
    EXPECT_EQ(offered[1]->getName(), "ring-throt-rsn");
}

TEST_F(ThrotReasonTest, MalformedMetadataAndShortOrForeignSamplesAreIgnoredWithAWarning) {
    // Only an unknown metric id makes processMetadata() return 1. A bit outside 0 to 63 is dropped
    // with a warning and still gives 0. The expected warning is matched as part of the log text.
    struct MetadataCase {
        int metricId;
        pwr::MetadataValues values;
        int result;
        const char* warning;
    };
    const MetadataCase metadataCases[] = {
        {3,
         {{"X_REASON-MAP_PL1", "10"}},
         1,
         "WARNING: throt reason metric plugin ignores metadata of unknown metric id 3"},
        {-1, {{"X_REASON-MAP_PL1", "10"}}, 1, "unknown metric id -1"},
        {0, {{"X_REASON-MAP_HIGH", "64"}}, 0, "ignores CPU ThrotReason HIGH at bit 64, outside 0 to 63"},
        {0, {{"X_REASON-MAP_LOW", "-1"}}, 0, "ignores CPU ThrotReason LOW at bit -1"},
        {0, {{"X_REASON-MAP_JUNK", "junk"}}, 0, "Failed to extract numeric value of junk"},  // bit 0
        {0, {{"X_OTHER", "1"}}, 0, nullptr},
    };
    for (const MetadataCase& c : metadataCases) {
        environment->debug().clear();
        pwr::MetricMetadata record(kSid, c.metricId);
        for (const auto& [key, value] : c.values) {
            record.addValue(key, value);
        }
        EXPECT_EQ(plugin.processMetadata(&record), c.result);
        if (c.warning != nullptr) {
            EXPECT_NE(logged().find(c.warning), std::string::npos) << logged();
        }
    }
    // Message metadata and null carry no reason map and are passed over with 0.
    pwr::MsgMetadata description(kSid, 0, 0);
    EXPECT_EQ(plugin.processMetadata(&description), 0);
    EXPECT_EQ(plugin.processMetadata(nullptr), 0);
    // Succeeds because JUNK was kept: its value could not be read as a number, so it landed on bit
    // 0 and gives the CPU domain one named reason.
    ASSERT_EQ(plugin.initReports(stream.stream(), metadata), 0);

    struct SampleCase {
        const char* name;
        uint8_t metricId;
        std::vector<uint8_t> bytes;
        const char* warning;
    };
    const SampleCase sampleCases[] = {
        {"no payload", 0, {}, "ignores a CPU sample of 0 payload bytes"},
        {"seven bytes", 0, {1, 2, 3, 4, 5, 6, 7}, "ignores a CPU sample of 7 payload bytes"},
        {"metric id 3", 3, word(1), "ignores a sample of unknown metric id 3"},
        {"metric id 255", 255, word(1), "ignores a sample of unknown metric id 255"},
    };
    for (const SampleCase& c : sampleCases) {
        SCOPED_TRACE(c.name);
        environment->debug().clear();
        auto message = reasonMessage(2000, c.metricId, c.bytes);
        // A sample needs 8 payload bytes and a metric id from 0 to 2; otherwise it is refused with
        // 1 and the plug-in goes on.
        EXPECT_EQ(plugin.process(metadata, &message->record), 1);
        EXPECT_NE(logged().find(c.warning), std::string::npos) << logged();
    }
    ASSERT_EQ(sample(3000, 0, 1), 0);
    ASSERT_EQ(end(), 0);
    // Raw value 1 sets bit 0. JUNK is the only reason listed, which shows that HIGH, LOW and the
    // key without a reason map were not taken in, and that the refused samples left no elements.
    EXPECT_EQ(received("CPU Throttling Reasons"), (std::vector<std::string>{"JUNK=Reason"}));
}

TEST_F(ThrotReasonTest, WithoutMetadataTheReportSlotsWarnAndFail) {
    // Without any metadata the plug-in has no state to report from, so each report call must fail
    // with 1 instead of using it.
    ThrotReason fresh;
    environment->env().setVerbosity(PW_LOG_LEVEL_ERROR);
    EXPECT_EQ(fresh.initReports(stream.stream(), metadata), 1);
    EXPECT_EQ(logged(), "") << "below WARNING without the null-tracker tag";
    // Enabling the tag lets the warnings through although verbosity stays at ERROR, so the next
    // two calls must each name themselves in the log.
    environment->env().addCondLogTagForDebugLogging("null-tracker");
    auto message = reasonMessage(2000, 0, word(1));
    EXPECT_EQ(fresh.process(metadata, &message->record), 1);
    EXPECT_EQ(fresh.finalizeReports(), 1);
    for (const char* slot : {"ThrotReason::process", "ThrotReason::finalizeReports"}) {
        EXPECT_NE(logged().find(std::string("WARNING: ") + slot +
                                " Invalid instance. Metadata may be missing or corrupted.\n"),
                  std::string::npos)
            << slot;
    }
}

}  // namespace
}  // namespace pwr::test
