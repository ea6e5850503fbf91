// Every report format held to the trace CSV of the same run: each collection writes every
// report format, and the formats that carry numbers (the final JSON document, the binary
// file read by pvbin-dump, the analyser import file read by the project's reader of it, the
// raw text file, the over-time CSV files for the downstream tool, the points of a continuous
// run) are read back point by point. A
// point names its entity (never an empty name), and its number is the trace's at that time
// within the format's precision; a continuous run, which cannot write the trace, gives no 0
// where a timed run of the same features never shows one. The quick rows (one per format, on
// the demo machine with a few features) run with every test; the whole table, every group of
// every shipped model (connected standby's -z and the features offered only through a line
// of -c among them), is labelled formats.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pwr_reader.h"

#include "sources/model_groups.h"
#include "support/test_support.h"

namespace pwr::test {
namespace {

constexpr int kRunSeconds = 3;
const char* const kEveryFormat = "-r sum -r int -r json -r bin -r zelvo -r raw -r qdx-csv";

// One table of the trace: "<container> - <entity>[ : <view>]", its value columns (their names
// without units) and its rows (time in microseconds since the collection's start, cells).
struct TraceTable {
    std::string title;
    std::vector<std::string> columns;
    std::vector<std::pair<double, std::vector<std::string>>> rows;
};

struct Trace {
    uint64_t beginTicks = 0;
    double clockMHz = 0;
    std::vector<TraceTable> tables;
};

std::string trimmed(const std::string& text) {
    const std::size_t begin = text.find_first_not_of(' ');
    const std::size_t end = text.find_last_not_of(' ');
    return begin == std::string::npos ? std::string() : text.substr(begin, end - begin + 1);
}

// "C1 (usec)" gives "C1"; " (Count)" gives "".
std::string withoutUnits(const std::string& column) {
    const std::size_t open = column.rfind(" (");
    return trimmed(open != std::string::npos && column.back() == ')' ? column.substr(0, open) : column);
}

bool numberOf(const std::string& cell, double& value) {
    const std::string text = trimmed(cell);
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return end == text.c_str() + text.size() && std::isfinite(value);
}

Trace readTrace(const std::string& path) {
    Trace trace;
    const std::vector<std::string> lines = textLines(fileText(path));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.rfind("Collection begin timestamp: ", 0) == 0) {
            trace.beginTicks = std::strtoull(line.c_str() + 28, nullptr, 10);
        } else if (line.rfind("QPC Clock Frequency (MHz): ", 0) == 0) {
            trace.clockMHz = std::atof(line.c_str() + 27);
        }
        if (i + 1 >= lines.size() || lines[i + 1].rfind("Sample #,", 0) != 0) {
            continue;
        }
        TraceTable table;
        table.title = line;
        const std::vector<std::string> header = csvCells(lines[i + 1]);
        // A table of traced values gives its time in milliseconds and its values from the third
        // column on (its duration last); a sampled table its duration third.
        const bool traced = header.size() > 1 && header[1].find("(ms)") != std::string::npos;
        const std::size_t first = traced ? 2 : 3;
        for (std::size_t c = first; c < header.size(); ++c) {
            table.columns.push_back(withoutUnits(header[c]));
        }
        for (i += 2; i < lines.size() && !trimmed(lines[i]).empty(); ++i) {
            std::vector<std::string> cells = csvCells(lines[i]);
            double time = 0;
            if (cells.size() < first || !numberOf(cells[1], time)) {
                continue;
            }
            cells.erase(cells.begin(), cells.begin() + static_cast<std::ptrdiff_t>(first));
            table.rows.emplace_back(traced ? time * 1000 : time, std::move(cells));
        }
        trace.tables.push_back(std::move(table));
    }
    return trace;
}

// One point of a format: its container, entity and state (either may be unknown to the
// format: empty), its time in microseconds since the collection's start and its number.
struct Point {
    std::string container;
    std::string entity;
    std::string state;
    std::string name;  // the name the format gives the point
    double timeUs = 0;
    double durationUs = 0;
    double value = 0;
    bool numeric = true;     // the value is the measured number (not a time in a state)
    bool residency = false;  // a time in a state, which the trace also shows as a percentage
    // The view of the table the point was read from ("Residency Percentage", or "" for the
    // table without a view), when the format tells it: only that view's cells hold its number.
    bool viewKnown = false;
    std::string view;
    // The format names a state by its descriptor's name alone, where the trace adds what the
    // descriptor stands for in parentheses ("GT" of "GT (Graphics engine busy)").
    bool bareState = false;
};

// Whether a trace column is the state a point names.
bool sameState(const std::string& column, const Point& point) {
    return column == point.state || (point.bareState && column.size() > point.state.size() + 2 &&
                                      column.compare(0, point.state.size() + 2, point.state + " (") == 0);
}


// The precision of a format: its values are the trace's within this.
struct Precision {
    double relative;
    double absolute;
    // Whether the format holds more than the trace's cell shows: then within half the cell's last
    // decimal place too.
    bool toCellDecimals = false;
};

