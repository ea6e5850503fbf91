// The timed collection: the program launched with it, the delays, the wait for the end of
// the collection with its stop conditions, and connected standby.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "controller/collection_driver.h"
#include "controller/collection_waits.h"
#include "controller/console_loggers.h"
#include "controller/controller.h"
#include "controller/driver_manager.h"
#include "controller/managers.h"
#include "framework/plugin_environment.h"
#include "os/clock.h"
#include "os/connected_standby.h"
#include "os/message_queue.h"
#include "os/process.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"

namespace {

// Runs one timed collection from start to end. collect launches the optional program, starts the
// collectors, waits in waitForStop and then stops the collectors. With a program, waitForStop
// waits on its process; otherwise it goes on to waitForEvents, which enters connected standby or
// loops over the controller events, the polls and the time left. The waits answer 2 when the
// collection is over, 0 after one continuous interval and 3 when COM could not be initialised for
// standby. The members remainingWaitMs and waitDeadlineNs carry the time left from one
// waitForEvents call to the next.
constexpr const char* kTimedCollectionTag = "collectormanager";
constexpr uint32_t kHotKeyId = 1;
constexpr uint32_t kVirtualKeyS = 0x53;
constexpr uint32_t kInfiniteSeconds = 0xFFFFFFFF;
// How long the end of a program's process group may take.
constexpr uint32_t kTerminationWaitMs = 5000;
constexpr std::size_t kTimedCollectionErrorTextBytes = 256;

// The whole milliseconds left until a monotonic instant (ns); 0 once less than one is left.
uint64_t millisecondsUntil(uint64_t deadlineNs) {
    // One reading of the clock serves both the comparison and the subtraction, so the unsigned
    // difference cannot wrap. The division drops the fraction: 2,999,999 ns gives 2, and 999,999
    // ns gives 0, which the waits take as the end.
    const uint64_t now = pwr::os::monotonicTimeNs();
    return deadlineNs > now ? (deadlineNs - now) / 1'000'000 : 0;
}

// A null entry is an event that does not exist; the waits leave it out of their handles.
pwr::os::Event* controllerEvent(ControllerEvent which) {
    return static_cast<pwr::os::Event*>(getControllerEvents()[which]);
}

void sleepSeconds(uint32_t seconds) {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

// A duration of 0 means no time limit, here as in the waits below; 90 gives "90 seconds".
std::string durationText(uint32_t duration) {
    if (duration == 0) {
        return "infinite seconds";
    }
    if (duration == 1) {
        return "1 second";
    }
    return std::to_string(duration) + " seconds";
}

}  // namespace

// Hands back the raw wait code, which waitForEvents interprets. The hot key is an extra: when its
// registration fails, the wait still takes place with the same handles and timeout. A failed wait
// is logged and returned like the other results.
uint32_t waitWithStopHotKey(uint32_t count, pwr::os::Waitable* const* handles, uint32_t timeoutMs, bool enableAltS) {
    if (enableAltS && pwr::os::registerHotKey(kHotKeyId, pwr::os::kModifierAlt, kVirtualKeyS)) {
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kTimedCollectionTag, "DEBUG: Registered hotkey ALT + S\n");
    }
    const uint32_t result = pwr::os::waitForAnyOrMessage(handles, count, timeoutMs);
    if (result == pwr::os::kWaitFailed) {
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kTimedCollectionTag, "DEBUG: MsgWaitForMultipleObjects failed with error:%s\n",
                   getLastErrorText());
    }
    return result;
}

pwr::os::HResult enterConnectedStandby(uint32_t seconds) {
    const uint32_t wakeTimeMs = seconds * 1000u;
    const pwr::os::HResult initialized = pwr::os::coInitializeEx(true);
    // Nothing has been initialised on this path, so there is nothing to undo before returning.
    if (!pwr::os::succeeded(initialized)) {
        return initialized;
    }
    const pwr::os::HResult result = pwr::os::requestConnectedStandby(wakeTimeMs);
    // The nested initialisation is undone on every path, so that the caller's one
    // uninitialisation leaves the thread as it found it.
    pwr::os::coUninitialize();
    return result;
}

