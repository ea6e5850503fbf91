// Capabilities: the things a plug-in offers under a name the user selects. A feature of
// a metric plug-in, an output format of a writer plug-in, or a file type that a
// result-file plug-in reads. A capability is also selected by any of its group names,
// and is offered only when all its requirements hold on the system of the run.
#pragma once
#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "framework/plugin_requirement.h"
#include "runtime/fms.h"
#include "runtime/pw_set.h"

class Plugin;
enum pv_when_type : int;

namespace pwr {

// The class of a table (as table messages give it).
using TableClass = int;

class PluginCapability {
  public:
    // Owner null, no groups, no requirements; attributes 0 but for continuous support.
    PluginCapability(const std::string& name, const std::string& description, bool supportsContinuous);
    // Deletes the requirements.
    virtual ~PluginCapability();
    // A capability owns its requirements; copies are not made.
    PluginCapability(const PluginCapability&) = delete;
    PluginCapability& operator=(const PluginCapability&) = delete;

    const std::string& getName() const { return m_name; }
    const std::string& getDescription() const { return m_description; }
    Plugin* getOwner() const { return m_owner; }
    void setOwner(Plugin* owner) { m_owner = owner; }
    const PWSet<std::string>& getGroupNames() const { return m_groupNames; }
    void addGroupName(const std::string& group) { m_groupNames.insert(group); }
    // For capabilities that stand for an entry of a configuration read again: the entry's
    // current description, groups and hidden flag.
    void setDescription(const std::string& description) { m_description = description; }
    void setGroupNames(const PWSet<std::string>& groups) { m_groupNames = groups; }

    // The name equals the text.
    bool operator==(const std::string& name) const { return m_name == name; }
    // The name or one of the group names equals the text.
    bool equals(const std::string& name) const;

    bool isHidden() const { return isAttributeSet_i(kHidden); }
    void setHidden() { setAttributeUnchecked_i(kHidden); }
    void resetHidden() { unsetAttributeUnchecked_i(kHidden); }
    bool doesSupportContinuousCollection() const { return isAttributeSet_i(kContinuous); }
    void setOrResetContinuousCollectionSupport(bool supported);

    // Appends the requirement and takes ownership.
    void addPluginRequirement(PluginRequirement* requirement);
    // 0 when a continuous run meets a capability without continuous support or when a
    // requirement fails (the rest are not evaluated); else 1 without requirements, 2
    // with all of them met.
    PluginRequirementResult isCapabilitySuitableFor(const SystemMetadata& system,
                                                    const OptionPairs& options) const;

  protected:
    uint64_t getAttributes_i() const { return m_attributes; }
    // Bits 8 to 63 belong to subclasses: sets the bit and returns true; any other bit is
    // refused with false.
    bool setAttribute_i(uint8_t bit);
    // False for a bit above 63.
    bool isAttributeSet_i(uint8_t bit) const;

  private:
    static constexpr uint8_t kHidden = 1;
    static constexpr uint8_t kContinuous = 2;

    void setAttributeUnchecked_i(uint8_t bit) { m_attributes |= uint64_t{1} << (bit % 64); }
    void unsetAttributeUnchecked_i(uint8_t bit) { m_attributes &= ~(uint64_t{1} << (bit % 64)); }

    std::string m_name;
    std::string m_description;
    Plugin* m_owner = nullptr;
    PWSet<std::string> m_groupNames;
    uint64_t m_attributes = 0;
    std::deque<PluginRequirement*> m_requirements;
};

// A feature of a metric plug-in, with continuous support on.
class MetricPluginCapability : public PluginCapability {
  public:
    MetricPluginCapability(const std::string& name, const std::string& description,
                           const std::string& configFilePrefix, uint8_t metricId);
    MetricPluginCapability(const std::string& name, const std::string& description,
                           const std::string& configFilePrefix, uint8_t metricId, const FMS fms);
    MetricPluginCapability(const std::string& name, const std::string& description,
                           const std::string& configFilePrefix, uint8_t metricId, const std::string& group);
    MetricPluginCapability(const std::string& name, const std::string& description,
                           const std::string& configFilePrefix, uint8_t metricId, const FMS fms,
                           const std::string& group);
    ~MetricPluginCapability() override;

    const std::string& getConfigFilePrefix() const { return m_configFilePrefix; }
    uint8_t getMetricID() const { return m_metricId; }
    void setMetricID(uint8_t metricId) { m_metricId = metricId; }

    const std::pair<FMS, FMS>& getFMSRange() const { return m_fmsRange; }
    // Low and high the FMS; an FMS of family 0 and model 0 means every processor (high
    // 255.255.255).
    void setFMS(const FMS fms);
    void setFMSRange(const FMS low, const FMS high) { m_fmsRange = {low, high}; }
    // Matches low or high (a zero stepping matching any), or lies above low and up to high.
    bool doesRangeInclude(const FMS fms) const;

