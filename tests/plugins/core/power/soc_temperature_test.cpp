// The SoC temperature plug-in fed directly: the two thermal sensors decoded against a TjMax
// from init values, metadata or TjMax messages; the telemetry source named by a message;
// resets; and the plug-in without its implementation object.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "framework/metadata.h"
#include "plugins/core/power/soc_temperature.h"
#include "plugins/temperature_test_support.h"

namespace pwr::test {
namespace {

// A writer that keeps the header texts that reach it, with a stream of its own.
class HeaderTextWriter : public WriterPlugin {
  public:
    // The members are initialised in the order they are declared, so the set already holds this
    // writer when the stream is made from it. Swapping the two declarations would build the stream
    // from an unconstructed set.
    HeaderTextWriter()
        : WriterPlugin("header-text-writer"),
          m_writers{this},
          m_stream(PluginFrameworkTestAccess::newStream(m_writers)) {}
    // The body runs before the members are destroyed, so the set still exists while the stream is
    // deleted.
    ~HeaderTextWriter() override { PluginFrameworkTestAccess::deleteStream(m_stream); }
    int openOutput(const std::string&, bool) override { return 0; }
    int closeOutput() override { return 0; }
    // The writer keeps ownership, so the stream must not be used once this object is gone.
    WriterStream* stream() const { return m_stream; }

    std::vector<std::string> headers;

  private:
    // Other message types are accepted with 0 but not kept, so a test can compare the whole list
    // with the header texts it expects.
    int writeMessage(const pwr::TextMessage& message) override {
        if (message.getMessageType() == pwr::MessageType::HeaderText) {
            headers.push_back(message.getMessage());
        }
        return 0;
    }

    WriterStream::WriterSet m_writers;
    WriterStream* m_stream;
};

// A sensor byte, the TjMax in degrees and the temperature expected from the two.
struct DtsCase {
    uint8_t dts;
    uint32_t tjMax;
    uint16_t degrees;
};

class SOCTemperatureDtsTest : public ::testing::TestWithParam<DtsCase> {};

// The temperature is TjMax - (dts - 127): byte 137 with a TjMax of 100 lies 10 degrees below it
// and gives 90.
TEST_P(SOCTemperatureDtsTest, ByteReads127AtTjMaxAndOneMorePerDegreeBelow) {
    const DtsCase& c = GetParam();
    EXPECT_EQ(SOCTemperatureSample::dtsTemperature(c.dts, c.tjMax), c.degrees);
}

// A byte below 127 gives TjMax itself. For 250 the distance is 123, more than the TjMax of 100,
// and the result is again TjMax, not a negative or huge number. 227 is the last byte that fits,
// with 100 - 100 = 0. A TjMax of 0 gives 0.
INSTANTIATE_TEST_SUITE_P(Bytes, SOCTemperatureDtsTest,
                         ::testing::Values(DtsCase{127, 100, 100}, DtsCase{137, 100, 90},
                                           DtsCase{100, 100, 100},  // below 127
                                           DtsCase{250, 100, 100},  // the difference wraps
                                           DtsCase{227, 100, 0}, DtsCase{137, 0, 0}));

class SOCTemperatureTest : public TemperatureTest {
  protected:
    void SetUp() override {
        TemperatureTest::SetUp();
        plugin.setSID(5);
    }
    // Metadata of one message with the name, a TjMax record when given, then the reports.
    void begin(const std::string& messageName, const std::string& bTjMax = "") {
        // The message name chooses the source: "SOC-TEMP_DTS" means two sensor bytes to decode,
        // "SOC-TEMP_SOC-TELEM" a value already in degrees. Processing this metadata also creates
        // the implementation object, without which initReports() fails.
        pwr::MsgMetadata message(5, 13, 0);
        message.setMsgName(messageName);
        ASSERT_EQ(plugin.processMetadata(&message), 0);
        // With no TjMax given, no record is sent, and the value has to come from a TjMax message.
        if (!bTjMax.empty()) {
            pwr::MetricMetadata record(5, 13);
            record.addValue("SOC-TEMP_BTJMAX_MSR", bTjMax);
            ASSERT_EQ(plugin.processMetadata(&record), 0);
        }
        ASSERT_EQ(plugin.initReports(stream.stream(), metadata), 0);
    }
    // Message ID 0 carries a temperature sample; the tests use 3 for a TjMax message.
    int sample(uint64_t tsc, uint64_t value, uint8_t msgId = 0) {
        auto message = valueMessage(tsc, 0, msgId, value);
        return plugin.process(metadata, &message->record);
    }
    // The null record goes in before the reports are finalised; the result of finalizeReports() is
    // left for the caller to check.
    int end() {
        EXPECT_EQ(plugin.process(metadata, nullptr), 0);
        return plugin.finalizeReports();
    }
    // A result of 0 can also mean that there is no implementation object yet.
    uint32_t tjMax() const { return plugin.impl() != nullptr ? plugin.impl()->tjMax() : 0; }

