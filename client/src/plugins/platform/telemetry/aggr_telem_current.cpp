/*
 * Reports maximal virus current from telemetry samples for two metrics, the platform's and the
 * discrete graphics', which share one implementation. The metric id is an index into the feature
 * table and into the per-metric arrays, and it ties a capability to its metadata and samples. At
 * collection, the options are stored as key and value pairs in a metadata record. When reports are
 * made, such records and the counter descriptions must be processed first, since samples are read
 * with the components they fill. Samples then go to the metric of their id, and both metrics are
 * finalized at the end.
 */
#include "plugins/platform/telemetry/aggr_telem_current.h"

#include "feature_table/telemetry_metadata.h"
#include "framework/metadata.h"
#include "framework/plugin_capability.h"
#include "metrics/metric.h"
#include "plugins/platform/telemetry/field_values.h"
#include "runtime/descriptions.h"
#include "runtime/logging.h"
#include "runtime/quantity.h"

namespace {

// Every line of the implementation object, for both metric ids.
constexpr const char* kAggrTelemCurrentTag = "dgfx-current";

// One row per metric. The name has two uses beyond the capability: initializeCollection compares
// it with the requested feature, and it labels the metric's components.
struct CurrentFeature {
    const char* name;
    const char* description;
    const char* tag;
    const char* group;
    bool hidden;
    const char* title;
    const char* switchTag;
};

// The position is the metric id, which is written into the metadata, so reordering the rows
// changes what an id means.
constexpr CurrentFeature kFeatures[AggrTelemCurrent::Impl::kMetrics] = {
    {"pmt-current", "SoC maximal virus current statistics", "PMT-CURRENT", "pmt-metrics", true,
     "Platform Monitoring Technology Maximal Virus Current", "PMT-CURRENT"},
    {"dgfx-current", "Discrete Graphics maximal virus current statistics", "PMT-DGFX-CURRENT", "dgfx", false,
     "Discrete Graphics Maximal Virus Current", "PMT-DGFX-CURRENT"},
};

}  // namespace

AggrTelemCurrent::AggrTelemCurrent() : SingleCapabilityPlugin(kAggrTelemCurrentUuid, "AggrTelemCurrent") {
    for (std::size_t id = 0; id < Impl::kMetrics; ++id) {
        const CurrentFeature& feature = kFeatures[id];
        // The table index becomes the capability's id. A hidden feature is still registered, only
        // marked.
        auto capability = std::make_unique<pwr::MetricPluginCapability>(
            feature.name, feature.description, feature.tag, static_cast<uint8_t>(id), feature.group);
        if (feature.hidden) {
            capability->setHidden();
        }
        addCapability(capability.release());
    }
}

std::unique_ptr<SingleCapabilityImpl> AggrTelemCurrent::makeImpl(int pluginSid) {
    return std::make_unique<Impl>(pluginSid);
}

int AggrTelemCurrent::initializeCollection(std::vector<pwr::InputMsg*>&, std::vector<pwr::Metadata*>& metadata,
                                           const std::string& featureName, const pwr::OptionPairs& options,
                                           const pwr::SystemMetadata&) {
    // Only the discrete graphics name selects id 1; every other name falls back to 0.
    const int metricId = featureName == kFeatures[1].name ? 1 : 0;
    auto record = std::make_unique<pwr::MetricMetadata>(ensureImpl().pluginSid(), metricId);
    for (const auto& [key, value] : options) {
        record->addValue(key, value);
    }
    // The list holds raw pointers, so the record is released into it and must not be freed here.
    metadata.push_back(record.release());
    return 0;
}

Plugin::ResetReturnCode AggrTelemCurrent::reset(ResetReason reason, uint64_t timestamp,
                                                const pwr::SystemMetadata& system) {
    return Plugin::reset(reason, timestamp, system);
}

AggrTelemCurrent::Impl::Impl(int pluginSid) : SingleCapabilityImpl(pluginSid) {
    // Each id has its own components, so that counters and keys of one metric do not mix with the
    // other's.
    for (std::size_t id = 0; id < kMetrics; ++id) {
        m_components[id] = std::make_unique<TelemetryComponents>(
            TelemetryComponents::Options{kAggrTelemCurrentTag, PW_LOG_LEVEL_ERROR, true, kFeatures[id].name});
    }
}

