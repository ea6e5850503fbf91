#include "runtime/timer.h"

#include "os/clock.h"
#include "runtime/logging.h"

namespace pwr {

namespace {
double nowMicroseconds() {
    return static_cast<double>(pwr::os::preciseSystemTimeNs()) / 1000.0;
}
}  // namespace

Timer::Timer(const std::string& name) : m_name(name), m_start(-nowMicroseconds()) {}

Timer::Timer(double* elapsedMicroseconds) : m_start(-nowMicroseconds()), m_out(elapsedMicroseconds) {}

Timer::~Timer() {
    m_start += nowMicroseconds();
    if (!m_name.empty()) {
        PW_INFO("INFO: Total time elapsed during %s = %.2f usecs or %.2f secs\n", m_name.c_str(), m_start,
                m_start / 1000000.0);
    }
    if (m_out != nullptr) {
        *m_out = m_start;
    }
}

}  // namespace pwr
