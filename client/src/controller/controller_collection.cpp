// The collection of a run: the clocks, the metric configuration, the collectors, a timed
// or a continuous collection, the result file, and the removal of the collectors'
// temporary section files.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "buffer/pv_buffer.h"
#include "buffer/pv_extensible_backing_store.h"
#include "config/input_msg.h"
#include "config/pv_config_file_parser.h"
#include "config/writer_interface_config_file_parser.h"
#include "controller/arch_details.h"
#include "controller/console_loggers.h"
#include "controller/controller.h"
#include "controller/managers.h"
#include "controller/metric_manager.h"
#include "controller/power_state_session.h"
#include "controller/trace_driver.h"
#include "controller/writer_manager.h"
#include "framework/metadata.h"
#include "framework/plugin_environment.h"
#include "os/clock.h"
#include "os/cpuid.h"
#include "runtime/clock_source.h"
#include "runtime/logging.h"
#include "runtime/output_write_failure.h"
#include "runtime/pw_utils.h"
#include "runtime/timer.h"

namespace {

constexpr const char* kSummaryFormat = "sum";

// An output file the collection could not create, said at the default verbosity with its
// folder and the cause (the failing place's own line may be hidden).
void sayOutputWriteFailure() {
    const std::string failure = pwr::outputWriteFailure();
    if (!failure.empty()) {
        PW_ERROR("ERROR: The output file %s\n", failure.c_str());
    }
}

// The metric engine's part of a collection, through the metric manager. A build whose
// metric manager lacks an operation cannot collect: configuring fails with a message,
// finalising has nothing to do, processing fails.
template <typename M>
int configureMetricFeatures(M& manager, std::vector<pwr::InputMsg*>& messages,
                            std::vector<pwr::Metadata*>& metadataList, bool& pollingRequired,
                            CollectorPlugin::DryRunMap& dryRunDumps, const RunOptions& options,
                            const pwr::SystemMetadata& metadata) {
    if constexpr (requires { &M::configureFeatures; }) {
        typename M::DryRunNames names;
        const int result = manager.configureFeatures(messages, metadataList, pollingRequired, names, options.dryRun,
                                                     options.features, metadata, pwr::PVConfigFileParser::instance());
        for (const auto& [key, name] : names) {
            dryRunDumps[static_cast<uint32_t>(key)] = name;
        }
        return result;
    } else {
        PW_ERROR("ERROR: collection is not available yet in this build of pavrit\n");
        return -1;
    }
}

template <typename M>
int finalizeMetrics(M& manager, const pwr::SystemMetadata& metadata) {
    if constexpr (requires { &M::finalize; }) {
        return manager.finalize(metadata);
    } else {
        return 0;
    }
}

template <typename M>
int processContinuousMetrics(M& manager, WriterManager& writers, pwr::PVBuffer& buffer,
                             const pwr::SystemMetadata& metadata, const std::vector<pwr::Metadata*>& metadataList,
                             bool lastCall) {
    if constexpr (requires { &M::processContinuous; }) {
        return manager.processContinuous(writers, buffer, metadata, metadataList, lastCall);
    } else {
        return -1;
    }
}

void logFormats(const char* title, const std::vector<std::string>& formats) {
    PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << title << std::endl;
    if (g_pluginEnvironment != nullptr && g_pluginEnvironment->getVerbosity() == PW_LOG_LEVEL_INFO) {
        for (const std::string& format : formats) {
            std::printf("%s ", format.c_str());
        }
        std::fflush(stdout);
    }
}

// The frequency in MHz taken for the time-stamp counter when the platform information register
// gave no base frequency: the processor's base frequency (CPUID leaf 0x16), which is what that
// register gives, so that times come out as they do where it is read; else the counter's own
// frequency as the processor states it (leaf 0x15, the crystal and the counter's ratio to it);
// else the counter measured over a 10 ms sleep.
float inferBaseFrequency() {
    const uint32_t maxLeaf = pwr::os::cpuid(0).eax;
    if (maxLeaf >= 0x16) {
        const uint32_t baseMHz = pwr::os::cpuid(0x16).eax & 0xFFFF;
        if (baseMHz != 0) {
            PW_INFO("INFO: base frequency from CPUID = %u MHz\n", baseMHz);
            return static_cast<float>(baseMHz);
        }
    }
    if (maxLeaf >= 0x15) {
        const pwr::os::CpuidResult tsc = pwr::os::cpuid(0x15);
        if (tsc.eax != 0 && tsc.ebx != 0 && tsc.ecx != 0) {
            const double hz = static_cast<double>(tsc.ecx) * tsc.ebx / tsc.eax;
            PW_INFO("INFO: TSC frequency from CPUID = %.2f MHz\n", hz / 1e6);
            return static_cast<float>(hz / 1e6);
        }
    }
    PW_WARNING("WARNING: attempting to infer TSC frequency ... your results will likely be inaccurate!\n");
    const uint64_t startNs = pwr::os::monotonicTimeNs();
    const uint64_t first = pwr::os::readTsc();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const uint64_t second = pwr::os::readTsc();
    const uint64_t elapsedNs = pwr::os::monotonicTimeNs() - startNs;
    PW_INFO("INFO: elapsed time = %.2f usecs\n", static_cast<double>(elapsedNs) / 1000.0);
    return elapsedNs > 0 ? static_cast<float>(static_cast<double>(second - first) * 1000.0 / static_cast<double>(elapsedNs))
                         : 0.0f;
}

// The features of the command line besides enable-pvtrace and the hibernation feature that
// every -f brings along, joined by ", "; empty when enable-pvtrace stands alone.
std::string controllerCollectionFeaturesBesidesTrace(const std::vector<std::string>& features) {
    std::vector<std::string> others;
    std::string names;
    for (const std::string& feature : features) {
        if (feature == "enable-pvtrace" || feature == "hibernation" ||
            std::find(others.begin(), others.end(), feature) != others.end()) {
            continue;
        }
        others.push_back(feature);
        names += (names.empty() ? "" : ", ") + feature;
    }
    return names;
}

}  // namespace

