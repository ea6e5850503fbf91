// Whole-program runs with one source of a feature taken away: every register, MMIO word and
// telemetry sample that a normal run reads (the simulated driver logs the first read of each)
// is removed from the machine model, or made to read all ones, in turn. The damaged run must
// report every other entity as the undamaged run does, leave out what it lost, and say the
// loss once at the default verbosity.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "plugins/demo_machine_run.h"
#include "support/outside_readings.h"

namespace pwr::test {

// A source the driver read: "MSR" 0x610, "MMIO" 0xFEDC5908, "TELEM" 0x10012 (unit << 16 | id),
// "CONFIGDB" 0x1000, "PCI" bus:device:function+offset, "PMT" guid/endpoint/sample.
struct ReadSource {
    std::string kind;
    uint64_t address = 0;  // the register, or the configuration offset of "PCI"
    uint32_t bus = 0;
    uint32_t device = 0;
    uint32_t function = 0;
    uint32_t guid = 0;
    uint32_t endpoint = 0;
    uint32_t sample = 0;
    std::string text;  // as logged, for messages
};

// Removed from the model; reading all ones in every read; reading all ones one sample in
// three, or in every sample, the immediate reads as ever (the model's "allOnesEvery" section,
// sim/README.md); an MSR whose every read the operating system denies, its security settings
// (virtualisation-based security) turned on.
// A counter of the source started near its top, so that it wraps once mid-run, or polled
// slower than its width can measure (the row gives the patch and the options); or reset once
// mid-run (the same).
enum class Damage {
    Removed,
    AllOnes,
    AllOnesOneInThree,
    AllOnesInSamples,
    Denied,
    WrapsOnce,
    PolledSlowly,
    StepsBackOnce,
    // Every counter of the machine reading what it reads a long time after the boot (the row's
    // patch): near or past its top, as on a machine that has run for hours.
    BootedLongAgo
};

inline const char* damageName(Damage damage) {
    switch (damage) {
        case Damage::Removed:
            return "removed";
        case Damage::AllOnes:
            return "all ones";
        case Damage::AllOnesOneInThree:
            return "all ones one sample in three";
        case Damage::AllOnesInSamples:
            return "all ones in every sample";
        case Damage::WrapsOnce:
            return "wrapping once mid-run";
        case Damage::PolledSlowly:
            return "polled slower than its width can measure";
        case Damage::Denied:
            return "denied by the OS security settings";
        case Damage::StepsBackOnce:
            return "stepping back once mid-run";
        case Damage::BootedLongAgo:
            return "on a machine booted long ago";
    }
    return "?";
}

// One row of the table: a run of the features on the machine with the source damaged.
struct SourceRow {
    std::string machine;   // a model under sim/machines
    std::string features;  // "-f a -f b"
    std::string source;    // the logged text after "read ", up to " size="
    Damage damage = Damage::Removed;
    // An MSR read all ones by one instance only (a processor, core or package of its scope,
    // numbered as the model numbers them); -1: every instance, as `damage` says.
    int instance = -1;
    // Every table of the undamaged run must still be there: the loss leaves out an entity or
    // a state, never a whole table.
    bool keepsTables = false;
    // The model change the row makes instead of the damage's (a JSON patch operation or a list
    // of them), and the options of its run in place of "-t 1"; null and empty for none.
    nlohmann::json patch = nullptr;
    std::string arguments{};
    // The options of the control run in place of "-t 1" (the same as the row's where the row
    // needs a run as long as its own to compare with); empty for none.
    std::string controlArguments{};
    // With keepsTables, the tables (by title) the source alone feeds: those may be lost.
    std::set<std::string> mayLoseTables{};
    // The tables (by the start of their title) of a feature whose own rule takes the damage of
    // the row (a counter reading below the last one, counted 0 or cut to its interval): they
    // keep every row, each residency cell within one poll interval's share of the run of the
    // control's (the interval of the run's samples around `damageAfterBootSeconds`), and gain
    // no row, Unknown time or line.
    std::vector<std::string> ownRuleTables{};
    // When the damage happens (a counter's reset), in seconds after the machine's boot.
    double damageAfterBootSeconds = 0.0;
    // No counter was reset: the run says no reset the control does not (a counter that only
    // counted on, across its top or not, is never taken for one).
    bool saysNoReset = false;

    bool takesByOwnRule(const std::string& title) const {
        return std::any_of(ownRuleTables.begin(), ownRuleTables.end(),
                           [&title](const std::string& start) { return title.rfind(start, 0) == 0; });
    }
};

// A test name for a group of rows: its machine and features, letters and digits only.
inline std::string groupTestName(const std::string& machine, const std::string& features) {
    std::string name = machine + features;
    for (char& c : name) {
        if (std::isalnum(static_cast<unsigned char>(c)) == 0) {
            c = '_';
        }
    }
    return name;
}

inline std::string lowerHex(uint64_t value) {
    std::ostringstream text;
    text << "0x" << std::hex << value;
    return text.str();
}

// The model with its bases resolved and their patches applied.
inline nlohmann::json resolvedModel(const std::string& path) {
    nlohmann::json model;
    std::ifstream(path) >> model;
    if (!model.contains("base")) {
        return model;
    }
    std::string base = model["base"].get<std::string>();
    if (!base.empty() && base.front() != '/') {
        base = std::filesystem::path(path).parent_path().string() + "/" + base;
    }
    nlohmann::json resolved = resolvedModel(base);
    if (model.contains("patch")) {
        resolved = resolved.patch(model["patch"]);
    }
    return resolved;
}

// The sources a run's request log names as read with success.
inline std::vector<ReadSource> readSources(const std::string& log) {
    std::vector<ReadSource> sources;
    std::istringstream lines(log);
    const std::regex pmt(R"(read PMT guid=(0x[0-9A-Fa-f]+) endpoint=(\d+) sample=(\d+) size=\d+ status=0)");
    const std::regex reg(R"(read (MSR|MMIO|TELEM|CONFIGDB) (0x[0-9A-Fa-f]+) size=\d+ status=0)");
    const std::regex pci(R"(read PCI (\d+):(\d+):(\d+)\+(0x[0-9A-Fa-f]+) size=\d+ status=0)");
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        ReadSource source;
        if (std::regex_match(line, m, pci)) {
            source.kind = "PCI";
            source.bus = static_cast<uint32_t>(std::stoul(m[1]));
            source.device = static_cast<uint32_t>(std::stoul(m[2]));
            source.function = static_cast<uint32_t>(std::stoul(m[3]));
            source.address = std::stoull(m[4], nullptr, 16);
        } else if (std::regex_match(line, m, pmt)) {
            source.kind = "PMT";
            source.guid = static_cast<uint32_t>(std::stoul(m[1], nullptr, 16));
            source.endpoint = static_cast<uint32_t>(std::stoul(m[2]));
            source.sample = static_cast<uint32_t>(std::stoul(m[3]));
        } else if (std::regex_match(line, m, reg)) {
            source.kind = m[1];
            source.address = std::stoull(m[2], nullptr, 16);
        } else {
            continue;
        }
        source.text = line.substr(5, line.find(" size=") - 5);
        sources.push_back(source);
    }
    return sources;
}

inline ReadSource parseSource(const std::string& text) {
    const std::vector<ReadSource> parsed = readSources("read " + text + " size=0 status=0\n");
    return parsed.empty() ? ReadSource{} : parsed.front();
}

// The key of a register section's entry: "0x610", or "pmc:0x12" for TELEM (unit 1 is the
// PMC, 0 the P-unit).
inline uint64_t sectionKey(const std::string& kind, const std::string& key) {
    if (kind == "TELEM") {
        const std::size_t colon = key.find(':');
        const uint64_t unit = key.substr(0, colon) == "pmc" ? 1 : 0;
        return unit << 16 | std::stoull(key.substr(colon + 1), nullptr, 0);
    }
    return std::stoull(key, nullptr, 0);
}

// The operation that makes a configuration dword of a function the model has read all ones,
// as a function that is gone or powered down answers; null for a function it lacks (which
// reads all ones already). A dword the model leaves out of its registers reads from the
// function's configuration bytes: it is added as a register of its own.
inline nlohmann::json pciAllOnesPatch(const nlohmann::json& model, uint64_t bus, uint64_t device,
                                      uint64_t function, uint64_t offset) {
    if (!model.contains("pciDevices")) {
        return nullptr;
    }
    const nlohmann::json& devices = model["pciDevices"];
    const uint64_t aligned = offset & ~uint64_t{3};
    const nlohmann::json ones = {{"value", "0xffffffff"}};
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const nlohmann::json& d = devices[i];
        if (numberOf(d["bus"]) != bus || numberOf(d["device"]) != device || numberOf(d["function"]) != function) {
            continue;
        }
        const std::string path = "/pciDevices/" + std::to_string(i) + "/registers";
        if (!d.contains("registers")) {
            return {{"op", "add"}, {"path", path}, {"value", {{lowerHex(aligned), ones}}}};
        }
        for (const auto& [key, value] : d["registers"].items()) {
            if (std::stoull(key, nullptr, 0) == aligned) {
                return {{"op", "replace"}, {"path", path + "/" + key}, {"value", ones}};
            }
        }
        return {{"op", "add"}, {"path", path + "/" + lowerHex(aligned)}, {"value", ones}};
    }
    return nullptr;
}

// The model's "allOnesEvery" section that makes the source read all ones one sample in
// `every`; null for a kind of source it cannot name.
inline nlohmann::json allOnesEverySection(const ReadSource& source, int every) {
    std::string part;
    std::string key;
    if (source.kind == "MSR" || source.kind == "MMIO" || source.kind == "CONFIGDB") {
        part = source.kind == "MSR" ? "msrs" : source.kind == "MMIO" ? "mmio" : "configdb";
        key = lowerHex(source.address);
    } else if (source.kind == "TELEM") {
        part = "telem";
        key = std::string((source.address >> 16) == 1 ? "pmc:" : "punit:") + lowerHex(source.address & 0xFFFF);
    } else if (source.kind == "PCI") {
        part = "pci";
        key = std::to_string(source.bus) + ":" + std::to_string(source.device) + "." + std::to_string(source.function) +
              "+" + lowerHex(source.address);
    } else if (source.kind == "PMT") {
        part = "samples";
        key = lowerHex(source.guid) + ":" + std::to_string(source.endpoint) + ":" + std::to_string(source.sample);
    } else {
        return nullptr;
    }
    return {{part, {{key, every}}}};
}

// The operations that make every read of an MSR the model has fail as access denied, with the
// OS security settings that deny it turned on: a hypervisor runs (CPUID leaf 1, ECX bit 31) and
// virtualisation-based security is on in the registry. Null for any other source, or a model
// without its own leaf 1.
inline nlohmann::json deniedMsrPatch(const nlohmann::json& model, const ReadSource& source) {
    if (source.kind != "MSR" || !model.contains("msrs") || !model.contains("cpu") ||
        !model["cpu"].contains("leaves") || !model["cpu"]["leaves"].contains("0x1")) {
        return nullptr;
    }
    const uint64_t ecx = numberOf(model["cpu"]["leaves"]["0x1"][2]) | uint64_t{1} << 31;
    for (const auto& [key, value] : model["msrs"].items()) {
        if (sectionKey("MSR", key) == source.address) {
            return nlohmann::json::array(
                {{{"op", "add"}, {"path", "/msrs/" + key + "/denied"}, {"value", true}},
                 {{"op", "replace"}, {"path", "/cpu/leaves/0x1/2"}, {"value", lowerHex(ecx)}},
                 {{"op", "add"},
                  {"path", "/registry/SYSTEM\\CurrentControlSet\\Control\\DeviceGuard"},
                  {"value", {{"EnableVirtualizationBasedSecurity", {{"dword", 1}}}}}}});
        }
    }
    return nullptr;
}

