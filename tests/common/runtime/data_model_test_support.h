// Test helpers for the data model: a stream with a writer that records what is pushed
// into it (common/framework/recording_writer.h), and a fixture that gives every test a
// fresh data model.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/framework/recording_writer.h"
#include "runtime/data.h"
#include "runtime/table_message.h"
#include "runtime/unique_id.h"
#include "runtime/writer_message.h"

namespace pwr::test {

// The value, set and then invalidated.
inline pwr::Data invalidated(pwr::Data value) {
    value.invalidate();
    return value;
}

// Every test starts and ends without a registry: the standard quantities are made at the
// first use. Ids (of handles and of messages) go on from the earlier tests: they are
// never reset.
class DataModelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        pwr::UniqueId::initialize();
        pwr::UniqueId::destroy();
    }
    void TearDown() override { pwr::UniqueId::destroy(); }
};

}  // namespace pwr::test
