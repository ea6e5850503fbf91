// The crystal clock of a residency feature's counters, from its configuration: given
// directly ("XTAL-CLOCK"), or chosen from a list of clocks ("CLOCK-ENCODING", "0-19.2,1-24")
// by an index read from bits ("CLOCK-INDEX-BITS", msb:lsb) of a straps value ("STRAPS").
// The factor from counter ticks to timestamp ticks is the timestamp clock over it.
#pragma once
#include <cstdint>
#include <map>
#include <string>

class ResidencyClock {
  public:
    // Messages are logged under the feature's name, which they also name.
    explicit ResidencyClock(const std::string& feature) : m_tag(feature) {}

    // Whether the key is one of the four clock keys; if so, its value is taken. 1 (with an
    // error naming the part) for a clock encoding part that is not "<index>-<clock>".
    bool isClockKey(const std::string& key, const std::string& value, int& result);

    // The factor for a timestamp clock of `timestampMHz`: 0.0 when no crystal clock is known.
    // 1 (with the messages of the failure) when a clock list is given without straps or
    // index bits, or the index does not pick one of its clocks.
    int scale(float timestampMHz, double& scale) const;

  private:
    std::string m_tag;
    std::map<uint16_t, double> m_clocks;  // index -> crystal clock in MHz
    bool m_hasStraps = false;
    uint64_t m_straps = 0;
    bool m_hasIndexBits = false;
    uint8_t m_indexMsb = 0;
    uint8_t m_indexLsb = 0;
    double m_crystalMHz = 0.0;
};