int Controller::runCollection(pwr::SystemMetadata& metadata, const std::string& collectionFile,
                              std::vector<std::string>&,
                              RunOptions& options, const std::string& resultPrefix,
                              std::vector<std::string>& outputConfigFiles) {
    metadata.maxDetail = options.maxDetail ? 1 : 0;
    uint32_t pollingIntervalMs = options.samplingInterval;
    if (metadata.baseFreqMHz == 0.0f) {
        metadata.baseFreqMHz = inferBaseFrequency();
    }
    for (pwr::PVClockSource* clock : syncClocks) {
        if (clock == nullptr) {
            continue;
        }
        PW_DEBUG("DEBUG: Looking at clock %s\n", clock->name.c_str());
        if (auto* tsc = dynamic_cast<pwr::PVTSCClock*>(clock)) {
            PW_DEBUG("DEBUG: Found TSC clock!\n");
            tsc->frequencyMHz = metadata.baseFreqMHz;
            if (g_pluginEnvironment != nullptr && defaultClock != nullptr) {
                g_pluginEnvironment->setDefaultClockToTSCRatio(defaultClock->getFrequencyMHz(), tsc->frequencyMHz);
            }
            break;
        }
    }
    const float defaultClockMHz = defaultClock != nullptr ? defaultClock->getFrequencyMHz() : 0.0f;
    PW_DEBUG("DEBUG: Default clock freq = %.2f\n", defaultClockMHz);
    metadata.pvaClockFreqMHz = defaultClockMHz;
    std::deque<Plugin*> plugins;
    metricManager->getPlugins(plugins);
    for (const Plugin* plugin : plugins) {
        metadata.sidToUUID[plugin->getSID()] = plugin->getUUID();
    }
    plugins.clear();
    collectorManager->getPlugins(plugins);
    for (const Plugin* plugin : plugins) {
        std::vector<pwr::PluginCapability*> capabilities;
        plugin->getAllCapabilities(capabilities, metadata);
        pwr::PVClockSource* clock = static_cast<const CollectorPlugin*>(plugin)->getClockSource();
        if (!capabilities.empty() && clock != nullptr) {
            syncClocks.push_back(clock);
        }
    }

    std::string workingDirectory = "./";
    std::size_t separator = collectionFile.rfind('/');
    if (separator == std::string::npos) {
        separator = collectionFile.rfind('\\');
    }
    if (separator != std::string::npos) {
        if (pwr::mkpath(collectionFile) != 0) {
            // The cause is said with the path: a part of it that is a file, a folder that may
            // not be written.
            char cause[256];
            pwr::pw_strerror(errno, cause, sizeof(cause));
            PW_LOG_STREAM(PW_LOG_LEVEL_FATAL) << "Could NOT successfully create output path specified in "
                                              << collectionFile << " (" << cause << ")" << std::endl;
            return -1;
        }
        workingDirectory = collectionFile.substr(0, separator + 1);
    }
    PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG) << "Using collector working dir " << workingDirectory << std::endl;

    for (const std::string& option : options.broadcastOptions) {
        metricManager->broadcastOption(option);
    }
    std::vector<pwr::InputMsg*> inputMessages;
    CollectorPlugin::DryRunMap dryRunDumps;
    bool pollingRequired = false;
    // The trace and connected-standby flags belong to this collection's features alone.
    if (g_pluginEnvironment != nullptr) {
        g_pluginEnvironment->clearFeatureFlags();
    }
    // A run that ends before its collectors run: its messages and records go, and what its
    // set-ups changed is put back.
    const auto abandonRun = [this, &inputMessages, &metadata] {
        for (pwr::InputMsg* message : inputMessages) {
            delete message;
        }
        inputMessages.clear();
        finalizeUnfinishedRun(metadata);
        releaseMetadataList();
    };
    if (configureMetricFeatures(*metricManager, inputMessages, metadataList, pollingRequired, dryRunDumps, options,
                                metadata) != 0) {
        PW_WARNING("WARNING: ERROR configuring metrics\n");
        abandonRun();
        return -1;
    }
    if (!pollingRequired && metadata.continuousQuantum == 0) {
        PW_DEBUG("DEBUG: Resetting polling interval because no polling is required.\n");
        pollingIntervalMs = 0;
    }
    if (!options.dryRun.empty()) {
        for (const auto& [key, text] : dryRunDumps) {
            PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG)
                << "DRY RUN DUMP: [" << static_cast<int32_t>(key) << "] ==> " << text << std::endl;
        }
    }
    // enable-pvtrace registers the trace driver, which works only after a reboot, so no
    // collection runs with it. Named together with other features it refuses the run here,
    // before the driver is installed: a run that does not happen leaves the machine as it was.
    if (g_pluginEnvironment != nullptr && g_pluginEnvironment->isPvtraceRegister()) {
        const std::string others = controllerCollectionFeaturesBesidesTrace(options.features);
        if (!others.empty()) {
            PW_ERROR("ERROR: enable-pvtrace cannot be used with other features (%s) since pvtrace registration "
                     "requires system reboot; nothing was collected and the pvtrace driver was not installed.\n",
                     others.c_str());
            abandonRun();
            return 0;
        }
    }
    checkTraceDriverVersion();
    // A dry run collects nothing, so it installs nothing either.
    if (g_pluginEnvironment != nullptr && options.dryRun.empty() &&
        (g_pluginEnvironment->isPvtraceRegister() || g_pluginEnvironment->isCsFeatureEnabled()) &&
        !enableTraceDriver()) {
        abandonRun();
        return -1;
    }
    for (const std::string& option : options.broadcastOptions) {
        collectorManager->broadcastOption(option);
    }
    int result = runCollectors(metadata, collectionFile, inputMessages, dryRunDumps, workingDirectory,
                               pollingIntervalMs, options, resultPrefix, outputConfigFiles);
    for (pwr::InputMsg* message : inputMessages) {
        delete message;
    }
    if (finalizeUnfinishedRun(metadata) != 0) {
        result = -1;
    }
    return result;
}

