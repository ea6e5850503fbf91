// The trace driver over any bytes: the first byte picks what the rest is, the
// configuration of a configure request (then start, the platform's callbacks and queries,
// and stop) or the saved registry value that a fresh load restores at the platform's count
// query. Whatever the bytes, the driver answers with a status, reads nothing outside them,
// and every callback returns.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "kernel/pvk_platform_power.h"
#include "os/device_interface.h"
#include "os/env.h"
#include "os/kernel_driver.h"
#include "os/registry.h"
#include "pvtracedrv.h"

extern "C" uint32_t pavritDriverEntry(PvDriverObject* object);
extern "C" void pavritDriverUnload(PvDriverObject* object);

namespace {

// Filled when the driver registers and emptied when it drops the interface, so a null
// SocSubsystemQuery means there is nothing to call.
pvk::PLATFORM_POWER_CALLBACKS g_callbacks{};
PvDriverObject g_driver{};
void* g_file = nullptr;

// Echoes back whichever version was asked for. A record under 40 bytes is refused before anything
// is written. The lambdas capture nothing, as they must to become plain function pointers, so the
// registration lives in a global.
uint32_t answerQuery(void*, const pwr::os::Guid&, uint16_t version, void* record, uint16_t size) {
    if (size < 40) {
        return 87;
    }
    pvk::PLATFORM_POWER_INTERFACE answer{};
    answer.Size = 40;
    answer.Version = version;
    answer.InterfaceDereference = [](void*) { g_callbacks = {}; };
    answer.RegisterCallbacks = [](const pvk::PLATFORM_POWER_CALLBACKS* callbacks) -> pvk::NTSTATUS {
        g_callbacks = *callbacks;
        return 0;
    };
    std::memcpy(record, &answer, sizeof(answer));
    return 0;
}

void load() {
    // Starting from a blank object keeps pointers of the previous load from being reused; create
    // is called only once the entry has returned 0.
    g_driver = PvDriverObject{};
    g_driver.interfaceVersion = pwr::os::kPvDriverInterfaceVersion;
    g_driver.serviceName = "pvtracedrv";
    g_driver.driverPath = "";
    if (pavritDriverEntry(&g_driver) != 0 || g_driver.create(g_driver.context, "fuzz", &g_file) != 0) {
        __builtin_trap();
    }
}

void unload() {
    // The file is closed first, while the context it was created in still exists.
    g_driver.close(g_driver.context, g_file);
    pavritDriverUnload(&g_driver);
}

uint32_t send(uint32_t code, const void* input, uint32_t size) {
    uint32_t returned = 0;
    return g_driver.control(g_driver.context, g_file, code, input, size, nullptr, 0, &returned);
}

// What the platform does in one standby.
void playStandby() {
    if (g_callbacks.SocSubsystemQuery == nullptr) {
        return;
    }
    pvk::SOC_QUERY_COUNT count{};
    g_callbacks.SocSubsystemQuery(pvk::kSocQueryCount, &count);
    // Goes one index past the reported count to exercise the out-of-range case, with at most 256
    // calls: a count of 0 gives 1, 255 gives 256, and 0xFFFFFFFF also gives 256 because the
    // comparison comes before the addition.
    const uint32_t subsystems = count.SubsystemCount < 256 ? count.SubsystemCount + 1 : 256;
    for (uint32_t i = 0; i < subsystems; ++i) {
        char16_t name[16], parent[4];
        pvk::SOC_QUERY_DESCRIBE describe{};
        describe.SubsystemIndex = i;
        describe.SubsystemName = {0, sizeof(name), 0, name};
        // Sizes are in bytes, so this parent buffer offers 8 bytes, room for only 4 characters.
        describe.ParentName = {0, sizeof(parent), 0, parent};
        g_callbacks.SocSubsystemQuery(pvk::kSocQueryDescribe, &describe);
    }
    uint64_t reset[4] = {};
    g_callbacks.SocSubsystemQuery(pvk::kSocQueryReset, reset);
    g_callbacks.IntervalNotification(nullptr, 0);
    g_callbacks.DeviceNotification(3, u"DEVICE", 1, 0, 3, 1);
    g_callbacks.IntervalNotification(nullptr, 1);
    g_callbacks.IntervalNotification(nullptr, 2);
    for (uint32_t i = 0; i < subsystems; ++i) {
        pvk::SOC_QUERY_BLOCKING_TIME blocking{};
        blocking.SubsystemHandle = i;
        g_callbacks.SocSubsystemQuery(pvk::kSocQueryBlockingTime, &blocking);
    }
    char16_t texts[6][8] = {};
    pvk::SOC_METADATA_ENTRY entries[3];
    // The two extra pointers sit behind the head's own entry, making a run of three: entry 0 goes
    // to Entries[0], entries 1 and 2 to more[0] and more[1].
    struct {
        pvk::SOC_QUERY_METADATA head;
        pvk::SOC_METADATA_ENTRY* more[2];
    } metadata{};
    metadata.head.EntryCount = 3;
    for (int i = 0; i < 3; ++i) {
        // Each entry takes two neighbouring texts of 16 bytes; entry 2 uses texts 4 and 5.
        entries[i].Key = {0, sizeof(texts[0]), 0, texts[2 * i]};
        entries[i].Value = {0, sizeof(texts[0]), 0, texts[2 * i + 1]};
        (i == 0 ? metadata.head.Entries[0] : metadata.more[i - 1]) = &entries[i];
    }
    g_callbacks.SocSubsystemQuery(pvk::kSocQueryMetadata, &metadata.head);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Runs once per process. The environment and the interface must be in place before load, and
    // the process id in the directory name keeps parallel runs apart.
    static const bool ready = [] {
        const std::string dir =
            (std::filesystem::temp_directory_path() / ("pvtracedrv-fuzz-" + std::to_string(::getpid()))).string();
        std::filesystem::create_directories(dir);
        pwr::os::setEnv("PAVRIT_STATE_DIR", dir.c_str());
        pwr::os::setEnv("PAVRIT_MACHINE", "");
        pwr::os::publishDeviceInterface(pwr::os::kPlatformPowerInterfaceClass, "\\??\\FUZZ#0", answerQuery, nullptr);
        load();
        std::atexit([] {
            unload();
            std::error_code ignored;
            std::filesystem::remove_all(pwr::os::stateDirectory(), ignored);
        });
        return true;
    }();
    (void)ready;
    if (size == 0) {
        return 0;
    }
    // An exact copy, so that a read past the input is caught.
    const std::vector<uint8_t> rest(data + 1, data + size);
    const uint8_t* bytes = rest.empty() ? nullptr : rest.data();
    const auto length = static_cast<uint32_t>(rest.size());
    if ((data[0] & 1) == 0) {
        // Bit 1 picks the divisor: a first byte of 2 gives 0.5, and 0 gives 2800.
        const float divisor = (data[0] & 2) != 0 ? 0.5f : 2800.0f;
        send(pvtrace::IOCTL_PVTRACE_SET_DIVISOR, &divisor, 4);
        send(pvtrace::IOCTL_PVTRACE_CONFIGURE, bytes, length);
        send(pvtrace::IOCTL_PVTRACE_START, nullptr, 0);
        playStandby();
        send(pvtrace::IOCTL_PVTRACE_STOP, nullptr, 0);
    } else {
        // A restart with these bytes as the saved value.
        unload();
        pwr::os::regSetValue("SYSTEM\\CurrentControlSet\\Services\\pvtracedrv\\Parameters", "PvTraceDrvConfig",
                             pwr::os::RegistryValue::binary(rest));
        load();
        playStandby();
        const uint8_t forget = 1;
        send(pvtrace::IOCTL_PVTRACE_RELEASE, &forget, 1);
        send(pvtrace::IOCTL_PVTRACE_STOP, nullptr, 0);
    }
    return 0;
}