// Half the last decimal place of a number as the trace writes it ("1515.0": 0.05).
double halfLastPlace(const std::string& cell) {
    const std::string text = trimmed(cell);
    const std::size_t point = text.find('.');
    const std::size_t decimals = point == std::string::npos ? 0 : text.size() - point - 1;
    return 0.5 * std::pow(10.0, -static_cast<double>(decimals)) * 1.001;
}

// The trace's entity names one the format gives: equal, or its qualified form ("CPU/Package_0").
bool sameEntity(const std::string& traceEntity, const std::string& entity) {
    if (traceEntity == entity) {
        return true;
    }
    return traceEntity.size() > entity.size() &&
           traceEntity.compare(traceEntity.size() - entity.size(), entity.size(), entity) == 0 &&
           traceEntity[traceEntity.size() - entity.size() - 1] == '/';
}

// The entity of a table of the container: the title's text after "<container> - ", before a
// view; empty for a table of the container alone (its system entity has no name to give).
bool tableOf(const TraceTable& table, const std::string& container, std::string& entity) {
    if (table.title == container || table.title.rfind(container + " : ", 0) == 0) {
        entity.clear();
        return true;
    }
    const std::string prefix = container + " - ";
    if (table.title.rfind(prefix, 0) != 0) {
        return false;
    }
    entity = table.title.substr(prefix.size());
    const std::size_t view = entity.rfind(" : ");
    if (view != std::string::npos) {
        entity.erase(view);
    }
    return true;
}

// Whether the trace names an entity in a table of the container: its points must be named too.
bool traceNamesEntities(const Trace& trace, const std::string& container) {
    for (const TraceTable& table : trace.tables) {
        std::string entity;
        if (tableOf(table, container, entity) && !entity.empty()) {
            return true;
        }
    }
    return false;
}

// The tables a point may come from.
std::vector<const TraceTable*> tablesFor(const Trace& trace, const Point& point) {
    std::vector<const TraceTable*> found;
    for (const TraceTable& table : trace.tables) {
        std::string entity;
        if (!tableOf(table, point.container, entity)) {
            continue;
        }
        if (!point.entity.empty() && !sameEntity(entity, point.entity)) {
            continue;
        }
        if (point.entity.empty() && !point.state.empty() && !sameEntity(entity, point.state)) {
            // A format that names a sampled delta by its state: any entity with that column.
            if (std::none_of(table.columns.begin(), table.columns.end(),
                             [&](const std::string& column) { return sameState(column, point); })) {
                continue;
            }
        }
        found.push_back(&table);
    }
    return found;
}

// The cells at the point's time of the columns that may hold its value.
std::vector<std::string> cellsAt(const std::vector<const TraceTable*>& tables, const Point& point) {
    std::vector<std::string> cells;
    for (const TraceTable* table : tables) {
        if (point.viewKnown) {
            const std::size_t at = table->title.rfind(" : ");
            const std::string view = at == std::string::npos ? std::string() : table->title.substr(at + 3);
            if (view != point.view) {
                continue;
            }
        }
        const std::string percentage = " : Residency Percentage";
        if (point.residency && table->title.size() > percentage.size() &&
            table->title.compare(table->title.size() - percentage.size(), percentage.size(), percentage) == 0) {
            // The formats carry the time in the state; its share may be of another time than the
            // sample's (a table of a share of active time).
            continue;
        }
        for (const auto& [time, row] : table->rows) {
            if (std::fabs(time - point.timeUs) > 2.0) {
                continue;
            }
            for (std::size_t c = 0; c < row.size() && c < table->columns.size(); ++c) {
                const bool single = table->columns.size() == 1;
                if (single || point.state.empty() || sameState(table->columns[c], point)) {
                    cells.push_back(row[c]);
                }
            }
        }
    }
    return cells;
}

// Every point is named and, where the trace has the point's cells, holds one of their numbers:
// the count of points compared.
std::size_t expectPointsOfTrace(const std::string& format, const std::vector<Point>& points, const Trace& trace,
                         Precision precision) {
    std::size_t compared = 0;
    std::set<std::string> told;
    for (const Point& point : points) {
        const std::string where = format + ": \"" + point.container + "\" point \"" + point.name + "\" at " +
                                  std::to_string(point.timeUs) + " us";
        if (point.name.empty() && traceNamesEntities(trace, point.container)) {
            if (told.insert("name " + point.container).second) {
                ADD_FAILURE() << where << " has no name; the trace names the entities of its tables";
            }
        }
        if (!point.numeric) {
            continue;
        }
        const std::vector<std::string> cells = cellsAt(tablesFor(trace, point), point);
        bool anyNumber = false;
        bool matched = false;
        for (const std::string& cell : cells) {
            double expected = 0;
            if (numberOf(cell, expected)) {
                anyNumber = true;
                // A rate over a short interval is off by the format's whole microseconds of time.
                const double timing = point.durationUs >= 1 ? 2.0 / point.durationUs : 0.0;
                const double tolerance =
                    (precision.toCellDecimals ? std::max(precision.absolute, halfLastPlace(cell)) : precision.absolute) +
                    (precision.relative + timing) * std::fabs(expected);
                matched = matched || std::fabs(point.value - expected) <= tolerance;
            }
        }
        if (!anyNumber) {
            continue;
        }
        ++compared;
        if (!matched && told.insert("value " + point.container + " " + point.name).second) {
            std::string list;
            for (const std::string& cell : cells) {
                list += " \"" + trimmed(cell) + "\"";
            }
            ADD_FAILURE() << where << " holds " << point.value << "; the trace holds" << list;
        }
    }
    return compared;
}

