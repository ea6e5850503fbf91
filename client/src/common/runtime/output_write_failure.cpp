/*
 * Holds one process-wide text behind a mutex, so any thread may note, read or clear the failure.
 */
#include "runtime/output_write_failure.h"

#include <mutex>

namespace pwr {

namespace {

std::mutex g_outputWriteFailureMutex;
std::string g_outputWriteFailure;

// The folder of a path: the text before its last separator, or "." for a bare name.
std::string folderOf(const std::string& path) {
    const std::size_t separator = path.find_last_of("/\\");
    if (separator == std::string::npos) {
        return ".";
    }
    // A separator at index 0 is kept, so "/a.txt" gives "/" and not an empty text; "out/a.txt"
    // gives "out".
    return separator == 0 ? path.substr(0, 1) : path.substr(0, separator);
}

}  // namespace

void noteOutputWriteFailure(const std::string& path, const std::string& cause) {
    std::lock_guard<std::mutex> lock(g_outputWriteFailureMutex);
    // An empty text means nothing is noted; a later failure is dropped until the note is cleared.
    if (g_outputWriteFailure.empty()) {
        g_outputWriteFailure = path + " (in the folder " + folderOf(path) + ") cannot be created: " + cause;
    }
}

std::string outputWriteFailure() {
    std::lock_guard<std::mutex> lock(g_outputWriteFailureMutex);
    return g_outputWriteFailure;
}

void clearOutputWriteFailure() {
    std::lock_guard<std::mutex> lock(g_outputWriteFailureMutex);
    g_outputWriteFailure.clear();
}

}  // namespace pwr
