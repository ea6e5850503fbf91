// The PMIC and skin temperature plug-in: finding and checking the sensor files among (path,
// content) pairs through the file collector, the messages it builds, and FILE samples turned
// into whole degrees through the shared temperature handler.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/config/scoped_collector_lookup.h"
#include "config/input_msg.h"
#include "framework/metadata.h"
#include "plugins/core/collection/file_collector.h"
#include "plugins/core/collection/file_operation.h"
#include "plugins/core/power/ps_temperature.h"
#include "plugins/temperature_test_support.h"
#include "support/test_support.h"

namespace pwr::test {
namespace {

// A FILE sample payload of the (path, content) pairs.
std::vector<uint8_t> filePayload(const std::vector<std::pair<std::string, std::string>>& pairs) {
    // The layout is a 16-bit pair count, then for each pair the path and the content, both as a
    // 16-bit length followed by the text and its NUL. For {"/z/temp", "45999"} the bytes are 1 0,
    // 8 0, the seven path characters and 0, then 6 0, the five digits and 0.
    std::vector<uint8_t> bytes;
    // Low byte first, whatever the host's byte order. The casts keep the low 16 bits, so a count
    // or a length must not go beyond 65535.
    auto put16 = [&bytes](std::size_t value) {
        bytes.push_back(static_cast<uint8_t>(value));
        bytes.push_back(static_cast<uint8_t>(value >> 8));
    };
    // The length includes the closing NUL, so an empty text is written as length 1 and a single 0
    // byte, never as length 0.
    auto putText = [&](const std::string& text) {
        put16(text.size() + 1);
        bytes.insert(bytes.end(), text.begin(), text.end());
        bytes.push_back(0);
    };
    put16(pairs.size());
    for (const auto& [path, content] : pairs) {
        putText(path);
        putText(content);
    }
    return bytes;
}

struct PathCase {
    const char* path;
    const char* temperature;
};

class PSTemperaturePathTest : public ::testing::TestWithParam<PathCase> {};

// The cut is by position, not by the word "type": whatever stands in the first four characters
// after the last slash is replaced, and what follows them stays.
TEST_P(PSTemperaturePathTest, TheLastComponentUpToFourCharactersBecomesTemp) {
    EXPECT_EQ(PSTemperature::temperatureFilePath(GetParam().path), GetParam().temperature);
}

// "typed" keeps its fifth character and becomes "tempd"; "xy" is shorter than four and is replaced
// whole. After "/a/" the last component is empty, so "temp" is simply appended. A path without a
// slash counts as one component.
INSTANTIATE_TEST_SUITE_P(Paths, PSTemperaturePathTest,
                         ::testing::Values(PathCase{"/sys/class/thermal/thermal_zone0/type",
                                                    "/sys/class/thermal/thermal_zone0/temp"},
                                           PathCase{"/a/b/xy", "/a/b/temp"},
                                           PathCase{"/a/b/typed", "/a/b/tempd"}, PathCase{"/a/", "/a/temp"},
                                           PathCase{"type", "temp"}, PathCase{"ab", "temp"}));

// Works on real files in a directory of its own, since the plug-in opens the temp file next to a
// type file to judge whether a sensor is valid. The type texts come to it through the option pairs
// instead.
class PSTemperatureTest : public TemperatureTest {
  protected:
    void SetUp() override {
        TemperatureTest::SetUp();
        // The same ID must stand in the metadata that enable() builds, and it is the plug-in ID
        // the built messages are expected to carry.
        plugin.setSID(6);
        m_dir = makeTempDir("ps-temperature");
    }
    void TearDown() override {
        std::filesystem::remove_all(m_dir);
        TemperatureTest::TearDown();
    }

    // A thermal zone directory with its type and temp files; the type file's path.
    std::string zone(const std::string& name, const std::string& type, const char* temp) {
        // A null temp leaves the temp file out, which makes a sensor that is found by its type but
        // cannot be read. The streams are temporaries, closed at the end of their statements, so
        // both files are complete before the path is returned.
        const std::string directory = m_dir + "/" + name;
        std::filesystem::create_directories(directory);
        std::ofstream(directory + "/type") << type;
        if (temp != nullptr) {
            std::ofstream(directory + "/temp") << temp;
        }
        return directory + "/type";
    }
    std::string temp(const std::string& name) const { return m_dir + "/" + name + "/temp"; }

