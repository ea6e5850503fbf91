// The counter columns of the removed-sources table (tests/sources/counter_rows.h): every counter a
// group's run reads, started near its top so that it wraps once mid-run, reset once mid-run, and
// polled slower than its width can measure where it passes its whole range within seconds. Each
// row is judged as every row of the table is, against the group's control run (the shipped
// model, polled at the default interval, as long as the row's run where the row needs that).
//
// One row of each kind runs in every test run (CounterRows); the whole table, every counter of
// every group of every shipped model, is labelled "counters" (make test-counters).
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "sources/counter_rows.h"
#include "sources/model_groups.h"

namespace {

using pwr::test::Damage;
using pwr::test::SourceRow;

struct KindRow {
    const char* kind;
    const char* machine;
    const char* features;
    const char* source;
    Damage damage;
};

const KindRow kKindRows[] = {
    // A telemetry field polled slower than it can measure: core 3's C6 field is 24 bits of the
    // 38.4 MHz crystal and wraps every 0.49 s at the model's rate, so a poll of 776 ms cannot
    // tell how often it wrapped (its C0 and C6 were read as 49 % and 46 % where they are 5 and
    // 90 %).
    {"TelemetryFieldPolledSlowly", "demo.json", "-f soc-core-cstate-res",
     "PMT guid=0x1A067102 endpoint=0 sample=11", Damage::PolledSlowly},
    // The fixed counter of the cores' active time (48 bits) wrapping: once read as no advance,
    // its interval given to the inferred C1.
    {"FixedCounterWraps", "demo.json", "-f hw-cpu-cstate", "MSR 0x30B", Damage::WrapsOnce},
    // A counter of a rule's residency group wrapping (its width is not known to the rule):
    // once a difference of 0, its interval given to the inferred C0.
    {"RuleCounterWraps", "demo.json", "-f core-cstates", "MSR 0x6A0", Damage::WrapsOnce},
    // A bandwidth counter of 32 bits (I/O reads, 4,000,000 a second) wrapping: once read as a
    // backward step that counts nothing, which lost that interval's bytes from the rates.
    {"BandwidthCounterWraps", "demo.json", "-f io-bw", "PMT guid=0x1A067102 endpoint=0 sample=6", Damage::WrapsOnce},
    // A slow entry counter filling its word (the display's DC6 entries, 5 a second) wrapping:
    // it reads all ones for a poll or two on the way, once taken as no reading and its wrap
    // as no entries.
    {"SlowCounterPassesThroughAllOnes", "demo.json", "-f display-state", "MMIO 0x600008f004", Damage::WrapsOnce},
    // A telemetry entry counter (the package's PC2 entries, 300 a second in 32 bits) reset at
    // 2.0 s after the boot in a 3 s run: once counted as a wrap of 2^32 entries.
    {"TelemetryCounterStepsBack", "demo.json", "-f cpu-pkg-cstate-cnt", "PMT guid=0x1A067102 endpoint=0 sample=4",
     Damage::StepsBackOnce},
    // A module C-state counter (module 0's C1) reset 2.0 s after the boot in a 3 s run: its
    // feature cuts the difference to the interval, so the interval goes to C1 and no other:
    // within one poll of the control, nothing said lost (once read as a held reading a
    // millisecond each).
    {"OwnRuleCounterStepsBack", "demo.json", "-f hw-cpu-cstate", "MMIO 0xFEDC5A00", Damage::StepsBackOnce},
};

void PrintTo(const KindRow& row, std::ostream* out) {
    *out << row.kind;
}

class CounterRows : public pwr::test::RemovedSourcesTest, public ::testing::WithParamInterface<KindRow> {};

TEST_P(CounterRows, TheOtherEntitiesKeepTheirNumbersAndWhatIsNotMeasuredIsSaid) {
    const KindRow& kind = GetParam();
    const nlohmann::json model =
        pwr::test::resolvedModel(pwr::test::sourceDir() + "/sim/machines/" + kind.machine);
    const pwr::test::ReadSource source = pwr::test::parseSource(kind.source);
    std::vector<std::string> failures;
    int rows = 0;
    for (const SourceRow& row : pwr::test::counterRows(kind.machine, kind.features, model, source)) {
        if (row.damage == kind.damage) {
            checkRow(row, failures);
            ++rows;
        }
    }
    ASSERT_EQ(rows, 1) << kind.source << " is no counter of the model that makes such a row";
    std::string text;
    for (const std::string& failure : failures) {
        text += failure + "\n";
    }
    EXPECT_TRUE(failures.empty()) << text;
}

std::string kindName(const ::testing::TestParamInfo<KindRow>& info) {
    return info.param.kind;
}

INSTANTIATE_TEST_SUITE_P(Kinds, CounterRows, ::testing::ValuesIn(kKindRows), kindName);

using Group = pwr::test::ModelGroup;

class CounterTable : public pwr::test::RemovedSourcesTest, public ::testing::WithParamInterface<Group> {};

TEST_P(CounterTable, EveryCounterOfTheGroup) {
    const Group& group = GetParam();
    const auto start = std::chrono::steady_clock::now();
    const auto& base = baseline(group.machine, group.features);
    const nlohmann::json model =
        pwr::test::resolvedModel(pwr::test::sourceDir() + "/sim/machines/" + group.machine);
    std::vector<std::string> failures;
    int rows = 0;
    std::set<std::string> seen;
    for (const pwr::test::ReadSource& source : pwr::test::readSources(base.first.requests)) {
        if (!seen.insert(source.text).second) {
            continue;
        }
        for (const SourceRow& row : pwr::test::counterRows(group.machine, group.features, model, source)) {
            checkRow(row, failures);
            ++rows;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::string text;
    for (const std::string& failure : failures) {
        text += failure + "\n";
    }
    EXPECT_TRUE(failures.empty()) << text;
    std::printf("%s %s: %d counter rows in %.1f s\n", group.machine.c_str(), group.features.c_str(), rows,
                seconds);
}

std::string groupName(const ::testing::TestParamInfo<Group>& info) {
    return pwr::test::groupTestName(info.param.machine, info.param.features);
}

INSTANTIATE_TEST_SUITE_P(Groups, CounterTable, ::testing::ValuesIn(pwr::test::allGroups()), groupName);

// A machine booted long ago: every counter reads what it reads that long after the boot, near or
// past its top. The rows that run in every test run place the boot so that one counter passes a
// mark kWrapAfterSeconds into the run: the counter named reaches `count` then.
struct BootedRow {
    const char* kind;
    const char* machine;
    const char* features;
    const char* counter;  // a JSON pointer to the counter of the model
    uint64_t count;
};

const BootedRow kBootedRows[] = {
    // The USB2 front ends count 100 us steps (scale 100) at 16,000 a second: 44.7 minutes after
    // the boot their count passes 2^32 / 100, where the scaled count passes 2^32. Once taken for
    // a reset (the USB2-AFE's run Unknown at 800 %, the SLP-S0 table of PMC Active plus SLP-S0
    // lost).
    {"ScaledCountPassesTheWidth", "demo.json", "-f pch-ip-active -f pch-slps0", "/mmio/0xfe001958/counter",
     42949673},
    // The PMC's active time (5,000 a second) passes 2^32 / 100 2.4 hours after the boot: it is a
    // reference of the table of PMC Active plus SLP-S0, once lost with it.
    {"ScaledReferencePassesTheWidth", "demo.json", "-f pch-ip-active -f pch-slps0", "/mmio/0xfe001944/counter",
     42949673},
    // The SLP-S0 time (2,000 a second) passes 2^32 / 100 6 hours after the boot: pch-slps0 alone
    // once gave no table.
    {"ScaledSlpS0PassesTheWidth", "demo.json", "-f pch-slps0", "/mmio/0xfe00193c/counter", 42949673},
    // SATA's 32-bit counter (500 a second) wraps 99.4 days after the boot: once taken for a reset
    // (its whole run Unknown).
    {"ThirtyTwoBitCounterWraps", "demo.json", "-f pch-ip-active", "/mmio/0xfe001954/counter", uint64_t{1} << 32},
};

void PrintTo(const BootedRow& row, std::ostream* out) {
    *out << row.kind;
}

class BootedLongAgoRows : public pwr::test::RemovedSourcesTest, public ::testing::WithParamInterface<BootedRow> {};

TEST_P(BootedLongAgoRows, TheTablesAreTheControlsAndNoCounterIsSaidReset) {
    const BootedRow& booted = GetParam();
    const nlohmann::json model =
        pwr::test::resolvedModel(pwr::test::sourceDir() + "/sim/machines/" + booted.machine);
    const nlohmann::json& counter = model.at(nlohmann::json::json_pointer(booted.counter));
    const double rate = counter.at("ratePerSecond").get<double>();
    const uint64_t start = counter.contains("start") ? pwr::test::numberOf(counter["start"]) : 0;
    const double seconds = static_cast<double>(booted.count - start) / rate - pwr::test::kWrapAfterSeconds;
    std::vector<std::string> failures;
    checkRow(pwr::test::bootedAgoRow(booted.machine, booted.features, model, seconds), failures);
    std::string text;
    for (const std::string& failure : failures) {
        text += failure + "\n";
    }
    EXPECT_TRUE(failures.empty()) << text;
}

std::string bootedKindName(const ::testing::TestParamInfo<BootedRow>& info) {
    return info.param.kind;
}

INSTANTIATE_TEST_SUITE_P(Kinds, BootedLongAgoRows, ::testing::ValuesIn(kBootedRows), bootedKindName);

// Every group of every shipped model whose run reads a counter, on a machine booted 1, 10 and
// 100 hours ago.
class BootedLongAgoTable : public pwr::test::RemovedSourcesTest, public ::testing::WithParamInterface<Group> {};

TEST_P(BootedLongAgoTable, EveryCounterFedGroup) {
    const Group& group = GetParam();
    const auto& base = baseline(group.machine, group.features);
    const nlohmann::json model =
        pwr::test::resolvedModel(pwr::test::sourceDir() + "/sim/machines/" + group.machine);
    bool readsCounter = false;
    for (const pwr::test::ReadSource& source : pwr::test::readSources(base.first.requests)) {
        readsCounter = readsCounter || !pwr::test::countersOf(model, source).empty();
    }
    if (!readsCounter) {
        GTEST_SKIP() << "the group reads no counter";
    }
    std::vector<std::string> failures;
    for (double hours : pwr::test::kBootedHoursAgo) {
        checkRow(pwr::test::bootedAgoRow(group.machine, group.features, model, hours * 3600.0), failures);
    }
    std::string text;
    for (const std::string& failure : failures) {
        text += failure + "\n";
    }
    EXPECT_TRUE(failures.empty()) << text;
}

INSTANTIATE_TEST_SUITE_P(Groups, BootedLongAgoTable, ::testing::ValuesIn(pwr::test::allGroups()), groupName);

}  // namespace
