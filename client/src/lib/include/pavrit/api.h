// The interface of libPavrit, the embedding library: a program runs collections in its own
// process through one handle object, reads the available features and output formats as
// records, and receives the collected data and every log line through a callback object.
//
// Every interface is abstract; the library implements them. The virtual operations are
// declared in their fixed slot order. Records, record arrays and the handle belong to the
// library and live until the process ends; a data bundle and what it reaches live only
// during the callback's onData.
//
// Building a client: include this header from client/src/lib/include (-I), link the library
// (-lPavrit, from the program directory build/bin) and give that directory as run path
// (-Wl,-rpath,<build/bin>), or load it with dlopen and getAPIHandle (GetAPIHandleFn).
//
// The library lives inside the client's process:
// - A process initialises it once. After shutdown every call is refused, and the library
//   stays loaded until the process ends: dlclose does not unload it, and a new dlopen gives
//   the same, shut-down handle.
// - When the process ends (a return from main, exit) with a collection running, the library
//   calls nothing of the client's any more (its callback object may be gone already), stops
//   the collection, which puts every register it changed back, and removes its log files.
//   exit called inside onLog or onData ends the process the same way.
// - It takes no signal for itself: SIGINT, SIGQUIT, SIGHUP or SIGTERM during a collection
//   ends the collection, which puts the registers back, and then goes on to the handler the
//   client installed for it, or to its default action. A signal the client ignores stays
//   ignored.
// - It works for the process that initialised it. A child that process makes with fork is
//   not served: when the child ends (exit, a return from main) the library does nothing
//   there, neither waiting for the parent's collection nor removing the parent's log files
//   nor touching a register, and every call of the child on the handle but
//   getCollectionState and getAPIVersion is refused (-1, null from createCollectionInfo, or
//   nothing for a call without a result, with a line on the standard error stream). A child
//   that calls exec leaves the library behind with its image.
// - initialize does not depend on the current directory: it also writes the help listing
//   there as PavritHelp.json, and a directory that cannot take the file (a service started
//   in "/", a full disk) only costs a WARNING line on the standard error stream.
// - Calls on the handle from several threads are serialised: a call waits until another
//   thread's call has returned (two threads that stop a collection at once: one stops it,
//   the other is told it does not run). startCollection returns once the collection
//   collects, or has failed, so that a call after it meets that collection. A call from
//   inside onLog or onData is not made to wait, for the other thread's call may be waiting
//   for the callback: while one is in progress it is refused (-1, or null from
//   createCollectionInfo, with a line on the standard error stream). getCollectionState and
//   getAPIVersion always answer at once.
#pragma once
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#define PAVRIT_API __attribute__((visibility("default")))

namespace pwr::lib {
class DataBundle;
}

// The common part of every record: kind 0 feature or feature group, 1 output format,
// 2 system.
struct PAVRIT_API Info {
    Info();
    Info(const Info& other);
    Info& operator=(const Info& other);
    virtual ~Info();
    virtual int getId() const = 0;
    virtual const char* getName() const = 0;
    virtual const char* getDescription() const = 0;
    // Whether the record is usable in a continuous collection.
    virtual bool isContinuous() const = 0;
};

struct PAVRIT_API FeatureInfo : virtual Info {
    FeatureInfo();
    FeatureInfo(const FeatureInfo& other);
    FeatureInfo& operator=(const FeatureInfo& other);
    ~FeatureInfo() override;
    virtual bool hasNotes() const = 0;
};

struct PAVRIT_API OutputformatInfo : virtual Info {
    OutputformatInfo();
    OutputformatInfo(const OutputformatInfo& other);
    OutputformatInfo& operator=(const OutputformatInfo& other);
    ~OutputformatInfo() override;
    virtual const char* getNotes() const = 0;
};

