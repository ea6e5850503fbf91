// Package C-state debug from platform-monitoring telemetry: why entry into a package (or
// compute-die) C-state was blocked and what woke the package, in 19 reason categories. One
// feature per row of the table; each feature's worker reports every category in a container
// of its own.
#pragma once
#include <array>
#include <memory>
#include <string>
#include <unordered_map>

#include "feature_table/feature_table_plugin.h"
#include "plugins/platform/telemetry/aggr_telem_pkgc_dbg_instance.h"

inline constexpr const char* kAggrTelemPkgCDbgUuid = "8b375d62-499b-4176-8f35-be706257dc90";

// One reason category: its key in counter and IP names, its container's tag, the name its
// container title shows, whether it counts time (ms) or occurrences, and the note before its
// tables (empty for none).
struct PkgCDbgReasonCategory {
    const char* key;
    const char* containerTag;
    const char* displayName;
    bool time;
    const char* note;
};

// The categories by value, 0 to 18.
extern const std::array<PkgCDbgReasonCategory, kPkgCDbgCategories> pkgCDbgCategories;
// The value that stands for no category.
inline constexpr int kNoPkgCDbgCategory = 19;

struct AggrTelemPkgCDbgTraits {
    using Instance = AggrTelemPkgCDbgInstance;
    static constexpr const char* kClassName = "AggrTelemPkgCDbg";
    static constexpr const char* kComponentName = "aggr-telem-pkgc-dbg";
    static constexpr bool kForwardsReset = true;

    static const FeatureTable& table();
    static std::unique_ptr<Instance> makeInstance(int sid, int metricId, const FeatureTableEntry& row);
    static void logInvalidMetricId(int metricId);
    static void logAddFailedInInit(const std::string&) {}
    static void logAddFailedInMetadata(int metricId);
    static void logInitReportsFailed(int) {}
    static void logInvalidInstance();
};

class AggrTelemPkgCDbg : public FeatureTablePlugin<AggrTelemPkgCDbgTraits> {
  public:
    AggrTelemPkgCDbg();

    // The category of a counter or IP name: that of the first category key it contains, the
    // keys tried longest first (PC2R before PC2, the PC6-TO keys before PC6) and the 13 depth
    // and residency keys before the package and die keys; kNoPkgCDbgCategory, with an INFO
    // line under the tag, when it holds none.
    static int getCounterCategory(const std::string& tag, const std::string& counterType);

    // The text shown for an IP name: its configured description, or else its short name.
    // Shared by every feature; emptied at the start of every run.
    static std::unordered_map<std::string, std::string>& ipDescriptions();


  protected:
    void beginRun_i(pwr::RunPhase phase) override;
};
