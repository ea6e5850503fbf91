// The Type-C plug-ins' sample paths: port-status samples of four ports, every port's value
// changing at every sample, through TcssIOMTelem's nine port reports; and TCx telemetry
// samples (two states' residency and entry counters and the TCCold status) through TypeCTelem,
// each into its containers, finalised at the end. Each runs 100,000 samples and then
// 1,000,000 (10,000,000 with PAVRIT_BENCH_FULL=1): the rate, the heap allocations per sample and
// the peak resident memory, which stays as it was after the first run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "bench/metric_bench_setup.h"
#include "config/writer_interface_config_file_parser.h"
#include "framework/metadata.h"
#include "plugins/platform/typec/tcss_iom_telem.h"
#include "plugins/platform/typec/type_c_telem.h"

namespace {

constexpr uint64_t kPollTicks = 1000000;  // 100 ms of a 10 MHz clock

// The shipped output configuration: the port reports keep only their Total Observed tables.
bench::ProcessorSetup& setup() {
    // One set-up serves all the benchmarks of this program. It has 8 logical processors, two to a
    // core, so 4 cores, and must exist before the output configuration is parsed, because the
    // parser is handed its metadata.
    static bench::ProcessorSetup instance(8, 2);
    static const bool configured =
        pwr::WriterInterfaceConfigFileParser::instance()->parse(
            {std::string(PAVRIT_SOURCE_DIR_DEFAULT) + "/data/output_configs/typec.txt"}, instance.metadata) == 0;
    (void)configured;
    return instance;
}

int64_t countOf(const benchmark::State& state) {
    return state.range(0) == 0 ? bench::countFor(1000000, 10000000) : state.range(0);
}

// The payload pointer leads into the object itself, so a copied Sample would still point at the
// first one's buffer; the benchmarks keep one and refill it in place. The 48 bytes hold 12 words,
// of which the largest message here uses 9.
struct Sample {
    uint8_t payload[48] = {};
    pv_driver_msg message{};

    Sample(uint16_t length, uint8_t metricId, uint8_t msgId) {
        message.plugin_id = 1;
        message.metric_id = metricId;
        message.msg_id = msgId;
        message.payload_len = length;
        message.payload = payload;
    }
    void word(std::size_t index, uint32_t value) { std::memcpy(payload + 4 * index, &value, 4); }
};

// The position of a name fixes where its value lies: an operation is 4 bytes wide, so names[i]
// belongs to word(i), and the payload length has to be 4 times the number of names, as with 4
// names and 16 bytes for the port status.
void describe(MetricPlugin& plugin, int metricId, int msgId, const std::vector<std::string>& names) {
    pwr::MsgMetadata record(1, metricId, msgId);
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto* operation = new pwr::OperationMetadata(names[i], "MMIO", 4);
        operation->setOrgMsgTag("0xfcc1006" + std::to_string(4 * i));
        record.addMetaValue(operation);
    }
    plugin.processMetadata(&record);
}

void pairs(MetricPlugin& plugin, int metricId, const std::vector<std::pair<std::string, std::string>>& values) {
    for (const auto& [key, value] : values) {
        pwr::MetricMetadata record(1, metricId);
        record.addValue(key, value);
        plugin.processMetadata(&record);
    }
}

void BM_TcssPortStatus(benchmark::State& state) {
    bench::ProcessorSetup& s = setup();
    TcssIOMTelem plugin;
    const std::string port = "TCSS-CFG-STATUS_IOM-PORT-STATUS_";
    std::vector<std::pair<std::string, std::string>> layout = {
        {port + "PORTSTATUS-CONNECTED", "0"}, {port + "PORTSTATUS-DPALT", "1"}, {port + "PORTSTATUS-MASK", "1"}};
    const struct {
        const char* field;
        int startBit;
        const char* names[3];
    } fields[] = {{"PORTCMD", 8, {"Idle", "Busy", nullptr}},       {"ACTIVITYTYPE", 10, {"None", "USB", "DP"}},
                  {"PORTFACING", 12, {"DFP", "UFP", nullptr}},     {"HSLORI", 13, {"Normal", "Flipped", nullptr}},
                  {"DHPDSTS", 14, {"Low", "High", nullptr}},       {"DHPDPENDINGSTS", 15, {"None", "Pending", nullptr}},
                  {"MODETYPE", 4, {"Disconnected", "USB", "DP"}}, {"AUXORI", 16, {"Normal", "Flipped", nullptr}}};
    for (const auto& f : fields) {
        // Start bit and mask say how a field is cut from the status word: for ACTIVITYTYPE, 0x4823
        // gives (0x4823 >> 10) & 3 = 2, named DP, and 0x4413 gives 1, named USB.
        layout.emplace_back(port + f.field + "-STARTBIT", std::to_string(f.startBit));
        layout.emplace_back(port + f.field + "-MASK", "3");
        for (int v = 0; v < 3 && f.names[v] != nullptr; ++v) {
            layout.emplace_back(port + f.field + "-" + f.names[v], std::to_string(v));
        }
    }
    pairs(plugin, 1, layout);
    describe(plugin, 1, 10, {"IOM-PORT-STATUS-0", "IOM-PORT-STATUS-1", "IOM-PORT-STATUS-2", "IOM-PORT-STATUS-3"});
    Sample sample(16, 1, 10);
    const uint32_t values[] = {0x0, 0x4823, 0x1, 0x4413, 0x2, 0x12023, 0x3, 0x8013};
    bench::feedAndFinalize(state, s, plugin, sample.message, countOf(state), [&](int64_t i) {
        sample.message.tsc = kPollTicks * static_cast<uint64_t>(i + 1);
        for (std::size_t port = 0; port < 4; ++port) {
            // Sample i gives a port the entry (i + port) % 8: ports 0 to 3 get entries 0 to 3
            // first, then 1 to 4. Neighbouring entries differ, also from the last back to the
            // first, so no port repeats its value.
            sample.word(port, values[(static_cast<std::size_t>(i) + port) % 8]);
        }
    });
}

