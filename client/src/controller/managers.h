// The plug-in managers: each keeps the registered plug-ins of one kind under their ids
// (SIDs, counted per manager from 1) and contributes the help entries of its plug-ins. The
// controller creates one manager per kind: metric (metric_manager.h), collector, result-file,
// writer (writer_manager.h) and topology.
#pragma once
#include <deque>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "framework/plugin.h"
#include "framework/plugin_capability.h"
#include "framework/result_file_plugin.h"
#include "framework/system_metadata.h"
#include "framework/topology_plugin.h"
#include "os/process.h"
#include "runtime/clock_source.h"
#include "runtime/pv_thread.h"

namespace pwr {
class InputMsg;
class Metadata;
class PVBuffer;
class PVConfigFileParser;
}  // namespace pwr

// True for a UUID text "xxxxxxxx-xxxx-Vxxx-Nxxx-xxxxxxxxxxxx" of hexadecimal digits with
// version V 1 to 5 and variant N one of 8, 9, a, b (lower case), or for the nil UUID. A
// text that is not five groups also gets "ERROR: invalid UUID format for %s\n" on standard
// error.
bool isValidUUID(const std::string& text);

// The system's text for the calling thread's last error, empty when there is none. One
// buffer for the process: the text stays valid until the next call.
const char* getLastErrorText();

// The capabilities of the plug-ins that hold on the system, plug-ins in SID order.
std::vector<pwr::PluginCapability*> suitedCapabilities(const std::map<int, Plugin*>& plugins,
                                                       const pwr::SystemMetadata& metadata);

class Manager {
  public:
    Manager() = default;
    virtual ~Manager() = default;
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    // Gives the plug-in the next SID and keeps it. A plug-in whose UUID is not valid is not
    // registered: the FATAL line "invalid UUID ... specified!" and -1. Else 0.
    virtual int registerPlugin(Plugin* plugin);
    // Empties the entry of the plug-in's SID; the SID is not handed out again. -1 for a
    // plug-in that this manager does not hold.
    virtual int unregisterPlugin(Plugin* plugin);
    // Writes the help entries of the plug-ins; the base writes nothing. The JSON help, when
    // given, receives the same entries.
    virtual void printUsage(std::ostream& out, const pwr::PVConfigFileParser* parser,
                            const pwr::SystemMetadata& metadata, const std::string& platformName,
                            bool showHidden, nlohmann::json* jsonHelp);
    // Hands the parameters given on the command line for switches (features, output formats)
    // to the plug-ins of those switches; the base does nothing.
    virtual void setCommandlineParams(const std::map<std::string, std::string>& params);
    // Hands an option to every plug-in, in SID order.
    virtual void broadcastOption(const std::string& option);

    // Appends the registered plug-ins in SID order, keeping what out holds.
    void getPlugins(std::deque<Plugin*>& out) const;

  protected:
    // The shared form of setCommandlineParams: for each (switch, parameter), in switch
    // order, every plug-in in SID order with a capability of that name or group (an empty
    // switch: any capability) receives the parameter.
    void setCommandlineParamsForSwitches(const std::map<std::string, std::string>& params);

    int lastSid = 0;
    std::map<int, Plugin*> plugins;
};

// The commands a collector's worker thread carries out.
struct CollectorCommand {
    enum : int {
        START = 0,            // beginCollection
        STOP = 1,             // endCollection
        POLL = 2,             // pollCollection
        CONTINUOUS_TICK = 3,  // continuousCollectionTick
    };
};

// Drives one collector plug-in on its worker thread; does not own the plug-in.
class CollectorActor : public pwr::PVThreadActor {
  public:
    explicit CollectorActor(CollectorPlugin* plugin) : collector(plugin) {}

    // Runs the collector operation of the command. Start, stop and poll: 0, or 1 when the
    // collector fails, which ends the thread. A tick: 0, or 1 when the collector fails (the
    // thread stays, so that the collector can still be stopped). Other commands: 0.
    int action(int command, uint32_t payloadLength, const uint8_t* payload, int* result) override;

    CollectorPlugin* collector;
};

