// Collection commands of the kernel-driver collector: start and stop of the drivers around
// the hardware session, polls, the helper thread of a timed collection, the times of the
// run, and the continuous reads.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>

#include "buffer/pv_buffer.h"
#include "framework/plugin_environment.h"
#include "os/error.h"
#include "plugins/core/core_log_tags.h"
#include "plugins/core/collection/driver_connection.h"
#include "plugins/core/collection/driver_replies.h"
#include "plugins/core/tracing/hw_session.h"
#include "plugins/core/collection/kernel_collector.h"
#include "plugins/core/collection/wall_clock.h"
#include "runtime/clock_source.h"
#include "runtime/logging.h"

namespace {

#define KC_WARN(...) PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kKernelCollectorLogTag, __VA_ARGS__)
#define KC_INFO(...) PW_LOG_TAG(PW_LOG_LEVEL_INFO, kKernelCollectorLogTag, __VA_ARGS__)

constexpr std::size_t kLoggedRecords = 20;

// Dereferences g_pluginEnvironment without a check, so call it only once csFeatureEnabled() has
// returned true; startDrivers and stopDrivers both keep to this.
bool sendToTraceDriver(uint32_t code) {
    return sendDeviceControl(g_pluginEnvironment->getPvtraceDrvHandle(), code, nullptr, 0, nullptr, 0);
}

// A missing plugin environment counts as the feature being off, which leaves the trace driver out
// of both start and stop.
bool csFeatureEnabled() {
    return g_pluginEnvironment != nullptr && g_pluginEnvironment->isCsFeatureEnabled();
}

}  // namespace

// Without a collection clock the timestamp is 0, but the wall time is still taken.
void PVKernelCollector::takeTimes(uint64_t& timestamp, uint64_t& timeNs) const {
    timestamp = collectionClock() != nullptr ? collectionClock()->getTimestamp() : 0;
    timeNs = getWallClockNanoseconds();
}

// hwLogWritten changes only when there is a session to end. endCollection relies on this: it sets
// the flag to false first, so a missing session counts as a log that was not written.
void PVKernelCollector::endHwSession() {
    if (hwSession != nullptr) {
        hwLogWritten = hwSession->end();
        delete hwSession;
        hwSession = nullptr;
    }
}

int PVKernelCollector::sendCommand(int command) {
    // A continuous collection reads the driver's samples itself: it records no hardware log.
    if (hwSession == nullptr && !continuousMode) {
        try {
            hwSession = new HwSession(outputPath, nullptr);
        } catch (const std::exception& error) {
            KC_WARN("WARNING: couldn't create the hardware session for %s: %s\n", outputPath.c_str(), error.what());
            hwSession = nullptr;
            // Only a start gives up here. A stop goes on without a session, because the drivers
            // still have to be stopped.
            if (command == static_cast<int>(kStartCommand)) {
                return -1;
            }
        }
    }
    if (command < 1) {
        KC_WARN("WARNING: invalid command = %u\n", static_cast<unsigned>(command));
        return -1;
    }
    if (command == static_cast<int>(kStartCommand)) {
        return startDrivers();
    }
    if (command == static_cast<int>(kStopCommand)) {
        return stopDrivers();
    }
    return 0;
}

