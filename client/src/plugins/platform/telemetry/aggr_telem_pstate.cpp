/*
 * Defines eleven frequency features of SoC blocks as rows of one constant table, and the two
 * hooks, table() and makeInstance(), that give the plugin template those rows and a worker for a
 * row. A row's texts go through makeInstance() into an AggrTelemPStateInstance, which adds only
 * the frequency quantity and leaves the rest to the value worker it derives from. Nothing here
 * changes the table once it is built.
 */
#include "plugins/platform/telemetry/aggr_telem_pstate.h"

#include "runtime/quantity.h"

namespace {

// The keys run from 0 to 10 without a gap. Rows 7 and 9 carry the same list {"sys", "ccp",
// "pstate"}, so that list does not identify a row, while the name and the tag do. Row 8 alone sets
// the flag to true and lists "pmt-metrics" in place of a "sys" triple.
const FeatureTable kPStateTable = {
    {0,
     {"vpu-pstate",
      "Vision Processing Unit (VPU) P-state statistics",
      "Vision Processing Unit (VPU) P-State",
      "PMT-VPU-PSTATE",
      {"sys", "vpu", "pstate"},
      false,
      ""}},
    {1,
     {"memss-pstate",
      "Memory Subsystem (MEMSS) P-state statistics",
      "Memory Subsystem (MEMSS) P-State",
      "PMT-MEMSS-PSTATE",
      {"sys", "memss", "pstate"},
      false,
      ""}},
    {2,
     {"ipu-pstate",
      "Image Processing Unit (IPU) P-state statistics",
      "Image Processing Unit (IPU) P-State",
      "PMT-IPU-PSTATE",
      {"sys", "ipu", "pstate"},
      false,
      ""}},
    {3,
     {"display-pstate",
      "Display P-state statistics",
      "Display P-State",
      "PMT-DISPLAY-PSTATE",
      {"sys", "display", "pstate"},
      false,
      ""}},
    {4,
     {"ngu-pstate",
      "Next Gen Uncore (NGU) P-state statistics",
      "Next Gen Uncore (NGU) P-State",
      "PMT-NGU-PSTATE",
      {"sys", "ngu", "pstate"},
      false,
      ""}},
    {5,
     {"adm-pstate",
      "ADM P-state statistics",
      "ADM P-State",
      "PMT-ADM-PSTATE",
      {"sys", "adm", "pstate"},
      false,
      ""}},
    {6,
     {"media-pstate",
      "Media P-state statistics",
      "Media P-State",
      "PMT-MEDIA-PSTATE",
      {"sys", "media", "pstate"},
      false,
      ""}},
    {7,
     {"soc-ccp-pstate",
      "SoC Converged Core Perimeter (CCP) P-state statistics",
      "SoC Converged Core Perimeter (CCP) P-State",
      "PMT-SOC-CCP-PSTATE",
      {"sys", "ccp", "pstate"},
      false,
      ""}},
    {8,
     {"pmt-hw-igfx-pstate",
      "Integrated Graphics P-state residency",
      "Platform Monitoring Technology Integrated Graphics P-State",
      "PMT-HIDDEN-HW-IGFX-PSTATE",
      {"pmt-metrics"},
      true,
      ""}},
    {9,
     {"cdie-ccp-pstate",
      "Compute Die (CDie) Converged Core Perimeter (CCP) P-state statistics",
      "Compute Die (CDie) Converged Core Perimeter (CCP) P-State",
      "PMT-CDIE-CCP-PSTATE",
      {"sys", "ccp", "pstate"},
      false,
      ""}},
    {10,
     {"cdie-ring-pstate",
      "Compute Die (CDie) ring P-state statistics",
      "Compute Die (CDie) Ring P-State",
      "PMT-CDIE-RING-PSTATE",
      {"sys", "ring", "pstate"},
      false,
      ""}},
};

}  // namespace

// The quantity is fixed here and not taken from the caller, so each row of the table has to be a
// frequency.
AggrTelemPStateInstance::AggrTelemPStateInstance(int pluginSid, int metricId, const std::string& name,
                                                 const std::string& title, const std::string& note,
                                                 const std::string& tag)
    : AggrTelemValueInstance(pluginSid, metricId, name, title, pwr::Quantity::frequency(), note, tag) {}

// Returns a reference to the one table, which lives until the program ends, so a caller can hold
// it without a copy.
const FeatureTable& AggrTelemPStateTraits::table() {
    return kPStateTable;
}

// Passes on only four members of the row; the others do not reach the worker through its
// constructor. The caller owns the result.
std::unique_ptr<AggrTelemPStateInstance> AggrTelemPStateTraits::makeInstance(int sid, int metricId,
                                                                             const FeatureTableEntry& row) {
    return std::make_unique<AggrTelemPStateInstance>(sid, metricId, row.name, row.title, row.note, row.tag);
}

AggrTelemPState::AggrTelemPState() : FeatureTablePlugin(kAggrTelemPStateUuid) {}