// The collector plug-ins, and the collection engine that runs them: each configured
// collector gets a worker thread of its own, through which it is started, polled, ticked
// and stopped (collector_manager.cpp); the timed collection with its stop conditions
// (timed_collection.cpp); the continuous collection (continuous_collection.cpp); single
// operations run at once (immediate_operations.cpp). The help numbers the plug-ins and
// lists their capabilities.
class CollectorManager : public Manager, public pwr::PVThreadActor {
  public:
    using ImmediateResults = std::vector<std::pair<std::string, std::string>>;
    using ImmediateSettings = std::map<std::string, std::string>;

    CollectorManager() = default;
    // Deletes the threads, last first.
    ~CollectorManager() override;

    void printUsage(std::ostream& out, const pwr::PVConfigFileParser* parser,
                    const pwr::SystemMetadata& metadata, const std::string& platformName, bool showHidden,
                    nlohmann::json* jsonHelp) override;

    // Appends the registered collectors in SID order, up to the first emptied entry.
    void getCollectorPlugins(std::vector<CollectorPlugin*>& out) const;

    // The first collector in SID order (up to the first emptied entry) with a capability of
    // the operation keyword that suits the system; null when none has one.
    CollectorPlugin* findCollectorFor(const std::string& keyword, const pwr::SystemMetadata& metadata) const;

    // Starts a collection: decides which collector collects which message, configures the
    // collectors and gives each configured one an initialised worker thread. Returns the
    // number of threads, 0 when a collector reported a configuration error.
    int configureCollectors(const std::vector<pwr::InputMsg*>& messages, const pwr::SystemMetadata& metadata,
                            std::vector<pwr::Metadata*>& metadataList, const std::string& workingDirectory,
                            const std::string& outputPath, bool lowOverheadRequested,
                            const std::vector<pwr::PVClockSource*>& clocks,
                            const CollectorPlugin::DryRunMap& dryRun, int pollingIntervalMs);
    // Starts every thread and sends each its start command before awaiting any answer:
    // the number of collectors that started.
    int startCollectors();
    // startCollectors for a collection that needs every collector: when only some started,
    // the failure is reported on the console, the started ones are stopped again (their
    // section files go to resultFiles) and the result is 0, as when none started.
    int startEveryCollector(std::vector<std::string>& resultFiles, const std::deque<pwr::PVClockSync>& clockSyncs);
    // Stops, kills and joins every thread, then finalises the collectors in configuration
    // order; a timed run gathers their section files and times. The number of collectors
    // that acknowledged the stop.
    int stopCollectors(std::vector<std::string>& resultFiles, const std::deque<pwr::PVClockSync>& clockSyncs);
    // The stop of a continuous collection: stops, kills and joins every thread, then hands
    // what every collector gathered since its last tick (its END records among them) to the
    // buffer as collectContinuous does, and finalises the collectors. gathered is false when
    // a collector's records could not be had (the ones after it are not asked). The number
    // of collectors that acknowledged the stop.
    int stopContinuousCollectors(pwr::PVBuffer& buffer, const std::deque<pwr::PVClockSync>& clockSyncs,
                                 pwr::SystemMetadata& metadata, bool& gathered);
    // Queues one poll to every thread without waiting: 0, or -1 at the first that fails.
    int pollCollectors();

    // A timed collection: 0, or -1 on any failure.
    int collect(uint32_t startDelay, uint32_t programDelay, uint32_t duration, uint32_t pollingIntervalMs,
                std::vector<std::string>& resultFiles, const std::deque<pwr::PVClockSync>& clockSyncs,
                const std::vector<std::string>& program, bool autoConnectedStandby, bool enableAltS);
    // Starts the program of the arguments; a null process on failure.
    pwr::os::ProcessInformation launchProgram(const std::vector<std::string>& program);
    // The wait of a collection: 2 when it is over, 0 after one continuous interval (no
    // program only), 3 when the wait failed. Closes the program's handle when it returns 2
    // or 3 for a program.
    int waitForStop(pwr::os::ProcessInformation& program, uint32_t duration, uint32_t pollingIntervalMs,
                    bool autoConnectedStandby, bool enableAltS, uint32_t continuousIntervalMs);
    // The wait without a program; the same results.
    int waitForEvents(uint32_t duration, bool autoConnectedStandby, bool enableAltS, uint32_t pollingIntervalMs,
                      uint32_t continuousIntervalMs);

