// The S0ix substate residency, status and debug plug-ins and platform LTR over metadata and
// samples of any content. Each input is one post-processing run of all four: metadata
// records, then initReports, then resets, metadata and samples, then finalizeReports. Whatever the bytes,
// nothing reads outside a payload and failures are results, not crashes.
//
// Input: a count byte of metadata records, each
//   kind (bit 0: message or metric metadata), metric id (0-3 or 11), an item count, then per item
//   (message metadata) an operation name: a fragment index and a text of a length byte and
//   its bytes; (metric metadata) a key and a value, each a fragment index and a text;
// then events until the input ends: a control byte (bit 7: a reset of reason control % 8 at
// the next timestamp; bit 6: a metadata record as above; bits 0-2: metric id; bits 3-4:
// message id), a timestamp step, and a payload of a length byte (0-63) and its bytes.
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>

#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "framework/system_metadata.h"
#include "metric_fuzz_support.h"
#include "plugins/platform/pmc/platform_ltr.h"
#include "plugins/platform/pmc/s0ix_substate_dbg.h"
#include "plugins/platform/pmc/s0ix_substate_res.h"
#include "plugins/platform/pmc/s0ix_substate_sts.h"
#include "runtime/unique_id.h"

namespace {

const char* const kOperations[] = {"S0IX-SUBS-RES_s0i2.0-CTR_OFFSET",
                                   "S0IX-SUBS-RES_s0i2.1-CTR",
                                   "P_-x",
                                   "S0IX-SUBS-STATUS_STS0__MMIO",
                                   "NONAME",
                                   "_",
                                   "BLOCK-0x0",
                                   "BREAK-0x4:15:0",
                                   "ENABLEBLK-OP",
                                   "P_AGGREGATE-SUBSYSTEM_",
                                   "P_CUR-PLT_",
                                   "P_CPPM-MISC-CFG_",
                                   "P_SATA_",
                                   ""};
const char* const kKeys[] = {"CALC-SCALE",
                             "X_CALC-MASK",
                             "S0IX-SUBS-STATUS_STS0-MAP_XHCI",
                             "P_R1-MAP_",
                             "P__X",
                             "P_R2",
                             "S0IX-SUBS-STATUS_STS1-MAP_GBE",
                             "P_Block:PMC:IP-Not-Ready",
                             "P_Break-Inv:CPU:-Miscellaneous",
                             "P_Block-Inv",
                             "P_SATA0_IGNORE-BIT",
                             "P_LTR-IGNORE-REGISTER_",
                             ""};
const char* const kValues[] = {"1",          "24",       "0",    "0x",  "40",         "64",
                               "4294967296", "-1",       "1e40", "nan", "0xFFFFFFFF", "0x10:15:8",
                               "0x0:7:9",    "0x4:40:0", ":",    ""};
const int kMetricIds[] = {0, 1, 2, 3, 11};

// What the metadata records are drawn from.
const fuzz::MetadataVocabulary kWords{
    {std::begin(kOperations), std::end(kOperations)},
    {std::begin(kKeys), std::end(kKeys)},
    {std::begin(kValues), std::end(kValues)},
    "MMIO",
    4,
    16,
    {std::begin(kMetricIds), std::end(kMetricIds)},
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
        S0ixSubstateRes residency;
        S0ixSubstateSts status;
        S0ixSubstateDbg debug;
        PlatformLTR ltr;
        MetricPlugin* const plugins[] = {&residency, &status, &debug, &ltr};
        for (MetricPlugin* plugin : plugins) {
            plugin->setSID(1);
            plugin->beginRun(pwr::RunPhase::kPostProcessing);
        }
        const auto metadata = [&](const pwr::Metadata* record) {
            for (MetricPlugin* plugin : plugins) {
                plugin->processMetadata(record);
            }
        };
        const int records = in.byte() % 8;
        for (int i = 0; i < records; ++i) {
            metadata(fuzz::readMetadata(in, kWords, 1).get());
        }
        for (MetricPlugin* plugin : plugins) {
            plugin->initReports(process.stream, system);
        }
        pv_driver_msg message{};
        uint64_t tsc = 1000;
        while (!in.empty()) {
            const uint8_t control = in.byte();
            tsc += uint64_t{in.byte()} + 1;
            if ((control & 0x80) != 0) {
                for (MetricPlugin* plugin : plugins) {
                    plugin->reset(static_cast<Plugin::ResetReason>(control % 8), tsc, system);
                }
            }
            if ((control & 0x40) != 0) {
                metadata(fuzz::readMetadata(in, kWords, 1).get());
            }
            // The payload in a buffer of exactly its length, so that reading past it is caught.
            const size_t length = in.byte() % 64;
            std::unique_ptr<uint8_t[]> payload(length == 0 ? nullptr : new uint8_t[length]);
            for (size_t i = 0; i < length; ++i) {
                payload[i] = in.byte();
            }
            message.tsc = tsc;
            message.metric_id = static_cast<uint8_t>(kMetricIds[(control & 0x7) % 5]);
            message.msg_id = static_cast<uint8_t>((control >> 3) & 0x3);
            message.payload_len = static_cast<uint16_t>(length);
            message.payload = payload.get();
            for (MetricPlugin* plugin : plugins) {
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
