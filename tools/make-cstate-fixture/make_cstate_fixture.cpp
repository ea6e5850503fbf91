// make-cstate-fixture <script.txt> <out.pv2>
//
// Writes a result file of traced states from a text script: the CPU C-state plug-in in traced
// mode and the GPU P-states the operating system traces. Blank lines and lines starting with
// '#' are ignored; the other lines are, with times in ticks of the 10 MHz timestamp clock:
//   cpu <cpu> <core>                  a CPU of package 0 in the topology
//   start <tsc> / stop <tsc>          the collection's start and stop
//   fms <family> <model> <stepping>   the processor's identity (numbers as 6 or 0x8c)
//   igfx <device id>                  the integrated GPU's device ID (none without it)
//   inferred <states>                 the INFERRED-STATES list, e.g. CC1
//   irq <number> <name>               a row of the interrupts listing (two CPU columns)
//   thread <pid> <tid> <name>         a per-thread name file /proc/<pid>/task/<tid>/comm
//   sample <tsc> <cpu> <cc0> <cc6>    counter values in ticks (written x 280, the ratio of the
//                                     2,800 MHz base frequency to the clock)
//   wakeup <tsc> <cpu> <KIND> [int32 ...]   a wakeup event of that kind with its values
//   gfx-init <key> <value>            an init value of the graphics P-state metric
//   gfx-pstate <tsc> <path> <value>   a traced GPU P-state, e.g. /gpu new_freq=300 (a trace
//                                     point's text, recorded when the trace point fires)
// The listing and the name files are written at the collection's start. The CPU C-state
// plug-in's records are written only when the script has lines of its own (inferred, irq,
// thread, sample, wakeup); those of the graphics plug-in only when it has gfx- lines.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "buffer/pv_buffer.h"
#include "buffer/pv_extensible_backing_store.h"
#include "framework/metadata.h"
#include "framework/plugin_environment.h"
#include "framework/pmt_helpers.h"
#include "framework/system_metadata.h"
#include "plugins/core/results/pva2_result_file.h"
#include "runtime/logging.h"

#include "../tool_help.h"

namespace {

constexpr const char* kCStatePluginUUID = "3b925830-5316-11e4-916c-0800200c9a66";
constexpr const char* kGraphicsPluginUUID = "d7d3be49-62c8-4f43-bf23-f14b1f099585";
constexpr int kCStatePluginId = 1;
constexpr int kGraphicsPluginId = 2;
constexpr uint64_t kCounterScale = 280;  // 2,800 MHz counters against a 10 MHz clock
constexpr uint8_t kCStateMsg = 5;
constexpr uint8_t kProcNamesMsg = 6;
constexpr uint8_t kIrqNamesMsg = 7;
constexpr uint8_t kTracedGfxPStateMsg = 1;  // of the graphics plug-in's P-state metric 0
// The wakeup kinds, each its own message id of metric 2.
const std::vector<std::string> kWakeupKinds = {"IRQ", "HRTIMER",   "TIMER",        "SCHED",
                                               "IPI", "WORKQUEUE", "PROCESS_FORK", "PROCESS_EXIT"};

pwr::MsgMetadata* message(int pluginId, int metricId, int msgId, const std::string& name,
                          const std::vector<std::string>& operations, const std::string& keyword,
                          uint32_t size, const std::string& trigger) {
    auto* metadata = new pwr::MsgMetadata(pluginId, metricId, msgId);
    metadata->setCapName(pluginId == kGraphicsPluginId ? "hw-igfx-pstate" : "cpu-c-state");
    metadata->setCapGroups({pluginId == kGraphicsPluginId ? "gfx" : "cpu"});
    metadata->setMsgName(name);
    for (const std::string& operation : operations) {
        metadata->addMetaValue(new pwr::OperationMetadata(operation, keyword, size));
    }
    pwr::PWSet<std::string> triggers;
    triggers.insert(trigger);
    metadata->setTriggers(triggers);
    return metadata;
}

void put16(std::vector<uint8_t>& bytes, std::size_t n) {
    bytes.push_back(static_cast<uint8_t>(n & 0xFF));
    bytes.push_back(static_cast<uint8_t>((n >> 8) & 0xFF));
}

// A file payload: the number of pairs, then each path and content with its length.
std::vector<uint8_t> filePayload(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::vector<uint8_t> bytes;
    put16(bytes, pairs.size());
    for (const auto& [path, content] : pairs) {
        for (const std::string* text : {&path, &content}) {
            put16(bytes, text->size() + 1);
            bytes.insert(bytes.end(), text->begin(), text->end());
            bytes.push_back(0);
        }
    }
    return bytes;
}

void put(pwr::PVBuffer& buffer, uint64_t tsc, uint16_t cpu, uint8_t pluginId, uint8_t metricId, uint8_t msgId,
         const std::vector<uint8_t>& payload) {
    pv_driver_msg record{};
    record.tsc = tsc;
    record.cpuidx = cpu;
    record.plugin_id = pluginId;
    record.metric_id = metricId;
    record.msg_id = msgId;
    record.payload_len = static_cast<uint16_t>(payload.size());
    record.payload = const_cast<uint8_t*>(payload.data());
    buffer.put_msg(&record, cpu);
}

template <typename T>
void append(std::vector<uint8_t>& bytes, T value) {
    const auto* raw = reinterpret_cast<const uint8_t*>(&value);
    bytes.insert(bytes.end(), raw, raw + sizeof(value));
}

// A number as configuration files write it: decimal, or hexadecimal after 0x.
bool readNumber(std::istream& in, uint32_t& value) {
    std::string text;
    return static_cast<bool>(in >> text) && pwr::tryStringToNumber<uint32_t>(text, value);
}

struct Event {
    uint64_t tsc;
    uint16_t cpu;
    uint8_t pluginId;
    uint8_t metricId;
    uint8_t msgId;
    std::vector<uint8_t> payload;
};

}  // namespace

