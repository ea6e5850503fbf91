/*
 * Binds three metric ids to the generic feature-table plug-in and writes their requirement tables
 * at the end of a run. The traits supply the rows, build one instance from a row and word the log
 * messages. Each instance decodes its recorded block into dies and gives each die a metric in its
 * initReports; finalizeReports here then fills and closes those metrics, so it depends on both
 * steps having run.
 */
#include "plugins/platform/pmc/s0ix_substate_req.h"

#include "framework/metric_enabled_requirement.h"
#include "framework/plugin_capability.h"
#include "framework/plugin_requirement.h"
#include "metrics/metric.h"
#include "runtime/logging.h"

namespace {

constexpr const char* kS0ixSubstateReqTag = S0ixSubstateReqTraits::kComponentName;

// The key is the metric id: finalizeReports looks instances up by it, so each row needs its own.
const FeatureTable kS0ixSubstateReqRows = {
    {0,
     {"s0ix-subs-req",
      "IP requirements for entry to S0ix.y states",
      "S0ix Substate Requirements per B/D/F",
      "S0IX-SUBS-REQ",
      {"sys", "sstate"},
      false,
      ""}},
    {1,
     {"soc-s0ix-subs-req",
      "SoC IP requirements for entry to S0ix.y states",
      "SoC S0ix Substate Requirements per B/D/F",
      "SOC-S0IX-SUBS-REQ",
      {"sys", "sstate", "s0ix-subs-req"},
      false,
      ""}},
    {2,
     {"ioe-s0ix-subs-req",
      "IOE IP requirements for entry to S0ix.y states",
      "IOE S0ix Substate Requirements per B/D/F",
      "IOE-S0IX-SUBS-REQ",
      {"sys", "sstate", "s0ix-subs-req"},
      false,
      ""}},
};

}  // namespace

const FeatureTable& S0ixSubstateReqTraits::table() {
    return kS0ixSubstateReqRows;
}

// The title becomes the start of each die's report title: initReports appends the die name in
// brackets, so row 1 with a die "X" gives "SoC S0ix Substate Requirements per B/D/F (X)".
std::unique_ptr<S0ixSubstateReqInstance> S0ixSubstateReqTraits::makeInstance(int sid, int metricId,
                                                                              const FeatureTableEntry& row) {
    return std::make_unique<S0ixSubstateReqInstance>(sid, metricId, row.name, row.title, row.tag);
}

void S0ixSubstateReqTraits::logInvalidMetricId(int) {
    PW_LOG_TAG(PW_LOG_LEVEL_ERROR, kS0ixSubstateReqTag, "ERROR: Non-existent metricID found!\n");
}

void S0ixSubstateReqTraits::logAddFailedInInit(const std::string& feature) {
    PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kS0ixSubstateReqTag, "WARNING: %s: the feature could not be set up\n",
               feature.c_str());
}

void S0ixSubstateReqTraits::logAddFailedInMetadata(int) {
    PW_LOG_TAG(PW_LOG_LEVEL_ERROR, kS0ixSubstateReqTag, "ERROR: Unknown metricID\n");
}

void S0ixSubstateReqTraits::logInvalidInstance() {
    PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kS0ixSubstateReqTag,
               "WARNING: Invalid S0ixSubstateReq Instance in process(). Metadata for this feature may be missing or "
               "corrupted.\n");
}

void S0ixSubstateReqTraits::configureCapability(pwr::MetricPluginCapability* capability) {
    capability->disableDynamicCheck();
    capability->addPluginRequirement(new pwr::VTIODisablePluginRequirement(capability->getName()));
    capability->addPluginRequirement(new pwr::MetricEnabledRequirement());
}

S0ixSubstateReq::S0ixSubstateReq() : FeatureTablePlugin<S0ixSubstateReqTraits>(kS0ixSubstateReqUuid) {
    // The requirement tables come from the block recorded at set-up: they need no sample.
    setReportsWithoutMessages();
}

int S0ixSubstateReq::finalizeReports() {
    for (const auto& [metricId, unused] : S0ixSubstateReqTraits::table()) {
        S0ixSubstateReqInstance* instance = featureInstance(metricId);
        if (instance == nullptr || !instance->ready()) {
            continue;
        }
        // An instance can be ready with no die, when its stored values or block words could not be
        // used. The loop below then writes nothing, so the reason is passed on here.
        if (instance->dies().empty() && !instance->reasonNoDieLeft().empty()) {
            setNoTableReason(instance->name(), instance->reasonNoDieLeft());
        }
        for (auto& [dieName, lpm] : instance->dies()) {
            // The metric exists only once initReports has run on a ready instance.
            if (lpm.m_reportMetric == nullptr) {
                continue;
            }
            // Caught per die, so that a failing one costs neither the other dies nor the remaining
            // features their tables; its metric is still finalised below.
            try {
                lpm.generateStaticTables(lpm.m_reportMetric);
            } catch (const std::exception& error) {
                PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kS0ixSubstateReqTag, "WARNING: %s: No tables for %s: %s\n",
                           "S0ixSubstateReq::finalizeReports", dieName.c_str(), error.what());
            }
            lpm.m_reportMetric->finalize();
        }
    }
    // A die whose tables failed is only warned about and does not change the result.
    return 0;
}
