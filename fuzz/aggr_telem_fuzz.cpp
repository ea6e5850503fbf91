// The telemetry workers (the delta worker of the counter plug-ins and the value worker of
// the temperature plug-ins) over metadata and samples of any content. Each input is one
// post-processing run of both: metadata records, then initReports, then resets and samples,
// then finalizeReports. Whatever the bytes, nothing reads outside a payload or a stored
// sample and no element is used that was not made.
//
// Input: a count byte of metadata records, each
//   kind (bit 0: message or metric metadata), metric id (0 or 1; the workers are of 0), an
//   item count, then per item (message metadata) an operation name: a fragment index and a
//   text of a length byte and its bytes; (metric metadata) a key: a fragment index and a
//   text, and a value: a fragment index and a text;
// then events until the input ends: a control byte (bit 7: a counter reset of reason
// control % 8 at the next timestamp, for the delta worker), a timestamp step, with bit 6 of
// the control byte a metadata record as above (it reaches the workers after samples), a
// record count byte, a tail length byte (0-15) and, per record, a GUID selector byte (the
// SoC, a graphics root or tile endpoint, or the record's own bytes), an entity index byte
// and 8 value bytes.
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "feature_table/aggr_telem_value_instance.h"
#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "framework/system_metadata.h"
#include "framework/writer_stream.h"
#include "metric_fuzz_support.h"
#include "plugins/core/platform_controller/aggr_telem_delta_instance.h"
#include "runtime/quantity.h"
#include "runtime/unique_id.h"

namespace {

const char* const kOperations[] = {"PMT_COUNTER0_READ", "PMT_COUNTER1_READ", "PMT_COUNTER2_READ", "", "PMT_"};
const char* const kKeys[] = {"P_A-COUNTER0_B",
                             "P_B-COUNTER1_B",
                             "P_PKG:C-COUNTER0_B",
                             "P_GT:D-COUNTER2_B",
                             "P_X_CONSTANT_A-SCALE-FACTOR",
                             "P_X_CONSTANT_A_1-SCALE-FACTOR",
                             "P_X_CONSTANT_B-DATA-FORMAT",
                             "P_X_CONSTANT_A-DIVIDER",
                             "P_X_CONSTANT_TOP-LEVEL-ENTITY",
                             "P_X_CONSTANT_ENTITY-GROUP",
                             "P_X_CONSTANT_STATE-GROUP",
                             "SCALE-FACTOR",
                             ""};
const char* const kValues[] = {"7:0",  "63:0",   "15:8", "0:7", "31:0", "U8.8",
                               "S4.4", "U32.16", "0x10", "2",   "0",    ""};

// What the metadata records are drawn from.
const fuzz::MetadataVocabulary kWords{
    {std::begin(kOperations), std::end(kOperations)},
    {std::begin(kKeys), std::end(kKeys)},
    {std::begin(kValues), std::end(kValues)},
    "AGGR-TELEM",
    16,
    24,
    {0, 1},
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
        AggrTelemDeltaInstance delta(1, 0, "soc-pwr", "SoC Power", "PMT-SOC-PWR", "Note",
                                     pwr::Quantity::energy());
        AggrTelemValueInstance value(1, 0, "soc-temp", "SoC Temperatures", pwr::Quantity::temperature(), "",
                                     "PMT-SOC-TEMP");
        const int records = in.byte() % 6;
        for (int i = 0; i < records; ++i) {
            std::unique_ptr<pwr::Metadata> record = fuzz::readMetadata(in, kWords, 1);
            delta.processMetadata(record.get());
            value.processMetadata(record.get());
        }
        delta.initReports(process.stream, system);
        value.initReports(process.stream, system);
        pv_driver_msg message{};
        uint64_t tsc = 1000;
        while (!in.empty()) {
            const uint8_t control = in.byte();
            tsc += uint64_t{in.byte()} + 1;
            if ((control & 0x80) != 0) {
                delta.reset(control % 8, tsc, system);
            }
            if ((control & 0x40) != 0) {
                std::unique_ptr<pwr::Metadata> record = fuzz::readMetadata(in, kWords, 1);
                delta.processMetadata(record.get());
                value.processMetadata(record.get());
            }
            message.tsc = tsc;
            uint16_t length = 0;
            std::unique_ptr<uint8_t[]> payload = fuzz::telemetryPayload(in, length);
            message.payload_len = length;
            message.payload = payload.get();
            delta.process(system, &message);
            value.process(system, &message);
        }
        delta.process(system, nullptr);
        value.process(system, nullptr);
        delta.finalizeReports();
        value.finalizeReports();
    }
    pwr::UniqueId::destroy();
    return 0;
}
