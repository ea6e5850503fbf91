// The discrete graphics P-state status and power limit, virus current, SoC latency tolerance
// and package C-state debug plug-ins over metadata and samples of any content. Each input is
// one post-processing run of every plug-in: metadata records, then initReports, then resets,
// late metadata and samples, then finalizeReports. Whatever the bytes, nothing reads outside a
// payload or a stored sample, no element is used that was not made, and failures are results,
// not crashes.
//
// Input: a count byte of metadata records, each
//   kind (bit 0: message or metric metadata), metric id (0-4), an item count, then per item
//   (message metadata) an operation name: a fragment index and a text of a length byte and its
//   bytes; (metric metadata) a key and a value, each a fragment index and a text;
// then events until the input ends: a control byte (bit 7: a reset of reason control % 8 at
// the next timestamp; bit 6: a metadata record as above), a timestamp step, the sample's
// metric id byte (0-4), a record count byte, a tail length byte (0-15) and, per record, a GUID
// selector byte (the SoC, a graphics root or tile endpoint, or the record's own bytes), an
// endpoint id byte and 8 value bytes.
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "framework/system_metadata.h"
#include "metric_fuzz_support.h"
#include "plugins/platform/telemetry/aggr_telem_current.h"
#include "plugins/platform/telemetry/aggr_telem_gt_pstate_status.h"
#include "plugins/platform/telemetry/aggr_telem_pkgc_dbg.h"
#include "plugins/platform/telemetry/aggr_telem_power_limits.h"
#include "plugins/platform/telemetry/aggr_telem_soc_ltr.h"
#include "runtime/unique_id.h"

namespace {

const char* const kOperations[] = {"PMT_COUNTER0_READ", "PMT_COUNTER1_READ", "PMT_COUNTER2_READ", "", "PMT_"};
const char* const kKeys[] = {"P_GT-COUNTER0_B",
                             "P_PL1-COUNTER1_B",
                             "P_PKG-BLOCK-CAUSE-GT-COUNTER0_B",
                             "P_PKG-BLOCK-CAUSE-GT-COUNTER0_DESCRIPTION",
                             "P_PKG-WAKE-CAUSE-X-COUNTER1_B",
                             "P_CANNOT-GO-DEEPER-THAN-PC6-TO-PC10-Y-COUNTER2_B",
                             "P_CDIE-BLOCK-CATEGORY-COUNTER0_B",
                             "P_C10-THRESHOLDS1_B",
                             "P_C6p1-THRESHOLDS2_B",
                             "P_INIT-THRESHOLDS1_INITVAL",
                             "P_AUDIO-COUNTER0-DATA-FORMAT_F",
                             "P_X_GT-DATA-FORMAT",
                             "P_X_GT-SCALE-FACTOR",
                             "SCALE-FACTOR",
                             "THRESHOLDS",
                             ""};
const char* const kValues[] = {"7:0",    "63:0",  "31:0",       "15:8", "0:7", "63:32", "U8.8", "S4.4",
                               "U32.16", "U11.3", "0x01F40BB8", "50",   "nan", "Text",  ""};

// What the metadata records are drawn from.
const fuzz::MetadataVocabulary kWords{
    {std::begin(kOperations), std::end(kOperations)},
    {std::begin(kKeys), std::end(kKeys)},
    {std::begin(kValues), std::end(kValues)},
    "AGGR-TELEM",
    16,
    24,
    {0, 1, 2, 3, 4},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::MetricProcess process;
    pwr::UniqueId::initialize();
    fuzz::Input in(data, size);
    pwr::SystemMetadata system;
    system.pvaClockFreqMHz = 10.0f;
    system.startTSC = 100;
    {
        AggrTelemGTPstateStatus pstate;
        AggrTelemPowerLimits limits;
        AggrTelemCurrent current;
        AggrTelemSocLtr ltr;
        AggrTelemPkgCDbg pkgc;
        const std::vector<MetricPlugin*> plugins = {&pstate, &limits, &current, &ltr, &pkgc};
        fuzz::startRun(plugins, in, kWords, process.stream, system);
        pv_driver_msg message{};
        uint64_t tsc = 1000;
        while (!in.empty()) {
            const uint8_t control = in.byte();
            tsc += uint64_t{in.byte()} + 1;
            std::unique_ptr<pwr::Metadata> record;
            if ((control & 0x40) != 0) {
                record = fuzz::readMetadata(in, kWords, 1);
            }
            message.tsc = tsc;
            message.metric_id = static_cast<uint8_t>(in.byte() % 5);
            uint16_t length = 0;
            std::unique_ptr<uint8_t[]> payload = fuzz::telemetryPayload(in, length);
            message.payload_len = length;
            message.payload = payload.get();
            for (MetricPlugin* plugin : plugins) {
                if ((control & 0x80) != 0) {
                    plugin->reset(static_cast<Plugin::ResetReason>(control % 8), tsc, system);
                }
                if (record != nullptr) {
                    plugin->processMetadata(record.get());
                }
                plugin->process(system, &message);
            }
        }
        for (MetricPlugin* plugin : plugins) {
            plugin->process(system, nullptr);
            plugin->finalizeReports();
        }
    }
    pwr::UniqueId::destroy();
    return 0;
}
