// Helpers shared by the test suites.
#pragma once
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "framework/plugin_environment.h"
#include "runtime/logging.h"

namespace pwr::test {

// A logger that keeps everything it is given, for assertions on messages.
class CapturingLogger : public pwr::Logger {
  public:
    void output() override { m_text.append(lineBuffer().data(), lineBuffer().size()); }
    const std::string& text() const { return m_text; }
    void clear() { m_text.clear(); }

  private:
    std::string m_text;
};

// Installs a fresh environment whose error and debug loggers capture; restores the
// previous one when it goes out of scope.
class ScopedEnvironment {
  public:
    explicit ScopedEnvironment(PWLogLevel verbosity = PW_LOG_LEVEL_ERROR);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

    PluginEnvironment& env() { return m_env; }
    CapturingLogger& errors() { return m_errors; }
    CapturingLogger& debug() { return m_debug; }

  private:
    PluginEnvironment m_env;
    CapturingLogger m_errors;
    CapturingLogger m_debug;
    pwr::NullLogger m_null;
    PluginEnvironment* m_previous;
};

// A fresh empty directory under the test binary directory, unique per call.
std::string makeTempDir(const std::string& name);

// Runs a shell command line: its exit code (-1 when it did not exit) and what it wrote to
// its standard output.
struct ProgramRun {
    int exitCode = -1;
    std::string output;
};
ProgramRun runProgram(const std::string& commandLine);

// Directories given by the build (source tree, build/bin).
std::string sourceDir();
std::string binDir();

// The whole content of a file; empty when it cannot be read.
std::string fileText(const std::string& path);

// The lines of a text, without their line ends.
std::vector<std::string> textLines(const std::string& text);

// The cells of one line of a comma-separated file, read as a spreadsheet reads it: a cell in
// double quotes may hold commas and doubled double quotes; blanks around a cell (the padding
// of aligned columns) are not part of it.
std::vector<std::string> csvCells(const std::string& line);

// Whether the cells of a line are the rule under a table's header: dashes in every cell that is
// not empty (as under a first column without a title), and one such cell at least.
bool isTableRule(const std::vector<std::string>& cells);

// The descriptor of this process that holds the file created at path and removed since
// (the spill stores remove their files' names once open); -1 when there is none.
int descriptorOfRemovedFile(const std::string& path);

// One register write of the simulated collection driver's request log.
struct DriverWrite {
    std::string target;  // "MMIO 0x..." or "PCI b:d:f+offset"
    std::string value;
    std::string previous;
};
// The driver's writes in order, without the GbE-marked ones (the simulated driver leaves their
// register as it was).
std::vector<DriverWrite> driverWritesOf(const std::string& log);

// The range a result slice may take, from the console of a run refused a slice outside it
// ("... values MUST be between <begin> -- <end>"): false when the console holds no such line.
bool sliceRangeFromRefusal(const std::string& console, uint64_t& begin, uint64_t& end);

// The individual features a program's help lists, by name; with `intervalSettings`, also the
// name of each "--option <name>=<interval>" setting the list offers.
std::set<std::string> helpFeatures(const std::string& help, std::vector<std::string>* intervalSettings = nullptr);
// The features a console names after `key` ("Cannot collect feature: "), on lines that also hold
// `also` ("gave no report"; "" for every line).
std::set<std::string> featuresNamed(const std::string& console, const std::string& key, const std::string& also);

}  // namespace pwr::test
