// The oracle of the sleep table: a CSV report of a run whose machine sleeps, held to the report
// of a control run of the same machine that does not sleep. Nothing here knows a feature: a table
// is matched by its title, its rows by their label cells, and each number is held to the
// control's by what its column measures, read from the column's title:
//   percent   a share of the run; where the table keeps time not measured apart ("Unknown", or
//             the sleep's own system state) the shares are rescaled to the measured time first
//   msec, s   time in a state: it loses at most what the sleeps took, and gains nothing
//   total     totals and counts: they lose at most what the sleeps held, and gain nothing
//   rate      per second of measured time: equal
//   avg       equal within one interval's share of the control's min..max
//   min, max  within the control's min..max
// and a residency or histogram table must show the sleeps as "Unknown" of every entity. A
// column of labels (a name, an id, a setting) is part of the row's key; a column of numbers
// without a measure of its own counts what its table's title counts ("Total Count by Process").
// Shares of a table of the OS's events ("(OS)": its states follow the times of single events),
// shares when the sleeps take no whole periods of the machine's timed patterns, shares of an
// entity's own time (a process's requests), averages without a min..max, and entities the sleep
// run did not measure at all (elements that span the whole run) are held only loosely, and
// counted as such.
#pragma once
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace pwr::test::sleep_table {

// One table of a report: the line above its rule, its column titles and its rows of cells.
struct ReportTable {
    std::string title;  // a second table of the same title is "<title> #2"
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;
};

// A cell's number: the whole cell, a trailing "%" allowed.
bool numberOf(const std::string& cell, double& value);

// Half the last digit a cell is written to: its rounding.
double roundingOf(const std::string& cell);

// Every table of a report's summary, in order.
std::vector<ReportTable> reportTablesOf(const std::string& report);

// The collection's length in ms, from the report's header; 0 when it has none.
double collectionMsOf(const std::string& report);

// What a row's sleeps take from a run, and the bounds the oracle derives from it.
struct SleepShare {
    double intervalMs = 100;    // the poll interval
    double runMs = 0;           // the sleep run's collection
    double controlMs = 0;       // the control's collection
    double sleepMs = 0;         // the sleeps' time within the sleep run
    int sleeps = 0;             // the sleeps that begin within the run
    bool wholePeriods = false;  // the sleeps take whole periods of the machine's timed patterns
    double patternMs = 0;       // the period the machine's timed patterns repeat in; 0: none
    std::string sleepState;     // the system state the machine sleeps in ("S3")
    // What the sleeps must cost an entity the polls sample, from the run's own sample times:
    // for each sleep, the time from the last poll before it to the first after its resume (to
    // the stop for one still open there); -1 when the run's sample times are not known.
    double pollLostMs = -1;
    // A killed run's time from its last sample to its stop (its last record read): the
    // tables of deltas say it as samples left out beside the control's.
    double tailMs = 0;
    // The longest time between two polls of the run or its control (how late a loaded machine
    // took them); 0 when not known (the poll interval is taken then).
    double longestPollMs = 0;
};

// A number of the sleep run that its control does not allow.
struct Fault {
    std::string table;
    std::string row;
    std::string column;
    std::string sleepRun;
    std::string control;
    std::string tolerance;
};

struct Comparison {
    std::vector<Fault> faults;
    // Numbers held only to a generous tolerance, by table: shares and averages the control
    // cannot pin down for this row, and entities the sleep run did not measure at all.
    std::map<std::string, int> generous;
};

Comparison compareReports(const std::string& controlReport, const std::string& sleepReport,
                          const SleepShare& share);

// The individual features a program's help lists: pwr::test::helpFeatures (test_support.h).
using pwr::test::helpFeatures;

// The faults of a comparison, one a line, the first `shown` of them.
std::string faultsText(const Comparison& comparison, std::size_t shown = 60);

// The paths a result takes after its collection, each held to the live run of the same row.
//
// The same data processed again (-i of the result, -i of its converted .pv2): every table of the
// live run, cell for cell (a number within its last digit), and the same sleep note; only the
// header above the tables may differ.
Comparison compareSameData(const std::string& liveReport, const std::string& pathReport);

// One run's sleeps against each other: the time the sleeps take from each entity of time (its
// Unknown beyond the control's) is the same for every entity the polls sample, within half a
// poll of what they take from most of them (the polls sample them together, so a sleep that
// costs one of them a further interval, or less than the others, is the fault; an entity the
// control already left partly unmeasured is not among them). Where the run's sample times are
// known, what they take from most of them is what the polls around the sleeps leave
// unmeasured, within a tenth of a poll (a sleep that costs every entity a further interval is
// the fault). No entity's Unknown is less than the sleeps but an interval; an entity of the
// OS's events or of the system states loses the sleep itself. The entities of a table of deltas
// are read from the line after it, which gives each cause its own time: they agree as the
// others do, the time asleep it gives is the sleeps' and the sleep note's, and its time of
// samples left out is the control's (a sleep is none).
Comparison compareSleepAgreement(const std::string& controlReport, const std::string& report,
                                 const SleepShare& share);

// A part of the live run's time, as a slice or a killed collection gives it: its own length,
// and the sleeps' part in it.
struct Window {
    double intervalMs = 100;   // the poll interval
    double liveRunMs = 0;      // the live run's collection
    double liveSleepMs = 0;    // the sleeps' time in the live run
    double windowMs = 0;       // the window's own collection, as its report says it
    double sleepMs = 0;        // the sleeps' time within the window
    bool wholePeriods = false; // both the live run's and the window's measured time take whole
                               // periods of the machine's timed patterns
    bool everyTable = false;   // every table of the live run must be there (a killed run)
    bool sliceOfLive = false;  // the window is a part of the live run's own data (a slice of it)
    bool evenGaps = false;     // the live run's time not measured is samples left out all along
                               // (no sleep): each entity keeps its share of it in the window
    std::string sleepState;    // "S3"
    // What the polls around the sleeps leave unmeasured within the window, from the run's own
    // sample times: for each sleep, the time from the last poll before it to the first at or
    // after its resume, clipped to the window; -1 when the run's sample times are not known.
    double pollLostMs = -1;
    // A killed run's time from its last sample to its stop (its last record read), which a
    // sampled entity did not measure, where no sleep's loss holds it. pollLostMs, where known,
    // holds it too.
    double tailMs = 0;
    // For a window that starts with its own collection (a killed run): how much longer than in
    // the live run the time from the collection's begin to the first event of the OS's sessions
    // is. An OS-traced entity knows no state before that event, and how long after the
    // collection's begin the OS's sessions start moves with the load.
    double tracedLeadMs = 0;
    std::string console;       // the window's console: a table may be left out with a reason
    // Of the features the console says gave no report, the tables each gives (feature name ->
    // table titles). When given, a table is left out only with its own feature's reason line;
    // when empty, any such line says why.
    std::map<std::string, std::set<std::string>> featureTables;
};

// A table's title without the number a report gives a second table of the same title.
std::string untold(const std::string& title);

// The features a console says gave no report ("Feature x gave no report: ...").
std::set<std::string> featuresGivingNoReport(const std::string& console);

// A window of the live run. Each entity's Unknown is the sleeps' part in the window, with the
// part in it of the intervals around them that the live run's polls lost for most of its
// entities (half a poll more at most, and a killed run's time after its last sample; an
// OS-traced entity: its own); where the polls' times
// are known (pollLostMs), what they lost within the window, within half a poll; with samples left out
// all along instead of sleeps, its share of the live run within two polls. The system state
// table shows the sleeps' part in the sleep state, the sleep note gives it, and every other
// share of the window's measured time is the live run's share of its own measured time. A
// table of the live run the window lacks is a fault unless a line of the window's console
// says why the feature that gives it gave none (a killed run: always).
Comparison compareWindow(const std::string& liveReport, const std::string& windowReport, const Window& window);

// A continuous collection's points (the .pvjson files of one run): every entity whose points
// share out their time among states gives the sleeps none of it. The states' time adds up to
// the run less the sleeps, less at most the intervals the sleeps begin and end in; and the
// time the sleeps leave out of each entity the polls sample is the same for all of them,
// within half a poll of what they leave out of most of them.
Comparison compareContinuous(const std::vector<std::string>& pointFiles, const SleepShare& share);

}  // namespace pwr::test::sleep_table
