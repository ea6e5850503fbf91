// A stored demo result whose system-metadata record has one field damaged (0, not a number, all
// ones, or the begin and end timestamps swapped): reading it back reports every table that does
// not need the field as the undamaged result does, names the field once, and ends with a failure
// status when something was lost.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "plugins/demo_machine_run.h"

namespace {

// The record's clock frequency and what follows it, at their offsets from the clock:
// bus -4, clock 0, LFM 4, HFM 8, base 12 (floats), then the begin and end timestamps and the
// start and end wall-clock times (uint64).
enum class DamagedField { kBus, kLfm, kHfm, kBase, kStartTSC, kStopTSC, kStartTimeval, kStopTimeval };
enum class Damage { kZero, kNaN, kAllOnes, kSwapTimestamps };

int fieldOffset(DamagedField field) {
    constexpr int kOffsets[] = {-4, 4, 8, 12, 16, 24, 32, 40};  // in DamagedField's order
    return kOffsets[static_cast<int>(field)];
}

bool isFloatField(DamagedField field) {
    return field == DamagedField::kBus || field == DamagedField::kLfm || field == DamagedField::kHfm ||
           field == DamagedField::kBase;
}

// Each report's containers ("=====" framed names) with their text.
std::map<std::string, std::string> containersOf(const std::string& report) {
    std::map<std::string, std::string> containers;
    std::istringstream lines(report);
    std::vector<std::string> all;
    for (std::string line; std::getline(lines, line);) {
        all.push_back(line);
    }
    std::string name;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (i + 2 < all.size() && all[i].rfind("=====", 0) == 0 && all[i + 2].rfind("=====", 0) == 0) {
            name = all[i + 1];
            containers[name];
            i += 2;
            continue;
        }
        if (!name.empty()) {
            containers[name] += all[i] + "\n";
        }
    }
    return containers;
}

