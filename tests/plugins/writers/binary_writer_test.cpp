// The binary writer: its records, its files in a recording and in a continuous collection,
// and the limits of its 16-bit indices and sizes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "plugins/writers/binary_writer.h"
#include "plugins/writers/sample_writer_test_support.h"
#include "runtime/attribute_managers.h"
#include "runtime/quantity.h"
#include "support/scoped_directory.h"

namespace {

using pwr::test::PvbinRecord;
using pwr::test::pvbinRecords;

// The texts of a file's string records by index.
std::map<uint16_t, std::string> stringsOf(const std::vector<PvbinRecord>& records) {
    std::map<uint16_t, std::string> strings;
    for (const PvbinRecord& record : records) {
        if (record.kind == 0) {
            strings[record.at<uint16_t>(0)] = record.payload.substr(4);
        }
    }
    return strings;
}

class BinaryWriterTest : public pwr::test::SampleWriterTest {
  protected:
    void SetUp() override {
        SampleWriterTest::SetUp();
        metadata.platformName = "Vessamor";
        metadata.hostName = "golden-host";
        metadata.osName = "Linux";
        metadata.osType = "x86_64";
        metadata.osVersion = "6.1";
        metadata.hfmFreqMHz = 4000.0f;
        metadata.lfmFreqMHz = 800.0f;
        metadata.baseFreqMHz = 2800.0f;
        metadata.busFreqMHz = 100.0f;
        metadata.platformID = 7;
    }

    BinaryWriter writer;
};

// One sampled-residency container, two samples of one entity with the descriptor D: the
// strings in first-use order, the system record, D's handle, the container's description
// and the two samples, byte for byte.
TEST_F(BinaryWriterTest, ResidencyRunMatchesItsExpectedBytes) {
    pwr::test::ScopedWorkingDirectory directory("pvbin-golden");
    ASSERT_EQ(open({&writer}, "edge"), std::vector<int>{0});
    const pwr::EntityHandle* core = pwr::EntityHandle::create("core0", nullptr);
    const pwr::DataDescriptor* d = descriptorWith("C6", pwr::Data(uint64_t{6}));
    auto residency =
        metric("Core C-State", pwr::Metric::SampledResidency, pwr::Quantity::time(), "CPU", "CSTATE");
    set(*residency, 2 * kMs, core, d, uint64_t{500000}, kMs);
    set(*residency, 3 * kMs, core, d, uint64_t{250000}, kMs);
    residency->finalize();
    ASSERT_EQ(close(), 0) << logged();

    const std::string bytes = pwr::test::fileText(directory.path() + "/edge.pvbin");
    const std::vector<PvbinRecord> records = pvbinRecords(bytes);
    std::vector<int> kinds;
    for (const PvbinRecord& record : records) {
        kinds.push_back(record.kind);
    }
    const std::size_t strings = records.size() - 5;
    std::vector<int> expectedKinds(strings, 0);
    expectedKinds.insert(expectedKinds.end(), {1, 2, 3, 4, 4});
    EXPECT_EQ(kinds, expectedKinds);
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < 8; ++i) {
        texts.push_back(records[i].payload.substr(4));
        EXPECT_EQ(records[i].at<uint16_t>(0), i + 1);
    }
    // The residency values are microseconds, and their units say so.
    EXPECT_EQ(texts, (std::vector<std::string>{"6", "C6", "CPU", "Core C-State", "SAMPLED_RESIDENCY", "Time",
                                               "usec", "core0"}));
    // Each sample carries its residency in microseconds, over a duration of 1 ms.
    const PvbinRecord& sample = records.back();
    EXPECT_EQ(sample.at<uint64_t>(0), 3 * kMs);
    EXPECT_EQ(sample.at<float>(8), 1000.0f);
    EXPECT_EQ(sample.at<uint32_t>(12), residency->getId());
    EXPECT_EQ(sample.at<uint16_t>(16), 8);  // core0
    EXPECT_EQ(sample.at<uint16_t>(18), 1);  // D
    EXPECT_FLOAT_EQ(sample.at<float>(20), 250.0f);

