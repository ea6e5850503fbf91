/*
 * Gives the suites their shared plumbing: it swaps the process-wide plug-in environment for the
 * life of an object, makes scratch directories, runs shell commands and turns the text that
 * programs print or log into values a test can compare. The parsers keep no state between calls
 * and take whole texts or lines, so what runProgram or fileText returns can be passed straight to
 * them. The event-file readers join both halves: they run pvtrace-dump from binDir() through
 * runProgram and scan its lines. A dump that cannot run therefore looks the same as an event file
 * without matching records.
 */
#include "support/test_support.h"
#include "support/sample_times.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace pwr::test {

// The old global is saved before it is replaced, so environments can nest. They must end in the
// reverse order of their creation, or the global is left pointing at a destroyed m_env.
ScopedEnvironment::ScopedEnvironment(PWLogLevel verbosity) : m_previous(g_pluginEnvironment) {
    m_env.setVerbosity(verbosity);
    m_env.setErrorLogger(&m_errors);
    m_env.setDebugLogger(&m_debug);
    m_env.setNullLogger(&m_null);
    // Data output shares the debug logger, so a test finds both in debug().text().
    m_env.setDataOutputHandle(&m_debug);
    g_pluginEnvironment = &m_env;
}

ScopedEnvironment::~ScopedEnvironment() {
    g_pluginEnvironment = m_previous;
}

std::string makeTempDir(const std::string& name) {
    static std::atomic<int> counter{0};
    const char* base = std::getenv("TMPDIR");
    // The process id keeps parallel test programs apart, the counter the calls within one: the
    // first call with "x" in process 12 makes pavrit-test-12-0-x.
    std::filesystem::path dir =
        std::filesystem::path(base != nullptr ? base : "/tmp") /
        ("pavrit-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + name);
    // Process ids are reused, so an earlier process may have left a directory of this very name;
    // it is removed to start empty.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir.string();
}

// The line goes through the shell, so the caller must quote paths and may redirect; standard error
// is not captured unless the line sends it to standard output.
ProgramRun runProgram(const std::string& commandLine) {
    ProgramRun run;
    FILE* pipe = ::popen(commandLine.c_str(), "r");
    if (pipe == nullptr) {
        return run;
    }
    char chunk[4096];
    std::size_t n;
    // The pipe is drained before pclose, which closes the reading end: a program still writing by
    // then could be ended by SIGPIPE.
    while ((n = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0) {
        run.output.append(chunk, n);
    }
    const int status = ::pclose(pipe);
    // The status is the shell's: a command it cannot find gives 127, not -1.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// The environment variable, even an empty one, wins over the directory compiled in; binDir follows
// the same rule.
std::string sourceDir() {
    const char* dir = std::getenv("PAVRIT_SOURCE_DIR");
    return dir != nullptr ? dir : PAVRIT_SOURCE_DIR_DEFAULT;
}

std::string binDir() {
    const char* dir = std::getenv("PAVRIT_BIN_DIR");
    return dir != nullptr ? dir : PAVRIT_BIN_DIR_DEFAULT;
}

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A final line end adds no empty line, but empty lines in between are kept: "a\n\nb\n" gives "a",
// "" and "b".
std::vector<std::string> textLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

bool isTableRule(const std::vector<std::string>& cells) {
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
    // Still false when the cells were all empty, so a blank line is no rule.
    return dashes;
}

// Splits by hand because a comma inside quotes does not end a cell: a, "b, ""c""" gives a and b,
// "c". An empty line gives one empty cell.
std::vector<std::string> csvCells(const std::string& line) {
    std::vector<std::string> cells;
    std::size_t at = 0;
    for (;;) {
        while (at < line.size() && line[at] == ' ') {
            ++at;
        }
        std::string cell;
        if (at < line.size() && line[at] == '"') {
            for (++at; at < line.size(); ++at) {
                // The doubled quote must be tested before the closing one, or the first of the
                // pair would end the cell.
                if (line[at] == '"' && at + 1 < line.size() && line[at + 1] == '"') {
                    cell += '"';
                    ++at;
                } else if (line[at] == '"') {
                    ++at;
                    break;
                } else {
                    cell += line[at];
                }
            }
            while (at < line.size() && line[at] != ',') {
                ++at;
            }
        } else {
            const std::size_t comma = std::min(line.find(',', at), line.size());
            cell = line.substr(at, comma - at);
            while (!cell.empty() && cell.back() == ' ') {
                cell.pop_back();
            }
            at = comma;
        }
        cells.push_back(cell);
        // A line ending in a comma is not finished here: for "a," the position is 1 of 2, so one
        // more round adds the empty last cell.
        if (at >= line.size()) {
            return cells;
        }
        ++at;  // the comma
    }
}

int descriptorOfRemovedFile(const std::string& path) {
    // Linux shows the link of an open but removed file as its old path with this suffix. The path
    // no longer exists, so it is normalized as text only and symbolic links in it are not
    // resolved.
    const std::string removed = std::filesystem::absolute(path).lexically_normal().string() + " (deleted)";
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const auto target = std::filesystem::read_symlink(entry.path(), error);
        if (!error && target.string() == removed) {
            return std::stoi(entry.path().filename().string());
        }
    }
    return -1;
}

// For "write PCI 0:2:0+10 cpu=1 value=5 previous=3" the target is what stands between "write " (6
// characters) and " cpu=".
std::vector<DriverWrite> driverWritesOf(const std::string& log) {
    std::vector<DriverWrite> writes;
    std::stringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("write ", 0) != 0 || line.find(" gbe") != std::string::npos) {
            continue;
        }
        const std::size_t cpu = line.find(" cpu=");
        // Gives the text after the name up to the next blank or the line's end, and "" when the
        // name is missing. The blank leading each name keeps it from matching inside a longer
        // word.
        const auto field = [&line](const char* name) {
            const std::size_t at = line.find(name);
            if (at == std::string::npos) {
                return std::string();
            }
            const std::size_t from = at + std::string(name).size();
            return line.substr(from, line.find(' ', from) - from);
        };
        writes.push_back({line.substr(6, cpu - 6), field(" value="), field(" previous=")});
    }
    return writes;
}

