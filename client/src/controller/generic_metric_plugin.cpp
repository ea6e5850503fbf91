#include "controller/generic_metric_plugin.h"

#include "framework/plugin_capability.h"

GenericMetricPlugin::GenericMetricPlugin() : MetricPlugin(kUUID) {
    addCapability(new pwr::MetricPluginCapability("generic", "A Generic metric plugin", "GENERIC", 0));
}

int GenericMetricPlugin::initReports(WriterStream*, const pwr::SystemMetadata&) {
    return 0;
}

int GenericMetricPlugin::finalizeReports() {
    return 0;
}

int GenericMetricPlugin::process(const pwr::SystemMetadata&, const pv_driver_msg*) {
    return 0;
}
