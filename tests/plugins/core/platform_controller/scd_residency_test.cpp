// South-complex D0ix residency: the version-pair lists and their resolution against the SCU
// version, the IPC messages of a collection, and the residencies split from a dump.
#include "plugins/core/platform_controller/scd_residency.h"

#include <gtest/gtest.h>

#include "common/metrics/metric_test_support.h"
#include "config/input_msg.h"
#include "framework/metadata.h"
#include "plugins/driver_message.h"
#include "runtime/unique_id.h"

namespace {

using pwr::test::driverMessage;
using pwr::test::wordBytes;
using Impl = SCDResidency::Impl;

// One list of version-value pairs with what reading and resolving it must give. A version is
// written major-minor and compared as one number, major in the high byte: 1-2 is 0x0102.
struct PairsCase {
    const char* text;
    uint32_t scuVersion;
    bool valid;
    // 0 stands for "no entry applies", and is also what a refused list must resolve to, even when
    // a good pair comes before the bad part.
    uint64_t resolved;
    const char* logged;
};

class VersionPairsTest : public ::testing::TestWithParam<PairsCase> {};

// The checks are EXPECTs so that a list that fails to parse is still resolved, which shows that no
// value from it can be used.
TEST_P(VersionPairsTest, ReadAndResolved) {
    const PairsCase& c = GetParam();
    // Must exist before the parse, since the warnings are read back from it.
    pwr::test::ScopedEnvironment environment(PW_LOG_LEVEL_WARNING);
    Impl::VersionMap map;
    EXPECT_EQ(Impl::parseVersionPairs(c.text, map), c.valid) << c.text;
    EXPECT_EQ(Impl::resolve(map, c.scuVersion), c.resolved) << c.text;
    // Both outputs are joined, so a row need not say which of them its message goes to.
    EXPECT_NE((environment.debug().text() + environment.errors().text()).find(c.logged), std::string::npos)
        << c.text << ": " << environment.debug().text();
}

// The greatest entry strictly below the SCU version wins. With entries 0x0102 and 0x0104, version
// 0x0103 is above the first only and gives 0x100; 0x0105 is above both and gives the second's
// 0x200. Numbers may be hexadecimal or decimal on either side of the comma.
INSTANTIATE_TEST_SUITE_P(
    Cases, VersionPairsTest,
    ::testing::Values(PairsCase{"1-2,0x100,1-4,0x200", 0x0103, true, 0x100, ""},
                      PairsCase{"1-2,0x100,1-4,0x200", 0x0105, true, 0x200, ""},
                      // An entry equal to the version is not taken.
                      PairsCase{"1-2,0x100,1-4,0x200", 0x0102, true, 0, ""},
                      // The first value of a version stays.
                      PairsCase{"1-2,0x100,1-2,0x300", 0x0200, true, 0x100, ""},
                      PairsCase{"0x1-0x2,7", 0x0103, true, 7, ""},
                      PairsCase{"1-2,0x100,3", 0x0200, false, 0,
                                "WARNING: Invalid number of tokens 3 returned (MUST be even)"},
                      PairsCase{"1-2-3,0x100", 0x0200, false, 0, "WARNING: invalid SCU ver 1-2-3 encoded in config file!"},
                      PairsCase{"1-2,abc", 0x0200, false, 0, "expect numeric SCU address: abc is NOT a number!"}));

class SCDResidencyTest : public pwr::test::MetricTest {
  protected:
    void SetUp() override {
        MetricTest::SetUp();
        pwr::UniqueIdRegistry::getInstance();
        // Just above the 1-2 entries of shipped(), so its address and D0ix count both resolve; a
        // test that wants them not to must lower this before setUp().
        metadata.scuVersion = 0x0103;
    }
    // The collection hands out raw pointers that the fixture owns until the test ends, so a test
    // must not delete them itself.
    ~SCDResidencyTest() override {
        for (pwr::InputMsg* message : messages) {
            delete message;
        }
        for (pwr::Metadata* record : records) {
            delete record;
        }
    }
    int setUp(const pwr::OptionPairs& options) { return impl.initializeCollection(messages, records, options, metadata); }
    // The order matters: tests change or drop entries by position (2 is the device count, 3 the
    // legacy map, the last one the dump command).
    static pwr::OptionPairs shipped() {
        return {{"SC-DSTATE_SCU-VER-ADDRESS_VALUE", "1-2,0x100"}, {"SC-DSTATE_SCU-D0IX-COUNT_VALUE", "1-2,2"},
                {"SC-DSTATE_SCU-DEV-COUNT_VALUE", "12"},          {"SC-DSTATE_SCU-MAP-LEGACY_VALUE", "0,0xFFF"},
                {"SC-DSTATE_SCU-START-CMD_VALUE", "0x10A1"},      {"SC-DSTATE_SCU-STOP-CMD_VALUE", "0x20A1"},
                {"SC-DSTATE_SCU-DUMP-CMD_VALUE", "0x30A1"}};
    }
    // Feeds the record a collection stores, with its three keys and decimal values, straight to
    // post-processing, so the report tests need no set-up of a collection.
    void describeDevices(uint32_t count, uint64_t map, uint32_t d0ix) {
        pwr::MetricMetadata record(1, -1);
        record.addValue("DEV-COUNT", std::to_string(count));
        record.addValue("DEV-MAP", std::to_string(map));
        record.addValue("D0IX-COUNT", std::to_string(d0ix));
        ASSERT_EQ(impl.processMetadata(&record), 0);
    }
    // A missing key fails the test by name and gives an empty text; ASSERT cannot be used in a
    // function that returns a value.
    std::string setting(const pwr::Operation& operation, const char* key) {
        std::string value;
        EXPECT_TRUE(operation.getSetting(key, value)) << key;
        return value;
    }
    Impl impl;
    std::vector<pwr::InputMsg*> messages;
    std::vector<pwr::Metadata*> records;
};

TEST_F(SCDResidencyTest, TheCollectionStopsAndStartsTheCountersAndDumpsThem) {
    // Set before the collection, because the id is written into the record checked below.
    impl.setPluginSid(9);
    ASSERT_EQ(setUp(shipped()), 0) << logged();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0]->getName(), "SC-DSTATE-START");
    EXPECT_EQ(messages[0]->getTriggers().count("BEGIN"), 1u);
    EXPECT_EQ(messages[1]->getName(), "SC-DSTATE-STOP-POLL");
    EXPECT_EQ(messages[1]->getTriggers().count("END"), 1u);
    ASSERT_EQ(messages[0]->getOperationCount(), 2u);
    // Stop (0x20A1), then start (0x10A1); the dump 0x30A1 is command 161, sub-command 3.
    EXPECT_EQ(setting(*messages[0]->getOperations()[0], "SUB-COMMAND"), "2");
    // The sub-command is taken from bit 12 up and the command from the low byte: 0x10A1 gives 1
    // and 0xA1 = 161.
    EXPECT_EQ(setting(*messages[0]->getOperations()[1], "SUB-COMMAND"), "1");
    const pwr::Operation& dump = *messages[1]->getOperations()[0];
    EXPECT_EQ(setting(dump, "COMMAND"), "161");
    EXPECT_EQ(setting(dump, "SUB-COMMAND"), "3");
    EXPECT_EQ(setting(dump, "ADDRESS"), "256");
    // 12 devices * 2 D0ix blocks * 4 bytes a counter.
    EXPECT_EQ(setting(dump, "SIZE"), "96");
    ASSERT_EQ(records.size(), 1u);
    const auto* record = static_cast<const pwr::MetricMetadata*>(records[0]);
    EXPECT_EQ(record->getPluginID(), 9);
    EXPECT_EQ(record->getValues(), (pwr::MetadataValues{{"DEV-COUNT", "12"}, {"DEV-MAP", "4095"}, {"D0IX-COUNT", "2"}}));
}

