// PCH IP activity and SLP-S0 residency: one feature per row of the table, each carried out by a
// PCHActiveInstance. Beyond the feature-table frame the plug-in attaches platform requirements
// to its features, replays the broadcast options into every instance, leaves a level-1
// feature to its all-levels version when both are requested, and answers the help check from
// the configuration alone, without touching the hardware.
#pragma once
#include <map>
#include <memory>
#include <set>
#include <string>

#include "feature_table/feature_table_plugin.h"
#include "plugins/core/platform_controller/pch_active_instance.h"

struct PCHActiveTraits {
    using Instance = PCHActiveInstance;
    static constexpr const char* kClassName = "PCHActive";
    static constexpr const char* kComponentName = "pch-ip-active";
    static constexpr bool kForwardsReset = true;

    static const FeatureTable& table();
    static std::unique_ptr<Instance> makeInstance(int sid, int metricId, const FeatureTableEntry& row);
    static void logInvalidMetricId(int metricId);
    static void logAddFailedInInit(const std::string&) {}
    static void logAddFailedInMetadata(int) {}
    static void logInitReportsFailed(int) {}
    static void logInvalidInstance();
};

class PCHActive : public FeatureTablePlugin<PCHActiveTraits> {
  public:
    PCHActive();

    // Keeps the option for the feature instances; an interval that is no interval is refused
    // here, once, with its reason.
    void handleBroadcastOption(const std::string& option) override;
    // 2 when the feature is a level-1 feature whose all-levels version is requested too.
    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const std::string& featureName, const pwr::OptionPairs& options,
                             const pwr::SystemMetadata& system) override;
    int processMetadata(const pwr::Metadata* metadata) override;
    // Always 0. The broadcast options are dropped afterwards: the next run brings its own.
    int finalizeReports() override;
    PVDynamicHelpType getDynamicHelpDisplayType(const std::string& featureName, const pwr::OptionPairs& options,
                                                const pwr::SystemMetadata& system) override;

    // Applies one option text ("pch-lvl=...", "pch-int=...", "pch-count-always") to an instance.
    static void applyInstanceOption(PCHActiveInstance& instance, const std::string& option);

  protected:
    void beginRun_i(pwr::RunPhase phase) override;

  private:
    void applyOptions(PCHActiveInstance& instance) const;

    std::set<std::string> m_broadcastOptions;
    std::map<std::string, int> m_ids;  // feature name -> metric id
};
