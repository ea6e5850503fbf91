// The one handle of the library: set-up and tear-down of the controller in the host's
// process, the records of the features, output formats and system, and the collection
// state machine whose collections run on a worker thread.
//
// api_handle.cpp: set-up, tear-down and log level; api_options.cpp: the record getters;
// api_collection.cpp: the collection state machine and its worker.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "controller/run_options.h"
#include "framework/system_metadata.h"
#include "lib/collection_info.h"
#include "lib/info_records.h"
#include "lib/library_logger.h"
#include "lib/library_writer.h"
#include "lib/listing_reader.h"
#include "lib/working_directory.h"
#include "pavrit/api.h"
#include "runtime/pv_thread.h"

class PluginEnvironment;

namespace pwr::lib {

// Arms, on the calling thread, the end of a running collection when the process ends
// (see _APIHandle::endCollectionAtExit).
void armCollectionEndAtExit();

// Deletes the handle's two log files, for a signal whose default action ends the process.
void unlinkLogFilesOfHandle();

// Whether a run has anything to post-process: features, output formats, an input file or
// an output prefix, and neither "no post-processing" nor a continuous collection.
bool shouldPostProcess(const RunOptions& options);

class _APIHandle : public virtual APIHandle {
  public:
    // The collection states.
    enum State : int { kIdle = 0, kConfigured = 1, kRunning = 2, kStopped = 3 };

    _APIHandle();
    // Ends a collection that still runs; the log files are closed and deleted.
    ~_APIHandle() override;

    int initialize(const char* configPath, const char* workingDirectory, bool createIfMissing) override;
    void shutdown() override;
    void setLogLevel(int level) override;
    int getCollectionOptions(const Info*** out, bool continuousOnly) override;
    int getFeatureOptions(const char** names, const FeatureInfo*** out, bool continuousOnly) override;
    int getAllFeatureOptions(const FeatureInfo*** out, bool continuousOnly) override;
    int getPostProcessingOptions(const Info*** out, bool continuousOnly) override;
    int getOutputFormatOptions(const char** names, const OutputformatInfo*** out, bool continuousOnly) override;
    int getAllOutputFormatOptions(const OutputformatInfo*** out, bool continuousOnly) override;
    int getSystemInfo(const SystemInfo** out) override;
    void getAPIVersion(uint8_t* major, uint8_t* minor, uint8_t* patch) override;
    CollectionInfo* createCollectionInfo() override;
    int64_t configureCollection(const CollectionInfo* info) override;
    int startCollection() override;
    int stopCollection() override;
    int cancelCollection() override;
    int getCollectionState() override;
    int resetCollection() override;
    int setClientCallback(ClientCallback* callback) override;

    // When the host's process ends: in a process that fork made of the library's own nothing
    // at all is done (the collection, its thread and its files are the parent's). Otherwise
    // nothing of the client's is called any more (its
    // callback object may be gone, a local of main), a collection that still runs is
    // stopped (its registers put back, the driver closed) and the log files are removed.
    // A collection stops as stopCollection stops it; when the process ends from inside a
    // callback, whose thread the collection may wait for, the driver is closed in place
    // instead, which ends its collection and puts the registers back.
    void endCollectionAtExit();
    // Deletes the two log files (the objects stay); used when a signal ends the process.
    void unlinkLogFiles() const;

  private:
    // Serialises the calls on the handle: held for the length of a call, and again by a call
    // that another call makes. startCollection returns once the collection collects (or has
    // failed), so that a call after it meets a collection that runs. A call from inside onLog or onData, or on the collection
    // thread, does not wait for another thread's call, which may be waiting for this thread:
    // it is refused while one is in progress. In a process that fork made of the library's
    // own every call is refused. A refusal says so on the standard error stream.
    class CallLock {
      public:
        CallLock(_APIHandle& handle, const char* operation);
        ~CallLock();
        CallLock(const CallLock&) = delete;
        CallLock& operator=(const CallLock&) = delete;
        bool held() const { return locked; }

      private:
        std::recursive_mutex& mutex;
        bool locked = false;
    };

