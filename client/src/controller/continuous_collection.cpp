// The continuous collection: one wait and one tick per call, after which every collector's
// records of the interval are in the caller's buffer, in the default clock's domain.
#include <chrono>
#include <thread>

#include "buffer/pv_buffer.h"
#include "buffer/pv_extensible_backing_store.h"
#include "controller/managers.h"
#include "framework/driver_interface.h"
#include "runtime/logging.h"

namespace {
constexpr const char* kContinuousCollectionTag = "collectormanager";
}  // namespace

// Returns 0 after a tick, 2 when waitForStop returned 2, and 3 on failure. Records reach the
// buffer collector by collector, so after a failure it may hold those gathered earlier.
int CollectorManager::collectContinuous(pwr::PVBuffer& buffer, uint32_t startDelay, uint32_t duration,
                                        const std::vector<std::string>& program,
                                        const std::deque<pwr::PVClockSync>& clockSyncs,
                                        pwr::SystemMetadata& metadata) {
    // Only the first call of a collection can launch a program and wait for it.
    pwr::os::ProcessInformation launched;
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kContinuousCollectionTag, "INFO: CollectorManager::collectContinuous\n");
    // Cleared before the launch is tried, so a call after a failed launch neither launches again
    // nor applies the start delay.
    if (firstContinuousCall) {
        firstContinuousCall = false;
        if (!program.empty()) {
            launched = launchProgram(program);
            if (launched.process == nullptr) {
                PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kContinuousCollectionTag, "WARNING: ERROR executing command!\n");
                return 3;
            }
        }
        // The delay starts after the launch, so a launched program is not held back by it.
        if (startDelay != 0) {
            PW_FATAL("Delaying collection for %u seconds\n", startDelay);
            std::this_thread::sleep_for(std::chrono::seconds(startDelay));
        }
    }
    const int waited = waitForStop(launched, duration, 0, false, false, metadata.continuousQuantum);
    if (waited == 3) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kContinuousCollectionTag, "WARNING: Couldn't call timedwait\n");
        pwr::os::closeProcess(launched);
        return 3;
    }
    // Every collector ticks, one after the other, before any is asked for its records.
    for (pwr::PVThread* thread : threads) {
        // A null entry ends the list, so threads after it get no tick; the loop over the
        // collectors stops the same way.
        if (thread == nullptr) {
            break;
        }
        // Skipping a stopped thread takes no collector out of the gathering below.
        if (!thread->isRunning()) {
            continue;
        }
        if (thread->signal(CollectorCommand::CONTINUOUS_TICK, true, true) != 0) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kContinuousCollectionTag, "WARNING: Couldn't ask collector to perform continuous poll!\n");
            pwr::os::closeProcess(launched);
            return 3;
        }
    }
    // Gathered in configuration order, so that the last collector's times are the tick's.
    for (CollectorPlugin* collector : collectors) {
        if (collector == nullptr) {
            break;
        }
        if (!gatherContinuousResult(collector, buffer, clockSyncs, metadata)) {
            pwr::os::closeProcess(launched);
            return 3;
        }
    }
    // A 2 from the wait is passed on only now, after the tick and the gathering, so that call
    // still delivers its records.
    return waited == 2 ? 2 : 0;
}

// Fetches one collector's records into a buffer of its own, because their timestamps may need
// converting before they join the caller's. The start and stop values, in the members and in the
// metadata, are overwritten before any record is passed on, so they may already be new when false
// is returned.
bool CollectorManager::gatherContinuousResult(CollectorPlugin* collector, pwr::PVBuffer& buffer,
                                              const std::deque<pwr::PVClockSync>& clockSyncs,
                                              pwr::SystemMetadata& metadata) {
    auto* store = new pwr::PVExtensibleBackingStore();
    const bool storeOpen = store->isOpen();
    pwr::PVBuffer tick(store, 1);
    CollectionData data;
    // A store that did not open ends the call before the collector is asked for anything.
    if (!storeOpen || !collector->getContinuousResult(tick, data)) {
        PW_LOG_TAG(PW_LOG_LEVEL_ERROR, kContinuousCollectionTag, "ERROR: Couldn't retrieve continuous results\n");
        return false;
    }
    pwr::PVClockSync sync;
    // Conversion needs both a sync found for the collector's clock and a clock other than the
    // default. Without a matching sync the timestamps are kept as the collector gave them.
    const bool convert =
        pwr::wasClockSynchronized(data.getClockUUID(), clockSyncs, sync) && sync.clockUUID != sync.defaultClockUUID;
    startTimestamp = convert ? pwr::convertTimestamp(sync, data.getStartTimestamp()) : data.getStartTimestamp();
    startTimeval = data.getStartTimeval();
    metadata.startTSC = startTimestamp;
    metadata.startTimeval = startTimeval;
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kContinuousCollectionTag, "INFO: DEBUG: set system meta start = %llu\n",
               static_cast<unsigned long long>(metadata.startTSC));
    stopTimeval = data.getStopTimeval();
    stopTimestamp = convert ? pwr::convertTimestamp(sync, data.getStopTimestamp()) : data.getStopTimestamp();
    metadata.stopTSC = stopTimestamp;
    metadata.stopTimeval = stopTimeval;
    if (!convert) {
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kContinuousCollectionTag, "INFO: DEBUG: no need to convert clocks! Size of data = %zu\n",
                   static_cast<std::size_t>(tick.getTotalSize()));
        // With no timestamps to change, the stores are handed over whole instead of message by
        // message.
        buffer.takeStores(tick);
        return true;
    }
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kContinuousCollectionTag, "INFO: DEBUG: need to convert clocks!\n");
    // Looked up once, so the loop does not repeat the level check for each message.
    const bool traced = pwr::isLogEnabled(PW_LOG_LEVEL_INFO);
    tick.reset();
    while (const pv_driver_msg* message = tick.nextMessage()) {
        // The new tsc goes into a copy, so the message in tick keeps its old value for the trace
        // below.
        pv_driver_msg converted = *message;
        converted.tsc = pwr::convertTimestamp(sync, message->tsc);
        if (traced) {
            PW_INFO("DEBUG: msg TSC before = %llu", static_cast<unsigned long long>(message->tsc));
            PW_INFO(", after = %llu\n", static_cast<unsigned long long>(converted.tsc));
        }
        // A failed put ends the call, but messages put before it are not taken back out of the
        // caller's buffer.
        if (buffer.put_msg(&converted, converted.cpuidx) < 0) {
            PW_LOG_TAG(PW_LOG_LEVEL_ERROR, kContinuousCollectionTag, "ERROR: Couldn't retrieve continuous results\n");
            return false;
        }
    }
    return true;
}
