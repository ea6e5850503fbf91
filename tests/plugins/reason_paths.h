// One request taken by every path a user has to the same features: the collection (live), its
// result processed again (-i), a slice of that result over the whole collection, a continuous
// collection, and a program that embeds the library. Each path's verdict is read from its
// console: the reason line of each feature that gave no report, the line that none did, and the
// lines of ERROR, WARNING and NOTE (set-up values not read, counters reset, time not measured);
// the oracle holds every path's verdict and exit status to the live run's.
//
// What legitimately differs is normalised before the comparison: a refusal said again from the
// result ("it could not be collected: <reason>"), a line of time not measured that a continuous
// collection gives without naming the tables it does not write, a path's own file names, the
// blanks at a line's end, and the lines that tell a processing of a stored result or a
// library's log apart from a collection. A path that cannot take the request says why instead (the library takes no
// configuration file or option of the command line; a continuous collection refuses a feature
// it cannot deliver continuously, with its own reason, and writes no table of set-up values).
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "plugins/demo_machine_run.h"
#include "support/test_support.h"

namespace pwr::test {

enum class ReasonPath { Live, Again, WholeSlice, Continuous, Library };

inline const char* reasonPathName(ReasonPath path) {
    switch (path) {
        case ReasonPath::Live: return "live";
        case ReasonPath::Again: return "-i";
        case ReasonPath::WholeSlice: return "whole slice";
        case ReasonPath::Continuous: return "continuous";
        case ReasonPath::Library: return "library";
    }
    return "?";
}

// The words of a command line, split at blanks (a quoted word holds none).
inline std::vector<std::string> argumentWords(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    for (const char c : text) {
        if (c == ' ' || c == '\t') {
            if (!word.empty()) {
                words.push_back(word);
                word.clear();
            }
        } else {
            word += c;
        }
    }
    if (!word.empty()) {
        words.push_back(word);
    }
    return words;
}

// What one path said.
struct PathVerdict {
    bool ran = false;
    int status = 0;
    std::map<std::string, std::string> reasons;  // feature -> its reason, normalised
    std::map<std::string, std::string> rawReasons;  // as said
    bool noneReported = false;
    std::set<std::string> lines;  // the other lines of ERROR, WARNING and NOTE, normalised
    // The library's: those lines said by its initialize, which lists every feature of the
    // machine before the request (as the command line's help does).
    std::set<std::string> saidBefore;
    std::string console;
};

// The reason as every path gives it: without the words of a refusal said again from a result,
// without what a line adds about tables a path writes, without the closing full stop.
inline std::string normalisedReason(std::string reason) {
    const std::string refused = "it could not be collected: ";
    if (reason.rfind(refused, 0) == 0) {
        reason.erase(0, refused.size());
    }
    const std::string tables = "; its tables show that time as Unknown";
    if (const std::size_t at = reason.find(tables); at != std::string::npos) {
        reason.erase(at, tables.size());
    }
    while (!reason.empty() && (reason.back() == '.' || reason.back() == ' ' || reason.back() == '\r')) {
        reason.pop_back();
    }
    return reason;
}

// The lines a path adds of its own, which say how it ran rather than what it found.
inline bool pathsOwnLine(const std::string& line) {
    for (const char* own : {"the collection or its post-processing failed", "feature host: ", "ERROR running collection",
                            "INFO: ", "DEBUG: "}) {
        if (line.find(own) != std::string::npos) {
            return true;
        }
    }
    return false;
}

inline PathVerdict verdictOf(int status, const std::string& console) {
    PathVerdict verdict;
    verdict.ran = true;
    verdict.status = status;
    verdict.console = console;
    for (std::string line : textLines(console)) {
        // Blanks at a line's end are not a difference a reader sees (a line said again from a
        // result has none).
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) {
            line.pop_back();
        }
        // The console writes some lines with their level's number before them ("1ERROR: ").
        if (line.size() > 1 && line[0] >= '0' && line[0] <= '9' && (line[1] == 'E' || line[1] == 'W' || line[1] == 'N')) {
            line.erase(0, 1);
        }
        if (pathsOwnLine(line)) {
            continue;
        }
        const std::string cannot = "Cannot collect feature: ";
        const std::string feature = "ERROR: Feature ";
        if (const std::size_t at = line.find(cannot); at != std::string::npos) {
            const std::size_t start = at + cannot.size();
            const std::size_t colon = line.find(": ", start);
            const std::string name = line.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
            verdict.rawReasons[name] = colon == std::string::npos ? "" : line.substr(colon + 2);
        } else if (const std::size_t at2 = line.find(feature); at2 != std::string::npos) {
            const std::size_t start = at2 + feature.size();
            const std::size_t blank = line.find(' ', start);
            const std::size_t colon = line.find(": ", start);
            if (blank == std::string::npos || colon == std::string::npos) {
                verdict.lines.insert(line);
                continue;
            }
            verdict.rawReasons[line.substr(start, blank - start)] = line.substr(colon + 2);
        } else if (line.find("None of the requested features gave a report") != std::string::npos) {
            verdict.noneReported = true;
        } else if (line.find("ERROR") != std::string::npos || line.find("WARNING") != std::string::npos ||
                   line.find("NOTE") != std::string::npos) {
            verdict.lines.insert(line);
        }
    }
    // A refusal without a reason of its own follows the feature's line that gives it
    // ("ERROR: <feature>: <why>"); said again from a result, the reason is that line.
    for (const auto& [name, raw] : verdict.rawReasons) {
        std::string reason = normalisedReason(raw);
        const std::string own = name + ": ";
        if (reason.rfind(own, 0) == 0) {
            reason.erase(0, own.size());
        }
        for (auto line = verdict.lines.begin(); reason.empty() && line != verdict.lines.end(); ++line) {
            if (line->rfind("ERROR: " + own, 0) == 0) {
                reason = normalisedReason(line->substr(7 + own.size()));
                verdict.lines.erase(line);
                break;
            }
        }
        verdict.reasons[name] = reason;
    }
    return verdict;
}

