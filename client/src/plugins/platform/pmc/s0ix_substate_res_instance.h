// The worker of one S0ix substate residency feature: sets up the counter message in the PMC
// register window, and turns the counter deltas between samples into residencies in
// timestamp ticks, one sampled-residency container per feature.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/plugin_requirement.h"
#include "metrics/metric.h"
#include "runtime/logging.h"
#include "runtime/counter_outrun.h"
#include "runtime/counter_width.h"
#include "runtime/unread_words.h"

class WriterStream;
struct pv_driver_msg;

namespace pwr {
class DataDescriptor;
class DataElement;
class InputMsg;
class Metadata;
struct SystemMetadata;
}  // namespace pwr

class S0ixSubstateResInstance {
  public:
    static constexpr uint64_t kDefaultCounterMask = 0xFFFFFFFFull;  // the counters are 32 bits wide

    S0ixSubstateResInstance(int pluginId, int metricId, const std::string& name, const std::string& title,
                            const std::string& tag);
    ~S0ixSubstateResInstance();
    S0ixSubstateResInstance(const S0ixSubstateResInstance&) = delete;
    S0ixSubstateResInstance& operator=(const S0ixSubstateResInstance&) = delete;
    // The feature's name, and why a value the result holds is none the collection would have
    // taken (empty while every one is usable): the feature gives no table without it.
    const std::string& name() const { return m_name; }
    const std::string& storedValueFault() const { return m_storedValueFault; }

    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const std::string& featureName, const pwr::OptionPairs& options,
                             const pwr::SystemMetadata& system);
    int processMetadata(const pwr::Metadata* metadata);
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system);
    int finalizeReports();
    int process(const pwr::SystemMetadata& system, const pv_driver_msg* message);
    // A reason above 4 is refused (1). The reset's sample is measured as any other: the
    // container takes a sample whose interval holds a sleep as a new baseline.
    int reset(uint8_t reason, uint64_t timestamp, const pwr::SystemMetadata& system);

    // Counter ticks to timestamp ticks: after initReports, the clock in MHz over CALC-SCALE.
    double scale() const { return m_scale; }
    uint64_t counterMask() const { return m_counterMask; }
    const std::map<int, std::string>& stateNames() const { return m_stateNames; }
    const pwr::Metric* metric() const { return m_metric.get(); }

  private:
    bool logEnabled(PWLogLevel level) const;
    // Says once that the counter at `position` reads all ones (a counter without a substate
    // is not reported, so not said).
    void sayUnread(std::size_t position);
    // The residencies of the interval that ends at `timestamp`; 1 when the container refused one.
    int deliverInterval(uint64_t timestamp);
    int deliver(pwr::DataElement& element, uint64_t value, uint64_t timestamp, uint64_t duration,
                const char* refused);

    int m_pluginId;
    int m_metricId;
    std::string m_name;
    std::string m_title;
    std::string m_tag;

    uint64_t m_counterMask = kDefaultCounterMask;
    double m_scale = 1.0;
    // Why a value the result holds is none the collection would have taken; the feature gives
    // no table then.
    std::string m_storedValueFault;
    std::unique_ptr<pwr::Metric> m_metric;
    std::vector<const pwr::DataDescriptor*> m_descriptors;  // by counter position; null without a name
    std::unique_ptr<pwr::DataElement> m_residency;
    std::map<int, std::string> m_stateNames;  // counter position -> substate

    std::vector<uint64_t> m_previous;
    bool m_hasBaseline = false;
    uint64_t m_previousTsc = 0;
    bool m_firstDelta = true;
    std::vector<uint64_t> m_current;  // the sample being read; kept to spare an allocation per sample
    pwr::UnreadWords m_unread;  // by counter position: the counters said to read all ones
    // An interval was left out before the first residencies, which then give their interval.
    bool m_afterGap = false;
    bool m_delivered = false;  // residencies were given to the container
    // The counters' width (CALC-MASK) and clock (CALC-SCALE), from initReports on.
    pwr::CounterWidth m_width;
    double m_ticksPerMs = 0.0;
    pwr::CounterOutrun m_outrun;
};
