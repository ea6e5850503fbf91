// Collection configuration parsing: a generated file of 20,000 statements read through the
// parser as a run reads its configuration, and the resolution of every platform's messages.
//
//   bench_config_parser           20,000 statements
//   bench_config_parser --quick   2,000 statements, one short run each
//
// The file has 40 platforms (20 families, each with a child that extends it) with FMS and
// PCI specifiers, and per platform 5 feature prefixes with a capability and messages that
// read counters at BEGIN and END, a constant message, a GROUP and a SOURCE statement.
// Reported beside Google Benchmark's figures: statements (per parse) and statements_per_s.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../tests/common/config/config_test_support.h"
#include "../tests/support/quiet_environment.h"
#include "config/pv_config_file_parser.h"
#include "framework/platform_vendor.h"

namespace {

// Holds the wanted number of statements until main replaces it with the number writeConfig wrote;
// the benchmarks report the second.
int g_statements = 20'000;
std::string g_file;

// Family 3 gives P3 for the parent and P3-LITE for the child. BM_ResolveMessages builds its
// queries with the same function, so the names match the file.
std::string platformName(int family, bool child) {
    return "P" + std::to_string(family) + (child ? "-LITE" : "");
}

// Writes the statements; returns how many were written.
int writeConfig(const std::string& path, int wanted) {
    // Mode "w" empties a file left by an earlier run. If it cannot be opened, the result 0 becomes
    // g_statements.
    FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) {
        return 0;
    }
    int written = 0;
    std::fprintf(file, "ALL_F0_CAPABILITY_COMMAND-LINE_VALUE=feature-0\n");
    ++written;
    // The target is checked between families only, so each started family gets both its platforms
    // and the count may overshoot. Round 0 writes 1 + 20 x 84 = 1,681 statements and each later
    // full round 20 x 50 = 1,000. For 20,000 wanted, round 18 ends at 19,681 and seven families of
    // round 19 bring it to 20,031.
    for (int round = 0; written < wanted; ++round) {
        for (int family = 0; family < 20 && written < wanted; ++family) {
            for (const bool child : {false, true}) {
                const std::string p = platformName(family, child);
                // Platform identities and feature settings are written once, in round 0; later
                // rounds only add messages to the same features.
                if (round == 0) {
                    std::fprintf(file, "%s_MODEL_FMS_CONSTANT_VALUE=6.%d%s\n", p.c_str(), family + 1,
                                 child ? ".2" : "");
                    // The device numbers differ for all 40 platforms: family 0 has 0x100 and
                    // 0x101, family 19 has 0x126 and 0x127.
                    std::fprintf(file, "%s_MODEL_PCI_CONSTANT_VALUE=VENDOR=0x%x,DEVICE=0x%x\n", p.c_str(),
                                 static_cast<unsigned>(pwr::PLATFORM_VENDOR_ID), 0x100 + family * 2 + (child ? 1 : 0));
                    written += 2;
                }
                for (int prefix = 0; prefix < 5; ++prefix) {
                    const std::string f = "F" + std::to_string(prefix);
                    // A child's messages have tags of their own, so that they add to its parent's.
                    const std::string m = (child ? "L" : "M") + std::to_string(round);
                    if (round == 0) {
                        std::fprintf(file, "%s_%s_CAPABILITY_HELP-STRING_VALUE=feature %d of %s\n", p.c_str(),
                                     f.c_str(), prefix, p.c_str());
                        std::fprintf(file, "%s_%s_INHERIT_MODE_VALUE=%s\n", p.c_str(), f.c_str(),
                                     child ? "EXTEND" : "OVERRIDE");
                        std::fprintf(file, "%s_%s_%sLIMITS_CONSTANT_MAX=%d\n", p.c_str(), f.c_str(),
                                     child ? "L" : "", prefix * 10);
                        written += 3;
                    }
                    // In round 3 the messages of a parent are M3, M3X, which names M3 as its
                    // source, and M3G, which names M3X as its group. The round in the tag keeps
                    // the names of different rounds apart.
                    std::fprintf(file, "%s_%s_%s_MSG_READ-WHEN=BEGIN,END\n", p.c_str(), f.c_str(), m.c_str());
                    std::fprintf(file, "%s_%s_%s_COUNTER_INDEX=%d\n", p.c_str(), f.c_str(), m.c_str(), round);
                    std::fprintf(file, "%s_%s_%s_COUNTER_OFFSET=0x%x\n", p.c_str(), f.c_str(), m.c_str(),
                                 round * 8);
                    std::fprintf(file, "%s_%s_%sX_MSG_SOURCE=%s   # a copy\n", p.c_str(), f.c_str(),
                                 m.c_str(), m.c_str());
                    std::fprintf(file, "%s_%s_%sG_MSG_GROUP=%sX\n", p.c_str(), f.c_str(), m.c_str(),
                                 m.c_str());
                    // Must equal the number of statements printed above, because the loops end by
                    // this count and the rate is computed from it.
                    written += 5;
                }
            }
        }
    }
    std::fclose(file);
    return written;
}

