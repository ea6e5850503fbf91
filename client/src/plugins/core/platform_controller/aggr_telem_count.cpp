/*
 * Describes each occurrence counter as a table row and builds its worker from that row.
 * AggrTelemCountInstance has no processing of its own: differences, resets and delivery are those
 * of AggrTelemDeltaInstance. A smaller reading is therefore first taken for a wrap and then
 * dropped if the base class finds that the counter was reset. What the worker adds is its quantity
 * and the row's note, which the base class sets as the text ahead of the metric.
 */
#include "plugins/core/platform_controller/aggr_telem_count.h"

#include "runtime/quantity.h"

namespace {

// Has to stay defined above kCountTable, which copies it while being built. The media row spells
// out these same six groups plus "media", so a change here must be repeated there if the two are
// to stay alike.
const std::vector<std::string> kGraphicsCStateGroups = {"sys", "gfx", "igfx", "gfx-cstate", "gfx-hw",
                                                        "hw-gfx-cstate"};

// Rows are filled by position, so strings that change places still compile. The ring row is the
// only one with a note; an empty note leaves the metric without a text ahead of it.
const FeatureTable kCountTable = {
    {0, {"cdie-cstate-cnt", "Compute Die (CDie) C-state entrance count", "Compute Die (CDie) C-State Entrance Count",
         "PMT-CDIE-CSTATE-CNT", {"sys", "cdie-cstate"}, false, ""}},
    {1, {"cdie-llc-flushed-cnt", "Compute Die (CDie) Last Level Cache (LLC) flushed entrance count",
         "Compute Die (CDie) Last Level Cache (LLC) Flushed Entrance Count", "PMT-CDIE-LLC-FLUSHED-CNT",
         {"sys", "cdie-cstate"}, false, ""}},
    {2, {"cdie-core-cstate-cnt", "Compute Die (CDie) core C-state entrance count",
         "Compute Die (CDie) Core C-State Entrance Count", "PMT-CDIE-CORE-CSTATE-CNT", {"sys", "cdie-cstate"}, false,
         ""}},
    {3, {"cdie-ring-cnt", "Compute Die (CDie) ring state entrance count", "Compute Die (CDie) Ring Entrance Count",
         "PMT-CDIE-RING-CNT", {"sys", "cdie-cstate", "ring"}, false,
         "Note: Ring C3 is LLC Retention. Ring C6 is LLC Flushed and Off."}},
    {4, {"cpu-pkg-cstate-cnt", "CPU Package C-state (PCx) entrance count", "CPU Package C-State Entrance Count",
         "PMT-CPU-PKG-CSTATE-CNT", {"sys", "cpu", "cpu-cstate", "cpu-pkg-cstate"}, false, ""}},
    {5, {"pkg-llc-flushed-cnt", "Package Last Level Cache (LLC) flushed entrance count",
         "Package Last Level Cache (LLC) Flushed Entrance Count", "PMT-PKG-LLC-FLUSHED-CNT", {"sys", "cpu-cstate"},
         false, ""}},
    {6, {"soc-core-cstate-cnt", "SoC Core C-state entrance count", "SoC Core C-State Entrance Count",
         "PMT-SOC-CORE-CSTATE-CNT", {"sys", "soc-cstate"}, false, ""}},
    {7, {"hw-igfx-cstate-cnt", "Integrated Graphics C-state entrance count",
         "Integrated Graphics C-State Entrance Count", "PMT-HW-IGFX-CSTATE-CNT", kGraphicsCStateGroups, false, ""}},
    {8, {"media-cstate-cnt", "Media C-state entrance count", "Media C-State Entrance Count", "PMT-MEDIA-CSTATE-CNT",
         {"sys", "media", "gfx", "igfx", "gfx-cstate", "gfx-hw", "hw-gfx-cstate"}, false, ""}},
    {9, {"vpu-cstate-cnt", "Vision Processing Unit (VPU) C-state entrance count",
         "Vision Processing Unit (VPU) C-State Entrance Count", "PMT-VPU-CSTATE-CNT", {"sys", "vpu"}, false, ""}},
    {10, {"vpu-dstate-cnt", "Vision Processing Unit (VPU) D0/D0ix state entrance count",
          "Vision Processing Unit (VPU) D-State Entrance Count", "PMT-VPU-DSTATE-CNT", {"sys", "vpu"}, false, ""}},
    {11, {"ipu-cstate-cnt", "Image Processing Unit (IPU) C-state entrance count",
          "Image Processing Unit (IPU) C-State Entrance Count", "PMT-IPU-CSTATE-CNT", {"sys", "ipu"}, false, ""}},
    {12, {"soc-perf-limit-rsn-cnt", "SoC Performance Limit Reasons Transition Count",
          "SoC Performance Limit Reasons Transition Count", "PMT-SOC-PERF-LIMIT-RSN-CNT", {"throt"}, false, ""}},
    {13, {"cdie-perf-limit-rsn-cnt", "Compute Die (CDie) Performance Limit Reasons Transition Count",
          "Compute Die (CDie) Performance Limit Reasons Transition Count", "PMT-CDIE-PERF-LIMIT-RSN-CNT", {"throt"},
          false, ""}},
    {14, {"soc-pl-limited-cnt", "SoC PL limited count", "SoC PL Limited Count", "PMT-SOC-PL-LIMITED-CNT",
          {"power", "pwr-limit-exceeded"}, false, ""}},
    {15, {"soc-psyspl-limited-cnt", "SoC PSYS PL limited count", "SoC PSYS PL Limited Count",
          "PMT-SOC-PSYSPL-LIMITED-CNT", {"power", "pwr-limit-exceeded"}, false, ""}},
};

}  // namespace

// The value is stored as a double, since setDataValue is not overridden. As an example of the
// inherited difference, an 8-bit field going from 250 to 4 gives 4 + 255 - 250 + 1 = 10
// occurrences.
AggrTelemCountInstance::AggrTelemCountInstance(int pluginSid, int metricId, const std::string& name,
                                               const std::string& title, const std::string& tag,
                                               const std::string& note)
    : AggrTelemDeltaInstance(pluginSid, metricId, name, title, tag, note,
                             pwr::Quantity::create(pwr::QuantityType::Count, "Occurrence", "Count", nullptr, 1.0)) {}

// Returns a reference to the one table of this file, so callers share its rows and must not expect
// a copy of their own.
const FeatureTable& AggrTelemCountTraits::table() {
    return kCountTable;
}

// Unlike the bandwidth worker, this one also takes the row's note along.
std::unique_ptr<AggrTelemCountInstance> AggrTelemCountTraits::makeInstance(int sid, int metricId,
                                                                          const FeatureTableEntry& row) {
    return std::make_unique<AggrTelemCountInstance>(sid, metricId, row.name, row.title, row.tag, row.note);
}

AggrTelemCount::AggrTelemCount() : FeatureTablePlugin("0bda59e3-76f0-4c63-9110-04d2a2f19fe8") {}
