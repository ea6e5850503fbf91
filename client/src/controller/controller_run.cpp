// Configuration of a run, and the post-processing of a result file: the file is read into
// a message buffer, the metric engine turns it into reports and the writers write them.
// Collection itself comes with the collection engine: a run that collects ends with an
// error that says so.
#include <unistd.h>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>

#include "buffer/pv_buffer.h"
#include "config/writer_interface_config_file_parser.h"
#include "controller/console_loggers.h"
#include "controller/controller.h"
#include "controller/metric_manager.h"
#include "controller/writer_manager.h"
#include "framework/metadata.h"
#include "framework/plugin_environment.h"
#include "framework/system_state_record.h"
#include "os/env.h"
#include "runtime/clock_source.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"
#include "runtime/run_losses.h"

namespace {

constexpr const char* kDefaultPrefix = "PavritOutput";
constexpr const char* kDefaultExtension = ".etl";
constexpr std::size_t kDirectoryBytes = 1024;
constexpr uint16_t kDefaultSamplingInterval = 100;

// The time in ns since 1970 moved by a signed offset in default-clock ticks (the unsigned
// difference of two timestamps); unchanged without a clock frequency.
uint64_t shiftedTime(uint64_t timeNs, uint64_t tickOffset, float clockMHz) {
    if (!(clockMHz > 0.0f) || timeNs == 0) {  // a time not known stays not known
        return timeNs;
    }
    const double shiftNs =
        static_cast<double>(static_cast<int64_t>(tickOffset)) * 1000.0 / static_cast<double>(clockMHz);
    return timeNs + static_cast<uint64_t>(std::llround(shiftNs));
}

// Whether the prefix names its own location: an absolute path, or one with a drive.
bool standsAlone(const std::string& prefix) {
    return prefix.find(':') != std::string::npos || (!prefix.empty() && prefix.front() == pwr::os::kPathSeparator);
}

// Where the data of the DOS-form prefix is said to be: the prefix where it stands alone,
// else in the current directory.
std::string dataLocation(const std::string& dosPrefix) {
    if (standsAlone(dosPrefix)) {
        return dosPrefix;
    }
    char directory[kDirectoryBytes];
    if (::getcwd(directory, sizeof(directory)) == nullptr) {
        PW_WARNING("WARNING: ERROR getting output directory!\n");
        return dosPrefix;
    }
    return std::string(directory) + pwr::os::kPathSeparator + dosPrefix;
}

// The fields of the result's system metadata that could not be right, each said once with
// what was done about it; the run notes each as a loss. A span the timestamps could not give
// is taken from the records first.
void sayDamagedSystemFields(pwr::SystemMetadata& metadata, pwr::PVBuffer& buffer) {
    if (metadata.spanFromRecords) {
        uint64_t first = UINT64_MAX;
        uint64_t last = 0;
        buffer.reset();
        while (const pv_driver_msg* message = buffer.nextMessage()) {
            first = std::min(first, message->tsc);
            last = std::max(last, message->tsc);
        }
        buffer.reset();
        metadata.takeSpanOfRecords(first <= last, first, last);
    }
    for (const std::string& finding : metadata.readDamage) {
        PW_ERROR("ERROR: %s\n", finding.c_str());
        pwr::noteRunLoss(finding);
    }
    metadata.readDamage.clear();
}

}  // namespace

bool Controller::sayDataIncomplete(const std::string& prefix, std::vector<std::string> extraCauses) {
    std::vector<std::string> losses = pwr::runLosses();
    losses.insert(losses.end(), extraCauses.begin(), extraCauses.end());
    if (losses.empty()) {
        return false;
    }
    std::string causes;
    for (const std::string& cause : losses) {
        causes += (causes.empty() ? "" : "; ") + cause;
    }
    PW_ERROR("ERROR: the data written to %s is incomplete: %s\n", dataLocation(pwr::getDosPath(prefix)).c_str(),
             causes.c_str());
    return true;
}

void Controller::setOutputNames(pwr::SystemMetadata& metadata, const RunOptions& options) {
    std::set<std::string> extensions;
    if (resultFileManager != nullptr) {
        resultFileManager->getSupportedExtensions(extensions, metadata);
    }
    if (!options.outputPrefix.empty()) {
        resultFilePrefix = pwr::getDosPath(options.outputPrefix);
        const std::size_t separator = resultFilePrefix.find_last_of("/\\");
        if (separator != std::string::npos && separator + 1 == resultFilePrefix.size()) {
            resultFilePrefix += kDefaultPrefix;
        }
        // "-o x.etl" names the result x, which "-i x" and "-i x.etl" read.
        resultFilePrefix = ResultFileManager::outputPrefixOf(resultFilePrefix, extensions);
    }
    if (!options.inputPath.empty()) {
        std::string inputPrefix;
        ResultFileManager::findInputResult(options.inputPath, extensions, collectionFilePath, inputPrefix);
        if (options.outputPrefix.empty()) {
            resultFilePrefix = inputPrefix;
        }
    } else if (!options.outputPrefix.empty()) {
        collectionFilePath = resultFilePrefix + kDefaultExtension;
    } else {
        collectionFilePath = std::string(kDefaultPrefix) + kDefaultExtension;
        resultFilePrefix = kDefaultPrefix;
    }
    PW_INFO("INFO: using collection file path %s and resultFilePrefix = %s\n", collectionFilePath.c_str(),
            resultFilePrefix.c_str());
    if (g_pluginEnvironment != nullptr) {
        g_pluginEnvironment->setResultFilePrefix(resultFilePrefix);
    }
}

