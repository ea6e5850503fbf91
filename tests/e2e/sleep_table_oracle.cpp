#include "e2e/sleep_table_oracle.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <regex>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/outside_readings.h"
#include "support/test_support.h"

namespace pwr::test::sleep_table {
namespace {

// How late a poll may come on a loaded machine, as a share of its interval.
constexpr double kLateShare = 0.25;
// A share or an average the control cannot pin down for a row is held within this part of
// the control's value (and what the sleeps may take).
constexpr double kGenerousShare = 0.25;

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// Whether an entity with this Unknown share of a run measured nothing of it: its measured time
// is less than one poll. A feature read only at its begin and end has one interval, and a sleep
// in it takes it whole; what its stop's last messages measure after it is a few ms at most, no
// time to hold to the control's.
bool measuredNothing(double unknownShare, double runMs, double intervalMs) {
    return unknownShare >= 99.5 || (100 - unknownShare) / 100 * runMs < intervalMs;
}

}  // namespace

// A cell's number: the whole cell, a trailing "%" allowed.
bool numberOf(const std::string& cell, double& value) {
    std::string text = cell;
    if (!text.empty() && text.back() == '%') {
        text.pop_back();
    }
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return end == text.c_str() + text.size() && std::isfinite(value);
}

// Half the last digit a cell is written to: its rounding.
double roundingOf(const std::string& cell) {
    const std::size_t dot = cell.find('.');
    if (dot == std::string::npos) {
        return 0.5;
    }
    std::size_t digits = 0;
    for (std::size_t i = dot + 1; i < cell.size() && std::isdigit(static_cast<unsigned char>(cell[i])) != 0;
         ++i) {
        ++digits;
    }
    return 0.5 * std::pow(10.0, -static_cast<double>(digits));
}

namespace {

std::string trim(const std::string& text) {
    const std::size_t first = text.find_first_not_of(' ');
    const std::size_t last = text.find_last_not_of(' ');
    return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

std::string format(double value) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.2f", value);
    return text;
}

std::string range(double low, double high) {
    return format(low) + " .. " + format(high);
}

// What a column measures, from its title.
enum class Measure { label, percent, msec, seconds, total, rate, average, minimum, maximum };

Measure measureOf(const std::string& columnTitle) {
    const std::string title = lower(columnTitle);
    if (title.rfind("min", 0) == 0) {
        return Measure::minimum;
    }
    if (title.rfind("max", 0) == 0) {
        return Measure::maximum;
    }
    if (contains(title, "average rate") || contains(title, "per sec") || contains(title, "/s)")) {
        return Measure::rate;
    }
    if (contains(title, "avg") || contains(title, "average")) {
        return Measure::average;
    }
    if (contains(title, "%")) {
        return Measure::percent;
    }
    if (contains(title, "total") || contains(title, "count") || contains(title, "cycles") ||
        contains(title, "# of samples")) {
        return Measure::total;
    }
    if (contains(title, "msec") || contains(title, "(ms)") || contains(title, " in ms")) {
        return Measure::msec;
    }
    if (contains(title, "(s)") || contains(title, "(sec)")) {
        return Measure::seconds;
    }
    return Measure::label;
}

// What a column measures in its table: a column of numbers whose title names no measure (a
// process, a port) counts what the table's title counts ("Total Count by Process", "Counts").
Measure measureIn(const ReportTable& table, std::size_t column) {
    if (column == 0) {
        return Measure::label;  // the row's name
    }
    const Measure own = measureOf(table.header[column]);
    const std::string title = lower(table.title);
    if (own != Measure::label || (!contains(title, "count") && !contains(title, "total"))) {
        return own;
    }
    for (const std::vector<std::string>& row : table.rows) {
        double value = 0;
        if (column >= row.size() || !numberOf(row[column], value)) {
            return own;
        }
    }
    return table.rows.empty() ? own : Measure::total;
}

// The devices a column adds up ("8:USB2-AFE Residency (%)" holds eight); 1 for others.
double devicesOf(const std::string& columnTitle) {
    const std::size_t colon = columnTitle.find(':');
    if (colon == std::string::npos || colon == 0 || columnTitle.find_first_not_of("0123456789") != colon) {
        return 1.0;
    }
    return std::max(1.0, std::atof(columnTitle.c_str()));
}

// A column title without its units and without "Residency": "Unknown(%)" is "unknown".
std::string bareName(const std::string& columnTitle) {
    std::string bare;
    int depth = 0;
    for (char c : columnTitle) {
        depth += c == '(' ? 1 : 0;
        if (depth == 0 && c != ' ') {
            bare += c;
        }
        depth -= c == ')' && depth > 0 ? 1 : 0;
    }
    bare = lower(bare);
    const std::size_t word = bare.find("residency");
    return word == std::string::npos ? bare : bare.erase(word, 9);
}

// The bounds the sleeps allow, in ms of the run, from one row's sleeps.
class SleepBounds {
  public:
    explicit SleepBounds(const SleepShare& share) : m_share(share) {}

    // An interval as long as a late poll makes it.
    double interval() const { return m_share.intervalMs * (1 + kLateShare); }
    // An element whose interval overlaps a sleep is not measured: each sleep takes the
    // intervals it begins and ends in with it, and the run's first interval may be long.
    double mostUnmeasured() const { return m_share.sleepMs + (2 * m_share.sleeps + 1) * interval(); }
    double leastUnmeasured() const { return std::max(0.0, m_share.sleepMs - interval()); }
    double measured() const { return std::max(m_share.intervalMs, m_share.runMs - m_share.sleepMs); }
    // What the edges may shift a number taken over the samples of part of a run, as a share of
    // it: one sample at each sleep of the sleep run, and one at the edge of the control's run.
    double edgeShare(double measuredMs) const {
        return std::max(1, m_share.sleeps) * m_share.intervalMs / measuredMs +
               m_share.intervalMs / m_share.controlMs;
    }
    // The stretches of the run the sleeps leave measured.
    double stretches() const { return m_share.sleeps + 1.0; }
    double run() const { return m_share.runMs; }
    double control() const { return m_share.controlMs; }
    double sleep() const { return m_share.sleepMs; }
    bool rescales() const { return m_share.wholePeriods; }

  private:
    const SleepShare& m_share;
};

// One table of the sleep run against the control's table of the same title.
class TableComparer {
  public:
    TableComparer(const ReportTable& control, const ReportTable& sleepRun, const SleepShare& share,
                  Comparison& out)
        : m_control(control), m_run(sleepRun), m_share(share), m_bounds(share), m_out(out) {}

    void compare();

  private:
    using Row = std::vector<std::string>;

    bool isUnknownName(const std::string& name) const {
        const std::string text = lower(name);
        return text == "unknown" || (!m_share.sleepState.empty() && text == lower(m_share.sleepState));
    }
    bool isUnknownColumn(const std::string& columnTitle) const {
        return bareName(columnTitle) == "unknown" && measureOf(columnTitle) == Measure::percent;
    }
    bool matchColumns();
    void findLayout();
    std::string keyOf(const Row& row, const std::vector<std::size_t>& columns) const;
    void indexRows();
    double unknownOf(const std::map<std::string, const Row*>& rows, const std::vector<std::string>& header,
                     const std::vector<std::size_t>& unknownColumns, const std::string& key,
                     const std::string& column) const;
    void checkUnknown();
    void findUnmeasured();
    void findOtherBases();
    bool unmeasured(const std::string& key, std::size_t column) const;
    bool otherBase(std::size_t column) const {
        return m_otherBase.count(bareName(m_control.header[column])) != 0;
    }
    void compareRow(const std::string& key, const Row* control, const Row* sleepRun);
    void comparePercent(const std::string& key, const std::string& column, double control, double value,
                        double rounding, double uControl, double uRun);
    void compareValue(const std::string& key, std::size_t column, const std::string& controlCell,
                      const std::string& runCell, const Row& control);
    // What a share the samples take of a timed pattern may move by, as a share: each period of
    // the pattern holds a state's time in as many samples as fit in it, or one more, and which
    // of the two moves with the moments of the polls (on a loaded machine, from period to
    // period), in either run: one sample of each period, as long as the longest time between
    // two polls of either run (a loaded machine's polls fit fewer samples in a period). 0 for a
    // share of time.
    double sampledPatternShare() const {
        const double poll = std::max(m_share.intervalMs, m_share.longestPollMs);
        return contains(m_control.title, "Sampled") && m_share.patternMs > 0 ? poll / m_share.patternMs : 0.0;
    }
    // The longest interval of the sleep run's row being compared; false without one.
    bool runMaximum(double& value) const;
    void fault(const std::string& row, const std::string& column, const std::string& sleepRun,
               const std::string& control, const std::string& tolerance) {
        m_out.faults.push_back({m_control.title, row, column, sleepRun, control, tolerance});
    }
    void generous() { ++m_out.generous[m_control.title]; }
    double countOf(const Row& control, double rate) const;

    const ReportTable& m_control;
    const ReportTable& m_run;
    const SleepShare& m_share;
    SleepBounds m_bounds;
    Comparison& m_out;

