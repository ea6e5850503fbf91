/*
 * Reads and changes environment variables, and finds the files behind running code through the
 * dynamic loader and /proc. The path functions answer an empty string on failure.
 */
#include "os/env.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "os/error.h"

namespace pwr::os {

// A variable set to empty text gives an empty string, not nothing. The value is copied, so a later
// setEnv does not affect it.
std::optional<std::string> getEnv(const char* name) {
    if (name == nullptr) {
        return std::nullopt;
    }
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

bool setEnv(const char* name, const char* value) {
    if (name == nullptr) {
        return false;
    }
    // The final 1 makes setenv replace an existing value.
    return (value == nullptr ? ::unsetenv(name) : ::setenv(name, value, 1)) == 0;
}

std::string modulePathOf(const void* address) {
    Dl_info info{};
    if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr || info.dli_fname[0] == '\0') {
        setLastError(kErrorFileNotFound);
        return {};
    }
    char resolved[PATH_MAX];
    if (::realpath(info.dli_fname, resolved) == nullptr) {
        // The main program may be reported by its bare name; fall back to /proc.
        std::string self = programPath();
        if (self.empty()) {
            setLastError(errorFromErrno(errno));
        }
        return self;
    }
    return resolved;
}

std::string programPath() {
    char buffer[PATH_MAX];
    // readlink writes no terminator, so one byte of the buffer is held back for it.
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0) {
        setLastError(errorFromErrno(errno));
        return {};
    }
    buffer[n] = '\0';
    return buffer;
}

}  // namespace pwr::os