    const std::string expected = pwr::test::sourceDir() + "/tests/fixtures/writers/golden/edge.pvbin";
    const char* update = std::getenv("PAVRIT_UPDATE_GOLDEN");
    if (update != nullptr && std::string(update) == "1") {
        std::ofstream(expected, std::ios::binary) << pwr::test::withOrdinalIds(bytes);
        GTEST_SKIP() << "expected file rewritten: " << expected;
    }
    EXPECT_EQ(pwr::test::withOrdinalIds(bytes), pwr::test::fileText(expected));
    const pwr::test::ProgramRun dump = pwr::test::pvbinDump({directory.path() + "/edge.pvbin"});
    EXPECT_EQ(dump.exitCode, 0) << dump.output;
}

// How each metric type names and values its samples.
TEST_F(BinaryWriterTest, SamplesAreNamedAndValuedByType) {
    pwr::test::ScopedWorkingDirectory directory("pvbin-types");
    ASSERT_EQ(open({&writer}, "types"), std::vector<int>{0});
    const pwr::EntityHandle* core = pwr::EntityHandle::create("core0", nullptr);
    const pwr::DataDescriptor* plain = descriptor("Plain");  // no attribute: an empty attribute text
    auto delta = metric("Energy", pwr::Metric::SampledDelta, pwr::Quantity::energy());
    set(*delta, 2 * kMs, core, plain, uint64_t{42}, kMs);
    auto events = metric("Wakeups", pwr::Metric::TracedEvent, nullptr);
    set(*events, 2 * kMs, core, nullptr, *descriptor("Timer"), kMs / 2);
    auto transitions = metric("GT State", pwr::Metric::TracedValueTransition, nullptr);
    set(*transitions, 3 * kMs, core, nullptr, *descriptor("RC6"), 2 * kMs);
    auto values = metric("Temperature", pwr::Metric::SampledValue, nullptr);
    set(*values, 2 * kMs, core, nullptr, 55.5, kMs);
    auto empty = metric("Never", pwr::Metric::SampledValue, pwr::Quantity::temperature());
    EXPECT_EQ(writer.writeMessage(*empty), 0);  // a push without elements
    for (pwr::Metric* m : {delta.get(), events.get(), transitions.get(), values.get(), empty.get()}) {
        m->finalize();
    }
    ASSERT_EQ(close(), 0) << logged();

    const std::string bytes = pwr::test::fileText(directory.path() + "/types.pvbin");
    const std::vector<PvbinRecord> records = pvbinRecords(bytes);
    const std::map<uint16_t, std::string> strings = stringsOf(records);
    struct Expected {
        uint32_t id;
        std::string name;
        float duration;
        float value;
    };
    const Expected expected[] = {
        {delta->getId(), "Plain", 1000.0f, 42.0f},          // named by its state
        {events->getId(), "core0", 1.0f, 1.0f},             // value 1, duration 1
        {transitions->getId(), "core0", 2000.0f, 2000.0f},  // value = duration
        {values->getId(), "core0", 1.0f, 55.5f},            // no quantity: duration 1
    };
    std::map<uint32_t, const PvbinRecord*> byId;
    std::map<uint32_t, const PvbinRecord*> metadataById;
    int emptyTexts = 0;
    for (const PvbinRecord& record : records) {
        if (record.kind == 4) {
            byId[record.at<uint32_t>(12)] = &record;
        } else if (record.kind == 3) {
            metadataById[record.at<uint32_t>(0)] = &record;
        } else if (record.kind == 0 && record.payload.size() == 4) {
            ++emptyTexts;
        }
    }
    EXPECT_EQ(byId.size(), 4u);
    EXPECT_EQ(byId.count(empty->getId()), 0u);  // no elements, no record
    EXPECT_EQ(metadataById.count(empty->getId()), 0u);
    EXPECT_EQ(emptyTexts, 1);  // the empty attribute text, stored once like any string
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.name);
        ASSERT_EQ(byId.count(e.id), 1u);
        const PvbinRecord& sample = *byId[e.id];
        EXPECT_EQ(strings.at(sample.at<uint16_t>(16)), e.name);
        EXPECT_FLOAT_EQ(sample.at<float>(8), e.duration);
        EXPECT_FLOAT_EQ(sample.at<float>(20), e.value);
    }
    // A container without quantity has zeros in its quantity fields, also after one with.
    const PvbinRecord& withQuantity = *metadataById.at(delta->getId());
    EXPECT_NE(withQuantity.at<uint16_t>(10), 0);
    EXPECT_EQ(withQuantity.at<uint16_t>(14), 1);
    const PvbinRecord& without = *metadataById.at(events->getId());
    EXPECT_EQ(without.at<uint16_t>(10), 0);
    EXPECT_EQ(without.at<uint16_t>(12), 0);
    EXPECT_EQ(without.at<uint16_t>(14), 0);
    // "core0" is stored once, with one index.
    int cores = 0;
    for (const auto& [index, text] : strings) {
        cores += text == "core0" ? 1 : 0;
    }
    EXPECT_EQ(cores, 1);
    const pwr::test::ProgramRun dump = pwr::test::pvbinDump({directory.path() + "/types.pvbin"});
    EXPECT_EQ(dump.exitCode, 0) << dump.output;
}

