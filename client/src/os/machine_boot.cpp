#include "os/machine_boot.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "os/clock.h"
#include "os/error.h"
#include "os/env.h"
#include "os/model_reader.h"
#include "os/registry.h"
#include "os/state_file.h"

namespace pwr::os {

namespace {

constexpr const char* kBootLockName = "boot.lock";
constexpr std::size_t kMaxBootFileBytes = 4096;
constexpr std::size_t kMaxBootIdBytes = 64;

std::mutex g_bootFileLock;  // one booter at a time within the process

enum class BootRead { Absent, Whole, Unusable };

// The instant of the boot file when it is whole, of this host boot and not in the future.
// The future is the clock's, read now: another process may have booted the machine after
// the caller took its own instant.
BootRead readBootFile(const std::string& path, const std::string& bootId, uint64_t& bootNs) {
    std::error_code ec;
    if (std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::not_found) {
        return BootRead::Absent;
    }
    std::string text;
    std::string reason;
    if (!model::readTextFile(path, kMaxBootFileBytes, text, reason)) {
        return BootRead::Unusable;
    }
    try {
        const model::Json document = model::parseDocument(text, 2);
        model::expectObject(document, "", {"format", "monotonicNs", "hostBootId"});
        if (model::readUnsigned(model::requiredMember(document, "", "format"), "format", 1) != 1) {
            return BootRead::Unusable;
        }
        const uint64_t instant =
            model::readUnsigned(model::requiredMember(document, "", "monotonicNs"), "monotonicNs", UINT64_MAX);
        const std::string id =
            model::readString(model::requiredMember(document, "", "hostBootId"), "hostBootId", kMaxBootIdBytes);
        // Another host boot, or an instant this boot of the host has not reached yet.
        if (id != bootId || instant > monotonicTimeNs()) {
            return BootRead::Unusable;
        }
        bootNs = instant;
        return BootRead::Whole;
    } catch (const std::exception&) {
        return BootRead::Unusable;
    }
}

std::mutex g_cacheLock;
std::string g_cachedDirectory;  // guarded by g_cacheLock
bool g_cached = false;          // guarded by g_cacheLock
std::atomic<uint64_t> g_lastBootNs{0};
std::atomic<bool> g_lastBootKnown{false};

}  // namespace

std::string hostBootId() {
    std::ifstream file("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(file, id);
    return id.size() <= kMaxBootIdBytes ? id : std::string();
}

uint64_t bootMachine(const std::string& directory, const std::string& bootId, uint64_t nowNs) {
    if (directory.empty() || !createStateDirectory(directory)) {
        return nowNs;
    }
    const std::string path = directory + kPathSeparator + kMachineBootFileName;
    uint64_t bootNs = 0;
    if (readBootFile(path, bootId, bootNs) == BootRead::Whole) {
        return bootNs;
    }
    // Without the lock the exclusive creation still gives every process the same boot;
    // only two processes replacing a damaged file at once could then disagree.
    StateFileLock lock(g_bootFileLock, directory + kPathSeparator + kBootLockName);
    const BootRead found = readBootFile(path, bootId, bootNs);
    if (found == BootRead::Whole) {
        return bootNs;
    }
    const model::Json document = {{"format", 1}, {"monotonicNs", nowNs}, {"hostBootId", bootId}};
    if (found == BootRead::Absent) {
        const uint32_t status = createStateFile(path, document, kMaxBootFileBytes);
        if (status == kErrorAlreadyExists && readBootFile(path, bootId, bootNs) == BootRead::Whole) {
            return bootNs;  // another process booted the machine first
        }
        return nowNs;
    }
    writeStateFile(path, document, kMaxBootFileBytes);
    return nowNs;
}

uint64_t machineBootNs() {
    std::lock_guard<std::mutex> lock(g_cacheLock);
    const std::string directory = stateDirectory();
    if (!g_cached || directory != g_cachedDirectory) {
        g_lastBootNs.store(bootMachine(directory, hostBootId(), monotonicTimeNs()), std::memory_order_relaxed);
        g_lastBootKnown.store(true, std::memory_order_release);
        g_cachedDirectory = directory;
        g_cached = true;
    }
    return g_lastBootNs.load(std::memory_order_relaxed);
}

uint64_t lastMachineBootNs() {
    if (g_lastBootKnown.load(std::memory_order_acquire)) {
        return g_lastBootNs.load(std::memory_order_relaxed);
    }
    return machineBootNs();
}

void forgetMachineBoot() {
    std::lock_guard<std::mutex> lock(g_cacheLock);
    g_cached = false;
    g_lastBootKnown.store(false, std::memory_order_release);
}

uint64_t machineBootCounter() {
    return machineBootNs() / (1'000'000'000ull / kPerformanceFrequency);
}

}  // namespace pwr::os
