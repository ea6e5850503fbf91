// The continuous writer model: samples and metadata from pushed containers, and the
// numbered JSON files of the continuous "json" output.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "continuous_writer/continuous_writer.h"
#include "plugins/writers/cont_writer.h"
#include "plugins/writers/json_writer.h"
#include "plugins/writers/sample_writer_test_support.h"
#include "runtime/quantity.h"
#include "support/scoped_directory.h"

namespace {

// Keeps what each flush hands over.
class RecordingWriter : public ContinuousWriter {
  public:
    RecordingWriter() : ContinuousWriter("recording") {}
    bool flushContinuousResults(const pwr::SystemMetadata&) override {
        // Copies samples and metadata before clearing them, so each Flush holds just what came in
        // since the flush before. Without the clearing, a container described once would show up
        // again in later flushes.
        std::vector<Sample> flushed(samples.begin(), samples.end());
        flushes.push_back({metadataByName, flushed});
        metadataByName.clear();
        samples.clear();
        return true;
    }
    struct Flush {
        // Shares ownership of the nodes, which therefore outlive the clearing of metadataByName.
        std::map<std::string, std::shared_ptr<Metadata>> metadata;
        std::vector<Sample> samples;
    };
    std::vector<Flush> flushes;
};

// A writer plug-in around the model, as the embedding library's writer is: the system
// message sets the clock, containers go to processMetric. It also keeps the reading of
// every element it is handed.
class ModelPlugin : public WriterPlugin {
  public:
    // Keeps its own copies of the name and the state, so a reading can be checked after the
    // element it came from is gone.
    struct Reading {
        uint32_t id;
        std::string name;
        std::string state;
        uint64_t durationUs;
        double value;
        bool hasStates;
    };
    ModelPlugin() : WriterPlugin("5d0c7c4e-0000-4000-8000-000000000001") {}
    int openOutput(const std::string&, bool) override { return 0; }
    int closeOutput() override { return 0; }
    // Has to come before the first metric: it gives the model its clock and the reader its scale.
    // With about 0.001 microseconds per tick, 1000 ticks then read as 1 microsecond.
    int writeMessage(const pwr::SystemMessage& message) override {
        model.setSystemMetadata(*message.getSystemMetadata());
        m_reader.setTickScale(model.usPerTick, static_cast<float>(model.usPerTick));
        return 0;
    }
    // Reads the elements with its own reader first and then passes the whole container to the
    // model. The two results come about separately, which lets a test hold the model's samples
    // against the readings.
    int writeMessage(const pwr::Metric& metric) override {
        for (const pwr::DataElement* element : metric.getData().elements) {
            pwr::ElementReading r;
            m_reader.read(pwr::ElementFlags::of(metric), *element, false, r);
            readings.push_back({metric.getId(), std::string(r.name), std::string(r.state), r.durationUs,
                                r.value, r.hasStates});
        }
        return model.processMetric(metric);
    }
    RecordingWriter model;
    std::vector<Reading> readings;

  private:
    pwr::ElementReader m_reader;
};

// The single text of a key of a node.
std::string valueText(const ContinuousWriter::Metadata& node, const std::string& key) {
    // A key with several values also gives "<missing>", so a comparison with the text checks the
    // number of values as well. A key that is present with an empty text gives "" and can be told
    // apart from a missing one.
    const ContinuousWriter::Metadata::ValueList* values = node.find(key);
    return values != nullptr && values->size() == 1 ? values->front()->value : "<missing>";
}

class ContinuousWriterTest : public pwr::test::SampleWriterTest {
  protected:
    void SetUp() override {
        SampleWriterTest::SetUp();
        core = pwr::EntityHandle::create("core0", nullptr);
        // One result per writer comes back, here a single 0. The clock is set by the time this
        // returns, so a test body can push containers at once.
        ASSERT_EQ(open({&plugin}, "model"), std::vector<int>{0});
    }

