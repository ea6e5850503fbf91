// The handle of the embedding library: set-up, records, the collection state machine and
// the tear-down, as a client loading libPavrit sees them.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "lib/handle/library_fixture.h"

namespace pwr::test {
namespace {

namespace fs = std::filesystem;

int threadCount() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) {
        ++count;
    }
    return count;
}

TEST_F(LibraryTest, EveryCallGivesTheSameHandle) {
    auto get = reinterpret_cast<GetAPIHandleFn>(::dlsym(module, "getAPIHandle"));
    EXPECT_EQ(get(), handle);
    uint8_t major = 9, minor = 9, patch = 9;
    handle->getAPIVersion(&major, &minor, &patch);
    EXPECT_EQ(std::vector<int>({major, minor, patch}), std::vector<int>({0, 0, 4}));
}

TEST_F(LibraryTest, AFreshCollectionInfoHoldsNothing) {
    CollectionInfo* fresh = handle->createCollectionInfo();
    EXPECT_EQ(fresh->getCollectionTime(), 0u);
    EXPECT_EQ(fresh->getSamplingInterval(), 0u);
    EXPECT_EQ(fresh->getCallbackInterval(), 0u);
    EXPECT_FALSE(fresh->getMaxDetail());
    EXPECT_FALSE(fresh->getContinuous());
    EXPECT_EQ(fresh->getInputFile(), nullptr);
    EXPECT_EQ(fresh->getProgram(), nullptr);
    EXPECT_EQ(fresh->getFeatures(), nullptr);
    EXPECT_EQ(fresh->getOutputFormats(), nullptr);
}

// The help file holds the continuous listing; every record of both listings is marked.
TEST_F(LibraryTest, InitializeReadsTheListingsAndMarksWhatWorksContinuously) {
    initialize();
    std::ifstream helpFile("PavritHelp.json");
    ASSERT_TRUE(helpFile.is_open());
    const nlohmann::json help = nlohmann::json::parse(helpFile);
    std::set<std::string> helpFormats;
    for (const auto& [name, entry] : help["Post-processing Options"]["--result"]["options"].items()) {
        helpFormats.insert(name);
    }
    const OutputformatInfo** all = nullptr;
    const OutputformatInfo** continuous = nullptr;
    ASSERT_EQ(handle->getAllOutputFormatOptions(&all, false), 0);
    ASSERT_EQ(handle->getAllOutputFormatOptions(&continuous, true), 0);
    std::set<std::string> marked;
    for (const OutputformatInfo** record = continuous; *record != nullptr; ++record) {
        marked.insert((*record)->getName());
        EXPECT_TRUE((*record)->isContinuous());
    }
    EXPECT_EQ(marked, helpFormats);
    EXPECT_EQ(marked.count("lib"), 1u);
    EXPECT_EQ(marked.count("json"), 1u);
    int formats = 0;
    for (const OutputformatInfo** record = all; *record != nullptr; ++record) {
        ++formats;
    }
    EXPECT_GT(formats, static_cast<int>(marked.size()));
    EXPECT_FALSE(format("zelvo")->isContinuous());
    EXPECT_TRUE(feature(kValueFeature)->isContinuous());
    EXPECT_FALSE(feature(kValueFeature)->hasNotes());
    // Two calls give two arrays of the same records.
    const OutputformatInfo** again = nullptr;
    ASSERT_EQ(handle->getAllOutputFormatOptions(&again, false), 0);
    EXPECT_NE(again, all);
    for (int i = 0; i <= formats; ++i) {
        EXPECT_EQ(again[i], all[i]);
    }
}

