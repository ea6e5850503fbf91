// The S0ix requirement-block decoder on a generated block of 16,384 DWORDs: 64 requirements of
// 4 DWORDs with every bit named, 3 substates, a mapping table that gives every component a
// B/D/F entry, and a table of another name that fills the block. Each run decodes the stored
// record's pairs (the layout entries and one pair per DWORD) through the worker's
// processMetadata, which splits the block into its tables, then writes the report tables.
// Reports pairs per second over the three steps (of elapsed and of processor time) and the
// peak resident memory; 20 runs in a row (PAVRIT_BENCH_FULL=1: 100).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/metric_bench_setup.h"
#include "framework/metadata.h"
#include "plugins/platform/pmc/s0ix_substate_req_instance.h"

namespace {

constexpr unsigned kRequirements = 64;
constexpr unsigned kDwordsPerRequirement = 4;
constexpr unsigned kRequirementDwords = kRequirements * kDwordsPerRequirement;  // 256
constexpr unsigned kSubstates = 3;
constexpr unsigned kBlockDwords = 16384;

// The stored record of the generated block: layout entries, then one pair per DWORD.
pwr::MetricMetadata makeRecord() {
    pwr::MetricMetadata record(7, 0);
    const std::string p = "S0IX-SUBS-REQ_D_:";
    const char* tables[] = {"LPM Live Status Mask", "BDF Mask Table", "S0ix Requirements Table",
                            "BDF to LPM_REQ Mapping TABLE", "Padding"};
    for (unsigned i = 0; i < 5; ++i) {
        record.addValue(p + "TABLE-KEY:" + std::to_string(i), tables[i]);
    }
    const uint32_t tableDwords = (kRequirementDwords + 1) * kSubstates + 1;
    // Per requirement one id word, one count word and one entry word per component.
    const uint32_t entriesPerBlock = kDwordsPerRequirement * 32;
    const uint32_t mappingDwords = kRequirements * (2 + entriesPerBlock) / 2;
    const uint32_t sizes[] = {kRequirementDwords, kRequirementDwords, tableDwords, mappingDwords,
                              kBlockDwords - 2 * kRequirementDwords - tableDwords - mappingDwords};
    for (unsigned i = 0; i < 5; ++i) {
        record.addValue("S0IX-SUBS-REQ_D:HEADER_" + std::to_string(i), std::to_string(sizes[i]));
        record.addValue(p + "TABLE-SIZE-BITRANGE:" + std::to_string(i), "31:0");
    }
    const std::pair<const char*, const char*> ranges[] = {
        {"SUBSTATE-BITRANGE:S0IX-X", "7:4"},    {"SUBSTATE-BITRANGE:S0IX-Y", "3:0"},
        {"BDF-LPM-BITRANGE:BDF-LPM-ID", "7:0"}, {"BDF-LPM-BITRANGE:BDF-LPM-DWORDS", "7:0"},
        {"BDF-BITRANGE:FUNCTION", "7:0"},       {"BDF-BITRANGE:DEVICE", "12:8"},
        {"BDF-BITRANGE:SAME-IP", "13:13"},      {"BDF-BITRANGE:NEW-DEVICE", "14:14"},
        {"BDF-BITRANGE:SAME-REQ", "15:15"},     {"SUBSTATE-ATTRIBUTE:START-INDEX", "1"},
        {"SUBSTATE-ATTRIBUTE:HEADER-SIZE", "1"}, {"SUBSTATE-ATTRIBUTE:NUM-SUBSTATES", "3"}};
    for (const auto& [key, value] : ranges) {
        record.addValue(p + key, value);
    }
    for (unsigned r = 0; r < kRequirements; ++r) {
        record.addValue(p + "REQ-KEY:" + std::to_string(r) + "[" + std::to_string(kDwordsPerRequirement) + "]",
                        "LPM" + std::to_string(r));
    }
    for (unsigned r = 0; r < kRequirements; ++r) {
        for (unsigned d = 0; d < kDwordsPerRequirement; ++d) {
            for (unsigned bit = 0; bit < 32; ++bit) {
                record.addValue(p + "BIT-MAPPING:" + std::to_string(r) + "[" + std::to_string(d) + "]:B:" +
                                    std::to_string(bit),
                                "IP" + std::to_string(r) + "_" + std::to_string(d) + "_" + std::to_string(bit));
            }
        }
    }

    std::vector<uint32_t> block;
    block.insert(block.end(), 2 * kRequirementDwords, 0xFFFFFFFFu);  // every component live, with B/D/F
    block.push_back(0);
    const uint32_t headers[] = {0x20, 0x21, 0x30};
    for (unsigned s = 0; s < kSubstates; ++s) {
        block.push_back(headers[s]);
        for (unsigned i = 0; i < kRequirementDwords; ++i) {
            block.push_back(0x5A5A5A5Au >> s);
        }
    }
    std::vector<uint16_t> words;
    for (unsigned r = 0; r < kRequirements; ++r) {
        words.push_back(static_cast<uint16_t>(r + 1));
        words.push_back(static_cast<uint16_t>(entriesPerBlock / 2));
        for (unsigned e = 0; e < entriesPerBlock; ++e) {
            words.push_back(static_cast<uint16_t>(((e % 32) << 8) | (1u << (e % 8))));
        }
    }
    for (std::size_t i = 0; i < words.size(); i += 2) {
        block.push_back(words[i] | static_cast<uint32_t>(words[i + 1]) << 16);
    }
    block.resize(kBlockDwords, 0);
    uint64_t address = 0xfe010400;
    for (const uint32_t dword : block) {
        char key[64];
        std::snprintf(key, sizeof(key), "S0IX-SUBS-REQ_D:RAW-DATA:%llx", static_cast<unsigned long long>(address));
        record.addValue(key, std::to_string(dword));
        address += 4;
    }
    return record;
}

double threadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void BM_S0ixRequirementsDecode(benchmark::State& state) {
    static bench::MetricSetup setup;
    setup.environment.setVerbosity(PW_LOG_LEVEL_ERROR);
    const pwr::MetricMetadata record = makeRecord();
    const int64_t runs = bench::countFor(20, 100);
    using Clock = std::chrono::steady_clock;
    Clock::duration spent{};
    double cpuSeconds = 0;
    int failures = 0;
    for (auto _ : state) {
        for (int64_t run = 0; run < runs; ++run) {
            const Clock::time_point start = Clock::now();
            const double cpuStart = threadCpuSeconds();
            S0ixSubstateReqInstance instance(7, 0, "s0ix-subs-req", "S0ix Substate Requirements per B/D/F",
                                             "S0IX-SUBS-REQ");
            failures += instance.processMetadata(&record);
            instance.initReports(setup.stream, setup.metadata);
            S0ixLPM& die = instance.dies().at("D");
            die.generateStaticTables(die.m_reportMetric);
            spent += Clock::now() - start;
            cpuSeconds += threadCpuSeconds() - cpuStart;
        }
    }
    const double pairs = static_cast<double>(record.getValues().size()) * static_cast<double>(runs) *
                         static_cast<double>(state.iterations());
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["pairs"] = static_cast<double>(record.getValues().size());
    state.counters["pairs_per_s"] = pairs / std::chrono::duration<double>(spent).count();
    // On a machine shared with other work the processor time is the fair measure.
    state.counters["pairs_per_cpu_s"] = pairs / cpuSeconds;
    state.counters["runs"] = static_cast<double>(runs);
    state.counters["failed_runs"] = failures;
    state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

BENCHMARK(BM_S0ixRequirementsDecode)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
