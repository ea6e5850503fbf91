// The oracle of the slice table: a slice of a result is the full run seen through a window, so
// the full run's reports say what every slice must give. Nothing here knows a feature:
//   - the full run's over-time trace (-r int) clipped to the window gives each entity's time in
//     each state, each count and each energy of the window (a sample's interval ends at its
//     time and lasts its duration; the part of it inside the window counts its share): the
//     slice's summary residencies and the slice's own trace hold them within a poll's share,
//     its sampled counts and totals within one sample, its sampled minimum and maximum
//     within the values of the samples that reach into the window; the time of the window no sample covers (a sleep)
//     is the summary's Unknown;
//   - the slice's trace holds no point outside the window and no duration longer than it;
//   - the slice's summary holds no share above 100 %, a column that is a distribution in the
//     full run (it sums to 100 %) sums to 100 % in the slice, and a duration that never passes
//     the full run's length never passes the slice's.
#pragma once
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "e2e/sleep_table_oracle.h"

namespace pwr::test::slice_oracle {

using sleep_table::Comparison;
using sleep_table::Fault;

// One table of an over-time trace: its title, its column titles and its samples.
struct TraceTable {
    std::string title;  // a second table of the same title is "<title> #2"
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;
};

std::vector<TraceTable> traceTablesOf(const std::string& trace);

// The spans the machine slept, in ms from the collection's begin, from a trace's system states.
std::vector<std::pair<double, double>> sleepsOf(const std::vector<TraceTable>& trace);

// A window of the full run, in ms from its collection's begin.
struct SliceWindow {
    double fromMs = 0;
    double toMs = 0;
    double sliceMs = 0;      // the slice's own collection, as its report says it
    double fullMs = 0;       // the full run's collection
    double intervalMs = 100; // the poll interval of the full run
    // The window takes whole periods of the machine's timed patterns and no sleep: every share
    // and rate of a table of sampled or periodic data is the full run's, within a poll's share
    // of the window (a table of the OS's one-off events, "(OS)", aside).
    bool wholeCycles = false;
    // The window's edges cut the intervals of a run without sleeps (the first interval, from the
    // collection's begin, among them): each interval across an edge gives the window its share
    // in proportion, so a total is the full trace clipped within a count per edge (not within a
    // whole sample), and a table whose full trace holds an amount in the window is in the slice.
    bool prorated = false;
    // The spans the full run slept (compareSlice learns them from the full trace): no sample's
    // duration holds the time slept in its interval, so it reaches back past them.
    std::vector<std::pair<double, double>> sleeps;
};

// The family of a table's title: "F" of the summary tables "F Summary..." and of the trace
// tables "F" and "F - E..." (a fault's " (trace)" aside).
std::string familyOf(const std::string& title);

// Whether the full trace follows a family over time (holds a table of it) and tells nothing of
// it within the window: no event (a sample that names what happened) stamped in it, no other
// sample whose interval reaches into it. A run over that time has no data of the family, and
// gives none of its tables (a table of events that met none, of requests none made).
bool familyIdleIn(const std::vector<TraceTable>& trace, const std::string& family, const SliceWindow& window);

// The slice's numbers against the full run's, for the tables whose titles (as untold gives
// them) are in `titles`: summary tables of the full run's and slice's reports, trace tables of
// their traces.
Comparison compareSlice(const std::string& fullReport, const std::string& fullTrace, const std::string& sliceReport,
                        const std::string& sliceTrace, const SliceWindow& window, const std::set<std::string>& titles);

// The slice's tables that no trace holds against what the full trace says of the window: each
// processor's average frequency ("CPU P-State Average Frequency") within the frequencies of its
// P-states' residencies clipped to the window ("N/A" where it was never active there), DPST's
// note of duty cycles above 100 % counting the readings taken in the window, the tables built
// from the readings taken in it (sample totals, averages, sampled counts adding up to the
// samples), counts whole where the full run's are, each histogram of a value's time ("Summary -
// Sampled: Histogram") the clipped trace's time of each range, the events counted by raw value
// ("Summary: Type Count") those of the full trace in the window and at most the value in force
// at its start.
Comparison compareTablesOutsideTrace(const std::string& fullReport, const std::string& fullTrace,
                                     const std::string& sliceReport, const SliceWindow& window);

}  // namespace pwr::test::slice_oracle

