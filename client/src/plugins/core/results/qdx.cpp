/*
 * Registers one hidden capability in the constructor and answers every callback with 0, leaving
 * its arguments untouched: no collector message or metadata record is added and no report text is
 * written. It keeps no state of its own between calls, so their order does not matter.
 */
#include "plugins/core/results/qdx.h"

#include "framework/plugin_capability.h"

namespace {
constexpr const char* kQdxUUID = "08c615c0-65a8-11e7-9598-0800200c9a66";
}

QDX::QDX() : MetricPlugin(kQdxUUID) {
    auto* capability = new pwr::MetricPluginCapability("qdx", "Qadrin extensions", "QDX", 0);
    capability->setHidden();
    addCapability(capability);
}

Plugin::ResetReturnCode QDX::reset(ResetReason, uint64_t, const pwr::SystemMetadata&) {
    return 0;
}

int QDX::initReports(WriterStream*, const pwr::SystemMetadata&) {
    return 0;
}

int QDX::finalizeReports() {
    return 0;
}

int QDX::process(const pwr::SystemMetadata&, const pv_driver_msg*) {
    return 0;
}

int QDX::processMetadata(const pwr::Metadata*) {
    return 0;
}

int QDX::initializeCollection(std::vector<pwr::InputMsg*>&, std::vector<pwr::Metadata*>&, const std::string&,
                              const pwr::OptionPairs&, const pwr::SystemMetadata&) {
    return 0;
}
