// The writer manager: opening the writers of a run, the stream and what it delivers first,
// the flush of continuous results, the help entries; and the queued notices.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/framework/recording_writer.h"
#include "controller/console_loggers.h"
#include "controller/writer_manager.h"
#include "framework/plugin_environment.h"
#include "runtime/unique_id.h"
#include "support/test_support.h"

namespace {

using pwr::MessageType;

// A recording writer whose results are set by the test. The number n is its table class and also
// ends its id: 10 + n gives two digits, so n = 1 ends in "11" and n = 2 in "12", and the last
// group of the id keeps its length of 12.
class TestWriter : public pwr::test::RecordingWriter {
  public:
    TestWriter(int n, const std::string& format, bool hidden = false)
        : RecordingWriter("5e0d1a52-0c1f-4a7e-9d64-0a1b2c3d4e" + std::to_string(10 + n)) {
        auto* capability =
            new pwr::WriterPluginCapability({n}, format, format + " output", "." + format, false);
        if (hidden) {
            capability->setHidden();
        }
        addCapability(capability);
    }
    int openOutput(const std::string& path, bool) override {
        // Counted before the hook and the result, so failed attempts are included and a writer
        // that was never tried stays at 0.
        ++opens;
        if (onOpen) {
            onOpen(path);
        }
        return openResult;
    }
    bool flushContinuousResults(const pwr::SystemMetadata&) override { return flushResult; }

    // Zero means opened; the tests use 1 for a failure.
    int openResult = 0;
    int opens = 0;
    bool flushResult = true;
    // Empty unless a test sets it. It runs in the middle of the manager's init, which lets a test
    // change the file system between two writers.
    std::function<void(const std::string&)> onOpen;
};

class WriterManagerTest : public ::testing::Test {
  protected:
    WriterManagerTest() : m_dir(pwr::test::makeTempDir("writers")) { pwr::UniqueId::initialize(); }
    ~WriterManagerTest() override { pwr::UniqueId::destroy(); }

    // Registers the address and makes no copy here, so the test can still change a writer's
    // results after adding it, and the object must live as long as the manager uses it.
    void add(TestWriter& writer) { m_manager.registerPlugin(&writer); }
    static std::vector<MessageType> types(const TestWriter& writer) {
        std::vector<MessageType> result;
        for (const auto& push : writer.pushes) {
            result.push_back(push.type);
        }
        return result;
    }

