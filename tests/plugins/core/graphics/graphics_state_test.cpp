// The integrated graphics C-state plug-in fed directly: parameters echoed by collection,
// then counter samples of two IP blocks (render, media) with two C-states each and a
// slice word, on a 10 MHz timestamp clock with counters of 1.28 us steps (12.8 ticks).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/framework/framework_test_access.h"
#include "common/metrics/metric_test_support.h"
#include "config/input_msg.h"
#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "hw_operations/hw_operation.h"
#include "plugins/core/graphics/graphics_concurrency.h"
#include "plugins/core/graphics/graphics_state.h"
#include "plugins/driver_message.h"
#include "runtime/data_handle.h"
#include "runtime/entity_handle.h"

namespace pwr::test {
namespace {

std::unique_ptr<DriverMessage> gfxMessage(uint64_t tsc, const std::vector<uint32_t>& words,
                                          uint8_t metricId = 1) {
    return driverMessage(tsc, {2, metricId, 0}, wordBytes(words));
}

const pwr::MetadataValues kDemoValues = {
    {"HW-IGFX-CSTATE_CSTATE-COUNTS_VALUE", "2"},
    {"HW-IGFX-CSTATE_IP-COUNTS_VALUE", "2"},
    {"HW-IGFX-CSTATE_IP-STRING-NAMES_VALUE", "Render,Media"},
    {"HW-IGFX-CSTATE_STRING-NAMES_VALUE", "C0,RC6"},
    {"HW-IGFX-CSTATE_RC6-SCALING-FACTOR_VALUE", "1.28"},
    {"HW-IGFX-CSTATE_SLICE-CONCURRENCY-MASK_VALUE", "0x7"},
    {"HW-IGFX-CSTATE_SLICE-CONCURRENCY-BITS_VALUE", "0,1,3,7"},
};

constexpr uint64_t kGraphicsStateTestStart = 100000;
constexpr uint64_t kStep = 12800;  // 1,000 counter steps

class GraphicsStateTest : public MetricTest {
  protected:
    void SetUp() override {
        MetricTest::SetUp();
        metadata.pvaClockFreqMHz = 10.0f;
        metadata.iGfxDeviceID = 0x9a49;
        metadata.fms.family = 6;
        metadata.fms.model = 0x8C;
        metadata.startTSC = kGraphicsStateTestStart;
        metadata.stopTSC = kGraphicsStateTestStart + 10 * kStep;
        plugin.setSID(2);
    }

    // Gives a plug-in the metric metadata of the values and prepares its reports; the results
    // of the two steps.
    std::pair<int, int> prepare(GraphicsState& target, const pwr::MetadataValues& values = kDemoValues) {
        target.setSID(2);
        pwr::MetricMetadata record(2, 1);
        for (const auto& [key, value] : values) {
            record.addValue(key, value);
        }
        const int read = target.processMetadata(&record);
        return {read, target.initReports(stream.stream(), metadata)};
    }
    // Samples 0 to 5, a step apart, through a plug-in of the test's own (the report and the
    // errors cleared first), the words of sample i being `wordsAt(i)`; then ends its run.
    void runSixSamples(GraphicsState& own, const std::function<std::vector<uint32_t>(uint32_t)>& wordsAt) {
        stream.clear();
        environment->errors().clear();
        prepare(own);
        for (uint32_t i = 0; i <= 5; ++i) {
            auto message = gfxMessage(kGraphicsStateTestStart + i * kStep, wordsAt(i));
            ASSERT_EQ(own.process(metadata, &message->record), 0);
        }
        own.process(metadata, nullptr);
        ASSERT_EQ(own.finalizeReports(), 0);
    }
    void begin(const pwr::MetadataValues& values = kDemoValues) {
        const auto [read, prepared] = prepare(plugin, values);
        ASSERT_EQ(read, 0);
        ASSERT_EQ(prepared, 0);
    }
    int sample(uint64_t tsc, const std::vector<uint32_t>& words) {
        auto message = gfxMessage(tsc, words);
        return plugin.process(metadata, &message->record);
    }
    int end() {
        plugin.process(metadata, nullptr);
        return plugin.finalizeReports();
    }
    // The elements of every point of the C-state container, "entity/descriptor=value@duration".
    std::vector<std::string> cStatePoints(const std::string& prefix) const {
        return stream.elementsStartingWith(prefix);
    }
    bool noted() const {
        const std::string text = logged() + environment->errors().text();
        return text.find("Total residency read from counters is greater") != std::string::npos;
    }
    double percent(const char* title, const std::string& row, const std::string& entity) {
        return std::atof(stream.table(title).cell(row, entity + " Residency (%)").c_str());
    }

