/*
 * Decides whether the collection driver can serve a capability or an operation. Both requirements
 * first put the driver version through one shared rule, then look for a collector in the driver's
 * name tables, all through the DriverConnection singleton. A requirement with no collector to look
 * for ends after the version rule.
 */
#include "plugins/core/collection/kernel_collector_requirements.h"

#include "framework/system_metadata.h"
#include "plugins/core/core_log_tags.h"
#include "plugins/core/collection/driver_connection.h"
#include "runtime/logging.h"

namespace {

// The version rule that both requirements apply first.
bool driverVersionSuits(const pwr::SystemMetadata& system) {
    const uint64_t version = DriverConnection::instance().getDriverVersion();
    // Version 0 fails here even without a continuous collection, a case that the next test would
    // let through.
    if (version == 0) {
        return false;
    }
    // With a non-zero quantum, version 0x20600 fails and 0x20700 passes; with a quantum of 0 both
    // pass.
    if (system.continuousQuantum != 0 && version < kContinuousDriverVersion) {
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kKernelCollectorLogTag,
                   "INFO: driver version %llu not supported for continuous collection\n",
                   static_cast<unsigned long long>(version));
        return false;
    }
    return true;
}

}  // namespace

bool PVKernelCollectorRequirement::isPluginRequirementSatisfied_i(const pwr::SystemMetadata& system,
                                                                  const pwr::OptionPairs&) const {
    if (!driverVersionSuits(system)) {
        return false;
    }
    if (collectorName.empty()) {
        return true;
    }
    const bool passed = DriverConnection::instance().getIdForName(collectorName, Collector) != kInvalidNameId;
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kKernelCollectorLogTag, "INFO: Kernel collector has name = %s, passed = %s\n",
               collectorName.c_str(), passed ? "TRUE" : "FALSE");
    return passed;
}

bool AggrTelemRequirement::isPluginRequirementSatisfied_i(const pwr::SystemMetadata& system,
                                                          const pwr::OptionPairs&) const {
    if (!driverVersionSuits(system)) {
        return false;
    }
    if (!needsAggregatorDriver) {
        return true;
    }
    // One table lookup serves both names, and either collector is enough.
    const auto& collectors = DriverConnection::instance().getTable(Collector);
    return collectors.count("TA") != 0 || collectors.count("PMT") != 0;
}