    std::vector<Measure> m_measures;                 // of the control's columns
    std::map<std::string, std::size_t> m_runColumn;  // the sleep run's columns by title
    const Row* m_runRow = nullptr;                     // the sleep run's row being compared
    std::vector<std::size_t> m_keyColumns;           // of the control
    std::vector<std::size_t> m_runKeyColumns;        // the same columns in the sleep run
    std::vector<std::size_t> m_unknownColumns;       // of the sleep run
    std::vector<std::size_t> m_controlUnknownColumns;
    bool m_transposed = false;    // entities are rows, states columns
    bool m_keepsUnknown = false;  // a table of time that must show the sleeps as Unknown
    bool m_traced = false;        // a table of the OS's events: its shares follow the events' times
    std::map<std::string, const Row*> m_controlRows;
    std::map<std::string, const Row*> m_runRows;
    std::vector<std::string> m_order;            // the keys of both, control's first
    std::map<std::string, double> m_runUnknown;  // by entity: a column's bare name, or a row's key
    std::set<std::string> m_otherBase;  // entities whose shares are not of the run (a request's time)
};

bool TableComparer::matchColumns() {
    for (std::size_t c = 0; c < m_run.header.size(); ++c) {
        m_runColumn.emplace(m_run.header[c], c);
        if (isUnknownColumn(m_run.header[c])) {
            m_unknownColumns.push_back(c);
        }
    }
    bool matched = true;
    for (std::size_t c = 0; c < m_control.header.size(); ++c) {
        const std::string& title = m_control.header[c];
        m_measures.push_back(measureIn(m_control, c));
        if (isUnknownColumn(title)) {
            m_controlUnknownColumns.push_back(c);
        }
        const auto found = m_runColumn.find(title);
        if (found == m_runColumn.end()) {
            fault("", title, "no such column", "the column", "");
            matched = false;
            continue;
        }
        if (m_measures[c] == Measure::label) {
            m_keyColumns.push_back(c);
            m_runKeyColumns.push_back(found->second);
        }
    }
    for (std::size_t c = 0; c < m_run.header.size(); ++c) {
        const bool known = std::find(m_control.header.begin(), m_control.header.end(), m_run.header[c]) !=
                           m_control.header.end();
        if (!known && !isUnknownColumn(m_run.header[c])) {
            fault("", m_run.header[c], "a column the control does not have", "none", "");
        }
    }
    return matched;
}

void TableComparer::findLayout() {
    const std::string title = lower(m_control.title);
    m_traced = contains(m_control.title, "(OS)");
    std::vector<std::size_t> percent;
    for (std::size_t c = 0; c < m_measures.size(); ++c) {
        if (m_measures[c] == Measure::percent) {
            percent.push_back(c);
        }
    }
    m_keepsUnknown = !percent.empty() && (contains(title, "residency") || contains(title, "histogram"));
    // A histogram: each row an entity whose shares add up to 100.
    bool rowsAddUp = percent.size() > 1 && !m_control.rows.empty();
    for (const Row& row : m_control.rows) {
        double sum = 0;
        for (std::size_t c : percent) {
            double value = 0;
            sum += c < row.size() && numberOf(row[c], value) ? value : 0;
        }
        rowsAddUp = rowsAddUp && std::fabs(sum - 100) <= 0.05 * static_cast<double>(percent.size()) + 0.02;
    }
    bool columnsAddUp = !percent.empty() && m_control.rows.size() > 1;
    for (std::size_t c : percent) {
        double sum = 0;
        for (const Row& row : m_control.rows) {
            double value = 0;
            sum += c < row.size() && numberOf(row[c], value) ? value : 0;
        }
        columnsAddUp = columnsAddUp && std::fabs(sum - 100 * devicesOf(m_control.header[c])) <=
                                           0.05 * static_cast<double>(m_control.rows.size()) + 0.02;
    }
    m_transposed =
        !m_unknownColumns.empty() || !m_controlUnknownColumns.empty() || (rowsAddUp && !columnsAddUp);
}

std::string TableComparer::keyOf(const Row& row, const std::vector<std::size_t>& columns) const {
    std::string key;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        key += (i == 0 ? "" : " | ") + (columns[i] < row.size() ? row[columns[i]] : std::string());
    }
    return key.empty() ? "(the row)" : key;
}

void TableComparer::indexRows() {
    for (const Row& row : m_control.rows) {
        const std::string key = keyOf(row, m_keyColumns);
        if (m_controlRows.emplace(key, &row).second) {
            m_order.push_back(key);
        }
    }
    for (const Row& row : m_run.rows) {
        const std::string key = keyOf(row, m_runKeyColumns);
        if (m_runRows.emplace(key, &row).second && m_controlRows.count(key) == 0) {
            m_order.push_back(key);
        }
    }
}

// The share of one entity not measured, in percent of the run (or ms, for a time column): the
// Unknown rows' value in the column (normal layout), or the row's Unknown columns (transposed).
double TableComparer::unknownOf(const std::map<std::string, const Row*>& rows,
                                const std::vector<std::string>& header,
                                const std::vector<std::size_t>& unknownColumns, const std::string& key,
                                const std::string& column) const {
    double sum = 0;
    if (m_transposed) {
        const auto row = rows.find(key);
        for (std::size_t c : unknownColumns) {
            double value = 0;
            sum += row != rows.end() && c < row->second->size() && numberOf((*row->second)[c], value) ? value
                                                                                                      : 0;
        }
        return sum;
    }
    const auto found = std::find(header.begin(), header.end(), column);
    if (found == header.end()) {
        return 0;
    }
    const std::size_t c = static_cast<std::size_t>(found - header.begin());
    for (const auto& [name, row] : rows) {
        double value = 0;
        if (isUnknownName(name.substr(0, name.find(" | "))) && c < row->size() &&
            numberOf((*row)[c], value)) {
            sum += value;
        }
    }
    return sum / devicesOf(column);
}

// Each entity's Unknown grows by the sleeps' share of the run.
void TableComparer::checkUnknown() {
    const bool shows = m_transposed
                           ? !m_unknownColumns.empty()
                           : std::any_of(m_runRows.begin(), m_runRows.end(), [&](const auto& entry) {
                                 return isUnknownName(entry.first.substr(0, entry.first.find(" | ")));
                             });
    if (!m_keepsUnknown && !shows) {
        return;
    }
    const double run = m_bounds.run();
    auto check = [&](const std::string& row, const std::string& column, double got, double had,
                     double scale) {
        const std::string entity = m_transposed ? row : bareName(column);
        if ((m_runUnknown.count(entity) != 0 &&
             measuredNothing(m_runUnknown.at(entity), run, m_share.intervalMs)) ||
            m_otherBase.count(entity) != 0) {
            generous();
            return;
        }
        // The sleeps may fall into time the control did not measure either. A traced table
        // splits its states at the sleeps themselves, not at the polls around them.
        const double most = m_traced ? m_bounds.sleep() + m_bounds.interval() : m_bounds.mostUnmeasured();
        // A traced table's own Unknown in the control is the time before its first event,
        // which moves with the run's start by up to a poll; a sleep inside it adds nothing.
        const double jitter = m_traced ? scale * m_bounds.interval() : 0.0;
        const double low = std::max(had - jitter, scale * m_bounds.leastUnmeasured()) - 0.02;
        const double high = had + scale * most + 0.02;
        if (got < low || got > high) {
            fault(row, column, "Unknown " + format(got),
                  "Unknown " + format(had) + " + the sleeps' " + format(scale * m_bounds.sleep()),
                  range(low, high));
        }
    };
    if (m_transposed) {
        for (const auto& entry : m_runRows) {
            const std::string& key = entry.first;
            check(key, "Unknown", unknownOf(m_runRows, m_run.header, m_unknownColumns, key, ""),
                  unknownOf(m_controlRows, m_control.header, m_controlUnknownColumns, key, ""), 100 / run);
        }
        return;
    }
    for (std::size_t c = 0; c < m_control.header.size(); ++c) {
        const std::string& column = m_control.header[c];
        if (m_measures[c] != Measure::percent && m_measures[c] != Measure::msec) {
            continue;
        }
        check("Unknown", column, unknownOf(m_runRows, m_run.header, {}, "", column),
              unknownOf(m_controlRows, m_control.header, {}, "", column),
              m_measures[c] == Measure::percent ? 100 / run : 1.0);
    }
}

// Each entity's Unknown in the sleep run, in percent of the run.
void TableComparer::findUnmeasured() {
    if (m_transposed) {
        for (const auto& entry : m_runRows) {
            m_runUnknown[entry.first] = unknownOf(m_runRows, m_run.header, m_unknownColumns, entry.first, "");
        }
        return;
    }
    for (std::size_t c = 0; c < m_control.header.size(); ++c) {
        const std::string& column = m_control.header[c];
        const std::string entity = bareName(column);
        if (m_measures[c] == Measure::percent) {
            m_runUnknown[entity] = unknownOf(m_runRows, m_run.header, {}, "", column);
        } else if (m_measures[c] == Measure::msec && m_runUnknown.count(entity) == 0) {
            m_runUnknown[entity] = 100 * unknownOf(m_runRows, m_run.header, {}, "", column) / m_bounds.run();
        }
    }
}

// Entities whose percentages are shares of a time of their own, not of the run: where a state's
// msec and percent give a whole other than the control's collection (a process's requests).
void TableComparer::findOtherBases() {
    if (m_transposed) {
        return;
    }
    for (std::size_t p = 0; p < m_measures.size(); ++p) {
        if (m_measures[p] != Measure::percent) {
            continue;
        }
        for (std::size_t t = 0; t < m_measures.size(); ++t) {
            if (m_measures[t] != Measure::msec ||
                bareName(m_control.header[t]) != bareName(m_control.header[p])) {
                continue;
            }
            for (const Row& row : m_control.rows) {
                double share = 0;
                double ms = 0;
                if (p < row.size() && t < row.size() && numberOf(row[p], share) && numberOf(row[t], ms) &&
                    share >= 1 &&
                    std::fabs(ms * 100 / share - m_bounds.control()) >
                        std::max(2 * m_bounds.interval(), 0.05 * m_bounds.control())) {
                    m_otherBase.insert(bareName(m_control.header[p]));
                }
            }
        }
    }
}

// An entity the sleep run did not measure at all: a feature whose elements span the whole run
// (read at its begin and end alone) loses all of it to a sleep. Nothing of it can be compared.
bool TableComparer::unmeasured(const std::string& key, std::size_t column) const {
    const auto found = m_runUnknown.find(m_transposed ? key : bareName(m_control.header[column]));
    return found != m_runUnknown.end() && measuredNothing(found->second, m_bounds.run(), m_share.intervalMs);
}

void TableComparer::compare() {
    if (!matchColumns()) {
        return;
    }
    findLayout();
    indexRows();
    findUnmeasured();
    findOtherBases();
    checkUnknown();
    for (const std::string& key : m_order) {
        if (isUnknownName(key.substr(0, key.find(" | ")))) {
            continue;
        }
        const auto control = m_controlRows.find(key);
        const auto run = m_runRows.find(key);
        compareRow(key, control == m_controlRows.end() ? nullptr : control->second,
                   run == m_runRows.end() ? nullptr : run->second);
    }
}

// A row missing from one run is held to zeros there.
void TableComparer::compareRow(const std::string& key, const Row* control, const Row* sleepRun) {
    bool compared = false;
    m_runRow = sleepRun;
    for (std::size_t c = 0; c < m_control.header.size(); ++c) {
        if (m_measures[c] == Measure::label || isUnknownColumn(m_control.header[c])) {
            continue;  // an Unknown column is held by checkUnknown
        }
        const std::size_t r = m_runColumn.at(m_control.header[c]);
        std::string controlCell = control == nullptr ? "0" : (c < control->size() ? (*control)[c] : "");
        std::string runCell = sleepRun == nullptr ? "0" : (r < sleepRun->size() ? (*sleepRun)[r] : "");
        double value = 0;
        if (!numberOf(controlCell, value)) {
            continue;  // nothing to hold the sleep run to ("N/A", an empty cell)
        }
        compared = true;
        if (unmeasured(key, c)) {
            generous();
            continue;
        }
        compareValue(key, c, controlCell, runCell, control == nullptr ? Row() : *control);
    }
    if (!compared && (control == nullptr || sleepRun == nullptr)) {
        fault(key, "", control == nullptr ? "a row" : "no such row",
              control == nullptr ? "no such row" : "a row", "");
    }
}

void TableComparer::compareValue(const std::string& key, std::size_t column, const std::string& controlCell,
                                 const std::string& runCell, const Row& control) {
    const std::string& title = m_control.header[column];
    double want = 0;
    double got = 0;
    numberOf(controlCell, want);
    if (!numberOf(runCell, got)) {
        fault(key, title, runCell.empty() ? "an empty cell" : runCell, controlCell, "a number");
        return;
    }
    const double rounding = roundingOf(controlCell) + roundingOf(runCell);
    const double devices = devicesOf(title);
    const bool timed = contains(lower(title), "msec");  // a time the poll timer measured
    auto outside = [&](double low, double high) {
        if (got < low || got > high) {
            fault(key, title, runCell, controlCell, range(low, high));
        }
    };
    switch (m_measures[column]) {
        case Measure::percent: {
            if (otherBase(column)) {
                // A share of the entity's own time, which the sleeps may take any part of.
                generous();
                outside(0, want + kGenerousShare * std::fabs(want) + rounding);
                return;
            }
            const double uControl =
                unknownOf(m_controlRows, m_control.header, m_controlUnknownColumns, key, title);
            const double uRun = unknownOf(m_runRows, m_run.header, m_unknownColumns, key, title);
            comparePercent(key, title, want, got, rounding, uControl, uRun);
            return;
        }
        case Measure::msec:
        case Measure::seconds: {
            const double scale = devices * (m_measures[column] == Measure::msec ? 1.0 : 0.001);
            outside(want - scale * m_bounds.mostUnmeasured() - rounding,
                    want + scale * m_bounds.interval() + rounding);
            return;
        }
        case Measure::total: {
            // Lost: at most the sleeps' share of a steady count, or of the samples a count of
            // samples had in them.
            const double unmeasured = m_bounds.mostUnmeasured();
            const double lost =
                std::max(want * unmeasured / m_bounds.control(), unmeasured / m_share.intervalMs);
            const double gained = std::max(want * m_bounds.interval() / m_bounds.control(), 1.0);
            outside(want - lost - m_bounds.stretches() - rounding, want + gained + rounding);
            return;
        }
        case Measure::rate: {
            const double tolerance = std::fabs(want) * m_bounds.edgeShare(m_bounds.measured()) +
                                     m_bounds.stretches() * countOf(control, want) + rounding;
            outside(want - tolerance, want + tolerance);
            return;
        }
        case Measure::average:
        case Measure::minimum:
        case Measure::maximum:
            break;
        case Measure::label:
            return;
    }
    // The control's min..max of the row.
    double low = 0;
    double high = 0;
    bool ranged = false;
    for (std::size_t c = 0; c < m_measures.size() && c < control.size(); ++c) {
        double value = 0;
        if ((m_measures[c] == Measure::minimum || m_measures[c] == Measure::maximum) &&
            numberOf(control[c], value)) {
            low = ranged ? std::min(low, value) : value;
            high = ranged ? std::max(high, value) : value;
            ranged = true;
        }
    }
    if (!ranged) {
        generous();
        const double tolerance = kGenerousShare * std::fabs(want) + rounding;
        outside(want - tolerance, want + tolerance);
        return;
    }
    const double tolerance = (high - low) * m_bounds.edgeShare(m_bounds.measured()) + rounding;
    // A single interval the poll timer measured may come late.
    const double late = timed ? kLateShare * m_share.intervalMs : 0.0;
    if (m_measures[column] == Measure::average) {
        // The intervals the poll timer measured are as long as the machine let the polls be: each
        // waits a whole interval after the last poll, so the average falls short of the control's
        // by no more than a late sample, but a machine loaded more than during the control makes
        // every interval longer, and the sleep run's own longest interval (held below) is then
        // the bound.
        double longest = 0;
        const bool polls = contains(lower(title), "sampling interval");
        const double most = polls && runMaximum(longest) ? std::max(want + tolerance, longest + rounding)
                                                           : want + tolerance;
        outside(polls ? std::min(want - tolerance, m_share.intervalMs) - late : want - tolerance, most);
        return;
    }
    // The first interval after each resume is measured too: from the sample at the resume to
    // the next poll, one poll wait like any other, timed by the samples' own clock. But it is the
    // sleep run's own, taken as the machine's activity starts again all at once at the wake,
    // and its delay on a loaded machine is no part of the control's: it may be late by as much
    // again as the control's latest poll was. It is still one poll's interval: one that held a
    // sleep (as long as the sleep at least) stays out.
    const bool afterResume = timed && m_share.sleeps > 0 && m_measures[column] == Measure::maximum;
    const double resumeLate = afterResume ? std::max(late, high - m_share.intervalMs) : 0.0;
    const double heldSleep = afterResume && m_share.sleepMs > 0 ? m_share.sleepMs / m_share.sleeps
                                                                : std::numeric_limits<double>::infinity();
    // That first interval after a resume begins at the sample the containers re-base on, and no
    // interval counted shows how late that sample came (the one before it held the sleep): the
    // interval is as much shorter than a poll as the sample was late, which on a loaded machine
    // has no bound. Of a shortest interval after a resume only that it is one is sure.
    const bool shortAfterResume = contains(lower(title), "sampling interval") && m_share.sleeps > 0 &&
                                  m_measures[column] == Measure::minimum;
    // A longest interval between two samples is as long as the machine let the polls be in the
    // run being compared, which a loaded machine does not make the same as in the control: the
    // longest time between two polls of either run outside the sleeps bounds it too. An interval
    // that holds a sleep, or a poll's samples missing from it, stays out.
    const bool longestOfPolls = contains(lower(title), "sampling interval") && m_measures[column] == Measure::maximum;
    const double highest = longestOfPolls ? std::max(high + tolerance + late + resumeLate,
                                                     m_share.longestPollMs + rounding)
                                          : high + tolerance + late + resumeLate;
    outside(shortAfterResume ? 0.0 : low - tolerance - late, std::min(highest, heldSleep));
}

bool TableComparer::runMaximum(double& value) const {
    if (m_runRow == nullptr) {
        return false;
    }
    for (std::size_t c = 0; c < m_measures.size() && c < m_control.header.size(); ++c) {
        if (m_measures[c] != Measure::maximum) {
            continue;
        }
        const auto column = m_runColumn.find(m_control.header[c]);
        if (column != m_runColumn.end() && column->second < m_runRow->size() &&
            numberOf((*m_runRow)[column->second], value)) {
            return true;
        }
    }
    return false;
}

// What one count of the row's total adds to its rate over the sleep run's measured time: a
// slow counter of whole counts gains or loses one at the edge of each measured stretch. 0 when
// the row has no total.
double TableComparer::countOf(const Row& control, double rate) const {
    for (std::size_t c = 0; c < m_measures.size() && c < control.size(); ++c) {
        double total = 0;
        if (m_measures[c] == Measure::total && numberOf(control[c], total) && total > 0) {
            return std::fabs(rate) / total * m_bounds.control() / m_bounds.measured();
        }
    }
    return 0;
}

// A share: of the run, it loses at most what the sleeps took; of the measured time (the shares
// rescaled by their entity's Unknown), it equals the control's within one interval per sleep.
void TableComparer::comparePercent(const std::string& key, const std::string& column, double want, double got,
                                   double rounding, double uControl, double uRun) {
    const double devices = devicesOf(column);
    const double run = m_bounds.run();
    const bool rescaled = m_keepsUnknown || !m_unknownColumns.empty() || uRun > 0 || uControl > 0;
    const bool steady = m_bounds.rescales() && !m_traced;
    if (rescaled) {
        const double low = want - 100 * devices * m_bounds.mostUnmeasured() / run - rounding;
        const double high = want + 100 * devices * m_bounds.interval() / run + rounding;
        if (got < low || got > high) {
            fault(key, column, format(got) + " of the run", format(want), range(low, high));
            return;
        }
        if (uRun >= 99 || uControl >= 99 || measuredNothing(uRun, run, m_share.intervalMs) ||
            measuredNothing(uControl, m_bounds.control(), m_share.intervalMs)) {
            return;
        }
        if (!steady) {
            generous();
            return;
        }
        const double measured = run * (100 - uRun) / 100;
        if (measured < 3 * m_share.intervalMs) {
            return;
        }
        const double gotShare = got * 100 / (100 - uRun);
        const double wantShare = want * 100 / (100 - uControl);
        const double tolerance = 100 * devices * (m_bounds.edgeShare(measured) + sampledPatternShare()) +
                                 rounding * 100 / (100 - uRun);
        if (std::fabs(gotShare - wantShare) > tolerance) {
            fault(key, column, format(got) + " (" + format(gotShare) + " of the measured time)",
                  format(want) + " (" + format(wantShare) + ")", "+-" + format(tolerance));
        }
        return;
    }
    double tolerance = 100 * devices * (m_bounds.edgeShare(m_bounds.measured()) + sampledPatternShare()) + rounding;
    if (!steady) {
        generous();
        tolerance += kGenerousShare * std::fabs(want) + 100 * devices * m_bounds.mostUnmeasured() / run;
    }
    if (std::fabs(got - want) > tolerance) {
        fault(key, column, format(got), format(want), "+-" + format(tolerance));
    }
}


bool isUnknownLabel(const std::string& name, const std::string& sleepState) {
    const std::string text = lower(trim(name));
    return text == "unknown" || (!sleepState.empty() && text == lower(sleepState));
}

bool isUnknownShareColumn(const std::string& columnTitle) {
    return bareName(columnTitle) == "unknown" && measureOf(columnTitle) == Measure::percent;
}

// One entity's time not measured in a table of a report.
struct EntityUnknown {
    std::string table;
    std::string entity;
    double ms = 0;           // in ms of the run
    double share = -1;       // percent of its table's time base; -1 when the table gives none
    bool fromTime = false;   // read from a time column (else a share of the run's length)
    bool traced = false;     // a table of the OS's events, or of the system states
    bool otherBase = false;  // its shares are of a time of its own (a process's requests)
    double devices = 1;
};

// Every entity of time of a report's tables that show time not measured ("Unknown" rows or
// columns, or the sleep's own system state), by "table / entity".
std::map<std::string, EntityUnknown> unknownsOf(const std::vector<ReportTable>& tables, double runMs,
                                                const std::string& sleepState) {
    std::map<std::string, EntityUnknown> out;
    for (const ReportTable& table : tables) {
        std::vector<std::size_t> unknownColumns;
        for (std::size_t c = 1; c < table.header.size(); ++c) {
            if (isUnknownShareColumn(table.header[c])) {
                unknownColumns.push_back(c);
            }
        }
        bool unknownRows = false;
        bool stateRow = false;
        for (const std::vector<std::string>& row : table.rows) {
            unknownRows = unknownRows || (!row.empty() && isUnknownLabel(row[0], sleepState));
            stateRow = stateRow || (!row.empty() && !sleepState.empty() && lower(trim(row[0])) == lower(sleepState));
        }
        const bool traced = contains(table.title, "(OS)") || stateRow;
        if (!unknownColumns.empty()) {
            for (const std::vector<std::string>& row : table.rows) {
                if (row.empty()) {
                    continue;
                }
                EntityUnknown entity{table.title, row[0]};
                entity.traced = traced;
                entity.share = 0;
                for (std::size_t c : unknownColumns) {
                    double value = 0;
                    entity.share += c < row.size() && numberOf(row[c], value) ? value : 0;
                }
                entity.ms = entity.share * runMs / 100;
                out[table.title + " / " + row[0]] = entity;
            }
            continue;
        }
        if (!unknownRows) {
            continue;
        }
        for (std::size_t c = 1; c < table.header.size(); ++c) {
            const Measure measure = measureIn(table, c);
            if (measure != Measure::percent && measure != Measure::msec) {
                continue;
            }
            const std::string name = bareName(table.header[c]);
            EntityUnknown& entity = out[table.title + " / " + name];
            entity.table = table.title;
            entity.entity = name;
            entity.traced = traced;
            entity.devices = devicesOf(table.header[c]);
            double sum = 0;
            for (const std::vector<std::string>& row : table.rows) {
                double value = 0;
                if (!row.empty() && isUnknownLabel(row[0], sleepState) && c < row.size() && numberOf(row[c], value)) {
                    sum += value;
                }
            }
            sum /= entity.devices;
            if (measure == Measure::percent) {
                entity.share = sum;
            } else {
                entity.ms = sum;
                entity.fromTime = true;
            }
        }
    }
    // An entity shown in several tables (its shares in one, its times in another, both in a
    // third) takes its time and its share from the table that shows both.
    for (auto& [key, entity] : out) {
        for (const auto& [otherKey, other] : out) {
            if (&other == &entity || other.entity != entity.entity || !other.fromTime || other.share <= 0) {
                continue;
            }
            if (!entity.fromTime && entity.share > 0 && std::fabs(other.share - entity.share) < 0.006) {
                entity.ms = other.ms;
                entity.fromTime = true;
                break;
            }
            if (entity.fromTime && entity.share < 0 && std::fabs(other.ms - entity.ms) < 0.006) {
                entity.share = other.share;
                break;
            }
        }
    }
    for (auto& [key, entity] : out) {
        if (!entity.fromTime) {
            entity.ms = std::max(0.0, entity.share) * runMs / 100;
        } else if (entity.share >= 1 && runMs > 0) {
            entity.otherBase = std::fabs(entity.ms * 100 / entity.share - runMs) > 0.25 * runMs;
        }
    }
    return out;
}

// The time not measured of one entity of a table of deltas, from the line after the table
// ("Time not measured: <entity> <ms> ms (<share> % of <ms> ms): a sleep <ms> ms (<ms> ms
// asleep), samples left out <ms> ms, before its first reading <ms> ms, after its last reading
// <ms> ms; ..."), in ms. The time before its source's first reading and after its last is left
// out: when a source read at the polls only was read first and last moves with the load, not
// with the sleeps (a control run's differs); an entity that lost nothing else has none.
struct LineUnknown {
    double ms = 0;
    double asleep = 0;   // the intervals that held a sleep
    double slept = 0;    // of them, the sleep itself
    double leftOut = 0;
};

// Every such entity of a report, by "<the table's title> (line) / <entity>".
std::map<std::string, LineUnknown> lineUnknownsOf(const std::string& report) {
    static const std::regex entityPart(
        R"(^\s*(.*?)\s*([0-9.]+) ms \([0-9.]+ % of [0-9.]+ ms\):)"
        R"((?: a sleep ([0-9.]+) ms \(([0-9.]+) ms asleep\))?,?(?: samples left out ([0-9.]+) ms)?)"
        R"(,?(?: before its first reading ([0-9.]+) ms)?,?(?: after its last reading ([0-9.]+) ms)?\s*$)");
    const std::string prefix = "Time not measured:";
    std::map<std::string, LineUnknown> out;
    std::stringstream stream(report);
    std::vector<std::string> lines;
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line.empty() || line.back() != '\r' ? line : line.substr(0, line.size() - 1));
    }
    // The tables are titled as reportTablesOf titles them.
    std::map<std::string, int> seen;
    std::string table;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string title = trim(lines[i]);
        if (i + 2 < lines.size() && !title.empty() && title.find(',') == std::string::npos &&
            pwr::test::isTableRule(pwr::test::csvCells(lines[i + 2]))) {
            const int count = ++seen[title];
            table = count == 1 ? title : title + " #" + std::to_string(count);
            continue;
        }
        if (lines[i].rfind(prefix, 0) != 0) {
            continue;
        }
        std::string text = lines[i].substr(prefix.size());
        text = text.substr(0, text.find(". Totals"));
        std::stringstream parts(text);
        for (std::string part; std::getline(parts, part, ';');) {
            std::smatch found;
            if (!std::regex_match(part, found, entityPart)) {
                out[table + " (line) / " + part] = LineUnknown{-1, 0, 0, 0};  // a part the oracle cannot read
                continue;
            }
            LineUnknown entity;
            entity.ms = std::atof(found[2].str().c_str());
            entity.asleep = found[3].matched ? std::atof(found[3].str().c_str()) : 0.0;
            entity.slept = found[4].matched ? std::atof(found[4].str().c_str()) : 0.0;
            entity.leftOut = found[5].matched ? std::atof(found[5].str().c_str()) : 0.0;
            const double outside = (found[6].matched ? std::atof(found[6].str().c_str()) : 0.0) +
                                    (found[7].matched ? std::atof(found[7].str().c_str()) : 0.0);
            entity.ms -= outside;
            if (outside > 0 && entity.ms < 0.015) {
                continue;
            }
            out[table + " (line) / " + found[1].str()] = entity;
        }
    }
    return out;
}

