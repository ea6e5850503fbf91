// A wrap placed inside a run. The test boots the demo machine itself, writing the state
// directory's boot file just before pavrit starts, with two counters a given time's count
// below their wraps: the package C6 counter (0x3F9, 560 M a second, made 32 bits wide) and
// the package energy counter (0x611, 245,760 a second, 32 bits). Both wrap at that time
// after the boot, inside a 2-second collection, and each plug-in's wrap rule gives its
// figures:
//   - package power counts on across the wrap (differences modulo 2^32): 15 W throughout;
//   - a C-state counter read lower than before gives that state no time in that interval:
//     the interval's package C6 share (20 %) goes to the inferred package C0, so PC6 loses
//     one interval's fifth and PC0 gains it, while PC2 and PC10 keep 10 and 30 %.
// Where the wrap fell is read from the run's own begin and end timestamps (the 10 MHz
// monotonic clock the boot instant is taken on): a start-up so slow that the collection
// began after the wrap (a sanitizer build, a loaded machine) is measured, and the run is
// made again with the wrap that much later. The figures are checked only for a run whose
// collection holds the wrap well inside.
// A read of 0x611 after the run, in the same state directory, sees the machine as it has run
// since the boot: past its wrap by the time since.
#include <gtest/gtest.h>
#include <time.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "plugins/demo_machine_run.h"
#include "support/test_support.h"