// The JSON patch operation (or operations) that damages the source in the resolved model; null when the model
// does not hold it (a function a bus scan found absent, for example). A configuration dword
// is only made to read all ones: one the model leaves out reads 0, a reading.
inline nlohmann::json damagePatch(const nlohmann::json& model, const ReadSource& source, Damage damage) {
    if (damage == Damage::AllOnesOneInThree || damage == Damage::AllOnesInSamples) {
        const nlohmann::json section = allOnesEverySection(source, damage == Damage::AllOnesOneInThree ? 3 : 1);
        return section.is_null() ? section
                                 : nlohmann::json{{"op", "add"}, {"path", "/allOnesEvery"}, {"value", section}};
    }
    if (damage == Damage::Denied) {
        return deniedMsrPatch(model, source);
    }
    if (source.kind == "PCI") {
        return damage == Damage::AllOnes
                   ? pciAllOnesPatch(model, source.bus, source.device, source.function, source.address)
                   : nullptr;
    }
    if (source.kind == "MSR" || source.kind == "MMIO" || source.kind == "TELEM" || source.kind == "CONFIGDB") {
        const char* section = source.kind == "MSR"    ? "msrs"
                              : source.kind == "MMIO" ? "mmio"
                              : source.kind == "TELEM" ? "telem"
                                                       : "configdb";
        if (model.contains(section)) {
            for (const auto& [key, value] : model[section].items()) {
                if (sectionKey(source.kind, key) != source.address) {
                    continue;
                }
                const std::string path = std::string("/") + section + "/" + key;
                if (damage == Damage::Removed) {
                    nlohmann::json ops = nlohmann::json::array({{{"op", "remove"}, {"path", path}}});
                    // A counter gated by the removed register keeps its other gates: the
                    // machine knows no gate by a register it lacks.
                    if (source.kind == "MSR") {
                        for (const auto& [other, register_] : model[section].items()) {
                            if (!register_.contains("gate")) {
                                continue;
                            }
                            nlohmann::json kept = nlohmann::json::array();
                            for (const auto& gate : register_["gate"]) {
                                if (numberOf(gate["msr"]) != source.address) {
                                    kept.push_back(gate);
                                }
                            }
                            if (kept.size() != register_["gate"].size()) {
                                ops.push_back({{"op", kept.empty() ? "remove" : "replace"},
                                               {"path", "/msrs/" + other + "/gate"},
                                               {"value", kept}});
                            }
                        }
                    }
                    return ops.size() == 1 ? ops[0] : ops;
                }
                nlohmann::json ones = {{"value", "0xffffffffffffffff"}};
                if (value.contains("scope")) {
                    ones["scope"] = value["scope"];
                }
                return {{"op", "replace"}, {"path", path}, {"value", ones}};
            }
        }
        // A configuration dword seen through a window.
        if (source.kind == "MMIO" && damage == Damage::AllOnes && model.contains("pciWindows")) {
            for (const auto& window : model["pciWindows"]) {
                const uint64_t base = numberOf(window["base"]);
                if (source.address < base || source.address - base >= (uint64_t{256} << 20)) {
                    continue;
                }
                const uint64_t offset = source.address - base;
                const uint64_t firstBus = window.contains("firstBus") ? numberOf(window["firstBus"]) : 0;
                return pciAllOnesPatch(model, firstBus + (offset >> 20), (offset >> 15) & 0x1F, (offset >> 12) & 0x7,
                                       offset & 0xFFF);
            }
        }
        return nullptr;
    }
    if (source.kind == "PMT" && damage == Damage::Removed) {
        const nlohmann::json& aggregators = model["telemetry"]["aggregators"];
        for (std::size_t i = 0; i < aggregators.size(); ++i) {
            const nlohmann::json& aggregator = aggregators[i];
            if (numberOf(aggregator["guid"]) != source.guid || numberOf(aggregator["endpointId"]) != source.endpoint) {
                continue;
            }
            for (const auto& [key, value] : aggregator["samples"].items()) {
                if (std::stoul(key, nullptr, 0) == source.sample) {
                    return {{"op", "remove"},
                            {"path", "/telemetry/aggregators/" + std::to_string(i) + "/samples/" + key}};
                }
            }
        }
    }
    return nullptr;
}

// The patch that makes one instance of an MSR read all ones, its other instances as they are;
// null when the model has no such MSR.
inline nlohmann::json instanceAllOnesPatch(const nlohmann::json& model, const ReadSource& source, int instance) {
    if (source.kind != "MSR" || !model.contains("msrs")) {
        return nullptr;
    }
    const nlohmann::json ones = {{"value", "0xffffffffffffffff"}};
    for (const auto& [key, value] : model["msrs"].items()) {
        if (sectionKey("MSR", key) != source.address) {
            continue;
        }
        const std::string path = "/msrs/" + key + "/perInstance";
        return value.contains("perInstance")
                   ? nlohmann::json{{"op", "add"}, {"path", path + "/" + std::to_string(instance)}, {"value", ones}}
                   : nlohmann::json{{"op", "add"}, {"path", path}, {"value", {{std::to_string(instance), ones}}}};
    }
    return nullptr;
}

// Every summary table of a CSV report: title -> row name -> column title -> cell.
using Cells = std::map<std::string, std::map<std::string, std::map<std::string, std::string>>>;

inline Cells reportCells(const std::string& report) {
    std::vector<std::string> lines;
    std::istringstream stream(reportTables(report));
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    Cells tables;
    for (std::size_t i = 0; i + 2 < lines.size(); ++i) {
        if (lines[i] == "Connected Standby Analysis (HW)") {
            // Text, not a table: a line is a row named by its words, its numbers the cell. The
            // line pads its numbers to a width, so a number of more digits takes a space less:
            // a run of spaces is one space, and a number (not a name's digits, as "PC10") is
            // one "#" in the name, whatever its digits.
            auto& table = tables[lines[i]];
            std::map<std::string, int> seen;
            for (std::size_t r = i + 1; r < lines.size() && !lines[r].empty(); ++r) {
                std::string padded = trim(lines[r]);
                padded.erase(std::remove(padded.begin(), padded.end(), '"'), padded.end());
                std::string text;
                for (const char c : padded) {
                    if (std::isspace(static_cast<unsigned char>(c)) == 0 || text.empty() || text.back() != ' ') {
                        text += std::isspace(static_cast<unsigned char>(c)) != 0 ? ' ' : c;
                    }
                }
                text = trim(text);
                if (text.empty()) {
                    continue;
                }
                std::string name;
                for (std::size_t c = 0; c < text.size();) {
                    const bool number = std::isdigit(static_cast<unsigned char>(text[c])) != 0 &&
                                        (c == 0 || std::isalnum(static_cast<unsigned char>(text[c - 1])) == 0);
                    if (!number) {
                        name += text[c++];
                        continue;
                    }
                    while (c < text.size() && (std::isdigit(static_cast<unsigned char>(text[c])) != 0 ||
                                               (text[c] == '.' && c + 1 < text.size() &&
                                                std::isdigit(static_cast<unsigned char>(text[c + 1])) != 0))) {
                        ++c;
                    }
                    name += '#';
                }
                const int rank = seen[name]++;
                if (rank > 0) {
                    name += "#" + std::to_string(rank);
                }
                table[name]["text"] = text;
            }
            continue;
        }
        // The line under the header is dashes, also under a first column without a title (an
        // entity without a name, as the system's).
        const std::string& rule = lines[i + 2];
        const bool dashes = rule.find("--") != std::string::npos && rule.find_first_not_of("-, ") == std::string::npos;
        if (lines[i].empty() || lines[i + 1].empty() || !dashes) {
            continue;
        }
        const std::vector<std::string> header = cells(lines[i + 1]);
        auto& table = tables[lines[i]];
        std::map<std::string, int> seen;
        for (std::size_t r = i + 3; r < lines.size() && !lines[r].empty(); ++r) {
            const std::vector<std::string> row = cells(lines[r]);
            // A row without any cell carries no number: a summary table writes one for an
            // entity it was told of and never given a value (the value is then said lost).
            if (std::all_of(row.begin(), row.end(), [](const std::string& cell) { return cell.empty(); })) {
                continue;
            }
            // A row is named by its first cell and its texts (an event, a kind: a cell without
            // digits or one that starts with a letter, as "Read64"); rows of one name are told
            // apart by their rank. "No LTR" is a value (no latency requirement), not a kind.
            std::string name = row.front();
            for (std::size_t c = 1; c < row.size(); ++c) {
                const bool text = !row[c].empty() && (row[c].find_first_of("0123456789") == std::string::npos ||
                                                      std::isalpha(static_cast<unsigned char>(row[c][0])) != 0);
                if (text && row[c] != "N/A" && row[c] != "Unknown" && row[c] != "No LTR") {
                    name += " | " + row[c];
                }
            }
            const int rank = seen[name]++;
            if (rank > 0) {
                name += "#" + std::to_string(rank);
            }
            for (std::size_t c = 1; c < row.size() && c < header.size(); ++c) {
                table[name][header[c]] = row[c];
            }
            if (row.size() == 1) {
                table[name];
            }
        }
    }
    return tables;
}

// Whether a damaged run's cell says what the undamaged run's does. A rate, share or time
// measured over the run's own span moves in its last digits from run to run; a lost source that
// is read as a number moves it far (to 0, 100 %, all ones' value or another entity's). The
// cell's texts must be equal and its numbers (also within a text) agree within 1 % or 0.011.
// Given the two runs' durations, a number followed by "% of total" is a share of its run's
// duration (the connected-standby analysis gives its times so): the two are compared as the
// times they stand for, since a loaded machine makes one run last longer than another.
inline bool sameCell(const std::string& now, const std::string& was, double nowSeconds = 0.0,
                     double wasSeconds = 0.0) {
    if (now == was) {
        return true;
    }
    static const std::regex number(R"([-+]?[0-9]+(\.[0-9]+)?)");
    std::sregex_iterator a(now.begin(), now.end(), number);
    std::sregex_iterator b(was.begin(), was.end(), number);
    const std::sregex_iterator end;
    std::size_t lastA = 0;
    std::size_t lastB = 0;
    for (; a != end && b != end; ++a, ++b) {
        if (now.substr(lastA, static_cast<std::size_t>(a->position()) - lastA) !=
            was.substr(lastB, static_cast<std::size_t>(b->position()) - lastB)) {
            return false;
        }
        double x = std::stod(a->str());
        double y = std::stod(b->str());
        double least = 0.011;
        if (nowSeconds > 0.0 && wasSeconds > 0.0 &&
            now.compare(static_cast<std::size_t>(a->position() + a->length()), 10, "% of total") == 0) {
            x *= nowSeconds;
            y *= wasSeconds;
            least *= std::max(nowSeconds, wasSeconds);
        }
        if (std::fabs(x - y) > 0.01 * std::max(std::fabs(x), std::fabs(y)) + least) {
            return false;
        }
        lastA = static_cast<std::size_t>(a->position() + a->length());
        lastB = static_cast<std::size_t>(b->position() + b->length());
    }
    return a == end && b == end && now.substr(lastA) == was.substr(lastB);
}

// A sampled share: a cell in percent of a table that shares out the time between a feature's
// polls. A poll gives its interval to the state it reads, so the share moves by whole
// intervals with the run's timing: the set-up a damaged run leaves out or adds, and the load,
// move the polls against the machine's timeline (a register that steps through values every
// few hundred milliseconds) and stretch the run's span. Such a cell may differ by the share of
// the run that one poll interval takes; any other cell as sameCell says.
inline bool isSampledShare(const std::string& title, const std::string& column) {
    // A sample distribution shares out the samples, one a poll, as the others share out the
    // polls' intervals.
    const bool shares = title.find(" - Sampled: Approximated Residency") != std::string::npos ||
                        title.find(" - Sampled: Histogram") != std::string::npos ||
                        title.find(" - Sampled: Sample Distribution") != std::string::npos;
    return shares && column.size() >= 3 && column.compare(column.size() - 3, 3, "(%)") == 0;
}

// The steps of the MMIO word a column names, or null where the model holds it otherwise.
inline const nlohmann::json* steppedRegisterSteps(const nlohmann::json& model, const std::string& column) {
    static const std::regex offset(R"(\(offset (0x[0-9A-Fa-f]+)\))");
    std::smatch found;
    if (!std::regex_search(column, found, offset) || !model.contains("mmio")) {
        return nullptr;
    }
    const uint64_t address = std::stoull(found[1].str(), nullptr, 16);
    for (const auto& [key, value] : model["mmio"].items()) {
        if (std::stoull(key, nullptr, 0) == address) {
            return value.contains("steps") && !value["steps"].empty() ? &value["steps"] : nullptr;
        }
    }
    return nullptr;
}

