/*
 * Holds two constant tables with internal linkage and hands each out by const reference through
 * one accessor, so callers read a single shared copy and cannot change it.
 */
#include "plugins/core/platform_controller/pch_feature_tables.h"

namespace {

const FeatureTable kSlpS0DbgTable = {
    {0, {"pch-slps0-dbg", "Sample power state of all the components that may prevent entry to SLPS0",
         "PCH SLP_S0 Debug", "PCH-SLPS0-DBG", {"pch", "pch-all", "sstate", "sys"}, false, ""}},
    {1, {"soc-pch-slps0-dbg", "Sample power state of all the components that may prevent entry to SLPS0 for SoC",
         "SoC PCH SLP_S0 Debug", "SOC-PCH-SLPS0-DBG", {"pch", "pch-all", "sstate", "sys", "pch-slps0-dbg"}, false,
         ""}},
    {2, {"ioe-pch-slps0-dbg", "Sample power state of all the components that may prevent entry to SLPS0 for IOE",
         "IOE PCH SLP_S0 Debug", "IOE-PCH-SLPS0-DBG", {"pch", "pch-all", "sstate", "sys", "pch-slps0-dbg"}, false,
         ""}},
};

// A row's position is its metric id, so rows cannot be reordered. Ids 0 and 3 share the state name
// "D3" and are told apart by container tag and feature name.
const std::array<ResOccTelemTexts, 5> kResOccTelemTable = {{
    {"D3-RESIDENCY", "D3", "pmc-ip-d3-res"},
    {"D0i3-RESIDENCY", "D0i3", "pmc-ip-d0i3-res"},
    {"POWERGATED-RESIDENCY", "Power Gated", "pmc-ip-pg-res"},
    {"D3-OCCURRENCES", "D3", "pmc-ip-d3-occ"},
    {"D0i3-OCCURRENCES", "D0i3", "pmc-ip-d0i3-occ"},
}};

}  // namespace

const FeatureTable& pchSlpS0DbgTable() {
    return kSlpS0DbgTable;
}

const std::array<ResOccTelemTexts, 5>& resOccTelemTable() {
    return kResOccTelemTable;
}