    // Returns what process() returns: 0 for a sample that is stored or dropped for its content, 1
    // for one that is refused. The local variable keeps the message alive while its record is
    // processed.
    int sample(uint64_t tsc, uint8_t msgId, const std::vector<uint8_t>& bytes) {
        auto message = payloadMessage(tsc, 0, msgId, bytes);
        return plugin.process(metadata, &message->record);
    }
    // Stands in for the metadata of a stored result: metric 19 gives the PMIC sensor, 29 the two
    // skin sensors. A failed assertion here leaves this helper but not the test that called it.
    void enable(int metricId) {
        pwr::MetricMetadata record(6, metricId);
        ASSERT_EQ(plugin.processMetadata(&record), 0);
    }

    // The order of these members matters: the lookup takes the collector's address, so the
    // collector is built before it and destroyed after it, and the plug-in goes before both.
    PVFileCollector collector;
    ScopedCollectorLookup lookup{"FILE", &collector};
    PSTemperature plugin;
    std::string m_dir;
};

TEST_F(PSTemperatureTest, ThePmicFileIsFoundByItsContentAndChecked) {
    // The line looked for at the end is logged at debug level, so the verbosity has to be raised
    // before the check runs.
    environment->env().setVerbosity(PW_LOG_LEVEL_DEBUG);
    // The matching entry comes second and its text ends in a newline, as a sysfs read gives it;
    // neither may stop the match. The path kept is that of the temp file, not of the type file in
    // the option.
    const pwr::OptionPairs options = {{zone("zone0", "FrontSkin\n", "38500\n"), "FrontSkin\n"},
                                      {zone("zone2", "msicdie\n", "52500\n"), "msicdie\n"}};
    EXPECT_EQ(plugin.checkPmicEntry(options), 0);
    EXPECT_EQ(plugin.pmicPath(), temp("zone2"));
    EXPECT_NE(logged().find("DEBUG: Reading pmic temperature from " + temp("zone2")), std::string::npos);
}

TEST_F(PSTemperatureTest, TheLaterOfTwoMatchingFilesIsTheSensor) {
    // Both texts match the front and the back sensor, so each later match replaces the earlier one
    // and both paths end at zone "b".
    const pwr::OptionPairs options = {{zone("a", "skin0", "30000"), "skin0"},
                                      {zone("b", "skin0 STR2", "31000"), "skin0 STR2"}};
    EXPECT_EQ(plugin.checkSkinEntries(options), 0);
    EXPECT_EQ(plugin.frontSkinPath(), temp("b"));
    EXPECT_EQ(plugin.backSkinPath(), temp("b"));  // one file may name both sensors
}

// A sensor file that cannot be read gives no temperature: the sensor is not valid (taken as valid,
// its samples were all dropped and its row left out without a word).
TEST_F(PSTemperatureTest, AnUnreadablePmicFileIsNotValid) {
    // With debug lines let through, the missing "Reading" line below shows that the check failed,
    // not that the line was filtered out.
    environment->env().setVerbosity(PW_LOG_LEVEL_DEBUG);
    PMICSkinPluginRequirement requirement(&plugin, "pmic-temp");
    const pwr::OptionPairs options = {{zone("zone2", "pmictemp", nullptr), "pmictemp"}};
    EXPECT_FALSE(requirement.isPluginRequirementSatisfied(metadata, options));
    EXPECT_EQ(logged().find("DEBUG: Reading pmic temperature from " + temp("zone2")), std::string::npos);
    EXPECT_NE(logged().find("The SYSFS entry for pmic-temp is not valid."), std::string::npos) << logged();
}

TEST_F(PSTemperatureTest, AFileReadingZeroIsNotValid) {
    PMICSkinPluginRequirement requirement(&plugin, "pmic-temp");
    // The file exists and parses, but a reading of 0 is treated like an unreadable one, so the
    // feature is refused with the same "not valid" text.
    EXPECT_FALSE(
        requirement.isPluginRequirementSatisfied(metadata, {{zone("zone2", "PMICDIE", "0"), "PMICDIE"}}));
    EXPECT_NE(
        logged().find("WARNING: UNAVAILABLE FEATURE : can't run the pmic temperature collection:The SYSFS "
                      "entry for pmic-temp is not valid. \n"),
        std::string::npos);
}

TEST_F(PSTemperatureTest, WithoutSensorFilesNeitherFeatureIsOffered) {
    PMICSkinPluginRequirement pmic(&plugin, "pmic-temp");
    PMICSkinPluginRequirement skin(&plugin, "skin-temp");
    // One front sensor with a good reading is not enough: the PMIC has no match at all, and the
    // skin feature also needs an entry for the back.
    const pwr::OptionPairs options = {{zone("zone0", "FrontSkin", "30000"), "FrontSkin"}};
    EXPECT_FALSE(pmic.isPluginRequirementSatisfied(metadata, options));
    EXPECT_FALSE(skin.isPluginRequirementSatisfied(metadata, options));
    EXPECT_NE(logged().find("The PMIC SYSFS entry does not exist. \n"), std::string::npos);
    EXPECT_NE(logged().find("The skin SYSFS entries do not exist. \n"), std::string::npos);
    std::vector<pwr::InputMsg*> messages;
    std::vector<pwr::Metadata*> records;
    // The set-up fails as the requirement did, and leaves both output lists untouched.
    EXPECT_EQ(plugin.initializeCollection(messages, records, "skin-temp", options, metadata), 1);
    EXPECT_TRUE(messages.empty());
    EXPECT_TRUE(records.empty());
}

TEST_F(PSTemperatureTest, OnlyTheValidSkinFileIsReadButBothSkinSensorsReport) {
    // The front entry exists but reads 0, the back one reads 41 degrees. Both entries being there
    // satisfies the search, and one valid reading is enough for the set-up to succeed.
    const pwr::OptionPairs options = {{zone("zone0", "FrontSkin", "0"), "FrontSkin"},
                                      {zone("zone1", "BackSkin", "41000"), "BackSkin"}};
    std::vector<pwr::InputMsg*> messages;
    std::vector<pwr::Metadata*> records;
    ASSERT_EQ(plugin.initializeCollection(messages, records, "skin-temp", options, metadata), 0);
    EXPECT_FALSE(plugin.frontSkinValid());
    EXPECT_TRUE(plugin.backSkinValid());
    ASSERT_EQ(messages.size(), 1u);
    const pwr::InputMsg& message = *messages[0];
    EXPECT_EQ(message.getName(), "BACK-SKIN-TEMP");
    EXPECT_EQ(message.getPluginID(), 6);
    // The message ID later selects the sensor in process(): 0 is the PMIC, 1 the front skin and 2
    // the back skin.
    EXPECT_EQ(message.getMetricID(), 2);
    EXPECT_EQ(message.getMsgID(), 2);
    EXPECT_EQ(message.getTriggers(), (PWSet<std::string>{"BEGIN", "POLL", "END"}));
    ASSERT_EQ(message.getOperations().size(), 1u);
    // The cast proves that the operation is a file read; its path must be the temp file, although
    // the option named the type file.
    const auto* file = dynamic_cast<const FILEOperation*>(message.getOperations()[0]);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->getPath(), temp("zone1"));
    ASSERT_EQ(records.size(), 1u);
    auto* record = dynamic_cast<pwr::MetricMetadata*>(records[0]);
    ASSERT_NE(record, nullptr);
    // One record with no values stands for the whole skin feature. It is not tied to the single
    // file being read, which is why both sensors can report below.
    EXPECT_EQ(record->getMetricID(), 29);
    EXPECT_TRUE(record->getValues().empty());
    // A second set-up of the feature adds nothing.
    std::vector<pwr::InputMsg*> again;
    std::vector<pwr::Metadata*> againRecords;
    EXPECT_EQ(plugin.initializeCollection(again, againRecords, "skin-temp", options, metadata), 0);
    EXPECT_TRUE(again.empty());
    EXPECT_TRUE(againRecords.empty());

