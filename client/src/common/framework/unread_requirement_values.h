// The values read for a capability's requirements that gave no reading, with why, while the
// metric manager judges the capability (see set_up_reading.h for values read at set-up).
#pragma once
#include <map>
#include <string>
#include <string_view>

namespace pwr {

// While one lives: why each value read for the requirements of the capability being judged
// gave no reading, by the name of its message ("the set-up value HW-FBK-CONFIG (MSR 0x6c1) could
// not be read on this system (access denied)"), so that a requirement that goes without a value
// names the register and the cause. Made by the metric manager around a requirement check.
class UnreadRequirementValues {
  public:
    explicit UnreadRequirementValues(std::map<std::string, std::string, std::less<>> reasons);
    ~UnreadRequirementValues();
    UnreadRequirementValues(const UnreadRequirementValues&) = delete;
    UnreadRequirementValues& operator=(const UnreadRequirementValues&) = delete;

    // The reason of the value whose message's name holds `name`; empty when it was read, or
    // when no requirement check is running.
    static std::string reasonOf(std::string_view name);
};

}  // namespace pwr
