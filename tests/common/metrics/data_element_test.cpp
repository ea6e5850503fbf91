/*
 * Checks the rules a DataElement keeps for its entity, descriptor and value: null arguments are
 * refused with a warning, and a copy holds its own value. Log texts are compared whole, so the
 * order of the calls in a test is also the expected order of the warnings.
 */
#include "metrics/data_element.h"

#include <gtest/gtest.h>

#include <string>

#include "metric_test_support.h"
#include "runtime/descriptions.h"

namespace {

using pwr::Data;
using pwr::DataElement;

class DataElementTest : public pwr::test::MetricTest {
  protected:
    void SetUp() override {
        MetricTest::SetUp();
        entity = pwr::EntityHandle::create("CPU0", nullptr);
        state = descriptor("C6");
    }
    const pwr::EntityHandle* entity = nullptr;
    const pwr::DataDescriptor* state = nullptr;
};

TEST_F(DataElementTest, FreshElementHasNoValue) {
    DataElement e(entity, nullptr);
    // A missing value comes back as a null pointer, so callers have to test for it before
    // dereferencing.
    EXPECT_EQ(e.getValue(), nullptr);
    EXPECT_EQ(e.getZelvoDescriptor(), nullptr);
    EXPECT_EQ(logged(),
              "WARNING: Value is not set in the DataElement object. Returning an invalid Data "
              "object.\nWARNING: Zelvo descriptor is not set. Was this DataElement objectever added to "
              "Metric before calling getZelvoDescriptor?\n");
}

TEST_F(DataElementTest, SettersRefuseNullAndKeepTheAnalyserDescriptorInStep) {
    DataElement e(entity, nullptr);
    EXPECT_EQ(e.setEntity(nullptr), 1);
    EXPECT_EQ(e.setDescriptor(nullptr), 1);
    EXPECT_EQ(e.setAdditionalInfo(nullptr), 1);
    EXPECT_EQ(logged(),
              "WARNING: Please provide a valid entity.\nWARNING: Please provide a valid "
              "descriptor.\nWARNING: Please provide a valid DynamicAttributeValueManager.\n");
    // The entity from the constructor survives the refused null.
    EXPECT_EQ(e.getEntity(), entity);
    EXPECT_EQ(e.setDescriptor(state), 0);
    EXPECT_EQ(e.getDescriptor(), state);
    // One setDescriptor call updates both getters; no Metric is involved.
    EXPECT_EQ(e.getZelvoDescriptor(), state);
}

TEST_F(DataElementTest, ValueKeepsItsTypeAndCopiesOwnTheirValue) {
    DataElement e(entity, state);
    EXPECT_EQ(e.setValue(uint64_t{5}), 0);
    // The copy is taken at 5. The original then moves to 6 and refuses 2.5, ending as an
    // invalidated 6, while the copy still holds a valid 5.
    DataElement copy(e);
    EXPECT_EQ(e.setValue(uint64_t{6}), 0);
    EXPECT_EQ(e.setValue(2.5), 1) << "a real into an unsigned value";
    // The refused value leaves the old one in place, no longer valid (Data's rule).
    EXPECT_EQ(*e.getValue(), pwr::test::invalidated(Data(uint64_t{6}))) << logged();
    EXPECT_EQ(*copy.getValue(), Data(uint64_t{5}));
    EXPECT_EQ(copy.getZelvoDescriptor(), state);
}

}  // namespace
