/*
 * Checks how AggrTelemValueInstance turns raw telemetry payloads into values attached to entities,
 * and what it refuses. The usual path through a test is counters(), which fixes the payload
 * layout, configure(), which ties IP names and bit masks to those counters, initReports(),
 * sample() and finally delivered(). The order matters: a sample sent before initReports() is
 * rejected, and delivered() finalises the reports before it reads them. Results are compared as
 * text taken from the writer stream the fixture installs, and refusals through return codes and
 * the debug log.
 */
#include "feature_table/aggr_telem_value_instance.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/metrics/metric_test_support.h"
#include "framework/metadata.h"
#include "plugins/driver_message.h"
#include "plugins/feature_table/telemetry_sample.h"
#include "runtime/quantity.h"
#include "runtime/unique_id.h"

namespace {

using Record = pwr::test::TelemetryRecord;

std::vector<uint8_t> payload(const std::vector<Record>& records, std::size_t extraBytes = 0) {
    return pwr::test::telemetryPayload(records, extraBytes);
}

// Holds one instance under test, which writes to the environment's shared stream and log. Tests
// that loop over cases call fresh() for each one, because counters, masks and numbering would
// otherwise carry over.
class AggrTelemValueInstanceTest : public pwr::test::MetricTest {
  protected:
    void SetUp() override {
        MetricTest::SetUp();
        environment->env().setWriterStream(stream.stream());
        fresh();
    }
    // A new instance, and nothing recorded yet.
    void fresh() {
        pwr::UniqueIdRegistry::getInstance();  // makes the standard quantities
        // The registry call has to come first, since the temperature quantity passed here is one
        // of those it makes.
        instance = std::make_unique<AggrTelemValueInstance>(1, 0, "soc-temp", "SoC Domain Temperatures",
                                                            pwr::Quantity::temperature(), "", "PMT-SOC-TEMP");
        // Cleared only after the old instance has been replaced, so nothing written during the
        // swap reaches the next case's expectations.
        stream.clear();
        environment->debug().clear();
    }

    // The counters of the sample, in payload order (operation names carry them second).
    void counters(const std::vector<std::string>& names) {
        // Uses the same ids 1, 0, 0 as the messages built in sample(), so that the description and
        // the data belong together.
        pwr::MsgMetadata record(1, 0, 0);
        for (const std::string& name : names) {
            record.addMetaValue(new pwr::OperationMetadata("PMT_" + name + "_READ", "AGGR-TELEM", 8));
        }
        ASSERT_EQ(instance->processMetadata(&record), 0);
    }
    // Hands over all pairs in one record and returns the result unasserted, so that tests can also
    // expect a refusal. The order of the pairs counts: processing stops at the first bad one.
    int configure(const pwr::MetadataValues& values) {
        pwr::MetricMetadata record(1, 0);
        for (const auto& [key, value] : values) {
            record.addValue(key, value);
        }
        return instance->processMetadata(&record);
    }
    int sample(uint64_t tsc, const std::vector<uint8_t>& bytes) {
        // The message owns its payload and is freed on return, so the instance has to take what it
        // needs during process().
        auto message = pwr::test::driverMessage(tsc, {1, 0, 0, 0}, bytes);
        return instance->process(metadata, &message->record);
    }
    // Every delivered element, after the reports are finalised.
    std::vector<std::string> delivered() {
        // An element reads as entity path, value and sample time: "SoC/A/-=40.0@100" is 40.0 for A
        // below SoC, from the sample with tsc 100.
        instance->finalizeReports();
        return stream.elementsStartingWith("");
    }