// The time each entity of a residency did not measure before its source's first reading or after
// its last, from the line after its container's tables ("Time not measured outside its readings
// (Unknown in the table): <entity> before its first reading <ms> ms, after its last reading <ms>
// ms; ..."), by "<the container's title> / <entity>": its tables' title up to " Summary:".
std::map<std::string, double> outsideReadingsOf(const std::string& report) {
    std::map<std::string, double> out;
    for (const OutsideReading& reading : outsideReadingsIn(report)) {
        const std::string title = trim(reading.title);
        out[title.substr(0, title.find(" Summary:")) + " / " + reading.entity] = reading.ms();
    }
    return out;
}

// The entities of a report without their time before their source's first reading and after its
// last (outsideReadingsOf): when a source read at the polls only was read first and last moves
// with the load, not with the sleeps.
std::map<std::string, EntityUnknown> withoutOutsideReadings(std::map<std::string, EntityUnknown> unknowns,
                                                            const std::string& report, double runMs) {
    const std::map<std::string, double> outside = outsideReadingsOf(report);
    if (outside.empty() || runMs <= 0) {
        return unknowns;
    }
    for (auto& [key, entity] : unknowns) {
        const std::string container = entity.table.substr(0, entity.table.find(" Summary:"));
        const auto found = outside.find(container + " / " + entity.entity);
        if (found == outside.end()) {
            continue;
        }
        const double ms = found->second;
        if (entity.share >= 0) {
            entity.share = std::max(0.0, entity.share - 100 * ms / runMs);
        }
        entity.ms = entity.fromTime ? std::max(0.0, entity.ms - ms) : std::max(0.0, entity.share) * runMs / 100;
    }
    return unknowns;
}