// "MUST be between 5 -- 90" gives 5 and 90. Without the marker begin and end stay untouched; with
// it they are overwritten even when the numbers cannot be read and the result is false.
bool sliceRangeFromRefusal(const std::string& console, uint64_t& begin, uint64_t& end) {
    const std::string marker = "MUST be between ";
    const std::size_t between = console.find(marker);
    if (between == std::string::npos) {
        return false;
    }
    std::istringstream range(console.substr(between + marker.size()));
    std::string dashes;
    begin = 0;
    end = 0;
    range >> begin >> dashes >> end;
    return static_cast<bool>(range);
}

std::set<std::string> helpFeatures(const std::string& help, std::vector<std::string>* intervalSettings) {
    std::set<std::string> features;
    std::stringstream lines(help);
    bool listed = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("Individual Features:") != std::string::npos) {
            listed = true;
            continue;
        }
        if (!listed) {
            continue;
        }
        // The list ends at the first line without two leading tabs, which includes an empty line.
        if (line.rfind("\t\t", 0) != 0) {
            break;
        }
        const std::size_t option = line.find("--option ");
        if (option != std::string::npos) {
            // The 9 is the length of "--option ": from "--option a=<interval>; text" this takes
            // "a=<interval>", of which "a" is kept below.
            const std::string setting = line.substr(option + 9, line.find(';', option) - option - 9);
            const std::size_t equals = setting.find("=<interval>");
            if (intervalSettings != nullptr && equals != std::string::npos) {
                intervalSettings->push_back(setting.substr(0, equals));
            }
            continue;
        }
        // A feature's name starts right after the two tabs; a blank there marks a line that
        // continues the entry above.
        if (line.size() > 2 && line[2] != ' ') {
            std::stringstream entry(line);
            std::string name;
            entry >> name;
            features.insert(name);
        }
    }
    return features;
}

