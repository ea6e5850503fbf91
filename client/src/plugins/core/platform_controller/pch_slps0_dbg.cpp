/*
 * Gives the feature table plugin what it needs for SLP_S0 debug: an instance built from a table
 * row's name, title and tag, an error line for an invalid metric id, and the plugin's identifier.
 */
#include "plugins/core/platform_controller/pch_slps0_dbg.h"

#include "runtime/logging.h"

std::unique_ptr<PCHSlpS0DbgInstance> PCHSlpS0DbgTraits::makeInstance(int sid, int metricId,
                                                                     const FeatureTableEntry& row) {
    return std::make_unique<PCHSlpS0DbgInstance>(sid, metricId, row.name, row.title, row.tag);
}

void PCHSlpS0DbgTraits::logInvalidMetricId(int metricId) {
    PW_LOG_TAG(PW_LOG_LEVEL_ERROR, kComponentName, "ERROR: %s: Invalid metric id %d\n",
               "PCHSlpS0Dbg::addFeatureInstance", metricId);
}

PCHSlpS0Dbg::PCHSlpS0Dbg() : FeatureTablePlugin("69c763e0-2e91-11e7-9598-0800200c9a66") {}
