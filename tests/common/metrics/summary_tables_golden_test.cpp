// Every kind of summary table, normal and transposed, laid out as the summary CSV writer
// lays it out and compared with tests/fixtures/metrics/summary_tables.golden, so that a
// change of layout shows as a diff. After a reviewed change, refresh the file with
//   PAVRIT_UPDATE_GOLDEN=1 build/tests/test_pvcommon --gtest_filter='SummaryTablesGolden*'
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "metric_test_support.h"
#include "metrics/metric.h"
#include "runtime/descriptions.h"
#include "runtime/quantity.h"

namespace {

using pwr::DataElement;
using pwr::EntityHandle;
using pwr::Metric;

// Tied to pvaClockFreqMHz in SetUp: 1000 MHz is 1000 ticks per microsecond, hence 1,000,000 per
// millisecond. Change both together.
constexpr uint64_t kGoldenMillisecond = 1000000;  // ticks at 1000 MHz

class SummaryTablesGoldenTest : public pwr::test::MetricTest {
  protected:
    void SetUp() override {
        MetricTest::SetUp();
        metadata.pvaClockFreqMHz = 1000.0f;
        // Later than the last sample that runAll feeds, which is at 10 ms.
        metadata.stopTSC = 12 * kGoldenMillisecond;
        loadOutputConfig("golden.txt");
    }

    // The container name, together with the fixed feature name GOLD, is what lets the loaded
    // configuration treat one metric differently from another, so the names used in runAll have to
    // agree with golden.txt.
    std::unique_ptr<Metric> make(const std::string& name, Metric::MetricType type,
                                 const std::string& container, const pwr::Quantity* quantity) {
        auto metric = std::make_unique<Metric>(name, type, container, "GOLD", metadata, quantity);
        metric->setEntityGroupInfo(pwr::FieldDescription("Core", ""));
        metric->setDescriptorGroupInfo(pwr::FieldDescription("State", ""));
        return metric;
    }

    template <class T>
    void set(Metric& metric, uint64_t timestamp, const EntityHandle* entity, const pwr::DataDescriptor* state,
             T value, uint64_t duration = 0) {
        DataElement e = element(entity, state, value);
        // A failed ASSERT leaves this helper but not runAll, which goes on feeding the remaining
        // samples with the test already marked as failed.
        ASSERT_EQ(metric.setData(timestamp, e, duration), 0);
    }

