// The collector manager's worker threads: which collector collects which message, the
// configuration of the collectors, and the start, poll and stop of their threads with the
// finalisation that gathers their results.
#include <algorithm>
#include <map>
#include <set>

#include "config/input_msg.h"
#include "config/operation.h"
#include "controller/console_loggers.h"
#include "controller/managers.h"
#include "framework/plugin_capability.h"
#include "framework/plugin_environment.h"
#include "os/clock.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"

namespace {

constexpr const char* kCollectorManagerTag = "collectormanager";

// Puts the plug-in id in the upper 32 bits and the metric id in the lower ones: plug-in 2 with
// metric 5 gives 0x0000000200000005. Going through uint32_t keeps a negative metric id from
// spreading its sign bits over the plug-in half.
int64_t combinedIdOf(const pwr::InputMsg& message) {
    return static_cast<int64_t>(static_cast<uint64_t>(static_cast<uint32_t>(message.getPluginID())) << 32 |
                                static_cast<uint32_t>(message.getMetricID()));
}

// The earlier of two timestamps, 0 standing for none.
uint64_t earlier(uint64_t current, uint64_t candidate) {
    // With current at 0 the candidate is taken whatever it is, so the result is 0 only when
    // neither is set: (0, 500) gives 500, (500, 0) gives 500 and (500, 300) gives 300.
    return current == 0 || (candidate != 0 && candidate < current) ? candidate : current;
}

// The counterpart for stop times, with the same meaning of 0: (500, 0) keeps 500, and (0, 0) stays
// 0, which finalizeCollectors takes as no stop time at all.
uint64_t later(uint64_t current, uint64_t candidate) {
    return current == 0 || (candidate != 0 && candidate > current) ? candidate : current;
}

}  // namespace

// ---- The actor ----------------------------------------------------------------------------

int CollectorActor::action(int command, uint32_t, const uint8_t*, int* result) {
    // value is the answer handed out through result, rv is what the call itself returns. They
    // differ in one case, a failed continuous tick, which reports the failure in value but leaves
    // rv at 0.
    int value = 0;
    int rv = 0;
    if (collector == nullptr) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCollectorManagerTag, "WARNING: trying to act on a NULL collector?!\n");
        value = rv = 1;
    } else {
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kCollectorManagerTag, "INFO: Actor received command %d\n", command);
        switch (command) {
            case CollectorCommand::START:
                if (collector->beginCollection() != 0) {
                    PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCollectorManagerTag, "WARNING: couldn't start a collector -- exiting!\n");
                    value = rv = 1;
                }
                break;
            case CollectorCommand::STOP:
                PW_LOG_TAG(PW_LOG_LEVEL_INFO, kCollectorManagerTag, "INFO: STOP signal!\n");
                if (collector->endCollection() != 0) {
                    PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCollectorManagerTag, "WARNING: couldn't stop a collector -- exiting!\n");
                    value = rv = 1;
                } else {
                    PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kCollectorManagerTag, "DEBUG: OK, stopped collection\n");
                }
                break;
            case CollectorCommand::POLL:
                if (collector->pollCollection() != 0) {
                    PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCollectorManagerTag, "WARNING: couldn't poll a collector -- exiting!\n");
                    value = rv = 1;
                }
                break;
            case CollectorCommand::CONTINUOUS_TICK:
                // A failed tick would hand over the previous records again: it fails the
                // command. The thread stays so that the collector still receives its stop.
                if (collector->continuousCollectionTick() != 0) {
                    PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCollectorManagerTag, "WARNING: a collector's continuous tick failed!\n");
                    value = 1;
                }
                break;
            // An unknown command is logged and otherwise ignored: both values stay 0, so the
            // sender sees no error.
            default:
                PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCollectorManagerTag,
                           "WARNING: invalid command (%d) passed to collector -- ignoring!\n", command);
                break;
        }
    }
    if (result != nullptr) {
        *result = value;
    }
    return rv;
}

// ---- The manager ----------------------------------------------------------------------------

CollectorManager::~CollectorManager() {
    deleteThreads();
}

// The manager carries out no commands of its own; any command is answered with -1 and a return
// value of 1. The work on the collectors goes through CollectorActor.
int CollectorManager::action(int, uint32_t, const uint8_t*, int* result) {
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kCollectorManagerTag, "INFO: CollectorManager::action\n");
    if (result != nullptr) {
        *result = -1;
    }
    return 1;
}