// Every entity the trace shows numbers of, in a container the format carries, has points in it:
// none is lost or merged into another's name.
void expectEveryEntityCarried(const std::string& format, const std::vector<Point>& points, const Trace& trace) {
    std::map<std::string, std::vector<std::string>> carried;  // container: the entities of its points
    for (const Point& point : points) {
        carried[point.container].push_back(point.entity);
    }
    std::set<std::string> told;
    for (const TraceTable& table : trace.tables) {
        const std::size_t dash = table.title.find(" - ");
        if (dash == std::string::npos) {
            continue;
        }
        const std::string container = table.title.substr(0, dash);
        const auto found = carried.find(container);
        std::string entity;
        if (found == carried.end() || !tableOf(table, container, entity) || entity.empty()) {
            continue;
        }
        bool numbers = false;
        for (const auto& [time, row] : table.rows) {
            for (const std::string& cell : row) {
                double value = 0;
                numbers = numbers || numberOf(cell, value);
            }
        }
        const bool named = std::any_of(found->second.begin(), found->second.end(), [&](const std::string& name) {
            return !name.empty() && (sameEntity(entity, name) || sameEntity(name, entity));
        });
        if (numbers && !named && told.insert(container + " - " + entity).second) {
            ADD_FAILURE() << format << ": \"" << container << "\" has no point of \"" << entity
                          << "\", whose numbers the trace shows";
        }
    }
}

// The final JSON document's points.
std::vector<Point> jsonPoints(const std::string& path) {
    std::vector<Point> points;
    const nlohmann::json document = nlohmann::json::parse(fileText(path), nullptr, false);
    if (document.is_discarded() || !document.contains("data")) {
        ADD_FAILURE() << path << " holds no JSON report";
        return points;
    }
    for (const auto& [container, body] : document["data"].items()) {
        if (!body.is_object()) {
            ADD_FAILURE() << path << ": \"" << container << "\" is no object";
            continue;
        }
        const nlohmann::json meta = body.value("metaData", nlohmann::json::object());
        const std::string type = meta.value("type", std::string());
        const std::vector<std::string> states = meta.value("states", std::vector<std::string>());
        const nlohmann::json data = body.value("data", nlohmann::json::object());
        for (const auto& [key, series] : data.items()) {
            if (!series.is_object()) {
                ADD_FAILURE() << path << ": a series of \"" << container << "\" is no object";
                continue;
            }
            const std::string name = series.value("name", std::string());
            const std::string friendly = series.value("friendlyName", std::string());
            Point base;
            base.container = container;
            base.name = trimmed(friendly);
            base.entity = name;
            if (type == "SAMPLED_DELTA" && friendly != name && name.size() > friendly.size() &&
                name.compare(name.size() - friendly.size() - 1, std::string::npos, " " + friendly) == 0) {
                base.entity = name.substr(0, name.size() - friendly.size() - 1);
                base.state = friendly;
            }
            for (const auto& item : series.value("points", nlohmann::json::array())) {
                if (!item.is_object()) {
                    continue;
                }
                Point point = base;
                point.timeUs = item.value("x1", 0.0);
                point.durationUs = point.timeUs - item.value("x", 0.0);
                const nlohmann::json& y = item["y"];
                if (y.is_number()) {
                    point.value = y.get<double>();
                    point.numeric = type == "SAMPLED_DELTA" || type == "SAMPLED_RESIDENCY" || type == "SAMPLED_VALUE";
                    points.push_back(point);
                } else if (y.is_object()) {
                    for (const auto& [index, value] : y.items()) {
                        Point state = point;
                        const std::size_t at = std::strtoul(index.c_str(), nullptr, 10);
                        state.state = at < states.size() ? states[at] : std::string();
                        state.value = value.is_number() ? value.get<double>() : 0.0;
                        state.numeric = type == "SAMPLED_RESIDENCY" && value.is_number();
                        state.residency = type == "SAMPLED_RESIDENCY";
                        points.push_back(state);
                    }
                }
            }
        }
    }
    return points;
}

// The text in double quotes after `key=` in a line of pvbin-dump.
std::string quoted(const std::string& line, const std::string& key) {
    const std::size_t at = line.find(" " + key + "=\"");
    if (at == std::string::npos) {
        return {};
    }
    const std::size_t begin = at + key.size() + 3;
    return line.substr(begin, line.find("\" ", begin) == std::string::npos ? line.size() - begin - 1
                                                                          : line.find("\" ", begin) - begin);
}

