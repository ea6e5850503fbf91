// PMC IP residency and occurrences (pmc-ip-d3-res, pmc-ip-d0i3-res, pmc-ip-pg-res,
// pmc-ip-d3-occ, pmc-ip-d0i3-occ): the power-management controller's free-running 64-bit
// per-IP counters, read at every poll by the configuration's message, as each component's
// time in one low-power state or its entries into it. The hardware counts one of them at a
// time, so one feature per collection.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/plugin.h"
#include "plugins/core/pending_reset.h"
#include "runtime/counter_outrun.h"
#include "runtime/counter_through_top.h"
#include "runtime/held_sample_feeds.h"
#include "runtime/unread_words.h"

namespace pwr {
class DataElement;
class EntityHandle;
class Metric;
}  // namespace pwr

class ResOccTelem : public MetricPlugin {
  public:
    class Impl;

    ResOccTelem();
    ~ResOccTelem() override;

    ResetReturnCode reset(ResetReason reason, uint64_t timestamp, const pwr::SystemMetadata& system) override;
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int finalizeReports() override;
    int process(const pwr::SystemMetadata& system, const pv_driver_msg* message) override;
    int processMetadata(const pwr::Metadata* metadata) override;
    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const std::string& featureName, const pwr::OptionPairs& options,
                             const pwr::SystemMetadata& system) override;
    // 1: the feature adds no input message; no set-up is run.
    PVDynamicHelpType getDynamicHelpDisplayType(const std::string& featureName, const pwr::OptionPairs& options,
                                                const pwr::SystemMetadata& system) override;

    Impl* impl() const { return m_impl.get(); }

  protected:
    // A run starts without implementation object: no feature set up, nothing learnt.
    void beginRun_i(pwr::RunPhase phase) override;

  private:
    Impl& impl_();

    std::unique_ptr<Impl> m_impl;
};

class ResOccTelem::Impl {
  public:
    explicit Impl(int sid);
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    int initializeCollection(std::vector<pwr::Metadata*>& metadata, const std::string& featureName,
                             const pwr::OptionPairs& options);
    int processMetadata(const pwr::Metadata* metadata);
    int initReports(const pwr::SystemMetadata& system);
    int process(const pv_driver_msg* message);
    int finalizeReports();
    void reset(uint8_t reason, uint64_t timestamp) { m_pendingReset.record(reason, timestamp); }

    // Reading access for the tests.
    float scale() const { return m_scale; }
    uint64_t mask() const { return m_mask; }
    int metricId() const { return m_metricId; }
    const std::map<int, std::string>& componentNames() const { return m_componentNames; }
    pwr::Metric* metric() const { return m_metric.get(); }
    // The increase of a counter from previous to current, wrapping after mask.
    static uint64_t delta(uint64_t previous, uint64_t current, uint64_t mask);

  private:
    bool isResidency() const { return m_metricId >= 0 && m_metricId <= 2; }
    // Whether component i's counter was read at both ends of the interval being fed.
    bool intervalRead(std::size_t i) const { return m_previousRead[i] != 0 && m_currentRead[i] != 0; }
    int processResidency(uint64_t timestamp, uint64_t duration);
    int processOccurrences(uint64_t timestamp);
    int rebaseOccurrences(uint64_t timestamp);
    // Takes the sample as component i's new baseline in the container.
    int rebaseOccurrence(uint64_t timestamp, std::size_t i);
    // Gives an occurrence count of component i to the container.
    int feedOccurrences(uint64_t timestamp, uint64_t duration, std::size_t i, uint64_t increase);
    // Gives up a wait grown as long as it may: the counters held take their all ones as no
    // reading, and the samples that waited are given.
    int giveUpWait();

    std::vector<const pwr::EntityHandle*> m_entities;
    int m_sid;
    uint64_t m_mask = 0;
    float m_scale = 0.0f;
    int m_metricId = -1;
    std::unique_ptr<pwr::Metric> m_metric;
    std::unique_ptr<pwr::DataElement> m_element;
    std::map<int, std::string> m_componentNames;
    std::vector<uint64_t> m_previous;
    std::vector<uint64_t> m_current;  // reused for every sample
    // Per component: its counter was read (not all ones) in the previous sample; in this one.
    // A counter of all ones was not read: the 64-bit counters never come near it.
    std::vector<uint8_t> m_previousRead;
    std::vector<uint8_t> m_currentRead;
    // Per component: an occurrence counter's all ones waiting for its next reading; and
    // (scratch of process) its reading counts nothing but is the next interval's reference.
    std::vector<pwr::CounterThroughTop> m_throughTop;
    std::vector<uint8_t> m_baselineOnly;
    // By component: the counter was reset in this sample (said once in m_resets): its interval
    // is not measured, and its reading is the new baseline.
    std::vector<uint8_t> m_reset;
    pwr::CounterOutrun m_resets;
    double m_ticksPerMs = 0.0;
    // Per component (scratch of process): its counter read all ones for the first time now.
    std::vector<uint8_t> m_firstHeld;
    // The occurrence samples that wait while a counter is held.
    pwr::HeldSampleFeeds m_waiting;
    bool m_anyHeld = false;  // a counter is held after the sample being processed
    pwr::UnreadWords m_unread;  // by component: the counters said to read all ones; named by initReports
    // Per component: an interval was left out before its first residency, which then gives its
    // interval explicitly.
    std::vector<uint8_t> m_afterGap;
    std::vector<uint8_t> m_given;  // per component: a residency was given to the container
    bool m_featureInitialized = false;
    std::string m_initializedFeature;  // the feature set up in this run
    uint64_t m_previousTimestamp = 0;
    bool m_firstDelta = true;
    PendingReset m_pendingReset;
    uint64_t m_resetMark = 0;
};