// A sampled share of a register the model steps through values (its "steps", each held for its
// milliseconds from the boot), named by the column ("TCSS (offset 0xfcc10090) (%)"), in a table
// that is one interval in both runs (every share of the column 0 or 100, but for the time before
// the run's first poll, which the state read at the begin holds: a feature read at the run's
// begin and end only): the reading at the stop gives its value
// the whole run, and which step the stop falls in is how long the run took to start and stop,
// which the load decides (the two control runs may read the same step by chance). A register that
// holds its value reads the same state in every run.
inline bool namesSteppedRegister(const nlohmann::json& model, const std::string& column) {
    return steppedRegisterSteps(model, column) != nullptr;
}
// `beforeFirstShare`: the share of the run (in percent) from the collection's begin to its
// first poll, where the begin readings lie: the state read there holds that time, a millisecond
// or so, longer on a loaded machine.
inline bool isOneIntervalColumn(const std::map<std::string, std::map<std::string, std::string>>& rows,
                                const std::string& column, double beforeFirstShare = 0.0) {
    bool any = false;
    const double slack = 0.05 + std::max(beforeFirstShare, 0.0);
    for (const auto& [name, columns] : rows) {
        const auto cell = columns.find(column);
        if (cell == columns.end()) {
            continue;
        }
        const double share = std::strtod(cell->second.c_str(), nullptr);
        if (share > slack && share < 100.0 - slack) {
            return false;
        }
        any = true;
    }
    return any;
}

// Where in the run an operating-system event of a connected-standby session lies: its start
// and end, counted from the collection's start, move with how long the run took to set up (the
// undamaged runs may agree by chance). Its length is the "Elapsed Time(s)" cell beside them.
inline bool isRunPosition(const std::string& title, const std::string& column) {
    return title == "Connected Standby Analysis (OS)" && (column == "Start Time(s)" || column == "End Time(s)");
}

// The runs poll at the program's default interval (no polling option is given).
inline constexpr double kPollMs = 100.0;

// Both cells as whole numbers; false when either is not one.
inline bool bothNumbers(const std::string& now, const std::string& was, double& x, double& y) {
    char* endNow = nullptr;
    char* endWas = nullptr;
    x = std::strtod(now.c_str(), &endNow);
    y = std::strtod(was.c_str(), &endWas);
    return endNow != now.c_str() && endWas != was.c_str() && *endNow == '\0' && *endWas == '\0';
}

// A count of events over the run (a "(Count)" column) grows with the run's span: a run that the
// load stretches by part of a poll counts that part's events too. It may differ by the events of
// one poll interval, and by one.
inline bool isRunCount(const std::string& column) {
    return column.size() >= 7 && column.compare(column.size() - 7, 7, "(Count)") == 0;
}
inline bool sameRunCount(const std::string& now, const std::string& was, double runSeconds) {
    double x = 0.0;
    double y = 0.0;
    if (runSeconds <= 0.0 || !bothNumbers(now, was, x, y)) {
        return false;
    }
    return std::fabs(x - y) <= 1.0 + std::fabs(y) * kPollMs / (runSeconds * 1000.0);
}

// A total over the run of a counter's advance (the "Total (<unit>)" column of a "Summary: Total"
// table: entries, events, blocked milliseconds) is the counter's rate times the span between the
// run's first and last samples, which follows the run's length: it is held to the control's
// total scaled to the damaged run's length. Two things move it further, whatever the run's
// length and load: an advance that falls just before or after a sample lands in one of two
// neighbouring polls at either end of each run (under two counts in all), and the first and last
// samples lie a few milliseconds inside the collection's span, more on a loaded machine (up to
// half a poll's advance). An interval lost, or counted twice, moves it by a whole poll's advance.
inline bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}
inline bool isRunTotal(const std::string& title, const std::string& column) {
    return (endsWith(title, "Summary: Total") || endsWith(title, "Summary: Average Rate and Total")) &&
           column.rfind("Total (", 0) == 0;
}
// The average rate of a table of totals: its total over the measured time, which moves by the
// two counts at the ends of the run a total moves by, over that time.
inline bool isRunRate(const std::string& title, const std::string& column) {
    return endsWith(title, "Summary: Average Rate and Total") && column.rfind("Average Rate (", 0) == 0;
}
inline bool sameRunRate(const std::string& now, const std::string& was, double measuredSeconds) {
    double x = 0.0;
    double y = 0.0;
    if (measuredSeconds <= 0.0 || !bothNumbers(now, was, x, y)) {
        return false;
    }
    return std::fabs(x - y) <= 2.0 / measuredSeconds + 0.011;
}
inline bool sameRunTotal(const std::string& now, const std::string& was, double nowSeconds, double wasSeconds) {
    double x = 0.0;
    double y = 0.0;
    if (nowSeconds <= 0.0 || wasSeconds <= 0.0 || !bothNumbers(now, was, x, y)) {
        return false;
    }
    const double scaled = y * nowSeconds / wasSeconds;
    return std::fabs(x - scaled) < 2.0 + std::fabs(y) * 0.5 * kPollMs / (wasSeconds * 1000.0);
}
// A total of a counter that the model advances per read (a "sequence"), whatever the time
// between reads, follows the count of the run's intervals between polls, not its span: in a run
// that polled `morePolls` times more or fewer than the control's `polls`, it is the control's
// scaled to its intervals.
inline bool sameTotalOfPolls(const std::string& now, const std::string& was, long morePolls, long polls) {
    double x = 0.0;
    double y = 0.0;
    if (morePolls == 0 || polls < 2 || polls + morePolls < 2 || !bothNumbers(now, was, x, y)) {
        return false;
    }
    const double scaled = y * static_cast<double>(polls - 1 + morePolls) / static_cast<double>(polls - 1);
    return std::fabs(x - scaled) <= 1.0 + 0.011;
}

// The names a line of the report ("Time not measured: <name> <ms> ms (<share> % of <ms> ms): ...")
// may give a table's row by: its entity, the last part of the entity's path ("Package_0" of
// "CPU/Package_0") or the table (its title before " Summary"); where only some of an entity's
// rows lost time, a cell that tells the row ("PCIE-LTR"), after the entity where it has one
// ("SoC READ").
inline std::set<std::string> lineNamesOf(const std::string& title, const std::string& row) {
    const std::string entity = row.substr(0, row.find(" | "));
    const std::string leaf = entity.substr(entity.rfind('/') + 1);
    const std::string table = title.substr(0, title.find(" Summary"));
    std::set<std::string> names = {entity, leaf, table};
    for (std::size_t at = 0; at <= row.size();) {
        const std::size_t end = std::min(row.find(" | ", at), row.size());
        const std::string cell = row.substr(at, end - at);
        if (!cell.empty() && at != 0) {
            names.insert(cell);
            names.insert(entity.empty() ? cell : entity + " " + cell);
        }
        at = end + 3;
    }
    names.erase("");
    return names;
}

// One part of such a line: the name, the run's time, and what the time not measured was ("a
// sleep ..., samples left out <ms> ms, before its first reading <ms> ms, ...").
struct NotMeasuredPart {
    std::string name;
    double notMeasuredMs = 0.0;
    double runMs = 0.0;
    std::string what;
};
inline std::vector<NotMeasuredPart> notMeasuredParts(const std::vector<std::string>& lines) {
    static const std::regex part(R"((?:: |; )([^;]+?) ([0-9.]+) ms \([0-9.]+ % of ([0-9.]+) ms\):([^;]*))");
    std::vector<NotMeasuredPart> parts;
    for (const std::string& line : lines) {
        for (std::sregex_iterator it(line.begin(), line.end(), part), end; it != end; ++it) {
            const std::string text = (*it)[1];
            const std::size_t first = text.find_first_not_of(' ');
            parts.push_back({first == std::string::npos ? text : text.substr(first), std::stod((*it)[2]),
                             std::stod((*it)[3]), (*it)[4]});
        }
    }
    return parts;
}

// The part of the run a line of the report gives as the samples left out of a table's row
// ("... samples left out <ms> ms"), the line naming the row (lineNamesOf); 0 for none. A total
// over the run covers the measured time only where such a line says so.
inline double leftOutShare(const std::vector<std::string>& lines, const std::string& title, const std::string& row) {
    static const std::regex leftOut(R"(samples left out ([0-9.]+) ms)");
    const std::set<std::string> names = lineNamesOf(title, row);
    double share = 0.0;
    for (const NotMeasuredPart& part : notMeasuredParts(lines)) {
        std::smatch found;
        if (names.count(part.name) != 0 && part.runMs > 0.0 && std::regex_search(part.what, found, leftOut)) {
            share = std::max(share, std::stod(found[1]) / part.runMs);
        }
    }
    return share;
}