TEST_F(LibraryTest, RecordsAreFoundByTheirExactNames) {
    initialize();
    const char* names[] = {"no-such-feature", kValueFeature, "HW-IGFX-PSTATE", nullptr};
    const FeatureInfo** records = nullptr;
    ASSERT_EQ(handle->getFeatureOptions(names, &records, false), 0);
    ASSERT_NE(records[0], nullptr);
    EXPECT_STREQ(records[0]->getName(), kValueFeature);
    EXPECT_EQ(records[1], nullptr);
    const char* none[] = {nullptr};
    ASSERT_EQ(handle->getFeatureOptions(none, &records, false), 0);
    EXPECT_EQ(records[0], nullptr);
    const auto [status, printed] = withStderr([&] { return handle->getFeatureOptions(nullptr, &records, false); });
    EXPECT_EQ(status, -1);
    EXPECT_NE(printed.find("no list of names"), std::string::npos);

    const Info** options = nullptr;
    const auto [listed, told] = withStderr([&] { return handle->getCollectionOptions(&options, true); });
    EXPECT_EQ(listed, 0);
    EXPECT_EQ(told,
              "int __cdecl pwr::lib::_APIHandle::getCollectionOptions(const struct Info ***,bool) is partly TODO\n");
    ASSERT_NE(options[0], nullptr);
    EXPECT_EQ(options[0]->getId(), 0);
}

TEST_F(LibraryTest, TheSystemRecordDescribesTheMachine) {
    const SystemInfo* system = nullptr;
    const auto [before, message] = withStderr([&] { return handle->getSystemInfo(&system); });
    EXPECT_EQ(before, -1);
    EXPECT_EQ(message, "ERROR: no target system information discovered\n");
    initialize();
    ASSERT_EQ(handle->getSystemInfo(&system), 0);
    EXPECT_STREQ(system->getFMS(), "0x6.0x8c.0x1");
    EXPECT_STREQ(system->getPlatformName(), "FMS=VESSAMOR,PCH=QRFLP,PMT=QRSPB2,PMT=QRSDFB2");
    EXPECT_STREQ(system->getOSVersion(), "10.0 build 19045.3803");
    EXPECT_STREQ(system->getName(), "System");
    EXPECT_EQ(system->getId(), 2);
}

// Every row of the state table, from each state the row names.
TEST_F(LibraryTest, TheCollectionStateMachine) {
    initialize();
    // Brings the handle into a state through the operations themselves.
    const auto enter = [&](int state) {
        if (handle->getCollectionState() == 2) {
            ASSERT_EQ(handle->stopCollection(), 0);
        }
        ASSERT_EQ(handle->resetCollection(), 0);
        if (state >= 1) {
            ASSERT_EQ(configure({kValueFeature}, "lib", true, 0), 0);
        }
        if (state >= 2) {
            ASSERT_EQ(handle->startCollection(), 0);
        }
        if (state == 3) {
            ASSERT_EQ(handle->stopCollection(), 0);
        }
        ASSERT_EQ(handle->getCollectionState(), state);
    };
    struct Row {
        int from;
        const char* operation;
        long long result;
        int to;
        const char* message;  // on standard error
    };
    const char* const ongoing = "ERROR: trying to configure a collection that is already ongoing?!\n";
    const char* const unconfigured = "ERROR: Trying to start a collection that has not been configured?!\n";
    const char* const notRunning = "ERROR: trying to stop a non-running collection?!\n";
    const Row rows[] = {
        {0, "configure", 0, 1, ""},        {1, "configure", -1, 1, ongoing},   {2, "configure", -1, 2, ongoing},
        {3, "configure", -1, 3, ongoing},  {1, "start", 0, 2, ""},           {0, "start", -1, 0, unconfigured},
        {2, "start", -1, 2, unconfigured}, {3, "start", -1, 3, unconfigured}, {2, "stop", 0, 3, ""},
        {0, "stop", 0, 0, notRunning},     {1, "stop", 0, 1, notRunning},     {3, "stop", 0, 3, notRunning},
        {0, "reset", 0, 0, ""},            {1, "reset", 0, 0, ""},            {3, "reset", 0, 0, ""},
        {2, "reset", -1, 2, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.operation) + " from state " + std::to_string(row.from));
        enter(row.from);
        const std::string operation = row.operation;
        ::testing::internal::CaptureStdout();
        const auto [result, printed] = withStderr([&]() -> long long {
            if (operation == "configure") {
                return configure({kValueFeature}, "lib", true, 0);
            }
            if (operation == "start") {
                return handle->startCollection();
            }
            if (operation == "stop") {
                return handle->stopCollection();
            }
            return handle->resetCollection();
        });
        // The host's standard output is the host's own.
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(result, row.result);
        EXPECT_EQ(handle->getCollectionState(), row.to);
        EXPECT_EQ(printed, row.message);
    }
    enter(0);
}

