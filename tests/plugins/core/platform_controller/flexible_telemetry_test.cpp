// Flexible telemetry: the decoders' differencing and arithmetic, and the plug-in's set-up
// check, decoder choice and reset routing.
#include "plugins/core/platform_controller/flexible_telemetry.h"

#include <gtest/gtest.h>

#include "common/metrics/metric_test_support.h"
#include "framework/metadata.h"
#include "framework/plugin_environment.h"
#include "framework/requested_features.h"
#include "plugins/driver_message.h"
#include "runtime/unique_id.h"

namespace {

using pwr::test::driverMessage;
using pwr::test::wordBytes;

class FlexTelemTest : public pwr::test::MetricTest {
  protected:
    void SetUp() override {
        MetricTest::SetUp();
        pwr::UniqueIdRegistry::getInstance();
    }
    // Feeds the samples (timestamp, counters, reason) and finalises the decoder.
    void run(FlexTelem& decoder, const std::vector<std::tuple<uint64_t, std::vector<uint32_t>, uint8_t>>& samples) {
        ASSERT_TRUE(decoder.initialize(metadata));
        for (const auto& [timestamp, counters, reason] : samples) {
            auto message = driverMessage(timestamp, {}, wordBytes(counters));
            EXPECT_TRUE(decoder.process(timestamp, message->record, reason));
        }
        decoder.finalizeReport();
    }
    // "entity/descriptor=value" of every element fed, in order.
    std::vector<std::string> fed() const {
        std::vector<std::string> out;
        for (const auto& point : stream.points) {
            for (const std::string& element : point.elements) {
                out.push_back(element.substr(0, element.find('@')));
            }
        }
        return out;
    }
    // The machine sleeps from `begin` to `end`.
    void sleep(uint64_t begin, uint64_t end) {
        environment->env().addSystemStateEvent(begin, 4);
        environment->env().addSystemStateEvent(end, 1);
    }
    // The cell of the summary table of residencies (in milliseconds).
    std::string residency(const std::string& title, const std::string& state, const std::string& column) const {
        return stream.table(title + " Summary: Residency (Time)").cell(state, column + " Residency (msec)");
    }
};

// 1,000,000 ticks at 1000 MHz are 1000 us: 400 steps of 1.28 us are 51.2 % of them; a count
// above the interval is cut to the whole interval.
TEST_F(FlexTelemTest, ResidencyOfEachCounterInItsTicks) {
    metadata.pvaClockFreqMHz = 1000.0f;
    ResidencyFlexTelem decoder({"EC0-EDRAM", "NONAME"});
    EXPECT_EQ(decoder.names(), (std::vector<std::string>{"EC0", "unknown"}));
    run(decoder, {{1000, {5, 0}, 5}, {1001000, {405, 2000}, 5}});
    EXPECT_EQ(fed(), (std::vector<std::string>{"EC0/EC0=512000", "unknown/EC0=1000000"}));
}

// The sample after a sleep is only a new baseline: the interval that holds the sleep reaches no
// state and is Unknown in the summary (the voltage regulator's own Unknown state).
TEST_F(FlexTelemTest, TheIntervalOfASleepIsUnknown) {
    metadata.pvaClockFreqMHz = 1000.0f;
    metadata.startTSC = 1000;
    sleep(1500000, 1600000);
    ResidencyFlexTelem residency({"EC0-EDRAM"});
    run(residency, {{1000, {0}, 5}, {1001000, {400}, 5}, {2001000, {800}, 0}, {3001000, {1200}, 5}});
    EXPECT_EQ(fed(), (std::vector<std::string>{"EC0/EC0=512000", "EC0/EC0=512000"}));
    EXPECT_EQ(this->residency("EDRAM State Alive", "Unknown", "EC0"), "1.00") << stream.render();

    stream.clear();
    metadata.pvaClockFreqMHz = 1.0f;
    metadata.startTSC = 1000;
    VRPSFlexTelem regulator({"VR0", "VR1", "VR2", "VR3", "VR4", "VR5"});
    run(regulator, {{1000, {0, 0, 0, 0, 0, 0}, 5},
                    {1001000, {0, 300, 390, 234, 0, 100}, 5},
                    {2001000, {0, 600, 780, 468, 0, 200}, 0},
                    {3001000, {0, 900, 1170, 702, 0, 300}, 5}});
    EXPECT_EQ(this->residency("Voltage Regulator Power State", "Unknown", "Voltage Regulator"), "1000.00")
        << stream.render();
}

// Intervals below a microsecond: no division by zero, nothing negative.
// The 32-bit counters count steps of 1.28 us and pass their whole range in 5,497,558 ms: an
// interval of 6,000,000 ms (at 1 MHz) is not measured (Unknown), said once with a poll interval
// that measures it, and its sample is the new baseline; the intervals around it are measured.
TEST_F(FlexTelemTest, AnIntervalLongerThanTheCountersCanMeasureIsUnknown) {
    metadata.pvaClockFreqMHz = 1.0f;
    metadata.startTSC = 1000;
    ResidencyFlexTelem decoder({"EC0-EDRAM"});
    run(decoder, {{1000, {0}, 5}, {1001000, {400}, 5}, {6001001000, {5}, 5}, {6002001000, {405}, 5}});
    EXPECT_EQ(fed(), (std::vector<std::string>{"EC0/EC0=512", "EC0/EC0=512"}));
    EXPECT_EQ(residency("EDRAM State Alive", "Unknown", "EC0"), "6000000.00") << stream.render();
    EXPECT_EQ(environment->errors().text(),
              "ERROR: edram-state: The residency counter of each state is 32 bits wide and can pass its whole range "
              "in 5497558 ms; the intervals of 6000000 ms are left out of the report (not measured, Unknown): a poll "
              "interval of 2748779 ms (-n 2748779) measures it\n");
}

TEST_F(FlexTelemTest, IntervalsShorterThanAMicrosecond) {
    metadata.pvaClockFreqMHz = 1000.0f;
    ResidencyFlexTelem decoder({"EC0-EDRAM"});
    run(decoder, {{1000, {0}, 5}, {1500, {0}, 5}, {1500, {1}, 5}, {1900, {2}, 5}});
    EXPECT_EQ(fed(), (std::vector<std::string>{"EC0/EC0=0", "EC0/EC0=400"}));
}

struct VrCase {
    const char* name;
    std::vector<uint32_t> deltas;  // VR0-VR5 over 1024 ticks at 1 MHz
    std::vector<uint64_t> states;  // PS0, PS1, PS2, PS3, PS Unknown
};

class VrpsTest : public FlexTelemTest, public ::testing::WithParamInterface<VrCase> {};

TEST_P(VrpsTest, StatesOfTheInterval) {
    const VrCase& c = GetParam();
    VRPSFlexTelem decoder({"VR0", "VR1", "VR2", "VR3", "VR4", "VR5"});
    run(decoder, {{1000, {0, 0, 0, 0, 0, 0}, 5}, {2024, c.deltas, 5}});
    const char* names[] = {"PS0", "PS1", "PS2", "PS3", "PS Unknown"};
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < 5; ++i) {
        expected.push_back(std::string("Voltage Regulator/") + names[i] + "=" + std::to_string(c.states[i]));
    }
    EXPECT_EQ(fed(), expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VrpsTest,
    ::testing::Values(
        // f 0.5, g 0.3: PS0 and PS3 counted directly, PS1 and PS2 the rest of f and g.
        VrCase{"demo", {0, 300, 390, 234, 0, 100}, {300, 199, 199, 100, 225}},
        // f and g 0.8 each are scaled to 0.5: no time is left unknown.
        VrCase{"scaled", {0, 128, 640, 640, 0, 64}, {128, 384, 448, 64, 0}},
        // f scaled below PS0's share: PS1 cannot be negative.
        VrCase{"negative", {0, 700, 640, 640, 0, 0}, {700, 0, 512, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FlexTelemTest, AMessageShorterThanTheDecoderReadsIsDropped) {
    VRPSFlexTelem decoder({"VR0", "VR1", "VR2", "VR3"});
    EXPECT_EQ(decoder.countersRead(), 6u);
    run(decoder, {{1000, {0, 0, 0, 0}, 5}, {2000, {0, 1, 2, 3}, 5}});
    EXPECT_TRUE(fed().empty());
    EXPECT_NE(logged().find("a sample of 4 counters at TSC 1000, 6 expected; dropped"), std::string::npos);
}

// A count that wrapped from 16 below 2^32 to 16 grew by 32; reasons 1 and 2 drop the message
// and the next is differenced against the last one kept.
TEST_F(FlexTelemTest, TemperaturesAcrossAWrapAndDroppedMessages) {
    ThermalFlexTelem decoder({"CPU-MAX-CNT", "CPU-MAX-SUM", "PCH-MAX-CNT", "PCH-MAX-SUM"});
    EXPECT_EQ(decoder.names(), (std::vector<std::string>{"CPU", "PCH"}));
    run(decoder, {{1000, {0xFFFFFFF0u, 0, 0, 0}, 5},
                  {2000, {16, 32 * 65, 10, 380}, 5},
                  {3000, {1000, 0, 1000, 0}, 1},
                  {4000, {1000, 0, 1000, 0}, 2},
                  {5000, {26, 32 * 65 + 10 * 60, 30, 380 + 20 * 40}, 5}});
    EXPECT_EQ(fed(), (std::vector<std::string>{"CPU/-=65", "PCH/-=38", "CPU/-=60", "PCH/-=40"}));
    EXPECT_EQ(stream.infos.size(), 1u);
}

TEST_F(FlexTelemTest, ZeroTemperaturesAreNotFedAndWarnedOnce) {
    ThermalFlexTelem decoder({"CPU-MAX-CNT", "CPU-MAX-SUM"});
    run(decoder, {{1000, {0, 0}, 5}, {2000, {0, 50}, 5}, {3000, {0, 70}, 5}, {4000, {10, 570}, 5}});
    EXPECT_EQ(fed(), (std::vector<std::string>{"CPU/-=50"}));
    const std::string warning = "Warning: Invalid temperature value received for comp-max-temp metric.";
    const std::string debug = environment->debug().text();
    EXPECT_EQ(debug.find(warning), debug.rfind(warning));
    EXPECT_NE(debug.find(warning), std::string::npos);
}

TEST_F(FlexTelemTest, ThePchOfTwoGenerationsIsNeverFed) {
    metadata.platformName = "FMS=VESSAMOR,PCH=QRBH";
    ThermalFlexTelem decoder({"CPU-MAX-CNT", "CPU-MAX-SUM", "PCH-MAX-CNT", "PCH-MAX-SUM"});
    run(decoder, {{1000, {0, 0, 0, 0}, 5}, {2000, {1, 65, 1, 38}, 5}});
    EXPECT_EQ(fed(), (std::vector<std::string>{"CPU/-=65"}));
}

TEST_F(FlexTelemTest, AfterAResetZeroSamplesWaitForTheFirstValidOne) {
    ThermalFlexTelem decoder({"CPU-MAX-CNT", "CPU-MAX-SUM"});
    run(decoder, {{1000, {0, 0}, 5}, {2000, {0, 0}, 0}, {3000, {0, 0}, 5}, {4000, {1, 65}, 5}, {5000, {2, 130}, 5}});
    // The zero samples after the reset are held back; the first valid one is fed as the one
    // after a reset.
    EXPECT_EQ(fed(), (std::vector<std::string>{"CPU/-=65", "CPU/-=65"}));
}

// A counter word reading all ones was not read: the intervals it ends or begins give nothing
// from it (its next reading is only a new reference), every other counter keeps its numbers,
// and each lost counter the decoder uses is said once.
constexpr uint32_t kOnes = 0xFFFFFFFFu;

TEST_F(FlexTelemTest, AResidencyCounterReadingAllOnesIsLeftOut) {
    metadata.pvaClockFreqMHz = 1000.0f;
    ResidencyFlexTelem decoder({"EC0-EDRAM", "EC1-EDRAM"});
    run(decoder, {{1000, {5, 0}, 5}, {1001000, {kOnes, 400}, 5}, {2001000, {800, 800}, 5},
                  {3001000, {1200, 1200}, 5}});
    EXPECT_EQ(fed(), (std::vector<std::string>{"EC1/EC0=512000", "EC1/EC0=512000", "EC0/EC0=512000",
                                               "EC1/EC0=512000"}));
    EXPECT_NE(stream.points.back().elements.front().find("EC0/EC0=512000@1000000"), std::string::npos)
        << stream.points.back().elements.front();
    EXPECT_EQ(environment->errors().text(),
              "ERROR: edram-state: The counter EC0-EDRAM reads all ones (no reading); the samples that read so are "
              "left out of the report\n");
}

// Once its counter has given a residency, a sample that cannot read it leaves the time up to it
// not measured, and the next reading is only the new baseline: both intervals are Unknown.
TEST_F(FlexTelemTest, AResidencyCounterReadingAllOnesLaterLeavesItsTimeUnknown) {
    metadata.pvaClockFreqMHz = 1000.0f;
    ResidencyFlexTelem decoder({"EC0-EDRAM", "EC1-EDRAM"});
    run(decoder, {{1000, {5, 0}, 5}, {1001000, {405, 400}, 5}, {2001000, {kOnes, 800}, 5},
                  {3001000, {1205, 1200}, 5}, {4001000, {1605, 1600}, 5}});
    const std::string half = "EC0=512000";
    EXPECT_EQ(fed(), (std::vector<std::string>{"EC0/" + half, "EC1/" + half, "EC1/" + half, "EC1/" + half,
                                               "EC0/" + half, "EC1/" + half}));
    EXPECT_EQ(residency("EDRAM State Alive", "Unknown", "EC0"), "2.00") << stream.render();
    EXPECT_EQ(residency("EDRAM State Alive", "Unknown", "EC1"), "0.00") << stream.render();
}

// The states share each interval: one of the counters it uses not read leaves the interval
// out; VR4, which it does not use, may read all ones without loss.
TEST_F(FlexTelemTest, AVoltageRegulatorCounterReadingAllOnesLeavesItsIntervalsOut) {
    VRPSFlexTelem decoder({"VR0", "VR1", "VR2", "VR3", "VR4", "VR5"});
    run(decoder, {{1000, {0, 0, 0, 0, 0, 0}, 5},
                  {2024, {0, 100, kOnes, 50, 0, 30}, 5},
                  {3048, {0, 200, 100, 80, 0, 40}, 5},
                  {4072, {0, 500, 490, 314, kOnes, 140}, 5}});
    EXPECT_EQ(fed(), (std::vector<std::string>{"Voltage Regulator/PS0=300", "Voltage Regulator/PS1=199",
                                               "Voltage Regulator/PS2=199", "Voltage Regulator/PS3=100",
                                               "Voltage Regulator/PS Unknown=225"}));
    // The interval read measures itself, not the intervals left out before it.
    EXPECT_NE(stream.points.back().elements.front().find("@1024"), std::string::npos)
        << stream.points.back().elements.front();
    EXPECT_EQ(environment->errors().text(),
              "ERROR: vr-pwr-state: The counter VR2 reads all ones (no reading); the samples that read so are left "
              "out of the report\n");
}

// A pair with a counter not read gives no temperature and no "invalid temperature" warning.
TEST_F(FlexTelemTest, ATemperatureCounterReadingAllOnesLeavesItsComponentOut) {
    ThermalFlexTelem decoder({"CPU-MAX-CNT", "CPU-MAX-SUM", "PCH-MAX-CNT", "PCH-MAX-SUM"});
    run(decoder, {{1000, {0, 0, 0, 0}, 5},
                  {2000, {1, 65, kOnes, 20}, 5},
                  {3000, {2, 130, 10, 380}, 5},
                  {4000, {3, 195, 11, 420}, 5}});
    EXPECT_EQ(fed(), (std::vector<std::string>{"CPU/-=65", "CPU/-=65", "CPU/-=65", "PCH/-=40"}));
    EXPECT_EQ(environment->debug().text().find("Invalid temperature"), std::string::npos);
    EXPECT_EQ(environment->errors().text(),
              "ERROR: comp-max-temp: The counter PCH-MAX-CNT reads all ones (no reading); the samples that read so "
              "are left out of the report\n");
}

// A count that steps back further than a wrap explains was reset: its component gives nothing for
// that interval, and the line gives the interval in milliseconds of the timestamp clock.
TEST_F(FlexTelemTest, ATemperatureCounterResetIsSaidWithItsIntervalInMilliseconds) {
    metadata.pvaClockFreqMHz = 1000.0f;
    ThermalFlexTelem decoder({"CPU-MAX-CNT", "CPU-MAX-SUM"});
    run(decoder, {{1000, {100, 6500}, 5},
                  {2001000, {200, 13000}, 5},
                  {4001000, {3, 180}, 5},
                  {6001000, {103, 6680}, 5}});
    EXPECT_EQ(fed(), (std::vector<std::string>{"CPU/-=65", "CPU/-=65"}));
    const std::string errors = environment->errors().text();
    EXPECT_NE(errors.find("ERROR: comp-max-temp: The counter CPU-MAX-CNT went from 200 to 3, more than it can "
                          "count in 2 ms: it was reset"),
              std::string::npos)
        << errors;
    EXPECT_EQ(errors.find("ticks"), std::string::npos) << errors;
}

// ---------------------------------------------------------------------------------------
// The plug-in

TEST(FlexTelemFactoryTest, TheMessageIdChoosesTheDecoder) {
    pwr::test::ScopedEnvironment environment(PW_LOG_LEVEL_DEBUG);
    for (int id : {0, 19}) {
        EXPECT_NE(dynamic_cast<ResidencyFlexTelem*>(flexTelemFactory(id, {"A"}).get()), nullptr) << id;
    }
    for (int id : {20, 39}) {
        EXPECT_NE(dynamic_cast<ThermalFlexTelem*>(flexTelemFactory(id, {"A"}).get()), nullptr) << id;
    }
    for (int id : {40, 59}) {
        EXPECT_NE(dynamic_cast<VRPSFlexTelem*>(flexTelemFactory(id, {"A"}).get()), nullptr) << id;
    }
    EXPECT_EQ(flexTelemFactory(60, {"A"}), nullptr);
    EXPECT_NE(environment.debug().text().find("DEBUG: Inside FlexibleTelemetry::flexTelemFactory, unable to recognize "
                                              "MSGID = 60.\n"),
              std::string::npos);
}

class FlexibleTelemetryTest : public FlexTelemTest {
  protected:
    int setUp(FlexibleTelemetry& plugin, const std::string& feature) {
        std::vector<pwr::InputMsg*> messages;
        std::vector<pwr::Metadata*> records;
        const int result = plugin.initializeCollection(messages, records, feature, {}, metadata);
        EXPECT_TRUE(messages.empty() && records.empty());
        return result;
    }
};

// The check is made on the features requested, whichever path configured the collection: a
// library host stores no command line, and a word of the command line that is no feature (an
// output named "sys") refuses nothing.
TEST_F(FlexibleTelemetryTest, FeaturesOfThePlugInRefuseEachOtherAndSys) {
    struct Row {
        std::vector<std::string> requested;
        std::vector<std::string> commandLine;
        const char* feature;
        int result;
    };
    const Row rows[] = {
        {{"comp-max-temp"}, {"-f", "comp-max-temp", "-t", "2"}, "comp-max-temp", 0},
        {{"vr-pwr-state", "sys"}, {"-f", "vr-pwr-state", "-f", "sys"}, "vr-pwr-state", 1},
        {{"edram-state", "comp-max-temp"}, {"-f", "edram-state", "-f", "comp-max-temp"}, "comp-max-temp", 1},
        // A library host's collection: the features, and no command line.
        {{"cpu-pkgc-dbg", "comp-max-temp", "vr-pwr-state"}, {}, "comp-max-temp", 1},
        {{"cpu-pkgc-dbg", "comp-max-temp", "vr-pwr-state"}, {}, "vr-pwr-state", 1},
        // An output prefix is no feature.
        {{"comp-max-temp"}, {"-f", "comp-max-temp", "-o", "sys"}, "comp-max-temp", 0},
    };
    const std::string conflict =
        "Unable to collect vr-pwr-state, edram-state, comp-max-temp, or cpu-pkgc-dbg together due to HW limitation.\n";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.feature + std::string(" beside ") + std::to_string(row.requested.size()) + " requested");
        FlexibleTelemetry plugin;
        environment->errors().clear();
        pwr::setRequestedFeatures(row.requested);
        metadata.commandLine = row.commandLine;
        EXPECT_EQ(setUp(plugin, row.feature), row.result);
        EXPECT_EQ(environment->errors().text(), row.result != 0 ? conflict : "");
    }
    // Said once per run.
    FlexibleTelemetry plugin;
    environment->errors().clear();
    pwr::setRequestedFeatures({"comp-max-temp", "vr-pwr-state"});
    EXPECT_EQ(setUp(plugin, "comp-max-temp"), 1);
    EXPECT_EQ(setUp(plugin, "vr-pwr-state"), 1);
    EXPECT_EQ(environment->errors().text(), conflict);
    plugin.beginRun(pwr::RunPhase::kCollection);
    EXPECT_EQ(setUp(plugin, "comp-max-temp"), 1);
    EXPECT_EQ(environment->errors().text(), conflict + conflict);
    pwr::setRequestedFeatures({});
}

TEST_F(FlexibleTelemetryTest, EdramStateNeedsEdram) {
    FlexibleTelemetry plugin;
    metadata.edramCap = 1;
    EXPECT_EQ(setUp(plugin, "edram-state"), 1);
    EXPECT_NE(environment->debug().text().find("WARNING: EDRAM is not present on this system\n"), std::string::npos);
    metadata.edramCap = 0;
    EXPECT_EQ(setUp(plugin, "edram-state"), 0);
}

TEST_F(FlexibleTelemetryTest, OperationNamesOfThreePartsNameTheCounters) {
    environment->env().setVerbosity(PW_LOG_LEVEL_DEBUG);
    FlexibleTelemetry plugin;
    pwr::MsgMetadata record(3, 0, 20);
    record.setMsgName("COMP-MAX-TEMP_CPU-MAX-CNT");
    for (const char* name : {"COMP-MAX-TEMP_CPU-MAX-CNT_MMIO", "TWO_PARTS", "COMP-MAX-TEMP_CPU-MAX-SUM_MMIO",
                             "A_B_C_D"}) {
        record.addMetaValue(new pwr::OperationMetadata(name, "MMIO", 4));
    }
    ASSERT_EQ(plugin.processMetadata(&record), 0);
    ASSERT_NE(plugin.decoder(20), nullptr);
    EXPECT_EQ(plugin.decoder(20)->counterNames(), (std::vector<std::string>{"CPU-MAX-CNT", "CPU-MAX-SUM"}));
    EXPECT_NE(logged().find("DEBUG: Inside FlexibleTelemetry::processMetadata, unable to parse config: bad syntax for "
                            "values[3] = A_B_C_D in MSG COMP-MAX-TEMP_CPU-MAX-CNT, MSGID 20\n"),
              std::string::npos);
    EXPECT_EQ(plugin.processMetadata(nullptr), 1);
}

// A reset announced for a timestamp is the reason of exactly the message of that timestamp.
TEST_F(FlexibleTelemetryTest, AResetGoesWithTheMessageOfItsTimestamp) {
    FlexibleTelemetry plugin;
    pwr::MsgMetadata record(3, 0, 20);
    record.addMetaValue(new pwr::OperationMetadata("T_CPU-MAX-CNT_MMIO", "MMIO", 4));
    record.addMetaValue(new pwr::OperationMetadata("T_CPU-MAX-SUM_MMIO", "MMIO", 4));
    ASSERT_EQ(plugin.processMetadata(&record), 0);
    ASSERT_EQ(plugin.initReports(stream.stream(), metadata), 0);
    const std::vector<std::pair<uint64_t, std::vector<uint32_t>>> samples = {
        {1000, {0, 0}}, {2000, {0, 0}}, {3000, {0, 0}}, {4000, {1, 70}}};
    plugin.reset(Plugin::RESET_FROM_STATE_1, 2000, metadata);
    for (const auto& [timestamp, counters] : samples) {
        auto message = driverMessage(timestamp, {3, 0, 20}, wordBytes(counters));
        EXPECT_EQ(plugin.process(metadata, &message->record), 0);
    }
    EXPECT_EQ(plugin.process(metadata, nullptr), 0);
    ASSERT_EQ(plugin.finalizeReports(), 0);
    // The interval ending at 2000 was a reset: the zero sample at 3000 is held back, the one
    // at 4000 fed.
    EXPECT_EQ(fed(), (std::vector<std::string>{"CPU/-=70"}));
}

}  // namespace