int main(int argc, char** argv) {
    if (pwr::tools::printToolHelpWhenAsked(argc, argv, "make-cstate-fixture <script.txt> <out.pv2>",
                                           "Writes a .pv2 result file of traced core C-states, wakeup events and GPU P-states from a text script.")) {
        return 0;
    }
    if (argc != 3) {
        std::cerr << "usage: make-cstate-fixture <script.txt> <out.pv2>\n";
        return 2;
    }
    std::ifstream script(argv[1]);
    if (!script) {
        std::cerr << "cannot read " << argv[1] << "\n";
        return 1;
    }
    pwr::SystemMetadata system;
    system.appVersion = (2026u << 16) | (1u << 8);
    system.platformName = "FMS=VESSAMOR";
    system.hostName = "fixture";
    system.pvaClockFreqMHz = 10.0f;
    system.baseFreqMHz = 2800.0f;
    bool cStates = false;
    pwr::MetricMetadata* gfxInit = nullptr;
    std::string inferred;
    std::string listing = "           CPU0       CPU1\n";
    std::vector<std::pair<std::string, std::string>> threads;
    std::vector<Event> events;
    std::string line;
    int lineNumber = 0;
    while (std::getline(script, line)) {
        ++lineNumber;
        std::istringstream in(line);
        std::string word;
        if (!(in >> word) || word[0] == '#') {
            continue;
        }
        bool ok = true;
        cStates = cStates || word == "inferred" || word == "irq" || word == "thread" || word == "sample" ||
                  word == "wakeup";
        if (word == "cpu") {
            int cpu = 0;
            int core = 0;
            ok = static_cast<bool>(in >> cpu >> core);
            system.cpuTopology.addNode(cpu, core, -1, 0);
        } else if (word == "start") {
            ok = static_cast<bool>(in >> system.startTSC);
        } else if (word == "stop") {
            ok = static_cast<bool>(in >> system.stopTSC);
        } else if (word == "fms") {
            uint32_t family = 0;
            uint32_t model = 0;
            uint32_t stepping = 0;
            ok = readNumber(in, family) && readNumber(in, model) && readNumber(in, stepping);
            ok = ok && family <= 0xFF && model <= 0xFF && stepping <= 0xFF;
            system.fms.family = static_cast<uint8_t>(family);
            system.fms.model = static_cast<uint8_t>(model);
            system.fms.stepping = static_cast<uint8_t>(stepping);
        } else if (word == "igfx") {
            ok = readNumber(in, system.iGfxDeviceID);
        } else if (word == "gfx-init") {
            std::string key;
            std::string value;
            ok = static_cast<bool>(in >> key >> value);
            if (gfxInit == nullptr) {
                gfxInit = new pwr::MetricMetadata(kGraphicsPluginId, 0);
            }
            gfxInit->addValue(key, value);
        } else if (word == "gfx-pstate") {
            Event event{0, 0, kGraphicsPluginId, 0, kTracedGfxPStateMsg, {}};
            std::string path;
            std::string value;
            ok = static_cast<bool>(in >> event.tsc >> path >> value);
            event.payload = filePayload({{path, value}});
            events.push_back(event);
        } else if (word == "inferred") {
            ok = static_cast<bool>(in >> inferred);
        } else if (word == "irq") {
            std::string number;
            std::string name;
            ok = static_cast<bool>(in >> number >> name);
            listing += "  " + number + ":   1   2   IO-APIC   " + name + "\n";
        } else if (word == "thread") {
            std::string pid;
            std::string tid;
            std::string name;
            ok = static_cast<bool>(in >> pid >> tid >> name);
            threads.emplace_back("/proc/" + pid + "/task/" + tid + "/comm", name);
        } else if (word == "sample") {
            Event event{0, 0, kCStatePluginId, 0, kCStateMsg, {}};
            uint64_t cc0 = 0;
            uint64_t cc6 = 0;
            ok = static_cast<bool>(in >> event.tsc >> event.cpu >> cc0 >> cc6);
            append<uint64_t>(event.payload, cc0 * kCounterScale);
            append<uint64_t>(event.payload, cc6 * kCounterScale);
            events.push_back(event);
        } else if (word == "wakeup") {
            Event event{0, 0, kCStatePluginId, 2, 0, {}};
            std::string kind;
            ok = static_cast<bool>(in >> event.tsc >> event.cpu >> kind);
            std::size_t index = 0;
            while (index < kWakeupKinds.size() && kWakeupKinds[index] != kind) {
                ++index;
            }
            ok = ok && index < kWakeupKinds.size();
            event.msgId = static_cast<uint8_t>(10 + index);
            int32_t value = 0;
            while (in >> value) {
                append<int32_t>(event.payload, value);
            }
            events.push_back(event);
        } else {
            ok = false;
        }
        if (!ok) {
            delete gfxInit;
            std::cerr << argv[1] << ":" << lineNumber << ": cannot read \"" << line << "\"\n";
            return 1;
        }
    }

    pwr::StderrLogger errors;
    PluginEnvironment environment;
    environment.setErrorLogger(&errors);
    environment.setDebugLogger(&errors);
    g_pluginEnvironment = &environment;

    std::vector<pwr::Metadata*> metadata;
    const uint64_t cpus = system.cpuTopology.getNumThreads();
    pwr::PVBuffer buffer(new pwr::PVExtensibleBackingStore(), cpus == 0 ? 1 : cpus);
    if (cStates) {
        system.sidToUUID[kCStatePluginId] = kCStatePluginUUID;
        auto* metric = new pwr::MetricMetadata(kCStatePluginId, 0);
        metric->addValue("INFERRED-STATES", inferred);
        metadata.push_back(metric);
        metadata.push_back(message(kCStatePluginId, 0, kCStateMsg, "HW-CPU-CSTATE_CC0",
                                   {"HW-CPU-CSTATE_CC0_MSR", "HW-CPU-CSTATE_CC6_MSR"}, "MSR", 8,
                                   "TRACEPOINT"));
        metadata.push_back(message(kCStatePluginId, 0, kProcNamesMsg, "PROC-NAMES", {"PROC-NAMES_FILE"},
                                   "FILE", 0, "BEGIN"));
        metadata.push_back(
            message(kCStatePluginId, 0, kIrqNamesMsg, "IRQ-NAMES", {"IRQ-NAMES_FILE"}, "FILE", 0, "BEGIN"));
        for (std::size_t k = 0; k < kWakeupKinds.size(); ++k) {
            metadata.push_back(message(kCStatePluginId, 2, static_cast<int>(10 + k),
                                       "WAKEUP_" + kWakeupKinds[k], {kWakeupKinds[k]}, "TRACE", 0,
                                       "TRACEPOINT"));
        }
        put(buffer, system.startTSC, 0, kCStatePluginId, 0, kIrqNamesMsg,
            filePayload({{"/proc/interrupts", listing}}));
        if (!threads.empty()) {
            put(buffer, system.startTSC, 0, kCStatePluginId, 0, kProcNamesMsg, filePayload(threads));
        }
    }
    if (gfxInit != nullptr || std::any_of(events.begin(), events.end(), [](const Event& event) {
            return event.pluginId == kGraphicsPluginId;
        })) {
        system.sidToUUID[kGraphicsPluginId] = kGraphicsPluginUUID;
        if (gfxInit != nullptr) {
            metadata.push_back(gfxInit);
            gfxInit = nullptr;
        }
        metadata.push_back(message(kGraphicsPluginId, 0, kTracedGfxPStateMsg, "TRACED-GFX-PSTATE",
                                   {"HW-IGFX-PSTATE_TRACED-GFX-PSTATE_TRACE"}, "FTRACE", 0, "TRACEPOINT"));
    }
    for (const Event& event : events) {
        put(buffer, event.tsc, event.cpu, event.pluginId, event.metricId, event.msgId, event.payload);
    }
    PVA2ResultFile writer;
    const int result = writer.writeContinuousResult(argv[2], system, metadata, buffer);
    for (pwr::Metadata* record : metadata) {
        delete record;
    }
    g_pluginEnvironment = nullptr;
    return result == 0 ? 0 : 1;
}
