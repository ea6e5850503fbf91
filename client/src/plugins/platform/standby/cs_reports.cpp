// The connected-standby summary tables: each session as the operating system saw it, and
// the display-off periods and idle-resiliency moments with the residencies the handlers
// summed over them and the issues counted on the timeline.

#include <algorithm>

#include "framework/plugin_environment.h"
#include "framework/pmt_helpers.h"
#include "framework/system_metadata.h"
#include "metrics/accumulator.h"
#include "plugins/platform/standby/connected_standby_impl.h"
#include "runtime/logging.h"
#include "runtime/table_message.h"

namespace {

constexpr const char* kCsReportsLogTag = "connected-standby";
// Code that appends to a cell compares it with this text first, so the two must stay the same
// string.
constexpr const char* kNotAvailable = "N/A";

// A number of a handler's text; an empty text is 0.
uint64_t numberOf(const std::string& text) {
    return text.empty() ? 0 : pwr::stringToNumber<uint64_t>(text, false);
}

// Times and durations of the collection as the tables show them.
struct Clock {
    uint64_t begin = 0;
    uint64_t end = 0;
    double megahertz = 0;

    // Gives 0 instead of a wrapped unsigned difference when the end does not lie after the begin;
    // percent() then shows such a whole as not available.
    uint64_t total() const { return end > begin ? end - begin : 0; }
    double seconds(uint64_t ticks) const {
        // Megahertz are ticks per microsecond, hence the further division by 1e6: 48,000,000 ticks
        // at 24 MHz are 2 seconds. An unknown clock of 0 gives 0 seconds instead of a division by
        // zero.
        return megahertz > 0 ? static_cast<double>(ticks) / megahertz / 1e6 : 0;
    }
    // A timestamp as seconds from the begin; "N/A" for 0.
    std::string time(uint64_t timestamp) const {
        if (timestamp == 0) {
            return kNotAvailable;
        }
        // Subtracted as doubles so that a timestamp before the begin comes out negative:
        // 24,000,000 ticks early at 24 MHz is an offset of -1 second. An unsigned difference would
        // wrap to a huge time.
        const double offset = static_cast<double>(timestamp) - static_cast<double>(begin);
        return pwr::summary::twoDecimalsText(megahertz > 0 ? offset / megahertz / 1e6 : 0);
    }
    // The time from `from` to `to` in seconds; "N/A" unless both are set.
    std::string duration(uint64_t from, uint64_t to) const {
        if (from == 0 || to == 0) {
            return kNotAvailable;
        }
        // The subtraction is unsigned, so callers must pass an end that does not precede its
        // start.
        return pwr::summary::twoDecimalsText(seconds(to - from));
    }
    // part x 100 / whole with two decimals; "N/A" for a whole of 0.
    static std::string percent(double part, double whole) {
        // The result carries no percent sign; callers add it themselves.
        return whole != 0 ? pwr::summary::twoDecimalsText(part * 100.0 / whole) : std::string(kNotAvailable);
    }
};

// Without metadata the clock stays all zero: the total is 0, so shares of it read "N/A", and
// durations convert to 0 seconds.
Clock clockOf(const pwr::SystemMetadata* system) {
    Clock clock;
    if (system != nullptr) {
        clock.begin = system->startTSC;
        clock.end = system->stopTSC;
        clock.megahertz = system->pvaClockFreqMHz;
    }
    return clock;
}

std::string padded(const std::string& text, std::size_t width, bool left) {
    // Longer text is returned whole, which may push a column out of line but cuts no digits. The
    // test also keeps the unsigned width difference below from wrapping.
    if (text.size() >= width) {
        return text;
    }
    const std::string fill(width - text.size(), ' ');
    return left ? text + fill : fill + text;
}

}  // namespace

uint64_t ConnectedStandby::Impl::lostEnd_i() const {
    const uint64_t end = g_pluginEnvironment != nullptr ? g_pluginEnvironment->getSamplesEnd() : 0;
    // 0 stands for no loss: it is returned when the samples reach the stop time, and also when
    // either the environment or the metadata is missing.
    return m_system != nullptr && end < m_system->stopTSC ? end : 0;
}