TEST_F(SCDResidencyTest, TheLegacyMapHasTwoHalves) {
    pwr::OptionPairs options = shipped();
    // High half first, then low half: bit 32 from the 1, bits 0 to 3 from the 15.
    options[3].second = "1,15";
    ASSERT_EQ(setUp(options), 0);
    EXPECT_EQ(impl.deviceMap(), (uint64_t{1} << 32) | 15);
}

TEST_F(SCDResidencyTest, WithoutAnAddressForTheScuVersionNothingIsCollected) {
    // No entry can lie below version 0, so the address stays unresolved.
    metadata.scuVersion = 0;
    EXPECT_EQ(setUp(shipped()), 1);
    EXPECT_NE(logged().find("WARNING: couldn't retrieve a valid SC-Dstate address for SCU version 0x0\nWARNING: "
                            "couldn't extract required values -- CANNOT initialize an SC D-state collection!\n"),
              std::string::npos)
        << logged();
    EXPECT_TRUE(messages.empty());
    EXPECT_TRUE(records.empty());
}

TEST_F(SCDResidencyTest, MissingCommandsOrMapRefuseTheCollection) {
    pwr::OptionPairs noDump = shipped();
    noDump.pop_back();
    EXPECT_EQ(setUp(noDump), 1);
    EXPECT_NE(logged().find("don't have enough information to collect sc-dstate"), std::string::npos);
    pwr::OptionPairs noMap = shipped();
    noMap.erase(noMap.begin() + 3);
    // A new instance, so that nothing read by the refused call above can stand in for the missing
    // map.
    Impl fresh;
    EXPECT_EQ(fresh.initializeCollection(messages, records, noMap, metadata), 1);
    EXPECT_NE(logged().find("require either a device map, or an address to retrieve device map"), std::string::npos);
}