// Every sample names its entity and carries its number: a delta without a state is named by its
// entity, a number kept as text is the number, a sampled value's state (a text such as a
// latency, or a descriptor over the element's own) is the sample's handle; a text that is no
// number where one is needed is left out, never written as 0.
TEST_F(BinaryWriterTest, SamplesNameTheirEntityAndStateAndCarryTheirNumber) {
    pwr::test::ScopedWorkingDirectory directory("pvbin-names");
    ASSERT_EQ(open({&writer}, "names"), std::vector<int>{0});
    const pwr::EntityHandle* port = pwr::EntityHandle::create("port0", nullptr);
    const pwr::EntityHandle* ip = pwr::EntityHandle::create("ip1", nullptr);
    auto requests = metric("Requests", pwr::Metric::SampledDelta, pwr::Quantity::time());
    set(*requests, 2 * kMs, port, nullptr, uint64_t{80}, kMs);
    auto average = metric("Average", pwr::Metric::SampledDelta, pwr::Quantity::time());
    set(*average, 2 * kMs, ip, nullptr, std::string("2497"), kMs);
    auto unknown = metric("Unknown average", pwr::Metric::SampledDelta, pwr::Quantity::time());
    set(*unknown, 2 * kMs, ip, nullptr, std::string("No LTR"), kMs);
    auto latency = metric("Latency", pwr::Metric::SampledValue, pwr::Quantity::time());
    set(*latency, 2 * kMs, port, nullptr, std::string("64"), kMs);
    auto status = metric("Status", pwr::Metric::SampledValue, nullptr);
    set(*status, 2 * kMs, port, descriptor("Register"), *descriptor("On"), kMs);
    for (pwr::Metric* m : {requests.get(), average.get(), unknown.get(), latency.get(), status.get()}) {
        m->finalize();
    }
    ASSERT_EQ(close(), 0) << logged();
    EXPECT_NE(logged().find("the binary report leaves out the points of Unknown average whose value is no number"),
              std::string::npos)
        << logged();

    const pwr::test::ProgramRun dump = pwr::test::pvbinDump({directory.path() + "/names.pvbin"});
    ASSERT_EQ(dump.exitCode, 0) << dump.output;
    std::map<std::string, std::string> handles;  // index: name
    std::map<uint32_t, std::string> samples;     // container id: "name handle-name value"
    for (const std::string& line : pwr::test::textLines(dump.output)) {
        std::smatch m;
        if (std::regex_search(line, m, std::regex("^handle ([0-9]+) attribute=\"[^\"]*\" name=\"([^\"]*)\""))) {
            handles[m[1]] = m[2];
        } else if (std::regex_search(line, m,
                                     std::regex("^sample .* id=([0-9]+) name=\"([^\"]*)\" handle=([0-9]+) "
                                                "value=([^ ]+)$"))) {
            const std::string handle = m[3] == "0" ? std::string("-") : handles[m[3]];
            samples[static_cast<uint32_t>(std::stoul(m[1]))] = std::string(m[2]) + " " + handle + " " + std::string(m[4]);
        }
    }
    EXPECT_EQ(samples[requests->getId()], "port0 - 80");
    EXPECT_EQ(samples[average->getId()], "ip1 - 2497");
    EXPECT_EQ(samples.count(unknown->getId()), 0u);
    EXPECT_EQ(samples[latency->getId()], "port0 64 1000");
    EXPECT_EQ(samples[status->getId()], "port0 On 1");  // no quantity: duration 1
}

