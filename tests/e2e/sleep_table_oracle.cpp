#include "e2e/sleep_table_oracle.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>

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

bool isRule(const std::vector<std::string>& cells) {
    bool dashes = false;
    for (const std::string& cell : cells) {
        if (cell.empty()) {
            continue;
        }
        if (cell.find_first_not_of('-') != std::string::npos) {
            return false;
        }
        dashes = true;
    }
    return dashes;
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
        if ((m_runUnknown.count(entity) != 0 && m_runUnknown.at(entity) >= 99.5) ||
            m_otherBase.count(entity) != 0) {
            generous();
            return;
        }
        // The sleeps may fall into time the control did not measure either. A traced table
        // splits its states at the sleeps themselves, not at the polls around them.
        const double most = m_traced ? m_bounds.sleep() + m_bounds.interval() : m_bounds.mostUnmeasured();
        const double low = std::max(had, scale * m_bounds.leastUnmeasured()) - 0.02;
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
    return found != m_runUnknown.end() && found->second >= 99.5;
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
    if (m_measures[column] == Measure::average) {
        outside(want - tolerance, want + tolerance);
        return;
    }
    // A single interval the poll timer measured may come late.
    const double late = timed ? kLateShare * m_share.intervalMs : 0.0;
    outside(low - tolerance - late, high + tolerance + late);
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
        if (uRun >= 99 || uControl >= 99) {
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
        const double tolerance = 100 * devices * m_bounds.edgeShare(measured) + rounding * 100 / (100 - uRun);
        if (std::fabs(gotShare - wantShare) > tolerance) {
            fault(key, column, format(got) + " (" + format(gotShare) + " of the measured time)",
                  format(want) + " (" + format(wantShare) + ")", "+-" + format(tolerance));
        }
        return;
    }
    double tolerance = 100 * devices * m_bounds.edgeShare(m_bounds.measured()) + rounding;
    if (!steady) {
        generous();
        tolerance += kGenerousShare * std::fabs(want) + 100 * devices * m_bounds.mostUnmeasured() / run;
    }
    if (std::fabs(got - want) > tolerance) {
        fault(key, column, format(got), format(want), "+-" + format(tolerance));
    }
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
            !isRule(pwr::test::csvCells(lines[i + 2]))) {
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

}  // namespace pwr::test::sleep_table
