// The worker of one PCH activity feature (pch-ip-active, pch-ip-active-all, pch-slps0 and their
// SoC twins). At collection set-up it turns the feature's INIT pairs into register reads,
// input messages, enable-register writes with their restores, the sampling-interval request
// and the metadata that carries the configuration into post-processing. In post-processing it
// rebuilds its messages and components from that metadata, makes the report tables and their
// streams, and feeds them with the sampled register words.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "config/config_limits.h"
#include "framework/plugin_requirement.h"
#include "plugins/core/pending_reset.h"
#include "plugins/core/platform_controller/pch_out_tables.h"
#include "plugins/core/platform_controller/pch_units.h"
#include "runtime/counter_outrun.h"
#include "runtime/unread_words.h"

class HWOperation;
class WriterStream;
struct pv_driver_msg;

namespace pwr {
class InputMsg;
class Metadata;
class MetricMetadata;
class MsgMetadata;
struct SystemMetadata;
}  // namespace pwr

enum HWOperationType : uint32_t {
    PWRM_MMIO = 0,
    SSRAM_MMIO = 1,
    PCHMAILBOX = 2,
};

class PCHActiveInstance {
  public:
    PCHActiveInstance(int pluginSid, int metricId, const std::string& name, const std::string& title,
                      const std::string& tag, const std::string& note);
    ~PCHActiveInstance();
    PCHActiveInstance(const PCHActiveInstance&) = delete;
    PCHActiveInstance& operator=(const PCHActiveInstance&) = delete;