    ModelPlugin plugin;
    // Bound to a member of plugin, so plugin has to stay declared ahead of it: members are
    // initialized in the order of their declaration.
    RecordingWriter& writer = plugin.model;
    const pwr::EntityHandle* core = nullptr;
};

TEST_F(ContinuousWriterTest, TheClockIsTheSinglePrecisionQuotientWidened) {
    // 0.001 has no exact binary form. Rounded to a float and widened to a double it becomes
    // 0.0010000000474974513, and the same tail shows in the expected values of the residencies
    // below.
    EXPECT_EQ(writer.usPerTick, 0.0010000000474974513);
    // Compares addresses: the model keeps a pointer to the fixture's metadata, not a copy, so that
    // object must outlive the model's use of it.
    EXPECT_EQ(writer.systemMetadata, &metadata);
}

// One element of each kind, read by the rule all sample writers share.
TEST_F(ContinuousWriterTest, ElementsBecomeSamplesByTheReadingRule) {
    const pwr::Quantity* rate =
        pwr::Quantity::create(pwr::QuantityType::Rate, "Wakeups rate", "per s", nullptr, 1.0);
    const pwr::DataDescriptor* c6 = descriptor("C6");
    struct Case {
        const char* name;
        pwr::Metric::MetricType type;
        const pwr::Quantity* quantity;
        pwr::Data data;
        const pwr::DataDescriptor* descriptor;
        // In ticks. One kMs comes out as 1000 microseconds and kMs / 2 as 500, but the traced
        // event and the rate value expect a duration of 1 whatever is passed here.
        uint64_t duration;
        // Whole microseconds, cut off and not rounded: 900 ticks are about 0.9 microseconds and
        // give 0, while the value of the same residency keeps the fraction.
        uint64_t durationUs;
        // Scaled only where the value is itself a time in a state: a residency of 1000 ticks gives
        // 1.0000000474974513, but an energy delta of 7 stays 7. Where the value is a state or a
        // plain text, the duration in microseconds stands in for it.
        double value;
        // The entity's name, except for a delta whose element has a descriptor: that one is named
        // by its state, "C6" instead of "core0".
        const char* sampleName;
        const char* state;
        bool hasStates;
        // Not always the state of the reading: the event and the transition read the states
        // "Timer" and "RC6", yet their samples carry "N/A".
        const char* sampleDescriptor;  // the point's descriptor
        const char* units;             // the description's
    };
    // A sampled value whose value is the time in a state names that state in its descriptor,
    // also over the element's own descriptor; a residency's values are microseconds.
    const Case cases[] = {
        {"residency of 1000 ticks", pwr::Metric::SampledResidency, pwr::Quantity::time(),
         pwr::Data(uint64_t{1000}), c6, 1000, 1, 1.0000000474974513, "core0", "C6", true, "C6", "usec"},
        {"900 ticks truncate to 0 us", pwr::Metric::SampledResidency, pwr::Quantity::time(),
         pwr::Data(uint64_t{900}), c6, 900, 0, 900 * 0.0010000000474974513, "core0", "C6", true, "C6", "usec"},
        {"delta named by its state", pwr::Metric::SampledDelta, pwr::Quantity::energy(),
         pwr::Data(uint64_t{7}), c6, kMs, 1000, 7.0, "C6", "C6", false, "C6", "mJ"},
        {"event: duration 1, value 1", pwr::Metric::TracedEvent, nullptr, pwr::Data(*descriptor("Timer")),
         nullptr, kMs / 2, 1, 1.0, "core0", "Timer", true, "N/A", ""},
        {"transition: value = duration", pwr::Metric::TracedValueTransition, nullptr,
         pwr::Data(*descriptor("RC6")), nullptr, kMs / 2, 500, 500.0, "core0", "RC6", true, "N/A", ""},
        {"rate value: duration 1", pwr::Metric::SampledValue, rate, pwr::Data(2.5), nullptr, kMs, 1, 2.5,
         "core0", "", false, "N/A", "per s"},
        {"string value: its text, value = duration", pwr::Metric::SampledValue, pwr::Quantity::temperature(),
         pwr::Data(std::string("hot")), nullptr, kMs, 1000, 1000.0, "core0", "hot", true, "hot", "oC"},
        {"real range: the low end", pwr::Metric::SampledValue, pwr::Quantity::temperature(),
         pwr::Data(2.0, 5.0), descriptor("Sensor"), kMs, 1000, 2.0, "core0", "Sensor", false, "Sensor", "oC"},
        {"descriptor value: its name, value = duration", pwr::Metric::SampledValue,
         pwr::Quantity::temperature(), pwr::Data(*c6), nullptr, kMs, 1000, 1000.0, "core0", "C6", true, "C6", "oC"},
        {"state over the element's descriptor", pwr::Metric::SampledValue, nullptr, pwr::Data(*c6),
         descriptor("Status"), kMs, 1000, 1000.0, "core0", "C6", true, "C6", ""},
        // A number kept as text is carried as the number; a delta without a state is named by
        // its entity, so that the points of several entities are told apart.
        {"delta of a text that holds a number", pwr::Metric::SampledDelta, pwr::Quantity::time(),
         pwr::Data(std::string("2497")), nullptr, kMs, 1000, 2497.0, "core0", "", false, "N/A", "ticks"},
        {"delta of a text that holds a real", pwr::Metric::SampledDelta, pwr::Quantity::time(),
         pwr::Data(std::string(" 2.5e3 ")), nullptr, kMs, 1000, 2500.0, "core0", "", false, "N/A", "ticks"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Readings pile up across the cases, and the size check below expects exactly the one of
        // this case.
        plugin.readings.clear();
        // The case name becomes the container's name, which is also the key in metadataByName.
        // Nothing is flushed in this test, so the entries of earlier cases are still there and
        // each name has to be unique.
        auto container = metric(c.name, c.type, c.quantity);
        pwr::DataElement element(core, c.descriptor);
        element.setValue(c.data);
        ASSERT_EQ(container->setData(2 * kMs, element, c.duration), 0) << logged();
        // A sampled point is held back until a later one arrives or the container is finalized.
        // With a single point per case, nothing would reach the plug-in without this.
        container->finalize();
        ASSERT_EQ(plugin.readings.size(), 1u);
        const ModelPlugin::Reading& r = plugin.readings.front();
        EXPECT_EQ(r.durationUs, c.durationUs);
        EXPECT_DOUBLE_EQ(r.value, c.value);
        EXPECT_EQ(r.name, c.sampleName);
        EXPECT_EQ(r.state, c.state);
        EXPECT_EQ(r.hasStates, c.hasStates);
        ASSERT_FALSE(writer.samples.empty());
        // The last sample is the one of this case, since those of the earlier cases have not been
        // flushed.
        const ContinuousWriter::Sample& sample = writer.samples[writer.samples.size() - 1];
        EXPECT_EQ(sample.metricId, container->getId());
        EXPECT_EQ(sample.name, c.sampleName);
        // The sample stores the truncated microseconds as a double, so the residency of 900 ticks
        // has the duration 0.0 and not 0.9.
        EXPECT_EQ(sample.duration, static_cast<double>(c.durationUs));
        // An exact comparison on purpose of the rule: model and reader must arrive at the same
        // double, not just at a close one.
        EXPECT_EQ(sample.value, r.value);
        EXPECT_EQ(sample.timestamp, 2 * kMs);
        EXPECT_EQ(sample.descriptor, c.sampleDescriptor);
        const auto described = writer.metadataByName.find(c.name);
        ASSERT_NE(described, writer.metadataByName.end());
        EXPECT_EQ(valueText(*described->second->find("Quantity")->front()->child, "Units"), c.units);
    }
}

// A value that holds no number where a number is needed is left out, said once per container,
// never delivered as 0.
TEST_F(ContinuousWriterTest, AValueWithoutANumberIsLeftOutAndSaidOnce) {
    const struct {
        const char* name;
        pwr::Metric::MetricType type;
        // Spaces around a number are accepted, as " 2.5e3 " shows in the test above, but "12 ns"
        // has text left over after the number. The last case holds an entity handle where a
        // descriptor is needed.
        pwr::Data data;
    } cases[] = {
        {"text without a number", pwr::Metric::SampledDelta, pwr::Data(std::string("No LTR"))},
        {"text with a number and more", pwr::Metric::SampledDelta, pwr::Data(std::string("12 ns"))},
        {"handle of no descriptor", pwr::Metric::SampledValue, pwr::Data(*core)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The log keeps growing over the cases, so the search starts where this case begins.
        const std::size_t from = logged().size();
        auto container = metric(c.name, c.type, pwr::Quantity::time());
        const std::size_t before = writer.samples.size();
        // Two points in one container, so that a message given per point would appear twice and
        // fail the check below.
        for (uint64_t tick = 2; tick <= 3; ++tick) {
            pwr::DataElement element(core, nullptr);
            element.setValue(c.data);
            // Setting the value succeeds: the point is dropped only when the writer turns the
            // container into samples.
            ASSERT_EQ(container->setData(tick * kMs, element, kMs), 0) << logged();
        }
        container->finalize();
        EXPECT_EQ(writer.samples.size(), before);
        const std::string line = std::string("the continuous report leaves out the points of ") + c.name;
        const std::string log = logged().substr(from);
        ASSERT_NE(log.find(line), std::string::npos) << log;
        // The first and the last match are at the same place, so the line occurs exactly once.
        EXPECT_EQ(log.find(line), log.rfind(line)) << log;
    }
}

TEST_F(ContinuousWriterTest, AttributeTextsFollowTheValueType) {
    struct Case {
        pwr::Data value;
        const char* text;
    };
    // Reals are written with six significant digits and no trailing zeros: 123.4567 is rounded to
    // 123.457, 2400.0 loses its decimals, and 10000000.0 needs more than six digits and takes the
    // exponent form.
    const Case cases[] = {{pwr::Data(uint64_t{3}, uint64_t{7}), "3 - 7"},
                          {pwr::Data(123.4567), "123.457"},
                          {pwr::Data(10000000.0), "1e+07"},
                          {pwr::Data(2400.0), "2400"},
                          {pwr::Data(int64_t{-4}), "-4"},
                          {pwr::Data(std::string("on")), "on"}};
    for (const Case& c : cases) {
        std::string out;
        ASSERT_TRUE(pwr::dataToText(c.value, out));
        EXPECT_EQ(out, c.text);
    }
    const pwr::DataDescriptor* range = descriptorWith("P1", pwr::Data(uint64_t{3}, uint64_t{7}));
    std::string out;
    ASSERT_TRUE(pwr::getFirstAttributeText(*range, out));
    EXPECT_EQ(out, "3 - 7");
    // A descriptor without attributes gives false, so a caller must check the result before it
    // uses the text.
    EXPECT_FALSE(pwr::getFirstAttributeText(*descriptor("bare"), out));
}

// Metadata is produced once per container id, in the flush after its first non-empty push.
TEST_F(ContinuousWriterTest, ContainersAreDescribedOnceInTheFlushAfterTheirFirstData) {
    auto states = metric("States", pwr::Metric::SampledValue, pwr::Quantity::frequency(), "CPU");
    const pwr::DataDescriptor* c0 = descriptor("C0");
    const pwr::DataDescriptor* c6 = descriptorWith("C6", pwr::Data(uint64_t{6}));
    states->setEntityDescriptorCombinations({{core, c0}, {core, c6}});
    // Only C6 is in the finite set although C0 is used as well, so "States" below must list C6
    // alone: it comes from this set, not from the combinations or the samples.
    states->setFiniteSetValues(std::vector<const pwr::DataDescriptor*>{c6});
    auto bare = metric("Bare", pwr::Metric::TracedEvent, nullptr, "GPU");
    auto twin = metric("Bare", pwr::Metric::TracedEvent, nullptr, "GPU");
    auto empty = metric("Empty", pwr::Metric::SampledValue, nullptr);

    // Handed to the model directly, without the plug-in. An empty container must not count as
    // announced, or its description would be missing once data does arrive.
    writer.processMetric(*empty);  // no elements: nothing, and not announced
    EXPECT_FALSE(ContinuousWriter::isAnnounced(empty->getId()));
    writer.flushContinuousResults(metadata);

    set(*states, 2 * kMs, core, c0, uint64_t{100}, kMs);
    set(*bare, 2 * kMs, core, nullptr, *descriptor("Timer"), kMs / 2);
    set(*twin, 2 * kMs, core, nullptr, *descriptor("Timer"), kMs / 2);
    set(*states, 3 * kMs, core, c0, uint64_t{100}, kMs);  // pushes the point of 2 ms
    writer.flushContinuousResults(metadata);
    states->finalize();  // pushes the point of 3 ms
    writer.flushContinuousResults(metadata);

    ASSERT_EQ(writer.flushes.size(), 3u);
    EXPECT_TRUE(writer.flushes[0].metadata.empty());
    EXPECT_TRUE(writer.flushes[0].samples.empty());
    EXPECT_TRUE(writer.flushes[2].metadata.empty());
    EXPECT_EQ(writer.flushes[2].samples.size(), 1u);
    const auto& described = writer.flushes[1].metadata;
    // Two entries for three containers, because the map is keyed by name and "Bare" occurs twice.
    ASSERT_EQ(described.size(), 2u);
    // Two containers of one name: the first one's description stays, both ids are announced.
    EXPECT_EQ(described.at("Bare")->id, static_cast<int32_t>(bare->getId()));
    // Asked of the class and not of one writer: the record of announced ids is static, so it is
    // shared beyond this test's model.
    EXPECT_TRUE(ContinuousWriter::isAnnounced(twin->getId()));

    const ContinuousWriter::Metadata& node = *described.at("States");
    // The node's own name is the feature, "CPU"; the container's name "States" is only the key it
    // is stored under.
    EXPECT_EQ(node.name, "CPU");
    std::vector<std::string> keys;
    for (const auto& [key, values] : node.values) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys,
              (std::vector<std::string>{"Quantity", "Type", "States", "Entity-Descriptor-Combinations"}));
    EXPECT_EQ(valueText(node, "Type"), "SAMPLED_VALUE");
    EXPECT_EQ(valueText(node, "States"), "C6");
    const auto& quantity = *node.find("Quantity")->front()->child;
    EXPECT_EQ(valueText(quantity, "Name"), "Frequency");
    const auto& combos = *node.find("Entity-Descriptor-Combinations");
    ASSERT_EQ(combos.size(), 2u);
    // The combinations keep the order in which they were set, so index 1 is the pair of core0 and
    // C6.
    EXPECT_EQ(valueText(*combos[1]->child, "Entity"), "core0");
    const auto& d = *combos[1]->child->find("Descriptor")->front()->child;
    EXPECT_EQ(valueText(d, "Name"), "C6");
    EXPECT_EQ(valueText(d, "AttributeValue"), "6");
    // Without quantity: "Name" and "Units" empty, with a warning.
    const auto& none = *described.at("Bare")->find("Quantity")->front()->child;
    // An empty text, not "<missing>": the keys are written even when there is no quantity to fill
    // them.
    EXPECT_EQ(valueText(none, "Name"), "");
    EXPECT_EQ(valueText(none, "Units"), "");
    EXPECT_NE(logged().find("WARNING: no quantity so no units for Bare?!"), std::string::npos);

    // One sample each from bare and twin, then the 2 ms point of states, which was pushed last, by
    // the setting of 3 ms. That is why the front is an event with "N/A" and the back is the sample
    // of states.
    ASSERT_EQ(writer.flushes[1].samples.size(), 3u);
    const ContinuousWriter::Sample& sample = writer.flushes[1].samples.back();
    EXPECT_EQ(sample.metricId, states->getId());
    EXPECT_EQ(sample.name, "core0");
    EXPECT_EQ(sample.descriptor, "C0");
    EXPECT_EQ(sample.timestamp, 2 * kMs);
    EXPECT_EQ(sample.value, 100.0);
    EXPECT_EQ(writer.flushes[1].samples.front().descriptor, "N/A");
}

// The numbered files of the continuous "json" output.
class ContinuousJsonTest : public pwr::test::SampleWriterTest {
  protected:
    JSONWriter json;
};

TEST_F(ContinuousJsonTest, EachFlushWritesTheNextNumberedFile) {
    pwr::test::ScopedWorkingDirectory directory("cont-json");
    metadata.platformName = "Vessamor";
    openContinuous({&json}, "run");
    const pwr::EntityHandle* core = pwr::EntityHandle::create("core0", nullptr);
    auto frequency = metric("Core Frequency", pwr::Metric::SampledValue, pwr::Quantity::frequency(), "CPU");
    frequency->setFiniteSetValues(std::vector<const pwr::DataDescriptor*>{descriptor("P0")});
    frequency->setEntityDescriptorCombinations({{core, descriptor("C0")}, {core, descriptor("C6")}});
    // Still writes a file, run_0, with the system node and an empty "Data" array, and moves the
    // number on.
    ASSERT_TRUE(json.flushContinuousResults(metadata));  // no samples yet
    set(*frequency, 2 * kMs, core, descriptor("C0"), uint64_t{400}, 12000);
    set(*frequency, 2 * kMs, core, descriptor("C6"), uint64_t{600}, 12000);
    set(*frequency, 3 * kMs, core, descriptor("C0"), uint64_t{1}, kMs);  // pushes the first point
    auto gt = metric("GT State", pwr::Metric::TracedValueTransition, nullptr, "GPU");
    gt->setFiniteSetValues(std::vector<const pwr::DataDescriptor*>{descriptor("RC0"), descriptor("RC6")});
    // The null descriptor is allowed here; in the file it becomes a "Descriptor" object whose
    // "Name" is empty.
    gt->setEntityDescriptorCombinations({{core, nullptr}});
    set(*gt, 2 * kMs, core, nullptr, *descriptor("RC6"), kMs / 2);
    ASSERT_TRUE(json.flushContinuousResults(metadata));
    EXPECT_EQ(close(), 0);  // nothing came after the last flush: no more file
    EXPECT_EQ(directory.entries(), (std::vector<std::string>{"run_0.pvjson", "run_1.pvjson"}));

    const std::string first = pwr::test::fileText("run_0.pvjson");
    rapidjson::Document document;
    ASSERT_TRUE(pwr::test::parsesAsJson(first, document)) << first;
    EXPECT_NE(first.back(), '\n');
    ASSERT_EQ(document["Metadata"].Size(), 1u);
    const auto& system = document["Metadata"][0];
    EXPECT_STREQ(system["Name"].GetString(), "SystemMetadata");
    EXPECT_EQ(system["ID"].GetInt(), -1);
    EXPECT_STREQ(system["Platform"]["Plaform Name"].GetString(), "Vessamor");
    EXPECT_TRUE(system["Platform"]["Num Cores"].IsString());
    EXPECT_TRUE(document["Data"].IsArray());
    EXPECT_EQ(document["Data"].Size(), 0u);

    const std::string second = pwr::test::fileText("run_1.pvjson");
    // Parses into the same document again, so references into the first file, such as system, must
    // not be used from here on.
    ASSERT_TRUE(pwr::test::parsesAsJson(second, document)) << second;
    // The system node first, then the containers by id.
    ASSERT_EQ(document["Metadata"].Size(), 3u);
    EXPECT_STREQ(document["Metadata"][0]["Name"].GetString(), "SystemMetadata");
    const auto& container = document["Metadata"][1];
    const auto& transitions = document["Metadata"][2];
    EXPECT_STREQ(transitions["Name"].GetString(), "GT State");
    ASSERT_TRUE(transitions["States"].IsArray());  // two values: an array
    EXPECT_EQ(transitions["States"].Size(), 2u);
    ASSERT_TRUE(transitions["Entity-Descriptor-Combinations"].IsObject());  // one: an object
    EXPECT_STREQ(transitions["Entity-Descriptor-Combinations"]["Descriptor"]["Name"].GetString(), "");
    EXPECT_STREQ(transitions["Quantity"]["Units"].GetString(), "");
    EXPECT_STREQ(container["FeatureName"].GetString(), "CPU");
    EXPECT_STREQ(container["States"].GetString(), "P0");  // one value: no array
    EXPECT_EQ(container["Entity-Descriptor-Combinations"].Size(), 2u);
    EXPECT_STREQ(container["Quantity"]["Name"].GetString(), "Frequency");
    // The two values of 2 ms and the transition. The value of 3 ms is not among them, as its
    // container has neither got a later point nor been finalized.
    ASSERT_EQ(document["Data"].Size(), 3u);
    EXPECT_STREQ(document["Data"][1]["Descriptor"].GetString(), "C6");
    EXPECT_STREQ(document["Data"][2]["Descriptor"].GetString(), "N/A");
    // 12000 ticks are 12 microseconds, written as 12.0.
    EXPECT_NE(second.find("\"Duration\":12.0,"), std::string::npos) << second;
}

TEST_F(ContinuousJsonTest, AFileThatCannotBeWrittenFailsTheFlush) {
    pwr::test::ScopedWorkingDirectory directory("cont-json-fail");
    // Writing to /dev/full fails with "no space left on device". The link must carry the name of
    // the first numbered file, the base name plus "_0", and must exist before the flush opens it.
    std::filesystem::create_symlink("/dev/full", "full_0.pvjson");
    openContinuous({&json}, "full");
    EXPECT_FALSE(json.flushContinuousResults(metadata));
    EXPECT_NE(logged().find("Could not write"), std::string::npos) << logged();
    // "file" is a regular file, so no folder can be made below it and the output "file/sub/run"
    // cannot be opened. This covers a failure to open, where the link above covers a failure to
    // write.
    std::ofstream("file") << "x";
    openContinuous({&json}, "file/sub/run");
    EXPECT_FALSE(json.flushContinuousResults(metadata));
    close();
}

// Flushes of more text than a stream buffers at once, onto a full disk: the cause said is
// the full disk, also when the last write left nothing buffered to fail the close. The
// flushes differ in length, so that what their last write holds differs too.
TEST_F(ContinuousJsonTest, AFullDiskIsTheCauseSaid) {
    if (!std::filesystem::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full";
    }
    pwr::test::ScopedWorkingDirectory directory("cont-json-full");
    openContinuous({&json}, "full");
    const pwr::EntityHandle* core = pwr::EntityHandle::create("core0", nullptr);
    auto frequency = metric("Core Frequency", pwr::Metric::SampledValue, pwr::Quantity::frequency(), "CPU");
    frequency->setFiniteSetValues(std::vector<const pwr::DataDescriptor*>{descriptor("P0")});
    frequency->setEntityDescriptorCombinations({{core, descriptor("C0")}});
    // Runs on across the flushes, so that the container's timestamps keep rising.
    uint64_t at = 2;
    const uint64_t points[] = {700, 1300, 1900, 2500};
    for (std::size_t flush = 0; flush < std::size(points); ++flush) {
        const std::string name = "full_" + std::to_string(flush) + ".pvjson";
        SCOPED_TRACE(name);
        // A failed flush uses up its number too, so every round needs a link under the next name.
        // Without it, the flush would write an ordinary file and succeed.
        std::filesystem::create_symlink("/dev/full", name);
        // Each set pushes the point before it, so the first 700 sets hand over 699 points and
        // leave one held, which the first set of the next round pushes.
        for (uint64_t i = 0; i < points[flush]; ++i, ++at) {
            set(*frequency, at * kMs, core, descriptor("C0"), i, kMs);
        }
        EXPECT_FALSE(json.flushContinuousResults(metadata));
        // The log still holds the errors of earlier rounds; the numbered name in the text ties the
        // match to this flush.
        EXPECT_NE(logged().find("ERROR: Could not write " + name + " (No space left on device); the file is incomplete.\n"),
                  std::string::npos)
            << logged();
    }
    close();
}

}  // namespace
