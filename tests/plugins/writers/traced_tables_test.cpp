// The over-time tables of traced metrics: a row per traced element, state and attribute
// columns, and the rows that additional information that cannot be shown leaves out.
#include <gtest/gtest.h>

#include "os/env.h"
#include "plugins/writers/int_writer_v2.h"
#include "plugins/writers/writer_test_support.h"
#include "runtime/attribute_managers.h"
#include "runtime/quantity.h"

namespace {

// Reads back the file that IntWriterV2 makes under the base path("out"). The tests compare the
// whole text after close(), so headers, column widths, row order and the blank line after each
// table all count.
class TracedTablesTest : public pwr::test::WriterTest {
  protected:
    std::string output() const { return pwr::test::fileText(path("out_trace.csv")); }
};

// Four elements go in and three rows come out, in two tables. The entity is GT throughout, but the
// descriptors Render and Media differ, so each gets its own table with sample numbers that start
// again at 1. The element that is dropped uses up no number: the Render rows are 1 and 2, although
// they come from the first and third calls.
TEST_F(TracedTablesTest, EveryTracedElementIsARowOfItsEntityAndDescriptorsTable) {
    IntWriterV2 writer;
    open({&writer}, path("out"));
    const pwr::EntityHandle* gt = pwr::EntityHandle::create("GT", nullptr);
    const pwr::Attribute* power = pwr::Attribute::create("Power", nullptr, pwr::AttributeType::Custom);
    // RC6 carries a Power attribute and RC0 does not. In the Render table this gives a Power
    // column with 2 in the first row and n/a in the second; the Media table holds just RC0 and has
    // no such column.
    pwr::DataDescriptorBuilder rc6Builder("RC6", "");
    rc6Builder.addAttributeValue(power, pwr::Data(uint64_t{2}));
    const pwr::DataDescriptor* rc6 = pwr::DataDescriptor::create(rc6Builder);
    const pwr::DataDescriptor* rc0 = descriptor("RC0");
    const pwr::DataDescriptor* render = descriptor("Render");
    const pwr::DataDescriptor* media = descriptor("Media");
    const pwr::Attribute* process = pwr::Attribute::get(pwr::AttributeType::Process);
    auto transitions = metric("GT State", pwr::Metric::TracedValueTransition, nullptr);
    // These two names become the titles of the State and Engine columns. The next test leaves them
    // out and gets a blank title.
    transitions->setValueGroupInfo(pwr::FieldDescription("State", ""));
    transitions->setDescriptorGroupInfo(pwr::FieldDescription("Engine", ""));
    pwr::DynamicAttributeValueManager info;
    // The third argument is the text that the Process column shows; neither 42 nor "pid" appears
    // in the output.
    info.setAttributeValue(process, pwr::Data(*pwr::NameValuePair::create(42, "pid", "Process")));
    // The time column is the timestamp less the fixture's startTSC of 1 ms, and the duration is
    // not taken off: 4 ms with a duration of 0.5 ms is shown as 3.00 and 0.50. The ASSERT_EQ in
    // the lambda returns from the lambda alone, so after a failure the later calls still run.
    auto traced = [&](uint64_t timestamp, const pwr::DataDescriptor* engine, const pwr::DataDescriptor* state,
                      const pwr::DynamicAttributeValueManager* additional, uint64_t duration) {
        pwr::DataElement element(gt, engine);
        element.setValue(*state);
        if (additional != nullptr) {
            element.setAdditionalInfo(additional);
        }
        ASSERT_EQ(transitions->setData(timestamp, element, duration), 0);
    };
    pwr::DynamicAttributeValueManager notAHandle;
    // The Process attribute holds a plain integer here, not a NameValuePair as in info, which is
    // what makes the element impossible to show.
    notAHandle.setAttributeValue(process, pwr::Data(uint64_t{7}));
    traced(2 * kMs, render, rc6, &info, kMs);
    traced(3 * kMs, render, rc0, &notAHandle, kMs);  // cannot be shown: no row
    traced(4 * kMs, render, rc0, &info, kMs / 2);
    // Without additional information the Media table gets no Process column.
    traced(5 * kMs, media, rc0, nullptr, kMs);
    transitions->finalize();
    ASSERT_EQ(close(), 0);
    EXPECT_EQ(output(),
              "\nGT State - GT\n"
              "Sample #, Continuous Time (ms), Engine, State, Power, Process, Duration (ms)\n"
              "       1,                 1.00, Render,   RC6,     2, Process,          1.00\n"
              "       2,                 3.00, Render,   RC0,   n/a, Process,          0.50\n"
              "\n"
              "GT State - GT\n"
              "Sample #, Continuous Time (ms), Engine, State, Duration (ms)\n"
              "       1,                 4.00,  Media,   RC0,          1.00\n"
              "\n");
}

// With the tick timeline the time column holds the raw timestamp: 2 * kMs appears as 2000000, with
// no start time taken off. The duration stays in milliseconds.
TEST_F(TracedTablesTest, WithoutGroupsOrDescriptorTheColumnsAreFewerAndUntitled) {
    // The variable is set just while the writer is constructed, so the constructor has to be what
    // picks it up. Clearing it straight away keeps it from reaching other tests in the process.
    pwr::os::setEnv("PW_DO_TIMELINE_TSC", "Y");
    IntWriterV2 writer;
    pwr::os::setEnv("PW_DO_TIMELINE_TSC", nullptr);
    open({&writer}, path("out"));
    // No value group is named, so the value column has a blank title, padded to the five
    // characters of "Timer". The elements have a null descriptor, so the heading is the entity
    // alone and there is no descriptor column.
    auto events = metric("Wakeups", pwr::Metric::TracedEvent, nullptr);
    const pwr::EntityHandle* core = pwr::EntityHandle::create("Core0", nullptr);
    set(*events, 2 * kMs, core, nullptr, *descriptor("Timer"), kMs);
    set(*events, 3 * kMs, core, nullptr, *descriptor("Disk"), kMs);
    events->finalize();
    ASSERT_EQ(close(), 0);
    EXPECT_EQ(output(),
              "\nWakeups - Core0\n"
              "Sample #, Timestamp,      , Duration (ms)\n"
              "       1,   2000000, Timer,          1.00\n"
              "       2,   3000000,  Disk,          1.00\n"
              "\n");
}

// Additional information whose attribute no longer resolves (it belongs to an earlier
// registry) makes no header; the next element makes it, once.
TEST_F(TracedTablesTest, AHeaderThatFailsIsMadeOnceLater) {
    // This attribute has to be created before the registry is replaced below, and the handles used
    // for the good element after it; in the other order nothing would be stale.
    const pwr::Attribute* stale = pwr::Attribute::create("Stale", nullptr, pwr::AttributeType::Custom);
    pwr::DynamicAttributeValueManager staleInfo;
    staleInfo.setAttributeValue(stale, pwr::Data(uint64_t{1}));
    pwr::UniqueId::destroy();
    pwr::UniqueId::initialize();
    IntWriterV2 writer;
    open({&writer}, path("out"));
    const pwr::EntityHandle* gt = pwr::EntityHandle::create("GT", nullptr);
    const pwr::Attribute* process = pwr::Attribute::get(pwr::AttributeType::Process);
    pwr::DynamicAttributeValueManager info;
    info.setAttributeValue(process, pwr::Data(*pwr::NameValuePair::create(7, "pid", "tool")));
    auto events = metric("Events", pwr::Metric::TracedEvent, nullptr);
    // The order matters: the first stale element meets a table without a header, the good one
    // makes the header, and the second stale one meets a table that already has it. Just the
    // middle element becomes a row, numbered 1, at 3 ms - 1 ms = 2.00.
    for (const auto& [timestamp, additional] :
         {std::pair{2 * kMs, &staleInfo}, std::pair{3 * kMs, &info}, std::pair{4 * kMs, &staleInfo}}) {
        pwr::DataElement element(gt, nullptr);
        element.setValue(*descriptor("Tick"));
        element.setAdditionalInfo(additional);
        ASSERT_EQ(events->setData(timestamp, element, kMs), 0);
    }
    events->finalize();
    ASSERT_EQ(close(), 0);
    // Both wordings must be logged, so a run in which the stale elements vanish silently fails
    // here even if the table is right.
    EXPECT_NE(logged().find("WARNING: Failed to process info attribute"), std::string::npos);
    EXPECT_NE(logged().find("WARNING: Failed to process dynamic attribute"), std::string::npos);
    EXPECT_EQ(output(),
              "\nEvents - GT\n"
              "Sample #, Continuous Time (ms),     , Process, Duration (ms)\n"
              "       1,                 2.00, Tick,    tool,          1.00\n"
              "\n");
}

}  // namespace