    // Feeds one container of each type (and the transposed forms) and finalises them.
    void runAll() {
        // Handles are created inside runAll and not kept in the fixture, so that the run after
        // UniqueId::destroy uses none from before it.
        const EntityHandle* core0 = EntityHandle::create("Core0", nullptr);
        const EntityHandle* core1 = EntityHandle::create("Core1", nullptr);
        const EntityHandle* core2 = EntityHandle::create("Core2", nullptr);
        const pwr::DataDescriptor* c0 = descriptor("C0");
        const pwr::DataDescriptor* c6 = descriptor("C6");
        const pwr::DataDescriptor* pp0 = descriptor("PP0");
        const pwr::DataDescriptor* pp1 = descriptor("PP1");

        // Both passes feed the same numbers, so the normal and the transposed tables can be
        // checked against each other by eye.
        for (const char* container : {"DELTA", "DELTA-T"}) {
            auto delta = make("Energy", Metric::SampledDelta, container, pwr::Quantity::energy());
            // Core2 gets no samples at all; naming it here puts a pair without data into the
            // layout.
            delta->setEntityDescriptorCombinations({{core2, pp0}});
            // Core0 receives 3, 6, 9 and 12, a total of 30, and Core1 receives 5 four times, a
            // total of 20. They use different descriptors, so Core0 with PP1 and Core1 with PP0
            // have no data either.
            for (uint64_t t = 1; t <= 4; ++t) {
                set(*delta, t * kGoldenMillisecond, core0, pp0, uint64_t{3 * t});
                set(*delta, t * kGoldenMillisecond, core1, pp1, uint64_t{5});
            }
            ASSERT_EQ(delta->finalize(), 0);
        }
        {
            // Covers a delta without quantity or descriptor, with a single sample per entity.
            auto total = make("Operations", Metric::SampledDelta, "TOTAL", nullptr);
            set(*total, kGoldenMillisecond, core0, nullptr, uint64_t{40});
            set(*total, kGoldenMillisecond, core1, nullptr, uint64_t{2});
            ASSERT_EQ(total->finalize(), 0);
        }
        for (const char* container : {"RESIDENCY", "RESIDENCY-T"}) {
            auto residency = make("Core C-State", Metric::SampledResidency, container, pwr::Quantity::time());
            residency->setEntityDescriptorCombinations({{core2, c0}});
            // In each millisecond Core0 spends 250,000 ticks in C0 and 750,000 in C6, which add up
            // to the full 1,000,000: a split of 25% and 75%. Core1 spends the whole time in C0.
            for (uint64_t t = 1; t <= 3; ++t) {
                set(*residency, t * kGoldenMillisecond, core0, c0, uint64_t{250000});
                set(*residency, t * kGoldenMillisecond, core0, c6, uint64_t{750000});
                set(*residency, t * kGoldenMillisecond, core1, c0, uint64_t{1000000});
            }
            ASSERT_EQ(residency->finalize(), 0);
        }
        for (const char* container : {"VALUE", "VALUE-T"}) {
            auto value = make("Temperature", Metric::SampledValue, container, pwr::Quantity::temperature());
            // One row per sample, one column per core. Core0 ranges from 40 to 42 with a plain
            // mean of 40.75, Core1 from 45 to 50 with 46.25.
            const uint64_t temperatures[][2] = {{40, 45}, {42, 45}, {40, 50}, {41, 45}};
            for (uint64_t t = 0; t < 4; ++t) {
                set(*value, (t + 1) * kGoldenMillisecond, core0, nullptr, temperatures[t][0]);
                set(*value, (t + 1) * kGoldenMillisecond, core1, nullptr, temperatures[t][1]);
            }
            ASSERT_EQ(value->finalize(), 0);
        }
        for (const char* container : {"TRANSITION", "TRANSITION-T"}) {
            // A value covers the time up to its timestamp, so Core0 has RC0 for 2 ms, RC6 for 6 ms
            // and RC0 for 2 ms more. Core1 starts again at 3 ms after Core0 has reached 10 ms,
            // which works because time is followed separately for each entity.
            auto transition = make("GT State", Metric::TracedValueTransition, container, nullptr);
            transition->setValueGroupInfo(pwr::FieldDescription("GT State", ""));
            set(*transition, 2 * kGoldenMillisecond, core0, nullptr, std::string("RC0"));
            set(*transition, 8 * kGoldenMillisecond, core0, nullptr, std::string("RC6"));
            set(*transition, 10 * kGoldenMillisecond, core0, nullptr, std::string("RC0"));
            set(*transition, 3 * kGoldenMillisecond, core1, nullptr, std::string("RC6"));
            ASSERT_EQ(transition->finalize(), 0);
        }
        {
            auto events = make("Wakeups", Metric::TracedEvent, "EVENT", nullptr);
            events->setValueGroupInfo(pwr::FieldDescription("Source", ""));
            // Core0 ends with Timer 3, Network 2 and Disk 1, and Core1 with one Disk. The names
            // are passed as the event's value, while its descriptor stays null.
            const char* sources[] = {"Timer", "Network", "Timer", "Disk", "Timer", "Network"};
            uint64_t t = 0;
            for (const char* source : sources) {
                set(*events, ++t * kGoldenMillisecond, core0, nullptr, *descriptor(source));
            }
            set(*events, ++t * kGoldenMillisecond, core1, nullptr, *descriptor("Disk"));
            ASSERT_EQ(events->finalize(), 0);
        }
    }
};

TEST_F(SummaryTablesGoldenTest, EveryTableKindMatchesTheGoldenLayout) {
    runAll();
    // A copy is needed, since the stream is cleared before the second run.
    const std::string first = stream.render();

    // A second post-processing in the same process gives the same tables.
    pwr::UniqueId::destroy();
    stream.clear();
    runAll();
    EXPECT_EQ(stream.render(), first);

    const std::string path = pwr::test::sourceDir() + "/tests/fixtures/metrics/summary_tables.golden";
    // Just the exact value 1 rewrites the file; with anything else, or with the variable unset,
    // the comparison below runs.
    const char* update = std::getenv("PAVRIT_UPDATE_GOLDEN");
    if (update != nullptr && std::string(update) == "1") {
        // Binary mode keeps line endings as rendered. The temporary stream is closed at the end of
        // this statement, before the test is left.
        std::ofstream(path, std::ios::binary) << first;
        // Leaves the test here, so a refresh is reported as skipped and not as a passed
        // comparison.
        GTEST_SKIP() << "golden file rewritten: " << path;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in.good()) << "missing " << path << "; run with PAVRIT_UPDATE_GOLDEN=1 to create it";
    std::ostringstream golden;
    golden << in.rdbuf();
    EXPECT_EQ(first, golden.str());
    // A refreshed file matches whatever was printed, so a division by zero could slip into it
    // unnoticed; these two checks still fail then. Names and titles used in runAll must therefore
    // not contain these letters in lower case.
    EXPECT_EQ(first.find("nan"), std::string::npos);
    EXPECT_EQ(first.find("inf"), std::string::npos);
}

}  // namespace
