// The memory controller's state residency: DCLK, SR and CKE deltas summed over the samples
// after the first, and the table of the three states' shares.
#include "plugins/platform/telemetry/aggr_telem_mem_state_instance.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/framework/framework_test_access.h"
#include "common/metrics/metric_test_support.h"
#include "framework/metadata.h"
#include "plugins/driver_message.h"
#include "plugins/platform/telemetry_payload.h"
#include "runtime/data_handle.h"
#include "runtime/unique_id.h"

namespace {

using pwr::test::kSocGuid;

// The rows of the static tables that reach the writers, a cell without a value as "-".
class StaticTableCells : public WriterPlugin {
  public:
    StaticTableCells() : WriterPlugin("static-table-cells"), m_writers{this} {
        m_stream = PluginFrameworkTestAccess::newStream(m_writers);
    }
    ~StaticTableCells() override { PluginFrameworkTestAccess::deleteStream(m_stream); }
    int openOutput(const std::string&, bool) override { return 0; }
    int closeOutput() override { return 0; }
    WriterStream* stream() const { return m_stream; }

    std::string title;
    std::vector<std::vector<std::string>> rows;  // the head's column names first

  private:
    int writeMessage(const pwr::MetricContainerInfoMessage& message) override {
        const pwr::TableMessage* table = message.getStaticTableRowInfo();
        if (table == nullptr) {
            return 0;
        }
        title = table->getTitle();
        std::vector<std::string> cells;
        for (auto field = table->fieldBegin(); field != table->fieldEnd(); ++field) {
            std::string text;
            bool valid = false;
            cells.push_back(rows.empty()
                                ? (*field)->getName()
                                : (table->getFieldAsString(*field, text, valid) == 0 && valid ? text : "-"));
        }
        rows.push_back(cells);
        return 0;
    }

    WriterStream::WriterSet m_writers;
    WriterStream* m_stream = nullptr;
};

class MemStateTest : public pwr::test::MetricTest {
  protected:
    void SetUp() override {
        MetricTest::SetUp();
        environment->env().setWriterStream(cells.stream());
        pwr::UniqueIdRegistry::getInstance();  // makes the standard quantities
        metadata.buildTopology("0 0 0 0 -1 -1", 0);
        ASSERT_EQ(pwr::DataHandleProvider::initTopology(metadata), 0);  // the system entity
        instance = std::make_unique<AggrTelemMemStateInstance>(1, 0, "mem-state", "Memory Controller State",
                                                               "", "PMT-MEM-STATE");
    }
    // One counter per IP, in this order, and the multiplier (none when empty).
    void setUp(const std::vector<std::string>& ips, const std::string& multiplier = "1") {
        std::vector<std::string> counters;
        pwr::MetricMetadata settings(1, 0);
        for (std::size_t k = 0; k < ips.size(); ++k) {
            counters.push_back("COUNTER" + std::to_string(k));
            settings.addValue("X_" + ips[k] + "-COUNTER" + std::to_string(k) + "_BITS", "31:0");
        }
        if (!multiplier.empty()) {
            settings.addValue("X_CFG_MULTIPLIER", multiplier);
        }
        ASSERT_EQ(instance->processMetadata(pwr::test::counterOrder(0, counters).get()), 0);
        ASSERT_EQ(instance->processMetadata(&settings), 0);
        ASSERT_EQ(instance->initReports(nullptr, metadata), 0);
    }
    int sample(uint64_t tsc, const std::vector<uint64_t>& values, std::size_t extraBytes = 0) {
        std::vector<pwr::test::TelemetryRecord> records;
        for (uint64_t value : values) {
            records.push_back({kSocGuid, 0, value});
        }
        auto message =
            pwr::test::driverMessage(tsc, {1, 0, 0, 0}, pwr::test::telemetryPayload(records, extraBytes));
        return instance->process(metadata, &message->record);
    }

