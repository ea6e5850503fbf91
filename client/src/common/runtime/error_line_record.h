// A record of the ERROR lines said on a thread (see ErrorLineRecord).
#pragma once
#include <string>
#include <vector>

namespace pwr {

// Keeps the text of every ERROR and FATAL line written with a format on this thread while it
// is open, the lines written as always: a caller that says lines again (what a stored result
// says of its set-up) says none that was said meanwhile. Changes no site decision. Records
// nest; the innermost one keeps the lines.
class ErrorLineRecord {
  public:
    ErrorLineRecord();
    ~ErrorLineRecord();
    ErrorLineRecord(const ErrorLineRecord&) = delete;
    ErrorLineRecord& operator=(const ErrorLineRecord&) = delete;

    // Whether the line (without its end of line) was written while the record was open.
    bool wasSaid(const std::string& line) const;
    static ErrorLineRecord* current();
    void keepLine(const char* text);

  private:
    ErrorLineRecord* m_outer;
    std::vector<std::string> m_lines;
};

}  // namespace pwr