// Tries every step even after one has failed, so that each refusal is reported in one go, and
// rolls back at the end. If only the trace driver refuses, for example, polling mode and the
// collection do start, result is -1, and both are undone before the session is ended.
int PVKernelCollector::startDrivers() {
    int result = 0;
    if (hwSession != nullptr) {
        hwSession->begin();
    }
    bool traceStarted = false;
    if (csFeatureEnabled()) {
        traceStarted = sendToTraceDriver(ioctl::kStart);
        if (!traceStarted) {
            KC_WARN("WARNING: Failed to start pvtracedrv profiling.\n");
            reportDriverRefusal("the trace driver", "start tracing", pwr::os::getLastError());
            result = -1;
        }
    }
    const int pollingStatus = sendIoctl(ioctl::kPollingModeOn, nullptr, 0, nullptr, 0);
    const bool pollingOn = pollingStatus == 0;
    if (!pollingOn) {
        KC_WARN("WARNING: Failed to configure driver to collect data using polling mode/cswitch mode.\n");
        reportDriverRefusal("the collection driver", "turn polling mode on", pollingStatus);
        result = -1;
    }
    CollectionTimes& times = collectionTimes();
    // Taken before the start command goes out, while stopDrivers takes its time after the stop
    // command returns, so the two enclose the whole run of the driver.
    takeTimes(times.startTimestamp, times.startTimeNs);
    const int startStatus = sendIoctl(ioctl::kStart, nullptr, 0, nullptr, 0);
    const bool started = startStatus == 0;
    if (!started) {
        KC_WARN("WARNING: Failed to start driver to collect data using polling mode/cswitch mode.\n");
        reportDriverRefusal("the collection driver", "start the collection", startStatus);
        result = -1;
    }
    if (result == 0) {
        return 0;
    }
    // A failed start leaves nothing running: what did start is stopped, last first.
    if (started) {
        sendIoctl(ioctl::kStop, nullptr, 0, nullptr, 0);
    }
    if (pollingOn) {
        sendIoctl(ioctl::kPollingModeOff, nullptr, 0, nullptr, 0);
    }
    if (traceStarted) {
        sendToTraceDriver(ioctl::kStop);
    }
    // Deletes the session too, so that the next sendCommand creates a fresh one.
    endHwSession();
    return -1;
}

// A failed step only marks the result; the later ones still run, so one refusal doesn't leave the
// rest switched on. The session ends last, which keeps its log open until both drivers have been
// told to stop.
int PVKernelCollector::stopDrivers() {
    int result = 0;
    if (sendIoctl(ioctl::kStop, nullptr, 0, nullptr, 0) != 0) {
        KC_WARN("WARNING: Failed to stop polling/cswitch collection.\n");
        result = -1;
    }
    CollectionTimes& times = collectionTimes();
    takeTimes(times.stopTimestamp, times.stopTimeNs);
    if (sendIoctl(ioctl::kPollingModeOff, nullptr, 0, nullptr, 0) != 0) {
        KC_WARN("WARNING: Failed to disable polling/cswitch mode.\n");
        result = -1;
    }
    if (csFeatureEnabled() && !sendToTraceDriver(ioctl::kStop)) {
        KC_WARN("WARNING: Failed to stop pvtracedrv profiling.\n");
        result = -1;
    }
    endHwSession();
    return result;
}

int PVKernelCollector::beginCollection() {
    if (sendCommand(kStartCommand) != 0) {
        KC_WARN("WARNING: Error starting collection!\n");
        return -1;
    }
    if (continuousMode) {
        KC_INFO("INFO: continuous, not allocating reader thread!\n");
        return 0;
    }
    // Drops a thread left by an earlier run that was not finalised; deleting null does nothing.
    delete helperThread();
    helperThread() = new pwr::PVThread(*this, nullptr, nullptr);
    // The calls depend on this order, and each runs only if the one before it returned 0. The
    // thread has no lasting work, since action() ends it at once; finalizeCollector joins it.
    if (helperThread()->init() != 0 || helperThread()->start() != 0 ||
        helperThread()->signal(0, false, false) != 0) {
        KC_WARN("WARNING: couldn't get a helper thread to start collecting in the kernel collector!\n");
        return -1;
    }
    // Without its thread the collection goes on; a kill would lose those end readings.
    endCheckpoint.start([this](const std::string& cpu, const IODescriptor& descriptor, void* out,
                               std::size_t length) { return readDescriptor(cpu, descriptor, out, length); });
    return 0;
}