    std::unique_ptr<AggrTelemValueInstance> instance;
};

// A record takes 16 bytes, and each counter gets the whole number of records left after dividing
// by the counter count. With two counters, 40 bytes hold 2 records, so one each; 48 bytes hold 3,
// still one each, and the value 42 never appears; 16 bytes hold 1, which leaves none per counter,
// and the sample fails.
TEST_F(AggrTelemValueInstanceTest, RecordsAreSharedOutCounterByCounter) {
    struct Case {
        const char* name;
        std::size_t records;
        std::size_t extraBytes;
        int result;
        std::vector<std::string> values;
    };
    const Case cases[] = {
        {"40 bytes: one record each, the rest ignored", 2, 8, 0, {"SoC/A/-=40.0@100", "SoC/B/-=41.0@100"}},
        {"48 bytes: the third record is not read", 3, 0, 0, {"SoC/A/-=40.0@100", "SoC/B/-=41.0@100"}},
        {"16 bytes: too few for two counters", 1, 0, 1, {}},
    };
    for (const Case& c : cases) {
        fresh();
        counters({"COUNTER0", "COUNTER1"});
        // The middle part of a key joins IP and counter with a hyphen, so "A-COUNTER0" reads A
        // from COUNTER0; the value is the bit range, high bit first.
        ASSERT_EQ(configure({{"PMT-SOC-TEMP_A-COUNTER0_X", "7:0"}, {"PMT-SOC-TEMP_B-COUNTER1_X", "7:0"},
                             {"PMT-SOC-TEMP_ENTITY_CONSTANT_TOP-LEVEL-ENTITY", "SoC"}}),
                  0);
        ASSERT_EQ(instance->initReports(nullptr, metadata), 0);
        std::vector<Record> records = {{pwr::test::kSocGuid, 0, 40}, {pwr::test::kSocGuid, 0, 41}, {pwr::test::kSocGuid, 0, 42}};
        // Only ever shortens the list, as no case asks for more than three records.
        records.resize(c.records);
        EXPECT_EQ(sample(100, payload(records, c.extraBytes)), c.result) << c.name;
        EXPECT_EQ(delivered(), c.values) << c.name;
        if (c.result == 1) {
            EXPECT_NE(logged().find("WARNING: Invalid number of counters/endpoints in payload for sample\n"),
                      std::string::npos);
        }
    }
}

// Three records per counter: elements IP, IP_1 and IP_2; bit ranges, data formats and scale
// factors (a "0x" value read as hexadecimal) apply per element.
TEST_F(AggrTelemValueInstanceTest, EachRecordPositionHasItsOwnElement) {
    counters({"COUNTER0"});
    ASSERT_EQ(configure({{"PMT-SOC-TEMP_IP-COUNTER0_X", "7:4"},
                         {"PMT-SOC-TEMP_IQ-COUNTER0_X", "7:0"},
                         {"PMT-SOC-TEMP_SCALE_CONSTANT_IP-SCALE-FACTOR", "0x2"},
                         {"PMT-SOC-TEMP_FORMAT_CONSTANT_IQ-DATA-FORMAT", "U0.8"},
                         {"PMT-SOC-TEMP_ENTITY_CONSTANT_TOP-LEVEL-ENTITY", "SoC"}}),
              0);
    ASSERT_EQ(instance->initReports(nullptr, metadata), 0);
    ASSERT_EQ(sample(100, payload({{pwr::test::kSocGuid, 0, 0x80}, {pwr::test::kSocGuid, 0, 0x35}, {pwr::test::kSocGuid, 0, 0x35}})), 0);
    std::vector<std::string> elements = delivered();
    // Sorted because the test is about which elements exist and their values, not the order of
    // delivery.
    std::sort(elements.begin(), elements.end());
    // The mask follows the IP to all positions, but scale and format belong to the exact element
    // name. For IP, bits 7:4 of 0x80 give 8, scaled by 2 to 16.0, while IP_1 takes 3 from 0x35
    // unscaled. For IQ, 0x80 is 128, which U0.8 divides by 256 to 0.5, while IQ_1 keeps the plain
    // 53.0.
    EXPECT_EQ(elements, (std::vector<std::string>{"SoC/IP/-=16.0@100", "SoC/IP_1/-=3.0@100", "SoC/IP_2/-=3.0@100",
                                                  "SoC/IQ/-=0.5@100", "SoC/IQ_1/-=53.0@100", "SoC/IQ_2/-=53.0@100"}));
}

TEST_F(AggrTelemValueInstanceTest, TilesAreNumberedInTheOrderTheirEntitiesAppear) {
    counters({"COUNTER0"});
    ASSERT_EQ(configure({{"PMT-DGFX-TILE-TEMP_TILETEMP-COUNTER0_X", "7:0"}}), 0);
    ASSERT_EQ(instance->initReports(nullptr, metadata), 0);
    // Entity indexes 5, 9 and 2 become Tile_0, Tile_1 and Tile_2 by first appearance, not by size.
    // The last sample repeats index 5 and must land on Tile_0 again, hence the expected 64.0
    // there.
    ASSERT_EQ(sample(100, payload({{pwr::test::kTileGuid, 5, 60}})), 0);
    ASSERT_EQ(sample(200, payload({{pwr::test::kTileGuid, 9, 50}})), 0);
    ASSERT_EQ(sample(300, payload({{pwr::test::kTileGuid, 2, 70}})), 0);
    ASSERT_EQ(sample(400, payload({{pwr::test::kTileGuid, 5, 64}})), 0);
    const std::vector<std::string> elements = delivered();
    for (const char* expected : {"dGPU/QRL_3:0:0/Tile_0/TILETEMP/-=64.0", "dGPU/QRL_3:0:0/Tile_1/TILETEMP/-=50.0",
                                 "dGPU/QRL_3:0:0/Tile_2/TILETEMP/-=70.0"}) {
        // Compares the beginning only, which leaves the sample time out of the check.
        EXPECT_NE(std::find_if(elements.begin(), elements.end(),
                               [&](const std::string& e) { return e.rfind(expected, 0) == 0; }),
                  elements.end())
            << expected;
    }
}

TEST_F(AggrTelemValueInstanceTest, BadSamplesAndMetadataAreRefused) {
    struct Case {
        const char* name;
        uint32_t guid;
        pwr::MetadataValues pairs;
        int configureResult;
        const char* warning;
    };
    // A configure result of 0 means the fault only shows once a sample arrives; 1 means the
    // metadata itself is refused, and then no sample is sent.
    const Case cases[] = {
        {"unknown GUID", 0x12345678, {{"P_IP-COUNTER0_X", "7:0"}}, 0,
         "WARNING: Unknown PMT type\nWARNING: PMT Value metric plugin failed to initialize descriptors\n"},
        {"no IP for the counter", pwr::test::kSocGuid, {{"P_IP-COUNTER1_X", "7:0"}}, 0,
         "WARNING: Couldn't find an IP name for counter COUNTER0\n"},
        {"third pair names nothing", pwr::test::kSocGuid,
         {{"P_IP-COUNTER0_X", "7:0"}, {"P_ENTITY_CONSTANT_TOP-LEVEL-ENTITY", "SoC"}, {"P_NOTHING_X", "1"},
          {"P_OTHER-COUNTER0_X", "7:0"}},
         1, "WARNING: One or both of counter and IP names not found\n"},
        {"bad mask", pwr::test::kSocGuid, {{"P_IP-COUNTER0_X", "7-0"}}, 1, "WARNING: Couldn't retrieve a mask for IP IP\n"},
    };
    for (const Case& c : cases) {
        fresh();
        counters({"COUNTER0"});
        EXPECT_EQ(configure(c.pairs), c.configureResult) << c.name;
        // Preparing the reports succeeds even after refused metadata.
        ASSERT_EQ(instance->initReports(nullptr, metadata), 0);
        if (c.configureResult == 0) {
            EXPECT_EQ(sample(100, payload({{c.guid, 0, 1}})), 1) << c.name;
        }
        EXPECT_NE(logged().find(c.warning), std::string::npos) << c.name << ": " << logged();
    }
    // The pairs before the one that names nothing were applied, those after it were not read.
    fresh();
    counters({"COUNTER0"});
    ASSERT_EQ(configure(cases[2].pairs), 1);
    ASSERT_EQ(instance->initReports(nullptr, metadata), 0);
    EXPECT_EQ(sample(100, payload({{pwr::test::kSocGuid, 0, 1}})), 0);
    // SoC in the path shows that the second pair took effect; the absence of OTHER shows that the
    // fourth did not.
    EXPECT_EQ(delivered(), std::vector<std::string>{"SoC/IP/-=1.0@100"});
}

// IPs that metadata adds after the first samples get their elements on their first sample;
// the elements made before keep their values.
TEST_F(AggrTelemValueInstanceTest, AnIpAddedLaterGetsItsElement) {
    counters({"COUNTER0", "COUNTER1"});
    ASSERT_EQ(configure({{"P_A-COUNTER0_X", "7:0"}, {"P_B-COUNTER1_X", "7:0"},
                         {"P_ENTITY_CONSTANT_TOP-LEVEL-ENTITY", "SoC"}}),
              0);
    ASSERT_EQ(instance->initReports(nullptr, metadata), 0);
    ASSERT_EQ(sample(100, payload({{pwr::test::kSocGuid, 0, 0x0101}, {pwr::test::kSocGuid, 0, 0x0202}})), 0);
    // No second initReports() follows, so the new IP has to be picked up while samples are already
    // flowing.
    ASSERT_EQ(configure({{"P_HIGH-COUNTER0_X", "15:8"}}), 0);
    ASSERT_EQ(sample(200, payload({{pwr::test::kSocGuid, 0, 0x0303}, {pwr::test::kSocGuid, 0, 0x0404}})), 0);
    std::vector<std::string> elements = delivered();
    std::sort(elements.begin(), elements.end());
    // HIGH takes bits 15:8 of 0x0303, which is 3, and has no value at 100 because it did not exist
    // then. A and B keep their values from both samples.
    EXPECT_EQ(elements, (std::vector<std::string>{"SoC/A/-=1.0@100", "SoC/A/-=3.0@100", "SoC/B/-=2.0@100",
                                                  "SoC/B/-=4.0@100", "SoC/HIGH/-=3.0@200"}));
}

TEST_F(AggrTelemValueInstanceTest, LifecycleEdges) {
    std::vector<pwr::InputMsg*> messages;
    std::vector<pwr::Metadata*> records;
    // Without configuration values the collection is refused and no metadata record is produced.
    EXPECT_EQ(instance->initializeCollection(messages, records, "soc-temp", {}, metadata), 1);
    EXPECT_TRUE(records.empty());
    EXPECT_EQ(environment->errors().text(), "ERROR:  No config data for available for the feature\n");
    ASSERT_EQ(instance->initializeCollection(messages, records, "soc-temp", {{"K", "V"}}, metadata), 0);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(static_cast<pwr::MetricMetadata*>(records[0])->getValues(), (pwr::MetadataValues{{"K", "V"}}));
    // The record handed out through the list belongs to the caller.
    delete records[0];

    // Finalising before any reports were prepared counts as success and leaves only a warning.
    EXPECT_EQ(instance->finalizeReports(), 0);
    EXPECT_NE(logged().find("WARNING: finalizeReport() called for non-existent/empty metric container\n"),
              std::string::npos);
    // A sample before the reports are prepared cannot be delivered.
    counters({"COUNTER0"});
    ASSERT_EQ(configure({{"P_IP-COUNTER0_X", "7:0"}, {"P_ENTITY_CONSTANT_TOP-LEVEL-ENTITY", "SoC"}}), 0);
    EXPECT_EQ(sample(100, payload({{pwr::test::kSocGuid, 0, 1}})), 1);
    // An entity index first met at position 0 and later at position 1 gets its elements there.
    ASSERT_EQ(instance->initReports(nullptr, metadata), 0);
    // The same sample that was refused before initReports() is now accepted, so the early failure
    // does no lasting harm.
    ASSERT_EQ(sample(100, payload({{pwr::test::kSocGuid, 0, 1}})), 0);
    // Index 0 was at position 0 in the previous sample, where it fed IP. Here index 7 takes that
    // place and index 0 moves to position 1, so its value 3 must arrive under IP_1.
    ASSERT_EQ(sample(200, payload({{pwr::test::kSocGuid, 7, 2}, {pwr::test::kSocGuid, 0, 3}})), 0);
    const std::vector<std::string> elements = delivered();
    EXPECT_NE(std::find(elements.begin(), elements.end(), "SoC/IP_1/-=3.0@200"), elements.end())
        << ::testing::PrintToString(elements);
}

}  // namespace
