// The run's names and configuration, and the post-processing of a result file: the slice
// and the location the reports are said to be written to.
#include <gtest/gtest.h>

#include <fstream>

#include <filesystem>

#include "common/framework/recording_writer.h"
#include "controller/engine_test_support.h"
#include "framework/plugin_capability.h"
#include "framework/result_file_plugin.h"
#include "runtime/etw_session.h"

namespace {

using pwr::test::EngineTest;

// Reads every ".etl" file as a recording of default-clock timestamps 1000000 to 5000000 at
// 2000 MHz, and keeps the metadata a ".pv2" conversion is written with.
class RecordedResultFile : public ResultFilePlugin {
  public:
    RecordedResultFile() : ResultFilePlugin("5e0d1a52-0c1f-4a7e-9d64-0a1b2c3d4e51") {
        addCapability(new pwr::ResultFilePluginCapability("etl", 0u));
        addCapability(new pwr::ResultFilePluginCapability("pv2", 0u));
    }
    int readResultFile(const std::string&, uint32_t, pwr::SystemMetadata& system, std::vector<pwr::Metadata*>&,
                       pwr::PVBuffer&) override {
        system.startTSC = 1'000'000;
        system.stopTSC = 5'000'000;
        system.startTimeval = 1'700'000'000'000'000'000;
        system.stopTimeval = 1'700'000'000'002'000'000;
        system.pvaClockFreqMHz = 2000.0f;
        return 0;
    }
    int writeContinuousResult(const std::string& path, const pwr::SystemMetadata& system,
                              const std::vector<pwr::Metadata*>&, pwr::PVBuffer&) override {
        writtenPath = path;
        startTSC = system.startTSC;
        stopTSC = system.stopTSC;
        startTimeval = system.startTimeval;
        stopTimeval = system.stopTimeval;
        return 0;
    }

    std::string writtenPath;
    uint64_t startTSC = 0;
    uint64_t stopTSC = 0;
    uint64_t startTimeval = 0;
    uint64_t stopTimeval = 0;
};

class ControllerRunTest : public EngineTest {
  protected:
    ControllerRunTest() : EngineTest(PW_LOG_LEVEL_WARNING), m_controller(Controller::instance()) {
        m_writer.add(new pwr::WriterPluginCapability({0}, "sum", "Summary", ".txt", false));
        m_controller->registerPlugin(&m_resultFile);
        m_controller->registerPlugin(&m_writer);
        m_options.outputFormats = {"sum"};
    }
    ~ControllerRunTest() override {
        m_controller->unregisterPlugin(&m_writer);
        m_controller->unregisterPlugin(&m_resultFile);
    }

    // A summary writer.
    class SummaryWriter : public pwr::test::RecordingWriter {
      public:
        SummaryWriter() : RecordingWriter("5e0d1a52-0c1f-4a7e-9d64-0a1b2c3d4e52") {}
        void add(pwr::PluginCapability* capability) { addCapability(capability); }
    };