int PVKernelCollector::endCollection() {
    KC_INFO("INFO: kernel collector stop\n");
    if (continuousMode) {
        // The interval after the last tick ends with the stop.
        CollectionTimes& times = collectionTimes();
        // At this point startTimestamp holds the time of the last tick, and stopDrivers sets only
        // the stop time. With ticks at 100 and 200 and a stop at 250, the last interval becomes
        // 200 to 250; without this step it would begin at 100 again.
        times.previousTimestamp = times.startTimestamp;
        times.previousTimeNs = times.startTimeNs;
    }
    // No reading of the checkpoint comes after the END samples.
    endCheckpoint.stop();
    // Set before the stop because endHwSession overwrites it only when a session exists and
    // reports on its log.
    hwLogWritten = false;
    const int stopped = sendCommand(kStopCommand);
    if (hwLogWritten || endCheckpoint.empty()) {
        // The END samples are in the hardware session's log now: the checkpoint has done its work.
        endCheckpoint.clear();
    } else if (endCheckpoint.keep(keptCheckpoint) == 0) {
        // They did not reach it (a full disk): the latest end readings join the result instead.
        PW_ERROR("WARNING: the END samples did not reach the hardware session's log; the end readings taken "
                 "while collecting are kept in %s and join the result\n",
                 keptCheckpoint.c_str());
    }
    // Checked only after the checkpoint is settled, so a failed stop can still keep the end
    // readings.
    if (stopped != 0) {
        KC_WARN("WARNING: Error stopping collection!\n");
        return -1;
    }
    if (continuousMode) {
        // What the driver sampled since the last tick, its END samples among them, waits
        // for the last hand-over.
        // The last tick's records were handed over already: they make room.
        int64_t read = readContinuousData(false);
        // One read holds at most two ticks' worth of records, so reading goes on until the driver
        // returns 0 bytes. Reads of 2000, 500 and 0 bytes leave 2500 bytes in continuousData; a
        // negative result ends the loop as an error.
        while (read > 0) {
            read = readContinuousData(true);
        }
        if (read < 0) {
            return -1;
        }
    }
    KC_INFO("INFO: OK, collector stopped!\n");
    return 0;
}

// A refused poll is logged, yet 0 is returned, so a single missed poll isn't reported to the
// caller as a failure.
int PVKernelCollector::pollCollection() {
    if (sendIoctl(ioctl::kPoll, nullptr, 0, nullptr, 0) != 0) {
        PW_ERROR("ERROR: Failed to configure driver to collect data using polling mode/cswitch mode.\n");
    }
    return 0;
}

// Resets data first, so it stays empty after a failed join and for a continuous collection, whose
// results go out through getContinuousResult. The thread is deleted whether or not the join
// succeeded.
int PVKernelCollector::finalizeCollector(CollectionData& data) {
    data.reset();
    bool joinFailed = false;
    if (!continuousMode && helperThread() != nullptr) {
        if (helperThread()->join() != 0) {
            KC_WARN("WARNING: join error on the helper thread\n");
            joinFailed = true;
        }
        delete helperThread();
        helperThread() = nullptr;
    }
    if (continuousMode) {
        return 0;
    }
    if (joinFailed) {
        return -1;
    }
    const CollectionTimes& times = collectionTimes();
    data = CollectionData(times.startTimestamp, times.stopTimestamp, times.startTimeNs, times.stopTimeNs, 0, 0,
                          collectionClock() != nullptr ? collectionClock()->uuid : std::string(),
                          keptCheckpoint.empty() ? outputPath : keptCheckpoint);
    keptCheckpoint.clear();  // the collection engine owns the file from here on
    return 0;
}

// Closes one interval and opens the next: the old start becomes previous, and start and stop take
// the current time. The first tick's interval begins at the time startDrivers took. When the read
// fails, the times stay as they are, so the next good tick covers the longer span.
int PVKernelCollector::continuousCollectionTick() {
    if (readContinuousData(false) < 0) {
        return -1;
    }
    CollectionTimes& times = collectionTimes();
    times.previousTimestamp = times.startTimestamp;
    times.previousTimeNs = times.startTimeNs;
    KC_INFO("INFO: set prev = %llu\n", static_cast<unsigned long long>(times.previousTimestamp));
    takeTimes(times.startTimestamp, times.startTimeNs);
    takeTimes(times.stopTimestamp, times.stopTimeNs);
    KC_INFO("INFO: OK, continuous collection tick done!\n");
    return 0;
}