    GraphicsState plugin;
};

const char* kGraphicsStateTestCStateTitle = "Integrated Graphics C-State  Summary: Residency (Percentage and Time)";
const char* kGraphicsStateTestSliceTitle = "Integrated Graphics Slice Concurrency  Summary: Residency (Percentage and Time)";

TEST_F(GraphicsStateTest, CountersGiveRC6AndTheRestIsC0WithSlicesOfTheLastBlock) {
    begin();
    // Per step: render RC6 700 (70 %), media RC6 900 (90 %); the slice word 0x3 is two slices.
    for (uint32_t i = 0; i <= 4; ++i) {
        ASSERT_EQ(sample(kGraphicsStateTestStart + i * kStep, {i * 300, i * 700, i * 100, i * 900, 0, 0x3}), 0);
    }
    ASSERT_EQ(end(), 0);
    EXPECT_NEAR(percent(kGraphicsStateTestCStateTitle, "RC6", "iGPU/Render"), 70.0, 0.1) << stream.render();
    EXPECT_NEAR(percent(kGraphicsStateTestCStateTitle, "C0", "iGPU/Render"), 30.0, 0.1);
    EXPECT_NEAR(percent(kGraphicsStateTestCStateTitle, "RC6", "iGPU/Media"), 90.0, 0.1);
    EXPECT_NEAR(percent(kGraphicsStateTestCStateTitle, "C0", "iGPU/Media"), 10.0, 0.1);
    // Every block gets the media block's C0 as its time with two slices.
    for (const char* block : {"iGPU/Render", "iGPU/Media"}) {
        EXPECT_NEAR(percent(kGraphicsStateTestSliceTitle, "2", block), 10.0, 0.1) << block;
        EXPECT_NEAR(percent(kGraphicsStateTestSliceTitle, "0", block), 90.0, 0.1) << block;
    }
}

// A slice word that reads all ones gives the slices nothing: the interval and the next one
// (only a new baseline) show as Unknown in the slice table, never left out of its time; the
// C-states keep every interval.
TEST_F(GraphicsStateTest, ASliceWordReadingAllOnesLeavesItsIntervalUnknown) {
    begin();
    const uint32_t words[] = {0x3, 0x3, 0xFFFFFFFFu, 0x3, 0x3, 0x3};
    for (uint32_t i = 0; i < 6; ++i) {
        ASSERT_EQ(sample(kGraphicsStateTestStart + i * kStep, {i * 300, i * 700, i * 100, i * 900, 0, words[i]}), 0);
    }
    ASSERT_EQ(end(), 0);
    for (const char* block : {"iGPU/Render", "iGPU/Media"}) {
        EXPECT_NEAR(percent(kGraphicsStateTestSliceTitle, "2", block), 6.0, 0.1) << block << stream.render();
        EXPECT_NEAR(percent(kGraphicsStateTestSliceTitle, "0", block), 54.0, 0.1) << block;
        EXPECT_NEAR(percent(kGraphicsStateTestSliceTitle, "Unknown", block), 40.0, 0.1) << block;
    }
    EXPECT_NEAR(percent(kGraphicsStateTestCStateTitle, "RC6", "iGPU/Render"), 70.0, 0.1);
    EXPECT_NEAR(percent(kGraphicsStateTestCStateTitle, "C0", "iGPU/Render"), 30.0, 0.1);
    EXPECT_EQ(environment->errors().text(),
              "ERROR: hw-igfx-cstate: The slice concurrency word reads all ones (no reading); the samples that read "
              "so are left out of the slice concurrency report\n");
}

// A second post-processing by the same plug-in (a result processed again in one process)
// starts from its own metadata and reports its own samples.
TEST_F(GraphicsStateTest, ASecondPostProcessingReportsItsOwnSamples) {
    for (const double rc6 : {70.0, 40.0}) {
        SCOPED_TRACE(rc6);
        stream.clear();
        plugin.beginRun(pwr::RunPhase::kPostProcessing);
        begin();
        const auto perStep = static_cast<uint32_t>(rc6 * 10);
        for (uint32_t i = 0; i <= 4; ++i) {
            ASSERT_EQ(
                sample(kGraphicsStateTestStart + i * kStep, {i * (1000 - perStep), i * perStep, i * 100, i * 900, 0, 0x3}), 0);
        }
        ASSERT_EQ(end(), 0);
        EXPECT_NEAR(percent(kGraphicsStateTestCStateTitle, "RC6", "iGPU/Render"), rc6, 0.1) << stream.render();
        EXPECT_NEAR(percent(kGraphicsStateTestSliceTitle, "2", "iGPU/Render"), 10.0, 0.1);
    }
}

TEST_F(GraphicsStateTest, EverySampleHandsOverEachBlocksStatesThenItsSliceCountAndIdleTime) {
    begin();
    // Two slices, one, none, three, then a word the slice bits do not name: no slice count, its
    // interval not measured in the slice table (never counted as none).
    const uint32_t words[] = {0x3, 0x3, 0x1, 0x0, 0x7, 0x5};
    for (uint32_t i = 0; i < 6; ++i) {
        ASSERT_EQ(sample(kGraphicsStateTestStart + i * kStep, {i * 300, i * 700, i * 100, i * 900, 0, words[i]}), 0);
    }
    ASSERT_EQ(end(), 0);
    std::string points;
    for (const RecordedPoint& point : stream.points) {
        points += std::to_string(point.timestamp - kGraphicsStateTestStart) + ":";
        for (const std::string& element : point.elements) {
            points += " " + element.substr(element.find('/') + 1);
        }
        points += "\n";
    }
    // Each block's slices take the last block's C0; the counts' elements follow their first use.
    EXPECT_EQ(points,
              "12800: Render/C0=3840@12800 Render/RC6=8960@12800 Media/C0=1280@12800 Media/RC6=11520@12800\n"
              "12800: Render/2=1280@12800 Render/0=11520@12800 Media/2=1280@12800 Media/0=11520@12800\n"
              "25600: Render/C0=3840@12800 Render/RC6=8960@12800 Media/C0=1280@12800 Media/RC6=11520@12800\n"
              "25600: Render/1=1280@12800 Render/0=11520@12800 Media/1=1280@12800 Media/0=11520@12800\n"
              "38400: Render/C0=3840@12800 Render/RC6=8960@12800 Media/C0=1280@12800 Media/RC6=11520@12800\n"
              "38400: Render/0=12800@12800 Media/0=12800@12800\n"
              "51200: Render/C0=3840@12800 Render/RC6=8960@12800 Media/C0=1280@12800 Media/RC6=11520@12800\n"
              "64000: Render/C0=3840@12800 Render/RC6=8960@12800 Media/C0=1280@12800 Media/RC6=11520@12800\n"
              "51200: Render/3=1280@12800 Render/0=11520@12800 Media/3=1280@12800 Media/0=11520@12800\n");
    EXPECT_NE(environment->errors().text().find("ERROR: hw-igfx-cstate: The slice concurrency field reads 5, a code "
                                                "its list does not name (SLICE-CONCURRENCY-BITS)"),
              std::string::npos)
        << environment->errors().text();
}

TEST_F(GraphicsStateTest, TheFirstSampleReportsNothing) {
    begin();
    ASSERT_EQ(sample(kGraphicsStateTestStart + kStep, {0, 0, 0, 0, 0, 0}), 0);
    EXPECT_TRUE(cStatePoints("iGPU/").empty());
    ASSERT_EQ(sample(kGraphicsStateTestStart + 2 * kStep, {300, 700, 100, 900, 0, 0}), 0);
    ASSERT_EQ(end(), 0);
    const auto rc6 = cStatePoints("iGPU/Render/RC6=");
    ASSERT_EQ(rc6.size(), 1u);
    EXPECT_EQ(rc6.front().rfind("iGPU/Render/RC6=8960@12800", 0), 0u) << rc6.front();
}

TEST_F(GraphicsStateTest, OnlyTheThreeMarkerWordsMakeACounterUnreadable) {
    const struct {
        uint32_t word;
        bool unreadable;
    } cases[] = {{0xFFFFFFFFu, true},  {0xF7F7F7F7u, true},  {0xF2F2F2F2u, true},  {0xFFFFFFFEu, false},
                 {0x7FFFFFFFu, false}, {0xF7F7F7F6u, false}, {0xF7F7F7E7u, false}, {0xF2F2F2F3u, false},
                 {0xF0F0F0F0u, false}, {0xF3F2F2F2u, false}, {0x0F0F0F0Fu, false}, {0u, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        stream.clear();
        GraphicsState own;
        prepare(own);
        // The word stands in the render block's C0 counter of the first computed sample: an
        // unreadable one makes that sample invalid.
        auto first = gfxMessage(kGraphicsStateTestStart, {0, 0, 0, 0, 0, 0});
        auto second = gfxMessage(kGraphicsStateTestStart + kStep, {c.word, 700, 100, 900, 0, 0});
        ASSERT_EQ(own.process(metadata, &first->record), 0);
        ASSERT_EQ(own.process(metadata, &second->record), 0);
        own.process(metadata, nullptr);
        own.finalizeReports();
        const auto rc6 = cStatePoints("iGPU/Render/RC6=8960@12800");
        EXPECT_EQ(rc6.empty(), c.unreadable);
    }
}

TEST_F(GraphicsStateTest, AWrappedCounterCountsToTheTopAndOnWithAWarning) {
    begin();
    ASSERT_EQ(sample(kGraphicsStateTestStart, {0, 0xFFFFFF00u, 0, 0, 0, 0}), 0);
    ASSERT_EQ(sample(kGraphicsStateTestStart + kStep, {300, 0x100, 100, 900, 0, 0}), 0);
    ASSERT_EQ(end(), 0);
    EXPECT_NE(logged().find("WARNING: HW-IGFX-CSTATE: Counter 1 over-flowed"), std::string::npos);
    // 0x100 steps to the wrap and 0x100 after it: 512 steps of 12.8 ticks.
    const auto rc6 = cStatePoints("iGPU/Render/RC6=");
    ASSERT_EQ(rc6.size(), 1u);
    EXPECT_EQ(rc6.front().rfind("iGPU/Render/RC6=6553", 0), 0u) << rc6.front();
}

TEST_F(GraphicsStateTest, AResidencyLongerThanTheSampleIsReportedWithBothClocks) {
    begin();
    ASSERT_EQ(sample(kGraphicsStateTestStart, {0, 0, 0, 0, 0, 0}), 0);
    // 1010 steps of 12.8 ticks in a sample of 12800 ticks (1000 steps).
    sample(kGraphicsStateTestStart + kStep, {0, 1010, 100, 900, 0, 0});
    end();
    EXPECT_NE(
        logged().find("WARNING: Residency counter for iGPU C-state deltaIpCxCycles[1] = 12928 TSC ticks or "
                      "1010 iGPU ticks, but actual sample duration = 12800 TSC ticks or 1000 GPU ticks. Is "
                      "the iGPU C-state clock tick correct?\n"),
        std::string::npos)
        << logged();
}

TEST_F(GraphicsStateTest, AnUnreadableBlockSleepsTheIntervalAndTheNextSampleIsSkipped) {
    begin();
    ASSERT_EQ(sample(kGraphicsStateTestStart, {0, 0, 0, 0, 0, 0}), 0);
    ASSERT_EQ(sample(kGraphicsStateTestStart + kStep, {300, 700, 100, 900, 0, 0}), 0);
    ASSERT_EQ(sample(kGraphicsStateTestStart + 2 * kStep, {0xFFFFFFFFu, 0xFFFFFFFFu, 200, 1800, 0, 0}), 0);
    ASSERT_EQ(sample(kGraphicsStateTestStart + 3 * kStep, {900, 2100, 300, 2700, 0, 0}), 0);  // previous unreadable
    ASSERT_EQ(sample(kGraphicsStateTestStart + 4 * kStep, {1200, 2800, 400, 3600, 0, 0}), 0);
    ASSERT_EQ(end(), 0);
    const auto rc6 = cStatePoints("iGPU/Render/RC6=");
    const auto c0 = cStatePoints("iGPU/Render/C0=");
    ASSERT_EQ(rc6.size(), 3u);
    EXPECT_EQ(rc6[1].rfind("iGPU/Render/RC6=12800", 0), 0u) << rc6[1];
    EXPECT_EQ(c0[1].rfind("iGPU/Render/C0=0", 0), 0u) << c0[1];
    // The sample after the unreadable one is the render block's reference; the media block is
    // measured in it. The next render point covers the one interval its counters measure, not
    // the two since its last point with C0 taking the interval not measured.
    EXPECT_EQ(rc6[2].rfind("iGPU/Render/RC6=8960@12800", 0), 0u) << rc6[2];
    EXPECT_EQ(c0[2].rfind("iGPU/Render/C0=3840@12800", 0), 0u) << c0[2];
    EXPECT_EQ(cStatePoints("iGPU/Media/RC6=").size(), 4u);
}

// A counter of a block that reads all ones while the block's other counter reads is no
// reading, never the block's deepest state: the block's interval is Unknown, and so is the next
// one, whose reading has nothing to count from and is only the block's new baseline; the
// interval after that is measured over its own length, C0 taking no time that was not
// measured, even when no block could be measured in between. A block that reads is untouched.
TEST_F(GraphicsStateTest, ACounterReadingAllOnesBesideItsSiblingCostsItsIntervalAndTheNextOnly) {
    struct Case {
        const char* name;
        std::vector<uint32_t> unreadCounters;  // read all ones at step 2
        double mediaRC6;
        double mediaC0;
        double mediaUnknown;
    } cases[] = {
        {"the render block's RC6 counter", {1}, 90.0, 10.0, 0.0},
        {"the RC6 counter of each block", {1, 3}, 54.0, 6.0, 40.0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        GraphicsState own;
        runSixSamples(own, [&](uint32_t i) {
            std::vector<uint32_t> words = {i * 300, i * 700, i * 100, i * 900, 0, 0x3};
            for (const uint32_t counter : k.unreadCounters) {
                if (i == 2) {
                    words[counter] = 0xFFFFFFFFu;
                }
            }
            return words;
        });
        // Render: intervals 2 and 3 of 5 not measured; 70 % RC6 in the other three.
        EXPECT_NEAR(percent(kGraphicsStateTestCStateTitle, "RC6", "iGPU/Render"), 42.0, 0.1) << stream.render();
        EXPECT_NEAR(percent(kGraphicsStateTestCStateTitle, "C0", "iGPU/Render"), 18.0, 0.1);
        EXPECT_NEAR(percent(kGraphicsStateTestCStateTitle, "Unknown", "iGPU/Render"), 40.0, 0.1);
        EXPECT_NEAR(percent(kGraphicsStateTestCStateTitle, "RC6", "iGPU/Media"), k.mediaRC6, 0.1);
        EXPECT_NEAR(percent(kGraphicsStateTestCStateTitle, "C0", "iGPU/Media"), k.mediaC0, 0.1);
        EXPECT_NEAR(percent(kGraphicsStateTestCStateTitle, "Unknown", "iGPU/Media"), k.mediaUnknown, 0.1);
        // The slices take the media block's C0: its intervals not measured are theirs too.
        EXPECT_NEAR(percent(kGraphicsStateTestSliceTitle, "2", "iGPU/Media"), 10.0 * (100.0 - k.mediaUnknown) / 100.0,
                    0.1);
        EXPECT_NEAR(percent(kGraphicsStateTestSliceTitle, "Unknown", "iGPU/Media"), k.mediaUnknown, 0.1);
        EXPECT_NE(environment->errors().text().find(
                      "ERROR: hw-igfx-cstate: The Render RC6 residency counter reads all ones (no reading)"),
                  std::string::npos)
            << environment->errors().text();
    }
}

// A residency counter that steps back further than a wrap in its interval explains was reset:
// its block's interval is Unknown with one line naming the feature and the counter, and the
// reading is the block's new baseline, so the next interval counts again. The other block keeps
// its numbers; the slices take the media block's C0 and lose what it loses.
TEST_F(GraphicsStateTest, ACounterResetMidRunCostsItsBlocksIntervalWithOneLine) {
    struct Case {
        const char* name;
        uint32_t counter;  // reset before step 2 and counting on from 0
        const char* line;
        double renderUnknown;
        double mediaUnknown;
    } cases[] = {
        {"the render block's RC6 counter", 1, "ERROR: hw-igfx-cstate: The Render RC6 residency counter went from 700 to 50,",
         20.0, 0.0},
        {"the media block's RC6 counter", 3, "ERROR: hw-igfx-cstate: The Media RC6 residency counter went from 900 to 50,",
         0.0, 20.0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        GraphicsState own;
        const uint32_t rates[] = {300, 700, 100, 900};
        runSixSamples(own, [&](uint32_t i) {
            std::vector<uint32_t> words = {i * 300, i * 700, i * 100, i * 900, 0, 0x3};
            if (i >= 2) {
                words[k.counter] = 50 + (i - 2) * rates[k.counter];
            }
            return words;
        });
        const double render = (100.0 - k.renderUnknown) / 100.0;
        const double media = (100.0 - k.mediaUnknown) / 100.0;
        EXPECT_NEAR(percent(kGraphicsStateTestCStateTitle, "RC6", "iGPU/Render"), 70.0 * render, 0.1) << stream.render();
        EXPECT_NEAR(percent(kGraphicsStateTestCStateTitle, "C0", "iGPU/Render"), 30.0 * render, 0.1);
        EXPECT_NEAR(percent(kGraphicsStateTestCStateTitle, "Unknown", "iGPU/Render"), k.renderUnknown, 0.1);
        EXPECT_NEAR(percent(kGraphicsStateTestCStateTitle, "RC6", "iGPU/Media"), 90.0 * media, 0.1);
        EXPECT_NEAR(percent(kGraphicsStateTestCStateTitle, "C0", "iGPU/Media"), 10.0 * media, 0.1);
        EXPECT_NEAR(percent(kGraphicsStateTestCStateTitle, "Unknown", "iGPU/Media"), k.mediaUnknown, 0.1);
        EXPECT_NEAR(percent(kGraphicsStateTestSliceTitle, "2", "iGPU/Media"), 10.0 * media, 0.1);
        EXPECT_NEAR(percent(kGraphicsStateTestSliceTitle, "Unknown", "iGPU/Media"), k.mediaUnknown, 0.1);
        const std::string errors = environment->errors().text();
        const std::size_t at = errors.find(k.line);
        ASSERT_NE(at, std::string::npos) << errors;
        EXPECT_EQ(errors.find("residency counter went from", at + std::strlen(k.line)), std::string::npos) << errors;
        EXPECT_FALSE(noted());
    }
}

// Counters that start again after a sleep are no fault: the container takes the sample as a new
// baseline, and nothing is said of a reset or of a residency longer than its interval (on
// intervals of 32 ms, long enough for that note).
TEST_F(GraphicsStateTest, CountersStartingAgainAfterASleepSayNothing) {
    constexpr uint64_t kLong = 25 * kStep;
    environment->env().addSystemStateEvent(kGraphicsStateTestStart + kLong + kLong / 4, 4);
    environment->env().addSystemStateEvent(kGraphicsStateTestStart + kLong + kLong / 2, 1);
    begin();
    ASSERT_EQ(sample(kGraphicsStateTestStart, {0, 0, 0, 0, 0, 0x3}), 0);
    ASSERT_EQ(sample(kGraphicsStateTestStart + kLong, {7500, 17500, 2500, 22500, 0, 0x3}), 0);
    ASSERT_EQ(sample(kGraphicsStateTestStart + 2 * kLong, {10, 20, 10, 20, 0, 0x3}), 0);
    ASSERT_EQ(sample(kGraphicsStateTestStart + 3 * kLong, {7510, 17520, 2510, 22520, 0, 0x3}), 0);
    ASSERT_EQ(end(), 0);
    EXPECT_EQ(cStatePoints("iGPU/Render/RC6="),
              (std::vector<std::string>{"iGPU/Render/RC6=224000@320000", "iGPU/Render/RC6=224000@320000"}));
    EXPECT_EQ(environment->errors().text().find("reset"), std::string::npos) << environment->errors().text();
    EXPECT_FALSE(noted());
}

TEST_F(GraphicsStateTest, AnUnreadableCounterInTheFirstComputedSampleMakesItInvalid) {
    begin();
    ASSERT_EQ(sample(kGraphicsStateTestStart, {0, 0, 0, 0, 0, 0}), 0);
    ASSERT_EQ(sample(kGraphicsStateTestStart + kStep, {300, 0xF7F7F7F7u, 100, 900, 0, 0}), 0);
    EXPECT_TRUE(cStatePoints("iGPU/").empty());
}

TEST_F(GraphicsStateTest, NonC0SumsJustOverTheIntervalAreCappedLargerOnesKeptWithOneNote) {
    struct Case {
        uint32_t permille;  // the render block's RC6 counter against the interval
        bool noted;
        bool capped;
    };
    // The container refuses a residency longer than the interval: the block loses that
    // sample, and the sample is still handled.
    const Case cases[] = {{1040, false, true}, {1060, true, false}};
    // An interval of 2 s of the 10 MHz clock, long enough for a real excess to stay.
    const uint64_t interval = 20000000;
    const uint32_t steps = 1562500;
    metadata.stopTSC = kGraphicsStateTestStart + 4 * interval;
    begin();
    ASSERT_EQ(sample(kGraphicsStateTestStart, {0, 0, 0, 0, 0, 0}), 0);
    uint32_t rc6 = 0;
    uint64_t tsc = kGraphicsStateTestStart;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.permille);
        environment->debug().clear();
        environment->errors().clear();
        rc6 += steps / 1000 * c.permille;
        tsc += interval;
        EXPECT_EQ(sample(tsc, {0, rc6, 0, 0, 0, 0}), 0);
        EXPECT_EQ(noted(), c.noted);
        EXPECT_EQ(logged().find("Capping the total non - C0 residencies") != std::string::npos, c.capped);
    }
    // The note is added once per post-processing.
    environment->errors().clear();
    rc6 += steps / 1000 * 1060;
    EXPECT_EQ(sample(tsc + interval, {0, rc6, 0, 0, 0, 0}), 0);
    EXPECT_FALSE(noted());
}

TEST_F(GraphicsStateTest, ShortIntervalsCapAnyExcessOnASlowClock) {
    // 1,000 steps of the 10 MHz clock are 1.28 ms, below the 20 ms of a clock under 1,000 MHz.
    begin();
    ASSERT_EQ(sample(kGraphicsStateTestStart, {0, 0, 0, 0, 0, 0}), 0);
    ASSERT_EQ(sample(kGraphicsStateTestStart + kStep, {0, 2000, 0, 0, 0, 0}), 0);
    EXPECT_NE(logged().find("Capping the total non - C0 residencies"), std::string::npos);
    ASSERT_EQ(end(), 0);
    const auto rc6 = cStatePoints("iGPU/Render/RC6=");
    ASSERT_EQ(rc6.size(), 1u);
    EXPECT_EQ(rc6.front(), "iGPU/Render/RC6=12800@12800");
}

// The sample whose interval holds a sleep is only a new baseline, whatever reason its reset
// gives: the next one counts its own interval, and the sleep's is Unknown.
TEST_F(GraphicsStateTest, ASampleAfterASleepIsOnlyABaselineWhateverTheReset) {
    environment->env().addSystemStateEvent(kGraphicsStateTestStart + kStep / 4, 4);
    environment->env().addSystemStateEvent(kGraphicsStateTestStart + kStep / 2, 1);
    for (const int reason : {0, 1, 2}) {
        SCOPED_TRACE(reason);
        stream.clear();
        GraphicsState own;
        prepare(own);
        auto first = gfxMessage(kGraphicsStateTestStart, {0, 0, 0, 0, 0, 0x3});
        auto second = gfxMessage(kGraphicsStateTestStart + kStep, {300, 700, 100, 900, 0, 0x3});
        auto third = gfxMessage(kGraphicsStateTestStart + 2 * kStep, {600, 1400, 200, 1800, 0, 0x3});
        ASSERT_EQ(own.process(metadata, &first->record), 0);
        ASSERT_EQ(own.reset(static_cast<Plugin::ResetReason>(reason), kGraphicsStateTestStart + kStep, metadata), 0);
        ASSERT_EQ(own.process(metadata, &second->record), 0);
        ASSERT_EQ(own.process(metadata, &third->record), 0);
        own.process(metadata, nullptr);
        own.finalizeReports();
        EXPECT_EQ(cStatePoints("iGPU/Render/RC6="), (std::vector<std::string>{"iGPU/Render/RC6=8960@12800"}));
    }
}

TEST_F(GraphicsStateTest, ARunWithoutValidSamplesPutsTheCollectionInTheLastState) {
    begin();
    ASSERT_EQ(sample(kGraphicsStateTestStart, {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0}), 0);
    ASSERT_EQ(sample(kGraphicsStateTestStart + kStep, {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0}), 0);
    end();
    EXPECT_NEAR(percent(kGraphicsStateTestCStateTitle, "RC6", "iGPU/Render"), 100.0, 0.1) << stream.render();
    EXPECT_NEAR(percent(kGraphicsStateTestCStateTitle, "RC6", "iGPU/Media"), 100.0, 0.1);
}

// Collection set-up: the init values as the configuration gives them, one message of reads.
class GraphicsCollectionTest : public MetricTest {
  protected:
    void TearDown() override {
        for (pwr::InputMsg* message : messages) {
            delete message;
        }
        for (pwr::Metadata* record : records) {
            delete record;
        }
        MetricTest::TearDown();
    }
    int run(const pwr::OptionPairs& values) {
        GraphicsCStateInstance worker(2);
        return worker.initializeCollection(messages, records, values);
    }
    // The addresses and sizes of the message's reads.
    std::vector<std::string> reads() const {
        std::vector<std::string> out;
        for (const pwr::Operation* operation : messages.at(0)->getOperations()) {
            const auto* hw = dynamic_cast<const HWOperation*>(operation);
            out.push_back(hw == nullptr ? "?" : hw->getValue("ADDRESS") + "/" + hw->getValue("SIZE"));
        }
        return out;
    }

    std::vector<pwr::InputMsg*> messages;
    std::vector<pwr::Metadata*> records;
};

const pwr::OptionPairs kGraphicsStateTestDemoInit = {
    {"HW-IGFX-CSTATE_MMIO-BASEADDR_PCI", "0xFEDC0001"},
    {"HW-IGFX-CSTATE_BASEADDR-MASK_VALUE", "0x7FFFFF8000"},
    {"HW-IGFX-CSTATE_MMIO-PKT-SIZE_VALUE", "4"},
    {"HW-IGFX-CSTATE_CSTATE-COUNTS_VALUE", "2"},
    {"HW-IGFX-CSTATE_IP-COUNTS_VALUE", "2"},
    {"HW-IGFX-CSTATE_IP-STRING-NAMES_VALUE", "Render,Media"},
    {"HW-IGFX-CSTATE_MMIO-OFFSET-RENDER-C0_VALUE", "0x5900"},
    {"HW-IGFX-CSTATE_MMIO-OFFSET-RENDER-RC6_VALUE", "0x5904"},
    {"HW-IGFX-CSTATE_MMIO-OFFSET-MEDIA-C0_VALUE", "0x5908"},
    {"HW-IGFX-CSTATE_MMIO-OFFSET-MEDIA-RC6_VALUE", "0x590C"},
    {"HW-IGFX-CSTATE_MMIO-COUNTER-RANGE_VALUE", "0x5910"},
};

TEST_F(GraphicsCollectionTest, FourCountersAndTheRangeRegisterAreReadCountersFirst) {
    ASSERT_EQ(run(kGraphicsStateTestDemoInit), 0);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]->getName(), "GRAPHICS-STATE");
    const std::vector<std::string> expected = {"4275853568/4", "4275853572/4", "4275853576/4", "4275853580/4",
                                               "4275853584/4"};
    EXPECT_EQ(reads(), expected);
    // Counts and names are echoed for post-processing; addresses and offsets are not.
    ASSERT_EQ(records.size(), 1u);
    const auto* echo = dynamic_cast<const pwr::MetricMetadata*>(records[0]);
    ASSERT_NE(echo, nullptr);
    EXPECT_EQ(echo->getMetricID(), 1);
    EXPECT_EQ(echo->getValues().size(), 3u);
}

TEST_F(GraphicsCollectionTest, ASliceRegisterIsReadLastAndAMissingMaskLeavesBareOffsets) {
    pwr::OptionPairs values;
    for (const auto& pair : kGraphicsStateTestDemoInit) {
        if (pair.first.find("BASEADDR-MASK") == std::string::npos) {
            values.push_back(pair);
        }
    }
    values.emplace_back("HW-IGFX-CSTATE_MMIO-SLICE-CONCURRENCY_VALUE", "0x5914");
    ASSERT_EQ(run(values), 0);
    const std::vector<std::string> expected = {"22784/4", "22788/4", "22792/4",
                                               "22796/4", "22800/4", "22804/4"};
    EXPECT_EQ(reads(), expected);
}

TEST_F(GraphicsCollectionTest, IncompleteOffsetsOrAnAbsentBaseBuildNoMessage) {
    struct Case {
        const char* name;
        const char* key;    // replaced or removed
        const char* value;  // null removes the key
        const char* warning;
    };
    const Case cases[] = {
        {"zero offset", "HW-IGFX-CSTATE_MMIO-OFFSET-MEDIA-C0_VALUE", "0",
         "WARNING: Feature hw-igfx-cstate cannot be collected"},
        {"fewer offsets than counters", "HW-IGFX-CSTATE_MMIO-OFFSET-MEDIA-RC6_VALUE", nullptr,
         "WARNING: iGRAPHICS-CSTATE: Verify CState, IPState counters are correctly ordered"},
        {"no base", "HW-IGFX-CSTATE_MMIO-BASEADDR_PCI", nullptr,
         "WARNING: iGRAPHICS-CSTATE: Required init values were not received"},
        {"all-ones base", "HW-IGFX-CSTATE_MMIO-BASEADDR_PCI", "0xFFFFFFFF",
         "WARNING: iGFX C-states is not available on this system."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        environment->debug().clear();
        pwr::OptionPairs values;
        for (const auto& pair : kGraphicsStateTestDemoInit) {
            if (pair.first != c.key) {
                values.push_back(pair);
            } else if (c.value != nullptr) {
                values.emplace_back(pair.first, c.value);
            }
        }
        EXPECT_EQ(run(values), 1);
        EXPECT_TRUE(messages.empty());
        EXPECT_NE(logged().find(c.warning), std::string::npos) << logged();
    }
    // The echoed parameters still reach post-processing.
    EXPECT_EQ(records.size(), 4u);
}

TEST_F(GraphicsCollectionTest, KeysMatchAnywhereAndWithoutEchoedKeysNoMetadataIsAdded) {
    pwr::OptionPairs values = kGraphicsStateTestDemoInit;
    values.erase(values.begin() + 3, values.begin() + 6);  // counts and names
    values.emplace_back("X_HW-IGFX-CSTATE_CSTATE-COUNTS_Y", "2");
    values.emplace_back("X_HW-IGFX-CSTATE_IP-COUNTS_Y", "1");
    ASSERT_EQ(run(values), 0);
    EXPECT_EQ(reads().size(), 3u);  // two counters and the range register
    ASSERT_EQ(records.size(), 1u);

    pwr::OptionPairs unechoed;
    for (const auto& pair : kGraphicsStateTestDemoInit) {
        if (pair.first.find("COUNTS") == std::string::npos && pair.first.find("NAMES") == std::string::npos) {
            unechoed.push_back(pair);
        }
    }
    ASSERT_EQ(run(unechoed), 0);
    EXPECT_EQ(records.size(), 1u);
}

// Post-processing parameters: counts, names, slice bits and the GPU clock of ConfigDB models.
class GraphicsParametersTest : public MetricTest {
  protected:
    bool read(const pwr::MetadataValues& values, uint8_t model = 0x8C) {
        metadata.fms.family = 6;
        metadata.fms.model = model;
        worker.setInitValues(values);
        return worker.readParameters(metadata);
    }
    GraphicsCStateInstance worker{2};
};

const pwr::MetadataValues kClockValues = {
    {"HW-IGFX-CSTATE_GPUFREQ_CONFIGDB_VALUE", "0x20"},  // index (0x20 >> 4) & 0x3 = 2
    {"HW-IGFX-CSTATE_GPUFREQ-MAP-ENTRY-0_VALUE", "200"},
    {"HW-IGFX-CSTATE_GPUFREQ-MAP-ENTRY-1_VALUE", "266.67"},
    {"HW-IGFX-CSTATE_GPUFREQ-MAP-ENTRY-2_VALUE", "320"},
    {"HW-IGFX-CSTATE_GPUFREQ-BIT-MASK_VALUE", "0x3"},
    {"HW-IGFX-CSTATE_GPUFREQ-BIT-SHIFT_VALUE", "4"},
    {"HW-IGFX-CSTATE_RANGE-OFFSET-BIT_VALUE", "7"},
};

TEST_F(GraphicsParametersTest, TheConfigDbIndexPicksTheClockOnlyInsideTheMap) {
    EXPECT_FALSE(read(kClockValues, 0x4C));
    EXPECT_FLOAT_EQ(worker.gpuClockMHz(), 320.0f);

    GraphicsCStateInstance beyond(2);
    pwr::MetadataValues values = kClockValues;
    values.erase(values.begin() + 3);  // two entries: index 2 equals the size
    beyond.setInitValues(values);
    metadata.fms.model = 0x4C;
    EXPECT_FALSE(beyond.readParameters(metadata));
    EXPECT_FLOAT_EQ(beyond.gpuClockMHz(), 0.0f);
    EXPECT_NE(logged().find("WARNING: Clock frequency bits are invalid. Bit mask used = 2"),
              std::string::npos);

    // A shift past the 32-bit word leaves no bits: entry 0.
    GraphicsCStateInstance past(2);
    values = kClockValues;
    values[5].second = "40";
    past.setInitValues(values);
    EXPECT_FALSE(past.readParameters(metadata));
    EXPECT_FLOAT_EQ(past.gpuClockMHz(), 200.0f);
}

// The fuse word read as 0 is index 0 of the clock map, a reading like any other; one that reads
// all ones is none, said at the default verbosity with what it costs.
TEST_F(GraphicsParametersTest, AFuseWordOfZeroIsIndexZeroAndOneOfAllOnesIsNoReading) {
    pwr::MetadataValues values = kClockValues;
    values[0].second = "0x0";
    EXPECT_FALSE(read(values, 0x4C));
    EXPECT_FLOAT_EQ(worker.gpuClockMHz(), 200.0f);
    EXPECT_EQ(logged().find("were not received"), std::string::npos) << logged();

    GraphicsCStateInstance unread(2);
    values[0].second = "0xFFFFFFFF";
    unread.setInitValues(values);
    metadata.fms.family = 6;
    metadata.fms.model = 0x4C;
    EXPECT_TRUE(unread.readParameters(metadata));
    EXPECT_FLOAT_EQ(unread.gpuClockMHz(), 0.0f);
    EXPECT_NE(environment->errors().text().find(
                  "ERROR: hw-igfx-cstate: The GPU clock's fuse word (GPUFREQ ConfigDB) was not read"),
              std::string::npos)
        << environment->errors().text();
}

TEST_F(GraphicsParametersTest, AMissingRangeOffsetBitFailsOnlyOnConfigDbModels) {
    pwr::MetadataValues values = kClockValues;
    values.pop_back();
    for (uint8_t model : {0x37, 0x4A, 0x4C, 0x5A}) {
        GraphicsCStateInstance own(2);
        own.setInitValues(values);
        metadata.fms.family = 6;
        metadata.fms.model = model;
        EXPECT_TRUE(own.readParameters(metadata)) << int{model};
    }
    EXPECT_NE(
        logged().find("WARNING: Required init values for collecting iGPU CSTATE data were not received"),
        std::string::npos);
    EXPECT_FALSE(read(values, 0x8C));
}

TEST_F(GraphicsParametersTest, CountsNamesAndSliceBits) {
    EXPECT_FALSE(read({{"HW-IGFX-CSTATE_CSTATE-COUNTS_VALUE", "16"},
                       {"HW-IGFX-CSTATE_IP-COUNTS_VALUE", "16"},
                       {"HW-IGFX-CSTATE_IP-STRING-NAMES_VALUE", "Render,,Media,"},
                       {"HW-IGFX-CSTATE_STRING-NAMES_VALUE", "C0,RC6"},
                       {"HW-IGFX-CSTATE_RC6-SCALING-FACTOR_VALUE", "1.28"},
                       {"HW-IGFX-CSTATE_SLICE-CONCURRENCY-BITS_VALUE", "0,1,0x3,7"}}));
    EXPECT_EQ(worker.counterCount(), 0u);  // 256 in eight bits
    EXPECT_EQ(worker.ipNames(), (std::vector<std::string>{"Render", "", "Media", ""}));
    EXPECT_EQ(worker.cStateNames(), (std::vector<std::string>{"C0", "RC6"}));
    EXPECT_EQ(worker.sliceBits(), (std::vector<uint32_t>{0, 1, 3, 7}));
    EXPECT_FLOAT_EQ(worker.scalingFactor(), 1.28f);
}

TEST_F(GraphicsParametersTest, TheFrequencyMapHoldsAtMost256Entries) {
    pwr::MetadataValues values;
    for (int i = 0; i < 257; ++i) {
        values.emplace_back("HW-IGFX-CSTATE_GPUFREQ-MAP-ENTRY_VALUE", std::to_string(100 + i));
    }
    read(values);
    ASSERT_EQ(worker.gpuFreqMap().size(), 256u);
    EXPECT_DOUBLE_EQ(worker.gpuFreqMap().front(), 100.0);
    EXPECT_DOUBLE_EQ(worker.gpuFreqMap().back(), 355.0);
    EXPECT_NE(logged().find("holds at most 256 entries"), std::string::npos);
}

// Parameters that cannot address every counter, and payloads too short for them: each such
// run warns once and reports nothing.
TEST_F(GraphicsStateTest, UnusableParametersAndShortPayloadsAreRefusedWithOneWarning) {
    struct Case {
        const char* name;
        pwr::MetadataValues values;
        std::size_t words;
    };
    const auto with = [](std::initializer_list<std::pair<std::string, std::string>> changes) {
        pwr::MetadataValues values;
        for (const auto& pair : kDemoValues) {
            bool replaced = false;
            for (const auto& change : changes) {
                if (pair.first == change.first) {
                    replaced = true;
                    if (!change.second.empty()) {
                        values.emplace_back(change.first, change.second);
                    }
                }
            }
            if (!replaced) {
                values.push_back(pair);
            }
        }
        return values;
    };
    const Case cases[] = {
        {"fewer IP names than blocks", with({{"HW-IGFX-CSTATE_IP-STRING-NAMES_VALUE", "Render"}}), 6},
        {"fewer C-state names than states", with({{"HW-IGFX-CSTATE_STRING-NAMES_VALUE", "C0"}}), 6},
        {"slice bits without IP names",
         with({{"HW-IGFX-CSTATE_IP-STRING-NAMES_VALUE", ""}, {"HW-IGFX-CSTATE_IP-COUNTS_VALUE", "0"}}), 6},
        {"no C-state count", with({{"HW-IGFX-CSTATE_CSTATE-COUNTS_VALUE", ""}}), 6},
        {"zero scaling factor", with({{"HW-IGFX-CSTATE_RC6-SCALING-FACTOR_VALUE", "0"}}), 6},
        {"payload without the slice word", kDemoValues, 5},
        {"payload of one word", kDemoValues, 1},
        {"empty payload", kDemoValues, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stream.clear();
        environment->debug().clear();
        GraphicsState own;
        prepare(own, c.values);
        for (uint32_t i = 0; i < 3; ++i) {
            std::vector<uint32_t> words = {i * 300, i * 700, i * 100, i * 900, 0, 3};
            words.resize(c.words);
            auto message = gfxMessage(kGraphicsStateTestStart + i * kStep, words);
            EXPECT_EQ(own.process(metadata, &message->record), 0);
        }
        std::size_t warnings = 0;
        for (std::size_t at = logged().find("its samples are ignored"); at != std::string::npos;
             at = logged().find("its samples are ignored", at + 1)) {
            ++warnings;
        }
        for (std::size_t at = logged().find("ignoring such samples"); at != std::string::npos;
             at = logged().find("ignoring such samples", at + 1)) {
            ++warnings;
        }
        EXPECT_LE(warnings, 2u);
        EXPECT_GE(warnings, 1u);
        EXPECT_TRUE(cStatePoints("iGPU/").empty());
        own.process(metadata, nullptr);
        own.finalizeReports();
    }
}

// CPU and GPU concurrency: counters in TSC ticks, scaled 1:1 to the timestamps here.
class CpuGpuConcurrencyTest : public MetricTest {
  protected:
    void SetUp() override {
        MetricTest::SetUp();
        environment->env().setDefaultClockToTSCRatio(1.0f, 1.0f);
        metadata.cpuTopology.addNode(0, 0, -1, 0);
        metadata.pvaClockFreqMHz = 1.0f;
        metadata.startTSC = 1000;
        pwr::DataHandleProvider::initTopology(metadata);
        fresh();
    }
    void fresh() {
        plugin = std::make_unique<CPUGPUConcurrency>();
        plugin->setSID(3);
    }
    void TearDown() override {
        plugin.reset();
        pwr::resetCPUEntityMap();
        MetricTest::TearDown();
    }
    // The configured message: operations named prefix_tag_keyword.
    // The message's record, as the samples' layout.
    std::unique_ptr<pwr::MsgMetadata> begin(
        const std::vector<std::string>& tags = {"IA-C0-ANY", "GT-C0-ANY", "GT-IA-OVERLAP-ANY"}) {
        auto message = std::make_unique<pwr::MsgMetadata>(3, 0, 4);
        message->setMsgName("CPU-GPU-CONCURRENCY_IA-C0-ANY");
        message->setCapName("cpu-igpu-concurrency");
        const char* const addresses[] = {"0x659", "0x65a", "0x65b"};
        for (std::size_t i = 0; i < tags.size(); ++i) {
            auto* operation = new pwr::OperationMetadata("CPU-GPU-CONCURRENCY_" + tags[i] + "_MSR", "MSR", 8);
            operation->setOrgMsgTag(addresses[i % 3]);
            message->addMetaValue(operation);
        }
        EXPECT_EQ(plugin->processMetadata(message.get()), 0);
        EXPECT_EQ(plugin->initReports(stream.stream(), metadata), 0);
        return message;
    }
    pv_driver_msg message(uint64_t tsc, const std::vector<uint64_t>& words) {
        bytes.assign(words.size() * sizeof(uint64_t), 0);
        if (!bytes.empty()) {
            std::memcpy(bytes.data(), words.data(), bytes.size());
        }
        pv_driver_msg out{};
        out.tsc = tsc;
        out.plugin_id = 3;
        out.msg_id = 4;
        out.payload_len = static_cast<uint16_t>(bytes.size());
        out.payload = bytes.empty() ? nullptr : bytes.data();
        return out;
    }
    int sample(uint64_t tsc, const std::vector<uint64_t>& words) {
        const pv_driver_msg out = message(tsc, words);
        return plugin->process(metadata, &out);
    }
    // The sample as the metric manager hands it over, through the check of its words.
    int passed(uint64_t tsc, const std::vector<uint64_t>& words) {
        const pv_driver_msg out = message(tsc, words);
        const MetricPlugin::ProcessMessageCode code = PluginFrameworkTestAccess::processMessage(*plugin, metadata, &out);
        return code == MetricPlugin::PROCESS_MESSAGE_FAILED ? 1 : 0;
    }
    int end() {
        plugin->process(metadata, nullptr);
        return plugin->finalizeReports();
    }
    // The values of the last point: "Both", "CPU Only", "iGPU Only", "Neither".
    std::vector<uint64_t> lastValues() const {
        std::vector<uint64_t> out;
        if (stream.points.empty()) {
            return out;
        }
        for (const std::string& element : stream.points.back().elements) {
            const auto equals = element.find('=');
            out.push_back(std::strtoull(element.c_str() + equals + 1, nullptr, 10));
        }
        return out;
    }
    std::size_t pruned() const {
        std::size_t count = 0;
        for (std::size_t at = logged().find("pruning!"); at != std::string::npos;
             at = logged().find("pruning!", at + 1)) {
            ++count;
        }
        return count;
    }

    std::unique_ptr<CPUGPUConcurrency> plugin;
    std::vector<uint8_t> bytes;
};

TEST_F(CpuGpuConcurrencyTest, CountersDivideTheIntervalAndExcessIsPrunedFromBothFirst) {
    struct Case {
        uint64_t cpu, gpu, both;
        std::vector<uint64_t> expected;  // Both, CPU Only, iGPU Only, Neither
        std::size_t prunings;
    };
    const Case cases[] = {
        {50, 20, 30, {30, 20, 0, 50}, 0},
        {90, 80, 40, {10, 50, 40, 0}, 1},
        {120, 90, 20, {0, 100, 0, 0}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cpu);
        stream.clear();
        environment->debug().clear();
        environment->env().setVerbosity(PW_LOG_LEVEL_INFO);
        fresh();
        begin();
        ASSERT_EQ(sample(2000, {1000, 1000, 1000}), 0);
        EXPECT_TRUE(stream.points.empty());
        ASSERT_EQ(sample(2100, {1000 + c.cpu, 1000 + c.gpu, 1000 + c.both}), 0);
        ASSERT_EQ(end(), 0);
        EXPECT_EQ(lastValues(), c.expected) << stream.render();
        EXPECT_EQ(pruned(), c.prunings);
    }
}

// A counter that reads all ones was not read: the sample is left out where samples pass, the
// next one read is only a new baseline whose interval is Unknown, no share takes that time, and
// each counter is said once.
TEST_F(CpuGpuConcurrencyTest, ACounterReadingAllOnesGivesNoSharesAndItsTimeIsUnknown) {
    constexpr uint64_t kOnes = ~uint64_t{0};
    const std::unique_ptr<pwr::MsgMetadata> record = begin();
    environment->env().getSampleReadings().addLayout(*record);
    ASSERT_EQ(passed(2000, {1000, 1000, 1000}), 0);
    ASSERT_EQ(passed(2100, {1050, 1020, 1030}), 0);
    ASSERT_EQ(passed(2200, {kOnes, 1040, 1060}), 0);
    ASSERT_EQ(passed(2300, {1150, 1060, kOnes}), 0);
    ASSERT_EQ(passed(2400, {1200, 1080, 1090}), 0);
    ASSERT_EQ(passed(2500, {1250, 1100, 1120}), 0);
    ASSERT_EQ(end(), 0);
    // 2000-2100 and 2400-2500 are measured, each 30 of both, 20 of CPU only, 50 of neither;
    // the 300 ticks from 2100 to 2400 are no share's.
    const RecordedTable& table = stream.table("CPU-iGPU Concurrency Summary: Residency (Percentage)");
    const std::vector<std::vector<std::string>> expected = {{"Both", "12.00"},     {"CPU Only", "8.00"},
                                                            {"iGPU Only", "0.00"}, {"Neither", "20.00"},
                                                            {"Unknown", "60.00"}};
    EXPECT_EQ(table.rows, expected) << stream.render();
    EXPECT_EQ(environment->errors().text(),
              "ERROR: cpu-igpu-concurrency: The MSR 0x659 (CPU-GPU-CONCURRENCY_IA-C0-ANY_MSR) reads all ones (no "
              "reading); the samples that read so are left out of the report\n"
              "ERROR: cpu-igpu-concurrency: The MSR 0x65b (CPU-GPU-CONCURRENCY_GT-IA-OVERLAP-ANY_MSR) reads all ones "
              "(no reading); the samples that read so are left out of the report\n");
}

TEST_F(CpuGpuConcurrencyTest, CountersAreFoundByTheTagOfTheOperationName) {
    // Without the overlap counter Both is 0 and each side reports its whole C0 time; the
    // counters are found whatever their order.
    begin({"GT-C0-ANY", "IA-C0-ANY"});
    ASSERT_EQ(sample(2000, {0, 0, 0}), 0);
    ASSERT_EQ(sample(2100, {20, 30, 99}), 0);
    ASSERT_EQ(end(), 0);
    EXPECT_EQ(lastValues(), (std::vector<uint64_t>{0, 30, 20, 50}));
}

TEST_F(CpuGpuConcurrencyTest, ShortPayloadsCountOnlyTheWordsTheyHold) {
    begin();
    ASSERT_EQ(sample(2000, {0}), 0);
    ASSERT_EQ(sample(2100, {40}), 0);  // only IA-C0-ANY is present
    ASSERT_EQ(sample(2200, {}), 0);
    ASSERT_EQ(end(), 0);
    ASSERT_EQ(stream.points.size(), 2u);
    EXPECT_EQ(stream.points.front().elements.size(), 4u);
    EXPECT_EQ(lastValues(), (std::vector<uint64_t>{0, 0, 0, 100}));
}

// A sample skipped at a reset (it spans the sleep) is the counters' and the interval's new
// baseline: the interval after it is measured whole, and the time up to it goes to no state.
TEST_F(CpuGpuConcurrencyTest, ASampleSkippedAtAResetIsTheNextIntervalsBaseline) {
    begin();
    ASSERT_EQ(sample(2000, {0, 0, 0}), 0);
    ASSERT_EQ(sample(2100, {10, 10, 10}), 0);
    ASSERT_EQ(plugin->reset(static_cast<Plugin::ResetReason>(1), 2200, metadata), 0);
    ASSERT_EQ(sample(2200, {100, 100, 100}), 0);
    ASSERT_EQ(sample(2300, {130, 110, 105}), 0);
    ASSERT_EQ(end(), 0);
    ASSERT_EQ(stream.points.size(), 2u);
    EXPECT_EQ(lastValues(), (std::vector<uint64_t>{5, 25, 5, 65}));
    const RecordedTable& table = stream.table("CPU-iGPU Concurrency Summary: Residency (Percentage)");
    const std::vector<std::vector<std::string>> expected = {{"Both", "5.00"},      {"CPU Only", "8.33"},
                                                            {"iGPU Only", "1.67"}, {"Neither", "51.67"},
                                                            {"Unknown", "33.33"}};
    EXPECT_EQ(table.rows, expected) << stream.render();
}

// A sample the container refuses (the first here, whose interval began before the run's start
// at 1000) is still the counters' and the interval's new baseline: it costs its own interval
// only, and the samples after it are measured from it.
TEST_F(CpuGpuConcurrencyTest, ASampleTheContainerRefusesCostsItsOwnIntervalOnly) {
    begin();
    ASSERT_EQ(sample(900, {0, 0, 0}), 0);
    EXPECT_EQ(sample(1050, {15, 15, 15}), 1);
    ASSERT_EQ(sample(1150, {25, 25, 25}), 0);
    ASSERT_EQ(sample(1250, {35, 30, 30}), 0);
    ASSERT_EQ(end(), 0);
    ASSERT_EQ(stream.points.size(), 2u) << stream.render();
    EXPECT_EQ(lastValues(), (std::vector<uint64_t>{5, 5, 0, 90}));
}

TEST_F(CpuGpuConcurrencyTest, AnEmptyContainerIsNotFinalised) {
    begin();
    EXPECT_EQ(end(), 0);
    EXPECT_EQ(logged().find("could not finalize"), std::string::npos);
}

}  // namespace
}  // namespace pwr::test
