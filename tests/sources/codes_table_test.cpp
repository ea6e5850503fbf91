// Status codes that a field's list or map does not name. Every status field that a plug-in
// decodes through a list or map of codes is made to read such a code (the first code the list or
// map lacks, and the field's top code when it lacks that too) in every other sample (the model's
// "codeEvery" section, sim/README.md), on every shipped model whose groups of features read the
// field. Such a code is no reading of the field's state. Held to the control run of the same
// features:
//   - every table of shares built from the field (found by a run with the code in every sample:
//     its states there hold no time) shows at least the time of the samples at the code as
//     Unknown (a map's own UNKNOWN state counts as one; a sample left out may cost the interval
//     after it too), and no state holds more than it holds in the control: the code's time is
//     never the previous state's, nor any state's of the list;
//   - a table that counts the field's values counts the code as Unknown;
//   - one ERROR line names the feature and the code ("... field reads <code>, a code its <list
//     or map> does not name"), and no line calls the code a value not read;
//   - every other table of shares is the control's, within the timing of a run.
// The fields: the lists and maps of the shipped configuration (the discrete card's status lists
// and state map, the Type-C port-status fields and PM-state map) and those a plug-in names in its
// code (the panel self-refresh live and link states, the xHCI port link state, the Type-C pad's
// mode and reset). A field of a
// register read at set-up (the package C-state limit) is given the code in its register's value.
//
// A row of each kind runs in every test run; the whole tables are labelled "bases" (make
// test-bases).
#include <algorithm>
#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sources/gap_fields.h"
#include "sources/model_groups.h"

namespace codes_table {

using pwr::test::ModelGroup;
using pwr::test::SourceRun;

// A status field: bits msb:lsb of a sampled source, and the codes its list or map names.
struct StatusField {
    std::string feature;  // as "-f" names it
    std::string name;     // for messages
    // The source: a register as the driver's log names it ("MMIO 0xFCC10090"), or a telemetry
    // sample by name (its endpoint is the one the run reads).
    std::string source;
    std::string sample;
    unsigned msb = 0;
    unsigned lsb = 0;
    std::set<uint64_t> named;
    std::string namedBy;  // "list" or "map"
};

// A row: a field at one code.
struct CodeRow {
    StatusField field;
    uint64_t code = 0;
};

void PrintTo(const CodeRow& row, std::ostream* out) {
    *out << row.field.feature << " " << row.field.name << " at " << row.code;
}

std::string configText() { return pwr::test::fileText(pwr::test::sourceDir() + "/data/configs/PavritConfig.txt"); }

std::vector<std::string> split(const std::string& text, char by) {
    std::vector<std::string> parts;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, by);) {
        parts.push_back(part);
    }
    return parts;
}

std::string lower(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

unsigned widthOf(uint64_t mask) {
    unsigned width = 0;
    while (mask != 0) {
        width += static_cast<unsigned>(mask & 1u);
        mask >>= 1;
    }
    return width;
}

// The discrete card's status features: a list (<list>-LSB/-MSB/-STATES; a list that has a
// Not-C0 state names every code) and the field of the state map (MASK-LOW/-HIGH, STATE-MAP of
// code-name items).
void addTelemetryStatusFields(const std::string& config, std::vector<StatusField>& fields) {
    const std::regex constant(R"(^\w+?_PMT-([A-Z0-9-]+)_(LISTS|FIELD)_CONSTANT_(\S+?)=(\S+)\s*$)");
    const std::regex counter(R"(^\w+?_PMT-([A-Z0-9-]+)_COUNTER0_AGGR-TELEM_COUNTER-NAME=(\S+)\s*$)");
    std::map<std::string, std::map<std::string, std::string>> values;
    std::map<std::string, std::string> counters;
    std::istringstream lines(config);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_match(line, m, constant)) {
            values[m[1]][m[3]] = m[4];
        } else if (std::regex_match(line, m, counter)) {
            counters[m[1]] = m[2];
        }
    }
    for (const auto& [prefix, keys] : values) {
        StatusField field;
        field.feature = lower(prefix);
        field.sample = counters[prefix];
        if (keys.count("STATE-MAP") != 0) {
            field.name = "STATUS";
            field.namedBy = "map";
            field.lsb = static_cast<unsigned>(std::stoul(keys.at("MASK-LOW")));
            field.msb = static_cast<unsigned>(std::stoul(keys.at("MASK-HIGH")));
            for (const std::string& item : split(keys.at("STATE-MAP"), ',')) {
                field.named.insert(std::stoull(split(item, '-').at(0), nullptr, 0));
            }
            fields.push_back(field);
            continue;
        }
        if (keys.count("CSTATES-LIST") == 0) {
            continue;
        }
        for (const std::string& list : split(keys.at("CSTATES-LIST"), ',')) {
            std::string upper = list;
            for (char& c : upper) {
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            }
            const std::vector<std::string> states = split(keys.at(upper + "-STATES"), ',');
            if (std::find(states.begin(), states.end(), "Not-C0") != states.end()) {
                continue;  // every code is a state of the list
            }
            StatusField entry = field;
            entry.name = list;
            entry.namedBy = "list";
            entry.lsb = static_cast<unsigned>(std::stoul(keys.at(upper + "-LSB")));
            entry.msb = static_cast<unsigned>(std::stoul(keys.at(upper + "-MSB")));
            for (uint64_t code = 0; code < states.size(); ++code) {
                entry.named.insert(code);
            }
            fields.push_back(entry);
        }
    }
}