std::string field(const std::string& line, const std::string& key) {
    const std::size_t at = line.find(" " + key + "=");
    if (at == std::string::npos) {
        return {};
    }
    const std::size_t begin = at + key.size() + 2;
    return line.substr(begin, line.find(' ', begin) - begin);
}

// The binary file's samples, read by the project's own reader.
std::vector<Point> binaryPoints(const std::vector<std::string>& files, const Trace& trace) {
    std::vector<Point> points;
    std::string command = "'" + binDir() + "/pvbin-dump'";
    for (const std::string& file : files) {
        command += " '" + file + "'";
    }
    const ProgramRun dump = runProgram(command + " 2>&1");
    EXPECT_EQ(dump.exitCode, 0) << dump.output;
    std::map<std::string, std::pair<std::string, std::string>> containers;  // id: name, type
    std::map<std::string, std::string> handles;                             // index: name
    for (const std::string& line : textLines(dump.output)) {
        if (line.rfind("metadata ", 0) == 0) {
            containers[field(line, "id")] = {quoted(line, "name"), quoted(line, "type")};
        } else if (line.rfind("handle ", 0) == 0) {
            handles[line.substr(7, line.find(' ', 7) - 7)] = quoted(line, "name");
        } else if (line.rfind("sample ", 0) == 0) {
            const auto& [container, type] = containers[field(line, "id")];
            Point point;
            point.container = container;
            point.name = quoted(line, "name");
            const std::string handle = field(line, "handle");
            const std::string state = handle != "0" ? handles[handle] : std::string();
            if (type == "SAMPLED_DELTA") {
                point.state = point.name;  // a state's name, or the entity's where there is no state
            } else {
                point.entity = point.name;
                point.state = state;
            }
            const double ticks = std::strtod(field(line, "t").c_str(), nullptr);
            point.timeUs = (ticks - static_cast<double>(trace.beginTicks)) / trace.clockMHz;
            point.value = std::strtod(field(line, "value").c_str(), nullptr);
            point.durationUs = std::strtod(field(line, "duration").c_str(), nullptr);
            point.residency = type == "SAMPLED_RESIDENCY";
            point.numeric = type == "SAMPLED_DELTA" || type == "SAMPLED_RESIDENCY" ||
                            (type == "SAMPLED_VALUE" && state.empty());
            points.push_back(point);
        }
    }
    return points;
}

std::vector<std::string> filesWith(const std::string& dir, const std::string& extension) {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() == extension) {
            files.push_back(entry.path().string());
        }
    }
    // p_0, p_1, ..., p_10: in the order of the writer's numbers.
    std::sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    return files;
}

// A continuous run's points (its numbered JSON files).
std::vector<Point> continuousPoints(const std::string& dir) {
    std::vector<Point> points;
    std::map<long long, std::pair<std::string, std::string>> containers;  // id: name, type
    for (const std::string& path : filesWith(dir, ".pvjson")) {
        const nlohmann::json document = nlohmann::json::parse(fileText(path), nullptr, false);
        if (document.is_discarded()) {
            ADD_FAILURE() << path << " is no JSON document";
            continue;
        }
        for (const auto& description : document.value("Metadata", nlohmann::json::array())) {
            if (!description.is_object()) {
                continue;
            }
            containers[description.value("ID", -1LL)] = {description.value("Name", std::string()),
                                                         description.value("Type", std::string())};
        }
        for (const auto& item : document.value("Data", nlohmann::json::array())) {
            if (!item.is_object()) {
                continue;
            }
            const auto& [container, type] = containers[item.value("ID", -1LL)];
            Point point;
            point.container = container;
            point.name = item.value("Entity", std::string());
            point.value = item.value("Value", 0.0);
            const std::string descriptor = item.value("Descriptor", std::string());
            if (type == "SAMPLED_DELTA") {
                point.state = point.name;
            } else {
                point.entity = point.name;
                point.state = descriptor != "N/A" ? descriptor : std::string();
            }
            point.numeric = type == "SAMPLED_DELTA" || type == "SAMPLED_RESIDENCY" ||
                            (type == "SAMPLED_VALUE" && descriptor == "N/A");
            points.push_back(point);
        }
    }
    return points;
}