// Answers where periods still open should be ended, with 0 meaning that they are left open. A
// slice ends at its window's last time or at the lost end, whichever is earlier: a window ending
// at 800 with samples lost from 700 gives 700. Otherwise the lost end decides, and then the stop
// time if the run was killed.
uint64_t ConnectedStandby::Impl::dataEnd_i() const {
    if (m_system == nullptr) {
        return 0;
    }
    const uint64_t lostEnd = lostEnd_i();
    if (m_system->sliceStopsEarlier) {
        return lostEnd != 0 ? std::min(lostEnd, m_window.last()) : m_window.last();
    }
    if (lostEnd != 0) {
        return lostEnd;
    }
    const bool killed = g_pluginEnvironment != nullptr && g_pluginEnvironment->getStopAtLastRecord();
    return killed ? m_system->stopTSC : 0;
}

int ConnectedStandby::Impl::finalizeReports() {
    // With no metadata there is no stop time, and the largest timestamp takes its place so that it
    // sets no limit.
    const uint64_t end = m_system != nullptr ? m_system->stopTSC : ~uint64_t{0};
    flush(end);
    if (const uint64_t dataEnd = dataEnd_i(); dataEnd != 0) {
        // A period still open where the data ends (a slice's stop, a killed run's last
        // record): its part up to there.
        closePeriod(kDisplayOff, kDisplayOn, dataEnd);
        closePeriod(kIrMomentEnter, kIrMomentExit, dataEnd);
    }
    const bool empty = m_metric == nullptr || m_metric->isEmpty();
    // The null test comes first in both conditions, so isEmpty() is not called on a missing metric
    // and everything below may use the pointer. An empty metric alone is a failure only if the
    // window holds no part of a period or session.
    if (m_metric == nullptr || (empty && !windowSeesPeriods())) {
        PW_LOG_TAG(
            PW_LOG_LEVEL_WARNING, kCsReportsLogTag,
            "WARNING: connected standby metric plugin could not print additional data during CS/IR moments "
            "total summary.\n");
        return 1;
    }
    if (empty) {
        // A slice inside one session and one moment has no event of the timeline in it, and
        // still the summaries of its part of them.
        buildOsTable();
        buildHwTable();
        if (m_metric->finalize() != 0) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCsReportsLogTag,
                       "WARNING: connected standby metric plugin could not finalize.\n");
            return 1;
        }
        return 0;
    }
    if (m_metric->finalize() != 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCsReportsLogTag,
                   "WARNING: connected standby metric plugin could not finalize.\n");
        return 1;
    }
    buildOsTable();
    buildHwTable();
    return 0;
}

bool ConnectedStandby::Impl::windowSeesPeriods() const {
    // An uncut run answers false, so with an empty metric finalizeReports() ends with its warning
    // and builds no tables.
    if (!m_window.cuts()) {
        return false;
    }
    for (const int kind : {kDisplayOn, kIrMomentExit}) {
        const auto found = m_momentTotals.find(kind);
        // The second part of the pair is the number of closed periods, the first their summed
        // duration. The count is tested, so a period of zero length is enough.
        if (found != m_momentTotals.end() && found->second.second != 0) {
            return true;
        }
    }
    for (const CsSession& session : m_sessions) {
        // A session without a recorded end is taken to last to the end of the window, for this
        // overlap test only; the stored session is not changed.
        const uint64_t end = session.exitComplete != 0 ? session.exitComplete : m_window.last();
        if (session.outside == 0 && session.start != 0 && m_window.meets(session.start, end)) {
            return true;
        }
    }
    return false;
}

