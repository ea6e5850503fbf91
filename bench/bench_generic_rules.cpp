// The generic metric rules at post-processing: the demo platform's core C-state rules
// (one message of two 8-byte counters, a residency group of two measured states and the
// inferred one, scaled from 100 MHz counts to 10 MHz ticks) take messages through
// GenericRuleSet::process into their container, which is finalised at the end. Reports
// messages per second and the peak resident memory of the process.
//
// Quick by default (1,000,000 messages). PAVRIT_BENCH_FULL=1 takes 10,000,000, whose peak
// memory should be that of the quick run:
//   build/bench/bench_generic_rules && PAVRIT_BENCH_FULL=1 build/bench/bench_generic_rules
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/metric_bench_setup.h"
#include "controller/generic_rules/generic_rule_set.h"
#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "framework/plugin.h"
#include "framework/plugin_environment.h"
#include "framework/system_metadata.h"
#include "framework/writer_stream.h"
#include "runtime/data_handle.h"
#include "runtime/unique_id.h"

namespace {

constexpr uint64_t kInterval = 1'000'000;  // ticks between polls: 100 ms at 10 MHz

int64_t messageCount() {
    return bench::countFor(1'000'000, 10'000'000);
}

// The process set-up a post-processing has: an environment with a writer stream, the data
// model and the run's metadata.
struct Setup : bench::MetricSetup {
    Setup() {
        metadata.pvaClockFreqMHz = 10.0f;
        pwr::DataHandleProvider::initTopology(metadata);
    }
};

const GenericRuleSet::Pairs kRules = {
    {"CSTATE_C1_CALC-SCALE", "@C1CTR"},
    {"CSTATE_C1_CALC-DESCRIPTION", "core in C1"},
    {"CSTATE_C6_CALC-SCALE", "@C6CTR"},
    {"CSTATE_C6_CALC-DESCRIPTION", "core in C6"},
    {"CSTATE_C0_CALC-DESCRIPTION", "core active (inferred)"},
    {"CSTATE_xtal_MHZ", "100"},
    {"CSTATE_core0_REPORT-GROUP", "C1,C6,C0"},
    {"CSTATE_core0_REPORT-SEMANTIC", "RESIDENCY"},
    {"CSTATE_core0_REPORT-TABLE-NAME", "Core C-State Residency"},
    {"CSTATE_core0_REPORT-EVENT-NAME", "C-State"},
    {"CSTATE_core0_REPORT-METRIC-TAG", "CORE-CSTATE"},
    {"CSTATE_core0_REPORT-TSC-SCALING-FACTOR", "@TSC / @xtal"},
};

using Clock = std::chrono::steady_clock;

void BM_CoreCStateRules(benchmark::State& state) {
    static Setup setup;
    const int64_t count = messageCount();
    Clock::duration processing{};
    Clock::duration finalising{};
    for (auto _ : state) {
        std::vector<pwr::Metadata*> records;
        {
            GenericRuleSet checker;
            std::vector<pwr::InputMsg*> messages;
            if (checker.initializeCollection(messages, records, kRules) != 0) {
                state.SkipWithError("the rules were refused");
                return;
            }
        }
        auto* message = new pwr::MsgMetadata(1, 0, 0);
        message->setCapName("core-cstates");
        message->addMetaValue(new pwr::OperationMetadata("CSTATE_C1CTR_MSR", "MSR", 8));
        message->addMetaValue(new pwr::OperationMetadata("CSTATE_C6CTR_MSR", "MSR", 8));
        records.push_back(message);

        GenericRuleSet rules;
        for (const pwr::Metadata* record : records) {
            rules.processMetadata(record);
        }
        if (rules.initReports(setup.stream, setup.metadata) != 0) {
            state.SkipWithError("the reports could not be set up");
            return;
        }
        uint64_t payload[2] = {0, 0};
        pv_driver_msg record{};
        record.payload_len = sizeof(payload);
        record.payload = reinterpret_cast<uint8_t*>(payload);
        const Clock::time_point start = Clock::now();
        for (int64_t poll = 1; poll <= count; ++poll) {
            const uint64_t tsc = static_cast<uint64_t>(poll) * kInterval;
            // C1 a quarter and C6 half of the time, counted at 100 MHz, with a little jitter.
            payload[0] = tsc * 10 / 4 + static_cast<uint64_t>(poll % 7);
            payload[1] = tsc * 10 / 2 + static_cast<uint64_t>(poll % 5);
            record.tsc = tsc;
            if (rules.process(&record) != 0) {
                state.SkipWithError("a message failed");
                return;
            }
        }
        const Clock::time_point processed = Clock::now();
        for (const auto& [name, group] : rules.getGroups()) {
            benchmark::DoNotOptimize(group->finalize());
        }
        processing += processed - start;
        finalising += Clock::now() - processed;
        for (pwr::Metadata* made : records) {
            delete made;
        }
    }
    bench::reportFeedAndFinalize(state, "messages_per_s", count, processing, finalising);
}

BENCHMARK(BM_CoreCStateRules)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
