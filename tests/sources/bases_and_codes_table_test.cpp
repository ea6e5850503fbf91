// Bases that locate nothing, and status codes that are values.
//
// Bases: every base address a group's undamaged run reads from a PCI function (a base address
// register at 0x10-0x24, the host bridge's base of the PCIe configuration space, or a dword the
// configuration reads as a base, its name ending in BASE or BASEADDR) is made to read 0, then all
// ones, in a run of its own. Such a base locates nothing: the damaged run reads and writes no
// MMIO word that the undamaged run does not (no word at an offset from the bad base), and, where
// the base located words of the run, one line names the base and its PCI location ("The base ...
// (PCI 0:0.0 offset 0x48) reads 0x0: it locates nothing ...").
// Bases that are no configuration dword are made 0, all ones, and their low (type or valid) bit
// alone, the same way: a base word an SSRAM holds at an offset the configuration gives (the PWRM
// base pointer, the debug blocks' bases; one line names its MMIO address), an MSR the
// configuration reads as a table pointer, and the start address of a telemetry aggregator whose
// samples the run reads (no sample of it is read then, and one line names the aggregator).
//
// Codes: every field of a status feature whose top code (all ones for its width) its list or map
// decodes reads the top code in every sample, then in every other sample. The top code is a
// value: the report shows the state its list or map decodes it to (a list falls back to its
// Not-C0 state, a map shows a code it lacks as UNKNOWN), and no line calls it "no reading".
//
// A row of each kind runs in every test run; the whole table is labelled "bases" (make
// test-bases).
#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <sstream>
#include <tuple>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "sources/gap_fields.h"
#include "sources/model_groups.h"

namespace {

using pwr::test::ModelGroup;
using pwr::test::SourceRun;

// A base the set-up reads: the configuration dword at `offset` of a PCI function, with the one
// above it when the base is 64 bits wide.
struct BaseSource {
    uint32_t bus = 0;
    uint32_t device = 0;
    uint32_t function = 0;
    uint32_t offset = 0;
    bool wide = false;
    std::string where() const {
        char text[64];
        std::snprintf(text, sizeof text, "PCI %u:%u.%u offset 0x%x", bus, device, function, offset);
        return text;
    }
};

// A base row: a group, a base it reads, and what the base reads instead.
struct BaseRow {
    std::string machine;
    std::string features;
    BaseSource base;
    uint32_t value = 0;  // 0 or 0xFFFFFFFF, in each dword of the base
};

// The configuration dword of a function of the model: its register entry, else its
// configuration bytes (0 past them); a function the model lacks reads all ones.
uint32_t pciDword(const nlohmann::json& model, uint32_t bus, uint32_t device, uint32_t function, uint32_t offset) {
    const uint32_t aligned = offset & ~3u;
    const nlohmann::json devices = model.value("pciDevices", nlohmann::json::array());
    for (const auto& d : devices) {
        if (pwr::test::numberOf(d["bus"]) != bus || pwr::test::numberOf(d["device"]) != device ||
            pwr::test::numberOf(d["function"]) != function) {
            continue;
        }
        const nlohmann::json registers = d.value("registers", nlohmann::json::object());
        for (const auto& [key, value] : registers.items()) {
            if (std::stoull(key, nullptr, 0) == aligned) {
                return static_cast<uint32_t>(pwr::test::numberOf(value["value"]));
            }
        }
        std::istringstream bytes(d.value("configSpace", std::string()));
        std::vector<uint32_t> space;
        for (std::string byte; bytes >> byte;) {
            space.push_back(static_cast<uint32_t>(std::stoul(byte, nullptr, 16)));
        }
        uint32_t word = 0;
        for (uint32_t i = 0; i < 4; ++i) {
            word |= (aligned + i < space.size() ? space[aligned + i] : 0u) << (8 * i);
        }
        return word;
    }
    return 0xFFFFFFFFu;
}

// The patch operations that make the dword read `value`.
nlohmann::json pciValuePatch(const nlohmann::json& model, uint32_t bus, uint32_t device, uint32_t function,
                             uint32_t offset, uint32_t value) {
    nlohmann::json patch = pwr::test::pciAllOnesPatch(model, bus, device, function, offset);
    if (!patch.is_null()) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%x", value);
        const std::string path = patch["path"];
        const nlohmann::json entry = {{"value", text}};
        // A function without registers gets them, with this dword alone.
        patch["value"] = path.size() >= 10 && path.compare(path.size() - 10, 10, "/registers") == 0
                             ? nlohmann::json{{pwr::test::lowerHex(offset & ~3u), entry}}
                             : entry;
    }
    return patch;
}