int ConnectedStandby::Impl::buildOsTable() {
    const Clock clock = clockOf(m_system);
    pwr::TableMessage table("Connected Standby Analysis (OS)", nullptr);
    for (const char* field :
         {"Type", "Start Time(s)", "End Time(s)", "Elapsed Time(s)", "Idle Resiliency Time(s)", "(%)"}) {
        table.addField(field, pwr::DataType::STRING, false);
    }
    table.createTable();
    // The table is handed over once right after createTable(), ahead of the rows, and again for
    // every row.
    m_metric->addStaticTableRowInfo(&table);
    auto row = [this, &table](const std::string& type, const std::string& start, const std::string& finish,
                              const std::string& elapsed, const std::string& idle, const std::string& share) {
        const std::string* cells[] = {&type, &start, &finish, &elapsed, &idle, &share};
        // The bound, the cell array and the field list above have to agree: a new column needs a
        // change in all three. The fields are overwritten for each row, so all six are set each
        // time, with empty text where nothing applies.
        for (uint32_t field = 0; field < 6; ++field) {
            table.setFieldValue(field, *cells[field]);
        }
        m_metric->addStaticTableRowInfo(&table);
    };
    // A slice shows each session's part in it: a session still open at its stop ends there, and
    // the times of a session are seen through the window (a time outside it is its edge; a
    // phase wholly outside it is not seen).
    const uint64_t dataEnd = dataEnd_i();
    const auto inView = [this](uint64_t& from, uint64_t& to) {
        // A pair with an unset end is left alone, so that the known time can still be shown. With
        // a window from 100 to 200, a phase from 50 to 150 becomes 100 to 150, and one from 10 to
        // 40 becomes 0 and 0, which the clock prints as "N/A".
        if (!m_window.cuts() || from == 0 || to == 0) {
            return;
        }
        if (!m_window.meets(from, to)) {
            from = 0;
            to = 0;
            return;
        }
        from = m_window.clamp(from);
        to = m_window.clamp(to);
    };
    int number = 0;
    for (const CsSession& stored : m_sessions) {
        if (stored.outside != 0) {
            continue;
        }
        // Worked on as a copy, since the end and the edges are adjusted for display while the
        // recorded exit is still needed below.
        CsSession session = stored;
        if (session.exitComplete == 0 && dataEnd != 0) {
            session.exitComplete = dataEnd;
        }
        if (m_window.cuts() && session.start != 0 && session.exitComplete != 0 &&
            !m_window.meets(session.start, session.exitComplete)) {
            continue;
        }
        // The phases are taken before the session's start is clamped. With a window from 100 on,
        // an entry from 10 to 40 would otherwise become 100 to 40, a reversed range, instead of
        // being found outside the window.
        uint64_t entryFrom = session.start;
        uint64_t entryTo = session.entryComplete;
        uint64_t exitFrom = session.exitBegin;
        // Read from the stored session and not the copy: a session ended artificially at the end
        // of the data has no completed exit, and its exit row should not show that borrowed time
        // as one.
        uint64_t exitTo = stored.exitComplete;
        inView(entryFrom, entryTo);
        inView(exitFrom, exitTo);
        if (m_window.cuts()) {
            session.start = session.start != 0 ? m_window.clamp(session.start) : 0;
            session.exitComplete = session.exitComplete != 0 ? m_window.clamp(session.exitComplete) : 0;
        }
        // Counts the sessions shown, not those stored, so the numbers have no gaps: if the second
        // of three is skipped, the third becomes session 2.
        ++number;
        std::string idle = kNotAvailable;
        std::string share = kNotAvailable;
        if (session.start != 0 && session.exitComplete != 0) {
            uint64_t resilient = 0;
            // An end before its start marks a period that was not closed. With the whole session
            // in the window, periods 100 to 200 and 300 to 0 in a session from 50 to 500 give 100
            // + 200 = 300 ticks, a share of 66.67 percent. An unclosed period that is not the last
            // one is logged and adds nothing, as its end is unknown.
            for (std::size_t p = 0; p < session.periods.size(); ++p) {
                const auto [from, to] = session.periods[p];
                if (to >= from) {
                    resilient += m_window.clip(from, to);
                } else if (p + 1 == session.periods.size()) {
                    // A period still open when its session ended ends with the session: the
                    // idle time of a session never exceeds the session.
                    resilient += m_window.clip(from, session.exitComplete);
                } else {
                    PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCsReportsLogTag,
                               "WARNING: Idle Resiliency Phase has incorrect enter/exit timestamp.\n");
                }
            }
            idle = pwr::summary::twoDecimalsText(clock.seconds(resilient));
            // Both sides are seen through the window, the periods clipped and the session clamped,
            // so the share relates to the visible part of the session. A visible length of 0
            // leaves "N/A", which gets no percent sign.
            share = Clock::percent(static_cast<double>(resilient),
                                   static_cast<double>(session.exitComplete - session.start));
            if (share != kNotAvailable) {
                share += "%";
            }
        }
        row("CS Session " + std::to_string(number), clock.time(session.start),
            clock.time(session.exitComplete), clock.duration(session.start, session.exitComplete), idle,
            share);
        row("CS Entry", clock.time(entryFrom), clock.time(entryTo), clock.duration(entryFrom, entryTo), "",
            "");
        row("CS Exit", clock.time(exitFrom), clock.time(exitTo), clock.duration(exitFrom, exitTo), "", "");
    }
    if (number == 0) {
        row("   No CS Session Event", "", "", "", "", "");
    }
    // The sessions are used up here, so a second call would show the row for no sessions.
    m_sessions.clear();
    return 0;
}