// The machine's description. Every getter gives "<N/A>" for a value the machine lacks.
struct PAVRIT_API SystemInfo : virtual Info {
    SystemInfo();
    SystemInfo(const SystemInfo& other);
    SystemInfo& operator=(const SystemInfo& other);
    ~SystemInfo() override;
    virtual const char* getFMS() const = 0;
    virtual const char* getPlatformName() const = 0;
    virtual const char* getHostName() const = 0;
    virtual const char* getOSName() const = 0;
    virtual const char* getOSType() const = 0;
    virtual const char* getOSVersion() const = 0;
    virtual const char* getBusFrequency() const = 0;
    virtual const char* getBaseOperatingFrequency() const = 0;
    virtual const char* getLFMFrequency() const = 0;
    virtual const char* getHFMFrequency() const = 0;
    virtual const char* getAppVersion() const = 0;
    virtual const char* getDriverVersion() const = 0;
};

// What the client fills for a collection. Values are kept as given (strings and arrays
// are not copied): they must stay valid until configureCollection has returned. Zero and
// null mean "not given". The arrays are null-terminated.
class PAVRIT_API CollectionInfo {
  public:
    CollectionInfo();
    CollectionInfo(const CollectionInfo& other);
    CollectionInfo(CollectionInfo&& other) noexcept;
    CollectionInfo& operator=(const CollectionInfo& other);
    CollectionInfo& operator=(CollectionInfo&& other) noexcept;

    virtual void setCollectionTime(uint64_t seconds) = 0;
    virtual uint64_t getCollectionTime() const = 0;
    virtual void setSamplingInterval(uint64_t milliseconds) = 0;
    virtual uint64_t getSamplingInterval() const = 0;
    virtual void setCallbackInterval(uint64_t milliseconds) = 0;
    virtual uint64_t getCallbackInterval() const = 0;
    virtual void setMaxDetail(bool maxDetail) = 0;
    virtual bool getMaxDetail() const = 0;
    virtual void setContinuous(bool continuous) = 0;
    virtual bool getContinuous() const = 0;
    virtual void setInputFile(const char* path) = 0;
    virtual const char* getInputFile() const = 0;
    virtual void setProgram(const char* program) = 0;
    virtual const char* getProgram() const = 0;
    virtual void setFeatures(const Info** features) = 0;
    virtual const Info** getFeatures() const = 0;
    virtual void setOutputFormats(const Info** formats) = 0;
    virtual const Info** getOutputFormats() const = 0;

  protected:
    // The library owns every record it hands out; clients never delete one.
    ~CollectionInfo();
};

namespace pwr::lib {

// One data point of a delivery. The texts are views into the delivery, valid during onData.
class PAVRIT_API MetricData {
  public:
    virtual ~MetricData();
    virtual int getId() const = 0;
    virtual const std::string& getEntity() const = 0;
    virtual const std::string& getDescriptor() const = 0;
    virtual uint64_t getTimestamp() const = 0;
    virtual double getDuration() const = 0;
    virtual double getValue() const = 0;
};

// What a metric container id stands for; valid until the collection's writers close.
class PAVRIT_API DataDescription {
  public:
    virtual ~DataDescription();
    virtual std::string getFeatureName() const = 0;
    virtual std::string getMetricName() const = 0;
    virtual std::string getQuantity() const = 0;
    virtual std::string getUnits() const = 0;
    virtual std::string getType() const = 0;
    virtual std::vector<std::string> getStates() const = 0;
};

// The system description of a delivery.
class PAVRIT_API Metadata {
  public:
    virtual ~Metadata();
    virtual uint32_t getPlatformId() const = 0;
    virtual std::string getPlatformName() const = 0;
    virtual std::string getCPUName() const = 0;
    virtual std::string getCPUNativeName() const = 0;
    virtual std::string getPCHName() const = 0;
    virtual std::string getHostName() const = 0;
    virtual uint64_t getNumPackages() const = 0;
    virtual uint64_t getNumModules() const = 0;
    virtual uint64_t getNumCores() const = 0;
    virtual uint64_t getNumThreads() const = 0;
    virtual float getHFMFrequency() const = 0;
    virtual float getLFMFrequency() const = 0;
    virtual float getCPUFrequency() const = 0;
    virtual float getBusFrequency() const = 0;
    virtual std::string getOSName() const = 0;
    virtual std::string getOSType() const = 0;
    virtual std::string getOSVersion() const = 0;
    virtual float getClockFrequency() const = 0;
    virtual std::string getIOEName() const = 0;
};

// One delivery of a continuous collection.
class PAVRIT_API DataBundle {
  public:
    virtual ~DataBundle();
    virtual uint64_t getStartTSC() const = 0;
    virtual uint64_t getStopTSC() const = 0;
    virtual double getDurationSec() const = 0;
    virtual const Metadata* getMetadata() const = 0;
    // The delivery's points, in the order they were collected.
    virtual std::list<const MetricData*> getMetricData() const = 0;
    // The description of the point's container, or null when there is none.
    virtual const DataDescription* getDataDescription(const MetricData* data) const = 0;
};

}  // namespace pwr::lib

