// The wakelock plug-in's handlers over messages of any content: log lines, dumpsys
// snapshots, the statistics, package list and process name files, and the driver's
// wakelock, fork and exit records. Each input is one post-processing run: the eight kinds
// bound to message ids 0 to 7, metadata keys, then messages until the input ends, then the
// end of the data and finalizeReports. Whatever the bytes, nothing reads outside a payload.
//
// Input: a column index byte, an initial log time byte, a package entry text; then per
// message: its kind (the message id), a timestamp step, a payload length (two bytes) and the
// payload.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "framework/plugin.h"
#include "framework/system_metadata.h"
#include "framework/writer_stream.h"
#include "metric_fuzz_support.h"
#include "plugins/core/os_traced/wakelock.h"
#include "runtime/data_handle.h"
#include "runtime/entity_handle.h"
#include "runtime/process_manager.h"
#include "runtime/unique_id.h"

namespace {

// The eight kinds: operation keyword and message name, bound to ids 0 to 7.
const std::pair<const char*, const char*> kKinds[] = {{"APLOG", "X"},
                                                      {"DUMPSYS", "X"},
                                                      {"FILE", "X_UIDPKGMAP"},
                                                      {"FILE", "X_PROC-NAMES"},
                                                      {"FILE", "X_Wakelock-SysRead"},
                                                      {"WAKELOCK", "X"},
                                                      {"PROCESS_EXIT", "X"},
                                                      {"PROCESS_FORK", "X"}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::MetricProcess process(PW_LOG_LEVEL_ERROR);
    pwr::UniqueId::initialize();
    fuzz::Input in(data, size);
    pwr::SystemMetadata system;
    system.cpuTopology.addNode(0, 0, -1, 0);
    system.pvaClockFreqMHz = 10.0f;
    system.startTSC = 100;
    system.stopTSC = 100000000;
    pwr::DataHandleProvider::initTopology(system);
    {
        Wakelock plugin;
        plugin.beginRun(pwr::RunPhase::kPostProcessing);
        for (int kind = 0; kind < 8; ++kind) {
            pwr::MsgMetadata message(1, 1, kind);
            message.setMsgName(kKinds[kind].second);
            message.addMetaValue(new pwr::OperationMetadata("X", kKinds[kind].first, 0));
            plugin.processMetadata(&message);
        }
        pwr::MetricMetadata keys(1, 1);
        keys.addValue("SYS_READ_COLUMN_INDEX", std::to_string(in.byte() % 8));
        keys.addValue("APLOG_INITIAL_TIME", std::to_string(uint64_t{in.byte()} * 1000));
        keys.addValue("UIDPKGMAP-ENTRY-" + in.text(), "com.fuzz");
        plugin.processMetadata(&keys);
        plugin.initReports(process.stream, system);
        pv_driver_msg message{};
        uint64_t tsc = 1000;
        while (!in.empty()) {
            const uint8_t kind = in.byte();
            tsc += uint64_t{in.byte()} << 4;
            const size_t length = size_t{in.byte()} | (size_t{static_cast<uint8_t>(in.byte() & 0x03)} << 8);
            const std::vector<uint8_t> payload = in.bytes(length);
            // In a buffer of exactly its length, so that reading past it is caught.
            std::unique_ptr<uint8_t[]> exact(payload.empty() ? nullptr : new uint8_t[payload.size()]);
            if (!payload.empty()) {
                std::memcpy(exact.get(), payload.data(), payload.size());
            }
            message.tsc = tsc;
            message.msg_id = kind % 9;
            message.payload = exact.get();
            message.payload_len = static_cast<uint16_t>(payload.size());
            plugin.process(system, &message);
        }
        plugin.process(system, nullptr);
        plugin.finalizeReports();
    }
    pwr::ProcessManager::reset();
    pwr::resetCPUEntityMap();
    pwr::UniqueId::destroy();
    return 0;
}
