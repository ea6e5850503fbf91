// The PCH activity worker over metadata and driver messages of any content. Each input is one
// post-processing run of one feature: metadata records, then the report tables, then messages,
// then the end of the data and the finalisation of the tables. Whatever the keys, values and
// payloads, nothing reads outside a payload and nothing is indexed outside its table.
//
// Input: a byte choosing the feature (metric id 0, 1 or 2); a count byte of metadata records,
// each a kind byte (bit 0: message or metric metadata), a message id byte and an item count,
// then per item a key fragment index and a text (message metadata: operation names; metric
// metadata: a key of a fragment and a text, and a value text); then messages until the input
// ends: a message id, a reset byte (a reason below 6 is announced for the message), a
// timestamp step (two bytes), a payload length (one byte) and that many payload bytes.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../tests/common/framework/framework_test_access.h"
#include "../tests/support/quiet_environment.h"
#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "framework/plugin.h"
#include "framework/system_metadata.h"
#include "framework/writer_stream.h"
#include "plugins/core/platform_controller/pch_active_instance.h"
#include "runtime/data_handle.h"
#include "runtime/entity_handle.h"
#include "os/device_io.h"
#include "runtime/unique_id.h"

// The fuzz target runs without a machine or a driver. The replay program links the whole
// product, whose own services serve instead (and find no machine there either).
#ifndef PAVRIT_FUZZ_REPLAY
// Set-up is not fuzzed: no driver answers here.
bool pwr::os::deviceIoControl(DeviceHandle, uint32_t, const void*, uint32_t, void*, uint32_t, uint32_t*) {
    return false;
}
#endif  // PAVRIT_FUZZ_REPLAY

namespace {

class Input {
  public:
    Input(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool empty() const { return m_position >= m_size; }
    uint8_t byte() { return m_position < m_size ? m_data[m_position++] : 0; }
    std::string text() {
        const size_t length = byte();
        const size_t available = std::min(length, m_size - std::min(m_position, m_size));
        std::string out(reinterpret_cast<const char*>(m_data + std::min(m_position, m_size)), available);
        m_position += available;
        return out;
    }
    std::vector<uint8_t> bytes(size_t length) {
        const size_t available = std::min(length, m_size - std::min(m_position, m_size));
        std::vector<uint8_t> out(m_data + m_position, m_data + m_position + available);
        m_position += available;
        return out;
    }

  private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_position = 0;
};

const char* const kNames[] = {"WALLTIME-SLP-S0", "PMC", "SLP-S0", "XHCI", "USB-FUNC-LANE", "USB-RATE-LANE", "", "_"};
const char* const kMessageNames[] = {"PCH-ACTIVE", "PCH-SLPS0", "PCH-MODPHY", ""};
const char* const kKeys[] = {
    "F_X_METHOD-METADATA",         "F_X_SCALE-METADATA",   "F_X_MASK-METADATA",       "F_X_START-BIT-METADATA",
    "F_X_AGGREGATED-LANES-METADATA", "F_X_BYTE-SWAP-METADATA", "F_X_DESCRIPTION-METADATA", "F_LANEFUNC_",
    "F_LANERATE_",                 "F_TSC_DENOMINATOR-TABLE", "F_PMC+SLP-S0_DENOMINATOR-TABLE", "-TABLE",
    "F_MODPHY_MAX-LANE-NUMBER",    "COUNT-OPTION",         "F_ER_ER-POLICY",          "-METADATA",
    "-MAPPING",                    ""};
const char* const kMethods[] = {"DIFF", "INSTANCE", "STATIC", "SLP-S0", "WALLTIME-SLP-S0"};

class NullWriter : public WriterPlugin {
  public:
    NullWriter() : WriterPlugin("null-writer") {}
    int openOutput(const std::string&, bool) override { return 0; }
    int closeOutput() override { return 0; }
};

std::unique_ptr<pwr::Metadata> readMetadata(Input& in, int metricId) {
    const uint8_t kind = in.byte();
    const int msgId = in.byte();
    const int items = in.byte() % 12;
    if ((kind & 1) == 0) {
        auto message = std::make_unique<pwr::MsgMetadata>(11, metricId, msgId);
        message->setMsgName(kMessageNames[(kind >> 1) & 3]);
        for (int i = 0; i < items; ++i) {
            const uint8_t name = in.byte() % std::size(kNames);
            message->addMetaValue(new pwr::OperationMetadata(kNames[name] + in.text(), "MMIO", 4));
        }
        return message;
    }
    auto metric = std::make_unique<pwr::MetricMetadata>(11, metricId);
    for (int i = 0; i < items; ++i) {
        const uint8_t key = in.byte();
        std::string text = kKeys[key % std::size(kKeys)];
        const std::size_t marker = text.find("_X_");
        if (marker != std::string::npos) {
            text.replace(marker + 1, 1, kNames[(key >> 5) % std::size(kNames)]);
        }
        text += in.text();
        const uint8_t value = in.byte();
        metric->addValue(text, (value & 0x80) != 0 ? std::string(kMethods[value % 5]) : in.text());
    }
    return metric;
}

struct Process {
    NullWriter writer;
    WriterStream::WriterSet writers{&writer};
    WriterStream* stream = PluginFrameworkTestAccess::newStream(writers);

    Process() {
        pwr::test::installQuietEnvironment(PW_LOG_LEVEL_WARNING);
        g_pluginEnvironment->setWriterStream(stream);
        g_pluginEnvironment->setDefaultClockToTSCRatio(1.0f, 1.0f);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Process process;
    pwr::UniqueId::initialize();
    resetLaneLimit();
    Input in(data, size);
    pwr::SystemMetadata system;
    system.cpuTopology.addNode(0, 0, -1, 0);
    system.pvaClockFreqMHz = 10.0f;
    system.startTSC = 100;
    system.appVersion = 0x07EA0100;
    pwr::DataHandleProvider::initTopology(system);
    {
        const int metricId = in.byte() % 3;
        PCHActiveInstance instance(11, metricId, "pch-ip-active", "PCH Active State", "PCH-IP-ACTIVE", "");
        const int records = in.byte() % 8;
        for (int i = 0; i < records; ++i) {
            std::unique_ptr<pwr::Metadata> record = readMetadata(in, metricId);
            instance.processMetadata(record.get());
        }
        instance.initReport(process.stream, system);
        pv_driver_msg message{};
        uint64_t tsc = 1000;
        while (!in.empty()) {
            message.plugin_id = 11;
            message.metric_id = static_cast<uint8_t>(metricId);
            message.msg_id = in.byte();
            const uint8_t reset = in.byte();
            tsc += uint64_t{in.byte()} | (uint64_t{in.byte()} << 8);
            message.tsc = tsc;
            if (reset < 6) {
                instance.reset(reset, tsc, system);
            }
            std::vector<uint8_t> payload = in.bytes(in.byte());
            // The payload lives in a buffer of exactly its length, so reading past it is caught.
            std::unique_ptr<uint8_t[]> exact(payload.empty() ? nullptr : new uint8_t[payload.size()]);
            if (!payload.empty()) {
                std::memcpy(exact.get(), payload.data(), payload.size());
            }
            message.payload = exact.get();
            message.payload_len = static_cast<uint16_t>(payload.size());
            instance.process(system, &message);
        }
        instance.process(system, nullptr);
        instance.finalizeReports();
    }
    resetLaneLimit();
    pwr::resetCPUEntityMap();
    pwr::UniqueId::destroy();
    return 0;
}