// The Type-C status words: each field of port 0's status word (<field>-STARTBIT, -MASK and
// <field>-<name>=<code>), and the PM state (PM-STATE-STARTBIT/-MASK, named by TCx-STATE-MAP).
void addTypeCFields(const std::string& config, std::vector<StatusField>& fields) {
    const std::regex portKey(R"(^\w+_TCSS-CFG-STATUS_IOM-PORT-STATUS_CONSTANT_([A-Z]+)-(\S+?)=(\S+)\s*$)");
    const std::regex pmKey(R"(^\w+_TCSS-CFG-STATUS_IOM-PM-STATUS_CONSTANT_PM-STATE-(STARTBIT|MASK)=(\S+)\s*$)");
    const std::regex pmMap(R"(^\w+_TCSS-CFG-STATUS_IOM-PM-STATUS-TCx-STATE-MAP_CONSTANT_\S+=(\S+)\s*$)");
    std::map<std::string, std::map<std::string, std::string>> port;  // field -> name -> value
    StatusField pm{"tcss-cfg-status", "PM-STATE", "MMIO 0xFCC10090", "", 0, 0, {}, "map"};
    uint64_t pmMask = 0;
    std::istringstream lines(config);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_match(line, m, portKey)) {
            port[m[1]][m[2]] = m[3];
        } else if (std::regex_match(line, m, pmKey)) {
            if (m[1] == "MASK") {
                pmMask = std::stoull(m[2], nullptr, 0);
            } else {
                pm.lsb = static_cast<unsigned>(std::stoul(m[2], nullptr, 0));
            }
        } else if (std::regex_match(line, m, pmMap)) {
            pm.named.insert(std::stoull(m[1], nullptr, 0));
        }
    }
    if (pmMask != 0) {
        pm.msb = pm.lsb + widthOf(pmMask) - 1;
        fields.push_back(pm);
    }
    for (const auto& [name, items] : port) {
        if (items.count("STARTBIT") == 0 || items.count("MASK") == 0) {
            continue;
        }
        StatusField field{"tcss-cfg-status", name, "MMIO 0xFCC10060", "", 0, 0, {}, "list"};
        field.lsb = static_cast<unsigned>(std::stoul(items.at("STARTBIT"), nullptr, 0));
        field.msb = field.lsb + widthOf(std::stoull(items.at("MASK"), nullptr, 0)) - 1;
        for (const auto& [item, value] : items) {
            if (item != "STARTBIT" && item != "MASK") {
                field.named.insert(std::stoull(value, nullptr, 0));
            }
        }
        fields.push_back(field);
    }
}

std::set<uint64_t> upTo(uint64_t last) {
    std::set<uint64_t> codes;
    for (uint64_t code = 0; code <= last; ++code) {
        codes.insert(code);
    }
    return codes;
}

