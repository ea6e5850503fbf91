/*
 * Turns the model's "connectedStandby" section into an answer and serves standby requests from it.
 * A request takes its result from the active model; only when that result is a success does it
 * play the timeline and sleep out the rest of the time. Both outcomes end in one log line, but a
 * thread without the component runtime is turned away before anything is logged.
 */
#include "os/connected_standby.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "os/clock.h"
#include "os/connected_standby_model.h"
#include "os/env.h"
#include "os/machine_model.h"
#include "os/registry.h"

namespace pwr::os {

namespace model {

ConnectedStandbyModel readConnectedStandby(const Json& section, const std::string& path) {
    expectObject(section, path, {"result", "maxSleepMs", "timeline"});
    ConnectedStandbyModel answer;
    if (const Json* result = optionalMember(section, "result")) {
        // The value is read as unsigned 32 bits and then reinterpreted as signed, so 0x80070032
        // becomes negative, which is what succeeded() takes for a failure.
        answer.result = static_cast<HResult>(
            static_cast<uint32_t>(readUnsigned(*result, fieldPath(path, "result"), UINT32_MAX)));
    }
    if (const Json* sleep = optionalMember(section, "maxSleepMs")) {
        answer.maxSleepMs = static_cast<uint32_t>(readUnsigned(*sleep, fieldPath(path, "maxSleepMs"), UINT32_MAX));
    }
    if (const Json* timeline = optionalMember(section, "timeline")) {
        answer.timeline = readStandbyTimeline(*timeline, fieldPath(path, "timeline"));
    }
    return answer;
}

}  // namespace model

namespace {

void logRequest(uint32_t wakeTimeMs, HResult result, uint32_t sleptMs) {
    const std::string directory = stateDirectory();
    if (directory.empty()) {
        return;
    }
    std::error_code error;
    // The error_code form does not throw, and its result is not looked at: if the directory is
    // unusable, fopen fails below and the request goes on without a log line.
    std::filesystem::create_directories(directory, error);
    const std::string path = directory + kPathSeparator + "connected_standby.log";
    FILE* log = std::fopen(path.c_str(), "a");
    if (log == nullptr) {
        return;
    }
    if (succeeded(result)) {
        std::fprintf(log, "wake-up after %" PRIu32 " ms (slept %" PRIu32 " ms)\n", wakeTimeMs, sleptMs);
    } else {
        std::fprintf(log, "refused 0x%08" PRIX32 " (wake-up after %" PRIu32 " ms)\n",
                     static_cast<uint32_t>(result), wakeTimeMs);
    }
    std::fclose(log);
}

}  // namespace

HResult requestConnectedStandby(uint32_t wakeTimeMs) {
    if (!isComInitialized()) {
        return kNotInitialized;
    }
    const MachineModel* machine = activeMachineModel();
    const ConnectedStandbyModel* answer = machine != nullptr && machine->connectedStandby().has_value()
                                              ? &*machine->connectedStandby()
                                              : nullptr;
    // A null answer always comes with kClassNotRegistered, which is negative. The branch below can
    // therefore dereference answer once succeeded(result) holds.
    const HResult result = answer != nullptr ? answer->result : kClassNotRegistered;
    uint32_t sleptMs = 0;
    if (succeeded(result)) {
        sleptMs = std::min(wakeTimeMs, answer->maxSleepMs);
        const uint64_t entry = queryPerformanceCounter();
        playStandbyTimeline(planStandbyTimeline(answer->timeline, entry, sleptMs));
        // 10,000 ticks make a millisecond, so 200 ms end 2,000,000 ticks after entry. The product
        // is taken in 64 bits because it can exceed 32.
        const uint64_t wake = entry + uint64_t{sleptMs} * (kPerformanceFrequency / 1000);
        const uint64_t now = queryPerformanceCounter();
        // Playing the timeline may have used up the whole time. The test also keeps the unsigned
        // difference from wrapping into a huge sleep.
        if (wake > now) {
            std::this_thread::sleep_for(std::chrono::microseconds((wake - now) / (kPerformanceFrequency / 1000000)));
        }
    }
    logRequest(wakeTimeMs, result, sleptMs);
    return result;
}

}  // namespace pwr::os