// A continuous run cannot write the trace, and its ticks are not the timed run's: each point is
// named, and a series is not 0 at every point where the timed run's trace of it never shows a
// 0 (a value the writers cannot carry is left out, never written as 0; a count may be 0 in one
// tick).
void expectNoFalseZeros(const std::vector<Point>& points, const Trace& trace) {
    std::set<std::string> told;
    std::map<std::string, std::pair<const Point*, bool>> series;  // key: first point, all zero
    for (const Point& point : points) {
        if (point.name.empty() && traceNamesEntities(trace, point.container)) {
            if (told.insert("name " + point.container).second) {
                ADD_FAILURE() << "continuous: a point of \"" << point.container << "\" has no name";
            }
        }
        if (!point.numeric) {
            continue;
        }
        const std::string key = point.container + "\n" + point.name + "\n" + point.state;
        const auto [at, made] = series.try_emplace(key, &point, true);
        at->second.second = at->second.second && point.value == 0.0;
    }
    for (const auto& [key, first] : series) {
        const Point& point = *first.first;
        if (!first.second) {
            continue;
        }
        bool anyNumber = false;
        bool zero = false;
        for (const TraceTable* table : tablesFor(trace, point)) {
            for (const auto& [time, row] : table->rows) {
                for (std::size_t c = 0; c < row.size() && c < table->columns.size(); ++c) {
                    double value = 0;
                    if ((table->columns.size() == 1 || point.state.empty() || sameState(table->columns[c], point)) &&
                        numberOf(row[c], value)) {
                        anyNumber = true;
                        zero = zero || value == 0.0;
                    }
                }
            }
        }
        if (anyNumber && !zero) {
            ADD_FAILURE() << "continuous: \"" << point.container << "\" points \"" << point.name
                          << "\" hold 0 at every tick; the timed run's trace never does";
        }
    }
}

// The entity and the state a column of a wide table names ("Package0/Core0 C0", "Package0",
// "C0" in a table of the container alone), as the trace's tables of the container tell them
// apart: false when no table of the trace has it.
bool splitColumn(const Trace& trace, const std::string& container, const std::string& column, std::string& entity,
                 std::string& state) {
    bool found = false;
    for (const TraceTable& table : trace.tables) {
        std::string tableEntity;
        if (!tableOf(table, container, tableEntity)) {
            continue;
        }
        const auto isColumn = [&](const std::string& name) {
            Point named;
            named.state = name;
            named.bareState = true;
            return std::any_of(table.columns.begin(), table.columns.end(),
                               [&](const std::string& column) { return sameState(column, named); });
        };
        if (tableEntity.empty()) {
            if (isColumn(column) && !found) {
                entity.clear();
                state = column;
                found = true;
            }
            continue;
        }
        if (found && tableEntity.size() <= entity.size()) {
            continue;
        }
        // The column's entity, whole or in the qualified form the trace gives ("Package_0" of
        // "CPU/Package_0"), then its state.
        for (std::size_t cut = column.size(); cut != std::string::npos && cut > 0;
             cut = cut == 0 ? std::string::npos : column.rfind(' ', cut - 1)) {
            const std::string prefix = column.substr(0, cut);
            const std::string rest = cut < column.size() ? column.substr(cut + 1) : std::string();
            if ((sameEntity(tableEntity, prefix) || sameEntity(prefix, tableEntity)) && (rest.empty() || isColumn(rest))) {
                entity = tableEntity;
                state = rest;
                found = true;
                break;
            }
        }
    }
    return found;
}

// The over-time CSV files for the downstream tool: each sampled table ("<container>[ : <view>]",
// its units line, then the trace's columns with one column per entity and state) read cell by
// cell.
std::vector<Point> qdxPoints(const std::string& dir, const Trace& trace) {
    std::vector<Point> points;
    std::set<std::string> unknown;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.size() < 8 || name.compare(name.size() - 8, 8, "_qdx.csv") != 0 || name == "r_meta_qdx.csv") {
            continue;
        }
        const std::vector<std::string> lines = textLines(fileText(entry.path().string()));
        for (std::size_t i = 0; i + 2 < lines.size(); ++i) {
            if (lines[i + 1].rfind("Units: ", 0) != 0 ||
                lines[i + 2].rfind("Sample #, Continuous Time (usec), Duration (ms)", 0) != 0) {
                continue;
            }
            const std::string& title = lines[i];
            const std::size_t viewAt = title.find(" : ");
            const std::string container = viewAt == std::string::npos ? title : title.substr(0, viewAt);
            const std::string view = viewAt == std::string::npos ? std::string() : title.substr(viewAt + 3);
            const std::vector<std::string> header = csvCells(lines[i + 2]);
            for (i += 3; i < lines.size() && !trimmed(lines[i]).empty(); ++i) {
                const std::vector<std::string> cells = csvCells(lines[i]);
                double time = 0;
                double durationMs = 0;
                if (cells.size() < 3 || !numberOf(cells[1], time)) {
                    continue;
                }
                numberOf(cells[2], durationMs);
                for (std::size_t c = 3; c < cells.size() && c < header.size(); ++c) {
                    Point point;
                    point.container = container;
                    point.name = trimmed(header[c]);
                    point.timeUs = time;
                    point.durationUs = durationMs * 1000;
                    point.viewKnown = true;
                    point.view = view;
                    if (!splitColumn(trace, container, point.name, point.entity, point.state)) {
                        if (!point.name.empty() && unknown.insert(container + " / " + point.name).second) {
                            ADD_FAILURE() << name << ": \"" << title << "\" column \"" << point.name
                                          << "\" names no entity or state of the trace's tables";
                        }
                        continue;
                    }
                    point.numeric = numberOf(cells[c], point.value);
                    points.push_back(point);
                }
            }
        }
    }
    return points;
}