void CollectorManager::deleteThreads() {
    // Deletes in the reverse order of creation. Clearing the list afterwards keeps a later call,
    // or the destructor, from deleting the same threads twice.
    for (auto it = threads.rbegin(); it != threads.rend(); ++it) {
        delete *it;
    }
    threads.clear();
}

// Asks the plug-ins in the order of the map and takes the first that reports a capability for the
// keyword under this metadata. When two plug-ins could serve the same keyword, the order of their
// keys therefore decides.
CollectorPlugin* CollectorManager::findCollectorFor(const std::string& keyword,
                                                    const pwr::SystemMetadata& metadata) const {
    for (const auto& [sid, plugin] : plugins) {
        if (plugin == nullptr) {
            return nullptr;
        }
        std::vector<pwr::PluginCapability*> capabilities;
        plugin->getCapabilitiesFor(capabilities, keyword, metadata);
        if (!capabilities.empty()) {
            // The downcast is unchecked: it relies on the plugins map of this manager holding
            // nothing but CollectorPlugin objects.
            return static_cast<CollectorPlugin*>(plugin);
        }
    }
    return nullptr;
}

// Picks a collector for each message, drops the metrics that cannot be collected completely,
// configures each collector with its own share of messages and prepares one thread per configured
// collector. Returns the number of threads ready for startCollectors; 0 also stands for a
// collector that answered -1. No collector is told to begin here.
int CollectorManager::configureCollectors(const std::vector<pwr::InputMsg*>& messages,
                                          const pwr::SystemMetadata& metadata,
                                          std::vector<pwr::Metadata*>& metadataList,
                                          const std::string& workingDirectory, const std::string& outputPath,
                                          bool lowOverheadRequested, const std::vector<pwr::PVClockSource*>& clocks,
                                          const CollectorPlugin::DryRunMap& dryRun, int pollingIntervalMs) {
    collectors.clear();
    // These threads were built from elements of collectorActors, so they are deleted before that
    // container is cleared below.
    for (auto it = threads.rbegin(); it != threads.rend(); ++it) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCollectorManagerTag,
                   "WARNING: CollectorManager::configureCollectors() there should be no left-over thread!\n");
        delete *it;
    }
    threads.clear();
    // Everything a collection keeps starts afresh: a second collection in the process
    // gets its own duration, totals and times.
    collectorActors.clear();
    startTimestamp = stopTimestamp = startTimeval = stopTimeval = 0;
    programStartTime = programStopTime = 0;
    samplesProduced = samplesDropped = 0;
    remainingWaitMs = -1.0;
    waitDeadlineNs = 0;
    firstContinuousCall = true;
    resultPath = outputPath;
    // Features refused in an earlier collection must not count in this one. It has to happen
    // before the configuration passes below, which read the set again after the first collectors
    // have been configured.
    if (g_pluginEnvironment != nullptr) {
        g_pluginEnvironment->clearFeaturesRefusedAtSetUp();
    }

    lowOverhead = lowOverheadRequested;
    continuous = metadata.continuousQuantum > 0;
    // In this mode a metric is collected with all of its messages or not at all. With partial
    // collection allowed, a message without a collector is left out alone, and canCollectMessage
    // is not asked.
    const bool forceAllOrNone = !pwr::check_env("PW_ALLOW_PARTIAL_METRIC_COLLECTION");
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kCollectorManagerTag, "INFO: forceAllOrNone = %s\n", forceAllOrNone ? "TRUE" : "FALSE");

    struct Entry {
        CollectorPlugin* collector;
        pwr::InputMsg* message;
    };
    // A multimap, because the messages of one metric share their combined id; erasing that id
    // later removes them all in one step.
    std::multimap<int64_t, Entry> grouping;
    std::set<int64_t> uncollectable;
    std::set<std::string> requestedFeatures;
    for (pwr::InputMsg* message : messages) {
        if (message == nullptr) {
            continue;
        }
        const int64_t id = combinedIdOf(*message);
        // Noted before any of the checks below, so that a feature whose messages are all skipped
        // still shows up as requested and gets its console warning.
        if (!message->getFeatureName().empty()) {
            requestedFeatures.insert(message->getFeatureName());
        }
        const bool cannotCollect = uncollectable.count(id) != 0;
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kCollectorManagerTag,
                   "INFO: pluginID = %d, metricID = %d, combinedID = %lld, readops size = %zu, cannot collect "
                   "status = %s\n",
                   message->getPluginID(), message->getMetricID(), static_cast<long long>(id),
                   message->getOperationCount(), cannotCollect ? "TRUE" : "FALSE");
        // A message without operations is passed over but does not mark its id, so other messages
        // of the same metric can still be collected.
        if (message->getOperationCount() == 0 || cannotCollect) {
            continue;
        }
        // The first operation alone names the collection type. The count was checked above, so
        // begin() can be dereferenced.
        const std::string& keyword = (*message->begin())->getOperation();
        PW_LOG_STREAM_TAG(PW_LOG_LEVEL_INFO, kCollectorManagerTag) << "CollectorName = " << keyword << std::endl;
        CollectorPlugin* collector = findCollectorFor(keyword, metadata);
        if (collector == nullptr) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCollectorManagerTag, "WARNING: no collector found for collection type \"%s\"!\n",
                       keyword.c_str());
            if (forceAllOrNone) {
                uncollectable.insert(id);
            }
            continue;
        }
        if (forceAllOrNone && !collector->canCollectMessage(message)) {
            writeToConsole("Warning: could not collect a message for feature \"%s\"; reports may be incomplete.\n",
                           message->getFeatureName().c_str());
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCollectorManagerTag, "WARNING: Message name is %s, id is %lld\n",
                       message->getName().c_str(), static_cast<long long>(id));
            uncollectable.insert(id);
            continue;
        }
        grouping.emplace(id, Entry{collector, message});
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kCollectorManagerTag, "INFO: adding message %s with id = %lld to be collected\n",
                   message->getName().c_str(), static_cast<long long>(id));
    }
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kCollectorManagerTag, "INFO: # messages before = %zu\n", grouping.size());
    // Needed although marked ids are skipped in the loop, because messages may have been grouped
    // before a later one failed. With messages A, B and C of one id, A is grouped, B fails and
    // marks the id, C is skipped, and this erase takes A out again.
    for (const int64_t id : uncollectable) {
        grouping.erase(id);
    }
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kCollectorManagerTag, "INFO: # messages after  = %zu\n", grouping.size());

    std::set<std::string> collectedFeatures;
    // Regroups the messages by collector. Each list runs by ascending combined id, and messages
    // with the same id keep the order in which they came in.
    std::map<int, std::pair<CollectorPlugin*, std::vector<pwr::InputMsg*>>> bySid;
    for (const auto& [id, entry] : grouping) {
        collectedFeatures.insert(entry.message->getFeatureName());
        auto& slot = bySid[entry.collector->getSID()];
        slot.first = entry.collector;
        slot.second.push_back(entry.message);
    }
    // Tested against what survived the erase above: a feature is reported when none of its
    // messages is left, not when just some are missing.
    for (const std::string& feature : requestedFeatures) {
        if (collectedFeatures.count(feature) == 0) {
            writeToConsole("Warning: feature name \"%s\" cannot be collected\n", feature.c_str());
        }
    }
    // Low overhead holds for the whole collection, so one collector without support turns it off
    // for all. The loop has to finish before the first configureCollector call, which is passed
    // the final setting.
    for (const auto& [sid, slot] : bySid) {
        if (lowOverhead && !slot.first->doesSupportLowOverhead()) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCollectorManagerTag,
                       "WARNING: Low-overhead mode requested, but collector plugin %s does not support "
                       "low-overhead; defaulting to polling mode!\n",
                       slot.first->getUUID().c_str());
            lowOverhead = false;
        }
    }
    // The collectors that may refuse a feature are configured first: the others then leave the
    // refused features' messages out, so that a refused feature is not collected at all. The
    // collectors still run in the order of their ids.
    std::set<int> configuredSids;
    for (const bool refusingPass : {true, false}) {
        for (auto& [sid, slot] : bySid) {
            CollectorPlugin* collector = slot.first;
            // Each collector answers this question the same way for both passes or it would be
            // configured twice or not at all; the test lets through those that belong to the
            // current pass.
            if (collector->mayRefuseFeaturesWhenConfigured() != refusingPass) {
                continue;
            }
            std::vector<pwr::InputMsg*>& list = slot.second;
            if (!refusingPass && g_pluginEnvironment != nullptr) {
                const std::set<std::string>& refused = g_pluginEnvironment->getFeaturesRefusedAtSetUp();
                // Works on the collector's own list by reference, so the messages removed here are
                // missing from the configureCollector call below.
                std::erase_if(list, [&refused](const pwr::InputMsg* message) {
                    return refused.count(message->getFeatureName()) != 0;
                });
                // With all its features refused the collector is not configured. It does not enter
                // configuredSids and so gets neither an actor nor a thread.
                if (list.empty()) {
                    continue;
                }
            }
            const int configured =
                collector->configureCollector(list, metadata, metadataList, workingDirectory, outputPath, lowOverhead,
                                              clocks, dryRun, static_cast<uint32_t>(pollingIntervalMs));
            // -1 gives up the whole configuration, 1 earns the collector a thread, and 0 leaves it
            // out without a message. Any other value is logged and also leaves it out. On -1 no
            // actor or thread exists yet, not even for collectors configured before this one.
            if (configured == -1) {
                PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCollectorManagerTag,
                           "WARNING: Collector %s could NOT be configured!\n", collector->getUUID().c_str());
                return 0;
            }
            if (configured == 1) {
                configuredSids.insert(sid);
            } else if (configured != 0) {
                PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCollectorManagerTag,
                           "WARNING: invalid value %d returned from collector\n", configured);
            }
        }
    }
    // The set yields ascending ids whatever pass a collector was configured in: if collector 3
    // went first and collector 1 second, the lists still hold 1, then 3. All actors are added
    // before the first thread is built from one, so the container does not grow after that.
    for (const int sid : configuredSids) {
        CollectorPlugin* collector = bySid[sid].first;
        collectors.push_back(collector);
        collectorActors.emplace_back(collector);
    }

    int count = 0;
    for (CollectorActor& actor : collectorActors) {
        auto* thread = new pwr::PVThread(actor, nullptr, nullptr);
        if (thread->init() != 0) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCollectorManagerTag, "WARNING: couldn't initialize a collector thread!\n");
            // Without a thread the collector would receive no start, so it must not be finalised
            // either. The actor stays in its container, which this loop is walking.
            collectors.erase(std::find(collectors.begin(), collectors.end(), actor.collector));
            delete thread;
            continue;
        }
        threads.push_back(thread);
        ++count;
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kCollectorManagerTag, "DEBUG: OK, thread initialized\n");
    }
    return count;
}

