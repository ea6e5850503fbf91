/*
 * Supplies what the feature-table frame needs for the power plug-in: the table of features and a
 * factory that turns one row into a worker. A worker is a delta instance fixed to the energy
 * quantity. When its reports are set up, the base does its part first and the worker then labels
 * the metric's entity and descriptor groups, with the feature's name deciding the entity label.
 */
#include "plugins/core/platform_controller/aggr_telem_power.h"

#include "metrics/metric.h"
#include "runtime/descriptions.h"
#include "runtime/quantity.h"

namespace {

// Defined above the table because objects in one source file are initialized in order of
// definition, and the table's initializer reads this list. Row 1, whose name is the list's first
// entry, spells out a list without it.
const std::vector<std::string> kDgfxPowerGroups = {"dgfx-pwr", "dgfx", "power"};

// A row's name does more than identify it: initReports looks for "dgfx-" in it to choose the
// entity grouping, so renaming a row can change its report.
const FeatureTable kPowerTable = {
    {0, {"pmt-pwr", "SoC power statistics", "Platform Monitoring Technology Power", "PMT-PWR", {"pmt-metrics"}, true,
         ""}},
    {1, {"dgfx-pwr", "Discrete Graphics power statistics", "Discrete Graphics Power", "PMT-DGFX-PWR",
         {"dgfx", "power"}, false, ""}},
    {2, {"dgfx-card-pwr", "Discrete Graphics Card power statistics", "Discrete Graphics Card Power",
         "PMT-DGFX-CARD-PWR", kDgfxPowerGroups, false, ""}},
    {3, {"dgfx-tile-pwr", "Discrete Graphics Tile power statistics", "Discrete Graphics Tile Power",
         "PMT-DGFX-TILE-PWR", kDgfxPowerGroups, false, ""}},
    {4, {"dgfx-hbm-pwr", "Discrete Graphics High Bandwidth Memory power statistics",
         "Discrete Graphics High Bandwidth Memory Power", "PMT-DGFX-HBM-PWR", kDgfxPowerGroups, false, ""}},
    {5, {"dgfx-gt-pwr", "Discrete Graphics GT power statistics", "Discrete Graphics GT Power", "PMT-DGFX-GT-PWR",
         kDgfxPowerGroups, false, ""}},
    {6, {"dgfx-vf-pwr", "Discrete Graphics Virtual Function power statistics",
         "Discrete Graphics Virtual Function Power", "PMT-DGFX-VF-PWR", kDgfxPowerGroups, false, ""}},
    {7, {"soc-pwr", "SoC power statistics", "SoC Power", "PMT-SOC-PWR", {"power"}, false,
         "Note: VPU energy is an approximation with expected accuracy 70-75% of actual energy."}},
    {8, {"cdie-pwr", "Compute Die (CDie) power statistics", "Compute Die (CDie) Power", "PMT-CDIE-PWR", {"power"},
         false, ""}},
};

}  // namespace

AggrTelemPowerInstance::AggrTelemPowerInstance(int pluginSid, int metricId, const std::string& name,
                                               const std::string& title, const std::string& tag,
                                               const std::string& note)
    : AggrTelemDeltaInstance(pluginSid, metricId, name, title, tag, note, pwr::Quantity::energy()) {}

int AggrTelemPowerInstance::initReports(WriterStream* stream, const pwr::SystemMetadata& system) {
    // The result is kept and returned as it is; the labels set below do not alter it.
    const int result = AggrTelemDeltaInstance::initReports(stream, system);
    // The match may be anywhere in the name: "dgfx-gt-pwr" takes this branch, while "soc-pwr" does
    // not and gets no entity label here.
    if (name().find("dgfx-") != std::string::npos) {
        metricForUpdate()->setEntityGroupInfo(
            pwr::FieldDescription(entityGroup().empty() ? std::string("Device") : entityGroup(), ""));
    }
    metricForUpdate()->setDescriptorGroupInfo(pwr::FieldDescription("Component", ""));
    return result;
}

const FeatureTable& AggrTelemPowerTraits::table() {
    return kPowerTable;
}

std::unique_ptr<AggrTelemPowerInstance> AggrTelemPowerTraits::makeInstance(int sid, int metricId,
                                                                          const FeatureTableEntry& row) {
    // Four neighbouring arguments are strings, so a swapped title and tag would still compile.
    return std::make_unique<AggrTelemPowerInstance>(sid, metricId, row.name, row.title, row.tag, row.note);
}

AggrTelemPower::AggrTelemPower() : FeatureTablePlugin("2653f4c8-c129-4cb3-ac76-43d53b984b5c") {}
