// The number setter of an operation and its immediate reads through the collector of its
// keyword.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/config/scoped_collector_lookup.h"
#include "common/framework/test_plugins.h"
#include "config/operation.h"
#include "framework/metadata.h"
#include "support/test_support.h"

namespace {

using pwr::Operation;

// Keeps the settings it is given and a result buffer, as a hardware operation does.
class ReadableOperation : public Operation {
  public:
    ReadableOperation() : Operation("MSR") {}
    using Operation::set;
    int set(const std::string& key, const std::string& value) override {
        settings.emplace_back(key, value);
        return 7;
    }
    pwr::OperationMetadata* getOperationMetadata() const override { return nullptr; }
    Operation* clone() const override { return new ReadableOperation(*this); }
    const std::vector<uint8_t>* getResultBuffer() const override { return &result; }

    std::vector<std::pair<std::string, std::string>> settings;
    std::vector<uint8_t> result;
};

class ImmediateReadTest : public ::testing::Test {
  protected:
    pwr::test::TestCollectorPlugin collector;
    pwr::test::ScopedCollectorLookup lookup{"MSR", &collector};
};

TEST(OperationNumberTest, ANumberIsSetAsItsDecimalText) {
    ReadableOperation operation;
    EXPECT_EQ(operation.set("SIZE", 8u), 7);
    EXPECT_EQ(operation.set("VALUE", 4294967295u), 7);
    EXPECT_EQ(operation.settings,
              (std::vector<std::pair<std::string, std::string>>{{"SIZE", "8"}, {"VALUE", "4294967295"}}));
}

// The first 4 or 8 bytes of the result, little-endian; a failed read or a result too short
// for the value fails and leaves the value alone.
TEST_F(ImmediateReadTest, TheResultIsReadLittleEndianWhenItIsLongEnough) {
    struct Case {
        std::vector<uint8_t> result;
        int collectorResult;
        int status32;
        uint32_t value32;
        int status64;
        uint64_t value64;
    };
    const Case cases[] = {
        {{0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE, 0x01}, 0, 0, 0x76543210u, 0, 0xFEDCBA9876543210ull},
        {{0x78, 0x56, 0x34, 0x12}, 0, 0, 0x12345678u, -1, 99},
        {{0x01, 0x02}, 0, -1, 99, -1, 99},
        {{}, 0, -1, 99, -1, 99},
        // A failed read gives the collector's result (a caller tells no reading from a failure).
        {{1, 2, 3, 4, 5, 6, 7, 8}, 3, 3, 99, 3, 99},
    };
    for (const Case& c : cases) {
        pwr::test::ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
        ReadableOperation operation;
        operation.setName("PKG_ENERGY");
        operation.result = c.result;
        collector.operationResult = c.collectorResult;
        uint32_t value32 = 99;
        uint64_t value64 = 99;
        EXPECT_EQ(operation.immediateRead(value32), c.status32) << c.result.size();
        EXPECT_EQ(value32, c.value32) << c.result.size();
        EXPECT_EQ(operation.immediateRead(value64), c.status64) << c.result.size();
        EXPECT_EQ(value64, c.value64) << c.result.size();
        if (c.collectorResult == 0 && c.result.size() < 8) {
            EXPECT_NE(env.debug().text().find("WARNING: PKG_ENERGY: the immediate read gave " +
                                              std::to_string(c.result.size()) + " bytes, 8 needed\n"),
                      std::string::npos);
        }
    }
    EXPECT_EQ(collector.calls.front(), "read PKG_ENERGY on ANY");
}

// An operation that keeps no result cannot be read at once, even when its collector
// reads it.
TEST_F(ImmediateReadTest, AnOperationWithoutResultBufferFails) {
    class BareOperation : public Operation {
      public:
        BareOperation() : Operation("MSR") {}
        int set(const std::string&, const std::string&) override { return 0; }
        pwr::OperationMetadata* getOperationMetadata() const override { return nullptr; }
        Operation* clone() const override { return new BareOperation(*this); }
    };
    pwr::test::ScopedEnvironment env;
    BareOperation operation;
    uint32_t value = 5;
    EXPECT_EQ(operation.immediateRead(value), -1);
    EXPECT_EQ(value, 5u);
    EXPECT_EQ(collector.calls.size(), 1u);
}

}  // namespace