std::vector<StatusField> statusFields() {
    const std::string config = configText();
    std::vector<StatusField> fields;
    addTelemetryStatusFields(config, fields);
    addTypeCFields(config, fields);
    // The plug-ins' own lists: the PSR2 live state (bits 31:28 of its status word, states 0-10)
    // and the link state (bits 27:26, states 0-2); the xHCI port link state (PORTSC bits 8:5 of
    // the port the demo's mass-storage device is on; states 0-11 and 15).
    fields.push_back({"panel-srr", "PSR2 live state", "MMIO 0x6000060940", "", 31, 28, upTo(10), "list"});
    fields.push_back({"panel-srr", "PSR2 link state", "MMIO 0x6000060940", "", 27, 26, upTo(2), "list"});
    // The Type-C GPP_B11 pad's mode (bits 12:10, modes 0-4) and reset (bits 31:30, 0-2), attributes
    // of the interrupt word's values.
    fields.push_back({"tcss-cfg-status", "PadMode", "MMIO 0xFD6A0A60", "", 12, 10, upTo(4), "list"});
    fields.push_back({"tcss-cfg-status", "PadResetConfig", "MMIO 0xFD6A0A60", "", 31, 30, upTo(2), "list"});
    // The integrated graphics' slice concurrency field (SLICE-CONCURRENCY-MASK bits 2:0 of its
    // word), whose list SLICE-CONCURRENCY-BITS names the slice counts' codes 0, 1, 3 and 7.
    fields.push_back({"hw-igfx-cstate", "slice concurrency", "MMIO 0xFEDC5914", "", 2, 0, {0, 1, 3, 7}, "list"});
    std::set<uint64_t> link = upTo(11);
    link.insert(15);
    fields.push_back({"xhci-lpm", "port link state", "MMIO 0x6001000480", "", 8, 5, link, "list"});
    return fields;
}

// The codes a field is tried at: the first its list or map lacks, and the top code when it lacks
// that too.
std::vector<CodeRow> codeRows() {
    std::vector<CodeRow> rows;
    for (const StatusField& field : statusFields()) {
        const uint64_t top = (uint64_t{1} << (field.msb - field.lsb + 1)) - 1;
        uint64_t first = 0;
        while (first <= top && field.named.count(first) != 0) {
            ++first;
        }
        if (first > top) {
            continue;
        }
        rows.push_back({field, first});
        if (top != first && field.named.count(top) == 0) {
            rows.push_back({field, top});
        }
    }
    return rows;
}

// The named (not Unknown) rows of a table, and whether a row is the time of a code not named.
bool isUnknown(const std::string& row) { return pwr::test::isUnknownRow(row) || row == "UNKNOWN"; }

double numberIn(const std::string& cell) {
    double value = 0.0;
    return pwr::test::cellNumber(cell, value) ? value : 0.0;
}

// A column of a table of shares: the named states' total and the Unknown share.
struct Shares {
    double named = 0.0;
    double unknown = 0.0;
    bool found = false;
};

Shares sharesOf(const pwr::test::Cells& tables, const std::string& title, const std::string& column) {
    Shares shares;
    const auto table = tables.find(title);
    if (table == tables.end()) {
        return shares;
    }
    for (const auto& [row, columns] : table->second) {
        const auto cell = columns.find(column);
        if (cell == columns.end()) {
            continue;
        }
        shares.found = true;
        (isUnknown(row) ? shares.unknown : shares.named) += numberIn(cell->second);
    }
    return shares;
}

class CodesOutsideTest : public pwr::test::RemovedSourcesTest {
  protected:
    const SourceRun& control(const std::string& machine, const std::string& features) {
        static std::map<std::string, SourceRun> controls;
        const std::string key = machine + "|" + features;
        auto found = controls.find(key);
        if (found == controls.end()) {
            found = controls.emplace(key, runOn(pwr::test::sourceDir() + "/sim/machines/" + machine, features, "control"))
                        .first;
        }
        return found->second;
    }