// Returns 0 after a complete run and -1 on a failure. The two delays add up: with a programDelay
// of 5 and a startDelay of 10, the program is created after 5 seconds and the collectors start
// after about 15.
int CollectorManager::collect(uint32_t startDelay, uint32_t programDelay, uint32_t duration,
                              uint32_t pollingIntervalMs, std::vector<std::string>& resultFiles,
                              const std::deque<pwr::PVClockSync>& clockSyncs, const std::vector<std::string>& program,
                              bool autoConnectedStandby, bool enableAltS) {
    if (programDelay != 0) {
        PW_FATAL("Delaying program execution for %u seconds\n", programDelay);
        sleepSeconds(programDelay);
    }
    pwr::os::ProcessInformation launched;
    // Both flags are members, so they are cleared here or they would carry the outcome of an
    // earlier call into this one. They tell a failed launch and an incomplete stop apart from the
    // other causes of -1.
    programNotLaunched = false;
    collectorsNotStopped = false;
    if (!program.empty()) {
        launched = launchProgram(program);
        // No collector runs yet, so this path has none to stop.
        if (launched.process == nullptr) {
            programNotLaunched = true;
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kTimedCollectionTag, "WARNING: ERROR executing command!\n");
            return -1;
        }
        // Taken at the launch, before the start delay and before waitForStop resumes the primary
        // thread.
        programStartTime = pwr::os::preciseSystemTimeNs();
    }
    if (startDelay != 0) {
        PW_FATAL("Delaying collection for %u seconds\n", startDelay);
        sleepSeconds(startDelay);
    }
    writeToConsole("\n*** Started %s data collection. Use %s to stop collection.\n", durationText(duration).c_str(),
                   "Ctrl-C");
    std::fflush(stdout);
    // The number of collectors that started. A partial start goes on; the count is kept to check
    // the stop against it.
    const int started = startEveryCollector(resultFiles, clockSyncs);
    if (started == 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kTimedCollectionTag, "WARNING: ERROR starting collection!\n");
        pwr::os::closeProcess(launched);  // the program goes on alone
        return -1;
    }
    if (g_collectionDriver != nullptr) {
        g_collectionDriver->state = Collecting;
    }
    // closeTraceDriver reads this state to decide whether the driver is sent a cleanup.
    if (g_traceDriver != nullptr) {
        g_traceDriver->state = Collecting;
    }
    // The continuous interval of 0 keeps waitForEvents in its loop until the collection ends,
    // instead of returning after each interval.
    const int waited = waitForStop(launched, duration, pollingIntervalMs, autoConnectedStandby, enableAltS, 0);
    if (waited == 3) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kTimedCollectionTag, "WARNING: ERROR in timed wait!\n");
        pwr::os::closeProcess(launched);
        stopCollectors(resultFiles, clockSyncs);
        return -1;
    }
    // Taken before the collectors stop, so that the time they need for it is not counted as the
    // program's.
    if (!program.empty()) {
        programStopTime = pwr::os::preciseSystemTimeNs();
    }
    const int stopped = stopCollectors(resultFiles, clockSyncs);
    // With 3 collectors started and 2 stopped, the run fails even though the wait itself ended
    // normally.
    if (stopped < started) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kTimedCollectionTag, "WARNING: ERROR stopping some collectors!\n");
        collectorsNotStopped = true;
        return -1;
    }
    return 0;
}