    SOCTemperature plugin;
};

TEST_F(SOCTemperatureTest, TwoSensorBytesGiveTwoTemperaturesAtOneTimestamp) {
    begin("SOC-TEMP_DTS", "100");
    EXPECT_EQ(tjMax(), 100u);
    // The low byte is sensor 0 and the next one sensor 1. The shift binds tighter than the or, so
    // sensor 0 gets 127, which is 100 degrees, and sensor 1 gets 137, which is 90.
    EXPECT_EQ(sample(1000, 137 << 8 | 127), 0);
    // Here both bytes are out of range, 250 too far above 127 and 100 below it, so both sensors
    // report TjMax.
    EXPECT_EQ(sample(2000, 250 << 8 | 100), 0);
    EXPECT_EQ(end(), 0);
    EXPECT_EQ(temperatures(),
              (std::vector<std::string>{"1000 SOC_DTS_0/-=100@999", "1000 SOC_DTS_1/-=90@999",
                                        "2000 SOC_DTS_0/-=100@1000", "2000 SOC_DTS_1/-=100@1000"}));
}

TEST_F(SOCTemperatureTest, TheTjMaxMessageSetsTjMaxAnd127StandsFor105) {
    begin("SOC-TEMP_DTS");
    // TjMax sits in bits 16 to 23 of the value. A field of 127 is read as 105 degrees and not as
    // 127.
    EXPECT_EQ(sample(1000, 127 << 16, 3), 0);
    EXPECT_EQ(tjMax(), 105u);
    // The set bits above the field must be masked off: what remains is 100, and it replaces the
    // earlier 105.
    EXPECT_EQ(sample(1100, 100 << 16 | 0xFF000000, 3), 0);
    EXPECT_EQ(tjMax(), 100u);
    // Both bytes lie 10 above 127, so the newer TjMax of 100 gives 90 twice. The duration of 1999
    // shows that the TjMax messages at 1000 and 1100 did not count as samples.
    EXPECT_EQ(sample(2000, 137 << 8 | 137), 0);
    EXPECT_EQ(end(), 0);
    EXPECT_EQ(temperatures(),
              (std::vector<std::string>{"2000 SOC_DTS_0/-=90@1999", "2000 SOC_DTS_1/-=90@1999"}));
}

TEST_F(SOCTemperatureTest, TelemetryValuesFrom1To149AreStored) {
    begin("SOC-TEMP_SOC-TELEM");
    ASSERT_NE(plugin.impl(), nullptr);
    EXPECT_TRUE(plugin.impl()->telemetrySource());
    // The timestamp follows from the value: 1 is sent at 1010, 0 at 1000, 149 at 2490 and 150 at
    // 2500. 0 and 150 lie just outside the range; they return 0 but are warned about and not
    // stored. The duration of 149 is therefore 2490 - 1010 = 1480, counted from the last stored
    // sample.
    for (uint64_t value : {1, 0, 149, 150}) {
        EXPECT_EQ(sample(1000 + value * 10, value), 0);
    }
    EXPECT_EQ(end(), 0);
    EXPECT_EQ(temperatures(), (std::vector<std::string>{"1010 SOC/-=1@1009", "2490 SOC/-=149@1480"}));
    EXPECT_NE(logged().find("WARNING: Found invalid telemetry soc-temp sample value 0x0!"),
              std::string::npos);
    EXPECT_NE(logged().find("WARNING: Found invalid telemetry soc-temp sample value 0x96!"),
              std::string::npos);
}

TEST_F(SOCTemperatureTest, AByteTjMaxInitValueIsEchoedAndReadBack) {
    std::vector<pwr::InputMsg*> messages;
    std::vector<pwr::Metadata*> records;
    // The second value is a whole register: bits 16 to 23 of 0x7F640000 are 0x64, which is 100.
    // The first is a plain number of degrees.
    const pwr::OptionPairs values = {{"SOC-TEMP_TJMAX_VALUE", "90"}, {"SOC-TEMP_BTJMAX_MSR", "0x7F640000"}};
    EXPECT_EQ(plugin.initializeCollection(messages, records, "soc-temp", values, metadata), 0);
    EXPECT_TRUE(messages.empty());
    // "BTJMAX" is never taken as the plain TjMax.
    EXPECT_EQ(tjMax(), 90u);
    ASSERT_EQ(records.size(), 1u);
    auto* record = dynamic_cast<pwr::MetricMetadata*>(records[0]);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->getPluginID(), 5);
    EXPECT_EQ(record->getMetricID(), 13);
    // The record holds the decoded field as decimal text, not the register value, so
    // processMetadata() can take it as degrees.
    EXPECT_EQ(record->getValues(), (pwr::MetadataValues{{"SOC-TEMP_BTJMAX_MSR", "100"}}));
    // Feeding the record back plays the part of reading a stored result, and its 100 replaces the
    // 90.
    EXPECT_EQ(plugin.processMetadata(record), 0);
    EXPECT_EQ(tjMax(), 100u);
    // The record was handed to the caller, who has to delete it.
    delete record;
}

TEST_F(SOCTemperatureTest, AWorkingStateResetMarksTheSampleAndSleepResetsDropIt) {
    begin("SOC-TEMP_SOC-TELEM");
    EXPECT_EQ(sample(1000, 50), 0);
    // After a reset from state 4 or 5 the samples at 2000 and 2500 are accepted with 0 but not
    // stored. The reset from state 1 ends that: the sample at 3000 is kept with duration 0, so the
    // sleep is not counted as time spent at 70 degrees.
    EXPECT_EQ(plugin.reset(Plugin::RESET_FROM_STATE_4, 2000, metadata), 0);
    EXPECT_EQ(sample(2000, 60), 0);
    EXPECT_EQ(plugin.reset(Plugin::RESET_FROM_STATE_5, 2500, metadata), 0);
    EXPECT_EQ(sample(2500, 60), 0);
    EXPECT_EQ(plugin.reset(Plugin::RESET_FROM_STATE_1, 3000, metadata), 0);
    EXPECT_EQ(sample(3000, 70), 0);
    EXPECT_EQ(end(), 0);
    EXPECT_EQ(temperatures(), (std::vector<std::string>{"1000 SOC/-=50@999", "3000 SOC/-=70@0"}));
}

TEST_F(SOCTemperatureTest, ARunWithoutValidValuesTellsEveryWriter) {
    HeaderTextWriter writer;
    environment->env().setWriterStream(writer.stream());
    // Even at the fatal level the note has to appear in the log.
    environment->env().setVerbosity(PW_LOG_LEVEL_FATAL);
    begin("SOC-TEMP_SOC-TELEM");
    // 0 is not a valid telemetry value, so the run ends with nothing stored.
    EXPECT_EQ(sample(1000, 0), 0);
    EXPECT_EQ(end(), 0);
    EXPECT_NE(logged().find("Note: no valid soc-temp values received -- soc-temp results will be empty!\n"),
              std::string::npos)
        << logged();
    // The writers get the text without the "Note: " that the log puts before it, and they get it
    // once.
    EXPECT_EQ(
        writer.headers,
        (std::vector<std::string>{"No valid soc-temp values received -- soc-temp results will be empty!\n"}));
    // The writer is a local object and its stream goes with it, so the environment must be pointed
    // back at the fixture's stream before the test returns.
    environment->env().setWriterStream(stream.stream());
}

TEST_F(SOCTemperatureTest, ASecondInitReportsCreatesNothing) {
    begin("SOC-TEMP_SOC-TELEM");
    EXPECT_EQ(sample(1000, 50), 0);
    EXPECT_EQ(end(), 0);
    // The repeated call reports success, so its return value does not tell whether a handler
    // exists; the refused sample below does.
    EXPECT_EQ(plugin.initReports(stream.stream(), metadata), 0);
    // No handler is held: the sample is refused, and finalising has nothing to release.
    EXPECT_EQ(sample(2000, 50), 1);
    EXPECT_NE(logged().find("WARNING: SOC-TEMP: no temperature handler; the sample at 2000 is dropped"),
              std::string::npos);
    EXPECT_EQ(plugin.finalizeReports(), 0);
}

TEST_F(SOCTemperatureTest, ASecondPostProcessingStartsFromItsOwnMetadata) {
    begin("SOC-TEMP_DTS", "100");
    EXPECT_EQ(sample(1000, 137 << 8 | 127), 0);
    EXPECT_EQ(end(), 0);
    stream.points.clear();
    // The new run drops the implementation object, and with it the TjMax and the source of the
    // first one. The next metadata then creates a fresh object that reads telemetry.
    plugin.beginRun(pwr::RunPhase::kPostProcessing);
    EXPECT_EQ(plugin.impl(), nullptr);
    begin("SOC-TEMP_SOC-TELEM");
    ASSERT_NE(plugin.impl(), nullptr);
    EXPECT_TRUE(plugin.impl()->telemetrySource());
    EXPECT_EQ(sample(3000, 50), 0);
    EXPECT_EQ(end(), 0);
    const std::vector<std::string> stored = temperatures();
    ASSERT_EQ(stored.size(), 1u) << logged();
    // Searching backwards from position 0 makes this a test for a prefix; the duration after the @
    // is left open.
    EXPECT_EQ(stored[0].rfind("3000 SOC/-=50@", 0), 0u) << stored[0];
    EXPECT_EQ(logged().find("no temperature handler"), std::string::npos) << logged();
}

TEST_F(SOCTemperatureTest, ASampleBeforeTheReportsIsRefused) {
    // The metadata creates the implementation object, but the temperature handler comes with
    // initReports(), which is not called here. So this sample gets 1, and not because the object
    // is missing.
    pwr::MsgMetadata message(5, 13, 0);
    message.setMsgName("SOC-TEMP_DTS");
    ASSERT_EQ(plugin.processMetadata(&message), 0);
    EXPECT_EQ(sample(1000, 127), 1);
    // A TjMax message needs no handler.
    EXPECT_EQ(sample(1000, 100 << 16, 3), 0);
    EXPECT_EQ(tjMax(), 100u);
}

// A stored TjMax the register could not have given (no number, wider than its 8-bit field, 0)
// tells no temperature: the sensors' samples are left out, said once naming the value, until a
// TjMax message gives one.
struct StoredTjMaxCase {
    // The last field is the part of the error line that tells what is wrong with the stored text.
    const char* name;
    const char* stored;
    const char* how;
};

// GoogleTest finds this function through the argument's namespace and prints the case by its name
// instead of by its raw bytes.
void PrintTo(const StoredTjMaxCase& c, std::ostream* out) {
    *out << c.name;
}

class SOCTemperatureStoredTjMaxTest : public SOCTemperatureTest,
                                      public ::testing::WithParamInterface<StoredTjMaxCase> {};

TEST_P(SOCTemperatureStoredTjMaxTest, TellsNoTemperatureUntilATjMaxMessage) {
    const StoredTjMaxCase& c = GetParam();
    // The bad value does not make the metadata or the set-up of the reports fail; it shows when
    // the samples arrive.
    begin("SOC-TEMP_DTS", c.stored);
    // Accepted with 0, but no temperature comes of it. The TjMax message at 1100 then gives 100,
    // and both bytes of 137 at 2000 read 90.
    EXPECT_EQ(sample(1000, 137 << 8 | 127), 0);
    EXPECT_EQ(sample(1100, 100 << 16, 3), 0);
    EXPECT_EQ(sample(2000, 137 << 8 | 137), 0);
    EXPECT_EQ(end(), 0);
    const std::vector<std::string> stored = temperatures();
    // Stops the test here on a wrong count, since the two entries are indexed next.
    ASSERT_EQ(stored.size(), 2u) << logged();
    EXPECT_EQ(stored[0].rfind("2000 SOC_DTS_0/-=90@", 0), 0u) << stored[0];
    EXPECT_EQ(stored[1].rfind("2000 SOC_DTS_1/-=90@", 0), 0u) << stored[1];
    const std::string line = std::string("ERROR: soc-temp: the SOC-TEMP_BTJMAX_MSR the result holds (\"") +
                             c.stored + "\") " + c.how + "; no SoC temperature can be told without it\n";
    const std::string said = environment->errors().text();
    const std::size_t at = said.find(line);
    // The first search proves that the line is there, the second, started one character later,
    // that it is not repeated, although one sample holds two sensor bytes.
    EXPECT_NE(at, std::string::npos) << said;
    EXPECT_EQ(said.find(line, at + 1), std::string::npos) << said;
}

// "1x0" shows that digits at the start are not enough, 999 is above the 255 that 8 bits can hold,
// and 0 fits the field but is refused as a TjMax.
INSTANTIATE_TEST_SUITE_P(
    Values, SOCTemperatureStoredTjMaxTest,
    ::testing::Values(StoredTjMaxCase{"NoNumber", "1x0", "is not a number"},
                      StoredTjMaxCase{"BeyondItsField", "999", "is more than its register field can hold"},
                      StoredTjMaxCase{"Zero", "0", "reads 0, which it cannot hold"}),
    [](const ::testing::TestParamInfo<StoredTjMaxCase>& info) { return info.param.name; });

// A call to one plug-in method and the name its warning must carry. The lambdas capture nothing,
// so they convert to the plain function pointer, and the shared signature lets methods with
// different parameters go through one test.
struct SlotCase {
    const char* name;
    int (*call)(SOCTemperature&, const pwr::SystemMetadata&, WriterStream*);
    const char* slot;
};

class SOCTemperatureMissingInstanceTest : public TemperatureTest,
                                          public ::testing::WithParamInterface<SlotCase> {};

TEST_P(SOCTemperatureMissingInstanceTest, WarnsUnderTheNullTrackerTagAndFails) {
    const SlotCase& c = GetParam();
    // Built here and given no metadata, so it has no implementation object.
    SOCTemperature plugin;
    // At this level the missing object makes the call fail with 1 and say nothing. Adding the tag
    // lets the warning through although the level stays the same.
    environment->env().setVerbosity(PW_LOG_LEVEL_ERROR);
    EXPECT_EQ(c.call(plugin, metadata, stream.stream()), 1);
    EXPECT_EQ(logged().find("Invalid instance"), std::string::npos);
    environment->env().addCondLogTagForDebugLogging("null-tracker");
    EXPECT_EQ(c.call(plugin, metadata, stream.stream()), 1);
    EXPECT_NE(logged().find(std::string("WARNING: ") + c.slot +
                            " Invalid instance. Metadata may be missing or corrupted.\n"),
              std::string::npos)
        << logged();
    // The failing calls must not create the object as a side effect.
    EXPECT_EQ(plugin.impl(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Slots, SOCTemperatureMissingInstanceTest,
    ::testing::Values(SlotCase{"InitReports",
                               [](SOCTemperature& p, const pwr::SystemMetadata& md, WriterStream* s) {
                                   return p.initReports(s, md);
                               },
                               "SOCTemperature::initReports"},
                      SlotCase{"FinalizeReports",
                               [](SOCTemperature& p, const pwr::SystemMetadata&, WriterStream*) {
                                   return p.finalizeReports();
                               },
                               "SOCTemperature::finalizeReports"},
                      SlotCase{"Process",
                               [](SOCTemperature& p, const pwr::SystemMetadata& md, WriterStream*) {
                                   // The message has to stay in scope until process() returns, as
                                   // it owns the record.
                                   auto message = valueMessage(1000, 0, 0, 127);
                                   return p.process(md, &message->record);
                               },
                               "SOCTemperature::process"}),
    [](const ::testing::TestParamInfo<SlotCase>& info) { return std::string(info.param.name); });

class SOCTemperatureShortPayloadTest : public SOCTemperatureTest,
                                       public ::testing::WithParamInterface<std::size_t> {};

TEST_P(SOCTemperatureShortPayloadTest, IsDroppedWithAWarning) {
    begin("SOC-TEMP_DTS", "100");
    // Each byte is 0x89, or 137, so a plug-in that read a short payload in part would store a
    // believable 90 degrees and not go unnoticed.
    auto message = payloadMessage(1000, 0, 0, std::vector<uint8_t>(GetParam(), 0x89));
    // A payload that is too short is refused with 1, unlike a telemetry value out of range, which
    // returns 0.
    EXPECT_EQ(plugin.process(metadata, &message->record), 1);
    EXPECT_NE(logged().find("holds no temperature value"), std::string::npos) << logged();
    EXPECT_EQ(end(), 0);
    EXPECT_TRUE(temperatures().empty());
}

// No bytes at all, the two that would cover both sensors, and one byte less than the full 64-bit
// value: the plug-in needs the whole value even though the sensors use its lowest 16 bits.
INSTANTIATE_TEST_SUITE_P(Lengths, SOCTemperatureShortPayloadTest, ::testing::Values(0u, 2u, 7u));

}  // namespace
}  // namespace pwr::test
