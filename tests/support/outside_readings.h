// The time each entity of a report's residency tables was not measured before its source's first
// reading and after its last, from the line after its container's tables ("Time not measured
// outside its readings (Unknown in the table): core0 before its first reading 120.34 ms, after
// its last reading 2.29 ms; core1 ..."). That time follows when the run's first and last polls
// came, which the load decides; the rest of a table's Unknown is what the run lost.
#pragma once
#include <string>
#include <vector>

namespace pwr::test {

// One entity of such a line.
struct OutsideReading {
    std::string title;      // the title of the last table above the line, whole ("... Summary: ...")
    std::string entity;     // as the line names it
    double beforeMs = 0.0;  // before its first reading; 0 where the line gives none
    double afterMs = 0.0;   // after its last reading; 0 where the line gives none
    bool timed = false;     // the line gives it a time before its first reading or after its last

    double ms() const { return beforeMs + afterMs; }
};

// Every entity of every such line of a CSV report, in the report's order. A table's title is the
// line two lines above a rule of dashes that holds no comma.
std::vector<OutsideReading> outsideReadingsIn(const std::string& report);

}  // namespace pwr::test
