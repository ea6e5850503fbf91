// Last-error codes and their texts. Codes keep the numeric values that callers
// test (2 not found, 5 access denied, 183 already exists, ...).
#pragma once
#include <cstdint>
#include <string>

namespace pwr::os {

enum ErrorCode : uint32_t {
    kSuccess = 0,
    kErrorInvalidFunction = 1,
    kErrorFileNotFound = 2,
    kErrorPathNotFound = 3,
    kErrorAccessDenied = 5,
    kErrorInvalidHandle = 6,
    kErrorNotEnoughMemory = 8,
    kErrorBadFormat = 11,
    kErrorInvalidData = 13,
    kErrorGenFailure = 31,
    kErrorHandleEof = 38,
    kErrorNotSupported = 50,
    kErrorFileExists = 80,
    kErrorInvalidParameter = 87,
    kErrorDiskFull = 112,
    kErrorInsufficientBuffer = 122,
    kErrorProcNotFound = 127,
    kErrorAlreadyExists = 183,
    kErrorMoreData = 234,
    kErrorArithmeticOverflow = 534,
    kErrorNoMoreItems = 259,
    kErrorTimeout = 1460,
    kErrorServiceAlreadyRunning = 1056,
    kErrorServiceDoesNotExist = 1060,
    kErrorServiceNotActive = 1062,
    kErrorServiceMarkedForDelete = 1072,
    kErrorServiceExists = 1073,
    kErrorUnsupportedType = 1630,
    kErrorWaitTimeout = 258,
    kErrorFileCorrupt = 1392,
    kErrorNoSystemResources = 1450,
    kErrorWmiInstanceNotFound = 4201,
};

// The calling thread's last error.
uint32_t getLastError();
void setLastError(uint32_t code);

// Maps an errno value to the nearest code above (ENOENT -> 2, EACCES -> 5, EEXIST -> 183, ...).
uint32_t errorFromErrno(int err);

// A readable text for a code ("The system cannot find the file specified." for 2, ...);
// "Unknown error <n>" for codes without a text.
std::string errorText(uint32_t code);

}  // namespace pwr::os
