// Rows of the removed-sources table for counters: every counter a group's run reads (a
// register, MMIO word, telemetry value or telemetry field that the machine model counts) is
// started near its top, so that it wraps once mid-run, and, where its width lets it pass its
// whole range within a few seconds, polled slower than that. The oracle is the group's
// control run (the shipped model, polled at the default interval), as for every row of the
// table: a wrap of a counter whose width is known is counted modulo its width and moves no
// number; a wrap a feature cannot count, and an interval longer than the counter can
// measure, is time not measured (Unknown, or left out of the time base) with a line that says
// so, never a 0 that an inferred state takes.
//
// Every counter is also reset once mid-run, 2.0 s after the machine's boot in a 3 s run, held to
// a control run as long:
// a step back that no wrap explains is a reset, its interval not measured (Unknown, or left out
// of the time base) with one line naming the feature and the counter, the reading the counter's
// new baseline and every later interval the control's; never a wrap of 2^N counted. The model's
// counter is reset as the hardware resets it (its `resetAtMs`), counting on at its rate and
// behind its gate. Where the feature has a rule of its own for a reading below the last one
// (kOwnRuleCounters), that rule holds: its tables keep every row, each residency within the
// interval around the reset of the control's, and nothing is said lost.
//
// A slow counter (entries counted a few or tens of times a second) started so reads all ones for
// a poll or more as it wraps: it is taken as a value when the next reading continues it.
#pragma once
#include <cmath>
#include <string>
#include <vector>

#include "plugins/removed_sources.h"

