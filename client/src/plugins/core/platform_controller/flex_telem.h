// Decoders of the flexible telemetry counters: free-running 32-bit counters read at every
// sample by messages of the collection configuration. FlexTelem differences successive
// samples; each decoder turns one interval's increases into its own metric:
//   ResidencyFlexTelem  edram-state    "EDRAM State Alive": each counter's time in EC0
//   ThermalFlexTelem    comp-max-temp  "Max Temperature": per counter pair, sum / count
//   VRPSFlexTelem       vr-pwr-state   "Voltage Regulator Power State": PS0-PS3
// A decoder lives for one post-processing; samples pass without allocation.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "framework/driver_interface.h"

namespace pwr {
class DataDescriptor;
class DataElement;
class Metric;
struct SystemMetadata;
}  // namespace pwr

class FlexTelem {
  public:
    explicit FlexTelem(const std::vector<std::string>& counterNames);
    virtual ~FlexTelem();
    FlexTelem(const FlexTelem&) = delete;
    FlexTelem& operator=(const FlexTelem&) = delete;

    // Makes the metric, its entities and data elements; true.
    virtual bool initialize(const pwr::SystemMetadata& system) = 0;
    // Feeds one interval; false when the metric refused a value. An interval of no time
    // changes nothing.
    virtual bool processDiffSamples(uint64_t timestamp, const std::vector<uint32_t>& deltas,
                                    bool resetInterval) = 0;

    // Differences the message against the previous one and feeds the interval. Reasons 1
    // and 2 drop the message; reason 0 marks the interval as spent in a reset. A message
    // with fewer counters than the decoder reads is dropped with a warning. Always true.
    bool process(uint64_t timestamp, const pv_driver_msg& message, uint8_t reason);
    // Finalises a metric that holds data.
    void finalizeReport();

    pwr::Metric* metric() const { return m_metric; }
    const std::vector<std::string>& counterNames() const { return m_counterNames; }
    // The counters a message must hold.
    std::size_t countersRead() const { return m_previous.size(); }

  protected:
    // The counters a decoder reads beyond its counter names (the VR decoder reads six).
    void requireCounters(std::size_t count);

    bool m_firstMessage = true;
    std::vector<uint32_t> m_previous;
    uint64_t m_previousTimestamp = 0;
    pwr::Metric* m_metric = nullptr;
    std::vector<pwr::DataElement*> m_elements;
    std::vector<std::string> m_counterNames;
    bool m_invalidTemperatureWarned = false;
    int m_pchEntityIndex = -1;
    bool m_pchTemperatureSkipped = false;

  private:
    std::vector<uint32_t> m_deltas;  // reused for every interval
};

class ResidencyFlexTelem : public FlexTelem {
  public:
    explicit ResidencyFlexTelem(const std::vector<std::string>& counterNames);
    bool initialize(const pwr::SystemMetadata& system) override;
    bool processDiffSamples(uint64_t timestamp, const std::vector<uint32_t>& deltas, bool resetInterval) override;

    const std::vector<std::string>& names() const { return m_names; }

  private:
    std::vector<std::string> m_names;  // per counter, its name up to the first "-"
    bool m_firstInterval = true;
    float m_clockMHz = 0.0f;
    bool m_withUnknown = false;
};

class VRPSFlexTelem : public FlexTelem {
  public:
    static constexpr std::size_t kStateCount = 6;  // PS0-PS3, PS Unknown, Unknown

    explicit VRPSFlexTelem(const std::vector<std::string>& counterNames);
    bool initialize(const pwr::SystemMetadata& system) override;
    bool processDiffSamples(uint64_t timestamp, const std::vector<uint32_t>& deltas, bool resetInterval) override;

  private:
    bool m_firstInterval = true;
    float m_clockMHz = 0.0f;
    std::map<int, const pwr::DataDescriptor*> m_stateDescriptors;
    bool m_withUnknown = false;
};

class ThermalFlexTelem : public FlexTelem {
  public:
    explicit ThermalFlexTelem(const std::vector<std::string>& counterNames);
    bool initialize(const pwr::SystemMetadata& system) override;
    bool processDiffSamples(uint64_t timestamp, const std::vector<uint32_t>& deltas, bool resetInterval) override;

    const std::vector<std::string>& names() const { return m_names; }

  private:
    std::vector<std::string> m_names;  // per counter pair, the first name up to "-MAX"
    bool m_afterReset = false;
    std::vector<uint64_t> m_temperatures;  // reused for every interval
};

// The time in ticks that `fraction` of an interval makes; 0 for a negative or undefined one.
uint64_t ticksOfFraction(double fraction, uint64_t elapsed);