// Works in three rounds: start the threads, send START to each, then read the answers. Sending to
// all before waiting for any lets the collectors set up side by side instead of one after the
// other. Returns how many answered with success.
int CollectorManager::startCollectors() {
    startTimestamp = 0;
    // A first value for the wall-clock start. finalizeCollectors replaces it when a collector
    // supplies its own.
    startTimeval = pwr::os::preciseSystemTimeNs();
    PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kCollectorManagerTag, "DEBUG: Spawning threads...\n");
    std::vector<pwr::PVThread*> running;
    for (pwr::PVThread* thread : threads) {
        if (thread == nullptr) {
            break;
        }
        if (thread->start() != 0) {
            // A thread that did not start gets no command: nobody would answer it.
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCollectorManagerTag, "WARNING: couldn't spawn a thread\n");
            continue;
        }
        running.push_back(thread);
    }
    PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kCollectorManagerTag, "DEBUG: Starting collection\n");
    std::map<int, pwr::PVThread*> tokens;
    for (pwr::PVThread* thread : running) {
        // The token identifies the answer to this command and is what readResponse needs below.
        // POLL is sent with false in place of true, and nobody reads an answer to it.
        const int token = thread->signal(CollectorCommand::START, true, false);
        if (token == -1) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCollectorManagerTag, "WARNING: couldn't start a collector!\n");
            continue;
        }
        tokens[token] = thread;
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kCollectorManagerTag, "DEBUG: OK, thread told to start; token = %d, threads size = %zu\n",
                   token, tokens.size());
    }
    int started = 0;
    for (const auto& [token, thread] : tokens) {
        if (thread->readResponse(static_cast<uint32_t>(token)) != 0) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCollectorManagerTag,
                       "WARNING: collector responded with error when told to start collecting!\n");
        } else {
            ++started;
            PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kCollectorManagerTag, "DEBUG: OK, started collector thread\n");
        }
    }
    return started;
}

