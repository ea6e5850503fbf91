// The working directory that the client names to initialize, and the two log files the
// library keeps in it while it is loaded.
#pragma once
#include <fstream>
#include <memory>
#include <string>

namespace pwr::lib {

// One log file: created (or emptied) when opened, closed and deleted with the object.
class LogFile {
  public:
    explicit LogFile(std::string path);
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    bool isOpen() const { return stream.is_open(); }
    const std::string& getPath() const { return path; }

  private:
    std::string path;
    std::fstream stream;
};

// Backslashes become slashes; one leading backslash is dropped, so that "\dir" is taken
// relative to the current directory, while a leading slash keeps the path absolute.
std::string normalizeWorkingDirectory(const std::string& text);

// Creates every missing directory of the path. On failure prints "ERROR:  0x<code>" on
// standard error and returns false.
bool createDirectoryPath(const std::string& text);

// Checks the working directory (creating it when asked) and opens the two log files in
// it. False, after the messages on standard error, when the directory cannot be used or
// a log file cannot be opened.
bool prepareWorkingDirectory(const std::string& text, bool createIfMissing, std::unique_ptr<LogFile>& stdoutLog,
                             std::unique_ptr<LogFile>& stderrLog);

}  // namespace pwr::lib