// The PCI dwords the configuration reads as bases at set-up: (bus, device, function, offset).
std::set<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>> configuredBases() {
    std::istringstream lines(pwr::test::fileText(pwr::test::sourceDir() + "/data/configs/PavritConfig.txt"));
    const std::regex setting(R"(^(\w+?_[A-Z0-9-]+_[A-Z0-9-]*BASE(?:ADDR)?)_PCI_(BUS|DEVICE|FUNCTION|OFFSET)=(\S+)\s*$)");
    std::map<std::string, std::array<uint32_t, 4>> messages;
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (!std::regex_match(line, m, setting)) {
            continue;
        }
        const std::string kind = m[2];
        const int at = kind == "BUS" ? 0 : kind == "DEVICE" ? 1 : kind == "FUNCTION" ? 2 : 3;
        messages[m[1]][static_cast<std::size_t>(at)] = static_cast<uint32_t>(std::stoul(m[3], nullptr, 0));
    }
    std::set<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>> bases;
    for (const auto& [name, where] : messages) {
        bases.insert({where[0], where[1], where[2], where[3] & ~3u});
    }
    return bases;
}

// The MMIO words a run's request log reads or writes ("MMIO 0xFEDC5048").
std::set<std::string> mmioWords(const std::string& requests) {
    std::set<std::string> words;
    static const std::regex access(R"(^(?:read|write) (MMIO 0x[0-9A-Fa-f]+) )");
    std::istringstream lines(requests);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, access)) {
            words.insert(m[1]);
        }
    }
    return words;
}

// The bases a run reads, as its request log names its reads: every dword the configuration reads
// as a base (its name ending in BASE or BASEADDR), the host bridge's base of the PCIe
// configuration space (0:0.0 offset 0x60), and every base address register of a function the
// model has that locates a word the run reads or writes: the nearest base below the word, within
// 16 MiB (a function's register block; 256 MiB for the configuration space). A base is read
// with the dword above it when the run reads that too, or the register says it is 64 bits wide.
std::vector<BaseSource> basesRead(const nlohmann::json& model, const std::string& requests) {
    static const auto configured = configuredBases();
    std::set<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>> read;
    for (const pwr::test::ReadSource& source : pwr::test::readSources(requests)) {
        if (source.kind == "PCI") {
            read.insert({source.bus, source.device, source.function, static_cast<uint32_t>(source.address) & ~3u});
        }
    }
    struct Candidate {
        BaseSource base;
        uint64_t address = 0;
        uint64_t span = 0;
        bool always = false;  // a base by what the configuration or the platform says
    };
    std::vector<Candidate> candidates;
    for (const auto& [bus, device, function, offset] : read) {
        const bool bar = offset >= 0x10 && offset <= 0x24;
        const bool ecam = bus == 0 && device == 0 && function == 0 && offset == 0x60;
        const bool named = configured.count({bus, device, function, offset}) != 0;
        if ((!bar && !ecam && !named) || pciDword(model, bus, device, function, 0) == 0xFFFFFFFFu) {
            continue;
        }
        const uint32_t low = pciDword(model, bus, device, function, offset);
        // An I/O BAR and the upper half of a 64-bit one are no bases of their own.
        if (bar && !named &&
            ((low & 1u) != 0 || (offset > 0x10 && (pciDword(model, bus, device, function, offset - 4) & 0x7u) == 0x4u))) {
            continue;
        }
        Candidate candidate{{bus, device, function, offset, false}, 0, ecam ? uint64_t{1} << 28 : uint64_t{1} << 24,
                            ecam || named};
        candidate.base.wide = read.count({bus, device, function, offset + 4}) != 0 || (bar && (low & 0x7u) == 0x4u);
        const uint64_t high = candidate.base.wide ? pciDword(model, bus, device, function, offset + 4) : 0;
        candidate.address = (high << 32 | low) & ~uint64_t{0xFFF};
        candidates.push_back(candidate);
    }
    std::set<std::size_t> locating;
    for (const std::string& text : mmioWords(requests)) {
        const uint64_t word = std::stoull(text.substr(5), nullptr, 16);
        std::size_t nearest = candidates.size();
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            const Candidate& c = candidates[i];
            if (c.address != 0 && word >= c.address && word - c.address < c.span &&
                (nearest == candidates.size() || c.address > candidates[nearest].address)) {
                nearest = i;
            }
        }
        locating.insert(nearest);
    }
    std::vector<BaseSource> bases;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (candidates[i].always || locating.count(i) != 0) {
            bases.push_back(candidates[i].base);
        }
    }
    return bases;
}

// A base that is no configuration dword: a word the model holds in its "mmio" or "msrs" section,
// or the start address of a telemetry aggregator (its place among the model's aggregators).
struct WordBase {
    std::string kind;  // "MMIO", "MSR" or "AGGREGATOR"
    uint64_t address = 0;
    std::size_t aggregator = 0;
    uint32_t guid = 0;
    uint32_t endpoint = 0;
    std::string name() const {
        if (kind == "AGGREGATOR") {
            char text[64];
            std::snprintf(text, sizeof text, "telemetry aggregator 0x%x", guid);
            return text;
        }
        return kind + " " + pwr::test::lowerHex(address);
    }
};

