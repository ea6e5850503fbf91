// The OS C-state and P-state plug-in over metadata pairs and replayed kernel events of any
// content. Each input is one post-processing run: metadata records, initReports, events,
// the end of the data and finalizeReports. Whatever the bytes, nothing reads outside a
// payload and nothing is indexed outside its table.
//
// Input: a feature byte (bit 0 the C-state feature, bit 1 the P-state feature), a count byte
// of metadata records, each an item count and per item a key fragment index and a value
// text (a length byte and its bytes); then events until the input ends: cpu, class, opcode,
// event id (one byte: 42 and 37 come up often), a timestamp step (two bytes), a user-data
// length (one byte), a declared length offset and that many bytes.
//
// The symbol resolver here knows the modules of the events but opens no image file: it
// names an address by its module and "Unknown" outside every module. Error texts and
// wide-text conversion are plain stand-ins.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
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
#include "os/trace_event.h"
#include "plugins/core/os_traced/kernel_event.h"
#include "plugins/core/os_traced/os_cpu_cp_state.h"
#include "plugins/core/tracing/symbol_resolver.h"
#include "runtime/data_handle.h"
#include "runtime/entity_handle.h"
#include "runtime/system_info.h"
#include "runtime/unique_id.h"

// The fuzz target runs without a machine or a driver. The replay program links the whole
// product, whose own services serve instead (and find no machine there either).
#ifndef PAVRIT_FUZZ_REPLAY
namespace pwr {

std::string formatErrorMessageWithoutLineEnd(uint32_t code) {
    return "error " + std::to_string(code);
}

std::string wStringToString(const std::wstring& text) {
    std::string out;
    for (const wchar_t c : text) {
        out += c < 0x80 ? static_cast<char>(c) : '?';
    }
    return out;
}

}  // namespace pwr

SymbolResolver& SymbolResolver::instance() {
    static SymbolResolver resolver;
    return resolver;
}

void SymbolResolver::removeModule(int processId, uint64_t base) {
    m_modules[processId].erase(base);
}

std::string SymbolResolver::resolve(int processId, uint64_t address) {
    char text[64];
    for (const int process : {processId, 0}) {
        const ModuleTable& table = m_modules[process];
        auto module = table.upper_bound(address);
        if (module != table.begin() && address < (--module)->second.end) {
            std::snprintf(text, sizeof(text), "!0x%016" PRIX64, address);
            return module->second.path.substr(module->second.path.rfind('\\') + 1) + text;
        }
    }
    std::snprintf(text, sizeof(text), "\"Unknown\"!0x%016" PRIX64, address);
    return text;
}

void SymbolResolver::reset() {
    m_modules.clear();
}
#endif  // PAVRIT_FUZZ_REPLAY