// Whether a line of the report says a table's row (lineNamesOf) was not measured before its
// first reading (`first`) or after its last (`!first`): a message read at the polls only, not at
// the collection's begin or end.
inline bool notMeasuredOutsideItsReadings(const std::vector<std::string>& lines, const std::string& title,
                                          const std::string& row, bool first) {
    const std::set<std::string> names = lineNamesOf(title, row);
    const char* const said = first ? "before its first reading " : "after its last reading ";
    for (const NotMeasuredPart& part : notMeasuredParts(lines)) {
        if (names.count(part.name) != 0 && part.what.find(said) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The part of the run a line gives as not measured for a table's row (lineNamesOf), whatever
// its cause (a sleep, samples left out, time outside its readings); 0 for none. `leftOutOnly`:
// only the samples left out among its causes (leftOutShare).
inline double notMeasuredShare(const std::vector<std::string>& lines, const std::string& title, const std::string& row,
                               bool leftOutOnly) {
    if (leftOutOnly) {
        return leftOutShare(lines, title, row);
    }
    const std::set<std::string> names = lineNamesOf(title, row);
    double share = 0.0;
    for (const NotMeasuredPart& part : notMeasuredParts(lines)) {
        if (names.count(part.name) != 0 && part.runMs > 0.0) {
            share = std::max(share, part.notMeasuredMs / part.runMs);
        }
    }
    return share;
}

// A run in which the machine sleeps (the report's note "System sleep (S3) observed ..."). The
// sleep begins and ends at fixed times of the machine, and the polls fall against them as the
// run's set-up and load let them: a poll more or fewer falls before the sleep, and a poll at
// each end of it gives its interval to the state it reads or to the sleep.
inline bool reportSleeps(const std::string& report) {
    return report.find("Note: System sleep") != std::string::npos;
}

// A count of the samples an entity received ("Total # of samples"): a sample left out of the
// report (its interval not measured) is one fewer, a loss.
inline bool isSampleCount(const std::string& column) {
    return column.find("# of samples") != std::string::npos;
}
// `morePolls`: how many polls more the run made than the control (fewer when below 0). A run of a
// set length polls a whole interval fewer or more as the host's load delays its last tick past
// its stop or its start: its entities then receive as many samples fewer or more, and the
// control's count is held to that.
inline bool fewerSamples(const std::string& now, const std::string& was, long morePolls = 0) {
    double x = 0.0;
    double y = 0.0;
    return bothNumbers(now, was, x, y) && x < y + static_cast<double>(morePolls);
}
inline bool samplesOfPolls(const std::string& now, const std::string& was, long morePolls) {
    double x = 0.0;
    double y = 0.0;
    return morePolls != 0 && bothNumbers(now, was, x, y) && x == y + static_cast<double>(morePolls);
}
// In runs that sleep, an entity receives the samples of the time measured, before the sleep and
// after it, which is as long as the run's start-up left it (the sleep comes at a fixed time of
// the machine's recording): the count is held to the control's scaled to the time measured
// where a line gives it, or to the control's and the polls made more or fewer, a poll at each
// end of the sleep in or out.
inline bool samplesAroundSleep(const std::string& now, const std::string& was, long morePolls) {
    double x = 0.0;
    double y = 0.0;
    return bothNumbers(now, was, x, y) && std::fabs(x - y - static_cast<double>(morePolls)) <= 2.0;
}
inline bool samplesOfMeasuredTime(const std::string& now, const std::string& was, double nowMeasuredSeconds,
                                  double wasMeasuredSeconds) {
    double x = 0.0;
    double y = 0.0;
    if (nowMeasuredSeconds <= 0.0 || wasMeasuredSeconds <= 0.0 || !bothNumbers(now, was, x, y)) {
        return false;
    }
    return std::fabs(x - y * nowMeasuredSeconds / wasMeasuredSeconds) <= 2.0 + 0.011;
}

// The time between the program's polls ("Avg sampling interval (msec)" and its minimum and
// maximum) follows the machine's load; a sample left out doubles it. The average of a run's
// intervals moves by a few milliseconds; its shortest and longest interval are single
// intervals, each as early or as late as the scheduler let one poll be: on a busy machine a
// poll comes late by up to about half a default poll, which a sample left out (a whole poll
// more) still exceeds.
inline bool isSamplingInterval(const std::string& column) {
    return column.find("sampling interval (msec)") != std::string::npos;
}
inline bool sameSamplingInterval(const std::string& column, const std::string& now, const std::string& was) {
    double x = 0.0;
    double y = 0.0;
    const bool extreme = column.rfind("Min ", 0) == 0 || column.rfind("Max ", 0) == 0;
    return bothNumbers(now, was, x, y) && std::fabs(x - y) <= 0.1 * std::fabs(y) + (extreme ? 0.5 * kPollMs : 0.0);
}

// Whether a residency cell ("(%)" of the run, or "(msec)") of a run of `nowSeconds` is the
// control's (of a run of `wasSeconds`) but for `polls` intervals of `pollMs` given to another
// state: a time is compared as its share of its run.
inline bool sameResidencyButPolls(const std::string& column, const std::string& now, const std::string& was,
                                  double nowSeconds, double wasSeconds, double pollMs, int polls) {
    double x = 0.0;
    double y = 0.0;
    if (nowSeconds <= 0.0 || wasSeconds <= 0.0 || !bothNumbers(now, was, x, y)) {
        return false;
    }
    const double runMs = nowSeconds * 1000.0;
    if (column.size() > 6 && column.compare(column.size() - 6, 6, "(msec)") == 0) {
        return std::fabs(x - y * nowSeconds / wasSeconds) <= polls * pollMs + 0.011;
    }
    return std::fabs(x - y) <= polls * 100.0 * pollMs / runMs + 0.011;
}

inline bool isResidencyCell(const std::string& column) {
    const auto endsWith = [&column](const char* end) {
        const std::size_t n = std::strlen(end);
        return column.size() >= n && column.compare(column.size() - n, n, end) == 0;
    };
    return endsWith("(%)") || endsWith("(msec)");
}

// `polls`: the poll intervals the share may move by (two in a run that sleeps: one at each end
// of the sleep).
inline bool sameSampledShare(const std::string& now, const std::string& was, double runSeconds, int polls = 1) {
    double x = 0.0;
    double y = 0.0;
    if (runSeconds <= 0.0 || !bothNumbers(now, was, x, y)) {
        return false;
    }
    return std::fabs(x - y) <= polls * 100.0 * kPollMs / (runSeconds * 1000.0) + 0.011;
}

// A residency share in a table whose time base holds time not measured (an "Unknown" row): a
// message first read at a poll has the time before that reading Unknown, and how long it is
// moves with when the first poll came on a loaded machine; the share of the time measured does
// not. The Unknown row itself moves by up to a poll interval's share of the run.
inline bool sameShareOfMeasuredTime(const std::string& name, const std::string& column,
                                    const std::map<std::string, std::map<std::string, std::string>>& now,
                                    const std::map<std::string, std::map<std::string, std::string>>& was,
                                    double runSeconds) {
    if (column.size() < 3 || column.compare(column.size() - 3, 3, "(%)") != 0) {
        return false;
    }
    const auto cell = [&column](const std::map<std::string, std::map<std::string, std::string>>& rows,
                                const std::string& row) {
        const auto found = rows.find(row);
        return found != rows.end() && found->second.count(column) != 0 ? found->second.at(column) : std::string();
    };
    double unknownNow = 0.0;
    double unknownWas = 0.0;
    if (!bothNumbers(cell(now, "Unknown"), cell(was, "Unknown"), unknownNow, unknownWas)) {
        return false;
    }
    if (name == "Unknown") {
        return sameSampledShare(cell(now, name), cell(was, name), runSeconds);
    }
    double x = 0.0;
    double y = 0.0;
    if (!bothNumbers(cell(now, name), cell(was, name), x, y) || unknownNow >= 100.0 || unknownWas >= 100.0) {
        return false;
    }
    // Both shares are rounded to hundredths, as is the Unknown beside each.
    return std::fabs(100.0 * x / (100.0 - unknownNow) - 100.0 * y / (100.0 - unknownWas)) <= 0.03;
}

// A row of sampled shares each within the slack of a share (`polls` poll intervals of the run):
// a state the machine holds for less than that is read by a poll in one run and by none in
// another.
inline bool isShortState(const std::string& title, const std::map<std::string, std::string>& row, double runSeconds,
                         int polls) {
    return !row.empty() && std::all_of(row.begin(), row.end(), [&](const auto& cell) {
        return isSampledShare(title, cell.first) && sameSampledShare(cell.second, "0", runSeconds, polls);
    });
}

// A count of samples by the value they read (a " - Sampled: Counts" table): in a run that
// sleeps, a poll more or fewer before the sleep reads one value more or fewer.
inline bool isSampledTally(const std::string& title) {
    return title.find(" - Sampled: Counts") != std::string::npos;
}
inline bool withinOne(const std::string& now, const std::string& was) {
    double x = 0.0;
    double y = 0.0;
    return bothNumbers(now, was, x, y) && std::fabs(x - y) <= 1.0;
}
// In a run that polled `morePolls` times more or fewer than the control, each value read takes
// at most that many samples more or fewer.
inline bool withinPolls(const std::string& now, const std::string& was, long morePolls) {
    double x = 0.0;
    double y = 0.0;
    return morePolls != 0 && bothNumbers(now, was, x, y) &&
           std::fabs(x - y) <= static_cast<double>(std::labs(morePolls));
}

// The average of a value sampled each poll (a " - Sampled: Min/Max/Avg" table's "Avg" column):
// in a run that polled `morePolls` times more or fewer than the control's `samples`, it moves by
// at most that many readings' part of the span between the control's Min and Max (a value that
// alternates between two readings averages otherwise over an odd count than over an even one).
// In a run that sleeps, the readings of the measured time are those before and after the sleep:
// a poll at each end of it falls in the sleep or out of it as the run's timing lets it, two
// readings more or fewer besides the polls made more or fewer.
inline bool isSampledAverage(const std::string& title, const std::string& column) {
    return title.find(" - Sampled: Min/Max/Avg") != std::string::npos && column.rfind("Avg", 0) == 0;
}
// The control row's Min and Max of the unit (" (MHz)"); false when it lacks either number.
inline bool controlRange(const std::map<std::string, std::string>& controlRow, const std::string& unit, double& low,
                         double& high) {
    const auto minimum = controlRow.find("Min" + unit);
    const auto maximum = controlRow.find("Max" + unit);
    return minimum != controlRow.end() && maximum != controlRow.end() &&
           bothNumbers(minimum->second, maximum->second, low, high);
}
inline bool sameAverageOfPolls(const std::map<std::string, std::string>& controlRow, const std::string& column,
                               const std::string& now, const std::string& was, long morePolls, long samples) {
    double x = 0.0;
    double y = 0.0;
    double low = 0.0;
    double high = 0.0;
    const long fewest = samples - std::labs(morePolls);
    // " (MHz)" of "Avg (MHz)"
    if (morePolls == 0 || fewest <= 0 || !controlRange(controlRow, column.substr(3), low, high) ||
        !bothNumbers(now, was, x, y)) {
        return false;
    }
    return std::fabs(x - y) <= (high - low) * static_cast<double>(std::labs(morePolls)) / static_cast<double>(fewest) +
                                    0.011;
}

// The time-weighted average of a value sampled each poll (a " - Sampled: Min/Max/Avg" table's
// "Time-weighted Avg" column): each reading weighs the interval up to it, and where the polls fall
// is the run's timing, which the load moves by up to a poll interval; a value that changes from
// reading to reading (a sequence of readings) averages otherwise by up to that interval's share
// of the run of the span between the control's Min and Max. A value read wrongly (all ones, 0, a
// reading lost to the next one's state) moves it further.
inline bool isTimeWeightedAverage(const std::string& title, const std::string& column) {
    return title.find(" - Sampled: Min/Max/Avg") != std::string::npos && column.rfind("Time-weighted Avg", 0) == 0;
}
inline bool sameTimeWeightedAverage(const std::map<std::string, std::string>& controlRow, const std::string& column,
                                    const std::string& now, const std::string& was, double runSeconds) {
    const std::string unit = column.substr(std::strlen("Time-weighted Avg"));  // " (oC)"
    double x = 0.0;
    double y = 0.0;
    double low = 0.0;
    double high = 0.0;
    if (runSeconds <= 0.0 || !controlRange(controlRow, unit, low, high) || !bothNumbers(now, was, x, y)) {
        return false;
    }
    return std::fabs(x - y) <= (high - low) * kPollMs / (runSeconds * 1000.0) + 0.011;
}

// A share ("... (%)") of a residency counted in whole milliseconds (its time cell beside it a
// whole number in the undamaged run): the counter gains or loses one count at the edges of the
// time measured, whatever the moments of the polls, in the undamaged run and in the damaged one,
// so the share may move by two milliseconds' part of it.
inline bool sameShareWithinOneCount(const std::string& now, const std::string& was,
                                    const std::map<std::string, std::string>& controlRow, const std::string& column) {
    const std::string percent = "(%)";
    double x = 0.0;
    double y = 0.0;
    if (column.size() < percent.size() || column.compare(column.size() - percent.size(), percent.size(), percent) != 0 ||
        !bothNumbers(now, was, x, y)) {
        return false;
    }
    const auto time = controlRow.find(column.substr(0, column.size() - percent.size()) + "(msec)");
    double ms = 0.0;
    if (time == controlRow.end() || !bothNumbers(time->second, time->second, ms, ms) || ms != std::floor(ms) ||
        ms <= 0.0) {
        return false;
    }
    return std::fabs(x - y) <= 2.0 * y / ms + 0.011;
}

// A time cell ("... (msec)") beside a share of the same entity and state ("... (%)"): the time
// moves with the run's measured length (the undamaged runs may agree by chance), the share is
// the machine's. The time is as the undamaged run's when its share is.
inline bool sameTimeOfSameShare(const std::map<std::string, std::string>& damagedRow,
                                const std::map<std::string, std::string>& controlRow, const std::string& column,
                                double runSeconds) {
    const std::string time = "(msec)";
    if (column.size() < time.size() || column.compare(column.size() - time.size(), time.size(), time) != 0) {
        return false;
    }
    const std::string share = column.substr(0, column.size() - time.size()) + "(%)";
    const auto now = damagedRow.find(share);
    const auto was = controlRow.find(share);
    return now != damagedRow.end() && was != controlRow.end() &&
           (sameCell(now->second, was->second) || sameSampledShare(now->second, was->second, runSeconds) ||
            sameShareWithinOneCount(now->second, was->second, controlRow, share));
}

// The share of time not measured that the undamaged run already has (a sleep), again: it
// follows where the sleep falls between two polls, a poll at each end, and the run's length.
inline bool sameSleepShare(const std::string& now, const std::string& was, double runSeconds) {
    double x = 0.0;
    double y = 0.0;
    if (runSeconds <= 0.0 || !bothNumbers(now, was, x, y) || y <= 0.011) {
        return false;
    }
    return std::fabs(x - y) <= 2.0 * 100.0 * kPollMs / (runSeconds * 1000.0) + 0.011;
}

// A state's share ("... (%)") in a table that lists the time it could not measure as a row
// Unknown, in a run with a sleep: that row's share follows where the polls fall around the
// sleep (sameSleepShare), and every state's share of the run moves with it. The share is then
// compared as a share of the measured time, each run's Unknown taken out.
inline bool sameShareOfMeasuredTime(const std::map<std::string, std::map<std::string, std::string>>& damagedRows,
                                    const std::map<std::string, std::map<std::string, std::string>>& controlRows,
                                    const std::string& column, const std::string& now, const std::string& was,
                                    double runSeconds) {
    const std::string percent = "(%)";
    if (column.size() < percent.size() || column.compare(column.size() - percent.size(), percent.size(), percent) != 0) {
        return false;
    }
    const auto unknownNow = damagedRows.find("Unknown");
    const auto unknownWas = controlRows.find("Unknown");
    if (unknownNow == damagedRows.end() || unknownWas == controlRows.end() || unknownNow->second.count(column) == 0 ||
        unknownWas->second.count(column) == 0) {
        return false;
    }
    const std::string& uNow = unknownNow->second.at(column);
    const std::string& uWas = unknownWas->second.at(column);
    double x = 0.0;
    double y = 0.0;
    double a = 0.0;
    double b = 0.0;
    if (!sameSleepShare(uNow, uWas, runSeconds) || !bothNumbers(now, was, x, y) || !bothNumbers(uNow, uWas, a, b) ||
        a >= 100.0 || b >= 100.0) {
        return false;
    }
    const double measuredNow = 100.0 * x / (100.0 - a);
    const double measuredWas = 100.0 * y / (100.0 - b);
    return std::fabs(measuredNow - measuredWas) <= 0.01 * std::max(measuredNow, measuredWas) + 0.011;
}

// The time each entity of a report's residency tables was not measured before its source's first
// reading and after its last, in ms, by table (the title of the tables before its line up to
// " Summary") and entity, for the entities its line gives a time (outsideReadingsIn).
using OutsideReadings = std::map<std::string, std::map<std::string, double>>;

inline OutsideReadings outsideReadingsOf(const std::string& report) {
    OutsideReadings out;
    for (const OutsideReading& reading : outsideReadingsIn(report)) {
        if (reading.timed) {
            out[reading.title.substr(0, reading.title.find(" Summary"))][reading.entity] = reading.ms();
        }
    }
    return out;
}

// A register write of a run's request log: the register ("MMIO 0xFE001FE0") and the write
// ("MMIO 0xFE001FE0 cpu=0 value=0x1 mask=0xFFFFFFFF").
struct RegisterWrite {
    std::string reg;
    std::string write;
};

inline std::vector<RegisterWrite> registerWrites(const std::string& log) {
    static const std::regex line(R"(write (\S+ \S+) (cpu=\S+ value=\S+ mask=\S+) .*)");
    std::vector<RegisterWrite> writes;
    std::istringstream lines(log);
    for (std::string text; std::getline(lines, text);) {
        std::smatch m;
        if (std::regex_match(text, m, line)) {
            writes.push_back({m[1], m[1].str() + " " + m[2].str()});
        }
    }
    return writes;
}

// The lines of a console that say a loss.
inline std::vector<std::string> lossLines(const std::string& console) {
    static const char* const kWords[] = {"cannot be read", "reads all ones", "gave no report",
                                         "Cannot collect feature", "left out"};
    std::vector<std::string> found;
    std::istringstream lines(console);
    for (std::string line; std::getline(lines, line);) {
        for (const char* word : kWords) {
            if (line.find(word) != std::string::npos) {
                found.push_back(line);
                break;
            }
        }
    }
    return found;
}

// A run of pavrit in a directory of its own: its report tables, console and request log.
struct SourceRun {
    int status = 0;
    double seconds = 0.0;  // the collection's duration, as the report's header says it
    bool sleeps = false;   // the machine slept in the run
    Cells tables;
    std::string console;
    std::string requests;
    // The report's lines that give a table's time not measured ("Time not measured ...").
    std::vector<std::string> notMeasuredLines;
    // Each table's entities' time before their first reading and after their last, as its line
    // gives it, and the time from the collection's begin to the run's first poll and from its last
    // poll to the end (-1 when not known).
    OutsideReadings outsideReadings;
    double outsidePollsMs = -1.0;
    std::string report;  // the summary report whole, its texts beside the tables
    // The time between the run's two samples around an instant asked for (runOn); -1 when the
    // run's samples do not hold it.
    double damageIntervalMs = -1.0;
    // The polls the run made: the batches of samples its hardware log holds.
    long polls = 0;
    // The longest time between two of its polls, in ms: a loaded machine polls late, and a
    // sampled value weighs its whole interval.
    double longestPollMs = 0.0;
    // The time from its first batch of samples to its last, in seconds: what a count read at both
    // ends covers, where the collection's span also holds its start-up (longer on a loaded
    // machine).
    double sampledSeconds = 0.0;
    // Its polls' times and its machine's boot, in ticks of the performance counter (0: not
    // known): where its polls fell in the machine's timeline.
    std::vector<uint64_t> sampleTimes;
    uint64_t bootTicks = 0;
    // The share of the run (in percent) from the collection's begin to its first poll; 0 when
    // not known.
    double beforeFirstPollShare = 0.0;
    // The time from its first batch to its first poll and from its last poll to its last batch,
    // in seconds: the begin and end readings, where the run took them, lie that far outside the
    // polls, more on a loaded machine, whose first poll comes late.
    double beforePollsSeconds = 0.0;
    double afterPollsSeconds = 0.0;
};

// The observations of a sampled value (a " - Sampled: Total Observed" table: a port's first
// reading, and each reading whose value changed) follow the values its register held at the
// run's polls.
inline bool isTotalObserved(const std::string& title) {
    return endsWith(title, " - Sampled: Total Observed");
}

// The values the register that a column names, which the model steps through, held at a run's
// polls, in turn (a value once however long it held); empty where it is no such register or the
// run's polls are not known. A run that started more slowly than another polls later in the
// machine's timeline, and may read a step the other did not.
inline std::vector<uint64_t> stepValuesPolled(const nlohmann::json& model, const std::string& column,
                                              const SourceRun& run) {
    std::vector<uint64_t> values;
    const nlohmann::json* steps = steppedRegisterSteps(model, column);
    if (steps == nullptr || run.bootTicks == 0 || stepCycleMs(*steps) == 0) {
        return values;
    }
    for (const uint64_t at : run.sampleTimes) {
        const uint64_t value = stepValueAt(*steps, at, run.bootTicks);
        if (values.empty() || values.back() != value) {
            values.push_back(value);
        }
    }
    return values;
}

// A count of observations of a value of a stepped register (a Total Observed cell of a state
// other than "Unknown", which no step of the model reads) in a run whose polls read other steps
// than the control's: each change of step the runs read is an observation more or fewer.
inline bool sameObservationsButSteps(const nlohmann::json& model, const std::string& title, const std::string& name,
                                     const std::string& column, const std::string& now, const std::string& was,
                                     const SourceRun& damaged, const SourceRun& control) {
    const std::vector<uint64_t> read = stepValuesPolled(model, column, damaged);
    const std::vector<uint64_t> before = stepValuesPolled(model, column, control);
    double x = 0.0;
    double y = 0.0;
    if (!isTotalObserved(title) || name == "Unknown" || read.empty() || before.empty() ||
        std::set<uint64_t>(read.begin(), read.end()) == std::set<uint64_t>(before.begin(), before.end()) ||
        !bothNumbers(now, was, x, y)) {
        return false;
    }
    return std::fabs(x - y) <= static_cast<double>(read.size() - 1 + before.size() - 1);
}

// The time a run total of a table's row covers, in seconds: from the run's first batch of
// samples to its last, less the samples a line says were left out of it; 0 where the run's
// samples are not known. A row the control's line says was not measured before its first reading
// is read at the polls only: its first reading is the run's first poll, and the time before it is
// not the row's in any run; likewise after its last reading. Both runs of a comparison are thus
// taken over the same span of their polls, however late the load made their first.
inline double measuredSeconds(const SourceRun& run, const SourceRun& control, const std::string& title,
                              const std::string& row) {
    if (run.sampledSeconds <= 0.0) {
        return 0.0;
    }
    double seconds = run.sampledSeconds - leftOutShare(run.notMeasuredLines, title, row) * run.seconds;
    if (notMeasuredOutsideItsReadings(control.notMeasuredLines, title, row, true)) {
        seconds -= run.beforePollsSeconds;
    }
    if (notMeasuredOutsideItsReadings(control.notMeasuredLines, title, row, false)) {
        seconds -= run.afterPollsSeconds;
    }
    return seconds;
}

// The part of a table's Unknown cell (a share of the run in a "(%)" column, a time in a "(msec)"
// one) that the run's first and last polls do not explain: where the control's line names the
// column's entity (the column starts with its name, or the table has one entity and its columns
// name none), its source is read at the polls only, and the time from the collection's begin to
// the run's first poll and from its last poll to the end (`outsidePollsMs`) is Unknown in any run.
// A first or last reading lost moves the entity's reading to another poll: that time is beyond.
// False when the cell is no number.
inline bool unknownBeyondReadings(const OutsideReadings& control, double outsidePollsMs, double runSeconds,
                                  const std::string& title, const std::string& column, const std::string& cell,
                                  double& beyond) {
    char* end = nullptr;
    beyond = std::strtod(cell.c_str(), &end);
    if (end == cell.c_str() || *end != '\0') {
        return false;
    }
    const auto table = control.find(title.substr(0, title.find(" Summary")));
    if (table == control.end() || runSeconds <= 0.0 || outsidePollsMs <= 0.0) {
        return true;
    }
    bool named = false;
    for (const auto& [entity, time] : table->second) {
        named = named || column.rfind(entity + " ", 0) == 0;
    }
    // A table of one entity names none in its columns ("Residency (%)").
    if (!named && !(table->second.size() == 1 && column.rfind("Residency", 0) == 0)) {
        return true;
    }
    const bool time = column.size() > 6 && column.compare(column.size() - 6, 6, "(msec)") == 0;
    beyond -= time ? outsidePollsMs : 100.0 * outsidePollsMs / (runSeconds * 1000.0);
    return true;
}

// Whether a damaged run's Unknown cell holds no more time than the control's beyond what each
// run's first and last polls explain (unknownBeyondReadings): the shares and times are rounded to
// hundredths, and the span a share is of moves a little with the load; where the control's holds
// time of its own (a sleep), the damaged run's may move by where the polls fell around it (two
// polls, as sameSleepShare).
inline bool sameUnknownBeyondReadings(const SourceRun& now, const SourceRun& was, const std::string& title,
                                      const std::string& column, const std::string& nowCell,
                                      const std::string& wasCell) {
    double x = 0.0;
    double y = 0.0;
    if (!unknownBeyondReadings(was.outsideReadings, now.outsidePollsMs, now.seconds, title, column, nowCell, x) ||
        !unknownBeyondReadings(was.outsideReadings, was.outsidePollsMs, was.seconds, title, column, wasCell, y)) {
        return false;
    }
    const bool time = column.size() > 6 && column.compare(column.size() - 6, 6, "(msec)") == 0;
    const double slack = time ? 2.0 : 0.2;
    if (std::fabs(x - y) <= slack) {
        return true;
    }
    if (y <= slack || now.seconds <= 0.0) {
        return false;
    }
    const double polls = 2.0 * kPollMs * (time ? 1.0 : 100.0 / (now.seconds * 1000.0));
    return std::fabs(x - y) <= polls + slack;
}

class RemovedSourcesTest : public DemoMachineTest {
  protected:
    // `intervalAfterBootSeconds`, when above 0: the instant, counted from the machine's boot,
    // whose interval between the run's samples the run gives (damageIntervalMs).
    // `bootedMsBefore`, when above 0: the machine booted that long before the run starts,
    // instead of when the run first reads it.
    SourceRun runOn(const std::string& model, const std::string& features, const std::string& name,
                    const std::string& arguments = "", double intervalAfterBootSeconds = 0.0,
                    uint64_t bootedMsBefore = 0) {
        const std::string dir = m_dir + "/" + name;
        std::filesystem::create_directories(dir);
        if (bootedMsBefore > 0) {
            bootMachineBefore(dir + "/state", bootedMsBefore);
        }
        const std::string command = "cd '" + dir + "' && PAVRIT_STATE_DIR='" + dir + "/state' PAVRIT_MACHINE='" +
                                    model + "' '" + binDir() + "/pavrit' " + features + " " +
                                    (arguments.empty() ? "-t 1" : arguments) + " -o out/x > run.out 2> run.err";
        SourceRun run;
        run.status = runProgram(command).exitCode;
        const std::string report = fileText(dir + "/out/x.csv");
        run.tables = reportCells(report);
        static const std::regex duration(R"(Collection duration \(sec\): ([0-9.]+))");
        std::smatch found;
        if (std::regex_search(report, found, duration)) {
            run.seconds = std::stod(found[1]);
        }
        run.sleeps = reportSleeps(report);
        run.console = fileText(dir + "/run.out") + fileText(dir + "/run.err");
        std::istringstream lines(report);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("Time not measured", 0) == 0) {
                run.notMeasuredLines.push_back(line);
            }
        }
        run.requests = fileText(dir + "/state/pavritdrv.requests.log");
        run.report = report;
        run.outsideReadings = outsideReadingsOf(report);
        const SampleBatches batches = sampleBatchesOf(dir + "/out/x_hwSession.etl");
        const std::vector<uint64_t>& samples = batches.all;
        const std::vector<uint64_t>& polled = batches.polls;
        run.polls = static_cast<long>(samples.size());
        for (std::size_t i = 1; i < samples.size(); ++i) {
            run.longestPollMs = std::max(run.longestPollMs, static_cast<double>(samples[i] - samples[i - 1]) * 1000.0 /
                                                                kMachineTicksPerSecond);
        }
        if (samples.size() > 1) {
            run.sampledSeconds = static_cast<double>(samples.back() - samples.front()) / kMachineTicksPerSecond;
        }
        run.sampleTimes = samples;
        run.bootTicks = machineBootTicks(dir + "/state");
        if (!polled.empty()) {
            run.beforePollsSeconds = static_cast<double>(polled.front() - samples.front()) / kMachineTicksPerSecond;
            run.afterPollsSeconds = static_cast<double>(samples.back() - polled.back()) / kMachineTicksPerSecond;
        }
        static const std::regex ends(R"(Collection begin timestamp: ([0-9]+)\s+Collection end timestamp: ([0-9]+))");
        if (!polled.empty() && std::regex_search(report, found, ends)) {
            const uint64_t begin = std::stoull(found[1]);
            const uint64_t end = std::stoull(found[2]);
            if (begin <= polled.front() && polled.back() <= end) {
                run.outsidePollsMs = static_cast<double>(polled.front() - begin + (end - polled.back())) * 1000.0 /
                                     kMachineTicksPerSecond;
                if (end > begin) {
                    run.beforeFirstPollShare =
                        100.0 * static_cast<double>(polled.front() - begin) / static_cast<double>(end - begin);
                }
            }
        }
        if (intervalAfterBootSeconds > 0.0) {
            const uint64_t at = machineBootTicks(dir + "/state") +
                                static_cast<uint64_t>(intervalAfterBootSeconds * kMachineTicksPerSecond);
            const auto after = std::upper_bound(samples.begin(), samples.end(), at);
            if (after != samples.begin() && after != samples.end()) {
                run.damageIntervalMs = static_cast<double>(*after - *(after - 1)) * 1000.0 / kMachineTicksPerSecond;
            }
        }
        std::filesystem::remove_all(dir);
        return run;
    }

    // The state directory of a machine that booted `ms` before now (the machine's boot file as
    // the machine writes it), so that a run there starts that much later in the machine's time.
    static void bootMachineBefore(const std::string& stateDir, uint64_t ms) {
        std::filesystem::create_directories(stateDir);
        const uint64_t nowNs = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count());
        std::string bootId = fileText("/proc/sys/kernel/random/boot_id");
        while (!bootId.empty() && std::isspace(static_cast<unsigned char>(bootId.back()))) {
            bootId.pop_back();
        }
        std::ofstream(stateDir + "/boot.json")
            << "{\"format\": 1, \"monotonicNs\": " << nowNs - ms * 1000000 << ", \"hostBootId\": \"" << bootId
            << "\"}\n";
    }

    // How much later in the machine's time the second undamaged run starts than the first: half
    // the cycle of the model's stepped registers (a second for most), so that a table that
    // holds what such a register read at the run's first samples (which lie a start-up's time
    // after the machine's boot, a time the host's load decides) differs between the two.
    static constexpr uint64_t kSecondBaselineLaterMs = 500;

    // The undamaged runs of a group, twice: a cell equal in both is a number of the machine,
    // one that differs depends on the run's timing and is not compared. The second starts half
    // a second later in the machine's time than the first: a cell that depends on where in a
    // stepped register's cycle the run's samples fall differs, and is not compared either,
    // though two runs started alike read the same step (a damaged run started more slowly
    // reads another).
    struct Baseline {
        SourceRun first;
        SourceRun second;
        Cells stable;
        // The writes of either run, and the registers the two runs write differently (a value
        // that depends on the run's timing, as a counter put back): only their register is known.
        std::set<std::string> writes;
        std::set<std::string> varyingRegisters;
    };
    const Baseline& baseline(const std::string& machine, const std::string& features,
                             const std::string& arguments = "") {
        const std::string key = machine + "|" + features + "|" + arguments;
        auto found = m_baselines.find(key);
        if (found != m_baselines.end()) {
            return found->second;
        }
        const std::string model = sourceDir() + "/sim/machines/" + machine;
        Baseline made;
        made.first = runOn(model, features, "base-a", arguments);
        made.second = runOn(model, features, "base-b", arguments, 0.0, kSecondBaselineLaterMs);
        const SourceRun& second = made.second;
        for (const auto& [title, rows] : made.first.tables) {
            const auto other = second.tables.find(title);
            for (const auto& [row, columns] : rows) {
                made.stable[title][row];
                for (const auto& [column, cell] : columns) {
                    if (other == second.tables.end() || other->second.count(row) == 0 ||
                        other->second.at(row).count(column) == 0) {
                        continue;
                    }
                    const std::string& again = other->second.at(row).at(column);
                    // A run total that both runs measure alike, once scaled to their lengths or
                    // to the time they measured, is compared as such.
                    if (again == cell ||
                        (isRunTotal(title, column) &&
                         (sameRunTotal(again, cell, second.seconds, made.first.seconds) ||
                          sameRunTotal(again, cell, measuredSeconds(second, made.first, title, row),
                                       measuredSeconds(made.first, made.first, title, row))))) {
                        made.stable[title][row][column] = cell;
                    }
                }
            }
        }
        std::map<std::string, std::set<std::string>> firstWrites;
        std::map<std::string, std::set<std::string>> secondWrites;
        for (const RegisterWrite& write : registerWrites(made.first.requests)) {
            firstWrites[write.reg].insert(write.write);
            made.writes.insert(write.write);
        }
        for (const RegisterWrite& write : registerWrites(made.second.requests)) {
            secondWrites[write.reg].insert(write.write);
            made.writes.insert(write.write);
        }
        for (const auto& [reg, writes] : firstWrites) {
            if (secondWrites[reg] != writes) {
                made.varyingRegisters.insert(reg);
            }
        }
        for (const auto& [reg, writes] : secondWrites) {
            if (firstWrites[reg] != writes) {
                made.varyingRegisters.insert(reg);
            }
        }
        return m_baselines.emplace(key, std::move(made)).first->second;
    }

    // The tile a damaged run named Tile_<k> after an endpoint: the tile the undamaged run
    // gives that endpoint, numbered in the order of the endpoints of its GUID.
    static std::string undamagedTile(const nlohmann::json& model, uint32_t endpoint) {
        const nlohmann::json& aggregators = model["telemetry"]["aggregators"];
        uint64_t guid = 0;
        for (const auto& aggregator : aggregators) {
            if (numberOf(aggregator["endpointId"]) == endpoint) {
                guid = numberOf(aggregator["guid"]);
            }
        }
        std::set<uint64_t> endpoints;
        for (const auto& aggregator : aggregators) {
            if (numberOf(aggregator["guid"]) == guid) {
                endpoints.insert(numberOf(aggregator["endpointId"]));
            }
        }
        return "Tile_" + std::to_string(std::distance(endpoints.begin(), endpoints.find(endpoint)));
    }

    static std::string renamed(const std::string& text, const std::map<std::string, std::string>& tiles) {
        if (tiles.empty()) {
            return text;
        }
        static const std::regex tile(R"(Tile_\d+)");
        std::string out;
        std::size_t last = 0;
        for (std::sregex_iterator it(text.begin(), text.end(), tile), end; it != end; ++it) {
            const auto found = tiles.find(it->str());
            out += text.substr(last, static_cast<std::size_t>(it->position()) - last);
            out += found == tiles.end() ? it->str() : found->second;
            last = static_cast<std::size_t>(it->position() + it->length());
        }
        return out + text.substr(last);
    }

    // Whether the undamaged run has a row of the same first cell whose cells the damaged row
    // keeps, but for cells that read "Unknown" or "N/A" there.
    static bool hasRowLosingValues(const std::map<std::string, std::map<std::string, std::string>>& baseRows,
                                   const std::string& name, const std::map<std::string, std::string>& columns) {
        const std::string first = name.substr(0, name.find(" | "));
        for (const auto& [baseName, baseColumns] : baseRows) {
            if (baseName.substr(0, baseName.find(" | ")) != first || baseColumns.size() != columns.size()) {
                continue;
            }
            bool keeps = true;
            for (const auto& [column, cell] : columns) {
                const auto was = baseColumns.find(column);
                if (was == baseColumns.end() ||
                    (!sameCell(cell, was->second) && cell != "Unknown" && cell != "N/A")) {
                    keeps = false;
                    break;
                }
            }
            if (keeps) {
                return true;
            }
        }
        return false;
    }

    // Whether the row is named "A+B" after rows of the undamaged run whose numbers add up to
    // its own: a sum the feature reports when a source that separates them is lost.
    // How much a share of the run moves, relative to itself, when the column's time not measured
    // moved from the undamaged run's (a sleep that falls elsewhere between two polls): a state's
    // share of the run is its share of the measured part times that part. 0 for a table without
    // time not measured.
    static double unknownShift(const std::map<std::string, std::map<std::string, std::string>>& baseRows,
                               const std::map<std::string, std::map<std::string, std::string>>& damagedRows,
                               const std::string& column) {
        // A time moves as the share of its entity does, and with the run's length.
        if (column.size() > 6 && column.compare(column.size() - 6, 6, "(msec)") == 0) {
            const double share = unknownShift(baseRows, damagedRows, column.substr(0, column.size() - 6) + "(%)");
            return share > 0.0 ? share + 0.01 : 0.0;
        }
        const auto before = baseRows.find("Unknown");
        const auto now = damagedRows.find("Unknown");
        if (column.size() < 3 || column.compare(column.size() - 3, 3, "(%)") != 0 || before == baseRows.end() ||
            now == damagedRows.end() || before->second.count(column) == 0 || now->second.count(column) == 0) {
            return 0.0;
        }
        const double was = std::strtod(before->second.at(column).c_str(), nullptr);
        const double is = std::strtod(now->second.at(column).c_str(), nullptr);
        return was <= 0.0 || was >= 100.0 || is >= 100.0 ? 0.0 : std::fabs((100.0 - is) / (100.0 - was) - 1.0);
    }

    // `all` and `damagedRows`, when given, are the first undamaged run's table and the damaged
    // one, whole: a share may also move with their time not measured.
    static bool isSumOfRows(const std::map<std::string, std::map<std::string, std::string>>& baseRows,
                            const std::string& name, const std::map<std::string, std::string>& columns,
                            const std::map<std::string, std::map<std::string, std::string>>* all = nullptr,
                            const std::map<std::string, std::map<std::string, std::string>>* damagedRows = nullptr,
                            bool sharesOnly = false) {
        std::vector<const std::map<std::string, std::string>*> parts;
        for (std::size_t start = 0; start <= name.size();) {
            const std::size_t plus = std::min(name.find('+', start), name.size());
            const auto found = baseRows.find(name.substr(start, plus - start));
            if (found == baseRows.end()) {
                return false;
            }
            parts.push_back(&found->second);
            start = plus + 1;
        }
        if (parts.size() < 2) {
            return false;
        }
        int compared = 0;
        for (const auto& [column, cell] : columns) {
            if (sharesOnly && (column.size() < 3 || column.compare(column.size() - 3, 3, "(%)") != 0)) {
                continue;
            }
            double sum = 0.0;
            bool known = true;
            for (const auto* part : parts) {
                const auto was = part->find(column);
                known = known && was != part->end();
                sum += known ? std::strtod(was->second.c_str(), nullptr) : 0.0;
            }
            if (!known) {
                continue;
            }
            // Each part is rounded to two places and may differ by the run's timing as a cell
            // does: the sum may differ by that much per part.
            const double now = std::strtod(cell.c_str(), nullptr);
            const double parts_ = static_cast<double>(parts.size());
            const double shift = all != nullptr && damagedRows != nullptr ? unknownShift(*all, *damagedRows, column) : 0.0;
            if (std::fabs(now - sum) > (0.01 * parts_ + shift) * std::fabs(sum) + 0.011 * parts_) {
                return false;
            }
            ++compared;
        }
        // Where the undamaged runs agree on none of the parts' cells (a machine that sleeps, whose
        // shares follow where the sleep falls), the first one's shares are the measure.
        if (compared == 0 && all != nullptr && all != &baseRows) {
            return isSumOfRows(*all, name, columns, all, damagedRows, true);
        }
        return compared > 0;
    }

    // The items of a connected-standby list cell (a moment's issues or register shares),
    // joined by ':'; a ':' followed by a digit is inside an item (a bus:device:function).
    static std::vector<std::string> csListItems(const std::string& cell) {
        std::vector<std::string> items(1);
        for (std::size_t i = 0; i < cell.size(); ++i) {
            if (cell[i] == ':' && (i + 1 == cell.size() || std::isdigit(static_cast<unsigned char>(cell[i + 1])) == 0)) {
                items.emplace_back();
            } else {
                items.back().push_back(cell[i]);
            }
        }
        return items;
    }

    // Whether the list cell `now` is `was` with whole items left out (or all of it, when
    // `now` is empty), the items kept in order and as they were.
    static bool csListLosesItems(const std::string& now, const std::string& was) {
        const std::vector<std::string> kept = now.empty() ? std::vector<std::string>{} : csListItems(now);
        const std::vector<std::string> all = csListItems(was);
        std::size_t k = 0;
        for (std::size_t a = 0; a < all.size() && k < kept.size(); ++a) {
            if (sameCell(trim(kept[k]), trim(all[a]))) {
                ++k;
            }
        }
        return k == kept.size();
    }

    // The row of the undamaged run of a connected-standby table of most frequent moments (named
    // "<event> | <issues> | <data>", its one cell the count) that a damaged row is, its lists
    // having lost the items of a value not read: the moments that lost it count apart. Null
    // for none.
    static const std::string* csRowSplitFrom(const std::map<std::string, std::map<std::string, std::string>>& baseRows,
                                             const std::string& name) {
        const auto parts = [](const std::string& text) {
            std::vector<std::string> out;
            std::size_t from = 0;
            for (std::size_t at = text.find(" | "); at != std::string::npos; at = text.find(" | ", from)) {
                out.push_back(text.substr(from, at - from));
                from = at + 3;
            }
            out.push_back(text.substr(from));
            return out;
        };
        const std::vector<std::string> now = parts(name);
        for (const auto& [baseName, baseColumns] : baseRows) {
            const std::vector<std::string> was = parts(baseName);
            if (baseName == name || was.size() != now.size() || now.size() < 2 || was[0] != now[0] ||
                baseColumns.count("Count") == 0) {
                continue;
            }
            bool loses = true;
            for (std::size_t i = 1; i < now.size() && loses; ++i) {
                loses = now[i] == was[i] || csListLosesItems(now[i], was[i]);
            }
            if (loses) {
                return &baseName;
            }
        }
        return nullptr;
    }

    // Whether a most-frequent row's count fell because some of its moments lost a value not
    // read and count under a row of their own: its count and theirs add up to the undamaged one.
    static bool isCsCountSplit(const std::map<std::string, std::map<std::string, std::string>>& baseRows,
                               const std::map<std::string, std::map<std::string, std::string>>& damagedRows,
                               const std::string& name, const std::string& was, const std::string& now) {
        double count = std::strtod(now.c_str(), nullptr);
        bool split = false;
        for (const auto& [damagedName, columns] : damagedRows) {
            if (baseRows.count(damagedName) != 0 || columns.count("Count") == 0) {
                continue;
            }
            const std::string* from = csRowSplitFrom(baseRows, damagedName);
            if (from != nullptr && *from == name) {
                count += std::strtod(columns.at("Count").c_str(), nullptr);
                split = true;
            }
        }
        return split && std::fabs(count - std::strtod(was.c_str(), nullptr)) < 0.5;
    }

    // Whether a row of the connected-standby timeline's tables (named by its event and its
    // list cells "Issue" and "Data") is a row of the undamaged run of the same event whose lists
    // lost the items of a device or register left out, its other cells as they were.
    static bool isCsRowLosingItems(const std::map<std::string, std::map<std::string, std::string>>& baseRows,
                                   const std::string& name, const std::map<std::string, std::string>& columns) {
        const std::string event = name.substr(0, name.find(" | "));
        for (const auto& [baseName, baseColumns] : baseRows) {
            if (baseName.substr(0, baseName.find(" | ")) != event || baseColumns.size() != columns.size()) {
                continue;
            }
            bool keeps = true;
            for (const auto& [column, cell] : columns) {
                const auto was = baseColumns.find(column);
                const bool list = column == "Issue" || column == "Data";
                keeps = keeps && was != baseColumns.end() &&
                        (sameCell(cell, was->second) || (list && csListLosesItems(cell, was->second)));
            }
            if (keeps) {
                return true;
            }
        }
        return false;
    }

    // The columns of a table listing states by row whose row "Unknown" holds time the undamaged
    // run's does not: more than the runs' first and last polls explain (sameUnknownBeyondReadings).
    static std::set<std::string> columnsWithNewUnknownTime(
        const std::string& title, const std::map<std::string, std::map<std::string, std::string>>& damagedRows,
        const SourceRun& damaged, const SourceRun& control) {
        std::set<std::string> columns;
        const auto unknown = damagedRows.find("Unknown");
        if (unknown == damagedRows.end()) {
            return columns;
        }
        const auto& baseRows = control.tables.at(title);
        const auto before = baseRows.find("Unknown");
        for (const auto& [column, cell] : unknown->second) {
            if (std::strtod(cell.c_str(), nullptr) <= 0.0) {
                continue;
            }
            if (before != baseRows.end()) {
                const auto was = before->second.find(column);
                if (was != before->second.end() &&
                    (sameCell(was->second, cell) ||
                     sameUnknownBeyondReadings(damaged, control, title, column, cell, was->second))) {
                    continue;
                }
            }
            columns.insert(column);
        }
        return columns;
    }

    // The entities the columns name: a column's text before its last " (" (its unit).
    static std::size_t entityCount(const std::set<std::string>& columns) {
        std::set<std::string> entities;
        for (const std::string& column : columns) {
            entities.insert(column.substr(0, column.rfind(" (")));
        }
        return entities.size();
    }

    // Checks one row; adds its failures to `failures` with the row's name. The damaged run is
    // kept in `run` when given.
    void checkRow(const SourceRow& row, std::vector<std::string>& failures, SourceRun* run = nullptr) {
        const std::string label = row.machine + " " + row.features + ": " + row.source + " " +
                                  damageName(row.damage) +
                                  (row.instance >= 0 ? " in instance " + std::to_string(row.instance) : "") + ": ";
        const Baseline& base = baseline(row.machine, row.features, row.controlArguments);
        const std::string modelPath = sourceDir() + "/sim/machines/" + row.machine;
        const nlohmann::json model = resolvedModel(modelPath);
        const nlohmann::json patch = !row.patch.is_null() ? row.patch
                                     : row.instance >= 0
                                         ? instanceAllOnesPatch(model, parseSource(row.source), row.instance)
                                         : damagePatch(model, parseSource(row.source), row.damage);
        if (patch.is_null()) {
            failures.push_back(label + "the model has no such source");
            return;
        }
        const std::string variant = m_dir + "/damaged.json";
        std::ofstream(variant) << nlohmann::json{{"base", modelPath}, {"patch", patch.is_array() ? patch : nlohmann::json::array({patch})}}.dump();
        const SourceRun damaged = runOn(variant, row.features, "damaged", row.arguments,
                                        row.ownRuleTables.empty() ? 0.0 : row.damageAfterBootSeconds);

        // Tiles renumbered in the order their endpoints were read are named as undamaged.
        std::map<std::string, std::string> tiles;
        const std::regex tileSaid(R"((Tile_\d+) is endpoint (\d+))");
        for (std::sregex_iterator it(damaged.console.begin(), damaged.console.end(), tileSaid), end; it != end;
             ++it) {
            tiles[(*it)[1]] = undamagedTile(model, static_cast<uint32_t>(std::stoul((*it)[2])));
        }
        // The polls the damaged run made more than the control, or fewer (below 0).
        const long morePolls = damaged.polls - base.first.polls;
        // Whether a table, row or cell is lost, and the first one (named in the failure).
        bool lost = false;
        std::string firstLoss;
        const auto markLost = [&lost, &firstLoss](const std::string& what) {
            if (!lost) {
                firstLoss = what;
            }
            lost = true;
        };
        for (const auto& [title, rows] : base.stable) {
            const auto table = damaged.tables.find(title);
            if (table == damaged.tables.end()) {
                if ((row.keepsTables && row.mayLoseTables.count(title) == 0) || row.takesByOwnRule(title)) {
                    failures.push_back(label + "the table " + title + " is lost");
                }
                markLost("the table " + title);
                continue;
            }
            std::map<std::string, std::map<std::string, std::string>> damagedRows;
            for (const auto& [name, columns] : table->second) {
                auto& row = damagedRows[renamed(name, tiles)];
                for (const auto& [column, cell] : columns) {
                    row[renamed(column, tiles)] = renamed(cell, tiles);
                }
            }
            if (row.takesByOwnRule(title)) {
                checkOwnRuleTable(label, title, rows, damagedRows, damaged, base.first, failures);
                continue;
            }
            // A table that lists states by row and entities by column shows the time of an
            // entity it could not measure as a row Unknown: that entity's other cells share out
            // only the time that was read. One instance damaged gives one such entity at most.
            const std::set<std::string> unknownColumns =
                columnsWithNewUnknownTime(title, damagedRows, damaged, base.first);
            if (row.instance >= 0 && entityCount(unknownColumns) > 1) {
                failures.push_back(label + title + ": one instance damaged, and more than one entity shows Unknown time");
            }
            for (const auto& [name, columns] : rows) {
                // A total adds up what was read: it may lose a part that is said lost.
                if (name.rfind("Total", 0) == 0) {
                    continue;
                }
                const auto found = damagedRows.find(name);
                if (found == damagedRows.end()) {
                    const auto& firstRows = base.first.tables.at(title);
                    const auto firstRow = firstRows.find(name);
                    if (firstRow != firstRows.end() &&
                        isShortState(title, firstRow->second, damaged.seconds, damaged.sleeps ? 2 : 1)) {
                        continue;
                    }
                    markLost(title + ": the row " + name);
                    continue;
                }
                // A row of shares that now lists unknown time shares out only the time that was
                // read: its other shares move with the loss.
                // Where the undamaged runs differ in it (a sleep's share, which follows the
                // run's timing), the first one's is the measure.
                const auto unknownShare = found->second.find("Unknown(%)");
                const std::string* unknownWas = columns.count("Unknown(%)") != 0 ? &columns.at("Unknown(%)") : nullptr;
                if (unknownWas == nullptr) {
                    const auto& firstRows = base.first.tables.at(title);
                    const auto firstRow = firstRows.find(name);
                    if (firstRow != firstRows.end() && firstRow->second.count("Unknown(%)") != 0) {
                        unknownWas = &firstRow->second.at("Unknown(%)");
                    }
                }
                const bool sharesUnknownTime = unknownShare != found->second.end() &&
                                               std::strtod(unknownShare->second.c_str(), nullptr) > 0.0 &&
                                               (unknownWas == nullptr ||
                                                (!sameCell(unknownShare->second, *unknownWas) &&
                                                 !sameSleepShare(unknownShare->second, *unknownWas,
                                                                 damaged.seconds)));
                for (const auto& [column, cell] : columns) {
                    if (isRunPosition(title, column)) {
                        continue;
                    }
                    // A column is an entity in tables that list states by row: it may be lost.
                    const auto now = found->second.find(column);
                    if (sharesUnknownTime && now != found->second.end() && !sameCell(now->second, cell)) {
                        markLost(title + " / " + name + " / " + column + ": " + cell + " became " + now->second);
                        continue;
                    }
                    if (column == "Count" && title.rfind("Connected Standby Analysis", 0) == 0 && now != found->second.end() &&
                        isCsCountSplit(base.first.tables.at(title), damagedRows, name, cell, now->second)) {
                        markLost(title + " / " + name + " / " + column + ": " + cell + " became " + now->second);
                        continue;
                    }
                    if (unknownColumns.count(column) != 0 && now != found->second.end() &&
                        !sameCell(now->second, cell)) {
                        markLost(title + " / " + name + " / " + column + ": " + cell + " became " + now->second);
                        continue;
                    }
                    // "N/A", "Unknown" and no value (a total over no measured time) say that a
                    // value was not read: lost, not wrong.
                    if (now == found->second.end() ||
                        (now->second != cell &&
                         (now->second == "N/A" || now->second == "Unknown" || now->second.empty()))) {
                        markLost(title + " / " + name + " / " + column);
                    } else if (isSampleCount(column) && fewerSamples(now->second, cell, morePolls)) {
                        // Samples whose interval was not measured are no samples of the entity.
                        markLost(title + " / " + name + " / " + column + ": " + cell + " became " + now->second);
                    } else if (!sameCell(now->second, cell) &&
                               !(title == "Connected Standby Analysis (HW)" &&
                                 sameCell(now->second, cell, damaged.seconds, base.first.seconds)) &&
                               !(isSampledShare(title, column) &&
                                 sameSampledShare(now->second, cell, damaged.seconds, damaged.sleeps ? 2 : 1)) &&
                               !(isSampledShare(title, column) && namesSteppedRegister(model, column) &&
                                 isOneIntervalColumn(base.first.tables.at(title), column,
                                                     base.first.beforeFirstPollShare) &&
                                 isOneIntervalColumn(damagedRows, column, damaged.beforeFirstPollShare)) &&
                               !sameObservationsButSteps(model, title, name, column, now->second, cell, damaged, base.first) &&
                               !(damaged.sleeps && (isSampleCount(column) || isSampledTally(title)) &&
                                 withinOne(now->second, cell)) &&
                               !(isSampleCount(column) && samplesOfPolls(now->second, cell, morePolls)) &&
                               !(damaged.sleeps && isSampleCount(column) &&
                                 samplesAroundSleep(now->second, cell, morePolls)) &&
                               !(damaged.sleeps && isSampleCount(column) &&
                                 samplesOfMeasuredTime(
                                     now->second, cell,
                                     damaged.seconds *
                                         (1.0 - notMeasuredShare(damaged.notMeasuredLines, title, name, false)),
                                     base.first.seconds *
                                         (1.0 - notMeasuredShare(base.first.notMeasuredLines, title, name, false)))) &&
                               !(isSampledTally(title) && withinPolls(now->second, cell, morePolls)) &&
                               !(isSampledAverage(title, column) &&
                                 sameAverageOfPolls(base.first.tables.at(title).at(name), column, now->second, cell,
                                                    damaged.sleeps ? std::labs(morePolls) + 2 : morePolls,
                                                    base.first.polls)) &&
                               !(isTimeWeightedAverage(title, column) &&
                                 sameTimeWeightedAverage(base.first.tables.at(title).at(name), column, now->second,
                                                         cell, damaged.seconds)) &&
                               !(isRunTotal(title, column) &&
                                 (sameRunTotal(now->second, cell, damaged.seconds, base.first.seconds) ||
                                  sameRunTotal(now->second, cell,
                                               damaged.seconds *
                                                   (1.0 - leftOutShare(damaged.notMeasuredLines, title, name) +
                                                    leftOutShare(base.first.notMeasuredLines, title, name)),
                                               base.first.seconds) ||
                                  sameRunTotal(now->second, cell,
                                               measuredSeconds(damaged, base.first, title, name),
                                               measuredSeconds(base.first, base.first, title, name)) ||
                                  sameTotalOfPolls(now->second, cell, morePolls, base.first.polls) ||
                                  sameRunTotal(now->second, cell,
                                               damaged.seconds *
                                                   (1.0 - notMeasuredShare(damaged.notMeasuredLines, title, name, false)),
                                               base.first.seconds * (1.0 - notMeasuredShare(base.first.notMeasuredLines,
                                                                                            title, name, false))))) &&
                               !((name == "Unknown" || column.rfind("Unknown", 0) == 0) &&
                                 sameSleepShare(now->second, cell, damaged.seconds)) &&
                               !(damaged.sleeps && sameShareOfMeasuredTime(damagedRows, base.first.tables.at(title),
                                                                           column, now->second, cell,
                                                                           damaged.seconds)) &&
                               !sameShareOfMeasuredTime(name, column, damagedRows, base.first.tables.at(title),
                                                        damaged.seconds) &&
                               !(name == "Unknown" && sameUnknownBeyondReadings(damaged, base.first, title, column,
                                                                                now->second, cell)) &&
                               !(isSamplingInterval(column) && sameSamplingInterval(column, now->second, cell)) &&
                               !sameTimeOfSameShare(found->second, base.first.tables.at(title).at(name), column,
                                                    damaged.seconds) &&
                               !sameShareWithinOneCount(now->second, cell, base.first.tables.at(title).at(name),
                                                        column) &&
                               !(isRunCount(column) && sameRunCount(now->second, cell, damaged.seconds)) &&
                               !(isRunRate(title, column) &&
                                 sameRunRate(now->second, cell,
                                             damaged.seconds *
                                                 (1.0 - leftOutShare(damaged.notMeasuredLines, title, name) +
                                                  leftOutShare(base.first.notMeasuredLines, title, name))))) {
                        failures.push_back(label + title + " / " + name + " / " + column + ": " + cell + " became " +
                                           now->second);
                    }
                }
            }
            for (const auto& [name, columns] : damagedRows) {
                const auto& baseRows = base.first.tables.at(title);
                if (baseRows.count(name) != 0) {
                    continue;
                }
                // A row named by its texts loses a text that became "Unknown" or "N/A": a value
                // not read, not a row of its own.
                // A sum is compared in the cells both undamaged runs agree on (a time in msec
                // moves with the run's length).
                if (hasRowLosingValues(baseRows, name, columns) || isSumOfRows(rows, name, columns, &baseRows, &damagedRows) ||
                    (name == "Unknown" && !unknownColumns.empty())) {
                    markLost(title + ": the row " + name);
                    continue;
                }
                if (title.rfind("Connected Standby Analysis", 0) == 0 &&
                    (isCsRowLosingItems(baseRows, name, columns) || csRowSplitFrom(baseRows, name) != nullptr)) {
                    markLost(title + ": the row " + name);
                    continue;
                }
                if (isShortState(title, columns, damaged.seconds, damaged.sleeps ? 2 : 1)) {
                    continue;
                }
                failures.push_back(label + title + ": a row " + name + " the undamaged run does not have");
            }
        }
        // Nothing is written that could not be read: a write the undamaged runs never make comes
        // from a read that gave no reading (a read-modify-write, a value put back, an address
        // computed from a base that read all ones).
        std::set<std::string> newWrites;
        for (const RegisterWrite& write : registerWrites(damaged.requests)) {
            if (base.writes.count(write.write) == 0 && base.varyingRegisters.count(write.reg) == 0 &&
                newWrites.insert(write.write).second) {
                failures.push_back(label + "a write the undamaged run does not make: " + write.write);
            }
        }
        const std::vector<std::string> said = lossLines(damaged.console);
        // A feature that takes the damage by its own rule loses nothing and says no loss.
        if (!row.ownRuleTables.empty() && !lost && !said.empty()) {
            const std::vector<std::string> before = lossLines(base.first.console);
            for (const std::string& line : said) {
                if (std::find(before.begin(), before.end(), line) == before.end()) {
                    failures.push_back(label + "a loss is said where the feature's own rule loses nothing: " + line);
                }
            }
        }
        if (lost && said.empty()) {
            // A run that failed or wrote no report loses everything: its status and console say why.
            const bool failed = damaged.status != 0 || damaged.report.empty();
            failures.push_back(label + "a table or row is lost and nothing says so (the first: " + firstLoss + ")" +
                               (failed ? "; the run exited with " + std::to_string(damaged.status) +
                                             (damaged.report.empty() ? " and wrote no report" : "") + ":\n" +
                                             damaged.console
                                       : ""));
        }
        if (row.saysNoReset) {
            const std::vector<std::string> before = resetLines(base.first.console);
            for (const std::string& line : resetLines(damaged.console)) {
                if (std::find(before.begin(), before.end(), line) == before.end()) {
                    failures.push_back(label + "a counter that only counted on is said reset: " + line);
                }
            }
        }
        const std::set<std::string> distinct(said.begin(), said.end());
        if (distinct.size() != said.size()) {
            std::string lines;
            for (const std::string& line : said) {
                lines += "\n  " + line;
            }
            failures.push_back(label + "a loss is said more than once:" + lines);
        }
        if (run != nullptr) {
            *run = damaged;
        }
    }

    // The console's lines that say a counter was reset.
    static std::vector<std::string> resetLines(const std::string& console) {
        std::vector<std::string> lines;
        std::istringstream in(console);
        std::string line;
        while (std::getline(in, line)) {
            if (line.find(": it was reset") != std::string::npos) {
                lines.push_back(line);
            }
        }
        return lines;
    }

    // A table of a feature whose own rule takes the row's damage: every row of the control's
    // (`rows`, the cells both control runs agree on) is there, each residency cell within one
    // poll interval's share of the run (two in a run that sleeps) and every other cell the
    // same; no row is new, Unknown time included, and no time is said not measured.
    static void checkOwnRuleTable(const std::string& label, const std::string& title,
                                  const std::map<std::string, std::map<std::string, std::string>>& rows,
                                  const std::map<std::string, std::map<std::string, std::string>>& damagedRows,
                                  const SourceRun& damaged, const SourceRun& control,
                                  std::vector<std::string>& failures) {
        const auto& firstRows = control.tables.at(title);
        const double pollMs = damaged.damageIntervalMs;
        if (pollMs <= 0.0) {
            failures.push_back(label + title + ": the run's samples around the damage are not known");
            return;
        }
        const int polls = damaged.sleeps ? 2 : 1;
        for (const auto& [name, columns] : rows) {
            const auto found = damagedRows.find(name);
            if (found == damagedRows.end()) {
                if (!isShortState(title, firstRows.at(name), damaged.seconds, polls)) {
                    failures.push_back(label + title + ": the row " + name + " is lost");
                }
                continue;
            }
            for (const auto& [column, cell] : columns) {
                const auto now = found->second.find(column);
                if (now == found->second.end()) {
                    failures.push_back(label + title + " / " + name + " / " + column + " is lost");
                } else if (isResidencyCell(column)
                               ? !sameResidencyButPolls(column, now->second, cell, damaged.seconds, control.seconds,
                                                        pollMs, polls)
                               : !sameCell(now->second, cell) &&
                                     !(isSampleCount(column) &&
                                       samplesOfPolls(now->second, cell, damaged.polls - control.polls))) {
                    char moved[96];
                    std::snprintf(moved, sizeof(moved), " (more than %d interval%s of %.1f ms moved)", polls,
                                  polls == 1 ? "" : "s", pollMs);
                    failures.push_back(label + title + " / " + name + " / " + column + ": " + cell + " became " +
                                       now->second + moved);
                }
            }
        }
        for (const auto& [name, columns] : damagedRows) {
            if (firstRows.count(name) == 0 && !(name != "Unknown" && isShortState(title, columns, damaged.seconds, polls))) {
                failures.push_back(label + title + ": a row " + name + " the control does not have");
            }
        }
        if (leftOutSaid(damaged.report, title) && !leftOutSaid(control.report, title)) {
            failures.push_back(label + title + ": time said not measured");
        }
    }

    // Whether the report says, after the table of this title, that samples were left out of it.
    static bool leftOutSaid(const std::string& report, const std::string& title) {
        const std::size_t at = report.find("\n" + title + "\n");
        if (at == std::string::npos) {
            return false;
        }
        // The table's texts follow it, before the next table's title.
        const std::size_t next = report.find(" Summary", at + title.size() + 2);
        const std::string after = report.substr(at, next == std::string::npos ? std::string::npos : next - at);
        const std::size_t line = after.find("Time not measured:");
        return line != std::string::npos && after.find("samples left out", line) != std::string::npos;
    }

    std::map<std::string, Baseline> m_baselines;
};

}  // namespace pwr::test