void BM_ParseConfig(benchmark::State& state) {
    pwr::test::TestCollectors collectors;
    pwr::PVConfigFileParser& parser = *pwr::PVConfigFileParser::instance();
    for (auto _ : state) {
        if (parser.parse({g_file}, collectors.all(), collectors.system) != 0) {
            // SkipWithError does not leave the loop by itself, so the break is needed.
            state.SkipWithError("the generated file does not parse");
            break;
        }
    }
    parser.destroy();
    state.counters["statements"] = g_statements;
    // The counter is given per parse; the flag multiplies it by the iterations and divides by the
    // elapsed time.
    state.counters["statements_per_s"] =
        benchmark::Counter(static_cast<double>(g_statements), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ResolveMessages(benchmark::State& state) {
    pwr::test::TestCollectors collectors;
    pwr::PVConfigFileParser& parser = *pwr::PVConfigFileParser::instance();
    // Parsing happens once before the timed loop, so only the lookups are measured.
    if (parser.parse({g_file}, collectors.all(), collectors.system) != 0) {
        state.SkipWithError("the generated file does not parse");
        return;
    }
    std::vector<pwr::InputMsg*> messages;
    int64_t resolved = 0;
    for (auto _ : state) {
        for (int family = 0; family < 20; ++family) {
            // Only the child platforms are queried, 20 x 5 = 100 lookups per iteration.
            const std::string names = "FMS=" + platformName(family, true);
            for (int prefix = 0; prefix < 5; ++prefix) {
                // Emptied before each lookup so that size() counts that lookup alone; the vector
                // keeps its capacity.
                messages.clear();
                parser.getMessagesFor(messages, names, "F" + std::to_string(prefix), {"BEGIN", "INIT"},
                                      pwr::COLLECTION_TYPE_NORMAL);
                resolved += static_cast<int64_t>(messages.size());
            }
        }
    }
    parser.destroy();
    // The sum over all iterations is divided by their number, giving the messages of one pass.
    state.counters["messages"] =
        benchmark::Counter(static_cast<double>(resolved), benchmark::Counter::kAvgIterations);
}

BENCHMARK(BM_ParseConfig)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResolveMessages)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args;
    // A writable array, since Initialize takes char** and a string literal is const.
    static char quickTime[] = "--benchmark_min_time=0.05";
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            g_statements = 2'000;
            // Takes the place of --quick, which is this program's own flag and unknown to Google
            // Benchmark.
            args.push_back(quickTime);
        } else {
            args.push_back(argv[i]);
        }
    }
    pwr::test::installQuietEnvironment(PW_LOG_LEVEL_ERROR);
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "bench_config_parser";
    std::filesystem::create_directories(dir);
    g_file = (dir / "generated.cfg").string();
    // Has to run before the benchmarks, which read both the file and the updated count.
    g_statements = writeConfig(g_file, g_statements);

    // Initialize removes the flags it recognises and lowers the count, so it gets a variable of
    // its own.
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(dir);
    return 0;
}
