/*
 * Picks one of three ERROR lines about a failed write, from the caller's flag and from whether the
 * final name exists at the time of the call.
 */
#include "runtime/partial_file.h"

#include <sys/stat.h>

#include "runtime/logging.h"

namespace pwr {

void sayNotWrittenWhole(const std::string& path, const std::string& cause, bool cutInPlace) {
    if (cutInPlace) {
        PW_ERROR("ERROR: Could not write %s (%s); the file is incomplete.\n", path.c_str(), cause.c_str());
        return;
    }
    // Looked up without opening it: a named pipe would wait for a writer.
    struct stat status {};
    // lstat does not follow symbolic links, so a link whose target is gone still counts as a file
    // of that name.
    if (::lstat(path.c_str(), &status) != 0) {
        PW_ERROR(
            "ERROR: Could not write %s (%s); nothing of it is kept, and there is no file of that name.\n",
            path.c_str(), cause.c_str());
        return;
    }
    PW_ERROR(
        "ERROR: Could not write %s (%s); nothing of it is kept: the file of that name is the one that was "
        "there "
        "before this run, left as it was.\n",
        path.c_str(), cause.c_str());
}

}  // namespace pwr