// Counters 3 and 1 over 1000 ticks: 750 in D0i0 and 250 in D0i3; two zero counters give 0.
TEST_F(SCDResidencyTest, TheDumpSplitsTheDurationByTheCounters) {
    describeDevices(12, 0x805, 2);  // devices 0, 2 and 11
    ASSERT_EQ(impl.initReports(metadata), 0);
    // The start message gives only the time the duration counts from, here 1000.
    auto start = driverMessage(1000, {1, 1, 0}, wordBytes<uint32_t>(std::vector<uint32_t>(24, 0)));
    ASSERT_EQ(impl.process(&start->record), 0);
    // Two blocks of 12 words, D0i0 then D0i3. Within a block the counters are packed in the order
    // of the map's set bits, not placed by device number: device 0 reads words 0 and 12, device 2
    // words 1 and 13, device 11 words 2 and 14. So the ones at 2 and 14 split device 11's time 500
    // to 500, and device 2, with both counters zero, gets 0.
    std::vector<uint32_t> dump(24, 0);
    dump[0] = 3;
    dump[12] = 1;
    dump[2] = 1;
    dump[14] = 1;
    auto end = driverMessage(2000, {1, 1, 1}, wordBytes(dump));
    ASSERT_EQ(impl.process(&end->record), 0);
    ASSERT_EQ(impl.finalizeReports(), 0);
    ASSERT_FALSE(stream.points.empty());
    EXPECT_EQ(stream.points[0].elements,
              (std::vector<std::string>{"South Complex/LSS-00/D0i0=750@1000", "South Complex/LSS-00/D0i3=250@1000",
                                        "South Complex/LSS-02/D0i0=0@1000", "South Complex/LSS-02/D0i3=0@1000",
                                        "South Complex/LSS-11/D0i0=500@1000", "South Complex/LSS-11/D0i3=500@1000"}));
}

TEST_F(SCDResidencyTest, AShortDumpIsRefused) {
    describeDevices(5, 0x1F, 2);
    ASSERT_EQ(impl.initReports(metadata), 0);
    // An empty start payload is accepted; the length is checked on the dump.
    auto start = driverMessage(1000, {1, 1, 0}, {});
    ASSERT_EQ(impl.process(&start->record), 0);
    // 3 words are 12 bytes, where 5 devices * 2 blocks * 4 bytes need 40.
    auto end = driverMessage(2000, {1, 1, 1}, wordBytes<uint32_t>({1, 2, 3}));
    EXPECT_EQ(impl.process(&end->record), 1);
    EXPECT_NE(logged().find("SC D-state dump of 12 bytes at TSC 2000 is shorter than the 40 expected"),
              std::string::npos);
}

// A dump larger than a sample can hold is refused at set-up and in stored metadata.
TEST_F(SCDResidencyTest, CountsWhoseDumpCannotBeSampledAreRefused) {
    pwr::OptionPairs options = shipped();
    // 10000 devices * 2 blocks * 4 bytes make a dump of 80000 bytes.
    options[2].second = "10000";
    EXPECT_EQ(setUp(options), 1);
    EXPECT_TRUE(messages.empty());
    pwr::MetricMetadata record(1, -1);
    // The size comes to 32000000000 bytes, more than 32 bits can hold, so the check must not be
    // done on a wrapped product.
    record.addValue("DEV-COUNT", "4000000000");
    record.addValue("DEV-MAP", "1");
    record.addValue("D0IX-COUNT", "2");
    EXPECT_EQ(impl.processMetadata(&record), 1);
    EXPECT_NE(logged().find("WARNING: an SC D-state dump of 4000000000 devices in 2 D0ix blocks does not fit a "
                            "sample!\n"),
              std::string::npos);
    // Refused metadata does not make initReports() fail; it succeeds without creating a metric, so
    // metric() may be null after a return of 0.
    EXPECT_EQ(impl.initReports(metadata), 0);
    EXPECT_EQ(impl.metric(), nullptr);
}

// The record lacks DEV-MAP and D0IX-COUNT and holds a key the plugin does not know, which must be
// named in the log with its value.
TEST_F(SCDResidencyTest, MetadataWithoutDevicesIsRefused) {
    pwr::MetricMetadata record(1, -1);
    record.addValue("DEV-COUNT", "12");
    record.addValue("COLOUR", "blue");
    EXPECT_EQ(impl.processMetadata(&record), 1);
    EXPECT_NE(logged().find("unknown metadata key = COLOUR, value = blue received in SC-DSTATE plugin!"),
              std::string::npos);
    EXPECT_EQ(impl.initReports(metadata), 0);
    EXPECT_EQ(impl.metric(), nullptr);
}

}  // namespace