namespace pwr::test {

// A counter generator of the model: where it lies (a JSON pointer to its "counter" object),
// the bits it counts in, and its rate.
struct ModelCounter {
    std::string path;
    unsigned width = 64;
    double ratePerSecond = 0.0;
    uint64_t start = 0;
};

// The counters of one generator ("counter", or "fields" holding counters) at `path`.
inline void addCounters(const nlohmann::json& generator, const std::string& path,
                        std::vector<ModelCounter>& out) {
    if (generator.contains("counter")) {
        const nlohmann::json& counter = generator["counter"];
        ModelCounter found{path + "/counter", 64, 0.0};
        if (counter.contains("width")) {
            found.width = static_cast<unsigned>(numberOf(counter["width"]));
        }
        found.ratePerSecond = counter.value("ratePerSecond", 0.0);
        found.start = counter.contains("start") ? numberOf(counter["start"]) : 0;
        out.push_back(found);
    }
    if (generator.contains("fields")) {
        const nlohmann::json& fields = generator["fields"];
        for (std::size_t i = 0; i < fields.size(); ++i) {
            const nlohmann::json& field = fields[i];
            if (!field.contains("counter")) {
                continue;
            }
            const nlohmann::json& counter = field["counter"];
            ModelCounter found{path + "/fields/" + std::to_string(i) + "/counter", 64, 0.0};
            found.width = static_cast<unsigned>(numberOf(field["msb"]) - numberOf(field["lsb"]) + 1);
            if (counter.contains("width")) {
                found.width = std::min(found.width, static_cast<unsigned>(numberOf(counter["width"])));
            }
            found.ratePerSecond = counter.value("ratePerSecond", 0.0);
            found.start = counter.contains("start") ? numberOf(counter["start"]) : 0;
            out.push_back(found);
        }
    }
}

// Every counter the model counts the source with, in every instance; empty when the source
// is no counter.
inline std::vector<ModelCounter> countersOf(const nlohmann::json& model, const ReadSource& source) {
    std::vector<ModelCounter> counters;
    const char* section = source.kind == "MSR"        ? "msrs"
                          : source.kind == "MMIO"     ? "mmio"
                          : source.kind == "TELEM"    ? "telem"
                          : source.kind == "CONFIGDB" ? "configdb"
                                                      : nullptr;
    if (section != nullptr && model.contains(section)) {
        for (const auto& [key, value] : model[section].items()) {
            if (sectionKey(source.kind, key) != source.address) {
                continue;
            }
            const std::string path = std::string("/") + section + "/" + key;
            addCounters(value, path, counters);
            if (value.contains("perInstance")) {
                for (const auto& [instance, generator] : value["perInstance"].items()) {
                    addCounters(generator, path + "/perInstance/" + instance, counters);
                }
            }
        }
    }
    if (source.kind == "PMT" && model.contains("telemetry")) {
        const nlohmann::json& aggregators = model["telemetry"]["aggregators"];
        for (std::size_t i = 0; i < aggregators.size(); ++i) {
            const nlohmann::json& aggregator = aggregators[i];
            if (numberOf(aggregator["guid"]) != source.guid ||
                numberOf(aggregator["endpointId"]) != source.endpoint) {
                continue;
            }
            for (const auto& [key, value] : aggregator["samples"].items()) {
                if (std::stoul(key, nullptr, 0) == source.sample) {
                    addCounters(value, "/telemetry/aggregators/" + std::to_string(i) + "/samples/" + key,
                                counters);
                }
            }
        }
    }
    // A counter that does not advance cannot wrap.
    counters.erase(std::remove_if(counters.begin(), counters.end(),
                                  [](const ModelCounter& counter) { return counter.ratePerSecond <= 0.0; }),
                   counters.end());
    return counters;
}

// The patch that starts every counter `seconds` of its counting below its top: it wraps that
// long after the machine's boot.
inline nlohmann::json wrapPatch(const std::vector<ModelCounter>& counters, double seconds) {
    nlohmann::json ops = nlohmann::json::array();
    for (const ModelCounter& counter : counters) {
        const uint64_t top = counter.width >= 64 ? ~uint64_t{0} : (uint64_t{1} << counter.width) - 1;
        const auto before = static_cast<uint64_t>(std::ceil(counter.ratePerSecond * seconds));
        const uint64_t start = before > top ? 0 : top - before + 1;
        ops.push_back({{"op", "add"}, {"path", counter.path + "/start"}, {"value", lowerHex(start)}});
    }
    return ops;
}

// The patch that resets every counter `seconds` after the machine's boot, as the hardware does:
// it reads 0 then and counts on from there, at its rate, width and gate as ever. Where its range
// holds that much, it has counted for 10 s more before the boot, so that every reading after the
// reset lies below every reading before it: a feature that reads it only at the run's start and
// stop sees the step back too.
inline nlohmann::json stepBackPatch(const std::vector<ModelCounter>& counters, double seconds) {
    nlohmann::json ops = nlohmann::json::array();
    for (const ModelCounter& counter : counters) {
        const uint64_t mask = counter.width >= 64 ? ~uint64_t{0} : (uint64_t{1} << counter.width) - 1;
        const uint64_t counted10s = counter.ratePerSecond * 15.0 < static_cast<double>(mask)
                                        ? static_cast<uint64_t>(counter.ratePerSecond * 10.0)
                                        : 0;
        ops.push_back({{"op", "add"}, {"path", counter.path + "/start"},
                       {"value", lowerHex((counter.start + counted10s) & mask)}});
        ops.push_back({{"op", "add"}, {"path", counter.path + "/resetAtMs"},
                       {"value", static_cast<uint64_t>(std::llround(seconds * 1000.0))}});
    }
    return ops;
}

// How long the slowest-wrapping counter of the list takes to pass its whole range, in ms.
inline double wrapPeriodMs(const std::vector<ModelCounter>& counters) {
    double shortest = 0.0;
    for (const ModelCounter& counter : counters) {
        if (counter.width >= 64) {
            continue;
        }
        const double ms = std::ldexp(1.0, static_cast<int>(counter.width)) / counter.ratePerSecond * 1000.0;
        shortest = shortest == 0.0 ? ms : std::min(shortest, ms);
    }
    return shortest;
}

// The counter wraps this long after the machine's boot in a row that wraps it: the run has
// begun sampling by then, and polls a few times after it.
inline constexpr double kWrapAfterSeconds = 0.7;

// The counter steps back this long after the machine's boot in a row that resets it, in a run of
// kStepBackRunSeconds: late enough that a run whose set-up a loaded machine stretches past a
// second has sampled before it, and early enough that it polls for a second after it.
inline constexpr double kStepBackAfterSeconds = 2.0;
inline constexpr int kStepBackRunSeconds = 3;

// A counter that passes its whole range in less than this is polled slower than that.
inline constexpr double kSlowRowMaxPeriodMs = 2500.0;

// Counters whose feature has a rule of its own for a reading below the last one: a step back
// there is no reset. The row's tables of that feature (named by the start of their title) keep
// every row, each residency within one poll interval's share of the run of the control's: the
// step back moves at most its own interval, and nothing is said lost. A source is a register or
// telemetry sample in [first, last] of its kind.
struct OwnRuleCounter {
    const char* kind;
    uint64_t first;
    uint64_t last;
    const char* table;
};
inline constexpr OwnRuleCounter kOwnRuleCounters[] = {
    // Core and package C-state residency counters: a reading below the last one counts 0 (with
    // a warning at WARNING); a core of two threads takes the rest of the interval instead.
    {"MSR", 0x3FC, 0x3FE, "Core C-State"},
    {"MSR", 0x60D, 0x60D, "Package C-State"},
    {"MSR", 0x3F8, 0x3FA, "Package C-State"},
    {"MSR", 0x630, 0x632, "Package C-State"},
    // The fixed counters: one that went back gives that sample no shares.
    {"MSR", 0x309, 0x30B, "Core C-State"},
    // The CPU-iGPU concurrency counters: the wrapped difference is taken and pruned to the interval.
    {"MSR", 0x659, 0x65B, "CPU-iGPU Concurrency"},
    // The module C-state counters: the difference is cut to the interval.
    {"MMIO", 0xFEDC5A00, 0xFEDC5A18, "Module C-State"},
    // The memory controller's residency frame of telemetry (sample 13): the difference is
    // limited to the interval.
    {"PMT", 13, 13, "Memory Controller State"},
};

// The tables of the source's features that take its step back by their own rule.
inline std::vector<std::string> ownRuleTables(const ReadSource& source) {
    std::vector<std::string> tables;
    const uint64_t at = source.kind == "PMT" ? source.sample : source.address;
    for (const OwnRuleCounter& counter : kOwnRuleCounters) {
        if (source.kind == counter.kind && at >= counter.first && at <= counter.last) {
            tables.emplace_back(counter.table);
        }
    }
    return tables;
}

// The rows of a counter source: it wraps once mid-run; it is reset once mid-run; and, when it
// passes its whole range in under kSlowRowMaxPeriodMs, it is polled at 1.6 times that period (a
// few polls in the run).
inline std::vector<SourceRow> counterRows(const std::string& machine, const std::string& features,
                                          const nlohmann::json& model, const ReadSource& source) {
    std::vector<SourceRow> rows;
    const std::vector<ModelCounter> counters = countersOf(model, source);
    if (counters.empty()) {
        return rows;
    }
    SourceRow wraps{machine, features, source.text, Damage::WrapsOnce};
    wraps.patch = wrapPatch(counters, kWrapAfterSeconds);
    rows.push_back(wraps);
    SourceRow stepsBack{machine, features, source.text, Damage::StepsBackOnce};
    stepsBack.patch = stepBackPatch(counters, kStepBackAfterSeconds);
    stepsBack.arguments = "-t " + std::to_string(kStepBackRunSeconds);
    stepsBack.controlArguments = stepsBack.arguments;
    stepsBack.ownRuleTables = ownRuleTables(source);
    stepsBack.damageAfterBootSeconds = kStepBackAfterSeconds;
    rows.push_back(stepsBack);
    const double period = wrapPeriodMs(counters);
    if (period > 0.0 && period < kSlowRowMaxPeriodMs) {
        const auto poll = static_cast<long>(std::ceil(period * 1.6));
        SourceRow slow{machine, features, source.text, Damage::PolledSlowly};
        slow.patch = nlohmann::json::array();
        slow.arguments =
            "-n " + std::to_string(poll) + " -t " + std::to_string(std::max(3L, 4 * poll / 1000 + 1));
        rows.push_back(slow);
    }
    return rows;
}

// Every counter of the model: of every register, MMIO word, telemetry value and telemetry
// field it counts, in every instance.
inline std::vector<ModelCounter> allCounters(const nlohmann::json& model) {
    std::vector<ModelCounter> counters;
    for (const char* section : {"msrs", "mmio", "telem", "configdb"}) {
        if (!model.contains(section)) {
            continue;
        }
        for (const auto& [key, value] : model[section].items()) {
            const std::string path = std::string("/") + section + "/" + key;
            addCounters(value, path, counters);
            if (value.contains("perInstance")) {
                for (const auto& [instance, generator] : value["perInstance"].items()) {
                    addCounters(generator, path + "/perInstance/" + instance, counters);
                }
            }
        }
    }
    if (model.contains("telemetry") && model["telemetry"].contains("aggregators")) {
        const nlohmann::json& aggregators = model["telemetry"]["aggregators"];
        for (std::size_t i = 0; i < aggregators.size(); ++i) {
            for (const auto& [key, value] : aggregators[i]["samples"].items()) {
                addCounters(value, "/telemetry/aggregators/" + std::to_string(i) + "/samples/" + key, counters);
            }
        }
    }
    counters.erase(std::remove_if(counters.begin(), counters.end(),
                                  [](const ModelCounter& counter) { return counter.ratePerSecond <= 0.0; }),
                   counters.end());
    return counters;
}

// The patch that makes every counter of the model read, from the run's start on, what it reads
// `seconds` after the machine's boot: its start moved on by as many counts, modulo its width
// (the simulated machine counts every counter from its start at the boot). The host's own
// clock need not have run that long, as the boot file's instant would need.
inline nlohmann::json bootedAgoPatch(const std::vector<ModelCounter>& counters, double seconds) {
    nlohmann::json ops = nlohmann::json::array();
    for (const ModelCounter& counter : counters) {
        const uint64_t mask = counter.width >= 64 ? ~uint64_t{0} : (uint64_t{1} << counter.width) - 1;
        const double counted = std::floor(counter.ratePerSecond * seconds);
        const uint64_t advance =
            counter.width >= 64 ? static_cast<uint64_t>(counted)
                                : static_cast<uint64_t>(std::fmod(counted, std::ldexp(1.0, static_cast<int>(counter.width))));
        ops.push_back({{"op", "add"}, {"path", counter.path + "/start"}, {"value", lowerHex((counter.start + advance) & mask)}});
    }
    return ops;
}

// The row of a run on a machine booted `seconds` ago: its tables are the control's, and no
// counter is said reset.
inline SourceRow bootedAgoRow(const std::string& machine, const std::string& features, const nlohmann::json& model,
                              double seconds) {
    char text[64];
    std::snprintf(text, sizeof(text), "every counter %.2f h after the boot", seconds / 3600.0);
    SourceRow row{machine, features, text, Damage::BootedLongAgo};
    row.patch = bootedAgoPatch(allCounters(model), seconds);
    row.saysNoReset = true;
    return row;
}

// The hours after the boot the table of machines booted long ago starts its runs at.
inline constexpr double kBootedHoursAgo[] = {1.0, 10.0, 100.0};

}  // namespace pwr::test