// What the client implements. onLog is called from whichever thread logs, possibly from
// several at once; onData on the collection thread. Inside either, startCollection,
// stopCollection and shutdown are refused (-1, with a line on the standard error stream):
// they would wait for the thread that runs the call. Each line reaches onLog at the level
// its own text names by its first word: FATAL 0, ERROR 1, WARNING 2, DEBUG 3, INFO 4 (a
// "NOTE" as INFO); a line without such a word comes at the level it was logged at, and a
// status line such as "*** Post-processing results." as INFO. setLogLevel chooses which
// lines are logged, by the level they are logged at: a warning of lost or incomplete data
// is logged at ERROR and a status line at every level, so they come at a setting below
// the level their text names. Before a callback is set, ERROR and FATAL lines go to the standard
// error stream. The library writes nothing to the standard output stream.
//
// The end of a collection forgets the callback as receiver of data: setClientCallback before
// each continuous collection into "lib". A continuous collection into "lib" started without it
// delivers no data, and startCollection says so with a WARNING line through onLog (on the
// standard error stream when no callback was ever set).
struct ClientCallback {
    virtual void onLog(int level, const char* text) = 0;
    virtual void onData(const pwr::lib::DataBundle* bundle) = 0;

  protected:
    // The library never deletes the client's object.
    ~ClientCallback() = default;
};

struct PAVRIT_API APIHandle {
    APIHandle();
    APIHandle(const APIHandle& other);
    APIHandle& operator=(const APIHandle& other);
    virtual ~APIHandle() = 0;

    virtual int initialize(const char* configPath, const char* workingDirectory, bool createIfMissing) = 0;
    virtual void shutdown() = 0;
    virtual void setLogLevel(int level) = 0;
    virtual int getCollectionOptions(const Info*** out, bool continuousOnly) = 0;
    virtual int getFeatureOptions(const char** names, const FeatureInfo*** out, bool continuousOnly) = 0;
    virtual int getAllFeatureOptions(const FeatureInfo*** out, bool continuousOnly) = 0;
    virtual int getPostProcessingOptions(const Info*** out, bool continuousOnly) = 0;
    virtual int getOutputFormatOptions(const char** names, const OutputformatInfo*** out, bool continuousOnly) = 0;
    virtual int getAllOutputFormatOptions(const OutputformatInfo*** out, bool continuousOnly) = 0;
    virtual int getSystemInfo(const SystemInfo** out) = 0;
    virtual void getAPIVersion(uint8_t* major, uint8_t* minor, uint8_t* patch) = 0;
    virtual CollectionInfo* createCollectionInfo() = 0;
    virtual int64_t configureCollection(const CollectionInfo* info) = 0;
    virtual int startCollection() = 0;
    virtual int stopCollection() = 0;
    virtual int cancelCollection() = 0;
    virtual int getCollectionState() = 0;
    virtual int resetCollection() = 0;
    virtual int setClientCallback(ClientCallback* callback) = 0;
};

// The one handle of the process (the same pointer on every call, also after shutdown, dlclose
// and a new dlopen). The output format "lib", which delivers to onData, works in continuous
// collections only: configureCollection refuses it for a timed one.
extern "C" PAVRIT_API APIHandle* getAPIHandle();
using GetAPIHandleFn = APIHandle* (*)();