// The values a row gives a word base: 0, all ones, and the low bit alone (a pointer's valid or
// type bit with no address); an aggregator's start address has no such bit.
std::vector<uint64_t> wordBaseValues(const WordBase& base) {
    if (base.kind == "AGGREGATOR") {
        return {0, ~uint64_t{0}};
    }
    return {0, ~uint64_t{0}, 1};
}

// The configuration's numbers of the keys matching `pattern` (its first group is the number).
std::set<uint64_t> configuredNumbers(const std::string& pattern) {
    std::istringstream lines(pwr::test::fileText(pwr::test::sourceDir() + "/data/configs/PavritConfig.txt"));
    const std::regex setting(pattern);
    std::set<uint64_t> numbers;
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_match(line, m, setting)) {
            numbers.insert(std::stoull(m[1], nullptr, 0));
        }
    }
    return numbers;
}

// The PCI dwords the configuration reads as an SSRAM base: (bus, device, function, offset).
std::set<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>> ssramBars() {
    std::istringstream lines(pwr::test::fileText(pwr::test::sourceDir() + "/data/configs/PavritConfig.txt"));
    const std::regex setting(R"(^([\w-]+_SSRAMBASE)_PCI_(BUS|DEVICE|FUNCTION|OFFSET)=(\S+)\s*$)");
    std::map<std::string, std::array<uint32_t, 4>> messages;
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_match(line, m, setting)) {
            const std::string kind = m[2];
            const std::size_t at = kind == "BUS" ? 0 : kind == "DEVICE" ? 1 : kind == "FUNCTION" ? 2 : 3;
            messages[m[1]][at] = static_cast<uint32_t>(std::stoul(m[3], nullptr, 0));
        }
    }
    std::set<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>> bars;
    for (const auto& [name, where] : messages) {
        bars.insert({where[0], where[1], where[2], where[3]});
    }
    return bars;
}

// The word bases a run reads: an MMIO word at an offset the configuration gives a base in an
// SSRAM (PWRMBASE-OFFSET, BASEADDR-SSRAMBASE-OFFSET) from an SSRAM base the configuration gives
// or reads from a PCI function; an MSR the configuration reads as a pointer (...-PTR, ...-PTR-INIT); the
// start address of every aggregator of the model whose samples the run reads.
std::vector<WordBase> wordBasesRead(const nlohmann::json& model, const std::string& requests) {
    static const std::set<uint64_t> offsets =
        configuredNumbers(R"(^[\w-]+_(?:PWRMBASE-OFFSET|BASEADDR-SSRAMBASE-OFFSET)(?:_CONSTANT_VALUE)?=(\S+)\s*$)");
    static const std::set<uint64_t> ssramBases = configuredNumbers(R"(^[\w-]+_CONSTANT_SSRAMBASE=(\S+)\s*$)");
    static const std::set<uint64_t> pointers = configuredNumbers(R"(^[\w-]+-PTR(?:-INIT)?_MSR_ADDRESS=(\S+)\s*$)");
    std::set<uint64_t> mmio;
    std::set<uint64_t> msrs;
    std::set<std::pair<uint32_t, uint32_t>> samples;
    for (const pwr::test::ReadSource& source : pwr::test::readSources(requests)) {
        if (source.kind == "MMIO") {
            mmio.insert(source.address);
        } else if (source.kind == "MSR") {
            msrs.insert(source.address);
        } else if (source.kind == "PMT") {
            samples.insert({source.guid, source.endpoint});
        }
    }
    // The SSRAM bases: those the configuration gives, and those it reads from a PCI function.
    std::set<uint64_t> ssrams = ssramBases;
    for (const auto& [bus, device, function, offset] : ssramBars()) {
        const uint64_t low = pciDword(model, bus, device, function, offset);
        const uint64_t high = pciDword(model, bus, device, function, offset + 4);
        ssrams.insert((high << 32 | low) & ~uint64_t{0xFFF});
    }
    std::vector<WordBase> bases;
    for (const uint64_t word : mmio) {
        const bool inSsram = std::any_of(offsets.begin(), offsets.end(), [&](uint64_t offset) {
            return word >= offset && ssrams.count(word - offset) != 0;
        });
        if (inSsram) {
            bases.push_back({"MMIO", word});
        }
    }
    for (const uint64_t msr : pointers) {
        if (msrs.count(msr) != 0) {
            bases.push_back({"MSR", msr});
        }
    }
    if (model.contains("telemetry") && model["telemetry"].contains("aggregators")) {
        const nlohmann::json& aggregators = model["telemetry"]["aggregators"];
        for (std::size_t i = 0; i < aggregators.size(); ++i) {
            const auto guid = static_cast<uint32_t>(pwr::test::numberOf(aggregators[i]["guid"]));
            const auto endpoint = static_cast<uint32_t>(pwr::test::numberOf(aggregators[i].value("endpointId", nlohmann::json(0))));
            if (samples.count({guid, endpoint}) != 0) {
                bases.push_back({"AGGREGATOR", 0, i, guid, endpoint});
            }
        }
    }
    return bases;
}