double durationOf(const std::string& report) {
    const std::string key = "Collection duration (sec): ";
    const std::size_t at = report.find(key);
    return at == std::string::npos ? -1.0 : std::atof(report.c_str() + at + key.size());
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

using SystemMetadataDamageDemoTest = pwr::test::DemoMachineTest;

TEST_F(SystemMetadataDamageDemoTest, EachDamagedFieldCostsOnlyTheTablesThatNeedIt) {
    ASSERT_EQ(pavrit("-f hw-cpu-cstate -f hw-cpu-pstate -f pkg-pwr -t 2 -o out/x"), 0) << file("run.err");
    ASSERT_EQ(pavrit("-i out/x.etl -o out/ref"), 0) << file("run.err");
    const std::string reference = file("out/ref.csv");
    const std::map<std::string, std::string> whole = containersOf(reference);
    // The tables counted in TSC ticks at the base operating frequency; the module C-states
    // and the package power are not.
    const std::set<std::string> cpuStates = {"Package C-State", "Core C-State", "CPU P-State/Frequency"};
    for (const std::string& container : cpuStates) {
        ASSERT_EQ(whole.count(container), 1u) << container << "\n" << reference;
    }
    ASSERT_EQ(whole.count("Module C-State"), 1u) << reference;
    ASSERT_EQ(whole.count("Package Power"), 1u) << reference;

    const std::string info = file("out/x_infoSession.etl");
    // The performance counter's 10 MHz, stored once as the result's clock.
    float ten = 10.0f;
    const std::string clock(reinterpret_cast<const char*>(&ten), sizeof(ten));
    const std::size_t at = info.find(clock);
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(info.find(clock, at + 1), std::string::npos) << "the clock is the only 10.0 of the record";
    float base = 0;
    std::memcpy(&base, info.data() + at + 12, sizeof(base));
    ASSERT_EQ(base, 2800.0f) << "the demo's base operating frequency follows the clock";

    const std::set<std::string> none;
    const std::set<std::string> pStates = {"CPU P-State/Frequency"};
    const struct Row {
        const char* name;
        DamagedField field;
        Damage damage;
        const char* said;                     // the line that names the field, said once
        std::set<std::string> leftOut;        // the containers that need the field
        bool sameSpan;                        // the tables are those of the undamaged result
    } rows[] = {
        {"base 0", DamagedField::kBase, Damage::kZero, "ERROR: the result gives no CPU base operating frequency",
         cpuStates, true},
        {"base nan", DamagedField::kBase, Damage::kNaN, "ERROR: the result gives no CPU base operating frequency",
         cpuStates, true},
        {"base all ones", DamagedField::kBase, Damage::kAllOnes,
         "ERROR: the result gives no CPU base operating frequency", cpuStates, true},
        {"bus 0", DamagedField::kBus, Damage::kZero, "ERROR: the result gives no bus frequency", pStates, true},
        {"LFM nan", DamagedField::kLfm, Damage::kNaN, "ERROR: the result gives no LFM frequency", pStates, true},
        {"HFM all ones", DamagedField::kHfm, Damage::kAllOnes, "ERROR: the result gives no HFM frequency", pStates,
         true},
        {"begin 0", DamagedField::kStartTSC, Damage::kZero, "ERROR: the collection end timestamp of the result", none,
         false},
        {"begin all ones", DamagedField::kStartTSC, Damage::kAllOnes,
         "ERROR: the collection end timestamp of the result", none, false},
        {"end 0", DamagedField::kStopTSC, Damage::kZero, "ERROR: the collection end timestamp of the result", none,
         false},
        {"end all ones", DamagedField::kStopTSC, Damage::kAllOnes,
         "ERROR: the collection end timestamp of the result", none, false},
        {"end before begin", DamagedField::kStartTSC, Damage::kSwapTimestamps,
         "ERROR: the collection end timestamp of the result", none, false},
        {"start time all ones", DamagedField::kStartTimeval, Damage::kAllOnes,
         "ERROR: the collection start time of the result", none, true},
        {"end time 0", DamagedField::kStopTimeval, Damage::kZero, nullptr, none, true},
    };
    int number = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string damaged = info;
        const std::size_t field = at + fieldOffset(row.field);
        const std::size_t bytes = isFloatField(row.field) ? 4 : 8;
        if (row.damage == Damage::kSwapTimestamps) {
            const std::string begin = damaged.substr(at + 16, 8);
            damaged.replace(at + 16, 8, damaged.substr(at + 24, 8));
            damaged.replace(at + 24, 8, begin);
        } else if (row.damage == Damage::kNaN) {
            const float nan = std::nanf("");
            damaged.replace(field, bytes, std::string(reinterpret_cast<const char*>(&nan), sizeof(nan)));
        } else {
            damaged.replace(field, bytes, std::string(bytes, row.damage == Damage::kZero ? '\0' : '\xff'));
        }
        const std::string name = "d" + std::to_string(++number);
        std::ofstream(m_dir + "/out/" + name + "_infoSession.etl", std::ios::binary) << damaged;
        for (const char* session : {"_extraSession.etl", "_hwSession.etl"}) {
            std::filesystem::copy_file(m_dir + "/out/x" + session, m_dir + "/out/" + name + session);
        }
        const int status = pavrit("-i out/" + name + ".etl -o out/r" + name);
        const std::string console = file("run.out") + file("run.err");
        const std::string report = file("out/r" + name + ".csv");
        EXPECT_EQ(status != 0, row.said != nullptr) << console;
        if (row.said != nullptr) {
            EXPECT_EQ(occurrences(console, row.said), 1u) << console;
            EXPECT_NE(console.find("is incomplete"), std::string::npos) << console;
        } else {
            EXPECT_EQ(console.find("ERROR"), std::string::npos) << console;
        }
        EXPECT_EQ(console.find("outside the result slice"), std::string::npos) << console;
        EXPECT_EQ(report.find(" nan"), std::string::npos) << report;
        const std::map<std::string, std::string> read = containersOf(report);
        for (const auto& [container, text] : whole) {
            if (row.leftOut.count(container) != 0) {
                EXPECT_EQ(read.count(container), 0u) << container << " needs the field\n" << report;
            } else if (row.sameSpan) {
                EXPECT_EQ(read.count(container) != 0 ? read.at(container) : "<missing>", text) << container;
            } else {
                EXPECT_EQ(read.count(container), 1u) << container << "\n" << report;
            }
        }
        // A span taken from what was recovered lies within a tenth of a second of the true one.
        EXPECT_NEAR(durationOf(report), durationOf(reference), 0.1) << report;
    }
}

}  // namespace