    Controller* m_controller;
    RecordedResultFile m_resultFile;
    SummaryWriter m_writer;
    RunOptions m_options;
};

TEST_F(ControllerRunTest, OutputNames) {
    struct Case {
        const char* prefix;
        const char* input;
        const char* collectionFile;
        const char* resultPrefix;
    } cases[] = {
        {"", "", "PavritOutput.etl", "PavritOutput"},
        {"out/", "", "out/PavritOutput.etl", "out/PavritOutput"},
        {"run1", "", "run1.etl", "run1"},
        {"", "r.etl", "r.etl", "r"},  // an extension a result-file plug-in reads
        {"", "r", "r.etl", "r"},
        {"", "r.foo", "r.foo.etl", "r.foo"},
        {"x", "r.etl", "r.etl", "x"},
        {"x.etl", "", "x.etl", "x"},  // a result extension ends no prefix
        {"x.pv2", "r.etl", "r.etl", "x"},
    };
    for (const Case& c : cases) {
        RunOptions options;
        options.outputPrefix = c.prefix;
        options.inputPath = c.input;
        m_controller->setOutputNames(m_metadata, options);
        EXPECT_EQ(m_controller->getCollectionFilePath(), c.collectionFile) << c.prefix << "|" << c.input;
        EXPECT_EQ(m_controller->getResultFilePrefix(), c.resultPrefix) << c.prefix << "|" << c.input;
    }
}

// A result is named by its prefix: the name a collection prints as "Data written to" and
// the name given with -o, with or without a result extension, read the result back with -i,
// in a nested folder as well.
TEST_F(ControllerRunTest, EveryNameACollectionIsGivenReadsItsResultBack) {
    const struct {
        const char* output;  // -o
        const char* prefix;  // the result's prefix: what "Data written to" says
    } cases[] = {
        {"x", "x"},
        {"x.etl", "x"},
        {"on/x.etl", "on/x"},
        {"on/deeper/y.pv2", "on/deeper/y"},
        {"on.d/x", "on.d/x"},
        {"on.etl/x", "on.etl/x"},
        {"x.foo", "x.foo"},
        {"on/", "on/PavritOutput"},
    };
    int row = 0;
    for (const auto& c : cases) {
        const std::string dir = m_dir + "names" + std::to_string(++row) + "/";
        RunOptions collection;
        collection.features = {"feature"};
        collection.outputPrefix = dir + c.output;
        m_controller->setOutputNames(m_metadata, collection);
        const std::string prefix = dir + c.prefix;
        EXPECT_EQ(m_controller->getResultFilePrefix(), prefix) << c.output;
        ASSERT_EQ(m_controller->getCollectionFilePath(), prefix + ".etl") << c.output;
        // The collection's first file.
        std::string infoLog;
        ASSERT_TRUE(EtwSession::sessionFileName(prefix + ".etl", "_infoSession", infoLog)) << c.output;
        std::filesystem::create_directories(std::filesystem::path(infoLog).parent_path());
        std::ofstream(infoLog) << "log";
        for (const std::string& input : {prefix, dir + c.output}) {
            if (input.back() == '/') {
                continue;  // a folder names no result; the prefix the run printed does
            }
            RunOptions reading;
            reading.inputPath = input;
            m_controller->setOutputNames(m_metadata, reading);
            EXPECT_EQ(m_controller->getCollectionFilePath(), prefix + ".etl") << c.output << " read as " << input;
            EXPECT_EQ(m_controller->getResultFilePrefix(), prefix) << c.output << " read as " << input;
        }
    }
}

// Which result -i takes when a name may stand for more than one: a ".pv2" file of the name
// given; a collection of the prefix; a collection that an earlier program wrote under the
// whole name given with -o (x.etl_*.etl), read with the prefix it was written with; the
// ".pv2" file a post-processing converted under a prefix without extension. A file named
// x.etl.etl, which no run writes, is no result of x.etl.
TEST_F(ControllerRunTest, TheResultANameGivenWithInputStandsFor) {
    const struct {
        std::vector<std::string> files;
        const char* input;
        const char* collectionFile;
        const char* resultPrefix;
    } cases[] = {
        {{"x_infoSession.etl"}, "x.etl", "x.etl", "x"},
        {{"x.etl_infoSession.etl"}, "x.etl", "x.etl.etl", "x.etl"},
        {{"x_infoSession.etl", "x.etl_infoSession.etl"}, "x.etl", "x.etl", "x"},
        {{"y.pv2_infoSession.etl"}, "y.pv2", "y.pv2.etl", "y.pv2"},
        {{"y_infoSession.etl"}, "y.pv2", "y.etl", "y"},
        {{"y.pv2", "y_infoSession.etl"}, "y.pv2", "y.pv2", "y"},
        {{"y.pv2"}, "y", "y.pv2", "y"},
        {{"y.pv2", "y_infoSession.etl"}, "y", "y.etl", "y"},
        {{"x.etl.etl"}, "x.etl", "x.etl", "x"},
        {{}, "x.etl", "x.etl", "x"},
        {{}, "y.pv2", "y.pv2", "y"},
        {{}, "x.foo", "x.foo.etl", "x.foo"},
    };
    int row = 0;
    for (const auto& c : cases) {
        const std::string dir = m_dir + "inputs" + std::to_string(++row) + "/";
        std::filesystem::create_directories(dir);
        for (const std::string& name : c.files) {
            std::ofstream(dir + name) << "file";
        }
        RunOptions options;
        options.inputPath = dir + c.input;
        m_controller->setOutputNames(m_metadata, options);
        EXPECT_EQ(m_controller->getCollectionFilePath(), dir + c.collectionFile) << "row " << row;
        EXPECT_EQ(m_controller->getResultFilePrefix(), dir + c.resultPrefix) << "row " << row;
    }
}

TEST_F(ControllerRunTest, Configuration) {
    m_options.outputFormats.clear();
    EXPECT_EQ(m_controller->configure(m_metadata, m_options), -1);
    EXPECT_EQ(errors(), "ERROR: No data to collect or result file to post-process.\n");

    m_options.features = {"feature"};
    m_options.outputFormats = {"foo", "bar", "foo"};
    m_options.continuousCollection = true;
    m_options.samplingInterval = 0;
    EXPECT_EQ(m_controller->configure(m_metadata, m_options), 0);
    EXPECT_EQ(console(), "Warning: the following output formats are not supported: -r bar, -r foo\n");
    EXPECT_EQ(m_options.outputFormats.size(), 3u);
    EXPECT_EQ(m_metadata.continuousQuantum, 1000u);
    EXPECT_EQ(m_options.samplingInterval, 100u);
    EXPECT_EQ(m_metadata.pollingIntervalMs, 100u);
}

// A continuous run and a dry run are not post-processed; otherwise the run's result is,
// with "sum" among the formats.
TEST_F(ControllerRunTest, WhatIsPostProcessed) {
    std::vector<std::string> none;
    m_options.features = {"feature"};
    m_options.continuousCollection = true;
    EXPECT_EQ(m_controller->postProcess(m_options, none), 0);
    m_options.continuousCollection = false;
    m_options.dryRun = {"feature"};
    EXPECT_EQ(m_controller->postProcess(m_options, none), 0);
    EXPECT_TRUE(m_options.noPostProcessing);
    EXPECT_EQ(console(), "");

    RunOptions options;
    options.features = {"feature"};
    options.outputPrefix = m_dir + "r";
    m_controller->setOutputNames(m_metadata, options);
    EXPECT_EQ(m_controller->postProcess(options, none), 0) << logged();
    EXPECT_EQ(options.outputFormats, std::vector<std::string>{"sum"});
    EXPECT_EQ(console(), "*** Post-processing results.\n*** Data written to: " + m_dir + "r\n");
}

// A slice moves the wall times by its offsets from the recorded timestamps, in signed
// nanoseconds of the default clock: the start later, the stop earlier.
TEST_F(ControllerRunTest, ASliceMovesTheWallTimesWithIt) {
    m_options.sliceStart = 3'000'000;
    m_options.sliceStop = 4'000'000;
    m_options.convertToPv2 = true;
    ASSERT_EQ(m_controller->processResultFile(m_dir + "r.etl", m_dir + "r", {}, m_options), 0) << logged();
    EXPECT_EQ(m_resultFile.writtenPath, m_dir + "r.pv2");
    EXPECT_EQ(m_resultFile.startTSC, 3'000'000u);
    EXPECT_EQ(m_resultFile.stopTSC, 4'000'000u);
    EXPECT_EQ(m_resultFile.startTimeval, 1'700'000'000'000'000'000u + 1'000'000u);
    EXPECT_EQ(m_resultFile.stopTimeval, 1'700'000'000'002'000'000u - 500'000u);

    m_options.sliceStart = 999'999;
    EXPECT_EQ(m_controller->processResultFile(m_dir + "r.etl", m_dir + "r", {}, m_options), -1);
    EXPECT_NE(errors().find("ERROR: Invalid range slice specified; values MUST be between 1000000 -- 5000000\n"),
              std::string::npos)
        << errors();
}

// The reports' location: an absolute prefix stands alone, a relative one follows the
// current directory.
TEST_F(ControllerRunTest, WhereTheDataIsSaidToBe) {
    const std::string previous = std::filesystem::current_path();
    std::filesystem::current_path(m_dir);
    EXPECT_EQ(m_controller->processResultFile("r.etl", m_dir + "abs/r", {}, m_options), 0) << errors();
    EXPECT_EQ(m_controller->processResultFile("r.etl", "rel/r", {}, m_options), 0) << errors();
    std::filesystem::current_path(previous);
    const std::string directory = std::filesystem::canonical(m_dir).string();
    EXPECT_EQ(console(),
              "*** Post-processing results.\n*** Data written to: " + m_dir + "abs/r\n"
              "*** Post-processing results.\n*** Data written to: " + directory + "/rel/r\n");
}

}  // namespace
