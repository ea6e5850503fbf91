#include "plugins/core/os_traced/wakeup_analysis_stream.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "framework/plugin_environment.h"
#include "runtime/logging.h"
#include "runtime/partial_file.h"
#include "runtime/pw_utils.h"
#include "runtime/run_losses.h"

namespace {

// The run's analysis file: written under a name of its own and moved over its final name only
// when whole (finishWakeupAnalysisFile), so that a kill or a full disk never leaves a part of it
// under that name. A device, a pipe or a folder under the final name is opened in place.
struct AnalysisFile {
    std::ofstream stream;
    std::string path;
    bool opened = false;           // in this run, whether or not the file could be opened
    bool inPlace = false;          // written under its final name
    bool cutInPlace = false;       // opened in place: what was written stays there
    int failure = 0;               // the error of the first open or write that failed (-1: unknown)
    bool failureReported = false;  // in this run

    // A file left unfinished (the post-processing ended before its reports) is not kept.
    ~AnalysisFile() { abandon(); }

    void abandon() {
        if (stream.is_open()) {
            stream.close();
            if (!inPlace) {
                std::remove(pwr::partialNameOf(path).c_str());
            }
        }
        stream.clear();
    }
};

AnalysisFile& analysisFile() {
    static AnalysisFile file;
    return file;
}

void noteFailure(AnalysisFile& file, int errnum) {
    if (file.failure == 0) {
        file.failure = errnum != 0 ? errnum : -1;
    }
}

// The report is lost: said once a run, at the default verbosity, naming the file and the
// reason, and noted as a loss of the run, which then fails.
void reportWakeupAnalysisFileFailure(AnalysisFile& file) {
    if (file.failureReported) {
        return;
    }
    file.failureReported = true;
    const std::string reason =
        file.failure > 0 ? pwr::pw_strerrorText(file.failure) : std::string("the write failed");
    pwr::sayNotWrittenWhole(file.path, reason, file.cutInPlace);
    pwr::noteRunLoss(file.path + " could not be written (said above)");
}

bool namesOtherThanAFile(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode);
}

}  // namespace

std::string wakeupAnalysisFileOf(const std::string& prefix) { return prefix + "_WakeupAnalysis.csv"; }

std::ofstream& getWakeupAnalysisStream() {
    AnalysisFile& file = analysisFile();
    if (!file.opened) {
        file.opened = true;
        const std::string prefix =
            g_pluginEnvironment != nullptr ? g_pluginEnvironment->getResultFilePrefix() : std::string();
        file.path = wakeupAnalysisFileOf(prefix);
        file.inPlace = namesOtherThanAFile(file.path);
        errno = 0;
        file.stream.open(file.inPlace ? file.path : pwr::partialNameOf(file.path), std::ios::out | std::ios::trunc);
        if (!file.stream.is_open()) {
            noteFailure(file, errno);
            reportWakeupAnalysisFileFailure(file);
        }
        file.cutInPlace = file.inPlace && file.stream.is_open();
    }
    return file.stream;
}

void closeWakeupAnalysisStream() {
    AnalysisFile& file = analysisFile();
    file.abandon();
    file.opened = false;
    file.inPlace = false;
    file.cutInPlace = false;
    file.failure = 0;
    file.failureReported = false;
}

bool finishWakeupAnalysisFile() {
    AnalysisFile& file = analysisFile();
    if (!file.opened || !file.stream.is_open()) {
        return file.failure == 0;
    }
    errno = 0;
    file.stream.close();
    if (file.stream.fail()) {
        noteFailure(file, errno);
    }
    file.stream.clear();
    if (!file.inPlace) {
        if (file.failure != 0) {
            std::remove(pwr::partialNameOf(file.path).c_str());
        } else if (!pwr::replaceWithPartial(file.path)) {
            noteFailure(file, errno);
        }
    }
    if (file.failure != 0) {
        reportWakeupAnalysisFileFailure(file);
        return false;
    }
    return true;
}

bool writeIfOpen(const std::string& text) {
    std::ofstream& stream = getWakeupAnalysisStream();
    if (!stream.is_open()) {
        return false;
    }
    AnalysisFile& file = analysisFile();
    if (file.failure != 0) {
        return false;  // the file is not kept (said when it is finished)
    }
    errno = 0;
    stream << text;
    stream.flush();
    if (!stream.good()) {
        noteFailure(file, errno);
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