// The patch operation that makes the word base read `value`; null when the model lacks it.
nlohmann::json wordBasePatch(const nlohmann::json& model, const WordBase& base, uint64_t value) {
    const std::string text = pwr::test::lowerHex(value);
    if (base.kind == "AGGREGATOR") {
        return {{"op", "replace"},
                {"path", "/telemetry/aggregators/" + std::to_string(base.aggregator) + "/startAddress"},
                {"value", text}};
    }
    const std::string section = base.kind == "MSR" ? "msrs" : "mmio";
    if (!model.contains(section)) {
        return nullptr;
    }
    for (const auto& [key, entry] : model[section].items()) {
        if (pwr::test::sectionKey(base.kind, key) == base.address) {
            nlohmann::json replaced = {{"value", text}};
            if (entry.contains("scope")) {
                replaced["scope"] = entry["scope"];
            }
            return {{"op", "replace"}, {"path", "/" + section + "/" + key}, {"value", replaced}};
        }
    }
    return nullptr;
}

// The telemetry samples of one aggregator that a run's request log reads.
bool readsAggregator(const std::string& requests, const WordBase& base) {
    for (const pwr::test::ReadSource& source : pwr::test::readSources(requests)) {
        if (source.kind == "PMT" && source.guid == base.guid && source.endpoint == base.endpoint) {
            return true;
        }
    }
    return false;
}

class BasesTest : public pwr::test::RemovedSourcesTest {
  protected:
    const SourceRun& control(const std::string& machine, const std::string& features) {
        const std::string key = machine + "|" + features;
        auto found = m_controls.find(key);
        if (found == m_controls.end()) {
            found = m_controls.emplace(key, runOn(pwr::test::sourceDir() + "/sim/machines/" + machine, features, "control"))
                        .first;
        }
        return found->second;
    }

    // Checks one row; its failures are added with the row's name.
    void checkBase(const BaseRow& row, std::vector<std::string>& failures) {
        char reads[24];
        std::snprintf(reads, sizeof reads, "0x%x", row.value);
        const std::string label = row.machine + " " + row.features + ": " + row.base.where() +
                                  (row.base.wide ? " (64 bits)" : "") + " reading " + reads + ": ";
        const std::string modelPath = pwr::test::sourceDir() + "/sim/machines/" + row.machine;
        const nlohmann::json model = pwr::test::resolvedModel(modelPath);
        nlohmann::json patch = nlohmann::json::array();
        nlohmann::json patched = model;
        for (uint32_t offset : {row.base.offset, row.base.offset + 4}) {
            if (offset == row.base.offset + 4 && !row.base.wide) {
                break;
            }
            // The second dword goes among the registers the first one's change may have made.
            const nlohmann::json change =
                pciValuePatch(patched, row.base.bus, row.base.device, row.base.function, offset, row.value);
            if (change.is_null()) {
                failures.push_back(label + "the model has no such function");
                return;
            }
            patch.push_back(change);
            patched = patched.patch(nlohmann::json::array({change}));
        }
        const std::string variant = m_dir + "/base.json";
        std::ofstream(variant) << nlohmann::json{{"base", modelPath}, {"patch", patch}}.dump();
        const SourceRun& undamaged = control(row.machine, row.features);
        const SourceRun damaged = runOn(variant, row.features, "damaged");
        const std::set<std::string> before = mmioWords(undamaged.requests);
        const std::set<std::string> after = mmioWords(damaged.requests);
        // A base that locates none of the words the run reads or writes (read for its own sake,
        // or by a feature that locates its words otherwise) changes none of them.
        if (after == before) {
            return;
        }
        for (const std::string& word : after) {
            if (before.count(word) == 0) {
                failures.push_back(label + "reads or writes " + word + ", which the undamaged run does not");
            }
        }
        bool said = false;
        std::istringstream lines(damaged.console);
        for (std::string line; std::getline(lines, line);) {
            if (line.find("locates nothing") != std::string::npos && line.find(row.base.where()) != std::string::npos) {
                said = true;
            }
        }
        if (!said) {
            failures.push_back(label + "no line says the base locates nothing:\n" + damaged.console);
        }
    }

