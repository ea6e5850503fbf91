/*
 * Walks a CSV report from top to bottom, remembering the latest table title and turning each line
 * of unmeasured times into one record per entity. All lines are split off first, because a title
 * is known only by the rule two lines below it. Text that fits neither pattern is skipped without
 * an error.
 */
#include "support/outside_readings.h"

#include <cstdlib>
#include <regex>
#include <sstream>

#include "support/test_support.h"

namespace pwr::test {
namespace {

bool blank(const std::string& line) {
    return line.find_first_not_of(' ') == std::string::npos;
}

}  // namespace

std::vector<OutsideReading> outsideReadingsIn(const std::string& report) {
    static const std::string prefix = "Time not measured outside its readings (Unknown in the table):";
    // The name is matched lazily so the optional times are not swallowed: "core0 before its first
    // reading 120.34 ms, after its last reading 2.29 ms" gives core0, 120.34 and 2.29.
    static const std::regex entityPart(
        R"(^\s*(.*?)(?: before its first reading ([0-9.]+) ms)?,?(?: after its last reading ([0-9.]+) ms)?\s*$)");
    std::vector<std::string> lines;
    std::istringstream stream(report);
    for (std::string line; std::getline(stream, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(line);
    }
    std::vector<OutsideReading> out;
    std::string title;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i + 2 < lines.size() && !blank(lines[i]) && lines[i].find(',') == std::string::npos &&
            isTableRule(csvCells(lines[i + 2]))) {
            title = lines[i];
            continue;
        }
        if (lines[i].rfind(prefix, 0) != 0) {
            continue;
        }
        std::string text = lines[i].substr(prefix.size());
        // Left in place, the full stop would keep the last entity's times from matching and put
        // them into its name.
        if (!text.empty() && text.back() == '.') {
            text.pop_back();
        }
        std::istringstream parts(text);
        for (std::string part; std::getline(parts, part, ';');) {
            std::smatch found;
            if (!std::regex_match(part, found, entityPart)) {
                continue;
            }
            OutsideReading reading;
            reading.title = title;
            reading.entity = found[1].str();
            reading.beforeMs = found[2].matched ? std::atof(found[2].str().c_str()) : 0.0;
            reading.afterMs = found[3].matched ? std::atof(found[3].str().c_str()) : 0.0;
            reading.timed = found[2].matched || found[3].matched;
            out.push_back(reading);
        }
    }
    return out;
}

}  // namespace pwr::test