// The command line is put together for the error message alone; createProcess gets the argument
// list itself. The arguments app, -v and x are shown as "app" -v x. The caller recognises a failed
// launch by the null process.
pwr::os::ProcessInformation CollectorManager::launchProgram(const std::vector<std::string>& program) {
    std::string commandLine;
    for (std::size_t i = 0; i < program.size(); ++i) {
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kTimedCollectionTag, "INFO: ARG[%lu] = %s\n", static_cast<unsigned long>(i),
                   program[i].c_str());
        commandLine += i == 0 ? "\"" + program[i] + "\"" : " " + program[i];
    }
    pwr::os::ProcessInformation launched;
    if (!pwr::os::createProcess(program, launched)) {
        // Saved at once, because later library calls may change errno.
        const int errnum = errno;
        char text[kTimedCollectionErrorTextBytes];
        pwr::pw_strerror(errnum, text, sizeof(text));
        PW_LOG_TAG(PW_LOG_LEVEL_ERROR, kTimedCollectionTag, "ERROR: couldn't execute command %s: errnum=%d: %s\n",
                   commandLine.c_str(), errnum, text);
    }
    return launched;
}

int CollectorManager::terminateProgram(pwr::os::ProcessInformation& program) {
    writeToConsole("Collection stopped, now terminating process\n");
    pwr::os::terminateProcessGroup(program.process, kTerminationWaitMs);
    // Preset to the still-active code, so that a program that outlives the wait and a failed query
    // both lead to the message below. Either way the handles are closed and the answer is 2.
    uint32_t exitCode = pwr::os::kStillActive;
    if (!pwr::os::getExitCodeProcess(program.process, exitCode) || exitCode == pwr::os::kStillActive) {
        writeToConsole("Unable to terminate user-specified program (PID: %u)\n", program.processId);
        std::fflush(stdout);
    }
    pwr::os::closeProcess(program);
    return 2;
}

// With a program, the standby, hot-key and continuous arguments have no effect, as they are passed
// on to waitForEvents alone. Each path that has a program closes its handles before returning.
int CollectorManager::waitForStop(pwr::os::ProcessInformation& program, uint32_t duration, uint32_t pollingIntervalMs,
                                  bool autoConnectedStandby, bool enableAltS, uint32_t continuousIntervalMs) {
    // An interval of 0 turns the polls off in both wait loops, and with them the wake-ups they
    // cause.
    if (lowOverhead) {
        pollingIntervalMs = 0;
    }
    if (program.process == nullptr) {
        return waitForEvents(duration, autoConnectedStandby, enableAltS, pollingIntervalMs, continuousIntervalMs);
    }
    // The program's primary thread is resumed here, after collect has started the collectors. When
    // that fails, the answer 2 lets collect stop them as at a normal end.
    if (pwr::os::resumePrimaryThread(program) == pwr::os::kResumeFailed) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kTimedCollectionTag, "WARNING: \nThere was a problem when launching a program/application.\n");
        writeToConsole("Aborting data collection.\n");
        pwr::os::closeProcess(program);
        return 2;
    }
    // 64-bit: a duration of more than 49 days in milliseconds does not fit 32 bits; such a
    // duration is spent over several waits.
    uint64_t remaining = duration != 0 ? uint64_t{duration} * 1000 : pwr::os::kInfinite;
    // The value kInfinite asks for an endless wait, so a limited one stays one below it. A
    // duration of 5,000,000 s is 5,000,000,000 ms, more than 32 bits hold: the first wait takes
    // the longest time allowed and a second one the rest.
    const uint32_t longestWait = duration != 0 ? pwr::os::kInfinite - 1 : pwr::os::kInfinite;
    // The stop event comes first; without it only the program's end and the duration count.
    pwr::os::Waitable* handles[2];
    uint32_t count = 0;
    pwr::os::Event* stopEvent = controllerEvent(kStopEvent);
    if (stopEvent != nullptr) {
        handles[count++] = stopEvent;
    }
    // 1 when there is a stop event, otherwise 0.
    const uint32_t programIndex = count;
    handles[count++] = program.process;
    // With a duration of 0 this is merely the current time; the loop continues before it would be
    // read.
    const uint64_t deadline = pwr::os::monotonicTimeNs() + uint64_t{duration} * 1'000'000'000;
    for (;;) {
        const auto wait = static_cast<uint32_t>(std::min<uint64_t>(remaining, longestWait));
        // The shorter time wins: with an interval of 1000 and 300 ms left, the wait takes 300.
        const uint32_t timeout = pollingIntervalMs != 0 && pollingIntervalMs <= wait ? pollingIntervalMs : wait;
        const uint32_t result = pwr::os::waitForAny(handles, count, timeout);
        // The null check matters: without a stop event, index 0 belongs to the program.
        if (stopEvent != nullptr && result == pwr::os::kWaitObject0) {
            writeToConsole("Collection stopped due to Ctrl-C interrupt. Terminating process...\n");
            std::fflush(stdout);
            return terminateProgram(program);
        }
        // The program ended by itself, so there is nothing to terminate.
        if (result == pwr::os::kWaitObject0 + programIndex) {
            pwr::os::closeProcess(program);
            return 2;
        }
        // Neither a handle nor the timeout, so the wait failed. Going round again could spin
        // without waiting.
        if (result != pwr::os::kWaitTimedOut) {
            return terminateProgram(program);
        }
        // Runs after each timeout, the shortened last one included. A failed poll is logged and
        // the collection goes on.
        if (pollingIntervalMs != 0 && pollCollectors() != 0) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kTimedCollectionTag, "WARNING: POLLING ERROR\n");
        }
        if (duration == 0) {
            continue;
        }
        // The time left is measured against the end of the duration, so that neither the
        // polls nor the parts of a millisecond that each wait leaves make the run longer.
        remaining = millisecondsUntil(deadline);
        if (remaining == 0) {
            return terminateProgram(program);
        }
    }
}