    // Collection set-up: 0 collected, 1 dropped (registers it changed are put back first).
    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const std::string& featureName, const pwr::OptionPairs& pairs,
                             const pwr::SystemMetadata& system);
    // Whether the feature could be collected, from its INIT pairs alone: nothing is written
    // and no request is sent.
    bool canCollect(const pwr::OptionPairs& pairs, const pwr::SystemMetadata& system);

    int processMetadata(const pwr::Metadata* metadata);
    int initReport(WriterStream* stream, const pwr::SystemMetadata& system);
    int process(const pwr::SystemMetadata& system, const pv_driver_msg* message);
    // Records the reset that the next message of its timestamp consumes; 1 (with a warning)
    // for a reason above 4.
    int reset(uint8_t reason, uint64_t timestamp, const pwr::SystemMetadata& system);

    // The names the feature-table frame calls.
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) { return initReport(stream, system); }
    // Every table is finalised and then released; always 0.
    int finalizeReports();

    // Options (set by the plug-in).
    void setLevels(const std::vector<std::string>& levels) { m_pchLevels = levels; }
    void setIntervalMs(uint16_t interval) { m_pchIntervalMs = interval; }
    // Once the collection's own COUNT-OPTION is known, the option no longer changes it: a
    // result is reported with the counting policy it was collected with.
    void setCountAlways() {
        if (!m_countOptionRecorded) {
            m_countAlways = true;
        }
    }

    // Reading access for the plug-in and tests.
    const std::string& name() const { return m_name; }
    int variant() const { return static_cast<int>(m_metricId % 10); }
    const std::vector<std::string>& levels() const { return m_pchLevels; }
    uint16_t intervalMs() const { return m_pchIntervalMs; }
    bool countAlways() const { return m_countAlways; }
    bool hasCountingPolicy() const { return m_hasCountingPolicy; }
    const PendingReset& pendingReset() const { return m_pendingReset; }
    UnitStore& tableStore() { return m_tableStore; }
    UnitStore& messageStore() { return m_messageStore; }
    UnitStore& componentStore() { return m_componentStore; }
    UnitStore& registerStore() { return m_registerStore; }
    const std::map<std::string, std::vector<std::string>>& denominatorTables() const { return m_denominatorTables; }
    const LaneFunctionNames& laneFunctionNames() const { return m_laneFunctionNames; }
    const LaneRateNames& laneRateNames() const { return m_laneRateNames; }

    // One register key of the INIT pairs (public for the unit tables).
    void processRegisterMetadata(const std::string& key, const std::string& value);
    // 0 every register done; 1 none configured, or one could not be changed.
    int enableRegisters(const std::string& featureName);
    void addRegisterRestoreMessages(std::vector<pwr::InputMsg*>& messages) const;
    // Writes the initial value back to every register that set-up changed.
    void restoreRegistersNow();

  private:
    using DescriptorLocations = std::map<std::string, std::pair<uint32_t, uint64_t>>;
    using OperationConfiguration = std::map<uint32_t, std::map<std::string, uint64_t>>;

    // What the INIT pairs describe, worked out once per set-up.
    struct Configuration {
        DescriptorLocations locations;
        OperationConfiguration operations;
        std::map<std::string, std::vector<std::string>> levelMessages;
        std::vector<std::string> selectedLevels;
        std::vector<std::string> unselectedLevels;
        bool levelsRejected = false;
    };

    bool isRestrictedGeneration(const pwr::SystemMetadata& system) const;
    void readInitPairs(const std::string& featureName, const pwr::OptionPairs& pairs, Configuration& config,
                       bool touchHardware);
    void parseHWOperationConfiguration(uint32_t type, const std::string& key, const std::string& value,
                                       Configuration& config) const;
    bool selectLevels(const std::string& order, Configuration& config);
    int initializeHWOperation(const std::string& descriptor, const Configuration& config, const std::string& feature,
                              HWOperation*& out) const;
    // The operations of the descriptors, located ones only when `locatedOnly`; 1 when one fails.
    int buildOperations(const std::vector<std::string>& descriptors, const Configuration& config,
                        const std::string& feature, bool locatedOnly, std::vector<HWOperation*>& out) const;
    // A message read at BEGIN and END (and POLL when `poll`); its counters may be read again
    // while collecting, at most every `checkpointMs` (0: never), for a collection that is killed.
    void addInputMessage(std::vector<pwr::InputMsg*>& messages, bool poll, const std::string& name, int messageId,
                         std::vector<HWOperation*>& operations, uint32_t checkpointMs) const;
    // The period of the end checkpoint of the counters: a second, or the interval at which the
    // PCH counters are collected when that is longer (reading them more often may keep the
    // platform out of its deep sleep).
    uint32_t counterCheckpointMs() const;
    std::vector<std::string> activeDescriptors(const Configuration& config) const;
    void setPchSamplingInterval(uint16_t option, uint16_t configured) const;
    bool isCollectedComponentMetadata(const std::string& key, const std::set<std::string>& collected) const;
    void forwardMetadata(std::vector<pwr::Metadata*>& metadata, const pwr::OptionPairs& pairs,
                         const std::set<std::string>& collected) const;

    void processMessageMetadata(const pwr::MsgMetadata& record);
    void processMetricMetadata(const pwr::MetricMetadata& record);
    void applyMetricPair(const std::string& key, const std::string& value);
    PCHComponent* findOrAddComponent(const std::string& name);

    void createOutTables(WriterStream* stream);
    DiffOutTable* makeResidencyTable(const std::string& name);
    void addStreams(int method, OutTable* table, const pwr::SystemMetadata& system);

    uint32_t m_pluginSid;
    uint32_t m_metricId;
    std::string m_name;
    std::string m_title;
    uint16_t m_pchIntervalMs = 0;
    pwr::config_limits::PchIntervalMs m_configuredIntervalMs = 0;
    bool m_hasCountingPolicy = false;
    bool m_countAlways = false;
    bool m_countOptionRecorded = false;  // a COUNT-OPTION record of the collection was applied
    std::string m_tag;
    std::string m_note;
    std::vector<std::string> m_pchLevels;
    PendingReset m_pendingReset;
    pwr::UnreadWords m_unread;  // by message id << 32 | position: the registers said to read all ones
    // The counters said reset, by component: a component's streams share it, so that each is
    // said once.
    pwr::CounterOutrun m_resets;
    LaneFunctionNames m_laneFunctionNames;
    LaneRateNames m_laneRateNames;
    UnitStore m_tableStore;
    UnitStore m_messageStore;
    UnitStore m_componentStore;
    UnitStore m_registerStore;
    std::map<std::string, std::vector<std::string>> m_denominatorTables;
    // The message unit of each driver message id, for the per-sample lookup.
    std::array<PCHMessage*, 256> m_messagesById{};
};
