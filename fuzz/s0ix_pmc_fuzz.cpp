// The S0ix substate residency and status plug-ins over metadata and samples of any content.
// Each input is one post-processing run of both: metadata records, then initReports, then
// resets, metadata and samples, then finalizeReports. Whatever the bytes, nothing reads
// outside a payload and failures are results, not crashes.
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
#include <memory>
#include <string>

#include "metric_fuzz_support.h"
#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "framework/system_metadata.h"
#include "plugins/platform/pmc/s0ix_substate_res.h"
#include "plugins/platform/pmc/s0ix_substate_sts.h"
#include "runtime/unique_id.h"

namespace {

const char* const kOperations[] = {"S0IX-SUBS-RES_s0i2.0-CTR_OFFSET", "S0IX-SUBS-RES_s0i2.1-CTR", "P_-x",
                                   "S0IX-SUBS-STATUS_STS0__MMIO",     "NONAME",                   "_", ""};
const char* const kKeys[] = {"CALC-SCALE",     "X_CALC-MASK", "S0IX-SUBS-STATUS_STS0-MAP_XHCI", "P_R1-MAP_",
                             "P__X",           "P_R2",        "S0IX-SUBS-STATUS_STS1-MAP_GBE",  ""};
const char* const kValues[] = {"1", "24", "0", "0x", "40", "64", "4294967296", "-1", "1e40", "nan", "0xFFFFFFFF", ""};

template <size_t N>
const char* pick(const char* const (&table)[N], uint8_t index) {
    return table[index % N];
}

std::unique_ptr<pwr::Metadata> readMetadata(fuzz::Input& in, int sid) {
    const uint8_t kind = in.byte();
    const int metricId = in.byte() % 4;
    const int items = in.byte() % 8;
    if ((kind & 1) == 0) {
        auto message = std::make_unique<pwr::MsgMetadata>(sid, metricId, 0);
        for (int i = 0; i < items; ++i) {
            message->addMetaValue(new pwr::OperationMetadata(pick(kOperations, in.byte()) + in.text(16), "MMIO", 4));
        }
        return message;
    }
    auto metric = std::make_unique<pwr::MetricMetadata>(sid, metricId);
    for (int i = 0; i < items; ++i) {
        const std::string key = pick(kKeys, in.byte()) + in.text(16);
        const std::string value = pick(kValues, in.byte()) + in.text(16);
        metric->addValue(key, value);
    }
    return metric;
}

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
        residency.setSID(1);
        S0ixSubstateSts status;
        status.setSID(1);
        residency.beginRun(pwr::RunPhase::kPostProcessing);
        status.beginRun(pwr::RunPhase::kPostProcessing);
        const int records = in.byte() % 8;
        for (int i = 0; i < records; ++i) {
            std::unique_ptr<pwr::Metadata> record = readMetadata(in, 1);
            residency.processMetadata(record.get());
            status.processMetadata(record.get());
        }
        residency.initReports(process.stream, system);
        status.initReports(process.stream, system);
        pv_driver_msg message{};
        uint64_t tsc = 1000;
        while (!in.empty()) {
            const uint8_t control = in.byte();
            tsc += uint64_t{in.byte()} + 1;
            if ((control & 0x80) != 0) {
                residency.reset(static_cast<Plugin::ResetReason>(control % 8), tsc, system);
                status.reset(static_cast<Plugin::ResetReason>(control % 8), tsc, system);
            }
            if ((control & 0x40) != 0) {
                std::unique_ptr<pwr::Metadata> record = readMetadata(in, 1);
                residency.processMetadata(record.get());
                status.processMetadata(record.get());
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
            residency.process(system, &message);
            status.process(system, &message);
        }
        residency.process(system, nullptr);
        status.process(system, nullptr);
        residency.finalizeReports();
        status.finalizeReports();
    }
    pwr::UniqueId::destroy();
    return 0;
}