    // One wait and one tick of a continuous collection; the records of every collector
    // end up in the buffer. 0: more ticks follow; 2: the final tick; 3: a failure.
    int collectContinuous(pwr::PVBuffer& buffer, uint32_t startDelay, uint32_t duration,
                          const std::vector<std::string>& program, const std::deque<pwr::PVClockSync>& clockSyncs,
                          pwr::SystemMetadata& metadata);

    // Runs one operation of the keyword with the settings at once, through the collector
    // that offers it: the collector's result, -1 when no collector, operation or setting
    // fits, 1 when the settings ask for every CPU.
    int doImmediateRead(ImmediateResults& results, const std::string& keyword, const ImmediateSettings& settings,
                        const pwr::SystemMetadata& metadata);
    int doImmediateWrite(const std::string& keyword, const ImmediateSettings& settings,
                         const pwr::SystemMetadata& metadata);

    // The manager runs on no worker thread: "INFO: CollectorManager::action", result -1.
    int action(int command, uint32_t payloadLength, const uint8_t* payload, int* result) override;

    // What the run reads after a collection.
    uint64_t startTimestamp = 0;
    uint64_t stopTimestamp = 0;
    uint64_t startTimeval = 0;
    uint64_t stopTimeval = 0;
    uint64_t programStartTime = 0;
    // The program of the last collection could not be launched: nothing was collected.
    bool programNotLaunched = false;
    // The last timed collection could not stop every collector it started; what they
    // collected up to then is still finalised and stored.
    bool collectorsNotStopped = false;
    uint64_t programStopTime = 0;
    bool lowOverhead = false;
    bool continuous = false;
    // Totals of the collectors finalised by the last timed collection.
    uint64_t samplesProduced = 0;
    uint64_t samplesDropped = 0;

    // Called by startEveryCollector, on the thread that runs the collection, once every
    // collector of the collection has started; none when empty.
    void setStartedListener(std::function<void()> listener) { startedListener = std::move(listener); }

    // The configured collectors and their threads, in configuration order.
    const std::vector<CollectorPlugin*>& getConfiguredCollectors() const { return collectors; }
    const std::vector<pwr::PVThread*>& getThreads() const { return threads; }

  private:
    // The shared steps of an immediate read (results) or write (null results).
    int doImmediateOperation(ImmediateResults* results, const std::string& keyword,
                             const ImmediateSettings& settings, const pwr::SystemMetadata& metadata);
    // The wait of waitForEvents when connected standby is asked for.
    int enterConnectedStandbyWait(uint32_t duration);
    // The end of a wait for a program that still runs: its process group is ended.
    int terminateProgram(pwr::os::ProcessInformation& program);
    // Deletes the threads, last first.
    void deleteThreads();
    // Sends every running thread its stop, awaits the answers, then kills and joins every
    // thread: the number of collectors that acknowledged the stop.
    int stopThreads();
    // Finalises the collectors in configuration order; a timed collection gathers their
    // section files, totals and times.
    void finalizeCollectors(std::vector<std::string>& resultFiles, const std::deque<pwr::PVClockSync>& clockSyncs);
    // Hands one collector's records of a tick to the buffer: false when they cannot be had.
    bool gatherContinuousResult(CollectorPlugin* collector, pwr::PVBuffer& buffer,
                                const std::deque<pwr::PVClockSync>& clockSyncs, pwr::SystemMetadata& metadata);

    std::vector<CollectorPlugin*> collectors;
    std::vector<pwr::PVThread*> threads;
    // One actor per configured collector; filled before the threads are made and emptied
    // after they are joined, so that the threads' references stay valid.
    std::deque<CollectorActor> collectorActors;
    // The time left of the collection's duration in milliseconds (0: no duration), spent
    // over the waits of one collection; negative until its first wait.
    double remainingWaitMs = -1.0;
    // The monotonic instant (ns) at which the duration is over, fixed at the collection's
    // first wait: the time left is measured against it, so that the run does not grow by
    // what each wait's rounding and the polls between waits add up to.
    uint64_t waitDeadlineNs = 0;
    // The result file of the collection, which no collector hands over as a section.
    std::string resultPath;
    bool firstContinuousCall = true;
    std::function<void()> startedListener;
};