int Controller::configure(pwr::SystemMetadata& metadata, RunOptions& options) {
    // The quantum of this run first: the result-file extensions that the output names
    // accept are those of the run's mode, not of the mode the description was last used in
    // (a library run, or its listing of continuous options).
    if (options.continuousCollection) {
        metadata.continuousQuantum = options.callbackInterval != 0 ? options.callbackInterval : 1000;
    } else {
        metadata.continuousQuantum = 0;
    }
    setOutputNames(metadata, options);
    if (options.features.empty() && options.inputPath.empty()) {
        PW_ERROR("ERROR: No data to collect or result file to post-process.\n");
        return -1;
    }
    if (options.samplingInterval == 0) {
        PW_INFO("INFO: User didn't supply a polling interval, assuming a default of %u!\n",
                unsigned{kDefaultSamplingInterval});
        options.samplingInterval = kDefaultSamplingInterval;
    }
    PW_INFO("INFO: Collection time = %u, Polling interval = %u\n", options.collectionTime,
            unsigned{options.samplingInterval});
    metadata.pollingIntervalMs = options.samplingInterval;
    std::set<std::string> unsupported;
    for (const std::string& format : options.outputFormats) {
        if (writerManager->getCapabilityFor(format, metadata) == nullptr) {
            unsupported.insert(format);
        }
    }
    if (!unsupported.empty()) {
        std::string text = "Warning: the following output formats are not supported: ";
        bool first = true;
        for (const std::string& format : unsupported) {
            text += (first ? "-r " : ", -r ") + format;
            first = false;
        }
        writeTextToConsole(text + "\n");
    }
    return 0;
}


int Controller::postProcess(RunOptions& options, std::vector<std::string>& outputConfigFiles) {
    const bool postProcessed = (!options.features.empty() || !options.outputFormats.empty() ||
                                !options.outputPrefix.empty() || !options.inputPath.empty()) &&
                               !options.noPostProcessing && !options.continuousCollection;
    if (!options.dryRun.empty()) {
        PW_INFO("INFO: dry run specified -- forcing no-post-processing mode!\n");
        options.noPostProcessing = true;
    }
    int result = 0;
    if (!postProcessed || options.noPostProcessing) {
        PW_INFO("INFO: No post-processing option selected!\n");
    } else {
        bool hasSummary = false;
        for (const std::string& format : options.outputFormats) {
            hasSummary = hasSummary || format == "sum";
        }
        if (!hasSummary) {
            options.outputFormats.push_back("sum");
        }
        PW_INFO("INFO: using result file prefix = %s\n", resultFilePrefix.c_str());
        // A post-processing of its own starts without the losses of an earlier run; after a
        // collection, those of the collection stay for its status.
        if (options.features.empty()) {
            pwr::clearRunLosses();
        }
        const int processed = processResultFile(collectionFilePath, resultFilePrefix, outputConfigFiles, options);
        if (processed < 0) {
            PW_FATAL("FATAL: ERROR post processing data\n");
            result = -1;
        } else if (processed > 0) {
            result = -1;  // the reports are written, but data was lost (said already)
        }
    }
    releaseMetadataList();
    return result;
}