// A continuous run: one numbered file per flush from 0; a container is described in the
// file of the flush after its first data only; every file has one system record; what
// arrives after the last flush is written by the close in one more file.
TEST_F(BinaryWriterTest, ContinuousRunWritesNumberedFilesAndTheRecordsAfterTheLastFlush) {
    pwr::test::ScopedWorkingDirectory directory("pvbin-continuous");
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        openContinuous({&writer}, "cont");
        const pwr::EntityHandle* core = pwr::EntityHandle::create("core0", nullptr);
        auto first = metric("First", pwr::Metric::TracedEvent, nullptr);
        auto second = metric("Second", pwr::Metric::TracedEvent, nullptr);
        set(*first, 2 * kMs, core, nullptr, *descriptor("Timer"));
        ASSERT_TRUE(writer.flushContinuousResults(metadata));
        set(*first, 3 * kMs, core, nullptr, *descriptor("Timer"));
        set(*second, 3 * kMs, core, nullptr, *descriptor("Disk"));
        ASSERT_TRUE(writer.flushContinuousResults(metadata));
        set(*second, 4 * kMs, core, nullptr, *descriptor("Disk"));
        ASSERT_EQ(close(), 0) << logged();

        std::vector<std::string> files;
        for (int n = 0; n < 3; ++n) {
            files.push_back(directory.path() + "/cont_" + std::to_string(n) + ".pvbin");
            ASSERT_TRUE(std::filesystem::exists(files.back())) << files.back();
        }
        EXPECT_FALSE(std::filesystem::exists(directory.path() + "/cont_3.pvbin"));
        const uint32_t secondId = second->getId();
        for (int n = 0; n < 3; ++n) {
            const std::string bytes = pwr::test::fileText(files[n]);
            EXPECT_EQ(pvbinRecords(bytes, 1).size(), 1u);
            int described = 0;
            for (const PvbinRecord& record : pvbinRecords(bytes, 3)) {
                described += record.at<uint32_t>(0) == secondId ? 1 : 0;
            }
            EXPECT_EQ(described, n == 1 ? 1 : 0) << n;
            EXPECT_EQ(pvbinRecords(bytes, 4).size(), n == 1 ? 2u : 1u);
        }
        const pwr::test::ProgramRun dump = pwr::test::pvbinDump(files);
        EXPECT_EQ(dump.exitCode, 0) << dump.output;
        // The dump tool refuses a later file alone: it refers to what the first defined.
        EXPECT_NE(pwr::test::pvbinDump({files[1]}).exitCode, 0);
        for (const std::string& file : files) {
            std::filesystem::remove(file);
        }
    }
}

// Failures are reported, never written as success.
TEST_F(BinaryWriterTest, OutputsThatCannotBeWrittenFailTheClose) {
    pwr::test::ScopedWorkingDirectory directory("pvbin-fail");
    std::ofstream("plain.txt") << "x";
    std::filesystem::create_symlink("/dev/full", "full.pvbin");
    struct Case {
        const char* base;
        const char* message;
    };
    const Case cases[] = {{"plain.txt/sub/out", "Could not write"}, {"full", "Could not write"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base);
        environment->errors().clear();
        environment->debug().clear();
        ASSERT_EQ(open({&writer}, directory.path() + "/" + c.base), std::vector<int>{0});
        auto events = metric("Wakeups", pwr::Metric::TracedEvent, nullptr);
        set(*events, 2 * kMs, pwr::EntityHandle::create("core0", nullptr), nullptr, *descriptor("Timer"));
        EXPECT_NE(close(), 0);
        EXPECT_NE(logged().find(c.message), std::string::npos) << logged();
    }
    // A close without the system message has nothing to describe the system with.
    ASSERT_EQ(writer.openOutput("nosystem", false), 0);
    EXPECT_EQ(writer.closeOutput(), 1);
    EXPECT_FALSE(std::filesystem::exists("nosystem.pvbin"));
}

