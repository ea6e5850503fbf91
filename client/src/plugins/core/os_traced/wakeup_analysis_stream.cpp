#include "plugins/core/os_traced/wakeup_analysis_stream.h"

#include <cerrno>

#include "framework/plugin_environment.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"

namespace {

struct AnalysisFile {
    std::ofstream stream;
    std::string path;
    bool opened = false;          // in this run, whether or not the file could be opened
    bool failureReported = false;  // in this run
};

AnalysisFile& analysisFile() {
    static AnalysisFile file;
    return file;
}

// The report, or part of it, is lost: said once a run, at the default verbosity, naming the
// file and the reason.
void reportWakeupAnalysisFileFailure(AnalysisFile& file, int errnum, const char* consequence) {
    if (file.failureReported) {
        return;
    }
    file.failureReported = true;
    const std::string reason = errnum != 0 ? pwr::pw_strerrorText(errnum) : std::string("write failed");
    PW_ERROR("ERROR: cannot write %s: %s; %s\n", file.path.c_str(), reason.c_str(), consequence);
}

}  // namespace

std::ofstream& getWakeupAnalysisStream() {
    AnalysisFile& file = analysisFile();
    if (!file.opened) {
        file.opened = true;
        const std::string prefix =
            g_pluginEnvironment != nullptr ? g_pluginEnvironment->getResultFilePrefix() : std::string();
        file.path = prefix + "_WakeupAnalysis.csv";
        errno = 0;
        file.stream.open(file.path, std::ios::out | std::ios::trunc);
        if (!file.stream.is_open()) {
            reportWakeupAnalysisFileFailure(file, errno, "the Wakeup Analysis report is not written");
        }
    }
    return file.stream;
}

void closeWakeupAnalysisStream() {
    AnalysisFile& file = analysisFile();
    if (file.stream.is_open()) {
        file.stream.close();
    }
    file.stream.clear();
    file.opened = false;
    file.failureReported = false;
}

bool writeIfOpen(const std::string& text) {
    std::ofstream& stream = getWakeupAnalysisStream();
    if (!stream.is_open()) {
        return false;
    }
    errno = 0;
    stream << text;
    stream.flush();
    if (!stream.good()) {
        reportWakeupAnalysisFileFailure(analysisFile(), errno, "the Wakeup Analysis report is incomplete");
        return false;
    }
    return true;
}

std::string csvCell(const std::string& text) {
    return pwr::csvCell(text);
}

int pushTableToReport(const std::string& title, const std::vector<std::string>* columns,
                      const std::vector<std::vector<std::string>>* rows, const std::vector<std::string>* legends) {
    std::string text = csvCell(title) + ",\n";
    if (columns != nullptr) {
        for (const std::string& column : *columns) {
            text += csvCell(column) + ",";
        }
    }
    text += "\n";
    if (rows != nullptr) {
        for (const std::vector<std::string>& row : *rows) {
            for (const std::string& cell : row) {
                text += csvCell(cell) + ",";
            }
            text += "\n";
        }
    }
    text += "\n";
    if (legends != nullptr) {
        for (const std::string& legend : *legends) {
            text += legend + ",\n";
        }
    }
    text += "\n\n";
    if (!writeIfOpen(text)) {
        PW_WARNING("WARNING: os cpu c-state metric plugin couldn't push %s table to Wakeup Analysis report!\n",
                   title.c_str());
        return -1;
    }
    return 0;
}
