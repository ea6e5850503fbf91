// Whole-program runs on the demo machine: a test directory, pavrit run in it on the
// machine model, and the summary tables of its CSV report.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/sample_times.h"
#include "support/test_support.h"

namespace pwr::test {

// A report from its first table on, without the header whose figures differ between runs.
inline std::string reportTables(const std::string& report) {
    const std::size_t first = report.find("\n=====");
    return first == std::string::npos ? report : report.substr(first);
}

// One summary table of a CSV report: its column titles and its rows by first cell.
struct CsvTable {
    std::vector<std::string> header;
    std::map<std::string, std::vector<std::string>> rows;
    std::vector<std::string> order;
    std::vector<std::vector<std::string>> list;  // every row in order
    std::vector<std::string> notes;              // the lines between the container header and the title

    // The cell of the row under the column whose title begins with the text.
    std::string cell(const std::string& row, const std::string& column) const {
        const auto found = rows.find(row);
        if (found == rows.end()) {
            return "<no row " + row + ">";
        }
        for (std::size_t i = 0; i < header.size() && i < found->second.size(); ++i) {
            if (header[i].rfind(column, 0) == 0) {
                return found->second[i];
            }
        }
        return "<no column " + column + ">";
    }
    double value(const std::string& row, const std::string& column) const {
        return std::atof(cell(row, column).c_str());
    }
};

inline std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(' ');
    const auto last = text.find_last_not_of(' ');
    return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

inline std::vector<std::string> cells(const std::string& line) {
    std::vector<std::string> out;
    std::stringstream stream(line);
    for (std::string cell; std::getline(stream, cell, ',');) {
        out.push_back(trim(cell));
    }
    return out;
}

// The table with exactly this title; empty when the report has none.
inline CsvTable findTable(const std::string& report, const std::string& title) {
    CsvTable table;
    std::stringstream stream(report);
    std::vector<std::string> before;
    for (std::string line; std::getline(stream, line);) {
        if (line != title) {
            before.push_back(line);
            continue;
        }
        for (auto it = before.rbegin(); it != before.rend() && it->rfind("====", 0) != 0; ++it) {
            if (!it->empty()) {
                table.notes.push_back(*it);
            }
        }
        std::getline(stream, line);
        table.header = cells(line);
        std::getline(stream, line);  // the rule
        while (std::getline(stream, line) && !line.empty()) {
            std::vector<std::string> row = cells(line);
            table.order.push_back(row.front());
            table.rows[row.front()] = row;
            table.list.push_back(row);
        }
        break;
    }
    return table;
}

// Average rates of counters sampled together, against the machine model's rates: each
// within 1 %, and their ratios, which no timing of the run changes, within 0.2 %. A rate is
// taken from each counter's first reading on, however long after the collection's start
// that reading comes.
inline void expectModelRates(const std::vector<double>& measured, const std::vector<double>& model,
                             const std::string& context) {
    ASSERT_EQ(measured.size(), model.size());
    for (std::size_t i = 0; i < model.size(); ++i) {
        EXPECT_NEAR(measured[i], model[i], model[i] / 100) << "rate " << i << "\n" << context;
        if (i > 0 && measured[0] > 0) {
            EXPECT_NEAR(measured[i] / measured[0], model[i] / model[0], model[i] / model[0] / 500)
                << "rate " << i << " to rate 0\n"
                << context;
        }
    }
}

// A number of a machine model: a JSON number, or a text in C notation ("0x610").
inline uint64_t numberOf(const nlohmann::json& value) {
    if (value.is_number_unsigned() || value.is_number_integer()) {
        return value.get<uint64_t>();
    }
    return std::stoull(value.get<std::string>(), nullptr, 0);
}

// The machine's performance counter counts 10 MHz; its registers read the model at the time a
// batch of samples was taken, counted from the machine's boot.
inline constexpr uint64_t kMachineTicksPerSecond = 10'000'000;

// The shares (in percent, by value) a register that steps through values (a model's "steps",
// each held for its milliseconds from the boot, over and over) takes of a run's sampled time, as
// a "Sampled: Approximated Residency" table gives them: the interval up to each sample goes to
// the value that sample read. Where the polls fall against the steps is the run's timing, which
// a loaded machine moves by whole intervals; the samples' own times (sampleBatchTimes) make the
// shares exact.
// The cycle of a model's steps, in ms.
inline uint64_t stepCycleMs(const nlohmann::json& steps) {
    uint64_t cycleMs = 0;
    for (const auto& step : steps) {
        cycleMs += numberOf(step["ms"]);
    }
    return cycleMs;
}

// The value a register that steps through `steps` holds at `ticks` of the performance counter,
// its machine booted at `bootTicks`; the steps' cycle must not be empty.
inline uint64_t stepValueAt(const nlohmann::json& steps, uint64_t ticks, uint64_t bootTicks) {
    constexpr uint64_t kTicksPerMs = kMachineTicksPerSecond / 1000;
    uint64_t intoCycleMs = ticks > bootTicks ? (ticks - bootTicks) % (stepCycleMs(steps) * kTicksPerMs) / kTicksPerMs : 0;
    for (const auto& step : steps) {
        const uint64_t ms = numberOf(step["ms"]);
        if (intoCycleMs < ms) {
            return numberOf(step["value"]);
        }
        intoCycleMs -= ms;
    }
    return numberOf(steps.back()["value"]);
}

inline std::map<uint64_t, double> sampledStepShares(const nlohmann::json& steps, const std::vector<uint64_t>& samples,
                                                    uint64_t bootTicks) {
    const auto valueAt = [&](uint64_t ticks) { return stepValueAt(steps, ticks, bootTicks); };
    std::map<uint64_t, double> shares;
    if (samples.size() < 2 || stepCycleMs(steps) == 0) {
        return shares;
    }
    const double span = static_cast<double>(samples.back() - samples.front());
    for (std::size_t i = 1; i < samples.size(); ++i) {
        shares[valueAt(samples[i])] += 100.0 * static_cast<double>(samples[i] - samples[i - 1]) / span;
    }
    return shares;
}

// What a counter of the model (its "ratePerSecond", counted from the boot) advances between a
// run's first and last samples.
inline uint64_t counterAdvance(uint64_t ratePerSecond, const std::vector<uint64_t>& samples, uint64_t bootTicks) {
    const auto valueAt = [&](uint64_t ticks) {
        return ticks > bootTicks ? static_cast<uint64_t>(static_cast<unsigned __int128>(ratePerSecond) *
                                                         (ticks - bootTicks) / kMachineTicksPerSecond)
                                 : 0;
    };
    return samples.empty() ? 0 : valueAt(samples.back()) - valueAt(samples.front());
}

// The time from the last record of an event file of a run (the stop of its session) to the
// collection's end as its report says it, in ms; -1 when either is not known. A loaded machine
// ends the collection late after its sessions stop.
inline double msAfterLastRecord(const std::string& eventFile, const std::string& report) {
    const std::string key = "Collection end timestamp: ";
    const std::size_t at = report.find(key);
    std::stringstream dump(runProgram("'" + binDir() + "/pvtrace-dump' '" + eventFile + "' 2>/dev/null").output);
    uint64_t last = 0;
    for (std::string line; std::getline(dump, line);) {
        if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0])) != 0) {
            last = std::max(last, static_cast<uint64_t>(std::strtoull(line.c_str(), nullptr, 10)));
        }
    }
    const uint64_t end = at == std::string::npos ? 0 : std::strtoull(report.c_str() + at + key.size(), nullptr, 10);
    return last == 0 || end < last ? -1 : static_cast<double>(end - last) * 1000 / kMachineTicksPerSecond;
}

