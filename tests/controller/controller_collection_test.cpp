// The run's collection: the collectors of the configured messages, the result file, and
// what becomes of the collectors' section files.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/framework/test_topology_plugin.h"
#include "controller/engine_test_support.h"

namespace {

using pwr::test::EngineTest;
using pwr::test::FailingResultFilePlugin;
using pwr::test::TestOpCollector;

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
// warning that names them, when it is not.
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
        EXPECT_EQ(logged().find("WARNING: the collected data is kept in " + section + "\n") != std::string::npos, fails)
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

}  // namespace