// Runs the request on each path in a test directory and holds each to the live run.
class ReasonPathsTest : public DemoMachineTest {
  protected:
    // The request's features and options (without -t and -o); its features alone, when the
    // request is nothing else, for the library.
    struct Request {
        std::string arguments;
        std::vector<std::string> features;  // empty: the library cannot take the request
        int seconds = 2;
        std::string environment;
    };

    std::map<ReasonPath, PathVerdict> takeEveryPath(const Request& request, const std::string& machine) {
        std::map<ReasonPath, PathVerdict> verdicts;
        std::filesystem::remove_all(m_dir + "/paths");
        std::filesystem::create_directories(m_dir + "/paths/library");
        const std::string time = " -t " + std::to_string(request.seconds);
        verdicts[ReasonPath::Live] =
            pathVerdict(pavrit(request.arguments + time + " -o paths/live", machine, request.environment));
        if (std::filesystem::exists(m_dir + "/paths/live_infoSession.etl")) {
            verdicts[ReasonPath::Again] =
                pathVerdict(pavrit("-i paths/live -o paths/again", machine, request.environment));
            pavrit("-i paths/live --result-slice-range 1,2 -o paths/range", machine, request.environment);
            uint64_t begin = 0;
            uint64_t end = 0;
            if (sliceRangeFromRefusal(file("run.out") + file("run.err"), begin, end)) {
                verdicts[ReasonPath::WholeSlice] = pathVerdict(
                    pavrit("-i paths/live --result-slice-range " + std::to_string(begin) + "," + std::to_string(end) +
                               " -o paths/slice",
                           machine, request.environment));
            } else {
                ADD_FAILURE() << "no range of the result:\n" << file("run.out") + file("run.err");
            }
        }
        verdicts[ReasonPath::Continuous] = pathVerdict(pavrit(
            request.arguments + " --continuous-collection -r json" + time + " -o paths/cont", machine,
            request.environment));
        if (!request.features.empty()) {
            std::string command = "cd '" + m_dir + "/paths/library' && " + request.environment + " PAVRIT_STATE_DIR='" +
                                  m_dir + "/state' PAVRIT_MACHINE='" + machine + "' '" + featureHost() + "' " +
                                  std::to_string(request.seconds);
            for (const std::string& feature : request.features) {
                command += " " + feature;
            }
            const ProgramRun run = runProgram(command + " 2>&1");
            const std::string marker = "feature host: collecting\n";
            const std::size_t at = run.output.find(marker);
            const std::size_t from = at == std::string::npos ? 0 : at + marker.size();
            PathVerdict verdict = verdictOf(run.exitCode, run.output.substr(from));
            verdict.saidBefore = verdictOf(0, run.output.substr(0, from)).lines;
            verdict.console = run.output;
            verdicts[ReasonPath::Library] = verdict;
        }
        return verdicts;
    }