    // No metadata is fed in here: the set-up of the collection on this same object is enough for
    // the reports to have their sensors.
    ASSERT_EQ(plugin.initReports(stream.stream(), metadata), 0);
    EXPECT_EQ(sample(1000, 2, filePayload({{temp("zone1"), "41000\n"}})), 0);
    // The front sensor takes a sample although its file was not valid for collection. 38999
    // thousandths become 38, since the fraction is cut off and not rounded.
    EXPECT_EQ(sample(1000, 1, filePayload({{temp("zone0"), "38999\n"}})), 0);
    // A null record has to be accepted with 0 before the reports are finalised.
    EXPECT_EQ(plugin.process(metadata, nullptr), 0);
    EXPECT_EQ(plugin.finalizeReports(), 0);
    EXPECT_EQ(temperatures(),
              (std::vector<std::string>{"1000 BackSkin/-=41@999", "1000 FrontSkin/-=38@999"}));
    // The caller owns the messages and records that the set-up hands out.
    for (pwr::InputMsg* m : messages) {
        delete m;
    }
    delete record;
}

TEST_F(PSTemperatureTest, ThePmicFeatureBuildsItsMessageOnce) {
    const pwr::OptionPairs options = {{zone("zone2", "pmictemp\n", "52500\n"), "pmictemp\n"}};
    std::vector<pwr::InputMsg*> messages;
    std::vector<pwr::Metadata*> records;
    ASSERT_EQ(plugin.initializeCollection(messages, records, "pmic-temp", options, metadata), 0);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]->getName(), "PMIC-SKIN-TEMP");
    EXPECT_EQ(messages[0]->getMetricID(), 0);
    EXPECT_EQ(messages[0]->getMsgID(), 0);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(static_cast<pwr::MetricMetadata*>(records[0])->getMetricID(), 19);
    std::vector<pwr::InputMsg*> again;
    // The same record list is passed again, so its size staying at 1 shows that the repeated call
    // appended nothing, while still returning success.
    EXPECT_EQ(plugin.initializeCollection(again, records, "pmic-temp", options, metadata), 0);
    EXPECT_TRUE(again.empty());
    EXPECT_EQ(records.size(), 1u);
    delete messages[0];
    delete records[0];
}

