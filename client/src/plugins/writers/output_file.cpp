#include "plugins/writers/output_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "runtime/logging.h"
#include "runtime/partial_file.h"
#include "runtime/pw_utils.h"

namespace {

// The open output files written under their partial name, with their final names.
std::mutex& partialsLock() {
    static std::mutex mutex;
    return mutex;
}

std::map<std::FILE*, std::string>& partials() {
    static auto* open = new std::map<std::FILE*, std::string>();
    return *open;
}

// The final name of an output file written under its partial name (and forgets it), or "".
std::string takeFinalName(std::FILE* file) {
    const std::lock_guard<std::mutex> guard(partialsLock());
    const auto found = partials().find(file);
    if (found == partials().end()) {
        return "";
    }
    std::string path = std::move(found->second);
    partials().erase(found);
    return path;
}

// Whether path names something that is not a regular file (a device, a pipe, a folder): an
// output there is written in place, as nothing can be put in its stead.
bool namesOtherThanAFile(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode);
}

}  // namespace

bool createOutputFile(std::FILE*& out, const std::string& path) {
    if (out != nullptr) {
        abandonOutputFile(out);
        out = nullptr;
    }
    const bool inPlace = namesOtherThanAFile(path);
    const std::string written = inPlace ? path : pwr::partialNameOf(path);
    if (!pwr::openFileHandle(&out, written.c_str(), "wb")) {
        out = nullptr;
        PW_ERROR("ERROR: Could not create %s: %s\n", path.c_str(), pwr::pw_strerrorText(errno).c_str());
        return false;
    }
    if (!inPlace) {
        const std::lock_guard<std::mutex> guard(partialsLock());
        partials()[out] = path;
    }
    return true;
}

bool closeOutputFile(std::FILE* file) {
    const std::string finalName = takeFinalName(file);
    // The error of the first failing step stays in errno; a stream that failed earlier has
    // lost its error number, and is named as an I/O error.
    int errnum = 0;
    if (std::fflush(file) != 0) {
        errnum = errno;
    } else if (std::ferror(file) != 0) {
        errnum = EIO;
    }
    if (std::fclose(file) != 0 && errnum == 0) {
        errnum = errno;
    }
    // A whole file takes its name; a part of one goes.
    if (!finalName.empty()) {
        if (errnum == 0 && !pwr::replaceWithPartial(finalName)) {
            errnum = errno;
        } else if (errnum != 0) {
            pwr::dropPartial(finalName);
        }
    }
    errno = errnum;
    return errnum == 0;
}

void abandonOutputFile(std::FILE* file) {
    const std::string finalName = takeFinalName(file);
    std::fclose(file);
    if (!finalName.empty()) {
        pwr::dropPartial(finalName);
    }
}

void sayOutputIncomplete(const std::string& path, const std::string& cause) {
    PW_ERROR("ERROR: Could not write %s (%s); the file is incomplete.\n", path.c_str(), cause.c_str());
}

void sayOutputIncomplete(const std::string& path, int errnum) {
    sayOutputIncomplete(path, errnum != 0 ? pwr::pw_strerrorText(errnum) : std::string("the write failed"));
}

bool finishOutputFile(std::FILE* file, const std::string& path, int earlierError) {
    if (earlierError != 0) {
        abandonOutputFile(file);
        sayOutputIncomplete(path, earlierError);
        return false;
    }
    if (closeOutputFile(file)) {
        return true;
    }
    sayOutputIncomplete(path, errno);
    return false;
}
