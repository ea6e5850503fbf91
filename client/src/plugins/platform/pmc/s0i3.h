// S0i3 residency: how long the system spent in S0i3 and how often it entered it, from
// telemetry counters that the configuration's input message reads. Each operation names its
// counter "<kind>-<state>": RES counters are residencies, OCC counters entry counts.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "plugins/platform/pmc/single_capability_plugin.h"
#include "runtime/counter_outrun.h"
#include "runtime/counter_width.h"
#include "runtime/unread_words.h"

namespace pwr {
class DataDescriptor;
class DataElement;
class Metric;
}  // namespace pwr

inline constexpr const char* kS0i3Uuid = "cbde95f0-1a44-11e7-9598-0800200c9a66";

class S0i3 : public SingleCapabilityPlugin {
  public:
    class Impl;

    static const std::map<std::string, std::string> s_stateDescriptions;

    S0i3();

  protected:
    std::unique_ptr<SingleCapabilityImpl> makeImpl(int pluginSid) override;
};

class S0i3::Impl : public SingleCapabilityImpl {
  public:
    // A telemetry counter's value when the sample could not be read.
    static constexpr uint64_t kInvalidValue = 0xF00DF00DF00DF00Dull;

    explicit Impl(int pluginSid) : SingleCapabilityImpl(pluginSid) {}
    ~Impl() override;

    int processMetadata(const pwr::Metadata* metadata) override;
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int finalizeReports() override;
    int process(const pwr::SystemMetadata& system, const pv_driver_msg* message) override;

  private:
    struct Counter {
        std::string kind;  // "RES" or "OCC"
        const pwr::DataDescriptor* state = nullptr;
    };

    // Records the deltas of a usable sample; 1 when a value cannot be stored.
    int recordDeltas(uint64_t t, uint64_t duration, uint64_t sinceReset);
    // After m_previous took the sample's values: a counter that read all ones keeps its last
    // reading.
    void keepReadings();

    uint64_t m_counterMask = 0;
    float m_scale = 0;
    pwr::Metric* m_residency = nullptr;
    pwr::Metric* m_entries = nullptr;
    std::map<int, Counter> m_counters;  // by counter index
    pwr::DataElement* m_residencyElement = nullptr;
    pwr::DataElement* m_entryElement = nullptr;
    std::map<int, std::string> m_counterNames;  // by counter index
    std::vector<uint64_t> m_previous;
    std::vector<uint64_t> m_current;
    std::vector<uint8_t> m_hasRead;  // by payload position: 1 once the counter gave a reading
    std::vector<const Counter*> m_counterAt;  // by payload position, null without a counter
    uint64_t m_previousTsc = 0;
    bool m_firstDelta = true;
    bool m_recorded = false;  // residencies were given to the container
    bool m_afterGap = false;  // a sample was left out since: the next one is only a new baseline
    uint64_t m_reason0Tsc = 0;
    pwr::UnreadWords m_unread{"s0i3-sstate"};  // by payload position: the counters said to read all ones
    // The counters' width (CALC-MASK) and the residency counters' clock (CALC-SCALE), from
    // initReports on.
    pwr::CounterWidth m_width;
    pwr::CounterWidth m_entryWidth;  // the entry counters' width: they count without a clock
    double m_ticksPerMs = 0.0;
    pwr::CounterOutrun m_outrun{"s0i3-sstate"};
};