// A sensor's sample after a sleep is kept and counts with no duration; one taken within a
// sleep is dropped.
TEST_F(PSTemperatureTest, ASampleAfterASleepCountsWithoutDuration) {
    // The front file reads 0, so the back sensor is the one collected, and its message ID 2 is
    // used for the samples.
    const pwr::OptionPairs options = {{zone("zone0", "FrontSkin", "0"), "FrontSkin"},
                                      {zone("zone1", "BackSkin", "41000"), "BackSkin"}};
    std::vector<pwr::InputMsg*> messages;
    std::vector<pwr::Metadata*> records;
    ASSERT_EQ(plugin.initializeCollection(messages, records, "skin-temp", options, metadata), 0);
    ASSERT_EQ(plugin.initReports(stream.stream(), metadata), 0);
    EXPECT_EQ(sample(1000, 2, filePayload({{temp("zone1"), "41000\n"}})), 0);
    // The reset from state 4 makes the 39 degrees at 2000 disappear. The reset from state 1 then
    // lets samples in again: 3000 gets duration 0, and 4000 gets 1000, counted from the sample at
    // 3000 and not from the one before the sleep.
    EXPECT_EQ(plugin.reset(Plugin::RESET_FROM_STATE_4, 2000, metadata), 0);
    EXPECT_EQ(sample(2000, 2, filePayload({{temp("zone1"), "39000\n"}})), 0);
    EXPECT_EQ(plugin.reset(Plugin::RESET_FROM_STATE_1, 3000, metadata), 0);
    EXPECT_EQ(sample(3000, 2, filePayload({{temp("zone1"), "40000\n"}})), 0);
    EXPECT_EQ(sample(4000, 2, filePayload({{temp("zone1"), "42000\n"}})), 0);
    EXPECT_EQ(plugin.process(metadata, nullptr), 0);
    EXPECT_EQ(plugin.finalizeReports(), 0);
    EXPECT_EQ(temperatures(), (std::vector<std::string>{"1000 BackSkin/-=41@999", "3000 BackSkin/-=40@0",
                                                        "4000 BackSkin/-=42@1000"}));
    for (pwr::InputMsg* m : messages) {
        delete m;
    }
    for (pwr::Metadata* m : records) {
        delete m;
    }
}

TEST_F(PSTemperatureTest, TheHelpReadsNoFile) {
    // The help is offered even with no option pairs at all, and the path staying empty shows that
    // no sensor was looked up for it.
    EXPECT_EQ(plugin.getDynamicHelpDisplayType("pmic-temp", {}, metadata), PV_DYNAMIC_HELP_SHOW);
    EXPECT_EQ(plugin.pmicPath(), "");
}

// An empty warning means more than "not checked": the log must then hold neither a drop nor a
// parse error.
struct SampleCase {
    const char* name;
    std::vector<uint8_t> payload;
    std::vector<std::string> stored;
    const char* warning;
};

// The parameter comes in through WithParamInterface because the fixture already is a test class;
// TestWithParam would bring in a second test base.
class PSTemperatureSampleTest : public PSTemperatureTest, public ::testing::WithParamInterface<SampleCase> {};

TEST_P(PSTemperatureSampleTest, StoresWholeDegreesOrDropsTheSample) {
    const SampleCase& c = GetParam();
    enable(19);
    ASSERT_EQ(plugin.initReports(stream.stream(), metadata), 0);
    // A dropped sample returns 0 as well, so just the stored points and the log tell the cases
    // apart.
    EXPECT_EQ(sample(1000, 0, c.payload), 0);
    EXPECT_EQ(plugin.finalizeReports(), 0);
    EXPECT_EQ(temperatures(), c.stored);
    if (*c.warning != '\0') {
        EXPECT_NE(logged().find(c.warning), std::string::npos) << logged();
    } else {
        EXPECT_EQ(logged().find("dropped"), std::string::npos) << logged();
        EXPECT_EQ(logged().find("ERROR parsing"), std::string::npos) << logged();
    }
}