// Makes the start all or nothing. If 2 of 3 collectors start, the error names 1 of 3, the two are
// stopped and finalised, and the result is 0. Their section files may then already be in
// resultFiles, since stopCollectors appends them.
int CollectorManager::startEveryCollector(std::vector<std::string>& resultFiles,
                                          const std::deque<pwr::PVClockSync>& clockSyncs) {
    const int started = startCollectors();
    const int configured = static_cast<int>(threads.size());
    // The first test keeps the listener silent when there are no threads at all, where 0 >= 0
    // would otherwise hold.
    if (started > 0 && started >= configured && startedListener) {
        startedListener();
    }
    if (started == 0 || started >= configured) {
        return started;
    }
    // The data of a collector that did not start would be missing from the result.
    PW_ERROR("ERROR: %d of %d collectors could not start collecting!\n", configured - started, configured);
    stopCollectors(resultFiles, clockSyncs);
    return 0;
}

// Sends the command without waiting for answers. A collector whose poll fails is therefore not
// seen in the result, which is -1 only when a signal could not be sent; the threads after that one
// are then not polled in this round.
int CollectorManager::pollCollectors() {
    for (pwr::PVThread* thread : threads) {
        if (thread == nullptr) {
            break;
        }
        if (!thread->isRunning()) {
            continue;  // it ended by itself, or never started
        }
        if (thread->signal(CollectorCommand::POLL, false, false) == -1) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCollectorManagerTag, "WARNING: could NOT poll a collector!\n");
            return -1;
        }
    }
    return 0;
}