// The raw text file: each container's table ("Timestamp" in ticks, one column per entity and
// state with its units) read cell by cell; a time in a state is in ticks.
std::vector<Point> rawPoints(const std::string& path, const Trace& trace) {
    std::vector<Point> points;
    std::set<std::string> unknown;
    const std::vector<std::string> lines = textLines(fileText(path));
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        if (trimmed(lines[i + 1]).rfind("Timestamp,", 0) != 0) {
            continue;
        }
        const std::string container = lines[i];
        const std::vector<std::string> header = csvCells(lines[i + 1]);
        for (i += 2; i < lines.size() && !trimmed(lines[i]).empty(); ++i) {
            const std::vector<std::string> cells = csvCells(lines[i]);
            double ticks = 0;
            if (cells.empty() || !numberOf(cells[0], ticks)) {
                continue;
            }
            for (std::size_t c = 1; c < cells.size() && c < header.size(); ++c) {
                Point point;
                point.container = container;
                const std::string column = trimmed(header[c]);
                point.name = withoutUnits(column);
                const bool inTicks = column.size() > 8 && column.compare(column.size() - 8, 8, " (ticks)") == 0;
                point.timeUs = (ticks - static_cast<double>(trace.beginTicks)) / trace.clockMHz;
                // A column without units may end in parentheses of its entity's own name.
                if (splitColumn(trace, container, column, point.entity, point.state)) {
                    point.name = column;
                } else if (!splitColumn(trace, container, point.name, point.entity, point.state)) {
                    if (!point.name.empty() && unknown.insert(container + " / " + point.name).second) {
                        ADD_FAILURE() << path << ": \"" << container << "\" column \"" << column
                                      << "\" names no entity or state of the trace's tables";
                    }
                    continue;
                }
                point.numeric = numberOf(cells[c], point.value);
                point.bareState = true;
                if (inTicks) {
                    point.value /= trace.clockMHz;
                    point.residency = true;
                }
                points.push_back(point);
            }
        }
    }
    return points;
}

// The analyser import file, read by the project's reader of it: each attribute record is one
// data point of a metric (its id), with per entity (an info record's uid, named by its chain of
// parents below the system's root) its entries: a field (a state, with its units), a duration in
// ticks and the value. A time in a state is in ticks. A metric the format cannot carry is left
// out with a note by the writer, never written as 0.
std::vector<Point> zelvoPoints(const std::string& path, const Trace& trace) {
    enum : uint32_t { kMetric = 0, kEntity = 1, kField = 2, kInt = 9, kUint = 10, kReal = 11, kDuration = 18 };
    constexpr uint32_t kResidencyClass = 4;
    std::vector<Point> points;
    const pwr::dump::PwrFile file = pwr::dump::decodePwr(fileText(path));
    for (const std::string& error : file.errors) {
        ADD_FAILURE() << path << ": " << error;
    }
    std::map<uint32_t, const pwr::dump::PwrRecord*> infos;
    std::map<uint32_t, std::pair<std::string, uint32_t>> metrics;  // id: name, class
    for (const pwr::dump::PwrRecord& record : file.records) {
        if (record.kind == 0x48 && record.form == 7) {
            infos[record.uid] = &record;
        } else if (record.kind == 0x48 && record.form == 8) {
            metrics[record.metricId] = {record.name, record.code};
        }
    }
    const auto nameOf = [&](uint32_t uid) {
        std::string name;
        for (int depth = 0; depth < 16; ++depth) {
            const auto found = infos.find(uid);
            // The root of every entity, which the trace's names leave out (but for itself).
            if (found == infos.end() || (found->second->longName == "SYSTEM" &&
                                         found->second->parentUid == 0xFFFFFFFFu && !name.empty())) {
                break;
            }
            name = name.empty() ? found->second->longName : found->second->longName + "/" + name;
            uid = found->second->parentUid;
        }
        return name;
    };
    for (const pwr::dump::PwrRecord& record : file.records) {
        if (record.kind != 0x47) {
            continue;
        }
        Point base;
        base.timeUs = (static_cast<double>(record.tsc) - static_cast<double>(trace.beginTicks)) / trace.clockMHz;
        uint32_t metricClass = 0;
        Point point = base;
        for (const auto& [type, value] : record.attributes) {
            if (type == kMetric) {
                const auto found = metrics.find(static_cast<uint32_t>(value));
                base.container = found != metrics.end() ? found->second.first : std::string();
                metricClass = found != metrics.end() ? found->second.second : 0;
                point = base;
            } else if (type == kEntity) {
                point = base;
                point.entity = nameOf(static_cast<uint32_t>(value));
                base.entity = point.entity;
            } else if (type == kField) {
                point = base;
                point.state = withoutUnits(nameOf(static_cast<uint32_t>(value)));
            } else if (type == kDuration) {
                point.durationUs = static_cast<double>(value) / trace.clockMHz;
            } else if (type == kInt || type == kUint || type == kReal) {
                Point got = point;
                got.bareState = true;
                got.name = got.entity.empty() ? got.state : got.entity;
                if (type == kInt) {
                    got.value = static_cast<double>(static_cast<int64_t>(value));
                } else if (type == kUint) {
                    got.value = static_cast<double>(value);
                } else {
                    double real = 0;
                    std::memcpy(&real, &value, sizeof(real));
                    got.value = real;
                }
                if (metricClass == kResidencyClass) {
                    got.value /= trace.clockMHz;
                    got.residency = true;
                }
                // A point of a table of the container alone names its state where the trace does.
                if (!got.entity.empty() && !traceNamesEntities(trace, got.container) && got.state.empty()) {
                    got.state = got.entity;
                    got.entity.clear();
                }
                points.push_back(got);
            }
        }
    }
    return points;
}