// With nothing to collect or post-process the controller refuses the run: the state stays 1.
TEST_F(LibraryTest, AStartWithoutFeaturesOrInputFileFails) {
    initialize();
    CollectionInfo* empty = handle->createCollectionInfo();
    ASSERT_EQ(handle->configureCollection(empty), 0);
    EXPECT_EQ(handle->startCollection(), -1);
    EXPECT_EQ(handle->getCollectionState(), 1);
    EXPECT_TRUE(callback.logged("ERROR: No data to collect or result file to post-process.\n", 1));
}

// A timed collection ends by itself and stays "running" until stopped; its result file is
// then post-processed alone, without a collection.
TEST_F(LibraryTest, ATimedCollectionAndThePostProcessingOfItsResult) {
    initialize();
    ASSERT_EQ(configure({kValueFeature}, "sum", false, 1), 0);
    ASSERT_EQ(handle->startCollection(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(handle->getCollectionState(), 2);
    ASSERT_EQ(handle->stopCollection(), 0);
    EXPECT_EQ(handle->getCollectionState(), 3);
    ASSERT_TRUE(fs::exists("PavritOutput.csv"));
    ASSERT_EQ(handle->resetCollection(), 0);
    fs::rename("PavritOutput.csv", "first.csv");
    RecordingCallback second;
    ASSERT_EQ(handle->setClientCallback(&second), 0);

    CollectionInfo* input = handle->createCollectionInfo();
    input->setInputFile("PavritOutput.etl");
    const Info* formats[] = {format("sum"), nullptr};
    input->setOutputFormats(formats);
    ASSERT_EQ(handle->configureCollection(input), 0);
    ASSERT_EQ(handle->startCollection(), 0);
    ASSERT_EQ(handle->stopCollection(), 0);
    const std::string again = fileText("PavritOutput.csv");
    EXPECT_NE(again.find("Integrated Graphics P-State/Frequency Summary - Sampled: Counts"), std::string::npos);
    EXPECT_TRUE(second.logged("*** Post-processing results."));
    EXPECT_FALSE(second.logged("Started"));
    // A status line is no failure: it arrives as INFO, not as FATAL.
    EXPECT_TRUE(second.logged("*** Post-processing results.", 4));
    EXPECT_FALSE(second.logged("*** Post-processing results.", 0));
    EXPECT_TRUE(second.logged(" Processing ETW data for ", 4));
    EXPECT_FALSE(second.logged(" Processing ETW data for ", 0));
}

// The format "lib" delivers to onData in continuous collections only: a timed collection
// into it would deliver nothing, so it is refused before anything is taken over.
TEST_F(LibraryTest, ATimedCollectionIntoTheLibraryFormatIsRefused) {
    initialize();
    const auto [status, printed] = withStderr([&] { return configure({kValueFeature}, "lib", false, 1); });
    EXPECT_EQ(status, -1);
    EXPECT_NE(printed.find("ERROR: the output format lib delivers data only in a continuous collection"),
              std::string::npos)
        << printed;
    EXPECT_EQ(handle->getCollectionState(), 0);
    // Nothing of the refused configuration stays: a continuous one of another feature runs
    // with that feature alone.
    ASSERT_EQ(configure({kResidencyFeature}, "lib", true, 1), 0);
    ASSERT_EQ(handle->startCollection(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1700));
    ASSERT_EQ(handle->stopCollection(), 0);
    std::lock_guard<std::mutex> lock(callback.mutex);
    EXPECT_GT(callback.points, 0);
    for (const std::string& description : callback.descriptions) {
        EXPECT_EQ(description.find("HW-IGFX-PSTATE"), std::string::npos) << description;
    }
}

// The numbers a collection takes are held to the fields the program's options fill, by the same
// check and line: a sampling interval past 15 bits (90 % of 40000 ms would set bit 15 of the
// driver's interval word), a collection time past 32 bits. The configuration is refused and
// nothing of it stays.
TEST_F(LibraryTest, ANumberThePavritOptionRefusesIsRefused) {
    initialize();
    const struct {
        uint64_t seconds;
        uint64_t samplingMs;
        const char* said;
    } cases[] = {
        {1, 40000, "ERROR: Invalid argument \"40000\" passed to option \"setSamplingInterval\"; argument must be a "
                   "whole number from 0 to 32767!"},
        {4294967296ULL, 100, "ERROR: Invalid argument \"4294967296\" passed to option \"setCollectionTime\"; "
                             "argument must be a whole number from 0 to 4294967295!"},
    };
    for (const auto& c : cases) {
        const auto [status, printed] =
            withStderr([&] { return configure({kValueFeature}, "sum", false, c.seconds, c.samplingMs, 50000); });
        EXPECT_EQ(status, -1) << c.said;
        EXPECT_TRUE(callback.logged(c.said) || printed.find(c.said) != std::string::npos) << c.said << "\n" << printed;
        EXPECT_EQ(handle->getCollectionState(), 0);
    }
    // The most the field holds is taken.
    EXPECT_EQ(configure({kValueFeature}, "sum", false, 1, 32767, 50000), 0);
}

// A feature the program collects by name though its help does not list it (module-cstate, with
// hw-cpu-cstate) is named through the library too.
TEST_F(LibraryTest, AFeatureTheProgramCollectsByNameIsNamedThroughTheLibrary) {
    initialize();
    const FeatureInfo* moduleCstate = feature("module-cstate", false);
    ASSERT_NE(moduleCstate, nullptr);
    EXPECT_STREQ(moduleCstate->getName(), "module-cstate");
}

// A configuration folder whose file cannot be parsed: initialize says which file failed.
TEST_F(LibraryTest, AConfigurationThatCannotBeParsedIsNamed) {
    fs::create_directories("garbage");
    std::ofstream("garbage/broken.txt") << "\x01\x02 this is { not a configuration\n";
    const auto [status, printed] = withStderr([&] { return handle->initialize("garbage", "work", true); });
    EXPECT_EQ(status, -1);
    EXPECT_NE(printed.find("ERROR parsing config file garbage/broken.txt"), std::string::npos) << printed;
    EXPECT_NE(printed.find("ERROR: getting system info!"), std::string::npos) << printed;
}

TEST_F(LibraryTest, ACallbackIntervalBelowTheSamplingIntervalIsRaisedToIt) {
    initialize();
    const auto [status, printed] = withStderr([&] { return configure({kValueFeature}, "lib", true, 1, 100, 0); });
    ASSERT_EQ(status, 0);
    EXPECT_EQ(printed,
              "Callback interval less than sampling interval, changed callback interval to sampling interval!\n");
    ASSERT_EQ(handle->startCollection(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    ASSERT_EQ(handle->stopCollection(), 0);
    // A delivery every 100 ms rather than every second.
    EXPECT_GE(callback.bundles, 8);
}

// Features accumulate until a reset: after it, a run collects only the features given since.
TEST_F(LibraryTest, AResetForgetsTheFeaturesOfTheLastConfiguration) {
    initialize();
    ASSERT_EQ(configure({kResidencyFeature}, "lib", true, 1), 0);
    ASSERT_EQ(handle->resetCollection(), 0);
    ASSERT_EQ(configure({kValueFeature}, "lib", true, 1), 0);
    ASSERT_EQ(handle->startCollection(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1700));
    ASSERT_EQ(handle->stopCollection(), 0);
    EXPECT_EQ(callback.descriptions,
              std::set<std::string>{"HW-IGFX-PSTATE | Integrated Graphics P-State/Frequency | SAMPLED_VALUE"});
}

// The end of a collection forgets the callback as the receiver of data: a continuous
// collection into "lib" started without setting it again is told, through onLog, that its
// data reaches no one; one started with the callback set is not.
TEST_F(LibraryTest, AContinuousCollectionWithoutACallbackIsToldItsDataReachesNoOne) {
    initialize();
    const char* const warning = "WARNING: this continuous collection delivers to the output format lib, but no "
                                "client callback is set";
    const auto run = [&] {
        ASSERT_EQ(configure({kValueFeature}, "lib", true, 0), 0);
        ASSERT_EQ(handle->startCollection(), 0);
        ASSERT_EQ(handle->stopCollection(), 0);
        ASSERT_EQ(handle->resetCollection(), 0);
    };
    run();
    EXPECT_FALSE(callback.logged(warning));
    run();
    EXPECT_TRUE(callback.logged(warning, 2));
}

// The same collection twice in one process: equal deliveries, each run describing every
// container it sends.
TEST_F(LibraryTest, TheSameCollectionTwiceGivesEqualReports) {
    initialize();
    collectContinuously(1);
    const std::set<std::string> firstDescriptions = callback.descriptions;
    const std::set<double> firstValues = callback.values;
    EXPECT_EQ(callback.describedIds, callback.sentIds);
    RecordingCallback second;
    ASSERT_EQ(handle->setClientCallback(&second), 0);
    collectContinuously(1);
    EXPECT_EQ(second.describedIds, second.sentIds);
    EXPECT_FALSE(second.sentIds.empty());
    EXPECT_EQ(second.descriptions, firstDescriptions);
    EXPECT_EQ(second.values, firstValues);
    EXPECT_EQ(firstValues, (std::set<double>{300, 600, 1300}));
}

TEST_F(LibraryTest, LogLevels) {
    initialize();
    const auto [status, printed] = withStderr([&] {
        handle->setLogLevel(7);
        return 0;
    });
    EXPECT_EQ(printed, "WARNING: requested LogLevel is unknown, using Info level logging instead\n");
    ASSERT_EQ(configure({kValueFeature}, "lib", true, 0), 0);
    ASSERT_EQ(handle->startCollection(), 0);
    ASSERT_EQ(handle->stopCollection(), 0);
    EXPECT_TRUE(callback.logged("INFO: Running a new collection", 4));
    EXPECT_TRUE(callback.logged("DEBUG: OK, stopping collection thread\n", 3));

    for (int level : {1, 3}) {
        SCOPED_TRACE(level);
        RecordingCallback quiet;
        ASSERT_EQ(handle->setClientCallback(&quiet), 0);
        handle->setLogLevel(level);
        ASSERT_EQ(handle->resetCollection(), 0);
        ASSERT_EQ(configure({kValueFeature}, "lib", true, 0), 0);
        ASSERT_EQ(handle->startCollection(), 0);
        ASSERT_EQ(handle->stopCollection(), 0);
        EXPECT_EQ(quiet.logged("DEBUG: OK, stopping collection thread\n", 3), level == 3);
        EXPECT_FALSE(quiet.logged("INFO: Running a new collection"));
    }
}

// A client whose callbacks throw disturbs neither the operations nor the collection.
TEST_F(LibraryTest, ThrowingCallbacksAreContained) {
    callback.throwOnLog = true;
    callback.throwOnData = true;
    initialize();
    handle->setLogLevel(4);
    collectContinuously(1);
    EXPECT_GE(callback.bundles, 2);
    EXPECT_TRUE(callback.logged("ERROR: Sending data to library writer plugin callback", 1));
}

TEST_F(LibraryTest, CancelIsNotAvailable) {
    const auto [status, printed] = withStderr([&] { return handle->cancelCollection(); });
    EXPECT_EQ(status, -1);
    EXPECT_EQ(printed, "int __cdecl pwr::lib::_APIHandle::cancelCollection(void) is TODO\n");
}

TEST_F(LibraryTest, InitializeOnceAndNothingAfterShutdown) {
    initialize();
    const auto [again, told] = withStderr([&] { return handle->initialize("", "work", true); });
    EXPECT_EQ(again, -1);
    EXPECT_EQ(told, "ERROR: the library is initialized already\n");
    const int threadsBefore = threadCount();
    collectContinuously(1);
    handle->shutdown();
    initialized = false;
    EXPECT_EQ(threadCount(), threadsBefore);
    const auto [configured, message] =
        withStderr([&] { return handle->configureCollection(handle->createCollectionInfo()); });
    EXPECT_EQ(configured, -1);
    EXPECT_NE(message.find("the library has been shut down"), std::string::npos);
    EXPECT_EQ(handle->startCollection(), -1);
    EXPECT_EQ(handle->setClientCallback(&callback), -1);
    EXPECT_EQ(handle->initialize("", "work", true), -1);
    ::dlclose(module);
    EXPECT_EQ(threadCount(), threadsBefore);
}

TEST_F(LibraryTest, AnUnusableWorkingDirectoryFailsInitialize) {
    const auto [status, printed] = withStderr([&] { return handle->initialize("", "", true); });
    EXPECT_EQ(status, -1);
    EXPECT_EQ(printed, "ERROR: invalid working dir\nERROR: invalid working directory\n");
    // A directory that takes no files, then a usable one: initialize may be tried again.
    const auto [unwritable, told] = withStderr([&] { return handle->initialize("", "/proc/self", false); });
    EXPECT_EQ(unwritable, -1);
    EXPECT_NE(told.find("ERROR: invalid working directory\n"), std::string::npos);
    EXPECT_EQ(handle->initialize("", "work", true), 0);
    initialized = true;
    EXPECT_TRUE(fs::exists("work/_stdout_api_log.txt"));
    EXPECT_TRUE(fs::exists("work/_stderr_api_log.txt"));
}

// Without a collection driver the program would end; the library fails initialize instead,
// and the host goes on.
TEST_F(LibraryTest, ADriverThatCannotBeOpenedFailsInitialize) {
    ::unsetenv("PAVRIT_MACHINE");
    pwr::os::reloadMachineModel();
    const auto [status, printed] = withStderr([&] { return handle->initialize("", "work", true); });
    EXPECT_EQ(status, -1);
    EXPECT_NE(printed.find("ERROR: the collection driver failed"), std::string::npos) << printed;
}

// On a processor that no platform supports there is no listing: initialize fails with the
// reason and can be tried again.
TEST_F(LibraryTest, AnUnknownProcessorGivesNoListingAndFailsInitialize) {
    nlohmann::json machine = nlohmann::json::parse(std::ifstream(sourceDir() + "/sim/machines/demo.json"));
    machine["cpu"]["family"] = 15;
    std::ofstream(here->path() + "/unknown.json") << machine.dump();
    ::setenv("PAVRIT_MACHINE", (here->path() + "/unknown.json").c_str(), 1);
    ASSERT_TRUE(pwr::os::reloadMachineModel()) << pwr::os::machineModelError();
    const auto [status, printed] = withStderr([&] { return handle->initialize("", "work", true); });
    EXPECT_EQ(status, -1);
    // The reason is the missing help; no other text is read as the listing.
    EXPECT_NE(printed.find("ERROR: No help is available: the processor (CPU ID 0xf.0x8c.0x1) is not a supported "
                           "platform.\nERROR: the option listing of this machine is not available"),
              std::string::npos)
        << printed;
    EXPECT_EQ(printed.find("json.exception"), std::string::npos) << printed;
    const auto [again, told] = withStderr([&] { return handle->initialize("", "work", true); });
    EXPECT_EQ(again, -1);
    EXPECT_EQ(told.find("initialized already"), std::string::npos);
}

// The log files live as long as the library: gone once the process that loaded it ends.
TEST_F(LibraryTest, TheLogFilesGoWithTheLibrary) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int status = handle->initialize("", "work", true);
        const bool present = fs::exists("work/_stdout_api_log.txt") && fs::exists("work/_stderr_api_log.txt");
        handle->shutdown();
        std::exit(status == 0 && present ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(fs::is_directory("work"));
    EXPECT_FALSE(fs::exists("work/_stdout_api_log.txt"));
    EXPECT_FALSE(fs::exists("work/_stderr_api_log.txt"));
}

}  // namespace
}  // namespace pwr::test
