// The five plug-ins of the internal metrics library over metadata and samples of any content.
// Each input is one post-processing run of all five: metadata records, then initReports, then
// resets, metadata and samples, then finalizeReports. Whatever the bytes, nothing reads outside
// a payload and failures are results, not crashes.
//
// Input: a count byte of metadata records, each
//   kind (bit 0: message or metric metadata), metric id (0-3), an item count, then per item
//   (message metadata) an operation name: a fragment index and a text of a length byte and
//   its bytes; (metric metadata) a key and a value, each a fragment index and a text;
// then events until the input ends: a control byte (bit 7: a reset of reason control % 8 at
// the next timestamp; bit 6: a metadata record as above; bits 0-1: metric id), a timestamp
// step, and a payload of a length byte (0-63) and its bytes.
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>

#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "framework/system_metadata.h"
#include "metric_fuzz_support.h"
#include "plugins/internal/aggr_telem_gt_rcstate_status.h"
#include "plugins/internal/aggr_telem_pkg_cstate_status.h"
#include "plugins/internal/pch_ivr_state.h"
#include "plugins/internal/pch_ps_on.h"
#include "plugins/internal/slps0_config.h"
#include "runtime/unique_id.h"

namespace {

const char* const kOperations[] = {
    "PCH-IVR-STATE_IVR1_MMIO", "P_IVR2", "CPPMVRIC1_MMIO", "CPPMVRIC3_", "PS-ON-MSG", "_", "NOIVR", ""};
const char* const kKeys[] = {"X_RTCCLOCK",
                             "P_ENABLE-CPPMVRIC1_",
                             "P_DISQUALIFIERS-CPPMVRIC2_",
                             "P_CSTATES-LIST",
                             "P_L_PKG-LSB",
                             "P_L_PKG-MSB",
                             "P_L_GT-STATES",
                             "P_L_PKG-TITLE",
                             "F_MASK-LOW",
                             "F_MASK-HIGH",
                             "F_STATE-MAP",
                             "PKG-LSB_",
                             "ENABLE-CPPMVRIC3_",
                             ""};
const char* const kValues[] = {"1",      "8",    "0",   "0x",         "63",     "64",           "4294967296",
                               "-1",     "1e40", "nan", "0xFFFFFFFF", "Pkg,Gt", "C0,Not-C0,C6", "0-RC0,6-RC6",
                               "1-A-B,", ""};

// What the metadata records are drawn from.
const fuzz::MetadataVocabulary kWords{
    {std::begin(kOperations), std::end(kOperations)},
    {std::begin(kKeys), std::end(kKeys)},
    {std::begin(kValues), std::end(kValues)},
    "MMIO",
    4,
    16,
    {0, 1, 2, 3},
};

// The five plug-ins of one run, fed alike.
struct Plugins {
    PCHIvrState ivr;
    AggrTelemGTRCstateStatus rc;
    AggrTelemPkgCstateStatus pkg;
    SLPS0Config slpS0;
    PchPsOn psOn;
    MetricPlugin* all[5] = {&ivr, &rc, &pkg, &slpS0, &psOn};

    Plugins() {
        for (MetricPlugin* plugin : all) {
            plugin->setSID(1);
            plugin->beginRun(pwr::RunPhase::kPostProcessing);
        }
    }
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
        Plugins plugins;
        const int records = in.byte() % 8;
        for (int i = 0; i < records; ++i) {
            std::unique_ptr<pwr::Metadata> record = fuzz::readMetadata(in, kWords, 1);
            for (MetricPlugin* plugin : plugins.all) {
                plugin->processMetadata(record.get());
            }
        }
        for (MetricPlugin* plugin : plugins.all) {
            plugin->initReports(process.stream, system);
        }
        pv_driver_msg message{};
        uint64_t tsc = 1000;
        while (!in.empty()) {
            const uint8_t control = in.byte();
            tsc += uint64_t{in.byte()} + 1;
            if ((control & 0x80) != 0) {
                for (MetricPlugin* plugin : plugins.all) {
                    plugin->reset(static_cast<Plugin::ResetReason>(control % 8), tsc, system);
                }
            }
            if ((control & 0x40) != 0) {
                std::unique_ptr<pwr::Metadata> record = fuzz::readMetadata(in, kWords, 1);
                for (MetricPlugin* plugin : plugins.all) {
                    plugin->processMetadata(record.get());
                }
            }
            // The payload in a buffer of exactly its length, so that reading past it is caught.
            const size_t length = in.byte() % 64;
            std::unique_ptr<uint8_t[]> payload(length == 0 ? nullptr : new uint8_t[length]);
            for (size_t i = 0; i < length; ++i) {
                payload[i] = in.byte();
            }
            message.tsc = tsc;
            message.metric_id = control & 0x3;
            message.payload_len = static_cast<uint16_t>(length);
            message.payload = payload.get();
            for (MetricPlugin* plugin : plugins.all) {
                plugin->process(system, &message);
            }
        }
        for (MetricPlugin* plugin : plugins.all) {
            plugin->process(system, nullptr);
            plugin->finalizeReports();
        }
    }
    pwr::UniqueId::destroy();
    return 0;
}