namespace {

class Input {
  public:
    Input(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool empty() const { return m_position >= m_size; }
    uint8_t byte() { return m_position < m_size ? m_data[m_position++] : 0; }
    std::string text() {
        const std::vector<uint8_t> raw = bytes(byte());
        return std::string(raw.begin(), raw.end());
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

const char* const kKeys[] = {"MWAIT-HINT_0x00",      "MWAIT-HINT_0x20",      "MWAIT-HINT_",
                             "ACPI-CSTATE-INFO",     "THREAD-INIT-CSTATE:0", "THREAD-INIT-CSTATE:",
                             "THREAD-INIT-PSTATE:1", "THREAD-INIT-PSTATE:9", "OTHER"};
const pwr::os::Guid kClasses[] = {
    os_traced::kPowerClass,  os_traced::kPerfInfoClass, os_traced::kThreadClass, os_traced::kProcessClass,
    os_traced::kImageClass, {0x331c3b3a, 0x2005, 0x44c2, {0xac, 0x5e, 0x77, 0x22, 0x0c, 0x37, 0xd6, 0xb4}}};
const uint8_t kOpcodes[] = {57, 58, 51, 66, 67, 68, 69, 79, 81, 91, 36, 1, 2, 3, 10};

class NullWriter : public WriterPlugin {
  public:
    NullWriter() : WriterPlugin("null-writer") {}
    int openOutput(const std::string&, bool) override { return 0; }
    int closeOutput() override { return 0; }
};

struct Process {
    NullWriter writer;
    WriterStream::WriterSet writers{&writer};
    WriterStream* stream = PluginFrameworkTestAccess::newStream(writers);

    Process() {
        pwr::test::installQuietEnvironment(PW_LOG_LEVEL_ERROR);
        g_pluginEnvironment->setWriterStream(stream);
        g_pluginEnvironment->setDefaultClockToTSCRatio(1.0f, 1.0f);
        g_pluginEnvironment->setResultFilePrefix("/dev/null/os-cpu-cp-state-fuzz");
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Process process;
    pwr::UniqueId::initialize();
    Input in(data, size);
    pwr::SystemMetadata system;
    for (int thread = 0; thread < 4; ++thread) {
        system.cpuTopology.addNode(thread, thread / 2, -1, 0);
    }
    system.pvaClockFreqMHz = 10.0f;
    system.startTSC = 100;
    system.stopTSC = 1000000;
    pwr::DataHandleProvider::initTopology(system);
    {
        OsCpuCPState plugin;
        plugin.setSID(1);
        plugin.beginRun(pwr::RunPhase::kPostProcessing);
        const uint8_t features = in.byte();
        std::vector<std::pair<std::string, std::string>> fixed;
        if ((features & 1) != 0) {
            fixed.emplace_back("MWAIT-HINT_0x00", "0xF0:1");
        }
        if ((features & 2) != 0) {
            fixed.emplace_back("THREAD-INIT-PSTATE:0", "800");
        }
        for (const auto& [key, value] : fixed) {
            pwr::MetricMetadata record(1, 1);
            record.addValue(key, value);
            plugin.processMetadata(&record);
        }
        const int records = in.byte() % 6;
        for (int i = 0; i < records; ++i) {
            pwr::MetricMetadata record(1, 1);
            const int items = in.byte() % 6;
            for (int j = 0; j < items; ++j) {
                const std::string key = kKeys[in.byte() % std::size(kKeys)];
                record.addValue(key, in.text());
            }
            plugin.processMetadata(&record);
        }
        plugin.initReports(process.stream, system);
        pv_driver_msg message{};
        uint64_t tsc = 1000;
        while (!in.empty()) {
            const uint8_t cpu = in.byte();
            const uint8_t kind = in.byte();
            const uint8_t opcode = in.byte();
            const uint8_t id = in.byte();
            tsc += uint64_t{in.byte()} | (uint64_t{in.byte()} << 8);
            const uint8_t declared = in.byte();
            const std::vector<uint8_t> user = in.bytes(in.byte());
            pwr::os::EventRecord record;
            record.eventHeader.timeStamp = tsc;
            record.eventHeader.providerId = kClasses[kind % std::size(kClasses)];
            record.eventHeader.eventDescriptor.id = (id & 0x80) != 0 ? ((id & 1) != 0 ? 42 : 37) : id;
            record.eventHeader.eventDescriptor.opcode = (opcode & 0x80) != 0 ? opcode : kOpcodes[opcode % std::size(kOpcodes)];
            record.bufferContext.processorIndex = (cpu & 0x80) != 0 ? static_cast<uint16_t>(cpu << 4) : cpu % 6;
            record.userDataLength = static_cast<uint16_t>(user.size() + declared % 4 - (declared & 4));
            record.userData = nullptr;
            // The whole record, or a truncated one when the kind byte says so; in a buffer of
            // exactly its length, so that reading past it is caught.
            const size_t recordBytes = (kind & 0x80) != 0 ? kind % 112 : sizeof(record);
            const size_t length = recordBytes + user.size();
            std::unique_ptr<uint8_t[]> exact(length == 0 ? nullptr : new uint8_t[length]);
            if (length != 0) {
                std::memcpy(exact.get(), &record, recordBytes);
                if (!user.empty()) {
                    std::memcpy(exact.get() + recordBytes, user.data(), user.size());
                }
            }
            message.tsc = tsc;
            message.cpuidx = record.bufferContext.processorIndex;
            message.plugin_id = 1;
            message.metric_id = 1 + (kind & 1);
            message.payload = exact.get();
            message.payload_len = static_cast<uint16_t>(length);
            plugin.process(system, &message);
        }
        plugin.process(system, nullptr);
        plugin.finalizeReports();
        plugin.beginRun(pwr::RunPhase::kPostProcessing);
    }
    SymbolResolver::instance().reset();
    pwr::resetCPUEntityMap();
    pwr::UniqueId::destroy();
    return 0;
}