    // The "codeEvery" part and key of the field's source as the control run samples it; false
    // when the run does not sample it.
    static bool codeKey(const StatusField& field, const std::string& requests, std::string& part, std::string& key) {
        if (field.sample.empty()) {
            if (requests.find("\nsample " + field.source + " size=") == std::string::npos) {
                return false;
            }
            const pwr::test::ReadSource source = pwr::test::parseSource(field.source);
            part = source.kind == "MMIO" ? "mmio" : source.kind == "MSR" ? "msrs" : "";
            key = pwr::test::lowerHex(source.address);
            return !part.empty();
        }
        static const auto samples = pwr::test::telemetrySamples(pwr::test::sourceDir());
        const auto sample = samples.find(field.sample);
        if (sample == samples.end()) {
            return false;
        }
        for (const pwr::test::ReadSource& source : pwr::test::readSources(requests)) {
            if (source.kind == "PMT" && source.guid == sample->second.first && source.sample == sample->second.second &&
                requests.find("\nsample " + source.text + " size=") != std::string::npos) {
                part = "samples";
                key = pwr::test::lowerHex(source.guid) + ":" + std::to_string(source.endpoint) + ":" +
                      std::to_string(source.sample);
                return true;
            }
        }
        return false;
    }

    SourceRun damagedRun(const ModelGroup& group, const std::string& part, const std::string& key, uint64_t code,
                         int every, const std::string& name) {
        const std::string entry = key + ":" + std::to_string(m_row.field.msb) + ":" + std::to_string(m_row.field.lsb);
        const std::string variant = m_dir + "/" + name + ".json";
        std::ofstream(variant) << nlohmann::json{
            {"base", pwr::test::sourceDir() + "/sim/machines/" + group.machine},
            {"patch",
             {{{"op", "add"},
               {"path", "/codeEvery"},
               {"value", {{part, {{entry, {{"code", code}, {"every", every}}}}}}}}}}}
                                      .dump();
        return runOn(variant, group.features, name);
    }

