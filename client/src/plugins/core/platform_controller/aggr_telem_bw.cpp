/*
 * Turns telemetry counter readings into byte volumes. Each row of the feature table can become one
 * AggrTelemBWInstance, whose inherited process calls computeDelta for a field and then, when the
 * difference is usable, setDataValue. The overrides here decide how a smaller reading is counted
 * and store the result as whole bytes. Each worker counts its own backward steps, while two flags
 * shared by all workers let one of them tell of it. beginRun_i renews these flags before the
 * workers of a run report.
 */
#include "plugins/core/platform_controller/aggr_telem_bw.h"

#include <cmath>

#include "metrics/metric.h"
#include "runtime/counter_width.h"
#include "runtime/descriptions.h"
#include "runtime/logging.h"
#include "runtime/quantity.h"
#include "runtime/writer_message.h"

namespace {

// Has to stay defined above kBandwidthTable, which copies it while being built: objects of one
// file are initialized in the order of their definitions.
const std::vector<std::string> kBwAll = {"bw-all"};

// Rows are filled by position, so two neighbouring strings that change places still compile. The
// note at the end of each row is empty, and makeInstance does not pass it on: a note written here
// would need a constructor parameter, as AggrTelemCountInstance has, to reach the metric.
const FeatureTable kBandwidthTable = {
    {0, {"ddr-comp-bw", "DDR memory bandwidth by component statistics", "DDR Component Bandwidth", "PMT-DDR-COMP-BW",
         {}, true, ""}},
    {1, {"display-bw", "Display bandwidth statistics", "Display Bandwidth", "PMT-DISPLAY-BW", {"bw-all", "display"},
         false, ""}},
    {2, {"ipu-bw", "Image Processing Unit bandwidth statistics", "Image Processing Unit Bandwidth", "PMT-IPU-BW",
         {"bw-all", "ipu"}, false, ""}},
    {3, {"pcie-bw", "PCIe bandwidth statistics", "PCIe Bandwidth", "PMT-PCIE-BW", {"bw-all", "pcie"}, false, ""}},
    {4, {"typec-bw", "TypeC Subsystem bandwidth statistics", "TypeC Subsystem Bandwidth", "PMT-TYPEC-BW",
         {"bw-all", "typec"}, false, ""}},
    {5, {"io-bw", "IO bandwidth statistics", "IO Bandwidth", "PMT-IO-BW", {"bw-all", "io"}, false, ""}},
    {6, {"llc-bw", "Last Level Cache bandwidth statistics", "Last Level Cache Bandwidth", "PMT-LLC-BW",
         {"bw-all", "llc"}, false, ""}},
    {7, {"dgfx-bw", "Discrete Graphics memory bandwidth statistics", "Discrete Graphics Bandwidth", "PMT-DGFX-BW",
         {"dgfx"}, false, ""}},
    {8, {"dgfx-hbm-bw", "Discrete Graphics High Bandwidth Memory bandwidth statistics",
         "Discrete Graphics HBM Bandwidth", "PMT-DGFX-HBM-BW", {"dgfx", "dgfx-bw"}, false, ""}},
    {9, {"dgfx-cross-tile-hops", "Discrete Graphics Cross Tile Hops statistics", "Discrete Graphics Cross Tile Hops",
         "PMT-DGFX-CROSS-TILE-HOPS", {"dgfx", "dgfx-bw"}, false, ""}},
    {10, {"noc-media-bw", "Media to Network on Chip (NoC) bandwidth statistics",
          "Media to Network on Chip (NoC) Bandwidth", "PMT-NOC-MEDIA-BW", {"bw-all", "media"}, false, ""}},
    {11, {"noc-display-bw", "Display to Network on Chip (NoC) bandwidth statistics",
          "Display to Network on Chip (NoC) Bandwidth", "PMT-NOC-DISPLAY-BW", {"bw-all", "display"}, false, ""}},
    {12, {"vpu-bw", "Vision Processing Unit (VPU) to memory bandwidth statistics",
          "Vision Processing Unit (VPU) to Memory Bandwidth", "PMT-VPU-BW", {"bw-all", "vpu"}, false, ""}},
    {13, {"noc-gcd-bw", "Graphics Companion Die (GCD) to Network on Chip (NoC) bandwidth statistics",
          "Graphics Companion Die (GCD) to Network on Chip (NoC) Bandwidth", "PMT-NOC-GCD-BW", {"bw-all", "gfx"},
          false, ""}},
    {14, {"noc-ioc-bw", "I/O Cache (IOC) to Network on Chip (NoC) bandwidth statistics",
          "I/O Cache (IOC) to Network on Chip (NoC) Bandwidth", "PMT-NOC-IOC-BW", kBwAll, false, ""}},
    {15, {"noc-vpu-bw", "Vision Processing Unit (VPU) to Network on Chip (NoC) bandwidth statistics",
          "Vision Processing Unit (VPU) to Network on Chip (NoC) Bandwidth", "PMT-NOC-VPU-BW", {"bw-all", "vpu"},
          false, ""}},
    {16, {"noc-ipu-bw", "Image Processing Unit (IPU) to Network on Chip (NoC) bandwidth statistics",
          "Image Processing Unit (IPU) to Network on Chip (NoC) Bandwidth", "PMT-NOC-IPU-BW", {"bw-all", "ipu"},
          false, ""}},
    {17, {"noc-hac-bw", "Home Agent Complex (HAC) to Network on Chip (NoC) bandwidth statistics",
          "Home Agent Complex (HAC) to Network on Chip (NoC) Bandwidth", "PMT-NOC-HAC-BW", kBwAll, false, ""}},
    {18, {"noc-adm-bw", "ADM to Network on Chip (NoC) bandwidth statistics",
          "ADM to Network on Chip (NoC) Bandwidth", "PMT-NOC-ADM-BW", {"bw-all", "adm"}, false, ""}},
    {19, {"noc-cce-bw", "CCE to Network on Chip (NoC) bandwidth statistics",
          "CCE to Network on Chip (NoC) Bandwidth", "PMT-NOC-CCE-BW", kBwAll, false, ""}},
    {20, {"noc-idi2cmi-bw", "IDI2CMI to Network on Chip (NoC) bandwidth statistics",
          "IDI2CMI to Network on Chip (NoC) Bandwidth", "PMT-NOC-IDI2CMI-BW", kBwAll, false, ""}},
    {21, {"display-vc1-bw", "Display VC1 (non-coherent read) bandwidth statistics", "Display VC1 Bandwidth",
          "PMT-DISPLAY-VC1-BW", {"bw-all", "display"}, false, ""}},
    {22, {"cdie-ccp-llc-bw",
          "Compute Die (CDie) Converged Core Perimeter (CCP) to Last Level Cache (LLC) bandwidth statistics",
          "Compute Die (CDie) Converged Core Perimeter (CCP) to Last Level Cache (LLC) Bandwidth",
          "PMT-CDIE-CCP-LLC-BW", kBwAll, false, ""}},
    {23, {"ddr-virtual-bw", "Virtual bandwidth statistics based on bulkcr sample", "Virtual Bandwidth",
          "PMT-DDR-VIRTUAL-BW", {"pmt-metrics"}, true, ""}},
    {24, {"ip0-bw", "IP0 to I/O bandwidth statistics", "IP0 Bandwidth", "PMT-IP0-BW", kBwAll, true, ""}},
    {25, {"ip1-bw", "IP1 to I/O bandwidth statistics", "IP1 Bandwidth", "PMT-IP1-BW", kBwAll, true, ""}},
    {26, {"ip2-bw", "IP2 to I/O bandwidth statistics", "IP2 Bandwidth", "PMT-IP2-BW", kBwAll, true, ""}},
    {27, {"ip3-bw", "IP3 to I/O bandwidth statistics", "IP3 Bandwidth", "PMT-IP3-BW", kBwAll, true, ""}},
};

// The note on backward steps is logged once and written to the report once, by the first
// bandwidth worker that has any; both are renewed when a post-processing starts.
bool g_backwardsLogged = false;
bool g_backwardsReported = false;

}  // namespace