namespace {

using pwr::test::CsvTable;
using pwr::test::fileText;
using pwr::test::findTable;

constexpr uint64_t kWrap = uint64_t{1} << 32;
constexpr uint64_t kPackageC6PerSecond = 560'000'000;
constexpr uint64_t kEnergyPerSecond = 245'760;

class WrapAtBootTest : public pwr::test::DemoMachineTest {
  protected:
    // The demo machine with both counters wrapping `wrapNs` after the boot.
    std::string machineWrappingAfter(uint64_t wrapNs) const {
        nlohmann::json model = nlohmann::json::parse(fileText(m_machine));
        model["msrs"]["0x3f9"]["counter"]["width"] = 32;
        model["msrs"]["0x3f9"]["counter"]["start"] = kWrap - countIn(kPackageC6PerSecond, wrapNs);
        model["msrs"]["0x611"]["counter"]["start"] = kWrap - countIn(kEnergyPerSecond, wrapNs);
        const std::string path = m_dir + "/machine.json";
        std::ofstream(path) << model.dump(2);
        return path;
    }
    static uint64_t countIn(uint64_t perSecond, uint64_t ns) {
        return static_cast<uint64_t>(static_cast<double>(perSecond) * static_cast<double>(ns) / 1e9);
    }
    // Boots the machine now, in a fresh state directory: the boot file holds this instant of
    // the monotonic clock (returned, in ns) and the host's boot id.
    uint64_t bootNow() const {
        std::filesystem::remove_all(m_dir + "/state");
        std::filesystem::remove_all(m_dir + "/out");
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const uint64_t instant = static_cast<uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(now.tv_nsec);
        std::string hostBoot;
        std::getline(std::ifstream("/proc/sys/kernel/random/boot_id"), hostBoot);
        std::filesystem::create_directories(m_dir + "/state");
        std::ofstream(m_dir + "/state/boot.json")
            << nlohmann::json{{"format", 1}, {"monotonicNs", instant}, {"hostBootId", hostBoot}}.dump() << "\n";
        return instant;
    }
    // A header line's number ("Collection begin timestamp: 123"), in ticks of 100 ns.
    static uint64_t headerNumber(const std::string& report, const std::string& label) {
        const std::size_t at = report.find(label);
        return at == std::string::npos ? 0 : std::strtoull(report.c_str() + at + label.size(), nullptr, 10);
    }
};

TEST_F(WrapAtBootTest, CountersWrappingInsideARunGiveTheFiguresOfTheirWrapRules) {
    // The wrap must lie this far inside the collection: more than a poll interval from
    // either end, so that samples on both sides of it are taken.
    constexpr uint64_t kMarginNs = 300'000'000;
    // The latest wrap the C6 counter's start can place in 32 bits (560 M a second).
    constexpr uint64_t kLatestWrapNs = 7'000'000'000;
    uint64_t wrapAfterBootNs = 1'000'000'000;
    bool inside = false;
    std::string report;
    std::string where;
    uint64_t wrapNs = 0;
    uint64_t endNs = 0;
    std::string machine;
    for (int attempt = 0; attempt < 3 && !inside && wrapAfterBootNs <= kLatestWrapNs; ++attempt) {
        machine = machineWrappingAfter(wrapAfterBootNs);
        const uint64_t bootNs = bootNow();
        ASSERT_EQ(pavrit("-f hw-cpu-cstate -f power -t 2 -o out/wrap -r sum", machine), 0) << file("run.err");
        report = file("out/wrap.csv");
        const uint64_t beginNs = headerNumber(report, "Collection begin timestamp: ") * 100;
        endNs = headerNumber(report, "Collection end timestamp: ") * 100;
        ASSERT_GT(beginNs, bootNs) << report;
        ASSERT_GT(endNs, beginNs + 2 * kMarginNs) << report;
        wrapNs = bootNs + wrapAfterBootNs;
        inside = wrapNs >= beginNs + kMarginNs && wrapNs + kMarginNs <= endNs;
        where += "attempt " + std::to_string(attempt) + ": collection from " + std::to_string((beginNs - bootNs) / 1'000'000) +
                 " to " + std::to_string((endNs - bootNs) / 1'000'000) + " ms after the boot, wrap at " +
                 std::to_string(wrapAfterBootNs / 1'000'000) + " ms\n";
        // The start-up took the time from the boot to the collection's begin: the next run
        // places the wrap that long after its boot and a second more, half way into it.
        wrapAfterBootNs = (beginNs - bootNs) + 1'000'000'000;
    }
    ASSERT_TRUE(inside) << "the wrap never fell inside a collection:\n" << where;

    const CsvTable power = findTable(report, "Package Power Summary: Average Rate and Total");
    EXPECT_NEAR(power.value("CPU/Package_0", "Average Rate (mW)"), 15000.0, 150.0) << report;

    const CsvTable package = findTable(report, "Package C-State Summary: Residency (Percentage and Time)");
    const std::string share = "CPU/Package_0 Residency (%)";
    const std::string time = "CPU/Package_0 Residency (msec)";
    EXPECT_NEAR(package.value("PC2", share), 10.0, 0.1) << report;
    EXPECT_NEAR(package.value("PC10", share), 30.0, 0.1) << report;
    EXPECT_NEAR(package.value("PC6", share) + package.value("PC0", share), 60.0, 0.1) << report;
    // PC2 counts a tenth of the time throughout; PC6 two tenths of all but the wrap's interval,
    // which is one poll interval of the run (100 ms, later when the machine is busy).
    const double interval = 5.0 * (2.0 * package.value("PC2", time) - package.value("PC6", time));
    EXPECT_GT(interval, 20.0) << report;
    EXPECT_LT(interval, 1000.0) << report;
    EXPECT_NEAR(package.value("PC0", time) - 4.0 * package.value("PC2", time), interval / 5.0, 2.0) << report;

    // The machine has run since its boot: past the wrap by as many seconds as have gone since,
    // at least the part of the collection after the wrap.
    ASSERT_EQ(pavrit("--read MSR:ADDRESS=0x611,TYPE=PACKAGE", machine), 0) << file("run.err");
    uint64_t energy = 0;
    ASSERT_EQ(std::sscanf(file("run.err").c_str(), "MSR ==> %" SCNu64, &energy), 1) << file("run.err");
    EXPECT_GE(energy, countIn(kEnergyPerSecond, endNs - wrapNs)) << "at least the collection after the wrap";
    EXPECT_LT(energy, 30 * kEnergyPerSecond) << "well within a minute of it";
}

}  // namespace
