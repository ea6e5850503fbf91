// The merge of a run's session files: EtwSession's merge statics.
#include "runtime/etl_merge.h"

#include <algorithm>
#include <memory>
#include <system_error>
#include <thread>

#include "framework/plugin_environment.h"
#include "os/dynlib.h"
#include "os/error.h"
#include "os/files.h"
#include "runtime/etw_session.h"
#include "runtime/logging.h"
#include "runtime/partial_file.h"
#include "runtime/run_losses.h"
#include "runtime/system_info.h"

namespace {

// The queue of session files and the merge thread. Suffixes are added before mergeLogs
// and left alone until waitForMergeComplete returns, so the thread reads them unlocked.
struct MergeState {
    std::vector<std::string> suffixes;
    std::unique_ptr<std::thread> thread;
};

// Never destroyed, so that a merge still running when the process ends does no harm.
MergeState& mergeState() {
    static MergeState* state = new MergeState;
    return *state;
}

// A merge that failed leaves no merged file (it is written whole or not at all): said at the
// default verbosity, naming the file, and noted as a loss of the run, which then fails. A merge
// that wrote its file though an input was cut or damaged says nothing here: the reading of the
// input said what it lacks.
void sayMergedFileMissing(const std::string& mergedName, uint32_t result) {
    if (mergedName.empty() || pwr::os::fileExists(mergedName)) {
        return;
    }
    std::string cause = pwr::formatErrorMessageWithoutLineEnd(result);
    while (!cause.empty() && (cause.back() == '.' || cause.back() == ' ')) {
        cause.pop_back();
    }
    pwr::sayNotWrittenWhole(mergedName, cause, false);
    pwr::noteRunLoss(mergedName + " could not be written (said above)");
}

void joinMergeThread(MergeState& state) {
    if (state.thread) {
        state.thread->join();
        state.thread.reset();
    }
}

}  // namespace

void EtwSession::addMergeFile(const std::string& suffix) {
    mergeState().suffixes.push_back(suffix);
}

bool EtwSession::isMergeRequired() {
    return !mergeState().suffixes.empty();
}

bool EtwSession::mergeLogs(const std::string& etlFileName) {
    MergeState& state = mergeState();
    joinMergeThread(state);  // one merge at a time
    try {
        // The thread keeps its own copy of the name.
        state.thread = std::make_unique<std::thread>([name = etlFileName] { mergeThread(name); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void EtwSession::waitForMergeComplete() {
    MergeState& state = mergeState();
    if (state.thread) {
        writeDebugAlways("Waiting for merge to complete.\n");
        joinMergeThread(state);
    }
    state.suffixes.clear();  // the next run queues its own files
}

uint32_t EtwSession::mergeThread(const std::string& etlFileName) {
    const std::string directory =
        g_pluginEnvironment != nullptr ? g_pluginEnvironment->getPavritDirectory() : "";
    pwr::os::ModuleHandle library = pwr::os::loadLibrary(directory + pwr::kTraceControlLibraryName);
    if (library == nullptr) {
        const uint32_t code = pwr::os::getLastError();
        PW_WARNING("WARNING: Unable to merge trace files because LoadLibrary() failed.\n");
        return code;
    }
    auto merge = reinterpret_cast<pwr::os::CreateMergedTraceFileFn>(
        pwr::os::getProcAddress(library, pwr::os::kCreateMergedTraceFileName));
    if (merge == nullptr) {
        PW_WARNING("WARNING: Unable to merge trace files because %s%s has no entry point %s.\n",
                   directory.c_str(), pwr::kTraceControlLibraryName, pwr::os::kCreateMergedTraceFileName);
        pwr::os::freeLibrary(library);
        return pwr::os::kErrorProcNotFound;
    }
    // Input names in queue order, each file once.
    std::vector<std::string> suffixes;
    for (const std::string& suffix : mergeState().suffixes) {
        if (std::find(suffixes.begin(), suffixes.end(), suffix) == suffixes.end()) {
            suffixes.push_back(suffix);
        }
    }
    std::vector<std::u16string> inputs;
    std::string mergedName;
    bool namesValid = sessionFileName(etlFileName, pwr::kMergedFileSuffix, mergedName);
    for (const std::string& suffix : suffixes) {
        std::string name;
        namesValid = namesValid && sessionFileName(etlFileName, suffix, name);
        inputs.push_back(pwr::stringToU16string(name));
    }
    uint32_t result = pwr::os::kErrorInvalidParameter;
    if (namesValid) {
        std::vector<const char16_t*> inputPointers;
        for (const std::u16string& input : inputs) {
            inputPointers.push_back(input.c_str());
        }
        const std::u16string merged = pwr::stringToU16string(mergedName);
        writeDebugAlways("Merging ETW files to \"%s\" started.\n", mergedName.c_str());
        result = merge(merged.c_str(), inputPointers.data(), static_cast<uint32_t>(inputPointers.size()),
                       0xFFFFFFFF);
    } else {
        pwr::os::setLastError(result);
    }
    const uint32_t lastError = pwr::os::getLastError();
    const std::string detail = traceFailureMessage(lastError);
    pwr::os::freeLibrary(library);
    if (result != 0) {
        PW_WARNING("WARNING: Trace merge experienced an unknown error. (%lu: %s)\n",
                   static_cast<unsigned long>(result), detail.c_str());
        sayMergedFileMissing(mergedName, result);
    }
    return result;
}