const std::vector<std::string> kNothing;

// 52500 gives 52 and 45999 gives 45. With two pairs the path that sorts first wins, so "/a/temp"
// beats "/z/temp" although it comes second. The undecodable payload announces two pairs but ends
// after the first path. An empty payload lacks even the count and fails to parse, whereas {0, 0}
// parses as no pairs and has its own warning. "1e30" and "nan" are refused although a
// floating-point parser accepts them.
INSTANTIATE_TEST_SUITE_P(
    Payloads, PSTemperatureSampleTest,
    ::testing::Values(
        SampleCase{"Thousandths", filePayload({{"/z/temp", "52500\n"}}), {"1000 msicdie/-=52@999"}, ""},
        SampleCase{"TruncatedTowardZero", filePayload({{"/z/temp", "45999"}}), {"1000 msicdie/-=45@999"}, ""},
        SampleCase{"TheSmallestPathHoldsTheTemperature",
                   filePayload({{"/z/temp", "30000"}, {"/a/temp", "20000"}}),
                   {"1000 msicdie/-=20@999"},
                   ""},
        SampleCase{"Undecodable", {2, 0, 2, 0, 'a', 0}, kNothing, "WARNING: ERROR parsing file payload"},
        SampleCase{"Empty", {}, kNothing, "WARNING: ERROR parsing file payload"},
        SampleCase{"NoPairs", {0, 0}, kNothing, "holds no file; sample dropped"},
        SampleCase{"NotANumber", filePayload({{"/z/temp", "hot"}}), kNothing, "is not a temperature"},
        SampleCase{"Negative", filePayload({{"/z/temp", "-5000"}}), kNothing, "is not a temperature"},
        SampleCase{"Huge", filePayload({{"/z/temp", "1e30"}}), kNothing, "is not a temperature"},
        SampleCase{"NotFinite", filePayload({{"/z/temp", "nan"}}), kNothing, "is not a temperature"}),
    [](const ::testing::TestParamInfo<SampleCase>& info) { return std::string(info.param.name); });

TEST_F(PSTemperatureTest, MessagesWithoutTheirSensorAreRefused) {
    enable(19);
    ASSERT_EQ(plugin.initReports(stream.stream(), metadata), 0);
    const std::vector<uint8_t> payload = filePayload({{"/z/temp", "40000"}});
    // Two different refusals: ID 3 belongs to no sensor the plug-in knows, while ID 1 is known but
    // was not enabled by metric 19.
    EXPECT_EQ(sample(1000, 3, payload), 1);
    EXPECT_NE(logged().find("WARNING: PMIC/skin temperature: unknown msg ID 3 at 1000"), std::string::npos);
    EXPECT_EQ(sample(1000, 1, payload), 1);  // skin-temp was not collected
    EXPECT_NE(logged().find("no sensor for msg ID 1 at 1000"), std::string::npos);
    EXPECT_EQ(plugin.finalizeReports(), 0);
    // ID 0 does have its sensor here, but finalizeReports() has ended the reports, so even this
    // sample returns 1.
    EXPECT_EQ(sample(2000, 0, payload), 1);  // after the reports
    EXPECT_TRUE(temperatures().empty());
}

TEST_F(PSTemperatureTest, ASecondPostProcessingHasOnlyTheSensorsOfItsMetadata) {
    const std::vector<uint8_t> payload = filePayload({{"/z/temp", "40000"}});
    enable(29);
    ASSERT_EQ(plugin.initReports(stream.stream(), metadata), 0);
    EXPECT_EQ(sample(1000, 1, payload), 0);
    EXPECT_EQ(plugin.finalizeReports(), 0);
    stream.points.clear();
    // The new run must forget the skin sensors of metric 29. If they were kept, the sample with ID
    // 1 below would be accepted as it was in the first run.
    plugin.beginRun(pwr::RunPhase::kPostProcessing);
    enable(19);
    ASSERT_EQ(plugin.initReports(stream.stream(), metadata), 0);
    EXPECT_EQ(sample(2000, 1, payload), 1);  // skin-temp is not in this one
    EXPECT_NE(logged().find("no sensor for msg ID 1 at 2000"), std::string::npos) << logged();
    // The PMIC sensor of the second metadata still works after the refused sample.
    EXPECT_EQ(sample(3000, 0, payload), 0);
    EXPECT_EQ(plugin.finalizeReports(), 0);
}

}  // namespace
}  // namespace pwr::test