    StaticTableCells cells;
    std::unique_ptr<AggrTelemMemStateInstance> instance;
};

TEST(MemStateRowsTest, SharesOfTheDclkCycles) {
    struct Case {
        uint64_t dclk, sr, cke;
        bool overcounted;
        double active, cke_, sr_;  // percent
        uint64_t activeCycles, srCycles;
    };
    const Case cases[] = {
        {1000, 700, 100, false, 60.0, 10.0, 30.0, 600, 300},
        {1000, 100, 200, true, 0.0, 20.0, 90.0, 0, 900},
        {3, 2, 0, false, 200.0 / 3, 0.0, 33.33, 2, 1},
        {1000, 1500, 0, true, 0.0, 0.0, 0.0, 0, 0},  // SR counters past the DCLK cycles leave none
    };
    for (const Case& c : cases) {
        bool overcounted = false;
        const auto rows = AggrTelemMemStateInstance::stateRows(c.dclk, c.sr, c.cke, overcounted);
        ASSERT_EQ(rows.size(), 3u);
        EXPECT_EQ(overcounted, c.overcounted) << c.dclk << " " << c.sr << " " << c.cke;
        EXPECT_EQ(std::string(rows[0].name), "Active");
        EXPECT_DOUBLE_EQ(rows[0].percent, c.active);
        EXPECT_EQ(rows[0].cycles, c.activeCycles);
        EXPECT_EQ(std::string(rows[1].name), "CKE (Clock Enable) Power Down");
        EXPECT_DOUBLE_EQ(rows[1].percent, c.cke_);
        EXPECT_EQ(std::string(rows[2].name), "SR (Self Refresh)");
        EXPECT_DOUBLE_EQ(rows[2].percent, c.sr_);
        EXPECT_EQ(rows[2].cycles, c.srCycles);
    }
}

// The first sample is the baseline: 5000, 2000, 500 then 6000, 2400, 600 count 1000, 400, 100.
TEST_F(MemStateTest, TheFirstSampleIsTheBaseline) {
    setUp({"RATIO-LOW", "SR", "CKE"});
    EXPECT_EQ(sample(100, {5000, 2000, 500}), 0);
    EXPECT_EQ(instance->dclkTotal(), 0u);
    EXPECT_EQ(sample(200, {6000, 2400, 600}), 0);
    EXPECT_EQ(instance->dclkTotal(), 1000u);
    EXPECT_EQ(instance->srSum(), 400u);
    EXPECT_EQ(instance->ckeSum(), 100u);
    // An 8-byte payload changes nothing; a payload with fewer records than counters is refused.
    EXPECT_EQ(sample(300, {}, 8), 0);
    EXPECT_EQ(sample(400, {1, 2}), 1);
    EXPECT_EQ(instance->dclkTotal(), 1000u);
    // Metadata naming a fourth counter: the next sample is a new baseline.
    ASSERT_EQ(instance->processMetadata(pwr::test::counterOrder(0, {"COUNTER3"}).get()), 0);
    EXPECT_EQ(sample(500, {9000, 9000, 9000, 9000}), 0);
    EXPECT_EQ(instance->dclkTotal(), 1000u);
    instance->finalizeReports();
    EXPECT_EQ(cells.title, "Memory Controller State Summary: Residency (Percentage and Cycles)");
    EXPECT_EQ(cells.rows,
              (std::vector<std::vector<std::string>>{{"State", "Residency (%)", "DCLK Cycles"},
                                                     {"Active", "30.00", "300"},
                                                     {"CKE (Clock Enable) Power Down", "10.00", "100"},
                                                     {"SR (Self Refresh)", "60.00", "600"}}));
}

// A field counts across its own wrap: SR from 0xFFFFFF00 to 0x100 in its 32 bits moved on by 512.
TEST_F(MemStateTest, AFieldCountsAcrossItsWrap) {
    setUp({"RATIO-LOW", "SR", "CKE"});
    EXPECT_EQ(sample(100, {5000, 0xFFFFFF00, 500}), 0);
    EXPECT_EQ(sample(200, {6000, 0x100, 600}), 0);
    EXPECT_EQ(instance->srSum(), 512u);
}

// A 64-bit DCLK count that goes back has restarted: that interval is not counted, and the
// next is measured from the restarted counters. A field that restarts on its own takes no
// more cycles than the interval's DCLK cycles.
TEST_F(MemStateTest, ARestartIsNotCountedAndNoStateTakesMoreThanTheInterval) {
    setUp({"RATIO-LOW", "RATIO-HIGH", "SR", "CKE"});
    EXPECT_EQ(sample(100, {1000, 7, 300, 100}), 0);
    EXPECT_EQ(sample(200, {2000, 7, 600, 200}), 0);
    EXPECT_EQ(sample(300, {500, 0, 150, 50}), 0) << "restarted";
    // Said once at the default verbosity, as every counter's reset is.
    EXPECT_NE(environment->errors().text().find(
                  "ERROR: mem-state: The DCLK count went from 30064773072 to 500, more than it can count in "),
              std::string::npos)
        << environment->errors().text();
    EXPECT_EQ(sample(400, {1500, 0, 450, 150}), 0);
    EXPECT_EQ(instance->dclkTotal(), 2000u);
    EXPECT_EQ(instance->srSum(), 600u);
    EXPECT_EQ(instance->ckeSum(), 200u);
    EXPECT_EQ(sample(500, {2500, 0, 10, 250}), 0) << "the SR field alone restarted";
    EXPECT_NE(logged().find("WARNING: mem-state: A delta of 4294966856 cycles in counter COUNTER2 is more than the "
                            "interval's 1000 DCLK cycles; capped"),
              std::string::npos)
        << logged();
    EXPECT_EQ(instance->dclkTotal(), 3000u);
    EXPECT_EQ(instance->srSum(), 1600u);
    EXPECT_EQ(instance->ckeSum(), 300u);
}

// The SR and CKE fields count at most once per DCLK cycle: an interval of 2^32 DCLK cycles or
// more may have taken their 32 bits round more than once. Such an interval is not measured
// (Unknown), said once with the poll interval that measures it, and the next is measured from
// its sample; the intervals around it keep their numbers.
TEST_F(MemStateTest, AnIntervalOfMoreCyclesThanAFieldHoldsIsUnknown) {
    metadata.pvaClockFreqMHz = 1.0f;  // 1000 ticks a millisecond
    environment->env().setVerbosity(PW_LOG_LEVEL_ERROR);
    setUp({"RATIO-LOW", "RATIO-HIGH", "SR", "CKE"});
    EXPECT_EQ(sample(100000, {0, 0, 0, 0}), 0);
    EXPECT_EQ(sample(200000, {1000, 0, 600, 100}), 0);
    // 2^32 + 1000 cycles: SR went round once and on by 600 (or more often), CKE likewise.
    EXPECT_EQ(sample(300000, {2000, 1, 1200, 200}), 0);
    EXPECT_EQ(sample(400000, {3000, 1, 1800, 300}), 0);
    EXPECT_EQ(instance->dclkTotal(), 2000u);
    EXPECT_EQ(instance->srSum(), 1200u);
    EXPECT_EQ(instance->ckeSum(), 200u);
    instance->finalizeReports();
    EXPECT_EQ(cells.rows, (std::vector<std::vector<std::string>>{{"State", "Residency (%)", "DCLK Cycles"},
                                                                 {"Active", "33.33", "1000"},
                                                                 {"CKE (Clock Enable) Power Down", "6.66", "200"},
                                                                 {"SR (Self Refresh)", "26.66", "800"},
                                                                 {"Unknown", "33.33", "-"}}));
    const std::string errors = environment->errors().text();
    const std::string said = "ERROR: mem-state: The SR field (bits 31:0) of counter COUNTER2 is 32 bits wide and can "
                             "pass its whole range in 100 ms; the intervals of 100 ms are left out of the report (not "
                             "measured, Unknown): a poll interval of 49 ms (-n 49) measures it\n";
    EXPECT_NE(errors.find(said), std::string::npos) << errors;
    EXPECT_EQ(errors.find(said), errors.rfind(said)) << errors;
    EXPECT_NE(errors.find("CKE field (bits 31:0) of counter COUNTER3"), std::string::npos) << errors;
}

TEST_F(MemStateTest, SelfRefreshFieldsAverageAndRatioNamesComeFirst) {
    setUp({"RATIO-LOW", "SR-A", "SR-B", "RATIO-HIGH-SR", "CKE"});
    // The low half wraps into the high one: 21 cycles (fewer than the 32-bit fields hold).
    EXPECT_EQ(sample(100, {0xFFFFFFF0, 0, 0, 0, 0}), 0);
    EXPECT_EQ(sample(200, {5, 10, 13, 1, 0}), 0);
    EXPECT_EQ(instance->srSum(), 11u) << "the average of 10 and 13";
    EXPECT_EQ(instance->dclkTotal(), 21u) << "RATIO-HIGH-SR is the high half";
    EXPECT_EQ(instance->ckeSum(), 0u);
}

// Without a multiplier no DCLK cycle counts: every sample fails, the note comes once, and the
// table's cells stay empty.
TEST_F(MemStateTest, NoDclkCyclesLeaveTheTableEmpty) {
    environment->env().setVerbosity(PW_LOG_LEVEL_ERROR);
    setUp({"RATIO-LOW", "SR", "CKE"}, "");
    EXPECT_EQ(sample(100, {0, 0, 0}), 0);
    EXPECT_EQ(sample(200, {1000, 10, 10}), 1);
    EXPECT_EQ(sample(300, {2000, 20, 20}), 1);
    EXPECT_EQ(
        environment->errors().text(),
        "Note: Memory Controller DCLK cycles are zero in feature \"mem-state\" -- output reports will be "
        "empty! \n");
    instance->finalizeReports();
    EXPECT_EQ(cells.rows, (std::vector<std::vector<std::string>>{{"State", "Residency (%)", "DCLK Cycles"},
                                                                 {"Active", "-", "-"},
                                                                 {"CKE (Clock Enable) Power Down", "-", "-"},
                                                                 {"SR (Self Refresh)", "-", "-"}}));
}

// An interval that holds a sleep, and those up to and after a sample with a record not read,
// are not measured: the totals leave their cycles out, the states share the measured time and
// "Unknown" the rest (without cycles, which were not counted). Each gap here takes 100 of the
// 400 ticks of the run.
TEST_F(MemStateTest, TimeNotMeasuredIsUnknown) {
    struct Case {
        const char* name;
        bool sleep;                                         // else the sample at 350 is not read whole:
        std::vector<pwr::test::TelemetryRecord> at350;      // its records
        const char* said;                                   // the loss, said once
    };
    const Case cases[] = {
        {"a sleep", true, {}, ""},
        {"a record not read", false, {{kSocGuid, 0, 2500}, {0, 0, 0}, {kSocGuid, 0, 250}},
         "ERROR: mem-state: The telemetry record of counter COUNTER1 of the endpoint at position 0 cannot be read"},
        {"a value of all ones", false, {{kSocGuid, 0, 2500}, {kSocGuid, 0, ~uint64_t{0}}, {kSocGuid, 0, 250}},
         "ERROR: mem-state: The telemetry record of counter COUNTER1 reads all ones (no reading); the samples that "
         "read so are left out of the report\n"},
    };
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        cells.rows.clear();
        environment->env().setVerbosity(PW_LOG_LEVEL_ERROR);
        setUp({"RATIO-LOW", "SR", "CKE"});
        if (c.sleep) {
            environment->env().addSystemStateEvent(330, 4);
            environment->env().addSystemStateEvent(370, 1);
        }
        EXPECT_EQ(sample(100, {0, 0, 0}), 0) << c.name;
        EXPECT_EQ(sample(200, {1000, 400, 100}), 0) << c.name;
        EXPECT_EQ(sample(300, {2000, 800, 200}), 0) << c.name;
        if (!c.sleep) {
            auto message = pwr::test::driverMessage(350, {1, 0, 0, 0}, pwr::test::telemetryPayload(c.at350));
            EXPECT_EQ(instance->process(metadata, &message->record), 0) << c.name;
        }
        EXPECT_EQ(sample(400, {9000, 9000, 9000}), 0) << c.name;
        EXPECT_EQ(sample(500, {10000, 9400, 9100}), 0) << c.name;
        EXPECT_EQ(instance->dclkTotal(), 3000u) << c.name;
        instance->finalizeReports();
        EXPECT_EQ(cells.rows, (std::vector<std::vector<std::string>>{{"State", "Residency (%)", "DCLK Cycles"},
                                                                     {"Active", "22.50", "900"},
                                                                     {"CKE (Clock Enable) Power Down", "7.50", "300"},
                                                                     {"SR (Self Refresh)", "45.00", "1800"},
                                                                     {"Unknown", "25.00", "-"}}))
            << c.name;
        const std::string errors = environment->errors().text();
        EXPECT_EQ(errors.find(c.said), *c.said == 0 ? 0u : errors.rfind(c.said)) << c.name << errors;
        EXPECT_NE(errors.find(c.said), std::string::npos) << c.name << errors;
    }
}

