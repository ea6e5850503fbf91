/*
 * Reports discrete graphics P-state frequencies sampled from telemetry counters. The plug-in half
 * turns the feature's options into one metadata record; the implementation half reads that record
 * back, together with the message records that name the counters, into m_components. initReports
 * then makes the metric, process feeds it one driver message at a time through m_components, and
 * finalizeReports closes it. Metadata has to come before samples, and initReports before process,
 * because process checks for both counters and metric before it reports.
 */
#include "plugins/platform/telemetry/aggr_telem_gt_pstate_status.h"

#include "feature_table/telemetry_metadata.h"
#include "framework/metadata.h"
#include "framework/plugin_capability.h"
#include "metrics/metric.h"
#include "plugins/core/core_log_tags.h"
#include "plugins/platform/telemetry/field_values.h"
#include "runtime/descriptions.h"
#include "runtime/logging.h"
#include "runtime/quantity.h"

namespace {

constexpr const char* kAggrTelemGtPstateStatusTag = "hw-dgfx-pstate";
constexpr int kMetricId = 1;

}  // namespace

AggrTelemGTPstateStatus::AggrTelemGTPstateStatus()
    : SingleCapabilityPlugin(kAggrTelemGTPstateStatusUuid, "AggrTelemGTPstateStatus") {
    auto capability = std::make_unique<pwr::MetricPluginCapability>(
        kAggrTelemGtPstateStatusTag, "Discrete Graphics P-state status", "PMT-DGFX-PSTATE-STATUS", kMetricId);
    for (const char* group : {"gfx-pstate", "hw-gfx-pstate", "gfx-hw", "dgfx", "gfx", "sys"}) {
        capability->addGroupName(group);
    }
    // release() gives up the unique_ptr's ownership, so nothing in this constructor frees the
    // capability after this call.
    addCapability(capability.release());
}

std::unique_ptr<SingleCapabilityImpl> AggrTelemGTPstateStatus::makeImpl(int pluginSid) {
    return std::make_unique<Impl>(pluginSid);
}

int AggrTelemGTPstateStatus::initializeCollection(std::vector<pwr::InputMsg*>&, std::vector<pwr::Metadata*>& metadata,
                                                  const std::string&, const pwr::OptionPairs& options,
                                                  const pwr::SystemMetadata&) {
    // ensureImpl() supplies the implementation object whose sid is stamped on the record. With no
    // options the record is still pushed, just without pairs.
    auto record = std::make_unique<pwr::MetricMetadata>(ensureImpl().pluginSid(), kMetricId);
    for (const auto& [key, value] : options) {
        record->addValue(key, value);
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kAggrTelemGtPstateStatusTag, "INFO: Graphics p state status plugin: Adding init metadata %s:%s\n",
                   key.c_str(), value.c_str());
    }
    metadata.push_back(record.release());
    return 0;
}

Plugin::ResetReturnCode AggrTelemGTPstateStatus::reset(ResetReason reason, uint64_t timestamp,
                                                       const pwr::SystemMetadata& system) {
    // Only looked up, not created: a reset that comes before the implementation object exists has
    // no state to act on.
    if (implementation() == nullptr) {
        warnInvalidInstance("reset");
        return 2;
    }
    return SingleCapabilityPlugin::reset(reason, timestamp, system);
}

AggrTelemGTPstateStatus::Impl::Impl(int pluginSid)
    : SingleCapabilityImpl(pluginSid), m_components(TelemetryComponents::Options{kAggrTelemGtPstateStatusTag, PW_LOG_LEVEL_ERROR, true}) {}

AggrTelemGTPstateStatus::Impl::~Impl() = default;

// The type is checked before each static_cast, since the cast itself checks nothing. Other kinds
// of metadata are ignored with 0, so they do not count as a failure.
int AggrTelemGTPstateStatus::Impl::processMetadata(const pwr::Metadata* metadata) {
    if (metadata->getType() == pwr::Metadata::MSG_METADATA) {
        m_components.appendCounters(static_cast<const pwr::MsgMetadata&>(*metadata));
        return 0;
    }
    if (metadata->getType() == pwr::Metadata::METRIC_METADATA) {
        return readPairs(static_cast<const pwr::MetricMetadata&>(*metadata));
    }
    return 0;
}

int AggrTelemGTPstateStatus::Impl::readPairs(const pwr::MetricMetadata& record) {
    TelemetryComponents::KeyKind kind;
    std::string field;
    // Stops at the first pair that readKey refuses; the pairs before it have already been handed
    // to m_components, and checkAttributes is not reached. kind and field are there for the call
    // alone: nothing here reads them afterwards.
    for (const auto& [key, value] : record.getValues()) {
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kAggrTelemGtPstateStatusTag, "INFO: Key %s Value %s\n", key.c_str(), value.c_str());
        if (m_components.readKey(key, value, true, kind, field) != 0) {
            return 1;
        }
    }
    m_components.checkAttributes();
    return 0;
}

int AggrTelemGTPstateStatus::Impl::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    m_metric = std::make_unique<pwr::Metric>("Discrete Graphics P-State Status", pwr::Metric::SampledValue, "DGFX-PSS",
                                             "PMT-HW-DGFX-PSTATE", system, pwr::Quantity::frequency());
    m_metric->setDescriptorGroupInfo(pwr::FieldDescription("P-State", ""));
    m_metric->setEntityGroupInfo(pwr::FieldDescription("Graphics", ""));
    return 0;
}

int AggrTelemGTPstateStatus::Impl::process(const pwr::SystemMetadata&, const pv_driver_msg* message) {
    if (message == nullptr) {
        return 0;
    }
    // Readability is settled first, so an unreadable sample returns 1 without the missing-report
    // warning below.
    if (!telemetry::sampleCanBeRead(*message, !m_components.counters().empty(), kAggrTelemGtPstateStatusTag)) {
        return 1;
    }
    if (m_metric == nullptr) {
        warnNoReport(kAggrTelemGtPstateStatusTag, message->tsc);
        return 1;
    }
    return reportFieldValues(
        m_components, *message, *m_metric, 1.0,
        {"WARNING: PMT gt pstate plugin couldn't set value for Data Element at TSC %llu!\n",
         "WARNING: PMT gt pstate status plugin couldn't set data for Summary Container at TSC %llu!\n"},
        kAggrTelemGtPstateStatusTag);
}

int AggrTelemGTPstateStatus::Impl::finalizeReports() {
    // A metric that was never made counts as success: the || skips finalize() when the pointer is
    // null. Only a non-zero finalize() leads to the warning and 1.
    if (m_metric == nullptr || m_metric->finalize() == 0) {
        return 0;
    }
    PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kAggrTelemGtPstateStatusTag,
               "WARNING: p state status metric plugin could not finalize the output Container\n");
    return 1;
}
