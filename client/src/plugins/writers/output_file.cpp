#include "plugins/writers/output_file.h"

#include <cerrno>

#include "runtime/logging.h"
#include "runtime/pw_utils.h"

bool createOutputFile(std::FILE*& out, const std::string& path) {
    if (out != nullptr) {
        std::fclose(out);
        out = nullptr;
    }
    if (!pwr::openFileHandle(&out, path.c_str(), "wb")) {
        out = nullptr;
        PW_ERROR("ERROR: Could not create %s: %s\n", path.c_str(), pwr::pw_strerrorText(errno).c_str());
        return false;
    }
    return true;
}

bool closeOutputFile(std::FILE* file) {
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
    errno = errnum;
    return errnum == 0;
}

void sayOutputIncomplete(const std::string& path, const std::string& cause) {
    PW_ERROR("ERROR: Could not write %s (%s); the file is incomplete.\n", path.c_str(), cause.c_str());
}

void sayOutputIncomplete(const std::string& path, int errnum) {
    sayOutputIncomplete(path, errnum != 0 ? pwr::pw_strerrorText(errnum) : std::string("the write failed"));
}

bool finishOutputFile(std::FILE* file, const std::string& path, int earlierError) {
    if (closeOutputFile(file) && earlierError == 0) {
        return true;
    }
    sayOutputIncomplete(path, earlierError != 0 ? earlierError : errno);
    return false;
}