// A sleep still open at the stop takes the time from the last sample to the stop: Unknown.
TEST_F(MemStateTest, ASleepOpenAtTheStopIsUnknownToTheStop) {
    metadata.stopTSC = 500;
    environment->env().addSystemStateEvent(450, 4);
    setUp({"RATIO-LOW", "SR", "CKE"});
    EXPECT_EQ(sample(100, {0, 0, 0}), 0);
    EXPECT_EQ(sample(200, {1000, 400, 100}), 0);
    EXPECT_EQ(sample(300, {2000, 800, 200}), 0);
    EXPECT_EQ(sample(400, {3000, 1200, 300}), 0);
    instance->finalizeReports();
    EXPECT_EQ(cells.rows, (std::vector<std::vector<std::string>>{{"State", "Residency (%)", "DCLK Cycles"},
                                                                 {"Active", "22.50", "900"},
                                                                 {"CKE (Clock Enable) Power Down", "7.50", "300"},
                                                                 {"SR (Self Refresh)", "45.00", "1800"},
                                                                 {"Unknown", "25.00", "-"}}));
}

TEST_F(MemStateTest, OvercountingIsReported) {
    setUp({"RATIO-LOW", "SR", "CKE"});
    EXPECT_EQ(sample(100, {0, 0, 0}), 0);
    EXPECT_EQ(sample(200, {1000, 100, 200}), 0);
    instance->finalizeReports();
    EXPECT_NE(logged().find("WARNING: mem-state: Overcounting detected with sum of SR and CKE cycles!\n"),
              std::string::npos);
    ASSERT_EQ(cells.rows.size(), 4u);
    EXPECT_EQ(cells.rows[1], (std::vector<std::string>{"Active", "0.00", "0"}));
    EXPECT_EQ(cells.rows[3], (std::vector<std::string>{"SR (Self Refresh)", "90.00", "900"}));
}

}  // namespace