    // Each path's verdict and status held to the live run's. A feature a continuous collection
    // refuses for a reason of its own (it cannot deliver it continuously, or enter connected
    // standby for it) keeps that reason there: named by the live run too, it is named on both;
    // named only there, the continuous collection's status is its own.
    void expectPathsAgree(const std::map<ReasonPath, PathVerdict>& verdicts, const std::string& what) {
        const auto liveAt = verdicts.find(ReasonPath::Live);
        ASSERT_NE(liveAt, verdicts.end());
        const PathVerdict& live = liveAt->second;
        for (const auto& [path, verdict] : verdicts) {
            if (path == ReasonPath::Live || !verdict.ran) {
                continue;
            }
            const std::string where = what + " (" + reasonPathName(path) + ")\n---- live:\n" + live.console +
                                      "---- " + reasonPathName(path) + ":\n" + verdict.console;
            std::map<std::string, std::string> reasons = verdict.reasons;
            if (path == ReasonPath::Continuous) {
                for (auto it = reasons.begin(); it != reasons.end();) {
                    const std::string& raw = verdict.rawReasons.at(it->first);
                    const auto named = live.reasons.find(it->first);
                    if (raw.find(kNotContinuous) == std::string::npos) {
                        ++it;
                    } else if (named == live.reasons.end()) {
                        it = reasons.erase(it);
                    } else {
                        it->second = named->second;  // named on both, each path with its own cause
                        ++it;
                    }
                }
                if (reasons.size() != verdict.reasons.size()) {
                    continue;  // a feature it cannot take: its status is its own
                }
            }
            EXPECT_EQ(reasons, live.reasons) << where;
            EXPECT_EQ(verdict.noneReported, live.noneReported) << where;
            if (path == ReasonPath::Library) {
                // Its collection says nothing the live run does not; a line the live run says may
                // have been said already by its initialize, which lists every feature of the
                // machine as the command line's help does (a line is said once in a process).
                for (const std::string& line : verdict.lines) {
                    EXPECT_EQ(live.lines.count(line), 1u) << "said only here: " << line << "\n" << where;
                }
                for (const std::string& line : live.lines) {
                    EXPECT_TRUE(verdict.lines.count(line) != 0 || verdict.saidBefore.count(line) != 0)
                        << "not said: " << line << "\n" << where;
                }
            } else {
                // A line about an option of the collection's command line is the collection's:
                // processing its result again takes no such option.
                std::set<std::string> expected = live.lines;
                if (path == ReasonPath::Again || path == ReasonPath::WholeSlice) {
                    for (auto it = expected.begin(); it != expected.end();) {
                        it = it->rfind("ERROR: --option ", 0) == 0 ? expected.erase(it) : std::next(it);
                    }
                }
                EXPECT_EQ(verdict.lines, expected) << where;
            }
            EXPECT_EQ(verdict.status, live.status) << where;
        }
    }

  private:
    static constexpr const char* kNotContinuous = "continuous";
    PathVerdict pathVerdict(int status) { return verdictOf(status, file("run.out") + file("run.err")); }
    static std::string featureHost() { return binDir() + "/../tests/pavrit-feature-host"; }
};

}  // namespace pwr::test