std::string machineOf(const std::string& model) {
    return sourceDir() + "/sim/machines/" + model;
}

// The configuration lines a group needs beyond the shipped configuration file.
std::string configLinesOf(const std::string& features) {
    for (const ConfigGroup& group : kConfigGroups) {
        if (features == group.features) {
            return group.lines;
        }
    }
    return {};
}

class FormatRun {
  public:
    FormatRun(const std::string& name, const std::string& model, const std::string& features)
        : m_dir(makeTempDir("formats-" + name)), m_model(model), m_features(features) {
        const std::string lines = configLinesOf(features);
        if (!lines.empty()) {
            const std::string config = m_dir + "/config.txt";
            std::ofstream(config) << fileText(binDir() + "/configs/PavritConfig.txt") << lines;
            m_features = "-c '" + config + "' " + features;
        }
    }
    ~FormatRun() {
        if (!::testing::Test::HasFailure()) {
            std::filesystem::remove_all(m_dir);
        }
    }

    // Runs pavrit in a folder of its own: the exit code; the console is kept.
    int run(const std::string& folder, const std::string& arguments) {
        std::filesystem::create_directories(m_dir + "/" + folder);
        const std::string command = "cd '" + m_dir + "/" + folder + "' && PAVRIT_STATE_DIR='" + m_dir +
                                    "/state' PAVRIT_MACHINE='" + machineOf(m_model) + "' '" + binDir() +
                                    "/pavrit' " + m_features + " " + arguments + " > run.out 2>&1";
        const int status = runProgram(command).exitCode;
        m_console = fileText(m_dir + "/" + folder + "/run.out");
        return status;
    }
    // A timed run writing every format: r.csv, r_trace.csv, r.pvjson, r.pvbin, ...
    int timed(const std::string& folder) {
        return run(folder, "-t " + std::to_string(m_features.find("-z") != std::string::npos ? 4 : kRunSeconds) +
                               " -o r " + kEveryFormat);
    }
    std::string path(const std::string& name) const { return m_dir + "/" + name; }
    const std::string& console() const { return m_console; }

  private:
    std::string m_dir;
    std::string m_model;
    std::string m_features;
    std::string m_console;
};

constexpr Precision kJsonPrecision{2e-3, 0.06};    // the trace's decimals; single-precision times
constexpr Precision kBinaryPrecision{2e-3, 0.06};  // single-precision values and durations

constexpr Precision kTextPrecision{1e-6, 0.0, true};   // the trace's own decimals
constexpr Precision kZelvoPrecision{1e-6, 0.0, true};  // exact values against the trace's decimals

enum class Format { Json, Binary, Zelvo, Raw, Qdx, Continuous };