int ConnectedStandby::Impl::buildHwTable() {
    Clock clock = clockOf(m_system);
    if (const uint64_t lostEnd = lostEnd_i(); lostEnd != 0) {
        // The periods and residencies end at the lost end of their log: they are shares of the
        // time before it.
        clock.end = std::min(clock.end, lostEnd);
    }
    const auto total = static_cast<double>(clock.total());
    pwr::TableMessage table("Connected Standby Analysis (HW)", nullptr);
    // One unnamed field holds a whole line, so the columns below exist only through padding with
    // spaces.
    table.addField("", pwr::DataType::STRING, false);
    table.createTable();
    m_metric->addStaticTableRowInfo(&table);
    auto line = [this, &table](const std::string& text) {
        table.setFieldValue(0, text);
        m_metric->addStaticTableRowInfo(&table);
    };
    // Periods are named by their closing kinds because both the moment totals and the handlers'
    // summary() are looked up by them.
    const std::pair<int, const char*> periods[] = {{kDisplayOn, "Display Off duration"},
                                                   {kIrMomentExit, "Idle Resiliency duration"}};
    std::vector<std::string> values;
    std::vector<std::string> times;
    for (const auto& [kind, name] : periods) {
        const auto found = m_momentTotals.find(kind);
        const uint64_t duration = found != m_momentTotals.end() ? found->second.first : 0;
        const uint64_t count = found != m_momentTotals.end() ? found->second.second : 0;
        line("Total " + std::string(name) + " instances: " + std::to_string(count) + " incidents summed to " +
             pwr::summary::twoDecimalsText(clock.seconds(duration)) + "sec (" +
             Clock::percent(static_cast<double>(duration), total) + "% of total residency time)");
        for (const auto& [id, handler] : m_handlers) {
            // summary() appends to the lists, so without clearing them the texts of one handler
            // would be matched with the registers of the next.
            values.clear();
            times.clear();
            // False means that no register has a total for this kind; the message's heading is
            // then left out as well.
            if (!handler->summary(kind, values, times)) {
                continue;
            }
            const MessageInfo& message = m_messages[id];
            if (!message.registers.empty()) {
                line("      Total " + message.name + " during " + name + ":");
            }
            // Stops at the shorter list, as a handler answers once per distinct register name and
            // the message's list may be longer.
            for (std::size_t i = 0; i < values.size() && i < message.registers.size(); ++i) {
                // A register with no closed period (it read all ones at their ends) has no total.
                if (values[i].empty()) {
                    continue;
                }
                const uint64_t ticks = numberOf(values[i]);
                const auto residency = static_cast<double>(ticks);
                // The register's own counted time, which can be less than the duration in the
                // heading line because intervals it could not be read in are left out. With a
                // residency of 300, a period of 400 and a total of 1000 ticks, the line shows
                // 30.00% of the total and 75.00% of the period.
                const auto period = static_cast<double>(numberOf(times[i]));
                std::string ofPeriod = kNotAvailable;
                if (period != 0) {
                    ofPeriod = pwr::summary::twoDecimalsText(residency * 100.0 / period);
                } else {
                    PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kCsReportsLogTag,
                               "Error calculating data for Connected Standby Analysis (HW): cannot calculate "
                               "%% of %s",
                               name);
                }
                // Both shares are ratios of ticks and do not depend on the clock's frequency; only
                // the seconds do.
                line(std::string(10, ' ') + padded(message.registers[i], 20, false) + " = " +
                     padded(pwr::summary::twoDecimalsText(clock.seconds(ticks)), 20, false) +
                     "sec (" + padded(Clock::percent(residency, total), 6, false) + "% of total duration, " +
                     padded(ofPeriod, 6, false) + "% of " + name + ")");
            }
        }
        line("");
    }
    if (!m_issueCounts.empty()) {
        line(" Possible Issues:");
        for (const auto& [issue, count] : m_issueCounts) {
            // Issue names are filled on the right so that the counts line up, unlike the
            // right-aligned register lines; a name of 20 characters or more pushes its count
            // further out.
            line(std::string(20, ' ') + padded(issue, 20, true) + " (" + std::to_string(count) + " times)");
        }
    }
    return 0;
}
