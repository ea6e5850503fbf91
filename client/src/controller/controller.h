// The controller: the process-wide object that carries an invocation from start-up to
// shut-down. It owns the five plug-in managers, the base directory under which the
// plug-in libraries and configuration files lie, the loaded plug-in libraries, the clocks
// and metadata of the run, the output names, and the four named events of the program.
//
// Its start-up (init) finds and loads the plug-in libraries and registers their plug-ins;
// its tear-down (destroy) gives every plug-in back to its own library, unloads the
// libraries and releases the managers, so that a later init starts afresh. The embedding
// library drives the same controller for several runs in one process.
//
// controller.cpp: lifecycle and plug-in libraries; controller_usage.cpp: the help;
// controller_identification.cpp: platform identification and configuration files;
// controller_run.cpp: configuration, collection and post-processing of a run.
#pragma once
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "controller/platform_specifiers.h"
#include "controller/run_options.h"
#include "framework/plugin.h"
#include "framework/system_metadata.h"
#include "runtime/clock_source.h"

class Manager;
class MetricManager;
class CollectorManager;
class ResultFileManager;
class WriterManager;
class TopologyManager;

namespace pwr {
class InputMsg;
class PVConfigFileParser;
class Metadata;
}  // namespace pwr

// One plug-in library file and what was taken from it.
struct PluginLibDescriptor {
    explicit PluginLibDescriptor(std::string path) : path(std::move(path)) {}
    // Unloads the library.
    ~PluginLibDescriptor();
    PluginLibDescriptor(const PluginLibDescriptor&) = delete;
    PluginLibDescriptor& operator=(const PluginLibDescriptor&) = delete;

    // Loads the library and resolves createPlugins and destroyPlugins: 0, or -1 after
    // "dlopen error: ..." or "dlsym error: ..." on standard error.
    int load();

    std::string path;
    void* module = nullptr;
    CreatePluginsFn createPlugins = nullptr;
    DestroyPluginsFn destroyPlugins = nullptr;
    PluginArray* plugins = nullptr;  // from createPlugins, until given back
};

// Appends the files of a directory (and, with recurse, of the directories below it) whose
// names end with the suffix (any name for an empty suffix), in name order. A directory
// that cannot be opened adds nothing. 0, or -1 when a directory below cannot be listed.
int findFiles(std::vector<std::string>& out, const std::string& directory, bool recurse,
              const std::string& suffix);

// The status of Controller::registerPlugin and registerPlugins for a plug-in that the
// manager of its kind refused (a UUID that is not valid), after the manager's FATAL line:
// the start-up cannot go on.
constexpr int kPluginRefused = -2;

// The program's named events, in this order.
enum ControllerEvent : int {
    kStopEvent = 0,          // "PavritStopEvent", manual reset
    kExitCSEvent = 1,        // "PavritExitCSEvent"
    kCounterResetEvent = 2,  // "PavritCounterResetEvent"
    kStopHotKeyEvent = 3,    // "PavritStopHotKeyEvent"
    kControllerEventCount = 4,
};

// The four event handles, null before Controller::init and after Controller::destroy.
void* const* getControllerEvents();

// The console control handler: Ctrl-C, break and close set "PavritStopEvent" (when it
// exists) and are taken; anything else is left to the next handler.
bool consoleControlHandler(uint32_t controlType);
// Installs (true) or removes the handler; false when the system refuses.
bool switchConsoleControlHandler(bool install);

class Controller {
  public:
    // The controller of the process, created on first use.
    static Controller* instance();
    // Destroys the controller of the process (tearing it down first when it is initialised);
    // the next instance() creates a new one.
    static void releaseInstance();

    // Start-up: base directory, managers, events, plug-in libraries and their plug-ins.
    // 0, or -1 (a base directory that cannot be used, a UUID that is not valid, or a UUID
    // used twice).
    int init();
    // Tear-down; returns 0. Safe to call after a failed init and more than once.
    int destroy();