// The share of the run an entity did not measure: its own share, or its time over the run.
double unknownShareOf(const EntityUnknown& entity, double runMs) {
    return entity.share >= 0 ? entity.share : (runMs > 0 ? 100 * entity.ms / runMs : 0);
}

// How far an entity's Unknown time read from a share may be from the time it stands for: a
// table's time base is its samples' span, which may begin and end up to `edges` polls away
// from the collection's.
double baseAllowance(const EntityUnknown& entity, double intervalMs, double edges) {
    return entity.fromTime ? 0.02 : std::max(0.0, entity.share) / 100 * edges * intervalMs + 0.02;
}

// The note of a report that says how long the system slept, in ms; -1 without one.
double sleepNoteMs(const std::string& report) {
    static const std::regex note(R"(System sleep \([^)]*\) observed for ([0-9.]+) ?sec)");
    std::smatch found;
    return std::regex_search(report, found, note) ? 1000.0 * std::atof(found[1].str().c_str()) : -1.0;
}

// Every share of a state of a report, by "table / row / column", with the entity ("table /
// entity", as unknownsOf names it) it is a share of.
struct StateShare {
    double value = 0;
    std::string cell;
    std::string entity;
    double devices = 1;
};

std::map<std::string, StateShare> stateSharesOf(const std::vector<ReportTable>& tables, const std::string& sleepState) {
    std::map<std::string, StateShare> out;
    for (const ReportTable& table : tables) {
        std::vector<std::size_t> unknownColumns;
        for (std::size_t c = 1; c < table.header.size(); ++c) {
            if (isUnknownShareColumn(table.header[c])) {
                unknownColumns.push_back(c);
            }
        }
        for (const std::vector<std::string>& row : table.rows) {
            if (row.empty() || isUnknownLabel(row[0], sleepState)) {
                continue;
            }
            for (std::size_t c = 1; c < table.header.size() && c < row.size(); ++c) {
                if (measureIn(table, c) != Measure::percent || isUnknownShareColumn(table.header[c])) {
                    continue;
                }
                const std::string entity =
                    table.title + " / " + (unknownColumns.empty() ? bareName(table.header[c]) : row[0]);
                double value = 0;
                if (!numberOf(row[c], value)) {
                    continue;
                }
                out[table.title + " / " + row[0] + " / " + table.header[c]] =
                    StateShare{value, row[c], entity, devicesOf(table.header[c])};
            }
        }
    }
    return out;
}