int CollectorManager::waitForEvents(uint32_t duration, bool autoConnectedStandby, bool enableAltS,
                                    uint32_t pollingIntervalMs, uint32_t continuousIntervalMs) {
    // A negative value marks a wait that has not begun. Later calls find it set and keep the first
    // deadline. A duration of 0 leaves 0 here, which means no limit.
    if (remainingWaitMs < 0) {
        remainingWaitMs = static_cast<double>(duration) * 1000.0;
        waitDeadlineNs = pwr::os::monotonicTimeNs() + uint64_t{duration} * 1'000'000'000;
    }
    // Standby leaves before any handle is gathered, so the controller events, the hot key and the
    // polls play no part in it.
    if (autoConnectedStandby) {
        return enterConnectedStandbyWait(duration);
    }
    // When both intervals are given, the continuous one sets the pace and the polls follow it.
    const uint32_t interval = continuousIntervalMs != 0 ? continuousIntervalMs : pollingIntervalMs;

    // The events that exist, in their order; the exit from connected standby only counts
    // with a duration.
    pwr::os::Waitable* handles[kControllerEventCount];
    ControllerEvent roles[kControllerEventCount];
    uint32_t count = 0;
    // A skipped event shifts the ones after it, so roles records which event stands at each index
    // of handles. If just the stop and hot-key events exist, index 1 is the hot key.
    for (ControllerEvent which : {kStopEvent, kExitCSEvent, kCounterResetEvent, kStopHotKeyEvent}) {
        if (which == kExitCSEvent && duration == 0) {
            continue;
        }
        if (pwr::os::Event* event = controllerEvent(which)) {
            handles[count] = event;
            roles[count++] = which;
        }
    }
    for (;;) {
        uint32_t timeout;
        // A duration beyond what one wait can take is spent over several waits.
        const uint32_t remaining = remainingWaitMs < static_cast<double>(pwr::os::kInfinite - 1)
                                       ? static_cast<uint32_t>(remainingWaitMs)
                                       : pwr::os::kInfinite - 1;
        // A remaining time of 0 means no limit here, since a spent duration has already returned.
        // With an interval of 1000 and 2500 ms left, the timeouts are 1000, 1000 and about 500.
        if (interval == 0) {
            timeout = remaining != 0 ? remaining : pwr::os::kInfinite;
        } else {
            timeout = remaining != 0 && remaining < interval ? remaining : interval;
        }
        const uint32_t result = waitWithStopHotKey(count, handles, timeout, enableAltS);
        const bool signalled = result < count;
        if (signalled && roles[result] == kExitCSEvent) {
            // Reset before going on, or the same signal would end the next wait at once.
            controllerEvent(kExitCSEvent)->reset();
            if (g_pluginEnvironment != nullptr && g_pluginEnvironment->configureNivmor()) {
                if (g_pluginEnvironment->startNivmor()) {
                    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kTimedCollectionTag, "INFO: nivmor restarted successfully after system reset.\n");
                } else {
                    PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kTimedCollectionTag, "WARNING: Restart nivmor after system reset failed.\n");
                }
            } else {
                PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kTimedCollectionTag, "WARNING: Reconfiguring nivmor after system reset failed.\n");
            }
        } else if (signalled && roles[result] == kCounterResetEvent) {
            controllerEvent(kCounterResetEvent)->reset();
        } else if (result == pwr::os::kWaitTimedOut) {
            if (pollingIntervalMs != 0 && pollCollectors() != 0) {
                PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kTimedCollectionTag, "WARNING: Polling error");
            }
        } else {
            // The stop event, the hot-key event, a message in the queue or a failed wait.
            return 2;
        }
        // 0 is left alone because it stands for a run without a limit.
        if (remainingWaitMs != 0) {
            // The time until the end of the duration on the monotonic clock: the polls and
            // the parts of a millisecond each wait leaves do not add up, and the ticks of a
            // continuous collection spend one duration between them.
            remainingWaitMs = static_cast<double>(millisecondsUntil(waitDeadlineNs));
            if (remainingWaitMs <= 0) {
                return 2;
            }
        }
        // Reached after a tick, a counter reset or a standby exit: control goes back to the
        // caller, which has to call again for the next interval.
        if (continuousIntervalMs != 0) {
            return 0;
        }
    }
}