// Each reply is a 32-bit length followed by that many bytes of records. The buffer has room for
// two ticks plus the length: a perTickSize of 1000 gives 2004 bytes, 2000 of them for records. On
// failure continuousData is left untouched.
int64_t PVKernelCollector::readContinuousData(bool append) {
    const uint64_t wanted = perTickSize * 2 + sizeof(uint32_t);
    const auto size = static_cast<uint32_t>(std::min<uint64_t>(wanted, std::numeric_limits<uint32_t>::max()));
    // Zero-filled, so the length reads as 0 if the driver writes nothing.
    std::vector<uint8_t> buffer(size, 0);
    if (sendIoctl(ioctl::kReadContinuous, nullptr, 0, buffer.data(), size) != 0) {
        std::fputs("ERROR: couldn't read continuous data!\n", stderr);
        return -1;
    }
    uint32_t length = 0;
    std::memcpy(&length, buffer.data(), sizeof(length));
    const uint32_t room = size - static_cast<uint32_t>(sizeof(uint32_t));
    // The length comes from the driver; cutting it to the room keeps the insert below inside the
    // buffer.
    if (length > room) {
        KC_WARN("WARNING: the driver reports %u bytes of continuous data in a buffer of %u; reading %u!\n", length,
                room, room);
        length = room;
    }
    const uint8_t* records = buffer.data() + sizeof(uint32_t);
    std::vector<uint8_t>& data = continuousData();
    if (!append) {
        data.clear();
    }
    data.insert(data.end(), records, records + length);
    KC_INFO("INFO: got size = %u\n", length);
    if (pwr::isLogEnabled(PW_LOG_LEVEL_INFO, kKernelCollectorLogTag)) {
        std::size_t at = 0;
        // Logs at most the first 20 headers; the data is already stored, so stopping early loses
        // nothing.
        for (std::size_t i = 0; i < kLoggedRecords && length - at >= pwr::kDriverMsgHeaderSize; ++i) {
            pv_driver_msg_wire header;
            std::memcpy(&header, records + at, sizeof(header));
            pwr::logFormatted(PW_LOG_LEVEL_INFO, "INFO: cpu = %u, tsc = %llu, len = %u\n", header.cpuidx,
                              static_cast<unsigned long long>(header.tsc), header.payload_len);
            at += pwr::kDriverMsgHeaderSize + header.payload_len;
            // A payload length can point past the end. Leaving here keeps at from exceeding length
            // in the loop condition, where the unsigned subtraction would wrap to a huge value.
            if (at > length) {
                break;
            }
        }
    }
    return length;
}

// A size beyond the stored data is cut to what is there. The data isn't cleared here; the next
// read without append replaces it.
void PVKernelCollector::splitContinuousData(pwr::PVBuffer& buffer, std::size_t& leftover, std::size_t size) {
    const std::vector<uint8_t>& data = continuousData();
    leftover = splitDriverMessages(data.data(), std::min(size, data.size()), buffer);
}

bool PVKernelCollector::getContinuousResult(pwr::PVBuffer& buffer, CollectionData& data) {
    std::size_t leftover = 0;
    splitContinuousData(buffer, leftover, continuousData().size());
    const CollectionTimes& times = collectionTimes();
    KC_INFO("INFO: sending %llu\n", static_cast<unsigned long long>(times.previousTimestamp));
    // Spans from the previous tick to the latest stop time. The path is empty because the records
    // travel in the buffer and not in a file.
    data = CollectionData(times.previousTimestamp, times.stopTimestamp, times.previousTimeNs, times.stopTimeNs, 0, 0,
                          collectionClock() != nullptr ? collectionClock()->uuid : std::string(), "");
    return true;
}