    void findPluginLibraries(std::vector<std::string>& paths);
    // Loads each library; one that cannot be loaded is left out. 0 when all loaded, else -1.
    int loadPluginLibraries(std::vector<PluginLibDescriptor*>& libraries,
                            const std::vector<std::string>& paths);
    // Creates and registers the plug-ins of each library, in order. A library that hands
    // out no array or a null entry ends the registration with its FATAL line and -1 (what
    // was registered stays; the libraries after it create nothing); a plug-in of no known
    // kind is skipped with "FATAL: couldn't register plugin!"; a plug-in that its manager
    // refuses ends the registration with kPluginRefused. Else 0.
    int registerPlugins(std::vector<PluginLibDescriptor*>& libraries);
    // Takes every plug-in back from its manager and gives each array to its library.
    void unregisterPlugins(std::vector<PluginLibDescriptor*>& libraries);
    // Hands one plug-in to (takes it back from) the manager of its kind: 0, -1 for a null
    // plug-in or one of no known kind, or (registering) kPluginRefused.
    int registerPlugin(Plugin* plugin);
    int unregisterPlugin(Plugin* plugin);

    // The help for this platform as text, or the JSON help (also written to
    // "PavritHelp.json"). 0 with text set, -1 when the processor is unknown or the JSON
    // help cannot be written.
    int printUsage(std::string& text, pwr::SystemMetadata& metadata, bool showHidden, bool exportJson);

    // Platform identification and configuration files (controller_identification.cpp).
    int identifyPlatform(pwr::SystemMetadata& metadata, std::list<Specifier*>& specifiers,
                         const EmulatedPlatformIds& emulatedIds);
    int getArchDetails(const pwr::PVConfigFileParser& parser, pwr::SystemMetadata& metadata);
    int getConfigFileLists(std::vector<std::string>& outputConfigFiles, std::vector<std::string>& configFiles,
                           std::vector<std::string>& requestedPaths);
    int checkConfigFiles(const std::vector<std::string>& configFiles);
    int parseConfiguration(std::string& systemDescription, pwr::SystemMetadata& metadata,
                           const std::vector<std::string>& configFiles, bool collecting,
                           const EmulatedPlatformIds* emulatedIds);

    // The run (controller_run.cpp).
    // The result file path and the prefix of the reports, from -o and -i.
    void setOutputNames(pwr::SystemMetadata& metadata, const RunOptions& options);
    int configure(pwr::SystemMetadata& metadata, RunOptions& options);
    int runCollection(pwr::SystemMetadata& metadata, const std::string& collectionFile,
                      std::vector<std::string>& configFiles, RunOptions& options,
                      const std::string& resultPrefix, std::vector<std::string>& outputConfigFiles);
    int postProcess(RunOptions& options, std::vector<std::string>& outputConfigFiles);
    // Reads the result file, post-processes it into the writers of the run's formats and
    // closes them: 0, or -1.
    int processResultFile(const std::string& collectionFile, const std::string& prefix,
                          const std::vector<std::string>& outputConfigFiles, RunOptions& options);
    // The closing line of a run whose data was written under the prefix, when something of
    // it was lost (the run's losses and the extra causes): "the data written to ... is
    // incomplete" with every cause. True when something was lost.
    static bool sayDataIncomplete(const std::string& prefix, std::vector<std::string> extraCauses = {});

    // Appends the plug-ins of the five managers: metric, collector, result-file, writer,
    // topology, each in SID order.
    void getAllPlugins(std::deque<Plugin*>& out) const;