// The empty string is the base class's note, so initReports sets no text ahead of the metric.
AggrTelemBWInstance::AggrTelemBWInstance(int pluginSid, int metricId, const std::string& name,
                                         const std::string& title, const std::string& tag)
    : AggrTelemDeltaInstance(pluginSid, metricId, name, title, tag, "", pwr::Quantity::data()) {}

// Static because the flags belong to the run and not to a worker. The count of backward steps is
// per worker and is cleared in initReports instead.
void AggrTelemBWInstance::renewRunFlags() {
    g_backwardsLogged = false;
    g_backwardsReported = false;
}

int AggrTelemBWInstance::initReports(WriterStream* stream, const pwr::SystemMetadata& system) {
    // The base call comes first because it creates the metric that the next two lines change. It
    // sets the descriptor group to "State" and the entity group to the one from the metadata; both
    // are replaced here, so an entity group given in the metadata does not show for bandwidth.
    AggrTelemDeltaInstance::initReports(stream, system);
    metricForUpdate()->setEntityGroupInfo(pwr::FieldDescription("Device", ""));
    metricForUpdate()->setDescriptorGroupInfo(pwr::FieldDescription("Event", ""));
    m_backwardsCount = 0;
    return 0;
}

// A step below the previous value is one wrap of the field when its advance modulo the field's
// width is within half the field's range: the bytes counted across the wrap. Any larger step
// back is a reset of the counter, which counts nothing for the interval. Both are counted for
// the note the report ends with.
uint64_t AggrTelemBWInstance::computeDelta(uint64_t current, uint64_t previous, uint64_t width) {
    // Equal readings take this path too and give 0 without counting as a backward step.
    if (current >= previous) {
        return current - previous;
    }
    if (logEnabled(PW_LOG_LEVEL_INFO)) {
        pwr::logFormatted(PW_LOG_LEVEL_INFO,
                          "INFO: Bandwidth counters appear to have counted backwards?! prev value = %llu,current "
                          "value = %llu\n",
                          static_cast<unsigned long long>(previous), static_cast<unsigned long long>(current));
    }
    // Counted before wrap and reset are told apart. The caller, process, makes its own reset test
    // after this call, so the count also includes steps whose difference is then thrown away.
    ++m_backwardsCount;
    const pwr::CounterWidth field(static_cast<unsigned>(width), 0.0);
    // With an 8-bit field the mask is 255 and the limit 127. A step from 250 to 4 advances by 10
    // and counts 10 bytes. A step from 100 to 50 would be an advance of 206, which is above 127,
    // so it counts 0.
    const uint64_t advance = field.delta(current, previous);
    return advance <= (field.mask() >> 1) ? advance : 0;
}

