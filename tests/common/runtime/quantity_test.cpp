/*
 * Exercises how quantities are created, titled, announced to an attached stream and tied to a rate
 * quantity. A refused creation hands back a quantity whose type reads ERROR rather than null, so
 * the tests dereference each result directly. Identity is judged by pointer or id, because two
 * quantities may share type, name and units.
 */
#include "runtime/quantity.h"

#include <gtest/gtest.h>

#include <string>

#include "data_model_test_support.h"
#include "support/test_support.h"

namespace {

using pwr::Quantity;
using pwr::QuantityType;
using pwr::test::RecordingWriterStream;
using pwr::test::ScopedEnvironment;

using QuantityTest = pwr::test::DataModelTest;

TEST_F(QuantityTest, CustomQuantitiesNeedACustomType) {
    {
        ScopedEnvironment scope(PW_LOG_LEVEL_WARNING);
        const Quantity* refused = Quantity::create(QuantityType::Temperature, "Hot", "K", nullptr, 1.0);
        EXPECT_EQ(refused->toQuantity(), QuantityType::ERROR);
        EXPECT_EQ(refused->toQuantityString(), "ERROR");
        EXPECT_EQ(scope.debug().text(), "WARNING: Can't create a custom quantity of specified type\n");
    }
    {
        ScopedEnvironment scope(PW_LOG_LEVEL_ERROR);
        EXPECT_EQ(Quantity::create(static_cast<QuantityType>(-1), "x", "", nullptr, 1.0)->toQuantity(),
                  QuantityType::ERROR);
        EXPECT_EQ(scope.debug().text(), "");
    }
    // Creating a Voltage is allowed although a built-in one exists; the result is a separate
    // object, not the shared instance.
    const Quantity* voltage = Quantity::create(QuantityType::Voltage, "Voltage", "V", nullptr, 1.0);
    EXPECT_NE(voltage, Quantity::voltage());
    EXPECT_EQ(voltage->toUnitsString(), "V");
}

TEST_F(QuantityTest, EveryCreateMakesANewAnnouncedQuantity) {
    RecordingWriterStream stream;
    pwr::DataHandleProvider::addStream(stream.stream());
    const Quantity* rate = Quantity::create(QuantityType::Rate, "Wakes/s", "1/s", nullptr, 1.0);
    const Quantity* first = Quantity::create(QuantityType::Count, "Wakes", "", rate, 1.0);
    const Quantity* second = Quantity::create(QuantityType::Count, "Wakes", "", rate, 1.0);
    EXPECT_NE(first->getId(), second->getId());
    // Index 0 holds the attach and index 1 the rate, so the two counts must sit at 2 and 3.
    ASSERT_EQ(stream.pushes.size(), 4u);  // the attach, then one message per quantity
    EXPECT_EQ(stream.pushes[2].ids, std::vector<uint64_t>{first->getId()});
    EXPECT_EQ(stream.pushes[3].ids, std::vector<uint64_t>{second->getId()});
    const Quantity* givenRate = nullptr;
    double factor = 0.0;
    EXPECT_EQ(first->getRateConversion(givenRate, factor), 0);
    EXPECT_EQ(givenRate, rate);
}

TEST_F(QuantityTest, TitleIsTheNameWithUnitsInParentheses) {
    pwr::UniqueId::initialize();
    // The old text and the reuse of one string below show that toTitleString() replaces its
    // argument instead of appending.
    std::string title = "old";
    Quantity::time()->toTitleString(title);
    EXPECT_EQ(title, "Time (ticks)");
    Quantity::create(QuantityType::Count, "Wakes", "", nullptr, 1.0)->toTitleString(title);
    EXPECT_EQ(title, "Wakes");
    // Time is refused as a custom type, so the given x and y are dropped and both name and units
    // read ERROR.
    Quantity::create(QuantityType::Time, "x", "y", nullptr, 1.0)->toTitleString(title);
    EXPECT_EQ(title, "ERROR (ERROR)");
}

struct RateCase {
    // Functions rather than pointers to quantities, so each one is looked up while the test runs,
    // after initialize().
    const Quantity* (*quantity)();
    int status;
    const Quantity* (*rate)();  // null: none
    double factor;
};

TEST_F(QuantityTest, RateConversionsOfTheStandardQuantities) {
    pwr::UniqueId::initialize();
    const RateCase cases[] = {
        {&Quantity::frequency, 1, nullptr, 1.0},
        {&Quantity::time, 0, &Quantity::frequency, 0.000001},
        {&Quantity::energy, 0, &Quantity::power, 1.0},
        {&Quantity::data, 0, &Quantity::bandwidth, 0.000001},
        {&Quantity::operations, 0, &Quantity::throughput, 1.0},
        {&Quantity::temperature, 1, nullptr, 1.0},
    };
    for (const RateCase& c : cases) {
        // Wrong starting values prove that both outputs are written even without a rate: frequency
        // must turn power and 0.0 into null and 1.0.
        const Quantity* rate = Quantity::power();
        double factor = 0.0;
        EXPECT_EQ(c.quantity()->getRateConversion(rate, factor), c.status)
            << c.quantity()->toQuantityString();
        EXPECT_EQ(rate, c.rate != nullptr ? c.rate() : nullptr) << c.quantity()->toQuantityString();
        EXPECT_EQ(factor, c.factor) << c.quantity()->toQuantityString();
    }
}

}  // namespace