    // The collection of a run (controller_collection.cpp). runCollection hands the
    // configured metrics' input messages to runCollectors, which configures the collectors,
    // runs a timed collection (runTimedCollection, which stores the result file) or a
    // continuous one, and removes the collectors' section files once the result holds
    // them: 1, or 0 or -1 as runCollection.
    int runCollectors(pwr::SystemMetadata& metadata, const std::string& collectionFile,
                      const std::vector<pwr::InputMsg*>& inputMessages,
                      const CollectorPlugin::DryRunMap& dryRunDumps, const std::string& workingDirectory,
                      uint32_t pollingIntervalMs, RunOptions& options, const std::string& resultPrefix,
                      std::vector<std::string>& outputConfigFiles);
    int runTimedCollection(pwr::SystemMetadata& metadata, const std::string& collectionFile, RunOptions& options,
                           std::vector<std::string>& resultFiles, bool& written);
    // Set-up may change the hardware for the run (the processors' fixed counters enabled)
    // and leave the restore to the metric manager's FINI messages. A run that ended without
    // finalising its metrics (no collector thread, a failure before, around or after the
    // collection) finalises them here, so that the restore runs however the run ends: 0, or
    // -1 when the finalisation failed.
    int finalizeUnfinishedRun(const pwr::SystemMetadata& metadata);
    // Deletes the records of the run's result: a next run in the process starts without them.
    void releaseMetadataList();
    // The continuous collection, its reports written at every interval: 1, or -1.
    int runContinuousCollection(pwr::SystemMetadata& metadata, std::vector<pwr::Metadata*>& records,
                                const std::string& resultPrefix, const std::vector<std::string>& outputConfigFiles,
                                RunOptions& options);

    // False when the processor matched no platform of the configuration.
    bool areCollectionsSupported() const { return (specifierFlags & kSpecifierFmsUnsupported) == 0; }

    MetricManager* getMetricManager() const { return metricManager; }
    CollectorManager* getCollectorManager() const { return collectorManager; }
    ResultFileManager* getResultFileManager() const { return resultFileManager; }
    WriterManager* getWriterManager() const { return writerManager; }
    TopologyManager* getTopologyManager() const { return topologyManager; }
    const std::string& getBaseDirectory() const { return baseDirectory; }
    const std::vector<PluginLibDescriptor*>& getPluginLibraries() const { return pluginLibraries; }
    const std::string& getCollectionFilePath() const { return collectionFilePath; }
    const std::string& getResultFilePrefix() const { return resultFilePrefix; }
    bool isInitialized() const { return initialized; }

    // Bits of specifierFlags.
    static constexpr int kSpecifierFmsUnsupported = 1;
    static constexpr int kSpecifierUnsupported = 2;
    static constexpr int kSpecifierLookupFailed = 8;

    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

  private:
    Controller() = default;
    ~Controller();

    // The base directory from the program directory or PAVRIT_BASE_DIR: 0 or -1.
    int settleBaseDirectory();
    // "FATAL: duplicate UUID ... found!" for a UUID held by two plug-ins of any managers: -1.
    int checkDuplicateUUIDs() const;
    // The manager that takes plug-ins of the plug-in's kind; null, with a warning that names
    // the action, for a null plug-in or one of no known kind.
    Manager* managerOfKind(Plugin* plugin, const char* action) const;
    void createEvents();
    void closeEvents();
    void deleteManagers();

    ResultFileManager* resultFileManager = nullptr;
    MetricManager* metricManager = nullptr;
    WriterManager* writerManager = nullptr;
    CollectorManager* collectorManager = nullptr;
    TopologyManager* topologyManager = nullptr;
    std::string baseDirectory;
    std::vector<PluginLibDescriptor*> pluginLibraries;
    pwr::PVClockSource* defaultClock = nullptr;
    std::vector<pwr::PVClockSource*> systemClocks;
    std::vector<pwr::PVClockSource*> syncClocks;
    std::deque<pwr::PVClockSync> clockSyncs;
    uint64_t coresPerModule = ~uint64_t{0};
    int specifierFlags = 0;
    std::vector<std::unique_ptr<Specifier>> specifierObjects;  // the last identification's
    std::vector<pwr::Metadata*> metadataList;
    std::string collectionFilePath;
    std::string resultFilePrefix;
    int savedMaxStdio = -1;
    bool initialized = false;
};