// The base class would store the double itself. Here 1536.9 becomes 1536, and zero, a negative
// value or NaN becomes 0, because each of these fails both comparisons. The split at 2^63 is
// needed since a signed 64-bit integer cannot hold larger values.
int AggrTelemBWInstance::setDataValue(pwr::DataElement& element, double value, uint64_t duration,
                                      uint64_t timestamp) {
    // Truncated toward zero; values of 2^63 and above convert as unsigned.
    const uint64_t bytes = value >= 9223372036854775808.0 ? static_cast<uint64_t>(value)
                           : value > 0.0                  ? static_cast<uint64_t>(static_cast<int64_t>(value))
                                                          : 0;
    return deliver(element, element.setValue(bytes), duration, timestamp);
}

int AggrTelemBWInstance::finalizeReports() {
    // The flags are shared, so the number in the note is that of the first worker to get here with
    // a count above 0, not a sum over all workers. A worker without backward steps leaves the
    // flags alone for the next one.
    if (m_backwardsCount != 0) {
        if (!g_backwardsLogged) {
            // Set even when the error level is switched off, so a later worker does not log the
            // note in its place.
            g_backwardsLogged = true;
            if (pwr::isLogEnabled(PW_LOG_LEVEL_ERROR)) {
                pwr::logFormatted(PW_LOG_LEVEL_ERROR,
                                  "Info: Memory bandwidth counters (from PMT) appear to have reset or wrapped around "
                                  "%d times.\n",
                                  static_cast<int>(m_backwardsCount));
            }
        }
        if (!g_backwardsReported) {
            g_backwardsReported = true;
            pwr::HeaderTextMessage header;
            header.setMessage("Info: Memory bandwidth counters (from PMT) appear to have reset or wrapped around " +
                              std::to_string(m_backwardsCount) + " times.\n");
        }
    }
    // Runs whether or not there was a note, and its result is the one returned, so a metric that
    // cannot be finalized still fails this worker.
    return AggrTelemDeltaInstance::finalizeReports();
}

const FeatureTable& AggrTelemBWTraits::table() {
    return kBandwidthTable;
}

// The metric id is passed on whole; the base class compares only its low 8 bits with the id found
// in the metadata.
std::unique_ptr<AggrTelemBWInstance> AggrTelemBWTraits::makeInstance(int sid, int metricId,
                                                                    const FeatureTableEntry& row) {
    return std::make_unique<AggrTelemBWInstance>(sid, metricId, row.name, row.title, row.tag);
}

AggrTelemBW::AggrTelemBW() : FeatureTablePlugin("2f03b11d-115c-4589-9bf4-83ba79294e3c") {}

// The flags are renewed for each phase, whatever its value, and before the base class starts its
// part of the run.
void AggrTelemBW::beginRun_i(pwr::RunPhase phase) {
    AggrTelemBWInstance::renewRunFlags();
    FeatureTablePlugin::beginRun_i(phase);
}