void Controller::releaseMetadataList() {
    for (pwr::Metadata* record : metadataList) {
        delete record;
    }
    metadataList.clear();
}

int Controller::finalizeUnfinishedRun(const pwr::SystemMetadata& metadata) {
    if (metricManager->getFinalizationMessages().empty()) {
        return 0;
    }
    if (finalizeMetrics(*metricManager, metadata) != 0) {
        PW_WARNING("WARNING: couldn't finalize collection\n");
        return -1;
    }
    return 0;
}

int Controller::runCollectors(pwr::SystemMetadata& metadata, const std::string& collectionFile,
                              const std::vector<pwr::InputMsg*>& inputMessages,
                              const CollectorPlugin::DryRunMap& dryRunDumps, const std::string& workingDirectory,
                              uint32_t pollingIntervalMs, RunOptions& options, const std::string& resultPrefix,
                              std::vector<std::string>& outputConfigFiles) {
    std::vector<std::string> resultFiles;
    bool written = false;
    int result = 1;
    // A register a collector cannot read may leave a rule-driven feature without what it
    // reports: the metric manager decides before that collector starts.
    if (g_pluginEnvironment != nullptr) {
        g_pluginEnvironment->setSetUpCheck(
            [this](const std::vector<pwr::Metadata*>& records) { metricManager->refuseRulesMissingValues(records); });
    }
    const int threads = collectorManager->configureCollectors(
        inputMessages, metadata, metadataList, workingDirectory, collectionFile, options.lowOverhead, syncClocks,
        dryRunDumps, static_cast<int>(pollingIntervalMs));
    if (g_pluginEnvironment != nullptr) {
        g_pluginEnvironment->setSetUpCheck(nullptr);
    }
    if (threads != 0 && dryRunDumps.empty()) {
        metricManager->forgetFeaturesRefusedAtSetUp(metadataList);
    }
    if (threads == 0) {
        if (!dryRunDumps.empty()) {
            result = 1;
        } else if (!options.dryRun.empty()) {
            result = 0;
        } else {
            sayOutputWriteFailure();
            PW_FATAL("ERROR: Unable to collect any metrics!\n");
            result = -1;
        }
    } else if (g_pluginEnvironment != nullptr && g_pluginEnvironment->isPvtraceRegister()) {
        // Said at the default verbosity: the run ends without a collection.
        PW_ERROR(
            "WARNING: pvtrace option cannot be used with collection option since pvtrace registration requires "
            "system reboot.\n");
        result = 0;
    } else {
        metadata.lowOverheadMode = collectorManager->lowOverhead ? 1 : 0;
        metadata.clockSyncs.insert(metadata.clockSyncs.end(), clockSyncs.begin(), clockSyncs.end());
        if (metadata.continuousQuantum > 0) {
            result = runContinuousCollection(metadata, metadataList, resultPrefix, outputConfigFiles, options);
            if (result != 1) {
                PW_WARNING("WARNING: ERROR running continuous collection\n");
                result = -1;
            }
        } else {
            result = runTimedCollection(metadata, collectionFile, options, resultFiles, written);
        }
    }
    releaseMetadataList();
    if (written) {
        // The sections are in the result now; the last first.
        for (auto it = resultFiles.rbegin(); it != resultFiles.rend(); ++it) {
            std::remove(it->c_str());
        }
    } else if (!resultFiles.empty()) {
        // Without a result the collectors' sections stay in their files.
        std::string names;
        for (const std::string& file : resultFiles) {
            names += (names.empty() ? "" : ", ") + file;
        }
        PW_ERROR("ERROR: the collectors' sections are kept in %s\n", names.c_str());
    }
    return result;
}