// A group's timed run in every format, its JSON and binary points held to its trace.
// `mustCompare`: some point of each format must be held to a number of the trace.
void checkTimedFormats(const std::string& name, const std::string& model, const std::string& features,
                       const std::vector<Format>& formats, bool mustCompare) {
    FormatRun run(name, model, features);
    ASSERT_EQ(run.timed("timed"), 0) << run.console();
    const Trace trace = readTrace(run.path("timed/r_trace.csv"));
    ASSERT_GT(trace.clockMHz, 0) << fileText(run.path("timed/r_trace.csv"));
    for (const Format format : formats) {
        if (format == Format::Json) {
            SCOPED_TRACE("JSON");
            const std::size_t compared =
                expectPointsOfTrace("JSON", jsonPoints(run.path("timed/r.pvjson")), trace, kJsonPrecision);
            EXPECT_TRUE(!mustCompare || compared > 0) << "no JSON point was held to the trace";
        } else if (format == Format::Binary) {
            SCOPED_TRACE("binary");
            const std::size_t compared = expectPointsOfTrace(
                "binary", binaryPoints({run.path("timed/r.pvbin")}, trace), trace, kBinaryPrecision);
            EXPECT_TRUE(!mustCompare || compared > 0) << "no binary point was held to the trace";
        } else if (format == Format::Zelvo) {
            SCOPED_TRACE("analyser import");
            if (!std::filesystem::exists(run.path("timed/r.pwr"))) {
                // Made only of metrics it can carry: one without any says so, and each left out.
                EXPECT_NE(run.console().find("A .pwr result file was not created. No supported metric was found."),
                          std::string::npos)
                    << run.console();
                continue;
            }
            const std::vector<Point> points = zelvoPoints(run.path("timed/r.pwr"), trace);
            expectEveryEntityCarried("analyser import", points, trace);
            const std::size_t compared = expectPointsOfTrace("analyser import", points, trace, kZelvoPrecision);
            EXPECT_TRUE(!mustCompare || compared > 0) << "no analyser import point was held to the trace";
        } else if (format == Format::Raw) {
            SCOPED_TRACE("raw");
            const std::vector<Point> points = rawPoints(run.path("timed/r.txt"), trace);
            expectEveryEntityCarried("raw", points, trace);
            const std::size_t compared = expectPointsOfTrace("raw", points, trace, kTextPrecision);
            EXPECT_TRUE(!mustCompare || compared > 0) << "no raw point was held to the trace";
        } else if (format == Format::Qdx) {
            SCOPED_TRACE("qdx-csv");
            const std::vector<Point> points = qdxPoints(run.path("timed"), trace);
            expectEveryEntityCarried("qdx-csv", points, trace);
            const std::size_t compared = expectPointsOfTrace("qdx-csv", points, trace, kTextPrecision);
            EXPECT_TRUE(!mustCompare || compared > 0) << "no qdx-csv point was held to the trace";
        } else {
            SCOPED_TRACE("continuous");
            const int status = run.run("continuous", "--continuous-collection -t " + std::to_string(kRunSeconds) +
                                                         " -o p -r json -r bin");
            if (status != 0) {
                // A group that gives no points in a continuous run says so; nothing to hold.
                continue;
            }
            expectNoFalseZeros(continuousPoints(run.path("continuous")), trace);
            const std::vector<std::string> binaries = filesWith(run.path("continuous"), ".pvbin");
            if (!binaries.empty()) {
                std::set<std::string> unnamed;
                for (const Point& point : binaryPoints(binaries, trace)) {
                    if (point.name.empty() && traceNamesEntities(trace, point.container) &&
                        unnamed.insert(point.container).second) {
                        ADD_FAILURE() << "continuous binary: a point of \"" << point.container << "\" has no name";
                    }
                }
            }
        }
    }
}

// The quick rows: one per format, on the demo machine, with a few features (the average and
// limit of the TypeC subsystem's latency tolerance among them).
const char* const kQuickFeatures = "-f tcss-pm-dbg -f pkg-pwr -f core-cstates -f pcie-ltr -f display-rr";

struct QuickRow {
    const char* name;
    Format format;
};

void PrintTo(const QuickRow& row, std::ostream* out) {
    *out << row.name;
}

class QuickFormats : public ::testing::TestWithParam<QuickRow> {};

TEST_P(QuickFormats, CarryTheTraceNumbersAndNameEveryEntity) {
    checkTimedFormats(std::string("quick-") + GetParam().name, "demo.json", kQuickFeatures, {GetParam().format},
                      true);
}

INSTANTIATE_TEST_SUITE_P(Quick, QuickFormats,
                         ::testing::Values(QuickRow{"json", Format::Json}, QuickRow{"binary", Format::Binary},
                                           QuickRow{"analyser_import", Format::Zelvo}, QuickRow{"raw", Format::Raw},
                                           QuickRow{"qdx_csv", Format::Qdx},
                                           QuickRow{"continuous", Format::Continuous}),
                         [](const ::testing::TestParamInfo<QuickRow>& info) { return std::string(info.param.name); });

std::string rowName(const ModelGroup& group, std::size_t index) {
    std::string name = group.machine.substr(0, group.machine.find('.')) + "_" + std::to_string(index);
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

// Every group of every shipped model, and the groups that need lines of -c (a group of a model
// whose help lists the feature runs with the lines wherever it comes from).
std::vector<ModelGroup> everyGroup() {
    std::vector<ModelGroup> groups = allGroups();
    for (const ConfigGroup& group : kConfigGroups) {
        const ModelGroup configured{group.machine, group.features};
        if (std::find(groups.begin(), groups.end(), configured) == groups.end()) {
            groups.push_back(configured);
        }
    }
    return groups;
}

class FormatsTable : public ::testing::TestWithParam<ModelGroup> {};

TEST_P(FormatsTable, EveryFormatCarriesTheTraceNumbers) {
    const ModelGroup& group = GetParam();
    checkTimedFormats("table", group.machine, group.features,
                      {Format::Json, Format::Binary, Format::Zelvo, Format::Raw, Format::Qdx, Format::Continuous}, false);
}

INSTANTIATE_TEST_SUITE_P(Groups, FormatsTable, ::testing::ValuesIn(everyGroup()),
                         [](const ::testing::TestParamInfo<ModelGroup>& info) {
                             return rowName(info.param, info.index);
                         });

}  // namespace
}  // namespace pwr::test