    // Checks one word base made to read `value`; its failures are added with the row's name.
    void checkWordBase(const std::string& machine, const std::string& features, const WordBase& base, uint64_t value,
                       std::vector<std::string>& failures) {
        const std::string label = machine + " " + features + ": " + base.name() + " reading " +
                                  pwr::test::lowerHex(value) + ": ";
        const std::string modelPath = pwr::test::sourceDir() + "/sim/machines/" + machine;
        const nlohmann::json patch = wordBasePatch(pwr::test::resolvedModel(modelPath), base, value);
        if (patch.is_null()) {
            failures.push_back(label + "the model has no such word");
            return;
        }
        const std::string variant = m_dir + "/word.json";
        std::ofstream(variant) << nlohmann::json{{"base", modelPath}, {"patch", nlohmann::json::array({patch})}}.dump();
        const SourceRun& undamaged = control(machine, features);
        const SourceRun damaged = runOn(variant, features, "word");
        // Whether the damaged run lost words (or samples) the undamaged one reads: then a line says so.
        bool changed = false;
        if (base.kind == "AGGREGATOR") {
            if (readsAggregator(damaged.requests, base)) {
                failures.push_back(label + "samples of the aggregator are read");
            }
            changed = readsAggregator(undamaged.requests, base);
        } else {
            const std::set<std::string> before = mmioWords(undamaged.requests);
            const std::set<std::string> after = mmioWords(damaged.requests);
            for (const std::string& word : after) {
                if (before.count(word) == 0) {
                    failures.push_back(label + "reads or writes " + word + ", which the undamaged run does not");
                }
            }
            changed = after != before;
        }
        if (!changed) {
            return;
        }
        // A feature refused for the lost aggregator names it as its cause, not a bare refusal.
        if (base.kind == "AGGREGATOR") {
            std::istringstream refusals(damaged.console);
            for (std::string line; std::getline(refusals, line);) {
                if (line.find("Cannot collect feature: ") != std::string::npos &&
                    line.find(base.name()) == std::string::npos) {
                    failures.push_back(label + "a refusal does not name the aggregator: " + line);
                }
            }
        }
        // The line names the base (its MMIO address, its aggregator) and says it locates nothing;
        // a pointer MSR of 0 or all ones may instead refuse its feature before any set-up (its
        // valid bit clear, or no reading), said by the feature's refusal.
        const std::string named = base.kind == "MMIO" ? "MMIO " + pwr::test::lowerHex(base.address)
                                  : base.kind == "AGGREGATOR" ? base.name()
                                                              : std::string();
        std::istringstream lines(damaged.console);
        for (std::string line; std::getline(lines, line);) {
            if (line.find("locates nothing") != std::string::npos && line.find(named) != std::string::npos) {
                return;
            }
            if (base.kind == "MSR" && value != 1 && line.find("Cannot collect feature") != std::string::npos) {
                return;
            }
        }
        failures.push_back(label + "no line says the base locates nothing:\n" + damaged.console);
    }

  private:
    std::map<std::string, SourceRun> m_controls;
};

std::string failureText(const std::vector<std::string>& failures) {
    std::string text;
    for (const std::string& failure : failures) {
        text += failure + "\n";
    }
    return text;
}

// A row of each kind of base: a base the configuration reads at set-up (the memory controller's),
// a base address register the set-up reads for an MMIO word the configuration locates by it (the
// graphics adapter's), and one a plug-in reads itself (the GbE controller's).
TEST_F(BasesTest, ABaseOfZeroOrAllOnesLocatesNothing) {
    const BaseRow rows[] = {
        {"demo.json", "-f ddr-bw", {0, 0, 0, 0x48, true}, 0},
        {"demo.json", "-f hw-igfx-cstate", {0, 0, 0, 0x48, true}, 0},
        {"demo.json", "-f display-state", {0, 2, 0, 0x10, true}, 0xFFFFFFFFu},
        {"demo.json", "-f pcie-lpm", {0, 31, 6, 0x10, false}, 0},
    };
    std::vector<std::string> failures;
    for (const BaseRow& row : rows) {
        checkBase(row, failures);
    }
    EXPECT_TRUE(failures.empty()) << failureText(failures);
}

// A row of each kind of base that is no configuration dword: the PWRM base pointer the SSRAM
// holds, an S0ix debug block's base there, the feedback table pointer MSR (each with its low bit
// alone, no address), and a telemetry aggregator's start address.
TEST_F(BasesTest, ABaseWordWithNoAddressLocatesNothing) {
    std::vector<std::string> failures;
    checkWordBase("demo.json", "-f pch-slps0-dbg", {"MMIO", 0xfe010018}, 1, failures);
    checkWordBase("demo.json", "-f s0ix-subs-dbg", {"MMIO", 0xfe010020}, 1, failures);
    checkWordBase("hybrid.json", "-f hgs-feedback", {"MSR", 0x6c0}, 1, failures);
    checkWordBase("demo.json", "-f pkg-pwr -f soc-core-cstate-res", {"AGGREGATOR", 0, 0, 0x1a067102, 0}, 0,
                  failures);
    EXPECT_TRUE(failures.empty()) << failureText(failures);
}

class BasesTable : public BasesTest, public ::testing::WithParamInterface<ModelGroup> {};

TEST_P(BasesTable, EveryBaseTheGroupReads) {
    const ModelGroup& group = GetParam();
    const SourceRun& undamaged = control(group.machine, group.features);
    const nlohmann::json model = pwr::test::resolvedModel(pwr::test::sourceDir() + "/sim/machines/" + group.machine);
    const std::vector<BaseSource> bases = basesRead(model, undamaged.requests);
    const std::vector<WordBase> words = wordBasesRead(model, undamaged.requests);
    if (bases.empty() && words.empty()) {
        GTEST_SKIP() << group.features << " reads no base";
    }
    std::vector<std::string> failures;
    for (const BaseSource& base : bases) {
        for (uint32_t value : {0u, 0xFFFFFFFFu}) {
            checkBase({group.machine, group.features, base, value}, failures);
        }
    }
    for (const WordBase& base : words) {
        for (const uint64_t value : wordBaseValues(base)) {
            checkWordBase(group.machine, group.features, base, value, failures);
        }
    }
    EXPECT_TRUE(failures.empty()) << failureText(failures);
}