// The features a console names after a text ("Cannot collect feature: x"), on lines that also
// hold `also` ("Feature x gave no report").
std::set<std::string> featuresNamed(const std::string& console, const std::string& key, const std::string& also) {
    std::set<std::string> names;
    std::stringstream stream(console);
    for (std::string line; std::getline(stream, line);) {
        const std::size_t at = line.find(key);
        if (at == std::string::npos || line.find(also) == std::string::npos) {
            continue;
        }
        const std::string name = line.substr(at + key.size());
        names.insert(name.substr(0, name.find_first_of(" ,.:\r")));
    }
    return names;
}

bool batchTime(const std::string& line, uint64_t& taken) {
    // When " length " is missing, the outer search starts at npos and finds nothing either, so one
    // test covers both.
    const std::size_t bytes = line.find(": ", line.find(" length "));
    if (line.find("(VexelPowerDataProvider)") == std::string::npos || bytes == std::string::npos) {
        return false;
    }
    std::stringstream hex(line.substr(bytes + 2));
    uint64_t word[8] = {};
    int read = 0;
    for (std::string byte; read < 8 && hex >> byte; ++read) {
        word[read] = std::strtoull(byte.c_str(), nullptr, 16);
    }
    if (read != 8) {
        return false;
    }
    // Each half is little-endian, but the high half comes first: 01 00 00 00 02 00 00 00 gives
    // high 1 and low 2, so 4294967298.
    const uint64_t high = word[0] | word[1] << 8 | word[2] << 16 | word[3] << 24;
    const uint64_t low = word[4] | word[5] << 8 | word[6] << 16 | word[7] << 24;
    taken = high << 32 | low;
    return true;
}

SampleBatches sampleBatchesOf(const std::string& eventFile) {
    std::stringstream dump(runProgram("'" + binDir() + "/pvtrace-dump' '" + eventFile + "' 2>/dev/null").output);
    SampleBatches batches;
    for (std::string line; std::getline(dump, line);) {
        uint64_t taken = 0;
        if (!batchTime(line, taken)) {
            continue;
        }
        batches.all.push_back(taken);
        // The driver writes the batches of the collection's begin as event 7001, those of its
        // polls as 7002 and those of its end as 7003.
        if (line.find(") id 7002 ") != std::string::npos) {
            batches.polls.push_back(taken);
        }
    }
    // unique drops only equal neighbours, so the sort must come first: 30, 10, 30 becomes 10, 30.
    for (std::vector<uint64_t>* times : {&batches.all, &batches.polls}) {
        std::sort(times->begin(), times->end());
        times->erase(std::unique(times->begin(), times->end()), times->end());
    }
    return batches;
}

std::vector<uint64_t> sampleBatchTimes(const std::string& eventFile) {
    return sampleBatchesOf(eventFile).all;
}

std::vector<std::pair<uint64_t, uint64_t>> recordedSleeps(const std::string& eventFile) {
    std::stringstream dump(runProgram("'" + binDir() + "/pvtrace-dump' '" + eventFile + "' 2>/dev/null").output);
    std::vector<std::pair<uint64_t, uint64_t>> sleeps;
    // Pairs the events: a second 42 before a 37, or a 37 with no sleep open, is ignored. 42 at
    // 100, 42 at 120 and 37 at 300 give (100, 300).
    bool asleep = false;
    for (std::string line; std::getline(dump, line);) {
        if (line.find("(Microsoft-Windows-Kernel-Power) id ") == std::string::npos) {
            continue;
        }
        const uint64_t at = std::strtoull(line.c_str(), nullptr, 10);
        if (!asleep && line.find(") id 42 ") != std::string::npos) {
            sleeps.emplace_back(at, UINT64_MAX);
            asleep = true;
        } else if (asleep && line.find(") id 37 ") != std::string::npos) {
            sleeps.back().second = at;
            asleep = false;
        }
    }
    return sleeps;
}

// One tick is 100 ns, so a monotonicNs of 5000000 gives 50000. An unreadable file yields an empty
// text, in which the key is not found.
uint64_t machineBootTicks(const std::string& stateDirectory) {
    const std::string text = fileText(stateDirectory + "/boot.json");
    const std::string key = "\"monotonicNs\":";
    const std::size_t at = text.find(key);
    // The performance counter counts 10 MHz of the monotonic clock.
    return at == std::string::npos ? 0 : std::strtoull(text.c_str() + at + key.size(), nullptr, 10) / 100;
}

}  // namespace pwr::test
