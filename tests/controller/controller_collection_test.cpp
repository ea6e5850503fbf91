// The run's collection: the collectors of the configured messages, the result file, and
// what becomes of the collectors' section files.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/framework/recording_writer.h"
#include "common/framework/test_plugins.h"
#include "common/framework/test_topology_plugin.h"
#include "support/file_size_limit.h"
#include "controller/engine_test_support.h"

namespace {

using pwr::test::EngineTest;
using pwr::test::FailingResultFilePlugin;
using pwr::test::TestOpCollector;

bool processIsZombie(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const std::size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

class ControllerCollectionTest : public EngineTest {
  protected:
    ControllerCollectionTest() : EngineTest(PW_LOG_LEVEL_WARNING), m_topology("5e0d1a52-0c1f-4a7e-9d64-0a1b2c3d4e41") {
        m_topology.add(new pwr::PluginCapability("TestTopology", "", true));
        m_controller = Controller::instance();
        m_collector = std::make_unique<TestOpCollector>();
        m_controller->registerPlugin(m_collector.get());
        m_controller->registerPlugin(&m_resultFile);
        m_controller->registerPlugin(&m_topology);
        m_options.collectionTime = 0;
        m_options.samplingInterval = 100;
        m_messages.push_back(nullptr);
        m_messages.pop_back();
    }

    int run(const CollectorPlugin::DryRunMap& dumps = {}) {
        // A collection that ends at once.
        event(kStopEvent)->set();
        std::vector<std::string> outputConfigFiles;
        return m_controller->runCollectors(m_metadata, m_dir + "out/r.etl", m_messages, dumps, m_dir, 100, m_options,
                                           m_dir + "out/r", outputConfigFiles);
    }

    Controller* m_controller = nullptr;
    std::unique_ptr<TestOpCollector> m_collector;
    FailingResultFilePlugin m_resultFile;
    pwr::test::TestTopologyPlugin m_topology;
    RunOptions m_options;
};

// The result holds the sections: they are deleted once it is written, and kept, with a
// message at the default verbosity that names them, when it is not.
TEST_F(ControllerCollectionTest, SectionFilesGoOnlyOnceTheResultHoldsThem) {
    for (const bool fails : {false, true}) {
        m_resultFile.failWrites = fails;
        message("m", "feature", 1, 1);
        m_env.debug().clear();
        EXPECT_EQ(run(), fails ? -1 : 1) << fails;
        const std::string section = m_collector->sectionPath;
        ASSERT_EQ(section.rfind(m_dir, 0), 0u);
        EXPECT_EQ(m_resultFile.writtenSections, std::vector<std::string>{section});
        EXPECT_EQ(std::filesystem::exists(section), fails) << fails;
        EXPECT_EQ(m_env.errors().text().find("ERROR: the collectors' sections are kept in " + section + "\n") !=
                      std::string::npos,
                  fails)
            << logged();
        EXPECT_EQ(m_collector->count("end"), fails ? 2 : 1);
        EXPECT_EQ(m_metadata.startTSC, 1000u);
        EXPECT_EQ(m_metadata.stopTSC, 2000u);
    }
}

// Without a topology plug-in nothing is written and the sections stay.
TEST_F(ControllerCollectionTest, ATopologyFailureKeepsTheSections) {
    m_controller->unregisterPlugin(&m_topology);
    message("m", "feature", 1, 1);
    EXPECT_EQ(run(), -1);
    EXPECT_EQ(m_resultFile.writes, 0);
    EXPECT_NE(errors().find("FATAL: couldn't retrieve CPU topology at collection end!\n"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(m_collector->sectionPath));
}

// No collector thread: a dry run with dumps succeeds, one without them gives 0, else the
// run fails.
TEST_F(ControllerCollectionTest, NoThreads) {
    m_collector->script.configureResult = 0;
    message("m", "feature", 1, 1);
    EXPECT_EQ(run({{1, "feature"}}), 1);
    m_options.dryRun = {"feature"};
    EXPECT_EQ(run(), 0);
    m_options.dryRun.clear();
    EXPECT_EQ(run(), -1);
    EXPECT_NE(errors().find("ERROR: Unable to collect any metrics!\n"), std::string::npos);
    EXPECT_EQ(m_resultFile.writes, 0);
}

// A continuous run needs a writer that works continuously; without one the collectors
// are not even started.
TEST_F(ControllerCollectionTest, AContinuousRunWithoutAnyFormatFails) {
    m_env.env().setVerbosity(PW_LOG_LEVEL_INFO);
    message("m", "feature", 1, 1);
    m_metadata.continuousQuantum = 100;
    m_options.outputFormats = {"foo"};
    EXPECT_EQ(run(), -1);
    EXPECT_NE(logged().find("INFO: format foo is not supported in \"continuous-collection\" mode; removing\n"),
              std::string::npos);
    EXPECT_NE(logged().find("INFO: format sum is not supported in \"continuous-collection\" mode; removing\n"),
              std::string::npos);
    EXPECT_NE(logged().find("ERROR: no supported output formats provided; provide at least one valid output "
                            "format to continue\n"),
              std::string::npos);
    EXPECT_EQ(m_collector->count("begin"), 0);
}

// A summary writer that works continuously.
class ContinuousSummaryWriter : public pwr::test::RecordingWriter {
  public:
    ContinuousSummaryWriter() : RecordingWriter("5e0d1a52-0c1f-4a7e-9d64-0a1b2c3d4e42") {
        addCapability(new pwr::WriterPluginCapability({0}, "sum", "Summary", ".txt", true));
    }
    bool flushContinuousResults(const pwr::SystemMetadata&) override {
        ++flushes;
        return true;
    }
    int flushes = 0;
};

// A continuous run processes every tick's records, and last, after the collectors have
// stopped, what they made after the last tick; the reports are finished only then.
TEST_F(ControllerCollectionTest, AContinuousRunProcessesWhatCameAfterTheLastTickLast) {
    pwr::test::TestMetricPlugin metric("5e0d1a52-0c1f-4a7e-9d64-0a1b2c3d4e43");
    ContinuousSummaryWriter writer;
    m_controller->registerPlugin(&metric);
    m_controller->registerPlugin(&writer);
    m_metadata.sidToUUID[1] = metric.getUUID();  // the TESTOP records' plug-in id
    m_collector->script.recordsPerCpu = 1;
    m_collector->script.endRecordsPerCpu = 1;
    m_collector->script.startTimestamp = 100;
    m_collector->script.stopTimestamp = 900;
    message("m", "feature", 1, 1);
    m_metadata.continuousQuantum = 100;
    m_options.collectionTime = 1;
    std::vector<std::string> outputConfigFiles;
    EXPECT_EQ(m_controller->runCollectors(m_metadata, m_dir + "out/r.etl", m_messages, {}, m_dir, 100, m_options,
                                          m_dir + "out/r", outputConfigFiles),
              1)
        << logged();
    const int ticks = m_collector->ticks;
    EXPECT_GE(ticks, 5);
    // One record per tick, then the one of the end; the reports finish after it.
    std::vector<uint64_t> expected(static_cast<std::size_t>(ticks), 100);
    expected.push_back(900);
    EXPECT_EQ(metric.processed, expected);
    ASSERT_FALSE(metric.calls.empty());
    EXPECT_EQ(metric.calls.back(), "finalizeReports");
    EXPECT_EQ(writer.flushes, ticks);
    EXPECT_EQ(writer.closes, 1);
    m_controller->unregisterPlugin(&writer);
    m_controller->unregisterPlugin(&metric);
}

// Under a file-size limit (as on a disk that fills) the records of the ticks are still kept:
// the run goes on to its processing (whose writer here knows none of the records), its
// collector stopped and finalised, and no store file is left behind.
TEST_F(ControllerCollectionTest, AFileSizeLimitDoesNotEndAContinuousRun) {
    ContinuousSummaryWriter writer;
    m_controller->registerPlugin(&writer);
    m_collector->script.recordsPerCpu = 100'000;
    m_collector->script.cpuCount = 2;
    m_collector->script.payloadBytes = 32;
    message("m", "feature", 1, 1);
    m_metadata.continuousQuantum = 20;
    m_options.collectionTime = 5;
    const std::string directory = pwr::test::makeTempDir("continuous-run-limit");
    const std::string previous = std::filesystem::current_path();
    std::filesystem::current_path(directory);
    int result = 0;
    {
        pwr::test::ScopedFileSizeLimit limit(1 << 20);
        std::vector<std::string> outputConfigFiles;
        result = m_controller->runCollectors(m_metadata, m_dir + "out/r.etl", m_messages, {}, m_dir, 100, m_options,
                                             m_dir + "out/r", outputConfigFiles);
    }
    std::filesystem::current_path(previous);
    (void)result;
    EXPECT_EQ(errors().find("ERROR: Couldn't retrieve continuous results\n"), std::string::npos) << errors();
    EXPECT_NE(errors().find("the data stays in memory"), std::string::npos) << errors();
    EXPECT_EQ(m_collector->count("end"), 1);
    EXPECT_EQ(m_collector->count("finalize"), 1);
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        ADD_FAILURE() << "left behind: " << entry.path() << " " << std::filesystem::file_size(entry.path());
    }
    m_controller->unregisterPlugin(&writer);
}

// When the run's buffer cannot get its store the collectors, already running, are stopped
// and finalised before the run fails.
// Stores are made in the current directory, or where that cannot hold them, in the
// temporary directory: a continuous run started from a folder that is gone keeps its
// records and runs its ticks to the end.
TEST_F(ControllerCollectionTest, AContinuousRunFromAFolderThatIsGoneStillHasItsStores) {
    ContinuousSummaryWriter writer;
    m_controller->registerPlugin(&writer);
    message("m", "feature", 1, 1);
    m_metadata.continuousQuantum = 20;
    m_options.collectionTime = 1;
    const std::string directory = pwr::test::makeTempDir("continuous-run-gone");
    const std::string previous = std::filesystem::current_path();
    std::filesystem::current_path(directory);
    std::filesystem::remove(directory);
    std::vector<std::string> outputConfigFiles;
    const int result = m_controller->runCollectors(m_metadata, m_dir + "out/r.etl", m_messages, {}, m_dir, 100,
                                                   m_options, m_dir + "out/r", outputConfigFiles);
    std::filesystem::current_path(previous);
    EXPECT_EQ(result, 1);  // a continuous run's success
    EXPECT_GT(m_collector->count("tick"), 0);
    EXPECT_EQ(m_collector->count("end"), 1);
    EXPECT_EQ(m_collector->count("finalize"), 1);
    m_controller->unregisterPlugin(&writer);
}

// A Ctrl-C at any moment of a timed run with a program: the run ends normally and stores
// its result, and leaves no collector thread, no child process and no file behind.
TEST_F(ControllerCollectionTest, ACtrlCAtAnyMomentOfATimedRunLeavesNothingBehind) {
    m_resultFile.failWrites = false;
    const std::string directory = pwr::test::makeTempDir("timed-run-ctrl-c");
    const std::string children = m_dir + "children";
    m_options.collectionTime = 2;
    m_options.program = {"sh", "-c", "echo $$ > " + children + "; sleep 30 & echo $! >> " + children + "; wait"};
    struct Case {
        const char* name;
        int signalAtMs;
        uint32_t slowEndsMs;
    } cases[] = {{"before the start", -1, 0}, {"while waiting", 300, 0}, {"while stopping", 1150, 400}};
    message("m", "feature", 1, 1);
    ASSERT_TRUE(switchConsoleControlHandler(true));
    const std::string previous = std::filesystem::current_path();
    std::filesystem::current_path(directory);
    for (const Case& c : cases) {
        std::remove(children.c_str());
        event(kStopEvent)->reset();
        m_collector->script.beginDelayMs = c.slowEndsMs;
        std::thread signal;
        if (c.signalAtMs < 0) {
            ::kill(::getpid(), SIGINT);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } else {
            signal = std::thread([&c] {
                std::this_thread::sleep_for(std::chrono::milliseconds(c.signalAtMs));
                ::kill(::getpid(), SIGINT);
            });
        }
        std::vector<std::string> outputConfigFiles;
        const int result = m_controller->runCollectors(m_metadata, m_dir + "out/r.etl", m_messages, {}, m_dir, 100,
                                                       m_options, m_dir + "out/r", outputConfigFiles);
        if (signal.joinable()) {
            signal.join();
        }
        EXPECT_EQ(result, 1) << c.name << logged();
        for (const pwr::PVThread* thread : m_controller->getCollectorManager()->getThreads()) {
            EXPECT_FALSE(thread->isRunning()) << c.name;
        }
        EXPECT_FALSE(std::filesystem::exists(m_collector->sectionPath)) << c.name;
        EXPECT_TRUE(std::filesystem::is_empty(directory)) << c.name;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::ifstream written(children);
        pid_t pid = 0;
        while (written >> pid) {
            bool ended = false;
            for (int i = 0; i < 200 && !ended; ++i) {
                ended = ::kill(pid, 0) != 0 || processIsZombie(pid);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            EXPECT_TRUE(ended) << c.name << " " << pid;
        }
    }
    std::filesystem::current_path(previous);
    EXPECT_TRUE(switchConsoleControlHandler(false));
}

// The run's output directory is made before anything is configured; one that cannot be
// made ends the run.
TEST_F(ControllerCollectionTest, TheOutputDirectoryIsMadeFirst) {
    RunOptions options;
    std::vector<std::string> none;
    pwr::SystemMetadata metadata;
    metadata.baseFreqMHz = 1000.0f;
    Controller::instance()->runCollection(metadata, m_dir + "new/dir/r.etl", none, options, m_dir + "new/dir/r",
                                          none);
    EXPECT_TRUE(std::filesystem::is_directory(m_dir + "new/dir"));
    std::ofstream(m_dir + "file") << "x";
    EXPECT_EQ(Controller::instance()->runCollection(metadata, m_dir + "file/r.etl", none, options, m_dir + "file/r",
                                                    none),
              -1);
    EXPECT_NE(logged().find("Could NOT successfully create output path specified in " + m_dir + "file/r.etl"),
              std::string::npos)
        << logged();
}

// The trace and connected-standby flags belong to the collection whose features set them: the
// next collection in the process starts without them, whatever becomes of it.
TEST_F(ControllerCollectionTest, EachCollectionStartsWithoutTheTraceFlags) {
    RunOptions options;
    std::vector<std::string> none;
    pwr::SystemMetadata metadata;
    metadata.baseFreqMHz = 1000.0f;
    m_env.env().setPvTraceEnable();
    m_env.env().setCsFeatureEnabled();
    Controller::instance()->runCollection(metadata, m_dir + "r.etl", none, options, m_dir + "r", none);
    EXPECT_FALSE(m_env.env().isPvtraceRegister());
    EXPECT_FALSE(m_env.env().isCsFeatureEnabled());
}

}  // namespace