    // Checks the row on one group; false when the group does not sample the field.
    bool checkGroup(const ModelGroup& group, std::vector<std::string>& failures) {
        const StatusField& field = m_row.field;
        const SourceRun& base = control(group.machine, group.features);
        std::string part;
        std::string key;
        if (!codeKey(field, base.requests, part, key)) {
            return false;
        }
        const std::string label = group.machine + " " + group.features + ": " + field.feature + " " + field.name +
                                  " (bits " + std::to_string(field.msb) + ":" + std::to_string(field.lsb) + ") at " +
                                  std::to_string(m_row.code) + ": ";
        const SourceRun always = damagedRun(group, part, key, m_row.code, 1, "always");
        const SourceRun half = damagedRun(group, part, key, m_row.code, 2, "half");
        const double poll = 100.0 * pwr::test::kPollMs / 1000.0 / std::max(0.5, std::min(base.seconds, half.seconds));

        // The columns of shares the field feeds: those whose states hold no time with the code in
        // every sample, and, where that run has no such table (a table shown only when the
        // states of another field say so), those that give time to Unknown. A column where one
        // state holds all the measured time with the code in every sample names the code (a
        // list's catch-all state, as "Not-C0"): that state may gain time.
        const double tolerance = 2.0 * poll + 2.0;
        const nlohmann::json model = pwr::test::resolvedModel(pwr::test::sourceDir() + "/sim/machines/" + group.machine);
        bool fed = false;
        bool measured = false;  // a column the field may feed has measured time in the control
        for (const auto& [title, rows] : base.tables) {
            if (!pwr::test::isTimeShareTable(title, rows)) {
                continue;
            }
            std::set<std::string> columns;
            for (const auto& [row, cells] : rows) {
                for (const auto& [column, cell] : cells) {
                    if (pwr::test::measureOf(title, column) == pwr::test::Measure::Share) {
                        columns.insert(column);
                    }
                }
            }
            const auto table = half.tables.find(title);
            const auto everyTable = always.tables.find(title);
            for (const std::string& column : columns) {
                const std::string where = title + " [" + column + "]: ";
                const Shares before = sharesOf(base.tables, title, column);
                const Shares every = sharesOf(always.tables, title, column);
                const Shares after = sharesOf(half.tables, title, column);
                if (!after.found) {
                    failures.push_back(label + where + "lost");
                    continue;
                }
                std::string catchAll;
                if (every.found) {
                    for (const auto& [row, cells] : everyTable->second) {
                        if (!isUnknown(row) && cells.count(column) != 0 && every.named > 5.0 &&
                            numberIn(cells.at(column)) > 0.95 * every.named) {
                            catchAll = row;
                        }
                    }
                }
                const double unknown = after.unknown - before.unknown;
                measured = measured || (before.named > 50.0 && catchAll.empty() && (!every.found || every.named < 5.0));
                const bool feeds = before.named > 50.0 && catchAll.empty() &&
                                   ((every.found && every.named < 5.0) || (!every.found && unknown > 10.0));
                // A register the model steps through, read at the run's begin and end only, holds
                // the step its stop falls in, which the load decides: where the code does not
                // feed it, its state may be another step's than the control's.
                const bool followsTheStop = !feeds && pwr::test::namesSteppedRegister(model, column) &&
                                            pwr::test::isOneIntervalColumn(rows, column) &&
                                            pwr::test::isOneIntervalColumn(table->second, column);
                for (const auto& [row, cells] : table->second) {
                    const auto cell = cells.find(column);
                    if (isUnknown(row) || cell == cells.end() || followsTheStop) {
                        continue;
                    }
                    const double now = numberIn(cell->second);
                    double was = 0.0;
                    const auto baseRow = rows.find(row);
                    if (baseRow != rows.end() && baseRow->second.count(column) != 0) {
                        was = numberIn(baseRow->second.at(column));
                    }
                    // No state gains the code's time, but the state that names it; where the
                    // field is not fed, or names the code, the others keep the control's.
                    if (now > was + tolerance && row != catchAll) {
                        failures.push_back(label + where + row + " holds " + cell->second + " %, the control " +
                                           std::to_string(was) + " %");
                    }
                    if (!feeds && now < was - tolerance && catchAll.empty()) {
                        failures.push_back(label + where + row + " holds " + cell->second + " %, the control " +
                                           std::to_string(was) + " %, in a table the code does not change");
                    }
                }
                if (!feeds) {
                    continue;
                }
                fed = true;
                // At least the time of the samples at the code, half the run: a sample left out
                // costs its interval, and the one after it when the next sample is only a baseline.
                if (unknown < 50.0 - tolerance) {
                    failures.push_back(label + where + "Unknown holds " + std::to_string(after.unknown) +
                                       " %, the control " + std::to_string(before.unknown) +
                                       " %: less than the samples at the code");
                }
            }
        }
        // A table that counts the field's values (its values count nothing with the code in
        // every sample) counts the code as Unknown.
        for (const auto& [title, rows] : base.tables) {
            if (pwr::test::measureOf(title, "") != pwr::test::Measure::Total || half.tables.count(title) == 0) {
                continue;
            }
            const auto everyTable = always.tables.find(title);
            const pwr::test::Rows& after = half.tables.at(title);
            std::set<std::string> columns;
            for (const auto& [row, cells] : rows) {
                for (const auto& [column, cell] : cells) {
                    columns.insert(column);
                }
            }
            for (const std::string& column : columns) {
                const Shares before = sharesOf(base.tables, title, column);
                const Shares every = sharesOf(always.tables, title, column);
                const Shares now = sharesOf(half.tables, title, column);
                if (before.named <= 0.0 || (everyTable != always.tables.end() && every.named > 0.0)) {
                    continue;
                }
                measured = true;
                if (now.unknown > before.unknown && after.count("Unknown") != 0) {
                    fed = true;
                } else {
                    failures.push_back(label + title + " [" + column + "]: the code is not counted as Unknown");
                }
            }
        }
        for (const auto& [title, rows] : base.tables) {
            if (half.tables.count(title) == 0) {
                failures.push_back(label + title + ": the table is lost");
            }
        }
        if (!fed && measured) {
            failures.push_back(label + "no table shows the code's time as Unknown");
        }
        // One line names the feature and the code; none calls it a value not read.
        const std::string said = "ERROR: " + field.feature + ": ";
        const std::string code = " field reads " + std::to_string(m_row.code) + ", a code its " + field.namedBy +
                                 " does not name";
        int lines = 0;
        std::istringstream console(half.console);
        for (std::string line; std::getline(console, line);) {
            if (line.rfind(said, 0) == 0 && line.find(code) != std::string::npos) {
                ++lines;
            }
            if (line.find("reads all ones") != std::string::npos && base.console.find(line) == std::string::npos) {
                failures.push_back(label + "a line calls the code no reading: " + line);
            }
        }
        if (lines != 1) {
            failures.push_back(label + std::to_string(lines) + " lines say the code (\"" + said + "..." + code +
                               "\"):\n" + half.console);
        }
        return true;
    }

