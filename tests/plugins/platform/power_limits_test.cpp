// The power-limit model: entity keys, bit ranges, unit scalers and enable statuses from the
// metadata; register values turned into milliwatts, milliseconds and degrees; the containers
// and the enable table.
#include "plugins/platform/power/power_limits_impl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/metrics/metric_test_support.h"
#include "framework/metadata.h"
#include "plugins/driver_message.h"
#include "plugins/platform/power/power_limits.h"
#include "runtime/data_handle.h"
#include "runtime/unique_id.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A message record whose operations read the registers in this order.
std::unique_ptr<pwr::MsgMetadata> registerOrder(int messageId, const std::vector<std::string>& registers) {
    auto record = std::make_unique<pwr::MsgMetadata>(1, 0, messageId);
    for (const std::string& regId : registers) {
        record->addMetaValue(new pwr::OperationMetadata("PWR-LIMITS_" + regId + "_MSR", "MSR", 8));
    }
    return record;
}

std::unique_ptr<pwr::MetricMetadata> metricRecord(const Pairs& pairs) {
    auto record = std::make_unique<pwr::MetricMetadata>(1, 0);
    for (const auto& [key, value] : pairs) {
        record->addValue(key, value);
    }
    return record;
}

// The units of both sources: power 1/8 W, time 1/1024 s, offsets whole degrees.
const Pairs kUnits = {
    {"X_PKG-UNITS-MSR_MSR", "0xA0E03"},           {"X_PKG-UNITS-MMIO_MMIO", "0xA0E03"},
    {"X_PKG-UNITS-VAL-MSR-BITS_RANGE", "3:0"},    {"X_PKG-UNITS-TAU-MSR-BITS_RANGE", "19:16"},
    {"X_PKG-UNITS-OFFSET-MSR-BITS_RANGE", "0:0"}, {"X_PKG-UNITS-VAL-MMIO-BITS_RANGE", "3:0"},
    {"X_PKG-UNITS-TAU-MMIO-BITS_RANGE", "19:16"},
};

// PL1 and PL2 of register LIMIT, PL1's window, and the offset of register TEMP.
const Pairs kLimits = {
    {"X_PL1:VAL:MSR:LIMIT:BITS_RANGE", "14:0"},    {"X_PL1:VAL:MSR:LIMIT:BITS-ENABLE_RANGE", "15"},
    {"X_PL1:TAU:MSR:LIMIT:BITS-Y_RANGE", "21:17"}, {"X_PL1:TAU:MSR:LIMIT:BITS-X_RANGE", "23:22"},
    {"X_PL2:VAL:MSR:LIMIT:BITS_RANGE", "46:32"},   {"X_PL2:VAL:MSR:LIMIT:BITS-ENABLE_RANGE", "47"},
    {"X_TCC:OFFSET:MSR:TEMP:BITS_RANGE", "29:24"},
};