    void setNoCollect() { setAttribute_i(kNoCollect); }
    bool isNoCollect() const { return isAttributeSet_i(kNoCollect); }
    void setDependent() { setAttribute_i(kDependent); }
    bool isDependent() const { return isAttributeSet_i(kDependent); }
    void disableDynamicCheck() { setAttribute_i(kDynamicCheckDisabled); }
    // True while the dynamic check is not disabled.
    bool shouldCheckBeforeDisplaying() const { return !isAttributeSet_i(kDynamicCheckDisabled); }
    // The feature's values go to the log, not into reports: a run of it has no table to miss.
    void setReportsInLog() { setAttribute_i(kReportsInLog); }
    bool reportsInLog() const { return isAttributeSet_i(kReportsInLog); }

    // What the user may need to do when a run of the feature collected nothing, added to the
    // reason given then; empty when nothing helps.
    void setNoDataHint(const std::string& hint) { m_noDataHint = hint; }
    const std::string& getNoDataHint() const { return m_noDataHint; }
    // A hint for a run whose command line gave one of the options: the general hint's advice
    // may not hold for it (it was followed already, or it cannot work there). The first added
    // whose options the command line holds is the run's.
    void addNoDataHintForOptions(const std::vector<std::string>& options, const std::string& hint) {
        m_optionHints.emplace_back(options, hint);
    }
    // The hint that holds for a run of the given command line.
    const std::string& getNoDataHint(const std::vector<std::string>& commandLine) const {
        for (const auto& [options, hint] : m_optionHints) {
            for (const std::string& option : options) {
                if (std::find(commandLine.begin(), commandLine.end(), option) != commandLine.end()) {
                    return hint;
                }
            }
        }
        return m_noDataHint;
    }

    // Why the feature is not offered where the configuration defines it for no platform this
    // system is, told from the system itself (a processor without the hardware the feature
    // needs); empty when the system does not tell it.
    using AbsenceReason = std::function<std::string(const SystemMetadata&)>;
    void setAbsenceReason(AbsenceReason reason) { m_absenceReason = std::move(reason); }
    std::string getAbsenceReason(const SystemMetadata& system) const {
        return m_absenceReason ? m_absenceReason(system) : std::string();
    }

    // Deprecated: triggers belong to the input messages. Both warn on every call.
    MetricPluginCapability& addReadTrigger(const pv_when_type& trigger);
    uint32_t getReadTriggers() const;

  private:
    static constexpr uint8_t kNoCollect = 8;
    static constexpr uint8_t kDependent = 9;
    static constexpr uint8_t kDynamicCheckDisabled = 10;
    static constexpr uint8_t kReportsInLog = 11;

    void init_i(const std::string& configFilePrefix, uint8_t metricId, const FMS fms,
                const std::string& group);

    std::string m_configFilePrefix;
    std::string m_noDataHint;
    std::vector<std::pair<std::vector<std::string>, std::string>> m_optionHints;
    AbsenceReason m_absenceReason;
    std::pair<FMS, FMS> m_fmsRange;
    uint8_t m_metricId = 0;
    uint32_t m_readTriggers = 0;
};

// An output format of a writer plug-in: the table classes it accepts and the suffix of
// its file.
class WriterPluginCapability : public PluginCapability {
  public:
    WriterPluginCapability(const std::set<TableClass>& supportedTables, const std::string& name,
                           const std::string& description, const std::string& fileSuffix,
                           bool supportsContinuous)
        : PluginCapability(name, description, supportsContinuous),
          m_supportedTables(supportedTables),
          m_fileSuffix(fileSuffix) {}
    ~WriterPluginCapability() override;

    const std::set<TableClass>& getSupportedTables() const { return m_supportedTables; }
    const std::string& getFileSuffix() const { return m_fileSuffix; }

  private:
    std::set<TableClass> m_supportedTables;
    std::string m_fileSuffix;
};

// A result-file type: its extension and the version (major << 16 | minor << 8 |
// revision) of the format read.
class ResultFilePluginCapability : public PluginCapability {
  public:
    ResultFilePluginCapability(const std::string& extension, uint8_t major, uint8_t minor, uint8_t revision)
        : ResultFilePluginCapability(extension, (uint32_t{major} << 16) | (uint32_t{minor} << 8) | revision) {
    }
    ResultFilePluginCapability(const std::string& extension, uint32_t version)
        : PluginCapability(extension, "", false), m_version(version) {}
    ~ResultFilePluginCapability() override;

    uint32_t getVersion() const { return m_version; }

  private:
    uint32_t m_version;
};

}  // namespace pwr
