// The writer of the output format "lib": what each flush hands to the client.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "framework/plugin_capability.h"
#include "lib/library_writer.h"
#include "plugins/writers/sample_writer_test_support.h"
#include "runtime/quantity.h"

namespace {

// One delivery, copied out during onData.
struct Delivery {
    // The values are copied because the bundle is only used inside onData. The description stays a
    // pointer and is read after the flush, so the cases rely on the writer keeping descriptions
    // alive between deliveries.
    struct Point {
        int id;
        std::string entity;
        std::string descriptor;
        uint64_t timestamp;
        double value;
        const pwr::lib::DataDescription* description;
    };
    std::vector<Point> points;
    double durationSec;
    float clockMHz;
};

class RecordingClient : public ClientCallback {
  public:
    void onLog(int, const char*) override {}
    void onData(const pwr::lib::DataBundle* bundle) override {
        // Throwing comes before anything is recorded, so a faulty delivery leaves no entry and the
        // next good one is counted as the first.
        if (throwOnData) {
            throw std::runtime_error("client fault");
        }
        // The initialisers follow the member order of Delivery: no points yet, then the duration,
        // then the clock frequency.
        Delivery delivery{{}, bundle->getDurationSec(), bundle->getMetadata()->getClockFrequency()};
        for (const pwr::lib::MetricData* point : bundle->getMetricData()) {
            // A null description is stored as it comes, so that a case can check for it.
            delivery.points.push_back({point->getId(), point->getEntity(), point->getDescriptor(),
                                       point->getTimestamp(), point->getValue(), bundle->getDataDescription(point)});
        }
        deliveries.push_back(delivery);
    }
    std::vector<Delivery> deliveries;
    bool throwOnData = false;
};

class LibraryWriterTest : public pwr::test::SampleWriterTest {
  protected:
    // The base fixture is set up first, then the writer is opened for a continuous run and given
    // its client. A case that closes the output has to set the callback again.
    void SetUp() override {
        SampleWriterTest::SetUp();
        core = pwr::EntityHandle::create("core0", nullptr);
        openContinuous({&writer}, "unused");
        writer.setCallback(&client);
    }
    // One point of a sampled value at the timestamp.
    void point(pwr::Metric& metric, uint64_t timestamp, double value) {
        set(metric, timestamp, core, nullptr, value, kMs);
        // Setting the value only fills the metric. Finalizing passes the point to the writer of
        // the stream the metric was made for, where it waits for the next flush.
        metric.finalize();
    }