int Controller::processResultFile(const std::string& collectionFile, const std::string& prefix,
                                  const std::vector<std::string>& outputConfigFiles, RunOptions& options) {
    pwr::SystemMetadata metadata;
    if (pwr::WriterInterfaceConfigFileParser::instance()->parse(outputConfigFiles, metadata) != 0) {
        PW_FATAL("FATAL: ERROR parsing output config files\n");
        return -1;
    }
    writeTextToConsole("*** Post-processing results.\n");
    for (const std::string& option : options.broadcastOptions) {
        resultFileManager->broadcastOption(option);
    }

    std::vector<pwr::Metadata*> records;
    pwr::PVBuffer buffer;
    // The records go with every way out.
    struct Records {
        std::vector<pwr::Metadata*>& list;
        ~Records() {
            for (pwr::Metadata* record : list) {
                delete record;
            }
        }
    } releaseRecords{records};

    // The state events of an earlier post-processing in this process are not this result's.
    if (g_pluginEnvironment != nullptr) {
        g_pluginEnvironment->clearSystemStateEvents();
    }
    if (resultFileManager->openResultFile(collectionFile, metadata, records, buffer) != 0) {
        // The reader has named the file of the result that failed it.
        PW_ERROR("ERROR: Issue reading Pavrit data file: %s.\n", collectionFile.c_str());
        return -1;
    }
    sayDamagedSystemFields(metadata, buffer);
    // The state events kept with the result: those its event logs gave (read already), and
    // those a result written from the records of a post-processing keeps as a record.
    std::map<uint64_t, uint32_t> systemStates;
    if (g_pluginEnvironment != nullptr) {
        const std::size_t skipped = pwr::SystemStateRecord::read(records, systemStates);
        if (skipped != 0) {
            PW_WARNING("WARNING: %zu system state entries of %s are not a time and a state; left out\n", skipped,
                       collectionFile.c_str());
        }
        for (const auto& [timestamp, state] : systemStates) {
            g_pluginEnvironment->addSystemStateEvent(timestamp, state);
        }
        systemStates = g_pluginEnvironment->getSystemStateEvents();
    }
    // A result read in part: its reports are written, and the run says it failed.
    bool readInPart = false;
    for (const pwr::Metadata* record : records) {
        const auto* entry = dynamic_cast<const pwr::CollectorMetadata*>(record);
        if (entry != nullptr && entry->getName() == "DATA-FILE") {
            for (const auto& [key, value] : entry->getValues()) {
                readInPart = readInPart || key == pwr::kResultLossKey;
            }
        }
    }
    if (options.sliceStart != 0 || options.sliceStop != 0) {
        if (options.sliceStart < metadata.startTSC || options.sliceStop > metadata.stopTSC) {
            PW_ERROR("ERROR: Invalid range slice specified; values MUST be between %llu -- %llu\n",
                     static_cast<unsigned long long>(metadata.startTSC),
                     static_cast<unsigned long long>(metadata.stopTSC));
            return -1;
        }
        const uint64_t oldStart = metadata.startTSC;
        const uint64_t oldStop = metadata.stopTSC;
        // (Of a slice of a slice, the collection's begin the first slice kept.)
        metadata.sliceCollectionBeginTSC = metadata.collectionBegin();
        metadata.startTSC = options.sliceStart;
        metadata.stopTSC = options.sliceStop;
        // (A result written from a slice is a slice already: its bounds are the slice's.)
        metadata.sliceStartsLater = metadata.sliceStartsLater || options.sliceStart > oldStart;
        metadata.sliceStopsEarlier = metadata.sliceStopsEarlier || options.sliceStop < oldStop;
        // The wall times move with the slice: its offsets in default-clock ticks, in
        // nanoseconds (the stop moves back).
        metadata.startTimeval = shiftedTime(metadata.startTimeval, options.sliceStart - oldStart,
                                            metadata.pvaClockFreqMHz);
        metadata.stopTimeval = shiftedTime(metadata.stopTimeval, options.sliceStop - oldStop,
                                           metadata.pvaClockFreqMHz);
    }
    for (const std::string& option : options.broadcastOptions) {
        metricManager->broadcastOption(option);
        writerManager->broadcastOption(option);
    }
    if (writerManager->init(metadata, options.outputFormats, prefix, false) != 0) {
        PW_WARNING("WARNING: ERROR Initializing outputs for %s!\n", prefix.c_str());
        return -1;
    }
    queueStoredMessagesOf(metadata);
    flushQueuedMessages();
    if (metricManager->process(*writerManager, buffer, metadata, records, collectionFile,
                               options.dumpOrigSamples, options.dumpOrigTimeline) != 0) {
        PW_WARNING("WARNING: ERROR post-processing results in file %s!\n", collectionFile.c_str());
        return -1;
    }
    // An output that could not be written whole leaves the others as they are: each writer
    // named what it could not write, and the run fails.
    std::vector<std::string> extraCauses;
    if (options.convertToPv2) {
        const std::string name = prefix + ".pv2";
        PW_INFO("INFO: using PV2 output file name = %s\n", name.c_str());
        // The events the result came with, not those its records gave while they were
        // processed: the records go into the copy and give them again.
        pwr::SystemStateRecord::store(systemStates, records);
        if (resultFileManager->writeContinuousResult(name, metadata, records, buffer) != 0) {
            // The writer said why; the reports are still written.
            extraCauses.emplace_back(name + " could not be written (said above)");
        }
    }
    // The records read are processed: their stores go, and the room they spilled to goes back
    // to the disk before the reports are written.
    buffer.renewStores();
    if (writerManager->closeOutputs() != 0) {
        PW_WARNING("WARNING: ERROR Finalizing outputs\n");
        extraCauses.emplace_back("an output format could not be written whole (said above)");
    }
    if (readInPart && extraCauses.empty() && pwr::runLosses().empty()) {
        // (A run's own losses name what the result lacks already.)
        extraCauses.emplace_back("the result " + collectionFile + " was read in part (said above)");
    }
    if (sayDataIncomplete(prefix, extraCauses)) {
        return 1;
    }
    if (metricManager->gaveNoReport()) {
        return 1;  // no requested feature gave a report (said already)
    }
    const std::string location = dataLocation(pwr::getDosPath(prefix));
    writeTextToConsole("*** Data written to: " + location + "\n");
    return 0;
}
