// The Type-C plug-ins over metadata and samples of any content. Each input is one
// post-processing run of TcssIOMTelem or TypeCTelem: metadata records (metric records of pairs,
// or message records of an id whose operations carry register names), initReports, samples with
// resets among them, finalizeReports. Whatever the bytes, nothing reads outside a payload, past
// a table or an element list, and no value count, key or number stops the run.
//
// Input: a plug-in byte (bit 0), a record count and per record a kind byte (bit 0: a message
// record: metric id byte, message id byte, an operation count and per operation a name chosen
// by a byte or, with its top bit, a text; else a metric id byte, a pair count and per pair a
// key and a value chosen the same way); then samples until the input ends: a timestamp step
// (one byte; 0 repeats the timestamp), a reset byte (a reason below 6 is handed to reset for the
// sample's timestamp), a metric id byte, a message id byte, a payload length byte (at most 48)
// and that many payload bytes.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "framework/plugin.h"
#include "framework/system_metadata.h"
#include "metric_fuzz_support.h"
#include "plugins/platform/typec/tcss_iom_telem.h"
#include "plugins/platform/typec/type_c_telem.h"
#include "runtime/data_handle.h"
#include "runtime/entity_handle.h"
#include "runtime/unique_id.h"

namespace {

const char* const kKeys[] = {
    "TCSS-CFG-STATUS_IOM-FW-INFO_MAJOR-VERSION-STARTBIT",
    "TCSS-CFG-STATUS_IOM-FW-INFO_MINOR-VERSION-MASK",
    "TCSS-CFG-STATUS_IMR-IOM-STATUS_VALID-MASK",
    "TCSS-CFG-STATUS_IOM-TYPEC-STATUS-IP-MAP_PCIE0",
    "TCSS-CFG-STATUS_DEV-ENABLE-IP-MAP_XHCI",
    "TCSS-CFG-STATUS_IOM-PORT-STATUS_PORTSTATUS-CONNECTED",
    "TCSS-CFG-STATUS_IOM-PORT-STATUS_PORTSTATUS-MASK",
    "TCSS-CFG-STATUS_IOM-PORT-STATUS_PORTCMD-STARTBIT",
    "TCSS-CFG-STATUS_IOM-PORT-STATUS_PORTCMD-Idle",
    "TCSS-CFG-STATUS_IOM-PORT-STATUS_ACTIVITYTYPE-USB",
    "TCSS-CFG-STATUS_IOM-PORT-STATUS_PORTFACING-DFP",
    "TCSS-CFG-STATUS_IOM-PORT-STATUS_HSLORI-Normal",
    "TCSS-CFG-STATUS_IOM-PORT-STATUS_DHPDSTS-Low",
    "TCSS-CFG-STATUS_IOM-PORT-STATUS_DHPDPENDINGSTS-None",
    "TCSS-CFG-STATUS_IOM-PORT-STATUS_MODETYPE-USB",
    "TCSS-CFG-STATUS_IOM-PORT-STATUS_AUXORI-Normal",
    "TCSS-CFG-STATUS_PCH-REQ-FIFO-LAST-ENTRY_Group-METADATA-MASK",
    "TCSS-CFG-STATUS_PCH-REQ-FIFO-LAST-ENTRY_Group-Connect",
    "TCSS-CFG-STATUS_PCH-REQ-FIFO-LAST-ENTRY_Opcode-Group1:SetMode",
    "TCSS-CFG-STATUS_PCH-REQ-FIFO-LAST-ENTRY_Params-Opcode2:Group1:Port1",
    "TCSS-CFG-STATUS_PCH-REQ-FIFO-LAST-ENTRY_ModeType-Opcode2:Group1:DisplayPort",
    "TCSS-CFG-STATUS_PCH-REQ-FIFO-LAST-ENTRY_Data-ModeType3:Opcode2:Group1:HBR3",
    "TCSS-CFG-STATUS_IOM-FW-CURRENT-TASK_Stage-1",
    "TCSS-CFG-STATUS_IOM-PM-STATUS-TCx-STATE-MAP_TC7",
    "TCSS-CFG-STATUS_IOM-PM-STATUS_PM-STATE-MASK",
    "TCSS-CFG-STATUS_INTERRUPT-B11_PadMode-STARTBIT",
    "TCSS-CFG-STATUS_INTERRUPT-B11-IP-MAP_PadMode",
    "TCSS-TCX-TELEM_TCX-METADATA_CALC-SCALE",
    "TCSS-TCX-TELEM_TCX-METADATA_CALC-MASK",
    "TCSS-TCX-TELEM_TCX-METADATA_INFERRED-STATE",
    "TCSS-TCX-TELEM_TCX-METADATA_TCCOLD-STATE",
    "ENTITY-LIST_0",
    "ENTITY-LIST_7",
    "ENTITY-LIST",
};
const char* const kNames[] = {"IOM-FW-INFO",   "IMR-IOM-STATUS",    "IOM-TYPEC-STATUS", "DEV-ENABLE",
                              "IOM-PORT-STATUS-0", "IOM-PORT-STATUS-9", "PCH-REQ-FIFO-LAST-ENTRY",
                              "IOM-FW-CURRENT-TASK", "INTERRUPT-B11", "IOM-PM-STATUS", "TC7-X-RES",
                              "TC7-X-COUNT", "TCCold-STS", "NUM-PMREQ-IP0", "ACC-LTR-IP0", "LTR-LIMIT-IP0",
                              "DEMOTION-CAUSES", "X", "-", ""};
const char* const kValues[] = {"0", "1", "3", "4", "8", "15", "0xF", "0xFF", "0xFFFF", "0xFFFFFFFF", "19.2", "0.0",
                               "-1", "nan", "TC0", "TCCold", "PCIE0", "x", "35"};

std::string choose(fuzz::Input& in, const char* const* table, std::size_t count) {
    const uint8_t pick = in.byte();
    return (pick & 0x80) != 0 ? in.text(40) : std::string(table[pick % count]);
}

std::unique_ptr<MetricPlugin> pluginOf(uint8_t selector) {
    if ((selector & 1) == 0) {
        return std::make_unique<TcssIOMTelem>();
    }
    return std::make_unique<TypeCTelem>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::MetricProcess process;
    pwr::UniqueId::initialize();
    fuzz::Input in(data, size);
    pwr::SystemMetadata system;
    system.cpuTopology.addNode(0, 0, -1, 0);
    system.pvaClockFreqMHz = 10.0f;
    system.startTSC = 100;
    pwr::DataHandleProvider::initTopology(system);
    {
        std::unique_ptr<MetricPlugin> plugin = pluginOf(in.byte());
        plugin->setSID(1);
        plugin->beginRun(pwr::RunPhase::kPostProcessing);
        const int records = in.byte() % 24;
        for (int r = 0; r < records; ++r) {
            if ((in.byte() & 1) != 0) {
                const int metricId = in.byte() % 4;
                pwr::MsgMetadata record(1, metricId, in.byte() % 24);
                const int operations = in.byte() % 12;
                for (int o = 0; o < operations; ++o) {
                    auto* operation = new pwr::OperationMetadata(choose(in, kNames, std::size(kNames)), "MMIO", 4);
                    operation->setOrgMsgTag("0x" + std::to_string(o));
                    record.addMetaValue(operation);
                }
                plugin->processMetadata(&record);
                continue;
            }
            pwr::MetricMetadata record(1, in.byte() % 4);
            const int pairs = in.byte() % 8;
            for (int p = 0; p < pairs; ++p) {
                const std::string key = choose(in, kKeys, std::size(kKeys));
                record.addValue(key, choose(in, kValues, std::size(kValues)));
            }
            plugin->processMetadata(&record);
        }
        plugin->initReports(process.stream, system);
        uint64_t tsc = 1000;
        while (!in.empty()) {
            tsc += in.byte();
            const uint8_t reset = in.byte();
            if (reset < 6) {
                plugin->reset(Plugin::ResetReason(reset), tsc, system);
            }
            const uint8_t metricId = in.byte() % 4;
            const uint8_t msgId = in.byte() % 24;
            const std::vector<uint8_t> payload = in.bytes(in.byte() % 49);
            // The payload lives in a buffer of exactly its length, so reading past it is caught.
            std::unique_ptr<uint8_t[]> exact(payload.empty() ? nullptr : new uint8_t[payload.size()]);
            if (!payload.empty()) {
                std::memcpy(exact.get(), payload.data(), payload.size());
            }
            pv_driver_msg message{};
            message.tsc = tsc;
            message.plugin_id = 1;
            message.metric_id = metricId;
            message.msg_id = msgId;
            message.payload = exact.get();
            message.payload_len = static_cast<uint16_t>(payload.size());
            plugin->process(system, &message);
        }
        plugin->process(system, nullptr);
        plugin->finalizeReports();
    }
    pwr::resetCPUEntityMap();
    pwr::UniqueId::destroy();
    return 0;
}