// More strings than 16-bit indices can name make the writer fail instead of wrapping.
TEST_F(BinaryWriterTest, TheSixtyFiveThousandFiveHundredThirtySixthStringFailsTheWriter) {
    pwr::test::ScopedWorkingDirectory directory("pvbin-strings");
    ASSERT_EQ(open({&writer}, "many"), std::vector<int>{0});
    auto events = metric("Wakeups", pwr::Metric::TracedEvent, nullptr);
    const pwr::DataDescriptor* timer = descriptor("Timer");
    for (int i = 0; i < 65536; ++i) {
        set(*events, 2 * kMs + static_cast<uint64_t>(i),
            pwr::EntityHandle::create("e" + std::to_string(i), nullptr), nullptr, *timer);
    }
    EXPECT_EQ(close(), 1);
    EXPECT_NE(logged().find("65535 strings"), std::string::npos) << logged().substr(0, 400);
    EXPECT_FALSE(std::filesystem::exists("many.pvbin"));
}

}  // namespace

namespace {

// A string too long for the 16-bit size of its record fails the writer instead of wrapping.
TEST_F(BinaryWriterTest, AStringTooLongForItsRecordFailsTheWriter) {
    pwr::test::ScopedWorkingDirectory directory("pvbin-long");
    ASSERT_EQ(open({&writer}, "long"), std::vector<int>{0});
    auto events = metric("Wakeups", pwr::Metric::TracedEvent, nullptr);
    const pwr::EntityHandle* fits = pwr::EntityHandle::create(std::string(65531, 'a'), nullptr);
    const pwr::EntityHandle* tooLong = pwr::EntityHandle::create(std::string(65532, 'b'), nullptr);
    set(*events, 2 * kMs, fits, nullptr, *descriptor("Timer"));
    EXPECT_EQ(logged().find("too long"), std::string::npos);
    set(*events, 3 * kMs, tooLong, nullptr, *descriptor("Timer"));
    EXPECT_EQ(close(), 1);
    EXPECT_NE(logged().find("too long for its record"), std::string::npos) << logged().substr(0, 300);
    EXPECT_FALSE(std::filesystem::exists("long.pvbin"));
}

}  // namespace

namespace {

// Sample records beyond the writer's memory go to its spill file and come out first, in
// order, followed by those still in memory.
TEST_F(BinaryWriterTest, SpilledSamplesComeBackInOrder) {
    pwr::test::ScopedWorkingDirectory directory("pvbin-spill");
    ASSERT_EQ(open({&writer}, "spill"), std::vector<int>{0});
    auto events = metric("Wakeups", pwr::Metric::TracedEvent, nullptr);
    const pwr::EntityHandle* core = pwr::EntityHandle::create("core0", nullptr);
    const pwr::DataDescriptor* timer = descriptor("Timer");
    const uint64_t count = 60000;  // 1.6 MB of records
    for (uint64_t i = 0; i < count; ++i) {
        set(*events, 2 * kMs + i * 100, core, nullptr, *timer, 50);
    }
    EXPECT_EQ(close(), 0) << logged();
    EXPECT_EQ(directory.entries(), std::vector<std::string>{"spill.pvbin"});  // no spill file left
    const std::vector<PvbinRecord> samples = pvbinRecords(pwr::test::fileText("spill.pvbin"), 4);
    ASSERT_EQ(samples.size(), count);
    for (uint64_t i = 0; i < count; ++i) {
        ASSERT_EQ(samples[i].at<uint64_t>(0), 2 * kMs + i * 100) << i;
    }
    const pwr::test::ProgramRun dump = pwr::test::pvbinDump({directory.path() + "/spill.pvbin"});
    EXPECT_EQ(dump.exitCode, 0) << dump.output.substr(0, 300);
}

}  // namespace
