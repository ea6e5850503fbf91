// The sample processing of the internal metrics: PS_ON residency, SLP_S0 configuration bits, IVR
// state residency and the discrete graphics C-state status fields, with short and odd payloads.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/metrics/metric_test_support.h"
#include "framework/metadata.h"
#include "plugins/driver_message.h"
#include "plugins/internal/aggr_telem_gt_rcstate_status.h"
#include "plugins/internal/aggr_telem_pkg_cstate_status.h"
#include "plugins/internal/pch_ivr_state.h"
#include "plugins/internal/pch_ps_on.h"
#include "plugins/internal/slps0_config.h"
#include "runtime/unique_id.h"

namespace {

using pwr::test::driverMessage;

std::vector<uint8_t> words(const std::vector<uint32_t>& values) {
    std::vector<uint8_t> bytes(values.size() * 4);
    if (!bytes.empty()) {
        std::memcpy(bytes.data(), values.data(), bytes.size());
    }
    return bytes;
}

// One aggregated-telemetry record: 8 bytes of header (the card's GUID: a record the driver
// read), then the 64-bit value.
std::vector<uint8_t> telemetryRecord(uint64_t value) {
    std::vector<uint8_t> bytes(16, 0);
    const uint32_t guid = 0xFDC76193;
    std::memcpy(bytes.data(), &guid, sizeof(guid));
    std::memcpy(bytes.data() + 8, &value, sizeof(value));
    return bytes;
}

pwr::MetricMetadata metricRecord(int metricId, const pwr::MetadataValues& values) {
    pwr::MetricMetadata record(1, metricId);
    for (const auto& [key, value] : values) {
        record.addValue(key, value);
    }
    return record;
}

class InternalSamplesTest : public pwr::test::MetricTest {
  protected:
    void SetUp() override {
        MetricTest::SetUp();
        environment->env().setWriterStream(stream.stream());
        pwr::UniqueIdRegistry::getInstance();
    }
    // A PS_ON instance told an RTC clock of 8, over 24 MHz ticks: 0 once ready for samples.
    int readyPsOn(PchPsOnInstance& instance) {
        const pwr::MetricMetadata record = metricRecord(0, {{"PCH-PS-ON_REGS_RTCCLOCK", "8"}});
        metadata.pvaClockFreqMHz = 24.0f;
        return instance.processMetadata(&record) != 0 ? 1 : instance.initReports(nullptr, metadata);
    }
    // An IVR instance with its two MMIO words, over 24 MHz ticks: 0 once ready for samples.
    int readyIvr(PCHIvrState::Impl& impl) {
        pwr::MsgMetadata order(1, 0, 0);
        order.addMetaValue(new pwr::OperationMetadata("PCH-IVR-STATE_IVR1_MMIO", "MMIO", 4));
        order.addMetaValue(new pwr::OperationMetadata("PCH-IVR-STATE_IVR2_MMIO", "MMIO", 4));
        metadata.pvaClockFreqMHz = 24.0f;
        return impl.processMetadata(&order) != 0 ? 1 : impl.initReports(nullptr, metadata);
    }
    template <class Instance>
    int send(Instance& instance, uint64_t tsc, std::vector<uint8_t> payload, uint8_t metricId = 0) {
        auto message = driverMessage(tsc, {1, metricId, 0, 0}, std::move(payload));
        return instance.process(metadata, &message->record);
    }
};

// RTC 8 (counts of 32 per microsecond at 24 MHz ticks): 320 counts are 240 ticks.
TEST_F(InternalSamplesTest, PsOnCounterStepsBecomeResidency) {
    struct Case {
        const char* name;
        uint32_t from, to;
        std::vector<std::string> elements;
    };
    const Case cases[] = {
        {"3200 then 3520 over 24,000 ticks", 3200, 3520,
         {"PCH/PS-ON# (Power Supply OFF)=240@24000", "PCH/Not in PS-ON# (Power Supply ON)=23760@24000"}},
        {"a step as long as the interval leaves 0, never less", 3200, 35200,
         {"PCH/PS-ON# (Power Supply OFF)=24000@24000", "PCH/Not in PS-ON# (Power Supply ON)=0@24000"}},
        {"the 32-bit counter wraps between the samples", 0xFFFFFF00u, 64,
         {"PCH/PS-ON# (Power Supply OFF)=240@24000", "PCH/Not in PS-ON# (Power Supply ON)=23760@24000"}},
    };
    for (const Case& c : cases) {
        stream.clear();
        PchPsOnInstance instance(1, 0, "pch-ps-on", "PCH-PS-ON", "");
        ASSERT_EQ(readyPsOn(instance), 0);
        EXPECT_EQ(send(instance, 1000, words({c.from})), 0) << c.name;
        EXPECT_EQ(send(instance, 25000, words({c.to})), 0) << c.name;
        instance.finalizeReports();
        EXPECT_EQ(stream.elementsStartingWith(""), c.elements) << c.name;
    }
}

// A counter reading all ones was not read: no 0 % PS_ON# from it; the next reading is only
// a new reference, and the loss is said once.
TEST_F(InternalSamplesTest, APsOnCounterReadingAllOnesGivesNothingAndIsSaidOnce) {
    PchPsOnInstance instance(1, 0, "pch-ps-on", "PCH-PS-ON", "");
    ASSERT_EQ(readyPsOn(instance), 0);
    EXPECT_EQ(send(instance, 1000, words({3200})), 0);
    EXPECT_EQ(send(instance, 25000, words({0xFFFFFFFFu})), 0);
    EXPECT_EQ(send(instance, 49000, words({0xFFFFFFFFu})), 0);
    EXPECT_EQ(send(instance, 73000, words({6400})), 0);
    EXPECT_EQ(send(instance, 97000, words({6720})), 0);
    instance.finalizeReports();
    EXPECT_EQ(stream.elementsStartingWith(""),
              (std::vector<std::string>{"PCH/PS-ON# (Power Supply OFF)=240@24000",
                                        "PCH/Not in PS-ON# (Power Supply ON)=23760@24000"}));
    EXPECT_EQ(environment->errors().text(),
              "ERROR: pch-ps-on: The PS_ON# counter reads all ones (no reading); the samples that read so are left out "
              "of the report\n");
}

// Once residencies were given, a counter reading all ones leaves its time up to the next
// reading not measured: Unknown, none of it given to either state, and the interval after it
// only a new baseline.
TEST_F(InternalSamplesTest, APsOnCounterReadingAllOnesAfterReadingsLeavesItsTimeUnknown) {
    PchPsOnInstance instance(1, 0, "pch-ps-on", "PCH-PS-ON", "");
    ASSERT_EQ(readyPsOn(instance), 0);
    const uint32_t counts[] = {3200, 3520, 0xFFFFFFFFu, 4160, 4480};
    for (std::size_t i = 0; i < std::size(counts); ++i) {
        EXPECT_EQ(send(instance, 1000 + 24000 * i, words({counts[i]})), 0) << i;
    }
    ASSERT_EQ(instance.finalizeReports(), 0);
    // Two measured intervals of 24,000 ticks, 240 of each in PS_ON#; two not measured.
    const auto& shares = stream.table("PCH-PS-ON Summary: Residency (Percentage)");
    EXPECT_EQ(shares.row("Unknown"), (std::vector<std::string>{"Unknown", "50.00"})) << stream.render();
    EXPECT_EQ(shares.row("PS-ON# (Power Supply OFF)"), (std::vector<std::string>{"PS-ON# (Power Supply OFF)", "0.50"}))
        << stream.render();
    EXPECT_EQ(shares.row("Not in PS-ON# (Power Supply ON)"),
              (std::vector<std::string>{"Not in PS-ON# (Power Supply ON)", "49.50"}))
        << stream.render();
}

// The 32-bit counter at RTC 8 (32 counts a microsecond) passes its whole range in 134 s: an
// interval of 4,000,000,000 ticks (166.7 s at 24 MHz) is not measured (Unknown), said once with
// a poll interval that measures it, and its sample is the new baseline; the intervals around it
// are measured.
TEST_F(InternalSamplesTest, APsOnIntervalLongerThanTheCounterCanMeasureIsUnknown) {
    PchPsOnInstance instance(1, 0, "pch-ps-on", "PCH-PS-ON", "");
    ASSERT_EQ(readyPsOn(instance), 0);
    EXPECT_EQ(send(instance, 1000, words({3200})), 0);
    EXPECT_EQ(send(instance, 25000, words({3520})), 0);
    EXPECT_EQ(send(instance, 4000025000ull, words({100})), 0);
    EXPECT_EQ(send(instance, 4000049000ull, words({420})), 0);
    ASSERT_EQ(instance.finalizeReports(), 0);
    EXPECT_EQ(stream.elementsStartingWith("PCH/PS-ON#"),
              (std::vector<std::string>{"PCH/PS-ON# (Power Supply OFF)=240@24000", "PCH/PS-ON# (Power Supply OFF)=240@24000"}));
    const auto& time = stream.table("PCH-PS-ON Summary: Residency (Time)");
    EXPECT_EQ(time.cell("Unknown", "PCH Residency (msec)"), "166666.67") << stream.render();
    EXPECT_EQ(environment->errors().text(),
              "ERROR: pch-ps-on: The PS_ON# counter is 32 bits wide and can pass its whole range in 134218 ms; the "
              "intervals of 166667 ms are left out of the report (not measured, Unknown): a poll interval of 67108 ms "
              "(-n 67108) measures it\n");
}

TEST_F(InternalSamplesTest, PsOnRefusesOtherLayoutsAndAMissingClock) {
    PchPsOnInstance wide(1, 0, "pch-ps-on", "PCH-PS-ON", "");
    const pwr::MetricMetadata record = metricRecord(0, {{"X_RTCCLOCK", "8"}, {"X_OTHER", "1"}});
    ASSERT_EQ(wide.processMetadata(&record), 0);
    EXPECT_NE(logged().find("WARNING: Unexpected Metadata: X_OTHER, 1 \n"), std::string::npos) << logged();
    ASSERT_EQ(wide.initReports(nullptr, metadata), 0);
    ASSERT_EQ(wide.initReports(nullptr, metadata), 0);  // the notes again, on the same metric
    EXPECT_EQ(send(wide, 1000, words({1, 2})), 1);    // 8 bytes fix the layout at two counters
    EXPECT_EQ(send(wide, 2000, words({1})), 1);       // ... for every later sample
    EXPECT_EQ(send(wide, 3000, {}), 1);

    PchPsOnInstance clockless(1, 0, "pch-ps-on", "PCH-PS-ON", "");
    ASSERT_EQ(clockless.initReports(nullptr, metadata), 0);
    environment->debug().clear();
    EXPECT_EQ(send(clockless, 1000, words({1})), 1);
    EXPECT_EQ(send(clockless, 2000, words({2})), 1);
    const std::string warnings = logged();
    EXPECT_EQ(warnings.find("no RTC clock"), warnings.rfind("no RTC clock")) << warnings;  // once
    EXPECT_NE(warnings.find("no RTC clock"), std::string::npos) << warnings;
    clockless.finalizeReports();
    EXPECT_TRUE(stream.elementsStartingWith("").empty());
}

TEST_F(InternalSamplesTest, SlpS0BitsBecomeRows) {
    SLPS0ConfigInstance instance(1, 0, "pch-slps0-cfg", "PCH SLP_S0 Control Configuration", "SLPS0-CONFIG", "");
    pwr::MsgMetadata order(1, 0, 0);
    order.addMetaValue(new pwr::OperationMetadata("CPPMVRIC1_MMIO", "MMIO", 4));
    order.addMetaValue(new pwr::OperationMetadata("CPPMVRIC3_MMIO", "MMIO", 4));
    order.addMetaValue(new pwr::OperationMetadata("CPPMVRIC2_MMIO", "MMIO", 4));
    ASSERT_EQ(instance.processMetadata(&order), 0);
    const pwr::MetricMetadata bits = metricRecord(0, {{"PCH_DISQUALIFIERS-CPPMVRIC1_GBE", "5"},
                                                      {"PCH_ENABLE-CPPMVRIC1_USB", "37"},  // bit 5
                                                      {"PCH_ENABLE-CPPMVRIC1_ISH", "0"},
                                                      {"PCH_DISQUALIFIERS-CPPMVRIC2_XYZ", "5"},
                                                      {"PCH_ENABLE-CPPMVRIC3_LATE", "9"},
                                                      {"NOUNDERSCORE", "1"}});
    ASSERT_EQ(instance.processMetadata(&bits), 0);
    ASSERT_EQ(instance.initReports(nullptr, metadata), 0);
    // CPPMVRIC1 0x20, CPPMVRIC3 0 (beyond nothing), CPPMVRIC2 0x20.
    EXPECT_EQ(send(instance, 1000, words({0x20, 0, 0x20})), 0);
    ASSERT_EQ(instance.reset(1, 2000, metadata), 0);
    EXPECT_EQ(send(instance, 2000, words({0, 0, 0})), 0);  // a reset of reason 1: no rows
    // A payload holding CPPMVRIC1 only: the other registers are skipped with one warning.
    EXPECT_EQ(send(instance, 3000, words({0})), 0);
    EXPECT_EQ(send(instance, 4000, words({0})), 0);
    const std::string warnings = logged();
    EXPECT_NE(warnings.find("lies beyond the 4-byte payload"), std::string::npos) << warnings;
    EXPECT_EQ(warnings.find("lies beyond"), warnings.rfind("lies beyond")) << warnings;
    instance.finalizeReports();
    EXPECT_EQ(stream.elementsStartingWith(""),
              (std::vector<std::string>{// per sample, the disqualifiers' container, then the enablers'
                                        "GBE/-=Not Required for SLP_S0@1000", "XYZ/-=Not Required for SLP_S0@1000",
                                        "USB/-=Enabled for SLP_S0@1000", "ISH/-=Not Enabled for SLP_S0@1000",
                                        "LATE/-=Not Enabled for SLP_S0@1000", "GBE/-=Required for SLP_S0@2000",
                                        "USB/-=Not Enabled for SLP_S0@2000", "ISH/-=Not Enabled for SLP_S0@2000",
                                        "GBE/-=Required for SLP_S0@1000", "USB/-=Not Enabled for SLP_S0@1000",
                                        "ISH/-=Not Enabled for SLP_S0@1000"}));
}

// A register reading all ones was not read: its bits give no row ("Required", "Enabled"),
// the other registers keep theirs, and the loss is said once.
TEST_F(InternalSamplesTest, AnSlpS0RegisterReadingAllOnesGivesNoRows) {
    SLPS0ConfigInstance instance(1, 0, "pch-slps0-cfg", "PCH SLP_S0 Control Configuration", "SLPS0-CONFIG", "");
    pwr::MsgMetadata order(1, 0, 0);
    order.addMetaValue(new pwr::OperationMetadata("CPPMVRIC1_MMIO", "MMIO", 4));
    order.addMetaValue(new pwr::OperationMetadata("CPPMVRIC2_MMIO", "MMIO", 4));
    ASSERT_EQ(instance.processMetadata(&order), 0);
    const pwr::MetricMetadata bits =
        metricRecord(0, {{"PCH_DISQUALIFIERS-CPPMVRIC1_GBE", "5"}, {"PCH_DISQUALIFIERS-CPPMVRIC2_XYZ", "5"}});
    ASSERT_EQ(instance.processMetadata(&bits), 0);
    ASSERT_EQ(instance.initReports(nullptr, metadata), 0);
    EXPECT_EQ(send(instance, 1000, words({0xFFFFFFFFu, 0x20})), 0);
    EXPECT_EQ(send(instance, 2000, words({0xFFFFFFFFu, 0})), 0);
    instance.finalizeReports();
    EXPECT_EQ(stream.elementsStartingWith(""),
              (std::vector<std::string>{"XYZ/-=Not Required for SLP_S0@1000", "XYZ/-=Required for SLP_S0@1000"}));
    EXPECT_EQ(environment->errors().text(),
              "ERROR: pch-slps0-cfg: The register CPPMVRIC1 reads all ones (no reading); the samples that read so are "
              "left out of the report\n");
}

// Once a register's bits were given, a sample whose register reads all ones leaves their time up
// to it not measured, and only that: the register is read whole, so the next sample measures its
// own interval; the other register's bits keep every sample.
TEST_F(InternalSamplesTest, AnSlpS0RegisterReadingAllOnesLaterLeavesItsBitsTimeOut) {
    SLPS0ConfigInstance instance(1, 0, "pch-slps0-cfg", "PCH SLP_S0 Control Configuration", "SLPS0-CONFIG", "");
    pwr::MsgMetadata order(1, 0, 0);
    order.addMetaValue(new pwr::OperationMetadata("CPPMVRIC1_MMIO", "MMIO", 4));
    order.addMetaValue(new pwr::OperationMetadata("CPPMVRIC2_MMIO", "MMIO", 4));
    ASSERT_EQ(instance.processMetadata(&order), 0);
    const pwr::MetricMetadata bits =
        metricRecord(0, {{"PCH_DISQUALIFIERS-CPPMVRIC1_GBE", "5"}, {"PCH_DISQUALIFIERS-CPPMVRIC2_XYZ", "5"}});
    ASSERT_EQ(instance.processMetadata(&bits), 0);
    ASSERT_EQ(instance.initReports(nullptr, metadata), 0);
    const std::vector<std::vector<uint32_t>> samples = {{0x20, 0x20}, {0x20, 0x20}, {0xFFFFFFFFu, 0x20},
                                                        {0x20, 0x20}, {0x20, 0x20}};
    for (std::size_t i = 0; i < samples.size(); ++i) {
        EXPECT_EQ(send(instance, 1000 * (i + 1), words(samples[i])), 0);
    }
    instance.finalizeReports();
    EXPECT_EQ(stream.elementsStartingWith("GBE"),
              (std::vector<std::string>{"GBE/-=Not Required for SLP_S0@1000", "GBE/-=Not Required for SLP_S0@1000",
                                        "GBE/-=Not Required for SLP_S0@1000", "GBE/-=Not Required for SLP_S0@1000"}));
    EXPECT_EQ(stream.elementsStartingWith("XYZ").size(), 5u);
}

// Two IVR states at a 24 MHz timestamp clock; counters count 100 us.
TEST_F(InternalSamplesTest, IvrCountersBecomeStateResidency) {
    struct Case {
        const char* name;
        std::vector<uint32_t> first, second;
        std::vector<std::string> elements;
        uint64_t elapsed = 240000;
    };
    const Case cases[] = {
        {"(10, 20) then (110, 70): more than the interval, No IVR 0", {10, 20}, {110, 70},
         {"/No IVR=0@240000", "/IVR1=240000@240000", "/IVR2=120000@240000"}},
        {"(10, 20) then (30, 40)", {10, 20}, {30, 40},
         {"/No IVR=144000@240000", "/IVR1=48000@240000", "/IVR2=48000@240000"}},
        {"the raw counts wrap at 32 bits", {0xFFFFFFF6u, 20}, {10, 40},
         {"/No IVR=144000@240000", "/IVR1=48000@240000", "/IVR2=48000@240000"}},
        {"50,000,000 counts are 5,000,000,000 us, not wrapped at 32 bits", {0, 0}, {50000000, 0},
         {"/No IVR=80000000000@200000000000", "/IVR1=120000000000@200000000000", "/IVR2=0@200000000000"},
         200000000000},
    };
    for (const Case& c : cases) {
        stream.clear();
        PCHIvrState::Impl impl(1);
        ASSERT_EQ(readyIvr(impl), 0);
        EXPECT_EQ(send(impl, 1000, words(c.first)), 0) << c.name;
        EXPECT_EQ(send(impl, 1000 + c.elapsed, words(c.second)), 0) << c.name;
        impl.finalizeReports();
        EXPECT_EQ(stream.elementsStartingWith(""), c.elements) << c.name;
    }
}

// A counter reading all ones was not read: the states share each interval (No IVR is the time
// no counter counted), so the time up to that sample is not measured (Unknown) and the next
// reading is only the new baseline; the loss is said once. Before the first residencies there
// is nothing to leave out.
TEST_F(InternalSamplesTest, AnIvrCounterReadingAllOnesLeavesItsIntervalsUnknown) {
    constexpr uint32_t kOnes = 0xFFFFFFFFu;
    struct Case {
        const char* name;
        std::vector<std::vector<uint32_t>> samples;  // 240,000 ticks (10 ms) apart
        std::vector<std::string> elements;
        const char* unknown;  // the Unknown cell, empty without the row
    };
    const std::vector<std::string> interval = {"/No IVR=144000@240000", "/IVR1=48000@240000", "/IVR2=48000@240000"};
    std::vector<std::string> twice = interval;
    twice.insert(twice.end(), interval.begin(), interval.end());
    const Case cases[] = {
        {"before the first residencies", {{10, 20}, {kOnes, 40}, {50, 60}, {70, 80}}, interval, ""},
        {"after residencies", {{10, 20}, {30, 40}, {kOnes, 60}, {70, 80}, {90, 100}}, twice, "20.00"},
    };
    for (const Case& c : cases) {
        stream.clear();
        environment->errors().clear();
        PCHIvrState::Impl impl(1);
        ASSERT_EQ(readyIvr(impl), 0);
        for (std::size_t i = 0; i < c.samples.size(); ++i) {
            EXPECT_EQ(send(impl, 1000 + 240000 * i, words(c.samples[i])), 0) << c.name;
        }
        impl.finalizeReports();
        EXPECT_EQ(stream.elementsStartingWith(""), c.elements) << c.name;
        const auto& table = stream.table("PCH Idle Voltage Reduction (IVR) Summary: Residency (Time)");
        EXPECT_EQ(table.row("Unknown").empty(), *c.unknown == 0) << c.name << stream.render();
        if (*c.unknown != 0) {
            EXPECT_EQ(table.cell("Unknown", " Residency (msec)"), c.unknown) << c.name << stream.render();
        }
        EXPECT_EQ(environment->errors().text(),
                  "ERROR: pch-ivr-state: The counter of state IVR1 reads all ones (no reading); the samples that read "
                  "so are left out of the report\n")
            << c.name;
    }
}

// The 32-bit counters in steps of 100 us pass their whole range in 429,497 s: an interval of
// 11,000,000,000,000 ticks (458,333 s at 24 MHz) is not measured (Unknown), said once, and its
// sample is the new baseline; the intervals around it are measured.
TEST_F(InternalSamplesTest, AnIvrIntervalLongerThanTheCountersCanMeasureIsUnknown) {
    PCHIvrState::Impl impl(1);
    ASSERT_EQ(readyIvr(impl), 0);
    const uint64_t late = 1000 + 240000 + 11000000000000ull;
    EXPECT_EQ(send(impl, 1000, words({10, 20})), 0);
    EXPECT_EQ(send(impl, 241000, words({30, 40})), 0);
    EXPECT_EQ(send(impl, late, words({50, 60})), 0);
    EXPECT_EQ(send(impl, late + 240000, words({70, 80})), 0);
    impl.finalizeReports();
    EXPECT_EQ(stream.elementsStartingWith("/IVR1"), (std::vector<std::string>{"/IVR1=48000@240000", "/IVR1=48000@240000"}));
    const auto& table = stream.table("PCH Idle Voltage Reduction (IVR) Summary: Residency (Time)");
    EXPECT_EQ(table.cell("Unknown", " Residency (msec)"), "458333333.33") << stream.render();
    EXPECT_EQ(environment->errors().text(),
              "ERROR: pch-ivr-state: The counter of each IVR state is 32 bits wide and can pass its whole range in "
              "429496730 ms; the intervals of 458333333 ms are left out of the report (not measured, Unknown): a poll "
              "interval of 214748364 ms (-n 214748364) measures it\n");
}

TEST_F(InternalSamplesTest, IvrRefusesOddMetadataAndPayloads) {
    PCHIvrState::Impl impl(1);
    pwr::MsgMetadata empty(1, 0, 0);
    EXPECT_EQ(impl.processMetadata(&empty), 1);
    pwr::MsgMetadata order(1, 0, 0);
    order.addMetaValue(new pwr::OperationMetadata("PCH-IVR-STATE_IVR1_MMIO", "MMIO", 4));
    order.addMetaValue(new pwr::OperationMetadata("NOSECOND", "MMIO", 4));
    EXPECT_EQ(impl.processMetadata(&order), 1);
    EXPECT_EQ(impl.stateNames(), std::vector<std::string>{"IVR1"});
    EXPECT_NE(logged().find("WARNING: Malformed metadata \n"), std::string::npos);
    ASSERT_EQ(impl.initReports(nullptr, metadata), 0);
    EXPECT_EQ(send(impl, 1000, words({1}), 1), 1);  // metric id 1
    EXPECT_EQ(send(impl, 1000, {}), 1);               // empty
    EXPECT_EQ(send(impl, 1000, {1, 2, 3}), 1);        // shorter than a counter: N stays 0
    EXPECT_EQ(send(impl, 1000, {1, 0, 0, 0, 9, 9}), 0);  // 6 bytes: N = 1
    EXPECT_EQ(send(impl, 2000, {2, 0, 0}), 1);            // fewer than N counters
    EXPECT_EQ(send(impl, 3000, words({3})), 0);          // two elements for one counter: fine
    EXPECT_EQ(impl.process(metadata, nullptr), 0);
}

TEST_F(InternalSamplesTest, PackageStatusFields) {
    struct Case {
        const char* name;
        pwr::MetadataValues values;
        uint64_t raw;
        int result;
        std::vector<std::string> elements;
        const char* logged;
    };
    const pwr::MetadataValues pkg = {{"P_LISTS_CSTATES-LIST", "Pkg,Gt"},
                                     {"P_LISTS_PKG-LSB", "4"},
                                     {"P_LISTS_PKG-MSB", "6"},
                                     {"P_LISTS_PKG-STATES", "C0,C2,Not-C0,C6"}};
    auto with = [&](pwr::MetadataValues more) {
        pwr::MetadataValues all = pkg;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    const Case cases[] = {
        {"lsb 4, msb 6, R 0x50 gives 5: the Not-C0 state", pkg, 0x50, 0, {"Pkg/Status=Not-C0@1000"}, ""},
        {"V 1 gives C2", pkg, 0x10, 0, {"Pkg/Status=C2@1000"}, ""},
        {"without Not-C0, V 6 is refused",
         {{"P_LISTS_CSTATES-LIST", "Pkg,Gt"}, {"P_LISTS_PKG-LSB", "4"}, {"P_LISTS_PKG-MSB", "6"},
          {"P_LISTS_PKG-STATES", "C0,C2,X,C6"}},
         0x60, 0, {}, "WARNING: Current sample value does not exist in States-List for PKG at TSC 1000!\n"},
        {"V 7, the field's top code, falls back to the Not-C0 state", pkg, 0x70, 0, {"Pkg/Status=Not-C0@1000"}, ""},
        {"without Not-C0, V 7 is refused as any code the states lack",
         {{"P_LISTS_CSTATES-LIST", "Pkg,Gt"}, {"P_LISTS_PKG-LSB", "4"}, {"P_LISTS_PKG-MSB", "6"},
          {"P_LISTS_PKG-STATES", "C0,C2,X,C6"}},
         0x70, 0, {}, "WARNING: Current sample value does not exist in States-List for PKG at TSC 1000!\n"},
        {"a bare PKG-LSB_x key works", {{"P_LISTS_CSTATES-LIST", "Pkg,Gt"}, {"PKG-LSB_x", "0"}, {"PKG-MSB_x", "63"},
                                        {"PKG-STATES_x", "A,B"}}, 1, 0, {"Pkg/Status=B@1000"}, ""},
        {"msb below lsb fails the metadata", with({{"P_LISTS_PKG-MSB", "2"}}), 0, 1, {},
         "ERROR: Parsed msb value for PKG is below its lsb. lsb = 4, msb = 2\n"},
        {"lsb above 63 fails the metadata", with({{"P_LISTS_PKG-LSB", "64"}}), 0, 1, {},
         "ERROR: Parsed lsb value for PKG is invalid. Value = 64\n"},
        {"a single list creates none", {{"P_LISTS_CSTATES-LIST", "Pkg"}, {"P_LISTS_PKG-STATES", "C0"}}, 0, 0, {}, ""},
    };
    for (const Case& c : cases) {
        stream.clear();
        environment->debug().clear();
        environment->errors().clear();
        AggrTelemPkgCstateStatus::Impl impl(1);
        const pwr::MetricMetadata record = metricRecord(1, c.values);
        EXPECT_EQ(impl.processMetadata(&record), c.result) << c.name;
        ASSERT_EQ(impl.initReports(nullptr, metadata), 0) << c.name;
        send(impl, 1000, telemetryRecord(c.raw), 1);
        impl.finalizeReports();
        // Only the Pkg list has states; the Gt list finds none and stops the sample after Pkg.
        EXPECT_EQ(stream.elementsStartingWith("Pkg/"), c.elements) << c.name;
        const std::string logs = logged() + environment->errors().text();
        EXPECT_NE(logs.find(c.logged), std::string::npos) << c.name << logs;
    }
}

// A field whose msb lies below its lsb is said refused once, when its metadata is read; no
// sample says it again.
TEST_F(InternalSamplesTest, AFieldRefusedInItsMetadataIsNotSaidPerSample) {
    AggrTelemPkgCstateStatus::Impl impl(1);
    const pwr::MetricMetadata record = metricRecord(
        1, {{"P_LISTS_CSTATES-LIST", "Pkg,Gt"}, {"P_LISTS_PKG-LSB", "4"}, {"P_LISTS_PKG-MSB", "3"},
            {"P_LISTS_PKG-STATES", "C0,C2"}});
    EXPECT_EQ(impl.processMetadata(&record), 1);
    ASSERT_EQ(impl.initReports(nullptr, metadata), 0);
    for (uint64_t tsc = 1000; tsc <= 5000; tsc += 1000) {
        send(impl, tsc, telemetryRecord(0), 1);
    }
    impl.finalizeReports();
    EXPECT_EQ(environment->errors().text(), "ERROR: Parsed msb value for PKG is below its lsb. lsb = 4, msb = 3\n");
}

// A status whose value reads all ones was not read: its sample is left out of every list (the
// time up to it is not measured; the next sample reads the state whole and measures its own
// interval), said once.
TEST_F(InternalSamplesTest, APackageStatusReadingAllOnesIsLeftOut) {
    AggrTelemPkgCstateStatus::Impl impl(1);
    const pwr::MetricMetadata record =
        metricRecord(1, {{"P_CSTATES-LIST", "Pkg,Gt"}, {"P_PKG-STATES", "C0"}, {"P_GT-STATES", "RC0"}});
    ASSERT_EQ(impl.processMetadata(&record), 0);
    ASSERT_EQ(impl.initReports(nullptr, metadata), 0);
    EXPECT_EQ(send(impl, 1000, telemetryRecord(0), 1), 0);
    EXPECT_EQ(send(impl, 2000, telemetryRecord(~uint64_t{0}), 1), 1);
    EXPECT_EQ(send(impl, 3000, telemetryRecord(~uint64_t{0}), 1), 1);
    EXPECT_EQ(send(impl, 4000, telemetryRecord(0), 1), 0);
    EXPECT_EQ(send(impl, 5000, telemetryRecord(0), 1), 0);
    impl.finalizeReports();
    EXPECT_EQ(stream.elementsStartingWith(""),
              (std::vector<std::string>{"Pkg/Status=C0@1000", "Gt/Status=RC0@1000", "Pkg/Status=C0@1000",
                                        "Gt/Status=RC0@1000", "Pkg/Status=C0@1000", "Gt/Status=RC0@1000"}));
    EXPECT_EQ(environment->errors().text(),
              "ERROR: dgfx-pkg-cstate-status: The telemetry record of the status reads all ones (no reading); the "
              "samples that read so are left out of the report\n");
}

// A code that a list without Not-C0 does not name is no reading of that list's state: the time
// up to its sample is not measured, never given to the state read next, which measures its own
// interval; the other list keeps every sample. Each such code is said once per list; a
// map's code it lacks stays UNKNOWN, and is said once too.
TEST_F(InternalSamplesTest, AStatusCodeOutsideItsListIsNotMeasured) {
    AggrTelemPkgCstateStatus::Impl impl(1);
    const pwr::MetricMetadata record =
        metricRecord(1, {{"P_LISTS_CSTATES-LIST", "Pkg,Gt"},
                         {"P_LISTS_PKG-LSB", "4"},
                         {"P_LISTS_PKG-MSB", "6"},
                         {"P_LISTS_PKG-STATES", "C0,C2"},
                         {"P_LISTS_GT-LSB", "8"},
                         {"P_LISTS_GT-MSB", "11"},
                         {"P_LISTS_GT-STATES", "RC0,RC1,RC2,RC3,RC4,RC5,RC6"}});
    ASSERT_EQ(impl.processMetadata(&record), 0);
    ASSERT_EQ(impl.initReports(nullptr, metadata), 0);
    // Gt reads 15 at 2000 and 2500; Pkg reads 7 at 4000.
    for (const auto& [tsc, raw] : std::vector<std::pair<uint64_t, uint64_t>>{
             {1000, 0x000}, {2000, 0xF00}, {2500, 0xF00}, {3000, 0x000}, {4000, 0x070}, {5000, 0x010}, {6000, 0x000}}) {
        EXPECT_EQ(send(impl, tsc, telemetryRecord(raw), 1), 0) << tsc;
    }
    impl.finalizeReports();
    // Each element with the time it covers: Pkg's 4000 is left out, 5000 its own interval;
    // Gt's 2000 and 2500 are left out, 3000 covers the 500 ticks since 2500.
    EXPECT_EQ(stream.elementsStartingWith("Pkg/"),
              (std::vector<std::string>{"Pkg/Status=C0@1000", "Pkg/Status=C0@1000", "Pkg/Status=C0@500",
                                        "Pkg/Status=C0@500", "Pkg/Status=C2@1000", "Pkg/Status=C0@1000"}));
    EXPECT_EQ(stream.elementsStartingWith("Gt/"),
              (std::vector<std::string>{"Gt/Status=RC0@1000", "Gt/Status=RC0@500", "Gt/Status=RC0@1000",
                                        "Gt/Status=RC0@1000", "Gt/Status=RC0@1000"}));
    EXPECT_EQ(environment->errors().text(),
              "ERROR: dgfx-pkg-cstate-status: The Gt field reads 15, a code its list does not name "
              "(0=RC0,1=RC1,2=RC2,3=RC3,4=RC4,5=RC5,6=RC6); the time of the samples that read so is not measured "
              "(Unknown)\n"
              "ERROR: dgfx-pkg-cstate-status: The Pkg field reads 7, a code its list does not name (0=C0,1=C2); "
              "the time of the samples that read so is not measured (Unknown)\n");

    environment->errors().clear();
    AggrTelemGTRCstateStatus::Impl render(1);
    const pwr::MetricMetadata map =
        metricRecord(1, {{"F_MASK-LOW", "8"}, {"F_MASK-HIGH", "11"}, {"F_STATE-MAP", "6-RC6,0-RC0"}});
    ASSERT_EQ(render.processMetadata(&map), 0);
    ASSERT_EQ(render.initReports(nullptr, metadata), 0);
    for (uint64_t tsc = 1000; tsc <= 3000; tsc += 1000) {
        EXPECT_EQ(send(render, tsc, telemetryRecord(0xF00), 1), 0);
    }
    EXPECT_EQ(environment->errors().text(),
              "ERROR: dgfx-cstate-status: The STATUS field reads 15, a code its map does not name (0=RC0,6=RC6); "
              "its time is UNKNOWN\n");
}

TEST_F(InternalSamplesTest, PackageStatusRefusesShortPayloadsAndKeepsTheDefaultTitle) {
    AggrTelemPkgCstateStatus::Impl impl(1);
    const pwr::MetricMetadata record =
        metricRecord(1, {{"P_CSTATES-LIST", "Pkg,Gt"}, {"P_PKG-STATES", "C0"}, {"P_GT-STATES", "RC0"},
                         {"P_GT-TITLE", "Render"}});
    ASSERT_EQ(impl.processMetadata(&record), 0);
    ASSERT_EQ(impl.initReports(nullptr, metadata), 0);
    ASSERT_EQ(impl.metrics().size(), 2u);
    EXPECT_EQ(impl.metrics()[0]->getName(), "Discrete Graphics Pkg C-State Status");
    EXPECT_EQ(impl.metrics()[1]->getName(), "Discrete Graphics Render C-State Status");
    EXPECT_EQ(send(impl, 1000, {}, 1), 1);
    EXPECT_EQ(send(impl, 1000, std::vector<uint8_t>(15, 0), 1), 1);
    // A record the driver could not read (GUID 0) is no status of value 0: left out, said once.
    EXPECT_EQ(send(impl, 500, std::vector<uint8_t>(16, 0), 1), 1);
    EXPECT_EQ(send(impl, 700, std::vector<uint8_t>(16, 0), 1), 1);
    EXPECT_EQ(send(impl, 1000, telemetryRecord(0), 1), 0);  // value 0: C0 and RC0
    impl.finalizeReports();
    EXPECT_EQ(stream.elementsStartingWith(""), (std::vector<std::string>{"Pkg/Status=C0@1000", "Gt/Status=RC0@1000"}));
    const std::string text = environment->errors().text() + environment->debug().text();
    const std::string said = "ERROR: dgfx-pkg-cstate-status: The telemetry record of counter COUNTER0";
    const std::size_t at = text.find(said);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.find(said, at + 1), std::string::npos) << text;
}

TEST_F(InternalSamplesTest, RenderStatusField) {
    struct Case {
        const char* name;
        pwr::MetadataValues values;
        uint64_t raw;
        std::vector<std::string> elements;
        const char* logged;
    };
    const Case cases[] = {
        {"low 8, high 11, R 0xA00 gives 0xA", {{"F_MASK-LOW", "8"}, {"F_MASK-HIGH", "11"}, {"F_STATE-MAP", "10-RCX"}},
         0xA00, {"Graphics/Status=RCX@1000"}, ""},
        {"V 6 gives RC6", {{"F_MASK-LOW", "8"}, {"F_MASK-HIGH", "11"}, {"F_STATE-MAP", "0-RC0,6-RC6"}}, 0x600,
         {"Graphics/Status=RC6@1000"}, ""},
        {"V 3 is UNKNOWN", {{"F_MASK-LOW", "8"}, {"F_MASK-HIGH", "11"}, {"F_STATE-MAP", "0-RC0,6-RC6"}}, 0x300,
         {"Graphics/Status=UNKNOWN@1000"}, "Could not find status value 0x3 in the state map"},
        {"V 15, the field's top code, is UNKNOWN when the map lacks it",
         {{"F_MASK-LOW", "8"}, {"F_MASK-HIGH", "11"}, {"F_STATE-MAP", "0-RC0,6-RC6"}}, 0xF00,
         {"Graphics/Status=UNKNOWN@1000"}, "Could not find status value 0xf in the state map"},
        {"V 15 is the state the map gives it", {{"F_MASK-LOW", "8"}, {"F_MASK-HIGH", "11"}, {"F_STATE-MAP", "0-RC0,15-RC15"}},
         0xF00, {"Graphics/Status=RC15@1000"}, ""},
        {"malformed items are skipped", {{"F_STATE-MAP", "RC0,1-A-B,1-RC1"}}, 1, {"Graphics/Status=RC1@1000"},
         "ERROR: gt rcstate status value map not configured correctly.\n"},
        {"without masks the field is bit 0", {{"F_STATE-MAP", "0-RC0,1-RC1"}}, 0xFE, {"Graphics/Status=RC0@1000"}, ""},
    };
    for (const Case& c : cases) {
        stream.clear();
        environment->debug().clear();
        environment->errors().clear();
        AggrTelemGTRCstateStatus::Impl impl(1);
        const pwr::MetricMetadata record = metricRecord(1, c.values);
        EXPECT_EQ(impl.processMetadata(&record), 0) << c.name;
        ASSERT_EQ(impl.initReports(nullptr, metadata), 0) << c.name;
        EXPECT_EQ(send(impl, 1000, telemetryRecord(c.raw), 1), 0) << c.name;
        impl.finalizeReports();
        EXPECT_EQ(stream.elementsStartingWith(""), c.elements) << c.name;
        const std::string logs = logged() + environment->errors().text();
        EXPECT_NE(logs.find(c.logged), std::string::npos) << c.name << logs;
    }
}

TEST_F(InternalSamplesTest, RenderStatusResetsAndRefusals) {
    // A field that cannot be read out of the 64-bit value is refused with its metadata, and
    // then reports nothing rather than the state of value 0 for every sample; a later record
    // does not lift the refusal.
    struct Refused {
        const char* name;
        pwr::MetadataValues values;
        const char* logged;
    };
    const Refused refusals[] = {
        {"high below low", {{"F_MASK-LOW", "11"}, {"F_MASK-HIGH", "8"}}, "is below its low bit"},
        {"high bit 70", {{"F_MASK-LOW", "8"}, {"F_MASK-HIGH", "70"}, {"F_STATE-MAP", "0-RC0,6-RC6"}},
         "ERROR: Parsed MASK-HIGH value for dgfx-cstate-status is invalid. Value = 70\n"},
        {"low bit 64", {{"F_MASK-LOW", "64"}, {"F_MASK-HIGH", "63"}},
         "ERROR: Parsed MASK-LOW value for dgfx-cstate-status is invalid. Value = 64\n"},
        {"high bit 300, 44 in eight bits", {{"F_MASK-HIGH", "300"}, {"F_STATE-MAP", "0-RC0"}},
         "ERROR: Parsed MASK-HIGH value for dgfx-cstate-status is invalid. Value = 300\n"},
    };
    for (const Refused& c : refusals) {
        SCOPED_TRACE(c.name);
        stream.clear();
        environment->errors().clear();
        AggrTelemGTRCstateStatus::Impl impl(1);
        const pwr::MetricMetadata record = metricRecord(1, c.values);
        EXPECT_EQ(impl.processMetadata(&record), 1);
        EXPECT_NE(environment->errors().text().find(c.logged), std::string::npos) << environment->errors().text();
        const pwr::MetricMetadata later = metricRecord(1, {{"F_STATE-MAP", "0-RC0"}});
        EXPECT_EQ(impl.processMetadata(&later), 1);
        ASSERT_EQ(impl.initReports(nullptr, metadata), 0);
        EXPECT_EQ(send(impl, 1000, telemetryRecord(0x600), 1), 1);
        EXPECT_EQ(send(impl, 2000, telemetryRecord(0), 1), 1);
        impl.finalizeReports();
        EXPECT_TRUE(stream.elementsStartingWith("").empty());
    }
    stream.clear();

    AggrTelemGTRCstateStatus::Impl sound(1);
    const pwr::MetricMetadata map = metricRecord(1, {{"F_STATE-MAP", "0-RC0"}});
    ASSERT_EQ(sound.processMetadata(&map), 0);
    ASSERT_EQ(sound.initReports(nullptr, metadata), 0);
    EXPECT_EQ(sound.process(metadata, nullptr), 0);
    EXPECT_EQ(send(sound, 1000, {}, 1), 1);
    EXPECT_EQ(send(sound, 1000, std::vector<uint8_t>(12, 0), 1), 1);
    sound.pendingReset().record(2, 2000);
    EXPECT_EQ(send(sound, 2000, telemetryRecord(0), 1), 0);  // dropped: a system reset
    sound.pendingReset().record(5, 3000);
    EXPECT_EQ(send(sound, 3000, telemetryRecord(0), 1), 0);
    sound.finalizeReports();
    EXPECT_EQ(stream.elementsStartingWith(""), std::vector<std::string>{"Graphics/Status=RC0@3000"});
}

}  // namespace