// The shipped collection configuration written to `path` (for -c), each line changed by the
// function, which keeps it when it returns true; the path.
template <class Edit>
std::string editedConfig(const std::string& path, Edit edit) {
    std::ifstream shipped(binDir() + "/configs/PavritConfig.txt");
    std::ofstream out(path);
    for (std::string line; std::getline(shipped, line);) {
        if (edit(line)) {
            out << line << "\n";
        }
    }
    return path;
}

// The shipped configuration with the messages (their keys up to "_MSG") read at the polls alone,
// at both levels of detail, written to `path`: their first reading is a poll's, a baseline.
inline std::string configReadingAtPollsOnly(const std::string& path, const std::vector<std::string>& messages) {
    return editedConfig(path, [&messages](std::string& line) {
        for (const std::string& message : messages) {
            const std::string key = message + "_READ-WHEN";
            if (line.rfind(key + "=", 0) == 0 || line.rfind(key + "-MAX-DETAIL=", 0) == 0) {
                line = line.substr(0, line.find('=')) + "=POLL";
            }
        }
        return true;
    });
}

// The messages of the demo's features that a configuration may read at the polls alone: core
// C-states, PMC D3 residency and D3 entries.
inline const std::vector<std::string>& pollOnlyDemoMessages() {
    static const std::vector<std::string> messages = {"VESSAMOR_CSTATE_RES_MSG", "VESSAMOR_RES-D3_XHCI_MSG",
                                                      "VESSAMOR_OCC-D3_XHCI_MSG"};
    return messages;
}

class DemoMachineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_dir = pwr::test::makeTempDir("demo-machine-run");
        m_machine = sourceDir() + "/sim/machines/demo.json";
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    // Runs pavrit in the test directory; the exit status.
    int pavrit(const std::string& arguments, const std::string& machine = "",
               const std::string& environment = "") {
        const std::string command = "cd '" + m_dir + "' && " + environment + " PAVRIT_STATE_DIR='" + m_dir +
                                    "/state' PAVRIT_MACHINE='" + (machine.empty() ? m_machine : machine) +
                                    "' '" + binDir() + "/pavrit' " + arguments + " > run.out 2> run.err";
        return runProgram(command).exitCode;
    }
    std::string file(const std::string& name) const { return fileText(m_dir + "/" + name); }

    // The times of the samples of the run with the output prefix (its hardware session), and the
    // boot of its machine, in performance-counter ticks.
    std::vector<uint64_t> samplesOf(const std::string& prefix) const {
        return sampleBatchTimes(m_dir + "/" + prefix + "_hwSession.etl");
    }
    uint64_t bootTicks() const { return machineBootTicks(m_dir + "/state"); }
    // A register of the machine model the runs use, by its section and key as the model writes them.
    nlohmann::json modelRegister(const std::string& section, const std::string& key) const {
        nlohmann::json model;
        std::ifstream(m_machine) >> model;
        return model[section][key];
    }

    // The demo machine changed by the function, as a model file of the test.
    std::string demoVariant(const std::function<void(nlohmann::json&)>& change) {
        nlohmann::json model;
        std::ifstream(m_machine) >> model;
        change(model);
        const std::string path = m_dir + "/variant" + std::to_string(++m_variants) + ".json";
        std::ofstream(path) << model.dump();
        return path;
    }

    // The shipped collection configuration as a file of the test (for -c): each line changed by
    // the function, which keeps it when it returns true.
    template <class Edit>
    std::string configEdited(const std::string& name, Edit edit) {
        return editedConfig(m_dir + "/" + name, edit);
    }

    // A copy of the installation (its base directory, for PAVRIT_BASE_DIR) whose configuration
    // lacks every line that contains one of the texts.
    std::string installationWithoutLines(const std::vector<std::string>& texts) {
        const std::string base = m_dir + "/base";
        const std::string copy = "cp -al '" + binDir() + "' '" + base + "' 2>/dev/null || cp -a '" + binDir() +
                                 "' '" + base + "'";
        EXPECT_EQ(runProgram(copy).exitCode, 0);
        const std::string config = base + "/configs/PavritConfig.txt";
        std::stringstream shortened;
        std::istringstream lines(fileText(config));
        for (std::string line; std::getline(lines, line);) {
            bool dropped = false;
            for (const std::string& text : texts) {
                dropped = dropped || line.find(text) != std::string::npos;
            }
            if (!dropped) {
                shortened << line << "\n";
            }
        }
        std::filesystem::remove(config);
        std::ofstream(config) << shortened.str();
        return base + "/";
    }

    std::string m_dir;
    std::string m_machine;
    int m_variants = 0;
};

}  // namespace pwr::test
