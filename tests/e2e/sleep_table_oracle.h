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
#include <string>
#include <vector>

namespace pwr::test::sleep_table {

// One table of a report: the line above its rule, its column titles and its rows of cells.
struct ReportTable {
    std::string title;  // a second table of the same title is "<title> #2"
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;
};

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
    std::string sleepState;     // the system state the machine sleeps in ("S3")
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

}  // namespace pwr::test::sleep_table
