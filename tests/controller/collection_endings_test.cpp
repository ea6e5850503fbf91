// Whole-program runs that end in every way a collection can end, on the demo machine and
// on changed copies of it: the registers that set-up changed (the processors' fixed
// counters) are put back however the run ends; a dry run collects nothing; a collection
// driver that refuses to start fails the run and says why.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>

#include <nlohmann/json.hpp>

#include "plugins/demo_machine_run.h"
#include "support/test_support.h"

namespace {

using pwr::test::fileText;
using pwr::test::sourceDir;

// The registers the simulated collection driver's request log shows written and left with
// a value other than the one they had before the first write: "<kind> <register> cpu=<n>"
// for each, in log order.
std::vector<std::string> registersLeftChanged(const std::string& log) {
    std::map<std::tuple<std::string, std::string, std::string>, std::pair<uint64_t, uint64_t>> registers;
    std::vector<std::tuple<std::string, std::string, std::string>> order;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string verb;
        std::string kind;
        std::string address;
        std::string cpu;
        words >> verb >> kind >> address >> cpu;
        if (verb != "write") {
            continue;
        }
        std::map<std::string, std::string> fields;
        for (std::string word; words >> word;) {
            const std::size_t equals = word.find('=');
            if (equals != std::string::npos) {
                fields[word.substr(0, equals)] = word.substr(equals + 1);
            }
        }
        if (fields["status"] != "0") {
            continue;  // a refused write changes nothing
        }
        const uint64_t value = std::stoull(fields["value"], nullptr, 16);
        const uint64_t mask = std::stoull(fields["mask"], nullptr, 16);
        const uint64_t previous = std::stoull(fields["previous"], nullptr, 16);
        const auto key = std::make_tuple(kind, address, cpu);
        auto [entry, first] = registers.try_emplace(key, previous, previous);
        if (first) {
            order.push_back(key);
        }
        entry->second.second = (previous & ~mask) | (value & mask);
    }
    std::vector<std::string> left;
    for (const auto& key : order) {
        const auto& [before, after] = registers[key];
        if (before != after) {
            left.push_back(std::get<0>(key) + " " + std::get<1>(key) + " " + std::get<2>(key));
        }
    }
    return left;
}

class CollectionEndingsTest : public pwr::test::DemoMachineTest {
  protected:
    // The demo machine changed by a JSON merge patch of tests/fixtures/machines/; the demo
    // itself for an empty name.
    std::string machine(const std::string& patch) {
        if (patch.empty()) {
            return m_machine;
        }
        nlohmann::json model = nlohmann::json::parse(fileText(m_machine));
        model.merge_patch(nlohmann::json::parse(fileText(sourceDir() + "/tests/fixtures/machines/" + patch)));
        const std::string path = m_dir + "/" + patch;
        std::ofstream(path) << model.dump();
        return path;
    }
    std::string console() const { return file("run.out") + file("run.err"); }
    std::string requests() const { return file("state/pavritdrv.requests.log"); }
    // A fresh state directory: a fresh machine and an empty request log.
    void freshState() { std::filesystem::remove_all(m_dir + "/state"); }
};

// Set-up enables the fixed counters (0x38D, 0x38F) of the processors that do not have them
// on; every ending puts them back. The status is not checked where the run's success
// depends on what the shipped configuration offers (-m, a machine without CPUs 4 and 6).
TEST_F(CollectionEndingsTest, RegistersChangedBySetUpArePutBackHoweverTheRunEnds) {
    constexpr int kAnyStatus = -1;
    struct Ending {
        const char* name;
        const char* patch;
        const char* arguments;
        int status;
        const char* said;
    };
    const Ending endings[] = {
        {"a collection", "", "-f hw-cpu-cstate -t 1 -o out/run --no-post-processing", 0, ""},
        {"a dry run", "", "--dry-run -f hw-cpu-cstate -t 2", 0, ""},
        // Nothing can be created in /proc: the constant collector's section cannot be made.
        {"an output folder nothing can be written in", "", "-f hw-cpu-cstate -f core-cstates -t 1 -o /proc/run",
         255, "ERROR: Unable to collect any metrics!"},
        {"a driver refusing the configuration", "demo_refuses_configuration.patch.json",
         "-f hw-cpu-cstate -t 1 -o out/run", 255, "ERROR: Unable to collect any metrics!"},
        {"a driver refusing to start", "demo_refuses_start.patch.json", "-f hw-cpu-cstate -t 1 -o out/run", 255,
         "ERROR: the collection driver refused to start the collection"},
        {"maximum detail", "", "-m -f hw-cpu-cstate -t 1 -o out/run --no-post-processing", kAnyStatus, ""},
        {"SMT off", "demo_no_smt.patch.json", "-f cpu -t 1 -o out/run --no-post-processing", kAnyStatus, ""},
    };
    for (const Ending& ending : endings) {
        SCOPED_TRACE(ending.name);
        freshState();
        const int status = pavrit(ending.arguments, machine(ending.patch));
        if (ending.status != kAnyStatus) {
            EXPECT_EQ(status, ending.status) << console();
        }
        EXPECT_NE(console().find(ending.said), std::string::npos) << console();
        const std::string log = requests();
        EXPECT_NE(log.find("write MSR 0x38D cpu=0 value=0x700 "), std::string::npos) << "set-up did not run\n" << log;
        EXPECT_EQ(registersLeftChanged(log), std::vector<std::string>{}) << log;
    }
}

// A dry run lists what each feature would read and collects nothing: no collector starts,
// and no file is made.
TEST_F(CollectionEndingsTest, ADryRunCollectsNothing) {
    ASSERT_EQ(pavrit("--dry-run -f core-cstates -t 5 -o d/run"), 0) << console();
    const std::string printed = console();
    EXPECT_NE(printed.find("MSR::=> ADDRESS = "), std::string::npos) << printed;
    EXPECT_EQ(printed.find("*** Started"), std::string::npos) << printed;
    EXPECT_TRUE(std::filesystem::is_empty(m_dir + "/d"));
    EXPECT_EQ(requests().find("request 0x9C402404 "), std::string::npos);
}

// A collection driver that refuses to start fails the run with its reason, whether it was
// the only collector or others did start; no report is written.
TEST_F(CollectionEndingsTest, ADriverThatRefusesToStartFailsTheRunWithItsReason) {
    const std::string refusing = machine("demo_refuses_start.patch.json");
    const std::string reason =
        "ERROR: the collection driver refused to start the collection: A device attached to the system is not "
        "functioning. (error 31)\n";
    struct Case {
        const char* feature;
        const char* said;
    };
    const Case cases[] = {
        {"hw-cpu-cstate", ""},
        {"core-cstates", "ERROR: 1 of 3 collectors could not start collecting!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.feature);
        freshState();
        std::filesystem::remove_all(m_dir + "/out");
        EXPECT_EQ(pavrit(std::string("-f ") + c.feature + " -t 1 -o out/run -r sum", refusing), 255) << console();
        EXPECT_NE(console().find(reason), std::string::npos) << console();
        EXPECT_NE(console().find(c.said), std::string::npos) << console();
        EXPECT_FALSE(std::filesystem::exists(m_dir + "/out/run.csv"));
    }
}

}  // namespace
