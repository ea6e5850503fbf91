/*
 * Reads and changes the process's soft limit on open files through getrlimit and setrlimit, with
 * limits narrowed to int.
 */
#include "os/process_limits.h"

#include <sys/resource.h>

#include <cerrno>
#include <climits>

#include "os/error.h"

namespace pwr::os {

namespace {
// Unlimited, or anything above INT_MAX, becomes INT_MAX, so a large limit cannot turn into the
// negative number that signals failure.
int asInt(rlim_t value) {
    return value == RLIM_INFINITY || value > static_cast<rlim_t>(INT_MAX) ? INT_MAX : static_cast<int>(value);
}
}  // namespace

int getMaxOpenFiles() {
    struct rlimit limit = {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        setLastError(errorFromErrno(errno));
        return -1;
    }
    return asInt(limit.rlim_cur);
}

int setMaxOpenFiles(int count) {
    struct rlimit limit = {};
    if (count <= 0 || ::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        // A count of 0 or less skips getrlimit, so errno would be stale there.
        setLastError(count <= 0 ? kErrorInvalidParameter : errorFromErrno(errno));
        return -1;
    }
    rlim_t wanted = static_cast<rlim_t>(count);
    // With a hard limit of 4096, a request for 10000 sets and returns 4096.
    if (limit.rlim_max != RLIM_INFINITY && wanted > limit.rlim_max) {
        wanted = limit.rlim_max;
    }
    limit.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        setLastError(errorFromErrno(errno));
        return -1;
    }
    return asInt(wanted);
}

}  // namespace pwr::os
