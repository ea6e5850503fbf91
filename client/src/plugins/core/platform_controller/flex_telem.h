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
#include "runtime/counter_outrun.h"
#include "runtime/counter_width.h"
#include "runtime/unread_words.h"

namespace pwr {
class DataDescriptor;
class DataElement;
class Metric;
struct SystemMetadata;
}  // namespace pwr

class FlexTelem {
  public:
    FlexTelem(const std::vector<std::string>& counterNames, const char* feature);
    virtual ~FlexTelem();
    FlexTelem(const FlexTelem&) = delete;
    FlexTelem& operator=(const FlexTelem&) = delete;

    // Makes the metric, its entities and data elements; true.
    virtual bool initialize(const pwr::SystemMetadata& system) = 0;
    // Feeds one interval; false when the metric refused a value. An interval of no time
    // changes nothing. An interval that holds a sleep is fed as any other: the container takes
    // it as a new baseline.
    virtual bool processDiffSamples(uint64_t timestamp, const std::vector<uint32_t>& deltas,
                                    bool resetInterval) = 0;

    // Differences the message against the previous one and feeds the interval. Reasons 1
    // and 2 drop the message; reason 0 marks the interval as spanning a reset. A message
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
    // Whether the decoder takes anything from counter `index`: a counter it ignores may read
    // all ones without loss.
    virtual bool usesCounter(std::size_t index) const;
    // Whether counter `index` has an increase in the interval being fed: it was read (not all
    // ones) at both of its ends.
    bool deltaRead(std::size_t index) const { return index < m_deltaRead.size() && m_deltaRead[index] != 0; }
    // The decoder's counters count at most once per `ticksPerCount` timestamp ticks: an
    // interval in which they could pass their whole 32 bits is not measured (0: no bound).
    // `clockMHz`: the timestamp clock, in which the lines give intervals.
    void setCounterClock(double ticksPerCount, float clockMHz);
    // Whether counter `index` was read (not all ones) at the end of the interval being fed. A
    // counter read now but not at the start of the interval begins a new baseline with it.
    bool readNow(std::size_t index) const { return index < m_previousRead.size() && m_previousRead[index] != 0; }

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
    const char* m_feature;
    std::vector<uint32_t> m_deltas;  // reused for every interval
    // Per counter: its previous value was read; its increase in this interval was read at
    // both ends.
    std::vector<uint8_t> m_previousRead;
    std::vector<uint8_t> m_deltaRead;
    // By counter index: the counters the decoder uses said to read all ones (a counter word
    // that was not read: the block is gone or powered down).
    pwr::UnreadWords m_unread;
    pwr::CounterWidth m_width{32, 0.0};
    double m_ticksPerMs = 0.0;
    pwr::CounterOutrun m_outrun;

    void sayUnread(std::size_t index);
    // Whether the interval ending at `timestamp` is longer than the counters can measure;
    // when it is, it is said once and the metric takes the sample as its new baseline.
    bool outrun(uint64_t timestamp);
};

class ResidencyFlexTelem : public FlexTelem {
  public:
    explicit ResidencyFlexTelem(const std::vector<std::string>& counterNames);
    bool initialize(const pwr::SystemMetadata& system) override;
    bool processDiffSamples(uint64_t timestamp, const std::vector<uint32_t>& deltas, bool resetInterval) override;

    const std::vector<std::string>& names() const { return m_names; }

  private:
    std::vector<std::string> m_names;  // per counter, its name up to the first "-"
    // Per counter: an interval was left out before it had a residency (its first residency
    // gives its interval explicitly).
    std::vector<uint8_t> m_afterGap;
    // Per counter: its entity was given to the container (its time is measured from its last
    // point, and a left-out sample is time not measured).
    std::vector<uint8_t> m_delivered;
    bool m_firstInterval = true;
    float m_clockMHz = 0.0f;
};

class VRPSFlexTelem : public FlexTelem {
  public:
    static constexpr std::size_t kStateCount = 6;  // PS0-PS3, PS Unknown, Unknown

    explicit VRPSFlexTelem(const std::vector<std::string>& counterNames);
    bool initialize(const pwr::SystemMetadata& system) override;
    bool processDiffSamples(uint64_t timestamp, const std::vector<uint32_t>& deltas, bool resetInterval) override;

  protected:
    bool usesCounter(std::size_t index) const override;

  private:
    bool m_firstInterval = true;
    bool m_afterGap = false;   // an interval was left out before the first states (given explicitly then)
    bool m_delivered = false;  // the entity was given to the container
    float m_clockMHz = 0.0f;
    std::map<int, const pwr::DataDescriptor*> m_stateDescriptors;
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