AggrTelemCurrent::Impl::~Impl() = default;

int AggrTelemCurrent::Impl::processMetadata(const pwr::Metadata* metadata) {
    if (metadata->getType() == pwr::Metadata::MSG_METADATA) {
        const auto& record = static_cast<const pwr::MsgMetadata&>(*metadata);
        // The cast turns a negative id into a huge value, so one comparison rejects both ends.
        // Metadata of an unknown id is ignored and not reported as an error.
        if (static_cast<std::size_t>(record.getMetricID()) < kMetrics) {
            m_components[static_cast<std::size_t>(record.getMetricID())]->appendCounters(record);
        }
        return 0;
    }
    if (metadata->getType() == pwr::Metadata::METRIC_METADATA) {
        const auto& record = static_cast<const pwr::MetricMetadata&>(*metadata);
        const auto metricId = static_cast<std::size_t>(record.getMetricID());
        return metricId < kMetrics ? readPairs(metricId, record) : 0;
    }
    return 0;
}

// Stops with 1 at the first key that cannot be read. The attributes are checked only once all
// pairs are in, because they may come in any order.
int AggrTelemCurrent::Impl::readPairs(std::size_t metricId, const pwr::MetricMetadata& record) {
    TelemetryComponents& components = *m_components[metricId];
    TelemetryComponents::KeyKind kind;
    std::string field;
    for (const auto& [key, value] : record.getValues()) {
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kAggrTelemCurrentTag, "INFO: Key %s Value %s\n", key.c_str(), value.c_str());
        if (components.readKey(key, value, false, kind, field) != 0) {
            return 1;
        }
    }
    components.checkAttributes();
    return 0;
}

int AggrTelemCurrent::Impl::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    for (std::size_t id = 0; id < kMetrics; ++id) {
        // One metric per id; until this has run the pointers are null, which process and
        // finalizeReports both test for.
        m_metrics[id] = std::make_unique<pwr::Metric>(kFeatures[id].title, pwr::Metric::SampledValue, "STATUS-CURR",
                                                      kFeatures[id].switchTag, system, pwr::Quantity::current());
        m_metrics[id]->setEntityGroupInfo(pwr::FieldDescription("", ""));
    }
    return 0;
}

int AggrTelemCurrent::Impl::process(const pwr::SystemMetadata&, const pv_driver_msg* message) {
    if (message == nullptr) {
        return 0;
    }
    const bool known = message->metric_id < kMetrics;
    // The id comes from the message, so it is compared with the array size before it is used as an
    // index. An unknown id leaves the pointer null, which the next check receives as having no
    // counters.
    TelemetryComponents* components = known ? m_components[message->metric_id].get() : nullptr;
    if (!telemetry::sampleCanBeRead(*message, components != nullptr && !components->counters().empty(), kAggrTelemCurrentTag)) {
        return 1;
    }
    pwr::Metric* metric = m_metrics[message->metric_id].get();
    if (metric == nullptr) {
        warnNoReport(kAggrTelemCurrentTag, message->tsc);
        return 1;
    }
    // Raw fields count amperes in their data format; the reports give milliamperes.
    return reportFieldValues(*components, *message, *metric, 1000.0,
                             {"WARNING: PMT current plugin couldn't set value for Data Element at TSC %llu!\n",
                              "WARNING: PMT current status plugin couldn't set data for Summary Container at TSC "
                              "%llu!\n"},
                             kAggrTelemCurrentTag);
}

int AggrTelemCurrent::Impl::finalizeReports() {
    // A failure is remembered but does not end the loop, so the other metric is still finalized.
    int result = 0;
    for (const auto& metric : m_metrics) {
        if (metric != nullptr && metric->finalizeUnlessEmpty() != 0) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kAggrTelemCurrentTag,
                       "WARNING: TA Current metric plugin could not finalize the output Container\n");
            result = 1;
        }
    }
    return result;
}