// The result-file plug-ins. The help lists the file types they read, by version. A plug-in
// is chosen by the extension of a path (the text after its last ".", compared exactly) and
// by a required version: the highest plug-in version not above it (result_file_manager.cpp).
class ResultFileManager : public Manager {
  public:
    void printUsage(std::ostream& out, const pwr::PVConfigFileParser* parser,
                    const pwr::SystemMetadata& metadata, const std::string& platformName, bool showHidden,
                    nlohmann::json* jsonHelp) override;

    // The version of a ".pv2" file: true for a file whose 8-byte header word has bit 63
    // set, with version its low 32 bits; false, with a warning, for a file that cannot be
    // opened, is shorter than 8 bytes or has the older format.
    static bool readHeader(const std::string& path, uint32_t& version);
    // Reads a result file through the plug-in for its extension and version (the file's
    // own for ".pv2", else the program's): that plug-in's result, or -1 when no version or
    // no plug-in could be found.
    int openResultFile(const std::string& path, pwr::SystemMetadata& metadata, std::vector<pwr::Metadata*>& list,
                       pwr::PVBuffer& store);
    // Write the result file of a collection (from its temporary section files) or of the
    // records in a buffer, through the plug-in for the extension and the application
    // version of the metadata: the plug-in's result, or -1 when none fits.
    int writeResultFile(const std::string& path, const pwr::SystemMetadata& metadata,
                        const std::vector<pwr::Metadata*>& list, const std::vector<std::string>& sectionFiles);
    int writeContinuousResult(const std::string& path, const pwr::SystemMetadata& metadata,
                              const std::vector<pwr::Metadata*>& list, pwr::PVBuffer& store);
    // Removes the start of a collection that never began (ResultFilePlugin::discardResultStart).
    void discardResultStart(const std::string& path, const pwr::SystemMetadata& metadata);
    // Records the start of a collection in its result (ResultFilePlugin::writeResultStart).
    int writeResultStart(const std::string& path, const pwr::SystemMetadata& metadata,
                         const std::vector<pwr::Metadata*>& list);
    // The plug-in with the highest version not above requiredVersion among those with a
    // capability named extension that suits the metadata; null when there is none.
    ResultFilePlugin* getPluginFor(const std::string& extension, uint32_t requiredVersion,
                                   const pwr::SystemMetadata& metadata) const;
    // Adds the extension of every capability that suits the metadata.
    void getSupportedExtensions(std::set<std::string>& extensions, const pwr::SystemMetadata& metadata) const;

    // The names of a result. A result is named by its prefix: "-o x", "-o x.etl" and
    // "-o x.pv2" all name the result x (a collection writes x_*.etl, the reports are x*, and
    // "Data written to" says x), and "-i" takes the prefix with or without one of the
    // extensions. The prefix of the output names: the given one without a result extension
    // (one of extensions) that ends its file name.
    static std::string outputPrefixOf(const std::string& prefix, const std::set<std::string>& extensions);
    // The result file that "-i name" reads, and the prefix of its reports when no "-o" is
    // given. In order: a ".pv2" file of that name; the collection of the prefix
    // (prefix.etl, found by its info log); the collection written under the whole name
    // before prefixes lost their extension (name.etl); the ".pv2" file of a name without
    // extension; a file of a collection's result (x_hwSession.etl, x_sections.pv2, ...) that
    // names no result of its own: the result x.etl, said, when its info log, or its sections
    // file beside another of its files, is there; else the name with ".etl" appended unless
    // it has a result extension.
    static void findInputResult(const std::string& name, const std::set<std::string>& extensions,
                                std::string& path, std::string& prefix);
};

// The topology plug-ins. The help lists their capabilities.
class TopologyManager : public Manager {
  public:
    // The plug-in of the first capability suited to the system whose requirements all hold,
    // else of the first suited capability; null when none is suited.
    TopologyPlugin* getTopologyPlugin(const pwr::SystemMetadata& metadata) const;
    void printUsage(std::ostream& out, const pwr::PVConfigFileParser* parser,
                    const pwr::SystemMetadata& metadata, const std::string& platformName, bool showHidden,
                    nlohmann::json* jsonHelp) override;
};