int CollectorManager::stopCollectors(std::vector<std::string>& resultFiles,
                                     const std::deque<pwr::PVClockSync>& clockSyncs) {
    // The threads are joined before finalisation, so no collector is still working on its data
    // when its results are read. The value returned counts confirmed stops, not result files.
    const int stopped = stopThreads();
    finalizeCollectors(resultFiles, clockSyncs);
    return stopped;
}

int CollectorManager::stopContinuousCollectors(pwr::PVBuffer& buffer, const std::deque<pwr::PVClockSync>& clockSyncs,
                                               pwr::SystemMetadata& metadata, bool& gathered) {
    const int stopped = stopThreads();
    // What the collectors gathered since the last tick, their END records among them.
    gathered = true;
    // Runs between the joins and the finalisation: the collectors have stopped adding records but
    // have not been finalised yet. The first failure ends the gathering and clears gathered, yet
    // every collector in the list still goes through finalizeCollectors below.
    for (CollectorPlugin* collector : collectors) {
        if (collector == nullptr) {
            break;
        }
        if (!gatherContinuousResult(collector, buffer, clockSyncs, metadata)) {
            gathered = false;
            break;
        }
    }
    // finalizeCollectors adds no files in a continuous collection, so this list exists just to
    // satisfy its signature.
    std::vector<std::string> unused;
    finalizeCollectors(unused, clockSyncs);
    return stopped;
}

// Sends STOP to all running threads, then reads their answers, and last kills and joins every
// thread. Sending first lets the collectors wind down in parallel, so the wait is closer to the
// slowest one than to the sum. Returns the number that confirmed the stop.
int CollectorManager::stopThreads() {
    std::map<int, pwr::PVThread*> tokens;
    for (pwr::PVThread* thread : threads) {
        if (thread == nullptr) {
            break;
        }
        // A thread that ended by itself or never started has nobody to answer.
        if (!thread->isRunning()) {
            continue;
        }
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kCollectorManagerTag, "INFO: collector manager sending STOP signal!\n");
        const int token = thread->signal(CollectorCommand::STOP, true, false);
        if (token == -1) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCollectorManagerTag, "WARNING: couldn't stop a collector thread!\n");
            continue;
        }
        tokens[token] = thread;
    }
    int stopped = 0;
    for (const auto& [token, thread] : tokens) {
        if (thread->readResponse(static_cast<uint32_t>(token)) != 0) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCollectorManagerTag, "WARNING: couldn't stop a collector thread!\n");
        } else {
            ++stopped;
            PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kCollectorManagerTag, "DEBUG: OK, stopped collector thread\n");
        }
    }
    // Walks all threads again, not just those with a token, because the ones skipped above still
    // have to be joined.
    for (pwr::PVThread* thread : threads) {
        if (thread == nullptr) {
            break;
        }
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kCollectorManagerTag, "INFO: Waiting to kill/join a collector thread\n");
        // When kill fails, the join in this condition is not reached; the one in the else branch
        // makes up for it.
        if (thread->kill() == 0 && thread->join() == 0) {
            PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kCollectorManagerTag, "DEBUG: OK, killed and joined a collector thread\n");
        } else {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCollectorManagerTag, "WARNING: couldn't kill/join a collector thread!\n");
            // A thread that ended by itself is still reaped, so that none outlives the stop.
            thread->join();
        }
    }
    // Has to follow the joins, because the threads carry out their commands through these actors.
    // The collectors list is kept, as finalizeCollectors still needs it.
    collectorActors.clear();
    return stopped;
}

