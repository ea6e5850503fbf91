/*
 * Supplies the feature rows and hooks that the FeatureTablePlugin base class uses through its
 * traits, and puts a filter for older status records in front of it. Metadata and messages with
 * metric id 1 stop here with success; the rest pass on to the base class, whose workers come from
 * makeInstance. The plug-in's own state is one flag that holds the log line for older messages to
 * once per run, and beginRun_i clears it.
 */
#include "plugins/platform/pmc/s0ix_substate_res.h"

#include "framework/metadata.h"
#include "framework/plugin_capability.h"
#include "framework/metric_enabled_requirement.h"
#include "runtime/logging.h"

namespace {

constexpr const char* kS0ixSubstateResTag = S0ixSubstateResTraits::kComponentName;

// Keyed by metric id. Id 1 must stay free: it is kOlderStatusMetricId, and both overrides below
// drop its records before a worker could see them.
const FeatureTable kRows = {
    {0, {"s0ix-subs-res", "System S0ix.y state residency", "S0ix Substate", "S0IX-SUBS-RES", {"sys", "sstate"}, false, ""}},
    {2,
     {"soc-s0ix-subs-res",
      "SoC System S0ix.y state residency",
      "SoC S0ix Substate",
      "SOC-S0IX-SUBS-RES",
      {"sys", "sstate", "s0ix-subs-res"},
      false,
      ""}},
    {3,
     {"ioe-s0ix-subs-res",
      "IOE System S0ix.y state residency",
      "IOE S0ix Substate",
      "IOE-S0IX-SUBS-RES",
      {"sys", "sstate", "s0ix-subs-res"},
      false,
      ""}},
};

}  // namespace

const FeatureTable& S0ixSubstateResTraits::table() {
    return kRows;
}

// The worker logs under the row's name and titles its metric with the row's title, so a change to
// either text in kRows shows in the logs or the report.
std::unique_ptr<S0ixSubstateResInstance> S0ixSubstateResTraits::makeInstance(int sid, int metricId,
                                                                              const FeatureTableEntry& row) {
    return std::make_unique<S0ixSubstateResInstance>(sid, metricId, row.name, row.title, row.tag);
}

void S0ixSubstateResTraits::logInvalidMetricId(int) {
    PW_LOG_TAG(PW_LOG_LEVEL_ERROR, kS0ixSubstateResTag, "ERROR: Non-existent metricID found!\n");
}

void S0ixSubstateResTraits::logAddFailedInInit(const std::string& feature) {
    PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kS0ixSubstateResTag, "WARNING: %s: the feature could not be set up\n",
               feature.c_str());
}

void S0ixSubstateResTraits::logAddFailedInMetadata(int) {
    PW_LOG_TAG(PW_LOG_LEVEL_ERROR, kS0ixSubstateResTag, "ERROR: Unknown metricID\n");
}

void S0ixSubstateResTraits::logInvalidInstance() {
    PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kS0ixSubstateResTag,
               "WARNING: Invalid S0ixSubstateRes Instance in process(). Metadata for this feature may be missing or "
               "corrupted.\n");
}

void S0ixSubstateResTraits::configureCapability(pwr::MetricPluginCapability* capability) {
    capability->addPluginRequirement(new pwr::MetricEnabledRequirement());
    capability->disableDynamicCheck();
}

S0ixSubstateRes::S0ixSubstateRes() : FeatureTablePlugin<S0ixSubstateResTraits>(kS0ixSubstateResUuid) {}

int S0ixSubstateRes::processMetadata(const pwr::Metadata* metadata) {
    // Stays -1 for a null pointer or another metadata type; that matches no filter, so the base
    // class decides what to do with it.
    int metricId = -1;
    if (metadata != nullptr && metadata->getType() == pwr::Metadata::METRIC_METADATA) {
        metricId = static_cast<const pwr::MetricMetadata*>(metadata)->getMetricID();
    } else if (metadata != nullptr && metadata->getType() == pwr::Metadata::MSG_METADATA) {
        metricId = static_cast<const pwr::MsgMetadata*>(metadata)->getMetricID();
    }
    if (metricId == kOlderStatusMetricId) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kS0ixSubstateResTag,
                   "WARNING: Attempting to post-process collection of feature 's0ix-subs-status' from an older "
                   "version of Pavrit. This is no longer supported.\n");
        // Zero is success: the record is skipped, not failed.
        return 0;
    }
    return FeatureTablePlugin<S0ixSubstateResTraits>::processMetadata(metadata);
}

int S0ixSubstateRes::process(const pwr::SystemMetadata& system, const pv_driver_msg* message) {
    if (message == nullptr) {
        return 0;
    }
    if (message->metric_id == kOlderStatusMetricId) {
        // The first such message of a run writes the line and later ones are dropped silently. The
        // metadata warning above has no such limit.
        if (!m_olderVersionNoted) {
            m_olderVersionNoted = true;
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kS0ixSubstateResTag, "%s",
                       "Attempting to post-process collections of metric s0ix-subs-status from an older version "
                       "of Pavrit. This is no longer supported.");
        }
        return 0;
    }
    return FeatureTablePlugin<S0ixSubstateResTraits>::process(system, message);
}

void S0ixSubstateRes::beginRun_i(pwr::RunPhase phase) {
    FeatureTablePlugin<S0ixSubstateResTraits>::beginRun_i(phase);
    // Cleared whatever the phase, so that an object used for another run says it again.
    m_olderVersionNoted = false;
}

