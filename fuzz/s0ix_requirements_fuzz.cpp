// The S0ix substate requirements decoder over any layout entries and raw DWORDs. Each input is
// one post-processing run: one metadata record of fuzzed entries decoded by the feature's
// worker (the decoder's add operations and the split into tables), report metrics, a few
// messages, and the report tables written by the plug-in. Whatever the bytes, nothing reads
// outside the data and no exception leaves the worker or the plug-in.
//
// Input: a count byte of entries, each
//   a kind byte (bit 7: die "SOC", else "PCH"; the rest modulo 11 picks the key's form:
//   header, table name, table size, B/D/F range, substate range, mapping range, attribute,
//   requirement, raw data, bit mapping, or an unknown key),
//   a field: a fragment index byte and a text (a length byte, at most 8, and its bytes),
//   a value: for the header and raw data 4 bytes (little-endian), else a fragment index byte
//   and a text;
// then a message count byte.
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "framework/system_metadata.h"
#include "metric_fuzz_support.h"
#include "plugins/platform/pmc/s0ix_substate_req.h"
#include "runtime/unique_id.h"

namespace {

const char* const kForms[] = {":HEADER_MMIO",          "_:TABLE-KEY:",        "_:TABLE-SIZE-BITRANGE:",
                              "_:BDF-BITRANGE:",       "_:SUBSTATE-BITRANGE:", "_:BDF-LPM-BITRANGE:",
                              "_:SUBSTATE-ATTRIBUTE:", "_:REQ-KEY:",          ":RAW-DATA:",
                              "_:BIT-MAPPING:",        "_:SOMETHING:"};
const char* const kFields[] = {"0",           "1",          "2",           "3",          "0[2]",
                               "1[0]",        "S0IX-X",     "S0IX-Y",      "BDF-LPM-ID", "BDF-LPM-DWORDS",
                               "FUNCTION",    "DEVICE",     "SAME-IP",     "NEW-DEVICE", "SAME-REQ",
                               "START-INDEX", "HEADER-SIZE", "NUM-SUBSTATES", "0:B:0",   "0:B:1",
                               "1:B:0",       "0[1]:B:3",   "-1",          "1[x]",       "fe010400",
                               ""};
const char* const kValues[] = {"LPM Live Status Mask", "BDF Mask Table", "S0ix Requirements Table",
                               "BDF to LPM_REQ Mapping TABLE", "7:0", "15:8", "23:16", "31:24", "7:4", "3:0",
                               "12:8", "13:13", "14:14", "15:15", "1", "3", "0", "LPM0", "LPM1", "XHCI",
                               "RESERVED0", "0:7", "32:0", "0x10", ""};
constexpr uint8_t kHeader = 0;
constexpr uint8_t kRawData = 8;

template <size_t N>
const char* pick(const char* const (&table)[N], uint8_t index) {
    return table[index % N];
}

uint32_t dword(fuzz::Input& in) {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        value |= static_cast<uint32_t>(in.byte()) << (8 * i);
    }
    return value;
}

void record(fuzz::Input& in, pwr::MetricMetadata& metadata) {
    const int entries = in.byte();
    for (int i = 0; i < entries && !in.empty(); ++i) {
        const uint8_t kind = in.byte();
        const uint8_t form = static_cast<uint8_t>((kind & 0x7F) % (sizeof(kForms) / sizeof(kForms[0])));
        const std::string die = (kind & 0x80) != 0 ? "SOC" : "PCH";
        const std::string field = pick(kFields, in.byte()) + in.text(8);
        std::string key = "S0IX-SUBS-REQ_" + die + kForms[form];
        if (form != kHeader) {
            key += field;
        }
        const std::string value = (form == kHeader || form == kRawData)
                                      ? std::to_string(dword(in))
                                      : pick(kValues, in.byte()) + in.text(8);
        metadata.addValue(key, value);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::MetricProcess process;
    pwr::UniqueId::initialize();
    fuzz::Input in(data, size);
    pwr::SystemMetadata system;
    system.pvaClockFreqMHz = 10.0f;
    system.startTSC = 100;
    try {
        S0ixSubstateReq plugin;
        plugin.setSID(1);
        plugin.beginRun(pwr::RunPhase::kPostProcessing);
        pwr::MetricMetadata metadata(1, 0);
        record(in, metadata);
        // Straight to the worker, past the frame's own guard: an exception must not leave it.
        plugin.addFeatureInstance(0);
        plugin.featureInstance(0)->generateAndValidateTable(&metadata);
        plugin.initReports(process.stream, system);
        pv_driver_msg message{};
        const int messages = in.byte() % 4;
        for (int i = 0; i < messages; ++i) {
            message.tsc = 1000 + static_cast<uint64_t>(i);
            message.metric_id = 0;
            plugin.process(system, &message);
        }
        plugin.finalizeReports();
    } catch (const std::exception&) {
        std::abort();
    }
    pwr::UniqueId::destroy();
    return 0;
}