    LibraryWriter writer;
    RecordingClient client;
    const pwr::EntityHandle* core = nullptr;
};

// Two containers go out in the first flush and only one of them in the second, which shows that
// descriptions outlive the delivery that brought them.
TEST_F(LibraryWriterTest, DescriptionsArriveWithTheFirstDeliveryAndAreKeptForLaterOnes) {
    const pwr::DataDescriptor* c0 = descriptor("C0");
    const pwr::DataDescriptor* c6 = descriptor("C6");
    auto states = metric("States", pwr::Metric::SampledValue, pwr::Quantity::frequency(), "CPU");
    // The descriptors become the states of the description by name and in this order: c0, c6 gives
    // "C0", "C6".
    states->setFiniteSetValues(std::vector<const pwr::DataDescriptor*>{c0, c6});
    auto bare = metric("Bare", pwr::Metric::SampledValue, nullptr, "GPU");

    point(*states, 2 * kMs, 1.0);
    point(*bare, 2 * kMs, 7.0);
    ASSERT_TRUE(writer.flushContinuousResults(metadata));
    point(*bare, 3 * kMs, 8.0);
    ASSERT_TRUE(writer.flushContinuousResults(metadata));

    ASSERT_EQ(client.deliveries.size(), 2u);
    ASSERT_EQ(client.deliveries[0].points.size(), 2u);
    // Points are delivered in the order they were finalized, so index 0 is the States point and
    // index 1 the Bare one.
    const pwr::lib::DataDescription* described = client.deliveries[0].points[0].description;
    ASSERT_NE(described, nullptr);
    EXPECT_EQ(described->getFeatureName(), "CPU");
    EXPECT_EQ(described->getMetricName(), "States");
    EXPECT_EQ(described->getQuantity(), "Frequency");
    EXPECT_EQ(described->getUnits(), "MHz");
    EXPECT_EQ(described->getType(), "SAMPLED_VALUE");
    EXPECT_EQ(described->getStates(), (std::vector<std::string>{"C0", "C6"}));
    // A metric made without a quantity or a finite set still gets a description object, not a null
    // pointer.
    const pwr::lib::DataDescription* bareDescription = client.deliveries[0].points[1].description;
    ASSERT_NE(bareDescription, nullptr);
    EXPECT_EQ(bareDescription->getQuantity(), "");
    EXPECT_EQ(bareDescription->getUnits(), "");
    EXPECT_TRUE(bareDescription->getStates().empty());
    // The second delivery carries no new container and still finds the description.
    ASSERT_EQ(client.deliveries[1].points.size(), 1u);
    // Comparing the pointers shows that the very same description object is found again, not an
    // equal copy.
    EXPECT_EQ(client.deliveries[1].points[0].description, bareDescription);
    EXPECT_EQ(client.deliveries[1].points[0].value, 8.0);
    EXPECT_EQ(client.deliveries[1].points[0].timestamp, 3 * kMs);
    EXPECT_EQ(client.deliveries[1].points[0].entity, "core0");
    // Clock and duration belong to the run, not to the points delivered: those lie one kMs apart,
    // far less than the 12 ms expected here.
    EXPECT_FLOAT_EQ(client.deliveries[1].clockMHz, 1000.0f);
    EXPECT_DOUBLE_EQ(client.deliveries[1].durationSec, 0.012);  // the span of the run's timestamps
}

// Without a callback a flush delivers nothing and drops what it buffered, descriptions
// included: a later point of that container has none.
TEST_F(LibraryWriterTest, APointWhoseContainerWasNeverDescribedHasNoDescription) {
    auto bare = metric("Bare", pwr::Metric::SampledValue, nullptr);
    // The callback goes away before the first point, so the flush that would have announced the
    // container reaches nobody.
    writer.setCallback(nullptr);
    point(*bare, 2 * kMs, 1.0);
    ASSERT_TRUE(writer.flushContinuousResults(metadata));
    // An empty buffer means the first point is not held back for a later client. That is why the
    // delivery below has one point, not two.
    EXPECT_TRUE(writer.samples.empty());
    writer.setCallback(&client);
    point(*bare, 3 * kMs, 2.0);
    ASSERT_TRUE(writer.flushContinuousResults(metadata));
    ASSERT_EQ(client.deliveries.size(), 1u);
    ASSERT_EQ(client.deliveries[0].points.size(), 1u);
    EXPECT_EQ(client.deliveries[0].points[0].description, nullptr);
}

// Closing the output detaches the client. A flush in that state still reports success, and setting
// the callback is enough to resume, without opening the output again.
TEST_F(LibraryWriterTest, AfterCloseOutputNothingIsDeliveredUntilTheCallbackIsSetAgain) {
    auto bare = metric("Bare", pwr::Metric::SampledValue, nullptr);
    EXPECT_EQ(writer.closeOutput(), 0);
    point(*bare, 2 * kMs, 1.0);
    ASSERT_TRUE(writer.flushContinuousResults(metadata));
    EXPECT_TRUE(client.deliveries.empty());
    writer.setCallback(&client);
    point(*bare, 3 * kMs, 2.0);
    ASSERT_TRUE(writer.flushContinuousResults(metadata));
    EXPECT_EQ(client.deliveries.size(), 1u);
}

// The exception must not leave the flush: it returns true, writes an error to the log and clears
// the samples and pending metadata, so the failed delivery is not sent again.
TEST_F(LibraryWriterTest, AThrowingClientIsLoggedAndTheBuffersAreEmptiedAllTheSame) {
    auto bare = metric("Bare", pwr::Metric::SampledValue, nullptr);
    client.throwOnData = true;
    point(*bare, 2 * kMs, 1.0);
    EXPECT_TRUE(writer.flushContinuousResults(metadata));
    EXPECT_TRUE(writer.samples.empty());
    EXPECT_TRUE(writer.metadataByName.empty());
    EXPECT_NE(logged().find("ERROR: Sending data to library writer plugin callback"), std::string::npos);
    client.throwOnData = false;
    point(*bare, 3 * kMs, 2.0);
    EXPECT_TRUE(writer.flushContinuousResults(metadata));
    ASSERT_EQ(client.deliveries.size(), 1u);
    // The description was due with the delivery that threw, yet it is found now. A client fault
    // therefore does not lose descriptions, unlike a flush without a callback.
    EXPECT_NE(client.deliveries[0].points[0].description, nullptr);
}

// A run's writers open with the system message: the containers are described again, also
// those an earlier run of the process described.
TEST_F(LibraryWriterTest, EachRunDescribesItsContainersAgain) {
    auto bare = metric("Bare", pwr::Metric::SampledValue, nullptr);
    point(*bare, 2 * kMs, 1.0);
    ASSERT_TRUE(writer.flushContinuousResults(metadata));
    // This ends the first run and also drops the callback, which is why it is set again after the
    // second opening.
    EXPECT_EQ(writer.closeOutput(), 0);
    openContinuous({&writer}, "unused");
    writer.setCallback(&client);
    // The container was made for the first run's stream: its point of this run is handed to
    // the writer directly.
    set(*bare, 3 * kMs, core, nullptr, 2.0, kMs);
    writer.processMetric(*bare);
    ASSERT_TRUE(writer.flushContinuousResults(metadata));
    ASSERT_EQ(client.deliveries.size(), 2u);
    ASSERT_EQ(client.deliveries[1].points.size(), 1u);
    // The container was already described in the first run. A null pointer here would mean that
    // the new run had relied on that earlier description.
    EXPECT_NE(client.deliveries[1].points[0].description, nullptr);
}

TEST_F(LibraryWriterTest, TheFormatIsHiddenContinuousAndWritesNoFile) {
    std::vector<pwr::PluginCapability*> capabilities;
    writer.getAllCapabilities(capabilities);
    ASSERT_EQ(capabilities.size(), 1u);
    EXPECT_EQ(capabilities[0]->getName(), "lib");
    EXPECT_TRUE(capabilities[0]->isHidden());
    EXPECT_TRUE(capabilities[0]->doesSupportContinuousCollection());
    EXPECT_EQ(writer.getUUID(), "2e820d9e-2f9e-4cdb-a81d-056273a7a393");
    // Opening succeeds without touching the path, so the file must still be missing afterwards.
    EXPECT_EQ(writer.openOutput(path("nothing"), true), 0);
    EXPECT_FALSE(std::filesystem::exists(path("nothing")));
}

}  // namespace
