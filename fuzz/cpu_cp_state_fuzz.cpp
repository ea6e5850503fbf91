// The CPU C-state and P-state plug-in over metadata and driver messages of any content. Each
// input is one post-processing run: metadata records, then initReports, then messages, then
// the end of the data and finalizeReports. Whatever the bytes, nothing reads outside a
// payload and nothing is indexed outside its table.
//
// Input: a count byte of metadata records, each
//   kind (bit 0: message or metric metadata; bits 1-2: the message name's fragment, so that
//   process and interrupt name messages come up), metric id, message id, a trigger mask (POLL,
//   TRACEPOINT, BEGIN), an item count, then per item a name: a fragment index and a text of
//   a length byte and its bytes (message metadata: operation names; metric metadata: a key
//   fragment and a value text);
// a frequency byte (LFM, HFM and bus frequencies, or none);
// then messages until the input ends: cpu, metric id, message id, a timestamp step (two
// bytes), a payload length (one byte) and that many payload bytes.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "metric_fuzz_support.h"
#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "framework/plugin.h"
#include "framework/system_metadata.h"
#include "framework/writer_stream.h"
#include "plugins/core/cpu/cpu_cp_state.h"
#include "runtime/data_handle.h"
#include "runtime/entity_handle.h"
#include "runtime/unique_id.h"

namespace {

const char* const kOperationFragments[] = {
    "X_CC0_MSR",   "X_CC6_MSR",   "X_CC7_MSR",         "X_PC2_MSR", "X_PC10_MSR",  "X_MC1_MSR",  "X_DC3_MSR",
    "X_APERF_MSR", "X_MPERF_MSR", "X_PERF-STATUS_MSR", "X_IRQ_ETW", "X_SCHED_ETW", "X_CC1x_MSR", "",
    "X_TIMER",     "X_IPI",       "X_WORKQUEUE",       "X_PROCESS_FORK", "X_PROCESS_EXIT"};
const char* const kMessageNameFragments[] = {"", "X_PROC-NAMES", "X_IRQ-NAMES", "X_RESET-ANY-THREAD_"};
const char* const kKeys[] = {
    "INFERRED-STATES",      "INTERRUPTS",           "PERF-STATUS-MASK", "PERF-STATUS-SHIFT",
    "APERF-SCALING-FACTOR", "MPERF-SCALING-FACTOR", "AVAIL-FREQS-LIST", "OTHER"};

std::unique_ptr<pwr::Metadata> readMetadata(fuzz::Input& in) {
    const uint8_t kind = in.byte();
    const int metricId = in.byte() % 5;
    const int msgId = in.byte();
    const uint8_t triggers = in.byte();
    const int items = in.byte() % 8;
    if ((kind & 1) == 0) {
        auto message = std::make_unique<pwr::MsgMetadata>(1, metricId, msgId);
        message->setMsgName(kMessageNameFragments[(kind >> 1) & 3] + in.text());
        for (int i = 0; i < items; ++i) {
            const uint8_t fragment = in.byte() % std::size(kOperationFragments);
            message->addMetaValue(
                new pwr::OperationMetadata(kOperationFragments[fragment] + in.text(), "MSR", 8));
        }
        pwr::PWSet<std::string> set;
        if ((triggers & 1) != 0) {
            set.insert("POLL");
        }
        if ((triggers & 2) != 0) {
            set.insert("TRACEPOINT");
        }
        if ((triggers & 4) != 0) {
            set.insert("BEGIN");
        }
        message->setTriggers(set);
        return message;
    }
    auto metric = std::make_unique<pwr::MetricMetadata>(1, metricId);
    for (int i = 0; i < items; ++i) {
        const uint8_t key = in.byte() % std::size(kKeys);
        metric->addValue(kKeys[key], in.text());
    }
    return metric;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::MetricProcess process;
    pwr::UniqueId::initialize();
    fuzz::Input in(data, size);
    pwr::SystemMetadata system;
    for (int thread = 0; thread < 4; ++thread) {
        system.cpuTopology.addNode(thread, thread / 2, -1, 0);
    }
    system.pvaClockFreqMHz = 10.0f;
    system.startTSC = 100;
    system.appVersion = 0x07EA0100;
    pwr::DataHandleProvider::initTopology(system);
    {
        CPUCPState plugin;
        plugin.setSID(1);
        const int records = in.byte() % 6;
        for (int i = 0; i < records; ++i) {
            std::unique_ptr<pwr::Metadata> record = readMetadata(in);
            plugin.processMetadata(record.get());
        }
        const uint8_t frequencies = in.byte();
        if ((frequencies & 1) != 0) {
            system.lfmFreqMHz = 400.0f + (frequencies >> 1);
            system.hfmFreqMHz = 2000.0f;
            system.busFreqMHz = 100.0f;
            system.baseFreqMHz = 1000.0f;
        }
        plugin.initReports(process.stream, system);
        pv_driver_msg message{};
        uint64_t tsc = 1000;
        while (!in.empty()) {
            message.cpuidx = in.byte() % 6;
            message.plugin_id = 1;
            message.metric_id = in.byte() % 5;
            message.msg_id = in.byte();
            tsc += uint64_t{in.byte()} | (uint64_t{in.byte()} << 8);
            message.tsc = tsc;
            std::vector<uint8_t> payload = in.bytes(in.byte());
            // The payload lives in a buffer of exactly its length, so reading past it is caught.
            std::unique_ptr<uint8_t[]> exact(payload.empty() ? nullptr : new uint8_t[payload.size()]);
            if (!payload.empty()) {
                std::memcpy(exact.get(), payload.data(), payload.size());
            }
            message.payload = exact.get();
            message.payload_len = static_cast<uint16_t>(payload.size());
            plugin.process(system, &message);
        }
        plugin.process(system, nullptr);
        plugin.finalizeReports();
        CPUCPStateConfig::instance().reset();
    }
    pwr::resetCPUEntityMap();
    pwr::UniqueId::destroy();
    return 0;
}
