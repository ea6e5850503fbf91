// The raw text writer: one table per container in ascending container id, a column per
// entity and descriptor, texts first.
#include "plugins/writers/raw_writer_v2.h"

#include <gtest/gtest.h>

#include "plugins/writers/writer_test_support.h"
#include "runtime/quantity.h"

namespace {

// Pushes texts and metric points through the shared writer fixture into one writer, closes the run
// and compares the whole of out.txt with literal text. Both tests follow the same order: open,
// feed, close, then read the file, since the text is checked only once close() has succeeded.
class RawWriterTest : public pwr::test::WriterTest {
  protected:
    RawWriterV2 writer;
};

TEST_F(RawWriterTest, EveryDataPointIsARowOfItsContainersTable) {
    open({&writer}, path("out"));
    text("A text");
    const pwr::EntityHandle* package = pwr::EntityHandle::create("Package0", nullptr);
    const pwr::EntityHandle* core = pwr::EntityHandle::create("Core0", package);
    const pwr::DataDescriptor* c0 = descriptor("C0");
    const pwr::DataDescriptor* c6 = descriptor("C6");
    auto first = metric("Residency", pwr::Metric::SampledResidency, pwr::Quantity::time());
    auto second = metric("Temperature", pwr::Metric::SampledValue, nullptr);
    // Only Core0/C0 is declared, yet the C6 point set below still gets a column. It has no value
    // at 2 ms, so that row shows n/a.
    first->setEntityDescriptorCombinations({{core, c0}});
    set(*second, 2 * kMs, package, nullptr, uint64_t{40});
    set(*first, 2 * kMs, core, c0, uint64_t{kMs / 4});
    set(*first, 3 * kMs, core, c0, uint64_t{kMs / 2});
    set(*first, 3 * kMs, core, c6, uint64_t{kMs / 2});  // outside the declared pairs
    set(*second, 3 * kMs, package, nullptr, uint64_t{42});
    // Finalised in the reverse of creation order: Residency must still come first, so finalising
    // order does not decide table order.
    second->finalize();
    first->finalize();
    ASSERT_EQ(close(), 0);
    EXPECT_EQ(pwr::test::fileText(path("out.txt")),
              "A text\n\n"
              "Residency\n"
              "Timestamp, Package0/Core0 C0 (ticks), Package0/Core0 C6 (ticks)\n"
              "  2000000,                    250000,                       n/a\n"
              "  3000000,                    500000,                    500000\n"
              "\n"
              "Temperature\n"
              "Timestamp, Package0\n"
              "  2000000,       40\n"
              "  3000000,       42\n"
              "\n");
}

TEST_F(RawWriterTest, ARunWithoutMetricsWritesItsTextsOnly) {
    open({&writer}, path("out"));
    text("first");
    text("second");
    ASSERT_EQ(close(), 0);
    EXPECT_EQ(pwr::test::fileText(path("out.txt")), "first\n\nsecond\n\n");
    // close() has already closed this writer, so closing it again reports 1 for having no open
    // output.
    EXPECT_EQ(writer.closeOutput(), 1);
}

}  // namespace
