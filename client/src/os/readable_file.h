// Files and directories opened for reading by the collectors that read what the system
// exposes as files (application logs, thermal zones, counters).
//
// While a machine model is active its "files" section answers and the host's files are
// hidden: a path the model does not hold does not exist. The section maps absolute paths
// to the text of a file, or to an object whose members are the entries of a directory
// (nested objects are sub-directories):
//
//   "files": {
//     "/logs/aplog": "01-01 10:00:00.000  1  1 I demo: started\n",
//     "/sys/class/thermal/thermal_zone0": {"temp": "42000\n", "type": "x86_pkg_temp\n"}
//   }
//
// Without a model the host's files are read. Failures set errno.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace pwr::os {

// A file (text) or a directory (entries) of the model.
struct ModelFileNode {
    bool isDirectory = false;
    std::string content;
    std::map<std::string, ModelFileNode> entries;
};

class ReadableFile {
  public:
    virtual ~ReadableFile() = default;

    // Opens path for reading. A symbolic link is followed only when followLink is set
    // (else the open fails with ELOOP). Null with errno set on failure.
    static std::unique_ptr<ReadableFile> open(const std::string& path, bool followLink);

    virtual bool isDirectory() const = 0;
    // The size the file's status gives (0 for files of unknown length, such as counters).
    virtual int64_t size() const = 0;
    // Up to count bytes from the current position: the number read, 0 at the end, -1 on
    // failure (a directory cannot be read).
    virtual int64_t read(void* buffer, std::size_t count) = 0;
    // Moves to offset bytes from the start; false on failure.
    virtual bool seek(int64_t offset) = 0;
    // The names of a directory's entries ("." and ".." left out), sorted; false on failure.
    virtual bool listEntries(std::vector<std::string>& names) = 0;
};

}  // namespace pwr::os
