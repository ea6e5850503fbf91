// The smallest and largest latency tolerance each device reported, per latency type (0 snoop,
// 1 no-snoop), as the texts of a "Min/Max" summary table. The no-requirement marker takes
// part: the minimum shows "No LTR" only while a device never reported a requirement, the
// maximum as soon as it once reported none.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "framework/records_before_slice.h"

struct LtrExtreme {
    bool seen = false;   // a value has been stored
    bool noLtr = false;  // a no-requirement report was seen (the maximum's)
    uint64_t value = 0;
};

// Whether a sample stamped so was taken while the machine slept: its values are none of the
// extremes of the time measured.
bool ltrSampleTakenAsleep(uint64_t timestamp);

class LtrMinMaxTable {
  public:
    LtrMinMaxTable() = default;

    // The time the run reports (a slice's window): only the samples in it hold extremes.
    void setWindow(const pwr::RunWindow& window) { m_window = window; }
    // Whether the values of a sample stamped so are among the extremes: it lies in the run's
    // window and was not taken while the machine slept.
    bool takes(uint64_t timestamp) const {
        return m_window.contains(timestamp) && !ltrSampleTakenAsleep(timestamp);
    }

    // Records one reported value of the device (the caller's own numbering, dense from 0) and type (0 or 1;
    // another type is ignored). A value not read (kLtrNotRead) is no extreme.
    void update(uint64_t valueNs, uint32_t device, uint32_t type);
    // "Unknown" (with a warning) when the device never reported, "No LTR", or the decimal value.
    std::string getMinText(uint32_t device, uint32_t type);
    std::string getMaxText(uint32_t device, uint32_t type);

  private:
    // By device: the callers number their devices densely from 0.
    using Extremes = std::vector<LtrExtreme>;

    std::array<Extremes, 2> minimum;
    std::array<Extremes, 2> maximum;
    pwr::RunWindow m_window;
};
