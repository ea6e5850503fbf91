// A scoped stopwatch: measures the wall-clock time from its construction to its
// destruction in microseconds, and either logs it under a name (at verbosity INFO) or
// stores it into a variable of the caller.
#pragma once
#include <string>

namespace pwr {

class Timer {
  public:
    // The elapsed time will be logged under name.
    explicit Timer(const std::string& name);
    // The elapsed microseconds will be assigned to *elapsedMicroseconds.
    explicit Timer(double* elapsedMicroseconds);
    Timer(const Timer&) = default;
    Timer& operator=(const Timer&) = default;
    ~Timer();

  private:
    std::string m_name;
    double m_start;  // minus the start time in microseconds; the elapsed time once stopped
    double* m_out = nullptr;
};

}  // namespace pwr
