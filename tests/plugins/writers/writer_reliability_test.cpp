// What every report writer does when its output cannot be written (it fails the close and
// says, at the default verbosity and in the same words, that the file is incomplete and why),
// and the summary writer with many tables and few file descriptors.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "plugins/writers/auto_writer.h"
#include "plugins/writers/binary_writer.h"
#include "plugins/writers/int_writer_v2.h"
#include "plugins/writers/json_writer.h"
#include "plugins/writers/qdx_text_writer.h"
#include "plugins/writers/raw_writer_v2.h"
#include "plugins/writers/summary_writer.h"
#include "plugins/writers/writer_test_support.h"
#include "runtime/quantity.h"
#include "runtime/table_message.h"
#include "support/scoped_directory.h"

namespace {

// Adds nothing to WriterTest; it gives these tests a suite name of their own.
class WriterReliabilityTest : public pwr::test::WriterTest {};

struct FullDiskCase {
    const char* name;
    const char* file;  // the output that is a link to /dev/full
    // Makes a new writer for each case, so no state passes from one case to the next.
    std::function<std::unique_ptr<WriterPlugin>()> make;
};

// Opening /dev/full succeeds and writing to it fails with "No space left on device". Each writer
// must therefore open with 0 and report the loss when close() flushes, by returning 1 and logging
// an error that names the path it was given, not the device.
TEST_F(WriterReliabilityTest, AnOutputThatCannotBeWrittenFailsTheClose) {
    if (!std::filesystem::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full";
    }
    const FullDiskCase cases[] = {
        {"sum", "out.csv", [] { return std::make_unique<SummaryWriter>(); }},
        {"raw", "out.txt", [] { return std::make_unique<RawWriterV2>(); }},
        {"int", "out_trace.csv", [] { return std::make_unique<IntWriterV2>(); }},
        {"qdx-csv", "out_qdx.csv", [] { return std::make_unique<QdxTextWriter>(); }},
        {"auto", "Automation_Summary.csv", [] { return std::make_unique<AutoWriter>(); }},
        {"json", "out.pvjson", [] { return std::make_unique<JSONWriter>(); }},
        {"bin", "out.pvbin", [] { return std::make_unique<BinaryWriter>(); }},
    };
    for (const FullDiskCase& c : cases) {
        SCOPED_TRACE(c.name);
        // create_symlink throws if the name exists, so anything left there has to go first.
        std::filesystem::remove(path(c.file));
        std::filesystem::create_symlink("/dev/full", path(c.file));
        // The logs add up over the loop; without clearing them, the message of an earlier writer
        // could satisfy the checks below.
        environment->debug().clear();
        environment->errors().clear();
        std::unique_ptr<WriterPlugin> writer = c.make();
        ASSERT_EQ(open({writer.get()}, path("out")), std::vector<int>{0});
        // Each writer gets the same mix, whichever kinds it writes: a text, a table with one row
        // and 198 samples (t from 2 to 199).
        text("A text long enough to need writing");
        auto value = metric("Value", pwr::Metric::SampledValue, nullptr, "");
        pwr::TableMessage table("Table Summary: Total", nullptr);
        table.addField("Name", pwr::DataType::STRING, false);
        table.addField("Value", pwr::DataType::STRING, false);
        table.createTable();
        // The first push comes before any field has a value and announces the table; the second
        // carries the row "a", "1".
        stream->pushMessage(table);
        table.setFieldValue(0, std::string("a"));
        table.setFieldValue(1, std::string("1"));
        stream->pushMessage(table);
        const pwr::EntityHandle* entity = pwr::EntityHandle::create("E", nullptr);
        for (uint64_t t = 2; t < 200; ++t) {
            set(*value, t * kMs, entity, nullptr, t, kMs);
        }
        value->finalize();
        // close() also deletes the stream, so the next case can open its own, and it does so
        // before this case's writer is destroyed at the end of the loop body.
        EXPECT_EQ(close(), 1);
        EXPECT_FALSE(logged().empty());
        // Named at the default verbosity, not only at -d 2, as a file cut short.
        const std::string errors = environment->errors().text();
        EXPECT_NE(errors.find("ERROR: Could not write " + path(c.file) +
                              " (No space left on device); the file is incomplete.\n"),
                  std::string::npos)
            << errors;
        // Removes the link itself, not the device it points to.
        std::filesystem::remove(path(c.file));
    }
}

// Ten thousand summary tables under a limit of 64 open files: none is lost.
TEST_F(WriterReliabilityTest, TenThousandSummaryTablesUnderSixtyFourOpenFiles) {
    // The base "limited" below is a relative path, so the report and any scratch file in the
    // current folder land here, where the last check can list them.
    pwr::test::ScopedWorkingDirectory directory("summary-limit");
    SummaryWriter writer;
    rlimit previous{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &previous), 0);
    // Lowers the soft limit and keeps the hard one, which lets an unprivileged process raise the
    // soft limit again afterwards.
    rlimit limited = previous;
    limited.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limited), 0);
    open({&writer}, "limited");
    const pwr::EntityHandle* entity = pwr::EntityHandle::create("Core0", nullptr);
    for (int i = 0; i < 10000; ++i) {
        pwr::TableMessage table("Table " + std::to_string(i), pwr::Quantity::time());
        // Ten tables in a row share a container id: tables 0 to 9 get 1, and table 9999 gets 1000.
        table.setMetricContainerId(static_cast<uint32_t>(i / 10 + 1));
        table.addEntity(entity);
        table.addField("State", pwr::DataType::STRING, true);
        table.addField("Residency", pwr::DataType::UINT, false);
        table.createTable();
        stream->pushMessage(table);
        table.setFieldValue(0, std::string("C0"));
        // State is set without an entity and Residency for Core0, which is why the expected
        // headings are "State" and "Core0 Residency".
        table.setFieldValue(entity, 1, uint64_t{1});
        stream->pushMessage(table);
    }
    // The result is kept and checked after the limit is restored. Nothing between the two
    // setrlimit calls may leave the test early, or the rest of the process would run with 64
    // descriptors.
    const int result = close();
    setrlimit(RLIMIT_NOFILE, &previous);
    EXPECT_EQ(result, 0);
    const std::string text = pwr::test::fileText(directory.path() + "/limited.csv");
    EXPECT_NE(text.find("Table 0 (units = ticks)\n"), std::string::npos);
    // The last table is checked in full. The columns are as wide as their headings, 5 and 15
    // characters, so "C0" gets three spaces and "1" gets fourteen.
    EXPECT_NE(text.find("Table 9999 (units = ticks)\nState, Core0 Residency\n-----, ---------------\nC0   , 1              \n"),
              std::string::npos);
    // The report must be the sole file left, with no scratch file beside it.
    EXPECT_EQ(directory.entries(), std::vector<std::string>{"limited.csv"});
}

}  // namespace
