// The simulated platform power driver: a stand-in for the outside driver that calls the
// trace driver back at the platform's low-power moments. libPVOS loads it when a driver
// asks for its interface class on a machine that stays connected while idle
// (device_interface.h). It publishes that class, answers the interface query (version 2
// or 1, the 40-byte record), keeps the callbacks a driver registers, and plays the
// connected-standby timeline's steps (standby_timeline.h) through them: queries with
// their records, interval and device notifications. Every answer is logged, one line
// each, to "platformpower.log" in the state directory:
//
//   count status=0x<status> count=<n>
//   describe <i> status=0x<status> name="<name>" parent="<parent>" metadata=<n>
//   reset status=0x<status>
//   blocking <i> status=0x<status> time=<100-ns units>
//   metadata status=0x<status> "<key>"="<value>" ...
//   interval <kind>
//   device "<name>" type=<t> component=<c> state=<s> complete=<0|1>
//   bind version=<v> / unbind
//
// The count query goes out with the timeline's "count" step, at standby entry, never at
// binding: a process that binds without sleeping leaves the trace driver as it was.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/pvk_platform_power.h"
#include "os/device_interface.h"
#include "os/env.h"
#include "os/registry.h"
#include "os/standby_timeline.h"

namespace {

using namespace pvk;

constexpr const char* kLink = "\\??\\ACPI#PAVR0D01#1#{00f11ce2-94d9-44a7-b858-9d894044ff43}";
constexpr uint16_t kNameChars = 128;
constexpr uint32_t kMetadataEntries = 3;

struct PlatformPower {
    std::mutex lock;  // held while a step runs and while callbacks change
    bool registered = false;
    uint16_t version = 0;
    PLATFORM_POWER_CALLBACKS callbacks{};
    uint32_t subsystemCount = 0;
};

PlatformPower& platform() {
    static auto* p = new PlatformPower();
    return *p;
}

void logLine(const std::string& line) {
    const std::string dir = pwr::os::stateDirectory();
    if (dir.empty()) {
        return;
    }
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    const std::string path = dir + pwr::os::kPathSeparator + "platformpower.log";
    if (FILE* log = std::fopen(path.c_str(), "a")) {
        std::fprintf(log, "%s\n", line.c_str());
        std::fclose(log);
    }
}

std::string narrow(const UNICODE_STRING& text) {
    std::string out;
    for (uint32_t i = 0; i < text.Length / 2u && text.Buffer != nullptr; ++i) {
        const char16_t c = text.Buffer[i];
        out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    }
    return out;
}

std::string statusText(NTSTATUS status) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08" PRIX32, static_cast<uint32_t>(status));
    return text;
}

struct CountedText {
    char16_t buffer[kNameChars] = {};
    UNICODE_STRING string{0, sizeof(buffer), 0, buffer};
};

void query(PlatformPower& p, pwr::os::StandbyQuery which) {
    const SocSubsystemQueryCallback call = p.callbacks.SocSubsystemQuery;
    if (call == nullptr) {
        return;
    }
    switch (which) {
        case pwr::os::StandbyQuery::Count: {
            SOC_QUERY_COUNT record{};
            const NTSTATUS status = call(kSocQueryCount, &record);
            p.subsystemCount = NT_SUCCESS(status) ? record.SubsystemCount : 0;
            logLine("count status=" + statusText(status) + " count=" + std::to_string(record.SubsystemCount));
            break;
        }
        case pwr::os::StandbyQuery::Describe:
            for (uint32_t i = 0; i < p.subsystemCount; ++i) {
                CountedText parent;
                CountedText name;
                SOC_QUERY_DESCRIBE record{};
                record.SubsystemIndex = i;
                record.ParentName = parent.string;
                record.SubsystemName = name.string;
                const NTSTATUS status = call(kSocQueryDescribe, &record);
                logLine("describe " + std::to_string(i) + " status=" + statusText(status) + " name=\"" +
                        narrow(record.SubsystemName) + "\" parent=\"" + narrow(record.ParentName) +
                        "\" metadata=" + std::to_string(record.MetadataCount));
            }
            break;
        case pwr::os::StandbyQuery::Reset: {
            uint64_t record[4] = {};
            logLine("reset status=" + statusText(call(kSocQueryReset, record)));
            break;
        }
        case pwr::os::StandbyQuery::Blocking:
            for (uint32_t i = 0; i < p.subsystemCount; ++i) {
                SOC_QUERY_BLOCKING_TIME record{};
                record.SubsystemHandle = i;
                const NTSTATUS status = call(kSocQueryBlockingTime, &record);
                logLine("blocking " + std::to_string(i) + " status=" + statusText(status) +
                        " time=" + std::to_string(record.BlockingTime));
            }
            break;
        case pwr::os::StandbyQuery::Metadata: {
            CountedText texts[kMetadataEntries * 2];
            SOC_METADATA_ENTRY entries[kMetadataEntries];
            struct {
                SOC_QUERY_METADATA head;
                SOC_METADATA_ENTRY* more[kMetadataEntries - 1];
            } record{};
            record.head.EntryCount = kMetadataEntries;
            for (uint32_t i = 0; i < kMetadataEntries; ++i) {
                entries[i].Key = texts[2 * i].string;
                entries[i].Value = texts[2 * i + 1].string;
                (i == 0 ? record.head.Entries[0] : record.more[i - 1]) = &entries[i];
            }
            const NTSTATUS status = call(kSocQueryMetadata, &record.head);
            std::string line = "metadata status=" + statusText(status);
            for (const SOC_METADATA_ENTRY& entry : entries) {
                line += " \"" + narrow(entry.Key) + "\"=\"" + narrow(entry.Value) + "\"";
            }
            logLine(line);
            break;
        }
    }
}

