/*
 * Brings the controller up inside the host's process, takes it down again and guards calls on the
 * one handle that getAPIHandle gives out. initialize prepares the log files, then setUp installs a
 * plug-in environment, registers the writer, opens the driver and reads the system description and
 * two option listings into the handle's maps; abandonSetUp undoes a failed attempt. Calls that
 * change the handle take a CallLock first, which keeps threads apart and turns away forked copies.
 * After shutdown the handle cannot be initialized again. If the process ends sooner, a main-thread
 * object or an atexit handler ends the running collection.
 */
#include "lib/api_handle.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <stdexcept>

#include "controller/collection_driver.h"
#include "controller/console_loggers.h"
#include "controller/controller.h"
#include "controller/metric_manager.h"
#include "config/pv_config_file_parser.h"
#include "framework/plugin_environment.h"
#include "lib/client_call.h"
#include "lib/fatal_guard.h"
#include "os/machine_model.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"
#include "runtime/unique_id.h"

namespace pwr::lib {

namespace {

// The environment's null logger, data output and help file, for the library's lifetime.
pwr::NullLogger g_nullLogger;
pwr::StdoutLogger g_dataOutput;
HelpFileOutput g_helpFile;

// Quantum of the second listing pass when the run options set no callback interval.
constexpr uint32_t kDefaultQuantum = 1000;

// Declared after the null logger, data output and help file, so it is destroyed before them: the
// handle's destructor still passes g_nullLogger to the environment.
std::shared_ptr<_APIHandle> g_handle;
std::once_flag g_handleCreated;

void endCollectionOfHandleAtExit() {
    if (g_handle != nullptr) {
        g_handle->endCollectionAtExit();
    }
}

// The logger that console texts (status lines, banners) reach the client through.
std::atomic<LibraryLogger<4>*> g_consoleLogger{nullptr};

// Does nothing while no logger is published. The acquire load pairs with the release store in
// setUp, so a thread that sees the pointer also sees the finished logger.
void consoleTextToClient(const char* text) {
    if (LibraryLogger<4>* logger = g_consoleLogger.load(std::memory_order_acquire)) {
        logger->console(text);
    }
}

// Reverses the order of setUp: the sink goes first, then the pointer behind it. The pointer does
// not own the logger, so this has to come before the logger is destroyed.
void releaseConsoleTexts() {
    setConsoleTextSink(nullptr);
    g_consoleLogger.store(nullptr, std::memory_order_release);
}

// Lives on a thread that started a collection. When that thread is the process's main
// thread, its end is the end of the process (a return from main, or exit): the destructors
// of a thread's thread-local objects complete before any static object is destroyed, so the
// collection thread stops while everything it uses still exists.
struct CollectionEndAtExit {
    ~CollectionEndAtExit() {
        // On Linux the main thread's id equals the process id. Any other thread that started a
        // collection may end while the process goes on, and its end must leave the collection
        // alone.
        if (::getpid() == static_cast<pid_t>(::syscall(SYS_gettid))) {
            endCollectionOfHandleAtExit();
        }
    }
};

}  // namespace

void unlinkLogFilesOfHandle() {
    if (g_handle != nullptr) {
        g_handle->unlinkLogFiles();
    }
}

void armCollectionEndAtExit() {
    // Made when a thread first passes this line, which is also what schedules its destructor for
    // that thread's end. Later calls on the same thread add nothing.
    static thread_local CollectionEndAtExit onThisThread;
    (void)onThisThread;
    // exit called on another thread: the handlers registered with atexit run before the
    // static objects made before them are destroyed.
    static std::once_flag registered;
    std::call_once(registered, [] { std::atexit(endCollectionOfHandleAtExit); });
}

// Can run twice, at the main thread's end and again from the atexit handler, so each step
// tolerates what an earlier run has already cleared.
void _APIHandle::endCollectionAtExit() {
    if (!inOwnerProcess()) {
        return;
    }
    // The callbacks are cleared before the lock is requested, because waiting for another thread's
    // call could take a while and the client must not be called meanwhile.
    if (writer != nullptr) {
        writer->setCallback(nullptr);
    }
    if (logger != nullptr) {
        logger->setCallback(nullptr);
    }
    // From inside a callback the collection may wait for this thread: no call lock then.
    const bool fromCallback = ClientCallScope::active() || ControllerActor::onCollectionThread();
    // Deferred, so that inside a callback the lock stays untaken and its destructor unlocks
    // nothing. stopCollection may lock again on this thread because the mutex is recursive.
    std::unique_lock<std::recursive_mutex> lock(callMutex, std::defer_lock);
    if (!fromCallback) {
        lock.lock();
    }
    if (state == kRunning && !shutDown) {
        if (fromCallback) {
            abandonCollectionAtExit();
        } else {
            stopCollection();
        }
    }
    stdoutLog.reset();
    stderrLog.reset();
}

// Takes no call lock, since a signal can arrive while some call holds it. A log file that was
// never made, or is already closed, is skipped.
void _APIHandle::unlinkLogFiles() const {
    for (const std::unique_ptr<LogFile>* file : {&stdoutLog, &stderrLog}) {
        if (*file != nullptr) {
            (*file)->unlinkFile();
        }
    }
}

// Compares process ids: if process 100 initialized the library, its forked child 101 reads owner
// 100 and gets false. Owner 0 means no initialization is in force, so every process passes. The
// value is atomic because the exit path reads it before taking any lock.
bool _APIHandle::inOwnerProcess() const {
    const pid_t owner = ownerPid.load(std::memory_order_acquire);
    return owner == 0 || owner == ::getpid();
}

// Ends in one of three ways: refused in a forked copy, waiting for the mutex on an ordinary
// thread, or a single attempt inside a callback. Callers must check held() before touching the
// handle.
_APIHandle::CallLock::CallLock(_APIHandle& handle, const char* operation) : mutex(handle.callMutex) {
    if (!handle.inOwnerProcess()) {
        std::fprintf(stderr,
                     "ERROR: %s: this process is a copy that fork made of the process that initialized the "
                     "library (pid %d); the library works for that process only\n",
                     operation, static_cast<int>(handle.ownerPid.load()));
        // Returns without touching the mutex: a parent thread may have held it at the fork, and
        // that thread does not exist here to release it.
        return;
    }
    if (!ClientCallScope::active() && !ControllerActor::onCollectionThread()) {
        mutex.lock();
        locked = true;
        return;
    }
    // Succeeds when the mutex is free or this same thread already holds it, as when a callback
    // runs within a call made on this thread.
    locked = mutex.try_lock();
    if (!locked) {
        std::fprintf(stderr,
                     "ERROR: %s from the client's onLog or onData: another thread's call on the handle is in "
                     "progress, which may wait for this thread\n",
                     operation);
    }
}

_APIHandle::CallLock::~CallLock() {
    if (locked) {
        mutex.unlock();
    }
}

_APIHandle::_APIHandle() = default;

_APIHandle::~_APIHandle() {
    if (!inOwnerProcess()) {
        // A copy that fork made: the collection thread is the parent's, absent here, and
        // nothing of the parent's is ended; the log files stay (LogFile).
        (void)thread.release();
        (void)actor.release();
        return;
    }
    // The worker has to end before the members are destroyed, since it runs the actor that the
    // handle owns.
    endThread();
    // Log sites that run after the handle is gone find no logger of the handle's.
    if (environment != nullptr && g_pluginEnvironment == environment) {
        // The environment stays installed but pointed at the handle's logger, which dies with the
        // handle. After shutdown this block is skipped, because environment is null by then.
        environment->setErrorLogger(&g_nullLogger);
        environment->setDebugLogger(&g_nullLogger);
    }
}

bool _APIHandle::usable(const char* operation) const {
    if (shutDown) {
        std::fprintf(stderr,
                     "ERROR: %s: the library has been shut down (a process initializes it once; it stays "
                     "loaded until the process ends)\n",
                     operation);
        return false;
    }
    return true;
}

// Asks usable first: shutdown leaves initialized set, so testing that flag alone would accept a
// handle that has been shut down.
bool _APIHandle::initializedFor(const char* operation) const {
    if (!usable(operation)) {
        return false;
    }
    if (!initialized) {
        std::fprintf(stderr, "ERROR: %s: the library is not initialized\n", operation);
        return false;
    }
    return true;
}

// Returns 0 on success and -1 on any failure. A failed attempt leaves initialized false and
// shutDown unset, so the call can be repeated.
int _APIHandle::initialize(const char* configPath, const char* workingDirectory, bool createIfMissing) {
    const CallLock call(*this, "initialize");
    if (!call.held() || !usable("initialize")) {
        return -1;
    }
    if (initialized) {
        std::fprintf(stderr, "ERROR: the library is initialized already\n");
        return -1;
    }
    // A failure here needs no abandonSetUp, as neither the logger nor the environment exists yet.
    // A null directory is passed on as an empty string.
    if (!prepareWorkingDirectory(workingDirectory != nullptr ? workingDirectory : "", createIfMissing, stdoutLog,
                                 stderrLog)) {
        std::fprintf(stderr, "ERROR: invalid working directory\n");
        return -1;
    }
    ownerPid.store(::getpid(), std::memory_order_release);
    logger = std::make_unique<LibraryLogger<4>>();
    // Lives outside the try block and is passed by reference, so its value survives an exception
    // and tells abandonSetUp whether the driver needs closing.
    bool driverOpen = false;
    int status = -1;
    {
        const FatalGuard guard;
        try {
            status = setUp(configPath, driverOpen);
        } catch (const FatalStop& stop) {
            std::fprintf(stderr, "ERROR: the collection driver failed (exit code %d)%s\n", stop.exitCode,
                         pwr::os::activeMachineModel() == nullptr
                             ? ": this build reaches a collection driver only on a machine model (PAVRIT_MACHINE)"
                             : "");
        } catch (const std::exception& e) {
            std::fprintf(stderr, "ERROR: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "ERROR: unknown failure while initializing\n");
        }
        if (status != 0) {
            abandonSetUp(driverOpen);
        }
    }
    if (status != 0) {
        // Gives up ownership, so a process forked after the failed attempt is not refused as a
        // copy.
        ownerPid.store(0, std::memory_order_release);
        return -1;
    }
    initialized = true;
    return 0;
}

// Returns -1 or throws on failure and cleans up nothing itself; initialize calls abandonSetUp for
// both.
int _APIHandle::setUp(const char* configPath, bool& driverOpen) {
    Controller& controller = *Controller::instance();
    pwr::UniqueId::initialize();

    // The logger is published before the sink is installed, so the first console text already
    // finds it.
    g_consoleLogger.store(logger.get(), std::memory_order_release);
    setConsoleTextSink(consoleTextToClient);
    // Kept so that abandonSetUp and shutdown can put the host's environment back.
    previousEnvironment = g_pluginEnvironment;
    environment = new PluginEnvironment();
    environment->setErrorLogger(logger.get());
    environment->setDebugLogger(logger.get());
    environment->setNullLogger(&g_nullLogger);
    environment->setDataOutputHandle(&g_dataOutput);
    // The help listing is read from memory; its file is written for the client when the
    // current directory takes it.
    environment->setFileOutputHandle(&g_helpFile);
    g_pluginEnvironment = environment;
    if (pwr::check_env("PW_DO_DEBUG_OUTPUT")) {
        environment->setVerbosity(PW_LOG_LEVEL_INFO);
        PW_INFO(
            "INFO: set log level to PW_LOG_LEVEL_INFO because env var PW_DO_DEBUG_OUTPUT was set to \"Y\" or "
            "\"y\"!\n");
    }

    environment->setPavritDirectory();
    if (controller.init() != 0) {
        std::fprintf(stderr, "ERROR: the plug-in libraries could not be set up\n");
        return -1;
    }
    writer = std::make_unique<LibraryWriter>();
    // The controller receives a raw pointer while the handle keeps ownership, so the controller
    // must be destroyed before the writer is.
    if (controller.registerPlugin(writer.get()) != 0) {
        std::fprintf(stderr, "ERROR: the library writer could not be registered\n");
        return -1;
    }

    std::vector<std::string> directories;
    // With a null or empty path the list stays empty and no extra directory is searched.
    if (configPath != nullptr && configPath[0] != '\0') {
        directories.emplace_back(configPath);
    }
    controller.getConfigFileLists(outputConfigFiles, configFiles, directories);

    // Set before the opening, so that an open that fails halfway is still followed by a close.
    driverOpen = true;
    openDriverOfRun(systemMetadata);
    std::string systemText;
    if (controller.parseConfiguration(systemText, systemMetadata, configFiles, false, nullptr) != 0) {
        std::fprintf(stderr, "ERROR: getting system info!\n");
        return -1;
    }
    parseSystemDescription(systemText, systemValues);
    systemInfo = records.getSystem();
    fillSystemRecord(systemValues, *systemInfo);

    readListing(0, features, outputFormats);
    // A feature the program collects by name but its help does not list (one collected with
    // another) is named through the library as on the command line.
    for (const auto& [name, description] :
         controller.getMetricManager()->unlistedFeatures(pwr::PVConfigFileParser::instance(), systemMetadata,
                                                         systemMetadata.platformName)) {
        // emplace keeps an existing entry, so a feature that the listing already named is not
        // replaced.
        features.emplace(name, records.getFeature(name, description));
    }
    FeatureMap continuousFeatures;
    OutputFormatMap continuousFormats;
    // An interval of 250 gives a quantum of 250; an interval of 0 gives 1000. It must not be 0
    // here, since the pass with 0 is the one that fills the full maps.
    const uint32_t quantum = runOptions.callbackInterval != 0 ? runOptions.callbackInterval : kDefaultQuantum;
    readListing(quantum, continuousFeatures, continuousFormats);

    // Cleared before the close, so that if closing throws, abandonSetUp closes again only when
    // g_collectionDriver is still set.
    driverOpen = false;
    closeDriverOfRun(unlinkLogFilesOfHandle);
    markContinuous(continuousFeatures, continuousFormats);
    return 0;
}

// Stores the quantum in systemMetadata, where it remains after the call, then has the controller
// print its usage into a string and parses that. Throws on failure, which initialize reports
// before undoing the set-up.
void _APIHandle::readListing(uint32_t quantum, FeatureMap& featureTarget, OutputFormatMap& formatTarget) {
    systemMetadata.continuousQuantum = quantum;
    std::string listing;
    if (Controller::instance()->printUsage(listing, systemMetadata, true, true) != 0) {
        throw std::runtime_error("the option listing of this machine is not available (its lines above tell why)");
    }
    ListingTargets targets{records, featureTarget, formatTarget};
    std::string error;
    if (readOptionListing(listing, targets, error) != 0) {
        throw std::runtime_error("reading the option listing failed: " + error);
    }
}

// Marks the records of the full listing that also appear in the continuous one. If the full
// listing has A and B and the continuous one only B, just B gets the key. A name missing from the
// full listing is reported and skipped, without failing the set-up.
void _APIHandle::markContinuous(const FeatureMap& continuousFeatures, const OutputFormatMap& continuousFormats) {
    for (const auto& [name, record] : continuousFeatures) {
        const auto found = features.find(name);
        if (found == features.end()) {
            std::fprintf(stderr, "ERROR: continuous name %s not present in all map?!\n", name.c_str());
            continue;
        }
        found->second->store(kContinuousKey, "true");
    }
    for (const auto& [name, record] : continuousFormats) {
        const auto found = outputFormats.find(name);
        if (found == outputFormats.end()) {
            std::fprintf(stderr, "ERROR: continuous name %s not present in all map?!\n", name.c_str());
            continue;
        }
        found->second->store(kContinuousKey, "true");
    }
}

// Works from any point at which setUp stopped, hence the null checks. The controller goes before
// the writer it was given, and the logger goes last, after the console sink and the environment
// that point to it.
void _APIHandle::abandonSetUp(bool driverOpen) {
    if (driverOpen || g_collectionDriver != nullptr) {
        closeDriverOfRun(unlinkLogFilesOfHandle);
    }
    releaseConsoleTexts();
    Controller::instance()->destroy();
    writer.reset();
    features.clear();
    outputFormats.clear();
    systemValues.clear();
    systemInfo = nullptr;
    configFiles.clear();
    outputConfigFiles.clear();
    if (environment != nullptr && g_pluginEnvironment == environment) {
        g_pluginEnvironment = previousEnvironment;
    }
    delete environment;
    environment = nullptr;
    logger.reset();
}

void _APIHandle::shutdown() {
    const CallLock call(*this, "shutdown");
    if (!call.held() || !usable("shutdown")) {
        return;
    }
    if (!initialized) {
        std::fprintf(stderr, "ERROR: shutdown: the library is not initialized\n");
        return;
    }
    // Shutdown waits for the collection thread, so from inside a callback it would wait for
    // itself.
    if (!outsideClientCalls("shutdown")) {
        return;
    }
    if (state == kRunning) {
        stopCollection();
    }
    // The thread ends before the actor is freed, because the actor's code runs on it.
    endThread();
    actor.reset();
    // Restores the open-files limit, frees the process-wide helpers, gives every plug-in
    // back to its library and unloads the libraries, frees the clocks and the ids; the
    // controller itself goes too, so that nothing of the run is left in the host.
    releaseConsoleTexts();
    Controller::instance()->destroy();
    Controller::releaseInstance();
    // If something else has replaced the global environment since, that one is left in place.
    if (g_pluginEnvironment == environment) {
        g_pluginEnvironment = previousEnvironment;
        delete environment;
    }
    environment = nullptr;
    shutDown = true;
    // The library stays loaded for the rest of the process, initialised no more: its files
    // go now.
    stdoutLog.reset();
    stderrLog.reset();
}

void _APIHandle::setLogLevel(int level) {
    const CallLock call(*this, "setLogLevel");
    if (!call.held()) {
        return;
    }
    // Tests environment instead of initialized, because the environment is what receives the
    // level; it is null before initialize and after a failed one.
    if (environment == nullptr || shutDown) {
        std::fprintf(stderr, "ERROR: setLogLevel: the library is not initialized\n");
        return;
    }
    // Values on either side of the range become Info, so a level below Fatal raises the output
    // instead of silencing it.
    if (level < PW_LOG_LEVEL_FATAL || level > PW_LOG_LEVEL_INFO) {
        std::fprintf(stderr, "WARNING: requested LogLevel is unknown, using Info level logging instead\n");
        level = PW_LOG_LEVEL_INFO;
    }
    environment->setVerbosity(static_cast<PWLogLevel>(level));
}

// One callback object serves both data and log texts. It is stored as a plain pointer, and passing
// null detaches the client, as endCollectionAtExit does.
int _APIHandle::setClientCallback(ClientCallback* callback) {
    const CallLock call(*this, "setClientCallback");
    if (!call.held() || !usable("setClientCallback")) {
        return -1;
    }
    if (logger == nullptr || writer == nullptr) {
        std::fprintf(stderr, "ERROR: setClientCallback: the library is not initialized\n");
        return -1;
    }
    writer->setCallback(callback);
    logger->setCallback(callback);
    return 0;
}

// Reports 0.0.4 and skips null targets. Needs neither the lock nor an initialized library.
void _APIHandle::getAPIVersion(uint8_t* major, uint8_t* minor, uint8_t* patch) {
    if (major != nullptr) {
        *major = 0;
    }
    if (minor != nullptr) {
        *minor = 0;
    }
    if (patch != nullptr) {
        *patch = 4;
    }
}

}  // namespace pwr::lib

// The first call makes the handle, and concurrent first calls wait for it. Each caller gets the
// same pointer, which g_handle owns, so the client must not delete it.
extern "C" APIHandle* getAPIHandle() {
    std::call_once(pwr::lib::g_handleCreated,
                   [] { pwr::lib::g_handle = std::make_shared<pwr::lib::_APIHandle>(); });
    return pwr::lib::g_handle.get();
}