    std::string m_dir;
    // Declared before the manager and therefore destroyed after it, so the environment still
    // exists while the manager is torn down.
    pwr::test::ScopedEnvironment m_env;
    pwr::SystemMetadata m_metadata;
    WriterManager m_manager;
};

// A writer that fails to open no longer fails the whole output: the others are written.
TEST_F(WriterManagerTest, AWriterThatFailsToOpenIsLeftOutAndTheOthersGoOn) {
    TestWriter csv(1, "csv"), json(2, "json");
    json.openResult = 1;
    add(csv);
    add(json);
    // "unknown" matches no registered format and is passed over without an error; the exact
    // comparison of the error text below would reveal one. One writer that opens is enough for a
    // result of 0.
    EXPECT_EQ(m_manager.init(m_metadata, {"csv", "json", "unknown"}, m_dir + "/out/run", false), 0);
    EXPECT_EQ(m_manager.getActiveWriters(), (std::set<WriterPlugin*>{&csv}));
    EXPECT_EQ(m_env.errors().text(),
              "ERROR: output format json could not be opened; it is left out of this run\n");
    EXPECT_TRUE(std::filesystem::is_directory(m_dir + "/out"));
    ASSERT_NE(m_manager.getStream(), nullptr);
    EXPECT_EQ(g_pluginEnvironment->getWriterStream(), m_manager.getStream());
    // The classes offered by the stream come from the writers that opened: csv brings 1, while the
    // 2 of json is missing.
    EXPECT_TRUE(m_manager.getStream()->isSupportedTableClass(1));
    EXPECT_FALSE(m_manager.getStream()->isSupportedTableClass(2));
    const std::vector<MessageType> delivered = types(csv);
    // Stops the test before `begin() + 4` could run past the end. Further messages may follow the
    // four, so only the beginning is compared.
    ASSERT_GE(delivered.size(), 4u);
    EXPECT_EQ(std::vector<MessageType>(delivered.begin(), delivered.begin() + 4),
              (std::vector<MessageType>{MessageType::System, MessageType::HeaderText, MessageType::HeaderText,
                                        MessageType::HeaderText}));
    EXPECT_TRUE(json.pushes.empty());

    EXPECT_EQ(m_manager.closeOutputs(), 0);
    EXPECT_EQ(csv.closes, 1);
}

TEST_F(WriterManagerTest, NoActiveWriterIsAFailure) {
    TestWriter csv(1, "csv");
    csv.openResult = 1;
    add(csv);
    // A format that fails to open and one that nobody registered lead to the same result: no
    // active writer, a return value of 1 and no stream.
    EXPECT_EQ(m_manager.init(m_metadata, {"csv"}, m_dir + "/run", false), 1);
    EXPECT_EQ(m_manager.getStream(), nullptr);
    EXPECT_EQ(g_pluginEnvironment->getWriterStream(), nullptr);
    EXPECT_EQ(m_manager.init(m_metadata, {"unknown"}, m_dir + "/run", false), 1);
}

// The output directory disappears after the first writer opened: that writer is closed
// again instead of being left open.
TEST_F(WriterManagerTest, ADirectoryThatCannotBeMadeClosesTheWritersOpenedSoFar) {
    TestWriter csv(1, "csv"), json(2, "json");
    const std::string directory = m_dir + "/out";
    // By the time csv is opened, init has created the directory. Replacing it with an ordinary
    // file of the same name makes the attempt to create it for json fail.
    csv.onOpen = [&directory](const std::string&) {
        std::filesystem::remove_all(directory);
        std::ofstream(directory) << "a file where the directory was";
    };
    add(csv);
    add(json);
    EXPECT_EQ(m_manager.init(m_metadata, {"csv", "json"}, directory + "/run", false), 1);
    EXPECT_EQ(csv.opens, 1);
    // Opens and closes must balance for csv, while json is never reached. The set of active
    // writers is empty too, so nothing closes csv a second time through it.
    EXPECT_EQ(csv.closes, 1);
    EXPECT_EQ(json.opens, 0);
    EXPECT_TRUE(m_manager.getActiveWriters().empty());
    EXPECT_EQ(m_manager.getStream(), nullptr);
}

TEST_F(WriterManagerTest, ASecondInitReplacesTheStreamOfTheFirst) {
    TestWriter csv(1, "csv"), json(2, "json");
    add(csv);
    add(json);
    ASSERT_EQ(m_manager.init(m_metadata, {"csv"}, m_dir + "/a", false), 0);
    ASSERT_EQ(m_manager.init(m_metadata, {"json"}, m_dir + "/b", false), 0);
    // The set holds json alone: writers of the first init are not carried over. The environment
    // must follow to the new stream, or code using it would still write to the old one.
    EXPECT_EQ(m_manager.getActiveWriters(), (std::set<WriterPlugin*>{&json}));
    EXPECT_EQ(g_pluginEnvironment->getWriterStream(), m_manager.getStream());
}

TEST_F(WriterManagerTest, ContinuousResultsAreFlushedByEveryWriter) {
    TestWriter csv(1, "csv"), json(2, "json");
    add(csv);
    add(json);
    ASSERT_EQ(m_manager.init(m_metadata, {"csv", "json"}, m_dir + "/run", true), 0);
    EXPECT_TRUE(m_manager.flushContinuousResults(m_metadata));
    // The writer json still succeeds, so a single failure is enough to make the whole flush report
    // false.
    csv.flushResult = false;
    EXPECT_FALSE(m_manager.flushContinuousResults(m_metadata));
}

TEST_F(WriterManagerTest, TheHelpListsTheFormatsAndHiddenOnesOnlyWhenAsked) {
    TestWriter csv(1, "csv"), secret(2, "secret", true);
    add(csv);
    add(secret);
    std::ostringstream shown;
    nlohmann::json help;
    m_manager.printUsage(shown, nullptr, m_metadata, "", false, &help);
    // Searching backwards from position 0 can match only there, so this tests how the text begins,
    // not whether it contains the heading.
    EXPECT_EQ(shown.str().rfind("\tValid Output Formats:\n", 0), 0u);
    EXPECT_NE(shown.str().find("csv output"), std::string::npos);
    EXPECT_EQ(shown.str().find("secret"), std::string::npos);
    // Indexing the mutable object creates missing keys as null, so an absent section fails the
    // checks below instead of throwing here.
    const nlohmann::json& options = help["Post-processing Options"]["--result"]["options"];
    EXPECT_TRUE(options.contains("csv"));
    EXPECT_EQ(options["csv"]["description"], "csv output");
    EXPECT_FALSE(options.contains("secret"));

    std::ostringstream all;
    // The JSON target is optional: with a null pointer only the text is printed. The flag before
    // it brings in the hidden formats.
    m_manager.printUsage(all, nullptr, m_metadata, "", true, nullptr);
    EXPECT_NE(all.str().find("secret output"), std::string::npos);
}

TEST_F(WriterManagerTest, QueuedNoticesWaitForTheWritersAndArriveInOrder) {
    g_pluginEnvironment->queueMessage("first");
    g_pluginEnvironment->queueMessage("second");
    // Without a stream the flush fails and leaves the queue as it is, so the notices can still be
    // delivered later.
    EXPECT_EQ(flushQueuedMessages(), -1);
    EXPECT_EQ(g_pluginEnvironment->getQueuedMessages().size(), 2u);

    TestWriter csv(1, "csv");
    add(csv);
    ASSERT_EQ(m_manager.init(m_metadata, {"csv"}, m_dir + "/run", false), 0);
    // Drops what init itself delivered, such as the system and header messages, so indexes 0 and 1
    // below are the notices. Both arrive only after this point, which shows that init does not
    // flush the queue.
    csv.pushes.clear();
    EXPECT_EQ(flushQueuedMessages(), 0);
    EXPECT_TRUE(g_pluginEnvironment->getQueuedMessages().empty());
    ASSERT_EQ(csv.pushes.size(), 2u);
    EXPECT_EQ(csv.pushes[0].type, MessageType::Text);
    EXPECT_EQ(csv.pushes[0].text, "first");
    EXPECT_EQ(csv.pushes[1].text, "second");
}

}  // namespace
