// One PCH PS_ON feature ("pch-ps-on", "soc-pch-ps-on"): how long the PCH held PS_ON# (the
// power supply told not to deliver current), from the PMC's 32-bit PS_ON counter, counted in
// RTC clocks / 4, as a two-state residency per sampling interval.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "framework/plugin_requirement.h"
#include "metrics/data_element.h"
#include "metrics/metric.h"
#include "runtime/counter_outrun.h"
#include "runtime/counter_width.h"
#include "runtime/unread_words.h"

class WriterStream;
namespace pwr {
class InputMsg;
}  // namespace pwr

class PchPsOnInstance {
  public:
    PchPsOnInstance(int pluginId, int metricId, const std::string& name, const std::string& title,
                    const std::string& note);
    virtual ~PchPsOnInstance();
    PchPsOnInstance(const PchPsOnInstance&) = delete;
    PchPsOnInstance& operator=(const PchPsOnInstance&) = delete;

    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const std::string& featureName, const pwr::OptionPairs& options,
                             const pwr::SystemMetadata& system);
    int processMetadata(const pwr::Metadata* metadata);
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system);
    int finalizeReports();
    int process(const pwr::SystemMetadata& system, const pv_driver_msg* message);

    const pwr::Metric* metric() const { return m_metric.get(); }
    float rtcClock() const { return m_rtcClock; }

  private:
    int m_pluginId;
    int m_metricId;
    std::string m_name;  // the feature name, also the log tag
    std::string m_title;
    std::string m_note;
    std::unique_ptr<pwr::Metric> m_metric;
    const pwr::EntityHandle* m_pch = nullptr;
    std::vector<std::string> m_stateNames;
    std::vector<std::unique_ptr<pwr::DataElement>> m_elements;  // "PS-ON#", then "Not in PS-ON#"
    uint64_t m_previousTsc = 0;
    uint64_t m_counterCount = 0;  // 32-bit counters per payload, fixed by the first sample
    bool m_hasPrevious = false;
    bool m_recorded = false;  // residencies were given to the container
    uint32_t m_previousCount = 0;  // the raw counter of the previous sample
    pwr::UnreadWords m_unread;     // the counter, once said to read all ones (not read)
    float m_rtcClock = 0.0f;
    bool m_zeroClockWarned = false;
    // The counter's 32 bits at its RTC clock, from initReports on.
    pwr::CounterWidth m_width;
    double m_ticksPerMs = 0.0;
    pwr::CounterOutrun m_outrun;
};
