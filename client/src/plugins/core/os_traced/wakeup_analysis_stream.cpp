#include "plugins/core/os_traced/wakeup_analysis_stream.h"

#include "framework/plugin_environment.h"
#include "runtime/logging.h"

namespace {

struct AnalysisFile {
    std::ofstream stream;
    bool opened = false;  // in this run, whether or not the file could be opened
};

AnalysisFile& analysisFile() {
    static AnalysisFile file;
    return file;
}

}  // namespace

std::ofstream& getWakeupAnalysisStream() {
    AnalysisFile& file = analysisFile();
    if (!file.opened) {
        file.opened = true;
        const std::string prefix =
            g_pluginEnvironment != nullptr ? g_pluginEnvironment->getResultFilePrefix() : std::string();
        file.stream.open(prefix + "_WakeupAnalysis.csv", std::ios::out | std::ios::trunc);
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
}

bool writeIfOpen(const std::string& text) {
    std::ofstream& stream = getWakeupAnalysisStream();
    if (!stream.is_open()) {
        return false;
    }
    stream << text;
    stream.flush();
    return true;
}

std::string csvCell(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) {
        return text;
    }
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"') {
            quoted += '"';
        }
        quoted += c;
    }
    quoted += '"';
    return quoted;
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