// Finalises each collector and merges the results into the manager: the section files, the sample
// totals and the earliest start and latest stop of all collectors. Expects the threads to be
// joined and the totals and times to be fresh from configureCollectors, since it adds to what is
// there.
void CollectorManager::finalizeCollectors(std::vector<std::string>& resultFiles,
                                          const std::deque<pwr::PVClockSync>& clockSyncs) {
    // The wall-clock start is the earliest a collector read beside its begin timestamp, so that
    // the stored wall-clock span and timestamp span measure the same collection; the time taken
    // when the collectors were started (before their threads set up, which a busy machine
    // delays by a fifth of a second and more) stands only where no collector gives one.
    uint64_t collectorsStartTimeval = 0;
    // Finalisation follows the joins, in configuration order.
    for (CollectorPlugin* collector : collectors) {
        if (collector == nullptr) {
            break;
        }
        CollectionData data;
        // A collector that fails here contributes neither file nor samples nor times; the others
        // are still finalised.
        if (collector->finalizeCollector(data) != 0) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCollectorManagerTag, "WARNING: could NOT finalize collector %s!\n",
                       collector->getUUID().c_str());
            continue;
        }
        // In a continuous collection the finalise call itself is still needed, but its data is
        // dropped, so totals and stop times stay as they were.
        if (continuous) {
            continue;
        }
        // Only real section files are gathered: not an empty name, not the result itself.
        const std::string& file = data.getResultFile();
        if (!file.empty() && file != resultPath) {
            resultFiles.push_back(file);
        }
        samplesProduced += data.getSamplesProduced();
        samplesDropped += data.getSamplesDropped();
        uint64_t start = data.getStartTimestamp();
        uint64_t stop = data.getStopTimestamp();
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kCollectorManagerTag, "DEBUG: OK, finalized collector: start = %llu, stop = %llu\n",
                   static_cast<unsigned long long>(start), static_cast<unsigned long long>(stop));
        // Both at 0 means that the collector gave no timestamps, so there is nothing to convert.
        if (start != 0 || stop != 0) {
            pwr::PVClockSync sync;
            // Converts only for a registered clock that is not the default one. It has to come
            // before the merge below, because timestamps of different clocks cannot be compared.
            if (pwr::wasClockSynchronized(data.getClockUUID(), clockSyncs, sync) &&
                sync.clockUUID != sync.defaultClockUUID) {
                start = pwr::convertTimestamp(sync, start);
                stop = pwr::convertTimestamp(sync, stop);
            } else {
                PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kCollectorManagerTag,
                           "DEBUG: either collector %s (%s) used default clock, or unregistered clock. No "
                           "timestamp conversion to perform here.\n",
                           collector->getUUID().c_str(), data.getResultFile().c_str());
            }
        }
        // The merged span covers all collectors: 100 to 900 and 80 to 950 give 80 to 950. A
        // collector without a start or stop leaves that bound unchanged.
        startTimestamp = earlier(startTimestamp, start);
        stopTimestamp = later(stopTimestamp, stop);
        collectorsStartTimeval = earlier(collectorsStartTimeval, data.getStartTimeval());
        stopTimeval = later(stopTimeval, data.getStopTimeval());
    }
    if (collectorsStartTimeval != 0) {
        startTimeval = collectorsStartTimeval;
    }
    if (!continuous) {
        // Without any stop time the span would end at 0, before its start, so the current
        // timestamp stands in. A missing start timestamp is not replaced and stays 0.
        if (stopTimestamp == 0) {
            stopTimestamp = pwr::getPVATimestamp();
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCollectorManagerTag, "WARNING: zero stop TSC! Setting stop = %llu\n",
                       static_cast<unsigned long long>(stopTimestamp));
        }
        // Uses the same system clock as the start time taken in startCollectors, so the two can be
        // subtracted.
        if (stopTimeval == 0) {
            stopTimeval = pwr::os::preciseSystemTimeNs();
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCollectorManagerTag, "WARNING: zero stop Timeval! Setting stop = %llu\n",
                       static_cast<unsigned long long>(stopTimeval));
        }
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kCollectorManagerTag,
                   "DEBUG: OK: all collectors finalized; total samples produced = %llu, total samples dropped = "
                   "%llu\n",
                   static_cast<unsigned long long>(samplesProduced), static_cast<unsigned long long>(samplesDropped));
    }
}