int CollectorManager::enterConnectedStandbyWait(uint32_t duration) {
    if (duration != 0) {
        writeToConsole("Note:Started data collection in connected standby mode for %u seconds.\n", duration);
    } else {
        writeToConsole(
            "Note:Started data collection in connected standby mode for infinite seconds. User input is required "
            "to wakeup and stop collection.\n");
        duration = kInfiniteSeconds;
    }
    std::fflush(stdout);
    // The one path that answers 3, which collect reports as a failed wait.
    if (!pwr::os::succeeded(pwr::os::coInitializeEx(true))) {
        return 3;
    }
    const pwr::os::HResult result = enterConnectedStandby(duration);
    pwr::os::coUninitialize();
    if (pwr::os::succeeded(result)) {
        return 2;
    }
    // The failures below are reported but still end with 2, so collect stops its collectors in the
    // usual way.
    if (result == pwr::os::kStandbyNotSupported) {
        PW_ERROR("WARNING: Connected Standby is not supported by this platform.\n");
    } else if (result == pwr::os::kClassNotRegistered) {
        PW_ERROR(
            "WARNING: Windows Driver Testing Framework is not installed. If Connected Standby is supported by this "
            "platform, please install WDTF (redistr).\n");
    } else {
        // Said at the default verbosity, as the two known failures are: -z was asked for and
        // did not happen.
        PW_ERROR("WARNING: An unexpected error occurred when attempting to enter Connected Standby (0x%llx).\n",
                 static_cast<unsigned long long>(static_cast<int64_t>(result)));
    }
    PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kTimedCollectionTag, "WARNING: Aborting data collection.\n");
    return 2;
}