// A status field: bits msb:lsb of a telemetry sample, and what its top code decodes to.
struct CodeField {
    std::string feature;  // as "-f" names it
    std::string counter;  // the telemetry sample the feature reads
    std::string table;    // the report's table of the field
    std::string column;   // its entity's column
    unsigned msb = 0;
    unsigned lsb = 0;
    // The state the top code decodes to; empty when the list neither names the code nor has a
    // Not-C0 state (the list then gets no value from the sample).
    std::string state;
};

// Every field of a status feature of the shipped configuration: a list of the package C-state
// status (<list>-LSB/-MSB/-STATES/-TITLE: a code the states lack is Not-C0 where they name it)
// and the field of the RC-state status (MASK-LOW/-HIGH, STATE-MAP: a code the map lacks is
// UNKNOWN).
std::vector<CodeField> codeFields() {
    std::istringstream lines(pwr::test::fileText(pwr::test::sourceDir() + "/data/configs/PavritConfig.txt"));
    const std::regex constant(R"(^\w+?_PMT-([A-Z0-9-]+)_(LISTS|FIELD)_CONSTANT_(\S+?)=(\S+)\s*$)");
    const std::regex counter(R"(^\w+?_PMT-([A-Z0-9-]+)_COUNTER0_AGGR-TELEM_COUNTER-NAME=(\S+)\s*$)");
    std::map<std::string, std::map<std::string, std::string>> values;  // feature -> key -> value
    std::map<std::string, std::string> counters;
    std::map<std::string, bool> lists;
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_match(line, m, constant)) {
            values[m[1]][m[3]] = m[4];
            lists[m[1]] = m[2] == "LISTS";
        } else if (std::regex_match(line, m, counter)) {
            counters[m[1]] = m[2];
        }
    }
    const auto split = [](const std::string& text, char by) {
        std::vector<std::string> parts;
        std::istringstream in(text);
        for (std::string part; std::getline(in, part, by);) {
            parts.push_back(part);
        }
        return parts;
    };
    const auto lower = [](std::string text) {
        for (char& c : text) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        return text;
    };
    std::vector<CodeField> fields;
    for (const auto& [prefix, keys] : values) {
        CodeField field;
        field.feature = lower(prefix);
        field.counter = counters[prefix];
        if (!lists[prefix]) {
            field.table = "Discrete Graphics C-State Status";
            field.column = "Graphics (%)";
            field.lsb = static_cast<unsigned>(std::stoul(keys.at("MASK-LOW")));
            field.msb = static_cast<unsigned>(std::stoul(keys.at("MASK-HIGH")));
            const std::string top = std::to_string((1ull << (field.msb - field.lsb + 1)) - 1);
            field.state = "UNKNOWN";
            for (const std::string& item : split(keys.at("STATE-MAP"), ',')) {
                const std::vector<std::string> both = split(item, '-');
                if (both.size() == 2 && std::to_string(std::stoull(both[0], nullptr, 0)) == top) {
                    field.state = both[1];
                }
            }
            fields.push_back(field);
            continue;
        }
        for (const std::string& list : split(keys.at("CSTATES-LIST"), ',')) {
            std::string upper = list;
            for (char& c : upper) {
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            }
            CodeField entry = field;
            const auto title = keys.find(upper + "-TITLE");
            entry.table = "Discrete Graphics " + (title != keys.end() ? title->second : list) + " C-State Status";
            entry.column = list + " (%)";
            entry.lsb = static_cast<unsigned>(std::stoul(keys.at(upper + "-LSB")));
            entry.msb = static_cast<unsigned>(std::stoul(keys.at(upper + "-MSB")));
            const std::vector<std::string> states = split(keys.at(upper + "-STATES"), ',');
            const uint64_t top = (1ull << (entry.msb - entry.lsb + 1)) - 1;
            if (top < states.size()) {
                entry.state = states[top];
            } else if (std::find(states.begin(), states.end(), "Not-C0") != states.end()) {
                entry.state = "Not-C0";
            }
            fields.push_back(entry);
        }
    }
    return fields;
}

