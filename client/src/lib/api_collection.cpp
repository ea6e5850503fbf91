// The collection state machine of the handle and the worker that runs one collection.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>

#include "controller/collection_driver.h"
#include "controller/controller.h"
#include "controller/host_run.h"
#include "controller/managers.h"
#include "controller/run_options.h"
#include "lib/api_handle.h"
#include "lib/client_call.h"
#include "lib/fatal_guard.h"
#include "lib/host_signals.h"
#include "metrics/thermal_sample_handler.h"
#include "os/named_event.h"
#include "os/sync.h"
#include "runtime/etw_session.h"
#include "runtime/logging.h"
#include "runtime/output_write_failure.h"
#include "runtime/run_losses.h"

namespace pwr::lib {

namespace {

enum ActorCommand : int {
    kRunCollection = 0,
    kStopThread = 1,
};

pwr::os::Event* stopEvent() {
    return static_cast<pwr::os::Event*>(getControllerEvents()[kStopEvent]);
}

// Set on a thread once it runs a collection's actor; such a thread serves only the actor.
thread_local bool t_collectionThread = false;

// The writer that delivers to the client through the callback: the library's own.
constexpr const char* kLibraryFormat = "lib";

}  // namespace

bool shouldPostProcess(const RunOptions& options) {
    const bool somethingToProcess = !options.features.empty() || !options.outputFormats.empty() ||
                                    !options.inputPath.empty() || !options.outputPrefix.empty();
    return somethingToProcess && !options.noPostProcessing && !options.continuousCollection;
}

int64_t _APIHandle::configureCollection(const CollectionInfo* info) {
    const CallLock call(*this, "configureCollection");
    if (!call.held() || !initializedFor("configureCollection")) {
        return -1;
    }
    if (state != kIdle) {
        std::fprintf(stderr, "ERROR: trying to configure a collection that is already ongoing?!\n");
        return -1;
    }
    if (info == nullptr) {
        std::fprintf(stderr, "ERROR: no collection info to configure a collection with\n");
        return -1;
    }
    if (!info->getContinuous()) {
        for (const Info** list = info->getOutputFormats(); list != nullptr && *list != nullptr; ++list) {
            if (std::strcmp((*list)->getName(), kLibraryFormat) == 0) {
                std::fprintf(stderr,
                             "ERROR: the output format lib delivers data only in a continuous collection "
                             "(setContinuous(true)); a timed collection writes the other formats\n");
                return -1;
            }
        }
    }
    // The numbers are held to the fields the program's options fill, by the same checks: a number
    // past its field would be cut to another one.
    if (!optionNumberFits(std::to_string(info->getCollectionTime()), "setCollectionTime",
                          info->getCollectionTime(), kMaxCollectionTimeSeconds) ||
        !optionNumberFits(std::to_string(info->getSamplingInterval()), "setSamplingInterval",
                          info->getSamplingInterval(), kMaxSamplingIntervalMs) ||
        !optionNumberFits(std::to_string(info->getCallbackInterval()), "setCallbackInterval",
                          info->getCallbackInterval(), UINT32_MAX)) {
        return -1;
    }
    if (info->getCollectionTime() != 0) {
        runOptions.collectionTime = static_cast<uint32_t>(info->getCollectionTime());
    }
    if (info->getSamplingInterval() != 0) {
        runOptions.samplingInterval = static_cast<uint16_t>(info->getSamplingInterval());
    }
    if (info->getCallbackInterval() != 0) {
        runOptions.callbackInterval = static_cast<uint32_t>(info->getCallbackInterval());
    }
    if (runOptions.callbackInterval < runOptions.samplingInterval) {
        std::fprintf(stderr,
                     "Callback interval less than sampling interval, changed callback interval to sampling "
                     "interval!\n");
        runOptions.callbackInterval = runOptions.samplingInterval;
    }
    if (info->getMaxDetail()) {
        runOptions.maxDetail = true;
    }
    if (info->getInputFile() != nullptr) {
        runOptions.inputPath = info->getInputFile();
    }
    if (const Info** list = info->getFeatures()) {
        for (; *list != nullptr; ++list) {
            // As on the command line, the implicit feature comes first: it notes the sleeps
            // during the collection, which the features' tables tell from measured time.
            if (runOptions.features.empty() && *list != nullptr) {
                runOptions.features.emplace_back("hibernation");
            }
            runOptions.features.emplace_back((*list)->getName());
        }
    }
    if (const Info** list = info->getOutputFormats()) {
        for (; *list != nullptr; ++list) {
            runOptions.outputFormats.emplace_back((*list)->getName());
        }
    }
    runOptions.continuousCollection = info->getContinuous();
    if (info->getProgram() != nullptr) {
        runOptions.program = {info->getProgram()};
    }
    state = kConfigured;
    return 0;
}

int _APIHandle::startCollection() {
    const CallLock call(*this, "startCollection");
    if (!call.held() || !initializedFor("startCollection") || !outsideClientCalls("startCollection")) {
        return -1;
    }
    if (state != kConfigured) {
        std::fprintf(stderr, "ERROR: Trying to start a collection that has not been configured?!\n");
        return -1;
    }
    Controller& controller = *Controller::instance();
    if (controller.configure(systemMetadata, runOptions) != 0) {
        PW_WARNING("WARNING: ERROR collecting data arguments!\n");
        return -1;
    }
    warnOfDataWithoutReceiver();
    PW_INFO("INFO: Running a new collection");
    // A stop of the last collection must not end this one at once.
    if (pwr::os::Event* stop = stopEvent()) {
        stop->reset();
    }
    endThread();
    actor = std::make_unique<ControllerActor>(runOptions, systemMetadata, configFiles, outputConfigFiles);
    thread = std::make_unique<pwr::PVThread>(*actor, nullptr, nullptr);
    if (thread->init() != 0 || thread->start() != 0 || thread->signal(kRunCollection, true, false) < 0) {
        std::fprintf(stderr, "ERROR: the collection thread could not be started\n");
        endThread();
        return -1;
    }
    // The next call, from whichever thread, meets a collection that collects: a stop made
    // while the collectors were still being set up would end the run before its first sample.
    actor->awaitCollecting(*thread);
    state = kRunning;
    armCollectionEndAtExit();
    return 0;
}

int _APIHandle::stopCollection() {
    const CallLock call(*this, "stopCollection");
    if (!call.held() || !initializedFor("stopCollection") || !outsideClientCalls("stopCollection")) {
        return -1;
    }
    if (state != kRunning) {
        std::fprintf(stderr, "ERROR: trying to stop a non-running collection?!\n");
        return 0;
    }
    Controller::instance();
    // Only this collection stops: the host's console is left alone.
    if (pwr::os::Event* stop = stopEvent()) {
        stop->set();
    }
    endThread();
    state = kStopped;
    // startCollection could only start the run: a run that failed says so here.
    if (actor != nullptr && actor->failed()) {
        std::fprintf(stderr, "ERROR: the collection or its post-processing failed; its log lines tell why\n");
        return -1;
    }
    return 0;
}

void _APIHandle::warnOfDataWithoutReceiver() const {
    if (!runOptions.continuousCollection || writer == nullptr || writer->hasCallback()) {
        return;
    }
    bool deliversToClient = false;
    for (const std::string& format : runOptions.outputFormats) {
        deliversToClient = deliversToClient || format == kLibraryFormat;
    }
    if (!deliversToClient) {
        return;
    }
    const char* text =
        "WARNING: this continuous collection delivers to the output format lib, but no client callback is set: "
        "its data reaches no one (a collection's end forgets the callback; call setClientCallback before "
        "each start)\n";
    if (logger != nullptr && logger->hasCallback()) {
        // Logged at ERROR so that the default verbosity keeps it; it reaches onLog as a WARNING.
        PW_ERROR("%s", text);
    } else {
        std::fputs(text, stderr);
    }
}

bool _APIHandle::outsideClientCalls(const char* operation) const {
    if (ClientCallScope::active() || ControllerActor::onCollectionThread()) {
        std::fprintf(stderr,
                     "ERROR: %s cannot be called from the client's onLog or onData: it would wait for the "
                     "thread that runs the call\n",
                     operation);
        return false;
    }
    return true;
}

void _APIHandle::abandonCollectionAtExit() {
    if (pwr::os::Event* stop = stopEvent()) {
        stop->set();
    }
    // From a callback on another of the library's threads the collection may still end as
    // usual, unless it waits for the thread that exits.
    constexpr long kEndWithinMs = 5000;
    if (!ControllerActor::onCollectionThread() && thread != nullptr && thread->isRunning()) {
        thread->signal(kStopThread, true, false);
        if (thread->timedJoin(kEndWithinMs) == 0) {
            thread.reset();
            state = kStopped;
            return;
        }
    }
    // The run's finalisation puts back the registers its set-up changed, as at the end of
    // every run; then the driver goes. The thread and its actor are below this call or wait
    // for it: they are let go.
    try {
        const FatalGuard guard;
        Controller::instance()->finalizeUnfinishedRun(systemMetadata);
        closeCollectionDriver(switchHostSignalHandler);
    } catch (...) {
        std::fprintf(stderr, "ERROR: the collection driver could not be closed at exit\n");
    }
    (void)thread.release();
    (void)actor.release();
    state = kStopped;
}

void _APIHandle::endThread() {
    if (thread == nullptr) {
        return;
    }
    if (ControllerActor::onCollectionThread()) {
        // The process ends on the collection thread: it never waits for itself.
        (void)thread.release();
        (void)actor.release();
        return;
    }
    if (thread->isRunning()) {
        if (pwr::os::Event* stop = stopEvent(); stop != nullptr && state == kRunning) {
            stop->set();
        }
        thread->signal(kStopThread, true, false);
    }
    thread->join();
    thread.reset();
}

int _APIHandle::cancelCollection() {
    std::fprintf(stderr, "%s is TODO\n", "int __cdecl pwr::lib::_APIHandle::cancelCollection(void)");
    return -1;
}

int _APIHandle::getCollectionState() {
    return state;
}

int _APIHandle::resetCollection() {
    const CallLock call(*this, "resetCollection");
    if (!call.held() || !initializedFor("resetCollection")) {
        return -1;
    }
    if (state == kRunning) {
        return -1;
    }
    state = kIdle;
    Controller::instance();
    pwr::ThermalSampleHandler::freeInstance();
    runOptions = RunOptions();
    return 0;
}

_APIHandle::ControllerActor::ControllerActor(const RunOptions& options, const pwr::SystemMetadata& metadata,
                                             const std::vector<std::string>& configFiles,
                                             const std::vector<std::string>& outputConfigFiles)
    : runOptions(options),
      systemMetadata(metadata),
      configFiles(configFiles),
      outputConfigFiles(outputConfigFiles) {}

bool _APIHandle::ControllerActor::onCollectionThread() {
    return t_collectionThread;
}

int _APIHandle::ControllerActor::action(int command, uint32_t, const uint8_t*, int* result) {
    t_collectionThread = true;
    switch (command) {
        case kRunCollection:
            runCollection(result);
            return 0;
        case kStopThread:
            PW_DEBUG("DEBUG: OK, stopping collection thread\n");
            *result = 0;
            return 1;
        default:
            PW_WARNING("WARNING: invalid command (%d) passed to collector -- ignoring!\n", command);
            *result = -1;
            return 0;
    }
}

void _APIHandle::ControllerActor::runCollection(int* result) {
    // Whatever way the command ends, a start that waits for it goes on.
    struct EndMark {
        ControllerActor& actor;
        ~EndMark() { actor.markProgress(actor.ended); }
    } endMark{*this};
    CollectorManager* collectors = Controller::instance()->getCollectorManager();
    if (collectors != nullptr) {
        collectors->setStartedListener([this] { markProgress(collecting); });
    }
    runCommand(result);
    if (collectors != nullptr) {
        collectors->setStartedListener(nullptr);
    }
    outcome.store(*result, std::memory_order_release);
}

void _APIHandle::ControllerActor::markProgress(bool& step) {
    {
        const std::lock_guard<std::mutex> lock(progressMutex);
        step = true;
    }
    progress.notify_all();
}

void _APIHandle::ControllerActor::awaitCollecting(const pwr::PVThread& thread) {
    std::unique_lock<std::mutex> lock(progressMutex);
    // A thread that ended without running the command sets neither mark: it is looked at
    // now and then.
    constexpr auto kLookAgain = std::chrono::milliseconds(100);
    while (!collecting && !ended && thread.isRunning()) {
        progress.wait_for(lock, kLookAgain);
    }
}

void _APIHandle::ControllerActor::runCommand(int* result) {
    *result = 0;
    const FatalGuard guard;
    Controller& controller = *Controller::instance();
    // The next collection of the host finds nothing of this one.
    const HostRun run(controller);
    int parsed = -1;
    try {
        openDriverOfRun(systemMetadata);
        std::string systemText;
        parsed = controller.parseConfiguration(systemText, systemMetadata, configFiles, false, nullptr);
    } catch (...) {
        PW_ERROR("ERROR: ERROR loading driver!\n");
        *result = -1;
    }
    if (*result == 0 && parsed != 0) {
        PW_ERROR("ERROR: ERROR: getting system info!\n");
        *result = -1;
    }
    if (*result == 0) {
        pwr::clearRunLosses();
        pwr::clearOutputWriteFailure();
        try {
            if (!runOptions.features.empty()) {
                const int collected =
                    controller.runCollection(systemMetadata, controller.getCollectionFilePath(), configFiles,
                                             runOptions, controller.getResultFilePrefix(), outputConfigFiles);
                // Also after a failed collection: a merge its stored result started ends first.
                if (!runOptions.continuousCollection) {
                    EtwSession::waitForMergeComplete();
                }
                if (collected != 1) {
                    PW_FATAL("ERROR running collection\n");
                    PW_WARNING("WARNING: ERROR running collection!\n");
                    *result = -1;
                }
            }
            // A signal to the host ended the collection: the driver goes now, so that the
            // signal reaches the host; what was collected is still post-processed when the
            // host goes on.
            if (hostSignalPending()) {
                closeDriverOfRun(unlinkLogFilesOfHandle);
            }
            // A collection that could not run left nothing to process, as on the command line:
            // its lines said why, and processing would only add that no result was found.
            const bool collectionFailed = *result != 0 && !hostSignalPending();
            if (!collectionFailed && shouldPostProcess(runOptions)) {
                if (controller.postProcess(runOptions, outputConfigFiles) == 0) {
                    *result = 0;
                } else {
                    PW_WARNING("WARNING: ERROR post processing data!\n");
                    *result = -1;
                }
            } else if (*result == 0 && !pwr::runLosses().empty()) {
                *result = -1;  // the collection lost data (said where it happened)
            }
        } catch (...) {
            PW_ERROR("ERROR: ERROR running/processing pavrit data!\n");
            *result = -1;
        }
    }
    try {
        closeDriverOfRun(unlinkLogFilesOfHandle);
    } catch (...) {
        PW_ERROR("ERROR: the collection driver could not be closed\n");
    }
}

}  // namespace pwr::lib
