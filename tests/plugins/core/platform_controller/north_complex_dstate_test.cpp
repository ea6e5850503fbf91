// North-complex D-states: the configuration keys and their limits, the register positions of
// the message, the states inferred from a sample and the sampled-value metric they feed.
#include "plugins/core/platform_controller/north_complex_dstate.h"

#include <gtest/gtest.h>

#include "common/metrics/metric_test_support.h"
#include "framework/metadata.h"
#include "plugins/driver_message.h"
#include "runtime/unique_id.h"

namespace {

using pwr::test::driverMessage;
using pwr::test::wordBytes;

// Feeds the plug-in in the order of a run: metadata records first, then initReports, the samples
// and finalizeReports. One plug-in object lives through a test, so a later configure call changes
// the keys it names and leaves the earlier ones standing.
class NorthComplexDstateTest : public pwr::test::MetricTest {
  protected:
    void SetUp() override {
        MetricTest::SetUp();
        pwr::UniqueIdRegistry::getInstance();
    }
    // Returns the plug-in's result instead of asserting it, since gtest's ASSERT macros compile
    // only in functions that return void. The pairs keep the order given, which matters when a
    // refused value stops the record.
    int configure(const pwr::MetadataValues& values) {
        pwr::MetricMetadata record(4, 16);
        for (const auto& [key, value] : values) {
            record.addValue(key, value);
        }
        return plugin.processMetadata(&record);
    }
    // The message's operations, each of the size.
    void operations(const std::vector<std::string>& names, uint32_t size) {
        // The order of the names is the order of the values in the payload: with PWRGT, VEDSSPM0
        // and ISPSSPM0 at size 4, ISP is value 2, in bytes 8 to 11. A failing ASSERT leaves only
        // this helper, not the calling test.
        pwr::MsgMetadata record(4, 16, 0);
        for (const std::string& name : names) {
            record.addMetaValue(new pwr::OperationMetadata("NC-DSTATE_" + name + "_CONFIGDB", "CONFIGDB", size));
        }
        ASSERT_EQ(plugin.processMetadata(&record), 0);
    }
    // The shipped configuration: GFX and DISPLAY in PWRGT, VED and ISP in their own registers.
    void demo() {
        // Four states need 2 bits for a device, so bit position 0 puts GFX in bits 0-1 of PWRGT
        // and position 1 puts DISPLAY in bits 2-3. The zero shifts put VED and ISP in the lowest
        // bits of their registers.
        ASSERT_EQ(configure({{"NC-DSTATE_MAXSS_VALUE", "4"},
                             {"NC-DSTATE_MAXD0ix_VALUE", "4"},
                             {"NC-DSTATE_DEVNAME0_VALUE", "GFX"},
                             {"NC-DSTATE_DEVNAME1_VALUE", "DISPLAY"},
                             {"NC-DSTATE_DEVNAME2_VALUE", "VED"},
                             {"NC-DSTATE_DEVNAME3_VALUE", "ISP"},
                             {"NC-DSTATE_PWRGT-DEVBIT0_VALUE", "0"},
                             {"NC-DSTATE_PWRGT-DEVBIT1_VALUE", "1"},
                             {"NC-DSTATE_VEDSHIFT_VALUE", "0"},
                             {"NC-DSTATE_ISPSHIFT_VALUE", "0"}}),
                  0);
        operations({"PWRGT", "VEDSSPM0", "ISPSSPM0"}, 4);
    }
    int sample(uint64_t timestamp, const std::vector<uint8_t>& payload) {
        auto message = driverMessage(timestamp, {4, 16, 0}, payload);
        return plugin.process(metadata, &message->record);
    }
    NorthComplexDstate plugin;
};

TEST_F(NorthComplexDstateTest, StatesOfTheDemoRegisters) {
    demo();
    ASSERT_EQ(plugin.initReports(stream.stream(), metadata), 0);
    // PWRGT 0x4 is binary 0100: GFX reads 00 and DISPLAY 01, hence D0i0 and D0i1. VED takes 3 from
    // the second word and ISP 2 from the third.
    EXPECT_EQ(sample(10, wordBytes<uint32_t>({0x4, 0x3, 0x2})), 0);
    EXPECT_EQ(sample(20, wordBytes<uint32_t>({0x4, 0x3, 0x2})), 0);
    // A null record is accepted with 0 and does not end the run, as the finalizeReports that
    // follows still succeeds.
    EXPECT_EQ(plugin.process(metadata, nullptr), 0);
    ASSERT_EQ(plugin.finalizeReports(), 0);
    ASSERT_FALSE(stream.points.empty());
    std::vector<std::string> states;
    for (const std::string& element : stream.points[0].elements) {
        states.push_back(element.substr(0, element.find('@')));
    }
    EXPECT_EQ(states, (std::vector<std::string>{"North Complex/GFX/-=D0i0", "North Complex/DISPLAY/-=D0i1",
                                                "North Complex/VED/-=D0i3", "North Complex/ISP/-=D0i2"}));
}

TEST_F(NorthComplexDstateTest, StateWidthOfTheStateCount) {
    // The width is the number of bits that hold the highest state, count - 1, and at least 1: a
    // count of 5 has states 0 to 4 and needs 3 bits, while 4 still fits in 2. Counts may also be
    // written in hexadecimal.
    const std::pair<const char*, uint32_t> cases[] = {{"1", 1}, {"2", 1}, {"3", 2}, {"4", 2},
                                                      {"5", 3}, {"8", 3}, {"9", 4}, {"0x10", 4}};
    for (const auto& [count, width] : cases) {
        ASSERT_EQ(configure({{"NC-DSTATE_MAXD0ix_VALUE", count}}), 0);
        EXPECT_EQ(plugin.stateWidth(), width) << count;
    }
}

TEST_F(NorthComplexDstateTest, NamesAreListedByTheirIndex) {
    ASSERT_EQ(configure({{"NC-DSTATE_DEVNAME3_VALUE", "ISP"}, {"NC-DSTATE_DEVNAME1_VALUE", "DISPLAY"}}), 0);
    // Index 0 was named by no key and shows as an empty string. ISP, whose key came first with
    // index 3, is not in the list after the key with index 1.
    EXPECT_EQ(plugin.deviceNames(), (std::vector<std::string>{"", "DISPLAY"}));
}

// A count or index above 4096 stops the record: it is not kept, and neither are the pairs after it.
TEST_F(NorthComplexDstateTest, ValuesAbove4096StopTheRecord) {
    // The record still returns 0 although its second pair is refused, so a caller learns of the
    // stop only from the log. GFX is a valid pair and is lost merely by its place after the
    // refused one.
    ASSERT_EQ(configure({{"NC-DSTATE_MAXSS_VALUE", "4"},
                         {"NC-DSTATE_PWRGT-DEVBIT5000_VALUE", "1"},
                         {"NC-DSTATE_DEVNAME0_VALUE", "GFX"}}),
              0);
    EXPECT_TRUE(plugin.deviceBits().empty());
    EXPECT_TRUE(plugin.deviceNames().empty());
    EXPECT_NE(logged().find("WARNING: north complex d-state plugin has invalid size 5000 retrieved from atoi!\n"),
              std::string::npos);
    ASSERT_EQ(configure({{"NC-DSTATE_MAXSS_VALUE", "4097"}}), 0);
    EXPECT_EQ(plugin.deviceCount(), 4u);
}

// Four bit positions and nine devices: 0-3 in PWRGT, 4-7 in the extra registers, 8 in none.
TEST_F(NorthComplexDstateTest, ADeviceBeyondEveryRegisterEndsTheSample) {
    pwr::MetadataValues values = {{"NC-DSTATE_MAXSS_VALUE", "9"}, {"NC-DSTATE_MAXD0ix_VALUE", "16"}};
    for (int device = 0; device < 9; ++device) {
        values.emplace_back("NC-DSTATE_DEVNAME" + std::to_string(device) + "_VALUE", "DEV" + std::to_string(device));
        if (device < 4) {
            values.emplace_back("NC-DSTATE_NCPMSSS-DEVBIT" + std::to_string(device) + "_VALUE", std::to_string(device));
        }
    }
    ASSERT_EQ(configure(values), 0);
    operations({"PWRGT"}, 8);
    ASSERT_EQ(plugin.initReports(stream.stream(), metadata), 0);
    // Sixteen states take 4 bits each, so device 3 sits in bits 12-15 and 0x4321 gives it state 4.
    // Device 8 makes the call return -1, yet the eight devices before it stay in the point that is
    // written.
    EXPECT_EQ(sample(10, wordBytes<uint64_t>({0x4321})), -1);
    EXPECT_NE(logged().find("WARNING: CANNOT infer nc-dstate for invalid dev 8!\nWARNING: Invalid dstate id -1 for "
                            "device 8\n"),
              std::string::npos)
        << logged();
    plugin.finalizeReports();
    ASSERT_EQ(stream.points.size(), 1u);
    ASSERT_EQ(stream.points[0].elements.size(), 8u);
    EXPECT_EQ(stream.points[0].elements[3].substr(0, stream.points[0].elements[3].find('@')),
              "North Complex/DEV3/-=D0i4");
}

// Values are read only within the payload; a width of 4 reads 32-bit values, any other 64-bit.
TEST_F(NorthComplexDstateTest, ValuesOutsideThePayloadAreNotRead) {
    demo();
    ASSERT_EQ(plugin.initReports(stream.stream(), metadata), 0);
    EXPECT_EQ(plugin.valueWidth(), 4u);
    // Two 32-bit words hold values 0 and 1 only, so the read for ISP, value 2, would start at byte
    // 8, just past the end.
    EXPECT_EQ(sample(10, wordBytes<uint32_t>({0x4, 0x3})), -1);
    EXPECT_NE(logged().find("WARNING: nc-dstate sample of 8 bytes holds no value 2 for dev 3\n"), std::string::npos);
}

TEST_F(NorthComplexDstateTest, AZeroStateCountRejectsEverySample) {
    demo();
    // The zero is warned about but accepted, and it overrides the 4 from demo. No state id is then
    // below the count, so even a register reading 0 is refused.
    ASSERT_EQ(configure({{"NC-DSTATE_MAXD0ix_VALUE", "0"}}), 0);
    EXPECT_NE(logged().find("WARNING: The North Complex Dstate count cannot be zero!\n"), std::string::npos);
    ASSERT_EQ(plugin.initReports(stream.stream(), metadata), 0);
    EXPECT_EQ(sample(10, wordBytes<uint32_t>({0x0, 0x0, 0x0})), -1);
    EXPECT_NE(logged().find("WARNING: Invalid dstate id 0 for device 0\n"), std::string::npos);
}

// Devices without a name are left out with a warning; without any there is no metric.
TEST_F(NorthComplexDstateTest, UnnamedDevicesAreNotReported) {
    ASSERT_EQ(configure({{"NC-DSTATE_MAXSS_VALUE", "2"}, {"NC-DSTATE_MAXD0ix_VALUE", "4"}}), 0);
    ASSERT_EQ(plugin.initReports(stream.stream(), metadata), 0);
    EXPECT_EQ(plugin.metric(), nullptr);
    EXPECT_EQ(sample(10, wordBytes<uint32_t>({0x0})), 0);
    EXPECT_EQ(plugin.finalizeReports(), 0);
    EXPECT_NE(logged().find("device 1 has no name and is not reported"), std::string::npos);

    // The device count of 2 from the first record still holds; only device 1 gets a name. Its
    // state comes from bits 2-3 of the sample, and device 0 stays out of the elements.
    ASSERT_EQ(configure({{"NC-DSTATE_DEVNAME1_VALUE", "DISPLAY"}, {"NC-DSTATE_PWRGT-DEVBIT1_VALUE", "1"}}), 0);
    operations({"PWRGT"}, 4);
    ASSERT_EQ(plugin.initReports(stream.stream(), metadata), 0);
    EXPECT_EQ(sample(10, wordBytes<uint32_t>({0x4})), 0);
    plugin.finalizeReports();
    ASSERT_EQ(stream.points.size(), 1u);
    EXPECT_EQ(stream.points[0].elements.size(), 1u);
}

TEST_F(NorthComplexDstateTest, SetUpHandsTheOptionsOnAndTheRecordTypeIsChecked) {
    std::vector<pwr::InputMsg*> messages;
    std::vector<pwr::Metadata*> records;
    ASSERT_EQ(plugin.initializeCollection(messages, records, "nc-dstate", {{"A", "1"}, {"B", "2"}}, metadata), 0);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(messages.empty());
    const auto* record = static_cast<const pwr::MetricMetadata*>(records[0]);
    EXPECT_EQ(record->getMetricID(), 16);
    EXPECT_EQ(record->getValues(), (pwr::MetadataValues{{"A", "1"}, {"B", "2"}}));
    // The record was allocated by the plug-in, and the caller has to free it.
    delete records[0];
    pwr::SystemMetadata other;
    EXPECT_EQ(plugin.processMetadata(&other), -1);
}

// A register that reads all ones leaves out the devices it holds (their time not measured),
// said once; the devices of the other registers keep their states.
TEST_F(NorthComplexDstateTest, ARegisterReadingAllOnesLeavesOutItsDevicesAlone) {
    // The PWRGT case loses two devices because GFX and DISPLAY share that register; the other two
    // lose one each.
    const struct {
        std::size_t unread;
        const char* name;
        std::vector<std::string> states;
    } cases[] = {
        {0, "PWRGT", {"North Complex/VED/-=D0i3", "North Complex/ISP/-=D0i2"}},
        {1, "VEDSSPM0", {"North Complex/GFX/-=D0i0", "North Complex/DISPLAY/-=D0i1", "North Complex/ISP/-=D0i2"}},
        {2, "ISPSSPM0", {"North Complex/GFX/-=D0i0", "North Complex/DISPLAY/-=D0i1", "North Complex/VED/-=D0i3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The plug-in, the stream and the error text are shared by all cases. Without this reset
        // the exact comparison of the errors below would also see the lines of the cases before.
        plugin.beginRun(pwr::RunPhase::kPostProcessing);
        stream.clear();
        environment->errors().clear();
        demo();
        ASSERT_EQ(plugin.initReports(stream.stream(), metadata), 0);
        std::vector<uint32_t> words = {0x4, 0x3, 0x2};
        // Taken as data, all ones would give every 2-bit field the value 3, a valid D0i3, so the
        // plug-in has to catch the whole register value before it splits it. Two samples read so,
        // but a single line is expected.
        words[c.unread] = 0xFFFFFFFFu;
        EXPECT_EQ(sample(10, wordBytes<uint32_t>(words)), 0);
        EXPECT_EQ(sample(20, wordBytes<uint32_t>(words)), 0);
        ASSERT_EQ(plugin.finalizeReports(), 0);
        ASSERT_FALSE(stream.points.empty());
        std::vector<std::string> states;
        for (const std::string& element : stream.points[0].elements) {
            states.push_back(element.substr(0, element.find('@')));
        }
        EXPECT_EQ(states, c.states);
        EXPECT_EQ(environment->errors().text(), std::string("ERROR: nc-dstate: The CONFIGDB NC-DSTATE_") + c.name +
                                                    "_CONFIGDB reads all ones (no reading); the samples that read so "
                                                    "are left out of the report\n");
    }
}

}  // namespace