int Controller::runTimedCollection(pwr::SystemMetadata& metadata, const std::string& collectionFile,
                                   RunOptions& options,
                                   std::vector<std::string>& resultFiles, bool& written) {
    int result = 1;
    CollectorManager& collectors = *collectorManager;
    uint32_t pollingIntervalMs = options.samplingInterval;
    if (collectors.lowOverhead) {
        pollingIntervalMs = 0;
    }
    // The result knows the run from its start: a collection that is killed leaves what its
    // sessions wrote readable, and the notes its set-up gave the user.
    keepQueuedMessagesIn(metadata);
    if (resultFileManager->writeResultStart(collectionFile, metadata, metadataList) != 0) {
        // What the collection would gather could not be stored either: it does not begin.
        sayOutputWriteFailure();
        PW_ERROR("ERROR: the start of the collection cannot be recorded in %s: nothing is collected\n",
                 collectionFile.c_str());
        resultFileManager->discardResultStart(collectionFile, metadata);
        if (finalizeMetrics(*metricManager, metadata) != 0) {
            PW_WARNING("WARNING: couldn't finalize collection\n");
        }
        return -1;
    }
    if (collectors.collect(options.startDelay, options.programDelay, options.collectionTime, pollingIntervalMs,
                           resultFiles, clockSyncs, options.program, options.autoConnectedStandby,
                           options.enableAltS) != 0) {
        PW_WARNING("WARNING: ERROR running collection!\n");
        result = -1;
    }
    if (collectors.programNotLaunched) {
        // Nothing was collected: the set-ups' restores run, and no result is left behind.
        resultFileManager->discardResultStart(collectionFile, metadata);
        if (finalizeMetrics(*metricManager, metadata) != 0) {
            PW_WARNING("WARNING: couldn't finalize collection\n");
        }
        return -1;
    }
    metadata.startTSC = collectors.startTimestamp;
    metadata.stopTSC = collectors.stopTimestamp;
    metadata.startTimeval = collectors.startTimeval;
    uint64_t stopTimeval = collectors.stopTimeval;
    if (stopTimeval < collectors.startTimeval && metadata.pvaClockFreqMHz > 0.0f) {
        const float elapsed = static_cast<float>(collectors.stopTimestamp - collectors.startTimestamp) * 1000.0f /
                              metadata.pvaClockFreqMHz;
        stopTimeval = collectors.startTimeval + static_cast<uint64_t>(elapsed);
    }
    metadata.stopTimeval = stopTimeval;
    metadata.programStartTimeval = collectors.programStartTime;
    metadata.programStopTimeval = collectors.programStopTime;
    metadata.collectedSamples = collectors.samplesProduced;
    metadata.droppedSamples = collectors.samplesDropped;
    PW_DEBUG("DEBUG: Total samples produced = %llu, dropped = %llu\n",
             static_cast<unsigned long long>(metadata.collectedSamples),
             static_cast<unsigned long long>(metadata.droppedSamples));
    if (finalizeMetrics(*metricManager, metadata) != 0) {
        PW_WARNING("WARNING: couldn't finalize collection\n");
        result = -1;
    }
    TopologyPlugin* topology = topologyManager->getTopologyPlugin(metadata);
    if (topology == nullptr) {
        logMissingTopologyPlugin(metadata);
    }
    if (topology == nullptr || topology->updateTopology(metadata, coresPerModule, clockSyncs) != 0) {
        PW_FATAL("FATAL: couldn't retrieve CPU topology at collection end!\n");
        return -1;
    }
    for (const pwr::TopologyChange& change : metadata.topologyChanges) {
        PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << change << std::endl;
    }
    for (const std::string& option : options.broadcastOptions) {
        resultFileManager->broadcastOption(option);
    }
    // A collection that failed is still stored, and still reported as failed.
    keepQueuedMessagesIn(metadata);
    if (resultFileManager->writeResultFile(collectionFile, metadata, metadataList, resultFiles) != 0) {
        PW_WARNING("WARNING: ERROR writing results to output file!\n");
        return -1;
    }
    written = true;
    // The run fails and is not processed; the user learns why, and that its result is kept.
    if (collectors.collectorsNotStopped) {
        PW_ERROR("ERROR: some collectors could not be stopped at the end of the collection (the collection driver "
                 "refused or failed the stop; -d 2 shows its answer), so the run counts as failed and its reports "
                 "are not written. What was collected is stored in %s: \"pavrit -i %s\" writes its reports.\n",
                 collectionFile.c_str(), collectionFile.c_str());
    }
    return result;
}