bool onlyUnknown(const ReportTable& table, const std::string& sleepState) {
    return std::all_of(table.rows.begin(), table.rows.end(), [&](const std::vector<std::string>& row) {
        return !row.empty() && isUnknownLabel(row[0], sleepState);
    });
}

// A table of the most frequent events of one key ("<base> Summary: Top 10 Most-Frequent for
// <entity> and <descriptor>") lists what the key's events were: in a part of the run that holds
// none of the descriptor's events (its type count table in that part counts none) it has
// nothing to list and is not written.
bool noEventsOfKey(const std::string& title, const std::vector<ReportTable>& tables) {
    const std::size_t top = title.find(" Summary: Top ");
    if (top == std::string::npos || title.find(" Most-Frequent", top) == std::string::npos) {
        return false;
    }
    const std::string base = title.substr(0, top);
    const std::size_t andAt = title.find(" and ", top);
    const std::string descriptor = andAt == std::string::npos ? std::string() : title.substr(andAt + 5);
    std::set<std::string> countTitles = {base + " Summary: Type Count"};
    if (!descriptor.empty()) {
        countTitles.insert(base + " Summary: Type Count for " + descriptor);
    }
    for (const ReportTable& table : tables) {
        if (countTitles.count(table.title) == 0) {
            continue;
        }
        return std::none_of(table.rows.begin(), table.rows.end(), [](const std::vector<std::string>& row) {
            for (std::size_t c = 1; c < row.size(); ++c) {
                double count = 0;
                if (numberOf(row[c], count) && count > 0) {
                    return true;
                }
            }
            return false;
        });
    }
    return false;
}

// A table of the OS's events that gives each entity's states as shares of the entity's own time
// (the requests a process made: 100 % is the time it held one, however long the run) lists an
// entity only for the time it held a state, and holds no time not measured. A part of the run in
// which no entity held one has no such table: a live run over that part learns at its start of
// none held and then of none made, so its plug-in is given nothing to report and says nothing
// (no state held is no fault). Such a table may be missing from a window when every entity's time
// in the live run fits in the live run's time outside the window.
bool heldOnlyOutsideWindow(const ReportTable& table, const Window& window) {
    if (!contains(table.title, "(OS)") || table.rows.empty()) {
        return false;
    }
    std::map<std::string, double> shares;
    std::map<std::string, double> times;
    for (std::size_t c = 1; c < table.header.size(); ++c) {
        const Measure measure = measureIn(table, c);
        if (isUnknownShareColumn(table.header[c])) {
            return false;
        }
        if (measure != Measure::percent && measure != Measure::msec) {
            continue;
        }
        double sum = 0;
        for (const std::vector<std::string>& row : table.rows) {
            double value = 0;
            if (row.empty() || isUnknownLabel(row[0], window.sleepState)) {
                return false;
            }
            sum += c < row.size() && numberOf(row[c], value) ? value : 0;
        }
        (measure == Measure::percent ? shares : times)[bareName(table.header[c])] = sum;
    }
    if (times.empty() || times.size() != shares.size()) {
        return false;
    }
    const double outside = window.liveRunMs - window.windowMs + window.intervalMs * 0.05;
    for (const auto& [entity, ms] : times) {
        const auto share = shares.find(entity);
        if (share == shares.end() || ms > outside) {
            return false;
        }
        // Its own time: its shares add up to the whole of it, and that is not the run's length.
        const bool ownTime = std::fabs(share->second - 100) < 0.5 && std::fabs(ms - window.liveRunMs) > 0.25 * window.liveRunMs;
        if (ms > 0 && !ownTime) {
            return false;
        }
    }
    return true;
}

// A feature that lists what it found writes, where it found nothing in a report's time, one
// line of its own in place of its tables ("<name>: no calls ... were identified during the
// report time period"), as a live run over that time does: a table "<name> Summary: ..." left
// out of a window is said so by that line of the window's report.
bool saidNoneFound(const std::string& title, const std::string& report) {
    const std::size_t summary = title.find(" Summary");
    if (summary == std::string::npos || summary == 0) {
        return false;
    }
    const std::string line = "\n" + title.substr(0, summary) + ": no ";
    return report.find(line) != std::string::npos;
}

}  // namespace

