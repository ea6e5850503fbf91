// The wakelock plug-in: how long each kernel and user wakelock of the platform was held and
// released, from eight kinds of recorded messages (log lines, the power service's state
// snapshot, the collection driver's wakelock, fork and exit records, the kernel wakelock
// statistics file, the package list and the process name files). Its capability is never
// suitable: which messages reach it is decided by a collection configuration outside the
// system's files. The state machine is in wakelock_state_machine.cpp, the payload parsers
// in wakelock_parsers.cpp.
#pragma once
#include <array>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/plugin.h"
#include "framework/plugin_requirement.h"
#include "plugins/core/os_traced/skipped_records.h"

namespace pwr {
class Attribute;
class DataDescriptor;
class DataElement;
class EntityHandle;
class Metric;
}  // namespace pwr

class WakelockPluginRequirement : public pwr::PluginRequirement {
  public:
    WakelockPluginRequirement() : pwr::PluginRequirement("Wakelock", false) {}

  protected:
    bool isPluginRequirementSatisfied_i(const pwr::SystemMetadata&, const pwr::OptionPairs&) const override {
        return false;
    }
};

struct WakelockEvent {
    std::string name;
    uint64_t timestamp = 0;
    int kind = 0;    // wakelockKindNames: 0 to 4 user, 5 kernel
    int origin = 0;  // 1 user, 0 kernel
    int action = 0;  // 0 acquire, 1 release
    int maskCode = 0;
    int pid = 0;
    uint32_t uid = UINT32_MAX;
    int count = 0;
    uint64_t timeout = 0;  // milliseconds, 0 for none
    std::string processName;
};

struct WakelockRecord {
    std::string name;
    uint64_t start = 0;
    int kind = 0;
    int origin = 0;
    int maskCode = 0;
    pwr::EntityHandle* entity = nullptr;
};

class Wakelock : public MetricPlugin {
  public:
    // The message kinds, in the order of their binding table.
    enum Kind { kAplog, kDumpsys, kUidPackageMap, kProcessNames, kSysRead, kKernelWakelock, kProcessExit, kProcessFork,
                kKindCount };
    static constexpr const char* kMaskNames[] = {"WAKE_LOCK", "WAKE_UNLOCK", "WAKELOCK_TIMEOUT", "WAKELOCK_INITIAL",
                                                 "WAKE_UNLOCK_ALL"};
    static constexpr const char* kKindNames[] = {"PARTIAL_WAKE_LOCK",       "FULL_WAKE_LOCK",
                                                 "SCREEN_DIM_WAKE_LOCK",    "SCREEN_BRIGHT_WAKE_LOCK",
                                                 "PROXIMITY_SCREEN_OFF_WAKE_LOCK", "Unknown"};

    Wakelock();
    ~Wakelock() override;

    // Every message is an acquisition, a release or a snapshot of what is held, dated by
    // itself: none measures the time before it, so a sleep consumes none.
    ResetReturnCode reset(ResetReason reason, uint64_t timestamp, const pwr::SystemMetadata& system) override;
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int finalizeReports() override;
    int process(const pwr::SystemMetadata& system, const pv_driver_msg* message) override;
    int processMetadata(const pwr::Metadata* metadata) override;
    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const std::string& featureName, const pwr::OptionPairs& options,
                             const pwr::SystemMetadata& system) override;

    // The state machine.
    int setWakelockValue(int origin, const pwr::EntityHandle* entity, int state, uint64_t timestamp);
    int addWakelock(const WakelockEvent& event);
    int handleWakelockEvent(const WakelockEvent& event);
    int releaseAllWakelocks(uint64_t stop);

    // The handlers.
    int parseAplogPayload(const pwr::SystemMetadata& system, const pv_driver_msg& message);
    int bufferDumpsysMessage(const pwr::SystemMetadata& system, const pv_driver_msg& message);
    int parseDumpsysPayload(const pwr::SystemMetadata& system);
    int processKernelWakelock(const pv_driver_msg& message);
    int parseSysReadPayload(const pwr::SystemMetadata& system, const pv_driver_msg& message);
    int parseUidPackageMapPayload(const pv_driver_msg& message);
    int parseProcessNamesPayload(const pwr::SystemMetadata& system, const pv_driver_msg& message);
    int processFork(uint64_t timestamp, int pid, int tid, const std::string& name);
    int processExit(const pv_driver_msg& message);

    // For tests.
    const std::map<uint32_t, std::vector<std::string>>& uidPackageMap() const { return m_uidPackageMap; }
    std::size_t heldCount() const { return m_held.size(); }
    std::size_t releasedCount() const { return m_released.size(); }

  protected:
    void beginRun_i(pwr::RunPhase phase) override;

  private:
    static constexpr int kAcquired = 0;
    static constexpr int kReleased = 1;

    int createContainer(std::unique_ptr<pwr::Metric>& slot, const std::string& name, int legacyType,
                        const pwr::SystemMetadata& system);
    void putMask(pwr::EntityHandle* entity, int code, const char* label);
    void putTimeout(pwr::EntityHandle* entity, uint64_t timeout);
    int routeFile(const pwr::SystemMetadata& system, Kind kind, int result);

    std::unique_ptr<pwr::Metric> m_kernelWakelockTraceMsgTable;
    std::unique_ptr<pwr::Metric> m_userWakelockTraceMsgTable;
    std::unique_ptr<pwr::DataElement> m_wakelockElement;
    std::map<int, const pwr::DataDescriptor*> m_stateDescriptors;
    float m_clockMHz = 0;
    const pwr::EntityHandle* m_rootEntity = nullptr;
    const pwr::EntityHandle* m_kernelEntity = nullptr;
    const pwr::EntityHandle* m_userEntity = nullptr;
    uint64_t m_aplogInitialTime = 0;
    // The last moment of the run's time (pwr::RunWindow): a slice's stop.
    uint64_t m_runLast = ~uint64_t{0};
    uint32_t m_sysReadColumnIndex = 0;
    std::map<uint32_t, std::vector<std::string>> m_uidPackageMap;
    const pwr::Attribute* m_apkAttribute = nullptr;
    const pwr::Attribute* m_flagAttribute = nullptr;
    const pwr::Attribute* m_maskAttribute = nullptr;
    const pwr::Attribute* m_timeoutAttribute = nullptr;
    bool m_exitsHandledElsewhere = false;
    bool m_processNamesLoaded = false;
    bool m_uidMapLoaded = false;
    // The dumpsys snapshots in arrival order; each is parsed once.
    std::vector<std::string> m_dumpsysSnapshots;
    std::size_t m_dumpsysParsed = 0;
    SkippedRecords m_skipped;
    // The message ids of the kinds, and which kinds are bound.
    std::array<int, kKindCount> m_messageIds{};
    std::array<bool, kKindCount> m_bound{};
    // The state machine's lists: records in creation order, and the held and released ones.
    std::list<WakelockRecord> m_records;
    std::vector<WakelockRecord*> m_held;
    std::vector<WakelockRecord*> m_released;
};