// The status features, together, on the discrete-graphics card: each field reads its top code
// in every sample (N 1) or every other (N 2), the record's other bits as ever.
class CodesTest : public BasesTest {
  protected:
    void checkCode(const CodeField& field, int every, std::vector<std::string>& failures) {
        const std::string machine = "dgfx.json";
        const std::string features = "-f dgfx-pkg-cstate-status -f dgfx-cstate-status";
        const std::string label = field.table + " (" + field.counter + " bits " + std::to_string(field.msb) + ":" +
                                  std::to_string(field.lsb) + ") at its top code in 1 sample in " +
                                  std::to_string(every) + ": ";
        const SourceRun& undamaged = control(machine, features);
        const auto samples = pwr::test::telemetrySamples(pwr::test::sourceDir());
        const auto sample = samples.find(field.counter);
        ASSERT_NE(sample, samples.end()) << field.counter;
        std::string key;
        for (const pwr::test::ReadSource& source : pwr::test::readSources(undamaged.requests)) {
            if (source.kind == "PMT" && source.guid == sample->second.first && source.sample == sample->second.second) {
                char text[96];
                std::snprintf(text, sizeof text, "0x%x:%u:%u:%u:%u", source.guid, source.endpoint, source.sample,
                              field.msb, field.lsb);
                key = text;
            }
        }
        ASSERT_FALSE(key.empty()) << field.counter << " is not read\n" << undamaged.requests;
        const std::string modelPath = pwr::test::sourceDir() + "/sim/machines/" + machine;
        const std::string variant = m_dir + "/code.json";
        std::ofstream(variant) << nlohmann::json{
            {"base", modelPath},
            {"patch", {{{"op", "add"}, {"path", "/allOnesEvery"}, {"value", {{"fields", {{key, every}}}}}}}}}
                                      .dump();
        const SourceRun damaged = runOn(variant, features, "code");
        if (damaged.console.find("reads all ones") != std::string::npos) {
            failures.push_back(label + "a line calls the code no reading:\n" + damaged.console);
        }
        auto table = damaged.tables.begin();
        while (table != damaged.tables.end() && table->first.rfind(field.table + " Summary", 0) != 0) {
            ++table;
        }
        if (field.state.empty()) {
            // The list gets no value from the samples of the top code: every value it has is
            // from the others.
            if (every == 1 && table != damaged.tables.end()) {
                failures.push_back(label + "the list decodes no state, yet has a table");
            }
            return;
        }
        if (table == damaged.tables.end()) {
            std::string titles;
            for (const auto& [title, rows] : damaged.tables) {
                titles += "\n  " + title;
            }
            failures.push_back(label + "no table; the report has:" + titles + "\n" + damaged.console);
            return;
        }
        // A share moves by whole polls with the run's timing.
        const double tolerance = 100.0 * pwr::test::kPollMs / 1000.0 / std::max(damaged.seconds, 0.5) + 1.0;
        const double expected = every == 1 ? 100.0 : 100.0 / every;
        double share = -1.0;
        for (const auto& [row, columns] : table->second) {
            const auto cell = columns.find(field.column);
            if (cell == columns.end() || cell->second.empty()) {
                continue;
            }
            const double value = std::stod(cell->second);
            if (row == field.state) {
                share = value;
            } else if (row == "Unknown" && value > 0.0) {
                failures.push_back(label + "Unknown holds " + cell->second + " %");
            } else if (every == 1 && value > 0.0) {
                failures.push_back(label + row + " holds " + cell->second + " %");
            }
        }
        // Where the undamaged run has the state already, the damaged one holds at least the
        // code's share.
        if (share < expected - tolerance || (every == 1 && share > expected + tolerance)) {
            failures.push_back(label + field.state + " holds " + std::to_string(share) + " %, not " +
                               std::to_string(expected) + " %");
        }
    }
};

TEST_F(CodesTest, TheTopCodeOfAStatusFieldIsTheStateItsListOrMapDecodes) {
    const std::vector<CodeField> fields = codeFields();
    ASSERT_FALSE(fields.empty());
    std::vector<std::string> failures;
    for (const CodeField& field : fields) {
        checkCode(field, 1, failures);
    }
    EXPECT_TRUE(failures.empty()) << failureText(failures);
}

// Half the run at the top code, as a card that drops into a state the list does not name.
using CodesTable = CodesTest;
TEST_F(CodesTable, HalfTheRunAtTheTopCode) {
    std::vector<std::string> failures;
    for (const CodeField& field : codeFields()) {
        checkCode(field, 2, failures);
    }
    EXPECT_TRUE(failures.empty()) << failureText(failures);
}

// Set-up values judged by their meaning: a value of 0 that is a reading, and sensor files that
// cannot give one.
class SetUpValuesTest : public BasesTest {
  protected:
    // A variant of the shipped model with the JSON patch operations, as a file of the case.
    std::string variant(const std::string& machine, const nlohmann::json& operations, const std::string& name) {
        const std::string path = m_dir + "/" + name + ".json";
        std::ofstream(path) << nlohmann::json{{"base", pwr::test::sourceDir() + "/sim/machines/" + machine},
                                              {"patch", operations}}
                                   .dump();
        return path;
    }

    // The share of the row in the column of the first table whose title holds the text; -1 when
    // there is none.
    static double shareOf(const SourceRun& run, const std::string& title, const std::string& row,
                          const std::string& column) {
        for (const auto& [name, rows] : run.tables) {
            if (name.find(title) == std::string::npos || rows.count(row) == 0 || rows.at(row).count(column) == 0) {
                continue;
            }
            double value = 0.0;
            return pwr::test::cellNumber(rows.at(row).at(column), value) ? value : -1.0;
        }
        return -1.0;
    }
};