Pairs join(Pairs a, const Pairs& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Records the tables as the base does, and the rows of the static tables handed over with
// their container, each as its cells at that moment ("-" for a cell without a value).
class StaticRowStream : public pwr::test::RecordingMetricStream {
  public:
    std::vector<std::vector<std::string>> staticRows;
    std::string staticTitle;
    // The container headers, which the writers lay a container's static tables under.
    std::vector<std::string> headers;

  private:
    int writeMessage(const pwr::MetricContainerInfoMessage& message) override {
        if (!message.getContainerHeader().empty()) {
            headers.push_back(message.getContainerHeader());
        }
        const pwr::TableMessage* table = message.getStaticTableRowInfo();
        if (table == nullptr) {
            return 0;
        }
        staticTitle = table->getTitle();
        std::vector<std::string> cells;
        for (auto field = table->fieldBegin(); field != table->fieldEnd(); ++field) {
            std::string text;
            bool valid = false;
            cells.push_back(table->getFieldAsString(*field, text, valid) == 0 && valid ? text : "-");
        }
        staticRows.push_back(cells);
        return 0;
    }
};

class PowerLimitsTest : public pwr::test::MetricTest {
  protected:
    void SetUp() override {
        MetricTest::SetUp();
        environment->env().setWriterStream(rows.stream());
        pwr::UniqueIdRegistry::getInstance();
        impl = std::make_unique<PowerLimitsImpl>(1);
    }
    int metric(const Pairs& pairs) { return impl->processMetadata(metricRecord(pairs).get()); }
    int order(int messageId, const std::vector<std::string>& registers) {
        return impl->processMetadata(registerOrder(messageId, registers).get());
    }
    // The usual model: message 0 reads LIMIT then TEMP.
    void standardModel(const Pairs& extra = {}) {
        ASSERT_EQ(order(0, {"LIMIT", "TEMP"}), 0);
        ASSERT_EQ(metric(join(join(kUnits, kLimits), extra)), 0);
        ASSERT_EQ(impl->initReports(metadata), 0);
    }
    int send(uint64_t tsc, const std::vector<uint64_t>& values, uint8_t messageId = 0,
             std::size_t extra = 0) {
        std::vector<uint8_t> bytes = pwr::test::wordBytes(values);
        bytes.resize(bytes.size() + extra, 0xEE);
        auto message = pwr::test::driverMessage(tsc, {1, 0, messageId, 0}, bytes);
        return impl->process(&message->record);
    }
    const EntityInformation& entity(const std::string& metricKey, const std::string& name) {
        return impl->getMetricEntityMap().at(metricKey).entities.at(name);
    }

    std::string errors() { return environment->errors().text(); }

    StaticRowStream rows;
    std::unique_ptr<PowerLimitsImpl> impl;
};

TEST_F(PowerLimitsTest, EntityKeysAndBitRanges) {
    ASSERT_TRUE(impl->parseEntityInformation("X_PL1:VAL:MSR:R1:BITS", "14:0"));
    const EntityInformation& pl1 = entity("VAL", "PL1:MSR");
    EXPECT_EQ(pl1.regId, "R1");
    EXPECT_EQ(pl1.source, "MSR");
    EXPECT_EQ(pl1.functionPointerKey, "VALMSR");
    EXPECT_EQ(pl1.bitRanges.at("BITS").high, 14);
    EXPECT_EQ(pl1.bitRanges.at("BITS").low, 0);

    const struct {
        const char* text;
        uint8_t high, low;
    } ranges[] = {{"15", 15, 15}, {"0x1f:0x10", 31, 16}, {"300", 44, 44}};
    for (const auto& range : ranges) {
        ASSERT_TRUE(impl->parseEntityInformation("X_PL2:VAL:MMIO:R2:BITS", range.text));
        const BitIdRange& bits = entity("VAL", "PL2:MMIO").bitRanges.at("BITS");
        EXPECT_EQ(bits.high, range.high) << range.text;
        EXPECT_EQ(bits.low, range.low) << range.text;
    }
    EXPECT_EQ(getNameToken("A_B:C"), "B");
    EXPECT_EQ(joinKeys({"MSR", "MMIO"}), "MSR, MMIO");
}

TEST_F(PowerLimitsTest, UnknownMetricKeyOrSourceFailsTheRecordNamingTheValidOnes) {
    const struct {
        const char* key;
        const char* warning;
    } cases[] = {
        {"X_PL1:val:MSR:R1:BITS", "Unrecognized entity key val. Valid Keys: VAL, TAU, OFFSET"},
        {"X_PL1:VAL:PCI:R1:BITS", "Unrecognized entity source PCI. Valid Keys: MSR, MMIO"},
    };
    for (const auto& c : cases) {
        environment->debug().clear();
        EXPECT_EQ(metric(join({{c.key, "14:0"}}, kUnits)), 1) << c.key;
        EXPECT_NE(logged().find(c.warning), std::string::npos) << logged();
        EXPECT_NE(logged().find(std::string("Error parsing metadata for ") + c.key), std::string::npos);
    }
    // Without any unit key the record fails too.
    EXPECT_EQ(metric(kLimits), 1);
}

TEST_F(PowerLimitsTest, UnitScalersFollowTheirMetricKeyAndSource) {
    ASSERT_EQ(metric(join(kUnits, kLimits)), 0);
    EXPECT_EQ(entity("VAL", "PL1:MSR").scaler, 3u);
    EXPECT_EQ(entity("TAU", "PL1:MSR").scaler, 10u);
    EXPECT_EQ(entity("OFFSET", "TCC:MSR").scaler, 1u);
}

// Each entity takes its own scaler: one whose unit cannot be had is left out with an error
// naming it, and the others keep theirs. A unit multiplier names its metric key and source
// as a unit range does, and holds whatever the unit register reads.
TEST_F(PowerLimitsTest, AnEntityWithoutAUnitIsLeftOutAndTheOthersKeepTheirs) {
    const Pairs units = {
        {"X_PKG-UNITS-MSR_MSR", "0xA0E04"},  // an even power unit: 1/16 W, bit 0 clear
        {"X_PKG-UNITS-MMIO_MMIO", "0xA0E03"},
        {"X_PKG-UNITS-VAL-MSR-BITS_RANGE", "3:0"},
        {"X_PKG-UNITS-TAU-MSR-BITS_RANGE", "19:16"},
        {"X_PKG-UNITS-VAL-MMIO-BITS_RANGE", "3:0"},
    };
    const Pairs mmioLimits = {{"X_PL1:VAL:MMIO:MMIOLIMIT:BITS_RANGE", "14:0"},
                              {"X_PL1:VAL:MMIO:MMIOLIMIT:BITS-ENABLE_RANGE", "15"}};
    const Pairs offsetMultiplier = {{"X_PKG-UNITS-OFFSET-MSR-MULTIPLIER_VALUE", "1"}};
    const struct {
        const char* name;
        Pairs pairs;
        std::vector<std::string> leftOut;
        uint64_t offsetScaler;  // 0: no offset entity
    } cases[] = {
        {"the offset multiplier does not depend on the power unit", join(join(units, kLimits), offsetMultiplier),
         {}, 1},
        {"the multiplier wins over a range of the power unit",
         join(join(join(units, kLimits), offsetMultiplier), {{"X_PKG-UNITS-OFFSET-MSR-BITS_RANGE", "0:0"}}),
         {},
         1},
        {"an even power unit gives the offset range 0:0 nothing", join(join(units, kLimits), {{"X_PKG-UNITS-OFFSET-MSR-BITS_RANGE", "0:0"}}),
         {"TCC:MSR"},
         0},
        {"no unit for the offset", join(units, kLimits), {"TCC:MSR"}, 0},
        {"the memory unit register was not read",
         join(join(join({units[0]}, {units.begin() + 2, units.end()}), kLimits), join(mmioLimits, offsetMultiplier)),
         {"PL1:MMIO"},
         1},
        {"the memory unit register reads all ones",
         join(join(join({units[0], {"X_PKG-UNITS-MMIO_MMIO", "0xFFFFFFFF"}}, {units.begin() + 2, units.end()}), kLimits),
              join(mmioLimits, offsetMultiplier)),
         {"PL1:MMIO"},
         1},
    };
    // The enable registers were read: only a missing unit leaves an entity out.
    const Pairs enables = {{"X_LIMIT:ENABLE_MSR", "0x8000"}, {"X_MMIOLIMIT:ENABLE_MMIO", "0x8000"}};
    for (const auto& c : cases) {
        auto model = std::make_unique<PowerLimitsImpl>(1);
        environment->errors().clear();
        ASSERT_EQ(model->processMetadata(metricRecord(join(c.pairs, enables)).get()), 0) << c.name << logged();
        const auto& entities = model->getMetricEntityMap();
        EXPECT_EQ(entities.at("VAL").entities.at("PL1:MSR").scaler, 4u) << c.name;
        EXPECT_EQ(entities.at("VAL").entities.at("PL2:MSR").scaler, 4u) << c.name;
        EXPECT_EQ(entities.at("TAU").entities.at("PL1:MSR").scaler, 10u) << c.name;
        const auto& offsets = entities.at("OFFSET").entities;
        EXPECT_EQ(offsets.count("TCC:MSR") != 0 ? offsets.at("TCC:MSR").scaler : 0u, c.offsetScaler) << c.name;
        // Said once per cause, naming the feature and the limits; a limit left out for want of
        // its unit keeps its enable status, which needs none.
        for (const std::string& name : c.leftOut) {
            const std::size_t at = errors().find("ERROR: pwr-limits: ");
            EXPECT_NE(at, std::string::npos) << c.name << errors();
            EXPECT_NE(errors().find(name + (name == "TCC:MSR" ? " temperature offset" : " value"), at),
                      std::string::npos)
                << c.name << errors();
            EXPECT_NE(errors().find("left out of the power limit reports", at), std::string::npos) << c.name << errors();
            EXPECT_EQ(model->getEnableStatusMap().count(name), name == "TCC:MSR" ? 0u : 1u) << c.name;
        }
        if (c.leftOut.empty()) {
            EXPECT_EQ(errors().find("left out"), std::string::npos) << c.name << errors();
        }
        EXPECT_EQ(model->getEnableStatusMap().count("PL1:MSR"), 1u) << c.name;
    }
}

TEST_F(PowerLimitsTest, EnableStatusesComeFromTheRegistersReadAtInit) {
    // An enable register that was not read (no value, or all ones) leaves its limits out of
    // the table, said once; it never shows them as enabled or not.
    const struct {
        const char* value;  // null: the register was not read
        const char* pl1;    // empty: left out
    } cases[] = {{"0x8000", "Yes"}, {"0", "No"}, {nullptr, ""}, {"0xFFFFFFFFFFFFFFFF", ""}};
    for (const auto& c : cases) {
        environment->errors().clear();
        auto model = std::make_unique<PowerLimitsImpl>(1);
        Pairs pairs = join(join(kUnits, kLimits), {{"X_PL3:VAL:MSR:LIMIT:BITS_RANGE", "7:0"}});
        if (c.value != nullptr) {
            pairs.push_back({"X_LIMIT:ENABLE_MSR", c.value});
        }
        ASSERT_EQ(model->processMetadata(metricRecord(pairs).get()), 0);
        const auto& statuses = model->getEnableStatusMap();
        const char* label = c.value != nullptr ? c.value : "not read";
        EXPECT_EQ(statuses.count("PL1:MSR") != 0 ? statuses.at("PL1:MSR") : "", c.pl1) << label;
        EXPECT_EQ(statuses.at("PL3:MSR"), "N/A") << label;  // no enable range
        EXPECT_EQ(statuses.count("TCC:MSR"), 0u);
        const std::string said =
            "ERROR: pwr-limits: The enable register LIMIT cannot be read; PL1:MSR, PL2:MSR are left out of the "
            "enable table\n";
        EXPECT_EQ(errors(), c.pl1[0] == '\0' ? said : "") << label;
    }
}

TEST_F(PowerLimitsTest, MessageRecordsGiveTheRegisterOrder) {
    ASSERT_EQ(order(0, {"R1:x", "R2:y"}), 0);
    EXPECT_EQ(impl->getMessageOrderMap().at(0), (std::vector<std::string>{"R1", "R2"}));
}

TEST(PowerLimitConvertersTest, UnitsAndScalers) {
    const BitRanges value = {{"BITS", {14, 0}}};
    const BitRanges tau = {{"BITS-Y", {4, 0}}, {"BITS-X", {6, 5}}};
    const BitRanges wideTau = {{"BITS-Y", {5, 0}}, {"BITS-X", {7, 6}}};
    const struct {
        PowerLimitConverter converter;
        const BitRanges* ranges;
        uint64_t raw, scaler, expected;
    } cases[] = {
        {&PowerLimitsImpl::getValueMilliWatts, &value, 0x78, 3, 15000},
        {&PowerLimitsImpl::getValueMilliWatts, &value, 1, 10, 0},
        {&PowerLimitsImpl::getTauMilliSeconds, &tau, 2 << 5 | 3, 10, 11},
        {&PowerLimitsImpl::getTauMilliSeconds, &tau, 0, 1, 500},
        {&PowerLimitsImpl::getTemperatureCelcius, &value, 5, 1, 5},
        {&PowerLimitsImpl::getValueMilliWatts, &value, 0x78, 0, 0},
        {&PowerLimitsImpl::getTauMilliSeconds, &tau, 3, 0, 0},
        {&PowerLimitsImpl::getTemperatureCelcius, &value, 5, 0, 0},
        // A window past the 64-bit range gives the largest value, not an undefined one.
        {&PowerLimitsImpl::getTauMilliSeconds, &wideTau, 63, 0x40, ~uint64_t{0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.converter(nullptr, &c.raw, *c.ranges, c.scaler), c.expected) << c.raw << " " << c.scaler;
    }
}

TEST_F(PowerLimitsTest, SamplesOfEveryEntityOfTheMessagesRegisters) {
    standardModel();
    EXPECT_EQ(send(100, {0x0000820000DC80E0, 0x05640000}, 0, 4), 0);  // 20 bytes: two values
    EXPECT_EQ(impl->finalizeReports(), 0);
    EXPECT_EQ(rows.table("Power Limits Value Summary - Sampled: Min/Max/Avg").cell("PL2:MSR", "Avg (mW)"),
              "64000.00");
    const std::string report = rows.render();
    EXPECT_NE(report.find("PL1:MSR"), std::string::npos) << report;
}

TEST_F(PowerLimitsTest, MessagesThatDoNotFitTheOrderAreRefused) {
    standardModel();
    EXPECT_EQ(send(100, {0x78}), 1);
    EXPECT_NE(logged().find("Invalid message size: expected 2 elements, got 1"), std::string::npos)
        << logged();
    EXPECT_EQ(send(100, {1, 2}, 7), 1);
    EXPECT_NE(logged().find("Unrecognized message Id, 7"), std::string::npos);
    EXPECT_EQ(send(100, {}), 1);
    EXPECT_NE(logged().find("Invalid payload length"), std::string::npos);
}

TEST_F(PowerLimitsTest, AnOffsetReadFromMemoryFailsEveryMessage) {
    standardModel(
        {{"X_TCC:OFFSET:MMIO:TEMP:BITS_RANGE", "29:24"}, {"X_PKG-UNITS-OFFSET-MMIO-BITS_RANGE", "0:0"}});
    for (uint64_t tsc : {100, 200}) {
        environment->errors().clear();
        EXPECT_EQ(send(tsc, {0x78, 0x05000000}), 1);
        EXPECT_NE(
            errors().find("Invalid function pointer key OFFSETMMIO. Valid Function Pointer Keys: OFFSETMSR, "
                          "TAUMMIO, TAUMSR, VALMMIO, VALMSR"),
            std::string::npos)
            << errors();
    }
}

TEST_F(PowerLimitsTest, ResetsDropTheSampleAtTheirTimestamp) {
    standardModel();
    EXPECT_FALSE(impl->reset(1, 1000));
    EXPECT_EQ(send(1000, {0x78, 0}), 0);
    EXPECT_FALSE(impl->reset(3, 2000));
    EXPECT_EQ(send(2000, {0x78, 0}), 0);
    EXPECT_TRUE(impl->reset(5, 3000));
    EXPECT_NE(logged().find("Invalid reset reason 5"), std::string::npos);
    ASSERT_EQ(impl->finalizeReports(), 0);
    // Only the sample at 2000 arrived: one value of each entity.
    EXPECT_EQ(rows.table("Power Limits Value Summary - Sampled: Min/Max/Avg").cell("PL1:MSR", "Min (mW)"),
              "15000");
    EXPECT_EQ(rows.elementsStartingWith("PL1:MSR").size(), 2u);  // value and tau
}

// An entity without a field its converter reads is dropped with a warning, and the others
// are reported.
TEST_F(PowerLimitsTest, AnEntityWithoutTheFieldsItsConverterReadsIsDropped) {
    standardModel({{"X_PL4:TAU:MSR:LIMIT:BITS-Y_RANGE", "21:17"}});
    EXPECT_NE(logged().find("Entity PL4:MSR of TAU lacks the bit range BITS-X; dropped"), std::string::npos)
        << logged();
    EXPECT_EQ(impl->getMetricEntityMap().at("TAU").entities.count("PL4:MSR"), 0u);
    EXPECT_EQ(send(100, {0xDC80E0, 0}), 0);
}

TEST_F(PowerLimitsTest, UncollectedEntitiesAreSkippedAndTheEnableTableIsAlwaysSent) {
    ASSERT_EQ(order(0, {"LIMIT"}), 0);
    ASSERT_EQ(metric(join(join(kUnits, kLimits), {{"X_LIMIT:ENABLE_MSR", "0x8000"}})), 0);
    ASSERT_EQ(impl->initReports(metadata), 0);
    const std::string warning = "Skipping entity. source (regId TEMP) was not collected";
    const std::string text = logged();
    ASSERT_NE(text.find(warning), std::string::npos) << text;
    EXPECT_EQ(text.find(warning, text.find(warning) + 1), std::string::npos);
    // No message at all: no container is finalized, and the enable table goes out.
    EXPECT_EQ(impl->finalizeReports(), 0);
    // Sent once without cells, then once per status.
    EXPECT_EQ(rows.staticTitle, "Power Limits Enable Status");
    EXPECT_EQ(rows.staticRows,
              (std::vector<std::vector<std::string>>{{"-", "-"}, {"PL1:MSR", "Yes"}, {"PL2:MSR", "No"}}));
    EXPECT_EQ(rows.tablesTitled("Power Limits Value Summary").size(), 0u);
}

// A slice that lies before the plug-in's first sample (a sample closes its interval from the
// collection's begin, and was not read in the slice): no summary of values, each container named
// as left out, and the enable statuses read at set-up still go out under their container's
// header.
TEST_F(PowerLimitsTest, ASliceWithoutAReadingKeepsTheEnableTableAndNamesTheSummariesLeftOut) {
    metadata.startTSC = 1000;
    metadata.stopTSC = 2000;
    metadata.sliceStartsLater = true;
    metadata.sliceStopsEarlier = true;
    ASSERT_EQ(order(0, {"LIMIT", "TEMP"}), 0);
    ASSERT_EQ(metric(join(join(kUnits, kLimits), {{"X_LIMIT:ENABLE_MSR", "0x8000"}})), 0);
    ASSERT_EQ(impl->initReports(metadata), 0);
    ASSERT_EQ(send(2500, {0x0000820000DC80E0, 0x05640000}), 0);
    EXPECT_EQ(impl->finalizeReports(), 0);
    EXPECT_EQ(rows.tablesTitled("Power Limits Value Summary").size(), 0u);
    EXPECT_EQ(rows.staticRows,
              (std::vector<std::vector<std::string>>{{"-", "-"}, {"PL1:MSR", "Yes"}, {"PL2:MSR", "No"}}));
    EXPECT_TRUE(std::any_of(rows.headers.begin(), rows.headers.end(), [](const std::string& header) {
        return header.find("\nPower Limits Value\n") != std::string::npos;
    })) << ::testing::PrintToString(rows.headers);
    const auto leftOut = rows.stream()->getTablesLeftOut().find("PWR-LIMITS");
    ASSERT_NE(leftOut, rows.stream()->getTablesLeftOut().end());
    EXPECT_EQ(leftOut->second, (std::set<std::string>{"Power Limits Value", "Power Limits Tau",
                                                      "Power Limits Temperature Offset"}));
}

TEST_F(PowerLimitsTest, PlugInWithoutMetadataWarnsAndEachRunStartsAnew) {
    PowerLimits plugin;
    EXPECT_EQ(plugin.initReports(nullptr, metadata), 1);
    EXPECT_NE(logged().find("PowerLimits::initReports Invalid instance"), std::string::npos) << logged();
    EXPECT_EQ(plugin.getImpl(), nullptr);
    // Two post-processings in one process: each takes its own message order.
    for (int run = 0; run < 2; ++run) {
        plugin.beginRun(pwr::RunPhase::kPostProcessing);
        EXPECT_EQ(plugin.reset(Plugin::RESET_FROM_STATE_4, 5, metadata), 0);
        ASSERT_EQ(plugin.processMetadata(registerOrder(0, {"LIMIT", "TEMP"}).get()), 0);
        ASSERT_EQ(plugin.processMetadata(metricRecord(join(kUnits, kLimits)).get()), 0);
        ASSERT_EQ(plugin.initReports(nullptr, metadata), 0);
        auto message = pwr::test::driverMessage(100, {1, 0, 0, 0}, pwr::test::wordBytes<uint64_t>({0x78, 0}));
        EXPECT_EQ(plugin.process(metadata, &message->record), 0) << logged();
        EXPECT_EQ(plugin.getImpl()->getMessageOrderMap().at(0).size(), 2u);
        EXPECT_EQ(plugin.finalizeReports(), 0);
    }
}

}  // namespace