void play(void*, const pwr::os::StandbyStep& step) {
    PlatformPower& p = platform();
    std::lock_guard<std::mutex> guard(p.lock);
    if (!p.registered) {
        return;
    }
    switch (step.kind) {
        case pwr::os::StandbyStepKind::Query:
            query(p, step.query);
            break;
        case pwr::os::StandbyStepKind::Interval:
            logLine("interval " + std::to_string(step.intervalKind));
            if (p.callbacks.IntervalNotification != nullptr) {
                p.callbacks.IntervalNotification(nullptr, step.intervalKind);
            }
            break;
        case pwr::os::StandbyStepKind::Device: {
            std::string name(step.deviceName.begin(), step.deviceName.end());
            logLine("device \"" + name + "\" type=" + std::to_string(step.deviceType) +
                    " component=" + std::to_string(step.component) + " state=" + std::to_string(step.state) +
                    " complete=" + (step.complete ? "1" : "0"));
            if (p.callbacks.DeviceNotification != nullptr) {
                p.callbacks.DeviceNotification(step.idLength, step.deviceName.c_str(), step.deviceType,
                                               step.component, step.state, step.complete ? 1 : 0);
            }
            break;
        }
        case pwr::os::StandbyStepKind::Event:
            break;  // written by libPVOS itself, never handed to the platform
    }
}

void reference(void*) {}

// The last reference a driver gives up: its callbacks are forgotten.
void dereference(void*) {
    PlatformPower& p = platform();
    std::lock_guard<std::mutex> guard(p.lock);
    if (p.registered) {
        p.registered = false;
        p.callbacks = PLATFORM_POWER_CALLBACKS{};
        p.subsystemCount = 0;
        logLine("unbind");
    }
}

NTSTATUS registerCallbacks(const PLATFORM_POWER_CALLBACKS* callbacks) {
    if (callbacks == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    PlatformPower& p = platform();
    std::lock_guard<std::mutex> guard(p.lock);
    p.callbacks = *callbacks;
    p.registered = true;
    logLine("bind version=" + std::to_string(p.callbacks.SocSubsystemQuery != nullptr ? 2 : 1));
    return STATUS_SUCCESS;
}

uint32_t answerQuery(void*, const pwr::os::Guid& interfaceId, uint16_t version, void* record, uint16_t size) {
    if (!(interfaceId == kPlatformPowerInterfaceId) || (version != 1 && version != 2)) {
        return 50;
    }
    if (size < sizeof(PLATFORM_POWER_INTERFACE)) {
        return 87;
    }
    PLATFORM_POWER_INTERFACE answer{};
    answer.Size = sizeof(PLATFORM_POWER_INTERFACE);
    answer.Version = version;
    answer.InterfaceReference = reference;
    answer.InterfaceDereference = dereference;
    answer.RegisterCallbacks = registerCallbacks;
    std::memcpy(record, &answer, sizeof(answer));
    return 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) uint32_t pavritPlatformPowerEntry() {
    pwr::os::setStandbyPlayer(play, nullptr);
    return pwr::os::publishDeviceInterface(pwr::os::kPlatformPowerInterfaceClass, kLink, answerQuery, nullptr);
}