// The tablet's GPU clock comes from the fuse word's index into the clock map: index 0 (100 MHz)
// is a reading like any other. Taken as "not received", every GPU clock count was no time: Render
// and Media showed C0 100 % and RC6 0 %, silently.
TEST_F(SetUpValuesTest, AFuseIndexOfZeroIsAReading) {
    // The counters count the 100 MHz clock in the range of 1/256 of it (390625 a second): Render
    // 20 % in C0 and 80 % in RC6, Media 40 % and 60 %.
    nlohmann::json operations = nlohmann::json::array(
        {{{"op", "replace"}, {"path", "/configdb/0x2000"}, {"value", {{"value", "0x0"}}}}});
    for (const auto& [address, rate] : {std::pair<const char*, int>{"0xfedc5900", 78125}, {"0xfedc5904", 312500},
                                        {"0xfedc5908", 156250}, {"0xfedc590c", 234375}}) {
        operations.push_back({{"op", "replace"},
                              {"path", std::string("/mmio/") + address},
                              {"value", {{"counter", {{"ratePerSecond", rate}, {"width", 32}}}}}});
    }
    const SourceRun run = runOn(variant("tablet.json", operations, "fuse-index-0"), "-f hw-igfx-cstate", "fuse-index-0");
    EXPECT_EQ(run.status, 0) << run.console;
    const std::string title = "Integrated Graphics C-State";
    EXPECT_NEAR(shareOf(run, title, "RC6", "iGPU/Render Residency (%)"), 80.0, 5.0) << run.report;
    EXPECT_NEAR(shareOf(run, title, "RC6", "iGPU/Media Residency (%)"), 60.0, 5.0) << run.report;
    EXPECT_EQ(run.console.find("fuse word"), std::string::npos) << run.console;
}

// A skin sensor's file that is missing, empty or holds no temperature (past the 65535 degrees a
// sample holds): the sensor is left out, said once at the default verbosity with what it costs;
// the other sensor's row stays. Taken as valid, its row was left out of the table without a word.
TEST_F(SetUpValuesTest, ASkinSensorFileThatGivesNoTemperatureIsSaid) {
    const std::string temp = "/files/~1sys~1class~1thermal~1thermal_zone0/temp";
    const std::pair<const char*, nlohmann::json> rows[] = {
        {"missing", nlohmann::json::array({{{"op", "remove"}, {"path", temp}}})},
        {"empty", nlohmann::json::array({{{"op", "replace"}, {"path", temp}, {"value", ""}}})},
        {"out-of-range", nlohmann::json::array({{{"op", "replace"}, {"path", temp}, {"value", "99999999999\n"}}})},
    };
    for (const auto& [name, operations] : rows) {
        const SourceRun run = runOn(variant("demo.json", operations, std::string("skin-") + name), "-f skin-temp",
                                    std::string("skin-") + name);
        int said = 0;
        std::istringstream lines(run.console);
        for (std::string line; std::getline(lines, line);) {
            said += line.find("can't run the front skin temperature collection") != std::string::npos ? 1 : 0;
        }
        EXPECT_EQ(said, 1) << name << ":\n" << run.console;
        EXPECT_EQ(run.status, 0) << name << ":\n" << run.console;
        EXPECT_NE(run.report.find("BackSkin"), std::string::npos) << name << ":\n" << run.report;
        EXPECT_EQ(run.report.find("FrontSkin"), std::string::npos) << name << ":\n" << run.report;
    }
}

// The package power limit register read as 0 holds no limit: the Package Limits table is left
// out, said once at the default verbosity (it was left out silently); the power is collected.
TEST_F(SetUpValuesTest, ALimitRegisterOfZeroIsSaidWithTheTableItCosts) {
    const std::string model =
        variant("demo.json", nlohmann::json::array({{{"op", "replace"}, {"path", "/msrs/0x610"}, {"value", {{"scope", "package"}, {"value", "0x0"}}}}}),
                "limits-0");
    const SourceRun run = runOn(model, "-f pkg-pwr", "limits-0");
    EXPECT_EQ(run.status, 0) << run.console;
    int said = 0;
    std::istringstream lines(run.console);
    for (std::string line; std::getline(lines, line);) {
        said += line == "ERROR: pkg-pwr: The power limit register reads 0 (no power limit); the package limits table "
                        "is left out"
                    ? 1
                    : 0;
    }
    EXPECT_EQ(said, 1) << run.console;
    EXPECT_EQ(run.report.find("Package Limits Summary"), std::string::npos) << run.report;
    EXPECT_NE(run.report.find("Package Power"), std::string::npos) << run.report;
}

std::string groupName(const ::testing::TestParamInfo<ModelGroup>& info) {
    return pwr::test::groupTestName(info.param.machine, info.param.features);
}

INSTANTIATE_TEST_SUITE_P(Groups, BasesTable, ::testing::ValuesIn(pwr::test::allGroups()), groupName);

}  // namespace
