/*
 * Prepares a working directory with two log files inside it, and writes the JSON help into the
 * current directory. prepareWorkingDirectory normalizes the path, creates missing directories when
 * allowed, and then replaces both log files together. A LogFile owns its file on disk, so
 * destroying the object in the process that made it deletes the file.
 */
#include "lib/working_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "os/error.h"

namespace pwr::lib {

namespace {

constexpr const char* kStdoutLogName = "_stdout_api_log.txt";
constexpr const char* kStderrLogName = "_stderr_api_log.txt";
constexpr const char* kHelpFileName = "PavritHelp.json";

// Creates one directory; one that exists already counts as made.
bool makeDirectory(const std::string& path) {
    if (::mkdir(path.c_str(), 0777) == 0) {
        return true;
    }
    const uint32_t code = pwr::os::errorFromErrno(errno);
    if (code == pwr::os::kErrorAlreadyExists) {
        return true;
    }
    std::fprintf(stderr, "ERROR:  0x%llx\n", static_cast<unsigned long long>(code));
    return false;
}

}  // namespace

LogFile::LogFile(std::string path) : path(std::move(path)), creator(::getpid()) {
    // The member must be named through this, because the parameter of the same name has been moved
    // from. The trunc flag creates a missing file and empties an existing one.
    stream.open(this->path, std::ios::in | std::ios::out | std::ios::trunc);
}

LogFile::~LogFile() {
    if (stream.is_open()) {
        stream.close();
        unlinkFile();
    }
}

void LogFile::unlinkFile() const {
    // A forked child holds a copy of the object; the process check keeps its destructor from
    // deleting the parent's file.
    if (::getpid() == creator) {
        ::unlink(path.c_str());
    }
}

void HelpFileOutput::write(const char* text) {
    if (text == nullptr) {
        return;
    }
    std::FILE* file = std::fopen(kHelpFileName, "w");
    int error = file == nullptr ? errno : 0;
    if (file != nullptr) {
        const std::size_t length = std::strlen(text);
        errno = 0;
        if (std::fwrite(text, 1, length, file) != length) {
            error = errno != 0 ? errno : EIO;
        }
        // Closing writes out what is still buffered, so a full disk may show up only here; an
        // earlier error is kept.
        if (std::fclose(file) != 0 && error == 0) {
            error = errno != 0 ? errno : EIO;
        }
    }
    if (error != 0 && !warned) {
        warned = true;
        char here[4096];
        std::fprintf(stderr,
                     "WARNING: Cannot write the JSON help to %s in %s (%s); the library goes on without the "
                     "file\n",
                     kHelpFileName, ::getcwd(here, sizeof(here)) != nullptr ? here : "the current directory",
                     std::strerror(error));
    }
}

std::string normalizeWorkingDirectory(const std::string& text) {
    std::string path = text;
    const bool leadingBackslash = !path.empty() && path.front() == '\\';
    for (char& c : path) {
        if (c == '\\') {
            c = '/';
        }
    }
    // The separator made from a leading backslash is dropped, so "\data\run" becomes the relative
    // "data/run", while "/data/run" stays absolute.
    if (leadingBackslash) {
        path.erase(0, 1);
    }
    return path;
}

bool createDirectoryPath(const std::string& text) {
    const std::string path = normalizeWorkingDirectory(text);
    std::size_t slash = path.find('/');
    const std::size_t colon = path.find(':');
    if (slash != std::string::npos && colon != std::string::npos && colon < slash) {
        // A drive prefix is never created.
        slash = path.find('/', slash + 1);
    }
    // Makes each parent in turn and leaves the full path to the last call: "/tmp/a/b" gives
    // "/tmp", "/tmp/a", then "/tmp/a/b", and "C:/x/y" starts with "C:/x".
    for (; slash != std::string::npos; slash = path.find('/', slash + 1)) {
        // The root of an absolute path exists.
        if (slash == 0) {
            continue;
        }
        if (!makeDirectory(path.substr(0, slash))) {
            return false;
        }
    }
    return makeDirectory(path);
}

bool prepareWorkingDirectory(const std::string& text, bool createIfMissing, std::unique_ptr<LogFile>& stdoutLog,
                             std::unique_ptr<LogFile>& stderrLog) {
    if (text.empty()) {
        std::fprintf(stderr, "ERROR: invalid working dir\n");
        return false;
    }
    const std::string path = normalizeWorkingDirectory(text);
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        if (!createIfMissing) {
            std::fprintf(stderr, "ERROR: cannot set working dir with invalid path %s\n", path.c_str());
            return false;
        }
        if (!createDirectoryPath(path)) {
            return false;
        }
    } else if (!S_ISDIR(status.st_mode)) {
        std::fprintf(stderr, "ERROR: path %s is NOT a directory\n", path.c_str());
        return false;
    }
    // Files of an earlier attempt go before the new ones are made.
    stdoutLog.reset();
    // The old object's destructor unlinks by path. In the same directory, assigning without these
    // resets would open the new file first and then delete its name.
    stderrLog.reset();
    // The path is not empty here: a lone backslash normalizes to nothing, but then stat and mkdir
    // both fail above.
    const std::string base = path.back() == '/' ? path : path + "/";
    stdoutLog = std::make_unique<LogFile>(base + kStdoutLogName);
    stderrLog = std::make_unique<LogFile>(base + kStderrLogName);
    if (!stdoutLog->isOpen() || !stderrLog->isOpen()) {
        std::fprintf(stderr, "ERROR: Could not open file %s\n",
                     (!stdoutLog->isOpen() ? stdoutLog : stderrLog)->getPath().c_str());
        // Resetting both also deletes the one that did open; directories made above remain.
        stdoutLog.reset();
        stderrLog.reset();
        return false;
    }
    return true;
}

}  // namespace pwr::lib
