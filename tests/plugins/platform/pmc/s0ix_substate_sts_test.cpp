// S0ix substate status: the bit maps of the configuration read the status words by position,
// and every mapped IP block is "In State" or "Not In State" at each sample.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/metrics/metric_test_support.h"
#include "framework/metadata.h"
#include "plugins/driver_message.h"
#include "plugins/platform/pmc/s0ix_substate_sts.h"
#include "runtime/unique_id.h"

namespace {

std::vector<uint8_t> words(const std::vector<uint32_t>& values, std::size_t extraBytes = 0) {
    std::vector<uint8_t> bytes(values.size() * 4 + extraBytes);
    if (!values.empty()) {
        std::memcpy(bytes.data(), values.data(), values.size() * 4);
    }
    return bytes;
}

class S0ixSubstateStsTest : public pwr::test::MetricTest {
  protected:
    void SetUp() override {
        MetricTest::SetUp();
        environment->env().setWriterStream(stream.stream());
        pwr::UniqueIdRegistry::getInstance();
        instance = std::make_unique<S0ixSubstateStsInstance>(1, 0, "s0ix-subs-status", "S0ix Substate Status",
                                                             "S0IX-SUBS-STATUS");
    }
    int setUp(const pwr::MetadataValues& values) {
        pwr::MetricMetadata record(1, 0);
        for (const auto& [key, value] : values) {
            record.addValue(key, value);
        }
        EXPECT_EQ(instance->processMetadata(&record), 0);
        return instance->initReports(nullptr, metadata);
    }
    int sample(uint64_t tsc, const std::vector<uint32_t>& values, std::size_t extraBytes = 0) {
        auto message = pwr::test::driverMessage(tsc, {1, 0, 0, 0}, words(values, extraBytes));
        return instance->process(metadata, &message->record);
    }
    std::map<std::string, uint64_t> everObserved() { return instance->summary()->everObserved(); }

    std::unique_ptr<S0ixSubstateStsInstance> instance;
};

TEST_F(S0ixSubstateStsTest, BitsOfEachWordByPosition) {
    // R2's map comes first, so word 0 is read with it; X's second bit is ignored; bit 40 is
    // never set.
    ASSERT_EQ(setUp({{"P_R2-MAP_A", "1"},
                     {"P_R1-MAP_X", "5"},
                     {"P_R1-MAP_Y", "40"},
                     {"P_R1-MAP_X", "3"},
                     {"P_R1-MAP_Z", "0"}}),
              0);
    EXPECT_EQ(sample(1000, {0x2, 0x20}), 0);
    EXPECT_EQ(sample(2000, {0x0, 0x08}), 0);
    EXPECT_EQ(everObserved(), (std::map<std::string, uint64_t>{
                                  {"A: R2", 1}, {"X: R1", 1}, {"Y: R1", 0}, {"Z: R1", 0}}));
}

// A register reading all ones was not read: its blocks are never "in state" from it (a block
// only ever read so has no row), the other register keeps its rows, and the loss is said once.
TEST_F(S0ixSubstateStsTest, ARegisterReadingAllOnesGivesNoState) {
    ASSERT_EQ(setUp({{"P_R1-MAP_X", "0"}, {"P_R1-MAP_Y", "1"}, {"P_R2-MAP_Z", "2"}}), 0);
    EXPECT_EQ(sample(1000, {0x1, 0xFFFFFFFFu}), 0);
    EXPECT_EQ(sample(2000, {0x0, 0xFFFFFFFFu}), 0);
    instance->finalizeReports();
    EXPECT_EQ(everObserved(), (std::map<std::string, uint64_t>{{"X: R1", 1}, {"Y: R1", 0}}));
    EXPECT_EQ(environment->errors().text(),
              "ERROR: s0ix-subs-status: The status register R2 reads all ones (no reading); the samples that read so "
              "are left out of the report\n");
}

TEST_F(S0ixSubstateStsTest, PayloadsOfAnotherSizeAreRefused) {
    ASSERT_EQ(setUp({{"P_R1-MAP_X", "0"}, {"P_R2-MAP_Y", "0"}}), 0);
    EXPECT_EQ(sample(1000, {1, 1, 1}), 1);
    EXPECT_EQ(sample(1000, {1}), 1);
    EXPECT_EQ(sample(1000, {1, 1}, 2), 1);
    EXPECT_EQ(sample(1000, {}), 1);
    EXPECT_NE(logged().find("WARNING: Number of counter sources from payload doesn't match number of counter "
                            "sources from config file\n"),
              std::string::npos);
    EXPECT_TRUE(everObserved().empty());
}

TEST_F(S0ixSubstateStsTest, ResetReasons) {
    ASSERT_EQ(setUp({{"P_R1-MAP_X", "0"}}), 0);
    ASSERT_EQ(instance->reset(1, 1000, metadata), 0);
    EXPECT_EQ(sample(1000, {1}), 0);
    EXPECT_TRUE(everObserved().empty()) << "a dropped sample records nothing";
    ASSERT_EQ(instance->reset(0, 2000, metadata), 0);
    EXPECT_EQ(sample(2000, {1}), 0);  // handed over as a reset sample: taken in with the next point
    EXPECT_TRUE(everObserved().empty());
    EXPECT_EQ(sample(3000, {0}), 0);
    EXPECT_EQ(everObserved(), (std::map<std::string, uint64_t>{{"X: R1", 1}}));
    EXPECT_EQ(instance->reset(9, 4000, metadata), 1);
}

TEST_F(S0ixSubstateStsTest, KeysWithoutRegisterAndBlockAreSkipped) {
    EXPECT_EQ(setUp({{"P_R1", "0"}, {"ONLY", "1"}}), 1);
    EXPECT_NE(logged().find("WARNING: s0ix substate status metric plugin doesn't have entities correctly set!\n"),
              std::string::npos)
        << logged();
    EXPECT_EQ(sample(1000, {}), 1) << "without entities nothing can be recorded";
}

}  // namespace