    // Checks the row on every group of the shipped models that has its feature; the failures.
    void checkRow(const CodeRow& row, const std::vector<ModelGroup>& groups) {
        m_row = row;
        std::vector<std::string> failures;
        int checked = 0;
        for (const ModelGroup& group : groups) {
            const std::vector<std::string> names = pwr::test::groupFeatures(group.features);
            if (std::find(names.begin(), names.end(), row.field.feature) == names.end()) {
                continue;
            }
            checked += checkGroup(group, failures) ? 1 : 0;
        }
        std::string text;
        for (const std::string& failure : failures) {
            text += failure + "\n";
        }
        EXPECT_TRUE(failures.empty()) << text;
        EXPECT_GT(checked, 0) << row.field.feature << " " << row.field.name << ": no group samples "
                              << row.field.source << row.field.sample;
    }

    CodeRow m_row;
};

// The panel self-refresh PSR2 live state at 11 (its list names 0 to 10), on the demo machine.
TEST_F(CodesOutsideTest, APanelSelfRefreshStateOutsideItsListIsUnknown) {
    for (const CodeRow& row : codeRows()) {
        if (row.field.feature == "panel-srr" && row.field.name == "PSR2 live state" && row.code == 11) {
            checkRow(row, {{"demo.json", "-f panel-srr"}});
            return;
        }
    }
    FAIL() << "no row of the PSR2 live state";
}

// The integrated graphics' slice concurrency field at 2 (a slice fused off; its list names 0, 1, 3
// and 7), on the demo machine: never counted as 0 slices.
TEST_F(CodesOutsideTest, ASliceConcurrencyCodeOutsideItsListIsUnknown) {
    for (const CodeRow& row : codeRows()) {
        if (row.field.feature == "hw-igfx-cstate" && row.code == 2) {
            checkRow(row, {{"demo.json", "-f hw-igfx-cstate"}});
            return;
        }
    }
    FAIL() << "no row of the slice concurrency field at 2";
}

class CodesOutsideTable : public CodesOutsideTest, public ::testing::WithParamInterface<CodeRow> {};

TEST_P(CodesOutsideTable, EveryGroupThatReadsTheField) {
    static const std::vector<ModelGroup> groups = pwr::test::allGroups();
    checkRow(GetParam(), groups);
}

std::string rowName(const ::testing::TestParamInfo<CodeRow>& info) {
    std::string name = info.param.field.feature + "_" + info.param.field.name + "_" + std::to_string(info.param.code);
    for (char& c : name) {
        if (std::isalnum(static_cast<unsigned char>(c)) == 0) {
            c = '_';
        }
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Groups, CodesOutsideTable, ::testing::ValuesIn(codeRows()), rowName);

// A field of a register the set-up reads, decoded through a map of the configuration
// (<feature>_<field>_CONSTANT_STARTING-BIT and _MASK, <feature>_<field>-MAP_CONSTANT_<name>=<code>):
// the package C-state limit of MSR 0xE2. At a code its map does not name, the configuration text
// has no line of the field (never a blank or another setting), its other fields' lines are the
// control's, and one ERROR line names the feature and the code.
struct SetUpField {
    std::string feature;
    std::string field;  // as the configuration names it ("PkgC-State-Limit")
    std::string msr;    // the register's key in the model's "msrs"
    unsigned lsb = 0;
    uint64_t mask = 0;
    std::set<uint64_t> named;
    std::vector<std::string> lines;  // the configuration text's fields, as its lines begin
};

SetUpField pkgcLimitField() {
    SetUpField field{"cpu-pkgc-cfg", "PkgC-State-Limit", "0xe2", 0, 0, {}, {}};
    const std::regex layout(R"(^\w+_CPU-PKGC-CFG_([\w-]+)_CONSTANT_(STARTING-BIT|MASK)=(\S+)\s*$)");
    const std::regex map(R"(^\w+_CPU-PKGC-CFG_PkgC-State-Limit-MAP_CONSTANT_\S+=(\S+)\s*$)");
    std::istringstream lines(configText());
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_match(line, m, layout)) {
            std::string display = m[1];
            std::replace(display.begin(), display.end(), '-', ' ');
            if (std::find(field.lines.begin(), field.lines.end(), display + ": ") == field.lines.end()) {
                field.lines.push_back(display + ": ");
            }
            if (m[1] == field.field && m[2] == "MASK") {
                field.mask = std::stoull(m[3], nullptr, 0);
            } else if (m[1] == field.field) {
                field.lsb = static_cast<unsigned>(std::stoul(m[3], nullptr, 0));
            }
        } else if (std::regex_match(line, m, map)) {
            field.named.insert(std::stoull(m[1], nullptr, 0));
        }
    }
    return field;
}

