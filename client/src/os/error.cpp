/*
 * Holds each thread's last error code and translates errno values into Windows error numbers, and
 * those numbers into English text. Wrappers around system calls store a code with setLastError,
 * often one made by errorFromErrno, and their callers fetch it with getLastError. errorText works
 * on the code it is given and does not look at the stored one.
 */
#include "os/error.h"

#include <cerrno>

namespace pwr::os {

namespace {
// One per thread, so a failure in one thread does not overwrite the code another is about to read.
// It keeps its value until the next setLastError, so it tells something only right after a call
// that failed.
thread_local uint32_t t_lastError = 0;

struct ErrorTextEntry {
    uint32_t code;
    const char* text;
};

// errorText takes the first row with a matching code, so each code needs just one row and their
// order does not matter.
constexpr ErrorTextEntry kErrorTexts[] = {
    {kSuccess, "The operation completed successfully."},
    {kErrorInvalidFunction, "Incorrect function."},
    {kErrorFileNotFound, "The system cannot find the file specified."},
    {kErrorPathNotFound, "The system cannot find the path specified."},
    {kErrorAccessDenied, "Access is denied."},
    {kErrorInvalidHandle, "The handle is invalid."},
    {kErrorNotEnoughMemory, "Not enough memory resources are available to process this command."},
    {kErrorBadFormat, "An attempt was made to load a program with an incorrect format."},
    {kErrorInvalidData, "The data is invalid."},
    {kErrorGenFailure, "A device attached to the system is not functioning."},
    {kErrorHandleEof, "Reached the end of the file."},
    {kErrorNotSupported, "The request is not supported."},
    {kErrorFileExists, "The file exists."},
    {kErrorInvalidParameter, "The parameter is incorrect."},
    {kErrorDiskFull, "There is not enough space on the disk."},
    {kErrorInsufficientBuffer, "The data area passed to a system call is too small."},
    {kErrorProcNotFound, "The specified procedure could not be found."},
    {kErrorAlreadyExists, "Cannot create a file when that file already exists."},
    {kErrorMoreData, "More data is available."},
    {kErrorArithmeticOverflow, "Arithmetic result exceeded 32 bits."},
    {kErrorWaitTimeout, "The wait operation timed out."},
    {kErrorNoMoreItems, "No more data is available."},
    {kErrorServiceAlreadyRunning, "An instance of the service is already running."},
    {kErrorServiceDoesNotExist, "The specified service does not exist as an installed service."},
    {kErrorServiceNotActive, "The service has not been started."},
    {kErrorServiceMarkedForDelete, "The specified service has been marked for deletion."},
    {kErrorServiceExists, "The specified service already exists."},
    {kErrorUnsupportedType, "Data of this type is not supported."},
    {kErrorTimeout, "This operation returned because the timeout period expired."},
    {kErrorFileCorrupt, "The file or directory is corrupted and unreadable."},
    {kErrorNoSystemResources, "Insufficient system resources exist to complete the requested service."},
    {kErrorWmiInstanceNotFound, "The instance name passed was not recognized as valid by a WMI data provider."},
};
}  // namespace

uint32_t getLastError() { return t_lastError; }
void setLastError(uint32_t code) { t_lastError = code; }

// Several errno values share one code, so the original cannot be recovered from the result. Pass
// errno straight after the failing call, since later library calls may change it.
uint32_t errorFromErrno(int err) {
    switch (err) {
        case 0:
            return kSuccess;
        // A missing directory within a path also yields ENOENT, so it is reported as a missing
        // file; only ENOTDIR gives the path error.
        case ENOENT:
            return kErrorFileNotFound;
        case ENOTDIR:
            return kErrorPathNotFound;
        case EACCES:
        case EPERM:
        case EROFS:
            return kErrorAccessDenied;
        case EBADF:
            return kErrorInvalidHandle;
        case ENOMEM:
            return kErrorNotEnoughMemory;
        case ENOSPC:
        case EDQUOT:
        case EFBIG:  // a file that may grow no further is a full disk to its writer
            return kErrorDiskFull;
        case EEXIST:
            // An existing file maps to kErrorAlreadyExists, not to kErrorFileExists, which has its
            // own row in the table.
            return kErrorAlreadyExists;
        case EINVAL:
            return kErrorInvalidParameter;
        case ENOEXEC:
            return kErrorBadFormat;
        case ETIMEDOUT:
            return kErrorTimeout;
        case ENOSYS:
        // On Linux EOPNOTSUPP has the same value as ENOTSUP, so a separate case for it would not
        // compile.
        case ENOTSUP:
            return kErrorNotSupported;
        default:
            // Unlisted values such as EIO end here, so a nonzero errno does not turn into
            // kSuccess.
            return kErrorInvalidFunction;
    }
}

std::string errorText(uint32_t code) {
    for (const auto& entry : kErrorTexts) {
        if (entry.code == code) {
            return entry.text;
        }
    }
    // A code without a row still gives usable text: 9999 becomes "Unknown error 9999".
    return "Unknown error " + std::to_string(code);
}

}  // namespace pwr::os