    // Runs one collection on the worker thread, with its own copies of the run's options,
    // description and configuration files.
    class ControllerActor : public pwr::PVThreadActor {
      public:
        ControllerActor(const RunOptions& options, const pwr::SystemMetadata& metadata,
                        const std::vector<std::string>& configFiles,
                        const std::vector<std::string>& outputConfigFiles);
        int action(int command, uint32_t payloadLength, const uint8_t* payload, int* result) override;
        // Whether the calling thread is the one that runs a collection's actor.
        static bool onCollectionThread();
        int onDie() override { return 0; }
        int init() override { return 0; }
        // Whether the last command 0 failed (collection or post-processing).
        bool failed() const { return outcome.load(std::memory_order_acquire) != 0; }
        // Waits until every collector of the collection has started, or the collection has
        // ended (also without starting any), or the thread that runs it is gone.
        void awaitCollecting(const pwr::PVThread& thread);

      private:
        // Marks a step of the collection's progress and wakes awaitCollecting.
        void markProgress(bool& step);
        // Command 0: collection and post-processing; the driver is closed on every way out.
        // Its result is also kept as the outcome.
        void runCollection(int* result);
        void runCommand(int* result);

        std::atomic<int> outcome{0};
        std::mutex progressMutex;
        std::condition_variable progress;
        bool collecting = false;  // every collector started
        bool ended = false;       // command 0 returned
        RunOptions runOptions;
        pwr::SystemMetadata systemMetadata;
        std::vector<std::string> configFiles;
        std::vector<std::string> outputConfigFiles;
    };

    // Steps 3 to 15 of initialize; the driver is open while openDriver is set.
    int setUp(const char* configPath, bool& driverOpen);
    // Reads the listing of pass 1 (into the handle's maps) or pass 2 (the given maps).
    void readListing(uint32_t quantum, FeatureMap& featureTarget, OutputFormatMap& formatTarget);
    void markContinuous(const FeatureMap& continuousFeatures, const OutputFormatMap& continuousFormats);
    // Takes back what a failed initialize made, so that it can be tried again.
    void abandonSetUp(bool driverOpen);
    // Whether this is the process that set the library up (or none has yet), not a copy of
    // it that fork made.
    bool inOwnerProcess() const;
    // False, after a message, once shutdown has run.
    bool usable(const char* operation) const;
    // False, after a message, before a successful initialize and once shutdown has run.
    bool initializedFor(const char* operation) const;
    // Ends the worker thread of the last collection, if any.
    void endThread();
    // False, after a message, when the client calls from inside onLog or onData, or on the
    // collection thread: the operation would wait for the thread that runs the call.
    bool outsideClientCalls(const char* operation) const;
    // Tells the client, through onLog (or on the standard error stream when it set no
    // callback at all), that a continuous collection into "lib" starts with no callback.
    void warnOfDataWithoutReceiver() const;
    // The end of a running collection at exit from inside a callback (see endCollectionAtExit).
    void abandonCollectionAtExit();

    template <typename Interface, typename Record, typename Map>
    const Interface** keepArray(std::list<std::unique_ptr<const Interface*[]>>& kept, const Map& map,
                                const char** names, bool continuousOnly);

    RecordTable records;
    FeatureMap features;
    OutputFormatMap outputFormats;
    _SystemInfo* systemInfo = nullptr;
    std::map<std::string, std::string> systemValues;
    std::unique_ptr<LibraryLogger<4>> logger;
    std::unique_ptr<LibraryWriter> writer;
    RunOptions runOptions;
    pwr::SystemMetadata systemMetadata;
    std::vector<std::string> configFiles;
    std::vector<std::string> outputConfigFiles;
    std::unique_ptr<ControllerActor> actor;
    std::unique_ptr<pwr::PVThread> thread;
    // Read without the call lock by getCollectionState.
    std::atomic<int> state{kIdle};
    std::unique_ptr<LogFile> stdoutLog;
    std::unique_ptr<LogFile> stderrLog;

    // The returned arrays, kept until the library is unloaded.
    std::list<std::unique_ptr<const Info*[]>> infoArrays;
    std::list<std::unique_ptr<const FeatureInfo*[]>> featureArrays;
    std::list<std::unique_ptr<const OutputformatInfo*[]>> outputFormatArrays;
    std::list<std::unique_ptr<CollectionInfo_i>> collectionInfos;

    PluginEnvironment* environment = nullptr;          // made by initialize
    PluginEnvironment* previousEnvironment = nullptr;  // the host's, given back at shutdown
    bool initialized = false;
    bool shutDown = false;
    std::recursive_mutex callMutex;
    // The process whose initialize made the log files; 0 before.
    std::atomic<pid_t> ownerPid{0};
};

}  // namespace pwr::lib
