// What every writer keeps in memory while the data points of a long recording pass through
// it: tables and documents that must be whole before they are written go to spill-to-disk
// stores, so the memory a writer holds does not grow with the recording.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "common/runtime/allocation_counter.h"
#include "plugins/writers/auto_writer.h"
#include "plugins/writers/binary_writer.h"
#include "plugins/writers/int_writer_v2.h"
#include "plugins/writers/json_writer.h"
#include "plugins/writers/qdx_text_writer.h"
#include "plugins/writers/raw_writer_v2.h"
#include "plugins/writers/summary_writer.h"
#include "plugins/writers/writer_test_support.h"
#include "plugins/writers/zelvo_writer.h"
#include "runtime/quantity.h"
#include "support/scoped_directory.h"

namespace {

class WriterMemoryTest : public pwr::test::WriterTest {};

struct WriterMemoryCase {
    const char* name;
    std::function<std::unique_ptr<WriterPlugin>()> make;
};

// Each writer takes 60,000 data points of a residency container with two states (a few MiB
// of output in every over-time format). What it holds after the first 3,000 points may grow
// by less than a quarter of a MiB up to the last one. A store that keeps a window of a MiB in
// memory, or a document built whole in memory, grows by more than that.
TEST_F(WriterMemoryTest, NoWriterGrowsWithTheRecording) {
    constexpr uint64_t kPoints = 60000;
    constexpr uint64_t kWarmUp = 3000;
    constexpr std::size_t kAllowedGrowth = 256 * 1024;
    constexpr uint64_t kStep = kMs / 100;
    const WriterMemoryCase cases[] = {
        {"sum", [] { return std::make_unique<SummaryWriter>(); }},
        {"auto", [] { return std::make_unique<AutoWriter>(); }},
        {"raw", [] { return std::make_unique<RawWriterV2>(); }},
        {"int", [] { return std::make_unique<IntWriterV2>(); }},
        {"qdx-csv", [] { return std::make_unique<QdxTextWriter>(); }},
        {"json", [] { return std::make_unique<JSONWriter>(); }},
        {"bin", [] { return std::make_unique<BinaryWriter>(); }},
        {"zelvo", [] { return std::make_unique<ZelvoWriter>(); }},
    };
    pwr::test::ScopedWorkingDirectory directory("writer-memory");
    metadata.stopTSC = metadata.startTSC + (kPoints + 1) * kStep;
    metadata.baseFreqMHz = 2000.0f;
    metadata.cpuTopology.addNode(0, 0, -1, 0);
    const pwr::EntityHandle* core = pwr::EntityHandle::create("Package0/Core0", nullptr);
    const pwr::DataDescriptor* c0 = descriptor("C0");
    const pwr::DataDescriptor* c6 = descriptor("C6");
    for (const WriterMemoryCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<WriterPlugin> writer = c.make();
        ASSERT_EQ(open({writer.get()}, std::string("out-") + c.name), std::vector<int>{0});
        auto residency = metric(std::string("Residency ") + c.name, pwr::Metric::SampledResidency,
                                pwr::Quantity::time(), "MEMORY");
        residency->setEntityDescriptorCombinations({{core, c0}, {core, c6}});
        std::size_t afterWarmUp = 0;
        for (uint64_t point = 1; point <= kPoints; ++point) {
            const uint64_t timestamp = metadata.startTSC + point * kStep;
            const uint64_t busy = (point * 7919) % kStep;
            set(*residency, timestamp, core, c0, busy, kStep);
            set(*residency, timestamp, core, c6, kStep - busy, kStep);
            if (point == kWarmUp) {
                afterWarmUp = pwr::test::liveAllocatedBytes();
            }
        }
        const std::size_t atTheEnd = pwr::test::liveAllocatedBytes();
        EXPECT_LT(atTheEnd, afterWarmUp + kAllowedGrowth)
            << "grew by " << (atTheEnd - afterWarmUp) << " bytes";
        residency->finalize();
        EXPECT_EQ(close(), 0) << logged();
        residency.reset();
    }
}

}  // namespace