int Controller::runContinuousCollection(pwr::SystemMetadata& metadata, std::vector<pwr::Metadata*>& records,
                                        const std::string& resultPrefix, const std::vector<std::string>& outputConfigFiles,
                                        RunOptions& options) {
    std::vector<std::string> formats = options.outputFormats;
    if (std::find(formats.begin(), formats.end(), kSummaryFormat) == formats.end()) {
        formats.push_back(kSummaryFormat);
    }
    logFormats("Output formats before prune: ", formats);
    std::vector<std::string> pruned;
    for (const std::string& format : formats) {
        if (writerManager->getCapabilityFor(format, metadata) == nullptr) {
            PW_INFO("INFO: format %s is not supported in \"continuous-collection\" mode; removing\n", format.c_str());
        } else {
            pruned.push_back(format);
        }
    }
    logFormats("Output formats after prune: ", pruned);
    if (pruned.empty()) {
        PW_ERROR(
            "ERROR: no supported output formats provided; provide at least one valid output format to continue\n");
        return -1;
    }
    if (pwr::WriterInterfaceConfigFileParser::instance()->parse(outputConfigFiles, metadata) != 0) {
        PW_FATAL("FATAL: ERROR parsing output config files\n");
        return -1;
    }
    for (const std::string& option : options.broadcastOptions) {
        writerManager->broadcastOption(option);
    }
    PW_INFO("INFO: OK, writer manager initialized!\n");
    PW_INFO("INFO: Continuous profiling collection commencing!\n");
    // The sleeps of an earlier run in this process are not this run's; this run's are
    // recorded from before its collectors start, so that none of its samples precedes them.
    if (g_pluginEnvironment != nullptr) {
        g_pluginEnvironment->clearSystemStateEvents();
    }
    PowerStateSession powerStates;
    powerStates.begin(resultPrefix);
    std::vector<std::string> unused;
    const int started = collectorManager->startEveryCollector(unused, clockSyncs);
    if (started == 0) {
        PW_ERROR("ERROR: couldn't start collection!\n");
        return -1;
    }

    int loopResult = 1;
    auto* store = new pwr::PVExtensibleBackingStore();
    const bool storeOpen = store->isOpen();
    pwr::PVBuffer buffer(store, 1);
    if (!storeOpen) {
        // The collectors run already: they are stopped and finalised all the same.
        loopResult = -1;
    }
    bool outputsOpen = false;
    bool firstTick = true;
    bool finalTick = false;
    // Every tick hands over the span since the last one; the description keeps the run's
    // start, so that its start, stop and duration all describe the run up to this tick.
    uint64_t runStart = 0;
    uint64_t runStartTimeval = 0;
    const auto keepRunStart = [&]() {
        if (firstTick) {
            runStart = metadata.startTSC;
            runStartTimeval = metadata.startTimeval;
            firstTick = false;
        } else {
            metadata.startTSC = runStart;
            metadata.startTimeval = runStartTimeval;
        }
    };
    const auto openOutputs = [&]() {
        if (outputsOpen) {
            return true;
        }
        if (writerManager->init(metadata, pruned, resultPrefix, true) != 0) {
            PW_WARNING("WARNING: ERROR Initializing outputs for %s!\n", resultPrefix.c_str());
            return false;
        }
        flushQueuedMessages();
        outputsOpen = true;
        return true;
    };
    // Processes one tick's records: false ends the loop. The sleeps recorded by then come
    // first, so that an interval holding one is not measured.
    const auto processTick = [&](bool last) {
        if (!openOutputs()) {
            return false;
        }
        if (g_pluginEnvironment != nullptr) {
            if (last) {
                powerStates.end(*g_pluginEnvironment);
            } else {
                powerStates.takeEvents(*g_pluginEnvironment);
            }
        }
        if (processContinuousMetrics(*metricManager, *writerManager, buffer, metadata, records, last) != 0) {
            PW_FATAL("FATAL: couldn't process continuous collection results\n");
            return false;
        }
        buffer.renewStores();
        if (buffer.getStoreCount() == 0) {
            PW_ERROR("ERROR: couldn't make a store for the continuous results\n");
            return false;
        }
        if (!writerManager->flushContinuousResults(metadata)) {
            PW_ERROR("ERROR: ERROR flusing continuous results\n");
            return false;
        }
        return true;
    };
    while (loopResult == 1) {
        const int ticked = collectorManager->collectContinuous(buffer, options.startDelay, options.collectionTime,
                                                               options.program, clockSyncs, metadata);
        if (ticked == 0) {
            keepRunStart();
            if (!processTick(false)) {
                loopResult = -1;
            }
        } else if (ticked == 2) {
            // The final records are processed once the collectors have stopped and handed
            // over what they gathered after this tick. A stop before the first tick was
            // processed keeps the start of this tick's records, not that of the stop's.
            keepRunStart();
            finalTick = true;
            PW_INFO("INFO: Continuous profiling collection stopping!\n");
            break;
        } else {
            // A failed launch, tick, hand-over or wait: the data of the run is incomplete.
            PW_INFO("INFO: Continuous profiling collection stopping!\n");
            loopResult = -1;
        }
    }

    int result = loopResult;
    int stopped = 0;
    if (finalTick) {
        bool gathered = false;
        stopped = collectorManager->stopContinuousCollectors(buffer, clockSyncs, metadata, gathered);
        if (!gathered) {
            result = -1;
        }
        keepRunStart();
        // What was gathered is processed all the same, and the reports are finished.
        if (!processTick(true)) {
            result = -1;
        }
    } else {
        stopped = collectorManager->stopCollectors(unused, clockSyncs);
    }
    if (stopped < started) {
        PW_ERROR("ERROR: couldn't stop collection!\n");
        result = -1;
    } else {
        PW_INFO("INFO: cont collection done!\n");
        if (finalizeMetrics(*metricManager, metadata) != 0) {
            PW_WARNING("WARNING: couldn't finalize collection\n");
            result = -1;
        }
    }
    if (metricManager->gaveNoReport()) {
        result = -1;  // no requested feature gave a report (said already)
    }
    PW_INFO("INFO: writer manager finalization\n");
    if (writerManager->closeOutputs() != 0) {
        PW_WARNING("WARNING: ERROR Finalizing outputs\n");
        result = -1;
    }
    return result;
}
