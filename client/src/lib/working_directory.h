// The working directory that the client names to initialize, the two log files the
// library keeps in it while it is loaded, and the help file it writes for the client.
#pragma once
#include <sys/types.h>

#include <fstream>
#include <memory>
#include <string>

#include "runtime/logging.h"

namespace pwr::lib {

// One log file: created (or emptied) when opened, closed and deleted with the object. Only
// the process that created it deletes it: a copy of that process made by fork leaves it.
class LogFile {
  public:
    explicit LogFile(std::string path);
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    bool isOpen() const { return stream.is_open(); }
    const std::string& getPath() const { return path; }
    // Deletes the file (the object stays), in the process that created it.
    void unlinkFile() const;

  private:
    std::string path;
    std::fstream stream;
    pid_t creator;
};

// The help file initialize writes for the client, as the program's help export does:
// "PavritHelp.json" in the current directory, replaced by every write. The library reads the
// listing from memory, so a directory that cannot take the file costs one warning on the
// standard error stream and nothing else.
class HelpFileOutput : public pwr::Logger {
  public:
    void write(const char* text) override;
    void output() override {}

  private:
    bool warned = false;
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