// The report's lines that begin with `start`.
std::vector<std::string> linesStarting(const std::string& report, const std::string& start) {
    std::vector<std::string> found;
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(start, 0) == 0) {
            found.push_back(line);
        }
    }
    return found;
}

class SetUpCodesTest : public CodesOutsideTest {
  protected:
    void checkSetUpCode(const std::string& machine, uint64_t code) {
        const SetUpField field = pkgcLimitField();
        ASSERT_NE(field.mask, 0u);
        ASSERT_EQ(field.named.count(code), 0u) << code;
        const std::string features = "-f " + field.feature;
        const SourceRun& base = control(machine, features);
        const std::string modelPath = pwr::test::sourceDir() + "/sim/machines/" + machine;
        const nlohmann::json model = pwr::test::resolvedModel(modelPath);
        ASSERT_TRUE(model["msrs"].contains(field.msr)) << machine;
        const uint64_t value = pwr::test::numberOf(model["msrs"][field.msr]["value"]);
        const uint64_t damagedValue = (value & ~(field.mask << field.lsb)) | (code << field.lsb);
        const std::string variant = m_dir + "/setup.json";
        std::ofstream(variant) << nlohmann::json{
            {"base", modelPath},
            {"patch",
             {{{"op", "replace"}, {"path", "/msrs/" + field.msr + "/value"}, {"value", pwr::test::lowerHex(damagedValue)}}}}}
                                      .dump();
        const SourceRun damaged = runOn(variant, features, "setup");
        const std::string label = machine + " " + field.field + " at " + std::to_string(code) + ": ";
        std::string display = field.field;
        std::replace(display.begin(), display.end(), '-', ' ');
        EXPECT_FALSE(linesStarting(base.report, display + ": ").empty()) << label << base.report;
        EXPECT_TRUE(linesStarting(damaged.report, display + ": ").empty()) << label << damaged.report;
        for (const std::string& start : field.lines) {
            if (start != display + ": ") {
                EXPECT_EQ(linesStarting(damaged.report, start), linesStarting(base.report, start)) << label;
            }
        }
        const std::string said = "ERROR: " + field.feature + ": The " + field.field + " field reads " +
                                 std::to_string(code) + ", a code its map does not name";
        EXPECT_EQ(linesStarting(damaged.console, said).size(), 1u) << label << damaged.console;
        EXPECT_EQ(damaged.tables.size(), base.tables.size()) << label;
    }
};

// The package C-state limit at 9, which its map does not name, on the demo machine.
TEST_F(SetUpCodesTest, ASetUpFieldAtACodeItsMapDoesNotNameHasNoLine) {
    checkSetUpCode("demo.json", 9);
}

// Every shipped model, at the first code the map lacks and the top code.
class SetUpCodesTable : public SetUpCodesTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(SetUpCodesTable, TheFirstCodeNotNamedAndTheTopCode) {
    const SetUpField field = pkgcLimitField();
    uint64_t first = 0;
    while (field.named.count(first) != 0) {
        ++first;
    }
    checkSetUpCode(GetParam(), first);
    if (field.named.count(field.mask) == 0 && field.mask != first) {
        checkSetUpCode(GetParam(), field.mask);
    }
}

std::string modelName(const ::testing::TestParamInfo<const char*>& info) {
    std::string name = info.param;
    for (char& c : name) {
        if (std::isalnum(static_cast<unsigned char>(c)) == 0) {
            c = '_';
        }
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Groups, SetUpCodesTable, ::testing::ValuesIn(pwr::test::kShippedModels), modelName);

}  // namespace codes_table