std::vector<ReportTable> reportTablesOf(const std::string& report) {
    // The summary begins with the first section rule; the program's banner above it is no table.
    const std::size_t first = report.find("\n=====");
    std::stringstream stream(first == std::string::npos ? report : report.substr(first));
    std::vector<std::string> lines;
    for (std::string line; std::getline(stream, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(line);
    }
    std::vector<ReportTable> tables;
    std::map<std::string, int> seen;
    for (std::size_t i = 0; i + 2 < lines.size(); ++i) {
        const std::string title = trim(lines[i]);
        if (title.empty() || title.find(',') != std::string::npos ||
            !pwr::test::isTableRule(pwr::test::csvCells(lines[i + 2]))) {
            continue;
        }
        ReportTable table;
        const int count = ++seen[title];
        table.title = count == 1 ? title : title + " #" + std::to_string(count);
        table.header = pwr::test::csvCells(lines[i + 1]);
        std::size_t r = i + 3;
        for (; r < lines.size() && !trim(lines[r]).empty(); ++r) {
            table.rows.push_back(pwr::test::csvCells(lines[r]));
        }
        tables.push_back(std::move(table));
        i = r;
    }
    return tables;
}

double collectionMsOf(const std::string& report) {
    const std::string key = "Collection duration (sec): ";
    const std::size_t at = report.find(key);
    return at == std::string::npos ? 0.0 : 1000.0 * std::atof(report.c_str() + at + key.size());
}

Comparison compareReports(const std::string& controlReport, const std::string& sleepReport,
                          const SleepShare& share) {
    Comparison out;
    const std::vector<ReportTable> control = reportTablesOf(controlReport);
    const std::vector<ReportTable> sleepRun = reportTablesOf(sleepReport);
    std::set<std::string> controlTitles;
    for (const ReportTable& table : control) {
        controlTitles.insert(table.title);
        const auto found = std::find_if(sleepRun.begin(), sleepRun.end(),
                                        [&](const ReportTable& t) { return t.title == table.title; });
        if (found == sleepRun.end()) {
            out.faults.push_back({table.title, "", "", "no such table", "the table", ""});
            continue;
        }
        TableComparer(table, *found, share, out).compare();
    }
    // A table of the sleep run alone may only tell the time not measured.
    for (const ReportTable& table : sleepRun) {
        const bool unknownOnly =
            std::all_of(table.rows.begin(), table.rows.end(), [&](const std::vector<std::string>& row) {
                const std::string name = row.empty() ? "" : lower(row.front());
                return name == "unknown" || name == lower(share.sleepState);
            });
        if (controlTitles.count(table.title) == 0 && !unknownOnly) {
            out.faults.push_back({table.title, "", "", "the table", "no such table", ""});
        }
    }
    return out;
}


Comparison compareSameData(const std::string& liveReport, const std::string& pathReport) {
    Comparison out;
    const std::vector<ReportTable> live = reportTablesOf(liveReport);
    const std::vector<ReportTable> path = reportTablesOf(pathReport);
    std::map<std::string, const ReportTable*> byTitle;
    for (const ReportTable& table : path) {
        byTitle[table.title] = &table;
    }
    std::set<std::string> liveTitles;
    for (const ReportTable& table : live) {
        liveTitles.insert(table.title);
        const auto found = byTitle.find(table.title);
        if (found == byTitle.end()) {
            out.faults.push_back({table.title, "", "", "no such table", "the table", ""});
            continue;
        }
        const ReportTable& other = *found->second;
        if (other.header != table.header) {
            out.faults.push_back({table.title, "", "(the columns)", std::to_string(other.header.size()) + " columns",
                                  std::to_string(table.header.size()) + " columns", "the same"});
            continue;
        }
        for (std::size_t r = 0; r < std::max(table.rows.size(), other.rows.size()); ++r) {
            if (r >= table.rows.size() || r >= other.rows.size()) {
                const std::vector<std::string>& row = r < table.rows.size() ? table.rows[r] : other.rows[r];
                out.faults.push_back({table.title, row.empty() ? "" : row[0], "",
                                      r < table.rows.size() ? "no such row" : "a row",
                                      r < table.rows.size() ? "a row" : "no such row", ""});
                continue;
            }
            const std::vector<std::string>& want = table.rows[r];
            const std::vector<std::string>& got = other.rows[r];
            for (std::size_t c = 0; c < std::max(want.size(), got.size()); ++c) {
                const std::string a = c < want.size() ? trim(want[c]) : "";
                const std::string b = c < got.size() ? trim(got[c]) : "";
                double x = 0;
                double y = 0;
                const bool same = a == b || (numberOf(a, x) && numberOf(b, y) &&
                                             std::fabs(x - y) <= roundingOf(a) + roundingOf(b) + 1e-9);
                if (!same) {
                    out.faults.push_back({table.title, want.empty() ? "" : want[0],
                                          c < table.header.size() ? table.header[c] : std::to_string(c), b, a,
                                          "the live run's"});
                }
            }
        }
    }
    for (const ReportTable& table : path) {
        if (liveTitles.count(table.title) == 0) {
            out.faults.push_back({table.title, "", "", "the table", "no such table", ""});
        }
    }
    const double liveNote = sleepNoteMs(liveReport);
    const double pathNote = sleepNoteMs(pathReport);
    if (liveNote != pathNote) {
        auto text = [](double ms) { return ms < 0 ? std::string("no sleep note") : format(ms) + " ms"; };
        out.faults.push_back({"(the sleep note)", "", "", text(pathNote), text(liveNote), "the live run's"});
    }
    return out;
}

Comparison compareSleepAgreement(const std::string& controlReport, const std::string& report,
                                 const SleepShare& share) {
    Comparison out;
    std::map<std::string, EntityUnknown> run = withoutOutsideReadings(
        unknownsOf(reportTablesOf(report), share.runMs, share.sleepState), report, share.runMs);
    const std::map<std::string, EntityUnknown> control = withoutOutsideReadings(
        unknownsOf(reportTablesOf(controlReport), share.controlMs, share.sleepState), controlReport, share.controlMs);
    std::map<std::string, EntityUnknown> lineEntities;
    // The sleeps' part of each entity of the polls.
    struct Cost {
        std::string key;
        double ms;
        double allowance;
        double lateStart;  // how much shorter than the run its time base is
    };
    std::vector<Cost> polled;
    // The entities of the tables of deltas, from the lines after them: each cause has its own
    // time, and a sleep is no sample left out.
    const std::map<std::string, LineUnknown> lines = lineUnknownsOf(report);
    const std::map<std::string, LineUnknown> controlLines = lineUnknownsOf(controlReport);
    // (A note of sleeps in two states gives each its time: not held here.)
    const double note = report.find(" observed for ") == report.rfind(" observed for ") ? sleepNoteMs(report) : -1.0;
    for (const auto& [key, line] : lines) {
        const auto had = controlLines.find(key);
        const LineUnknown before = had == controlLines.end() ? LineUnknown{} : had->second;
        const std::string table = key.substr(0, key.find(" / "));
        const std::string name = key.substr(key.find(" / ") + 3);
        if (line.ms < 0 || std::fabs(line.asleep + line.leftOut - line.ms) > 0.015) {
            out.faults.push_back({table, "Time not measured", name,
                                  line.ms < 0 ? "a part not read" : format(line.ms) + " ms",
                                  "a sleep and samples left out, each with its time, adding up to it", ""});
            continue;
        }
        if (line.leftOut > before.leftOut + share.tailMs + 0.05 * share.intervalMs + 0.015) {
            out.faults.push_back({table, "Time not measured", name, format(line.leftOut) + " ms of samples left out",
                                  format(before.leftOut + share.tailMs) +
                                      " ms as in the control (the rest is the sleeps')" +
                                      (share.tailMs > 0 ? ", with the killed run's time after its last sample" : ""),
                                  ""});
        }
        // The sleep itself (the sleeps of the control's time not measured are none): no more
        // than the sleeps, and less only by what lies before the collection's begin or after its
        // stop, as late as a poll may come.
        const double origin = 0.05 * share.intervalMs;
        const double edges = kLateShare * share.intervalMs;
        if (line.slept > share.sleepMs + origin || line.slept < share.sleepMs - edges - origin) {
            out.faults.push_back({table, "Time not measured", name, format(line.slept) + " ms asleep",
                                  format(share.sleepMs) + " ms of sleep",
                                  range(share.sleepMs - edges - origin, share.sleepMs + origin)});
        }
        // The sleep note says the same (to the tenth of a second it is written to).
        if (note >= 0 && std::fabs(line.slept - note) > 50 + origin) {
            out.faults.push_back({table, "Time not measured", name, format(line.slept) + " ms asleep",
                                  format(note) + " ms as the sleep note says", "+-" + format(50 + origin)});
        }
        if (share.sleepMs > 0 && line.asleep < share.sleepMs - share.intervalMs) {
            out.faults.push_back({table, "Time not measured", name, format(line.asleep) + " ms of a sleep",
                                  format(share.sleepMs) + " ms of sleep",
                                  "at least " + format(share.sleepMs - share.intervalMs)});
        }
        if (before.ms > share.intervalMs / 10 ||
            measuredNothing(100 * line.ms / share.runMs, share.runMs, share.intervalMs)) {
            continue;  // the sleeps' cost to it is not its time beyond the control's
        }
        EntityUnknown entity{table, name};
        entity.ms = line.ms;
        entity.share = 100 * line.ms / share.runMs;
        entity.fromTime = true;
        lineEntities[key] = entity;
        polled.push_back({key, line.ms - before.ms, 0.01, 0.0});
    }
    for (const auto& [key, entity] : run) {
        const auto had = control.find(key);
        const double hadMs = had == control.end() ? 0.0 : had->second.ms;
        const bool whole =
            measuredNothing(unknownShareOf(entity, share.runMs), share.runMs, share.intervalMs) ||
            (had != control.end() &&
             measuredNothing(unknownShareOf(had->second, share.controlMs), share.controlMs, share.intervalMs));
        if (entity.otherBase || whole) {
            continue;  // its own time, or nothing of it measured: the sleep takes no part of its own
        }
        const double cost = entity.ms - hadMs;
        const double allowance = baseAllowance(entity, share.intervalMs, 1.0);
        // The sleeps may fall into time the control did not measure either.
        if (entity.ms + allowance < share.sleepMs - share.intervalMs) {
            out.faults.push_back({entity.table, "Unknown", entity.entity, format(entity.ms) + " ms not measured",
                                  format(share.sleepMs) + " ms of sleep",
                                  "at least " + format(share.sleepMs - share.intervalMs)});
        }
        if (entity.traced || hadMs > share.intervalMs / 10) {
            continue;  // the sleeps' cost to it is not its Unknown beyond the control's
        }
        // An entity whose first sample is its baseline begins its time base later than the
        // collection: a sleep at the run's start takes that much less from it.
        const double base = entity.fromTime && entity.share > 0 ? entity.ms * 100 / entity.share : share.runMs;
        polled.push_back({key, cost, allowance, std::max(0.0, share.runMs - base)});
    }
    run.insert(lineEntities.begin(), lineEntities.end());
    if (polled.empty()) {
        return out;
    }
    // Held to the middle entity: the one a sleep costs what it costs most of them, among the
    // entities whose time the report gives (a share alone is of a time base known to a poll).
    std::sort(polled.begin(), polled.end(), [](const Cost& a, const Cost& b) { return a.ms < b.ms; });
    std::vector<const Cost*> timed;
    for (const Cost& cost : polled) {
        if (run.at(cost.key).fromTime) {
            timed.push_back(&cost);
        }
    }
    const Cost& middle = timed.empty() ? polled[polled.size() / 2] : *timed[timed.size() / 2];
    if (share.pollLostMs >= 0) {
        // The polls took their samples at known times: most entities lose what lies between
        // the last poll before each sleep and the first after its resume, and no further poll.
        const double tolerance = 0.1 * share.intervalMs + middle.allowance;
        if (std::fabs(middle.ms - share.pollLostMs) > tolerance) {
            const EntityUnknown& entity = run.at(middle.key);
            out.faults.push_back({entity.table, "Unknown", entity.entity,
                                  format(middle.ms) + " ms of the sleeps (as most entities)",
                                  format(share.pollLostMs) + " ms from the last poll before each sleep to the first "
                                                             "after its resume",
                                  "+-" + format(tolerance)});
        }
    }
    for (const Cost& cost : polled) {
        // A killed run's entities read at the checkpoints that stand in for its end measured up
        // to them; the polled ones lost the time after their last sample.
        const double tolerance = 0.5 * share.intervalMs + cost.allowance + middle.allowance +
                                 (cost.ms < middle.ms ? cost.lateStart + share.tailMs : 0.0);
        if (std::fabs(cost.ms - middle.ms) > tolerance) {
            const EntityUnknown& entity = run.at(cost.key);
            out.faults.push_back({entity.table, "Unknown", entity.entity, format(cost.ms) + " ms of the sleeps",
                                  format(middle.ms) + " ms as most entities (" + middle.key + ")",
                                  "+-" + format(tolerance) + " (half a poll)"});
        }
    }
    return out;
}

std::string untold(const std::string& title) {
    // A second table of a title in one report is "<title> #2": a feature alone may give it first.
    const std::size_t mark = title.rfind(" #");
    if (mark == std::string::npos || mark + 2 >= title.size() ||
        title.find_first_not_of("0123456789", mark + 2) != std::string::npos) {
        return title;
    }
    return title.substr(0, mark);
}

std::set<std::string> featuresGivingNoReport(const std::string& console) {
    std::set<std::string> names;
    std::stringstream stream(console);
    const std::string key = "Feature ";
    for (std::string line; std::getline(stream, line);) {
        const std::size_t at = line.find(key);
        if (at == std::string::npos || line.find(" gave no report", at) == std::string::npos) {
            continue;
        }
        const std::string name = line.substr(at + key.size());
        names.insert(name.substr(0, name.find(' ')));
    }
    return names;
}

Comparison compareWindow(const std::string& liveReport, const std::string& windowReport, const Window& window) {
    Comparison out;
    const std::vector<ReportTable> liveTables = reportTablesOf(liveReport);
    const std::vector<ReportTable> windowTables = reportTablesOf(windowReport);
    std::set<std::string> windowTitles;
    for (const ReportTable& table : windowTables) {
        windowTitles.insert(table.title);
    }
    const std::set<std::string> silent = featuresGivingNoReport(window.console);
    const auto saysWhy = [&](const std::string& title) {
        if (window.featureTables.empty()) {
            return !silent.empty();
        }
        return std::any_of(silent.begin(), silent.end(), [&](const std::string& feature) {
            const auto tables = window.featureTables.find(feature);
            return tables != window.featureTables.end() && tables->second.count(untold(title)) != 0;
        });
    };
    for (const ReportTable& table : liveTables) {
        if (windowTitles.count(table.title) != 0 || onlyUnknown(table, window.sleepState)) {
            continue;
        }
        if (noEventsOfKey(table.title, windowTables)) {
            ++out.generous[table.title];  // the window holds none of the events it lists
            continue;
        }
        if (!window.everyTable && saidNoneFound(table.title, windowReport)) {
            ++out.generous[table.title];  // its feature found none of what it lists in the window
            continue;
        }
        if (!window.everyTable && heldOnlyOutsideWindow(table, window)) {
            ++out.generous[table.title];  // no entity held a state in the window
            continue;
        }
        if (window.everyTable || !saysWhy(table.title)) {
            std::string saidBy;
            for (const std::string& feature : silent) {
                const auto tables = window.featureTables.find(feature);
                saidBy += " " + feature + "(" +
                          (tables == window.featureTables.end() ? std::string("?")
                                                                : std::to_string(tables->second.size())) +
                          " tables)";
            }
            out.faults.push_back({table.title, "", "", "no such table",
                                  window.everyTable ? "the table"
                                                    : "the table, or its feature's line that says why (said by:" +
                                                          saidBy + ")",
                                  ""});
        } else {
            ++out.generous[table.title];  // left out of the window with a reason
        }
    }
    const std::map<std::string, EntityUnknown> live = withoutOutsideReadings(
        unknownsOf(liveTables, window.liveRunMs, window.sleepState), liveReport, window.liveRunMs);
    const std::map<std::string, EntityUnknown> part = withoutOutsideReadings(
        unknownsOf(windowTables, window.windowMs, window.sleepState), windowReport, window.windowMs);
    // The sleeps' place in the window is known to the tick; the OS's events split states at
    // them to the ms.
    const double origin = 0.05 * window.intervalMs;
    // What the live run's polls lost around the sleeps beyond them, for most of its entities
    // (an entity the sleeps cost more in the live run is held to this too).
    std::vector<double> arounds;
    for (const auto& [key, entity] : live) {
        if (!entity.traced && !entity.otherBase &&
            !measuredNothing(unknownShareOf(entity, window.liveRunMs), window.liveRunMs, window.intervalMs)) {
            arounds.push_back(std::max(0.0, entity.ms - window.liveSleepMs));
        }
    }
    std::sort(arounds.begin(), arounds.end());
    // Where the polls' times are known, what they lost in the window itself: a window that
    // begins or ends in a sleep holds only its part of the intervals around it. Where they are
    // not, what the live run lost, and a killed run's time after its last sample (which the
    // polls' loss holds where it is known).
    const double polledAround =
        window.pollLostMs >= 0 ? std::max(0.0, window.pollLostMs - window.sleepMs) + 0.5 * window.intervalMs
        : arounds.empty()      ? window.tailMs
                               : arounds[arounds.size() / 2] + 0.5 * window.intervalMs + window.tailMs;
    // An entity the live run measured nothing of (less than a poll: one read at the begin and
    // the end, whose one interval a sleep takes whole) has no measured time a window could keep.
    for (const auto& [key, entity] : live) {
        if (entity.otherBase ||
            measuredNothing(unknownShareOf(entity, window.liveRunMs), window.liveRunMs, window.intervalMs) ||
            windowTitles.count(entity.table) == 0) {
            continue;
        }
        const auto found = part.find(key);
        EntityUnknown got;
        if (found != part.end()) {
            got = found->second;
        } else {
            got.fromTime = true;  // the table shows no time not measured for it
        }
        // The window keeps the sleeps' part in it, and of the intervals around them the live
        // run lost, the part in the window (half a poll beyond what most entities lost).
        // An OS-traced entity loses what it lost beyond the sleeps in the live run (the time
        // before its first event), and what the OS's sessions of the window began later.
        const double around =
            entity.traced ? std::max(0.0, entity.ms - window.liveSleepMs) + window.tracedLeadMs : polledAround;
        const double allowance = baseAllowance(got, window.intervalMs, 1.0);
        // An entity whose time base begins after the collection lost less of a sleep at the
        // run's start in the live run, and so in the window.
        double low = std::min(window.sleepMs, entity.ms) - origin - allowance;
        double high = window.sleepMs + around + origin + allowance;
        if (window.evenGaps) {
            // The left-out samples fall alike all along: the window keeps the live run's share,
            // but for a poll at each of its ends and one of the live run's.
            const double share = unknownShareOf(entity, window.liveRunMs) * window.windowMs / 100;
            const double edges = 2 * window.intervalMs + window.intervalMs * window.windowMs / window.liveRunMs;
            low = share - edges - allowance;
            high = share + edges + allowance;
        }
        if (got.ms < low || got.ms > high) {
            out.faults.push_back({entity.table, "Unknown", entity.entity,
                                  format(got.ms) + " ms" + (got.fromTime ? "" : " (" + format(got.share) + " %)"),
                                  window.evenGaps
                                      ? format(unknownShareOf(entity, window.liveRunMs)) + " % as in the live run"
                                      : format(window.sleepMs) + " ms of sleep in the window (" + format(entity.ms) +
                                            " ms in the live run)",
                                  range(low, high)});
        }
    }
    // Every other share, of the measured time.
    const std::map<std::string, StateShare> liveShares = stateSharesOf(liveTables, window.sleepState);
    const std::map<std::string, StateShare> windowShares = stateSharesOf(windowTables, window.sleepState);
    for (const auto& [key, want] : liveShares) {
        const auto liveFound = live.find(want.entity);
        if (liveFound == live.end()) {
            continue;  // a table that keeps no time not measured apart
        }
        const EntityUnknown& liveEntity = liveFound->second;
        const auto gotEntity = part.find(want.entity);
        if (liveEntity.otherBase || windowTitles.count(liveEntity.table) == 0) {
            continue;
        }
        if (liveEntity.traced) {
            // The states of the OS's events follow the times of single events: a part of the
            // run need not share them out as the whole run does.
            ++out.generous[liveEntity.table];
            continue;
        }
        if (window.evenGaps && unknownShareOf(liveEntity, window.liveRunMs) < 0.01) {
            continue;  // an entity the gaps do not feed: as any other share of a part of the run
        }
        const double uLive = unknownShareOf(liveEntity, window.liveRunMs);
        const double uWindow = gotEntity == part.end() ? 0.0 : unknownShareOf(gotEntity->second, window.windowMs);
        const double measuredWindow = window.windowMs * (100 - uWindow) / 100;
        const double measuredLive = window.liveRunMs * (100 - uLive) / 100;
        if (uLive >= 99 || uWindow >= 99 || measuredWindow < 3 * window.intervalMs) {
            continue;
        }
        const auto found = windowShares.find(key);
        const double got = found == windowShares.end() ? 0.0 : found->second.value;
        const double rounding = roundingOf(want.cell) + (found == windowShares.end() ? 0.0 : roundingOf(found->second.cell));
        const double gotShare = got * 100 / (100 - uWindow);
        const double wantShare = want.value * 100 / (100 - uLive);
        double tolerance = 100 * want.devices * (2 * window.intervalMs / measuredWindow + window.intervalMs / measuredLive) +
                           rounding * 100 / (100 - uWindow);
        if (!window.wholePeriods) {
            ++out.generous[liveEntity.table];
            tolerance += kGenerousShare * std::fabs(wantShare);
        }
        // A slice whose measured time takes no whole periods of the machine's timed patterns
        // holds what the model gave in it, which need not be the whole run's share: it is held to
        // what the whole run gave instead. Its time in a state is no more than the whole run's,
        // nor less than that less the run's measured time outside the slice (but an interval at
        // each of its edges, and the cells' rounding).
        const auto withinWholeRun = [&] {
            if (!window.sliceOfLive || window.wholePeriods) {
                return false;
            }
            const double gotMs = got / 100 * window.windowMs;
            const double liveMs = want.value / 100 * window.liveRunMs;
            const double edges = want.devices * 2 * window.intervalMs +
                                 rounding / 100 * std::max(window.liveRunMs, window.windowMs);
            return gotMs <= liveMs + edges && gotMs >= liveMs - std::max(0.0, measuredLive - measuredWindow) - edges;
        };
        if (std::fabs(gotShare - wantShare) > tolerance && !withinWholeRun()) {
            out.faults.push_back({liveEntity.table, key.substr(liveEntity.table.size() + 3), "",
                                  format(got) + " (" + format(gotShare) + " of the measured time)",
                                  format(want.value) + " (" + format(wantShare) + ")", "+-" + format(tolerance)});
        }
    }
    // The sleep note gives the window's own part of the sleeps (to the tenth of a second it is
    // written to).
    const double note = sleepNoteMs(windowReport);
    if (window.sleepMs > origin) {
        if (std::fabs(note - window.sleepMs) > 50 + origin) {
            out.faults.push_back({"(the sleep note)", "", "",
                                  note < 0 ? std::string("no sleep note") : format(note) + " ms",
                                  format(window.sleepMs) + " ms", "+-" + format(50 + origin)});
        }
    } else if (note > 50 + origin) {
        out.faults.push_back({"(the sleep note)", "", "", format(note) + " ms", "no sleep in the window", ""});
    }
    return out;
}

Comparison compareContinuous(const std::vector<std::string>& pointFiles, const SleepShare& share) {
    Comparison out;
    struct Point {
        double duration = 0;
        double states = 0;
        double unknown = 0;
    };
    // By feature and entity, the points by their time (ticks of the run's clock).
    std::map<std::string, std::map<double, Point>> entities;
    std::map<int64_t, std::string> features;
    double runMs = 0;
    double startTicks = 0;
    double stopTicks = 0;
    for (const std::string& file : pointFiles) {
        nlohmann::json points;
        try {
            std::ifstream(file) >> points;
        } catch (const std::exception& error) {
            out.faults.push_back({file, "", "", error.what(), "a file of points", ""});
            continue;
        }
        for (const nlohmann::json& metadata : points.value("Metadata", nlohmann::json::array())) {
            if (metadata.contains("Pavrit")) {
                const nlohmann::json& run = metadata["Pavrit"];
                const double ms = 1000.0 * std::atof(run.value("Collection Duration", "0").c_str());
                if (ms > runMs) {
                    runMs = ms;
                    startTicks = std::atof(run.value("Collection Start Timestamp", "0").c_str());
                    stopTicks = std::atof(run.value("Collection Stop Timestamp", "0").c_str());
                }
            } else if (metadata.contains("ID")) {
                features[metadata["ID"].get<int64_t>()] = metadata.value("FeatureName", "");
            }
        }
        for (const nlohmann::json& point : points.value("Data", nlohmann::json::array())) {
            if (!point.contains("ID") || !point.contains("Value") || !point["Value"].is_number()) {
                continue;
            }
            const std::string key = std::to_string(point["ID"].get<int64_t>()) + " / " + point.value("Entity", "");
            Point& at = entities[key][point.value("Timestamp", 0.0)];
            at.duration = point.value("Duration", 0.0);
            (isUnknownLabel(point.value("Descriptor", ""), share.sleepState) ? at.unknown : at.states) +=
                point["Value"].get<double>();
        }
    }
    if (runMs <= 0) {
        out.faults.push_back({"(the run)", "", "", "no collection duration", "the run's", ""});
        return out;
    }
    const double ticksPerMs = stopTicks > startTicks ? (stopTicks - startTicks) / runMs : 0.0;
    const double interval = share.intervalMs * (1 + kLateShare);
    // What the sleeps cost each entity the polls sample: the time its points leave uncovered in
    // stretches longer than a late poll could leave (from the collection's begin to its first
    // interval, between two intervals, from its last to the stop), and their time not measured.
    // An entity whose first sample is only its baseline leaves the first interval out too,
    // whether the run sleeps or not: shorter stretches are no sleep's.
    struct Cost {
        std::string key;
        double ms;
    };
    std::vector<Cost> polled;
    const double stretch =
        std::max(2.5 * share.intervalMs, 0.5 * share.sleepMs / std::max(1, share.sleeps));
    int judged = 0;
    for (const auto& [key, points] : entities) {
        // An entity of time: (nearly) each point shares its duration out among states.
        int shaped = 0;
        double spanned = 0;
        double states = 0;
        double unknown = 0;
        std::vector<double> durations;
        for (const auto& [time, point] : points) {
            const double whole = point.states + point.unknown;
            shaped += point.duration > 0 && std::fabs(whole - point.duration) <= 0.01 * point.duration ? 1 : 0;
            spanned += point.duration / 1000;
            states += point.states / 1000;
            unknown += point.unknown / 1000;
            durations.push_back(point.duration / 1000);
        }
        if (points.empty() || shaped < static_cast<int>(0.8 * static_cast<double>(points.size())) ||
            spanned < 0.5 * runMs) {
            continue;
        }
        ++judged;
        // An entity that counts N devices ("8:USB2-AFE") shares out the time of each.
        const std::string entity = key.substr(key.find(" / ") + 3);
        const std::size_t colon = entity.find(':');
        if (colon != std::string::npos && colon > 0 && entity.find_first_not_of("0123456789") == colon) {
            states /= std::max(1.0, std::atof(entity.c_str()));
        }
        const double high = runMs - share.sleepMs + interval;
        const double low = runMs - share.sleepMs - (2 * share.sleeps + 1) * interval;
        const int64_t id = std::atoll(key.c_str());
        const std::string table = features.count(id) != 0 ? features.at(id) : key;
        if (states < low || states > high) {
            out.faults.push_back({table, key, "time in states", format(states) + " ms",
                                  format(runMs) + " ms less " + format(share.sleepMs) + " ms of sleep",
                                  range(low, high)});
        }
        // Sampled at the polls: its intervals are the polls'.
        std::nth_element(durations.begin(), durations.begin() + durations.size() / 2, durations.end());
        if (ticksPerMs <= 0 || share.sleepMs <= 0 || durations[durations.size() / 2] > interval) {
            continue;
        }
        double lost = unknown;
        double covered = startTicks;
        for (const auto& [time, point] : points) {
            const double gap = (time - point.duration * ticksPerMs / 1000 - covered) / ticksPerMs;
            lost += gap > stretch ? gap : 0.0;
            covered = std::max(covered, time);
        }
        const double tail = (stopTicks - covered) / ticksPerMs;
        lost += tail > stretch ? tail : 0.0;
        polled.push_back({key, lost});
    }
    if (judged == 0) {
        out.faults.push_back({"(the points)", "", "", "no entity shares out its time", "some", ""});
    }
    if (polled.empty()) {
        return out;
    }
    // The polls sample these entities together: a sleep costs each of them what it costs most
    // of them, within half a poll (a sleep that costs some entities a further interval, or
    // their measured time before it, is the fault).
    std::sort(polled.begin(), polled.end(), [](const Cost& a, const Cost& b) { return a.ms < b.ms; });
    const Cost& middle = polled[polled.size() / 2];
    for (const Cost& cost : polled) {
        if (std::fabs(cost.ms - middle.ms) > 0.5 * share.intervalMs) {
            const int64_t id = std::atoll(cost.key.c_str());
            out.faults.push_back({features.count(id) != 0 ? features.at(id) : cost.key, cost.key,
                                  "time the sleeps left out", format(cost.ms) + " ms",
                                  format(middle.ms) + " ms as most entities (" + middle.key + ")",
                                  "+-" + format(0.5 * share.intervalMs) + " (half a poll)"});
        }
    }
    return out;
}

std::string faultsText(const Comparison& comparison, std::size_t shown) {
    std::string text;
    for (std::size_t i = 0; i < comparison.faults.size() && i < shown; ++i) {
        const Fault& fault = comparison.faults[i];
        text += "  table \"" + fault.table + "\", row \"" + fault.row + "\", column \"" + fault.column +
                "\": " + fault.sleepRun + ", expected " + fault.control +
                (fault.tolerance.empty() ? "" : ", allowed " + fault.tolerance) + "\n";
    }
    if (comparison.faults.size() > shown) {
        text += "  and " + std::to_string(comparison.faults.size() - shown) + " more\n";
    }
    return text;
}

}  // namespace pwr::test::sleep_table