void BM_TypeCTcxTelemetry(benchmark::State& state) {
    bench::ProcessorSetup& s = setup();
    TypeCTelem plugin;
    pairs(plugin, 1, {{"TCSS-TCX-TELEM_TCX-METADATA_CALC-SCALE", "19.2"},
                      {"TCSS-TCX-TELEM_TCX-METADATA_CALC-MASK", "0xFFFFFFFF"},
                      {"TCSS-TCX-TELEM_TCX-METADATA_INFERRED-STATE", "TC0"},
                      {"TCSS-TCX-TELEM_TCX-METADATA_TCCOLD-STATE", "TCCold"}});
    describe(plugin, 1, 10, {"TC7-X-RES", "TC7-X-COUNT", "TC10-X-RES", "TC10-X-COUNT", "TCCold-STS"});
    Sample sample(20, 1, 10);
    bench::feedAndFinalize(state, s, plugin, sample.message, countOf(state), [&](int64_t i) {
        const auto n = static_cast<uint32_t>(i);
        sample.message.tsc = kPollTicks * static_cast<uint64_t>(i + 1);
        // The counter wraps at 32 bits: sample 4473 gives 4294080000 and sample 4474 gives 72704,
        // in line with the mask 0xFFFFFFFF above.
        sample.word(0, n * 960000u);  // 50 % of 100 ms in 19.2 MHz ticks
        sample.word(1, n);
        sample.word(2, n * 480000u);
        sample.word(3, n / 2);
        sample.word(4, n % 50 == 0 ? 1 : 0);
    });
}

void BM_TypeCPmTelemetry(benchmark::State& state) {
    bench::ProcessorSetup& s = setup();
    TypeCTelem plugin;
    pairs(plugin, 2, {{"ENTITY-LIST_0", "PCIE0"}, {"ENTITY-LIST_1", "PCIE1"}, {"ENTITY-LIST_2", "FLK0"}});
    describe(plugin, 2, 15,
             {"NUM-PMREQ-IP0", "NUM-PMREQ-IP1", "NUM-PMREQ-IP2", "ACC-LTR-IP0", "ACC-LTR-IP1", "ACC-LTR-IP2",
              "LTR-LIMIT-IP0", "LTR-LIMIT-IP1", "LTR-LIMIT-IP2"});
    Sample sample(36, 2, 15);
    bench::feedAndFinalize(state, s, plugin, sample.message, countOf(state), [&](int64_t i) {
        const auto n = static_cast<uint32_t>(i);
        sample.message.tsc = kPollTicks * static_cast<uint64_t>(i + 1);
        // Words lie by kind, then by IP, in the order given to describe: counts in 0 to 2,
        // accumulated values in 3 to 5, limits in 6 to 8. A sample adds 4 to the count and 10000
        // to the sum, thus 2500 for each one counted, under the constant 3000. The sum first wraps
        // at n = 429497.
        for (std::size_t ip = 0; ip < 3; ++ip) {
            sample.word(ip, 4 * n);
            sample.word(3 + ip, 10000 * n);
            sample.word(6 + ip, 3000);
        }
    });
}

}  // namespace

// The short run comes first because the peak memory is that of the whole process and never falls,
// so only growth beyond it shows. Timestamps start over with each iteration while the plug-in
// stays the same, so a single iteration keeps its time running forward.
BENCHMARK(BM_TcssPortStatus)->Arg(100000)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_TypeCTcxTelemetry)->Arg(100000)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_TypeCPmTelemetry)->Arg(100000)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_MAIN();
