// The merge entry point of the trace-control library: merges event files into one, in
// timestamp order. Names are UTF-16.
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "os/error.h"
#include "os/trace_consumer.h"
#include "runtime/system_info.h"

// Copies the UTF-16 names into UTF-8 strings, lets mergeTraceFiles do the merge, and reports its
// status both as return value and as last error. A null entry among the first inputCount names
// ends the copying early.
extern "C" __attribute__((visibility("default"))) uint32_t CreateMergedTraceFile(
    const char16_t* mergedFileName, const char16_t** inputFileNames, uint32_t inputCount,
    uint32_t /*flags*/) {
    uint32_t status = pwr::os::kErrorInvalidParameter;
    try {
        if (mergedFileName != nullptr && (inputCount == 0 || inputFileNames != nullptr)) {
            std::vector<std::string> inputs;
            for (uint32_t i = 0; i < inputCount && inputFileNames[i] != nullptr; ++i) {
                inputs.push_back(pwr::u16StringToString(inputFileNames[i]));
            }
            // The sizes differ when a null name cut the list short; status then keeps
            // kErrorInvalidParameter and nothing is merged.
            if (inputs.size() == inputCount) {
                status = pwr::os::mergeTraceFiles(pwr::u16StringToString(mergedFileName), inputs);
            }
        }
    } catch (const std::exception&) {
        // Exceptions end here, since callers of a C entry point expect a status.
        status = pwr::os::kErrorNotEnoughMemory;
    }
    pwr::os::setLastError(status);
    return status;
}

static_assert(std::is_same_v<decltype(&CreateMergedTraceFile), pwr::os::CreateMergedTraceFileFn>);
